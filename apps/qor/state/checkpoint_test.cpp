/*
 * checkpoint_test.cpp --
 *
 *    The checkpoint layer against real checkpoint files: a save and
 *    restore round trip with participants of every item width and block
 *    size (plain and deflated, one deferred, "cpu" restored first), the
 *    file decoded by the independent Python reader, a corrupt item that
 *    fails the restore, the step machine driven from poll callbacks as
 *    the core does, progress and cancel, version choice and the restore
 *    decision at power-on, and the participant table.
 */
#include "qor/state/checkpoint.h"

#include "qor/deviceRegistry/device.h"
#include "qor/qorRunState.h"
#include "qor/state/migrate.h"
#include "qor/stateNames.h"
#include "qor/state/stateFile.h"
#include "qor/stateSlots.h"
#include "qor/state/suspend.h"

#include "qor/state/testHelpers/stateFixture.h"

#include "config/testHelpers/configFixture.h"
#include "file/encFile.h"
#include "file/file.h"
#include "pollDefault/poll.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t>
Pattern(size_t length, unsigned seed)
{
   std::vector<uint8_t> bytes(length);
   for (size_t i = 0; i < length; i++) {
      bytes[i] = (uint8_t)((i * 13 + i / 4093 + seed) & 0xff);
   }
   return bytes;
}

/* What the test participants save, and what they found on restore. */
struct Saved {
   uint8_t u8 = 0xA5;
   uint16_t u16 = 0xBEEF;
   uint32_t u32 = 0xDEADBEEF;
   uint64_t u64 = 0x0123456789ABCDEFull;
   uint8_t as8 = 0xFF;
   uint16_t as16 = 0xFFFF;
   uint32_t pair = 77;
   std::vector<uint8_t> empty, mib, mibPlus, big;
};

Saved saved;
Saved restored;
std::vector<std::string> calls;   // participant names in call order
bool writeCorrupt;                // "scalars" stores "wide" as 8 bytes that do not fit 4
int deferredResult = 2;
int progressCancelAt = -1;        // the progress handler asks to cancel at this percent
std::vector<int> progressSeen;

void
Reset()
{
   saved = Saved();
   saved.mib = Pattern(0x100000, 1);
   saved.mibPlus = Pattern(0x100001, 2);
   saved.big = Pattern(64u << 20, 3);
   restored = Saved();
   restored.u8 = restored.as8 = 0;
   restored.u16 = restored.as16 = 0;
   restored.u32 = restored.pair = 0;
   restored.u64 = 0;
   calls.clear();
   writeCorrupt = false;
   deferredResult = 2;
   progressCancelAt = -1;
   progressSeen.clear();
}

Saved &
Target(CheckpointCtx *ctx)
{
   return Checkpoint_IsSaving(ctx) ? saved : restored;
}

int
Scalars(CheckpointCtx *ctx, void *)
{
   calls.push_back("scalars");
   Saved &s = Target(ctx);
   bool ok = Checkpoint_Item8(ctx, "u8", -1, -1, &s.u8) &&
             Checkpoint_Item16(ctx, "u16", 3, -1, &s.u16) &&
             Checkpoint_Item32(ctx, "u32", 1, 2, &s.u32) &&
             Checkpoint_Item64(ctx, "u64", -1, -1, &s.u64) &&
             Checkpoint_Item8As32(ctx, "as8", -1, -1, &s.as8) &&
             Checkpoint_Item16As32(ctx, "as16", 0, 0, &s.as16);
   /* An index pair is matched whole: (3, -1) is not (3, 0). */
   uint16_t other = 1;
   if (!Checkpoint_IsSaving(ctx) && Checkpoint_Item16(ctx, "u16", 3, 0, &other)) {
      return 0;
   }
   if (Checkpoint_IsSaving(ctx) && writeCorrupt) {
      uint64_t wide = 0x1234567890ull;
      (void)Checkpoint_Item64(ctx, "wide", -1, -1, &wide);
   } else if (!Checkpoint_IsSaving(ctx)) {
      uint32_t narrow = 5;
      (void)Checkpoint_Item32(ctx, "wide", -1, -1, &narrow);   // missing: keeps 5
   }
   return ok ? 1 : 0;
}

bool
Block(CheckpointCtx *ctx, const char *name, std::vector<uint8_t> *in, size_t length)
{
   if (!Checkpoint_IsSaving(ctx)) {
      in->assign(length, 0);
   }
   return Checkpoint_BlockWithProgress(ctx, name, -1, -1, in->data(), length, -1) == 1;
}

int
Blocks(CheckpointCtx *ctx, void *)
{
   calls.push_back("blocks");
   Saved &s = Target(ctx);
   return Block(ctx, "empty", &s.empty, 0) && Block(ctx, "mib", &s.mib, 0x100000) &&
                Block(ctx, "mibPlus", &s.mibPlus, 0x100001)
             ? 1
             : 0;
}

int
Memory(CheckpointCtx *ctx, void *)
{
   calls.push_back("memory");
   Saved &s = Target(ctx);
   if (!Checkpoint_IsSaving(ctx)) {
      s.big.assign(64u << 20, 0);
   }
   return Checkpoint_BlockWithProgress(ctx, "main", 0, -1, s.big.data(), s.big.size(), 4095);
}

