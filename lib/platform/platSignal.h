/*
 * platSignal.h --
 *
 *    Unhandled exceptions: the stand-in for SetUnhandledExceptionFilter,
 *    the exception and context records a filter receives, and
 *    RtlCaptureContext.
 *
 *    The host's fault signals become Windows exceptions: SIGSEGV an access
 *    violation (0xC0000005, parameters: 0 read / 1 write / 8 execute and
 *    the bad address), SIGBUS on a mapped file an in-page error
 *    (0xC0000006, the same two parameters and the I/O status), SIGILL an
 *    illegal instruction, SIGFPE the matching integer or floating-point
 *    exception, SIGTRAP a breakpoint (0x80000003). The filter runs in the
 *    signal handler, on an alternate stack for every thread that has one
 *    (PlatSignal_EnsureAltStack), so it also runs after a stack overflow;
 *    a fault inside the filter enters it again (nested exceptions).
 *
 *    The filter's verdict: PLAT_EXCEPTION_CONTINUE_SEARCH leaves the
 *    exception to the system (the host disposition that was in place
 *    before the filter was installed, by default the end of the process
 *    by that signal, with a core file where the host makes one);
 *    PLAT_EXCEPTION_EXECUTE_HANDLER ends the process at once with the
 *    exception code as exit status; PLAT_EXCEPTION_CONTINUE_EXECUTION
 *    resumes the faulting instruction.
 */
#pragma once

#include <cstdint>

/* Exception codes. */
enum : uint32_t {
   PLAT_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002,
   PLAT_EXCEPTION_BREAKPOINT = 0x80000003,
   PLAT_EXCEPTION_ACCESS_VIOLATION = 0xC0000005,
   PLAT_EXCEPTION_IN_PAGE_ERROR = 0xC0000006,
   PLAT_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D,
   PLAT_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E,
   PLAT_EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F,
   PLAT_EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090,
   PLAT_EXCEPTION_FLT_OVERFLOW = 0xC0000091,
   PLAT_EXCEPTION_FLT_UNDERFLOW = 0xC0000093,
   PLAT_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094,
   PLAT_EXCEPTION_INT_OVERFLOW = 0xC0000095,
   PLAT_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096,
   PLAT_STATUS_IO_DEVICE_ERROR = 0xC0000185,
};

/* Filter verdicts. */
enum : int32_t {
   PLAT_EXCEPTION_CONTINUE_EXECUTION = -1,
   PLAT_EXCEPTION_CONTINUE_SEARCH = 0,
   PLAT_EXCEPTION_EXECUTE_HANDLER = 1,
};

enum { PLAT_EXCEPTION_MAXIMUM_PARAMETERS = 15 };

struct PlatExceptionRecord {
   uint32_t code;
   uint32_t flags;
   uint64_t address;            /* the faulting instruction */
   uint32_t numberParameters;
   uint64_t parameters[PLAT_EXCEPTION_MAXIMUM_PARAMETERS];
   int hostSignal;              /* what the host delivered (0 when raised by code) */
   int hostCode;
};

/*
 * The registers of a thread (the 64-bit x86 set; other hosts fill rip,
 * rsp and rbp with their program counter, stack and frame pointers).
 * fromFault: taken at a fault, so rip is the faulting instruction;
 * otherwise captured, and rip is the return address of the capture.
 */
struct PlatContext {
   uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
   uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
   uint64_t rip, eflags;
   uint64_t faultErrorCode;     /* the processor's page-fault error code, 0 when none */
   bool fromFault;
};

struct PlatExceptionPointers {
   PlatExceptionRecord *record;
   PlatContext *context;
};

typedef int32_t (*PlatExceptionFilterFn)(PlatExceptionPointers *pointers);

/*
 * SetUnhandledExceptionFilter: installs filter (NULL: none) for the
 * whole process and returns the one it replaces. The first call installs
 * the signal handlers and gives the calling thread its alternate stack.
 */
PlatExceptionFilterFn PlatSignal_SetUnhandledExceptionFilter(PlatExceptionFilterFn filter);

/*
 * Gives the calling thread an alternate signal stack, once; it goes when
 * the thread ends. False (last error 8) when none can be had.
 */
bool PlatSignal_EnsureAltStack(void);

/*
 * RtlCaptureContext: the caller's registers as they are when this call
 * returns (rip the return address, rsp the caller's stack pointer).
 */
void PlatSignal_CaptureContext(PlatContext *context);
