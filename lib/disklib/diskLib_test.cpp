/*
 * diskLib_test.cpp --
 *
 *    Tests of the disk library's frame and its small shared parts: start
 *    and stop with the option record, open disks closed by the last stop,
 *    the kind table, the last failed file read while it is replaced, the
 *    file helpers (access bits, new files, progress, the I/O manager of an
 *    extent file) and the descriptor metadata database.
 */
#include "disklib/diskLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disklib/diskDB.h"
#include "disklib/diskLibInt.h"
#include "file/fileIO.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Starts nest: the first DiskLib_Init sets up the option record, a second one leaves a changed
// value alone, and every start is matched by one DiskLib_Exit. The zero buffer lives from the
// first start to the last stop.
TEST(DiskLibFrame, SecondInitKeepsOptionsAndFirstInitResetsThem)
{
   TestLog_Path();
   ASSERT_TRUE(DiskLib_Init());
   DiskLib_Options()->traceLevel = 4;
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(DiskLib_Options()->traceLevel, 4u);
   DiskLib_Exit();
   DiskLib_Exit();
   // Both starts have been taken back by now, so this counts as a first start again and the 4 set
   // above gives way to the default 0.
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(DiskLib_Options()->traceLevel, 0u);
   EXPECT_STREQ(DiskLib_Options()->bufferedAioMgrName, "Simple");
   EXPECT_STREQ(DiskLib_Options()->unbufferedAioMgrName, "Unbuf");
   const uint8_t *zeros = DiskLibZeroBuffer();
   ASSERT_NE(zeros, nullptr);
   EXPECT_EQ(zeros[0], 0);
   EXPECT_EQ(zeros[DISKLIB_ZERO_BUFFER_SIZE - 1], 0);
   DiskLib_Exit();
   EXPECT_EQ(DiskLibZeroBuffer(), nullptr);
}

TEST(DiskLibFrame, ExitWithoutInitOnlyWarns)
{
   LogCapture log;
   DiskLib_Exit();
   EXPECT_TRUE(log.Has("DiskLib_Exit without DiskLib_Init"));
   EXPECT_EQ(DiskLibZeroBuffer(), nullptr);
}

// The handle is the first member, so the handle pointer that the library hands to the close
// function is also the address of the FakeDisk. closes points to a counter of the test because the
// disk no longer exists when the count is read.
struct FakeDisk {
   DiskLibHandle handle;
   int *closes;
};

// Does what the close of a real disk has to do for the open list: it takes its own handle off the
// list and then frees the object that holds it.
DiskLibError
FakeClose(DiskLibHandle *handle)
{
   FakeDisk *disk = reinterpret_cast<FakeDisk *>(handle);
   (*disk->closes)++;
   // The handle leaves the list before the delete, otherwise the list would hold a pointer to
   // freed memory.
   DiskLibRemoveOpenHandle(handle);
   delete disk;
   return DISKLIBERR_SUCCESS;
}

TEST(DiskLibFrame, LastExitClosesEveryOpenDisk)
{
   ASSERT_TRUE(DiskLib_Init());
   int closes = 0;
   FakeDisk *a = new FakeDisk{{nullptr, FakeClose}, &closes};
   FakeDisk *b = new FakeDisk{{nullptr, FakeClose}, &closes};
   DiskLibAddOpenHandle(&a->handle);
   DiskLibAddOpenHandle(&b->handle);
   EXPECT_TRUE(DiskLib_IsOpenHandle(&a->handle));
   EXPECT_TRUE(DiskLib_IsOpenHandle(&b->handle));
   // Kept for its address alone. FakeClose deletes the disk during the next call, and the test
   // does not follow the pointer after that.
   DiskLibHandle *stale = &a->handle;
   DiskLib_Exit();
   EXPECT_EQ(closes, 2);
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_FALSE(DiskLib_IsOpenHandle(stale));
   DiskLib_Exit();
}

TEST(DiskLibFrame, RemovingADiskThatIsNotOpenStops)
{
   // The body is a lambda because the commas of the braced initializer would split the argument of
   // the EXPECT_DEATH macro. It runs in the death test's child process, so the start inside it
   // leaves this process as it was.
   auto removeStranger = [] {
      DiskLib_Init();
      DiskLibHandle h = {nullptr, nullptr};
      DiskLibRemoveOpenHandle(&h);
   };
   EXPECT_DEATH(removeStranger(), "not open");
}

