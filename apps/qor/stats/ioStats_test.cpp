/*
 * ioStats_test.cpp --
 *
 *    Disk and file I/O statistics: descriptors and disks opened while the
 *    hooks are installed count their transfers and report at close in the
 *    process log (captured through its message hook), the file I/O
 *    table's groups, the level accounting of disk pieces, the back ends'
 *    report line, the back ends' records filled by their opens and their
 *    files' transfers, and the timing of the guest's disk requests.
 */
#include "qor/stats/ioStats.h"

#include "config/testHelpers/configFixture.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibStats.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "disklib/aioMgr.h"
#include "pollDefault/poll.h"
#include "qor/aio/aioBackends.h"
#include "qor/disk/disk.h"
#include "qor/stats/aioStats.h"
#include "misc/hostinfo.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "qor/stats/statsConsts.h"
#include "qor/stats/testHelpers/lineCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> &gLines = StatsTest_Lines();
const auto CaptureLine = StatsTest_CaptureLine;

const auto SampleLine = StatsTest_SampleLine;

std::vector<std::string>
LinesWith(const char *prefix)
{
   std::vector<std::string> out;
   for (const std::string &l : gLines) {
      if (l.find(prefix) != std::string::npos) {
         out.push_back(l);
      }
   }
   return out;
}

class IoStatsTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      gLines.clear();
      Log_ProcessLogState()->messageHook = CaptureLine;
      IoStats_Start();
   }
   void TearDown() override
   {
      IoStats_Stop();
      Log_ProcessLogState()->messageHook = nullptr;
      ConfigFixture::TearDown();
   }
   /* A new sparse disk of capacity sectors under the root; its path. */
   std::string CreateSparseDisk(const char *name, uint64_t capacity)
   {
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      std::string path = root_.path(name);
      p.path = path.c_str();
      p.capacity = capacity;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, nullptr, nullptr));
      return path;
   }
   /* The value of counter i of the file I/O table's group name; -1 when no such group. */
   static int64_t GroupCounter(const char *name, int i)
   {
      for (StatsInstanceGroup *g = IoStats_FileTable()->groups; g != nullptr; g = g->next) {
         if (std::string(g->name) == name) {
            return g->counters[i];
         }
      }
      return -1;
   }
};

/* A file's report needs bytes moved and at least 100 transfers. */
TEST_F(IoStatsTest, FileReportAtCloseNeedsHundredTransfers)
{
   struct Case {
      int writes;
      size_t bytesEach;
      size_t lines;
   } cases[] = {{99, 1, 0}, {100, 1, 1}, {150, 4, 1}, {100, 0, 0}};
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.writes);
      std::string path = root_.path("file" + std::to_string(n++) + ".pqsd");
      FileIODescriptor fd;
      ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(),
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                            FILEIO_OPEN_CREATE));
      ASSERT_NE(nullptr, fd.stats);
      const char data[4] = {1, 2, 3, 4};
      for (int i = 0; i < c.writes; i++) {
         ASSERT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, data, c.bytesEach, nullptr));
      }
      gLines.clear();
      FileIO_CloseDescriptor(&fd);
      std::vector<std::string> lines = LinesWith("FILEIOSTATS");
      ASSERT_EQ(c.lines, lines.size());
      if (c.lines == 1) {
         std::string expect = "FILEIOSTATS \"" + path + "\" read 0/0 write " +
                              std::to_string(c.writes) + "/" +
                              std::to_string(c.writes * c.bytesEach) + " readv 0/0";
         EXPECT_EQ(0u, lines[0].rfind(expect, 0)) << lines[0];
      }
   }
}

