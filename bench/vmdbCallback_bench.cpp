// deps: pq_vmdb pq_vmdbpoll pq_pollDefault
/*
 * vmdbCallback_bench.cpp --
 *
 *    Commit-to-callback latency: the benchmark thread commits a set of a
 *    watched path and waits until the context's callback has run on the
 *    thread of the poll loop (the callback hands the round back through a
 *    condition variable). The baseline is a plain condition-variable
 *    hand-off between the same two threads, there and back. Each
 *    iteration is one round trip; the ratio of the two times is what the
 *    commit, the work-queue signal, the poll loop's wake-up and the
 *    delivery add to the bare hand-off ("commit_to_callback/pq" against
 *    "commit_to_callback/ref").
 */
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdbpoll/onPoll.h"

namespace {

/* The way back to the benchmark thread, shared by both forms. */
struct Handback {
   std::mutex mutex;
   std::condition_variable cv;
   uint64_t done = 0;

   void Give()
   {
      std::lock_guard<std::mutex> lock(mutex);
      done++;
      cv.notify_one();
   }
   void Await(uint64_t round)
   {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return done >= round; });
   }
};

void
Watched(void *clientData, void *, VmdbChange *)
{
   static_cast<Handback *>(clientData)->Give();
}

void
StopLoop(void *data)
{
   *static_cast<bool *>(data) = true;
}

void
BM_CommitToCallback(benchmark::State &state)
{
   VThread_Init(-1, nullptr);
   Poll_InitDefault();
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchemaNode node = {};
   node.flags = 7;
   Vmdb_AddSchemaNode(db, "/b/", &node);
   node.type = VMDB_TYPE_STRING;
   Vmdb_AddSchemaNode(db, "/b/v/", &node);
   VmdbCtx *writer;
   Vmdb_AllocCtx(db, &writer);
   const uint32_t classes[4] = {1, 0, 0, 0};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   Handback back;
   PlatHandle stop = PlatEvent_Create(false, false, nullptr);
   std::mutex readyMutex;
   std::condition_variable readyCv;
   bool ready = false;

   std::thread loop([&] {
      VmdbCtx *watcher;
      Vmdb_AllocCtx(db, &watcher);
      Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)Watched);
      Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&back);
      Vmdb_AddPathCallback(watcher, "/b/v/", 0, nullptr);
      Vmdb_PollRegister(watcher, poll);
      bool exit = false;
      PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
      Poll_AddCallback(main, POLL_FLAG_PERIODIC, StopLoop, &exit, POLL_DEVICE, stop, nullptr);
      {
         std::lock_guard<std::mutex> lock(readyMutex);
         ready = true;
         readyCv.notify_one();
      }
      Poll_Loop(true, &exit, POLL_CS_MAIN);
      Poll_RemoveCallback(main, POLL_FLAG_PERIODIC, StopLoop, &exit, POLL_DEVICE);
      Vmdb_FreeCtx(watcher);
   });
   {
      std::unique_lock<std::mutex> lock(readyMutex);
      readyCv.wait(lock, [&] { return ready; });
   }

   uint64_t round = 0;
   char value[32];
   for (auto _ : state) {
      round++;
      snprintf(value, sizeof value, "%llu", (unsigned long long)round);
      Vmdb_Set(writer, "/b/v/", value);
      back.Await(round);
   }
   state.SetItemsProcessed((int64_t)round);

   PlatEvent_Set(stop);
   loop.join();
   PlatHandle_Close(stop);
   poll->ops->release(poll);
   Vmdb_FreeCtx(writer);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
}
BENCHMARK(BM_CommitToCallback)->Name("commit_to_callback/pq")->UseRealTime();

void
BM_ConditionVariableHandoff(benchmark::State &state)
{
   Handback back;
   std::mutex mutex;
   std::condition_variable cv;
   uint64_t sent = 0;
   bool quit = false;
   std::thread other([&] {
      uint64_t seen = 0;
      for (;;) {
         std::unique_lock<std::mutex> lock(mutex);
         cv.wait(lock, [&] { return sent > seen || quit; });
         if (quit) {
            return;
         }
         seen = sent;
         lock.unlock();
         back.Give();
      }
   });

   uint64_t round = 0;
   for (auto _ : state) {
      round++;
      {
         std::lock_guard<std::mutex> lock(mutex);
         sent = round;
         cv.notify_one();
      }
      back.Await(round);
   }
   state.SetItemsProcessed((int64_t)round);
   {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
      cv.notify_one();
   }
   other.join();
}
BENCHMARK(BM_ConditionVariableHandoff)->Name("commit_to_callback/ref")->UseRealTime();

} // namespace
