/*
 * hostCheck_test.cpp --
 *
 *    The host checks of the VM process: the affinity it applies (as
 *    taskset reports it), the mask the settings and the node choice give,
 *    the empty-mask hint, the per-thread wait timer, host physical memory
 *    across a page boundary, memory protection and the memory check.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/platEvent.h"
#include "platform/platHostCpu.h"
#include "qor/hostCheck.h"
#include "qorDriver/fakeDriver.h"
#include "user/msg.h"

namespace {

int hints = 0;
int
CountHint(int hintType, const char *msgId, const char *text)
{
   (void)hintType;
   (void)msgId;
   (void)text;
   hints++;
   return 0;
}

class HostCheckTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "host.skipWorkingSetProbe");
      Msg_GetHandlers(&saved_);
      MsgCallback cb = saved_;
      cb.hint = CountHint;
      Msg_SetHandlers(&cb);
      hints = 0;
      ASSERT_TRUE(PlatCpu_GetProcessAffinity(&original_, nullptr));
   }
   void TearDown() override
   {
      PlatCpu_SetProcessAffinity(&original_);
      Msg_SetHandlers(&saved_);
      Config_Exit();
   }
   MsgCallback saved_;
   PlatCpuMask original_;
};

std::string
Hex(const PlatCpuMask &mask)
{
   char text[PLAT_CPU_MASK_WORDS * 16 + 1];
   PlatCpuMask_Format(&mask, text, sizeof text);
   return text;
}

TEST_F(HostCheckTest, TheAppliedAffinityIsWhatTasksetReports)
{
   PlatCpuMask process;
   PlatCpuMask system;
   ASSERT_TRUE(PlatCpu_GetProcessAffinity(&process, &system));
   if (PlatCpuMask_Count(&process) < 2 || !PlatCpuMask_Test(&process, 0)) {
      GTEST_SKIP() << "needs two processors, processor 0 among them";
   }
   /* Processors outside the process's own set are left out too. */
   for (int i = 0; i < PLAT_CPU_MASK_BITS; i++) {
      if (PlatCpuMask_Test(&system, i) && !PlatCpuMask_Test(&process, i)) {
         Config_SetUntyped("FALSE", "processor%d.use", i);
      }
   }
   Config_SetUntyped("FALSE", "processor0.use");
   Config_SetUntyped("0", "numa.node");
   Host_ApplyProcessorAffinity();
   PlatCpuMask expected = process;
   PlatCpuMask_Reset(&expected, 0);
   std::string command = "taskset -p " + std::to_string(getpid());
   FILE *p = popen(command.c_str(), "r");
   ASSERT_NE(p, nullptr);
   char line[512] = {};
   ASSERT_NE(fgets(line, sizeof line, p), nullptr);
   pclose(p);
   std::string text = line;
   std::string reported = text.substr(text.rfind(' ') + 1);
   reported.erase(reported.find_last_not_of("\n") + 1);
   /* On a host of several nodes, node 0's processors only. */
   std::vector<PlatCpuMask> nodes(HOST_MAX_NODES);
   if (Host_GetNodeMasks(nodes.data()) > 0) {
      for (int w = 0; w < PLAT_CPU_MASK_WORDS; w++) {
         expected.words[w] &= nodes[0].words[w];
      }
   }
   EXPECT_EQ(reported, Hex(expected));
   EXPECT_EQ(hints, 0);
}

TEST_F(HostCheckTest, AMaskWithNoProcessorShowsTheHintAndKeepsTheAffinity)
{
   PlatCpuMask process;
   PlatCpuMask system;
   ASSERT_TRUE(PlatCpu_GetProcessAffinity(&process, &system));
   for (int i = 0; i < PLAT_CPU_MASK_BITS; i++) {
      if (PlatCpuMask_Test(&system, i)) {
         Config_SetUntyped("FALSE", "processor%d.use", i);
      }
   }
   Host_ApplyProcessorAffinity();
   EXPECT_EQ(hints, 1);
   PlatCpuMask after;
   ASSERT_TRUE(PlatCpu_GetProcessAffinity(&after, nullptr));
   EXPECT_EQ(Hex(after), Hex(process));
}

struct AffinityCase {
   const char *what;
   std::vector<std::pair<std::string, std::string>> settings;
   int highestNode;
   bool nonEmpty;
   std::string mask;   /* "" : one of the node masks */
};

