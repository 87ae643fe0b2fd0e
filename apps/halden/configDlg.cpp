/*
 * configDlg.cpp --
 *
 *    The configuration dialog (halden/configDlg.h), its template, the
 *    templates of its seven pages, the page tree's image strip and the
 *    strings they show.
 */
#include "halden/configDlg.h"

#include <algorithm>

#include "halden/configMgr.h"
#include "halden/copyFileDlg.h"
#include "halden/dialogTemplate.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/utils.h"
#include "platform/platMessageBox.h"
#include "platform/platResource.h"

namespace {

// The ids up to 507 and the two title texts are rows of kStrings below, so an id and its row have
// to change together.
enum : uint32_t {
   IDS_NEW_CONFIG_TIP = 126,
   IDS_EDIT_CONFIGS_TIP = 127,
   IDS_ASK_APPLY = 132,
   IDS_ASK_APPLY_CAPTION = 133,
   IDS_TREE_ROOT = 131,
   IDS_DEBUG_GROUP = 507,
   IDS_REPLAY_GROUP = 506,
   IDS_DLG_TITLE = 555,
   IDS_NO_PROJECT_NAME = 556,
};

/* Each page's tree caption, template and member name (for failure reports), in index order. */
const struct {
   // A row's position is the page index that m_pages, m_pageItems and m_pageIndex share. Rows 0 to
   // 2 hang under the live debugging group and rows 3 to 6 under the replay group, so moving or
   // adding a row also means changing m_pages, the two insert loops in OnInitDialog and the group
   // cases in OnSelChanged.
   uint32_t caption;
   uint32_t templateId;
   const char *member;
} kPages[CONFIG_PAGE_COUNT] = {
   {128, IDD_GENERAL_PROPS, "m_generalProps"},
   {130, IDD_PRE_DEBUG_PROPS, "m_preDebugProps"},
   {229, IDD_POST_DEBUG_PROPS, "m_postDebugProps"},
   {505, IDD_GENERAL_PROPS, "m_replayGeneralProps"},
   {541, IDD_PRE_DEBUG_PROPS, "m_preRecordProps"},
   {542, IDD_POST_DEBUG_PROPS, "m_postRecordProps"},
   {504, IDD_REPLAY_ADVANCED_PROPS, "m_replayAdvancedProps"},
};

/* The orders in which the pages load and save (indexes of kPages). */
const int32_t kLoadOrder[CONFIG_PAGE_COUNT] = {0, 3, 1, 2, 4, 5, 6};
// Used when a single configuration is saved; it differs from the load order only in that page 5
// comes before page 4. In both orders page 3 precedes page 4, which holds a pointer to page 3.
// Saving to all configurations goes by kLoadOrder instead.
const int32_t kSaveOneOrder[CONFIG_PAGE_COUNT] = {0, 3, 1, 2, 5, 4, 6};

// Holds the captions that kPages and the tree groups refer to by number. The %1 in a row is filled
// in when the text is formatted: row 555 with a project named App gives "Debug Configurations of
// App".
const HaldenStringRow kStrings[] = {
   {126, "Create a configuration"},
   {127, "Rename or remove configurations"},
   {128, "General"},
   {130, "Before Debugging"},
   {131, "Configuration Properties"},
   {132, "The changes to this configuration have not been applied. Apply them now?"},
   {133, "Unapplied Changes"},
   {142, "<Browse...>"},
   {149, "Programs (*.exe):*.exe:All files (*.*):*.*:"},
   {150, "Virtual machine configurations (*.qor):*.qor:All files (*.*):*.*:"},
   {229, "After Debugging"},
   {313, "The shared folders are not of the form name=folder;name=folder; the list was not changed."},
   {317, "The share name \"%1\" is empty or holds one of * ? < > | \" =; the list was not changed."},
   {318, "The host folder \"%1\" is empty or holds one of * ? < > | \" =; the list was not changed."},
   {375, "<No recording>"},
   {503, "<No base snapshot>"},
   {504, "Advanced"},
   {505, "General"},
   {506, "Replay"},
   {507, "Live Debugging"},
   {538, "%s (stored)"},
   {539, "<Click to enter a login>"},
   {541, "Before Recording"},
   {542, "After Recording"},
   {555, "Debug Configurations of %1"},
   {556, "(unnamed project)"},
};

// The list fills the whole page, and 301 by 130 is also the size of the placeholder in
// DialogTemplate, so the two should change together. The general and the pre and post templates
// each serve two pages; their equal list ids do not clash because each list is the child of its
// own page window.
PlatDlgTemplate
PageTemplate(int32_t listId)
{
   return HaldenDialogTemplate(
      "", WS_CHILD | DS_CONTROL, 301, 130,
      {{listId, "LISTBOX",
        LBS_OWNERDRAWVARIABLE | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 0,
        301, 130, ""}});
}

// The placeholder list box only marks where the pages go; OnInitDialog reads its rectangle and
// destroys it. Apply starts disabled because nothing has changed yet, and UpdateApply switches it
// from then on.
PlatDlgTemplate
DialogTemplate()
{
   // No sort style is given, so entries stay in the order they are added. LoadConfigList sorts the
   // names itself and relies on this to keep the entry for all configurations last.
   const uint32_t dropList = static_cast<uint32_t>(CBS_DROPDOWNLIST) | WS_VSCROLL | WS_TABSTOP;
   return HaldenDialogTemplate(
      "Debug Configurations", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 420, 250,
      {
         {-1, "STATIC", 0, 7, 7, 52, 8, "Co&nfiguration:"},
         {IDC_CFGLIST, "COMBOBOX", dropList, 60, 5, 150, 100, ""},
         {IDC_CFG_NEW, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 214, 4, 15, 14, ""},
         {IDC_CFG_EDIT, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 231, 4, 15, 14, ""},
         {-1, "STATIC", 0, 254, 7, 74, 8, "Ac&tive Configuration:"},
         {IDC_ACTIVE_CFGLIST, "COMBOBOX", dropList, 330, 5, 83, 100, ""},
         {IDC_CFG_TREE, "SysTreeView32", WS_BORDER | WS_TABSTOP, 7, 24, 100, 198, ""},
         {IDC_CFG_PLACEHOLDER, "LISTBOX", WS_BORDER, 112, 24, 301, 130, ""},
         {IDC_DESC_TITLE, "STATIC", 0, 112, 160, 301, 10, ""},
         {IDC_DESC_TEXT, "STATIC", 0, 112, 172, 301, 48, ""},
         {IDOK, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 253, 229, 50, 14, "OK"},
         {IDCANCEL, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 307, 229, 50, 14, "Cancel"},
         {IDC_CFG_APPLY, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 361, 229, 50, 14, "&Apply"},
      });
}

/* The tree's strip: three 16-pixel images (closed folder, open folder, arrow). */
std::vector<uint8_t>
TreeStrip()
{
   // Each pair is the x and y of one set pixel in the 48 by 16 strip; the second image starts at x
   // 16 and the third at x 32.
   std::vector<std::pair<int32_t, int32_t>> dots;
   auto dot = [&](int32_t x, int32_t y) { dots.emplace_back(x, y); };
   for (int32_t i = 2; i < 14; i++) {
      // The sides start at row 4, so rows 2 and 3 are lifted to 4 and merely set the corner again.
      dot(i, 4), dot(i, 13), dot(2, i > 4 ? i : 4), dot(13, i > 4 ? i : 4);   /* closed folder */
      dot(16 + i, 4), dot(16 + i, 13), dot(18 + i / 2, 8);                 /* open folder */
      // The arrow's column grows to the middle and shrinks again: row 2 gives x 36, rows 7 and 8
      // give x 41, and row 13 gives x 36, which draws a point to the right.
      dot(32 + 4 + (i < 8 ? i - 2 : 13 - i), i);                          /* arrow */
   }
   return GlyphStrip(48, 16, dots);
}

}  // namespace

