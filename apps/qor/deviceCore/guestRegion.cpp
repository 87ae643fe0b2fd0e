/*
 * guestRegion.cpp --
 *
 *    The graphics device's guest memory regions (contract in
 *    guestRegion.h): descriptor chains, piece mappings, range checks,
 *    piece walks with shadows, direct mappings with a bounce buffer,
 *    memory-change remapping and the checkpoint.
 */
#include "qor/deviceCore/guestRegion.h"
#include "qor/locks/lockName.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

// Maps guest memory that is scattered over page runs and presents each region as one range of
// offsets. GuestRegion_Define reads a descriptor chain into mapped pieces; later accesses are
// checked by RangeValid and then split over the pieces by WalkLocked. A shadow buffer may stand
// between caller and guest, in which case SyncShadow moves data or notifies before a read and
// after a write. Regions, shadows and the single direct mapping share the table's lock, which
// functions ending in Locked expect to be held. GuestRegion_MemoryChanged drops and rebuilds the
// mappings, and a restore relies on it to map the pieces it loads.
enum : uint32_t {
   PAGE = 4096,
   DESCS_PER_PAGE = 512,
   MAX_CHAIN_PAGES = 4096,
   FB_SLOT = GUESTREGION_COUNT,
   TABLE_RANK = 0xFFFC,
};

// One contiguous run of guest pages. Pieces are sorted by offset and abut, starting at 0. While
// unmapped, host is null but phys and length stay, so MapPiece can map the run again.
struct Piece {
   uint32_t offset;
   uint32_t length;
   uint64_t phys;
   uint8_t *host;
   GuestMemMapping *handle;
};

struct Region {
   std::vector<Piece> pieces;
   // Index of the piece found last, a hint for sequential accesses; FindPiece checks it against
   // the size before use.
   size_t lastHit;
};

// A size of 0 means that the slot has no shadow. A temporary shadow has a size but no buffer of
// its own and borrows the table's temp.
struct Shadow {
   uint32_t size;
   uint32_t capacity;
   uint32_t flags;
   GuestRegionChangeFn fn;
   uint8_t *buffer;
   void *data;
};

// The state that GuestRegion_MapRange leaves for GuestRegion_UnmapRange. A non-null bounce is
// owned here and freed on unmapping.
struct Direct {
   bool active;
   GuestRegionAccess access;
   uint32_t length;
   uint32_t flags;
   bool shadow;
   uint8_t *bounce;
};

}  // namespace

struct GuestRegionTable {
   UserRecMutex lock;
   // Set between the two phases of a memory change and after a restore; RangeValid then refuses
   // every access, so the null host pointers are not used.
   bool unmapped;
   Region regions[GUESTREGION_COUNT];
   // The extra last slot, FB_SLOT, belongs to the framebuffer.
   Shadow shadows[GUESTREGION_COUNT + 1];
   Direct direct;
   bool shadowing;
   uint32_t shadowFlags;
   GuestRegionChangeFn shadowFn;
   void *shadowData;
   std::vector<uint8_t> temp;
   // Borrowed from the caller: the table does not free it.
   uint8_t *framebuffer;
   uint32_t fbSize;
};

