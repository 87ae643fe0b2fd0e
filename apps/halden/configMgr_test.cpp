/*
 * configMgr_test.cpp --
 *
 *    The configuration manager's operations on a temporary project, each
 *    followed by what the project's file then holds: adding (with
 *    defaults, as a copy, made active, the first entry), renaming,
 *    removing, saving, the common values of all configurations, Reset,
 *    and a failed "active" write that leaves the manager as it was.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "halden/configMgr.h"
#include "halden/haldenTestSupport.h"

namespace {

/* The file's "active", then each configuration's name and its ReplayVM and HostSearchPath. */
std::string
Summary(const std::string &path)
{
   xmlDoc *doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
   if (doc == nullptr) {
      return "<unreadable>";
   }
   xmlNode *root = xmlDocGetRootElement(doc);
   xmlChar *active = xmlGetProp(root, BAD_CAST "active");
   std::string out = std::string("active=") + (active ? (const char *)active : "-");
   xmlFree(active);
   for (xmlNode *c = root->children; c != nullptr; c = c->next) {
      xmlChar *name = xmlGetProp(c, BAD_CAST "name");
      out += std::string(" ") + (name ? (const char *)name : "-");
      xmlFree(name);
      for (xmlNode *p = c->children; p != nullptr; p = p->next) {
         if (xmlStrEqual(p->name, BAD_CAST "ReplayVM") || xmlStrEqual(p->name, BAD_CAST "HostSearchPath")) {
            xmlChar *val = xmlGetProp(p, BAD_CAST "val");
            if (val != nullptr && *val != '\0') {
               out += std::string("[") + (const char *)val + "]";
            }
            xmlFree(val);
         }
      }
   }
   xmlFreeDoc(doc);
   return out;
}

class ConfigMgrTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
      path_ = root_.path("project.idc");
      ASSERT_EQ(mgr_.LoadConfigs(TextFromUtf8(path_.c_str())), S_OK);
   }
   std::string File() { return Summary(path_); }
   std::string Active()
   {
      return mgr_.GetActiveConfig() != nullptr ? HaldenUtf8(mgr_.GetActiveConfig()->GetName()) : "-";
   }

   std::string path_;
   CConfigMgr mgr_;
};

TEST_F(ConfigMgrTest, Operations)
{
   EXPECT_EQ(File(), "active=Default Default");
   CConfiguration *debug = mgr_.GetConfig(u"Default");
   ASSERT_NE(debug, nullptr);
   debug->GetPropById(PROP_REPLAY_VM)->SetValue(u"/vms/a.qor");
   debug->GetPropById(PROP_REPLAY_VM)->SetModified(true);

   /* A copy: values copied, modified flags clear, not active. */
   CConfiguration *copy = mgr_.AddConfig(u"Copy", debug, false);
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(copy->GetPropById(PROP_REPLAY_VM)->GetValue(), u"/vms/a.qor");
   EXPECT_FALSE(copy->GetPropById(PROP_REPLAY_VM)->IsModified());
   EXPECT_EQ(Active(), "Default");
   EXPECT_EQ(File(), "active=Default Default Copy[/vms/a.qor]");   /* values saved only on request */

   CConfiguration *fresh = mgr_.AddConfig(u"Fresh", nullptr, true);
   ASSERT_NE(fresh, nullptr);
   EXPECT_EQ(fresh->GetPropById(PROP_MONITOR_NAME)->GetValue(), u"Dervask");
   EXPECT_EQ(Active(), "Fresh");
   EXPECT_EQ(File(), "active=Fresh Default Copy[/vms/a.qor] Fresh");

   ASSERT_EQ(mgr_.SaveConfigs(), S_OK);
   EXPECT_EQ(File(), "active=Fresh Default[/vms/a.qor] Copy[/vms/a.qor] Fresh");

   ASSERT_EQ(mgr_.RenameConfig(fresh, u"Renamed"), S_OK);
   EXPECT_EQ(Active(), "Renamed");
   EXPECT_EQ(File(), "active=Renamed Default[/vms/a.qor] Copy[/vms/a.qor] Renamed");

   /* Removing the active last of three: the first becomes active. */
   ASSERT_EQ(mgr_.RemoveConfig(u"Renamed"), S_OK);
   EXPECT_EQ(Active(), "Default");
   EXPECT_EQ(File(), "active=Default Default[/vms/a.qor] Copy[/vms/a.qor]");
   EXPECT_EQ(mgr_.RemoveConfig(u"Nothing"), S_OK);
   EXPECT_EQ(mgr_.RemoveConfig(u"default"), S_OK);   /* names match exactly */
   EXPECT_EQ(File(), "active=Default Default[/vms/a.qor] Copy[/vms/a.qor]");
   ASSERT_EQ(mgr_.RemoveConfig(u"Copy"), S_OK);

   size_t mark = LogText().size();
   EXPECT_EQ(mgr_.RemoveConfig(u"Default"), E_FAIL);
   EXPECT_NE(LogText().find("ERROR: m_configurations.size() > 1", mark), std::string::npos);
   EXPECT_EQ(File(), "active=Default Default[/vms/a.qor]");

   ASSERT_EQ(mgr_.SetActiveConfig(mgr_.AddConfig(u"Second", nullptr, false)), S_OK);
   EXPECT_EQ(File(), "active=Second Default[/vms/a.qor] Second");

   ASSERT_EQ(mgr_.Reset(), S_OK);
   EXPECT_EQ(mgr_.GetActiveConfig(), nullptr);
   EXPECT_TRUE(mgr_.GetConfigNames().empty());
   ASSERT_EQ(mgr_.LoadConfigs(TextFromUtf8(path_.c_str())), S_OK);
   EXPECT_EQ(Active(), "Second");
   EXPECT_EQ(mgr_.GetConfigNames(), (std::vector<std::u16string>{u"Default", u"Second"}));
}

