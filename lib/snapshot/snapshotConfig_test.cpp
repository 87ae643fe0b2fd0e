/*
 * snapshotConfig_test.cpp --
 *
 *    Tests of the configuration record: reading a virtual machine's
 *    ".qor" and ".pqsd" files under their locks, the refusals (versions,
 *    tree order, disk modes, rolling tiers), writing back only what
 *    differs from the defaults, bare disk names, encrypted databases, and
 *    a rewrite that fails part way leaving both files as they were.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "snapshot/snapshotTestDisks.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

bool
Exists(const std::string &path)
{
   // F_OK asks for existence alone, so a file without read permission counts as present.
   return access(path.c_str(), F_OK) == 0;
}

// GoogleTest builds a new fixture object for each test, so root_ gives each test its own directory
// and no vm.qor or vm.pqsd carries over from one test to the next.
class SnapshotConfigTest : public ::testing::Test {
protected:
   /* The log lives in a root of its own, made before any test's root. */
   static void SetUpTestSuite() { TestLog_Path(); }
   std::string Cfg() const { return root_.path("vm.qor"); }
   std::string Db() const { return root_.path("vm.pqsd"); }
   // An empty db writes no database and leaves one from an earlier call in place, so a test that
   // calls this repeatedly has to unlink Db() itself. The ASSERTs return from this helper alone;
   // after a failed write the calling test runs on.
   void WriteVM(const std::string &cfg, const std::string &db = "")
   {
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), cfg));
      if (!db.empty()) {
         ASSERT_TRUE(TestSupport_WriteFile(Db(), db));
      }
   }
   // Goes through SnapshotConfigInfoGetEx, which also looks up the disks: a missing disk file
   // fails here, while SnapshotConfigInfoRead lets it pass (see MissingDisksAndPaths). The caller
   // frees *info with SnapshotConfigInfoFree.
   SnapshotError Read(int mode, SnapshotConfigInfo **info)
   {
      return SnapshotConfigInfoGetEx(Cfg().c_str(), nullptr, nullptr, false, false, mode, info);
   }
   TempRoot root_;
};

// Version 8 reads without complaint, while the same line with 7 is refused below. It ends in a
// bare line feed, unlike the carriage return and line feed of the written database.
const char kCfg[] = "config.version = \"8\"\n";

TEST_F(SnapshotConfigTest, AVMWithoutADatabaseReadsEmptyAndWritesOnlyWhatDiffers)
{
   WriteVM(kCfg);
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(Read(SNAPSHOT_LOCK_NONE, &info), 0u);
   // Without a database the root has no children and is also the current node, and the counters
   // hold their defaults.
   EXPECT_EQ(info->root->firstChild, nullptr);
   EXPECT_EQ(info->current, info->root);
   EXPECT_EQ(info->mruCount, 4);
   EXPECT_EQ(info->lastUID, 0u);
   EXPECT_STREQ(info->baseName, "vm");
   EXPECT_EQ(std::string(info->dbPath), Db());
   SnapshotConfigInfoFree(info);
   EXPECT_FALSE(Exists(Db()));

   ASSERT_EQ(Read(SNAPSHOT_LOCK_WRITE, &info), 0u);
   info->lastUID = 3;
   ASSERT_EQ(SnapshotConfigInfoWrite(info), 0u);
   SnapshotConfigInfoFree(info);
   // Of the fields just lastUID differs from its default, so mruCount, still at 4, leaves no line
   // behind.
   EXPECT_EQ(TestSupport_ReadFile(Db()), ".encoding = \"windows-1252\"\r\nsnapshot.lastUID = \"3\"\r\n");
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), kCfg);   /* nothing of it changed */
}

