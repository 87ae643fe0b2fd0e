// deps: pq_qor
/*
 * aioBackends_bench.cpp --
 *
 *    The VM process's I/O back ends on a 64 MiB O_DIRECT file, 32 random
 *    aligned transfers in flight per iteration (4 KiB and 64 KiB reads and
 *    writes), their callbacks delivered on this thread by the poll loop:
 *    the completion-port and poll-event back ends against a plain liburing
 *    loop of the same depth and flags, the worker-thread back end against
 *    as many threads doing pread / pwrite. Then 4 KiB reads at a
 *    512-byte-unaligned offset through the bounce path against an aligned
 *    liburing read plus memcpy, and an empty work item's round trip
 *    through the worker pool against a std::thread pool of one thread,
 *    woken through a mutex-guarded queue and a condition variable, that
 *    hands its completion to this thread through an eventfd this thread
 *    waits on as a poll loop does (poll() until readable, then the read
 *    that resets it): on both sides one wake and one sleep each way.
 *
 *    pair: iocp/pq/4096/0/real_time uring/ref/4096/0/real_time
 *    pair: iocp/pq/4096/1/real_time uring/ref/4096/1/real_time
 *    pair: iocp/pq/65536/0/real_time uring/ref/65536/0/real_time
 *    pair: iocp/pq/65536/1/real_time uring/ref/65536/1/real_time
 *    pair: pollEvent/pq/4096/0/real_time uring/ref/4096/0/real_time
 *    pair: pollEvent/pq/4096/1/real_time uring/ref/4096/1/real_time
 *    pair: pollEvent/pq/65536/0/real_time uring/ref/65536/0/real_time
 *    pair: pollEvent/pq/65536/1/real_time uring/ref/65536/1/real_time
 *    pair: worker/pq/4096/0/real_time threads/ref/4096/0/real_time
 *    pair: worker/pq/4096/1/real_time threads/ref/4096/1/real_time
 *    pair: worker/pq/65536/0/real_time threads/ref/65536/0/real_time
 *    pair: worker/pq/65536/1/real_time threads/ref/65536/1/real_time
 *    pair: bounce/pq/real_time bounce/ref/real_time
 *    pair: pool/pq/real_time pool/ref/real_time
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "benchScratch.h"
#include "config/config.h"
#include "disklib/aioMgr.h"
#include "pollDefault/poll.h"
#include "qor/aio/aioBackends.h"
#include "qor/aio/aioConsts.h"
#include "qor/workerPool.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

constexpr uint64_t kFileSize = 64ull << 20;
constexpr int kDepth = 32;

BenchScratch &
TheFile()
{
   static BenchScratch scratch("aio-bench", "disk.img", kFileSize, 1 << 20);
   return scratch;
}

/* The process's set-up, once: thread table, poll loop, back ends. */
void
SetUpOnce()
{
   static bool done = [] {
      TheFile();
      UserSync_Init();
      VThread_Init(VTHREAD_INVALID_ID, "bench");
      Poll_InitDefault();
      Config_InstallLayers(nullptr);
      Config_SetLong(kDepth, AIOPOLLEVENT_CFG_EVENTS);
      Config_SetLong(kDepth, AIOWORKER_CFG_THREADS);
      AioMgr_Register(&aioIocpOps);
      AioPollEvent_Enable();
      AioWorker_Enable();
      return true;
   }();
   (void)done;
}

struct Buffers {
   explicit Buffers(size_t size)
   {
      for (int i = 0; i < kDepth; i++) {
         void *p = nullptr;
         if (posix_memalign(&p, 4096, size + 4096) != 0) {
            abort();
         }
         memset(p, 'y', size + 4096);
         bufs.push_back(static_cast<char *>(p));
      }
   }
   ~Buffers()
   {
      for (char *p : bufs) {
         free(p);
      }
   }
   std::vector<char *> bufs;
};

std::atomic<int> outstanding;

void
Done(void *, void *, uint64_t, AioMgrError result)
{
   if (!AioMgr_IsSuccess(result)) {
      abort();
   }
   outstanding--;
}

