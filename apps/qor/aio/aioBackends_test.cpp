/*
 * aioBackends_test.cpp --
 *
 *    Tests of the VM process's I/O back ends on an unbuffered (O_DIRECT)
 *    file: randomized transfers against a shadow copy (asynchronous ones
 *    from several threads, synchronous ones and a file in synchronous
 *    mode), read-modify-writes, the end of the file, ordering of
 *    overlapping partial-sector writes, and each back end's own rules.
 */
#include "qor/aio/aioBackends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/platError.h"
#include "pollDefault/poll.h"
#include "qor/aio/aioConsts.h"
#include "qor/workerPool.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

// Unbuffered access is what makes the alignment of offset, length and memory matter, so the odd
// ranges used below cannot go straight to the file. A test that needs a write to be refused opens
// with its own flags instead.
constexpr uint32_t kOpenFlags =
   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNBUFFERED;

// A zeroed, page-aligned buffer. The allocation is at least one page, so Aligned(100) still has
// 4096 bytes behind it, though only the first 100 are cleared. The destructor frees the memory,
// which is why copying is deleted.
struct Aligned {
   explicit Aligned(size_t n) : size(n)
   {
      EXPECT_EQ(posix_memalign(&data, 4096, n < 4096 ? 4096 : n), 0);
      memset(data, 0, n);
   }
   ~Aligned() { free(data); }
   Aligned(const Aligned &) = delete;
   uint8_t *bytes() { return static_cast<uint8_t *>(data); }
   void *data = nullptr;
   size_t size;
};

/* What one callback saw. */
struct Outcome {
   // A count and not a flag, so that a second callback for the same request shows up. Being
   // atomic, it makes Outcome neither copyable nor movable: vectors of outcomes get their full
   // size at construction, and the addresses handed out as client data stay valid.
   std::atomic<int> calls{0};
   uint64_t bytes = 0;
   AioMgrError result = 0;
   std::thread::id thread;
};

// Raises calls last. Waiting threads poll calls and then read the plain fields without a lock, so
// any field stored after the increment could be read too early.
void
Record(void *clientData, void *, uint64_t bytes, AioMgrError result)
{
   Outcome *o = static_cast<Outcome *>(clientData);
   o->bytes = bytes;
   o->result = result;
   o->thread = std::this_thread::get_id();
   o->calls++;
}

// Runs the sha256sum tool through the shell and keeps the first 64 characters, the hex digest. The
// path is put between single quotes, so it must contain none. A command that fails gives a shorter
// or empty string instead of an error.
std::string
Sha256Of(const std::string &path)
{
   std::string cmd = "sha256sum '" + path + "'";
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return "";
   }
   char buf[65] = {};
   size_t n = fread(buf, 1, 64, p);
   pclose(p);
   return std::string(buf, n);
}

// Runs each TEST_P once per back end, the parameter being its operations table. A test calls Open
// first. If it closes the file itself it must set file_ to nullptr, or TearDown closes it a second
// time.
class AioBackendTest : public ::testing::TestWithParam<const AioMgrOps *> {
protected:
   void SetUp() override
   {
      UserSync_Init();
      VThread_Init(VTHREAD_INVALID_ID, "main");
      WorkerPool_Exit();   // a pool of an earlier test completes on a loop that has gone
      Poll_InitDefault();
      ops_ = GetParam();
      if (ops_ == &aioWorkerOps) {
         /* Several workers, so that writes of one file meet. */
         Config_InstallLayers(nullptr);
         // The count has to be in the configuration before the back end is enabled. With the empty
         // configuration installed above, no disks are found and the computed share would be 1, so
         // writes would have no second worker to meet.
         Config_SetLong(8, AIOWORKER_CFG_THREADS);
         ASSERT_TRUE(AioWorker_Enable());
      } else if (ops_ == &aioPollEventOps) {
         ASSERT_TRUE(AioPollEvent_Enable());
      } else {
         // The completion-port back end has no enable function of its own and is registered with
         // the manager directly, so TearDown unregisters it the same way.
         ASSERT_TRUE(AioMgr_Register(ops_));
      }
      path_ = root_.path("disk.img");
   }
   void TearDown() override
   {
      // The file goes first, while its back end, the worker pool and the poll loop still exist.
      // The steps after it undo SetUp in reverse.
      if (file_ != nullptr) {
         AioMgr_Close(file_);
      }
      // The override belongs to the back end and not to a file, so it would otherwise carry over
      // into the next test.
      AioIocp_SetNoScatterGather(false);
      AioPollEvent_SetNoScatterGather(false);
      if (ops_ == &aioWorkerOps) {
         AioWorker_Disable();
         WorkerPool_Exit();
         Config_Exit();
      } else if (ops_ == &aioPollEventOps) {
         AioPollEvent_Disable();
      } else {
         AioMgr_Unregister(ops_);
      }
      Poll_Exit();
   }

   /* Creates the file with these bytes (buffered) and opens it unbuffered. */
   void Open(const std::vector<uint8_t> &contents)
   {
      {
         // The inner scope closes the stream, which flushes the bytes to the file before it is
         // opened unbuffered. Truncating lets a test call Open repeatedly on the same path without
         // leftovers from the previous round.
         std::ofstream out(path_, std::ios::binary | std::ios::trunc);
         out.write(reinterpret_cast<const char *>(contents.data()), (std::streamsize)contents.size());
      }
      ASSERT_EQ(AioMgr_Open(&file_, path_.c_str(), kOpenFlags, FILEIO_OPEN, ops_->name),
                AIOMGR_SUCCESS);
   }

