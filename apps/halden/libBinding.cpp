/*
 * libBinding.cpp --
 *
 *    The add-in's binding of the debugger control library "tovi.dll":
 *    loaded at run time from the desktop product's installation, opened
 *    with the relay window (to which it sends its log path while it opens
 *    and posts its signals), its interception switched on and off, and
 *    two of its signals answered: an image it did not find on the host
 *    (the user is asked for a host folder) and a breakpoint it could not
 *    set. Entry points are resolved by name where they are used; a
 *    missing one is a refused call.
 *
 *    States of the library, per process:
 *
 *       not loaded --LoadDebugControlLibrary (load and ILib_Open)--> open
 *       not loaded --LoadDebugControlLibrary (open refused)--> not loaded
 *       open --LoadDebugControlLibrary of a later connection whose relay
 *             window is another (ILib_Close, ILib_Open)--> open
 *
 *    An open library is never freed, and it opens once per process (a
 *    second ILib_Open is refused): a later connection of the add-in in the
 *    same environment process takes the library over, reopened with its
 *    own relay window when the first one's is gone. The load is
 *    serialised: the UI thread and the worker thread may ask at the same
 *    moment.
 */
#include <mutex>

#include "halden/configMgr.h"
#include "halden/connect.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/sinks.h"
#include "halden/smallDlgs.h"
#include "halden/utils.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platRegistry.h"
#include "lib/tovi/iLib.h"

namespace {

std::mutex &
LoadLock()
{
   static std::mutex *lock = new std::mutex();
   return *lock;
}

/* The library this process opened and the relay window it was opened with. */
struct OpenedLibrary {
   PlatModule module = nullptr;
   PlatHwnd window = 0;
};

OpenedLibrary &
Opened()
{
   static OpenedLibrary *opened = new OpenedLibrary();
   return *opened;
}

std::u16string
Utf16FromRegistry(const std::vector<uint8_t> &data)
{
   std::u16string text(data.size() / 2, u'\0');
   for (size_t i = 0; i < text.size(); i++) {
      text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
   }
   size_t nul = text.find(u'\0');
   if (nul != std::u16string::npos) {
      text.resize(nul);
   }
   return text;
}

}  // namespace

std::u16string
CConnect::GetProductInstallPath()
{
   std::u16string caption = LoadResourceString(IDS_CAPTION);
   std::string keyPath = PlatCom_BstrToUtf8(STR_PRODUCT_KEY);
   HKEY key = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != 0) {
      ErrorBox(FormatResourceString(370, {STR_PRODUCT_KEY}), caption, m_hVSWindow);
      key = nullptr;
   }
   std::string valueName = PlatCom_BstrToUtf8(STR_INSTALL_PATH_VALUE);
   uint32_t type = 0, size = 0;
   if (key == nullptr || PlatReg_QueryValue(key, valueName.c_str(), &type, nullptr, &size) != 0 ||
       (type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) {
      ErrorBox(LoadResourceString(370), caption, m_hVSWindow);
      if (key != nullptr) {
         PlatReg_CloseKey(key);
      }
      return u"";
   }
   std::vector<uint8_t> data(size + 2, 0);
   uint32_t read = size;
   int32_t status = PlatReg_QueryValue(key, valueName.c_str(), &type, data.data(), &read);
   PlatReg_CloseKey(key);
   if (status != 0) {
      return u"";
   }
   data.resize(read);
   return Utf16FromRegistry(data);
}

bool
CConnect::LoadDebugControlLibrary()
{
   std::lock_guard<std::mutex> guard(LoadLock());
   if (m_hDebugControlLibrary != nullptr) {
      return true;
   }
   std::u16string installPath = GetProductInstallPath();
   if (installPath.empty()) {
      LogAndOutput(LoadResourceString(384));
      return false;
   }
   std::u16string path = installPath + STR_ADDIN_FOLDER + u"\\" + STR_LIBRARY_FILE;
   PlatModule library = PlatDynLib_Load(PlatCom_BstrToUtf8(path.c_str()).c_str());
   if (library == nullptr) {
      uint32_t error = PlatError_GetLast();
      ReportFailure(FormatResourceString(421, {error}), HaldenSourceName(__FILE__), __LINE__,
                    E_FAIL, false);
      return false;
   }
   auto open = reinterpret_cast<int32_t (*)(PlatHwnd)>(PlatDynLib_GetProc(library, "ILib_Open"));
   OpenedLibrary &opened = Opened();
   if (opened.module == library && opened.window == sGhostWin) {
      /* Opened by an earlier connection with this relay window: take it over. */
      m_hDebugControlLibrary = library;
      LogMessage(u"Load tovi.dll succeeded.\n");
      return true;
   }
   if (opened.module == library) {
      /* The library posts to the window it was opened with: reopen it with this one. */
      auto close = reinterpret_cast<int32_t (*)(void)>(PlatDynLib_GetProc(library, "ILib_Close"));
      if (close != nullptr) {
         (void)close();
      }
      opened = OpenedLibrary();
   }
   /* The library sends its log path to the relay window while it opens. */
   if (open == nullptr || open(sGhostWin) == 0) {
      ReportFailure(LoadResourceString(420), HaldenSourceName(__FILE__), __LINE__, E_FAIL, true);
      PlatDynLib_Free(library);
      m_hDebugControlLibrary = nullptr;
      return false;
   }
   opened.module = library;
   opened.window = sGhostWin;
   m_hDebugControlLibrary = library;
   LogMessage(u"Load tovi.dll succeeded.\n");
   return true;
}

