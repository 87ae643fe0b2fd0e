/*
 * propertyList.h --
 *
 *    CPropertyListCtrl: the two-column grid of the property pages and the
 *    copy files and shared folders dialogs, a subclassed owner-drawn list
 *    box whose rows carry property items (halden/propertyItems.h). The
 *    selected row's editor (halden/propertyEditors.h) opens over its value
 *    cell, or over its label cell for the partner of a paired row; the
 *    editors report back with the PLM_* messages, the control tells its
 *    owner with WM_NOTIFY (PLN_*). The owner reflects WM_DRAWITEM,
 *    WM_MEASUREITEM, WM_DELETEITEM and the control's WM_COMMAND back to it
 *    (platform/platWndLib.h).
 *
 *    Row numbering: a list index counts every row; a property index only
 *    item rows (with PLS_HEADER, property index i is list index i + 1).
 *    The control owns its rows' items and deletes them with their rows.
 *    Everything runs on the thread that owns the window.
 */
#pragma once

#include <cstdint>
#include <string>

#include "halden/propertyItems.h"
#include "platform/platWndLib.h"

enum : uint32_t {
   PLS_GUTTER = 0x100,
   PLS_HEADER = 0x200,
};

enum : uint32_t {
   PLM_COMMIT = 1454,     /* WM_USER + 430: wParam item, lParam editor */
   PLM_CANCEL = 1455,     /* WM_USER + 431 */
   PLM_SETVALUE = 1456,   /* WM_USER + 432: wParam VARIANT *, lParam item */
   PLM_NAVIGATE = 1459,   /* WM_USER + 435: wParam virtual key */
};

enum : int32_t {
   PLN_SELCHANGED = -3001,
   PLN_ITEMCHANGING = -3002,
   PLN_ITEMCHANGED = -3003,
   PLN_LISTCLICK = -3006,
   PLN_CLICK = -3007,
   PLN_DBLCLICK = -3008,
};

/* The record of the control's WM_NOTIFY. */
struct NMPROPERTYLIST {
   PlatNmHdr hdr;
   IProperty *prop;
};

/* Pixels of the gutter and of the splitter zone on each side of the column boundary. */
inline constexpr int32_t kPropertyGutter = 14;
inline constexpr int32_t kSplitterZone = 4;
inline constexpr int32_t kDragMargin = 10;

class CPropertyListCtrl : public PlatWindowImpl {
public:
   CPropertyListCtrl() = default;
   ~CPropertyListCtrl() override;

   /* Subclasses an owner-drawn list box and sizes and styles the control. */
   bool AttachControl(PlatHwnd listBox, uint32_t controlId);
   /* Makes the control's own window (class styles of a list box). */
   PlatHwnd CreateControl(PlatHwnd parent, const PlatRect &rect, uint32_t controlId);

   bool AddHeaderRow(const char16_t *left, const char16_t *right);
   IProperty *AppendProperty(IProperty *prop);
   IProperty *InsertProperty(int32_t index, IProperty *prop);
   int32_t GetCount();
   void SelectRow(int32_t index);
   IProperty *GetPropertyAt(int32_t index);
   int32_t FindProperty(const IProperty *prop);
   bool RemoveProperty(const IProperty *prop);
   bool GetPropertyValue(IProperty *prop, VARIANT *value);
   bool SetPropertyValue(IProperty *prop, const VARIANT *value);
   void CloseEditor();
   bool OpenEditor(IProperty *prop, int32_t listIndex);
   void RedrawRow(int32_t listIndex);
   /* The selection-change handling (what LBN_SELCHANGE runs). */
   void OnSelChange();

   /* The owner's words: the style bits, split and split-fixed flag. */
   uint32_t m_style = 0;
   int32_t m_split = 0;
   bool m_splitFixed = false;

   /* State for tests and owners. */
   PlatHwnd EditorWindow() const { return m_editor; }
   int32_t EditingRow() const { return m_editingRow; }
   int32_t Boundary() const { return (m_style & PLS_GUTTER) != 0 ? kPropertyGutter + m_split : m_split; }
   const PropertyDrawInfo &DrawInfo() const { return m_drawInfo; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   int32_t ListIndex(int32_t propertyIndex) const;
   IProperty *ItemAt(int32_t listIndex);
   int32_t Selected();
   /* The row's item, or its partner when the remembered x lies left of the boundary. */
   IProperty *Chosen(IProperty *item) const;
   intptr_t Notify(int32_t code, IProperty *prop);
   void SettingChange();
   void DrawRow(const PlatDrawItem &item);
   void DrawGhost(int32_t x);
   void RememberEditor();
   void ReopenIfEditing(IProperty *prop);
   void ReopenAfterEdit(IProperty *prop);
   bool Editing(IProperty *prop, PlatHwnd editor) const;
   intptr_t Navigate(uint32_t vk);
   void DeleteFonts();

   uint32_t m_controlId = 0;
   std::u16string m_leftCaption, m_rightCaption;
   int32_t m_dragStart = 0;
   int32_t m_ghost = 0;
   PlatHwnd m_editor = 0;
   int32_t m_editingRow = -1;
   int32_t m_rememberX = 0, m_rememberY = 0;
   int32_t m_pointerX = -1000;   /* the pointer's last client x (WM_SETCURSOR has none) */
   PropertyDrawInfo m_drawInfo = {};
   PlatBitmap m_halftoneBits = 0;
   PlatBrush m_halftone = 0;
};

/* The control of a list window, or NULL. */
CPropertyListCtrl *PropertyList_FromWindow(PlatHwnd hwnd);

/* Creators of the pages beside those of halden/propertyItems.h. */
IProperty *CreateBrowseProperty(const char16_t *label, const char16_t *text, uint32_t tag);
IProperty *CreatePasswordProperty(const char16_t *label, const VARIANT &value, uint32_t tag);
IProperty *CreateListProperty(const char16_t *label, std::vector<std::u16string> options,
                              int32_t selected, uint32_t tag);
/* Enables or disables an item and redraws its row: 0 for no item, -1 without a row. */
int SetPropertyEnabled(CPropertyListCtrl *list, IProperty *prop, bool enable);
