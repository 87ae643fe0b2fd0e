/*
 * aioWorker.cpp --
 *
 *    The worker-thread I/O back end (see aioBackends.h): ordinary
 *    blocking vectored reads, writes and device controls, made
 *    asynchronous by running each request as one work item of the worker
 *    pool, tagged with its file's key; the callback is the item's
 *    completion (the poll loop's thread, or a drain). Requests without a
 *    callback, and every request of a file in synchronous mode, run on
 *    the caller's thread.
 *
 *    Unbuffered files have their unaligned transfers staged through a
 *    sector-aligned bounce buffer; a write that does not cover whole
 *    sectors reads them first (read-modify-write) and is ordered against
 *    the file's other writes (aioBackendInt.h). The aligned range of such
 *    a read phase may reach past the end of the file: those bytes are
 *    zeros, written with the sector.
 *
 *    The state's lists are changed only by callers of the operations,
 *    under the state's mutex; transfers run on workers.
 */
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "config/config.h"
#include "disklib/aioMgrRequest.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "qor/aio/aioBackendInt.h"
#include "qor/aio/aioBackends.h"
#include "qor/workerPool.h"

namespace {

// Selects the path through AioWorkerTransfer. It also tells AioWorkerComplete whether bytesOut may
// be looked at, as AioWorker_Queue does not fill that field.
enum : uint32_t { KIND_READ = 0, KIND_WRITE = 1, KIND_IOCTL = 2 };


// Per-file state, built in place in the manager's file->priv by AioWorker_Open. Queued requests
// point to it, so it must outlive them; AioWorker_Close drains the key before letting it go.
struct AioWorkerFile {
   FileIODescriptor fd;
   // Tag given to each submitted request, so that close, wait and the sync-mode switch can drain
   // this file without waiting for the rest of the queue.
   uint64_t key;
   uint32_t flags;
   std::atomic<int> syncMode;
   char *path;
   // Links of a circular list headed by AioWorkerState::files; a walk ends when it is back at the
   // head, not at a null pointer.
   AioWorkerFile *prev;
   AioWorkerFile *next;
   uint32_t sectorSize;    /* unbuffered files; 0 otherwise */
   // Admission of overlapping writes. Both the direct and the bounced write path pass through it.
   AioOrder order;
};

// One request, from NewRequest to FreeRequest. It carries the arguments to the transfer and the
// outcome to the completion, so no other storage links the two steps.
struct AioWorkerRequest {
   AioWorkerFile *file;
   AioMgrCompletionFn callback;
   void *clientData1;
   void *clientData2;
   // Set by the transfer: for reads and writes the full length or 0, never a partial count; for a
   // device control the size the call returned, even when it failed.
   uint64_t bytes;
   uint32_t kind;
   uint64_t offset;
   uint64_t length;
   int elementCount;
   // Points to inlineElements in this same object or to a heap array. Because of the
   // self-reference a request must not be copied or moved.
   AioMgrIovec *elements;
   AioMgrIovec inlineElements[AIOBACKEND_INLINE_ELEMENTS];
   uint32_t ioctlCode;
   const void *ioctlIn;
   uint32_t ioctlInSize;
   void *ioctlOut;
   uint32_t ioctlOutSize;
   uint32_t *bytesOut;
   AioMgrError result;
};

// State of the whole back end, held in the manager's priv memory. SetUpState constructs it in
// place and TearDownState destroys it and zeroes the memory again.
struct AioWorkerState {
   bool initialised;
   // Atomic because Run bumps them without taking the lock; they are reported once, at tear-down.
   std::atomic<uint64_t> asyncCount, syncCount;
   std::mutex lock;          /* the file list and the request pool */
   AioWorkerFile *files;
   WorkerQueue *queue;
   ObjPool requestPool;
};

// The state in use, set last in SetUpState. Requests reach the lock and the pool through it, so it
// has to stay set until the queue is drained.
AioWorkerState *workerState;
bool registered;
// Used by ReadAligned only; direct reads go through FileIO_Preadv and don't see a replacement.
AioWorkerPreadFn workerPread = FileIO_Pread;

constexpr auto FileOf = AioFileOps<AioWorkerFile>::Of;
constexpr auto AioWorker_GetSizes = AioBackend_GetSizes<AioWorkerState, AioWorkerFile>;

// Decides whether a transfer must be staged. With 512-byte sectors, offset 1024 and length 4096
// can go straight to the file, while offset 1000 can't. A sector size of 0 marks a buffered file,
// which is never staged.
bool
NeedsBounce(const AioWorkerRequest *r)
{
   uint32_t size = r->file->sectorSize;
   if (size == 0) {
      return false;
   }
   if (r->offset % size != 0 || r->length % size != 0) {
      return true;
   }
   // An aligned file range is not enough: each memory piece must also start at, and span, a
   // multiple of the sector size.
   for (int i = 0; i < r->elementCount; i++) {
      if ((uintptr_t)r->elements[i].base % size != 0 || r->elements[i].length % size != 0) {
         return true;
      }
   }
   return false;
}

/*
 * Reads the aligned range for a bounce transfer. For the read phase of a
 * write, an outcome caused by the range reaching past the end of the
 * file counts as success (the rest is zeroed); for a plain read it is
 * end of file when the range ends beyond a non-empty file.
 */
AioMgrError
ReadAligned(AioWorkerRequest *r, uint8_t *buf, uint64_t alignedOffset, uint64_t alignedLength,
            bool forWrite)
{
   size_t got = 0;
   FileIOResult res = workerPread(&r->file->fd, buf, (size_t)alignedLength, alignedOffset, &got);
   if (res == FILEIO_SUCCESS) {
      return AIOMGR_SUCCESS;
   }
   // Fetched before FileIO_GetSize, which may make system calls of its own and replace the error
   // of the failed read.
   uint32_t err = PlatError_GetLast();
   int64_t size = FileIO_GetSize(&r->file->fd);
   // A negative size means that the size could not be had; then only the explicit end-of-file
   // result counts as past the end.
   bool pastEnd = res == FILEIO_READ_ERROR_EOF ||
                  (size >= 0 && alignedOffset + alignedLength > (uint64_t)size);
   if (forWrite && pastEnd) {
      // A count larger than the buffer can't be used; taking it as 0 keeps the subtraction below
      // from wrapping and zeroes the whole range.
      if (got > alignedLength) {
         got = 0;
      }
      memset(buf + got, 0, (size_t)(alignedLength - got));
      return AIOMGR_SUCCESS;
   }
   if (!forWrite && pastEnd && size > 0) {
      return AIOMGR_EOF;
   }
   // A failure that left no system error is reported as a general failure, so that code 0 is not
   // passed on for a failed read.
   return AioMgr_MakeErrorFromSystem(err != 0 ? err : ERROR_GEN_FAILURE);
}

// Widens the range to whole sectors and moves the data through one buffer. For offset 1000, length
// 100 and 512-byte sectors, skew is 488, alignedOffset 512 and alignedLength 1024: the range ends
// at 1100, which rounds up to 1536.
AioMgrError
BounceTransfer(AioWorkerRequest *r)
{
   uint64_t size = r->file->sectorSize;
   uint64_t skew = r->offset % size;
   uint64_t alignedOffset = r->offset - skew;
   uint64_t alignedLength = (r->offset + r->length + size - 1) / size * size - alignedOffset;
   void *mem = nullptr;
   if (posix_memalign(&mem, AIOBACKEND_PAGE, (size_t)alignedLength) != 0) {
      Panic("AIOWORKER: no bounce buffer of %llu bytes\n", (unsigned long long)alignedLength);
   }
   uint8_t *buf = static_cast<uint8_t *>(mem);
   memset(buf, 0, (size_t)alignedLength);
   AioMgrError err = AIOMGR_SUCCESS;
   if (r->kind == KIND_READ) {
      err = ReadAligned(r, buf, alignedOffset, alignedLength, false);
      // The caller's pieces are filled only after a successful read; on failure they are left
      // untouched.
      if (err == AIOMGR_SUCCESS) {
         IOV_CopyFromBuffer(buf + skew, (size_t)r->length, r->elements, r->elementCount);
      }
   } else {
      // Equal lengths imply a skew of 0, so the write covers whole sectors and was staged only
      // because its memory is unaligned. Nothing needs to be read first then.
      bool rmw = alignedLength != r->length;
      AioOrderEntry entry = {alignedOffset, alignedOffset + alignedLength, rmw, r};
      // Admission comes before the read phase and is held until the write is over. Otherwise
      // another write to the same sectors could land in between and be undone by the older bytes
      // written back here.
      AioOrder_WaitAdmit(&r->file->order, &entry);
      if (rmw) {
         err = ReadAligned(r, buf, alignedOffset, alignedLength, true);
      }
      // When the read phase failed nothing is written, since the bytes around the new data are
      // unknown. The entry is still given up below, or later overlapping writes would keep
      // waiting.
      if (err == AIOMGR_SUCCESS) {
         IOV_CopyToBuffer(r->elements, r->elementCount, buf + skew, (size_t)r->length);
         err = AioMgr_MakeErrorFromFileIO(
            FileIO_Pwrite(&r->file->fd, buf, (size_t)alignedLength, alignedOffset));
      }
      std::vector<void *> released;
      AioOrder_Done(&r->file->order, &entry, &released);
   }
   free(mem);
   return err;
}

/* The blocking transfer: a work function, or run by the caller. */
void
AioWorkerTransfer(void *data)
{
   AioWorkerRequest *r = static_cast<AioWorkerRequest *>(data);
   AioMgrError err;
   // Device controls take neither the bounce buffer nor the write order. The byte count is kept on
   // failure too, and reaches both bytesOut and the callback.
   if (r->kind == KIND_IOCTL) {
      uint32_t got = 0;
      bool ok = PlatFile_DeviceIoControl(r->file->fd.win32, r->ioctlCode, r->ioctlIn,
                                         r->ioctlInSize, r->ioctlOut, r->ioctlOutSize, &got);
      r->bytes = got;
      r->result = ok ? AIOMGR_SUCCESS : AioBackend_LastError();
      return;
   }
   if (NeedsBounce(r)) {
      err = BounceTransfer(r);
   } else if (r->kind == KIND_WRITE) {
      // A direct write has no read phase but still enters the order. A staged write to offset 1000
      // rewrites bytes 512 to 1023, and would put back old data if a direct write to offset 512
      // slipped in after its read.
      AioOrderEntry entry = {r->offset, r->offset + r->length, false, r};
      AioOrder_WaitAdmit(&r->file->order, &entry);
      err = AioMgr_MakeErrorFromFileIO(FileIO_Pwritev(&r->file->fd, r->elements, r->elementCount,
                                                      r->offset, (size_t)r->length));
      std::vector<void *> released;
      AioOrder_Done(&r->file->order, &entry, &released);
   } else {
      err = AioMgr_MakeErrorFromFileIO(FileIO_Preadv(&r->file->fd, r->elements, r->elementCount,
                                                     r->offset, (size_t)r->length));
   }
   r->result = err;
   r->bytes = err == AIOMGR_SUCCESS ? r->length : 0;
}

void
FreeRequest(AioWorkerRequest *r)
{
   // Only a list too long for the inline array was allocated separately. It is freed before the
   // lock is taken, which is needed just for the pool.
   if (r->elements != r->inlineElements) {
      free(r->elements);
   }
   std::lock_guard<std::mutex> hold(workerState->lock);
   ObjPool_Free(r);
}

/* The completion: a completion function, or run by the caller. */
void
AioWorkerComplete(void *data)
{
   AioWorkerRequest *r = static_cast<AioWorkerRequest *>(data);
   // Stored before the callback runs, so the callback can already read the returned size.
   if (r->kind == KIND_IOCTL && r->bytesOut != nullptr) {
      *r->bytesOut = (uint32_t)r->bytes;
   }
   if (r->callback != nullptr) {
      r->callback(r->clientData1, r->clientData2, r->bytes, r->result);
   }
   // Last step: the request is gone afterwards. The lock is taken only here, after the callback
   // has returned, so a callback can queue new requests without deadlocking on it.
   FreeRequest(r);
}

// Takes a request from the pool and sets the fields common to all kinds. The caller must set kind
// and the fields of that kind before Run.
AioWorkerRequest *
NewRequest(AioWorkerFile *f, AioMgrCompletionFn cb, void *cd1, void *cd2)
{
   AioWorkerRequest *r;
   {
      std::lock_guard<std::mutex> hold(workerState->lock);
      r = static_cast<AioWorkerRequest *>(ObjPool_Alloc(&workerState->requestPool));
   }
   r->file = f;
   r->callback = cb;
   r->clientData1 = cd1;
   r->clientData2 = cd2;
   r->elements = r->inlineElements;
   return r;
}

// Hands the request to the pool or carries out both steps at once. Either way the request is no
// longer the caller's: once submitted, it may be completed and freed at any moment.
AioMgrError
Run(AioWorkerRequest *r, bool sync)
{
   (sync ? workerState->syncCount : workerState->asyncCount)++;
   if (!sync) {
      WorkerPool_Submit(workerState->queue, r->file->key, AioWorkerTransfer, r,
                        AioWorkerComplete, r);
      return AIOMGR_ACCEPTED;
   }
   AioWorkerTransfer(r);
   // Both values are copied first because AioWorkerComplete frees the request.
   bool hasCallback = r->callback != nullptr;
   AioMgrError result = r->result;
   AioWorkerComplete(r);
   /* The callback has reported the outcome, success or not. */
   return hasCallback ? AIOMGR_ACCEPTED : result;
}

AioMgrError
AioWorker_Queue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
                uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
                void *clientData)
{
   AioWorkerFile *f = FileOf(file);
   bool sync = AioBackend_RunsSync(completion, f->syncMode);
   // The callback receives clientData first and passThrough second, the reverse of their order in
   // this function's parameters.
   AioWorkerRequest *r = NewRequest(f, completion, clientData, passThrough);
   r->kind = isWrite ? KIND_WRITE : KIND_READ;
   r->offset = offset;
   r->length = length;
   r->elementCount = count;
   if (count > (int)AIOBACKEND_INLINE_ELEMENTS) {
      // The list is copied, here or into the inline array, so the caller's entries array may go
      // away after the return. The data buffers it describes are used in place and must stay valid
      // until completion.
      r->elements = static_cast<AioMgrIovec *>(MEM_CALLOC_OR_DIE((size_t)count, sizeof *entries));
   }
   if (count > 0) {
      memcpy(r->elements, entries, (size_t)count * sizeof *entries);
   }
   return Run(r, sync);
}

