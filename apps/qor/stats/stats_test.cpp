/*
 * stats_test.cpp --
 *
 *    Counter sets and time accounting of the statistics build over a fake
 *    cycle counter, the block list, sampling and the module writers. The
 *    statistics log is switched off (no setting file), so its lines reach
 *    the process log, whose message hook captures them here.
 */
#include "qor/stats/stats.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "log/log.h"
#include "qor/vcpu/cpuStats.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/stats/statsConsts.h"
#include "qor/stats/statsLog.h"
#include "qor/stats/statsModules.h"
#include "qor/stats/testHelpers/lineCapture.h"
#include "qor/vcpu/vcpu.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t gFakeNow;

uint64_t
FakeClock(void)
{
   return gFakeNow;
}

std::vector<std::string> &gLines = StatsTest_Lines();
const auto CaptureLine = StatsTest_CaptureLine;

const StatsSetDesc kDescs[] = {{"alpha", 0}, {"beta", 0}, {"gamma", 1}};

/* The lines of one kind ("STAT ", "STATDESC ", ...). */
std::vector<std::string>
LinesWith(const char *prefix)
{
   std::vector<std::string> out;
   for (const std::string &l : gLines) {
      if (l.rfind(prefix, 0) == 0) {
         out.push_back(l);
      }
   }
   return out;
}

class StatsTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nstats.log = \"FALSE\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      gLines.clear();
      gFakeNow = 1000;
      Stats_SetClock(FakeClock);
      Log_ProcessLogState()->messageHook = CaptureLine;
      ASSERT_TRUE(StatsLog_Init(nullptr, nullptr, nullptr));
      ASSERT_FALSE(StatsLog_IsEnabled());
   }

   void TearDown() override
   {
      for (StatsBlock *b : blocks_) {
         Stats_FreeBlock(b);
      }
      for (uint32_t t = 0; t < STATS_MAX_THREADS; t++) {
         for (uint32_t k = 0; k < STATS_KINDS; k++) {
            *Stats_GetSlot(t, k) = {nullptr, 0, 0};
         }
      }
      Log_ProcessLogState()->messageHook = nullptr;
      Stats_SetClock(nullptr);
      ConfigFixture::TearDown();
   }

   StatsBlock *Alloc()
   {
      StatsBlock *b = Stats_AllocBlock(kDescs, 3);
      blocks_.push_back(b);
      return b;
   }

   /* The calling thread's entry of set i of b. */
   static StatsThreadEntry &Entry(StatsBlock *b, int i)
   {
      return b->sets[i].entries[VThread_GetCurrentId()];
   }

   std::vector<StatsBlock *> blocks_;
};

TEST_F(StatsTest, AllocWritesDescriptorsAndResetsEntries)
{
   StatsBlock *b = Alloc();
   EXPECT_EQ(std::vector<std::string>({"STATDESC alpha 0\n", "STATDESC beta 0\n",
                                       "STATDESC gamma 1\n"}),
             LinesWith("STATDESC"));
   EXPECT_EQ(1u, b->sets[2].kind);
   EXPECT_EQ(UINT64_MAX, b->sets[0].entries[5].min);
   EXPECT_EQ(0u, b->sets[0].entries[5].count);
}

