/*
 * iLibDebugEvent.cpp --
 *
 *    The debug-event replacements: WaitForDebugEvent takes the replayed
 *    guest's next event from the Win32 view and hands the debugger the
 *    DEBUG_EVENT it expects (its own ids, library handles, the creation
 *    or the end that the event stands for in the current direction, via
 *    the state tracker); ContinueDebugEvent lets the guest run or step.
 *    Where the recording ends or the guest must stop although nothing
 *    happened, the library synthesizes events. Also DebugActiveProcess
 *    and DebugActiveProcessStop, and the debug-event log.
 *
 *    The debuggee process's states (ILibProcess.state):
 *
 *      0 CREATED     the debugger's CreateProcess was answered; waits fail
 *                    with 121 until the debugger resumes the main thread.
 *      1 STARTED     --ResumeThread of the main thread (iLibReplace.cpp).
 *                    The creation and the first DLL loads are delivered;
 *                    the second load synthesizes the loader breakpoint.
 *      3 RUNNING     --the second DLL load; or from 2 at the next forward
 *                    DLL load, or from 4 at a reverse continue.
 *      2 BEGINNING   --running backwards past the second DLL load (or the
 *                    start-of-recording marker): a single step, signal 1,
 *                    the direction turned forwards; every reverse continue
 *                    stops there again.
 *      4 END         --the last thread's exit running forwards: a single
 *                    step and signal 0, repeated by every forward continue.
 *      5 TERMINATED  --TerminateProcess: the pending exit event is
 *                    delivered by the next wait, later waits fail.
 */

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/tovi/iLibInt.h"
#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviStateTracker.h"
#include "lib/tovi/toviWin.h"
#include "platform/platError.h"

namespace {

// Exception code that Visual C++ programs raise to name a thread. It is a message to the debugger
// and no failure, so IsThreadNaming keeps it apart from exceptions that stop the debugger.
constexpr uint32_t kThreadNaming = 0x406D1388u;
// The error a debugger reads as "no event yet, ask again". Failures of a wait set 0 or 6 instead,
// so the two cases must not be mixed up.
constexpr uint32_t kTimeout = 121;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotSupported = 50;

ILibProcess *
Current(void)
{
   return ILibGet().current;
}

// Gives 0 without a current process, so the event generators below can fill in their ids without a
// check of their own.
uint32_t
CurrentId(void)
{
   return Current() != nullptr ? Current()->id : 0;
}

/* A "not yet" answer waits a thousandth of the time-out, as the debugger's loop expects. */
void
Pause(uint32_t milliseconds)
{
   // Rounds up, so a short time-out still sleeps: 1 to 1000 give 1 ms and 1500 gives 2 ms. A
   // time-out of 0 gives 0 and returns at once.
   uint32_t ms = (milliseconds + 999u) / 1000u;
   if (ms != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
   }
}

// The code alone is not enough: at least one parameter must be there before the first is read, and
// it must hold the 0x1000 that marks a naming request.
bool
IsThreadNaming(const DEBUG_EVENT *e)
{
   return e->dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
          e->u.Exception.ExceptionRecord.ExceptionCode == kThreadNaming &&
          e->u.Exception.ExceptionRecord.NumberParameters > 0 &&
          e->u.Exception.ExceptionRecord.ExceptionInformation[0] == 0x1000;
}

// The caller must have checked or just generated pendingEvent, as it is read here without a test.
// The slot is empty afterwards, and that is what lets the next ContinueDebugEvent run the guest
// and the next wait ask for a real event.
void
DeliverPending(DEBUG_EVENT *out)
{
   ILibState &s = ILibGet();
   *out = *s.pendingEvent;
   free(s.pendingEvent);
   s.pendingEvent = nullptr;
   TOVIWinDropSnapshot();
}

// Accepts null, since a lookup by native id may find no thread.
void
ClearSingleStep(ILibThread *thread)
{
   if (thread != nullptr) {
      thread->singleStep = false;
   }
}

// Reads the length field of debug register i from DR7: two bits, at bit 18 for register 0, 22 for
// register 1, and so on. The processor's encoding is not in order: 0, 1, 2, 3 mean 1, 2, 8 and 4
// bytes, so a field of 3 gives 4.
uint32_t
DebugRegisterLength(uint64_t dr7, int i)
{
   static const uint32_t kLengths[] = {1, 2, 8, 4};
   return kLengths[(dr7 >> (18 + 4 * i)) & 3];
}

/* The exception adjustments of a delivered exception. */
void
AdjustException(DEBUG_EVENT *out, ILibThread *thread, const RDebugCommEvent *raw)
{
   EXCEPTION_RECORD &record = out->u.Exception.ExceptionRecord;
   // The third parameter holds the id of the thread to be named, as the guest knows it. The
   // debugger knows threads by the library's ids, so it is replaced; 0xFFFFFFFF means the raising
   // thread itself. An id that belongs to no known thread stays as it came.
   if (IsThreadNaming(out) && record.NumberParameters > 2) {
      uint32_t named = record.ExceptionInformation[2];
      if (named == 0xFFFFFFFFu) {
         record.ExceptionInformation[2] = thread->id;
      } else if (ILibThread *t = ILibThread_LookupByNativeId(named)) {
         record.ExceptionInformation[2] = t->id;
      }
   }
   if (record.ExceptionCode == EXCEPTION_SINGLE_STEP) {
      // The step request is answered by this event. Left set, it would turn the next plain
      // continue into another step.
      thread->singleStep = false;
      bool outside = false;
      // The count comes with the event, so it is also bounded by the size of the array it indexes.
      for (uint32_t h = 0; h < raw->numWptHits && h < RDEBUGCOMM_MAX_WPT_HITS; h++) {
         uint64_t hit = raw->extra.wptHits[h];
         bool inside = false;
         for (int i = 0; i < 4; i++) {
            uint64_t start = thread->dr[i];
            // Sets the DR6 bit of the register whose range holds the hit. With DR1 at 0x1000 and a
            // length of 4, a hit at 0x1002 sets bit 1. The loop goes on after a match, so
            // overlapping registers each get their bit.
            if (hit >= start && hit < start + DebugRegisterLength(thread->dr7, i)) {
               thread->dr6 |= 1u << i;
               inside = true;
            }
         }
         if (!inside) {
            outside = true;
         }
      }
      // A hit that no debug register covers is shown as a plain single step, bit 14 of DR6. The
      // rewind mark stays on the thread until ContinueDebugEvent, which logs it if it is still set
      // and clears it. An event without hits leaves DR6 untouched.
      if (outside) {
         thread->dr6 |= 0x4000;
         thread->breakpointRewind = true;
      }
   }
}

/* Swallow: the guest goes on (or steps) and the debugger hears "not yet". */
bool
Swallow(ILibThread *thread)
{
   ILibState &s = ILibGet();
   s.stopped = false;
   // A step the debugger asked for is still owed when the event in between is hidden, so the guest
   // steps again instead of running away.
   int result = thread != nullptr && thread->singleStep ? TOVI_ExecStep(0) : TOVI_ExecContinue(0);
   if (result != TOVI_SUCCESS) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR,
                 "ASSERT: TOVI_ExecContinue/Step() failed with return %d.", result);
   }
   // Set even when the guest could not be started: the failure goes to the log, and the debugger
   // sees an ordinary time-out.
   PlatError_SetLast(kTimeout);
   return false;
}

