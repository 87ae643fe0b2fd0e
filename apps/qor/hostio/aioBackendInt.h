/*
 * aioBackendInt.h --
 *
 *    What the VM process's three I/O back ends share: the transfer part
 *    of a request (scatter list, alignment to sectors, bounce buffer and
 *    scatter/gather segments), the caches of bounce buffers and events,
 *    the byte count a callback is given, and the ordering of writes
 *    against read-modify-writes of the same file.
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
#include <deque>
#include <mutex>
#include <vector>

#include "disklib/aioMgr.h"
#include "file/fileIO.h"
#include "platform/platEvent.h"
#include "platform/platIocp.h"
#include "qor/hostio/hostIoConsts.h"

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
