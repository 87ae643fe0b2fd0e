/*
 * shareFolderDlg_test.cpp --
 *
 *    The shared folders dialog in modal runs driven by scripts: the rows
 *    its text gives and the text OK writes back, rows with an empty
 *    member dropped, removing rows, the folder picker's start folder
 *    (empty, a file, a text too long for the picker's buffer), a picked
 *    folder and typed texts taken into the row, and Cancel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halden/configPage.h"
#include "halden/copyFileDlg.h"
#include "halden/haldenTestSupport.h"
#include "halden/propertyBrowse.h"
#include "halden/shareFolderDlg.h"
#include "platform/platDialog.h"
#include "platform/platResource.h"

namespace {

class ShareFolderDlgTest : public HaldenScriptedDialogTest<CShareFolderDlg> {
protected:
   void TearDown() override
   {
      HaldenScriptedDialogTest::TearDown();
      CopyFileDlg_AddResources();   /* the image strip a test removed */
   }
   static int32_t RowY(int32_t row) { return (row + 1) * 16 + 8; }   /* below the header */
   /* Opens the row's folder editor and presses its "..." button. */
   static void PressBrowse(CShareFolderDlg &dlg, int32_t row)
   {
      PlatInput_Click(dlg.List().m_hWnd, 160, RowY(row));
      auto *folder = static_cast<CPropertyBrowseItem *>(dlg.Rows()[static_cast<size_t>(row)].m_propRight);
      ASSERT_NE(folder->ButtonWindow(), nullptr);
      PlatWnd_Send(folder->ButtonWindow()->m_button.m_hWnd, BM_CLICK, 0, 0);
      PlatInput_Pump();
   }
   static intptr_t Selection(CShareFolderDlg &dlg)
   {
      return PlatWnd_Send(dlg.List().m_hWnd, LB_GETCURSEL, 0, 0);
   }
   static std::u16string Value(IProperty *prop) { return CPairListDlg::ValueOf(prop); }
};

TEST_F(ShareFolderDlgTest, AnEmptyTextOpensOneEmptyRowWithTheNameEditorOpen)
{
   std::u16string text;
   size_t rows = 0;
   intptr_t selected = -2;
   bool nameEditor = false, folderEditor = true;
   std::u16string header;
   int32_t role = 0;
   EXPECT_EQ(Run(text,
                 [&](CShareFolderDlg &dlg) {
                    rows = dlg.Rows().size();
                    selected = Selection(dlg);
                    nameEditor = dlg.Rows()[0].m_propLeft->GetEditorWindow() != 0;
                    folderEditor = dlg.Rows()[0].m_propRight->GetEditorWindow() != 0;
                    role = dlg.Rows()[0].m_propRight->GetRole() * 100 + dlg.Rows()[0].m_propLeft->GetRole();
                    EXPECT_EQ(dlg.List().GetPropertyAt(0), dlg.Rows()[0].m_propRight);
                    EXPECT_EQ(dlg.AddButton().GetToolTipText(), LoadResourceString(151));
                    EXPECT_EQ(dlg.RemoveButton().ImageOf(PlatBitmapButton::kNormal), 2);
                    Click(dlg, IDOK);
                 }),
             IDOK);
   EXPECT_EQ(rows, 1u);
   EXPECT_EQ(selected, 1) << "the empty row, below the header";
   EXPECT_TRUE(nameEditor);
   EXPECT_FALSE(folderEditor);
   EXPECT_EQ(role, ROLE_PAIR_RIGHT_EDIT * 100 + ROLE_PAIR_LEFT_EDIT);
   EXPECT_EQ(text, u"");
}