// Last stage of a delivered event. It expects out to be complete, with the debugger's ids, as it
// logs the event and keeps its thread as lastThread. It returns true in all cases, so callers can
// return its result directly.
bool
Delivery(DEBUG_EVENT *out)
{
   ILibState &s = ILibGet();
   ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Delivering the following event:");
   ILib_LogDebugEvent(out);
   s.lastThread = out->dwThreadId;
   uint32_t state = Current() != nullptr ? Current()->state : ILIB_PROCESS_TERMINATED;
   // Filling in the stack addresses means reading guest memory, so it is done only for events at
   // which the debugger is likely to stop, and skipped at the two artificial stops. The order of
   // the tests matters: the costly call comes last. If it fails, the event is delivered all the
   // same.
   if (state != ILIB_PROCESS_AT_BEGINNING && state != ILIB_PROCESS_AT_END &&
       ILibLikelyToBreak(out) && !ILibThread_PopulateAllStacks(ILibReadGuestMemory)) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Unable to populate all stack addresses.");
   }
   return true;
}

/* The beginning-of-process stop on thread: a single step, direction forwards, signal 1. */
bool
BeginningStop(DEBUG_EVENT *out, ILibThread *thread)
{
   // The state must change before Delivery, which tests it to skip the stack reading.
   Current()->state = ILIB_PROCESS_AT_BEGINNING;
   ClearSingleStep(thread);
   ILibGenerateFakeSingleStep(thread != nullptr ? thread->nativeId : 0);
   DeliverPending(out);
   // The debugger can go nowhere but forwards from here. If the direction cannot be turned, the
   // wait fails with error 0 and the plugin gets no signal.
   if (TOVI_SetExecutionDirection(TOVI_DIRECTION_FORWARD) != TOVI_SUCCESS) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR,
                 "Problem resetting the exec direction to forward.");
      PlatError_SetLast(0);
      return false;
   }
   ILibSignalPlugin(ILIB_SIGNAL_BEGINNING_OF_PROCESS, ILIB_WM_SIGNAL, 0);
   ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Delivering a beginning-of-process event.");
   return Delivery(out);
}

/* After a translated DLL event: the host images follow the debugger's view. */
void
UpdateModules(const DEBUG_EVENT *out)
{
   // Tests the translated event and not the native one. Run backwards, a load reaches the debugger
   // as an unload and the other way round, so the module list follows what the debugger was told
   // in both directions.
   if (out->dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      uint32_t pointer = 0, got = 0;
      // In a load event lpImageName is the address of a pointer to the name, not of the name
      // itself, hence the read of 4 bytes, one 32-bit pointer. If it cannot be read in full, the
      // module is not added.
      if (TOVIWinReadMemory(3, out->u.LoadDll.lpImageName, 4, &pointer, &got) == TOVI_SUCCESS &&
          got == 4) {
         TOVIWinAddModule(pointer, out->u.LoadDll.fUnicode != 0, out->u.LoadDll.lpBaseOfDll);
      }
   } else if (out->dwDebugEventCode == UNLOAD_DLL_DEBUG_EVENT) {
      TOVIWinRemoveModule(out->u.UnloadDll.lpBaseOfDll);
   }
}

/* A thread whose end comes without a known beginning: made up, opened and closed forwards. */
bool
AddMissingThread(const DEBUG_EVENT *exit, uint64_t start, uint64_t tls, DEBUG_EVENT *out)
{
   // The values that came with the event are used if at least one is set; the thread is queried
   // only when both are 0. On failure the tracker has not been touched yet.
   if (start == 0 && tls == 0 &&
       TOVI_GetThreadInfo(exit->dwThreadId, &tls, &start) != TOVI_SUCCESS) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR, "Problem getting thread information.");
      return false;
   }
   DEBUG_EVENT create;
   memset(&create, 0, sizeof create);
   create.dwDebugEventCode = CREATE_THREAD_DEBUG_EVENT;
   create.dwProcessId = exit->dwProcessId;
   create.dwThreadId = exit->dwThreadId;
   create.u.CreateThread.lpThreadLocalBase = (uint32_t)tls;
   create.u.CreateThread.lpStartAddress = (uint32_t)start;
   // Both calls run forwards whatever the real direction, so the tracker ends up with a thread
   // that has begun and ended. The close comes last, so out is left holding the exit.
   ST_EventOpen(&create, &stThreadHandlers, 1, Current(), out);
   ST_EventClose(exit, &stThreadHandlers, 1, Current(), out);
   ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Added missing thread to stateTracker");
   return true;
}

