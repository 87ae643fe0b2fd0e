/*
 * aioMgrRequest.cpp --
 *
 *    Sector requests, scatter-list helpers, the object pool and the radix
 *    bitmap (disklib/aioMgrRequest.h).
 *
 *    Bitmap: three levels of 512-entry nodes indexed by bits 23-31, 14-22
 *    and 5-13 of the bit index; a leaf entry is 32 bits of the map. An
 *    upper entry is a child pointer, or a sentinel for a subtree that is
 *    all zeros (0) or all ones (ALL_ONES). Each node counts its entries
 *    that are all zeros and all ones; a node whose 512 entries are all one
 *    kind is freed and replaced by the sentinel in its parent.
 */
#include "disklib/aioMgrRequest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

/* ---- Requests ---- */

static size_t
AioMgrRequestSize(uint32_t n)
{
   // The record already contains one inline entry, so only n - 1 more are added. For n = 0 the
   // size is the same as for n = 1, which keeps inlineEntries[0] usable in every request.
   return sizeof(AioMgrRequest) + (n > 1 ? n - 1 : 0) * sizeof(AioMgrIovec);
}

// The record and its entries are one zeroed block, so ownedEntries starts out null. entryCount
// stays 0 for the caller to fill in; n only sets the room.
AioMgrRequest *
AioMgr_AllocRequest(uint32_t n)
{
   AioMgrRequest *req = static_cast<AioMgrRequest *>(MEM_CALLOC_OR_DIE(1, AioMgrRequestSize(n)));
   req->entries = req->inlineEntries;
   return req;
}

void
AioMgr_InitSingleRequest(AioMgrRequest *req, bool isWrite, uint64_t startSector,
                         uint64_t sectorCount, uint32_t sectorSize, void *buffer)
{
   req->isWrite = isWrite;
   req->startSector = startSector;
   req->sectorCount = sectorCount;
   // The multiplication is done in 64 bits because sectorCount is 64-bit: 8 sectors of 512 give
   // 4096. The entry's length field has 32 bits, so the byte count has to fit in that as well.
   req->byteCount = sectorCount * sectorSize;
   req->entryCount = 1;
   req->entries = req->inlineEntries;
   req->ownedEntries = nullptr;
   req->inlineEntries[0].base = buffer;
   req->inlineEntries[0].length = (uint32_t)req->byteCount;
}

// capacity is the number of inline entries dst was allocated with. dst is overwritten without its
// old ownedEntries being freed, so it must not own a list at this point. The entries are copied
// but still point to the same data buffers as src.
void
AioMgr_CopyRequestInto(const AioMgrRequest *src, uint32_t capacity, AioMgrRequest *dst)
{
   dst->isWrite = src->isWrite;
   dst->startSector = src->startSector;
   dst->sectorCount = src->sectorCount;
   dst->byteCount = src->byteCount;
   dst->entryCount = src->entryCount;
   if (src->entryCount <= capacity) {
      dst->ownedEntries = nullptr;
      dst->entries = dst->inlineEntries;
   } else {
      // The list does not fit inline, so it gets its own block, recorded in ownedEntries so that
      // AioMgr_FreeRequest releases it. With capacity 4, a source of 4 entries stays inline and
      // one of 5 comes here.
      dst->ownedEntries =
         static_cast<AioMgrIovec *>(MEM_ALLOC_OR_DIE(src->entryCount * sizeof(AioMgrIovec)));
      dst->entries = dst->ownedEntries;
   }
   memcpy(dst->entries, src->entries, src->entryCount * sizeof(AioMgrIovec));
}

AioMgrRequest *
AioMgr_CopyRequest(const AioMgrRequest *req)
{
   // The copy is allocated with room for exactly the source's entries, so the inline branch is the
   // one taken and no second block is needed.
   AioMgrRequest *copy = AioMgr_AllocRequest(req->entryCount);
   AioMgr_CopyRequestInto(req, req->entryCount, copy);
   return copy;
}

void
AioMgr_FreeRequest(AioMgrRequest *req)
{
   if (req != nullptr) {
      // ownedEntries is null when the list is inline, and free accepts null. The data buffers that
      // the entries point to are left alone.
      free(req->ownedEntries);
      free(req);
   }
}