AioMgrError
AioWorker_Ioctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
                void *output, uint32_t outputLength, uint32_t *returned, uintptr_t passThrough,
                uintptr_t completion, uintptr_t clientData)
{
   AioWorkerFile *f = FileOf(file);
   AioMgrCompletionFn cb = reinterpret_cast<AioMgrCompletionFn>(completion);
   bool sync = AioBackend_RunsSync(cb, f->syncMode);
   AioWorkerRequest *r = NewRequest(f, cb, reinterpret_cast<void *>(clientData),
                                    reinterpret_cast<void *>(passThrough));
   r->kind = KIND_IOCTL;
   r->ioctlCode = code;
   // Input, output and returned-size pointers are kept as they are; for an asynchronous control
   // they must remain valid until the completion has run.
   r->ioctlIn = input;
   r->ioctlInSize = inputLength;
   r->ioctlOut = output;
   r->ioctlOutSize = outputLength;
   r->bytesOut = returned;
   return Run(r, sync);
}

/* ---- Set-up and files ---- */

bool
SetUpState(AioWorkerState *s)
{
   if (s->initialised) {
      return true;
   }
   if (!WorkerPool_Init()) {
      return false;
   }
   // Value-initialisation also zeroes the plain members, so the file list starts empty.
   new (s) AioWorkerState();
   uint32_t share = AioWorker_ThreadShare();
   s->queue = WorkerPool_OpenQueue(share < 1 ? 1 : share);
   ObjPool_Init(&s->requestPool, sizeof(AioWorkerRequest));
   s->initialised = true;
   workerState = s;
   return true;
}

