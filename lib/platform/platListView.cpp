/*
 * platListView.cpp --
 *
 *    The list-view control (platform/platListView.h). Its state is a
 *    record per window in a table of the controls' kind
 *    (platControlsInt.h); the label editor is an "EDIT" child whose
 *    procedure is wrapped to catch Enter, Escape and the focus loss.
 *    Notices to the parent are sent with no lock held.
 */
#include "platform/platListView.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platControlsInt.h"
#include "platform/platMsgQueue.h"

namespace {

constexpr int32_t kRowHeight = 16;
constexpr int32_t kCharWidth = 6;   /* the fixed font's average character width */
constexpr int32_t kHeaderMargin = 12;   /* LVSCW_AUTOSIZE_USEHEADER's room around a title */

struct Item {
   std::vector<std::u16string> texts{std::u16string()};   /* column 0 the label */
   intptr_t data = 0;
   uint32_t state = 0;
};

struct Column {
   std::u16string text;
   int32_t width = 0;
   int32_t fmt = LVCFMT_LEFT;
};

struct ListView {
   std::vector<Item> items;
   std::vector<Column> columns;
   PlatHwnd edit = 0;           /* the label editor while a label is edited */
   int32_t editItem = -1;
   PlatWndProc editProc = nullptr;
   bool ending = false;         /* an edit is being ended: the editor's focus loss is no end */
   uint32_t exStyle = 0;        /* LVS_EX_*, kept and given back */
};

PlatCtlTable<ListView> &
ListViews()
{
   static auto *table = new PlatCtlTable<ListView>;   /* lives to the end of the process */
   return *table;
}

intptr_t
NotifyParent(PlatHwnd hwnd, PlatNmHdr *hdr, int32_t code)
{
   hdr->hwndFrom = hwnd;
   hdr->idFrom = static_cast<uintptr_t>(PlatWnd_GetDlgCtrlID(hwnd));
   hdr->code = code;
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   return parent != 0 ? PlatWnd_Send(parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<intptr_t>(hdr)) : 0;
}

bool
Valid(const ListView *lv, intptr_t index)
{
   return index >= 0 && static_cast<size_t>(index) < lv->items.size();
}

/* Sets the item's state bits of mask to state, with LVN_ITEMCHANGED when they changed. */
void
SetState(PlatHwnd hwnd, ListView *lv, int32_t index, uint32_t state, uint32_t mask)
{
   Item &item = lv->items[static_cast<size_t>(index)];
   uint32_t old = item.state;
   uint32_t now = (old & ~mask) | (state & mask);
   if (now == old) {
      return;
   }
   item.state = now;
   PlatNmListView nm{};
   nm.iItem = index;
   nm.uNewState = now;
   nm.uOldState = old;
   nm.uChanged = LVIF_STATE;
   nm.lParam = item.data;
   NotifyParent(hwnd, &nm.hdr, LVN_ITEMCHANGED);
}

/* LVM_SETITEMSTATE: index -1 is every item. */
void
ChangeState(PlatHwnd hwnd, ListView *lv, int32_t index, uint32_t state, uint32_t mask)
{
   bool single = (PlatWnd_GetStyle(hwnd) & LVS_SINGLESEL) != 0;
   /* Clearing the others first: one item at most is focused, and one selected when single. */
   if (index >= 0) {
      uint32_t exclusive = (mask & state & LVIS_FOCUSED) | (single ? (mask & state & LVIS_SELECTED) : 0);
      for (int32_t i = 0; exclusive != 0 && static_cast<size_t>(i) < lv->items.size(); i++) {
         if (i != index) {
            SetState(hwnd, lv, i, 0, exclusive);
         }
      }
      if (Valid(lv, index)) {
         SetState(hwnd, lv, index, state, mask);
      }
      return;
   }
   for (int32_t i = 0; static_cast<size_t>(i) < lv->items.size(); i++) {
      SetState(hwnd, lv, i, state, mask);
   }
}

int32_t
CopyText(const std::u16string &text, char16_t *buffer, int32_t capacity)
{
   if (buffer == nullptr || capacity <= 0) {
      return 0;
   }
   int32_t n = std::min<int32_t>(static_cast<int32_t>(text.size()), capacity - 1);
   std::copy(text.begin(), text.begin() + n, buffer);
   buffer[n] = 0;
   return n;
}

void
SetItem(Item &item, const PlatLvItem *in)
{
   if ((in->mask & LVIF_TEXT) != 0 && in->iSubItem >= 0) {
      size_t column = static_cast<size_t>(in->iSubItem);
      if (item.texts.size() <= column) {
         item.texts.resize(column + 1);
      }
      item.texts[column] = in->pszText != nullptr ? in->pszText : u"";
   }
   if ((in->mask & LVIF_PARAM) != 0) {
      item.data = in->lParam;
   }
}

void EndEdit(PlatHwnd hwnd, bool cancel);

intptr_t
EditProc(PlatHwnd edit, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   PlatHwnd list = PlatWnd_GetParent(edit);
   ListView *lv = ListViews().Find(list);
   PlatWndProc base = lv != nullptr ? lv->editProc : nullptr;
   if (lv != nullptr && lv->edit == edit) {
      if (message == WM_GETDLGCODE) {
         return DLGC_WANTALLKEYS | DLGC_WANTCHARS | DLGC_HASSETSEL;
      }
      if (message == WM_KEYDOWN && (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
         EndEdit(list, wParam == VK_ESCAPE);
         return 0;
      }
      if (message == WM_CHAR && (wParam == u'\r' || wParam == 0x1B)) {
         return 0;
      }
      if (message == WM_KILLFOCUS && !lv->ending) {
         intptr_t result = base(edit, message, wParam, lParam);
         EndEdit(list, false);
         return result;
      }
   }
   return base != nullptr ? base(edit, message, wParam, lParam) : PlatWnd_DefProc(edit, message, wParam, lParam);
}

void
EndEdit(PlatHwnd hwnd, bool cancel)
{
   ListView *lv = ListViews().Find(hwnd);
   if (lv == nullptr || lv->edit == 0 || lv->ending) {
      return;
   }
   lv->ending = true;
   PlatHwnd edit = lv->edit;
   int32_t index = lv->editItem;
   std::u16string text = PlatCom_Utf16FromUtf8(PlatWnd_GetText(edit).c_str());
   PlatNmLvDispInfo info{};
   info.item.mask = LVIF_TEXT | LVIF_PARAM;
   info.item.iItem = index;
   info.item.pszText = cancel ? nullptr : text.data();
   info.item.cchTextMax = static_cast<int32_t>(text.size()) + 1;
   info.item.lParam = Valid(lv, index) ? lv->items[static_cast<size_t>(index)].data : 0;
   intptr_t keep = NotifyParent(hwnd, &info.hdr, LVN_ENDLABELEDITW);
   lv = ListViews().Find(hwnd);   /* the parent may have done anything meanwhile */
   if (lv == nullptr) {
      return;
   }
   if (keep != 0 && !cancel && Valid(lv, index)) {
      lv->items[static_cast<size_t>(index)].texts[0] = text;
   }
   bool focused = PlatWnd_GetFocus() == edit;
   lv->edit = 0;
   lv->editItem = -1;
   if (focused) {
      PlatWnd_SetFocus(hwnd);
   }
   PlatWnd_Destroy(edit);
   lv->ending = false;
}

PlatHwnd
BeginEdit(PlatHwnd hwnd, ListView *lv, intptr_t index)
{
   EndEdit(hwnd, false);
   lv = ListViews().Find(hwnd);
   if (lv == nullptr || !Valid(lv, index)) {
      return 0;
   }
   PlatNmLvDispInfo info{};
   Item &item = lv->items[static_cast<size_t>(index)];
   info.item.mask = LVIF_TEXT | LVIF_PARAM;
   info.item.iItem = static_cast<int32_t>(index);
   info.item.pszText = item.texts[0].data();
   info.item.lParam = item.data;
   if (NotifyParent(hwnd, &info.hdr, LVN_BEGINLABELEDITW) != 0) {
      return 0;   /* refused */
   }
   lv = ListViews().Find(hwnd);
   if (lv == nullptr || !Valid(lv, index)) {
      return 0;
   }
   PlatRect client{};
   PlatWnd_GetClientRect(hwnd, &client);
   std::string label = PlatCom_BstrToUtf8(lv->items[static_cast<size_t>(index)].texts[0].c_str());
   PlatHwnd edit = PlatWnd_CreateChild("EDIT", label.c_str(), WS_BORDER | ES_AUTOHSCROLL, 0,
                                       static_cast<int32_t>(index) * kRowHeight, client.right,
                                       kRowHeight, hwnd, 0, 0);
   if (edit == 0) {
      return 0;
   }
   lv->edit = edit;
   lv->editItem = static_cast<int32_t>(index);
   lv->editProc = PlatWnd_SetProc(edit, EditProc);
   PlatWnd_Send(edit, EM_SETSEL, 0, -1);
   PlatWnd_SetFocus(edit);
   return edit;
}

intptr_t
ListViewProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_CREATE) {
      ListViews().Make(hwnd);
      return 0;
   }
   ListView *lv = ListViews().Find(hwnd);
   if (lv == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   auto *item = reinterpret_cast<PlatLvItem *>(lParam);
   switch (message) {
   case LVM_GETITEMCOUNT:
      return static_cast<intptr_t>(lv->items.size());
   case LVM_INSERTITEMW: {
      if (item == nullptr || item->iSubItem != 0 || item->iItem < 0) {
         return -1;
      }
      size_t at = std::min(static_cast<size_t>(item->iItem), lv->items.size());
      if (lv->editItem >= static_cast<int32_t>(at)) {
         lv->editItem++;
      }
      lv->items.insert(lv->items.begin() + static_cast<std::ptrdiff_t>(at), Item{});
      SetItem(lv->items[at], item);
      if ((item->mask & LVIF_STATE) != 0) {
         ChangeState(hwnd, lv, static_cast<int32_t>(at), item->state, item->stateMask);
      }
      return static_cast<intptr_t>(at);
   }
   case LVM_SETITEMW:
      if (item == nullptr || !Valid(lv, item->iItem)) {
         return 0;
      }
      SetItem(lv->items[static_cast<size_t>(item->iItem)], item);
      if ((item->mask & LVIF_STATE) != 0) {
         ChangeState(hwnd, lv, item->iItem, item->state, item->stateMask);
      }
      return 1;
   case LVM_GETITEMW: {
      if (item == nullptr || !Valid(lv, item->iItem)) {
         return 0;
      }
      const Item &it = lv->items[static_cast<size_t>(item->iItem)];
      if ((item->mask & LVIF_TEXT) != 0) {
         size_t column = static_cast<size_t>(std::max(item->iSubItem, 0));
         CopyText(column < it.texts.size() ? it.texts[column] : u"", item->pszText, item->cchTextMax);
      }
      if ((item->mask & LVIF_PARAM) != 0) {
         item->lParam = it.data;
      }
      if ((item->mask & LVIF_STATE) != 0) {
         item->state = it.state & item->stateMask;
      }
      return 1;
   }
   case LVM_SETITEMTEXTW:
      if (item == nullptr || !Valid(lv, static_cast<intptr_t>(wParam))) {
         return 0;
      }
      item->mask = LVIF_TEXT;
      SetItem(lv->items[wParam], item);
      return 1;
   case LVM_GETITEMTEXTW: {
      if (item == nullptr || !Valid(lv, static_cast<intptr_t>(wParam))) {
         return 0;
      }
      const Item &it = lv->items[wParam];
      size_t column = static_cast<size_t>(std::max(item->iSubItem, 0));
      return CopyText(column < it.texts.size() ? it.texts[column] : u"", item->pszText, item->cchTextMax);
   }
   case LVM_DELETEITEM: {
      intptr_t index = static_cast<intptr_t>(wParam);
      if (!Valid(lv, index)) {
         return 0;
      }
      if (lv->editItem == index) {
         EndEdit(hwnd, true);
         lv = ListViews().Find(hwnd);
         if (lv == nullptr || !Valid(lv, index)) {
            return 0;
         }
      } else if (lv->editItem > index) {
         lv->editItem--;
      }
      PlatNmListView nm{};
      nm.iItem = static_cast<int32_t>(index);
      nm.lParam = lv->items[static_cast<size_t>(index)].data;
      lv->items.erase(lv->items.begin() + index);
      NotifyParent(hwnd, &nm.hdr, LVN_DELETEITEM);
      return 1;
   }
   case LVM_DELETEALLITEMS:
      EndEdit(hwnd, true);
      lv = ListViews().Find(hwnd);
      while (lv != nullptr && !lv->items.empty()) {
         ListViewProc(hwnd, LVM_DELETEITEM, lv->items.size() - 1, 0);
         lv = ListViews().Find(hwnd);
      }
      return 1;
   case LVM_SETITEMSTATE:
      if (item == nullptr || (static_cast<intptr_t>(wParam) != -1 && !Valid(lv, static_cast<intptr_t>(wParam)))) {
         return 0;
      }
      ChangeState(hwnd, lv, static_cast<int32_t>(wParam), item->state, item->stateMask);
      return 1;
   case LVM_GETITEMSTATE:
      return Valid(lv, static_cast<intptr_t>(wParam))
                ? static_cast<intptr_t>(lv->items[wParam].state & static_cast<uint32_t>(lParam))
                : 0;
   case LVM_GETNEXTITEM: {
      uint32_t flags = static_cast<uint32_t>(lParam) & (LVNI_SELECTED | LVNI_FOCUSED);
      for (intptr_t i = static_cast<intptr_t>(wParam) + 1; Valid(lv, i); i++) {
         if ((lv->items[static_cast<size_t>(i)].state & flags) == flags) {
            return i;
         }
      }
      return -1;
   }
   case LVM_ENSUREVISIBLE:
      return Valid(lv, static_cast<intptr_t>(wParam)) ? 1 : 0;
   case LVM_INSERTCOLUMNW: {
      auto *column = reinterpret_cast<PlatLvColumn *>(lParam);
      if (column == nullptr) {
         return -1;
      }
      Column c;
      if ((column->mask & LVCF_TEXT) != 0 && column->pszText != nullptr) {
         c.text = column->pszText;
      }
      c.width = (column->mask & LVCF_WIDTH) != 0 ? column->cx : 0;
      c.fmt = (column->mask & LVCF_FMT) != 0 ? column->fmt : LVCFMT_LEFT;
      size_t at = std::min(static_cast<size_t>(wParam), lv->columns.size());
      lv->columns.insert(lv->columns.begin() + static_cast<std::ptrdiff_t>(at), c);
      return static_cast<intptr_t>(at);
   }
   case LVM_GETCOLUMNW: {
      auto *column = reinterpret_cast<PlatLvColumn *>(lParam);
      if (column == nullptr || wParam >= lv->columns.size()) {
         return 0;
      }
      const Column &c = lv->columns[wParam];
      if ((column->mask & LVCF_TEXT) != 0) {
         CopyText(c.text, column->pszText, column->cchTextMax);
      }
      column->cx = c.width;
      column->fmt = c.fmt;
      return 1;
   }
   case LVM_GETCOLUMNWIDTH:
      return wParam < lv->columns.size() ? lv->columns[wParam].width : 0;
   case LVM_SETCOLUMNWIDTH:
      if (wParam >= lv->columns.size()) {
         return 0;
      }
      /* Sized to its title: the title's width and a margin. */
      lv->columns[wParam].width = PlatLoSigned(lParam) == LVSCW_AUTOSIZE_USEHEADER
                                     ? static_cast<int32_t>(lv->columns[wParam].text.size()) * kCharWidth +
                                          kHeaderMargin
                                     : PlatLoSigned(lParam);
      return 1;
   case LVM_DELETECOLUMN: {
      if (wParam >= lv->columns.size()) {
         return 0;
      }
      lv->columns.erase(lv->columns.begin() + static_cast<std::ptrdiff_t>(wParam));
      for (Item &item : lv->items) {
         if (wParam > 0 && item.texts.size() > wParam) {   /* the label stays the label */
            item.texts.erase(item.texts.begin() + static_cast<std::ptrdiff_t>(wParam));
         }
      }
      return 1;
   }
   case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      uint32_t old = lv->exStyle;
      uint32_t mask = wParam != 0 ? static_cast<uint32_t>(wParam) : 0xFFFFFFFFu;
      lv->exStyle = (old & ~mask) | (static_cast<uint32_t>(lParam) & mask);
      return old;
   }
   case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return lv->exStyle;
   case LVM_GETSTRINGWIDTHW: {
      auto *text = reinterpret_cast<const char16_t *>(lParam);
      return text != nullptr ? static_cast<intptr_t>(std::char_traits<char16_t>::length(text)) * kCharWidth : 0;
   }
   case LVM_EDITLABELW:
      if (static_cast<intptr_t>(wParam) == -1) {
         EndEdit(hwnd, true);
         return 0;
      }
      return static_cast<intptr_t>(BeginEdit(hwnd, lv, static_cast<intptr_t>(wParam)));
   case LVM_CANCELEDITLABEL:
      EndEdit(hwnd, true);
      return 0;
   case LVM_GETEDITCONTROL:
      return static_cast<intptr_t>(lv->edit);
   case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
   case WM_LBUTTONDOWN: {
      int32_t index = PlatHiSigned(lParam) / kRowHeight;
      PlatWnd_SetFocus(hwnd);
      if (!Valid(lv, index)) {
         return 0;
      }
      const uint32_t both = LVIS_SELECTED | LVIS_FOCUSED;
      bool wasCurrent = (lv->items[static_cast<size_t>(index)].state & both) == both;
      ChangeState(hwnd, lv, index, both, both);
      if (wasCurrent && (PlatWnd_GetStyle(hwnd) & LVS_EDITLABELS) != 0) {
         BeginEdit(hwnd, lv, index);
      }
      return 0;
   }
   case WM_LBUTTONDBLCLK: {
      int32_t index = PlatHiSigned(lParam) / kRowHeight;
      PlatNmItemActivate nm{};
      nm.iItem = Valid(lv, index) ? index : -1;
      nm.ptX = PlatLoSigned(lParam);
      nm.ptY = PlatHiSigned(lParam);
      if (nm.iItem >= 0) {
         ChangeState(hwnd, lv, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
         lv = ListViews().Find(hwnd);
         nm.lParam = lv != nullptr && Valid(lv, index) ? lv->items[static_cast<size_t>(index)].data : 0;
      }
      NotifyParent(hwnd, &nm.hdr, NM_DBLCLK);
      return 0;
   }
   case LVM_SORTITEMS: {
      auto compare = reinterpret_cast<PlatLvCompare>(lParam);
      if (compare == nullptr) {
         return 0;
      }
      EndEdit(hwnd, true);
      lv = ListViews().Find(hwnd);
      if (lv == nullptr) {
         return 0;
      }
      std::stable_sort(lv->items.begin(), lv->items.end(), [&](const Item &a, const Item &b) {
         return compare(a.data, b.data, static_cast<intptr_t>(wParam)) < 0;
      });
      return 1;
   }
   case WM_KEYDOWN: {
      intptr_t focused = ListViewProc(hwnd, LVM_GETNEXTITEM, static_cast<uintptr_t>(-1), LVNI_FOCUSED);
      if (wParam == VK_F2 && focused >= 0 && (PlatWnd_GetStyle(hwnd) & LVS_EDITLABELS) != 0) {
         BeginEdit(hwnd, lv, focused);
      } else if (wParam == VK_UP || wParam == VK_DOWN) {
         intptr_t to = focused < 0 ? 0 : focused + (wParam == VK_UP ? -1 : 1);
         if (Valid(lv, to)) {
            ChangeState(hwnd, lv, static_cast<int32_t>(to), LVIS_SELECTED | LVIS_FOCUSED,
                        LVIS_SELECTED | LVIS_FOCUSED);
         }
      }
      return 0;
   }
   case WM_NCDESTROY:
      ListViews().Drop(hwnd);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

}  // namespace

intptr_t
PlatListViewProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   return ListViewProc(hwnd, message, wParam, lParam);
}

void
PlatListView_ClickColumn(PlatHwnd list, int32_t column)
{
   PlatNmListView nm{};
   nm.iItem = -1;
   nm.iSubItem = column;
   NotifyParent(list, &nm.hdr, LVN_COLUMNCLICK);
}

std::u16string
PlatListView_GetInfoTip(PlatHwnd list, int32_t item)
{
   ListView *lv = ListViews().Find(list);
   if (lv == nullptr || !Valid(lv, item)) {
      return u"";
   }
   std::u16string tip(static_cast<size_t>(PLAT_INFOTIPSIZE), u'\0');
   PlatNmLvGetInfoTip nm{};
   nm.pszText = tip.data();
   nm.cchTextMax = PLAT_INFOTIPSIZE;
   nm.iItem = item;
   nm.lParam = lv->items[static_cast<size_t>(item)].data;
   NotifyParent(list, &nm.hdr, LVN_GETINFOTIPW);
   tip[tip.size() - 1] = u'\0';
   tip.resize(std::char_traits<char16_t>::length(tip.c_str()));
   return tip;
}