// The DLL counterpart of AddMissingThread: a made-up load and the real unload, both forwards,
// after which out holds the unload. It cannot fail, because a missing image name just leaves the
// name fields 0.
void
AddMissingDll(const DEBUG_EVENT *unload, uint64_t imageName, uint8_t unicode, DEBUG_EVENT *out)
{
   DEBUG_EVENT load;
   memset(&load, 0, sizeof load);
   load.dwDebugEventCode = LOAD_DLL_DEBUG_EVENT;
   load.dwProcessId = unload->dwProcessId;
   load.dwThreadId = unload->dwThreadId;
   load.u.LoadDll.lpBaseOfDll = unload->u.UnloadDll.lpBaseOfDll;
   if (imageName != 0) {
      load.u.LoadDll.lpImageName = (uint32_t)imageName;
      load.u.LoadDll.fUnicode = unicode;
   }
   ST_EventOpen(&load, &stDllHandlers, 1, Current(), out);
   ST_EventClose(unload, &stDllHandlers, 1, Current(), out);
   ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Added missing dll to stateTracker");
}

bool
TranslateLoad(const DEBUG_EVENT *native, int direction, DEBUG_EVENT *out)
{
   ST_EventOpen(native, &stDllHandlers, direction, Current(), out);
   // Must follow ST_EventOpen, which fills the out that is read here.
   UpdateModules(out);
   return Delivery(out);
}

void LogNestedRecords(const RDebugCommEvent *raw);

