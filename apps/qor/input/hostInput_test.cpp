/*
 * hostInput_test.cpp --
 *
 *    The host side of the keyboard and pointer: the modifier conditions as
 *    a truth table, the built-in and the supplied bindings, the keyboard
 *    filter in the host key path (translations, hot keys, the release
 *    combination), key repeat and the delayed GUI release on a virtual
 *    clock, and the two polled back ends over the window layer's capture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platInput.h"
#include "platform/platWindow.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/display/displayLayer.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/hostKey.h"
#include "qor/input/hostUi.h"
#include "qor/input/hotKeys.h"
#include "qor/input/inputSettings.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/keyFilter.h"
#include "qor/input/mksInput.h"
#include "qor/input/screenView.h"
#include "qor/poll/qorPoll.h"
#include "qor/ui/uiGlue.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

// Microseconds. The poll loop and the host key path both read this clock, so time stands still
// until a test moves it.
int64_t fakeNow;
int64_t FakeClock() { return fakeNow; }

/* The keys down after each committed keyboard report, as usage ids ("" all up). */
std::vector<std::string> reports;
// One string for each committed pointer report, such as "r5 r-3": r for a relative value, a for an
// absolute one.
std::vector<std::string> pointerReports;

// Joins the usage ids of the events with value 1, in list order and in hex. The id is the upper
// half of the usage, so left Ctrl followed by left Alt gives "e0 e2".
std::string
DownKeys(const PoolList *events)
{
   std::string s;
   char b[16];
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      if (e->kind != HID_EVENT_END && e->value == 1) {
         snprintf(b, sizeof b, "%s%x", s.empty() ? "" : " ", e->usage >> 16);
         s += b;
      }
   }
   return s;
}

// Called once for each committed report. Keyboard reports and those of other devices go to
// separate lists, so a test can compare one without the other in between.
void
Listen(void *, const HidInputDevice *device, PoolList *events)
{
   if (device->deviceClass == HID_CLASS_KEYBOARD) {
      reports.push_back(DownKeys(events));
   } else {
      std::string s;
      char b[48];
      for (PoolNode *n = events->head; n != nullptr; n = n->next) {
         const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
         if (e->kind == HID_EVENT_ABSOLUTE || e->kind == HID_EVENT_RELATIVE) {
            snprintf(b, sizeof b, "%s%c%d", s.empty() ? "" : " ",
                     e->kind == HID_EVENT_ABSOLUTE ? 'a' : 'r', e->value);
            s += b;
         }
      }
      pointerReports.push_back(s);
   }
}

// The right-hand or extended twin of a key has 0x100 added: left Ctrl is 0x1D, right Ctrl 0x11D.
enum : uint16_t {
   SC_ESC = 0x01, SC_A = 0x1E, SC_ENTER = 0x1C, SC_LCTRL = 0x1D, SC_LALT = 0x38, SC_SPACE = 0x39,
   SC_RCTRL = 0x11D, SC_INSERT = 0x152, SC_DELETE = 0x153,
};

int grabReleases = 0;
// The last value a hot key action handed to Report; 0 means that none has run since SetUp.
int reported = 0;

