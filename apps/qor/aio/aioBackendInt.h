/*
 * aioBackendInt.h --
 *
 *    What the VM process's three I/O back ends share: the transfer part
 *    of a request (scatter list, alignment to sectors, bounce buffer and
 *    scatter/gather segments), the caches of bounce buffers and events,
 *    the byte count a callback is given, the ordering of writes against
 *    read-modify-writes of the same file, the ring of open files, the
 *    operations that only pass a file's descriptor on, and the state,
 *    request records and early failures that the two overlapped back ends
 *    (completion port and poll event) have alike.
 *
 *    Ordering: a partial-sector write is a read-modify-write of whole
 *    sectors, so two of them (or one and a plain write) over one sector
 *    must not overlap in time or one update is lost. A write whose aligned
 *    range overlaps that of a read-modify-write in flight waits until it
 *    has completed, and a read-modify-write waits for every overlapping
 *    write in flight. Reads never wait.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/aioMgrRequest.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "platform/platEvent.h"
#include "platform/platIocp.h"
#include "qor/aio/aioConsts.h"
#include "sync/userlock.h"

struct AioBackendStats;

/* Transfer stages. */
enum : int {
   AIOXFER_DIRECT = 0,
   AIOXFER_BOUNCE_READ = 1,
   AIOXFER_BOUNCE_WRITE = 2,
   AIOXFER_RMW_READ = 3,
};

/* One write's place in its file's ordering. */
struct AioOrderEntry {
   uint64_t start;
   uint64_t end;
   bool rmw;
   void *owner;     /* the request, handed back when released */
};

/* A file's writes in flight and those held back (see above). */
struct AioOrder {
   std::mutex lock;
   std::condition_variable changed;
   std::vector<AioOrderEntry *> active;
   std::deque<AioOrderEntry *> held;
};

/* True when the write may go now (it is then in flight); else it is held. */
bool AioOrder_Admit(AioOrder *order, AioOrderEntry *entry);
/* Waits until the write may go; it is then in flight. */
void AioOrder_WaitAdmit(AioOrder *order, AioOrderEntry *entry);
/* The write completed: the owners of held writes that may go now are appended to released. */
void AioOrder_Done(AioOrder *order, AioOrderEntry *entry, std::vector<void *> *released);
/* Whether any write of the file is held back. */
bool AioOrder_AnyHeld(AioOrder *order);

/*
 * Free bounce buffers, smallest fit first. Buffers of up to
 * AIOBACKEND_BOUNCE_CACHE_SIZE bytes are page-aligned heap blocks (the only
 * ones cached), larger ones page-aligned mappings.
 */
struct AioBounceCache {
   std::mutex lock;
   struct Buffer {
      void *address;
      size_t size;
   };
   std::vector<Buffer> free;   /* most recently given back first */
};

/* A buffer of at least n bytes whose first n bytes are zero; NULL with the last error. */
void *AioBounce_Take(AioBounceCache *cache, size_t n, size_t *size);
void AioBounce_Give(AioBounceCache *cache, void *address, size_t size);
/* Frees every cached buffer; the bytes they held. */
size_t AioBounce_Flush(AioBounceCache *cache);

/* Free events of synchronous requests, last in first out. */
struct AioEventCache {
   std::mutex lock;
   std::vector<PlatHandle> free;
   bool manualReset;
};

/* A reset event from the cache or a new one; 0 with the last error. */
PlatHandle AioEvent_Take(AioEventCache *cache);
/* Caches the event (at most AIOBACKEND_EVENT_CACHE_MAX), else closes it. */
void AioEvent_Give(AioEventCache *cache, PlatHandle event);
void AioEvent_Flush(AioEventCache *cache);

