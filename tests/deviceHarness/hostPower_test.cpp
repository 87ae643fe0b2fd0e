/*
 * hostPower_test.cpp --
 *
 *    The host battery and power events through the query register, over a
 *    fake sysfs tree of power supplies: the answer buffer and its reads,
 *    the nine queries, the power status block's time field, an adapter
 *    whose state is unknown, the one-second poll on the virtual clock with
 *    the battery-change and power-event operations, and a recorded run
 *    replayed with the same answers and events.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "platform/platPower.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/hostPower.h"
#include "qor/state/checkpoint.h"

namespace {

class HostPowerTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      Device_UnlinkAll();
      DeviceHarness::TearDown();
   }
   void Attr(const std::string &supply, const std::string &name, const std::string &value)
   {
      std::string dir = root_.path("sysfs/class/power_supply/" + supply);
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/" + name) << value << "\n";
   }
   /* A discharging battery with 40,000 s left: 40,000 mWh at 3,600 mW. */
   void Battery(const std::string &name = "BAT0")
   {
      Attr(name, "type", "Battery");
      Attr(name, "present", "1");
      Attr(name, "status", "Discharging");
      Attr(name, "capacity", "80");
      Attr(name, "capacity_level", "Normal");
      Attr(name, "energy_full_design", "50000000");
      Attr(name, "energy_full", "48000000");
      Attr(name, "energy_now", "40000000");
      Attr(name, "power_now", "3600000");
      Attr(name, "voltage_min_design", "11100000");
      Attr(name, "voltage_now", "12000000");
   }
   void Adapter(const std::string &online)
   {
      Attr("AC", "type", "Mains");
      Attr("AC", "online", online);
   }
   void Create(const std::string &settings)
   {
      LoadSettings(settings);
      ASSERT_TRUE(HostPower_Create());
   }
   void Query(uint32_t value) { Out(HOSTPOWER_PORT, 4, value); }
   std::vector<uint32_t> Read(int n)
   {
      std::vector<uint32_t> words;
      for (int i = 0; i < n; i++) {
         words.push_back(In(HOSTPOWER_PORT, 4));
      }
      return words;
   }
   std::vector<uint32_t> Ask(uint32_t query, uint32_t a, int n)
   {
      Query(0x40E90000u | query << 8 | a);
      return Read(n);
   }
};

const std::string kAll = "hostPower.battery = \"TRUE\"\nhostPower.statusBlock = \"TRUE\"\n"
                         "guestAction.enabled = \"TRUE\"\n";

TEST_F(HostPowerTest, TheAnswerBufferAndItsReads)
{
   Battery();
   Create(kAll);
   Query(0x40E98100);
   std::vector<uint32_t> words = Read(33);
   std::vector<uint32_t> expected(33, 0);
   expected[0] = 0x0F;
   EXPECT_EQ(words, expected);
   /* Another top half leaves the previous answer readable. */
   Query(0x40E98201);
   EXPECT_EQ(Read(1), std::vector<uint32_t>{1u});
   Query(0x12348100);
   EXPECT_EQ(Read(2), (std::vector<uint32_t>{50000, 48000}));
   /* An unknown query clears the buffer. */
   EXPECT_EQ(Ask(0x90, 1, 2), (std::vector<uint32_t>{0, 0}));
}

TEST_F(HostPowerTest, TheQueries)
{
   Battery();
   Adapter("0");
   Create(kAll);
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATUS, 1, 1), std::vector<uint32_t>{0x1F});
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATUS, 2, 1), std::vector<uint32_t>{0}) << "no second battery";
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_INFO, 1, 11),
             (std::vector<uint32_t>{1, 50000, 48000, 1, 11100, 5000, 2500, 1, 1, 1, 0}));
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATE, 1, 6),
             (std::vector<uint32_t>{1, 3600, 40000, 12000, 1, 0}));
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_SOURCE, 0, 2), (std::vector<uint32_t>{0, 1})) << "on battery";
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_FEATURES, 0, 1), std::vector<uint32_t>{0});
   /* The power status block: 40,000 s is 666 minutes with bit 15. */
   std::vector<uint32_t> block = Ask(HOSTPOWER_QUERY_BLOCK, 1, 6);
   uint8_t bytes[24];
   memcpy(bytes, block.data(), sizeof bytes);
   EXPECT_EQ(bytes[0], 0);        // high
   EXPECT_EQ(bytes[1], 0);        // off line
   EXPECT_EQ(bytes[4], 80);
   EXPECT_EQ(bytes[5], 1);
   EXPECT_EQ(bytes[8] | bytes[9] << 8, 0x829A);
   EXPECT_EQ(bytes[12] | bytes[13] << 8, 666);
   EXPECT_EQ(bytes[20], 1);
   /* Critical and charging. */
   Attr("BAT0", "capacity_level", "Critical");
   Attr("BAT0", "status", "Charging");
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATE, 1, 1), std::vector<uint32_t>{2 | 4});
   block = Ask(HOSTPOWER_QUERY_BLOCK, 1, 6);
   memcpy(bytes, block.data(), sizeof bytes);
   EXPECT_EQ(bytes[0], 2);
   EXPECT_EQ(bytes[5], 4 | 0x10);
   EXPECT_EQ(bytes[8] | bytes[9] << 8, 0xFFFF) << "no time while charging";
}

