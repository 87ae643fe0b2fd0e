/*
 * statsConfig_test.cpp --
 *
 *    The statistics build's configuration look-up over the real layers: a
 *    user's "config.ini", the machine's ".qor" and a command-line
 *    override, the first layer that holds a name answering; a name no
 *    layer holds gives NULL and leaves no default entry behind; the name
 *    is a format cut at 1023 bytes.
 */
#include "qor/stats/statsConfig.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class StatsConfigTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteUserFile("config.ini", ".encoding = \"UTF-8\"\nstats.user = \"fromUser\"\n"
                                  "stats.both = \"userLoses\"\n");
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nstats.both = \"fromFile\"\n"
               "stats.over = \"fileLoses\"\nstats.disk3 = \"three\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Config_ParseSetting("stats.over=fromOverride", true);
   }
};

TEST_F(StatsConfigTest, TheFirstLayerThatHoldsTheNameAnswers)
{
   const struct {
      const char *name;
      const char *value;   /* NULL: no layer holds it */
      int layer;
   } cases[] = {
      {"stats.user", "fromUser", CONFIG_LAYER_USER_DEFAULTS},
      {"stats.both", "fromFile", CONFIG_LAYER_VM},
      {"stats.over", "fromOverride", CONFIG_LAYER_OVERRIDES},
      {"STATS.Over", "fromOverride", CONFIG_LAYER_OVERRIDES},
      {"stats.none", nullptr, -1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const char *value = Config_GetLayerEntry("%s", c.name);
      if (c.value == nullptr) {
         EXPECT_EQ(nullptr, value);
      } else {
         ASSERT_NE(nullptr, value);
         EXPECT_STREQ(c.value, value);
      }
      EXPECT_EQ(c.layer, AnsweringLayer(c.name));
   }
   /* A typed getter makes the default entry the look-up does not. */
   EXPECT_EQ(-1, AnsweringLayer("stats.none"));
   EXPECT_TRUE(Config_GetBool(true, "stats.none"));
   EXPECT_NE(-1, AnsweringLayer("stats.none"));
}

TEST_F(StatsConfigTest, TheNameIsAFormatCutAt1023Bytes)
{
   const char *value = Config_GetLayerEntry("stats.%s%d", "disk", 3);
   ASSERT_NE(nullptr, value);
   EXPECT_STREQ("three", value);

   std::string name = "stats." + std::string(1023 - 6, 'n');
   Config_SetString("long", "%s", name.c_str());
   value = Config_GetLayerEntry("%s%s", name.c_str(), "cut");
   ASSERT_NE(nullptr, value);
   EXPECT_STREQ("long", value);
}

}  // namespace
