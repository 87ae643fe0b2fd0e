/*
 * viriRoamingCache_test.cpp --
 *
 *    The cache commands of a roaming machine managed by its master
 *    configuration: the guard (a machine that does not roam, one that is
 *    not offline, one that is busy: -6, no marker left), full and partial
 *    commits, a discard with and without a new session, the pending-disk
 *    combination, and two commits posted together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "snapshot/snapshotRoaming.h"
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

   /* Manages the roaming machine through manageVM, its session opened to level. */
   void ManageRoamer(int level = 3)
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

}  // namespace
