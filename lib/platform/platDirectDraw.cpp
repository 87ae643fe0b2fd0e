/*
 * platDirectDraw.cpp --
 *
 *    The DirectDraw stand-in (see platform/platDirectDraw.h): objects,
 *    surfaces and clippers are records of one table under one lock.
 */
#include "platform/platDirectDraw.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// Keeps DirectDraw objects as records in memory: each create call adds one to a shared table and
// hands out its address as an opaque handle. Later calls take the table's lock and look the handle
// up by address and expected kind, so an unknown or wrong-kind handle is answered with
// DDERR_INVALIDPARAMS without being dereferenced. An overlay needs capability bits set before its
// DirectDraw object is made; it is then locked, filled and tied to a primary by UpdateOverlay.
// PlatDDraw_GetOverlays copies the resulting state out.
const uint32_t kYv12 = 0x32315659, kYuy2 = 0x32595559, kUyvy = 0x59565955;

enum Kind { DDRAW, SURFACE, CLIPPER };

// One layout serves the three kinds, and fields a kind does not use keep their defaults. The
// clipper and primary pointers own nothing: they are table keys, to be passed through Find before
// use because their target may have been released.
struct Record {
   Kind kind;
   uint32_t caps = 0;                /* DDRAW: what it reports */
   bool overlay = false;             /* SURFACE */
   uint64_t id = 0;
   uint32_t width = 0, height = 0, fourcc = 0;
   int32_t pitch = 0;
   std::vector<uint8_t> pixels;
   bool locked = false;
   uint32_t keyColour = 0;
   bool shown = false;
   PlatRect src = {}, dst = {};
   uint32_t flags = 0;
   void *clipper = nullptr;          /* a surface's clipper */
   void *primary = nullptr;          /* an overlay's last primary */
   uintptr_t hwnd = 0;               /* CLIPPER */
};

// The lock guards every other field. Each record is keyed by its own address, which stays fixed
// when the map rehashes because the map holds only the unique_ptr.
struct Table {
   std::mutex lock;
   std::unordered_map<void *, std::unique_ptr<Record>> records;
   uint64_t nextId = 1;
   uint32_t testCaps = 0;
};

Table &
TheTable()
{
   static Table *t = new Table;   /* lives to the end of the process */
   return *t;
}

// The caller must hold t.lock, and keep it for as long as it uses the result, since a release
// erases the record. NULL is never a key, so it finds nothing.
Record *
Find(Table &t, void *object, Kind kind)
{
   auto r = t.records.find(object);
   return r != t.records.end() && r->second->kind == kind ? r->second.get() : nullptr;
}

template <typename T>
T *
Add(Table &t, std::unique_ptr<Record> r)
{
   // The address is taken before the move empties r; it becomes both key and handle.
   Record *raw = r.get();
   t.records.emplace(raw, std::move(r));
   return reinterpret_cast<T *>(raw);
}

}  // namespace

PlatHResult
PlatDDraw_Create(PlatDDraw **out)
{
   if (out == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   auto r = std::make_unique<Record>();
   r->kind = DDRAW;
   // Copied at creation, so a later PlatDDraw_SetTestCaps does not change objects that already
   // exist.
   r->caps = t.testCaps;
   *out = Add<PlatDDraw>(t, std::move(r));
   return DD_OK;
}

PlatHResult
PlatDDraw_GetCaps(PlatDDraw *dd, PlatDDCaps *caps)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, dd, DDRAW);
   if (r == nullptr || caps == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   caps->dwCaps = r->caps;
   caps->dwCaps2 = 0;
   return DD_OK;
}

PlatHResult
PlatDDraw_CreatePrimary(PlatDDraw *dd, PlatDDSurface **out)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   if (Find(t, dd, DDRAW) == nullptr || out == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   auto r = std::make_unique<Record>();
   // With overlay left false and no pixels, a primary is refused by PlatDDSurface_Lock and skipped
   // by PlatDDraw_GetOverlays.
   r->kind = SURFACE;
   *out = Add<PlatDDSurface>(t, std::move(r));
   return DD_OK;
}

PlatHResult
PlatDDraw_CreateClipper(PlatDDraw *dd, PlatDDClipper **out)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   if (Find(t, dd, DDRAW) == nullptr || out == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   auto r = std::make_unique<Record>();
   r->kind = CLIPPER;
   *out = Add<PlatDDClipper>(t, std::move(r));
   return DD_OK;
}

PlatHResult
PlatDDClipper_SetHWnd(PlatDDClipper *clipper, uintptr_t hwnd)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, clipper, CLIPPER);
   if (r == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   r->hwnd = hwnd;
   return DD_OK;
}

PlatHResult
PlatDDSurface_SetClipper(PlatDDSurface *surface, PlatDDClipper *clipper)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, surface, SURFACE);
   if (r == nullptr || Find(t, clipper, CLIPPER) == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   // Only the link is kept; the window is read when overlays are listed, so PlatDDClipper_SetHWnd
   // may come before or after this call.
   r->clipper = clipper;
   return DD_OK;
}

