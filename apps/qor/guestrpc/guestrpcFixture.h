/*
 * guestrpcFixture.h --
 *
 *    Test support of the guest message module's tests: a loaded machine
 *    configuration, the module started on fresh channels, and taken down
 *    again afterwards.
 */
#pragma once

#include "qor/guestrpc/guestCmd.h"
#include "qor/hostio/guestMsg.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"

#include <gtest/gtest.h>

class GuestRpcFixture : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      GuestMsg_Shutdown();
      ASSERT_TRUE(GuestCmd_ModuleInit());
   }
   void TearDown() override
   {
      GuestCmd_ModuleExit();
      GuestMsg_Shutdown();
      ConfigFixture::TearDown();
   }
};
