/*
 * ruxOpInt.h --
 *
 *    Inside the operation engine: the process-wide engine record shared
 *    by the engine (ruxOp.cpp) and its estimates and statistics
 *    (ruxOpStats.cpp), and the operations' argument records.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tamblor/ruxOp.h"

struct RuxOpEngine {
   uint32_t hostOptions = 0;
   std::mutex pollLock;              /* held while a thread runs one poll pass */
   std::atomic<int> passRequests{0}; /* threads other than the workers asking for pollLock */
   std::condition_variable passTurn; /* signalled when such a thread is done with it */
   RuxSignal workEvent{};
   RuxSignal finishedEvent{};
   int waiters = 0;
   std::vector<RuxThread *> workers;
   std::recursive_mutex opLock;      /* both queues and every record's link */
   RuxOp *pendingHead = nullptr;
   RuxOp *pendingTail = nullptr;
   RuxOp *activeHead = nullptr;
   std::atomic<uint32_t> sequence{0};
   bool pollRegistered = false;
};

/*
 * Holds the engine's poll lock for a thread that is not a worker. A worker
 * releases the lock between passes only to take it again at once, so such
 * a thread announces itself and the workers wait for it before their next
 * pass (it waits at most for the pass under way).
 */
class RuxOpPassLock {
public:
   explicit RuxOpPassLock(RuxOpEngine *engine);
   ~RuxOpPassLock();
   RuxOpPassLock(const RuxOpPassLock &) = delete;
   RuxOpPassLock &operator=(const RuxOpPassLock &) = delete;

private:
   RuxOpEngine *engine_;
};

/* The engine, or NULL before initialisation and after shutdown. */
RuxOpEngine *RuxOpGetEngine(void);

/* Estimate settings and the statistics table (ruxOpStats.cpp). */
void RuxOpStatsInit(void);
/* Arms the one-shot estimate timer when it is not armed (the operation lock is held). */
void RuxOpArmEstimateTimer(void);
/* Removes the estimate timer when armed (shutdown). */
void RuxOpDisarmEstimateTimer(void);

/*
 * The operation's argument record of type Args: made zeroed on the first
 * call, with freeArgs to free it; NULL when it cannot be made.
 */
template <typename Args>
Args *
RuxOpArgs(RuxOp *op, RuxOpFreeArgsFn freeArgs)
{
   if (op->args == nullptr) {
      op->args = calloc(1, sizeof(Args));
      op->freeArgs = freeArgs;
   }
   return static_cast<Args *>(op->args);
}
