/*
 * migrate_test.cpp --
 *
 *    Live migration: a checkpoint streamed in random chunk sizes through
 *    the 32 KiB stream buffer over a socket-pair transport arrives as
 *    exactly the bytes a file would hold (cmp), and reads back whole on
 *    the receiving side; the 32768/32769 boundary of the buffer; the
 *    receiving end's keeping of frames at scattered positions; the
 *    destination's wait on a fake clock (the deadline moves with
 *    progress, then kind 4); failure codes; state changes that cross
 *    sides are warned about; the arrival (core group restored, the
 *    monitor's word on a kind-7 state, the run query, the arrival
 *    snapshot), the migration's status text, and the status and last
 *    failure as the machine's VMDB tree shows them.
 */
#include "qor/state/migrate.h"

#include "qor/state/migrateTransport.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/state/testHelpers/stateParticipants.h"
#include "qor/statusText.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "checkpointdumper/dumper.h"
#include "config/testHelpers/configFixture.h"
#include "snapshot/snapshot.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t fakeNow;
uint64_t
FakeNow(void)
{
   return fakeNow;
}
void
FakeSleep(uint64_t us)
{
   fakeNow += us;
}

/* The progress double: changing records for the first `changes` reads, then the same one. */
struct ProgressDouble {
   int reads = 0;
   int changes = 0;
   bool finishAt = false;
   int finishRead = -1;
};

int
ReadProgress(void *data, bool *finished, MigrateProgress *r)
{
   auto *p = static_cast<ProgressDouble *>(data);
   p->reads++;
   r->type = 3;
   r->total = 1000;
   r->done = (uint64_t)std::min(p->reads, p->changes);
   r->pass = 0;
   *finished = p->finishRead >= 0 && p->reads >= p->finishRead;
   return 0;
}

class MigrateTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
      Migrate_Reset();
      fakeNow = 1000000;
      Migrate_SetClock(FakeNow, FakeSleep);
   }
   void TearDown() override
   {
      MigrateTransport_Release();
      Migrate_Reset();
      Migrate_SetClock(nullptr, nullptr);
      StateFixture::TearDown();
   }
};

/* Writes the same checkpoint (one block of data, in chunks) through dumper d. */
void
WriteCheckpoint(DumperState *d, const char *path, const std::vector<uint8_t> &data,
                const std::vector<size_t> &chunks)
{
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path, false, 0));
   ASSERT_TRUE(Dumper_BeginGroup(d, "memory"));
   uint32_t v = 77;
   ASSERT_TRUE(Dumper_WriteItem(d, "value", -1, -1, &v, 4));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "image", -1, -1, data.data(), data.size(), 0));
   size_t at = 0;
   for (size_t c : chunks) {
      ASSERT_EQ(Dumper_WriteBlockData(d, data.data() + at, c), c);
      at += c;
   }
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
}