int
Later(CheckpointCtx *ctx, void *)
{
   calls.push_back("later");
   uint32_t v = 9;
   (void)Checkpoint_Item32(ctx, "v", -1, -1, &v);
   return Checkpoint_IsSaving(ctx) ? deferredResult : 1;
}

int
Cpu(CheckpointCtx *ctx, void *)
{
   calls.push_back("cpu");
   uint32_t regs = 0x1234;
   return Checkpoint_Item32(ctx, "regs", -1, -1, &regs) ? 1 : 0;
}

int
RecordingProgress(const char *, const char *, int percent, bool)
{
   progressSeen.push_back(percent);
   return progressCancelAt >= 0 && percent >= progressCancelAt ? 1 : 0;
}

/* The participants of the round trip; "cpu" comes last. */
void
AddParticipants()
{
   static const CheckpointFuncs scalars = {Scalars, nullptr, nullptr, nullptr, 0};
   static const CheckpointFuncs blocks = {Blocks, nullptr, nullptr, nullptr, 0};
   static const CheckpointFuncs memory = {Memory, nullptr, nullptr, nullptr, 0};
   static const CheckpointFuncs later = {Later, nullptr, nullptr, nullptr, 0};
   static const CheckpointFuncs cpu = {Cpu, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("scalars", &scalars, nullptr, nullptr);
   DeviceName_Add("blocks", &blocks, nullptr, nullptr);
   DeviceName_Add("memory", &memory, nullptr, nullptr);
   DeviceName_Add("later", &later, nullptr, nullptr);
   DeviceName_Add("cpu", &cpu, nullptr, nullptr);
}

/* Runs a Python snippet with the checkpoint reader importable; its output. */
std::string
RunPython(const std::string &code)
{
   return StateTest_RunCommand("PYTHONPATH='" CHECKPOINT_READER_DIR "' python3 -c '" + code + "'");
}

class CheckpointTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
                   "memsize = \"64\"\n");
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.progress = RecordingProgress;
      Msg_SetHandlers(&cb);
      Reset();
   }

   std::string File() { return root_.path("vm/machine.pqss"); }

   /* A full save as the core does it: begin, prepare, save to file, finish. */
   int Save() { return CheckpointRun_Save(File(), "the test state"); }
};

TEST_F(CheckpointTest, RoundTripThroughARealFilePlainAndDeflated)
{
   for (int level : {0, 6}) {
      SCOPED_TRACE(level);
      Reset();
      Config_SetLong(level, "%s", CHECKPOINT_SETTING_COMPRESS_LEVEL);
      ASSERT_TRUE(Checkpoint_Init());
      AddParticipants();
      EXPECT_EQ(DeviceName_CountCore(), 2);   // "cpu" and "memory"

      ASSERT_EQ(Save(), 1);
      CheckpointCtx *ctx = Checkpoint_GetCtx();
      /* One participant deferred: the file is in its partial form until it is done. */
      EXPECT_EQ(ctx->deferredCount, 1);
      ASSERT_NE(ctx->dumper, nullptr);
      std::string partial = TestSupport_ReadFile(File());
      ASSERT_GE(partial.size(), 4u);
      EXPECT_EQ((uint8_t)partial[0], 0xD3);   // still 0xBED3BED3
      Checkpoint_DeferredDone();
      EXPECT_EQ(ctx->dumper, nullptr);
      std::string complete = TestSupport_ReadFile(File());
      EXPECT_EQ((uint8_t)complete[0], level > 0 ? 0xD2 : 0xD0);

      /* The independent reader finds the groups, tags and (inflated) blocks. */
      std::string out = RunPython(
         "import checkpointReader as cr, struct, sys\n"
         "v, g = cr.read(sys.argv[1] if len(sys.argv) > 1 else \"" + File() + "\")\n"
         "print(v, sorted(g))\n"
         "s = {i.key(): i for i in g[\"scalars\"]}\n"
         "print(s[(\"u8\", ())].value.hex(), s[(\"u16\", (3,))].value.hex(),"
         " s[(\"u32\", (1, 2))].value.hex(), s[(\"u64\", ())].value.hex(),"
         " s[(\"as8\", ())].value.hex(), s[(\"as16\", (0, 0))].value.hex())\n"
         "b = {i.name: i for i in g[\"blocks\"]}\n"
         "print(len(b[\"empty\"].data), len(b[\"mib\"].data), len(b[\"mibPlus\"].data))\n"
         "m = g[\"memory\"][0]\n"
         "print(m.name, m.indices, len(m.data), m.data_pos % 4096, m.kind,"
         " m.data[:4].hex(), b[\"mibPlus\"].data[-3:].hex())\n"
         "c = {i.name: i for i in g[\"" CHECKPOINT_CORE_GROUP "\"]}\n"
         "print(struct.unpack(\"<I\", c[\"version\"].value)[0],"
         " struct.unpack(\"<I\", c[\"memSize\"].value)[0])\n");
      char want[1024];
      std::vector<uint8_t> &big = saved.big;
      std::vector<uint8_t> &plus = saved.mibPlus;
      snprintf(want, sizeof want,
               "%d ['" CHECKPOINT_CORE_GROUP "', 'blocks', 'cpu', 'later', 'memory', 'scalars']\n"
               "a5 efbe efbeadde efcdab8967452301 ff000000 ffff0000\n"
               "0 1048576 1048577\n"
               "main [0] 67108864 0 %d %02x%02x%02x%02x %02x%02x%02x\n"
               "7 64\n",
               level > 0 ? 8 : 7, level > 0 ? 62 : 63, big[0], big[1], big[2], big[3],
               plus[plus.size() - 3], plus[plus.size() - 2], plus[plus.size() - 1]);
      EXPECT_EQ(out, want);

      /* Restore: "cpu" first though registered last, then table order. */
      calls.clear();
      ctx->restorePath = strdup(File().c_str());
      ctx->phase = CHECKPOINT_PHASE_RESTORING;
      ctx->fromStateFile = 1;
      Config_SetBool(true, "%s", CHECKPOINT_SETTING_KEEP_STATE);
      ASSERT_EQ(Checkpoint_RestoreAll(ctx), 1);
      ctx->phase = CHECKPOINT_PHASE_IDLE;
      std::vector<std::string> order = {"cpu", "scalars", "blocks", "memory", "later"};
      EXPECT_EQ(calls, order);
      EXPECT_EQ(restored.u8, saved.u8);
      EXPECT_EQ(restored.u16, saved.u16);
      EXPECT_EQ(restored.u32, saved.u32);
      EXPECT_EQ(restored.u64, saved.u64);
      EXPECT_EQ(restored.as8, 0xFF);
      EXPECT_EQ(restored.as16, 0xFFFF);
      EXPECT_TRUE(restored.empty.empty());
      EXPECT_TRUE(restored.mib == saved.mib);
      EXPECT_TRUE(restored.mibPlus == saved.mibPlus);
      EXPECT_TRUE(restored.big == saved.big);
      Device_UnlinkAll();
      Checkpoint_ClearModules();
   }
}

