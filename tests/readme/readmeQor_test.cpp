/*
 * readmeQor_test.cpp --
 *
 *    The VM process's README commands as a user runs them: "-v" with the
 *    log it leaves in the temporary directory (under a fresh PELQAR_ROOT,
 *    and under the per-user default root when none is set), a
 *    configuration that does not load (238, the reason on stderr, the log
 *    left where it started), and the statistics build through
 *    scripts/run-qor on a terminal, ended by Ctrl-C, with its counter log
 *    beside the machine's process log (and none left beside the temporary
 *    log, no word of a floppy drive the sample has not); the quick start's
 *    main job on a terminal, ended by Ctrl-C.
 */
#include "readmeLine.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

const char kVersion[] = "build/release/apps/qor/pelqar-qor -v";

/* The names of the files in dir ("" entries none). */
std::vector<std::string>
FilesIn(const std::string &dir)
{
   std::vector<std::string> names;
   std::error_code ec;
   for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) {
         names.push_back(entry.path().filename().string());
      }
   }
   return names;
}

std::string
UserName()
{
   struct passwd *pw = getpwuid(geteuid());
   return pw != nullptr ? pw->pw_name : "";
}

/* The one run's log in "<root>/temp/pelqar-<user>/": "pelqar-<user>-<pid>.log" and nothing else. */
void
ExpectOneTemporaryLog(const std::string &root, const std::string &says)
{
   std::string user = UserName();
   std::string dir = root + "/temp/pelqar-" + user;
   std::vector<std::string> logs = FilesIn(dir);
   ASSERT_EQ(logs.size(), 1u) << dir;
   EXPECT_TRUE(std::regex_match(logs[0], std::regex("pelqar-" + user + "-[0-9]+\\.log")))
      << logs[0];
   EXPECT_NE(TestSupport_ReadFile(dir + "/" + logs[0]).find(says), std::string::npos) << says;
}

TEST(ReadmeQor, VersionPostsReleaseAndLeavesItsLogInTheTemporaryDirectory)
{
   TempRoot root;
   ReadmeRun run = Readme_Run(root, kVersion);
   EXPECT_EQ(run.status, 0) << run.err;
   EXPECT_NE(run.err.find(" Release\n"), std::string::npos) << run.err;
   ExpectOneTemporaryLog(root.path(), "Release");

   /* Without PELQAR_ROOT the root is the per-user default: this program's XDG_DATA_HOME. */
   const char *data = getenv("XDG_DATA_HOME");
   ASSERT_NE(data, nullptr);
   std::string fallback = std::string(data) + "/pelqar-root";
   TestSupport_RemoveTree(fallback);
   run = Readme_Run(root, kVersion, "env -u PELQAR_ROOT");
   EXPECT_EQ(run.status, 0) << run.err;
   EXPECT_NE(run.err.find(" Release\n"), std::string::npos) << run.err;
   ExpectOneTemporaryLog(fallback, "Release");
   TestSupport_RemoveTree(fallback);
}

TEST(ReadmeQor, AConfigurationThatDoesNotLoadExits238AndKeepsItsLogInTheTemporaryDirectory)
{
   TempRoot root;
   std::string config = root.path("vm/broken.qor");
   std::filesystem::create_directories(root.path("vm"));
   ASSERT_TRUE(TestSupport_WriteFile(config, "config.version = \"8\nname = \"x\"\n"));
   std::string qor = Readme_ForThisBuild("build/release/apps/qor/pelqar-qor");
   std::string out = root.path("qor.out");
   int status = TestSupport_RunToFile({qor, config}, out);
   std::string text = TestSupport_ReadFile(out);
   EXPECT_EQ(status, 238) << text;
   EXPECT_NE(text.find("line 1"), std::string::npos) << text;
   EXPECT_NE(text.find("could not be loaded"), std::string::npos) << text;
   /* The run ended before the configuration was loaded: its log stays where it started. */
   EXPECT_FALSE(std::filesystem::exists(root.path("vm/pelqar.log")));
   ExpectOneTemporaryLog(root.path(), config);
}

/*
 * A README script on a terminal of its own (in this build): once it has
 * said on, the terminal's Ctrl-C; it then says off and exits 0.
 */
void
ExpectCtrlCAfter(const std::string &command, const std::string &on, const std::string &off)
{
   ScopedEnv build("BUILD_DIR", PQ_BUILD_DIR);
   ReadmeTerminal t(command);
   ASSERT_TRUE(t->ReadUntil(on, 120)) << t->text;
   ASSERT_EQ(write(t->master, "\x03", 1), 1);   /* the terminal's Ctrl-C */
   EXPECT_EQ(t->Wait(), 0) << t->text;
   EXPECT_NE(t->text.find(off, t->text.find(on)), std::string::npos) << t->text;
}

TEST(ReadmeQor, TheStatisticsBuildRunsThroughRunQorAndWritesItsCounters)
{
   TempRoot root;
   ExpectCtrlCAfter("QOR=build/release/apps/qor/pelqar-qor-stats scripts/run-qor",
                    "qor/execState/val = poweredOn", "qor/execState/val = poweredOff");
   std::string machine = root.path("machines/sample/");
   EXPECT_NE(TestSupport_ReadFile(machine + "pelqar.log").find("QOR: command line:"),
             std::string::npos);
   EXPECT_FALSE(TestSupport_ReadFile(machine + "stats/pelqar-stats.log").empty());
   /* Nothing is left where the counters started, beside the temporary log. */
   std::string early = root.path("temp/pelqar-" + UserName() + "/stats");
   EXPECT_FALSE(std::filesystem::exists(early)) << early;
   /* The sample machine has no floppy drive to warn about. */
   EXPECT_EQ(TestSupport_ReadFile(machine + "pelqar.log").find("floppy"), std::string::npos);
}

/*
 * The quick start's main job on a terminal, as a newcomer runs it: the
 * sample machine powers on, Ctrl-C powers it off, and the script ends
 * with the player's clean status. The quick start's other two commands
 * are the build this test belongs to and the suite it runs in.
 */
TEST(ReadmeQor, TheQuickStartsMainJobRunsTheSampleMachineUntilCtrlC)
{
   EXPECT_TRUE(Readme_Shows("scripts/build\nscripts/main-job\nscripts/test"));
   TempRoot root;
   ExpectCtrlCAfter("scripts/main-job", "has just powered on",
                    "pelqar-fullscreen ended with status 0");
   EXPECT_NE(TestSupport_ReadFile(root.path("pelqar-fullscreen.log")).find("has just powered off"),
             std::string::npos);
}

}  // namespace
