/*
 * snapshotDeleteVM_test.cpp --
 *
 *    Tests of deleting a whole machine: every file of its own goes (the
 *    disks in its directory, snapshot, state, log, core and statistics
 *    files by their name patterns), disks outside its directory and
 *    unrelated names stay; keeping the disks keeps them and the
 *    directory; a linked clone leaves its parent's clone list; a locked
 *    disk stops the deletion before anything is gone.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "snapshot/snapshotTestDisks.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// The fixture lays out one machine on real files: a chain base <- s1 <- cur in its own directory,
// a separate disk in a sibling directory, and one file for each name pattern to be judged. Each
// test deletes through the configuration file and then compares the directory's listing with what
// should have stayed, so a file added to the set-up must also be considered in the expected lists.
class SnapshotDeleteVMTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(mkdir(root_.path("other").c_str(), 0700), 0);
      SetUpDirAgain();
   }
   /* The machine's directory with its files (made again after a deletion). */
   void SetUpDirAgain()
   {
      // The result is not checked, because the first test calls this again while the directory
      // still exists with the two files that survived the deletion.
      mkdir(Dir().c_str(), 0700);
      // The numbers tie the chain together: s1 gives 1, the content id of base, as its parent's
      // id, and cur gives 2, the id of s1. 0xFFFFFFFF is the id for having no parent.
      WriteDisk(Dir(), "base", 1, 0xFFFFFFFF, nullptr);
      WriteDisk(Dir(), "s1", 2, 1, "base.pqdk");
      WriteDisk(Dir(), "cur", 3, 2, "s1.pqdk");
      WriteDisk(root_.path("other"), "ext", 9, 0xFFFFFFFF, nullptr);
      // Two of these names must survive: notes.txt, and pelqar-a.log, which has a letter where
      // pelqar-1.log has its number.
      for (const char *name : {"vm-Snapshot1.pqsn", "vm-Snapshot1.pqem", "vm.pqss", "vm.pqem",
                               "vm.pqem.WRITELOCK", "vm.nvram", "pelqar.log", "pelqar-1.log",
                               "pelqar-stats-3.log", "pelqar-stats.log", "pelqar-a.log", "core",
                               "pelqar-core.1", "crash.dmp", "stats32-4", "vm-screenshot-2.png",
                               "vm.qorf", "status", "shared.pqft", "notes.txt"}) {
         ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/" + name, "x"));
      }
      // Directories have to go as well. Two of them get a file inside below, so removing only
      // empty directories would not pass.
      for (const char *dir : {"stats-2", "caches", "scripts", "vm.pqem.lck"}) {
         mkdir((Dir() + "/" + dir).c_str(), 0700);
      }
      ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/stats-2/inner", "x"));
      ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/scripts/run.xml", "x"));
      WriteVM("");
   }
   void TearDown() override { DiskLib_Exit(); }
   void WriteDisk(const std::string &dir, const std::string &name, uint32_t cid,
                  uint32_t parentCid, const char *parent)
   {
      SnapshotTest_WriteFlatDisk(dir, name, cid, parentCid, parent);
   }
   // Both files are written whole on every call, so a test may call this again to replace them;
   // dbExtra is added at the end of the snapshot database.
   void WriteVM(const std::string &dbExtra)
   {
      // The first disk is named relative to the machine's directory and the second by its full
      // path outside it, which gives the deletion one disk to remove and one to leave.
      ASSERT_TRUE(TestSupport_WriteFile(
         Cfg(), "config.version = \"8\"\nnvram = \"vm.nvram\"\n"
                "checkpoint.vmState = \"vm.pqss\"\n"
                "scsi0.present = \"TRUE\"\n"
                "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"cur.pqdk\"\n"
                "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"" + root_.path("other/ext.pqdk") +
                   "\"\n"));
      // Snapshot 1 holds s1.pqdk, the parent of the current disk cur.pqdk, so the chain is reached
      // from both the configuration and the database.
      ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/vm.pqsd",
                                        "snapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
                                        "snapshot.current = \"1\"\nsnapshot0.uid = \"1\"\n"
                                        "snapshot0.filename = \"vm-Snapshot1.pqsn\"\n"
                                        "snapshot0.type = \"2\"\n"
                                        "snapshot0.numDisks = \"1\"\n"
                                        "snapshot0.disk0.node = \"scsi0:0\"\n"
                                        "snapshot0.disk0.fileName = \"s1.pqdk\"\n" + dbExtra));
   }
   std::string Dir() const { return root_.path("vm"); }
   std::string Cfg() const { return Dir() + "/vm.qor"; }
   // A listing count of zero or less gives an empty vector. The strings and the array holding them
   // are freed separately.
   std::vector<std::string> Left() const
   {
      std::vector<std::string> names;
      char **list = nullptr;
      int n = File_ListDir(Dir().c_str(), &list);
      for (int i = 0; i < n; i++) {
         names.push_back(list[i]);
         free(list[i]);
      }
      free(list);
      // Sorting frees the expected lists from directory order. The order is by byte, and '-' comes
      // before '.', so base-flat.pqdk stands ahead of base.pqdk.
      std::sort(names.begin(), names.end());
      return names;
   }
   TempRoot root_;
};

