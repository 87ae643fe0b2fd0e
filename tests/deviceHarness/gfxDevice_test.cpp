/*
 * gfxDevice_test.cpp --
 *
 *    The graphics adapter's device through the harness: creation and its
 *    failures, the message table (main-thread entries through the
 *    main-thread call while a virtual CPU's thread waits, the stall it
 *    is charged), the sync message recorded and replayed, the enable
 *    message, the state change's display claim and size estimate, and the
 *    checkpoint through the device's own entry. The harness's monitor side
 *    is a recorder of the adapter's monitor-side steps; the test's thread
 *    plays the main thread and its clock moves only in the FIFO step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/display/gfxDevice.h"
#include "qor/devices/display/gfxMessages.h"
#include "qor/display/displayLayer.h"
#include "qor/display/gfx3d.h"
#include "qor/display/gfxHost.h"
#include "qor/display/vgaRender.h"
#include "qor/guestRam/vmMem.h"
#include "qor/machine/platformDevices.h"
#include "qor/poll/qorPoll.h"
#include "qor/locks/qorLocks.h"
#include "qor/state/checkpoint.h"
#include "qor/vcpu/vcpu.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "user/msg.h"

namespace {

// Microseconds. This and the step variables are atomic because the FIFO step and the clock can be
// used from the poll code and from a virtual CPU's thread as well as from the test. SetUp resets
// them all, since they outlive a single test.
std::atomic<int64_t> testClock{1000000};
std::vector<std::string> monitorCalls;
std::atomic<int64_t> stepTakesUs{0};
std::atomic<uint8_t> stepResult{0};
std::atomic<int> stepThread{-1};
std::atomic<int> stepCount{0};
// Makes the recorder's register step return false, which is how a test has the monitor side
// refuse.
bool refuseSide = false;
std::vector<std::string> posted;

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t
TestClock(void)
{
   return testClock.load();
}

// Stands in for the FIFO processing. The clock moves before the function returns, so a caller that
// reads the time before and after sees exactly stepTakesUs go by.
uint8_t
FifoStep(uint32_t, void *, uint32_t, void *)
{
   stepThread = VThread_GetCurrentId();
   stepCount++;
   testClock += stepTakesUs.load();
   return stepResult.load();
}

void
Record(const std::string &call)
{
   monitorCalls.push_back(call);
}

// Each step appends one line to monitorCalls, so a test can compare the whole sequence, order
// included. The entries are positional and must keep the order of the fields in GfxMonitorSideOps.
// The region slots are left out of the text, so expected lists depend on page counts alone.
const GfxMonitorSideOps kSide = {
   [] { Record("prepare"); },
   [] {
      Record("register");
      return !refuseSide;
   },
   [] { Record("start"); },
   [] { Record("notify"); },
   [](uint8_t s) { Record("state " + std::to_string(s)); },
   [](uint32_t fifoSlot, uint32_t fifoPages, uint32_t vramSlot, uint32_t vramPages) {
      (void)fifoSlot;
      (void)vramSlot;
      Record("regions " + std::to_string(fifoPages) + " " + std::to_string(vramPages));
   },
   [](int step) { Record("change " + std::to_string(step)); },
   [] { Record("resume"); },
   [](int mode) { Record("mode " + std::to_string(mode)); },
   [] { Record("stop"); },
};

// Keeps a message as "severity id: text", with null strings as empty ones. Tests search for the
// start of that form, such as "3 svga.createFailed".
void
CapturePost(int severity, const char *id, const char *text)
{
   posted.push_back(std::to_string(severity) + " " + (id != nullptr ? id : "") + ": " +
                    (text != nullptr ? text : ""));
}

// Does nothing when it fires; the timer is there for its deadline. Together with the fixture
// pointer the function is also the key that TearDown cancels by.
void
NoTimer(void *)
{
}

/* A message delivered by virtual CPU 0's thread. */
struct CpuCall {
   uint16_t channel;
   uint16_t code;
   void *body;
   uint32_t result = 0;
   int thread = -1;
   // Set last by the CPU's thread, so result and thread are complete once this reads true.
   std::atomic<bool> done{false};
};

void
CpuThread(void *data)
{
   auto *c = static_cast<CpuCall *>(data);
   // The stall of a main-thread entry is charged to the virtual CPU bound to the calling thread,
   // so the binding has to be in place before the delivery.
   VCpu_BindThread(0);
   c->thread = VThread_GetCurrentId();
   c->result = MonChannel_Deliver(c->channel, c->code, c->body);
   VCpu_BindThread(-1);
   c->done = true;
}

