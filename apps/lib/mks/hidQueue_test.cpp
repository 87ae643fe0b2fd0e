/*
 * hidQueue_test.cpp --
 *
 *    The HID queues' coalescing and delivery as a table, the refusals that
 *    stop the process, and the report builders' usages against the USB
 *    HID usage tables (generic desktop X 0x30, Y 0x31, wheel 0x38; buttons
 *    1, 3, 2, 4, 5; the keyboard page 7 with the modifiers 0xE0-0xE7).
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/mks/hidInput.h"
#include "lib/mks/hidQueue.h"

namespace {

HidEvent
Boundary(uint32_t kind)
{
   return HidEvent_Make(HID_EVENT_BOUNDARY, kind, 0, 0, 0);
}

struct Seen {
   std::vector<HidEventList> lists;
};

void
Record(void *ctx, const HidEventList &list)
{
   static_cast<Seen *>(ctx)->lists.push_back(list);
}

void
EnsureUp()
{
   if (!HidQueue_ModuleIsUp()) {
      HidQueue_ModuleInit();
   }
}

TEST(HidQueueTest, CoalescingKeepsWhatIsStillTrue)
{
   const uint32_t P = HID_KIND_POINTER, K = HID_KIND_KEYBOARD;
   struct Case {
      const char *what;
      HidEventList in;
      HidEventList want;
   };
   const Case cases[] = {
      {"two moves of one axis leave the later",
       {HidEvent_Make(HID_EVENT_ABSOLUTE, P, 1, HID_USAGE_X, 5), HidEvent_Make(HID_EVENT_ABSOLUTE, P, 1, HID_USAGE_X, 9),
        Boundary(P)},
       {HidEvent_Make(HID_EVENT_ABSOLUTE, P, 1, HID_USAGE_X, 9), Boundary(P)}},
      {"moves of two axes both stay",
       {HidEvent_Make(HID_EVENT_RELATIVE, P, 1, HID_USAGE_X, 5), HidEvent_Make(HID_EVENT_RELATIVE, P, 1, HID_USAGE_Y, 2),
        Boundary(P)},
       {HidEvent_Make(HID_EVENT_RELATIVE, P, 1, HID_USAGE_X, 5), HidEvent_Make(HID_EVENT_RELATIVE, P, 1, HID_USAGE_Y, 2),
        Boundary(P)}},
      {"a key down and its release leave nothing",
       {HidEvent_Make(HID_EVENT_DOWN, K, 7, 4, 1), HidEvent_Make(HID_EVENT_DOWN, K, 7, 4, 0), Boundary(K)},
       {Boundary(K)}},
      {"a repeat is superseded by the next",
       {HidEvent_Make(HID_EVENT_REPEAT, K, 7, 4, 1), HidEvent_Make(HID_EVENT_REPEAT, K, 7, 4, 1), Boundary(K)},
       {HidEvent_Make(HID_EVENT_REPEAT, K, 7, 4, 1), Boundary(K)}},
      {"a newer press makes the older held",
       {HidEvent_Make(HID_EVENT_DOWN, K, 7, 4, 1), HidEvent_Make(HID_EVENT_DOWN, K, 7, 5, 1), Boundary(K)},
       {HidEvent_Make(HID_EVENT_HELD, K, 7, 4, 1), HidEvent_Make(HID_EVENT_DOWN, K, 7, 5, 1), Boundary(K)}},
      {"reports are split at their boundaries",
       {HidEvent_Make(HID_EVENT_WHEEL, P, 1, HID_USAGE_WHEEL, 1), Boundary(P),
        HidEvent_Make(HID_EVENT_WHEEL, P, 1, HID_USAGE_WHEEL, -1), Boundary(P)},
       {HidEvent_Make(HID_EVENT_WHEEL, P, 1, HID_USAGE_WHEEL, 1), Boundary(P),
        HidEvent_Make(HID_EVENT_WHEEL, P, 1, HID_USAGE_WHEEL, -1), Boundary(P)}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<HidEventList> lists(1, c.in);
      HidQueue_Coalesce(&lists);
      HidEventList flat;
      for (const HidEventList &l : lists) {
         flat.insert(flat.end(), l.begin(), l.end());
      }
      ASSERT_EQ(flat.size(), c.want.size());
      for (size_t i = 0; i < flat.size(); i++) {
         EXPECT_EQ(flat[i].type, c.want[i].type) << i;
         EXPECT_EQ(flat[i].usage, c.want[i].usage) << i;
         EXPECT_EQ(flat[i].value, c.want[i].value) << i;
      }
   }
}

TEST(HidQueueTest, AKeyHeldAcrossTwoReportsIsQueuedOnceAsHeld)
{
   EnsureUp();
   Seen seen;
   HidQueue_KindRegister(HID_KIND_KEYBOARD, Record, &seen);
   HidDevice *kbd = HidInput_CreateDevice(HID_KIND_KEYBOARD);
   KeyReport a = {0x1E, 1}, b = {0x30, 1};
   HidInput_KeyReport(kbd, &a, 4);
   HidInput_KeyReport(kbd, &b, 4);
   ASSERT_FALSE(seen.lists.empty());
   const HidEventList &last = seen.lists.back();
   int aCount = 0;
   for (const HidEvent &e : last) {
      if (e.usage == 0x04 && e.page == HID_PAGE_KEYBOARD) {
         aCount++;
         EXPECT_EQ(e.type, HID_EVENT_HELD);
      }
   }
   EXPECT_EQ(aCount, 1);
   HidInput_DestroyDevice(kbd);
   HidQueue_KindUnregister(HID_KIND_KEYBOARD, Record, &seen);
}

TEST(HidQueueTest, TheReportBuildersUseTheUsbUsages)
{
   EnsureUp();
   Seen seen;
   HidQueue_KindRegister(HID_KIND_POINTER, Record, &seen);
   HidQueue_KindRegister(HID_KIND_KEYBOARD, Record, &seen);
   HidDevice *mouse = HidInput_CreateDevice(HID_KIND_POINTER);
   HidDevice *kbd = HidInput_CreateDevice(HID_KIND_KEYBOARD);
   struct Button {
      int field;
      uint16_t usage;
   };
   const Button buttons[] = {{0, 1}, {1, 3}, {2, 2}, {3, 4}, {4, 5}};
   for (const Button &b : buttons) {
      PointerEvent ev = {};
      ev.x = 7;
      ev.y = 8;
      ev.absolute = 1;
      int32_t *fields[5] = {&ev.left, &ev.middle, &ev.right, &ev.extra1, &ev.extra2};
      *fields[b.field] = 1;
      ev.wheel = 1;
      seen.lists.clear();
      HidInput_PointerReport(mouse, &ev, 0);
      ASSERT_FALSE(seen.lists.empty());
      bool button = false, x = false, y = false, wheel = false;
      for (const HidEvent &e : seen.lists.back()) {
         button |= e.page == HID_PAGE_BUTTON && e.usage == b.usage && e.value == 1;
         x |= e.page == HID_PAGE_DESKTOP && e.usage == 0x30 && e.value == 7;
         y |= e.page == HID_PAGE_DESKTOP && e.usage == 0x31 && e.value == 8;
         wheel |= e.page == HID_PAGE_DESKTOP && e.usage == 0x38 && e.value == 1;
      }
      EXPECT_TRUE(button && x && y && wheel) << "button field " << b.field;
      PointerEvent up = {};
      up.absolute = 1;
      HidInput_PointerReport(mouse, &up, 0);
   }
   struct Key {
      uint16_t scan;
      uint16_t usage;
   };
   const Key keys[] = {{0x1E, 0x04}, {0x1D, 0xE0}, {0x2A, 0xE1}, {0x38, 0xE2}, {0x15B, 0xE3},
                       {0x11D, 0xE4}, {0x36, 0xE5}, {0x138, 0xE6}, {0x15C, 0xE7}, {0x1C, 0x28}};
   for (const Key &k : keys) {
      seen.lists.clear();
      KeyReport down = {k.scan, 1}, up = {k.scan, 0};
      HidInput_KeyReport(kbd, &down, 4);
      ASSERT_FALSE(seen.lists.empty());
      bool found = false;
      for (const HidEvent &e : seen.lists.back()) {
         found |= e.page == HID_PAGE_KEYBOARD && e.usage == k.usage;
      }
      EXPECT_TRUE(found) << std::hex << k.scan;
      HidInput_KeyReport(kbd, &up, 4);
   }
   HidInput_DestroyDevice(mouse);
   HidInput_DestroyDevice(kbd);
   HidQueue_KindUnregister(HID_KIND_POINTER, Record, &seen);
   HidQueue_KindUnregister(HID_KIND_KEYBOARD, Record, &seen);
}

struct KeysSeen {
   std::vector<std::pair<uint16_t, bool>> keys;
};

void
SeeKey(void *ctx, uint16_t code, bool down)
{
   static_cast<KeysSeen *>(ctx)->keys.push_back({code, down});
}

TEST(HidQueueTest, TheConsumersGiveBackPressesAndReleasesWithTheirScanCodes)
{
   KeysSeen seen;
   const HidConsumerCallbacks callbacks = {SeeKey, nullptr, &seen};
   HidConsumer *consumer = HidConsumer_Create(&callbacks);
   HidDevice *kbd = HidInput_CreateDevice(HID_KIND_KEYBOARD);
   KeyReport shift = {0x2A, 1}, a = {0x1E, 1}, aUp = {0x1E, 0}, shiftUp = {0x2A, 0};
   HidInput_KeyReport(kbd, &shift, 4);
   HidInput_KeyReport(kbd, &a, 4);
   HidInput_KeyReport(kbd, &aUp, 4);
   HidInput_KeyReport(kbd, &shiftUp, 4);
   const std::vector<std::pair<uint16_t, bool>> want = {
      {0x2A, true}, {0x1E, true}, {0x1E, false}, {0x2A, false}};
   EXPECT_EQ(seen.keys, want);
   HidInput_DestroyDevice(kbd);
   HidConsumer_Destroy(consumer);
}

void
Nested(void *, HidEventList &list)
{
   HidQueue_Deliver(list);
}

TEST(HidQueueDeathTest, DeliveringFromAHandlerAndDeviceNumber96StopTheProcess)
{
   EXPECT_DEATH(
      {
         EnsureUp();
         HidHandler_Add(Nested, nullptr);
         HidQueue_Deliver({Boundary(HID_KIND_KEYBOARD)});
      },
      "internal error");
   HidDevice named{};
   HidDevice_Name(nullptr, 95, &named);
   EXPECT_STREQ(named.name, "hid95");
   HidDevice other{};
   EXPECT_DEATH(HidDevice_Name(nullptr, 96, &other), "internal error");
   HidDevice given{};
   HidDevice_Name("a-name-that-is-longer-than-thirty-one-characters", 0, &given);
   EXPECT_EQ(std::string(given.name).size(), 31u);
}

}  // namespace
