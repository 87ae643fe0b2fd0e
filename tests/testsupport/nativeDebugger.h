/*
 * nativeDebugger.h --
 *
 *    Test support: a small native debugger over the platform's table of
 *    debugging functions (platform/platDebugApi.h), as a development
 *    environment's debugger drives a debuggee: it creates the program with
 *    DEBUG_PROCESS, resumes its thread, waits for events and continues,
 *    reads memory and contexts at each stop, sets a breakpoint by writing
 *    0xCC and restores the byte, sets a watchpoint through DR0 and DR7,
 *    single-steps with the trap flag, switches the direction through a
 *    function it is given, and terminates the process. Every call it makes
 *    and every event it receives is a line of its log; handles appear as
 *    h1, h2 ... in the order first seen, so that logs compare across runs.
 *
 *    One debugger is used from one thread at a time (a real debugger's
 *    debug thread).
 */
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/platDebugApi.h"
#include "platform/platError.h"

class NativeDebugger {
public:
   typedef int32_t (*DirectionFn)(int32_t forward);

   std::vector<std::string> log;
   PlatProcessInformation info{};
   DEBUG_EVENT event{};
   /* The thread handles the debugger was given, by thread id. */
   std::map<uint32_t, PlatHandle> threads;

   /* CreateProcessW of app with DEBUG_PROCESS. */
   bool Create(const std::u16string &app)
   {
      std::u16string command = app;
      PlatStartupInfo startup{};
      PlatBool ok = PlatDebugApi_CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, 0,
                                                PLAT_DEBUG_PROCESS, nullptr, nullptr, &startup,
                                                &info);
      std::string process = Name(info.process);
      std::string thread = Name(info.thread);
      Line("CreateProcessW -> %d pid=%u tid=%u process=%s thread=%s", ok, info.processId,
           info.threadId, process.c_str(), thread.c_str());
      if (ok) {
         threads[info.threadId] = info.thread;
      }
      return ok != 0;
   }

   uint32_t Resume(PlatHandle thread)
   {
      uint32_t previous = PlatDebugApi_ResumeThread(thread);
      Line("ResumeThread %s -> %d", Name(thread).c_str(), (int)previous);
      return previous;
   }

   uint32_t Suspend(PlatHandle thread)
   {
      uint32_t previous = PlatDebugApi_SuspendThread(thread);
      Line("SuspendThread %s -> %d", Name(thread).c_str(), (int)previous);
      return previous;
   }

   /*
    * Waits for the next event, calling again while the library says "not
    * yet" (121), at most attempts times; logs the event.
    */
   bool Wait(uint32_t timeoutMs = 2000, int attempts = 20)
   {
      for (int i = 0; i < attempts; i++) {
         memset(&event, 0, sizeof event);
         if (PlatDebugApi_WaitForDebugEvent(&event, timeoutMs)) {
            LogEvent();
            return true;
         }
         uint32_t error = PlatError_GetLast();
         if (error != 121) {
            Line("WaitForDebugEvent -> 0 error=%u", error);
            return false;
         }
      }
      Line("WaitForDebugEvent -> nothing");
      return false;
   }

   bool Continue()
   {
      PlatBool ok = PlatDebugApi_ContinueDebugEvent(event.dwProcessId, event.dwThreadId,
                                                    0x00010002u);
      Line("ContinueDebugEvent %u %u -> %d", event.dwProcessId, event.dwThreadId, ok);
      return ok != 0;
   }

   /* The context of the event's thread, with the given flags (logged). */
   bool Context(uint32_t flags, CONTEXT *context)
   {
      memset(context, 0, sizeof *context);
      context->ContextFlags = flags;
      PlatHandle thread = ThreadOf(event.dwThreadId);
      PlatBool ok = PlatDebugApi_GetThreadContext(thread, context);
      Line("GetThreadContext %s 0x%x -> %d eip=0x%x esp=0x%x eflags=0x%x dr6=0x%x dr7=0x%x",
           Name(thread).c_str(), flags, ok, context->Eip, context->Esp, context->EFlags,
           context->Dr6, context->Dr7);
      return ok != 0;
   }

   bool SetContext(const CONTEXT &context)
   {
      PlatHandle thread = ThreadOf(event.dwThreadId);
      PlatBool ok = PlatDebugApi_SetThreadContext(thread, &context);
      Line("SetThreadContext %s 0x%x -> %d", Name(thread).c_str(), context.ContextFlags, ok);
      return ok != 0;
   }

   /* Reads length bytes; logs the result and the first byte. */
   bool Read(uint32_t address, void *buffer, uint32_t length)
   {
      uint32_t done = 0;
      PlatBool ok = PlatDebugApi_ReadProcessMemory(info.process, address, buffer, length, &done);
      uint32_t error = ok ? 0 : PlatError_GetLast();
      Line("ReadProcessMemory 0x%x %u -> %d read=%u error=%u first=0x%02x", address, length, ok,
           done, error, length > 0 ? ((uint8_t *)buffer)[0] : 0);
      return ok != 0;
   }

   bool Write(uint32_t address, uint8_t byte)
   {
      uint32_t done = 0;
      PlatBool ok = PlatDebugApi_WriteProcessMemory(info.process, address, &byte, 1, &done);
      Line("WriteProcessMemory 0x%x 0x%02x -> %d written=%u", address, byte, ok, done);
      return ok != 0;
   }

   /* A software breakpoint: the byte saved, 0xCC written. */
   bool SetBreakpoint(uint32_t address)
   {
      uint8_t byte = 0;
      if (!Read(address, &byte, 1)) {
         return false;
      }
      saved_[address] = byte;
      return Write(address, 0xCC);
   }

   bool ClearBreakpoint(uint32_t address)
   {
      return Write(address, saved_[address]);
   }

   /* After a breakpoint: EIP back onto the instruction. */
   bool RewindBreakpoint()
   {
      CONTEXT context;
      if (!Context(CONTEXT_CONTROL, &context)) {
         return false;
      }
      context.Eip -= 1;
      return SetContext(context);
   }

   /* A 4-byte write watchpoint through DR0 and DR7. */
   bool SetWatchpoint(uint32_t address)
   {
      CONTEXT context;
      if (!Context(CONTEXT_DEBUG_REGISTERS, &context)) {
         return false;
      }
      context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
      context.Dr0 = address;
      context.Dr7 = 0x1u | (0x1u << 16) | (0x3u << 18);
      return SetContext(context);
   }

   /* The trap flag set: the next continue steps. */
   bool SingleStep()
   {
      CONTEXT context;
      if (!Context(CONTEXT_CONTROL, &context)) {
         return false;
      }
      context.EFlags |= EFLAGS_TRAP;
      return SetContext(context);
   }

   bool Direction(DirectionFn set, bool forward)
   {
      int32_t ok = set(forward ? 1 : 0);
      Line("direction %s -> %d", forward ? "forward" : "reverse", ok);
      return ok != 0;
   }

   bool Terminate(uint32_t exitCode)
   {
      PlatBool ok = PlatDebugApi_TerminateProcess(info.process, exitCode);
      Line("TerminateProcess %s %u -> %d", Name(info.process).c_str(), exitCode, ok);
      return ok != 0;
   }

   /* The log, one line each. */
   std::string Text() const
   {
      std::string out;
      for (const std::string &l : log) {
         out += l + "\n";
      }
      return out;
   }

   PlatHandle ThreadOf(uint32_t tid) const
   {
      auto it = threads.find(tid);
      return it != threads.end() ? it->second : 0;
   }

   /* A handle's name in the log: h1, h2 ... ; "0" for none. */
   std::string Name(PlatHandle handle)
   {
      if (handle == 0) {
         return "0";
      }
      auto it = names_.find(handle);
      if (it == names_.end()) {
         it = names_.emplace(handle, "h" + std::to_string(names_.size() + 1)).first;
      }
      return it->second;
   }

