/*
 * editConfigDlg_test.cpp --
 *
 *    The edit configuration dialog in scripted modal runs on a real
 *    configuration manager over a temporary configuration file: the
 *    list's order, when Remove is enabled, what removing selects and
 *    what it leaves in the file, and renaming: dropped without a
 *    question, refused as a duplicate, answered No or Yes (the file and
 *    its active configuration following).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "halden/configMgr.h"
#include "halden/configPage.h"
#include "halden/editConfigDlg.h"
#include "halden/haldenTestSupport.h"
#include "halden/propertyItems.h"
#include "platform/platDialog.h"
#include "platform/platListView.h"

namespace {

// Drives the dialog through real window messages and simulated input. Run stores a script and
// starts DoModal; the modal hook set in SetUp calls RunScript, which passes the dialog's window to
// the script, and the script ends the dialog itself with Close or Escape. Message boxes are
// answered from boxAnswer_ and recorded in Boxes(), while File() rereads the configuration file
// through a separate manager. Load has to come before Run, because the dialog shows what mgr_
// holds.
class EditConfigDlgTest : public HaldenTest {
protected:
   void SetUp() override
   {
      // The base set-up comes first: the log and the path under root_ rely on it.
      HaldenTest::SetUp();
      OpenLog();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
      path_ = TextFromUtf8(root_.path("project.idc").c_str());
      PlatDlg_SetModalScript(&EditConfigDlgTest::RunScript, this);
   }
   void TearDown() override
   {
      // The hook holds a pointer to this fixture, so it is removed before the fixture goes away; a
      // later modal run would otherwise call into a dead object.
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatInput_Pump();
      CloseLog();
      HaldenTest::TearDown();
   }
   /* A manager over a fresh file with the configurations named, in order; the first is active. */
   void Load(std::initializer_list<const char16_t *> names)
   {
      // A failed ASSERT in a helper returns from the helper alone, so the test body would still go
      // on after it.
      ASSERT_EQ(mgr_.LoadConfigs(path_), S_OK);   /* makes "Default" */
      // A leading "Default" is skipped because LoadConfigs has already made it: {Default, Release}
      // adds just Release.
      bool first = true;
      for (const char16_t *name : names) {
         if (first && std::u16string(name) == u"Default") {
            first = false;
            continue;
         }
         ASSERT_NE(mgr_.AddConfig(name, nullptr, false), nullptr);
         first = false;
      }
      ASSERT_EQ(mgr_.SaveConfigs(), S_OK);
   }
   /* What the file holds, as a fresh manager reads it: "active: a b c". */
   std::string File()
   {
      // A second manager sees what was written to disk, so a change made in mgr_'s memory but not
      // saved would show up as a difference.
      CConfigMgr reader;
      if (reader.LoadConfigs(path_) != S_OK) {
         return "unreadable";
      }
      std::string out = HaldenUtf8(reader.GetActiveConfig() != nullptr ? reader.GetActiveConfig()->GetName() : u"-") + ":";
      for (const std::u16string &name : reader.GetConfigNames()) {
         out += " " + HaldenUtf8(name);
      }
      return out;
   }
   // DoModal returns after the script has finished, so scripts can capture the test's locals by
   // reference.
   intptr_t Run(std::function<void(PlatHwnd)> script)
   {
      script_ = std::move(script);
      CEditConfigDlg dialog(&mgr_);
      return dialog.DoModal(0);
   }
   // The hook takes a plain function and a context, hence the static member and the cast back.
   // Calling an empty std::function would throw, so that case is passed over.
   static void RunScript(void *context, PlatHwnd dialog)
   {
      auto *self = static_cast<EditConfigDlgTest *>(context);
      if (self->script_) {
         self->script_(dialog);
      }
   }
   static PlatHwnd List(PlatHwnd dialog) { return PlatWnd_GetDlgItem(dialog, IDC_CONFIG_LIST); }
   // Reads the labels from the control from the top down, so the order is checked along with the
   // names. The buffer holds 63 characters and a terminator, far more than the names used here.
   static std::vector<std::string> Labels(PlatHwnd dialog)
   {
      std::vector<std::string> out;
      intptr_t count = PlatWnd_Send(List(dialog), LVM_GETITEMCOUNT, 0, 0);
      for (intptr_t i = 0; i < count; i++) {
         char16_t text[64] = {};
         PlatLvItem item;
         item.pszText = text;
         item.cchTextMax = 64;
         PlatWnd_Send(List(dialog), LVM_GETITEMTEXTW, static_cast<uintptr_t>(i), reinterpret_cast<intptr_t>(&item));
         out.push_back(HaldenUtf8(text));
      }
      return out;
   }
   static intptr_t Selected(PlatHwnd dialog)
   {
      return PlatWnd_Send(List(dialog), LVM_GETNEXTITEM, static_cast<uintptr_t>(-1), LVNI_SELECTED);
   }
   static bool Enabled(PlatHwnd dialog, int32_t id)
   {
      return (PlatWnd_GetStyle(PlatWnd_GetDlgItem(dialog, id)) & WS_DISABLED) == 0;
   }
   // The pump delivers what the click has posted, so the next expectation sees its effects.
   static void Click(PlatHwnd dialog, int32_t id)
   {
      PlatWnd_Send(PlatWnd_GetDlgItem(dialog, id), BM_CLICK, 0, 0);
      PlatInput_Pump();
   }
   // Aims at the middle of a row 16 pixels high: row 2 is clicked at y = 2 * 16 + 8 = 40. This
   // holds while the list is not scrolled.
   static void Select(PlatHwnd dialog, intptr_t index)
   {
      PlatInput_Click(List(dialog), 10, static_cast<int32_t>(index) * 16 + 8);
   }
   /* Rename of the selected item, the text typed over the label, then Enter. */
   static void Rename(PlatHwnd dialog, const std::u16string &text)
   {
      // The focus check matters because Enter goes to the focused window: in the label editor it
      // ends the edit and leads to OnEndLabelEdit.
      Click(dialog, IDC_CONFIG_RENAME);
      PlatHwnd edit = static_cast<PlatHwnd>(PlatWnd_Send(List(dialog), LVM_GETEDITCONTROL, 0, 0));
      ASSERT_NE(edit, 0u);
      ASSERT_EQ(PlatWnd_GetFocus(), edit);
      SetWindowText16(edit, text);
      PlatInput_Key(VK_RETURN);
   }
   size_t Questions()
   {
      size_t n = 0;
      for (const HaldenShownBox &b : Boxes()) {
         // The Yes/No bit tells questions from error boxes, which Boxes() records as well.
         n += (b.type & PLAT_MB_YESNO) != 0 ? 1 : 0;
      }
      return n;
   }

   std::u16string path_;
   CConfigMgr mgr_;
   std::function<void(PlatHwnd)> script_;
};

