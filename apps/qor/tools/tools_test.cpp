/*
 * tools_test.cpp --
 *
 *    The guest tools service's set-up, teardown and state word on a fake
 *    clock: heartbeats and their silence, the start check, the reset of
 *    the guest's values, the checkpoint items, the listeners coming and
 *    going through guest doubles (greeting, read-only notice, ready state,
 *    time synchronisation), and what stays after Tools_Exit.
 */
#include "qor/tools/toolsFixture.h"
#include "qor/tools/toolsPeerFixture.h"

#include "qor/disk/diskPace.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/counters/statCounter.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxServerNotify.h"
#include "qor/state/checkpoint.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsServices.h"

#include "checkpointdumper/dumper.h"
#include "testsupport/installPath.h"
#include "testsupport/logCapture.h"

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "misc/hostinfo.h"

extern char **environ;

namespace {

const int64_t kSecond = 1000000;

class ToolsTest : public ToolsFixture {
protected:
   /* A guest with a tools image path (the version status is published as it is). */
   std::string ConfigText() override
   {
      return ToolsFixture::ConfigText() + "guestOS = \"otherlinux\"\n";
   }
   void WriteHostFiles() override { TestSupport_SetInstallPath("C:\\Pelqar"); }
   ToolsState *T() { return Tools_GetState(); }
   std::string RunStatus() { return Get(TOOLS_NODE_BASE "runningStatus"); }
};

TEST_F(ToolsTest, HeartbeatsKeepTheToolsRunningAndTwentyOneSilentSecondsEndThem)
{
   EXPECT_EQ(RunStatus(), "notRunning");
   for (int i = 0; i < 4; i++) {
      Tools_OnHeartbeat();
      EXPECT_TRUE(T()->flags & TOOLS_RUNNING);
      EXPECT_EQ(RunStatus(), "running");
      for (int s = 0; s < 15; s++) {
         Advance(kSecond);
      }
      EXPECT_TRUE(T()->flags & TOOLS_RUNNING) << "after heartbeat " << i;
   }
   /* A power operation under way in the guest shows as 2. */
   Tools_SetFlags(T()->flags | TOOLS_POWER_PENDING);
   EXPECT_EQ(RunStatus(), "scriptExecuting");

   /* 21 s after the last heartbeat the next tick ends it, and the pending operation with it. */
   Tools_OnHeartbeat();
   Advance(20 * kSecond);
   EXPECT_TRUE(T()->flags & TOOLS_RUNNING);
   Advance(kSecond);
   Advance(kSecond);
   EXPECT_FALSE(T()->flags & (TOOLS_RUNNING | TOOLS_POWER_PENDING));
   EXPECT_EQ(RunStatus(), "notRunning");

   /* Every heartbeat fed the statistics counter: running total, history 720, period 5. */
   const char *answer = nullptr;
   ASSERT_TRUE(StatCounter_Query(TOOLS_STATS_NAME, &answer));
   EXPECT_STREQ(answer, "5");
   ASSERT_TRUE(StatCounter_Query(TOOLS_STATS_NAME "." STATCOUNTER_WORD_DESC, &answer));
   EXPECT_STREQ(answer, TOOLS_STATS_DESCRIPTION ":0:0:720:5:value");
}

TEST_F(ToolsTest, ThePeriodicOptionRunsExactlyWhileTheToolsRun)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SYSTEM);
   Drain(agent);
   EXPECT_TRUE(T()->periodicArmed);
   Tools_OnHeartbeat();
   Advance(15 * kSecond);
   Tools_OnHeartbeat();
   Advance(15 * kSecond);   /* 30 s after the system agent came up */
   std::vector<std::string> got = Drain(agent);
   EXPECT_NE(std::find(got.begin(), got.end(), TOOLS_OPTION_PERIODIC " 1"), got.end());

   Tools_SetFlags(T()->flags & ~TOOLS_RUNNING);
   EXPECT_FALSE(T()->periodicArmed);
   Advance(60 * kSecond);
   GuestCmdListener *l = GuestCmd_FindListener(TOOLS_LISTENER_SYSTEM);
   ASSERT_NE(l, nullptr);
   for (const GuestCmdMsg *m : l->queue) {
      EXPECT_NE(std::string(m->text, m->length), TOOLS_OPTION_PERIODIC " 1");
   }
   EXPECT_FALSE(Poll_RemoveEventCallback(Tools_SendPeriodicOption, nullptr, true));
}

