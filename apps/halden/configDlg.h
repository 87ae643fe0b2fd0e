/*
 * configDlg.h --
 *
 *    CConfigDlg: the modal dialog in which the user edits the debug
 *    configurations of the start-up project. It shows one configuration
 *    (or all of them together, through the manager's all-configurations
 *    entry) on seven property pages chosen from a tree, picks the active
 *    configuration, creates configurations and opens the configuration
 *    editor, and Apply or OK writes what changed into the configuration on
 *    show or into every configuration and saves the project's file.
 *
 *    Change tracking: the pages' change notice sets the properties-changed
 *    flag, a choice in the active-configuration list the other flag;
 *    Apply is enabled while either is set. Every successful apply clears
 *    both. Showing the all-configurations entry, an apply there writes
 *    exactly the properties changed in that view since the last apply:
 *    their marks are cleared after each apply and whenever the entry is
 *    computed again. Declining to save before another configuration is
 *    shown puts the configuration on show back as it was shown.
 *
 *    Everything runs on the environment's user-interface thread; the
 *    manager's lock is held for the whole apply and while the
 *    configuration on show is looked up after the configuration editor.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halden/generalProps.h"
#include "halden/postDebugProps.h"
#include "halden/preDebugProps.h"
#include "halden/replayAdvancedProps.h"
#include "platform/platTreeView.h"
#include "platform/platWndLib.h"

class CConfigMgr;
class CPrefMgr;

enum : uint32_t {
   IDD_CONFIG_DLG = 116,
   IDB_CONFIG_TREE = 117,
   IDC_CFGLIST = 1011,
   IDC_CFG_NEW = 1012,
   IDC_CFG_EDIT = 1013,
   IDC_CFG_TREE = 1014,
   IDC_CFG_APPLY = 1015,
   IDC_CFG_PLACEHOLDER = 1021,
   IDC_ACTIVE_CFGLIST = 1044,
};

/* The page count and the tree's images. */
enum { CONFIG_PAGE_COUNT = 7 };
enum { TREE_IMAGE_CLOSED = 0, TREE_IMAGE_OPEN = 1, TREE_IMAGE_ARROW = 2 };

/* Adds the dialog's and the pages' templates, the tree's image strip and their strings. */
void ConfigDlg_AddResources(void);

class CConfigDlg : public PlatDialogImpl {
public:
   CConfigDlg(CConfigMgr *configMgr, CPrefMgr *prefMgr, int32_t pageIndex,
              const std::u16string &projectName);
   ~CConfigDlg() override;

   /* IDOK or IDCANCEL; -1 when the dialog cannot run. */
   intptr_t DoModal(PlatHwnd owner);
   /* The page last shown, for the next opening. */
   int32_t GetPageIndex() const { return m_pageIndex; }
   /* The apply: 0, or the first failure's code with the changes still pending. */
   HRESULT SaveConfigList();

   /* For tests. */
   CConfiguration *CurrentConfig() const { return m_curConfig; }
   CConfigPage *Page(int32_t index) const { return m_pages[static_cast<size_t>(index)]; }
   CGeneralProps &GeneralPage() { return m_generalProps; }
   CGeneralProps &ReplayGeneralPage() { return m_replayGeneralProps; }
   PlatTreeItem RootItem() const { return m_root; }
   PlatTreeItem GroupItem(int32_t group) const { return m_groups[group]; }
   PlatTreeItem PageItem(int32_t index) const { return m_pageItems[static_cast<size_t>(index)]; }
   PlatHwnd Tree() const { return m_tree; }
   PlatBitmapButton &NewButton() { return m_newButton; }
   PlatBitmapButton &EditButton() { return m_editButton; }
   PlatFont DescriptionFont() const { return m_boldFont; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   intptr_t OnInitDialog();
   HRESULT LoadConfigList();
   HRESULT SelectCurrentConfig(int32_t listId);
   void OnSelChanged(const PlatNmTreeView &nm);
   void OnExpanded(const PlatNmTreeView &nm);
   void SetItemImages(PlatTreeItem item, int32_t image, int32_t selectedImage);
   void ShowPage(int32_t index);
   void SetPropsChanged(bool changed);
   void SetActiveChanged(bool changed);
   void UpdateApply();
   /* Step before the configuration on show changes: false when the user cancelled. */
   bool OfferSave();
   void OnConfigChoice();
   void OnNewConfig();
   void OnEditConfigs();
   /* The seven loads of m_curConfig; the first failure is reported and ends them. */
   void LoadPages();
   /* The configuration on show as it was shown (its values, for a declined save). */
   void RememberShown();
   void RestoreShown();
   void ClearAllConfigMarks();
   void OnOK(bool close);

   CConfigMgr *m_configMgr;
   CPrefMgr *m_prefMgr;
   CConfiguration *m_curConfig = nullptr;
   bool m_allShown = false;            /* m_curConfig is the all-configurations entry */
   bool m_propsChanged = false;
   bool m_activeChanged = false;
   bool m_debugMode = false;
   CGeneralProps m_generalProps;
   CPreDebugProps m_preDebugProps;
   CPostDebugProps m_postDebugProps;
   CGeneralProps m_replayGeneralProps;
   CPreDebugProps m_preRecordProps;
   CPostDebugProps m_postRecordProps;
   CReplayAdvancedProps m_replayAdvancedProps;
   std::vector<CConfigPage *> m_pages;   /* in index order */
   PlatFont m_boldFont = 0;
   PlatImageList m_treeImgList = 0;
   PlatImageList m_cfgBtnImgList = 0;
   PlatTreeItem m_curItem = 0;           /* the item of the page on show */
   PlatHwnd m_tree = 0;
   PlatTreeItem m_root = 0;
   PlatTreeItem m_groups[2] = {0, 0};
   std::vector<PlatTreeItem> m_pageItems;
   PlatBitmapButton m_newButton{BMPBTN_AUTO3D_SINGLE | BMPBTN_SHAREIMAGELISTS};
   PlatBitmapButton m_editButton{BMPBTN_AUTO3D_SINGLE | BMPBTN_SHAREIMAGELISTS};
   std::u16string m_projectName;
   int32_t m_pageIndex;
   std::vector<std::u16string> m_shownValues;
};