// Undoes SetUpState, and does nothing on a state that is not set up. The same memory can be set up
// again afterwards.
void
TearDownState(AioWorkerState *s)
{
   if (!s->initialised) {
      return;
   }
   // Must come first: outstanding requests still use the queue, the request pool and workerState,
   // and their completions put them back into that pool.
   WorkerPool_Drain(s->queue);
   WorkerPool_CloseQueue(s->queue);
   {
      std::lock_guard<std::mutex> hold(s->lock);
      // Files left open are only named in the log; they are neither closed nor unlinked here.
      if (s->files != nullptr) {
         AioWorkerFile *f = s->files;
         do {
            Log_Warning("AIOWORKER: \"%s\" is still open\n", f->path);
            f = f->next;
         } while (f != s->files);
      }
      ObjPool_Destroy(&s->requestPool);
   }
   Log_Message("AIOWORKER: %llu asynchronous, %llu synchronous requests\n",
               (unsigned long long)s->asyncCount.load(), (unsigned long long)s->syncCount.load());
   s->initialised = false;
   if (workerState == s) {
      workerState = nullptr;
   }
   // Runs after the block above has released the mutex, which must not be destroyed while held.
   s->~AioWorkerState();
   memset((void *)s, 0, sizeof *s);
}

bool
AioWorker_Init(AioMgr *manager)
{
   return SetUpState(static_cast<AioWorkerState *>(manager->priv));
}