TEST(DiskLibFrame, KindTable)
{
   EXPECT_EQ(DiskLib_KindByName("CUSTOM"), DISKLIB_KIND_CUSTOM);
   EXPECT_EQ(DiskLib_KindByName("splitsparse"), DISKLIB_KIND_SPLIT_SPARSE);
   LogCapture log;
   // An unknown name gives the count, one past the last valid kind, and the name appears in the
   // log.
   EXPECT_EQ(DiskLib_KindByName("noSuchKind"), DISKLIB_KIND_COUNT);
   EXPECT_TRUE(log.Has("noSuchKind"));
   for (uint32_t kind = 1; kind < DISKLIB_KIND_COUNT; kind++) {
      char *name = DiskLib_DupTypeName(kind);
      // Number 15 is a gap in the table: it has no name, so it cannot take part in the round trip
      // from kind to name and back.
      if (kind == 15) {
         EXPECT_EQ(name, nullptr);
         continue;
      }
      ASSERT_NE(name, nullptr) << kind;
      EXPECT_EQ(DiskLib_KindByName(name), kind) << name;
      free(name);
   }
   struct Caps {
      uint32_t kind;
      bool legacy, sparse, monolithic, preallocated, clusterFs, noContentId, parent;
   };
   // The columns follow the member order of Caps. Kind 5, for example, is legacy and preallocated,
   // has no content identifier and can still be a parent, while 17 and 19 cannot.
   const Caps caps[] = {
      {1, false, false, false, false, false, false, true},
      {2, false, true, true, false, false, false, true},
      {3, false, false, true, true, false, false, true},
      {5, true, false, false, true, false, true, true},
      {12, false, true, true, false, true, false, true},
      {17, false, false, false, false, true, false, false},
      {19, false, false, false, false, true, false, false},
      {22, false, true, true, false, false, false, true},
   };
   for (const Caps &c : caps) {
      EXPECT_EQ(DiskLibKind_IsLegacy(c.kind), c.legacy) << c.kind;
      EXPECT_EQ(DiskLibKind_IsSparse(c.kind), c.sparse) << c.kind;
      EXPECT_EQ(DiskLibKind_IsMonolithic(c.kind), c.monolithic) << c.kind;
      EXPECT_EQ(DiskLibKind_IsPreallocated(c.kind), c.preallocated) << c.kind;
      EXPECT_EQ(DiskLibKind_IsClusterFs(c.kind), c.clusterFs) << c.kind;
      EXPECT_EQ(DiskLibKind_HasNoContentId(c.kind), c.noContentId) << c.kind;
      EXPECT_EQ(DiskLibKind_CanBeParent(c.kind), c.parent) << c.kind;
   }
   // Both ends outside the named kinds, 0 and the count itself, must answer false.
   EXPECT_FALSE(DiskLibKind_CanBeParent(0));
   EXPECT_FALSE(DiskLibKind_IsSparse(DISKLIB_KIND_COUNT));
}

TEST(DiskLibFrame, LastFailedFileIsACopyAndSurvivesConcurrentReplacement)
{
   DiskLib_SetLastFailedFile(nullptr);
   EXPECT_EQ(DiskLib_GetLastFailedFile(), nullptr);
   DiskLib_SetLastFailedFile("/disks/a.pqdk");
   char *got = DiskLib_GetLastFailedFile();
   ASSERT_NE(got, nullptr);
   EXPECT_STREQ(got, "/disks/a.pqdk");
   free(got);

   std::atomic<bool> stop{false};
   std::thread writer([&] {
      // The two paths differ in length (23 and 15 characters), so a copy taken in the middle of a
      // replacement would show as a mixed or cut string.
      for (int i = 0; !stop; i++) {
         DiskLib_SetLastFailedFile(i % 2 == 0 ? "/disks/even-extent.pqdk" : "/disks/odd.pqdk");
      }
   });
   for (int i = 0; i < 20000; i++) {
      char *t = DiskLib_GetLastFailedFile();
      ASSERT_NE(t, nullptr);
      std::string s = t;
      // The first path is accepted as well, because the reader may run before the writer has
      // replaced it for the first time.
      EXPECT_TRUE(s == "/disks/even-extent.pqdk" || s == "/disks/odd.pqdk" ||
                  s == "/disks/a.pqdk")
         << s;
      free(t);
   }
   stop = true;
   writer.join();
   DiskLib_SetLastFailedFile(nullptr);
}

/* ---- File helpers ---- */

