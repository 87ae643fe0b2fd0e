/*
 * configDlg_test.cpp --
 *
 *    The configuration dialog and its seven pages in modal runs driven by
 *    scripts: what an apply writes into the project's file (one
 *    configuration or all of them), the configuration lists, the page
 *    tree, the Apply button, the question before another configuration is
 *    shown, the new and edit buttons, the environment's debug mode, and
 *    the rows of the general, replay, pre-, post-debug and replay
 *    advanced pages with their handlers.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "halden/configDlg.h"
#include "halden/configMgr.h"
#include "halden/copyFileDlg.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/vmUtils.h"
#include "halden/haldenTestSupport.h"
#include "halden/prefMgr.h"
#include "halden/propertyEditors.h"
#include "halden/shareFolderDlg.h"
#include "halden/snapshotUtils.h"
#include "ideHost/ideHost.h"
#include "platform/platCommonDialogs.h"
#include "platform/platDialog.h"
#include "platform/platResource.h"
#include "tamblor/ruxVM.h"
#include "testsupport/tempRoot.h"

namespace {

// The manager takes UTF-16 paths while the tests build theirs as UTF-8. The text goes through
// c_str(), so conversion ends at the first null character.
std::u16string
U16(const std::string &text)
{
   return PlatCom_Utf16FromUtf8(text.c_str());
}

std::string
ReadFixture(const char *name)
{
   return TestSupport_ReadFile(std::string(HALDEN_FIXTURES) + "/" + name);
}

// Drives the real dialog without a user. SetUp registers static callbacks with this as their
// context; Run opens the dialog, DoModal calls back into RunScript, and the script of the test
// clicks and reads inside that modal call. Questions and file requests are answered from answer_
// and file_ and recorded, so a test sets those before the step that raises them. A script has to
// close the dialog itself, with OK or Cancel, for Run to return.
class ConfigDlgTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      // Puts the page services back to their defaults before each test. A test that replaces one,
      // such as editGuestCommand, relies on this call here and in TearDown to keep its replacement
      // from reaching the next test.
      ConfigPages_ResetServices();
      // The hooks are plain functions with a context pointer, so they are static members that cast
      // the context back to the fixture.
      PlatDlg_SetModalScript(&ConfigDlgTest::RunScript, this);
      PlatMessageBox_SetResponder(&ConfigDlgTest::Answer, this);
      PlatShell_SetOpenFileAnswerer(&ConfigDlgTest::AnswerFile, this);
      ASSERT_EQ(prefs_.LoadPrefs(), S_OK);
      project_ = root_.path() + "/project";
      mkdir(project_.c_str(), 0700);
      idc_ = project_ + "/app.idc";
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);
      dte_ = IdeHost_Make<IdeHostDte>();
      SetDTE(dte_);
   }
   // The modal script and the file answerer hold a pointer to this fixture, so they are taken out
   // first. Input still queued is then pumped while the manager and the base fixture are intact.
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatShell_SetOpenFileAnswerer(nullptr, nullptr);
      PlatInput_Pump();
      ConfigPages_ResetServices();
      manager_.Reset();
      // This list is reached through a free function and belongs to no dialog, so snapshots read
      // by one test would still be in it for the next.
      GeneralProps_SnapshotList().Clear();
      HaldenTest::TearDown();
   }
   // Writes the text over app.idc and loads it, so a test can call it again in a loop to start
   // each case from a fresh file. The ASSERT ends only this helper when the load fails; the
   // failure is recorded and the test goes on.
   void Load(const std::string &text)
   {
      TestSupport_WriteFile(idc_, text);
      ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
   }
   // Opens a new dialog on the shared manager and preferences and returns the result of DoModal.
   // Changes made to manager_ therefore outlast the dialog, even a cancelled one, until a test
   // resets and reloads the manager.
   intptr_t Run(int32_t page, const std::u16string &name, std::function<void(CConfigDlg &)> script)
   {
      CConfigDlg dialog(&manager_, &prefs_, page, name);
      // Must be set before DoModal, because RunScript compares windows with it to tell this dialog
      // from the ones it opens.
      dialog_ = &dialog;
      script_ = std::move(script);
      intptr_t result = dialog.DoModal(0);
      // Read while the dialog object still exists; afterwards a test finds the last page in
      // pageIndex_.
      pageIndex_ = dialog.GetPageIndex();
      dialog_ = nullptr;
      return result;
   }
   // Called for modal windows as they come up. The window of the dialog under test gets script_;
   // another window, such as the copy files dialog opened by a browse button, gets nested_. With
   // no matching script the window is left alone.
   static void RunScript(void *context, PlatHwnd window)
   {
      auto *self = static_cast<ConfigDlgTest *>(context);
      if (self->dialog_ != nullptr && window == self->dialog_->m_hWnd) {
         if (self->script_) {
            self->script_(*self->dialog_);
         }
      } else if (self->nested_) {
         self->nested_(window);
      }
   }
   // Stands in for the user at message boxes: it notes each one as "caption: text" in asked_ and
   // returns answer_. A script may change answer_ between steps, and the next question takes the
   // new value.
   static int Answer(void *context, void *, const char *text, const char *caption, uint32_t)
   {
      auto *self = static_cast<ConfigDlgTest *>(context);
      self->asked_.push_back(std::string(caption) + ": " + text);
      return self->answer_;
   }
   // Records the request and returns file_ as the single chosen file. An empty file_ returns no
   // file at all.
   static std::vector<std::u16string> AnswerFile(void *context, const PlatOpenFileRequest &request)
   {
      auto *self = static_cast<ConfigDlgTest *>(context);
      self->fileRequests_.push_back(request);
      return self->file_.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{self->file_};
   }

   /* ---- Driving the dialog ---- */

   static void Click(CConfigDlg &dlg, int32_t id)
   {
      PlatWnd_Send(PlatWnd_GetDlgItem(dlg.m_hWnd, id), BM_CLICK, 0, 0);
      // The click is sent and handled at once; the pump then works off what its handlers left in
      // the queue, so the caller sees the settled state.
      PlatInput_Pump();
   }
   static bool Enabled(CConfigDlg &dlg, int32_t id)
   {
      return PlatWnd_IsEnabled(PlatWnd_GetDlgItem(dlg.m_hWnd, id));
   }
   /* Chooses entry index of a configuration list as the user does, with the keys. */
   static void ChooseConfig(CConfigDlg &dlg, int32_t listId, intptr_t index)
   {
      PlatHwnd list = PlatWnd_GetDlgItem(dlg.m_hWnd, listId);
      // The simulated keys go to the window with the focus, so the list needs it before the first
      // key.
      PlatWnd_SetFocus(list);
      intptr_t sel = PlatWnd_Send(list, CB_GETCURSEL, 0, 0);
      while (sel != index) {
         // One key moves the selection one entry. Going from 0 to 2 passes entry 1, so a test with
         // unsaved changes would meet the question at the first step.
         PlatInput_Key(sel < index ? VK_DOWN : VK_UP);
         intptr_t now = PlatWnd_Send(list, CB_GETCURSEL, 0, 0);
         // A selection that did not move ends the loop. This happens when the dialog puts the old
         // entry back: from 0 towards 1 with the save question cancelled, the list reads 0 again,
         // and without this test the loop would ask for ever.
         if (now == sel) {
            break;
         }
         sel = now;
      }
      PlatInput_Pump();
   }
   static std::vector<std::u16string> Entries(CConfigDlg &dlg, int32_t listId)
   {
      PlatHwnd list = PlatWnd_GetDlgItem(dlg.m_hWnd, listId);
      std::vector<std::u16string> out;
      for (intptr_t i = 0; i < PlatWnd_Send(list, CB_GETCOUNT, 0, 0); i++) {
         out.push_back(GetComboItemText(list, i));
      }
      return out;
   }
   static std::u16string Shown(CConfigDlg &dlg, int32_t listId)
   {
      PlatHwnd list = PlatWnd_GetDlgItem(dlg.m_hWnd, listId);
      return GetComboItemText(list, PlatWnd_Send(list, CB_GETCURSEL, 0, 0));
   }
   /* Selects a tree item with a click on its row. */
   static void ClickItem(CConfigDlg &dlg, PlatTreeItem item)
   {
      PlatRect r = {};
      // The click needs the row's rectangle, so an item for which the tree reports none stops the
      // helper here. Four pixels in from the left and top lands inside the row.
      ASSERT_TRUE(PlatTree_GetItemRect(dlg.Tree(), item, &r));
      PlatInput_Click(dlg.Tree(), r.left + 4, r.top + 4);
   }
   static PlatTreeItem Selected(CConfigDlg &dlg)
   {
      return static_cast<PlatTreeItem>(PlatWnd_Send(dlg.Tree(), TVM_GETNEXTITEM, TVGN_CARET, 0));
   }
   static int32_t ImageOf(CConfigDlg &dlg, PlatTreeItem item)
   {
      PlatTvItem tvi;
      tvi.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
      tvi.hItem = item;
      PlatWnd_Send(dlg.Tree(), TVM_GETITEMW, 0, reinterpret_cast<intptr_t>(&tvi));
      // The mask asks for both images but only the normal one is returned. The tests expect -1
      // here for a page item that has lost its arrow.
      return tvi.iImage;
   }
   /* Shows a page through its tree item. */
   static void ShowPage(CConfigDlg &dlg, int32_t index) { ClickItem(dlg, dlg.PageItem(index)); }

   /* ---- Driving a page's rows ---- */

   static PlatHwnd OpenEditor(CConfigPage &page, IProperty *item)
   {
      int32_t row = page.Grid().FindProperty(item);
      EXPECT_GE(row, 0);
      // Selecting the row may already open its editor. OpenEditor is called only when the row
      // still has no window after that, so an editor that is open, with the text in it, is not
      // opened a second time.
      if (item->GetEditorWindow() == 0) {
         page.Grid().SelectRow(row);
      }
      if (item->GetEditorWindow() == 0) {
         page.Grid().OpenEditor(item, row);
      }
      return item->GetEditorWindow();
   }
   /* Types text into the row's editor and sends the row's notice (the editors' commit question). */
   static void Type(CConfigPage &page, IProperty *item, const std::u16string &text, uint32_t code)
   {
      PlatHwnd editor = OpenEditor(page, item);
      SetWindowText16(editor, text);
      // The notice is sent to the page just as the control would send it: command id and code
      // packed in wParam, the editor's window in lParam. The code has to suit the kind of row; the
      // tests use EN_UPDATE or EN_KILLFOCUS for edit rows, CBN_EDITCHANGE or CBN_KILLFOCUS for the
      // machine list.
      PlatWnd_Send(page.m_hWnd, WM_COMMAND, PlatCtl_CommandParam(item->GetCommandId(), code),
                   static_cast<intptr_t>(editor));
   }
   /* Chooses option index of a list row's drop-down. */
   static void Choose(CConfigPage &page, IProperty *item, intptr_t index)
   {
      PlatHwnd editor = OpenEditor(page, item);
      // CB_SETCURSEL moves the selection without telling the parent, so the CBN_SELCHANGE that a
      // user's choice would raise is sent separately below.
      PlatWnd_Send(editor, CB_SETCURSEL, static_cast<uintptr_t>(index), 0);
      PlatWnd_Send(page.m_hWnd, WM_COMMAND, PlatCtl_CommandParam(item->GetCommandId(), CBN_SELCHANGE),
                   static_cast<intptr_t>(editor));
   }
   /* The row's browse button. */
   static void Browse(CConfigPage &page, IProperty *item)
   {
      PlatHwnd editor = OpenEditor(page, item);
      // Code 0 together with the row's command id is what a button click looks like to the page.
      // If the handler runs a modal dialog, this call returns only after that dialog has closed,
      // so nested_ has to be set beforehand.
      PlatWnd_Send(page.m_hWnd, WM_COMMAND, PlatCtl_CommandParam(item->GetCommandId(), 0),
                   static_cast<intptr_t>(editor));
   }
   // Gives the value held by the row, not the text in its editor, which WindowText16 reads. A
   // missing row, a value that is not a string and a null string all come back as empty text, so
   // an empty result alone does not tell them apart.
   static std::u16string ValueOf(IProperty *item)
   {
      VARIANT v;
      VariantInit(&v);
      std::u16string text;
      if (item != nullptr && item->CopyValueTo(&v) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
         // The text is copied out before VariantClear frees the string the variant owns.
         text = v.bstrVal;
      }
      VariantClear(&v);
      return text;
   }
   static std::vector<std::u16string> Options(IProperty *item)
   {
      auto *list = dynamic_cast<CPropertyListItem *>(item);
      std::vector<std::u16string> out;
      for (size_t i = 0; list != nullptr && i < list->GetOptionCount(); i++) {
         // The buffer has one character more than the option's length to take the terminating
         // null, and the resize below drops it again. An item that is not a list yields no
         // options.
         std::u16string text(list->GetOptionLength(i) + 1, u'\0');
         list->GetOption(i, text.data(), text.size());
         text.resize(text.size() - 1);
         out.push_back(text);
      }
      return out;
   }
   std::u16string Prop(const std::u16string &config, uint32_t id)
   {
      CConfiguration *c = manager_.GetConfig(config);
      return c != nullptr ? c->GetPropById(id)->GetValue() : u"<none>";
   }
   std::string MakeFile(const std::string &name)
   {
      std::string path = root_.path() + "/" + name;
      TestSupport_WriteFile(path, "x");
      return path;
   }

   /*
    * A script for a pair-list dialog (copy files, shared folders): the
    * empty last row gets the two texts, then OK.
    */
   static std::function<void(PlatHwnd)> FillPairDialog(int32_t listId, std::u16string left, std::u16string right)
   {
      // The texts and the id are captured by value because the returned function runs later, when
      // the modal dialog opens and the parameters are gone.
      return [=](PlatHwnd dialog) {
         CPropertyListCtrl *list = PropertyList_FromWindow(PlatWnd_GetDlgItem(dialog, listId));
         ASSERT_NE(list, nullptr);
         // An editor open on a row is closed first, so that its own text cannot be committed over
         // the values set below.
         list->CloseEditor();
         // The last row takes the new pair. The property found there is the right-hand column and
         // its partner the left-hand one, hence left goes to GetPartner().
         IProperty *row = list->GetPropertyAt(list->GetCount() - 1);
         ASSERT_NE(row, nullptr);
         VARIANT l = MakeStringVariant(left), r = MakeStringVariant(right);
         list->SetPropertyValue(row->GetPartner(), &l);
         list->SetPropertyValue(row, &r);
         VariantClear(&l);
         VariantClear(&r);
         PlatWnd_Send(PlatWnd_GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
      };
   }
   /*
    * The three edits of the golden runs: the guest command to a guest
    * path (its dialog confirmed), a pair through the copy files dialog,
    * the post-debug termination mode.
    */
   void EditThreePages(CConfigDlg &dlg)
   {
      // Replaces the guest command dialog with one that is confirmed at once with a fixed path. It
      // stays in place until the services are reset in TearDown.
      ConfigPages_Services().editGuestCommand = [](PlatHwnd, std::u16string *path) -> intptr_t {
         *path = u"C:\\guest\\app.exe";
         return IDOK;
      };
      CGeneralProps &general = dlg.GeneralPage();
      // With the default command on show the row offers the default at 0 and the guest path at 1,
      // so 1 calls the service above.
      Choose(general, general.RunModeItem(), 1);
      ShowPage(dlg, 1);
      auto &pre = static_cast<CPreDebugProps &>(*dlg.Page(1));
      // Set before Browse, since the pair dialog runs inside that call, and cleared after it so
      // that later windows are not filled in by mistake.
      nested_ = FillPairDialog(IDC_COPY_LIST, u"/host/app.dll", u"C:\\bin");
      Browse(pre, pre.CopyFilesItem());
      nested_ = nullptr;
      ShowPage(dlg, 2);
      auto &post = static_cast<CPostDebugProps &>(*dlg.Page(2));
      // Starting from the fixture's "No operation", option 1 is the one stored as "Shutdown". The
      // position depends on the mode loaded, as TerminationModesAndThePostRecordPageProperties
      // shows.
      Choose(post, post.TermModeItem(), 1);
   }

   // Shared by the fixture and every dialog it runs. Each Run gets pointers to these two, so they
   // have to outlive the dialog.
   CConfigMgr manager_;
   CPrefMgr prefs_;
   std::string project_, idc_;
   // Points to a dialog on Run's stack and is null outside Run.
   CConfigDlg *dialog_ = nullptr;
   std::function<void(CConfigDlg &)> script_;
   // The script for dialogs opened from the one under test. It remains set until the test clears
   // it, and so applies to every further nested window.
   std::function<void(PlatHwnd)> nested_;
   int32_t pageIndex_ = -1;
   int answer_ = PLAT_IDOK;
   std::vector<std::string> asked_;
   std::u16string file_;
   std::vector<PlatOpenFileRequest> fileRequests_;
   PlatComPtr<IdeHostPane> pane_;
   PlatComPtr<IdeHostDte> dte_;
};