/* The transfer part of a request. */
struct AioXfer {
   bool write;                 /* cleared during the read phase of a read-modify-write */
   bool clientWrite;           /* the client's direction */
   uint64_t offset;
   uint64_t length;
   int elementCount;
   AioMgrIovec *elements;      /* inlineElements, or an owned copy */
   AioMgrIovec inlineElements[AIOBACKEND_INLINE_ELEMENTS];
   bool scatterGather;
   int stage;
   void *bounce;
   size_t bounceSize;
   uint64_t alignedLength;
   uint64_t alignedOffset;
   void *transferBuffer;
   uint64_t inlineSegments[AIOBACKEND_INLINE_SEGMENTS];
   uint64_t *segmentArray;     /* owned when more than 32 pages */
   AioOrderEntry order;
   bool ordered;               /* the entry is admitted or held */
};

/* Fills the request part and copies the scatter list. */
void AioXfer_Init(AioXfer *x, const AioMgrIovec *entries, int count, bool isWrite,
                  uint64_t offset, uint64_t length);
/* Whether the request goes out as one scatter/gather call. */
bool AioXfer_CanScatterGather(const AioXfer *x, uint32_t sectorSize, bool noScatterGather);
/* The zero-ended page array of a scatter/gather request. */
const uint64_t *AioXfer_Segments(AioXfer *x);
/*
 * Direct, bounce read, bounce write or the read phase of a
 * read-modify-write (see the stages); *bounced tells whether a bounce
 * buffer was needed. A failure gives the system error.
 */
AioMgrError AioXfer_Prepare(AioXfer *x, uint32_t sectorSize, AioBounceCache *cache,
                            bool *bounced);
/*
 * Readies a transfer for sectorSize: one scatter/gather call when it may
 * go so (counted in *scatterGatherCount), else AioXfer_Prepare (a bounce
 * counted in *bounceCount). A failure gives the preparation's error.
 */
AioMgrError AioXfer_Ready(AioXfer *x, uint32_t sectorSize, bool noScatterGather,
                          AioBounceCache *cache, std::atomic<uint64_t> *scatterGatherCount,
                          std::atomic<uint64_t> *bounceCount);
/*
 * After the read phase of a read-modify-write that read got bytes: the
 * bytes past them (the end of the file) are zeroed, the client's data
 * is gathered at its skew, and the request becomes a bounce write.
 */
void AioXfer_ContinueWrite(AioXfer *x, uint64_t got);
/*
 * The byte count the callback is given: the bytes transferred less the
 * skew (never below 0), at most the requested length; a bounce read's
 * bytes are copied back into the client's list first.
 */
uint64_t AioXfer_Deliver(AioXfer *x, uint64_t bytes, bool isIoctl);
/* Releases the segment array, the bounce buffer and the list copy. */
void AioXfer_Release(AioXfer *x, AioBounceCache *cache);
/* Prepares the ordering entry of a write (aligned range; read-modify-write or not). */
void AioXfer_InitOrder(AioXfer *x, void *owner);

/* The I/O manager's result of a Windows error of a finished transfer (0, 38 end of file). */
AioMgrError AioBackend_ResultOfError(uint32_t error);
/* Whether the read phase of a read-modify-write may go on with this result. */
static inline bool
AioBackend_ReadPhaseOk(AioMgrError result)
{
   return result == AIOMGR_SUCCESS || result == AIOMGR_EOF;
}
/*
 * Opens a back end's file: through the authorization service with open
 * flag 0x100 (share mode less read with 0x200, less write with 0x400,
 * the given attributes), else FileIO_Open with the flags and mode.
 * Failures are logged with tag and the path.
 */
AioMgrError AioBackend_OpenFile(FileIODescriptor *fd, const char *path, uint32_t flags,
                                uint32_t mode, uint32_t attributes, const char *tag);
/*
 * The statistics record AioBackend_OpenFile attached to fd (the statistics
 * build's back-end record), or NULL: what the back end's file carries in
 * its AioMgrFile's stats field.
 */
void *AioBackend_StatsRecordOf(const FileIODescriptor *fd);

/* A device control's arguments. */
struct AioIoctlArgs {
   uint32_t code;
   const void *input;
   uint32_t inputSize;
   void *output;
   uint32_t outputSize;
};

/*
 * Issues an overlapped transfer (ioctl, when given, else the transfer's
 * scatter/gather call or its read or write of the aligned range). True
 * when it was accepted; false with the Windows error in *error, logged
 * (but for the SCSI pass-through control's invalid-buffer refusal).
 */
