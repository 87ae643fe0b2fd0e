/*
 * suspend_test.cpp --
 *
 *    Suspend and state files: a machine with a test participant and the
 *    guest memory holding a known pattern suspended to its ".pqss" and
 *    restored by a second process (the file then marked consumed, as the
 *    Python reader sees it); failures at prepare, at a short write and at
 *    the configuration record, each reported with its code and removing
 *    only that suspend's files; the names, the space needed and available,
 *    and the question for a network location.
 */
#include "qor/state/suspend.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestRam/vmMem.h"
#include "qor/state/checkpoint.h"
#include "qor/state/displayMem.h"
#include "qor/state/guestMem.h"
#include "qor/state/stateFile.h"
#include "qor/state/testHelpers/stateParticipants.h"
#include "qor/stateSlots.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "qor/state/testHelpers/stateFixture.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/testHelpers/configFixture.h"
#include "file/file.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshot.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The message handler is a plain function without a data argument, so its count and its answer
// live in globals that SetUp resets.
int hintsAsked;
int hintAnswer;

int
CountingHint(int, const char *, const char *)
{
   hintsAsked++;
   return hintAnswer;
}

// Gives each test a 16 MB machine that is not yet powered on; a test calls PowerOn itself, since
// some need the state before it.
class SuspendTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
                   "memsize = \"16\"\n");
      MsgCallback cb;
      // The present handlers are fetched first and only the hint is replaced, so the fixture's
      // other handlers stay in place.
      Msg_GetHandlers(&cb);
      cb.hint = CountingHint;
      Msg_SetHandlers(&cb);
      hintsAsked = 0;
      hintAnswer = 0;
      stateTest::devState = stateTest::DevState();
      // 1 lets the test participant's prepare succeed; the failure test sets 0 to make it fail.
      stateTest::prepareResult = 1;
      GuestMem_Reset();
   }
   void TearDown() override
   {
      StateFixture::TearDown();
      GuestMem_Reset();
   }

   std::string StatePath() { return root_.path("vm/machine.pqss"); }

   /* The machine powered on: handle, participant, memory with its pattern. */
   void PowerOn()
   {
      // The context must exist before the participant is added, and guest memory must be set up
      // before it is filled. A failed ASSERT leaves this helper but not the calling test.
      ASSERT_TRUE(Checkpoint_Init());
      stateTest::AddDevState();
      ASSERT_TRUE(GuestMem_Init());
      stateTest::FillKnown(&stateTest::devState);
      stateTest::FillGuestMemory();
   }

   /* A snapshot's files beside the machine's, each holding its own name. */
   std::vector<std::string> SnapshotFiles()
   {
      std::string state = root_.path("vm/machine-Snapshot1.pqsn");
      char *mem = Snapshot_GetMemFileName(state.c_str());
      std::vector<std::string> files = {state, mem, root_.path("vm/machine-Snapshot1.png")};
      free(mem);
      // With its own path as content, a file that was removed, truncated or overwritten shows up
      // when it is read back.
      for (const std::string &f : files) {
         EXPECT_TRUE(TestSupport_WriteFile(f, f));
      }
      return files;
   }
};

