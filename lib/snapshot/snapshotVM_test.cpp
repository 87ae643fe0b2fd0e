/*
 * snapshotVM_test.cpp --
 *
 *    Tests of the VM process's snapshot operations on a machine whose
 *    settings live in the layered configuration (the library started
 *    without configuration dictionaries): the two-step take with its
 *    checkpoint written between the steps, dropped takes that change no
 *    file, the refusals, recording references, screenshot nodes, rolling
 *    tiers, the online consolidation chain, the export as texts read back
 *    by the reader of buffers, and the children of streamed disks served
 *    by a stand-in remote I/O manager.
 */
#include "snapshot/snapshotVM.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "disklib/aioMgr.h"
#include "disklib/aioMgrInt.h"
#include "disklib/diskLibChainOps.h"
#include "file/file.h"
#include "snapshot/snapshotInt.h"
#include "snapshot/snapshotTestDisks.h"
#include "testsupport/logCapture.h"
#include "thread/vthread.h"

namespace {

/* Every file of dir with its bytes. */
std::map<std::string, std::string>
DirFiles(const std::string &dir)
{
   // Comparing two of these maps shows files that were added, removed or changed in content. A
   // directory that cannot be opened gives an empty map.
   std::map<std::string, std::string> files;
   DIR *d = opendir(dir.c_str());
   for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
         files[name] = TestSupport_ReadFile(dir + "/" + name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return files;
}

std::string
Take(char *s)
{
   // Takes ownership of s and frees it. Null becomes "(null)", so a test can compare against an
   // unset setting without handling the pointer.
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

// Fixture that puts the library in the VM process's mode: configuration dictionaries are
// disallowed and the machine's file is loaded into the layered configuration. Tests start from a
// machine whose disk is disk.pqdk at scsi0:0.
class SnapshotVMProcessTest : public SnapshotVMTest {
protected:
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      // The base fixture goes first because Load reads the machine's file and asserts that this
      // works.
      SnapshotVMTest::SetUp();
      SnapshotSetNoConfigDictAllowed(true);
      Load();
   }
   void TearDown() override
   {
      // Undoes SetUp in reverse, so that the process-wide configuration and mode do not carry over
      // into the next test.
      Config_Exit();
      SnapshotSetNoConfigDictAllowed(false);
      SnapshotVMTest::TearDown();
   }
   /* The machine's file into the layered configuration, as the VM process reads it. */
   void Load()
   {
      // Dropping the old layers first lets Load be called again within a test, as Rewrite and
      // Stream do, without settings left from the previous load.
      Config_Exit();
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(Cfg().c_str()));
   }
   void Rewrite(const std::string &extra)
   {
      // The file alone is not enough: the operations look at the loaded layers, so they would go
      // on seeing the old settings without the reload.
      WriteCfg(extra);
      Load();
   }
   std::string Setting(const char *name) { return Take(Config_GetStringOrNull(nullptr, "%s", name)); }
   /* A checkpoint file at path, as the VM process writes one between the steps. */
   static void WriteCheckpoint(const std::string &path)
   {
      // Writes one group, "cpu", with one item, "eip" = 0x1234, which is enough for a test to
      // recognise the file when it restores it. The ASSERT macros need a function returning void,
      // and a failure here ends this helper but not the calling test.
      DumperState *d = Dumper_Create(nullptr, nullptr);
      ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 0));
      ASSERT_TRUE(Dumper_BeginGroup(d, "cpu"));
      uint32_t v = 0x1234;
      ASSERT_TRUE(Dumper_WriteItem(d, "eip", -1, -1, &v, sizeof v));
      ASSERT_TRUE(Dumper_EndGroup(d));
      ASSERT_TRUE(Dumper_EndSave(d, 1));
      free(d);
   }
   /* A two-step take of type, committed; its uid. */
   uint32_t TakeTwoStep(int type = SNAPSHOT_TYPE_POWERED_ON)
   {
      char *path = nullptr;
      SnapshotCreateContext *c = nullptr;
      EXPECT_EQ(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "d", type, 0, &path,
                                     &c),
                0u);
      // This helper returns a value, so it cannot use ASSERT. The explicit check keeps a failed
      // begin from going on with a null path and context; 0 then stands for no snapshot.
      if (c == nullptr) {
         return 0;
      }
      WriteCheckpoint(path);
      free(path);
      uint32_t uid = 0;
      EXPECT_EQ(Snapshot_CreateEnd(c, true, false, &uid), 0u);
      return uid;
   }
   int TreeSize()
   {
      // Returns -1 when no tree came back, so a failed read cannot pass for an empty tree of size
      // 0.
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
      int n = tree != nullptr ? tree->numEntries : -1;
      Snapshot_FreeTree(tree);
      return n;
   }
};

}  // namespace

