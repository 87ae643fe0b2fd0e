/*
 * toviReverse_test.cpp --
 *
 *    Reverse execution against the replay model of the implementation-
 *    library double: a recording with checkpoints under its snapshot,
 *    replays restarted at a checkpoint, each "c" running to the next
 *    recorded event or to the armed stop. Reverse continues are checked
 *    against a brute-force oracle over generated recordings; then the
 *    caches, the final phase, the revert's retries, cancellation, the
 *    monitor and the checkpoint list.
 */

#include "lib/tovi/toviInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/tovi/toviSessionTest.h"
#include "testsupport/logCapture.h"

namespace {

using ToviSession::Monitor;
using ToviSession::Output;

// Atomic because a reverse continue runs on a thread of its own: the callbacks can be called there
// while the test thread reads the counters. SetUp puts all three back to their starting values.
std::atomic<int> likelyCalls{0};
std::atomic<bool> likelyAnswer{true};
std::atomic<int> discoveredCalls{0};

// The answer decides how a reverse continue ends. With true the guest is replayed up to the event
// in a final phase; with false the event is delivered and the guest stays where discovery left it.
bool
LikelyToBreak(TOVIRawEvent *)
{
   likelyCalls++;
   return likelyAnswer.load();
}

void
EventDiscovered(TOVIRawEvent *)
{
   discoveredCalls++;
}

// Ties one address to each branch count, so a position can be worked out from its count alone:
// Xip(120) is 0x400000 + 1920 = 0x400780.
uint64_t
Xip(uint64_t branchCount)
{
   return 0x400000 + branchCount * 16;
}

class ReverseExecTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      UserSync_Init();
      // An ASSERT inside a helper returns from that helper alone. The wrapper makes its failure
      // end the caller too, here before TOVI_Init runs without the double in place.
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
      ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
      ASSERT_EQ(TOVI_Terminate(), TOVI_SUCCESS);
   }
   static void TearDownTestSuite() { dbl_.Remove(); }
   void SetUp() override
   {
      dbl_.reset();
      dbl_.resetReplay();
      // take() and trace() hand over malloc'ed text that the caller must free. Calling them just
      // to free the result drops whatever an earlier test left recorded.
      free(dbl_.take());
      free(dbl_.trace());
      ToviSession::ScriptBasics(dbl_);
      // RevertTranscript expects these two answers to be written back during a revert, as "int-pid
      // 42" and "int-guestinfo guest-v1".
      dbl_.script(Monitor("int-pid").c_str(), Output("42").c_str());
      dbl_.script(Monitor("int-guestinfo").c_str(), Output("guest-v1").c_str());
      likelyCalls = 0;
      likelyAnswer = true;
      discoveredCalls = 0;
   }
   void TearDown() override
   {
      // The hold is lifted first. A test that stops on a fatal assertion may leave a thread held
      // inside RuxVM_BeginReplay, and that thread has to get out before the join below can finish.
      dbl_.holdBeginReplay(0);
      TOVIReverseSetThreadCreationFails(false);
      TOVI_Terminate();
      dbl_.join();
      dbl_.reset();
      dbl_.resetReplay();
   }

   /* The recording's snapshot "rec1" at branch count 10, session "s1". */
   RuxHandle Root() { return dbl_.addSnapshot(RUX_INVALID_HANDLE, "rec1", "s1", 10, Xip(10), 1, 0); }
   // The closing 1 and 0 are what make a snapshot count as a checkpoint: CheckpointListAndNames
   // passes 1, 3 and 0, 0 instead and expects those snapshots to be left out. The session name
   // must be the recording's, "s1".
   RuxHandle Checkpoint(RuxHandle parent, const char *name, uint64_t bc)
   {
      return dbl_.addSnapshot(parent, name, "s1", int64_t(bc), int64_t(Xip(bc)), 1, 0);
   }
   /* The recording, a checkpoint "cp" at 100, an event at 120, the client at 200. */
   void OneCheckpointAt200()
   {
      Checkpoint(Root(), "cp", 100);
      Event(120);
      ASSERT_NO_FATAL_FAILURE(StartAt(200));
   }
   // The body carries the branch count, so a delivered "body120" tells which recorded event it
   // came from.
   void Event(uint64_t bc)
   {
      dbl_.recordEvent(bc, Xip(bc), ("body" + std::to_string(bc)).c_str());
   }
   /* A stopped session with the client and the replay at branch count bc. */
   void StartAt(uint64_t bc)
   {
      TOVICallbacks callbacks{};
      callbacks.likelyToBreak = LikelyToBreak;
      callbacks.eventDiscovered = EventDiscovered;
      ASSERT_NO_FATAL_FAILURE(ToviSession::StartStopped(dbl_, &callbacks));
      // Client and replay start at the same position, so a test begins with the guest where the
      // client believes it to be. The reverse continues then move the two apart.
      TOVICoreGet().clientPosition = {bc, Xip(bc)};
      dbl_.setReplayPosition(bc, Xip(bc));
      ASSERT_EQ(TOVI_SetExecutionDirection(TOVI_DIRECTION_REVERSE), TOVI_SUCCESS);
      // Start-up traffic is dropped here, so the counts and searches in a test see what its own
      // calls caused.
      free(dbl_.take());
      free(dbl_.trace());
   }
   /* One reverse continue and its event: the result, and the body when 0. */
   int ReverseContinue(std::string *body)
   {
      int result = TOVI_ExecContinue(0);
      if (result != TOVI_SUCCESS) {
         // The offset keeps a refused start apart from an error that arrives in place of the
         // event. A plain TOVI_FAILURE from this helper therefore means the continue was accepted
         // and failed later.
         return 100 + result;
      }
      char *text = nullptr;
      size_t length = 0;
      int direction = -1;
      result = TOVI_GetNextRawEvent(&text, &length, &direction, -1);
      if (result == TOVI_SUCCESS) {
         *body = std::string(text, length);
         // The text belongs to the library and goes back with its length, after the copy into
         // body. On failure body keeps its old value.
         TOVI_FreeRawEvent(text, length);
      }
      return result;
   }
   static size_t Count(const std::string &text, const std::string &what)
   {
      size_t n = 0;
      // The search resumes one character after the start of a match, so overlapping matches count
      // separately: "aa" is found twice in "aaa".
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
         n++;
      }
      return n;
   }

   // Shared by the whole suite because the suite-level setup is static. That is why SetUp and
   // TearDown both reset it.
   static ToviDouble dbl_;
};

