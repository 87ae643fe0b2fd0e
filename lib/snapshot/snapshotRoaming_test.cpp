/*
 * snapshotRoaming_test.cpp --
 *
 *    Tests of roaming virtual machines: the shadow levels, a session
 *    committed (through pending links and through a combine), partially
 *    committed and discarded, the session-list refusals, pending names, an
 *    encrypted master shadowed before and after its keys are given, and a
 *    commit stopped by a killed process after each of its steps, which
 *    leaves every master file old or new and is finished by the next one.
 *
 *    The disks are small text files run by a table of disk operations in
 *    this file: a first line "parent=<path>" and then "sector=value"
 *    lines; a chain reads top down, the first value of a sector winning.
 */
#include "snapshot/snapshotRoamingInt.h"
#include "snapshot/snapshotRoamingTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

/* ---- Text disks ---- */

struct TextDisk {
   std::string parent;
   std::map<std::string, std::string> data;
};

bool
ReadDisk(const std::string &path, TextDisk *disk)
{
   if (!RoamingTest_Exists(path)) {
      return false;
   }
   std::istringstream in(TestSupport_ReadFile(path));
   std::string line;
   std::getline(in, line);
   disk->parent = line.substr(strlen("parent="));
   while (std::getline(in, line)) {
      size_t eq = line.find('=');
      disk->data[line.substr(0, eq)] = line.substr(eq + 1);
   }
   return true;
}

/* Written beside and renamed over, as a careful disk library would. */
bool
WriteDisk(const std::string &path, const TextDisk &disk)
{
   std::string text = "parent=" + disk.parent + "\n";
   for (const auto &kv : disk.data) {
      text += kv.first + "=" + kv.second + "\n";
   }
   std::string temp = path + ".new";
   return TestSupport_WriteFile(temp, text) && rename(temp.c_str(), path.c_str()) == 0;
}

const DiskLibError kFailed = 8 | (2u << 12);

DiskLibError
TextCreateChild(void *, const char *parentPath, const char *childPath, KeySafeUserRing *)
{
   if (!RoamingTest_Exists(parentPath)) {
      return kFailed;
   }
   return WriteDisk(childPath, TextDisk{parentPath, {}}) ? 0 : kFailed;
}

DiskLibError
TextGetParent(void *, const char *path, KeySafeUserRing *, char **parent)
{
   TextDisk d;
   if (!ReadDisk(path, &d)) {
      return kFailed;
   }
   *parent = d.parent.empty() ? nullptr : strdup(d.parent.c_str());
   return 0;
}

DiskLibError
TextAllocatedSize(void *, const char *path, KeySafeUserRing *, uint64_t *bytes)
{
   TextDisk d;
   if (!ReadDisk(path, &d)) {
      return kFailed;
   }
   *bytes = d.data.size() * 512;
   return 0;
}

/* Set while a fold reports that it is half done. */
bool gHalfFolded = false;

DiskLibError
TextCombine(void *, const char *parentPath, const char *childPath, KeySafeUserRing *,
            bool (*progress)(void *, uint64_t, uint64_t), void *progressData)
{
   TextDisk parent;
   TextDisk child;
   if (!ReadDisk(parentPath, &parent) || !ReadDisk(childPath, &child)) {
      return kFailed;
   }
   if (progress != nullptr) {
      gHalfFolded = true;
      progress(progressData, 1, 2);
      gHalfFolded = false;
   }
   for (const auto &kv : child.data) {
      parent.data[kv.first] = kv.second;
   }
   return WriteDisk(parentPath, parent) ? 0 : kFailed;
}

DiskLibError
TextCloneLink(void *, const char *path, const char *targetPath, KeySafeUserRing *)
{
   TextDisk d;
   return ReadDisk(path, &d) && WriteDisk(targetPath, d) ? 0 : kFailed;
}

DiskLibError
TextReparent(void *, const char *childPath, const char *parentPath, KeySafeUserRing *)
{
   TextDisk d;
   if (!ReadDisk(childPath, &d)) {
      return kFailed;
   }
   d.parent = parentPath;
   return WriteDisk(childPath, d) ? 0 : kFailed;
}

DiskLibError
TextUnlink(void *, const char *path, KeySafeUserRing *)
{
   return unlink(path) == 0 ? 0 : kFailed;
}

const RoamingVMDiskOps kTextDisks = {
   TextCreateChild, TextGetParent, TextAllocatedSize, TextCombine,
   TextCloneLink, TextReparent, TextUnlink, nullptr, nullptr,
};