TEST_F(CheckpointTest, ACorruptItemSizeFailsTheRestoreWithoutStopping)
{
   ASSERT_TRUE(Checkpoint_Init());
   AddParticipants();
   writeCorrupt = true;
   deferredResult = 1;
   ASSERT_EQ(Save(), 1);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ctx->restorePath = strdup(File().c_str());
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   LogCapture log(root_.path("config-test.log"));
   int r = Checkpoint_RestoreAll(ctx);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   EXPECT_LT(r, 1);
   EXPECT_TRUE(log.Has("size mismatch on too big value"));
   bool reported = false;
   for (const ConfigPosted &p : posted) {
      reported |= p.id == "checkpoint.restoreFailed";
   }
   EXPECT_TRUE(reported);
}

TEST_F(CheckpointTest, CancelDuringARestoreEndsTheBlock)
{
   ASSERT_TRUE(Checkpoint_Init());
   AddParticipants();
   deferredResult = 1;
   ASSERT_EQ(Save(), 1);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ctx->restorePath = strdup(File().c_str());
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   progressCancelAt = 30;
   int r = Checkpoint_RestoreAll(ctx);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   EXPECT_EQ(r, CHECKPOINT_CANCELLED);
   /* The memory block was ended: the group closed and the file was read no further. */
   EXPECT_EQ(calls.back(), "memory");
   ASSERT_FALSE(progressSeen.empty());
   EXPECT_EQ(progressSeen.back(), 101);
}

/* ---- the step machine ---- */

int prepareAnswer = 1;
int finishCalls;

int
Prepared(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      return prepareAnswer;
   }
   finishCalls += ctx->phase == CHECKPOINT_PHASE_FINISHING;
   return 1;
}

int
AlwaysReady(CheckpointCtx *ctx, void *)
{
   finishCalls += ctx->phase == CHECKPOINT_PHASE_FINISHING ? 10 : 0;
   return 1;
}

