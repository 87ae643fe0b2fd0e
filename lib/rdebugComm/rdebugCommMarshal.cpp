/*
 * rdebugCommMarshal.cpp --
 *
 *    Narrows an unmarshalled RDebugCommEvent into the native DEBUG_EVENT
 *    of a 32-bit process, the record the debugger finally receives.
 */

#include "rdebugComm/rdebugComm.h"

#include <cstring>

#include "log/log.h"

// Expands in place, so __func__ and __LINE__ name the function that logs, not a helper. text must
// be a string literal because it is pasted onto the prefix, and __VA_OPT__ supplies the comma only
// when arguments follow.
#define RDC_LOG(text, ...)                                                  \
   Log_Message("%s, %s(), line %d: " text, "lib/rdebugComm/rdebugCommMarshal", \
               __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Keeps the value modulo 2^32 and reports nothing when high bits are lost: 0x100401000 becomes
// 0x00401000.
uint32_t
Low32(uint64_t v)
{
   return static_cast<uint32_t>(v);
}

} // namespace

// Copies the outermost record; codes and flags are already 32 bits wide, while the address and the
// parameters go through Low32.
static void
RDebugConvertExceptionDebugEvent(const RDebugCommExceptionInfo *in, EXCEPTION_DEBUG_INFO *out)
{
   out->dwFirstChance = in->firstChance;
   out->ExceptionRecord.ExceptionCode = in->record.exceptionCode;
   out->ExceptionRecord.ExceptionFlags = in->record.exceptionFlags;
   /* The nested records are this library's heap blocks, not debuggee memory. */
   out->ExceptionRecord.ExceptionRecord = 0;
   out->ExceptionRecord.ExceptionAddress = Low32(in->record.exceptionAddress);
   // Events from the unmarshaller hold at most 15 parameters, so this clamp matters for events
   // built by other means. A count of 40 is logged and cut to 15, which keeps the loop below
   // inside both arrays.
   uint32_t n = in->record.numberParameters;
   if (n > EXCEPTION_MAXIMUM_PARAMETERS) {
      RDC_LOG("Number of params in exception record is incorrect");
      n = EXCEPTION_MAXIMUM_PARAMETERS;
   }
   // Stores the clamped count, so the native record never announces more parameters than were
   // copied. Slots from n upwards keep whatever the caller's buffer held.
   out->ExceptionRecord.NumberParameters = n;
   for (uint32_t i = 0; i < n; i++) {
      out->ExceptionRecord.ExceptionInformation[i] = Low32(in->record.exceptionInformation[i]);
   }
}

// Fills the three common fields and then the one union member that the event code selects. Nothing
// else in *n is cleared, so a caller that needs defined bytes there must zero it first. Neither
// pointer may be NULL.
void
RDebugComm_VM64ToNativeEvent(const RDebugCommEvent *e, DEBUG_EVENT *n)
{
   n->dwDebugEventCode = e->debugEventCode;
   n->dwProcessId = e->processId;
   n->dwThreadId = e->threadId;
   switch (e->debugEventCode) {
   case EXCEPTION_DEBUG_EVENT:
      RDebugConvertExceptionDebugEvent(&e->u.exception, &n->u.Exception);
      break;
   case CREATE_THREAD_DEBUG_EVENT:
      n->u.CreateThread.hThread = Low32(e->u.createThread.thread);
      n->u.CreateThread.lpThreadLocalBase = Low32(e->u.createThread.threadLocalBase);
      n->u.CreateThread.lpStartAddress = Low32(e->u.createThread.startAddress);
      break;
   case CREATE_PROCESS_DEBUG_EVENT: {
      const RDebugCommCreateProcessInfo &p = e->u.createProcess;
      CREATE_PROCESS_DEBUG_INFO &o = n->u.CreateProcessInfo;
      o.hFile = Low32(p.file);
      o.hProcess = Low32(p.process);
      o.hThread = Low32(p.thread);
      o.lpBaseOfImage = Low32(p.baseOfImage);
      o.dwDebugInfoFileOffset = p.debugInfoFileOffset;
      o.nDebugInfoSize = p.debugInfoSize;
      o.lpThreadLocalBase = Low32(p.threadLocalBase);
      o.lpStartAddress = Low32(p.startAddress);
      o.lpImageName = Low32(p.imageName);
      o.fUnicode = p.unicode;
      break;
   }
   case EXIT_THREAD_DEBUG_EVENT:
      n->u.ExitThread.dwExitCode = e->u.exitThread.exitCode;
      break;
   case EXIT_PROCESS_DEBUG_EVENT:
      n->u.ExitProcess.dwExitCode = e->u.exitProcess.exitCode;
      break;
   case LOAD_DLL_DEBUG_EVENT: {
      const RDebugCommLoadDllInfo &d = e->u.loadDll;
      LOAD_DLL_DEBUG_INFO &o = n->u.LoadDll;
      o.hFile = Low32(d.file);
      o.lpBaseOfDll = Low32(d.baseOfDll);
      o.dwDebugInfoFileOffset = d.debugInfoFileOffset;
      o.nDebugInfoSize = d.debugInfoSize;
      o.lpImageName = Low32(d.imageName);
      o.fUnicode = d.unicode;
      break;
   }
   case UNLOAD_DLL_DEBUG_EVENT:
      n->u.UnloadDll.lpBaseOfDll = Low32(e->u.unloadDll.baseOfDll);
      break;
   case OUTPUT_DEBUG_STRING_EVENT:
      n->u.DebugString.lpDebugStringData = Low32(e->u.debugString.debugStringData);
      n->u.DebugString.fUnicode = e->u.debugString.unicode;
      n->u.DebugString.nDebugStringLength = e->u.debugString.debugStringLength;
      break;
   case RIP_EVENT:
      n->u.RipInfo.dwError = e->u.rip.error;
      n->u.RipInfo.dwType = e->u.rip.type;
      break;
   // The code and ids were copied before the switch, so an unknown event still carries them, while
   // n->u stays untouched. There is no return value; the log line is the only sign.
   default:
      RDC_LOG("Unknown event type.");
      break;
   }
}
