/*
 * tovi_test.cpp --
 *
 *    The event queue and caches, the event packet header, the conversion
 *    of a packet body into an event, and the hex helpers.
 */

#include "lib/tovi/toviInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/logCapture.h"

namespace {

char *
Text(const std::string &s)
{
   char *t = static_cast<char *>(malloc(s.size() + 1));
   memcpy(t, s.c_str(), s.size() + 1);
   return t;
}

class EventQueueTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      UserSync_Init();
      TOVIEventQueue_InitQueue(&queue_);
   }
   void TearDown() override
   {
      TOVIEventQueue_DequeueAll(&queue_, 1);
      TOVIEventQueue_DestroyQueue(&queue_);
   }
   TOVIEventQueue queue_;
};

TEST_F(EventQueueTest, FifoAndEmpty)
{
   void *buf = reinterpret_cast<void *>(0x1234);
   uint32_t len = 77;
   EXPECT_EQ(TOVIEventQueue_Dequeue(&queue_, &buf, &len), TOVI_QUEUE_EMPTY);
   EXPECT_EQ(buf, reinterpret_cast<void *>(0x1234));
   EXPECT_EQ(len, 77u);
   for (const char *s : {"A", "BB", "CCC"}) {
      ASSERT_EQ(TOVIEventQueue_Enqueue(&queue_, Text(s), strlen(s) + 1), TOVI_SUCCESS);
   }
   uint32_t count = 0;
   TOVIEventQueue_QueueLength(&queue_, &count);
   EXPECT_EQ(count, 3u);
   std::string seen;
   TOVIEventQueue_MapQueue(
      &queue_,
      [](void *b, uint32_t l, void *ud) {
         *static_cast<std::string *>(ud) += std::string(static_cast<char *>(b)) + ":" +
                                            std::to_string(l) + " ";
      },
      &seen);
   EXPECT_EQ(seen, "A:2 BB:3 CCC:4 ");
   for (const char *s : {"A", "BB", "CCC"}) {
      ASSERT_EQ(TOVIEventQueue_Dequeue(&queue_, &buf, &len), TOVI_SUCCESS);
      EXPECT_STREQ(static_cast<char *>(buf), s);
      EXPECT_EQ(len, strlen(s) + 1);
      free(buf);
   }
   EXPECT_EQ(TOVIEventQueue_Dequeue(&queue_, &buf, &len), TOVI_QUEUE_EMPTY);
}

TEST_F(EventQueueTest, DequeueAllWithoutWipeLeavesTheBuffersToTheirOwner)
{
   char owned[2][4] = {"one", "two"};
   TOVIEventQueue_Enqueue(&queue_, owned[0], 4);
   TOVIEventQueue_Enqueue(&queue_, owned[1], 4);
   EXPECT_EQ(TOVIEventQueue_DequeueAll(&queue_, 0), TOVI_SUCCESS);
   uint32_t count = 9;
   TOVIEventQueue_QueueLength(&queue_, &count);
   EXPECT_EQ(count, 0u);
   EXPECT_STREQ(owned[1], "two");
   /* With the flag the queue wipes and frees (LeakSanitizer checks). */
   TOVIEventQueue_Enqueue(&queue_, Text("secret"), 7);
   EXPECT_EQ(TOVIEventQueue_DequeueAll(&queue_, 1), TOVI_SUCCESS);
}

TEST_F(EventQueueTest, FourProducersKeepTheirOrder)
{
   constexpr int kThreads = 4;
   constexpr int kEach = 500;
   std::vector<std::thread> producers;
   for (int t = 0; t < kThreads; t++) {
      producers.emplace_back([this, t] {
         for (int i = 0; i < kEach; i++) {
            TOVIEventQueue_Enqueue(&queue_, Text(std::to_string(t * 100000 + i)), 8);
         }
      });
   }
   int next[kThreads] = {};
   int taken = 0;
   while (taken < kThreads * kEach) {
      void *buf;
      uint32_t len;
      if (TOVIEventQueue_Dequeue(&queue_, &buf, &len) != TOVI_SUCCESS) {
         std::this_thread::yield();
         continue;
      }
      int v = atoi(static_cast<char *>(buf));
      free(buf);
      ASSERT_EQ(v % 100000, next[v / 100000]++);
      taken++;
   }
   for (auto &p : producers) {
      p.join();
   }
}

class EventCacheTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      cache_ = new TOVIEventCache;
      TOVIEventCache_Reset(cache_);
   }
   void TearDown() override
   {
      TOVIEventCache_Destroy(cache_);
      delete cache_;
   }
   void Push(uint64_t bc, uint64_t xip = 0)
   {
      std::string s = std::to_string(bc);
      TOVIEventCacheEntry e{TOVI_EVENT_KIND_EVENT, {bc, xip},
                            {Text(s), static_cast<uint32_t>(s.size() + 1)}};
      EXPECT_EQ(TOVIEventCache_Push(cache_, &e), TOVI_SUCCESS);
   }
   uint64_t Pop()
   {
      TOVIEventCacheEntry e;
      EXPECT_EQ(TOVIEventCache_Pop(cache_, &e), TOVI_SUCCESS);
      uint64_t bc = e.position.branchCount;
      EXPECT_EQ(std::string(e.event.text), std::to_string(bc));
      TOVIFreeEventText(e.event.text, e.event.length);
      return bc;
   }
   TOVIEventCache *cache_;
};

TEST_F(EventCacheTest, OverflowDropsTheOldest)
{
   for (uint64_t i = 1; i <= 1025; i++) {
      Push(i);
   }
   EXPECT_EQ(TOVIEventCache_Count(cache_), 1024u);
   EXPECT_FALSE(TOVIEventCache_IsEmpty(cache_));
   for (uint64_t i = 1025; i >= 2; i--) {
      ASSERT_EQ(Pop(), i);
   }
   EXPECT_TRUE(TOVIEventCache_IsEmpty(cache_));
}

TEST_F(EventCacheTest, PushPopPeek)
{
   TOVIEventCacheEntry e;
   EXPECT_EQ(TOVIEventCache_Peek(cache_, &e), TOVI_NO_EVENT);
   Push(1);
   Push(2);
   Push(3);
   EXPECT_EQ(TOVIEventCache_Count(cache_), 3u);
   ASSERT_EQ(TOVIEventCache_Peek(cache_, &e), TOVI_SUCCESS);
   EXPECT_EQ(e.position.branchCount, 3u);
   EXPECT_EQ(Pop(), 3u);
   EXPECT_EQ(Pop(), 2u);
   EXPECT_EQ(Pop(), 1u);
   EXPECT_EQ(TOVIEventCache_Count(cache_), 0u);
   EXPECT_EQ(TOVIEventCache_Pop(cache_, &e), TOVI_NO_EVENT);
}

TEST_F(EventCacheTest, TrimFrom)
{
   Push(5, 0x10);
   Push(7, 0x10);
   Push(7, 0x20);
   TOVIEventCache_TrimFrom(cache_, {8, 0});
   EXPECT_EQ(TOVIEventCache_Count(cache_), 3u);
   TOVIEventCache_TrimFrom(cache_, {7, 0x20});
   EXPECT_EQ(TOVIEventCache_Count(cache_), 2u);
   TOVIEventCache_TrimFrom(cache_, {7, 0x11});
   EXPECT_EQ(TOVIEventCache_Count(cache_), 2u);
   TOVIEventCache_TrimFrom(cache_, {7, 0x10});
   EXPECT_EQ(TOVIEventCache_Count(cache_), 1u);
   /* The unset position lies before every real one. */
   TOVIEventCache_TrimFrom(cache_, kTOVIPositionUnset);
   EXPECT_TRUE(TOVIEventCache_IsEmpty(cache_));
}

TEST(TOVIPositionTest, Order)
{
   EXPECT_LT(TOVIPositionCompare(kTOVIPositionUnset, {0, 0}), 0);
   EXPECT_LT(TOVIPositionCompare({1, ~0ull}, {2, 0}), 0);
   EXPECT_GT(TOVIPositionCompare({2, 0x20}, {2, 0x10}), 0);
   EXPECT_EQ(TOVIPositionCompare({2, 0x10}, {2, 0x10}), 0);
}

