/*
 * legacySinks_test.cpp --
 *
 *    The legacy sinks: the keyboard sink's presses and releases between
 *    reports, and what the pointer sink hands its hook (or withholds) for
 *    movements, buttons, the wheel and positions in views and on the
 *    desktop.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "qor/input/hidUsage.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/input/legacySinks.h"
#include "qor/input/screenView.h"
#include "testsupport/logCapture.h"

namespace {

// A compact event for the tables below; its field order differs from HidEvent's, and Fill does the
// mapping.
struct Ev {
   uint32_t kind;
   uint32_t usage;
   int32_t value;
   uint32_t flags;
   int32_t screenId;
};

// Replaces the list's content, so each call starts a fresh report even if the sink left unused
// events behind.
void
Fill(PoolList *list, const std::vector<Ev> &events)
{
   PoolList_Clear(list);
   for (const Ev &e : events) {
      HidEvent *h = static_cast<HidEvent *>(PoolList_Append(list));
      *h = HidEvent{e.kind, 0, e.flags, e.screenId, e.usage, e.value};
   }
}

// The tests pass the kind as a number: 2 and 3 count as down, 4 is the repeat.
Ev
K(uint32_t kind, uint16_t id)
{
   return {kind, HidKey(id), 1, 0, -1};
}

const Ev END = {HID_EVENT_END, 0, 0, 0, -1};

// The key hook is a plain function pointer without a context argument, so the strokes have to be
// collected in a global that SetUp clears.
std::vector<std::pair<uint16_t, int>> sent;

void
RecordKey(uint16_t scan, int pressed)
{
   sent.emplace_back(scan, pressed);
}

class LegacySinksTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The scan code lookup in the sink depends on these tables, so they are built before any
      // report is delivered.
      HidInput_BuildUsageTables();
      Topology_Init();
      pool_ = Pool_Create(sizeof(HidEvent), 32);
      PoolList_Init(&list_, pool_);
      LegacyKeyboard_Init(&sink_, RecordKey, pool_);
      sent.clear();
      delivered_.clear();
   }
   void TearDown() override
   {
      // Both the sink's previous report and the test's list must hand back their nodes before the
      // count is checked. A nonzero count then means that a delivery kept nodes, for example those
      // of its working copy.
      LegacyKeyboard_Exit(&sink_);
      PoolList_Clear(&list_);
      EXPECT_EQ(Pool_InUse(pool_), 0u);
      Pool_Destroy(pool_);
      Screen_RemoveAll();
      View_RemoveAll();
      Topology_Exit();
   }
   // The sink keeps its previous report between calls, so the result of each call depends on the
   // ones before it in the same test.
   void Keys(const std::vector<Ev> &report)
   {
      Fill(&list_, report);
      LegacyKeyboard_Deliver(&sink_, &list_);
   }
   /* Runs the pointer sink over events; the states the hook got. */
   std::vector<PointerState> Pointer(const std::vector<Ev> &events)
   {
      Fill(&list_, events);
      delivered_.clear();
      LegacyPointer_Deliver(&kHook, &list_);
      return delivered_;
   }
   // Static, as is the vector it fills, because the hook passes only the state. The state is
   // copied since it lives on the sink's stack and is gone after the call.
   static void Deliver(const PointerState *s) { delivered_.push_back(*s); }
   static inline std::vector<PointerState> delivered_;
   static constexpr LegacyPointerHook kHook = {nullptr, Deliver};

   Pool *pool_ = nullptr;
   PoolList list_{};
   KeySinkState sink_{};
};

const uint16_t SHIFT = 0xE1, A = 0x04, RALT = 0xE6;

TEST_F(LegacySinksTest, KeyboardSequences)
{
   typedef std::vector<std::pair<uint16_t, int>> Sent;
   // Nothing was down before, so both are presses in report order: Shift 0x2A, then A 0x1E.
   Keys({K(2, SHIFT), K(2, A), END});
   EXPECT_EQ(sent, (Sent{{0x2A, 1}, {0x1E, 1}}));
   sent.clear();
   // Shift changes from pressed to held, which are both down, so it cancels out; only the missing
   // A is released.
   Keys({K(3, SHIFT), END});
   EXPECT_EQ(sent, (Sent{{0x1E, 0}}));   // Shift stays down
   sent.clear();
   Keys({K(3, SHIFT), K(2, A), END});
   EXPECT_EQ(sent, (Sent{{0x1E, 1}}));
   sent.clear();
   Keys({END});
   EXPECT_EQ(sent, (Sent{{0x1E, 0}, {0x2A, 0}}));   // the key before its modifier
   sent.clear();
   Keys({K(2, A), END});
   // The held A cancels against the previous press, and the repeat goes through as a second press.
   Keys({K(3, A), K(4, A), END});
   EXPECT_EQ(sent, (Sent{{0x1E, 1}, {0x1E, 1}}));   // a repeat is pressed again
   sent.clear();
   // The previous report holds A twice, held and repeat, yet one release is expected. Right Alt
   // arrives as held without having been down before and is still pressed: the comparison decides,
   // not the kind.
   Keys({K(3, RALT), K(2, 0x14), END});
   EXPECT_EQ(sent, (Sent{{0x1E, 0}, {0x138, 1}, {0x10, 1}}));
}

