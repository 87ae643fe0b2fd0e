/*
 * hostMem_test.cpp --
 *
 *    Host memory admission and targets: the share-out over a table of
 *    machine sets against a reference model written here, the settings'
 *    edge values, the admission's binary search against a brute-force scan
 *    of the test driver's rule, the smallest offered size and the wait
 *    for the host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/config.h"
#include "platform/platDriverRecords.h"
#include "qor/host/hostMem.h"
#include "qorDriver/driverFixture.h"
#include "qorDriver/fakeDriver.h"
#include "user/msg.h"

namespace {

/* ---- The reference model ---- */

struct RefMachine {
   int64_t weight, alloc, floor, ceiling;
   uint32_t shares;
   int64_t size;
   uint32_t pct;
};

// Reference cost of a machine's pages per share. Half the overhead is taken off the allocation,
// never below 0; what is left counts once up to the active part of the size, and factor times
// beyond it. With overhead 8192 and factor 1024, an allocation of 40000 for a size of 50000 at 10
// % active gives x = 35904 and active = 5000, so x becomes 5000 + 30904 * 1024 = 31650696 before
// the shares weigh it.
uint64_t
RefCost(const RefMachine &m, int64_t overhead, uint32_t factor)
{
   int64_t active = m.size * m.pct / 100;
   int64_t x = m.alloc - overhead / 2 > 0 ? m.alloc - overhead / 2 : 0;
   if (x > active) {
      x = active + (x - active) * factor;
   }
   // More shares make a machine cheaper: 4 shares scale x by 2^27 instead of 2^29. A share count
   // of 0 is taken as 1, which also avoids the division by zero.
   return ((1ull << 29) / (m.shares == 0 ? 1 : m.shares)) * (uint64_t)x;
}

/* Index of the extreme cost among the qualifying, the first on ties. */
template <typename Qualifies, typename Better>
int
RefPick(const std::vector<RefMachine> &ms, int64_t ov, uint32_t f, Qualifies q, Better better)
{
   // Stays -1 when no machine qualifies; both loops of RefShareOut end on that value.
   int pick = -1;
   for (size_t i = 0; i < ms.size(); i++) {
      if (q(ms[i]) && (pick < 0 || better(RefCost(ms[i], ov, f), RefCost(ms[pick], ov, f)))) {
         pick = (int)i;
      }
   }
   return pick;
}

// Works in two stages. The surplus is first handed to the cheapest machines, or a shortage is
// reclaimed from the dearest, in steps as large as one machine can take; then pages move between
// the dearest and the cheapest machine until a move would turn their order round. The allocations
// are changed in place and stay between floor and ceiling if they began there.
void
RefShareOut(std::vector<RefMachine> &ms, int64_t budget, int64_t fixed, int64_t ov, uint32_t f)
{
   // Both tests are strict, so a machine that is picked has room for at least one page and each
   // step of the loops below makes progress.
   auto aboveFloor = [](const RefMachine &m) { return m.alloc > m.floor; };
   auto belowCeiling = [](const RefMachine &m) { return m.alloc < m.ceiling; };
   auto higher = [](uint64_t a, uint64_t b) { return a > b; };
   auto lower = [](uint64_t a, uint64_t b) { return a < b; };
   int64_t total = 0;
   for (const RefMachine &m : ms) {
      total += m.weight;
   }
   // The surplus is measured from the weights, not from the current allocations. A surplus of 0
   // counts as a shortage of 0 pages, so the first loop does not run.
   int64_t surplus = budget - total - fixed;
   for (int64_t left = surplus < 1 ? -surplus : surplus; left > 0;) {
      int i = surplus < 1 ? RefPick(ms, ov, f, aboveFloor, higher)
                          : RefPick(ms, ov, f, belowCeiling, lower);
      // Every machine is at its limit and the rest of the amount is dropped. In the first case the
      // surplus is 80000, but the ceiling of 60000 lets the machine take only 40000.
      if (i < 0) {
         break;
      }
      int64_t room = surplus < 1 ? ms[i].alloc - ms[i].floor : ms[i].ceiling - ms[i].alloc;
      int64_t step = room < left ? room : left;
      ms[i].alloc += surplus < 1 ? -step : step;
      left -= step;
   }
   // The balancing is bounded to two rounds per machine, and ends earlier once the costs are in
   // order. In the case "two equal machines: the first is found first" the surplus of 10000 all
   // goes to machine 0, giving 30000 and 20000; one round then moves 4999 pages and leaves 25001
   // and 24999, since moving 5000 would make the costs equal.
   for (size_t round = 0; round < 2 * ms.size(); round++) {
      int g = RefPick(ms, ov, f, aboveFloor, higher);
      int r = RefPick(ms, ov, f, belowCeiling, lower);
      if (g < 0 || r < 0 || g == r || RefCost(ms[g], ov, f) <= RefCost(ms[r], ov, f)) {
         break;
      }
      // The giver may not fall below its floor nor the receiver rise above its ceiling.
      int64_t most = std::min(ms[g].alloc - ms[g].floor, ms[r].ceiling - ms[r].alloc);
      /* The largest move (scanned) after which the receiver stays cheaper. */
      int64_t best = 0;
      // Trying the amounts from the top down makes the first hit the largest one, with no
      // assumption about the shape of the cost. In "idle memory is balanced away" the machines
      // stand at 40000 and 20000 and 30000 pages could move; 29980 is the first amount that keeps
      // the receiver cheaper, so they end at 10020 and 49980.
      for (int64_t amount = most; amount > 0; amount--) {
         RefMachine a = ms[g], b = ms[r];
         a.alloc -= amount;
         b.alloc += amount;
         if (RefCost(b, ov, f) < RefCost(a, ov, f)) {
            best = amount;
            break;
         }
      }
      // Without a possible move the next round would find the same pair again.
      if (best <= 0) {
         break;
      }
      ms[g].alloc -= best;
      ms[r].alloc += best;
   }
}