ToviDouble ReverseExecTest::dbl_;

TEST(CheckpointIndex, LastAtOrBefore)
{
   std::vector<TOVICheckpoint> list = {
      {nullptr, {10, 0x100}, 0}, {nullptr, {20, 0x100}, 0}, {nullptr, {30, 0x100}, 0}};
   // With strict false a checkpoint at the position itself counts; with strict true it must lie
   // before it. Equal branch counts are decided by xip: 20:0x100 lies strictly before 20:0x101,
   // which gives index 1.
   struct Case {
      TOVIPosition at;
      bool strict;
      int index;
   } cases[] = {
      {{5, 0}, false, -1},       /* before every checkpoint: none */
      {{5, 0}, true, -1},
      {{10, 0x100}, false, 0},   /* at the first */
      {{10, 0x100}, true, -1},   /* strictly before the first: none (not the second) */
      {{15, 0}, true, 0},
      {{20, 0x100}, true, 0},
      {{20, 0x100}, false, 1},
      {{20, 0x101}, true, 1},
      {{99, 0}, true, 2},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TOVIFindCheckpointIndex(list.data(), list.size(), c.at, c.strict), c.index)
         << c.at.branchCount << ":" << c.at.xip << " strict " << c.strict;
   }
   EXPECT_EQ(TOVIFindCheckpointIndex(nullptr, 0, {50, 0}, false), -1);
}