/* Each operation counts in its own counter of the file name's group. */
TEST_F(IoStatsTest, OperationsCountInTheirGroupCounters)
{
   std::string path = root_.path("ops.pqsd");
   FileIODescriptor fd;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE));
   std::vector<char> block(2048, 'x');
   FileIOIovec v[2] = {{block.data(), 1024}, {block.data() + 1024, 1024}};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Writev(&fd, v, 2, 2048, nullptr));
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Pwrite(&fd, block.data(), 2048, 2048, nullptr));
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Pread(&fd, block.data(), 1024, 0, nullptr));
   ASSERT_EQ(0, FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN));
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Readv(&fd, v, 2, 2048, nullptr));
   FileIO_CloseDescriptor(&fd);

   const struct {
      int counter;
      int64_t value;
   } expect[] = {
      {FILEIO_STATS_READ, 0},       {FILEIO_STATS_WRITE, 0},     {FILEIO_STATS_READV, 1},
      {FILEIO_STATS_WRITEV, 1},     {FILEIO_STATS_PREAD, 1},     {FILEIO_STATS_PWRITE, 1},
      {6 + FILEIO_STATS_READV, 2},  {6 + FILEIO_STATS_WRITEV, 2}, {6 + FILEIO_STATS_PREAD, 1},
      {6 + FILEIO_STATS_PWRITE, 2},
   };
   for (const auto &e : expect) {
      EXPECT_EQ(e.value, GroupCounter("ops.pqsd", e.counter)) << e.counter;
   }
   /* The sample writes the group's nonzero counters. */
   gLines.clear();
   IoStats_Write(7, SampleLine);
   EXPECT_EQ(1u, LinesWith("STATINSTANCE 7 fileIO ops.pqsd pwriteKB 2\n").size());
   EXPECT_TRUE(LinesWith("ops.pqsd read ").empty());
}

/* A descriptor built around a handle belongs to the fixed group. */
TEST_F(IoStatsTest, HandleBuiltDescriptorJoinsFixedGroup)
{
   std::string path = root_.path("handle.pqsd");
   PlatFile *h = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                 PLAT_CREATE_ALWAYS, PLAT_FILE_ATTRIBUTE_NORMAL);
   ASSERT_NE(nullptr, h);
   FileIODescriptor fd;
   FileIO_DescriptorFromHandle(&fd, h, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0);
   int64_t before = GroupCounter("(handle)", FILEIO_STATS_WRITE);
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, "ab", 2, nullptr));
   EXPECT_EQ(before < 0 ? 1 : before + 1, GroupCounter("(handle)", FILEIO_STATS_WRITE));
   FileIO_CloseDescriptor(&fd);
}

/* Without hooks a descriptor carries no area. */
TEST_F(IoStatsTest, NoHooksNoArea)
{
   IoStats_Stop();
   FileIODescriptor fd;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, root_.path("plain.pqsd").c_str(),
                                         FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE));
   EXPECT_EQ(nullptr, fd.stats);
   FileIO_CloseDescriptor(&fd);
   IoStats_Start();
}

AioMgrRequest
Piece(bool write, uint64_t bytes)
{
   AioMgrRequest r = {};
   r.isWrite = write ? 1 : 0;
   r.byteCount = bytes;
   return r;
}

/* Levels, direction totals and the base's counts, as a table of pieces. */
TEST_F(IoStatsTest, DiskAccountingTable)
{
   DiskStats s = {};
   const struct {
      bool write;
      uint64_t bytes;
      uint32_t level;
      uint32_t length;
   } pieces[] = {{false, 512, 0, 3}, {true, 1024, 0, 3}, {false, 4096, 2, 3}, {true, 512, 1, 3}};
   for (const auto &p : pieces) {
      AioMgrRequest r = Piece(p.write, p.bytes);
      DiskStats_Account(&s, &r, p.level, p.length, 0, nullptr);
      DiskStats_Account(&s, &r, p.level, p.length, 1, nullptr);
   }
   EXPECT_EQ(3u, s.chainLength);
   EXPECT_EQ(2u, s.levelRequests[0]);
   EXPECT_EQ(1536u, s.levelBytes[0]);
   EXPECT_EQ(1u, s.levelRequests[1]);
   EXPECT_EQ(1u, s.levelRequests[2]);
   EXPECT_EQ(4608u, s.readBytes);
   EXPECT_EQ(1536u, s.writeBytes);
   EXPECT_EQ(1u, s.baseReads);        /* only level 2 is the base */
   EXPECT_EQ(4096u, s.baseReadBytes);
   EXPECT_EQ(0u, s.baseWrites);
   EXPECT_EQ(2u, s.deepestLevel);

   /* Mode 2 counts at any level. */
   AioMgrRequest w = Piece(true, 8);
   DiskStats_Account(&s, &w, 0, 3, 2, nullptr);
   EXPECT_EQ(1u, s.baseWrites);
}

/*
 * The whole chain's pieces count as requests of the back end that served
 * them, in its record: mode 1 only at the chain's last link, mode 2 at
 * any, mode 0 never; each with its direction and its bytes.
 */
