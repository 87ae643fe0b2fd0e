/*
 * diskCache_test.cpp --
 *
 *    Tests of the block cache under an open disk: warm reads served from
 *    memory, reads and fills in flight beside writes (completions held
 *    back by the memory back end), read-ahead for a sequential reader,
 *    the short last page, refused parameters, reads held behind the
 *    writes before them, the chain refusing or failing I/O (through a
 *    hook on the chain's operation table), and the data of a disk
 *    written and read through the cache against the file.
 */
#include "disklib/diskCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/testHelpers/memExtent.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

class DiskCacheTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      DiskCacheParams &p = DiskLib_Options()->dataCache;
      p.pageSize = 8;
      p.maxSize = 64;   /* eight pages */
      p.minReadAheadSize = 8;
      p.maxReadAheadSize = 0;
   }
   void TearDown() override
   {
      DiskLib_Options()->dataCache.maxSize = 0;
      DiskLib_Exit();
   }

   /* A disk of one memory extent of the given sectors (data i + 1 in sector i's bytes). */
   DiskLibHandle *MemDisk(uint64_t sectors)
   {
      std::string path = root_.path("mem.pqdk");
      EXPECT_TRUE(TestSupport_WriteFile(
         path, "version=1\ncontentId=00000001\nparentContentId=ffffffff\n"
               "createType=\"splitSparse\"\nRW " +
                  std::to_string(sectors) + " SPARSE \"mem-s.pqdk\"\n"));
      MemStore &s = MemExtent_Stores()[root_.path("mem-s.pqdk")];
      s.held.assign(sectors, true);
      s.data.resize(sectors * 512);
      for (uint64_t i = 0; i < sectors; i++) {
         memset(s.data.data() + i * 512, (int)(i + 1), 512);
      }
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_KEEP_CONTENT_ID, nullptr, &h),
                DISKLIBERR_SUCCESS);
      return h;
   }
   MemStore &Store() { return MemExtent_Stores()[root_.path("mem-s.pqdk")]; }
   DiskCacheStats Stats(DiskLibHandle *h)
   {
      DiskCacheStats s;
      DiskCache_GetStats(DiskLib_CacheOf(h), &s);
      return s;
   }

   TempRoot root_;
   MemExtentScope mem_;
};

/*
 * Replaces the QueueIO of a handle's chain while it lives: requests can
 * be refused with an error, and writes held so that the test completes
 * them with a result of its choice.
 */
class ChainHook {
public:
   explicit ChainHook(DiskLibHandle *h) : chain_(DiskLib_ChainOf(h))
   {
      saved_ = static_cast<const DiskChainOps *>(chain_->header.ops);
      ops_ = *saved_;
      ops_.QueueIO = Queue;
      chain_->header.ops = &ops_;
      Current() = this;
   }
   ~ChainHook()
   {
      chain_->header.ops = saved_;
      Current() = nullptr;
   }
   /* Completes the held writes, oldest first, with result. */
   void FinishWrites(DiskLibError result)
   {
      while (!heldWrites.empty()) {
         auto [completion, bytes] = heldWrites.front();
         heldWrites.erase(heldWrites.begin());
         DiskLibIO_CompletePart(completion, bytes, result);
      }
   }

   DiskLibError refuseReads = DISKLIBERR_PENDING;   /* pending: pass on */
   DiskLibError refuseWrites = DISKLIBERR_PENDING;
   bool holdWrites = false;
   std::vector<std::pair<DiskLibCompletion *, uint64_t>> heldWrites;

private:
   static ChainHook *&Current()
   {
      static ChainHook *current;
      return current;
   }
   static DiskLibError Queue(DiskChain *chain, AioMgrRequest *r, DiskLibCompletion *c,
                             uint32_t flags)
   {
      ChainHook *h = Current();
      DiskLibError refusal = r->isWrite != 0 ? h->refuseWrites : h->refuseReads;
      if (refusal != DISKLIBERR_PENDING) {
         return refusal;
      }
      if (r->isWrite != 0 && h->holdWrites) {
         h->heldWrites.push_back({c, r->byteCount});
         return DISKLIBERR_PENDING;
      }
      return h->saved_->QueueIO(chain, r, c, flags);
   }

   DiskChain *chain_;
   const DiskChainOps *saved_;
   DiskChainOps ops_;
};

}  // namespace