TEST_F(MigrateTest, TheStreamCarriesACheckpointExactly)
{
   std::mt19937 rng(49);
   std::vector<size_t> chunks;
   size_t total = 0;
   while (total < (3u << 20)) {
      size_t c = std::uniform_int_distribution<size_t>(1, 70000)(rng);
      if (chunks.size() % 7 == 3) {
         c = chunks.size() % 2 == 0 ? 32768 : 32769;
      }
      chunks.push_back(c);
      total += c;
   }
   std::vector<uint8_t> data(total);
   for (size_t i = 0; i < total; i++) {
      data[i] = (uint8_t)(rng() & 0xff);
   }
   /* The file the same calls write. */
   std::string file = root_.path("vm/reference.pqss");
   DumperState *plain = Dumper_Create(nullptr, nullptr);
   WriteCheckpoint(plain, file.c_str(), data, chunks);
   free(plain);

   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   MigrateTransport *sender = MigrateTransport_Open(fds[0], true);
   MigrateTransport *receiver = MigrateTransport_Open(fds[1], false);
   ASSERT_NE(receiver, nullptr);
   /* The receiving end keeps what arrives while the sender writes. */
   std::thread drain([&] {
      uint64_t at = 0;
      uint8_t buf[65536];
      for (;;) {
         int64_t n = MigrateTransport_Read(receiver, at, buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         at += (uint64_t)n;
      }
   });
   MigrateTransport_Install(sender, nullptr, nullptr);
   Migrate_Begin(2, 1, 0x1234, 7);
   DumperState *out = Dumper_Create(Migrate_OpenStream, reinterpret_cast<void *>(1));
   WriteCheckpoint(out, "migration", data, chunks);
   free(out);
   shutdown(fds[0], SHUT_WR);
   drain.join();
   /* Every byte arrived at its position: the image equals the file. */
   std::string received = root_.path("vm/received.pqss");
   FILE *f = fopen(received.c_str(), "w");
   ASSERT_NE(f, nullptr);
   uint64_t at = 0;
   uint8_t buf[65536];
   int64_t n;
   while ((n = MigrateTransport_Read(receiver, at, buf, sizeof buf)) > 0) {
      ASSERT_EQ(fwrite(buf, 1, (size_t)n, f), (size_t)n);
      at += (uint64_t)n;
   }
   fclose(f);
   EXPECT_EQ(StateTest_RunCommand("cmp '" + file + "' '" + received + "' && echo same"),
             "same\n");

   /* The receiving side reads it back through the stream (positions jump: the buffer drops). */
   MigrateTransport_Install(receiver, nullptr, nullptr);
   uint64_t refills = Migrate_StreamRefillCount();
   DumperState *in = Dumper_Create(Migrate_OpenStream, nullptr);
   ASSERT_EQ(Dumper_BeginRestore(in, "migration", false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(in, "memory"));
   uint64_t length = UINT64_MAX;
   ASSERT_TRUE(Dumper_BeginReadBlock(in, "image", -1, -1, &length));
   ASSERT_EQ(length, data.size());
   std::vector<uint8_t> back(data.size());
   ASSERT_EQ(Dumper_ReadBlockData(in, back.data(), back.size()), back.size());
   ASSERT_TRUE(Dumper_EndReadBlock(in));
   Dumper_EndRestoreGroup(in, "memory");
   ASSERT_TRUE(Dumper_EndRestore(in, false));
   free(in);
   EXPECT_TRUE(back == data);
   /* One refill per 16 KiB of the block, and some for the header and tables. */
   EXPECT_GE(Migrate_StreamRefillCount() - refills, data.size() / MIGRATE_STREAM_CHUNK);
   MigrateTransport_Close(sender);
}

TEST_F(MigrateTest, TheBufferHoldsAtMost32768Bytes)
{
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   MigrateTransport *sender = MigrateTransport_Open(fds[0], true);
   MigrateTransport *receiver = MigrateTransport_Open(fds[1], false);
   MigrateTransport_Install(sender, nullptr, nullptr);
   Migrate_Begin(2, 1, 0x99, 7);
   std::vector<uint8_t> data(32769, 0x5A);
   DumperState *d = Dumper_Create(Migrate_OpenStream, reinterpret_cast<void *>(1));
   ASSERT_TRUE(Dumper_BeginSave(d, 1, "migration", false, 0));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "a", -1, -1, data.data(), 32768 + 32769, 0));
   uint64_t before = MigrateTransport_FrameCount(sender);
   ASSERT_EQ(Dumper_WriteBlockData(d, data.data(), 32768), 32768u);
   /* Through the buffer: at most the pending header went out, none of these bytes. */
   uint64_t afterFirst = MigrateTransport_FrameCount(sender);
   EXPECT_LE(afterFirst - before, 2u);
   ASSERT_EQ(Dumper_WriteBlockData(d, data.data(), 32769), 32769u);
   /* The buffered 32768 bytes (2 chunks) and then 32769 at once (3 chunks). */
   EXPECT_EQ(MigrateTransport_FrameCount(sender) - afterFirst, 5u);
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   free(d);
   /* A stream without a migration id does not open. */
   Migrate_Reset();
   DumperState *none = Dumper_Create(Migrate_OpenStream, reinterpret_cast<void *>(1));
   EXPECT_FALSE(Dumper_BeginSave(none, 1, "migration", false, 0));
   free(none);
   MigrateTransport_Close(sender);
   MigrateTransport_Close(receiver);
}

/*
 * Frames at scattered positions (more 2 MiB stretches than the receiving
 * end keeps in memory, so the later ones go to its spool file), one of
 * them written over, and a last frame cut short by the end of the stream:
 * every byte reads back at its position, reads cross from memory into
 * the file, and the cut frame gives what arrived of it.
 */