TEST_F(IoStatsTest, WholeChainPiecesCountInTheServingBackEndsRecord)
{
   AioStatsRecord *record = AioStats_RecordOf("AIODISKREQ");
   ASSERT_NE(nullptr, record);
   DiskStats s = {};
   const struct {
      bool write;
      uint64_t bytes;
      uint32_t level;
      uint32_t mode;
      bool counted;
   } pieces[] = {
      {false, 512, 2, 1, true},   /* the base of three links */
      {true, 1024, 2, 1, true},
      {true, 4096, 1, 1, false},  /* a middle link: not the whole chain's */
      {false, 2048, 0, 2, true},  /* mode 2: any link */
      {true, 8192, 0, 2, true},
      {false, 16384, 2, 0, false},
   };
   uint64_t requests[2] = {}, bytes[2] = {};
   for (const auto &p : pieces) {
      SCOPED_TRACE(std::to_string(p.mode) + "/" + std::to_string(p.level));
      AioMgrRequest r = Piece(p.write, p.bytes);
      DiskStats_Account(&s, &r, p.level, 3, p.mode, record);
      if (p.counted) {
         requests[p.write ? 1 : 0]++;
         bytes[p.write ? 1 : 0] += p.bytes;
      }
      EXPECT_EQ(requests[0], record->diskRequests[AIOSTATS_DISK_READ]);
      EXPECT_EQ(bytes[0], record->diskRequestBytes[AIOSTATS_DISK_READ]);
      EXPECT_EQ(requests[1], record->diskRequests[AIOSTATS_DISK_WRITE]);
      EXPECT_EQ(bytes[1], record->diskRequestBytes[AIOSTATS_DISK_WRITE]);
   }
   /* The file transfers' counters are the file's own. */
   EXPECT_EQ(0u, record->counters[AIOSTATS_READS]);
   EXPECT_EQ(0u, record->counters[AIOSTATS_WRITE_BYTES]);
   /* Without a known back end nothing else is counted. */
   AioMgrRequest r = Piece(true, 1);
   DiskStats_Account(&s, &r, 2, 3, 1, nullptr);
   EXPECT_EQ(3u, s.baseWrites);
   EXPECT_EQ(2u, record->diskRequests[AIOSTATS_DISK_WRITE]);
}

TEST_F(IoStatsTest, DiskReportThreshold)
{
   const struct {
      uint64_t read, written;
      size_t lines;
   } cases[] = {{0, 0, 0}, {60, 40, 0}, {60, 41, 1}};
   for (const auto &c : cases) {
      DiskStats s = {};
      AioMgrRequest r = Piece(false, c.read), w = Piece(true, c.written);
      DiskStats_Account(&s, &r, 0, 1, 0, nullptr);
      DiskStats_Account(&s, &w, 0, 1, 0, nullptr);
      gLines.clear();
      DiskStats_Report(&s);
      ASSERT_EQ(c.lines, LinesWith("DISKSTATS").size()) << c.read << "+" << c.written;
      if (c.lines == 1) {
         EXPECT_NE(std::string::npos, gLines[0].find(" links 1 read 60 written 41 "));
         EXPECT_NE(std::string::npos, gLines[0].find("levels 2/101\n"));
      }
   }
}

TEST_F(IoStatsTest, DiskLevelAboveLimitStops)
{
   /* Earlier tests of the program leave threads running: a forked child could inherit a held lock. */
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   DiskStats *s = new DiskStats();
   AioMgrRequest r = Piece(false, 1);
   EXPECT_DEATH(DiskStats_Account(s, &r, DISKSTATS_MAX_LEVELS, DISKSTATS_MAX_LEVELS + 1, 0, nullptr),
                "58617");
   delete s;
}

/* A disk opened through the library counts each piece at level 0 of its one link. */
TEST_F(IoStatsTest, OneLinkDiskCountsAtLevelZeroAndReportsAtClose)
{
   ASSERT_TRUE(DiskLib_Init());
   std::string disk;
   ASSERT_NO_FATAL_FAILURE(disk = CreateSparseDisk("one.pqdk", 2048));
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(disk.c_str(), 0, nullptr, &h));
   std::vector<uint8_t> buffer(4 * 512, 0x5A);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_WriteSectors(h, 8, 4, buffer.data(), nullptr, nullptr));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReadSectors(h, 8, 4, buffer.data(), nullptr, nullptr));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReadSectors(h, 1024, 1, buffer.data(), nullptr, nullptr));
   gLines.clear();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   DiskLib_Exit();
   std::vector<std::string> lines = LinesWith("DISKSTATS");
   ASSERT_EQ(1u, lines.size());
   /* Sector 1024's grain was never written: zeros answer its read, not the link. */
   EXPECT_NE(std::string::npos, lines[0].find(" links 1 read 2048 written 2048 ")) << lines[0];
   EXPECT_NE(std::string::npos, lines[0].find("levels 2/4096\n")) << lines[0];
}

