/*
 * platFirmware_test.cpp --
 *
 *    Tests of the firmware facts over fixture files: the raw SMBIOS table
 *    as the firmware call hands it out (header, size rules, errors), and
 *    the machine GUID made from a machine id.
 */
#include "platform/platFirmware.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platEnv.h"
#include "platform/platError.h"
#include "testsupport/tempRoot.h"

namespace {

class PlatFirmwareTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      root_ = new TempRoot();
      mkdir(root_->path("dmi").c_str(), 0755);
      mkdir(root_->path("dmi-id").c_str(), 0755);
      PlatEnv_Set("PELQAR_DMI_TABLES", root_->path("dmi").c_str());
      PlatEnv_Set("PELQAR_DMI_ID", root_->path("dmi-id").c_str());
      PlatEnv_Set("PELQAR_MACHINE_ID", root_->path("machine-id").c_str());
   }
   void TearDown() override
   {
      PlatEnv_Set("PELQAR_DMI_TABLES", nullptr);
      PlatEnv_Set("PELQAR_DMI_ID", nullptr);
      PlatEnv_Set("PELQAR_MACHINE_ID", nullptr);
      delete root_;
   }
   /* The whole table through the two-call protocol. */
   std::vector<uint8_t> Table()
   {
      uint32_t size = PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, nullptr, 0);
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
      std::vector<uint8_t> table(size);
      EXPECT_EQ(PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, table.data(), size),
                size);
      return table;
   }
   TempRoot *root_ = nullptr;
};

const std::string STRUCTURES("\x7f\x04\x00\x00\x00\x00", 6);

TEST_F(PlatFirmwareTest, RawTableHasTheWindowsHeader)
{
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi/DMI"), STRUCTURES));
   std::string entry("_SM3_\x12\x18\x03\x05\x01\x01", 11);
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi/smbios_entry_point"), entry));
   std::vector<uint8_t> table = Table();
   const std::vector<uint8_t> expected = {0, 3, 5, 1, 6, 0, 0, 0, 0x7f, 4, 0, 0, 0, 0};
   EXPECT_EQ(table, expected);

   /* A 32-bit entry point: version at 6 and 7, BCD revision at 0x1E. */
   std::string old = "_SM_" + std::string(0x1B, '\0');
   old[6] = 2;
   old[7] = 7;
   old[0x1E] = 0x27;
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi/smbios_entry_point"), old));
   table = Table();
   EXPECT_EQ(table[1], 2);
   EXPECT_EQ(table[2], 7);
   EXPECT_EQ(table[3], 0x27);

   /* Without an entry point the version is unknown: 0. */
   unlink(root_->path("dmi/smbios_entry_point").c_str());
   table = Table();
   EXPECT_EQ(table[1] | table[2] | table[3], 0);
}

TEST_F(PlatFirmwareTest, SmallBufferGivesTheSizeAndIsLeftAlone)
{
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi/DMI"), STRUCTURES));
   std::vector<uint8_t> buf(13, 0xEE);
   EXPECT_EQ(PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, buf.data(), 13), 14u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(buf, std::vector<uint8_t>(13, 0xEE));
}

TEST_F(PlatFirmwareTest, NoTableIsNotAvailable)
{
   uint8_t buf[64];
   EXPECT_EQ(PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, buf, sizeof buf), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(PlatFirmware_GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, buf, sizeof buf),
             0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
}

TEST_F(PlatFirmwareTest, UnreadableTableIsAccessDenied)
{
   if (geteuid() == 0) {
      GTEST_SKIP() << "root reads every file";
   }
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi/DMI"), STRUCTURES));
   chmod(root_->path("dmi/DMI").c_str(), 0);
   EXPECT_EQ(PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, nullptr, 0), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
}

TEST_F(PlatFirmwareTest, MachineGuidFromTheMachineId)
{
   const struct {
      const char *contents;
      const char *guid;   /* NULL: refused */
   } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfdaz\n", nullptr},
      {"", nullptr},
   };
   for (const auto &c : cases) {
      ASSERT_TRUE(TestSupport_WriteFile(root_->path("machine-id"), c.contents));
      char *guid = PlatFirmware_GetMachineGuid();
      if (c.guid == nullptr) {
         EXPECT_EQ(guid, nullptr) << c.contents;
         EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_DATA);
      } else {
         EXPECT_STREQ(guid, c.guid);
      }
      free(guid);
   }
   unlink(root_->path("machine-id").c_str());
   EXPECT_EQ(PlatFirmware_GetMachineGuid(), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatFirmwareTest, SystemProductFromTheFirmwaresIdentity)
{
   const struct {
      const char *productName;   /* NULL: no file */
      const char *sysVendor;
      const char *name;          /* NULL: not available */
      const char *vendor;
   } cases[] = {
      {"Model 7\n", "Acme Computers Inc.\n", "Model 7", "Acme Computers Inc."},
      {"  Spaced Model \t\n", nullptr, "  Spaced Model", nullptr},
      {nullptr, "Acme\n", nullptr, "Acme"},
      {"\n", " \n", nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.productName != nullptr ? c.productName : "(none)");
      const std::pair<const char *, const char *> files[] = {
         {"dmi-id/product_name", c.productName}, {"dmi-id/sys_vendor", c.sysVendor}};
      for (const auto &[file, text] : files) {
         unlink(root_->path(file).c_str());
         if (text != nullptr) {
            ASSERT_TRUE(TestSupport_WriteFile(root_->path(file), text));
         }
      }
      char *name = reinterpret_cast<char *>(1), *vendor = name;
      EXPECT_EQ(PlatFirmware_GetSystemProduct(&name, &vendor),
                c.name != nullptr || c.vendor != nullptr);
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(vendor, c.vendor);
      free(name);
      free(vendor);
      /* Each output is optional. */
      char *only = nullptr;
      EXPECT_EQ(PlatFirmware_GetSystemProduct(nullptr, &only), c.vendor != nullptr);
      EXPECT_STREQ(only, c.vendor);
      free(only);
   }
}

}  // namespace
