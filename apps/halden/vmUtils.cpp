/*
 * vmUtils.cpp --
 *
 *    Virtual-machine and guest helpers (see vmUtils.h).
 */
#include "halden/vmUtils.h"

#include <cstdlib>
#include <random>

#include "halden/haldenResource.h"
#include "halden/utf8Text.h"
#include "halden/utils.h"
#include "platform/platClock.h"
#include "platform/platMessageBox.h"
#include "platform/platPath.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"

const char16_t DEFAULT_SHARED_FOLDERS_ROOT[] = u"\\\\pelqar-host\\Shared Folders";
const char16_t MONITOR_PROGRAM_NAME[] = u"msvsmon.exe";
const char16_t MONITOR_SHARE_PREFIX[] = u".RemoteDebugMonitor";
/* In this order; the first four are the versions the current monitor runs on. */
const char *const SUPPORTED_GUEST_OS_NAMES[6] = {"Windows 7",           "Windows Vista", "Windows XP",
                                                 "Windows Server 2003", "Windows 2000",  "Windows 98"};

namespace {

std::u16string
ErrorText(RuxError error)
{
   return TextFromUtf8(Rux_GetErrorText(error, nullptr));
}

/* Res 169: what failed (string resource what) and the API's text of error. */
std::u16string
FailedStep(uint32_t what, RuxError error)
{
   return FormatResourceString(IDS_AUTOMATION_FAILED, {LoadResourceString(what), ErrorText(error)});
}

/* A text property of the machine, freed after the copy; false when it cannot be read. */
bool
ReadText(RuxHandle vm, int32_t property, std::u16string *text, RuxError *error)
{
   char *value = nullptr;
   *error = Rux_GetProperties(vm, property, &value, RUX_PROPERTY_NONE);
   if (*error != RUX_OK || value == nullptr) {
      if (value != nullptr) {
         Rux_FreeBuffer(value);
      }
      return false;
   }
   *text = TextFromUtf8(value);
   Rux_FreeBuffer(value);
   return true;
}

/* GetVMName and GetVMUuid: a failure goes to the log only, as res 169 with what. */
std::u16string
ReadNamedText(RuxHandle vm, int32_t property, uint32_t what, bool emptyFails)
{
   std::u16string text;
   RuxError error = RUX_OK;
   if (!ReadText(vm, property, &text, &error) || (emptyFails && text.empty())) {
      ReportFailure(FailedStep(what, error), HaldenSourceName(__FILE__), __LINE__, E_FAIL, false);
      return {};
   }
   return text;
}

}  // namespace

int
StopMonitor(RuxHandle vm, int32_t *processId)
{
   if (*processId == -1) {
      return 1;
   }
   int64_t pid = *processId;   /* widened with its sign */
   RuxHandle job = RuxVM_KillProcessInGuest(vm, static_cast<uint64_t>(pid), 0, nullptr, nullptr);
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   LogAndOutput((error != RUX_OK
                    ? FormatResourceString(IDS_MONITOR_STOP_FAILED, {*processId, ErrorText(error)})
                    : FormatResourceString(IDS_MONITOR_STOPPED, {*processId})) +
                u"\n");
   *processId = -1;
   return 0;
}

