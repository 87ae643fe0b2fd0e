/*
 * snapshotRoamingSpace_test.cpp --
 *
 *    Tests of the free-space guard of roaming sessions: the need estimated
 *    from the history ring, the start check's refusals, offers and the
 *    resume of a suspended session, the periodic check's warning and
 *    question for each exit behaviour, and the recording that walks the
 *    ring. The volume is a scripted list of free-space figures; the user
 *    answers through the question handler, or through a stored answer.
 */
#include "snapshot/snapshotRoamingSpace.h"

#include "snapshot/snapshotRoamingInt.h"
#include "snapshot/snapshotRoamingTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "config/config.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

const uint64_t kReserve = ROAMINGVM_SPACE_FIXED_RESERVE;

/* The volume: each read takes the next figure; the last one stays. */
std::deque<uint64_t> gVolume;
// The paths asked for, in order. HasGuard also uses their number to tell whether a check read the
// volume.
std::vector<std::string> gPaths;

// An empty script reads as 0. The last figure is not removed, so a test that sets a single one
// gives it to every later read.
uint64_t
ScriptedFreeSpace(const char *path)
{
   gPaths.push_back(path);
   uint64_t value = gVolume.empty() ? 0 : gVolume.front();
   if (gVolume.size() > 1) {
      gVolume.pop_front();
   }
   return value;
}

// What the message handlers record and the answers they give. Tests renew it after the set-up
// steps, so that only the messages of the call under test are compared.
struct Seen {
   std::vector<std::string> posts;        /* message ids, in order */
   std::vector<std::string> questions;
   std::vector<int> progress;
   std::deque<int> answers;               /* the user's, in order; none left: -1 (closed) */
};
// Global because the handlers are plain functions that receive no pointer to the fixture.
Seen gSeen;

/* The identifier of the last message of a posted or asked text. */
std::string
LastId(const char *msgId)
{
   return msgId == nullptr ? "" : msgId;
}

void
RecordPost(int, const char *msgId, const char *)
{
   gSeen.posts.push_back(LastId(msgId));
}

// Takes one answer per question: {1, 0} goes on at the first and stops at the second. The -1 of an
// empty list is neither button to the guard.
int
AnswerQuestion(const char *const *, int, const char *msgId, const char *)
{
   gSeen.questions.push_back(LastId(msgId));
   if (gSeen.answers.empty()) {
      return -1;
   }
   int a = gSeen.answers.front();
   gSeen.answers.pop_front();
   return a;
}

int
RecordProgress(const char *, const char *, int percent, bool)
{
   gSeen.progress.push_back(percent);
   return 0;
}

