/*
 * hostCheck.cpp --
 *
 *    The VM process's checks of its host (hostCheck.h): physical memory,
 *    processor speed, NUMA node masks and the processor affinity the
 *    settings ask for, host facts, and memory protection. The host device
 *    is in hostDevice.cpp; host physical memory is read through the driver
 *    (driver/hostPhysMem.cpp).
 */
#include "qor/hostCheck.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platFile.h"
#include "platform/platHostFacts.h"
#include "productState/productState.h"
#include "qor/driver/driver.h"
#include "qor/hostConsts.h"
#include "user/msg.h"

namespace {

// 96 MiB is 100,663,296 bytes. The hint in Host_CheckMemoryBytes prints its own literal 96, so the
// two must change together.
constexpr uint64_t HOST_MEMORY_LIMIT = 96ull << 20;

bool memoryChecked = false;
// 0 means not determined yet; Host_GetCpuMHz stores only a nonzero speed here, and later calls
// return it without asking again.
uint32_t cpuMHz = 0;
int32_t cpuCount = 0;      /* 0 until read; -1 unknown */

/* The probe's node-id table: the host's node numbers are node indices. */
int
NodeIndexOf(uint32_t nodeId)
{
   return nodeId < HOST_MAX_NODES ? (int)nodeId : 255;
}

}  // namespace

bool
Host_CheckMemoryBytes(uint64_t bytes)
{
   // A host with exactly 96 MiB passes without a hint; one byte less shows it.
   if (bytes >= HOST_MEMORY_LIMIT) {
      return false;
   }
   Msg_Hint(0, MSG_HINT_OK, "@&!*@*@(qor.host.lowMemory)This host has less than %d MB of "
            "physical memory, which %s needs to run virtual machines well.", 96,
            ProductState_GetName());
   return true;
}

void
Host_CheckMemory(void)
{
   if (memoryChecked) {
      return;
   }
   // Set before the query, so a host whose memory cannot be read is not asked again.
   memoryChecked = true;
   uint64_t total = 0;
   uint64_t avail = 0;
   if (!PlatHostFacts_GetMemory(&total, &avail)) {
      return;
   }
   (void)Host_CheckMemoryBytes(total);
}

// A nonzero setting wins outright. Otherwise the driver's measurement is used, unless it falls too
// far below the speed the host reports. The first result is cached for the life of the process, so
// a later change of the setting has no effect.
uint32_t
Host_GetCpuMHz(void)
{
   if (cpuMHz != 0) {
      return cpuMHz;
   }
   uint32_t setting = (uint32_t)Config_GetLong(0, HOSTCFG_CPU_MHZ);
   if (setting != 0) {
      cpuMHz = setting;
      return cpuMHz;
   }
   uint32_t measured = (uint32_t)Driver_GetIntParam(0);
   PlatProcessorPower power[1] = {};
   uint32_t reported = PlatHostFacts_GetProcessorPower(power, 1) > 0 ? power[0].maxMhz : 0;
   uint32_t chosen = measured;
   // The measured < reported test keeps the unsigned subtraction from wrapping, and the products
   // are 64-bit so they cannot overflow. With 3000 reported, 2600 measured gives 40000 > 30000 and
   // the reported speed is taken; 2700 gives 30000 > 30000, which is false, so the measurement
   // stays. A measurement of 0 also yields to the reported speed.
   if (reported != 0 && measured < reported &&
       (uint64_t)(reported - measured) * 100 > (uint64_t)reported * HOST_CPU_MHZ_SHARE) {
      chosen = reported;
   }
   uint32_t adjusted = chosen;
   Log_Message("Host: processor speed measured %u, adjusted %u, reported %u, chosen %u MHz.\n",
               measured, adjusted, reported, adjusted);
   if (adjusted == 0) {
      NOT_IMPLEMENTED();
   }
   cpuMHz = adjusted;
   return cpuMHz;
}

bool
Host_SetDriverCpuKHz(void)
{
   return Driver_Call(0x81013FC8, Host_GetCpuMHz() * 1000, nullptr, 0) == 0;
}

