/*
 * toviStub_test.cpp --
 *
 *    The command channel against the scripted debug stub of the
 *    implementation-library double, loaded by the automation wrapper as a
 *    client loads it: the exact packets the stub receives, and how their
 *    replies are read.
 */

#include "lib/tovi/toviInt.h"


#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/tovi/toviDoubleTest.h"

namespace {

/* The double, connected once per test program, and its VM handle. */
class StubTest : public ::testing::Test {
protected:
   // The module and the VM handle stay for all the tests of the suite, while SetUp and TearDown
   // give each test its own channel state.
   static void SetUpTestSuite()
   {
      UserSync_Init();
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
      RuxHandle job = RuxHost_Connect(-1, 3, nullptr, 0, nullptr, nullptr, 0,
                                      RUX_INVALID_HANDLE, nullptr, nullptr);
      RuxHandle host = RUX_INVALID_HANDLE;
      // The first wait hands back the host handle that RuxVM_Open needs, so a failed connect must
      // end the setup here.
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE),
                RUX_OK);
      job = RuxVM_Open(host, "/vm/sample.qor", nullptr, nullptr);
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, RUX_PROPERTY_NONE),
                RUX_OK);
   }
   static void TearDownTestSuite() { dbl_.Remove(); }
   void SetUp() override
   {
      TOVIChannel &ch = TOVIChannelGet();
      TOVIEventQueue_InitQueue(&ch.queue);
      ch.vm = vm_;
      ch.initialized = true;
      ASSERT_EQ(TOVICommInit(nullptr), TOVI_SUCCESS);
      // The caller owns what take() returns. Emptying the record here lets each test compare
      // Commands() with its own packets alone.
      free(dbl_.take());
   }
   // The channel is closed before its queue is drained and destroyed. The position cache outlives
   // a channel, so without the reset a position read in one test could answer in the next.
   void TearDown() override
   {
      TOVIChannel &ch = TOVIChannelGet();
      TOVICommDestroy(true);
      TOVIEventQueue_DequeueAll(&ch.queue, 1);
      TOVIEventQueue_DestroyQueue(&ch.queue);
      ch.initialized = false;
      TOVIRemoteResetPosition();
   }
   std::string Commands() { return dbl_.Commands(); }

   static ToviDouble dbl_;
   static RuxHandle vm_;
};

ToviDouble StubTest::dbl_;
RuxHandle StubTest::vm_;

std::string
Hex(const char *text)
{
   // Two digits for each character and the NUL must fit, so text may have at most 127 characters.
   // For example "42" becomes "3432".
   char digits[256];
   TOVIUtilStringToHex(text, digits);
   return digits;
}

TEST_F(StubTest, MonitorCommandsAndThePositionCache)
{
   // A monitor reply is the output in hex followed by a plain OK. In the output the branch count
   // is decimal and the address after the colon is hex, hence 1234 and 0x401000 below.
   dbl_.script(("qRcmd," + Hex("position")).c_str(), (Hex("1234:401000") + "OK").c_str());
   TOVIPosition pos{};
   ASSERT_EQ(TOVIRemoteGetPosition(&pos), TOVI_SUCCESS);
   EXPECT_EQ(pos.branchCount, 1234u);
   EXPECT_EQ(pos.xip, 0x401000u);
   /* Now the monitor is not paused: the valid cache answers. */
   dbl_.script(("qRcmd," + Hex("position")).c_str(), (Hex("E00") + "OK").c_str());
   // Cleared so that the 1234 checked next can only come from the cache, not from the first call.
   pos = {};
   ASSERT_EQ(TOVIRemoteGetPosition(&pos), TOVI_SUCCESS);
   EXPECT_EQ(pos.branchCount, 1234u);
   // Without a cached position the same E00 reply reaches the caller as TOVI_NOT_PAUSED.
   TOVIRemoteResetPosition();
   EXPECT_EQ(TOVIRemoteGetPosition(&pos), TOVI_NOT_PAUSED);

   char out[TOVI_MONITOR_OUTPUT_SIZE];
   // An OK with no hex before it is a success with empty output.
   dbl_.script(("qRcmd," + Hex("int-pid 42")).c_str(), "OK");
   ASSERT_EQ(TOVICommQrcmdCommand("int-pid 42", out), TOVI_SUCCESS);
   EXPECT_STREQ(out, "");
   // Three position packets for three calls: the cache is a fallback after the stub was asked, not
   // a way to skip the packet.
   EXPECT_EQ(Commands(), "qRcmd,706f736974696f6e\nqRcmd,706f736974696f6e\n"
                         "qRcmd,706f736974696f6e\nqRcmd,696e742d706964203432\n");
}