TEST_F(EditConfigDlgTest, TheListIsTheManagersOrderReversedWithTheTopSelected)
{
   Load({u"Default", u"Release", u"Test"});
   EXPECT_EQ(Run([&](PlatHwnd dialog) {
                EXPECT_EQ(Labels(dialog), (std::vector<std::string>{"Test", "Release", "Default"}));
                EXPECT_EQ(Selected(dialog), 0);
                EXPECT_EQ(PlatWnd_Send(List(dialog), LVM_GETNEXTITEM, static_cast<uintptr_t>(-1), LVNI_FOCUSED), 0);
                EXPECT_EQ(PlatWnd_GetFocus(), List(dialog));
                // Text measures 6 pixels a character here, so "Name" gives 24 and the column is 39
                // wide.
                EXPECT_EQ(PlatWnd_Send(List(dialog), LVM_GETCOLUMNWIDTH, 0, 0), 4 * 6 + 15) << "\"Name\" and 15";
                EXPECT_TRUE(Enabled(dialog, IDC_CONFIG_REMOVE));
                EXPECT_TRUE(Enabled(dialog, IDC_CONFIG_RENAME));
                Click(dialog, IDOK);
             }),
             IDOK);
   /* The configuration dialog's edit button reaches it through the pages' services. */
   script_ = [&](PlatHwnd dialog) {
      EXPECT_EQ(PlatWnd_GetText(dialog), "Edit Configuration");
      PlatWnd_SetFocus(dialog);
      PlatInput_Key(VK_ESCAPE);
   };
   // This run creates its own dialog object, yet the same hook serves it, so the script is set
   // directly and Run is not used.
   EXPECT_EQ(ConfigPages_Services().editConfigs(0, &mgr_), IDCANCEL);
}