// The deletion runs twice: once with unrelated files present, so the directory has to stay, and
// once without them, so it has to go.
TEST_F(SnapshotDeleteVMTest, EveryFileOfTheMachineGoesButUnrelatedNamesAndOutsideDisks)
{
   char *parent = nullptr;
   ASSERT_EQ(Snapshot_DeleteVM(Cfg().c_str(), false, nullptr, nullptr, &parent), 0u);
   EXPECT_EQ(parent, nullptr);
   EXPECT_EQ(Left(), (std::vector<std::string>{"notes.txt", "pelqar-a.log"}));
   // Both the descriptor and the data file of the outside disk are checked, since losing either
   // would ruin it.
   EXPECT_TRUE(File_PathExists(root_.path("other/ext.pqdk").c_str()));
   EXPECT_TRUE(File_PathExists(root_.path("other/ext-flat.pqdk").c_str()));

   /* Once the directory is empty it goes too. */
   SetUpDirAgain();
   // The survivors of the first run are removed by hand, leaving the second run only files it is
   // expected to delete.
   for (const char *name : {"notes.txt", "pelqar-a.log"}) {
      unlink((Dir() + "/" + name).c_str());
   }
   ASSERT_EQ(Snapshot_DeleteVM(Cfg().c_str(), false, nullptr, nullptr, &parent), 0u);
   EXPECT_FALSE(File_PathExists(Dir().c_str())) << ::testing::PrintToString(Left());
}

// The second argument, true here, asks for the disks to be kept. The whole chain must stay, since
// cur cannot be read without s1 and base.
TEST_F(SnapshotDeleteVMTest, KeepingDisksKeepsThemAndTheDirectory)
{
   char *parent = nullptr;
   ASSERT_EQ(Snapshot_DeleteVM(Cfg().c_str(), true, nullptr, nullptr, &parent), 0u);
   EXPECT_EQ(Left(), (std::vector<std::string>{"base-flat.pqdk", "base.pqdk", "cur-flat.pqdk",
                                               "cur.pqdk", "notes.txt", "pelqar-a.log",
                                               "s1-flat.pqdk", "s1.pqdk"}));
}

TEST_F(SnapshotDeleteVMTest, ALockedDiskStopsTheDeletionBeforeAnythingGoes)
{
   // Taken before the lock, so that it describes the untouched machine for both refusals below.
   std::vector<std::string> before = Left();
   int err = 0;
   std::string disk = Dir() + "/s1.pqdk";
   // The lock is put on the middle disk of the chain, not on the one the configuration names, so
   // checking only the current disk would miss it.
   void *token = FileLock_Lock(disk.c_str(), false, 0, &err);
   ASSERT_NE(token, nullptr);
   char *parent = nullptr;
   EXPECT_EQ(SnapshotErrorKind(Snapshot_DeleteVM(Cfg().c_str(), false, nullptr, nullptr, &parent)),
             (uint32_t)SNAPSHOT_LOCKED);
   // Released before listing, so that a file kept for a held lock cannot differ from the earlier
   // list, and so that the next refusal cannot be due to the lock.
   FileLock_Unlock(disk.c_str(), token);
   EXPECT_EQ(Left(), before);

   // The old text is kept and one setting added, so this setting alone accounts for the second
   // refusal.
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), TestSupport_ReadFile(Cfg()) + "templateVM = \"TRUE\"\n"));
   EXPECT_EQ(SnapshotErrorKind(Snapshot_DeleteVM(Cfg().c_str(), false, nullptr, nullptr, &parent)),
             (uint32_t)SNAPSHOT_TEMPLATE);
   EXPECT_EQ(Left(), before);
}

