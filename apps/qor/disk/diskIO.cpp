/*
 * diskIO.cpp --
 *
 *    The guest I/O path of a disk device: Disk_QueueIO wraps each guest
 *    request in a record from the device's pool (256 scatter entries
 *    inline, a heap list beyond), numbers it and hands it to the disk
 *    library; Disk_IOComplete, on a disk library worker, maps the result
 *    to the device's completion code and counts a completed transfer in
 *    the host I/O statistics. A request the access mode of the
 *    disk's file refuses (kind 16) goes to Disk_AskLocked, which posts
 *    the question to the main thread and lets the worker go on; the
 *    answer queues the request again with the library's
 *    ignore-permissions option on, or completes it with its failure.
 *    No worker ever waits for the main thread here: the main thread may
 *    itself be waiting, in Disk_Flush, for the worker's requests.
 *
 *    Threads: the serial counter and the ignore-permissions option are
 *    atomics shared by every device thread and worker; a device's pool is
 *    under its own lock; the flags of a device are atomics.
 */
#include "qor/disk/disk.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "disklib/diskLibEntry.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "qor/counters/hostIoStats.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/diskInt.h"
#include "qor/disk/diskStream.h"
#include "qor/disk/retryIo.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#ifdef QOR_STATS_BUILD
#include "misc/hostinfo.h"
#include "qor/stats/ioStats.h"
#endif
#include "sync/userlock.h"
#include "user/msg.h"

static_assert(offsetof(DiskIORequest, inlineRoom) ==
                 offsetof(DiskIORequest, copy) + offsetof(AioMgrRequest, inlineEntries) +
                    sizeof(AioMgrIovec),
              "the inline room follows the descriptor's first inline entry");

namespace {

std::atomic<uint64_t> nextSerial{0};
std::atomic<bool> removeOnError{false};
std::atomic<bool> traceIO{false};

/* Answers of the locked-disk question. */
enum { LOCKED_ONCE = 0, LOCKED_ALWAYS = 1, LOCKED_FAIL = 2, LOCKED_FAIL_ALL = 3 };
const char *const lockedAnswers[] = {DISK_LOCKED_ANSWER_ONCE, DISK_LOCKED_ANSWER_ALWAYS,
                                     DISK_LOCKED_ANSWER_FAIL, DISK_LOCKED_ANSWER_FAIL_ALL,
                                     nullptr};
const char *const yesNo[] = {DISK_BUTTON_YES, DISK_BUTTON_NO, nullptr};

uint64_t
TraceAdapter(const DiskDevice *disk)
{
   return disk->adapterKind >= 1 && disk->adapterKind <= 4 ? disk->adapterKind : 255;
}

/* Trace events 41 and 42: log lines while the trace setting is on. */
void
Trace(int event, const DiskIORequest *r, bool withExtra)
{
   if (!traceIO.load(std::memory_order_relaxed)) {
      return;
   }
   const DiskDevice *d = r->disk;
   const AioMgrRequest *q = &r->copy;
   char extra[32] = "";
   if (withExtra) {
      snprintf(extra, sizeof extra, " %llu",
               (unsigned long long)(PlatClock_MonotonicUs() - r->queuedUs));
   }
   Log_Message("DISK-TRACE %d: %llu %d %d %u %llu %llu %llu %u%s\n", event,
               (unsigned long long)TraceAdapter(d), d->controller, d->unit, q->isWrite != 0,
               (unsigned long long)r->serial, (unsigned long long)q->startSector,
               (unsigned long long)q->sectorCount, q->entryCount, extra);
}

void
ReleaseRequest(DiskIORequest *r)
{
   free(r->heapEntries);
   r->heapEntries = nullptr;
   DiskIOPool *pool = r->disk->pool;
   std::lock_guard<std::mutex> guard(pool->lock);
   ObjPool_Free(r);
}

void
RemovalDone(int status, void *data)
{
   DiskDevice *disk = static_cast<DiskDevice *>(data);
   if (status < 0) {
      disk->removableOnError.store(false);
   }
}

/* The hot-plug queue belongs to the main thread. */
void
RequestRemovalOnMain(void *data)
{
   DiskDevice *disk = static_cast<DiskDevice *>(data);
   HotPlug_RemoveDevice(disk->name, RemovalDone, disk);
}

/* A refused request waiting for the locked-disk question (heap; freed by its answer). */
struct LockedQuestion {
   DiskIORequest *request;
   DiskLibError result;   /* the refusal, the request's result when it is not queued again */
   int answer;
};

/* The question and its confirmation, asked on the main thread; the answer in q->answer. */
void
AskLocked(LockedQuestion *q)
{
   DiskDevice *disk = q->request->disk;
   char *labels[4];
   for (int i = 0; i < 4; i++) {
      labels[i] = Msg_GetStringCopy(lockedAnswers[i]);
   }
   for (;;) {
      int answer = Msg_QuestionF(lockedAnswers, LOCKED_FAIL,
                                 q->request->copy.isWrite ? DISK_MSG_LOCKED_WRITE
                                                          : DISK_MSG_LOCKED_READ,
                                 disk->name, labels[0], labels[1], labels[2], labels[3]);
      if (answer == LOCKED_ONCE || answer == LOCKED_ALWAYS) {
         q->answer = answer;
         break;
      }
      if (answer != LOCKED_FAIL && answer != LOCKED_FAIL_ALL) {
         NOT_REACHED();
      }
      if (answer == LOCKED_FAIL_ALL) {
         disk->failWithoutAsking.store(true);
      }
      if (Msg_QuestionF(yesNo, 0, DISK_MSG_LOCKED_CONFIRM, labels[2], labels[3]) != 1) {
         q->answer = answer;
         break;
      }
      /* "No": the user wants to choose again. */
      disk->failWithoutAsking.store(false);
   }
   for (char *l : labels) {
      free(l);
   }
}

void FinishRequest(DiskIORequest *r, DiskLibError result);

/*
 * The posted question (main thread): asked, then the request queued again
 * with the ignore-permissions option, or completed with its refusal.
 */
void
AskLockedOnMain(void *data)
{
   LockedQuestion *q = static_cast<LockedQuestion *>(data);
   DiskIORequest *r = q->request;
   DiskDevice *disk = r->disk;
   DiskLibError result = q->result;
   if (!disk->failWithoutAsking.load()) {
      AskLocked(q);   /* an earlier answer may have failed them all meanwhile */
   }
   int answer = q->answer;
   delete q;
   bool again = answer == LOCKED_ONCE || answer == LOCKED_ALWAYS;
   if (again && disk->handle == nullptr) {
      Log_Message("DISK: %s: closed before the locked-disk answer: the request fails.\n",
                  disk->name);
      again = false;
   }
   if (!again) {
      FinishRequest(r, result);
      return;
   }
   if (answer == LOCKED_ONCE) {
      r->ignorePermissionsOnce = 1;
   }
   DiskLib_SetIgnorePermissions(true);
   DiskLibError err = DiskSubmit(r);
   if (err != DISKLIBERR_PENDING) {
      FinishRequest(r, err);
   }
}

}  // namespace