TEST(DiskLibFile, AccessBitsFromOpenFlags)
{
   ASSERT_TRUE(DiskLib_Init());
   struct Case {
      uint32_t flags;
      bool locking;
      uint32_t access;
   };
   // Write access is given unless the read-only flag is set, and the lock bit needs both the open
   // flag and the diskLocking option. The last row asks for a lock with locking switched off and
   // gets no bits at all.
   const Case cases[] = {
      {0, true, FILEIO_OPEN_ACCESS_WRITE},
      {DISKLIB_OPEN_READ_ONLY, true, 0},
      {DISKLIB_OPEN_WRITE_THROUGH, true, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC},
      {DISKLIB_OPEN_LOCK, true, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK},
      {DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READ_ONLY, false, 0},
   };
   for (const Case &c : cases) {
      DiskLib_Options()->diskLocking = c.locking;
      EXPECT_EQ(DiskLibFileAccess(c.flags), c.access) << c.flags;
   }
   DiskLib_Exit();
}

// A creation function for the createFileFunc option. It touches no file: an exclusive creation of
// a path containing "refuse" is answered with EXISTS, everything else with success.
DiskLibError
CountingCreate(const char *path, const char *, bool exclusive)
{
   return exclusive && strstr(path, "refuse") != nullptr ? DISKLIBERR_EXISTS
                                                        : DISKLIBERR_SUCCESS;
}

TEST(DiskLibFile, CreateFileUnderEachRule)
{
   TempRoot root;
   ASSERT_TRUE(DiskLib_Init());
   std::string path = root.path("new.pqdk");
   EXPECT_EQ(DiskLib_CreateFile(path.c_str(), nullptr, true), DISKLIBERR_SUCCESS);
   // The file is there from the line before, so exclusive creation fails. Without exclusive,
   // further down, the existing file is emptied instead.
   EXPECT_EQ(DiskLib_CreateFile(path.c_str(), nullptr, true), DISKLIBERR_EXISTS);
   ASSERT_TRUE(TestSupport_WriteFile(path, "old contents"));
   EXPECT_EQ(DiskLib_CreateFile(path.c_str(), nullptr, false), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path), "");
   EXPECT_EQ(DiskLib_CreateFile(root.path("missing/dir/x.pqdk").c_str(), nullptr, true),
             DISKLIBERR_NOT_FOUND);

   DiskLib_Options()->createFileFunc = DISKLIB_CREATE_POSIX_CLONE;
   LogCapture log;
   // The template whose access mode should be copied does not exist. The file is created all the
   // same, with mode 0600 and a log line.
   EXPECT_EQ(DiskLib_CreateFile(root.path("clone.pqdk").c_str(),
                                root.path("no-template").c_str(), true),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(log.Has("using 0600"));

   // The option holds either one of the rule constants or the address of a function, hence the
   // cast to an integer.
   DiskLib_Options()->createFileFunc = reinterpret_cast<uintptr_t>(&CountingCreate);
   EXPECT_EQ(DiskLib_CreateFile("refuse.pqdk", nullptr, true), DISKLIBERR_EXISTS);
   EXPECT_EQ(DiskLib_CreateFile("fine.pqdk", nullptr, true), DISKLIBERR_SUCCESS);
   DiskLib_Exit();
}

// answer is what RecordProgress returns to the library; false asks it to cancel.
struct ProgressLog {
   std::vector<uint64_t> reports;
   bool answer = true;
};

bool
RecordProgress(void *data, uint64_t done, uint64_t)
{
   ProgressLog *log = static_cast<ProgressLog *>(data);
   log->reports.push_back(done);
   return log->answer;
}

TEST(DiskLibFile, ProgressReportsPerStepAndCancels)
{
   ProgressLog log;
   // A total of 1000 sectors with a report every 100. The amounts added are bytes, the counts
   // reported are sectors.
   DiskLibProgress p = {1000, 0, 100, RecordProgress, &log, false};
   DiskLibProgressAdd(&p, 50 * 512);    /* half a step: nothing */
   DiskLibProgressAdd(&p, 60 * 512);    /* crosses 100 */
   DiskLibProgressAdd(&p, 200 * 512);   /* a whole step or more */
   DiskLibProgressAdd(&p, 10 * 512);
   // The running counts are 50, 110, 310 and 320. A report is due when a multiple of 100 is
   // passed, so 110 and 310 are reported, the latter once although it passes both 200 and 300.
   EXPECT_EQ(log.reports, (std::vector<uint64_t>{110, 310}));
   log.answer = false;
   // 320 + 690 = 1010 passes the total and gives the third report, which is answered with false.
   // The 100 sectors added afterwards bring no further report.
   DiskLibProgressAdd(&p, 690 * 512);   /* reaches the total */
   EXPECT_TRUE(p.cancelled);
   DiskLibProgressAdd(&p, 100 * 512);
   EXPECT_EQ(log.reports.size(), 3u);
   DiskLibProgressAdd(nullptr, 512);
}

