/*
 * corePowerOps_test.cpp --
 *
 *    The core's own power operations as the start-up installs them: the
 *    guest operations check the machine's state before they reach the
 *    guest tools.
 */
#include "qor/startup/corePowerOps.h"

#include <gtest/gtest.h>

namespace {

class CorePowerOpsTest : public ::testing::Test {
protected:
   void SetUp() override { old_ = Main_InstallPowerOps(); }
   void TearDown() override { Main_SetPowerOps(old_); }

   const MainPowerOps *old_ = nullptr;
};

TEST_F(CorePowerOpsTest, TheGuestOperationsOfTheCoreCheckTheMachinesStateFirst)
{
   EXPECT_EQ(Main_GetPowerOps(), Main_GetCorePowerOps());
   /* Without a powered-on machine the halt, reboot and suspend scripts are refused. */
   EXPECT_FALSE(UI_RequestMode1(nullptr, nullptr));
   EXPECT_FALSE(UI_RequestMode2(nullptr, nullptr));
   EXPECT_FALSE(UI_RequestMode5(nullptr, nullptr));
}

}  // namespace
