/*
 * overhead_test.cpp --
 *
 *    The memory overhead model: the totals by kind, an explicit setting
 *    below the computed total, the used pages by category, entry 6's
 *    formula, and the change of the three totals that the start sends to
 *    the test driver.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/config.h"
#include "driverFixture.h"
#include "fakeDriver.h"
#include "log/log.h"
#include "qor/host/overhead.h"
#include "qor/state/guestMem.h"

namespace {

// Checks the overhead model's per-entry estimates, its totals and the record of them sent to the
// driver. The model's state is shared by the whole process, so the fixture clears it before and
// after each test and also switches verbose mode off again. A test sets the configuration and the
// parameters first, then computes, then reads entries and totals; Overhead_Start is tested with a
// fake driver whose recorded requests are compared with the totals. Hex writes three totals as the
// bytes they have in memory, the form in which the fake driver records its input.
class OverheadTest : public DriverSleepTest {
protected:
   void SetUp() override
   {
      DriverSleepTest::SetUp();
      Overhead_Clear();
   }
   void TearDown() override
   {
      Overhead_Clear();
      Overhead_SetVerbose(false);
      DriverSleepTest::TearDown();
   }
   static std::string Hex(const int32_t v[3])
   {
      std::string s;
      char b[4];
      const uint8_t *p = reinterpret_cast<const uint8_t *>(v);
      for (int i = 0; i < 12; i++) {
         snprintf(b, sizeof b, "%02x", p[i]);
         s += b;
      }
      return s;
   }
};

TEST_F(OverheadTest, TotalsCountTheirKinds)
{
   Config_SetLong(2, "numvcpus");
   Overhead_SetParams(256 * 1024, 0);
   Overhead_Compute(true);
   OverheadTotals t;
   Overhead_Totals(&t);
   uint32_t a = 0, b = 0;
   for (int i = 0; i < OVERHEAD_ENTRIES; i++) {
      const OverheadEntry *e = Overhead_Entry(i);
      ASSERT_LE(e->kind, 5u);
      // Adds up the entries independently of Overhead_Totals: kinds 2 and 3 go to A, 0 and 1 to B,
      // and kinds 4 and 5 to neither.
      if (e->kind == 2 || e->kind == 3) a += e->estimate;
      if (e->kind <= 1) b += e->estimate;
   }
   EXPECT_EQ(t.a, a);
   EXPECT_EQ(t.b, b);
   EXPECT_EQ(t.c, 0u);
   EXPECT_GT(t.a, 256u * 1024) << "guest memory's map is counted in A";
   /* Formulas the model fixes, for n = 2 and m = 262,144. */
   EXPECT_EQ(Overhead_Entry(0)->estimate, 512u);
   EXPECT_EQ(Overhead_Entry(5)->estimate, 85u);
   EXPECT_EQ(Overhead_Entry(17)->estimate, 19u * 2 + 1324);
   EXPECT_EQ(Overhead_Entry(50)->estimate, 256u * 1024);
   EXPECT_EQ(Overhead_Entry(61)->estimate, 62u);
   EXPECT_EQ(Overhead_Entry(66)->estimate, 0u) << "no second figures without a flag";
   // For 262144 pages the shift by 15 gives 8, then (8 * 4 + 0x1017) >> 12 gives 1, and two
   // processors make it 2.
   EXPECT_EQ(Overhead_MonitorEntry(2)->xEstimate, 2u * ((((262144u + 0x7FFF) >> 15) * 4 + 0x1017) >> 12));
   EXPECT_EQ(Overhead_MonitorEntry(10)->xEstimate, 5400u);
   EXPECT_EQ(Overhead_MonitorEntry(10)->yEstimate, 0u);
   uint32_t xz = 0;
   for (int i = 0; i < OVERHEAD_MONITOR_ENTRIES; i++) {
      xz += Overhead_MonitorEntry(i)->xEstimate + Overhead_MonitorEntry(i)->zEstimate;
   }
   // The summary entry holds the sum of the monitor entries' x and z estimates; the y estimates
   // are left out.
   EXPECT_EQ(Overhead_Entry(OVERHEAD_SUMMARY_XZ)->estimate, xz);
   /* With the flag the second figures stay. */
   Overhead_SetParams(256 * 1024, 1);
   Overhead_Compute(false);
   EXPECT_EQ(Overhead_Entry(66)->estimate, 144u);
   EXPECT_EQ(Overhead_MonitorEntry(10)->yEstimate, 8192u);
   /* Every entry of kind 4 or 5: no total. */
   Overhead_Clear();
   OverheadTotals zero;
   Overhead_Totals(&zero);
   EXPECT_EQ(zero.a, 0u);
   EXPECT_EQ(zero.b, 0u);
}