TEST(DiskLibFile, ProgressFromManyCompletionThreadsCountsEveryPiece)
{
   const uint64_t kThreads = 8, kPieces = 20000;
   // The total is twice what the threads add (320000 against 160000 sectors), so the end is not
   // reached, and no report function is set. An addition lost between threads would leave done
   // below 160000.
   DiskLibProgress p = {kThreads * kPieces * 2, 0, 1000, nullptr, nullptr, false};
   std::vector<std::thread> threads;
   for (uint64_t t = 0; t < kThreads; t++) {
      threads.emplace_back([&p] {
         for (uint64_t i = 0; i < kPieces; i++) {
            DiskLibProgressAdd(&p, 512);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(p.done.load(), kThreads * kPieces);
   EXPECT_FALSE(p.cancelled);
}

TEST(DiskLibFile, ManagerForPathAndBufferedRetry)
{
   TempRoot root;
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_TRUE(DiskLibIsRemotePath("http://host/disk.pqdk"));
   // The scheme is compared with case, so capital letters make it a local path.
   EXPECT_FALSE(DiskLibIsRemotePath("HTTP://host/disk.pqdk"));
   EXPECT_STREQ(DiskLibAioMgrForPath("/d.pqdk", DISKLIB_OPEN_BUFFERED), "Simple");
   EXPECT_STREQ(DiskLibAioMgrForPath("/d.pqdk", 0), "Unbuf");
   DiskLib_Options()->remoteAioMgrName = "Remote";
   // A remote path gets the remote manager even when buffered access is asked for.
   EXPECT_STREQ(DiskLibAioMgrForPath("http://h/d.pqdk", DISKLIB_OPEN_BUFFERED), "Remote");
   /* The reconnecting manager serves files on network volumes only: not this one. */
   DiskLib_Options()->reconnectAioMgrName = "Reconnect";
   EXPECT_STREQ(DiskLibAioMgrForPath(root.path("d.pqdk").c_str(), DISKLIB_OPEN_BUFFERED),
                "Simple");
   EXPECT_STREQ(DiskLibAioMgrForPath("http://h/d.pqdk", DISKLIB_OPEN_BUFFERED), "Remote");
   DiskLib_Options()->reconnectAioMgrName = nullptr;

   /* An unbuffered manager that does not exist: logged, then the buffered one. */
   std::string path = root.path("flat.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(1000, 'x')));
   DiskLib_Options()->unbufferedAioMgrName = "NoSuchManager";
   LogCapture log;
   AioMgrFile *file = nullptr;
   EXPECT_EQ(DiskLibOpenExtentFile(&file, path.c_str(), 0, FILEIO_OPEN_ACCESS_READ),
             AIOMGR_SUCCESS);
   EXPECT_TRUE(log.Has("trying \"Simple\""));
   char buf[10];
   // The file has 1000 bytes: 10 bytes at 990 end exactly at its end, while 10 bytes at 995 would
   // run 5 bytes past it and fail.
   EXPECT_EQ(DiskLibReadAt(buf, file, sizeof buf, 990), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
   DiskLibError err = DiskLibReadAt(buf, file, sizeof buf, 995);
   EXPECT_EQ(DiskLib_ErrorKind(err), DISKLIBERR_AIOMGR);
   // The kind sits in the low 8 bits of the error and the I/O manager's own code above them.
   EXPECT_EQ(err >> 8, AIOMGR_EOF);
   EXPECT_TRUE(log.Has("read of 10 bytes at 995 failed"));
   AioMgr_Close(file);
   DiskLib_Exit();
}

TEST(DiskLibFile, SpaceNeededIsSummedPerVolume)
{
   TempRoot root;
   DiskLibSpaceList list;
   DiskLibAddSpaceNeeded(&list, root.path("a").c_str(), 100);
   DiskLibAddSpaceNeeded(&list, root.path("b").c_str(), 50);
   // Both files lie in the same temporary directory and so on one volume, which gives a single
   // entry of 100 + 50 sectors.
   ASSERT_EQ(list.size(), 1u);
   EXPECT_EQ(list[0].sectors, 150u);
}

TEST(DiskLibFile, VhdFooterFieldsComeFromBigEndian)
{
   DiskLibVhdFooter f;
   memset(&f, 0, sizeof f);
   uint8_t *raw = reinterpret_cast<uint8_t *>(&f);
   memcpy(raw, "conectix", 8);
   /* format version 0x00010000 at 12 */
   raw[13] = 0x01;
   raw[16 + 7] = 0x00;                /* data offset 0x0000000000000200 */
   // Byte 6 of the 8 big-endian bytes counts in units of 256, so 0x02 there makes 0x200.
   raw[16 + 6] = 0x02;
   memcpy(raw + 28, "pqar", 4);
   raw[48 + 4] = 0x80;                /* current size 0x0000000080000000 */
   raw[56] = 0x10;                    /* geometry 0x103F0410 */
   raw[57] = 0x3F;
   raw[58] = 0x04;
   raw[59] = 0x10;
   raw[60 + 3] = 0x03;                /* disk type 3 */
   DiskLibSwapVhdFooter(&f);
   EXPECT_EQ(f.formatVersion, 0x00010000u);
   EXPECT_EQ(f.dataOffset, 0x200u);
   EXPECT_EQ(f.currentSize, 0x80000000u);
   EXPECT_EQ(f.geometry, 0x103F0410u);
   EXPECT_EQ(f.diskType, 3u);
   // The creator field is text, so the swap must leave its bytes in order.
   EXPECT_EQ(std::string(f.creatorApp, 4), "pqar");
}

/* ---- Metadata database ---- */

TEST(DiskDB, SetReplacesInPlaceAndLogsRealChangesOnce)
{
   TestLog_Path();
   DiskDB *db = DiskDB_New();
   LogCapture log;
   DiskDB_Set(db, "adapterType", "ide");
   DiskDB_Set(db, "adapterType", "lsilogic");
   DiskDB_Set(db, "adapterType", "lsilogic");
   // The first call adds the key, the second changes its value and the third sets the same value
   // again. The change alone is logged.
   EXPECT_EQ(log.Count("adapterType"), 1u);
   char *v = DiskDB_Get(db, "adapterType");
   EXPECT_STREQ(v, "lsilogic");
   free(v);
   EXPECT_EQ(DiskDB_Get(db, "AdapterType"), nullptr);
   DiskDB_Set(db, "AdapterType", "buslogic");
   char **keys = DiskDB_ListKeys(db);
   ASSERT_NE(keys[0], nullptr);
   // Keys are compared with case, so this is a second key. The newest comes first, and a replaced
   // value does not move its key.
   EXPECT_STREQ(keys[0], "AdapterType");
   EXPECT_STREQ(keys[1], "adapterType");
   EXPECT_EQ(keys[2], nullptr);
   for (char **k = keys; *k != nullptr; k++) {
      free(*k);
   }
   free(keys);
   DiskDB_Free(db);
}

TEST(DiskDB, ListKeysNewestFirstAndIntegers)
{
   DiskDB *db = DiskDB_New();
   char **none = DiskDB_ListKeys(db);
   // An empty database still gives an allocated array holding just the terminating NULL, which the
   // caller frees.
   EXPECT_EQ(none[0], nullptr);
   free(none);
   DiskDB_Set(db, "a", " 12");
   DiskDB_Set(db, "b", "x12");
   DiskDB_SetFormatted(db, "c", "%d-%s", -7, "tail");
   char **keys = DiskDB_ListKeys(db);
   EXPECT_STREQ(keys[0], "c");
   EXPECT_STREQ(keys[1], "b");
   EXPECT_STREQ(keys[2], "a");
   for (char **k = keys; *k != nullptr; k++) {
      free(*k);
   }
   free(keys);
   struct Case {
      const char *key;
      bool ok;
      int32_t value;
   };
   // Leading blanks are skipped and text after the digits is ignored, so " 12" gives 12 and
   // "-7-tail" gives -7. A value that starts with a letter and a missing key both fail.
   const Case cases[] = {{"a", true, 12}, {"b", false, 0}, {"c", true, -7}, {"zz", false, 0}};
   for (const Case &c : cases) {
      int32_t v = 0;
      EXPECT_EQ(DiskDB_GetInt(db, c.key, &v), c.ok) << c.key;
      if (c.ok) {
         EXPECT_EQ(v, c.value) << c.key;
      }
   }
   DiskDB_Free(db);
}

}  // namespace
