/*
 * replayPrompts_test.cpp --
 *
 *    The replay exit and take-snapshot prompts in scripted modal runs:
 *    which ways of ending the exit prompt ask to stop, its question and
 *    icon, and the snapshot texts handed back on OK and not on Cancel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halden/haldenTestSupport.h"
#include "halden/propertyItems.h"
#include "halden/replayPrompts.h"
#include "platform/platDialog.h"
#include "platform/platResource.h"

namespace {

class ReplayPromptsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      PlatDlg_SetModalScript(&ReplayPromptsTest::RunScript, this);
   }
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatInput_Pump();
      HaldenTest::TearDown();
   }
   static void RunScript(void *context, PlatHwnd dialog)
   {
      auto *self = static_cast<ReplayPromptsTest *>(context);
      if (self->script_) {
         self->script_(dialog);
      }
   }
   std::function<void(PlatHwnd)> script_;
};

TEST_F(ReplayPromptsTest, OnlyStopDebuggingAsksToStop)
{
   struct Case {
      const char *name;
      std::function<void(PlatHwnd)> end;
      intptr_t result;
      bool stop;
   };
   auto click = [](int32_t id) {
      return [id](PlatHwnd dialog) { PlatWnd_Send(PlatWnd_GetDlgItem(dialog, id), BM_CLICK, 0, 0); };
   };
   const Case cases[] = {
      {"Stop Debugging", click(IDC_STOP_DEBUGGING), IDC_STOP_DEBUGGING, true},
      {"Break", click(IDC_REPLAY_EXIT_BREAK), IDC_REPLAY_EXIT_BREAK, false},
      /* The prompt leaves the focus to the dialog itself, which then takes the keys. */
      {"Enter", [](PlatHwnd d) { PlatWnd_SetFocus(d), PlatInput_Key(VK_RETURN); }, IDC_REPLAY_EXIT_BREAK, false},
      {"Escape", [](PlatHwnd d) { PlatWnd_SetFocus(d), PlatInput_Key(VK_ESCAPE); }, IDCANCEL, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      CReplayExitProcessDlg dialog;
      std::u16string question;
      PlatIcon icon = 0;
      script_ = [&](PlatHwnd hwnd) {
         question = WindowText16(PlatWnd_GetDlgItem(hwnd, IDC_REPLAY_EXIT_TEXT));
         icon = static_cast<PlatIcon>(PlatWnd_Send(PlatWnd_GetDlgItem(hwnd, IDC_REPLAY_EXIT_ICON), STM_GETICON, 0, 0));
         c.end(hwnd);
         PlatInput_Pump();
      };
      EXPECT_EQ(dialog.DoModal(0), c.result);
      EXPECT_EQ(dialog.GetStopFlag(), c.stop);
      EXPECT_EQ(question, LoadResourceString(IDS_REPLAY_EXIT_QUESTION));
      EXPECT_FALSE(question.empty());
      EXPECT_NE(icon, 0u);
      EXPECT_EQ(icon, PlatResource_LoadIcon(nullptr, PlatResource_Id(IDI_INFORMATION)));
   }
   CReplayExitProcessDlg never;
   EXPECT_TRUE(never.GetStopFlag()) << "a prompt that never ran reads true";
}

TEST_F(ReplayPromptsTest, TheTemplateHasTheButtonsWhereThePromptPutsThem)
{
   const PlatDlgTemplate *t = PlatDlg_FindTemplate(IDD_REPLAY_EXIT);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->style & WS_SYSMENU, 0u) << "no close box";
   ASSERT_EQ(t->items.size(), 4u);
   EXPECT_EQ(t->items[3].id, IDC_REPLAY_EXIT_BREAK);
   EXPECT_EQ(t->items[3].style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
   const PlatDlgTemplate *snap = PlatDlg_FindTemplate(IDD_TAKE_SNAPSHOT);
   ASSERT_NE(snap, nullptr);
   EXPECT_EQ(snap->caption, "Take Snapshot");
   EXPECT_EQ(snap->cx, 298);
}

TEST_F(ReplayPromptsTest, SnapshotTextsComeBackAsTypedOnOkAndNotOnCancel)
{
   struct Case {
      const char *name;
      std::u16string name_, description;
      int32_t button;
      intptr_t result;
      std::u16string gotName, gotDescription;
   };
   const Case cases[] = {
      {"empty", u"", u"", IDOK, IDOK, u"", u""},
      {"blanks kept", u"  before fix ", u" the crash\t", IDOK, IDOK, u"  before fix ", u" the crash\t"},
      {"cancel", u"kept?", u"no", IDCANCEL, IDCANCEL, u"", u""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      CTakeSnapshotDlg dialog;
      PlatHwnd shown = 0, foreground = 0;
      script_ = [&](PlatHwnd hwnd) {
         shown = hwnd;
         foreground = PlatWnd_GetForeground();
         SetWindowText16(PlatWnd_GetDlgItem(hwnd, IDC_SNAPSHOT_NAME), c.name_);
         SetWindowText16(PlatWnd_GetDlgItem(hwnd, IDC_SNAPSHOT_DESCRIPTION), c.description);
         PlatWnd_Send(PlatWnd_GetDlgItem(hwnd, c.button), BM_CLICK, 0, 0);
         PlatInput_Pump();
      };
      EXPECT_EQ(dialog.DoModal(0), c.result);
      EXPECT_EQ(foreground, shown) << "the prompt is brought to the foreground";
      EXPECT_EQ(dialog.GetName(), c.gotName);
      EXPECT_EQ(dialog.GetDescription(), c.gotDescription);
   }
}

TEST_F(ReplayPromptsTest, TypedSnapshotNameReachesTheCaller)
{
   CTakeSnapshotDlg dialog;
   script_ = [&](PlatHwnd hwnd) {
      PlatWnd_SetFocus(PlatWnd_GetDlgItem(hwnd, IDC_SNAPSHOT_NAME));
      PlatInput_Type(u"nightly");
      PlatInput_Key(VK_TAB);
      PlatInput_Type(u"after the build");
      PlatInput_Key(VK_RETURN);   /* no default button: the dialog's default id, OK */
      PlatInput_Pump();
   };
   EXPECT_EQ(dialog.DoModal(0), IDOK);
   EXPECT_EQ(dialog.GetName(), u"nightly");
   EXPECT_EQ(dialog.GetDescription(), u"after the build");
}

}  // namespace