TEST_F(MigrateTest, TheReceivingEndKeepsFramesAtAnyPosition)
{
   const uint64_t kStretch = (uint64_t)2 << 20;
   const int kFrames = 48;
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   MigrateTransport *sender = MigrateTransport_Open(fds[0], true);
   MigrateTransport *receiver = MigrateTransport_Open(fds[1], false);
   ASSERT_NE(receiver, nullptr);
   /* Frame k: 64 bytes of value k across the border of stretches k and k + 1. */
   auto frameAt = [&](int k) { return (uint64_t)(k + 1) * kStretch - 32; };
   for (int k = 0; k < kFrames; k++) {
      std::vector<uint8_t> bytes(64, (uint8_t)k);
      ASSERT_EQ(MigrateTransport_Write(sender, frameAt(k), bytes.data(), bytes.size()), 64);
   }
   /* Written over: the middle of frame 3 (in memory) and of frame 40 (in the file). */
   std::vector<uint8_t> over(16, 0xEE);
   ASSERT_EQ(MigrateTransport_Write(sender, frameAt(3) + 24, over.data(), over.size()), 16);
   ASSERT_EQ(MigrateTransport_Write(sender, frameAt(40) + 24, over.data(), over.size()), 16);
   /* A frame that announces 100 bytes and ends after 10. */
   uint8_t cut[12 + 10];
   uint64_t cutAt = 7 * kStretch + 1000;
   uint32_t cutLength = 100;
   memcpy(cut, &cutAt, 8);
   memcpy(cut + 8, &cutLength, 4);
   memset(cut + 12, 0x77, 10);
   ASSERT_EQ(send(fds[0], cut, sizeof cut, MSG_NOSIGNAL), (ssize_t)sizeof cut);
   shutdown(fds[0], SHUT_WR);

   for (int k = 0; k < kFrames; k++) {
      uint8_t back[64];
      ASSERT_EQ(MigrateTransport_Read(receiver, frameAt(k), back, sizeof back), 64) << k;
      for (int i = 0; i < 64; i++) {
         uint8_t want = (k == 3 || k == 40) && i >= 24 && i < 40 ? 0xEE : (uint8_t)k;
         ASSERT_EQ(back[i], want) << k << " " << i;
      }
   }
   uint8_t tail[100];
   EXPECT_EQ(MigrateTransport_Read(receiver, cutAt, tail, sizeof tail), 10);
   EXPECT_EQ(tail[9], 0x77);
   /* Nothing arrived there, and the stream has ended: no bytes. */
   EXPECT_EQ(MigrateTransport_Read(receiver, frameAt(5) + 64, tail, sizeof tail), 0);
   EXPECT_EQ(MigrateTransport_Read(receiver, 0, tail, sizeof tail), 0);
   MigrateTransport_Close(sender);
   MigrateTransport_Close(receiver);
}

TEST_F(MigrateTest, TheDestinationsDeadlineMovesWithProgress)
{
   Config_SetLong(2, "%s", MIGRATE_SETTING_PROGRESS_TIMEOUT);
   Config_SetLong(3, "%s", MIGRATE_SETTING_TRANSFER_TIMEOUT);
   static const MigrateTransportOps ops = {ReadProgress, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr};
   /* Records change for 2000 reads (20 s on the fake clock): no timeout meanwhile. */
   ProgressDouble p;
   p.changes = 2000;
   MigrateTransport_Install(nullptr, &ops, &p);
   Migrate_Begin(MIGRATE_DEST_FIRST, 1, 5, 7);
   uint64_t start = fakeNow;
   EXPECT_FALSE(Migrate_WaitForTransfer());
   EXPECT_EQ(Migrate_GetFailure(), MIGRATE_FAIL_TIMEOUT);
   EXPECT_EQ(Migrate_GetState(), MIGRATE_NONE);   /* cleaned up */
   /* It ended the progress timeout after the last change, not the transfer timeout after start. */
   uint64_t lastChange = start + 1999 * 10000ull;
   EXPECT_GE(fakeNow, lastChange + 2000000);
   EXPECT_LE(fakeNow, lastChange + 2000000 + 20000);
   Msg_Reset(false);

   /* A transfer that finishes: states 8, 9, 10. */
   Migrate_Reset();
   ProgressDouble q;
   q.changes = 100;
   q.finishRead = 50;
   MigrateTransport_Install(nullptr, &ops, &q);
   Migrate_Begin(MIGRATE_DEST_FIRST, 1, 5, 7);
   EXPECT_TRUE(Migrate_WaitForTransfer());
   EXPECT_EQ(Migrate_GetState(), MIGRATE_DEST_COMPLETE);
   EXPECT_FALSE(Migrate_HasFailed());
}