TEST_F(SnapshotConfigTest, DamagedOrUnsupportedFilesAreRefused)
{
   // The expected kind is 0 for a machine that must read. The third case is such a one: version 7
   // passes when the configuration itself carries snapshot.version = 2, though that version in a
   // database is refused by the first case.
   struct Case {
      const char *name;
      std::string cfg, db;
      // Several cases turn on order or on an absent line: snapshot0 names parent 1 before
      // snapshot1 has defined it; screenshot0 has no uid line and so counts as uid 0; tier 3
      // builds on tier 2, which itself builds on tier 1.
      uint32_t kind;
   } cases[] = {
      {"database version 2", kCfg, "snapshot.version = \"2\"\n", SNAPSHOT_VERSION},
      {"old configuration", "config.version = \"7\"\n", "", SNAPSHOT_VERSION},
      {"old configuration with snapshots", "config.version = \"7\"\nsnapshot.version = \"2\"\n",
       "", 0},
      {"parent later in the file", kCfg,
       "snapshot.numSnapshots = \"2\"\nsnapshot0.uid = \"2\"\nsnapshot0.parent = \"1\"\n"
       "snapshot1.uid = \"1\"\n",
       SNAPSHOT_CONFIG},
      {"duplicate uid", kCfg,
       "snapshot.numSnapshots = \"2\"\nsnapshot0.uid = \"1\"\nsnapshot1.uid = \"1\"\n",
       SNAPSHOT_CONFIG},
      {"screenshot uid 0", kCfg,
       "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\n"
       "screenshot.numScreenshots = \"1\"\nscreenshot0.snapshot = \"1\"\n",
       SNAPSHOT_CONFIG},
      {"missing current snapshot", kCfg, "snapshot.current = \"4\"\n", SNAPSHOT_INVAL},
      {"disk mode", std::string(kCfg) +
                       "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.pqdk\"\n"
                       "ide0:0.mode = \"independent\"\n",
       "", SNAPSHOT_CONFIG},
      {"tiers with one uid", std::string(kCfg) +
                                "snapshot.numRollingTiers = \"2\"\n"
                                "rollingTier0.uid = \"3\"\nrollingTier0.interval = \"5\"\n"
                                "rollingTier1.uid = \"3\"\nrollingTier1.interval = \"6\"\n",
       "", SNAPSHOT_CONFIG},
      {"base tier with a base tier", std::string(kCfg) +
                                        "snapshot.numRollingTiers = \"3\"\n"
                                        "rollingTier0.uid = \"1\"\nrollingTier0.interval = \"5\"\n"
                                        "rollingTier1.uid = \"2\"\nrollingTier1.interval = \"5\"\n"
                                        "rollingTier1.baseTier = \"1\"\n"
                                        "rollingTier1.baseTierInterval = \"2\"\n"
                                        "rollingTier2.uid = \"3\"\nrollingTier2.interval = \"5\"\n"
                                        "rollingTier2.baseTier = \"2\"\n"
                                        "rollingTier2.baseTierInterval = \"2\"\n",
       "", SNAPSHOT_CONFIG},
      {"tier without interval", std::string(kCfg) +
                                   "snapshot.numRollingTiers = \"1\"\nrollingTier0.uid = \"1\"\n",
       "", SNAPSHOT_CONFIG},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // WriteVM writes nothing for an empty db, so the previous case's database would otherwise be
      // read along with this case's configuration.
      unlink(Db().c_str());
      WriteVM(c.cfg, c.db);
      SnapshotConfigInfo *info = nullptr;
      SnapshotError err = Read(SNAPSHOT_LOCK_READ, &info);
      EXPECT_EQ(SnapshotErrorKind(err), c.kind);
      // info has to be null exactly when the read failed, so the free that follows also runs on
      // null.
      EXPECT_EQ(info == nullptr, c.kind != 0);
      SnapshotConfigInfoFree(info);
   }
   SnapshotConfigInfo *info = nullptr;
   // Asking for a write lock on a machine that does not exist must fail without leaving a new
   // none.pqsd behind.
   EXPECT_EQ(SnapshotConfigInfoGet(root_.path("none.qor").c_str(), nullptr, nullptr,
                                   SNAPSHOT_LOCK_WRITE, &info),
             SnapshotMakeError(SNAPSHOT_NOTFOUND));
   EXPECT_FALSE(Exists(root_.path("none.pqsd")));
}