// Each test gets a temporary tree with a roaming master that counts no sessions and a shadow
// without history. The message handlers, the volume function and the guard belong to the process
// and not to the fixture, so TearDown has to put them back.
class SpaceGuardTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      gVolume.clear();
      gPaths.clear();
      gSeen = Seen();
      Msg_GetHandlers(&saved_);
      // Starting from a copy leaves the handlers that are not replaced here as they were; saved_
      // stays untouched for TearDown.
      MsgCallback cb = saved_;
      cb.post = RecordPost;
      cb.question = AnswerQuestion;
      cb.progress = RecordProgress;
      cb.postHook = nullptr;
      cb.questionHook = nullptr;
      cb.progressHook = nullptr;
      Msg_SetHandlers(&cb);
      RoamingVMSpaceGuard_SetFreeSpaceFunc(ScriptedFreeSpace);

      ASSERT_EQ(mkdir(root_.path("share").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(root_.path("cache").c_str(), 0700), 0);
      // The shadow lies one level below the cache root, so a test can tell which of the two
      // directories was measured.
      ASSERT_EQ(mkdir(root_.path("cache/ab").c_str(), 0700), 0);
      info_.masterPath = root_.path("share/vm.qor");
      info_.shadowPath = root_.path("cache/ab/vm.qor");
      info_.cacheRoot = root_.path("cache");
      /* A session whose place in the master's list is lost: commit and discard refuse it. */
      info_.shadowLevel = 3;
      info_.sessionIndex = -1;
      // With a count of 0 a short volume is refused without an offer; tests of the offers write a
      // count of 1.
      WriteMaster(0);
      ASSERT_TRUE(TestSupport_WriteFile(info_.shadowPath, "roamingVM.enabled = \"TRUE\"\n"));
   }
   void TearDown() override
   {
      RoamingVMSpaceGuard_Free();
      RoamingVMSpaceGuard_SetFreeSpaceFunc(nullptr);
      Msg_SetHandlers(&saved_);
      Msg_Reset(false);
      // A stored answer left behind would reply to the questions of later tests, so layers that a
      // test installed are removed.
      if (Config_LayersInstalled()) {
         Config_Exit();
      }
   }

   void WriteMaster(int sessions)
   {
      ASSERT_TRUE(TestSupport_WriteFile(
         info_.masterPath, "roamingVM.enabled = \"TRUE\"\nroamingVM.session.count = \"" +
                              std::to_string(sessions) + "\"\n"));
   }
   /* History entries in the shadow: {startup, rate, powerOffEnd, suspendEnd} each. */
   void WriteHistory(const std::vector<std::vector<uint64_t>> &entries)
   {
      // The shadow is loaded and changed, not rewritten from nothing, so its other names and the
      // entries beyond the given list stay.
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(d, info_.shadowPath.c_str(), 0));
      const char *names[4] = {ROAMINGVM_SPACE_HISTORY_STARTUP, ROAMINGVM_SPACE_HISTORY_RATE,
                              ROAMINGVM_SPACE_HISTORY_POWEROFF, ROAMINGVM_SPACE_HISTORY_SUSPEND};
      for (size_t i = 0; i < entries.size(); i++) {
         for (int v = 0; v < 4; v++) {
            Dictionary_SetPlainInt64(d, (int64_t)entries[i][v], names[v], (int)i);
         }
      }
      ASSERT_TRUE(Dictionary_Write(d, info_.shadowPath.c_str()));
      Dictionary_Destroy(d);
   }
   std::string SuspendFile() const { return root_.path("cache/ab/vm.pqss"); }
   /* Whether a guard exists: a check on a full volume asks nothing and reads the volume. */
   bool HasGuard()
   {
      size_t reads = gPaths.size();
      // The reading becomes the guard's latest sample, and the figure stays in the script, so a
      // test must set gVolume again before it measures anything else.
      gVolume = {UINT64_MAX};
      bool off;
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
      // used in a function that has one to return.
      EXPECT_FALSE(RoamingVMSpaceGuard_Check(&off));
      return gPaths.size() > reads;
   }
   int64_t History(const char *pattern, int i)
   {
      Dictionary *d = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(d, info_.shadowPath.c_str(), 0));
      // The default of -1 tells an entry value that was never written from a stored 0.
      int64_t v = Dictionary_GetPlainInt64(d, -1, pattern, i);
      Dictionary_Destroy(d);
      return v;
   }

   TempRoot root_;
   RoamingVMInfo info_{};
   MsgCallback saved_;
};

// Tests both sides of the limit: exactly the need makes a guard, one byte less is refused.
TEST_F(SpaceGuardTest, TheNeedComesFromTheUsedHistoryEntriesAndTheFixedReserve)
{
   struct Case {
      const char *what;
      std::vector<std::vector<uint64_t>> history;
      // In the second case 60 seconds at 1000 bytes give 60,000; counting the unused entry in the
      // average would give 30,000.
      uint64_t need;
   } cases[] = {
      {"no history", {}, kReserve},
      {"one entry of 1000 bytes a second beside an unused one",
       {{0, 0, 0, 0}, {0, 1000, 0, 0}}, 60000 + kReserve},
      {"averages of two entries, the larger end reserve",
       {{1000, 100, 500, 0}, {3000, 300, 100, 800}}, 2000 + 60 * 200 + 400 + kReserve},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A new shadow for each case removes the history entries of the case before.
      ASSERT_TRUE(TestSupport_WriteFile(info_.shadowPath, "roamingVM.enabled = \"TRUE\"\n"));
      WriteHistory(c.history);

      gVolume = {c.need};
      EXPECT_EQ(RoamingVMSpaceGuard_Start(&info_, 0), 0u);
      EXPECT_EQ(gPaths.back(), info_.cacheRoot);
      EXPECT_TRUE(HasGuard());
      RoamingVMSpaceGuard_Free();

      gSeen = Seen();
      gVolume = {c.need - 1};
      EXPECT_EQ(SnapshotErrorKind(RoamingVMSpaceGuard_Start(&info_, 0)), 2u);
      EXPECT_EQ(gSeen.posts, std::vector<std::string>{
                                "msg.snapshot.roamingVM.diskSpace.startInsufficient"});
      EXPECT_TRUE(gSeen.questions.empty());
      EXPECT_FALSE(HasGuard());
   }
}