// Each test gets a fresh input stack with a listener at its end, so strokes go in through
// HostKey_Deliver or a back end and come out as strings in the report lists.
class HostInputTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The comma expression initialises a static, so the thread and lock set-up runs once in the
      // process, however many tests use the fixture.
      static bool once = (VThread_Init(0, "qor"), UserSync_Init(), true);
      (void)once;
      fakeNow = 1000000;
      QorPollSetClock(FakeClock);
      Poll_InitWithImpl(&qorPollImpl);
      Display_LinkInput();   // as the input and display side's start does
      HidInput_BuildUsageTables();
      Topology_Init();
      ASSERT_TRUE(HidInput_Init());
      ASSERT_TRUE(HidInput_AddListener(Listen, nullptr));
      KeyFilter_Reset();
      InputSettings_Reset();
      // A user interface must exist, because HostKey_Post drops every stroke while the kind is
      // MKS_UI_NONE.
      Mks_SetUiKind(MKS_UI_WINDOWED);
      // The repeat delay is 500 ms and the interval 33 ms; the times in the repeat test are built
      // from these two.
      Mks_SetKeyRepeat(500000, 33000);
      HostKey_SetClock(FakeClock);
      ASSERT_TRUE(HostKey_Init());
      reports.clear();
      pointerReports.clear();
      grabReleases = 0;
      reported = 0;
   }
   void TearDown() override
   {
      HotKeys_Exit();
      HotKeys_SetSource(nullptr);
      HotKeys_SetReporter(nullptr);
      // HostKey_Exit removes its poll callbacks and destroys its input device, so it must run
      // before HidInput_Exit and Poll_Exit.
      HostKey_Exit();
      HostKey_SetClock(nullptr);
      HidInput_Exit();
      Screen_RemoveAll();
      Topology_Exit();
      Poll_Exit();
      QorPollSetClock(nullptr);
      Mks_SetUiKind(MKS_UI_NONE);
   }
   // One turn of the main loop, which runs the jobs that are due by the fake clock.
   static void Pass() { Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr); }
   // Enters at HostKey_Deliver rather than HostKey_Post, so the delay of GUI releases applies to
   // these strokes too.
   static void Key(uint16_t scan, bool pressed)
   {
      KeyStroke s = {scan, (uint8_t)(pressed ? 1 : 0)};
      HostKey_Deliver(&s);
   }
   static void Tap(uint16_t scan)
   {
      Key(scan, true);
      Key(scan, false);
   }
};

// Packs one condition code per modifier pair, Ctrl in the lowest byte and GUI in the highest:
// Combo(25, 0, 25, 0) is 0x00190019.
uint32_t
Combo(uint8_t ctrl, uint8_t shift, uint8_t alt, uint8_t gui)
{
   return (uint32_t)ctrl | (uint32_t)shift << 8 | (uint32_t)alt << 16 | (uint32_t)gui << 24;
}

// Checks each listed condition code on each of the four pairs, with the other pairs' bits varied
// to show that they do not leak into the result.
TEST(HotKeyMatch, TruthTableOfEveryConditionOnEveryPair)
{
   /* Expected over (left, right) = (up, up), (down, up), (up, down), (down, down). */
   const struct {
      uint8_t code;
      const char *expect;
   } kTable[] = {
      {0, "1000"}, {1, "0100"}, {4, "0010"}, {5, "0001"}, {9, "0101"}, {6, "0011"}, {8, "1010"},
      {2, "1100"}, {10, "1111"}, {20, "0110"}, {22, "0111"}, {24, "1110"}, {25, "0111"},
   };
   // The left key of pair n is bit n and the right key bit n + 4, so Ctrl is 0x01 and 0x10, GUI
   // 0x08 and 0x80.
   const uint8_t kPairs[4][2] = {{0x01, 0x10}, {0x02, 0x20}, {0x04, 0x40}, {0x08, 0x80}};
   for (const auto &row : kTable) {
      for (int pair = 0; pair < 4; pair++) {
         // Code 10 accepts all four states, so the pairs not under test can never cause a
         // mismatch.
         uint8_t combo[4] = {10, 10, 10, 10};
         combo[pair] = row.code;
         /* The pair's four states crossed with four states of the other pairs: 16 held masks. */
         const uint8_t others[4] = {0x00, 0xFF, 0x5A, 0xA5};
         for (uint8_t other : others) {
            for (int state = 0; state < 4; state++) {
               // The tested pair's bits are cleared, then set from the state, bit 0 for left and
               // bit 1 for right. With other 0xFF, pair 0 and state 1, 0xFF becomes 0xEE and then
               // 0xEF.
               uint8_t held = (uint8_t)(other & ~(kPairs[pair][0] | kPairs[pair][1]));
               held |= (state & 1) ? kPairs[pair][0] : 0;
               held |= (state & 2) ? kPairs[pair][1] : 0;
               EXPECT_EQ(HotKey_ModifiersMatch(combo, held), row.expect[state] == '1')
                  << "code " << (int)row.code << " pair " << pair << " held " << (int)held;
            }
         }
      }
   }
}

