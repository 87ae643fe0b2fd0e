/*
 * propertyList.cpp --
 *
 *    The property-list control (halden/propertyList.h): geometry, row
 *    drawing, the selection-change handling that opens editors, mouse and
 *    keyboard, the splitter drag and the editors' PLM_* messages.
 *
 *    Geometry: a row's rectangle R; x0 = R.left (+ 14 with the gutter);
 *    the label cell [x0, x0 + split), the value cell [x0 + split + 1,
 *    R.right); the column boundary of hit tests is split (+ 14 with the
 *    gutter), the splitter zone the open interval of 4 pixels around it.
 *
 *    Editor state: at most one editor is open, only on the selected row
 *    (m_editingRow); CloseEditor posts WM_CLOSE to it and forgets it at
 *    once, so that what the closing editor still reports is ignored.
 */
#include "halden/propertyList.h"

#include "halden/propertyEditors.h"

#include <algorithm>

namespace {

// The same text serves twice: as the window class name CreateControl registers, and, spelled out
// again at each use, as the window property that leads from a handle back to its control object.
const char kClassName[] = "PQ_PropertyList";

/* The gutter's colour. */
const PlatColor kGutterColor = 0x00C8D0D4;   /* RGB(212, 208, 200) */

// A system colour index plus one stands for that colour's brush in FillRect, so no brush is
// created and none has to be deleted. The one added keeps index 0 from looking like a null brush;
// COLOR_WINDOW, 5, becomes 6.
PlatBrush
SysBrush(int32_t color)
{
   return static_cast<PlatBrush>(color + 1);
}

}  // namespace

// Reads the object pointer that AttachControl or CreateControl stored as a window property.
// WM_NCDESTROY removes the property, so a handle cannot lead to the object once its window has
// gone.
CPropertyListCtrl *
PropertyList_FromWindow(PlatHwnd hwnd)
{
   return reinterpret_cast<CPropertyListCtrl *>(PlatWnd_GetProp(hwnd, "PQ_PropertyList"));
}

// Frees the GDI objects the control made for itself. The items are not touched here: they go with
// their rows, when WM_DESTROY empties the list box.
CPropertyListCtrl::~CPropertyListCtrl()
{
   DeleteFonts();
   if (m_drawInfo.gridPen != 0) {
      PlatGdi_DeleteObject(m_drawInfo.gridPen);
   }
   // DrawGhost makes the brush and its bitmap together, so the brush's handle answers for both.
   if (m_halftone != 0) {
      PlatGdi_DeleteObject(m_halftone);
      PlatGdi_DeleteObject(m_halftoneBits);
   }
}

// Zeroes the handles after deleting them, so the destructor and SettingChange can both call it,
// whether or not fonts exist at that moment.
void
CPropertyListCtrl::DeleteFonts()
{
   if (m_drawInfo.normalFont != 0) {
      PlatGdi_DeleteObject(m_drawInfo.normalFont);
   }
   if (m_drawInfo.boldFont != 0) {
      PlatGdi_DeleteObject(m_drawInfo.boldFont);
   }
   m_drawInfo.normalFont = 0;
   m_drawInfo.boldFont = 0;
}

// Takes over a list box that already exists. Such a window had its WM_CREATE before the
// subclassing, so the two messages that the WM_CREATE case sends are sent here by hand: WM_SIZE
// sets the split, WM_SETTINGCHANGE builds colours, pen and fonts.
bool
CPropertyListCtrl::AttachControl(PlatHwnd listBox, uint32_t controlId)
{
   if (!SubclassWindow(listBox)) {
      return false;
   }
   m_controlId = controlId;
   PlatWnd_SetProp(listBox, "PQ_PropertyList", reinterpret_cast<intptr_t>(this));
   PlatWnd_Send(listBox, WM_SIZE, SIZE_RESTORED, 0);
   PlatWnd_Send(listBox, WM_SETTINGCHANGE, 0, 0);
   return true;
}

PlatHwnd
CPropertyListCtrl::CreateControl(PlatHwnd parent, const PlatRect &rect, uint32_t controlId)
{
   // Set before the window exists, because creation already notifies the parent: WM_CREATE sends
   // WM_SIZE, which runs OnSelChange, which sends PLN_SELCHANGED with a null item. The window
   // property follows only after Create, so PropertyList_FromWindow finds nothing during that
   // first notice.
   m_controlId = controlId;
   PlatHwnd hwnd = Create(kClassName, "LISTBOX", parent, rect, "",
                          WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | LBS_NOTIFY |
                             LBS_OWNERDRAWVARIABLE,
                          static_cast<int32_t>(controlId));
   if (hwnd != 0) {
      PlatWnd_SetProp(hwnd, "PQ_PropertyList", reinterpret_cast<intptr_t>(this));
   }
   return hwnd;
}

// Turns a property index into a list index. With a header row, property 0 is list row 1. A
// negative index stays -1, so that "no row" is not shifted onto the header.
int32_t
CPropertyListCtrl::ListIndex(int32_t propertyIndex) const
{
   if (propertyIndex < 0) {
      return -1;
   }
   return (m_style & PLS_HEADER) != 0 ? propertyIndex + 1 : propertyIndex;
}

// Null has two meanings here: the index is outside the list (LB_ERR), or the row is the header,
// whose item data is 0. Callers treat both as a row without an item.
IProperty *
CPropertyListCtrl::ItemAt(int32_t listIndex)
{
   intptr_t data = PlatWnd_Send(m_hWnd, LB_GETITEMDATA, static_cast<uintptr_t>(listIndex), 0);
   return data == LB_ERR ? nullptr : reinterpret_cast<IProperty *>(data);
}

