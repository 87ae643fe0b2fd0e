/*
 * devSlot_test.cpp --
 *
 *    Device classes and PCI slot numbering over small class tables of the
 *    tests' own: instance names, the slots of every layout (no bridge, the
 *    standard bridge, the extended layout, a multi-function bridge),
 *    configured slots that cannot be kept, the slot levels, hot adds
 *    that never reach the root bus, the configuration written afterwards,
 *    and the power-on creation of the present instances by variant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/devices/pci/pciBus.h"
#include "testsupport/tempRoot.h"

namespace {

std::vector<std::string> created;
std::vector<DeviceDesc> instances(16);

bool
Create(const char *name, int, DeviceDesc **out)
{
   created.push_back(name);
   *out = &instances[created.size() % instances.size()];
   return true;
}

bool
UnitInit(const char *unitName, int, DeviceDesc *, DeviceDesc **)
{
   created.push_back(unitName);
   return true;
}

const DevVariant kBridgeVariants[] = {
   {DEVCLASS_BRIDGE, DEVCLASS_HOTPLUG_SLOT, nullptr, nullptr},
   {DEVCLASS_BRIDGE_MULTI, DEVCLASS_FIXED_SLOT, nullptr, nullptr},
   {nullptr, 0, nullptr, nullptr},
};
const DevVariant kNicVariants[] = {
   {"e1000", 0, Create, UnitInit},
   {"fastNic", DEVCLASS_RUNTIME_ADD, Create, UnitInit},
   {nullptr, 0, nullptr, nullptr},
};
const DevClass kTable[] = {
   {DEVCLASS_BRIDGE, 0, 0, nullptr, DEVCLASS_BRIDGE_MAX, nullptr, 0, kBridgeVariants},
   {"nic", 0, DEVCLASS_HOTPLUG_SLOT, nullptr, 4, nullptr, 2, kNicVariants},
   {"fixed", 0, DEVCLASS_FIXED_SLOT, Create, 2, nullptr, 0, nullptr},
   {"sound", 0, DEVCLASS_HOTPLUG_SLOT, Create, 1, nullptr, 0, nullptr},
   {"plain", 1, 0, Create, 2, nullptr, 0, nullptr},
   {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr},
};

class DevSlotTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      DevClass_SetTable(kTable);
      created.clear();
   }
   void TearDown() override
   {
      DevSlot_Reset();
      DevSlot_SetCapabilitiesForTest(-1);
      DevClass_SetTable(nullptr);
      DeviceHarness::TearDown();
   }
   void Machine(const std::string &lines, int caps)
   {
      Config_Exit();
      LoadSettings(lines);
      DevSlot_SetCapabilitiesForTest(caps);
   }
   static int32_t Slot(const char *name) { return Config_GetLong(-1, DEVSLOT_SETTING_FMT, name); }
};

TEST_F(DevSlotTest, InstanceNames)
{
   struct Case {
      const char *name;
      const char *cls;
      int index;
   } cases[] = {{"nic2", "nic", 2},    {"NIC3", "nic", 3},  {"sound", "sound", 0},
                {"pciBridge7", DEVCLASS_BRIDGE, 7}, {"nic", "nic", 0}, {"nic:1", nullptr, 0},
                {"12", nullptr, 0},     {"nicx2", nullptr, 0}, {"", nullptr, 0},
                {"nic0:1", nullptr, 0}};
   for (const Case &c : cases) {
      const DevClass *cls = nullptr;
      int index = -1;
      bool ok = DevClass_ParseName(c.name, &cls, &index);
      EXPECT_EQ(ok, c.cls != nullptr) << c.name;
      if (ok && c.cls != nullptr) {
         EXPECT_STREQ(cls->name, c.cls);
         EXPECT_EQ(index, c.index) << c.name;
      }
   }
   char buffer[32];
   DevClass_InstanceName(DevClass_FindByName("sound"), sizeof buffer, buffer, 0);
   EXPECT_STREQ(buffer, "sound");
   DevClass_InstanceName(DevClass_FindByName("nic"), sizeof buffer, buffer, 3);
   EXPECT_STREQ(buffer, "nic3");
}

TEST_F(DevSlotTest, SlotsOfEveryLayout)
{
   struct Case {
      const char *what;
      std::string lines;
      int caps;
      bool ok;
      std::map<std::string, int32_t> slots;
   } cases[] = {
      {"no bridge: every slot setting is cleared",
       "nic0.present = \"TRUE\"\nnic0.pciSlotNumber = \"40\"\nsound.present = \"TRUE\"\n"
       "sound.pciSlotNumber = \"18\"\n",
       0, true, {{"nic0", -1}, {"sound", -1}}},
      {"the standard bridge: at 17, the others from 32 on",
       "pciBridge0.present = \"TRUE\"\nnic0.present = \"TRUE\"\nnic1.present = \"TRUE\"\n"
       "nic3.pciSlotNumber = \"35\"\nplain0.pciSlotNumber = \"5\"\n",
       0, true, {{"pciBridge0", 17}, {"nic0", 32}, {"nic1", 33}, {"nic3", -1}, {"plain0", 5}}},
      {"flag 8 without the extended layout: no slot",
       "pciBridge0.present = \"TRUE\"\nfixed0.present = \"TRUE\"\n", 0, true,
       {{"pciBridge0", 17}, {"fixed0", -1}}},
      {"flag 8 with the extended layout: root slots 21-31",
       "pciBridge0.present = \"TRUE\"\nfixed0.present = \"TRUE\"\nfixed1.present = \"TRUE\"\n"
       "nic0.present = \"TRUE\"\n",
       1, true, {{"pciBridge0", 17}, {"fixed0", 21}, {"fixed1", 22}, {"nic0", 32}}},
      {"a three-function bridge: its function slots take the flag-8 instances",
       "pciBridge0.present = \"TRUE\"\npciBridge0.virtualDev = \"pciBridgeMulti\"\n"
       "pciBridge0.functions = \"3\"\nfixed0.present = \"TRUE\"\nfixed1.present = \"TRUE\"\n"
       "fixed0.pciSlotNumber = \"1056\"\n",
       1, true, {{"pciBridge0", 21}, {"fixed0", 1056}, {"fixed1", 32}}},
      {"8192 and a slot taken earlier are reassigned",
       "pciBridge0.present = \"TRUE\"\nnic0.present = \"TRUE\"\nnic1.present = \"TRUE\"\n"
       "nic2.present = \"TRUE\"\nnic0.pciSlotNumber = \"33\"\nnic1.pciSlotNumber = \"33\"\n"
       "nic2.pciSlotNumber = \"8192\"\n",
       0, true, {{"nic0", 33}, {"nic1", 32}, {"nic2", 34}}},
      {"a flag-1 instance cannot keep a slot that is not hot-plug-capable",
       "pciBridge0.present = \"TRUE\"\npciBridge0.virtualDev = \"pciBridgeMulti\"\n"
       "nic0.present = \"TRUE\"\nnic0.pciSlotNumber = \"32\"\n",
       1, true, {{"pciBridge0", 21}, {"nic0", 16}}},
      {"level 3 gets 20",
       "pciBridge0.present = \"TRUE\"\nsound.present = \"TRUE\"\nsound.pciSlotLevel = \"3\"\n",
       0, true, {{"sound", 20}}},
      {"level 3 gets 19 when 20 is taken",
       "pciBridge0.present = \"TRUE\"\nsound.present = \"TRUE\"\nsound.pciSlotLevel = \"3\"\n"
       "nic0.present = \"TRUE\"\nnic0.pciSlotNumber = \"20\"\n",
       0, true, {{"sound", 19}, {"nic0", 20}}},
      {"level 3 gets 18 last",
       "pciBridge0.present = \"TRUE\"\nsound.present = \"TRUE\"\nsound.pciSlotLevel = \"3\"\n"
       "nic0.present = \"TRUE\"\nnic0.pciSlotNumber = \"20\"\nnic1.present = \"TRUE\"\n"
       "nic1.pciSlotNumber = \"19\"\n",
       0, true, {{"sound", 18}}},
      {"level 3 fails when 18-20 are taken",
       "pciBridge0.present = \"TRUE\"\nsound.present = \"TRUE\"\nsound.pciSlotLevel = \"3\"\n"
       "nic0.present = \"TRUE\"\nnic0.pciSlotNumber = \"20\"\nnic1.present = \"TRUE\"\n"
       "nic1.pciSlotNumber = \"19\"\nnic2.present = \"TRUE\"\nnic2.pciSlotNumber = \"18\"\n",
       0, false, {}},
      {"level 0 never takes a root slot",
       "pciBridge0.present = \"TRUE\"\nsound.present = \"TRUE\"\nsound.pciSlotLevel = \"0\"\n"
       "sound.pciSlotNumber = \"19\"\n",
       0, true, {{"sound", 32}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DevSlot_Reset();
      Machine(c.lines, c.caps);
      posted.clear();
      EXPECT_EQ(DevSlot_AssignAll(), c.ok);
      if (!c.ok) {
         EXPECT_FALSE(posted.empty());
         continue;
      }
      for (const auto &s : c.slots) {
         EXPECT_EQ(Slot(s.first.c_str()), s.second) << s.first;
      }
   }
}

TEST_F(DevSlotTest, TheSetsOfAMultiFunctionBridge)
{
   Machine("pciBridge0.present = \"TRUE\"\npciBridge0.virtualDev = \"pciBridgeMulti\"\n"
           "pciBridge0.functions = \"3\"\n",
           1);
   ASSERT_TRUE(DevSlot_AssignAll());
   for (uint32_t s : {32u, 1056u, 2080u}) {
      EXPECT_FALSE(DevSlot_IsUsed(s)) << s;
      EXPECT_FALSE(DevSlot_IsHotPlug(s)) << s;
   }
   EXPECT_TRUE(DevSlot_IsUsed(33));
   EXPECT_TRUE(DevSlot_IsUsed(3104));
   for (uint32_t s = 0; s < 16; s++) {
      EXPECT_TRUE(DevSlot_IsUsed(s));
   }
   /* The standard bridge: bus 1 free and hot-plug-capable. */
   Machine("pciBridge0.present = \"TRUE\"\n", 0);
   ASSERT_TRUE(DevSlot_AssignAll());
   EXPECT_EQ(Slot("pciBridge0"), 17);
   for (uint32_t s = 32; s < 64; s++) {
      EXPECT_FALSE(DevSlot_IsUsed(s));
      EXPECT_TRUE(DevSlot_IsHotPlug(s));
   }
   EXPECT_FALSE(DevSlot_IsUsed(18));
   EXPECT_TRUE(DevSlot_IsUsed(21));
}

