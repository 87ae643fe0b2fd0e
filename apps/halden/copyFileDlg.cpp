/*
 * copyFileDlg.cpp --
 *
 *    The copy files dialog and the folder picker (halden/copyFileDlg.h).
 *    The dialog's rows mirror the control's: m_rows[i] is property
 *    row i; the control owns the items. A host text is handed to the
 *    folder picker and the file dialog only when it fits their
 *    260-character buffers with its NUL.
 */
#include "halden/copyFileDlg.h"

#include <cstring>

#include "halden/dialogTemplate.h"
#include "halden/utils.h"
#include "platform/platFile.h"
#include "platform/platResource.h"

namespace {

/* The buttons' image strip: five 20-pixel images (new, edit, delete, down, up). */
std::vector<uint8_t>
ButtonStrip()
{
   std::vector<std::pair<int32_t, int32_t>> dots;
   auto dot = [&](int32_t x, int32_t y) { dots.emplace_back(x, y); };
   /* A glyph per image: a plus, a pen stroke, a cross, a down and an up arrow. */
   for (int32_t i = 5; i < 15; i++) {
      dot(i, 10), dot(10, i);                          /* new */
      dot(20 + i, 20 - i);                             /* edit */
      dot(40 + i, i), dot(40 + i, 19 - i);             /* delete */
      dot(70, i), dot(60 + i, i - 5 > 0 ? 15 - (i - 5) / 2 : 15);   /* down */
      dot(90, i), dot(80 + i, 5 + (i - 5) / 2);        /* up */
   }
   return GlyphStrip(100, 20, dots);
}

/* Whether the text names an existing file (not a folder). */
bool
NamesFile(const std::u16string &text)
{
   if (text.empty()) {
      return false;
   }
   uint32_t attributes = PlatFile_GetAttributes(PlatCom_BstrToUtf8(text.c_str()).c_str());
   return attributes != PLAT_INVALID_FILE_ATTRIBUTES &&
          (attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::vector<uint8_t>
GlyphStrip(int32_t width, int32_t height, const std::vector<std::pair<int32_t, int32_t>> &dots)
{
   const uint32_t rowBytes = ((static_cast<uint32_t>(width) * 4 + 31) / 32) * 4;
   std::vector<uint8_t> dib(40 + 16 * 4 + rowBytes * static_cast<uint32_t>(height), 0);
   auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&dib[at], &v, 4); };
   auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&dib[at], &v, 2); };
   put32(0, 40);
   put32(4, static_cast<uint32_t>(width));
   put32(8, static_cast<uint32_t>(height));
   put16(12, 1);
   put16(14, 4);
   put32(32, 16);
   /* Colour 0 the mask grey RGB(219, 219, 219), colour 1 black. */
   dib[40] = dib[41] = dib[42] = 219;
   uint8_t *pixels = dib.data() + 40 + 16 * 4;
   for (const auto &[x, y] : dots) {
      if (x < 0 || x >= width || y < 0 || y >= height) {
         continue;
      }
      uint8_t &b = pixels[static_cast<size_t>(height - 1 - y) * rowBytes + static_cast<size_t>(x / 2)];
      b |= (x % 2 == 0) ? 0x10 : 0x01;
   }
   return dib;
}

void
CopyFileDlg_AddResources(void)
{
   PlatDlg_AddTemplate(IDD_COPY_FILES,
                       PairListDlg_Template("Copy Files", IDC_COPY_ADD, IDC_COPY_REMOVE, IDC_COPY_LIST));
   std::vector<uint8_t> strip = ButtonStrip();
   PlatResource_Add(PlatResource_Id(2), PlatResource_Id(IDB_LIST_BUTTONS), strip.data(),
                    strip.size());
}

/* ---- CFolderPicker -------------------------------------------------- */

CFolderPicker::CFolderPicker(PlatHwnd owner, const char16_t *title, uint32_t flags)
{
   m_displayName[0] = 0;
   m_folderPath[0] = 0;
   m_bi = PlatBrowseInfo{owner, nullptr, m_displayName, title, flags, nullptr,
                         reinterpret_cast<intptr_t>(this), 0};
}

bool
CFolderPicker::SetStartFolder(const std::u16string &folder)
{
   if (folder.size() + 1 > PLAT_MAX_PATH) {
      return false;   /* not handed over: the picker opens without a start folder */
   }
   std::copy(folder.begin(), folder.end(), m_folderPath);
   m_folderPath[folder.size()] = 0;
   m_bi.lpfn = StartCallback;
   return true;
}