namespace {

// Holds the table's lock for a scope, so that early returns release it too.
struct Hold {
   explicit Hold(GuestRegionTable *t) : t_(t) { UserRecMutex_Lock(&t_->lock); }
   ~Hold() { UserRecMutex_Unlock(&t_->lock); }
   GuestRegionTable *t_;
};

void
UnmapPieces(std::vector<Piece> &pieces)
{
   for (Piece &p : pieces) {
      GuestMem_Unmap(&p.handle);
      p.host = nullptr;
   }
}

bool
MapPiece(Piece &p)
{
   void *h = GuestMem_Map((uint32_t)p.phys, (uint32_t)(p.phys >> 32), p.length, 0,
                          GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &p.handle);
   if (GuestMem_MapFailed(h)) {
      p.host = nullptr;
      p.handle = nullptr;
      return false;
   }
   p.host = (uint8_t *)h;
   return true;
}

struct Desc {
   uint32_t page;
   uint32_t count;
};

/* The chain's descriptors; false (a warning) for a bad chain. */
bool
ReadChain(uint32_t first, std::vector<Desc> *out)
{
   uint32_t page = first;
   uint32_t visited = 0;
   while (page != 0) {
      // Pages that hold only a link add no descriptors, so the piece limit alone would not stop a
      // loop of them.
      if (++visited > MAX_CHAIN_PAGES) {
         Log_Warning("GMR: the descriptor chain at page 0x%x does not end.\n", first);
         return false;
      }
      GuestMemMapping *h = nullptr;
      // Widened before multiplying: page 0x123456 gives 0x123456000, passed on as low word
      // 0x23456000 and high word 1.
      uint64_t addr = (uint64_t)page * PAGE;
      void *p = GuestMem_Map((uint32_t)addr, (uint32_t)(addr >> 32), PAGE, 0,
                             GUESTMEM_ACCESS_READ, &h);
      if (GuestMem_MapFailed(p)) {
         Log_Warning("GMR: descriptor page 0x%x cannot be mapped.\n", page);
         return false;
      }
      Desc d[DESCS_PER_PAGE];
      // Working on a copy lets the page be unmapped at once and keeps the values stable while they
      // are examined.
      memcpy(d, p, sizeof d);
      GuestMem_Unmap(&h);
      uint32_t next = 0;
      bool linked = false;
      for (uint32_t i = 0; i < DESCS_PER_PAGE; i++) {
         // A count of 0 marks the link, whose page field names the next descriptor page; entries
         // after it are not read.
         if (d[i].count == 0) {
            next = d[i].page;
            linked = true;
            break;
         }
         if (out->size() >= GUESTREGION_MAX_PIECES) {
            Log_Warning("GMR: the chain at page 0x%x has more than %d descriptors.\n", first,
                        (int)GUESTREGION_MAX_PIECES);
            return false;
         }
         out->push_back(d[i]);
      }
      if (!linked) {
         Log_Warning("GMR: descriptor page 0x%x holds no link.\n", page);
         return false;
      }
      page = next;
   }
   return true;
}

Shadow *
SlotFor(GuestRegionTable *t, int32_t r)
{
   if (r == GUESTREGION_FRAMEBUFFER) {
      return &t->shadows[FB_SLOT];
   }
   if (r >= 0 && r < GUESTREGION_COUNT) {
      return &t->shadows[r];
   }
   return nullptr;
}

// The end of the last piece is the size because pieces abut. The sum fits 32 bits since both
// GuestRegion_Define and PiecesValid reject a region of 4 GiB. An empty or unknown region has size
// 0, so every access to it fails.
uint32_t
SizeLocked(GuestRegionTable *t, int32_t r)
{
   if (r == GUESTREGION_FRAMEBUFFER) {
      return t->fbSize;
   }
   if (r < 0 || r >= GUESTREGION_COUNT || t->regions[r].pieces.empty()) {
      return 0;
   }
   const Piece &last = t->regions[r].pieces.back();
   return last.offset + last.length;
}

// Decides whether an access goes through a shadow. An access without the write flag skips a
// temporary shadow, which keeps no contents between accesses, and reaches guest memory directly.
Shadow *
ShadowFor(GuestRegionTable *t, int32_t r, uint32_t flags)
{
   Shadow *s = SlotFor(t, r);
   if ((flags & GUESTREGION_NO_SHADOW) != 0 || s == nullptr || s->size == 0) {
      return nullptr;
   }
   if ((flags & GUESTREGION_WRITE) == 0 && (s->flags & GUESTREGION_SHADOW_TEMPORARY) != 0) {
      return nullptr;
   }
   return s;
}

bool
RangeValid(GuestRegionTable *t, GuestRegionAccess a, uint32_t n, uint32_t flags)
{
   if (t->unmapped || n == 0) {
      return false;
   }
   // The last byte is compared rather than the end, and a wrapped sum is caught: offset 0xFFFFFFF0
   // with 0x20 bytes gives 0xF, which is below the offset.
   uint32_t end = a.offset + n - 1;
   if (end < a.offset) {
      return false;
   }
   // With a shadow in use its own size is the limit, and that may differ from the region's size.
   Shadow *s = ShadowFor(t, a.region, flags);
   uint32_t size = s != nullptr ? s->size : SizeLocked(t, a.region);
   return end < size;
}

/* The index of the piece holding offset (the region is not empty and the offset inside it). */
size_t
FindPiece(Region &reg, uint32_t offset)
{
   const Piece &c = reg.pieces[reg.lastHit < reg.pieces.size() ? reg.lastHit : 0];
   if (offset >= c.offset && offset - c.offset < c.length) {
      return reg.lastHit < reg.pieces.size() ? reg.lastHit : 0;
   }
   auto it = std::upper_bound(reg.pieces.begin(), reg.pieces.end(), offset,
                              [](uint32_t o, const Piece &p) { return o < p.offset; });
   // upper_bound finds the first piece that starts after the offset, so the one before holds it.
   // With pieces at 0, 8192 and 12288, offset 9000 finds index 2 and yields 1.
   size_t i = (size_t)(it - reg.pieces.begin()) - 1;
   reg.lastHit = i;
   return i;
}

void WalkLocked(GuestRegionTable *t, GuestRegionAccess a, uint32_t n, uint32_t flags,
                GuestRegionPieceFn fn, void *data);

struct SyncCtx {
   GuestRegionTable *t;
   Shadow *s;
   uint8_t *shadow;         // the shadow bytes of the access's first byte
   GuestRegionAccess at;
   int mode;
};

// Handles one guest piece of a transfer. The shadow's callback runs first and sees both sides
// before any copy; the copy itself happens only if the shadow's flags ask for that direction.
void
SyncPiece(void *guest, uint32_t pos, uint32_t len, void *data)
{
   auto *c = static_cast<SyncCtx *>(data);
   GuestRegionAccess at = {c->at.region, c->at.offset + pos};
   if (c->s->fn != nullptr) {
      c->s->fn(&at, guest, c->shadow + pos, len, c->mode, c->s->data);
   }
   if (c->mode == GUESTREGION_SHADOW_TO_GUEST &&
       (c->s->flags & GUESTREGION_SHADOW_WRITE_BACK) != 0) {
      memcpy(guest, c->shadow + pos, len);
   } else if (c->mode == GUESTREGION_GUEST_TO_SHADOW &&
              (c->s->flags & GUESTREGION_SHADOW_REFRESH) != 0) {
      memcpy(c->shadow + pos, guest, len);
   }
}

/* The shadow bytes for an access of n bytes (the temporary buffer grown to n). */
uint8_t *
ShadowBytes(GuestRegionTable *t, Shadow *s, GuestRegionAccess a, uint32_t n)
{
   // The temporary buffer holds just the access, from its first byte, whereas a kept shadow is
   // indexed by the region offset. Growing temp can move it, so earlier pointers into it do not
   // survive a larger request.
   if ((s->flags & GUESTREGION_SHADOW_TEMPORARY) != 0 || s->buffer == nullptr) {
      if (t->temp.size() < n) {
         t->temp.resize(n);
      }
      return t->temp.data();
   }
   return s->buffer + a.offset;
}

void
SyncShadow(GuestRegionTable *t, Shadow *s, uint8_t *shadow, GuestRegionAccess a, uint32_t n,
           int mode)
{
   // Without GUESTREGION_NO_SHADOW, WalkLocked would pick the shadow again and call back into this
   // function without end.
   uint32_t f = GUESTREGION_NO_SHADOW | (mode == GUESTREGION_SHADOW_TO_GUEST ? GUESTREGION_WRITE
                                                                             : GUESTREGION_READ);
   // The caller's check was against the shadow's size. With an 8192-byte shadow over a 4096-byte
   // region, an access at 6000 is valid for the shadow but has no guest memory behind it, so
   // nothing is transferred.
   if (!RangeValid(t, a, n, f)) {
      return;
   }
   SyncCtx c = {t, s, shadow, a, mode};
   WalkLocked(t, a, n, f, SyncPiece, &c);
}

// Calls fn on host memory for the whole access, which RangeValid must have accepted. Through a
// shadow or the framebuffer fn gets one call; otherwise it gets one call per piece, with pos
// giving the distance from the start of the access.
void
WalkLocked(GuestRegionTable *t, GuestRegionAccess a, uint32_t n, uint32_t flags,
           GuestRegionPieceFn fn, void *data)
{
   Shadow *s = ShadowFor(t, a.region, flags);
   if (s != nullptr) {
      uint8_t *shadow = ShadowBytes(t, s, a, n);
      // The shadow is brought up to date before fn reads it, and its changes go to the guest only
      // after fn has made them.
      if ((flags & GUESTREGION_READ) != 0) {
         SyncShadow(t, s, shadow, a, n, GUESTREGION_GUEST_TO_SHADOW);
      }
      fn(shadow, 0, n, data);
      if ((flags & GUESTREGION_WRITE) != 0) {
         SyncShadow(t, s, shadow, a, n, GUESTREGION_SHADOW_TO_GUEST);
      }
      return;
   }
   if (a.region == GUESTREGION_FRAMEBUFFER) {
      fn(t->framebuffer + a.offset, 0, n, data);
      return;
   }
   Region &reg = t->regions[a.region];
   size_t i = FindPiece(reg, a.offset);
   uint32_t pos = 0;
   uint32_t o = a.offset;
   while (pos < n && i < reg.pieces.size()) {
      Piece &p = reg.pieces[i];
      uint32_t inPiece = o - p.offset;
      // With pieces of 4096 and 8192 bytes, 200 bytes at offset 4000 become 96 bytes at pos 0 and
      // 104 at pos 96. After the first piece inPiece is 0, because the next piece starts where the
      // last ended.
      uint32_t len = std::min(n - pos, p.length - inPiece);
      fn(p.host + inPiece, pos, len, data);
      pos += len;
      o += len;
      i++;
   }
}

void
Copy(void *dst, const void *src, uint32_t len)
{
   if (len % 4 == 0) {
      auto *d = (uint32_t *)dst;
      auto *s = (const uint32_t *)src;
      for (uint32_t i = 0; i < len / 4; i++) {
         uint32_t w;
         memcpy(&w, s + i, 4);
         memcpy(d + i, &w, 4);
      }
   } else {
      memcpy(dst, src, len);
   }
}

struct CopyCtx {
   uint8_t *user;
   bool toUser;
};

void
CopyPiece(void *host, uint32_t pos, uint32_t len, void *data)
{
   auto *c = static_cast<CopyCtx *>(data);
   if (c->toUser) {
      Copy(c->user + pos, host, len);
   } else {
      Copy(host, c->user + pos, len);
   }
}

void
FreeShadow(Shadow *s)
{
   free(s->buffer);
   *s = Shadow{};
}

// Replaces a slot's shadow. A size of 0 asks for the region's current size, and if that is 0 too
// the slot is left without a shadow.
void
SetShadowLocked(GuestRegionTable *t, uint32_t size, int32_t r, uint32_t flags,
                GuestRegionChangeFn fn, void *data)
{
   Shadow *s = SlotFor(t, r);
   if (s == nullptr) {
      return;
   }
   if (size == 0) {
      size = SizeLocked(t, r);
   }
   // The slot is cleared before the allocation, so if calloc fails the size stays 0 and accesses
   // go straight to guest memory.
   FreeShadow(s);
   if (size == 0) {
      return;
   }
   if ((flags & GUESTREGION_SHADOW_TEMPORARY) == 0) {
      s->buffer = (uint8_t *)calloc(size, 1);
      if (s->buffer == nullptr) {
         Log_Warning("GMR: no memory for the %u-byte shadow of region %d.\n", size, r);
         return;
      }
      s->capacity = size;
   }
   s->size = size;
   s->flags = flags;
   s->fn = fn;
   s->data = data;
   if (fn != nullptr && (flags & GUESTREGION_SHADOW_NOTIFY) != 0) {
      // The creation notice carries no memory, only the size; the new buffer is zeroed and not yet
      // filled from the guest.
      GuestRegionAccess at = {r, 0};
      fn(&at, nullptr, nullptr, size, GUESTREGION_SHADOW_CREATED, data);
   }
}

void
EmptyRegion(Region &reg)
{
   UnmapPieces(reg.pieces);
   reg.pieces.clear();
   reg.lastHit = 0;
}

/* The restored pieces form a valid cover of the region. */
bool
PiecesValid(const std::vector<Piece> &pieces)
{
   uint64_t next = 0;
   for (const Piece &p : pieces) {
      if (p.offset != next || p.length == 0 || p.length % PAGE != 0 || p.phys % PAGE != 0) {
         return false;
      }
      next = (uint64_t)p.offset + p.length;
      if (next > UINT32_MAX) {
         return false;
      }
   }
   return true;
}

}  // namespace