   // Runs the poll loop on the calling thread until cond holds, and gives up after 120 seconds. It
   // must be called on the thread whose loop delivers the callbacks. cond is tested before the
   // deadline, so a condition already true returns without a pass, and one met during the last
   // pass still counts.
   template <class F>
   bool PumpUntil(F cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 5000, nullptr);
      }
      return true;
   }

   /* A synchronous transfer of one buffer; its result. */
   AioMgrError Sync(bool isWrite, void *buffer, uint64_t offset, uint64_t length)
   {
      // Without a callback the queue call itself waits and returns the transfer's result, so
      // success here is AIOMGR_SUCCESS and not AIOMGR_ACCEPTED. The element's length has 32 bits,
      // so length must stay below 4 GiB.
      AioMgrIovec e = {buffer, (uint32_t)length};
      return AioMgr_Queue(file_, &e, 1, isWrite, offset, length, nullptr, nullptr, nullptr);
   }

   /* An asynchronous transfer, pumped to its callback; the outcome. */
   void Async(bool isWrite, void *buffer, uint64_t offset, uint64_t length, Outcome *o)
   {
      // The callback runs on this thread inside PumpUntil. The outcome must be a fresh one: with
      // calls already above 0 the wait would end at once, before the transfer is done. A failed
      // ASSERT leaves only this helper, and the test goes on.
      AioMgrIovec e = {buffer, (uint32_t)length};
      ASSERT_EQ(AioMgr_Queue(file_, &e, 1, isWrite, offset, length, nullptr, Record, o),
                AIOMGR_ACCEPTED);
      ASSERT_TRUE(PumpUntil([o] { return o->calls.load() > 0; }));
   }

   // Reads through an ordinary buffered stream. The tests close the unbuffered file before they
   // look at its contents this way.
   std::vector<uint8_t> FileBytes()
   {
      std::ifstream in(path_, std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
   }

   const AioMgrOps *ops_ = nullptr;
   TempRoot root_;
   std::string path_;
   AioMgrFile *file_ = nullptr;
};

/* One random request of a batch: its range, buffers and the expected bytes. */
struct RandomOp {
   bool isWrite;
   uint64_t offset;
   uint64_t length;
   // Owns the memory that the elements of list point into, so it must live until the callback has
   // run.
   std::vector<std::unique_ptr<Aligned>> pieces;
   std::vector<AioMgrIovec> list;
   // The request's bytes as one flat run, filled for writes only. Reads are compared with the
   // shadow copy instead.
   std::vector<uint8_t> expect;
   Outcome outcome;
};

/*
 * Builds a request over [offset, offset + length) split into 1 to 40
 * elements, page-aligned or not; a write takes its bytes from rng.
 */
void
MakeOp(std::mt19937 &rng, RandomOp *op, bool pageAligned)
{
   // The caller sets isWrite, offset and length beforehand. The element count is capped at the
   // length so that no element is empty. For an aligned request it is the number of pages, which
   // requires a length that is a nonzero multiple of 4096.
   int n = 1 + (int)(rng() % 40);
   if ((uint64_t)n > op->length) {
      n = (int)op->length;
   }
   if (pageAligned) {
      n = (int)(op->length / 4096);
   }
   uint64_t left = op->length;
   for (int i = 0; i < n; i++) {
      // Each random part leaves at least one byte for every element still to come, and the last
      // takes the rest. With 10 bytes in 3 elements the first gets 1 to 8; if it gets 8, the
      // second must get 1 and the third the final 1.
      uint64_t part = i == n - 1 ? left : (pageAligned ? 4096 : 1 + rng() % (left - (n - i - 1)));
      if (!pageAligned && part > left - (uint64_t)(n - i - 1)) {
         part = left - (uint64_t)(n - i - 1);
      }
      // The 64 spare bytes make room for the skew, which is at most 63. The skew moves the element
      // off its page boundary, so the memory is as misaligned as the file range.
      auto piece = std::make_unique<Aligned>((size_t)part + 64);
      size_t skew = pageAligned ? 0 : rng() % 64;
      op->list.push_back({piece->bytes() + skew, (uint32_t)part});
      // Moving the pointer does not move the buffer, so the address already stored in list stays
      // good.
      op->pieces.push_back(std::move(piece));
      left -= part;
   }
   if (op->isWrite) {
      // The data is generated flat and then dealt out over the elements, so expect can later be
      // copied into the shadow in one step, however the request was split.
      op->expect.resize(op->length);
      for (auto &b : op->expect) {
         b = (uint8_t)rng();
      }
      size_t at = 0;
      for (AioMgrIovec &e : op->list) {
         memcpy(e.base, op->expect.data() + at, e.length);
         at += e.length;
      }
   }
}

// Joins the elements in list order into one run, which makes a scattered read comparable with a
// flat range of the shadow.
std::vector<uint8_t>
Gather(const RandomOp &op)
{
   std::vector<uint8_t> got;
   for (const AioMgrIovec &e : op.list) {
      const uint8_t *p = static_cast<const uint8_t *>(e.base);
      got.insert(got.end(), p, p + e.length);
   }
   return got;
}

}  // namespace