/* Dispatches one converted event; out is the debugger's buffer. */
bool
Dispatch(RDebugCommEvent *raw, int direction, uint64_t start, uint64_t tls, uint64_t imageName,
         uint8_t unicode, DEBUG_EVENT *out)
{
   ILibState &s = ILibGet();
   ILibProcess *process = Current();
   DEBUG_EVENT native;
   RDebugComm_VM64ToNativeEvent(raw, &native);
   ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Received the following DEBUG_EVENT:");
   ILib_LogDebugEvent(&native);
   if (native.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      LogNestedRecords(raw);
   }
   // Looked up before the tracker sees the event. For a thread creation running forwards it can
   // therefore still be null, and that case looks the thread up again.
   ILibThread *thread = ILibThread_LookupByNativeId(native.dwThreadId);
   bool forward = direction == TOVI_DIRECTION_FORWARD;
   // The tracker's own form of the direction: 1 forwards, 0 backwards. With 0, opening an event
   // yields its end and closing one yields its beginning.
   int d = forward ? 1 : 0;
   // Holds from here on for a delivered event; Swallow takes it back before it lets the guest go.
   s.stopped = true;
   ILibDebugSession *session = s.session;
   switch (native.dwDebugEventCode) {
   case CREATE_THREAD_DEBUG_EVENT: {
      if (session != nullptr) {
         // Passing a creation backwards means that the thread does not exist any more, so the
         // count goes down.
         session->liveThreads += forward ? 1 : -1;
      }
      ST_EventOpen(&native, &stThreadHandlers, d, process, out);
      if (forward) {
         // A fresh lookup, as the one at the top ran before the tracker opened the thread.
         if (ILibThread *created = ILibThread_LookupByNativeId(native.dwThreadId)) {
            created->tebAddress = native.u.CreateThread.lpThreadLocalBase;
            created->exitCode = ILIB_STILL_ACTIVE;
         }
      }
      return Delivery(out);
   }
   case CREATE_PROCESS_DEBUG_EVENT: {
      ST_EventOpen(&native, &stProcessHandlers, d, process, out);
      if (process->mainThread != nullptr) {
         process->mainThread->tebAddress = native.u.CreateProcessInfo.lpThreadLocalBase;
         process->mainThread->exitCode = ILIB_STILL_ACTIVE;
      }
      process->startAddress = native.u.CreateProcessInfo.lpStartAddress;
      if (session != nullptr) {
         // The count starts from the main thread, which has no thread creation event of its own.
         // The exit case relies on it to recognize the last thread.
         session->liveThreads = 1;
      }
      return Delivery(out);
   }
   case EXIT_THREAD_DEBUG_EVENT: {
      // With two threads left, the first exit lowers the count from 2 to 1 and is handled below;
      // the second finds 1 and becomes the end stop. The exit itself is then neither counted nor
      // passed to the tracker. Without a session there is no count, and the exit takes the
      // ordinary way.
      if (forward && session != nullptr && session->liveThreads == 1) {
         process->state = ILIB_PROCESS_AT_END;
         ClearSingleStep(thread);
         ILibGenerateFakeSingleStep(native.dwThreadId);
         DeliverPending(out);
         ILibSignalPlugin(ILIB_SIGNAL_END_OF_PROCESS, ILIB_WM_SIGNAL, 0);
         ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Delivering an end-of-process event.");
         return Delivery(out);
      }
      if (session != nullptr) {
         session->liveThreads += forward ? -1 : 1;
      }
      ILibThread *main = process->mainThread;
      // The main thread's exit is not delivered as a debug event. Running forwards, the callback
      // window is told the thread's id and exit code, if there is such a window; then the guest
      // goes on. The thread count has been adjusted by now.
      if (main != nullptr && main->nativeId == native.dwThreadId) {
         if (forward && session != nullptr && session->callbackWindow != 0) {
            PlatWnd_Send(session->callbackWindow, ILIB_WM_MAIN_THREAD_EXIT, main->id,
                         native.u.ExitThread.dwExitCode);
         }
         return Swallow(thread);
      }
      // The tracker has no record of this thread's beginning, so one is made up before the end can
      // be closed. Backwards the code goes on to the close below, which turns the exit into a
      // creation.
      if (ST_FindNode(stThreadHandlers.match, &native) == nullptr) {
         if (!AddMissingThread(&native, start, tls, out)) {
            PlatError_SetLast(0);
            return false;
         }
         if (forward) {
            /* The made-up close wrote this exit; the thread is gone already. */
            return Delivery(out);
         }
      }
      // Backwards this writes a creation into out, which is why the code below may read
      // u.CreateThread although the native event is an exit.
      ST_EventClose(&native, &stThreadHandlers, d, process, out);
      if (!forward) {
         if (ILibThread *back = ILibThread_LookupByNativeId(native.dwThreadId)) {
            back->tebAddress = out->u.CreateThread.lpThreadLocalBase;
            back->exitCode = ILIB_STILL_ACTIVE;
            if (main != nullptr) {
               // A thread that comes back takes over the main thread's debug registers.
               // AdjustException compares watchpoint hits with the registers of the reporting
               // thread, so it needs them there.
               memcpy(back->dr, main->dr, sizeof back->dr);
               back->dr6 = main->dr6;
               back->dr7 = main->dr7;
            }
         }
      }
      return Delivery(out);
   }
   case EXIT_PROCESS_DEBUG_EVENT: {
      ST_EventClose(&native, &stProcessHandlers, d, process, out);
      s.currentPut = true;
      // From now on waits fail and ContinueDebugEvent succeeds without running the guest.
      process->state = ILIB_PROCESS_TERMINATED;
      return Delivery(out);
   }
   case LOAD_DLL_DEBUG_EVENT: {
      if (process->state == ILIB_PROCESS_STARTED) {
         // The first load gives 1 and is simply delivered. The second gives 2 and leaves a loader
         // breakpoint in pendingEvent: this call still delivers the load, ContinueDebugEvent then
         // sees the pending event and does not run the guest, and the next wait delivers the
         // breakpoint. The change to RUNNING makes this happen once.
         if (++s.dllLoads == 2) {
            if (!ILibGenerateLoaderBreakpoint()) {
               ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR,
                          "Problem generating loader breakpoint.");
               PlatError_SetLast(0);
               return false;
            }
            process->state = ILIB_PROCESS_RUNNING;
         }
         return TranslateLoad(&native, d, out);
      }
      // The stop at the second load, further down, leaves that DLL open in the tracker and
      // dllLoads at 2. When the load is replayed forwards, the debugger already knows the DLL, so
      // it is hidden and not counted again.
      if (process->state == ILIB_PROCESS_AT_BEGINNING) {
         process->state = ILIB_PROCESS_RUNNING;
         return Swallow(thread);
      }
      if (forward) {
         s.dllLoads++;
         return TranslateLoad(&native, d, out);
      }
      // Running backwards over a load that the tracker does not know: there is nothing to take
      // back from the debugger.
      if (ST_FindNode(stDllHandlers.match, &native) == nullptr) {
         return Swallow(thread);
      }
      // Running backwards, loads are undone down to the second: with 5 loaded, three are taken
      // back (5 to 4, 3, then 2), and the next one stops here. The first two DLLs thus stay known
      // to the debugger.
      if (s.dllLoads == 2) {
         // Drops the step request of the thread that raised the event; BeginningStop does the same
         // for the main thread, which may be another one.
         ClearSingleStep(thread);
         return BeginningStop(out, process->mainThread);
      }
      s.dllLoads--;
      return TranslateLoad(&native, d, out);
   }
   case UNLOAD_DLL_DEBUG_EVENT: {
      if (ST_FindNode(stDllHandlers.match, &native) == nullptr) {
         // After an attach, DLLs loaded earlier may be unknown. The debugger did not hear of the
         // load, so it does not hear of the unload either.
         if (forward && session != nullptr && session->attach == 1) {
            return Swallow(thread);
         }
         // This leaves the unload in out. Forwards that is the answer, and the DLL is closed
         // already; backwards the close below has to run once more to turn it into a load.
         AddMissingDll(&native, imageName, unicode, out);
         if (forward) {
            s.dllLoads--;
            UpdateModules(out);
            return Delivery(out);
         }
      }
      ST_EventClose(&native, &stDllHandlers, d, process, out);
      s.dllLoads += forward ? -1 : 1;
      // Runs after the close, since out then says whether the debugger sees an unload or,
      // backwards, a load.
      UpdateModules(out);
      return Delivery(out);
   }
   case EXCEPTION_DEBUG_EVENT:
   case OUTPUT_DEBUG_STRING_EVENT:
   case RIP_EVENT:
      *out = native;
      // These events have no opposite, so they look the same in both directions and do not go
      // through the tracker; only the ids are translated. For an unknown thread the event is still
      // delivered, with the native ids it came with.
      if (thread != nullptr) {
         out->dwThreadId = thread->id;
         out->dwProcessId = process->id;
         if (native.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            AdjustException(out, thread, raw);
         }
      } else {
         ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR,
                    "Event %d received for unknown thread id: %d", native.dwDebugEventCode,
                    native.dwThreadId);
      }
      return Delivery(out);
   default:
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR, "Unknown EventCode: %d",
                 native.dwDebugEventCode);
      return Swallow(thread);
   }
}

