/*
 * deviceDefaults_test.cpp --
 *
 *    The device settings' defaults in configuration layer 7: after
 *    DeviceDefaults_Register every setting of the list reads its default,
 *    layer 7 holds them as default entries (a fixture of names and
 *    values), and the machine's explicit values are untouched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "qor/deviceCore/deviceDefaults.h"

namespace {

class DeviceDefaultsTest : public ConfigFixture {
protected:
   void Load(const std::string &extra)
   {
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + extra);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }
};

void
Collect(const char *name, const char *value, int, void *data)
{
   (*static_cast<std::map<std::string, std::string> *>(data))[name] = value != nullptr ? value
                                                                                      : "(null)";
}

TEST_F(DeviceDefaultsTest, LayerSevenHoldsTheDefaultsAndNoExplicitValueChanges)
{
   Load("ide0:0.present = \"TRUE\"\nethernet3.connectionType = \"nat\"\n");
   int before = Config_SetCurrentLayer(CONFIG_LAYER_VM);
   Config_SetCurrentLayer(before);

   ASSERT_TRUE(DeviceDefaults_Register());
   EXPECT_EQ(before, Config_SetCurrentLayer(before));

   size_t n = DeviceDefaults_List(nullptr, 0);
   EXPECT_EQ(374u, n);
   std::vector<DeviceDefault> list(n);
   DeviceDefaults_List(list.data(), n);

   /* Every setting reads its default, except the two the machine sets. */
   for (const DeviceDefault &d : list) {
      SCOPED_TRACE(d.name);
      bool explicitOne = strcmp(d.name, "ide0:0.present") == 0 ||
                         strcmp(d.name, "ethernet3.connectionType") == 0;
      EXPECT_EQ(!explicitOne, Config_IsDefault("%s", d.name));
      if (explicitOne) {
         continue;
      }
      /* A reader with the list's default gets it (each reader gets its own default). */
      if (d.kind == 'b') {
         bool v = strcmp(d.value, "TRUE") == 0;
         EXPECT_EQ(v, Config_GetBool(v, "%s", d.name));
      } else if (d.kind == 'i') {
         EXPECT_EQ(atoi(d.value), Config_GetLong(atoi(d.value), "%s", d.name));
      } else {
         char *s = Config_GetString(d.value, "%s", d.name);
         EXPECT_STREQ(d.value, s);
         free(s);
      }
   }
   EXPECT_TRUE(Config_GetBool(false, "ide0:0.present"));
   char *nat = Config_GetString("bridged", "ethernet3.connectionType");
   EXPECT_STREQ("nat", nat);
   free(nat);

   /* Layer 7's default entries: a fixture of names and values. */
   std::map<std::string, std::string> layer7;
   int previous = Config_SetCurrentLayer(CONFIG_LAYER_BUILTIN);
   Config_IterateCurrentLayer(Collect, &layer7, true);
   std::map<std::string, std::string> explicitInLayer7;
   Config_IterateCurrentLayer(Collect, &explicitInLayer7, false);
   Config_SetCurrentLayer(previous);
   EXPECT_TRUE(explicitInLayer7.empty());
   const std::pair<const char *, const char *> fixture[] = {
      {"ide1:1.present", "false"},        {"ide1:1.deviceType", "disk"},
      {"scsi3.present", "false"},         {"scsi3:15.autodetect", "false"},
      {"floppy0.present", "true"},        {"sound.virtualDev", "es1371"},
      {"ethernet9.connectionType", "bridged"}, {"serial2.fileType", "device"},
      {"serial0.yieldOnMsrRead", "true"}, {"parallel3.startConnected", "true"},
      {"usb.pciSlotNumber", "-1"},        {"usb.maxDevices", "32"},
   };
   for (const auto &[name, value] : fixture) {
      ASSERT_EQ(1u, layer7.count(name)) << name;
      EXPECT_EQ(value, layer7[name]) << name;
   }
   EXPECT_EQ(0u, layer7.count("ide0:0.present"));
   EXPECT_EQ(0u, layer7.count("ethernet3.connectionType"));

   /* The configuration file is not modified by defaults. */
   EXPECT_TRUE(DeviceDefaults_Commit());
   EXPECT_TRUE(Config_IsDefault("usb.maxDevices"));
}

}  // namespace