TEST_F(DevSlotTest, AHotAddNeverLandsOnTheRootBus)
{
   for (bool fallback : {true, false}) {
      Machine(std::string("pciBridge0.present = \"TRUE\"\npci.rootFallback = \"") +
                 (fallback ? "TRUE" : "FALSE") + "\"\n",
              0);
      ASSERT_TRUE(DevSlot_AssignAll());
      EXPECT_EQ(DevSlot_FindFree(0, 32, true, true), -1);
      EXPECT_EQ(DevSlot_FindFree(0, 64, true, true), 32);
      for (uint32_t s = 32; s < 64; s++) {
         DevSlot_Take("other", s);
      }
      bool hotAdd = true;
      const DevClass *nic = DevClass_FindByName("nic");
      EXPECT_EQ(DevSlot_Assign(&hotAdd, "nic3", 3, nic, &kNicVariants[0]), 1);
      EXPECT_EQ(Slot("nic3"), -1);
      /* Outside a hot add the root fallback would have served. */
      hotAdd = false;
      EXPECT_EQ(DevSlot_Assign(&hotAdd, "nic3", 3, nic, &kNicVariants[0]), fallback ? 0 : 1);
      EXPECT_EQ(Slot("nic3"), fallback ? 16 : -1);
      DevSlot_Release("other", 40);
      EXPECT_FALSE(DevSlot_IsUsed(40));
      EXPECT_EQ(Slot("other"), -1);
      Config_SetLong(-1, DEVSLOT_SETTING_FMT, "nic3");
      hotAdd = true;
      EXPECT_EQ(DevSlot_Assign(&hotAdd, "nic3", 3, nic, &kNicVariants[0]), 0);
      EXPECT_EQ(Slot("nic3"), 40);
   }
}

