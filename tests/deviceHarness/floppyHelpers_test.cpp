/*
 * floppyHelpers_test.cpp --
 *
 *    The floppy controller's helpers through the harness: the interrupt
 *    raised once while pending and not at all while disabled, the reset
 *    state, the release of the controller's ports, the status latch, the
 *    60-byte drive-value entry recorded and read back, the warning and
 *    disconnection of every drive, and the media probe repeated while the
 *    medium changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deviceHarness.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/floppyHelpers.h"

namespace {

// Calls the floppy helpers directly on a zeroed FloppyDevice, without creating a controller
// through its normal start-up. SetUp gives the controller a port base, an interrupt line and a DMA
// channel; each test then sets the fields its helper reads and checks the fields, interrupt
// pulses, port table, log entries or posted messages that result. The interrupt counts live
// outside the fixture, so they are reset before and after each test.
class FloppyHelpersTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Irq_Reset();
      memset(&dev_, 0, sizeof dev_);
      fdc_ = &dev_.controller;
      fdc_->ioBase = 0x3F0;
      fdc_->irqLine = 6;
      fdc_->dmaChannel = 2;
   }
   void TearDown() override
   {
      Irq_Reset();
      DeviceHarness::TearDown();
   }

   FloppyDevice dev_;
   FloppyController *fdc_ = nullptr;
};

TEST_F(FloppyHelpersTest, InterruptIsRaisedOnceWhilePending)
{
   fdc_->dor = FLOPPY_DOR_IRQ_DMA;
   Floppy_RaiseIrq(fdc_);
   Floppy_RaiseIrq(fdc_);
   EXPECT_EQ(fdc_->irqPending, 1);
   EXPECT_EQ(Irq_PulseCount(6), 1u);
   // Clearing irqPending stands for the guest having taken the interrupt; without it the next
   // raise is swallowed, as the second call above was.
   fdc_->irqPending = 0;
   Floppy_RaiseIrq(fdc_);
   EXPECT_EQ(Irq_PulseCount(6), 2u);
   /* No line assigned: pending, nothing raised. */
   fdc_->irqPending = 0;
   fdc_->irqLine = FLOPPY_NO_LINE;
   Floppy_RaiseIrq(fdc_);
   EXPECT_EQ(fdc_->irqPending, 1);
   EXPECT_EQ(Irq_PulseCount(6), 2u);
}

TEST_F(FloppyHelpersTest, ResetStateRaisesOnlyWhenEnabled)
{
   struct Case {
      uint8_t dor;
      uint32_t pulses;
   } cases[] = {{0x00, 0}, {0x04, 0}, {0x0C, 1}};
   // The three values differ in two bits: 0x04 alone raises nothing, and adding 0x08 gives the
   // pulse. irqPending ends up 1 in all three cases, so the memset must clear it, or a later case
   // would find an interrupt already pending and raise none.
   for (const Case &c : cases) {
      Irq_Reset();
      memset(fdc_, 0, sizeof *fdc_);
      fdc_->irqLine = 6;
      fdc_->dor = c.dor;
      fdc_->resultCount = 7;
      fdc_->resultWords[0] = fdc_->resultWords[1] = 9;
      Floppy_ResetState(fdc_);
      EXPECT_EQ(fdc_->mainStatus, FLOPPY_MSR_READY);
      EXPECT_EQ(fdc_->resultCount, 0u);
      EXPECT_EQ(fdc_->resultWords[0] | fdc_->resultWords[1], 0u);
      EXPECT_EQ(fdc_->resetStatus, 0xC0);
      EXPECT_EQ(fdc_->senseDue, 4u);
      EXPECT_EQ(fdc_->irqPending, 1);
      EXPECT_EQ(Irq_PulseCount(6), c.pulses) << (int)c.dor;
   }
}

// A handler that does nothing: the test looks at whether a port is registered and does not access
// it.
int
FloppyPort(void *, uint16_t, uint32_t, uint32_t, uint32_t, void *)
{
   return 1;
}

TEST_F(FloppyHelpersTest, ReleaseUnregistersTheFourPorts)
{
   for (uint16_t p = 0x3F0; p <= 0x3F7; p++) {
      IOPort_Register(p, FloppyPort, fdc_, "floppy", 0, nullptr, nullptr);
   }
   Floppy_ReleaseResources(&dev_);
   EXPECT_EQ(fdc_->ioBase, FLOPPY_NO_IO_BASE);
   EXPECT_EQ(fdc_->irqLine, (uint32_t)FLOPPY_NO_LINE);
   EXPECT_EQ(fdc_->dmaChannel, (uint32_t)FLOPPY_NO_DMA);
   for (uint16_t p = 0x3F0; p <= 0x3F7; p++) {
      // The controller owns base + 2, + 4, + 5 and + 7. The other four ports in the range must
      // stay registered, which is why the test removes them itself afterwards.
      bool released = p == 0x3F2 || p == 0x3F4 || p == 0x3F5 || p == 0x3F7;
      EXPECT_EQ(IOPort_Describe(p).kind == IOPORT_KIND_NONE, released) << std::hex << p;
   }
   IOPort_Unregister(0x3F0, 8);
   /* A second release has no ports left to touch. */
   Floppy_ReleaseResources(&dev_);
   EXPECT_EQ(fdc_->ioBase, FLOPPY_NO_IO_BASE);
}