/* Accounting over the fake counter, as a table of steps. */
TEST_F(StatsTest, AccountingTable)
{
   StatsBlock *b = Alloc();
   StatsCounterSet *alpha = &b->sets[0], *beta = &b->sets[1];
   StatsSlot *slot = Stats_GetSlot(VThread_GetCurrentId(), 0);
   *slot = {alpha, 0, 1000};

   /* Charged once: min = max = total. */
   StatsSaveArea outer;
   gFakeNow = 1100;
   Stats_Enter(beta, &outer);  /* alpha was current for 100 */
   gFakeNow = 1130;
   Stats_Leave(beta, &outer);
   EXPECT_EQ(1u, Entry(b, 1).count);
   EXPECT_EQ(30u, Entry(b, 1).total);
   EXPECT_EQ(30u, Entry(b, 1).min);
   EXPECT_EQ(30u, Entry(b, 1).max);
   /* alpha is current again and not charged yet; its stamp carries the 100 before. */
   EXPECT_EQ(alpha, slot->current);
   EXPECT_EQ(0u, Entry(b, 0).count);
   EXPECT_EQ(1030u, slot->stamp);

   /* Nested of one kind: the outer set gets the time before and after, never the inner. */
   gFakeNow = 1200;                  /* 70 more in alpha */
   StatsSaveArea first, second;
   Stats_Enter(beta, &first);        /* alpha's part: 170 */
   gFakeNow = 1210;
   Stats_Enter(alpha, &second);      /* beta: 10 so far */
   gFakeNow = 1250;
   Stats_Leave(alpha, &second);      /* alpha charged 40 (the inner interval) */
   gFakeNow = 1255;
   Stats_Leave(beta, &first);        /* beta charged 10 + 5 */
   EXPECT_EQ(1u, Entry(b, 0).count);
   EXPECT_EQ(40u, Entry(b, 0).total);
   EXPECT_EQ(2u, Entry(b, 1).count);
   EXPECT_EQ(45u, Entry(b, 1).total);
   EXPECT_EQ(30u, Entry(b, 1).max);   /* the first interval stays the longest */
   EXPECT_EQ(15u, Entry(b, 1).min);
   gFakeNow = 1300;
   Stats_Charge(VThread_GetCurrentId(), slot, gFakeNow);  /* alpha: 170 + 45 */
   EXPECT_EQ(2u, Entry(b, 0).count);
   EXPECT_EQ(40u + 215u, Entry(b, 0).total);
   EXPECT_EQ(215u, Entry(b, 0).max);

   /* Stats_SetCurrent leaves the stamp alone: the interval goes to the new set. */
   Stats_SetCurrent(beta);
   EXPECT_EQ(1300u, slot->stamp);
   gFakeNow = 1350;
   Stats_Charge(VThread_GetCurrentId(), slot, gFakeNow);
   EXPECT_EQ(3u, Entry(b, 1).count);
   EXPECT_EQ(95u, Entry(b, 1).total);
}

TEST_F(StatsTest, PendingEventsAreChargedWithTheInterval)
{
   StatsBlock *b = Alloc();
   StatsSlot *slot = Stats_GetSlot(VThread_GetCurrentId(), 0);
   *slot = {&b->sets[0], 4, 1000};
   StatsSaveArea save;
   Stats_Enter(&b->sets[1], &save);
   EXPECT_EQ(0u, slot->pending);
   slot->pending = 2;
   Stats_Leave(&b->sets[1], &save);
   EXPECT_EQ(2u, Entry(b, 1).events);
   EXPECT_EQ(4u, slot->pending);  /* the interrupted set's events come back */
}

TEST_F(StatsTest, WriteBlocksSkipsZeroCountAndKeepsTotals)
{
   StatsBlock *b = Alloc();
   uint32_t t = VThread_GetCurrentId();
   StatsSlot *slot = Stats_GetSlot(t, 0);
   *slot = {&b->sets[1], 3, 1000};
   Stats_Charge(t, slot, 1025);
   gLines.clear();
   Stats_WriteBlocks(7, t);
   char want[128];
   snprintf(want, sizeof want, "STAT 7 %u beta 1 25 25 25 3\n", t);
   EXPECT_EQ(std::vector<std::string>({want}), LinesWith("STAT "));
   gLines.clear();
   Stats_WriteBlocks(8, t);  /* not reset: the same totals */
   EXPECT_EQ(1u, LinesWith("STAT 8").size());
}

TEST_F(StatsTest, FreeBlockUnlinksOnlyListedBlocks)
{
   StatsBlock *a = Alloc();
   StatsBlock *b = Alloc();
   Stats_FreeBlock(nullptr);
   Stats_FreeBlock(a);  /* not the head */
   blocks_ = {b};
   b->sets[0].entries[0].count = 1;
   gLines.clear();
   Stats_WriteBlocks(1, 0);
   EXPECT_EQ(1u, LinesWith("STAT ").size());
}

