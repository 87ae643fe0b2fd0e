/*
 * guestCmdState_test.cpp --
 *
 *    What the guest message module keeps across a checkpoint and in an
 *    execution recording, and its timers on the poll loop: pending answers
 *    saved into a real checkpoint file and posted again on the same
 *    channels after a restore, the command channels reset by a save, a
 *    restore with too many slots refused, the answers posted again at the
 *    finish of an operation in the re-posting mode, a recorded answer slot
 *    written in pieces and rebuilt when the run is replayed, and the
 *    command time-outs and keep-alive registered as poll timers.
 */
#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/stateNames.h"
#include "qor/stateSlots.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "testsupport/guestDouble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t gMode;
const MonitorOps *gDefaultMonitor;
MonitorOps gMonitor;

/* A long reply, so that a recorded slot takes several entries. */
std::string gLongReply;

bool
Long(void *, int, const char *, size_t, const char **reply, size_t *replyLength)
{
   *reply = gLongReply.c_str();
   *replyLength = gLongReply.size();
   return true;
}

/*
 * The recorder double: the module's registration, the slots it noted and
 * the entries it wrote. Other modules (the message channels) get a handle
 * of their own whose notes and entries are taken and dropped.
 */
struct Recorder {
   MonitorRecordFn fn = nullptr;
   void *data = nullptr;
   std::vector<int32_t> changed;
   std::vector<std::vector<uint8_t>> entries;
   size_t next = 0;   // the next entry a replay reads
   std::vector<std::string> failures;
};
Recorder gRec;
int gOtherModule;

const MonitorRecorderOps kRecorder = {
   [](const char *name, MonitorRecordFn fn, void *data, void **handle, int32_t *number) {
      if (strcmp(name, GUESTRPC_DEVICE_NAME) != 0) {
         *handle = &gOtherModule;
         *number = 8;
         return true;
      }
      gRec.fn = fn;
      gRec.data = data;
      *handle = &gRec;
      *number = 7;
      return true;
   },
   [](void *handle) {
      if (handle == &gRec) {
         gRec.fn = nullptr;
      }
   },
   [](void *handle, int32_t slot, int32_t zero) {
      EXPECT_EQ(zero, 0);
      if (handle == &gRec) {
         gRec.changed.push_back(slot);
      }
   },
   [](void *handle, int32_t kind, uint8_t *entry, size_t size) {
      if (handle != &gRec) {
         return true;
      }
      EXPECT_EQ(kind, MONITOR_RECORD_KIND_SLOT);
      memset(entry, 0xEE, MONITOR_RECORD_HEADER_SIZE);   // the recorder's header
      gRec.entries.emplace_back(entry, entry + size);
      return true;
   },
   [](void *handle, int32_t kind, size_t *size) -> const uint8_t * {
      if (handle != &gRec) {
         *size = 0;
         return nullptr;
      }
      EXPECT_EQ(kind, MONITOR_RECORD_KIND_SLOT);
      if (gRec.next >= gRec.entries.size()) {
         *size = 0;
         return nullptr;
      }
      const std::vector<uint8_t> &e = gRec.entries[gRec.next++];
      *size = e.size();
      return e.data();
   },
   [](const char *, const char *what) { gRec.failures.push_back(what); },
};

/* The poll timers the module registered and removed. */
struct Timer {
   PollerFunction f;
   void *data;
   int flags;
   intptr_t us;
   void *lock;
};
std::vector<Timer> gAdded;
std::vector<Timer> gRemoved;

int
RecordingAdd(PollClassSet set, int flags, PollerFunction f, void *data, int type, intptr_t info,
             void *lock)
{
   if (type == POLL_REALTIME) {
      gAdded.push_back({f, data, flags, info, lock});
   }
   return pollDefaultImpl.callbackAdd(set, flags, f, data, type, info, lock);
}

bool
RecordingRemove(PollClassSet set, int flags, PollerFunction f, void *data, int type)
{
   if (type == POLL_REALTIME) {
      gRemoved.push_back({f, data, flags, 0, nullptr});
   }
   return pollDefaultImpl.callbackRemove(set, flags, f, data, type);
}