TEST_F(HostInputTest, DefaultsWithNoSuppliedBindings)
{
   struct Case {
      bool set23, set24, actions;
      int translations, hotKeys;
   };
   // Settings 23 and 24 each take away two of the four default translations, and turning the
   // actions off takes away all three default hot keys.
   const Case kCases[] = {
      {false, false, true, 4, 3},
      {true, false, true, 2, 3},
      {false, true, true, 2, 3},
      {true, true, false, 0, 0},
   };
   for (const Case &c : kCases) {
      InputSettings_Reset();
      InputSettings *s = InputSettings_Get();
      s->hotKey[23] = c.set23;
      s->hotKey[24] = c.set24;
      s->hotKeyActions = c.actions;
      ASSERT_TRUE(HotKeys_Init());
      EXPECT_TRUE(HotKeys_UsingDefaults());
      EXPECT_TRUE(KeyFilter_InDefaults());
      uint32_t combo, key;
      ASSERT_TRUE(KeyFilter_GetReleaseCombo(&combo, &key));
      EXPECT_EQ(combo, s->globalCombo);
      // Code 25 accepts left, right or both, while code 0 wants both keys up, so a held Shift or
      // GUI key prevents the match.
      EXPECT_EQ(combo, Combo(25, 0, 25, 0));   // Ctrl + Alt on either side
      // The key is a packed usage: id 0x2C, the space bar, in the upper half and the keyboard page
      // 7 in the lower.
      EXPECT_EQ(key, 0x2C0007u);
      EXPECT_EQ(KeyFilter_CountTranslations(), c.translations);
      EXPECT_EQ(KeyFilter_CountHotKeys(), c.hotKeys);
      HotKeys_Exit();
      EXPECT_FALSE(KeyFilter_InDefaults());
      EXPECT_EQ(KeyFilter_CountTranslations(), 0);
      EXPECT_FALSE(KeyFilter_GetReleaseCombo(&combo, &key));
   }
}

// The release of Insert has to be translated like its press; otherwise usage 4c would stay down in
// the guest.
TEST_F(HostInputTest, CtrlAltInsertReachesTheGuestAsCtrlAltDelete)
{
   ASSERT_TRUE(HotKeys_Init());
   Key(SC_LCTRL, true);
   Key(SC_LALT, true);
   Key(SC_INSERT, true);
   Key(SC_INSERT, false);
   Key(SC_LALT, false);
   Key(SC_LCTRL, false);
   /* Ctrl, Ctrl Alt, then Delete in place of Insert, then its release and the modifiers'. */
   std::vector<std::string> expect = {"e0", "e0 e2", "e0 e2 4c", "e0 e2", "e0", ""};
   EXPECT_EQ(reports, expect);
}

TEST_F(HostInputTest, ReleaseCombinationIsSwallowedAndReleasesTheInput)
{
   ASSERT_TRUE(HotKeys_Init());
   // Right Ctrl with left Alt shows that the two modifiers may come from different sides.
   Key(SC_RCTRL, true);
   Key(SC_LALT, true);
   Tap(SC_SPACE);
   Key(SC_LALT, false);
   Key(SC_RCTRL, false);
   // Six strokes give only four reports, because neither the press nor the release of Space gets
   // through.
   std::vector<std::string> expect = {"e4", "e4 e2", "e4", ""};
   EXPECT_EQ(reports, expect);
   /* The release runs from the main loop: the glue has no grab to release, so nothing breaks. */
   Pass();
   /* Space alone passes. */
   reports.clear();
   Tap(SC_SPACE);
   EXPECT_EQ(reports, (std::vector<std::string>{"2c", ""}));
}

// What Source hands out. While it is empty Source returns false, and the built-in bindings are
// used.
std::vector<HotKeyBinding> supplied;
bool
Source(std::vector<HotKeyBinding> *out)
{
   *out = supplied;
   return !supplied.empty();
}
void
Report(int32_t value)
{
   reported = value;
}

