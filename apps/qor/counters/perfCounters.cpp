/*
 * perfCounters.cpp --
 *
 *    The machine's performance counters (see perfCounters.h).
 *
 *       process words --PerfCounters_Init, instance made--> instance words
 *       process words --PerfCounters_Init, off or no set--> none
 *       instance words / none --PerfCounters_Exit--> process words (zeroed)
 */
#include "qor/counters/perfCounters.h"

#include "config/config.h"
#include "log/log.h"
#include "platform/platDriverRecords.h"
#include "platform/platPerfCounter.h"
#include "pollDefault/poll.h"
#include "qor/driver/driver.h"
#include "qor/state/guestMem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keeps the machine's counters as 64-bit words behind one atomic pointer, which selects process
// words, the words of a published instance, or none. Adders, snapshots and the sampler fetch that
// pointer anew for each word, so they run unchanged whichever is selected. PerfCounters_Init
// copies the early counts into a new instance and switches the pointer; PerfCounters_Exit switches
// it back and zeroes the counts. While the instance exists and the poll loop is up, a periodic
// callback refreshes the memory words.
uint64_t gProcessWords[PERFCOUNTERS_COUNT];
// NULL means that nothing is counted. The release stores pair with the acquire load in Word: a
// thread that sees the instance's words also sees the values copied there beforehand.
std::atomic<uint64_t *> gWords{gProcessWords};
PlatPerfSet *gSet;
PlatPerfInstance *gInstance;
std::string gInstanceName;

uint64_t *
Word(int i)
{
   uint64_t *words = gWords.load(std::memory_order_acquire);
   return words != nullptr ? &words[i] : nullptr;
}

/* Adding 0 changes nothing: no locked add for it (most traffic adds are 0). */
void
Add(int i, uint64_t v)
{
   if (v == 0) {
      return;
   }
   if (uint64_t *w = Word(i)) {
      __atomic_fetch_add(w, v, __ATOMIC_RELAXED);
   }
}

// Reads 0 when there are no counters, which is what makes the snapshots zeros with the setting
// off.
uint64_t
Load(int i)
{
   uint64_t *w = Word(i);
   return w != nullptr ? __atomic_load_n(w, __ATOMIC_RELAXED) : 0;
}

void
Store(int i, uint64_t v)
{
   if (uint64_t *w = Word(i)) {
      __atomic_exchange_n(w, v, __ATOMIC_RELAXED);
   }
}

/* A setting's text, or "" (a new string either way). */
std::string
Setting(const char *name)
{
   char *v = Config_GetString(nullptr, "%s", name);
   std::string s = v != nullptr ? v : "";
   free(v);
   return s;
}

}  // namespace

bool
PerfCounters_Init(void)
{
   // An open set marks Init as done. It stays open even when the instance could not be created, so
   // a repeated call does not try again before PerfCounters_Exit.
   if (gSet != nullptr) {
      return true;
   }
   if (!Config_GetBool(true, "%s", PERFCOUNTERS_SETTING_ENABLE)) {
      gWords.store(nullptr, std::memory_order_release);
      return true;
   }
   gSet = PlatPerf_OpenSet(PERFCOUNTERS_SET);
   if (gSet == nullptr) {
      Log_Message("PerfCounters: the counter set cannot be opened.\n");
      gWords.store(nullptr, std::memory_order_release);
      return true;
   }
   // The first setting that is not empty wins; the process id is the last resort, which keeps
   // unnamed processes apart.
   std::string name = Setting(PERFCOUNTERS_SETTING_INSTANCE);
   if (name.empty()) {
      name = Setting(PERFCOUNTERS_SETTING_INSTANCE2);
   }
   if (name.empty()) {
      name = std::to_string((long)getpid());   /* the process names its instance */
   }
   name.resize(std::min<size_t>(name.size(), 31));
   gInstance = PlatPerf_CreateInstance(gSet, name.c_str(), PERFCOUNTERS_COUNT);
   if (gInstance == nullptr) {
      Log_Message("PerfCounters: the instance \"%s\" cannot be created.\n", name.c_str());
      gWords.store(nullptr, std::memory_order_release);
      return true;
   }
   gInstanceName = name;
   // Counts made before Init are carried over: 5 added to S2 earlier is found in word 14 of the
   // instance. The copy comes before the switch, so readers of gWords do not meet an unfilled
   // instance.
   for (int i = 0; i < PERFCOUNTERS_COUNT; i++) {
      PlatPerf_Store(PlatPerf_Counter(gInstance, (uint32_t)i),
                     __atomic_load_n(&gProcessWords[i], __ATOMIC_RELAXED));
   }
   // The address of counter 0 serves as the base for all, as Word reaches the others by plain
   // indexing.
   gWords.store(PlatPerf_Counter(gInstance, 0), std::memory_order_release);
   if (Poll_IsInitialized()) {
      (void)Poll_AddEventCallback(PerfCounters_Sample, nullptr, true, 1000000, nullptr);
   }
   return true;
}