// Runs against two fixtures: the starting file and the expected result. A deliberate change to
// what an apply writes, or to how the file is laid out, needs the second fixture changed as well.
TEST_F(ConfigDlgTest, ApplyWritesTheThreeEditsIntoTheConfigurationOnShow)
{
   Load(ReadFixture("dialog-two.idc"));
   bool applyBefore = true, applyAfter = true, applyAfterSave = true;
   std::string written;
   EXPECT_EQ(Run(0, u"app",
                 [&](CConfigDlg &dlg) {
                    applyBefore = Enabled(dlg, IDC_CFG_APPLY);
                    EditThreePages(dlg);
                    applyAfter = Enabled(dlg, IDC_CFG_APPLY);
                    Click(dlg, IDC_CFG_APPLY);
                    applyAfterSave = Enabled(dlg, IDC_CFG_APPLY);
                    // Read inside the script, after Apply and before Cancel, so the text is the
                    // work of the apply alone.
                    written = TestSupport_ReadFile(idc_);
                    Click(dlg, IDCANCEL);
                 }),
             IDCANCEL);
   EXPECT_FALSE(applyBefore);
   EXPECT_TRUE(applyAfter);
   EXPECT_FALSE(applyAfterSave);
   // Compares the whole file, so an altered value elsewhere, a moved element or other white space
   // fails the test too.
   EXPECT_EQ(written, ReadFixture("dialog-two-applied.idc"));
   // Needs xmllint on the path of the machine running the tests; its exit status is 0 for
   // well-formed XML.
   EXPECT_EQ(system(("xmllint --noout '" + idc_ + "'").c_str()), 0);
   EXPECT_EQ(pageIndex_, 2);
}