/*
 * The state word as a VMDB peer in a second process sees it: the test
 * process serves the machine's tree over a pipe, the peer (toolsPeer)
 * mounts it and reports when the run status reaches a value.
 */
class ToolsPeerTest : public ToolsPeerFixture {
protected:
   ToolsState *T() { return Tools_GetState(); }
   /* What the peer says once the run status is value (or its wait ran out). */
   std::string PeerSees(const char *value)
   {
      return Say(std::string("wait /vm/#1/" TOOLS_NODE_BASE "runningStatus ") + value);
   }
};

TEST_F(ToolsPeerTest, ThePeerSeesTheRunStatusFollowTheHeartbeat)
{
   ASSERT_EQ(Line(), "ready");
   EXPECT_EQ(PeerSees("notRunning"), "ok");
   for (int i = 0; i < 4; i++) {
      Tools_OnHeartbeat();
      Advance(15 * kSecond);
   }
   EXPECT_EQ(PeerSees("running"), "ok");
   Tools_SetFlags(T()->flags | TOOLS_POWER_PENDING);
   EXPECT_EQ(PeerSees("scriptExecuting"), "ok");
   Tools_SetFlags(T()->flags & ~TOOLS_POWER_PENDING);
   Advance(6 * kSecond);   /* 21 s since the last heartbeat */
   EXPECT_EQ(PeerSees("notRunning"), "ok");
   EXPECT_FALSE(T()->flags & TOOLS_RUNNING);
}

TEST_F(ToolsTest, TheStartCheckReportsNoToolsOnlyWhenTheyWereNeverSeen)
{
   Advance(600 * kSecond);
   EXPECT_EQ(T()->toolsStatus, TOOLS_STATUS_NOT_INSTALLED);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "noTools");

   UnlinkService();
   ASSERT_TRUE(Tools_Init());
   Tools_MarkRunning();
   Advance(600 * kSecond);
   EXPECT_EQ(T()->toolsStatus, 0);
}

TEST_F(ToolsTest, AZeroWordPublishesFalseForTheTwoFixedValuesAndTheTwentySixCapabilities)
{
   std::vector<std::string> paths = {TOOLS_NODE_BASE "currentStatus/hgfsEnabled",
                                     "guest/caps/autoUpgradeAtShutdown"};
   for (int i = 0; i < TOOLS_CAPS_COUNT; i++) {
      const char *node, *base;
      Tools_GetCapability(i, &node, &base);
      paths.push_back(std::string(base) + node);
   }
   for (const std::string &p : paths) {
      ASSERT_EQ(0, Vmdb_SetBool(client_, p.c_str(), true)) << p;
   }
   Tools_SetFlags(TOOLS_BASIC_CAP);
   for (const std::string &p : paths) {
      EXPECT_EQ(Get(p), "1") << p;
   }
   Tools_SetFlags(0);
   for (const std::string &p : paths) {
      EXPECT_EQ(Get(p), "0") << p;
   }
}