GuestRegionTable *
GuestRegionTable_Create(void)
{
   // The parentheses zero the whole record, so it starts with no shadows, no direct mapping and no
   // framebuffer.
   auto *t = new GuestRegionTable();
   UserRecMutex_Init(&t->lock, TABLE_RANK);
   QorLock_NameRec("guestRegion", &t->lock);
   return t;
}

void
GuestRegionTable_Destroy(GuestRegionTable *t)
{
   if (t == nullptr) {
      return;
   }
   for (Region &r : t->regions) {
      EmptyRegion(r);
   }
   for (Shadow &s : t->shadows) {
      FreeShadow(&s);
   }
   free(t->direct.bounce);
   UserRecMutex_Destroy(&t->lock);
   delete t;
}

void
GuestRegionTable_SetFramebuffer(GuestRegionTable *t, void *framebuffer, uint32_t size)
{
   Hold hold(t);
   t->framebuffer = (uint8_t *)framebuffer;
   t->fbSize = framebuffer != nullptr ? size : 0;
}

// Builds and maps the new pieces before taking the lock, then swaps them in. If the chain or a
// mapping fails, the region ends up empty rather than keeping its old pieces.
void
GuestRegion_Define(GuestRegionTable *t, uint32_t r, uint32_t firstPage)
{
   if (r >= (uint32_t)GUESTREGION_COUNT) {
      Log_Warning("GMR: region id %u is out of range.\n", r);
      return;
   }
   std::vector<Desc> descs;
   std::vector<Piece> pieces;
   if (ReadChain(firstPage, &descs)) {
      uint64_t total = 0;
      pieces.reserve(descs.size());
      for (size_t i = 0; i < descs.size(); i++) {
         uint64_t len = (uint64_t)descs[i].count * PAGE;
         // A single descriptor of 0x100000 pages is 4 GiB and would not fit the 32-bit length.
         // Smaller ones that add up to exactly 4 GiB pass here and are dropped after the loop.
         if (len == 0 || total + len > UINT32_MAX + 1ull || len > UINT32_MAX) {
            Log_Warning("GMR: region %u piece %zu (%u pages at 0x%x) makes the region too "
                        "large.\n", r, i, descs[i].count, descs[i].page);
            UnmapPieces(pieces);
            pieces.clear();
            break;
         }
         Piece p = {(uint32_t)total, (uint32_t)len, (uint64_t)descs[i].page * PAGE, nullptr,
                    nullptr};
         if (!MapPiece(p)) {
            Log_Warning("GMR: piece %zu of region %u (%u pages at page 0x%x) cannot be "
                        "mapped.\n", i, r, descs[i].count, descs[i].page);
            UnmapPieces(pieces);
            pieces.clear();
            break;
         }
         pieces.push_back(p);
         total += len;
      }
      if (total > UINT32_MAX) {   // exactly 4 GiB: the last byte's offset does not fit
         UnmapPieces(pieces);
         pieces.clear();
      }
   }
   std::vector<Piece> old;
   {
      Hold hold(t);
      // The old pieces leave the table under the lock but are unmapped after its release, when no
      // later access can find them.
      old.swap(t->regions[r].pieces);
      t->regions[r].pieces.swap(pieces);
      t->regions[r].lastHit = 0;
      if (t->shadowing) {
         // The region's size may have changed, so its shadow is made anew with the settings that
         // GuestRegion_EnableShadows stored.
         SetShadowLocked(t, 0, (int32_t)r, t->shadowFlags, t->shadowFn, t->shadowData);
      }
   }
   UnmapPieces(old);
}