TEST_F(ConfigDlgTest, AllConfigurationsTakeTheEditsAndKeepEveryOtherValue)
{
   Load(ReadFixture("dialog-two.idc"));
   EXPECT_EQ(Run(0, u"app",
                 [&](CConfigDlg &dlg) {
                    // The fixture has two configurations at 0 and 1, so the all-configurations
                    // entry is at 2.
                    ChooseConfig(dlg, IDC_CFGLIST, 2);
                    ASSERT_EQ(Shown(dlg, IDC_CFGLIST), LoadResourceString(IDS_ALL_CONFIGURATIONS));
                    ShowPage(dlg, 0);
                    EditThreePages(dlg);
                    // OK does the apply and closes the dialog in one step, unlike the preceding
                    // test, which applies and then cancels.
                    Click(dlg, IDOK);
                 }),
             IDOK);
   // Dropping the loaded configurations and reading the file again makes the checks below about
   // what was saved.
   manager_.Reset();
   ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
   for (const char16_t *name : {u"Debug", u"Release"}) {
      SCOPED_TRACE(HaldenUtf8(name));
      EXPECT_EQ(Prop(name, PROP_GUESTCOMMAND_REMOTE), u"C:\\guest\\app.exe");
      EXPECT_EQ(Prop(name, PROP_COPY_FILES_REMOTE), u"/host/app.dll=C:\\bin");
      EXPECT_EQ(Prop(name, PROP_TERM_MODE_REMOTE), u"Shutdown");
      // The monitor name was not edited and has to be unchanged in both configurations.
      EXPECT_EQ(Prop(name, PROP_MONITOR_NAME), u"Dervask");
   }
   // The pre-debug command line differs between the two: empty in Debug, "prepare.cmd" in Release.
   // An apply that wrote every row, not just the edited ones, would give both the same text.
   EXPECT_EQ(Prop(u"Debug", PROP_PREREMOTE_COMMAND_LINE), u"");
   EXPECT_EQ(Prop(u"Release", PROP_PREREMOTE_COMMAND_LINE), u"prepare.cmd");
   EXPECT_EQ(Prop(u"Release", PROP_HOST_SEARCH_PATH), u"/src");
}

// The command line is edited on Release and applied, then the termination mode is edited on all.
// If the mark of the first edit survived into the second apply, that apply would also write the
// command line, for which the two configurations hold different values.
TEST_F(ConfigDlgTest, AnEditInOneConfigurationIsNotBlankedByALaterApplyToAll)
{
   Load(ReadFixture("dialog-two.idc"));
   EXPECT_EQ(Run(2, u"app",
                 [&](CConfigDlg &dlg) {
                    ChooseConfig(dlg, IDC_CFGLIST, 1);   /* Release */
                    auto &post = static_cast<CPostDebugProps &>(*dlg.Page(2));
                    Type(post, post.CmdLineItem(), u"after.cmd", EN_UPDATE);
                    Click(dlg, IDC_CFG_APPLY);
                    // The apply just before left nothing pending, so this switch raises no save
                    // question.
                    ChooseConfig(dlg, IDC_CFGLIST, 2);   /* all */
                    Choose(post, post.TermModeItem(), 3);
                    Click(dlg, IDC_CFG_APPLY);
                    Click(dlg, IDCANCEL);
                 }),
             IDCANCEL);
   manager_.Reset();
   ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
   // Release keeps the text from the first apply and Debug its empty line, while both take
   // "Suspend" from the second: only the row edited in the common view was spread.
   EXPECT_EQ(Prop(u"Release", PROP_POSTREMOTE_COMMAND_LINE), u"after.cmd");
   EXPECT_EQ(Prop(u"Debug", PROP_POSTREMOTE_COMMAND_LINE), u"");
   EXPECT_EQ(Prop(u"Release", PROP_TERM_MODE_REMOTE), u"Suspend");
   EXPECT_EQ(Prop(u"Debug", PROP_TERM_MODE_REMOTE), u"Suspend");
}


/* A file of configurations with these names, each with nothing but defaults. */
std::string
Names(const std::vector<std::string> &names, const std::string &active)
{
   // Names are put into the XML as they are, so they must not contain characters that need
   // escaping, such as a quote or an ampersand.
   std::string text = "<Configurations active=\"" + active + "\">";
   for (const std::string &name : names) {
      text += "<Configuration name=\"" + name + "\"><InstanceToDebug val=\"n = 1\"/></Configuration>";
   }
   return text + "</Configurations>";
}

TEST_F(ConfigDlgTest, ListsInCodeUnitOrderAndTheTitleOfAProjectWithoutName)
{
   // The file order b, B, a differs from the expected one, and the active "a" stands last in the
   // file, so neither order nor selection can come right by just following the file.
   Load(Names({"b", "B", "a"}, "a"));
   std::vector<std::u16string> shown, active;
   std::u16string onShow, activeShown;
   std::string title;
   Run(0, u"", [&](CConfigDlg &dlg) {
      shown = Entries(dlg, IDC_CFGLIST);
      active = Entries(dlg, IDC_ACTIVE_CFGLIST);
      onShow = Shown(dlg, IDC_CFGLIST);
      activeShown = Shown(dlg, IDC_ACTIVE_CFGLIST);
      title = PlatWnd_GetText(dlg.m_hWnd);
      Click(dlg, IDCANCEL);
   });
   std::u16string all = LoadResourceString(IDS_ALL_CONFIGURATIONS);
   // Code-unit order puts upper case first: B is 0x42, a is 0x61, b is 0x62. An order that ignored
   // case would place a before B. The all-configurations entry follows the sorted names instead of
   // being sorted among them.
   EXPECT_EQ(shown, (std::vector<std::u16string>{u"B", u"a", u"b", all}));
   // The active list has no all-configurations entry, so its indexes match the other list only for
   // real configurations.
   EXPECT_EQ(active, (std::vector<std::u16string>{u"B", u"a", u"b"}));
   EXPECT_EQ(onShow, u"a");
   EXPECT_EQ(activeShown, u"a");
   // With an empty project name the title is built from string 555 with string 556 put in the
   // place of the name.
   EXPECT_EQ(title, HaldenUtf8(FormatResourceString(555, {LoadResourceString(556)})));
}

TEST_F(ConfigDlgTest, PageTreeSwitchesPagesAndMarksTheItemOnShow)
{
   Load(ReadFixture("dialog-two.idc"));
   Run(5, u"app", [&](CConfigDlg &dlg) {
      /* Opening on the page last shown, its item selected, the root open. */
      EXPECT_EQ(Selected(dlg), dlg.PageItem(5));
      // Checks every page, so a second page left visible behind the right one is found as well.
      for (int32_t i = 0; i < CONFIG_PAGE_COUNT; i++) {
         EXPECT_EQ(PlatWnd_IsVisible(dlg.Page(i)->m_hWnd), i == 5) << i;
      }
      EXPECT_EQ(ImageOf(dlg, dlg.RootItem()), TREE_IMAGE_OPEN);
      /* The pages stand right after the tree in the Tab order. */
      EXPECT_EQ(PlatWnd_GetWindow(dlg.Tree(), GW_HWNDNEXT), dlg.Page(0)->m_hWnd);
      // Together with the check above, this fixes where the run of pages starts and ends: page 0
      // follows the tree and page 6 comes just before the description title.
      EXPECT_EQ(PlatWnd_GetWindow(dlg.Page(6)->m_hWnd, GW_HWNDNEXT),
                PlatWnd_GetDlgItem(dlg.m_hWnd, IDC_DESC_TITLE));
      /* A group shows its first page and stays selected. */
      ClickItem(dlg, dlg.GroupItem(1));
      EXPECT_EQ(Selected(dlg), dlg.GroupItem(1));
      // The second group begins at page 3. Its first page is shown although the caret stays on the
      // group's own item.
      EXPECT_TRUE(PlatWnd_IsVisible(dlg.Page(3)->m_hWnd));
      EXPECT_FALSE(PlatWnd_IsVisible(dlg.Page(5)->m_hWnd));
      /* The root leaves the page and marks its item with the arrow. */
      ClickItem(dlg, dlg.RootItem());
      // The root has no page of its own, so page 3 stays visible. As the caret is then away from
      // that page's item, the arrow image is what tells the user which page is on show.
      EXPECT_TRUE(PlatWnd_IsVisible(dlg.Page(3)->m_hWnd));
      EXPECT_EQ(ImageOf(dlg, dlg.PageItem(3)), TREE_IMAGE_ARROW);
      ClickItem(dlg, dlg.PageItem(6));
      EXPECT_EQ(ImageOf(dlg, dlg.PageItem(3)), -1);
      EXPECT_TRUE(PlatWnd_IsVisible(dlg.Page(6)->m_hWnd));
      /* The page shown writes its row's name and description into the dialog. */
      EXPECT_EQ(PlatWnd_GetText(PlatWnd_GetDlgItem(dlg.m_hWnd, IDC_DESC_TITLE)), HaldenUtf8(LoadResourceString(531)));
      EXPECT_EQ(PlatWnd_GetText(PlatWnd_GetDlgItem(dlg.m_hWnd, IDC_DESC_TEXT)), HaldenUtf8(LoadResourceString(532)));
      /* Collapsing and expanding the root switch its image. */
      PlatWnd_Send(dlg.Tree(), TVM_EXPAND, TVE_COLLAPSE, static_cast<intptr_t>(dlg.RootItem()));
      EXPECT_EQ(ImageOf(dlg, dlg.RootItem()), TREE_IMAGE_CLOSED);
      PlatWnd_Send(dlg.Tree(), TVM_EXPAND, TVE_EXPAND, static_cast<intptr_t>(dlg.RootItem()));
      EXPECT_EQ(ImageOf(dlg, dlg.RootItem()), TREE_IMAGE_OPEN);
      /* The description title's font. */
      PlatLogFont lf;
      EXPECT_TRUE(PlatGdi_GetFontInfo(dlg.DescriptionFont(), &lf));
      // A negative lfHeight gives the height of the characters rather than of the cell, here 12
      // units; weight 700 is bold.
      EXPECT_EQ(lf.lfHeight, -12);
      EXPECT_EQ(lf.lfWeight, 700);
      EXPECT_EQ(dlg.NewButton().GetToolTipText(), LoadResourceString(126));
      EXPECT_EQ(dlg.EditButton().ImageOf(PlatBitmapButton::kPushed), 1);
      Click(dlg, IDCANCEL);
   });
   // The last page shown was 6. Collapsing and expanding the root afterwards changed only images,
   // not the remembered page.
   EXPECT_EQ(pageIndex_, 6);
}

