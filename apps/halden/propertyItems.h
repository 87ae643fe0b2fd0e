/*
 * propertyItems.h --
 *
 *    The rows of the property-list control (halden/propertyList.h): the
 *    item interface IProperty, its base CProperty, the value-holding
 *    CPropertyItem and the two kinds every page uses, CPropertyEditItem
 *    (a one-line edit box) and CPropertyListItem (a text with a drop-down
 *    list of options), with their creators.
 *
 *    Ownership: a creator's item belongs to its caller until it is added
 *    to a control, which then deletes it with its row; an item deletes its
 *    partner. An item's link to its open editor and the editor's link to
 *    the item are both cleared when either goes, so neither is used stale.
 *    Values are VARIANTs; a string that cannot be allocated raises
 *    PlatComError(E_OUTOFMEMORY).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platControls.h"
#include "platform/platGdi.h"
#include "platform/platWindow.h"

/* Roles: where the control opens an item's editor and how keys act. */
enum : uint8_t {
   ROLE_EDIT = 3,
   ROLE_PICK_LIST = 4,
   ROLE_TEXT_LIST = 8,
   ROLE_BROWSE = 9,
   ROLE_PAIR_LEFT_EDIT = 16,
   ROLE_PAIR_RIGHT_EDIT = 17,
   ROLE_PAIR_RIGHT_WITH_LIST = 18,
   ROLE_PAIR_LEFT_LIST = 19,
};

/* Actions the control and the editors hand to HandleAction. */
enum : uint32_t {
   ACTION_EDITOR_SHOWN = 1,
   ACTION_CLICK = 3,
   ACTION_DOUBLE_CLICK = 4,
   ACTION_BROWSE = 5,
   ACTION_TAB = 6,
   ACTION_START_EDIT = 7,
   ACTION_LIST_CHOICE = 8,
   ACTION_OPTION_ADDED = 9,
   ACTION_OPTION_REMOVED = 16,
   ACTION_OPTION_INSERTED = 17,
   ACTION_COMMIT_CHECK = 18,
   ACTION_FOCUS_LOST = 19,
};

/* Draw-record state bits. */
inline constexpr uint32_t PROPERTY_STATE_SELECTED = 1;
inline constexpr uint32_t PROPERTY_STATE_DISABLED = 4;

/* What the control hands each painter: the row's context, cell and state, and its drawing resources. */
struct PropertyDrawInfo {
   PlatDc hDC;
   PlatRect rcItem;
   uint32_t state;
   PlatFont normalFont;
   PlatFont boldFont;
   PlatPen gridPen;
   PlatColor textColor;          /* COLOR_WINDOWTEXT */
   PlatColor backColor;          /* COLOR_WINDOW */
   PlatColor selTextColor;       /* COLOR_HIGHLIGHTTEXT */
   PlatColor selBackColor;       /* COLOR_HIGHLIGHT */
   PlatColor gridColor;          /* COLOR_BTNFACE */
   PlatColor disabledTextColor;  /* COLOR_GRAYTEXT */
   PlatTextMetric tm;
   uint32_t style;
};

class IProperty {
public:
   virtual ~IProperty() = default;
   virtual void AttachOwner(PlatHwnd owner, intptr_t unused) = 0;
   virtual const char16_t *GetLabel() const = 0;
   virtual bool EnableProperty(int flag) = 0;
   virtual bool IsPropertyEnabled() const = 0;
   virtual void SetTag(uint32_t tag) = 0;
   virtual uint32_t GetTag() const = 0;
   virtual void PaintLabel(const PropertyDrawInfo &info) = 0;
   virtual void PaintValue(const PropertyDrawInfo &info) = 0;
   virtual PlatHwnd CreateEditor(PlatHwnd list, const PlatRect &rect) = 0;
   virtual bool HandleAction(uint32_t code, uintptr_t wParam, intptr_t lParam) = 0;
   virtual bool GetValueText(char16_t *buffer, size_t capacity) = 0;
   virtual size_t GetValueTextLength() = 0;
   virtual bool CopyValueTo(VARIANT *target) = 0;
   virtual bool AssignFromWindow(PlatHwnd window) = 0;
   virtual bool AssignValue(const VARIANT *source) = 0;
   virtual void SetRole(uint8_t role) = 0;
   virtual uint8_t GetRole() const = 0;
   virtual void SetCommandId(uint32_t id) = 0;
   virtual uint32_t GetCommandId() const = 0;
   virtual void SetEditorWindow(PlatHwnd editor) = 0;
   virtual PlatHwnd GetEditorWindow() const = 0;
   virtual void SetPartner(IProperty *partner) = 0;
   virtual IProperty *GetPartner() const = 0;
   virtual void *GetBinding() const = 0;
   virtual void SetBinding(void *binding) = 0;
};