// The session count of 0 is looked at before the suspend file, so the file changes nothing and the
// outcome is the plain refusal message.
TEST_F(SpaceGuardTest, WithoutSessionsInTheMasterAShortVolumeRefusesEvenASuspendedSession)
{
   ASSERT_TRUE(TestSupport_WriteFile(SuspendFile(), "state"));
   gVolume = {kReserve - 1};
   EXPECT_EQ(SnapshotErrorKind(RoamingVMSpaceGuard_Start(&info_, 1)), 2u);
   EXPECT_EQ(gSeen.posts.size(), 1u);
   EXPECT_TRUE(gSeen.questions.empty());
   EXPECT_FALSE(HasGuard());
}

TEST_F(SpaceGuardTest, WithSessionsInTheMasterASuspendedSessionMayResume)
{
   WriteMaster(1);
   ASSERT_TRUE(TestSupport_WriteFile(SuspendFile(), "state"));
   // Far below the fixed reserve, so only the suspend file can explain the guard.
   gVolume = {1000};
   EXPECT_EQ(RoamingVMSpaceGuard_Start(&info_, 3), 0u);
   EXPECT_TRUE(gSeen.posts.empty());
   EXPECT_TRUE(gSeen.questions.empty());
   EXPECT_TRUE(HasGuard());
}

