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
 * Reads a 32-bit value from port with EAX = magic, EBX = ~magic, ECX =
 * command and DX = port, the register convention of a backdoor channel;
 * *ebx gets EBX afterwards. Off x86-64 nothing runs and false is
 * answered. Outside a hypervisor that serves the port the instruction
 * faults: call it through PlatCpu_GuardedCall.
 */
bool PlatCpu_PortCall(uint32_t magic, uint32_t command, uint16_t port, uint32_t *ebx);