TEST_F(CheckpointTest, StepMachine)
{
   struct Case {
      const char *what;
      int answer;          // the "quirk" participant's prepare answer
      int prepareResult;   // the completion of the prepare
      int finishCalls;     // finish calls: 1 for "quirk", 10 for "ready"
      bool logged;
   } cases[] = {
      {"all ready", 1, 1, 11, false},
      {"a participant answering 2 is logged, not finished", 2, 1, 10, true},
      {"a failed prepare, then finish", 0, 0, 10, true},
   };
   ASSERT_TRUE(Checkpoint_Init());
   static const CheckpointFuncs quirk = {nullptr, Prepared, nullptr, nullptr, 0};
   static const CheckpointFuncs ready = {nullptr, AlwaysReady, nullptr, nullptr, 0};
   DeviceName_Add("quirk", &quirk, nullptr, nullptr);
   DeviceName_Add("ready", &ready, nullptr, nullptr);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      prepareAnswer = c.answer;
      finishCalls = 0;
      int prepared = -100, finished = -100;
      LogCapture log(root_.path("config-test.log"));
      Checkpoint_BeginSave(false, [](void *d, int r) { *static_cast<int *>(d) = r; }, &prepared);
      EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_PREPARE);
      EXPECT_EQ(prepared, -100);   // nothing runs before the main loop does
      /* A second begin while one is pending is refused at once. */
      int second = -100;
      Checkpoint_BeginSave(true, [](void *d, int r) { *static_cast<int *>(d) = r; }, &second);
      EXPECT_EQ(second, 0);
      RunSteps();
      EXPECT_EQ(prepared, c.prepareResult);
      EXPECT_EQ(ctx->phase, c.prepareResult == 1 ? CHECKPOINT_PHASE_PREPARED
                                                 : CHECKPOINT_PHASE_PREPARE);
      EXPECT_EQ(log.Has("quirk was not prepared"), c.logged);
      Checkpoint_Finish([](void *d, int r) { *static_cast<int *>(d) = r; }, &finished);
      RunSteps();
      EXPECT_EQ(finished, 1);
      EXPECT_EQ(finishCalls, c.finishCalls);
      EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_IDLE);
      EXPECT_EQ(ctx->kind, CHECKPOINT_KIND_NONE);
   }
   /* Finish while idle: completion(0), nothing changes. */
   int idle = -100;
   Checkpoint_Finish([](void *d, int r) { *static_cast<int *>(d) = r; }, &idle);
   EXPECT_EQ(idle, 0);
   EXPECT_EQ(Main_GetPendingCheckpointStep(), 0);
   /* Refused outside phase 0: the try form answers false and calls nothing. */
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   int tried = -100;
   EXPECT_FALSE(Checkpoint_TryBeginSave(true, [](void *d, int r) { *static_cast<int *>(d) = r; },
                                        &tried));
   EXPECT_EQ(tried, -100);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   /* Refused while the machine migrates: a warning unless quiet, and nothing starts. */
   for (bool quiet : {true, false}) {
      SCOPED_TRACE(quiet ? "migrating, quiet" : "migrating");
      Migrate_SetState(1, 0, false);
      posted.clear();
      EXPECT_FALSE(Checkpoint_TryBeginSave(quiet, [](void *d, int r) { *static_cast<int *>(d) = r; },
                                           &tried));
      Migrate_Reset();
      EXPECT_EQ(tried, -100);
      EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_IDLE);
      EXPECT_EQ(Main_GetPendingCheckpointStep(), 0);
      size_t warnings = 0;
      for (const ConfigPosted &p : posted) {
         warnings += p.id == "checkpoint.migrating" ? 1 : 0;
      }
      EXPECT_EQ(warnings, quiet ? 0u : 1u);
   }
}

TEST_F(CheckpointTest, ProgressReportsWholePercentsAboveTheSmallestTotal)
{
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   ctx->kind = CHECKPOINT_KIND_SUSPEND;
   ctx->bytesTotal = 1ull << 30;
   ctx->lastPercent = -1;
   EXPECT_EQ(Checkpoint_ProgressStep(ctx, 512ull << 20), 1);
   ASSERT_EQ(progressSeen.size(), 1u);
   EXPECT_EQ(progressSeen[0], 50);
   EXPECT_EQ(ctx->lastPercent, 50);
   /* Below 4096 bytes expected, nothing is reported. */
   progressSeen.clear();
   ctx->bytesTotal = 4095;
   ctx->bytesDone = 0;
   EXPECT_EQ(Checkpoint_ProgressStep(ctx, 4000), 1);
   EXPECT_TRUE(progressSeen.empty());
   /* Kinds without progress report nothing either. */
   ctx->bytesTotal = 1ull << 30;
   ctx->kind = CHECKPOINT_KIND_CORE_DUMP;
   EXPECT_EQ(Checkpoint_ProgressStep(ctx, 1ull << 29), 1);
   EXPECT_TRUE(progressSeen.empty());
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   ctx->kind = 0;
}

TEST_F(CheckpointTest, ParticipantTable)
{
   static const CheckpointFuncs with = {Cpu, nullptr, nullptr, nullptr, 1};
   static const CheckpointFuncs without = {nullptr, AlwaysReady, nullptr, nullptr, 0x100};
   DeviceName_Add("first", &with, nullptr, nullptr);
   DeviceName_Add("memory", &without, nullptr, nullptr);
   DeviceName_Add("cpu", &with, nullptr, nullptr);
   EXPECT_EQ(DeviceName_CountWithCheckpoint(), 2);
   EXPECT_EQ(DeviceName_CountFlagged(), 2);
   EXPECT_EQ(DeviceName_CountCore(), 2);
   DeviceName_Remove("first");
   ASSERT_EQ(DeviceName_Count(), 2);
   EXPECT_STREQ(DeviceName_At(0)->name, "cpu");   // the former third
   EXPECT_EQ(DeviceName_CountWithCheckpoint(), 1);
   EXPECT_EQ(DeviceName_CountFlagged(), 1);
   DeviceName_Remove("unknown");
   EXPECT_EQ(DeviceName_Find("CPU"), nullptr);    // byte-wise
   EXPECT_NE(DeviceName_Find("cpu"), nullptr);
   Checkpoint_ClearModules();
   EXPECT_EQ(DeviceName_Count(), 0);
   EXPECT_EQ(DeviceName_CountCore(), 0);
}