void
AioWorker_Exit(AioMgr *manager)
{
   TearDownState(static_cast<AioWorkerState *>(manager->priv));
}

AioMgrError
AioWorker_Open(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags, uint32_t mode)
{
   AioWorkerState *s = static_cast<AioWorkerState *>(manager->priv);
   AioWorkerFile *f = new (file->priv) AioWorkerFile();
   f->flags = flags;
   f->path = strdup(path);
   AioMgrError err = AioBackend_OpenFile(&f->fd, path, flags, mode,
                                         PLAT_FILE_FLAG_NO_BUFFERING | 0x80, "AIOWORKER");
   // Asked for unbuffered files only. For others sectorSize keeps its 0, which turns staging off
   // in NeedsBounce.
   if (AioMgr_IsSuccess(err) && (flags & FILEIO_OPEN_UNBUFFERED) != 0) {
      err = AioMgr_GetSectorSize(path, flags, &f->sectorSize);
   }
   if (!AioMgr_IsSuccess(err)) {
      // The file has not joined the list yet, so it is destroyed directly rather than through
      // AioFile_Leave.
      AioFile_Destroy(f);
      return err;
   }
   f->key = WorkerPool_NewKey();
   AioFile_Join(&s->lock, &s->files, f);
   file->stats = AioBackend_StatsRecordOf(&f->fd);
   return AIOMGR_SUCCESS;
}

