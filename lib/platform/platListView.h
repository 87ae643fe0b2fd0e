/*
 * platListView.h --
 *
 *    The list-view control of the window model ("SysListView32",
 *    registered with the other system controls of platform/
 *    platControls.h), as a model that keeps its items and answers their
 *    messages; nothing is rendered.
 *
 *    - Items: a text per column (the label is column 0), item data
 *      (lParam) and the states LVIS_FOCUSED and LVIS_SELECTED. With
 *      LVS_SINGLESEL selecting an item clears the others' selection; one
 *      item at most is focused. Every change of an item's state sends the
 *      parent LVN_ITEMCHANGED (WM_NOTIFY with a PlatNmListView).
 *    - Columns: a text, a width and a format. LVM_GETSTRINGWIDTHW is the
 *      width of the text in the fixed font (6 pixels a character).
 *    - Rows: items are laid out one under the other, 16 pixels each, from
 *      the top of the client area, in list and report view alike; no
 *      scrolling is modelled (LVM_ENSUREVISIBLE answers TRUE for an item).
 *      A click selects and focuses the item under it; a click on the item
 *      that was already selected and focused, F2, or LVM_EDITLABELW starts
 *      the editing of its label when the list has LVS_EDITLABELS (the
 *      message works without it too, as on Windows).
 *    - Label editing: the parent may refuse in LVN_BEGINLABELEDITW
 *      (nonzero); otherwise an "EDIT" child holds the label, selected
 *      whole and focused (LVM_GETEDITCONTROL). Enter or the edit's losing
 *      the focus ends it with the text, Escape cancels it;
 *      LVN_ENDLABELEDITW tells the parent (pszText the edited text, or
 *      NULL for a cancel) and the label becomes the text only when the
 *      parent answers nonzero. The edit then goes, and the focus returns
 *      to the list if the edit had it.
 *    - LVSCW_AUTOSIZE_USEHEADER sizes a column to its title (6 pixels a
 *      character and 12 more); LVM_DELETECOLUMN removes a column and its
 *      texts (the labels of column 0 stay); the extended styles are kept
 *      and given back, and change nothing else.
 *    - Sorting: LVM_SORTITEMS orders the items by the caller's compare
 *      function of their item data (stable: equal items keep their
 *      order).
 *    - Notices of the header and the pointer: no header is modelled, so a
 *      click on a column title is driven with PlatListView_ClickColumn
 *      (LVN_COLUMNCLICK) and the hover that asks for an item's info tip
 *      with PlatListView_GetInfoTip (LVN_GETINFOTIPW). A double click
 *      selects and focuses the item under it, then sends NM_DBLCLK.
 *    - Texts are UTF-16 (char16_t), as the program passes them.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platControls.h"
#include "platform/platWindow.h"

/* Styles. */
inline constexpr uint32_t LVS_ICON = 0x0000;
inline constexpr uint32_t LVS_REPORT = 0x0001;
inline constexpr uint32_t LVS_SMALLICON = 0x0002;
inline constexpr uint32_t LVS_LIST = 0x0003;
inline constexpr uint32_t LVS_TYPEMASK = 0x0003;
inline constexpr uint32_t LVS_SINGLESEL = 0x0004;
inline constexpr uint32_t LVS_SHOWSELALWAYS = 0x0008;
inline constexpr uint32_t LVS_NOLABELWRAP = 0x0080;
inline constexpr uint32_t LVS_EDITLABELS = 0x0200;
inline constexpr uint32_t LVS_ALIGNLEFT = 0x0800;
inline constexpr uint32_t LVS_NOCOLUMNHEADER = 0x4000;
inline constexpr uint32_t LVS_NOSORTHEADER = 0x8000;

/* Messages. */
inline constexpr uint32_t LVM_GETITEMCOUNT = 0x1004;
inline constexpr uint32_t LVM_DELETEITEM = 0x1008;
inline constexpr uint32_t LVM_DELETEALLITEMS = 0x1009;
inline constexpr uint32_t LVM_GETNEXTITEM = 0x100C;
inline constexpr uint32_t LVM_ENSUREVISIBLE = 0x1013;
inline constexpr uint32_t LVM_GETEDITCONTROL = 0x1018;
inline constexpr uint32_t LVM_DELETECOLUMN = 0x101C;
inline constexpr uint32_t LVM_GETCOLUMNWIDTH = 0x101D;
inline constexpr uint32_t LVM_SETCOLUMNWIDTH = 0x101E;
inline constexpr uint32_t LVM_SETITEMSTATE = 0x102B;
inline constexpr uint32_t LVM_GETITEMSTATE = 0x102C;
inline constexpr uint32_t LVM_SORTITEMS = 0x1030;
inline constexpr uint32_t LVM_SETEXTENDEDLISTVIEWSTYLE = 0x1036;
inline constexpr uint32_t LVM_GETEXTENDEDLISTVIEWSTYLE = 0x1037;
inline constexpr uint32_t LVM_GETITEMW = 0x104B;
inline constexpr uint32_t LVM_SETITEMW = 0x104C;
inline constexpr uint32_t LVM_INSERTITEMW = 0x104D;
inline constexpr uint32_t LVM_GETSTRINGWIDTHW = 0x1057;
inline constexpr uint32_t LVM_GETCOLUMNW = 0x105F;
inline constexpr uint32_t LVM_INSERTCOLUMNW = 0x1061;
inline constexpr uint32_t LVM_GETITEMTEXTW = 0x1073;
inline constexpr uint32_t LVM_SETITEMTEXTW = 0x1074;
inline constexpr uint32_t LVM_EDITLABELW = 0x1076;
inline constexpr uint32_t LVM_CANCELEDITLABEL = 0x10B3;