/* ---- versions, old files and the restore decision ---- */

TEST_F(CheckpointTest, VersionChoice)
{
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   struct Case {
      const char *what;
      int kind;
      const char *setting;   // set to TRUE (or a name=value) for the case
      const char *value;
      int version;
   } cases[] = {
      {"plain suspend", 1, nullptr, nullptr, 7},
      {"quiet snapshot", 4, nullptr, nullptr, 10},
      {"recording snapshot", 8, nullptr, nullptr, 10},
      {"migration", 10, nullptr, nullptr, 10},
      {"the version-8 setting", 1, CHECKPOINT_SETTING_VERSION8, "TRUE", 8},
      {"a guest in group S", 1, "guestOS", "win2000advserv", 8},
      {"an adapter of the fixed kind", 1, "ethernet3.virtualDev", CHECKPOINT_ADAPTER_VALUE, 8},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Config_SetBool(true, "ethernet3.present");
      if (c.setting != nullptr) {
         Config_SetUntyped(c.value, "%s", c.setting);
      }
      ctx->kind = c.kind;
      EXPECT_EQ(Checkpoint_SelectVersion(ctx), c.version);
      if (c.setting != nullptr) {
         Config_Unset("%s", c.setting);
      }
   }
   /* An adapter that is not present does not count. */
   Config_SetBool(false, "ethernet3.present");
   Config_SetString(CHECKPOINT_ADAPTER_VALUE, "ethernet3.virtualDev");
   ctx->kind = 1;
   EXPECT_EQ(Checkpoint_SelectVersion(ctx), 7);
   ctx->kind = 0;
}

TEST_F(CheckpointTest, VersionCheckAndItsQuestions)
{
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   std::string stateFile = root_.path("vm/old.pqss");
   struct Case {
      int version;
      bool fromStateFile;
      bool oldSetting;
      const char *question;   // the message id asked, NULL for none
      const char *answer;
      bool passes;
      bool removed;           // the state file was deleted
      const char *posted;     // an error posted, NULL for none
   } cases[] = {
      {7, false, false, nullptr, nullptr, true, false, nullptr},
      {9, true, false, nullptr, nullptr, true, false, nullptr},
      {12, false, false, nullptr, nullptr, true, false, nullptr},
      {13, false, false, nullptr, nullptr, false, false, "checkpoint.newVersion"},
      {13, true, false, "checkpoint.newVersion.state", "Keep", false, false, nullptr},
      {13, true, false, "checkpoint.newVersion.state", "Discard", false, true, nullptr},
      {6, false, false, nullptr, nullptr, false, false, "checkpoint.newVersion"},
      {6, false, true, "checkpoint.oldVersion", "Restore", true, false, nullptr},
      {6, false, true, "checkpoint.oldVersion", "Cancel", false, false, nullptr},
      {6, true, true, "checkpoint.oldVersion.state", "Cancel", false, false, nullptr},
      {6, true, true, "checkpoint.oldVersion.state", "Discard", false, true, nullptr},
      {6, true, true, "checkpoint.oldVersion.state", "Restore", true, false, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.version) + (c.fromStateFile ? " state " : " snapshot ") +
                   (c.answer != nullptr ? c.answer : ""));
      ASSERT_TRUE(TestSupport_WriteFile(stateFile, "state"));
      free(ctx->restorePath);
      ctx->restorePath = strdup(stateFile.c_str());
      ctx->dataVersion = c.version;
      ctx->fromStateFile = c.fromStateFile;
      Config_SetBool(c.oldSetting, "%s", CHECKPOINT_SETTING_OLD_VERSIONS);
      if (c.question != nullptr) {
         Config_SetString(c.answer, "answer.%s", c.question);
      }
      posted.clear();
      LogCapture log(root_.path("config-test.log"));
      EXPECT_EQ(Checkpoint_CheckVersion(ctx), c.passes);
      EXPECT_EQ(!File_PathExists(stateFile.c_str()), c.removed);
      if (c.question != nullptr) {
         EXPECT_TRUE(log.Has(std::string("answer for '") + c.question)) << log.Text();
         Config_Unset("answer.%s", c.question);
      }
      bool errorPosted = false;
      for (const ConfigPosted &p : posted) {
         errorPosted |= c.posted != nullptr && p.id == c.posted;
      }
      EXPECT_EQ(errorPosted, c.posted != nullptr);
   }
   ctx->fromStateFile = 0;
}

TEST_F(CheckpointTest, CoreDumpWritesExactlyCpuAndMemory)
{
   ASSERT_TRUE(Checkpoint_Init());
   AddParticipants();
   ASSERT_TRUE(Checkpoint_DumpCpuAndMemory(nullptr));
   std::vector<std::string> order = {"memory", "cpu"};   // table order
   EXPECT_EQ(calls, order);
   std::string out = RunPython("import checkpointReader as cr\n"
                               "v, g = cr.read(\"" + root_.path("vm/" CHECKPOINT_CORE_DUMP_FILE) +
                               "\")\nprint(sorted(g))\n");
   EXPECT_EQ(out, "['cpu', 'memory']\n");
}

