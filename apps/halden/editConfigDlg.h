/*
 * editConfigDlg.h --
 *
 *    The edit configuration dialog: a list of the project's debug
 *    configurations (newest on top: the manager's order reversed) in
 *    which the user removes and renames them. Every change goes through
 *    the configuration manager at once, the project's configuration file
 *    with it; closing the dialog undoes nothing and hands nothing back.
 *    The list items hold the manager's configuration pointers as their
 *    item data. User-interface thread only.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platWndLib.h"

class CConfigMgr;
struct PlatNmLvDispInfo;

enum : uint32_t {
   IDD_EDIT_CONFIG = 122,
   IDC_CONFIG_LIST = 1027,
   IDC_CONFIG_REMOVE = 1029,
   IDC_CONFIG_RENAME = 1030,
   IDS_CONFIRM_CAPTION = 133,
   IDS_REMOVE_CONFIG_QUESTION = 139,
   IDS_RENAME_CONFIG_QUESTION = 140,
   IDS_CONFIG_NAME_TAKEN = 204,
};

/* Adds the dialog's template to the process's resources. */
void EditConfigDlg_AddResources(void);

/* Runs the dialog modally over owner on the manager; IDOK or IDCANCEL. */
intptr_t EditConfigDlg_Run(PlatHwnd owner, CConfigMgr *manager);

class CEditConfigDlg : public PlatDialogImpl {
public:
   /* The manager is not owned. */
   explicit CEditConfigDlg(CConfigMgr *configMgr) : m_configMgr(configMgr) {}
   /* IDOK after Close, IDCANCEL after Escape or the close box; -1 when it cannot run. */
   intptr_t DoModal(PlatHwnd owner);

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   intptr_t OnInitDialog();
   void OnItemChanged();
   void OnRemove();
   void OnRename();
   void OnEndLabelEdit(const PlatNmLvDispInfo *info);

   PlatHwnd List() const;
   int32_t SelectedItem() const;
   /* The selected item; -1 when none, or (reported) when it is past the list's end. */
   int32_t CheckedSelection() const;
   /* A Yes/No question over the dialog (string 133 its caption); true for Yes. */
   bool Ask(const std::u16string &question) const;
   void *ItemData(int32_t index) const;
   void SetItemText(int32_t index, const std::u16string &text);
   void SelectAndShow(int32_t index);

   CConfigMgr *m_configMgr;
};
