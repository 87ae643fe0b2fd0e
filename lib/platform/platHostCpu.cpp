/*
 * platHostCpu.cpp --
 *
 *    Processor affinity, NUMA nodes, working-set limits, system times, the
 *    clock increment, VirtualProtect and the time-stamp counter on this
 *    host (platform/platHostCpu.h).
 */
#include "platform/platHostCpu.h"
#include "platform/platMemory.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "platform/platError.h"

// Keeps processor sets as 1,024-bit masks and answers Windows-style affinity, NUMA, timing and
// page-protection calls from Linux system calls and the text under /proc and /sys. ReadSmallFile
// fetches such text and ParseCpuList turns a list into a mask, for processors and for node numbers
// alike. ToCpuSet and FromCpuSet convert between these masks and the scheduler's own type. A new
// affinity is checked against the online mask before a thread is touched. The working-set calls
// hold no state here and pass through to the memory layer.
void
PlatCpuMask_Clear(PlatCpuMask *mask)
{
   memset(mask, 0, sizeof *mask);
}

// Processor 70 is bit 6 of words[1]. A number outside 0 to 1,023 is ignored, so callers may pass
// unchecked values.
void
PlatCpuMask_Set(PlatCpuMask *mask, int cpu)
{
   if (cpu >= 0 && cpu < PLAT_CPU_MASK_BITS) {
      mask->words[cpu / 64] |= 1ull << (cpu % 64);
   }
}

void
PlatCpuMask_Reset(PlatCpuMask *mask, int cpu)
{
   if (cpu >= 0 && cpu < PLAT_CPU_MASK_BITS) {
      mask->words[cpu / 64] &= ~(1ull << (cpu % 64));
   }
}

// An out-of-range processor reads as absent; the range test comes first because it guards the
// array index.
bool
PlatCpuMask_Test(const PlatCpuMask *mask, int cpu)
{
   return cpu >= 0 && cpu < PLAT_CPU_MASK_BITS && (mask->words[cpu / 64] >> (cpu % 64) & 1) != 0;
}

bool
PlatCpuMask_IsEmpty(const PlatCpuMask *mask)
{
   return PlatCpuMask_Count(mask) == 0;
}

int
PlatCpuMask_Count(const PlatCpuMask *mask)
{
   int n = 0;
   for (uint64_t w : mask->words) {
      n += __builtin_popcountll(w);
   }
   return n;
}

void
PlatCpuMask_Format(const PlatCpuMask *mask, char *buffer, size_t size)
{
   std::string out;
   // Walks from the highest word down. Words are skipped until one is nonzero; that one prints
   // unpadded and the later ones as 16 digits, so words[1] = 1 and words[0] = 0xf give
   // "1000000000000000f".
   for (int i = PLAT_CPU_MASK_WORDS - 1; i >= 0; i--) {
      char word[17];
      if (out.empty()) {
         if (mask->words[i] == 0) {
            continue;
         }
         snprintf(word, sizeof word, "%llx", (unsigned long long)mask->words[i]);
      } else {
         snprintf(word, sizeof word, "%016llx", (unsigned long long)mask->words[i]);
      }
      out += word;
   }
   if (out.empty()) {
      out = "0";
   }
   // snprintf cuts the text to the caller's buffer and terminates it; a short buffer therefore
   // loses the lowest digits.
   snprintf(buffer, size, "%s", out.c_str());
}

namespace {

void
ToCpuSet(const PlatCpuMask *mask, cpu_set_t *set)
{
   CPU_ZERO(set);
   // Both limits are needed: one bounds our mask, the other the C library's set.
   for (int i = 0; i < PLAT_CPU_MASK_BITS && i < CPU_SETSIZE; i++) {
      if (PlatCpuMask_Test(mask, i)) {
         CPU_SET(i, set);
      }
   }
}

void
FromCpuSet(const cpu_set_t *set, PlatCpuMask *mask)
{
   PlatCpuMask_Clear(mask);
   for (int i = 0; i < PLAT_CPU_MASK_BITS && i < CPU_SETSIZE; i++) {
      if (CPU_ISSET(i, set)) {
         PlatCpuMask_Set(mask, i);
      }
   }
}

/* A list like "0-3,8,10-11" (the /sys format) into a mask. */
bool
ParseCpuList(const char *text, PlatCpuMask *mask)
{
   PlatCpuMask_Clear(mask);
   const char *p = text;
   while (*p != '\0' && *p != '\n') {
      char *end;
      long first = strtol(p, &end, 10);
      // strtol leaves end at its start when it finds no digits, so stray text fails the parse
      // instead of looping forever. An empty list skips the loop and succeeds with an empty mask.
      if (end == p) {
         return false;
      }
      long last = first;
      p = end;
      if (*p == '-') {
         last = strtol(p + 1, &end, 10);
         if (end == p + 1) {
            return false;
         }
         p = end;
      }
      // Numbers past the mask are dropped without an error, and the bound also keeps a huge range
      // from spinning.
      for (long i = first; i <= last && i < PLAT_CPU_MASK_BITS; i++) {
         PlatCpuMask_Set(mask, (int)i);
      }
      if (*p == ',') {
         p++;
      }
   }
   return true;
}

// Takes at most 4,095 bytes, so longer files are truncated. When the open fails, errno is still
// fopen's, which PlatCpu_GetSystemTimes relies on for its error.
bool
ReadSmallFile(const std::string &path, std::string *out)
{
   FILE *f = fopen(path.c_str(), "re");
   if (f == nullptr) {
      return false;
   }
   char buf[4096];
   size_t n = fread(buf, 1, sizeof buf - 1, f);
   fclose(f);
   buf[n] = '\0';
   *out = buf;
   return true;
}


}  // namespace

