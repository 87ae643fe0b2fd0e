/*
 * cpuStats_test.cpp --
 *
 *    The per-processor counters in VMDB: the count and the counters'
 *    names for each virtual CPU at start, the values at start and after
 *    10 seconds on the virtual clock, and nothing once polling stops.
 */
#include <gtest/gtest.h>

#include <string>

#include "deviceHarness.h"
#include "qor/vcpu/cpuStats.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "vmdb/vmdb.h"

namespace {

class CpuStatsTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      CpuStats_StopPolling();
      CpuStats_Stop();
      VmVmdb_Shutdown();
      DeviceHarness::TearDown();
   }
   std::string Get(const std::string &rel)
   {
      char buf[256] = "";
      std::string path = std::string(VmVmdb_GetVmRoot()) + "qor/values/vcpu/" + rel;
      if (Vmdb_Get(VmVmdb_GetMainCtx(), path.c_str(), buf, sizeof buf) < 0) {
         return "(none)";
      }
      return buf;
   }
};

TEST_F(CpuStatsTest, PublishedAtStartAndEveryTenSeconds)
{
   LoadSettings("numvcpus = \"2\"\nvmdb.noVcpuStats = \"FALSE\"\n");
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   ASSERT_TRUE(CpuStats_Start(nullptr));
   for (const char *cpu : {"#0/", "#1/"}) {
      EXPECT_EQ(Get(std::string(cpu) + "count"), "2");
      EXPECT_EQ(Get(std::string(cpu) + "item/#0/name"), "runTime");
      EXPECT_EQ(Get(std::string(cpu) + "item/#1/name"), "haltedTime");
      EXPECT_EQ(Get(std::string(cpu) + "item/#1/value"), "1");
   }
   EXPECT_EQ(Get("#2/count"), "0") << "no third processor";
   ASSERT_TRUE(CpuStats_StartPolling());
   EXPECT_EQ(CpuStats_Ticks(), 1u);
   EXPECT_NE(Get("#1/block"), "(none)");
   Advance(CPUSTATS_POLL_US / 2);
   EXPECT_EQ(CpuStats_Ticks(), 1u);
   Advance(CPUSTATS_POLL_US / 2);
   EXPECT_EQ(CpuStats_Ticks(), 2u);
   Advance(CPUSTATS_POLL_US);
   EXPECT_EQ(CpuStats_Ticks(), 3u);
   CpuStats_StopPolling();
   Advance(2 * CPUSTATS_POLL_US);
   EXPECT_EQ(CpuStats_Ticks(), 3u);
}

TEST_F(CpuStatsTest, ByDefaultTheSettingKeepsThemOutOfVmdb)
{
   LoadSettings("");
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   ASSERT_TRUE(CpuStats_Start(nullptr));
   EXPECT_EQ(Get("#0/count"), "0");
   EXPECT_EQ(Get("#0/item/#0/name"), "");
}

}  // namespace
