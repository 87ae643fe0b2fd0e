/*
 * toviComm_test.cpp --
 *
 *    The command channel's parts that need no debug stub: the wait's
 *    passes, the stub's event blobs and signals, the acknowledgement of
 *    execution packets, the automation error mapping, and a closed channel.
 */

#include "lib/tovi/toviInt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"

namespace {

// The callbacks installed by SetUp capture nothing and record their calls in these globals, which
// SetUp resets before each test.
int gEventAvailable;
int gLost;
int gGoingLive;
int gAttach;
std::string gAttachText;
uint32_t gAttachLength;

// The channel is one object for the whole process, so state would leak from test to test. SetUp
// resets the fields these tests depend on, and nothing here opens the channel.
class CommTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      UserSync_Init();
      TOVIChannel &ch = TOVIChannelGet();
      TOVIEventQueue_InitQueue(&ch.queue);
      // driverIncompatible stays null, so signal 1 could reach only the log message.
      ch.callbacks = TOVICallbacks{};
      ch.callbacks.eventAvailable = [] { gEventAvailable++; };
      ch.callbacks.lostQorConnection = [] { gLost++; };
      ch.callbacks.guestGoingLive = [] { gGoingLive++; };
      ch.callbacks.attach = [](int, TOVIRawEvent *e, void *) {
         gAttach++;
         gAttachText = e->text;
         gAttachLength = e->length;
      };
      ch.direction = TOVI_DIRECTION_FORWARD;
      ch.goingLive = false;
      ch.attachReported = false;
      ch.cancelRequest = false;
      gEventAvailable = gLost = gGoingLive = gAttach = 0;
      gAttachText.clear();
   }
   void TearDown() override
   {
      TOVIChannel &ch = TOVIChannelGet();
      // The queue is emptied before it is destroyed, so events a test left behind are released.
      TOVIEventQueue_DequeueAll(&ch.queue, 1);
      TOVIEventQueue_DestroyQueue(&ch.queue);
      ch.callbacks = TOVICallbacks{};
   }
   std::vector<std::string> Drain()
   {
      std::vector<std::string> texts;
      void *b;
      uint32_t l;
      while (TOVIEventQueue_Dequeue(&TOVIChannelGet().queue, &b, &l) == TOVI_SUCCESS) {
         // A queued length counts the NUL, so the last counted byte has to be zero. The string is
         // built from l - 1 bytes, which would also reveal a NUL inside the text.
         EXPECT_EQ(static_cast<char *>(b)[l - 1], '\0');
         texts.emplace_back(static_cast<char *>(b), l - 1);
         TOVIFreeEventText(static_cast<char *>(b), l);
      }
      return texts;
   }
};

TEST_F(CommTest, WaitWithTimeOutZeroSpinsThenYields)
{
   TOVICommWaitStats stats{};
   TOVICommSetWaitStats(&stats);
   TOVIRawEvent e{};
   EXPECT_EQ(TOVICommWaitForEvent(0, &e), TOVI_TIMEOUT);
   // Has to run before the test returns, because stats lives on this stack frame.
   TOVICommSetWaitStats(nullptr);
   // With timeout 0, r is 1 and last is 250. Passes 0 to 250 make 251, passes 200 to 249 yield,
   // and pass 250 is the last one, so nothing sleeps.
   EXPECT_EQ(stats.passes, 251);
   EXPECT_EQ(stats.yields, 50);
   EXPECT_EQ(stats.sleeps, 0);
}

TEST_F(CommTest, WaitReturnsAQueuedEventAndHonoursCancel)
{
   char *t = strdup("VSAEvent;");
   // The length 10 is the 9 characters of the text and its NUL.
   TOVIEventQueue_Enqueue(&TOVIChannelGet().queue, t, 10);
   TOVIRawEvent e{};
   ASSERT_EQ(TOVICommWaitForEvent(0, &e), TOVI_SUCCESS);
   EXPECT_STREQ(e.text, "VSAEvent;");
   EXPECT_EQ(e.length, 10u);
   TOVIFreeEventText(e.text, e.length);

   TOVIEventQueue_Enqueue(&TOVIChannelGet().queue, strdup("x"), 2);
   TOVIChannelGet().cancelRequest = true;
   // The cancel wins over the waiting event, and the empty queue afterwards shows that the event
   // was consumed and not left behind.
   EXPECT_EQ(TOVICommWaitForEvent(0, &e), TOVI_REVERSE_CANCELED);
   EXPECT_TRUE(Drain().empty());
}