TEST_F(DevSlotTest, TheWrittenConfigurationHoldsTheSlots)
{
   Machine("pciBridge0.present = \"TRUE\"\nnic0.present = \"TRUE\"\nnic1.present = \"TRUE\"\n"
           "nic1.pciSlotNumber = \"8192\"\nnic2.pciSlotNumber = \"50\"\n",
           0);
   ASSERT_TRUE(DevSlot_AssignAll());
   std::string qor = TestSupport_ReadFile(QorPath());
   qor.erase(std::remove(qor.begin(), qor.end(), '\r'), qor.end());
   EXPECT_EQ(qor, ".encoding = \"UTF-8\"\n"
                  "config.version = \"8\"\n"
                  "pciBridge0.present = \"TRUE\"\n"
                  "nic0.present = \"TRUE\"\n"
                  "nic1.present = \"TRUE\"\n"
                  "nic1.pciSlotNumber = \"33\"\n"
                  "nic2.pciSlotNumber = \"-1\"\n"
                  "pciBridge0.pciSlotNumber = \"17\"\n"
                  "nic0.pciSlotNumber = \"32\"\n");
}

TEST_F(DevSlotTest, PowerOnCreatesThePresentInstancesByVariant)
{
   /* Without a bridge: grouped by variant, in the variant list's order, units after. */
   Machine("nic0.present = \"TRUE\"\nnic0.virtualDev = \"fastNic\"\nnic1.present = \"TRUE\"\n"
           "nic1:1.present = \"TRUE\"\nsound.present = \"TRUE\"\n",
           0);
   ASSERT_TRUE(DevClass_Init());
   EXPECT_EQ(created, (std::vector<std::string>{"nic1", "nic1:1", "nic0", "sound", "plain0"}));
   EXPECT_EQ(DevClass_LiveCount(DevClass_FindByName("nic")), 2);
   /* With the bridge: in table order, slots first. */
   created.clear();
   Machine("pciBridge0.present = \"TRUE\"\nnic0.present = \"TRUE\"\nnic0.virtualDev = \"fastNic\"\n"
           "nic1.present = \"TRUE\"\n",
           0);
   ASSERT_TRUE(DevClass_Init());
   EXPECT_EQ(created, (std::vector<std::string>{"nic0", "nic1", "plain0"}));
   EXPECT_EQ(Slot("nic0"), 32);
   /* An unknown model: only logged without the bridge, a failed power-on with it. */
   created.clear();
   Machine("nic0.present = \"TRUE\"\nnic0.virtualDev = \"unknown\"\n", 0);
   EXPECT_TRUE(DevClass_Init());
   EXPECT_NE(LogText().find("is of a model that is not in its class's list"), std::string::npos);
   Machine("pciBridge0.present = \"TRUE\"\nnic0.present = \"TRUE\"\n"
           "nic0.virtualDev = \"unknown\"\n", 0);
   posted.clear();
   EXPECT_FALSE(DevClass_Init());
   EXPECT_FALSE(posted.empty());
   posted.clear();
   DevClassHotAdd ctx{};
   EXPECT_EQ(DevClass_InitInstance(&ctx, "nic2", 2, DevClass_FindByName("nic"), nullptr), 1);
   EXPECT_FALSE(posted.empty());
   /* At hot add only a variant with flag 4 is created. */
   EXPECT_EQ(DevClass_InitInstance(&ctx, "nic2", 2, DevClass_FindByName("nic"), &kNicVariants[0]),
             1);
   EXPECT_EQ(DevClass_InitInstance(&ctx, "nic2", 2, DevClass_FindByName("nic"), &kNicVariants[1]),
             0);
   EXPECT_NE(ctx.instance, nullptr);
}

}  // namespace