TEST_F(HostPowerTest, WithTheBatteryDisabledOrAbsent)
{
   Battery();
   Create("");
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_INFO, 1, 10),
             (std::vector<uint32_t>{0, ~0u, ~0u, 1, ~0u, ~0u, ~0u, ~0u, ~0u, 1}));
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATE, 1, 5), (std::vector<uint32_t>{0, 0, 0, 0, 1}));
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_SOURCE, 1, 2), (std::vector<uint32_t>{1, 1}));
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATUS, 1, 1), std::vector<uint32_t>{0});
   std::vector<uint32_t> block = Ask(HOSTPOWER_QUERY_BLOCK, 0, 6);
   const uint8_t expected[24] = {0xFF, 1, 0, 0, 0xFF, 0x80, 0, 0, 0xFF, 0xFF, 0, 0,
                                 0,    0, 0, 0, 0,    0,    0, 0, 1,    0,    0, 0};
   EXPECT_EQ(memcmp(block.data(), expected, 24), 0);
   block = Ask(HOSTPOWER_QUERY_BLOCK, 1, 6);
   EXPECT_EQ(block[5], 0u) << "bytes 20-21 are 0 for a battery";
}

TEST_F(HostPowerTest, AnAdapterOfUnknownStateCountsAsOnLine)
{
   struct Case {
      const char *online;
      uint32_t source;
      uint8_t line;
   } cases[] = {{"1", 1, 1}, {"0", 0, 0}, {"7", 1, 0xFF}, {"", 1, 0xFF}};
   Battery();
   Create(kAll);
   for (const Case &c : cases) {
      Adapter(c.online);
      EXPECT_EQ(Ask(HOSTPOWER_QUERY_SOURCE, 0, 1), std::vector<uint32_t>{c.source}) << c.online;
      std::vector<uint32_t> block = Ask(HOSTPOWER_QUERY_BLOCK, 0, 1);
      EXPECT_EQ((block[0] >> 8) & 0xFF, c.line) << c.online;
   }
   PlatPowerSnapshot s;
   Adapter("7");
   PlatPower_Snapshot(&s);
   EXPECT_EQ(s.adapterStatus, (uint32_t)PLATPOWER_ADAPTER_UNKNOWN);
}

TEST_F(HostPowerTest, TheOneSecondPollRaisesChangesAndEvents)
{
   Battery();
   Adapter("1");
   Create(kAll);
   uint32_t changes = Chipset_CallCount(9);
   uint32_t events = Chipset_CallCount(8);
   /* Nothing is delivered before the guest enables polling. */
   Attr("BAT0", "capacity", "79");
   Adapter("0");
   Advance(HOSTPOWER_POLL_US);
   EXPECT_EQ(Chipset_CallCount(9), changes);
   EXPECT_TRUE(HostPower_EventPending());
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_ENABLE_CHANGES, 0, 1), std::vector<uint32_t>{0});
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_ENABLE_EVENTS, 0, 1), std::vector<uint32_t>{0});
   Advance(HOSTPOWER_POLL_US);
   EXPECT_EQ(Chipset_CallCount(9), changes + 1) << "the state change seen before";
   EXPECT_EQ(Chipset_CallCount(8), events + 1);
   EXPECT_FALSE(HostPower_EventPending());
   EXPECT_EQ(HostPower_PendingChange(), 1u);
   /* A higher level (the information changed) is raised again. */
   Attr("BAT0", "energy_full", "47000000");
   Adapter("1");
   Advance(HOSTPOWER_POLL_US);
   Adapter("0");
   Advance(HOSTPOWER_POLL_US);
   EXPECT_EQ(Chipset_CallCount(9), changes + 2);
   EXPECT_EQ(Chipset_CallCount(8), events + 3) << "each adapter change, in order";
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_TAKE_CHANGE, 0, 1), std::vector<uint32_t>{0x81});
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_TAKE_CHANGE, 0, 1), std::vector<uint32_t>{0});
   /* Nothing changes: nothing raised. */
   Advance(HOSTPOWER_POLL_US);
   EXPECT_EQ(Chipset_CallCount(9), changes + 2);
}