// A placeholder carries a byte count but no memory: its single entry has the marker address and
// length 0. Code that walks entries by length cannot find a position in it.
static bool
AioMgrIsPlaceholder(const AioMgrRequest *req)
{
   return req->entryCount == 1 && req->entries[0].base == AIOMGR_PLACEHOLDER_BASE &&
          req->entries[0].length == 0;
}

void
AioMgr_ZeroRequest(AioMgrRequest *req)
{
   uint64_t left = req->byteCount;
   for (uint32_t i = 0; i < req->entryCount && left > 0; i++) {
      // The last entry may be longer than what remains of byteCount, so the length is clipped and
      // bytes after the request are not touched.
      uint64_t n = req->entries[i].length < left ? req->entries[i].length : left;
      memset(req->entries[i].base, 0, n);
      left -= n;
   }
   // The entries ended before byteCount was covered. A placeholder with a nonzero byte count also
   // ends up here, since its entry has length 0.
   if (left != 0) {
      NOT_IMPLEMENTED();
   }
}

bool
AioMgr_IsZeroRequest(const AioMgrRequest *req)
{
   // Only the first byteCount bytes of the list matter, and the scan stops at the first nonzero
   // one. A request with no bytes to look at counts as zero.
   uint64_t left = req->byteCount;
   for (uint32_t i = 0; i < req->entryCount && left > 0; i++) {
      uint64_t n = req->entries[i].length < left ? req->entries[i].length : left;
      const uint8_t *p = static_cast<const uint8_t *>(req->entries[i].base);
      for (uint64_t k = 0; k < n; k++) {
         if (p[k] != 0) {
            return false;
         }
      }
      left -= n;
   }
   return true;
}

// Cuts the first sectors off into a new request, which the caller must free, and leaves the
// remainder in req. Both parts point into the same data buffers. Splitting off all the sectors is
// allowed and leaves req with a sector count of 0.
AioMgrRequest *
AioMgr_SplitRequest(AioMgrRequest *req, uint64_t sectors, uint32_t sectorSize)
{
   ASSERT(sectors <= req->sectorCount);
   uint64_t bytes = sectors * sectorSize;
   AioMgrRequest *head;
   // The zero-length entry cannot be cut by position, so both parts keep the same marker entry and
   // only the sector and byte counts below tell them apart.
   if (AioMgrIsPlaceholder(req)) {
      head = AioMgr_AllocRequest(1);
      head->entryCount = 1;
      head->inlineEntries[0] = req->entries[0];
   } else {
      uint64_t offset = 0;
      int at = IOV_Locate(req->entries, (int)req->entryCount, bytes, &offset);
      // An entry that straddles the cut appears in both parts. With two entries of 4096 bytes and
      // a cut at 6144, at is 1 and offset 2048, so head takes 2 entries (4096 and 2048) and req
      // keeps 1 (the last 2048).
      uint32_t taken = (uint32_t)at + (offset != 0 ? 1 : 0);
      head = AioMgr_AllocRequest(taken > 0 ? taken : 1);
      head->entryCount = taken;
      memcpy(head->inlineEntries, req->entries, taken * sizeof(AioMgrIovec));
      uint32_t keep = req->entryCount - (uint32_t)at;
      if (offset != 0) {
         /* The entry across the boundary is cut in two. */
         head->inlineEntries[taken - 1].length = (uint32_t)offset;
         req->entries[at].base = static_cast<uint8_t *>(req->entries[at].base) + offset;
         req->entries[at].length -= (uint32_t)offset;
      }
      // The remaining entries slide to the front, and entries itself does not move, so an owned
      // list can still be freed through ownedEntries. Source and destination may overlap, hence
      // memmove.
      memmove(req->entries, req->entries + at, keep * sizeof(AioMgrIovec));
      req->entryCount = keep;
   }
   head->entries = head->inlineEntries;
   head->isWrite = req->isWrite;
   head->startSector = req->startSector;
   head->sectorCount = sectors;
   head->byteCount = bytes;
   req->startSector += sectors;
   req->sectorCount -= sectors;
   req->byteCount -= bytes;
   return head;
}

