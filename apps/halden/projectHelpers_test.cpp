/*
 * projectHelpers_test.cpp --
 *
 *    The walks through the environment's project models against the
 *    stand-in environment: the project engine's interfaces of each
 *    generation, the debug command and its two ways of resolving macros,
 *    the language, properties of the active configuration, and the search
 *    for a project by name through solution folders.
 */
#include <gtest/gtest.h>

#include <functional>

#include "halden/haldenTestSupport.h"
#include "halden/utils.h"
#include "ideHost/ideHost.h"

namespace {

class ProjectHelpersTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
   }
   bool Reported(size_t mark, const std::string &expression)
   {
      return LogText().find("ERROR: " + expression + "\n", mark) != std::string::npos;
   }
};

std::u16string
Take(BSTR text)
{
   std::u16string out = text != nullptr ? std::u16string(text, SysStringLen(text)) : u"";
   SysFreeString(text);
   return out;
}

TEST_F(ProjectHelpersTest, EngineInterfacesOfEachGeneration)
{
   for (int generation = 0; generation < HALDEN_VC_GENERATIONS; generation++) {
      SCOPED_TRACE(generation);
      IdeHostEngineProject made = IdeHost_MakeEngineProject(u"App", generation, true);
      PlatComPtr<VCDebugSettings> settings;
      PlatComPtr<VCConfiguration> config;
      PlatComPtr<VCProject> project;
      ASSERT_EQ(GetVCInterfaces(made.project, &settings, &config, &project), S_OK);
      EXPECT_EQ(settings.Get(), static_cast<VCDebugSettings *>(made.debugSettings.Get()));
      EXPECT_EQ(config.Get(), static_cast<VCConfiguration *>(made.vcConfiguration.Get()));
      EXPECT_EQ(project.Get(), static_cast<VCProject *>(made.vcProject.Get()));
   }
   /* A project that is no engine project. */
   PlatComPtr<IdeHostProject> plain = IdeHost_Make<IdeHostProject>(u"Web", u"/src/Web/Web.proj");
   plain->object = PlatComPtr<IDispatch>(IdeHost_Make<IdeHostProjectItems>().Get());
   PlatComPtr<VCDebugSettings> settings;
   PlatComPtr<VCConfiguration> config;
   PlatComPtr<VCProject> project;
   size_t mark = LogText().size();
   EXPECT_EQ(GetVCInterfaces(plain, &settings, &config, &project), E_FAIL);
   EXPECT_TRUE(Reported(mark, "*ppVCProj"));
   EXPECT_EQ(project.Get(), nullptr);
}

TEST_F(ProjectHelpersTest, DebugCommand)
{
   /* An empty command: "$(TargetPath)" stored, resolved through the first file. */
   IdeHostEngineProject withFile = IdeHost_MakeEngineProject(u"App", 0, true);
   BSTR command = nullptr;
   ASSERT_EQ(GetDebugCommand(withFile.project, &command), S_OK);
   EXPECT_EQ(Take(command), withFile.fileConfiguration->targetPath);
   EXPECT_EQ(withFile.debugSettings->command, u"$(TargetPath)");

   /* Without files: the configuration resolves it. */
   IdeHostEngineProject noFile = IdeHost_MakeEngineProject(u"Tool", 2, false);
   noFile.debugSettings->command = u"$(TargetPath) -v";
   ASSERT_EQ(GetDebugCommand(noFile.project, &command), S_OK);
   EXPECT_EQ(Take(command), noFile.vcConfiguration->targetPath + u" -v");
   EXPECT_EQ(noFile.debugSettings->command, u"$(TargetPath) -v");

   /* Files of the second generation: no second way. */
   IdeHostEngineProject second = IdeHost_MakeEngineProject(u"Lib", 1, false);
   size_t mark = LogText().size();
   command = nullptr;
   EXPECT_EQ(GetDebugCommand(second.project, &command), E_FAIL);
   EXPECT_EQ(command, nullptr);
   EXPECT_EQ(LogText().find("ERROR: ", mark), std::string::npos);
   EXPECT_EQ(IdeHost_Record().Calls().back().name, "VCCollection.get_Count");
}

TEST_F(ProjectHelpersTest, ProjectLanguage)
{
   IdeHostEngineProject made = IdeHost_MakeEngineProject(u"App", 0, false);
   std::u16string language;
   ASSERT_EQ(GetProjectLanguage(made.project, &language), S_OK);
   EXPECT_EQ(language, u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}");
   made.project->codeModel.Release();
   size_t mark = LogText().size();
   EXPECT_EQ(GetProjectLanguage(made.project, &language), E_FAIL);
   EXPECT_TRUE(Reported(mark, "pCodeModel"));
}

