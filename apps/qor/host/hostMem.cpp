/*
 * hostMem.cpp --
 *
 *    Host memory admission at power-on and the memory target recomputed
 *    every second (hostMem.h). The shared record is the driver's memory
 *    record of every VM process on the host ("devices/pelqardrv.mem"
 *    under the machine root); this process only reads it, but for the
 *    tick count it increments atomically. Without the record (a driver
 *    that keeps none) the machine is the host's only one.
 *
 *    At power-on (HostMem_PowerOn, an entry of the power-on table) the main
 *    driver is opened, the memory admitted and the target timer started;
 *    HostMem_PowerOff, run with the devices at power-off, undoes the three.
 *
 *    Everything here runs on the main thread (the poll loop's callback
 *    and the power-on); the state is process-wide and unlocked.
 */
#include "qor/host/hostMem.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platDevice.h"
#include "platform/platDriverRecords.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/driver/driver.h"
#include "qor/hostConsts.h"
#include "qor/qorRunState.h"
#include "qor/state/guestMem.h"
#include "user/msg.h"

namespace {

constexpr int64_t HOSTMEM_PERIOD_US = 1000000;
constexpr int64_t HOSTMEM_SEARCH_TOP = 0x200000;
constexpr int HOSTMEM_WAIT_ROUNDS = 7;
constexpr uint32_t RUN_MODE_SKIP_TICK = 3;
constexpr uint32_t RUN_MODE_NO_REDUCTION = 4;

int32_t reclaimBase = 30;
bool reclaimBaseSet = false;
int64_t lastTarget = 0;
int lastLevel = 0;
uint64_t levelCounts[4] = {0, 0, 0, 0};
uint64_t recomputations = 0;
PlatDrvShared *shared = nullptr;
uint32_t admittedPages = 0;
/* Whether the power-on lowered the guest memory's size (put back at power-off). */
bool loweredGuestSize = false;
/* The run record the target timer was registered with; valid while timerOn. */
void *timerData = nullptr;
bool timerOn = false;

uint32_t
Word(const uint8_t *record, uint32_t offset)
{
   uint32_t v;
   memcpy(&v, record + offset, sizeof v);
   return v;
}

void
SetWord(uint8_t *record, uint32_t offset, uint32_t value)
{
   memcpy(record + offset, &value, sizeof value);
}

/* The driver's memory statistics with one machine record; false after a failure. */
bool
ReadStats(std::vector<uint8_t> *stats)
{
   stats->assign(PLATDRV_STATS_SIZE + PLATDRV_STATS_MACHINE_SIZE, 0);
   return Driver_Call(0x81013F80, 1, stats->data(), (uint32_t)stats->size()) == 0;
}

/*
 * The shared record, mapped on first use. While the driver has not made
 * it yet each call tries again, so a record the driver creates after this
 * process's first look is still found.
 */
PlatDrvShared *
SharedRecord(void)
{
   if (shared == nullptr) {
      shared = static_cast<PlatDrvShared *>(
         PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), false));
      if (shared != nullptr && shared->magic != PLATDRV_SHARED_MAGIC) {
         PlatDevice_UnmapShared(shared, sizeof(PlatDrvShared));
         shared = nullptr;
      }
   }
   return shared;
}

int64_t
Unsigned32Min(int64_t value, uint32_t limit)
{
   return limit != 0xFFFFFFFFu && (uint64_t)value > limit ? (int64_t)limit : value;
}

/* The highest-cost entry above its floor, or -1 (ties: the first). */
int
Costliest(const HostMemEntry *e, size_t n)
{
   int best = -1;
   for (size_t i = 0; i < n; i++) {
      if (e[i].alloc > e[i].floor && (best < 0 || e[i].cost > e[best].cost)) {
         best = (int)i;
      }
   }
   return best;
}

/* The lowest-cost entry below its ceiling, or -1 (ties: the first). */
int
Cheapest(const HostMemEntry *e, size_t n)
{
   int best = -1;
   for (size_t i = 0; i < n; i++) {
      if (e[i].alloc < e[i].ceiling && (best < 0 || e[i].cost < e[best].cost)) {
         best = (int)i;
      }
   }
   return best;
}

