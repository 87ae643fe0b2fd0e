/*
 * hidInput_test.cpp --
 *
 *    The virtual input devices as a table of event sequences: reports go
 *    in, the committed reports the listeners saw and the queue that is
 *    left come out. Then the listeners' order, the class handler and the
 *    device list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qor/deviceCore/devContainers.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/screenView.h"

namespace {

/* An event as the tables write it. */
struct Ev {
   uint32_t kind;
   uint32_t usage;
   int32_t value;
   bool operator==(const Ev &) const = default;
};
typedef std::vector<Ev> Report;

std::string
Show(const Report &r)
{
   std::string s;
   char b[48];
   for (const Ev &e : r) {
      snprintf(b, sizeof b, "{%u,0x%x,%d}", e.kind, e.usage, e.value);
      s += b;
   }
   return s;
}

Report
Events(const PoolList *list)
{
   Report r;
   for (PoolNode *n = list->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      r.push_back({e->kind, e->usage, e->value});
   }
   return r;
}

std::vector<Report> committed;
std::vector<std::string> calls;

void
Record(void *data, const HidInputDevice *, PoolList *events)
{
   calls.push_back(static_cast<const char *>(data));
   if (std::string(static_cast<const char *>(data)) == "first") {
      committed.push_back(Events(events));
   }
}

const Ev END = {HID_EVENT_END, 0, 0};
const uint32_t A = HidKey(0x04);
const uint32_t Q = HidKey(0x14);
const uint32_t RALT = HID_USAGE_RIGHT_ALT;

PointerState
Buttons(int32_t left, int32_t right = 0, int32_t wheel = 0)
{
   PointerState s = {};
   s.left = left;
   s.right = right;
   s.wheel = wheel;
   return s;
}

struct Step {
   std::function<void(HidInputDevice *)> run;
};

Step
Pointer(PointerState s, uint32_t flags = 0)
{
   return {[s, flags](HidInputDevice *d) { (void)HidInput_PointerReport(d, &s, flags); }};
}

Step
Key(uint16_t scan, bool down)
{
   return {[scan, down](HidInputDevice *d) {
      KeyStroke k = {scan, (uint8_t)down};
      HidInput_KeyReport(d, &k, HID_FLAG_UI);
   }};
}

Step
EndFrame()
{
   return {[](HidInputDevice *d) { HidInput_EndFrame(d); }};
}

Step
Post(uint32_t kind, uint32_t usage, int32_t value)
{
   return {[=](HidInputDevice *d) {
      HidEvent e;
      HidEvent_Init(&e);
      e.kind = kind;
      e.deviceClass = d->deviceClass;
      e.usage = usage;
      e.value = value;
      HidInput_PostEvent(d, &e);
   }};
}

struct SequenceCase {
   const char *what;
   uint32_t deviceClass;
   std::vector<Step> steps;
   std::vector<Report> committed;
   Report left;
};

class HidInputTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      HidInput_BuildUsageTables();
      Topology_Init();
      ASSERT_TRUE(HidInput_Init());
      ASSERT_TRUE(HidInput_AddListener(Record, (void *)"first"));
      committed.clear();
      calls.clear();
   }
   void TearDown() override
   {
      HidInput_Exit();
      Screen_RemoveAll();
      Topology_Exit();
   }
};