uint32_t
GuestRegion_Size(GuestRegionTable *t, int32_t r)
{
   Hold hold(t);
   return SizeLocked(t, r);
}

uint32_t
GuestRegion_PieceCount(GuestRegionTable *t, int32_t r)
{
   Hold hold(t);
   return r >= 0 && r < GUESTREGION_COUNT ? (uint32_t)t->regions[r].pieces.size() : 0;
}

bool
GuestRegion_ForEachPiece(GuestRegionTable *t, GuestRegionAccess a, uint32_t n, uint32_t flags,
                         GuestRegionPieceFn fn, void *data)
{
   Hold hold(t);
   if (!RangeValid(t, a, n, flags)) {
      return false;
   }
   WalkLocked(t, a, n, flags, fn, data);
   return true;
}

bool
GuestRegion_Read(GuestRegionTable *t, void *buffer, GuestRegionAccess a, uint32_t n)
{
   if (n == 0) {
      return true;
   }
   CopyCtx c = {(uint8_t *)buffer, true};
   return GuestRegion_ForEachPiece(t, a, n, GUESTREGION_READ, CopyPiece, &c);
}

bool
GuestRegion_Write(GuestRegionTable *t, GuestRegionAccess a, const void *buffer, uint32_t n)
{
   if (n == 0) {
      return true;
   }
   CopyCtx c = {(uint8_t *)const_cast<void *>(buffer), false};
   return GuestRegion_ForEachPiece(t, a, n, GUESTREGION_WRITE, CopyPiece, &c);
}