class GuestCmdStateTest : public GuestRpcFixture {
protected:
   void SetUp() override
   {
      gMode = 0;
      gRec = Recorder();
      gAdded.clear();
      gRemoved.clear();
      gLongReply.clear();
      for (int i = 0; i < 5000; i++) {
         gLongReply += static_cast<char>('a' + i % 26);
      }
      gDefaultMonitor = Monitor_Get();
      gMonitor = *gDefaultMonitor;
      gMonitor.modeWord = [] { return gMode; };
      Monitor_Install(&gMonitor);
      Monitor_InstallRecorderOps(&kRecorder);
      GuestRpcFixture::SetUp();
      Config_SetBool(true, "%s", CHECKPOINT_SETTING_KEEP_STATE);
      Restart();
      NamedCmd_Register(20, nullptr, "long", Long, nullptr);
   }
   void TearDown() override
   {
      GuestRpcFixture::TearDown();
      Device_UnlinkAll();
      Checkpoint_ClearModules();
      Monitor_InstallRecorderOps(nullptr);
      Monitor_Install(nullptr);
      Main_InitStateSlots();   // a save kept the state: no later test finds the machine handed over
   }

   /*
    * The module as a new process starts it: the old devices gone, a fresh
    * checkpoint handle with a processor participant (a restore needs one),
    * then the module.
    */
   void Restart()
   {
      Device_UnlinkAll();
      GuestMsg_Shutdown();
      ASSERT_TRUE(Checkpoint_Init());
      CheckpointRun_AddCpu();
      ASSERT_TRUE(GuestMsg_Init());
      ASSERT_TRUE(GuestCmd_ModuleInit());
   }

   std::string File() { return root_.path("machine.pqss"); }
   int Save() { return CheckpointRun_Save(File(), "guest messages"); }

   int Restore()
   {
      CheckpointCtx *ctx = Checkpoint_GetCtx();
      free(ctx->restorePath);
      ctx->restorePath = strdup(File().c_str());
      ctx->phase = CHECKPOINT_PHASE_RESTORING;
      ctx->fromStateFile = 1;
      int r = Checkpoint_RestoreAll(ctx);
      ctx->phase = CHECKPOINT_PHASE_IDLE;
      return r;
   }

   /* An agent bound on a "TCLO" channel as listener name. */
   static void Attach(GuestDouble *agent, const std::string &name)
   {
      std::string reply;
      ASSERT_TRUE(agent->Send(""));
      ASSERT_TRUE(agent->Take(&reply));
      ASSERT_EQ(reply, GUESTRPC_TCLO_RESET);
      ASSERT_TRUE(agent->Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + name));
      ASSERT_EQ(GuestCmd_GetChannelState(agent->channel()), 3);
   }
};

TEST_F(GuestCmdStateTest, PendingAnswersComeBackOnTheirChannelsAfterARestore)
{
   GuestDouble first(GUESTRPC_PROTO_RPCI);
   GuestDouble second(GUESTRPC_PROTO_RPCI);
   GuestDouble idle(GUESTRPC_PROTO_RPCI);
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Attach(&agent, GUESTRPC_LISTENER_SYSTEM);
   ASSERT_TRUE(first.Send("long"));
   ASSERT_TRUE(second.Send("no such command"));
   const int channels[] = {first.channel(), second.channel(), idle.channel()};

   ASSERT_EQ(Save(), 1);
   /* Saving resets the command channels; the answers stay posted. */
   EXPECT_EQ(GuestCmd_GetChannelState(agent.channel()), 0);
   EXPECT_EQ(NamedCmd_GetAnswer(channels[0])->busy, 1u);

   /* A new process: its channels open again (the channel layer's own restore), then the module's. */
   first.Close();
   second.Close();
   idle.Close();
   Restart();
   GuestDouble again[3] = {GuestDouble(GUESTRPC_PROTO_RPCI), GuestDouble(GUESTRPC_PROTO_RPCI),
                           GuestDouble(GUESTRPC_PROTO_RPCI)};
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(again[i].channel(), channels[i]);
      EXPECT_EQ(NamedCmd_GetAnswer(channels[i])->busy, 0u);
   }
   ASSERT_EQ(Restore(), 1) << TestSupport_ReadFile(root_.path("config-test.log"));
   std::string reply;
   ASSERT_TRUE(again[0].Take(&reply));
   EXPECT_EQ(reply, "1 " + gLongReply);
   ASSERT_TRUE(again[1].Take(&reply));
   EXPECT_EQ(reply, std::string("0 ") + GUESTRPC_UNKNOWN_COMMAND);
   EXPECT_FALSE(again[2].Take(&reply));
   /* Taken: the slots are idle and the channels answer new requests. */
   EXPECT_EQ(NamedCmd_GetAnswer(channels[0])->busy, 0u);
   EXPECT_EQ(again[0].Ask("log restored"), "1 ");
}

