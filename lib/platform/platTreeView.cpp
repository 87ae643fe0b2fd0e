/*
 * platTreeView.cpp --
 *
 *    The tree view and combo-box models (platform/platTreeView.h).
 */
#include "platform/platTreeView.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platControlsInt.h"

namespace {

// Implements the window procedures of a tree view and a combo box as models that keep items,
// selection and expansion and ask for repaints, but draw nothing themselves. Each window's state
// is made on WM_CREATE, looked up by window handle for later messages and dropped on WM_NCDESTROY.
// Tree item handles are node addresses, checked against the owning list before use. Changes by
// mouse, keyboard or message pass through shared helpers that update the state first and then
// notify the parent. The visible-row order built from the expanded nodes serves clicks, arrow keys
// and item rectangles alike.
struct TreeNode {
   std::u16string text;
   int32_t image = 0, selectedImage = 0;
   intptr_t param = 0;
   bool expanded = false;
   // Null for a top-level node, whose siblings are then in Tree::roots.
   TreeNode *parent = nullptr;
   // Display order, not ownership: the nodes belong to Tree::nodes.
   std::vector<TreeNode *> children;
};

struct Tree {
   // Held by pointer so that a node's address, which is also its handle, stays the same when this
   // vector grows.
   std::vector<std::unique_ptr<TreeNode>> nodes;   /* owns every node */
   std::vector<TreeNode *> roots;
   TreeNode *selected = nullptr;
   PlatImageList images = 0;
};

struct ComboEntry {
   std::u16string text;
   uintptr_t data = 0;
};

struct Combo {
   std::vector<ComboEntry> entries;
   // Index into entries, or -1 for no selection. Inserting and deleting entries must adjust it so
   // that it stays on the same entry.
   intptr_t cursel = -1;
   PlatFont font = 0;
};

// Built on first use and never destroyed, so the table stays usable while other static objects are
// torn down at exit.
PlatCtlTable<Tree> &
Trees()
{
   static auto *table = new PlatCtlTable<Tree>;
   return *table;
}

PlatCtlTable<Combo> &
Combos()
{
   static auto *table = new PlatCtlTable<Combo>;
   return *table;
}

/* ---- Tree view ------------------------------------------------------ */

TreeNode *
NodeOf(Tree *t, PlatTreeItem item)
{
   // Compares addresses and does not dereference the handle, so 0, TVI_ROOT or a handle from
   // another tree gives null instead of a bad access. The cost is a search through all nodes on
   // each lookup.
   for (const auto &node : t->nodes) {
      if (reinterpret_cast<PlatTreeItem>(node.get()) == item) {
         return node.get();
      }
   }
   return nullptr;
}

PlatTreeItem
HandleOf(const TreeNode *node)
{
   return reinterpret_cast<PlatTreeItem>(node);
}

// A null node leaves the item empty with mask 0, as for itemOld when nothing was selected before.
// Text and images are not filled in, and the mask says so.
void
Describe(const TreeNode *node, PlatTvItem *item)
{
   *item = PlatTvItem();
   if (node != nullptr) {
      item->mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
      item->hItem = HandleOf(node);
      item->state = node->expanded ? static_cast<uint32_t>(TVIS_EXPANDED) : 0u;
      item->lParam = node->param;
   }
}

// Appends the nodes in the order of their rows, parent before children, and skips what lies below
// a collapsed node. With roots A (expanded, children A1 and A2) and B the result is A, A1, A2, B,
// so B is row 3; with A collapsed B is row 1.
void
Visible(const std::vector<TreeNode *> &level, std::vector<TreeNode *> *out)
{
   for (TreeNode *node : level) {
      out->push_back(node);
      if (node->expanded) {
         Visible(node->children, out);
      }
   }
}

intptr_t
NotifyTree(PlatHwnd hwnd, int32_t code, uint32_t action, const TreeNode *oldNode, const TreeNode *newNode)
{
   PlatNmTreeView nm = {};
   nm.hdr.hwndFrom = hwnd;
   nm.hdr.idFrom = static_cast<uintptr_t>(PlatWnd_GetDlgCtrlID(hwnd));
   nm.hdr.code = code;
   nm.action = action;
   Describe(oldNode, &nm.itemOld);
   Describe(newNode, &nm.itemNew);
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   // nm lives on this stack frame, so its address is good only while the send lasts. A window
   // without a parent notifies nobody and gets 0.
   return parent != 0 ? PlatWnd_Send(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<intptr_t>(&nm)) : 0;
}

bool
Expand(PlatHwnd hwnd, TreeNode *node, uint32_t action)
{
   bool expand = action == TVE_TOGGLE ? !node->expanded : action == TVE_EXPAND;
   // The action must equal one of the three values exactly; one combined with further flags is
   // refused before anything changes.
   if (action != TVE_EXPAND && action != TVE_COLLAPSE && action != TVE_TOGGLE) {
      return false;
   }
   // Expanding a node that is already expanded succeeds without a notification or repaint. A
   // toggle always gets here with a change, and is reported to the parent as the TVE_EXPAND or
   // TVE_COLLAPSE it amounted to.
   if (expand != node->expanded) {
      node->expanded = expand;
      NotifyTree(hwnd, TVN_ITEMEXPANDEDW, expand ? TVE_EXPAND : TVE_COLLAPSE, nullptr, node);
      PlatWnd_InvalidateRect(hwnd, nullptr, true);
   }
   return true;
}

// Changes the selection for mouse, keyboard and message alike; a null node clears it. The new
// selection is stored before the parent is told, so a parent that asks for the caret item while
// handling TVN_SELCHANGEDW gets the new one. Selecting the same node again does nothing.
void
Select(PlatHwnd hwnd, Tree *t, TreeNode *node, uint32_t action)
{
   if (node == t->selected) {
      return;
   }
   TreeNode *old = t->selected;
   t->selected = node;
   NotifyTree(hwnd, TVN_SELCHANGEDW, action, old, node);
   PlatWnd_InvalidateRect(hwnd, nullptr, true);
}

// Copies only the fields that the mask names; the rest of the node keeps its values. Used for both
// new and existing nodes.
void
Apply(TreeNode *node, const PlatTvItem &item)
{
   if ((item.mask & TVIF_TEXT) != 0 && item.pszText != nullptr) {
      node->text = item.pszText;
   }
   if ((item.mask & TVIF_IMAGE) != 0) {
      node->image = item.iImage;
   }
   if ((item.mask & TVIF_SELECTEDIMAGE) != 0) {
      node->selectedImage = item.iSelectedImage;
   }
   if ((item.mask & TVIF_PARAM) != 0) {
      node->param = item.lParam;
   }
   // The expanded bit must be named in stateMask too. Set this way it sends no TVN_ITEMEXPANDEDW,
   // unlike a change through Expand.
   if ((item.mask & TVIF_STATE) != 0 && (item.stateMask & TVIS_EXPANDED) != 0) {
      node->expanded = (item.state & TVIS_EXPANDED) != 0;
   }
}

intptr_t
InsertItem(PlatHwnd hwnd, Tree *t, const PlatTvInsert *insert)
{
   if (insert == nullptr) {
      return 0;
   }
   TreeNode *parent = nullptr;
   // Both 0 and TVI_ROOT mean the top level. Another handle must name a node of this tree, or
   // nothing is inserted.
   if (insert->hParent != 0 && insert->hParent != TVI_ROOT) {
      parent = NodeOf(t, insert->hParent);
      if (parent == nullptr) {
         return 0;
      }
   }
   std::vector<TreeNode *> &level = parent != nullptr ? parent->children : t->roots;
   // Starts at the end, so a sibling handle that is not found in this level also appends. In a
   // level A, B, C, inserting after A matches at i = 0 and gives at = 1: A, new, B, C.
   size_t at = level.size();
   if (insert->hInsertAfter == TVI_FIRST) {
      at = 0;
   } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter != 0) {
      for (size_t i = 0; i < level.size(); i++) {
         if (HandleOf(level[i]) == insert->hInsertAfter) {
            at = i + 1;
         }
      }
   }
   auto node = std::make_unique<TreeNode>();
   node->parent = parent;
   Apply(node.get(), insert->item);
   // Taken before the move, which leaves node empty.
   TreeNode *made = node.get();
   t->nodes.push_back(std::move(node));
   level.insert(level.begin() + static_cast<ptrdiff_t>(at), made);
   PlatWnd_InvalidateRect(hwnd, nullptr, true);
   return static_cast<intptr_t>(HandleOf(made));
}