/*
 * A disk whose extent the completion-port back end serves: its pieces
 * count in that back end's record, found through the extent's file, and
 * a sample writes them.
 */
TEST_F(IoStatsTest, ADisksPiecesCountInItsBackEndsRecord)
{
   UserSync_Init();
   VThread_Init(VTHREAD_INVALID_ID, "main");
   Poll_InitDefault();
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_TRUE(AioMgr_Register(&aioIocpOps));
   std::string disk;
   ASSERT_NO_FATAL_FAILURE(disk = CreateSparseDisk("served.pqdk", 2048));
   DiskLibOptions *o = DiskLib_Options();
   const char *savedUnbuffered = o->unbufferedAioMgrName;
   o->unbufferedAioMgrName = aioIocpOps.name;
   AioStatsRecord *record = nullptr;
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(disk.c_str(), 0, nullptr, &h));
      AioStatsRecord *opened = AioStats_RecordOf("AIOIOCP");
      ASSERT_NE(nullptr, opened);
      record = opened;
      uint64_t before[4] = {record->diskRequests[AIOSTATS_DISK_READ],
                            record->diskRequestBytes[AIOSTATS_DISK_READ],
                            record->diskRequests[AIOSTATS_DISK_WRITE],
                            record->diskRequestBytes[AIOSTATS_DISK_WRITE]};
      void *buffer = aligned_alloc(4096, 8 * 512);
      memset(buffer, 0x5A, 8 * 512);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_WriteSectors(h, 8, 8, buffer, nullptr, nullptr));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReadSectors(h, 8, 4, buffer, nullptr, nullptr));
      /* Sector 1024's grain was never written: zeros answer it, no back end does. */
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReadSectors(h, 1024, 1, buffer, nullptr, nullptr));
      EXPECT_EQ(before[0] + 1, record->diskRequests[AIOSTATS_DISK_READ]);
      EXPECT_EQ(before[1] + 4 * 512, record->diskRequestBytes[AIOSTATS_DISK_READ]);
      EXPECT_EQ(before[2] + 1, record->diskRequests[AIOSTATS_DISK_WRITE]);
      EXPECT_EQ(before[3] + 8 * 512, record->diskRequestBytes[AIOSTATS_DISK_WRITE]);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
      free(buffer);
   }
   o->unbufferedAioMgrName = savedUnbuffered;
   AioMgr_Unregister(&aioIocpOps);
   DiskLib_Exit();
   Poll_Exit();
   gLines.clear();
   AioStats_WriteAll(13, SampleLine);
   std::vector<std::string> lines = LinesWith("STATBACKEND 13 AIOIOCP diskWriteBytes ");
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ("STATBACKEND 13 AIOIOCP diskWriteBytes " +
                std::to_string(record->diskRequestBytes[AIOSTATS_DISK_WRITE]) + "\n",
             lines[0]);
}

/* The unit boundaries that lie inside a request. */
TEST(DiskCrossingsTest, BoundariesInsideTheRequest)
{
   const struct {
      uint64_t unit, offset, length, crossings;
   } cases[] = {
      {65536, 0, 65536, 0},          /* exactly one unit */
      {65536, 0, 65537, 1},          /* one byte into the next */
      {65536, 65535, 2, 1},          /* two bytes around a boundary */
      {65536, 65536, 65536, 0},      /* starts on a boundary */
      {65536, 512, 3 * 65536, 3},    /* three boundaries inside */
      {65536, 1000, 0, 0},           /* empty */
      {0, 0, 4096, 0},               /* no units */
      {4096, UINT64_C(0xFFFFFFFFFFFFE000), 8192, 1},  /* the end of the 64-bit range */
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.crossings, DiskLibStats_Crossings(c.unit, c.offset, c.length))
         << c.unit << " " << c.offset << " " << c.length;
   }
}