/* What the chain from top reads: the first value of each sector on the way down. */
std::map<std::string, std::string>
ReadChain(std::string top)
{
   std::map<std::string, std::string> data;
   for (int i = 0; !top.empty() && i < 200; i++) {
      TextDisk d;
      if (!ReadDisk(top, &d)) {
         ADD_FAILURE() << "missing link " << top;
         break;
      }
      for (const auto &kv : d.data) {
         data.emplace(kv.first, kv.second);
      }
      top = d.parent;
   }
   return data;
}

const char kMaster[] =
   "config.version = \"8\"\n"
   "displayName = \"Roamer\"\n"
   "roamingVM.enabled = \"TRUE\"\n"
   "roamingVM.cacheId = \"a b\"\n"
   "nvram = \"vm.nvram\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:0.present = \"TRUE\"\n"
   "scsi0:0.fileName = \"disk.pqdk\"\n";

class RoamingTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      Snapshot_SetRoamingVMDiskOps(&kTextDisks);
      ASSERT_EQ(mkdir(MasterDir().c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(Master(), kMaster));
      ASSERT_TRUE(WriteDisk(MasterDir() + "/disk.pqdk", TextDisk{"", {{"s1", "base"}, {"s2", "base"}}}));
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.nvram", "old nvram"));
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.pqss", "old suspend"));
   }
   void TearDown() override
   {
      Snapshot_FreeRoamingVMInfo(info_);
      Snapshot_SetRoamingVMDiskOps(nullptr);
      SnapshotRoamingVMSetStepHook(nullptr);
   }
   std::string MasterDir() const { return root_.path("share"); }
   std::string Master() const { return MasterDir() + "/vm.qor"; }

   RoamingVMInfo *Init(const std::string &path, SnapshotError expect = 0)
   {
      Snapshot_FreeRoamingVMInfo(info_);
      info_ = nullptr;
      EXPECT_EQ(Snapshot_InitRoamingVMCache(path.c_str(), false, &info_), expect);
      return info_;
   }

   /* A session at level 4 in which the machine wrote sector s2 and its state files. */
   void RunSession()
   {
      ASSERT_NE(Init(Master()), nullptr);
      ASSERT_EQ(Snapshot_SessionShadow(info_, 4, nullptr, nullptr), 0u);
      std::string shadow = info_->shadowDir;
      std::string wc = RoamingTest_Value(info_->shadowPath, "scsi0:0.wcFileName");
      TextDisk d;
      ASSERT_TRUE(ReadDisk(wc, &d));
      d.data["s2"] = "session";
      ASSERT_TRUE(WriteDisk(wc, d));
      ASSERT_TRUE(TestSupport_WriteFile(shadow + "/vm.nvram", "new nvram"));
      ASSERT_TRUE(TestSupport_WriteFile(shadow + "/vm.pqem", "memory"));
      ASSERT_EQ(unlink((shadow + "/vm.pqss").c_str()), 0);
   }

   void ExpectCommitted()
   {
      EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.nvram"), "new nvram");
      EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.pqem"), "memory");
      EXPECT_FALSE(RoamingTest_Exists(MasterDir() + "/vm.pqss"));
      EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
      EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.shadow"), "");
      EXPECT_EQ(RoamingTest_Value(Master(), "displayName"), "Roamer");
      EXPECT_NE(RoamingTest_Value(Master(), "roamingVM.lastFullSynchTime"), "");
      std::string top = RoamingTest_Value(Master(), "scsi0:0.fileName");
      auto data = ReadChain(MasterDir() + "/" + top);
      EXPECT_EQ(data["s1"], "base");
      EXPECT_EQ(data["s2"], "session");
   }

   void FreshMachine();
   int StopCommitAt(int stop, bool combine);

   TempRoot root_;
   RoamingVMInfo *info_ = nullptr;
};

