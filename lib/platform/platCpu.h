/*
 * platCpu.h --
 *
 *    The processor identification instruction and guarded probes: CPUID
 *    through the compiler's <cpuid.h> (no leaf answers off x86-64), a call
 *    run with the processor exceptions of the calling thread caught, and
 *    the I/O-port read of a hypervisor's backdoor channel, which an
 *    ordinary host refuses with a protection fault.
 */
#pragma once

#include <csetjmp>
#include <cstdint>

/* The four registers a CPUID leaf answers. */
struct PlatCpuidRegs {
   uint32_t eax, ebx, ecx, edx;
};

/* Runs CPUID leaf (subleaf 0); false (registers zeroed) off x86-64. */
bool PlatCpu_Cpuid(uint32_t leaf, PlatCpuidRegs *out);

typedef bool (*PlatCpuProbeFn)(void *data);

/*
 * Runs probe (data) with SIGSEGV, SIGILL and SIGBUS caught for the calling
 * thread: a fault inside the probe ends it and the call answers false
 * (*faulted true). The handlers in place before the call are put back
 * after it; a fault on another thread meanwhile goes to them. Guarded
 * calls of several threads run one after another.
 */
bool PlatCpu_GuardedCall(PlatCpuProbeFn probe, void *data, bool *faulted);

/*
 * The persistent guard: handlers of SIGSEGV, SIGBUS and SIGILL installed
 * once for the process (PlatCpu_InstallFaultGuard); a guarded region costs
 * a sigsetjmp (without the signal mask) and a per-thread frame, no system
 * call:
 *
 *    PlatCpuGuardFrame frame;
 *    PlatCpu_PushGuard(&frame);
 *    if (sigsetjmp(frame.jump, 0) == 0) { ...; PlatCpu_PopGuard(&frame); }
 *    else { a fault: frame.code, frame.address (the frame is popped) }
 *
 * A fault outside every frame goes to the handlers in place before the
 * installation (the default action when there were none).
 * PlatCpu_RaiseInGuard ends the innermost region the same way with a
 * software code (signo 0); without a region it aborts the process.
 */
struct PlatCpuGuardFrame {
   sigjmp_buf jump;
   PlatCpuGuardFrame *outer;
   int signo;            /* the signal; 0 for a raised code */
   uint32_t code;        /* the raised code, or the signal number */
   uintptr_t address;    /* the faulting address (0 for a raised code) */
};

/* Installs the handlers (once; later calls answer the first result). */
bool PlatCpu_InstallFaultGuard(void);
void PlatCpu_PushGuard(PlatCpuGuardFrame *frame);
void PlatCpu_PopGuard(PlatCpuGuardFrame *frame);
[[noreturn]] void PlatCpu_RaiseInGuard(uint32_t code);

/*
 * Reads a 32-bit value from port with EAX = magic, EBX = ~magic, ECX =
 * command and DX = port, the register convention of a backdoor channel;
 * *ebx gets EBX afterwards. Off x86-64 nothing runs and false is
 * answered. Outside a hypervisor that serves the port the instruction
 * faults: call it through PlatCpu_GuardedCall.
 */
bool PlatCpu_PortCall(uint32_t magic, uint32_t command, uint16_t port, uint32_t *ebx);
