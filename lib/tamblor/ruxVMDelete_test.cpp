// Tests of deleting machines: running and suspended power states, an
// unreadable configuration, disks kept or deleted, a machine the host
// services manage (deleted once its tree is gone), host services that do
// not know the machine, and a configuration without its version.
#include "tamblor/ruxVMDelete.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

class RuxVMDeleteTest : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      for (RuxHandle vm : vms_) {
         Rux_ReleaseHandle(vm);
      }
      for (RuxHandle vm : vms_) {
         EXPECT_TRUE(PumpUntil([&] {
            RuxHandle_DestroyPending();
            return RuxHandle_Lookup(vm, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
         }));
      }
      DiskLib_Exit();
      RuxLocalHostFixture::TearDown();
   }
   /* A machine with one disk in its own directory; its configuration's path. */
   std::string MakeMachine(const std::string &dir, const std::string &extra = "config.version = \"8\"\n")
   {
      std::string d = root_->path(dir.c_str());
      mkdir(d.c_str(), 0700);
      SnapshotTest_WriteFlatDisk(d, "disk", 1, 0xFFFFFFFF, nullptr,
                                 "ddb.adapterType = \"lsilogic\"\n", kSnapshotTestSectors);
      std::string cfg = d + "/vm.qor";
      EXPECT_TRUE(TestSupport_WriteFile(cfg, extra + "nvram = \"vm.nvram\"\n"
                                                 "scsi0.present = \"TRUE\"\n"
                                                 "scsi0:0.present = \"TRUE\"\n"
                                                 "scsi0:0.fileName = \"disk.pqdk\"\n"));
      EXPECT_TRUE(TestSupport_WriteFile(d + "/vm.nvram", "nvram"));
      return cfg;
   }
   /* An unmounted VM handle over the configuration. */
   RuxHandle Handle(const std::string &cfg, RuxVMInfo **info = nullptr)
   {
      RuxVMInfo *i = nullptr;
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &i);
      EXPECT_NE(r, nullptr);
      i->configPath = strdup(cfg.c_str());
      r->configPath = strdup(cfg.c_str());
      vms_.push_back(r->handle);
      if (info != nullptr) {
         *info = i;
      }
      return r->handle;
   }
   RuxError Finish(RuxHandle job, std::string *fileName = nullptr)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxError err = RuxJob_GetError(job);
      if (fileName != nullptr) {
         char *name = nullptr;
         RuxHandleRecord *r = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr);
         EXPECT_NE(r, nullptr);
         if (r != nullptr) {
            r->ops->getString(r, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name);
         }
         *fileName = name != nullptr ? name : "";
         free(name);
      }
      Rux_ReleaseHandle(job);
      return err;
   }
   std::string Find(const std::string &dir)
   {
      std::string out = root_->path("find.txt");
      /* A directory the deletion removed lists nothing. */
      std::string cmd = "cd '" + root_->path(dir.c_str()) + "' 2>/dev/null && find . -type f | sort > '" +
                        out + "' || : > '" + out + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
      return TestSupport_ReadFile(out);
   }
   /* The machine opened with its tree mounted by the host services (0 when it fails). */
   RuxHandle Mounted(const std::string &cfg)
   {
      RuxHandle job = RuxVMOpenInternal(host_, cfg.c_str(), RUX_VMOPEN_MOUNT_VM_IN_VMDB, nullptr,
                                        0, nullptr, nullptr);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxHandle vm = 0;
      EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, 0), RUX_OK);
      Rux_ReleaseHandle(job);
      if (vm != 0) {
         vms_.push_back(vm);
      }
      return vm;
   }
   std::vector<RuxHandle> vms_;
};

TEST_F(RuxVMDeleteTest, ARunningMachineIsRefusedAndASuspendedOneDeleted)
{
   const struct {
      uint32_t power;
      RuxError expected;
   } cases[] = {
      {RUX_POWERSTATE_POWERED_ON, RUX_E_VM_IS_RUNNING},
      {RUX_POWERSTATE_SUSPENDING, RUX_E_VM_IS_RUNNING},
      {RUX_POWERSTATE_POWERING_OFF, RUX_E_VM_IS_RUNNING},
      {RUX_POWERSTATE_SUSPENDED, RUX_OK},
      {RUX_POWERSTATE_POWERED_OFF, RUX_OK},
   };
   int n = 0;
   for (const auto &c : cases) {
      std::string dir = "m" + std::to_string(n++);
      std::string cfg = MakeMachine(dir);
      RuxVMInfo *info = nullptr;
      RuxHandle vm = Handle(cfg, &info);
      info->live->powerState = c.power;
      std::string before = Find(dir);
      EXPECT_EQ(Finish(RuxVM_Delete(vm, RUX_VMDELETE_DISK_FILES, nullptr, nullptr)), c.expected)
         << c.power;
      if (c.expected != RUX_OK) {
         EXPECT_EQ(Find(dir), before);
      } else {
         EXPECT_EQ(Find(dir), "") << c.power;
         EXPECT_TRUE(RuxHandle_IsClosed(vm));
      }
   }
}