// Starts on the defaults, switches to supplied bindings while running, and then clears them.
TEST_F(HostInputTest, SuppliedBindingsReplaceTheDefaultsAndAHotKeyRunsOnTheMainThread)
{
   HotKeys_SetSource(Source);
   HotKeys_SetReporter(Report);
   supplied.clear();
   ASSERT_TRUE(HotKeys_Init());
   EXPECT_TRUE(HotKeys_UsingDefaults());

   HotKeyBinding hot = {};
   hot.type = HOTKEY_BIND_HOTKEY;
   // Code 1 wants left Ctrl without right Ctrl, and the zeros want each other modifier up.
   hot.combination = Combo(1, 0, 0, 0);   // left Ctrl alone
   hot.key = HidKey(0x04);                // A
   hot.active = true;
   hot.action = 'V';
   hot.value = 42;
   HotKeyBinding swap = {};
   swap.type = HOTKEY_BIND_SWAP;
   swap.key = HidKey(0x05);   // B typed as C
   swap.to = HidKey(0x06);
   supplied = {hot, swap};
   // Makes the bindings be read from Source again, with no second HotKeys_Init.
   HotKeys_Changed();
   EXPECT_FALSE(HotKeys_UsingDefaults());
   EXPECT_FALSE(KeyFilter_InDefaults());
   EXPECT_EQ(KeyFilter_CountHotKeys(), 1);
   // The swap of B and C is not counted as a translation, although it takes effect below.
   EXPECT_EQ(KeyFilter_CountTranslations(), 0);
   uint32_t combo, key;
   // The release combination belongs to the defaults, so it is gone once supplied bindings replace
   // them.
   EXPECT_FALSE(KeyFilter_GetReleaseCombo(&combo, &key));

   Key(SC_LCTRL, true);
   Tap(SC_A);
   Key(SC_LCTRL, false);
   EXPECT_EQ(reports, (std::vector<std::string>{"e0", ""}));   // A swallowed
   EXPECT_EQ(reported, 0);                                      // not yet: a main-thread job
   Pass();
   EXPECT_EQ(reported, 42);

   reports.clear();
   Tap(0x30);   // B
   // The swap works with no modifier held, and both press and release come out as usage 6.
   EXPECT_EQ(reports, (std::vector<std::string>{"6", ""}));

   HotKeys_Clear();
   HotKeys_Clear();   // the second finds nothing
   EXPECT_EQ(KeyFilter_CountHotKeys(), 0);
   // With the swap gone, the remap returns the usage it was given.
   EXPECT_EQ(KeyFilter_Remap(HidKey(0x05)), HidKey(0x05));
}

// The masks use the bit layout of the truth table: 0x55 is both Ctrl keys (0x11) and both Alt keys
// (0x44).
TEST_F(HostInputTest, ModifierSettingsDecideWhichModifiersAreHeld)
{
   InputSettings *s = InputSettings_Get();
   ASSERT_TRUE(HotKeys_Init());
   /* Ctrl and Alt either side: ignored settings follow the host's modifier state. */
   EXPECT_EQ(KeyFilter_GetHeldModifiers(), 0x55);
   // The host now holds left Ctrl alone, so the other three bits drop out of 0x55.
   Mks_SetHostModifierState(0x01);
   HotKeys_SyncHeldModifiers();
   EXPECT_EQ(KeyFilter_GetHeldModifiers(), 0x01);
   Mks_SetHostModifierState(0xFF);
   s->guiReleaseDelayMs = 300;   // the GUI keys are then held, unless they must be up
   HotKeys_SyncHeldModifiers();
   EXPECT_EQ(KeyFilter_GetHeldModifiers(), 0x55);
   // With these values the GUI pair is no longer required to be up, so its bits 0x88 join 0x55 and
   // give 0xDD.
   s->pairEither[3] = -2;
   s->pairLeft[3] = -1;
   s->pairRight[3] = -1;
   HotKeys_SyncHeldModifiers();
   EXPECT_EQ(KeyFilter_GetHeldModifiers(), 0xDD);
   s->pairEither[0] = -2;   // Ctrl: left always, right never
   s->pairLeft[0] = 1;
   s->pairRight[0] = 0;
   // Right Ctrl, bit 0x10, is now never held, which turns 0xDD into 0xCD even though the host
   // state has it down.
   HotKeys_SyncHeldModifiers();
   EXPECT_EQ(KeyFilter_GetHeldModifiers(), 0xCD);
   // A is not a modifier, so it is never an active one.
   EXPECT_FALSE(HotKeys_ModifierActive(HidKey(0x04)));
}

