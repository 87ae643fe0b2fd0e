/*
 * hostNested.h --
 *
 *    Whether the VM process itself runs inside a virtual machine, and
 *    inside which kind: the hypervisor's vendor signature (CPUID), a
 *    fallback probe of the core, and this product's I/O-port channel,
 *    whose answer means the host is a virtual machine of this product.
 *    The detection runs once, at start-up, on the main thread.
 *
 *    Kinds: 0 no hypervisor; 1 this product (signature or channel); 2
 *    found by the fallback probe only; 6 a signature in no table entry.
 */
#pragma once

#include <cstdint>

enum {
   HOST_NESTED_NONE = 0,
   HOST_NESTED_SAME_PRODUCT = 1,
   HOST_NESTED_FALLBACK = 2,
   HOST_NESTED_KIND3 = 3,
   HOST_NESTED_UNKNOWN = 6,
};

/*
 * The hypervisor's vendor signature: a new 16-byte record (free()) with
 * CPUID leaf 0x40000000's EBX, ECX, EDX and a zero; NULL when leaf 1 does
 * not report a hypervisor.
 */
char *Hypervisor_GetVendor(void);

bool Host_DetectNested(void);
int32_t Host_GetNestedKind(void);
bool Host_HasChannel(void);
bool Host_IsSameProduct(void);
bool Host_IsNested(void);
bool Host_IsNestedKind3(void);

typedef bool (*HostProbeFn)(void);
/* Runs probe with processor exceptions caught: a fault answers false. */
bool Host_GuardedProbe(HostProbeFn probe);

/* Tests: the CPUID source (NULL: the processor) and the channel probe (NULL: the port read). */
typedef bool (*HostCpuidFn)(uint32_t leaf, uint32_t regs[4]);
void Host_SetCpuidSource(HostCpuidFn fn);
void Host_SetChannelProbe(HostProbeFn fn);
