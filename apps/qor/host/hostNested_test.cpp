/*
 * hostNested_test.cpp --
 *
 *    Nested host detection: the real processor against /proc/cpuinfo, the
 *    real channel probe through the guard, and the kinds from a scripted
 *    CPUID source and channel.
 */
#include "qor/host/hostNested.h"
#include "qor/hostCheck.h"

#include "qor/host/hostConst.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

/* The scripted processor: the hypervisor bit and the vendor leaf's registers. */
bool gScriptHypervisor;
char gScriptSignature[13];

bool
ScriptedCpuid(uint32_t leaf, uint32_t regs[4])
{
   memset(regs, 0, 4 * sizeof regs[0]);
   if (leaf == 1) {
      regs[2] = gScriptHypervisor ? (uint32_t)HOST_CPUID_HYPERVISOR_BIT : 0u;
   } else if (leaf == HOST_CPUID_VENDOR_LEAF) {
      regs[0] = HOST_CPUID_VENDOR_LEAF + 0x10;
      memcpy(&regs[1], gScriptSignature, 4);
      memcpy(&regs[2], gScriptSignature + 4, 4);
      memcpy(&regs[3], gScriptSignature + 8, 4);
   }
   return true;
}

bool gChannelAnswers;

bool
ScriptedChannel(void)
{
   return gChannelAnswers;
}

class HostNestedTest : public ::testing::Test {
protected:
   void TearDown() override
   {
      Host_SetCpuidSource(nullptr);
      Host_SetChannelProbe(nullptr);
   }
};

TEST_F(HostNestedTest, TheVendorAgreesWithCpuinfo)
{
   std::ifstream in("/proc/cpuinfo");
   std::string line;
   bool known = false, listed = false;
   while (!known && std::getline(in, line)) {
      if (line.rfind("flags", 0) == 0) {
         known = true;
         listed = (line + " ").find(" hypervisor ") != std::string::npos;
      }
   }
   if (!known) {
      GTEST_SKIP() << "no flags line in /proc/cpuinfo";
   }
   char *vendor = Hypervisor_GetVendor();
   EXPECT_EQ(listed, vendor != nullptr);
   if (vendor != nullptr) {
      EXPECT_EQ('\0', vendor[12]);
      EXPECT_LE(strlen(vendor), 12u);
   }
   free(vendor);
}

TEST_F(HostNestedTest, TheRealChannelProbeFaultsIntoFalse)
{
   /* This host serves no backdoor port: the read faults and the guard answers false. */
   ASSERT_TRUE(Host_DetectNested());
   EXPECT_FALSE(Host_HasChannel());
   char *vendor = Hypervisor_GetVendor();
   EXPECT_EQ(vendor == nullptr ? HOST_NESTED_NONE : HOST_NESTED_UNKNOWN, Host_GetNestedKind());
   free(vendor);
}

TEST_F(HostNestedTest, TheHostIsAVirtualMachineWhenTheChannelAnswers)
{
   EXPECT_FALSE(Host_IsVirtualMachine());   /* the real port read faults on this host */
   Host_SetChannelProbe(ScriptedChannel);
   for (bool answers : {true, false}) {
      gChannelAnswers = answers;
      EXPECT_EQ(Host_IsVirtualMachine(), answers);
   }
}

TEST_F(HostNestedTest, KindsFromAScriptedProcessor)
{
   struct Case {
      const char *name;
      bool hypervisor;
      const char *signature;
      bool channel;
      int32_t kind;
      bool hasChannel, same, nested;
   };
   const Case cases[] = {
      {"nothing", false, "", false, HOST_NESTED_NONE, false, false, false},
      {"our signature", true, HOST_SIGNATURE_SELF, false, HOST_NESTED_SAME_PRODUCT, false, true,
       false},
      {"our signature and channel", true, HOST_SIGNATURE_SELF, true, HOST_NESTED_SAME_PRODUCT,
       true, true, false},
      {"channel only", false, "", true, HOST_NESTED_SAME_PRODUCT, true, true, false},
      {"unknown signature", true, "SomeoneElse!", false, HOST_NESTED_UNKNOWN, false, false, true},
      {"unknown signature, channel not asked", true, "SomeoneElse!", true, HOST_NESTED_UNKNOWN,
       false, false, true},
   };
   Host_SetCpuidSource(ScriptedCpuid);
   Host_SetChannelProbe(ScriptedChannel);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      gScriptHypervisor = c.hypervisor;
      memset(gScriptSignature, 0, sizeof gScriptSignature);
      memcpy(gScriptSignature, c.signature, strlen(c.signature));
      gChannelAnswers = c.channel;
      ASSERT_TRUE(Host_DetectNested());
      EXPECT_EQ(c.kind, Host_GetNestedKind());
      EXPECT_EQ(c.hasChannel, Host_HasChannel());
      EXPECT_EQ(c.same, Host_IsSameProduct());
      EXPECT_EQ(c.nested, Host_IsNested());
      EXPECT_FALSE(Host_IsNestedKind3());
   }
}

}  // namespace