TEST_F(EditConfigDlgTest, WithOneConfigurationRemoveStaysDisabled)
{
   Load({u"Default"});
   Run([&](PlatHwnd dialog) {
      EXPECT_FALSE(Enabled(dialog, IDC_CONFIG_REMOVE));
      EXPECT_TRUE(Enabled(dialog, IDC_CONFIG_RENAME));
      // Index -1 addresses all rows at once; with the selected bit in the mask and not in the
      // state, the selection is cleared.
      PlatLvItem none;
      none.stateMask = LVIS_SELECTED;
      PlatWnd_Send(List(dialog), LVM_SETITEMSTATE, static_cast<uintptr_t>(-1), reinterpret_cast<intptr_t>(&none));
      EXPECT_FALSE(Enabled(dialog, IDC_CONFIG_REMOVE));
      EXPECT_FALSE(Enabled(dialog, IDC_CONFIG_RENAME)) << "nothing selected";
      Select(dialog, 0);
      EXPECT_FALSE(Enabled(dialog, IDC_CONFIG_REMOVE));
      EXPECT_TRUE(Enabled(dialog, IDC_CONFIG_RENAME));
      Click(dialog, IDOK);
   });
}

TEST_F(EditConfigDlgTest, RemovingSelectsTheTopAfterTheBottomAndElseTheItemMovedIn)
{
   Load({u"Default", u"Release", u"Test"});   /* shown Test, Release, Default */
   boxAnswer_ = PLAT_IDYES;
   std::vector<std::string> files;
   Run([&](PlatHwnd dialog) {
      Select(dialog, 2);
      Click(dialog, IDC_CONFIG_REMOVE);   /* the bottom: Default */
      EXPECT_EQ(Labels(dialog), (std::vector<std::string>{"Test", "Release"}));
      EXPECT_EQ(Selected(dialog), 0);
      // The file is read while the dialog is still open, which shows that a removal is written at
      // once and not on Close.
      files.push_back(File());
      Click(dialog, IDC_CONFIG_REMOVE);   /* the top: Test, Release moves in */
      EXPECT_EQ(Labels(dialog), std::vector<std::string>{"Release"});
      EXPECT_EQ(Selected(dialog), 0);
      EXPECT_FALSE(Enabled(dialog, IDC_CONFIG_REMOVE)) << "down to one";
      files.push_back(File());
      Click(dialog, IDOK);
   });
   // Default was the active configuration, so its removal makes Release active; removing Test
   // afterwards leaves the active one alone.
   EXPECT_EQ(files, (std::vector<std::string>{"Release: Release Test", "Release: Release"}));
   ASSERT_EQ(Questions(), 2u);
   EXPECT_EQ(Boxes()[0].text, HaldenUtf8(FormatResourceString(IDS_REMOVE_CONFIG_QUESTION, {u"Default"})));
   EXPECT_EQ(Boxes()[0].caption, HaldenUtf8(LoadResourceString(IDS_CONFIRM_CAPTION)));
}

TEST_F(EditConfigDlgTest, AnsweringNoToARemovalChangesNothing)
{
   Load({u"Default", u"Release"});
   // The top row, Release, is selected from the start, so the click asks about Release and No has
   // to keep it in both list and file.
   boxAnswer_ = PLAT_IDNO;
   Run([&](PlatHwnd dialog) {
      Click(dialog, IDC_CONFIG_REMOVE);
      EXPECT_EQ(Labels(dialog), (std::vector<std::string>{"Release", "Default"}));
      Click(dialog, IDOK);
   });
   EXPECT_EQ(File(), "Default: Default Release");
}

