/*
 * iLibProcess.cpp --
 *
 *    Debuggee process objects (see iLibHandle.h) and the process handler
 *    set through which the state tracker turns the core's process creation
 *    and exit into the debugger's debug events.
 */

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibHandle.h"
#include "sync/userlock.h"

namespace {

UserRecMutex processLock;
bool libraryWow64 = false;

constexpr PlatHandle kExited = 0xFFFFFFFFu;

bool
IsProcess(void *object)
{
   return object != nullptr && ((ILibProcess *)object)->magic == ILIB_PROCESS_MAGIC;
}

void
CloseGiven(PlatHandle *handle)
{
   if (*handle != 0) {
      ILibHandle_Close(*handle);
      *handle = 0;
   }
}

}  // namespace

void
ILibProcess_Init(void)
{
   static std::once_flag once;
   std::call_once(once, [] { UserRecMutex_Init(&processLock, 0); });
}

void
ILibProcess_SetWow64(bool wow64)
{
   libraryWow64 = wow64;
}

ILibProcess *
ILibProcess_New(const char *programName, uint32_t processId, uint32_t threadId)
{
   ILibProcess_Init();
   ILibProcess *process = (ILibProcess *)calloc(1, sizeof *process);
   if (process == nullptr) {
      return nullptr;
   }
   process->magic = ILIB_PROCESS_MAGIC;
   process->name = strdup(programName != nullptr ? programName : "");
   process->id = processId;
   process->refCount = 1;
   process->mainThread = ILibThread_New(threadId);
   process->state = ILIB_PROCESS_CREATED;
   process->handle = ILibProcess_NewHandle(process);
   process->wow64 = libraryWow64;
   return process;
}

PlatHandle
ILibProcess_NewHandle(ILibProcess *process)
{
   return ILibHandle_New(process, ILibProcess_GetRef, ILibProcess_Put);
}

void *
ILibProcess_GetRef(void *object)
{
   ILibProcess *process = (ILibProcess *)object;
   UserRecMutex_Lock(&processLock);
   process->refCount++;
   ILIB_LOG(ILIB_LOG_INFO, "get process 0x%x (%d/%d) ref: %d", (unsigned)(uintptr_t)process,
            process->id, process->nativeId, process->refCount);
   UserRecMutex_Unlock(&processLock);
   return process;
}

void
ILibProcess_Put(void *object)
{
   ILibProcess *process = (ILibProcess *)object;
   UserRecMutex_Lock(&processLock);
   if (--process->refCount == 0) {
      ILIB_LOG(ILIB_LOG_INFO, "free process 0x%x %d/%d '%s'", (unsigned)(uintptr_t)process,
               process->id, process->nativeId, process->name != nullptr ? process->name : "");
      /* The record itself lives until the debug session ends. */
      if (process->mainThread != nullptr) {
         ILibThread_Put(process->mainThread);
         process->mainThread = nullptr;
      }
      if (process->name != nullptr) {
         memset(process->name, 0, strlen(process->name));
         free(process->name);
         process->name = nullptr;
      }
   } else {
      ILIB_LOG(ILIB_LOG_INFO, "put process 0x%x %d/%d ref: %d", (unsigned)(uintptr_t)process,
               process->id, process->nativeId, process->refCount);
   }
   UserRecMutex_Unlock(&processLock);
}

ILibProcess *
ILibProcess_Get(PlatHandle handle)
{
   if (handle == 0 || handle == kExited) {
      ILIB_LOG(ILIB_LOG_ERROR, "Attempting to lookup invalid handle");
      return nullptr;
   }
   void *object = ILibHandle_GetObject(handle);
   if (!IsProcess(object)) {
      ILIB_LOG(ILIB_LOG_ERROR, "Didn't find process: 0x%x", handle);
      return nullptr;
   }
   return (ILibProcess *)object;
}

ILibProcess *
ILibProcess_LookupById(uint32_t processId)
{
   ILibProcess *process = (ILibProcess *)ILibHandle_ForEachObject(
      [](void *object, void *data) {
         return IsProcess(object) && ((ILibProcess *)object)->id == *(uint32_t *)data;
      },
      &processId);
   if (process == nullptr) {
      ILIB_LOG(ILIB_LOG_ERROR, "Didn't find process: %d", processId);
      return nullptr;
   }
   ILIB_LOG(ILIB_LOG_INFO, "Found process: %d/%d %s", process->id, process->nativeId,
            process->name != nullptr ? process->name : "");
   return process;
}

