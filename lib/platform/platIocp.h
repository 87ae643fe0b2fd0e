/*
 * platIocp.h --
 *
 *    Overlapped (asynchronous) file I/O and I/O completion ports, as
 *    CreateIoCompletionPort, GetQueuedCompletionStatus,
 *    PostQueuedCompletionStatus, ReadFile, WriteFile, ReadFileScatter,
 *    WriteFileGather, DeviceIoControl and GetOverlappedResult give them
 *    for a handle opened with PLAT_FILE_FLAG_OVERLAPPED.
 *
 *    A transfer with an OVERLAPPED record always returns false with 997
 *    (ERROR_IO_PENDING) once it is accepted, and completes later: the
 *    record's status and byte count are set, its event (when one is
 *    given) is signalled, and a packet is queued to the port the handle is
 *    associated with, unless the record's event word has its lowest bit
 *    set. The event word is PlatOverlapped_EventWord (handle, noPacket):
 *    this host's handles are small numbers, not pointers with free low
 *    bits, so the handle is kept shifted left by one.
 *
 *    Transfers run on one io_uring per process, reaped by one thread; on
 *    a host that refuses io_uring (its set-up fails with ENOSYS or EPERM)
 *    a few threads run preadv / pwritev instead. A device control runs
 *    the synchronous PlatFile_DeviceIoControl and is completed the same
 *    way. Transfers on an unbuffered handle keep its alignment rule: a
 *    misaligned one fails at once with 87.
 *
 *    The record and the buffers belong to the transfer until it is
 *    complete (GetOverlappedResult answers, or its packet was dequeued).
 *    Ports may be used from any thread.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"
#include "platform/platFile.h"

/* ERROR_IO_INCOMPLETE (996) and ERROR_IO_PENDING (997) are in platform/platError.h. */
enum : uint32_t {
   ERROR_INVALID_USER_BUFFER = 1784,
};

/* The status of a record whose transfer is in flight (STATUS_PENDING). */
constexpr uintptr_t PLAT_OVERLAPPED_PENDING = 0x103;

struct PlatOverlapped {
   uintptr_t internal;       /* the Windows error of the outcome, or PENDING */
   uintptr_t internalHigh;   /* bytes transferred */
   uint32_t offset;          /* file position, low and high words */
   uint32_t offsetHigh;
   uintptr_t event;          /* PlatOverlapped_EventWord, or 0 */
};

static inline uintptr_t
PlatOverlapped_EventWord(PlatHandle event, bool noPacket)
{
   return ((uintptr_t)event << 1) | (noPacket ? 1 : 0);
}

static inline PlatHandle
PlatOverlapped_Event(const PlatOverlapped *ov)
{
   return (PlatHandle)(ov->event >> 1);
}

typedef struct PlatIocp PlatIocp;

/* CreateIoCompletionPort (INVALID_HANDLE_VALUE, NULL, 0, threads): a new port. */
PlatIocp *PlatIocp_Create(uint32_t concurrentThreads);
/*
 * CreateIoCompletionPort (file, port, key, 0): completions of the file's
 * overlapped transfers go to the port with the key. False with 87 when
 * the handle is not overlapped or is associated already.
 */
bool PlatIocp_Associate(PlatIocp *port, PlatFile *file, uintptr_t key);
/* CloseHandle on a port; packets still queued are dropped. */
bool PlatIocp_Close(PlatIocp *port);

/*
 * GetQueuedCompletionStatus: waits at most ms (INFINITE: no bound) for a
 * packet. True for a packet of a successful transfer or a posted one;
 * false with the transfer's error as the last error and *overlapped set
 * for a failed one; false with 258 (WAIT_TIMEOUT) and *overlapped NULL
 * when none came.
 */
bool PlatIocp_GetQueuedCompletionStatus(PlatIocp *port, uint32_t *bytes, uintptr_t *key,
                                        PlatOverlapped **overlapped, uint32_t ms);
/* PostQueuedCompletionStatus: queues a packet as given. */
bool PlatIocp_PostQueuedCompletionStatus(PlatIocp *port, uint32_t bytes, uintptr_t key,
                                         PlatOverlapped *overlapped);

/* ReadFile / WriteFile with an OVERLAPPED record at its position. */
bool PlatIocp_ReadFile(PlatFile *file, void *buffer, uint32_t count, uint32_t *done,
                       PlatOverlapped *overlapped);
bool PlatIocp_WriteFile(PlatFile *file, const void *buffer, uint32_t count, uint32_t *done,
                        PlatOverlapped *overlapped);
/*
 * ReadFileScatter / WriteFileGather: count bytes between the file and the
 * pages the segment array names (64-bit page addresses, one per 4096
 * bytes, ended by a 0 entry).
 */
bool PlatIocp_ReadFileScatter(PlatFile *file, const uint64_t *segments, uint32_t count,
                              PlatOverlapped *overlapped);
bool PlatIocp_WriteFileGather(PlatFile *file, const uint64_t *segments, uint32_t count,
                              PlatOverlapped *overlapped);
/* DeviceIoControl with an OVERLAPPED record (without one: PlatFile_DeviceIoControl). */
bool PlatIocp_DeviceIoControl(PlatFile *file, uint32_t code, const void *input,
                              uint32_t inputLength, void *output, uint32_t outputLength,
                              uint32_t *returned, PlatOverlapped *overlapped);
/*
 * GetOverlappedResult: the outcome of a complete transfer (true with the
 * bytes, or false with its error); while it is in flight, false with 996
 * unless wait is set (then it waits on the record's event, which must be
 * given).
 */
bool PlatIocp_GetOverlappedResult(PlatFile *file, PlatOverlapped *overlapped, uint32_t *bytes,
                                  bool wait);

/* Whether transfers run on io_uring (false: on the thread fallback). */
bool PlatIocp_UsesRing(void);
/* Tests: forces the thread fallback for transfers accepted from now on. */
void PlatIocp_ForceThreads(bool force);
