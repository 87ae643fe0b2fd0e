/*
 * devClassRows_test.cpp --
 *
 *    The machine's device classes over the platform (the SCSI host
 *    adapters; the network adapters need the host's network back ends and
 *    are shown by the VM process's own test): the power-on creates the
 *    configured instances through the class table (their live list holds
 *    them, the registry has them), an unknown model is left out, and an
 *    add to the running machine creates the instance at once in the model
 *    it asks for or, refused, takes its configuration back.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "deviceHarness.h"
#include "dict/dictionary.h"
#include "qor/device.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/hostio/devClass.h"
#include "qor/hostio/hotPlug.h"
#include "qor/qorRunState.h"

namespace {

class DevClassRowsTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      savedVm_ = Main_ReplaceVMMain(&vm_);
      vm_.runState = MAIN_RUN_RUNNING;
      SetUpRam(16);
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      HotPlug_Reset();
      Main_ReplaceVMMain(savedVm_);
      DeviceHarness::TearDown();
   }
   static int Live(const char *cls) { return DevClass_LiveCount(DevClass_FindByName(cls)); }

   VMMain vm_{};
   VMMain *savedVm_ = nullptr;
};

TEST_F(DevClassRowsTest, ThePowerOnCreatesTheConfiguredInstancesThroughTheTable)
{
   LoadSettings("scsi0.present = \"TRUE\"\n"
                "scsi1.present = \"TRUE\"\nscsi1.virtualDev = \"lsilogic\"\n"
                "scsi2.present = \"TRUE\"\nscsi2.virtualDev = \"nosuchmodel\"\n"
                "scsi3.virtualDev = \"buslogic\"\n");
   ASSERT_TRUE(CreatePciBus());
   /* lsilogic has no adapter of its own, an unknown model is left out (logged): neither fails. */
   EXPECT_EQ(Live("scsi"), 1);
   ASSERT_NE(BusLogic_Get(0), nullptr);
   EXPECT_EQ(DevClass_Live(DevClass_FindByName("scsi"), 0), Device_FindByName("scsi0"));
   for (const char *absent : {"scsi1", "scsi2", "scsi3", "sound", "ethernet0"}) {
      EXPECT_EQ(Device_FindByName(absent), nullptr) << absent;
   }

   /* The registry's unlink takes the instance off its class's list. */
   Device_Unlink(Device_FindByName("scsi0"));
   EXPECT_EQ(Live("scsi"), 0);
}

TEST_F(DevClassRowsTest, AnAddToTheRunningMachineCreatesTheInstanceOrTakesItsSettingsBack)
{
   LoadSettings("scsi0.present = \"TRUE\"\n");
   ASSERT_TRUE(CreatePciBus());
   struct Case {
      const char *name, *model;
      bool added;
   } cases[] = {
      {"scsi1", "nosuchmodel", false},
      /* The paravirtual SCSI adapter cannot join a running machine; BusLogic can. */
      {"scsi2", "pvscsi", false},
      {"scsi3", "buslogic", true},
   };
   const DevClass *scsi = DevClass_FindByName("scsi");
   for (const Case &c : cases) {
      std::string model = std::string(c.name) + ".virtualDev";
      Dictionary *settings = HotPlug_MakeSettings({{model, c.model}});
      EXPECT_EQ(DevClass_AddInstance(scsi, scsi->instanceCount, settings, c.name), c.added)
         << c.name;
      Dictionary_Destroy(settings);
      EXPECT_EQ(Config_GetBool(false, "%s.present", c.name), c.added) << c.name;
      EXPECT_EQ(Device_FindByName(c.name) != nullptr, c.added) << c.name;
   }
   EXPECT_EQ(Live("scsi"), 2);
   EXPECT_NE(BusLogic_Get(3), nullptr);
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   /* An instance already there is success without a second one. */
   EXPECT_TRUE(DevClass_AddInstance(scsi, scsi->instanceCount, nullptr, "scsi3"));
   EXPECT_EQ(Live("scsi"), 2);
}

}  // namespace