TEST_F(StubTest, ContinueThenFetchTheReadyEvent)
{
   // This reply announces an event without carrying it; the wait then fetches it with qNoCmd; even
   // at a timeout of 0.
   dbl_.script("c", "VNonEventReady;");
   dbl_.script("qNoCmd;", "VEvent;5;10:0100");
   ASSERT_EQ(TOVIRemoteContinue(), TOVI_SUCCESS);
   TOVIEventCacheEntry e;
   ASSERT_EQ(TOVIRemoteGetEvent(0, &e), TOVI_SUCCESS);
   EXPECT_EQ(e.position.branchCount, 5u);
   EXPECT_STREQ(e.event.text, "0100");
   TOVIFreeEventText(e.event.text, e.event.length);
   /* The flag is spent: the next wait fetches nothing. */
   EXPECT_EQ(TOVIRemoteGetEvent(0, &e), TOVI_TIMEOUT);
   EXPECT_EQ(Commands(), "c\nqNoCmd;\n");

   // A bare OK is not accepted as the answer to a continue.
   dbl_.script("c", "OK");
   EXPECT_EQ(TOVIRemoteContinue(), TOVI_FAILURE);
}

TEST_F(StubTest, PlainPacketsAndAClosedChannel)
{
   dbl_.script("g", "E00");
   char *reply = nullptr;
   size_t len = 0;
   // The send succeeds whenever a reply arrives, even an error reply such as E00; the register
   // parser below is what turns it into a failure.
   ASSERT_EQ(TOVICommSyncSendCommand("g", 1, &reply, &len, 3000), TOVI_SUCCESS);
   EXPECT_STREQ(reply, "E00");
   EXPECT_EQ(len, 3u);
   uint64_t regs[16];
   EXPECT_EQ(TOVICommParseAllRegistersReply(reply, regs, nullptr), TOVI_FAILURE);
   // The length of 3 leaves out the NUL, which the size given to the release has to count.
   TOVIFreeEventText(reply, static_cast<uint32_t>(len + 1));
   // From here a send must fail before it reaches the stub, which is why Commands() below still
   // shows a single "g". TearDown closes the channel a second time.
   TOVICommDestroy(false);
   EXPECT_EQ(TOVICommSyncSendCommand("g", 1, &reply, &len, 3000), TOVI_CHANNEL_NOT_OPEN);
   EXPECT_EQ(Commands(), "g\n");
}

TEST_F(StubTest, PidGuestInfoAndPhase)
{
   dbl_.script(("qRcmd," + Hex("int-pid")).c_str(), (Hex("42") + "OK").c_str());
   uint64_t pid = 0;
   ASSERT_EQ(TOVIRemoteGetTargetPid(&pid), TOVI_SUCCESS);
   EXPECT_EQ(pid, 42u);
   dbl_.script(("qRcmd," + Hex("int-pid")).c_str(), (Hex("x") + "OK").c_str());
   EXPECT_EQ(TOVIRemoteGetTargetPid(&pid), TOVI_FAILURE);
   // The packet ends in OK, yet the E00 inside the decoded output makes the command a failure.
   dbl_.script(("qRcmd," + Hex("int-pid 7")).c_str(), (Hex("E00") + "OK").c_str());
   EXPECT_EQ(TOVIRemoteSetTargetPid(7), TOVI_FAILURE);
   dbl_.script(("qRcmd," + Hex("int-guestinfo")).c_str(), (Hex("opaque info") + "OK").c_str());
   // Room for "opaque" and its NUL only: the longer "opaque info" is cut to fit and the call still
   // succeeds.
   char info[7];
   ASSERT_EQ(TOVIRemoteGetGuestInfo(info, sizeof info), TOVI_SUCCESS);
   EXPECT_STREQ(info, "opaque");
   dbl_.script(("qRcmd," + Hex("int-guestinfo opaque")).c_str(), "OK");
   EXPECT_EQ(TOVIRemoteSetGuestInfo("opaque"), TOVI_SUCCESS);
   // Refused before anything is sent, so the expected packets below have no entry for it.
   EXPECT_EQ(TOVIRemoteSetGuestInfo(std::string(8192, 'a').c_str()), TOVI_COMMAND_TOO_LONG);
   dbl_.script(("qRcmd," + Hex("int-state 1 0")).c_str(), "OK");
   EXPECT_EQ(TOVIRemoteSetPhase(1, 0), TOVI_SUCCESS);
   EXPECT_EQ(Commands(), "qRcmd," + Hex("int-pid") + "\nqRcmd," + Hex("int-pid") +
                            "\nqRcmd," + Hex("int-pid 7") + "\nqRcmd," + Hex("int-guestinfo") +
                            "\nqRcmd," + Hex("int-guestinfo opaque") + "\nqRcmd," +
                            Hex("int-state 1 0") + "\n");
}

