// deps: pq_sync
/*
 * lock_bench.cpp --
 *
 *    Lock and unlock of the user-level mutex and the sync mutex against
 *    std::mutex, by one thread (the uncontended path) and by four threads
 *    sharing one lock (the contended path).
 */
#include <benchmark/benchmark.h>

#include <mutex>

#include "sync/syncMutex.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

UserMutex *
SharedUserMutex(void)
{
   static UserMutex *mutex = [] {
      VThread_Init(-1, nullptr);
      UserSync_Init();
      static UserMutex m;
      UserMutex_Init(&m, 0);
      return &m;
   }();
   return mutex;
}

SyncMutex *
SharedSyncMutex(void)
{
   static SyncMutex *mutex = [] {
      static SyncMutex m;
      SyncMutex_Init(&m, nullptr);
      return &m;
   }();
   return mutex;
}

std::mutex stdMutex;

/* Work done while holding the lock, so the lock is really shared. */
long counter;

void
BM_UserMutex(benchmark::State &state)
{
   UserMutex *m = SharedUserMutex();
   for (auto _ : state) {
      UserMutex_Lock(m);
      benchmark::DoNotOptimize(++counter);
      UserMutex_Unlock(m);
   }
}

void
BM_SyncMutex(benchmark::State &state)
{
   SyncMutex *m = SharedSyncMutex();
   for (auto _ : state) {
      SyncMutex_Lock(m);
      benchmark::DoNotOptimize(++counter);
      SyncMutex_Unlock(m);
   }
}

void
BM_StdMutex(benchmark::State &state)
{
   for (auto _ : state) {
      stdMutex.lock();
      benchmark::DoNotOptimize(++counter);
      stdMutex.unlock();
   }
}

} // namespace

/* Each of our locks is paired with std::mutex doing the same. */
BENCHMARK(BM_UserMutex)->Name("user_mutex/pq")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("user_mutex/ref")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SyncMutex)->Name("sync_mutex/pq")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("sync_mutex/ref")->Threads(1)->Threads(4)->UseRealTime();