// The idle factor of 1024 is the one HostMem_ReadParams gives for an idle tax of 75, and the
// overhead is 32 MB in pages. Fields not named here stay 0.
HostMemParams
Params(void)
{
   HostMemParams p = {};
   p.overhead = 32 * 256;
   p.idleFactor = 1024;
   const uint32_t pct[4] = {100, 7, 4, 2};
   for (int i = 0; i < 4; i++) {
      p.levelPercent[i] = pct[i];
   }
   p.reclaimBase = 30;
   p.targetLimit = 0xFFFFFFFFu;
   p.hostCap = 0xFFFFFFFFu;
   return p;
}

struct ShareCase {
   const char *what;
   int64_t budget;
   int64_t fixed;
   std::vector<RefMachine> machines;
};

TEST(HostMemShareOut, AgreesWithTheReferenceModel)
{
   const std::vector<ShareCase> cases = {
      {"one machine gets the surplus up to its ceiling", 100000, 0,
       {{20000, 20000, 10000, 60000, 1, 60000, 50}}},
      {"one machine reclaimed down to its floor", 10000, 500,
       {{40000, 40000, 15000, 60000, 1, 60000, 50}}},
      {"two equal machines: the first is found first", 50000, 0,
       {{20000, 20000, 5000, 40000, 1, 40000, 50}, {20000, 20000, 5000, 40000, 1, 40000, 50}}},
      {"two equal machines reclaimed", 30000, 0,
       {{20000, 20000, 5000, 40000, 1, 40000, 50}, {20000, 20000, 5000, 40000, 1, 40000, 50}}},
      {"shares weigh the cost", 90000, 1000,
       {{30000, 30000, 1000, 80000, 1, 80000, 30}, {30000, 30000, 1000, 80000, 4, 80000, 30},
        {10000, 10000, 1000, 20000, 2, 20000, 90}}},
      {"a share count of 0 counts as 1", 70000, 0,
       {{30000, 30000, 1000, 80000, 0, 80000, 30}, {30000, 30000, 1000, 80000, 1, 80000, 30}}},
      {"idle memory is balanced away", 60000, 0,
       {{40000, 40000, 2000, 50000, 1, 50000, 10}, {10000, 10000, 2000, 50000, 1, 50000, 90}}},
   };
   HostMemParams params = Params();
   for (const ShareCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<RefMachine> ref = c.machines;
      RefShareOut(ref, c.budget, c.fixed, params.overhead, params.idleFactor);
      std::vector<HostMemEntry> entries;
      for (const RefMachine &m : c.machines) {
         // The last field is the entry's cost, which starts at 0 and has no counterpart in the
         // reference model.
         entries.push_back({m.weight, m.alloc, m.floor, m.ceiling, m.shares, m.size, m.pct, 0});
      }
      HostMem_ShareOut(entries.data(), entries.size(), c.budget, c.fixed, &params);
      int64_t sum = 0;
      int64_t weights = 0;
      for (size_t i = 0; i < entries.size(); i++) {
         EXPECT_EQ(entries[i].alloc, ref[i].alloc) << "machine " << i;
         EXPECT_GE(entries[i].alloc, entries[i].floor);
         EXPECT_LE(entries[i].alloc, entries[i].ceiling);
         sum += entries[i].alloc;
         weights += c.machines[i].weight;
      }
      // The sum is bounded only where nothing has to be reclaimed, because floors can stop a
      // reclaim early: in the second case 9500 pages are left for the machine, but its floor holds
      // it at 15000.
      if (c.budget - c.fixed >= weights) {
         EXPECT_LE(sum, c.budget - c.fixed);
      }
   }
   /* With one machine the whole surplus goes to it, up to its ceiling. */
   HostMemEntry one = {20000, 20000, 10000, 60000, 1, 60000, 50, 0};
   HostMem_ShareOut(&one, 1, 50000, 0, &params);
   EXPECT_EQ(one.alloc, 50000);
}

