/*
 * projectConfig_test.cpp --
 *
 *    The project's configuration file and its move on a rename, the
 *    Configure command's refusals, the command arguments, the debugger
 *    flavour's switch and restore, the one automation host connection,
 *    and the termination power actions with their failures reported on
 *    the UI thread.
 */
#include <gtest/gtest.h>

#include "halden/commandsTestSupport.h"
#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/sinks.h"
#include "platform/platFile.h"
#include "platform/platMsgQueue.h"
#include "platform/platPath.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "tamblor/ruxVM.h"

namespace {

class ProjectConfigTest : public CommandsTest {
protected:
   void SetUp() override
   {
      CommandsTest::SetUp();
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);
   }
   /* The host path of a Windows path under the machine root. */
   static std::string Host(const std::string &path)
   {
      char *host = PlatPath_ToHost(path.c_str());
      std::string out = host != nullptr ? host : "";
      free(host);
      return out;
   }
   static void Write(const std::string &path, const std::string &text)
   {
      PlatFile_AppendOnce(path.c_str(), text.data(), static_cast<uint32_t>(text.size()));
   }
   static bool Exists(const std::string &path)
   {
      return PlatFile_GetAttributes(path.c_str()) != PLAT_INVALID_FILE_ATTRIBUTES;
   }
   PlatComPtr<IdeHostPane> pane_;
};

TEST_F(ProjectConfigTest, ConfigPathIsBesideTheProjectUnderItsName)
{
   auto project = IdeHost_Make<IdeHostProject>(u"Demo", u"C:\\work\\app\\app.proj");
   OutBstr path;
   ASSERT_EQ(connect_->GetConfigPath(project, &path), S_OK);
   EXPECT_EQ(HaldenUtf8(path.Text()), "C:\\work\\app\\Demo.idc");
   /* A full name without any folder has no place for the file. */
   auto bare = IdeHost_Make<IdeHostProject>(u"Demo", u"app.proj");
   EXPECT_EQ(connect_->GetConfigPath(bare, &path), E_FAIL);
   EXPECT_TRUE(LogHas("ERROR: pos != -1"));
   EXPECT_EQ(connect_->GetConfigPath(nullptr, &path), E_FAIL);

   /* Loading a project's configurations makes its file with a default configuration. */
   PlatPath_CreateDirectory("C:\\work");
   PlatPath_CreateDirectory("C:\\work\\app");
   EXPECT_EQ(connect_->LoadConfigs(project), S_OK);
   EXPECT_TRUE(Exists("C:\\work\\app\\Demo.idc"));
   EXPECT_NE(connect_->m_cfgMgr->GetActiveConfig(), nullptr);
}

TEST_F(ProjectConfigTest, RenameMovesTheConfigurationFile)
{
   PlatPath_CreateDirectory("C:\\work");
   PlatPath_CreateDirectory("C:\\work\\app");
   auto project = IdeHost_Make<IdeHostProject>(u"New", u"C:\\work\\app\\New.proj");
   OwnedBstr oldName(u"C:\\work\\app\\Old.proj");

   /* No old file: nothing happens. */
   EXPECT_EQ(connect_->OnProjectRenamed(project, oldName), S_OK);
   EXPECT_FALSE(Exists("C:\\work\\app\\New.idc"));

   /* The old file replaces one that is there already. */
   Write("C:\\work\\app\\Old.idc", "old");
   Write("C:\\work\\app\\New.idc", "stale");
   connect_->m_startupProject = project.Get();
   EXPECT_EQ(connect_->OnProjectRenamed(project, oldName), S_OK);
   EXPECT_EQ(connect_->m_startupProject, nullptr);
   EXPECT_FALSE(Exists("C:\\work\\app\\Old.idc"));
   EXPECT_EQ(TestSupport_ReadFile(Host("C:\\work\\app\\New.idc")), "old");

   /* A move that fails shows 198 with both paths. */
   Write("C:\\work\\app\\Old.idc", "again");
   auto elsewhere = IdeHost_Make<IdeHostProject>(u"New", u"C:\\gone\\New.proj");
   EXPECT_EQ(connect_->OnProjectRenamed(elsewhere, oldName), E_FAIL);
   ASSERT_EQ(Boxes().size(), 1u);
   EXPECT_EQ(Boxes()[0].text, HaldenUtf8(FormatResourceString(
                                 198, {u"C:\\work\\app\\Old.idc", u"C:\\gone\\New.idc"})));
}

