/*
 * toviStateTracker.cpp --
 *
 *    The open-object state tracker (see toviStateTracker.h). What one
 *    object's node delivers:
 *
 *      incoming   direction  counts (open/close)   delivered
 *      creation   forward    new node, 1/0         creation form
 *      exit       forward    1/1, exit recorded    exit form
 *      exit       reverse    1/0                   creation form (new handle)
 *      creation   reverse    0/0, node freed       exit form
 *
 *    A node lives from its object's first forward creation until
 *    execution is taken back past that creation, however often its exit
 *    is crossed in between.
 */

#include "lib/tovi/toviStateTracker.h"

#include <cstdlib>
#include <cstring>

#include "lib/tovi/iLibFrame.h"

namespace {

// Live nodes of all three handler sets share this doubly linked list, newest first. The head is
// the one node whose prev is null.
STNode *stHead = nullptr;

// Leaves the node's own links as they were, so it must be freed or relinked afterwards.
void
Unlink(STNode *node)
{
   if (node->prev != nullptr) {
      node->prev->next = node->next;
   } else {
      stHead = node->next;
   }
   if (node->next != nullptr) {
      node->next->prev = node->prev;
   }
}

// The order matters: unlinking needs the links and releasing needs handlers and object, all of
// which the memset wipes.
void
FreeNode(STNode *node)
{
   Unlink(node);
   node->handlers->release(node->object);
   memset(node, 0, sizeof *node);
   free(node);
}

// Callers adjust the counts first, so the form follows the state after the event: 1/0 gives 0 < 1
// and opens, while 1/1 and 0/0 both close. Handlers receive the stored creation event, not the
// incoming one.
int
Translate(STNode *node, DEBUG_EVENT *out)
{
   if (node->closeCount < node->openCount) {
      return node->handlers->translateOpen(&node->event, node->object, out);
   }
   return node->handlers->translateClose(&node->event, node->object, out);
}

/* ---- The thread set ---- */

void *
ThreadMake(ILibProcess *process)
{
   // The zero fill matters: a null thread means nothing is open yet, and exit code 0 is reported
   // if the creation is undone before any exit was crossed.
   STThreadObject *object = (STThreadObject *)calloc(1, sizeof *object);
   if (object == nullptr) {
      abort();
   }
   object->process = process;
   return object;
}

void
ThreadRelease(void *o)
{
   STThreadObject *object = (STThreadObject *)o;
   // Still set only if the node is dropped while its thread is open, as ST_Reset can do.
   // ThreadClose nulls the field, so a thread is not put twice.
   if (object->thread != nullptr) {
      ILibThread_MarkExited(object->thread, 0);
      ILibThread_Put(object->thread);
   }
   memset(object, 0, sizeof *object);
   free(object);
}

int
ThreadMatch(const DEBUG_EVENT *tracked, const DEBUG_EVENT *incoming)
{
   // The list mixes sets, so the tracked code is tested first. An incoming creation also matches,
   // because crossing a creation in reverse looks up the node with that same event.
   return tracked->dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT &&
          (incoming->dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT ||
           incoming->dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT) &&
          tracked->dwProcessId == incoming->dwProcessId &&
          tracked->dwThreadId == incoming->dwThreadId;
}

int
ThreadUpdate(void *o, const DEBUG_EVENT *incoming)
{
   // Runs before Translate on a forward exit, so ThreadClose already reports the new code.
   if (incoming->dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT) {
      ((STThreadObject *)o)->exitCode = incoming->u.ExitThread.dwExitCode;
   }
   return 0;
}

uint32_t
ProcessId(const ILibProcess *process)
{
   return process != nullptr ? process->id : 0;
}

// Runs on a forward creation and again when an exit is crossed in reverse. Each run makes a fresh
// ILibThread, the earlier one having been put by ThreadClose.
int
ThreadOpen(const DEBUG_EVENT *tracked, void *o, DEBUG_EVENT *out)
{
   STThreadObject *object = (STThreadObject *)o;
   ILibThread *thread = ILibThread_New(tracked->dwThreadId);
   object->thread = thread;
   out->dwDebugEventCode = CREATE_THREAD_DEBUG_EVENT;
   out->dwProcessId = ProcessId(object->process);
   // Without a thread object, dwThreadId keeps the incoming id that ST_EventOpen or ST_EventClose
   // stored in out.
   if (thread == nullptr) {
      out->u.CreateThread.hThread = 0;
   } else {
      out->dwThreadId = thread->id;
      thread->eventHandle = ILibThread_NewHandle(thread);
      out->u.CreateThread.hThread = thread->eventHandle;
   }
   out->u.CreateThread.lpThreadLocalBase = tracked->u.CreateThread.lpThreadLocalBase;
   out->u.CreateThread.lpStartAddress = tracked->u.CreateThread.lpStartAddress;
   return 0;
}

int
ThreadClose(const DEBUG_EVENT *, void *o, DEBUG_EVENT *out)
{
   STThreadObject *object = (STThreadObject *)o;
   ILibThread *thread = object->thread;
   out->dwDebugEventCode = EXIT_THREAD_DEBUG_EVENT;
   out->dwProcessId = ProcessId(object->process);
   out->u.ExitThread.dwExitCode = object->exitCode;
   if (thread != nullptr) {
      out->dwThreadId = thread->id;
      // The handle is taken out of the thread before it is closed, so the thread no longer holds
      // it by then. The put comes last because the steps above still use the thread.
      PlatHandle given = thread->eventHandle;
      thread->eventHandle = 0;
      ILibThread_MarkExited(thread, object->exitCode);
      if (given != 0) {
         ILibHandle_Close(given);
      }
      ILibThread_Put(thread);
      // Undoing a creation frees the node right after this call, and ThreadRelease then finds
      // nothing left to put.
      object->thread = nullptr;
   }
   return 0;
}

/* ---- The DLL set ---- */

struct STDllObject {
   // Not released by DllRelease. When null, events carry process id 0.
   ILibProcess *process;
};

void *
DllMake(ILibProcess *process)
{
   STDllObject *object = (STDllObject *)calloc(1, sizeof *object);
   if (object == nullptr) {
      abort();
   }
   object->process = process;
   return object;
}

void
DllRelease(void *o)
{
   memset(o, 0, sizeof(STDllObject));
   free(o);
}

// Process and base address identify a DLL; the thread id is ignored, since one thread may unload
// what another loaded.
int
DllMatch(const DEBUG_EVENT *tracked, const DEBUG_EVENT *incoming)
{
   if (tracked->dwDebugEventCode != LOAD_DLL_DEBUG_EVENT ||
       tracked->dwProcessId != incoming->dwProcessId) {
      return 0;
   }
   // The event code decides which union member holds the base address, so it is checked before
   // either is read.
   if (incoming->dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      return incoming->u.LoadDll.lpBaseOfDll == tracked->u.LoadDll.lpBaseOfDll;
   }
   return incoming->dwDebugEventCode == UNLOAD_DLL_DEBUG_EVENT &&
          incoming->u.UnloadDll.lpBaseOfDll == tracked->u.LoadDll.lpBaseOfDll;
}

int
DllUpdate(void *, const DEBUG_EVENT *)
{
   return 0;
}

/* The debugger's id of the thread that reports the event (its own id when unknown). */
void
DllThread(DEBUG_EVENT *out)
{
   // Expects out->dwThreadId to hold the incoming native id already.
   ILibThread *thread = ILibThread_LookupByNativeId(out->dwThreadId);
   if (thread != nullptr) {
      out->dwThreadId = thread->id;
   }
}

int
DllOpen(const DEBUG_EVENT *tracked, void *o, DEBUG_EVENT *out)
{
   DllThread(out);
   out->dwDebugEventCode = LOAD_DLL_DEBUG_EVENT;
   out->dwProcessId = ProcessId(((STDllObject *)o)->process);
   // The tracked file handle is not passed on; the receiver gets 0.
   out->u.LoadDll.hFile = 0;
   out->u.LoadDll.lpBaseOfDll = tracked->u.LoadDll.lpBaseOfDll;
   out->u.LoadDll.dwDebugInfoFileOffset = tracked->u.LoadDll.dwDebugInfoFileOffset;
   out->u.LoadDll.nDebugInfoSize = tracked->u.LoadDll.nDebugInfoSize;
   out->u.LoadDll.lpImageName = tracked->u.LoadDll.lpImageName;
   out->u.LoadDll.fUnicode = tracked->u.LoadDll.fUnicode;
   return 0;
}

int
DllClose(const DEBUG_EVENT *tracked, void *o, DEBUG_EVENT *out)
{
   DllThread(out);
   out->dwDebugEventCode = UNLOAD_DLL_DEBUG_EVENT;
   out->dwProcessId = ProcessId(((STDllObject *)o)->process);
   // The base comes from the tracked load, as the incoming event may itself be a load being
   // undone.
   out->u.UnloadDll.lpBaseOfDll = tracked->u.LoadDll.lpBaseOfDll;
   return 0;
}

/* ---- The process set: the process objects' own handlers ---- */

void *
ProcessMake(ILibProcess *process)
{
   return ILibProcessHandler_New(process);
}

void
ProcessRelease(void *o)
{
   ILibProcessHandler_Free((ILibProcessTracked *)o);
}

int
ProcessMatch(const DEBUG_EVENT *tracked, const DEBUG_EVENT *incoming)
{
   // Reduced to exactly 1 because ST_FindNode accepts no other value as a match.
   return ILibProcessHandler_Match(tracked, incoming) ? 1 : 0;
}

int
ProcessUpdate(void *o, const DEBUG_EVENT *incoming)
{
   ILibProcessHandler_Update((ILibProcessTracked *)o, incoming);
   return 0;
}

int
ProcessOpen(const DEBUG_EVENT *tracked, void *o, DEBUG_EVENT *out)
{
   return ILibProcessHandler_TranslateOpen(tracked, (ILibProcessTracked *)o, out);
}

int
ProcessClose(const DEBUG_EVENT *tracked, void *o, DEBUG_EVENT *out)
{
   return ILibProcessHandler_TranslateClose(tracked, (ILibProcessTracked *)o, out);
}

}  // namespace