TEST_F(RoamingTest, ShadowLevelsBuildTheCacheAndListTheSession)
{
   ASSERT_NE(Init(Master()), nullptr);
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 0);
   /* White space of the cache id is not part of the directory's name. */
   EXPECT_EQ(RoamingVMBaseName(info_->shadowDir), "ab");
   char *cache = Snapshot_GetRoamingVMCachePath(info_);
   std::string shadow = cache;
   free(cache);

   struct Step {
      int level;
      const char *fileName;     /* expected "%s.fileName" in the shadow */
   } steps[] = {{2, "share/disk.pqdk"}, {3, "share/disk.pqdk"}, {4, "share/disk.pqdk"}};
   for (const Step &s : steps) {
      ASSERT_EQ(Snapshot_SessionShadow(info_, s.level, nullptr, nullptr), 0u) << s.level;
      EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), s.level);
      EXPECT_EQ(RoamingTest_Value(shadow, "roamingVM.shadowLevel"), std::to_string(s.level));
      EXPECT_EQ(RoamingTest_Value(shadow, "scsi0:0.fileName"), root_.path(s.fileName));
   }
   EXPECT_EQ(RoamingTest_Value(shadow, "roamingVM.parent"), Master());
   EXPECT_EQ(RoamingTest_Value(shadow, "scsi0:0.masterFileName"), "disk.pqdk");
   EXPECT_EQ(RoamingTest_Value(shadow, "roamingVM.session.count"), "");
   std::string rc = RoamingTest_Value(shadow, "scsi0:0.rcFileName");
   std::string wc = RoamingTest_Value(shadow, "scsi0:0.wcFileName");
   EXPECT_EQ(RoamingVMBaseName(rc), "disk.cache.pqdk");
   EXPECT_EQ(RoamingVMBaseName(wc), "disk.change.pqdk");
   EXPECT_EQ(ReadChain(wc)["s1"], "base");
   EXPECT_EQ(TestSupport_ReadFile(info_->shadowDir + "/vm.nvram"), "old nvram");
   EXPECT_EQ(TestSupport_ReadFile(info_->shadowDir + "/vm.pqss"), "old suspend");

   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "1");
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.0.id"), RoamingTest_Value(shadow, "roamingVM.sessionID"));
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.0.syncing"), "FALSE");

   /* The shadow's own path finds the same cache and the same session. */
   ASSERT_NE(Init(shadow), nullptr);
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 1);   /* until the master path is checked */
   ASSERT_EQ(Snapshot_UnlockRoamingVM(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 4);
   EXPECT_EQ(info_->sessionIndex, 0);
   EXPECT_EQ(Snapshot_ValidateRoamingVMSessions(info_), 0u);
}

TEST_F(RoamingTest, AManagedMachinesPolicyLayerIsPrimedWithTheShadow)
{
   /* A policy file beside the configuration makes the machine managed; its resources lie beside it. */
   ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.pqpl", "policy"));
   ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/jexa.dat", "jexa"));
   ASSERT_EQ(mkdir((MasterDir() + "/resources").c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/resources/icon.png", "icon"));

   /* Nothing primed: the shadow step fails. */
   PolicyPath_Reset();
   ASSERT_NE(Init(Master()), nullptr);
   {
      LogCapture log;
      EXPECT_EQ(SnapshotErrorKind(Snapshot_SessionShadow(info_, 2, nullptr, nullptr)),
                SNAPSHOT_INVAL);
      EXPECT_NE(log.Text().find("unable to get primed config file."), std::string::npos)
         << log.Text();
   }

   /* Primed with the master: primed again with the shadow, whose directory gets the resources. */
   ASSERT_TRUE(PolicyPath_Init(Master().c_str()));
   ASSERT_NE(Init(Master()), nullptr);
   ASSERT_EQ(Snapshot_SessionShadow(info_, 2, nullptr, nullptr), 0u);
   char *primed = nullptr;
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_CONFIG, &primed));
   char *shadow = File_GetComparablePath(info_->shadowPath.c_str());
   EXPECT_STREQ(primed, shadow);
   free(primed);
   free(shadow);
   EXPECT_EQ(TestSupport_ReadFile(info_->shadowDir + "/vm.pqpl"), "policy");
   EXPECT_EQ(TestSupport_ReadFile(info_->shadowDir + "/resources/icon.png"), "icon");
   EXPECT_FALSE(File_PathExists((MasterDir() + "/resources").c_str()));
   /* Already primed with the shadow: a further step keeps it so. */
   ASSERT_EQ(Snapshot_SessionShadow(info_, 4, nullptr, nullptr), 0u);
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_CONFIG, &primed));
   EXPECT_NE(std::string(primed).find(RoamingVMBaseName(info_->shadowDir)), std::string::npos);
   free(primed);
   PolicyPath_Reset();
}