void
CountCalls(void *data, uint32_t)
{
   ++*static_cast<int *>(data);
}

TEST_F(StatsTest, WritersRegisteredTwiceRunTwiceAndUnregisterRemovesOne)
{
   int calls = 0;
   Stats_RegisterWriter(CountCalls, &calls);
   Stats_RegisterWriter(CountCalls, &calls);
   Stats_ForEachModule(1);
   EXPECT_EQ(2, calls);
   Stats_UnregisterWriter(CountCalls, &calls);
   Stats_ForEachModule(2);
   EXPECT_EQ(3, calls);
   Stats_UnregisterWriter(CountCalls, nullptr);  /* no match: nothing */
   Stats_ForEachModule(3);
   EXPECT_EQ(4, calls);
   Stats_Exit();  /* empties the list */
   Stats_ForEachModule(4);
   EXPECT_EQ(4, calls);
}

TEST_F(StatsTest, SampleWithoutRunStateWritesThreadsZeroAndOneOnly)
{
   ASSERT_EQ(nullptr, Main_GetVMMain());
   StatsBlock *b = Alloc();
   for (int t : {0, 1, 2, 5}) {
      b->sets[0].entries[t].count = 1;
   }
   int calls = 0;
   Stats_RegisterWriter(CountCalls, &calls);
   uint32_t before = Stats_GetSampleNumber();
   gLines.clear();
   Stats_Sample();
   EXPECT_EQ(before + 1, Stats_GetSampleNumber());
   std::vector<std::string> lines = LinesWith("STAT ");
   ASSERT_EQ(2u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find(" 0 alpha"));
   EXPECT_NE(std::string::npos, lines[1].find(" 1 alpha"));
   EXPECT_EQ(0, calls);
   Stats_UnregisterWriter(CountCalls, &calls);
}

TEST_F(StatsTest, SampleWithRunStateWritesCpusAndRunsWriters)
{
   VMMain vm = {};
   vm.numVCpus = 2;
   VMMain *old = Main_ReplaceVMMain(&vm);
   StatsBlock *b = Alloc();
   b->sets[0].entries[4].count = 1;   /* virtual CPU 0 */
   b->sets[0].entries[5].count = 1;   /* virtual CPU 1 */
   int calls = 0;
   Stats_RegisterWriter(CountCalls, &calls);
   gLines.clear();
   Stats_Sample();
   uint32_t s = Stats_GetSampleNumber();
   EXPECT_EQ(1, calls);
   char begin0[64], end1[64];
   snprintf(begin0, sizeof begin0, "STATCPU begin 0 %u\n", s);
   snprintf(end1, sizeof end1, "STATCPU end 1 %u\n", s);
   EXPECT_EQ(begin0, LinesWith("STATCPU").front());
   EXPECT_EQ(end1, LinesWith("STATCPU").back());
   EXPECT_EQ(2u, LinesWith("STAT ").size());
   Stats_UnregisterWriter(CountCalls, &calls);
   Main_ReplaceVMMain(old);
}

/*
 * A virtual-CPU layer with three counters per CPU, writers and module
 * writers: each of its calls leaves a line, so the lines give the order.
 */
uint32_t
DoubleCounterCount(void)
{
   return 3;
}

void
DoubleFillCounts(int cpu, uint32_t *counts, uint32_t count)
{
   for (uint32_t j = 0; j < count; j++) {
      counts[j] = (uint32_t)cpu * 10 + j;
   }
   StatsLog_Printf("FILL %d %u\n", cpu, count);
}

void
DoubleCounterItem(int, uint32_t j, const char **name, int64_t *value)
{
   static const char *const kNames[] = {"c0", "c1", "c2"};
   *name = kNames[j];
   *value = j;
}

void
DoubleWriteFirst(VMMain *, uint32_t sample, int cpu)
{
   StatsLog_Printf("W1 %u %d\n", sample, cpu);
}