// Kind 2 comes back whatever the user answers. Behaviour 2 asks nothing, so the answer listed for
// it is never taken.
TEST_F(SpaceGuardTest, AShortVolumeOffersToEndTheSessionByExitBehaviour)
{
   WriteMaster(1);
   struct Case {
      int behaviour;
      int answer;
      const char *post;         /* "" none */
      const char *question;     /* "" none */
      // Filled only where the commit is accepted: 0 and 100 are the clamped forms of the -1 and
      // 101 sent around it.
      std::vector<int> progress;
   } cases[] = {
      {0, 1, "", "msg.snapshot.roamingVM.diskSpace.startCommit", {}},
      {1, 0, "", "msg.snapshot.roamingVM.diskSpace.startCommit", {0, 100}},
      {2, 0, "msg.snapshot.roamingVM.diskSpace.startKeep", "", {}},
      {3, 1, "", "msg.snapshot.roamingVM.diskSpace.startDiscard", {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.behaviour);
      gSeen = Seen();
      gSeen.answers = {c.answer};
      gVolume = {kReserve - 1};
      LogCapture log;
      EXPECT_EQ(SnapshotErrorKind(RoamingVMSpaceGuard_Start(&info_, c.behaviour)), 2u);
      EXPECT_EQ(gSeen.posts, *c.post ? std::vector<std::string>{c.post}
                                     : std::vector<std::string>{});
      EXPECT_EQ(gSeen.questions, *c.question ? std::vector<std::string>{c.question}
                                             : std::vector<std::string>{});
      /* The commit runs between its start and end reports (it finds no session of ours). */
      EXPECT_EQ(gSeen.progress, c.progress);
      EXPECT_EQ(log.Has("Snapshot_SessionCommit"), !c.progress.empty());
      EXPECT_FALSE(HasGuard());
   }
}

// Runs each step under each exit behaviour with a new guard, so no sample or answer carries over
// from one combination to the next.
TEST_F(SpaceGuardTest, ThePeriodicCheckWarnsAndAsksByExitBehaviour)
{
   /*
    * A rate figure of 3000 bytes a second and a guard made at time 0: the
    * measured rates are below one byte a second, so the predicted rate is
    * 1000 and the levels are 60,000 and 600,000 bytes above the reserve.
    */
   WriteHistory({{0, 3000, 0, 0}});
   const uint64_t l1 = 60000 + kReserve;
   const uint64_t l10 = 600000 + kReserve;
   struct Behaviour {
      int behaviour;
      const char *warning;
      const char *question;
      bool powerOff;
   } behaviours[] = {
      {0, "lowCommit", "safeLimitCommit", true},
      {1, "lowCommit", "safeLimitCommit", true},
      {2, "lowKeep", "safeLimitKeep", false},
      {3, "lowDiscard", "safeLimitDiscard", true},
   };
   struct Step {
      const char *what;
      // The check itself takes the first figure, and a Continue takes the second. In the step
      // where the space comes back, exactly the one-minute level is enough, and no warning follows
      // although it is below the ten-minute level.
      std::deque<uint64_t> volume;   /* after the guard's creation */
      std::deque<int> answers;
      bool warned;
      size_t asked;
      bool stop;
   } steps[] = {
      {"ten minutes left", {l10}, {}, false, 0, false},
      {"less than ten minutes", {l10 - 1}, {}, true, 0, false},
      {"less than a minute, stop", {l1 - 1}, {0}, false, 1, true},
      {"go on, and the space came back", {l1 - 1, l1}, {1}, false, 1, false},
      {"go on, still short, then stop", {l1 - 1, l1 - 1}, {1, 0}, false, 2, true},
      {"another answer", {l1 - 1}, {5}, false, 1, false},
   };
   const std::string prefix = "msg.snapshot.roamingVM.diskSpace.";
   for (const Behaviour &b : behaviours) {
      for (const Step &s : steps) {
         SCOPED_TRACE(std::to_string(b.behaviour) + ": " + s.what);
         // The start needs 60 * 3000 = 180,000 bytes above the reserve, and this figure is
         // 1,600,000 above it.
         gVolume = {l10 + 1000000};
         ASSERT_EQ(RoamingVMSpaceGuard_Start(&info_, b.behaviour), 0u);
         gSeen = Seen();
         gSeen.answers = s.answers;
         gVolume = s.volume;
         // Starts as the opposite of the value a stop would set, so a flag that was left unwritten
         // would show.
         bool off = !b.powerOff;
         EXPECT_EQ(RoamingVMSpaceGuard_Check(&off), s.stop);
         EXPECT_EQ(off, s.stop && b.powerOff);
         EXPECT_EQ(gSeen.posts, s.warned ? std::vector<std::string>{prefix + b.warning}
                                         : std::vector<std::string>{});
         EXPECT_EQ(gSeen.questions, std::vector<std::string>(s.asked, prefix + b.question));
         RoamingVMSpaceGuard_Free();
      }
   }
}

// No history means a rate figure of 0. Even if a second passes after the reset, the missing byte
// gives rates of at most 1, and (1 + 0 + 1) / 3 rounds down to 0, so both levels stay at the
// reserve and no warning fits between them.
TEST_F(SpaceGuardTest, WithAPredictedRateOfZeroBothLevelsAreTheReserve)
{
   struct Case {
      uint64_t free;
      size_t asked;
   } cases[] = {{kReserve, 0}, {kReserve - 1, 1}};
   for (const Case &c : cases) {
      gVolume = {kReserve};
      ASSERT_EQ(RoamingVMSpaceGuard_Start(&info_, 2), 0u);
      RoamingVMSpaceGuard_Reset();
      gSeen = Seen();
      gVolume = {c.free};
      bool off;
      // No answer is scripted, so the question returns -1 and the check ends without a stop and
      // without asking twice.
      EXPECT_FALSE(RoamingVMSpaceGuard_Check(&off));
      EXPECT_TRUE(gSeen.posts.empty());
      EXPECT_EQ(gSeen.questions.size(), c.asked);
      RoamingVMSpaceGuard_Free();
   }
}

// The stored answer replies to the first question without the handler. The volume is still short
// when it is read again, and the check then finds the stored answer and returns, which is why the
// log shows one reply.
TEST_F(SpaceGuardTest, AStoredContinueIsNotAskedAgainUntilTheNextCheck)
{
   Config_InstallLayers(nullptr);
   Config_SetString("Continue", "answer.msg.snapshot.roamingVM.diskSpace.safeLimitKeep");
   gVolume = {UINT64_MAX / 2};
   ASSERT_EQ(RoamingVMSpaceGuard_Start(&info_, 2), 0u);
   gVolume = {kReserve - 1};
   LogCapture log;
   // Set beforehand to show that the check clears the flag also when it does not ask for a stop.
   bool off = true;
   EXPECT_FALSE(RoamingVMSpaceGuard_Check(&off));
   EXPECT_FALSE(off);
   EXPECT_TRUE(gSeen.questions.empty());
   EXPECT_EQ(log.Count("Msg_Question: msg.snapshot.roamingVM.diskSpace.safeLimitKeep reply=1"),
             1u);
}

// Six sessions in a ring of five: the sixth returns to entry 0. Without a reset or a check in
// between, the whole consumption counts as the end figure, 1000 bytes times the session's number,
// and start-up and rate are 0.
TEST_F(SpaceGuardTest, EachSessionIsRecordedInTheNextEntryOfTheRing)
{
   const uint64_t start = 1000000000000ull;
   for (int session = 1; session <= 6; session++) {
      SCOPED_TRACE(session);
      bool suspend = session == 2 || session == 6;
      if (suspend) {
         ASSERT_TRUE(TestSupport_WriteFile(SuspendFile(), "state"));
      } else {
         // Removes the file that session 2 left, or the sessions after it would be recorded as
         // suspended too.
         unlink(SuspendFile().c_str());
      }
      // Must be set again in each round, because HasGuard leaves its own figure in the script.
      gVolume = {start};
      ASSERT_EQ(RoamingVMSpaceGuard_Start(&info_, 0), 0u);
      gVolume = {start - 1000 * (uint64_t)session};
      ASSERT_EQ(RoamingVMSpaceGuard_Finish(), 0u);
      EXPECT_FALSE(HasGuard());
   }
   /* Session 1 ended powered off in entry 0; session 6 suspended there and left that value. */
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_SUSPEND, 0), 6000);
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_POWEROFF, 0), 1000);
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_SUSPEND, 1), 2000);
   // Session 2 suspended, so the power-off value of its entry was never written and the helper's
   // default shows.
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_POWEROFF, 1), -1);
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_POWEROFF, 4), 5000);
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_STARTUP, 4), 0);
   EXPECT_EQ(History(ROAMINGVM_SPACE_HISTORY_RATE, 4), 0);
   // The index went from 4 to 0 after the fifth session and to 1 after the sixth.
   EXPECT_EQ(RoamingTest_Value(info_.shadowPath, ROAMINGVM_SPACE_HISTORY_NEXT), "1");
   // Recording keeps the other names of the shadow configuration.
   EXPECT_EQ(RoamingTest_Value(info_.shadowPath, "roamingVM.enabled"), "TRUE");
}