// Three threads send batches to their own 256 KiB regions while this thread runs the poll loop.
// After they are joined, this thread sends synchronous requests over the whole file. Each write is
// mirrored in the shadow and each read is checked against it; at the end the closed file must hash
// the same as the shadow.
TEST_P(AioBackendTest, RandomTransfersMatchAShadowCopy)
{
   const uint64_t kRegion = 256 * 1024;
   const int kThreads = 3;
   const uint64_t kSize = kRegion * kThreads;
   std::vector<uint8_t> shadow(kSize);
   std::mt19937 seed(1234);
   for (auto &b : shadow) {
      b = (uint8_t)seed();
   }
   Open(shadow);
   std::mutex shadowLock;
   std::atomic<int> badThreads{0};
   std::atomic<int> mismatches{0};
   std::atomic<int> finished{0};
   std::thread::id mainId = std::this_thread::get_id();

   /* Each thread owns a region and sends batches of disjoint asynchronous requests. */
   auto worker = [&](int t) {
      // One generator per thread, since a generator must not be shared without a lock. Fixed seeds
      // give the same requests on every run; only their timing varies.
      std::mt19937 rng(99 + t);
      for (int batch = 0; batch < 12; batch++) {
         std::vector<std::unique_ptr<RandomOp>> ops;
         uint64_t at = kRegion * (uint64_t)t + rng() % 1024;
         while (ops.size() < 8) {
            auto op = std::make_unique<RandomOp>();
            op->isWrite = rng() % 2 == 0;
            bool aligned = rng() % 3 == 0;
            if (aligned) {
               // Rounds up to the next page: 5000 becomes 9095 / 4096 = 2 pages, that is 8192. An
               // offset already on a page boundary stays.
               at = (at + 4095) / 4096 * 4096;
               op->length = 4096 * (1 + rng() % 40);
            } else {
               op->length = 1 + rng() % 9000;
            }
            // A request that would leave the thread's region ends the batch early. The first
            // always fits: it starts at 4096 at the latest and has at most 40 pages, so it ends by
            // 167936 of 262144. No batch is empty.
            if (at + op->length > kRegion * (uint64_t)(t + 1)) {
               break;
            }
            op->offset = at;
            // The gap is 0 to 699 bytes. Ranges of a batch never overlap, yet neighbours can share
            // a sector, so partial-sector writes in flight together must not undo each other.
            at += op->length + rng() % 700;
            MakeOp(rng, op.get(), aligned);
            ops.push_back(std::move(op));
         }
         // The whole batch is queued before anything is waited for, so that its requests are in
         // flight together.
         for (auto &op : ops) {
            AioMgrError r = AioMgr_Queue(file_, op->list.data(), (int)op->list.size(), op->isWrite,
                                         op->offset, op->length, nullptr, Record, &op->outcome);
            EXPECT_EQ(r, AIOMGR_ACCEPTED);
         }
         for (auto &op : ops) {
            // These threads only yield. The callbacks come from the main thread, which is inside
            // PumpUntil below.
            while (op->outcome.calls.load() == 0) {
               std::this_thread::yield();
            }
            EXPECT_EQ(op->outcome.calls.load(), 1);
            EXPECT_EQ(op->outcome.result, AIOMGR_SUCCESS);
            EXPECT_EQ(op->outcome.bytes, op->length);
            if (op->outcome.thread != mainId) {
               badThreads++;
            }
            std::lock_guard<std::mutex> hold(shadowLock);
            // The ranges within a batch are disjoint, so a read can only see what earlier batches
            // left behind. It therefore does not matter in which order this loop applies the
            // writes and checks the reads.
            if (op->isWrite) {
               memcpy(shadow.data() + op->offset, op->expect.data(), op->length);
            } else if (Gather(*op) != std::vector<uint8_t>(shadow.begin() + (long)op->offset,
                                                            shadow.begin() +
                                                               (long)(op->offset + op->length))) {
               mismatches++;
            }
         }
      }
      finished++;
   };
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back(worker, t);
   }
   // Pumping has to come before the joins. The threads wait for callbacks that run on this
   // thread's loop, so joining first would block both sides.
   ASSERT_TRUE(PumpUntil([&] { return finished.load() == kThreads; }));
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(badThreads.load(), 0) << "asynchronous callbacks off the poll loop's thread";
   EXPECT_EQ(mismatches.load(), 0);

   /* Synchronous requests, without a callback and in synchronous mode with one. */
   std::mt19937 rng(7);
   // Direction, alignment and mode follow i modulo 2, 5 and 3. These have no common factor, so
   // every combination comes up once in 30 requests and twice in the 60.
   for (int i = 0; i < 60; i++) {
      RandomOp op;
      op.isWrite = i % 2 == 0;
      op.length = 1 + rng() % 20000;
      op.offset = rng() % (kSize - op.length);
      bool aligned = i % 5 == 0;
      if (aligned) {
         op.offset &= ~4095ull;
         op.length = 4096 * (1 + rng() % 4);
      }
      MakeOp(rng, &op, aligned);
      bool syncMode = i % 3 == 0;
      // In synchronous mode the callback runs on the calling thread before the queue call returns.
      // That is why the checks below expect one call and this thread's id without any pumping.
      if (syncMode) {
         AioMgr_SetHint(file_, true);
      }
      AioMgrError r = AioMgr_Queue(file_, op.list.data(), (int)op.list.size(), op.isWrite,
                                   op.offset, op.length, nullptr, syncMode ? Record : nullptr,
                                   &op.outcome);
      if (syncMode) {
         AioMgr_SetHint(file_, false);
         // With a callback the return value says only that the request was taken, and the result
         // goes to the callback. Without one the return value is the result.
         EXPECT_EQ(r, AIOMGR_ACCEPTED);
         EXPECT_EQ(op.outcome.calls.load(), 1);
         EXPECT_EQ(op.outcome.thread, mainId);
         EXPECT_EQ(op.outcome.bytes, op.length);
      } else {
         EXPECT_EQ(r, AIOMGR_SUCCESS);
      }
      if (op.isWrite) {
         memcpy(shadow.data() + op.offset, op.expect.data(), op.length);
      } else {
         EXPECT_TRUE(Gather(op) == std::vector<uint8_t>(shadow.begin() + (long)op.offset,
                                                         shadow.begin() +
                                                            (long)(op.offset + op.length)))
            << "read " << i;
      }
   }
   EXPECT_FALSE(AioMgr_QueryState(file_));
   AioMgr_Close(file_);
   file_ = nullptr;

   std::string shadowPath = root_.path("shadow.bin");
   {
      std::ofstream out(shadowPath, std::ios::binary);
      out.write(reinterpret_cast<const char *>(shadow.data()), (std::streamsize)shadow.size());
   }
   std::string want = Sha256Of(shadowPath);
   // Without this check, two failed runs of the tool would compare equal as empty strings.
   ASSERT_EQ(want.size(), 64u);
   EXPECT_EQ(Sha256Of(path_), want);
}