TEST_F(ReverseExecTest, CheckpointListAndNames)
{
   RuxHandle root = Root();
   RuxHandle a = Checkpoint(root, "a", 300);
   Checkpoint(root, "b", 100);
   Checkpoint(a, "c", 200);                          /* below a, reached breadth first */
   // This snapshot and the ones named "other" and "dead" each differ from a checkpoint in one
   // respect: the last argument, the session, and the argument before the last. Their counts of
   // 150, 170 and 180 would put them in the middle of the list if they were let in.
   RuxHandle shot = dbl_.addSnapshot(root, "shot", "s1", 150, 0, 1, 3);
   Checkpoint(shot, "under-shot", 160);              /* left out with its parent */
   dbl_.addSnapshot(root, "other", "s2", 170, 0, 1, 0);
   dbl_.addSnapshot(root, "dead", "s1", 180, 0, 0, 0);
   Checkpoint(root, "b", 400);                       /* a second "b" */
   ASSERT_NO_FATAL_FAILURE(StartAt(500));

   std::vector<TOVICheckpoint> list;
   ASSERT_EQ(TOVIRemoteListCheckpoints(TOVICoreGet().recording, &list), TOVI_SUCCESS);
   std::vector<std::string> names;
   for (const TOVICheckpoint &c : list) {
      names.push_back(c.name);
   }
   // The order is by branch count, 10, 100, 200, 300, 400, and not the order of the walk, which
   // meets "a" at 300 before "c" at 200. Both snapshots named "b" stay in the list.
   EXPECT_EQ(names, (std::vector<std::string>{"rec1", "b", "c", "a", "b"}));
   EXPECT_EQ(list[2].position.branchCount, 200u);
   EXPECT_EQ(list[2].position.xip, Xip(200));
   TOVIRemoteFreeCheckpoints(&list);
   EXPECT_TRUE(list.empty());

   RuxHandle found = RUX_INVALID_HANDLE;
   EXPECT_EQ(TOVIRemoteFindCheckpointByName(TOVICoreGet().recording, "c", &found), TOVI_SUCCESS);
   EXPECT_NE(found, RUX_INVALID_HANDLE);
   // With "b" at 100 and at 400 the lookup reports the duplicate instead of choosing one of them.
   EXPECT_EQ(TOVIRemoteFindCheckpointByName(TOVICoreGet().recording, "b", &found),
             TOVI_DUPLICATE_CHECKPOINT);
   EXPECT_EQ(TOVIRemoteFindCheckpointByName(TOVICoreGet().recording, "under-shot", &found),
             TOVI_NO_SUCH_CHECKPOINT);
}

/*
 * Generated recordings: each reverse continue gives the nearest recorded
 * event before the client's position, and before the first one the
 * start-of-recording marker (25), with the guest reverted to the first
 * checkpoint.
 */