TEST_F(HidInputTest, EventSequences)
{
   const uint32_t P = HID_CLASS_POINTER, K = HID_CLASS_KEYBOARD;
   const Ev b1Pressed = {HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1};
   const Ev b1Held = {HID_EVENT_HELD, HID_USAGE_BUTTON_1, 1};
   const std::vector<SequenceCase> cases = {
      {"an empty pointer report still commits", P, {Pointer({})}, {{END}}, {END}},
      {"wheel +5 and -3", P, {Pointer(Buttons(0, 0, 5)), Pointer(Buttons(0, 0, -3))},
       {{{HID_EVENT_WHEEL, HID_USAGE_WHEEL, -1}, END}, {{HID_EVENT_WHEEL, HID_USAGE_WHEEL, 1}, END}},
       {{HID_EVENT_WHEEL, HID_USAGE_WHEEL, 1}, END}},
      {"a button held over two reports", P, {Pointer(Buttons(1)), Pointer(Buttons(1))},
       {{b1Pressed, END}, {b1Held, END}}, {b1Held, END}},
      {"buttons in their order", P, {Pointer(Buttons(1, 1))},
       {{b1Pressed, {HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1}, END}},
       {b1Pressed, {HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1}, END}},
      {"a released button is gone", P, {Pointer(Buttons(1)), Pointer(Buttons(0))},
       {{b1Pressed, END}, {END}}, {END}},
      {"the pointer's end of frame", P,
       {Pointer([] { PointerState s = Buttons(1, 0, 1); s.dx = 3; return s; }()), EndFrame()},
       {{{HID_EVENT_RELATIVE, HID_USAGE_X, 3}, {HID_EVENT_WHEEL, HID_USAGE_WHEEL, -1}, b1Pressed,
         END}},
       {b1Held, END}},
      {"a key pressed twice, then the end of frame", K, {Key(0x1E, true), Key(0x1E, true), EndFrame()},
       {{{HID_EVENT_PRESSED, A, 1}, END}, {{HID_EVENT_HELD, A, 1}, {HID_EVENT_REPEAT, A, 1}, END}},
       {{HID_EVENT_HELD, A, 1}, END}},
      {"a key pressed and released", K, {Key(0x1E, true), Key(0x1E, false)},
       {{{HID_EVENT_PRESSED, A, 1}, END}, {END}}, {END}},
      {"a release of a key not queued does not commit", K, {Key(0x1E, false)}, {}, {END}},
      {"AltGr while Right Alt is up", K, {Key(0x210, true)},
       {{{HID_EVENT_HELD, RALT, 1}, {HID_EVENT_PRESSED, Q, 1}, END}},
       {{HID_EVENT_PRESSED, Q, 1}, END}},
      {"AltGr while Right Alt is held", K, {Key(0x138, true), Key(0x210, true)},
       {{{HID_EVENT_PRESSED, RALT, 1}, END},
        {{HID_EVENT_HELD, RALT, 1}, {HID_EVENT_PRESSED, Q, 1}, END}},
       {{HID_EVENT_HELD, RALT, 1}, {HID_EVENT_PRESSED, Q, 1}, END}},
      {"posting after an end of report starts an empty report", P,
       {Post(HID_EVENT_RELATIVE, HID_USAGE_X, 7), Post(HID_EVENT_END, 0, 0),
        Post(HID_EVENT_RELATIVE, HID_USAGE_Y, 8)},
       {{{HID_EVENT_RELATIVE, HID_USAGE_X, 7}, END}}, {{HID_EVENT_RELATIVE, HID_USAGE_Y, 8}}},
      {"another class's end of frame", 5, {Post(HID_EVENT_PRESSED, 9, 1), EndFrame()}, {}, {END}},
   };
   for (const SequenceCase &c : cases) {
      SCOPED_TRACE(c.what);
      committed.clear();
      HidInputDevice *d = HidInput_CreateDevice(c.deviceClass);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(Events(d->queue), Report{END});
      for (const Step &s : c.steps) {
         s.run(d);
      }
      ASSERT_EQ(committed.size(), c.committed.size());
      for (size_t i = 0; i < committed.size(); i++) {
         EXPECT_EQ(Show(committed[i]), Show(c.committed[i])) << "report " << i;
      }
      EXPECT_EQ(Show(Events(d->queue)), Show(c.left));
      HidInput_DestroyDevice(d);
   }
}

TEST_F(HidInputTest, AbsolutePositions)
{
   GuestScreen s = {0, SCREEN_IN_DESKTOP, 1000, 500, -100, 50};
   ASSERT_NE(Screen_Define(&s), nullptr);
   HidInput_SetView0Offset(7, 9);
   struct AbsCase {
      const char *what;
      int32_t x, y;
      bool normalized;
      uint32_t flags;
      int32_t wantX, wantY;
   };
   const AbsCase cases[] = {
      {"desktop: the box's corner added", 10, 20, false, HID_FLAG_DESKTOP, -90, 70},
      {"desktop, normalized", 0xFFFF, 0, true, HID_FLAG_DESKTOP, 900, 50},
      {"normalized values clamped", -5, 0x20000, true, HID_FLAG_DESKTOP, -100, 550},
      {"view 0's offset", 10, 20, false, HID_FLAG_UI, 17, 29},
   };
   HidInputDevice *d = HidInput_CreateDevice(HID_CLASS_POINTER);
   for (const AbsCase &c : cases) {
      SCOPED_TRACE(c.what);
      committed.clear();
      PointerState p = {};
      p.x = c.x;
      p.y = c.y;
      p.absolute = 1;
      p.normalized = c.normalized;
      ASSERT_TRUE(HidInput_PointerReport(d, &p, c.flags));
      const HidEvent *x = static_cast<const HidEvent *>(PoolList_Payload(d->queue->head));
      EXPECT_EQ(x->screenId, -1);
      EXPECT_EQ(x->flags, c.flags);
      ASSERT_EQ(committed.size(), 1u);
      EXPECT_EQ(Show(committed[0]), Show({{HID_EVENT_ABSOLUTE, HID_USAGE_X, c.wantX},
                                          {HID_EVENT_ABSOLUTE, HID_USAGE_Y, c.wantY},
                                          END}));
   }
   HidInput_SetView0Offset(0, 0);
   HidInput_DestroyDevice(d);
}

