/*
 * aioBackend.cpp --
 *
 *    The pieces the three I/O back ends share (see aioBackendInt.h):
 *    alignment of a request to sectors, bounce buffers and their cache,
 *    the event cache, scatter/gather page arrays, the byte count handed
 *    to a callback, and the ordering of writes against
 *    read-modify-writes.
 *
 *    The caches and the ordering have locks of their own (leaves): they
 *    are used by the submitting thread and by whichever thread frees or
 *    completes a request.
 */
#include "qor/aio/aioBackendInt.h"
#include "qor/aio/aioBackends.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "disklib/aioMgrRequest.h"
#include "file/fileIOStats.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platMemory.h"
#include "qor/locks/lockName.h"
#include "qor/workerPoolConsts.h"
#include "win32auth/win32auth.h"
#ifdef QOR_STATS_BUILD
#include "qor/stats/aioStats.h"
#include "qor/stats/ioStats.h"
#endif

/* ---- Ordering ---- */

namespace {

bool
Conflicts(const AioOrderEntry *a, const AioOrderEntry *b)
{
   return (a->rmw || b->rmw) && a->start < b->end && b->start < a->end;
}

/* Lock held. */
bool
MayGo(AioOrder *order, const AioOrderEntry *entry)
{
   for (const AioOrderEntry *a : order->active) {
      if (Conflicts(a, entry)) {
         return false;
      }
   }
   return true;
}

}  // namespace

bool
AioOrder_Admit(AioOrder *order, AioOrderEntry *entry)
{
   std::lock_guard<std::mutex> hold(order->lock);
   if (MayGo(order, entry)) {
      order->active.push_back(entry);
      return true;
   }
   order->held.push_back(entry);
   return false;
}

void
AioOrder_WaitAdmit(AioOrder *order, AioOrderEntry *entry)
{
   std::unique_lock<std::mutex> hold(order->lock);
   order->changed.wait(hold, [&] { return MayGo(order, entry); });
   order->active.push_back(entry);
}

void
AioOrder_Done(AioOrder *order, AioOrderEntry *entry, std::vector<void *> *released)
{
   std::lock_guard<std::mutex> hold(order->lock);
   auto it = std::find(order->active.begin(), order->active.end(), entry);
   if (it != order->active.end()) {
      order->active.erase(it);
   }
   for (auto h = order->held.begin(); h != order->held.end();) {
      if (MayGo(order, *h)) {
         order->active.push_back(*h);
         released->push_back((*h)->owner);
         h = order->held.erase(h);
      } else {
         ++h;
      }
   }
   order->changed.notify_all();
}

bool
AioOrder_AnyHeld(AioOrder *order)
{
   std::lock_guard<std::mutex> hold(order->lock);
   return !order->held.empty();
}

/* ---- Bounce buffers ---- */

void *
AioBounce_Take(AioBounceCache *cache, size_t n, size_t *size)
{
   {
      std::lock_guard<std::mutex> hold(cache->lock);
      int best = -1;
      for (size_t i = 0; i < cache->free.size(); i++) {
         if (cache->free[i].size >= n &&
             (best < 0 || cache->free[i].size < cache->free[(size_t)best].size)) {
            best = (int)i;
            if (cache->free[i].size == n) {
               break;
            }
         }
      }
      if (best >= 0) {
         AioBounceCache::Buffer b = cache->free[(size_t)best];
         cache->free.erase(cache->free.begin() + best);
         memset(b.address, 0, n);
         *size = b.size;
         return b.address;
      }
   }
   size_t rounded = (n + AIOBACKEND_PAGE - 1) / AIOBACKEND_PAGE * AIOBACKEND_PAGE;
   if (rounded <= AIOBACKEND_BOUNCE_CACHE_SIZE) {
      /*
       * A buffer of a size the cache keeps comes from the heap: with more
       * transfers in flight than the cache holds, a mapping per buffer
       * would cost a map, a protection change, an unmap and fresh zeroed
       * pages for every transfer beyond it.
       */
      void *address = aligned_alloc(AIOBACKEND_PAGE, rounded);
      if (address == nullptr) {
         PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         return nullptr;
      }
      memset(address, 0, n);
      *size = rounded;
      return address;
   }
   void *address = PlatMemory_Reserve(rounded, true);
   if (address == nullptr) {
      return nullptr;
   }
   if (!PlatMemory_Protect(address, rounded, PLAT_PAGE_READWRITE)) {
      uint32_t err = PlatError_GetLast();
      PlatMemory_Release(address, rounded);
      PlatError_SetLast(err);
      return nullptr;
   }
   *size = rounded;
   return address;
}