/* Runs c on a virtual CPU's thread while this one runs the real-time poll class (bounded). */
void
RunOnCpuThread(CpuCall *c)
{
   VThreadID t = VThread_CreateThread(CpuThread, c, -1, "gfxVcpu0");
   ASSERT_GE(t, 0);
   // The waiting thread must keep polling: it plays the main thread, and a main-thread entry can
   // finish only when this loop runs it. Simply waiting for done would hang both threads. The
   // bound of 20000 rounds turns a lost call into a failed assertion.
   for (int i = 0; i < 20000 && !c->done; i++) {
      Poll_LoopOnce(QORPOLL_CS_REALTIME, 1000, nullptr);
   }
   ASSERT_TRUE(c->done);
   VThread_DestroyThread(t);
}

// SetUp installs the test clock, the message recorder, the monitor-side recorder and the FIFO
// step; each test then makes its device with Create, because creation already calls the monitor
// side. Run is needed as well before sync messages reach the FIFO step.
class GfxDeviceTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      QorPollSetClock(TestClock);
      testClock = 1000000;
      stepTakesUs = 0;
      stepResult = 0;
      stepThread = -1;
      stepCount = 0;
      refuseSide = false;
      monitorCalls.clear();
      posted.clear();
      mainId_ = VThread_GetCurrentId();
      Display_SetMainThread(mainId_);   // the test's thread plays the main thread
      Msg_GetHandlers(&savedMsg_);
      // Only post is replaced in the copy; the other handlers stay as they were, and the saved set
      // goes back in TearDown.
      MsgCallback cb = savedMsg_;
      cb.post = CapturePost;
      Msg_SetHandlers(&cb);
      Gfx_SetMonitorSideOps(&kSide);
      GfxHostHooks hooks{};
      hooks.fifoStep = FifoStep;
      Gfx_SetHostHooks(&hooks);
   }
   void TearDown() override
   {
      (void)Timer_Cancel(NoTimer, this, 0);
      // The devices go first, while the recorder and the hooks are still installed, because
      // destroying the adapter calls the monitor side's stop step.
      Device_UnlinkAll();
      Vga_DestroyDevice();
      Gfx_SetHostHooks(nullptr);
      Gfx_SetMonitorSideOps(nullptr);
      Msg_SetHandlers(&savedMsg_);
      Msg_Reset(false);
      Display_SetMainThread(1);
      DeviceHarness::TearDown();
   }
   // Returns null when creation fails, which some tests want. The cast from the descriptor relies
   // on desc lying at the very start of GfxDevice.
   GfxDevice *Create(const std::string &settings = "")
   {
      LoadSettings(settings);
      DeviceDesc *desc = nullptr;
      if (!Gfx_CreateDevice(nullptr, nullptr, &desc)) {
         return nullptr;
      }
      return reinterpret_cast<GfxDevice *>(desc);
   }
   /* The adapter on with its FIFO in use. */
   void Run(GfxDevice *d)
   {
      d->adapter->regs.reg[GFX_REG_ENABLE] = 1;
      d->adapter->regs.fifoInUse = 1;
   }
   // Compares whole entries, so "state" would not match a recorded "state 3".
   bool Called(const std::string &call) const
   {
      for (const std::string &c : monitorCalls) {
         if (c == call) {
            return true;
         }
      }
      return false;
   }
   static size_t Count(const std::string &text, const std::string &what)
   {
      size_t n = 0;
      // The search goes on one character after each hit, so overlapping matches count too.
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
         n++;
      }
      return n;
   }
   std::string Posted() const
   {
      std::string all;
      for (const std::string &p : posted) {
         all += p + "\n";
      }
      return all;
   }

   int mainId_ = -1;
   MsgCallback savedMsg_{};
};