void
ILibProcess_MarkExited(ILibProcess *process, uint32_t exitCode)
{
   if (process == nullptr || process->handle == kExited) {
      return;
   }
   PlatHandle own = process->handle;
   process->handle = kExited;
   process->exitCode = exitCode;
   ILibThread_MarkExited(process->mainThread, exitCode);
   if (own != 0) {
      ILibHandle_Set(own);
      ILibHandle_Close(own);
   }
}

void
ILibProcess_Free(ILibProcess *process)
{
   if (process == nullptr) {
      return;
   }
   memset(process, 0, sizeof *process);
   free(process);
}

ILibProcessTracked *
ILibProcessHandler_New(ILibProcess *current)
{
   ILibProcessTracked *tracked = (ILibProcessTracked *)calloc(1, sizeof *tracked);
   if (tracked != nullptr) {
      tracked->process = current;
   }
   return tracked;
}

void
ILibProcessHandler_Free(ILibProcessTracked *tracked)
{
   if (tracked != nullptr) {
      memset(tracked, 0, sizeof *tracked);
      free(tracked);
   }
}

bool
ILibProcessHandler_Match(const DEBUG_EVENT *tracked, const DEBUG_EVENT *incoming)
{
   return tracked->dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT &&
          (incoming->dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT ||
           incoming->dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) &&
          incoming->dwProcessId == tracked->dwProcessId;
}

void
ILibProcessHandler_Update(ILibProcessTracked *tracked, const DEBUG_EVENT *incoming)
{
   if (incoming->dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      tracked->exitCode = incoming->u.ExitProcess.dwExitCode;
   }
}

int
ILibProcessHandler_TranslateOpen(const DEBUG_EVENT *tracked, ILibProcessTracked *object,
                                 DEBUG_EVENT *out)
{
   ILibProcess *process = object->process;
   process->nativeId = tracked->dwProcessId;
   process->mainThread->nativeId = tracked->dwThreadId;
   memset(out, 0, sizeof *out);
   out->dwDebugEventCode = CREATE_PROCESS_DEBUG_EVENT;
   out->dwProcessId = process->id;
   out->dwThreadId = process->mainThread->id;
   const CREATE_PROCESS_DEBUG_INFO &in = tracked->u.CreateProcessInfo;
   CREATE_PROCESS_DEBUG_INFO &info = out->u.CreateProcessInfo;
   info.hFile = 0;
   /* A handle that cannot be made is NULL (ILibHandle_New never gives -1). */
   process->eventProcessHandle = ILibProcess_NewHandle(process);
   process->eventThreadHandle = ILibThread_NewHandle(process->mainThread);
   info.hProcess = process->eventProcessHandle;
   info.hThread = process->eventThreadHandle;
   info.lpBaseOfImage = in.lpBaseOfImage;
   info.dwDebugInfoFileOffset = in.dwDebugInfoFileOffset;
   info.nDebugInfoSize = in.nDebugInfoSize;
   info.lpThreadLocalBase = in.lpThreadLocalBase;
   info.lpStartAddress = in.lpStartAddress;
   info.lpImageName = in.lpImageName;
   info.fUnicode = in.fUnicode;
   return 0;
}

int
ILibProcessHandler_TranslateClose(const DEBUG_EVENT *, ILibProcessTracked *object,
                                  DEBUG_EVENT *out)
{
   ILibProcess *process = object->process;
   memset(out, 0, sizeof *out);
   out->dwDebugEventCode = EXIT_PROCESS_DEBUG_EVENT;
   out->dwProcessId = process->id;
   out->dwThreadId = process->mainThread != nullptr ? process->mainThread->id : 0;
   out->u.ExitProcess.dwExitCode = object->exitCode;
   /* The handles given at creation hold references: they go before the creator's. */
   PlatHandle thread = process->eventThreadHandle;
   PlatHandle own = process->eventProcessHandle;
   process->eventThreadHandle = 0;
   process->eventProcessHandle = 0;
   CloseGiven(&thread);
   CloseGiven(&own);
   ILibProcess_Put(process);
   return 0;
}
