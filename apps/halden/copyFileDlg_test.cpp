/*
 * copyFileDlg_test.cpp --
 *
 *    The copy files dialog in modal runs driven by scripts: the rows its
 *    text gives and the text OK writes back, Cancel, the file dialog's
 *    several files, the folder picker's start folder, removing rows, a
 *    missing image strip, and host texts too long for the pickers'
 *    buffers.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halden/copyFileDlg.h"
#include "halden/haldenTestSupport.h"
#include "halden/propertyEditors.h"
#include "platform/platDialog.h"
#include "platform/platResource.h"
#include "testsupport/tempRoot.h"

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

std::string
MakeDir(const std::string &path)
{
   mkdir(path.c_str(), 0700);
   return path;
}

struct TextCase {
   const char *name;
   std::u16string text;
   Pairs pairs;
   std::u16string written;   /* by OK without a change */
};

TEST(CopyFilesTextTest, ReadsAndWritesPairs)
{
   const TextCase cases[] = {
      {"two pairs", u"a=b;c=d", {{u"a", u"b"}, {u"c", u"d"}}, u"a=b;c=d"},
      {"a closing ;", u"a=b;c=d;", {{u"a", u"b"}, {u"c", u"d"}}, u"a=b;c=d"},
      {"no =", u"abc", {}, u""},
      {"a leading =", u"=a=b", {{u"a", u"b"}}, u"a=b"},
      {"= in the guest", u"a=b=c", {{u"a", u"b=c"}}, u"a=b=c"},
      {"empty", u"", {}, u""},
   };
   for (const TextCase &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(CopyFiles_Read(c.text), c.pairs);
      EXPECT_EQ(CopyFiles_Write(c.pairs), c.written);
   }
   EXPECT_EQ(CopyFiles_Write({{u"a", u""}, {u"", u"b"}, {u"c", u"d"}}), u"c=d");
}

class CopyFileDlgTest : public HaldenScriptedDialogTest<CCopyFileDlg> {
protected:
   void SetUp() override
   {
      HaldenScriptedDialogTest::SetUp();
      PlatShell_SetOpenFileAnswerer(&CopyFileDlgTest::AnswerFiles, this);
   }
   void TearDown() override
   {
      PlatShell_SetOpenFileAnswerer(nullptr, nullptr);
      HaldenScriptedDialogTest::TearDown();
      CopyFileDlg_AddResources();
   }
   static std::vector<std::u16string> AnswerFiles(void *context, const PlatOpenFileRequest &request)
   {
      auto *self = static_cast<CopyFileDlgTest *>(context);
      self->fileRequests_.push_back(request);
      return self->files_;
   }
   /*
    * Chooses drop-down entry `entry` of the row's host editor as a user
    * does: the focus goes into the drop-down list first (the edit box
    * commits what it holds and the control opens a fresh editor), then
    * the entry is chosen with Enter in the fresh editor's list.
    */
   static void Choose(CCopyFileDlg &dlg, int32_t row, intptr_t entry)
   {
      /* A click on the row's host cell (list index row + 1, below the header). */
      PlatInput_Click(dlg.List().m_hWnd, 20, (row + 1) * 16 + 8);
      IProperty *host = dlg.Rows()[static_cast<size_t>(row)].m_propLeft;
      for (int step = 0; step < 2; step++) {
         auto *editor = static_cast<CPropertyListItem *>(host)->ListWindow();
         ASSERT_NE(editor, nullptr);
         PlatWnd_SetFocus(editor->DropList());
         PlatInput_Pump();
      }
      auto *editor = static_cast<CPropertyListItem *>(host)->ListWindow();
      ASSERT_NE(editor, nullptr);
      PlatWnd_Send(host->GetEditorWindow(), CB_SETCURSEL, static_cast<uintptr_t>(entry), 0);
      PlatWnd_Send(editor->DropList(), WM_KEYDOWN, VK_RETURN, 0);
      PlatInput_Pump();
   }
   static std::u16string HostOf(CCopyFileDlg &dlg, size_t row)
   {
      VARIANT v;
      VariantInit(&v);
      dlg.Rows()[row].m_propLeft->CopyValueTo(&v);
      std::u16string text = v.vt == VT_BSTR && v.bstrVal != nullptr ? v.bstrVal : u"";
      VariantClear(&v);
      return text;
   }

   std::vector<std::u16string> files_;
   std::vector<PlatOpenFileRequest> fileRequests_;
};