int
CFolderPicker::StartCallback(PlatHwnd hwnd, uint32_t message, intptr_t, intptr_t data)
{
   auto *self = reinterpret_cast<CFolderPicker *>(data);
   if (message == BFFM_INITIALIZED && self != nullptr) {
      PlatWnd_Send(hwnd, BFFM_SETSELECTIONW, 1, reinterpret_cast<intptr_t>(self->m_folderPath));
   }
   return 0;
}

int
CFolderPicker::DoModal(PlatHwnd owner)
{
   if (m_bi.hwndOwner == 0) {
      m_bi.hwndOwner = owner;
   }
   PlatItemIdList *item = PlatShell_BrowseForFolder(&m_bi);
   if (item == nullptr) {
      return -1;
   }
   bool hasPath = PlatShell_GetPathFromIDList(item, m_folderPath);
   PlatShell_FreeIdList(item);
   return hasPath ? 1 : 2;
}

/* ---- CCopyFileDlg --------------------------------------------------- */

intptr_t
CCopyFileDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, IDD_COPY_FILES, owner);
}

HRESULT
CCopyFileDlg::AddItem(CopiedFile *out)
{
   return NewRow(u"", out);
}

HRESULT
CCopyFileDlg::NewRow(const std::u16string &guest, CopiedFile *out)
{
   IProperty *propVirtual =
      CreateEditListPair(LoadResourceString(IDS_COPY_HOST).c_str(), m_options,
                         LoadResourceString(IDS_COPY_GUEST).c_str(), guest.c_str(), 0, 0);
   if (!HALDEN_CHECK(propVirtual)) {
      return E_FAIL;
   }
   IProperty *propHost = propVirtual->GetPartner();
   if (!HALDEN_CHECK(propHost)) {
      delete propVirtual;
      return E_FAIL;
   }
   propVirtual->SetCommandId(IDC_COPY_GUEST_ITEM);
   propHost->SetCommandId(IDC_COPY_HOST_ITEM);
   out->m_propLeft = propHost;
   out->m_propRight = propVirtual;
   return S_OK;
}

intptr_t
CCopyFileDlg::OnInitDialog()
{
   if (!InitControls(IDC_COPY_ADD, IDC_COPY_REMOVE, IDC_COPY_LIST, 200, IDS_COPY_HOST,
                     IDS_COPY_GUEST)) {
      return 1;
   }
   m_options = {u"", LoadResourceString(IDS_BROWSE_FOLDER), LoadResourceString(IDS_BROWSE_FILES)};

   for (const auto &[host, guest] : CopyFiles_Read(m_text)) {
      CopiedFile row;
      if (NewRow(guest, &row) != S_OK) {
         return 1;
      }
      SetValue(row.m_propLeft, host);
      m_list.AppendProperty(row.m_propRight);
      m_rows.push_back(row);
   }
   if (!AddEmptyRow()) {
      return 1;
   }
   return 0;
}

void
CCopyFileDlg::TakeText(bool host)
{
   const PairRow *record = SelectedRecord();
   if (record != nullptr) {
      TakeEditorText(host ? record->m_propLeft : record->m_propRight);
   }
}

void
CCopyFileDlg::OnBrowseChoice()
{
   const PairRow *record = SelectedRecord();
   if (record == nullptr) {
      return;
   }
   IProperty *prop = record->m_propLeft;
   PlatHwnd editor = prop->GetEditorWindow();
   intptr_t at = editor != 0 ? PlatWnd_Send(editor, CB_GETCURSEL, 0, 0) : LB_ERR;
   if (at < 0) {
      return;
   }
   intptr_t length = PlatWnd_Send(editor, CB_GETLBTEXTLEN, static_cast<uintptr_t>(at), 0);
   std::u16string choice(static_cast<size_t>(std::max<intptr_t>(length, 0)) + 1, u'\0');
   PlatWnd_Send(editor, CB_GETLBTEXT, static_cast<uintptr_t>(at), reinterpret_cast<intptr_t>(choice.data()));
   choice.resize(static_cast<size_t>(std::max<intptr_t>(length, 0)));
   if (choice == LoadResourceString(IDS_BROWSE_FOLDER)) {
      HRESULT hr = BrowseForFolder();
      if (hr != S_OK) {
         HALDEN_REPORT("BrowseForFolder()", hr, hr < 0);
      }
   } else if (choice == LoadResourceString(IDS_BROWSE_FILES)) {
      HRESULT hr = BrowseForFile();
      if (hr != S_OK) {
         HALDEN_REPORT("BrowseForFile()", hr, hr < 0);
      }
   }
}