// Has to run before a CConfigDlg is shown, since DoModal, CreatePage, LoadResourceString and the
// loading of the tree's image list look these resources up by id.
void
ConfigDlg_AddResources(void)
{
   PlatDlg_AddTemplate(IDD_CONFIG_DLG, DialogTemplate());
   PlatDlg_AddTemplate(IDD_GENERAL_PROPS, PageTemplate(IDC_GENERAL_LIST));
   PlatDlg_AddTemplate(IDD_PRE_DEBUG_PROPS, PageTemplate(IDC_PRE_DEBUG_LIST));
   PlatDlg_AddTemplate(IDD_POST_DEBUG_PROPS, PageTemplate(IDC_POST_DEBUG_LIST));
   PlatDlg_AddTemplate(IDD_REPLAY_ADVANCED_PROPS, PageTemplate(IDC_REPLAY_ADVANCED_LIST));
   std::vector<uint8_t> strip = TreeStrip();
   PlatResource_Add(PlatResource_Id(2), PlatResource_Id(IDB_CONFIG_TREE), strip.data(), strip.size());
   HaldenStrings_AddTable(kStrings);
}

// An index outside the pages falls back to the first page: with seven pages, both -1 and 7 become
// 0. The managers are kept as plain pointers and are not deleted here, so they must outlive the
// dialog. The pre and post page classes are each used twice and differ only in the properties they
// are given.
CConfigDlg::CConfigDlg(CConfigMgr *configMgr, CPrefMgr *prefMgr, int32_t pageIndex,
                       const std::u16string &projectName)
   : m_configMgr(configMgr), m_prefMgr(prefMgr), m_generalProps(configMgr, prefMgr, false),
     m_preDebugProps(configMgr, PROP_START_MODE, PROP_COPY_FILES_REMOTE, PROP_PREREMOTE_COMMAND_LINE),
     m_postDebugProps(configMgr, PROP_POSTREMOTE_COMMAND_LINE, PROP_TERM_MODE_REMOTE),
     m_replayGeneralProps(configMgr, prefMgr, true),
     m_preRecordProps(configMgr, PROP_BASE_SNAPSHOT_FOR_RECORDING, PROP_COPY_FILES_RECORD,
                      PROP_PRERECORD_COMMAND_LINE),
     m_postRecordProps(configMgr, PROP_POSTRECORD_COMMAND_LINE, PROP_TERM_MODE_RECORD),
     m_replayAdvancedProps(configMgr), m_projectName(projectName),
     m_pageIndex(pageIndex >= 0 && pageIndex < CONFIG_PAGE_COUNT ? pageIndex : 0)
{
   // The order must match kPages, because templates, captions and failure names are taken from
   // there by the same index.
   m_pages = {&m_generalProps,      &m_preDebugProps,   &m_postDebugProps,     &m_replayGeneralProps,
              &m_preRecordProps,    &m_postRecordProps, &m_replayAdvancedProps};
   m_pageItems.assign(CONFIG_PAGE_COUNT, 0);
}