TEST_F(ConfigDlgTest, ApplyFollowsTheChangesAndGivesTheFocusToOk)
{
   Load(ReadFixture("dialog-two.idc"));
   std::string original = TestSupport_ReadFile(idc_);
   Run(2, u"app", [&](CConfigDlg &dlg) {
      auto &post = static_cast<CPostDebugProps &>(*dlg.Page(2));
      Type(post, post.CmdLineItem(), u"after.cmd", EN_UPDATE);
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));
      // The focus is put on Apply on purpose: a successful apply disables that button, and the
      // focus must not stay on a disabled control, where the keyboard would have no effect.
      PlatWnd_SetFocus(PlatWnd_GetDlgItem(dlg.m_hWnd, IDC_CFG_APPLY));
      Click(dlg, IDC_CFG_APPLY);
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      EXPECT_EQ(PlatWnd_GetFocus(), PlatWnd_GetDlgItem(dlg.m_hWnd, IDOK));
      /* Another active configuration alone: Apply, and only "active" changes in the file. */
      std::string applied = TestSupport_ReadFile(idc_);
      ChooseConfig(dlg, IDC_ACTIVE_CFGLIST, 1);
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));
      Click(dlg, IDC_CFG_APPLY);
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      std::string expected = applied;
      // Builds the expected file from the one the first apply wrote. The 14 characters replaced
      // are the length of active="Debug", so any other difference in the file makes the comparison
      // fail.
      expected.replace(expected.find("active=\"Debug\""), 14, "active=\"Release\"");
      EXPECT_EQ(TestSupport_ReadFile(idc_), expected);
      Click(dlg, IDCANCEL);
   });
   // Confirms that the fixture held an empty post-debug command line, so typing "after.cmd" was a
   // real change.
   EXPECT_NE(original.find("<PostRemoteCommandLine val=\"\"/>"), std::string::npos);
}

TEST_F(ConfigDlgTest, PendingChangesAreOfferedBeforeAnotherConfigurationIsShown)
{
   // One row for each answer to the save question: what is on show afterwards, what the file holds
   // for Debug, and what Debug's row shows after going back to it.
   const struct {
      int answer;
      const char16_t *shownAfter;
      const char16_t *debugInFile;
      const char16_t *debugRowAfterReturn;
   } cases[] = {
      {PLAT_IDCANCEL, u"Debug", u"", u"after.cmd"},
      {PLAT_IDNO, u"Release", u"", u""},
      {PLAT_IDYES, u"Release", u"after.cmd", u"after.cmd"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.answer);
      Load(ReadFixture("dialog-two.idc"));
      answer_ = c.answer;
      asked_.clear();
      std::u16string shown, listed, rowAfter;
      Run(2, u"app", [&](CConfigDlg &dlg) {
         auto &post = static_cast<CPostDebugProps &>(*dlg.Page(2));
         Type(post, post.CmdLineItem(), u"after.cmd", EN_UPDATE);
         // Release is the next entry, so one key press raises the question. Cancel puts the list
         // back on Debug and ends the helper's loop.
         ChooseConfig(dlg, IDC_CFGLIST, 1);
         shown = dlg.CurrentConfig()->GetName();
         listed = Shown(dlg, IDC_CFGLIST);
         // Set for the way back, so that a question there would not be cancelled and hold up the
         // switch to Debug.
         answer_ = PLAT_IDNO;
         ChooseConfig(dlg, IDC_CFGLIST, 0);
         rowAfter = ValueOf(post.CmdLineItem());
         Click(dlg, IDCANCEL);
      });
      ASSERT_GE(asked_.size(), 1u);
      // The first question recorded must have string 133 as its caption and string 132 as its
      // text, joined in the way Answer does it.
      EXPECT_EQ(asked_[0], HaldenUtf8(LoadResourceString(133) + u": " + LoadResourceString(132)));
      EXPECT_EQ(shown, c.shownAfter);
      EXPECT_EQ(listed, c.shownAfter);
      // Reloading tells the file from memory. After Yes the file has "after.cmd"; after No or
      // Cancel it still has the empty line, whatever the configuration object held while the
      // dialog was open.
      manager_.Reset();
      ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
      EXPECT_EQ(Prop(u"Debug", PROP_POSTREMOTE_COMMAND_LINE), c.debugInFile);
      // The row after a return means something only where the dialog really left Debug. After
      // Cancel it never did, so the last column is not compared for that case.
      if (c.answer != PLAT_IDCANCEL) {
         EXPECT_EQ(rowAfter, c.debugRowAfterReturn);
      }
   }
}

TEST_F(ConfigDlgTest, NewAndEditButtons)
{
   Load(ReadFixture("dialog-two.idc"));
   // Static so that the service functions below can read it without capturing anything. The script
   // changes it between the two clicks on Edit.
   static std::u16string editAction;
   // Creates the configuration straight in the manager, as the real dialog's OK would, and reports
   // IDOK only if the manager returned one. The dialog then has to find the new entry and show it.
   ConfigPages_Services().newConfig = [](PlatHwnd, CConfigMgr *manager) -> intptr_t {
      return manager->AddConfig(u"Fresh", manager->GetActiveConfig(), true) != nullptr ? IDOK : IDCANCEL;
   };
   ConfigPages_Services().editConfigs = [](PlatHwnd, CConfigMgr *manager) -> intptr_t {
      if (editAction == u"rename") {
         manager->RenameConfig(manager->GetConfig(u"Release"), u"Shipping");
      } else {
         manager->RemoveConfig(u"Release");
      }
      return IDOK;
   };
   Run(0, u"app", [&](CConfigDlg &dlg) {
      Click(dlg, IDC_CFG_NEW);
      EXPECT_EQ(dlg.CurrentConfig()->GetName(), u"Fresh");
      EXPECT_EQ(Entries(dlg, IDC_ACTIVE_CFGLIST), (std::vector<std::u16string>{u"Debug", u"Fresh", u"Release"}));
      EXPECT_EQ(Shown(dlg, IDC_ACTIVE_CFGLIST), u"Fresh");
      // Fresh sorts between Debug and Release, so Release has moved from index 1 to 2.
      ChooseConfig(dlg, IDC_CFGLIST, 2);   /* Release */
      editAction = u"rename";
      Click(dlg, IDC_CFG_EDIT);
      // The configuration on show keeps its place under its new name.
      EXPECT_EQ(dlg.CurrentConfig()->GetName(), u"Shipping");
      EXPECT_EQ(Shown(dlg, IDC_CFGLIST), u"Shipping");
      EXPECT_EQ(Shown(dlg, IDC_ACTIVE_CFGLIST), u"Fresh") << "the active one, not the one on show";
      editAction = u"remove";
      // Renamed back directly in the manager because the remove branch looks for "Release" by
      // name.
      manager_.RenameConfig(manager_.GetConfig(u"Shipping"), u"Release");
      Click(dlg, IDC_CFG_EDIT);
      // When the editor removes the configuration on show, the dialog falls back to the active
      // one, here Fresh, and is not left pointing at the one that was removed.
      EXPECT_EQ(dlg.CurrentConfig(), manager_.GetActiveConfig());
      EXPECT_EQ(Shown(dlg, IDC_CFGLIST), u"Fresh");
      Click(dlg, IDCANCEL);
   });
}

TEST_F(ConfigDlgTest, InDebugModeEverythingCanBeLookedAtAndNothingChanged)
{
   Load(ReadFixture("dialog-two.idc"));
   // Set before Run, so the dialog finds the debug mode while it opens.
   dte_->mode = vsIDEModeDebug;
   std::u16string releasePre;
   EXPECT_EQ(Run(1, u"app",
                 [&](CConfigDlg &dlg) {
                    for (int32_t id : {static_cast<int32_t>(IDC_CFG_NEW), static_cast<int32_t>(IDC_CFG_EDIT), IDOK,
                                       static_cast<int32_t>(IDC_CFG_APPLY)}) {
                       EXPECT_FALSE(Enabled(dlg, id)) << id;
                    }
                    for (int32_t i = 0; i < CONFIG_PAGE_COUNT; i++) {
                       // The page window as a whole is disabled, which keeps input from all the
                       // rows on it without touching the rows one by one.
                       EXPECT_FALSE(PlatWnd_IsEnabled(dlg.Page(i)->m_hWnd)) << i;
                    }
                    // The configuration list stays usable in debug mode, and the value read below
                    // proves that the pages follow it.
                    ChooseConfig(dlg, IDC_CFGLIST, 1);
                    auto &pre = static_cast<CPreDebugProps &>(*dlg.Page(1));
                    releasePre = ValueOf(pre.CmdLineItem());
                    // Return would normally press the default button. With OK disabled it must not
                    // close the dialog, so the window has to be there still.
                    PlatInput_Key(VK_RETURN);
                    EXPECT_TRUE(PlatWnd_IsWindow(dlg.m_hWnd));
                    Click(dlg, IDCANCEL);
                 }),
             IDCANCEL);
   EXPECT_EQ(releasePre, u"prepare.cmd");
}


/* ---- The general pages -------------------------------------------------- */