TEST_F(ReverseExecTest, NearestEarlierEventAgainstOracle)
{
   // A fixed seed, with the raw generator output reduced by %, gives the same recordings on each
   // run, so a failing round can be repeated.
   std::mt19937 random(131);
   for (int round = 0; round < 6; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      dbl_.resetReplay();
      RuxHandle root = Root();
      std::vector<uint64_t> used = {10};
      // Draws from lo up to but not including hi until the value is new. The list starts with the
      // root's 10, so no event shares a position with a checkpoint or another event. At most nine
      // values are drawn from 189, so the loop ends quickly.
      auto fresh = [&](uint64_t lo, uint64_t hi) {
         for (;;) {
            uint64_t v = lo + random() % (hi - lo);
            if (std::find(used.begin(), used.end(), v) == used.end()) {
               used.push_back(v);
               return v;
            }
         }
      };
      int checkpoints = int(random() % 4);
      for (int i = 0; i < checkpoints; i++) {
         Checkpoint(root, ("cp" + std::to_string(i)).c_str(), fresh(11, 200));
      }
      std::vector<uint64_t> events;
      // Zero events is a wanted case: the first continue must then give the start-of-recording
      // marker at once.
      int n = int(random() % 7);
      for (int i = 0; i < n; i++) {
         events.push_back(fresh(11, 200));
         Event(events.back());
      }
      // The model received the events in random order; the oracle's binary search needs them
      // ascending.
      std::sort(events.begin(), events.end());
      ASSERT_NO_FATAL_FAILURE(StartAt(250));

      uint64_t client = 250;
      for (;;) {
         std::string body;
         int result = ReverseContinue(&body);
         // Finds the first event at or after the client, so the one before it is the nearest
         // strictly earlier. With events 50 and 120 and the client at 120 it points at 120 and
         // expects 50; with the client at 50 it is begin(), and the marker is due. The event the
         // client stands on is thus not expected again.
         auto it = std::lower_bound(events.begin(), events.end(), client);
         if (it == events.begin()) {
            ASSERT_EQ(result, TOVI_START_OF_RECORDING) << "client at " << client;
            /* The final phase put the guest at the first checkpoint, the recording's start. */
            std::string trace = dbl_.Trace();
            EXPECT_NE(trace.find("RuxVM_BeginReplay 0x7200 '-s vassert.enabled=FALSE' at 'rec1'"),
                      std::string::npos) << trace;
            EXPECT_EQ(TOVICoreGet().clientPosition.branchCount, 10u);
            break;
         }
         ASSERT_EQ(result, TOVI_SUCCESS) << "client at " << client;
         EXPECT_EQ(body, "body" + std::to_string(*(it - 1))) << "client at " << client;
         client = *(it - 1);
         EXPECT_EQ(TOVICoreGet().clientPosition.branchCount, client);
      }
      // The session and its thread must be finished before the next round resets the replay model
      // they use.
      TOVI_Terminate();
      dbl_.join();
   }
}

TEST_F(ReverseExecTest, CachedEventsNeedNoRevertAndUnlikelyBreaksMoveNothing)
{
   RuxHandle root = Root();
   Checkpoint(root, "cp", 100);
   Event(50);
   Event(120);
   Event(140);
   ASSERT_NO_FATAL_FAILURE(StartAt(200));
   likelyAnswer = false;
   std::string body;
   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   EXPECT_EQ(body, "body140");
   // Reading the trace also empties it; the count of 0 after the second continue depends on that.
   std::string first = dbl_.Trace();
   EXPECT_EQ(Count(first, "RuxVM_BeginReplay"), 1u) << "one discovery revert, no final phase";
   // The replay runs from the checkpoint at 100 towards the client at 200, so it meets 120 and 140
   // but not 50.
   EXPECT_EQ(discoveredCalls.load(), 2) << "both events after the checkpoint were discovered";

   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   EXPECT_EQ(body, "body120");
   EXPECT_EQ(Count(dbl_.Trace(), "RuxVM_BeginReplay"), 0u) << "served from the cache";
   // The callback was asked once for each delivered event, also for the one from the cache.
   EXPECT_EQ(likelyCalls.load(), 2);
}

TEST_F(ReverseExecTest, LikelyBreakRunsFinalPhaseToTheEvent)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   std::string body;
   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   EXPECT_EQ(body, "body120");
   std::string commands = dbl_.Commands();
   // In the command stream "int-state 2 0" marks the final phase, while a discovery revert sends
   // "int-state 1 0".
   std::string finalPhase = Monitor("int-state 2 0") + "\n";
   std::string stop = Monitor("stopat 120:" + std::string([] {
                         char x[32];
                         snprintf(x, sizeof x, "%" PRIx64, Xip(120));
                         return std::string(x);
                      }())) + "\n";
   size_t at = commands.find(finalPhase);
   ASSERT_NE(at, std::string::npos) << commands;
   // The search starts at the final phase's command, so the stop at 120:400780 has to be armed
   // after it. Discovery arms its stop at the client's position instead.
   EXPECT_NE(commands.find(stop, at), std::string::npos) << commands;
   // One replay for discovery and one for the final phase, both from "cp".
   EXPECT_EQ(Count(dbl_.Trace(), "RuxVM_BeginReplay 0x7200 '-s vassert.enabled=FALSE' at 'cp'"),
             2u);
}