CConfigDlg::~CConfigDlg()
{
   // The handles are zero if OnInitDialog never ran or returned early, so each is tested before it
   // is freed. The font is kept until here because the description title goes on using it after
   // WM_SETFONT.
   if (m_boldFont != 0) {
      PlatGdi_DeleteObject(m_boldFont);
   }
   if (m_treeImgList != 0) {
      PlatImageList_Destroy(m_treeImgList);
   }
   if (m_cfgBtnImgList != 0) {
      PlatImageList_Destroy(m_cfgBtnImgList);
   }
}

intptr_t
CConfigDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, IDD_CONFIG_DLG, owner);
}

// Builds the dialog in dependent steps: current configuration, title and font, images, buttons,
// lists, tree, then pages. If an image list cannot be loaded the failure is reported and the
// remaining steps are left out. The result 1 lets the dialog manager set the initial focus.
intptr_t
CConfigDlg::OnInitDialog()
{
   // Set before LoadConfigList, which selects this configuration in the first list.
   m_curConfig = m_configMgr->GetActiveConfig();
   if (m_projectName.empty()) {
      m_projectName = LoadResourceString(IDS_NO_PROJECT_NAME);
   }
   PlatWnd_SetText(m_hWnd, PlatCom_BstrToUtf8(FormatResourceString(IDS_DLG_TITLE, {m_projectName}).c_str()).c_str());
   PlatLogFont lf;
   // A negative height asks for a character height of 12 units rather than a cell height; weight
   // 700 is bold.
   lf.lfHeight = -12;
   lf.lfWeight = 700;
   lf.lfFaceName = u"MS Shell Dlg";
   m_boldFont = PlatGdi_CreateFontIndirect(&lf);
   PlatWnd_Send(PlatWnd_GetDlgItem(m_hWnd, IDC_DESC_TITLE), WM_SETFONT, static_cast<uintptr_t>(m_boldFont), 1);

   // Pixels of this colour become transparent. Its three parts are equal, so the order of red and
   // blue in the value makes no difference.
   const PlatColor mask = 0x00DBDBDB;   /* RGB(219, 219, 219) */
   m_treeImgList = PlatImageList_Load(PlatResource_Id(IDB_CONFIG_TREE), 16, 0, mask);
   if (m_treeImgList == 0) {
      HALDEN_REPORT("m_treeImgList.CreateFromImage(IDB_CONFIG_TREE, 16, 0, RGB(219, 219, 219), IMAGE_BITMAP)",
                    E_FAIL, true);
      return 1;
   }
   m_cfgBtnImgList = PlatImageList_Load(PlatResource_Id(IDB_LIST_BUTTONS), 20, 0, mask);
   if (m_cfgBtnImgList == 0) {
      HALDEN_REPORT("m_cfgBtnImgList.CreateFromImage(IDB_LIST_BUTTONS, 20, 0, RGB(219, 219, 219), IMAGE_BITMAP)",
                    E_FAIL, true);
      return 1;
   }
   const struct {
      PlatBitmapButton *button;
      int32_t id, image;
      uint32_t tip;
   } buttons[] = {
      {&m_newButton, IDC_CFG_NEW, 0, IDS_NEW_CONFIG_TIP},
      {&m_editButton, IDC_CFG_EDIT, 1, IDS_EDIT_CONFIGS_TIP},
   };
   for (const auto &b : buttons) {
      b.button->SubclassWindow(PlatWnd_GetDlgItem(m_hWnd, b.id));
      b.button->SetImageList(m_cfgBtnImgList);
      // The same picture serves all three button states: image 0 for creating and image 1 for
      // editing.
      b.button->SetImages(b.image, b.image, b.image);
      b.button->SetToolTipText(LoadResourceString(b.tip));
   }
   LoadConfigList();

   // Stored before the first insert, because the lambda below sends to it and WM_NOTIFY accepts
   // tree notifications only from this window.
   m_tree = PlatWnd_GetDlgItem(m_hWnd, IDC_CFG_TREE);
   PlatWnd_Send(m_tree, TVM_SETIMAGELIST, TVSIL_NORMAL, static_cast<intptr_t>(m_treeImgList));
   auto insert = [&](PlatTreeItem parent, uint32_t caption, int32_t image, int32_t selectedImage) {
      std::u16string text = LoadResourceString(caption);
      PlatTvInsert tvi = {parent, TVI_LAST, {}};
      tvi.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
      tvi.item.pszText = text.data();
      tvi.item.iImage = image;
      tvi.item.iSelectedImage = selectedImage;
      return static_cast<PlatTreeItem>(PlatWnd_Send(m_tree, TVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&tvi)));
   };
   m_root = insert(TVI_ROOT, IDS_TREE_ROOT, TREE_IMAGE_CLOSED, TREE_IMAGE_CLOSED);
   // Groups and pages carry image index -1, which is no cell of the strip, and show the arrow only
   // while selected. SetItemImages puts the same pair back later.
   m_groups[0] = insert(m_root, IDS_DEBUG_GROUP, -1, TREE_IMAGE_ARROW);
   for (int32_t i = 0; i < 3; i++) {
      m_pageItems[static_cast<size_t>(i)] = insert(m_groups[0], kPages[i].caption, -1, TREE_IMAGE_ARROW);
   }
   m_groups[1] = insert(m_root, IDS_REPLAY_GROUP, -1, TREE_IMAGE_ARROW);
   for (int32_t i = 3; i < CONFIG_PAGE_COUNT; i++) {
      m_pageItems[static_cast<size_t>(i)] = insert(m_groups[1], kPages[i].caption, -1, TREE_IMAGE_ARROW);
   }

   /* The pages take the placeholder's place, in index order directly after the tree in the Tab order. */
   PlatHwnd placeholder = PlatWnd_GetDlgItem(m_hWnd, IDC_CFG_PLACEHOLDER);
   // The rectangle has to be read before the placeholder is destroyed. It comes in screen
   // coordinates, while child windows are placed in the dialog's client coordinates, so both
   // corners are converted.
   PlatRect rect = {};
   PlatWnd_GetWindowRect(placeholder, &rect);
   PlatWnd_ScreenToClient(m_hWnd, &rect.left, &rect.top);
   PlatWnd_ScreenToClient(m_hWnd, &rect.right, &rect.bottom);
   PlatWnd_Destroy(placeholder);
   // Done before any page is created, so the pre-record page already knows the replay page when
   // its window is made.
   m_preRecordProps.SetReplayGeneralPage(&m_replayGeneralProps);
   // Each page goes directly behind the last one that was created, which gives the Tab order. If
   // page 2 fails, page 3 is placed behind page 1 and the chain holds.
   PlatHwnd after = m_tree;
   for (int32_t i = 0; i < CONFIG_PAGE_COUNT; i++) {
      CConfigPage *page = m_pages[static_cast<size_t>(i)];
      page->SetTreeWindow(m_tree);
      PlatHwnd window = page->CreatePage(kPages[i].templateId, m_hWnd);
      if (window == 0) {
         HALDEN_REPORT(kPages[i].member, E_FAIL, true);
         continue;
      }
      PlatWnd_SetStyle(window, PlatWnd_GetStyle(window) | WS_TABSTOP);
      // All pages lie on the same rectangle and start hidden; only the one for m_pageIndex is
      // shown below.
      PlatWnd_SetPos(window, after, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOACTIVATE | SWP_HIDEWINDOW);
      after = window;
      PlatTvItem item;
      item.mask = TVIF_PARAM;
      item.hItem = m_pageItems[static_cast<size_t>(i)];
      // The item was inserted before its page existed, so the page's window is attached to it only
      // now.
      item.lParam = static_cast<intptr_t>(window);
      PlatWnd_Send(m_tree, TVM_SETITEMW, 0, reinterpret_cast<intptr_t>(&item));
   }
   // An expansion reported for the root arrives in OnExpanded, which changes the folder image and
   // opens both groups.
   PlatWnd_Send(m_tree, TVM_EXPAND, TVE_EXPAND, static_cast<intptr_t>(m_root));
   // Set before the item is selected, so that OnSelChanged finds it already current and does not
   // switch pages.
   m_curItem = m_pageItems[static_cast<size_t>(m_pageIndex)];
   PlatWnd_Show(m_pages[static_cast<size_t>(m_pageIndex)]->m_hWnd, SW_SHOW);
   PlatWnd_Send(m_tree, TVM_SELECTITEM, TVGN_CARET, static_cast<intptr_t>(m_curItem));
   RememberShown();

   m_debugMode = IsDebugMode();
   if (m_debugMode) {
      // While debugging, the configurations can be looked at but not changed. Cancel and both
      // lists stay enabled, so another configuration can still be chosen for viewing.
      for (int32_t id : {static_cast<int32_t>(IDC_CFG_NEW), static_cast<int32_t>(IDC_CFG_EDIT), IDOK,
                         static_cast<int32_t>(IDC_CFG_APPLY)}) {
         PlatWnd_Enable(PlatWnd_GetDlgItem(m_hWnd, id), false);
      }
      for (CConfigPage *page : m_pages) {
         PlatWnd_Enable(page->m_hWnd, false);
      }
   }
   return 1;
}