bool
WaitForDebugEvent(DEBUG_EVENT *out, uint32_t milliseconds)
{
   ILibState &s = ILibGet();
   // Comes before the state checks: TerminateProcess has already put the process into the
   // terminated state, and the check for that would refuse the exit event that is still owed.
   if (s.pendingExit != nullptr) {
      // Starts as a copy, so the ids below are defined even if the tracker writes nothing. Only
      // the two ids are taken from it; the rest of the delivered event is the pending one.
      DEBUG_EVENT translated = *s.pendingExit;
      if (ST_EventClose(s.pendingExit, &stProcessHandlers, 1, Current(), &translated) == 0) {
         s.currentPut = true;
      }
      *out = *s.pendingExit;
      out->dwProcessId = translated.dwProcessId;
      out->dwThreadId = translated.dwThreadId;
      free(s.pendingExit);
      s.pendingExit = nullptr;
      TOVIWinDropSnapshot();
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Delivering the terminate event.");
      return Delivery(out);
   }
   ILibProcess *process = Current();
   if (process == nullptr) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR, "No process to debug.");
      Pause(milliseconds);
      PlatError_SetLast(0);
      return false;
   }
   // Error 121 keeps the debugger polling until it resumes the main thread. The missing and the
   // terminated process report 0, which is not a "try again".
   if (process->state == ILIB_PROCESS_CREATED) {
      Pause(milliseconds);
      PlatError_SetLast(kTimeout);
      return false;
   }
   if (process->state == ILIB_PROCESS_TERMINATED) {
      Pause(milliseconds);
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR, "Process is already terminated");
      PlatError_SetLast(0);
      return false;
   }
   // A synthesized event goes first. The guest was not run for it, so there is no new event to
   // fetch. The stopped mark is set again because ContinueDebugEvent had cleared it.
   if (s.pendingEvent != nullptr) {
      DeliverPending(out);
      TOVI_AfterLoaderException(1);
      s.stopped = true;
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_INFO, "Delivering the pending event.");
      return Delivery(out);
   }
   RDebugCommEvent *raw = nullptr;
   int direction = TOVI_DIRECTION_FORWARD;
   uint64_t start = 0, tls = 0, imageName = 0;
   uint8_t unicode = 0;
   // Besides the event, this gives the start address, thread base and image name that Dispatch
   // needs to make up a beginning it has not seen.
   int result = TOVIWin_GetNextEvent(&raw, &direction, (int)milliseconds, &start, &tls,
                                     &imageName, &unicode);
   if (result == TOVI_TIMEOUT) {
      PlatError_SetLast(kTimeout);
      return false;
   }
   // The recording has nothing earlier, so this ends in the same stop as running back past the
   // second DLL load.
   if (result == TOVI_START_OF_RECORDING) {
      return BeginningStop(out, process->mainThread);
   }
   if (result != TOVI_SUCCESS) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR, "TOVIWin_GetNextEvent failed: %d",
                 result);
      PlatError_SetLast(kInvalidHandle);
      return false;
   }
   // Cleared before the dispatch and not after it, so that the 121 of a swallowed event reaches
   // the caller.
   PlatError_SetLast(0);
   bool delivered = Dispatch(raw, direction, start, tls, imageName, unicode, out);
   // Dispatch reads the watchpoint hits and nested records straight from raw, so it can be freed
   // only now.
   RDebugComm_FreeEvent(raw);
   return delivered;
}

bool
ContinueDebugEvent(uint32_t threadId)
{
   ILibState &s = ILibGet();
   // The next wait has an event ready. Running the guest now would move it past the place that
   // event describes.
   if (s.pendingEvent != nullptr) {
      s.stopped = false;
      return true;
   }
   ILibProcess *process = Current();
   if (process == nullptr || process->state == ILIB_PROCESS_TERMINATED) {
      return true;
   }
   ILibThread *thread = ILibThread_LookupById(threadId);
   // Marks the guest as running before it is started. The failure text must hold exactly one %d,
   // for the result.
   auto go = [&s](const char *failure) {
      s.stopped = false;
      int result = TOVI_ExecContinue(0);
      if (result != TOVI_SUCCESS) {
         ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_ERROR, failure, result);
         return false;
      }
      return true;
   };
   // The guest must still move on, or the debugger would wait without end, so an unknown id leads
   // to a plain continue.
   if (thread == nullptr) {
      ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_ERROR, "Unknown thread id:%d, continuing",
                 threadId);
      return go("ASSERT: TOVI_ExecContinue(0) failed with return %d.");
   }
   if (thread->breakpointRewind) {
      ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_ERROR,
                 "Debugger did not reset EIP after int3 breakpoint");
      thread->breakpointRewind = false;
   }
   s.stopped = false;
   bool forward = TOVI_GetExecutionDirection() == TOVI_DIRECTION_FORWARD;
   // There is nothing left to replay forwards, so the guest is not run. The same stop is queued
   // again and the next wait delivers it.
   if (process->state == ILIB_PROCESS_AT_END && forward) {
      thread->singleStep = false;
      ILibGenerateFakeSingleStep(thread->nativeId);
      ILibSignalPlugin(ILIB_SIGNAL_END_OF_PROCESS, ILIB_WM_SIGNAL, 0);
      return true;
   }
   // Turning back from the end is a full continue, even if a step was requested.
   if (process->state == ILIB_PROCESS_AT_END) {
      process->state = ILIB_PROCESS_RUNNING;
      return go("ASSERT: TOVI_ExecContinue(0) failed with return %d.");
   }
   // The mirror of the end stop, except that the direction is also turned forwards again. A
   // forward continue from the beginning passes this test and runs below; the state then changes
   // at the next DLL load.
   if (process->state == ILIB_PROCESS_AT_BEGINNING && !forward) {
      thread->singleStep = false;
      ILibGenerateFakeSingleStep(thread->nativeId);
      if (TOVI_SetExecutionDirection(TOVI_DIRECTION_FORWARD) != TOVI_SUCCESS) {
         ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_ERROR,
                    "Problem resetting the exec direction to forward.");
         return false;
      }
      ILibSignalPlugin(ILIB_SIGNAL_BEGINNING_OF_PROCESS, ILIB_WM_SIGNAL, 0);
      return true;
   }
   if (!thread->singleStep) {
      ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_INFO, "Continue");
      return go("ASSERT: TOVI_ExecContinue(0) failed with return %d.");
   }
   ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_INFO, "Single step %s.",
              forward ? "forward" : "reverse");
   // singleStep stays set during a forward step, so Swallow can repeat the step if a hidden event
   // comes first. AdjustException clears it when the single step arrives.
   if (forward) {
      ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_INFO, "Single Step");
      int result = TOVI_ExecStep(0);
      if (result != TOVI_SUCCESS) {
         ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_ERROR,
                    "ASSERT: TOVI_ExecStep(0) failed with return %d.", result);
         return false;
      }
      return true;
   }
   // Backwards the guest is not moved here. The request counts as done, and a single step at the
   // thread's present EIP is queued for the next wait.
   thread->singleStep = false;
   ILibGenerateFakeSingleStep(thread->nativeId);
   return true;
}

}  // namespace

