/*
 * statsProgram_test.cpp --
 *
 *    The statistics build as a program: a sample machine powered on and
 *    off by qorHost through pelqar-qor-stats leaves a statistics log in
 *    the statistics subdirectory of the process log's directory (the
 *    descriptor lines, the stop path's sample and the final flush), the
 *    plain pelqar-qor leaves none, with the statistics log switched off
 *    its lines are in the process log, and a statistics log that cannot
 *    be set up ends the process with 237 (-19). The I/O back end that
 *    reads the machine's disk writes its record into every sample, and
 *    the display object that shows the guest is counted in the samples
 *    taken while it lives.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "qor/display/displayLayer.h"
#include "qor/stats/displayStats.h"
#include "qor/stats/statsConsts.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"

extern char **environ;

namespace {

/* Spawns argv with stdout and stderr into out; the pid. */
pid_t
Spawn(const std::vector<std::string> &args, const std::string &out)
{
   return TestSupport_SpawnToFile(args, out);
}

/* Every file below dir whose path ends with suffix. */
void
FindFiles(const std::string &dir, const std::string &suffix, std::vector<std::string> *out)
{
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return;
   }
   while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") {
         continue;
      }
      std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         FindFiles(path, suffix, out);
      } else if (path.size() >= suffix.size() &&
                 path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
         out->push_back(path);
      }
   }
   closedir(d);
}

std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string l; std::getline(in, l);) {
      lines.push_back(l);
   }
   return lines;
}

/* The statistics lines of a log: what follows the log layer's prefix "...| ". */
std::vector<std::string>
StatLines(const std::string &text, const char *word)
{
   std::vector<std::string> out;
   for (const std::string &l : Lines(text)) {
      size_t bar = l.find("| ");
      std::string body = bar == std::string::npos ? l : l.substr(bar + 2);
      if (body.rfind(word, 0) == 0) {
         out.push_back(body);
      }
   }
   return out;
}

class StatsProgramTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      group_ = std::make_unique<ScopedEnv>("PELQAR_USER_GROUP", GroupName().c_str());
   }

   static std::string GroupName()
   {
      struct group *g = getgrgid(getgid());
      return g != nullptr ? g->gr_name : "";
   }

   /* User preferences the VM process reads at start (config.ini of the user). */
   void WritePrefs(const std::string &text)
   {
      char *path = W32Util_GetAppDataPathWith("config.ini");
      ASSERT_NE(nullptr, path);
      std::string p = path;
      free(path);
      File_CreateDirHierarchy(p.substr(0, p.rfind('/')).c_str());
      ASSERT_TRUE(TestSupport_WriteFile(p, text));
   }

   /* Makes the sample machine; its configuration path. */
   std::string MakeMachine()
   {
      std::string dir = root_.path("machines/sample");
      File_CreateDirHierarchy(dir.c_str());
      std::string out = root_.path("make.txt");
      pid_t pid = Spawn({QOR_HOST, "make", dir}, out);
      EXPECT_EQ(0, TestSupport_WaitExit(pid, 120)) << TestSupport_ReadFile(out);
      std::string text = TestSupport_ReadFile(out);
      return text.substr(0, text.find('\n'));
   }

   /* Powers the machine on and off through program; qorHost's output. */
   std::string PowerOnOff(const char *program)
   {
      std::string config = MakeMachine();
      std::string out = root_.path("run.txt");
      pid_t pid = Spawn({QOR_HOST, "run", program, config}, out);
      EXPECT_GT(pid, 0);
      EXPECT_TRUE(TestSupport_WaitForText(out, "qor/execState/val = poweredOn", 120))
         << TestSupport_ReadFile(out);
      kill(pid, SIGINT);
      EXPECT_EQ(0, TestSupport_WaitExit(pid, 120)) << TestSupport_ReadFile(out);
      return TestSupport_ReadFile(out);
   }

   std::vector<std::string> Find(const std::string &suffix)
   {
      std::vector<std::string> found;
      FindFiles(root_.path(), suffix, &found);
      return found;
   }

   TempRoot root_;
   std::unique_ptr<ScopedEnv> group_;
};

const std::string kStatsLogTail = std::string("/" STATS_LOG_SUBDIR "/pelqar-" STATS_LOG_SUFFIX ".log");

