/*
 * libBinding_test.cpp --
 *
 *    The debugger control library loaded from the product's installation
 *    (a double of it, as "tovi.dll" where the registry says), opened with
 *    the relay window that stores the log path it sends, switched active,
 *    and its signals answered: the host search path asked for and kept in
 *    the configuration, and breakpoints it could not set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "halden/commandsTestSupport.h"
#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/iLibDoubleSupport.h"
#include "halden/sinks.h"
#include "halden/smallDlgs.h"
#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "platform/platDialog.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"

namespace {

const ILibDouble &
Double()
{
   return ILibDouble_Get();
}

/*
 * What the user does in the host search path dialog in these tests: types
 * the folder and presses OK, or with no folder presses Ignore, ticking the
 * do-not-display box first when noMore is set. What the dialog showed is
 * kept.
 */
struct PromptAnswer {
   std::u16string folder;
   bool noMore = false;
   int shown = 0;
   std::string title;
   std::string message;
};
PromptAnswer gAnswer;

void
AnswerHostSearchPath(void *, PlatHwnd dialog)
{
   gAnswer.shown++;
   gAnswer.title = PlatWnd_GetText(dialog);
   gAnswer.message = PlatWnd_GetText(PlatWnd_GetDlgItem(dialog, IDC_HOST_PATH_MESSAGE));
   if (gAnswer.noMore) {
      HaldenTest_Click(dialog, IDC_REMEMBER_CHECK);
   }
   if (gAnswer.folder.empty()) {
      HaldenTest_Click(dialog, IDCANCEL);
      return;
   }
   PlatWnd_SetFocus(PlatWnd_GetDlgItem(dialog, IDC_HOST_PATH_EDIT));
   PlatInput_Type(gAnswer.folder);
   PlatInput_Pump();
   HaldenTest_Click(dialog, IDOK);
}

class LibBindingTest : public CommandsTest {
protected:
   void SetUp() override
   {
      CommandsTest::SetUp();
      ASSERT_NE(Double().library, nullptr);
      ASSERT_NE(Double().script, nullptr);
      Double().script(1, 1);
      free(Double().takeCalls());
      CConnect::SetGhostWin(ghost_.Create());
      ghost_.SetTarget(connect_);
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);
      gAnswer = PromptAnswer();
      PlatDlg_SetModalScript(&AnswerHostSearchPath, nullptr);
   }
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      ghost_.SetTarget(nullptr);
      PlatWnd_Destroy(CConnect::sGhostWin);
      CConnect::SetGhostWin(0);
      CommandsTest::TearDown();
   }
   void Install(const std::u16string &path, uint32_t type = REG_SZ) { ILibDouble_Install(path, type); }
   std::string Calls() { return Double().Calls(); }
   void Pump()
   {
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, 1)) {
         PlatWnd_Dispatch(&msg);
      }
   }
   /* A signal posted by a thread of the library, then run on this thread. */
   void Signal(uint32_t code, void *argument)
   {
      std::thread([&] { ASSERT_TRUE(Double().postSignal(code, argument)); }).join();
      Pump();
   }

   CGhostWin ghost_;
   PlatComPtr<IdeHostPane> pane_;
};

TEST_F(LibBindingTest, LoadsFromTheInstallPathAndKeepsTheLogPath)
{
   Install(u"C:\\Pelqar\\", REG_EXPAND_SZ);
   ASSERT_TRUE(connect_->LoadDebugControlLibrary());
   EXPECT_EQ(Calls(), "ILib_Open\n");
   EXPECT_EQ(HaldenUtf8(connect_->m_libraryLogPath), "C:\\tovi\\tovi-1.log");
   EXPECT_TRUE(LogHas("Load tovi.dll succeeded."));
   EXPECT_TRUE(connect_->LoadDebugControlLibrary());
   EXPECT_EQ(Calls(), "");   /* open once */

   Double().script(1, 0);
   EXPECT_FALSE(connect_->SetLibraryActive(1));
   EXPECT_EQ(connect_->m_libraryActive, 0);
   Double().script(1, 1);
   EXPECT_TRUE(connect_->SetLibraryActive(1));
   EXPECT_EQ(connect_->m_libraryActive, 1);
   EXPECT_EQ(Calls(), "ILib_SetActive 1\nILib_SetActive 1\n");
}

