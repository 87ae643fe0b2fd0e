/*
 * iLibReplace.cpp --
 *
 *    The serving halves of the process, thread, memory and handle
 *    replacements: each answers a call that concerns the debuggee from the
 *    library's objects and the core, as Windows would answer it, and
 *    refuses with Windows' error what a replayed guest cannot do. A
 *    replayed guest cannot change: memory writes are taken as software
 *    breakpoints, register writes only for what a debugger means by them
 *    (watchpoints, single steps), and suspensions stop and start the guest
 *    as a whole.
 *
 *    Every half runs with the frame's guard set (iLibTrapped.cpp); those
 *    that run as long operations fail with their own cancel message while
 *    a cancel goes on.
 */

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "lib/tovi/iLibInt.h"
#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviStateTracker.h"
#include "lib/tovi/toviWin.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "log/log.h"
#include "unicode/unicode.h"

namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kSignalRefused = 156;
constexpr uint32_t kPartialCopy = 299;
constexpr uint32_t kNoAccess = 998;
constexpr PlatHandle kInvalidHandleValue = 0xFFFFFFFFu;
constexpr uint32_t kMaxSuspend = 127;

ILibState &
S(void)
{
   return ILibGet();
}

/* Whether a call with handle is the library's to serve; logs it as served. */
bool
Concerns(const char *function, PlatHandle handle)
{
   if (!ILibIsActive() || !ILibHandle_IsValid(handle)) {
      return false;
   }
   ILibLog(__FILE__, __LINE__, function, ILIB_LOG_CALLS, "Called: %s (0x%x)", function + 5,
           handle);
   return true;
}

/* Begins a long operation; FALSE after the replacement's cancel message. */
bool
Begin(const char *function)
{
   if (ILibSyncBegin()) {
      return true;
   }
   ILibLog(__FILE__, __LINE__, function, ILIB_LOG_ERROR, "Failing %s because a cancel is going on.",
           function);
   return false;
}

struct LongOperation {
   bool begun;
   explicit LongOperation(const char *function) : begun(Begin(function)) {}
   ~LongOperation()
   {
      if (begun) {
         ILibSyncEnd();
      }
   }
};

bool
CaseEqual(const std::string &a, const std::string &b)
{
   return a.size() == b.size() &&
          std::equal(a.begin(), a.end(), b.begin(),
                     [](char x, char y) { return tolower((unsigned char)x) == tolower((unsigned char)y); });
}

/* The debuggee as the debugger's CreateProcess call makes it. */
void
MakeDebuggee(PlatProcessInformation *info, const char *logName)
{
   ILibState &s = S();
   ILibDebugSession *session = s.session;
   ILibProcess *process = ILibProcess_New(session->programName, session->processId,
                                          session->mainThreadId);
   PlatHandle hProcess = ILibProcess_NewHandle(process);
   PlatHandle hThread = ILibThread_NewHandle(process->mainThread);
   if (info != nullptr) {
      info->process = hProcess;
      info->thread = hThread;
      info->processId = process->id;
      info->threadId = process->mainThread->id;
   }
   if (s.current != nullptr) {
      ILIB_LOG(ILIB_LOG_ERROR, "Only support debugging one process at a time.");
      if (!s.currentPut) {
         ILibProcess_Put(s.current);
      }
      s.retired.push_back(s.current);
   }
   s.current = process;
   s.currentPut = false;
   ILIB_LOG(ILIB_LOG_INFO, "Created '%s'  hproc: 0x%x hthread: 0x%x", logName, hProcess, hThread);
}

std::string
Utf8(const char16_t *text)
{
   if (text == nullptr) {
      return "";
   }
   char *utf8 = Unicode_AllocWithUTF16(text);
   std::string out = utf8 != nullptr ? utf8 : "";
   free(utf8);
   return out;
}

/* The own process: the pseudo-handle, or a handle whose process id is ours. */
bool
IsCurrentProcess(PlatHandle handle)
{
   if (handle == PLAT_CURRENT_PROCESS) {
      return true;
   }
   if (ILibHandle_IsValid(handle)) {
      return false;
   }
   typedef uint32_t (*GetProcessIdFn)(void *);
   static GetProcessIdFn getProcessId = [] {
      PlatModule kernel32 = PlatDynLib_GetBuiltinHandle("kernel32");
      return kernel32 != nullptr ? (GetProcessIdFn)PlatDynLib_GetProc(kernel32, "GetProcessId")
                                 : nullptr;
   }();
   if (getProcessId == nullptr) {
      ILIB_LOGAS("ILib_DuplicateHandle", ILIB_LOG_ERROR, "ILibIsCurrentProcess(%x): unknown handle",
                 handle);
      return true;
   }
   return getProcessId((void *)(uintptr_t)handle) == PlatProcess_GetId();
}

/* ---- Thread contexts ---- */

struct Watchpoint {
   uint64_t address;
   uint32_t length;
   uint32_t access;
   bool operator<(const Watchpoint &o) const
   {
      return std::tie(address, length, access) < std::tie(o.address, o.length, o.access);
   }
   bool operator==(const Watchpoint &o) const
   {
      return address == o.address && length == o.length && access == o.access;
   }
};

uint32_t
FieldLength(uint64_t dr7, int i)
{
   static const uint32_t kLengths[] = {1, 2, 8, 4};
   return kLengths[(dr7 >> (18 + 4 * i)) & 3];
}