TEST_F(StatsProgramTest, PowerCycleLeavesTheStatisticsLogWithStopSampleAndFinalFlush)
{
   std::string run = PowerOnOff(QOR_STATS_PROGRAM);
   EXPECT_NE(std::string::npos, run.find("qor/execState/val = poweredOff")) << run;
   std::vector<std::string> logs = Find(kStatsLogTail);
   ASSERT_EQ(1u, logs.size()) << run;
   std::string text = TestSupport_ReadFile(logs[0]);

   EXPECT_EQ(155u, StatLines(text, "STATDESC ").size());
   EXPECT_EQ(1u, StatLines(text, "STATPERIOD 10000000").size());
   EXPECT_EQ(1u, StatLines(text, "STATLOCK statsLog ").size());
   /* The modules' mutexes are named as they are made. */
   for (const char *name : {"STATLOCK machine ", "STATLOCK poll ", "STATLOCK workerPool "}) {
      EXPECT_EQ(1u, StatLines(text, name).size()) << name;
   }

   /* STAT sample thread set count total min max events, per line; group by sample. */
   std::map<unsigned, std::vector<std::string>> bySample;
   for (const std::string &l : StatLines(text, "STAT ")) {
      std::istringstream in(l);
      std::string word, set;
      unsigned sample, thread, count, events;
      unsigned long long total, min, max;
      ASSERT_TRUE(in >> word >> sample >> thread >> set >> count >> total >> min >> max >> events)
         << l;
      EXPECT_GT(count, 0u) << l;
      EXPECT_LE(min, max) << l;
      EXPECT_LE(max, total) << l;
      bySample[sample].push_back(set);
   }
   ASSERT_GE(bySample.size(), 2u) << text;
   /* The last sample is the final flush, the one before it the stop path's. */
   auto flush = bySample.rbegin();
   auto stop = std::next(flush);
   EXPECT_EQ(stop->first + 1, flush->first);
   EXPECT_FALSE(stop->second.empty());
   /*
    * The phases of the stop were each charged once they had run (not the
    * devices' phase: the devices' own marks take the time their removal
    * runs).
    */
   for (const char *phase : {"stopRun", "stopSave", "stopFree"}) {
      EXPECT_NE(flush->second.end(), std::find(flush->second.begin(), flush->second.end(), phase))
         << phase;
   }
}

/* The machine's disk is opened and read through an I/O back end: its record is in every sample. */
TEST_F(StatsProgramTest, PowerCycleLogsTheDiskBackEndsRecord)
{
   (void)PowerOnOff(QOR_STATS_PROGRAM);
   std::vector<std::string> logs = Find(kStatsLogTail);
   ASSERT_EQ(1u, logs.size());
   std::string text = TestSupport_ReadFile(logs[0]);
   /* STATBACKEND sample backend counter value: the last sample's values. */
   std::map<std::string, unsigned long long> last;
   for (const std::string &l : StatLines(text, "STATBACKEND ")) {
      std::istringstream in(l);
      std::string word, backend, counter;
      unsigned sample;
      unsigned long long value;
      ASSERT_TRUE(in >> word >> sample >> backend >> counter >> value) << l;
      last[backend + " " + counter] = value;
   }
   ASSERT_FALSE(last.empty()) << text;
   unsigned long long opens = 0, reads = 0, readBytes = 0;
   for (const auto &entry : last) {
      const std::string &key = entry.first;
      std::string counter = key.substr(key.find(' ') + 1);
      opens += counter == "opens" ? entry.second : 0;
      reads += counter == "reads" ? entry.second : 0;
      readBytes += counter == "readBytes" ? entry.second : 0;
   }
   EXPECT_GE(opens, 1u) << text;
   EXPECT_GE(reads, 1u) << text;
   /* The disk's header and its first sector at least. */
   EXPECT_GE(readBytes, 512u) << text;
}

/*
 * The guest's display is a hosted display object while the machine runs:
 * the samples taken meanwhile hold its type's live count, and the stop
 * path's sample and the final flush, taken once it is freed, do not.
 */