TEST_F(RoamingTest, CommitMergesDisksAndStateFilesIntoTheMaster)
{
   struct Case {
      bool background;
      const char *top;          /* the master's disk afterwards */
   } cases[] = {{true, "disk-pending000.pqdk"}, {false, "disk.pqdk"}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.background);
      ASSERT_TRUE(TestSupport_WriteFile(Master(), kMaster));
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.pqss", "old suspend"));
      RunSession();
      if (!c.background) {
         ASSERT_EQ(Snapshot_CombinePendingDisks(info_, nullptr, nullptr), 0u);
      } else {
         int last = -1;
         auto progress = [](void *data, int percent) {
            *static_cast<int *>(data) = percent;
            return true;
         };
         ASSERT_EQ(Snapshot_SessionCommit(info_, progress, &last), 0u);
         EXPECT_EQ(last, 100);
      }
      ExpectCommitted();
      EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), c.top);
      EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 0);
      EXPECT_EQ(RoamingTest_Value(info_->shadowPath, "roamingVM.shadowLevel"), "0");
      EXPECT_FALSE(RoamingTest_Exists(info_->shadowDir + "/disk.cache.pqdk"));
      EXPECT_FALSE(RoamingTest_Exists(info_->shadowDir + "/disk.change.pqdk"));
      EXPECT_FALSE(RoamingTest_Exists(info_->shadowDir + "/vm.nvram"));
   }
   /* The combine wrote the second session's data into the disk itself. */
   TextDisk base;
   ASSERT_TRUE(ReadDisk(MasterDir() + "/disk.pqdk", &base));
   EXPECT_EQ(base.data["s2"], "session");
}

TEST_F(RoamingTest, PartialCommitKeepsTheSessionAndDiscardDropsIt)
{
   RunSession();
   ASSERT_EQ(Snapshot_SessionCommitPartial(info_, true, nullptr, nullptr), 0u);
   EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.nvram"), "new nvram");
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 4);
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "1");
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.0.syncing"), "FALSE");
   EXPECT_NE(RoamingTest_Value(Master(), "roamingVM.lastFullSynchTime"), "");
   /* The write cache became a pending link; fresh caches sit on top of it. */
   std::string top = RoamingTest_Value(info_->shadowPath, "scsi0:0.fileName");
   EXPECT_EQ(RoamingVMBaseName(top), "disk-pending000.pqdk");
   std::string wc = RoamingTest_Value(info_->shadowPath, "scsi0:0.wcFileName");
   EXPECT_EQ(ReadChain(wc)["s2"], "session");
   TextDisk fresh;
   ASSERT_TRUE(ReadDisk(wc, &fresh));
   EXPECT_TRUE(fresh.data.empty());

   /* What the session wrote after the partial commit is dropped by the discard. */
   fresh.data["s1"] = "dropped";
   ASSERT_TRUE(WriteDisk(wc, fresh));
   ASSERT_TRUE(TestSupport_WriteFile(info_->shadowDir + "/vm.nvram", "dropped"));
   ASSERT_EQ(Snapshot_SessionDiscard(info_), 0u);
   EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.nvram"), "new nvram");
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
   EXPECT_FALSE(RoamingTest_Exists(wc));
   EXPECT_EQ(ReadChain(top)["s1"], "base");
   EXPECT_EQ(RoamingTest_Value(info_->shadowPath, "roamingVM.shadowLevel"), "0");
}

/*
 * With every pending name taken the write cache is folded into the master
 * disk itself; a pending link a partial commit left goes into it first.
 */
TEST_F(RoamingTest, WithNoPendingNameLeftTheCacheIsFoldedThroughThePendingLinks)
{
   RunSession();
   ASSERT_EQ(Snapshot_SessionCommitPartial(info_, true, nullptr, nullptr), 0u);
   std::string pending = RoamingTest_Value(info_->shadowPath, "scsi0:0.fileName");
   ASSERT_EQ(RoamingVMBaseName(pending), "disk-pending000.pqdk");
   for (int i = 1; i < 100; i++) {
      char n[32];
      snprintf(n, sizeof n, "/disk-pending%03d.pqdk", i);
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + n, ""));
   }
   std::string wc = RoamingTest_Value(info_->shadowPath, "scsi0:0.wcFileName");
   TextDisk d;
   ASSERT_TRUE(ReadDisk(wc, &d));
   d.data["s1"] = "later";
   ASSERT_TRUE(WriteDisk(wc, d));

   ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk.pqdk");
   EXPECT_FALSE(RoamingTest_Exists(pending));
   TextDisk base;
   ASSERT_TRUE(ReadDisk(MasterDir() + "/disk.pqdk", &base));
   EXPECT_EQ(base.data["s1"], "later");
   EXPECT_EQ(base.data["s2"], "session");
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
}