intptr_t
NextItem(Tree *t, uint32_t flag, PlatTreeItem item)
{
   TreeNode *node = NodeOf(t, item);
   switch (flag) {
   case TVGN_ROOT:
      return t->roots.empty() ? 0 : static_cast<intptr_t>(HandleOf(t->roots[0]));
   case TVGN_CARET:
      return static_cast<intptr_t>(HandleOf(t->selected));
   case TVGN_CHILD:
      // The children of the root handle, or of 0, are the top-level nodes, so this answers with
      // the first of them.
      if (node == nullptr && (item == 0 || item == TVI_ROOT)) {
         return NextItem(t, TVGN_ROOT, 0);
      }
      return node != nullptr && !node->children.empty() ? static_cast<intptr_t>(HandleOf(node->children[0])) : 0;
   case TVGN_PARENT:
      return node != nullptr ? static_cast<intptr_t>(HandleOf(node->parent)) : 0;
   case TVGN_NEXT: {
      if (node == nullptr) {
         return 0;
      }
      const std::vector<TreeNode *> &level = node->parent != nullptr ? node->parent->children : t->roots;
      // Stops one short of the end, so the last sibling has no next and falls through to 0.
      for (size_t i = 0; i + 1 < level.size(); i++) {
         if (level[i] == node) {
            return static_cast<intptr_t>(HandleOf(level[i + 1]));
         }
      }
      return 0;
   }
   default:
      return 0;
   }
}

