/*
 * vthreadVm.cpp --
 *
 *    The VM process's additions to the thread table: claims of fixed ids
 *    and their reservation, the watched flag, a per-thread exit function,
 *    priorities that follow counted requests (clamped into a process-wide
 *    range when one is set), stack sizes by thread kind, and the start of
 *    a thread that the authorization service is told about.
 *
 *    The request counts and the priority of an entry are changed only by
 *    the thread itself or by the main loop for the thread it accounts;
 *    they are not locked. Claims are compare-and-swaps.
 */
#include "thread/vthread.h"
#include "thread/vthreadInt.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platThread.h"
#include "user/msg.h"
#include "win32auth/win32auth.h"

namespace {

/* The first id a reservation hands out (0-3 are fixed; 3 is the main thread). */
enum { VTHREAD_FIRST_RESERVED = 4 };

enum : size_t {
   VTHREAD_PAGE = 4096,
   VTHREAD_LARGE_STACK = 512 * VTHREAD_PAGE,
   VTHREAD_SMALL_STACK = 256 * VTHREAD_PAGE,
};

/* Index of the three request counts among the scheduling words. */
enum {
   VTHREAD_SCHED_BUSY = 0,
   VTHREAD_SCHED_HIGH = 1,
   VTHREAD_SCHED_CRITICAL = 2,
};

std::atomic<int> vthreadUsedIds{VTHREAD_FIRST_RESERVED};

struct {
   std::atomic<bool> set{false};
   std::atomic<int> minimum{0};
   std::atomic<int> maximum{0};
} vthreadRange;

VThreadEntry *
VThreadEntryOrDie(VThreadID id)
{
   VThreadEntry *e = VThreadGetEntry(id);
   if (e == nullptr) {
      NOT_REACHED();
   }
   return e;
}

int32_t
VThreadAdd(std::atomic<uint32_t> &word, int32_t delta)
{
   int32_t value = static_cast<int32_t>(word.load()) + delta;
   word.store(static_cast<uint32_t>(value));
   return value;
}

/* The priority the counts ask for. */
int
VThreadWantedPriority(int32_t busy, int32_t high, int32_t critical)
{
   if (busy <= 0) {
      return PLAT_THREAD_PRIORITY_NORMAL;
   }
   if (critical >= 1) {
      return PLAT_THREAD_PRIORITY_TIME_CRITICAL;
   }
   if (high >= 1) {
      return PLAT_THREAD_PRIORITY_HIGHEST;
   }
   return PLAT_THREAD_PRIORITY_ABOVE_NORMAL;
}

/* Tells the authorization service about a new thread (when the process uses it). */
void
VThreadNotifyAuthService(uint32_t nativeId)
{
   if (!Win32Auth_UseAuthService()) {
      return;
   }
   char *error = nullptr;
   if (!Win32Auth_NotifyThread(nativeId, &error)) {
      Log_Message("VTHREAD: the authorization service was not told of thread %u: %s\n",
                  nativeId, error != nullptr ? error : "");
   }
   free(error);
}

}  // namespace

void
VThread_Claim(VThreadID id)
{
   VThreadEntry *e = VThreadEntryOrDie(id);
   uint32_t expected = VTHREAD_STATE_FREE;
   if (!e->state.compare_exchange_strong(expected, VTHREAD_STATE_IN_USE)) {
      NOT_REACHED();
   }
}

void
VThread_SetStateByte(VThreadID id, uint8_t value)
{
   VThreadEntryOrDie(id)->watched = value;
}

void
VThread_SetExitFunction(VThreadExitFn fn)
{
   VThreadEntry *e = VThreadGetEntry(VThread_GetCurrentId());
   ASSERT_BUG(25687, e != nullptr);
   if (fn != nullptr && e->exitHook.load() != nullptr) {
      NOT_IMPLEMENTED();
   }
   e->exitHook = fn;
}

void
VThread_ReserveIds(int n)
{
   if (VThread_GetCurrentId() != 0) {
      NOT_IMPLEMENTED();
   }
   int used = vthreadUsedIds.load();
   for (VThreadID id = VTHREAD_FIRST_RESERVED; id < used; id++) {
      if (VThread_IsInUse(id)) {
         VThread_FreeId(id);
      }
   }
   for (VThreadID id = VTHREAD_FIRST_RESERVED; id < n + VTHREAD_FIRST_RESERVED; id++) {
      VThread_Claim(id);
   }
   vthreadUsedIds = n + VTHREAD_FIRST_RESERVED;
}

void
VThread_SetPriorityRange(bool set, int minimum, int maximum)
{
   vthreadRange.minimum = minimum;
   vthreadRange.maximum = maximum;
   vthreadRange.set = set;
}

void
VThread_SetPriority(VThreadID id, int priority)
{
   VThreadEntry *e = VThreadEntryOrDie(id);
   if (vthreadRange.set) {
      priority = std::max(vthreadRange.minimum.load(), std::min(vthreadRange.maximum.load(),
                                                                priority));
   }
   e->sched[VTHREAD_SCHED_PRIORITY] = static_cast<uint32_t>(priority);
   if (!PlatThread_SetPriority(e->nativeHandle, priority)) {
      uint32_t error = PlatError_GetLast();
      Log_Message("VTHREAD: cannot set the priority of thread %d to %d: %s\n", id, priority,
                  Err_LastErrorText());
      PlatError_SetLast(error);
   }
}

int
VThread_GetPriority(VThreadID id)
{
   return static_cast<int>(VThreadEntryOrDie(id)->sched[VTHREAD_SCHED_PRIORITY].load());
}

void
VThread_AddTimes(VThreadID id, int32_t busy, int32_t high, int32_t critical)
{
   VThreadEntry *e = VThreadEntryOrDie(id);
   int32_t b = VThreadAdd(e->sched[VTHREAD_SCHED_BUSY], busy);
   int32_t h = VThreadAdd(e->sched[VTHREAD_SCHED_HIGH], high);
   int32_t c = VThreadAdd(e->sched[VTHREAD_SCHED_CRITICAL], critical);
   int wanted = VThreadWantedPriority(b, h, c);
   if (wanted != static_cast<int>(e->sched[VTHREAD_SCHED_PRIORITY].load())) {
      VThread_SetPriority(id, wanted);
   }
}

size_t
VThread_StackSizeForKind(int kind)
{
   size_t size = kind == 0 || kind == 1 || kind == 3 ? VTHREAD_LARGE_STACK : VTHREAD_SMALL_STACK;
   Log_Message("VTHREAD: stack of thread kind %d: %zu bytes\n", kind, size);
   return size;
}

bool
VThread_StartNativeThread(const VThreadStartInfo *start)
{
   return VThreadCreate(start->fn, start->arg, start->id, start->name,
                        VThread_StackSizeForKind(start->kind), VThreadNotifyAuthService) !=
          VTHREAD_INVALID_ID;
}