TEST_F(LibBindingTest, RefusedOpenIsTriedAgain)
{
   Install(u"C:\\Pelqar\\");
   Double().script(0, 1);
   EXPECT_FALSE(connect_->LoadDebugControlLibrary());
   EXPECT_EQ(connect_->m_hDebugControlLibrary, nullptr);
   EXPECT_TRUE(LogHas(HaldenUtf8(LoadResourceString(420))));
   Double().script(1, 1);
   EXPECT_TRUE(connect_->LoadDebugControlLibrary());
   EXPECT_EQ(Calls(), "ILib_Open\nILib_Open\n");
}

/*
 * The library opens once per process: a later connection of the add-in
 * takes it over, and reopens it when its relay window is another one.
 */
TEST_F(LibBindingTest, ALaterConnectionTakesTheLibraryOver)
{
   Install(u"C:\\Pelqar\\");
   ASSERT_TRUE(connect_->LoadDebugControlLibrary());
   EXPECT_EQ(Calls(), "ILib_Open\n");
   auto make = [] {
      IDispatch *made = nullptr;
      EXPECT_EQ(CConnect::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&made)),
                S_OK);
      return static_cast<CConnect *>(static_cast<IDTCommandTarget *>(made));
   };
   CConnect *second = make();
   ASSERT_NE(second, nullptr);
   EXPECT_TRUE(second->LoadDebugControlLibrary());
   EXPECT_EQ(Calls(), "");
   EXPECT_EQ(second->m_hDebugControlLibrary, connect_->m_hDebugControlLibrary);

   /* The next connection has a relay window of its own: the library is opened again with it. */
   PlatHwnd first = CConnect::sGhostWin;
   CGhostWin ghost;
   CConnect *third = make();
   ASSERT_NE(third, nullptr);
   CConnect::SetGhostWin(ghost.Create());
   ghost.SetTarget(third);
   EXPECT_TRUE(third->LoadDebugControlLibrary());
   EXPECT_EQ(Calls(), "ILib_Close\nILib_Open\n");
   EXPECT_EQ(HaldenUtf8(third->m_libraryLogPath), "C:\\tovi\\tovi-1.log");
   ghost.SetTarget(nullptr);
   PlatWnd_Destroy(CConnect::sGhostWin);
   CConnect::SetGhostWin(first);
   third->Release();
   second->Release();
}

TEST_F(LibBindingTest, MissingOrMisspelledInstallPath)
{
   /* No product key: two boxes, 384 in the pane, and no load. */
   EXPECT_FALSE(connect_->LoadDebugControlLibrary());
   EXPECT_EQ(Boxes().size(), 2u);
   EXPECT_NE(pane_->Text().find(LoadResourceString(384)), std::u16string::npos);

   /* A path without its trailing backslash glues the folder to it: 421 with the error. */
   Install(u"C:\\Pelqar");
   EXPECT_FALSE(connect_->LoadDebugControlLibrary());
   EXPECT_TRUE(LogHas(HaldenUtf8(FormatResourceString(421, {uint32_t{126}}))) ||
               LogHas(HaldenUtf8(FormatResourceString(421, {uint32_t{2}}))));
   EXPECT_EQ(Calls(), "");
}