bool AioBackend_Issue(FileIODescriptor *fd, AioXfer *x, const AioIoctlArgs *ioctl,
                      PlatOverlapped *overlapped, const char *tag, const char *path,
                      uint32_t *error);

/* The no-scatter/gather rule: a host operating system before major version 5. */
bool AioBackend_IsOsWithoutScatterGather(void);

/* The I/O manager's error of the thread's last Windows error (a generic failure when none is set). */
AioMgrError AioBackend_LastError(void);
/* A back end file's size, truncation and flush; failures answer AioBackend_LastError. */
AioMgrError AioBackend_GetSize(FileIODescriptor *fd, uint64_t *size);
AioMgrError AioBackend_SetSize(FileIODescriptor *fd, uint64_t size);
AioMgrError AioBackend_Flush(FileIODescriptor *fd);

/* Whether a request runs on its caller's thread (no callback, or its file in synchronous mode). */
static inline bool
AioBackend_RunsSync(AioMgrCompletionFn callback, const std::atomic<int> &syncMode)
{
   return callback == nullptr || syncMode.load() > 0;
}

/* A back end's wait operation once the file's requests are done: no progress to report. */
AioMgrError AioBackend_Waited(uint32_t *progress);
/*
 * A back end's synchronous-mode hint: on counts up, off counts down. True
 * when it was turned on: the caller then waits for the file's requests.
 */
bool AioBackend_StepSyncMode(std::atomic<int> *syncMode, bool on);
/* The table's operation no back end supports: it panics. */
void AioBackend_Unsupported(AioMgrFile *file);
/* One statistics line of the back end's counters (its table's statistics operation). */
void AioBackend_ReportStats(const char *name, void (*getStats)(AioBackendStats *stats));

/*
 * The operations of a back end that only pass its file's descriptor on.
 *
 * Nothing fills it: a back end (aioWorker.cpp) takes these functions as its
 * own.
 */
template <typename File>
struct AioFileOps {
   static File *Of(AioMgrFile *file) { return static_cast<File *>(file->priv); }
   static AioMgrError GetSize(AioMgrFile *file, uint64_t *size)
   {
      return AioBackend_GetSize(&Of(file)->fd, size);
   }
   static AioMgrError SetSize(AioMgrFile *file, uint64_t size)
   {
      return AioBackend_SetSize(&Of(file)->fd, size);
   }
   static AioMgrError Flush(AioMgrFile *file) { return AioBackend_Flush(&Of(file)->fd); }
   static bool CheckSize(AioMgrFile *file, uint64_t size)
   {
      return FileIO_SupportsFileSize(&Of(file)->fd, size);
   }
};

/* A back end's sizes operation: its state and its file record. */
template <typename State, typename File>
void
AioBackend_GetSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = sizeof(State);
   *filePrivate = sizeof(File);
}

/*
 * A back end's enabling entry point: registers ops with the I/O manager
 * (the first time; *registered remembers it), enables it and sets its
 * state up. A registration the manager has dropped since (it was torn
 * down) is made again, once.
 */
template <typename State>
bool
AioBackend_Enable(const AioMgrOps *ops, bool *registered, bool (*setUp)(State *))
{
   for (int attempt = 0; attempt < 2; attempt++) {
      if (!*registered) {
         if (!AioMgr_Register(ops)) {
            return false;
         }
         *registered = true;
      }
      AioMgr *m = AioMgr_SetBackendParam(true, ops);
      if (m != nullptr) {
         return setUp(static_cast<State *>(m->priv));
      }
      *registered = false;
   }
   return false;
}

/* The disabling entry point: disables ops and tears its state down. */
template <typename State>
void
AioBackend_Disable(const AioMgrOps *ops, void (*tearDown)(State *))
{
   AioMgr *m = AioMgr_SetBackendParam(false, ops);
   if (m != nullptr) {
      tearDown(static_cast<State *>(m->priv));
   }
}