std::vector<Watchpoint>
Enabled(const uint64_t dr[4], uint64_t dr7)
{
   std::vector<Watchpoint> out;
   for (int i = 0; i < 4; i++) {
      if ((dr7 >> (2 * i)) & 1) {
         out.push_back({dr[i], FieldLength(dr7, i), (uint32_t)((dr7 >> (16 + 4 * i)) & 3)});
      }
   }
   std::sort(out.begin(), out.end());
   return out;
}

/* Compares the context's watchpoints with the thread's; sets them anew when they differ. */
bool
ILibScanDebugRegisters(const CONTEXT *context, bool *unchanged, ILibThread *thread)
{
   uint64_t dr[4] = {context->Dr0, context->Dr1, context->Dr2, context->Dr3};
   std::vector<Watchpoint> wanted = Enabled(dr, context->Dr7);
   std::vector<Watchpoint> stored = Enabled(thread->dr, thread->dr7);
   memcpy(thread->dr, dr, sizeof dr);
   thread->dr6 = context->Dr6;
   thread->dr7 = context->Dr7;
   *unchanged = wanted == stored;
   if (*unchanged) {
      return true;
   }
   if (TOVIWinWatchpointsClear() != TOVI_SUCCESS) {
      return false;
   }
   for (int i = 0; i < 4; i++) {
      if (((context->Dr7 >> (2 * i)) & 1) == 0) {
         continue;
      }
      uint32_t length = FieldLength(context->Dr7, i);
      uint32_t access = (uint32_t)((context->Dr7 >> (16 + 4 * i)) & 3);
      ILIB_LOGAS("ILib_SetThreadContext", ILIB_LOG_INFO, "dr%d: addr 0x%" PRIx64 "  %x bytes, rw: %x",
                 i, dr[i], length, access);
      if (access == 0) {
         ILIB_LOGAS("ILib_SetThreadContext", ILIB_LOG_ERROR,
                    "Attempt to set breakpoint using DR: dr%u 0x%" PRIx64, (unsigned)i, dr[i]);
         continue;
      }
      if (TOVIWinWatchpointSet(dr[i], length) != TOVI_SUCCESS) {
         Log_Message("Attempt to set watchpoint using DR%u at address 0x%" PRIx64 " failed.\n",
                     (unsigned)i, dr[i]);
      }
   }
   return true;
}

void
Unsupported(const char *reg, uint32_t wanted, uint64_t current)
{
   if (wanted != (uint32_t)current) {
      ILIB_LOGAS("ILib_SetThreadContext", ILIB_LOG_ERROR,
                 "Unsupported register update %s: 0x%x (old: 0x%x)", reg, wanted,
                 (uint32_t)current);
   }
}

}  // namespace

/* ---- Creating the debuggee ---- */

std::optional<PlatBool>
ILibServe_CreateProcessA(const char *application, char *commandLine, const void *, const void *,
                         PlatBool, uint32_t, const void *, const char *, const PlatStartupInfo *,
                         PlatProcessInformation *info)
{
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   ILibState &s = S();
   if (s.session == nullptr || application == nullptr || s.session->programName == nullptr) {
      return std::nullopt;
   }
   std::string app = application;
   std::string program = s.session->programName;
   if (!CaseEqual(app, program.substr(0, app.size()))) {
      return std::nullopt;
   }
   LongOperation op("ILib_CreateProcessA");
   if (!op.begun) {
      return 0;
   }
   MakeDebuggee(info, commandLine != nullptr ? commandLine : "");
   return 1;
}

std::optional<PlatBool>
ILibServe_CreateProcessW(const char16_t *application, char16_t *commandLine, const void *,
                         const void *, PlatBool, uint32_t creationFlags, const void *,
                         const char16_t *, const PlatStartupInfo *, PlatProcessInformation *info)
{
   if (!ILibIsActive() ||
       (creationFlags & (PLAT_DEBUG_PROCESS | PLAT_DEBUG_ONLY_THIS_PROCESS)) == 0) {
      return std::nullopt;
   }
   ILibState &s = S();
   LongOperation op("ILib_CreateProcessW");
   if (!op.begun) {
      return 0;
   }
   std::string app = Utf8(application);
   std::string command = Utf8(commandLine);
   size_t slash = app.rfind('\\');
   std::string file = slash != std::string::npos ? app.substr(slash + 1) : "";
   if (!file.empty() && s.session != nullptr && s.session->programName != nullptr &&
       CaseEqual(file, s.session->programName)) {
      MakeDebuggee(info, app.c_str());
      return 1;
   }
   ILIB_LOGAS("ILib_CreateProcessW", ILIB_LOG_ERROR,
              "Creating debug process, but name doesn't match. name: %s, cmdLine: %s", app.c_str(),
              command.c_str());
   return std::nullopt;
}

std::optional<PlatBool>
ILibServe_ProcessIdToSessionId(uint32_t processId, uint32_t *sessionId)
{
   uint32_t own = PlatProcess_GetId();
   if (!ILibIsActive() || processId == own) {
      return std::nullopt;
   }
   uint32_t ownSession = 0;
   PlatDebugApi_ProcessIdToSessionId(own, &ownSession);
   ILIB_LOGAS("ILib_ProcessIdToSessionId", ILIB_LOG_ERROR,
              "Call for unexpected non-current PID %u; current SID %u", processId, ownSession);
   if (ILibSyncBegin()) {
      if (ILibProcess_LookupById(processId) != nullptr) {
         ILIB_LOGAS("ILib_ProcessIdToSessionId", ILIB_LOG_ERROR, "Call for debuggee PID %u",
                    processId);
         processId = own;
      }
      ILibSyncEnd();
   }
   return PlatDebugApi_ProcessIdToSessionId(processId, sessionId);
}