/* 32 random aligned transfers through a back end, waited for on the poll loop. */
void
RunBackend(benchmark::State &state, const char *name)
{
   SetUpOnce();
   size_t size = (size_t)state.range(0);
   bool write = state.range(1) != 0;
   AioMgrFile *f = nullptr;
   if (AioMgr_Open(&f, TheFile().path().c_str(),
                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNBUFFERED, 0,
                   name) != AIOMGR_SUCCESS) {
      state.SkipWithError("open");
      return;
   }
   Buffers b(size);
   std::mt19937_64 rng(1);
   for (auto _ : state) {
      outstanding = kDepth;
      for (int i = 0; i < kDepth; i++) {
         uint64_t at = rng() % (kFileSize / size) * size;
         AioMgrIovec e = {b.bufs[(size_t)i], (uint32_t)size};
         AioMgr_Queue(f, &e, 1, write, at, size, nullptr, Done, nullptr);
      }
      while (outstanding.load() != 0) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
   }
   AioMgr_Close(f);
   state.SetItemsProcessed(state.iterations() * kDepth);
}

void
BM_Iocp(benchmark::State &state)
{
   RunBackend(state, AIOIOCP_NAME);
}

void
BM_PollEvent(benchmark::State &state)
{
   RunBackend(state, AIOPOLLEVENT_NAME);
}

void
BM_Worker(benchmark::State &state)
{
   RunBackend(state, AIOWORKER_NAME);
}

/* The reference: a liburing loop of the same depth on an O_DIRECT descriptor. */
void
BM_Uring(benchmark::State &state)
{
   TheFile();
   size_t size = (size_t)state.range(0);
   bool write = state.range(1) != 0;
   int fd = open(TheFile().path().c_str(), O_RDWR | O_DIRECT);
   io_uring ring;
   if (fd < 0 || io_uring_queue_init(256, &ring, 0) != 0) {
      state.SkipWithError("io_uring");
      return;
   }
   Buffers b(size);
   std::vector<iovec> iov(kDepth);
   std::mt19937_64 rng(1);
   for (auto _ : state) {
      for (int i = 0; i < kDepth; i++) {
         uint64_t at = rng() % (kFileSize / size) * size;
         iov[(size_t)i] = {b.bufs[(size_t)i], size};
         io_uring_sqe *sqe = io_uring_get_sqe(&ring);
         if (write) {
            io_uring_prep_writev(sqe, fd, &iov[(size_t)i], 1, at);
         } else {
            io_uring_prep_readv(sqe, fd, &iov[(size_t)i], 1, at);
         }
      }
      io_uring_submit(&ring);
      for (int i = 0; i < kDepth; i++) {
         io_uring_cqe *cqe;
         io_uring_wait_cqe(&ring, &cqe);
         io_uring_cqe_seen(&ring, cqe);
      }
   }
   io_uring_queue_exit(&ring);
   close(fd);
   state.SetItemsProcessed(state.iterations() * kDepth);
}

/* The worker back end's reference: 32 threads, each one pread / pwrite per iteration. */
void
BM_Threads(benchmark::State &state)
{
   TheFile();
   size_t size = (size_t)state.range(0);
   bool write = state.range(1) != 0;
   int fd = open(TheFile().path().c_str(), O_RDWR | O_DIRECT);
   Buffers b(size);
   std::mutex lock;
   std::condition_variable cv;
   uint64_t round = 0;
   int left = 0;
   bool stop = false;
   std::vector<std::thread> threads;
   for (int t = 0; t < kDepth; t++) {
      threads.emplace_back([&, t] {
         std::mt19937_64 rng((uint64_t)t + 1);
         uint64_t seen = 0;
         for (;;) {
            {
               std::unique_lock<std::mutex> hold(lock);
               cv.wait(hold, [&] { return stop || round != seen; });
               if (stop) {
                  return;
               }
               seen = round;
            }
            uint64_t at = rng() % (kFileSize / size) * size;
            ssize_t n = write ? pwrite(fd, b.bufs[(size_t)t], size, (off_t)at)
                              : pread(fd, b.bufs[(size_t)t], size, (off_t)at);
            (void)n;
            std::lock_guard<std::mutex> hold(lock);
            if (--left == 0) {
               cv.notify_all();
            }
         }
      });
   }
   for (auto _ : state) {
      std::unique_lock<std::mutex> hold(lock);
      left = kDepth;
      round++;
      cv.notify_all();
      cv.wait(hold, [&] { return left == 0; });
   }
   {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
      cv.notify_all();
   }
   for (std::thread &t : threads) {
      t.join();
   }
   close(fd);
   state.SetItemsProcessed(state.iterations() * kDepth);
}