TEST_F(GfxDeviceTest, CreationRegistersTheAdapterAndTheDestroyUndoesIt)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr) << Posted();
   EXPECT_EQ(Gfx_GetDevice(), d);
   EXPECT_EQ(Device_FindByName(GFX_DEVICE_NAME), &d->desc);
   EXPECT_NE(MonChannel_Find(GFX_DEVICE_NAME), MONCHANNEL_NONE);
   // The adapter refers to objects that the device owns: the channel, the region table and the
   // event. The end of the test checks that the table pointer is gone once the device is.
   EXPECT_EQ(d->adapter->regs.channel, d->channel);
   ASSERT_NE(d->adapter->tables3D, nullptr);
   EXPECT_EQ(d->adapter->tables3D->regions, d->regions);
   EXPECT_EQ(d->adapter->deviceEvent, d->event);
   EXPECT_EQ(d->desc.checkpoint.checkpoint, Gfx_DeviceCheckpoint);
   EXPECT_EQ(d->desc.checkpoint.phase, Gfx_StateChange);
   // Rounds up to whole 4096-byte pages: 4096 bytes give 1 page and 4097 give 2.
   uint32_t vramPages = (d->adapter->regs.reg[GFX_REG_VRAM_SIZE] + 4095) / 4096;
   uint32_t fifoPages = (d->adapter->regs.reg[GFX_REG_MEM_SIZE] + 4095) / 4096;
   std::vector<std::string> want = {
      "prepare", "register",
      "regions " + std::to_string(fifoPages) + " " + std::to_string(vramPages), "start"};
   // Comparing the whole list fixes the order: the memory regions are announced after the monitor
   // side has registered and before it starts.
   EXPECT_EQ(monitorCalls, want);

   Device_Unlink(&d->desc);
   EXPECT_EQ(Gfx_GetDevice(), nullptr);
   EXPECT_EQ(MonChannel_Find(GFX_DEVICE_NAME), MONCHANNEL_NONE);
   EXPECT_EQ(Device_FindByName(GFX_DEVICE_NAME), nullptr);
   EXPECT_TRUE(Called("stop"));
   // The adapter outlives its device, so it can still be asked for here, and its pointer to the 3D
   // tables must not be left behind.
   EXPECT_EQ(Gfx_GetAdapter()->tables3D, nullptr);
}

TEST_F(GfxDeviceTest, CreationFailsWithItsMessage)
{
   // Each case stops creation at a different point, so together they check that whatever had been
   // set up by then is taken back.
   struct Case {
      const char *name;
      const char *settings;
      bool fillChannels;
      bool refuseSide;
      const char *text;
   } cases[] = {
      {"disabled", "svga.present = \"TRUE\"\nsvga.disable = \"TRUE\"\n", false, false,
       "it is disabled in this machine's configuration"},
      {"not present", "svga.present = \"FALSE\"\n", false, false,
       "it is disabled in this machine's configuration"},
      {"no channel left", "", true, false, "No monitor channel is left"},
      {"monitor side refuses", "", false, true, "monitor side could not start"},
   };
   for (const Case &k : cases) {
      posted.clear();
      refuseSide = k.refuseSide;
      std::vector<uint16_t> filler;
      if (k.fillChannels) {
         // Takes channels until none is left. The loop may end early because some can be in use
         // already. They are closed again after the attempt, or the next case would fail for the
         // wrong reason.
         for (int i = 0; i < MONCHANNEL_MAX; i++) {
            uint16_t id = MonChannel_Open(("filler" + std::to_string(i)).c_str(), 1);
            if (id == MONCHANNEL_NONE) {
               break;
            }
            filler.push_back(id);
         }
      }
      // Besides returning null, a failed creation must leave no current device, no registry entry
      // and no open channel.
      EXPECT_EQ(Create(k.settings), nullptr) << k.name;
      for (uint16_t id : filler) {
         MonChannel_Close(id);
      }
      EXPECT_EQ(Gfx_GetDevice(), nullptr) << k.name;
      EXPECT_EQ(Device_FindByName(GFX_DEVICE_NAME), nullptr) << k.name;
      EXPECT_EQ(MonChannel_Find(GFX_DEVICE_NAME), MONCHANNEL_NONE) << k.name;
      std::string all = Posted();
      EXPECT_NE(all.find(k.text), std::string::npos) << k.name << ": " << all;
      EXPECT_NE(all.find("3 svga.createFailed"), std::string::npos) << k.name << ": " << all;
   }
   /* After the failures the adapter can still be made. */
   refuseSide = false;
   EXPECT_NE(Create(), nullptr) << Posted();
}