std::optional<PlatHandle>
ILibServe_OpenProcess(uint32_t, PlatBool, uint32_t processId)
{
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   LongOperation op("ILib_OpenProcess");
   if (!op.begun) {
      return 0;
   }
   ILibProcess *process = ILibProcess_LookupById(processId);
   if (process == nullptr) {
      return std::nullopt;
   }
   if (process->handle == 0xFFFFFFFFu) {
      PlatError_SetLast(kInvalidHandle);
      return 0;
   }
   return ILibProcess_NewHandle(process);
}

/* ---- Memory ---- */

std::optional<PlatBool>
ILibServe_ReadProcessMemory(PlatHandle process, uint32_t address, void *buffer, uint32_t size,
                            uint32_t *done)
{
   if (!Concerns("ILib_ReadProcessMemory", process)) {
      return std::nullopt;
   }
   uint32_t ignored = 0;
   uint32_t *read = done != nullptr ? done : &ignored;
   *read = 0;
   LongOperation op("ILib_ReadProcessMemory");
   if (!op.begun) {
      PlatError_SetLast(kNoAccess);
      return 0;
   }
   if (buffer != nullptr) {
      memset(buffer, 0, size);
   }
   ILibState &s = S();
   if (buffer == nullptr || address < 0x10000 || address > s.highestUserAddress) {
      PlatError_SetLast(kNoAccess);
      return 0;
   }
   int result = TOVIWinReadMemory(1, address, size, buffer, read);
   if (result != TOVI_SUCCESS || *read != size) {
      uint32_t state = s.current != nullptr ? s.current->state : ILIB_PROCESS_TERMINATED;
      if (state == ILIB_PROCESS_AT_BEGINNING || state == ILIB_PROCESS_AT_END ||
          state == ILIB_PROCESS_TERMINATED) {
         *read = 0;
         PlatError_SetLast(kNoAccess);
         return 0;
      }
      if (result == TOVI_MEMORY_NOT_PRESENT && ILibThread_LookupByStackPage(true, address) &&
          !ILibThread_LookupByStackPage(false, address)) {
         ILIB_LOGAS("ILib_ReadProcessMemory", ILIB_LOG_INFO,
                    "Failing read to invalid stack address 0x%x", address);
         *read = 0;
         PlatError_SetLast(kNoAccess);
         return 0;
      }
      memset(buffer, 0, size);
      *read = 0;
      result = TOVIWinReadMemory(3, address, size, buffer, read);
      if (result == TOVI_GO_LIVE_TOO_EARLY ||
          (result != TOVI_SUCCESS && TOVICoreGet().unsafeMemory.load())) {
         memset(buffer, 0, size);
         *read = size;
      } else if (result != TOVI_SUCCESS && *read != size) {
         PlatError_SetLast(*read != 0 ? kPartialCopy : kNoAccess);
         return 0;
      }
   }
   ILIB_LOGAS("ILib_ReadProcessMemory", ILIB_LOG_INFO,
              "Native pid: %d  base addr: 0x%x  bytes: %d  firstByte %x",
              s.current != nullptr ? s.current->nativeId : 0, address, size,
              size > 0 ? ((uint8_t *)buffer)[0] : 0);
   return 1;
}

std::optional<PlatBool>
ILibServe_WriteProcessMemory(PlatHandle process, uint32_t address, const void *buffer,
                             uint32_t size, uint32_t *done)
{
   if (!Concerns("ILib_WriteProcessMemory", process)) {
      return std::nullopt;
   }
   LongOperation op("ILib_WriteProcessMemory");
   if (!op.begun) {
      PlatError_SetLast(0);
      return 0;
   }
   if (size != 1 || buffer == nullptr) {
      ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_ERROR, "Can't complete write because nSize is %d.",
                 (int)size);
      PlatError_SetLast(kAccessDenied);
      return 0;
   }
   uint8_t byte = *(const uint8_t *)buffer;
   ILibState &s = S();
   ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_INFO,
              "Native pid: %d  base addr: 0x%x  bytes: %d byte: 0x%x",
              s.current != nullptr ? s.current->nativeId : 0, address, (int)size, byte);
   if (byte == 0xCC) {
      ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_INFO, "Setting bp at 0x%" PRIx64,
                 (uint64_t)address);
      int result = TOVI_SetBreakpoint(address);
      if (result != TOVI_SUCCESS) {
         ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_ERROR,
                    "ASSERT: Couldn't set breakpoint. TOVI_SetBreakpoint failed with %d.", result);
         ILibSignalPlugin(ILIB_SIGNAL_BREAKPOINT_FAILED, ILIB_WM_SIGNAL, 0);
         PlatError_SetLast(0);
         return 0;
      }
   } else {
      int result = TOVI_ClearBreakpoint(address);
      if (result == TOVI_NOT_SET) {
         ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_INFO, "Unexpected write.  Ignoring.");
      } else if (result == TOVI_REVERSE_RUNNING) {
         ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_INFO, "Failure due to reversal in progress.");
      } else if (result != TOVI_SUCCESS) {
         ILIB_LOGAS("ILib_WriteProcessMemory", ILIB_LOG_ERROR,
                    "ASSERT: Couldn't clear breakpoint. TOVI_ClearBreakpoint failed with %d.",
                    result);
         PlatError_SetLast(0);
         return 0;
      }
   }
   if (done != nullptr) {
      *done = 1;
   }
   return 1;
}

