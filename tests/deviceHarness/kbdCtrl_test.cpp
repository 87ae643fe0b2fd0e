/*
 * kbdCtrl_test.cpp --
 *
 *    The keyboard controller, its PS/2 keyboard and mouse and the
 *    absolute pointing device, driven by the harness's guest through
 *    ports 0x60 and 0x64 and the guest channel: the command tables, the
 *    pacing on the virtual clock, the key sequences of both scan code
 *    sets, the mouse's packets, record and replay of host input taken on
 *    another thread, and the checkpoint with fixtures of damaged files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/devices/legacy/keyActivity.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/ui/kbdController.h"
#include "sync/userlock.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Time in microseconds as the mouse sees it. It stands still until a test adds to it, and it is
// separate from the virtual clock that Advance moves, so a test of motion windows may have to move
// both.
uint64_t mouseUs = 0;

uint64_t
MouseClock(void)
{
   return mouseUs;
}

// Fixture with one live controller and pointer channel per test. The helpers below act as the
// guest (port accesses) or as the host (keys and motion under the poll lock), so a test reads as a
// dialogue between the two sides.
class KbdCtrlTest : public DeviceHarness {
protected:
   // State that lives outside the controller is put back before Create: key activity counts, the
   // A20 line, the mouse clock and the screen size. Otherwise a test would start from what the
   // previous one left behind.
   void SetUp() override
   {
      DeviceHarness::SetUp();
      KeyActivity_Reset();
      A20_Set(1);
      mouseUs = 1 << 20;
      PS2Mouse_SetClock(MouseClock);
      HostScreen_SetSize(0, 0);
      Create();
   }
   void TearDown() override
   {
      PS2Mouse_SetClock(nullptr);
      DeviceHarness::TearDown();
   }

   // A failed ASSERT leaves only this function, so SetUp or Recreate would carry on after it. The
   // test is marked as failed all the same.
   void Create()
   {
      ASSERT_TRUE(PS2Ctrl_Init());
      ASSERT_TRUE(AbsPointerChan_Create());
      if (enableKbd_) {
         Cmd(0xAE);   // the keyboard interface starts disabled
      }
   }
   // Cleared by CommandTable, which checks the controller as it comes up: its command byte then
   // reads 0x74, while after 0xAE bit 0x10 is gone and it reads 0x64.
   bool enableKbd_ = true;
   void Destroy() { Device_UnlinkAll(); }
   /* A fresh controller with these settings. */
   void Recreate(const std::string &settings = "")
   {
      // The order matters: the old devices go first, and the settings are loaded before Create so
      // that the new controller starts with them.
      Destroy();
      LoadSettings(settings);
      Create();
   }
   // Fetches the state on each call, so no test keeps a pointer to it across Recreate.
   PS2CtrlState *S() { return PS2Ctrl_Get(); }

   void Cmd(uint8_t c) { Out(PS2_COMMAND_PORT, 1, c); }
   void Data(uint8_t v) { Out(PS2_DATA_PORT, 1, v); }
   uint8_t Status() { return (uint8_t)In(PS2_COMMAND_PORT, 1); }
   uint8_t Read() { return (uint8_t)In(PS2_DATA_PORT, 1); }
   // Reads while status bit 0 says a byte is waiting. It does not advance the clock, so with a
   // pacing delay set it stops at the first gap. The limit of 10000 ends the loop if the bit stays
   // set, and is well above the 4096 bytes a queue keeps after a restore.
   Bytes ReadAll()
   {
      Bytes out;
      for (int i = 0; i < 10000 && (Status() & 1) != 0; i++) {
         out.push_back(Read());
      }
      return out;
   }
   // 0xD4 sends the next data byte to the mouse instead of the keyboard. The result is everything
   // waiting at the port, so key bytes still unread would appear in it too.
   Bytes Aux(uint8_t v)
   {
      Cmd(0xD4);
      Data(v);
      return ReadAll();
   }
   // Codes are set 1 make codes, with 0x100 added for keys that carry the E0 prefix: 0x147 is Home
   // and sends E0 47. The poll lock is held around the call, as the input thread of the replay
   // test also does.
   void Key(uint16_t code, bool down)
   {
      UserRecMutex_Lock(Main_GetPollLock());
      PS2Ctrl_HostKey(code, down);
      UserRecMutex_Unlock(Main_GetPollLock());
   }
   // A positive dy comes out negative in the packet: dy of 5 is sent as 0xFB. Each call states the
   // whole button state, so leaving out left releases the button.
   void Motion(int32_t dx, int32_t dy, uint32_t left = 0)
   {
      HostPointerEvent ev{};
      ev.dx = dx;
      ev.dy = dy;
      ev.left = left;
      UserRecMutex_Lock(Main_GetPollLock());
      PS2Ctrl_HostPointer(&ev);
      UserRecMutex_Unlock(Main_GetPollLock());
   }
   std::string Path(const char *name) const { return root_.path(name); }
   // A file that can't be opened gives an empty string, and two such files would compare equal;
   // callers assert that the saves succeeded first.
   static std::string FileBytes(const std::string &path)
   {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
   }
   // Save and Restore run the same PS2Ctrl_Checkpoint; the context decides the direction. The kind
   // has to be put into the context before the call, because the partial kinds leave items out.
   bool Save(const std::string &path, int kind = 0)
   {
      return SaveCheckpoint(path, PS2_DEVICE_NAME, [kind](CheckpointCtx *ctx) {
         ctx->kind = kind;
         return PS2Ctrl_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
      });
   }
   bool Restore(const std::string &path, int kind = 0)
   {
      return RestoreCheckpoint(path, PS2_DEVICE_NAME, [kind](CheckpointCtx *ctx) {
         ctx->kind = kind;
         return PS2Ctrl_Checkpoint(ctx, nullptr) == CHECKPOINT_DONE;
      });
   }
};

/* ---- the controller's command table ---- */

struct Write {
   uint16_t port;
   uint8_t value;
};

struct CommandCase {
   const char *name;
   std::vector<Write> writes;
   Bytes bytes;               // read back after the writes
   uint8_t statusMask;        // status bits checked right after the writes
   uint8_t status;
   int line1;                 // -1: not checked
   // Pulses on the auxiliary line since Irq_Reset. That line is counted in pulses, whereas the
   // keyboard line is checked as a level.
   uint32_t pulses12;
};

const Write C(uint8_t c) { return {PS2_COMMAND_PORT, c}; }
const Write D(uint8_t v) { return {PS2_DATA_PORT, v}; }

