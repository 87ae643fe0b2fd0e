/*
 * commands_test.cpp --
 *
 *    The commands' enabled states by the debugger's mode, the session and
 *    the loaded projects; the dispatch of clicks and named commands; the
 *    named commands' status; help.
 */
#include <gtest/gtest.h>

#include "halden/commandsTestSupport.h"
#include "halden/connectInt.h"

namespace {

/* A session kind of the table: none, live, recording, replaying. */
enum Session { NONE = -1, LIVE = 0, RECORDING = 1, REPLAYING = 2 };

std::string
Enabled(CommandsTest *, const std::vector<bool> &states)
{
   static const char *names[BTN_COUNT] = {"Start",  "Replay",  "Attach",  "ReplayAttach",
                                          "Restart", "NoDebug", "Record", "RevCont",
                                          "RevCursor", "Snapshot", "Cancel", "Configure",
                                          "Help",   "About"};
   std::string out;
   for (int i = 0; i < BTN_COUNT; i++) {
      if (states[i]) {
         out += std::string(out.empty() ? "" : " ") + names[i];
      }
   }
   return out;
}

TEST_F(CommandsTest, UpdateCommandsFollowsModeSessionAndProjects)
{
   Build();
   const struct {
      int32_t mode;
      Session session;
      int projects;      /* loaded projects in the solution */
      int minProjects;
      const char *enabled;
   } cases[] = {
      {dbgDesignMode, NONE, 1, 1,
       "Start Replay Attach ReplayAttach NoDebug Record Configure Help About"},
      {dbgDesignMode, LIVE, 1, 1, "Cancel Help About"},
      {dbgDesignMode, REPLAYING, 1, 1, "Cancel Help About"},
      {dbgBreakMode, NONE, 1, 1, "Attach Configure Help About"},
      {dbgRunMode, NONE, 1, 1, "Attach Configure Help About"},
      {dbgBreakMode, LIVE, 1, 1, "Attach Restart Configure Help About"},
      {dbgRunMode, LIVE, 1, 1, "Attach Restart Configure Help About"},
      {dbgRunMode, RECORDING, 1, 1, "Configure Help About"},
      {dbgRunMode, REPLAYING, 1, 1, "Configure Help About"},
      {dbgBreakMode, RECORDING, 1, 1, "RevCont RevCursor Snapshot Configure Help About"},
      {dbgBreakMode, REPLAYING, 1, 1, "RevCont RevCursor Snapshot Configure Help About"},
      {dbgDesignMode, NONE, 0, 1, "Attach Help About"},
      {dbgDesignMode, NONE, 1, 2, "Attach Help About"},   /* a removal in progress */
      {dbgDesignMode, NONE, 2, 2,
       "Start Replay Attach ReplayAttach NoDebug Record Configure Help About"},
   };
   for (const auto &c : cases) {
      dte_->debugger->mode = c.mode;
      dte_->solution->projects->items.clear();
      for (int p = 0; p < c.projects; p++) {
         AddProject(u"P" + std::u16string(1, static_cast<char16_t>(u'0' + p)), true);
      }
      AddProject(u"Unloaded", false);   /* never counted */
      EndSession();
      if (c.session != NONE) {
         StartSession(c.session);
      }
      ASSERT_EQ(connect_->UpdateCommands(c.minProjects), S_OK);
      std::vector<bool> states;
      for (int i = 0; i < BTN_COUNT; i++) {
         states.push_back(MenuEnabled(i));
         /* The toolbar follows the menu for the commands it has. */
         if (i <= BTN_CONFIGURE) {
            EXPECT_EQ(Toolbar()->controls->Find(connect_->m_Btns[i].m_strName.Text())->enabled,
                      states[i]);
         }
      }
      EXPECT_EQ(Enabled(this, states), c.enabled)
         << "mode " << c.mode << " session " << c.session << " projects " << c.projects;
      /* The context-menu entry goes with Reverse Run To Cursor. */
      IdeHostControlData *ctx = dte_->commandBars->Find(u"code window")->controls->At(2);
      EXPECT_EQ(ctx->enabled, states[BTN_REVERSERUNTOCURSOR]);
   }
   /* disableAll leaves only Help and About. */
   ASSERT_EQ(connect_->UpdateCommands(1, true), S_OK);
   for (int i = 0; i < BTN_COUNT; i++) {
      EXPECT_EQ(MenuEnabled(i), i == BTN_HELP || i == BTN_ABOUT) << i;
   }
}

TEST_F(CommandsTest, FirstFailingUpdateEndsWithItsExpression)
{
   Build();
   /* Replay's menu item refuses: Record before it is updated, Replay Attach after it is not. */
   ASSERT_EQ(connect_->UpdateCommands(1, true), S_OK);
   IdeHost_FailCall("put_Enabled:" + HaldenUtf8(connect_->m_Btns[BTN_REPLAY].m_strName.Text()),
                    E_FAIL);
   dte_->debugger->mode = dbgDesignMode;
   EXPECT_EQ(connect_->UpdateCommands(1), E_FAIL);
   EXPECT_TRUE(MenuEnabled(BTN_RECORD));
   EXPECT_FALSE(MenuEnabled(BTN_REPLAYATTACH));
   EXPECT_TRUE(LogHas("ERROR: pTBCtrl->put_Enabled(bEnable)"));
   EXPECT_TRUE(LogHas("ERROR: UpdateCommand(CComVariant(m_Btns[BTN_REPLAY].m_strName), bReplay)"));
}

TEST_F(CommandsTest, CommandWithoutMenuControlFailsButHelpNeedsNoToolbar)
{
   Build();
   /* Help and About have no toolbar control and are still updated. */
   ASSERT_EQ(connect_->UpdateCommands(1, true), S_OK);
   EXPECT_TRUE(MenuEnabled(BTN_HELP));
   /* Without Configure's menu item the update fails there. */
   Popup()->Remove(Popup()->Find(connect_->m_Btns[BTN_CONFIGURE].m_strName.Text()));
   Popup()->Find(connect_->m_Btns[BTN_HELP].m_strName.Text())->enabled = false;
   EXPECT_EQ(connect_->UpdateCommands(1), E_FAIL);
   EXPECT_TRUE(LogHas("ERROR: m_menubar->get_Item(varName, &pMBCtrl)"));
   EXPECT_TRUE(LogHas("UpdateCommand(CComVariant(m_Btns[BTN_CONFIGURE].m_strName), bConfig)"));
   EXPECT_FALSE(MenuEnabled(BTN_HELP));   /* not reached */
}

TEST_F(CommandsTest, DebuggerModeThatCannotBeReadIsReported)
{
   Build();
   dte_->debugger->modeResult = E_FAIL;
   EXPECT_EQ(connect_->UpdateCommands(1), E_FAIL);
   EXPECT_TRUE(LogHas("ERROR: pDebugger->get_CurrentMode(&mode)"));
}

/* A control whose OnAction is text. */
PlatComPtr<IdeHostButton>
Control(const std::u16string &action)
{
   auto b = IdeHost_Make<IdeHostButton>();
   b->data.onAction = action;
   return b;
}

TEST_F(CommandsTest, ClickDispatchesByExactAction)
{
   Build();
   /* A text that differs in letter case runs nothing. */
   StartSession(RECORDING);
   auto wrongCase = Control(u"canceldebug");
   EXPECT_EQ(connect_->Click(static_cast<_CommandBarButton *>(wrongCase), nullptr, nullptr), S_OK);
   EXPECT_FALSE(connect_->m_cancelled);
   ASSERT_NE(connect_->m_targetProcess, nullptr);

   /* CancelDebug during a live session leaves the flag; recording and replaying set it. */
   for (Session kind : {LIVE, RECORDING, REPLAYING}) {
      StartSession(kind);
      connect_->m_cancelled = false;
      auto cancel = Control(u"CancelDebug");
      EXPECT_EQ(connect_->Click(static_cast<_CommandBarButton *>(cancel), nullptr, nullptr), S_OK);
      EXPECT_EQ(connect_->m_cancelled, kind != LIVE) << kind;
      EXPECT_EQ(connect_->m_targetProcess, nullptr);   /* cancelled */
   }
   /* A click through the environment's event reaches the same dispatch. */
   StartSession(REPLAYING);
   connect_->m_cancelled = false;
   IdeHostControlData *cancelItem = Popup()->At(BTN_CANCELDEBUG);
   ASSERT_EQ(HaldenUtf8(cancelItem->onAction), "CancelDebug");
   IdeHostControls *popup = Popup();
   VARIANT item = IntVariant(BTN_CANCELDEBUG + 1);
   PlatComPtr<CommandBarControl> control;
   ASSERT_EQ(popup->get_Item(item, &control), S_OK);
   VARIANT ctrl;
   ctrl.vt = VT_DISPATCH;
   ctrl.pdispVal = control.Get();
   VARIANT_BOOL handled = VARIANT_FALSE, cancelDefault = VARIANT_FALSE;
   VARIANT h, d;
   h.vt = d.vt = VT_BYREF | VT_BOOL;
   h.pboolVal = &handled;
   d.pboolVal = &cancelDefault;
   EXPECT_EQ(dte_->events->ControlEvents(control)->Fire(DIID__dispCommandBarControlEvents, 1,
                                                         {ctrl, h, d}),
             S_OK);
   EXPECT_TRUE(connect_->m_cancelled);

   /* No control, or one that is no button. */
   EXPECT_EQ(connect_->Click(nullptr, nullptr, nullptr), E_FAIL);
   EXPECT_TRUE(LogHas("ERROR: pBtn"));
}

TEST_F(CommandsTest, NamedCommandsStatusAndExec)
{
   Build();
   ASSERT_EQ(connect_->UpdateCommands(1), S_OK);   /* design mode, no session */
   OwnedBstr start(u"DERVASKER.CONNECT.STARTDEBUG");  /* names match ignoring case */
   OwnedBstr cancel(u"Dervasker.Connect.CancelDebug");
   OwnedBstr other(u"Other.Command");
   int32_t status = 77;
   EXPECT_EQ(connect_->QueryStatus(start, 0, &status, nullptr), S_OK);
   EXPECT_EQ(status, 3);
   EXPECT_EQ(connect_->QueryStatus(cancel, 0, &status, nullptr), S_OK);
   EXPECT_EQ(status, 0);
   status = 77;
   EXPECT_EQ(connect_->QueryStatus(other, 0, &status, nullptr), S_OK);
   EXPECT_EQ(status, 77);

   StartSession(REPLAYING);
   VARIANT_BOOL handled = VARIANT_TRUE;
   EXPECT_EQ(connect_->Exec(cancel, 2, nullptr, nullptr, &handled), S_OK);
   EXPECT_EQ(handled, VARIANT_FALSE);
   EXPECT_NE(connect_->m_targetProcess, nullptr);   /* nothing ran */
   EXPECT_EQ(connect_->Exec(cancel, vsCommandExecOptionDoDefault, nullptr, nullptr, &handled), S_OK);
   EXPECT_EQ(handled, VARIANT_TRUE);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);
   EXPECT_TRUE(connect_->m_cancelled);

   /* Without the command's menu item both fail. */
   Popup()->Remove(Popup()->At(BTN_STARTDEBUG));
   EXPECT_EQ(connect_->QueryStatus(start, 0, &status, nullptr), E_FAIL);
   EXPECT_EQ(connect_->Exec(start, 0, nullptr, nullptr, &handled), E_FAIL);
   EXPECT_TRUE(LogHas("ERROR: m_menubar->get_Item(varName, &pMenuCtrl)"));
}

TEST_F(CommandsTest, HelpWithoutItsFileShowsTheMissingFileBox)
{
   HaldenModule_Get();   /* the module's own path is this test program's folder or none */
   EXPECT_EQ(connect_->DoHelp(), S_OK);
   std::vector<HaldenShownBox> boxes = Boxes();
   if (!HaldenModule_Get()->GetModulePath().empty()) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, HaldenUtf8(LoadResourceString(303)));
      EXPECT_EQ(boxes[0].type, 0x2010u);
   }
}

}  // namespace
