/*
 * configFileHandler_test.cpp --
 *
 *    The ".idc" format byte for byte (the file a project without one
 *    gets, elements appended by a save and by a replay choice), and
 *    reading, as a table of small fixtures.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "halden/configFileHandler.h"
#include "halden/configMgr.h"
#include "halden/haldenTestSupport.h"

namespace {

// HALDEN_FIXTURES is made a std::string first, so that + joins text instead of adding to a char
// pointer.
std::string
Fixture(const std::string &name)
{
   return TestSupport_ReadFile(std::string(HALDEN_FIXTURES) + "/" + name);
}

// Tests load and save a copy named project.idc under root_, so the fixtures stay unchanged and can
// serve as the expected text.
class ConfigFileTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
   }
   /* A project's file with the fixture's content; its path. */
   std::u16string Project(const std::string &fixture)
   {
      // Each call overwrites the same project.idc, so a loop gets fresh content on every pass. The
      // write is checked with EXPECT_TRUE because gtest's ASSERT macros cannot be used in a
      // function that returns a value.
      std::string path = root_.path("project.idc");
      EXPECT_TRUE(TestSupport_WriteFile(path, Fixture(fixture))) << fixture;
      return TextFromUtf8(path.c_str());
   }
   std::string ProjectText() { return TestSupport_ReadFile(root_.path("project.idc")); }
};

TEST_F(ConfigFileTest, ProjectWithoutFileGetsTheDefaultFile)
{
   CConfigMgr mgr;
   std::u16string path = TextFromUtf8(root_.path("project.idc").c_str());
   // Nothing has been written at path, so LoadConfigs goes through its missing-file branch: it
   // creates the root, adds one active configuration and saves.
   ASSERT_EQ(mgr.LoadConfigs(path), S_OK);
   EXPECT_EQ(ProjectText(), Fixture("default.idc"));
   // A separate parser confirms that the output is well-formed XML. The command also exits
   // non-zero when xmllint is not installed, so the test needs that tool.
   std::string check = "xmllint --noout '" + root_.path("project.idc") + "' 2>/dev/null";
   EXPECT_EQ(system(check.c_str()), 0);
   ASSERT_NE(mgr.GetActiveConfig(), nullptr);
   EXPECT_EQ(mgr.GetActiveConfig()->GetName(), u"Default");
   EXPECT_EQ(mgr.GetConfigNames(), std::vector<std::u16string>{u"Default"});
}

TEST_F(ConfigFileTest, SaveAppendsMissingElements)
{
   CConfigMgr mgr;
   ASSERT_EQ(mgr.LoadConfigs(Project("partial.idc")), S_OK);
   CConfiguration *config = mgr.GetActiveConfig();
   ASSERT_NE(config, nullptr);
   /* Missing elements read as empty, not as their defaults. */
   EXPECT_EQ(config->GetPropById(PROP_INSTANCE_TO_DEBUG)->GetValue(), u"");
   // SetValue changes only the configuration in memory; SaveConfig below carries both values into
   // the document and then to disk.
   config->GetPropById(PROP_INSTANCE_TO_DEBUG)->SetValue(u"n = 2");
   config->GetPropById(PROP_HOST_SEARCH_PATH)->SetValue(u"/src;/lib");
   ASSERT_EQ(mgr.SaveConfig(config), S_OK);
   EXPECT_EQ(ProjectText(), Fixture("partial-set.idc"));
}

TEST_F(ConfigFileTest, ReplayChoiceAppendsRecording)
{
   CConfigMgr mgr;
   ASSERT_EQ(mgr.LoadConfigs(Project("norecording.idc")), S_OK);
   // The recording is written twice on the way, by ChangeConfig and again by SetConfig inside
   // SaveConfig, so the whole-file comparison also covers the second write finding what the first
   // appended.
   ASSERT_EQ(mgr.ChangeActiveConfig(u"/vms/b/b.qor", u"Recording 3"), S_OK);
   EXPECT_EQ(ProjectText(), Fixture("norecording-changed.idc"));
   EXPECT_EQ(mgr.GetActiveConfig()->GetPropById(PROP_RECORDINGTOREPLAY)->GetValue(),
             u"Recording 3");
}