// False means either an unknown process or a cancel in progress; the second is logged. The lookup
// runs between ILibSyncBegin and ILibSyncEnd, which must stay paired.
bool
ILibIsDebuggeeId(const char *function, uint32_t processId)
{
   if (!ILibSyncBegin()) {
      ILIB_LOGAS(function, ILIB_LOG_ERROR, "Failing %s because a cancel is going on.", function);
      return false;
   }
   bool known = ILibProcess_LookupById(processId) != nullptr;
   ILibSyncEnd();
   return known;
}

namespace {

// An empty optional means that the library does not answer the call, because it is inactive or the
// process is not its own. For its own debuggee it answers with a failure and error 50. The text in
// unexpected must take one number, the process id.
std::optional<PlatBool>
DebugActive(const char *name, const char *unexpected, uint32_t processId)
{
   if (!ILibIsActive() || !ILibIsDebuggeeId(name, processId)) {
      return std::nullopt;
   }
   ILIB_LOGAS(name, ILIB_LOG_ERROR, unexpected, processId);
   PlatError_SetLast(kNotSupported);
   return 0;
}

// The table is indexed by the Win32 event code, 1 to 9, so its order must not change. Code 0 and
// codes above 9 give "Unknown".
const char *
EventName(uint32_t code)
{
   static const char *const kNames[] = {"Unknown",     "Exception", "Create Thread",
                                        "Create Process", "Exit Thread", "Exit Process",
                                        "Load Dll",    "Unload Dll", "Output Debug String",
                                        "RIP"};
   return code <= 9 ? kNames[code] : kNames[0];
}

const char *
ExceptionName(uint32_t code)
{
   static const struct {
      uint32_t code;
      const char *name;
   } kNames[] = {
      {0x40010005, "Control-C"},
      {0x80000002, "Misalignment"},
      {0x80000003, "Breakpoint"},
      {0x80000004, "Single Step"},
      {0xC0000005, "Access Violation"},
      {0xC0000006, "Page Load Error"},
      {0xC000001D, "Illegal Instruction"},
      {0xC0000025, "Noncontinuable"},
      {0xC0000026, "Invalid Disposition"},
      {0xC000008C, "Array Bounds Exceeded"},
      {0xC000008D, "Denormal Operand"},
      {0xC000008E, "Floating Divide By Zero"},
      {0xC000008F, "Floating Inexact Result"},
      {0xC0000090, "Floating Invalid Operation"},
      {0xC0000091, "Floating Overflow"},
      {0xC0000092, "Floating Stack Check"},
      {0xC0000093, "Floating Underflow"},
      {0xC0000094, "Integer Divide By Zero"},
      {0xC0000095, "Integer Overflow"},
      {0xC0000096, "Instruction Not Allowed"},
      {0xC00000FD, "Stack Overflow"},
   };
   for (const auto &n : kNames) {
      if (n.code == code) {
         return n.name;
      }
   }
   // Codes outside the table, such as the thread-naming one, end here; the log prints the number
   // next to the name.
   return "Unknown";
}

// Index 0 is the event's own record, and higher numbers are the records nested in it. The
// parameters are logged by count, not by value.
void
ILibLogExceptionRecord(uint32_t index, const EXCEPTION_RECORD *record)
{
   ILIB_LOGAS("ILib_LogDebugEvent", ILIB_LOG_INFO,
              "Exception %u: Type: %s (code: 0x%x), flags: %u, addr: 0x%08x, num params: %u.",
              index, ExceptionName(record->ExceptionCode), record->ExceptionCode,
              record->ExceptionFlags, record->ExceptionAddress, record->NumberParameters);
}

/* The nested records the native event cannot carry: numbered on from 1, six records in all. */
void
LogNestedRecords(const RDebugCommEvent *raw)
{
   uint32_t index = 1;
   // The bound on index also ends a chain that leads back to itself: at most five nested records,
   // 1 to 5, follow record 0.
   for (const RDebugCommExceptionRecord *r = raw->u.exception.record.nested;
        r != nullptr && index < 6; r = r->nested, index++) {
      EXCEPTION_RECORD record;
      memset(&record, 0, sizeof record);
      record.ExceptionCode = r->exceptionCode;
      record.ExceptionFlags = r->exceptionFlags;
      record.ExceptionAddress = (uint32_t)r->exceptionAddress;
      record.NumberParameters = r->numberParameters;
      ILibLogExceptionRecord(index, &record);
   }
}

}  // namespace