TEST_F(SuspendTest, ASuspendIsRestoredByASecondProcessAndConsumed)
{
   LogCapture log(root_.path("config-test.log"));
   PowerOn();
   EXPECT_EQ(std::string(Config_GetAsText("memsize") ? Config_GetAsText("memsize") : ""), "16");
   // The return value only says that the suspend was started; RunSteps then drives the prepare and
   // the write to their completions.
   ASSERT_TRUE(Suspend_Request(nullptr, true));
   RunSteps();
   EXPECT_EQ(log.Count("state change kind 1 state 1874"), 0u);
   EXPECT_EQ(Main_GetStateSlot(1), MAIN_STATE_SUSPENDED_FLAGGED);
   ASSERT_TRUE(File_PathExists(StatePath().c_str()));
   char *vmState = Config_GetString("", "%s", STATE_SETTING_VMSTATE);
   // The bare name, because the state file lies in the configuration's own directory.
   EXPECT_STREQ(vmState, "machine.pqss");
   free(vmState);
   /* The state is on disk for the next power-on. */
   char *found = nullptr;
   bool suspend = false, snapshot = false;
   // Looks for the state as a starting machine would, and must class it as a suspend rather than a
   // snapshot.
   ASSERT_TRUE(StateFile_Find(&found, &suspend, &snapshot));
   EXPECT_TRUE(suspend);
   EXPECT_FALSE(snapshot);
   EXPECT_EQ(std::string(found), StatePath());
   free(found);

   // The restore runs in a separate process, so nothing left in this one's memory can make it
   // succeed.
   std::string out = StateTest_RunCommand(std::string("'" QOR_STATE_HELPER "' '") + QorPath() +
                                          "' '" + root_.path("helper.log") + "'");
   // Other output may come before the result line, so the comparison starts at the last "restore
   // ". If there is none, the whole output is compared and thus shown in the failure.
   size_t at = out.rfind("restore ");
   EXPECT_EQ(at == std::string::npos ? out : out.substr(at),
             "restore 1 devstate 1 memory 1 phase 0\n")
      << TestSupport_ReadFile(root_.path("helper.log"));
   // Reads the first four bytes as a little-endian 32-bit number. This has to follow the helper's
   // run, which is what changes the mark.
   std::string magic = StateTest_RunCommand(
      "python3 -c 'import struct,sys; print(hex(struct.unpack(\"<I\", "
      "open(sys.argv[1], \"rb\").read(4))[0]))' '" + StatePath() + "'");
   EXPECT_EQ(magic, "0xbad1bad1\n");
}

enum class Fault { Prepare, ShortWrite, ConfigRecord };

// Each round powers a machine on, breaks one step, and checks the report, the files and the
// configuration. An old file waits at the suspend path: a failed prepare must leave it, while the
// two later faults come after it was replaced, so it goes with the new files.
TEST_F(SuspendTest, AFailedSuspendReportsItsCodeAndRemovesOnlyItsOwnFiles)
{
   struct Case {
      Fault fault;
      // 2 comes from SuspendRecordState; the other two faults set no code and report 0.
      int code;
      bool stateKept;     /* the old file at the suspend path survives */
   } cases[] = {
      {Fault::Prepare, 0, true},
      {Fault::ShortWrite, 0, false},
      {Fault::ConfigRecord, 2, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE((int)c.fault);
      LogCapture log(root_.path("config-test.log"));
      std::vector<std::string> snapshot = SnapshotFiles();
      ASSERT_TRUE(TestSupport_WriteFile(StatePath(), "old"));
      PowerOn();
      /* As after a snapshot's restore: the handle's restore path names the snapshot. */
      Checkpoint_GetCtx()->restorePath = strdup(snapshot[0].c_str());
      stateTest::prepareResult = c.fault == Fault::Prepare ? 0 : 1;
      std::string moved = QorPath() + ".kept";
      // A directory under the configuration's name still passes the existence check in
      // Suspend_Begin, but it cannot be written as a file. The fault thus appears at the record,
      // after the state was saved.
      if (c.fault == Fault::ConfigRecord) {
         ASSERT_EQ(rename(QorPath().c_str(), moved.c_str()), 0);
         ASSERT_TRUE(File_MakeDirectory(QorPath().c_str()));
      }
      rlimit before = {};
      getrlimit(RLIMIT_FSIZE, &before);
      if (c.fault == Fault::ShortWrite) {
         // By default SIGXFSZ ends the process; when it is ignored, a write beyond the limit fails
         // with an error the code can handle.
         signal(SIGXFSZ, SIG_IGN);
         rlimit small = before;
         // 4194304 bytes, a quarter of the guest's 16 MB. Only the soft limit is lowered, so an
         // unprivileged process can raise it again.
         small.rlim_cur = 4u << 20;
         setrlimit(RLIMIT_FSIZE, &small);
      }
      posted.clear();
      // The request is accepted in all three cases; the faults strike while RunSteps runs.
      ASSERT_TRUE(Suspend_Request(nullptr, false));
      RunSteps();
      // Put back before the checks, so that a failing assertion cannot leave the small limit to
      // later tests.
      setrlimit(RLIMIT_FSIZE, &before);
      if (c.fault == Fault::ConfigRecord) {
         // rmdir succeeds only on an empty directory, so this also shows that nothing was written
         // into it.
         ASSERT_EQ(rmdir(QorPath().c_str()), 0);
         ASSERT_EQ(rename(moved.c_str(), QorPath().c_str()), 0);
      }
      char want[96];
      snprintf(want, sizeof want, "state change kind 1 state 1874 error %d", c.code);
      EXPECT_EQ(log.Count(want), 1u) << log.Text();
      ASSERT_FALSE(posted.empty());
      // The general failure message comes last, also after a failed record, which posts its own
      // message first.
      EXPECT_EQ(posted.back().id, "suspend.failed");
      EXPECT_EQ(File_PathExists(StatePath().c_str()), c.stateKept);
      if (c.stateKept) {
         EXPECT_EQ(TestSupport_ReadFile(StatePath()), "old");
      }
      // The context's restore path names these files, yet the failure must remove by the request's
      // path alone.
      for (const std::string &f : snapshot) {
         EXPECT_EQ(TestSupport_ReadFile(f), f);
      }
      /* The machine runs on: no checkpoint pending, nothing recorded. */
      EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
      // SuspendRecordState had set the value before its write failed, so this checks that it was
      // taken back.
      EXPECT_TRUE(Config_IsDefault("%s", STATE_SETTING_VMSTATE));
      // Takes the machine apart so that PowerOn can build it anew in the next round.
      Device_UnlinkAll();
      Checkpoint_ClearModules();
      GuestMem_Reset();
   }
}

TEST_F(SuspendTest, RefusalsReportState1874)
{
   LogCapture log(root_.path("config-test.log"));
   /* No handle: refused at once. */
   EXPECT_FALSE(Suspend_Request(nullptr, true));
   PowerOn();
   // Consolidation is tested late in Suspend_Begin, after the request was made, so this refusal
   // also takes the path that restores the kind and frees the request.
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATING);
   posted.clear();
   EXPECT_FALSE(Suspend_Request(nullptr, false));
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "suspend.consolidating");
   // Ends the consolidation, so the next refusal can come only from the snapshot state.
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATED);
   Suspend_SetSnapshotState(3);
   EXPECT_FALSE(Suspend_Request(nullptr, false));
   EXPECT_EQ(posted.back().id, "suspend.snapshotBusy");
   Suspend_SetSnapshotState(0);
   // One report each for the missing context, the consolidation and the snapshot state.
   EXPECT_EQ(log.Count("state change kind 1 state 1874 error 0"), 3u);
   EXPECT_FALSE(File_PathExists(StatePath().c_str()));
}