TEST_F(SnapshotConfigTest, ATreeWrittenReadsBackWithItsDisksAndNames)
{
   // The disk has to exist as a file, since Read looks it up.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("a.pqdk"), "disk"));
   WriteVM(std::string(kCfg) + "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"" +
           root_.path("a.pqdk") + "\"\nscsi0.present = \"TRUE\"\nscsi0:3.present = \"TRUE\"\n"
           "scsi0:3.deviceType = \"cdrom\"\n");
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(Read(SNAPSHOT_LOCK_WRITE, &info), 0u);
   // The CD-ROM at scsi0:3 is present too but is no disk, so one entry is left.
   ASSERT_EQ(info->currentState->numDisks, 1);
   EXPECT_STREQ(info->currentState->disks[0].node, "ide0:0");
   // Strings and the array come from strdup and calloc because the node owns them and they are
   // released with free.
   SnapshotTreeNode *one = SnapshotTree_AddChild(info->root);
   one->uid = 1;
   one->fileName = strdup("vm-Snapshot1.pqsn");
   one->displayName = strdup("first");
   one->type = SNAPSHOT_TYPE_POWERED_ON;
   // Stored as two 32-bit halves: 0x1234 = 4660 is the high one and 0x56789abc = 1450744508 the
   // low one, as checked below.
   one->createTime = 0x123456789abcLL;
   one->numDisks = 1;
   one->disks = static_cast<SnapshotDiskInfo *>(calloc(1, sizeof(SnapshotDiskInfo)));
   one->disks[0].node = strdup("ide0:0");
   one->disks[0].fileName = strdup(root_.path("a.pqdk").c_str());
   // A screenshot is a node of the same tree but goes into the screenshotN entries, with its
   // parent's uid under screenshotN.snapshot.
   SnapshotTreeNode *shot = SnapshotTree_AddChild(one);
   shot->uid = 2;
   shot->type = SNAPSHOT_TYPE_SCREENSHOT;
   shot->fileName = strdup("vm-Screenshot2.png");
   info->current = one;
   info->lastUID = 2;
   info->mru[0] = 1;
   ASSERT_EQ(SnapshotConfigInfoWrite(info), 0u);
   SnapshotConfigInfoFree(info);

   std::string db = TestSupport_ReadFile(Db());
   for (const char *line : {"snapshot0.disk0.fileName = \"a.pqdk\"",
                            "snapshot0.createTimeHigh = \"4660\"",
                            "snapshot0.createTimeLow = \"1450744508\"",
                            "screenshot0.snapshot = \"1\"", "snapshot.current = \"1\""}) {
      EXPECT_NE(db.find(line), std::string::npos) << line;
   }
   EXPECT_EQ(db.find("snapshot0.parent"), std::string::npos);   /* equal to its default */
   /* The full path in the configuration became the bare name the search path finds. */
   EXPECT_NE(TestSupport_ReadFile(Cfg()).find("ide0:0.fileName = \"a.pqdk\""), std::string::npos);

   ASSERT_EQ(Read(SNAPSHOT_LOCK_READ, &info), 0u);
   SnapshotTreeNode *back = SnapshotTree_FindByUID(info->root, 1);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(info->current, back);
   EXPECT_STREQ(back->displayName, "first");
   EXPECT_EQ(back->createTime, 0x123456789abcLL);
   ASSERT_EQ(back->numDisks, 1);
   // The bare name in the database comes back as the full path that was set before the write.
   EXPECT_EQ(std::string(back->disks[0].fileName), root_.path("a.pqdk"));
   ASSERT_NE(back->firstChild, nullptr);
   EXPECT_EQ(back->firstChild->type, SNAPSHOT_TYPE_SCREENSHOT);
   EXPECT_EQ(info->mru[0], 1u);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotConfigTest, AnEncryptedVMsDatabaseIsWrittenUnderItsDataKey)
{
   std::string keyText;
   CryptoKey *key = SnapshotTest_NewDataKey(&keyText);
   ASSERT_NE(key, nullptr);
   WriteVM(std::string(kCfg) + "dataFileKey = \"" + keyText + "\"\n");
   // The reader gets its key from keyText in the configuration, so the test's own key object can
   // go before the machine is read.
   CryptoKey_Release(key);

   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(Read(SNAPSHOT_LOCK_WRITE, &info), 0u);
   ASSERT_NE(info->dataKey, nullptr);
   info->lastUID = 7;
   ASSERT_EQ(SnapshotConfigInfoWrite(info), 0u);
   SnapshotConfigInfoFree(info);
   // The name of the changed field must not be legible in the file. Together with the read below,
   // which gets 7 back, this tells encryption from a lost write.
   EXPECT_EQ(TestSupport_ReadFile(Db()).find("lastUID"), std::string::npos);
   ASSERT_EQ(Read(SNAPSHOT_LOCK_READ, &info), 0u);
   EXPECT_EQ(info->lastUID, 7u);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotConfigTest, AWriterHoldsTheDatabaseLockUntilFreed)
{
   WriteVM(kCfg);
   SnapshotConfigInfo *writer = nullptr;
   ASSERT_EQ(Read(SNAPSHOT_LOCK_WRITE, &writer), 0u);
   SnapshotConfigInfo *other = nullptr;
   // The second writer is refused with the lock detail and gets no record, while a reader that
   // asks for no lock still gets in. Freeing the writer gives up the lock, as the last read shows.
   EXPECT_EQ(Read(SNAPSHOT_LOCK_WRITE, &other), SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_LOCK_FAILED));
   EXPECT_EQ(other, nullptr);
   ASSERT_EQ(Read(SNAPSHOT_LOCK_NONE, &other), 0u);
   SnapshotConfigInfoFree(other);
   SnapshotConfigInfoFree(writer);
   ASSERT_EQ(Read(SNAPSHOT_LOCK_WRITE, &other), 0u);
   SnapshotConfigInfoFree(other);
}

