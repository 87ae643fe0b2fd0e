/*
 * roamingSession_test.cpp --
 *
 *    The roaming session of the running machine with the real roaming
 *    library on a master and cache pair under the test's root: the cache
 *    copy opens and is shadowed in full, another path is refused; the end
 *    actions leave the master's disk and session list as they say; the
 *    question loops until its answer is sure; a managed machine never
 *    asks; a failed validation ends the machine and keeps the session.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/deviceRegistry/deviceServices.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibOpen.h"
#include "snapshot/snapshotRoaming.h"
#include "snapshot/snapshotRoamingTestUtil.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "testsupport/logCapture.h"
#include "user/msg.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace vmSnapshotTest;

namespace {

// Small enough to write and compare the disk whole: 64 sectors of 512 bytes are 32768 bytes.
const uint64_t kSectors = 64;

const char kMaster[] = "config.version = \"8\"\n"
                       "displayName = \"Roamer\"\n"
                       "roamingVM.enabled = \"TRUE\"\n"
                       "roamingVM.cacheId = \"disks\"\n"
                       "nvram = \"vm.nvram\"\n"
                       "scsi0.present = \"TRUE\"\n"
                       "scsi0:0.present = \"TRUE\"\n"
                       "scsi0:0.fileName = \"disk.pqdk\"\n";


// Byte i is i * 5 + seed modulo 256, so seed 9 gives 9, 14, 19 and so on. Two different seeds
// differ in every byte, which means a disk left from another pattern cannot compare equal.
std::vector<uint8_t>
Pattern(uint8_t seed)
{
   std::vector<uint8_t> v(kSectors * 512);
   for (size_t i = 0; i < v.size(); i++) {
      v[i] = (uint8_t)(i * 5 + seed);
   }
   return v;
}

// The master lives in "share" under the test's root and the cache copy where the library puts it.
// Main_GetVMMain is made to give vm_, so a test can set the run state that
// RoamingSession_EndAction looks at and read back the stop that a failed validation asks for.
class RoamingSessionTest : public StateFixture {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Snapshot_Init(true));
      Snapshot_SetRoamingVMDiskOps(nullptr);
      File_CreateDirHierarchy(MasterDir().c_str());
      SnapshotTest_WriteFlatDisk(MasterDir(), "disk", 1, 0xFFFFFFFF, nullptr, "", kSectors);
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.nvram", "nvram"));
      ASSERT_TRUE(TestSupport_WriteFile(Master(), kMaster));
      // Taken before any session exists; the tests compare the master disk with it to show that
      // nothing was merged.
      original_ = Read(MasterDir() + "/disk.pqdk");
      /* The host's part: the configuration copied into the cache. */
      RoamingVMInfo *host = nullptr;
      ASSERT_EQ(Snapshot_InitRoamingVMCache(Master().c_str(), false, &host), 0u);
      ASSERT_NE(host, nullptr);
      // The host shadows only to level 1. RoamingSession_Open later asks for level 4, so a test
      // that finds "4" in the cache copy knows that the open did it.
      ASSERT_EQ(Snapshot_SessionShadow(host, 1, nullptr, nullptr), 0u);
      char *cache = Snapshot_GetRoamingVMCachePath(host);
      cache_ = cache;
      free(cache);
      Snapshot_FreeRoamingVMInfo(host);
      /* The VM process runs the cache copy. */
      SetUpMachine("config.version = \"8\"\n");
      // RoamingSession_Open compares the running configuration's file name with the session's
      // cache path, so the cache copy must be the loaded file for the open to succeed.
      ASSERT_TRUE(Config_Load(cache_.c_str()));
      ScriptedQuestion_Install();
      // Any state but MAIN_RUN_QUIT will do for the question to be asked; with that one
      // RoamingSession_EndAction answers none instead.
      vm_.runState = MAIN_RUN_RUNNING;
      previousVm_ = Main_ReplaceVMMain(&vm_);
   }
   void TearDown() override
   {
      // Forcing "keep" lets the close finish without a question and without a commit or discard,
      // whatever end action the test had set.
      RoamingSession_ForceEndAction(VMSNAP_ROAMING_KEEP);
      RoamingSession_Close();
      // With no session open the close returns before it resets the module's state, so the forced
      // "keep" would otherwise reach the next test.
      RoamingSession_ForceEndAction(VMSNAP_ROAMING_NONE);
      // vm_ is a member of the fixture, so the process must stop pointing at it before the fixture
      // is destroyed.
      Main_ReplaceVMMain(previousVm_);
      Main_SetManagedVM(false);
      StateFixture::TearDown();
      SnapshotSetNoConfigDictAllowed(false);
      Snapshot_Exit();
   }
   std::string MasterDir() { return root_.path("share"); }
   std::string Master() { return MasterDir() + "/vm.qor"; }
   // The name is read from the master file at each call, because a commit makes the master name
   // another link as its disk.
   std::string MasterTop() { return MasterDir() + "/" + RoamingTest_Value(Master(), "scsi0:0.fileName"); }
   std::string CacheDir() { return cache_.substr(0, cache_.rfind('/')); }
   /* The session's write cache as the running configuration names it. */
   std::string WriteCache()
   {
      // A relative name is taken from the cache directory. An unset one comes back empty, which
      // RunSession checks before it writes.
      char *wc = Config_GetString("", "scsi0:0.wcFileName");
      std::string path = wc != nullptr ? wc : "";
      free(wc);
      return path.empty() || path[0] == '/' ? path : CacheDir() + "/" + path;
   }
   // Reads through the parent links, so a link that holds only changes still gives the full disk
   // content. A failed open is reported and returns an empty vector, which equals neither a
   // pattern nor original_.
   std::vector<uint8_t> Read(const std::string &top)
   {
      std::vector<uint8_t> got(kSectors * 512);
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                             nullptr, &h),
                0u)
         << top;
      if (h == nullptr) {
         return {};
      }
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, got.data(), nullptr, nullptr), 0u);
      DiskLib_Close(h);
      return got;
   }
   // Overwrites all sectors through the top link. A failed ASSERT leaves only this helper: the
   // calling test runs on, already marked as failed.
   void Write(const std::string &top, const std::vector<uint8_t> &data)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u) << top;
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, kSectors, data.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
   /* An open session whose machine wrote pattern seed. */
   void RunSession(uint8_t seed)
   {
      ASSERT_TRUE(RoamingSession_Open());
      ASSERT_TRUE(RoamingSession_IsOpen());
      ASSERT_FALSE(WriteCache().empty());
      Write(WriteCache(), Pattern(seed));
      EXPECT_TRUE(Read(WriteCache()) == Pattern(seed));
   }
   // Changes the master file on disk behind the open session, as another process could; the
   // running configuration is the cache copy and is not touched.
   void SetMaster(const char *name, const char *value)
   {
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(d, Master().c_str(), 0));
      Dictionary_SetStringF(d, value, "%s", name);
      ASSERT_TRUE(Dictionary_Write(d, Master().c_str()));
      Dictionary_Destroy(d);
   }
   LogCapture Log() { return LogCapture(root_.path("config-test.log")); }

   std::string cache_;
   std::vector<uint8_t> original_;
   VMMain vm_;
   VMMain *previousVm_ = nullptr;
};

}  // namespace