void
AioWorker_Close(AioMgrFile *file)
{
   AioWorkerFile *f = FileOf(file);
   // Queued requests hold a pointer to this file, so they have to be finished before it leaves the
   // list.
   WorkerPool_DrainKey(f->key);
   AioFile_Leave(&workerState->lock, &workerState->files, f);
}

AioMgrError
AioWorker_Wait(AioMgrFile *file, bool, uint32_t *progress)
{
   // With a file, only that file's requests are waited for; without one, the whole queue. When
   // there is no state either, there is nothing to drain. The unnamed flag has no effect here.
   if (file != nullptr) {
      WorkerPool_DrainKey(FileOf(file)->key);
   } else if (workerState != nullptr) {
      WorkerPool_Drain(workerState->queue);
   }
   return AioBackend_Waited(progress);
}

constexpr auto AioWorker_GetSize = AioFileOps<AioWorkerFile>::GetSize;
constexpr auto AioWorker_SetSize = AioFileOps<AioWorkerFile>::SetSize;
constexpr auto AioWorker_Flush = AioFileOps<AioWorkerFile>::Flush;
constexpr auto AioWorker_CheckSize = AioFileOps<AioWorkerFile>::CheckSize;

bool
AioWorker_QueryState(AioMgrFile *)
{
   /* Outstanding requests are the pool's; a caller drains with the wait. */
   return false;
}

void
AioWorker_SetSyncMode(AioMgrFile *file, bool on)
{
   AioWorkerFile *f = FileOf(file);
   // When the step calls for it, requests queued earlier are finished before this returns, so
   // later ones run on the caller's thread don't overtake them.
   if (AioBackend_StepSyncMode(&f->syncMode, on)) {
      WorkerPool_DrainKey(f->key);
   }
}

/* ---- Thread share ---- */