void
DoubleWriteSecond(VMMain *, uint32_t sample, int cpu)
{
   StatsLog_Printf("W2 %u %d\n", sample, cpu);
}

void
DoubleReport(uint32_t sample, int cpu)
{
   StatsLog_Printf("REPORT %u %d\n", sample, cpu);
}

uint32_t gRegisteredNumber;
VCpuStatsHandler gRegisteredHandler;

void
DoubleRegisterHandler(uint32_t number, uint32_t, VCpuStatsHandler fn, void *)
{
   gRegisteredNumber = number;
   gRegisteredHandler = fn;
}

void
DoubleModuleFirst(uint32_t sample, VCpuStatsLineWriter line)
{
   line("M1 %u\n", sample);
}

void
DoubleModuleSecond(uint32_t sample, VCpuStatsLineWriter line)
{
   line("M2 %u\n", sample);
}

const VCpuStatsOps kVCpuDouble = {DoubleCounterCount, DoubleFillCounts,     DoubleCounterItem,
                                  DoubleWriteFirst,   DoubleWriteSecond,    DoubleReport,
                                  DoubleRegisterHandler, DoubleModuleFirst, DoubleModuleSecond};

void
WriterLine(void *, uint32_t sample)
{
   StatsLog_Printf("WRITER %u\n", sample);
}

/* The lines of the steps above, in the sample's order; an entry line as "STAT sample thread". */
std::vector<std::string>
StepLines(void)
{
   std::vector<std::string> out;
   for (const std::string &l : gLines) {
      if (l.rfind("STAT ", 0) == 0) {
         size_t sample = l.find(' ', 5);
         out.push_back(l.substr(0, l.find(' ', sample + 1)));
      } else {
         for (const char *step : {"STATCPU ", "W1 ", "W2 ", "FILL ", "M1 ", "M2 ", "WRITER "}) {
            if (l.rfind(step, 0) == 0) {
               out.push_back(l);
            }
         }
      }
   }
   return out;
}

std::string
Text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string
Text(const char *fmt, ...)
{
   char line[128];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(line, sizeof line, fmt, ap);
   va_end(ap);
   return line;
}

TEST_F(StatsTest, SampleRunsTheCpuStepsAndTheModuleWritersInOrder)
{
   const VCpuStatsOps *oldOps = VCpu_SetStatsOps(&kVCpuDouble);
   ASSERT_TRUE(CpuStats_Start(nullptr));
   VMMain vm = {};
   vm.numVCpus = 2;
   VMMain *old = Main_ReplaceVMMain(&vm);
   StatsBlock *b = Alloc();
   b->sets[0].entries[4].count = 1;
   b->sets[0].entries[5].count = 1;
   Stats_RegisterWriter(WriterLine, nullptr);
   gLines.clear();
   Stats_Sample();
   uint32_t s = Stats_GetSampleNumber();
   std::vector<std::string> expect;
   for (int cpu = 0; cpu < 2; cpu++) {
      expect.push_back(Text("STATCPU begin %d %u\n", cpu, s));
      expect.push_back(Text("W1 %u %d\n", s, cpu));
      expect.push_back(Text("W2 %u %d\n", s, cpu));
      expect.push_back(Text("STAT %u %d", s, cpu + 4));
      expect.push_back(Text("FILL %d 3\n", cpu));  /* the CPU's counts published */
      expect.push_back(Text("STATCPU end %d %u\n", cpu, s));
   }
   expect.push_back(Text("M1 %u\n", s));
   expect.push_back(Text("M2 %u\n", s));
   expect.push_back(Text("WRITER %u\n", s));
   EXPECT_EQ(expect, StepLines());

   /* The stop path's report asks the layer once per CPU. */
   gLines.clear();
   Stats_ReportCpus();
   std::vector<std::string> reports = {Text("REPORT %u %d\n", s, 0), Text("REPORT %u %d\n", s, 1)};
   EXPECT_EQ(reports, gLines);

   Stats_UnregisterWriter(WriterLine, nullptr);
   Main_ReplaceVMMain(old);
   CpuStats_Stop();
   VCpu_SetStatsOps(oldOps);
}