TEST_F(MigrateTest, FailuresStatesAndPercent)
{
   LogCapture log(root_.path("config-test.log"));
   Migrate_Begin(3, 1, 5, 7);
   EXPECT_TRUE(Migrate_IsSource());
   EXPECT_EQ(Migrate_Direction(), 1);
   Migrate_Fail(MIGRATE_FAIL_MEMORY, 12, "out of memory");
   EXPECT_EQ(Migrate_GetFailure(), 12 + 268435456);
   EXPECT_FALSE(Migrate_IsActive());
   EXPECT_TRUE(Migrate_HasFailed());   /* survives the clean-up */
   Migrate_Begin(7, 3, 5, 7);
   EXPECT_TRUE(Migrate_DestinationInState7());
   EXPECT_TRUE(Migrate_TypeIs3());
   Migrate_Fail(MIGRATE_FAIL_REFUSED, 99, nullptr);
   EXPECT_EQ(Migrate_GetFailure(), MIGRATE_FAIL_REFUSED);

   /* A change from a source state to a destination state is warned about. */
   size_t before = log.Count("unexpected change");
   Migrate_ChangeState(2);
   Migrate_ChangeState(3);
   EXPECT_EQ(log.Count("unexpected change"), before);
   Migrate_ChangeState(8);
   EXPECT_EQ(log.Count("unexpected change"), before + 1);
   Migrate_ChangeState(2);
   EXPECT_EQ(log.Count("unexpected change"), before + 2);
   Migrate_ChangeState(0);

   struct Case {
      uint32_t type, pass;
      uint64_t total, done;
      int percent;
   } cases[] = {
      {2, 0, 0, 0, 0},       {3, 0, 100, 50, 30},     {3, 0, 0, 5, 0},
      {3, 0, 100, 200, 60},  {3, 1, 100, 0, 61},      {3, 25, 0, 0, 80},
      {5, 0, 0, 2097152, 90}, {5, 0, 0, 1048576, 85}, {6, 0, 0, 0, 95},
      {7, 0, 0, 0, 98},      {9, 0, 0, 0, 0},
   };
   for (const Case &c : cases) {
      MigrateProgress r = {};
      r.type = c.type;
      r.pass = c.pass;
      r.total = c.total;
      r.done = c.done;
      EXPECT_EQ(Migrate_ProgressPercent(&r), c.percent) << c.type << " " << c.pass;
   }
   /* Hooks of power-off and checkpoints. */
   EXPECT_TRUE(Migrate_AbortEarly());
   Migrate_Begin(9, 1, 5, 7);
   posted.clear();
   EXPECT_FALSE(Migrate_PowerOffCheck());
   EXPECT_EQ(Migrate_GetFailure(), MIGRATE_FAIL_UNFINISHED);
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "migrate.unfinished");
   EXPECT_TRUE(Migrate_PowerOffCheck());
}

/* A transfer that is set up and already finished. */
int
FinishedProgress(void *, bool *finished, MigrateProgress *r)
{
   *r = MigrateProgress();
   *finished = true;
   return 0;
}
bool
Incoming(void *)
{
   return true;
}
const MigrateTransportOps arrivedOps = {FinishedProgress, nullptr, nullptr, Incoming,
                                        nullptr,          nullptr, nullptr};

bool monitorAccepts;
bool
AcceptArrived(void)
{
   return monitorAccepts;
}
int migrationEnds;
void
MigrationEnded(void)
{
   migrationEnds++;
}
const MonitorMigrationOps migrationOps = {AcceptArrived, MigrationEnded};

uint32_t modeWord;
uint32_t
ModeWord(void)
{
   return modeWord;
}