const char *const kDiskTypes[] = {"disk", "plainDisk", "rawDisk", "partitionedDevice",
                                  "scsi-hardDisk"};
const char *const kOtherTypes[] = {"cdrom-image", "cdrom-raw", "atapi-cdrom", "scsi-passthru"};

bool
IsOneOf(const char *type, const char *const *names, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (strcasecmp(type, names[i]) == 0) {
         return true;
      }
   }
   return false;
}

/* Counts a present position as a disk of its bus or as another device. */
void
CountPosition(const char *prefix, uint32_t *disks, uint32_t *others)
{
   if (!Config_GetBool(false, "%s.present", prefix)) {
      return;
   }
   char *type = Config_GetString(kDiskTypes[0], "%s.deviceType", prefix);
   const char *t = type != nullptr ? type : kDiskTypes[0];
   if (IsOneOf(t, kDiskTypes, sizeof kDiskTypes / sizeof *kDiskTypes)) {
      (*disks)++;
   } else if (IsOneOf(t, kOtherTypes, sizeof kOtherTypes / sizeof *kOtherTypes)) {
      (*others)++;
   }
   free(type);
}

}  // namespace

// Works out how many threads to ask for. A nonzero setting wins, with negative values giving 1;
// otherwise the configured devices are counted. The result is at least 1 in either case.
uint32_t
AioWorker_ThreadShare(void)
{
   int32_t setting = Config_GetLong(0, AIOWORKER_CFG_THREADS);
   if (setting != 0) {
      Log_Message("AIOWORKER: %d threads from the setting\n", setting);
      return setting < 1 ? 1u : (uint32_t)setting;
   }
   uint32_t d1 = 0, d2 = 0, others = 0;
   char prefix[32];
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         snprintf(prefix, sizeof prefix, "ide%d:%d", c, u);
         CountPosition(prefix, &d1, &others);
      }
   }
   for (int c = 0; c < 4; c++) {
      // Units of an absent controller are skipped, even if their own entries say they are present.
      if (!Config_GetBool(false, "scsi%d.present", c)) {
         continue;
      }
      for (int u = 0; u < 16; u++) {
         snprintf(prefix, sizeof prefix, "scsi%d:%d", c, u);
         CountPosition(prefix, &d2, &others);
      }
   }
   uint32_t share = 0;
   // Each further disk on this bus adds half as much as the one before: 16, 8, 4, 2, 1. From the
   // fifth on the sum stays at 31.
   for (uint32_t j = 0; j < (d2 < 5 ? d2 : 5); j++) {
      share += 16u >> j;
   }
   // Two disks on the second bus, one on the first and one other device give 24 + 2 + 1 + 1 = 28.
   share += 2 * d1 + others + 1;
   Log_Message("AIOWORKER: %u disks on the first bus, %u on the second, %u other devices: "
               "share %u\n", d1, d2, others, share);
   return share;
}

// Filled by position, so the entries must keep the order of the members of AioMgrOps.
const AioMgrOps aioWorkerOps = {
   AIOWORKER_NAME,
   AioWorker_GetSizes,
   AioWorker_Init,
   AioWorker_Exit,
   AioWorker_Open,
   AioWorker_Close,
   AioWorker_Queue,
   AioWorker_Ioctl,
   AioBackend_Unsupported,
   AioWorker_Wait,
   AioWorker_GetSize,
   AioWorker_SetSize,
   AioWorker_Flush,
   AioWorker_QueryState,
   AioWorker_SetSyncMode,
   nullptr,
   AioWorker_CheckSize,
   nullptr,
   nullptr,
};

bool
AioWorker_Enable(void)
{
   return AioBackend_Enable(&aioWorkerOps, &registered, SetUpState);
}

// Replaces the read used for staged transfers and returns the previous one, so that a caller can
// put it back; null selects FileIO_Pread. The pointer is a plain variable read on worker threads,
// so change it only while no transfers are running.
AioWorkerPreadFn
AioWorker_SetPread(AioWorkerPreadFn pread)
{
   AioWorkerPreadFn old = workerPread;
   workerPread = pread != nullptr ? pread : FileIO_Pread;
   return old;
}

void
AioWorker_Disable(void)
{
   AioBackend_Disable(&aioWorkerOps, TearDownState);
}