void
AioBounce_Give(AioBounceCache *cache, void *address, size_t size)
{
   if (address == nullptr) {
      return;
   }
   if (size <= AIOBACKEND_BOUNCE_CACHE_SIZE) {
      {
         std::lock_guard<std::mutex> hold(cache->lock);
         if (cache->free.size() < AIOBACKEND_BOUNCE_CACHE_MAX) {
            cache->free.insert(cache->free.begin(), {address, size});
            return;
         }
      }
      free(address);
      return;
   }
   PlatMemory_Release(address, size);
}

size_t
AioBounce_Flush(AioBounceCache *cache)
{
   std::lock_guard<std::mutex> hold(cache->lock);
   size_t bytes = 0;
   for (const AioBounceCache::Buffer &b : cache->free) {
      bytes += b.size;
      free(b.address);   /* only buffers of the heap's sizes are cached */
   }
   cache->free.clear();
   return bytes;
}

/* ---- Events ---- */

PlatHandle
AioEvent_Take(AioEventCache *cache)
{
   {
      std::lock_guard<std::mutex> hold(cache->lock);
      if (!cache->free.empty()) {
         PlatHandle e = cache->free.back();
         cache->free.pop_back();
         PlatEvent_Reset(e);
         return e;
      }
   }
   return PlatEvent_Create(cache->manualReset, false, nullptr);
}

void
AioEvent_Give(AioEventCache *cache, PlatHandle event)
{
   if (event == 0) {
      return;
   }
   {
      std::lock_guard<std::mutex> hold(cache->lock);
      if (cache->free.size() < AIOBACKEND_EVENT_CACHE_MAX) {
         cache->free.push_back(event);
         return;
      }
   }
   PlatHandle_Close(event);
}

void
AioEvent_Flush(AioEventCache *cache)
{
   std::lock_guard<std::mutex> hold(cache->lock);
   for (PlatHandle e : cache->free) {
      PlatHandle_Close(e);
   }
   cache->free.clear();
}

/* ---- Transfers ---- */

void
AioXfer_Init(AioXfer *x, const AioMgrIovec *entries, int count, bool isWrite, uint64_t offset,
             uint64_t length)
{
   x->write = x->clientWrite = isWrite;
   x->offset = x->alignedOffset = offset;
   x->length = x->alignedLength = length;
   x->elementCount = count;
   if (count <= (int)AIOBACKEND_INLINE_ELEMENTS) {
      x->elements = x->inlineElements;
   } else {
      x->elements = static_cast<AioMgrIovec *>(MEM_CALLOC_OR_DIE((size_t)count, sizeof *entries));
   }
   if (count > 0) {
      memcpy(x->elements, entries, (size_t)count * sizeof *entries);
   }
   x->transferBuffer = count > 0 ? entries[0].base : nullptr;
}

bool
AioXfer_CanScatterGather(const AioXfer *x, uint32_t sectorSize, bool noScatterGather)
{
   if (noScatterGather || x->elementCount < 1 || x->length == 0 ||
       (x->length & (AIOBACKEND_PAGE - 1)) != 0 || x->offset % sectorSize != 0 ||
       x->length > 0xFFFFFFFFull) {
      return false;
   }
   for (int i = 0; i < x->elementCount; i++) {
      if ((uintptr_t)x->elements[i].base % AIOBACKEND_PAGE != 0 ||
          x->elements[i].length % AIOBACKEND_PAGE != 0) {
         return false;
      }
   }
   return true;
}

const uint64_t *
AioXfer_Segments(AioXfer *x)
{
   uint64_t pages = (x->length + AIOBACKEND_PAGE - 1) / AIOBACKEND_PAGE;
   uint64_t *seg = x->inlineSegments;
   if (pages >= AIOBACKEND_INLINE_SEGMENTS) {
      x->segmentArray =
         static_cast<uint64_t *>(MEM_ALLOC_OR_DIE((size_t)(pages + 1) * sizeof(uint64_t)));
      seg = x->segmentArray;
   }
   uint64_t n = 0;
   for (int i = 0; i < x->elementCount && n < pages; i++) {
      for (size_t k = 0; k < x->elements[i].length && n < pages; k += AIOBACKEND_PAGE) {
         seg[n++] = (uint64_t)(uintptr_t)x->elements[i].base + k;
      }
   }
   seg[n] = 0;
   return seg;
}