/* A participant that reads one item, wherever its group was found. */
int adapterCalls;
int
Adapter(CheckpointCtx *ctx, void *)
{
   uint32_t v = 0;
   adapterCalls += Checkpoint_Item32(ctx, "link", -1, -1, &v) && v == 42;
   return 1;
}

TEST_F(CheckpointTest, AVersion6FileReadsAdaptersUnderTheirOldNames)
{
   std::string path = File();
   DumperState *d = Dumper_Create(nullptr, nullptr);
   ASSERT_TRUE(Dumper_BeginSave(d, 4, path.c_str(), false, 0));
   uint32_t six = 6, regs = 1, link = 42;
   ASSERT_TRUE(Dumper_BeginGroup(d, CHECKPOINT_CORE_GROUP));
   ASSERT_TRUE(Dumper_WriteItem(d, CHECKPOINT_ITEM_VERSION, -1, -1, &six, 4));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_BeginGroup(d, "cpu"));
   ASSERT_TRUE(Dumper_WriteItem(d, "regs", -1, -1, &regs, 4));
   ASSERT_TRUE(Dumper_EndGroup(d));
   for (const char *group : {CHECKPOINT_ADAPTER_OLD1_FMT, CHECKPOINT_ADAPTER_OLD2_FMT}) {
      char name[32];
      snprintf(name, sizeof name, group, group == std::string(CHECKPOINT_ADAPTER_OLD1_FMT) ? 0 : 1);
      ASSERT_TRUE(Dumper_BeginGroup(d, name));
      ASSERT_TRUE(Dumper_WriteItem(d, "link", -1, -1, &link, 4));
      ASSERT_TRUE(Dumper_EndGroup(d));
   }
   ASSERT_TRUE(Dumper_EndSave(d, 4));
   free(d);

   ASSERT_TRUE(Checkpoint_Init());
   static const CheckpointFuncs cpu = {Cpu, nullptr, nullptr, nullptr, 0};
   static const CheckpointFuncs adapter = {Adapter, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("ethernet0", &adapter, nullptr, nullptr);
   DeviceName_Add("ethernet1", &adapter, nullptr, nullptr);
   DeviceName_Add("cpu", &cpu, nullptr, nullptr);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ctx->restorePath = strdup(path.c_str());
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   ASSERT_EQ(Checkpoint_RestoreGroup(ctx, CHECKPOINT_CORE_GROUP), 1);
   EXPECT_EQ(ctx->dataVersion, 6);
   adapterCalls = 0;
   EXPECT_EQ(Checkpoint_RestoreAll(ctx), 1);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   EXPECT_EQ(adapterCalls, 2);
   /* The current names are back for the next save. */
   EXPECT_NE(DeviceName_Find("ethernet0"), nullptr);
   EXPECT_NE(DeviceName_Find("ethernet1"), nullptr);
   EXPECT_EQ(DeviceName_Find("vlance0"), nullptr);
   EXPECT_EQ(DeviceName_Find("qornet1"), nullptr);
}

TEST_F(CheckpointTest, PowerOnRestoresTheSuspendStateAndConsumesIt)
{
   ASSERT_TRUE(Checkpoint_Init());
   EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);   // nothing to restore
   AddParticipants();
   deferredResult = 1;
   Checkpoint_GetCtx()->kind = CHECKPOINT_KIND_SUSPEND;
   ASSERT_EQ(Save(), 1);
   Device_UnlinkAll();
   Checkpoint_ClearModules();

   /* Listed and missing: the power-on fails with a message. */
   Config_SetString("missing.pqss", "%s", CHECKPOINT_SETTING_VMSTATE);
   posted.clear();
   EXPECT_FALSE(Checkpoint_Init());
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "checkpoint.stateMissing");

   Config_SetString("machine.pqss", "%s", CHECKPOINT_SETTING_VMSTATE);
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_RESTORING);
   EXPECT_EQ(ctx->kind, CHECKPOINT_KIND_SUSPEND);
   EXPECT_TRUE(Checkpoint_IsFromStateFile(ctx));
   EXPECT_EQ(ctx->dataVersion, 7);   // read from the core group
   EXPECT_EQ(Main_GetStateSlot(1), MAIN_STATE_NO_SUSPEND);
   AddParticipants();
   calls.clear();
   ASSERT_TRUE(Checkpoint_PowerOnRestore());
   EXPECT_EQ(calls.size(), 5u);
   EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_IDLE);
   EXPECT_EQ(ctx->kind, CHECKPOINT_KIND_NONE);
   std::string file = TestSupport_ReadFile(File());
   ASSERT_GE(file.size(), 4u);
   EXPECT_EQ(file.substr(0, 4), std::string("\xD1\xBA\xD1\xBA", 4));   // consumed
   EXPECT_TRUE(restored.big == saved.big);
}

/* The snapshot code's own open function: counts its calls, then the plain file. */
int specialOpens;

void *
CountingOpen(DumperState *d, const char *path, bool create, int access, void *data)
{
   (void)data;
   specialOpens++;
   EncFile *file = nullptr;
   if (EncFile_OpenEx(&file, path, (uint32_t)access, create ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN,
                      0600, nullptr) != FILEIO_SUCCESS) {
      return nullptr;
   }
   Dumper_SetEncFileIO(d);
   return file;
}