// Refills both lists from the manager and selects in each the entry that belongs there. It needs
// m_curConfig to be up to date, so callers set that first.
HRESULT
CConfigDlg::LoadConfigList()
{
   PlatHwnd lists[] = {PlatWnd_GetDlgItem(m_hWnd, IDC_CFGLIST), PlatWnd_GetDlgItem(m_hWnd, IDC_ACTIVE_CFGLIST)};
   for (PlatHwnd list : lists) {
      PlatWnd_Send(list, CB_RESETCONTENT, 0, 0);
   }
   std::vector<std::u16string> names = m_configMgr->GetConfigNames();
   // Plain code unit order: "Debug", "release" and "Zeta" are listed as Debug, Zeta, release.
   std::sort(names.begin(), names.end());   /* UTF-16 code units, upper case first */
   for (const std::u16string &name : names) {
      for (PlatHwnd list : lists) {
         PlatWnd_Send(list, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(name.c_str()));
      }
   }
   std::u16string all = LoadResourceString(IDS_ALL_CONFIGURATIONS);
   // Only the first list gets this entry, and it must be the last one: OnConfigChoice and
   // SelectCurrentConfig recognise it by position. With two configurations it has index 2.
   PlatWnd_Send(lists[0], CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(all.c_str()));
   SelectCurrentConfig(IDC_CFGLIST);
   SelectCurrentConfig(IDC_ACTIVE_CFGLIST);
   return S_OK;
}

