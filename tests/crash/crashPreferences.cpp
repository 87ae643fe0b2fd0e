/*
 * crashPreferences.cpp --
 *
 *    A power cut in the middle of a save of the user's preferences: the
 *    preferences file rewritten by the preferences' own save path
 *    (crashPrefs), every sampled state a power cut could have left
 *    (crashState.h) loaded back the way the preferences are loaded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crashState.h"
#include "testsupport/tempRoot.h"

namespace {

/* crashPrefs with args: its exit code (-1 when it did not exit) and its output. */
int
RunPrefs(const std::vector<std::string> &args, std::string *out)
{
   std::vector<std::string> argv = {CRASH_PREFS};
   argv.insert(argv.end(), args.begin(), args.end());
   return CrashState_Run(argv, out);
}

/*
 * The preferences after the cut load whole: the folder and every tab of
 * one round, the last save reported done or the one after it.
 */
TEST(CrashPreferencesTest, APreferencesSaveLeavesTheOldFileOrTheNewWhole)
{
   TempRoot root;
   std::string dir = root.path("prefs");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   std::string path = dir + "/preferences.ini";
   std::string out;
   ASSERT_EQ(RunPrefs({"init", path}, &out), 0) << out;
   ASSERT_EQ(RunPrefs({"check", path}, &out), 0) << out;
   ASSERT_EQ(out, "round 0\n");
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   ASSERT_GT(st.st_size, 4096) << "the file spans too few pages to tear";

   CrashRecording rec = CrashState_Snapshot(dir);
   std::vector<std::string> lines;
   ASSERT_EQ(CrashState_Record({CRASH_PREFS, "write", path, "3"}, dir, root.path("calls.log"), 0,
                               &lines),
             0);
   CrashState_Read(root.path("calls.log"), &rec);
   ASSERT_EQ(rec.error, "");
   CrashSampling sampling;
   sampling.prefixes = 4;
   sampling.subsets = 8;
   CrashOutcome o = CrashState_Check(rec, sampling, dir, [&](const std::string &notes) {
      unsigned acked = 0;
      for (size_t at = notes.find("saved "); at != std::string::npos;
           at = notes.find("saved ", at + 1)) {
         acked = (unsigned)strtoul(notes.c_str() + at + 6, nullptr, 10);
      }
      std::string said;
      if (RunPrefs({"check", path}, &said) != 0) {
         return said;
      }
      unsigned round = 0;
      if (sscanf(said.c_str(), "round %u", &round) != 1 ||
          (round != acked && round != acked + 1)) {
         return said + " after save " + std::to_string(acked) + " was reported done";
      }
      return std::string();
   });
   printf("%zu changes: %zu crash states tried, %zu passed\n", rec.changes.size(), o.tried,
          o.passed);
   std::string failures;
   for (const std::string &f : o.failures) {
      failures += f + "\n";
   }
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << failures;
}

}  // namespace