class GeneralPageTest : public ConfigDlgTest {
protected:
   void SetUp() override
   {
      ConfigDlgTest::SetUp();
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      // The snapshot tree, failures and machine texts come from a test double looked up in a
      // loaded library. Without its handle the lookups below have nothing to search.
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      setTree_ = rux.Get<RuxImplDoubleSetSnapshotTreeFn>("RuxImplDouble_SetSnapshotTree");
      setFailure_ = rux.Get<RuxImplDoubleSetGuestFailureFn>("RuxImplDouble_SetGuestFailure");
      setText_ = rux.Get<RuxImplDoubleSetVMTextFn>("RuxImplDouble_SetVMText");
      ASSERT_TRUE(setTree_ && setFailure_ && setText_);
      // Gives the double's machines a UUID. The login test uses it as the key under which
      // credentials are stored and found again.
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, "56 4d aa");
      setTree_("");
      vms_ = root_.path() + "/vm";
      mkdir(vms_.c_str(), 0700);
   }
   // The double keeps what it was told from test to test. Its failure, tree and UUID are therefore
   // put back here, also for a test that stopped early on an ASSERT.
   void TearDown() override
   {
      setFailure_("RuxVM_OpenEx", RUX_OK);
      setTree_("");
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, nullptr);
      ConfigDlgTest::TearDown();
   }
   /* A configuration file whose Debug configuration has these values (tag, value). */
   void LoadWith(const std::vector<std::pair<std::string, std::string>> &values)
   {
      std::string text = ReadFixture("dialog-two.idc");
      size_t release = text.find("<Configuration name=\"Release\">");
      for (const auto &[tag, value] : values) {
         // The opening bracket and the attribute right after the tag keep a longer name that
         // contains this one from matching.
         std::string from = "<" + tag + " val=\"";
         size_t at = text.find(from);
         // Refuses a tag that is not found ahead of Release. A failed find returns npos, which is
         // larger than any position and so fails the same check.
         ASSERT_LT(at, release) << tag;
         size_t end = text.find('"', at + from.size());
         // Only the characters between the quotes are replaced. For RemoteVM the text searched for
         // is 15 characters long, so the value starts at at + 15 and ends before the next quote.
         // The new value goes in unescaped.
         text.replace(at + from.size(), end - at - from.size(), value);
      }
      Load(text);
   }
   // With make false the path is returned but no file is written, which is how a test gets a
   // machine that has vanished.
   std::string Vm(const std::string &name, bool make = true)
   {
      std::string path = vms_ + "/" + name;
      if (make) {
         TestSupport_WriteFile(path, "config");
      }
      return path;
   }
   std::u16string BrowseEntry() { return LoadResourceString(142); }
   // Reads the configuration property bound to the row, which may differ from what the row
   // displays: the default guest command, for instance, shows a translated caption but stores a
   // fixed text.
   std::u16string Property(CConfigDlg &dlg, IProperty *item)
   {
      (void)dlg;
      auto *prop = static_cast<CConfigProperty *>(item->GetBinding());
      return prop != nullptr ? prop->GetValue() : u"<unbound>";
   }

   RuxImplDoubleSetSnapshotTreeFn setTree_ = nullptr;
   RuxImplDoubleSetGuestFailureFn setFailure_ = nullptr;
   RuxImplDoubleSetVMTextFn setText_ = nullptr;
   std::string vms_;
};

TEST(HistoryEntryTest, CutsTheWholeEntryAndOneSeparator)
{
   // The entry may also occur inside others, as a prefix (a.qor in a.qor.bak) or as a tail (a.qor
   // in b\a.qor), and only a whole entry between separators counts. In "b\a.qor;a.qor;c" the match
   // is the middle entry, and one separator goes with it to leave "b\a.qor;c". The empty entry in
   // "x;;y;a" stays, and "xa;ay" has no whole "a", so nothing is cut.
   const struct {
      const char16_t *history, *entry, *after;
      bool cut;
   } cases[] = {
      {u"C:\\vm\\a.qor.bak;C:\\vm\\a.qor", u"C:\\vm\\a.qor", u"C:\\vm\\a.qor.bak", true},
      {u"C:\\vm\\a.qor;C:\\vm\\a.qor.bak", u"C:\\vm\\a.qor", u"C:\\vm\\a.qor.bak", true},
      {u"b\\a.qor;a.qor;c", u"a.qor", u"b\\a.qor;c", true},
      {u"x;;y;a", u"a", u"x;;y", true},
      {u"a", u"a", u"", true},
      {u"xa;ay", u"a", u"xa;ay", false},
   };
   for (const auto &c : cases) {
      std::u16string history = c.history;
      EXPECT_EQ(RemoveHistoryEntry(&history, c.entry), c.cut) << HaldenUtf8(c.history);
      EXPECT_EQ(history, c.after) << HaldenUtf8(c.history);
   }
}

TEST_F(GeneralPageTest, AVanishedHistoryEntryGoesAndThePreferencesAreSavedAtOnce)
{
   // The first name is the second with ".bak" added, so dropping the missing a.qor by a plain text
   // search would damage the entry of the file that exists.
   std::string bak = Vm("a.qor.bak"), gone = Vm("a.qor", false), other = Vm("b.qor");
   const struct {
      std::string history, after;
   } cases[] = {
      {bak + ";" + gone, bak},
      {bak + ";;" + other + ";" + gone, bak + ";;" + other},
      {gone + ";" + bak, bak},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.history);
      prefs_.SetPref(PREF_VMHISTORY, U16(c.history));
      Load(ReadFixture("dialog-two.idc"));
      std::vector<std::u16string> options;
      Run(0, u"app", [&](CConfigDlg &dlg) {
         options = Options(dlg.GeneralPage().VMItem());
         Click(dlg, IDCANCEL);
      });
      EXPECT_EQ(prefs_.GetPref(PREF_VMHISTORY), U16(c.after));
      // A second preference manager reads what was stored. The dialog was cancelled, so the
      // cleaned history must have been saved without waiting for an apply.
      CPrefMgr saved;
      ASSERT_EQ(saved.LoadPrefs(), S_OK);
      EXPECT_EQ(saved.GetPref(PREF_VMHISTORY), U16(c.after));
      // The browse entry is the last option after every clean-up.
      EXPECT_EQ(options.back(), BrowseEntry());
      EXPECT_EQ(std::count(options.begin(), options.end(), U16(gone)), 0);
   }
}

TEST_F(GeneralPageTest, TheMachineOfTheConfigurationJoinsTheHistory)
{
   std::string listed = Vm("listed.qor"), own = Vm("own.qor");
   prefs_.SetPref(PREF_VMHISTORY, U16(listed));
   LoadWith({{"RemoteVM", own}});
   std::vector<std::u16string> options;
   Run(0, u"app", [&](CConfigDlg &dlg) {
      options = Options(dlg.GeneralPage().VMItem());
      Click(dlg, IDCANCEL);
   });
   // The configuration's own machine goes in front of the listed one, and the same order is saved
   // as own;listed although the dialog was cancelled.
   EXPECT_EQ(options, (std::vector<std::u16string>{U16(own), U16(listed), BrowseEntry()}));
   CPrefMgr saved;
   ASSERT_EQ(saved.LoadPrefs(), S_OK);
   EXPECT_EQ(saved.GetPref(PREF_VMHISTORY), U16(own + ";" + listed));
}

TEST_F(GeneralPageTest, TheBrowseEntryAndTypedMachines)
{
   std::string own = Vm("own.qor"), fresh = Vm("fresh.qor");
   prefs_.SetPref(PREF_VMHISTORY, U16(own));
   LoadWith({{"RemoteVM", own}});
   Run(0, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.GeneralPage();
      /* A file already offered, in other letter case: selected, the history untouched. */
      std::string upper = own;
      for (char &ch : upper) {
         // toupper is defined only for values of unsigned char and EOF, so a plain char, which may
         // be negative, is converted first.
         ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      }
      file_ = U16(upper);
      // The history holds just the one machine, so the options are that machine at 0 and the
      // browse entry at 1.
      Choose(page, page.VMItem(), 1);
      EXPECT_EQ(fileRequests_.size(), 1u);
      // The chosen path matches the first option when letter case is ignored, so the selection
      // returns from the browse entry to 0. No second spelling is added, and as the value is
      // unchanged Apply stays off.
      EXPECT_EQ(PlatWnd_Send(page.VMItem()->GetEditorWindow(), CB_GETCURSEL, 0, 0), 0);
      EXPECT_EQ(prefs_.GetPref(PREF_VMHISTORY), U16(own));
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      /* Typing the browse entry opens the file dialog; a new file joins the options and the history. */
      file_ = U16(fresh);
      Type(page, page.VMItem(), BrowseEntry(), CBN_EDITCHANGE);
      EXPECT_EQ(fileRequests_.size(), 2u);
      // The new machine is placed first among the options and first in the history, ahead of the
      // one already there.
      EXPECT_EQ(Options(page.VMItem())[0], U16(fresh));
      EXPECT_EQ(prefs_.GetPref(PREF_VMHISTORY), U16(fresh + ";" + own));
      EXPECT_EQ(page.GetVMPath(), U16(fresh));
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));
      /* A typed path of no file stores nothing. */
      std::u16string before = Property(dlg, page.VMItem());
      // none.qor was never created. Both the bound property and the page's machine path have to
      // remain at the last accepted file.
      Type(page, page.VMItem(), U16(vms_ + "/none.qor"), CBN_KILLFOCUS);
      EXPECT_EQ(Property(dlg, page.VMItem()), before);
      EXPECT_EQ(page.GetVMPath(), U16(fresh));
      Click(dlg, IDCANCEL);
   });
}

