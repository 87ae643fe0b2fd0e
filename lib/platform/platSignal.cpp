/*
 * platSignal.cpp --
 *
 *    Fault signals turned into Windows exceptions for the process's
 *    unhandled-exception filter.
 *
 *    The handlers are installed with SA_ONSTACK (the filter runs on the
 *    thread's alternate stack when it has one) and SA_NODEFER (a fault in
 *    the filter delivers the signal again instead of killing the process
 *    outright, so the filter sees nested exceptions as on Windows). When
 *    the filter leaves the exception to the system, the disposition that
 *    was in place before is restored: a fault then happens again on
 *    return and meets it; a signal sent by a process or by code is raised
 *    again.
 */
#include "platform/platSignal.h"

#include "platform/platError.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
const size_t kAltStackSize = 512 * 1024;

std::atomic<PlatExceptionFilterFn> platSignalFilter{nullptr};
std::once_flag platSignalInstalled;
struct sigaction platSignalPrevious[65];

/* The thread's alternate stack; unmapped when the thread ends. */
struct PlatSignalAltStack {
   void *mapping = nullptr;

   ~PlatSignalAltStack()
   {
      if (mapping != nullptr) {
         stack_t off = {};
         off.ss_flags = SS_DISABLE;
         sigaltstack(&off, nullptr);
         munmap(mapping, kAltStackSize + 4096);
      }
   }
};
thread_local PlatSignalAltStack platSignalAltStack;

void
PlatSignalFillContext(const ucontext_t *uc, PlatContext *context)
{
   memset(context, 0, sizeof *context);
   context->fromFault = true;
#if defined(__x86_64__)
   const greg_t *g = uc->uc_mcontext.gregs;
   context->rax = (uint64_t)g[REG_RAX];
   context->rbx = (uint64_t)g[REG_RBX];
   context->rcx = (uint64_t)g[REG_RCX];
   context->rdx = (uint64_t)g[REG_RDX];
   context->rsi = (uint64_t)g[REG_RSI];
   context->rdi = (uint64_t)g[REG_RDI];
   context->rbp = (uint64_t)g[REG_RBP];
   context->rsp = (uint64_t)g[REG_RSP];
   context->r8 = (uint64_t)g[REG_R8];
   context->r9 = (uint64_t)g[REG_R9];
   context->r10 = (uint64_t)g[REG_R10];
   context->r11 = (uint64_t)g[REG_R11];
   context->r12 = (uint64_t)g[REG_R12];
   context->r13 = (uint64_t)g[REG_R13];
   context->r14 = (uint64_t)g[REG_R14];
   context->r15 = (uint64_t)g[REG_R15];
   context->rip = (uint64_t)g[REG_RIP];
   context->eflags = (uint64_t)g[REG_EFL];
   /* Trap 14 is the page fault; its error code says write (2) or fetch (16). */
   context->faultErrorCode = g[REG_TRAPNO] == 14 ? (uint64_t)g[REG_ERR] : 0;
#elif defined(__aarch64__)
   context->rip = uc->uc_mcontext.pc;
   context->rsp = uc->uc_mcontext.sp;
   context->rbp = uc->uc_mcontext.regs[29];
#else
   (void)uc;
#endif
}

/* 0 read, 1 write, 8 execute, as the first access-violation parameter. */
uint64_t
PlatSignalAccessKind(const PlatContext *context)
{
   if ((context->faultErrorCode & 0x10) != 0) {
      return 8;
   }
   return (context->faultErrorCode & 0x2) != 0 ? 1 : 0;
}

void
PlatSignalFillRecord(int sig, const siginfo_t *info, const PlatContext *context,
                     PlatExceptionRecord *record)
{
   memset(record, 0, sizeof *record);
   record->hostSignal = sig;
   record->hostCode = info->si_code;
   record->address = context->rip;
   uint64_t badAddress = (uint64_t)(uintptr_t)info->si_addr;

   switch (sig) {
   case SIGSEGV:
      record->code = PLAT_EXCEPTION_ACCESS_VIOLATION;
      record->numberParameters = 2;
      record->parameters[0] = PlatSignalAccessKind(context);
      /* A general-protection fault has no address; Windows reports all ones. */
      record->parameters[1] = info->si_code == SI_KERNEL ? ~0ull : badAddress;
      break;
   case SIGBUS:
      if (info->si_code == BUS_ADRALN) {
         record->code = PLAT_EXCEPTION_DATATYPE_MISALIGNMENT;
         break;
      }
      record->code = PLAT_EXCEPTION_IN_PAGE_ERROR;
      record->numberParameters = 3;
      record->parameters[0] = PlatSignalAccessKind(context);
      record->parameters[1] = badAddress;
      record->parameters[2] = PLAT_STATUS_IO_DEVICE_ERROR;
      break;
   case SIGILL:
      record->code = info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG
                        ? PLAT_EXCEPTION_PRIV_INSTRUCTION
                        : PLAT_EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
   case SIGFPE:
      switch (info->si_code) {
      case FPE_INTDIV: record->code = PLAT_EXCEPTION_INT_DIVIDE_BY_ZERO; break;
      case FPE_INTOVF: record->code = PLAT_EXCEPTION_INT_OVERFLOW; break;
      case FPE_FLTDIV: record->code = PLAT_EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
      case FPE_FLTOVF: record->code = PLAT_EXCEPTION_FLT_OVERFLOW; break;
      case FPE_FLTUND: record->code = PLAT_EXCEPTION_FLT_UNDERFLOW; break;
      case FPE_FLTRES: record->code = PLAT_EXCEPTION_FLT_INEXACT_RESULT; break;
      default: record->code = PLAT_EXCEPTION_FLT_INVALID_OPERATION; break;
      }
      break;
   default:
      record->code = PLAT_EXCEPTION_BREAKPOINT;
      break;
   }
}