TEST_F(GuestCmdStateTest, ARestoreWithMoreThanEightSlotsFails)
{
   /* A checkpoint whose group of the module claims nine slots. */
   GuestCmd_ModuleExit();
   static const CheckpointFuncs nine = {
      [](CheckpointCtx *ctx, void *) {
         uint32_t count = 9;
         return Checkpoint_Item32(ctx, GUESTRPC_ITEM_SLOT_COUNT, -1, -1, &count) ? 1 : 0;
      },
      nullptr, nullptr, nullptr, 0};
   DeviceName_Add(GUESTRPC_DEVICE_NAME, &nine, nullptr, nullptr);
   ASSERT_EQ(Save(), 1);
   Checkpoint_ClearModules();
   Restart();
   EXPECT_NE(Restore(), 1);
   EXPECT_NE(TestSupport_ReadFile(root_.path("config-test.log")).find("with 9 answer slots"),
             std::string::npos);
}

TEST_F(GuestCmdStateTest, TheFinishOfAnOperationPostsAnswersAgainOnlyInTheRepostingMode)
{
   for (bool repost : {false, true}) {
      SCOPED_TRACE(repost);
      gMode = repost ? MONITOR_MODE_REPOST_AT_FINISH : 0;
      GuestDouble guest(GUESTRPC_PROTO_RPCI);
      GuestDouble agent(GUESTRPC_PROTO_TCLO);
      Attach(&agent, GUESTRPC_LISTENER_SESSION);
      ASSERT_TRUE(guest.Send("log x"));
      /* The channel layer reset the channel: the answer is no longer attached, the slot keeps it. */
      GuestMsg_EndReply(guest.channel(), GUESTMSG_REPLY_RESET);
      ASSERT_EQ(NamedCmd_GetAnswer(guest.channel())->busy, 1u);

      int prepared = -100, finished = -100;
      Checkpoint_BeginSave(true, [](void *d, int r) { *static_cast<int *>(d) = r; }, &prepared);
      CheckpointRun_Steps();
      Checkpoint_Finish([](void *d, int r) { *static_cast<int *>(d) = r; }, &finished);
      CheckpointRun_Steps();
      ASSERT_EQ(finished, 1);

      std::string reply;
      EXPECT_EQ(guest.Take(&reply), repost);
      EXPECT_EQ(GuestCmd_GetChannelState(agent.channel()), repost ? 0 : 3);
      if (repost) {
         EXPECT_EQ(reply, "1 ");
      } else {
         NamedCmd_FreeAnswer(guest.channel());
      }
   }
}

TEST_F(GuestCmdStateTest, ARecordedAnswerSlotIsRebuiltWhenTheRunIsReplayed)
{
   ASSERT_NE(gRec.fn, nullptr);
   gMode = MONITOR_MODE_RECORDING;
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   const int c = guest.channel();
   ASSERT_TRUE(guest.Send("long"));
   ASSERT_EQ(gRec.changed, std::vector<int32_t>{c});
   /* The recorder asks for the slot: two entries, 3,072 answer bytes and the rest. */
   gRec.fn(gRec.data, c);
   ASSERT_EQ(gRec.entries.size(), 2u);
   const size_t total = gLongReply.size() + 2;
   EXPECT_EQ(gRec.entries[0].size(), 44u + 3072u);
   EXPECT_EQ(gRec.entries[1].size(), 44u + (total - 3072u));
   uint32_t fixed[3];
   memcpy(fixed, gRec.entries[0].data() + 32, sizeof fixed);
   EXPECT_EQ(fixed[0], (uint32_t)c);
   EXPECT_EQ(fixed[1], 1u);
   EXPECT_EQ(fixed[2], (uint32_t)total);
   std::string reply;
   ASSERT_TRUE(guest.Take(&reply));
   /* Taken: the slot changed again and records as idle. */
   ASSERT_EQ(gRec.changed, (std::vector<int32_t>{c, c}));
   gRec.fn(gRec.data, c);
   ASSERT_EQ(gRec.entries.size(), 3u);
   EXPECT_EQ(gRec.entries[2].size(), 44u);

   /* The replayed run: the slot comes back from its entries, the guest takes the same bytes. */
   guest.Close();
   Restart();
   gMode = MONITOR_MODE_REPLAYING;
   GuestDouble replayed(GUESTRPC_PROTO_RPCI);
   ASSERT_EQ(replayed.channel(), c);
   gRec.fn(gRec.data, c);
   EXPECT_EQ(gRec.next, 2u);
   std::string again;
   ASSERT_TRUE(replayed.Take(&again));
   EXPECT_EQ(again, reply);
   gRec.fn(gRec.data, c);
   EXPECT_EQ(gRec.next, 3u);
   EXPECT_EQ(NamedCmd_GetAnswer(c)->busy, 0u);
   EXPECT_TRUE(gRec.failures.empty());

   /* An entry whose size does not match its piece breaks the recording; nothing is posted. */
   std::vector<uint8_t> bad = gRec.entries[0];
   bad.pop_back();
   gRec.entries = {bad};
   gRec.next = 0;
   gRec.fn(gRec.data, c);
   EXPECT_EQ(gRec.failures.size(), 1u);
   EXPECT_FALSE(replayed.Take(&again));
   EXPECT_EQ(NamedCmd_GetAnswer(c)->busy, 0u);
}