/* The percent counts the finished part of a fold while it runs. */
TEST_F(RoamingTest, AFoldUnderWayReportsItsFinishedPart)
{
   RunSession();
   struct Seen {
      std::vector<int> all;
      std::vector<int> halfway;
   } seen;
   auto progress = [](void *data, int percent) {
      Seen *s = static_cast<Seen *>(data);
      s->all.push_back(percent);
      if (gHalfFolded) {
         s->halfway.push_back(percent);
      }
      return true;
   };
   ASSERT_EQ(Snapshot_CombinePendingDisks(info_, progress, &seen), 0u);
   ExpectCommitted();
   ASSERT_EQ(seen.halfway.size(), 1u);
   EXPECT_GT(seen.halfway[0], 0);
   EXPECT_LT(seen.halfway[0], 100);
   ASSERT_FALSE(seen.all.empty());
   EXPECT_EQ(seen.all.back(), 100);
   for (size_t i = 1; i < seen.all.size(); i++) {
      EXPECT_LE(seen.all[i - 1], seen.all[i]) << i;
   }
}

/* A full commit from the VM process writes its own configuration, unshadowed, as the master. */
TEST_F(RoamingTest, TheVMProcessCommitsItsOwnConfigurationIntoTheMaster)
{
   RunSession();
   std::string shadow = info_->shadowPath;
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(Config_Load(shadow.c_str()));
   Config_SetString("Renamed", "displayName");
   RoamingVMInfo *vm = nullptr;
   ASSERT_EQ(Snapshot_InitRoamingVMCache(shadow.c_str(), true, &vm), 0u);
   ASSERT_NE(vm, nullptr);
   ASSERT_EQ(Snapshot_UnlockRoamingVM(vm, nullptr, nullptr), 0u);
   EXPECT_EQ(Snapshot_SessionCommit(vm, nullptr, nullptr), 0u);
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(vm), 0);
   Snapshot_FreeRoamingVMInfo(vm);

   EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.nvram"), "new nvram");
   EXPECT_EQ(RoamingTest_Value(Master(), "displayName"), "Renamed");
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.shadow"), "");
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk-pending000.pqdk");
   EXPECT_EQ(ReadChain(MasterDir() + "/disk-pending000.pqdk")["s2"], "session");
   EXPECT_EQ(Config_GetLong(-1, "roamingVM.shadowLevel"), 0);
   Config_Exit();
}

/* In the VM process the shadow's keys are read and changed in the process's own configuration. */
TEST_F(RoamingTest, TheVMProcessCommitsPartiallyThroughItsOwnConfiguration)
{
   RunSession();
   std::string shadow = info_->shadowPath;
   std::string onDisk = TestSupport_ReadFile(shadow);
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(Config_Load(shadow.c_str()));
   RoamingVMInfo *vm = nullptr;
   ASSERT_EQ(Snapshot_InitRoamingVMCache(shadow.c_str(), true, &vm), 0u);
   ASSERT_NE(vm, nullptr);
   ASSERT_EQ(Snapshot_UnlockRoamingVM(vm, nullptr, nullptr), 0u);
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(vm), 4);
   EXPECT_EQ(Snapshot_SessionCommitPartial(vm, true, nullptr, nullptr), 0u);
   Snapshot_FreeRoamingVMInfo(vm);

   EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.nvram"), "new nvram");
   char *top = Config_GetString("", "scsi0:0.fileName");
   std::string pending = top == nullptr ? "" : top;
   free(top);
   EXPECT_EQ(RoamingVMBaseName(pending), "disk-pending000.pqdk");
   EXPECT_EQ(ReadChain(pending)["s2"], "session");
   /* The process writes its configuration itself: the shadow file is as it was. */
   EXPECT_EQ(TestSupport_ReadFile(shadow), onDisk);
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.0.syncing"), "FALSE");
   Config_Exit();
}