PlatHResult
PlatDDraw_CreateOverlay(PlatDDraw *dd, uint32_t width, uint32_t height, uint32_t fourcc,
                        uint32_t bitCount, uint32_t caps, PlatDDSurface **out)
{
   (void)bitCount;
   (void)caps;
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *d = Find(t, dd, DDRAW);
   // The 8192 bound keeps the arithmetic below in range: the largest packed surface has a pitch of
   // 16384 and takes 128 MiB.
   if (d == nullptr || out == nullptr || width == 0 || height == 0 || width > 8192 ||
       height > 8192 || (fourcc != kYv12 && fourcc != kYuy2 && fourcc != kUyvy)) {
      return DDERR_INVALIDPARAMS;
   }
   if ((d->caps & 0x800) == 0) {
      return DDERR_NOOVERLAYHW;
   }
   auto r = std::make_unique<Record>();
   r->kind = SURFACE;
   r->overlay = true;
   r->id = t.nextId++;
   r->width = width;
   r->height = height;
   r->fourcc = fourcc;
   // The pitch is in bytes: one per pixel for YV12's first plane, two for the packed formats. A
   // 4x2 YUY2 surface has pitch 8 and 16 bytes.
   r->pitch = (int32_t)(fourcc == kYv12 ? width : width * 2);
   size_t size = (size_t)r->pitch * height;
   if (fourcc == kYv12) {
      // Adds two chroma planes of half the pitch and half the height. For 4x2, 8 bytes of luma
      // plus 2 * 2 * 1 gives 12.
      size += 2 * (size_t)(r->pitch / 2) * (height / 2);
   }
   r->pixels.assign(size, 0);
   *out = Add<PlatDDSurface>(t, std::move(r));
   return DD_OK;
}

PlatHResult
PlatDDSurface_Lock(PlatDDSurface *surface, uint8_t **bits, int32_t *pitch)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, surface, SURFACE);
   if (r == nullptr || !r->overlay || r->locked || bits == nullptr || pitch == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   // Marks the surface as handed out until Unlock; a second Lock fails meanwhile. The pixels are
   // never resized after creation, so the pointer holds until the surface is released.
   r->locked = true;
   *bits = r->pixels.data();
   *pitch = r->pitch;
   return DD_OK;
}

PlatHResult
PlatDDSurface_Unlock(PlatDDSurface *surface)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, surface, SURFACE);
   if (r == nullptr || !r->locked) {
      return DDERR_INVALIDPARAMS;
   }
   r->locked = false;
   return DD_OK;
}

PlatHResult
PlatDDSurface_SetColorKey(PlatDDSurface *surface, uint32_t flags, uint32_t low, uint32_t high)
{
   (void)flags;
   (void)high;
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, surface, SURFACE);
   if (r == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   r->keyColour = low;
   return DD_OK;
}

PlatHResult
PlatDDSurface_UpdateOverlay(PlatDDSurface *overlay, const PlatRect *src, PlatDDSurface *primary,
                            const PlatRect *dst, uint32_t flags)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   Record *r = Find(t, overlay, SURFACE);
   if (r == nullptr || !r->overlay || Find(t, primary, SURFACE) == nullptr || dst == nullptr) {
      return DDERR_INVALIDPARAMS;
   }
   // Set by any accepted call, whatever its flags, and never cleared.
   r->shown = true;
   // No source rectangle means the whole surface: 320x240 becomes {0, 0, 320, 240}.
   r->src = src != nullptr ? *src : PlatRect{0, 0, (int32_t)r->width, (int32_t)r->height};
   r->dst = *dst;
   r->flags = flags;
   r->primary = primary;
   return DD_OK;
}

void
PlatDD_Release(void *object)
{
   if (object == nullptr) {
      return;
   }
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   // There is no reference count: one release destroys the record, and an unknown address is
   // ignored. Records that refer to it keep the stale key, which Find must resolve.
   t.records.erase(object);
}

void
PlatDDraw_SetTestCaps(uint32_t caps)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   t.testCaps = caps;
}

std::vector<PlatDDOverlayRecord>
PlatDDraw_GetOverlays(void)
{
   Table &t = TheTable();
   std::lock_guard<std::mutex> guard(t.lock);
   std::vector<PlatDDOverlayRecord> out;
   for (const auto &[object, r] : t.records) {
      if (r->kind != SURFACE || !r->overlay) {
         continue;
      }
      PlatDDOverlayRecord o;
      o.id = r->id;
      o.width = r->width;
      o.height = r->height;
      o.fourcc = r->fourcc;
      o.keyColour = r->keyColour;
      o.shown = r->shown;
      o.src = r->src;
      o.dst = r->dst;
      o.flags = r->flags;
      o.clipperWindow = 0;
      // Follows overlay to primary to clipper, looking each up again. If a link was never set or
      // its target is gone, the window stays 0.
      Record *primary = r->primary != nullptr ? Find(t, r->primary, SURFACE) : nullptr;
      Record *clipper = primary != nullptr ? Find(t, primary->clipper, CLIPPER) : nullptr;
      if (clipper != nullptr) {
         o.clipperWindow = clipper->hwnd;
      }
      o.pixels = r->pixels;
      out.push_back(std::move(o));
   }
   // The map's iteration order is unspecified; ids rise with creation, so sorting by them gives
   // oldest first.
   std::sort(out.begin(), out.end(),
             [](const PlatDDOverlayRecord &a, const PlatDDOverlayRecord &b) { return a.id < b.id; });
   return out;
}