/* The value of counter i of group name of table; -1 when no such group. */
int64_t
TableCounter(const StatsCounterTable *table, const char *name, int i)
{
   for (StatsInstanceGroup *g = table->groups; g != nullptr; g = g->next) {
      if (std::string(g->name) == name) {
         return g->counters[i];
      }
   }
   return -1;
}

/*
 * A sparse disk's pieces that cross its grains count in the extent's
 * group; the library's table counts each disk's requests per level while
 * the library runs, and a sample writes both.
 */
TEST_F(IoStatsTest, GrainCrossingsAndChainLevelsCountInTheDiskTables)
{
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_NE(nullptr, IoStats_DiskLibTable()->counters);
   DiskLibCreateParams p = {};
   p.adapter = 3;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   std::string disk = root_.path("cross.pqdk");
   p.path = disk.c_str();
   p.capacity = 4096;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, nullptr, nullptr));
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(disk.c_str(), 0, nullptr, &h));
   /* The extent's counter i, 0 before its group exists. */
   auto extent = [](int i) {
      return std::max<int64_t>(0, TableCounter(IoStats_ExtentTable(), "cross.pqdk", i));
   };
   int64_t writesBefore = extent(0);
   int64_t readsBefore = extent(2);
   std::vector<uint8_t> buffer(600 * 512, 0x5A);
   /* Inside one 64 KiB grain: no crossing. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_WriteSectors(h, 8, 4, buffer.data(), nullptr, nullptr));
   EXPECT_EQ(writesBefore, extent(0));
   /* Sectors 126-129 cross the boundary at 128. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_WriteSectors(h, 126, 4, buffer.data(), nullptr, nullptr));
   EXPECT_EQ(writesBefore + 1, extent(0));
   EXPECT_EQ(writesBefore + 1, extent(1));
   /* Sectors 100-699 cross 128, 256, 384, 512 and 640. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_ReadSectors(h, 100, 600, buffer.data(), nullptr, nullptr));
   EXPECT_EQ(readsBefore + 1, extent(2));
   EXPECT_EQ(readsBefore + 5, extent(3));
   EXPECT_LT(0, TableCounter(IoStats_DiskLibTable(), "cross.pqdk", 0));

   gLines.clear();
   IoStats_WriteExtents(9, SampleLine);
   IoStats_WriteDiskLib(9, SampleLine);
   EXPECT_EQ(1u, LinesWith("STATINSTANCE 9 diskExtent cross.pqdk readCrossings ").size());
   EXPECT_EQ(1u, LinesWith("STATINSTANCE 9 diskLib cross.pqdk level0 ").size());
   EXPECT_TRUE(LinesWith("STATINSTANCE 9 diskLib cross.pqdk level1 ").empty());

   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
   DiskLib_Exit();
   /* The library's table goes with the library. */
   EXPECT_EQ(nullptr, IoStats_DiskLibTable()->counters);
   gLines.clear();
   IoStats_WriteDiskLib(10, SampleLine);
   EXPECT_TRUE(gLines.empty());
}

TEST_F(IoStatsTest, AioReportWritesOnlyWithAsynchronousRequests)
{
   std::vector<std::string> *lines = &gLines;
   lines->clear();
   Log_ProcessLogState()->messageHook = CaptureLine;
   AioBackendStats none = {};
   none.syncCount = 5;
   AioStats_Report("AIOTEST", &none);
   EXPECT_TRUE(lines->empty());
   AioBackendStats some = {3, 4, 5, 6, 7, 8, 1, 2};
   AioStats_Report("AIOTEST", &some);
   Log_ProcessLogState()->messageHook = nullptr;
   ASSERT_EQ(1u, lines->size());
   EXPECT_EQ("AIOTEST: statistics: async 3 sync 4 bounce 5 scatterGather 6 sectorMeasures 7 "
             "eventWaits 8 inFlight 1 peak 2\n",
             (*lines)[0]);
}