/*
 * A refused suspend answers the outstanding power request by the state the
 * machine stays in: an error only when the request wanted another state
 * and no reset.
 */
TEST_F(SuspendTest, ARefusedSuspendAnswersThePowerRequestByTheStateReached)
{
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   VmdbCtx *client = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client));
   auto get = [&](const std::string &path) {
      char value[256] = "";
      (void)Vmdb_Get(client, path.c_str(), value, sizeof value);
      return std::string(value);
   };
   PowerOn();
   // The machine counts as powered on throughout, which is the state the refused suspends leave it
   // in.
   ASSERT_EQ(0, Vmdb_Set(client, "qor/execState/val", "poweredOn"));
   struct Case {
      const char *wanted;
      bool reset;
      const char *status;
      const char *errorId;
   };
   // The machine stays powered on. Wanting "suspended" is therefore an error, unless a reset was
   // asked for; wanting "poweredOn" is already fulfilled.
   const Case cases[] = {
      {"suspended", false, "error", "-57"},
      {"suspended", true, "done", ""},
      {"poweredOn", false, "done", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.wanted) + (c.reset ? " with reset" : ""));
      char index[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_NewArrayIndex(client, "qor/execState/req/#", index));
      std::string rel = index;
      // The index path may come without its final slash; adding it makes "val" and "status"
      // children of the new entry.
      if (rel.back() != '/') {
         rel += "/";
      }
      ASSERT_EQ(0, Vmdb_Set(client, (rel + "val").c_str(), c.wanted));
      ASSERT_EQ(0, Vmdb_SetBool(client, (rel + "param/reset").c_str(), c.reset));
      ASSERT_EQ(0, Vmdb_Set(client, "qor/execState/new",
                            (std::string(VmVmdb_GetVmRoot()) + rel).c_str()));
      char path[VMDB_PATH_SIZE];
      VmdbCtx *req = nullptr;
      ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &req));
      // A nonzero snapshot state refuses the suspend before a request or file is made, so only the
      // answer to the power request is under test.
      Suspend_SetSnapshotState(3);
      EXPECT_FALSE(Suspend_Request(nullptr, true));
      Suspend_SetSnapshotState(0);
      // The refusal must also have closed the request, not just written its status.
      EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
      EXPECT_EQ(get(rel + "status"), c.status);
      EXPECT_EQ(get(rel + "status/error/id"), c.errorId);
      Vmdb_FreeCtx(req);
   }
   EXPECT_FALSE(File_PathExists(StatePath().c_str()));
   Vmdb_FreeCtx(client);
   VmVmdb_Shutdown();
}

