/*
 * stats.cpp --
 *
 *    Counter sets, per-thread time accounting, the block list, sampling
 *    and the module writers of the statistics build (see stats.h).
 *
 *    Concurrency: the slots and set entries are written only by their own
 *    thread and read by the sampling thread, all through relaxed atomic
 *    loads and stores (plain moves on this host); the block and writer
 *    lists change only on the main thread, never during a sample.
 */
#include "qor/stats/stats.h"

#include "qor/stats/aioStats.h"

#include "config/config.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "disklib/aioMgr.h"
#include "qor/vcpu/cpuStats.h"
#include "qor/driver/driver.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/stats/ioStats.h"
#include "qor/stats/statsConsts.h"
#include "qor/stats/statsLog.h"
#include "qor/stats/statsModules.h"
#include "qor/vcpu/vcpu.h"
#include "thread/vthread.h"

#include <cinttypes>
#include <cstdlib>
#include <cstdio>

namespace {

StatsBlock *gBlocks;                        /* newest first */
/*
 * Default blocks that module end retired: unlinked, never written again,
 * kept (reachable from here) because slots and save areas may still name
 * their sets.
 */
StatsBlock *gRetired;
uint32_t gSampleNumber;

struct StatsWriterNode {
   StatsWriterFn fn;
   void *data;
   StatsWriterNode *next;
};
StatsWriterNode *gWriters;

void
ResetEntries(StatsCounterSet *set, uint32_t kind)
{
   set->kind = kind;
   for (StatsThreadEntry &e : set->entries) {
      e = {0, 0, 0, 0, UINT64_MAX};
   }
}

/* Unlinks block from the list; false when it is not there. */
bool
Unlink(StatsBlock *block)
{
   for (StatsBlock **p = &gBlocks; *p != nullptr; p = &(*p)->next) {
      if (*p == block) {
         *p = block->next;
         block->next = nullptr;
         return true;
      }
   }
   return false;
}

/* Unlinks the live default block and keeps it (see gRetired). */
void
RetireDefaultBlock(void)
{
   StatsBlock *block = Stats_GetDefaultBlock();
   if (block == nullptr) {
      return;
   }
   Stats_SetDefaultBlock(nullptr);
   if (Unlink(block)) {
      block->next = gRetired;
      gRetired = block;
   }
}

bool
ThreadCharged(uint32_t thread)
{
   for (StatsBlock *b = gBlocks; b != nullptr; b = b->next) {
      for (uint32_t i = 0; i < b->count; i++) {
         if (Stats_Load(b->sets[i].entries[thread].count) != 0) {
            return true;
         }
      }
   }
   return false;
}

/* The hook table the poll loop calls while the default block is live. */
const StatsPollHooks kPollHooks = {Stats_SetCurrent, Stats_Enter, Stats_Leave};

}  // namespace

/*
 *----------------------------------------------------------------------
 * Accounting
 *----------------------------------------------------------------------
 */

/*
 *----------------------------------------------------------------------
 * Blocks
 *----------------------------------------------------------------------
 */

StatsBlock *
Stats_AllocBlock(const StatsSetDesc *descriptors, uint32_t count)
{
   StatsBlock *block = static_cast<StatsBlock *>(calloc(1, sizeof(StatsBlock)));
   if (block == nullptr) {
      MEM_ALLOC_PANIC();
   }
   block->descriptors = descriptors;
   block->count = count;
   block->sets = static_cast<StatsCounterSet *>(calloc(count == 0 ? 1 : count,
                                                       sizeof(StatsCounterSet)));
   if (block->sets == nullptr) {
      free(block);
      NOT_IMPLEMENTED();
   }
   for (uint32_t i = 0; i < count; i++) {
      ResetEntries(&block->sets[i], descriptors[i].kind);
   }
   block->next = gBlocks;
   gBlocks = block;
   for (uint32_t i = 0; i < count; i++) {
      StatsLog_Printf(STATS_LINE_DESC, descriptors[i].name, descriptors[i].kind);
   }
   return block;
}

void
Stats_FreeBlock(StatsBlock *block)
{
   if (block == nullptr || gBlocks == nullptr) {
      return;
   }
   if (!Unlink(block)) {
      return;
   }
   free(block->sets);
   free(block);
}

void
Stats_WriteBlocks(uint32_t sample, uint32_t thread)
{
   if (thread >= STATS_MAX_THREADS) {
      return;
   }
   for (StatsBlock *b = gBlocks; b != nullptr; b = b->next) {
      for (uint32_t i = 0; i < b->count; i++) {
         const StatsThreadEntry &e = b->sets[i].entries[thread];
         uint32_t count = Stats_Load(e.count);
         if (count == 0) {
            continue;
         }
         StatsLog_Printf(STATS_LINE_ENTRY, sample, thread, b->descriptors[i].name, count,
                         Stats_Load(e.total), Stats_Load(e.min), Stats_Load(e.max), Stats_Load(e.events));
      }
   }
}


/*
 *----------------------------------------------------------------------
 * Sampling and writers
 *----------------------------------------------------------------------
 */

uint32_t
Stats_GetSampleNumber(void)
{
   return gSampleNumber;
}