AioMgrError
AioXfer_Prepare(AioXfer *x, uint32_t sectorSize, AioBounceCache *cache, bool *bounced)
{
   uint64_t size = sectorSize;
   x->alignedLength = x->length;
   x->alignedOffset = x->offset;
   x->transferBuffer = x->elementCount > 0 ? x->elements[0].base : nullptr;
   *bounced = false;
   bool directPossible = x->elementCount == 1 && (uintptr_t)x->elements[0].base % size == 0;
   if (x->offset % size == 0 && x->length % size == 0 && directPossible) {
      x->stage = AIOXFER_DIRECT;
      return AIOMGR_SUCCESS;
   }
   *bounced = true;
   uint64_t skew = x->offset % size;
   x->alignedOffset = x->offset - skew;
   x->alignedLength = (x->length + skew + size - 1) / size * size;
   x->bounce = AioBounce_Take(cache, (size_t)x->alignedLength, &x->bounceSize);
   if (x->bounce == nullptr) {
      return AioMgr_MakeErrorFromSystem(PlatError_GetLast() != 0 ? PlatError_GetLast()
                                                                 : ERROR_NOT_ENOUGH_MEMORY);
   }
   x->transferBuffer = x->bounce;
   if (!x->write) {
      x->stage = AIOXFER_BOUNCE_READ;
   } else if (x->alignedOffset == x->offset && x->alignedLength == x->length) {
      IOV_CopyToBuffer(x->elements, x->elementCount, x->bounce, (size_t)x->length);
      x->stage = AIOXFER_BOUNCE_WRITE;
   } else {
      x->write = false;
      x->stage = AIOXFER_RMW_READ;
   }
   return AIOMGR_SUCCESS;
}

AioMgrError
AioXfer_Ready(AioXfer *x, uint32_t sectorSize, bool noScatterGather, AioBounceCache *cache,
              std::atomic<uint64_t> *scatterGatherCount, std::atomic<uint64_t> *bounceCount)
{
   if (AioXfer_CanScatterGather(x, sectorSize, noScatterGather)) {
      x->scatterGather = true;
      (*scatterGatherCount)++;
      return AIOMGR_SUCCESS;
   }
   bool bounced = false;
   AioMgrError err = AioXfer_Prepare(x, sectorSize, cache, &bounced);
   if (bounced) {
      (*bounceCount)++;
   }
   return err;
}

void
AioXfer_ContinueWrite(AioXfer *x, uint64_t got)
{
   uint8_t *b = static_cast<uint8_t *>(x->bounce);
   if (got < x->alignedLength) {
      /* The aligned range reaches past the end of the file: that part is zeros. */
      memset(b + got, 0, (size_t)(x->alignedLength - got));
   }
   IOV_CopyToBuffer(x->elements, x->elementCount, b + (x->offset - x->alignedOffset),
                    (size_t)x->length);
   x->write = true;
   x->stage = AIOXFER_BOUNCE_WRITE;
}

uint64_t
AioXfer_Deliver(AioXfer *x, uint64_t bytes, bool isIoctl)
{
   if (isIoctl) {
      return bytes;
   }
   uint64_t skew = x->offset - x->alignedOffset;
   uint64_t n = bytes > skew ? bytes - skew : 0;
   if (n > x->length) {
      n = x->length;
   }
   if (x->stage == AIOXFER_BOUNCE_READ && x->bounce != nullptr && n > 0) {
      IOV_CopyFromBuffer(static_cast<uint8_t *>(x->bounce) + skew, (size_t)n, x->elements,
                         x->elementCount);
   }
   return n;
}

void
AioXfer_Release(AioXfer *x, AioBounceCache *cache)
{
   free(x->segmentArray);
   x->segmentArray = nullptr;
   AioBounce_Give(cache, x->bounce, x->bounceSize);
   x->bounce = nullptr;
   if (x->elements != x->inlineElements) {
      free(x->elements);
   }
   x->elements = nullptr;
}

void
AioXfer_InitOrder(AioXfer *x, void *owner)
{
   x->order.start = x->alignedOffset;
   x->order.end = x->alignedOffset + x->alignedLength;
   x->order.rmw = x->stage == AIOXFER_RMW_READ;
   x->order.owner = owner;
   x->ordered = true;
}

AioMgrError
AioBackend_ResultOfError(uint32_t error)
{
   return AioMgr_MakeErrorFromSystem(error);
}

