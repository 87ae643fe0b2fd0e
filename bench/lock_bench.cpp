// deps: pq_sync
/*
 * lock_bench.cpp --
 *
 *    Lock and unlock of the user-level mutex and the sync mutex against
 *    std::mutex, by one thread (the uncontended path) and by four threads
 *    sharing one lock (the contended path), and the user-level mutex
 *    against the smallest lock that works as it does.
 *
 *    std::mutex lets whichever thread runs take a lock just freed, where
 *    the user mutex hands itself to a queued waiter, which must first be
 *    scheduled. On a host with processors to spare the two cost much the
 *    same; on a loaded one the waiter's wake-up is late, std::mutex goes
 *    faster (fewer of its threads run to contend) and ours slower, so that
 *    pair swings with the load of the host. The hand-off reference does
 *    the work of the user mutex with nothing else: the same spin, a count
 *    of queued threads in the lock word and the lock handed over through
 *    a count of tokens that sleepers wait on with the standard library's
 *    atomic wait, so it meets the same hand-off on any host and what the
 *    pair shows is the cost of our own code.
 *
 *    Every lock has an aligned pair of cache lines of its own and the
 *    counter it guards the next pair, the same for every case: processors
 *    fetch lines in such pairs, so where the linker happens to put a lock
 *    (in the pair of its counter, another case's lock or a library's
 *    variables) would otherwise decide how many lines move between the
 *    threads at each hand-over, and did, by a factor of three between two
 *    builds (and between two versions of this file) with each alone on
 *    one line.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sync/syncMutex.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

/* A lock and the counter it guards, each alone on its pair of lines. */
template <typename Lock>
struct alignas(128) Guarded {
   Lock lock;
   alignas(128) long counter;   /* work done while holding the lock, so it is really shared */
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

/*
 * A mutex that hands itself to a queued waiter: the word counts the holder
 * and those queued behind it, and each unlock with a queue leaves one token
 * for one sleeper, whose taking it makes it the holder.
 */
class HandoffMutex {
public:
   void lock()
   {
      uint32_t free = 0;
      if (word.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
         return;
      }
      /* The user mutex's spin: a budget of pauses, each round twice the last. */
      uint32_t pauses = 1;
      for (uint32_t budget = USERSYNC_SPIN_COUNT; budget > 0;) {
         uint32_t seen = word.load(std::memory_order_relaxed);
         if (seen == 0) {
            free = 0;
            if (word.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
               return;
            }
         } else if (seen > 1) {
            break;
         }
         uint32_t round = pauses < budget ? pauses : budget;
         for (uint32_t i = 0; i < round; i++) {
            Atomic_Pause();
         }
         budget -= round;
         pauses = pauses < 256 ? 2 * pauses : pauses;
      }
      if (word.fetch_add(1, std::memory_order_acquire) == 0) {
         return;
      }
      for (uint32_t spin = USERSYNC_SPIN_COUNT; spin > 0; spin--) {
         if (TakeToken()) {
            return;
         }
         Atomic_Pause();
      }
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (!TakeToken()) {
         tokens.wait(0, std::memory_order_seq_cst);
      }
      sleepers.fetch_sub(1, std::memory_order_relaxed);
   }

   void unlock()
   {
      if (word.fetch_sub(1, std::memory_order_release) > 1) {
         tokens.fetch_add(1, std::memory_order_seq_cst);
         /* As ours, a system call only where a thread sleeps. */
         if (sleepers.load(std::memory_order_seq_cst) > 0) {
            tokens.notify_one();
         }
      }
   }

private:
   bool TakeToken()
   {
      uint32_t have = tokens.load(std::memory_order_relaxed);
      while (have > 0) {
         if (tokens.compare_exchange_weak(have, have - 1, std::memory_order_acquire)) {
            return true;
         }
      }
      return false;
   }

   std::atomic<uint32_t> word{0};
   alignas(64) std::atomic<uint32_t> tokens{0};
   std::atomic<uint32_t> sleepers{0};
};

Guarded<HandoffMutex> handoffShared;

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

void
BM_HandoffMutex(benchmark::State &state)
{
   for (auto _ : state) {
      handoffShared.lock.lock();
      benchmark::DoNotOptimize(++handoffShared.counter);
      handoffShared.lock.unlock();
   }
}

} // namespace

/* Each of our locks is paired with std::mutex doing the same. */
BENCHMARK(BM_UserMutex)->Name("user_mutex/pq")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("user_mutex/ref")->Threads(1)->Threads(4)->UseRealTime();
/* The user mutex against the hand-off reference, under contention. */
BENCHMARK(BM_UserMutex)->Name("user_handoff/pq")->Threads(4)->UseRealTime();
BENCHMARK(BM_HandoffMutex)->Name("user_handoff/ref")->Threads(4)->UseRealTime();
BENCHMARK(BM_SyncMutex)->Name("sync_mutex/pq")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("sync_mutex/ref")->Threads(1)->Threads(4)->UseRealTime();