TEST_P(AioBackendTest, PartialSectorWritesAreReadModifyWrites)
{
   struct Case {
      const char *what;
      size_t fileSize;
      uint64_t offset;
      uint64_t length;
   };
   // The ranges are chosen around multiples of 512: bytes 500 to 529 straddle 512, and bytes 1020
   // to 1059 straddle both 1024 and the old end at 1030. In the empty file nothing precedes the
   // write, so bytes 0 to 2 must come out as zero.
   const Case cases[] = {
      {"one byte at 10", 4096, 10, 1},
      {"100 bytes at 10", 4096, 10, 100},
      {"across a sector boundary", 4096, 500, 30},
      {"extending the file", 1030, 1020, 40},
      {"into an empty file", 0, 3, 5},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> before(c.fileSize);
      for (size_t i = 0; i < before.size(); i++) {
         // The pattern repeats only after 256 bytes, so old data put back at a slightly wrong
         // place is noticed.
         before[i] = (uint8_t)(i * 13 + 5);
      }
      Open(before);
      Aligned data(c.length);
      memset(data.data, 0xEE, c.length);
      Outcome o;
      Async(true, data.data, c.offset, c.length, &o);
      EXPECT_EQ(o.calls.load(), 1);
      EXPECT_EQ(o.result, AIOMGR_SUCCESS);
      EXPECT_EQ(o.bytes, c.length);
      AioMgr_Close(file_);
      file_ = nullptr;
      std::vector<uint8_t> after = FileBytes();
      std::vector<uint8_t> expect = before;
      // Growing fills with zeros. Offset 3 and length 5 on an empty file give 8 expected bytes,
      // three zeros and then the data.
      if (expect.size() < c.offset + c.length) {
         expect.resize(c.offset + c.length, 0);
      }
      memset(expect.data() + c.offset, 0xEE, c.length);
      // Unbuffered writes go out in whole sectors, so the file may end beyond the data and only
      // the common prefix is compared. The check also keeps std::equal, which takes its length
      // from expect, from running past the end of after.
      ASSERT_GE(after.size(), expect.size());
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), after.begin()));
      /* The written sectors' bytes beyond the data read back as zero. */
      for (size_t i = expect.size(); i < after.size(); i++) {
         ASSERT_EQ(after[i], 0) << "at " << i;
      }
   }
}

TEST_P(AioBackendTest, AReadPastTheEndOfTheFileReportsNoByte)
{
   Open(std::vector<uint8_t>(1030, 0x11));
   Aligned buf(100);
   memset(buf.data, 0x77, 100);
   Outcome o;
   // The file ends at 1030 and the read starts at 1032, inside the same 512-byte block that begins
   // at 1024. Reading that block still yields bytes 1024 to 1029, and none of these may be counted
   // towards the request.
   Async(false, buf.data, 1032, 100, &o);
   EXPECT_EQ(o.bytes, 0u);
   EXPECT_NE(o.bytes, 100u);
   if (ops_ == &aioWorkerOps) {
      /* A blocking read reports all of its bytes or none: this one failed. */
      EXPECT_EQ(o.result, (AioMgrError)AIOMGR_EOF);
      return;
   }
   /* A read that ends beyond the end gets the bytes that are there. */
   Outcome tail;
   // Of the range 1000 to 1099 only 1000 to 1029 exist, so 30 bytes are reported and the last
   // lands at index 29.
   Async(false, buf.data, 1000, 100, &tail);
   EXPECT_EQ(tail.bytes, 30u);
   EXPECT_EQ(buf.bytes()[29], 0x11);
}