TEST_F(ProjectConfigTest, ConfigureWithoutAStartupProjectShows184)
{
   EXPECT_EQ(connect_->DoConfig(), S_FALSE);
   /* The product's key and its install path are missing, then the project. */
   ASSERT_EQ(Boxes().size(), 3u);
   EXPECT_EQ(Boxes()[0].text, HaldenUtf8(FormatResourceString(370, {STR_PRODUCT_KEY})));
   EXPECT_EQ(Boxes()[2].text, HaldenUtf8(LoadResourceString(184)));
   EXPECT_TRUE(LogHas("The debug control library could not be loaded."));
}

TEST_F(ProjectConfigTest, CommandArgumentsByLanguage)
{
   const struct {
      const char16_t *language;
      const char *property;
   } cases[] = {
      {u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}", "CommandArguments"},
      {u"{B5E9BD36-6D3E-4B5D-925E-8A43B79820B4}", "CommandArguments"},
      {u"{B5E9BD34-6D3E-4B5D-925E-8A43B79820B4}", "StartArguments"},
   };
   for (const auto &c : cases) {
      auto project = IdeHost_Make<IdeHostProject>(u"Run", u"C:\\w\\Run.proj");
      project->codeModel = IdeHost_Make<IdeHostCodeModel>(c.language);
      auto cfg = IdeHost_Make<IdeHostConfiguration>(u"Debug", u"Win32");
      cfg->properties->Add(u"CommandArguments")->value = u"-c args";
      cfg->properties->Add(u"StartArguments")->value = u"-s args";
      project->configurationManager->active = cfg;
      dte_->solution->projects->items = {PlatComPtr<IDispatch>(project.Get())};
      dte_->solution->SetStartupProject(u"Run");
      std::u16string args;
      ASSERT_EQ(connect_->GetCommandArgs(&args), S_OK) << c.property;
      EXPECT_EQ(HaldenUtf8(args), std::string(c.property) == "CommandArguments" ? "-c args"
                                                                                 : "-s args");
      /* A configuration that cannot run is refused with 186. */
      cfg->runnable = false;
      EXPECT_EQ(connect_->GetCommandArgs(&args), S_FALSE);
      EXPECT_EQ(Boxes().back().text, HaldenUtf8(LoadResourceString(186)));
   }
}

TEST_F(ProjectConfigTest, ReplayTargetAndNativeProjects)
{
   auto project = IdeHost_Make<IdeHostProject>(u"Demo", u"C:\\t\\Demo.proj");
   PlatPath_CreateDirectory("C:\\t");
   ASSERT_EQ(connect_->LoadConfigs(project), S_OK);
   CConfiguration *cfg = connect_->m_cfgMgr->GetActiveConfig();
   std::u16string vm, recording;
   EXPECT_EQ(connect_->GetReplayTarget(true, false, &vm, &recording), E_FAIL);
   EXPECT_EQ(Boxes().back().text, HaldenUtf8(LoadResourceString(187)));
   cfg->GetPropById(PROP_REPLAY_VM)->SetValue(u"C:\\vms\\a.qor");
   cfg->GetPropById(PROP_RECORDINGTOREPLAY)->SetValue(u"<no RECORDING>");
   EXPECT_EQ(connect_->GetReplayTarget(false, false, &vm, &recording), S_OK);
   EXPECT_EQ(HaldenUtf8(vm), "C:\\vms\\a.qor");
   EXPECT_EQ(connect_->GetReplayTarget(true, false, &vm, &recording), E_FAIL);
   EXPECT_EQ(Boxes().back().text, HaldenUtf8(LoadResourceString(418)));
   cfg->GetPropById(PROP_RECORDINGTOREPLAY)->SetValue(u"run 1");
   cfg->GetPropById(PROP_REMOTEREPLAY_VM)->SetValue(u"/remote/b.qor");
   cfg->GetPropById(PROP_REMOTERECORDINGTOREPLAY)->SetValue(u"remote run");
   EXPECT_EQ(connect_->GetReplayTarget(true, false, &vm, &recording), S_OK);
   EXPECT_EQ(HaldenUtf8(recording), "run 1");
   EXPECT_EQ(connect_->GetReplayTarget(true, true, &vm, &recording), S_OK);
   EXPECT_EQ(HaldenUtf8(vm) + "|" + HaldenUtf8(recording), "/remote/b.qor|remote run");

   const struct {
      const char16_t *language;   /* NULL: no code model */
      bool native;
   } cases[] = {
      {u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}", true},
      {u"{B5E9BD36-6D3E-4B5D-925E-8A43B79820B4}", false},
      {u"", false},
      {nullptr, false},
   };
   for (const auto &c : cases) {
      auto p = IdeHost_Make<IdeHostProject>(u"L", u"C:\\t\\L.proj");
      if (c.language != nullptr) {
         p->codeModel = IdeHost_Make<IdeHostCodeModel>(c.language);
      }
      EXPECT_EQ(connect_->IsVCProject(p), c.native);
   }
   EXPECT_TRUE(LogHas("ERROR: !language.empty()"));
}

