/*
 * CHtmlDialog.cpp --
 *
 *    The HTML dialog: its window, page loads and their completion, calls
 *    of page functions, the navigation rule, and the eight handlers of the
 *    script bridge (CHtmlDialog.h).
 */
#include "bootstrapper/CHtmlDialog.h"

#include <lua.hpp>

#include <stdlib.h>

#include <mutex>
#include <unordered_map>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CHtmlUI.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "bootstrapper/CLuaValue.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/settingsStore.h"
#include "platform/platCom.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platPath.h"
#include "platform/platThread.h"
#include "platform/platVolume.h"
#include "platform/platWindow.h"

namespace {

const char kClassName[] = "CHtmlDialog";
const char16_t kCaption[] = u"Pelqar Setup";
const char16_t kEmptyPage[] = u"<html>\r\n</html>";
/* The template's size in dialog units and the base units of its font. */
const int kWidthUnits = 331, kHeightUnits = 218, kBaseX = 6, kBaseY = 13;
/* The codes a script host reports for an unknown name and a script error. */
const int32_t kUnknownName = static_cast<int32_t>(0x80020006u);

/* The dialogs by window, for the window procedure. */
std::mutex gWindowsLock;
std::unordered_map<uintptr_t, CHtmlDialog *> gWindows;

int
MulDiv(int a, int b, int c)
{
   return (a * b + c / 2) / c;
}

/* The host path of a payload address: a file URL's path percent-decoded,
 * or the text itself; query and fragment cut off. Empty for any other
 * scheme. */
std::string
LocalPathOf(const CString &address)
{
   std::string text = CStr::ToUtf8(address);
   size_t cut = text.find_first_of("?#");
   if (cut != std::string::npos) {
      text.resize(cut);
   }
   const std::string file = "file://";
   if (text.compare(0, file.size(), file) == 0) {
      std::string path;
      for (size_t i = file.size(); i < text.size(); i++) {
         if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            path.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
         } else {
            path.push_back(text[i]);
         }
      }
      return path.empty() || path[0] != '/' ? std::string() : path;
   }
   if (text.find(':') != std::string::npos && text.find(":\\") != 1) {
      return std::string();   /* another scheme */
   }
   return CPath::ToHost(CStr::FromUtf8(text));
}

/* The path with every link resolved: realpath of its nearest existing
 * ancestor with the rest appended; empty when nothing of it exists. */
std::string
Resolved(const std::string &path)
{
   std::string head = path, tail;
   while (!head.empty()) {
      char *real = realpath(head.c_str(), nullptr);
      if (real != nullptr) {
         std::string out = real;
         free(real);
         return out + tail;
      }
      size_t slash = head.find_last_of('/');
      if (slash == std::string::npos) {
         break;
      }
      std::string part = head.substr(slash);
      if (part == "/.." || part == "/.") {
         return std::string();   /* not below anything we can vouch for */
      }
      tail = part + tail;
      head.resize(slash);
   }
   return std::string();
}

}  // namespace

CHtmlDialog::CHtmlDialog(CHtmlUI *owner) : owner_(owner)
{
   PlatCom_InitializeEx(PLATCOM_APARTMENTTHREADED);
   pageLoaded_ = PlatEvent_Create(true, false, nullptr);
}

CHtmlDialog::~CHtmlDialog()
{
   host_.reset();
   if (hwnd_ != 0) {
      {
         std::lock_guard<std::mutex> guard(gWindowsLock);
         gWindows.erase(hwnd_);
      }
      PlatWnd_Destroy(hwnd_);
   }
   PlatHandle_Close(pageLoaded_);
   PlatCom_Uninitialize();
}