TEST(HostMemShareOut, AShareCountOfZeroCostsAsOne)
{
   HostMemParams params = Params();
   HostMemEntry zero = {0, 30000, 0, 0, 0, 40000, 50, 0};
   HostMemEntry one = zero;
   one.shares = 1;
   HostMem_ComputeCost(&zero, &params);
   HostMem_ComputeCost(&one, &params);
   EXPECT_EQ(zero.cost, one.cost);
   // Rules out that the two costs agree merely because both are 0.
   EXPECT_NE(zero.cost, 0u);
}

class HostMemTest : public DriverSleepTest {};

TEST_F(HostMemTest, SettingsEdgeValues)
{
   HostMemParams p;
   Config_SetLong(100, "mem.idleTax");
   Config_SetLong(-5, "mem.reclaimBase");
   HostMem_ReadParams(&p);
   EXPECT_EQ(p.idleFactor, 25600u);   /* as 99 */
   // A negative base is not taken over; 30 is used in its place.
   EXPECT_EQ(p.reclaimBase, 30);
   Config_SetLong(75, "mem.idleTax");
   HostMem_ReadParams(&p);
   // Both factors equal 25600 / (100 - tax): 25600 / 25 = 1024 here, and 25600 / 1 for the tax
   // counted as 99 above.
   EXPECT_EQ(p.idleFactor, 1024u);
   EXPECT_EQ(p.levelPercent[1], 7u);
   EXPECT_EQ(p.levelInterval[3], 128u);
   /* The level: 93 %, 96 % and 98 % of the limit. */
   EXPECT_EQ(HostMem_Level(92, 100, &p), 0);
   EXPECT_EQ(HostMem_Level(93, 100, &p), 1);
   EXPECT_EQ(HostMem_Level(96, 100, &p), 2);
   EXPECT_EQ(HostMem_Level(98, 100, &p), 3);
}