/*
 * The step machine raises the machine's checkpoint-running flag at the
 * prepare and lowers it at the finish: the node the VM process's schema
 * declares, so peers see it change and nothing is refused.
 */
TEST_F(SuspendTest, TheCheckpointRunningFlagFollowsThePrepareAndTheFinish)
{
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   VmdbCtx *client = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client));
   auto get = [&] {
      char value[16] = "";
      // A failed read gives "<error>", which cannot be mistaken for a flag value.
      return Vmdb_Get(client, SUSPEND_VMDB_BUSY, value, sizeof value) < 0 ? std::string("<error>")
                                                                          : std::string(value);
   };
   PowerOn();
   LogCapture log(root_.path("config-test.log"));
   EXPECT_EQ(get(), "0");
   // A value no completion is expected to give, so a callback that never ran is noticed.
   int prepared = -100, finished = -100;
   Checkpoint_BeginSave(true, [](void *d, int r) { *static_cast<int *>(d) = r; }, &prepared);
   RunSteps();
   EXPECT_EQ(prepared, 1);
   // The prepare is over, but the flag stays up until the checkpoint is finished.
   EXPECT_EQ(get(), "1");
   Checkpoint_Finish([](void *d, int r) { *static_cast<int *>(d) = r; }, &finished);
   RunSteps();
   EXPECT_EQ(finished, 1);
   EXPECT_EQ(get(), "0");
   EXPECT_FALSE(log.Has("could not be published")) << log.Text();
   Vmdb_FreeCtx(client);
   VmVmdb_Shutdown();
}

TEST_F(SuspendTest, StateFileNames)
{
   struct Case {
      const char *setting;    /* checkpoint.cptConfigName, NULL unset */
      const char *config;     /* the configuration file's name */
      const char *base;       /* the base name's last component */
   } cases[] = {
      {"PQSN", "machine.qor", "machine"},
      {nullptr, "a.b.qor", "a.b"},
      {nullptr, "vm.txt", "vm.txt"},
      {nullptr, "old.cfg", "old"},
      {"", "machine.qor", "machine"},
      {"other", "machine.qor", "other"},
   };
   // "PQSN" and an empty setting fall back to the configuration's name, while "other" replaces it.
   // From that name the last ".qor" or ".cfg" is cut, so "a.b.qor" gives "a.b"; "vm.txt" stays
   // whole.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.config);
      if (c.setting != nullptr) {
         Config_SetString(c.setting, "%s", STATE_SETTING_BASE_NAME);
      } else {
         Config_Unset("%s", STATE_SETTING_BASE_NAME);
      }
      ASSERT_TRUE(Config_SetFile(root_.path(std::string("vm/") + c.config).c_str()));
      char *base = StateFile_GetBaseName();
      std::string b = base;
      free(base);
      // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is compared.
      EXPECT_EQ(b.substr(b.rfind('/') + 1), c.base);
      char *path = StateFile_GetSuspendPath();
      EXPECT_EQ(std::string(path), root_.path(std::string("vm/") + c.base + ".pqss"));
      free(path);
   }
   struct Strip {
      const char *in, *out;
   } strips[] = {{"a/b.pqss", "a/b"}, {"a/b.pqsn", "a/b"}, {"a/b.pqem", "a/b.pqem"},
                 {".pqss", ""}, {"x\xc3\xa9.pqsn", "x\xc3\xa9"}};
   // The two state extensions are cut and ".pqem" is kept. A name that is nothing but the
   // extension becomes empty, and multi-byte characters pass unchanged.
   for (const Strip &s : strips) {
      char *out = StateFile_StripExtension(s.in);
      EXPECT_STREQ(out, s.out);
      free(out);
   }
   char *png = StateFile_GetScreenshotPath("dir/vm.pqss");
   EXPECT_STREQ(png, "dir/vm.png");
   free(png);
   /* A directory setting that is no directory is skipped with a hint. */
   Config_SetString(root_.path("missing").c_str(), "%s", STATE_SETTING_WORKING_DIR);
   Config_SetString(root_.path("").c_str(), "%s", STATE_SETTING_REDO_DIR);
   char *dir = StateFile_GetDir();
   EXPECT_EQ(std::string(dir), root_.path(""));
   free(dir);
   // The missing working directory caused the one hint; the redo directory, used in its place,
   // caused none.
   EXPECT_EQ(hintsAsked, 1);
}

