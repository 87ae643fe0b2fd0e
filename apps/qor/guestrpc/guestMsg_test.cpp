/*
 * guestMsg_test.cpp --
 *
 *    The guest message channels through the guest's side of the channel's
 *    ports: cookies, the four-byte and bulk exchanges, refused steps, the
 *    size limit, reclaiming idle channels on a controlled clock, channels
 *    across a real checkpoint file, and bulk transfers recorded and
 *    replayed through a recorder double.
 */
#include "qor/guestrpc/guestMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "qor/testHelpers/guestMsgHarness.h"
#include "sync/userlock.h"
#include "testsupport/heapWatch.h"
#include "testsupport/tempRoot.h"

namespace {

const uint32_t kProto = 0x49435052;   // the request protocol's number
const uint32_t kOther = 0x4F4C4354;

/* What the test protocol's handlers saw, and the reply they post. */
struct Seen {
   std::vector<std::string> messages;   // each with the byte after it (the NUL)
   std::vector<int> closed;
   std::vector<std::pair<int, uint32_t>> completions;
   std::string reply;
   bool post = false;
   bool accept = true;
   int handlerCalls = 0;
};
Seen gSeen;

bool
Receive(void *, int channel, const char *text, size_t length)
{
   gSeen.handlerCalls++;
   gSeen.messages.emplace_back(text, length + 1);
   if (gSeen.post) {
      EXPECT_TRUE(GuestMsg_PostReply(
         channel, gSeen.reply.data(), gSeen.reply.size(),
         [](void *, int c, uint32_t status) { gSeen.completions.push_back({c, status}); },
         nullptr));
   }
   return gSeen.accept;
}

bool
Closed(void *, int channel)
{
   gSeen.closed.push_back(channel);
   return true;
}


uint64_t gNow;
uint64_t
FakeClock()
{
   return gNow;
}

/* The recorder double: the channel layer's two modules and their entries by kind. */
struct RecModule {
   std::string name;
   MonitorRecordFn fn = nullptr;
   std::vector<int32_t> changed;
   std::vector<std::vector<uint8_t>> entries;
   size_t next = 0;
};
RecModule gMods[4];
int gModCount;
std::vector<std::string> gFailures;
uint32_t gMode;
MonitorOps gMonitor;

RecModule *
Mod(const char *name)
{
   for (int i = 0; i < gModCount; i++) {
      if (gMods[i].name == name) {
         return &gMods[i];
      }
   }
   return nullptr;
}

const MonitorRecorderOps kRecorder = {
   [](const char *name, MonitorRecordFn fn, void *, void **handle, int32_t *number) {
      RecModule *m = Mod(name);
      if (m == nullptr) {
         m = &gMods[gModCount++];
      }
      m->name = name;
      m->fn = fn;
      *handle = m;
      *number = 1;
      return true;
   },
   [](void *) {},
   [](void *h, int32_t slot, int32_t) { static_cast<RecModule *>(h)->changed.push_back(slot); },
   [](void *h, int32_t, uint8_t *entry, size_t size) {
      static_cast<RecModule *>(h)->entries.emplace_back(entry, entry + size);
      return true;
   },
   [](void *h, int32_t, size_t *size) -> const uint8_t * {
      RecModule *m = static_cast<RecModule *>(h);
      if (m->next >= m->entries.size()) {
         return nullptr;
      }
      *size = m->entries[m->next].size();
      return m->entries[m->next++].data();
   },
   [](const char *, const char *what) { gFailures.push_back(what); },
};

class GuestMsgTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      gSeen = Seen{};
      gNow = 1000000000;
      gMode = 0;
      gModCount = 0;
      for (RecModule &m : gMods) {
         m = RecModule{};
      }
      gFailures.clear();
      gMonitor = *Monitor_Get();
      gMonitor.modeWord = [] { return gMode; };
      Monitor_Install(&gMonitor);
      Monitor_InstallRecorderOps(&kRecorder);
      GuestMsg_SetClock(FakeClock);
      WriteQor(ConfigText());
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitDefault();
      Restart();
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      GuestMsg_Shutdown();
      Checkpoint_ClearModules();
      GuestMsg_SetClock(nullptr);
      Poll_Exit();
      Monitor_InstallRecorderOps(nullptr);
      Monitor_Install(nullptr);
      ConfigFixture::TearDown();
   }
   virtual std::string ConfigText() { return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"; }

   /* A fresh process's channel layer: new checkpoint handle, the layer and its two protocols. */
   void Restart()
   {
      Device_UnlinkAll();
      ASSERT_TRUE(Checkpoint_Init());
      CheckpointRun_AddCpu();
      ASSERT_TRUE(GuestMsg_Init());
      ASSERT_TRUE(GuestMsg_RegisterProtocol(0, kProto, Receive, nullptr, Closed, nullptr));
      ASSERT_TRUE(GuestMsg_RegisterProtocol(1, kOther, Receive, nullptr, Closed, nullptr));
   }

   std::string File() { return root_.path("machine.pqss"); }
   int Save() { return CheckpointRun_Save(File(), "guest messages"); }
   int Restore() { return CheckpointRun_Restore(File()); }

   static void Post(int channel, const std::string &reply)
   {
      UserRecMutex_Lock(Main_GetPollLock());
      gSeen.reply = reply;
      ASSERT_TRUE(GuestMsg_PostReply(
         channel, gSeen.reply.data(), gSeen.reply.size(),
         [](void *, int c, uint32_t status) { gSeen.completions.push_back({c, status}); },
         nullptr));
      UserRecMutex_Unlock(Main_GetPollLock());
   }
};