/* Extended styles and LVM_SETCOLUMNWIDTH's size to the title. */
inline constexpr uint32_t LVS_EX_HEADERDRAGDROP = 0x00000010;
inline constexpr uint32_t LVS_EX_FULLROWSELECT = 0x00000020;
inline constexpr uint32_t LVS_EX_INFOTIP = 0x00000400;
inline constexpr int32_t LVSCW_AUTOSIZE_USEHEADER = -2;

/* Item masks, states and LVM_GETNEXTITEM flags. */
inline constexpr uint32_t LVIF_TEXT = 0x0001;
inline constexpr uint32_t LVIF_PARAM = 0x0004;
inline constexpr uint32_t LVIF_STATE = 0x0008;
inline constexpr uint32_t LVIS_FOCUSED = 0x0001;
inline constexpr uint32_t LVIS_SELECTED = 0x0002;
inline constexpr uint32_t LVNI_ALL = 0x0000;
inline constexpr uint32_t LVNI_FOCUSED = 0x0001;
inline constexpr uint32_t LVNI_SELECTED = 0x0002;

/* Column masks and formats. */
inline constexpr uint32_t LVCF_FMT = 0x0001;
inline constexpr uint32_t LVCF_WIDTH = 0x0002;
inline constexpr uint32_t LVCF_TEXT = 0x0004;
inline constexpr uint32_t LVCF_SUBITEM = 0x0008;
inline constexpr int32_t LVCFMT_LEFT = 0x0000;

/* Notices (WM_NOTIFY codes). */
inline constexpr int32_t LVN_ITEMCHANGED = -101;
inline constexpr int32_t LVN_DELETEITEM = -103;
inline constexpr int32_t LVN_BEGINLABELEDITW = -175;
inline constexpr int32_t LVN_ENDLABELEDITW = -176;
inline constexpr int32_t LVN_COLUMNCLICK = -108;
inline constexpr int32_t LVN_GETINFOTIPW = -158;
inline constexpr int32_t NM_DBLCLK = -3;
/* The capacity of an info tip's text (INFOTIPSIZE). */
inline constexpr int32_t PLAT_INFOTIPSIZE = 1024;

/* LVM_SORTITEMS's compare function: (item data, item data, the caller's value). */
typedef int (*PlatLvCompare)(intptr_t first, intptr_t second, intptr_t sortData);

/* LVITEMW. */
struct PlatLvItem {
   uint32_t mask = 0;
   int32_t iItem = 0;
   int32_t iSubItem = 0;
   uint32_t state = 0;
   uint32_t stateMask = 0;
   char16_t *pszText = nullptr;
   int32_t cchTextMax = 0;
   int32_t iImage = 0;
   intptr_t lParam = 0;
};

/* LVCOLUMNW. */
struct PlatLvColumn {
   uint32_t mask = 0;
   int32_t fmt = 0;
   int32_t cx = 0;
   char16_t *pszText = nullptr;
   int32_t cchTextMax = 0;
   int32_t iSubItem = 0;
};

/* NMLISTVIEW: LVN_ITEMCHANGED and LVN_DELETEITEM. */
struct PlatNmListView {
   PlatNmHdr hdr;
   int32_t iItem;
   int32_t iSubItem;
   uint32_t uNewState;
   uint32_t uOldState;
   uint32_t uChanged;
   intptr_t lParam;
};

/* NMLVDISPINFOW: the label-editing notices. */
struct PlatNmLvDispInfo {
   PlatNmHdr hdr;
   PlatLvItem item;
};

/* NMITEMACTIVATE: NM_DBLCLK (iItem -1 when no item is under the pointer). */
struct PlatNmItemActivate {
   PlatNmHdr hdr;
   int32_t iItem;
   int32_t iSubItem;
   uint32_t uNewState;
   uint32_t uOldState;
   uint32_t uChanged;
   int32_t ptX;
   int32_t ptY;
   intptr_t lParam;
   uint32_t uKeyFlags;
};

/* NMLVGETINFOTIPW: the parent writes the tip into pszText (cchTextMax characters with the NUL). */
struct PlatNmLvGetInfoTip {
   PlatNmHdr hdr;
   uint32_t dwFlags;
   char16_t *pszText;
   int32_t cchTextMax;
   int32_t iItem;
   int32_t iSubItem;
   intptr_t lParam;
};

/* A click on the title of column: LVN_COLUMNCLICK to the parent (iSubItem the column). */
void PlatListView_ClickColumn(PlatHwnd list, int32_t column);
/*
 * The pointer resting on item: LVN_GETINFOTIPW to the parent with an empty
 * text of PLAT_INFOTIPSIZE characters; the tip it wrote (empty for no item).
 */
std::u16string PlatListView_GetInfoTip(PlatHwnd list, int32_t item);
