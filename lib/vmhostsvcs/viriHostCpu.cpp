/*
 * viriHostCpu.cpp --
 *
 *    Whether this processor can run 64-bit guests: long mode, and for
 *    Intel the virtualization extensions, for AMD any processor but the
 *    first family 0Fh models. CPUID is read through one hook, which tests
 *    replace with tables of register values.
 */
#include <cstring>

#include "platform/platHostFacts.h"
#include "vmhostsvcs/viriInt.h"

namespace {

bool
ProcessorCpuid(uint32_t leaf, uint32_t regs[4])
{
   return PlatHostFacts_Cpuid(leaf, 0, regs);
}

HostCpuCpuidFn cpuidHook = ProcessorCpuid;

enum : uint32_t {
   LEAF_EXT_MAX = 0x80000000u,
   LEAF_EXT_FEATURES = 0x80000001u,
   EDX_LONG_MODE = 1u << 29,
   ECX_VMX = 1u << 5,
};

} // namespace

void
HostCpu_SetCpuidHook(HostCpuCpuidFn fn)
{
   cpuidHook = fn != nullptr ? fn : ProcessorCpuid;
}

bool
HostCpu_Supports64Bit(void)
{
   uint32_t leaf0[4], leaf1[4], extMax[4], ext1[4];
   if (!cpuidHook(0, leaf0) || !cpuidHook(1, leaf1) || !cpuidHook(LEAF_EXT_MAX, extMax) ||
       !cpuidHook(LEAF_EXT_FEATURES, ext1)) {
      return false;
   }
   if (extMax[0] < LEAF_EXT_FEATURES || leaf0[0] == 0 || (ext1[3] & EDX_LONG_MODE) == 0) {
      return false;
   }
   char vendor[13];
   memcpy(vendor, &leaf0[1], 4);       /* EBX */
   memcpy(vendor + 4, &leaf0[3], 4);   /* EDX */
   memcpy(vendor + 8, &leaf0[2], 4);   /* ECX */
   vendor[12] = '\0';
   uint32_t signature = leaf1[0];
   if (strcmp(vendor, "AuthenticAMD") == 0) {
      uint32_t family = (signature >> 8) & 0xF;
      uint32_t extFamily = (signature >> 20) & 0xFF;
      uint32_t extModel = (signature >> 16) & 0xF;
      return !(family == 0xF && extFamily == 0 && extModel == 0);
   }
   if (strcmp(vendor, "GenuineIntel") == 0) {
      return (leaf1[2] & ECX_VMX) != 0;
   }
   return false;
}