/* A list of requests through their prev and next fields; the caller holds the list's lock. */
template <typename Request>
struct AioReqList {
   Request *head = nullptr;
   Request *tail = nullptr;

   void Append(Request *r)
   {
      r->next = nullptr;
      r->prev = tail;
      (tail != nullptr ? tail->next : head) = r;
      tail = r;
   }
   void Remove(Request *r)
   {
      (r->prev != nullptr ? r->prev->next : head) = r->next;
      (r->next != nullptr ? r->next->prev : tail) = r->prev;
      r->prev = r->next = nullptr;
   }
};

/*
 * The state the two overlapped back ends (completion port and poll
 * event) have alike; each one's state derives from it. The lock (rank
 * WORKERPOOL_LOCK_RANK, a leaf) guards the back end's lists; the pool has
 * a mutex of its own; the counters and caches need no lock.
 */
struct AioOverlappedState {
   bool initialised;
   bool noScatterGather;
   std::atomic<uint64_t> bounceCount, scatterGatherCount, syncCount, asyncCount, sectorMeasures;
   AioBounceCache bounceCache;
   AioEventCache eventCache;
   std::mutex poolLock;
   ObjPool requestPool;
   UserMutex lock;
};

/*
 * Readies the common part of a state just constructed: the lock (named
 * lockName), the pool of requestSize-byte requests, the kind of the
 * cached events, and the no-scatter/gather rule of the host.
 */
void AioOverlapped_SetUp(AioOverlappedState *s, const char *lockName, size_t requestSize,
                         bool manualResetEvents);
/* A teardown's common part: frees the request pool and the cached bounce buffers; their bytes. */
size_t AioOverlapped_Retire(AioOverlappedState *s);
/* The counters of the common part (the rest of *stats is left as it is). */
void AioOverlapped_GetStats(const AioOverlappedState *s, AioBackendStats *stats);

/*
 * A zeroed request of f's state for the callback and its client data,
 * counted as synchronous or asynchronous. Request has file, callback,
 * clientData1 and clientData2; File has state.
 */
template <typename Request, typename File>
Request *
AioOverlapped_NewRequest(File *f, AioMgrCompletionFn callback, void *clientData1,
                         void *clientData2, bool sync)
{
   AioOverlappedState *s = f->state;
   (sync ? s->syncCount : s->asyncCount)++;
   Request *r;
   {
      std::lock_guard<std::mutex> hold(s->poolLock);
      r = static_cast<Request *>(ObjPool_Alloc(&s->requestPool));
   }
   r->file = f;
   r->callback = callback;
   r->clientData1 = clientData1;
   r->clientData2 = clientData2;
   return r;
}

/* Gives a request's record back to the pool. */
static inline void
AioOverlapped_FreeRecord(AioOverlappedState *s, void *request)
{
   std::lock_guard<std::mutex> hold(s->poolLock);
   ObjPool_Free(request);
}

/*
 * Readies a transfer before it is issued: AioXfer_Ready for sectorSize
 * (the override, 0 or 1, before the state's no-scatter/gather rule; -1
 * for none), and the aligned offset goes into the overlapped record. A
 * failure gives the preparation's error.
 */
AioMgrError AioOverlapped_Ready(AioOverlappedState *s, AioXfer *x, uint32_t sectorSize,
                                int noScatterGatherOverride, PlatOverlapped *overlapped);

/*
 * Enters a client write in its file's ordering; true when it may go now
 * (always for reads and device controls), else it is held (counted in
 * *held) until the write that holds it ends.
 */
static inline bool
AioXfer_Admit(AioXfer *x, AioOrder *order, std::atomic<int> *held, void *owner)
{
   if (!x->clientWrite) {
      return true;
   }
   AioXfer_InitOrder(x, owner);
   (*held)++;
   bool go = AioOrder_Admit(order, &x->order);
   if (go) {
      (*held)--;
   }
   return go;
}

/*
 * A finished write lets the writes it held back go: each leaves its
 * file's held count and is handed to submit.
 */