intptr_t
CHtmlDialog::WindowProc(uintptr_t hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_PAINT) {
      CHtmlDialog *dialog = nullptr;
      {
         std::lock_guard<std::mutex> guard(gWindowsLock);
         auto it = gWindows.find(hwnd);
         dialog = it != gWindows.end() ? it->second : nullptr;
      }
      if (dialog != nullptr && dialog->host_ != nullptr) {
         dialog->host_->Redraw();
      }
      PlatWnd_ValidateRect(hwnd, nullptr);
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

bool
CHtmlDialog::Create(int templateId, uintptr_t parent)
{
   (void)templateId;   /* the one template: IDD_HTML_DIALOG */
   (void)parent;
   CLog *log = GetLog();
   static std::once_flag registered;
   std::call_once(registered, [] { PlatWnd_RegisterClass(kClassName, WindowProc); });
   int width = MulDiv(kWidthUnits, kBaseX, 4);
   int height = MulDiv(kHeightUnits, kBaseY, 8);
   int x = (PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN) - width) / 2;
   int y = (PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN) - height) / 2;
   hwnd_ = PlatWnd_CreateEx(kClassName, CStr::ToUtf8(kCaption).c_str(), WS_POPUP, x > 0 ? x : 0,
                            y > 0 ? y : 0, width, height, 0);
   if (hwnd_ == 0) {
      return false;
   }
   {
      std::lock_guard<std::mutex> guard(gWindowsLock);
      gWindows[hwnd_] = this;
   }
   shownTitle_ = CStr::ToUtf8(kCaption);
   HtmlPageHostFactory factory = GetHtmlPageHostFactory();
   host_ = factory != nullptr ? factory(*this) : nullptr;
   if (host_ == nullptr || !host_->Open(kCaption, width, height)) {
      log->LogError(u"%s: No page host could be opened for the dialog", u"CHtmlDialog::Create");
      failure_ = host_ != nullptr ? host_->GetOpenFailure() : CString();
      if (failure_.empty()) {
         failure_ = u"No page host could be opened for the installer's window";
      }
      host_.reset();
      return false;
   }
   log->LogDebug(u"%s: Initializing HTML Dialog, state: current url = %s, m_spHtmlDoc = %p",
                 u"CHtmlDialog::OnInitDialog", host_->GetAddress().c_str(),
                 static_cast<void *>(host_.get()));
   if (htmlResource_ == IDR_EMPTY_PAGE) {
      CPackageManager *manager = GetAppContext()->packageManager;
      CString base = manager != nullptr ? manager->GetOutputDirectory() : CString();
      PlatEvent_Reset(pageLoaded_);
      host_->LoadHtml(kEmptyPage, base);
   }
   return true;
}

void
CHtmlDialog::NavigateToFile(const CString &path)
{
   CString full;
   if (!CPath::MakeFull(path, full)) {
      full = path;
   }
   GetLog()->LogInfo(u"%s: Loading file %s", u"CHtmlDialog::NavigateToFile", full.c_str());
   PlatEvent_Reset(pageLoaded_);
   host_->LoadFile(full);
}

bool
CHtmlDialog::IsPayloadAddress(const CString &address)
{
   CPackageManager *manager = GetAppContext()->packageManager;
   if (manager == nullptr || manager->GetOutputDirectory().empty()) {
      return false;
   }
   std::string base = Resolved(CPath::ToHost(manager->GetOutputDirectory()));
   std::string path = LocalPathOf(address);
   if (base.empty() || path.empty()) {
      return false;
   }
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
   path = Resolved(path);
   return !path.empty() && (path == base || path.compare(0, base.size() + 1, base + "/") == 0);
}

bool
CHtmlDialog::AllowNavigation(const CString &address)
{
   if (!IsPayloadAddress(address)) {
      GetLog()->LogWarning(u"%s: Refused to navigate to %s, which is not a page of the package",
                           u"CHtmlDialog::AllowNavigation", address.c_str());
      return false;
   }
   return true;
}

void
CHtmlDialog::OnNavigationStarted()
{
   PlatEvent_Reset(pageLoaded_);
}

void
CHtmlDialog::OnDocumentComplete(const CString &address)
{
   GetLog()->LogDebug(u"%s: Completed Loading File %s, current url = %s, m_spHtmlDoc = %p",
                      u"CHtmlDialog::OnDocumentComplete", address.c_str(), address_.c_str(),
                      static_cast<void *>(host_.get()));
   functions_.clear();
   address_ = address;
   payloadDocument_ = IsPayloadAddress(address);
   PlatEvent_Set(pageLoaded_);
   PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), MSG_PAGE_LOADED, 0, 0);
}

void
CHtmlDialog::CallJScript(const CString &function, const std::vector<CString> &arguments)
{
   CLog *log = GetLog();
   if (PlatWait_One(pageLoaded_, 0) != WAIT_OBJECT_0) {
      return;
   }
   if (functions_.count(function) == 0) {
      if (!host_->HasFunction(function)) {
         log->LogError(u"%s: Failed to obtain required required jscript ID; COM Error: %d",
                       u"CHtmlDialog::CallJScript", kUnknownName);
         return;
      }
      functions_.insert(function);
   }
   int32_t error = 0;
   if (!host_->Call(function, arguments, error)) {
      log->LogError(u"%s: Failed to invoke javascript function '%s'; COM Error: %d",
                    u"CHtmlDialog::CallJScript", function.c_str(), error);
      return;
   }
   if (PlatWnd_IsVisible(hwnd_)) {
      PlatWnd_Show(hwnd_, SW_SHOW);
      PlatWnd_BringToTop(hwnd_);
   }
}