// Fails if the list is empty or there is no configuration to select. A name that is not in the
// list leaves the selection alone and still returns S_OK.
HRESULT
CConfigDlg::SelectCurrentConfig(int32_t listId)
{
   PlatHwnd list = PlatWnd_GetDlgItem(m_hWnd, listId);
   intptr_t count = PlatWnd_Send(list, CB_GETCOUNT, 0, 0);
   /* The active-configuration list shows the active one, also when another is on show. */
   CConfiguration *config = listId == IDC_ACTIVE_CFGLIST ? m_configMgr->GetActiveConfig() : m_curConfig;
   if (count <= 0 || config == nullptr) {
      return E_FAIL;
   }
   std::u16string name = config->GetName();
   // The common configuration is known by its name, which equals the text of the last entry.
   if (name == LoadResourceString(IDS_ALL_CONFIGURATIONS)) {
      PlatWnd_Send(list, CB_SETCURSEL, static_cast<uintptr_t>(count - 1), 0);
      return S_OK;
   }
   for (intptr_t i = 0; i < count; i++) {
      if (GetComboItemText(list, i) == name) {
         PlatWnd_Send(list, CB_SETCURSEL, static_cast<uintptr_t>(i), 0);
         break;
      }
   }
   return S_OK;
}

void
CConfigDlg::SetItemImages(PlatTreeItem item, int32_t image, int32_t selectedImage)
{
   PlatTvItem tvi;
   // The mask limits the change to the two images, so the item's text and its page window are
   // kept.
   tvi.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
   tvi.hItem = item;
   tvi.iImage = image;
   tvi.iSelectedImage = selectedImage;
   PlatWnd_Send(m_tree, TVM_SETITEMW, 0, reinterpret_cast<intptr_t>(&tvi));
}

// Hides the old page while m_pageIndex still names it, then moves index and item on together. The
// tree's selection is not touched, so a group can be selected while m_curItem is the item of its
// first page.
void
CConfigDlg::ShowPage(int32_t index)
{
   PlatWnd_Show(m_pages[static_cast<size_t>(m_pageIndex)]->m_hWnd, SW_HIDE);
   m_pageIndex = index;
   m_curItem = m_pageItems[static_cast<size_t>(index)];
   PlatWnd_Show(m_pages[static_cast<size_t>(index)]->m_hWnd, SW_SHOW);
}