std::optional<PlatBool>
ILibServe_VirtualProtectEx(PlatHandle process, uint32_t address, uint32_t size,
                           uint32_t protection, uint32_t *oldProtection)
{
   if (!Concerns("ILib_VirtualProtectEx", process)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_VirtualProtectEx", ILIB_LOG_ERROR,
              "Unexpected VirtualProtectEx(0x%08X, %x, 0x%08X, 0x%08X, %p)", process, address,
              size, protection, (void *)oldProtection);
   if (oldProtection != nullptr) {
      *oldProtection = protection;
   }
   return 1;
}

std::optional<uint32_t>
ILibServe_VirtualQueryEx(PlatHandle process, uint32_t, MEMORY_BASIC_INFORMATION *, uint32_t)
{
   if (!Concerns("ILib_VirtualQueryEx", process)) {
      return std::nullopt;
   }
   PlatError_SetLast(kNotSupported);
   return 0;
}

std::optional<PlatBool>
ILibServe_CheckRemoteDebuggerPresent(PlatHandle process, PlatBool *present)
{
   if (!Concerns("ILib_CheckRemoteDebuggerPresent", process)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_CheckRemoteDebuggerPresent", ILIB_LOG_ERROR,
              "Unexpected CheckRemoteDebuggerPresent(0x%08X, %p)", process, (void *)present);
   if (present != nullptr) {
      *present = 1;
   }
   return 1;
}

std::optional<PlatBool>
ILibServe_FlushInstructionCache(PlatHandle process, uint32_t, uint32_t)
{
   if (!Concerns("ILib_FlushInstructionCache", process)) {
      return std::nullopt;
   }
   return 1;
}

std::optional<PlatBool>
ILibServe_TerminateProcess(PlatHandle handle, uint32_t exitCode)
{
   if (!Concerns("ILib_TerminateProcess", handle)) {
      return std::nullopt;
   }
   bool begun = ILibSyncBegin();
   if (!begun) {
      ILIB_LOGAS("ILib_TerminateProcess", ILIB_LOG_ERROR,
                 "Skipping interrupt because debugging session is inactive.");
   }
   ILibState &s = S();
   ILibProcess *process = ILibProcess_Get(handle);
   if (s.pendingExit == nullptr && process != nullptr) {
      if (process == s.current && process->state != ILIB_PROCESS_TERMINATED) {
         if (begun) {
            TOVI_Interrupt(0);
         }
         DEBUG_EVENT *exit = (DEBUG_EVENT *)calloc(1, sizeof(DEBUG_EVENT));
         if (exit != nullptr) {
            exit->dwDebugEventCode = EXIT_PROCESS_DEBUG_EVENT;
            exit->dwProcessId = process->nativeId;
            exit->dwThreadId = process->mainThread != nullptr ? process->mainThread->nativeId : 0;
            exit->u.ExitProcess.dwExitCode = exitCode;
            s.pendingExit = exit;
         }
         process->state = ILIB_PROCESS_TERMINATED;
         ILibProcess_MarkExited(process, exitCode);
      } else if (process != s.current) {
         ILibProcess_MarkExited(process, exitCode);
      }
   }
   if (begun) {
      ILibSyncEnd();
   }
   return 1;
}

std::optional<PlatBool>
ILibServe_DebugBreakProcess(PlatHandle process)
{
   if (!Concerns("ILib_DebugBreakProcess", process)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_DebugBreakProcess", ILIB_LOG_ERROR,
              "Unexpected and unimplemented ILib_DebugBreakProcess(0x%x)", process);
   PlatError_SetLast(kNotSupported);
   return 0;
}

std::optional<PlatHandle>
ILibServe_CreateRemoteThread(PlatHandle process, const void *, uint32_t, uint32_t startAddress,
                             uint32_t, uint32_t, uint32_t *)
{
   if (!Concerns("ILib_CreateRemoteThread", process)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_CreateRemoteThread", ILIB_LOG_ERROR,
              "Unexpected and unsuppported CreateRemoteThread(0x%08X, , , %x)", process,
              startAddress);
   PlatError_SetLast(kNotSupported);
   return 0;
}

/* ---- Threads ---- */

std::optional<PlatHandle>
ILibServe_OpenThread(uint32_t, PlatBool, uint32_t threadId)
{
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   LongOperation op("ILib_OpenThread");
   if (!op.begun) {
      return 0;
   }
   ILibThread *thread = ILibThread_LookupById(threadId);
   if (thread == nullptr) {
      PlatError_SetLast(kInvalidHandle);
      return 0;
   }
   return ILibThread_NewHandle(thread);
}