TEST_F(RoamingSessionTest, TheCacheCopyOpensShadowedAndSaved)
{
   ASSERT_TRUE(RoamingSession_Open());
   EXPECT_TRUE(RoamingSession_IsOpen());
   // The second call returns at once because a session is held; it does not set up or shadow the
   // cache again.
   EXPECT_TRUE(RoamingSession_Open()) << "a second open finds it open";
   /* Saved: the cache copy on disk is at the last shadow level and lists its disk caches. */
   EXPECT_EQ(RoamingTest_Value(cache_, "roamingVM.shadowLevel"), "4");
   EXPECT_NE(RoamingTest_Value(cache_, "scsi0:0.wcFileName"), "");
   // Read from the master file, not from memory: the session must be listed where a later
   // validation looks for it.
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "1");
   /* The moved machine's uuid question is answered in the first layer. */
   EXPECT_EQ(AnsweringLayer("uuid.action"), 1);
   EXPECT_EQ(AnsweringLayer(VMSNAP_SETTING_UUID_QUESTION), 1);
   EXPECT_EQ(AnsweringLayer(VMSNAP_SETTING_UUID_ROAMING), 1);
   // The defaults given here and below are the opposite of the expected values, so a setting that
   // was not written fails the check.
   char *action = Config_GetString("", "uuid.action");
   EXPECT_STREQ(action, "keep");
   free(action);
   EXPECT_FALSE(Config_GetBool(true, VMSNAP_SETTING_UUID_QUESTION));
   EXPECT_TRUE(Config_GetBool(false, VMSNAP_SETTING_UUID_ROAMING));
   EXPECT_TRUE(RoamingSession_Validate());
}