HRESULT
KillGuestProcessByName(RuxHandle vm, const std::u16string &name)
{
   RuxHandle job = RuxVM_ListProcessesInGuest(vm, 0, nullptr, nullptr);
   CRuxHandleGuard jobGuard(job);
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   if (error != RUX_OK) {
      LogAndOutput(FailedStep(IDS_LIST_PROCESSES, error) + u"\n");
      return E_FAIL;
   }
   int count = RuxJob_GetNumProperties(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME);
   bool found = false;
   uint64_t pid = 0;
   for (int i = 0; i < count && !found; i++) {
      char *processName = nullptr;
      uint64_t processId = 0;
      error = RuxJob_GetNthProperties(job, i, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &processName,
                                      RUX_PROPERTY_JOB_RESULT_PROCESS_ID, &processId,
                                      RUX_PROPERTY_NONE);
      std::u16string text = TextFromUtf8(processName);
      if (processName != nullptr) {
         Rux_FreeBuffer(processName);
      }
      if (error != RUX_OK) {
         LogAndOutput(FailedStep(IDS_LIST_PROCESSES, error) + u"\n");
         return E_FAIL;
      }
      if (HaldenEqualNoCase(text, name)) {
         found = true;
         pid = processId;
      }
   }
   if (found) {
      RuxHandle kill = RuxVM_KillProcessInGuest(vm, pid, 0, nullptr, nullptr);
      CRuxHandleGuard killGuard(kill);
      error = RuxJob_Wait(kill, RUX_PROPERTY_NONE);
      if (error != RUX_OK) {
         LogAndOutput(FormatResourceString(IDS_KILL_FAILED, {pid, ErrorText(error)}) + u"\n");
      }
   }
   return S_OK;
}

void
AttachVMUI(RuxHandle vm)
{
   RuxError error = RuxVM_AttachUI(vm, 0);
   if (error != RUX_OK) {
      LogAndOutput(FailedStep(IDS_ATTACH_UI, error) + u"\n");
   }
}

std::u16string
GetVMName(RuxHandle vm)
{
   return ReadNamedText(vm, RUX_PROPERTY_VM_NAME, IDS_READ_VM_NAME, false);
}

std::u16string
GetVMUuid(RuxHandle vm)
{
   return ReadNamedText(vm, RUX_PROPERTY_VM_UUID_LOCATION, IDS_READ_VM_UUID, true);
}

std::u16string
GetSharedFoldersRoot(RuxHandle vm)
{
   std::u16string root;
   RuxError error = RUX_OK;
   if (vm != RUX_INVALID_HANDLE &&
       ReadText(vm, RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, &root, &error) && !root.empty()) {
      return root;
   }
   return DEFAULT_SHARED_FOLDERS_ROOT;
}

RuxHandle
GetNonReplayableSnapshot(RuxHandle vm)
{
   if (vm == RUX_INVALID_HANDLE) {
      return RUX_INVALID_HANDLE;
   }
   RuxHandle snapshot = RUX_INVALID_HANDLE;
   if (RuxVM_GetCurrentSnapshot(vm, &snapshot) != RUX_OK) {
      return RUX_INVALID_HANDLE;
   }
   for (;;) {
      int replayable = 0;
      if (Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE, &replayable,
                            RUX_PROPERTY_NONE) != RUX_OK) {
         Rux_ReleaseHandle(snapshot);
         return RUX_INVALID_HANDLE;
      }
      if (!replayable) {
         return snapshot;
      }
      RuxHandle parent = RUX_INVALID_HANDLE;
      RuxError error = RuxSnapshot_GetParent(snapshot, &parent);
      Rux_ReleaseHandle(snapshot);
      if (error != RUX_OK || parent == RUX_INVALID_HANDLE) {
         return RUX_INVALID_HANDLE;
      }
      snapshot = parent;
   }
}

/* ---- The remote debugging monitor and guest operations ---- */