TEST_F(GeneralPageTest, GuestCommandChoicesAndTheResetOnAnotherMachine)
{
   std::string one = Vm("one.qor"), two = Vm("two.qor");
   prefs_.SetPref(PREF_VMHISTORY, U16(one + ";" + two));
   LoadWith({{"RemoteVM", one}});
   static intptr_t guestAnswer = IDOK;
   ConfigPages_Services().editGuestCommand = [](PlatHwnd, std::u16string *path) -> intptr_t {
      *path = u"C:\\tools\\run.exe";
      // The path is filled in even when the answer is IDCANCEL, so the first choice below proves
      // that the page looks at the result before it takes the text.
      return guestAnswer;
   };
   std::u16string defaultChoice = LoadResourceString(233), guestChoice = LoadResourceString(232);
   Run(0, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.GeneralPage();
      EXPECT_EQ(ValueOf(page.RunModeItem()), defaultChoice);
      guestAnswer = IDCANCEL;
      Choose(page, page.RunModeItem(), 1);
      EXPECT_EQ(ValueOf(page.RunModeItem()), defaultChoice);
      guestAnswer = IDOK;
      Choose(page, page.RunModeItem(), 1);
      EXPECT_EQ(ValueOf(page.RunModeItem()), u"C:\\tools\\run.exe");
      // Once a path is stored it is listed first and moves the fixed choices down by one. Index 1
      // then means the default command, while in the two-entry list it means the guest path, so
      // the same index is chosen several times below with different effects.
      EXPECT_EQ(Options(page.RunModeItem()),
                (std::vector<std::u16string>{u"C:\\tools\\run.exe", defaultChoice, guestChoice}));
      Choose(page, page.RunModeItem(), 1);   /* the default choice: the path goes */
      EXPECT_EQ(ValueOf(page.RunModeItem()), defaultChoice);
      EXPECT_EQ(Options(page.RunModeItem()), (std::vector<std::u16string>{defaultChoice, guestChoice}));
      Choose(page, page.RunModeItem(), 1);
      // The apply clears the mark of the guest command, so the mark checked after the change of
      // machine can come only from that change.
      Click(dlg, IDC_CFG_APPLY);
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      /* Another machine while the guest command is a path: back to the default, marked, Apply on. */
      Choose(page, page.VMItem(), 1);
      EXPECT_EQ(page.GetVMPath(), U16(two));
      EXPECT_EQ(ValueOf(page.RunModeItem()), defaultChoice);
      auto *prop = static_cast<CConfigProperty *>(page.RunModeItem()->GetBinding());
      EXPECT_TRUE(prop->IsModified());
      // The row shows the caption from string 233, but the property holds the fixed text
      // STR_GUESTCMD_SHARED, which does not depend on the language of the resources.
      EXPECT_EQ(prop->GetValue(), STR_GUESTCMD_SHARED);
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));
      Click(dlg, IDOK);
   });
   manager_.Reset();
   ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
   EXPECT_EQ(Prop(u"Debug", PROP_GUESTCOMMAND_REMOTE), STR_GUESTCMD_SHARED);
   EXPECT_EQ(Prop(u"Debug", PROP_REMOTE_VM), U16(two));
}

TEST_F(GeneralPageTest, RefusedMonitorAndSharedFoldersTextsArePutBack)
{
   std::string monitor = Vm("monitor.exe");
   Load(ReadFixture("dialog-two.idc"));
   Run(0, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.GeneralPage();
      Type(page, page.DebugMonitorItem(), U16(vms_ + "/none.exe"), EN_UPDATE);
      // The file does not exist, so the editor gets its former text back, not just the property.
      // Otherwise the user would see a path that is not the one in use.
      EXPECT_EQ(WindowText16(page.DebugMonitorItem()->GetEditorWindow()), u"/ide/monitor/msvsmon.exe");
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      Type(page, page.DebugMonitorItem(), U16(monitor), EN_UPDATE);
      EXPECT_EQ(ValueOf(page.DebugMonitorItem()), U16(monitor));
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));

      // The asterisk makes the share name unacceptable. The editor and the value both go back to
      // empty, and the message checked at the end, string 317, names the refused share in the
      // output pane.
      Type(page, page.SharedFoldersItem(), u"sh*re=/src", EN_UPDATE);
      EXPECT_EQ(WindowText16(page.SharedFoldersItem()->GetEditorWindow()), u"");
      EXPECT_EQ(ValueOf(page.SharedFoldersItem()), u"");
      Type(page, page.SharedFoldersItem(), u"src=/src;", EN_UPDATE);
      EXPECT_EQ(ValueOf(page.SharedFoldersItem()), u"src=/src;");
      /* The browse button runs the shared folders dialog; its OK gives the row its text. */
      nested_ = FillPairDialog(IDC_SHARE_LIST, u"docs", u"/home/docs");
      Browse(page, page.SharedFoldersItem());
      nested_ = nullptr;
      // The value already ends in a separator, and the dialog's pair is joined on without a second
      // one.
      EXPECT_EQ(ValueOf(page.SharedFoldersItem()), u"src=/src;docs=/home/docs");
      Click(dlg, IDCANCEL);
   });
   EXPECT_NE(pane_->Text().find(FormatResourceString(317, {u"sh*re"})), std::u16string::npos);
}

TEST_F(GeneralPageTest, TheGuestLoginRow)
{
   std::string own = Vm("own.qor");
   prefs_.SetPref(PREF_VMHISTORY, U16(own));
   LoadWith({{"RemoteVM", own}});
   // Replaces the credentials dialog; it hands back only a user name and reports success by
   // returning true.
   ConfigPages_Services().setGuestCredentials = [](PlatHwnd, const std::u16string &, const std::u16string &,
                                                   std::u16string *userName) {
      *userName = u"alice";
      return true;
   };
   Run(0, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.GeneralPage();
      EXPECT_EQ(ValueOf(page.CredentialsItem()), LoadResourceString(539));
      Browse(page, page.CredentialsItem());
      std::u16string login = LoadResourceString(538);
      // The row's text is string 538 with the user name in place of its %s, two characters.
      login.replace(login.find(u"%s"), 2, u"alice");
      EXPECT_EQ(ValueOf(page.CredentialsItem()), login);
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY)) << "the login is not part of the configuration";

      /* Stored credentials of the machine show when the page is shown again. */
      RuxHandle vm = 0;
      // The machine is opened only to learn its UUID, under which the credentials are saved. The
      // handle is released once they are stored.
      ASSERT_EQ(OpenVM(U16(own), &vm), RUX_OK);
      ASSERT_EQ(prefs_.SaveUserData(true, GetVMUuid(vm), ConfigPages_Services().encryptUserData(u"bob", u"pw")),
                S_OK);
      Rux_ReleaseHandle(vm);
      // Going to another page and back makes the general page look up the login again; saving the
      // credentials alone does not reach the open row.
      ShowPage(dlg, 1);
      ShowPage(dlg, 0);
      login = LoadResourceString(538);
      login.replace(login.find(u"%s"), 2, u"bob");
      EXPECT_EQ(ValueOf(page.CredentialsItem()), login);

      /* A machine that cannot be opened. */
      setFailure_("RuxVM_OpenEx", RUX_E_FAIL);
      // Makes opening a machine fail from here on, until TearDown sets the result back to RUX_OK.
      // The row then shows string 539, the text for no login, although credentials are stored.
      ShowPage(dlg, 1);
      ShowPage(dlg, 0);
      EXPECT_EQ(ValueOf(page.CredentialsItem()), LoadResourceString(539));
      Click(dlg, IDCANCEL);
   });
}


/* The replay page's rows by kind: edit rows (remote) or lists (local) for the machine and recording. */
bool
IsEdit(IProperty *item)
{
   // A null item also gives false, as dynamic_cast returns null for it.
   return dynamic_cast<CPropertyEditItem *>(item) != nullptr;
}

uint32_t
IdOf(IProperty *item)
{
   auto *prop = static_cast<CConfigProperty *>(item->GetBinding());
   // 999 stands for a row without a binding, so a comparison with a real property id fails instead
   // of reading through a null pointer.
   return prop != nullptr ? prop->GetId() : 999;
}

TEST_F(GeneralPageTest, RemoteReplaySwitchesTheRows)
{
   std::string vm = Vm("replay.qor");
   // The line describes one entry of the machine's snapshot tree, with fields separated by tabs.
   // The 1 in the fourth field makes it a recording; plain snapshots have 0 there.
   setTree_("0\tRec A\t\t1\t0\t0\n");
   LoadWith({{"ReplayVM", vm}, {"RecordingToReplay", "Rec A"}});
   Run(3, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.ReplayGeneralPage();
      EXPECT_FALSE(page.RemoteMachineItem()->IsPropertyEnabled());
      EXPECT_FALSE(page.RemotePasscodeItem()->IsPropertyEnabled());
      EXPECT_FALSE(IsEdit(page.VMItem()));
      Choose(page, page.RemoteFlagItem(), 1);
      EXPECT_TRUE(page.IsRemoteReplay());
      EXPECT_TRUE(page.RemoteMachineItem()->IsPropertyEnabled());
      EXPECT_TRUE(page.RemotePasscodeItem()->IsPropertyEnabled());
      EXPECT_FALSE(page.RunModeItem()->IsPropertyEnabled());
      EXPECT_FALSE(page.SharedFoldersItem()->IsPropertyEnabled());
      EXPECT_FALSE(page.CredentialsItem()->IsPropertyEnabled());
      // The machine row was a list before the switch and is an edit row after it, so it is another
      // object. Rows are fetched from the page anew after each switch; a pointer kept from before
      // would not be the row in the grid.
      EXPECT_TRUE(IsEdit(page.VMItem()));
      EXPECT_TRUE(IsEdit(page.RecordingItem()));
      // Remote and local replay use separate properties for the machine and the recording, so
      // switching to and fro does not overwrite one with the other.
      EXPECT_EQ(IdOf(page.VMItem()), PROP_REMOTEREPLAY_VM);
      EXPECT_EQ(IdOf(page.RecordingItem()), PROP_REMOTERECORDINGTOREPLAY);
      // The replaced rows have to take the same places in the grid, 3 and 4; rows added at the end
      // would work but stand out of order.
      EXPECT_EQ(page.Grid().GetPropertyAt(3), page.VMItem());
      EXPECT_EQ(page.Grid().GetPropertyAt(4), page.RecordingItem());
      Choose(page, page.RemoteFlagItem(), 0);
      EXPECT_FALSE(IsEdit(page.VMItem()));
      EXPECT_FALSE(IsEdit(page.RecordingItem()));
      EXPECT_EQ(IdOf(page.VMItem()), PROP_REPLAY_VM);
      EXPECT_EQ(IdOf(page.RecordingItem()), PROP_RECORDINGTOREPLAY);
      EXPECT_TRUE(page.RunModeItem()->IsPropertyEnabled());
      EXPECT_EQ(page.Grid().GetPropertyAt(7), page.CredentialsItem());
      Click(dlg, IDCANCEL);
   });
}