TEST_F(ConfigFileTest, Reading)
{
   // The count is checked after failures too. For comment.idc one configuration was read before
   // the walk failed, and LoadConfigs returned before choosing an active one. For
   // active-unknown.idc the load succeeds, but GetConfig finds no such name and the active
   // configuration is NULL.
   const struct {
      const char *fixture;
      HRESULT result;
      const char *active;        /* NULL: no active configuration */
      size_t count;
      const char *report;        /* an expression reported, or NULL */
   } cases[] = {
      {"lowercase.idc", S_OK, "Debug", 1, nullptr},
      {"noval.idc", E_FAIL, nullptr, 0, "ERROR: GetAttributeValue(pNode, ATT_VAL, val)"},
      {"comment.idc", E_FAIL, nullptr, 1, "ERROR: GetAttributeValue(pChild, CONFIG_NODE_ATT_NAME, configName)"},
      {"active-unknown.idc", S_OK, nullptr, 1, nullptr},
      {"indented.idc", S_OK, "Debug", 1, nullptr},
      {"malformed.idc", E_FAIL, nullptr, 0, "ERROR: m_cfgFileHandler.LoadConfigFile(path)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.fixture);
      std::u16string path = Project(c.fixture);
      CConfigMgr mgr;
      // The log grows over the whole loop. Only the text after this mark belongs to the current
      // case; otherwise an earlier case's expected error would fail a later one that must report
      // none.
      size_t mark = LogText().size();
      EXPECT_EQ(mgr.LoadConfigs(path), c.result);
      EXPECT_EQ(mgr.GetConfigNames().size(), c.count);
      if (c.active == nullptr) {
         EXPECT_EQ(mgr.GetActiveConfig(), nullptr);
      } else {
         ASSERT_NE(mgr.GetActiveConfig(), nullptr);
         EXPECT_EQ(HaldenUtf8(mgr.GetActiveConfig()->GetName()), c.active);
      }
      std::string log = LogText().substr(mark);
      if (c.report != nullptr) {
         EXPECT_NE(log.find(c.report), std::string::npos) << log;
      } else {
         EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;
      }
      /* Nothing was written back. */
      EXPECT_EQ(ProjectText(), Fixture(c.fixture));
   }
}

TEST_F(ConfigFileTest, LowerCaseAndIndentedReadLikeCompact)
{
   // All three layouts must give the same values, whatever the case of the tags or the white space
   // between elements.
   for (const char *fixture : {"lowercase.idc", "indented.idc", "compact.idc"}) {
      SCOPED_TRACE(fixture);
      CConfigMgr mgr;
      ASSERT_EQ(mgr.LoadConfigs(Project(fixture)), S_OK);
      CConfiguration *config = mgr.GetActiveConfig();
      ASSERT_NE(config, nullptr);
      EXPECT_EQ(config->GetPropById(PROP_REPLAY_VM)->GetValue(), u"/vms/c/c.qor");
      EXPECT_EQ(config->GetPropById(PROP_MONITOR_NAME)->GetValue(), u"Mon");
      EXPECT_EQ(config->GetPropById(PROP_START_MODE)->GetValue(), u"");
   }
}

/* The handler's walks on a child without a name, and names matched exactly. */
class TestConfigFileHandler : public CConfigFileHandler {};

TEST_F(ConfigFileTest, UnnamedChildAndExactNames)
{
   TestConfigFileHandler handler;
   // Loading succeeds although one child has no name, because only the operations that walk the
   // root's children look at names.
   ASSERT_EQ(handler.LoadConfigFile(Project("comment.idc")), S_OK);
   CConfiguration debug(u"Debug");
   XmlNode *node = nullptr;
   ConfigList list;
   EXPECT_EQ(handler.GetConfigs(&list), E_FAIL);
   EXPECT_EQ(list.size(), 1u);   /* read before the comment: kept */
   // No manager owns this list, so the test frees what GetConfigs created.
   for (CConfiguration *c : list) {
      delete c;
   }
   /* "Debug" is found first, so only a walk that passes it meets the comment. */
   CConfiguration other(u"Other");
   EXPECT_EQ(handler.SetConfig(&other), E_FAIL);
   EXPECT_EQ(handler.ChangeConfig(&other, u"/vm", u"rec"), E_FAIL);
   EXPECT_EQ(handler.FindConfigNode(u"Other", &node), E_FAIL);

   TestConfigFileHandler two;
   ASSERT_EQ(two.LoadConfigFile(Project("two.idc")), S_OK);
   // A search without a match also returns S_OK, so node must start as NULL for the next check to
   // tell the two outcomes apart.
   node = nullptr;
   EXPECT_EQ(two.FindConfigNode(u"debug", &node), S_OK);
   EXPECT_EQ(node, nullptr);
   EXPECT_EQ(two.FindConfigNode(u"Debug", &node), S_OK);
   EXPECT_NE(node, nullptr);
   CConfiguration missing(u"release");
   // A name without an element is no error for SetConfig, which has nothing to write, but removing
   // or renaming it fails.
   EXPECT_EQ(two.SetConfig(&missing), S_OK);
   EXPECT_EQ(two.RemoveConfigNode(u"release"), E_FAIL);
   EXPECT_EQ(two.SetConfigName(u"release", u"x"), E_FAIL);
}

}  // namespace