TEST_F(SnapshotVMProcessTest, ATwoStepTakeRecordsTheNodeAndBranchesEveryDisk)
{
   // A sector with its own pattern makes the image distinctive. The new child must later read back
   // the same bytes, which it can do only through its parent.
   WriteSectors(P("disk.pqdk"), 3, std::string(512, 'q'));
   std::string image = ReadDisk(P("disk.pqdk"));
   char *path = nullptr;
   SnapshotCreateContext *c = nullptr;
   ASSERT_EQ(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "running", "desc",
                                  SNAPSHOT_TYPE_POWERED_ON, 5, &path, &c),
             0u);
   // The path returned by the first step is absolute and named after the uid that
   // Snapshot_CreateGetUID reports, 1 for the first snapshot.
   EXPECT_EQ(Take(path), P("vm-Snapshot1.pqsn"));
   EXPECT_EQ(Snapshot_CreateGetUID(c), 1u);
   // The checkpoint is written between the two steps, as the VM process does, and is read back
   // further down to show that the commit left it intact.
   WriteCheckpoint(P("vm-Snapshot1.pqsn"));
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_CreateEnd(c, true, false, &uid), 0u);
   EXPECT_EQ(uid, 1u);

   /* The node is in the database; the machine runs on in a child that reads as its parent. */
   std::string db = TestSupport_ReadFile(P("vm.pqsd"));
   EXPECT_NE(db.find("\"running\""), std::string::npos) << db;
   // The commit has to change the live layered configuration as well as the files, because the
   // running machine takes its disk names from there. The name is stored relative to the machine.
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000001.pqdk");
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == image);
   // Two links: the new child and disk.pqdk below it.
   EXPECT_EQ(DiskChainLength(P("disk-000001.pqdk")), 2u);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 1);
   EXPECT_EQ(tree->entries[0].type, SNAPSHOT_TYPE_POWERED_ON);
   // The 5 is the clientFlags value given to Snapshot_CreateBegin, now read back from the written
   // database.
   EXPECT_EQ(tree->entries[0].clientFlags, 5u);
   Snapshot_FreeTree(tree);
   /* The checkpoint written between the steps is the snapshot's file. */
   DumperState *d = Dumper_Create(nullptr, nullptr);
   ASSERT_EQ(Dumper_BeginRestore(d, P("vm-Snapshot1.pqsn").c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "cpu"));
   uint32_t eip = 0;
   EXPECT_TRUE(Dumper_ReadItem(d, "eip", -1, -1, &eip, sizeof eip));
   EXPECT_EQ(eip, 0x1234u);
   Dumper_EndRestoreGroup(d, "cpu");
   Dumper_EndRestore(d, false);
   free(d);

   /* A second take branches again, from the child. */
   EXPECT_EQ(TakeTwoStep(), 2u);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000002.pqdk");
   // The chain is now disk-000002, disk-000001 and disk.pqdk, which makes three links.
   EXPECT_EQ(DiskChainLength(P("disk-000002.pqdk")), 3u);
}

TEST_F(SnapshotVMProcessTest, ATakeWithoutCommitChangesNoFile)
{
   // Taken before the begin, so the comparison below also catches an empty database that the
   // locked read might leave behind.
   std::map<std::string, std::string> before = DirFiles(root_.path());
   char *path = nullptr;
   SnapshotCreateContext *c = nullptr;
   ASSERT_EQ(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "", SNAPSHOT_TYPE_POWERED_ON,
                                  0, &path, &c),
             0u);
   free(path);
   // Asks for a new recording file. The call stores just the reference, so dropping the take must
   // leave no vm-state1.pqlog either.
   EXPECT_EQ(Snapshot_CreateAddVPlay(c, 1, 2, 3, 4, true, true, nullptr), 0u);
   EXPECT_EQ(Snapshot_CreateEnd(c, false, false, nullptr), 0u);
   EXPECT_TRUE(DirFiles(root_.path()) == before);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   EXPECT_EQ(TreeSize(), 0);
}