TEST_F(FloppyHelpersTest, StatusLatch)
{
   struct Case {
      // With a zero status both latch bytes are 0, whatever the unit and flag. Otherwise the
      // second byte is the unit, plus 0x40 when the flag is set: unit 3 with flag 1 gives 0x43.
      // The 0x99 stored beforehand shows that the zero is really written.
      uint8_t status, unit, flag, latch0, latch1;
   } cases[] = {{0, 3, 1, 0, 0}, {0x20, 2, 0, 0x20, 2}, {0x01, 3, 1, 0x01, 0x43}};
   for (const Case &c : cases) {
      fdc_->currentDrive = 1;
      fdc_->drives[1].status = c.status;
      fdc_->drives[1].unit = c.unit;
      fdc_->drives[1].flag = c.flag;
      fdc_->latch[1] = 0x99;
      Floppy_LatchDriveStatus(fdc_);
      EXPECT_EQ(fdc_->latch[0], c.latch0);
      EXPECT_EQ(fdc_->latch[1], c.latch1);
   }
}

TEST_F(FloppyHelpersTest, DriveValuesAreRecordedAndReplayed)
{
   FloppyDrive &drive = fdc_->drives[0];
   drive.replayStream = ReplayLog_OpenStream("floppy0.drive");
   ASSERT_NE(drive.replayStream, REPLAYLOG_NO_STREAM);
   const uint32_t values[5] = {80, 2, 18, 0x1234, 0xFFFFFFFF};
   memcpy(drive.values, values, sizeof values);
   StartRecording();
   Floppy_ReplayDriveState(fdc_);
   auto entries = RecordedEntries("floppy0.drive");
   ASSERT_EQ(entries.size(), 1u);
   ASSERT_EQ(entries[0].size(), 60u);
   uint32_t words[7];
   // The seven words start at byte 32 and end the entry: 32 + 7 * 4 = 60. The five drive values
   // are words 1 to 5.
   memcpy(words, entries[0].data() + 32, sizeof words);
   EXPECT_EQ(words[0], 10u);
   EXPECT_EQ(memcmp(words + 1, values, sizeof values), 0);
   EXPECT_EQ(words[6], 0u);

   memset(drive.values, 0, sizeof drive.values);
   StartReplaying();
   Floppy_ReplayDriveState(fdc_);
   EXPECT_EQ(memcmp(drive.values, values, sizeof values), 0);
   StopRecordReplay();
   /* Neither recording nor replaying: the values stay. */
   drive.values[0] = 1;
   Floppy_ReplayDriveState(fdc_);
   EXPECT_EQ(drive.values[0], 1u);
   ReplayLog_CloseStream(drive.replayStream);
}

// The cast from the descriptor to its drive holds only while desc is the first member of
// FloppyDrive.
int
DriveConnect(DeviceDesc *desc, bool connect)
{
   reinterpret_cast<FloppyDrive *>(desc)->connected = connect ? 1 : 0;
   return DEVICE_CONNECT_OK;
}

TEST_F(FloppyHelpersTest, DisconnectAllWarnsAndDisconnectsEveryDrive)
{
   const char *names[FLOPPY_DRIVES] = {"floppy0", "floppy1", "floppy2", "floppy3"};
   for (int i = 0; i < FLOPPY_DRIVES; i++) {
      FloppyDrive &d = fdc_->drives[i];
      // The name must come from the heap, since Floppy_RemoveDrive frees it. desc.name points to
      // the same string.
      d.name = strdup(names[i]);
      d.desc.name = d.name;
      d.desc.connect = DriveConnect;
      d.desc.remove = Floppy_RemoveDrive;
      Device_Register(&d.desc);
      d.connected = i != 2 ? 1 : 0;
   }
   // The first argument comes back unchanged in both calls. With false as the last argument
   // nothing is disconnected; with true one message covers all four drives, including drive 2,
   // which was already disconnected.
   EXPECT_EQ(Floppy_DisconnectAll(7, fdc_, &fdc_->drives[1], false), 7);
   EXPECT_EQ(fdc_->drives[0].connected, 1);
   posted.clear();
   EXPECT_EQ(Floppy_DisconnectAll(5, fdc_, &fdc_->drives[1], true), 5);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].severity, 2);
   EXPECT_EQ(posted[0].id, "msg.floppy.disconnectAll");
   for (const FloppyDrive &d : fdc_->drives) {
      EXPECT_EQ(d.connected, 0) << d.name;
   }
   for (FloppyDrive &d : fdc_->drives) {
      d.connected = 1;
      Device_Unlink(&d.desc);   /* the remove operation disconnects and frees the name */
      EXPECT_EQ(d.connected, 0);
      EXPECT_EQ(d.name, nullptr);
   }
}

struct ProbeScript {
   int changesLeft;
   int calls;
   bool answer;
};

// Reports a change by setting mediaChanged and returning false until changesLeft runs out, then
// gives the scripted answer. It does not clear mediaChanged.
bool
ScriptedProbe(FloppyMedium *medium, FloppyDrive *drive)
{
   auto *s = static_cast<ProbeScript *>(medium->data);
   s->calls++;
   if (s->changesLeft > 0) {
      s->changesLeft--;
      drive->mediaChanged = 1;
      return false;
   }
   return s->answer;
}

TEST_F(FloppyHelpersTest, ProbeRepeatsWhileTheMediumChanges)
{
   FloppyDrive &drive = fdc_->drives[0];
   EXPECT_FALSE(Floppy_ProbeMedia(&drive));
   ProbeScript script{2, 0, true};
   FloppyMedium medium{ScriptedProbe, &script};
   drive.medium = &medium;
   EXPECT_TRUE(Floppy_ProbeMedia(&drive));
   // Two changed probes and the one that answers make three calls. The run below answers false
   // with no change and ends after one call, so it is the change, not the false, that causes a
   // repeat.
   EXPECT_EQ(script.calls, 3);
   script = {0, 0, false};
   EXPECT_FALSE(Floppy_ProbeMedia(&drive));
   EXPECT_EQ(script.calls, 1);
}

}  // namespace
