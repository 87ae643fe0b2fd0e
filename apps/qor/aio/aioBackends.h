/*
 * aioBackends.h --
 *
 *    The VM process's three I/O back ends for the disk library's I/O
 *    manager (disklib/aioMgr.h), registered by the disk layer at start:
 *
 *    - the completion-port back end (AIOIOCP_NAME): unbuffered overlapped
 *      transfers drained by one completion thread, callbacks on the poll
 *      loop's thread; the disks' unbuffered manager by default;
 *    - the poll-event back end (AIOPOLLEVENT_NAME): the same with a fixed
 *      set of shared events that the poll loop watches, no thread;
 *    - the worker-thread back end (AIOWORKER_NAME): blocking vectored
 *      transfers on the worker pool, callbacks on the poll loop's thread.
 *
 *    Requests without a callback, and every request of a file in
 *    synchronous mode (the manager's hint operation), are waited for by
 *    the caller, whose thread then runs the callback. Every accepted
 *    request's callback runs exactly once.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgr.h"

extern const AioMgrOps aioIocpOps;
extern const AioMgrOps aioPollEventOps;
extern const AioMgrOps aioWorkerOps;

/* Registers (the first time) and enables the poll-event back end; false when it cannot start. */
bool AioPollEvent_Enable(void);
void AioPollEvent_Disable(void);
/* Registers (the first time) and enables the worker-thread back end. */
bool AioWorker_Enable(void);
void AioWorker_Disable(void);

/*
 * The worker back end's thread share: the setting when not 0, else from
 * the machine's disks: the sum over j < min(D2, 5) of (16 >> j), plus
 * 2 * D1 + O + 1 (D1 disks on the first bus, D2 on the second, O other
 * devices).
 */
uint32_t AioWorker_ThreadShare(void);

/* Tests: the positioned read of the bounce path (NULL: FileIO_Pread); the old one. */
typedef FileIOResult (*AioWorkerPreadFn)(FileIODescriptor *fd, void *buffer, size_t count,
                                         uint64_t offset, size_t *actual);
AioWorkerPreadFn AioWorker_SetPread(AioWorkerPreadFn pread);

/* Counters of a back end, for its exit log and for tests. */
struct AioBackendStats {
   uint64_t asyncCount;
   uint64_t syncCount;
   uint64_t bounceCount;
   uint64_t scatterGatherCount;
   uint64_t sectorMeasures;
   uint64_t eventWaits;        /* poll-event: requests that waited for a shared event */
   uint32_t inFlight;          /* now */
   uint32_t inFlightPeak;
};
void AioIocp_GetStats(AioBackendStats *stats);
/*
 * One process-log line with the eight counters in order, when the first
 * (asynchronous requests) is nonzero; the back ends' statistics operation.
 */
void AioStats_Report(const char *backend, const AioBackendStats *stats);
void AioPollEvent_GetStats(AioBackendStats *stats);
/* Tests: overrides the no-scatter/gather rule of the host version. */
void AioIocp_SetNoScatterGather(bool on);
void AioPollEvent_SetNoScatterGather(bool on);