TEST_F(GuestMsgTest, CookiesAreCheckedOnEveryStepOfAChannelThatAskedForThem)
{
   GuestMsgGuest g;
   GuestRegFile regs{};
   ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_OPEN, kProto | GUESTMSG_OPEN_COOKIES, &regs), 1u);
   g.channel = (int)(regs.r[GUESTREG_EDX] >> 16);
   g.cookiesOn = true;
   g.cookie1 = regs.r[GUESTREG_ESI] ^ 1;   // a wrong first cookie
   g.cookie2 = regs.r[GUESTREG_EDI];
   EXPECT_EQ(regs.r[GUESTREG_EDX] & 0xFFFF, 0u);
   EXPECT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0), 0u);
   g.cookie1 ^= 1;
   EXPECT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0), 1u);

   /* Without bit 31 no cookies are needed, whatever ESI and EDI hold. */
   GuestMsgGuest plain;
   ASSERT_TRUE(GuestMsgHarness_Open(plain, kOther));
   EXPECT_NE(plain.channel, g.channel);
   plain.cookiesOn = true;
   plain.cookie1 = 0x1234;
   plain.cookie2 = 0x5678;
   EXPECT_EQ(GuestMsgHarness_Step(plain, GUESTMSG_RECV_SIZE, 0), 1u);
   EXPECT_EQ(GuestMsg_GetProtocol(plain.channel), kOther);

   /* An unknown protocol and a channel number of 8 are refused. */
   GuestMsgGuest bad;
   EXPECT_FALSE(GuestMsgHarness_Open(bad, 0x12345678));
   bad.channel = 8;
   EXPECT_EQ(GuestMsgHarness_Step(bad, GUESTMSG_RECV_SIZE, 0), 0u);
}

