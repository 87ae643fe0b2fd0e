/*
 * shareFolderDlg.h --
 *
 *    The shared folders dialog: it edits the shared folders text of a
 *    debug configuration, share name "=" host folder with ";" between
 *    pairs, as rows of a property list with a header row (the name an
 *    edit item in the label cell, the folder a browse item whose "..."
 *    opens the folder picker), an empty row at the end for a new share.
 *    The twin of the copy files dialog (halden/pairListDlg.h). Only OK
 *    changes the caller's text. User-interface thread only.
 */
#pragma once

#include <cstdint>
#include <string>

#include "halden/pairListDlg.h"

enum : uint32_t {
   IDD_SHARED_FOLDERS = 123,
   IDS_SHARE_NAME = 153,
   IDS_SHARE_FOLDER = 154,
   IDC_SHARE_LIST = 103,
   IDC_SHARE_ADD = 1031,
   IDC_SHARE_REMOVE = 1032,
   IDC_SHARE_FOLDER_ITEM = 1035,
   IDC_SHARE_NAME_ITEM = 1036,
};

/* Adds the dialog's template to the process's resources. */
void ShareFolderDlg_AddResources(void);

/* Runs the dialog modally over owner on *list (replaced on IDOK); IDOK or IDCANCEL. */
intptr_t ShareFolderDlg_Run(PlatHwnd owner, std::u16string *list);

class CShareFolderDlg : public CPairListDlg {
public:
   /* The share name (left) and the host folder (the row's item). */
   using SharedFolderRow = PairRow;

   explicit CShareFolderDlg(std::u16string &text) : CPairListDlg(text, u"shareFolderDlg") {}
   /* IDOK (the text replaced) or IDCANCEL; -1 when the dialog cannot run. */
   intptr_t DoModal(PlatHwnd owner);

   /*
    * A folder item (role 17) with its name partner (role 16) and the
    * folder text as its value; NULL when it cannot be made (a folder item
    * whose name cannot be made has no partner). The caller gives both
    * their command ids.
    */
   static IProperty *CreateBrowsePair(const char16_t *nameLabel, const char16_t *nameText,
                                      const char16_t *folderLabel, const char16_t *folderText,
                                      uint32_t tag);
   /* An empty row's record (not yet in the control); E_FAIL, reported, when it cannot be made. */
   HRESULT AddItem(SharedFolderRow *out) override;

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   /* AddItem's row holding name and folder. */
   HRESULT NewRow(const std::u16string &name, const std::u16string &folder, SharedFolderRow *out);
   intptr_t OnInitDialog();
   void OnPickFolder();
};
