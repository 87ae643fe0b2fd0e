// deps: pq_tovi pq_ruxWrapper pq_log pq_platform
/*
 * toviDebugLoop_bench.cpp --
 *
 *    A native debugger's loop through the interposition. "loop/pq": the
 *    tests' native debugger waits for an event of the replayed guest and
 *    continues it (WaitForDebugEvent and ContinueDebugEvent through the
 *    platform's table, served by the library: the Win32 view, the state
 *    cache, the thread lookup, the core); "loop/ref": the same event
 *    fetched and the guest continued with TOVI_GetNextRawEvent,
 *    TOVI_FreeRawEvent and TOVI_ExecContinue on the same session. Each
 *    round first has the scripted stub of the implementation double push
 *    the event (an output-debug-string event of the main thread).
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "benchToviDouble.h"
#include "lib/tovi/iLib.h"
#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibInt.h"
#include "platform/platMsgQueue.h"
#include "lib/tovi/toviInt.h"
#include "testsupport/nativeDebugger.h"
#include "testsupport/toviEvents.h"
#include "thread/vthread.h"

namespace {

std::string
Monitor(const char *command)
{
   std::string digits(strlen(command) * 2 + 1, '\0');
   TOVIUtilStringToHex(command, digits.data());
   return std::string("qRcmd,") + digits.c_str();
}

std::string
Output(const char *text)
{
   return Monitor(text).substr(6) + "OK";
}

/* A replay session whose program the debugger created and resumed, set up once. */
struct Loop {
   BenchToviDouble dbl;
   std::string error;
   std::string blob;
   RuxImplDoublePushStubEventFn push = nullptr;
   RuxImplDoubleJoinStubPushersFn join = nullptr;
   NativeDebugger debugger;

   Loop()
   {
      error = dbl.error;
      auto script = dbl.Get<RuxImplDoubleScriptStubReplyFn>("RuxImplDouble_ScriptStubReply");
      push = dbl.Get<RuxImplDoublePushStubEventFn>("RuxImplDouble_PushStubEvent");
      join = dbl.Get<RuxImplDoubleJoinStubPushersFn>("RuxImplDouble_JoinStubPushers");
      if (!error.empty() || script == nullptr || push == nullptr || join == nullptr) {
         error = error.empty() ? "the double lacks its scripting" : error;
         return;
      }
      script(Monitor("position").c_str(), Output("1000:401000").c_str());
      script(Monitor("int-pid 42").c_str(), "OK");
      script(Monitor("int-tid 1").c_str(), "OK");
      script("c", "VNonEvent;");
      /* As "tovi.dll" at load: the loading thread is "TOVI", the table trapped. */
      VThread_Init(3, "TOVI");
      ILibTrapTable_Init();
      if (!ILibFrame_InitGuard() || !TrapAPI_Trap(iLibTrapTable)) {
         error = "the table could not be trapped";
         return;
      }
      static bool registered = PlatWnd_RegisterClass("toviBenchPlugin",
                                                     [](PlatHwnd, uint32_t, uintptr_t,
                                                        intptr_t) -> intptr_t { return 0; });
      (void)registered;
      PlatHwnd window = PlatWnd_Create("toviBenchPlugin", "plugin", 0);
      uint32_t rux[2] = {0, 0};
      ToviEvents::At at{1000, 0x401000, 42, 1};
      if (!ILib_Open(window) ||
          !ILib_PrepareToDebug(0, 0, 0, (dbl.root + "/bench.qor").c_str(), "rec", nullptr,
                               window, "", rux) ||
          !ILib_StartDebugging("C:\\prog\\app.exe", 42)) {
         error = "the session could not be prepared";
         return;
      }
      Push(ToviEvents::Packet(at, ToviEvents::CreateProcess(at, 0x400000, 0, 0x401000)));
      /* The window's part: the attach record is the receiver's to free. */
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         if (msg.message == ILIB_WM_ATTACH) {
            ILibAttachRecord *record = reinterpret_cast<ILibAttachRecord *>(msg.lParam);
            free(record->event);
            free(record->programPath);
            free(record->programName);
            free(record);
         }
      }
      if (!debugger.Create(u"C:\\prog\\app.exe") || debugger.Resume(debugger.info.thread) != 1 ||
          !debugger.Wait() || !debugger.Continue()) {
         error = "the debugger could not start the program";
         return;
      }
      std::string packet = ToviEvents::Packet(at, ToviEvents::DebugString(at, 0x402000, false, 0));
      blob = std::string(1, '\2') + packet + '\0';
   }
   void Push(const std::string &packet)
   {
      std::string b = std::string(1, '\2') + packet + '\0';
      push(reinterpret_cast<const uint8_t *>(b.data()), static_cast<int32_t>(b.size()));
      join();
   }
   void PushEvent()
   {
      push(reinterpret_cast<const uint8_t *>(blob.data()), static_cast<int32_t>(blob.size()));
      join();
   }
};

Loop &
TheLoop()
{
   static Loop loop;
   return loop;
}

void
BM_LoopPq(benchmark::State &state)
{
   Loop &l = TheLoop();
   if (!l.error.empty()) {
      state.SkipWithError(l.error.c_str());
      return;
   }
   for (auto _ : state) {
      l.PushEvent();
      DEBUG_EVENT event;
      if (!PlatDebugApi_WaitForDebugEvent(&event, 5000) ||
          event.dwDebugEventCode != OUTPUT_DEBUG_STRING_EVENT ||
          !PlatDebugApi_ContinueDebugEvent(event.dwProcessId, event.dwThreadId, 0x00010002u)) {
         state.SkipWithError("the debugger's round failed");
         break;
      }
   }
}
BENCHMARK(BM_LoopPq)->Name("loop/pq");

void
BM_LoopRef(benchmark::State &state)
{
   Loop &l = TheLoop();
   if (!l.error.empty()) {
      state.SkipWithError(l.error.c_str());
      return;
   }
   for (auto _ : state) {
      l.PushEvent();
      char *text = nullptr;
      size_t length = 0;
      int direction = 0;
      if (TOVI_GetNextRawEvent(&text, &length, &direction, 5000) != TOVI_SUCCESS) {
         state.SkipWithError("no event");
         break;
      }
      TOVI_FreeRawEvent(text, length);
      if (TOVI_ExecContinue(0) != TOVI_SUCCESS) {
         state.SkipWithError("the continue failed");
         break;
      }
   }
}
BENCHMARK(BM_LoopRef)->Name("loop/ref");

}  // namespace