TEST_F(GuestMsgTest, MessagesAndRepliesMoveFourBytesAtATimeOrInOneTransfer)
{
   for (bool bulk : {false, true}) {
      SCOPED_TRACE(bulk);
      gSeen = Seen{};
      GuestMsgGuest g;
      ASSERT_TRUE(GuestMsgHarness_Open(g, kProto, true));
      if (!bulk) {
         /* Five bytes: a size step and two payload steps, the second with one byte. */
         ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 5), 0x81u);
         EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_RECEIVING);
         ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_PAYLOAD, 0x6C6C6568), 1u);   // "hell"
         EXPECT_EQ(gSeen.handlerCalls, 0);
         ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_PAYLOAD, 0xAABBCC6F), 1u);   // "o"
      } else {
         ASSERT_TRUE(GuestMsgHarness_SendBulk(g, "hello", 5));
      }
      ASSERT_EQ(gSeen.messages, std::vector<std::string>{std::string("hello\0", 6)});
      EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);

      /* A message of 0 bytes reaches the handler at the size step. */
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 0), 0x81u);
      ASSERT_EQ(gSeen.messages.size(), 2u);
      EXPECT_EQ(gSeen.messages[1], std::string("\0", 1));
      EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);

      /* No reply yet: status 1, EBX and EDX as the guest left them. */
      GuestRegFile regs{};
      g.cookiesOn = true;
      uint32_t status = GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0xDEAD, &regs);
      EXPECT_EQ(status, 1u);
      EXPECT_EQ(regs.r[GUESTREG_EBX], 0xDEADu);
      EXPECT_EQ(regs.r[GUESTREG_EDX], (uint32_t)g.channel << 16);

      /* A six-byte reply; acknowledged with 1, then a second one given up or failed. */
      Post(g.channel, "abcdef");
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0, &regs), 0x83u);
      EXPECT_EQ(regs.r[GUESTREG_EBX], 6u);
      EXPECT_EQ(regs.r[GUESTREG_EDX], 0x10000u);
      if (!bulk) {
         ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_PAYLOAD, 1, &regs), 1u);
         EXPECT_EQ(regs.r[GUESTREG_EBX], 0x64636261u);
         EXPECT_EQ(regs.r[GUESTREG_EDX], 0x20000u);
         ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_PAYLOAD, 1, &regs), 1u);
         EXPECT_EQ(regs.r[GUESTREG_EBX], 0x00006665u);   // zero-extended
      } else {
         char buf[6];
         uint32_t ebx = GuestMsgHarness_BulkStep(g, true, buf, 6);
         EXPECT_EQ(ebx, 0x10000u);
         EXPECT_EQ(std::string(buf, 6), "abcdef");
      }
      EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_GIVEN);
      EXPECT_TRUE(gSeen.completions.empty());
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_STATUS, 1), 1u);
      EXPECT_EQ(gSeen.completions, (std::vector<std::pair<int, uint32_t>>{{g.channel, 1}}));

      Post(g.channel, "xy");
      std::string reply;
      EXPECT_TRUE(GuestMsgHarness_Receive(g, &reply, bulk, false));   // acknowledged with 0
      EXPECT_EQ(reply, "xy");
      EXPECT_EQ(gSeen.completions.back(), (std::pair<int, uint32_t>{g.channel, 0}));

      /* The guest gives a reply up at a payload step: completion 0, back to idle. */
      Post(g.channel, "give up");
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0) & 3, 3u);
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_PAYLOAD, 0), 1u);
      EXPECT_EQ(gSeen.completions.back(), (std::pair<int, uint32_t>{g.channel, 0}));
      EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);

      /* Close: a pending reply completes with 4 and the close handler is told. */
      Post(g.channel, "left");
      ASSERT_TRUE(GuestMsgHarness_Close(g));
      EXPECT_EQ(gSeen.completions.back().second, GUESTMSG_REPLY_CLOSED);
      EXPECT_EQ(gSeen.closed.size(), 1u);
   }
}

/* A reply dropped by the host while the guest reads it leaves the channel usable. */
TEST_F(GuestMsgTest, ACancelledReplyReturnsTheChannelToIdle)
{
   struct Case {
      const char *name;
      int payloadSteps;   // 4-byte reads before the cancel
      int state;          // the state the cancel finds
   };
   const Case cases[] = {
      {"giving", 1, GUESTMSG_STATE_GIVING},
      {"given", 2, GUESTMSG_STATE_GIVEN},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      gSeen = Seen{};
      GuestMsgGuest g;
      ASSERT_TRUE(GuestMsgHarness_Open(g, kProto, true));
      Post(g.channel, "abcdef");
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0), 0x83u);
      for (int i = 0; i < c.payloadSteps; i++) {
         ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_PAYLOAD, 1), 1u);
      }
      ASSERT_EQ(GuestMsg_GetState(g.channel), c.state);
      UserRecMutex_Lock(Main_GetPollLock());
      EXPECT_TRUE(GuestMsg_CancelReply(g.channel));
      UserRecMutex_Unlock(Main_GetPollLock());
      EXPECT_EQ(gSeen.completions,
                (std::vector<std::pair<int, uint32_t>>{{g.channel, GUESTMSG_REPLY_DROPPED}}));
      EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);

      /* The next message and reply go through on the same channel. */
      ASSERT_TRUE(GuestMsgHarness_SendBulk(g, "next", 4));
      EXPECT_EQ(gSeen.messages.back(), std::string("next\0", 5));
      Post(g.channel, "xy");
      std::string reply;
      EXPECT_TRUE(GuestMsgHarness_Receive(g, &reply, false, true));
      EXPECT_EQ(reply, "xy");
      EXPECT_EQ(gSeen.completions.back(), (std::pair<int, uint32_t>{g.channel, 1}));
      ASSERT_TRUE(GuestMsgHarness_Close(g));
   }
}