// A list index, so the header counts; -1 (LB_ERR) when nothing is selected.
int32_t
CPropertyListCtrl::Selected()
{
   return static_cast<int32_t>(PlatWnd_Send(m_hWnd, LB_GETCURSEL, 0, 0));
}

// Picks the half of a paired row to edit. With the gutter and a split of 100 the boundary is 114:
// a remembered x of 40 gives the partner, 160 the item itself. An item without a partner is
// returned for either x.
IProperty *
CPropertyListCtrl::Chosen(IProperty *item) const
{
   if (item != nullptr && item->GetPartner() != nullptr && m_rememberX < Boundary()) {
      return item->GetPartner();
   }
   return item;
}

// Sends rather than posts, so the parent's answer comes back as the result; PLN_ITEMCHANGING,
// PLN_CLICK and PLN_DBLCLICK use it as a veto. Without a parent the answer is 0, no veto. The
// record lives on this stack frame, so a receiver must copy what it wants to keep.
intptr_t
CPropertyListCtrl::Notify(int32_t code, IProperty *prop)
{
   PlatHwnd parent = PlatWnd_GetParent(m_hWnd);
   if (parent == 0) {
      return 0;
   }
   NMPROPERTYLIST nm = {{m_hWnd, m_controlId, code}, prop};
   return PlatWnd_Send(parent, WM_NOTIFY, static_cast<uintptr_t>(PlatWnd_GetDlgCtrlID(m_hWnd)),
                       reinterpret_cast<intptr_t>(&nm));
}

// Appends a row whose item data is 0, which is how DrawRow and ItemAt know it. It must be the
// first row added, since ListIndex assumes the header at list index 0, and PLS_HEADER must be set
// by the owner; this method does not set it. If the row cannot be added, the old captions stay.
bool
CPropertyListCtrl::AddHeaderRow(const char16_t *left, const char16_t *right)
{
   if (PlatWnd_Send(m_hWnd, LB_ADDSTRING, 0, 0) < 0) {
      return false;
   }
   m_leftCaption = left != nullptr ? left : u"";
   m_rightCaption = right != nullptr ? right : u"";
   return true;
}

IProperty *
CPropertyListCtrl::AppendProperty(IProperty *prop)
{
   return InsertProperty(-1, prop);
}

// Both halves of a pair are attached to the window, though only the main item gets a row; the
// partner is reached through it. A negative index appends. With a header, index 0 inserts at list
// row 1. When the list box refuses the row, null is returned and prop is not deleted.
IProperty *
CPropertyListCtrl::InsertProperty(int32_t index, IProperty *prop)
{
   if (prop == nullptr) {
      return nullptr;
   }
   prop->AttachOwner(m_hWnd, 0);
   if (prop->GetPartner() != nullptr) {
      prop->GetPartner()->AttachOwner(m_hWnd, 0);
   }
   int32_t at = index < 0 ? -1 : ListIndex(index);
   intptr_t row = PlatWnd_Send(m_hWnd, at < 0 ? LB_ADDSTRING : LB_INSERTSTRING,
                               static_cast<uintptr_t>(at), reinterpret_cast<intptr_t>(prop));
   return row < 0 ? nullptr : prop;
}

// The header is taken off only from a positive count, so an empty list stays 0 and LB_ERR stays
// -1.
int32_t
CPropertyListCtrl::GetCount()
{
   int32_t n = static_cast<int32_t>(PlatWnd_Send(m_hWnd, LB_GETCOUNT, 0, 0));
   return (m_style & PLS_HEADER) != 0 && n > 0 ? n - 1 : n;
}

// LB_SETCURSEL does not raise LBN_SELCHANGE, so selecting this way opens no editor and sends no
// PLN_SELCHANGED. Call OnSelChange afterwards to get both. An index of -1 clears the selection.
void
CPropertyListCtrl::SelectRow(int32_t index)
{
   PlatWnd_Send(m_hWnd, LB_SETCURSEL, static_cast<uintptr_t>(ListIndex(index)), 0);
}

IProperty *
CPropertyListCtrl::GetPropertyAt(int32_t index)
{
   return ItemAt(ListIndex(index));
}

// The result is a list index, header included, and must not be passed to methods that take a
// property index. The partner of a paired row is found at the row of its main item.
int32_t
CPropertyListCtrl::FindProperty(const IProperty *prop)
{
   if (prop == nullptr) {
      return -1;
   }
   int32_t n = static_cast<int32_t>(PlatWnd_Send(m_hWnd, LB_GETCOUNT, 0, 0));
   for (int32_t i = 0; i < n; i++) {
      IProperty *item = ItemAt(i);
      if (item != nullptr && (item == prop || item->GetPartner() == prop)) {
         return i;
      }
   }
   return -1;
}

// A successful call also destroys the item: the list box raises WM_DELETEITEM, the parent reflects
// it, and that case deletes the object, so prop must not be used afterwards. Naming a partner
// removes the whole row. LB_DELETESTRING returns the rows left, hence 0 is a success.
bool
CPropertyListCtrl::RemoveProperty(const IProperty *prop)
{
   int32_t row = FindProperty(prop);
   return row >= 0 && PlatWnd_Send(m_hWnd, LB_DELETESTRING, static_cast<uintptr_t>(row), 0) >= 0;
}

bool
CPropertyListCtrl::GetPropertyValue(IProperty *prop, VARIANT *value)
{
   return prop != nullptr && value != nullptr && prop->CopyValueTo(value);
}