bool
AioBackend_IsOsWithoutScatterGather(void)
{
   return Hostinfo_OSVersion(0) < 5;
}

AioMgrError
AioBackend_LastError(void)
{
   uint32_t err = PlatError_GetLast();
   return AioMgr_MakeErrorFromSystem(err != 0 ? err : ERROR_GEN_FAILURE);
}

AioMgrError
AioBackend_GetSize(FileIODescriptor *fd, uint64_t *size)
{
   int64_t n = FileIO_GetSize(fd);
   if (n < 0) {
      *size = 0;
      return AioBackend_LastError();
   }
   *size = (uint64_t)n;
   return AIOMGR_SUCCESS;
}

AioMgrError
AioBackend_SetSize(FileIODescriptor *fd, uint64_t size)
{
   return FileIO_Truncate(fd, size) ? AIOMGR_SUCCESS : AioBackend_LastError();
}

AioMgrError
AioBackend_Flush(FileIODescriptor *fd)
{
   return FileIO_Sync(fd) == 0 ? AIOMGR_SUCCESS : AioBackend_LastError();
}

AioMgrError
AioBackend_Waited(uint32_t *progress)
{
   if (progress != nullptr) {
      *progress = 0;
   }
   return AIOMGR_SUCCESS;
}

bool
AioBackend_StepSyncMode(std::atomic<int> *syncMode, bool on)
{
   if (on) {
      (*syncMode)++;
   } else {
      (*syncMode)--;
   }
   return on;
}

void
AioBackend_Unsupported(AioMgrFile *)
{
   NOT_IMPLEMENTED();
}

void
AioBackend_ReportStats(const char *name, void (*getStats)(AioBackendStats *stats))
{
   AioBackendStats stats;
   getStats(&stats);
   AioStats_Report(name, &stats);
}

/* ---- The overlapped back ends' state ---- */

void
AioOverlapped_SetUp(AioOverlappedState *s, const char *lockName, size_t requestSize,
                    bool manualResetEvents)
{
   UserSync_Init();
   UserMutex_Init(&s->lock, WORKERPOOL_LOCK_RANK);
   QorLock_Name(lockName, &s->lock);
   ObjPool_Init(&s->requestPool, requestSize);
   s->eventCache.manualReset = manualResetEvents;
   s->noScatterGather = AioBackend_IsOsWithoutScatterGather();
}

size_t
AioOverlapped_Retire(AioOverlappedState *s)
{
   size_t cached = AioBounce_Flush(&s->bounceCache);
   std::lock_guard<std::mutex> hold(s->poolLock);
   ObjPool_Destroy(&s->requestPool);
   return cached;
}

void
AioOverlapped_GetStats(const AioOverlappedState *s, AioBackendStats *stats)
{
   stats->asyncCount = s->asyncCount.load();
   stats->syncCount = s->syncCount.load();
   stats->bounceCount = s->bounceCount.load();
   stats->scatterGatherCount = s->scatterGatherCount.load();
   stats->sectorMeasures = s->sectorMeasures.load();
}

AioMgrError
AioOverlapped_Ready(AioOverlappedState *s, AioXfer *x, uint32_t sectorSize,
                    int noScatterGatherOverride, PlatOverlapped *overlapped)
{
   bool noSg = noScatterGatherOverride >= 0 ? noScatterGatherOverride != 0 : s->noScatterGather;
   AioMgrError err = AioXfer_Ready(x, sectorSize, noSg, &s->bounceCache, &s->scatterGatherCount,
                                   &s->bounceCount);
   if (AioMgr_IsSuccess(err)) {
      overlapped->offset = (uint32_t)x->alignedOffset;
      overlapped->offsetHigh = (uint32_t)(x->alignedOffset >> 32);
   }
   return err;
}

/* ---- Opening and issuing ---- */

namespace {

constexpr uint32_t OPEN_SECURED = 0x100;
constexpr uint32_t OPEN_DENY_READ = 0x200;
constexpr uint32_t OPEN_DENY_WRITE = 0x400;
constexpr int SECURABLE_KIND_FILE = 2156;
constexpr uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;

}  // namespace