TEST_F(GuestMsgTest, RefusedStepsAnswerStatusZeroAndKeepTheChannelsState)
{
   GuestMsgGuest g;
   ASSERT_TRUE(GuestMsgHarness_Open(g, kProto));
   struct Case {
      int sub;
      uint32_t ebx;
   };
   /* Steps of another state on an idle channel. */
   for (Case c : {Case{GUESTMSG_SEND_PAYLOAD, 1}, Case{GUESTMSG_RECV_PAYLOAD, 1},
                  Case{GUESTMSG_RECV_STATUS, 1}}) {
      EXPECT_EQ(GuestMsgHarness_Step(g, c.sub, c.ebx), 0u) << c.sub;
      EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);
   }
   /* A subcommand above 6: all ones, ECX as the guest set it. */
   GuestRegFile regs{};
   regs.r[GUESTREG_ECX] = 7u << 16;
   regs.r[GUESTREG_EDX] = (uint32_t)g.channel << 16;
   EXPECT_EQ(GuestChanHarness_Command(GUESTMSG_CMD, regs), 0xFFFFFFFFu);
   EXPECT_EQ(regs.r[GUESTREG_ECX], 7u << 16 | GUESTMSG_CMD);
   regs.r[GUESTREG_ECX] = 0xFFFF0000u;   // -1: above 6 as an unsigned number
   EXPECT_EQ(GuestChanHarness_Command(GUESTMSG_CMD, regs), 0xFFFFFFFFu);

   /* The size limit: 65,536 is taken, 65,537 refused, as is 0xFFFFFFFF. */
   EXPECT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 65537), 0u);
   EXPECT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 0xFFFFFFFFu), 0u);
   EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);
   ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 65536), 0x81u);

   /* A bulk send larger than what remains is refused; the message still completes. */
   std::string big(65537, 'q');
   EXPECT_EQ(GuestMsgHarness_BulkStep(g, false, big.data(), 65537) >> 16, 0u);
   EXPECT_EQ(GuestMsgHarness_BulkStep(g, false, big.data(), 65536) >> 16, 1u);
   ASSERT_EQ(gSeen.messages.size(), 1u);
   EXPECT_EQ(gSeen.messages[0].size(), 65537u);

   /* A handler that refuses turns the last step into failure. */
   gSeen.accept = false;
   EXPECT_FALSE(GuestMsgHarness_Send(g, "no", 2));
   EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);

   /* Closing twice: the second close is refused. */
   GuestMsgGuest again = g;
   EXPECT_TRUE(GuestMsgHarness_Close(g));
   EXPECT_EQ(GuestMsgHarness_Step(again, GUESTMSG_CLOSE, 0), 0u);
}

/* Without the size limit a length of 0xFFFFFFFF is still refused, before anything is allocated. */
class GuestMsgNoLimitTest : public GuestMsgTest {
protected:
   std::string ConfigText() override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" GUESTMSG_SETTING_NO_SIZE_LIMIT
             " = \"TRUE\"\n" GUESTMSG_SETTING_HIGH_BANDWIDTH " = \"FALSE\"\n";
   }
};

TEST_F(GuestMsgNoLimitTest, TheLargestLengthIsRefusedAndBulkIsOff)
{
   GuestMsgGuest g;
   ASSERT_TRUE(GuestMsgHarness_Open(g, kProto));
   /* The heap is asked for nothing of the length (n + 1 would wrap to 0 in 32 bits). */
   HeapWatch::Start();
   EXPECT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 0xFFFFFFFFu), 0u);
   HeapWatch::Stop();