/* The costs of the pair after moving amount from giver to receiver. */
void
CostsAfter(const HostMemEntry &giver, const HostMemEntry &receiver, int64_t amount,
           const HostMemParams *params, uint64_t *giverCost, uint64_t *receiverCost)
{
   HostMemEntry g = giver;
   HostMemEntry r = receiver;
   g.alloc -= amount;
   r.alloc += amount;
   HostMem_ComputeCost(&g, params);
   HostMem_ComputeCost(&r, params);
   *giverCost = g.cost;
   *receiverCost = r.cost;
}

}  // namespace

void
HostMem_ReadParams(HostMemParams *p)
{
   static const uint32_t defaults[4][2] = {{100, 455}, {7, 384}, {4, 256}, {2, 128}};
   for (int i = 0; i < 4; i++) {
      p->levelPercent[i] = (uint32_t)Config_GetLong((int32_t)defaults[i][0], HOSTMEM_LEVEL_PERCENT, i);
      p->levelInterval[i] = (uint32_t)Config_GetLong((int32_t)defaults[i][1], HOSTMEM_LEVEL_INTERVAL, i);
   }
   p->overhead = (int64_t)Config_GetLong(32, HOSTMEM_OVERHEAD) * 256;
   int32_t tax = Config_GetLong(75, HOSTMEM_IDLE_TAX);
   tax = tax > 99 ? 99 : tax < 0 ? 0 : tax;
   p->idleFactor = (uint32_t)(25600 / (100 - tax));
   int32_t base = reclaimBaseSet ? reclaimBase : Config_GetLong(30, HOSTMEM_RECLAIM_BASE);
   if (base < 0) {
      Log_Message("HostMem: reclaim base %d is negative; 30 is used.\n", base);
      base = 30;
   }
   p->reclaimBase = base;
   p->targetLimit = (uint32_t)Config_GetLong(-1, HOSTMEM_TARGET_LIMIT);
   p->hostCap = (uint32_t)Config_GetLong(-1, HOSTMEM_HOST_CAP);
}

void
HostMem_SetReclaimBase(int32_t base)
{
   if (base < 0) {
      Log_Message("HostMem: reclaim base %d is negative; 30 is used.\n", base);
      base = 30;
   }
   reclaimBase = base;
   reclaimBaseSet = true;
}

void
HostMem_ComputeCost(HostMemEntry *e, const HostMemParams *params)
{
   int64_t active = e->size * (int64_t)e->activePct / 100;
   int64_t x = e->alloc - params->overhead / 2;
   if (x < 0) {
      x = 0;
   }
   if (x > active) {
      x = active + (x - active) * (int64_t)params->idleFactor;
   }
   uint32_t shares = e->shares == 0 ? 1 : e->shares;
   e->cost = ((1ull << 29) / shares) * (uint64_t)x;
}

int
HostMem_Level(int64_t used, int64_t limit, const HostMemParams *params)
{
   int level = 0;
   for (int i = 1; i < 4; i++) {
      if (used >= (int64_t)(100 - params->levelPercent[i]) * limit / 100) {
         level++;
      }
   }
   return level;
}