// The link is recorded on both sides: the parent's snapshot lists the clone, and the clone's
// database names the parent. Deleting the clone has to find the parent through its own database
// and edit the other one.
TEST_F(SnapshotDeleteVMTest, ALinkedCloneLeavesItsParentsCloneList)
{
   /* The parent machine in a directory of its own, snapshot 1 naming this clone. */
   std::string pdir = root_.path("parent");
   ASSERT_EQ(mkdir(pdir.c_str(), 0700), 0);
   std::string pcfg = pdir + "/parent.qor";
   ASSERT_TRUE(TestSupport_WriteFile(pcfg, "config.version = \"8\"\n"));
   // The second clone belongs to another machine and must remain when the first entry is taken
   // out.
   ASSERT_TRUE(TestSupport_WriteFile(pdir + "/parent.pqsd",
                                     "snapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
                                     "snapshot0.uid = \"1\"\n"
                                     "snapshot0.numClones = \"2\"\n"
                                     "snapshot0.clone0 = \"" + Cfg() + "\"\n"
                                     "snapshot0.clone1 = \"/elsewhere/other.qor\"\n"));
   WriteVM("numCloneOf = \"1\"\ncloneOf0 = \"" + pcfg + "\"\n");
   char *parent = nullptr;
   ASSERT_EQ(Snapshot_DeleteVM(Cfg().c_str(), false, nullptr, nullptr, &parent), 0u);
   ASSERT_NE(parent, nullptr);
   EXPECT_EQ(std::string(parent), pcfg);
   // The returned path belongs to the caller.
   free(parent);
   std::string db = TestSupport_ReadFile(pdir + "/parent.pqsd");
   EXPECT_EQ(db.find(Cfg()), std::string::npos) << db;
   EXPECT_NE(db.find("/elsewhere/other.qor"), std::string::npos) << db;
}

// The table covers each kind of token: digits need at least one digit, the separator takes '_' or
// '-' but not '.', and text left over after the last token, as in pelqar-1.log.old, is a mismatch.
TEST(SnapshotMatchName, TokensConsumeTheWholeName)
{
   typedef SnapshotNameToken T;
   const T D = {SNAPSHOT_NAME_DIGITS, nullptr};
   const T S = {SNAPSHOT_NAME_SEPARATOR, nullptr};
   const T R = {SNAPSHOT_NAME_REST, nullptr};
   auto L = [](const char *s) { return T{SNAPSHOT_NAME_LITERAL, s}; };
   struct Case {
      const char *name;
      std::vector<T> tokens;
      bool want;
   } cases[] = {
      {"pelqar-1.log", {L("pelqar"), L("-"), D, L(".log")}, true},
      {"pelqar-123.log", {L("pelqar"), L("-"), D, L(".log")}, true},
      {"pelqar-a.log", {L("pelqar"), L("-"), D, L(".log")}, false},
      {"pelqar-.log", {L("pelqar"), L("-"), D, L(".log")}, false},
      {"pelqar-1.log.old", {L("pelqar"), L("-"), D, L(".log")}, false},
      {"a_1", {L("a"), S, D}, true},
      {"a-1", {L("a"), S, D}, true},
      {"a.1", {L("a"), S, D}, false},
      {"core.anything", {L("core."), R}, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(SnapshotMatchName(c.name, c.tokens.data(), (int)c.tokens.size()), c.want) << c.name;
   }
}

} // namespace