// Sets the value without asking or telling the parent; PLM_SETVALUE is the way that sends the
// notices. The row is refreshed even when the item refuses the value, so an open editor again
// shows what the item holds.
bool
CPropertyListCtrl::SetPropertyValue(IProperty *prop, const VARIANT *value)
{
   if (prop == nullptr || value == nullptr) {
      return false;
   }
   bool ok = prop->AssignValue(value);
   ReopenIfEditing(prop);
   return ok;
}

// An open editor is a window with its own copy of the text, so after a change from outside it is
// created anew instead of updated. The comparison is by row: in a pair, the editor that opens is
// that of prop, whichever half was open before.
void
CPropertyListCtrl::ReopenIfEditing(IProperty *prop)
{
   int32_t row = FindProperty(prop);
   if (row < 0) {
      return;
   }
   RedrawRow(row);
   if ((m_style & PLS_HEADER) != 0 && row == 0) {
      return;
   }
   if (row == m_editingRow) {
      OpenEditor(prop, row);
   }
}

/*
 * After an edit ends (committed or cancelled): the edited row redrawn, and the editor opened
 * again on prop's row when that row is still the edited one (never on the header row).
 */
void
CPropertyListCtrl::ReopenAfterEdit(IProperty *prop)
{
   RedrawRow(m_editingRow);
   int32_t row = FindProperty(prop);
   if ((m_style & PLS_HEADER) != 0 && row == 0) {
      return;
   }
   if (row == m_editingRow) {
      OpenEditor(prop, row);
   }
}

// Accepts -1, which ReopenAfterEdit can pass when no row is being edited, and ignores rows the
// list box does not have.
void
CPropertyListCtrl::RedrawRow(int32_t listIndex)
{
   if (listIndex < 0) {
      return;
   }
   PlatRect r = {};
   if (PlatWnd_Send(m_hWnd, LB_GETITEMRECT, static_cast<uintptr_t>(listIndex),
                    reinterpret_cast<intptr_t>(&r)) != LB_ERR) {
      PlatWnd_InvalidateRect(m_hWnd, &r, true);
   }
}

// The editor is closed with a posted message because this often runs inside a message the editor
// itself sent, as PLM_COMMIT does by way of ReopenAfterEdit and OpenEditor. Destroying the window
// at once would pull it away beneath its own code. The window therefore lives on until the next
// message loop pass.
void
CPropertyListCtrl::CloseEditor()
{
   if (m_editor != 0 && PlatWnd_IsWindow(m_editor)) {
      PlatHwnd editor = m_editor;
      PlatWnd_Post(editor, WM_CLOSE, 0, 0);
      // Both fields are cleared before the focus moves. The closing editor may report the loss of
      // focus, and Editing then rejects it; the WM_SETFOCUS that reaches the list also finds no
      // editor to open again.
      m_editor = 0;
      m_editingRow = -1;
      PlatHwnd focus = PlatWnd_GetFocus();
      // The focus is taken back only from a window inside the list, so closing an editor does not
      // steal it from another control of the page.
      if (focus != m_hWnd && PlatWnd_IsChild(m_hWnd, focus)) {
         PlatWnd_SetFocus(m_hWnd);
      }
      return;
   }
   // Reached when there is no editor, or when its window was already destroyed and only the stale
   // handle is left.
   m_editor = 0;
   m_editingRow = -1;
}