TEST_F(CopyFileDlgTest, RowsOfTheTextAndOkWritesThemBack)
{
   std::u16string text = u"a=b;c=d;";
   size_t rows = 0;
   int32_t count = 0, selected = -2;
   std::u16string secondHost;
   EXPECT_EQ(Run(text,
                 [&](CCopyFileDlg &dlg) {
                    rows = dlg.Rows().size();
                    count = dlg.List().GetCount();
                    selected = static_cast<int32_t>(PlatWnd_Send(dlg.List().m_hWnd, LB_GETCURSEL, 0, 0));
                    secondHost = HostOf(dlg, 1);
                    PlatInput_Key(VK_RETURN);   /* the OK button: the focused editor takes no Enter */
                    Click(dlg, IDOK);
                 }),
             IDOK);
   EXPECT_EQ(rows, 3u) << "two pairs and the empty row";
   EXPECT_EQ(count, 3);
   EXPECT_EQ(selected, 3) << "the empty row, below the header";
   EXPECT_EQ(secondHost, u"c");
   EXPECT_EQ(text, u"a=b;c=d");
}

TEST_F(CopyFileDlgTest, CancelLeavesTheCallersText)
{
   std::u16string text = u"a=b";
   EXPECT_EQ(Run(text,
                 [&](CCopyFileDlg &dlg) {
                    VARIANT v = MakeStringVariant(u"changed");
                    dlg.List().SetPropertyValue(dlg.Rows()[0].m_propLeft, &v);
                    VariantClear(&v);
                    Click(dlg, IDCANCEL);
                 }),
             IDCANCEL);
   EXPECT_EQ(text, u"a=b");
}

TEST_F(CopyFileDlgTest, ThreeFilesFromTheSecondRowFillItAndInsertTwoRows)
{
   std::string dir = MakeDir(root_.path() + "/picked");
   for (const char *name : {"one.pqsn", "two.pqsn", "three.pqsn"}) {
      TestSupport_WriteFile(dir + "/" + name, "x");
   }
   std::u16string folder = PlatCom_Utf16FromUtf8(dir.c_str());
   files_ = {folder + u"/one.pqsn", folder + u"/two.pqsn", folder + u"/three.pqsn"};
   std::u16string text = u"a=b;c=d";
   EXPECT_EQ(Run(text,
                 [&](CCopyFileDlg &dlg) {
                    Choose(dlg, 1, 2);   /* the file dialog's entry */
                    Click(dlg, IDOK);
                 }),
             IDOK);
   ASSERT_EQ(fileRequests_.size(), 1u);
   EXPECT_EQ(fileRequests_[0].initialFile, u"") << "c names no file";
   EXPECT_NE(fileRequests_[0].flags & OFN_ALLOWMULTISELECT, 0u);
   /* The new rows have empty guest cells and are not written. */
   EXPECT_EQ(text, u"a=b;" + folder + u"/one.pqsn=d");
}

TEST_F(CopyFileDlgTest, NewRowsOfSeveralFilesLieBelowTheRow)
{
   std::string dir = MakeDir(root_.path() + "/picked");
   std::u16string folder = PlatCom_Utf16FromUtf8(dir.c_str());
   files_ = {folder + u"/1", folder + u"/2", folder + u"/3"};
   std::u16string text = u"a=b;c=d;e=f";
   std::vector<std::u16string> hosts;
   Run(text, [&](CCopyFileDlg &dlg) {
      Choose(dlg, 1, 2);
      for (size_t i = 0; i < dlg.Rows().size(); i++) {
         hosts.push_back(HostOf(dlg, i));
         EXPECT_EQ(dlg.List().GetPropertyAt(static_cast<int32_t>(i)), dlg.Rows()[i].m_propRight);
      }
      Click(dlg, IDCANCEL);
   });
   EXPECT_EQ(hosts, (std::vector<std::u16string>{u"a", folder + u"/1", folder + u"/2",
                                                 folder + u"/3", u"e", u""}));
}

TEST_F(CopyFileDlgTest, FolderPickerStartsAtTheRowsFolderButNotAtAFile)
{
   std::string file = root_.path() + "/image.pqdk";
   TestSupport_WriteFile(file, "x");
   std::u16string text = u"/srv/folder=g;" + PlatCom_Utf16FromUtf8(file.c_str()) + u"=h";
   folderAnswer_ = {PlatFolderAnswer::FOLDER, u"/chosen"};
   int held = PlatShell_HeldIdLists();
   Run(text, [&](CCopyFileDlg &dlg) {
      Choose(dlg, 0, 1);
      Choose(dlg, 1, 1);
      Click(dlg, IDOK);
   });
   ASSERT_EQ(folderRequests_.size(), 2u);
   EXPECT_TRUE(folderRequests_[0].startSelectionSet);
   EXPECT_EQ(folderRequests_[0].startSelection, u"/srv/folder");
   EXPECT_NE(folderRequests_[0].flags & BIF_RETURNONLYFSDIRS, 0u);
   EXPECT_FALSE(folderRequests_[1].startSelectionSet) << "an existing file is no start folder";
   EXPECT_EQ(text, u"/chosen=g;/chosen=h");
   EXPECT_EQ(PlatShell_HeldIdLists(), held) << "the item-id lists were freed";
}

