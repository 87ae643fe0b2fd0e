/*
 * platDebugApi.h --
 *
 *    The table of the 36 debugging functions that a native debugger calls
 *    (process creation, memory and thread access of another process, the
 *    debug-event loop, the native queries), one slot per function, as a
 *    program reaches them through its import table: every caller in the
 *    system calls them through PlatDebugApi_<Function>, which calls the
 *    slot's current pointer. A library that interposes on them (the
 *    debugger control library) exchanges a slot's pointer atomically for
 *    its replacement and keeps the previous one to call on; a caller
 *    meanwhile sees one pointer or the other.
 *
 *    The slots start at the platform's own implementations
 *    (PlatDebugReal_<Function>): the functions this host has (closing and
 *    duplicating handles, the process's own threads, child processes
 *    created without a debug flag) do their work; the calls that debug or
 *    inspect another host process answer as Windows answers a process the
 *    caller may not debug: FALSE (NULL, 0 or -1) with error 50, the native
 *    ones STATUS_NOT_IMPLEMENTED.
 *
 *    Types are this host's: PlatHandle handles (PLAT_CURRENT_PROCESS and
 *    PLAT_CURRENT_THREAD are the pseudo-handles), addresses in the
 *    debuggee as 32-bit values, the 32-bit records of platDebugTypes.h.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platDebugTypes.h"
#include "platform/platEvent.h"
#include "platform/platProcess.h"

typedef int32_t PlatBool;
typedef int32_t PlatNtStatus;

constexpr PlatNtStatus PLAT_STATUS_NOT_IMPLEMENTED = (PlatNtStatus)0xC0000002u;
/* CreateProcess flags that ask for a debuggee. */
constexpr uint32_t PLAT_DEBUG_PROCESS = 0x00000001;
constexpr uint32_t PLAT_DEBUG_ONLY_THIS_PROCESS = 0x00000002;
/* DuplicateHandle options. */
constexpr uint32_t PLAT_DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr uint32_t PLAT_DUPLICATE_SAME_ACCESS = 0x2;

/*
 * The rows: X(function, module, result type, (parameters), (arguments)),
 * in the order of the interposition's trap table.
 */
