/*
 * crashSnapshot_test.cpp --
 *
 *    Power cuts while a snapshot of a machine that is not running is
 *    taken, reverted to or deleted (the configuration, the snapshot
 *    database, the snapshot file and the disks' descriptors and child
 *    disks all change): at every sampled crash state the machine must
 *    open as it stood before the operation or as it stands after it,
 *    never between, and after the operation was acknowledged, as after.
 *    What "as it stood" means is what crashSnapshot's check says of the
 *    machine: the content of its current disk, its snapshots, which of
 *    them is current and the content of each one's disk, every disk
 *    opened with its chain of parents.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <ostream>
#include <string>
#include <vector>

#include "crashFixture.h"

namespace {

struct SnapshotStep {
   const char *what;
   std::vector<std::vector<std::string>> before;   /* crashSnapshot runs that make the machine */
   std::vector<std::string> op;                    /* the recorded run */
   const char *done;                               /* its acknowledgement */
};

void
PrintTo(const SnapshotStep &step, std::ostream *os)
{
   *os << step.what;
}

class CrashSnapshotTest : public CrashFixture {
protected:
   /* crashSnapshot's check of the machine in dir_, or "" (and why) when it does not open. */
   std::string Said(std::string *why)
   {
      RemoveLocks();
      std::string out;
      if (RunToEnd({CRASH_SNAPSHOT, "check", dir_}, &out) != 0) {
         *why = "the machine does not open: " + out;
         return "";
      }
      return out;
   }

   /*
    * Takes away the locks of the machine's files (directories "*.lck"):
    * those of the writer, whose process the power cut ended. Left, they
    * cost the reader a wait (an entry half made counts as abandoned only
    * after 8 s), not its data.
    */
   void RemoveLocks()
   {
      DIR *d = opendir(dir_.c_str());
      ASSERT_NE(d, nullptr);
      std::vector<std::string> locks;
      while (struct dirent *e = readdir(d)) {
         std::string name = e->d_name;
         if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0) {
            locks.push_back(dir_ + "/" + name);
         }
      }
      closedir(d);
      for (const std::string &l : locks) {
         CrashState_RemoveTree(l);
      }
   }

   /* Records the step's operation and checks it at every sampled state. */
   CrashOutcome Run(const SnapshotStep &step)
   {
      std::string out;
      for (const std::vector<std::string> &args : step.before) {
         std::vector<std::string> argv = {CRASH_SNAPSHOT, args[0], dir_};
         argv.insert(argv.end(), args.begin() + 1, args.end());
         EXPECT_EQ(RunToEnd(argv, &out), 0) << args[0] << ": " << out;
      }
      std::string why;
      std::string before = Said(&why);
      EXPECT_EQ(why, "");
      std::vector<std::string> argv = {CRASH_SNAPSHOT, step.op[0], dir_};
      argv.insert(argv.end(), step.op.begin() + 1, step.op.end());
      CrashRecording rec = Record(argv);
      std::string after = Said(&why);
      EXPECT_EQ(why, "");
      EXPECT_NE(before, after) << "the operation changed nothing";
      CrashSampling sampling;
      sampling.windows = 10;
      sampling.prefixes = 3;
      sampling.subsets = 4;
      return Check(rec, sampling, [&](const std::string &notes) {
         bool done = notes.find(std::string(step.done) + "\n") != std::string::npos ||
                     notes.find(std::string(step.done) + " ") != std::string::npos;
         std::string problem;
         std::string now = Said(&problem);
         if (!problem.empty()) {
            return problem;
         }
         if (now == after || (!done && now == before)) {
            return std::string();
         }
         return std::string(done ? "acknowledged, but not as after:\n" : "between:\n") + now +
                "before:\n" + before + "after:\n" + after;
      });
   }
};

/*
 * The machine's disk holds 'a' when a snapshot is taken, then 'b' in the
 * child it goes on in; reverting brings 'a' back, deleting keeps 'b'. The
 * same over a second snapshot ('c' after it): a third taken on the chain,
 * the first deleted from under the second.
 */
const std::vector<std::vector<std::string>> kTaken = {
   {"make"}, {"fill", "a"}, {"take"}, {"fill", "b"}};
const std::vector<std::vector<std::string>> kTakenTwice = {
   {"make"}, {"fill", "a"}, {"take"}, {"fill", "b"}, {"take"}, {"fill", "c"}};

const SnapshotStep kSteps[] = {
   {"Take", {{"make"}, {"fill", "a"}}, {"take"}, "taken"},
   {"Revert", kTaken, {"revert", "1"}, "reverted"},
   {"RevertToAnOlderSnapshot", kTakenTwice, {"revert", "1"}, "reverted"},
   {"Delete", kTaken, {"delete", "1"}, "deleted"},
   {"TakeOverASnapshot", kTakenTwice, {"take"}, "taken"},
   {"DeleteOneWithAChild", kTakenTwice, {"delete", "1"}, "deleted"},
};

class CrashSnapshotStepTest : public CrashSnapshotTest,
                              public ::testing::WithParamInterface<SnapshotStep> {};

TEST_P(CrashSnapshotStepTest, TheMachineOpensAsBeforeOrAfter)
{
   printf("%s: ", GetParam().what);
   CrashOutcome o = Run(GetParam());
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, CrashSnapshotStepTest, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<SnapshotStep> &info) {
                            return std::string(info.param.what);
                         });

}  // namespace