TEST_F(ProjectHelpersTest, ActiveConfigurationProperties)
{
   IdeHostEngineProject made = IdeHost_MakeEngineProject(u"App", 0, false);
   IdeHostProject *project = made.project.Get();
   uint32_t refs = project->RefCount();

   project->AddRef();   /* each call takes one reference of the caller's */
   EXPECT_TRUE(SetActiveCfgProperty(project, u"CommandArguments", u"-x 1"));
   project->AddRef();
   std::u16string value;
   EXPECT_TRUE(GetActiveCfgProperty(project, u"CommandArguments", &value));
   EXPECT_EQ(value, u"-x 1");
   EXPECT_EQ(project->RefCount(), refs);

   IdeHostConfiguration *active = project->configurationManager->active.Get();
   const struct {
      std::function<void()> breakIt;
      const char *setReport;
      const char *getReport;
   } cases[] = {
      {[&] { project->configurationManagerResult = E_FAIL; },
       "pProject->get_ConfigurationManager(&pCfgMgr)", "pProject->get_ConfigurationManager(&pCfgMgr)"},
      {[&] { project->configurationManagerResult = S_OK; project->configurationManager->activeResult = E_FAIL; },
       "pCfgMgr->get_ActiveConfiguration(&pActiveCfg)", "pCfgMgr->get_ActiveConfiguration(&pActiveCfg)"},
      {[&] { project->configurationManager->activeResult = S_OK; active->propertiesResult = E_FAIL; },
       "pActiveCfg->get_Properties(&pProps)", "pActiveCfg->get_Properties(&pProps)"},
      {[&] { active->propertiesResult = S_OK; active->properties->Add(u"Command")->putResult = E_FAIL;
             active->properties->Add(u"Command")->getResult = E_FAIL; },
       "pProp->put_Value(val)", "pProp->get_Value(&val)"},
   };
   for (const auto &c : cases) {
      c.breakIt();
      size_t mark = LogText().size();
      project->AddRef();
      EXPECT_FALSE(SetActiveCfgProperty(project, u"Command", u"x"));
      EXPECT_TRUE(Reported(mark, c.setReport)) << c.setReport;
      mark = LogText().size();
      project->AddRef();
      EXPECT_FALSE(GetActiveCfgProperty(project, u"Command", &value));
      EXPECT_TRUE(Reported(mark, c.getReport)) << c.getReport;
   }
   size_t mark = LogText().size();
   project->AddRef();
   EXPECT_FALSE(GetActiveCfgProperty(project, u"NoSuchProperty", &value));
   EXPECT_TRUE(Reported(mark, "pProps->Item(name, &pProp)"));
   EXPECT_EQ(project->RefCount(), refs);
}

TEST_F(ProjectHelpersTest, FindProjectThroughSolutionFolders)
{
   /* Solution: a project without a code model named "App", and a folder holding "App". */
   PlatComPtr<IdeHostProject> noModel = IdeHost_Make<IdeHostProject>(u"App", u"/src/App.proj");
   PlatComPtr<IdeHostProject> folder = IdeHost_Make<IdeHostProject>(u"Folder", u"");
   IdeHostEngineProject inFolder = IdeHost_MakeEngineProject(u"App", 0, false);
   PlatComPtr<IdeHostProjectItem> item = IdeHost_Make<IdeHostProjectItem>();
   item->subProject = PlatComPtr<Project>(inFolder.project.Get());
   folder->projectItems->items.push_back(PlatComPtr<IDispatch>(item.Get()));
   PlatComPtr<IdeHostEnum> solution = IdeHost_Make<IdeHostEnum>(std::vector<PlatComPtr<IDispatch>>{
      PlatComPtr<IDispatch>(noModel.Get()), PlatComPtr<IDispatch>(folder.Get())});

   const struct {
      const char16_t *name;
      IdeHostProject *expected;
   } cases[] = {
      {u"App", inFolder.project.Get()},
      {u"app", nullptr},
      {u"Missing", nullptr},
   };
   for (const auto &c : cases) {
      Project *found = nullptr;
      EXPECT_EQ(FindProject(solution, c.name, &found), S_OK) << HaldenUtf8(c.name);
      EXPECT_EQ(found, static_cast<Project *>(c.expected)) << HaldenUtf8(c.name);
      if (found != nullptr) {
         found->Release();
      }
   }
}

}  // namespace