void
CHtmlDialog::RunJScript(const CString &function, const CString &argument)
{
   if (PlatWait_One(pageLoaded_, 50) != WAIT_OBJECT_0) {
      GetLog()->LogError(u"%s: Unable to call javascript funtion '%s' with data '%s' as no page "
                         u"has been loaded yet",
                         u"CHtmlDialog::RunJScript1", function.c_str(), argument.c_str());
      return;
   }
   CallJScript(function, std::vector<CString>{argument});
}

void
CHtmlDialog::Pump()
{
   if (host_ == nullptr) {
      return;
   }
   bool visible = PlatWnd_IsVisible(hwnd_);
   if (visible != shownVisible_) {
      shownVisible_ = visible;
      host_->SetVisible(visible);
   }
   std::string title = PlatWnd_GetText(hwnd_);
   if (title != shownTitle_) {
      shownTitle_ = title;
      host_->SetTitle(CStr::FromUtf8(title));
   }
   uint32_t raises = PlatWnd_GetRaiseCount(hwnd_);
   if (raises != shownRaises_) {
      shownRaises_ = raises;
      host_->Raise();
   }
   host_->Pump();
}

void
CHtmlDialog::OnClick(const CString &elementId, IHtmlElement &element)
{
   static const struct {
      const char16_t *id;
      void (CHtmlDialog::*handler)(IHtmlElement &);
   } kHandlers[] = {
      {u"DEX_GetSetting", &CHtmlDialog::GetSetting},
      {u"DEX_SaveSetting", &CHtmlDialog::SaveSetting},
      {u"DEX_GetDriveList", &CHtmlDialog::GetDriveList},
      {u"DEX_GetFolderList", &CHtmlDialog::GetFolderList},
      {u"DEX_SignalComplete", &CHtmlDialog::SignalComplete},
      {u"DEX_RunCode", &CHtmlDialog::RunCode},
      {u"DEX_Log", &CHtmlDialog::Log},
      {u"DEX_SetWindowTitle", &CHtmlDialog::SetWindowTitle},
   };
   CLog *log = GetLog();
   for (const auto &row : kHandlers) {
      if (elementId != row.id) {
         continue;
      }
      if (!payloadDocument_) {
         log->LogWarning(u"%s: Refused '%s' of %s, which is not a page of the package",
                         u"CHtmlDialog::OnClick", elementId.c_str(), address_.c_str());
         return;
      }
      try {
         (this->*row.handler)(element);
      } catch (const CFatalException &e) {
         log->LogError(u"%s: '%s' ended with fatal error %d", u"CHtmlDialog::OnClick",
                       elementId.c_str(), e.GetErrorId());
         /* The waiting thread takes the Lua state back for its rollback. */
         sequenceState_ = nullptr;
         owner_->KeepFatal(e);
      } catch (...) {
         log->LogError(u"%s: '%s' ended with an unknown error", u"CHtmlDialog::OnClick",
                       elementId.c_str());
         sequenceState_ = nullptr;
         owner_->KeepFatal(CFatalException(1, PlatError_GetLast()));
      }
      return;
   }
}

bool
CHtmlDialog::SettingsReachable(const char16_t *handler, const CString &key)
{
   if (sequenceState_ != nullptr) {
      return true;
   }
   /* The settings live in the Lua state, which is the script's own unless
    * the script waits for a sequence. */
   GetLog()->LogWarning(u"%s: Access Denied to the settings for '%s'", handler, key.c_str());
   return false;
}

void
CHtmlDialog::GetSetting(IHtmlElement &element)
{
   CString def = element.GetAttribute(u"def");
   CString key = element.GetAttribute(u"key");
   bool reachable = SettingsReachable(u"CHtmlDialog::GetSetting", key);
   element.SetAttribute(u"value", reachable ? ::GetSetting(key, def) : def);
}

void
CHtmlDialog::SaveSetting(IHtmlElement &element)
{
   CString key = element.GetAttribute(u"key");
   CString value = element.GetAttribute(u"value");
   if (SettingsReachable(u"CHtmlDialog::SaveSetting", key)) {
      ::SaveSetting(key, value);
   }
}