/* Sampling's start registers the per-CPU report with the layer under its number. */
TEST_F(StatsTest, InitRegistersTheCpuReportUnderItsNumber)
{
   const VCpuStatsOps *oldOps = VCpu_SetStatsOps(&kVCpuDouble);
   gRegisteredNumber = 0;
   gRegisteredHandler = nullptr;
   ASSERT_TRUE(Stats_Init());
   EXPECT_EQ(306u, gRegisteredNumber);
   EXPECT_EQ(&Stats_ReportCpus, gRegisteredHandler);
   Stats_Exit();
   /* The built-in table records it where the layer would look it up. */
   VCpu_SetStatsOps(nullptr);
   ASSERT_TRUE(Stats_Init());
   EXPECT_EQ(&Stats_ReportCpus, VCpu_GetStatsHandler(VCPU_STATS_REPORT_HANDLER));
   EXPECT_EQ(nullptr, VCpu_GetStatsHandler(305));
   Stats_Exit();
   VCpu_SetStatsOps(oldOps);
}

TEST_F(StatsTest, DisabledSettingWritesNothingAndKeepsTheSampleNumber)
{
   StatsBlock *b = Alloc();
   b->sets[0].entries[0].count = 1;
   Config_SetBool(false, STATS_SETTING_ENABLE);
   uint32_t before = Stats_GetSampleNumber();
   gLines.clear();
   Stats_Sample();
   EXPECT_TRUE(gLines.empty());
   EXPECT_EQ(before, Stats_GetSampleNumber());
   Config_SetBool(true, STATS_SETTING_ENABLE);
}

/* The default block's life, and the mended teardown: nothing freed under a pending leave. */
TEST_F(StatsTest, TeardownFlushesChargedThreadsAndKeepsTheBlockForPendingLeaves)
{
   ASSERT_TRUE(Stats_SetupDefaultBlock());
   EXPECT_NE(nullptr, Stats_GetPollHooks()->enter);
   StatsBlock *def = Stats_GetDefaultBlock();
   ASSERT_NE(nullptr, def);
   EXPECT_EQ(STATS_DEFAULT_SETS, (int)LinesWith("STATDESC").size());
   uint32_t t = VThread_GetCurrentId();
   EXPECT_EQ(&def->sets[0], Stats_GetSlot(t, 0)->current);
   EXPECT_EQ(&def->sets[2], Stats_GetSlot(50, 2)->current);

   static StatsCounterSet fallback;
   StatsCounterSet *outerSet = Stats_DefaultSet(STATS_SET_POLL_WAIT, &fallback);
   EXPECT_EQ(&def->sets[STATS_SET_POLL_WAIT], outerSet);
   StatsSaveArea outer, inner, once;
   gFakeNow = 1990;
   Stats_Enter(&def->sets[STATS_SET_PERIODIC], &once);  /* this thread charges once */
   gFakeNow = 1995;
   Stats_Leave(&def->sets[STATS_SET_PERIODIC], &once);
   gFakeNow = 2000;
   Stats_Enter(outerSet, &outer);
   StatsCounterSet *innerSet = Stats_DefaultSet(STATS_SET_POLL_CALLBACK, &fallback);
   gFakeNow = 2010;
   Stats_Enter(innerSet, &inner);

   gLines.clear();
   gFakeNow = 2100;
   Stats_TeardownDefaultBlock();
   EXPECT_EQ(nullptr, Stats_GetDefaultBlock());
   EXPECT_EQ(nullptr, Stats_GetPollHooks()->enter);
   std::vector<std::string> flushed = LinesWith("STAT ");
   /* Only this thread charged (its slots were charged up to now); thread 50 never did. */
   ASSERT_FALSE(flushed.empty());
   for (const std::string &l : flushed) {
      char prefix[32];
      snprintf(prefix, sizeof prefix, "STAT %u %u ", Stats_GetSampleNumber(), t);
      EXPECT_EQ(0u, l.find(prefix)) << l;
   }
   /* The leaves of enters made before the teardown touch kept memory and write nothing. */
   gLines.clear();
   gFakeNow = 2200;
   Stats_Leave(innerSet, &inner);
   Stats_Leave(outerSet, &outer);
   EXPECT_TRUE(gLines.empty());
   EXPECT_EQ(&fallback, Stats_DefaultSet(STATS_SET_POLL_WAIT, &fallback));
   Stats_WriteBlocks(99, t);
   EXPECT_TRUE(gLines.empty());
}

