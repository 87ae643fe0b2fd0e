/*
 * hostIoStats_test.cpp --
 *
 *    The machine's host I/O statistics: a transfer or a frame moves
 *    exactly its counters; the up-time statistic and device hot plug
 *    exist only while the machine is powered on, the up-time counting
 *    from its power-on.
 */
#include "qor/counters/hostIoStats.h"
#include "qor/counters/perfCounters.h"
#include "qor/counters/statCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qor/deviceCore/hotPlug.h"
#include "qor/qorState.h"

namespace {

// Checks that counting a transfer or frame moves the right totals, and that the up-time statistic
// follows the machine's power state. The first test drives the counting calls between two resets
// and compares whole snapshots, so a counter that moved by mistake shows up too. The second
// installs the power listener, then steps the state slot through off, on and off, querying the
// statistic after each step.
TEST(HostIoStats, EachTransferAndFrameMovesItsOwnCounters)
{
   HostIo_ResetCounters();
   HostIo_CountDiskTransfer(false, 4096);
   HostIo_CountDiskTransfer(true, 512);
   HostIo_CountDiskTransfer(true, 1024);
   uint64_t disk[HOSTIO_DISK_COUNTERS];
   PerfCounters_SnapshotStats(disk);
   // One read of 4096 bytes and two writes of 512 and 1024: 3 operations, 4096 + 1536 = 5632
   // bytes.
   const uint64_t wantDisk[HOSTIO_DISK_COUNTERS] = {3, 1, 2, 5632, 4096, 1536};
   for (int i = 0; i < HOSTIO_DISK_COUNTERS; i++) {
      EXPECT_EQ(disk[i], wantDisk[i]) << "disk counter " << i;
   }

   HostIo_CountNetFrame(true, false, 100);
   HostIo_CountNetFrame(false, false, 60);
   HostIo_CountNetFrame(false, false, 40);
   HostIo_CountNetFrame(true, true, 100);
   HostIo_CountNetFrame(false, true, 0);
   uint64_t net[HOSTIO_NET_COUNTERS];
   PerfCounters_SnapshotTraffic(net);
   // Five frames with 100 + 60 + 40 = 200 bytes. The two failed ones count as operations and
   // errors, but the 100 bytes of the failed send appear nowhere.
   const uint64_t wantNet[HOSTIO_NET_COUNTERS] = {5, 200, 2, 1, 100, 1, 2, 100, 1};
   for (int i = 0; i < HOSTIO_NET_COUNTERS; i++) {
      EXPECT_EQ(net[i], wantNet[i]) << "network counter " << i;
   }
   // The counters belong to the process, so they are zeroed again for whatever runs next.
   HostIo_ResetCounters();
}

TEST(HostIoStats, TheUpTimeExistsFromPowerOnToPowerOffAndTheHotPlugMaskIsTheSettings)
{
   const char *text = nullptr;
   int32_t code = 0;
   ASSERT_TRUE(HostIo_InstallUpTime());   // as the process's start does
   // Starts from a known power state, since the slot outlives a single test.
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   EXPECT_FALSE(StatCounter_Query(HOSTIO_STAT_UPTIME, &text, &code));
   EXPECT_EQ(STATCOUNTER_ERR_MALFORMED, code);
   EXPECT_EQ(HotPlug_GetCapabilities(), 0u);

   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   ASSERT_TRUE(StatCounter_Query(HOSTIO_STAT_UPTIME, &text));
   char *end = nullptr;
   long long seconds = strtoll(text, &end, 10);
   EXPECT_EQ(*end, '\0') << text;
   EXPECT_GE(seconds, 0);
   EXPECT_LT(seconds, 60) << "counted from this power-on";
   EXPECT_FALSE(StatCounter_Query("qor.other", &text));
   EXPECT_EQ(HotPlug_GetCapabilities(), 0u)
      << "the mask comes from the settings, not from the power state";

   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   EXPECT_FALSE(StatCounter_Query(HOSTIO_STAT_UPTIME, &text));
}

}  // namespace