void
HostMem_ShareOut(HostMemEntry *e, size_t n, int64_t budget, int64_t fixedPages,
                 const HostMemParams *params)
{
   int64_t total = 0;
   for (size_t i = 0; i < n; i++) {
      HostMem_ComputeCost(&e[i], params);
      total += e[i].weight;
   }
   int64_t surplus = budget - total - fixedPages;
   if (surplus < 1) {
      int64_t left = -surplus;
      while (left > 0) {
         int i = Costliest(e, n);
         if (i < 0) {
            break;
         }
         int64_t take = e[i].alloc - e[i].floor < left ? e[i].alloc - e[i].floor : left;
         e[i].alloc -= take;
         left -= take;
         HostMem_ComputeCost(&e[i], params);
      }
   } else {
      int64_t left = surplus;
      while (left > 0) {
         int i = Cheapest(e, n);
         if (i < 0) {
            break;
         }
         int64_t give = e[i].ceiling - e[i].alloc < left ? e[i].ceiling - e[i].alloc : left;
         e[i].alloc += give;
         left -= give;
         HostMem_ComputeCost(&e[i], params);
      }
   }
   for (size_t round = 0; round < 2 * n; round++) {
      int g = Costliest(e, n);
      int r = Cheapest(e, n);
      if (g < 0 || r < 0 || g == r || e[g].cost <= e[r].cost) {
         break;
      }
      int64_t room = e[g].alloc - e[g].floor;
      int64_t want = e[r].ceiling - e[r].alloc;
      int64_t amount = room < want ? room : want;
      uint64_t gc = 0;
      uint64_t rc = 0;
      CostsAfter(e[g], e[r], amount, params, &gc, &rc);
      if (rc >= gc) {
         /* The largest move that keeps the receiver below the giver. */
         int64_t lo = 0;
         int64_t hi = amount;
         while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            CostsAfter(e[g], e[r], mid, params, &gc, &rc);
            if (rc < gc) {
               lo = mid;
            } else {
               hi = mid;
            }
         }
         amount = lo;
      }
      if (amount <= 0) {
         break;
      }
      e[g].alloc -= amount;
      e[r].alloc += amount;
      HostMem_ComputeCost(&e[g], params);
      HostMem_ComputeCost(&e[r], params);
   }
}

/* ---- Size check and admission ---- */

bool
HostMem_CheckSize(uint32_t minimumMB, uint32_t maximumMB, uint32_t sizeMB)
{
   if (maximumMB == 0) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mem.noMaximum)There is no memory for virtual machines "
                  "on this host; at least %u MB is needed.", minimumMB);
      return false;
   }
   if (Config_GetBool(true, HOSTMEM_SIZE_NO_CHECK)) {
      Log_Message("HostMem: memory size %u MB.\n", sizeMB);
   } else {
      sizeMB = (uint32_t)Config_GetLong((int32_t)sizeMB, "%s", GUESTMEM_SETTING_SIZE);
      Log_Message("HostMem: memory size %u MB (at least %u, at most %u).\n", sizeMB, minimumMB,
                  maximumMB);
      if (sizeMB < minimumMB || sizeMB > maximumMB) {
         static const char *const choices[] = {"@&!*@*@(button.ok)OK",
                                               "@&!*@*@(button.cancel)Cancel", nullptr};
         int answer = Msg_QuestionF(choices, 0, "@&!*@*@(qor.mem.outOfRange)The memory size of "
                                    "%u MB is %s the limit of %u MB.", sizeMB,
                                    sizeMB < minimumMB ? "below" : "above",
                                    sizeMB < minimumMB ? minimumMB : maximumMB);
         if (answer == 1) {
            return false;
         }
      }
   }
   return Driver_Call(0x81013F7C, sizeMB * 256, nullptr, 0) == 0;
}