// Returns one contiguous pointer to the range. On success the lock stays held until
// GuestRegion_UnmapRange, which the same thread must call; on failure it is released and null is
// returned. Only one range can be mapped at a time.
void *
GuestRegion_MapRange(GuestRegionTable *t, GuestRegionAccess a, uint32_t n, uint32_t flags)
{
   UserRecMutex_Lock(&t->lock);
   if (t->direct.active || !RangeValid(t, a, n, flags)) {
      UserRecMutex_Unlock(&t->lock);
      return nullptr;
   }
   t->direct = Direct{true, a, n, flags, false, nullptr};
   Shadow *s = ShadowFor(t, a.region, flags);
   if (s != nullptr) {
      t->direct.shadow = true;
      uint8_t *shadow = ShadowBytes(t, s, a, n);
      if ((flags & GUESTREGION_READ) != 0) {
         SyncShadow(t, s, shadow, a, n, GUESTREGION_GUEST_TO_SHADOW);
      }
      return shadow;
   }
   if (a.region == GUESTREGION_FRAMEBUFFER) {
      return t->framebuffer + a.offset;
   }
   Region &reg = t->regions[a.region];
   Piece &p = reg.pieces[FindPiece(reg, a.offset)];
   // The 64-bit sum cannot wrap. In a 4096-byte first piece, 96 bytes at offset 4000 end exactly
   // at 4096 and are returned directly; 97 bytes would need the bounce buffer.
   if (a.offset - p.offset + (uint64_t)n <= p.length) {
      return p.host + (a.offset - p.offset);
   }
   t->direct.bounce = (uint8_t *)malloc(n);
   if (t->direct.bounce == nullptr) {
      // Clears the active flag set above, or every later mapping would be refused.
      t->direct = Direct{};
      UserRecMutex_Unlock(&t->lock);
      return nullptr;
   }
   if ((flags & GUESTREGION_READ) != 0) {
      CopyCtx c = {t->direct.bounce, true};
      WalkLocked(t, a, n, flags | GUESTREGION_NO_SHADOW, CopyPiece, &c);
   }
   return t->direct.bounce;
}