TEST_F(ReverseExecTest, BreakpointChangeFlushesTheCaches)
{
   RuxHandle root = Root();
   Checkpoint(root, "cp", 100);
   Event(120);
   Event(140);
   ASSERT_NO_FATAL_FAILURE(StartAt(200));
   likelyAnswer = false;
   std::string body;
   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   // The answer has to be scripted before the call that sends this packet.
   dbl_.script("Z1,401234,1", "OK");
   ASSERT_EQ(TOVI_SetBreakpoint(0x401234), TOVI_SUCCESS);
   free(dbl_.trace());
   LogCapture log;
   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   EXPECT_EQ(body, "body120");
   EXPECT_NE(log.Text().find("Breakpoints/watchpoints have changed since last reverse exec. "
                             "Invalidating the event caches."),
             std::string::npos);
   // Without the breakpoint change this count would be 0, as the event at 120 was already cached
   // by the first continue.
   EXPECT_EQ(Count(dbl_.Trace(), "RuxVM_BeginReplay"), 1u) << "discovered again";
}

/* The revert saves and restores the guest information and pid, and installs the breakpoints again. */
TEST_F(ReverseExecTest, RevertTranscript)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   dbl_.script("Z1,401234,1", "OK");
   ASSERT_EQ(TOVI_SetBreakpoint(0x401234), TOVI_SUCCESS);
   likelyAnswer = false;
   // Drops the Z1 packet sent by TOVI_SetBreakpoint itself, so the one found below comes from the
   // revert.
   free(dbl_.take());
   std::string body;
   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   std::string commands = dbl_.Commands();
   // The guest information and pid are read before the state changes and written back afterwards.
   // The stop is the client's position, 200:400c80, and is armed before the breakpoint goes in;
   // "c" comes last, once everything is in place.
   std::vector<std::string> order = {
      Monitor("int-guestinfo"), Monitor("int-pid"), Monitor("int-manual on"),
      Monitor("int-state 1 0"), Monitor("int-pid 42"), Monitor("stopat 200:" + [] {
         char x[32];
         snprintf(x, sizeof x, "%" PRIx64, Xip(200));
         return std::string(x);
      }()),
      "Z1,401234,1", Monitor("int-guestinfo guest-v1"), "c"};
   size_t at = 0;
   for (const std::string &c : order) {
      size_t next = commands.find(c, at);
      ASSERT_NE(next, std::string::npos) << c << " after " << at << " in\n" << commands;
      // Each search begins behind the previous match. This enforces the order yet allows other
      // commands in between.
      at = next + c.size();
   }
}

TEST_F(ReverseExecTest, FailingReplaysAreRetriedFiveTimes)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   dbl_.failBeginReplay(5);
   LogCapture log;
   std::string body;
   EXPECT_EQ(ReverseContinue(&body), TOVI_FAILURE) << "no event: the revert failed";
   // Five attempts give four messages, since the first attempt is not a retry.
   EXPECT_EQ(Count(log.Text(), "Retrying call to RuxVM_BeginReplay()."), 4u);
   EXPECT_EQ(Count(dbl_.Trace(), "RuxVM_BeginReplay"), 5u);
   EXPECT_NE(log.Text().find("TOVIReverseRevert() failed with 1."), std::string::npos);
}