namespace {

/*
 * The error text of a refused machine; asks to continue when ask and a
 * reduced size exists (true for the first button), else posts it (false).
 */
bool
HostMem_Message(uint32_t reducedMB, uint32_t neededMB, uint32_t maximumMB, bool oneMachine,
                bool ask)
{
   Msg_Append("@&!*@*@(qor.mem.notEnough)There is not enough memory on the host to power on "
              "this virtual machine.\n");
   bool needKnown = neededMB != 0 && neededMB <= maximumMB;
   int variant = (reducedMB != 0 ? 4 : 0) | (oneMachine ? 2 : 0) | (needKnown ? 1 : 0);
   static const char *const texts[8] = {
      "@&!*@*@(qor.mem.v0)Other virtual machines hold the host's memory; close some of them.\n",
      "@&!*@*@(qor.mem.v1)Other virtual machines hold the host's memory; %u MB more would do.\n",
      "@&!*@*@(qor.mem.v2)Close programs on the host to free memory.\n",
      "@&!*@*@(qor.mem.v3)Close programs on the host to free %u MB.\n",
      "@&!*@*@(qor.mem.v4)Other virtual machines hold the host's memory; this one could run with "
      "%u MB.\n",
      "@&!*@*@(qor.mem.v5)Other virtual machines hold the host's memory; this one could run with "
      "%u MB (%u MB more would run it as it is).\n",
      "@&!*@*@(qor.mem.v6)This virtual machine could run with %u MB.\n",
      "@&!*@*@(qor.mem.v7)This virtual machine could run with %u MB (%u MB more would run it as "
      "it is).\n",
   };
   if (ProductState_GetName() != nullptr) {
      uint32_t first = reducedMB != 0 ? reducedMB : neededMB;
      Msg_Append(texts[variant], first, neededMB);
   }
   if (ask && reducedMB != 0) {
      static const char *const choices[] = {"@&!*@*@(button.continue)Continue",
                                            "@&!*@*@(button.cancel)Cancel", nullptr};
      return Msg_QuestionF(choices, 0, "@&!*@*@(qor.mem.runSmaller)Power on with %u MB?",
                           reducedMB) == 0;
   }
   Msg_Post(MSG_ERROR, nullptr);
   return false;
}

/* Asks the driver whether it admits pages; the record comes back filled. */
bool
AskAdmission(uint8_t *record, uint32_t percent, uint32_t pages, int64_t overhead)
{
   memset(record, 0, PLATDRV_ADMIT_SIZE);
   SetWord(record, PLATDRV_ADMIT_PERCENT, percent);
   SetWord(record, PLATDRV_ADMIT_REQUESTED, pages);
   SetWord(record, PLATDRV_ADMIT_REQUESTED2, pages);
   SetWord(record, PLATDRV_ADMIT_OVERHEAD, (uint32_t)overhead);
   bool admitted = Driver_Call(0x81013F84, 0, record, PLATDRV_ADMIT_SIZE) != 0;
   Log_Message("HostMem: admission of %u pages: %s (free %u/%u, locked %u/%u, reserved %u/%u).\n",
               pages, admitted ? "admitted" : "refused", Word(record, PLATDRV_ADMIT_VM_FREE),
               Word(record, PLATDRV_ADMIT_HOST_FREE), Word(record, PLATDRV_ADMIT_VM_LOCKED),
               Word(record, PLATDRV_ADMIT_HOST_LOCKED), Word(record, PLATDRV_ADMIT_VM_RESERVED),
               Word(record, PLATDRV_ADMIT_HOST_RESERVED));
   return admitted;
}

/* The largest size (pages) the host admits, by the driver's statistics. */
int64_t
SearchAdmittedSize(uint32_t percent)
{
   int64_t lo = 0;
   int64_t hi = HOSTMEM_SEARCH_TOP;
   std::vector<uint8_t> stats;
   while (hi - lo > 1) {
      int64_t e = lo + (hi - lo) / 2;
      (void)Driver_Call(0x81013F7C, (uint32_t)e, nullptr, 0);
      if (!ReadStats(&stats)) {
         hi = e;
         continue;
      }
      /* The driver may report a deficit: its free count is signed. */
      int64_t freePages = (int32_t)Word(stats.data(), PLATDRV_STATS_FREE_PAGES);
      int64_t reserved = (int64_t)Word(stats.data(), PLATDRV_STATS_RESERVED_A) +
                         (int64_t)Word(stats.data(), PLATDRV_STATS_RESERVED_B);
      if (freePages < e * (int64_t)percent / 100 / 100 + reserved - e) {
         hi = e;
      } else {
         lo = e;
      }
   }
   (void)Driver_Call(0x81013F7C, (uint32_t)(lo / 1024 * 1024), nullptr, 0);
   return lo;
}

/* Waits until the host has the amount free; false after a failure or seven rounds. */
bool
WaitForHost(uint32_t amount)
{
   std::vector<uint8_t> stats;
   for (int round = 0;; round++) {
      if (!ReadStats(&stats)) {
         return false;
      }
      int64_t a = Word(stats.data(), PLATDRV_STATS_HOST_WAIT_A);
      int64_t b = Word(stats.data(), PLATDRV_STATS_HOST_WAIT_B);
      if (a - b >= (int64_t)amount) {
         return true;
      }
      if (round + 1 >= HOSTMEM_WAIT_ROUNDS) {
         Log_Message("HostMem: the host did not free %u pages.\n", amount);
         return false;
      }
      Driver_SleepMs(1000);
      Log_Message("HostMem: waiting for the host to free %u pages (round %d).\n", amount,
                  round + 1);
   }
}

}  // namespace

