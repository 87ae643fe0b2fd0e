/*
 * workerPool.h --
 *
 *    Worker queues of the VM process: work items run in submission order
 *    (by priority first) on the queue's own threads, each followed by its
 *    completion on the same thread. Submitting, draining and closing may
 *    come from any thread; a queue is closed by the thread that opened it.
 */
#pragma once

struct WorkerQueue;

typedef void (*WorkerFn)(void *data);

/* A queue with threads workers (at least one); NULL when no thread could start. */
WorkerQueue *WorkerPool_OpenQueue(int threads);
/*
 * Queues run(runData), then completion(completionData) (either may be
 * NULL). Higher priorities run first; group is kept for the caller's
 * bookkeeping. False when the queue is closing.
 */
bool WorkerPool_Submit(WorkerQueue *queue, int priority, int group, WorkerFn run, void *runData,
                       WorkerFn completion, void *completionData);
/* Waits until every item submitted so far has run and completed. */
void WorkerPool_Drain(WorkerQueue *queue);
/* Drains, stops the threads and frees the queue. */
void WorkerPool_CloseQueue(WorkerQueue *queue);
