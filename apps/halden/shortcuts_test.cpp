/*
 * shortcuts_test.cpp --
 *
 *    The key bindings of the add-in's named commands across connections
 *    to the stand-in environment: the defaults of a first run, the user's
 *    bindings stored at disconnection and given back at the next
 *    connection, and the preferences file's "Shortcuts" node they leave.
 */
#include <gtest/gtest.h>

#include "halden/commandsTestSupport.h"
#include "halden/connectInt.h"
#include "halden/prefFileHandler.h"
#include "halden/prefMgr.h"
#include "platform/platShellFolder.h"
#include "testsupport/tempRoot.h"

namespace {

class ShortcutsTest : public CommandsTest {
protected:
   void SetUp() override
   {
      CommandsTest::SetUp();
      prefs_.reset(new CPrefMgr());
      ASSERT_EQ(prefs_->LoadPrefs(), S_OK);
      SetPrefMgr(prefs_.get());
   }
   void TearDown() override
   {
      SetPrefMgr(nullptr);
      CommandsTest::TearDown();
      prefs_.reset();
   }
   /* One connection's bars and commands built with the stored bindings. */
   void Connect(uint32_t locale = 1033)
   {
      ShortcutMap stored;
      prefs_->GetShortcuts(stored);
      connect_->SetCaptions(locale);
      ASSERT_EQ(connect_->RemoveLeftoverBars(), S_OK);
      ASSERT_EQ(connect_->AddMenu(&stored), S_OK);
      ASSERT_EQ(connect_->AddToolbar(&stored), S_OK);
   }
   /* The disconnection's removal, then the preferences read back as the next connection does. */
   void Disconnect()
   {
      connect_->RemoveCommandBars();
      dte_->commands->commands.clear();   /* the environment forgets the deleted commands */
      prefs_.reset(new CPrefMgr());
      ASSERT_EQ(prefs_->LoadPrefs(), S_OK);
      SetPrefMgr(prefs_.get());
   }
   IdeHostCommand *CommandOf(int button)
   {
      return dte_->commands->Find(connect_->m_Btns[button].m_strCmdName.Text());
   }
   std::vector<std::string> Bindings(int button)
   {
      std::vector<std::string> out;
      IdeHostCommand *command = CommandOf(button);
      if (command != nullptr) {
         for (const std::u16string &b : command->bindings) {
            out.push_back(HaldenUtf8(b));
         }
      }
      return out;
   }
   /* The key text shown by the popup's and (when it has one) the toolbar's control of a button. */
   std::string Shown(int button)
   {
      std::u16string name = connect_->m_Btns[button].m_strName.Text();
      IdeHostControlData *item = Popup()->Find(name);
      IdeHostControlData *tool = dte_->commandBars->Find(u"Pelqar")->controls->Find(name);
      std::u16string shown = item != nullptr ? item->shortcutText : u"?";
      if (tool != nullptr) {
         shown += u"|" + tool->shortcutText;
      }
      return HaldenUtf8(shown);
   }
   /* The preferences file's "Shortcuts" element as written. */
   std::string ShortcutsNode()
   {
      char *appData = nullptr;
      EXPECT_EQ(PlatShellFolder_GetPath(CSIDL_APPDATA, &appData), 0);
      std::string file = TestSupport_ReadFile(std::string(appData != nullptr ? appData : "") + "/Pelqar/halden-prefs.xml");
      free(appData);
      size_t start = file.find("<Shortcuts");
      size_t end = file.find("</Shortcuts>");
      if (start == std::string::npos) {
         return "";
      }
      end = end == std::string::npos ? file.find('>', start) + 1 : end + strlen("</Shortcuts>");
      return file.substr(start, end - start);
   }
   std::unique_ptr<CPrefMgr> prefs_;
};

TEST_F(ShortcutsTest, FirstRunBindsTheDefaultsAndStoresNothing)
{
   Connect();
   const struct {
      int button;
      const char *keys;   /* "": none */
   } defaults[] = {
      {BTN_STARTDEBUG, "Ctrl+Alt+F6"},         {BTN_REPLAY, "Ctrl+Alt+F8"},
      {BTN_ATTACHDEBUG, "Ctrl+Alt+Shift+F6"},  {BTN_REPLAYATTACH, "Ctrl+Alt+Shift+F8"},
      {BTN_RESTARTDEBUG, "Ctrl+Shift+F6"},     {BTN_STARTNODEBUG, "Ctrl+F6"},
      {BTN_RECORD, "Ctrl+F8"},                 {BTN_REVERSECONTINUE, "Shift+F8"},
      {BTN_REVERSERUNTOCURSOR, "Ctrl+Shift+F8"}, {BTN_TAKESNAPSHOT, "Ctrl+Shift+F10"},
      {BTN_CANCELDEBUG, "Shift+F6"},           {BTN_CONFIGURE, "Ctrl+Alt+C"},
      {BTN_HELP, ""},                          {BTN_ABOUT, ""},
   };
   std::string scope = HaldenUtf8(GetBindingScopeName(1033));
   for (const auto &d : defaults) {
      SCOPED_TRACE(d.button);
      if (*d.keys == '\0') {
         EXPECT_TRUE(Bindings(d.button).empty());
         EXPECT_EQ(Shown(d.button), "");   /* on the menu only */
      } else {
         EXPECT_EQ(Bindings(d.button), std::vector<std::string>{scope + "::" + d.keys});
         EXPECT_EQ(Shown(d.button), std::string(d.keys) + "|" + d.keys);
      }
   }
   Disconnect();
   EXPECT_EQ(ShortcutsNode(), "<Shortcuts val=\"\"/>");

   /* The Italian scope name for the Italian environment. */
   Connect(1040);
   EXPECT_EQ(Bindings(BTN_RECORD), std::vector<std::string>{HaldenUtf8(GetBindingScopeName(1040)) + "::Ctrl+F8"});
}

TEST_F(ShortcutsTest, UserBindingsAreStoredAndRestored)
{
   Connect();
   std::string scope = HaldenUtf8(GetBindingScopeName(1033));
   std::u16string wide = GetBindingScopeName(1033);
   CommandOf(BTN_STARTDEBUG)->bindings.clear();                                        /* all removed */
   CommandOf(BTN_REPLAY)->bindings = {wide + u"::Ctrl+1", u"Text Editor::Ctrl+Shift+2"}; /* two */
   CommandOf(BTN_HELP)->bindings = {wide + u"::F1"};                                   /* no default */
   CommandOf(BTN_RECORD)->bindings = {wide + u"::ctrl+F8"};                            /* case only */
   Disconnect();
   EXPECT_EQ(ShortcutsNode(), TestSupport_ReadFile(std::string(HALDEN_FIXTURES) + "/shortcuts-node.xml"));

   Connect();
   EXPECT_TRUE(Bindings(BTN_STARTDEBUG).empty());
   EXPECT_EQ(Shown(BTN_STARTDEBUG), "|");
   EXPECT_EQ(Bindings(BTN_REPLAY), (std::vector<std::string>{scope + "::Ctrl+1", "Text Editor::Ctrl+Shift+2"}));
   EXPECT_EQ(Shown(BTN_REPLAY), "Ctrl+1|Ctrl+1");
   EXPECT_EQ(Bindings(BTN_HELP), std::vector<std::string>{scope + "::F1"});
   EXPECT_EQ(Shown(BTN_HELP), "F1");
   EXPECT_EQ(Bindings(BTN_RECORD), std::vector<std::string>{scope + "::ctrl+F8"});
   EXPECT_EQ(Bindings(BTN_CONFIGURE), std::vector<std::string>{scope + "::Ctrl+Alt+C"});   /* untouched */

   /* Given back unchanged, the same node is written again. */
   Disconnect();
   EXPECT_EQ(ShortcutsNode(), TestSupport_ReadFile(std::string(HALDEN_FIXTURES) + "/shortcuts-node.xml"));
}

TEST_F(ShortcutsTest, RejectedStoredBindingsFallBackToTheDefault)
{
   ASSERT_EQ(prefs_->AddShortcut(connect_->m_Btns[BTN_RECORD].m_strCmdName.Text(), u"Ctrl+Q"), S_OK);
   Connect();
   EXPECT_EQ(Bindings(BTN_RECORD), std::vector<std::string>{HaldenUtf8(GetBindingScopeName(1033)) + "::Ctrl+F8"});
   EXPECT_EQ(Shown(BTN_RECORD), "Ctrl+F8|Ctrl+F8");
}

}  // namespace