/* Waits, with a generous bound, until a replay is held inside RuxVM_BeginReplay. */
bool
WaitForHeldReplay(ToviDouble &dbl)
{
   // The steady clock keeps the bound independent of changes to the system time. On a timeout the
   // caller gets false and can fail its test instead of hanging.
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (dbl.beginReplayWaiting() == 0) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

TEST_F(ReverseExecTest, CancelDuringRevertPowersOff)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   dbl_.holdBeginReplay(1);
   LogCapture log;
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   // The interrupt has to arrive while the revert is inside RuxVM_BeginReplay, so the test waits
   // for that point and lifts the hold only after the interrupt.
   ASSERT_TRUE(WaitForHeldReplay(dbl_));
   EXPECT_EQ(TOVI_Interrupt(0), TOVI_REVERSE_RUNNING);
   dbl_.holdBeginReplay(0);
   char *text = nullptr;
   size_t length = 0;
   // Waiting without a limit lets the canceled reversal finish before the log and trace are
   // examined.
   EXPECT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, -1), TOVI_FAILURE);
   EXPECT_NE(log.Text().find("Reversal canceled in TOVIReverseRevert()."), std::string::npos);
   EXPECT_NE(log.Text().find("Leaving early because reversal was canceled."), std::string::npos);
   std::string trace = dbl_.Trace();
   EXPECT_EQ(Count(trace, "RuxVM_BeginReplay"), 1u) << "no attempt after the cancel";
   EXPECT_NE(trace.find("RuxVM_PowerOff 0"), std::string::npos) << trace;
   // A request left set would carry over to the next reverse continue.
   EXPECT_FALSE(TOVIChannelGet().cancelRequest.load());
}

TEST_F(ReverseExecTest, DeliveryTimesOutWhileTheThreadHoldsTheMonitor)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   dbl_.holdBeginReplay(1);
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   ASSERT_TRUE(WaitForHeldReplay(dbl_));
   char *text = nullptr;
   size_t length = 0;
   // The timeout ends this wait but not the reverse execution: the later unlimited wait still
   // receives body120.
   EXPECT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 100), TOVI_TIMEOUT);
   EXPECT_EQ(TOVI_ExecContinue(0), TOVI_WRONG_STATE) << "one reverse execution at a time";
   dbl_.holdBeginReplay(0);
   ASSERT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, -1), TOVI_SUCCESS);
   EXPECT_EQ(std::string(text, length), "body120");
   TOVI_FreeRawEvent(text, length);
}

TEST_F(ReverseExecTest, ThreadThatCannotStartLeavesNoReverseRunning)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   TOVIReverseSetThreadCreationFails(true);
   EXPECT_EQ(TOVI_ExecContinue(0), TOVI_FAILURE);
   TOVIReverseSetThreadCreationFails(false);
   std::string body;
   // A failed start must also take back the running state, or this continue would be refused as a
   // second one.
   EXPECT_EQ(ReverseContinue(&body), TOVI_SUCCESS) << "not refused with 9";
   EXPECT_EQ(body, "body120");
}

/*
 * Forward motion after a reverse continue that left the guest elsewhere:
 * the core brings the guest to the client under its state lock with a
 * synchronous final phase.
 */
TEST_F(ReverseExecTest, ForwardContinueBringsTheGuestBackSynchronously)
{
   ASSERT_NO_FATAL_FAILURE(OneCheckpointAt200());
   // With this answer the client moves to 120 while the guest is not replayed to that point, which
   // is the mismatch the forward continue has to repair.
   likelyAnswer = false;
   std::string body;
   ASSERT_EQ(ReverseContinue(&body), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_SetExecutionDirection(TOVI_DIRECTION_FORWARD), TOVI_SUCCESS);
   free(dbl_.take());
   free(dbl_.trace());
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   // The commands are read straight after TOVI_ExecContinue returns, with no wait for an event, so
   // the final phase must have been sent within that call.
   std::string commands = dbl_.Commands();
   EXPECT_NE(commands.find(Monitor("int-state 2 0")), std::string::npos) << commands;
   EXPECT_EQ(Count(dbl_.Trace(), "RuxVM_BeginReplay"), 1u);
}

} // namespace