TEST_F(RoamingTest, SessionsOfOtherHostsAndNonRoamingMachinesAreRefusedOrSkipped)
{
   struct Case {
      const char *sessions;
      SnapshotError expect;
   } cases[] = {
      {"", 0},
      {"roamingVM.session.count = \"1\"\nroamingVM.session.0.id = \"x\"\n"
       "roamingVM.session.0.host = \"elsewhere\"\nroamingVM.session.0.syncing = \"TRUE\"\n",
       SnapshotMakeError(SNAPSHOT_SYNCINPROGRESS)},
      {"roamingVM.session.count = \"1\"\nroamingVM.session.0.id = \"x\"\n"
       "roamingVM.session.0.host = \"elsewhere\"\n",
       SnapshotMakeError(SNAPSHOT_SESSCONFLICT)},
      /* An entry without a host name is dropped, and so conflicts with nothing. */
      {"roamingVM.session.count = \"1\"\nroamingVM.session.0.id = \"x\"\n", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.sessions);
      ASSERT_TRUE(TestSupport_WriteFile(Master(), std::string(kMaster) + c.sessions));
      Init(Master(), c.expect);
      EXPECT_EQ(info_ == nullptr, c.expect != 0);
   }

   ASSERT_TRUE(TestSupport_WriteFile(Master(), "config.version = \"8\"\n"));
   EXPECT_EQ(Init(Master()), nullptr);
   EXPECT_FALSE(Snapshot_IsRoamingVM(Master().c_str()));
   Snapshot_SetRoamingVMDiskOps(nullptr);
   ASSERT_TRUE(TestSupport_WriteFile(Master(), kMaster));
   EXPECT_TRUE(Snapshot_IsRoamingVM(Master().c_str()));
   /* Without a disk library that can make children the disk step fails and lists no session. */
   ASSERT_NE(Init(Master()), nullptr);
   EXPECT_EQ(Snapshot_SessionShadow(info_, 3, nullptr, nullptr),
             SnapshotMakeError(SNAPSHOT_SHADOWWRITE));
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 2);
}

TEST_F(RoamingTest, PendingNamesTakeTheFirstFreeNumberOfOneSeries)
{
   std::string d = MasterDir() + "/d.pqdk";
   auto name = [](const std::string &path) {
      char *n = Snapshot_RoamingVMPendingName(path.c_str());
      std::string r = n == nullptr ? "" : RoamingVMBaseName(n);
      free(n);
      return r;
   };
   EXPECT_EQ(name(d), "d-pending000.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/d-pending000.pqdk", ""));
   EXPECT_EQ(name(d), "d-pending001.pqdk");
   EXPECT_EQ(name(MasterDir() + "/d-pending004.pqdk"), "d-pending001.pqdk");
   for (int i = 1; i < 100; i++) {
      char n[32];
      snprintf(n, sizeof n, "/d-pending%03d.pqdk", i);
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + n, ""));
   }
   EXPECT_EQ(name(d), "");
}

TEST_F(RoamingTest, AnEncryptedMasterIsShadowedLockedAndFixedOnceUnlocked)
{
   KeySafeUserRing *ring = nullptr;
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
   CryptoKey_Release(key);
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(dict, Master().c_str(), 0));
   Dictionary_SetBoolPlainF(dict, true, "roamingVM.enabled");
   ASSERT_TRUE(Dictionary_Rekey(dict, ring));
   ASSERT_TRUE(Dictionary_Write(dict, Master().c_str()));
   Dictionary_Destroy(dict);
   ASSERT_EQ(TestSupport_ReadFile(Master()).find("disk.pqdk"), std::string::npos);

   ASSERT_NE(Init(Master()), nullptr);
   /* Without the keys the shadow stops at level 1: its disks cannot be pointed anywhere. */
   EXPECT_EQ(Snapshot_SessionShadow(info_, 2, nullptr, nullptr), SnapshotMakeError(SNAPSHOT_CRYPTO));
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 1);
   EXPECT_EQ(RoamingTest_Value(info_->shadowPath, "roamingVM.shadowLevel"), "1");
   EXPECT_EQ(RoamingTest_Value(info_->shadowPath, "roamingVM.parent"), Master());

   ASSERT_EQ(Snapshot_UnlockRoamingVM(info_, nullptr, ring), 0u);
   ASSERT_EQ(Snapshot_SessionShadow(info_, 4, nullptr, nullptr), 0u);
   EXPECT_EQ(Snapshot_GetRoamingVMShadowLevel(info_), 4);
   dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(dict, info_->shadowPath.c_str(), nullptr, ring, 0));
   char *file = Dictionary_GetStringFmt(dict, nullptr, "scsi0:0.fileName");
   EXPECT_STREQ(file, (MasterDir() + "/disk.pqdk").c_str());
   free(file);
   Dictionary_Destroy(dict);
   EXPECT_EQ(TestSupport_ReadFile(info_->shadowPath).find("disk.pqdk"), std::string::npos);

   /* Committed, the master stays encrypted and its roaming keys stay readable without keys. */
   ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
   std::string master = TestSupport_ReadFile(Master());
   EXPECT_EQ(master.find("disk.pqdk"), std::string::npos);
   EXPECT_EQ(master.find("roamingVM.shadow"), std::string::npos);
   EXPECT_NE(master.find("roamingVM.session.count"), std::string::npos);
   EXPECT_TRUE(Snapshot_IsRoamingVM(Master().c_str()));
   ASSERT_NE(Init(Master()), nullptr);
   EXPECT_EQ(Snapshot_UnlockRoamingVM(info_, nullptr, ring), 0u);
   EXPECT_EQ(Snapshot_SessionShadow(info_, 3, nullptr, nullptr), 0u);
   KeySafeUserRing_Destroy(ring);
}