TEST_F(GfxDeviceTest, AMainThreadEntryRunsThroughTheMainCallAndChargesTheWaitingCpu)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   Run(d);
   // Calls are handed from one thread to the other only in multithreaded polling with the global
   // lock on, so both are enabled before the first CPU thread starts and turned off in reverse
   // order at the end.
   Poll_StartMultithreaded();
   Main_EnableGlobalLock(true);
   ASSERT_TRUE(Timer_Start(NoTimer, this, 4000, 0, nullptr, 1));   // t = 4000
   // With t = 4000 the limit is 4000 + 4000 / 8 = 4500. A step of 500 us lies below it and is
   // charged in full; one of 8000 us is cut to 4500.
   struct Case {
      int64_t stepUs;
      uint64_t charged;
   } cases[] = {
      {500, 500},      // the processing's time
      {8000, 4500},    // never above t + t/8
   };
   for (const Case &k : cases) {
      stepTakesUs = k.stepUs;
      stepThread = -1;
      testClock = 1000000;   // the timer stays 4000 us ahead
      // 0xAA is neither of the two answers, so a 1 afterwards was written by the handler.
      uint8_t out = 0xAA;
      CpuCall c;
      c.channel = d->channel;
      c.code = GFX_MSG_SYNC;
      c.body = &out;
      ASSERT_NO_FATAL_FAILURE(RunOnCpuThread(&c));
      uint32_t result = c.result;
      int cpuThread = c.thread;
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(out, 1);
      // The message was delivered on the CPU's thread, yet the FIFO step ran on the thread that
      // plays the main thread.
      EXPECT_EQ(stepThread.load(), mainId_);
      EXPECT_NE(cpuThread, mainId_);
      // Taking the stall also empties it: the second case expects 4500 and not 5000.
      EXPECT_EQ(VCpu_TakeStall(0), k.charged) << k.stepUs;
   }
   /* A device-thread entry runs on the caller's thread. */
   d->adapter->regs.reg[GFX_DEVICE_REG_REGION_ID] = 200;
   CpuCall c;
   c.channel = d->channel;
   c.code = GFX_MSG_GUEST_REGION;
   ASSERT_NO_FATAL_FAILURE(RunOnCpuThread(&c));
   EXPECT_NE(c.thread, mainId_);
   EXPECT_NE(LogText().find("guest region 200 is out of range"), std::string::npos);
   Main_EnableGlobalLock(false);
   Poll_StopMultithreaded();
}

TEST_F(GfxDeviceTest, AStallOnAThreadOfNoVirtualCpuStopsTheProcess)
{
   // The test's thread is bound to no virtual CPU. EXPECT_DEATH makes the call in a child process,
   // so the test program itself goes on.
   EXPECT_DEATH(Vcpu_Stall(5, 0), "runs no virtual CPU");
}

TEST_F(GfxDeviceTest, TheSyncMessageAnswersAndBoundsItsStall)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   uint8_t out = 0xAA;
   /* Disabled: out 0 and one log line however often it comes. */
   EXPECT_EQ(Gfx_MsgSync(d, &out), 1u);
   EXPECT_EQ(out, 0);
   EXPECT_EQ(Gfx_MsgSync(d, &out), 1u);
   EXPECT_EQ(Count(LogText(), "a sync message while the FIFO does not run"), 1u);
   // While the adapter is disabled the message is answered without reaching the FIFO step.
   EXPECT_EQ(stepCount.load(), 0);

   Run(d);
   stepTakesUs = 300;
   /* No deadline pending, or one due now: t is 1. */
   EXPECT_EQ(Gfx_MsgSync(d, &out), 1u);
   EXPECT_EQ(out, 1);
   // The division is an integer one, so with t = 1 the limit is 1 + 1 / 8 = 1, and the 300 us of
   // the step shrink to 1.
   EXPECT_EQ(d->stallUs, 1);   // min(300, t + t/8) with t = 1
   // The handler copies the sync register into syncValue. A nonzero step result means there is
   // still work, so the busy register stays 1 until a step returns 0.
   d->adapter->regs.reg[GFX_DEVICE_REG_SYNC] = 9;
   d->adapter->regs.reg[GFX_DEVICE_REG_BUSY] = 1;
   stepResult = 1;
   (void)Gfx_MsgSync(d, &out);
   EXPECT_EQ(d->syncValue, 9u);
   EXPECT_EQ(d->adapter->regs.reg[GFX_DEVICE_REG_BUSY], 1u);   // still busy
   stepResult = 0;
   (void)Gfx_MsgSync(d, &out);
   EXPECT_EQ(d->adapter->regs.reg[GFX_DEVICE_REG_BUSY], 0u);   // idle clears it
   EXPECT_EQ(d->syncRecorded, 0);
}

