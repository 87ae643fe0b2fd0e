/*
 * ruxInputReq_test.cpp --
 *
 *    Key, pointer and screen capture requests through the real
 *    dispatcher over socket pairs: the key strokes and pointer reports
 *    that reach the virtual input devices (a listener turns the keyboard's
 *    committed reports into scan codes through the keyboard sink and keeps
 *    the pointer's events), malformed bodies, the host-access setting, and
 *    captures over a fake display whose PNG a Python reader checks (chunk
 *    CRCs and pixels), the raw pixels, the size limit, a failing encoder
 *    and the completion's own cases.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/legacySinks.h"
#include "qor/input/screenView.h"
#include "qor/rux/ruxInputReq.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/workerPool.h"
#include "qor/screenshot.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

/* A pointer event as the tests compare it. */
struct PointerEv {
   uint32_t kind;
   uint32_t usage;
   int32_t value;
   uint32_t flags;
   bool operator==(const PointerEv &) const = default;
};

std::vector<std::pair<uint16_t, uint8_t>> gKeys;   /* scan code, pressed */
std::vector<std::vector<PointerEv>> gPointers;      /* one entry per committed report */
KeySinkState gKeySink;
Pool *gSinkPool = nullptr;

void
RecordKey(uint16_t scanCode, int pressed)
{
   gKeys.emplace_back(scanCode, (uint8_t)pressed);
}

void
RecordReport(void *, const HidInputDevice *device, PoolList *events)
{
   if (device->deviceClass == HID_CLASS_KEYBOARD) {
      LegacyKeyboard_Deliver(&gKeySink, events);
      return;
   }
   std::vector<PointerEv> report;
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      report.push_back({e->kind, e->usage, e->value, e->flags});
   }
   gPointers.push_back(report);
}

/* One screen of 6 x 4 at (0, 0). */
const uint32_t kWidth = 6;
const uint32_t kHeight = 4;
bool gNoScreens = false;

uint32_t
Pixel(uint32_t x, uint32_t y)
{
   return (x * 40 + 3) << 16 | (y * 50 + 9) << 8 | ((x + y) * 21);
}

const ScreenshotDisplayOps kFakeDisplay = {
   [](int word) -> uint32_t { return word == 0 && !gNoScreens ? 0x1u : 0u; },
   [](int screen, ScreenRect *rect) {
      *rect = ScreenRect_Make(0, 0, kWidth, kHeight);
      return screen == 0;
   },
   [](int, ScreenshotImage *image) {
      for (uint32_t y = 0; y < image->height; y++) {
         for (uint32_t x = 0; x < image->width; x++) {
            uint32_t p = Pixel(x, y);
            memcpy(image->pixels + y * image->bytesPerRow + x * 4, &p, 4);
         }
      }
      return true;
   },
   [](ScreenRect *rect) {
      *rect = ScreenRect_Make(0, 0, kWidth, kHeight);
      return !gNoScreens;
   },
};

std::vector<uint8_t>
Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

/* The body of opcode 7: format, 12 unread bytes, count, gap, the gap's bytes, records. */
std::vector<uint8_t>
KeysBody(int32_t count, uint32_t gap, std::vector<std::pair<uint32_t, uint32_t>> records,
         uint32_t format = 1)
{
   std::vector<uint8_t> b = Words({format, 0, 0, 0, (uint32_t)count, gap});
   b.resize(b.size() + gap, 0xEE);
   for (auto [flags, code] : records) {
      b = Cat(b, Words({flags, code, 0, 0, 0}));
   }
   return b;
}

std::vector<uint8_t>
PointerBody(int16_t x, int16_t y, uint16_t buttons, uint32_t options)
{
   std::vector<uint8_t> b = {(uint8_t)x, (uint8_t)((uint16_t)x >> 8), (uint8_t)y,
                             (uint8_t)((uint16_t)y >> 8), (uint8_t)buttons,
                             (uint8_t)(buttons >> 8)};
   return Cat(b, Words({options}));
}

class RuxInputReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "rux.hostAccess");
      ServerUp(true);
      HidInput_BuildUsageTables();
      Topology_Init();
      GuestScreen screen = {0, SCREEN_IN_DESKTOP, 1000, 1000, 0, 0};
      ASSERT_NE(Screen_Define(&screen), nullptr);
      ASSERT_TRUE(HidInput_Init());
      gSinkPool = Pool_Create(sizeof(HidEvent), 32);
      LegacyKeyboard_Init(&gKeySink, RecordKey, gSinkPool);
      ASSERT_TRUE(HidInput_AddListener(RecordReport, nullptr));
      oldDisplay_ = Screenshot_SetDisplay(&kFakeDisplay);
      ASSERT_TRUE(Screenshot_InitQueue());
      gKeys.clear();
      gPointers.clear();
      gNoScreens = false;
   }
   void TearDown() override
   {
      Screenshot_ExitQueue();
      WorkerPool_Exit();
      Screenshot_SetEncoder(nullptr);
      Screenshot_SetDisplay(oldDisplay_);
      HidInput_Exit();
      LegacyKeyboard_Exit(&gKeySink);
      Pool_Destroy(gSinkPool);
      Screen_RemoveAll();
      Topology_Exit();
      ServerUp(false);
      Config_Exit();
   }
   std::vector<uint8_t> Ask(PairConnection &c, uint32_t opcode, std::vector<uint8_t> body)
   {
      Deliver(c.conn, Request(opcode, 77, std::move(body)));
      return c.Read();
   }
   /* Runs the PNG reader over bytes: "W H hex". */
   std::string ReadPng(const uint8_t *bytes, size_t size)
   {
      std::string path = root_.path("capture.png");
      FILE *f = fopen(path.c_str(), "wb");
      EXPECT_NE(f, nullptr);
      if (f == nullptr) {
         return "";
      }
      fwrite(bytes, 1, size, f);
      fclose(f);
      std::string out = TestSupport_RunCommand(std::string("python3 ") + RUX_PNG_CHECK_SCRIPT +
                                               " '" + path + "' 2>&1");
      return out.substr(0, out.find('\n'));
   }
   static std::string ExpectedPixels()
   {
      std::string hex = std::to_string(kWidth) + " " + std::to_string(kHeight) + " ";
      char b[8];
      for (uint32_t y = 0; y < kHeight; y++) {
         for (uint32_t x = 0; x < kWidth; x++) {
            uint32_t p = Pixel(x, y);
            snprintf(b, sizeof b, "%02x%02x%02x", p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
            hex += b;
         }
      }
      return hex;
   }

   TempRoot root_;
   RunningVm vm_;
   const ScreenshotDisplayOps *oldDisplay_ = nullptr;
};

struct KeyCase {
   const char *what;
   std::vector<uint8_t> body;
   uint32_t error;
   std::vector<std::pair<uint16_t, uint8_t>> events;   /* scan code, pressed */
};