/* The completion-port back end's transfers count on the file's descriptor. */
TEST_F(IoStatsTest, BackEndTransfersCountOnTheDescriptor)
{
   UserSync_Init();
   VThread_Init(VTHREAD_INVALID_ID, "main");
   Poll_InitDefault();
   ASSERT_TRUE(AioMgr_Register(&aioIocpOps));
   std::string path = root_.path("backend.pqsd");
   std::ofstream(path, std::ios::binary) << std::string(4096, 'z');
   AioMgrFile *file = nullptr;
   ASSERT_EQ(AIOMGR_SUCCESS, AioMgr_Open(&file, path.c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN, aioIocpOps.name));
   void *buffer = aligned_alloc(4096, 4096);
   memset(buffer, 7, 4096);
   AioMgrIovec e = {buffer, 4096};
   for (int i = 0; i < 100; i++) {
      ASSERT_EQ(AIOMGR_SUCCESS,
                AioMgr_Queue(file, &e, 1, i % 2 == 0, 0, 4096, nullptr, nullptr, nullptr));
   }
   gLines.clear();
   AioMgr_Close(file);
   free(buffer);
   AioMgr_Unregister(&aioIocpOps);
   Poll_Exit();
   std::vector<std::string> lines = LinesWith("FILEIOSTATS");
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find(" pread 50/204800 pwrite 50/204800 ")) << lines[0];
}

/* A back end's opens count in its record, and its files' transfers and closes with them. */
TEST_F(IoStatsTest, BackEndOpensFillTheirRecord)
{
   uint32_t records, minTransfers;
   AioStats_Params(&records, &minTransfers);
   EXPECT_EQ(32u, records);
   EXPECT_EQ(100u, minTransfers);

   std::string present = root_.path("present.pqsd");
   std::ofstream(present, std::ios::binary) << std::string(512, 'p');
   std::string missing = root_.path("missing.pqsd");
   const uint32_t rw = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   struct Case {
      const char *backend;
      const std::string *path;
      uint32_t flags;
      bool opens;
      AioMgrError direct;   /* the expected class of an open by handle; else any failure */
   } cases[] = {
      {"AIOTESTA", &present, rw, true, AIOMGR_SUCCESS},
      {"AIOTESTB", &present, rw | AIOSTATS_OPEN_BY_HANDLE, true, AIOMGR_SUCCESS},
      {"AIOTESTC", &missing, rw | AIOSTATS_OPEN_BY_HANDLE, false, AIOMGR_SECURED_OPEN},
      {"AIOTESTD", &missing, rw, false, AIOMGR_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.backend);
      AioStatsRecord *record = AioStats_RecordOf(c.backend);
      ASSERT_NE(nullptr, record);
      EXPECT_EQ(record, AioStats_RecordOf(c.backend));
      FileIODescriptor fd;
      AioMgrError err = AioStats_Open(record, &fd, c.path->c_str(), c.flags, FILEIO_OPEN,
                                      0x80, c.backend);
      EXPECT_EQ(c.opens, AioMgr_IsSuccess(err)) << err;
      if (!c.opens && (c.flags & AIOSTATS_OPEN_BY_HANDLE) != 0) {
         EXPECT_EQ(c.direct, err);
      }
      if (c.opens) {
         const char data[64] = {};
         for (int i = 0; i < 3; i++) {
            ASSERT_EQ(FILEIO_SUCCESS, FileIO_Pwrite(&fd, data, sizeof data, 64 * i, nullptr));
         }
         char back[64];
         ASSERT_EQ(FILEIO_SUCCESS, FileIO_Pread(&fd, back, sizeof back, 0, nullptr));
         FileIO_CloseDescriptor(&fd);
      }
      uint64_t *n = record->counters;
      EXPECT_EQ(1u, n[AIOSTATS_OPENS]);
      EXPECT_EQ(c.opens ? 0u : 1u, n[AIOSTATS_FAILED_OPENS]);
      EXPECT_EQ(c.opens && (c.flags & AIOSTATS_OPEN_BY_HANDLE) != 0 ? 1u : 0u,
                n[AIOSTATS_DIRECT_OPENS]);
      EXPECT_EQ(c.opens ? 3u : 0u, n[AIOSTATS_WRITES]);
      EXPECT_EQ(c.opens ? 192u : 0u, n[AIOSTATS_WRITE_BYTES]);
      EXPECT_EQ(c.opens ? 1u : 0u, n[AIOSTATS_READS]);
      EXPECT_EQ(c.opens ? 64u : 0u, n[AIOSTATS_READ_BYTES]);
      EXPECT_EQ(c.opens ? 1u : 0u, n[AIOSTATS_CLOSES]);
   }
   gLines.clear();
   AioStats_WriteAll(12, SampleLine);
   EXPECT_EQ(1u, LinesWith("STATBACKEND 12 AIOTESTA writeBytes 192\n").size());
   EXPECT_EQ(1u, LinesWith("STATBACKEND 12 AIOTESTB directOpens 1\n").size());
   EXPECT_EQ(1u, LinesWith("STATBACKEND 12 AIOTESTC failedOpens 1\n").size());
   EXPECT_EQ(1u, LinesWith("STATBACKEND 12 AIOTESTD closes 0\n").size());
}

