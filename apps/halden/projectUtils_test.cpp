/*
 * projectUtils_test.cpp --
 *
 *    The solution's start-up project (one, the first of several, nested in
 *    solution folders), its primary output and executable, the supported
 *    languages, and the message boxes that are logged, against the
 *    stand-in environment; the open-file dialog's initial name and answer
 *    and the window helpers' texts.
 */
#include <gtest/gtest.h>

#include "halden/haldenTestSupport.h"
#include "halden/utils.h"
#include "platform/platCommonDialogs.h"
#include "platform/platControls.h"
#include "platform/platTreeView.h"
#include "ideHost/ideHost.h"

namespace {

class ProjectUtilsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      dte_ = IdeHost_Make<IdeHostDte>();
      SetDTE(dte_);
      /* Solution: "Tool" and a folder "Libs" holding "Core" and a folder "Deep" holding "Core". */
      tool_ = IdeHost_MakeEngineProject(u"Tool", 0, false);
      core_ = IdeHost_MakeEngineProject(u"Core", 0, true);
      deepCore_ = IdeHost_MakeEngineProject(u"Core", 2, false);
      PlatComPtr<IdeHostProject> libs = IdeHost_Make<IdeHostProject>(u"Libs", u"");
      PlatComPtr<IdeHostProject> deep = IdeHost_Make<IdeHostProject>(u"Deep", u"");
      libs->projectItems->items.push_back(Item(core_.project));
      libs->projectItems->items.push_back(Item(deep));
      deep->projectItems->items.push_back(Item(deepCore_.project));
      dte_->solution->projects->items = {PlatComPtr<IDispatch>(tool_.project.Get()),
                                         PlatComPtr<IDispatch>(libs.Get())};
   }
   static PlatComPtr<IDispatch> Item(IdeHostProject *project)
   {
      PlatComPtr<IdeHostProjectItem> item = IdeHost_Make<IdeHostProjectItem>();
      item->subProject = PlatComPtr<Project>(project);
      return PlatComPtr<IDispatch>(item.Get());
   }

   PlatComPtr<IdeHostDte> dte_;
   IdeHostEngineProject tool_, core_, deepCore_;
};