void
DiskSetRemoveOnError(bool on)
{
   removeOnError.store(on);
}

void
DiskSetTraceIO(bool on)
{
   traceIO.store(on);
}

uint64_t
Disk_PeekSerial(void)
{
   return nextSerial.load();
}

void
Disk_SetSerialForTest(uint64_t next)
{
   nextSerial.store(next);
}

DiskIOPool *
Disk_NewPool(void)
{
   DiskIOPool *pool = new DiskIOPool;
   /*
    * A reused record is zeroed up to its spare entries: the descriptor's
    * copy writes as many entries as it then reads.
    */
   ObjPool_Init(&pool->pool, sizeof(DiskIORequest), offsetof(DiskIORequest, inlineRoom));
   return pool;
}

void
Disk_FreePool(DiskIOPool *pool)
{
   if (pool == nullptr) {
      return;
   }
   {
      std::lock_guard<std::mutex> guard(pool->lock);
      ObjPool_Destroy(&pool->pool);
   }
   delete pool;
}

DiskLibError
DiskSubmit(DiskIORequest *r)
{
   DiskDevice *disk = r->disk;
   if (disk->streamedLinks > 0 && r->copy.isWrite) {
      Stream_NoteWrite(disk, r->serial, r->copy.startSector, r->copy.sectorCount);
   }
   return Disk_LibOps()->queueIO(disk->handle, &r->copy, Disk_IOComplete, r);
}