// Writes back what needs it and releases the lock taken by GuestRegion_MapRange. A range mapped
// without the write flag is not copied back, and a direct pointer into a piece or the framebuffer
// needs no copy.
void
GuestRegion_UnmapRange(GuestRegionTable *t)
{
   if (!t->direct.active) {
      return;
   }
   Direct d = t->direct;
   bool write = (d.flags & GUESTREGION_WRITE) != 0;
   if (d.shadow && write) {
      Shadow *s = SlotFor(t, d.access.region);
      // The thread holding the mapping can take the lock again and remove the shadow meanwhile, so
      // it is looked up afresh.
      if (s != nullptr && s->size != 0) {
         SyncShadow(t, s, ShadowBytes(t, s, d.access, d.length), d.access, d.length,
                    GUESTREGION_SHADOW_TO_GUEST);
      }
   }
   if (d.bounce != nullptr) {
      // Checked again because the region may have been redefined or unmapped in the meantime; the
      // bounce contents are then dropped.
      if (write && RangeValid(t, d.access, d.length, d.flags | GUESTREGION_NO_SHADOW)) {
         CopyCtx c = {d.bounce, false};
         WalkLocked(t, d.access, d.length, d.flags | GUESTREGION_NO_SHADOW, CopyPiece, &c);
      }
      free(d.bounce);
   }
   t->direct = Direct{};
   UserRecMutex_Unlock(&t->lock);
}