void
ILib_LogDebugEvent(const DEBUG_EVENT *e)
{
   const char *name = "ILib_LogDebugEvent";
   ILIB_LOGAS(name, ILIB_LOG_INFO, "Event type: %s (code: %u), pid: %u, tid: %u.",
              EventName(e->dwDebugEventCode), e->dwDebugEventCode, e->dwProcessId, e->dwThreadId);
   // The code selects the member of the union that is valid, so it has to be tested before any of
   // them is read.
   switch (e->dwDebugEventCode) {
   case EXCEPTION_DEBUG_EVENT:
      ILIB_LOGAS(name, ILIB_LOG_INFO, "First chance: %u.", e->u.Exception.dwFirstChance);
      /* The nested records stay in the library's heap: the native record has none. */
      ILibLogExceptionRecord(0, &e->u.Exception.ExceptionRecord);
      break;
   case CREATE_THREAD_DEBUG_EVENT:
      ILIB_LOGAS(name, ILIB_LOG_INFO, "Thread handle: 0x%x, TLS base: 0x%08x, start addr: 0x%08x.",
                 e->u.CreateThread.hThread, e->u.CreateThread.lpThreadLocalBase,
                 e->u.CreateThread.lpStartAddress);
      break;
   case CREATE_PROCESS_DEBUG_EVENT: {
      const CREATE_PROCESS_DEBUG_INFO &p = e->u.CreateProcessInfo;
      ILIB_LOGAS(name, ILIB_LOG_INFO,
                 "File handle: 0x%x, process handle: 0x%x, thread handle: 0x%x, image base: "
                 "0x%08x, file offset: %u info len: %u, TLS base: 0x%08x, start addr: 0x%08x, "
                 "image name addr: 0x%08x, unicode: %u.",
                 p.hFile, p.hProcess, p.hThread, p.lpBaseOfImage, p.dwDebugInfoFileOffset,
                 p.nDebugInfoSize, p.lpThreadLocalBase, p.lpStartAddress, p.lpImageName,
                 p.fUnicode);
      break;
   }
   case EXIT_THREAD_DEBUG_EVENT:
   case EXIT_PROCESS_DEBUG_EVENT:
      // One read serves both cases, since the thread and process exit structures each consist of
      // just the exit code.
      ILIB_LOGAS(name, ILIB_LOG_INFO, "Exit code: %u.", e->u.ExitThread.dwExitCode);
      break;
   case LOAD_DLL_DEBUG_EVENT: {
      const LOAD_DLL_DEBUG_INFO &l = e->u.LoadDll;
      ILIB_LOGAS(name, ILIB_LOG_INFO,
                 "File handle: 0x%x, image base: 0x%08x, file offset: %u info len: %u, image "
                 "name addr: 0x%08x, unicode: %u.",
                 l.hFile, l.lpBaseOfDll, l.dwDebugInfoFileOffset, l.nDebugInfoSize,
                 l.lpImageName, l.fUnicode);
      break;
   }
   case UNLOAD_DLL_DEBUG_EVENT:
      ILIB_LOGAS(name, ILIB_LOG_INFO, "Image base: 0x%08x.", e->u.UnloadDll.lpBaseOfDll);
      break;
   case OUTPUT_DEBUG_STRING_EVENT:
      ILIB_LOGAS(name, ILIB_LOG_INFO, "String addr: 0x%08x, unicode: %u, string len: %u.",
                 e->u.DebugString.lpDebugStringData, e->u.DebugString.fUnicode,
                 e->u.DebugString.nDebugStringLength);
      break;
   case RIP_EVENT:
      ILIB_LOGAS(name, ILIB_LOG_INFO, "Error: %u, type: %u.", e->u.RipInfo.dwError,
                 e->u.RipInfo.dwType);
      break;
   default:
      break;
   }
}

// Tells whether the debugger will probably stop and look at the stacks. Delivery uses it to decide
// if reading them is worth the cost.
bool
ILibLikelyToBreak(const DEBUG_EVENT *event)
{
   switch (event->dwDebugEventCode) {
   case CREATE_THREAD_DEBUG_EVENT:
   case EXIT_THREAD_DEBUG_EVENT:
   case UNLOAD_DLL_DEBUG_EVENT:
   case OUTPUT_DEBUG_STRING_EVENT:
      return false;
   case LOAD_DLL_DEBUG_EVENT:
      // The load that brings the count to 2 is followed by the loader breakpoint, so the guest
      // stands still from here on.
      return ILibGet().dllLoads == 2;
   default:
      // Covers exceptions other than thread naming, and also process creation, process exit and
      // RIP events, for which IsThreadNaming is false.
      return !IsThreadNaming(event);
   }
}