HRESULT
CCopyFileDlg::BrowseForFolder()
{
   const PairRow *record = SelectedRecord();
   if (record == nullptr) {
      return S_OK;
   }
   const CopiedFile &item = *record;
   std::u16string host = ValueOf(item.m_propLeft);
   CFolderPicker picker(0, nullptr, BIF_RETURNONLYFSDIRS);
   if (!NamesFile(host)) {
      picker.SetStartFolder(host);
   }
   if (picker.DoModal(m_hWnd) == 1) {
      SetValue(item.m_propLeft, picker.GetFolderPath());
   }
   return S_OK;
}

HRESULT
CCopyFileDlg::BrowseForFile()
{
   int32_t sel = -1;
   const PairRow *record = SelectedRecord(&sel);
   if (record == nullptr) {
      return S_OK;
   }
   CopiedFile item = *record;   /* a copy: rows are inserted below */
   std::u16string host = ValueOf(item.m_propLeft);
   std::vector<char16_t> file(PLAT_MAX_PATH, 0);
   if (NamesFile(host) && host.size() + 1 <= file.size()) {
      std::copy(host.begin(), host.end(), file.begin());
   }
   PlatOpenFileName ofn = {};
   ofn.hwndOwner = m_hWnd;
   ofn.lpstrFile = file.data();
   ofn.nMaxFile = static_cast<uint32_t>(file.size());
   ofn.Flags = OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_EXPLORER | OFN_ENABLESIZING |
               OFN_ENABLEHOOK;
   if (!PlatShell_GetOpenFileName(&ofn)) {
      return S_OK;
   }
   std::u16string first(file.data());
   uint32_t attributes = PlatFile_GetAttributes(PlatCom_BstrToUtf8(first.c_str()).c_str());
   bool folder = attributes != PLAT_INVALID_FILE_ATTRIBUTES &&
                 (attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0;
   if (!folder) {
      SetValue(item.m_propLeft, first);
      return S_OK;
   }
   /* Several files: the folder, then each name, up to the empty one. */
   size_t at = first.size() + 1;
   for (int32_t k = 0; at < file.size() && file[at] != 0; k++) {
      std::u16string name(&file[at]);
      at += name.size() + 1;
      std::u16string path = first + u"/" + name;
      if (k == 0) {
         SetValue(item.m_propLeft, path);
         continue;
      }
      CopiedFile pNewItem;
      HRESULT hr = AddItem(&pNewItem);
      if (hr != S_OK) {
         HALDEN_REPORT("AddItem(&pNewItem)", hr, hr < 0);
         break;
      }
      m_rows.insert(m_rows.begin() + sel + k, pNewItem);
      m_list.InsertProperty(sel + k, pNewItem.m_propRight);
      SetValue(pNewItem.m_propLeft, path);
   }
   return S_OK;
}

bool
CCopyFileDlg::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam, intptr_t &result, uint32_t)
{
   if (message == WM_INITDIALOG) {
      result = OnInitDialog();
      return true;
   }
   uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
   if (IsDialogCommand(message, wParam, lParam)) {
      result = 0;
      if (id == IDOK && code == BN_CLICKED) {
         CommitRowsAndClose(IDOK);
      } else if (id == IDCANCEL && code == BN_CLICKED) {
         EndDialog(IDCANCEL);
      } else if (id == IDC_COPY_ADD && code == BN_CLICKED) {
         AddEmptyRow();
      } else if (id == IDC_COPY_REMOVE && code == BN_CLICKED) {
         RemoveSelectedRow();
      } else if (id == IDC_COPY_HOST_ITEM && code == CBN_SELCHANGE) {
         OnBrowseChoice();
      } else if (id == IDC_COPY_HOST_ITEM && (code == CBN_EDITCHANGE || code == CBN_KILLFOCUS)) {
         TakeText(true);
      } else if (id == IDC_COPY_GUEST_ITEM && (code == EN_UPDATE || code == EN_KILLFOCUS)) {
         TakeText(false);
      } else {
         return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
      }
      return true;
   }
   return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
}