#define PLAT_DEBUG_API_ROWS(X)                                                                   \
   X(CreateProcessA, "KERNEL32.DLL", PlatBool,                                                   \
     (const char *application, char *commandLine, const void *processAttributes,                 \
      const void *threadAttributes, PlatBool inheritHandles, uint32_t creationFlags,             \
      const void *environment, const char *currentDirectory, const PlatStartupInfo *startup,     \
      PlatProcessInformation *info),                                                             \
     (application, commandLine, processAttributes, threadAttributes, inheritHandles,             \
      creationFlags, environment, currentDirectory, startup, info))                              \
   X(CreateProcessW, "KERNEL32.DLL", PlatBool,                                                   \
     (const char16_t *application, char16_t *commandLine, const void *processAttributes,         \
      const void *threadAttributes, PlatBool inheritHandles, uint32_t creationFlags,             \
      const void *environment, const char16_t *currentDirectory,                                 \
      const PlatStartupInfo *startup, PlatProcessInformation *info),                             \
     (application, commandLine, processAttributes, threadAttributes, inheritHandles,             \
      creationFlags, environment, currentDirectory, startup, info))                              \
   X(ProcessIdToSessionId, "KERNEL32.DLL", PlatBool, (uint32_t processId, uint32_t *sessionId),  \
     (processId, sessionId))                                                                     \
   X(OpenProcess, "KERNEL32.DLL", PlatHandle,                                                    \
     (uint32_t access, PlatBool inheritHandle, uint32_t processId),                              \
     (access, inheritHandle, processId))                                                         \
   X(ReadProcessMemory, "KERNEL32.DLL", PlatBool,                                                \
     (PlatHandle process, uint32_t address, void *buffer, uint32_t size, uint32_t *done),        \
     (process, address, buffer, size, done))                                                     \
   X(WriteProcessMemory, "KERNEL32.DLL", PlatBool,                                               \
     (PlatHandle process, uint32_t address, const void *buffer, uint32_t size, uint32_t *done),  \
     (process, address, buffer, size, done))                                                     \
   X(VirtualProtectEx, "KERNEL32.DLL", PlatBool,                                                 \
     (PlatHandle process, uint32_t address, uint32_t size, uint32_t protection,                  \
      uint32_t *oldProtection),                                                                  \
     (process, address, size, protection, oldProtection))                                        \
   X(VirtualQueryEx, "KERNEL32.DLL", uint32_t,                                                   \
     (PlatHandle process, uint32_t address, MEMORY_BASIC_INFORMATION *info, uint32_t size),      \
     (process, address, info, size))                                                             \
   X(CheckRemoteDebuggerPresent, "KERNEL32.DLL", PlatBool,                                       \
     (PlatHandle process, PlatBool *present), (process, present))                                \
   X(FlushInstructionCache, "KERNEL32.DLL", PlatBool,                                            \
     (PlatHandle process, uint32_t address, uint32_t size), (process, address, size))            \
   X(TerminateProcess, "KERNEL32.DLL", PlatBool, (PlatHandle process, uint32_t exitCode),        \
     (process, exitCode))                                                                        \
   X(DebugBreakProcess, "KERNEL32.DLL", PlatBool, (PlatHandle process), (process))               \
   X(CreateRemoteThread, "KERNEL32.DLL", PlatHandle,                                             \
     (PlatHandle process, const void *attributes, uint32_t stackSize, uint32_t startAddress,     \
      uint32_t parameter, uint32_t creationFlags, uint32_t *threadId),                           \
     (process, attributes, stackSize, startAddress, parameter, creationFlags, threadId))         \
   X(OpenThread, "KERNEL32.DLL", PlatHandle,                                                     \
     (uint32_t access, PlatBool inheritHandle, uint32_t threadId),                               \
     (access, inheritHandle, threadId))                                                          \
   X(GetThreadContext, "KERNEL32.DLL", PlatBool, (PlatHandle thread, CONTEXT *context),          \
     (thread, context))                                                                          \
   X(SetThreadContext, "KERNEL32.DLL", PlatBool, (PlatHandle thread, const CONTEXT *context),    \
     (thread, context))                                                                          \
   X(SuspendThread, "KERNEL32.DLL", uint32_t, (PlatHandle thread), (thread))                     \
   X(ResumeThread, "KERNEL32.DLL", uint32_t, (PlatHandle thread), (thread))                      \
   X(TerminateThread, "KERNEL32.DLL", PlatBool, (PlatHandle thread, uint32_t exitCode),          \
     (thread, exitCode))                                                                         \
   X(CloseHandle, "KERNEL32.DLL", PlatBool, (PlatHandle handle), (handle))                       \
   X(GetHandleInformation, "KERNEL32.DLL", PlatBool, (PlatHandle handle, uint32_t *flags),       \
     (handle, flags))                                                                            \
   X(SetHandleInformation, "KERNEL32.DLL", PlatBool,                                             \
     (PlatHandle handle, uint32_t mask, uint32_t flags), (handle, mask, flags))                  \
   X(DuplicateHandle, "KERNEL32.DLL", PlatBool,                                                  \
     (PlatHandle sourceProcess, PlatHandle source, PlatHandle targetProcess, PlatHandle *target, \
      uint32_t access, PlatBool inheritHandle, uint32_t options),                                \
     (sourceProcess, source, targetProcess, target, access, inheritHandle, options))             \
   X(DebugActiveProcess, "KERNEL32.DLL", PlatBool, (uint32_t processId), (processId))            \
   X(DebugActiveProcessStop, "KERNEL32.DLL", PlatBool, (uint32_t processId), (processId))        \
   X(WaitForDebugEvent, "KERNEL32.DLL", PlatBool, (DEBUG_EVENT * event, uint32_t milliseconds),  \
     (event, milliseconds))                                                                      \
   X(ContinueDebugEvent, "KERNEL32.DLL", PlatBool,                                               \
     (uint32_t processId, uint32_t threadId, uint32_t continueStatus),                           \
     (processId, threadId, continueStatus))                                                      \
   X(CreateToolhelp32Snapshot, "KERNEL32.DLL", PlatHandle, (uint32_t flags, uint32_t processId), \
     (flags, processId))                                                                         \
   X(NtQuerySystemInformation, "NTDLL.DLL", PlatNtStatus,                                        \
     (uint32_t infoClass, void *info, uint32_t length, uint32_t *returned),                      \
     (infoClass, info, length, returned))                                                        \
   X(NtQueryInformationProcess, "NTDLL.DLL", PlatNtStatus,                                       \
     (PlatHandle process, uint32_t infoClass, void *info, uint32_t length, uint32_t *returned),  \
     (process, infoClass, info, length, returned))                                               \
   X(NtQueryInformationThread, "NTDLL.DLL", PlatNtStatus,                                        \
     (PlatHandle thread, uint32_t infoClass, void *info, uint32_t length, uint32_t *returned),   \
     (thread, infoClass, info, length, returned))                                                \
   X(NtSetInformationProcess, "NTDLL.DLL", PlatNtStatus,                                         \
     (PlatHandle process, uint32_t infoClass, const void *info, uint32_t length),                \
     (process, infoClass, info, length))                                                         \
   X(NtSetInformationThread, "NTDLL.DLL", PlatNtStatus,                                          \
     (PlatHandle thread, uint32_t infoClass, const void *info, uint32_t length),                 \
     (thread, infoClass, info, length))                                                          \
   X(OpenProcessToken, "ADVAPI32.DLL", PlatBool,                                                 \
     (PlatHandle process, uint32_t access, PlatHandle *token), (process, access, token))         \
   X(OpenThreadToken, "ADVAPI32.DLL", PlatBool,                                                  \
     (PlatHandle thread, uint32_t access, PlatBool openAsSelf, PlatHandle *token),               \
     (thread, access, openAsSelf, token))                                                        \
   X(WaitForInputIdle, "USER32.DLL", uint32_t, (PlatHandle process, uint32_t milliseconds),      \
     (process, milliseconds))