TEST_P(AioBackendTest, OverlappingPartialSectorWritesInFlightTogetherBothLand)
{
   // Both writes lie in the first sector, at bytes 10 to 19 and 100 to 109. Each has to read the
   // sector, patch it and write it back; if both read before either wrote, the later write would
   // erase the earlier one. The outcome depends on timing, hence the 20 rounds.
   for (int round = 0; round < 20; round++) {
      Open(std::vector<uint8_t>(8192, 0x00));
      Aligned a(10), b(10), r(512);
      memset(a.data, 'A', 10);
      memset(b.data, 'B', 10);
      AioMgrIovec ea = {a.data, 10}, eb = {b.data, 10}, er = {r.data, 512};
      Outcome oa, ob, orr;
      ASSERT_EQ(AioMgr_Queue(file_, &ea, 1, true, 10, 10, nullptr, Record, &oa), AIOMGR_ACCEPTED);
      ASSERT_EQ(AioMgr_Queue(file_, &eb, 1, true, 100, 10, nullptr, Record, &ob), AIOMGR_ACCEPTED);
      ASSERT_EQ(AioMgr_Queue(file_, &er, 1, false, 0, 512, nullptr, Record, &orr),
                AIOMGR_ACCEPTED);
      ASSERT_TRUE(PumpUntil([&] {
         return oa.calls.load() == 1 && ob.calls.load() == 1 && orr.calls.load() == 1;
      }));
      // Only the count of the concurrent read is checked, not which of the two writes it saw.
      EXPECT_EQ(orr.bytes, 512u);
      AioMgr_Close(file_);
      file_ = nullptr;
      std::vector<uint8_t> after = FileBytes();
      ASSERT_GE(after.size(), 512u);
      EXPECT_EQ(std::string(after.begin() + 10, after.begin() + 20), std::string(10, 'A'));
      EXPECT_EQ(std::string(after.begin() + 100, after.begin() + 110), std::string(10, 'B'));
   }
}

TEST_P(AioBackendTest, LongListsAreCopiedAndLargePageRunsGoOutWhole)
{
   const size_t kPages = 40;
   Open(std::vector<uint8_t>(kPages * 4096 * 2, 0));
   /* 40 page-aligned elements: copied list, allocated segment array (scatter/gather). */
   std::vector<std::unique_ptr<Aligned>> pages;
   std::vector<AioMgrIovec> list;
   for (size_t i = 0; i < kPages; i++) {
      pages.push_back(std::make_unique<Aligned>(4096));
      // Every page gets its own value from 1 to 40. None is 0, the file's initial content, so a
      // page that was not written or went to the wrong place stands out.
      memset(pages.back()->data, (int)(i + 1), 4096);
      list.push_back({pages.back()->data, 4096});
   }
   Outcome o;
   ASSERT_EQ(AioMgr_Queue(file_, list.data(), (int)list.size(), true, 4096, kPages * 4096, nullptr,
                          Record, &o),
             AIOMGR_ACCEPTED);
   /* The caller's list is its own again at once. */
   std::vector<AioMgrIovec> saved = list;
   // Clears the elements while the request may still be in flight; a back end still using the
   // caller's array would find null buffers. This applies to the list only: the page buffers must
   // stay untouched until the callback.
   for (AioMgrIovec &e : list) {
      e = {nullptr, 0};
   }
   ASSERT_TRUE(PumpUntil([&] { return o.calls.load() == 1; }));
   EXPECT_EQ(o.result, AIOMGR_SUCCESS);
   EXPECT_EQ(o.bytes, kPages * 4096);
   Aligned back(kPages * 4096);
   // Reads back into a single buffer, so the check does not depend on the split used for writing.
   ASSERT_EQ(Sync(false, back.data, 4096, kPages * 4096), AIOMGR_SUCCESS);
   for (size_t i = 0; i < kPages; i++) {
      ASSERT_EQ(back.bytes()[i * 4096], (uint8_t)(i + 1));
      ASSERT_EQ(back.bytes()[i * 4096 + 4095], (uint8_t)(i + 1));
   }
}

/* The sector size is measured on a file's first request, which several threads may send at once. */
TEST_P(AioBackendTest, TheFirstRequestsOfAFileMayComeFromSeveralThreadsAtOnce)
{
   const int kThreads = 8;
   std::vector<uint8_t> contents(kThreads * 8192);
   for (size_t i = 0; i < contents.size(); i++) {
      contents[i] = (uint8_t)(i * 7 + 3);
   }
   Open(contents);
   std::vector<std::unique_ptr<Aligned>> bufs;
   std::vector<Outcome> outcomes(kThreads);
   for (int t = 0; t < kThreads; t++) {
      bufs.push_back(std::make_unique<Aligned>(8192));
   }
   // ready and go form a starting gate. All eight threads exist and spin before any may queue,
   // which makes their first requests meet as closely as possible.
   std::atomic<int> ready{0};
   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         ready++;
         while (!go.load()) {
            std::this_thread::yield();
         }
         /* Not sector-aligned: the request is shaped by the sector size. */
         AioMgrIovec e = {bufs[(size_t)t]->data, 5000};
         EXPECT_EQ(AioMgr_Queue(file_, &e, 1, false, (uint64_t)t * 8192 + 100, 5000, nullptr,
                                Record, &outcomes[(size_t)t]),
                   AIOMGR_ACCEPTED);
      });
   }
   while (ready.load() != kThreads) {
      std::this_thread::yield();
   }
   go = true;
   // Joining before pumping works here, because the threads only queue and do not wait for their
   // callbacks.
   for (std::thread &t : threads) {
      t.join();
   }
   ASSERT_TRUE(PumpUntil([&] {
      for (const Outcome &o : outcomes) {
         if (o.calls.load() == 0) {
            return false;
         }
      }
      return true;
   }));
   for (int t = 0; t < kThreads; t++) {
      const Outcome &o = outcomes[(size_t)t];
      EXPECT_EQ(o.result, AIOMGR_SUCCESS) << t;
      EXPECT_EQ(o.bytes, 5000u) << t;
      const uint8_t *want = contents.data() + t * 8192 + 100;
      EXPECT_EQ(memcmp(bufs[(size_t)t]->data, want, 5000), 0) << t;
   }
}

