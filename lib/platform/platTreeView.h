/*
 * platTreeView.h --
 *
 *    The tree view ("SysTreeView32") and the drop-down list combo box
 *    ("COMBOBOX") of the window model, as models beside the system
 *    controls of platform/platControls.h: they keep their state, answer
 *    their messages and tell their parent what the system would; nothing
 *    is rendered.
 *
 *    - Tree view: items with a text, a normal and a selected image, item
 *      data and the expanded state, under the root or another item, in
 *      insertion order (TVI_FIRST, TVI_LAST or after a sibling).
 *      TVM_EXPAND changes the state and sends TVN_ITEMEXPANDEDW when it
 *      changed; TVM_SELECTITEM (TVGN_CARET) sends TVN_SELCHANGEDW with the
 *      old and the new item when the selection moves; both through
 *      WM_NOTIFY to the parent. Input: a click on an item's row (16 pixels
 *      a visible item, from the top) selects it, Up and Down move among the
 *      visible items, Right expands and Left collapses the selected one.
 *    - Combo box: a drop-down list (CBS_DROPDOWNLIST) of UTF-16 strings
 *      with item data; the window text is the selected entry's. The CB_*
 *      messages of platform/platControls.h that a list answers; Up and
 *      Down move the selection and send CBN_SELCHANGE, as a choice in the
 *      drop-down does. CB_FINDSTRINGEXACT compares without regard to
 *      case, as the system's does. With CBS_SORT, CB_ADDSTRING inserts in
 *      the order of the texts compared by code unit with ASCII letters
 *      folded (after equal ones); CB_INSERTSTRING keeps the given place.
 */
#pragma once

#include <cstdint>

#include "platform/platControls.h"
#include "platform/platImageList.h"
#include "platform/platWindow.h"

/* HTREEITEM. */
typedef uintptr_t PlatTreeItem;

inline constexpr PlatTreeItem TVI_ROOT = static_cast<PlatTreeItem>(-0x10000);
inline constexpr PlatTreeItem TVI_FIRST = static_cast<PlatTreeItem>(-0x0FFFF);
inline constexpr PlatTreeItem TVI_LAST = static_cast<PlatTreeItem>(-0x0FFFE);

enum : uint32_t {
   TVM_EXPAND = 0x1102,
   TVM_GETCOUNT = 0x1105,
   TVM_GETIMAGELIST = 0x1108,
   TVM_SETIMAGELIST = 0x1109,
   TVM_GETNEXTITEM = 0x110A,
   TVM_SELECTITEM = 0x110B,
   TVM_INSERTITEMW = 0x1132,
   TVM_GETITEMW = 0x113E,
   TVM_SETITEMW = 0x113F,
};

/* TVM_EXPAND actions, TVM_GETNEXTITEM and TVM_SELECTITEM flags, TVM_SETIMAGELIST kinds. */
enum : uint32_t { TVE_COLLAPSE = 1, TVE_EXPAND = 2, TVE_TOGGLE = 3 };
enum : uint32_t { TVGN_ROOT = 0, TVGN_NEXT = 1, TVGN_PARENT = 3, TVGN_CHILD = 4, TVGN_CARET = 9 };
enum : uint32_t { TVSIL_NORMAL = 0 };

/* TVITEMW masks and states. */
enum : uint32_t {
   TVIF_TEXT = 0x01,
   TVIF_IMAGE = 0x02,
   TVIF_PARAM = 0x04,
   TVIF_STATE = 0x08,
   TVIF_HANDLE = 0x10,
   TVIF_SELECTEDIMAGE = 0x20,
};
enum : uint32_t { TVIS_SELECTED = 0x02, TVIS_EXPANDED = 0x20 };

/* Notices (WM_NOTIFY codes) and their actions. */
inline constexpr int32_t TVN_SELCHANGEDW = -451;
inline constexpr int32_t TVN_ITEMEXPANDEDW = -455;
enum : uint32_t { TVC_UNKNOWN = 0, TVC_BYMOUSE = 1, TVC_BYKEYBOARD = 2 };

/* Pixels of a visible item's row. */
inline constexpr int32_t kTreeItemHeight = 16;

struct PlatTvItem {
   uint32_t mask = 0;
   PlatTreeItem hItem = 0;
   uint32_t state = 0;
   uint32_t stateMask = 0;
   char16_t *pszText = nullptr;   /* in: the text; out: a buffer of cchTextMax */
   int32_t cchTextMax = 0;
   int32_t iImage = 0;
   int32_t iSelectedImage = 0;
   int32_t cChildren = 0;
   intptr_t lParam = 0;
};

struct PlatTvInsert {
   PlatTreeItem hParent;
   PlatTreeItem hInsertAfter;
   PlatTvItem item;
};

/* NMTREEVIEWW. */
struct PlatNmTreeView {
   PlatNmHdr hdr;
   uint32_t action;
   PlatTvItem itemOld;   /* hItem, state and lParam */
   PlatTvItem itemNew;
};

/* Combo-box styles. */
enum : uint32_t { CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3, CBS_SORT = 0x100 };
inline constexpr intptr_t CB_ERR = -1;

/* The client rectangle of an item's row (visible items only); false for a hidden or unknown item. */
bool PlatTree_GetItemRect(PlatHwnd tree, PlatTreeItem item, PlatRect *rect);