struct HandlerSeen {
   int calls = 0;
   uint32_t lastClass = 99;
};

TEST_F(HidInputTest, ListenersInOrderThenTheClassHandler)
{
   ASSERT_TRUE(HidInput_AddListener(Record, (void *)"second"));
   HandlerSeen seen;
   ASSERT_TRUE(HidInput_SetClassHandler(
      HID_CLASS_KEYBOARD,
      [](PoolList *events, void *data) {
         HandlerSeen *s = static_cast<HandlerSeen *>(data);
         s->calls++;
         s->lastClass = static_cast<HidEvent *>(PoolList_Payload(events->tail))->deviceClass;
         calls.push_back("handler");
      },
      &seen));
   EXPECT_FALSE(HidInput_SetClassHandler(7, nullptr, nullptr));
   KeyStroke k = {0x1E, 1};
   HidInput_SendKey(&k, HID_FLAG_AUTOMATION);
   k.pressed = 0;
   HidInput_SendKey(&k, HID_FLAG_AUTOMATION);
   EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "handler", "first", "second",
                                              "handler"}));
   EXPECT_EQ(seen.calls, 2);
   EXPECT_EQ(seen.lastClass, HID_CLASS_KEYBOARD);

   calls.clear();
   EXPECT_TRUE(HidInput_RemoveListener(Record, (void *)"first"));
   EXPECT_FALSE(HidInput_RemoveListener(Record, (void *)"first"));
   HidInput_ClearClassHandler(HID_CLASS_KEYBOARD);
   k.pressed = 1;
   HidInput_SendKey(&k, HID_FLAG_AUTOMATION);
   EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
   EXPECT_EQ(seen.calls, 2);

   /* A class whose slot is gone dispatches nowhere. */
   HidInput_ExitClass(HID_CLASS_POINTER);
   EXPECT_FALSE(HidInput_SetClassHandler(HID_CLASS_POINTER, nullptr, nullptr));
   PointerState p = {};
   EXPECT_TRUE(HidInput_SendPointer(&p, 0));
   HidInput_InitClass(HID_CLASS_POINTER);
   EXPECT_TRUE(HidInput_SetClassHandler(HID_CLASS_POINTER, nullptr, nullptr));
}

TEST_F(HidInputTest, DevicesAndTheModuleLifeCycle)
{
   HidInputDevice *a = HidInput_CreateDevice(HID_CLASS_KEYBOARD);
   HidInputDevice *b = HidInput_CreateDevice(HID_CLASS_POINTER);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   HidInput_DestroyDevice(a);
   HidInputDevice stranger = {HID_CLASS_POINTER, b->queue};
   HidInput_DestroyDevice(&stranger);   // not in the list: left alone
   EXPECT_EQ(Events(b->queue), Report{END});
   HidInput_DestroyDevice(b);
   HidInputDevice *c = HidInput_CreateDevice(HID_CLASS_KEYBOARD);
   ASSERT_NE(c, nullptr);
   HidInput_DestroyDevice(c);

   /* Reports after the exit are dropped, not crashed on. */
   HidInput_Exit();
   KeyStroke k = {0x1E, 1};
   HidInput_SendKey(&k, HID_FLAG_AUTOMATION);
   PointerState p = {};
   EXPECT_FALSE(HidInput_SendPointer(&p, 0));
   EXPECT_EQ(HidInput_CreateDevice(0), nullptr);
   ASSERT_TRUE(HidInput_Init());
}

}  // namespace