INSTANTIATE_TEST_SUITE_P(Backends, AioBackendTest, ::testing::Values(&aioIocpOps, &aioPollEventOps, &aioWorkerOps),
                         [](const ::testing::TestParamInfo<const AioMgrOps *> &i) {
                            // The back end's name becomes part of the test's name. Google Test
                            // requires such names to be unique and to consist of letters, digits
                            // and underscores.
                            return std::string(i.param->name);
                         });

/* ---- The completion-port back end's own rules ---- */

class AioIocpTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      UserSync_Init();
      VThread_Init(VTHREAD_INVALID_ID, "main");
      Poll_InitDefault();
      ASSERT_TRUE(AioMgr_Register(&aioIocpOps));
      path_ = root_.path("disk.img");
      // The stream is a temporary that is closed at the end of this statement, so the 1 MiB, or
      // 256 pages, is in the file before the open below.
      std::ofstream(path_, std::ios::binary) << std::string(1 << 20, '\0');
      ASSERT_EQ(AioMgr_Open(&file_, path_.c_str(), kOpenFlags, FILEIO_OPEN, AIOIOCP_NAME),
                AIOMGR_SUCCESS);
   }
   void TearDown() override
   {
      AioMgr_Close(file_);
      AioIocp_SetNoScatterGather(false);
      AioMgr_Unregister(&aioIocpOps);
      Poll_Exit();
   }
   TempRoot root_;
   std::string path_;
   AioMgrFile *file_ = nullptr;
};