TEST_F(GfxDeviceTest, ARecordedSyncReplaysWithTheSameResults)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   Run(d);
   uint8_t out = 0;
   // The 3 tells the two recorded bytes apart: byte 32 of an entry holds the step's result as it
   // is, byte 36 only whether it was nonzero.
   const uint8_t results[] = {3, 0, 1};
   StartRecording();
   for (uint8_t r : results) {
      stepResult = r;
      (void)Gfx_MsgSync(d, &out);
   }
   StopRecordReplay();
   std::vector<std::vector<uint8_t>> entries = RecordedEntries(GFX_REPLAY_STREAM);
   ASSERT_EQ(entries.size(), 3u);
   for (size_t i = 0; i < 3; i++) {
      ASSERT_EQ(entries[i].size(), (size_t)GFX_SYNC_ENTRY);
      EXPECT_EQ(entries[i][32], results[i]);
      EXPECT_EQ(entries[i][36], results[i] != 0 ? 1 : 0);
   }
   /* The replay takes the results from the log, whatever the FIFO step says now. */
   StartReplaying();
   // A live result of 7 would leave the adapter busy in every round. The 0 expected for the second
   // round can therefore come only from the log.
   stepResult = 7;
   stepTakesUs = 1000;
   const uint32_t busyAfter[] = {1, 0, 1};
   for (size_t i = 0; i < 3; i++) {
      // Set again before each round, so that a cleared register is the work of that round's
      // message.
      d->adapter->regs.reg[GFX_DEVICE_REG_BUSY] = 1;
      (void)Gfx_MsgSync(d, &out);
      EXPECT_EQ(d->adapter->regs.reg[GFX_DEVICE_REG_BUSY], busyAfter[i]) << i;
      EXPECT_EQ(d->stallUs, 0) << i;   // no elapsed time while replaying
   }
   StopRecordReplay();
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
}

TEST_F(GfxDeviceTest, TheEnableMessageSwitchesBetweenTheAdapterAndVga)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   GfxRegisters &r = d->adapter->regs;
   uint8_t on = 1;
   EXPECT_EQ(Gfx_ChannelMessage(d, GFX_MSG_ENABLE, &on), 0u);
   EXPECT_EQ(r.reg[GFX_REG_ENABLE], 1u);
   EXPECT_EQ(Vga_GetState()->hidden, 1);
   // Both values are made nonzero first; otherwise the zeros checked after disabling would prove
   // nothing.
   r.reg[GFX_REG_IRQ_MASK] = 0xFF;
   r.irqStatus = 3;
   uint8_t off = 0;
   EXPECT_EQ(Gfx_ChannelMessage(d, GFX_MSG_ENABLE, &off), 0u);
   EXPECT_EQ(r.reg[GFX_REG_ENABLE], 0u);
   EXPECT_EQ(r.reg[GFX_REG_IRQ_MASK], 0u);
   EXPECT_EQ(r.irqStatus, 0u);
   // Outside recording, turning the adapter off leaves the VGA side hidden and uses the slow mode
   // in its place.
   EXPECT_EQ(Vga_GetState()->hidden, 1);
   // The call returns the former setting and also switches the slow mode off, so the recording
   // part below starts without it.
   EXPECT_TRUE(VgaRenderer_SetSlowMode(false));   // it was on: the VGA side redraws slowly
   /* While recording the slow mode stays off: the mode switch turns the VGA side on. */
   EXPECT_EQ(Gfx_ChannelMessage(d, GFX_MSG_ENABLE, &on), 0u);
   StartRecording();
   EXPECT_EQ(Gfx_ChannelMessage(d, GFX_MSG_ENABLE, &off), 0u);
   StopRecordReplay();
   EXPECT_EQ(Vga_GetState()->hidden, 0);
}