// Copies the bytes both requests cover from first's buffers into second's and returns how many
// were copied. shift is the base-2 logarithm of the sector size. With shift 9, first at sectors 0
// to 7 and second at 4 to 11, the shared range is bytes 2048 to 4095.
uint64_t
AioMgr_CopyOverlap(const AioMgrRequest *first, AioMgrRequest *second, uint32_t shift)
{
   uint64_t a0 = first->startSector << shift;
   uint64_t a1 = a0 + first->byteCount;
   uint64_t b0 = second->startSector << shift;
   uint64_t b1 = b0 + second->byteCount;
   uint64_t lo = a0 > b0 ? a0 : b0;
   uint64_t hi = a1 < b1 ? a1 : b1;
   if (lo >= hi) {
      Log_Message("AIOMGR: requests at %llu and %llu do not overlap\n",
                  (unsigned long long)first->startSector, (unsigned long long)second->startSector);
      return 0;
   }
   uint64_t fromOffset;
   uint64_t toOffset;
   // Each list is entered at the shared start measured from its own beginning. In the example
   // above that is 2048 bytes into first and 0 bytes into second.
   int from = IOV_Locate(first->entries, (int)first->entryCount, lo - a0, &fromOffset);
   int to = IOV_Locate(second->entries, (int)second->entryCount, lo - b0, &toOffset);
   uint64_t left = hi - lo;
   while (left > 0 && from < (int)first->entryCount && to < (int)second->entryCount) {
      uint64_t n = first->entries[from].length - fromOffset;
      uint64_t m = second->entries[to].length - toOffset;
      // Each step copies up to the nearest of three ends: the source entry, the destination entry
      // or the shared range. The lists may therefore be cut up differently. A zero-length entry
      // gives a step of 0 bytes and is then passed over.
      uint64_t k = n < m ? n : m;
      k = k < left ? k : left;
      memcpy(static_cast<uint8_t *>(second->entries[to].base) + toOffset,
             static_cast<const uint8_t *>(first->entries[from].base) + fromOffset, k);
      left -= k;
      fromOffset += k;
      toOffset += k;
      if (fromOffset == first->entries[from].length) {
         from++;
         fromOffset = 0;
      }
      if (toOffset == second->entries[to].length) {
         to++;
         toOffset = 0;
      }
   }
   // left is nonzero only if one of the lists ran out early, so the result counts the bytes really
   // moved.
   return hi - lo - left;
}

void
AioMgr_LogRequest(const AioMgrRequest *req)
{
   if (req == nullptr) {
      Log_Message("AIOMGR: (no request)\n");
      return;
   }
   Log_Message("AIOMGR: %s sector %llu, %llu sectors, %llu bytes, %u entries\n",
               req->isWrite ? "write" : "read", (unsigned long long)req->startSector,
               (unsigned long long)req->sectorCount, (unsigned long long)req->byteCount,
               req->entryCount);
   for (uint32_t i = 0; i < req->entryCount; i++) {
      Log_Message("AIOMGR:   [%u] %p %u\n", i, req->entries[i].base, req->entries[i].length);
   }
}

/* ---- Scatter lists ---- */

size_t
IOV_CopyToBuffer(const AioMgrIovec *entries, int count, void *buffer, size_t n)
{
   // Returns the smaller of n and the total length of the entries, so a short result tells the
   // caller that the list ran out.
   size_t done = 0;
   for (int i = 0; i < count && done < n; i++) {
      size_t k = entries[i].length < n - done ? entries[i].length : n - done;
      memcpy(static_cast<uint8_t *>(buffer) + done, entries[i].base, k);
      done += k;
   }
   return done;
}

size_t
IOV_CopyFromBuffer(const void *buffer, size_t n, const AioMgrIovec *entries, int count)
{
   ASSERT(buffer != nullptr);
   size_t done = 0;
   for (int i = 0; i < count && done < n; i++) {
      size_t k = entries[i].length < n - done ? entries[i].length : n - done;
      // An entry from which nothing is taken may have a null base; one that receives bytes may
      // not.
      ASSERT(k == 0 || entries[i].base != nullptr);
      memcpy(entries[i].base, static_cast<const uint8_t *>(buffer) + done, k);
      done += k;
   }
   return done;
}