TEST_F(RuxInputReqTest, KeyRecordsPressTheirModifiersAroundTheKey)
{
   const std::vector<KeyCase> cases = {
      {"ctrl+shift+key pressed only", KeysBody(1, 0, {{0x0D, 0x1E}}), 0,
       {{0x1D, 1}, {0x2A, 1}, {0x1E, 1}, {0x1D, 0}, {0x2A, 0}}},
      {"ctrl alone", KeysBody(1, 0, {{0x04, 0}}), 0, {{0x1D, 1}, {0x1D, 0}}},
      {"alt, key pressed and released, low 16 bits", KeysBody(1, 0, {{0x13, 0x7001E}}), 0,
       {{0x38, 1}, {0x1E, 1}, {0x1E, 0}, {0x38, 0}}},
      {"two records behind a gap", KeysBody(2, 5, {{0x1, 0x10}, {0x2, 0x10}}), 0,
       {{0x10, 1}, {0x10, 0}}},
      {"no records in 75 bytes", KeysBody(0, 0, {}), 0, {}},
      {"format 2", KeysBody(0, 0, {}, 2), RUX_E_NOT_SUPPORTED, {}},
      {"negative count", KeysBody(-1, 0, {}), RUX_E_INVALID_ARG, {}},
      {"records past the message", KeysBody(2, 0, {{0x1, 0x10}}), RUX_E_INVALID_MESSAGE_BODY, {}},
      {"gap past the message", Cat(Words({1, 0, 0, 0, 1, 0xFFFFFFF0u}), Words({1, 0x10, 0, 0, 0})),
       RUX_E_INVALID_MESSAGE_BODY, {}},
      {"74 bytes", std::vector<uint8_t>(23, 0), RUX_E_NOT_SUPPORTED, {}},
      {"74 bytes of format 1", Cat(Words({1}), std::vector<uint8_t>(19, 0)),
       RUX_E_INVALID_MESSAGE_BODY, {}},
   };
   PairConnection c(true);
   for (const KeyCase &k : cases) {
      SCOPED_TRACE(k.what);
      gKeys.clear();
      std::vector<uint8_t> reply = Ask(c, 7, k.body);
      EXPECT_EQ(Error(reply), k.error);
      EXPECT_EQ(gKeys, k.events);
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxInputReqTest, KeysNeedTheHostAccessSetting)
{
   Config_SetBool(false, "rux.hostAccess");
   PairConnection c(true);
   EXPECT_EQ(Error(Ask(c, 7, KeysBody(1, 0, {{0x1, 0x1E}}))), RUX_E_HOST_USER_PERMISSIONS);
   EXPECT_TRUE(gKeys.empty());
}

struct PointerCase {
   const char *what;
   std::vector<uint8_t> body;
   std::vector<PointerEv> events;
};

TEST_F(RuxInputReqTest, PointerEventsCarryPositionButtonsWheelAndFlags)
{
   /* Automation positions are desktop positions (0x108). */
   const uint32_t f = HID_FLAG_AUTOMATION | HID_FLAG_DESKTOP;
   const PointerEv end = {HID_EVENT_END, 0, 0, 0};
   auto abs = [f](int32_t x, int32_t y) {
      return std::vector<PointerEv>{{HID_EVENT_ABSOLUTE, HID_USAGE_X, x, f},
                                    {HID_EVENT_ABSOLUTE, HID_USAGE_Y, y, f}};
   };
   auto cat = [](std::vector<PointerEv> a, const std::vector<PointerEv> &b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
   };
   const std::vector<PointerEv> relative = {{HID_EVENT_RELATIVE, HID_USAGE_X, -5, f},
                                            {HID_EVENT_RELATIVE, HID_USAGE_Y, 300, f}};
   const std::vector<PointerCase> cases = {
      /* The wheel's step is the opposite of the host's wheel value. */
      {"wheel bit 3 wins over bit 4", PointerBody(10, 20, 0x18, 0),
       cat(abs(10, 20), {{HID_EVENT_WHEEL, HID_USAGE_WHEEL, 1, f}, end})},
      {"wheel forward, buttons 1 and 3", PointerBody(0, 0, 0x15, 0),
       cat(abs(0, 0), {{HID_EVENT_WHEEL, HID_USAGE_WHEEL, -1, f},
                       {HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1, f},
                       {HID_EVENT_PRESSED, HID_USAGE_BUTTON_3, 1, f},
                       end})},
      {"relative, button 2", PointerBody(-5, 300, 0x2, 2),
       cat(relative, {{HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1, f}, end})},
      {"held over a second report", PointerBody(-5, 300, 0x2, 2),
       cat(relative, {{HID_EVENT_HELD, HID_USAGE_BUTTON_2, 1, f}, end})},
      /* Scaled: 0..0xFFFF across the desktop of 1000 x 1000 (clamped). */
      {"scaled absolute", PointerBody(-32768, 32767, 0, 4), cat(abs(0, 499), {end})},
      {"relative scaled", PointerBody(-5, 300, 0x2, 6),
       cat(relative, {{HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1, f}, end})},
   };
   PairConnection c(true);
   for (const PointerCase &p : cases) {
      SCOPED_TRACE(p.what);
      gPointers.clear();
      EXPECT_EQ(Error(Ask(c, 96, p.body)), 0u);
      ASSERT_EQ(gPointers.size(), 1u);
      EXPECT_EQ(gPointers[0], p.events);
   }
   gPointers.clear();
   EXPECT_EQ(Error(Ask(c, 96, std::vector<uint8_t>(9, 0))), RUX_E_INVALID_MESSAGE_BODY);
   vm_.vm.runState = MAIN_RUN_POWER_OFF;
   EXPECT_EQ(Error(Ask(c, 96, PointerBody(1, 1, 0, 0))), RUX_E_VM_NOT_RUNNING);
   EXPECT_TRUE(gPointers.empty());
}

TEST_F(RuxInputReqTest, CaptureInFormatOneIsAPngOfTheScreen)
{
   PairConnection c(true);
   std::vector<uint8_t> reply = Ask(c, 58, Words({1, 0xFFFFFFFFu}));
   ASSERT_GE(reply.size(), 59u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Cookie(reply), 77u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 1u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55), 59u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 6), reply.size());
   EXPECT_EQ(ReadPng(reply.data() + 59, reply.size() - 59), ExpectedPixels());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxInputReqTest, CaptureInFormatTwoIsThePixels)
{
   PairConnection c(true);
   std::vector<uint8_t> reply = Ask(c, 58, Words({2, 4096}));
   ASSERT_EQ(reply.size(), 59u + kWidth * kHeight * 4);
   EXPECT_EQ(Error(reply), 0u);
   for (uint32_t y = 0; y < kHeight; y++) {
      for (uint32_t x = 0; x < kWidth; x++) {
         EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 59 + (y * kWidth + x) * 4), Pixel(x, y));
      }
   }
}