// Initialised by position: open, close, match, update, make, release. The entries must keep the
// field order of STHandlerSet.
const STHandlerSet stProcessHandlers = {ProcessOpen,  ProcessClose, ProcessMatch,
                                        ProcessUpdate, ProcessMake, ProcessRelease};
const STHandlerSet stThreadHandlers = {ThreadOpen,   ThreadClose, ThreadMatch,
                                       ThreadUpdate, ThreadMake,  ThreadRelease};
const STHandlerSet stDllHandlers = {DllOpen, DllClose, DllMatch, DllUpdate, DllMake, DllRelease};

// Closed nodes stay listed, so a reused thread id or DLL base can match several. Newest first
// picks the right one: load A, unload A, load B at the same base, and an unload finds B. Going
// back past B's load frees its node, and A is found again.
STNode *
ST_FindNode(int (*match)(const DEBUG_EVENT *, const DEBUG_EVENT *), const DEBUG_EVENT *incoming)
{
   for (STNode *node = stHead; node != nullptr; node = node->next) {
      if (match(&node->event, incoming) == 1) {
         return node;
      }
   }
   return nullptr;
}

// Returns 1 with out untouched if a reverse creation matches no node, otherwise the handler's
// result.
int
ST_EventOpen(const DEBUG_EVENT *incoming, const STHandlerSet *handlers, int direction,
             ILibProcess *process, DEBUG_EVENT *out)
{
   STNode *node;
   if (direction == 1) {
      node = (STNode *)calloc(1, sizeof *node);
      if (node == nullptr) {
         abort();
      }
      node->handlers = handlers;
      // The struct is copied, but pointers inside it, such as lpImageName, still refer to the same
      // memory.
      node->event = *incoming;
      node->object = handlers->make(process);
      node->next = stHead;
      if (stHead != nullptr) {
         stHead->prev = node;
      }
      stHead = node;
      node->openCount++;
   } else {
      node = ST_FindNode(handlers->match, incoming);
      if (node == nullptr) {
         ILIB_LOG(ILIB_LOG_ERROR, "unable to match incoming event (%d, %d, %d)",
                  incoming->dwDebugEventCode, incoming->dwProcessId, incoming->dwThreadId);
         return 1;
      }
      node->openCount--;
   }
   // Set before Translate, since handlers read this id or replace it with the debugger's own.
   out->dwThreadId = incoming->dwThreadId;
   int result = Translate(node, out);
   // Checked after Translate, which still needs the node and its object.
   if (node->openCount == 0 && node->closeCount == 0) {
      FreeNode(node);
   }
   return result;
}

// Never frees the node: a closed object must remain so that going back over its exit can reopen
// it.
int
ST_EventClose(const DEBUG_EVENT *incoming, const STHandlerSet *handlers, int direction,
              ILibProcess *, DEBUG_EVENT *out)
{
   STNode *node = ST_FindNode(handlers->match, incoming);
   if (node == nullptr) {
      ILIB_LOG(ILIB_LOG_ERROR, "unable to match incoming event (%d, %d, %d)",
               incoming->dwDebugEventCode, incoming->dwProcessId, incoming->dwThreadId);
      return 1;
   }
   if (direction == 1) {
      handlers->update(node->object, incoming);
      node->closeCount++;
   } else {
      node->closeCount--;
   }
   out->dwThreadId = incoming->dwThreadId;
   return Translate(node, out);
}

// Delivers no events. Each FreeNode moves stHead on through Unlink, which ends the loop.
void
ST_Reset(void)
{
   while (stHead != nullptr) {
      FreeNode(stHead);
   }
}

int
ST_Init(void)
{
   ILibHandle_Init();
   ILibThread_Init();
   ILibProcess_Init();
   return 0;
}
