/*
 * loadBounds_test.cpp --
 *
 *    Inputs that are small in bytes and large in what they hold, each
 *    given to a real process bounded in time (a run still going after the
 *    bound is killed and fails the test): a disk descriptor of many
 *    extents over one file, checked by qorHost with few file descriptors
 *    to spare, and configuration files of many short lines or of names
 *    that clash, given to pelqar-qor's -J. Each ends with its answer, says
 *    what it refused, and prints a bounded report.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "disklib/diskDescriptor.h"
#include "testsupport/tempRoot.h"

namespace {

/* How long a run may take before it counts as one that never ends. */
const int RUN_BOUND_SECONDS = 60;

struct ProcessRun {
   int status;            /* the exit status; -1 when killed at the bound or not exited */
   std::string output;    /* standard output and error */
};

/*
 * Runs args in dir with at most openFiles descriptors (0: as this process
 * has them), bounded in time.
 */
ProcessRun
RunBounded(const std::vector<std::string> &args, const std::string &dir, rlim_t openFiles = 0)
{
   std::string out = dir + "/run.out";
   struct rlimit saved;
   EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
   if (openFiles != 0) {
      struct rlimit tight = saved;
      tight.rlim_cur = openFiles;
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
   }
   int pid = TestSupport_SpawnToFile(args, out);
   EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
   EXPECT_GT(pid, 0) << args[0];
   ProcessRun run{pid > 0 ? TestSupport_WaitExit(pid, RUN_BOUND_SECONDS) : -1, ""};
   run.output = TestSupport_ReadFile(out);
   return run;
}

/*
 * A monolithic flat descriptor of count one-sector extents, all over the
 * file data.bin, or over links of it ("link<n>.bin", n below links) in turn.
 */
std::string
ManyExtents(size_t count, size_t links = 0)
{
   std::string text = "# Disk descriptor\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\n\n# Extents\n";
   for (size_t i = 0; i < count; i++) {
      std::string file = links == 0 ? "data.bin" : "link" + std::to_string(i % links) + ".bin";
      text += "RW 1 FLAT \"" + file + "\" " + std::to_string(i % 1000) + "\n";
   }
   return text + "\n# Disk database entries\n#\nddb.adapterType = \"lsilogic\"\n";
}

/*
 * qorHost check of a descriptor whose extents all name one file, under
 * one name or under 2,000 hard links of it: the file is opened once, so
 * that 10,000 extents (the most a descriptor may list) check with 64
 * descriptors to spare; one more extent, and 100,000, are an invalid
 * value, said at once.
 */
TEST(LoadBounds, ADescriptorOfManyExtentsOverOneFileChecksOrIsRefusedAtOnce)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("data.bin"), std::string(1000 * 512, '\0')));
   const size_t links = 2000;
   for (size_t n = 0; n < links; n++) {
      ASSERT_EQ(link(root.path("data.bin").c_str(),
                     root.path("link" + std::to_string(n) + ".bin").c_str()),
                0);
   }
   struct Case {
      size_t extents;
      size_t links;
      int status;
      std::string says;
   } cases[] = {
      {DISKDESC_MAX_EXTENTS, 0, 0, ": consistent"},
      {DISKDESC_MAX_EXTENTS, links, 0, ": consistent"},
      {DISKDESC_MAX_EXTENTS + 1, 0, 1, "holds an invalid value"},
      {100000, 0, 1, "holds an invalid value"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.extents) + " extents over " + std::to_string(c.links) +
                   " links");
      std::string disk = root.path("many-" + std::to_string(c.extents) + "-" +
                                   std::to_string(c.links) + ".pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(disk, ManyExtents(c.extents, c.links)));
      ProcessRun run = RunBounded({QOR_HOST, "check", disk}, root.path(), 64);
      EXPECT_EQ(run.status, c.status) << run.output.substr(0, 4096);
      EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output.substr(0, 4096);
      EXPECT_LT(run.output.size(), 4096u);
   }
}

/*
 * pelqar-qor -J of files under the size bound that hold too much: two
 * million short lines fail at the line bound with the reason; names that
 * clash without case give ten messages and one line for the rest.
 */
TEST(LoadBounds, QorRefusesAConfigurationOfTooManyLinesAndCountsItsRepeatedErrors)
{
   TempRoot root;
   std::string lines;
   for (int i = 0; i < 2000000; i++) {
      static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
      int n = i;
      std::string name;
      do {
         name += digits[n % 36];
         n /= 36;
      } while (n != 0);
      lines += name + "=1\n";
   }
   ASSERT_LT(lines.size(), (size_t)DICTIONARY_FILE_MAX);
   std::string clashes = "ab = \"1\"\n";
   for (int i = 0; i < 200000; i++) {
      clashes += i % 2 == 0 ? "AB = \"1\"\n" : "aB = \"1\"\n";
   }
   const std::string many = root.path("many.qor"), clash = root.path("clash.qor");
   ASSERT_TRUE(TestSupport_WriteFile(many, lines));
   ASSERT_TRUE(TestSupport_WriteFile(clash, clashes));
   struct Case {
      std::string path;
      std::vector<std::string> says;
   } cases[] = {
      {many,
       {"File \"" + many + "\" line " + std::to_string(DICTIONARY_LINES_MAX + 1) +
           ": The file holds more than " + std::to_string(DICTIONARY_LINES_MAX) + " lines",
        "The file \"" + many + "\" does not load."}},
      {clash,
       {"File \"" + clash + "\" line 11: Variable \"aB\" is already defined.",
        "File \"" + clash + "\": ... and 199990 more variables already defined.",
        "The file \"" + clash + "\" does not load."}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      ProcessRun run = RunBounded({QOR_PROGRAM, "-J", c.path}, root.path());
      /* -J answers 0 for a file that does not load. */
      EXPECT_EQ(run.status, 0) << run.output.substr(0, 4096);
      for (const std::string &s : c.says) {
         EXPECT_NE(run.output.find(s), std::string::npos) << run.output.substr(0, 4096);
      }
      EXPECT_LT(run.output.size(), 4096u);
      EXPECT_EQ(run.output.find("line 12: "), std::string::npos) << run.output.substr(0, 4096);
   }
}

}  // namespace