// Finds the entry that holds a byte position. With entries of 512 and 1024 bytes, position 600
// gives entry 1 and offset 88, and position 512 gives entry 1 and offset 0. The strict comparison
// puts a boundary in the following entry and skips empty entries.
int
IOV_Locate(const AioMgrIovec *entries, int count, uint64_t position, uint64_t *offset)
{
   uint64_t at = 0;
   for (int i = 0; i < count; i++) {
      if (position < at + entries[i].length) {
         *offset = position - at;
         return i;
      }
      at += entries[i].length;
   }
   *offset = 0;
   // A position exactly at the end is valid: it returns count with offset 0, which a split of the
   // whole request relies on. Only a position beyond the end is logged.
   if (position != at) {
      Log_Message("AIOMGR: position %llu lies past the %d entries (%llu bytes)\n",
                  (unsigned long long)position, count, (unsigned long long)at);
   }
   return count;
}

/* ---- Object pool ---- */

struct ObjPoolHeader {
   // Links the free list; it is null while the object is handed out.
   ObjPoolHeader *nextFree;
   // Lets ObjPool_Free find the pool from the object alone, so the pool must outlive every object
   // taken from it.
   ObjPool *pool;
};

namespace {

/* Holds a pool's list lock for a scope. */
class PoolHold {
public:
   explicit PoolHold(ObjPool *pool) : pool_(pool)
   {
      // The acquire here pairs with the release in the destructor, so a new holder sees the list
      // as the previous one left it. The lock is not recursive: taking it twice on one thread
      // would wait forever.
      while (pool_->busy.exchange(true, std::memory_order_acquire)) {
         std::this_thread::yield();
      }
   }
   ~PoolHold() { pool_->busy.store(false, std::memory_order_release); }
   PoolHold(const PoolHold &) = delete;
   PoolHold &operator=(const PoolHold &) = delete;

private:
   ObjPool *pool_;
};

}  // namespace

void
ObjPool_Init(ObjPool *pool, size_t objectSize, size_t zeroBytes)
{
   pool->objectSize = objectSize;
   // The clamp keeps the memset in ObjPool_Alloc inside the object.
   pool->zeroBytes = std::min(zeroBytes, objectSize);
   pool->firstFree = nullptr;
   pool->busy.store(false, std::memory_order_relaxed);
}

void *
ObjPool_Alloc(ObjPool *pool)
{
   // Only unlinking needs the lock. Once off the list, the header belongs to this thread, so
   // clearing and allocating happen outside it.
   ObjPoolHeader *h;
   {
      PoolHold hold(pool);
      h = pool->firstFree;
      if (h != nullptr) {
         pool->firstFree = h->nextFree;
      }
   }
   if (h != nullptr) {
      ASSERT(h->pool == pool);
      // A reused object has only its first zeroBytes cleared and keeps old contents after that,
      // while a new one is zero throughout. Callers must not count on the rest being zero.
      memset(h + 1, 0, pool->zeroBytes);
   } else {
      h = static_cast<ObjPoolHeader *>(MEM_CALLOC_OR_DIE(1, sizeof *h + pool->objectSize));
      h->pool = pool;
   }
   h->nextFree = nullptr;
   return h + 1;
}

void
ObjPool_Free(void *object)
{
   // The header lies directly before the object, so only a non-null pointer returned by
   // ObjPool_Alloc may be passed. The object goes to the front of the list and is the next one
   // reused.
   ObjPoolHeader *h = static_cast<ObjPoolHeader *>(object) - 1;
   PoolHold hold(h->pool);
   h->nextFree = h->pool->firstFree;
   h->pool->firstFree = h;
}

void
ObjPool_Destroy(ObjPool *pool)
{
   // Releases only the objects on the free list. Those still handed out are not tracked, so they
   // should be returned before this call.
   PoolHold hold(pool);
   while (pool->firstFree != nullptr) {
      ObjPoolHeader *h = pool->firstFree;
      pool->firstFree = h->nextFree;
      memset(h, 0, sizeof *h + pool->objectSize);
      free(h);
   }
}

/* ---- Radix bitmap ---- */

namespace {

constexpr int FANOUT = 512;
constexpr uintptr_t ALL_ONES = ~(uintptr_t)0;
constexpr uint32_t WORD_ONES = 0xFFFFFFFF;

}  // namespace