TEST_F(HostMemTest, TheSearchEndsOnTheSizeABruteForceScanFinds)
{
   /* The rule: free pages = 5000 - the size told; admitted up to 4096 pages (16 MB). */
   const int64_t freeBase = 5000;
   const uint32_t percent = 50;
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Line("admit 5000 4096");
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   Config_SetString("Continue", "answer.qor.mem.runSmaller");
   int64_t scan = -1;
   // Keeps the last size that meets the rule. The size told cancels out on both sides, leaving e /
   // 200 <= 5000 in whole numbers, so the scan ends with 1000199. The values must be signed, as
   // the free pages go far below 0.
   for (int64_t e = 0; e < 0x200000; e++) {
      int64_t freePages = freeBase - e;
      if (!(freePages < e * percent / 100 / 100 - e)) {
         scan = e;
      }
   }
   ASSERT_GT(scan, 0);
   uint32_t pages = 1024 * 256;   /* 1 GB: refused */
   bool admitted = HostMem_Admit(&pages);
   uint32_t lastTold = 0;
   for (const DriverRequest &r : driver.Requests()) {
      if (r.code == 0x81013F7Cu) {
         // The size is the first four bytes of the request, lowest byte first, written as hex
         // digits. Each match overwrites the one before, so the last size told remains.
         lastTold = (uint32_t)strtoul(r.inputHex.substr(6, 2).c_str(), nullptr, 16) << 24 |
                    (uint32_t)strtoul(r.inputHex.substr(4, 2).c_str(), nullptr, 16) << 16 |
                    (uint32_t)strtoul(r.inputHex.substr(2, 2).c_str(), nullptr, 16) << 8 |
                    (uint32_t)strtoul(r.inputHex.substr(0, 2).c_str(), nullptr, 16);
      }
   }
   // The size is rounded down to whole 4 MB, which is 1024 pages: 1000199 becomes 976 * 1024 =
   // 999424.
   EXPECT_EQ(lastTold, (uint32_t)(scan / 1024 * 1024));
   /* The size found is far above 16 MB, so the retry is refused and the power-on fails. */
   EXPECT_FALSE(admitted);
   // A refused admission leaves the caller's size as it was.
   EXPECT_EQ(pages, 1024u * 256);
}

TEST_F(HostMemTest, AReducedSizeTheDriverAdmitsIsTaken)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   /* Free 97 - told: the search finds 19599 pages, 76 MB; admitted up to 80 MB. */
   driver.Line("admit 97 20480");
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   Config_SetString("Continue", "answer.qor.mem.runSmaller");
   uint32_t pages = 512 * 256;
   EXPECT_TRUE(HostMem_Admit(&pages));
   // 19599 pages round down to 19 * 1024 = 19456, which is 76 MB and within the 20480 pages the
   // driver admits.
   EXPECT_EQ(pages, 76u * 256);
}

TEST_F(HostMemTest, NoSizeBelowFourMegabytesIsOffered)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Line("admit 3 4096");   /* the search finds 799 pages: 0 MB */
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   uint32_t pages = 64 * 256;
   EXPECT_FALSE(HostMem_Admit(&pages));
   EXPECT_EQ(pages, 64u * 256);
   int admissions = 0;
   for (const DriverRequest &r : driver.Requests()) {
      admissions += r.code == 0x81013F84u ? 1 : 0;
   }
   EXPECT_EQ(admissions, 1);   /* no retry with a smaller size */
}

TEST_F(HostMemTest, TheWaitForTheHostEndsAfterSevenRounds)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   // PLATDRV_ADMIT_ANSWER is the offset of the last byte written here, hence the one byte more.
   std::vector<uint8_t> admit(PLATDRV_ADMIT_ANSWER + 1, 0);
   admit[PLATDRV_ADMIT_HOST_AMOUNT] = 1;
   admit[PLATDRV_ADMIT_ANSWER] = 1;
   driver.Answer(0x81013F84, admit);
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   uint32_t pages = 64 * 256;
   EXPECT_FALSE(HostMem_Admit(&pages));
   // Seven rounds need only six sleeps: there is one between two rounds and none after the last.
   EXPECT_EQ(sleeps, 6);
   int reads = 0;
   for (const DriverRequest &r : driver.Requests()) {
      reads += r.code == 0x81013F80u ? 1 : 0;
   }
   EXPECT_EQ(reads, 7);
}

TEST_F(HostMemTest, ATickHandsTheTargetToTheDriver)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Answer(0x81013F80, FakeDriver::Stats(1000000, 100000, 50000, 40));
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   HostMem_Tick(nullptr);
   bool handed = false;
   for (const DriverRequest &r : driver.Requests()) {
      handed = handed || (r.code == 0x81013FC0u && r.inLength == PLATDRV_TARGETS_SIZE);
   }
   EXPECT_TRUE(handed);
   // 50000 is the third figure given to Stats above; the target may not come out below it.
   EXPECT_GE(HostMem_LastTarget(), 50000);
}

}  // namespace