TEST_F(SnapshotVMProcessTest, Refusals)
{
   char *path = nullptr;
   SnapshotCreateContext *c = nullptr;
   /* Missing outputs, and a library started with configuration dictionaries. */
   EXPECT_EQ(SnapshotErrorKind(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "", 1, 0,
                                                    nullptr, &c)),
             SNAPSHOT_INVAL);
   // A null context is refused even with commit set, before the node is looked at.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_CreateEnd(nullptr, true, false, nullptr)), SNAPSHOT_INVAL);
   // The take is meant for the layered configuration, so with dictionaries allowed the same valid
   // arguments are refused. c must still be null afterwards.
   SnapshotSetNoConfigDictAllowed(false);
   EXPECT_EQ(SnapshotErrorKind(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "", 1, 0,
                                                    &path, &c)),
             SNAPSHOT_INVAL);
   EXPECT_EQ(c, nullptr);
   SnapshotSetNoConfigDictAllowed(true);

   /* A roaming machine: refused before any node. */
   Rewrite("roamingVM.enabled = \"TRUE\"\n");
   // Has to follow Rewrite, which changes the machine's file itself.
   std::map<std::string, std::string> before = DirFiles(root_.path());
   LogCapture log;
   // These arguments are valid, so this refusal comes from SnapshotCreateCheck, after the record
   // was read under a lock. The unchanged directory shows that FreeContext removed whatever that
   // read created.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "", 1, 0,
                                                    &path, &c)),
             SNAPSHOT_INVAL);
   EXPECT_EQ(path, nullptr);
   EXPECT_EQ(c, nullptr);
   EXPECT_TRUE(log.Has("SNAPSHOT: Cannot snapshot a roaming VM.\n"));
   EXPECT_TRUE(DirFiles(root_.path()) == before);
}

TEST_F(SnapshotVMProcessTest, OneRecordingReferencePerNewNode)
{
   // Sets the replay file that Snapshot_CreateAddVPlay uses when it is not asked for a new one. It
   // matters in the second half of the test.
   Rewrite("replay.filename = \"session.pqlog\"\n");
   char *path = nullptr;
   SnapshotCreateContext *c = nullptr;
   ASSERT_EQ(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "", 1, 0, &path, &c), 0u);
   free(path);
   // Both flags are set, so the file name is built from uid 1 and the session takes the same bare
   // name; a null session name is fine here.
   ASSERT_EQ(Snapshot_CreateAddVPlay(c, 10, 20, 30, 40, true, true, nullptr), 0u);
   // The node already has its one reference, so the second call is refused whatever its other
   // arguments are.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_CreateAddVPlay(c, 1, 2, 3, 4, false, false, "again")),
             SNAPSHOT_INVAL);
   char *full = nullptr, *session = nullptr;
   // Read from the open context: nothing has been committed yet. The file comes back as a full
   // path, the session as the plain stored name.
   ASSERT_EQ(Snapshot_CreateGetVPlayFiles(c, 1, &full, &session), 0u);
   EXPECT_EQ(Take(full), P("vm-state1.pqlog"));
   EXPECT_EQ(Take(session), "vm-state1.pqlog");
   ASSERT_EQ(Snapshot_CreateEnd(c, true, false, nullptr), 0u);
   // The same answers must come from the database after the commit, which shows that the reference
   // was written and read back.
   ASSERT_EQ(Snapshot_GetVPlayFiles(Cfg().c_str(), nullptr, nullptr, 1, &full, &session), 0u);
   EXPECT_EQ(Take(full), P("vm-state1.pqlog"));
   EXPECT_EQ(Take(session), "vm-state1.pqlog");

   /* The machine's own replay file, under a given session name; an existing new file refused. */
   ASSERT_EQ(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "s", "", 1, 0, &path, &c), 0u);
   free(path);
   // The second take has uid 2, so this is the very name a new recording would get, and the next
   // call must refuse to reuse it.
   ASSERT_TRUE(TestSupport_WriteFile(P("vm-state2.pqlog"), "x"));
   EXPECT_EQ(SnapshotErrorKind(Snapshot_CreateAddVPlay(c, 1, 2, 3, 4, true, false, "n")),
             SNAPSHOT_EXISTS);
   // Works because the refused call left the node without a reference. With newFile false the file
   // is session.pqlog from the configuration, and the session is the name given.
   ASSERT_EQ(Snapshot_CreateAddVPlay(c, 1, 2, 3, 4, false, false, "named"), 0u);
   ASSERT_EQ(Snapshot_CreateGetVPlayFiles(c, 2, &full, &session), 0u);
   EXPECT_EQ(Take(full), P("session.pqlog"));
   EXPECT_EQ(Take(session), "named");
   /* A node without a recording (uid 2 is skipped: its recording file exists). */
   EXPECT_EQ(Snapshot_CreateEnd(c, false, false, nullptr), 0u);
   EXPECT_EQ(TakeTwoStep(), 3u);
   // Snapshot 3 exists, so SNAPSHOT_INVAL here is due to its having no recording.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_GetVPlayFiles(Cfg().c_str(), nullptr, nullptr, 3, &full,
                                                      &session)),
             SNAPSHOT_INVAL);
}