TEST_F(HostCheckTest, SettingsAndNodeChoiceGiveTheMask)
{
   /* A host of 64 processors in two nodes of 32: masks pass 32 bits. */
   PlatCpuMask host;
   PlatCpuMask_Clear(&host);
   for (int i = 0; i < 64; i++) {
      PlatCpuMask_Set(&host, i);
   }
   PlatCpuMask nodes[HOST_MAX_NODES];
   for (PlatCpuMask &n : nodes) {
      PlatCpuMask_Clear(&n);
   }
   for (int i = 0; i < 32; i++) {
      PlatCpuMask_Set(&nodes[0], i);
      PlatCpuMask_Set(&nodes[1], i + 32);
   }
   const AffinityCase cases[] = {
      {"no nodes: every processor", {}, -1, true, "ffffffffffffffff"},
      {"one node: no choice", {}, 0, true, "ffffffffffffffff"},
      {"processor 40 removed", {{"processor40.use", "FALSE"}}, -1, true, "fffffeffffffffff"},
      {"processor 0 removed, node 0",
       {{"processor0.use", "FALSE"}, {"numa.node", "0"}}, 1, true, "fffffffe"},
      {"node 1", {{"numa.node", "1"}}, 1, true, "ffffffff00000000"},
      {"a node that does not exist", {{"numa.node", "5"}}, 1, true, "ffffffffffffffff"},
      {"not restricted", {{"processor.affinity", "none"}, {"processor0.use", "FALSE"}}, -1, true,
       "ffffffffffffffff"},
      {"auto picks a node", {}, 1, true, ""},
      {"auto after a processor setting keeps the mask", {{"processor63.use", "FALSE"}}, 1, true,
       "7fffffffffffffff"},
   };
   for (const AffinityCase &c : cases) {
      SCOPED_TRACE(c.what);
      Config_Exit();
      Config_InstallLayers(nullptr);
      for (const auto &s : c.settings) {
         Config_SetUntyped(s.second.c_str(), "%s", s.first.c_str());
      }
      PlatCpuMask result;
      EXPECT_EQ(Host_ComputeAffinity(&host, nodes, c.highestNode, &result), c.nonEmpty);
      if (c.mask.empty()) {
         EXPECT_TRUE(Hex(result) == Hex(nodes[0]) || Hex(result) == Hex(nodes[1])) << Hex(result);
      } else {
         EXPECT_EQ(Hex(result), c.mask);
      }
   }
   /* Every processor of the chosen node removed: empty. */
   Config_Exit();
   Config_InstallLayers(nullptr);
   for (int i = 32; i < 64; i++) {
      Config_SetUntyped("FALSE", "processor%d.use", i);
   }
   Config_SetUntyped("1", "numa.node");
   PlatCpuMask result;
   EXPECT_FALSE(Host_ComputeAffinity(&host, nodes, 1, &result));
}

TEST_F(HostCheckTest, OneTimerPerThreadReArmedWithTheSameRelativeDueTime)
{
   PlatHandle first = HostDevice_WaitTimer(1000);
   ASSERT_NE(first, 0u);
   EXPECT_EQ(HostDevice_LastDueTime(), -10000);
   EXPECT_EQ(PlatWait_One(first, INFINITE), WAIT_OBJECT_0);
   PlatHandle second = HostDevice_WaitTimer(1000);
   EXPECT_EQ(second, first);
   EXPECT_EQ(HostDevice_LastDueTime(), -10000);
   EXPECT_EQ(PlatWait_One(second, INFINITE), WAIT_OBJECT_0);
   HostDevice_WaitTimer(50000000);
   EXPECT_EQ(HostDevice_LastDueTime(), -500000000);
   EXPECT_EQ(PlatWait_One(first, 0), (uint32_t)WAIT_TIMEOUT);   /* re-armed: not signalled */
}

TEST_F(HostCheckTest, ClockRateFromTheIncrement)
{
   EXPECT_EQ(HostDevice_ClockRate(false, 0), 100u);
   EXPECT_EQ(HostDevice_ClockRate(true, 156250), 6400u);
   EXPECT_EQ(HostDevice_ClockRate(true, 0xFFFFFFFFu), 0u);
}

TEST_F(HostCheckTest, PhysicalMemoryAcrossAPageBoundaryReadsTwoPages)
{
   FakeDriver driver;
   std::string physmem = driver.root().path("physmem");
   std::vector<uint8_t> memory(3 * 4096);
   for (size_t i = 0; i < memory.size(); i++) {
      memory[i] = (uint8_t)(i * 7);
   }
   std::ofstream(physmem, std::ios::binary)
      .write(reinterpret_cast<const char *>(memory.data()), (std::streamsize)memory.size());
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Line("physmem " + physmem);
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   uint8_t out[10];
   ASSERT_TRUE(Host_ReadPhysicalMemory(out, 4096 - 4, sizeof out));
   EXPECT_EQ(memcmp(out, &memory[4092], sizeof out), 0);
   std::vector<DriverRequest> seen = driver.Requests();
   ASSERT_EQ(seen.size(), 3u);   /* the version, then two pages */
   EXPECT_EQ(seen[1].code, 0x81013FA8u);
   EXPECT_EQ(seen[1].inputHex, "00000000");
   EXPECT_EQ(seen[2].inputHex, "01000000");
   EXPECT_EQ(seen[2].outSize, 4096u);
}

TEST_F(HostCheckTest, ProtectionMapsTheBitsAndSixStops)
{
   size_t page = (size_t)sysconf(_SC_PAGESIZE);
   void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(p, MAP_FAILED);
   EXPECT_EQ(Host_ProtectMemory(p, page, 1), 0);
   EXPECT_EQ(Host_ProtectMemory(p, page, 3), 0);
   static_cast<char *>(p)[0] = 1;
   EXPECT_DEATH(Host_ProtectMemory(p, page, 6), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Host_ProtectMemory(p, page, 2), "NOT_IMPLEMENTED");
   munmap(p, page);
   EXPECT_EQ(Host_ProtectMemory(p, page, 3), -1);
}

TEST_F(HostCheckTest, MemoryCheckHintsBelow96MiB)
{
   EXPECT_FALSE(Host_CheckMemoryBytes(96ull << 20));
   EXPECT_EQ(hints, 0);
   EXPECT_TRUE(Host_CheckMemoryBytes(95ull << 20));
   EXPECT_EQ(hints, 1);
   Host_CheckMemory();
   Host_CheckMemory();
   EXPECT_EQ(hints, 1);   /* this host has more; and only once */
}

TEST_F(HostCheckTest, HostFacts)
{
   EXPECT_FALSE(Host_IsWow64());
   EXPECT_FALSE(Host_IsVirtualMachine());
   EXPECT_EQ(Host_IsMultiprocessor(), sysconf(_SC_NPROCESSORS_ONLN) > 1);
   uint64_t idle = 0;
   uint64_t busy = 0;
   Host_GetCpuTimes(&idle, &busy);
   EXPECT_GT(idle + busy, 0u);
   Host_GetCpuTimes(nullptr, nullptr);
}

}  // namespace
