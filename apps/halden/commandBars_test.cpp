/*
 * commandBars_test.cpp --
 *
 *    The add-in's popup menu, toolbar and context-menu entry as the
 *    stand-in environment holds them after they are built, their
 *    leftovers and removal, and the switching of the environment's own
 *    debug items with their keyboard commands.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "halden/commandsTestSupport.h"
#include "halden/connectInt.h"
#include "platform/platPicture.h"

namespace {

// An unopened fixture is not reported here: the stream inserts nothing and the result is an empty
// string, so a missing golden file shows up as a mismatch against the full dump.
std::string
ReadFixture(const std::string &name)
{
   std::ifstream in(std::string(HALDEN_FIXTURES) + "/" + name);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

/* What the add-in put into the environment, as text. */
std::string
DumpAddIn(IdeHostDte *dte)
{
   // Sections come out in a fixed order, because the result is compared as one string with the
   // golden text. The popup and toolbar sections are left out when Find returns null, so their
   // absence also changes the text.
   IdeHostCommandBars *bars = dte->commandBars;
   std::string out;
   IdeHostControls *menus = bars->menuBar->controls;
   // Positions are printed from 1, while At counts from 0: the control at index 0 appears as "menu
   // 1".
   for (size_t i = 0; i < menus->Size(); i++) {
      out += "menu " + std::to_string(i + 1) + " \"" + HaldenUtf8(menus->At(i)->caption) + "\"\n";
   }
   IdeHostControlData *popup = menus->Find(u"Pelqar");
   if (popup != nullptr) {
      out += "[popup]\n" + IdeHost_DumpControls(popup->children);
   }
   IdeHostCommandBar *toolbar = bars->Find(u"Pelqar");
   if (toolbar != nullptr) {
      out += "[toolbar \"Pelqar\" protection=" + std::to_string(toolbar->protection) +
             " visible=" + (toolbar->visible ? "1" : "0") +
             " temporary=" + (toolbar->temporary ? "1" : "0") + "]\n" +
             IdeHost_DumpControls(toolbar->controls);
   }
   // Unlike the two lookups above, this one has no null branch, so the environment must hold a
   // "code window" bar before the dump is taken.
   IdeHostCommandBar *code = bars->Find(u"code window");
   out += "[code window protection=" + std::to_string(code->protection) + "]\n" +
          IdeHost_DumpControls(code->controls);
   out += "[commands]\n";
   for (const auto &c : dte->commands->commands) {
      // rfind with start position 0 can match only at the beginning, which makes it a prefix test;
      // other commands in the environment stay out of the dump.
      if (c->name.rfind(u"Dervasker.", 0) == 0) {
         out += HaldenUtf8(c->name) + " status=" + std::to_string(c->status) + " \"" +
                HaldenUtf8(c->buttonText) + "\"\n";
      }
   }
   return out;
}

TEST_F(CommandsTest, BuiltPlacesMatchTheGoldenText)
{
   Build();
   EXPECT_EQ(DumpAddIn(dte_), ReadFixture("commandBars.golden"));
   /* Every control's Click is advised once; the pictures are the table's bitmaps. */
   for (int i = 0; i < BTN_COUNT; i++) {
      // Buttons up to BTN_CONFIGURE are expected to have two sinks and later ones a single sink.
      // The comparison below adds 1 for BTN_REVERSERUNTOCURSOR alone, the button that the context
      // menu test hands to AddToContextMenu.
      size_t controls = i <= BTN_CONFIGURE ? 2 : 1;
      controls += i == BTN_REVERSERUNTOCURSOR;
      EXPECT_EQ(connect_->m_Btns[i].m_events.size(), controls) << i;
   }
   IdeHostControlData *start = Popup()->At(0);
   int32_t width = 0, height = 0;
   ASSERT_TRUE(PlatGdi_GetBitmapSize(PlatPicture_GetBitmap(start->picture), &width, &height));
   EXPECT_EQ(width, 16);
   EXPECT_EQ(height, 16);
   // The bitmaps inside the picture objects are compared, not the objects themselves, so the
   // control may hold a different picture object around the same bitmap.
   EXPECT_EQ(PlatPicture_GetBitmap(start->mask),
             PlatPicture_GetBitmap(connect_->m_Btns[BTN_STARTDEBUG].m_pMask));
   EXPECT_EQ(connect_->m_pToolsMenu != nullptr, true);
   EXPECT_EQ(connect_->m_pDebugMenu != nullptr, true);
}