#if HEAPWATCH_COUNTS
   EXPECT_LT(HeapWatch::largest.load(), 65536u);
#endif
   EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_IDLE);
   /* Without the high-bandwidth flag the size step answers plain success; its buffer is grown. */
   HeapWatch::Start();
   EXPECT_EQ(GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, 70000), 1u);
   HeapWatch::Stop();
#if HEAPWATCH_COUNTS
   EXPECT_EQ(HeapWatch::largest.load(), 70001u);
#endif
   /* Bulk entry 0 is not registered: the port leaves EBX and the buffer alone. */
   char buf[4] = {1, 2, 3, 4};
   EXPECT_EQ(GuestMsgHarness_BulkStep(g, false, buf, 4), 0x10000u);
   EXPECT_EQ(GuestMsg_GetState(g.channel), GUESTMSG_STATE_RECEIVING);
}

TEST_F(GuestMsgTest, AChannelIdleLongerThanTheTimeOutIsReclaimedForANinthOpen)
{
   GuestMsgGuest g[8];
   for (int i = 0; i < 8; i++) {
      gNow = 1000000000 + (uint64_t)i * 1000000;   // channel i last active at i seconds
      ASSERT_TRUE(GuestMsgHarness_Open(g[i], kProto));
      ASSERT_EQ(g[i].channel, i);
   }
   Post(0, "pending");
   /* Everyone active within the last 30 s: the ninth open fails. */
   gNow = 1000000000 + 30000000;
   GuestMsgGuest ninth;
   EXPECT_FALSE(GuestMsgHarness_Open(ninth, kOther));
   EXPECT_TRUE(gSeen.completions.empty());
   /* Channel 0 idle for 31 s (channel 1 for exactly 30 s): channel 0 goes. */
   gNow = 1000000000 + 31000000;
   ASSERT_TRUE(GuestMsgHarness_Open(ninth, kOther));
   EXPECT_EQ(ninth.channel, 0);
   EXPECT_EQ(gSeen.completions, (std::vector<std::pair<int, uint32_t>>{{0, 0x44}}));
   EXPECT_EQ(gSeen.closed, std::vector<int>{0});
   EXPECT_EQ(GuestMsg_GetProtocol(0), kOther);
   EXPECT_EQ(GuestMsg_GetActivityTime(0), gNow);
}

TEST_F(GuestMsgTest, ACheckpointCancelsExchangesInProgressAndRestoresTheChannels)
{
   GuestMsgGuest mid, replying, idle;
   ASSERT_TRUE(GuestMsgHarness_Open(mid, kProto, true));
   ASSERT_TRUE(GuestMsgHarness_Open(replying, kOther));
   ASSERT_TRUE(GuestMsgHarness_Open(idle, kProto));
   ASSERT_EQ(GuestMsgHarness_Step(mid, GUESTMSG_SEND_SIZE, 9), 0x81u);
   ASSERT_EQ(GuestMsgHarness_Step(mid, GUESTMSG_SEND_PAYLOAD, 0x41414141), 1u);
   Post(replying.channel, "reply");

   ASSERT_EQ(Save(), 1);
   /* The save dropped the pending reply with 16. */
   EXPECT_EQ(gSeen.completions,
             (std::vector<std::pair<int, uint32_t>>{{replying.channel, GUESTMSG_REPLY_RESET}}));

   Restart();
   EXPECT_EQ(GuestMsg_GetState(mid.channel), GUESTMSG_STATE_FREE);
   ASSERT_EQ(Restore(), 1);
   EXPECT_EQ(GuestMsg_GetState(mid.channel), GUESTMSG_STATE_RECEIVING);
   EXPECT_EQ(GuestMsg_GetState(idle.channel), GUESTMSG_STATE_IDLE);
   EXPECT_EQ(GuestMsg_GetProtocol(replying.channel), kOther);
   /* The interrupted message restarts: 0x10 and back to state 1; the cookies came back. */
   EXPECT_EQ(GuestMsgHarness_Step(mid, GUESTMSG_SEND_PAYLOAD, 0x41414141), 0x10u);
   EXPECT_EQ(GuestMsg_GetState(mid.channel), GUESTMSG_STATE_IDLE);
   EXPECT_TRUE(GuestMsgHarness_Send(mid, "again", 5));
   EXPECT_EQ(gSeen.messages.back(), std::string("again\0", 6));
   EXPECT_EQ(GuestMsgHarness_Step(idle, GUESTMSG_RECV_SIZE, 0), 1u);
}