namespace {

enum : int32_t {
   /* The share count of RuxVM_GetNumSharedFolders's job. */
   RESULT_SHARED_FOLDER_COUNT = 3046,
   /* RuxVM_AddSharedFolder: the guest may write the share. */
   SHAREDFOLDER_WRITE_ACCESS = 0x4,
   /* RuxVM_RunProgramInGuest: return once started, and bring the program's window up. */
   RUNPROGRAM_RETURN_IMMEDIATELY = 0x1,
   RUNPROGRAM_ACTIVATE_WINDOW = 0x2,
   /* RuxHost_Connect's service provider: the local desktop product. */
   PROVIDER_LOCAL_HOST = 3,
   /* RuxVM_OpenEx's option value. */
   OPEN_VM_OPTIONS = 1,
};

/* The prefix of the guest OS text that cannot run the current monitor, and the version needing its switch. */
const char OLD_GUEST_OS_NAME[] = "Windows 98";
const char GUEST_ONLY_WARNING_OS[] = "Vista";

uint32_t sMonitorStartWaitMs = 2000;

/* A guest operation's error box: res 169 with what and the API's text, owned by parentWindow. */
void
ShowFailedStep(uint32_t what, RuxError error, void *parentWindow)
{
   ErrorBox(FailedStep(what, error), LoadResourceString(IDS_CAPTION), parentWindow);
}

void
LogLine(const std::u16string &text)
{
   LogAndOutput(text + u"\n");
}

/* Waits for job, releases it and gives its error. */
RuxError
WaitAndRelease(RuxHandle job)
{
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   return error;
}

/* GetGuestName and GetGuestOSType: a guest text, or its error box with what. */
HRESULT
ReadGuestText(RuxHandle vm, int32_t property, uint32_t what, void *parentWindow, std::u16string *text)
{
   RuxError error = RUX_OK;
   if (!ReadText(vm, property, text, &error)) {
      ShowFailedStep(what, error == RUX_OK ? RUX_E_FAIL : error, parentWindow);
      return E_FAIL;
   }
   return S_OK;
}

/* Waits for a share job: its error box with failed, or the log line done. */
HRESULT
ShareStep(RuxHandle job, uint32_t failed, uint32_t done, void *parentWindow)
{
   RuxError error = WaitAndRelease(job);
   if (error != RUX_OK) {
      ShowFailedStep(failed, error, parentWindow);
      return E_FAIL;
   }
   LogLine(LoadResourceString(done));
   return S_OK;
}

/* Removes a share; true when it is gone (also when it was gone already), else logged. */
bool
RemoveShare(RuxHandle vm, const std::u16string &shareName)
{
   std::string utf8 = PlatCom_BstrToUtf8(shareName.c_str());
   RuxError error = WaitAndRelease(RuxVM_RemoveSharedFolder(vm, utf8.c_str(), 0, nullptr, nullptr));
   if (error != RUX_OK && error != RUX_E_FILE_NOT_FOUND) {
      LogLine(FormatResourceString(IDS_SHARE_REMOVE_FAILED, {shareName, ErrorText(error)}));
      return false;
   }
   return true;
}

/* A monitor share name not equal to avoid (a second monitor started within one tick draws again). */
std::u16string
NewMonitorShareName(const std::u16string &avoid)
{
   std::minstd_rand random(static_cast<uint32_t>(PlatClock_MonotonicUs() / 1000));
   for (;;) {
      std::u16string name = std::u16string(MONITOR_SHARE_PREFIX) +
                            TextFromUtf8(std::to_string(static_cast<uint32_t>(random())).c_str());
      if (name != avoid) {
         return name;
      }
   }
}

bool
StartsWith(const std::u16string &text, const std::u16string &prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void
SetMonitorStartWait(uint32_t milliseconds)
{
   sMonitorStartWaitMs = milliseconds;
}

RuxError
OpenVM(const std::u16string &configPath, RuxHandle *vm)
{
   if (GetHostHandle() == RUX_INVALID_HANDLE) {
      RuxHandle host = RUX_INVALID_HANDLE;
      RuxHandle job = RuxHost_Connect(RUX_API_VERSION, PROVIDER_LOCAL_HOST, nullptr, 0, nullptr, nullptr,
                                      0, RUX_INVALID_HANDLE, nullptr, nullptr);
      RuxError error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      if (error == RUX_OK && host == RUX_INVALID_HANDLE) {
         error = RUX_E_FAIL;
      }
      if (error != RUX_OK) {
         LogLine(FailedStep(IDS_CONNECT_FAILED, error));
         return error;
      }
      SetHostHandle(host);
   }
   std::string path = PlatCom_BstrToUtf8(configPath.c_str());
   *vm = RUX_INVALID_HANDLE;
   RuxHandle job = RuxVM_OpenEx(GetHostHandle(), path.c_str(), OPEN_VM_OPTIONS, RUX_INVALID_HANDLE,
                                nullptr, nullptr);
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, vm, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   if (error == RUX_OK && *vm == RUX_INVALID_HANDLE) {
      error = RUX_E_FAIL;   /* no machine is no success */
   }
   if (error != RUX_OK) {
      LogLine(FailedStep(IDS_OPEN_VM_FAILED, error));
   }
   return error;
}

HRESULT
GetGuestName(RuxHandle vm, void *parentWindow, std::u16string *guestName)
{
   std::u16string name;
   HRESULT hr = ReadGuestText(vm, RUX_PROPERTY_GUEST_NAME, IDS_READ_GUEST_NAME, parentWindow, &name);
   if (hr == S_OK) {
      *guestName = name.substr(0, name.find(u'.'));
   }
   return hr;
}

HRESULT
GetGuestOSType(RuxHandle vm, void *parentWindow, std::u16string *osType)
{
   return ReadGuestText(vm, RUX_PROPERTY_GUEST_OS_VERSION, IDS_READ_GUEST_OS, parentWindow, osType);
}

HRESULT
IsGuestOSSupported(RuxHandle vm, void *parentWindow, bool includeOlder, bool *supported)
{
   *supported = false;
   std::u16string strOSVersion;
   if (HALDEN_CALL_AS(GetGuestOSType(vm, parentWindow, &strOSVersion),
                      "GetGuestOSType(vmHandle, parentWindow, strOSVersion)") != S_OK) {
      return E_FAIL;
   }
   std::string os = PlatCom_BstrToUtf8(strOSVersion.c_str());
   size_t count = includeOlder ? 6 : 4;
   for (size_t i = 0; i < count && !*supported; i++) {
      *supported = os.find(SUPPORTED_GUEST_OS_NAMES[i]) != std::string::npos;
   }
   return S_OK;
}

HRESULT
IsProcessRunning(RuxHandle vm, const std::u16string &processName, void *parentWindow, bool *running)
{
   *running = false;
   RuxHandle job = RuxVM_ListProcessesInGuest(vm, 0, nullptr, nullptr);
   CRuxHandleGuard jobGuard(job);
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   if (error != RUX_OK) {
      ShowFailedStep(IDS_LIST_PROCESSES, error, parentWindow);
      return E_FAIL;
   }
   int count = RuxJob_GetNumProperties(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME);
   for (int i = 0; i < count && !*running; i++) {
      char *name = nullptr;
      uint64_t processId = 0;
      error = RuxJob_GetNthProperties(job, i, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                      RUX_PROPERTY_JOB_RESULT_PROCESS_ID, &processId, RUX_PROPERTY_NONE);
      std::u16string text = TextFromUtf8(name);
      if (name != nullptr) {
         Rux_FreeBuffer(name);
      }
      if (error != RUX_OK) {
         ShowFailedStep(IDS_LIST_PROCESSES, error, parentWindow);
         return E_FAIL;
      }
      *running = HaldenEqualNoCase(text, processName);
   }
   return S_OK;
}

HRESULT
EnableSharedFolders(RuxHandle vm, void *parentWindow)
{
   return ShareStep(RuxVM_EnableSharedFolders(vm, true, 0, nullptr, nullptr), IDS_ENABLE_SHARES_FAILED,
                    IDS_SHARES_ENABLED, parentWindow);
}

HRESULT
AddSharedFolder(RuxHandle vm, const char *shareName, const char *hostFolder, void *parentWindow)
{
   return ShareStep(RuxVM_AddSharedFolder(vm, shareName, hostFolder, SHAREDFOLDER_WRITE_ACCESS, nullptr, nullptr),
                    IDS_ADD_SHARE_FAILED, IDS_SHARE_ADDED, parentWindow);
}

void
RemoveMonitorShares(RuxHandle vm, RuxHandle /* host */, const std::u16string &prefix)
{
   int32_t count = 0;
   RuxHandle job = RuxVM_GetNumSharedFolders(vm, nullptr, nullptr);
   RuxError error = RuxJob_Wait(job, RESULT_SHARED_FOLDER_COUNT, &count, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   if (error != RUX_OK) {
      LogLine(FailedStep(IDS_COUNT_SHARES_FAILED, error));
      return;
   }
   /* From the last one down: a removal shifts none of the indexes still to be visited. */
   for (int32_t index = count - 1; index >= 0; index--) {
      char *name = nullptr;
      job = RuxVM_GetSharedFolderState(vm, index, nullptr, nullptr);
      error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &name, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      std::u16string shareName = TextFromUtf8(name);
      if (name != nullptr) {
         Rux_FreeBuffer(name);
      }
      if (error != RUX_OK || name == nullptr) {
         LogLine(FailedStep(IDS_READ_SHARE_FAILED, error == RUX_OK ? RUX_E_FAIL : error));
         continue;
      }
      if (!StartsWith(shareName, prefix)) {
         continue;
      }
      if (RemoveShare(vm, shareName)) {
         LogLine(FormatResourceString(IDS_STALE_SHARE_REMOVED, {shareName}));
      }
   }
}

HRESULT
UnshareMonitorFolder(RuxHandle vm, std::u16string *shareName)
{
   if (shareName->empty()) {
      return S_FALSE;
   }
   LogLine(FormatResourceString(IDS_AUTOMATION_FAILED, {LoadResourceString(IDS_MONITOR_SHARE_REMOVING), *shareName}));
   if (RemoveShare(vm, *shareName)) {
      LogLine(LoadResourceString(IDS_MONITOR_SHARE_REMOVED));
   }
   shareName->clear();
   return S_OK;
}

HRESULT
RunMonitor(RuxHandle vmHandle, RuxHandle host, void *hParentWindow, const std::u16string &monitorPath,
           const std::u16string &monitorName, const std::u16string &guestName,
           std::u16string *shareName, int32_t *monitorProcId)
{
   LogLine(LoadResourceString(IDS_MONITOR_BEGIN));
   bool alreadyRunning = false;
   HRESULT hr = HALDEN_CALL_AS(IsProcessRunning(vmHandle, MONITOR_PROGRAM_NAME, hParentWindow, &alreadyRunning),
                               "IsProcessRunning(vmHandle, _T(\"msvsmon.exe\"), hParentWindow, alreadyRunning)");
   if (hr != S_OK) {
      return hr;
   }
   std::u16string osType;
   hr = HALDEN_CALL_AS(GetGuestOSType(vmHandle, hParentWindow, &osType),
                       "GetGuestOSType(vmHandle, hParentWindow, osType)");
   if (hr != S_OK) {
      return hr;
   }
   std::string os = PlatCom_BstrToUtf8(osType.c_str());
   bool oldGuest = os.find(OLD_GUEST_OS_NAME) != std::string::npos;

   if (alreadyRunning) {
      if (oldGuest) {
         return S_OK;
      }
      ActivateMainWindow();
      int answer = ShowMessageAndLog(LoadResourceString(IDS_MONITOR_RUNNING_QUESTION),
                                     LoadResourceString(IDS_PRODUCT_NAME), hParentWindow,
                                     PLAT_MB_YESNOCANCEL | PLAT_MB_ICONQUESTION);
      if (answer != PLAT_IDCANCEL) {
         AttachVMUI(vmHandle);
      }
      if (answer == PLAT_IDYES) {
         LogLine(LoadResourceString(IDS_MONITOR_REUSED));
         return S_OK;
      }
      if (answer == PLAT_IDCANCEL) {
         LogLine(LoadResourceString(IDS_USER_CANCELLED));
         return S_FALSE;
      }
   } else if (oldGuest) {
      ErrorBox(LoadResourceString(IDS_MONITOR_OLD_GUEST), LoadResourceString(IDS_CAPTION), hParentWindow);
      return S_FALSE;
   }

   LogLine(LoadResourceString(IDS_MONITOR_STARTING));
   *shareName = NewMonitorShareName(*shareName);

   std::string hostPath = PlatCom_BstrToUtf8(monitorPath.c_str());
   PlatFindData found{};
   PlatFind *hFile = PlatPath_FindFirst(hostPath.c_str(), &found);
   if (hFile == nullptr) {
      HALDEN_REPORT("hFile != ((HANDLE)(LONG_PTR)-1)", E_FAIL, true);
      return E_FAIL;
   }
   PlatPath_FindClose(hFile);
   std::u16string fileName = found.fileName;
   size_t separator = monitorPath.find_last_of(u"\\/");
   std::u16string hostFolder = separator == std::u16string::npos ? u"" : monitorPath.substr(0, separator + 1);
   LogLine(FormatResourceString(IDS_MONITOR_SHARING, {hostFolder, *shareName}));

   if (!alreadyRunning) {
      RemoveMonitorShares(vmHandle, host, MONITOR_SHARE_PREFIX);
   }
   hr = HALDEN_CALL_AS(EnableSharedFolders(vmHandle, hParentWindow), "EnableSharedFolders(vmHandle, hParentWindow)");
   if (hr != S_OK) {
      return hr;
   }
   std::string bsName = PlatCom_BstrToUtf8(shareName->c_str());
   std::string bsFolder = PlatCom_BstrToUtf8(hostFolder.c_str());
   hr = HALDEN_CALL_AS(AddSharedFolder(vmHandle, bsName.c_str(), bsFolder.c_str(), hParentWindow),
                       "AddSharedFolder(vmHandle, (const char*)bsName, (const char*)bsFolder, hParentWindow)");
   if (hr != S_OK) {
      return hr;
   }

   /* Guest text: joined with the guest's separator. */
   std::u16string guestPath = GetSharedFoldersRoot(vmHandle) + u"\\" + *shareName + u"\\" + fileName;
   std::u16string fullName = monitorName + u"@" + guestName;
   std::u16string commandLine =
      (os.find(GUEST_ONLY_WARNING_OS) != std::string::npos ? u"/nowowwarn /noguestonlywarn /name:"
                                                            : u"/nowowwarn /name:") +
      fullName;
   LogLine(FormatResourceString(IDS_MONITOR_COMMAND, {guestPath, commandLine}));

   std::string program = PlatCom_BstrToUtf8(guestPath.c_str());
   std::string arguments = PlatCom_BstrToUtf8(commandLine.c_str());
   RuxHandle job = RuxVM_RunProgramInGuest(vmHandle, program.c_str(), arguments.c_str(),
                                           RUNPROGRAM_RETURN_IMMEDIATELY | RUNPROGRAM_ACTIVATE_WINDOW,
                                           RUX_INVALID_HANDLE, nullptr, nullptr);
   CRuxHandleGuard jobGuard(job);
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   if (error != RUX_OK) {
      ShowFailedStep(IDS_MONITOR_START_FAILED, error, hParentWindow);
      return E_FAIL;
   }
   uint64_t processId = 0;
   error = Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_PROCESS_ID, &processId, RUX_PROPERTY_NONE);
   if (error != RUX_OK) {
      ShowFailedStep(IDS_READ_MONITOR_PID, error, hParentWindow);
      return E_FAIL;
   }
   *monitorProcId = static_cast<int32_t>(processId);
   PlatClock_SleepMs(sMonitorStartWaitMs);   /* the monitor listens before the debugger connects */
   return S_OK;
}

void
ParseSharedFolders(const std::u16string &list, std::vector<std::pair<std::u16string, std::u16string>> *pairs)
{
   pairs->clear();
   /* As the list is split in turn at "=" (a name) and at ";" (a folder), runs of a delimiter skipped. */
   auto token = [&list](size_t *at, char16_t delimiter, std::u16string *out) {
      while (*at < list.size() && list[*at] == delimiter) {
         (*at)++;
      }
      if (*at >= list.size()) {
         return false;
      }
      size_t end = list.find(delimiter, *at);
      *out = list.substr(*at, end == std::u16string::npos ? std::u16string::npos : end - *at);
      *at = end == std::u16string::npos ? list.size() : end + 1;
      return true;
   };
   size_t at = 0;
   std::u16string name;
   std::u16string folder;
   while (token(&at, u'=', &name) && token(&at, u';', &folder)) {
      pairs->emplace_back(name, folder);
   }
}