TEST_F(ProjectUtilsTest, StartupProject)
{
   const struct {
      const char16_t *startup;
      std::vector<std::u16string> build;
      IdeHostProject *expected;
   } cases[] = {
      {u"Tool", {}, tool_.project.Get()},
      {u"Core", {}, core_.project.Get()},   /* depth-first: the first of that name */
      {u"<multiple projects>", {u"..\\libs\\Core\\Core.vcproj", u"Tool.vcproj"}, core_.project.Get()},
      {u"<Multiple Projects>", {u"Tool"}, tool_.project.Get()},
      {u"Core (Libs\\Deep\\Core)", {}, deepCore_.project.Get()},
      {u"Core (Libs\\Core)", {}, core_.project.Get()},
      /* Later names that match nothing: the last level that matched. */
      {u"Core (Libs\\Nowhere)", {}, nullptr},
      /* Nothing nested matches: the whole name among the projects. */
      {u"Tool (Elsewhere)", {}, nullptr},
      {u"Missing", {}, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(HaldenUtf8(c.startup));
      dte_->solution->SetStartupProject(c.startup);
      dte_->solution->build->startupProjects = c.build;
      Project *found = nullptr;
      ASSERT_EQ(GetStartupProject(&found), S_OK);
      if (std::u16string(c.startup) == u"Core (Libs\\Nowhere)") {
         ASSERT_NE(found, nullptr);
         BSTR name = nullptr;
         found->get_Name(&name);
         EXPECT_EQ(std::u16string(name), u"Libs");
         SysFreeString(name);
      } else {
         EXPECT_EQ(found, static_cast<Project *>(c.expected));
      }
      if (found != nullptr) {
         found->Release();
      }
   }
   Project *held = tool_.project.Get();
   size_t mark = LogText().size();
   EXPECT_EQ(GetStartupProject(&held), E_FAIL);
   EXPECT_NE(LogText().find("ERROR: !pProject", mark), std::string::npos);
}

TEST_F(ProjectUtilsTest, PrimaryOutputAndExecutable)
{
   dte_->solution->SetStartupProject(u"Tool");
   std::u16string path, file = u"kept";
   ASSERT_EQ(GetPrimaryOutput(nullptr, &path, &file), S_OK);
   EXPECT_EQ(path, u"C:\\src\\Tool\\Debug\\Tool.exe");
   EXPECT_EQ(file, u"Tool.exe");
   for (const char16_t *output : {u"Tool.exe", u"\\Tool.exe"}) {
      tool_.vcConfiguration->targetPath = output;
      file = u"kept";
      ASSERT_EQ(GetPrimaryOutput(tool_.project, &path, &file), S_OK);
      EXPECT_EQ(file, u"kept") << HaldenUtf8(output);
   }

   const struct {
      const char16_t *command;
      const char16_t *path;
      const char16_t *file;
   } cases[] = {
      {u"C:\\bin\\run.EXE", u"C:\\bin\\run.EXE", u"run.EXE"},
      {u"C:\\bin\\run", u"C:\\bin\\run.exe", u"run.exe"},
      {u"run", u"run.exe", u"run.exe"},
   };
   for (const auto &c : cases) {
      tool_.debugSettings->command = c.command;
      ASSERT_EQ(GetStartupExecutable(&path, &file), S_OK);
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(file, c.file);
   }
   dte_->solution->SetStartupProject(u"Missing");
   EXPECT_EQ(GetStartupExecutable(&path, &file), E_FAIL);
}

TEST_F(ProjectUtilsTest, SupportedLanguages)
{
   const struct {
      const char16_t *language;
      bool supported;
   } cases[] = {
      {u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}", true},
      {u"{B5E9BD33-6D3E-4B5D-925E-8A43B79820B4}", true},
      {u"{B5E9BD34-6D3E-4B5D-925E-8A43B79820B4}", true},
      {u"{B5E9BD36-6D3E-4B5D-925E-8A43B79820B4}", true},
      {u"{b5e9bd32-6d3e-4b5d-925e-8a43b79820b4}", false},
      {u"{E6FDF86B-F3D1-11D4-8576-0002A516ECE8}", false},
   };
   for (const auto &c : cases) {
      tool_.project->codeModel = IdeHost_Make<IdeHostCodeModel>(c.language);
      bool supported = !c.supported;
      ASSERT_EQ(IsSupportedProjectLanguage(tool_.project, &supported), S_OK);
      EXPECT_EQ(supported, c.supported) << HaldenUtf8(c.language);
   }
   tool_.project->codeModel = IdeHost_Make<IdeHostCodeModel>(u"");
   bool supported = false;
   size_t mark = LogText().size();
   EXPECT_EQ(IsSupportedProjectLanguage(tool_.project, &supported), E_FAIL);
   EXPECT_NE(LogText().find("ERROR: !language.IsEmpty()", mark), std::string::npos);
}

TEST_F(ProjectUtilsTest, ErrorBoxIsLoggedAndShownInThePane)
{
   PlatComPtr<IdeHostPane> pane = IdeHost_Make<IdeHostPane>(u"Pelqar");
   SetOutputPane(pane);
   size_t mark = LogText().size();
   EXPECT_EQ(ErrorBox(u"The machine is gone.", u"Pelqar Debugger", nullptr), PLAT_IDOK);
   ASSERT_EQ(Boxes().size(), 1u);
   EXPECT_EQ(Boxes()[0].type, 0x2010u);
   EXPECT_EQ(Boxes()[0].text, "The machine is gone.");
   EXPECT_EQ(pane->Text(), u"Pelqar Debugger: The machine is gone.\n");
   EXPECT_EQ(LogTexts(LogText().substr(mark)),
             std::vector<std::string>{"Pelqar Debugger: The machine is gone."});
   EXPECT_EQ(dte_->mainWindow->activations, 1);
}

/* What the open-file dialog was asked, and its answer. */
struct FileAnswer {
   std::vector<PlatOpenFileRequest> requests;
   std::vector<std::u16string> answer;
   intptr_t hookData = 0;
};

std::vector<std::u16string>
AnswerFile(void *context, const PlatOpenFileRequest &request)
{
   auto *a = static_cast<FileAnswer *>(context);
   a->requests.push_back(request);
   return a->answer;
}

uintptr_t
KeepHookData(PlatHwnd, uint32_t message, uintptr_t, intptr_t lParam)
{
   if (message == WM_NOTIFY) {
      auto *notify = reinterpret_cast<const PlatOfNotify *>(lParam);
      static_cast<FileAnswer *>(reinterpret_cast<void *>(notify->lpOFN->lCustData))->hookData =
         notify->lpOFN->lCustData;
   }
   return 0;
}

TEST_F(ProjectUtilsTest, BrowseForFileOffersOnlyAFileInAFolder)
{
   const struct {
      std::u16string initial, offered;
   } cases[] = {
      {u"/tools/msvsmon.exe", u"/tools/msvsmon.exe"},
      {u"C:\\tools\\msvsmon.exe", u"C:\\tools\\msvsmon.exe"},
      {u"msvsmon.exe", u""},
      {u"/tools/", u""},
      {u"C:\\tools\\", u""},
      {u"", u""},
   };
   FileAnswer answer;
   PlatShell_SetOpenFileAnswerer(&AnswerFile, &answer);
   for (const auto &c : cases) {
      answer.requests.clear();
      answer.answer = {};
      std::u16string path = u"unchanged";
      EXPECT_FALSE(BrowseForFile(u"exe", c.initial, u"Programs\0*.exe\0", 0, &path)) << HaldenUtf8(c.initial);
      ASSERT_EQ(answer.requests.size(), 1u);
      EXPECT_EQ(HaldenUtf8(answer.requests[0].initialFile), HaldenUtf8(c.offered)) << HaldenUtf8(c.initial);
      EXPECT_EQ(answer.requests[0].flags & OFN_HIDEREADONLY, static_cast<uint32_t>(OFN_HIDEREADONLY));
      EXPECT_EQ(path, u"unchanged");
   }
   answer.answer = {u"/chosen/mon.exe"};
   std::u16string path;
   ASSERT_TRUE(BrowseForFile(u"exe", u"", u"Programs\0*.exe\0", 0, &path, &KeepHookData,
                             reinterpret_cast<intptr_t>(&answer)));
   EXPECT_EQ(path, u"/chosen/mon.exe");
   EXPECT_NE(answer.requests.back().flags & OFN_ENABLEHOOK, 0u);
   EXPECT_EQ(answer.hookData, reinterpret_cast<intptr_t>(&answer)) << "the hook reads its data";
   PlatShell_SetOpenFileAnswerer(nullptr, nullptr);
}

TEST_F(ProjectUtilsTest, WindowAndComboTexts)
{
   PlatHwnd edit = PlatWnd_Create("EDIT", "", 0);
   ASSERT_NE(edit, 0u);
   PlatWnd_SetText(edit, "caf\xc3\xa9 \xe6\x97\xa5");
   EXPECT_EQ(GetWindowTextString(edit), u"caf\u00e9 \u65e5");
   PlatWnd_SetText(edit, "");
   EXPECT_EQ(GetWindowTextString(edit), u"");
   PlatWnd_Destroy(edit);
   EXPECT_EQ(GetWindowTextString(edit), u"") << "a window that is gone";

   PlatHwnd combo = PlatWnd_Create("COMBOBOX", "", 0);
   ASSERT_NE(combo, 0u);
   for (const char16_t *entry : {u"first", u"second"}) {
      PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(entry));
   }
   EXPECT_EQ(GetComboItemText(combo, 1), u"second");
   EXPECT_EQ(GetComboItemText(combo, 2), u"") << "past the last entry";
   EXPECT_EQ(GetComboItemText(combo, -1), u"");
   PlatWnd_Destroy(combo);
}

}  // namespace
