/*
 * sparseCrash_test.cpp --
 *
 *    A sparse disk whose writer (a second process, sparseWriteHelper) is
 *    killed with SIGKILL at a chosen step of a grain allocation, the
 *    library's own step hook telling it when: the disk then either opens,
 *    for writing and read-only alike, or is refused with the error that
 *    says it needs repair; "qorHost check" says the same, "qorHost repair"
 *    makes it open; and whatever it holds afterwards keeps every write the
 *    writer had been told was done.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "childProcess.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/sparseCrash.h"
#include "testsupport/otherUser.h"
#include "testsupport/tempRoot.h"

namespace {

/* More writes than any kill point below needs: a writer that finishes failed the case. */
const uint32_t kRounds = 400;

struct KillPoint {
   const char *step;   /* the allocation step, as the library names it */
   long hit;           /* killed at its hit-th pass */
   uint32_t seed;      /* the stream of writes */
   bool needsRepair;   /* what the kill leaves */
};

/*
 * Before the data a killed allocation leaves nothing; between the data and
 * the tables a grain no entry points at; between the two table copies two
 * copies that differ; after both a consistent disk whose last write was
 * never acknowledged.
 */
const KillPoint kKillPoints[] = {
   {"grain-allocated", 1, 11, false},
   {"grain-allocated", 9, 12, false},
   {"grain-allocated", 57, 13, false},
   {"grain-data-written", 1, 21, true},
   {"grain-data-written", 2, 22, true},
   {"grain-data-written", 14, 23, true},
   {"grain-data-written", 83, 24, true},
   {"grain-table-redundant", 1, 31, true},
   {"grain-table-redundant", 5, 32, true},
   {"grain-table-redundant", 38, 33, true},
   {"grain-table-redundant", 120, 34, true},
   {"grain-table-primary", 1, 41, false},
   {"grain-table-primary", 3, 42, false},
   {"grain-table-primary", 66, 43, false},
};

class SparseCrashTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   /* A new one-file sparse disk of the crash stream's size and grain. */
   DiskLibError Make(const std::string &path)
   {
      DiskLibCreateParams p = {};
      p.adapter = 1;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = path.c_str();
      p.capacity = SPARSE_CRASH_CAPACITY;
      p.grainSize = SPARSE_CRASH_GRAIN;
      return DiskLib_Create(&p, nullptr, nullptr);
   }

   /* Opens and closes the disk; the open's result. */
   static DiskLibError OpenAndClose(const std::string &path, uint32_t flags)
   {
      DiskLibHandle *handle = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &handle);
      if (DiskLib_IsSuccess(err)) {
         EXPECT_EQ(DiskLib_Close(handle), DISKLIBERR_SUCCESS);
      }
      return err;
   }

   TempRoot root_;
};