/* ---- NUMA nodes and affinity ---- */

int
Host_GetNodeMasks(PlatCpuMask *nodes)
{
   // The system's own node table is tried first. It is used if some node has processors and the
   // probe setting is off; otherwise control falls through to the probe, which rebuilds the table
   // from nothing.
   uint32_t highest = 0;
   if (PlatNuma_GetHighestNodeNumber(&highest)) {
      for (int i = 0; i < HOST_MAX_NODES; i++) {
         PlatCpuMask_Clear(&nodes[i]);
      }
      int nonEmpty = 0;
      for (uint32_t n = 0; n <= highest && n < HOST_MAX_NODES; n++) {
         PlatNuma_GetNodeProcessorMask(n, &nodes[n]);
         char text[PLAT_CPU_MASK_WORDS * 16 + 1];
         PlatCpuMask_Format(&nodes[n], text, sizeof text);
         Log_Message("Host: NUMA node %u processors 0x%s.\n", n, text);
         nonEmpty += PlatCpuMask_IsEmpty(&nodes[n]) ? 0 : 1;
      }
      if (nonEmpty == 0) {
         Log_Warning("Host: no NUMA node has processors; probing.\n");
      } else if (!Config_GetBool(false, HOSTCFG_NUMA_PROBE)) {
         // The result is an index into nodes, so it is capped at 255, the last entry the loop
         // above can fill.
         return (int)(highest < HOST_MAX_NODES ? highest : HOST_MAX_NODES - 1);
      }
   }

   /* The probe: run on each processor and ask the host for its node. */
   PlatCpuMask process;
   PlatCpuMask system;
   // This mask is both the list of processors to probe and what is restored afterwards. Processors
   // outside it are never visited and so appear in no node.
   if (!PlatCpu_GetProcessAffinity(&process, &system)) {
      return -1;
   }
   for (int i = 0; i < HOST_MAX_NODES; i++) {
      PlatCpuMask_Clear(&nodes[i]);
   }
   int result = -1;
   for (int cpu = 0; cpu < PLAT_CPU_MASK_BITS; cpu++) {
      if (!PlatCpuMask_Test(&process, cpu)) {
         continue;
      }
      PlatCpuMask one;
      PlatCpuMask_Clear(&one);
      PlatCpuMask_Set(&one, cpu);
      uint32_t nodeId = 0;
      // Binding the process to one processor makes this thread run there, so the node it then
      // reads is that processor's. Failures leave by break rather than return, because the process
      // must still get its old mask back below.
      if (!PlatCpu_SetProcessAffinity(&one) || !PlatNuma_GetCurrentNode(&nodeId)) {
         result = -1;
         break;
      }
      int index = NodeIndexOf(nodeId);
      if (index == 255) {
         Log_Warning("Host: processor %d is on an unknown node %u.\n", cpu, nodeId);
         result = -1;
         break;
      }
      PlatCpuMask_Set(&nodes[index], cpu);
      Log_Message("Host: processor %d is on node %d.\n", cpu, index);
      result = index > result ? index : result;
   }
   // Without this the whole process would stay bound to the last processor probed. A failed
   // restore gives -1 even when the table is complete.
   if (!PlatCpu_SetProcessAffinity(&process)) {
      Log_Warning("Host: cannot restore the processor mask: %s\n", Err_LastErrorText());
      return -1;
   }
   return result;
}