TEST_F(RuxVMDeleteTest, AnUnreadableConfigurationIsNamedAndNothingDeleted)
{
   std::string cfg = MakeMachine("m");
   std::string missing = root_->path("m/other.qor");
   RuxHandle vm = Handle(missing);
   std::string before = Find("m");
   std::string name;
   EXPECT_EQ(Finish(RuxVM_Delete(vm, RUX_VMDELETE_DISK_FILES, nullptr, nullptr), &name),
             RUX_E_FAIL);
   EXPECT_EQ(name, missing);
   EXPECT_EQ(Find("m"), before);
   EXPECT_FALSE(RuxHandle_IsClosed(vm));
}

TEST_F(RuxVMDeleteTest, WithoutTheDiskOptionTheDisksStay)
{
   std::string cfg = MakeMachine("m");
   ASSERT_EQ(Finish(RuxVM_Delete(Handle(cfg), 0, nullptr, nullptr)), RUX_OK);
   EXPECT_EQ(Find("m"), "./disk-flat.pqdk\n./disk.pqdk\n");
   /*
    * A configuration without "config.version" counts as version 8: the
    * snapshot library is asked, and its refusal is the job's result
    * (no success with the files left).
    */
   std::string cfg2 = MakeMachine("n", "");
   std::string before = Find("n");
   std::string name;
   EXPECT_EQ(Finish(RuxVM_Delete(Handle(cfg2), RUX_VMDELETE_DISK_FILES, nullptr, nullptr), &name),
             RUX_E_SNAPSHOT_VERSION);
   EXPECT_EQ(name, cfg2);
   EXPECT_EQ(Find("n"), before);
}

TEST_F(RuxVMDeleteTest, HostServicesThatDoNotManageTheMachineLetItGoAtOnce)
{
   std::string cfg = MakeMachine("m");
   RuxHandle vm = Handle(cfg);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   r->vmdbPath = strdup("/vm/#notManaged/");
   ASSERT_EQ(VIRI_RefreshVM(viri, r->vmdbPath), 1);
   ASSERT_EQ(Finish(RuxVM_Delete(vm, RUX_VMDELETE_DISK_FILES, nullptr, nullptr)), RUX_OK);
   EXPECT_EQ(Find("m"), "");
}

TEST_F(RuxVMDeleteTest, AManagedMachineIsDeletedOnceItsTreeIsGone)
{
   std::string cfg = MakeMachine("m");
   RuxHandle vm = Mounted(cfg);
   ASSERT_NE(vm, 0u);
   char key[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_GetVMKey(viri, cfg.c_str(), key), 0);

   /* The start step leaves the files to the removal of the tree. */
   RuxHandle del = RuxVM_Delete(vm, RUX_VMDELETE_DISK_FILES, nullptr, nullptr);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(r, nullptr);
   ASSERT_TRUE(PumpUntil([&] {
      return (r->flags & RUX_HANDLEFLAG_BEING_DELETED) != 0 || RuxJob_IsComplete(del);
   }));
   EXPECT_TRUE(RuxJob_IsComplete(del) || Exists(cfg));
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(del); }));
   EXPECT_EQ(RuxJob_GetError(del), RUX_OK);
   Rux_ReleaseHandle(del);
   EXPECT_FALSE(Exists(cfg));
   EXPECT_EQ(Find("m"), "");
   EXPECT_TRUE(RuxHandle_IsClosed(vm));
}

/* The start step deletes an older machine's files (its configuration too) through its file list. */
TEST_F(RuxVMDeleteTest, AnOlderMachineInVMDBIsDeletedThroughItsFileList)
{
   std::string cfg = MakeMachine("m", "config.version = \"7\"\n");
   RuxHandle vm = Mounted(cfg);
   ASSERT_NE(vm, 0u);
   ASSERT_EQ(Finish(RuxVM_Delete(vm, RUX_VMDELETE_DISK_FILES, nullptr, nullptr)), RUX_OK);
   EXPECT_FALSE(Exists(cfg));
   EXPECT_EQ(Find("m"), "");
   EXPECT_TRUE(RuxHandle_IsClosed(vm));
}

}  // namespace