TEST_F(SpaceGuardTest, RecordingNeedsARoamingMasterAndAReadableShadow)
{
   /* Without a guard nothing happens. */
   EXPECT_EQ(RoamingVMSpaceGuard_Finish(), 0u);

   gVolume = {UINT64_MAX / 2};
   ASSERT_EQ(RoamingVMSpaceGuard_Start(&info_, 0), 0u);
   // The same name given twice makes the shadow fail to load, both when finishing and at the next
   // start.
   ASSERT_TRUE(TestSupport_WriteFile(info_.shadowPath, "a = \"1\"\na = \"2\"\n"));
   EXPECT_EQ(SnapshotErrorKind(RoamingVMSpaceGuard_Finish()), 24u);
   // The guard is gone although nothing was recorded.
   EXPECT_FALSE(HasGuard());
   EXPECT_EQ(SnapshotErrorKind(RoamingVMSpaceGuard_Start(&info_, 0)), 24u);

   ASSERT_TRUE(TestSupport_WriteFile(info_.shadowPath, "roamingVM.enabled = \"TRUE\"\n"));
   ASSERT_EQ(RoamingVMSpaceGuard_Start(&info_, 0), 0u);
   // The master stops being a roaming one while the guard exists: finishing succeeds, and the
   // absent index shows that nothing was written to the shadow.
   ASSERT_TRUE(TestSupport_WriteFile(info_.masterPath, "displayName = \"plain\"\n"));
   EXPECT_EQ(RoamingVMSpaceGuard_Finish(), 0u);
   EXPECT_EQ(RoamingTest_Value(info_.shadowPath, ROAMINGVM_SPACE_HISTORY_NEXT), "");
   /* A machine that is not roaming gets no guard. */
   EXPECT_EQ(RoamingVMSpaceGuard_Start(&info_, 0), 0u);
   EXPECT_FALSE(HasGuard());
   EXPECT_EQ(RoamingVMSpaceGuard_Start(nullptr, 0), 0u);
}

}  // namespace