TEST_F(AioIocpTest, AtMostTheLimitAreInFlightAndTheRestQueue)
{
   const int n = 200;
   std::vector<std::unique_ptr<Aligned>> bufs;
   std::vector<Outcome> outcomes(n);
   // Queues 200 requests without running the loop, so they pile up against the limit. Each needs
   // its own buffer and outcome until its callback.
   for (int i = 0; i < n; i++) {
      bufs.push_back(std::make_unique<Aligned>(4096));
      AioMgrIovec e = {bufs.back()->data, 4096};
      ASSERT_EQ(AioMgr_Queue(file_, &e, 1, false, (uint64_t)(i % 256) * 4096, 4096, nullptr, Record,
                             &outcomes[(size_t)i]),
                AIOMGR_ACCEPTED);
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
   auto all = [&] {
      for (const Outcome &o : outcomes) {
         if (o.calls.load() != 1) {
            return false;
         }
      }
      return true;
   };
   while (!all() && std::chrono::steady_clock::now() < deadline) {
      Poll_LoopOnce(POLL_CS_MAIN, 5000, nullptr);
   }
   ASSERT_TRUE(all());
   AioBackendStats s;
   AioIocp_GetStats(&s);
   EXPECT_LE(s.inFlightPeak, AIOIOCP_DEFAULT_IN_FLIGHT);
   EXPECT_GE(s.inFlightPeak, 1u);
   EXPECT_EQ(s.inFlight, 0u);
   // This is an absolute count and not a difference, so when several tests share a process it
   // relies on the counters starting over with each registration.
   EXPECT_EQ(s.sectorMeasures, 1u) << "the sector size is measured once per file";
}

TEST_F(AioIocpTest, TheNoScatterGatherRuleSendsPageRunsThroughOtherPaths)
{
   struct Case {
      bool noScatterGather;
      bool expectScatterGather;
   };
   // The same two-page write is sent with the rule on and off. Offset, length and both buffers are
   // page-aligned, so only the override decides the path, and the data must arrive either way.
   for (const Case c : {Case{true, false}, Case{false, true}}) {
      AioIocp_SetNoScatterGather(c.noScatterGather);
      AioBackendStats before, after;
      AioIocp_GetStats(&before);
      Aligned a(4096), b(4096);
      memset(a.data, 1, 4096);
      memset(b.data, 2, 4096);
      AioMgrIovec list[2] = {{a.data, 4096}, {b.data, 4096}};
      EXPECT_EQ(AioMgr_Queue(file_, list, 2, true, 8192, 8192, nullptr, nullptr, nullptr),
                AIOMGR_SUCCESS);
      // Taken before the read-back, so that only the write enters the difference.
      AioIocp_GetStats(&after);
      EXPECT_EQ(after.scatterGatherCount - before.scatterGatherCount,
                c.expectScatterGather ? 1u : 0u);
      Aligned back(8192);
      AioMgrIovec one = {back.data, 8192};
      EXPECT_EQ(AioMgr_Queue(file_, &one, 1, false, 8192, 8192, nullptr, nullptr, nullptr),
                AIOMGR_SUCCESS);
      EXPECT_EQ(back.bytes()[0], 1);
      EXPECT_EQ(back.bytes()[8191], 2);
   }
}

/* ---- The poll-event back end's own rules ---- */

class AioPollEventTest : public ::testing::Test {
protected:
   // Leaves the file closed, because the tests open it with different access flags.
   void SetUp() override
   {
      UserSync_Init();
      VThread_Init(VTHREAD_INVALID_ID, "main");
      Poll_InitDefault();
      ASSERT_TRUE(AioPollEvent_Enable());
      path_ = root_.path("disk.img");
      std::ofstream(path_, std::ios::binary) << std::string(1 << 20, '\0');
   }
   void TearDown() override
   {
      if (file_ != nullptr) {
         AioMgr_Close(file_);
      }
      AioPollEvent_Disable();
      Poll_Exit();
   }
   void Open(uint32_t flags)
   {
      ASSERT_EQ(AioMgr_Open(&file_, path_.c_str(), flags, FILEIO_OPEN, AIOPOLLEVENT_NAME),
                AIOMGR_SUCCESS);
   }
   /* Queues n asynchronous page reads without running the poll loop. */
   void QueueReads(int n, std::vector<std::unique_ptr<Aligned>> *bufs, std::vector<Outcome> *out)
   {
      // out must already have at least n elements. As the loop does not run, no completion is
      // collected in between and every shared event given to a request stays taken.
      for (int i = 0; i < n; i++) {
         bufs->push_back(std::make_unique<Aligned>(4096));
         AioMgrIovec e = {bufs->back()->data, 4096};
         ASSERT_EQ(AioMgr_Queue(file_, &e, 1, false, (uint64_t)i * 4096, 4096, nullptr, Record,
                                &(*out)[(size_t)i]),
                   AIOMGR_ACCEPTED);
      }
   }
   TempRoot root_;
   std::string path_;
   AioMgrFile *file_ = nullptr;
};

TEST_F(AioPollEventTest, TheEleventhRequestWaitsForASharedEventAndGoesWhenOneIsFreed)
{
   Open(kOpenFlags);
   std::vector<std::unique_ptr<Aligned>> bufs;
   std::vector<Outcome> out(11);
   QueueReads(11, &bufs, &out);
   AioBackendStats s;
   AioPollEvent_GetStats(&s);
   // Eleven requests with one waiting means ten shared events. The count is exact even if the disk
   // finishes early, because an event is freed only when its completion is collected.
   EXPECT_EQ(s.eventWaits, 1u);
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
   auto all = [&] {
      for (const Outcome &o : out) {
         if (o.calls.load() != 1) {
            return false;
         }
      }
      return true;
   };
   while (!all() && std::chrono::steady_clock::now() < deadline) {
      Poll_LoopOnce(POLL_CS_MAIN, 5000, nullptr);
   }
   ASSERT_TRUE(all());
   for (const Outcome &o : out) {
      EXPECT_EQ(o.result, AIOMGR_SUCCESS);
      EXPECT_EQ(o.bytes, 4096u);
   }
   EXPECT_FALSE(AioMgr_QueryState(file_));
}

TEST_F(AioPollEventTest, AWaitFinishesEveryRequestWithoutThePollLoop)
{
   Open(kOpenFlags);
   std::vector<std::unique_ptr<Aligned>> bufs;
   std::vector<Outcome> out(11);
   QueueReads(11, &bufs, &out);
   // Also covers the eleventh request, which had no event when it was queued: the wait has to
   // collect finished requests, start the waiting one and run all callbacks on this thread.
   EXPECT_EQ(AioMgr_Wait(file_, true, nullptr), AIOMGR_SUCCESS);
   for (const Outcome &o : out) {
      EXPECT_EQ(o.calls.load(), 1);
      EXPECT_EQ(o.thread, std::this_thread::get_id());
      EXPECT_EQ(o.bytes, 4096u);
   }
   EXPECT_FALSE(AioMgr_QueryState(file_));
}

TEST_F(AioPollEventTest, AnIssueThatFailsIsFinishedWithItsError)
{
   // Opened without write access, so that a write is refused when it is issued. The request has
   // already been accepted by then, so the error must reach the callback, once and with no bytes.
   Open(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED);
   Aligned buf(4096);
   AioMgrIovec e = {buf.data, 4096};
   Outcome o;
   ASSERT_EQ(AioMgr_Queue(file_, &e, 1, true, 0, 4096, nullptr, Record, &o), AIOMGR_ACCEPTED);
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
   while (o.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      Poll_LoopOnce(POLL_CS_MAIN, 5000, nullptr);
   }
   ASSERT_EQ(o.calls.load(), 1);
   EXPECT_EQ(o.result, AioMgr_MakeErrorFromSystem(ERROR_ACCESS_DENIED));
   EXPECT_EQ(o.bytes, 0u);
   EXPECT_FALSE(AioMgr_QueryState(file_));
   /* The same without a callback: the caller gets the error. */
   EXPECT_EQ(AioMgr_Queue(file_, &e, 1, true, 0, 4096, nullptr, nullptr, nullptr),
             AioMgr_MakeErrorFromSystem(ERROR_ACCESS_DENIED));
}

TEST_F(AioPollEventTest, SynchronousRequestsReturnWhileTheCollectorRuns)
{
   Open(kOpenFlags);
   std::atomic<bool> done{false};
   std::atomic<int> syncOk{0};
   std::thread syncer([&] {
      Aligned b(512 + 64);
      for (int i = 0; i < 200; i++) {
         // Memory 3 bytes off alignment and 100 bytes of length force the partial-sector path. The
         // offsets run from 512000 to 512199, so every range stays within one 512-byte block,
         // which is also the start of page 125 that the main thread reads.
         AioMgrIovec e = {b.bytes() + 3, 100};
         if (AioMgr_Queue(file_, &e, 1, i % 2 == 0, 512 * 1000 + (uint64_t)i, 100, nullptr, nullptr,
                          nullptr) == AIOMGR_SUCCESS) {
            syncOk++;
         }
      }
      done = true;
   });
   std::vector<std::unique_ptr<Aligned>> bufs;
   std::vector<Outcome> out(400);
   int queued = 0;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
   while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      // Feeds at most one read per pass, up to the 400 outcomes available. After that the loop
      // runs on alone, so completions are still being collected while the other thread waits for
      // its own.
      if (queued < 400) {
         bufs.push_back(std::make_unique<Aligned>(4096));
         AioMgrIovec e = {bufs.back()->data, 4096};
         AioMgr_Queue(file_, &e, 1, false, (uint64_t)(queued % 200) * 4096, 4096, nullptr, Record,
                      &out[(size_t)queued]);
         queued++;
      }
      Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
   }
   syncer.join();
   EXPECT_EQ(syncOk.load(), 200);
   // Finishes the reads still outstanding when the other thread was done, before their buffers and
   // outcomes go out of scope.
   EXPECT_EQ(AioMgr_Wait(file_, true, nullptr), AIOMGR_SUCCESS);
   for (int i = 0; i < queued; i++) {
      EXPECT_EQ(out[(size_t)i].calls.load(), 1);
   }
}

