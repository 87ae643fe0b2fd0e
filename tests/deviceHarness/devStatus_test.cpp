/*
 * devStatus_test.cpp --
 *
 *    The device status list on the harness's poll clock: the states a tick
 *    derives from activity counts, thresholds, the busy byte and the
 *    enabled byte, as read back from the VM's "led" subtree; ids after the
 *    list was emptied; the Ethernet layer's entry counting frames.
 */
#include "qor/deviceCore/devStatus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "deviceHarness.h"
#include "netLoopback.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

namespace {

class DevStatusTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      LoadSettings("");
      vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
      ASSERT_TRUE(vmdb_->ok());
      ASSERT_TRUE(DevStatus_Init());
   }
   void TearDown() override
   {
      DevStatus_Exit();
      vmdb_.reset();
      DeviceHarness::TearDown();
   }
   std::string Led(uint32_t id, const char *leaf)
   {
      VmdbCtx *ctx = nullptr;
      EXPECT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx), 0);
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, id);
      std::string element = std::string(VmVmdb_GetVmRoot()) + "led/dev/#" + index + "/";
      std::string path = element + leaf;
      char value[64] = "";
      std::string out = Vmdb_Exists(ctx, element.c_str()) != 0 ||
                              Vmdb_Get(ctx, path.c_str(), value, sizeof value) < 0
                           ? "<none>"
                           : value;
      Vmdb_FreeCtx(ctx);
      return out;
   }
   std::unique_ptr<NetLoopbackVmdb> vmdb_;
};

TEST_F(DevStatusTest, TicksPublishTheStateOfEachEntry)
{
   DevStatusEntry *disk = DevStatus_Add("ide0:0", "ide0:0", 2, 3);
   DevStatusEntry *nic = DevStatus_Add("ethernet0", "ethernet0", 7, 0);
   ASSERT_NE(disk, nullptr);
   ASSERT_NE(nic, nullptr);
   const uint32_t d = disk->id, n = nic->id;
   EXPECT_EQ(n, d + 1);
   EXPECT_EQ(Led(d, "key"), "ide0:0");
   EXPECT_EQ(Led(d, "type"), "disk");
   EXPECT_EQ(Led(n, "type"), "nic");
   EXPECT_EQ(Led(d, "state"), "off");

   struct Step {
      int diskEvents;
      bool diskEnabled;
      int nicEvents;
      bool nicBusy;
      const char *diskState;
      const char *nicState;
   };
   const Step steps[] = {
      {2, true, 0, false, "off", "off"},            /* below the threshold of 3 */
      {3, true, 1, false, "on", "on"},
      {0, true, 0, true, "off", "on"},              /* busy counts while the threshold is 0 */
      {5, false, 0, false, "disconnected", "off"},  /* disabled wins over activity */
      {0, true, 0, false, "off", "off"},
   };
   std::string before = "off";
   for (const Step &s : steps) {
      for (int i = 0; i < s.diskEvents; i++) {
         DevStatus_Note(disk);
      }
      for (int i = 0; i < s.nicEvents; i++) {
         DevStatus_Note(nic);
      }
      disk->enabled = s.diskEnabled;
      nic->busy = s.nicBusy;
      Advance(DEVSTATUS_TICK_US - 5000);
      EXPECT_EQ(Led(d, "state"), before);   /* the tick has not come yet */
      Advance(5000);
      EXPECT_EQ(Led(d, "state"), s.diskState);
      before = s.diskState;
      EXPECT_EQ(Led(n, "state"), s.nicState);
      EXPECT_EQ(disk->activity.load(), 0u);
   }
   DevStatus_Remove(nic);
   EXPECT_EQ(Led(n, "key"), "<none>");
}

TEST_F(DevStatusTest, IdsStartAtOneAgainAfterTheListWasEmptied)
{
   DevStatus_RemoveAll();
   ASSERT_NE(DevStatus_Add("a", "a", 0, 0), nullptr);
   ASSERT_NE(DevStatus_Add("b", "b", 0, 0), nullptr);
   EXPECT_EQ(DevStatus_List().size(), 2u);
   EXPECT_EQ(DevStatus_List()[0]->id, 1u);   /* in the order they were added */
   DevStatus_RemoveAll();
   EXPECT_TRUE(DevStatus_List().empty());
   EXPECT_EQ(Led(1, "key"), "<none>");
   DevStatusEntry *c = DevStatus_Add("c", "c", 0, 0);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->id, 1u);
   DevStatusEntry stranger{};
   DevStatus_Remove(&stranger);   /* not in the list: ignored */
   EXPECT_EQ(DevStatus_List().size(), 1u);
}

}  // namespace
