/*
 * chipset_test.cpp --
 *
 *    The chipset table and the low-memory limit: the limit's vectors, the
 *    warning for another chipset kind (none for a difference of case), the
 *    refused power-on for a limit out of range, and the slots' forwarders.
 */
#include <gtest/gtest.h>

#include <string>

#include "deviceHarness.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/chipset.h"
#include "qor/machine/platformDevices.h"

namespace {

class ChipsetTest : public DeviceHarness {};

size_t
Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

TEST_F(ChipsetTest, TheLowMemoryLimitFollowsTheSettingOrTheDevices)
{
   struct Case {
      std::string settings;
      uint32_t pages;
   };
   const Case cases[] = {
      {"", 983040},
      {"chipset.wideMemoryHole = \"TRUE\"\n", 786432},
      {"chipset.mediumMemoryHole = \"TRUE\"\n", 917504},
      {"mem.lowMemLimitMB = \"3001\"\n", 768000},
      {"mem.lowMemLimitMB = \"3840\"\nchipset.wideMemoryHole = \"TRUE\"\n", 983040},
   };
   for (const Case &c : cases) {
      LoadSettings(c.settings);
      EXPECT_EQ(MemLayout_LowMemLimitPages(), c.pages) << c.settings;
      EXPECT_TRUE(MemLayout_CheckLowMemLimit()) << c.settings;
   }
}

TEST_F(ChipsetTest, ALimitOutOfRangeRefusesPowerOnWithAMessage)
{
   struct Case {
      const char *mb;
      bool valid;
   };
   const Case cases[] = {{"3", false}, {"7", true}, {"4064", true}, {"4068", false}};
   for (const Case &c : cases) {
      posted.clear();
      LoadSettings(std::string("mem.lowMemLimitMB = \"") + c.mb + "\"\n");
      EXPECT_EQ(MemLayout_CheckLowMemLimit(), c.valid) << c.mb;
      EXPECT_EQ(posted.size(), c.valid ? 0u : 1u) << c.mb;
   }
   LoadSettings("mem.lowMemLimitMB = \"3\"\n");
   posted.clear();
   EXPECT_FALSE(PlatformDevices_PowerOn());
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].severity, 3);
   EXPECT_NE(posted[0].id.find("chipset.lowMemLimit"), std::string::npos);
   EXPECT_EQ(Main_GetVMDevices(), nullptr);
}

TEST_F(ChipsetTest, AnotherKindIsWarnedAboutOnceAndACaseDifferenceIsNot)
{
   LoadSettings("chipset.kind = \"PC\"\n");
   EXPECT_EQ(Chipset_Select(), 0);
   EXPECT_EQ(Count(LogText(), "is not supported"), 0u);
   LoadSettings("chipset.kind = \"other\"\n");
   EXPECT_EQ(Chipset_Select(), 0);
   EXPECT_EQ(Count(LogText(), "is not supported"), 1u);
}

TEST_F(ChipsetTest, TheForwardersReachTheirSlots)
{
   Chipset_Reset();
   Chipset_Init();
   EXPECT_EQ(Chipset_CallCount(0), 1u);
   const uint8_t part[4] = {1, 2, 3, 4};
   Chipset_LoadRom(nullptr, part, sizeof part);
   size_t length = 0;
   const uint8_t *kept = Chipset_RomPart(&length);
   ASSERT_EQ(length, 4u);
   EXPECT_EQ(memcmp(kept, part, 4), 0);
   Chipset_AfterCmosRestore(nullptr);
   Chipset_PowerEvent(nullptr, 2);
   Chipset_BatteryChanged(nullptr);
   Chipset_BatteryChanged(nullptr);
   EXPECT_EQ(Chipset_CallCount(2), 1u);
   EXPECT_EQ(Chipset_CallCount(8), 1u);
   EXPECT_EQ(Chipset_CallCount(9), 2u);
   ChipsetRom *rom = Chipset_GetRom();
   ASSERT_NE(rom, nullptr);
   EXPECT_EQ(Chipset_GetRom(), rom);
   Chipset_Op4();
   Chipset_Op12();
   EXPECT_EQ(Count(LogText(), "has no caller"), 2u);
   EXPECT_NE(LogText().find("hot-plug capabilities"), std::string::npos);
}

}  // namespace