TEST_F(OverheadTest, AnExplicitTotalBelowTheComputedOneReplacesIt)
{
   Overhead_SetParams(1024, 0);
   Overhead_Compute(true);
   OverheadTotals computed;
   Overhead_Totals(&computed);
   Config_SetLong(100, "overhead.totalA");
   // This setting lies above the computed total, the one for A below it; both are reported as set.
   Config_SetLong((int32_t)computed.b + 5, "overhead.totalB");
   OverheadTotals t;
   Overhead_Totals(&t);
   EXPECT_EQ(t.a, 100u);
   EXPECT_EQ(t.b, computed.b + 5);
}

TEST_F(OverheadTest, UsedPagesByCategory)
{
   Overhead_SetParams(1024, 0);
   Overhead_Compute(true);
   Overhead_AddUsed("qorVcpuThreads", 7);
   Overhead_AddUsed("qorVcpuThreads.extra", 3);   // a prefix match of the entry's name
   // 7 from the exact name and 3 from the longer one: a category counts for the entry whose name
   // it begins with, and the pages add up.
   EXPECT_EQ(Overhead_Entry(17)->used, 10u);
   uint32_t before[OVERHEAD_ENTRIES];
   // The snapshot of all entries shows that neither an unknown category nor a null one is booked
   // anywhere.
   for (int i = 0; i < OVERHEAD_ENTRIES; i++) before[i] = Overhead_Entry(i)->used;
   Overhead_AddUsed("noSuchCategory", 9);
   Overhead_AddUsed(nullptr, 9);
   for (int i = 0; i < OVERHEAD_ENTRIES; i++) {
      EXPECT_EQ(Overhead_Entry(i)->used, before[i]) << i;
   }
}

// In the table's terms x is 12 * a + 15, p the next power of two that holds it, and e = 4096 / p.
// The first row gives 328703 / 256 = 1283 in whole numbers, plus 64 makes 1347. The rows for 20
// and 21 sit on either side of the step from p = 256 to 512, and b and c count only through their
// sum.
TEST(OverheadFormula, PagesFor)
{
   struct Case {
      uint32_t a, b, c, pages;
   } cases[] = {
      {0, 0, 0, (256 + 0x502FF) / 256 + 64},   // x 15, p 16, e 256
      {1, 0, 0, (128 + 0x502FF) / 128 + 64},   // x 27, p 32, e 128
      {1, 1000, 24, (128 + 1024 + 0x502FF) / 128 + 64},
      {20, 0, 0, (16 + 0x502FF) / 16 + 64},    // x 255, p 256, e 16
      {21, 0, 0, (8 + 0x502FF) / 8 + 64},      // x 267, p 512, e 8
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Overhead_PagesFor(c.a, c.b, c.c), c.pages) << c.a << " " << c.b << " " << c.c;
   }
}

TEST_F(OverheadTest, TheStartSendsTheChangeOfTheTotals)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   Overhead_SetVerbose(true);
   ASSERT_TRUE(Overhead_Start());
   OverheadTotals t;
   Overhead_Totals(&t);
   // The fixture has cleared the model, so the first start sends the full totals as its change.
   int32_t first[3] = {(int32_t)t.a, (int32_t)t.b, 0};
   /* A second start sends only what changed. */
   Config_SetLong(4, "numvcpus");
   ASSERT_TRUE(Overhead_Start());
   OverheadTotals t2;
   Overhead_Totals(&t2);
   // The differences are signed, as a total may also shrink between two starts.
   int32_t second[3] = {(int32_t)(t2.a - t.a), (int32_t)(t2.b - t.b), 0};
   std::vector<std::string> sent;
   for (const DriverRequest &r : driver.Requests()) {
      if (r.code == OVERHEAD_DRIVER_CODE) {
         EXPECT_EQ(r.inLength, 12u);
         sent.push_back(r.inputHex);
      }
   }
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(sent[0], Hex(first));
   EXPECT_EQ(sent[1], Hex(second));
   // More processors must raise A, so the second record is known to carry a real change and not
   // just zeros.
   EXPECT_GT(second[0], 0);
   /* The monitor side: the dump's arguments in verbose mode, then the closing call. */
   OverheadMonitorCall calls[8];
   // The 8 is the room in the array; the return value tells how many calls there are.
   int n = Overhead_MonitorCalls(calls, 8);
   ASSERT_EQ(n, 4);
   EXPECT_EQ(calls[0].count, 5);
   EXPECT_EQ(calls[0].args[3], 4u);
   EXPECT_EQ(calls[0].args[4], 4u);
   EXPECT_EQ(calls[1].count, 0);
   EXPECT_EQ(calls[2].args[2], 4u) << "the processor count";
}

}  // namespace