void
CConfigDlg::OnSelChanged(const PlatNmTreeView &nm)
{
   PlatTreeItem item = nm.itemNew.hItem, old = nm.itemOld.hItem;
   if (item == m_root) {
      // The root has no page of its own, so the last page stays visible and its item keeps the
      // arrow although it is no longer selected.
      SetItemImages(m_curItem != 0 ? m_curItem : m_groups[0], TREE_IMAGE_ARROW, TREE_IMAGE_ARROW);
      return;
   }
   if (item == m_groups[0] || item == m_groups[1]) {
      // A group shows its first page: index 0 for live debugging, 3 for replay.
      ShowPage(item == m_groups[0] ? 0 : 3);
      return;
   }
   auto at = std::find(m_pageItems.begin(), m_pageItems.end(), item);
   if (at == m_pageItems.end()) {
      return;
   }
   // Coming from the root, the current page's item loses the arrow it was given there. This stands
   // before the next test so that returning to the same page restores it too.
   if (old == m_root && m_curItem != 0) {
      SetItemImages(m_curItem, -1, TREE_IMAGE_ARROW);
   }
   if (item == m_curItem) {
      return;
   }
   // The position among the items is the page index.
   ShowPage(static_cast<int32_t>(at - m_pageItems.begin()));
}

// Only the root changes its folder image. Opening it opens both groups as well, so all pages
// become visible in the tree.
void
CConfigDlg::OnExpanded(const PlatNmTreeView &nm)
{
   if (nm.itemNew.hItem != m_root) {
      return;
   }
   if (nm.action == TVE_EXPAND) {
      SetItemImages(m_root, TREE_IMAGE_OPEN, TREE_IMAGE_OPEN);
      PlatWnd_Send(m_tree, TVM_EXPAND, TVE_EXPAND, static_cast<intptr_t>(m_groups[0]));
      PlatWnd_Send(m_tree, TVM_EXPAND, TVE_EXPAND, static_cast<intptr_t>(m_groups[1]));
   } else {
      SetItemImages(m_root, TREE_IMAGE_CLOSED, TREE_IMAGE_CLOSED);
   }
}

void
CConfigDlg::UpdateApply()
{
   // Keeps Apply disabled while debugging, whatever the change flags say.
   if (m_debugMode) {
      return;
   }
   PlatHwnd apply = PlatWnd_GetDlgItem(m_hWnd, IDC_CFG_APPLY);
   if (m_propsChanged || m_activeChanged) {
      PlatWnd_Enable(apply, true);
      return;
   }
   // The focus moves to OK first, because a disabled button that keeps the focus would leave the
   // dialog without keyboard input.
   if (PlatWnd_GetFocus() == apply) {
      PlatWnd_SetFocus(PlatWnd_GetDlgItem(m_hWnd, IDOK));
   }
   PlatWnd_Enable(apply, false);
}

void
CConfigDlg::SetPropsChanged(bool changed)
{
   m_propsChanged = changed;
   UpdateApply();
}

void
CConfigDlg::SetActiveChanged(bool changed)
{
   m_activeChanged = changed;
   UpdateApply();
}

// Takes the values that answering No in OfferSave goes back to. They are stored by position, so
// RestoreShown depends on GetProperties returning the same order. It is called after pages are
// loaded and after a successful save.
void
CConfigDlg::RememberShown()
{
   m_shownValues.clear();
   if (m_curConfig != nullptr) {
      for (CConfigProperty *prop : m_curConfig->GetProperties()) {
         m_shownValues.push_back(prop->GetValue());
      }
   }
}

void
CConfigDlg::RestoreShown()
{
   if (m_curConfig == nullptr) {
      return;
   }
   std::vector<CConfigProperty *> props = m_curConfig->GetProperties();
   // Stops at the shorter of the two lists: with five properties and four stored values the fifth
   // is left as it is.
   for (size_t i = 0; i < props.size() && i < m_shownValues.size(); i++) {
      props[i]->SetValue(m_shownValues[i]);
      // Cleared after the value is written, so that putting a value back does not leave the
      // property marked as changed.
      props[i]->SetModified(false);
   }
}

// Does something only while the common configuration is on show; the marks of a single
// configuration are left alone.
void
CConfigDlg::ClearAllConfigMarks()
{
   if (m_allShown && m_curConfig != nullptr) {
      for (CConfigProperty *prop : m_curConfig->GetProperties()) {
         prop->SetModified(false);
      }
   }
}