std::optional<PlatBool>
ILibServe_GetThreadContext(PlatHandle handle, CONTEXT *context)
{
   if (!Concerns("ILib_GetThreadContext", handle)) {
      return std::nullopt;
   }
   LongOperation op("ILib_GetThreadContext");
   if (!op.begun || context == nullptr) {
      PlatError_SetLast(0);
      return 0;
   }
   ILIB_LOGAS("ILib_GetThreadContext", ILIB_LOG_INFO, "hThread: 0x%x  ContextFlags: 0x%x", handle,
              context->ContextFlags);
   ILibThread *thread = ILibThread_Get(handle);
   if (thread == nullptr) {
      PlatError_SetLast(kInvalidHandle);
      return 0;
   }
   uint64_t regs[16];
   FLOATING_SAVE_AREA fp;
   memset(&fp, 0, sizeof fp);
   if (TOVIWinGetThreadContextLive(thread->nativeId, regs, &fp) != TOVI_SUCCESS) {
      ILIB_LOGAS("ILib_GetThreadContext", ILIB_LOG_ERROR, "Failed to get registers for tid %d",
                 thread->nativeId);
      PlatError_SetLast(0);
      return 0;
   }
   if (thread->singleStep) {
      regs[TOVI_REG_EFLAGS] |= EFLAGS_TRAP;
   } else {
      regs[TOVI_REG_EFLAGS] &= ~(uint64_t)EFLAGS_TRAP;
   }
   uint32_t flags = context->ContextFlags;
   if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
      memset(&context->FloatSave, 0, sizeof context->FloatSave);
      context->FloatSave.ControlWord = fp.ControlWord;
      context->FloatSave.StatusWord = fp.StatusWord;
      context->FloatSave.TagWord = fp.TagWord;
      context->FloatSave.ErrorOffset = fp.ErrorOffset;
      context->FloatSave.ErrorSelector = fp.ErrorSelector;
      context->FloatSave.DataOffset = fp.DataOffset;
      context->FloatSave.DataSelector = fp.DataSelector;
      memcpy(context->FloatSave.RegisterArea, fp.RegisterArea, sizeof fp.RegisterArea);
   }
   if ((flags & CONTEXT_DEBUG_REGISTERS) == CONTEXT_DEBUG_REGISTERS) {
      context->Dr0 = (uint32_t)thread->dr[0];
      context->Dr1 = (uint32_t)thread->dr[1];
      context->Dr2 = (uint32_t)thread->dr[2];
      context->Dr3 = (uint32_t)thread->dr[3];
      context->Dr6 = (uint32_t)thread->dr6;
      context->Dr7 = (uint32_t)thread->dr7;
   }
   context->SegGs = (uint32_t)regs[TOVI_REG_SEGGS];
   context->SegFs = (uint32_t)regs[TOVI_REG_SEGFS];
   context->SegEs = (uint32_t)regs[TOVI_REG_SEGES];
   context->SegDs = (uint32_t)regs[TOVI_REG_SEGDS];
   context->Edi = (uint32_t)regs[TOVI_REG_EDI];
   context->Esi = (uint32_t)regs[TOVI_REG_ESI];
   context->Ebx = (uint32_t)regs[TOVI_REG_EBX];
   context->Edx = (uint32_t)regs[TOVI_REG_EDX];
   context->Ecx = (uint32_t)regs[TOVI_REG_ECX];
   context->Eax = (uint32_t)regs[TOVI_REG_EAX];
   context->Ebp = (uint32_t)regs[TOVI_REG_EBP];
   context->Eip = (uint32_t)regs[TOVI_REG_EIP];
   context->SegCs = (uint32_t)regs[TOVI_REG_SEGCS];
   context->EFlags = (uint32_t)regs[TOVI_REG_EFLAGS];
   context->Esp = (uint32_t)regs[TOVI_REG_ESP];
   context->SegSs = (uint32_t)regs[TOVI_REG_SEGSS];
   return 1;
}