/* Saves or restores the service's group through a dumper on path. */
void
RunCheckpoint(const std::string &path, bool save, int32_t kind = CHECKPOINT_KIND_NONE)
{
   CheckpointCtx ctx{};
   ctx.kind = kind;
   ctx.phase = save ? CHECKPOINT_PHASE_SAVING : CHECKPOINT_PHASE_RESTORING;
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   if (save) {
      ASSERT_TRUE(Dumper_BeginSave(ctx.dumper, 1, path.c_str(), false, 0));
      ASSERT_TRUE(Dumper_BeginGroup(ctx.dumper, TOOLS_DEVICE_NAME));
      EXPECT_EQ(Tools_CheckpointCb(&ctx, nullptr), 1);
      ASSERT_TRUE(Dumper_EndGroup(ctx.dumper));
      ASSERT_TRUE(Dumper_EndSave(ctx.dumper, 1));
   } else {
      ASSERT_TRUE(Dumper_IsSuccess(Dumper_BeginRestore(ctx.dumper, path.c_str(), false)));
      ASSERT_TRUE(Dumper_BeginRestoreGroup(ctx.dumper, TOOLS_DEVICE_NAME));
      EXPECT_EQ(Tools_CheckpointCb(&ctx, nullptr), 1);
      Dumper_EndRestoreGroup(ctx.dumper, TOOLS_DEVICE_NAME);
      Dumper_EndRestore(ctx.dumper, false);
   }
   free(ctx.dumper);
}

TEST_F(ToolsTest, ARestoreKeepsTheLiveSeenBitAndTakesTheRest)
{
   std::string path = root_.path("tools.pqss");
   Tools_SetFlags(TOOLS_SEEN | TOOLS_RUNNING | TOOLS_FULL_CAP);
   Tools_SetReadyState(TOOLS_READY);
   T()->counter = 77;
   RunCheckpoint(path, true);

   /* A live word without bit 0: the saved bit 4 comes back, bit 0 does not. */
   UnlinkService();
   ASSERT_TRUE(Tools_Init());
   ASSERT_EQ(T()->flags, 0u);
   int before = RuxServer_GetCompletePowerOpCount(true);
   RunCheckpoint(path, false);
   EXPECT_EQ(T()->flags, (uint32_t)(TOOLS_RUNNING | TOOLS_FULL_CAP));
   EXPECT_EQ(T()->readyState, TOOLS_READY);
   EXPECT_EQ(RuxServer_GetCompletePowerOpCount(true), before + 1);
   EXPECT_EQ(T()->counter, 77u);
   EXPECT_EQ(RunStatus(), "running");

   /* The quiet snapshot kinds leave the state alone. */
   Tools_SetFlags(TOOLS_SEEN);
   RunCheckpoint(path, false, CHECKPOINT_KIND_SNAPSHOT_QUIET);
   EXPECT_EQ(T()->flags, (uint32_t)TOOLS_SEEN);
}

TEST_F(ToolsTest, TheSystemAgentComingUpSetsTheWordAndTheReadyState)
{
   Tools_SetFlags(TOOLS_BASIC_CAP | TOOLS_FULL_CAP | TOOLS_REPORT_ALL);
   int ready = RuxServer_GetCompletePowerOpCount(true);
   int platform = Platform_GetSystemAgentUpCount();
   GuestDouble &agent = Agent(TOOLS_LISTENER_SYSTEM);
   EXPECT_EQ(T()->flags, (uint32_t)(TOOLS_SEEN | TOOLS_RUNNING));
   EXPECT_EQ(T()->readyState, TOOLS_READY);
   EXPECT_EQ(RuxServer_GetCompletePowerOpCount(true), ready + 1);
   EXPECT_EQ(Platform_GetSystemAgentUpCount(), platform + 1);
   EXPECT_EQ(Get(TOOLS_LISTENER_STATE_BASE "daemon"), "1");
   /* The configuration is writable: only the greeting. */
   EXPECT_EQ(Drain(agent), std::vector<std::string>{TOOLS_TEXT_GREETING});

   /* Gone: the three guest state values and bits 1, 2 and 6 are cleared. */
   ASSERT_EQ(0, Vmdb_SetBool(client_, TOOLS_NODE_BASE "displayOffEvent", true));
   ASSERT_EQ(0, Vmdb_SetInt(client_, TOOLS_NODE_BASE "displayOffCount", 3));
   Tools_SetFlags(T()->flags | TOOLS_BASIC_CAP | TOOLS_REPORT_ALL);
   int gone = RuxServer_GetCompletePowerOpCount(false);
   agent.Close();
   EXPECT_EQ(T()->flags, (uint32_t)(TOOLS_SEEN | TOOLS_RUNNING));
   EXPECT_EQ(RuxServer_GetCompletePowerOpCount(false), gone + 1);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "displayOffEvent"), "0");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "displayOffCount"), "0");
   EXPECT_EQ(Get(TOOLS_LISTENER_STATE_BASE "daemon"), "0");
}