/* 4 KiB reads at a 512-byte-unaligned offset through the bounce path. */
void
BM_BounceOurs(benchmark::State &state)
{
   SetUpOnce();
   AioMgrFile *f = nullptr;
   if (AioMgr_Open(&f, TheFile().path().c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED,
                   0, AIOIOCP_NAME) != AIOMGR_SUCCESS) {
      state.SkipWithError("open");
      return;
   }
   Buffers b(4096);
   std::mt19937_64 rng(2);
   for (auto _ : state) {
      outstanding = kDepth;
      for (int i = 0; i < kDepth; i++) {
         uint64_t at = rng() % (kFileSize / 4096 - 1) * 4096 + 100;
         AioMgrIovec e = {b.bufs[(size_t)i] + 100, 4096};
         AioMgr_Queue(f, &e, 1, false, at, 4096, nullptr, Done, nullptr);
      }
      while (outstanding.load() != 0) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
   }
   AioMgr_Close(f);
   state.SetItemsProcessed(state.iterations() * kDepth);
}

void
BM_BounceRef(benchmark::State &state)
{
   TheFile();
   int fd = open(TheFile().path().c_str(), O_RDONLY | O_DIRECT);
   io_uring ring;
   if (fd < 0 || io_uring_queue_init(256, &ring, 0) != 0) {
      state.SkipWithError("io_uring");
      return;
   }
   Buffers aligned(8192), out(4096);
   std::vector<iovec> iov(kDepth);
   std::mt19937_64 rng(2);
   for (auto _ : state) {
      for (int i = 0; i < kDepth; i++) {
         uint64_t at = rng() % (kFileSize / 4096 - 1) * 4096;
         iov[(size_t)i] = {aligned.bufs[(size_t)i], 8192};
         io_uring_sqe *sqe = io_uring_get_sqe(&ring);
         io_uring_prep_readv(sqe, fd, &iov[(size_t)i], 1, at);
      }
      io_uring_submit(&ring);
      for (int i = 0; i < kDepth; i++) {
         io_uring_cqe *cqe;
         io_uring_wait_cqe(&ring, &cqe);
         io_uring_cqe_seen(&ring, cqe);
      }
      for (int i = 0; i < kDepth; i++) {
         memcpy(out.bufs[(size_t)i] + 100, aligned.bufs[(size_t)i] + 100, 4096);
      }
   }
   io_uring_queue_exit(&ring);
   close(fd);
   state.SetItemsProcessed(state.iterations() * kDepth);
}

/* An empty work item's submit-to-completion round trip. */
std::atomic<int> poolDone;

void
CountDone(void *)
{
   poolDone++;
}

void
BM_PoolOurs(benchmark::State &state)
{
   SetUpOnce();
   WorkerPool_Init();
   static WorkerQueue *q = WorkerPool_OpenQueue(1);
   for (auto _ : state) {
      poolDone = 0;
      WorkerPool_Submit(q, WORKERPOOL_NO_KEY, nullptr, nullptr, CountDone, nullptr);
      while (poolDone.load() == 0) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
   }
}

void
BM_PoolRef(benchmark::State &state)
{
   int efd = eventfd(0, 0);
   std::mutex lock;
   std::condition_variable cv;
   std::deque<int> work;
   bool stop = false;
   std::thread worker([&] {
      for (;;) {
         std::unique_lock<std::mutex> hold(lock);
         cv.wait(hold, [&] { return stop || !work.empty(); });
         if (stop) {
            return;
         }
         work.pop_front();
         hold.unlock();
         uint64_t one = 1;
         ssize_t n = ::write(efd, &one, sizeof one);
         (void)n;
      }
   });
   for (auto _ : state) {
      {
         std::lock_guard<std::mutex> hold(lock);
         work.push_back(1);
      }
      cv.notify_one();
      /* As a poll loop waits: for the descriptor to be readable, then the reset. */
      pollfd ready = {efd, POLLIN, 0};
      while (poll(&ready, 1, 1000) != 1) {
      }
      uint64_t v;
      ssize_t n = read(efd, &v, sizeof v);
      (void)n;
   }
   {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
   }
   cv.notify_one();
   worker.join();
   close(efd);
}

void
Sizes(benchmark::internal::Benchmark *b)
{
   for (int64_t size : {4096, 65536}) {
      for (int64_t w : {0, 1}) {
         b->Args({size, w});
      }
   }
}

}  // namespace

BENCHMARK(BM_Iocp)->Name("iocp/pq")->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_PollEvent)->Name("pollEvent/pq")->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_Uring)->Name("uring/ref")->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_Worker)->Name("worker/pq")->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_Threads)->Name("threads/ref")->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_BounceOurs)->Name("bounce/pq")->UseRealTime();
BENCHMARK(BM_BounceRef)->Name("bounce/ref")->UseRealTime();
BENCHMARK(BM_PoolOurs)->Name("pool/pq")->UseRealTime();
BENCHMARK(BM_PoolRef)->Name("pool/ref")->UseRealTime();