TEST(EventHeaderTest, Table)
{
   struct Case {
      const char *packet;
      int result;
      uint32_t kind;
      uint64_t bc, xip;
      const char *body;
      const char *logged;
   } cases[] = {
      {"VSAEvent;", 0, 0, 0, 0, "", nullptr},
      {"VSAEvent;rest", 0, 0, 0, 0, "rest", nullptr},
      {"VEvent;12;3f:", 0, 1, 12, 0x3f, "", nullptr},
      {"VEvent;18446744073709551615;FFFFFFFF:0102", 0, 1, ~0ull, 0xffffffff, "0102", nullptr},
      {"VEvent;12;3f", 1, 0, 0, 0, nullptr, "End of TOVI header not found.\n"},
      {"VEvent;12:", 1, 0, 0, 0, nullptr, "Problem parsing TOVI header in event packet.\n"},
      {"VSAEvent", 1, 0, 0, 0, nullptr, "Problem parsing TOVI header in event packet.\n"},
      {"", 1, 0, 0, 0, nullptr, "Problem parsing TOVI header in event packet.\n"},
   };
   for (const Case &c : cases) {
      LogCapture log;
      char *packet = Text(c.packet);
      uint32_t len = static_cast<uint32_t>(strlen(c.packet) + 1);
      TOVIEventCacheEntry e{9, {1, 1}, {packet, len}};
      ASSERT_EQ(TOVIRemoteParseEventHeader(&e), c.result) << c.packet;
      if (c.result == 0) {
         EXPECT_EQ(e.kind, c.kind) << c.packet;
         EXPECT_EQ(e.position.branchCount, c.bc) << c.packet;
         EXPECT_EQ(e.position.xip, c.xip) << c.packet;
         EXPECT_STREQ(e.event.text, c.body) << c.packet;
         EXPECT_EQ(e.event.length, strlen(c.body) + 1) << c.packet;
      } else {
         EXPECT_EQ(e.event.text, packet);
         EXPECT_TRUE(log.Has(c.logged)) << c.packet << ": " << log.Text();
      }
      TOVIFreeEventText(e.event.text, e.event.length);
   }
   /* A text with no NUL within its length is refused, not read past. */
   char *raw = static_cast<char *>(malloc(4));
   memcpy(raw, "VEve", 4);
   TOVIEventCacheEntry e{0, {}, {raw, 4}};
   EXPECT_EQ(TOVIRemoteParseEventHeader(&e), 1);
   free(raw);
}

std::string
HexOfFixture(const std::string &name)
{
   std::ifstream in(std::string(RDEBUGCOMM_FIXTURES) + "/" + name + ".bin", std::ios::binary);
   std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
   static const char kDigits[] = "0123456789abcdef";
   std::string hex;
   for (unsigned char b : bytes) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
   }
   return hex;
}

TEST(ConvertRawEventTest, PacketToNativeEvent)
{
   std::string packet = "VEvent;12;401000:" + HexOfFixture("exception_nested2");
   TOVIEventCacheEntry e{0, {}, {Text(packet), static_cast<uint32_t>(packet.size() + 1)}};
   ASSERT_EQ(TOVIRemoteParseEventHeader(&e), 0);
   RDebugCommEvent *ev = nullptr;
   ASSERT_EQ(TOVIWinConvertRawEvent(e.event.text, e.event.length - 1, &ev), 0);
   DEBUG_EVENT native{};
   RDebugComm_VM64ToNativeEvent(ev, &native);
   EXPECT_EQ(native.dwDebugEventCode, EXCEPTION_DEBUG_EVENT);
   EXPECT_EQ(native.u.Exception.ExceptionRecord.ExceptionCode, EXCEPTION_BREAKPOINT);
   EXPECT_EQ(native.u.Exception.ExceptionRecord.ExceptionAddress, 0x401000u);
   EXPECT_EQ(native.u.Exception.ExceptionRecord.ExceptionRecord, 0u);
   RDebugComm_FreeEvent(ev);
   TOVIFreeEventText(e.event.text, e.event.length);
}