TEST_F(SnapshotVMProcessTest, AScreenshotNodeBranchesNoDisk)
{
   char *path = nullptr;
   SnapshotCreateContext *c = nullptr;
   ASSERT_EQ(Snapshot_CreateBegin(Cfg().c_str(), nullptr, nullptr, "shot", "", SNAPSHOT_TYPE_SCREENSHOT,
                                  0, &path, &c),
             0u);
   // A screenshot gets its own kind of file name, ending in png, in place of the checkpoint's.
   EXPECT_EQ(Take(path), P("vm-Screenshot1.png"));
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_CreateEnd(c, true, false, &uid), 0u);
   // For a screenshot Snapshot_CreateEnd sets the uid itself, as no branch is made that would
   // report it.
   EXPECT_EQ(uid, 1u);
   // The machine stays on its original disk, and no child disk has been created.
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   EXPECT_FALSE(File_PathExists(P("disk-000001.pqdk").c_str()));
}

TEST_F(SnapshotVMProcessTest, RollingTiers)
{
   // The two tiers differ in one number: a maximum of 0 for "all", meaning no limit, and of 1 for
   // "one".
   uint32_t unlimited = 0, one = 0;
   ASSERT_EQ(Snapshot_AddRollingTier(Cfg().c_str(), nullptr, nullptr, "all", "", 60, 0, 0, 0, 0,
                                     false, false, false, &unlimited),
             0u);
   ASSERT_EQ(Snapshot_AddRollingTier(Cfg().c_str(), nullptr, nullptr, "one", "", 60, 0, 0, 1, 0,
                                     false, false, false, &one),
             0u);
   // Taken in this order, so a is the oldest and c the newest. All three join "all", while b and c
   // join "one", which then holds one more than its maximum.
   uint32_t a = TakeTwoStep(), b = TakeTwoStep(), c = TakeTwoStep();
   for (uint32_t uid : {a, b, c}) {
      ASSERT_EQ(Snapshot_AddToRollingTier(Cfg().c_str(), nullptr, nullptr, uid, unlimited), 0u);
   }
   ASSERT_EQ(Snapshot_AddToRollingTier(Cfg().c_str(), nullptr, nullptr, b, one), 0u);
   ASSERT_EQ(Snapshot_AddToRollingTier(Cfg().c_str(), nullptr, nullptr, c, one), 0u);
   // A snapshot can be in a tier once: c is already in "one". An unknown uid, 99, gives a
   // different error.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_AddToRollingTier(Cfg().c_str(), nullptr, nullptr, c, one)),
             SNAPSHOT_INVAL);
   EXPECT_EQ(SnapshotErrorKind(Snapshot_AddToRollingTier(Cfg().c_str(), nullptr, nullptr, 99, one)),
             SNAPSHOT_UNKNOWNUID);

   /* A maximum of 0 keeps everything. */
   int deleted = -1;
   // deleted starts at -1, so the 0 checked below must have been written by the call.
   ASSERT_EQ(Snapshot_TrimRollingTier(Cfg().c_str(), nullptr, nullptr, unlimited, false, &deleted),
             0u);
   EXPECT_EQ(deleted, 0);
   EXPECT_EQ(TreeSize(), 3);
   /* Tier "one" keeps its newest; the oldest is still in "all", so it stays. */
   ASSERT_EQ(Snapshot_TrimRollingTier(Cfg().c_str(), nullptr, nullptr, one, false, &deleted), 0u);
   EXPECT_EQ(deleted, 0);
   EXPECT_EQ(TreeSize(), 3);
   /* Out of "all", it goes when trimmed from... nothing: "all" has no maximum. Drop "all" instead. */
   ASSERT_EQ(Snapshot_RemoveRollingTierRefs(Cfg().c_str(), nullptr, nullptr, unlimited), 0u);
   ASSERT_EQ(Snapshot_AddToRollingTier(Cfg().c_str(), nullptr, nullptr, b, one), 0u);
   // Again two members for a maximum of 1, but this time the one trimmed is in no other tier and
   // is deleted. Three snapshots become two; a, which is in no tier at all, is not counted.
   ASSERT_EQ(Snapshot_TrimRollingTier(Cfg().c_str(), nullptr, nullptr, one, false, &deleted), 0u);
   EXPECT_EQ(deleted, 1);
   EXPECT_EQ(TreeSize(), 2);
   /* A tier the record lacks changes nothing. */
   ASSERT_EQ(Snapshot_TrimRollingTier(Cfg().c_str(), nullptr, nullptr, 77, false, &deleted), 0u);
   EXPECT_EQ(deleted, 0);

   // The arrays run in parallel: uids[0] names the tier and times[0] is its new value; the final 1
   // is their length.
   const uint32_t uids[] = {one};
   const int32_t times[] = {42};
   ASSERT_EQ(Snapshot_UpdateRollingTierTimes(Cfg().c_str(), nullptr, nullptr, uids, times, nullptr,
                                             1),
             0u);
   SnapshotRollingTier *tiers = nullptr;
   int n = 0;
   ASSERT_EQ(Snapshot_ListRollingTiers(Cfg().c_str(), nullptr, nullptr, &tiers, &n), 0u);
   // Both tiers are still listed, so removing the references to "all" did not remove the tier.
   // They come in the order added, so index 1 is "one".
   ASSERT_EQ(n, 2);
   EXPECT_EQ(tiers[1].timeSinceLast, 42);
   Snapshot_FreeRollingTiers(tiers, n);
   EXPECT_EQ(SnapshotErrorKind(Snapshot_UpdateRollingTierTimes(Cfg().c_str(), nullptr, nullptr,
                                                               nullptr, times, nullptr, 1)),
             SNAPSHOT_INVAL);
}