std::optional<PlatBool>
ILibServe_SetThreadContext(PlatHandle handle, const CONTEXT *context)
{
   if (!Concerns("ILib_SetThreadContext", handle)) {
      return std::nullopt;
   }
   const char *name = "ILib_SetThreadContext";
   LongOperation op(name);
   if (!op.begun || context == nullptr) {
      PlatError_SetLast(0);
      return 0;
   }
   ILIB_LOGAS(name, ILIB_LOG_INFO, "hThread: 0x%x  ContextFlags: 0x%x", handle,
              context->ContextFlags);
   ILibThread *thread = ILibThread_Get(handle);
   if (thread == nullptr) {
      PlatError_SetLast(kInvalidHandle);
      return 0;
   }
   if (TOVI_SetTid(thread->nativeId) != TOVI_SUCCESS) {
      ILIB_LOGAS(name, ILIB_LOG_ERROR,
                 "ASSERT: Unable to set tid in debugStub via TOVI for thread id %u.",
                 thread->nativeId);
      PlatError_SetLast(0);
      return 0;
   }
   uint32_t flags = context->ContextFlags;
   if ((flags & CONTEXT_DEBUG_REGISTERS) == CONTEXT_DEBUG_REGISTERS) {
      bool unchanged = false;
      if (!ILibScanDebugRegisters(context, &unchanged, thread)) {
         ILIB_LOGAS(name, ILIB_LOG_ERROR, "Problem checking debug registers for changes.");
         PlatError_SetLast(0);
         return 0;
      }
      if (unchanged) {
         ILIB_LOGAS(name, ILIB_LOG_INFO, "Not setting context for thread %d since no wpts changed",
                    thread->id);
         return 1;
      }
   }
   uint64_t regs[16];
   FLOATING_SAVE_AREA fp;
   memset(&fp, 0, sizeof fp);
   if (TOVI_ReadAllRegisters(regs, &fp) != TOVI_SUCCESS) {
      ILIB_LOGAS(name, ILIB_LOG_ERROR, "Problem reading all registers via the TOVI.");
      PlatError_SetLast(kInvalidHandle);
      return 0;
   }
   if (thread->singleStep) {
      regs[TOVI_REG_EFLAGS] |= EFLAGS_TRAP;
   } else {
      regs[TOVI_REG_EFLAGS] &= ~(uint64_t)EFLAGS_TRAP;
   }
   if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
      ILIB_LOGAS(name, ILIB_LOG_ERROR, "CONTEXT: Floating point registers possibly changed.");
   }
   if ((flags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
      Unsupported("TOVI_REG_SEGGS", context->SegGs, regs[TOVI_REG_SEGGS]);
      Unsupported("TOVI_REG_SEGFS", context->SegFs, regs[TOVI_REG_SEGFS]);
      Unsupported("TOVI_REG_SEGES", context->SegEs, regs[TOVI_REG_SEGES]);
      Unsupported("TOVI_REG_SEGDS", context->SegDs, regs[TOVI_REG_SEGDS]);
   }
   if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
      Unsupported("TOVI_REG_EDI", context->Edi, regs[TOVI_REG_EDI]);
      Unsupported("TOVI_REG_ESI", context->Esi, regs[TOVI_REG_ESI]);
      Unsupported("TOVI_REG_EBX", context->Ebx, regs[TOVI_REG_EBX]);
      Unsupported("TOVI_REG_EDX", context->Edx, regs[TOVI_REG_EDX]);
      Unsupported("TOVI_REG_ECX", context->Ecx, regs[TOVI_REG_ECX]);
      Unsupported("TOVI_REG_EAX", context->Eax, regs[TOVI_REG_EAX]);
   }
   if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
      Unsupported("TOVI_REG_EBP", context->Ebp, regs[TOVI_REG_EBP]);
      Unsupported("TOVI_REG_SEGCS", context->SegCs, regs[TOVI_REG_SEGCS]);
      uint32_t eip = (uint32_t)regs[TOVI_REG_EIP];
      if (context->Eip != eip) {
         if (thread->breakpointRewind && eip == context->Eip + 1) {
            ILIB_LOGAS(name, ILIB_LOG_INFO, "update eip after breakpoint: 0x%x (old: 0x%x) set TF",
                       context->Eip, eip);
            thread->breakpointRewind = false;
         } else {
            ILIB_LOGAS(name, ILIB_LOG_ERROR, "Unsupported: update eip: 0x%x (old: 0x%x)",
                       context->Eip, eip);
         }
      }
      uint32_t eflags = (uint32_t)regs[TOVI_REG_EFLAGS];
      if (context->EFlags != eflags) {
         bool trap = (context->EFlags & EFLAGS_TRAP) != 0;
         if (trap && !thread->singleStep) {
            if (thread->id == S().lastThread) {
               thread->singleStep = true;
               ILIB_LOGAS(name, ILIB_LOG_INFO, "update eflags: 0x%x (old: 0x%x) set TF",
                          context->EFlags, eflags);
            } else {
               ILIB_LOGAS(name, ILIB_LOG_INFO, "Ignoring TF clear on non-active thread.");
            }
         } else if (!trap && thread->singleStep) {
            thread->singleStep = false;
            ILIB_LOGAS(name, ILIB_LOG_INFO, "update eflags: 0x%x (old: 0x%x) clear TF",
                       context->EFlags, eflags);
         } else if (context->EFlags & EFLAGS_RESUME) {
            ILIB_LOGAS(name, ILIB_LOG_ERROR, "Unsupported: update eflags 0x%x (old: 0x%x) set RF",
                       context->EFlags, eflags);
         } else {
            ILIB_LOGAS(name, ILIB_LOG_ERROR, "Unsupported: update eflags 0x%x (old: 0x%x)",
                       context->EFlags, eflags);
         }
      }
   }
   return 1;
}

namespace {

const uint32_t kCountFailed = 0xFFFFFFFFu;

/*
 * A change of an ILib thread's suspend count: kCountFailed with error 0
 * after the replacement's cancel, with 6 without the thread or a session;
 * else change(thread, state) under the long operation. nullopt: the
 * handle is not ILib's.
 */
template <typename Change>
std::optional<uint32_t>
ChangeSuspendCount(const char *function, PlatHandle handle, Change change)
{
   if (!Concerns(function, handle)) {
      return std::nullopt;
   }
   LongOperation op(function);
   if (!op.begun) {
      PlatError_SetLast(0);
      return kCountFailed;
   }
   ILibThread *thread = ILibThread_Get(handle);
   ILibState &s = S();
   if (thread == nullptr || s.session == nullptr) {
      PlatError_SetLast(kInvalidHandle);
      return kCountFailed;
   }
   return change(thread, s);
}

}  // namespace

std::optional<uint32_t>
ILibServe_SuspendThread(PlatHandle handle)
{
   return ChangeSuspendCount("ILib_SuspendThread", handle, [&](ILibThread *thread, ILibState &s) {
      uint32_t previous = thread->suspendCount;
      ILIB_LOGAS("ILib_SuspendThread", ILIB_LOG_INFO, "SuspendThread(0x%08X) %u", handle, previous);
      if (previous >= kMaxSuspend) {
         PlatError_SetLast(kSignalRefused);
         return kCountFailed;
      }
      if (s.session->suspendCount == 0 && !s.stopped) {
         int result = TOVI_Interrupt(1);
         if (result == TOVI_FAILURE || result == TOVI_EMPTY_INTERRUPT_REPLY) {
            ILIB_LOGAS("ILib_SuspendThread", ILIB_LOG_ERROR, "Failed to SuspendThread(0x%08X)",
                       handle);
            PlatError_SetLast(kGenFailure);
            return kCountFailed;
         }
      }
      thread->suspendCount++;
      s.session->suspendCount++;
      return previous;
   });
}