bool
CConnect::SetLibraryActive(int32_t flag)
{
   if (!LoadDebugControlLibrary()) {
      LogAndOutput(LoadResourceString(382));
      return false;
   }
   auto setActive = reinterpret_cast<int32_t (*)(int32_t)>(
      PlatDynLib_GetProc(m_hDebugControlLibrary, "ILib_SetActive"));
   if (setActive != nullptr && setActive(flag) != 0) {
      m_libraryActive = flag;
      return true;
   }
   m_libraryActive = 0;
   return false;
}

void
CConnect::ForgetOpenedLibrary()
{
   std::lock_guard<std::mutex> guard(LoadLock());
   Opened() = OpenedLibrary();
}

void
CConnect::SetLibraryLogPath(const std::u16string &path)
{
   m_libraryLogPath = path;
}

void
CConnect::AddHostSearchPath(const char *imageName)
{
   if (imageName == nullptr) {
      HALDEN_REPORT("buf", E_FAIL, true);
      return;
   }
   std::u16string image = TextFromUtf8(imageName);
   std::u16string folder;
   if (m_noHostSearchPrompt) {
      OutputToPane(FormatResourceString(583, {m_projectCommandName, image}));
   } else {
      /* Ignore leaves the path empty; the box counts whichever button closed it. */
      CHostSearchPathDlg dlg(FormatResourceString(582, {image, m_projectCommandName}),
                             FormatResourceString(584, {image}));
      dlg.DoModal(reinterpret_cast<PlatHwnd>(m_hVSWindow));
      folder = dlg.GetPath();
      m_noHostSearchPrompt = dlg.GetDoNotDisplay();
      uint32_t attributes = folder.empty() ? PLAT_INVALID_FILE_ATTRIBUTES
                                           : PlatFile_GetAttributes(
                                                PlatCom_BstrToUtf8(folder.c_str()).c_str());
      if (attributes != PLAT_INVALID_FILE_ATTRIBUTES &&
          (attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0) {
         AddToHostSearchPath(folder);
      }
   }
   auto setPath = reinterpret_cast<const char *(*)(const char *)>(
      m_hDebugControlLibrary != nullptr
         ? PlatDynLib_GetProc(m_hDebugControlLibrary, "ILib_SetHostSearchPath")
         : nullptr);
   if (setPath != nullptr) {
      setPath(PlatCom_BstrToUtf8(folder.c_str()).c_str());
   }
}

void
CConnect::AddToHostSearchPath(const std::u16string &folder)
{
   HRESULT hr = LoadConfigs(m_targetProject);
   if (hr != S_OK) {
      HALDEN_REPORT("LoadConfigs(m_targetProject)", hr, FAILED(hr));
      return;
   }
   CConfiguration *pCfg = m_cfgMgr->GetActiveConfig();
   if (!HALDEN_CHECK(pCfg != nullptr)) {
      return;
   }
   CConfigProperty *pItem = pCfg->GetPropById(PROP_HOST_SEARCH_PATH);
   if (!HALDEN_CHECK(pItem != nullptr)) {
      return;
   }
   std::u16string value = pItem->GetValue();
   for (size_t start = 0; start <= value.size();) {
      size_t end = value.find(u';', start);
      if (end == std::u16string::npos) {
         end = value.size();
      }
      if (HaldenEqualNoCase(value.substr(start, end - start), folder)) {
         return;
      }
      start = end + 1;
   }
   if (!value.empty() && value.back() != u';') {
      value += u";";
   }
   pItem->SetValue(value + folder);
   pItem->SetModified(true);
   m_cfgMgr->SaveConfig(pCfg);
}

void
CConnect::ReportBreakpointNotSet()
{
   if (!m_breakpointWarningShown) {
      m_breakpointWarningShown = true;
      ErrorBox(LoadResourceString(590), LoadResourceString(IDS_CAPTION), m_hVSWindow);
      return;
   }
   LogAndOutput(LoadResourceString(590) + u"\n");
}

/* ---- The relay window's library messages ---- */

void
CConnect::DispatchLibrarySignal(uint32_t code, void *argument)
{
   switch (code) {
   case 0:
      OnProcessEndReached();
      break;
   case 6:
      OnGuestWentLive();
      break;
   case 8:
      AddHostSearchPath(static_cast<const char *>(argument));
      break;
   case 11:
      ReportBreakpointNotSet();
      break;
   case 1:
      OnReverseReachedStart();
      break;
   case 3:
      OnReplayProgramMissing(511);
      break;
   case 5:
      OnReplayEnded();
      break;
   case 7:
      OnReplayProgramMissing(512);
      break;
   case 9:
      OnImageNotFound(static_cast<char *>(argument));   /* the name copy is the receiver's */
      break;
   case 10:
      OnImageFound(argument);
      break;
   default:
      break;
   }
}