// Returns true if the caller may leave the configuration on show: nothing was pending, the changes
// were saved, or they were dropped. Only property changes lead to the question; a pending choice
// of active configuration does not.
bool
CConfigDlg::OfferSave()
{
   if (!m_propsChanged) {
      return true;
   }
   int answer = ShowMessageAndLog(LoadResourceString(IDS_ASK_APPLY), LoadResourceString(IDS_ASK_APPLY_CAPTION),
                                  reinterpret_cast<void *>(m_hWnd), PLAT_MB_YESNOCANCEL | PLAT_MB_ICONQUESTION);
   if (answer == PLAT_IDYES) {
      /* A failed apply keeps the configuration on show, so that nothing pending is lost. */
      if (FAILED(SaveConfigList())) {
         HALDEN_REPORT("SaveConfigList()", E_FAIL, true);
         SelectCurrentConfig(IDC_CFGLIST);
         return false;
      }
      return true;
   }
   if (answer == PLAT_IDNO) {
      RestoreShown();
      SetPropsChanged(false);
      return true;
   }
   // On Cancel the list already shows the user's new choice, so it is set back to the
   // configuration still on show.
   SelectCurrentConfig(IDC_CFGLIST);
   return false;
}

// The first page that fails ends the loading and is reported. The values are remembered
// afterwards, as the new starting point for a later No.
void
CConfigDlg::LoadPages()
{
   for (int32_t index : kLoadOrder) {
      if (FAILED(m_pages[static_cast<size_t>(index)]->LoadProperties(m_curConfig))) {
         HALDEN_REPORT((std::string(kPages[index].member) + ".LoadProperties(m_curConfig)").c_str(), E_FAIL, true);
         break;
      }
   }
   RememberShown();
}

void
CConfigDlg::OnConfigChoice()
{
   if (!OfferSave()) {
      return;
   }
   // When OfferSave returns true it has not moved the selection, so this still reads the entry the
   // user picked.
   PlatHwnd list = PlatWnd_GetDlgItem(m_hWnd, IDC_CFGLIST);
   intptr_t sel = PlatWnd_Send(list, CB_GETCURSEL, 0, 0);
   if (sel < 0) {
      return;
   }
   // With three entries, index 2 stands for all configurations, and 0 and 1 are looked up by name.
   bool all = sel == PlatWnd_Send(list, CB_GETCOUNT, 0, 0) - 1;
   CConfiguration *config = all ? m_configMgr->GetCommonConfig() : m_configMgr->GetConfig(GetComboItemText(list, sel));
   if (config == nullptr) {
      HALDEN_REPORT("m_curConfig", E_FAIL, true);
      return;
   }
   // Configuration and flag change together, and before ClearAllConfigMarks, which tests both.
   m_curConfig = config;
   m_allShown = all;
   ClearAllConfigMarks();
   LoadPages();
}

void
CConfigDlg::OnNewConfig()
{
   if (!OfferSave()) {
      return;
   }
   if (ConfigPages_Services().newConfig(m_hWnd, m_configMgr) == IDCANCEL) {
      return;
   }
   // After anything but Cancel the dialog moves to whichever configuration is active now, and
   // leaves the view of all configurations.
   m_curConfig = m_configMgr->GetActiveConfig();
   m_allShown = false;
   LoadConfigList();
   LoadPages();
}

void
CConfigDlg::OnEditConfigs()
{
   if (!OfferSave()) {
      return;
   }
   // The name is copied before the edit dialog runs, because the configuration may be renamed or
   // removed there.
   std::u16string remembered = m_curConfig != nullptr ? m_curConfig->GetName() : u"";
   ConfigPages_Services().editConfigs(m_hWnd, m_configMgr);
   m_configMgr->Lock();
   if (m_allShown) {
      m_curConfig = m_configMgr->GetCommonConfig();
      ClearAllConfigMarks();
   } else if (m_configMgr->GetConfig(remembered) == nullptr) {
      /* Renamed (still listed) or removed (then the active configuration is shown). */
      ConfigList configs = m_configMgr->GetConfigurations();
      // Compares pointers only and does not use the object, which may be gone. If "A" was renamed
      // to "B", the name lookup fails but the pointer is still listed and stays current.
      if (std::find(configs.begin(), configs.end(), m_curConfig) == configs.end()) {
         m_curConfig = m_configMgr->GetActiveConfig();
      }
   } else {
      m_curConfig = m_configMgr->GetConfig(remembered);
   }
   m_configMgr->Unlock();
   if (m_curConfig == nullptr) {
      HALDEN_REPORT("m_curConfig", E_FAIL, true);
      return;
   }
   LoadConfigList();
   LoadPages();
}