/* The hot path allocates nothing. */
std::atomic<long> gNews{0};

}  // namespace

/*
 * This file replaces the global allocation functions over malloc and free
 * to count allocations; the compiler's check that new and free match sees
 * the pair in the standard library's inlined code and cannot know that.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

/*
 * Every form of the global allocation functions, counting, so that the
 * hot-path test sees any allocation (each form pairs with its release).
 */
static void *
CountedAlloc(size_t size)
{
   gNews.fetch_add(1, std::memory_order_relaxed);
   return malloc(size == 0 ? 1 : size);
}

void *
operator new(size_t size)
{
   void *p = CountedAlloc(size);
   if (p == nullptr) {
      throw std::bad_alloc();
   }
   return p;
}

void *
operator new[](size_t size)
{
   return operator new(size);
}

void *
operator new(size_t size, const std::nothrow_t &) noexcept
{
   return CountedAlloc(size);
}

void *
operator new[](size_t size, const std::nothrow_t &) noexcept
{
   return CountedAlloc(size);
}

void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

TEST_F(StatsTest, HotPathAllocatesNothing)
{
   StatsBlock *b = Alloc();
   *Stats_GetSlot(VThread_GetCurrentId(), 0) = {&b->sets[0], 0, 0};
   long before = gNews.load();
   for (int i = 0; i < 10000; i++) {
      StatsSaveArea save;
      gFakeNow += 3;
      Stats_Enter(&b->sets[1], &save);
      Stats_SetCurrent(&b->sets[1]);
      gFakeNow += 2;
      Stats_Leave(&b->sets[1], &save);
   }
   EXPECT_EQ(before, gNews.load());
   EXPECT_EQ(10000u, Entry(b, 1).count);
}

/* Several threads charge their own slots while samples read them (clean under TSan). */
TEST_F(StatsTest, ThreadsChargeTheirSlotsWhileSamplesRead)
{
   Stats_SetClock(nullptr);
   StatsBlock *b = Alloc();
   std::atomic<bool> stop{false};
   std::vector<std::thread> threads;
   std::atomic<int> done{0};
   VThreadID ids[3];
   for (int n = 0; n < 3; n++) {
      ids[n] = VThread_AllocId();
      ASSERT_GE(ids[n], 0);
   }
   for (int n = 0; n < 3; n++) {
      threads.emplace_back([&, n] {
         VThreadID id = ids[n];
         VThread_ReinitializeThread(id, "statsTest");
         *Stats_GetSlot(id, 0) = {&b->sets[n % 2], 0, 0};
         for (int i = 0; i < 20000; i++) {
            StatsSaveArea save;
            Stats_Enter(&b->sets[(n + 1) % 2], &save);
            Stats_Leave(&b->sets[(n + 1) % 2], &save);
         }
         *Stats_GetSlot(id, 0) = {nullptr, 0, 0};
         done++;
      });
   }
   Log_ProcessLogState()->messageHook = [](const char *, va_list) { return 0; };
   while (done.load() < 3) {
      for (uint32_t t = 0; t < STATS_MAX_THREADS; t++) {
         Stats_WriteBlocks(1, t);
      }
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (VThreadID id : ids) {
      if (VThread_IsInUse(id)) {
         VThread_FreeId(id);
      }
   }
   stop = true;
   uint64_t total = 0;
   for (const StatsThreadEntry &e : b->sets[0].entries) {
      total += e.count;
   }
   for (const StatsThreadEntry &e : b->sets[1].entries) {
      total += e.count;
   }
   EXPECT_EQ(60000u, total);
}

}  // namespace
