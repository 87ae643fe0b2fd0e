/*
 * machineDbFixture.h --
 *
 *    Test support: a machine's configuration loaded from its own file and
 *    the machine's tree in the process's database, served by the VM
 *    process's poll loop. Fixtures derive from it and add their own
 *    set-up after MachineDbFixture::SetUp (checking HasFatalFailure()).
 */
#pragma once

#include "qor/poll/qorPoll.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"

#include <gtest/gtest.h>

class MachineDbFixture : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitWithImpl(&qorPollImpl);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   }
   void TearDown() override
   {
      VmVmdb_Shutdown();
      Poll_Exit();
      ConfigFixture::TearDown();
   }
};