/*
 * Hosts that open the machine at the same moment each list their session:
 * the list is changed under the master's lock, so no host's entry is lost
 * (each then sees the others and refuses to go on with SESSIONLOST).
 */
TEST_F(RoamingTest, SessionsListedAtOnceByManyHostsAreAllKept)
{
   const int kHosts = 8;
   int ready[2];
   int go[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(go), 0);
   std::vector<pid_t> children;
   fflush(nullptr);
   for (int i = 0; i < kHosts; i++) {
      std::string hostRoot = root_.path("host" + std::to_string(i));
      ASSERT_EQ(mkdir(hostRoot.c_str(), 0700), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         /* Each host has a cache of its own. */
         setenv("PELQAR_ROOT", hostRoot.c_str(), 1);
         RoamingVMInfo *info = nullptr;
         int code = Snapshot_InitRoamingVMCache(Master().c_str(), false, &info) == 0 ? 0 : 1;
         char byte = 0;
         if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) {
            _exit(2);
         }
         if (code == 0 && Snapshot_SessionShadow(info, 3, nullptr, nullptr) != 0) {
            code = 3;
         }
         _exit(code);
      }
      children.push_back(child);
   }
   for (int i = 0; i < kHosts; i++) {
      char byte;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
   }
   std::string all(kHosts, 'g');
   ASSERT_EQ(write(go[1], all.data(), all.size()), (ssize_t)kHosts);
   for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   }
   for (int fd : {ready[0], ready[1], go[0], go[1]}) {
      close(fd);
   }
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), std::to_string(kHosts));
   std::set<std::string> ids;
   for (int i = 0; i < kHosts; i++) {
      ids.insert(RoamingTest_Value(Master(), ("roamingVM.session." + std::to_string(i) + ".id").c_str()));
   }
   EXPECT_EQ(ids.size(), (size_t)kHosts);
   EXPECT_EQ(ids.count(""), 0u);

   /* Any one of them now finds the others. */
   setenv("PELQAR_ROOT", root_.path("host0").c_str(), 1);
   EXPECT_EQ(Init(Master(), SnapshotMakeError(SNAPSHOT_SESSCONFLICT)), nullptr);
   setenv("PELQAR_ROOT", root_.path().c_str(), 1);
}

/* A child process that ends at the nth step it reaches. */
int gStopAt = 0;
int gSteps = 0;

void
StopAtStep(const char *)
{
   if (++gSteps == gStopAt) {
      _exit(42);
   }
}

/* The master's files as they were before any session, and no cache or pending link. */
void
RoamingTest::FreshMachine()
{
   ASSERT_TRUE(TestSupport_WriteFile(Master(), kMaster));
   ASSERT_TRUE(WriteDisk(MasterDir() + "/disk.pqdk", TextDisk{"", {{"s1", "base"}, {"s2", "base"}}}));
   ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.nvram", "old nvram"));
   ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.pqss", "old suspend"));
   unlink((MasterDir() + "/vm.pqem").c_str());
   if (info_ != nullptr) {
      TestSupport_RemoveTree(info_->shadowDir);
   }
   for (int i = 0; i < 3; i++) {
      unlink((MasterDir() + "/disk-pending00" + std::to_string(i) + ".pqdk").c_str());
   }
}

/*
 * Commits the session (with combine, by combining its pending disks) in a
 * child process that stops after step number stop: its exit code, 42 when
 * it was stopped.
 */