TEST_F(ToolsTest, TheGreetingGoesOnlyOnAFirstConnectionAndUnknownListenersAreLogged)
{
   EXPECT_TRUE(Tools_SetListenerState(TOOLS_LISTENER_UI, 1, 0));
   EXPECT_TRUE(Tools_SetListenerState(TOOLS_LISTENER_UI, 2, 1));
   EXPECT_EQ(Get(TOOLS_LISTENER_STATE_BASE "ui"), "2");
   EXPECT_TRUE(Tools_SetListenerState(TOOLS_LISTENER_UI, 1, 2));
   GuestCmdListener *l = GuestCmd_FindListener(TOOLS_LISTENER_UI);
   ASSERT_NE(l, nullptr);
   ASSERT_EQ(l->queue.size(), 1u);
   EXPECT_EQ(std::string(l->queue.front()->text, l->queue.front()->length), TOOLS_TEXT_GREETING);

   LogCapture log = Capture();
   EXPECT_FALSE(Tools_SetListenerState("stranger", 1, 0));
   EXPECT_TRUE(log.Has("unknown listener \"stranger\""));
   struct Known {
      const char *name;
      const char *node;
   };
   for (const Known &k : {Known{TOOLS_LISTENER_SESSION, "userProc"},
                          Known{TOOLS_LISTENER_UPGRADER, "upgrader"},
                          Known{TOOLS_LISTENER_SSO, "sso"}, Known{TOOLS_LISTENER_SHARES, "hgfs"}}) {
      EXPECT_TRUE(Tools_SetListenerState(k.name, 2, 2));
      EXPECT_EQ(Get(std::string(TOOLS_LISTENER_STATE_BASE) + k.node), "2") << k.name;
   }
}

/* A configuration that cannot be written: its file names a directory that does not exist. */
class ToolsReadOnlyTest : public ToolsTest {
protected:
   void SetUp() override
   {
      ToolsTest::SetUp();
      ASSERT_TRUE(Config_SetFile(root_.path("gone/vm.qor").c_str()));
      ASSERT_FALSE(Config_IsFileWritable());
   }
};

TEST_F(ToolsReadOnlyTest, EveryAnnouncingListenerHearsTheReadOnlyNotice)
{
   GuestDouble &system = Agent(TOOLS_LISTENER_SYSTEM);
   GuestDouble &other = Agent(TOOLS_LISTENER_SSO);
   EXPECT_EQ(Drain(system), (std::vector<std::string>{TOOLS_TEXT_READ_ONLY, TOOLS_TEXT_GREETING}));
   EXPECT_EQ(Drain(other), (std::vector<std::string>{TOOLS_TEXT_READ_ONLY, TOOLS_TEXT_GREETING}));
   EXPECT_EQ(std::string(TOOLS_TEXT_READ_ONLY).size(), 14u);
}

/* The time synchronisation word is set only when all four conditions hold. */
class ToolsTimeSyncTest : public ToolsTest {
protected:
   std::string ConfigText() override
   {
      return ToolsFixture::ConfigText() + "guestOS = \"win2000serv\"\n";
   }
};