TEST_F(RoamingSessionTest, AnotherPathIsRefusedWithKind17)
{
   // Runs the master itself as the configuration. Its path is not the session's cache path, so the
   // open must refuse it and hold no session.
   ASSERT_TRUE(Config_Load(Master().c_str()));
   LogCapture log = Log();
   posted.clear();
   EXPECT_FALSE(RoamingSession_Open());
   EXPECT_FALSE(RoamingSession_IsOpen());
   // RoamingSession_Open gathers its errors in one variable and posts once at the end, so one
   // refusal gives one message.
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].severity, MSG_ERROR);
   EXPECT_EQ(posted[0].id, "snapshot.roaming.failed");
   EXPECT_TRUE(log.Has(Snapshot_ErrorText(SnapshotMakeError(SNAPSHOT_NOTPATH)))) << log.Text();
}

TEST_F(RoamingSessionTest, AMachineThatDoesNotRoamHasNothingToOpen)
{
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("plain.qor"), "config.version = \"8\"\n"));
   ASSERT_TRUE(Config_Load(root_.path("plain.qor").c_str()));
   // Without a roaming configuration the library reports no error and no session. The open counts
   // as a success, and the validation then has nothing to check and answers true.
   EXPECT_TRUE(RoamingSession_Open());
   EXPECT_FALSE(RoamingSession_IsOpen());
   EXPECT_TRUE(RoamingSession_Validate());
}

// One way to end a session and what it must leave on the master. The setting and the forced action
// are alternatives: when setting is given, forced is not used.
struct EndCase {
   const char *setting;     /* nullptr: forced */
   int32_t forced;
   bool masterHasTheWrites;
   const char *sessionsLeft;
   const char *pendingLink;  /* a link beside the master disk that holds the writes, or nullptr */
};

// The commit and partial-commit rows both expect the pending link; they differ in whether the
// master names it as its disk and in whether the session stays listed.
const EndCase kEndCases[] = {
   /* The commit's writes reach the master through a link the master now names. */
   {"commit", 0, true, "0", "disk-pending000.pqdk"},
   /* A partial commit leaves the writes in a link beside the master disk; the session goes on. */
   {nullptr, VMSNAP_ROAMING_COMMIT_PART, false, "1", "disk-pending000.pqdk"},
   {"discard", 0, false, "0", nullptr},
   {"keep", 0, false, "1", nullptr},
   /* An unknown word keeps the session. */
   {"someday", 0, false, "1", nullptr},
   {nullptr, VMSNAP_ROAMING_KEEP, false, "1", nullptr},
};

// GoogleTest finds this overload through the parameter's type and prints a failing case with it
// instead of its raw bytes.
void
PrintTo(const EndCase &c, std::ostream *os)
{
   *os << (c.setting != nullptr ? c.setting : "forced") << " " << c.forced;
}

class RoamingEndTest : public RoamingSessionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RoamingEndTest, TheMasterIsLeftAsTheActionSays)
{
   const EndCase &c = GetParam();
   RunSession(9);
   // The setting counts only while no action is forced, because RoamingSession_EndAction looks at
   // the forced one first.
   if (c.setting != nullptr) {
      Config_SetString(c.setting, VMSNAP_SETTING_ROAMING_END);
   } else {
      RoamingSession_ForceEndAction(c.forced);
   }
   RoamingSession_Close();
   EXPECT_FALSE(RoamingSession_IsOpen());
   EXPECT_EQ(questionsAsked, 0);
   // Together the two checks demand one of two whole states: the master disk reads as all of
   // pattern 9 or exactly as before. A partly merged disk fails one of them in every case.
   EXPECT_EQ(Read(MasterTop()) == Pattern(9), c.masterHasTheWrites);
   EXPECT_EQ(Read(MasterTop()) == original_, !c.masterHasTheWrites);
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), c.sessionsLeft);
   std::string pending = MasterDir() + "/disk-pending000.pqdk";
   // Checks both directions: a discard or keep must leave no link beside the master, and both
   // kinds of commit must leave one.
   EXPECT_EQ(RoamingTest_Exists(pending), c.pendingLink != nullptr);
   if (c.pendingLink != nullptr) {
      EXPECT_TRUE(Read(pending) == Pattern(9));
   }
}