TEST_F(SnapshotConfigTest, ARewriteThatFailsPartWayLeavesBothFilesAsTheyWere)
{
   // The child changes displayName and adds a snapshot, so both files need a rewrite; with a
   // change to one of them, finding the other untouched would prove nothing.
   const std::string cfg = std::string(kCfg) + "displayName = \"old\"\n";
   const std::string db = "snapshot.lastUID = \"1\"\n";
   WriteVM(cfg, db);
   // Output still buffered at the fork would exist in both processes and could be written twice.
   fflush(nullptr);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   // The file size limit is set in a child process, so the parent can go on writing files. The
   // child reports by exit code, because a failed assertion in it would not reach the parent's
   // test result.
   if (child == 0) {
      /* Writes past 4 KB fail (EFBIG): the configuration fits, the database does not. */
      signal(SIGXFSZ, SIG_IGN);
      // SIGXFSZ is ignored because its default action ends the process, and the write would then
      // return no error to handle.
      struct rlimit limit = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
      SnapshotConfigInfo *info = nullptr;
      // 100 is left when Read itself fails, before a write was tried.
      int code = 100;
      if (Read(SNAPSHOT_LOCK_WRITE, &info) == 0) {
         free(info->displayName);
         info->displayName = strdup("new");
         SnapshotTreeNode *node = SnapshotTree_AddChild(info->root);
         node->uid = 1;
         node->fileName = strdup("vm-Snapshot1.pqsn");
         // 20000 characters put the database well past the 4096-byte limit.
         node->description = strdup(std::string(20000, 'd').c_str());
         code = (int)SnapshotErrorKind(SnapshotConfigInfoWrite(info));
      }
      SnapshotConfigInfoFree(info);
      // _exit skips the exit handlers and the stdio flush inherited from the test process.
      _exit(code);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), SNAPSHOT_DICTIONARY);
   // The new configuration alone would have fitted, yet the old displayName has to be there still:
   // the two files change together or not at all.
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), cfg);
   EXPECT_EQ(TestSupport_ReadFile(Db()), db);
}

}  // namespace