TEST_F(HostPowerTest, ARecordedRunReplaysTheSameAnswersAndEvents)
{
   Battery();
   Adapter("1");
   Create(kAll);
   uint32_t changes = Chipset_CallCount(9);
   uint32_t events = Chipset_CallCount(8);
   auto script = [this] {
      std::vector<uint32_t> got;
      for (uint32_t w : Ask(HOSTPOWER_QUERY_ENABLE_CHANGES, 0, 1)) got.push_back(w);
      for (uint32_t w : Ask(HOSTPOWER_QUERY_ENABLE_EVENTS, 0, 1)) got.push_back(w);
      for (uint32_t w : Ask(HOSTPOWER_QUERY_STATE, 1, 5)) got.push_back(w);
      Attr("BAT0", "capacity", "70");
      Adapter("0");
      Advance(HOSTPOWER_POLL_US);
      for (uint32_t w : Ask(HOSTPOWER_QUERY_TAKE_CHANGE, 0, 1)) got.push_back(w);
      for (uint32_t w : Ask(HOSTPOWER_QUERY_BLOCK, 1, 6)) got.push_back(w);
      Advance(HOSTPOWER_POLL_US);
      ReplayEvent_Pump();
      return got;
   };
   StartRecording();
   std::vector<uint32_t> recorded = script();
   /* The change raised by the poll, and the two clears (which go through the same event). */
   uint32_t recordedChanges = Chipset_CallCount(9) - changes;
   EXPECT_EQ(recordedChanges, 3u);
   EXPECT_EQ(Chipset_CallCount(8), events + 1);
   EXPECT_EQ(RecordedEntries(HOSTPOWER_STREAM_NAME).size(), 5u);
   /* The host looks different now; the replay answers what was recorded. */
   Attr("BAT0", "status", "Charging");
   Attr("BAT0", "power_now", "1000000");
   Adapter("1");
   StartReplaying();
   std::vector<uint32_t> replayed = script();
   EXPECT_EQ(replayed, recorded);
   EXPECT_EQ(Chipset_CallCount(9), changes + 2 * recordedChanges);
   EXPECT_EQ(Chipset_CallCount(8), events + 2);
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
   StopRecordReplay();
}

TEST_F(HostPowerTest, AHostWithoutBatteriesAnswersNone)
{
   Create(kAll);
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_STATUS, 1, 1), std::vector<uint32_t>{0});
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_SOURCE, 0, 2), (std::vector<uint32_t>{1, 1}));
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_BLOCK, 0, 1)[0] & 0xFFFF, 0x01FFu);
   Advance(HOSTPOWER_POLL_US);
   EXPECT_FALSE(HostPower_EventPending());
}

TEST_F(HostPowerTest, TheCheckpointKeepsTheGuestEnablesAndWhileRecordingTheAnswer)
{
   Battery();
   Create(kAll);
   EXPECT_EQ(Ask(HOSTPOWER_QUERY_ENABLE_EVENTS, 0, 1), std::vector<uint32_t>{0});
   Query(0x40E98201);
   EXPECT_EQ(Read(1), std::vector<uint32_t>{1u});
   auto both = [](CheckpointCtx *ctx) { return HostPower_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE; };
   std::string live = root_.path("live.chk");
   ASSERT_TRUE(SaveCheckpoint(live, "hostPower", both));
   ASSERT_TRUE(RestoreCheckpoint(live, "hostPower", [](CheckpointCtx *ctx) {
      uint8_t enables = 0;
      return Checkpoint_Item8(ctx, "guestEnables", -1, -1, &enables) && enables == 2 &&
             !Checkpoint_ItemExists(ctx, "answer", 0, -1);
   }));
   StartRecording();
   std::string recorded = root_.path("recorded.chk");
   ASSERT_TRUE(SaveCheckpoint(recorded, "hostPower", both));
   Query(0x40E98100);   // another answer in the buffer
   ASSERT_TRUE(RestoreCheckpoint(recorded, "hostPower", both));
   EXPECT_EQ(Read(2), (std::vector<uint32_t>{50000, 48000})) << "the answer and its read index";
   StopRecordReplay();
}

TEST(PlatPowerTime, TimeWord)
{
   struct Case {
      int64_t seconds;
      uint16_t word;
   } cases[] = {{-1, 0xFFFF}, {0, 0}, {59, 0}, {60, 1}, {40000, 666}, {60 * 70000, 0xFFFE}};
   for (const Case &c : cases) {
      EXPECT_EQ(PlatPower_TimeWord(c.seconds), c.word) << c.seconds;
   }
}

}  // namespace