INSTANTIATE_TEST_SUITE_P(Cases, RoamingEndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                            // Test names may hold only letters, digits and underscores, so the
                            // cases are named by their index, 0 to 5.
                            return std::to_string(info.index);
                         });

TEST_F(RoamingSessionTest, TheQuestionComesBackUntilTheDiscardIsSure)
{
   ASSERT_TRUE(RoamingSession_Open());
   struct Case {
      std::vector<int> answers;
      int32_t action;
      int questionsAsked;
   };
   const Case cases[] = {
      {{0}, VMSNAP_ROAMING_KEEP, 1},
      {{1}, VMSNAP_ROAMING_COMMIT, 1},
      {{2, 0}, VMSNAP_ROAMING_DISCARD, 2},
      /* Anything but the first answer of the second question asks the first again. */
      {{2, 1, 2, 5, 1}, VMSNAP_ROAMING_COMMIT, 5},
   };
   // RoamingSession_EndAction only chooses and leaves the session open, so one session serves all
   // cases. In the last one, 2 leads to the second question, 1 goes back, 2 leads there again, 5
   // also goes back, and 1 commits: five questions.
   for (const Case &c : cases) {
      questionsAsked = 0;
      scriptedAnswers = c.answers;
      EXPECT_EQ(RoamingSession_EndAction(), c.action);
      EXPECT_EQ(questionsAsked, c.questionsAsked);
   }
   /* While the machine shuts down nobody is asked. */
   vm_.runState = MAIN_RUN_QUIT;
   questionsAsked = 0;
   // Closing with this answer would neither commit nor discard; it would only free the session.
   EXPECT_EQ(RoamingSession_EndAction(), VMSNAP_ROAMING_NONE);
   EXPECT_EQ(questionsAsked, 0);
}

TEST_F(RoamingSessionTest, AManagedMachineNeverAsksAndKeepsItsSession)
{
   // Must come before the open, since it is RoamingSession_Open that forces "keep" for a managed
   // machine.
   Main_SetManagedVM(true);
   RunSession(4);
   EXPECT_EQ(RoamingSession_EndAction(), VMSNAP_ROAMING_KEEP);
   RoamingSession_Close();
   EXPECT_EQ(questionsAsked, 0);
   EXPECT_TRUE(Read(MasterTop()) == original_);
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "1");
}

TEST_F(RoamingSessionTest, ALostSessionPowersOffAtOnceAndIsKept)
{
   RunSession(3);
   // The master still lists a session, but under another id, so the machine's own one counts as
   // lost. That kind of failure goes straight to Main_RequestStop and skips the request through
   // the user interface.
   SetMaster("roamingVM.session.0.id", "someone-else");
   LogCapture log = Log();
   posted.clear();
   EXPECT_FALSE(RoamingSession_Validate());
   EXPECT_EQ(vm_.runState, MAIN_RUN_POWER_OFF);
   EXPECT_FALSE(log.Has("no user interface takes the stop")) << "not the stop through the interface";
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].severity, MSG_ERROR);
   // The first failure switched validation off, so this call answers false without asking the
   // library again.
   EXPECT_FALSE(RoamingSession_Validate()) << "validated no more";
   EXPECT_EQ(RoamingSession_EndAction(), VMSNAP_ROAMING_KEEP);
   // The setting now says "commit", but the action forced by the failed validation goes first, so
   // the close must still merge nothing.
   Config_SetString("commit", VMSNAP_SETTING_ROAMING_END);
   RoamingSession_Close();
   EXPECT_TRUE(Read(MasterTop()) == original_) << "nothing merged";
}