std::optional<uint32_t>
ILibServe_ResumeThread(PlatHandle handle)
{
   return ChangeSuspendCount("ILib_ResumeThread", handle, [&](ILibThread *thread, ILibState &s) {
      uint32_t previous = thread->suspendCount;
      ILIB_LOGAS("ILib_ResumeThread", ILIB_LOG_INFO, "ResumeThread(0x%08X)prevSuspendCount: %u",
                 handle, previous);
      if (previous == 0) {
         if (s.current != nullptr && s.current->state == ILIB_PROCESS_CREATED) {
            s.current->state = ILIB_PROCESS_STARTED;
         }
         return 1u;
      }
      if (s.session->suspendCount == 1 && !s.stopped && TOVI_ExecContinue(0) != TOVI_SUCCESS) {
         ILIB_LOGAS("ILib_ResumeThread", ILIB_LOG_ERROR, "Failed to ResumeThread(0x%08X)", handle);
         PlatError_SetLast(kGenFailure);
         return kCountFailed;
      }
      thread->suspendCount--;
      s.session->suspendCount--;
      return previous;
   });
}

std::optional<PlatBool>
ILibServe_TerminateThread(PlatHandle handle, uint32_t exitCode)
{
   if (!Concerns("ILib_TerminateThread", handle)) {
      return std::nullopt;
   }
   LongOperation op("ILib_TerminateThread");
   ILibThread_MarkExited(ILibThread_Get(handle), exitCode);
   return 1;
}

/* ---- Handles ---- */

std::optional<PlatBool>
ILibServe_CloseHandle(PlatHandle handle)
{
   if (!Concerns("ILib_CloseHandle", handle)) {
      return std::nullopt;
   }
   LongOperation op("ILib_CloseHandle");
   ILibHandle_Close(handle);
   return 1;
}

std::optional<PlatBool>
ILibServe_GetHandleInformation(PlatHandle handle, uint32_t *)
{
   if (!Concerns("ILib_GetHandleInformation", handle)) {
      return std::nullopt;
   }
   return 1;
}

std::optional<PlatBool>
ILibServe_SetHandleInformation(PlatHandle handle, uint32_t mask, uint32_t flags)
{
   if (!Concerns("ILib_SetHandleInformation", handle)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_SetHandleInformation", ILIB_LOG_ERROR, "Setting handle info mask: %x  flags: %x",
              mask, flags);
   return 1;
}

std::optional<PlatBool>
ILibServe_DuplicateHandle(PlatHandle sourceProcess, PlatHandle source, PlatHandle targetProcess,
                          PlatHandle *target, uint32_t, PlatBool, uint32_t)
{
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   const char *name = "ILib_DuplicateHandle";
   ILIB_LOGAS(name, ILIB_LOG_CALLS, "Called: DuplicateHandle (0x%x, 0x%x)", sourceProcess, source);
   LongOperation op(name);
   if (!op.begun) {
      return 0;
   }
   if (IsCurrentProcess(sourceProcess) && ILibHandle_IsValid(source)) {
      if (!IsCurrentProcess(targetProcess)) {
         ILIB_LOGAS(name, ILIB_LOG_ERROR,
                    "Unexpected and unhandled DuplicateHandle (0x%x, 0x%x, 0x%x) of an ILib "
                    "handle to a non-current process",
                    sourceProcess, source, targetProcess);
         return 0;
      }
      PlatHandle copy = ILibHandle_Duplicate(source);
      if (copy == 0) {
         PlatError_SetLast(kInvalidHandle);
         return 0;
      }
      if (target != nullptr) {
         *target = copy;
      }
      return 1;
   }
   if (ILibHandle_IsValid(sourceProcess)) {
      ILIB_LOGAS(name, ILIB_LOG_ERROR,
                 "Unexpected and unhandled DuplicateHandle (0x%x, 0x%x, 0x%x) from an ILib handle",
                 sourceProcess, source, targetProcess);
      return 0;
   }
   return std::nullopt;
}

std::optional<PlatHandle>
ILibServe_CreateToolhelp32Snapshot(uint32_t flags, uint32_t processId)
{
   uint32_t connecting = iLibConnectingThread.load();
   if (connecting != 0 && connecting == PlatThread_GetCurrentId()) {
      PlatError_SetLast(kNotSupported);
      return kInvalidHandleValue;
   }
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   const char *name = "ILib_CreateToolhelp32Snapshot";
   if (!ILibIsDebuggeeId(name, processId)) {
      return std::nullopt;
   }
   ILIB_LOGAS(name, ILIB_LOG_ERROR, "Unexpected and unimplemented CreateToolhelp32Snapshot(0x%08x, 0x%x)",
              flags, processId);
   PlatError_SetLast(kNotSupported);
   return kInvalidHandleValue;
}

/* ---- The native queries ---- */