void
GuestRegion_EnableShadows(GuestRegionTable *t, uint32_t flags, GuestRegionChangeFn fn,
                          void *data)
{
   Hold hold(t);
   if (t->shadowing) {
      Panic("GMR: shadows enabled twice.\n");
   }
   // Kept so that GuestRegion_Define can give regions defined later the same kind of shadow.
   t->shadowFlags = flags;
   t->shadowFn = fn;
   t->shadowData = data;
   t->shadowing = true;
   for (int32_t r = 0; r < GUESTREGION_COUNT; r++) {
      SetShadowLocked(t, 0, r, flags, fn, data);
   }
   SetShadowLocked(t, 0, GUESTREGION_FRAMEBUFFER, flags, fn, data);
}

void
GuestRegion_DisableShadows(GuestRegionTable *t)
{
   Hold hold(t);
   t->shadowing = false;
   for (Shadow &s : t->shadows) {
      FreeShadow(&s);
   }
}

// Sets one slot's shadow independently of the table-wide settings; while those are enabled, the
// next definition of the region replaces it.
void
GuestRegion_SetShadow(GuestRegionTable *t, uint32_t size, int32_t r, uint32_t flags,
                      GuestRegionChangeFn fn, void *data)
{
   Hold hold(t);
   SetShadowLocked(t, size, r, flags, fn, data);
}