TEST_F(SuspendTest, SpaceNeededAndAvailable)
{
   // 262144 pages of 4096 bytes are 1073741824, the display adds 16777216, and the remaining
   // 8388608 are 2048 pages of reserve.
   EXPECT_EQ(StateFile_NeededBytes(16u << 20, 262144), 1098907648ull);
   std::string dir = root_.path("vm");
   // An independent reading from df in bytes; tail drops the heading line. Zero would mean that
   // the command gave no number.
   std::string df = StateTest_RunCommand("df --output=avail -B1 '" + dir + "' | tail -1");
   uint64_t dfFree = strtoull(df.c_str(), nullptr, 10);
   uint64_t ours = StateFile_FreeSpace(dir.c_str());
   ASSERT_GT(dfFree, 0u);
   /* Other writers share the volume: the two readings agree within 256 MiB. */
   EXPECT_LT(ours > dfFree ? ours - dfFree : dfFree - ours, 256ull << 20);

   /* A machine 10 GiB larger than the free space does not fit ... */
   uint64_t display = DisplayMem_GetSize();
   uint64_t wanted = ours + (10ull << 30);
   // Turns the space formula around to get the guest pages that fill the wanted size. A setting
   // unit is 256 pages, and the + 1 rounds up: 1000 pages give 3 + 1 = 4 units, or 1024 pages.
   uint64_t pages = (wanted - display) / 4096 - STATE_SPACE_RESERVE_PAGES;
   Config_SetLong((int32_t)(pages / 256 + 1), "%s", GUESTMEM_SETTING_SIZE);
   int code = -1;
   posted.clear();
   EXPECT_FALSE(StateFile_CheckSpace(StatePath().c_str(), false, &code));
   EXPECT_EQ(code, STATE_SPACE_SHORT);
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "suspend.noSpace");
   /* ... until an old state file and memory file (sparse) count as available. */
   std::string state = StatePath();
   char *mem = Snapshot_GetMemFileName(state.c_str());
   // Two files of 12 GiB each count for 24 GiB, more than the 10 GiB lacking. Extended by
   // ftruncate they take up almost no disk space, so the free space hardly changes.
   for (const char *f : {state.c_str(), (const char *)mem}) {
      FILE *fp = fopen(f, "w");
      ASSERT_NE(fp, nullptr);
      ASSERT_EQ(ftruncate(fileno(fp), (off_t)(12ull << 30)), 0);
      fclose(fp);
   }
   free(mem);
   EXPECT_TRUE(StateFile_CheckSpace(StatePath().c_str(), true, &code));
   EXPECT_EQ(code, STATE_SPACE_OK);
   /* A directory that cannot be reached. */
   EXPECT_FALSE(StateFile_CheckSpace(root_.path("none/vm.pqss").c_str(), true, &code));
   EXPECT_EQ(code, STATE_SPACE_NO_DIR);
}

TEST_F(SuspendTest, ANetworkLocationAsksFirstAQuietRequestDoesNot)
{
   // With the escapes resolved this is \\server\share\vms, a network path by its form alone; no
   // such server is needed.
   const char *unc = "\\\\server\\share\\vms";
   // Answer 1 to the hint turns the location down, answer 0 accepts it.
   hintAnswer = 1;
   EXPECT_FALSE(StateFile_CheckLocation(unc, false));
   EXPECT_EQ(hintsAsked, 1);
   hintAnswer = 0;
   EXPECT_TRUE(StateFile_CheckLocation(unc, false));
   EXPECT_EQ(hintsAsked, 2);
   // A quiet request takes the location without asking, so the count stays at 2. The local
   // directory below is not asked about either, although that call is not quiet.
   EXPECT_TRUE(StateFile_CheckLocation(unc, true));
   EXPECT_EQ(hintsAsked, 2);
   EXPECT_TRUE(StateFile_CheckLocation(root_.path("vm").c_str(), false));
   EXPECT_EQ(hintsAsked, 2);
   Msg_Reset(false);
}

}  // namespace
