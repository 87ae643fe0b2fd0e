/*
 * devClassRows_test.cpp --
 *
 *    The machine's device classes over the platform (the SCSI host
 *    adapters; the network adapters need the host's network back ends and
 *    are shown by the VM process's own test): the power-on creates the
 *    configured instances through the class table (their live list holds
 *    them, the registry has them), an unknown model is left out, and an
 *    add to the running machine is queued: the hot-plug queue's stop
 *    carries it out, after which the next power-on creates it in the model
 *    it asked for; refused (an unknown model, pvscsi, the guest's no), its
 *    configuration is taken back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "deviceHarness.h"
#include "dict/dictionary.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/machine/machineTables.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"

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

/*
 * The machine hands its rows to the table once per process: a second
 * registration (the harness made the first, as the process's start does)
 * adds no row, so each configured instance is created once.
 */
TEST_F(DevClassRowsTest, TheMachinesRowsAreInTheTableOnce)
{
   ASSERT_TRUE(MachineTables_Register());
   LoadSettings("scsi0.present = \"TRUE\"\nsound.present = \"TRUE\"\n");
   ASSERT_TRUE(CreatePciBus());
   EXPECT_EQ(Live("scsi"), 1);
   EXPECT_EQ(Live("sound"), 1);
   EXPECT_NE(Device_FindByName("scsi0"), nullptr);
}

/* The guest side of the hot-plug queue: started, and the reply it was given. */
HotPlugGuestReplyFn guestReply = nullptr;

bool
StartGuestRequest(HotPlugGuestReplyFn reply, void *)
{
   guestReply = reply;
   return true;
}

TEST_F(DevClassRowsTest, AnAddToTheRunningMachineIsQueuedAndCarriedOutThroughTheHotPlugQueue)
{
   LoadSettings("scsi0.present = \"TRUE\"\n");
   ASSERT_TRUE(CreatePciBus());
   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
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
      /* Nothing is created at once: the add waits in the queue. */
      EXPECT_EQ(Device_FindByName(c.name), nullptr) << c.name;
   }
   EXPECT_EQ(Live("scsi"), 1);
   EXPECT_EQ(HotPlug_PendingCount(), 1u);
   EXPECT_TRUE(HotPlug_HasPending("scsi3"));
   /* The queue's poll is due. */
   EXPECT_EQ(HotPlug_State(), 1);

   /* The poll, after its delay, asks the machine to stop for the change. */
   Advance(HOTPLUG_ADD_DELAY_US);
   EXPECT_EQ(HotPlug_State(), 2);
   EXPECT_EQ(vm_.runState, MAIN_RUN_POWER_OFF);
   /* The stop's teardown completes the add: the configuration keeps the instance. */
   Device_UnlinkAll();
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   EXPECT_TRUE(Config_GetBool(false, "scsi3.present"));
   /*
    * In the model it asked for: what the next power-on reads to create it
    * through the class table (as the test above shows).
    */
   char *model = Config_GetString("", "scsi3.virtualDev");
   EXPECT_STREQ(model, "buslogic");
   free(model);
   EXPECT_EQ(vm_.runState, MAIN_RUN_POWER_OFF);
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
}

TEST_F(DevClassRowsTest, AnAddTheGuestRefusesTakesItsSettingsBack)
{
   LoadSettings("scsi0.present = \"TRUE\"\nhotplug.guestRequest = \"TRUE\"\n");
   ASSERT_TRUE(CreatePciBus());
   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   guestReply = nullptr;
   (void)HotPlug_SetGuestRequest(StartGuestRequest);
   const DevClass *scsi = DevClass_FindByName("scsi");
   Dictionary *settings = HotPlug_MakeSettings({{"scsi1.virtualDev", "buslogic"}});
   EXPECT_TRUE(DevClass_AddInstance(scsi, scsi->instanceCount, settings, "scsi1"));
   Dictionary_Destroy(settings);
   EXPECT_TRUE(Config_GetBool(false, "scsi1.present"));
   /* The poll hands the request to the guest, which refuses it. */
   Advance(HOTPLUG_ADD_DELAY_US);
   EXPECT_EQ(HotPlug_State(), 3);
   ASSERT_NE(guestReply, nullptr);
   guestReply(HOTPLUG_GUEST_REFUSED, "no room", nullptr, 0);
   EXPECT_EQ(HotPlug_State(), 0);
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   /* The add's completion took the instance out of the configuration again. */
   EXPECT_FALSE(Config_GetBool(false, "scsi1.present"));
   EXPECT_EQ(Device_FindByName("scsi1"), nullptr);
   EXPECT_EQ(vm_.runState, MAIN_RUN_RUNNING);
   (void)HotPlug_SetGuestRequest(nullptr);
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
}

}  // namespace