TEST_F(KbdCtrlTest, CommandTable)
{
   // In the last row the second command drops the pending 0x60, so 0x99 goes to the keyboard as an
   // ordinary byte. The keyboard acknowledges it with 0xFA and its interface is enabled on the
   // way, which turns 0x74 into 0x64. The controller's own answers come out ahead of the
   // keyboard's, hence 0x74, 0x64, 0xFA. Commands 0x60 to 0x7F write a RAM byte and 0x20 to 0x3F
   // read it, so 0x7F and 0x3F reach the same one.
   const std::vector<CommandCase> cases = {
      {"read command byte", {C(0x20)}, {0x74}, 0x29, 0x09, 0, 0},
      {"write command byte", {C(0x60), D(0x47), C(0x20)}, {0x47}, 0x21, 0x01, 1, 0},
      {"last RAM byte", {C(0x7F), D(0x99), C(0x3F)}, {0x99}, 0x01, 0x01, -1, 0},
      {"no password", {C(0xA4)}, {0xF1}, 0x01, 0x01, -1, 0},
      {"password", {C(0xA5), D(0x31), D(0x32), D(0x00), C(0xA4)}, {0xFA}, 0x01, 0x01, -1, 0},
      {"unlock", {C(0xA6)}, {}, 0x10, 0x10, -1, 0},
      {"aux off and on", {C(0xA8), C(0x20), C(0xA7), C(0x20)}, {0x54, 0x74}, 0, 0, -1, 0},
      {"self-test", {C(0xAA)}, {0x55}, 0x05, 0x05, -1, 0},
      {"interface tests", {C(0xA9), C(0xAB)}, {0x00, 0x00}, 0, 0, -1, 0},
      {"diagnostic dump", {C(0xAC)}, Bytes(16, 0x00), 0, 0, -1, 0},
      {"keyboard off and on", {C(0xAD), C(0x20), C(0xAE), C(0x20)}, {0x74, 0x64}, 0, 0, -1, 0},
      {"A20 off", {C(0xDD), C(0xD0)}, {0x00}, 0, 0, -1, 0},
      {"A20 on", {C(0xDF), C(0xD0)}, {0x02}, 0, 0, -1, 0},
      {"output port", {C(0xD1), D(0x01), C(0xD0), C(0xD1), D(0x02), C(0xD0)}, {0x00, 0x02},
       0, 0, -1, 0},
      {"keyboard byte", {C(0x60), D(0x45), C(0xD2), D(0x1C)}, {0x1C}, 0x21, 0x01, 1, 0},
      {"aux byte", {C(0x60), D(0x47), C(0xD3), D(0x5A)}, {0x5A}, 0x21, 0x21, -1, 1},
      {"aux byte without its interrupt", {C(0x60), D(0x45), C(0xD3), D(0x5A)}, {0x5A}, 0x21,
       0x21, -1, 0},
      {"a command cancels a pending one", {C(0x60), C(0x20), D(0x99), C(0x20)},
       {0x74, 0x64, 0xFA}, 0, 0, -1, 0},
   };
   // SetUp has already built a controller with the keyboard enabled; this takes effect from the
   // first Recreate in the loop.
   enableKbd_ = false;
   for (const CommandCase &c : cases) {
      SCOPED_TRACE(c.name);
      Recreate();
      // Comes after Recreate so that only the row's own writes are counted.
      Irq_Reset();
      for (const Write &w : c.writes) {
         Out(w.port, 1, w.value);
      }
      EXPECT_EQ(Status() & c.statusMask, c.status);
      if (c.line1 >= 0) {
         EXPECT_EQ(Irq_IsaLevel(PS2_KBD_LINE), (uint32_t)c.line1);
      }
      EXPECT_EQ(Irq_PulseCount(PS2_AUX_LINE), c.pulses12);
      EXPECT_EQ(ReadAll(), c.bytes);
      // With the last byte read, the keyboard line has to be low again, including in rows that
      // raised it.
      EXPECT_EQ(Irq_IsaLevel(PS2_KBD_LINE), 0u);
   }
}

// Both key bytes are still unread when the command arrives, yet 0x55 is read first and neither key
// byte is lost. Status bit 2 reports the passed self-test.
TEST_F(KbdCtrlTest, SelfTestAnswersBeforeQueuedKeys)
{
   Key(0x1E, true);
   Key(0x1E, false);
   Cmd(0xAA);
   EXPECT_NE(Status() & 0x04, 0);
   EXPECT_EQ(ReadAll(), (Bytes{0x55, 0x1E, 0x9E}));
}

// Reading an empty port repeats the last byte and leaves the status alone. 0x64 is the command
// byte after the fixture has enabled the keyboard.
TEST_F(KbdCtrlTest, EmptyReadReturnsThePreviousByte)
{
   Cmd(0x20);
   EXPECT_EQ(Read(), 0x64);
   EXPECT_EQ(Status() & 0x21, 0);
   EXPECT_EQ(Read(), 0x64);
   EXPECT_EQ(Read(), 0x64);
   EXPECT_EQ(Status() & 0x21, 0);
}

TEST_F(KbdCtrlTest, ResetCommandRequestsAReset)
{
   VMMain vm;
   vm.runState = MAIN_RUN_RUNNING;
   // The local vm stands in for the global one and must be swapped out before it goes out of
   // scope. The check in between is an EXPECT, so a failure still reaches the swap back.
   VMMain *old = Main_ReplaceVMMain(&vm);
   Cmd(0xFE);
   EXPECT_EQ(vm.runState, MAIN_RUN_RESET);
   Main_ReplaceVMMain(old);
}

TEST_F(KbdCtrlTest, OtherWidthsAreByteAccesses)
{
   Cmd(0x20);
   // A two-byte read takes the one waiting byte and fills the upper half with ones: 0x64 becomes
   // 0xFF64. The access is also logged.
   EXPECT_EQ(In(PS2_DATA_PORT, 2), 0xFF64u);
   EXPECT_NE(LogText().find("keyboardController"), std::string::npos);
}

/* ---- pacing on the virtual clock ---- */

TEST_F(KbdCtrlTest, KeyboardPacing)
{
   // The first byte is there at once; reading it starts the delay for the next. Stepping 499 and
   // then 1 microsecond pins the exact end of the 500.
   Recreate("keyboard.pacingDelay = \"500\"\n");
   Key(0x1E, true);
   Key(0x1E, false);
   EXPECT_EQ(Read(), 0x1E);
   EXPECT_EQ(Status() & 1, 0);
   Advance(499);
   EXPECT_EQ(Status() & 1, 0);
   Advance(1);
   EXPECT_EQ(Status() & 1, 1);
   EXPECT_EQ(Read(), 0x9E);
}