TEST_F(GeneralPageTest, RecordingsOfTheReplayMachine)
{
   std::string vm = Vm("replay.qor");
   // A tree without recordings shows string 375. A stored "Rec Z" that is not in the tree is
   // replaced by the first recording, "Rec A". Both count as changes and turn Apply on as soon as
   // the dialog opens. "rec b" matches "Rec B" with case ignored, so it is kept as stored and
   // nothing is marked. In each case only Base, which is no recording, ends up among the
   // snapshots.
   const struct {
      const char *tree;
      const char *stored;
      std::u16string shown;
      bool marked;
      std::vector<std::u16string> snapshots;
   } cases[] = {
      {"0\tBase\t\t0\t0\t0\n", "", LoadResourceString(375), true, {u"Base"}},
      {"0\tBase\t\t0\t0\t0\n1\tRec A\t\t1\t0\t0\n1\tRec B\t\t1\t0\t0\n", "Rec Z", u"Rec A", true, {u"Base"}},
      {"0\tBase\t\t0\t0\t0\n1\tRec A\t\t1\t0\t0\n1\tRec B\t\t1\t0\t0\n", "rec b", u"rec b", false, {u"Base"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.stored);
      setTree_(c.tree);
      LoadWith({{"ReplayVM", vm}, {"RecordingToReplay", c.stored}});
      Run(3, u"app", [&](CConfigDlg &dlg) {
         CGeneralProps &page = dlg.ReplayGeneralPage();
         EXPECT_EQ(ValueOf(page.RecordingItem()), c.shown);
         EXPECT_EQ(static_cast<CConfigProperty *>(page.RecordingItem()->GetBinding())->IsModified(), c.marked);
         EXPECT_EQ(Enabled(dlg, IDC_CFG_APPLY), c.marked);
         EXPECT_EQ(page.m_snapshots, c.snapshots);
         Click(dlg, IDCANCEL);
      });
   }
}

TEST_F(GeneralPageTest, ThePasscodeIsShownMaskedAndStoredProtectedOnlyWhenChanged)
{
   Load(ReadFixture("dialog-two.idc"));
   // The stored form holds a user name and a password together. The passcode has no user, so that
   // part is empty, and the page must read the password part only.
   std::u16string sealed = ConfigPages_Services().encryptUserData(u"", u"secret");
   manager_.GetConfig(u"Debug")->GetPropById(PROP_REMOTEREPLAY_CREDENTIALS)->SetValue(sealed);
   manager_.SaveConfig(manager_.GetConfig(u"Debug"));
   Run(3, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.ReplayGeneralPage();
      auto *passcode = dynamic_cast<CPropertyEditItem *>(page.RemotePasscodeItem());
      ASSERT_NE(passcode, nullptr);
      EXPECT_TRUE(passcode->IsMasked());
      EXPECT_EQ(page.RemotePasscode(), u"secret");
      /* An apply of another row leaves the stored form as it was. */
      Choose(page, page.RemoteFlagItem(), 1);
      Click(dlg, IDC_CFG_APPLY);
      // Compares the protected text itself, so even protecting the same passcode again with a
      // different result would fail here.
      EXPECT_EQ(Prop(u"Debug", PROP_REMOTEREPLAY_CREDENTIALS), sealed);
      Type(page, page.RemotePasscodeItem(), u"other", EN_UPDATE);
      Click(dlg, IDC_CFG_APPLY);
      Click(dlg, IDCANCEL);
   });
   manager_.Reset();
   ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
   std::u16string stored = Prop(u"Debug", PROP_REMOTEREPLAY_CREDENTIALS), user, password;
   // The new passcode must not be found as plain text in the stored value, yet the service must
   // get it back from there along with the empty user name.
   EXPECT_EQ(stored.find(u"other"), std::u16string::npos);
   ASSERT_TRUE(ConfigPages_Services().decryptUserData(stored, &user, &password));
   EXPECT_EQ(password, u"other");
   EXPECT_EQ(user, u"");
   EXPECT_EQ(Prop(u"Debug", PROP_REMOTEREPLAY_FLAG), u"Remote");
   EXPECT_EQ(TestSupport_ReadFile(idc_).find("secret"), std::string::npos);
}

TEST_F(GeneralPageTest, RemoteIsStoredInEnglishUnderASatellite)
{
   Load(ReadFixture("dialog-two.idc"));
   PlatModule satellite = PlatDynLib_Load(HALDEN_SATELLITE);
   ASSERT_NE(satellite, nullptr);
   // From here on strings are loaded from the satellite, so the rows show translated captions
   // while the dialog runs.
   HaldenModule_Get()->SetResourceInstance(satellite);
   std::u16string shownBefore, shownAfter;
   Run(3, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &page = dlg.ReplayGeneralPage();
      shownBefore = ValueOf(page.RemoteFlagItem());
      Choose(page, page.RemoteFlagItem(), 1);
      shownAfter = ValueOf(page.RemoteFlagItem());
      EXPECT_TRUE(page.IsRemoteReplay());
      Click(dlg, IDOK);
   });
   // The module's own resources are put back before the library is freed; in the other order a
   // string lookup could reach an unloaded module. The captions were copied during the run and can
   // be compared afterwards.
   HaldenModule_Get()->SetResourceInstance(HaldenModule_Get()->GetModuleInstance());
   PlatDynLib_Free(satellite);
   EXPECT_EQ(shownBefore, u"このホスト");
   EXPECT_EQ(shownAfter, u"リモート マシン");
   // The translated choice must not reach the file, since a reader using another language would
   // not recognise it.
   EXPECT_NE(TestSupport_ReadFile(idc_).find("<RemoteReplayFlag val=\"Remote\"/>"), std::string::npos);
}

/* ---- Pre-debug, post-debug and replay advanced ------------------------------ */

TEST_F(GeneralPageTest, StartModeAndBaseSnapshot)
{
   std::string first = Vm("first.qor"), second = Vm("second.qor");
   prefs_.SetPref(PREF_VMHISTORY_REPLAY, U16(first + ";" + second));
   setTree_("0\tClean\t\t0\t0\t0\n");
   LoadWith({{"StartMode", "yes"}, {"ReplayVM", first}, {"BaseSnapshotForRecording", ""}});
   // Set only in the manager's memory, on top of the empty value in the file, so that the record
   // page has a stored snapshot to look for.
   manager_.GetConfig(u"Debug")->GetPropById(PROP_BASE_SNAPSHOT_FOR_RECORDING)->SetValue(u"Clean");
   Run(1, u"app", [&](CConfigDlg &dlg) {
      auto &pre = static_cast<CPreDebugProps &>(*dlg.Page(1));
      EXPECT_EQ(ValueOf(pre.StartItem()), LoadResourceString(143));
      auto &record = static_cast<CPreDebugProps &>(*dlg.Page(4));
      // Page 4 is the same class as page 1 but lists the replay machine's snapshots after the
      // caption, string 503.
      EXPECT_EQ(Options(record.StartItem()), (std::vector<std::u16string>{LoadResourceString(503), u"Clean"}));
      EXPECT_EQ(ValueOf(record.StartItem()), u"Clean");
      /* Another replay machine without that snapshot: the caption stands in when the page shows again. */
      setTree_("0\tOther\t\t0\t0\t0\n");
      ShowPage(dlg, 3);
      CGeneralProps &replay = dlg.ReplayGeneralPage();
      Choose(replay, replay.VMItem(), 1);
      EXPECT_EQ(replay.GetVMPath(), U16(second));
      // The record page takes in the new machine's snapshots when it is shown. "Clean" is not
      // among them, so the caption takes its place.
      ShowPage(dlg, 4);
      EXPECT_EQ(Options(record.StartItem()), (std::vector<std::u16string>{LoadResourceString(503), u"Other"}));
      EXPECT_EQ(ValueOf(record.StartItem()), LoadResourceString(503));
      // The replacement reaches the property in memory as soon as the page is shown, without an
      // apply.
      EXPECT_EQ(Prop(u"Debug", PROP_BASE_SNAPSHOT_FOR_RECORDING), LoadResourceString(503));
      /* An empty base snapshot of another configuration shows the caption too. */
      ChooseConfig(dlg, IDC_CFGLIST, 1);
      EXPECT_EQ(ValueOf(record.StartItem()), LoadResourceString(503));
      Click(dlg, IDCANCEL);
   });
}