class CommandsWithoutToolsTest : public CommandsTest {
protected:
   // gtest constructs the fixture before it calls SetUp, so the flag is already set by then. The
   // CommandsTest constructor has finished at this point and cannot see it.
   CommandsWithoutToolsTest() { withoutTools_ = true; }
};

TEST_F(CommandsWithoutToolsTest, PopupGoesBeforeTheLastMenu)
{
   Build();
   IdeHostControls *menus = dte_->commandBars->menuBar->controls;
   // Size() is unsigned, so with fewer than two menus the index Size() - 2 below would wrap to a
   // huge value; ASSERT stops the test first.
   ASSERT_GE(menus->Size(), 2u);
   EXPECT_EQ(HaldenUtf8(menus->At(menus->Size() - 2)->caption), "Pelqar");
   EXPECT_EQ(HaldenUtf8(menus->At(menus->Size() - 1)->caption), "&Help");
   EXPECT_EQ(connect_->m_pToolsMenu, nullptr);
}

TEST_F(CommandsTest, LeftoversOfAnEarlierRunAreDeletedFirst)
{
   // A toolbar and a menu popup with the add-in's own name play the leftovers. The "old" button
   // marks this toolbar, so that it can be told from the one Build creates under the same name.
   dte_->commandBars->AddBar(u"Pelqar")->controls->AddButton(u"old");
   dte_->commandBars->menuBar->controls->AddPopup(u"Pelqar");
   // Counted after the planted toolbar is added. Equality after Build therefore means that the
   // bars it added and deleted balance out; a leftover kept beside a new toolbar would give one
   // more.
   size_t bars = dte_->commandBars->Size();
   Build();
   EXPECT_EQ(dte_->commandBars->Size(), bars);
   int popups = 0;
   IdeHostControls *menus = dte_->commandBars->menuBar->controls;
   for (size_t i = 0; i < menus->Size(); i++) {
      popups += menus->At(i)->caption == u"Pelqar";
   }
   EXPECT_EQ(popups, 1);
   EXPECT_EQ(Toolbar()->controls->Find(u"old"), nullptr);
}

TEST_F(CommandsTest, RefusedMaskShowsTheFullColourPicture)
{
   // The failure has to be set before Build, since the pictures are assigned while the controls
   // are being created.
   IdeHost_FailCall("put_Mask", E_FAIL);
   Build();
   IdeHostControlData *start = Popup()->At(0);
   EXPECT_EQ(start->mask, nullptr);
   EXPECT_EQ(PlatPicture_GetBitmap(start->picture),
             PlatPicture_GetBitmap(connect_->m_Btns[BTN_STARTDEBUG].m_pBitmap32));
   /* Help has no pictures at all. */
   EXPECT_EQ(Popup()->At(BTN_HELP)->picture, nullptr);
}

TEST_F(CommandsTest, FailingButtonEndsTheMenuWithItsConstant)
{
   IdeHost_FailCall("put_TooltipText", E_FAIL);
   // AddMenu is called directly, so that its HRESULT can be checked. The log must name both levels
   // of the failure: the property call that was refused and the AddButton call around it, with the
   // button's constant spelled out.
   EXPECT_EQ(connect_->AddMenu(nullptr), E_FAIL);
   EXPECT_TRUE(LogHas("pBtn->put_TooltipText(pBtnData->m_strDesc)"));
   EXPECT_TRUE(LogHas("AddButton(m_menubar, &m_Btns[BTN_STARTDEBUG], msoButtonIconAndCaption, shortcuts)"));
}

TEST_F(CommandsTest, ContextMenuProtectionIsRestoredWhenTheAddFails)
{
   IdeHost_FailCall("Controls.Add:code window", E_FAIL);
   EXPECT_EQ(connect_->AddToContextMenu(&connect_->m_Btns[BTN_REVERSERUNTOCURSOR]), E_FAIL);
   EXPECT_EQ(dte_->commandBars->Find(u"code window")->protection, 2);
   // The final value 2 would also be seen if the protection had never been touched. The two
   // recorded calls prove that it was lowered to 0 for the attempt and then put back.
   EXPECT_EQ(IdeHost_Record().Count("Bar.put_Protection(code window,0)"), 1u);
   EXPECT_EQ(IdeHost_Record().Count("Bar.put_Protection(code window,2)"), 1u);
}