TEST_F(KbdCtrlTest, MousePacingAfterEveryThirdByte)
{
   // sendImmediately makes the two motions two packets although mouseUs stands still; without it
   // they would fall into one motion window. That leaves six bytes queued.
   Recreate("mouse.pacingDelay = \"300\"\nmouse.sendImmediately = \"TRUE\"\n");
   Cmd(0xD4);
   Data(0xF4);
   EXPECT_EQ(Read(), 0xFA);
   Motion(1, 0);
   Motion(2, 0);
   EXPECT_EQ(Status() & 0x21, 0);   // the reply left a multiple of three
   Advance(300);
   Bytes got;
   // The three bytes of a packet follow each other without any Advance. After the third, three are
   // left, again a multiple of three, and the delay starts anew.
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Status() & 0x21, 0x21);
      got.push_back(Read());
   }
   EXPECT_EQ(got, (Bytes{0x08, 0x01, 0x00}));
   EXPECT_EQ(Status() & 0x21, 0);
   Advance(299);
   EXPECT_EQ(Status() & 0x21, 0);
   Advance(1);
   EXPECT_EQ(ReadAll(), (Bytes{0x08, 0x02, 0x00}));
}

/* ---- the keyboard ---- */

struct KbdCase {
   const char *name;
   Bytes writes;
   Bytes bytes;
};

// A command with a parameter is acknowledged twice, once for each byte, which is why LEDs and
// typematic answer FA FA. An unknown command is acknowledged as well.
TEST_F(KbdCtrlTest, KeyboardCommandReplies)
{
   const std::vector<KbdCase> cases = {
      {"echo", {0xEE}, {0xEE}},
      {"resend", {0xFE}, {0x01}},
      {"scan code set", {0xF0, 0x01}, {0xFA, 0xFA}},
      {"LEDs", {0xED, 0x07}, {0xFA, 0xFA}},
      {"typematic", {0xF3, 0x7F}, {0xFA, 0xFA}},
      {"reset", {0xFF}, {0xFA, 0xAA}},
      {"enable", {0xF4}, {0xFA}},
      {"unknown", {0x12}, {0xFA}},
   };
   for (const KbdCase &c : cases) {
      SCOPED_TRACE(c.name);
      Recreate();
      PS2GuestSettings g;
      PS2Ctrl_TakeGuestSettings(&g);
      for (uint8_t v : c.writes) {
         Data(v);
      }
      EXPECT_EQ(ReadAll(), c.bytes);
   }
   Recreate();
   PS2GuestSettings g;
   // Taking the settings clears the change flags, so the later call reports only what the commands
   // below changed.
   PS2Ctrl_TakeGuestSettings(&g);
   Data(0xED);
   Data(0x05);
   Data(0xF3);
   Data(0x7F);
   ReadAll();
   // 0x7F splits into delay 3 in bits 5 and 6, giving (3 + 1) * 250 ms = 1000000 us, and rate
   // 0x1F, giving 500000 us between repeats. The mouse values are the defaults, filled in though
   // their flags are not set.
   EXPECT_EQ(PS2Ctrl_TakeGuestSettings(&g), (uint32_t)(PS2_CHANGE_LEDS | PS2_CHANGE_TYPEMATIC));
   EXPECT_EQ(g.leds, 5);
   EXPECT_EQ(g.typematicDelay, 1000000u);
   EXPECT_EQ(g.typematicRate, 500000u);
   EXPECT_TRUE(g.hostTypematic);
   EXPECT_EQ(g.mouseRate, 100u);
   EXPECT_EQ(g.mouseResolution, 200u);
   // Nothing has changed since the last call, so no flag is left.
   EXPECT_EQ(PS2Ctrl_TakeGuestSettings(&g), 0u);
}

// The acknowledgement and both identification bytes stay together and pass the key bytes queued
// earlier.
TEST_F(KbdCtrlTest, IdentifyAnswersBeforeQueuedKeys)
{
   Key(0x1E, true);
   Key(0x1E, false);
   Data(0xF2);
   EXPECT_EQ(ReadAll(), (Bytes{0xFA, 0xAB, 0x41, 0x1E, 0x9E}));
}

// One key sequence: pairs of key code and pressed or released, and the bytes the guest must read.
// set2 switches translation off first, so the guest sees scan code set 2.
struct KeySeq {
   const char *name;
   bool set2;
   std::vector<std::pair<uint16_t, bool>> keys;
   Bytes bytes;
};

TEST_F(KbdCtrlTest, KeySequences)
{
   // Prefixed keys are wrapped in an invented Shift. With NumLock on, Home sends E0 2A before its
   // press and E0 AA after its release; with the real Shift held it is the reverse, E0 AA first
   // and E0 2A afterwards. Print Screen gets the wrapping with neither active, but with Alt it
   // becomes the single code 0x54. Pause sends its whole sequence on the press and nothing on the
   // release, so its rows would fail if the release added a byte.
   const std::vector<KeySeq> cases = {
      {"A", false, {{0x1E, true}, {0x1E, false}}, {0x1E, 0x9E}},
      {"NumLock on Home", false, {{0x45, true}, {0x45, false}, {0x147, true}, {0x147, false}},
       {0x45, 0xC5, 0xE0, 0x2A, 0xE0, 0x47, 0xE0, 0xC7, 0xE0, 0xAA}},
      {"Shift with Home", false, {{0x2A, true}, {0x147, true}, {0x147, false}, {0x2A, false}},
       {0x2A, 0xE0, 0xAA, 0xE0, 0x47, 0xE0, 0xC7, 0xE0, 0x2A, 0xAA}},
      {"Print Screen", false, {{0x137, true}, {0x137, false}},
       {0xE0, 0x2A, 0xE0, 0x37, 0xE0, 0xB7, 0xE0, 0xAA}},
      {"Alt with Print Screen", false,
       {{0x38, true}, {0x137, true}, {0x137, false}, {0x38, false}}, {0x38, 0x54, 0xD4, 0xB8}},
      {"Pause", false, {{0x100, true}, {0x100, false}}, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}},
      {"keypad slash under Shift", false,
       {{0x2A, true}, {0x135, true}, {0x135, false}, {0x2A, false}},
       {0x2A, 0xE0, 0xAA, 0xE0, 0x35, 0xE0, 0xB5, 0xE0, 0x2A, 0xAA}},
      {"A in set 2", true, {{0x1E, true}, {0x1E, false}}, {0x1C, 0xF0, 0x1C}},
      {"Pause in set 2", true, {{0x100, true}, {0x100, false}},
       {0xE1, 0x14, 0x77, 0xE1, 0xF0, 0x14, 0xF0, 0x77}},
      {"Ctrl with Pause in set 2", true,
       {{0x1D, true}, {0x100, true}, {0x100, false}, {0x1D, false}},
       {0x14, 0xE0, 0x7E, 0xE0, 0xF0, 0x7E, 0xF0, 0x14}},
      {"NumLock on Home in set 2", true,
       {{0x45, true}, {0x45, false}, {0x147, true}, {0x147, false}},
       {0x77, 0xF0, 0x77, 0xE0, 0x12, 0xE0, 0x6C, 0xE0, 0xF0, 0x6C, 0xE0, 0xF0, 0x12}},
      {"Print Screen in set 2", true, {{0x137, true}, {0x137, false}},
       {0xE0, 0x12, 0xE0, 0x7C, 0xE0, 0xF0, 0x7C, 0xE0, 0xF0, 0x12}},
   };
   for (const KeySeq &c : cases) {
      SCOPED_TRACE(c.name);
      Recreate();
      if (c.set2) {
         Cmd(0x60);
         // 0x24 is the 0x64 of an enabled keyboard without bit 0x40, the translation bit. The
         // keyboard itself stays enabled.
         Data(0x24);
      }
      for (const auto &k : c.keys) {
         Key(k.first, k.second);
      }
      EXPECT_EQ(ReadAll(), c.bytes);
   }
}

