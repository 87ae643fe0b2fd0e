// deps: pq_tamblor
/*
 * ruxOp_bench.cpp --
 *
 *    Submit-to-finish latency of an empty operation through the engine's
 *    worker thread (submit, the worker's poll pass wakes, dispatches and
 *    finishes it, the submitter sees the completion), against its
 *    reference: a condition-variable ping-pong between two threads, one
 *    wake and one sleep each way as the operation's round trip has, each
 *    wake given once the lock is free.
 *
 *    pair: BM_EmptyOperationThroughTheWorker/real_time BM_ConditionVariablePingPong/real_time
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "tamblor/ruxOp.h"

namespace {

PlatHandle benchDone = 0;

void
BenchStart(RuxOp *op)
{
   RuxOp_Finish(RUX_OK, op);
}

void
BenchCompletion(RuxError, RuxOp *, RuxHandle)
{
   PlatEvent_Set(benchDone);
}

void
BM_EmptyOperationThroughTheWorker(benchmark::State &state)
{
   RuxClient_InitTypes();
   Poll_InitDefault();
   RuxOp_InitEngine(0, 0);
   benchDone = PlatEvent_Create(false, false, nullptr);
   for (auto _ : state) {
      RuxOp_Submit(RuxOp_Alloc(5, BenchStart, BenchCompletion, nullptr, nullptr, 0));
      PlatWait_One(benchDone, INFINITE);
   }
   RuxOp_ShutdownEngine();
   PlatHandle_Close(benchDone);
   Poll_Exit();
}
BENCHMARK(BM_EmptyOperationThroughTheWorker)->UseRealTime();

void
BM_ConditionVariablePingPong(benchmark::State &state)
{
   std::mutex lock;
   std::condition_variable toPeer, back;
   int turn = 0;   /* 1: the peer's, 2: back to us */
   bool stop = false;
   /* Each side wakes the other once the lock is free, so the woken one does not find it held. */
   std::thread peer([&] {
      for (;;) {
         {
            std::unique_lock<std::mutex> guard(lock);
            toPeer.wait(guard, [&] { return turn == 1 || stop; });
            if (stop) {
               return;
            }
            turn = 2;
         }
         back.notify_one();
      }
   });
   for (auto _ : state) {
      {
         std::lock_guard<std::mutex> guard(lock);
         turn = 1;
      }
      toPeer.notify_one();
      std::unique_lock<std::mutex> guard(lock);
      back.wait(guard, [&] { return turn == 2; });
   }
   {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
   }
   toPeer.notify_one();
   peer.join();
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

}  // namespace