TEST(ConvertRawEventTest, Failures)
{
   struct Case {
      std::string body;
      const char *logged;
   } cases[] = {
      {"", "Problem retrieving message type.\n"},
      {"ffff", "Unexepected event received.\n"},
      {"010002", "Unexepected event received.\n"},
      {"020001", "Problem retrieving message type.\n"},
      {"010001", "Problem unmarshalling event.\n"},
      {HexOfFixture("bad_wpt_hits_9"), "Problem unmarshalling event.\n"},
   };
   for (const Case &c : cases) {
      LogCapture log;
      RDebugCommEvent *ev = reinterpret_cast<RDebugCommEvent *>(0x1);
      /* From a block of exactly the body's digits, without a NUL. */
      std::vector<char> digits(c.body.begin(), c.body.end());
      EXPECT_EQ(TOVIWinConvertRawEvent(digits.data(), digits.size(), &ev), 1) << c.body;
      EXPECT_EQ(ev, reinterpret_cast<RDebugCommEvent *>(0x1));
      EXPECT_TRUE(log.Has(c.logged)) << c.body << ": " << log.Text();
   }
}

TEST(HexTest, HexToInt)
{
   struct Case {
      const char *digits;
      uint32_t n;
      bool bigEndian;
      uint64_t value;
      size_t used;
   } cases[] = {
      {"1a", 1, true, 0x1a, 2},
      {"0010", 4, true, 0x10, 4},
      {"00401000", 4, true, 0x401000, 8},
      {"00104000", 4, false, 0x401000, 8},
      {"78563412ff", 4, false, 0x12345678, 8},
      {"A", 1, true, 0xa, 1},
      {"12z4", 2, true, 0x12, 2},
      {"123", 2, true, 0x123, 3},
      {"123", 2, false, 0x123, 3},
      {"zz", 1, true, 0, 0},
      {"", 4, false, 0, 0},
   };
   for (const Case &c : cases) {
      const char *end = nullptr;
      EXPECT_EQ(TOVIUtilHexToInt(c.digits, &end, c.n, c.bigEndian), c.value) << c.digits;
      EXPECT_EQ(static_cast<size_t>(end - c.digits), c.used) << c.digits;
   }
   uint8_t out[4] = {9, 9, 9, 9};
   TOVIUtil_HexArrayToString("00ff7F", 3, out);
   EXPECT_EQ(out[0], 0);
   EXPECT_EQ(out[1], 0xff);
   EXPECT_EQ(out[2], 0x7f);
   EXPECT_EQ(out[3], 9);
   /* Digits that end early decode as 0 without reading past the NUL. */
   char *shortText = Text("4");
   TOVIUtil_HexArrayToString(shortText, 3, out);
   EXPECT_EQ(out[0], 4);
   EXPECT_EQ(out[1], 0);
   EXPECT_EQ(out[2], 0);
   free(shortText);
}

TEST(ToviUtilTest, MeasuredDigitsDecodeAsTheExportDoes)
{
   /*
    * Lengths around the four- and sixteen-byte steps, with a foreign
    * character at every place.
    */
   const char foreign[] = {'g', 'G', ' ', 'x', '\xff', '/', ':', '@', '`', '\xc1', '\xe6'};
   for (uint32_t n = 0; n <= 37; n++) {
      std::string digits;
      for (uint32_t i = 0; i < n; i++) {
         digits += "0123456789abcdefABCDEF"[(i * 7) % 22];
         digits += "0123456789abcdefABCDEF"[(i * 5 + 3) % 22];
      }
      for (size_t bad = 0; bad <= digits.size(); bad++) {
         std::string text = digits;
         if (bad < text.size()) {
            text[bad] = foreign[bad % sizeof foreign];
         }
         std::vector<uint8_t> want(n + 1, 0xAA), got(n + 1, 0xAA);
         TOVIUtil_HexArrayToString(text.c_str(), n, want.data());
         TOVIUtilHexToBytes(text.c_str(), n, got.data());
         EXPECT_EQ(got, want) << text;
      }
   }
}

} // namespace