/* The timing of a request: its duration, the thread that finished it, the periodic report. */
TEST_F(IoStatsTest, RequestDoneAccountsDurationAndThread)
{
   DiskStatsTiming *t = DiskStats_TimingOf("timing0:0");
   EXPECT_EQ(t, DiskStats_TimingOf("timing0:0"));
   EXPECT_STREQ("timing0:0", t->name);
   /* Thread id 0 is counted apart and answered with 0; any other gets its id. */
   uint32_t zero = 1, other = 0;
   std::thread([&] {
      ASSERT_EQ(0, VThread_ReinitializeThread(0, "zero"));
      zero = DiskStats_RequestDone(t, Hostinfo_SystemTimerUs() - 5000);
   }).join();
   EXPECT_EQ(0u, zero);
   EXPECT_GE(t->totalUs, 5000u);
   EXPECT_EQ(1u, t->requests);
   EXPECT_EQ(1u, t->mainRequests);
   std::thread([&] {
      ASSERT_EQ(7, VThread_ReinitializeThread(7, "disk"));
      other = DiskStats_RequestDone(t, Hostinfo_SystemTimerUs());
   }).join();
   EXPECT_EQ(7u, other);
   EXPECT_EQ(2u, t->requests);
   EXPECT_EQ(1u, t->mainRequests);
   /* The period's report comes with request 2047, then every 2048. */
   gLines.clear();
   while (t->requests < DISKSTATS_TIMING_PERIOD - 2) {
      (void)DiskStats_RequestDone(t, Hostinfo_SystemTimerUs());
   }
   EXPECT_TRUE(LinesWith("DISKTIMING").empty());
   (void)DiskStats_RequestDone(t, Hostinfo_SystemTimerUs());
   ASSERT_EQ(1u, LinesWith("DISKTIMING \"timing0:0\" requests 2047 ").size());
   EXPECT_EQ(0u, t->periodUs);
   gLines.clear();
   IoStats_WriteTiming(4, SampleLine);
   EXPECT_EQ(1u, LinesWith("STATDISKTIME 4 timing0:0 2047 ").size());
}

/* The guest's requests through a disk device are timed by the device's name. */
TEST_F(IoStatsTest, GuestDiskRequestsAreTimed)
{
   ASSERT_TRUE(DiskLib_Init());
   std::string path;
   ASSERT_NO_FATAL_FAILURE(path = CreateSparseDisk("timed.pqdk", 2048));
   DiskDevice *d = new DiskDevice();
   snprintf(d->name, sizeof d->name, "%s", "ide1:1");
   d->pool = Disk_NewPool();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, nullptr, &d->handle));
   struct Done {
      std::mutex lock;
      std::condition_variable cv;
      int count = 0;
   } done;
   auto record = [](int, void *data) {
      Done *x = static_cast<Done *>(data);
      std::lock_guard<std::mutex> g(x->lock);
      x->count++;
      x->cv.notify_all();
   };
   std::vector<uint8_t> buf(512, 0x42);
   /* The records live as long as the process: an earlier test may have timed this name. */
   const uint64_t before = DiskStats_TimingOf("ide1:1")->requests;
   const int requests = 6;
   for (int i = 0; i < requests; i++) {
      AioMgrRequest *r = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(r, i % 2 == 0, 16 + i, 1, 512, buf.data());
      EXPECT_EQ(DISKLIBERR_PENDING, Disk_QueueIO(d, r, nullptr, record, &done));
      AioMgr_FreeRequest(r);
   }
   {
      std::unique_lock<std::mutex> g(done.lock);
      ASSERT_TRUE(done.cv.wait_for(g, std::chrono::seconds(60),
                                   [&] { return done.count == requests; }));
   }
   const uint64_t after = before + requests;
   EXPECT_EQ(after, DiskStats_TimingOf("ide1:1")->requests);
   gLines.clear();
   IoStats_WriteTiming(3, SampleLine);
   EXPECT_EQ(1u, LinesWith(("STATDISKTIME 3 ide1:1 " + std::to_string(after) + " ").c_str()).size());
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(d->handle));
   Disk_FreePool(d->pool);
   delete d;
   DiskLib_Exit();
}

}  // namespace