TEST_F(ToolsTimeSyncTest, TheSynchronisationPeriodNeedsAllFourConditions)
{
   struct Case {
      const char *what;
      const char *guestOS;
      int32_t shared;
      int32_t mode;
      bool explicitSetting;
      int32_t expected;
   };
   const Case cases[] = {
      {"all four", "win2000serv", 0, 1, false, 5000},
      {"a guest outside the group", "otherlinux", 0, 1, false, 0},
      {"the record unset", "win2000serv", -1, 1, false, -1},
      {"another mode", "win2000serv", 0, 2, false, 0},
      {"an explicit setting", "win2000serv", 0, 1, true, 0},
   };
   VMMain vm{};
   vm.timerValue = 10000;
   VMMain *saved = Main_ReplaceVMMain(&vm);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Config_SetString(c.guestOS, "guestOS");
      if (c.explicitSetting) {
         Config_SetBool(false, "%s", TOOLS_KEY_SYNC_TIME);
      } else {
         Config_Unset("%s", TOOLS_KEY_SYNC_TIME);
      }
      vm.mainMode = c.mode;
      T()->shared->syncPeriod = c.shared;
      Pace_SetMinimum(2000, true);
      EXPECT_TRUE(Tools_OnListenerUp(TOOLS_LISTENER_SYSTEM));
      EXPECT_EQ(T()->shared->syncPeriod, c.expected);
      EXPECT_FALSE(Pace_IsMinimumEnabled()) << "the disks' minimum service time ends";
   }
   Pace_SetMinimum(0, false);
   Main_ReplaceVMMain(saved);
}

TEST_F(ToolsTest, TheWordRequestsTakeNoArgumentsAndSlotElevenOneCharacter)
{
   struct Case {
      const char *request;
      const char *reply;
      uint32_t before;
      uint32_t after;
      int32_t ready;
   };
   const Case cases[] = {
      {TOOLS_CMD_BASIC_CAP, "1 ", TOOLS_FULL_CAP, TOOLS_BASIC_CAP, 0},
      {TOOLS_CMD_FULL_CAP, "1 ", TOOLS_BASIC_CAP, TOOLS_FULL_CAP, 0},
      {TOOLS_CMD_REPORT_ALL, "1 ", TOOLS_SEEN, TOOLS_SEEN | TOOLS_REPORT_ALL, 0},
      {TOOLS_CMD_BASIC_CAP " x", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, TOOLS_FULL_CAP,
       TOOLS_FULL_CAP, 0},
      {TOOLS_CMD_FULL_CAP " 1", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, 0, 0, 0},
      {TOOLS_CMD_REPORT_ALL " 1", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, TOOLS_SEEN, TOOLS_SEEN, 0},
      {TOOLS_CMD_READY " 0", "1 ", TOOLS_RUNNING | TOOLS_POWER_PENDING,
       TOOLS_RUNNING | TOOLS_BASIC_CAP, TOOLS_READY},
      {TOOLS_CMD_READY " 1", "1 ", TOOLS_RUNNING, TOOLS_RUNNING | TOOLS_BASIC_CAP,
       TOOLS_GOING_DOWN},
      {TOOLS_CMD_READY " 00", "0 " TOOLS_TEXT_BAD_ARGUMENT, TOOLS_RUNNING, TOOLS_RUNNING, 0},
      {TOOLS_CMD_READY, "0 " TOOLS_TEXT_BAD_ARGUMENT, 0, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.request);
      Tools_SetFlags(c.before);
      T()->readyState = 0;
      EXPECT_EQ(Ask(c.request), c.reply);
      EXPECT_EQ(T()->flags, c.after);
      EXPECT_EQ(T()->readyState, c.ready);
   }
}