// Writes the properties if they changed, then the active configuration if that changed, all under
// the manager's lock. Every early return must unlock. On failure the change flags stay set, so
// Apply remains available and a later attempt repeats the whole save.
HRESULT
CConfigDlg::SaveConfigList()
{
   m_configMgr->Lock();
   HRESULT hr = S_OK;
   if (m_propsChanged) {
      if (m_allShown) {
         // Each page writes its properties into every configuration in turn, and the manager
         // stores them all once after the loop.
         for (CConfiguration *config : m_configMgr->GetConfigurations()) {
            if (config == nullptr) {
               HALDEN_REPORT("*itr", E_FAIL, true);
               m_configMgr->Unlock();
               return E_FAIL;
            }
            for (int32_t index : kLoadOrder) {
               if (FAILED(m_pages[static_cast<size_t>(index)]->SaveProperties(config))) {
                  HALDEN_REPORT((std::string(kPages[index].member) + ".SaveProperties(*itr)").c_str(), E_FAIL, true);
                  m_configMgr->Unlock();
                  return E_FAIL;
               }
            }
         }
         hr = HALDEN_CALL(m_configMgr->SaveConfigs());
      } else {
         for (int32_t index : kSaveOneOrder) {
            if (FAILED(m_pages[static_cast<size_t>(index)]->SaveProperties())) {
               HALDEN_REPORT((std::string(kPages[index].member) + ".SaveProperties()").c_str(), E_FAIL, true);
               m_configMgr->Unlock();
               return E_FAIL;
            }
         }
         // Reached only when all pages have saved, so a failing page keeps the configuration from
         // being stored.
         hr = HALDEN_CALL(m_configMgr->SaveConfig(m_curConfig));
      }
      if (FAILED(hr)) {
         m_configMgr->Unlock();
         return hr;
      }
      ClearAllConfigMarks();
   }
   if (m_activeChanged) {
      PlatHwnd list = PlatWnd_GetDlgItem(m_hWnd, IDC_ACTIVE_CFGLIST);
      intptr_t sel = PlatWnd_Send(list, CB_GETCURSEL, 0, 0);
      // Nothing selected, or a name the manager does not know, counts as a failure.
      CConfiguration *activeConfig = sel >= 0 ? m_configMgr->GetConfig(GetComboItemText(list, sel)) : nullptr;
      hr = activeConfig != nullptr ? m_configMgr->SetActiveConfig(activeConfig) : E_FAIL;
      if (FAILED(hr)) {
         HALDEN_REPORT("m_configMgr->SetActiveConfig(activeConfig)", hr, true);
         m_configMgr->Unlock();
         return hr;
      }
   }
   // Set directly, since SetActiveChanged then updates Apply once with both flags cleared.
   m_propsChanged = false;
   SetActiveChanged(false);
   // The saved values become the ones a later No returns to.
   RememberShown();
   m_configMgr->Unlock();
   return S_OK;
}

// OK passes true and Apply false. A failed save leaves the dialog open in both cases, so the user
// can correct the input.
void
CConfigDlg::OnOK(bool close)
{
   if (m_debugMode) {
      return;
   }
   if (FAILED(SaveConfigList())) {
      HALDEN_REPORT("SaveConfigList()", E_FAIL, true);
      return;
   }
   if (close) {
      EndDialog(IDOK);
   }
}

bool
CConfigDlg::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                 intptr_t &result, uint32_t)
{
   switch (message) {
   case WM_INITDIALOG:
      result = OnInitDialog();
      return true;
   case WM_CONFIG_CHANGED:
      // The pages report here: a nonzero wParam means there are unsaved property changes.
      SetPropsChanged(wParam != 0);
      result = 0;
      return true;
   case WM_NOTIFY: {
      auto *hdr = reinterpret_cast<const PlatNmHdr *>(lParam);
      // Only the tree's notifications are handled here; those of other controls go on to the
      // reflection at the end.
      if (hdr != nullptr && hdr->hwndFrom == m_tree && m_tree != 0) {
         if (hdr->code == TVN_SELCHANGEDW) {
            OnSelChanged(*reinterpret_cast<const PlatNmTreeView *>(lParam));
         } else if (hdr->code == TVN_ITEMEXPANDEDW) {
            OnExpanded(*reinterpret_cast<const PlatNmTreeView *>(lParam));
         }
         result = 0;
         return true;
      }
      break;
   }
   case WM_COMMAND: {
      // The low word of wParam is the control's id and the high word its notification code.
      uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
      result = 0;
      if (id == IDOK && code == BN_CLICKED) {
         OnOK(true);
      } else if (id == IDCANCEL && code == BN_CLICKED) {
         EndDialog(IDCANCEL);
      } else if (id == IDC_CFG_APPLY && code == BN_CLICKED) {
         OnOK(false);
      } else if (id == IDC_CFGLIST && code == CBN_SELCHANGE) {
         OnConfigChoice();
      } else if (id == IDC_ACTIVE_CFGLIST && code == CBN_SELCHANGE) {
         // Only notes the choice; the manager learns of it in SaveConfigList.
         SetActiveChanged(true);
      } else if (id == IDC_CFG_NEW && code == BN_CLICKED) {
         OnNewConfig();
      } else if (id == IDC_CFG_EDIT && code == BN_CLICKED) {
         OnEditConfigs();
      } else {
         // Leaves the switch, so that commands not handled here are reflected as well.
         break;
      }
      return true;
   }
   default:
      break;
   }
   return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
}