/* The switched items' states as put_Enabled calls, in order. */
std::vector<std::string>
EnableTrace()
{
   std::vector<std::string> trace;
   for (const auto &call : IdeHost_Record().Calls()) {
      if (call.name.rfind("Control.put_Enabled(", 0) == 0) {
         trace.push_back(call.name);
      }
   }
   return trace;
}

TEST_F(CommandsTest, DebugCommandsSwitchOffAndOnAsATrace)
{
   Build();
   // Drops the calls recorded during Build, so the trace holds only what the switching does.
   IdeHost_Record().Clear();
   connect_->EnableDebugCommands(false);
   std::vector<std::string> off = EnableTrace();
   // The text before the slash is the parent, so an item found under both "&Debug" and "Debug"
   // gives two entries. Comparing whole vectors checks order and repeats as well, such as the two
   // identical lines for the startup project item.
   const std::vector<std::string> expected = {
      "Control.put_Enabled(&Debug/&Start Debugging,0)",
      "Control.put_Enabled(Debug/&Start Debugging,0)",
      "Control.put_Enabled(&Debug/Start Wit&hout Debugging,0)",
      "Control.put_Enabled(Debug/Start Wit&hout Debugging,0)",
      "Control.put_Enabled(&Debug/Step &Into,0)",
      "Control.put_Enabled(Debug/Step &Into,0)",
      "Control.put_Enabled(&Debug/Step &Over,0)",
      "Control.put_Enabled(Debug/Step &Over,0)",
      "Control.put_Enabled(&Debug/Step Ou&t,0)",
      "Control.put_Enabled(Debug/Step Ou&t,0)",
      "Control.put_Enabled(&Debug/Attach to &Process...,0)",
      "Control.put_Enabled(Debug/Attach to &Process...,0)",
      "Control.put_Enabled(code window/Ru&n To Cursor,0)",
      "Control.put_Enabled(Debu&g/Start new instance,0)",
      "Control.put_Enabled(Debu&g/Step Into new instance,0)",
      "Control.put_Enabled(&Tools/Attach to &Process...,0)",
      "Control.put_Enabled(Project/Set as St&artUp Project,0)",
      "Control.put_Enabled(Project/Set as St&artUp Project,0)",
   };
   EXPECT_EQ(off, expected);
   /* Start, StartWithoutDebugging, StepInto, StepOver, StepOut, AttachtoProcess, RunToCursor. */
   EXPECT_EQ(connect_->m_cmdEventHooks.size(), 7u);
   // Hooks are keyed by the lower-case command name, not by control. Attach to Process is switched
   // in three places above but adds a single key.
   EXPECT_EQ(connect_->m_cmdEventHooks.count(u"debug.start"), 1u);
   EXPECT_EQ(connect_->m_cmdEventHooks.count(u"debug.runtocursor"), 1u);

   IdeHost_Record().Clear();
   connect_->EnableDebugCommands(true);
   std::vector<std::string> on = EnableTrace();
   ASSERT_EQ(on.size(), expected.size());
   for (size_t i = 0; i < on.size(); i++) {
      // Cuts the final "0)" and appends "1)", so "...Step &Into,0)" becomes "...Step &Into,1)".
      // Enabling must visit the same controls in the same order.
      EXPECT_EQ(on[i], expected[i].substr(0, expected[i].size() - 2) + "1)");
   }
   EXPECT_TRUE(connect_->m_cmdEventHooks.empty());
   EXPECT_EQ(dte_->commandBars->Find(u"code window")->protection, 2);
}