TEST_F(StatsProgramTest, ARunsDisplayObjectIsCountedWhileItLives)
{
   std::string config = MakeMachine();
   ASSERT_FALSE(config.empty());
   /* A sample every 0.2 s rather than every 10 s. */
   ASSERT_TRUE(TestSupport_WriteFile(config, TestSupport_ReadFile(config) +
                                                STATS_SETTING_PERIOD " = \"200000\"\n"));
   char counter[16];
   snprintf(counter, sizeof counter, "event%03u",
            (unsigned)DISPLAYSTATS_COUNT_BASE + (unsigned)DISPLAY_OBJ_HOSTED);
   std::string statsLog = config.substr(0, config.rfind('/')) + kStatsLogTail;
   std::string out = root_.path("run.txt");
   pid_t pid = Spawn({QOR_HOST, "run", QOR_STATS_PROGRAM, config}, out);
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(TestSupport_WaitForText(out, "qor/execState/val = poweredOn", 120))
      << TestSupport_ReadFile(out);
   EXPECT_TRUE(TestSupport_WaitForText(statsLog, std::string(" ") + counter + " 1\n", 120))
      << TestSupport_ReadFile(statsLog);
   kill(pid, SIGINT);
   EXPECT_EQ(0, TestSupport_WaitExit(pid, 120)) << TestSupport_ReadFile(out);

   /* STATCOUNTER sample counter value: the display's count by sample. */
   std::string text = TestSupport_ReadFile(statsLog);
   std::map<unsigned, unsigned> displays;
   unsigned last = 0;
   for (const std::string &l : StatLines(text, "STAT")) {
      std::istringstream in(l);
      std::string word, name;
      unsigned sample = 0, value = 0;
      in >> word >> sample;
      last = word == "STAT" || word == "STATCOUNTER" ? std::max(last, sample) : last;
      if (word == "STATCOUNTER" && in >> name >> value && name == counter) {
         displays[sample] = value;
      }
   }
   ASSERT_FALSE(displays.empty()) << text;
   for (const auto &[sample, value] : displays) {
      EXPECT_EQ(value, 1u) << "sample " << sample;
   }
   /* The stop path's sample and the final flush: the object is gone. */
   ASSERT_GE(last, 2u);
   EXPECT_EQ(displays.count(last), 0u);
   EXPECT_EQ(displays.count(last - 1), 0u);
}

TEST_F(StatsProgramTest, PlainBuildWritesNoStatisticsLog)
{
   (void)PowerOnOff(QOR_PLAIN_PROGRAM);
   EXPECT_TRUE(Find(kStatsLogTail).empty());
   EXPECT_TRUE(Find("/" STATS_LOG_SUBDIR).empty());
}

TEST_F(StatsProgramTest, SettingOffPutsTheLinesIntoTheProcessLog)
{
   WritePrefs(STATS_SETTING_LOG " = \"FALSE\"\nlog.keep = \"TRUE\"\n");
   (void)PowerOnOff(QOR_STATS_PROGRAM);
   EXPECT_TRUE(Find(kStatsLogTail).empty());
   std::vector<std::string> logs = Find(".log");
   std::string processLog;
   for (const std::string &p : logs) {
      std::string text = TestSupport_ReadFile(p);
      if (!StatLines(text, "STATDESC ").empty() && text.find("pelqar-qor") != std::string::npos) {
         processLog = text;
      }
   }
   ASSERT_FALSE(processLog.empty());
   EXPECT_EQ(155u, StatLines(processLog, "STATDESC ").size());
   EXPECT_FALSE(StatLines(processLog, "STAT ").empty());
}

TEST_F(StatsProgramTest, UnusableStatisticsLogEndsTheProcessWith237)
{
   /* A regular file where the log's directory would have to be. */
   std::string blocker = root_.path("blocker");
   ASSERT_TRUE(TestSupport_WriteFile(blocker, "x"));
   WritePrefs(std::string(STATS_SETTING_LOG_FILE " = \"") + blocker + "/stats.log\"\n");
   std::string config = MakeMachine();
   std::string out = root_.path("direct.txt");
   pid_t pid = Spawn({QOR_STATS_PROGRAM, "-s", "qor.stdio.keep=TRUE", config}, out);
   EXPECT_EQ(237, TestSupport_WaitExit(pid, 120)) << TestSupport_ReadFile(out);
   EXPECT_NE(std::string::npos, TestSupport_ReadFile(out).find("statistics log could not be set up"))
      << TestSupport_ReadFile(out);
}

}  // namespace