bool
HostMem_Admit(uint32_t *pages)
{
   uint32_t minimum = (uint32_t)Config_GetLong(4, HOSTMEM_MIN);
   uint32_t maximum = (uint32_t)Config_GetLong(0x7FFFFFFF, HOSTMEM_MAX);
   uint32_t sizeMB = *pages / 256;
   Log_Message("HostMem: minimum %u MB, maximum %u MB, size %u MB.\n", minimum, maximum, sizeMB);
   if (!HostMem_CheckSize(minimum, maximum, sizeMB)) {
      return false;
   }
   HostMemParams params;
   HostMem_ReadParams(&params);
   uint32_t percent = (uint32_t)Config_GetLong(50, HOSTMEM_ADMIT_PERCENT);
   percent = percent > 100 ? 100 : percent;

   uint8_t record[PLATDRV_ADMIT_SIZE];
   bool admitted = AskAdmission(record, percent, *pages, params.overhead);
   uint32_t hostAmount = Word(record, PLATDRV_ADMIT_HOST_AMOUNT);
   int64_t a = params.overhead * Word(record, PLATDRV_ADMIT_VM_LOCKED) +
               Word(record, PLATDRV_ADMIT_VM_FREE) + Word(record, PLATDRV_ADMIT_VM_RESERVED);
   uint32_t neededMB = Word(record, PLATDRV_ADMIT_HOST_FREE) >= a &&
                       Word(record, PLATDRV_ADMIT_HOST_RESERVED) >= a
                          ? (uint32_t)((a + 255) / 256) : 0;
   if (!admitted) {
      VMMain *vm = Main_GetVMMain();
      bool managed = Main_IsManagedVM();
      bool reduce = !managed && (vm == nullptr || vm->runState != (int)RUN_MODE_NO_REDUCTION);
      int64_t found = SearchAdmittedSize(percent);
      uint32_t reducedMB = (uint32_t)(found / 1024) * 4;
      uint32_t smallest = (uint32_t)Config_GetLong(4, HOSTMEM_SMALLEST);
      smallest = smallest < 4 ? 4 : smallest;
      bool oneMachine = false;
      std::vector<uint8_t> stats;
      if (ReadStats(&stats)) {
         oneMachine = Word(stats.data(), PLATDRV_STATS_MACHINES) <= 1;
      }
      if (reduce && reducedMB >= smallest) {
         uint32_t reducedPages = reducedMB * 256;
         if (AskAdmission(record, percent, reducedPages, params.overhead)) {
            if (!managed && !HostMem_Message(reducedMB, neededMB, maximum, oneMachine, true)) {
               return false;
            }
            Log_Message("HostMem: powering on with %u MB.\n", reducedMB);
            *pages = reducedPages;
            admitted = true;
         } else {
            Log_Message("HostMem: %u MB was refused too.\n", reducedMB);
            reducedMB = 0;
         }
      } else {
         reducedMB = 0;
      }
      if (!admitted) {
         HostMem_Message(reducedMB, neededMB, maximum, oneMachine, false);
         return false;
      }
   }
   return WaitForHost(hostAmount);
}

/* ---- Targets ---- */

