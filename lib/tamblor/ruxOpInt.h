/*
 * ruxOpInt.h --
 *
 *    Inside the operation engine: the process-wide engine record shared
 *    by the engine (ruxOp.cpp) and its estimates and statistics
 *    (ruxOpStats.cpp).
 */
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "tamblor/ruxOp.h"

struct RuxOpEngine {
   uint32_t hostOptions = 0;
   std::mutex pollLock;              /* held while a thread runs one poll pass */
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

/* The engine, or NULL before initialisation and after shutdown. */
RuxOpEngine *RuxOpGetEngine(void);

/* Estimate settings and the statistics table (ruxOpStats.cpp). */
void RuxOpStatsInit(void);
/* Arms the one-shot estimate timer when it is not armed (the operation lock is held). */
void RuxOpArmEstimateTimer(void);
/* Removes the estimate timer when armed (shutdown). */
void RuxOpDisarmEstimateTimer(void);