TEST(SnapshotOnlineConsolidate, LinkFlags)
{
   // The expected rule: the last link gets the caller's flags plus 0x202, the first and the last
   // but one get them unchanged, and links strictly between those also get 0x4, read-only. With 5
   // links, 1 and 2 become 0x18 | 0x4 = 0x1C; with 3 links or fewer no link does.
   const uint32_t caller = 0x18;   /* lock, buffered */
   struct Case {
      int count;
      std::vector<uint32_t> flags;
   } cases[] = {
      {1, {0x18 | 0x202}},
      {2, {0x18, 0x18 | 0x202}},
      {3, {0x18, 0x18, 0x18 | 0x202}},
      {4, {0x18, 0x1C, 0x18, 0x18 | 0x202}},
      {5, {0x18, 0x1C, 0x1C, 0x18, 0x18 | 0x202}},
   };
   for (const Case &c : cases) {
      for (int i = 0; i < c.count; i++) {
         EXPECT_EQ(Snapshot_OnlineConsolidateLinkFlags(caller, i, c.count), c.flags[(size_t)i])
            << c.count << " links, link " << i;
      }
   }
   /* The caller's own read-only bit is cleared on the last two links too. */
   EXPECT_EQ(Snapshot_OnlineConsolidateLinkFlags(0x4, 0, 1), 0x202u);
}