// Queues a single step at the thread's current EIP; the caller or the next wait delivers it.
// Failures are only logged: the event is made in any case, with address 0 if EIP could not be
// read, and the result is true.
bool
ILibGenerateFakeSingleStep(uint32_t threadId)
{
   uint64_t xip = 0;
   // Must come before the register read, which has no thread argument and uses the current thread.
   if (TOVI_SetTid(threadId) != TOVI_SUCCESS) {
      ILIB_LOG(ILIB_LOG_ERROR, "Problem Setting current thread to %u.", threadId);
   }
   if (TOVI_ReadRegister(TOVI_REG_EIP, &xip) != TOVI_SUCCESS) {
      ILIB_LOG(ILIB_LOG_ERROR, "Problem getting xip.");
      xip = 0;
   }
   ILibState &s = ILibGet();
   // There is one slot, so a new event replaces one that was not delivered. The zeroed allocation
   // leaves the fields not set below at 0, among them the parameter count.
   free(s.pendingEvent);
   s.pendingEvent = (DEBUG_EVENT *)calloc(1, sizeof(DEBUG_EVENT));
   DEBUG_EVENT *e = s.pendingEvent;
   e->dwDebugEventCode = EXCEPTION_DEBUG_EVENT;
   e->dwProcessId = CurrentId();
   e->dwThreadId = threadId;
   e->u.Exception.ExceptionRecord.ExceptionCode = EXCEPTION_SINGLE_STEP;
   e->u.Exception.ExceptionRecord.ExceptionAddress = (uint32_t)xip;
   e->u.Exception.dwFirstChance = 1;
   return true;
}

bool
ILibGenerateLoaderBreakpoint(void)
{
   uint64_t address = 0;
   // Fetched before the slot is touched, so a failure leaves an event that is already pending as
   // it was.
   if (TOVI_GetLoaderBreakpointXIP(&address) != TOVI_SUCCESS) {
      ILIB_LOG(ILIB_LOG_ERROR, "Problem getting loader breakpoint xip.");
      return false;
   }
   ILibState &s = ILibGet();
   ILibProcess *process = Current();
   free(s.pendingEvent);
   s.pendingEvent = (DEBUG_EVENT *)calloc(1, sizeof(DEBUG_EVENT));
   DEBUG_EVENT *e = s.pendingEvent;
   e->dwDebugEventCode = EXCEPTION_DEBUG_EVENT;
   e->dwProcessId = CurrentId();
   e->dwThreadId = process != nullptr && process->mainThread != nullptr ? process->mainThread->id
                                                                        : 0;
   EXCEPTION_RECORD &r = e->u.Exception.ExceptionRecord;
   r.ExceptionCode = EXCEPTION_BREAKPOINT;
   r.ExceptionAddress = (uint32_t)address;
   r.NumberParameters = 3;
   r.ExceptionInformation[0] = 0;
   r.ExceptionInformation[1] = 0;
   r.ExceptionInformation[2] = 1;
   e->u.Exception.dwFirstChance = 1;
   return true;
}

// Drops both queued events undelivered and forgets the last thread. The DLL count is not reset
// here.
void
ILibDebugEventReset(void)
{
   ILibState &s = ILibGet();
   free(s.pendingEvent);
   s.pendingEvent = nullptr;
   free(s.pendingExit);
   s.pendingExit = nullptr;
   s.stopped = false;
   s.lastThread = 0;
}

bool
ILibHasPendingExit(void)
{
   return ILibGet().pendingExit != nullptr;
}

// Returns the number of bytes read, which may be less than length, or -1 on failure. Delivery
// passes it as the reader for the thread stacks.
int32_t
ILibReadGuestMemory(uint32_t address, void *buffer, uint32_t length)
{
   uint32_t got = 0;
   int result = TOVIWinReadMemory(3, address, length, buffer, &got);
   return result == TOVI_SUCCESS ? (int32_t)got : -1;
}

/* ---- The serving halves ---- */

std::optional<PlatBool>
ILibServe_WaitForDebugEvent(DEBUG_EVENT *event, uint32_t milliseconds)
{
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   ILibState &s = ILibGet();
   // Served without ILibSyncBegin, so the exit event of a terminated process still gets through
   // while a cancel is going on.
   if (s.pendingExit != nullptr) {
      return WaitForDebugEvent(event, milliseconds) ? 1 : 0;
   }
   if (!ILibSyncBegin()) {
      ILIB_LOGAS("ILib_WaitForDebugEvent", ILIB_LOG_ERROR,
                 "Failing ILib_WaitForDebugEvent because a cancel is going on.");
      Pause(milliseconds);
      // A cancel looks like an ordinary time-out, so the debugger keeps polling and does not give
      // up.
      PlatError_SetLast(kTimeout);
      return 0;
   }
   bool delivered = WaitForDebugEvent(event, milliseconds);
   // Saved first, because ILibSyncEnd may change the last error, and set again after it. A
   // delivered event reports 0.
   uint32_t error = PlatError_GetLast();
   ILibSyncEnd();
   PlatError_SetLast(delivered ? 0 : error);
   return delivered ? 1 : 0;
}

// The process id and the continue status are ignored: whether or not the debugger says it handled
// an exception, the guest goes on in the same way.
std::optional<PlatBool>
ILibServe_ContinueDebugEvent(uint32_t, uint32_t threadId, uint32_t)
{
   if (!ILibIsActive()) {
      return std::nullopt;
   }
   if (!ILibSyncBegin()) {
      ILIB_LOGAS("ILib_ContinueDebugEvent", ILIB_LOG_ERROR,
                 "Failing ILib_ContinueDebugEvent because a cancel is going on.");
      PlatError_SetLast(0);
      return 0;
   }
   bool ok = ContinueDebugEvent(threadId);
   ILibSyncEnd();
   // Set after ILibSyncEnd, so that nothing in between can replace it.
   if (!ok) {
      PlatError_SetLast(0);
   }
   return ok ? 1 : 0;
}

std::optional<PlatBool>
ILibServe_DebugActiveProcess(uint32_t processId)
{
   return DebugActive("ILib_DebugActiveProcess", "Unexpected and unimplemented DebugActiveProcess(0x%x)",
                      processId);
}

std::optional<PlatBool>
ILibServe_DebugActiveProcessStop(uint32_t processId)
{
   return DebugActive("ILib_DebugActiveProcessStop",
                      "Unexpected and uniplemented DebugActiveProcessStop(0x%x)", processId);
}
