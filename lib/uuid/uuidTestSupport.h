/*
 * uuidTestSupport.h --
 *
 *    Helpers shared by the uuid module's tests: a process log in a private
 *    root (so tests read the lines the module logs), a fresh "process" per
 *    test (machine root, caches, fixture firmware), and builders of SMBIOS
 *    fixture tables.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platEnv.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "uuid/uuidInt.h"
#include "uuid/wmiInt.h"

/* The log file of the uuid test program. */
inline const std::string &
UuidTestLogPath(void)
{
   return TestLog_Path("uuid-test.log");
}

using UuidLogCapture = LogCapture;

/*
 * An SMBIOS structure: type, formatted area (the 4-byte header included,
 * handle 0), then its strings and the closing pair of zero bytes.
 */
inline std::vector<uint8_t>
UuidSmbiosStructure(uint8_t type, std::vector<uint8_t> body, std::vector<std::string> strings)
{
   std::vector<uint8_t> s = {type, static_cast<uint8_t>(4 + body.size()), 0x00, 0x00};
   s.insert(s.end(), body.begin(), body.end());
   for (const auto &text : strings) {
      s.insert(s.end(), text.begin(), text.end());
      s.push_back(0);
   }
   if (strings.empty()) {
      s.push_back(0);
   }
   s.push_back(0);
   return s;
}

/* A type-1 structure (SMBIOS 2.4 layout, 27 bytes) holding uuid. */
inline std::vector<uint8_t>
UuidSmbiosSystem(const uint8_t uuid[16])
{
   std::vector<uint8_t> body = {1, 2, 3, 4};   /* maker, product, version, serial */
   body.insert(body.end(), uuid, uuid + 16);
   body.insert(body.end(), {6, 5, 6});         /* wake-up type, SKU, family */
   return UuidSmbiosStructure(1, body, {"Maker", "Product", "1.0", "SN-1", "SKU", "Family"});
}

/* A table: a BIOS structure, the given structures, and the end-of-table one. */
inline std::vector<uint8_t>
UuidSmbiosTable(const std::vector<std::vector<uint8_t>> &middle)
{
   std::vector<uint8_t> table = UuidSmbiosStructure(0, {1, 2, 0, 0xE8}, {"Vendor", "V1"});
   for (const auto &s : middle) {
      table.insert(table.end(), s.begin(), s.end());
   }
   auto end = UuidSmbiosStructure(127, {}, {});
   table.insert(table.end(), end.begin(), end.end());
   return table;
}

/*
 * A fresh process and machine for one test: a new root, no cached UUID,
 * no WMI, the firmware files under root/dmi and root/machine-id (absent
 * until the test writes them).
 */
class UuidFreshProcess : public ::testing::Test {
protected:
   void SetUp() override
   {
      UuidTestLogPath();
      root_ = new TempRoot();
      PlatEnv_Set("PELQAR_DMI_TABLES", root_->path("dmi").c_str());
      PlatEnv_Set("PELQAR_MACHINE_ID", root_->path("machine-id").c_str());
      WmiSetNamespace(nullptr);
      UuidResetProcessState();
   }
   void TearDown() override
   {
      WmiSetNamespace(nullptr);
      UuidResetProcessState();
      PlatEnv_Set("PELQAR_DMI_TABLES", nullptr);
      PlatEnv_Set("PELQAR_MACHINE_ID", nullptr);
      delete root_;
   }

   /* The firmware's table (the structures; the layer adds its header). */
   void WriteDmi(const std::vector<uint8_t> &table)
   {
      mkdir(root_->path("dmi").c_str(), 0755);
      ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi/DMI"),
                                        std::string(table.begin(), table.end())));
   }
   void WriteMachineId(const std::string &text)
   {
      ASSERT_TRUE(TestSupport_WriteFile(root_->path("machine-id"), text));
   }
   /* A process that starts after this one (same boot, same machine). */
   void NextProcess() { UuidResetProcessState(); }

   TempRoot *root_ = nullptr;
};