TEST_F(GuestMsgTest, ARestoreOfNineChannelsOrOfAnUnknownProtocolFails)
{
   GuestMsgGuest g;
   ASSERT_TRUE(GuestMsgHarness_Open(g, kOther));
   ASSERT_EQ(Save(), 1);
   /* The second protocol is gone in the new process. */
   Restart();
   GuestMsg_UnregisterProtocol(1);
   EXPECT_NE(Restore(), 1);
   EXPECT_NE(TestSupport_ReadFile(root_.path("config-test.log")).find("unknown protocol 0x4f4c4354"),
             std::string::npos);

   /* A checkpoint whose channel group claims nine channels. */
   Restart();
   Device_UnlinkAll();
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   static const CheckpointFuncs nine = {
      [](CheckpointCtx *ctx, void *) {
         uint32_t count = 9;
         return Checkpoint_Item32(ctx, GUESTMSG_ITEM_COUNT, -1, -1, &count) ? 1 : 0;
      },
      nullptr, nullptr, nullptr, 0};
   DeviceName_Add(GUESTMSG_DEVICE_NAME, &nine, nullptr, nullptr);
   ASSERT_EQ(Save(), 1);
   Checkpoint_ClearModules();
   Restart();
   EXPECT_NE(Restore(), 1);
   EXPECT_NE(TestSupport_ReadFile(root_.path("config-test.log")).find("has 9 channels"),
             std::string::npos);
   DeviceName_Remove(GUESTMSG_DEVICE_NAME);
}

TEST_F(GuestMsgTest, RecordedBulkReadsReplayWithoutTheHandlers)
{
   const uint32_t sizes[] = {100, 3072, 4096};
   std::string reply[3];
   std::vector<uint32_t> liveEbx;
   std::vector<std::string> liveBytes;
   gMode = MONITOR_MODE_RECORDING;
   GuestMsgGuest g;
   ASSERT_TRUE(GuestMsgHarness_Open(g, kProto, true));
   for (int i = 0; i < 3; i++) {
      reply[i].assign(sizes[i], '\0');
      for (uint32_t k = 0; k < sizes[i]; k++) {
         reply[i][k] = (char)('a' + (k * 7 + i) % 26);
      }
      Post(g.channel, reply[i]);
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0) & 3, 3u);
      std::string buf(sizes[i], '\0');
      liveEbx.push_back(GuestMsgHarness_BulkStep(g, true, buf.data(), sizes[i]));
      liveBytes.push_back(buf);
      ASSERT_EQ(buf, reply[i]);
      ASSERT_EQ(GuestMsgHarness_Step(g, GUESTMSG_RECV_STATUS, 1), 1u);
   }
   RecModule *bulk = Mod(GUESTMSG_REPLAY_BULK);
   RecModule *chans = Mod(GUESTMSG_REPLAY_CHANNELS);
   ASSERT_NE(bulk, nullptr);
   ASSERT_NE(chans, nullptr);
   /* One, one and two entries of the data given; each step of command 30 noted its channel. */
   ASSERT_EQ(bulk->entries.size(), 4u);
   EXPECT_EQ(bulk->entries[0].size(), 44u + 100u);
   EXPECT_EQ(bulk->entries[1].size(), 44u + 3072u);
   EXPECT_EQ(bulk->entries[2].size(), 44u + 3072u);
   EXPECT_EQ(bulk->entries[3].size(), 44u + 1024u);
   EXPECT_FALSE(chans->changed.empty());
   for (int32_t c : chans->changed) {
      EXPECT_EQ(c, g.channel);
   }
   /* The recorder asks for the channel: a 64-byte entry of its state. */
   chans->fn(nullptr, g.channel);
   ASSERT_EQ(chans->entries.size(), 1u);
   EXPECT_EQ(chans->entries[0].size(), 64u);

   /* Replaying: the same EBX values and bytes, and no handler runs. */
   gMode = MONITOR_MODE_REPLAYING;
   gSeen.completions.clear();
   for (int i = 0; i < 3; i++) {
      std::string buf(sizes[i], '\0');
      EXPECT_EQ(GuestMsgHarness_BulkStep(g, true, buf.data(), sizes[i]), liveEbx[i]);
      EXPECT_EQ(buf, liveBytes[i]);
   }
   EXPECT_TRUE(gSeen.completions.empty());
   EXPECT_TRUE(gFailures.empty());

   /* An entry whose size does not match its piece diverges and changes nothing. */
   std::vector<uint8_t> bad = bulk->entries[0];
   bad.pop_back();
   bulk->entries.push_back(bad);
   std::string buf(100, 'z');
   uint32_t ebx = GuestMsgHarness_BulkStep(g, true, buf.data(), 100);
   EXPECT_EQ(ebx, 0x10000u);   // as the guest gave it
   EXPECT_EQ(buf, std::string(100, 'z'));
   EXPECT_EQ(gFailures.size(), 1u);

   /* A channel-state entry for channel 9 diverges and changes nothing. */
   std::vector<uint8_t> nine = chans->entries[0];
   uint32_t nineWord = 9;
   memcpy(nine.data() + MONITOR_RECORD_HEADER_SIZE, &nineWord, 4);
   chans->entries.push_back(nine);
   chans->next = 1;
   int stateBefore = GuestMsg_GetState(g.channel);
   chans->fn(nullptr, 9);
   EXPECT_EQ(gFailures.size(), 2u);
   EXPECT_EQ(GuestMsg_GetState(g.channel), stateBefore);
}

