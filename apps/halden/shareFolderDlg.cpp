/*
 * shareFolderDlg.cpp --
 *
 *    The shared folders dialog (halden/shareFolderDlg.h). A folder text
 *    is handed to the folder picker as its start folder whatever it
 *    names, unless it does not fit the picker's 260-character buffer with
 *    its NUL: then the picker opens without one. A share name that
 *    another row has already is accepted, as typed.
 */
#include "halden/shareFolderDlg.h"

#include <new>

#include "halden/copyFileDlg.h"
#include "halden/dialogTemplate.h"
#include "halden/propertyBrowse.h"
#include "halden/utils.h"

void
ShareFolderDlg_AddResources(void)
{
   PlatDlg_AddTemplate(IDD_SHARED_FOLDERS, PairListDlg_Template("Shared Folders", IDC_SHARE_ADD,
                                                             IDC_SHARE_REMOVE, IDC_SHARE_LIST));
}

intptr_t
ShareFolderDlg_Run(PlatHwnd owner, std::u16string *list)
{
   CShareFolderDlg dialog(*list);
   return dialog.DoModal(owner);
}

intptr_t
CShareFolderDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, IDD_SHARED_FOLDERS, owner);
}

IProperty *
CShareFolderDlg::CreateBrowsePair(const char16_t *nameLabel, const char16_t *nameText,
                                  const char16_t *folderLabel, const char16_t *folderText,
                                  uint32_t tag)
{
   auto *folder = new (std::nothrow) CPropertyBrowseItem(folderLabel, tag);
   if (folder == nullptr) {
      return nullptr;
   }
   folder->SetRole(ROLE_PAIR_RIGHT_EDIT);
   IProperty *name = CreateTextProperty(nameLabel, nameText, 0);
   if (name != nullptr) {
      name->SetRole(ROLE_PAIR_LEFT_EDIT);
      folder->SetPartner(name);
   }
   VARIANT v = MakeStringVariant(folderText != nullptr ? folderText : u"");
   folder->AssignValue(&v);
   VariantClear(&v);
   return folder;
}

HRESULT
CShareFolderDlg::AddItem(SharedFolderRow *out)
{
   return NewRow(u"", u"", out);
}

HRESULT
CShareFolderDlg::NewRow(const std::u16string &name, const std::u16string &folder,
                        SharedFolderRow *out)
{
   std::u16string nameLabel = LoadResourceString(IDS_SHARE_NAME);
   std::u16string folderLabel = LoadResourceString(IDS_SHARE_FOLDER);
   IProperty *propFolder =
      CreateBrowsePair(nameLabel.c_str(), name.c_str(), folderLabel.c_str(), folder.c_str(), 0);
   if (!PAIRLIST_CHECK(propFolder)) {
      return E_FAIL;
   }
   IProperty *propName = propFolder->GetPartner();
   if (!PAIRLIST_CHECK(propName)) {
      delete propFolder;
      return E_FAIL;
   }
   propFolder->SetCommandId(IDC_SHARE_FOLDER_ITEM);
   propName->SetCommandId(IDC_SHARE_NAME_ITEM);
   *out = {propName, propFolder};
   return S_OK;
}

intptr_t
CShareFolderDlg::OnInitDialog()
{
   if (!InitControls(IDC_SHARE_ADD, IDC_SHARE_REMOVE, IDC_SHARE_LIST, 120, IDS_SHARE_NAME,
                     IDS_SHARE_FOLDER)) {
      return 1;
   }
   for (const auto &[name, folder] : PairList_Read(m_text)) {
      SharedFolderRow row;
      if (NewRow(name, folder, &row) != S_OK) {
         return 1;
      }
      m_list.AppendProperty(row.m_propRight);
      m_rows.push_back(row);
   }
   /* The remembered cell is (0, 0) at first: the new row's name editor opens. */
   if (!AddEmptyRow()) {
      return 1;
   }
   return 0;
}

void
CShareFolderDlg::OnPickFolder()
{
   const PairRow *item = SelectedRecord();
   if (item == nullptr) {
      return;
   }
   std::u16string folder(item->m_propRight->GetValueTextLength() + 1, u'\0');
   item->m_propRight->GetValueText(folder.data(), folder.size());
   folder.resize(std::char_traits<char16_t>::length(folder.c_str()));
   CFolderPicker picker(0, nullptr, BIF_RETURNONLYFSDIRS);
   picker.SetStartFolder(folder);   /* not handed over when it does not fit the buffer */
   IProperty *propFolder = item->m_propRight;
   if (picker.DoModal(PlatWnd_GetActiveWindow()) == 1) {
      SetValue(propFolder, picker.GetFolderPath());
   }
}

bool
CShareFolderDlg::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                      intptr_t lParam, intptr_t &result, uint32_t)
{
   if (message == WM_INITDIALOG) {
      result = OnInitDialog();
      return true;
   }
   uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
   if (IsDialogCommand(message, wParam, lParam)) {
      /* 0 for the items' notices, so that the editors go on to commit. */
      result = 0;
      bool typed = code == EN_UPDATE || code == EN_KILLFOCUS;
      if (id == IDOK && code == BN_CLICKED) {
         CommitRowsAndClose(IDOK);
      } else if (id == IDCANCEL && code == BN_CLICKED) {
         EndDialog(IDCANCEL);
      } else if (id == IDC_SHARE_ADD && code == BN_CLICKED) {
         AddEmptyRow();
      } else if (id == IDC_SHARE_REMOVE && code == BN_CLICKED) {
         RemoveSelectedRow();
      } else if (id == IDC_SHARE_FOLDER_ITEM && code == 0) {
         OnPickFolder();
      } else if ((id == IDC_SHARE_FOLDER_ITEM || id == IDC_SHARE_NAME_ITEM) && typed) {
         const PairRow *item = SelectedRecord();
         if (item != nullptr) {
            TakeEditorText(id == IDC_SHARE_FOLDER_ITEM ? item->m_propRight : item->m_propLeft);
         }
      } else {
         return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
      }
      return true;
   }
   return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
}