TEST_F(CommandsTest, KeyboardHooksAdviseOnceAndEnablingUnknownRemovesNothing)
{
   IdeHostCommand *stepInto = dte_->commands->Find(u"Debug.StepInto");
   IdeHostEventSource *events = dte_->events->CommandEvents(stepInto->guid, stepInto->id);
   EXPECT_EQ(connect_->RegisterForKeyboardEvents(false, u"&Debug", u"Step &Into"), S_OK);
   EXPECT_EQ(connect_->RegisterForKeyboardEvents(false, u"&Debug", u"Step &Into"), S_OK);
   // The second registration of the same item succeeds but adds no sink, so one removal is enough
   // at the end of the test.
   EXPECT_EQ(events->Sinks(), 1u);
   EXPECT_EQ(connect_->RegisterForKeyboardEvents(true, u"&Debug", u"Step &Over"), S_OK);
   EXPECT_EQ(events->Sinks(), 1u);
   EXPECT_EQ(connect_->m_cmdEventHooks.size(), 1u);

   /* While a session exists the environment's command is cancelled, without one it runs. */
   VARIANT_BOOL cancel = VARIANT_FALSE;
   VARIANT guid, id, in, out, flag;
   OwnedBstr guidText(stepInto->guid);
   guid = TextVariant(guidText);
   id = IntVariant(stepInto->id);
   VariantInit(&in);
   VariantInit(&out);
   // The cancel flag is passed by reference: the handler's answer arrives in the local variable
   // cancel through pboolVal.
   flag.vt = VT_BYREF | VT_BOOL;
   flag.pboolVal = &cancel;
   StartSession(0);
   EXPECT_EQ(events->Fire(DIID__dispCommandEvents, 1, {guid, id, in, out, flag}), S_OK);
   EXPECT_EQ(cancel, VARIANT_TRUE);
   EndSession();
   // cancel still holds VARIANT_TRUE from the first event, so the check below shows that the flag
   // is actively written back to false, not just left alone.
   EXPECT_EQ(events->Fire(DIID__dispCommandEvents, 1, {guid, id, in, out, flag}), S_OK);
   EXPECT_EQ(cancel, VARIANT_FALSE);

   EXPECT_EQ(connect_->RegisterForKeyboardEvents(true, u"&Debug", u"Step &Into"), S_OK);
   EXPECT_EQ(events->Sinks(), 0u);
}

TEST_F(CommandsTest, KeyboardCommandNames)
{
   // Both commands are added so that the table can refer to them: the first must be found, while
   // the second must not match a name whose slash has been dropped.
   dte_->commands->AddCommand(u"DebuggerContextMenus.ThreadsWindow.SwitchToThread");
   dte_->commands->AddCommand(u"Debug.Itsa/Name");
   const struct {
      const char16_t *menu, *item;
      const char16_t *command;   /* NULL: unknown to the environment */
   } cases[] = {
      {u"&Debug", u"&Start Debugging", u"Debug.Start"},
      {u"code window", u"Ru&n To Cursor", u"Debug.RunToCursor"},
      {u"&Tools", u"Attach to &Process...", u"Debug.AttachtoProcess"},
      {u"processes window", u"&Detach Process", u"DebuggerContextMenus.ProcessesWindow.DetachProcess"},
      {u"Threads Window", u"&Switch To Thread", u"DebuggerContextMenus.ThreadsWindow.SwitchToThread"},
      {u"&Debug", u"It's a/Name", nullptr},   /* "Debug.ItsaName": not the command with the slash */
      {u"&Debug", u"Not There", nullptr},
   };
   for (const auto &c : cases) {
      // Empties the map between cases; otherwise a key from an earlier row would make the
      // emptiness check for an unknown command fail.
      connect_->m_cmdEventHooks.clear();
      EXPECT_EQ(connect_->RegisterForKeyboardEvents(false, c.menu, c.item), S_OK) << HaldenUtf8(c.item);
      if (c.command == nullptr) {
         EXPECT_TRUE(connect_->m_cmdEventHooks.empty()) << HaldenUtf8(c.item);
      } else {
         std::u16string key = c.command;
         for (char16_t &ch : key) {
            // Lower-cases ASCII letters only, to match the map's keys: "Debug.Start" becomes
            // "debug.start", and the dot is kept.
            ch = ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
         }
         EXPECT_EQ(connect_->m_cmdEventHooks.count(key), 1u) << HaldenUtf8(c.item);
      }
   }
}

TEST_F(CommandsTest, RemovalStoresTheToolbarAndDeletesEverything)
{
   Build();
   Toolbar()->left = 40;
   connect_->RemoveCommandBars();
   EXPECT_EQ(Toolbar(), nullptr);
   EXPECT_EQ(Popup(), nullptr);
   EXPECT_EQ(dte_->commands->Find(u"Dervasker.Connect.StartDebug"), nullptr);
   // The button table outlives the controls, so its sink lists must be emptied separately from
   // deleting the toolbar, popup and commands.
   for (const BtnData &btn : connect_->m_Btns) {
      EXPECT_TRUE(btn.m_events.empty());
   }
}

}  // namespace