namespace {

/* The split of the change between this machine's current allocation and its target. */
void
HostMem_SetTargets(const std::vector<uint8_t> &stats, int64_t target, uint32_t rate, int level)
{
   int64_t b = Word(stats.data(), PLATDRV_STATS_SPLIT_B);
   int64_t c = Word(stats.data(), PLATDRV_STATS_SPLIT_C);
   int64_t d = Word(stats.data(), PLATDRV_STATS_SPLIT_D);
   int64_t g = Word(stats.data(), PLATDRV_STATS_CURRENT);
   int64_t f = Word(stats.data(), PLATDRV_STATS_LIMIT_F);
   int64_t a = target;
   c += d + g - a;
   int64_t m = b + c;
   if (g - a < 1) {
      if (c < 1) {
         if (-c < b) {
            c = 0;
            b = m;
         } else {
            c = 0;
            b = 0;
         }
      }
   } else if (level < 2) {
      if (f < m) {
         c = m - f;
         b = f;
      } else {
         c = 0;
         b = m;
      }
   }
   uint8_t record[PLATDRV_TARGETS_SIZE] = {};
   SetWord(record, PLATDRV_TARGETS_CURRENT, (uint32_t)g);
   SetWord(record, PLATDRV_TARGETS_TARGET, (uint32_t)a);
   SetWord(record, PLATDRV_TARGETS_C, (uint32_t)c);
   SetWord(record, PLATDRV_TARGETS_B, (uint32_t)b);
   SetWord(record, PLATDRV_TARGETS_RATE, rate);
   SetWord(record, PLATDRV_TARGETS_LIMIT, (uint32_t)f);
   SetWord(record, PLATDRV_TARGETS_LEVEL, (uint32_t)level);
   lastLevel = level;
   levelCounts[level]++;
   (void)Driver_Call(0x81013FC0, 0, record, sizeof record);
}

/* One recomputation; false when the driver failed. */
bool
Recompute(int *levelOut)
{
   std::vector<uint8_t> stats;
   if (!ReadStats(&stats)) {
      return false;
   }
   HostMemParams params;
   HostMem_ReadParams(&params);
   int64_t limit = Unsigned32Min(Word(stats.data(), PLATDRV_STATS_HOST_PAGES), params.hostCap);
   int level = HostMem_Level(Word(stats.data(), PLATDRV_STATS_USED_PAGES), limit, &params);

   std::vector<HostMemEntry> entries;
   int self = -1;
   int64_t fixedPages = 0;
   int64_t current = Word(stats.data(), PLATDRV_STATS_CURRENT);
   PlatDrvShared *record = SharedRecord();
   if (record != nullptr) {
      fixedPages = record->fixedPages;
      for (uint32_t i = 0; i < PLATDRV_SHARED_SLOTS; i++) {
         const PlatDrvSharedSlot &s = record->slots[i];
         if (s.active == 0) {
            continue;
         }
         if (s.pid == (uint32_t)getpid()) {
            self = (int)entries.size();
         }
         entries.push_back({s.weight, s.allocation, s.floor, s.ceiling, s.shares, s.sizePages,
                            s.activePct, 0});
      }
   }
   if (self < 0) {
      self = (int)entries.size();
      int64_t size = admittedPages != 0 ? (int64_t)admittedPages
                                         : (int64_t)GuestMem_GetConfiguredMB() * 256;
      entries.push_back({current, current, 0, size, 1, size, 100, 0});
   }
   int64_t budget = (int64_t)(100 - params.levelPercent[1]) * limit / 100;
   HostMem_ShareOut(entries.data(), entries.size(), budget, fixedPages, &params);

   int64_t target = Unsigned32Min(entries[self].alloc, params.targetLimit);
   uint32_t rate = 0;
   if (target >= current) {
      uint32_t q = Word(stats.data(), PLATDRV_STATS_RECLAIM_PCT);
      if (q > 100) {
         Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
      }
      int64_t room = entries[self].ceiling - entries[self].alloc;
      int64_t byBase = (int64_t)(100 - q) * (100 - q) * params.reclaimBase / 10000;
      rate = (uint32_t)(room < byBase ? room : byBase);
   }
   lastTarget = target;
   HostMem_SetTargets(stats, target, rate, level);
   if (Config_GetBool(false, HOSTMEM_COUNT)) {
      recomputations++;
   }
   *levelOut = level;
   return true;
}

}  // namespace

