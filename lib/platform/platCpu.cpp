/*
 * platCpu.cpp --
 *
 *    CPUID, the guarded call and the backdoor port read (see platCpu.h).
 *
 *    The guard: a per-thread jump buffer and flag; the process's handlers
 *    for the three fault signals are replaced for the length of the call
 *    (under one mutex, so guarded calls do not interleave) and put back
 *    after it. A fault on a thread that is not inside a guarded call is
 *    handed to the handler that was in place before.
 *
 *    The persistent guard: handlers installed once, a per-thread stack of
 *    frames; the innermost frame takes the fault (or a raised code).
 */
#include "platform/platCpu.h"

#include <pthread.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGBUS};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

thread_local sigjmp_buf tGuardJump;
thread_local volatile sig_atomic_t tGuarded;

std::mutex gGuardMutex;
struct sigaction gPrevious[kSignalCount];

/* A fault outside a guard goes to the handler that was in place before. */
void
PassOn(const struct sigaction *previous, int signo, siginfo_t *info, void *context)
{
   for (int i = 0; i < kSignalCount; i++) {
      if (kSignals[i] != signo) {
         continue;
      }
      const struct sigaction &prev = previous[i];
      if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
         prev.sa_sigaction(signo, info, context);
         return;
      }
      if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
         prev.sa_handler(signo);
         return;
      }
      /* The default action: restore it; returning re-runs the faulting instruction. */
      signal(signo, SIG_DFL);
      return;
   }
}

void
OnFault(int signo, siginfo_t *info, void *context)
{
   if (tGuarded) {
      tGuarded = 0;
      siglongjmp(tGuardJump, 1);
   }
   PassOn(gPrevious, signo, info, context);
}

struct sigaction gPersistentPrevious[kSignalCount];
thread_local PlatCpuGuardFrame *tGuardTop;

void
OnPersistentFault(int signo, siginfo_t *info, void *context)
{
   if (PlatCpuGuardFrame *frame = tGuardTop) {
      tGuardTop = frame->outer;
      frame->signo = signo;
      frame->code = (uint32_t)signo;
      frame->address = (uintptr_t)info->si_addr;
      /*
       * The frame's jump keeps no signal mask, and whoever delivered the
       * signal (a sanitizer's wrapper, say) may have blocked the guard's
       * signals for the handler: the next fault in this thread must not
       * meet them blocked.
       */
      sigset_t guarded;
      sigemptyset(&guarded);
      for (int s : kSignals) {
         sigaddset(&guarded, s);
      }
      pthread_sigmask(SIG_UNBLOCK, &guarded, nullptr);
      siglongjmp(frame->jump, 1);
   }
   PassOn(gPersistentPrevious, signo, info, context);
}

}  // namespace

bool
PlatCpu_InstallFaultGuard(void)
{
   static const bool installed = [] {
      struct sigaction guard;
      memset(&guard, 0, sizeof guard);
      guard.sa_sigaction = OnPersistentFault;
      guard.sa_flags = SA_SIGINFO | SA_NODEFER;
      sigemptyset(&guard.sa_mask);
      for (int i = 0; i < kSignalCount; i++) {
         if (sigaction(kSignals[i], &guard, &gPersistentPrevious[i]) != 0) {
            return false;
         }
      }
      return true;
   }();
   return installed;
}

void
PlatCpu_PushGuard(PlatCpuGuardFrame *frame)
{
   frame->outer = tGuardTop;
   frame->signo = 0;
   frame->code = 0;
   frame->address = 0;
   tGuardTop = frame;
}

void
PlatCpu_PopGuard(PlatCpuGuardFrame *frame)
{
   if (tGuardTop == frame) {
      tGuardTop = frame->outer;
   }
}

void
PlatCpu_RaiseInGuard(uint32_t code)
{
   PlatCpuGuardFrame *frame = tGuardTop;
   if (frame == nullptr) {
      abort();
   }
   tGuardTop = frame->outer;
   frame->signo = 0;
   frame->code = code;
   frame->address = 0;
   siglongjmp(frame->jump, 1);
}

bool
PlatCpu_Cpuid(uint32_t leaf, PlatCpuidRegs *out)
{
   memset(out, 0, sizeof *out);
#if defined(__x86_64__)
   __cpuid_count(leaf, 0, out->eax, out->ebx, out->ecx, out->edx);
   return true;
#else
   (void)leaf;
   return false;
#endif
}

bool
PlatCpu_GuardedCall(PlatCpuProbeFn probe, void *data, bool *faulted)
{
   std::lock_guard<std::mutex> hold(gGuardMutex);
   struct sigaction guard;
   memset(&guard, 0, sizeof guard);
   guard.sa_sigaction = OnFault;
   guard.sa_flags = SA_SIGINFO | SA_NODEFER;
   sigemptyset(&guard.sa_mask);
   for (int i = 0; i < kSignalCount; i++) {
      sigaction(kSignals[i], &guard, &gPrevious[i]);
   }
   volatile bool result = false;
   volatile bool fault = false;
   if (sigsetjmp(tGuardJump, 1) == 0) {
      tGuarded = 1;
      result = probe(data);
      tGuarded = 0;
   } else {
      fault = true;
      result = false;
   }
   for (int i = 0; i < kSignalCount; i++) {
      sigaction(kSignals[i], &gPrevious[i], nullptr);
   }
   if (faulted != nullptr) {
      *faulted = fault;
   }
   return result;
}

bool
PlatCpu_PortCall(uint32_t magic, uint32_t command, uint16_t port, uint32_t *ebx)
{
#if defined(__x86_64__)
   uint32_t a = magic, b = ~magic, c = command, d = port;
   __asm__ __volatile__("inl %%dx, %%eax" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
   *ebx = b;
   return true;
#else
   (void)magic, (void)command, (void)port;
   *ebx = 0;
   return false;
#endif
}