TEST_F(RoamingSessionTest, AnotherValidationFailureAsksForAHardStop)
{
   RunSession(3);
   // With the master file gone the validation fails with an error other than a lost session, which
   // takes the other way to stop the machine.
   ASSERT_EQ(unlink(Master().c_str()), 0);
   LogCapture log = Log();
   EXPECT_FALSE(RoamingSession_Validate());
   // The stop is first asked of the user interface. Nobody takes it here, so the plain stop
   // follows, and that one sets the run state checked next.
   EXPECT_TRUE(log.Has("no user interface takes the stop (1, 0)")) << log.Text();
   EXPECT_EQ(vm_.runState, MAIN_RUN_POWER_OFF);
   EXPECT_EQ(RoamingSession_EndAction(), VMSNAP_ROAMING_KEEP);
}

TEST_F(RoamingSessionTest, TheSyncWaitsItsDelayAndCommitsPartOfTheSession)
{
   // Delayed calls are now recorded instead of waited for, so the test can read a delay and run
   // the call when it wants.
   DelayedCall_Install();
   RunSession(6);
   // Each pair is the configured delay and the expected one in seconds: 0 and -3 are raised to 1,
   // 5000 is cut to 2100, and 90 stays, which gives 90000000 microseconds.
   const int64_t cases[][2] = {{0, 1}, {5000, 2100}, {-3, 1}, {90, 90}};
   for (const auto &c : cases) {
      Config_SetLong((int32_t)c[0], VMSNAP_SETTING_SYNC_DELAY);
      ASSERT_TRUE(SnapshotSupport_PowerOn());
      ASSERT_EQ(delayedCalls.size(), 1u) << c[0];
      EXPECT_EQ(delayedCalls[0].delayUs, c[1] * 1000000) << c[0];
      delayedCalls.clear();
      // Each round takes back what its power-on registered, so that the next power-on starts
      // afresh and records a single call again.
      Device_UnlinkAll();
   }
   Config_Unset(VMSNAP_SETTING_SYNC_DELAY);
   ASSERT_TRUE(Checkpoint_Init());
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   ASSERT_EQ(delayedCalls.size(), 1u);
   EXPECT_EQ(delayedCalls[0].delayUs, 60 * 1000000) << "the default delay";
   LogCapture log = Log();
   ASSERT_TRUE(DelayedCall_RunNext());
   // The delayed call only starts the consolidation. Its end arrives through the event loop, and
   // the partial commit is made there.
   vmSnapshotTest::RunUntilIdle();
   EXPECT_TRUE(log.Has("the roaming sync ended: done")) << log.Text();
   /* The session goes on after its partial commit. */
   EXPECT_TRUE(RoamingSession_IsOpen());
   // The running machine must see its own writes unchanged after part of them went to the master.
   EXPECT_TRUE(Read(WriteCache()) == Pattern(6));
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "1");
}

TEST_F(RoamingSessionTest, AFailedPowerOnsCancelEndsTheSyncUnderWayWithoutCommitting)
{
   DelayedCall_Install();
   RunSession(6);
   ASSERT_TRUE(Checkpoint_Init());
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   ASSERT_EQ(delayedCalls.size(), 1u);
   LogCapture log = Log();
   ASSERT_TRUE(DelayedCall_RunNext());
   // The consolidation has begun but the loop has not run since, so the cancel below meets a sync
   // that is still under way.
   ASSERT_TRUE(RoamingSession_IsSyncing());
   EXPECT_TRUE(Main_CancelSnapshotOperation("power-on failed"));
   // The sync counts as over as soon as the cancel returns, before the loop runs again.
   EXPECT_FALSE(RoamingSession_IsSyncing());
   // Lets a late end of the consolidation arrive. SyncConsolidated then finds the syncing flag
   // cleared and returns, so nothing is committed and no second report is made.
   vmSnapshotTest::RunUntilIdle();
   EXPECT_TRUE(log.Has("the background sync is cancelled")) << log.Text();
   EXPECT_FALSE(log.Has("the roaming sync ended: done")) << log.Text();
   EXPECT_EQ(1, log.Count("the roaming sync ended:")) << log.Text();
   EXPECT_FALSE(log.Has("ROAMING: the background sync is done")) << "nothing was committed";
   EXPECT_TRUE(RoamingSession_IsOpen());
   // With no sync left there is nothing to cancel, and the answer says so.
   EXPECT_FALSE(Main_CancelSnapshotOperation("again"));
}