void
HostMem_Tick(void *runRecord)
{
   VMMain *vm = static_cast<VMMain *>(runRecord);
   if (vm != nullptr && vm->runState == (int)RUN_MODE_SKIP_TICK) {
      return;
   }
   int level = 0;
   (void)Recompute(&level);
}

void
HostMem_StartTimer(void)
{
   HostMem_StopTimer();
   timerData = Main_GetVMMain();
   Poll_AddEventCallback(HostMem_Tick, timerData, true, HOSTMEM_PERIOD_US, nullptr);
   timerOn = true;
}

void
HostMem_StopTimer(void)
{
   if (timerOn) {
      (void)Poll_RemoveEventCallback(HostMem_Tick, timerData, true);
      timerOn = false;
      timerData = nullptr;
   }
}

bool
HostMem_PowerOn(void)
{
   if (!Driver_Init()) {
      return false;
   }
   admittedPages = 0;
   lastTarget = 0;
   lastLevel = 0;
   int32_t sizeMB = GuestMem_GetSizeMB() > 0 ? GuestMem_GetSizeMB() : GuestMem_GetConfiguredMB();
   uint32_t pages = sizeMB > 0 ? (uint32_t)sizeMB * 256 : 0;
   if (!HostMem_Admit(&pages)) {
      Driver_CloseMain();
      return false;
   }
   admittedPages = pages;
   Log_Message("HostMem: %u MB admitted.\n", pages / 256);
   if ((int64_t)pages / 256 != (int64_t)sizeMB) {
      /* The guest memory runs with the lowered size until this machine powers off. */
      GuestMem_SetSizeMB((int32_t)(pages / 256));
      loweredGuestSize = true;
   }
   HostMem_StartTimer();
   return true;
}

void
HostMem_PowerOff(void)
{
   HostMem_StopTimer();
   admittedPages = 0;
   if (loweredGuestSize) {
      GuestMem_SetSizeMB(0);
      loweredGuestSize = false;
   }
   Driver_CloseMain();
}

uint32_t
HostMem_AdmittedPages(void)
{
   return admittedPages;
}

int64_t
HostMem_Headroom(VMMain *vm)
{
   (void)vm;
   int level = 0;
   if (!Recompute(&level) || level > 1) {
      return 0;
   }
   std::vector<uint8_t> stats;
   if (!ReadStats(&stats)) {
      return 0;
   }
   return lastTarget - (int64_t)Word(stats.data(), PLATDRV_STATS_CURRENT) - 512;
}

void
HostMem_IntervalTick(void)
{
   PlatDrvShared *record = SharedRecord();
   if (record == nullptr) {
      return;
   }
   HostMemParams params;
   HostMem_ReadParams(&params);
   std::atomic_ref<uint32_t> ticks(record->tickCount);
   if (ticks.fetch_add(1) + 1 < params.levelInterval[lastLevel]) {
      return;
   }
   std::vector<uint8_t> stats;
   if (ReadStats(&stats) && lastTarget < (int64_t)Word(stats.data(), PLATDRV_STATS_CURRENT)) {
      HostMem_SetTargets(stats, lastTarget, 0, lastLevel);
   }
   ticks.store(0);
}

bool
HostMem_Unsupported(void *any, const char **text, size_t *length)
{
   (void)any;
   static const char message[] = "This memory operation is not supported on this host.";
   Log_Message("HostMem: %s\n", message);
   *text = message;
   *length = sizeof message - 1;
   return false;
}

int64_t
HostMem_LastTarget(void)
{
   return lastTarget;
}

void
HostMem_ResetForTest(void)
{
   HostMem_StopTimer();
   if (shared != nullptr) {
      PlatDevice_UnmapShared(shared, sizeof(PlatDrvShared));
      shared = nullptr;
   }
   admittedPages = 0;
   lastTarget = 0;
   lastLevel = 0;
   reclaimBaseSet = false;
}