class CProperty : public IProperty {
public:
   CProperty(const char16_t *label, uint32_t tag);
   ~CProperty() override;
   void AttachOwner(PlatHwnd owner, intptr_t unused) override;
   const char16_t *GetLabel() const override;
   bool EnableProperty(int flag) override;
   bool IsPropertyEnabled() const override { return m_enabled; }
   void SetTag(uint32_t tag) override { m_tag = tag; }
   uint32_t GetTag() const override { return m_tag; }
   void PaintLabel(const PropertyDrawInfo &info) override;
   void PaintValue(const PropertyDrawInfo &) override {}
   PlatHwnd CreateEditor(PlatHwnd, const PlatRect &) override { return 0; }
   bool HandleAction(uint32_t, uintptr_t, intptr_t) override { return true; }
   bool GetValueText(char16_t *, size_t) override { return false; }
   size_t GetValueTextLength() override { return 0; }
   bool CopyValueTo(VARIANT *) override { return false; }
   bool AssignFromWindow(PlatHwnd) override { return false; }
   bool AssignValue(const VARIANT *) override { return false; }
   void SetRole(uint8_t role) override { m_role = role; }
   uint8_t GetRole() const override { return m_role; }
   void SetCommandId(uint32_t id) override { m_commandId = id; }
   uint32_t GetCommandId() const override { return m_commandId; }
   void SetEditorWindow(PlatHwnd editor) override { m_editorWindow = editor; }
   PlatHwnd GetEditorWindow() const override { return m_editorWindow; }
   void SetPartner(IProperty *partner) override;
   IProperty *GetPartner() const override { return m_partner; }
   void *GetBinding() const override { return m_binding; }
   void SetBinding(void *binding) override { m_binding = binding; }

protected:
   /* WM_COMMAND (command id, code, control) to the owner list's parent: its result. */
   intptr_t NotifyPage(uint32_t code, PlatHwnd control);

   PlatHwnd m_owner = 0;
   PlatHwnd m_editorWindow = 0;
   std::u16string *m_label = nullptr;   /* NULL: no label */
   bool m_enabled = true;
   uint32_t m_tag;
   uint8_t m_role = 0;
   uint32_t m_commandId = 0;
   IProperty *m_partner = nullptr;
   void *m_binding = nullptr;
};

class CPropertyItem : public CProperty {
public:
   CPropertyItem(const char16_t *label, uint32_t tag);
   ~CPropertyItem() override;
   void PaintValue(const PropertyDrawInfo &info) override;
   bool GetValueText(char16_t *buffer, size_t capacity) override;
   size_t GetValueTextLength() override;
   bool CopyValueTo(VARIANT *target) override;
   bool AssignFromWindow(PlatHwnd window) override;
   bool AssignValue(const VARIANT *source) override;
   virtual bool IsMasked() { return false; }
   virtual char16_t GetMaskChar() { return 0; }
   /* The value (tests and pages read it through CopyValueTo; this avoids a copy). */
   const VARIANT &Value() const { return m_value; }

protected:
   /* The value as text; false when it does not convert. */
   bool ValueAsText(std::u16string *text);
   VARIANT m_value;
};

class CPropertyEditWindow;
class CPropertyListWindow;

class CPropertyEditItem : public CPropertyItem {
public:
   CPropertyEditItem(const char16_t *label, uint32_t tag, uint32_t editStyle);
   ~CPropertyEditItem() override;
   PlatHwnd CreateEditor(PlatHwnd list, const PlatRect &rect) override;
   bool HandleAction(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
   bool AssignValue(const VARIANT *source) override;
   bool IsMasked() override;
   char16_t GetMaskChar() override;
   /* The editor's end: it clears the link (called by the editor window). */
   void EditorGone(CPropertyEditWindow *editor);

private:
   uint32_t m_editStyle;
   char16_t m_maskChar = 0;
   CPropertyEditWindow *m_editWindow = nullptr;
};

class CPropertyListItem : public CPropertyItem {
public:
   CPropertyListItem(const char16_t *label, uint32_t tag);
   ~CPropertyListItem() override;
   PlatHwnd CreateEditor(PlatHwnd list, const PlatRect &rect) override;
   bool HandleAction(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
   bool GetValueText(char16_t *buffer, size_t capacity) override;
   size_t GetValueTextLength() override;
   bool AssignValue(const VARIANT *source) override;

   void AddOption(const char16_t *text);
   bool InsertOption(size_t index, const char16_t *text);
   void SetOptions(const std::vector<std::u16string> &texts);
   bool RemoveOption(size_t index);
   size_t GetOptionCount() const { return m_options.size(); }
   size_t GetOptionLength(size_t index) const;
   void GetOption(size_t index, char16_t *buffer, size_t capacity) const;
   /* The editor's end: it clears the link (called by the editor window). */
   void EditorGone(CPropertyListWindow *editor);
   CPropertyListWindow *ListWindow() const { return m_listWindow; }

private:
   std::vector<std::u16string> m_options;
   CPropertyListWindow *m_listWindow = nullptr;
};

/* A string VARIANT of the text; raises PlatComError(E_OUTOFMEMORY) when it cannot be made. */
VARIANT MakeStringVariant(const std::u16string &text);

IProperty *CreateEditProperty(const char16_t *label, const VARIANT &value, uint32_t tag);
IProperty *CreateTextProperty(const char16_t *label, const char16_t *text, uint32_t tag);
/* The edit item (role 18) with its list partner (role 19) holding option selected. */
IProperty *CreateEditListPair(const char16_t *listLabel, const std::vector<std::u16string> &options,
                              const char16_t *editLabel, const char16_t *editText,
                              size_t selected, uint32_t listTag);

/* Copies text into a buffer of capacity characters, cut to capacity - 1 and terminated. */
void CopyBounded(const std::u16string &text, char16_t *buffer, size_t capacity);
/* The whole text of a window (UTF-16); the UTF-8 copies are wiped (a text may be a secret). */
std::u16string WindowText16(PlatHwnd hwnd);
/* Sets a window's text (UTF-16). */
void SetWindowText16(PlatHwnd hwnd, const std::u16string &text);
/* The text with white space (as iswspace tells) cut from both ends. */
std::u16string StripWhiteSpace(const std::u16string &text);
/* Focuses an edit box and selects all of its text (0 to 0 when empty unless always). */
void FocusAndSelectAll(PlatHwnd edit, bool always);