TEST_F(LegacySinksTest, VendorUsagesAreWarnedAbout)
{
   LogCapture log;
   Keys({{HID_EVENT_PRESSED, HidUsage_Make(HID_PAGE_VENDOR_KEYS, 0x12), 1, 0, -1}, END});
   Keys({END});
   EXPECT_TRUE(sent.empty());
   // One warning for the press and one for the release, since both pass through SendKey.
   EXPECT_EQ(log.Count("usage 0x12 of the vendor page"), 2u);
   // A button usage has no scan code either, but it is dropped without a warning.
   Keys({{HID_EVENT_PRESSED, HidUsage_Make(HID_PAGE_BUTTON, 1), 1, 0, -1}, END});
   EXPECT_TRUE(sent.empty());
}

TEST_F(LegacySinksTest, PointerStates)
{
   const uint32_t D = HID_FLAG_DESKTOP;
   std::vector<PointerState> got = Pointer({{HID_EVENT_WHEEL, HID_USAGE_WHEEL, 1, 0, -1},
                                            {HID_EVENT_RELATIVE, HID_USAGE_X, -4, 0, -1},
                                            {HID_EVENT_RELATIVE, HID_USAGE_Y, 9, 0, -1},
                                            {HID_EVENT_PRESSED, HID_USAGE_BUTTON_3, 1, 0, -1},
                                            {HID_EVENT_HELD, HID_USAGE_BUTTON_5, 1, 0, -1},
                                            {HID_EVENT_REPEAT, HID_USAGE_BUTTON_1, 1, 0, -1},
                                            END});
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0].wheel, -1);
   EXPECT_EQ(got[0].dx, -4);
   EXPECT_EQ(got[0].dy, 9);
   // The repeat of button 1 must not count as a press.
   EXPECT_EQ(got[0].left, 0);
   EXPECT_EQ(got[0].middle, 1);
   EXPECT_EQ(got[0].button5, 1);
   EXPECT_EQ(got[0].absolute, 0);
   /* The events used are gone; the repeat and the end stay. */
   EXPECT_EQ(PoolList_Count(&list_), 2u);

   /* Buttons an earlier handler took are not in the list: all 0. */
   got = Pointer({{HID_EVENT_RELATIVE, HID_USAGE_X, 1, 0, -1}, END});
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0].left + got[0].middle + got[0].right + got[0].button4 + got[0].button5, 0);

   // Only the first screen is part of the desktop, so the desktop box stays 1000 by 1000 and 1000
   // is the divisor in the expected values.
   GuestScreen left = {0, SCREEN_IN_DESKTOP, 1000, 1000, 0, 0};
   GuestScreen off = {1, 0, 200, 200, 0, 0};
   ASSERT_NE(Screen_Define(&left), nullptr);
   ASSERT_NE(Screen_Define(&off), nullptr);
   got = Pointer({{HID_EVENT_ABSOLUTE, HID_USAGE_X, 999, D, -1},
                  {HID_EVENT_ABSOLUTE, HID_USAGE_Y, 0, D, -1}, END});
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0].absolute, 1);
   EXPECT_EQ(got[0].normalized, 0);
   // The added 0x7FFF places the result at the middle of the pixel: x = 999 becomes 65502 and y =
   // 0 becomes 32, not 0.
   EXPECT_EQ(got[0].x, (999 * 0xFFFF + 0x7FFF) / 1000);
   EXPECT_EQ(got[0].y, 0x7FFF / 1000);

   /* A view of the desktop scaled 2:1; a view onto the screen outside the desktop. */
   GuestView onDesktop = {};
   onDesktop.id = 3;
   onDesktop.group = -1;
   onDesktop.guestRect = {0, 0, 1000, 1000};
   onDesktop.screenId = -1;
   onDesktop.viewRect = {0, 0, 500, 500};
   GuestView onOff = onDesktop;
   onOff.id = 4;
   onOff.guestRect = {0, 0, 200, 200};
   onOff.screenId = 1;
   ASSERT_NE(View_Define(&onDesktop), nullptr);
   ASSERT_NE(View_Define(&onOff), nullptr);
   // The last view pixel, 499, must land on the last desktop pixel, 999, where plain doubling
   // would give 998. The inner point 250 lands on 500.
   got = Pointer({{HID_EVENT_ABSOLUTE, HID_USAGE_X, 250, 0, 3},
                  {HID_EVENT_ABSOLUTE, HID_USAGE_Y, 499, 0, 3},
                  {HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1, 0, 3}, END});
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0].x, (500 * 0xFFFF + 0x7FFF) / 1000);
   EXPECT_EQ(got[0].y, (999 * 0xFFFF + 0x7FFF) / 1000);
   EXPECT_EQ(got[0].right, 1);

   /* Positions that cannot be mapped deliver nothing at all, buttons included. */
   const std::vector<std::vector<Ev>> unmappable = {
      {{HID_EVENT_ABSOLUTE, HID_USAGE_X, 10, 0, 9}, {HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1, 0, 9}},
      {{HID_EVENT_ABSOLUTE, HID_USAGE_X, 600, 0, 3}},
      {{HID_EVENT_ABSOLUTE, HID_USAGE_X, 10, 0, -1}},
      /* A screen outside the desktop has no desktop position: dropped, the process goes on. */
      {{HID_EVENT_ABSOLUTE, HID_USAGE_X, 10, 0, 4}, {HID_EVENT_ABSOLUTE, HID_USAGE_Y, 10, 0, 4}},
   };
   // In order: view 9 does not exist, x = 600 lies outside the 500 wide view 3, -1 names no view
   // and lacks the desktop flag, and view 4 shows the screen outside the desktop. The reports have
   // no end event, which the pointer sink does not need.
   for (const std::vector<Ev> &events : unmappable) {
      EXPECT_TRUE(Pointer(events).empty());
   }
}

}  // namespace