TEST_F(GfxDeviceTest, TheStateChangeClaimsTheDisplayAndWritesTheEstimate)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   d->adapter->regs.reg[GFX_REG_ENABLE] = 1;
   // Drops the calls made during creation; what remains belongs to the two state changes.
   monitorCalls.clear();
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(Gfx_StateChange(&ctx, &d->desc), CHECKPOINT_DONE);
   EXPECT_NE(d->claim, nullptr);
   // The claim and this flag are held from the prepare phase until the resuming phase, which gives
   // up both.
   EXPECT_EQ(d->stepOne, 1);
   EXPECT_EQ(d->desc.checkpointSize, Gfx_CheckpointSizeEstimate());
   EXPECT_EQ(d->desc.checkpointSize,
             GFX_CHECKPOINT_BASE_BYTES + Gfx3D_TotalSurfaceBytes(d->adapter));
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   EXPECT_EQ(Gfx_StateChange(&ctx, &d->desc), CHECKPOINT_DONE);
   EXPECT_EQ(d->claim, nullptr);
   EXPECT_EQ(d->stepOne, 0);
   // One list for both phases, which also fixes that the monitor side resumes after step 5 is
   // announced and before the last mode call.
   std::vector<std::string> want = {"change 1", "mode 0", "change 5", "resume", "mode 0"};
   EXPECT_EQ(monitorCalls, want);
   /* A disabled adapter estimates nothing. */
   d->adapter->regs.reg[GFX_REG_ENABLE] = 0;
   EXPECT_EQ(Gfx_CheckpointSizeEstimate(), 0u);
}

TEST_F(GfxDeviceTest, TheDevicesCheckpointEntryRoundTrips)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   GfxRegisters &r = d->adapter->regs;
   r.reg[GFX_REG_WIDTH] = 800;
   r.reg[GFX_REG_HEIGHT] = 600;
   r.reg[GFX_REG_BITS_PER_PIXEL] = 32;
   ASSERT_EQ(Gfx_ApplyMode(&r, true), 0);
   r.reg[GFX_REG_ENABLE] = 1;
   r.scratch[5] = 0x1234;
   d->monitorBlock[15] = 0x5A;
   std::string path = root_.path("svga.ckpt");
   int saved = -100;
   ASSERT_TRUE(SaveCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
      ctx->kind = CHECKPOINT_KIND_SUSPEND;
      // Goes through the descriptor's function pointer, so the entry set at creation is tested
      // along with the function behind it.
      saved = d->desc.checkpoint.checkpoint(ctx, &d->desc);
      return true;
   }));
   EXPECT_EQ(saved, 1);
   uint32_t vramSlot = d->vramSlot, fifoSlot = d->fifoSlot;
   // Cleared after the save, so the values found later must come from the file.
   r.scratch[5] = 0;
   d->monitorBlock[15] = 0;
   int restored = -100;
   bool hasItems = false;
   RestoreCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
      ctx->kind = CHECKPOINT_KIND_SUSPEND;
      // The items are looked up before the restore runs in the same callback. They belong to the
      // device's part of the record, next to the adapter's registers.
      hasItems = Checkpoint_HasItem(ctx, "monitor", -1, -1) &&
                 Checkpoint_HasItem(ctx, "vramRegionSlot", -1, -1) &&
                 Checkpoint_HasItem(ctx, "fifoRegionSlot", -1, -1);
      restored = d->desc.checkpoint.checkpoint(ctx, &d->desc);
      return true;
   });
   EXPECT_EQ(restored, 1);
   EXPECT_TRUE(hasItems);
   EXPECT_EQ(r.scratch[5], 0x1234u);
   EXPECT_EQ(d->monitorBlock[15], 0x5A);
   EXPECT_EQ(d->vramSlot, vramSlot);   // the live regions stay
   EXPECT_EQ(d->fifoSlot, fifoSlot);
   std::string again = root_.path("svga2.ckpt");
   ASSERT_TRUE(SaveCheckpoint(again, "svga", [&](CheckpointCtx *ctx) {
      ctx->kind = CHECKPOINT_KIND_SUSPEND;
      // Unlike the first save, this callback passes the result on, so a failed save fails the
      // assertion at once.
      return d->desc.checkpoint.checkpoint(ctx, &d->desc) == 1;
   }));
   EXPECT_TRUE(ReadFile(path) == ReadFile(again));
}