TEST_F(CopyFileDlgTest, RemovingTheLastRowSelectsTheRowAboveAndAMiddleOneNone)
{
   std::u16string text = u"a=b;c=d";
   intptr_t afterLast = -2, afterMiddle = -2;
   size_t left = 0;
   Run(text, [&](CCopyFileDlg &dlg) {
      Click(dlg, IDC_COPY_REMOVE);   /* the empty row, selected */
      afterLast = PlatWnd_Send(dlg.List().m_hWnd, LB_GETCURSEL, 0, 0);
      dlg.List().SelectRow(0);
      Click(dlg, IDC_COPY_REMOVE);
      afterMiddle = PlatWnd_Send(dlg.List().m_hWnd, LB_GETCURSEL, 0, 0);
      left = dlg.Rows().size();
      Click(dlg, IDOK);
   });
   EXPECT_EQ(afterLast, 2) << "the row above (list index 2: c=d)";
   EXPECT_EQ(afterMiddle, -1);
   EXPECT_EQ(left, 1u);
   EXPECT_EQ(text, u"c=d");
}

TEST_F(CopyFileDlgTest, AddButtonAddsAnEmptyRowAndKeepsItsImage)
{
   std::u16string text = u"";
   size_t rows = 0;
   Run(text, [&](CCopyFileDlg &dlg) {
      EXPECT_EQ(dlg.AddButton().GetToolTipText(), LoadResourceString(IDS_COPY_ADD_TIP));
      EXPECT_EQ(dlg.RemoveButton().ImageOf(PlatBitmapButton::kDisabled), 2);
      Click(dlg, IDC_COPY_ADD);
      rows = dlg.Rows().size();
      Click(dlg, IDCANCEL);
   });
   EXPECT_EQ(rows, 2u);
}

TEST_F(CopyFileDlgTest, AMissingImageStripIsReportedAndTheDialogOpensEmpty)
{
   PlatResource_Remove(PlatResource_Id(2), PlatResource_Id(IDB_LIST_BUTTONS));
   std::u16string text = u"a=b";
   int32_t count = -1;
   OpenLog();
   Run(text, [&](CCopyFileDlg &dlg) {
      count = static_cast<int32_t>(PlatWnd_Send(PlatWnd_GetDlgItem(dlg.m_hWnd, IDC_COPY_LIST), LB_GETCOUNT, 0, 0));
      Click(dlg, IDCANCEL);
   });
   EXPECT_EQ(count, 0);
   std::string log = LogText();
   EXPECT_NE(log.find("ERROR: m_btnImgList.Create("), std::string::npos) << log;
   EXPECT_NE(log.find("copyFileDlg"), std::string::npos);
   CloseLog();
}

TEST_F(CopyFileDlgTest, HostTextsLongerThanThePickersBuffersAreNotHandedOver)
{
   /* A folder and a file whose paths run past 259 characters. */
   std::string deep = root_.path();
   while (deep.size() < 300) {
      deep = MakeDir(deep + "/" + std::string(40, 'd'));
   }
   std::string file = deep + "/long.pqss";
   TestSupport_WriteFile(file, "x");
   std::u16string folderText = PlatCom_Utf16FromUtf8(deep.c_str());
   std::u16string fileText = PlatCom_Utf16FromUtf8(file.c_str());
   ASSERT_GT(folderText.size(), 259u);
   std::u16string text = folderText + u"=g;" + fileText + u"=h";
   Run(text, [&](CCopyFileDlg &dlg) {
      Choose(dlg, 0, 1);   /* the folder picker */
      Choose(dlg, 1, 2);   /* the file dialog */
      Click(dlg, IDCANCEL);
   });
   ASSERT_EQ(folderRequests_.size(), 1u);
   EXPECT_FALSE(folderRequests_[0].startSelectionSet);
   ASSERT_EQ(fileRequests_.size(), 1u);
   EXPECT_EQ(fileRequests_[0].initialFile, u"");
}

}  // namespace