TEST_F(ShareFolderDlgTest, TextsGiveTheirRowsAndOkWritesWhatIsWhole)
{
   struct Case {
      const char *name;
      std::u16string text;
      std::vector<std::pair<std::u16string, std::u16string>> rows;   /* before the empty row */
      std::u16string written;
   };
   const Case cases[] = {
      {"two shares", u"src=C:\\work\\src;doc=C:\\work\\doc",
       {{u"src", u"C:\\work\\src"}, {u"doc", u"C:\\work\\doc"}},
       u"src=C:\\work\\src;doc=C:\\work\\doc"},
      {"a closing ;", u"a=/srv/a;", {{u"a", u"/srv/a"}}, u"a=/srv/a"},
      {"= in the folder", u"a=b=c", {{u"a", u"b=c"}}, u"a=b=c"},
      {"empty", u"", {}, u""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::u16string text = c.text;
      std::vector<std::pair<std::u16string, std::u16string>> rows;
      Run(text, [&](CShareFolderDlg &dlg) {
         for (const PairRow &row : dlg.Rows()) {
            rows.emplace_back(Value(row.m_propLeft), Value(row.m_propRight));
         }
         Click(dlg, IDOK);
      });
      auto expected = c.rows;
      expected.emplace_back(u"", u"");
      EXPECT_EQ(rows, expected);
      EXPECT_EQ(text, c.written);
   }
}

TEST_F(ShareFolderDlgTest, RowsWithOneMemberEmptyAreDroppedOnOk)
{
   std::u16string text = u"a=/srv/a;b=/srv/b;c=/srv/c";
   Run(text, [&](CShareFolderDlg &dlg) {
      VARIANT empty = MakeStringVariant(u"");
      dlg.List().SetPropertyValue(dlg.Rows()[0].m_propRight, &empty);   /* a name, no folder */
      dlg.List().SetPropertyValue(dlg.Rows()[2].m_propLeft, &empty);    /* a folder, no name */
      VariantClear(&empty);
      Click(dlg, IDOK);
   });
   EXPECT_EQ(text, u"b=/srv/b");
}

TEST_F(ShareFolderDlgTest, RemovingTheLastRowSelectsTheRowAboveAndAMiddleOneNone)
{
   std::u16string text = u"a=/srv/a;b=/srv/b;c=/srv/c";
   intptr_t afterLast = -2, afterMiddle = -2;
   Run(text, [&](CShareFolderDlg &dlg) {
      Click(dlg, IDC_SHARE_REMOVE);   /* the empty row, selected */
      afterLast = Selection(dlg);
      dlg.List().SelectRow(1);
      Click(dlg, IDC_SHARE_REMOVE);
      afterMiddle = Selection(dlg);
      EXPECT_EQ(dlg.Rows().size(), 2u);
      Click(dlg, IDC_SHARE_REMOVE);   /* nothing selected: nothing happens */
      EXPECT_EQ(dlg.Rows().size(), 2u);
      Click(dlg, IDOK);
   });
   EXPECT_EQ(afterLast, 3) << "the row above (list index 3: c)";
   EXPECT_EQ(afterMiddle, -1);
   EXPECT_EQ(text, u"a=/srv/a;c=/srv/c");
}

TEST_F(ShareFolderDlgTest, TheFolderTextIsThePickersStartFolderWhateverItNames)
{
   std::string file = root_.path() + "/image.pqdk";
   TestSupport_WriteFile(file, "x");
   std::u16string fileText = PlatCom_Utf16FromUtf8(file.c_str());
   std::u16string text = u"a=/srv/folder;b=" + fileText;
   folderAnswer_ = {PlatFolderAnswer::FOLDER, u"/chosen"};
   Run(text, [&](CShareFolderDlg &dlg) {
      PressBrowse(dlg, 0);
      PressBrowse(dlg, 1);
      PressBrowse(dlg, 2);   /* the empty row */
      Click(dlg, IDOK);
   });
   ASSERT_EQ(folderRequests_.size(), 3u);
   EXPECT_EQ(folderRequests_[0].startSelection, u"/srv/folder");
   EXPECT_NE(folderRequests_[0].flags & BIF_RETURNONLYFSDIRS, 0u);
   EXPECT_TRUE(folderRequests_[1].startSelectionSet) << "a file is handed over too";
   EXPECT_EQ(folderRequests_[1].startSelection, fileText);
   EXPECT_TRUE(folderRequests_[2].startSelectionSet);
   EXPECT_EQ(folderRequests_[2].startSelection, u"");
   /* The empty row got a folder but has no name: left out. */
   EXPECT_EQ(text, u"a=/chosen;b=/chosen");
}

TEST_F(ShareFolderDlgTest, AFolderTooLongForThePickersBufferIsNotHandedOver)
{
   std::u16string longFolder = u"/" + std::u16string(299, u'f');
   std::u16string text = u"a=" + longFolder;
   Run(text, [&](CShareFolderDlg &dlg) {
      PressBrowse(dlg, 0);
      Click(dlg, IDCANCEL);
   });
   ASSERT_EQ(folderRequests_.size(), 1u);
   EXPECT_FALSE(folderRequests_[0].startSelectionSet);
   EXPECT_EQ(text, u"a=" + longFolder);
}

TEST_F(ShareFolderDlgTest, TypedNamesAndFoldersAreTakenIntoTheRow)
{
   std::u16string text;
   Run(text, [&](CShareFolderDlg &dlg) {
      /* The name cell's editor is open: type a name, then move to the folder cell. */
      PlatInput_Type(u"logs");
      PlatInput_Click(dlg.List().m_hWnd, 160, RowY(0));
      EXPECT_EQ(Value(dlg.Rows()[0].m_propLeft), u"logs");
      PlatHwnd editor = dlg.Rows()[0].m_propRight->GetEditorWindow();
      ASSERT_NE(editor, 0u);
      PlatInput_Type(u"/var/log");
      PlatInput_Click(dlg.List().m_hWnd, 20, RowY(0));
      EXPECT_EQ(Value(dlg.Rows()[0].m_propRight), u"/var/log");
      Click(dlg, IDOK);
   });
   EXPECT_EQ(text, u"logs=/var/log");
}

TEST_F(ShareFolderDlgTest, ADuplicateShareNameIsAcceptedAsTyped)
{
   std::u16string text = u"logs=/var/log";
   Run(text, [&](CShareFolderDlg &dlg) {
      PlatInput_Type(u"LOGS");   /* the new row's name editor is open */
      PlatInput_Click(dlg.List().m_hWnd, 160, RowY(1));
      PlatInput_Type(u"/srv/logs");
      PlatInput_Click(dlg.List().m_hWnd, 20, RowY(1));
      Click(dlg, IDOK);
   });
   EXPECT_EQ(text, u"logs=/var/log;LOGS=/srv/logs");
}

TEST_F(ShareFolderDlgTest, CancelAfterEditingLeavesTheCallersText)
{
   std::u16string text = u"a=/srv/a";
   folderAnswer_ = {PlatFolderAnswer::FOLDER, u"/other"};
   EXPECT_EQ(Run(text,
                 [&](CShareFolderDlg &dlg) {
                    PressBrowse(dlg, 0);
                    EXPECT_EQ(Value(dlg.Rows()[0].m_propRight), u"/other");
                    Click(dlg, IDC_SHARE_ADD);
                    EXPECT_EQ(dlg.Rows().size(), 3u);
                    Click(dlg, IDCANCEL);
                 }),
             IDCANCEL);
   EXPECT_EQ(text, u"a=/srv/a");
}

TEST_F(ShareFolderDlgTest, AMissingImageStripIsReportedUnderTheDialogsName)
{
   PlatResource_Remove(PlatResource_Id(2), PlatResource_Id(IDB_LIST_BUTTONS));
   std::u16string text = u"a=/srv/a";
   OpenLog();
   Run(text, [&](CShareFolderDlg &dlg) {
      EXPECT_EQ(dlg.Rows().size(), 0u);
      Click(dlg, IDCANCEL);
   });
   std::string log = LogText();
   EXPECT_NE(log.find("ERROR: m_btnImgList.Create("), std::string::npos) << log;
   EXPECT_NE(log.find("shareFolderDlg"), std::string::npos);
   CloseLog();
}

TEST_F(ShareFolderDlgTest, TheGeneralPageReachesThisDialogThroughItsServices)
{
   std::u16string list = u"a=/srv/a;b=";   /* the last pair is not whole */
   std::string caption;
   PlatDlg_SetModalScript(
      [](void *context, PlatHwnd dialog) {
         *static_cast<std::string *>(context) = PlatWnd_GetText(dialog);
         PlatWnd_Send(PlatWnd_GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
      },
      &caption);
   EXPECT_EQ(ConfigPages_Services().editSharedFolders(0, &list), IDOK);
   EXPECT_EQ(caption, "Shared Folders");
   EXPECT_EQ(list, u"a=/srv/a");
}

}  // namespace