TEST_F(KbdCtrlTest, GlueKeysReachTheController)
{
   // In the second argument, 2 marks the prefix and 1 a release, so 3 is the release of the
   // prefixed key. 0x2A0 is 672, beyond the 512 key codes.
   KbdController_KeyInput(0x47, 2);   // Home pressed (the prefix flag)
   KbdController_KeyInput(0x47, 3);
   KbdController_KeyInput(0x2A0, 0);  // outside the key table: dropped
   EXPECT_EQ(ReadAll(), (Bytes{0xE0, 0x47, 0xE0, 0xC7}));
}

// With scanning off, keys are tracked but send nothing. 0x12A is the invented Shift: it is down
// together with the real Shift, goes up while Home is held and comes back on Home's release. If
// this stopped while scanning is off, the sequences sent after turning it on again would not match
// the keys held.
TEST_F(KbdCtrlTest, ScanningOffKeepsTheKeyState)
{
   Data(0xF5);
   EXPECT_EQ(ReadAll(), (Bytes{0xFA}));
   // 32 keys to a word: 0x12A is 298, which is word 9, bit 10.
   auto bit = [this](uint16_t code) {
      return (S()->keyState->words[code / 32] >> (code % 32) & 1) != 0;
   };
   Key(0x2A, true);
   EXPECT_TRUE(bit(0x2A));
   EXPECT_TRUE(bit(0x12A));
   Key(0x147, true);
   EXPECT_TRUE(bit(0x147));
   EXPECT_FALSE(bit(0x12A));
   Key(0x147, false);
   EXPECT_TRUE(bit(0x12A));
   EXPECT_EQ(S()->kbdQueue.count, 0u);
   EXPECT_EQ(Status() & 1, 0);
   // Only the acknowledgement and the new key arrive; the keys used while scanning was off are not
   // sent late.
   Data(0xF4);
   Key(0x1E, true);
   EXPECT_EQ(ReadAll(), (Bytes{0xFA, 0x1E}));
}

TEST_F(KbdCtrlTest, KeyActivityHooks)
{
   Recreate("keyboard.keyActivity = \"TRUE\"\n");
   Key(0x1E, true);
   Key(0x1E, false);
   ReadAll();
   // Two bytes were read but drained is 1: it counts the keyboard running empty, not the bytes.
   KeyActivityCounts c = KeyActivity_Counts();
   EXPECT_EQ(c.released, 1u);
   EXPECT_EQ(c.lastArgs[0], 30000u);
   EXPECT_EQ(c.lastArgs[3], 5000000u);
   EXPECT_EQ(c.drained, 1u);
}

// Each non-zero code must be unique, or two keys would look the same to a guest using set 2. Zero
// means the key has no single code; Pause (0x100) is such a key because it sends a fixed sequence.
TEST_F(KbdCtrlTest, Set2TableAndTypematicRates)
{
   std::set<uint16_t> seen;
   for (uint16_t code = 0; code < 512; code++) {
      uint16_t t = PS2Kbd_Set2Code(code);
      if (t != 0) {
         EXPECT_TRUE(seen.insert(t).second) << "set 2 code 0x" << std::hex << t << " twice";
      }
   }
   EXPECT_EQ(seen.size(), kKeyRowCount);
   // Bit 0x100 stands for the E0 prefix here too: 0x112 is the E0 12 seen around Home in the set 2
   // sequences.
   EXPECT_EQ(PS2Kbd_Set2Code(0x12A), 0x112);
   EXPECT_EQ(PS2Kbd_Set2Code(0x136), 0x159);
   EXPECT_EQ(PS2Kbd_Set2Code(0x100), 0);
   // The period is (8 + bits 0 to 2) shifted left by bits 3 and 4, in 240ths of a second. 0x0B
   // gives (8 + 3) * 2 = 22, and 22/240 s is 91666 us, rounded down.
   EXPECT_EQ(PS2Kbd_TypematicRate(0x00), 33333u);
   EXPECT_EQ(PS2Kbd_TypematicRate(0x1F), 500000u);
   EXPECT_EQ(PS2Kbd_TypematicRate(0x0B), 91666u);
}

/* ---- the mouse ---- */

struct MouseCase {
   const char *name;
   const char *settings;
   Bytes commands;   // each goes through 0xD4; all replies collected
   Bytes replies;
};

