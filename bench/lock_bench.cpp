// deps: pq_sync
/*
 * lock_bench.cpp --
 *
 *    Lock and unlock of the user-level mutex and the sync mutex against
 *    std::mutex, by one thread (the uncontended path) and by four threads
 *    sharing one lock (the contended path).
 *
 *    Every lock has a cache line of its own and the counter it guards the
 *    next, the same for every case: where the linker happens to put a lock
 *    (beside its counter, another case's lock or a library's variables)
 *    would otherwise decide how many lines move between the threads at
 *    each hand-over, and did, by a factor of three between two builds.
 */
#include <benchmark/benchmark.h>

#include <mutex>

#include "sync/syncMutex.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

/* A lock and the counter it guards, each alone on its cache line. */
template <typename Lock>
struct alignas(64) Guarded {
   Lock lock;
   alignas(64) long counter;   /* work done while holding the lock, so it is really shared */
};

Guarded<UserMutex> *
SharedUserMutex(void)
{
   static Guarded<UserMutex> *shared = [] {
      VThread_Init(-1, nullptr);
      UserSync_Init();
      static Guarded<UserMutex> g;
      UserMutex_Init(&g.lock, 0);
      return &g;
   }();
   return shared;
}

Guarded<SyncMutex> *
SharedSyncMutex(void)
{
   static Guarded<SyncMutex> *shared = [] {
      static Guarded<SyncMutex> g;
      SyncMutex_Init(&g.lock, nullptr);
      return &g;
   }();
   return shared;
}

Guarded<std::mutex> stdShared;

void
BM_UserMutex(benchmark::State &state)
{
   Guarded<UserMutex> *g = SharedUserMutex();
   for (auto _ : state) {
      UserMutex_Lock(&g->lock);
      benchmark::DoNotOptimize(++g->counter);
      UserMutex_Unlock(&g->lock);
   }
}

void
BM_SyncMutex(benchmark::State &state)
{
   Guarded<SyncMutex> *g = SharedSyncMutex();
   for (auto _ : state) {
      SyncMutex_Lock(&g->lock);
      benchmark::DoNotOptimize(++g->counter);
      SyncMutex_Unlock(&g->lock);
   }
}

void
BM_StdMutex(benchmark::State &state)
{
   for (auto _ : state) {
      stdShared.lock.lock();
      benchmark::DoNotOptimize(++stdShared.counter);
      stdShared.lock.unlock();
   }
}

} // namespace

/* Each of our locks is paired with std::mutex doing the same. */
BENCHMARK(BM_UserMutex)->Name("user_mutex/pq")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("user_mutex/ref")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SyncMutex)->Name("sync_mutex/pq")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("sync_mutex/ref")->Threads(1)->Threads(4)->UseRealTime();
