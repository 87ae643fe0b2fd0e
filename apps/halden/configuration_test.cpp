/*
 * configuration_test.cpp --
 *
 *    A new configuration's 27 properties with their defaults, names and
 *    descriptions, the copy, and the refused id and name.
 */
#include <gtest/gtest.h>

#include "halden/configuration.h"
#include "halden/haldenTestSupport.h"

namespace {

class ConfigurationTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
   }
};

TEST_F(ConfigurationTest, NewConfigurationDefaults)
{
   CConfiguration config(u"Debug");
   std::vector<CConfigProperty *> props = config.GetProperties();
   ASSERT_EQ(props.size(), 27u);
   const std::u16string defaults[27] = {
      u"project command through a shared folder",
      u"C:\\IDE\\Remote Debugger\\x86\\msvsmon.exe",
      u"Dervask", u"", u"", u"", u"", u"No", u"", u"No operation",
      u"", u"", u"project command through a shared folder", u"", u"", u"", u"", u"",
      u"No operation", u"", u"", u"", u"", u"", u"", u"", u"",
   };
   for (uint32_t id = 0; id < 27; id++) {
      EXPECT_EQ(props[id]->GetId(), id);
      EXPECT_EQ(props[id]->GetValue(), defaults[id]) << id;
      EXPECT_FALSE(props[id]->IsModified());
      EXPECT_EQ(props[id]->GetName(), LoadResourceString(CONFIG_PROP_TABLE[id].nameId));
      EXPECT_FALSE(props[id]->GetName().empty()) << id;
      EXPECT_FALSE(props[id]->GetDescription().empty()) << id;
   }
   EXPECT_EQ(props[PROP_GUESTCOMMAND_REMOTE]->GetName(), u"Guest Command");
   EXPECT_EQ(props[PROP_SHARED_FOLDERS_REMOTE]->GetName(), u"Shared Folders");
   EXPECT_EQ(config.GetPropById(26), props[PROP_HOST_SEARCH_PATH]);
}

TEST_F(ConfigurationTest, CopyAndRefusals)
{
   CConfiguration source(u"Debug");
   source.GetPropById(PROP_REPLAY_VM)->SetValue(u"/vms/a/a.qor");
   source.GetPropById(PROP_REPLAY_VM)->SetModified(true);
   CConfiguration copy(u"Copy", source);
   EXPECT_EQ(copy.GetName(), u"Copy");
   EXPECT_EQ(copy.GetPropById(PROP_REPLAY_VM)->GetValue(), u"/vms/a/a.qor");
   EXPECT_FALSE(copy.GetPropById(PROP_REPLAY_VM)->IsModified());
   EXPECT_NE(copy.GetPropById(PROP_REPLAY_VM), source.GetPropById(PROP_REPLAY_VM));

   size_t mark = LogText().size();
   EXPECT_EQ(copy.GetPropById(27), nullptr);
   EXPECT_EQ(copy.SetName(u""), E_FAIL);
   EXPECT_EQ(copy.GetName(), u"Copy");
   std::vector<std::string> lines = LogTexts(LogText().substr(mark));
   ASSERT_EQ(lines.size(), 6u);
   EXPECT_EQ(lines[0], "ERROR: id < m_properties.size()");
   EXPECT_EQ(lines[1].rfind("configuration(", 0), 0u);
   EXPECT_EQ(lines[3], "ERROR: !name.IsEmpty()");
}

}  // namespace