bool
Host_ComputeAffinity(const PlatCpuMask *hostCpus, const PlatCpuMask *nodes, int highestNode,
                     PlatCpuMask *result)
{
   // The mask starts as all host processors, loses those the settings turn off, and is then cut
   // down to one node if one is chosen.
   PlatCpuMask mask = *hostCpus;
   bool restrict = true;
   char *none = Config_GetStringOrNull(nullptr, HOSTCFG_NO_AFFINITY);
   // "none" switches off only the per-processor settings; the node choice below still applies.
   if (none != nullptr && strcasecmp(none, "none") == 0) {
      Log_Message("Host: processors are not restricted.\n");
      restrict = false;
   }
   free(none);
   bool changed = false;
   if (restrict) {
      for (int i = 0; i < PLAT_CPU_MASK_BITS; i++) {
         if (!PlatCpuMask_Test(hostCpus, i)) {
            continue;
         }
         int32_t use = Config_GetTriple(-1, HOSTCFG_PROCESSOR_USE, i);
         if (use == 0) {
            PlatCpuMask_Reset(&mask, i);
            Log_Message("Host: processor %d is not used.\n", i);
            changed = true;
         } else if (use == 1) {
            // The bit is already set, since only host processors are visited. What counts is
            // changed: an explicit 1 stops "auto" from choosing a node, just as a 0 does.
            PlatCpuMask_Set(&mask, i);
            Log_Message("Host: processor %d is used.\n", i);
            changed = true;
         }
      }
   }
   // With one node (0) or no table (-1) there is nothing to choose, and nodes is not read.
   if (highestNode > 0) {
      char *choice = Config_GetString("auto", HOSTCFG_NUMA_NODE);
      int chosen = -1;
      if (choice != nullptr && strcasecmp(choice, "auto") == 0) {
         if (!changed) {
            std::vector<int> candidates;
            for (int n = 0; n <= highestNode && n < HOST_MAX_NODES; n++) {
               // Nodes without processors are left out, since choosing one would empty the mask.
               if (!PlatCpuMask_IsEmpty(&nodes[n])) {
                  candidates.push_back(n);
               }
            }
            if (!candidates.empty()) {
               std::mt19937_64 random(PlatCpu_ReadTsc());
               // For candidates 0, 2 and 3, a random value of 7 gives index 7 % 3 = 1, which is
               // node 2.
               chosen = candidates[random() % candidates.size()];
               Log_Message("Host: NUMA node %d chosen.\n", chosen);
            }
         }
      } else if (choice != nullptr) {
         char *end = nullptr;
         long n = strtol(choice, &end, 10);
         // The whole string must be a number: an empty string fails the first test and "1x" the
         // second. A rejected value leaves chosen at -1, so the mask is not limited to a node.
         if (end != choice && *end == '\0' && n >= 0 && n <= highestNode) {
            chosen = (int)n;
         } else {
            Log_Warning("Host: NUMA node %s does not exist; the host has %d nodes.\n", choice,
                        highestNode + 1);
         }
      }
      free(choice);
      if (chosen >= 0) {
         // A numbered node combines with the per-processor settings: processors 0xFF with
         // processor 1 turned off give 0xFD, and a node of 0x0F leaves 0x0D.
         for (int w = 0; w < PLAT_CPU_MASK_WORDS; w++) {
            mask.words[w] &= nodes[chosen].words[w];
         }
      }
   }
   *result = mask;
   return !PlatCpuMask_IsEmpty(&mask);
}

void
Host_ApplyProcessorAffinity(void)
{
   PlatCpuMask process;
   PlatCpuMask system;
   if (!PlatCpu_GetProcessAffinity(&process, &system)) {
      Log_Warning("Host: cannot read the processor masks: %s\n", Err_LastErrorText());
      return;
   }
   std::vector<PlatCpuMask> nodes(HOST_MAX_NODES);
   int highest = Host_GetNodeMasks(nodes.data());
   PlatCpuMask mask;
   // The starting point is the system mask, not the process's current one, so the result may be
   // wider than the affinity the process had. An empty result leaves the current affinity alone.
   if (!Host_ComputeAffinity(&system, nodes.data(), highest, &mask)) {
      Msg_Hint(0, MSG_HINT_OK, "@&!*@*@(qor.host.emptyAffinity)The processor settings leave no "
               "host processor for this virtual machine; they are not applied.");
      return;
   }
   char text[PLAT_CPU_MASK_WORDS * 16 + 1];
   PlatCpuMask_Format(&mask, text, sizeof text);
   if (!PlatCpu_SetProcessAffinity(&mask)) {
      Msg_Hint(0, MSG_HINT_OK, "@&!*@*@(qor.host.affinityFailed)%s could not bind itself to "
               "the host processors 0x%s: %s.", ProductState_GetName(), text,
               Err_LastErrorText());
      return;
   }
   Log_Message("Host: processor affinity 0x%s.\n", text);
}

