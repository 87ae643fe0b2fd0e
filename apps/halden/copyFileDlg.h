/*
 * copyFileDlg.h --
 *
 *    The copy files dialog: it edits the copy-files text of a debug
 *    configuration, host path "=" guest destination with ";" between
 *    pairs, as rows of a property list with a header row (the host item
 *    a drop-down with a folder and a file picker, the guest item an edit
 *    box), an empty row at the end for a new pair. Only OK changes the
 *    caller's text. Also the folder picker CFolderPicker that the dialogs
 *    of the add-in share.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halden/pairListDlg.h"
#include "halden/propertyList.h"
#include "platform/platCommonDialogs.h"
#include "platform/platImageList.h"
#include "platform/platWndLib.h"

enum : uint32_t {
   IDD_COPY_FILES = 124,
   IDB_LIST_BUTTONS = 132,
   IDS_COPY_ADD_TIP = 151,
   IDS_COPY_REMOVE_TIP = 152,
   IDS_COPY_HOST = 155,
   IDS_COPY_GUEST = 156,
   IDS_BROWSE_FOLDER = 157,
   IDS_BROWSE_FILES = 158,
   IDC_COPY_LIST = 1037,
   IDC_COPY_ADD = 1038,
   IDC_COPY_REMOVE = 1039,
   IDC_COPY_HOST_ITEM = 1041,
   IDC_COPY_GUEST_ITEM = 1042,
};

/*
 * A 4-bit device-independent bitmap of width x height pixels in the mask
 * grey RGB(219, 219, 219), with a black pixel at each (x, y) of dots
 * (y counted from the top): the add-in's image strips.
 */
std::vector<uint8_t> GlyphStrip(int32_t width, int32_t height,
                                const std::vector<std::pair<int32_t, int32_t>> &dots);

/* Adds the dialog's template and the buttons' image strip to the process's resources. */
void CopyFileDlg_AddResources(void);

/* The pairs of a copy-files text, in text order (the pair-list reading). */
inline std::vector<std::pair<std::u16string, std::u16string>>
CopyFiles_Read(const std::u16string &text)
{
   return PairList_Read(text);
}
/* The text of pairs; a pair with an empty member is left out. */
inline std::u16string
CopyFiles_Write(const std::vector<std::pair<std::u16string, std::u16string>> &pairs)
{
   return PairList_Write(pairs);
}

class CFolderPicker {
public:
   CFolderPicker(PlatHwnd owner, const char16_t *title, uint32_t flags);
   /* Gives the picker a start folder; false (none given) when it does not fit the buffer. */
   bool SetStartFolder(const std::u16string &folder);
   /* -1 when nothing was chosen, 2 for a choice without a file-system path, 1 with GetFolderPath. */
   int DoModal(PlatHwnd owner);
   const char16_t *GetFolderPath() const { return m_folderPath; }

private:
   static int StartCallback(PlatHwnd hwnd, uint32_t message, intptr_t lParam, intptr_t data);

   PlatBrowseInfo m_bi;
   char16_t m_displayName[PLAT_MAX_PATH];
   char16_t m_folderPath[PLAT_MAX_PATH];
};

class CCopyFileDlg : public CPairListDlg {
public:
   /* The host item (label column) and the guest item (the row's item). */
   using CopiedFile = PairRow;

   explicit CCopyFileDlg(std::u16string &text) : CPairListDlg(text, u"copyFileDlg") {}
   /* IDOK (the text replaced) or IDCANCEL; -1 when the dialog cannot run. */
   intptr_t DoModal(PlatHwnd owner);

   HRESULT AddItem(CopiedFile *out) override;
   HRESULT BrowseForFolder();
   HRESULT BrowseForFile();

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   /* AddItem's row with guest in the guest's item. */
   HRESULT NewRow(const std::u16string &guest, CopiedFile *out);
   intptr_t OnInitDialog();
   void OnBrowseChoice();
   void TakeText(bool host);

   std::vector<std::u16string> m_options;
};