template <typename Request, typename Submit>
void
AioOverlapped_ReleaseOrdered(Request *r, Submit submit)
{
   if (!r->x.ordered) {
      return;
   }
   r->x.ordered = false;
   std::vector<void *> released;
   AioOrder_Done(&r->file->order, &r->x.order, &released);
   for (void *p : released) {
      Request *q = static_cast<Request *>(p);
      q->file->held--;
      submit(q);
   }
}

/*
 * Ends a request that failed before it was issued: logs it with tag,
 * frees it (freeRequest) and reports err through its callback (the
 * result is then "accepted") or as the result.
 */
template <typename Request, typename Free>
AioMgrError
AioOverlapped_FailEarly(Request *r, AioMgrError err, const char *tag, Free freeRequest)
{
   Log_Message("%s: a request on \"%s\" failed: %s\n", tag, r->file->path,
               AioMgr_ErrorTextNoMsgId(err));
   AioMgrCompletionFn cb = r->callback;
   void *d1 = r->clientData1, *d2 = r->clientData2;
   freeRequest(r);
   if (cb != nullptr) {
      cb(d1, d2, 0, err);
      return AIOMGR_ACCEPTED;
   }
   return err;
}

/*
 * Opens an overlapped back end's file: every open is unbuffered and
 * asynchronous (the disk library names these back ends for its
 * unbuffered opens without adding the flag itself). The record's flags
 * and path are set; on failure its path is freed and the record ended.
 */
template <typename File>
AioMgrError
AioOverlapped_OpenFile(File *f, const char *path, uint32_t flags, uint32_t mode, const char *tag)
{
   f->flags = flags | FILEIO_OPEN_UNBUFFERED | FILEIO_ASYNCHRONOUS;
   f->path = strdup(path);
   AioMgrError err = AioBackend_OpenFile(
      &f->fd, path, f->flags, mode, PLAT_FILE_FLAG_OVERLAPPED | PLAT_FILE_FLAG_NO_BUFFERING | 0x80,
      tag);
   if (!AioMgr_IsSuccess(err)) {
      free(f->path);
      f->~File();
   }
   return err;
}

/*
 * A back end's open files form a ring through their prev and next
 * fields, *head the oldest (NULL when none). The caller holds the lock
 * that guards the ring.
 */
template <typename File>
void
AioFileRing_Insert(File **head, File *f)
{
   if (*head == nullptr) {
      f->prev = f->next = f;
      *head = f;
   } else {
      f->next = *head;
      f->prev = (*head)->prev;
      f->prev->next = f;
      (*head)->prev = f;
   }
}

template <typename File>
void
AioFileRing_Remove(File **head, File *f)
{
   if (f->next == f) {
      *head = nullptr;
   } else {
      f->prev->next = f->next;
      f->next->prev = f->prev;
      if (*head == f) {
         *head = f->next;
      }
   }
}

/* The end of a closed file's record: its path, its descriptor and the record itself. */
template <typename File>
void
AioFile_Destroy(File *f)
{
   free(f->path);
   FileIO_CloseDescriptor(&f->fd);
   f->~File();
}

/* The locks a back end guards its ring with. */
static inline void AioLock_Acquire(UserMutex *m) { UserMutex_Lock(m); }
static inline void AioLock_Release(UserMutex *m) { UserMutex_Unlock(m); }
static inline void AioLock_Acquire(std::mutex *m) { m->lock(); }
static inline void AioLock_Release(std::mutex *m) { m->unlock(); }

/* An opened file joins its back end's ring (lock not held). */
template <typename File, typename Lock>
void
AioFile_Join(Lock *lock, File **head, File *f)
{
   AioLock_Acquire(lock);
   AioFileRing_Insert(head, f);
   AioLock_Release(lock);
}

/* A file whose requests are all done leaves the ring (lock not held) and its record ends. */
template <typename File, typename Lock>
void
AioFile_Leave(Lock *lock, File **head, File *f)
{
   AioLock_Acquire(lock);
   AioFileRing_Remove(head, f);
   AioLock_Release(lock);
   AioFile_Destroy(f);
}