void
Stats_Sample(void)
{
   if (!Config_GetBool(true, STATS_SETTING_ENABLE)) {
      return;
   }
   VMMain *vm = Main_GetVMMain();
   uint32_t sample = ++gSampleNumber;
   Stats_WriteBlocks(sample, 0);
   Stats_WriteBlocks(sample, 1);
   if (vm == nullptr) {
      return;
   }
   const VCpuStatsOps *ops = VCpu_GetStatsOps();
   for (int i = 0; i < vm->numVCpus; i++) {
      StatsLog_Printf(STATS_LINE_CPU_BEGIN, i, sample);
      if (ops->writeFirst != nullptr) {
         ops->writeFirst(vm, sample, i);
      }
      if (ops->writeSecond != nullptr) {
         ops->writeSecond(vm, sample, i);
      }
      Stats_WriteBlocks(sample, (uint32_t)i + 4);
      CpuStats_PublishCpu((uint32_t)i);
      StatsLog_Printf(STATS_LINE_CPU_END, i, sample);
   }
   Stats_ForEachModule(sample);
}

void
Stats_ForEachModule(uint32_t sample)
{
   StatsModules_WriteAll(sample, StatsLog_Printf);
   for (StatsWriterNode *n = gWriters; n != nullptr; n = n->next) {
      n->fn(n->data, sample);
   }
   /* Last, every registered I/O back end's own counters. */
   AioMgr_ReportStats();
   AioStats_WriteAll(sample, StatsLog_Printf);
}

void
Stats_RegisterWriter(StatsWriterFn fn, void *data)
{
   StatsWriterNode *node = static_cast<StatsWriterNode *>(malloc(sizeof(StatsWriterNode)));
   if (node == nullptr) {
      MEM_ALLOC_PANIC();
   }
   *node = {fn, data, nullptr};
   StatsWriterNode **p = &gWriters;
   while (*p != nullptr) {
      p = &(*p)->next;
   }
   *p = node;
}

void
Stats_UnregisterWriter(StatsWriterFn fn, void *data)
{
   for (StatsWriterNode **p = &gWriters; *p != nullptr; p = &(*p)->next) {
      if ((*p)->fn == fn && (*p)->data == data) {
         StatsWriterNode *node = *p;
         *p = node->next;
         free(node);
         return;
      }
   }
}

void
Stats_ReportCpus(void)
{
   VMMain *vm = Main_GetVMMain();
   const VCpuStatsOps *ops = VCpu_GetStatsOps();
   if (vm == nullptr || ops->report == nullptr) {
      return;
   }
   for (int i = 0; i < vm->numVCpus; i++) {
      ops->report(gSampleNumber, i);
   }
}

/*
 *----------------------------------------------------------------------
 * Module start and end
 *----------------------------------------------------------------------
 */

bool
Stats_SetupDefaultBlock(void)
{
   /* A block from an earlier start may still be named by save areas: retire it. */
   RetireDefaultBlock();
   StatsBlock *block = Stats_AllocBlock(Stats_DefaultDescriptors(), STATS_DEFAULT_SETS);
   Stats_SetDefaultBlock(block);
   uint64_t now = Stats_Now();
   for (uint32_t t = 0; t < STATS_MAX_THREADS; t++) {
      for (uint32_t k = 0; k < STATS_KINDS; k++) {
         StatsSlot *slot = Stats_GetSlot(t, k);
         Stats_Store(slot->current, &block->sets[k]);
         Stats_Store(slot->pending, 0u);
         Stats_Store(slot->stamp, now);
      }
   }
   Stats_SetPollHooks(&kPollHooks);
   return true;
}

void
Stats_TeardownDefaultBlock(void)
{
   Stats_SetPollHooks(nullptr);
   uint32_t sample = ++gSampleNumber;
   uint64_t now = Stats_Now();
   for (uint32_t t = 0; t < STATS_MAX_THREADS; t++) {
      if (!ThreadCharged(t)) {
         continue;
      }
      for (uint32_t k = 0; k < STATS_KINDS; k++) {
         Stats_Charge(t, Stats_GetSlot(t, k), now);
      }
      Stats_WriteBlocks(sample, t);
   }
   /*
    * The block is unlinked but not freed: every thread's slots and the
    * save areas of Stats_Enter calls in progress still point into it.
    */
   RetireDefaultBlock();
}

bool
Stats_Init(void)
{
   int32_t period = Config_GetLong(STATS_DEFAULT_PERIOD_US, STATS_SETTING_PERIOD);
   if (period <= 0) {
      period = STATS_DEFAULT_PERIOD_US;
   }
   StatsLog_Printf(STATS_LINE_PERIOD, period);
   StatsTable_Start(StatsModules_EventTable());
   IoStats_Start();
   if (Poll_IsInitialized()) {
      (void)Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN),
                             POLL_FLAG_PERIODIC | QORPOLL_FLAG_NO_MACHINE_LOCK,
                             Stats_PeriodicCallback, nullptr, POLL_REALTIME, period, nullptr);
   }
   const VCpuStatsOps *ops = VCpu_GetStatsOps();
   if (ops->registerHandler != nullptr) {
      ops->registerHandler(VCPU_STATS_REPORT_HANDLER, 0, Stats_ReportCpus, nullptr);
   }
   return true;
}

void
Stats_Exit(void)
{
   IoStats_Stop();
   if (Poll_IsInitialized()) {
      (void)Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN),
                                POLL_FLAG_PERIODIC | QORPOLL_FLAG_NO_MACHINE_LOCK,
                                Stats_PeriodicCallback, nullptr, POLL_REALTIME);
   }
   while (gWriters != nullptr) {
      StatsWriterNode *node = gWriters;
      gWriters = node->next;
      free(node);
   }
}

void
Stats_PeriodicCallback(void *)
{
   STATS_MARK(STATS_SET_PERIODIC);
   Stats_Sample();
}