TEST_F(MigrateTest, TheArrivedMachineRunsOnlyWhenTheMonitorAndTheRunQueryAgree)
{
   /* The arrived checkpoint: the core group and a participant, as a source writes them. */
   ASSERT_TRUE(Checkpoint_Init());
   stateTest::AddDevState();
   std::string arrived = root_.path("arrived.pqss");
   ASSERT_EQ(CheckpointRun_Save(arrived, nullptr), 1);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ASSERT_NE(ctx, nullptr);
   free(ctx->restorePath);
   ctx->restorePath = strdup(arrived.c_str());
   (void)Monitor_InstallMigrationOps(&migrationOps);

   enum { NO_RECORD = -1 };
   struct Case {
      int kind;
      bool accepts;
      int runState;
      bool runsOn;
      int32_t failure;
      int32_t state;   /* after the run */
   } cases[] = {
      {CHECKPOINT_KIND_MIGRATE_IN, false, MAIN_RUN_RUNNING, true, 0, MIGRATE_DEST_COMPLETE},
      {CHECKPOINT_KIND_MIGRATE_IN3, true, MAIN_RUN_POWERING_ON, true, 0, MIGRATE_DEST_COMPLETE},
      {CHECKPOINT_KIND_MIGRATE_IN3, false, MAIN_RUN_RUNNING, false, MIGRATE_FAIL_REFUSED,
       MIGRATE_NONE},
      /* The process does not run the arrived machine: a published failure. */
      {CHECKPOINT_KIND_MIGRATE_IN, true, MAIN_RUN_POWER_OFF, false, MIGRATE_FAIL_REFUSED,
       MIGRATE_NONE},
      {CHECKPOINT_KIND_MIGRATE_IN, true, NO_RECORD, false, MIGRATE_FAIL_REFUSED, MIGRATE_NONE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind * 100 + c.runState);
      Migrate_Reset();
      migrationEnds = 0;
      MigrateTransport_Install(nullptr, &arrivedOps, nullptr);
      Migrate_Begin(MIGRATE_DEST_FIRST, 1, 5, 7);
      ctx->kind = c.kind;
      monitorAccepts = c.accepts;
      VMMain vm = {};
      vm.runState = c.runState;
      VMMain *old = Main_ReplaceVMMain(c.runState == NO_RECORD ? nullptr : &vm);
      posted.clear();
      bool runsOn = Migrate_StartDestination();
      Main_ReplaceVMMain(old);
      EXPECT_EQ(runsOn, c.runsOn);
      EXPECT_EQ(Migrate_GetFailure(), c.failure);
      EXPECT_EQ(Migrate_GetState(), c.state);
      EXPECT_EQ(migrationEnds, c.failure != 0 ? 1 : 0);
      if (c.failure == MIGRATE_FAIL_REFUSED && !c.accepts) {
         ASSERT_FALSE(posted.empty());
         EXPECT_EQ(posted.back().id, "migrate.refused");
      }
      if (c.failure != 0) {
         EXPECT_TRUE(Migrate_HasFailed());
      }
      if (runsOn) {
         /* The clean-up waits for the teardown. */
         Migrate_Teardown();
         EXPECT_EQ(Migrate_GetState(), MIGRATE_NONE);
         EXPECT_FALSE(Migrate_HasFailed());
      }
      ctx->kind = CHECKPOINT_KIND_NONE;
   }
   (void)Monitor_InstallMigrationOps(nullptr);
   Msg_Reset(false);
}

TEST_F(MigrateTest, TheArrivalSnapshotIsTakenOnlyWhileRecordingAndAsked)
{
   LogCapture log(root_.path("config-test.log"));
   MonitorOps ops = *Monitor_Get();
   ops.modeWord = ModeWord;
   const MonitorOps *saved = Monitor_Install(&ops);
   struct Case {
      uint32_t mode;
      bool setting;
      bool taken;
   } cases[] = {
      {0, true, false},
      {MONITOR_MODE_RECORDING, false, false},
      {MONITOR_MODE_RECORDING, true, true},
   };
   size_t before = 0;
   for (const Case &c : cases) {
      modeWord = c.mode;
      Config_SetBool(c.setting, "%s", MIGRATE_SETTING_ARRIVAL_SNAPSHOT);
      Migrate_SnapshotAfterArrival();
      size_t now = log.Count("the arrived machine's snapshot is");
      EXPECT_EQ(now - before, c.taken ? 1u : 0u) << c.mode << " " << c.setting;
      before = now;
   }
   Monitor_Install(saved);
   /* The snapshot is in the machine's tree under its fixed name. */
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(SnapshotErrorKind(Snapshot_GetTree(QorPath().c_str(), Config_GetKeyRing(),
                                                Config_GetKeyCache(), &tree)),
             SNAPSHOT_SUCCESS);
   ASSERT_NE(tree, nullptr);
   bool found = false;
   for (int i = 0; i < tree->numEntries; i++) {
      const char *name = tree->entries[i].displayName;
      found = found || (name != nullptr && std::string(name) == MIGRATE_SNAPSHOT_NAME);
   }
   EXPECT_TRUE(found);
   Snapshot_FreeTree(tree);
}

