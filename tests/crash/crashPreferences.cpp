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

#include "crashFixture.h"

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
class CrashPreferencesTest : public CrashFixture {};

TEST_F(CrashPreferencesTest, APreferencesSaveLeavesTheOldFileOrTheNewWhole)
{
   std::string path = dir_ + "/preferences.ini";
   std::string out;
   ASSERT_EQ(RunPrefs({"init", path}, &out), 0) << out;
   ASSERT_EQ(RunPrefs({"check", path}, &out), 0) << out;
   ASSERT_EQ(out, "round 0\n");
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   ASSERT_GT(st.st_size, 4096) << "the file spans too few pages to tear";

   CrashRecording rec = Record({CRASH_PREFS, "write", path, "3"});
   ASSERT_EQ(rec.error, "");
   CrashSampling sampling;
   sampling.prefixes = 4;
   sampling.subsets = 8;
   CrashOutcome o = Check(rec, sampling, [&](const std::string &notes) {
      uint32_t acked = LastSaid(notes, "saved");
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
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

}  // namespace