// The first repeat is due 500000 us after the press and the following ones 33000 us apart, at
// 533000 and 566000. One microsecond early gives nothing.
TEST_F(HostInputTest, HeldKeyRepeatsAfterTheDelayAtEachIntervalUntilReleased)
{
   Key(SC_A, true);
   const struct {
      int64_t at;     // microseconds after the press
      size_t reports;
   } kTicks[] = {{0, 1}, {499999, 1}, {500000, 2}, {532999, 2}, {533000, 3}, {566000, 4}};
   int64_t start = fakeNow;
   // The tick is called directly and the poll loop is not run, so no periodic job adds repeats of
   // its own.
   for (const auto &t : kTicks) {
      fakeNow = start + t.at;
      HostKey_RepeatTick();
      EXPECT_EQ(reports.size(), t.reports) << t.at;
   }
   EXPECT_EQ(reports.back(), "4 4");   // held, and pressed again: a repeat
   Key(SC_A, false);
   EXPECT_EQ(HostKey_RepeatKey(), 0);
   size_t n = reports.size();
   // Ten seconds would bring many repeats if the release had left the key armed.
   fakeNow += 10000000;
   HostKey_RepeatTick();
   EXPECT_EQ(reports.size(), n);
   EXPECT_EQ(reports.back(), "");
}

// With a delay set, the press of a GUI key is reported at once and only its release waits.
TEST_F(HostInputTest, GuiReleaseIsDelayedAndFlushedByTheNextStroke)
{
   InputSettings_Get()->guiReleaseDelayMs = 300;
   Key(HOSTKEY_LEFT_GUI, true);
   Key(HOSTKEY_LEFT_GUI, false);
   EXPECT_TRUE(HostKey_HasPending());
   EXPECT_EQ(reports, (std::vector<std::string>{"e3"}));
   // One microsecond short of the 300 ms, so the job is not due yet; the next step reaches the
   // limit exactly.
   fakeNow += 299999;
   Pass();
   EXPECT_EQ(reports.size(), 1u);
   fakeNow += 1;
   Pass();
   EXPECT_EQ(reports, (std::vector<std::string>{"e3", ""}));
   EXPECT_FALSE(HostKey_HasPending());

   reports.clear();
   Key(HOSTKEY_LEFT_GUI, true);
   Key(HOSTKEY_LEFT_GUI, false);
   // The release has to come out before A, or the guest would see GUI and A held together.
   Key(SC_A, true);   // flushes the release first
   Key(SC_A, false);
   EXPECT_EQ(reports, (std::vector<std::string>{"e3", "", "4", ""}));
   fakeNow += 1000000;
   Pass();
   EXPECT_EQ(reports.size(), 4u);   // the job was cancelled
}

// Three things are outstanding at the release: A and its report, the GUI key armed for repeat, and
// the delayed GUI release. None may produce a report later.
TEST_F(HostInputTest, ReleasingTheInputWithAKeyHeldLeavesNoKeyDown)
{
   InputSettings_Get()->guiReleaseDelayMs = 300;
   Key(SC_A, true);
   Key(HOSTKEY_LEFT_GUI, true);
   Key(HOSTKEY_LEFT_GUI, false);
   // Clears the held, repeat and delayed state in one call; the last report is then the empty one.
   HostKey_ReleaseAll();
   EXPECT_EQ(reports.back(), "");
   EXPECT_EQ(HostKey_RepeatKey(), 0);
   EXPECT_FALSE(HostKey_HasPending());
   size_t n = reports.size();
   fakeNow += 1000000;
   Pass();
   HostKey_RepeatTick();
   EXPECT_EQ(reports.size(), n);
}