TEST_F(ConfigDlgTest, CopyFilesAndCommandLineTexts)
{
   Load(ReadFixture("dialog-two.idc"));
   // The cases run one after another on the same row, so the second column is the value left by
   // the last accepted text. A pair without a target, a wildcard and a text without an equals sign
   // are refused and leave "/host/a.dll=C:\bin"; the empty text is accepted and clears the row.
   const struct {
      const char16_t *typed;
      const char16_t *value;   /* the row's value after it */
   } copyCases[] = {
      {u"/host/a.dll=C:\\bin", u"/host/a.dll=C:\\bin"},
      {u"/host/b.dll=", u"/host/a.dll=C:\\bin"},
      {u"/host/*.dll=C:\\bin", u"/host/a.dll=C:\\bin"},
      {u"no pair", u"/host/a.dll=C:\\bin"},
      {u"", u""},
   };
   Run(1, u"app", [&](CConfigDlg &dlg) {
      auto &pre = static_cast<CPreDebugProps &>(*dlg.Page(1));
      for (const auto &c : copyCases) {
         Type(pre, pre.CopyFilesItem(), c.typed, EN_UPDATE);
         EXPECT_EQ(ValueOf(pre.CopyFilesItem()), c.value) << HaldenUtf8(c.typed);
         // The editor has to agree with the value too, so a refused text may not stay visible.
         EXPECT_EQ(WindowText16(pre.CopyFilesItem()->GetEditorWindow()), c.value) << HaldenUtf8(c.typed);
      }
      Click(dlg, IDC_CFG_APPLY);
      /* A change of letter case only is no change; clearing is one. */
      ChooseConfig(dlg, IDC_CFGLIST, 1);
      Type(pre, pre.CmdLineItem(), u"PREPARE.CMD", EN_UPDATE);
      // Release holds "prepare.cmd" and the typed text differs only in case, so the old spelling
      // stays and Apply remains off. The dialog's "Prepare.cmd" below is treated alike.
      EXPECT_EQ(ValueOf(pre.CmdLineItem()), u"prepare.cmd");
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      static const char16_t *edited = u"Prepare.cmd";
      ConfigPages_Services().editCommandLine = [](PlatHwnd, std::u16string *text) -> intptr_t {
         *text = edited;
         return IDOK;
      };
      Browse(pre, pre.CmdLineItem());
      EXPECT_FALSE(Enabled(dlg, IDC_CFG_APPLY));
      edited = u"";
      Browse(pre, pre.CmdLineItem());
      EXPECT_EQ(ValueOf(pre.CmdLineItem()), u"");
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));
      Click(dlg, IDOK);
   });
   manager_.Reset();
   ASSERT_EQ(manager_.LoadConfigs(U16(idc_)), S_OK);
   // The last accepted copy files text for Debug was the empty one, so that is what the apply
   // wrote.
   EXPECT_EQ(Prop(u"Debug", PROP_COPY_FILES_REMOTE), u"");
   EXPECT_EQ(Prop(u"Release", PROP_PREREMOTE_COMMAND_LINE), u"");
}

TEST_F(ConfigDlgTest, TerminationModesAndThePostRecordPageProperties)
{
   std::string text = ReadFixture("dialog-two.idc");
   // The first match is in Debug, which comes first in the file; 43 is the length of the element
   // replaced. The lower-case "shutdown" checks that a stored mode is recognised whatever its
   // letter case.
   text.replace(text.find("<TerminationModeRemote val=\"No operation\"/>"), 43,
                "<TerminationModeRemote val=\"shutdown\"/>");
   Load(text);
   std::string before;
   Run(2, u"app", [&](CConfigDlg &dlg) {
      auto &post = static_cast<CPostDebugProps &>(*dlg.Page(2));
      EXPECT_EQ(ValueOf(post.TermModeItem()), LoadResourceString(146));
      EXPECT_EQ(Options(post.TermModeItem()),
                (std::vector<std::u16string>{LoadResourceString(146), LoadResourceString(145),
                                             LoadResourceString(147), LoadResourceString(148)}));
      // With shutdown stored, string 146 leads the list, whereas from "No operation" shutdown is
      // at 1. Index 2 is the revert mode, which is written as "Revert to Parent Snapshot".
      Choose(post, post.TermModeItem(), 2);
      Click(dlg, IDC_CFG_APPLY);
      before = TestSupport_ReadFile(idc_);
      ShowPage(dlg, 5);
      auto &record = static_cast<CPostDebugProps &>(*dlg.Page(5));
      Type(record, record.CmdLineItem(), u"done.cmd", EN_KILLFOCUS);
      Choose(record, record.TermModeItem(), 1);
      Click(dlg, IDOK);
   });
   EXPECT_NE(before.find("<TerminationModeRemote val=\"Revert to Parent Snapshot\"/>"), std::string::npos);
   std::string expected = before;
   // Starts from the file after the first apply and changes just two elements, of 31 and 43
   // characters. Pages 2 and 5 share one class, so this also shows that each writes to its own
   // properties and leaves the other's alone.
   expected.replace(expected.find("<PostRecordCommandLine val=\"\"/>"), 31,
                    "<PostRecordCommandLine val=\"done.cmd\"/>");
   expected.replace(expected.find("<TerminationModeRecord val=\"No operation\"/>"), 43,
                    "<TerminationModeRecord val=\"Shutdown\"/>");
   EXPECT_EQ(TestSupport_ReadFile(idc_), expected);
}

TEST_F(ConfigDlgTest, TheInstanceToDebug)
{
   Load(ReadFixture("dialog-two.idc"));
   for (const char16_t *name : {u"Debug", u"Release"}) {
      // Empties the value in memory for both configurations, so that the row has no stored
      // instance to show.
      manager_.GetConfig(name)->GetPropById(PROP_INSTANCE_TO_DEBUG)->SetValue(u"");
   }
   static intptr_t instanceAnswer = IDCANCEL;
   // Returns digits even when the answer is IDCANCEL, and different ones for a process id and a
   // count, so that a mix-up of the two would show in the stored text.
   ConfigPages_Services().askInstance = [](PlatHwnd, bool processId, std::u16string *digits) -> intptr_t {
      *digits = processId ? u"42" : u"5";
      return instanceAnswer;
   };
   std::vector<std::u16string> stored;
   Run(6, u"app", [&](CConfigDlg &dlg) {
      auto &page = static_cast<CReplayAdvancedProps &>(*dlg.Page(6));
      EXPECT_EQ(ValueOf(page.InstanceItem()), u"n = 1");
      ChooseConfig(dlg, IDC_CFGLIST, 1);
      EXPECT_EQ(ValueOf(page.InstanceItem()), u"");
      /* The count with the dialog cancelled: the value stays, marked, Apply on. */
      Choose(page, page.InstanceItem(), 1);
      EXPECT_EQ(ValueOf(page.InstanceItem()), u"");
      EXPECT_TRUE(Enabled(dlg, IDC_CFG_APPLY));
      instanceAnswer = IDOK;
      // Option 1 asks for a count and stores "n = 5", 2 asks for a process id and stores "pid =
      // 42", and 0 stores the fixed text for asking later. Each is applied before the next, so
      // stored collects three separate results.
      for (intptr_t option : {1, 2, 0}) {
         Choose(page, page.InstanceItem(), option);
         Click(dlg, IDC_CFG_APPLY);
         stored.push_back(manager_.GetConfig(u"Release")->GetPropById(PROP_INSTANCE_TO_DEBUG)->GetValue());
      }
      /* Nothing changed: nothing written. */
      CConfiguration *debug = manager_.GetConfig(u"Debug");
      // The value is changed behind the pages' back, then each page is told to save into Debug. No
      // row has been edited since the last apply, so "n = 9" must survive; a page that wrote
      // unmarked rows would overwrite it.
      debug->GetPropById(PROP_INSTANCE_TO_DEBUG)->SetValue(u"n = 9");
      for (int32_t i = 0; i < CONFIG_PAGE_COUNT; i++) {
         EXPECT_EQ(dlg.Page(i)->SaveProperties(debug), S_OK) << i;
      }
      EXPECT_EQ(debug->GetPropById(PROP_INSTANCE_TO_DEBUG)->GetValue(), u"n = 9");
      Click(dlg, IDCANCEL);
   });
   EXPECT_EQ(stored, (std::vector<std::u16string>{u"n = 5", u"pid = 42", STR_INSTANCE_ASK}));
   // The stored text differs from the caption in string 533, so the check above cannot pass by
   // storing what the row displays.
   EXPECT_NE(LoadResourceString(533), STR_INSTANCE_ASK);
}


TEST_F(ConfigDlgTest, TheRowsAndButtonsOpenTheAddInsDialogs)
{
   Load(ReadFixture("dialog-two.idc"));
   std::vector<std::string> opened;
   // The services are the defaults here, so the real dialogs open. Each is noted by its title and
   // cancelled; without a script that closes them the run would not go on.
   nested_ = [&](PlatHwnd dialog) {
      opened.push_back(PlatWnd_GetText(dialog));
      PlatWnd_Send(PlatWnd_GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
   };
   std::u16string command, instance, guest;
   Run(0, u"app", [&](CConfigDlg &dlg) {
      CGeneralProps &general = dlg.GeneralPage();
      Choose(general, general.RunModeItem(), 1);   /* the guest command dialog */
      guest = ValueOf(general.RunModeItem());
      ShowPage(dlg, 2);
      auto &post = static_cast<CPostDebugProps &>(*dlg.Page(2));
      Browse(post, post.CmdLineItem());   /* the command-line dialog */
      command = ValueOf(post.CmdLineItem());
      ShowPage(dlg, 6);
      auto &advanced = static_cast<CReplayAdvancedProps &>(*dlg.Page(6));
      Choose(advanced, advanced.InstanceItem(), 2);   /* the process instance dialog */
      instance = ValueOf(advanced.InstanceItem());
      answer_ = PLAT_IDNO;   /* the cancelled choices count as edits: dropped */
      Click(dlg, IDC_CFG_NEW);   /* the new-configuration dialog */
      Click(dlg, IDCANCEL);
   });
   EXPECT_EQ(opened.size(), 4u) << ::testing::PrintToString(opened);
   // Cancelling leaves each row as it was: the default guest command, an empty command line and "n
   // = 1".
   EXPECT_EQ(guest, LoadResourceString(233));
   EXPECT_EQ(command, u"");
   EXPECT_EQ(instance, u"n = 1");
   // The cancelled new-configuration dialog added nothing, so only the fixture's two
   // configurations remain.
   EXPECT_EQ(manager_.GetConfigNames().size(), 2u);
}

}  // namespace