enum PlatDebugApiIndex : uint32_t {
#define PLAT_DEBUG_API_INDEX(function, module, result, params, args) PLAT_DEBUG_API_##function,
   PLAT_DEBUG_API_ROWS(PLAT_DEBUG_API_INDEX)
#undef PLAT_DEBUG_API_INDEX
   PLAT_DEBUG_API_COUNT
};

/* One slot: where the callers' calls go. */
struct PlatDebugApiSlot {
   const char *module;
   const char *function;
   std::atomic<void *> pointer;   /* the function the next call reaches */
   void *platform;                /* the platform's own implementation */
};

extern PlatDebugApiSlot platDebugApiTable[PLAT_DEBUG_API_COUNT];

/* The process's table (the layer is one shared library per process). */
PlatDebugApiSlot *PlatDebugApi_ProcessTable(void);

/*
 * The slot of a function of a module (names compared without regard to
 * case, as GetModuleHandle and GetProcAddress see them), or NULL when the
 * table does not stand for it.
 */
PlatDebugApiSlot *PlatDebugApi_FindSlot(const char *module, const char *function);

/* Puts every slot back at the platform's implementation (tests). */
void PlatDebugApi_ResetAll(void);

#define PLAT_DEBUG_API_DECLARE(function, module, result, params, args)                          \
   typedef result(*PlatDebugApi_##function##Fn) params;                                         \
   result PlatDebugReal_##function params;                                                      \
   inline result PlatDebugApi_##function params                                                 \
   {                                                                                            \
      return ((PlatDebugApi_##function##Fn)platDebugApiTable[PLAT_DEBUG_API_##function]         \
                 .pointer.load(std::memory_order_acquire))args;                                 \
   }
PLAT_DEBUG_API_ROWS(PLAT_DEBUG_API_DECLARE)
#undef PLAT_DEBUG_API_DECLARE