TEST_F(DiskCacheTest, WarmReadsComeFromMemory)
{
   DiskLibHandle *h = MemDisk(100);   /* 13 pages, the last of 4 sectors */
   ASSERT_NE(DiskLib_CacheOf(h), nullptr);
   std::vector<uint8_t> buf(16 * 512);
   EXPECT_EQ(DiskLib_ReadSectors(h, 4, 16, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[0], 5);
   EXPECT_EQ(buf[15 * 512], 20);
   uint64_t reads = Store().reads;
   EXPECT_EQ(Stats(h).fills, 1u);   /* pages 0..2 in one run */
   DiskLibTestDone d;
   EXPECT_EQ(DiskLib_ReadSectors(h, 6, 10, buf.data(), DiskLibTest_RecordDone, &d),
             DISKLIBERR_PENDING);
   EXPECT_EQ(d.calls, 1);
   EXPECT_EQ(buf[0], 7);
   EXPECT_EQ(Store().reads, reads) << "a warm read reached the disk";
   /* The short last page. */
   EXPECT_EQ(DiskLib_ReadSectors(h, 96, 4, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[3 * 512], 100);
   EXPECT_EQ(DiskLib_ReadSectors(h, 98, 4, buf.data(), nullptr, nullptr), DISKLIBERR_OUT_OF_RANGE);
   /* Never more than eight pages held. */
   for (uint64_t s = 0; s < 100; s += 8) {
      EXPECT_EQ(DiskLib_ReadSectors(h, s, std::min<uint64_t>(8, 100 - s), buf.data(), nullptr,
                                    nullptr),
                DISKLIBERR_SUCCESS);
   }
   EXPECT_LE(Stats(h).pages, 8u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskCacheTest, WritesAndFillsInFlight)
{
   DiskLibHandle *h = MemDisk(64);
   std::vector<uint8_t> buf(8 * 512);
   /* A write to a page whose fill is in flight: the newer data wins afterwards. */
   Store().holdReads = true;
   DiskLibTestDone read1, write1;
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), DiskLibTest_RecordDone, &read1),
             DISKLIBERR_PENDING);
   std::vector<uint8_t> data(512, 0xAB);
   EXPECT_EQ(DiskLib_WriteSectors(h, 2, 1, data.data(), DiskLibTest_RecordDone, &write1),
             DISKLIBERR_PENDING);
   EXPECT_EQ(write1.calls, 1);
   Store().holdReads = false;
   Store().Release();
   EXPECT_EQ(read1.calls, 1);
   std::vector<uint8_t> again(8 * 512);
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, 8, again.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(again[2 * 512], 0xAB);
   EXPECT_EQ(again[3 * 512], 4);

   /* A read behind a write in flight completes after it, with its data, even when cached. */
   LogCapture log;
   Store().holdWrites = true;
   std::vector<uint8_t> data2(512, 0xCD);
   DiskLibTestDone write2, read2;
   EXPECT_EQ(DiskLib_WriteSectors(h, 3, 1, data2.data(), DiskLibTest_RecordDone, &write2),
             DISKLIBERR_PENDING);
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, 8, again.data(), DiskLibTest_RecordDone, &read2),
             DISKLIBERR_PENDING);
   EXPECT_EQ(read2.calls, 0);
   EXPECT_TRUE(log.Has("DISKLIB-CACHE 3779")) << log.Text();
   EXPECT_TRUE(log.Has("page 0 D H V [ W 3+1 ]")) << log.Text();
   Store().holdWrites = false;
   Store().Release();
   EXPECT_EQ(write2.calls, 1);
   EXPECT_EQ(read2.calls, 1);
   EXPECT_EQ(again[3 * 512], 0xCD);
   EXPECT_EQ(again[2 * 512], 0xAB);
   EXPECT_EQ(Stats(h).waitedForWrites, 1u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskCacheTest, ReadAheadFollowsASequentialReader)
{
   DiskLib_Options()->dataCache.maxReadAheadSize = 32;
   DiskLibHandle *h = MemDisk(512);
   std::vector<uint8_t> buf(8 * 512);
   for (uint64_t s = 0; s < 64; s += 8) {
      ASSERT_EQ(DiskLib_ReadSectors(h, s, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf[0], (uint8_t)(s + 1));
   }
   DiskCacheStats st = Stats(h);
   EXPECT_GT(st.readAheadPages, 0u);
   EXPECT_GT(st.hits, 0u);   /* later reads found their pages read ahead */
   /* Reading the last range again, or a part of it, reads nothing more ahead. */
   ASSERT_EQ(DiskLib_ReadSectors(h, 56, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_ReadSectors(h, 58, 4, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Stats(h).readAheadPages, st.readAheadPages);
   /* ... and the reader that goes on is still sequential. */
   ASSERT_EQ(DiskLib_ReadSectors(h, 64, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_GT(Stats(h).readAheadPages, st.readAheadPages);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskCacheTest, ParametersAreChecked)
{
   struct Case {
      uint32_t page;
      uint64_t maxSize;
      uint32_t readAhead;
      DiskLibError expected;
   } cases[] = {
      {8, 64, 0, DISKLIBERR_SUCCESS},   {3, 64, 0, DISKLIBERR_FAILED},
      {256, 1024, 0, DISKLIBERR_FAILED}, {8, 4, 0, DISKLIBERR_FAILED},
      {8, 64, 4, DISKLIBERR_FAILED},    {8, 64, 128, DISKLIBERR_FAILED},
   };
   for (const Case &c : cases) {
      DiskCacheParams &p = DiskLib_Options()->dataCache;
      p.pageSize = c.page;
      p.maxSize = c.maxSize;
      p.maxReadAheadSize = c.readAhead;
      std::string path = root_.path("mem.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(path, "version=1\ncontentId=00000001\n"
                                              "parentContentId=ffffffff\ncreateType=\"splitSparse\"\n"
                                              "RW 64 SPARSE \"mem-s.pqdk\"\n"));
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), c.expected) << c.page;
      if (h != nullptr) {
         /* A sparse disk's 128-sector grain does not lower an 8-sector page. */
         EXPECT_EQ(DiskCache_Params(DiskLib_CacheOf(h))->pageSize, 8u);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
   }
}

/* The default parameters make a working cache once only its size is set. */
TEST_F(DiskCacheTest, DefaultParametersWithASizeMakeACache)
{
   DiskLib_Exit();
   ASSERT_TRUE(DiskLib_Init());   /* the defaults again */
   DiskLib_Options()->dataCache.maxSize = 1024;
   DiskLibHandle *h = MemDisk(100);
   ASSERT_NE(h, nullptr);
   EXPECT_NE(DiskLib_CacheOf(h), nullptr);
   std::vector<uint8_t> buf(8 * 512);
   EXPECT_EQ(DiskLib_ReadSectors(h, 92, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[7 * 512], 100);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskCacheTest, ReadAheadWaitsInTheFillQueueWhileAnotherIsBusy)
{
   DiskCacheParams &p = DiskLib_Options()->dataCache;
   p.maxSize = 256;
   p.minReadAheadSize = 16;   /* two pages */
   p.maxReadAheadSize = 32;   /* four */
   p.maxReadAheadBusyCount = 1;
   p.maxSeqReadAhead = 0;
   DiskLibHandle *h = MemDisk(512);
   std::vector<uint8_t> buf(8 * 512);
   Store().holdReads = true;
   DiskLibTestDone first;
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), DiskLibTest_RecordDone, &first),
             DISKLIBERR_PENDING);
   /* The demand page goes out; its read-ahead waits. */
   EXPECT_EQ(Store().heldCompletions.size(), 1u);
   EXPECT_EQ(Stats(h).queuedPages, 2u);
   EXPECT_EQ(Stats(h).busyReadAhead, 0u);

   /* When it completes the queued pages go out as one read-ahead run. */
   std::function<void()> done = Store().heldCompletions.front();
   Store().heldCompletions.pop_front();
   done();
   EXPECT_EQ(first.calls, 1);
   EXPECT_EQ(buf[0], 1);
   EXPECT_EQ(Stats(h).queuedPages, 0u);
   EXPECT_EQ(Stats(h).busyReadAhead, 1u);
   EXPECT_EQ(Store().heldCompletions.size(), 1u);

   /* A sequential read of a page in flight waits on it; its read-ahead is queued behind the busy run. */
   DiskLibTestDone second;
   ASSERT_EQ(DiskLib_ReadSectors(h, 8, 8, buf.data(), DiskLibTest_RecordDone, &second),
             DISKLIBERR_PENDING);
   EXPECT_EQ(second.calls, 0);
   EXPECT_EQ(Store().heldCompletions.size(), 1u);
   EXPECT_GT(Stats(h).queuedPages, 0u);

   /* A write drops a queued page rather than fill it later. */
   uint64_t queued = Stats(h).queuedPages;
   std::vector<uint8_t> data(512, 0xEE);
   Store().holdReads = false;
   EXPECT_EQ(DiskLib_WriteSectors(h, 5 * 8, 1, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_LT(Stats(h).queuedPages + Stats(h).busyReadAhead, queued + 2);
   Store().Release();
   EXPECT_EQ(second.calls, 1);
   EXPECT_EQ(second.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[0], 9);
   EXPECT_EQ(Stats(h).busyReadAhead, 0u);
   /* Everything read ahead reads back as the disk holds it. */
   for (uint64_t s = 16; s < 64; s += 8) {
      ASSERT_EQ(DiskLib_ReadSectors(h, s, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf[0], s == 40 ? 0xEE : (uint8_t)(s + 1)) << s;
      EXPECT_EQ(buf[512], (uint8_t)(s + 2)) << s;
   }
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskCacheTest, LargeReadersGetTheirWindowExtended)
{
   DiskCacheParams &p = DiskLib_Options()->dataCache;
   p.maxSize = 1024;
   p.minReadAheadSize = 8;
   p.maxReadAheadSize = 128;
   p.maxReadAheadBusyCount = 4;
   auto readAheadAfterOneRead = [&](uint32_t extra) {
      DiskLib_Options()->dataCache.useExtraReadAhead = extra;
      DiskLibHandle *h = MemDisk(2048);
      std::vector<uint8_t> buf(128 * 512);
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, 128, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf[127 * 512], 128);
      uint64_t pages = Stats(h).readAheadPages;
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return pages;
   };
   uint64_t plain = readAheadAfterOneRead(0);
   uint64_t extended = readAheadAfterOneRead(2);
   EXPECT_EQ(plain, 1u);                  /* the minimum window */
   EXPECT_EQ(extended, plain + 2 * 16);   /* two extensions of 16 pages (128 sectors) */
}

TEST(DiskCacheDump, LongDumpsGoOnInContinuationLines)
{
   std::vector<std::string> entries;
   for (int i = 0; i < 1200; i++) {
      entries.push_back(" R " + std::to_string(i * 8) + "+8");
   }
   std::vector<std::string> lines = DiskCache_DumpLines("/vm/disk.pqdk", "page 7 D H L [", entries);
   ASSERT_GE(lines.size(), 3u);
   std::string all;
   for (const std::string &line : lines) {
      EXPECT_LT(line.size() + 1, 4096u) << "one log message with its newline";
      all += line + " ";
   }
   EXPECT_EQ(lines[0].rfind("DISKLIB-CACHE 3779 \"/vm/disk.pqdk\": page 7 D H L [ R 0+8 R 8+8", 0),
             0u);
   EXPECT_EQ(lines[1].rfind("DISKLIB-CACHE 3779 ... R ", 0), 0u);
   EXPECT_EQ(lines.back().substr(lines.back().size() - 11), " R 9592+8 ]");
   for (const std::string &e : entries) {
      EXPECT_EQ(all.find(e + " ") != std::string::npos, true) << e;
   }
   /* A name too long for one line: the label goes alone first. */
   std::string longName(5000, 'n');
   lines = DiskCache_DumpLines(longName.c_str(), "page 7 D H V [", {" W 56+8"});
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[1], "page 7 D H V [ W 56+8 ]");
}

/* The window grows by doubling for a sequential reader and starts over where a reader jumps. */
TEST_F(DiskCacheTest, ReadAheadWindowGrowsAndStartsOver)
{
   DiskCacheParams &p = DiskLib_Options()->dataCache;
   p.maxSize = 256;            /* 32 pages: the read-ahead list grows by 8 up to 32 */
   p.minReadAheadSize = 8;     /* one page */
   p.maxReadAheadSize = 64;    /* eight */
   p.sequentialThreshold = 0;
   DiskLibHandle *h = MemDisk(1024);
   std::vector<uint8_t> buf(8 * 512);
   struct Step {
      uint64_t page;
      uint64_t readAhead;
      uint64_t limit;
      uint64_t raStart;
   } steps[] = {
      {0, 1, 8, 1},   {1, 2, 8, 2},    {2, 4, 16, 3},  {3, 8, 24, 4},
      {4, 8, 24, 5},  {4, 8, 24, 5},   /* the same read again changes nothing */
      {60, 1, 24, 61}, {61, 2, 24, 62},
   };
   for (const Step &s : steps) {
      ASSERT_EQ(DiskLib_ReadSectors(h, s.page * 8, 8, buf.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf[0], (uint8_t)(s.page * 8 + 1));
      DiskCacheStats st = Stats(h);
      EXPECT_EQ(st.curReadAhead, s.readAhead) << s.page;
      EXPECT_EQ(st.readAheadLimit, s.limit) << s.page;
      EXPECT_EQ(st.raStart, s.raStart) << s.page;
   }
   EXPECT_EQ(Stats(h).readCount, 8u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* A read near the window's start counts as sequential within sequentialThreshold. */
TEST_F(DiskCacheTest, SequentialThresholdWidensTheWindow)
{
   struct Case {
      uint32_t threshold;
      uint64_t readAhead;
   } cases[] = {{0, 1}, {32, 2}};
   for (const Case &c : cases) {
      DiskCacheParams &p = DiskLib_Options()->dataCache;
      p.maxSize = 256;
      p.minReadAheadSize = 8;
      p.maxReadAheadSize = 64;
      p.sequentialThreshold = c.threshold;
      DiskLibHandle *h = MemDisk(1024);
      std::vector<uint8_t> buf(8 * 512);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_ReadSectors(h, 5 * 8, 8, buf.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);   /* four pages past the window's start */
      EXPECT_EQ(Stats(h).curReadAhead, c.readAhead) << c.threshold;
      EXPECT_EQ(buf[0], 41);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

/*
 * Pages read ahead live on their own list: a long sequential scan keeps
 * the demand list within the cache's size and the read-ahead list
 * within its limit, apart from the window still ahead of the reader.
 */
TEST_F(DiskCacheTest, ReadAheadPagesHaveTheirOwnList)
{
   DiskCacheParams &p = DiskLib_Options()->dataCache;
   p.maxSize = 64;             /* eight demand pages */
   p.minReadAheadSize = 8;
   p.maxReadAheadSize = 32;    /* four pages; the read-ahead list starts at 4, one doubling adds 2 */
   p.sequentialThreshold = 0;
   DiskLibHandle *h = MemDisk(2048);
   std::vector<uint8_t> buf(8 * 512);
   uint64_t mostAhead = 0;
   for (uint64_t s = 0; s < 2048; s += 8) {
      ASSERT_EQ(DiskLib_ReadSectors(h, s, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      ASSERT_EQ(buf[0], (uint8_t)(s + 1));
      DiskCacheStats st = Stats(h);
      mostAhead = std::max(mostAhead, st.readAheadListPages);
      ASSERT_LE(st.demandPages, 8u) << s;
      ASSERT_LE(st.readAheadListPages, st.readAheadLimit + (st.raEnd - st.raStart + 1)) << s;
      ASSERT_EQ(st.pages, st.demandPages + st.readAheadListPages);
   }
   DiskCacheStats st = Stats(h);
   EXPECT_GT(st.hits, 200u) << "the scan found its pages read ahead";
   EXPECT_EQ(st.readAheadLimit, 6u);
   EXPECT_GE(mostAhead, 4u) << "a window of four pages waited ahead of the reader";
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/*
 * Data written while a page fills is laid over the page when the fill
 * completes, whichever of the two completes first: the page stays cached
 * with the newer data.
 */
TEST_F(DiskCacheTest, WritesDuringAFillAreLaidOverThePage)
{
   for (bool writeFirst : {true, false}) {
      DiskLibHandle *h = MemDisk(64);
      std::vector<uint8_t> buf(8 * 512);
      Store().holdReads = true;
      Store().holdWrites = true;
      DiskLibTestDone read1, write1;
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), DiskLibTest_RecordDone, &read1),
                DISKLIBERR_PENDING);
      std::vector<uint8_t> data(2 * 512, 0xAB);
      ASSERT_EQ(DiskLib_WriteSectors(h, 7, 2, data.data(), DiskLibTest_RecordDone, &write1),
                DISKLIBERR_PENDING);   /* over pages 0 (filling) and 1 (not cached) */
      ASSERT_EQ(Store().heldCompletions.size(), 2u);
      Store().holdReads = false;
      Store().holdWrites = false;
      if (writeFirst) {
         std::function<void()> fill = Store().heldCompletions.front();
         Store().heldCompletions.pop_front();
         Store().Release();
         EXPECT_EQ(write1.calls, 1);
         EXPECT_EQ(read1.calls, 0);
         fill();
      } else {
         Store().Release();
      }
      EXPECT_EQ(read1.calls, 1);
      EXPECT_EQ(write1.calls, 1);
      EXPECT_EQ(read1.result, DISKLIBERR_SUCCESS);
      if (!writeFirst) {
         EXPECT_EQ(buf[7 * 512], 8) << "the fill ended before the write";
      }
      uint64_t reads = Store().reads;
      std::vector<uint8_t> again(8 * 512);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, again.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(again[7 * 512], 0xAB) << writeFirst;
      EXPECT_EQ(again[6 * 512], 7) << writeFirst;
      EXPECT_EQ(Store().reads, reads) << "the page stayed cached";
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

/*
 * A read served from a page waits only for the writes queued before it
 * over its sectors: with two writes in flight, the read that came between
 * them completes when the first ends, the read after both when both have.
 */
TEST_F(DiskCacheTest, ReadsWaitForTheWritesBeforeThem)
{
   for (bool firstWriteEndsFirst : {true, false}) {
      DiskLibHandle *h = MemDisk(64);
      std::vector<uint8_t> warm(8 * 512), r1(8 * 512), r2(8 * 512);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, warm.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      Store().holdWrites = true;
      std::vector<uint8_t> a(512, 0x11), b(512, 0x22);
      DiskLibTestDone w1, w2, read1, read2;
      ASSERT_EQ(DiskLib_WriteSectors(h, 1, 1, a.data(), DiskLibTest_RecordDone, &w1),
                DISKLIBERR_PENDING);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, r1.data(), DiskLibTest_RecordDone, &read1),
                DISKLIBERR_PENDING);
      ASSERT_EQ(DiskLib_WriteSectors(h, 2, 1, b.data(), DiskLibTest_RecordDone, &w2),
                DISKLIBERR_PENDING);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, r2.data(), DiskLibTest_RecordDone, &read2),
                DISKLIBERR_PENDING);
      EXPECT_EQ(read1.calls + read2.calls, 0);
      ASSERT_EQ(Store().heldCompletions.size(), 2u);
      std::function<void()> first = Store().heldCompletions.front();
      std::function<void()> second = Store().heldCompletions.back();
      Store().heldCompletions.clear();
      Store().holdWrites = false;
      if (firstWriteEndsFirst) {
         first();
         EXPECT_EQ(read1.calls, 1);
         EXPECT_EQ(read2.calls, 0) << "the second write is still in flight";
         second();
      } else {
         second();
         EXPECT_EQ(read1.calls + read2.calls, 0) << "both wait for the first write";
         first();
      }
      EXPECT_EQ(read1.calls, 1);
      EXPECT_EQ(read2.calls, 1);
      EXPECT_EQ(read1.result, DISKLIBERR_SUCCESS);
      EXPECT_EQ(read2.result, DISKLIBERR_SUCCESS);
      EXPECT_EQ(r1[512], 0x11);
      EXPECT_EQ(r1[2 * 512], 3) << "read1 came before the second write";
      EXPECT_EQ(r2[512], 0x11);
      EXPECT_EQ(r2[2 * 512], 0x22);
      EXPECT_EQ(r2[3 * 512], 4);
      EXPECT_EQ(Stats(h).waitedForWrites, 2u);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

/*
 * A read after a write over a page whose fill is in flight gets the
 * written data when the fill ends, and completes when the write has.
 */
TEST_F(DiskCacheTest, ReadAfterAWriteOverAFillingPage)
{
   DiskLibHandle *h = MemDisk(64);
   std::vector<uint8_t> r1(8 * 512), r2(8 * 512);
   Store().holdReads = true;
   Store().holdWrites = true;
   DiskLibTestDone read1, write, read2;
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, r1.data(), DiskLibTest_RecordDone, &read1),
             DISKLIBERR_PENDING);
   std::vector<uint8_t> data(512, 0xCD);
   ASSERT_EQ(DiskLib_WriteSectors(h, 3, 1, data.data(), DiskLibTest_RecordDone, &write),
             DISKLIBERR_PENDING);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, r2.data(), DiskLibTest_RecordDone, &read2),
             DISKLIBERR_PENDING);
   ASSERT_EQ(Store().heldCompletions.size(), 2u) << "one fill, one write";
   Store().holdReads = false;
   Store().holdWrites = false;
   std::function<void()> fill = Store().heldCompletions.front();
   Store().heldCompletions.pop_front();
   fill();
   EXPECT_EQ(read1.calls, 1);
   EXPECT_EQ(r1[3 * 512], 4) << "read1 came before the write";
   EXPECT_EQ(read2.calls, 0);
   EXPECT_EQ(r2[3 * 512], 0xCD);
   DiskCachePage *page = DiskCache_Lookup(DiskLib_CacheOf(h), 0);
   ASSERT_NE(page, nullptr);
   EXPECT_EQ(DiskCache_PageFlags(page) & (DISKCACHE_PAGE_VALID | DISKCACHE_PAGE_FILLING),
             DISKCACHE_PAGE_VALID);
   Store().Release();
   EXPECT_EQ(write.calls, 1);
   EXPECT_EQ(read2.calls, 1);
   EXPECT_EQ(read2.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(r2[2 * 512], 3);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* A read over a page that is not cached but has a write in flight goes to the chain as it is. */
TEST_F(DiskCacheTest, ReadOverAnUncachedPageInFlightPassesThrough)
{
   DiskLibHandle *h = MemDisk(64);
   Store().holdWrites = true;
   std::vector<uint8_t> data(512, 0xEE), buf(8 * 512);
   DiskLibTestDone write, read;
   ASSERT_EQ(DiskLib_WriteSectors(h, 9, 1, data.data(), DiskLibTest_RecordDone, &write),
             DISKLIBERR_PENDING);
   uint64_t reads = Store().reads;
   ASSERT_EQ(DiskLib_ReadSectors(h, 8, 8, buf.data(), DiskLibTest_RecordDone, &read),
             DISKLIBERR_PENDING);
   EXPECT_EQ(read.calls, 1) << "not held behind the write";
   EXPECT_EQ(Store().reads, reads + 1);
   EXPECT_EQ(buf[0], 9);
   EXPECT_EQ(DiskCache_Lookup(DiskLib_CacheOf(h), 1), nullptr) << "nothing cached for it";
   Store().holdWrites = false;
   Store().Release();
   EXPECT_EQ(write.calls, 1);
   ASSERT_EQ(DiskLib_ReadSectors(h, 8, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[512], 0xEE);
   EXPECT_NE(DiskCache_Lookup(DiskLib_CacheOf(h), 1), nullptr) << "cached once the write ended";
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/*
 * I/O the chain refuses is logged and fails the requests that needed it
 * at once; a write that fails drops the page it covered and fails the
 * reads held behind it, so that nothing stale stays cached.
 */
TEST_F(DiskCacheTest, RefusedAndFailedIOFailTheirRequests)
{
   DiskLibHandle *h = MemDisk(64);
   std::vector<uint8_t> buf(16 * 512);
   DiskCache *cache = DiskLib_CacheOf(h);
   {
      LogCapture log;
      ChainHook hook(h);
      hook.refuseReads = DISKLIBERR_INFO_ONLY;
      DiskLibTestDone read;
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 16, buf.data(), DiskLibTest_RecordDone, &read),
                DISKLIBERR_PENDING);
      EXPECT_EQ(read.calls, 1);
      EXPECT_EQ(read.result, DISKLIBERR_INFO_ONLY);
      EXPECT_TRUE(log.Has("DISKLIB-CACHE: \"" + root_.path("mem.pqdk") +
                          "\": read of 16 sectors at 0 refused"))
         << log.Text();
      EXPECT_EQ(DiskCache_Lookup(cache, 0), nullptr);
      EXPECT_EQ(DiskCache_Lookup(cache, 1), nullptr);
      EXPECT_EQ(Stats(h).pages, 0u);
   }
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> data(512, 0x5A);
   {
      ChainHook hook(h);
      hook.refuseWrites = DISKLIBERR_NO_SPACE;
      EXPECT_EQ(DiskLib_WriteSectors(h, 1, 1, data.data(), nullptr, nullptr), DISKLIBERR_NO_SPACE);
      EXPECT_EQ(DiskCache_Lookup(cache, 0), nullptr) << "the page the failed write covered";
   }
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[512], 2);
   {
      ChainHook hook(h);
      hook.holdWrites = true;
      DiskLibTestDone write, read;
      ASSERT_EQ(DiskLib_WriteSectors(h, 1, 1, data.data(), DiskLibTest_RecordDone, &write),
                DISKLIBERR_PENDING);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), DiskLibTest_RecordDone, &read),
                DISKLIBERR_PENDING);
      EXPECT_EQ(read.calls, 0);
      hook.FinishWrites(DISKLIBERR_NO_SPACE);
      EXPECT_EQ(write.result, DISKLIBERR_NO_SPACE);
      EXPECT_EQ(read.calls, 1);
      EXPECT_EQ(read.result, DISKLIBERR_NO_SPACE);
      EXPECT_EQ(DiskCache_Lookup(cache, 0), nullptr);
   }
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 8, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[512], 2) << "read again from the disk";
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST(DiskCacheTable, BucketIndex)
{
   struct Case {
      uint64_t page;
      uint64_t mask;
      uint64_t bucket;
   } cases[] = {
      {0, 15, 0},
      {3, 255, 28},                        /* 48924 & 255 */
      {0x100000001ull, 1023, 0},           /* the halves cancel */
      {0x500000003ull, 1023, 568},         /* (5 ^ 3) x 16308 = 97848 */
      {1, 23, 20},                         /* 2N - 1 for N = 12 */
      {0xFFFFFFFFull, 0xFFFFFFFFull, 4294950988ull},   /* the product modulo 2^32 */
   };
   for (const Case &c : cases) {
      EXPECT_EQ(DiskCache_BucketIndex(c.page, c.mask), c.bucket) << c.page;
   }
}

/*
 * Reads and writes at random places with every completion held and then
 * run in a random order (writes in flight never overlap one another):
 * each request completes once and succeeds, and afterwards the cache
 * serves exactly what the disk holds.
 */
TEST_F(DiskCacheTest, RandomRequestsCompletedOutOfOrderLeaveNothingStale)
{
   DiskCacheParams &p = DiskLib_Options()->dataCache;
   p.maxSize = 64;   /* eight pages: pages are trimmed and pooled throughout */
   p.minReadAheadSize = 8;
   p.maxReadAheadSize = 32;
   p.maxReadAheadBusyCount = 2;
   const uint64_t sectors = 256;
   DiskLibHandle *h = MemDisk(sectors);
   std::mt19937 rng(31);
   struct Request {
      std::vector<uint8_t> buffer;
      DiskLibTestDone done;
      bool isWrite;
      uint64_t start, count;
   };
   std::deque<Request> requests;
   auto writesOverlap = [&](uint64_t start, uint64_t count) {
      for (const Request &r : requests) {
         if (r.isWrite && r.done.calls == 0 && start < r.start + r.count && r.start < start + count) {
            return true;
         }
      }
      return false;
   };
   auto releaseOne = [&] {
      std::deque<std::function<void()>> &held = Store().heldCompletions;
      size_t at = rng() % held.size();
      std::function<void()> f = held[at];
      held.erase(held.begin() + (ptrdiff_t)at);
      f();
   };
   Store().holdReads = true;
   Store().holdWrites = true;
   for (int step = 0; step < 600; step++) {
      uint32_t choice = rng() % 10;
      if (choice < 4 && !Store().heldCompletions.empty()) {
         releaseOne();
         continue;
      }
      /* Mostly short sequential runs, sometimes a jump. */
      uint64_t count = 1 + rng() % 20;
      uint64_t start = rng() % (sectors - count);
      bool isWrite = choice >= 7;
      if (isWrite && writesOverlap(start, count)) {
         continue;
      }
      requests.push_back({std::vector<uint8_t>(count * 512, (uint8_t)(0x80 + step % 64)), {},
                          isWrite, start, count});
      Request &r = requests.back();
      DiskLibError err =
         isWrite ? DiskLib_WriteSectors(h, start, count, r.buffer.data(), DiskLibTest_RecordDone,
                                        &r.done)
                 : DiskLib_ReadSectors(h, start, count, r.buffer.data(), DiskLibTest_RecordDone,
                                       &r.done);
      ASSERT_EQ(err, DISKLIBERR_PENDING);
   }
   while (!Store().heldCompletions.empty()) {
      releaseOne();
   }
   Store().holdReads = false;
   Store().holdWrites = false;
   for (const Request &r : requests) {
      ASSERT_EQ(r.done.calls, 1) << r.start << "+" << r.count << (r.isWrite ? " write" : " read");
      ASSERT_EQ(r.done.result, DISKLIBERR_SUCCESS);
   }
   EXPECT_GT(Stats(h).waitedForWrites, 0u) << "some reads were held behind writes";
   /* Twice: once through whatever is cached, once through pages read again. */
   for (int pass = 0; pass < 2; pass++) {
      std::vector<uint8_t> all(sectors * 512);
      for (uint64_t s = 0; s < sectors; s += 8) {
         ASSERT_EQ(DiskLib_ReadSectors(h, s, 8, all.data() + s * 512, nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
      }
      for (uint64_t s = 0; s < sectors; s++) {
         ASSERT_EQ(memcmp(all.data() + s * 512, Store().data.data() + s * 512, 512), 0)
            << "sector " << s << " pass " << pass;
      }
   }
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}