bool
GetItem(Tree *t, PlatTvItem *item)
{
   TreeNode *node = item != nullptr ? NodeOf(t, item->hItem) : nullptr;
   if (node == nullptr) {
      return false;
   }
   if ((item->mask & TVIF_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
      // One unit is kept for the terminator. With cchTextMax 5 and the text "Folder", n is min (6,
      // 4) = 4 and the caller gets "Fold".
      size_t n = std::min(node->text.size(), static_cast<size_t>(item->cchTextMax - 1));
      node->text.copy(item->pszText, n);
      item->pszText[n] = u'\0';
   }
   if ((item->mask & TVIF_IMAGE) != 0) {
      item->iImage = node->image;
   }
   if ((item->mask & TVIF_SELECTEDIMAGE) != 0) {
      item->iSelectedImage = node->selectedImage;
   }
   if ((item->mask & TVIF_PARAM) != 0) {
      item->lParam = node->param;
   }
   if ((item->mask & TVIF_STATE) != 0) {
      item->state = (node->expanded ? static_cast<uint32_t>(TVIS_EXPANDED) : 0u) |
                    (node == t->selected ? static_cast<uint32_t>(TVIS_SELECTED) : 0u);
   }
   // Filled in whatever the mask says.
   item->cChildren = static_cast<int32_t>(node->children.size());
   return true;
}

void
TreeKey(PlatHwnd hwnd, Tree *t, uintptr_t vk)
{
   std::vector<TreeNode *> visible;
   Visible(t->roots, &visible);
   if (visible.empty()) {
      return;
   }
   // Stays 0 when nothing is selected. Both moves then fail their tests, and the third branch
   // selects the first row for either arrow. At the first or last row the arrow pointing outward
   // does nothing.
   size_t at = 0;
   for (size_t i = 0; i < visible.size(); i++) {
      if (visible[i] == t->selected) {
         at = i;
      }
   }
   if (vk == VK_DOWN && t->selected != nullptr && at + 1 < visible.size()) {
      Select(hwnd, t, visible[at + 1], TVC_BYKEYBOARD);
   } else if (vk == VK_UP && at > 0) {
      Select(hwnd, t, visible[at - 1], TVC_BYKEYBOARD);
   } else if ((vk == VK_UP || vk == VK_DOWN) && t->selected == nullptr) {
      Select(hwnd, t, visible[0], TVC_BYKEYBOARD);
   } else if (vk == VK_RIGHT && t->selected != nullptr && !t->selected->children.empty()) {
      Expand(hwnd, t->selected, TVE_EXPAND);
   } else if (vk == VK_LEFT && t->selected != nullptr) {
      Expand(hwnd, t->selected, TVE_COLLAPSE);
   }
}

intptr_t
TreeProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   PlatCtlTable<Tree> &table = Trees();
   // Only WM_CREATE makes the state. Messages that arrive before it, or after the drop, find none
   // and go to the default procedure.
   Tree *t = message == WM_CREATE ? table.Make(hwnd) : table.Find(hwnd);
   if (t == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   switch (message) {
   case WM_NCDESTROY:
      table.Drop(hwnd);
      return 0;
   case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
   case TVM_INSERTITEMW:
      return InsertItem(hwnd, t, reinterpret_cast<const PlatTvInsert *>(lParam));
   case TVM_EXPAND: {
      TreeNode *node = NodeOf(t, static_cast<PlatTreeItem>(lParam));
      return node != nullptr && Expand(hwnd, node, static_cast<uint32_t>(wParam)) ? 1 : 0;
   }
   case TVM_GETCOUNT:
      return static_cast<intptr_t>(t->nodes.size());
   case TVM_GETIMAGELIST:
      return static_cast<intptr_t>(wParam == TVSIL_NORMAL ? t->images : 0);
   case TVM_SETIMAGELIST: {
      if (wParam != TVSIL_NORMAL) {
         return 0;
      }
      PlatImageList old = t->images;
      t->images = static_cast<PlatImageList>(lParam);
      // Hands the previous list back to the caller; it is not released here.
      return static_cast<intptr_t>(old);
   }
   case TVM_GETNEXTITEM:
      return NextItem(t, static_cast<uint32_t>(wParam), static_cast<PlatTreeItem>(lParam));
   case TVM_SELECTITEM: {
      if (wParam != TVGN_CARET) {
         return 0;
      }
      // A zero lParam clears the selection, while an unknown handle is refused and leaves the
      // selection as it was.
      TreeNode *node = lParam != 0 ? NodeOf(t, static_cast<PlatTreeItem>(lParam)) : nullptr;
      if (lParam != 0 && node == nullptr) {
         return 0;
      }
      Select(hwnd, t, node, TVC_UNKNOWN);
      return 1;
   }
   case TVM_GETITEMW:
      return GetItem(t, reinterpret_cast<PlatTvItem *>(lParam)) ? 1 : 0;
   case TVM_SETITEMW: {
      auto *item = reinterpret_cast<const PlatTvItem *>(lParam);
      TreeNode *node = item != nullptr ? NodeOf(t, item->hItem) : nullptr;
      if (node == nullptr) {
         return 0;
      }
      Apply(node, *item);
      PlatWnd_InvalidateRect(hwnd, nullptr, true);
      return 1;
   }
   case WM_LBUTTONDOWN: {
      PlatWnd_SetFocus(hwnd);
      std::vector<TreeNode *> visible;
      Visible(t->roots, &visible);
      // The high word is read as signed: 0xFFFF is y = -1, a point above the client area. The test
      // of y below is needed because division truncates toward zero, which would turn a small
      // negative y into row 0.
      int32_t y = static_cast<int16_t>(PlatHiWord(static_cast<uintptr_t>(lParam)));
      int32_t row = y / kTreeItemHeight;
      if (y >= 0 && row < static_cast<int32_t>(visible.size())) {
         Select(hwnd, t, visible[static_cast<size_t>(row)], TVC_BYMOUSE);
      }
      return 0;
   }
   case WM_KEYDOWN:
      TreeKey(hwnd, t, wParam);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

/* ---- Combo box ------------------------------------------------------ */

void
ShowSelection(PlatHwnd hwnd, const Combo *c)
{
   std::u16string text;
   if (c->cursel >= 0 && c->cursel < static_cast<intptr_t>(c->entries.size())) {
      text = c->entries[static_cast<size_t>(c->cursel)].text;
   }
   PlatWnd_SetText(hwnd, PlatCom_BstrToUtf8(text.c_str()).c_str());
}

/* The text with ASCII capitals made small: the sorted list's order. */
std::u16string
Folded(std::u16string s)
{
   for (char16_t &ch : s) {
      // Capitals and small letters lie 32 apart in ASCII: 'Q' is 81 and 'q' is 113. Other
      // characters, accented letters among them, stay as they are.
      ch = ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
   }
   return s;
}

// Compares the lengths first, so a prefix is not equal. b must not be null; ComboProc checks that
// before calling.
bool
EqualNoCase(const std::u16string &a, const char16_t *b)
{
   size_t n = std::char_traits<char16_t>::length(b);
   if (a.size() != n) {
      return false;
   }
   for (size_t i = 0; i < n; i++) {
      char16_t x = a[i], y = b[i];
      x = x >= u'A' && x <= u'Z' ? static_cast<char16_t>(x + 32) : x;
      y = y >= u'A' && y <= u'Z' ? static_cast<char16_t>(y + 32) : y;
      if (x != y) {
         return false;
      }
   }
   return true;
}

intptr_t
ComboProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   PlatCtlTable<Combo> &table = Combos();
   Combo *c = message == WM_CREATE ? table.Make(hwnd) : table.Find(hwnd);
   if (c == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   // Worked out for every message, though only some carry an index in wParam. n is the count
   // before the message acts, and a wParam of -1 becomes a negative index, which is not valid.
   intptr_t n = static_cast<intptr_t>(c->entries.size());
   intptr_t index = static_cast<intptr_t>(wParam);
   bool valid = index >= 0 && index < n;
   switch (message) {
   case WM_NCDESTROY:
      table.Drop(hwnd);
      return 0;
   case WM_SETFONT:
      c->font = static_cast<PlatFont>(wParam);
      return 0;
   case WM_GETFONT:
      return static_cast<intptr_t>(c->font);
   case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
   case CB_ADDSTRING:
   case CB_INSERTSTRING: {
      auto *text = reinterpret_cast<const char16_t *>(lParam);
      // Adding, or inserting at a negative index such as -1, appends.
      intptr_t at = message == CB_ADDSTRING || index < 0 || index > n ? n : index;
      if (message == CB_INSERTSTRING && index > n) {
         return CB_ERR;
      }
      if (message == CB_ADDSTRING && (PlatWnd_GetStyle(hwnd) & CBS_SORT) != 0) {
         std::u16string folded = Folded(text != nullptr ? text : u"");
         at = 0;
         // The <= puts a new entry after those equal to it. With "apple" and "Banana" present,
         // adding "banana" passes both and lands at 2. Only CB_ADDSTRING sorts; CB_INSERTSTRING
         // keeps the index it was given.
         while (at < n && Folded(c->entries[static_cast<size_t>(at)].text) <= folded) {
            at++;
         }
      }
      c->entries.insert(c->entries.begin() + at, ComboEntry{text != nullptr ? text : u"", 0});
      // Keeps the selection on its entry: with cursel 1, an insert at 0 moves it to 2. A cursel of
      // -1 is below any at and stays.
      if (c->cursel >= at) {
         c->cursel++;
      }
      return at;
   }
   case CB_DELETESTRING:
      if (!valid) {
         return CB_ERR;
      }
      c->entries.erase(c->entries.begin() + index);
      // Deleting the selected entry clears the selection and the shown text; deleting one before
      // it only shifts the index down.
      if (c->cursel == index) {
         c->cursel = -1;
         ShowSelection(hwnd, c);
      } else if (c->cursel > index) {
         c->cursel--;
      }
      // n was taken before the erase, so this is the count that remains.
      return n - 1;
   case CB_RESETCONTENT:
      c->entries.clear();
      c->cursel = -1;
      ShowSelection(hwnd, c);
      return 0;
   case CB_GETCOUNT:
      return n;
   case CB_GETCURSEL:
      return c->cursel;
   case CB_SETCURSEL:
      // An index out of range, -1 included, clears the selection and also returns CB_ERR. No
      // CBN_SELCHANGE is sent, unlike for a change by key.
      c->cursel = valid ? index : -1;
      ShowSelection(hwnd, c);
      return valid ? index : CB_ERR;
   case CB_GETLBTEXTLEN:
      return valid ? static_cast<intptr_t>(c->entries[static_cast<size_t>(index)].text.size()) : CB_ERR;
   case CB_GETLBTEXT: {
      if (!valid || lParam == 0) {
         return CB_ERR;
      }
      const std::u16string &text = c->entries[static_cast<size_t>(index)].text;
      auto *out = reinterpret_cast<char16_t *>(lParam);
      // The message carries no buffer size, so the caller's buffer must hold the length from
      // CB_GETLBTEXTLEN plus one unit. copy adds no terminator, hence the next line.
      text.copy(out, text.size());
      out[text.size()] = u'\0';
      return static_cast<intptr_t>(text.size());
   }
   case CB_GETITEMDATA:
      return valid ? static_cast<intptr_t>(c->entries[static_cast<size_t>(index)].data) : CB_ERR;
   case CB_SETITEMDATA:
      if (!valid) {
         return CB_ERR;
      }
      c->entries[static_cast<size_t>(index)].data = static_cast<uintptr_t>(lParam);
      return 0;
   case CB_FINDSTRINGEXACT:
   case CB_SELECTSTRING: {
      auto *text = reinterpret_cast<const char16_t *>(lParam);
      if (text == nullptr) {
         return CB_ERR;
      }
      // The search begins after the given index and wraps, testing that entry last: with n = 3 and
      // index 1 the order is 2, 0, 1. For an empty list the loop does not run, so there is no
      // remainder by zero.
      intptr_t start = index < 0 || index >= n ? 0 : index + 1;
      for (intptr_t k = 0; k < n; k++) {
         intptr_t i = (start + k) % n;
         const std::u16string &entry = c->entries[static_cast<size_t>(i)].text;
         // CB_FINDSTRINGEXACT needs the whole entry to match, CB_SELECTSTRING only its beginning.
         // An entry shorter than the text fails on length.
         bool match = message == CB_FINDSTRINGEXACT
                         ? EqualNoCase(entry, text)
                         : EqualNoCase(entry.substr(0, std::char_traits<char16_t>::length(text)), text);
         if (match) {
            if (message == CB_SELECTSTRING) {
               c->cursel = i;
               ShowSelection(hwnd, c);
            }
            return i;
         }
      }
      return CB_ERR;
   }
   case WM_LBUTTONDOWN:
      PlatWnd_SetFocus(hwnd);
      return 0;
   case WM_KEYDOWN: {
      intptr_t next = c->cursel;
      if (wParam == VK_DOWN) {
         // With no selection cursel + 1 is 0, so Down picks the first entry if there is one; Up
         // has its own case for that. At either end next equals cursel, and nothing is sent.
         next = c->cursel + 1 < n ? c->cursel + 1 : c->cursel;
      } else if (wParam == VK_UP) {
         next = c->cursel > 0 ? c->cursel - 1 : (c->cursel < 0 && n > 0 ? 0 : c->cursel);
      }
      if (next != c->cursel && next >= 0) {
         c->cursel = next;
         ShowSelection(hwnd, c);
         PlatCtlNotify(hwnd, CBN_SELCHANGE);
      }
      return 0;
   }
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

}  // namespace

// The inverse of the click handling: row i starts at i * kTreeItemHeight and spans the client
// width. An item below a collapsed node has no row, so the result is false and *rect is left
// alone.
bool
PlatTree_GetItemRect(PlatHwnd tree, PlatTreeItem item, PlatRect *rect)
{
   Tree *t = Trees().Find(tree);
   if (t == nullptr || rect == nullptr) {
      return false;
   }
   std::vector<TreeNode *> visible;
   Visible(t->roots, &visible);
   PlatRect client = {};
   PlatWnd_GetClientRect(tree, &client);
   for (size_t i = 0; i < visible.size(); i++) {
      if (HandleOf(visible[i]) == item) {
         int32_t top = static_cast<int32_t>(i) * kTreeItemHeight;
         *rect = {client.left, top, client.right, top + kTreeItemHeight};
         return true;
      }
   }
   return false;
}

void
PlatTreeRegisterClasses(void)
{
   // The background follows the Windows convention of a system colour index plus one, which keeps
   // 0 free to mean no brush.
   PlatWndClass classes[] = {
      {"SysTreeView32", TreeProc, 0, COLOR_WINDOW + 1},
      {"COMBOBOX", ComboProc, 0, COLOR_WINDOW + 1},
   };
   for (const PlatWndClass &cls : classes) {
      PlatWnd_RegisterClassEx(&cls);
   }
}
