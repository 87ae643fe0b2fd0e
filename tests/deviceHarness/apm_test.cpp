/*
 * apm_test.cpp --
 *
 *    The firmware's power-management calls through guest-channel command
 *    2: the event queue (highest first), the polling watchdog on the
 *    virtual clock, a refused stop, the host-requested suspend's
 *    confirmation, and the checkpoint of a suspend the guest asked for.
 */
#include <gtest/gtest.h>

#include <string>

#include "deviceHarness.h"
#include "qor/devices/platform/apm.h"
#include "qor/state/checkpoint.h"

namespace {

class ApmTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      ASSERT_TRUE(Apm_Init());
   }
   void TearDown() override
   {
      Apm_Teardown();
      DeviceHarness::TearDown();
   }
   uint32_t Call(uint32_t function, uint32_t ebx = 0, uint32_t eax = 0x5300)
   {
      regs_ = GuestRegFile{};
      regs_.r[GUESTREG_ECX] = function << 16;
      regs_.r[GUESTREG_EBX] = ebx;
      regs_.r[GUESTREG_EDX] = 0x12340000;
      regs_.r[GUESTREG_EAX] = eax;
      EXPECT_TRUE(GuestCommandWithEax(regs_));
      return regs_.r[GUESTREG_EAX];
   }
   bool GuestCommandWithEax(GuestRegFile &regs) { return GuestCommand(APM_GUEST_COMMAND, regs); }
   GuestRegFile regs_{};
};

TEST_F(ApmTest, EventsComeOutHighestFirstAndTheEdxShift)
{
   Apm_QueueEvent(3);
   Apm_QueueEvent(7);
   Apm_QueueEvent(13);   // not an event
   Apm_QueueEvent(0);
   EXPECT_EQ(Call(APM_FN_GET_EVENT), 7u);
   EXPECT_EQ(Call(APM_FN_GET_EVENT), 3u);
   EXPECT_EQ(Call(APM_FN_GET_EVENT), 0xFFFFFFFFu);
   EXPECT_EQ(Apm_Get()->pollCount, 3u);
   EXPECT_EQ(Call(APM_FN_SHIFT_EDX), 0u);
   EXPECT_EQ(regs_.r[GUESTREG_EDX], 0x1234u);
   EXPECT_EQ(Call(0x55), 0xFFFFFFFFu);
   EXPECT_NE(LogText().find("unsupported function 0x55"), std::string::npos);
}

TEST_F(ApmTest, AGuestThatStopsPollingLosesItsEvents)
{
   Apm_QueueEvent(5);
   Call(APM_FN_GET_EVENT);                  // polls: 5 is taken
   Apm_QueueEvent(9);
   Advance(APM_WATCHDOG_US);                // it polled in this period: kept
   EXPECT_EQ(Apm_Get()->events, 1u << 8);
   Advance(APM_WATCHDOG_US);                // no poll for 5 s: dropped
   EXPECT_EQ(Apm_Get()->events, 0u);
   EXPECT_EQ(Apm_Get()->guestPolls, 0);
}

TEST_F(ApmTest, SetPowerStateOutcomes)
{
   /* The harness has no machine running: the stop is refused. */
   Call(APM_FN_SET_POWER_STATE, 4, 0x5307);
   EXPECT_EQ((regs_.r[GUESTREG_EAX] >> 8) & 0xFF, (uint32_t)APM_ERR_STATE);
   EXPECT_EQ(Apm_Get()->state, (uint32_t)APM_STATE_NORMAL);
   EXPECT_EQ(Apm_Get()->events, 1u << 2);   // the resume event was queued
   /* 10 outside state 11 does nothing. */
   Apm_Get()->events = 0;
   Call(APM_FN_SET_POWER_STATE, 10);
   EXPECT_EQ(Apm_Get()->state, (uint32_t)APM_STATE_NORMAL);
   EXPECT_EQ(Apm_Get()->events, 0u);
   /* A host-requested suspend confirmed by the guest: no question, event 7. */
   Apm_Get()->state = APM_STATE_HOST_REQUEST;
   Apm_Get()->hostRequest = 1;
   Call(APM_FN_SET_POWER_STATE, 10);
   EXPECT_EQ(Apm_Get()->state, (uint32_t)APM_STATE_NORMAL);
   EXPECT_EQ(Apm_Get()->events, 1u << 6);
   EXPECT_EQ(Apm_Get()->hostRequest, 0);
   Call(APM_FN_SET_POWER_STATE, 0x33);
   EXPECT_NE(LogText().find("unsupported power state 0x33"), std::string::npos);
}

TEST_F(ApmTest, ACheckpointInStateFourRestoresAsAResume)
{
   std::string path = root_.path("apm.ckpt");
   Apm_Get()->state = APM_STATE_SUSPENDING;
   ASSERT_TRUE(SaveCheckpoint(path, "apm", [](CheckpointCtx *ctx) {
      return Apm_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
   }));
   Apm_Get()->state = APM_STATE_NORMAL;
   Apm_Get()->events = 0;
   ASSERT_TRUE(RestoreCheckpoint(path, "apm", [](CheckpointCtx *ctx) {
      return Apm_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(Apm_Get()->state, (uint32_t)APM_STATE_RESUMED);
   EXPECT_EQ(Apm_Get()->events, 1u << 2);
   EXPECT_EQ(Call(APM_FN_GET_EVENT), 3u);
}

}  // namespace