TEST_F(CommTest, EventBlobs)
{
   // The cases cover a NUL that cuts off trailing bytes, a text that ends with the blob, a signal
   // byte without text, an empty blob, and an unknown signal that queues nothing.
   struct Case {
      std::vector<uint8_t> blob;
      std::vector<std::string> queued;
   } cases[] = {
      {{2, 'V', 'S', 'A', 'E', 'v', 'e', 'n', 't', ';', 0, 'j', 'u', 'n', 'k'}, {"VSAEvent;"}},
      {{2, 'V', 'S', 'A', 'E', 'v', 'e', 'n', 't', ';', 'x'}, {"VSAEvent;x"}},
      {{2}, {""}},
      {{}, {}},
      {{7, 'a'}, {}},
   };
   for (const Case &c : cases) {
      /* An exact-size block: nothing past the blob may be read. */
      std::unique_ptr<uint8_t[]> exact(new uint8_t[c.blob.empty() ? 1 : c.blob.size()]);
      // The data pointer of an empty vector may be null, and memcpy must not be given one even for
      // zero bytes.
      if (!c.blob.empty()) {
         memcpy(exact.get(), c.blob.data(), c.blob.size());
      }
      TOVICommHandleStubBlob(exact.get(), c.blob.size());
      EXPECT_EQ(Drain(), c.queued);
   }
}