TEST_F(ProjectConfigTest, DebuggerFlavorIsSwitchedAndRestored)
{
   /* Without a session project both fail and nothing changes. */
   EXPECT_EQ(connect_->SetDebuggerFlavor(0), E_FAIL);
   EXPECT_EQ(connect_->RestoreDebuggerFlavor(), E_FAIL);

   IdeHostEngineProject engine = IdeHost_MakeEngineProject(u"Native", 0, false);
   engine.debugSettings->flavor = 2;
   connect_->m_targetProject = engine.project.Get();
   engine.debugSettings->flavorPutResult = E_FAIL;
   EXPECT_EQ(connect_->SetDebuggerFlavor(0), E_FAIL);
   engine.debugSettings->flavorPutResult = S_OK;
   ASSERT_EQ(connect_->SetDebuggerFlavor(0), S_OK);
   EXPECT_EQ(engine.debugSettings->flavor, 0);
   ASSERT_EQ(connect_->RestoreDebuggerFlavor(), S_OK);
   EXPECT_EQ(engine.debugSettings->flavor, 2);

   /* A saved flavour the add-in does not know is reported and left. */
   engine.debugSettings->flavor = 4;
   ASSERT_EQ(connect_->SetDebuggerFlavor(0), S_OK);
   EXPECT_EQ(connect_->RestoreDebuggerFlavor(), S_OK);
   EXPECT_EQ(engine.debugSettings->flavor, 0);
   EXPECT_TRUE(LogHas("ERROR: VCDebugSettings::put_DebuggerFlavor - Unrecognised Debugger type."));
   connect_->m_pVCDbgSettings.Release();
   connect_->m_targetProject.Release();
}


class TerminationTest : public ProjectConfigTest {
protected:
   void SetUp() override
   {
      ProjectConfigTest::SetUp();
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      callCount_ = rux.Get<RuxImplDoubleCallCountFn>("RuxImplDouble_CallCount");
      setChain_ = rux.Get<RuxImplDoubleSetSnapshotChainFn>("RuxImplDouble_SetSnapshotChain");
      RuxHandle job = RuxVM_Open(rux.host, "/vms/a.qor", nullptr, nullptr);
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_.m_hVM, RUX_PROPERTY_NONE),
                RUX_OK);
      Rux_ReleaseHandle(job);
      CConnect::SetGhostWin(ghost_.Create());
      ghost_.SetTarget(connect_);
      auto project = IdeHost_Make<IdeHostProject>(u"Demo", u"C:\\t\\Demo.proj");
      ASSERT_EQ(connect_->LoadConfigs(project), S_OK);
   }
   void TearDown() override
   {
      ghost_.SetTarget(nullptr);
      PlatWnd_Destroy(CConnect::sGhostWin);
      CConnect::SetGhostWin(0);
      Rux_ReleaseHandle(vm_.m_hVM);
      ProjectConfigTest::TearDown();
   }
   void Pump()
   {
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, 1)) {
         PlatWnd_Dispatch(&msg);
      }
   }
   CGhostWin ghost_;
   RuxImplDoubleCallCountFn callCount_ = nullptr;
   RuxImplDoubleSetSnapshotChainFn setChain_ = nullptr;
   CTargetVM vm_;
};