// Phase 1 unmaps every piece and blocks access; any other phase maps the pieces again from their
// kept addresses and allows access.
void
GuestRegion_MemoryChanged(GuestRegionTable *t, int phase)
{
   Hold hold(t);
   t->unmapped = phase == 1;
   for (int32_t r = 0; r < GUESTREGION_COUNT; r++) {
      Region &reg = t->regions[r];
      if (phase == 1) {
         UnmapPieces(reg.pieces);
         continue;
      }
      for (size_t j = 0; j < reg.pieces.size(); j++) {
         Piece &p = reg.pieces[j];
         if (p.host != nullptr) {
            continue;
         }
         if (!MapPiece(p)) {
            Log_Warning("GMR: piece %zu of region %d (0x%llx, %u bytes) cannot be mapped "
                        "again; the region is emptied.\n", j, r, (unsigned long long)p.phys,
                        p.length);
            // Unmaps the pieces already mapped as well, since a region with a gap must not stay
            // usable. The loop has to end here, because p no longer exists.
            EmptyRegion(reg);
            break;
         }
      }
   }
}

// Saves or restores the piece lists, not the memory or the shadows. Only saving can fail: a
// restore returns true and leaves regions it cannot load empty.
bool
GuestRegion_Checkpoint(GuestRegionTable *t, CheckpointCtx *ctx)
{
   Hold hold(t);
   bool saving = Checkpoint_IsSaving(ctx);
   if (!saving) {
      for (Region &r : t->regions) {
         EmptyRegion(r);
      }
      // Restored pieces carry addresses only, so access stays blocked until
      // GuestRegion_MemoryChanged maps them.
      t->unmapped = true;
   }
   uint32_t count = 0;
   if (saving) {
      for (int32_t r = 0; r < GUESTREGION_COUNT; r++) {
         if (!t->regions[r].pieces.empty()) {
            // One past the highest region in use: with only regions 0 and 5 defined the count is
            // 6, and regions 1 to 4 are saved with 0 pieces.
            count = (uint32_t)r + 1;
         }
      }
   }
   if (!Checkpoint_Item32(ctx, "gmr.count", -1, -1, &count) && saving) {
      return false;
   }
   if (count > GUESTREGION_COUNT) {
      Log_Warning("GMR: the checkpoint lists %u regions; %d are kept.\n", count,
                  (int)GUESTREGION_COUNT);
      count = GUESTREGION_COUNT;
   }
   bool ok = true;
   for (uint32_t i = 0; i < count; i++) {
      Region &reg = t->regions[i];
      uint32_t n = (uint32_t)reg.pieces.size();
      if (!Checkpoint_Item32(ctx, "gmr.pieces", (int32_t)i, -1, &n)) {
         ok = ok && !saving;
         continue;
      }
      if (!saving) {
         if (n > GUESTREGION_MAX_PIECES) {
            Log_Warning("GMR: restored region %u has %u pieces; it is emptied.\n", i, n);
            continue;
         }
         reg.pieces.assign(n, Piece{});
      }
      for (uint32_t j = 0; j < n; j++) {
         Piece &p = reg.pieces[j];
         bool moved = Checkpoint_Item32(ctx, "gmr.offset", (int32_t)i, (int32_t)j, &p.offset);
         // The call stands before "&& moved" so that the item is transferred even when an earlier
         // one failed.
         moved = Checkpoint_Item32(ctx, "gmr.length", (int32_t)i, (int32_t)j, &p.length) && moved;
         moved = Checkpoint_Item64(ctx, "gmr.address", (int32_t)i, (int32_t)j, &p.phys) && moved;
         if (!moved && saving) {
            ok = false;
         }
      }
      if (!saving && !PiecesValid(reg.pieces)) {
         Log_Warning("GMR: the restored pieces of region %u do not cover it; it is emptied.\n",
                     i);
         // Clearing is enough, as these pieces have not been mapped yet.
         reg.pieces.clear();
      }
      reg.lastHit = 0;
   }
   return ok;
}