TEST_F(GuestMsgTest, FourByteStepsNoteTheirChannelAndItsRecordedStateComesBackOnReplay)
{
   gMode = MONITOR_MODE_RECORDING;
   GuestMsgGuest g;
   ASSERT_TRUE(GuestMsgHarness_Open(g, kProto, true));
   RecModule *chans = Mod(GUESTMSG_REPLAY_CHANNELS);
   ASSERT_NE(chans, nullptr);
   EXPECT_EQ(chans->changed, std::vector<int32_t>{g.channel});   // the open
   /* A 5-byte message: the size step and two payload steps, each noted. */
   ASSERT_TRUE(GuestMsgHarness_Send(g, "hello", 5));
   EXPECT_EQ(chans->changed, std::vector<int32_t>(4, g.channel));
   ASSERT_EQ(gSeen.messages.size(), 1u);
   /* The recorder asks for the channel's state after the last step. */
   chans->fn(nullptr, g.channel);
   ASSERT_EQ(chans->entries.size(), 1u);

   /* The channel goes; replaying the entry brings it back, cookies and all, without a handler. */
   gMode = 0;
   GuestMsgGuest kept = g;
   ASSERT_TRUE(GuestMsgHarness_Close(g));
   ASSERT_EQ(GuestMsg_GetState(kept.channel), GUESTMSG_STATE_FREE);
   gMode = MONITOR_MODE_REPLAYING;
   gSeen = Seen{};
   chans->fn(nullptr, kept.channel);
   EXPECT_EQ(GuestMsg_GetState(kept.channel), GUESTMSG_STATE_IDLE);
   EXPECT_TRUE(gSeen.closed.empty());
   EXPECT_TRUE(gFailures.empty());
   GuestMsgGuest wrong = kept;
   wrong.cookie1 ^= 1;
   EXPECT_EQ(GuestMsgHarness_Step(wrong, GUESTMSG_RECV_SIZE, 0), 0u);
   EXPECT_EQ(GuestMsgHarness_Step(kept, GUESTMSG_RECV_SIZE, 0), (uint32_t)GUESTMSG_STATUS_SUCCESS);
   /* The log has nothing more: the next request for the channel is a divergence-free no-op. */
   chans->fn(nullptr, kept.channel);
   EXPECT_EQ(GuestMsg_GetState(kept.channel), GUESTMSG_STATE_IDLE);
}

}  // namespace