struct CaptureCase {
   const char *what;
   std::vector<uint8_t> body;
   bool failEncoder;
   bool noScreens;
   uint32_t error;
};

TEST_F(RuxInputReqTest, CapturesThatGiveNoImage)
{
   const std::vector<CaptureCase> cases = {
      {"maximum size 0", Words({1, 0}), false, false, RUX_E_SCREEN_CAPTURE_LARGE_DATA},
      {"one byte too small for the pixels", Words({2, kWidth * kHeight * 4 - 1}), false, false,
       RUX_E_SCREEN_CAPTURE_LARGE_DATA},
      {"format 3", Words({3, 0xFFFFFFFFu}), false, false, RUX_E_SCREEN_CAPTURE_BAD_FORMAT},
      {"format 0", Words({0, 0xFFFFFFFFu}), false, false, RUX_E_SCREEN_CAPTURE_BAD_FORMAT},
      {"compression fails", Words({1, 0xFFFFFFFFu}), true, false,
       RUX_E_SCREEN_CAPTURE_COMPRESSION_FAIL},
      {"no screen to capture", Words({1, 0xFFFFFFFFu}), false, true, RUX_E_SCREEN_CAPTURE_ERROR},
      {"empty body", {}, false, false, RUX_E_INVALID_MESSAGE_BODY},
      {"no maximum size", Words({1}), false, false, RUX_E_INVALID_MESSAGE_BODY},
   };
   PairConnection c(true);
   for (const CaptureCase &k : cases) {
      SCOPED_TRACE(k.what);
      ScreenshotEncodeFn failing = [](const ScreenshotImage *, std::vector<uint8_t> *) {
         return false;
      };
      Screenshot_SetEncoder(k.failEncoder ? failing : nullptr);
      gNoScreens = k.noScreens;
      std::vector<uint8_t> reply = Ask(c, 58, k.body);
      ASSERT_EQ(reply.size(), 59u);
      EXPECT_EQ(Error(reply), k.error);
      EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 0u);
      EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55), 0u);
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxInputReqTest, TheCompletionAnswersOnlyAPendingRequestAndChecksItsCounters)
{
   PairConnection c(true);
   /* A request the dispatcher keeps pending: opcode 58 with a handler that queues nothing. */
   RuxServer_OverrideOpcode(58, [](RuxServerRequest *, const uint8_t *) -> RuxError { return 0; },
                            0);
   Deliver(c.conn, Request(58, 5, Words({1, 0xFFFFFFFFu})));
   RuxServer_OverrideOpcode(58, nullptr, 0);
   RuxServerRequest *pending = RuxServer_FirstPending(58);
   ASSERT_NE(pending, nullptr);
   uint32_t id = pending->id;
   const uint8_t image[3] = {1, 2, 3};
   RuxCaptureResult result = {RUX_CAPTURE_DONE, 2, 1, image, sizeof image};
   RuxServer_OnCaptureDone(&result, id);
   std::vector<uint8_t> reply = c.Read();
   ASSERT_EQ(reply.size(), 59u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   /* The request is gone: a second completion answers nothing. */
   result.first = 1;
   RuxServer_OnCaptureDone(&result, id);
   EXPECT_TRUE(c.Quiet());
}

}  // namespace