TEST_F(MigrateTest, TheStatusTextFollowsTheMigration)
{
   StatusText_Reset();
   Migrate_Begin(MIGRATE_DEST_FIRST, 1, 0x100000005ull, 7);
   int id = Migrate_GetStatusText();
   ASSERT_NE(id, 0);
   ASSERT_NE(StatusText_Get(id), nullptr);
   EXPECT_STREQ(StatusText_Get(id), "Receiving machine 7 (migration 5): 0%");
   Migrate_PublishProgress(40);
   EXPECT_STREQ(StatusText_Get(id), "Receiving machine 7 (migration 5): 40%");
   EXPECT_STREQ(Migrate_StateText(MIGRATE_DEST_WAITING), "waiting");
   Migrate_Fail(MIGRATE_FAIL_TIMEOUT, 0, "given up");
   EXPECT_EQ(Migrate_GetStatusText(), 0);
   EXPECT_EQ(StatusText_Get(id), nullptr);
   Msg_Reset(false);
   /* A source's text, removed by the clean-up of a deferred failure at teardown. */
   Migrate_Begin(2, 1, 9, 3);
   Migrate_DeferCleanup();
   id = Migrate_GetStatusText();
   EXPECT_STREQ(StatusText_Get(id), "Migrating machine 3 away (migration 9): 0%");
   Migrate_Fail(MIGRATE_FAIL_SOURCE_EARLY, 0, "ended");
   EXPECT_EQ(StatusText_Get(id), nullptr);
   Migrate_Teardown();
   EXPECT_EQ(Migrate_GetState(), MIGRATE_NONE);
   StatusText_Reset();
}

TEST_F(MigrateTest, TheMachineTreeShowsTheStatusAndTheLastFailure)
{
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx));
   auto get = [ctx](const std::string &path) {
      char value[1100] = "";
      return Vmdb_Get(ctx, path.c_str(), value, sizeof value) < 0 ? std::string("<error>")
                                                                 : std::string(value);
   };
   /* A destination whose transfer completes: waiting, precopy, checkpt, with its percent. */
   ProgressDouble q;
   q.changes = 100;
   q.finishRead = 50;
   static const MigrateTransportOps ops = {ReadProgress, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr};
   MigrateTransport_Install(nullptr, &ops, &q);
   Migrate_Begin(MIGRATE_DEST_FIRST, 1, 0xABCDEF0123ull, 7);
   ASSERT_TRUE(Migrate_WaitForTransfer());
   const std::string from = std::string(MIGRATE_VMDB_STATUS) + "from/";
   EXPECT_EQ(get(from + "state"), "checkpt");
   EXPECT_EQ(get(from + "percentDone"), "2");   /* 49 of 1000 in the first pass */
   /* Its failure: the last status names it; the clean-up leaves the state "none". */
   Migrate_Fail(MIGRATE_FAIL_TRANSPORT, 104, "the connection was reset");
   const std::string last = MIGRATE_VMDB_LAST;
   EXPECT_EQ(get(last + "type"), "from");
   EXPECT_EQ(get(last + "uuid"), "000000abcdef0123");
   EXPECT_EQ(get(last + "id"), "7");
   EXPECT_EQ(get(last + "status/error/errCode"), std::to_string(104 + 268435456));
   EXPECT_EQ(get(last + "status/error/errMsg"), "the connection was reset");
   EXPECT_EQ(get(from + "state"), "none");
   /* A source ended by the teardown: the identifier word withdrawn, the state "none". */
   Migrate_Begin(3, 1, 9, 12);
   Migrate_Teardown();
   const std::string to = std::string(MIGRATE_VMDB_STATUS) + "to/";
   EXPECT_EQ(get(to + "id"), "-1");
   EXPECT_EQ(get(to + "state"), "none");
   EXPECT_EQ(get(last + "type"), "to");
   EXPECT_EQ(get(last + "status/error/errCode"), std::to_string(MIGRATE_FAIL_SOURCE_EARLY));
   Vmdb_FreeCtx(ctx);
   VmVmdb_Shutdown();
   Msg_Reset(false);
}

}  // namespace