// Setting the rates 200, 100 and 80 in a row turns the identity from 0 into 3, unless the setting
// forbids it. In the status row 0x30 is reporting on (0x20) plus 2:1 scaling (0x10), followed by
// resolution 3 and rate 100. A bad command is answered FE the first time and FC when repeated; a
// valid one is then accepted normally.
TEST_F(KbdCtrlTest, MouseCommandTable)
{
   const std::vector<MouseCase> cases = {
      {"reset", "", {0xFF, 0xF2}, {0xFA, 0xAA, 0x00, 0xFA, 0x00}},
      {"wheel detection", "", {0xF3, 200, 0xF3, 100, 0xF3, 80, 0xF2},
       {0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0x03}},
      {"wheel detection off", "mouse.noWheelDetection = \"TRUE\"\n",
       {0xF3, 200, 0xF3, 100, 0xF3, 80, 0xF2},
       {0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0x00}},
      {"status", "", {0xF4, 0xE7, 0xE8, 3, 0xF3, 100, 0xE9},
       {0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0x30, 0x03, 0x64}},
      {"refused", "", {0xF0, 0xF0, 0xF4}, {0xFE, 0xFC, 0xFA}},
      {"defaults", "", {0xE7, 0xF6, 0xE9}, {0xFA, 0xFA, 0xFA, 0x00, 0x02, 0x64}},
   };
   for (const MouseCase &c : cases) {
      SCOPED_TRACE(c.name);
      Recreate(c.settings);
      Bytes got;
      for (uint8_t v : c.commands) {
         Bytes r = Aux(v);
         got.insert(got.end(), r.begin(), r.end());
      }
      EXPECT_EQ(got, c.replies);
   }
}

// An unsupported rate is acknowledged like any other, but the newest entry, rates[2], stays at the
// default 100. The log is searched again just past the first match to show that the second attempt
// added no line.
TEST_F(KbdCtrlTest, InvalidRateWarnsOnce)
{
   Aux(0xF3);
   EXPECT_EQ(Aux(50), (Bytes{0xFA}));
   Aux(0xF3);
   Aux(50);
   EXPECT_EQ(S()->rates[2], 100);
   std::string log = LogText();
   size_t first = log.find("sample rate 50");
   ASSERT_NE(first, std::string::npos);
   EXPECT_EQ(log.find("sample rate 50", first + 1), std::string::npos);
}

// Movement is cut to what nine bits hold: 300 becomes 255, and -300 becomes -256, which is byte
// 0x00 with sign bit 0x10 set. The excess is dropped. If the 45 left from the first motion were
// carried over, the second packet would hold -255, byte 0x01. The overflow bits stay clear.
TEST_F(KbdCtrlTest, PacketBytes)
{
   Aux(0xF4);
   Motion(300, -300);
   EXPECT_EQ(ReadAll(), (Bytes{0x08, 0xFF, 0xFF}));
   // Moves past the current motion window, so the next motion is sent at once instead of being
   // held back.
   mouseUs += 1 << 20;
   Motion(-300, 0, 1);
   EXPECT_EQ(ReadAll(), (Bytes{0x19, 0x00, 0x00}));
   mouseUs += 1 << 20;
   Motion(-5, 5);
   EXPECT_EQ(ReadAll(), (Bytes{0x38, 0xFB, 0xFB}));
}

TEST_F(KbdCtrlTest, MotionWithinAWindowIsOnePacket)
{
   Aux(0xF4);
   Motion(10, 0);
   EXPECT_EQ(ReadAll(), (Bytes{0x08, 0x0A, 0x00}));
   // Windows are counted in units of 1024 us and are 8 units long here, so the two motions at one
   // and two units are held and added: 5 + 3 = 8, and dy of -2 becomes 2.
   mouseUs += 1024;
   Motion(5, 0);
   mouseUs += 1024;
   Motion(3, -2);
   EXPECT_EQ(Status() & 0x21, 0);
   // Both clocks are needed: mouseUs takes the mouse past the end of the window, and Advance gives
   // the controller the chance to notice and send the packet.
   mouseUs += 16 * 1024;
   Advance(10000);
   EXPECT_EQ(ReadAll(), (Bytes{0x08, 0x08, 0x02}));
}

// A new mouse has reporting off until 0xF4. Motion still moves the window: 1 << 20 us is unit
// 1024, so it runs from 1024 to 1032.
TEST_F(KbdCtrlTest, ReportingOffRestartsTheWindowWithoutBytes)
{
   Motion(10, 0);
   EXPECT_EQ(ReadAll(), Bytes{});
   EXPECT_EQ(S()->windowStart, (uint32_t)(mouseUs >> 10));
   EXPECT_EQ(S()->windowEnd, (uint32_t)(mouseUs >> 10) + 8);
}

TEST_F(KbdCtrlTest, WheelPackets)
{
   Aux(0xF3);
   Aux(200);
   Aux(0xF3);
   Aux(100);
   Aux(0xF3);
   Aux(80);
   Aux(0xF4);
   HostPointerEvent ev{};
   // The wheel byte is signed, so -300 is cut to -128, 0x80. The fourth byte exists only because
   // the rates above switched the wheel on.
   ev.dz = -300;
   PS2Ctrl_HostPointer(&ev);
   EXPECT_EQ(ReadAll(), (Bytes{0x08, 0x00, 0x00, 0x80}));
}

/* ---- the absolute pointing device ---- */

TEST_F(KbdCtrlTest, WideReadOfUnhandledDataPort)
{
   Cmd(0x20);
   // With the absolute device off, a four-byte read is served as a byte read: it takes the waiting
   // byte and fills the rest with ones.
   EXPECT_EQ(In(PS2_DATA_PORT, 4), 0xFFFFFF64u);
   EXPECT_EQ(Status() & 1, 0);
}

TEST_F(KbdCtrlTest, GuestChannelCommands)
{
   // Positions scale from 0 up to size - 1 onto 0 up to 65535. x is 500 * 65535 / 1000, cut to
   // 32767, and y, on the last row of 501, gives 65535.
   HostScreen_SetSize(1001, 501);
   GuestRegFile regs{};
   regs.r[GUESTREG_EBX] = ABSPOINTER_CMD_ON;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_COMMAND, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 1u);
   HostPointerEvent ev{};
   ev.x = 500;
   ev.y = 500;
   ev.dz = 2;
   ev.left = 1;
   PS2Ctrl_HostPointer(&ev);
   ev.right = 1;
   PS2Ctrl_HostPointer(&ev);
   regs = GuestRegFile{};
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_STATUS, regs));
   // Each event is four words: buttons, x, y and wheel. Two events make eight.
   EXPECT_EQ(regs.r[GUESTREG_EAX], 8u);

   regs = GuestRegFile{};
   // Asks for one word. It comes back in EAX, the buttons of the first event, and the other
   // registers keep what the guest put there, as EBX and EDX show.
   regs.r[GUESTREG_EBX] = 1;
   regs.r[GUESTREG_EDX] = 0x1234;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_DATA, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 1u);
   EXPECT_EQ(regs.r[GUESTREG_EBX], 1u);
   EXPECT_EQ(regs.r[GUESTREG_EDX], 0x1234u);

   // Four words run across the event boundary: x, y and wheel of the first event, then the buttons
   // of the second, where left and right together give 3.
   regs.r[GUESTREG_EBX] = 4;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_DATA, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 32767u);
   EXPECT_EQ(regs.r[GUESTREG_EBX], 65535u);
   EXPECT_EQ(regs.r[GUESTREG_ECX], 2u);
   EXPECT_EQ(regs.r[GUESTREG_EDX], 3u);

   regs = GuestRegFile{};
   // An unknown command answers 0 and leaves the device on. The mouse reset below is what switches
   // it off.
   regs.r[GUESTREG_EBX] = 7;
   ASSERT_TRUE(GuestCommand(ABSPOINTER_GUEST_COMMAND, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 0u);
   EXPECT_TRUE(PS2Ctrl_IsAbsPointerActive());
   Aux(0xFF);
   EXPECT_FALSE(PS2Ctrl_IsAbsPointerActive());
}