void
PlatSignalHandler(int sig, siginfo_t *info, void *ucv)
{
   int savedErrno = errno;
   PlatContext context;
   PlatExceptionRecord record;
   PlatSignalFillContext(static_cast<const ucontext_t *>(ucv), &context);
   PlatSignalFillRecord(sig, info, &context, &record);
   PlatExceptionPointers pointers = {&record, &context};

   int32_t verdict = PLAT_EXCEPTION_CONTINUE_SEARCH;
   PlatExceptionFilterFn filter = platSignalFilter.load();
   if (filter != nullptr) {
      verdict = filter(&pointers);
   }
   if (verdict == PLAT_EXCEPTION_CONTINUE_EXECUTION) {
      errno = savedErrno;
      return;
   }
   if (verdict == PLAT_EXCEPTION_EXECUTE_HANDLER) {
      _exit((int)record.code);
   }

   /* The system's own handling: the disposition from before the filter. */
   const struct sigaction &previous = platSignalPrevious[sig];
   bool previousIsHandler = (previous.sa_flags & SA_SIGINFO) != 0
                               ? previous.sa_sigaction != nullptr
                               : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
   if (previousIsHandler) {
      if ((previous.sa_flags & SA_SIGINFO) != 0) {
         previous.sa_sigaction(sig, info, ucv);
      } else {
         previous.sa_handler(sig);
      }
      errno = savedErrno;
      return;
   }
   struct sigaction dfl = {};
   dfl.sa_handler = SIG_DFL;
   sigemptyset(&dfl.sa_mask);
   sigaction(sig, &dfl, nullptr);
   /* A fault meets the default on return; anything else is raised again. */
   if (info->si_code <= 0 || sig == SIGTRAP) {
      raise(sig);
   }
   errno = savedErrno;
}

void
PlatSignalInstall(void)
{
   struct sigaction action = {};
   action.sa_sigaction = PlatSignalHandler;
   action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
   sigemptyset(&action.sa_mask);
   for (int sig : kSignals) {
      sigaction(sig, &action, &platSignalPrevious[sig]);
   }
}

}  // namespace

bool
PlatSignal_EnsureAltStack(void)
{
   PlatSignalAltStack &alt = platSignalAltStack;
   if (alt.mapping != nullptr) {
      return true;
   }
   /* One guard page below the stack, which grows down. */
   void *mapping = mmap(nullptr, kAltStackSize + 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
   if (mapping == MAP_FAILED) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   mprotect(mapping, 4096, PROT_NONE);
   stack_t stack = {};
   stack.ss_sp = static_cast<char *>(mapping) + 4096;
   stack.ss_size = kAltStackSize;
   if (sigaltstack(&stack, nullptr) != 0) {
      munmap(mapping, kAltStackSize + 4096);
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   alt.mapping = mapping;
   return true;
}

PlatExceptionFilterFn
PlatSignal_SetUnhandledExceptionFilter(PlatExceptionFilterFn filter)
{
   PlatExceptionFilterFn previous = platSignalFilter.exchange(filter);
   std::call_once(platSignalInstalled, PlatSignalInstall);
   PlatSignal_EnsureAltStack();
   return previous;
}

__attribute__((noinline)) void
PlatSignal_CaptureContext(PlatContext *context)
{
   ucontext_t uc;
   getcontext(&uc);
   PlatSignalFillContext(&uc, context);
   context->fromFault = false;
   context->faultErrorCode = 0;
   /* As the caller will be once this returns. */
   void *frame = __builtin_frame_address(0);
   context->rip = (uint64_t)(uintptr_t)__builtin_return_address(0);
#if defined(__x86_64__)
   /* Above the saved frame pointer and the return address. */
   context->rsp = (uint64_t)(uintptr_t)frame + 16;
   context->rbp = *static_cast<uint64_t *>(frame);
#else
   context->rsp = (uint64_t)(uintptr_t)frame;
#endif
}