TEST_F(GfxDeviceTest, TheDebugMessageCollectsSixValues)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   for (uint16_t v = 1; v <= 6; v++) {
      // The first word of the body is the value and the second its kind. Values of kind 2 are
      // collected and logged as one line when the sixth arrives; another kind, such as 9 below,
      // gets a line of its own.
      uint16_t body[2] = {v, 2};
      (void)Gfx_ChannelMessage(d, GFX_MSG_DEBUG, body);
   }
   uint16_t other[2] = {42, 9};
   (void)Gfx_ChannelMessage(d, GFX_MSG_DEBUG, other);
   // A code without a handler is answered with 0 and a log line, and the null body does no harm.
   EXPECT_EQ(Gfx_ChannelMessage(d, 99, nullptr), 0u);
   std::string log = LogText();
   EXPECT_NE(log.find("guest values 1 2 3 4 5 6"), std::string::npos);
   EXPECT_NE(log.find("guest debug kind 9, value 42"), std::string::npos);
   EXPECT_NE(log.find("unknown channel message 99"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(GfxDeviceTest, ThePlatformPowerOnMakesTheAdapterAfterTheVgaDevice)
{
   // The device is not made by Create here. Building the platform's bus has to make the VGA device
   // and the adapter, and powering off has to remove the adapter again.
   SetUpRam(16);
   ASSERT_TRUE(CreatePciBus()) << Posted();
   ASSERT_NE(Vga_GetState(), nullptr);
   GfxDevice *d = Gfx_GetDevice();
   ASSERT_NE(d, nullptr) << "the display layer did not come up: " << LogText();
   EXPECT_EQ(Device_FindByName(GFX_DEVICE_NAME), &d->desc);
   EXPECT_TRUE(Called("start"));
   PlatformDevices_PowerOff();
   EXPECT_EQ(Gfx_GetDevice(), nullptr);
   EXPECT_TRUE(Called("stop"));
}

}  // namespace

namespace {

TEST_F(GfxDeviceTest, TheStateByteAndCursorNoticeTellTheMonitorSide)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   d->adapter->regs.reg[GFX_REG_ENABLE] = 1;
   monitorCalls.clear();
   (void)Gfx_ChannelMessage(d, GFX_MSG_CURSOR_NOTICE, nullptr);
   EXPECT_EQ(d->noticeFlag, 1);
   uint8_t three = 3;
   int before = stepCount;
   (void)Gfx_ChannelMessage(d, GFX_MSG_STATE_BYTE, &three);
   EXPECT_EQ(stepCount, before + 1);   // processed after the state is set
   uint8_t zero = 0;
   (void)Gfx_ChannelMessage(d, GFX_MSG_STATE_BYTE, &zero);
   EXPECT_EQ(stepCount, before + 2);
   EXPECT_EQ(d->noticeFlag, 0);
   // The cursor notice gives the first notify and sets noticeFlag. State 3 tells the monitor its
   // state and nothing more; state 0 brings the second notify, after the state itself, and leaves
   // noticeFlag at 0.
   std::vector<std::string> want = {"notify", "state 3", "state 0", "notify"};
   EXPECT_EQ(monitorCalls, want);
   /* Disabled: the state is set, nothing is processed and the monitor is not told. */
   d->adapter->regs.reg[GFX_REG_ENABLE] = 0;
   monitorCalls.clear();
   (void)Gfx_ChannelMessage(d, GFX_MSG_STATE_BYTE, &zero);
   EXPECT_EQ(stepCount, before + 2);
   EXPECT_EQ(monitorCalls, std::vector<std::string>{"state 0"});
}

TEST_F(GfxDeviceTest, TheReplayEventRunsTheSyncWithoutChargingAnyCpu)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   Run(d);
   stepTakesUs = 700;
   stepResult = 1;
   (void)VCpu_TakeStall(0);
   // This thread runs no virtual CPU, where charging a stall would stop the process, so the event
   // must do the sync without one.
   Gfx_ReplayEvent(nullptr, nullptr, d);   // on the main thread, outside recording
   EXPECT_EQ(stepCount, 1);
   EXPECT_EQ(VCpu_TakeStall(0), 0u);
   // The event may not return with the adapter's lock still held.
   EXPECT_FALSE(UserRecMutex_IsLockedByCaller(&d->adapter->lock));
}

}  // namespace

namespace {

// This test uses no fixture, so it saves, replaces and restores the message handlers itself and
// clears the messages left by earlier tests.
TEST(GfxUnimplementedPort, AReadGivesAllOnesOfItsWidthAndA32BitAccessPostsOnce)
{
   MsgCallback saved{};
   Msg_GetHandlers(&saved);
   MsgCallback cb = saved;
   cb.post = CapturePost;
   Msg_SetHandlers(&cb);
   posted.clear();
   // The first argument is the width in bytes, the second tells a write from a read: 1 byte reads
   // as 0xFF, 2 as 0xFFFF. Neither width posts a message.
   EXPECT_EQ(Gfx_UnimplementedPort(1, false), 0xFFu);
   EXPECT_EQ(Gfx_UnimplementedPort(2, false), 0xFFFFu);
   EXPECT_TRUE(posted.empty());
   EXPECT_EQ(Gfx_UnimplementedPort(4, false), 0xFFFFFFFFu);
   // The second 32-bit access is a write: it returns 0 and adds no message, so the count below
   // stays at 1.
   EXPECT_EQ(Gfx_UnimplementedPort(4, true), 0u);
   ASSERT_EQ(posted.size(), 1u);
   // rfind with position 0 can match only at the start, so this tests the prefix: severity 2 and
   // the message id.
   EXPECT_EQ(posted[0].rfind("2 svga.unimplementedPort", 0), 0u) << posted[0];
   Msg_SetHandlers(&saved);
   Msg_Reset(false);
}

}  // namespace