/* Runs a program to its end; its exit code (-1 when it did not exit) and its output. */
int
RunToEnd(const std::vector<std::string> &argv, std::vector<std::string> *lines)
{
   ChildProcess child(argv);
   if (!child.Started()) {
      return -1;
   }
   int status = child.Stop();
   *lines = child.Lines();
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string
Joined(const std::vector<std::string> &lines)
{
   std::string all;
   for (const std::string &l : lines) {
      all += l + "\n";
   }
   return all;
}

TEST_F(SparseCrashTest, AWriterKilledInAGrainAllocationLeavesADiskThatOpensOrIsRepaired)
{
   for (const KillPoint &k : kKillPoints) {
      std::string name = std::string(k.step) + "-" + std::to_string(k.hit);
      SCOPED_TRACE(name);
      std::string path = root_.path(name + ".pqdk");
      ASSERT_EQ(Make(path), DISKLIBERR_SUCCESS);

      /* The writer: every "done N" it printed was a write that had returned. */
      ChildProcess writer({SPARSE_WRITE_HELPER, "disk", path, std::to_string(k.seed), k.step,
                           std::to_string(k.hit), std::to_string(kRounds)});
      ASSERT_TRUE(writer.Started());
      int status = writer.Stop();
      uint32_t acked = 0;
      for (const std::string &line : writer.Lines()) {
         unsigned n = 0;
         if (sscanf(line.c_str(), "done %u", &n) == 1) {
            acked = n;
         }
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
         << "the writer was not killed at its kill point: " << Joined(writer.Lines());

      /* Every opener meets the same disk: writable or not, opened or refused for repair. */
      DiskLibError writable = OpenAndClose(path, 0);
      DiskLibError readOnly = OpenAndClose(path, DISKLIB_FLAG_READ_ONLY);
      std::vector<std::string> out;
      if (k.needsRepair) {
         EXPECT_EQ(writable, DISKLIBERR_NEEDS_REPAIR) << DiskLib_ErrorText(writable);
         EXPECT_EQ(readOnly, DISKLIBERR_NEEDS_REPAIR) << DiskLib_ErrorText(readOnly);
         EXPECT_STREQ(DiskLib_ErrorText(writable), "The disk is inconsistent and needs repair");
         EXPECT_EQ(RunToEnd({QOR_HOST, "check", path}, &out), 3) << Joined(out);
         EXPECT_NE(Joined(out).find("needs repair"), std::string::npos) << Joined(out);
         ASSERT_EQ(RunToEnd({QOR_HOST, "repair", path}, &out), 0) << Joined(out);
         EXPECT_EQ(Joined(out).find("data the tables pointed at is lost"), std::string::npos)
            << "a killed writer leaves no entry pointing at unwritten space: " << Joined(out);
         EXPECT_EQ(out.back(), path + ": repaired");
         EXPECT_EQ(OpenAndClose(path, DISKLIB_FLAG_READ_ONLY), DISKLIBERR_SUCCESS);
      } else {
         EXPECT_EQ(writable, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(writable);
         EXPECT_EQ(readOnly, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(readOnly);
      }
      EXPECT_EQ(RunToEnd({QOR_HOST, "check", path}, &out), 0) << Joined(out);
      EXPECT_EQ(Joined(out), path + ": consistent\n");

      DiskLibHandle *handle = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &handle), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> all(SPARSE_CRASH_CAPACITY * 512);
      ASSERT_EQ(DiskLib_ReadSectors(handle, 0, SPARSE_CRASH_CAPACITY, all.data(), nullptr,
                                    nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(SparseCrash_Verify(k.seed, acked, acked + 1, all.data(), SPARSE_CRASH_CAPACITY),
                "");
      /* The repaired disk takes new grains like any other. */
      SparseCrashWrite w = SparseCrash_Round(k.seed, acked + 1);
      std::vector<uint8_t> data;
      SparseCrash_Fill(w, &data);
      ASSERT_EQ(DiskLib_WriteSectors(handle, w.sector, w.count, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(handle), DISKLIBERR_SUCCESS);
      EXPECT_EQ(RunToEnd({QOR_HOST, "check", path}, &out), 0) << Joined(out);
      remove(path.c_str());
   }
}

/* The bytes and times of the file at path, as a check must leave them. */
std::string
FileState(const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return "(missing)";
   }
   return std::to_string(st.st_size) + " bytes, modified " + std::to_string(st.st_mtim.tv_sec) +
          "." + std::to_string(st.st_mtim.tv_nsec) + ", changed " +
          std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n" +
          TestSupport_ReadFile(path);
}

/*
 * "qorHost check" writes nothing to the disk it checks, consistent or in
 * need of repair: its bytes and times stay as they were. A user who may
 * only read the disk (its mode 0444; as root also nobody, the disk and
 * its directory readable by all) checks it with the same answer; only
 * "repair" writes.
 */
TEST_F(SparseCrashTest, TheCheckWritesNothingAndNeedsOnlyRead)
{
   std::string consistent = root_.path("consistent.pqdk");
   ASSERT_EQ(Make(consistent), DISKLIBERR_SUCCESS);
   std::string damaged = root_.path("damaged.pqdk");
   ASSERT_EQ(Make(damaged), DISKLIBERR_SUCCESS);
   ChildProcess writer({SPARSE_WRITE_HELPER, "disk", damaged, "21", "grain-data-written", "1",
                        std::to_string(kRounds)});
   ASSERT_TRUE(writer.Started());
   int status = writer.Stop();
   ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << Joined(writer.Lines());

   bool root = geteuid() == 0;
   std::string nobodyRoot = root_.path("nobody-root");
   ASSERT_EQ(mkdir(nobodyRoot.c_str(), 0700), 0);
   if (root) {
      ASSERT_EQ(chown(nobodyRoot.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
   }
   for (const auto &[path, answer] : {std::pair{consistent, 0}, std::pair{damaged, 3}}) {
      SCOPED_TRACE(path);
      ASSERT_EQ(chmod(path.c_str(), 0444), 0);   /* readable by all, writable by nobody */
      std::string before = FileState(path);
      std::vector<std::string> out;
      EXPECT_EQ(RunToEnd({QOR_HOST, "check", path}, &out), answer) << Joined(out);
      EXPECT_EQ(FileState(path), before);
      if (root) {
         int asNobody = TestSupport_RunAsNobody({}, [&] {
            setenv("PELQAR_ROOT", nobodyRoot.c_str(), 1);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            execl(QOR_HOST, QOR_HOST, "check", path.c_str(), (char *)nullptr);
            return 253;
         });
         EXPECT_EQ(asNobody, answer) << "the check of a disk nobody may only read";
         EXPECT_EQ(FileState(path), before);
      }
   }
   /* The repair still writes, and then the disk is consistent. */
   ASSERT_EQ(chmod(damaged.c_str(), 0644), 0);
   std::vector<std::string> out;
   EXPECT_EQ(RunToEnd({QOR_HOST, "repair", damaged}, &out), 0) << Joined(out);
   EXPECT_EQ(RunToEnd({QOR_HOST, "check", damaged}, &out), 0) << Joined(out);
}

TEST_F(SparseCrashTest, TheCommandsSayWhatTheyCannotDo)
{
   std::vector<std::string> out;
   std::string missing = root_.path("missing.pqdk");
   EXPECT_EQ(RunToEnd({QOR_HOST, "check", missing}, &out), 1);
   EXPECT_EQ(RunToEnd({QOR_HOST, "repair", missing}, &out), 1);
   EXPECT_EQ(RunToEnd({QOR_HOST, "repair"}, &out), 2);
   /* A clean disk has nothing to repair. */
   std::string path = root_.path("clean.pqdk");
   ASSERT_EQ(Make(path), DISKLIBERR_SUCCESS);
   EXPECT_EQ(RunToEnd({QOR_HOST, "repair", path}, &out), 0);
   EXPECT_EQ(Joined(out), path + ": consistent\n");
}

}  // namespace
