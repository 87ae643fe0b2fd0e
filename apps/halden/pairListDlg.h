/*
 * pairListDlg.h --
 *
 *    What the copy files and shared folders dialogs share: a pair-list
 *    text (first member "=" second member, ";" between pairs) edited as
 *    rows of a property list with a header row, an add and a remove
 *    image button, and one OK path that writes the rows back into the
 *    caller's text. Record k of Rows() is property row k of the control
 *    (the header row not counted); the control owns the items, a record
 *    only points at them. Only OK changes the caller's text.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halden/propertyList.h"
#include "platform/platImageList.h"
#include "platform/platWndLib.h"

/* One row: the label cell's item and the row's own item (the value cell). */
struct PairRow {
   IProperty *m_propLeft = nullptr;
   IProperty *m_propRight = nullptr;
};

/* The pairs of a pair-list text, in text order. */
std::vector<std::pair<std::u16string, std::u16string>> PairList_Read(const std::u16string &text);
/* The text of pairs; a pair with an empty member is left out. */
std::u16string PairList_Write(const std::vector<std::pair<std::u16string, std::u16string>> &pairs);
/*
 * The template both dialogs share (263 x 132 dialog units, modal frame,
 * centred, with a system menu): OK, Cancel, the two image buttons and
 * the list box that becomes the property list.
 */
PlatDlgTemplate PairListDlg_Template(const char *caption, int32_t addId, int32_t removeId,
                                     int32_t listId);

/* The text of the rows' values, as PairList_Write writes them. */
std::u16string JoinPairList(const std::vector<PairRow> &rows);

class CPairListDlg : public PlatDialogImpl {
public:
   ~CPairListDlg() override;

   /* An item's value as a string (empty when it has none). */
   static std::u16string ValueOf(IProperty *prop);

   /* For tests. */
   CPropertyListCtrl &List() { return m_list; }
   const std::vector<PairRow> &Rows() const { return m_rows; }
   PlatBitmapButton &AddButton() { return m_add; }
   PlatBitmapButton &RemoveButton() { return m_remove; }

protected:
   /* source: the name failures are reported under (the dialog's file name without extension). */
   CPairListDlg(std::u16string &text, const char16_t *source) : m_text(text), m_source(source) {}

   /*
    * The image list, the two buttons, the list with its fixed split and
    * the header row; false (reported) when the image list cannot be had.
    */
   bool InitControls(int32_t addId, int32_t removeId, int32_t listId, int32_t split,
                     uint32_t leftCaption, uint32_t rightCaption);
   /*
    * A command for the dialog itself: not a notice the list passes up
    * (but its editors' Enter and Escape, IDOK and IDCANCEL, are).
    */
   bool IsDialogCommand(uint32_t message, uintptr_t wParam, intptr_t lParam) const;
   /* An empty row's record (not yet in the control); E_FAIL, reported, when it cannot be made. */
   virtual HRESULT AddItem(PairRow *out) = 0;
   /* Appends the record and its row, selects it and opens its editor. */
   void AppendRow(const PairRow &row);
   /* AddItem, then AppendRow; false (the failure reported) when no row could be made. */
   bool AddEmptyRow();
   /* The OK handler: the caller's text := JoinPairList of the rows; ends with id. */
   void CommitRowsAndClose(intptr_t id);
   /* Removes the selected row with both its items; the row above is selected when it was the last. */
   void RemoveSelectedRow();
   /*
    * The selected record (NULL when no row or the header row is
    * selected); a record out of range or missing an item is reported
    * and gives NULL. *index receives its property index.
    */
   const PairRow *SelectedRecord(int32_t *index = nullptr);
   /*
    * Takes over the text of the item's editor: unless it is not empty and
    * equals the value without regard to case, it becomes the value.
    */
   void TakeEditorText(IProperty *prop);

   void SetValue(IProperty *prop, const std::u16string &text);
   void Report(const char *expression, HRESULT hr, bool alert, int line);

   std::u16string &m_text;
   const char16_t *m_source;
   PlatBitmapButton m_add{BMPBTN_AUTO3D_SINGLE | BMPBTN_SHAREIMAGELISTS};
   PlatBitmapButton m_remove{BMPBTN_AUTO3D_SINGLE | BMPBTN_SHAREIMAGELISTS};
   PlatImageList m_btnImgList = 0;
   CPropertyListCtrl m_list;
   std::vector<PairRow> m_rows;
};

/* A failure of a pair-list dialog, under the dialog's own source name. */
#define PAIRLIST_REPORT(text, hr, alert) Report((text), (hr), (alert), __LINE__)
#define PAIRLIST_CHECK(cond) ((cond) ? true : (Report(#cond, E_FAIL, true, __LINE__), false))