/* ---- Host facts ---- */

bool
Host_IsMultiprocessor(void)
{
   // A count that cannot be read is kept as -1, not 0, so it is queried once; it then counts as
   // multiprocessor.
   if (cpuCount == 0) {
      int32_t n = PlatHostFacts_NumCpus();
      cpuCount = n <= 0 ? -1 : n;
   }
   return cpuCount > 1 || cpuCount == -1;
}

// Host_IsMultiprocessor is called for its side effect: it fills cpuCount, the divisor below, which
// would otherwise still be 0. Times arrive in 100 ns units, hence the division by 10. On four
// processors, 80,000,000 units of kernel plus user time become 8,000,000 us, then 2,000,000 us per
// processor. Idle time is not divided by the count, and either output may be null.
void
Host_GetCpuTimes(uint64_t *idleUs, uint64_t *busyUs)
{
   (void)Host_IsMultiprocessor();
   uint64_t idle = 0;
   uint64_t kernel = 0;
   uint64_t user = 0;
   if (!PlatCpu_GetSystemTimes(&idle, &kernel, &user)) {
      Log_Warning("Host: cannot read the system times: %s\n", Err_LastErrorText());
      idle = kernel = user = 0;
   }
   if (idleUs != nullptr) {
      *idleUs = idle / 10;
   }
   if (busyUs != nullptr) {
      /* An unknown count (-1) divides as the count it is kept as. */
      int64_t busy = (int64_t)((kernel + user) / 10);
      *busyUs = (uint64_t)(busy / (int64_t)cpuCount);
   }
}

uint64_t
Host_GetBusyTimeUs(void)
{
   uint64_t busy = 0;
   Host_GetCpuTimes(nullptr, &busy);
   return busy;
}

bool
Host_IsWow64(void)
{
   return false;
}

void
Host_LogOsVersion(void)
{
   Win32UOSVersionInfo info = {};
   info.osVersionInfoSize = 148;
   if (!Win32U_GetVersionEx(&info)) {
      NOT_IMPLEMENTED();
   }
   Log_Message("Host: system version %u.%u build %u platform %u \"%s\"%s\n", info.majorVersion,
               info.minorVersion, info.buildNumber, info.platformId, info.csdVersion,
               Host_IsMultiprocessor() ? " (multiprocessor)" : "");
}

int
Host_ProtectMemory(void *address, size_t size, unsigned protection)
{
   // It has no initial value, so the default case must not return. The bits add up: read (1) plus
   // execute (4) is 5, which maps to PLAT_VP_EXECUTE_READ.
   uint32_t mapped;
   switch (protection) {
   case 0: mapped = PLAT_VP_NOACCESS; break;
   case 1: mapped = PLAT_VP_READONLY; break;
   case 3: mapped = PLAT_VP_READWRITE; break;
   case 4: mapped = PLAT_VP_EXECUTE; break;
   case 5: mapped = PLAT_VP_EXECUTE_READ; break;
   case 7: mapped = PLAT_VP_EXECUTE_READWRITE; break;
   default: NOT_IMPLEMENTED();
   }
   if (!PlatMemory_VirtualProtect(address, size, mapped, nullptr)) {
      Log_Message("Host: cannot protect %p (%zu bytes): %s\n", address, size, Err_LastErrorText());
      return -1;
   }
   return 0;
}

bool
Host_UnlinkLogged(const char *path)
{
   // Logged before the attempt, so the path is on record even when the deletion fails.
   Log_Message("Host: deleting \"%s\".\n", path);
   return PlatFile_Delete(path);
}