/*
 * A snapshot's state is restored without being consumed, plainly (kind 2)
 * or lazily once (kind 6), and forgotten afterwards; the snapshot code's
 * own state (kind 12) is read through its open function ahead of any
 * state the configuration names.
 */
TEST_F(CheckpointTest, PowerOnRestoresASnapshotsStatePlainLazyOrTheSnapshotCodesOwn)
{
   const std::string state = root_.path("vm/machine-Snapshot1.pqsn");
   /* The main record keeps the lazy flag of the restore. */
   struct MainRecord {
      VMMain vm;
      VMMain *old = Main_ReplaceVMMain(&vm);
      ~MainRecord()
      {
         Device_UnlinkAll();   /* the handle points at vm */
         Main_ReplaceVMMain(old);
      }
   } main;
   /* A snapshot's state as a snapshot take writes it, and the snapshot code's own. */
   const std::string special = root_.path("vm/special.pqsn");
   ASSERT_TRUE(Checkpoint_Init());
   AddParticipants();
   deferredResult = 1;
   Checkpoint_GetCtx()->kind = CHECKPOINT_KIND_SNAPSHOT_RESTORE;
   ASSERT_EQ(CheckpointRun_Save(state, "a snapshot"), 1);
   Checkpoint_GetCtx()->kind = CHECKPOINT_KIND_SPECIAL_RESTORE;
   ASSERT_EQ(CheckpointRun_Save(special, "the snapshot code's state"), 1);
   Checkpoint_GetCtx()->kind = CHECKPOINT_KIND_NONE;
   Device_UnlinkAll();
   Checkpoint_ClearModules();

   struct Case {
      const char *what;
      bool lazy;
      bool special;
      int kind;
   };
   const Case cases[] = {
      {"plain", false, false, CHECKPOINT_KIND_SNAPSHOT_RESTORE},
      {"lazy", true, false, CHECKPOINT_KIND_LAZY_RESTORE},
      {"the snapshot code's own", false, true, CHECKPOINT_KIND_SPECIAL_RESTORE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      specialOpens = 0;
      if (c.special) {
         /* Named nowhere in the configuration: the snapshot code hands it over. */
         StateFile_SetConfigState(nullptr);
         Suspend_SetSnapshotState(SUSPEND_SNAPSHOT_STATE_RESTORE);
         Suspend_SetSnapshotStateSource(special.c_str(), CountingOpen, nullptr);
      } else {
         Config_SetString("machine-Snapshot1.pqsn", "%s", CHECKPOINT_SETTING_VMSTATE);
         Config_SetBool(true, "%s", STATE_SETTING_VMSTATE_RO);
         Config_SetBool(c.lazy, "%s", CHECKPOINT_SETTING_LAZY);
      }
      const std::string &file = c.special ? special : state;
      const std::string written = TestSupport_ReadFile(file);
      ASSERT_GE(written.size(), 4u);
      ASSERT_TRUE(Checkpoint_Init());
      CheckpointCtx *ctx = Checkpoint_GetCtx();
      EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_RESTORING);
      EXPECT_EQ(ctx->kind, c.kind);
      EXPECT_FALSE(Checkpoint_IsFromStateFile(ctx));
      ASSERT_NE(ctx->restorePath, nullptr);
      EXPECT_EQ(std::string(ctx->restorePath), file);
      /* The lazy request holds for this power-on only. */
      EXPECT_FALSE(Config_GetBool(false, "%s", CHECKPOINT_SETTING_LAZY));
      EXPECT_EQ(main.vm.lazyRestore, c.lazy);
      AddParticipants();
      calls.clear();
      restored.big.clear();
      ASSERT_TRUE(Checkpoint_PowerOnRestore());
      EXPECT_EQ(calls.size(), 5u);
      EXPECT_TRUE(restored.big == saved.big);
      EXPECT_EQ(specialOpens, c.special ? 2 : 0);   // the core group, then the whole file
      EXPECT_EQ(ctx->phase, CHECKPOINT_PHASE_IDLE);
      /* The snapshot keeps its state file as it was; the configuration forgets it. */
      EXPECT_EQ(TestSupport_ReadFile(file), written);
      EXPECT_TRUE(Config_IsDefault("%s", CHECKPOINT_SETTING_VMSTATE));
      EXPECT_TRUE(Config_IsDefault("%s", STATE_SETTING_VMSTATE_RO));
      Device_UnlinkAll();
      Checkpoint_ClearModules();
      EXPECT_TRUE(File_PathExists(file.c_str()));
      Suspend_SetSnapshotState(0);
      Suspend_SetSnapshotStateSource(nullptr, nullptr, nullptr);
   }

   /* A snapshot's state listed but missing fails the power-on. */
   Config_SetString("machine-Snapshot2.pqsn", "%s", CHECKPOINT_SETTING_VMSTATE);
   Config_SetBool(true, "%s", STATE_SETTING_VMSTATE_RO);
   posted.clear();
   EXPECT_FALSE(Checkpoint_Init());
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "checkpoint.stateMissing");
}