namespace {

TEST_F(SnapshotConfigTest, MissingDisksAndPaths)
{
   WriteVM(std::string(kCfg) + "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"gone.pqdk\"\n"
           "ide1:0.present = \"TRUE\"\nide1:0.baseUrl = \"http://disks/a\"\n");
   SnapshotConfigInfo *info = nullptr;
   EXPECT_EQ(Read(SNAPSHOT_LOCK_READ, &info), SnapshotMakeError(SNAPSHOT_NOTFOUND));
   EXPECT_EQ(info, nullptr);
   // SnapshotConfigInfoRead stops short of looking for the disks and leaves that to
   // SnapshotConfigInfoExpand. Called as below, with a SnapshotMissingFile to fill, the latter
   // succeeds and reports the lost file.
   ASSERT_EQ(SnapshotConfigInfoRead(Cfg().c_str(), nullptr, nullptr, false, SNAPSHOT_LOCK_READ,
                                    &info),
             0u);
   SnapshotMissingFile missing = {};
   EXPECT_EQ(SnapshotConfigInfoExpand(info, true, &missing), 0u);
   // The disk that has just a baseUrl is not the one reported. The path is the caller's to free.
   EXPECT_STREQ(missing.path, "gone.pqdk");
   free(missing.path);
   SnapshotConfigInfoFree(info);

   // A present disk with neither fileName nor baseUrl is an error in the configuration, not a
   // missing file.
   WriteVM(std::string(kCfg) + "ide0:0.present = \"TRUE\"\n");
   EXPECT_EQ(Read(SNAPSHOT_LOCK_READ, &info), SnapshotMakeError(SNAPSHOT_CONFIG));

   // A null, empty or "." workingDir stands for vmDir, an absolute one replaces it, and a relative
   // one is joined below it, so "sub" gives /vm/sub/a.pqsn.
   struct Case {
      const char *workingDir, *vmDir, *name, *want;
   } cases[] = {
      {nullptr, "/vm", "a.pqsn", "/vm/a.pqsn"},
      {"", "/vm", "a.pqsn", "/vm/a.pqsn"},
      {".", "/vm", "a.pqsn", "/vm/a.pqsn"},
      {"/work", "/vm", "a.pqsn", "/work/a.pqsn"},
      {"sub", "/vm", "a.pqsn", "/vm/sub/a.pqsn"},
   };
   for (const Case &c : cases) {
      char *full = Snapshot_MakeFullPath(c.workingDir, c.vmDir, c.name);
      EXPECT_STREQ(full, c.want);
      free(full);
   }
}

TEST_F(SnapshotConfigTest, CloneListsMoveIntoTheDatabaseOnWrite)
{
   // The list starts out in the configuration, with no database present.
   WriteVM(std::string(kCfg) + "numCloneOf = \"1\"\ncloneOf0 = \"/vms/parent.qor\"\n");
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(Read(SNAPSHOT_LOCK_WRITE, &info), 0u);
   ASSERT_NE(info->cloneOf, nullptr);
   EXPECT_STREQ(info->cloneOf->str, "/vms/parent.qor");
   // A list that was empty at the read has to be written as well.
   SnapshotStringList_Prepend(&info->sentinels, "base.pqdk");
   ASSERT_EQ(SnapshotConfigInfoWrite(info), 0u);
   SnapshotConfigInfoFree(info);
   std::string db = TestSupport_ReadFile(Db());
   for (const char *line : {"numCloneOf = \"1\"", "cloneOf0 = \"/vms/parent.qor\"",
                            "numSentinels = \"1\"", "sentinel0 = \"base.pqdk\""}) {
      EXPECT_NE(db.find(line), std::string::npos) << line;
   }
   // This read finds the lists in the database that the write created.
   ASSERT_EQ(Read(SNAPSHOT_LOCK_READ, &info), 0u);
   ASSERT_NE(info->sentinels, nullptr);
   EXPECT_STREQ(info->sentinels->str, "base.pqdk");
   SnapshotConfigInfoFree(info);
}

}  // namespace
