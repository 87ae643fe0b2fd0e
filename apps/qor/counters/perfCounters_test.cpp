/*
 * perfCounters_test.cpp --
 *
 *    The machine's performance counters: the traffic counters' sums, no
 *    counters with the setting off, and a second process that maps the
 *    instance file reads what this process writes.
 */
#include "qor/counters/perfCounters.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "platform/platPerfCounter.h"
#include "platform/platRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class PerfCountersTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      PerfCounters_Reset();   // what earlier tests counted: a new process starts at zero
   }
   void Load(const std::string &settings)
   {
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + settings);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }

   void TearDown() override
   {
      PerfCounters_Exit();
      ConfigFixture::TearDown();
   }

   static std::vector<uint64_t> Traffic()
   {
      std::vector<uint64_t> v(PERFCOUNTERS_TRAFFIC);
      PerfCounters_SnapshotTraffic(v.data());
      return v;
   }
};

TEST_F(PerfCountersTest, TrafficSums)
{
   Load("");
   ASSERT_TRUE(PerfCounters_Init());
   PerfCounters_AddTraffic(1, 2, 3, 4, 5, 6);
   EXPECT_EQ((std::vector<uint64_t>{18, 3, 11, 3, 1, 5, 4, 2, 6}), Traffic());
}

TEST_F(PerfCountersTest, SettingOffLeavesNoCountersAndZeroSnapshots)
{
   Load(PERFCOUNTERS_SETTING_ENABLE " = \"FALSE\"\n");
   ASSERT_TRUE(PerfCounters_Init());
   EXPECT_EQ(nullptr, PerfCounters_InstanceName());
   PerfCounters_AddTraffic(1, 2, 3, 4, 5, 6);
   PerfCounters_AddStat(0, 7);
   EXPECT_EQ(std::vector<uint64_t>(PERFCOUNTERS_TRAFFIC, 0), Traffic());
   std::vector<uint64_t> stats(PERFCOUNTERS_STATS, 1);
   PerfCounters_SnapshotStats(stats.data());
   EXPECT_EQ(std::vector<uint64_t>(PERFCOUNTERS_STATS, 0), stats);
}

TEST_F(PerfCountersTest, AnotherProcessReadsTheInstance)
{
   Load(PERFCOUNTERS_SETTING_INSTANCE " = \"machineA\"\n");
   PerfCounters_AddStat(2, 5);   /* counted before the instance: carried into it */
   ASSERT_TRUE(PerfCounters_Init());
   ASSERT_STREQ("machineA", PerfCounters_InstanceName());
   PerfCounters_AddTraffic(1, 2, 3, 4, 5, 6);
   char *path = PlatRoot_Path("perf/" PERFCOUNTERS_SET "/machineA");
   ASSERT_NE(nullptr, path);
   std::string file = path;
   free(path);

   /* The child only maps and compares (no allocation after the fork). */
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0) {
         _exit(10);
      }
      void *p = mmap(nullptr, PERFCOUNTERS_COUNT * 8, PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
         _exit(11);
      }
      const uint64_t *w = static_cast<const uint64_t *>(p);
      if (w[PERFCOUNTERS_N0] != 18 || w[PERFCOUNTERS_N0 + 8] != 6 || w[PERFCOUNTERS_S0 + 2] != 5) {
         _exit(12);
      }
      _exit(0);
   }
   int status = 0;
   ASSERT_EQ(pid, waitpid(pid, &status, 0));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

   /* The facility's own reader sees the same words; the instance goes with the exit. */
   PlatPerfInstance *reader = PlatPerf_OpenInstance(PERFCOUNTERS_SET, "machineA");
   ASSERT_NE(nullptr, reader);
   EXPECT_EQ((uint32_t)PERFCOUNTERS_COUNT, PlatPerf_CounterCount(reader));
   EXPECT_EQ(11u, PlatPerf_Load(PlatPerf_Counter(reader, PERFCOUNTERS_N0 + 2)));
   PlatPerf_CloseInstance(reader);
   PerfCounters_Exit();
   EXPECT_EQ(nullptr, PlatPerf_OpenInstance(PERFCOUNTERS_SET, "machineA"));
}

}  // namespace