TEST_F(SnapshotVMProcessTest, OnlineConsolidationOfADeletedSnapshot)
{
   std::string image = ReadDisk(P("disk.pqdk"));
   EXPECT_EQ(TakeTwoStep(), 1u);
   WriteSectors(P("disk-000001.pqdk"), 10, std::string(512, 'n'));
   // The same sector is patched in the expected image, so image is what the machine should read:
   // the base disk plus the change made in the child.
   image.replace(10 * 512, 512, std::string(512, 'n'));
   // While snapshot 1 exists, its disk must stay separate from the child, so there is nothing to
   // consolidate yet.
   EXPECT_EQ(Snapshot_CountConsolidatePairs(Cfg().c_str(), nullptr, nullptr), 0);
   const uint32_t one[] = {1};
   // Deleting the snapshot takes its node away but leaves both disks in the chain, which now count
   // as one pair to fold.
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, one, 1, false, false), 0u);
   EXPECT_EQ(Snapshot_CountConsolidatePairs(Cfg().c_str(), nullptr, nullptr), 1);

   SnapshotConsolidatePlan *plan = nullptr;
   ASSERT_EQ(Snapshot_OnlineConsolidatePrepare(Cfg().c_str(), nullptr, nullptr, &plan), 0u);
   // The links run from the machine's current disk down to the base. The range to fold starts at
   // link 0 and covers 2 links, the whole chain.
   ASSERT_EQ(plan->numLinks, 2);
   EXPECT_EQ(std::string(plan->links[0]), P("disk-000001.pqdk"));
   EXPECT_EQ(std::string(plan->links[1]), P("disk.pqdk"));
   EXPECT_TRUE(plan->found);
   EXPECT_STREQ(plan->deviceName, "scsi0:0");
   EXPECT_EQ(plan->first, 0);
   EXPECT_EQ(plan->combineCount, 2);

   DiskLibHandle *h = nullptr;
   // The plan lists the links itself, so a request to follow parents is refused, as is a null
   // plan. Both report DISKLIBERR_FAILED.
   EXPECT_EQ(Snapshot_OnlineConsolidateOpenChain(plan, DISKLIB_FLAG_FOLLOW_PARENTS, &h),
             DISKLIBERR_FAILED);
   EXPECT_EQ(Snapshot_OnlineConsolidateOpenChain(nullptr, 0, &h), DISKLIBERR_FAILED);
   ASSERT_EQ(Snapshot_OnlineConsolidateOpenChain(plan, 0, &h), DISKLIBERR_SUCCESS);
   ASSERT_NE(h, nullptr);
   std::string got(kSnapshotTestSectors * 512, '\0');
   // The opened chain has to read like the machine's disk before anything is folded; otherwise the
   // comparison after the combine would prove little.
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, kSnapshotTestSectors, &got[0], nullptr, nullptr), 0u);
   EXPECT_TRUE(got == image);
   // The 0 and 2 are the plan's first and combineCount, as checked above.
   ASSERT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
   DiskLib_Close(h);
   // The handle is closed before this step, which finishes the plan. Afterwards the machine must
   // be back on disk.pqdk, which now holds the sector written to the child, and the child's file
   // must be gone.
   ASSERT_EQ(Snapshot_OnlineConsolidateFinish(plan), 0u);
   Snapshot_OnlineConsolidateFree(plan);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   EXPECT_TRUE(ReadDisk(P("disk.pqdk")) == image);
   EXPECT_FALSE(File_PathExists(P("disk-000001.pqdk").c_str()));
   ASSERT_EQ(Snapshot_ClearNeedConsolidate(Cfg().c_str(), nullptr, nullptr), 0u);

   /* Nothing left to fold: a plan without links opens nothing. */
   ASSERT_EQ(Snapshot_OnlineConsolidatePrepare(Cfg().c_str(), nullptr, nullptr, &plan), 0u);
   EXPECT_EQ(plan->numLinks, 0);
   // h still holds the handle closed above, so finding null afterwards shows that the call clears
   // its output even when it has nothing to open.
   EXPECT_EQ(Snapshot_OnlineConsolidateOpenChain(plan, 0, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(h, nullptr);
   Snapshot_OnlineConsolidateFree(plan);
}

TEST_F(SnapshotVMProcessTest, TheExportedTextsReadBackAsTheFilesDo)
{
   EXPECT_EQ(TakeTwoStep(), 1u);
   EXPECT_EQ(TakeTwoStep(), 2u);
   char *db = nullptr, *cfg = nullptr;
   size_t dbLength = 0, cfgLength = 0;
   // One missing output, here the database length, is enough for a refusal.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_GetBuffers(Cfg().c_str(), nullptr, nullptr, &db, nullptr,
                                                   &cfg, &cfgLength)),
             SNAPSHOT_INVAL);
   ASSERT_EQ(Snapshot_GetBuffers(Cfg().c_str(), nullptr, nullptr, &db, &dbLength, &cfg,
                                 &cfgLength),
             0u);
   // The reported length may exceed strlen, so the test asks for at least that much and not for
   // equality.
   EXPECT_GE(dbLength, strlen(db));
   EXPECT_GE(cfgLength, strlen(cfg));

   SnapshotConfigInfo *fromFiles = nullptr, *fromTexts = nullptr;
   // The same record is read twice, once from the files and once from the exported texts, and the
   // two are compared field by field.
   ASSERT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &fromFiles),
             0u);
   // The argument order differs from Snapshot_GetBuffers: the configuration text comes first here,
   // the database text second.
   ASSERT_EQ(SnapshotConfigInfoReadFromBuffers(cfg, db, nullptr, nullptr, &fromTexts), 0u);
   // Freed before the comparisons on purpose: the record read from the texts must not point into
   // them.
   free(db);
   free(cfg);
   // A text has no location of its own. The directory and base name can match because
   // Snapshot_GetBuffers adds them to the configuration text as vmPath and vmName.
   EXPECT_STREQ(fromTexts->vmDir, fromFiles->vmDir);
   EXPECT_STREQ(fromTexts->baseName, fromFiles->baseName);
   EXPECT_EQ(fromTexts->lastUID, fromFiles->lastUID);
   ASSERT_NE(fromTexts->current, nullptr);
   EXPECT_EQ(fromTexts->current->uid, fromFiles->current->uid);
   // The trees are compared by their number of snapshots, counted from the root's first child,
   // since the root itself is not a snapshot.
   EXPECT_EQ(SnapshotCountSnapshots(fromTexts->root->firstChild, true),
             SnapshotCountSnapshots(fromFiles->root->firstChild, true));
   ASSERT_EQ(fromTexts->currentState->numDisks, fromFiles->currentState->numDisks);
   /* The texts name the disk as the database does, beside the machine. */
   EXPECT_EQ(P(fromTexts->currentState->disks[0].fileName),
             fromFiles->currentState->disks[0].fileName);
   EXPECT_STREQ(fromTexts->currentState->disks[0].node, "scsi0:0");
   SnapshotConfigInfoFree(fromFiles);
   SnapshotConfigInfoFree(fromTexts);
}