// One node of the tree, at any level; the bitmap handle is simply the root node. There is no lock
// here, so callers must keep changes apart from other use of the same bitmap.
struct SparseBitmap {
   uint16_t zeros;
   uint16_t ones;
   uintptr_t entries[FANOUT];
};

static int
BitmapSlot(uint32_t index, int level)
{
   // Index 0x804021, for example, gives slot 1 at each of the three levels, and its low five bits
   // pick bit 1 of the leaf word.
   static const int shifts[3] = {23, 14, 5};
   return (int)((index >> shifts[level]) & 0x1FF);
}

/* Whether an entry at level (2 = leaf) is all zeros or all ones. */
static bool
BitmapIsZero(uintptr_t e, int level)
{
   return level == 2 ? (uint32_t)e == 0 : e == 0;
}

static bool
BitmapIsOnes(uintptr_t e, int level)
{
   // A full leaf word has only its low 32 bits set, which differs from ALL_ONES where pointers are
   // 64 bits wide. That is why the level has to be passed along.
   return level == 2 ? (uint32_t)e == WORD_ONES : e == ALL_ONES;
}

static SparseBitmap *
BitmapNewNode(bool ones, int level)
{
   SparseBitmap *n = static_cast<SparseBitmap *>(MEM_CALLOC_OR_DIE(1, sizeof(SparseBitmap)));
   uintptr_t fill = ones ? (level == 2 ? WORD_ONES : ALL_ONES) : 0;
   for (uintptr_t &e : n->entries) {
      e = fill;
   }
   n->zeros = ones ? 0 : FANOUT;
   n->ones = ones ? FANOUT : 0;
   return n;
}

/* Adjusts a node's counters for an entry changing from before to after. */
static void
BitmapCount(SparseBitmap *n, uintptr_t before, uintptr_t after, int level)
{
   n->zeros -= BitmapIsZero(before, level);
   n->ones -= BitmapIsOnes(before, level);
   n->zeros += BitmapIsZero(after, level);
   n->ones += BitmapIsOnes(after, level);
   // The counters are unsigned 16-bit, so one that drops below zero wraps to a large value and is
   // caught by the same test as one that grows past 512.
   if (n->zeros > FANOUT || n->ones > FANOUT) {
      Panic("SparseBitmap: node counters out of range\n");
   }
}

SparseBitmap *
SparseBitmap_Alloc(void)
{
   return BitmapNewNode(false, 0);
}

static void
BitmapFreeNode(SparseBitmap *n, int level)
{
   // Leaf entries are bits of the map, not pointers, so the descent must stop above them.
   if (level < 2) {
      for (uintptr_t e : n->entries) {
         if (e != 0 && e != ALL_ONES) {
            BitmapFreeNode(reinterpret_cast<SparseBitmap *>(e), level + 1);
         }
      }
   }
   free(n);
}

void
SparseBitmap_Free(SparseBitmap *bitmap)
{
   if (bitmap != nullptr) {
      BitmapFreeNode(bitmap, 0);
   }
}

bool
SparseBitmap_Test(const SparseBitmap *bitmap, uint32_t index)
{
   const SparseBitmap *n = bitmap;
   for (int level = 0; level < 2; level++) {
      uintptr_t e = n->entries[BitmapSlot(index, level)];
      // A sentinel answers for its whole subtree, so no lower level is visited.
      if (e == 0 || e == ALL_ONES) {
         return e == ALL_ONES;
      }
      n = reinterpret_cast<const SparseBitmap *>(e);
   }
   return ((uint32_t)n->entries[BitmapSlot(index, 2)] >> (index & 31)) & 1;
}

