/*
 * smallDlgs_test.cpp --
 *
 *    The small input dialogs and the process instance prompt in modal
 *    runs driven by scripts: what each shows when it opens, what typing
 *    enables, what OK and Cancel (Escape, the close box) hand back, and
 *    the new configuration dialog's checks against a project's file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halden/configMgr.h"
#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "halden/instanceDlg.h"
#include "halden/propertyItems.h"
#include "halden/smallDlgs.h"
#include "ideHost/ideHost.h"
#include "platform/platCommonDialogs.h"
#include "platform/platDialog.h"

namespace {

// Runs modal dialogs without a user: each test hands Run a script that reads and drives the open
// dialog, and afterwards compares what the script saw and what the dialog handed back. SetUp
// registers two static callbacks with this fixture as their context, one for modal runs and one
// for folder pickers. Run parks the script in script_, DoModal opens the dialog, and RunScript
// passes the dialog's window to that script. Expectations sit mostly after the run, on locals the
// script filled by reference. NewConfigDlgTest adds a configuration manager loaded from a project
// file.
class SmallDlgsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      // The platform layer keeps a raw pointer to this fixture, so TearDown has to unregister both
      // callbacks before the fixture is destroyed.
      PlatDlg_SetModalScript(&SmallDlgsTest::RunScript, this);
      PlatShell_SetFolderAnswerer(&SmallDlgsTest::AnswerFolder, this);
   }
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatShell_SetFolderAnswerer(nullptr, nullptr);
      // Pumps what is still queued only after the callbacks are gone, so a late message can't
      // reach a script, and before the base class tears down its own state.
      PlatInput_Pump();
      HaldenTest::TearDown();
   }
   /* Runs the dialog with the script inside its modal run. */
   intptr_t Run(CSmallDlg &dlg, std::function<void(PlatHwnd)> script)
   {
      script_ = std::move(script);
      // No owner window is passed. The cases that expect -1 are those whose script returns with
      // the dialog still open, so -1 here reads as "nothing closed it".
      intptr_t result = dlg.DoModal(0);
      // The script usually captures the test's locals by reference. Dropping it here keeps a later
      // modal run from calling into variables that have gone out of scope.
      script_ = nullptr;
      return result;
   }
   static void RunScript(void *context, PlatHwnd dialog)
   {
      auto *self = static_cast<SmallDlgsTest *>(context);
      // script_ is empty outside Run, and calling an empty std::function throws, so a modal run
      // that Run did not start is left alone.
      if (self->script_) {
         self->script_(dialog);
      }
   }
   static PlatFolderAnswer AnswerFolder(void *context, const PlatFolderRequest &request)
   {
      auto *self = static_cast<SmallDlgsTest *>(context);
      // Keeps the flags of the latest request, so a test can check how the picker was asked as
      // well as what the dialog did with the answer.
      self->folderFlags_ = request.flags;
      return self->folder_;
   }
   static PlatHwnd Item(PlatHwnd dialog, int32_t id) { return PlatWnd_GetDlgItem(dialog, id); }
   static void Click(PlatHwnd dialog, int32_t id)
   {
      // The click is sent, so its handler has run when this returns. The pump then delivers
      // whatever the handler posted.
      PlatWnd_Send(Item(dialog, id), BM_CLICK, 0, 0);
      PlatInput_Pump();
   }
   /* Types at the end of the field's text. */
   static void Type(PlatHwnd dialog, int32_t id, const std::u16string &text)
   {
      PlatWnd_SetFocus(Item(dialog, id));
      // End moves the caret behind the existing text, so typing " -v" into "C:\app.exe" gives
      // "C:\app.exe -v". An empty text changes nothing but the focus.
      PlatInput_Key(VK_END);
      PlatInput_Type(text);
      PlatInput_Pump();
   }
   static std::string Text(PlatHwnd hwnd) { return PlatWnd_GetText(hwnd); }
   static bool Enabled(PlatHwnd dialog, int32_t id) { return PlatWnd_IsEnabled(Item(dialog, id)); }
   static bool Checked(PlatHwnd dialog, int32_t id)
   {
      return PlatWnd_Send(Item(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
   }

   std::function<void(PlatHwnd)> script_;
   // Folder pickers are cancelled unless a test sets an answer before its run.
   PlatFolderAnswer folder_{PlatFolderAnswer::CANCEL, u""};
   uint32_t folderFlags_ = 0;
};

/* ---- CPasswdDlg ---------------------------------------------------- */

TEST_F(SmallDlgsTest, PasswdDlgEnablesOkForANameAndEmptiesEverythingOnCancel)
{
   struct Case {
      const char *name;
      std::u16string given;
      bool rememberEnabled, acceptEmpty;
      std::u16string typedName, typedPassword;
      int32_t closeWith;
      intptr_t result;
      std::u16string userName, password;
      bool remember, succeeded;
   };
   // The dialog starts with remember set in every row, so the false expected after a cancel shows
   // that OnCancel clears it along with the name and password. In the last row Succeeded() stays
   // true although the name is empty, because acceptEmpty alone satisfies it; only the result of
   // DoModal tells that cancel from an OK.
   const Case cases[] = {
      {"a name given, OK", u"alice", true, false, u"", u"s|ecret", IDOK, IDOK, u"alice",
       u"s|ecret", true, true},
      {"no name, typed", u"", true, false, u"bob", u"", IDOK, IDOK, u"bob", u"", true, true},
      {"cancel", u"alice", true, false, u"", u"pw", IDCANCEL, IDCANCEL, u"", u"", false, false},
      {"cancel, empty accepted", u"alice", false, true, u"", u"pw", IDCANCEL, IDCANCEL, u"", u"",
       false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      CPasswdDlg dlg(c.given, true, u"Log in to \"vm\".", c.rememberEnabled, c.acceptEmpty);
      bool okAtOpen = false, okAfterName = false, checked = false, checkEnabled = false;
      // Starts as "x" so that the empty text expected below proves the script ran and read the
      // field.
      std::string title, message, passwordField = "x";
      EXPECT_EQ(Run(dlg,
                    [&](PlatHwnd d) {
                       okAtOpen = Enabled(d, IDOK);
                       checked = Checked(d, IDC_REMEMBER_CHECK);
                       checkEnabled = Enabled(d, IDC_REMEMBER_CHECK);
                       title = Text(d);
                       message = Text(Item(d, IDC_PASSWD_MESSAGE));
                       passwordField = Text(Item(d, IDC_PASSWD_PASSWORD));
                       Type(d, IDC_PASSWD_USER, c.typedName);
                       // True in every row: either the given name is still there ("alice" plus
                       // nothing) or one was typed ("" plus "bob"). The second row is the one
                       // where OK goes from disabled to enabled.
                       okAfterName = Enabled(d, IDOK);
                       Type(d, IDC_PASSWD_PASSWORD, c.typedPassword);
                       Click(d, c.closeWith);
                    }),
                c.result);
      EXPECT_EQ(okAtOpen, !c.given.empty());
      EXPECT_TRUE(okAfterName);
      EXPECT_TRUE(checked);
      // Disabling the check box does not clear it: the last row expects it checked and disabled at
      // once.
      EXPECT_EQ(checkEnabled, c.rememberEnabled);
      // acceptEmpty also selects the caption, the shorter one when an empty name will do.
      EXPECT_EQ(title, c.acceptEmpty ? "Credentials" : "Guest Login Credentials");
      EXPECT_EQ(message, "Log in to \"vm\".");
      EXPECT_EQ(passwordField, "");
      EXPECT_EQ(HaldenUtf8(dlg.GetUserName()), HaldenUtf8(c.userName));
      EXPECT_EQ(HaldenUtf8(dlg.GetPassword()), HaldenUtf8(c.password));
      EXPECT_EQ(dlg.GetRemember(), c.remember);
      EXPECT_EQ(dlg.Succeeded(), c.succeeded);
   }
}

TEST_F(SmallDlgsTest, PasswdDlgDisablesOkWhenTheNameIsErased)
{
   CPasswdDlg dlg(u"ab", false, u"", true, false);
   // Starts with the opposite of the expected value, so a script that did not run would fail the
   // test.
   bool okAfterErase = true;
   EXPECT_EQ(Run(dlg,
                 [&](PlatHwnd d) {
                    PlatWnd_SetFocus(Item(d, IDC_PASSWD_USER));
                    PlatInput_Key(VK_END);
                    // Two backspaces from the end erase "ab" completely, which has to disable OK
                    // again; enabling it once at opening is not enough.
                    PlatInput_Type(u"\b\b");
                    okAfterErase = Enabled(d, IDOK);
                    PlatInput_Key(VK_ESCAPE);
                    PlatInput_Pump();
                 }),
             IDCANCEL);
   EXPECT_FALSE(okAfterErase);
   // The cancelled dialog has no name and acceptEmpty is false, so neither half of Succeeded()
   // holds.
   EXPECT_FALSE(dlg.Succeeded());
}

/* ---- CGuestCmdLineDlg ---------------------------------------------- */

TEST_F(SmallDlgsTest, GuestCmdLineDlgEditsTheTextOnlyOnOk)
{
   for (int32_t button : {IDOK, IDCANCEL}) {
      // The dialog holds a reference to this string, so it must outlive the dialog. It is made
      // anew for each button to give both runs the same starting text.
      std::u16string text = u"C:\\app.exe";
      CGuestCmdLineDlg dlg(text);
      bool okAtOpen = false;
      std::string shown;
      EXPECT_EQ(Run(dlg,
                    [&](PlatHwnd d) {
                       okAtOpen = Enabled(d, IDOK);
                       shown = Text(Item(d, IDC_CMDLINE_EDIT));
                       Type(d, IDC_CMDLINE_EDIT, u" -v");
                       Click(d, button);
                    }),
                button);
      EXPECT_TRUE(okAtOpen);
      EXPECT_EQ(shown, "C:\\app.exe");
      // The field reads "C:\app.exe -v" in both runs, but only OK copies it back to the caller's
      // string.
      EXPECT_EQ(HaldenUtf8(text), button == IDOK ? "C:\\app.exe -v" : "C:\\app.exe");
   }
   std::u16string empty;
   CGuestCmdLineDlg dlg(empty);
   // Both flags start opposite to what is expected: with no text OK opens disabled, and a single
   // character enables it.
   bool okAtOpen = true, okTyped = false;
   Run(dlg, [&](PlatHwnd d) {
      okAtOpen = Enabled(d, IDOK);
      Type(d, IDC_CMDLINE_EDIT, u"x");
      okTyped = Enabled(d, IDOK);
      Click(d, IDCANCEL);
   });
   EXPECT_FALSE(okAtOpen);
   EXPECT_TRUE(okTyped);
}

/* ---- CHostSearchPathDlg -------------------------------------------- */

TEST_F(SmallDlgsTest, HostSearchPathDlgGivesTheFlagOnIgnoreAndTakesAPickedFolder)
{
   CHostSearchPathDlg ignored(u"Find a.pdb", u"a.pdb was not found.");
   std::string title, message;
   bool okAtOpen = true;
   EXPECT_EQ(Run(ignored,
                 [&](PlatHwnd d) {
                    title = Text(d);
                    message = Text(Item(d, IDC_HOST_PATH_MESSAGE));
                    okAtOpen = Enabled(d, IDOK);
                    Type(d, IDC_HOST_PATH_EDIT, u"/typed");
                    // The check box shares its id with the one in the credentials dialog; the ids
                    // only need to be unique within one dialog.
                    Click(d, IDC_REMEMBER_CHECK);
                    Click(d, IDCANCEL);
                 }),
             IDCANCEL);
   EXPECT_EQ(title, "Find a.pdb");
   EXPECT_EQ(message, "a.pdb was not found.");
   EXPECT_FALSE(okAtOpen);
   // Cancel still hands back the flag, while the path typed before it is dropped. A caller has to
   // read the flag whatever DoModal returned.
   EXPECT_TRUE(ignored.GetDoNotDisplay());
   EXPECT_EQ(HaldenUtf8(ignored.GetPath()), "");

   // Has to be set before the run, since the Browse click asks AnswerFolder for it while the
   // dialog is open.
   folder_ = {PlatFolderAnswer::FOLDER, u"/src/symbols"};
   CHostSearchPathDlg picked(u"t", u"m");
   bool okAfterPick = false;
   EXPECT_EQ(Run(picked,
                 [&](PlatHwnd d) {
                    Click(d, IDC_HOST_PATH_BROWSE);
                    // Nothing was typed here, so OK can only have been enabled by the picked
                    // folder reaching the edit field.
                    okAfterPick = Enabled(d, IDOK);
                    Click(d, IDOK);
                 }),
             IDOK);
   EXPECT_TRUE(okAfterPick);
   // The picker must be asked for file system directories only, because the result is used as a
   // path.
   EXPECT_EQ(folderFlags_, BIF_RETURNONLYFSDIRS);
   EXPECT_EQ(HaldenUtf8(picked.GetPath()), "/src/symbols");
   EXPECT_FALSE(picked.GetDoNotDisplay());
}

/* ---- CInstanceToDebugDlg ------------------------------------------- */

TEST_F(SmallDlgsTest, InstanceToDebugDlgTakesDigitsOfTheVisibleField)
{
   PlatComPtr<IdeHostDte> dte = IdeHost_Make<IdeHostDte>();
   SetDTE(dte);
   IdeHostEngineProject tool = IdeHost_MakeEngineProject(u"Tool", 0, false);
   dte->solution->projects->items = {PlatComPtr<IDispatch>(tool.project.Get())};
   dte->solution->SetStartupProject(u"Tool");
   // The caption is expected to name the startup project's program by file name alone, so this
   // path shows up as "run.exe".
   tool.debugSettings->command = u"C:\\bin\\run.exe";

   struct Case {
      bool orderMode;
      std::u16string typed;
      intptr_t result;
      std::string text;
   };
   // Characters other than digits are dropped, so "1a2" gives "12". If no digit is left, as with
   // "" and "x", clicking OK ends the dialog with IDCANCEL, so IDOK comes with a non-empty text.
   const Case cases[] = {
      {true, u"1a2", IDOK, "12"},
      {false, u"4711", IDOK, "4711"},
      {false, u"", IDCANCEL, ""},
      {true, u"x", IDCANCEL, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(HaldenUtf8(c.typed));
      CInstanceToDebugDlg dlg(c.orderMode);
      std::string title;
      bool orderShown = false, pidShown = false;
      PlatHwnd focus = 0, wanted = 0;
      EXPECT_EQ(Run(dlg,
                    [&](PlatHwnd d) {
                       title = Text(d);
                       orderShown = PlatWnd_IsVisible(Item(d, IDC_INSTANCE_ORDER_EDIT));
                       pidShown = PlatWnd_IsVisible(Item(d, IDC_INSTANCE_PID_TEXT));
                       // The script types without setting the focus first, so the digits arrive
                       // only if the dialog itself put the focus in the field its mode shows.
                       focus = PlatWnd_GetFocus();
                       wanted = Item(d, c.orderMode ? IDC_INSTANCE_ORDER_EDIT : IDC_INSTANCE_PID_EDIT);
                       PlatInput_Type(c.typed);
                       PlatInput_Pump();
                       Click(d, IDOK);
                    }),
                c.result);
      EXPECT_EQ(title, "Process Instance to Debug - run.exe");
      EXPECT_EQ(orderShown, c.orderMode);
      EXPECT_EQ(pidShown, !c.orderMode);
      EXPECT_EQ(focus, wanted);
      EXPECT_EQ(HaldenUtf8(dlg.GetText()), c.text);
   }
   // Without an IDE object there is no startup project to ask, and the caption is expected without
   // the program name.
   SetDTE(nullptr);
   CInstanceToDebugDlg plain(true);
   std::string title;
   Run(plain, [&](PlatHwnd d) {
      title = Text(d);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(title, "Process Instance to Debug");
}

/* ---- CCmdLineDlg --------------------------------------------------- */

TEST(CmdLineTextTest, ListsAndLines)
{
   // Empty entries vanish on the way to lines, so a round trip normalizes the list: "a;;b;"
   // becomes two lines and comes back as "a;b", with no trailing separator.
   const struct {
      std::u16string list, lines, back;
   } cases[] = {
      {u"a;;b;", u"a\r\nb", u"a;b"},
      {u"", u"", u""},
      {u";;", u"", u""},
      {u"one", u"one", u"one"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(CCmdLineDlg::ToLines(c.list), c.lines) << HaldenUtf8(c.list);
      EXPECT_EQ(CCmdLineDlg::FromLines(c.lines), c.back) << HaldenUtf8(c.list);
   }
   // Blank lines and a final line break add no empty command. CR LF, a lone CR and a lone LF each
   // end a line.
   EXPECT_EQ(CCmdLineDlg::FromLines(u"a\r\n\r\nb\n"), u"a;b");
   EXPECT_EQ(CCmdLineDlg::FromLines(u"a\rb\nc"), u"a;b;c");
   /* A command holding ';' comes back as two commands. */
   EXPECT_EQ(CCmdLineDlg::ToLines(CCmdLineDlg::FromLines(u"x;y")), u"x\r\ny");
}

TEST_F(SmallDlgsTest, CmdLineDlgShowsLinesAndSavesTheList)
{
   std::u16string text = u"a;;b;";
   CCmdLineDlg dlg(text);
   std::string shown;
   EXPECT_EQ(Run(dlg,
                 [&](PlatHwnd d) {
                    shown = Text(Item(d, IDC_CMDLINE_EDIT));
                    PlatWnd_SetFocus(Item(d, IDC_CMDLINE_EDIT));
                    PlatInput_Key(VK_END);
                    /* Enter in the multi-line field is a new line, not OK. */
                    PlatInput_Key(VK_RETURN);
                    // With the Enter above this makes three line breaks before "c". The two blank
                    // lines they leave are dropped on OK, which gives "a;b;c".
                    PlatInput_Type(u"\r\rc");
                    Click(d, IDOK);
                 }),
             IDOK);
   EXPECT_EQ(shown, "a\r\nb");
   EXPECT_EQ(HaldenUtf8(text), "a;b;c");

   // Opens on the text the first dialog just saved; replacing the whole field and cancelling must
   // leave that list as it was.
   CCmdLineDlg cancelled(text);
   EXPECT_EQ(Run(cancelled,
                 [&](PlatHwnd d) {
                    SetWindowText16(Item(d, IDC_CMDLINE_EDIT), u"z");
                    Click(d, IDCANCEL);
                 }),
             IDCANCEL);
   EXPECT_EQ(HaldenUtf8(text), "a;b;c");
}

/* ---- CNewConfigDlg ------------------------------------------------- */

class NewConfigDlgTest : public SmallDlgsTest {
protected:
   void SetUp() override
   {
      SmallDlgsTest::SetUp();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
      path_ = root_.path("project.idc");
      ASSERT_EQ(mgr_.LoadConfigs(TextFromUtf8(path_.c_str())), S_OK);
      CConfiguration *first = mgr_.GetActiveConfig();
      ASSERT_NE(first, nullptr);
      firstName_ = first->GetName();
      // Added out of order and in mixed case on purpose: a plain byte comparison puts "Zeta"
      // before "alpha", a case-insensitive one the other way round.
      ASSERT_NE(mgr_.AddConfig(u"Zeta", nullptr, false), nullptr);
      ASSERT_NE(mgr_.AddConfig(u"alpha", nullptr, false), nullptr);
      CConfigProperty *vm = mgr_.GetConfig(u"alpha")->GetPropById(PROP_REPLAY_VM);
      ASSERT_NE(vm, nullptr);
      // Marks alpha, so a configuration copied from it can be told from one made with the
      // defaults, whose value is expected to be empty.
      vm->SetValue(u"/vms/alpha.qor");
      ASSERT_EQ(mgr_.SaveConfigs(), S_OK);
   }
   std::u16string ReplayVm(const std::u16string &name)
   {
      CConfiguration *config = mgr_.GetConfig(name);
      CConfigProperty *vm = config != nullptr ? config->GetPropById(PROP_REPLAY_VM) : nullptr;
      return vm != nullptr ? vm->GetValue() : u"<none>";
   }

   CConfigMgr mgr_;
   std::string path_;
   std::u16string firstName_;
};

TEST_F(NewConfigDlgTest, ListsTheDefaultsFirstAndTheNamesSorted)
{
   CNewConfigDlg dlg(&mgr_);
   std::vector<std::string> entries;
   // CB_GETCURSEL answers -1 when nothing is selected, so -2 means the script did not get this
   // far.
   intptr_t selected = -2;
   PlatHwnd focus = 0, nameField = 0;
   Run(dlg, [&](PlatHwnd d) {
      PlatHwnd list = Item(d, IDC_NEW_CONFIG_COPY);
      for (intptr_t i = 0; i < PlatWnd_Send(list, CB_GETCOUNT, 0, 0); i++) {
         // CB_GETLBTEXT is given no buffer size, so the names in this test must stay within 63
         // characters and the terminator.
         char16_t buffer[64] = {};
         PlatWnd_Send(list, CB_GETLBTEXT, static_cast<uintptr_t>(i), reinterpret_cast<intptr_t>(buffer));
         entries.push_back(HaldenUtf8(buffer));
      }
      selected = PlatWnd_Send(list, CB_GETCURSEL, 0, 0);
      focus = PlatWnd_GetFocus();
      nameField = Item(d, IDC_NEW_CONFIG_NAME);
      Click(d, IDCANCEL);
   });
   // The defaults row and three configurations: the one present after loading, "Zeta" and "alpha".
   // A fatal check, because the next lines index the first entry and step past it.
   ASSERT_EQ(entries.size(), 4u);
   EXPECT_EQ(entries[0], HaldenUtf8(LoadResourceString(IDS_DEFAULT_SETTINGS)));
   std::vector<std::string> names(entries.begin() + 1, entries.end());
   std::vector<std::string> expected = {"alpha", HaldenUtf8(firstName_), "Zeta"};
   std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
   });
   EXPECT_EQ(names, expected);
   EXPECT_EQ(selected, 0);
   EXPECT_EQ(focus, nameField);
}

TEST_F(NewConfigDlgTest, ChecksTheNameAndCreatesTheActiveConfiguration)
{
   struct Case {
      const char *name;
      std::u16string typed;
      int downs;   /* rows below the defaults chosen with the Down key */
      intptr_t result;
      uint32_t boxIcon;   /* 0: no box */
      std::u16string created;
      std::u16string replayVm;
   };
   // The rows share one manager, so configurations created by earlier rows are still there for
   // later ones. Names are compared by case: "Zeta" is taken, but "ALPHA" is accepted beside
   // "alpha". One Down from the defaults reaches alpha, the first sorted name, and the copy
   // carries its replay VM. The two refused names leave the dialog open, hence -1.
   const Case cases[] = {
      {"blank", u"   ", 0, -1, PLAT_MB_ICONERROR, u"", u""},
      {"taken", u"Zeta", 0, -1, PLAT_MB_ICONWARNING, u"", u""},
      {"defaults, trimmed", u"  Fresh  ", 0, IDOK, 0, u"Fresh", u""},
      {"another case, a copy of alpha", u"ALPHA", 1, IDOK, 0, u"ALPHA", u"/vms/alpha.qor"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The fixture's record of message boxes grows over the rows, so each row compares against
      // the count taken before its own run.
      size_t boxes = Boxes().size();
      CNewConfigDlg dlg(&mgr_);
      EXPECT_EQ(Run(dlg,
                    [&](PlatHwnd d) {
                       Type(d, IDC_NEW_CONFIG_NAME, c.typed);
                       // The Down keys must go to the list; without the change of focus they would
                       // go to the name field.
                       PlatWnd_SetFocus(Item(d, IDC_NEW_CONFIG_COPY));
                       for (int i = 0; i < c.downs; i++) {
                          PlatInput_Key(VK_DOWN);
                       }
                       PlatInput_Pump();
                       Click(d, IDOK);
                    }),
                c.result);
      std::vector<HaldenShownBox> shown = Boxes();
      if (c.boxIcon == 0) {
         EXPECT_EQ(shown.size(), boxes);
         CConfiguration *active = mgr_.GetActiveConfig();
         ASSERT_NE(active, nullptr);
         EXPECT_EQ(HaldenUtf8(active->GetName()), HaldenUtf8(c.created));
         EXPECT_EQ(HaldenUtf8(ReplayVm(c.created)), HaldenUtf8(c.replayVm));
         // Reads the file back to show that OK saved the new configuration and made it active on
         // disk, not just in memory.
         std::string file = TestSupport_ReadFile(path_);
         EXPECT_NE(file.find("active=\"" + HaldenUtf8(c.created) + "\""), std::string::npos);
         EXPECT_NE(file.find("name=\"" + HaldenUtf8(c.created) + "\""), std::string::npos);
      } else {
         ASSERT_EQ(shown.size(), boxes + 1);
         EXPECT_EQ(shown.back().caption, HaldenUtf8(LoadResourceString(IDS_CAPTION)));
         // The icon occupies bits 4 to 7 of a message box type; the mask removes the button set
         // and the default button.
         EXPECT_EQ(shown.back().type & 0xF0, c.boxIcon);
         EXPECT_EQ(shown.back().text,
                   HaldenUtf8(LoadResourceString(c.boxIcon == PLAT_MB_ICONERROR
                                                    ? IDS_NEW_CONFIG_EMPTY
                                                    : IDS_NEW_CONFIG_EXISTS)));
      }
   }
}

/* ---- CAskInstanceToDebugDlg ---------------------------------------- */

TEST_F(SmallDlgsTest, AskInstanceFillsItsLabelsAndCaption)
{
   struct Case {
      int32_t instance;
      std::u16string process, target;
      std::string number, processLabel, caption;
   };
   // The number is signed, so -3 keeps its minus. The second process name contains format
   // specifiers and must appear literally, so it has to be inserted as data and not serve as a
   // format. An empty target still gets its quotes.
   const Case cases[] = {
      {-3, u"app.exe", u"App",
       "The Pelqar replay debugging session has encountered instance number -3",
       "of process - 'app.exe'.", "Process Instance to Debug for 'App'"},
      {0, u"50%s%d.exe", u"",
       "The Pelqar replay debugging session has encountered instance number 0",
       "of process - '50%s%d.exe'.", "Process Instance to Debug for ''"},
   };
   for (const Case &c : cases) {
      CAskInstanceToDebugDlg dlg(c.instance, c.process, c.target);
      std::string number, process, caption;
      EXPECT_EQ(Run(dlg,
                    [&](PlatHwnd d) {
                       number = Text(Item(d, IDC_ASK_INSTANCE_NUMBER));
                       process = Text(Item(d, IDC_ASK_INSTANCE_PROCESS));
                       caption = Text(d);
                       Click(d, IDCANCEL);
                    }),
                IDCANCEL);
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(process, c.processLabel);
      EXPECT_EQ(caption, c.caption);
   }
}

TEST_F(SmallDlgsTest, AskInstanceAnswersByButton)
{
   // The three answer buttons have results of their own, while Cancel, Escape and the close box
   // all end in IDCANCEL. The lambdas capture nothing, as Click and Item are static.
   const struct {
      const char *name;
      std::function<void(PlatHwnd)> act;
      intptr_t result;
   } cases[] = {
      {"remember", [](PlatHwnd d) { Click(d, IDC_ASK_DEBUG_REMEMBER); }, 101},
      {"this", [](PlatHwnd d) { Click(d, IDC_ASK_DEBUG_THIS); }, 102},
      {"skip", [](PlatHwnd d) { Click(d, IDC_ASK_SKIP); }, 103},
      {"cancel", [](PlatHwnd d) { Click(d, IDCANCEL); }, IDCANCEL},
      {"escape",
       [](PlatHwnd) {
          PlatInput_Key(VK_ESCAPE);
          PlatInput_Pump();
       },
       IDCANCEL},
      {"close box",
       [](PlatHwnd d) {
          PlatWnd_Send(d, WM_CLOSE, 0, 0);
          PlatInput_Pump();
       },
       IDCANCEL},
      {"not a click",
       [](PlatHwnd d) {
          // Sends the Skip button's id with notification code 5 instead of BN_CLICKED, which is 0.
          // The dialog must ignore it and stay open, so the run gives -1 and not 103.
          PlatWnd_Send(d, WM_COMMAND, PlatCtl_CommandParam(IDC_ASK_SKIP, 5),
                       static_cast<intptr_t>(Item(d, IDC_ASK_SKIP)));
          PlatInput_Pump();
       },
       -1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      CAskInstanceToDebugDlg dlg(1, u"p.exe", u"T");
      EXPECT_EQ(Run(dlg, c.act), c.result);
   }
}

}  // namespace