// At namespace scope, so that the callback lambda can count without a capture.
int gLostConnections;

TEST_F(StubTest, PowerOffIsALostConnection)
{
   auto setPower = reinterpret_cast<RuxImplDoubleSetPowerStateFn>(
      PlatDynLib_GetProc(dbl_.module, "RuxImplDouble_SetPowerState"));
   ASSERT_NE(setPower, nullptr);
   TOVIChannel &ch = TOVIChannelGet();
   ch.callbacks.lostQorConnection = [] { gLostConnections++; };
   gLostConnections = 0;
   // Only state 2 counts as a loss, and only while the channel is not going live itself.
   struct Case {
      int32_t state;
      bool goingLive;
      int lost;
   } cases[] = {{8, false, 0}, {2, false, 1}, {2, true, 0}, {1, false, 0}};
   for (const Case &c : cases) {
      setPower(c.state);
      ch.goingLive = c.goingLive;
      gLostConnections = 0;
      TOVIPowerStateCallback(vm_, 5, RUX_INVALID_HANDLE, nullptr);
      // For state 2 both notifications together must report one loss, not two.
      TOVIPowerStateCallback(vm_, 23, RUX_INVALID_HANDLE, nullptr);
      EXPECT_EQ(gLostConnections, c.lost) << c.state;
   }
   // SetUp does not reset these fields or the double's power state, so they are put back for the
   // tests that follow.
   ch.goingLive = false;
   ch.callbacks.lostQorConnection = nullptr;
   setPower(0);
}

TEST_F(StubTest, EventsPushedFromTheStubsThreadDuringContinues)
{
   // Unlike VNonEventReady, this reply promises no event to fetch, so each wait below depends on
   // the push.
   dbl_.script("c", "VNonEvent;");
   constexpr int kEvents = 20;
   for (int i = 0; i < kEvents; i++) {
      ASSERT_EQ(TOVIRemoteContinue(), TOVI_SUCCESS);
      // The \x02 escape ends at V because V is not a hex digit; a letter from A to F there would
      // be read as part of it.
      std::string packet = "\x02VEvent;" + std::to_string(i) + ";401000:0100";
      /* Every other blob ends without its NUL. */
      size_t size = packet.size() + (i % 2 == 0 ? 1 : 0);
      // For i = 0 the blob is 22 bytes with its NUL, for i = 1 it is 21 without. The text and its
      // length of 5, NUL counted, must come out the same.
      dbl_.push(reinterpret_cast<const uint8_t *>(packet.c_str()), static_cast<int32_t>(size));
      TOVIEventCacheEntry e;
      ASSERT_EQ(TOVIRemoteGetEvent(30000, &e), TOVI_SUCCESS) << i;
      EXPECT_EQ(e.position.branchCount, static_cast<uint64_t>(i));
      EXPECT_STREQ(e.event.text, "0100");
      EXPECT_EQ(e.event.length, 5u);
      TOVIFreeEventText(e.event.text, e.event.length);
   }
   dbl_.join();
   EXPECT_TRUE(TOVIChannelGet().attachReported.load());
   // Twenty continues and no qNoCmd: pushed events reach the queue without a fetch.
   std::string expected;
   for (int i = 0; i < kEvents; i++) {
      expected += "c\n";
   }
   EXPECT_EQ(Commands(), expected);
}

} // namespace