DiskLibError
Disk_QueueIO(DiskDevice *disk, const AioMgrRequest *desc, UserRecMutex *lock,
             DiskIOCallback callback, void *data)
{
   if (desc->isWrite != 0) {
      STATS_MARK(STATS_SET_DISK_WRITE);
   } else {
      STATS_MARK(STATS_SET_DISK_READ);
   }
   DiskIORequest *r;
   {
      std::lock_guard<std::mutex> guard(disk->pool->lock);
      r = static_cast<DiskIORequest *>(ObjPool_Alloc(&disk->pool->pool));
   }
   r->disk = disk;
   r->callback = callback;
   r->callbackData = data;
   r->lock = lock;
   r->serial = nextSerial.fetch_add(1);
   r->ignorePermissionsOnce = 0;
   r->queuedUs = PlatClock_MonotonicUs();
   AioMgr_CopyRequestInto(desc, DISK_IO_INLINE_ENTRIES, &r->copy);
   r->heapEntries = r->copy.ownedEntries;
   r->desc = &r->copy;
   Trace(DISK_TRACE_QUEUED, r, false);
   return DiskSubmit(r);
}

void
Disk_IOComplete(void *request, DiskLibError result)
{
   STATS_NESTED_SCOPE(STATS_SET_DISK_COMPLETE);
   DiskIORequest *r = static_cast<DiskIORequest *>(request);
   DiskDevice *disk = r->disk;
   uint32_t kind = DiskLib_ErrorKind(result);
   if (kind != DISKLIBERR_SUCCESS) {
      Log_Message("DISK: %s: %s failed: %s (0x%x)\n", disk->name,
                  r->copy.isWrite ? "write" : "read", DiskLib_ErrorText(result), result);
      AioMgr_LogRequest(&r->copy);
   }
   if (kind == DISKLIBERR_ACCESS_FORBIDDEN && !disk->failWithoutAsking.load()) {
      /* A request queued again once ends here too, without its option. */
      if (r->ignorePermissionsOnce) {
         DiskLib_SetIgnorePermissions(false);
         r->ignorePermissionsOnce = 0;
      }
      if (Disk_AskLocked(r)) {
         return;
      }
   }
   FinishRequest(r, result);
}

namespace {

/* The device's completion of a request with its result: the code, the callback, a removal. */
void
FinishRequest(DiskIORequest *r, DiskLibError result)
{
   DiskDevice *disk = r->disk;
   uint32_t kind = DiskLib_ErrorKind(result);
   if (r->ignorePermissionsOnce) {
      DiskLib_SetIgnorePermissions(false);
   }
   Trace(DISK_TRACE_COMPLETED, r, true);
#ifdef QOR_STATS_BUILD
   /* The request was stamped on the monotonic clock; the timing counts on the system timer's. */
   uint64_t waitedUs = (uint64_t)(PlatClock_MonotonicUs() - (int64_t)r->queuedUs);
   (void)DiskStats_RequestDone(DiskStats_TimingOf(disk->name), Hostinfo_SystemTimerUs() - waitedUs);
#endif
   bool isWrite = r->copy.isWrite != 0;
   if (disk->streamedLinks > 0 && isWrite) {
      Stream_WriteDone(disk, r->serial);
   }
   if (kind == DISKLIBERR_SUCCESS && !RetryIo_IsActive()) {
      /* With the retry layer in place it counts every file request itself. */
      HostIo_CountDiskTransfer(isWrite, r->copy.byteCount);
   }
   int code = kind == DISKLIBERR_SUCCESS        ? DISK_IO_DONE
              : kind == DISKLIBERR_OUT_OF_RANGE ? DISK_IO_OUT_OF_RANGE
              : isWrite                         ? DISK_IO_WRITE_FAILED
                                                : DISK_IO_READ_FAILED;
   DiskIOCallback callback = r->callback;
   void *data = r->callbackData;
   UserRecMutex *lock = r->lock;
   ReleaseRequest(r);
   if (lock != nullptr) {
      UserRecMutex_Lock(lock);
   }
   callback(code, data);
   if (lock != nullptr) {
      UserRecMutex_Unlock(lock);
   }
   if ((code == DISK_IO_WRITE_FAILED || code == DISK_IO_READ_FAILED) && removeOnError.load() &&
       disk->removableOnError.load()) {
      Disk_RunOnMain(RequestRemovalOnMain, disk);
   }
}

}  // namespace

bool
Disk_AskLocked(DiskIORequest *request)
{
   if (request->disk->failWithoutAsking.load()) {
      return false;
   }
   Disk_PostToMain(AskLockedOnMain,
                   new LockedQuestion{request, DISKLIBERR_ACCESS_FORBIDDEN, LOCKED_FAIL});
   return true;
}