// The strokes are dropped in HostKey_Post, before the key filter and the device, so not even an
// empty report appears.
TEST_F(HostInputTest, NoUserInterfaceNoKeys)
{
   Mks_SetUiKind(MKS_UI_NONE);
   Tap(SC_A);
   EXPECT_TRUE(reports.empty());
}

TEST_F(HostInputTest, KeyBackEndDeliversOnlyWhileCaptured)
{
   ASSERT_TRUE(KeyBackEnd_Create());
   EXPECT_FALSE(InputCapture_InjectKey(SC_A, true));   // not captured: dropped
   ASSERT_TRUE(KeyBackEnd_Start());
   EXPECT_TRUE(InputCapture_InjectKey(SC_A, true));
   EXPECT_TRUE(InputCapture_InjectKey(SC_A, false));
   // Injected strokes are only queued; they pass through the key path and become reports when the
   // back end drains them.
   KeyBackEnd_Drain();
   EXPECT_EQ(reports, (std::vector<std::string>{"4", ""}));
   KeyBackEnd_Release();
   EXPECT_FALSE(KeyBackEnd_IsActive());
   EXPECT_FALSE(InputCapture_IsCaptured());
   KeyBackEnd_Destroy();
}

// Without capture, a key is kept only with focus and parameter 1. Once captured, it is kept
// whatever the parameter says.
TEST_F(HostInputTest, TheParameterDecidesWhetherKeysWithoutCaptureAreKept)
{
   ASSERT_TRUE(KeyBackEnd_Create());
   KeyBackEnd_SetFocus(true);   // the VM window has the keyboard, input is not taken
   KeyBackEnd_SetParameter(0);
   EXPECT_FALSE(InputCapture_InjectKey(SC_A, true));
   KeyBackEnd_SetParameter(1);
   EXPECT_TRUE(InputCapture_InjectKey(SC_A, true));
   ASSERT_TRUE(KeyBackEnd_Start());
   KeyBackEnd_SetParameter(0);
   EXPECT_TRUE(InputCapture_InjectKey(SC_A, false));   // captured: kept whatever the parameter
   KeyBackEnd_Destroy();
   /* Told while no table exists: the next table is told at its creation. */
   ASSERT_TRUE(KeyBackEnd_Create());
   KeyBackEnd_SetFocus(true);
   // The 0 set before KeyBackEnd_Destroy still holds for the new table, so this key is dropped.
   EXPECT_FALSE(InputCapture_InjectKey(SC_A, true));
   KeyBackEnd_SetParameter(1);   // the value every other test expects
   EXPECT_TRUE(InputCapture_InjectKey(SC_A, true));
   KeyBackEnd_Destroy();
}

