/*
 * crashCheckpoint.cpp --
 *
 *    A power cut in the middle of a suspend: the machine's state file
 *    written through the checkpoint steps and recorded in its
 *    configuration (crashSuspend), every sampled state a power cut could
 *    have left (crashState.h) then powered on by the state tests' second
 *    process, which restores what the configuration names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crashFixture.h"

namespace {

const char kResumed[] = "restore 1 devstate 1 memory 1 phase 0";
const char kFresh[] = "restore 1 devstate 0 memory 0 phase 0";

/* The files below dir whose names end in ext. */
size_t
CountFiles(const CrashRecording &now, const char *ext)
{
   size_t n = 0;
   std::string suffix = ext;
   for (const auto &name : now.names) {
      n += name.first.size() >= suffix.size() &&
           name.first.compare(name.first.size() - suffix.size(), suffix.size(), suffix) == 0;
   }
   return n;
}

/*
 * The power-on after the cut: a suspend reported done resumes with every
 * participant's state and the guest memory whole; before that the machine
 * resumes the whole state or powers on fresh, and no state file is
 * deleted on the way (one it cannot use stays for the user).
 */
std::string
CheckResume(const std::string &dir, const std::string &qor, const std::string &log,
            const std::string &notes, size_t *resumed)
{
   bool acked = notes.find("suspended\n") != std::string::npos;
   size_t before = CountFiles(CrashState_Snapshot(dir), ".pqss");
   unlink(log.c_str());
   std::string out;
   int rc = CrashState_Run({QOR_STATE_HELPER, qor, log}, &out);
   /* Its last line: what the restore found, or which step failed. */
   size_t end = out.find_last_not_of('\n');
   std::string said = end == std::string::npos ? "" : out.substr(0, end + 1);
   said = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
   if (rc != 0 || said.empty()) {
      std::string text = TestSupport_ReadFile(log);
      return "the power-on failed (" + said + "), its log ends: " +
             text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
   }
   if (said != kResumed && (acked || said != kFresh)) {
      return "the power-on said \"" + said + "\"" +
             (acked ? " after the suspend was reported done" : "");
   }
   if (CountFiles(CrashState_Snapshot(dir), ".pqss") < before) {
      return "the power-on deleted a state file";
   }
   *resumed += said == kResumed;
   return "";
}

/*
 * The state file's name is synced when it is created, and its data is
 * synced, given its header and synced again before the configuration
 * names it. No sync used to come before the configuration named the
 * file, so that a cut after the suspend was reported done left the
 * configuration naming a file whose data (or whose name) was lost, a
 * state the power-on could not restore.
 */
class CrashSuspendTest : public CrashFixture {};

TEST_F(CrashSuspendTest, ASuspendResumesWhatItReportedDoneOrPowersOnFresh)
{
   std::string qor = dir_ + "/machine.qor";
   ASSERT_TRUE(TestSupport_WriteFile(qor, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                          "virtualHW.version = \"7\"\nmemsize = \"4\"\n"));
   CrashRecording rec = Record({CRASH_SUSPEND, qor, root_.path("suspend.log")});
   ASSERT_EQ(rec.error, "") << TestSupport_ReadFile(root_.path("suspend.log")).substr(0, 4000);
   CrashSampling sampling;
   sampling.prefixes = 8;
   sampling.subsets = 12;
   size_t resumed = 0;
   CrashOutcome o = Check(rec, sampling, [&](const std::string &notes) {
      return CheckResume(dir_, qor, root_.path("resume.log"), notes, &resumed);
   });
   printf("%zu resumed\n", resumed);
   EXPECT_GT(o.tried, 10u);
   EXPECT_GT(resumed, 0u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

}  // namespace