TEST_F(KbdCtrlTest, ControllerInstanceTakesHostEvents)
{
   Aux(0xF4);
   // A four-byte write to the command port reaches the absolute device, not the controller's byte
   // commands. From here host events go to it and the mouse queue stays empty.
   Out(PS2_COMMAND_PORT, 4, ABSPOINTER_CMD_ON);
   EXPECT_TRUE(PS2Ctrl_IsAbsPointerActive());
   EXPECT_EQ(AbsPointer_InUse(), 1);
   // Forgets the interrupts of the mouse commands above, so the pulse counts below belong to the
   // absolute device alone.
   Irq_Reset();
   Motion(5, 5, 1);
   EXPECT_EQ(S()->mouseQueue.count, 0u);
   EXPECT_EQ(Status() & 0x21, 0x21);
   EXPECT_EQ(Irq_PulseCount(PS2_AUX_LINE), 1u);
   /* Two byte reads answer 0; the second clears the status, shown again while data waits. */
   EXPECT_EQ(Read(), 0);
   EXPECT_EQ(Status() & 0x21, 0x21);
   EXPECT_EQ(Irq_PulseCount(PS2_AUX_LINE), 1u);
   EXPECT_EQ(Read(), 0);
   EXPECT_EQ(Irq_PulseCount(PS2_AUX_LINE), 2u);
   /* Wide reads take the words; the last one leaves the status clear. */
   EXPECT_EQ(In(PS2_DATA_PORT, 4), 1u);
   In(PS2_DATA_PORT, 4);
   In(PS2_DATA_PORT, 4);
   EXPECT_EQ(Status() & 0x21, 0x21);
   // The fourth and last word of the event is the wheel, which did not move.
   EXPECT_EQ(In(PS2_DATA_PORT, 4), 0u);
   EXPECT_EQ(Status() & 0x21, 0);
   EXPECT_EQ(absReadSeen, 0);
   /* Off while it was shown: a byte read finds nothing and clears the status. */
   Motion(1, 1);
   EXPECT_EQ(Status() & 0x21, 0x21);
   Out(PS2_COMMAND_PORT, 4, ABSPOINTER_CMD_OFF);
   Read();
   EXPECT_EQ(Status() & 0x21, 0);
   /* An auxiliary reset switches it off. */
   Out(PS2_COMMAND_PORT, 4, ABSPOINTER_CMD_ON);
   Aux(0xFF);
   EXPECT_FALSE(AbsPointer_IsActive(S()->absPointer));
}

/* ---- the host-input ring, record and replay ---- */

TEST(KbdInputRing, GrowsKeepingOrder)
{
   // This test does without the fixture, so it prepares the locks the ring needs itself.
   UserSync_Init();
   // The second pass first sends 500 events through, so growing is also tried on a ring whose
   // positions have moved on from the start.
   for (uint32_t consumedFirst : {0u, 500u}) {
      SCOPED_TRACE(consumedFirst);
      InputRing ring{};
      ASSERT_TRUE(PS2Ctrl_InitInputRing(&ring, nullptr));
      uint32_t next = 0;
      uint32_t expect = 0;
      HostInputEvent ev{};
      for (uint32_t i = 0; i < consumedFirst; i++) {
         ev.key.code = (uint16_t)next++;
         InputRing_Put(&ring, &ev);
      }
      for (uint32_t i = 0; i < consumedFirst; i++) {
         ASSERT_NE(InputRing_Get(&ring, &ev), 0u);
         EXPECT_EQ(ev.key.code, expect++);
      }
      // One event more than 1024 makes the ring grow to 2048, and nothing already in it may be
      // lost or reordered.
      for (uint32_t i = 0; i < 1025; i++) {
         ev.key.code = (uint16_t)next++;
         InputRing_Put(&ring, &ev);
      }
      EXPECT_EQ(ring.capacity, 2048u);
      EXPECT_EQ(ring.notEmpty, 1);
      uint32_t held = 1025;
      for (;;) {
         // Returns the number of events held including the one taken, so the first call gives
         // 1025, the last event gives 1 and 0 means empty.
         uint32_t n = InputRing_Get(&ring, &ev);
         if (n == 0) {
            break;
         }
         EXPECT_EQ(n, held--);
         EXPECT_EQ(ev.key.code, expect++);
      }
      EXPECT_EQ(expect, next);
      EXPECT_EQ(ring.notEmpty, 0);
      InputRing_Free(&ring);
   }
}