AioMgrError
AioBackend_OpenFile(FileIODescriptor *fd, const char *path, uint32_t flags, uint32_t mode,
                    uint32_t attributes, const char *tag)
{
#ifdef QOR_STATS_BUILD
   /* The statistics build counts the back end's opens and opens by handle itself. */
   return AioStats_Open(AioStats_RecordOf(tag), fd, path, flags, mode, attributes, tag);
#endif
   FileIO_InitDescriptor(fd);
   if ((flags & OPEN_SECURED) != 0) {
      uint32_t share = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE;
      if ((flags & OPEN_DENY_READ) != 0) {
         share &= ~PLAT_FILE_SHARE_READ;
      }
      if ((flags & OPEN_DENY_WRITE) != 0) {
         share &= ~PLAT_FILE_SHARE_WRITE;
      }
      PlatFile *h = Win32Auth_OpenSecurable(SECURABLE_KIND_FILE, path,
                                            PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, share,
                                            PLAT_OPEN_EXISTING, attributes);
      if (h == nullptr) {
         Log_Message("%s: the secured open of \"%s\" failed\n", tag, path);
         return AIOMGR_SECURED_OPEN;
      }
      FileIO_DescriptorFromHandle(fd, h, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, attributes);
      return AIOMGR_SUCCESS;
   }
   FileIOResult res = FileIO_Open(fd, path, flags, (FileIOOpenAction)mode);
   if (res != FILEIO_SUCCESS) {
      AioMgrError err = AioMgr_MakeErrorFromFileIO(res);
      Log_Message("%s: opening \"%s\" failed: %s\n", tag, path, AioMgr_ErrorTextNoMsgId(err));
      return err;
   }
   return AIOMGR_SUCCESS;
}

void *
AioBackend_StatsRecordOf(const FileIODescriptor *fd)
{
#ifdef QOR_STATS_BUILD
   return IoStats_GetBackend(fd);
#else
   (void)fd;
   return nullptr;
#endif
}

bool
AioBackend_Issue(FileIODescriptor *fd, AioXfer *x, const AioIoctlArgs *ioctl, PlatOverlapped *ov,
                 const char *tag, const char *path, uint32_t *error)
{
   PlatFile *h = fd->win32;
   /*
    * What the statistics count is read before the transfer is issued: once
    * it is, its completion may already change the record on another thread
    * (a read-modify-write turns into its write).
    */
   const bool write = x->write;
   const uint64_t bytes = x->scatterGather ? x->length : x->alignedLength;
   bool ok;
   if (ioctl != nullptr) {
      ok = PlatIocp_DeviceIoControl(h, ioctl->code, ioctl->input, ioctl->inputSize,
                                    ioctl->output, ioctl->outputSize, nullptr, ov);
   } else if (x->scatterGather) {
      const uint64_t *seg = AioXfer_Segments(x);
      ok = x->write ? PlatIocp_WriteFileGather(h, seg, (uint32_t)x->length, ov)
                    : PlatIocp_ReadFileScatter(h, seg, (uint32_t)x->length, ov);
   } else {
      ok = x->write ? PlatIocp_WriteFile(h, x->transferBuffer, (uint32_t)x->alignedLength,
                                         nullptr, ov)
                    : PlatIocp_ReadFile(h, x->transferBuffer, (uint32_t)x->alignedLength,
                                        nullptr, ov);
   }
   uint32_t err = ok ? 0 : PlatError_GetLast();
   if (ok || err == ERROR_IO_PENDING) {
      if (ioctl == nullptr) {
         /* Counted as issued: the descriptor's statistics see every transfer once. */
         FileIOStats_Count(fd, write ? FILEIO_STATS_PWRITE : FILEIO_STATS_PREAD, bytes);
      }
      return true;
   }
   *error = err;
   const char *text = AioMgr_ErrorTextNoMsgId(AioMgr_MakeErrorFromSystem(err));
   if (ioctl != nullptr) {
      if (!(err == ERROR_INVALID_USER_BUFFER && ioctl->code == IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
         Log_Message("%s: control 0x%x on \"%s\" failed: %s\n", tag, ioctl->code, path, text);
      }
   } else {
      Log_Message("%s: %s of \"%s\" failed: %s\n", tag, write ? "write" : "read", path, text);
   }
   return false;
}

void
AioStats_Report(const char *backend, const AioBackendStats *st)
{
   if (st->asyncCount == 0) {
      return;
   }
   Log_Message("%s: statistics: async %" PRIu64 " sync %" PRIu64 " bounce %" PRIu64
               " scatterGather %" PRIu64 " sectorMeasures %" PRIu64 " eventWaits %" PRIu64
               " inFlight %u peak %u\n",
               backend, st->asyncCount, st->syncCount, st->bounceCount, st->scatterGatherCount,
               st->sectorMeasures, st->eventWaits, st->inFlight, st->inFlightPeak);
}
