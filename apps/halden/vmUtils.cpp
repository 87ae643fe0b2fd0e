/*
 * vmUtils.cpp --
 *
 *    Virtual-machine and guest helpers (see vmUtils.h).
 */
#include "halden/vmUtils.h"

#include <cstdlib>

#include "halden/haldenResource.h"
#include "halden/utf8Text.h"
#include "halden/utils.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"

const char16_t DEFAULT_SHARED_FOLDERS_ROOT[] = u"\\\\pelqar-host\\Shared Folders";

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
