/*
 * propertyEditors.h --
 *
 *    The in-place editors of the property items: CPropertyEditWindow (a
 *    superclass of the edit control) for edit items, the drop-window base
 *    CPropertyDropWindowImpl (an edit box and a small button contained in
 *    one window) and on it CPropertyListWindow (with a pop-up list, for
 *    list items) and CPropertyButtonWindow (halden/propertyBrowse.h).
 *
 *    An editor is a child of the control; it reports with PLM_COMMIT,
 *    PLM_CANCEL and PLM_NAVIGATE and is closed by the control with
 *    WM_CLOSE. Each editor object deletes itself after its window's final
 *    message, clearing its item's link to it on the way.
 */
#pragma once

#include <cstdint>
#include <string>

#include "halden/propertyItems.h"
#include "platform/platWndLib.h"

/* Map ids of the drop window's contained windows. */
enum : uint32_t {
   DROP_MAP_BUTTON = 1,
   DROP_MAP_EDIT = 2,
   DROP_MAP_LIST = 3,
};

/* Pixels of the drop button at the editor's right end. */
inline constexpr int32_t kDropButtonWidth = 14;
/* The highest a drop-down list opens. */
inline constexpr int32_t kDropListMaxHeight = 100;

class CPropertyEditWindow : public PlatWindowImpl {
public:
   explicit CPropertyEditWindow(CPropertyEditItem *item) : m_pItem(item) {}
   /* Makes the window over the rectangle (client coordinates of the list). */
   PlatHwnd Create(PlatHwnd list, const PlatRect &rect, const char16_t *text, uint32_t style);
   void ItemGone() { m_pItem = nullptr; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;
   void OnFinalMessage(PlatHwnd hwnd) override;

private:
   bool OnKeyDown(uintptr_t vk, intptr_t &result);
   void CommitOnLeaving();

   CPropertyEditItem *m_pItem;
   bool m_unchanged = true;
};

class CPropertyDropWindowImpl : public PlatWindowImpl {
public:
   CPropertyDropWindowImpl();
   /* Makes the container window of the class over the rectangle, with the text. */
   PlatHwnd CreateDrop(const char *className, PlatHwnd list, const PlatRect &rect,
                       const char16_t *text);

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

   PlatContainedWindow m_edit;
   PlatContainedWindow m_button;

protected:
   /* The item the editor reports for (the link may be gone). */
   virtual IProperty *Item() const = 0;
   /* The base's keys of the button and the edit box; true when consumed. */
   bool ButtonKey(uintptr_t vk, intptr_t &result);
   bool EditKey(uintptr_t vk, intptr_t &result);
   /* Left and Right at the ends of the edit box: posted PLM_NAVIGATE; true when consumed. */
   bool EdgeKey(uintptr_t vk);
   intptr_t SendList(uint32_t message, uintptr_t wParam, intptr_t lParam);
   void PostList(uint32_t message, uintptr_t wParam, intptr_t lParam);
   /* Puts text into the container and the edit box, the caret at its end. */
   void PutBack(const std::u16string &text);
   PlatHwnd List() const { return PlatWnd_GetParent(m_hWnd); }
};

class CPropertyListWindow : public CPropertyDropWindowImpl {
public:
   explicit CPropertyListWindow(CPropertyListItem *item) : m_pItem(item), m_list(this, DROP_MAP_LIST) {}
   PlatHwnd Create(PlatHwnd list, const PlatRect &rect, const char16_t *text);
   void ItemGone() { m_pItem = nullptr; }
   /* The pop-up list's window. */
   PlatHwnd DropList() const { return m_list.m_hWnd; }
   int32_t CachedHeight() const { return m_dropHeight; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;
   void OnFinalMessage(PlatHwnd hwnd) override;

protected:
   IProperty *Item() const override { return m_pItem; }

private:
   bool ComboMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t &result);
   void DropDown();
   /* Sets the container's text to the item's value and commits. */
   void CommitItemValue();

   CPropertyListItem *m_pItem;
   PlatContainedWindow m_list;
   int32_t m_dropHeight = 0;
};