int
RoamingTest::StopCommitAt(int stop, bool combine)
{
   fflush(nullptr);
   pid_t child = fork();
   if (child == 0) {
      gStopAt = stop;
      SnapshotRoamingVMSetStepHook(StopAtStep);
      SnapshotError err = combine ? Snapshot_CombinePendingDisks(info_, nullptr, nullptr)
                                  : Snapshot_SessionCommit(info_, nullptr, nullptr);
      _exit(err == 0 ? 0 : 1);
   }
   int status = 0;
   EXPECT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status));
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RoamingTest, ACommitStoppedAfterAnyStepLeavesOldOrNewFilesAndIsFinishedLater)
{
   bool finished = false;
   int stop = 1;
   for (; !finished && stop < 40; stop++) {
      SCOPED_TRACE(stop);
      /* A fresh machine and session for each stopping point. */
      FreshMachine();
      RunSession();
      std::string shadowPath = info_->shadowPath;

      int code = StopCommitAt(stop, false);
      ASSERT_TRUE(code == 0 || code == 42) << code;
      finished = code == 0;

      /* Every master state file is whole: the old one or the new one. */
      std::string nvram = TestSupport_ReadFile(MasterDir() + "/vm.nvram");
      EXPECT_TRUE(nvram == "old nvram" || nvram == "new nvram") << nvram;
      if (RoamingTest_Exists(MasterDir() + "/vm.pqss")) {
         EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.pqss"), "old suspend");
      }
      if (RoamingTest_Exists(MasterDir() + "/vm.pqem")) {
         EXPECT_EQ(TestSupport_ReadFile(MasterDir() + "/vm.pqem"), "memory");
      }
      /* The master's disk chain always reads the base, and the session's data once merged. */
      std::string top = RoamingTest_Value(Master(), "scsi0:0.fileName");
      EXPECT_EQ(ReadChain(MasterDir() + "/" + top)["s1"], "base");

      /* The next commit (from the machine's own path) finishes what was begun. */
      ASSERT_NE(Init(Master()), nullptr);
      ASSERT_EQ(Snapshot_UnlockRoamingVM(info_, nullptr, nullptr), 0u);
      if (Snapshot_GetRoamingVMShadowLevel(info_) >= 3) {
         EXPECT_TRUE(Snapshot_RoamingVMNeedsRecovery(info_) || stop == 1);
         ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
      }
      ExpectCommitted();
      EXPECT_EQ(RoamingTest_Value(shadowPath, "roamingVM.shadowLevel"), "0");
   }
   EXPECT_TRUE(finished);
   /* Marking, the disk's move, the state files, the master, the shadow, the session. */
   EXPECT_GE(stop, 9);
}

/*
 * A combine of the pending disks turns background sync off for its commit
 * only: cut short after any step and finished by the next commit, the
 * master still gets the session's own setting, and so does the shadow of
 * a combine that ran to its end.
 */
TEST_F(RoamingTest, ACombineCutShortAndFinishedLaterKeepsTheSessionsBackgroundSync)
{
   for (const char *setting : {"", "TRUE", "FALSE"}) {
      SCOPED_TRACE(setting);
      bool finished = false;
      for (int stop = 1; !finished && stop < 40; stop++) {
         SCOPED_TRACE(stop);
         FreshMachine();
         RunSession();
         std::string shadowPath = info_->shadowPath;
         if (setting[0] != '\0') {
            ASSERT_TRUE(TestSupport_WriteFile(
               shadowPath, TestSupport_ReadFile(shadowPath) +
                              "roamingVM.useBackgroundSync = \"" + setting + "\"\n"));
         }
         int code = StopCommitAt(stop, true);
         ASSERT_TRUE(code == 0 || code == 42) << code;
         finished = code == 0;
         if (finished) {
            EXPECT_EQ(RoamingTest_Value(shadowPath, "roamingVM.useBackgroundSync"), setting);
            EXPECT_EQ(RoamingTest_Value(shadowPath, "roamingVM.heldBackgroundSync"), "");
         } else {
            ASSERT_NE(Init(Master()), nullptr);
            ASSERT_EQ(Snapshot_UnlockRoamingVM(info_, nullptr, nullptr), 0u);
            if (Snapshot_GetRoamingVMShadowLevel(info_) >= 3) {
               ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
            }
         }
         ExpectCommitted();
         EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.useBackgroundSync"), setting);
         EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.heldBackgroundSync"), "");
      }
      EXPECT_TRUE(finished);
   }
}

}  // namespace