void
CHtmlDialog::GetDriveList(IHtmlElement &element)
{
   CLog *log = GetLog();
   uint32_t needed = PlatVolume_GetLogicalDriveStrings(0, nullptr);
   std::string roots(needed, '\0');
   if (needed == 0 || PlatVolume_GetLogicalDriveStrings(needed, roots.data()) == 0) {
      log->LogError(u"CHtmlDialog::GetDriveListWindows Function: GetLogicalDriveStrings failed "
                    u"with error %d",
                    static_cast<int>(PlatError_GetLast()));
      return;
   }
   CDelimString list;
   for (size_t at = 0; at < roots.size() && roots[at] != '\0';) {
      std::string root = roots.c_str() + at;
      at += root.size() + 1;
      uint32_t type = PlatVolume_GetDriveType(root.c_str());
      if (type <= PLAT_DRIVE_NO_ROOT_DIR) {
         continue;
      }
      /* Volumes have no labels on this host. */
      CString label;
      list.Append(CStr::FromUtf8(root));
      list.Append(CStr::Format(u"%d", static_cast<int>(type)));
      list.Append(label.empty() ? CString(u" ") : label);
   }
   log->LogInfo(u"%s: This computer has the following drives available: %s",
                u"CHtmlDialog::GetDriveList", list.GetText().c_str());
   element.SetAttribute(u"DriveList", list.GetText());
}

void
CHtmlDialog::GetFolderList(IHtmlElement &element)
{
   CLog *log = GetLog();
   CString root = CPath::AddBackslash(element.GetAttribute(u"RootFolder"));
   log->LogDebug(u"%s: Getting folder list for %s", u"CHtmlDialog::GetFolderList", root.c_str());
   CDelimString list;
   if (CPath::IsDirectory(root)) {
      PlatFindData data;
      PlatFind *find = PlatPath_FindFirst(CStr::ToUtf8(root + u"*").c_str(), &data);
      for (bool more = find != nullptr; more; more = PlatPath_FindNext(find, &data)) {
         CString name(data.fileName);
         if (name != u"." && name != u".." && CPath::IsDirectory(CPath::Append(root, name))) {
            list.Append(name);
         }
      }
      if (find != nullptr) {
         PlatPath_FindClose(find);
      }
      log->LogInfo(u"%s: %s contains the following folders %s", u"CHtmlDialog::GetFolderList",
                   root.c_str(), list.GetText().c_str());
   } else {
      log->LogWarning(u"%s: '%s' is not a directory", u"CHtmlDialog::GetFolderList", root.c_str());
   }
   element.SetAttribute(u"FolderList", list.GetText());
}

void
CHtmlDialog::SignalComplete(IHtmlElement &element)
{
   CString exitText = element.GetAttribute(u"exitCode");
   CString dataText = element.GetAttribute(u"dataCode");
   GetLog()->LogWarning(u"%s: Received UI Complete message from JS, with exitCode %s and dataCode %s",
                        u"CHtmlDialog::SignalComplete", exitText.c_str(), dataText.c_str());
   int32_t exitCode = CStr::ToInt(CStr::Trim(exitText, u" \t\r\n\""));
   int32_t dataCode = CStr::ToInt(CStr::Trim(dataText, u" \t\r\n\""));
   PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), MSG_SEQUENCE_DONE,
                             static_cast<uintptr_t>(static_cast<uint32_t>(exitCode)), dataCode);
}

void
CHtmlDialog::RunCode(IHtmlElement &element)
{
   CLog *log = GetLog();
   CString code = element.GetAttribute(u"luaCode");
   if (sequenceState_ == nullptr) {
      log->LogWarning(u"CHtmlDialog::RunCode: Access Denied to the Lua Environment for '%s'",
                      code.c_str());
      element.SetAttribute(u"luaResult", CString());
      return;
   }
   log->LogWarning(u"CHtmlDialog::RunCode: Running the following Lua code '%s'", code.c_str());
   lua_State *state = sequenceState_;
   int top = lua_gettop(state);
   CLuaEnvironment environment(state);
   environment.ExecuteString(code);
   CDelimString results;
   for (int i = top + 2; i <= lua_gettop(state); i++) {
      CLuaValue value(state, i);
      if (value.IsString()) {
         results.Append(value.GetString());
      } else if (value.IsBoolean()) {
         results.Append(CString(value.ToBoolean() ? u"1" : u"0"));
      }
   }
   lua_settop(state, top);
   log->LogInfo(u"CHtmlDialog::RunCode: Code executed successfully with the result set: '%s'",
                results.GetText().c_str());
   element.SetAttribute(u"luaResult", results.GetText());
   if (::GetSetting(u"__redraw", u"1") == u"1") {
      PlatWnd_Redraw(hwnd_, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
      ::SaveSetting(u"__redraw", u"0");
   }
}

void
CHtmlDialog::Log(IHtmlElement &element)
{
   GetLog()->LogInfo(u"Javascript: %s", element.GetAttribute(u"message").c_str());
}

void
CHtmlDialog::SetWindowTitle(IHtmlElement &element)
{
   PlatWnd_SetText(hwnd_, CStr::ToUtf8(element.GetAttribute(u"title")).c_str());
}