TEST_F(ToolsTest, AfterTheExitSomeSlotsStayAndThoseOnTheGoneContextFail)
{
   UnlinkService();
   EXPECT_EQ(T()->ctx, nullptr);
   EXPECT_EQ(T()->flags, 0u);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "ok");
   EXPECT_TRUE(NamedCmd_GetSlot(60)->inUse);
   EXPECT_EQ(Ask(TOOLS_CMD_OPEN_URL " 1"), "1 ");
   EXPECT_EQ(Get("guest/caps/openUrl"), "1");
   EXPECT_FALSE(NamedCmd_GetSlot(27)->inUse);
   EXPECT_EQ(Ask(TOOLS_CMD_DISPLAY_SIZES " 1"), "0 " GUESTRPC_UNKNOWN_COMMAND);
   EXPECT_EQ(Ask(TOOLS_CMD_STAGE " 0"), "0 ");
   EXPECT_EQ(Ask(TOOLS_CMD_PASSTHROUGH_DONE), "0 " TOOLS_TEXT_FAILED);
   EXPECT_EQ(Ask(TOOLS_CMD_LOG " line"), "0 " TOOLS_TEXT_FAILED);
   EXPECT_FALSE(Tools_SetListenerState(TOOLS_LISTENER_SYSTEM, 1, 1));
   /* The command queue's notifications are no longer heard. */
   uint32_t flags = T()->flags;
   EXPECT_TRUE(Tools_OnListenerUp(TOOLS_LISTENER_SYSTEM));
   EXPECT_EQ(T()->flags, flags);
}

class ToolsInitTest : public ToolsTest {
protected:
   bool StartService() override { return false; }
};

TEST_F(ToolsInitTest, AFailingRandomSourceFailsTheStartAfterTheDeviceIsRegistered)
{
   Tools_SetRandomSource([](size_t, void *) { return false; });
   LogCapture log = Capture();
   EXPECT_FALSE(Tools_Init());
   EXPECT_TRUE(log.Has("the random source failed")) << log.Text();
   EXPECT_NE(Device_FindByName(TOOLS_DEVICE_NAME), nullptr);
   EXPECT_NE(DeviceName_Find(TOOLS_DEVICE_NAME), nullptr);
   EXPECT_FALSE(NamedCmd_GetSlot(10)->inUse);
}

TEST_F(ToolsInitTest, AFailedThirdCallbackOnlyLogsAndTheFirstTwoFailTheStart)
{
   ToolsSetCallbackPath(2, "qor/noSuchNode");
   {
      LogCapture log = Capture();
      EXPECT_TRUE(Tools_Init());
      EXPECT_TRUE(log.Has("the encoded settings")) << log.Text();
   }
   EXPECT_EQ(Get(TOOLS_PATH_COUNTER), "1");
   UnlinkService();
   ToolsSetCallbackPath(2, nullptr);
   for (int which : {0, 1}) {
      ToolsSetCallbackPath(which, "qor/noSuchNode");
      EXPECT_FALSE(Tools_Init()) << which;
      EXPECT_EQ(Device_FindByName(TOOLS_DEVICE_NAME), nullptr);
      ToolsSetCallbackPath(which, nullptr);
   }
}

TEST_F(ToolsTest, TheStartPublishesItsInitialValuesAndRegistersTheTable)
{
   EXPECT_EQ(Get(TOOLS_NODE_BASE "fullCapabilities"), "0");
   EXPECT_EQ(Get(TOOLS_PATH_COUNTER), "1");
   for (int slot : {10, 11, 12, 15, 16, 17, 18, 26, 27, 28, 29, 30, 31, 32, 33, 34, 36, 38,
                    41, 42, 43, 44, 50, 51, 52, 53, 54, 58, 59, 60, 61, 62, 63, 64, 65, 66,
                    67, 70, 71, 73, 74, 77, 78, 79, 81, 82, 83, 89, 90, 91, 92, 93, 94}) {
      EXPECT_TRUE(NamedCmd_GetSlot(slot)->inUse) << slot;
   }
   /* A version report is taken; an upload needs its argument. */
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " 8322"), "1 ");
   EXPECT_EQ(Ask(TOOLS_CMD_TRANSFER_BEGIN), "0 " TOOLS_TEXT_MISSING_ARGUMENT);
}

}  // namespace
