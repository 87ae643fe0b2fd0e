/*
 * guestCpu.cpp --
 *
 *    The calling virtual CPU's registers over the thread's register file,
 *    and the guest phase word (contract in guestCpu.h).
 */
#include "qor/deviceCore/guestCpu.h"

#include <atomic>
#include <vector>

#include "qor/deviceCore/devGuestMem.h"
#include "qor/qorRunState.h"

namespace {

// Answers register queries from the calling thread's register file, which GuestReg_GetFile returns
// as null when there is none; the queries here then yield zeros or a refusal. The guest phase is
// atomic, whereas the replay callbacks are a plain list for one thread.
std::atomic<int32_t> guestPhase{0};
std::vector<ReplayCallbackFn> replayCallbacks;   // the device thread's

}  // namespace

uint32_t
GuestCpu_GetReg(int n)
{
   return GuestReg_Get(n);
}

void
GuestCpu_SetReg(int n, uint32_t value)
{
   GuestReg_Set(n, value);
}

// Every value of which other than GUESTCPU_IDTR selects the GDTR.
void
GuestCpu_GetDescTableReg(int which, uint32_t *base, uint16_t *limit)
{
   const GuestRegFile *f = GuestReg_GetFile();
   if (f == nullptr) {
      *base = 0;
      *limit = 0;
   } else if (which == GUESTCPU_IDTR) {
      *base = f->idtrBase;
      *limit = f->idtrLimit;
   } else {
      *base = f->gdtrBase;
      *limit = f->gdtrLimit;
   }
}

uint16_t
GuestCpu_GetSegSelector(int seg)
{
   const GuestRegFile *f = GuestReg_GetFile();
   return f == nullptr || seg < 0 || seg >= GUESTREG_COUNT ? 0 : f->selectors[seg];
}

bool
GuestCpu_CallerAllowed(void)
{
   const GuestRegFile *f = GuestReg_GetFile();
   // Without a register file the privilege level is unknown, so the answer is no.
   return f != nullptr && f->cpl == 0;
}

void
Main_SetGuestPhase(int32_t phase)
{
   guestPhase.store(phase);
}

int32_t
Main_GetGuestPhase(void)
{
   return guestPhase.load();
}

void
Replay_RegisterCallback(ReplayCallbackFn fn)
{
   if (fn != nullptr) {
      replayCallbacks.push_back(fn);
   }
}

void
Replay_RunCallbacks(void)
{
   std::vector<ReplayCallbackFn> due;
   // Emptying the list before the calls makes each registration run once; a callback that
   // registers another adds it for the next run, not to the list being walked.
   due.swap(replayCallbacks);
   for (ReplayCallbackFn fn : due) {
      fn();
   }
}

uint32_t
Replay_GetState(void)
{
   const VMMain *vm = Main_GetVMMain();
   return vm == nullptr ? 0 : vm->replayFlags & MAIN_REPLAY_STATE_MASK;
}