namespace {

/* Instances registered with the device registry, so that they have a run-time record. */
std::vector<DeviceDesc> registered(4);
int registeredCount = 0;

bool
CreateRegistered(const char *name, int, DeviceDesc **out)
{
   DeviceDesc *d = &registered[(size_t)registeredCount++ % registered.size()];
   *d = DeviceDesc{};
   d->name = name[0] == 'h' ? DEVCLASS_SPECIAL_CLASS : "quiet0";
   d->remove = Device_Cleanup;   /* the descriptor is the test's */
   (void)Device_Register(d);
   *out = d;
   return true;
}

const DevClass kSpecialTable[] = {
   {DEVCLASS_BRIDGE, 0, 0, nullptr, DEVCLASS_BRIDGE_MAX, nullptr, 0, kBridgeVariants},
   {DEVCLASS_SPECIAL_CLASS, 0, 0, CreateRegistered, 1, nullptr, 0, nullptr},
   {"quiet", 0, DEVCLASS_NO_OPTION, CreateRegistered, 2, nullptr, 0, nullptr},
   {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr},
};

}  // namespace

TEST_F(DevSlotTest, TheSpecialClassAndTheOptionByte)
{
   DevClass_SetTable(kSpecialTable);
   const DevClass *special = DevClass_FindByName(DEVCLASS_SPECIAL_CLASS);
   ASSERT_NE(special, nullptr);
   struct Case {
      const char *what;
      const char *lines;
      bool present;
      bool hotPlugSlot;
   } cases[] = {
      {"unset, no bridge", "", false, false},
      {"unset, the bridge present", "pciBridge0.present = \"TRUE\"\n", true, true},
      {"unset, the bridge and the legacy channel present",
       "pciBridge0.present = \"TRUE\"\nhostChannelLegacy.present = \"TRUE\"\n", false, true},
      {"set off, the bridge present",
       "pciBridge0.present = \"TRUE\"\nhostChannel.present = \"FALSE\"\n", false, true},
      {"set on, no bridge", "pciBridge0.present = \"FALSE\"\nhostChannel.present = \"TRUE\"\n",
       true, false},
   };
   for (const Case &c : cases) {
      Machine(c.lines, 0);
      EXPECT_EQ(DevClass_SpecialPresent(), c.present) << c.what;
      EXPECT_EQ((DevClass_Flags(special, nullptr) & DEVCLASS_HOTPLUG_SLOT) != 0, c.hotPlugSlot)
         << c.what;
   }

   /* Power-on creates the special instance; the option byte follows flag 2. */
   registeredCount = 0;
   Machine("pciBridge0.present = \"TRUE\"\nquiet0.present = \"TRUE\"\n", 0);
   ASSERT_TRUE(DevClass_Init());
   DeviceDesc *channel = Device_FindByName(DEVCLASS_SPECIAL_CLASS);
   DeviceDesc *quiet = Device_FindByName("quiet0");
   ASSERT_NE(channel, nullptr);
   ASSERT_NE(quiet, nullptr);
   EXPECT_EQ(channel->rt->option, 1);
   EXPECT_EQ(quiet->rt->option, 0);
   EXPECT_GE(Slot(DEVCLASS_SPECIAL_CLASS), 32) << "a hot-plug-capable slot behind the bridge";
   Device_Unlink(channel);
   Device_Unlink(quiet);
}
