/*
 * guestrpcFixture.h --
 *
 *    Test support of the guest message module's tests: a loaded machine
 *    configuration, the poll loop and the VM process's VMDB link, the
 *    module started on fresh channels, and all taken down again
 *    afterwards.
 */
#pragma once

#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "sync/userlock.h"

#include <gtest/gtest.h>

class GuestRpcFixture : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      /* Without the channel's size limit: the handlers' own limits are what these tests reach. */
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" GUESTMSG_SETTING_NO_SIZE_LIMIT
               " = \"TRUE\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Poll_InitDefault();
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      ASSERT_TRUE(GuestMsg_Init());
      ASSERT_TRUE(GuestCmd_ModuleInit());
   }
   void TearDown() override
   {
      GuestCmd_ModuleExit();
      GuestMsg_Shutdown();
      VmVmdb_Shutdown();
      Poll_Exit();
      ConfigFixture::TearDown();
   }
};