namespace {

/* A remote I/O manager that serves "http://disks.test/NAME" from a local directory. */
std::string gRemoteDir;

AioMgrError
RemoteOpen(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra)
{
   const char *prefix = "http://disks.test/";
   if (strncmp(path, prefix, strlen(prefix)) != 0) {
      return AioMgr_MakeErrorFromFileIO(FILEIO_FILE_NOT_FOUND);
   }
   std::string local = gRemoteDir + "/" + (path + strlen(prefix));
   // The simple manager opens the local file; the remaining operations are its own as well, since
   // SetUp copies its table and replaces only the name and open.
   return aioMgrSimpleOps.open(manager, file, local.c_str(), flags, extra);
}

class SnapshotStreamTest : public SnapshotVMProcessTest {
protected:
   void SetUp() override
   {
      SnapshotVMProcessTest::SetUp();
      remote_ = aioMgrSimpleOps;
      remote_.name = "TestRemote";
      remote_.open = RemoteOpen;
      // The table is registered by address, so it is a member of the fixture and must stay in
      // place until it is unregistered.
      ASSERT_TRUE(AioMgr_Register(&remote_));
      DiskLib_Options()->remoteAioMgrName = "TestRemote";
      gRemoteDir = root_.path("server");
      ASSERT_TRUE(File_CreateDirHierarchy(gRemoteDir.c_str()));
      SnapshotTest_WriteFlatDisk(gRemoteDir, "base", 7, 0xFFFFFFFF, nullptr, "",
                                 kSnapshotTestSectors);
   }
   void TearDown() override
   {
      // The option is set back first, so that it does not name a manager that is no longer
      // registered.
      DiskLib_Options()->remoteAioMgrName = "Simple";
      AioMgr_Unregister(&remote_);
      SnapshotVMProcessTest::TearDown();
   }
   void Stream(const std::string &url, const std::string &extra = "")
   {
      // Replaces the machine's file with one whose disk has a baseUrl but no fileName, the state
      // Snapshot_PrepareStreamedDisks starts from.
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                               "scsi0:0.present = \"TRUE\"\n"
                                               "scsi0:0.baseUrl = \"" + url + "\"\n" + extra));
      Load();
   }
   AioMgrOps remote_ = {};
};

}  // namespace

TEST_F(SnapshotStreamTest, TheChangeAndCacheDisksGoBesideTheMachine)
{
   Stream("http://disks.test/base.pqdk");
   ASSERT_EQ(Snapshot_PrepareStreamedDisks(Cfg().c_str(), nullptr, nullptr), 0u);
   // Both names derive from the last component of the URL: base.pqdk gives base.change.pqdk for
   // the machine's disk and base.cache.pqdk for its read cache.
   EXPECT_EQ(Setting("scsi0:0.fileName"), "base.change.pqdk");
   EXPECT_EQ(Setting("scsi0:0.rcFileName"), "base.cache.pqdk");
   // The served disk is filled with 'x'. The new disks are empty children, so reading this pattern
   // shows that they reach their parent through the remote manager.
   std::string flat(kSnapshotTestSectors * 512, 'x');
   EXPECT_TRUE(ReadDisk(P("base.change.pqdk")) == flat);
   EXPECT_TRUE(ReadDisk(P("base.cache.pqdk")) == flat);
   /* A disk that has both is left alone. */
   std::map<std::string, std::string> before = DirFiles(root_.path());
   // The call can be repeated: with both names set it must not create or alter a file.
   ASSERT_EQ(Snapshot_PrepareStreamedDisks(Cfg().c_str(), nullptr, nullptr), 0u);
   EXPECT_TRUE(DirFiles(root_.path()) == before);

   /* The read caches go, unless they are to be kept. */
   Config_SetBool(true, "stream.persistReadCaches");
   // With the setting on, the call succeeds but keeps both the cache file and its entry. The same
   // call with the setting off must then delete the cache and leave the change disk alone.
   ASSERT_EQ(Snapshot_DeleteReadCaches(Cfg().c_str(), nullptr, nullptr), 0u);
   EXPECT_TRUE(File_PathExists(P("base.cache.pqdk").c_str()));
   EXPECT_EQ(Setting("scsi0:0.rcFileName"), "base.cache.pqdk");
   Config_SetBool(false, "stream.persistReadCaches");
   ASSERT_EQ(Snapshot_DeleteReadCaches(Cfg().c_str(), nullptr, nullptr), 0u);
   EXPECT_FALSE(File_PathExists(P("base.cache.pqdk").c_str()));
   EXPECT_TRUE(File_PathExists(P("base.change.pqdk").c_str()));
}