namespace {

TEST_F(GfxDeviceTest, TheStateChangeUnmapsGuestRegionsAtStepOneAndMapsThemAgain)
{
   ASSERT_TRUE(VmMem_Reserve(8 << 20));
   // 2048 pages of 4096 bytes fill the 8 MB reserved above.
   VmMem_Map(0, 2048, 0, VMMEM_KIND_RAM);
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   /* Region 1: pages 5-6, described in page 1. */
   auto *w = reinterpret_cast<uint32_t *>(VmMem_GetImage() + 4096);
   memset(w, 0, 4096);
   // The descriptor is a pair of words, first page 5 and page count 2, hence the size of 2 * 4096
   // = 8192 bytes expected below. The rest of the page is zero, so no further pair follows.
   w[0] = 5;
   w[1] = 2;
   // The message carries no body; the handler takes the region's id and the page of its descriptor
   // from these registers.
   d->adapter->regs.reg[GFX_DEVICE_REG_REGION_ID] = 1;
   d->adapter->regs.reg[GFX_DEVICE_REG_REGION_DESCRIPTOR] = 1;
   (void)Gfx_ChannelMessage(d, GFX_MSG_GUEST_REGION, nullptr);
   ASSERT_EQ(GuestRegion_Size(d->regions, 1), 8192u);
   // The count is remembered because the test needs only that the same number comes back after
   // resuming.
   int mapped = GuestMem_LiveMappings();
   EXPECT_GT(mapped, 0);
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   (void)Gfx_StateChange(&ctx, &d->desc);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   (void)Gfx_StateChange(&ctx, &d->desc);
   EXPECT_EQ(GuestMem_LiveMappings(), mapped);
   // Done here and not left to TearDown, so the test can check that destroying the device releases
   // the mappings.
   Device_UnlinkAll();
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
}

}  // namespace

namespace {

TEST_F(GfxDeviceTest, AnAdapterWhoseGuestNeverSetAModeIsRestored)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   // A checkpoint with width 0 is a valid state: the restore must accept it and not treat it as a
   // mode that cannot be set.
   ASSERT_EQ(d->adapter->regs.reg[GFX_REG_WIDTH], 0u);   // the VGA side ran alone
   std::string path = root_.path("vgaOnly.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
      ctx->kind = CHECKPOINT_KIND_SUSPEND;
      return d->desc.checkpoint.checkpoint(ctx, &d->desc) == 1;
   }));
   int restored = -100;
   RestoreCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
      ctx->kind = CHECKPOINT_KIND_SUSPEND;
      restored = d->desc.checkpoint.checkpoint(ctx, &d->desc);
      return true;
   });
   EXPECT_EQ(restored, 1) << Posted();
}

}  // namespace

namespace {

TEST_F(GfxDeviceTest, WhileRecordingAModeChangeProcessesThroughTheReplayEvent)
{
   GfxDevice *d = Create();
   ASSERT_NE(d, nullptr);
   Run(d);
   stepResult = 2;
   StartRecording();
   EXPECT_EQ(Gfx_ChannelMessage(d, GFX_MSG_MODE_CHANGED, nullptr), 0u);
   EXPECT_EQ(stepCount, 0);   // posted, not processed here
   // The pump runs the posted event. It has to come before the recording stops, or the sync would
   // leave no entry in the log.
   ReplayEvent_Pump();
   StopRecordReplay();
   EXPECT_EQ(stepCount, 1);
   std::vector<std::vector<uint8_t>> entries = RecordedEntries(GFX_REPLAY_STREAM);
   ASSERT_EQ(entries.size(), 1u);
   // Byte 32 is the step's result, here the 2 set above, which shows that the event took the same
   // recorded path as a sync message.
   EXPECT_EQ(entries[0][32], 2);
   EXPECT_FALSE(UserRecMutex_IsLockedByCaller(&d->adapter->lock));
}

}  // namespace
