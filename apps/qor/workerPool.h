/*
 * workerPool.h --
 *
 *    The VM process's worker pool: blocking work runs on a small set of
 *    worker threads and its end is reported on the poll loop's thread.
 *
 *    Clients open a queue with a thread share (how many of its items may
 *    run on workers at once), submit work items tagged with a 64-bit key,
 *    and later drain by queue or by key. Workers start lazily, one at a
 *    time, while work waits, the pool is below its cap and the submitting
 *    queue is below its share; the cap is the sum of the shares of every
 *    queue opened, never more than WORKERPOOL_MAX_THREADS. Workers live
 *    until WorkerPool_Exit.
 *
 *    An item's work function runs on a worker (or on a draining thread);
 *    its completion function then runs on the poll loop's thread, unless a
 *    drain reaches it first and runs it on the draining thread. A drain
 *    runs still-queued matching items itself (ignoring shares) and returns
 *    only when no matching item is queued, running or waiting for its
 *    completion.
 *
 *    Item lifecycle: queued -> running -> done -> completed (the record is
 *    returned to the pool's free list).
 *
 *    Threading: every call may come from any thread once WorkerPool_Init
 *    has run on the poll loop's thread (it registers there). A drain waits,
 *    so it must not run inside a work function of the same items.
 */
#pragma once

#include <cstdint>

struct WorkerQueue;
struct WorkerItem;

typedef void (*WorkerFn)(void *data);

enum : uint32_t { WORKERPOOL_MAX_THREADS = 59 };
/* The key of items that are never drained by key (WorkerPool_NewKey never gives it). */
constexpr uint64_t WORKERPOOL_NO_KEY = 0xFFFFFFFFFFFFFFFEull;

/*
 * Creates the process's pool and registers its completion event with the
 * installed poll loop; true when the pool exists afterwards (a second call
 * does nothing). False, logged, when no poll loop is installed or the
 * registration fails.
 */
bool WorkerPool_Init(void);
/* Stops and joins every started worker and frees the pool (nothing when none). */
void WorkerPool_Exit(void);

/* A new queue; its share is added to the cap (at most WORKERPOOL_MAX_THREADS). */
WorkerQueue *WorkerPool_OpenQueue(uint32_t share);
/* Unlinks and frees a queue (NULL is ignored); one with running items is a panic. */
void WorkerPool_CloseQueue(WorkerQueue *queue);

/*
 * Queues work(workData), later completion(completionData) (either may be
 * NULL), and returns the item; may start a worker.
 */
WorkerItem *WorkerPool_Submit(WorkerQueue *queue, uint64_t key, WorkerFn work, void *workData,
                              WorkerFn completion, void *completionData);
/* Returns when no item of the queue is queued, running or done. */
void WorkerPool_Drain(WorkerQueue *queue);
/* The same for the items with that key. */
void WorkerPool_DrainKey(uint64_t key);
/* A fresh key: the counter's value, which is then incremented. */
uint64_t WorkerPool_NewKey(void);

/* ---- For tests and statistics ---- */

/* The cap (sum of shares, at most WORKERPOOL_MAX_THREADS); 0 without a pool. */
uint32_t WorkerPool_ThreadCap(void);
/* The number of workers started; 0 without a pool. */
uint32_t WorkerPool_ThreadCount(void);