TEST_F(TerminationTest, ModesAsTheConfigurationNamesThem)
{
   CConfigProperty *mode = connect_->m_cfgMgr->GetActiveConfig()->GetPropById(PROP_TERM_MODE_REMOTE);
   ASSERT_NE(mode, nullptr);
   setChain_("110");   /* current and parent replayable, the grandparent not */
   const struct {
      const char16_t *value;
      const char *call;   /* the double's call it makes, or NULL */
   } cases[] = {
      {u"Shutdown", "RuxVM_PowerOff"},
      {u"shutdown", "RuxVM_PowerOff"},
      {u"Revert to Parent Snapshot", nullptr},   /* the double has none: its job fails */
      {u"No operation", nullptr},
      {u"", nullptr},
   };
   for (const auto &c : cases) {
      mode->SetValue(c.value);
      int before = c.call != nullptr ? callCount_(c.call) : 0;
      EXPECT_EQ(connect_->SetTermPowerState(&vm_), S_OK) << HaldenUtf8(c.value);
      if (c.call != nullptr) {
         EXPECT_EQ(callCount_(c.call) - before, 1) << HaldenUtf8(c.value);
      }
      Pump();
   }
   EXPECT_TRUE(Boxes().empty());
   EXPECT_NE(pane_->Text().find(LoadResourceString(246)), std::u16string::npos);
   /* Without a snapshot to revert to: 253. */
   setChain_("11");
   mode->SetValue(u"Revert to Parent Snapshot");
   EXPECT_EQ(connect_->SetTermPowerState(&vm_), S_FALSE);
   EXPECT_EQ(Boxes().back().text, HaldenUtf8(LoadResourceString(253)));
}

TEST_F(TerminationTest, FailingJobIsReportedOnTheUiThread)
{
   /* The double has no suspend: the wrapper finishes the job with its error at once. */
   CConfigProperty *mode = connect_->m_cfgMgr->GetActiveConfig()->GetPropById(PROP_TERM_MODE_RECORD);
   mode->SetValue(u"suspend");
   std::u16string line = LoadResourceString(247) + u": ";
   EXPECT_EQ(connect_->SetTermPowerState(&vm_, PROP_TERM_MODE_RECORD), S_OK);
   EXPECT_NE(pane_->Text().find(line), std::u16string::npos);   /* finished at once, here */

   /* A job's failure reported on an automation thread reaches the pane on this one. */
   pane_->Clear();
   IdeHost_Record().Clear();
   RuxHandle job = RuxVM_Suspend(vm_.m_hVM, 0, nullptr, nullptr);
   std::thread([&] {
      CConnect::ReportJobError(job, RUX_EVENTTYPE_JOB_COMPLETED, 0,
                               reinterpret_cast<void *>(uintptr_t{245}));
      CConnect::ReportJobError(job, RUX_EVENTTYPE_JOB_PROGRESS, 0,
                               reinterpret_cast<void *>(uintptr_t{246}));
   }).join();
   Rux_ReleaseHandle(job);
   EXPECT_EQ(pane_->Text().find(LoadResourceString(245)), std::u16string::npos);   /* relayed */
   Pump();
   EXPECT_NE(pane_->Text().find(LoadResourceString(245) + u": "), std::u16string::npos);
   EXPECT_EQ(pane_->Text().find(LoadResourceString(246)), std::u16string::npos);
   for (const auto &call : IdeHost_Record().Calls()) {
      EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
   }
}

TEST_F(ProjectConfigTest, AutomationHostIsConnectedOncePerProcess)
{
   const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
   ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
   auto calls = rux.Get<RuxImplDoubleCallCountFn>("RuxImplDouble_CallCount");
   int connects = calls("RuxHost_Connect");
   ASSERT_EQ(connect_->InitializeTamblor(), S_OK);
   RuxHandle host = connect_->m_hRuxHost;
   EXPECT_NE(host, RUX_INVALID_HANDLE);
   EXPECT_EQ(GetHostHandle(), host);
   EXPECT_EQ(connect_->InitializeTamblor(), S_OK);

   /* A second add-in object of the process reuses the handle. */
   IDispatch *made = nullptr;
   ASSERT_EQ(CConnect::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&made)), S_OK);
   CConnect *second = static_cast<CConnect *>(static_cast<IDTCommandTarget *>(made));
   EXPECT_EQ(second->InitializeTamblor(), S_OK);
   EXPECT_EQ(second->m_hRuxHost, host);
   second->Release();
   EXPECT_EQ(calls("RuxHost_Connect") - connects, 1);
   Rux_ReleaseHandle(host);
}

}  // namespace