// The same guest program runs twice, first recording with a real input thread, then replaying
// without one. The bytes, the interrupts and their order must match, although the thread's timing
// against the guest differs from run to run.
TEST_F(KbdCtrlTest, RecordedHostInputReplaysIntoTheSameBytes)
{
   struct Run {
      Bytes bytes;
      std::vector<IrqEvent> irqs;
   };
   auto run = [this](bool record) {
      // The log is emptied and the mode chosen while no device exists, so the controller is
      // created already recording or replaying.
      Destroy();
      ReplayLog_ResetAll();
      if (record) {
         StartRecording();
      } else {
         StartReplaying();
      }
      Create();
      Irq_Reset();
      Cmd(0x60);
      Data(0x47);
      Aux(0xF4);
      std::atomic<bool> done{false};
      std::thread input;
      if (record) {
         // Recording drops the test's frozen clock, while replay keeps it. The replayed packets
         // therefore can't depend on the clock showing the same times again.
         PS2Mouse_SetClock(nullptr);
         input = std::thread([&done] {
            for (int i = 0; i < 600; i++) {
               UserRecMutex_Lock(Main_GetPollLock());
               // i % 16 and i % 2 share their parity, so even codes are only pressed and odd ones
               // only released: 0x10 down, 0x11 up, 0x12 down and so on.
               PS2Ctrl_HostKey((uint16_t)(0x10 + i % 16), i % 2 == 0);
               HostPointerEvent ev{};
               ev.dx = i % 7 - 3;
               ev.dy = i % 5 - 2;
               ev.left = i % 3 == 0;
               PS2Ctrl_HostPointer(&ev);
               UserRecMutex_Unlock(Main_GetPollLock());
            }
            done = true;
         });
         // Pumping while the thread is still adding input spreads the events over many different
         // moments of the guest's run.
         while (!done) {
            ReplayEvent_Pump();
            std::this_thread::yield();
         }
         // Must come before the lambda returns: the thread writes to the local done, and
         // destroying a joinable thread ends the program.
         input.join();
      }
      // Takes in what is left after the thread has finished. In replay these are the only pumps,
      // and the input comes from the log.
      for (int i = 0; i < 4; i++) {
         ReplayEvent_Pump();
      }
      Run r;
      // Reading the bytes causes further interrupts, so the interrupt list is taken afterwards.
      r.bytes = ReadAll();
      r.irqs = Irq_Events();
      StopRecordReplay();
      // Puts the test clock back for the replay run that follows.
      PS2Mouse_SetClock(MouseClock);
      return r;
   };
   Run recorded = run(true);
   // 600 rounds of one key and one pointer event make 1200 inputs, and the log must hold more than
   // those alone.
   EXPECT_GT(RecordedEntries(PS2_DEVICE_NAME).size(), 1200u);
   Run replayed = run(false);
   EXPECT_GT(recorded.bytes.size(), 600u);
   EXPECT_EQ(replayed.bytes, recorded.bytes);
   // An ASSERT, because the loop below indexes both lists up to this size.
   ASSERT_EQ(replayed.irqs.size(), recorded.irqs.size());
   for (size_t i = 0; i < recorded.irqs.size(); i++) {
      EXPECT_EQ(replayed.irqs[i].kind, recorded.irqs[i].kind);
      EXPECT_EQ(replayed.irqs[i].line, recorded.irqs[i].line);
      EXPECT_EQ(replayed.irqs[i].level, recorded.irqs[i].level);
   }
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
}

// Input arriving during the preparation is dropped, not held back: after resuming, one byte is
// read, not two.
TEST_F(KbdCtrlTest, InputIsBlockedWhileACheckpointPrepares)
{
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(PS2Ctrl_CheckpointPhase(&ctx, nullptr), CHECKPOINT_DONE);
   Key(0x1E, true);
   EXPECT_EQ(Status() & 1, 0);
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   PS2Ctrl_CheckpointPhase(&ctx, nullptr);
   Key(0x1E, true);
   EXPECT_EQ(ReadAll(), (Bytes{0x1E}));
}

/* ---- checkpoints ---- */

TEST_F(KbdCtrlTest, CheckpointRoundTrip)
{
   // Brings as many parts of the state as possible away from their defaults: a running deadline,
   // NumLock, held keys, unread bytes, pending motion and the absolute device.
   Recreate("keyboard.pacingDelay = \"700\"\n");
   Cmd(0x60);
   Data(0x47);
   Aux(0xF3);
   Aux(200);
   Aux(0xF4);
   Data(0xED);
   Data(0x02);
   Key(0x45, true);
   Key(0x2A, true);
   Key(0x1E, true);
   Read();                 // arms the keyboard deadline
   Motion(3, 4);
   mouseUs += 1024;
   Motion(1, 1);           // pending
   Out(PS2_COMMAND_PORT, 4, ABSPOINTER_CMD_ON);
   ASSERT_TRUE(Save(Path("a.chk")));
   // A fresh controller with default settings, so whatever it holds after the restore came from
   // the file.
   Recreate();
   ASSERT_TRUE(Restore(Path("a.chk")));
   EXPECT_EQ(S()->numLock, 1);
   EXPECT_EQ(S()->rates[2], 200);
   EXPECT_TRUE(S()->kbdDeadlineActive);
   ASSERT_TRUE(Save(Path("b.chk")));
   // Saving again must give the same file byte for byte. This finds any saved item that the
   // restore loses or alters, including those without a check of their own.
   EXPECT_EQ(FileBytes(Path("a.chk")), FileBytes(Path("b.chk")));
}

// The quiet kinds are restored into the controller that is still running, so its deadline must
// come through unchanged. If the file carried none and the restore cleared it, the next key byte
// would lose its pacing.
TEST_F(KbdCtrlTest, PartialCheckpointsCarryNoDeadlines)
{
   Recreate("keyboard.pacingDelay = \"700\"\n");
   Key(0x1E, true);
   Key(0x1E, false);
   Read();
   ASSERT_TRUE(S()->kbdDeadlineActive);
   uint64_t deadline = S()->kbdDeadline;
   for (int kind : {CHECKPOINT_KIND_SNAPSHOT_QUIET, CHECKPOINT_KIND_SNAPSHOT_QUIET2}) {
      SCOPED_TRACE(kind);
      std::string path = Path("partial.chk");
      ASSERT_TRUE(Save(path, kind));
      // Starts as true so that the test fails if the callback is not run.
      bool hasDeadline = true;
      // Only looks whether the items exist and loads nothing. An index of -1 means the item has
      // none.
      RestoreCheckpoint(path, PS2_DEVICE_NAME, [&](CheckpointCtx *ctx) {
         hasDeadline = Checkpoint_ItemExists(ctx, "kbdDeadline", -1, -1) ||
                       Checkpoint_ItemExists(ctx, "kbdDeadlineActive", -1, -1) ||
                       Checkpoint_ItemExists(ctx, "mouseDeadline", -1, -1);
         return true;
      });
      EXPECT_FALSE(hasDeadline);
      ASSERT_TRUE(Restore(path, kind));
      EXPECT_TRUE(S()->kbdDeadlineActive);
      EXPECT_EQ(S()->kbdDeadline, deadline);
   }
}

class KbdCtrlFixtureTest : public KbdCtrlTest {
protected:
   // Writes a checkpoint holding just the items that fill puts in, then restores it into the live
   // controller. The restore must succeed although most items are absent.
   void Fixture(const std::function<void(CheckpointCtx *)> &fill)
   {
      std::string path = Path("fixture.chk");
      ASSERT_TRUE(SaveCheckpoint(path, PS2_DEVICE_NAME, [&](CheckpointCtx *ctx) {
         fill(ctx);
         return true;
      }));
      ASSERT_TRUE(Restore(path));
   }
   static void Put8(CheckpointCtx *ctx, const char *name, uint8_t v, int32_t i1 = -1)
   {
      Checkpoint_Item8(ctx, name, i1, -1, &v);
   }
   static void Put32(CheckpointCtx *ctx, const char *name, uint32_t v, int32_t i1 = -1)
   {
      Checkpoint_Item32(ctx, name, i1, -1, &v);
   }
};