TEST_F(ConfigMgrTest, CommonValues)
{
   /* Empty: the entry as it is. */
   CConfigMgr empty;
   CConfiguration *all = empty.GetCommonConfig();
   ASSERT_NE(all, nullptr);
   EXPECT_EQ(all->GetName(), u"All Configurations");

   CConfiguration *second = mgr_.AddConfig(u"Second", mgr_.GetConfig(u"Default"), false);
   ASSERT_NE(second, nullptr);
   mgr_.GetConfig(u"Default")->GetPropById(PROP_HOST_SEARCH_PATH)->SetValue(u"/a");
   second->GetPropById(PROP_HOST_SEARCH_PATH)->SetValue(u"/b");
   all = mgr_.GetCommonConfig();
   ASSERT_NE(all, nullptr);
   CConfiguration reference(u"x");
   for (uint32_t id = 0; id < PROP_COUNT; id++) {
      EXPECT_EQ(all->GetPropById(id)->GetValue(),
                id == PROP_HOST_SEARCH_PATH ? u"" : reference.GetPropById(id)->GetValue())
         << id;
   }
}

TEST_F(ConfigMgrTest, FailedActiveWriteLeavesTheManager)
{
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("broken.idc"), "<Configurations"));
   CConfigMgr broken;
   EXPECT_EQ(broken.LoadConfigs(TextFromUtf8(root_.path("broken.idc").c_str())), E_FAIL);
   size_t mark = LogText().size();
   EXPECT_EQ(broken.AddConfig(u"New", nullptr, true), nullptr);
   EXPECT_NE(LogText().find("ERROR: m_cfgFileHandler.SetActiveConfig(name)", mark),
             std::string::npos);
   EXPECT_EQ(broken.GetActiveConfig(), nullptr);
   EXPECT_TRUE(broken.GetConfigNames().empty());
   EXPECT_EQ(TestSupport_ReadFile(root_.path("broken.idc")), "<Configurations");

   /* A loaded manager keeps its active configuration too when the file cannot be loaded later. */
   CConfiguration *before = mgr_.GetActiveConfig();
   ASSERT_NE(before, nullptr);
   EXPECT_EQ(mgr_.LoadConfigs(TextFromUtf8(root_.path("broken.idc").c_str())), E_FAIL);
   EXPECT_EQ(mgr_.AddConfig(u"New", nullptr, false), nullptr);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("broken.idc")), "<Configurations");
}

}  // namespace