/* Forgetting a restored state: the configuration's own entries by its version. */
TEST_F(CheckpointTest, ForgettingTheStateClearsWhatTheConfigurationVersionNamesIt)
{
   LogCapture log(root_.path("config-test.log"));
   Config_SetString("machine.pqss", "%s", CHECKPOINT_SETTING_VMSTATE);
   Config_SetBool(true, "%s", STATE_SETTING_VMSTATE_RO);
   Config_SetString("older", "%s", CHECKPOINT_SETTING_CPT_CONFIG);
   Checkpoint_ForgetState();
   EXPECT_TRUE(Config_IsDefault("%s", CHECKPOINT_SETTING_VMSTATE));
   EXPECT_TRUE(Config_IsDefault("%s", STATE_SETTING_VMSTATE_RO));
   EXPECT_FALSE(Config_IsDefault("%s", CHECKPOINT_SETTING_CPT_CONFIG));
   EXPECT_EQ(log.Count("checkpoint event 5"), 1u);
   std::string file = TestSupport_ReadFile(QorPath());
   EXPECT_EQ(file.find(CHECKPOINT_SETTING_VMSTATE), std::string::npos) << file;

   /* An older configuration names the state by its undo-point entries. */
   Config_SetString("7", "config.version");
   Config_SetString("machine.pqss", "%s", CHECKPOINT_SETTING_VMSTATE);
   Config_SetBool(true, "%s", CHECKPOINT_SETTING_RESTORE_FROM);
   Checkpoint_ForgetState();
   EXPECT_TRUE(Config_IsDefault("%s", CHECKPOINT_SETTING_RESTORE_FROM));
   EXPECT_TRUE(Config_IsDefault("%s", CHECKPOINT_SETTING_CPT_CONFIG));
   EXPECT_FALSE(Config_IsDefault("%s", CHECKPOINT_SETTING_VMSTATE));
   EXPECT_EQ(log.Count("checkpoint event 5"), 1u);
}

TEST_F(CheckpointTest, TheCoresRestoreCallReadsAFileOrOneGroup)
{
   int result = -100;
   auto done = [](void *d, int r) { *static_cast<int *>(d) = r; };
   EXPECT_FALSE(Checkpoint_BeginRestore(nullptr, File().c_str(), nullptr, 0, done, &result));
   ASSERT_TRUE(Checkpoint_Init());
   AddParticipants();
   deferredResult = 1;
   ASSERT_EQ(Save(), 1);
   calls.clear();
   ASSERT_TRUE(Checkpoint_BeginRestore("scalars", File().c_str(), nullptr, 0, done, &result));
   EXPECT_EQ(result, 1);
   EXPECT_EQ(calls, std::vector<std::string>{"scalars"});
   EXPECT_EQ(restored.u64, saved.u64);
   calls.clear();
   ASSERT_TRUE(Checkpoint_BeginRestore(nullptr, File().c_str(), nullptr, 0, done, &result));
   EXPECT_EQ(result, 1);
   EXPECT_EQ(calls.size(), 5u);
   EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
   /* A missing file fails through the completion. */
   ASSERT_TRUE(Checkpoint_BeginRestore(nullptr, root_.path("none.pqss").c_str(), nullptr, 0, done,
                                       &result));
   EXPECT_EQ(result, 0);
}

/* ---- state slots ---- */

TEST_F(CheckpointTest, StateSlotsReportEveryChange)
{
   LogCapture log(root_.path("config-test.log"));
   ASSERT_TRUE(Main_InitStateSlots());
   EXPECT_EQ(Main_GetStateSlot(0), 1870);
   EXPECT_EQ(Main_GetStateSlot(1), 1873);
   EXPECT_EQ(Main_GetStateSlot(2), 1877);
   EXPECT_EQ(Main_GetStateSlot(3), 1881);
   std::string text = log.Text();
   size_t at = 0;
   for (const char *line : {"kind 0 state 1870", "kind 1 state 1873", "kind 2 state 1877",
                            "kind 3 state 1881"}) {
      size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line;
      at = found;
   }
   EXPECT_FALSE(Main_IsConsolidating());
   Main_SetStateSlot(3, 1880);
   EXPECT_TRUE(Main_IsConsolidating());
   /* Its own code again is reported again. */
   size_t before = log.Count("kind 3 state 1880");
   Main_SetStateSlot(3, 1880);
   EXPECT_EQ(log.Count("kind 3 state 1880"), before + 1);
   Main_SetStateSlot(3, 1881);
   EXPECT_FALSE(Main_CoreValueTest());
   Main_SetCoreValues(0, 2);
   EXPECT_TRUE(Main_CoreValueTest());
   Main_SetCoreValues(0, 0);

   /* The stop on guest events the machine does not support. */
   EXPECT_FALSE(Device_StopOnGuestEvent());
   Device_SetStopOnGuestEvent(true);
   EXPECT_TRUE(Device_GetStopOnGuestEvent());
   posted.clear();
   EXPECT_TRUE(Device_StopOnGuestEvent());
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "device.stopOnGuestEvent");
   Device_SetStopOnGuestEvent(false);
}

}  // namespace
