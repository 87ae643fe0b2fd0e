/*
 * platCommonDialogs.cpp --
 *
 *    The folder picker and the open-file dialog (platform/
 *    platCommonDialogs.h), answered by the answerer that is set.
 */
#include "platform/platCommonDialogs.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/platComObj.h"

struct PlatItemIdList {
   bool hasPath;
   std::u16string path;
};

namespace {

struct Answerers {
   std::mutex lock;
   PlatFolderAnswerer folder = nullptr;
   void *folderContext = nullptr;
   PlatOpenFileAnswerer open = nullptr;
   void *openContext = nullptr;
};

Answerers &
TheAnswerers()
{
   static Answerers *a = new Answerers;   /* lives to the end of the process */
   return *a;
}

std::atomic<int> heldLists{0};
thread_local uint32_t lastDialogError = 0;

/* What the browser window of one BrowseForFolder call was told. */
thread_local PlatFolderRequest *tRequest = nullptr;

intptr_t
BrowserProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == BFFM_SETSELECTIONW && tRequest != nullptr && wParam != 0 && lParam != 0) {
      tRequest->startSelection = reinterpret_cast<const char16_t *>(lParam);
      tRequest->startSelectionSet = true;
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

}  // namespace

void
PlatShell_SetFolderAnswerer(PlatFolderAnswerer answerer, void *context)
{
   Answerers &a = TheAnswerers();
   std::lock_guard<std::mutex> guard(a.lock);
   a.folder = answerer;
   a.folderContext = context;
}

void
PlatShell_SetOpenFileAnswerer(PlatOpenFileAnswerer answerer, void *context)
{
   Answerers &a = TheAnswerers();
   std::lock_guard<std::mutex> guard(a.lock);
   a.open = answerer;
   a.openContext = context;
}

PlatItemIdList *
PlatShell_BrowseForFolder(PlatBrowseInfo *info)
{
   if (info == nullptr) {
      return nullptr;
   }
   PlatFolderAnswerer answerer = nullptr;
   void *context = nullptr;
   {
      Answerers &a = TheAnswerers();
      std::lock_guard<std::mutex> guard(a.lock);
      answerer = a.folder;
      context = a.folderContext;
   }
   PlatFolderRequest request{info->hwndOwner, info->ulFlags, u"", false};
   if (info->lpfn != nullptr) {
      static std::once_flag registered;
      std::call_once(registered, [] { PlatWnd_RegisterClass("PQ_FolderBrowser", BrowserProc); });
      PlatHwnd browser = PlatWnd_CreateChild("PQ_FolderBrowser", "", 0, 0, 0, 0, 0,
                                             info->hwndOwner, 0, 0);
      PlatFolderRequest *saved = tRequest;
      tRequest = &request;
      info->lpfn(browser, BFFM_INITIALIZED, 0, info->lParam);
      tRequest = saved;
      if (browser != 0) {
         PlatWnd_Destroy(browser);
      }
   }
   PlatFolderAnswer answer = answerer != nullptr ? answerer(context, request)
                                                 : PlatFolderAnswer{PlatFolderAnswer::CANCEL, u""};
   if (answer.kind == PlatFolderAnswer::CANCEL) {
      return nullptr;
   }
   auto *item = new PlatItemIdList{answer.kind == PlatFolderAnswer::FOLDER, answer.path};
   heldLists++;
   if (info->pszDisplayName != nullptr) {
      std::u16string name = item->path.substr(item->path.find_last_of(u"/\\") + 1);
      name.resize(std::min<size_t>(name.size(), PLAT_MAX_PATH - 1));
      std::copy(name.begin(), name.end(), info->pszDisplayName);
      info->pszDisplayName[name.size()] = 0;
   }
   return item;
}

bool
PlatShell_GetPathFromIDList(const PlatItemIdList *item, char16_t *path)
{
   if (item == nullptr || path == nullptr || !item->hasPath || item->path.size() >= PLAT_MAX_PATH) {
      if (path != nullptr) {
         path[0] = 0;
      }
      return false;
   }
   std::copy(item->path.begin(), item->path.end(), path);
   path[item->path.size()] = 0;
   return true;
}

void
PlatShell_FreeIdList(PlatItemIdList *item)
{
   if (item != nullptr) {
      heldLists--;
      delete item;
   }
}

int
PlatShell_HeldIdLists(void)
{
   return heldLists.load();
}

bool
PlatShell_GetOpenFileName(PlatOpenFileName *ofn)
{
   lastDialogError = 0;
   if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
      lastDialogError = 0x0002;   /* CDERR_INITIALIZATION */
      return false;
   }
   PlatOpenFileAnswerer answerer = nullptr;
   void *context = nullptr;
   {
      Answerers &a = TheAnswerers();
      std::lock_guard<std::mutex> guard(a.lock);
      answerer = a.open;
      context = a.openContext;
   }
   PlatOpenFileRequest request{ofn->hwndOwner, ofn->Flags, u""};
   for (uint32_t i = 0; i < ofn->nMaxFile && ofn->lpstrFile[i] != 0; i++) {
      request.initialFile.push_back(ofn->lpstrFile[i]);
   }
   auto hook = (ofn->Flags & OFN_ENABLEHOOK) != 0
                  ? reinterpret_cast<PlatOfnHookProc>(ofn->lpfnHook)
                  : nullptr;
   PlatHwnd dialog = hook != nullptr ? PlatWnd_Create("STATIC", "Open", 0) : 0;
   bool accepted = false;
   for (int round = 0; round < 16 && !accepted; round++) {
      std::vector<std::u16string> chosen =
         answerer != nullptr ? answerer(context, request) : std::vector<std::u16string>{};
      if (chosen.empty()) {
         break;
      }
      std::u16string written;
      if (chosen.size() == 1 || (ofn->Flags & OFN_ALLOWMULTISELECT) == 0) {
         written = chosen[0];
         written.push_back(0);
      } else {
         /* The folder of the first, then every name: all of them lie in that folder. */
         size_t cut = chosen[0].find_last_of(u"/\\");
         std::u16string folder = cut == std::u16string::npos ? u"" : chosen[0].substr(0, cut);
         written = folder;
         written.push_back(0);
         for (const std::u16string &path : chosen) {
            written += path.substr(path.find_last_of(u"/\\") + 1);
            written.push_back(0);
         }
         written.push_back(0);
      }
      if (written.size() > ofn->nMaxFile) {
         lastDialogError = FNERR_BUFFERTOOSMALL;
         break;
      }
      std::copy(written.begin(), written.end(), ofn->lpstrFile);
      accepted = true;
      if (hook != nullptr) {
         PlatOfNotify notify{{dialog, 0, CDN_FILEOK}, ofn, ofn->lpstrFile};
         accepted = hook(dialog, WM_NOTIFY, 0, reinterpret_cast<intptr_t>(&notify)) == 0;
      }
   }
   if (dialog != 0) {
      PlatWnd_Destroy(dialog);
   }
   return accepted;
}

uint32_t
PlatShell_CommDlgExtendedError(void)
{
   return lastDialogError;
}
