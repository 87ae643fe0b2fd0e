/*
 * platCpu_test.cpp --
 *
 *    CPUID against /proc/cpuinfo and the guarded call's fault handling.
 */
#include "platform/platCpu.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <fstream>
#include <string>

namespace {

/* Whether the first "flags" line of /proc/cpuinfo lists "hypervisor". */
bool
CpuinfoSaysHypervisor(bool *known)
{
   std::ifstream in("/proc/cpuinfo");
   std::string line;
   *known = false;
   while (std::getline(in, line)) {
      if (line.rfind("flags", 0) == 0) {
         *known = true;
         return (line + " ").find(" hypervisor ") != std::string::npos;
      }
   }
   return false;
}

bool
Faults(void *)
{
   raise(SIGSEGV);
   return true;
}

bool
Answers(void *data)
{
   return *static_cast<int *>(data) == 7;
}

bool
ReadsThePort(void *)
{
   uint32_t ebx = 0;
   return PlatCpu_PortCall(0x514F5268, 10, 0x6B2E, &ebx) && ebx == 0x514F5268;
}

TEST(PlatCpuTest, TheHypervisorBitAgreesWithCpuinfo)
{
   PlatCpuidRegs regs;
   if (!PlatCpu_Cpuid(1, &regs)) {
      GTEST_SKIP() << "no CPUID here";
   }
   bool known = false;
   bool listed = CpuinfoSaysHypervisor(&known);
   if (!known) {
      GTEST_SKIP() << "no flags line in /proc/cpuinfo";
   }
   EXPECT_EQ(listed, (regs.ecx & 0x80000000u) != 0);
}

TEST(PlatCpuTest, AFaultInsideTheGuardAnswersFalse)
{
   bool faulted = false;
   int seven = 7;
   EXPECT_TRUE(PlatCpu_GuardedCall(Answers, &seven, &faulted));
   EXPECT_FALSE(faulted);
   EXPECT_FALSE(PlatCpu_GuardedCall(Faults, nullptr, &faulted));
   EXPECT_TRUE(faulted);
   /* The port read this host refuses; the process goes on, and the guard works again. */
   EXPECT_FALSE(PlatCpu_GuardedCall(ReadsThePort, nullptr, &faulted));
   EXPECT_FALSE(PlatCpu_GuardedCall(Faults, nullptr, &faulted));
   EXPECT_TRUE(faulted);
   EXPECT_TRUE(PlatCpu_GuardedCall(Answers, &seven, &faulted));
}

TEST(PlatCpuTest, TheHandlersInPlaceBeforeArePutBack)
{
   struct sigaction before, after;
   ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &before));
   bool faulted = false;
   (void)PlatCpu_GuardedCall(Faults, nullptr, &faulted);
   ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &after));
   EXPECT_EQ((void *)before.sa_sigaction, (void *)after.sa_sigaction);
   /* The C library adds its restorer flag when a handler is set; the rest must be as it was. */
   constexpr int kRestorer = 0x04000000;
   EXPECT_EQ(before.sa_flags & ~kRestorer, after.sa_flags & ~kRestorer);
}

/* The persistent guard: a fault and a raised code end the innermost region; nesting unwinds one. */
TEST(PlatCpuTest, ThePersistentGuardCatchesFaultsAndRaisedCodes)
{
   ASSERT_TRUE(PlatCpu_InstallFaultGuard());
   PlatCpuGuardFrame outer;
   PlatCpu_PushGuard(&outer);
   volatile int reached = 0;
   if (sigsetjmp(outer.jump, 0) == 0) {
      PlatCpuGuardFrame inner;
      PlatCpu_PushGuard(&inner);
      if (sigsetjmp(inner.jump, 0) == 0) {
         (void)Faults(nullptr);
         reached = 1;
      } else {
         EXPECT_EQ(inner.signo, SIGSEGV);
         EXPECT_EQ(inner.code, (uint32_t)SIGSEGV);
      }
      PlatCpu_RaiseInGuard(1);
   } else {
      reached = 2;
   }
   EXPECT_EQ(reached, 2);
   EXPECT_EQ(outer.signo, 0);
   EXPECT_EQ(outer.code, 1u);
   EXPECT_EQ(outer.address, 0u);
   /* The one-shot guard still works beside it. */
   bool faulted = false;
   EXPECT_FALSE(PlatCpu_GuardedCall(Faults, nullptr, &faulted));
   EXPECT_TRUE(faulted);
}

}  // namespace