TEST_F(EditConfigDlgTest, RenamesThatAskNothing)
{
   struct Case {
      const char *name;
      std::u16string typed;
   };
   // The first case meets the comparison with the present name, the other two the test for empty
   // text after trimming.
   const Case cases[] = {{"same name", u"Release"}, {"empty", u""}, {"blanks", u" \t  "}};
   // Loaded once for the three cases, since none of them may change anything; a case that did
   // would also upset the next one.
   Load({u"Default", u"Release"});
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Run([&](PlatHwnd dialog) {
         Rename(dialog, c.typed);   /* item 0: Release */
         EXPECT_EQ(Labels(dialog), (std::vector<std::string>{"Release", "Default"}));
         Click(dialog, IDOK);
      });
      EXPECT_EQ(Boxes().size(), 0u);
      EXPECT_EQ(File(), "Default: Default Release");
   }
   /* Escape cancels the edit: nothing asked either. */
   Run([&](PlatHwnd dialog) {
      Click(dialog, IDC_CONFIG_RENAME);
      // The typed text goes to the label editor, and Escape ends that editor alone: the dialog is
      // still there for the click on Close.
      PlatInput_Type(u"Other");
      PlatInput_Key(VK_ESCAPE);
      EXPECT_EQ(Labels(dialog)[0], "Release");
      EXPECT_EQ(PlatWnd_Send(List(dialog), LVM_GETEDITCONTROL, 0, 0), 0) << "the editor is gone";
      Click(dialog, IDOK);
   });
   EXPECT_EQ(Boxes().size(), 0u);
}

TEST_F(EditConfigDlgTest, ANameAnotherConfigurationHasIsRefused)
{
   Load({u"Default", u"Release"});
   // Yes is prepared so that a rename question, if one came, would let the rename through; the
   // unchanged file therefore proves the duplicate check.
   boxAnswer_ = PLAT_IDYES;
   Run([&](PlatHwnd dialog) {
      Rename(dialog, u"Default");
      EXPECT_EQ(Labels(dialog), (std::vector<std::string>{"Release", "Default"}));
      Click(dialog, IDOK);
   });
   ASSERT_EQ(Boxes().size(), 1u);
   EXPECT_EQ(Boxes()[0].text, HaldenUtf8(FormatResourceString(IDS_CONFIG_NAME_TAKEN, {u"Default"})));
   // Error boxes carry string 137 as their caption, questions string 133.
   EXPECT_EQ(Boxes()[0].caption, HaldenUtf8(LoadResourceString(137)));
   EXPECT_EQ(Questions(), 0u);
   EXPECT_EQ(File(), "Default: Default Release");
}

TEST_F(EditConfigDlgTest, AcceptedRenamesReachTheListTheManagerAndTheFile)
{
   struct Case {
      const char *name;
      std::u16string typed;
      int answer;
      std::string label;   /* of the renamed item, afterwards */
      std::string file;
   };
   // Each case renames Default, the active configuration. The second shows that names differing in
   // case alone count as different, the third that a configuration does not clash with itself, the
   // last that the trimmed text is what gets stored.
   const Case cases[] = {
      {"No keeps the old name", u"Nightly", PLAT_IDNO, "Default", "Default: Default Release"},
      {"another's name in other case", u"release", PLAT_IDYES, "release", "release: release Release"},
      {"own name in other case", u"DEFAULT", PLAT_IDYES, "DEFAULT", "DEFAULT: DEFAULT Release"},
      {"blanks trimmed", u"  Nightly build\t", PLAT_IDYES, "Nightly build", "Nightly build: Nightly build Release"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The manager is emptied and the file deleted before Load, because the previous case has
      // left its renamed configuration in both.
      mgr_.Reset();
      remove(PlatCom_BstrToUtf8(path_.c_str()).c_str());   /* a fresh file each time */
      Load({u"Default", u"Release"});
      boxAnswer_ = c.answer;
      // Boxes() keeps growing over the cases, so the check is on the increase.
      size_t before = Boxes().size();
      Run([&](PlatHwnd dialog) {
         // The list is reversed: Release is row 0 and Default row 1.
         Select(dialog, 1);   /* Default, the active one */
         Rename(dialog, c.typed);
         EXPECT_EQ(Labels(dialog)[1], c.label);
         Click(dialog, IDOK);
      });
      ASSERT_EQ(Boxes().size(), before + 1) << "one question";
      EXPECT_EQ(mgr_.GetActiveConfig()->GetName(), TextFromUtf8(c.label.c_str()));
      EXPECT_EQ(File(), c.file);
   }
}

}  // namespace