void
PerfCounters_Exit(void)
{
   if (gSet != nullptr) {
      if (gInstance != nullptr) {
         if (Poll_IsInitialized()) {
            (void)Poll_RemoveEventCallback(PerfCounters_Sample, nullptr, true);
         }
         // Later adds must stop using the instance's words before the instance is deleted.
         gWords.store(gProcessWords, std::memory_order_release);
         PlatPerf_DeleteInstance(gInstance);
         gInstance = nullptr;
         gInstanceName.clear();
      }
      PlatPerf_CloseSet(gSet);
      gSet = nullptr;
   }
   // Also leaves the state without counters. It must precede the reset, because Store does nothing
   // while the pointer is NULL.
   gWords.store(gProcessWords, std::memory_order_release);
   PerfCounters_Reset();
}

const char *
PerfCounters_InstanceName(void)
{
   return gInstance != nullptr ? gInstanceName.c_str() : nullptr;
}

// Refreshes M1 to M3 from the driver's memory information. A failed query or an own index out of
// range leaves the previous values standing.
void
PerfCounters_Sample(void *)
{
   std::vector<uint8_t> info((size_t)PLATDRV_STATS_SIZE +
                             (size_t)PERFCOUNTERS_MAX_ENTRIES * PLATDRV_STATS_MACHINE_SIZE);
   if (VmDriver_GetMemoryInfo(info.data(), PERFCOUNTERS_MAX_ENTRIES) != 0) {
      return;
   }
   uint32_t self, m1, m3;
   memcpy(&self, info.data() + DRIVER_MEMINFO_SELF, sizeof self);
   // The index comes from the driver and selects an entry in the buffer, so it is checked first;
   // 64 or more would read past the end.
   if (self >= PERFCOUNTERS_MAX_ENTRIES) {
      return;
   }
   const uint8_t *entry = info.data() + PLATDRV_STATS_SIZE + (size_t)self * PLATDRV_STATS_MACHINE_SIZE;
   memcpy(&m1, entry + PERFCOUNTERS_ENTRY_M1, sizeof m1);
   memcpy(&m3, entry + PERFCOUNTERS_ENTRY_M3, sizeof m3);
   // Widened before the multiplication: 1048576 pages give 4294967296 bytes, which no longer fits
   // in 32 bits.
   Store(PERFCOUNTERS_M1, (uint64_t)m1 * 4096);
   Store(PERFCOUNTERS_M2, (uint64_t)GuestMem_GetPages() * 4096);
   Store(PERFCOUNTERS_M3, m3);
}

// Derives the totals from the six parts: (1, 2, 3, 4, 5, 6) gives 18, 3, 11, then 3, 1, 5 sent and
// 4, 2, 6 received. Each word is added on its own, so a concurrent snapshot can see a total
// without its part.
void
PerfCounters_AddTraffic(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
   const int n = PERFCOUNTERS_N0;
   Add(n + 0, c + d + e + f);
   Add(n + 1, a + b);
   Add(n + 2, e + f);
   Add(n + 3, c);
   Add(n + 4, a);
   Add(n + 5, e);
   Add(n + 6, d);
   Add(n + 7, b);
   Add(n + 8, f);
}

void
PerfCounters_AddStat(int index, uint64_t value)
{
   if (index >= 0 && index < PERFCOUNTERS_STATS) {
      Add(PERFCOUNTERS_S0 + index, value);
   }
}

void
PerfCounters_AddTrafficCounter(int index, uint64_t value)
{
   // Without the upper bound, index 9 would land on word 12, which is S0.
   if (index >= 0 && index < PERFCOUNTERS_TRAFFIC) {
      Add(PERFCOUNTERS_N0 + index, value);
   }
}

void
PerfCounters_SnapshotStats(uint64_t out[PERFCOUNTERS_STATS])
{
   for (int i = 0; i < PERFCOUNTERS_STATS; i++) {
      out[i] = Load(PERFCOUNTERS_S0 + i);
   }
}

void
PerfCounters_SnapshotTraffic(uint64_t out[PERFCOUNTERS_TRAFFIC])
{
   for (int i = 0; i < PERFCOUNTERS_TRAFFIC; i++) {
      out[i] = Load(PERFCOUNTERS_N0 + i);
   }
}

// Clears the memory words as well; they stay 0 until the next sample.
void
PerfCounters_Reset(void)
{
   for (int i = 0; i < PERFCOUNTERS_COUNT; i++) {
      Store(i, 0);
   }
}