TEST_F(KbdCtrlFixtureTest, QueueCountIsClamped)
{
   Fixture([](CheckpointCtx *ctx) {
      // Queue 1 is the keyboard's and queue 2 the mouse's. The first 4096 bytes are kept and the
      // rest dropped, so the last one is 4095 & 0xFF = 0xFF.
      Put32(ctx, "queueCount", 5000, 1);
      for (int32_t i = 0; i < 5000; i++) {
         uint8_t b = (uint8_t)i;
         Checkpoint_Item8(ctx, "queue", 1, i, &b);
      }
   });
   EXPECT_EQ(S()->kbdQueue.count, 4096u);
   // The file names no status, so a tick of the virtual clock has to pass before the restored
   // bytes are offered at the port.
   Advance(PS2_TICK_US);
   Bytes got = ReadAll();
   ASSERT_EQ(got.size(), 4096u);
   EXPECT_EQ(got[4095], 0xFF);
   EXPECT_EQ(Read(), 0xFF);   // the previous byte again, nothing stale
}

TEST_F(KbdCtrlFixtureTest, KeySetKeepsItsOwnSize)
{
   // The file claims 32 words, but the controller's set is 512 bits, 16 words of 32. Taking over
   // the size from the file would let later writes run past the array. Every word is non-zero, so
   // one that was not loaded would show.
   Fixture([](CheckpointCtx *ctx) {
      Put32(ctx, "keyBits", 1024);
      Put32(ctx, "keyWords", 32);
      for (int32_t i = 0; i < 32; i++) {
         Put32(ctx, "keyWord", (uint32_t)i + 1, i);
      }
   });
   EXPECT_EQ(S()->keyState->numWords, 16u);
   EXPECT_EQ(S()->keyState->numBits, 512u);
   for (uint32_t i = 0; i < 16; i++) {
      EXPECT_EQ(S()->keyState->words[i], i + 1);
   }
}

struct StatusFixture {
   const char *name;
   uint8_t status;
   uint32_t kbdBytes;
   uint32_t mouseBytes;
   bool absWants;
   uint8_t want;
};

// Output full (0x01) is kept only if some source has data, and the auxiliary bit (0x20) only
// together with output full and data for the mouse or the absolute device. So 0x30 falls to 0x10
// even with a mouse byte queued. Bit 0x10 is kept throughout.
TEST_F(KbdCtrlFixtureTest, RestoredStatusIsConsistent)
{
   const std::vector<StatusFixture> cases = {
      {"output without bytes", 0x11, 0, 0, false, 0x10},
      {"output with a key byte", 0x11, 1, 0, false, 0x11},
      {"auxiliary without output", 0x30, 0, 1, false, 0x10},
      {"auxiliary without bytes", 0x31, 0, 0, false, 0x10},
      {"auxiliary with a byte", 0x31, 0, 1, false, 0x31},
      {"auxiliary for the absolute device", 0x31, 0, 0, true, 0x31},
   };
   for (const StatusFixture &c : cases) {
      SCOPED_TRACE(c.name);
      Recreate();
      Cmd(0x60);
      // 0x45 has both interface disable bits, 0x10 and 0x20, clear.
      Data(0x45);
      Fixture([&c](CheckpointCtx *ctx) {
         Put8(ctx, "status", c.status);
         Put32(ctx, "queueCount", c.kbdBytes, 1);
         for (uint32_t i = 0; i < c.kbdBytes; i++) {
            uint8_t b = 0x1E;
            Checkpoint_Item8(ctx, "queue", 1, (int32_t)i, &b);
         }
         Put32(ctx, "queueCount", c.mouseBytes, 2);
         for (uint32_t i = 0; i < c.mouseBytes; i++) {
            uint8_t b = 0x08;
            Checkpoint_Item8(ctx, "queue", 2, (int32_t)i, &b);
         }
         Put8(ctx, "absOn", c.absWants ? 1 : 0);
         // Four words, exactly one event of the absolute device.
         Put32(ctx, "absCount", c.absWants ? 4 : 0);
      });
      EXPECT_EQ(Status(), c.want);
      if (c.absWants) {
         EXPECT_EQ(Read(), 0);   // the device's data goes through wide reads
      } else {
         EXPECT_LE(ReadAll().size(), 1u);   // and no fatal error
      }
   }
}

// None of these codes is a command that waits for a parameter. Left pending, they would swallow
// the next byte, and 0xEE would not be echoed.
TEST_F(KbdCtrlFixtureTest, UnknownPendingCommandsAreDropped)
{
   Fixture([](CheckpointCtx *ctx) {
      Put8(ctx, "ctrlDataPending", 1);
      Put8(ctx, "ctrlPendingCommand", 0x99);
      Put8(ctx, "kbdParamPending", 1);
      Put8(ctx, "kbdPendingCommand", 0x42);
      Put8(ctx, "auxParamPending", 1);
      Put8(ctx, "auxCmd", 0x10, 2);
      Put8(ctx, "resolution", 200);
   });
   EXPECT_EQ(S()->ctrlDataPending, 0);
   EXPECT_EQ(S()->kbdParamPending, 0);
   EXPECT_EQ(S()->auxParamPending, 0);
   Data(0xEE);
   EXPECT_EQ(ReadAll(), (Bytes{0xEE}));
   EXPECT_EQ(Aux(0xF2), (Bytes{0xFA, 0x00}));
   PS2GuestSettings g;
   PS2Ctrl_TakeGuestSettings(&g);
   // 200 is also what a new controller reports, so the stored value has not upset the setting.
   EXPECT_EQ(g.mouseResolution, 200u);
}

TEST_F(KbdCtrlFixtureTest, ConsistentPendingCommandsStay)
{
   Fixture([](CheckpointCtx *ctx) {
      Put8(ctx, "ctrlDataPending", 1);
      Put8(ctx, "ctrlPendingCommand", 0x60);
   });
   // The restored 0x60 is still waiting, so this byte becomes the command byte. Had it been
   // dropped, the keyboard would have received 0x45 and added a 0xFA to the result.
   Data(0x45);
   Cmd(0x20);
   EXPECT_EQ(ReadAll(), (Bytes{0x45}));
}

}  // namespace