/* ---- The worker-thread back end's own rules ---- */

TEST(AioWorkerShareTest, TheThreadShareFollowsTheMachinesDisks)
{
   struct Case {
      const char *what;
      std::vector<std::pair<const char *, const char *>> settings;
      uint32_t share;
   };
   // Worked through: three disks on the second bus and one on the first give 16 + 8 + 4 + 2 + 1 =
   // 31. Six on the second count as five, 16 + 8 + 4 + 2 + 1, plus 1 = 32. With the controller
   // absent its disk drops out, and the CD-ROM counts as one other device: 1 + 1 = 2. The last
   // case would give 17 without the setting.
   const Case cases[] = {
      {"no disks", {}, 1},
      {"three on the second bus, one on the first",
       {{"ide0:0.present", "TRUE"}, {"scsi0.present", "TRUE"}, {"scsi0:0.present", "TRUE"},
        {"scsi0:1.present", "TRUE"}, {"scsi0:2.present", "TRUE"}},
       31},
      {"six on the second bus",
       {{"scsi0.present", "TRUE"}, {"scsi0:0.present", "TRUE"}, {"scsi0:1.present", "TRUE"},
        {"scsi0:2.present", "TRUE"}, {"scsi0:3.present", "TRUE"}, {"scsi0:4.present", "TRUE"},
        {"scsi0:5.present", "TRUE"}},
       32},
      {"a controller that is not present hides its disks",
       {{"scsi1:0.present", "TRUE"}, {"ide1:1.present", "TRUE"},
        {"ide1:1.deviceType", "cdrom-image"}},
       2},
      {"the setting overrides all",
       {{"scsi0.present", "TRUE"}, {"scsi0:0.present", "TRUE"}, {AIOWORKER_CFG_THREADS, "5"}},
       5},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Every case starts from an empty configuration, so the disks of one do not add to the next.
      Config_InstallLayers(nullptr);
      for (const auto &kv : c.settings) {
         // The value comes first and the key is formatted after it, the reverse of the order in
         // the table.
         Config_SetUntyped(kv.second, "%s", kv.first);
      }
      EXPECT_EQ(AioWorker_ThreadShare(), c.share);
      Config_Exit();
   }
}

// A suite of its own so that the tests below run for the worker back end alone. The TEST_P bodies
// of the base suite are not repeated for it.
class AioWorkerTest : public AioBackendTest {};

// Stands in for the positioned read of the bounce path and always fails. The system error is set
// just before returning, because the back end takes its error code from there.
FileIOResult
FailingPread(FileIODescriptor *, void *, size_t, uint64_t, size_t *actual)
{
   if (actual != nullptr) {
      *actual = 0;
   }
   PlatError_SetLast(23);   /* a data error of the device */
   return FILEIO_ERROR;
}

TEST_P(AioWorkerTest, AReadPhaseFailureOtherThanTheEndFailsTheWrite)
{
   Open(std::vector<uint8_t>(4096, 1));
   // The replacement applies to the whole back end, so the old function is kept and put back
   // before the second write.
   AioWorkerPreadFn old = AioWorker_SetPread(FailingPread);
   Aligned data(100);
   // Writing 100 bytes at offset 10 needs the sector's old contents first. Meeting the end of the
   // file there is normal, as when writing into an empty file, but any other error must fail the
   // write with that same error.
   EXPECT_EQ(Sync(true, data.data, 10, 100), AioMgr_MakeErrorFromSystem(23));
   AioWorker_SetPread(old);
   EXPECT_EQ(Sync(true, data.data, 10, 100), AIOMGR_SUCCESS);
}

TEST_P(AioWorkerTest, SynchronousModeDrainsTheFilesRequestsFirst)
{
   Open(std::vector<uint8_t>(1 << 16, 0));
   std::vector<std::unique_ptr<Aligned>> bufs;
   std::vector<Outcome> out(16);
   for (int i = 0; i < 16; i++) {
      bufs.push_back(std::make_unique<Aligned>(4096));
      AioMgrIovec e = {bufs.back()->data, 4096};
      ASSERT_EQ(AioMgr_Queue(file_, &e, 1, true, (uint64_t)i * 4096, 4096, nullptr, Record,
                             &out[(size_t)i]),
                AIOMGR_ACCEPTED);
   }
   // Switching the mode on must return only after all 16 callbacks have run. The test never runs
   // the poll loop itself, so they can only have been delivered within this call.
   AioMgr_SetHint(file_, true);
   for (const Outcome &o : out) {
      EXPECT_EQ(o.calls.load(), 1);
   }
   AioMgr_SetHint(file_, false);
}

INSTANTIATE_TEST_SUITE_P(Worker, AioWorkerTest, ::testing::Values(&aioWorkerOps),
                         [](const ::testing::TestParamInfo<const AioMgrOps *> &i) {
                            return std::string(i.param->name);
                         });
