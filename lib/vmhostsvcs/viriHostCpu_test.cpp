/*
 * viriHostCpu_test.cpp --
 *
 *    The 64-bit guest check over tables of CPUID register values, read
 *    through the check's hook in place of the processor.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vmhostsvcs/viriInt.h"

namespace {

/* One processor as CPUID describes it. */
struct FakeCpu {
   const char *vendor;       /* 12 characters */
   uint32_t maxBasic;
   uint32_t signature;       /* EAX of leaf 1 */
   uint32_t ecx1;            /* ECX of leaf 1 */
   uint32_t maxExtended;
   uint32_t edxExt1;         /* EDX of leaf 0x80000001 */
};
const FakeCpu *current;

bool
FakeCpuid(uint32_t leaf, uint32_t regs[4])
{
   memset(regs, 0, 4 * sizeof regs[0]);
   switch (leaf) {
   case 0:
      regs[0] = current->maxBasic;
      memcpy(&regs[1], current->vendor, 4);
      memcpy(&regs[3], current->vendor + 4, 4);
      memcpy(&regs[2], current->vendor + 8, 4);
      return true;
   case 1:
      regs[0] = current->signature;
      regs[2] = current->ecx1;
      return true;
   case 0x80000000u:
      regs[0] = current->maxExtended;
      return true;
   case 0x80000001u:
      regs[3] = current->edxExt1;
      return true;
   }
   return false;
}

const uint32_t LM = 1u << 29, VMX = 1u << 5;

TEST(HostCpuTest, SixtyFourBitGuestsNeedLongModeAndTheVendorsExtensions)
{
   const struct {
      const char *label;
      FakeCpu cpu;
      bool supported;
   } cases[] = {
      {"AMD family 0Fh, extended model 0", {"AuthenticAMD", 1, 0x00000F48, 0, 0x80000018, LM}, false},
      {"AMD family 0Fh, extended model 1", {"AuthenticAMD", 1, 0x00010F48, 0, 0x80000018, LM}, true},
      {"AMD family 10h (extended family 1)", {"AuthenticAMD", 5, 0x00100F22, 0, 0x8000001B, LM}, true},
      {"AMD without long mode", {"AuthenticAMD", 5, 0x00100F22, 0, 0x8000001B, 0}, false},
      {"Intel with VMX", {"GenuineIntel", 0xB, 0x000106A5, VMX, 0x80000008, LM}, true},
      {"Intel without VMX", {"GenuineIntel", 0xB, 0x000106A5, 0, 0x80000008, LM}, false},
      {"Intel with VMX, no long mode", {"GenuineIntel", 0xB, 0x000006F2, VMX, 0x80000008, 0}, false},
      {"no extended leaf 0x80000001", {"GenuineIntel", 0xB, 0x000106A5, VMX, 0x80000000, LM}, false},
      {"no basic leaves", {"GenuineIntel", 0, 0x000106A5, VMX, 0x80000008, LM}, false},
      {"another vendor", {"CentaurHauls", 6, 0x000006F2, VMX, 0x80000008, LM}, false},
   };
   HostCpu_SetCpuidHook(FakeCpuid);
   for (const auto &c : cases) {
      current = &c.cpu;
      EXPECT_EQ(HostCpu_Supports64Bit(), c.supported) << c.label;
   }
   HostCpu_SetCpuidHook(nullptr);
}

} // namespace