// Keys that arrive with focus but without capture are not delivered, yet one pressed with the
// cursor over view 0 can make the pointer enter.
TEST_F(HostInputTest, KeysOverViewZeroAreExaminedWhileNotActive)
{
   TempRoot root;
   ASSERT_TRUE(HostUI_Init());
   ASSERT_TRUE(KeyBackEnd_Create());
   PlatHwnd vm = HostUI_ShowVMWindow(0);
   ASSERT_TRUE(PlatWnd_SetPos(vm, 0, 40, 30, 300, 200, SWP_NOZORDER));
   Mks_SetView0Placement(10, 10, 100, 50);
   KeyBackEnd_SetFocus(true);   // the VM window has the keyboard, input is not taken
   // Screen positions add the window's 40, 30 and the view's 10, 10. The view is 100 wide, so it
   // covers x from 50 to 149 and x 150 is the first column beside it.
   const struct {
      const char *name;
      bool examine;
      int32_t cursorX, cursorY;   // screen
      int suppress;
      int entries;                // pointer entries the key caused
   } cases[] = {
      {"over view 0", true, 40 + 10 + 5, 30 + 10 + 5, 0, 1},
      {"setting 4 off", false, 40 + 10 + 5, 30 + 10 + 5, 0, 0},
      {"beside the view", true, 40 + 10 + 100, 30 + 10 + 5, 0, 0},
      {"suppressed", true, 40 + 10 + 5, 30 + 10 + 5, 1, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      InputSettings_Get()->option[4] = c.examine;
      ASSERT_TRUE(PlatInput_SetCursorPos(c.cursorX, c.cursorY));
      // Suppression is counted, so each raise is matched by a lowering at the end of the case;
      // otherwise the next case would start suppressed.
      for (int i = 0; i < c.suppress; i++) {
         Mks_AdjustSuppress(true);
      }
      // The adapter's count runs on from case to case, so only the difference is compared.
      int before = Mks_AdapterCount("entry");
      ASSERT_TRUE(InputCapture_InjectKey(SC_A, true));
      KeyBackEnd_Drain();
      EXPECT_EQ(Mks_AdapterCount("entry"), before + c.entries);
      EXPECT_TRUE(reports.empty());   // examined, not delivered: the back end is not active
      for (int i = 0; i < c.suppress; i++) {
         Mks_AdjustSuppress(false);
      }
   }
   KeyBackEnd_SetFocus(false);
   EXPECT_FALSE(InputCapture_InjectKey(SC_A, true));   // no focus, no capture: dropped
   KeyBackEnd_Destroy();
   // Takes the view's area away again, so that later tests do not find the cursor over it.
   Mks_SetView0Placement(0, 0, 0, 0);
   HostUI_Exit();
}

// Installed as the pointer hook, so that the drain is entered again while it is already running.
void
DrainAgain(void)
{
   PointerBackEnd_Drain();   // re-entered: returns at once
}

// Covers the confinement rectangle, first as set and then for the full view, and a drain that is
// re-entered from its own hook.
TEST_F(HostInputTest, PointerBackEndDrainsOnceAndConfines)
{
   ASSERT_TRUE(PointerBackEnd_Create());
   PointerBackEnd_SetRect(10, 20, 300, 200);
   ASSERT_TRUE(PointerBackEnd_Start());
   int32_t rect[4];
   bool confine = true;
   InputCapture_GetConfinement(rect, &confine);
   EXPECT_EQ(std::vector<int32_t>(rect, rect + 4), (std::vector<int32_t>{10, 20, 300, 200}));
   EXPECT_FALSE(confine);   // setting 2 is off

   DisplayMode saved;
   Display_GetMode(&saved);
   DisplayMode mode = saved;
   mode.width = 1024;
   mode.height = 768;
   Display_SetMode(&mode);
   // In full view the rectangle comes from the display mode, origin 0, 0 and 1024 by 768, and no
   // longer from PointerBackEnd_SetRect.
   PointerBackEnd_SetFullView(true);
   InputCapture_GetConfinement(rect, &confine);
   EXPECT_EQ(std::vector<int32_t>(rect, rect + 4), (std::vector<int32_t>{0, 0, 1024, 768}));
   // The display mode outlives this test, so the saved one is put back.
   Display_SetMode(&saved);

   InputCapture_SetPointerHook(DrainAgain);
   PointerState s = {};
   s.dx = 5;
   s.dy = -3;
   ASSERT_TRUE(InputCapture_InjectPointer(&s));
   // Only dx changes; dy is still -3, which is why the second report reads "r7 r-3".
   s.dx = 7;
   ASSERT_TRUE(InputCapture_InjectPointer(&s));
   PointerBackEnd_Drain();
   InputCapture_SetPointerHook(nullptr);
   // Two injected states give exactly two reports in order, so the nested drain neither repeats
   // nor loses one.
   EXPECT_EQ(pointerReports, (std::vector<std::string>{"r5 r-3", "r7 r-3"}));
   PointerBackEnd_Release();
   PointerBackEnd_Destroy();
}

}  // namespace