TEST_F(SnapshotStreamTest, ALastComponentWithABackslashNamesNoDisk)
{
   // The doubled backslashes are C++ escapes, so the last component after the final slash is
   // x\..\..\evil.pqdk. It must be refused as a whole and not be cut at a backslash or turned into
   // a path.
   Stream("http://disks.test/x\\..\\..\\evil.pqdk");
   std::map<std::string, std::string> server = DirFiles(gRemoteDir);
   SnapshotError err = Snapshot_PrepareStreamedDisks(Cfg().c_str(), nullptr, nullptr);
   EXPECT_EQ(SnapshotErrorKind(err), SNAPSHOT_INVAL);
   EXPECT_TRUE(DirFiles(gRemoteDir) == server);
   // Looks one and two directories above the machine, where the names would end up if the
   // backslashes were treated as separators.
   for (const char *outside : {"../evil.change.pqdk", "../../evil.change.pqdk",
                               "../evil.cache.pqdk", "../../evil.cache.pqdk"}) {
      EXPECT_FALSE(File_PathExists(P(outside).c_str())) << outside;
   }
   EXPECT_FALSE(File_PathExists(P("x\\..\\..\\evil.change.pqdk").c_str()));
   // "(null)" is what Take returns for a missing entry, so the refused disk was not recorded in
   // the configuration.
   EXPECT_EQ(Setting("scsi0:0.fileName"), "(null)");

   /* "" and ".." are plain names that stay beside the machine. */
   Stream("http://disks.test/");
   err = Snapshot_PrepareStreamedDisks(Cfg().c_str(), nullptr, nullptr);
   EXPECT_EQ(SnapshotErrorKind(err), SNAPSHOT_DISKLIB) << "the directory is no disk";
   EXPECT_FALSE(File_PathExists(P(".change.pqdk").c_str()));
}

TEST_F(SnapshotVMProcessTest, WhileTheRecordIsPinnedOperationsGoThroughItsFiles)
{
   ASSERT_EQ(Snapshot_PinConfig(Cfg().c_str(), nullptr, nullptr), 0u);
   SnapshotConfigInfo *pinned = SnapshotPinnedConfig();
   ASSERT_NE(pinned, nullptr);
   // Operations free the record they are given through this same function, so it must recognise
   // the pinned one; otherwise the pin would be left dangling.
   SnapshotConfigInfoFree(pinned);   /* the library's free leaves it alone */
   EXPECT_EQ(SnapshotPinnedConfig(), pinned);

   /* The files stay locked by the pin; operations of this process reuse its descriptors. */
   EXPECT_EQ(TakeTwoStep(), 1u);
   EXPECT_EQ(TakeTwoStep(), 2u);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000002.pqdk");
   EXPECT_EQ(TreeSize(), 2);
   Snapshot_UnpinConfig();
   EXPECT_EQ(SnapshotPinnedConfig(), nullptr);
   /* Unpinned, the files are free for a locked read again. */
   EXPECT_EQ(TakeTwoStep(), 3u);
   EXPECT_EQ(TreeSize(), 3);

   SnapshotSetNoConfigDictAllowed(false);
   // Pinning is refused when configuration dictionaries are allowed, like the two-step take.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_PinConfig(Cfg().c_str(), nullptr, nullptr)),
             SNAPSHOT_INVAL);
   SnapshotSetNoConfigDictAllowed(true);
}