// Opens prop's editor over its cell, replacing the one that is open. The checks come first: a
// false result from them leaves the current editor alone, while a failed CreateEditor leaves none.
// Only the selected row can be edited, and only an enabled item.
bool
CPropertyListCtrl::OpenEditor(IProperty *prop, int32_t listIndex)
{
   if (prop == nullptr || listIndex == -1 || listIndex != Selected() || !prop->IsPropertyEnabled()) {
      return false;
   }
   PlatRect r = {};
   if (PlatWnd_Send(m_hWnd, LB_GETITEMRECT, static_cast<uintptr_t>(listIndex),
                    reinterpret_cast<intptr_t>(&r)) == LB_ERR) {
      return false;
   }
   int32_t x0 = r.left + ((m_style & PLS_GUTTER) != 0 ? kPropertyGutter : 0);
   PlatRect cell = r;
   uint8_t role = prop->GetRole();
   // The left half of a pair is edited over the label cell. With a split of 100 and no gutter that
   // cell runs from 0 to 99, the value cell from 101 to the row's right edge; the grid line at 100
   // stays visible between them. One pixel off top and bottom keeps the row lines visible too.
   if (role == ROLE_PAIR_LEFT_EDIT || role == ROLE_PAIR_LEFT_LIST) {
      cell.left = x0;
      cell.right = x0 + m_split - 1;
   } else {
      cell.left = x0 + m_split + 1;
   }
   cell.top += 1;
   cell.bottom -= 1;
   // Closing comes before creating, since CloseEditor clears m_editor and would forget the new
   // window. While CreateEditor runs m_editor is 0, so whatever the new editor reports this early
   // is ignored.
   CloseEditor();
   m_editor = prop->CreateEditor(m_hWnd, cell);
   if (m_editor != 0) {
      // Shows the editor and raises it to the top of its siblings without activating it; size and
      // position stay as created.
      PlatWnd_SetPos(m_editor, 0, 0, 0, 0, 0,
                     SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      m_editingRow = listIndex;
   }
   return m_editor != 0;
}

// Stores the editor's corner as though the user had clicked there, so that Chosen stays in the
// same column when the keyboard moves to another row. With a split of 100 and no gutter, a value
// editor leaves 101, right of the boundary, and a label editor leaves 0, left of it.
void
CPropertyListCtrl::RememberEditor()
{
   if (m_editor == 0) {
      return;
   }
   PlatRect r = {};
   PlatWnd_GetWindowRect(m_editor, &r);
   int32_t x = r.left, y = r.top;
   PlatWnd_ScreenToClient(m_hWnd, &x, &y);
   m_rememberX = x;
   m_rememberY = y;
}

// Opens the editor for the selected row and then tells the parent. It runs for a reflected
// LBN_SELCHANGE, and also directly after a resize or when the focus first selects a row, so
// PLN_SELCHANGED can arrive without a change of row. With nothing selected the notice carries a
// null item.
void
CPropertyListCtrl::OnSelChange()
{
   // The drag bar is drawn by inversion, so it is taken off before the rows below it change;
   // inverting changed pixels later would leave traces.
   if (m_ghost != 0) {
      DrawGhost(m_ghost);
   }
   int32_t row = Selected();
   IProperty *taken = nullptr;
   if (row >= 0) {
      IProperty *item = ItemAt(row);
      if (item == nullptr) {
         return;   /* the header row */
      }
      taken = Chosen(item);
      if (taken->IsPropertyEnabled()) {
         bool opened = OpenEditor(taken, row);
         // Sent whether or not an editor opened; only the remembered column depends on a window
         // being there.
         taken->HandleAction(ACTION_EDITOR_SHOWN, 0, 0);
         if (opened) {
            RememberEditor();
         }
      } else {
         CloseEditor();
      }
   }
   Notify(PLN_SELCHANGED, taken);
   if (m_dragStart != 0) {
      DrawGhost(m_ghost);
   }
}

// Rebuilds what depends on system colours and fonts, and is also the first set-up of the drawing
// data. Old pen and fonts are deleted before their handles are overwritten.
void
CPropertyListCtrl::SettingChange()
{
   m_drawInfo.style = m_style;
   m_drawInfo.textColor = PlatGdi_GetSysColor(COLOR_WINDOWTEXT);
   m_drawInfo.backColor = PlatGdi_GetSysColor(COLOR_WINDOW);
   m_drawInfo.selTextColor = PlatGdi_GetSysColor(COLOR_HIGHLIGHTTEXT);
   m_drawInfo.selBackColor = PlatGdi_GetSysColor(COLOR_HIGHLIGHT);
   m_drawInfo.gridColor = PlatGdi_GetSysColor(COLOR_BTNFACE);
   m_drawInfo.disabledTextColor = PlatGdi_GetSysColor(COLOR_GRAYTEXT);
   if (m_drawInfo.gridPen != 0) {
      PlatGdi_DeleteObject(m_drawInfo.gridPen);
   }
   m_drawInfo.gridPen = PlatGdi_CreatePen(PS_SOLID, 1, m_drawInfo.gridColor);
   DeleteFonts();
   // The list follows its parent's font. A parent that reports none, or a font that cannot be
   // described, falls back to the stock GUI font.
   PlatFont base = static_cast<PlatFont>(PlatWnd_Send(PlatWnd_GetParent(m_hWnd), WM_GETFONT, 0, 0));
   PlatLogFont logFont;
   if (base == 0 || !PlatGdi_GetFontInfo(base, &logFont)) {
      PlatGdi_GetFontInfo(PlatGdi_GetStockFont(DEFAULT_GUI_FONT), &logFont);
   }
   m_drawInfo.normalFont = PlatGdi_CreateFontIndirect(&logFont);
   PlatWnd_Send(m_hWnd, WM_SETFONT, m_drawInfo.normalFont, 1);
   PlatLogFont bold = logFont;
   bold.lfWeight += FW_BOLD;
   m_drawInfo.boldFont = PlatGdi_CreateFontIndirect(&bold);
   // The metrics need the font selected into a device context. The row height comes from them:
   // WM_MEASUREITEM answers tmHeight + 3, and a list box with variable row heights asks that when
   // a row is added, so this must have run before the first row.
   PlatDc dc = PlatWnd_GetDC(m_hWnd);
   PlatFont previous = PlatGdi_SelectFont(dc, m_drawInfo.normalFont);
   PlatGdi_GetTextMetrics(dc, &m_drawInfo.tm);
   PlatGdi_SelectFont(dc, previous);
   PlatWnd_ReleaseDC(m_hWnd, dc);
   PlatWnd_InvalidateRect(m_hWnd, nullptr, true);
}

// Paints one row: gutter, the two cells, then the grid lines. With the gutter and a split of 100,
// x0 is 14, the label fills 14 to 114, the vertical line stands at 114 and the value starts at
// 115.
void
CPropertyListCtrl::DrawRow(const PlatDrawItem &item)
{
   // A list box without rows asks for item -1 to show its focus; there is nothing to paint then.
   if (item.itemID == static_cast<uint32_t>(-1)) {
      return;
   }
   // A copy, so that the device context, state and cell of this row do not leak into the shared
   // settings.
   PropertyDrawInfo info = m_drawInfo;
   info.hDC = item.hDC;
   info.state = item.itemState & ~PROPERTY_STATE_DISABLED;
   info.style = m_style;
   const PlatRect &r = item.rcItem;
   PlatFont oldFont = PlatGdi_SelectFont(item.hDC, m_drawInfo.normalFont);
   uintptr_t oldPen = PlatGdi_SelectObject(item.hDC, m_drawInfo.gridPen);
   int32_t x0 = r.left + ((m_style & PLS_GUTTER) != 0 ? kPropertyGutter : 0);
   if ((m_style & PLS_GUTTER) != 0) {
      PlatRect gutter = {r.left, r.top, r.left + kPropertyGutter, r.bottom};
      PlatGdi_SetBkColor(item.hDC, kGutterColor);
      // An opaque text output without text fills the rectangle with the background colour, which
      // needs no brush.
      PlatGdi_ExtTextOut(item.hDC, gutter.left, gutter.top, ETO_OPAQUE, &gutter, nullptr, 0);
      PlatGdi_MoveTo(item.hDC, r.left + kPropertyGutter - 1, r.top);
      PlatGdi_LineTo(item.hDC, r.left + kPropertyGutter - 1, r.bottom);
   } else {
      PlatGdi_MoveTo(item.hDC, r.left - 1, r.top);
      PlatGdi_LineTo(item.hDC, r.left - 1, r.bottom);
   }
   PlatRect label = {x0, r.top, x0 + m_split, r.bottom};
   PlatRect value = {x0 + m_split + 1, r.top, r.right, r.bottom};
   auto *prop = reinterpret_cast<IProperty *>(item.itemData);
   if ((m_style & PLS_HEADER) != 0 && prop == nullptr) {
      const std::u16string *captions[] = {&m_leftCaption, &m_rightCaption};
      const PlatRect cells[] = {label, value};
      for (int i = 0; i < 2; i++) {
         // Copied because the text is indented by 2 pixels after the fill; the fill itself must
         // cover the whole cell.
         PlatRect cell = cells[i];
         PlatGdi_SetBkColor(item.hDC, PlatGdi_GetSysColor(COLOR_BTNFACE));
         PlatGdi_ExtTextOut(item.hDC, cell.left, cell.top, ETO_OPAQUE, &cell, nullptr, 0);
         PlatGdi_SetTextColor(item.hDC, PlatGdi_GetSysColor(COLOR_WINDOWTEXT));
         PlatGdi_SetBkMode(item.hDC, PLATGDI_TRANSPARENT);
         cell.left += 2;
         PlatGdi_DrawText(item.hDC, captions[i]->c_str(), -1, &cell,
                          DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_EDITCONTROL);
      }
      PlatGdi_MoveTo(item.hDC, x0, r.bottom - 1);
      PlatGdi_LineTo(item.hDC, r.right, r.bottom - 1);
   } else if (prop != nullptr) {
      // The items paint with the context's own pen; the grid pen is selected again for the lines
      // below.
      PlatGdi_SelectObject(item.hDC, oldPen);
      IProperty *partner = prop->GetPartner();
      info.rcItem = label;
      // A paired row holds two values, so the left cell shows the partner's value instead of a
      // label. The disabled bit is worked out for each half separately: one can be grey while the
      // other is not.
      if (partner != nullptr) {
         PlatGdi_FillRect(item.hDC, &label, SysBrush(COLOR_WINDOW));
         info.state = (info.state & ~PROPERTY_STATE_DISABLED) |
                      (partner->IsPropertyEnabled() ? 0 : PROPERTY_STATE_DISABLED);
         partner->PaintValue(info);
      } else {
         info.state = (info.state & ~PROPERTY_STATE_DISABLED) |
                      (prop->IsPropertyEnabled() ? 0 : PROPERTY_STATE_DISABLED);
         prop->PaintLabel(info);
      }
      info.rcItem = value;
      info.state = (info.state & ~PROPERTY_STATE_DISABLED) |
                   (prop->IsPropertyEnabled() ? 0 : PROPERTY_STATE_DISABLED);
      PlatGdi_FillRect(item.hDC, &value, SysBrush(COLOR_WINDOW));
      prop->PaintValue(info);
      // The lines come last, because the cell fills reach down to r.bottom and would cover the
      // bottom line.
      PlatGdi_SelectObject(item.hDC, m_drawInfo.gridPen);
      PlatGdi_MoveTo(item.hDC, x0, r.bottom - 1);
      PlatGdi_LineTo(item.hDC, r.right, r.bottom - 1);
      PlatGdi_MoveTo(item.hDC, x0 + m_split, r.top);
      PlatGdi_LineTo(item.hDC, x0 + m_split, r.bottom - 1);
   }
   // Pen and font belong to the control, which may delete them at the next settings change, so
   // they must not stay selected in the list box's context.
   PlatGdi_SelectObject(item.hDC, oldPen);
   PlatGdi_SelectFont(item.hDC, oldFont);
}

// Inverts a two-pixel bar at client x on the parent's surface. Drawing twice at the same x
// restores the pixels, so one method both draws and erases. It does nothing unless a drag is on:
// callers must erase before they set m_dragStart to 0.
void
CPropertyListCtrl::DrawGhost(int32_t x)
{
   if (m_dragStart == 0) {
      return;
   }
   PlatHwnd parent = PlatWnd_GetParent(m_hWnd);
   if (parent == 0) {
      return;
   }
   if (m_halftone == 0) {
      // The rows alternate 01 and 10 bit patterns, which gives a checkerboard; the bar inverts
      // every second pixel.
      const uint16_t rows[8] = {0x5555, 0xAAAA, 0x5555, 0xAAAA, 0x5555, 0xAAAA, 0x5555, 0xAAAA};
      m_halftoneBits = PlatGdi_CreateBitmap(8, 8, rows);
      m_halftone = PlatGdi_CreatePatternBrush(m_halftoneBits);
   }
   uint32_t style = PlatWnd_GetStyle(parent);
   // While the parent clips its children, its device context cannot draw over the list. The style
   // is lifted for this one stroke and then put back as it was.
   PlatWnd_SetStyle(parent, style & ~WS_CLIPCHILDREN);
   PlatRect client = {};
   PlatWnd_GetClientRect(m_hWnd, &client);
   int32_t px = x, py = 0;
   PlatWnd_ClientToScreen(m_hWnd, &px, &py);
   PlatWnd_ScreenToClient(parent, &px, &py);
   PlatDc dc = PlatWnd_GetDC(parent);
   uintptr_t old = PlatGdi_SelectObject(dc, m_halftone);
   PlatGdi_PatBlt(dc, px, py, 2, client.bottom - client.top, PATINVERT);
   PlatGdi_SelectObject(dc, old);
   PlatWnd_ReleaseDC(parent, dc);
   PlatWnd_SetStyle(parent, style);
}

// Handles a key that an editor passes on. 1 means the list had no use for it and the editor may
// keep it, as at the first or last row; 0 is the answer otherwise.
intptr_t
CPropertyListCtrl::Navigate(uint32_t vk)
{
   int32_t row = Selected();
   switch (vk) {
   case VK_TAB:
      PlatWnd_SetFocus(PlatWnd_GetParent(m_hWnd));
      return 0;
   case VK_LEFT:
   case VK_RIGHT: {
      IProperty *item = row >= 0 ? ItemAt(row) : nullptr;
      // Only a paired row has a second column to edit; for other rows the key changes nothing.
      if (item == nullptr ||
          (item->GetRole() != ROLE_PAIR_RIGHT_EDIT && item->GetRole() != ROLE_PAIR_RIGHT_WITH_LIST)) {
         return 0;
      }
      IProperty *target = item;
      // Left from the value column goes to the partner; otherwise the row's own item is opened.
      if (m_rememberX >= Boundary() && vk == VK_LEFT && item->GetPartner() != nullptr) {
         target = item->GetPartner();
      }
      CloseEditor();
      bool opened = OpenEditor(target, row);
      target->HandleAction(ACTION_EDITOR_SHOWN, 0, 0);
      if (opened) {
         RememberEditor();
      }
      return 0;
   }
   case VK_UP:
   case VK_DOWN: {
      int32_t next = vk == VK_UP ? row - 1 : row + 1;
      // Up from row 0 gives -1, which becomes 0 and equals the row, so the key is refused. With
      // nothing selected, row is -1 and either key selects row 0.
      if (next < 0) {
         next = 0;
      }
      int32_t count = static_cast<int32_t>(PlatWnd_Send(m_hWnd, LB_GETCOUNT, 0, 0));
      if (next == row || next >= count) {
         return 1;
      }
      CloseEditor();
      PlatWnd_Send(m_hWnd, LB_SETCURSEL, static_cast<uintptr_t>(next), 0);
      PlatHwnd parent = PlatWnd_GetParent(m_hWnd);
      if (parent != 0) {
         // LB_SETCURSEL raises no notification, so the parent is told by hand. It reflects the
         // message back, and only then does OnSelChange open the new row's editor.
         PlatWnd_Send(parent, WM_COMMAND, PlatCtl_CommandParam(m_controlId, LBN_SELCHANGE),
                      static_cast<intptr_t>(m_hWnd));
      }
      return 0;
   }
   default:
      return 0;
   }
}

// Tells whether a report comes from the editor that is open now. An editor already told to close,
// or replaced by a newer one, fails the handle comparison, so its late commit or cancel is
// dropped.
bool
CPropertyListCtrl::Editing(IProperty *prop, PlatHwnd editor) const
{
   return prop != nullptr && editor != 0 && editor == m_editor && PlatWnd_IsWindow(editor) &&
          m_editingRow != -1;
}

// True means the message is answered and result is set; false passes it on to the default
// handling, also after work has been done here. Reflected messages arrive with OCM__BASE added to
// their number.
bool
CPropertyListCtrl::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                        intptr_t lParam, intptr_t &result, uint32_t)
{
   switch (message) {
   case WM_CREATE:
      result = DefWindowProc(message, wParam, lParam);
      PlatWnd_Send(hwnd, WM_SIZE, SIZE_RESTORED, 0);
      PlatWnd_Send(hwnd, WM_SETTINGCHANGE, 0, 0);
      return true;
   case WM_DESTROY:
      CloseEditor();
      // Emptied while the window still works, so that each row's WM_DELETEITEM can travel through
      // the parent and back and free its item.
      PlatWnd_Send(hwnd, LB_RESETCONTENT, 0, 0);
      result = DefWindowProc(message, wParam, lParam);
      return true;
   case WM_NCDESTROY:
      PlatWnd_RemoveProp(hwnd, "PQ_PropertyList");
      return false;
   case WM_SIZE: {
      // An open editor was placed for the old size. It is closed, a running drag is dropped, and
      // OnSelChange opens the editor again at the new cell. A client width of 240 gives a split of
      // 120 unless the owner fixed it.
      CloseEditor();
      if (!m_splitFixed) {
         PlatRect client = {};
         PlatWnd_GetClientRect(hwnd, &client);
         m_split = (client.right - client.left) / 2;
      }
      m_dragStart = 0;
      m_ghost = 0;
      OnSelChange();
      return false;
   }
   case WM_SETFOCUS:
      if (Selected() < 0) {
         if (PlatWnd_Send(hwnd, LB_GETCOUNT, 0, 0) > 0) {
            PlatWnd_Send(hwnd, LB_SETCURSEL, 0, 0);
            OnSelChange();
         }
      } else if (m_editor != 0) {
         IProperty *item = Chosen(ItemAt(Selected()));
         if (item != nullptr) {
            OpenEditor(item, Selected());
            item->HandleAction(ACTION_EDITOR_SHOWN, 0, 0);
         }
      }
      return false;
   case WM_SETTINGCHANGE:
      SettingChange();
      result = 0;
      return true;
   case WM_SETCURSOR: {
      int32_t b = Boundary();
      // The zone excludes its ends: with the boundary at 100, x from 97 to 103 shows the sizing
      // cursor.
      if (m_pointerX > b - kSplitterZone && m_pointerX < b + kSplitterZone) {
         PlatSys_SetCursor(PlatSys_LoadCursor(IDC_SIZEWE));
         result = 1;
         return true;
      }
      return false;
   }
   case WM_KEYDOWN: {
      int32_t row = Selected();
      IProperty *item = row >= 0 ? ItemAt(row) : nullptr;
      if (wParam == VK_TAB && item != nullptr) {
         item->HandleAction(ACTION_TAB, 0, 0);
      } else if ((wParam == VK_SPACE || wParam == VK_F2) && item != nullptr &&
                 item->IsPropertyEnabled()) {
         item->HandleAction(ACTION_START_EDIT, 0, 0);
      }
      // The list box still gets the key, so its own arrow handling goes on working.
      return false;
   }
   case WM_CHAR: {
      if (wParam < 32) {
         return false;
      }
      result = 0;
      // The space is swallowed because its WM_KEYDOWN has already started the edit; passing it on
      // would also type a blank.
      if (wParam == 32) {
         return true;
      }
      int32_t row = Selected();
      IProperty *item = row >= 0 ? ItemAt(row) : nullptr;
      if (item != nullptr && item->IsPropertyEnabled() && OpenEditor(item, row)) {
         item->HandleAction(ACTION_START_EDIT, 0, 0);
         // The character that opened the editor is handed to it, so the first letter typed is not
         // lost.
         PlatWnd_Send(m_editor, WM_CHAR, wParam, 1);
      }
      return true;
   }
   case WM_COMMAND:
      // Enter and Escape in an editor reach the list as the commands IDOK and IDCANCEL. They are
      // passed up so that the page's default and cancel buttons work as if the list had no inner
      // windows.
      if (PlatHiWord(wParam) == 0 && (PlatLoWord(wParam) == IDOK || PlatLoWord(wParam) == IDCANCEL)) {
         PlatHwnd parent = PlatWnd_GetParent(hwnd);
         result = PlatWnd_Send(parent, WM_COMMAND, PlatLoWord(wParam), static_cast<intptr_t>(hwnd));
         return true;
      }
      return false;
   case WM_HSCROLL:
   case WM_VSCROLL:
   case WM_MOUSEWHEEL:
      // The editor is a child window at a fixed place and would not follow its row.
      CloseEditor();
      return false;
   case WM_LBUTTONDOWN: {
      // The position is stored before the default handling, because that selects the row and can
      // raise LBN_SELCHANGE, and Chosen then reads m_rememberX to pick the column.
      m_pointerX = PlatLoSigned(lParam);
      m_rememberX = PlatLoSigned(lParam);
      m_rememberY = PlatHiSigned(lParam);
      CloseEditor();
      result = DefWindowProc(message, wParam, lParam);
      m_dragStart = 0;
      int32_t x = PlatLoSigned(lParam);
      int32_t b = Boundary();
      if (x > b - kSplitterZone && x < b + kSplitterZone) {
         // Keeps the grabbed point, not the boundary, so the split later moves by the distance the
         // pointer travelled.
         m_dragStart = x;
      }
      int32_t row = Selected();
      IProperty *item = row >= 0 ? ItemAt(row) : nullptr;
      if (item != nullptr) {
         IProperty *taken = item->GetPartner() != nullptr && x < b ? item->GetPartner() : item;
         // The page is told about a click on a disabled item too; its non-zero answer, or the
         // disabled state, keeps the click from the item.
         if (Notify(PLN_CLICK, taken) == 0 && taken->IsPropertyEnabled()) {
            taken->HandleAction(ACTION_CLICK, static_cast<uintptr_t>(lParam), 0);
         }
      }
      return true;
   }
   case WM_LBUTTONDBLCLK: {
      result = DefWindowProc(message, wParam, lParam);
      int32_t row = Selected();
      IProperty *item = row >= 0 ? ItemAt(row) : nullptr;
      if (item != nullptr) {
         int32_t x = PlatLoSigned(lParam);
         IProperty *taken = item->GetPartner() != nullptr && x < Boundary() ? item->GetPartner() : item;
         if (Notify(PLN_DBLCLICK, taken) == 0 && taken->IsPropertyEnabled()) {
            taken->HandleAction(ACTION_DOUBLE_CLICK, static_cast<uintptr_t>(lParam), 0);
         }
      }
      return true;
   }
   case WM_MOUSEMOVE: {
      m_pointerX = PlatLoSigned(lParam);
      if (m_dragStart == 0) {
         return false;
      }
      PlatRect client = {};
      PlatWnd_GetClientRect(hwnd, &client);
      int32_t x = std::clamp(PlatLoSigned(lParam), client.left + kDragMargin, client.right - kDragMargin);
      // An unchanged x must not be drawn again, since a second inversion would erase the bar. The
      // margin keeps x at 10 or more, so 0 in m_ghost can mean that no bar is shown.
      if (x != m_ghost) {
         if (m_ghost != 0) {
            DrawGhost(m_ghost);
         }
         DrawGhost(x);
         m_ghost = x;
      }
      result = 0;
      return true;
   }
   case WM_LBUTTONUP: {
      PlatRect client = {};
      PlatWnd_GetClientRect(hwnd, &client);
      int32_t x = std::clamp(PlatLoSigned(lParam), client.left + kDragMargin, client.right - kDragMargin);
      if (m_dragStart != 0) {
         if (m_ghost != 0) {
            DrawGhost(m_ghost);   /* erased before the split moves */
         }
         // Grabbed at 102 with a split of 100 and released at 150, the split becomes 148.
         m_split += x - m_dragStart;
         PlatWnd_InvalidateRect(hwnd, nullptr, true);
      }
      m_dragStart = 0;
      m_ghost = 0;
      return false;
   }
   case PLM_COMMIT: {
      auto *prop = reinterpret_cast<IProperty *>(wParam);
      result = 0;
      if (!Editing(prop, static_cast<PlatHwnd>(lParam))) {
         return true;
      }
      // A veto returns before anything changes, so the editor stays open with the typed text. Past
      // this point a text the item refuses only beeps; PLN_ITEMCHANGED and the reopening follow
      // either way, and the new editor shows the value the item holds.
      if (Notify(PLN_ITEMCHANGING, prop) != 0) {
         return true;
      }
      if (!prop->AssignFromWindow(static_cast<PlatHwnd>(lParam))) {
         PlatSys_MessageBeep(static_cast<uint32_t>(-1));
      }
      Notify(PLN_ITEMCHANGED, prop);
      ReopenAfterEdit(prop);
      return true;
   }
   case PLM_CANCEL: {
      auto *prop = reinterpret_cast<IProperty *>(wParam);
      result = 0;
      if (!Editing(prop, static_cast<PlatHwnd>(lParam))) {
         return true;
      }
      ReopenAfterEdit(prop);
      return true;
   }
   case PLM_SETVALUE: {
      auto *value = reinterpret_cast<const VARIANT *>(wParam);
      auto *prop = reinterpret_cast<IProperty *>(lParam);
      result = 0;
      if (value == nullptr || prop == nullptr) {
         return true;
      }
      // Unlike PLM_COMMIT this needs no open editor. After a veto the value stays, but an editor
      // on the row is still reopened and shows it.
      if (Notify(PLN_ITEMCHANGING, prop) == 0) {
         if (!prop->AssignValue(value)) {
            PlatSys_MessageBeep(static_cast<uint32_t>(-1));
         }
         Notify(PLN_ITEMCHANGED, prop);
      }
      ReopenIfEditing(prop);
      return true;
   }
   case PLM_NAVIGATE:
      result = Navigate(static_cast<uint32_t>(wParam));
      return true;
   case OCM__BASE + WM_COMMAND:
      if (PlatHiWord(wParam) == LBN_SELCHANGE) {
         OnSelChange();
         result = 0;
         return true;
      }
      result = DefWindowProc(WM_COMMAND, wParam, lParam);
      return true;
   case OCM__BASE + WM_DRAWITEM:
      DrawRow(*reinterpret_cast<const PlatDrawItem *>(lParam));
      result = 1;
      return true;
   case OCM__BASE + WM_MEASUREITEM:
      // A text height of 13 gives a row of 16 pixels.
      reinterpret_cast<PlatMeasureItem *>(lParam)->itemHeight =
         static_cast<uint32_t>(m_drawInfo.tm.tmHeight + 3);
      result = 1;
      return true;
   case OCM__BASE + WM_DELETEITEM: {
      // The editor goes first, while its item still exists. It is closed whichever row is deleted,
      // since the list indexes shift. For the header the item data is 0, and deleting a null
      // pointer does nothing.
      CloseEditor();
      delete reinterpret_cast<IProperty *>(reinterpret_cast<const PlatDeleteItem *>(lParam)->itemData);
      result = 1;
      return true;
   }
   default:
      if (message > OCM__BASE && message < OCM__BASE + 0x1000) {
         // Reflected messages without a case of their own are turned back into the plain message
         // for the list box.
         result = DefWindowProc(message - OCM__BASE, wParam, lParam);
         return true;
      }
      return false;
   }
}

