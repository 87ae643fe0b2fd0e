/*
 * viriRoamingCache_test.cpp --
 *
 *    The cache commands of a roaming machine managed by its master
 *    configuration: the guard (a machine that does not roam, one that is
 *    not offline, one that is busy: -6, no marker left), full and partial
 *    commits, a discard with and without a new session, the pending-disk
 *    combination (its failure still ends the progress), two commits posted
 *    together, a discard whose new session cannot be opened; and a roaming
 *    machine taken under management by VIRI_ManageVM: managed by its
 *    cache's copy with its session shadowed, or refused with the snapshot
 *    library's message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "snapshot/snapshotRoaming.h"
#include "snapshot/snapshotRoamingInt.h"
#include "user/msg.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

const char kMaster[] = "config.version = \"8\"\n"
                       "displayName = \"Roamer\"\n"
                       "roamingVM.enabled = \"TRUE\"\n"
                       "roamingVM.cacheId = \"disks\"\n"
                       "nvram = \"vm.nvram\"\n"
                       "scsi0.present = \"TRUE\"\n"
                       "scsi0:0.present = \"TRUE\"\n"
                       "scsi0:0.fileName = \"disk.pqdk\"\n";

class ViriRoamingTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      Snapshot_SetRoamingVMDiskOps(nullptr);
   }
   void TearDown() override
   {
      ViriVmFixture::TearDown();
      DiskLib_Exit();
   }

   /* The master copy in "share": configuration, NVRAM and disk. */
   void WriteMaster()
   {
      std::string dir = root_->path("share");
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      master = dir + "/vm.qor";
      ASSERT_TRUE(TestSupport_WriteFile(master, kMaster));
      ASSERT_TRUE(TestSupport_WriteFile(dir + "/vm.nvram", "nvram"));
      DiskLibCreateParams p = {};
      p.adapter = 1;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      std::string disk = dir + "/disk.pqdk";
      p.path = disk.c_str();
      p.capacity = 2048;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   }

   /* Manages the roaming machine through manageVM, its session opened to level. */
   void ManageRoamer(int level = 3)
   {
      ASSERT_NO_FATAL_FAILURE(WriteMaster());
      LogCapture log;
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      viri->launchFn = ViriRecordLaunch;
      ASSERT_EQ(Vmdb_AllocCtx(db, &client), 0);
      std::string cmd;
      std::string op = RunHostCommand(client, "util/vm/", "manageVM", {{"cfgPath", master}}, &cmd);
      ASSERT_EQ(Get(cmd + "status"), "done") << Get(cmd + "status/error/errMsg");
      vm = Get(op + "out/vmPath");
      VIRIManagedVM *entry = Entry();
      ASSERT_NE(entry, nullptr);
      ASSERT_NE(entry->roaming, nullptr);
      ASSERT_EQ(Snapshot_SessionShadow(entry->roaming, level, nullptr, nullptr), 0u) << log.Text();
   }
   std::string RunOp(const std::string &op,
                     const std::vector<std::pair<std::string, std::string>> &in = {})
   {
      std::string e = Post(op, in);
      EXPECT_TRUE(Final(e));
      return e;
   }
   int Level() { return Snapshot_GetRoamingVMShadowLevel(Entry()->roaming); }

   std::string master;
   RoamingVMInfo *parked_ = nullptr;
};

const char *const kOps[] = {"commitRoamingVMCache", "discardRoamingVMCache",
                            "combineRoamingVMPendingDisks"};

TEST_F(ViriRoamingTest, TheGuardRefusesMachinesThatDoNotRoamAreNotOfflineOrAreBusy)
{
   ManageRoamer();
   VIRIManagedVM *entry = Entry();
   const struct {
      const char *label;
      std::function<void()> arrange, undo;
   } cases[] = {
      {"not roaming",
       [&] { std::swap(entry->roaming, parked_); },
       [&] { std::swap(entry->roaming, parked_); }},
      {"not offline", [&] { entry->state = VIRI_VM_LAUNCH; }, [&] { entry->state = VIRI_VM_OFFLINE; }},
      {"busy",
       [&] { ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), (vm + "cmd/##77/op/powerOn").c_str(), true), 0); },
       [&] { ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), (vm + "cmd/##77/op/powerOn").c_str(), false), 0); }},
   };
   for (const auto &c : cases) {
      for (const char *op : kOps) {
         SCOPED_TRACE(std::string(c.label) + " " + op);
         c.arrange();
         int busyBefore = Count(vm + "viriBusy/#");
         std::string e = RunOp(op);
         EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
         EXPECT_NE(Get(e + "status/error/errMsg").find("internal error"), std::string::npos)
            << Get(e + "status/error/errMsg");
         EXPECT_EQ(Count(vm + "viriBusy/#"), busyBefore);
         c.undo();
      }
   }
   EXPECT_EQ(Level(), 3);
}

