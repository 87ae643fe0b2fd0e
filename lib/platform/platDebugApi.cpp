/*
 * platDebugApi.cpp --
 *
 *    The table of the debugging functions and the platform's own
 *    implementations of them (see platDebugApi.h).
 */
#include "platform/platDebugApi.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platCodePage.h"
#include "platform/platDebug.h"
#include "platform/platError.h"
#include "platform/platThread.h"

/*
 * Initialised ahead of the library's other objects: a shared library's
 * entry point (a constructor of the same priority as ordinary
 * initialisers) may trap these slots before they would be filled.
 */
__attribute__((init_priority(101))) PlatDebugApiSlot platDebugApiTable[PLAT_DEBUG_API_COUNT] = {
#define PLAT_DEBUG_API_SLOT(function, module, result, params, args)                               \
   {module, #function, {(void *)&PlatDebugReal_##function}, (void *)&PlatDebugReal_##function},
   PLAT_DEBUG_API_ROWS(PLAT_DEBUG_API_SLOT)
#undef PLAT_DEBUG_API_SLOT
};

PlatDebugApiSlot *
PlatDebugApi_ProcessTable(void)
{
   /* The layer is one shared library: its table is the process's. */
   return platDebugApiTable;
}

PlatDebugApiSlot *
PlatDebugApi_FindSlot(const char *module, const char *function)
{
   if (module == nullptr || function == nullptr) {
      return nullptr;
   }
   PlatDebugApiSlot *table = PlatDebugApi_ProcessTable();
   for (uint32_t i = 0; i < PLAT_DEBUG_API_COUNT; i++) {
      PlatDebugApiSlot &slot = table[i];
      if (strcasecmp(slot.module, module) == 0 && strcasecmp(slot.function, function) == 0) {
         return &slot;
      }
   }
   return nullptr;
}

void
PlatDebugApi_ResetAll(void)
{
   PlatDebugApiSlot *table = PlatDebugApi_ProcessTable();
   for (uint32_t i = 0; i < PLAT_DEBUG_API_COUNT; i++) {
      PlatDebugApiSlot &slot = table[i];
      slot.pointer.store(slot.platform, std::memory_order_release);
   }
}

namespace {

/* What Windows answers a caller that may not debug the process. */
template <typename T>
T
NotSupported(T failure)
{
   PlatError_SetLast(ERROR_NOT_SUPPORTED);
   return failure;
}

bool
ToUtf8(const char16_t *wide, std::string *out)
{
   if (wide == nullptr) {
      return true;
   }
   int n = PlatCodePage_WideCharToMultiByte(65001, 0, wide, -1, nullptr, 0, nullptr, nullptr);
   if (n <= 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   out->resize((size_t)n);
   PlatCodePage_WideCharToMultiByte(65001, 0, wide, -1, out->data(), n, nullptr, nullptr);
   out->resize((size_t)n - 1);
   return true;
}

}  // namespace

PlatBool
PlatDebugReal_CreateProcessA(const char *application, char *commandLine, const void *,
                             const void *, PlatBool inheritHandles, uint32_t creationFlags,
                             const void *environment, const char *currentDirectory,
                             const PlatStartupInfo *startup, PlatProcessInformation *info)
{
   if ((creationFlags & (PLAT_DEBUG_PROCESS | PLAT_DEBUG_ONLY_THIS_PROCESS)) != 0) {
      return NotSupported(0);
   }
   return PlatProcess_Create(application, commandLine, inheritHandles != 0, creationFlags,
                             environment, currentDirectory, startup, info);
}

PlatBool
PlatDebugReal_CreateProcessW(const char16_t *application, char16_t *commandLine,
                             const void *processAttributes, const void *threadAttributes,
                             PlatBool inheritHandles, uint32_t creationFlags,
                             const void *environment, const char16_t *currentDirectory,
                             const PlatStartupInfo *startup, PlatProcessInformation *info)
{
   std::string app, cmd, dir;
   if (!ToUtf8(application, &app) || !ToUtf8(commandLine, &cmd) ||
       !ToUtf8(currentDirectory, &dir)) {
      return 0;
   }
   return PlatDebugReal_CreateProcessA(application != nullptr ? app.c_str() : nullptr,
                                       commandLine != nullptr ? cmd.data() : nullptr,
                                       processAttributes, threadAttributes, inheritHandles,
                                       creationFlags, environment,
                                       currentDirectory != nullptr ? dir.c_str() : nullptr,
                                       startup, info);
}

PlatBool
PlatDebugReal_ProcessIdToSessionId(uint32_t processId, uint32_t *sessionId)
{
   /* Every process of this host runs in the one interactive session. */
   if (processId != PlatProcess_GetId() || sessionId == nullptr) {
      return NotSupported(0);
   }
   *sessionId = 1;
   return 1;
}

PlatHandle
PlatDebugReal_OpenProcess(uint32_t, PlatBool, uint32_t)
{
   return NotSupported<PlatHandle>(0);
}

PlatBool
PlatDebugReal_ReadProcessMemory(PlatHandle, uint32_t, void *, uint32_t, uint32_t *done)
{
   if (done != nullptr) {
      *done = 0;
   }
   return NotSupported(0);
}

PlatBool
PlatDebugReal_WriteProcessMemory(PlatHandle, uint32_t, const void *, uint32_t, uint32_t *done)
{
   if (done != nullptr) {
      *done = 0;
   }
   return NotSupported(0);
}

PlatBool
PlatDebugReal_VirtualProtectEx(PlatHandle, uint32_t, uint32_t, uint32_t, uint32_t *)
{
   return NotSupported(0);
}

uint32_t
PlatDebugReal_VirtualQueryEx(PlatHandle, uint32_t, MEMORY_BASIC_INFORMATION *, uint32_t)
{
   return NotSupported(0u);
}

PlatBool
PlatDebugReal_CheckRemoteDebuggerPresent(PlatHandle process, PlatBool *present)
{
   if (process != PLAT_CURRENT_PROCESS || present == nullptr) {
      return NotSupported(0);
   }
   *present = PlatDebug_IsDebuggerPresent() ? 1 : 0;
   return 1;
}

PlatBool
PlatDebugReal_FlushInstructionCache(PlatHandle process, uint32_t, uint32_t)
{
   /* The own process's caches are coherent on this host. */
   return process == PLAT_CURRENT_PROCESS ? 1 : NotSupported(0);
}

PlatBool
PlatDebugReal_TerminateProcess(PlatHandle process, uint32_t exitCode)
{
   if (process == PLAT_CURRENT_PROCESS) {
      _exit((int)exitCode);
   }
   return PlatProcess_Terminate(process, exitCode) ? 1 : 0;
}

PlatBool
PlatDebugReal_DebugBreakProcess(PlatHandle)
{
   return NotSupported(0);
}

PlatHandle
PlatDebugReal_CreateRemoteThread(PlatHandle, const void *, uint32_t, uint32_t, uint32_t,
                                 uint32_t, uint32_t *)
{
   return NotSupported<PlatHandle>(0);
}

PlatHandle
PlatDebugReal_OpenThread(uint32_t, PlatBool, uint32_t threadId)
{
   if (threadId == PlatThread_GetCurrentId()) {
      return PlatThread_OpenCurrent();
   }
   PlatError_SetLast(ERROR_INVALID_PARAMETER);
   return 0;
}

PlatBool
PlatDebugReal_GetThreadContext(PlatHandle, CONTEXT *)
{
   return NotSupported(0);
}

PlatBool
PlatDebugReal_SetThreadContext(PlatHandle, const CONTEXT *)
{
   return NotSupported(0);
}

uint32_t
PlatDebugReal_SuspendThread(PlatHandle)
{
   return NotSupported(0xFFFFFFFFu);
}

uint32_t
PlatDebugReal_ResumeThread(PlatHandle)
{
   return NotSupported(0xFFFFFFFFu);
}

PlatBool
PlatDebugReal_TerminateThread(PlatHandle thread, uint32_t)
{
   return PlatThread_Terminate(thread) ? 1 : 0;
}

PlatBool
PlatDebugReal_CloseHandle(PlatHandle handle)
{
   return PlatHandle_Close(handle) ? 1 : 0;
}

PlatBool
PlatDebugReal_GetHandleInformation(PlatHandle handle, uint32_t *flags)
{
   if (!PlatHandle_IsValid(handle) || flags == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   *flags = 0;   /* neither inheritable nor protected */
   return 1;
}

PlatBool
PlatDebugReal_SetHandleInformation(PlatHandle handle, uint32_t, uint32_t)
{
   if (!PlatHandle_IsValid(handle)) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   return 1;
}

PlatBool
PlatDebugReal_DuplicateHandle(PlatHandle sourceProcess, PlatHandle source,
                              PlatHandle targetProcess, PlatHandle *target, uint32_t, PlatBool,
                              uint32_t options)
{
   if (sourceProcess != PLAT_CURRENT_PROCESS || targetProcess != PLAT_CURRENT_PROCESS) {
      return NotSupported(0);
   }
   PlatHandle copy = 0;
   if (target != nullptr) {
      copy = PlatHandle_Duplicate(source);
      if (copy == 0) {
         return 0;
      }
      *target = copy;
   }
   if ((options & PLAT_DUPLICATE_CLOSE_SOURCE) != 0) {
      PlatHandle_Close(source);
   }
   return 1;
}

PlatBool
PlatDebugReal_DebugActiveProcess(uint32_t)
{
   return NotSupported(0);
}

PlatBool
PlatDebugReal_DebugActiveProcessStop(uint32_t)
{
   return NotSupported(0);
}

PlatBool
PlatDebugReal_WaitForDebugEvent(DEBUG_EVENT *, uint32_t)
{
   /* No debuggee: nothing to wait for. */
   return NotSupported(0);
}

PlatBool
PlatDebugReal_ContinueDebugEvent(uint32_t, uint32_t, uint32_t)
{
   return NotSupported(0);
}

PlatHandle
PlatDebugReal_CreateToolhelp32Snapshot(uint32_t, uint32_t)
{
   return NotSupported<PlatHandle>(0xFFFFFFFFu);   /* INVALID_HANDLE_VALUE */
}

PlatNtStatus
PlatDebugReal_NtQuerySystemInformation(uint32_t, void *, uint32_t, uint32_t *)
{
   return PLAT_STATUS_NOT_IMPLEMENTED;
}

PlatNtStatus
PlatDebugReal_NtQueryInformationProcess(PlatHandle, uint32_t, void *, uint32_t, uint32_t *)
{
   return PLAT_STATUS_NOT_IMPLEMENTED;
}

PlatNtStatus
PlatDebugReal_NtQueryInformationThread(PlatHandle, uint32_t, void *, uint32_t, uint32_t *)
{
   return PLAT_STATUS_NOT_IMPLEMENTED;
}

PlatNtStatus
PlatDebugReal_NtSetInformationProcess(PlatHandle, uint32_t, const void *, uint32_t)
{
   return PLAT_STATUS_NOT_IMPLEMENTED;
}

PlatNtStatus
PlatDebugReal_NtSetInformationThread(PlatHandle, uint32_t, const void *, uint32_t)
{
   return PLAT_STATUS_NOT_IMPLEMENTED;
}

PlatBool
PlatDebugReal_OpenProcessToken(PlatHandle, uint32_t, PlatHandle *)
{
   return NotSupported(0);
}

PlatBool
PlatDebugReal_OpenThreadToken(PlatHandle, uint32_t, PlatBool, PlatHandle *)
{
   return NotSupported(0);
}

uint32_t
PlatDebugReal_WaitForInputIdle(PlatHandle process, uint32_t)
{
   /* No child of this host has a message queue to wait for. */
   uint32_t code;
   if (!PlatProcess_GetExitCode(process, &code)) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
   }
   return WAIT_OBJECT_0;
}