TEST_F(CommTest, AttachCallbackGetsTheFirstEventOnceWithoutItsHeader)
{
   std::string packet = std::string("\x02") + "VEvent;12;3f:0100";
   // packet.size() leaves out the string's own NUL, so the handler has to stop at the blob's end.
   TOVICommHandleStubBlob(reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
   TOVICommHandleStubBlob(reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
   EXPECT_EQ(gAttach, 1);
   EXPECT_EQ(gAttachText, "0100");
   // The 5 is made up of "0100" and its NUL; the header "VEvent;12;3f:" is gone.
   EXPECT_EQ(gAttachLength, 5u);
   // Both events are announced and queued, though only the first one reached the attach callback.
   EXPECT_EQ(gEventAvailable, 2);
   EXPECT_EQ(Drain().size(), 2u);
   /* In the reverse direction the event is queued but not announced. */
   TOVIChannelGet().direction = TOVI_DIRECTION_REVERSE;
   TOVICommHandleStubBlob(reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
   EXPECT_EQ(gEventAvailable, 2);
   EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(CommTest, SignalsZeroAndOneAreIgnoredWhileGoingLive)
{
   const uint8_t zero[] = {0};
   TOVICommHandleStubBlob(zero, 1);
   EXPECT_EQ(gGoingLive, 1);
   TOVIChannelGet().goingLive = true;
   // Capturing starts after the first signal, so the count of 2 below stands for one ignored
   // signal 0 and one ignored signal 1.
   LogCapture log;
   TOVICommHandleStubBlob(zero, 1);
   const uint8_t one[] = {1};
   TOVICommHandleStubBlob(one, 1);
   EXPECT_EQ(gGoingLive, 1);
   EXPECT_EQ(log.Count("Ignoring signal.\n"), 2u);
   /* A dropped message while going live is no lost connection. */
   TOVICommMessageDropped();
   EXPECT_EQ(gLost, 0);
   TOVIChannelGet().goingLive = false;
   TOVICommMessageDropped();
   EXPECT_EQ(gLost, 1);
}

TEST_F(CommTest, ExecAcknowledgement)
{
   // The fourth case lacks the semicolon and is refused. The second sets the ready mark but is not
   // announced, because the direction is reverse.
   struct Case {
      const char *reply;
      int result;
      int direction;
      int announced;
      bool ready;
   } cases[] = {
      {"VNonEventReady;", 0, TOVI_DIRECTION_FORWARD, 1, true},
      {"VNonEventReady;", 0, TOVI_DIRECTION_REVERSE, 0, true},
      {"VNonEvent;", 0, TOVI_DIRECTION_FORWARD, 0, false},
      {"VNonEvent", 1, TOVI_DIRECTION_FORWARD, 0, false},
      {"OK", 1, TOVI_DIRECTION_FORWARD, 0, false},
   };
   for (const Case &c : cases) {
      TOVIChannel &ch = TOVIChannelGet();
      ch.eventReady = false;
      ch.direction = c.direction;
      gEventAvailable = 0;
      EXPECT_EQ(TOVICommHandleExecReply(c.reply), c.result) << c.reply;
      EXPECT_EQ(gEventAvailable, c.announced) << c.reply;
      EXPECT_EQ(ch.eventReady.load(), c.ready) << c.reply;
   }
   // SetUp does not reset eventReady, so the test clears it on the shared channel itself.
   TOVIChannelGet().eventReady = false;
}

TEST_F(CommTest, ErrorMappingAndClosedChannel)
{
   EXPECT_EQ(TOVICommMapRuxError(RUX_OK), 0);
   EXPECT_EQ(TOVICommMapRuxError(23001), 14);
   EXPECT_EQ(TOVICommMapRuxError(23002), 16);
   EXPECT_EQ(TOVICommMapRuxError(23003), 15);
   // Bits above the code make the value unknown to the switch, so it maps to the general failure.
   EXPECT_EQ(TOVICommMapRuxError(23003ull | (1ull << 32)), 1);
   EXPECT_EQ(TOVICommMapRuxError(13003), 1);
   char *reply = nullptr;
   size_t len = 0;
   EXPECT_EQ(TOVICommSendCommand(1, "g", &reply, &len), TOVI_CHANNEL_NOT_OPEN);
   EXPECT_EQ(TOVICommSendExecCommand("c", 1), TOVI_CHANNEL_NOT_OPEN);
   /* A monitor command before the library is initialised. */
   EXPECT_EQ(TOVICommQrcmdCommand("int-pid", nullptr), TOVI_NOT_INITIALIZED);
   TOVIChannelGet().initialized = true;
   // One character over the limit fails the length check before the channel is tried. With 4092
   // characters the command gets as far as the send, which finds the channel closed.
   EXPECT_EQ(TOVICommQrcmdCommand(std::string(4093, 'a').c_str(), nullptr), TOVI_FAILURE);
   EXPECT_EQ(TOVICommQrcmdCommand(std::string(4092, 'a').c_str(), nullptr),
             TOVI_CHANNEL_NOT_OPEN);
   TOVIChannelGet().initialized = false;
}

} // namespace

namespace {

TEST_F(CommTest, GetEventParsesTheQueuedPacket)
{
   // The length 17 is the 16 characters of the packet and its NUL.
   TOVIEventQueue_Enqueue(&TOVIChannelGet().queue, strdup("VEvent;5;10:0100"), 17);
   TOVIEventCacheEntry e;
   ASSERT_EQ(TOVIRemoteGetEvent(0, &e), 0);
   EXPECT_EQ(e.kind, 1u);
   EXPECT_EQ(e.position.branchCount, 5u);
   // The second header field is read as hexadecimal, so "10" is 0x10.
   EXPECT_EQ(e.position.xip, 0x10u);
   EXPECT_STREQ(e.event.text, "0100");
   TOVIFreeEventText(e.event.text, e.event.length);

   LogCapture log;
   // Without the colon there is no event body, so the header is refused and no text is handed out.
   TOVIEventQueue_Enqueue(&TOVIChannelGet().queue, strdup("VEvent;5;10"), 12);
   EXPECT_EQ(TOVIRemoteGetEvent(0, &e), 1);
   EXPECT_EQ(e.event.text, nullptr);
   EXPECT_TRUE(log.Has("Problem processing TOVI event header.\n"));
   // The refused packet was consumed, so the next call times out. A timeout leaves no failure
   // message in the log.
   EXPECT_EQ(TOVIRemoteGetEvent(0, &e), TOVI_TIMEOUT);
   EXPECT_FALSE(log.Has("Failed to get an event from TOVIComm.\n"));
}

TEST_F(CommTest, PositionCacheAnswersWhenTheQueryFails)
{
   TOVIRemoteResetPosition();
   TOVIPosition pos{1, 1};
   /* Not initialised: the query fails, and an unset cache cannot answer. */
   EXPECT_EQ(TOVIRemoteGetPosition(&pos), TOVI_NOT_INITIALIZED);
   // With a position in the cache the call succeeds although the query still fails.
   TOVIChannelGet().positionCache = {100, 0x401000};
   ASSERT_EQ(TOVIRemoteGetPosition(&pos), 0);
   EXPECT_EQ(pos.branchCount, 100u);
   EXPECT_EQ(pos.xip, 0x401000u);
   TOVIRemoteResetPosition();
   // With no budget the result is a timeout. With a budget, the reason the query failed comes back
   // instead.
   EXPECT_EQ(TOVIRemoteWaitForPosition(0, &pos), TOVI_TIMEOUT);
   EXPECT_EQ(TOVIRemoteWaitForPosition(10000, &pos), TOVI_NOT_INITIALIZED);
}

} // namespace