private:
   void LogEvent()
   {
      const DEBUG_EVENT &e = event;
      switch (e.dwDebugEventCode) {
      case EXCEPTION_DEBUG_EVENT: {
         const EXCEPTION_RECORD &r = e.u.Exception.ExceptionRecord;
         std::string params;
         for (uint32_t i = 0; i < r.NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; i++) {
            params += (i > 0 ? "," : "") + std::to_string(r.ExceptionInformation[i]);
         }
         Line("EXCEPTION pid=%u tid=%u code=0x%08x addr=0x%x params=[%s] first=%u", e.dwProcessId,
              e.dwThreadId, r.ExceptionCode, r.ExceptionAddress, params.c_str(),
              e.u.Exception.dwFirstChance);
         break;
      }
      case CREATE_THREAD_DEBUG_EVENT:
         threads[e.dwThreadId] = e.u.CreateThread.hThread;
         Line("CREATE_THREAD pid=%u tid=%u thread=%s tls=0x%x start=0x%x", e.dwProcessId,
              e.dwThreadId, Name(e.u.CreateThread.hThread).c_str(),
              e.u.CreateThread.lpThreadLocalBase, e.u.CreateThread.lpStartAddress);
         break;
      case CREATE_PROCESS_DEBUG_EVENT: {
         const CREATE_PROCESS_DEBUG_INFO &p = e.u.CreateProcessInfo;
         threads[e.dwThreadId] = p.hThread;
         std::string process = Name(p.hProcess);
         std::string thread = Name(p.hThread);
         Line("CREATE_PROCESS pid=%u tid=%u process=%s thread=%s base=0x%x tls=0x%x start=0x%x",
              e.dwProcessId, e.dwThreadId, process.c_str(), thread.c_str(),
              p.lpBaseOfImage, p.lpThreadLocalBase, p.lpStartAddress);
         break;
      }
      case EXIT_THREAD_DEBUG_EVENT:
         Line("EXIT_THREAD pid=%u tid=%u code=%u", e.dwProcessId, e.dwThreadId,
              e.u.ExitThread.dwExitCode);
         threads.erase(e.dwThreadId);
         break;
      case EXIT_PROCESS_DEBUG_EVENT:
         Line("EXIT_PROCESS pid=%u tid=%u code=%u", e.dwProcessId, e.dwThreadId,
              e.u.ExitProcess.dwExitCode);
         break;
      case LOAD_DLL_DEBUG_EVENT:
         Line("LOAD_DLL pid=%u tid=%u base=0x%x name=0x%x unicode=%u", e.dwProcessId,
              e.dwThreadId, e.u.LoadDll.lpBaseOfDll, e.u.LoadDll.lpImageName,
              e.u.LoadDll.fUnicode);
         break;
      case UNLOAD_DLL_DEBUG_EVENT:
         Line("UNLOAD_DLL pid=%u tid=%u base=0x%x", e.dwProcessId, e.dwThreadId,
              e.u.UnloadDll.lpBaseOfDll);
         break;
      case OUTPUT_DEBUG_STRING_EVENT:
         Line("OUTPUT_DEBUG_STRING pid=%u tid=%u addr=0x%x length=%u", e.dwProcessId,
              e.dwThreadId, e.u.DebugString.lpDebugStringData,
              e.u.DebugString.nDebugStringLength);
         break;
      default:
         Line("EVENT %u pid=%u tid=%u", e.dwDebugEventCode, e.dwProcessId, e.dwThreadId);
         break;
      }
   }

   void Line(const char *format, ...) __attribute__((format(printf, 2, 3)))
   {
      char text[512];
      va_list args;
      va_start(args, format);
      vsnprintf(text, sizeof text, format, args);
      va_end(args);
      log.push_back(text);
   }

   std::map<PlatHandle, std::string> names_;
   std::map<uint32_t, uint8_t> saved_;
};