bool
PlatCpu_GetProcessAffinity(PlatCpuMask *process, PlatCpuMask *system)
{
   cpu_set_t set;
   // This runs even if the caller wants just the system mask, so its failure fails that request
   // too.
   if (sched_getaffinity(0, sizeof set, &set) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   if (process != nullptr) {
      FromCpuSet(&set, process);
   }
   if (system != nullptr) {
      std::string online;
      if (!ReadSmallFile("/sys/devices/system/cpu/online", &online) ||
          !ParseCpuList(online.c_str(), system)) {
         // Without a usable /sys list the online processors are taken to be numbered from 0: a
         // count of 4 gives processors 0 to 3.
         long n = sysconf(_SC_NPROCESSORS_ONLN);
         PlatCpuMask_Clear(system);
         for (long i = 0; i < n; i++) {
            PlatCpuMask_Set(system, (int)i);
         }
      }
   }
   return true;
}

bool
PlatCpu_SetProcessAffinity(const PlatCpuMask *mask)
{
   PlatCpuMask system;
   if (!PlatCpu_GetProcessAffinity(nullptr, &system)) {
      return false;
   }
   if (PlatCpuMask_IsEmpty(mask)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   // Bits outside the online set are refused here, because the kernel would quietly drop them as
   // long as one usable processor remained.
   for (int i = 0; i < PLAT_CPU_MASK_BITS; i++) {
      if (PlatCpuMask_Test(mask, i) && !PlatCpuMask_Test(&system, i)) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
   }
   cpu_set_t set;
   ToCpuSet(mask, &set);
   /* The whole process: every thread's mask, as Windows sets the process's. */
   if (sched_setaffinity(0, sizeof set, &set) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   // Linux keeps affinity per thread, and pid 0 above reached just the calling one. Failures in
   // this walk are ignored, since a thread may exit between the listing and the call.
   DIR *dir = opendir("/proc/self/task");
   if (dir != nullptr) {
      while (struct dirent *entry = readdir(dir)) {
         pid_t tid = (pid_t)atoi(entry->d_name);
         // atoi turns "." and ".." into 0, which would mean the calling thread again.
         if (tid > 0) {
            (void)sched_setaffinity(tid, sizeof set, &set);
         }
      }
      closedir(dir);
   }
   return true;
}

bool
PlatNuma_GetHighestNodeNumber(uint32_t *highest)
{
   std::string online;
   *highest = 0;
   // No node list counts as a host with the single node 0, which is a success.
   if (!ReadSmallFile("/sys/devices/system/node/online", &online)) {
      return true;
   }
   PlatCpuMask nodes;
   if (!ParseCpuList(online.c_str(), &nodes)) {
      PlatError_SetLast(ERROR_GEN_FAILURE);
      return false;
   }
   for (int i = PLAT_CPU_MASK_BITS - 1; i >= 0; i--) {
      if (PlatCpuMask_Test(&nodes, i)) {
         *highest = (uint32_t)i;
         break;
      }
   }
   return true;
}

bool
PlatNuma_GetNodeProcessorMask(uint32_t node, PlatCpuMask *mask)
{
   PlatCpuMask_Clear(mask);
   std::string list;
   if (!ReadSmallFile("/sys/devices/system/node/node" + std::to_string(node) + "/cpulist", &list)) {
      if (node == 0) {
         /* A host without NUMA in /sys: one node of every processor. */
         return PlatCpu_GetProcessAffinity(nullptr, mask);
      }
      // A missing node succeeds with the mask cleared above, so callers must test for an empty
      // mask rather than for false.
      return true;
   }
   if (!ParseCpuList(list.c_str(), mask)) {
      PlatError_SetLast(ERROR_GEN_FAILURE);
      return false;
   }
   return true;
}

bool
PlatNuma_GetCurrentNode(uint32_t *node)
{
   unsigned cpu = 0;
   unsigned n = 0;
   if (getcpu(&cpu, &n) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   *node = n;
   return true;
}

/* The one store of the limits is the memory layer's. */
bool
PlatProcess_GetWorkingSetSize(uint64_t *minimum, uint64_t *maximum)
{
   size_t min = 0;
   size_t max = 0;
   if (!PlatMemory_GetWorkingSet(&min, &max)) {
      return false;
   }
   *minimum = min;
   *maximum = max;
   return true;
}

bool
PlatProcess_SetWorkingSetSize(uint64_t minimum, uint64_t maximum)
{
   return PlatMemory_SetWorkingSet((size_t)minimum, (size_t)maximum);
}

bool
PlatCpu_GetSystemTimes(uint64_t *idle, uint64_t *kernel, uint64_t *user)
{
   std::string stat;
   if (!ReadSmallFile("/proc/stat", &stat)) {
      PlatError_SetFromErrno();
      return false;
   }
   unsigned long long v[8] = {};
   // Reads the totals on the first line. Four fields are enough; those an older kernel leaves out
   // stay 0 from the initializer.
   if (sscanf(stat.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
              &v[3], &v[4], &v[5], &v[6], &v[7]) < 4) {
      PlatError_SetLast(ERROR_GEN_FAILURE);
      return false;
   }
   /* Clock ticks to 100-nanosecond units. */
   long hz = sysconf(_SC_CLK_TCK);
   // At 100 ticks a second one tick is 100,000 units, which is 10 ms; the same figure serves when
   // sysconf gives no rate.
   uint64_t unit = hz > 0 ? 10000000ull / (uint64_t)hz : 100000ull;
   // Waiting for I/O (v[4]) counts as idle. Interrupt, soft interrupt and stolen time go to the
   // system share, and nice time to the user share.
   uint64_t idleTicks = v[3] + v[4];
   uint64_t systemTicks = v[2] + v[5] + v[6] + v[7];
   uint64_t userTicks = v[0] + v[1];
   if (idle != nullptr) {
      *idle = idleTicks * unit;
   }
   if (kernel != nullptr) {
      *kernel = (systemTicks + idleTicks) * unit;
   }
   if (user != nullptr) {
      *user = userTicks * unit;
   }
   return true;
}

bool
PlatClock_GetSystemTimeAdjustment(uint32_t *adjustment, uint32_t *increment, bool *disabled)
{
   struct timespec res;
   if (clock_getres(CLOCK_REALTIME, &res) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   // Rounds up to whole 100 ns units: a 1 ns resolution gives 1, and 4,000,000 ns gives 40,000.
   uint64_t units = ((uint64_t)res.tv_sec * 1000000000ull + (uint64_t)res.tv_nsec + 99) / 100;
   *increment = (uint32_t)(units == 0 ? 1 : units);
   *adjustment = *increment;
   *disabled = true;
   return true;
}

bool
PlatMemory_VirtualProtect(void *address, size_t size, uint32_t protection, uint32_t *old)
{
   int prot;
   switch (protection) {
   case PLAT_VP_NOACCESS: prot = PROT_NONE; break;
   case PLAT_VP_READONLY: prot = PROT_READ; break;
   case PLAT_VP_READWRITE: prot = PROT_READ | PROT_WRITE; break;
   case PLAT_VP_EXECUTE: prot = PROT_EXEC; break;
   case PLAT_VP_EXECUTE_READ: prot = PROT_EXEC | PROT_READ; break;
   case PLAT_VP_EXECUTE_READWRITE: prot = PROT_EXEC | PROT_READ | PROT_WRITE; break;
   default:
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   size_t page = (size_t)sysconf(_SC_PAGESIZE);
   // mprotect needs a page-aligned start, so the range grows to whole pages: with 4 KiB pages,
   // 0x20 bytes at 0x1ff0 become 0x1000 to 0x3000, and both pages change.
   uintptr_t start = (uintptr_t)address & ~(uintptr_t)(page - 1);
   uintptr_t end = ((uintptr_t)address + size + page - 1) & ~(uintptr_t)(page - 1);
   if (size == 0 || mprotect((void *)start, end - start, prot) != 0) {
      // A zero size never reached mprotect, so errno says nothing about it and the error is chosen
      // here.
      if (size == 0) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
      } else {
         // mprotect reports an unmapped range as ENOMEM; that gets its own code instead of the
         // general errno translation.
         PlatError_SetLast(errno == ENOMEM ? 487u : PlatError_FromErrno(errno));
      }
      return false;
   }
   if (old != nullptr) {
      *old = 0;
   }
   return true;
}

uint64_t
PlatCpu_ReadTsc(void)
{
#if defined(__x86_64__) || defined(__i386__)
   // The read is not ordered against surrounding instructions, so very short intervals can be
   // blurred.
   return __rdtsc();
#else
   return 0;
#endif
}