namespace {

void
LogUnsupportedClass(const char *function, PlatHandle handle, uint32_t infoClass)
{
   ILIB_LOGAS(function, ILIB_LOG_ERROR, "Unexpected and unsuppported %s(0x%08X, %u)", function + 5,
              handle, infoClass);
}

/*
 * A native query on an ILib handle that serves the one class served:
 * STATUS_ACCESS_DENIED after the replacement's cancel, STATUS_NOT_IMPLEMENTED
 * (0 returned) for another class, STATUS_BUFFER_TOO_SMALL when info cannot
 * hold the size bytes the answer needs (size returned either way); else
 * fill(info) under the long operation and STATUS_SUCCESS. nullopt: the
 * handle is not ILib's.
 */
template <typename Fill>
std::optional<PlatNtStatus>
ServeNtQuery(const char *function, PlatHandle handle, uint32_t infoClass, uint32_t served,
             void *info, uint32_t length, uint32_t *returned, uint32_t size, Fill fill)
{
   if (!Concerns(function, handle)) {
      return std::nullopt;
   }
   LongOperation op(function);
   if (!op.begun) {
      return (PlatNtStatus)STATUS_ACCESS_DENIED;
   }
   if (infoClass != served) {
      LogUnsupportedClass(function, handle, infoClass);
      if (returned != nullptr) {
         *returned = 0;
      }
      return (PlatNtStatus)STATUS_NOT_IMPLEMENTED;
   }
   if (returned != nullptr) {
      *returned = size;
   }
   if (info == nullptr || length < size) {
      return (PlatNtStatus)STATUS_BUFFER_TOO_SMALL;
   }
   fill(info);
   return (PlatNtStatus)STATUS_SUCCESS;
}

/* A native setting on an ILib handle: none is served. nullopt: the handle is not ILib's. */
std::optional<PlatNtStatus>
RefuseNtSet(const char *function, PlatHandle handle, uint32_t infoClass)
{
   if (!Concerns(function, handle)) {
      return std::nullopt;
   }
   LogUnsupportedClass(function, handle, infoClass);
   return (PlatNtStatus)STATUS_NOT_IMPLEMENTED;
}

}  // namespace

std::optional<PlatNtStatus>
ILibServe_NtQuerySystemInformation(uint32_t, void *, uint32_t, uint32_t *)
{
   if (ILibIsActive()) {
      ILIB_LOGAS("ILib_NtQuerySystemInformation", ILIB_LOG_CALLS, "Called: %s ",
                 "NtQuerySystemInformation");
   }
   return std::nullopt;
}

std::optional<PlatNtStatus>
ILibServe_NtQueryInformationProcess(PlatHandle handle, uint32_t infoClass, void *info,
                                    uint32_t length, uint32_t *returned)
{
   return ServeNtQuery("ILib_NtQueryInformationProcess", handle, infoClass,
                       PROCESS_WOW64_INFORMATION, info, length, returned, 4, [&](void *out) {
                          ILibProcess *process = ILibProcess_Get(handle);
                          uint32_t wow64 = process != nullptr && process->wow64 ? 1 : 0;
                          memcpy(out, &wow64, 4);
                       });
}

std::optional<PlatNtStatus>
ILibServe_NtQueryInformationThread(PlatHandle handle, uint32_t infoClass, void *info,
                                   uint32_t length, uint32_t *returned)
{
   return ServeNtQuery("ILib_NtQueryInformationThread", handle, infoClass,
                       THREAD_BASIC_INFORMATION_CLASS, info, length, returned,
                       sizeof(THREAD_BASIC_INFORMATION), [&](void *out) {
                          ILibThread *thread = ILibThread_Get(handle);
                          THREAD_BASIC_INFORMATION basic{};
                          if (thread != nullptr) {
                             basic.ExitStatus = thread->exitCode;
                             basic.TebBaseAddress = thread->tebAddress;
                             basic.UniqueProcess = S().current != nullptr ? S().current->id : 0;
                             basic.UniqueThread = thread->id;
                          }
                          memcpy(out, &basic, sizeof basic);
                       });
}

std::optional<PlatNtStatus>
ILibServe_NtSetInformationProcess(PlatHandle handle, uint32_t infoClass, const void *, uint32_t)
{
   return RefuseNtSet("ILib_NtSetInformationProcess", handle, infoClass);
}

std::optional<PlatNtStatus>
ILibServe_NtSetInformationThread(PlatHandle handle, uint32_t infoClass, const void *, uint32_t)
{
   return RefuseNtSet("ILib_NtSetInformationThread", handle, infoClass);
}

std::optional<PlatBool>
ILibServe_OpenProcessToken(PlatHandle handle, uint32_t access, PlatHandle *token)
{
   if (!Concerns("ILib_OpenProcessToken", handle)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_OpenProcessToken", ILIB_LOG_ERROR, "OpenProcessToken(0x%08x, 0x%08x)", handle,
              access);
   return PlatDebugApi_OpenProcessToken(PLAT_CURRENT_PROCESS, access, token);
}

std::optional<PlatBool>
ILibServe_OpenThreadToken(PlatHandle handle, uint32_t access, PlatBool openAsSelf, PlatHandle *)
{
   if (!Concerns("ILib_OpenThreadToken", handle)) {
      return std::nullopt;
   }
   ILIB_LOGAS("ILib_OpenThreadToken", ILIB_LOG_ERROR,
              "Unexpected and unhandled OpenThreadToken(0x%08x, 0x%08x, %u)", handle, access,
              (unsigned)openAsSelf);
   PlatError_SetLast(kNotSupported);
   return 0;
}

std::optional<uint32_t>
ILibServe_WaitForInputIdle(PlatHandle handle, uint32_t)
{
   if (!Concerns("ILib_WaitForInputIdle", handle)) {
      return std::nullopt;
   }
   return 0;
}
