/*
 * propertyBrowse.h --
 *
 *    The browse item: a line of text the user types or has chosen for
 *    him. Its editor, CPropertyButtonWindow, is an edit box with a "..."
 *    button (halden/propertyEditors.h); the button tells the page, which
 *    opens whatever fits the row and puts the result into the editor, and
 *    the list then takes the editor's text through a posted PLM_COMMIT.
 */
#pragma once

#include "halden/propertyEditors.h"
#include "halden/propertyItems.h"

/* The notice of a browse item whose text is about to be committed. */
inline constexpr uint32_t BROWSE_TEXT_COMMIT = 0x400;

class CPropertyButtonWindow;

class CPropertyBrowseItem : public CPropertyItem {
public:
   CPropertyBrowseItem(const char16_t *label, uint32_t tag);
   ~CPropertyBrowseItem() override;
   PlatHwnd CreateEditor(PlatHwnd list, const PlatRect &rect) override;
   bool HandleAction(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
   bool GetValueText(char16_t *buffer, size_t capacity) override;
   size_t GetValueTextLength() override;
   void EditorGone(CPropertyButtonWindow *editor);
   CPropertyButtonWindow *ButtonWindow() const { return m_pButtonWindow; }

private:
   CPropertyButtonWindow *m_pButtonWindow = nullptr;   /* not owned; NULL once it has gone */
};

class CPropertyButtonWindow : public CPropertyDropWindowImpl {
public:
   explicit CPropertyButtonWindow(CPropertyBrowseItem *item) : m_pItem(item) {}
   PlatHwnd Create(PlatHwnd list, const PlatRect &rect, const char16_t *text);
   void ItemGone() { m_pItem = nullptr; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;
   void OnFinalMessage(PlatHwnd hwnd) override;

protected:
   IProperty *Item() const override { return m_pItem; }

private:
   bool EditMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t &result);

   CPropertyBrowseItem *m_pItem;
   bool m_unchanged = true;
};
