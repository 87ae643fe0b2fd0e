/*
 * ruxMachineFixture.h --
 *
 *    Test support of the snapshot, clone and local-operation tests: the
 *    local host fixture with the disk library started and a machine of
 *    one flat disk ("vm.qor" beside "disk.pqdk") in the test root.
 *    Header only.
 */
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"

class RuxMachineFixture : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      SnapshotTest_WriteFlatDisk(root_->path("."), "disk", 1, 0xFFFFFFFF, nullptr,
                                 "ddb.adapterType = \"lsilogic\"\n", kSnapshotTestSectors);
      cfg_ = root_->path("vm.qor");
      WriteMachine("");
   }
   void TearDown() override
   {
      DiskLib_Exit();
      RuxLocalHostFixture::TearDown();
   }
   /* The machine's configuration: version 8, its NVRAM and disk, then extra. */
   void WriteMachine(const std::string &extra)
   {
      ASSERT_TRUE(TestSupport_WriteFile(cfg_, "config.version = \"8\"\nnvram = \"vm.nvram\"\n"
                                              "scsi0.present = \"TRUE\"\n"
                                              "scsi0:0.present = \"TRUE\"\n"
                                              "scsi0:0.fileName = \"disk.pqdk\"\n" +
                                                 extra));
   }
   std::string cfg_;
};