TEST_F(LibBindingTest, HostSearchPathIsAskedForAndKept)
{
   Install(u"C:\\Pelqar\\");
   ASSERT_TRUE(connect_->LoadDebugControlLibrary());
   free(Double().takeCalls());
   for (const char *dir : {"C:\\d", "C:\\d\\A", "C:\\d\\B", "C:\\d\\C", "C:\\work",
                           "C:\\work\\App"}) {
      PlatPath_CreateDirectory(dir);
   }
   auto project = IdeHost_Make<IdeHostProject>(u"App", u"C:\\work\\App\\App.proj");
   connect_->m_targetProject = project.Get();
   connect_->m_projectCommandName = u"app.exe";
   const struct {
      const char16_t *before, *chosen, *after;
   } cases[] = {
      {u"C:\\d\\A;C:\\d\\B", u"c:\\D\\b", u"C:\\d\\A;C:\\d\\B"},
      {u"C:\\d\\A;C:\\d\\B", u"C:\\d\\C", u"C:\\d\\A;C:\\d\\B;C:\\d\\C"},
      {u"", u"C:\\d\\C", u"C:\\d\\C"},
      {u"C:\\d\\A;", u"C:\\d\\C", u"C:\\d\\A;C:\\d\\C"},
      {u"C:\\d\\A", u"C:\\d\\Z", u"C:\\d\\A"},   /* no such folder: handed over, not kept */
   };
   for (const auto &c : cases) {
      ASSERT_EQ(connect_->LoadConfigs(project), S_OK);
      CConfiguration *cfg = connect_->m_cfgMgr->GetActiveConfig();
      cfg->GetPropById(PROP_HOST_SEARCH_PATH)->SetValue(c.before);
      ASSERT_EQ(connect_->m_cfgMgr->SaveConfig(cfg), S_OK);
      gAnswer.folder = c.chosen;
      static char image[] = "lib.dll";
      Signal(8, image);
      ASSERT_EQ(connect_->LoadConfigs(project), S_OK);
      EXPECT_EQ(HaldenUtf8(connect_->m_cfgMgr->GetActiveConfig()
                              ->GetPropById(PROP_HOST_SEARCH_PATH)
                              ->GetValue()),
                HaldenUtf8(c.after))
         << HaldenUtf8(c.chosen);
      EXPECT_EQ(Calls(), "ILib_SetHostSearchPath " + HaldenUtf8(c.chosen) + "\n");
   }
   /* The add-in's own dialog asked, once a signal, with both texts. */
   EXPECT_EQ(gAnswer.shown, (int)std::size(cases));
   EXPECT_EQ(gAnswer.title, HaldenUtf8(FormatResourceString(582, {u"lib.dll", u"app.exe"})));
   EXPECT_EQ(gAnswer.message, HaldenUtf8(FormatResourceString(584, {u"lib.dll"})));

   /* Asking switched off: 583 in the pane, an empty answer, no dialog. */
   gAnswer.noMore = true;
   gAnswer.folder = u"";
   static char image[] = "other.dll";
   Signal(8, image);
   int shown = gAnswer.shown;
   EXPECT_TRUE(connect_->m_noHostSearchPrompt);
   Calls();
   Signal(8, image);
   EXPECT_EQ(gAnswer.shown, shown);
   EXPECT_EQ(Calls(), "ILib_SetHostSearchPath \n");
   EXPECT_NE(pane_->Text().find(FormatResourceString(583, {u"app.exe", u"other.dll"})),
             std::u16string::npos);
   connect_->m_targetProject.Release();
}

TEST_F(LibBindingTest, BreakpointNotSetShowsOneBoxThenPaneLines)
{
   Install(u"C:\\Pelqar\\");
   ASSERT_TRUE(connect_->LoadDebugControlLibrary());
   size_t boxes = Boxes().size();
   Signal(11, nullptr);
   Signal(11, nullptr);
   EXPECT_EQ(Boxes().size(), boxes + 1);
   EXPECT_EQ(Boxes().back().text, HaldenUtf8(LoadResourceString(590)));
   std::u16string line = LoadResourceString(590) + u"\n";
   size_t first = pane_->Text().find(line);
   ASSERT_NE(first, std::u16string::npos);   /* the box's echo */
   EXPECT_NE(pane_->Text().find(line, first + 1), std::u16string::npos);
}

TEST_F(LibBindingTest, BreakAfterAReverseRunTurnsForwards)
{
   Install(u"C:\\Pelqar\\");
   ASSERT_TRUE(connect_->LoadDebugControlLibrary());
   Calls();
   StartSession(2);
   connect_->m_reverseRunning = true;
   EXPECT_EQ(connect_->OnEnterBreakMode(9, nullptr), S_OK);
   EXPECT_EQ(Calls(), "ILib_SetContinueDirection 1\n");
}

}  // namespace