void
NoteDone(void *data, uint16_t, int status, const char *, size_t)
{
   *static_cast<int *>(data) = status;
}

TEST_F(GuestCmdStateTest, TimeOutsAndTheKeepAliveArePollTimersUnderThePollLock)
{
   /* The module again, on a poll loop that shows its timers. */
   GuestCmd_ModuleExit();
   VmVmdb_Shutdown();
   Poll_Exit();
   static const PollImpl recording = {pollDefaultImpl.init, pollDefaultImpl.exit,
                                      pollDefaultImpl.loopTimeout, RecordingAdd, RecordingRemove};
   Poll_InitWithImpl(&recording);
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   gAdded.clear();
   ASSERT_TRUE(GuestCmd_ModuleInit());
   ASSERT_EQ(gAdded.size(), 1u);
   EXPECT_EQ(gAdded[0].flags, POLL_FLAG_PERIODIC);
   EXPECT_EQ(gAdded[0].us, (intptr_t)GUESTCMD_KEEPALIVE_PERIOD_US);
   EXPECT_EQ(gAdded[0].lock, (void *)Main_GetPollLock());

   /* A command with a time-out: one one-shot timer, removed when it is abandoned. */
   int status = -1;
   GuestCmdMsg *cmd = GuestCmd_Send("nobody", "ping", 4, NoteDone, &status, 250000);
   ASSERT_EQ(gAdded.size(), 2u);
   EXPECT_EQ(gAdded[1].flags, 0);
   EXPECT_EQ(gAdded[1].us, 250000);
   EXPECT_EQ(gAdded[1].data, cmd);
   EXPECT_TRUE(GuestCmd_Abandon(cmd));
   EXPECT_EQ(status, GUESTCMD_STATUS_OK);
   ASSERT_EQ(gRemoved.size(), 1u);
   EXPECT_EQ(gRemoved[0].data, cmd);

   /* A timer that fires times its command out. */
   status = -1;
   cmd = GuestCmd_Send("nobody", "ping", 4, NoteDone, &status, 250000);
   ASSERT_EQ(gAdded.size(), 3u);
   Timer fired = gAdded[2];
   EXPECT_TRUE(Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, fired.f, fired.data,
                                   POLL_REALTIME));   // as the loop does before it runs a one-shot
   fired.f(fired.data);
   EXPECT_EQ(status, GUESTCMD_STATUS_TIMEOUT);
   EXPECT_EQ(gRemoved.size(), 2u);   // only the loop's own removal

   /* Teardown takes the keep-alive away. */
   GuestCmd_ModuleExit();
   ASSERT_EQ(gRemoved.size(), 3u);
   EXPECT_EQ(gRemoved[2].flags, POLL_FLAG_PERIODIC);
   EXPECT_EQ(gRemoved[2].f, gAdded[0].f);
   ASSERT_TRUE(GuestCmd_ModuleInit());   // for the fixture's teardown
}

}  // namespace