TEST_F(ViriRoamingTest, FullAndPartialCommits)
{
   ManageRoamer();
   /* Without partialCommit the disks flag is ignored: the whole session is committed. */
   std::string e = RunOp("commitRoamingVMCache", {{"commitDisks", "1"}});
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Level(), 0);
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);

   ASSERT_EQ(Snapshot_SessionShadow(Entry()->roaming, 3, nullptr, nullptr), 0u);
   e = RunOp("commitRoamingVMCache", {{"partialCommit", "1"}, {"commitDisks", "1"}});
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Level(), 3);
}

TEST_F(ViriRoamingTest, DiscardWithAndWithoutANewSession)
{
   ManageRoamer();
   std::string e = RunOp("discardRoamingVMCache");
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Level(), 0);

   ASSERT_EQ(Snapshot_SessionShadow(Entry()->roaming, 3, nullptr, nullptr), 0u);
   e = RunOp("discardRoamingVMCache", {{"reopen", "1"}});
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Level(), 2);
}

TEST_F(ViriRoamingTest, CombineWithNothingPending)
{
   ManageRoamer();
   std::string e = RunOp("combineRoamingVMPendingDisks");
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

TEST_F(ViriRoamingTest, TwoCommitsPostedTogetherDoNotBothRun)
{
   ManageRoamer();
   std::string first, second;
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   for (std::string *e : {&first, &second}) {
      char index[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (vm + "cmd/##").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, abs), 0);
      *e = VIRISlash(abs);
      ASSERT_EQ(Vmdb_Set(client, (*e + "op").c_str(), "commitRoamingVMCache"), 0);
      ASSERT_EQ(Vmdb_Set(client, (*e + "op/commitRoamingVMCache/in/partialCommit").c_str(), "1"), 0);
   }
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   ASSERT_TRUE(Final(first));
   ASSERT_TRUE(Final(second));
   int done = (Get(first + "status") == "done") + (Get(second + "status") == "done");
   int refused = (Get(first + "status/error/errCode") == "-6") +
                 (Get(second + "status/error/errCode") == "-6");
   /* Either they ran one after the other, or one was refused while the other ran. */
   EXPECT_EQ(done + refused, 2);
   EXPECT_GE(done, 1);
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

/* A progress handler that keeps the percentages it is shown. */
std::mutex progressLock;
std::vector<int> *progressSeen;

int
KeepProgress(const char *, const char *, int percent, bool)
{
   std::lock_guard<std::mutex> hold(progressLock);
   if (progressSeen != nullptr) {
      progressSeen->push_back(percent);
   }
   return 0;
}

TEST_F(ViriRoamingTest, AFailedCombineStillEndsItsProgress)
{
   ManageRoamer();
   /* The cache's shadow configuration is gone: the combination cannot read it. */
   ASSERT_EQ(unlink(Entry()->cfgPath), 0);
   MsgCallback saved;
   Msg_GetHandlers(&saved);
   MsgCallback keep = saved;
   keep.progress = KeepProgress;
   std::vector<int> seen;
   {
      std::lock_guard<std::mutex> hold(progressLock);
      progressSeen = &seen;
   }
   Msg_SetHandlers(&keep);
   std::string e = RunOp("combineRoamingVMPendingDisks");
   Msg_SetHandlers(&saved);
   {
      std::lock_guard<std::mutex> hold(progressLock);
      progressSeen = nullptr;
   }
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(e + "status/error/errMsg").rfind("Pending disk error: ", 0), 0u)
      << Get(e + "status/error/errMsg");
   ASSERT_FALSE(seen.empty());
   EXPECT_EQ(seen.front(), -1);
   EXPECT_EQ(seen.back(), 101);
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

/* Moves the master copy away once the discard has demoted the cache. */
std::string *masterToMove;

void
MoveMasterAfterDemote(const char *step)
{
   if (masterToMove != nullptr && strcmp(step, "shadow-demote") == 0) {
      EXPECT_EQ(rename(masterToMove->c_str(), (*masterToMove + ".away").c_str()), 0);
      masterToMove = nullptr;
   }
}

TEST_F(ViriRoamingTest, ADiscardWhoseNewSessionCannotBeOpened)
{
   /* Below level 3 the discard ends at the demotion: the new session then finds no master. */
   ManageRoamer(2);
   masterToMove = &master;
   SnapshotRoamingVMSetStepHook(MoveMasterAfterDemote);
   LogCapture log;
   std::string e = RunOp("discardRoamingVMCache", {{"reopen", "1"}});
   SnapshotRoamingVMSetStepHook(nullptr);
   EXPECT_EQ(masterToMove, nullptr);
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(e + "status/error/errMsg").rfind("Error opening a new session: ", 0), 0u)
      << Get(e + "status/error/errMsg");
   EXPECT_TRUE(log.Has("VMHSVMCbDiscardRoamingVMCache: failed to reopen session: ")) << log.Text();
   EXPECT_EQ(Level(), 0);
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

TEST_F(ViriRoamingTest, VIRIManageVMTakesARoamingMachineByItsCache)
{
   ASSERT_NO_FATAL_FAILURE(WriteMaster());
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, master.c_str(), 0, nullptr, nullptr, path), 0)
      << (VIRI_GetLastError(viri) != nullptr ? VIRI_GetLastError(viri) : "");
   vm = path;
   VIRIManagedVM *entry = Entry();
   ASSERT_NE(entry, nullptr);
   ASSERT_NE(entry->roaming, nullptr);
   char *cache = Snapshot_GetRoamingVMCachePath(entry->roaming);
   ASSERT_NE(cache, nullptr);
   EXPECT_STREQ(entry->cfgPath, cache);
   EXPECT_NE(master, cache);
   EXPECT_EQ(Get(vm + "cfgPath"), cache);
   char key[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_GetVMKey(viri, cache, key), 0);
   EXPECT_EQ(vm, key);
   free(cache);
   /* Shadowed: the configuration is in the cache (its disks pointed at the master, too). */
   EXPECT_GE(Level(), 1);
   EXPECT_EQ(Get(vm + "qor/cfgState/val/name"), "Roamer");
   /* Managed again by its master: the same entry. */
   EXPECT_EQ(VIRI_ManageVM(viri, master.c_str(), 0, nullptr, nullptr, path), 1);
   EXPECT_EQ(vm, path);

   /* A cache copy whose master is gone: refused with the library's text, nothing managed. */
   std::string orphan = root_->path("orphan.qor");
   ASSERT_TRUE(TestSupport_WriteFile(orphan, "config.version = \"8\"\n"
                                              "roamingVM.enabled = \"TRUE\"\n"
                                              "roamingVM.shadow = \"TRUE\"\n"
                                              "roamingVM.parent = \"" +
                                                 root_->path("nowhere/vm.qor") + "\"\n"));
   LogCapture log;
   EXPECT_EQ(VIRI_ManageVM(viri, orphan.c_str(), 0, nullptr, nullptr, path), VMDB_E_MESSAGE);
   ASSERT_NE(VIRI_GetLastError(viri), nullptr);
   EXPECT_STREQ(VIRI_GetLastError(viri),
                Snapshot_ErrorMsg(SnapshotMakeError(SNAPSHOT_MASTERMISSING)));
   EXPECT_TRUE(log.Has("VIRI_ManageVM failed: ")) << log.Text();
   ASSERT_EQ(VIRI_GetVMKey(viri, orphan.c_str(), key), 0);
   EXPECT_EQ(VmdbHeapTree_Find(viri->managedVMs, key), nullptr);
}

}  // namespace