/* ---- Creators and helpers of the pages ------------------------------ */

IProperty *
CreatePasswordProperty(const char16_t *label, const VARIANT &value, uint32_t tag)
{
   // The password style goes to the item itself, so the text is masked in the row as well as in
   // the editor.
   auto *item = new CPropertyEditItem(label, tag, ES_PASSWORD);
   item->AssignValue(&value);
   return item;
}

IProperty *
CreateListProperty(const char16_t *label, std::vector<std::u16string> options, int32_t selected,
                   uint32_t tag)
{
   auto *item = new CPropertyListItem(label, tag);
   item->SetOptions(options);
   std::u16string text;
   // A negative index means no choice and leaves the text empty.
   if (selected >= 0) {
      size_t n = item->GetOptionLength(static_cast<size_t>(selected));
      // One place more than the option's length for the terminator GetOption writes; resize then
      // cuts it off again.
      text.assign(n + 1, u'\0');
      item->GetOption(static_cast<size_t>(selected), text.data(), n + 1);
      text.resize(n);
   }
   // The choice is assigned as text, not as a number, because an index is looked up in the open
   // editor and a new item has none. The variant owns its string, so it is cleared afterwards.
   VARIANT v = MakeStringVariant(text);
   item->AssignValue(&v);
   VariantClear(&v);
   return item;
}

int
SetPropertyEnabled(CPropertyListCtrl *list, IProperty *prop, bool enable)
{
   if (prop == nullptr) {
      return 0;
   }
   // The item changes state even when it is in no list; the row is needed only for the redraw. For
   // a partner, the row of its main item is redrawn.
   prop->EnableProperty(enable ? 1 : 0);
   int32_t row = list != nullptr ? list->FindProperty(prop) : -1;
   if (row < 0) {
      return -1;
   }
   PlatRect r = {};
   PlatWnd_Send(list->m_hWnd, LB_GETITEMRECT, static_cast<uintptr_t>(row), reinterpret_cast<intptr_t>(&r));
   return PlatWnd_InvalidateRect(list->m_hWnd, &r, true) ? 1 : 0;
}