// Returns the bit's previous value. Nodes are created on the way down only if the bit will really
// change, and nodes that become uniform are folded back on the way up.
bool
SparseBitmap_Set(SparseBitmap *bitmap, uint32_t index, bool value)
{
   SparseBitmap *path[3];
   path[0] = bitmap;
   for (int level = 0; level < 2; level++) {
      uintptr_t &e = path[level]->entries[BitmapSlot(index, level)];
      if (e == 0 || e == ALL_ONES) {
         bool ones = e == ALL_ONES;
         // The whole subtree already has the wanted value, so the old value equals value and
         // nothing is allocated.
         if (ones == value) {
            return value;
         }
         /* Materialise the uniform subtree. */
         SparseBitmap *child = BitmapNewNode(ones, level + 1);
         uintptr_t before = e;
         e = reinterpret_cast<uintptr_t>(child);
         BitmapCount(path[level], before, e, level);
      }
      path[level + 1] = reinterpret_cast<SparseBitmap *>(e);
   }
   uintptr_t &word = path[2]->entries[BitmapSlot(index, 2)];
   uint32_t bit = 1u << (index & 31);
   bool old = ((uint32_t)word & bit) != 0;
   if (old == value) {
      return old;
   }
   uintptr_t before = word;
   word = value ? ((uint32_t)word | bit) : ((uint32_t)word & ~bit);
   BitmapCount(path[2], before, word, 2);
   /* Collapse nodes that became uniform, upwards. */
   for (int level = 2; level > 0; level--) {
      SparseBitmap *n = path[level];
      // If this node is still mixed, its parent's entry stays a pointer and no level above can
      // change. The loop ends before level 0, so the root is never freed and the caller's handle
      // stays valid.
      if (n->zeros != FANOUT && n->ones != FANOUT) {
         break;
      }
      uintptr_t sentinel = n->ones == FANOUT ? ALL_ONES : 0;
      uintptr_t &parent = path[level - 1]->entries[BitmapSlot(index, level - 1)];
      uintptr_t prev = parent;
      free(n);
      parent = sentinel;
      BitmapCount(path[level - 1], prev, sentinel, level - 1);
   }
   return old;
}

// Searches strictly after start, so bit 0 itself is never reported. A result equal to start means
// that no later bit has the value.
uint32_t
SparseBitmap_FindNext(const SparseBitmap *bitmap, uint32_t start, bool value)
{
   // The position is kept in 64 bits so that stepping past 0xFFFFFFFF ends the loop instead of
   // wrapping to 0.
   uint64_t i = (uint64_t)start + 1;
   while (i <= 0xFFFFFFFFull) {
      uint32_t idx = (uint32_t)i;
      const SparseBitmap *n = bitmap;
      bool skipped = false;
      for (int level = 0; level < 2 && !skipped; level++) {
         uintptr_t e = n->entries[BitmapSlot(idx, level)];
         if (e == 0 || e == ALL_ONES) {
            if ((e == ALL_ONES) == value) {
               return idx;
            }
            /* Skip the rest of this uniform subtree. */
            uint64_t span = level == 0 ? (1ull << 23) : (1ull << 14);
            // Moves to the first index of the next subtree. From index 5 under a non-matching root
            // entry, i becomes 8388608, the start of root slot 1.
            i = (i / span + 1) * span;
            skipped = true;
         } else {
            n = reinterpret_cast<const SparseBitmap *>(e);
         }
      }
      if (skipped) {
         continue;
      }
      uint32_t word = (uint32_t)n->entries[BitmapSlot(idx, 2)];
      // Inverting the word turns a search for a zero into a search for a one. The mask then drops
      // bits below idx: for word 0x90 and bit position 5, 0x80 remains and bit 7 is found. The
      // test for nonzero matters because __builtin_ctz is undefined for 0.
      uint32_t want = value ? word : ~word;
      want &= ~0u << (idx & 31);
      if (want != 0) {
         return (idx & ~31u) + (uint32_t)__builtin_ctz(want);
      }
      // Nothing is left in this word, so the search resumes at bit 0 of the next one, going down
      // from the root again as it may lie in another node.
      i = ((i >> 5) + 1) << 5;
   }
   return start;
}

static uint32_t
BitmapCountNodes(const SparseBitmap *n, int level)
{
   uint32_t count = 0;
   if (level < 2) {
      for (uintptr_t e : n->entries) {
         if (e != 0 && e != ALL_ONES) {
            // Counts the child and everything below it, but not the root. An empty bitmap gives 0,
            // and one with a single bit set gives 2, the middle node and the leaf.
            count += 1 + BitmapCountNodes(reinterpret_cast<const SparseBitmap *>(e), level + 1);
         }
      }
   }
   return count;
}

uint32_t
SparseBitmap_NodeCount(const SparseBitmap *bitmap)
{
   return BitmapCountNodes(bitmap, 0);
}
