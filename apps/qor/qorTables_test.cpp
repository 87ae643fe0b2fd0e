/*
 * qorTables_test.cpp --
 *
 *    The power-on and query tables, the virtual-CPU count check and the
 *    global lock while it is disabled.
 */
#include "qor/startup/moduleTable.h"
#include "qor/locks/qorLocks.h"
#include "qor/vcpu/vcpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Swaps small tables into the power-on and query walks, then checks virtual-CPU counts and the
// disabled global lock. The PowerOn template appends its number to this string, which shows how
// far a walk came. The table tests put the previous table back at the end, because the installed
// table is shared by the process and would otherwise point at a dead local.
std::string powerOnCalls;

template <int N, bool OK>
bool
PowerOn()
{
   powerOnCalls += std::to_string(N);
   return OK;
}

TEST(QorTables, PowerOnStopsAtTheFirstFailure)
{
   // The second entry fails, so the third must not run; the entry with the empty name and null
   // functions ends the table.
   PowerOnModule table[] = {
      {"one", PowerOn<1, true>, nullptr},
      {"two", PowerOn<2, false>, nullptr},
      {"three", PowerOn<3, true>, nullptr},
      {"", nullptr, nullptr},
   };
   PowerOnModule *previous = ModuleTable_ReplacePowerOn(table);
   powerOnCalls.clear();
   EXPECT_FALSE(ModuleTable_PowerOn());
   EXPECT_EQ("12", powerOnCalls);
   // The installed table is changed in place, so the next walk meets a second entry that succeeds
   // and goes on to the third.
   table[1].powerOn = PowerOn<2, true>;
   powerOnCalls.clear();
   EXPECT_TRUE(ModuleTable_PowerOn());
   EXPECT_EQ("123", powerOnCalls);
   ModuleTable_ReplacePowerOn(previous);
}

int Zero(int) { return 0; }
int Plus(int x) { return x + 1; }
int Minus(int x) { return -x; }

TEST(QorTables, CollectKeepsNonZeroAnswersAndEndsWithZero)
{
   struct Case {
      std::vector<int (*)(int)> queries;
      std::vector<int> expected;
   };
   // With 7 as the argument, Plus gives 8, Zero gives 0 and is dropped, Minus gives -7 and Plus
   // gives 8 again; a final 0 closes the list.
   const Case cases[] = {
      {{}, {0}},
      {{Zero, Zero}, {0}},
      {{Plus, Zero, Minus, Plus}, {8, -7, 8, 0}},
   };
   for (const Case &c : cases) {
      std::vector<QueryModule> table;
      for (int (*q)(int) : c.queries) {
         table.push_back({"q", q});
      }
      table.push_back({"", nullptr});
      QueryModule *previous = ModuleTable_ReplaceQuery(table.data());
      int *values = ModuleTable_Collect(7);
      std::vector<int> got;
      for (size_t i = 0;; i++) {
         got.push_back(values[i]);
         if (values[i] == 0) {
            break;
         }
      }
      // The collected array belongs to the caller.
      free(values);
      EXPECT_EQ(c.expected, got);
      ModuleTable_ReplaceQuery(previous);
   }
}

TEST(QorTables, VirtualCpuCountAgainstTheHost)
{
   int32_t host = (int32_t)sysconf(_SC_NPROCESSORS_ONLN);
   ASSERT_GT(host, 0);
   struct Case {
      int32_t n;
      bool overcommit;
      int32_t hostLogical;
      int expected;
   };
   // A count of 9 is too many whatever the host has. With 4 host processors, host + 1 is 5 and
   // lies above the host; with 8 or more the case falls back to 8, which fits.
   const Case cases[] = {
      {0, false, host, VCPU_CHECK_TOO_FEW},
      {9, false, host, VCPU_CHECK_TOO_MANY},
      {1, false, -1, VCPU_CHECK_OK},
      {2, false, -1, VCPU_CHECK_NO_HOST_INFO},
      {host + 1 <= 8 ? host + 1 : 8, false, host,
       host + 1 <= 8 ? VCPU_CHECK_ABOVE_HOST : VCPU_CHECK_OK},
      {host + 1 <= 8 ? host + 1 : 8, true, host, VCPU_CHECK_OK},
      {4, false, 2, VCPU_CHECK_ABOVE_HOST},
      {4, true, 2, VCPU_CHECK_OK},
      {2, false, 2, VCPU_CHECK_OK},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.n) + (c.overcommit ? " overcommit" : ""));
      int32_t seen = -7;
      EXPECT_EQ(c.expected, VCpu_CheckCountWith(c.n, c.overcommit, c.hostLogical, &seen));
      if (c.expected == VCPU_CHECK_ABOVE_HOST) {
         EXPECT_EQ(c.hostLogical, seen);
      }
   }
   int32_t seen = 0;
   EXPECT_EQ(VCPU_CHECK_OK, VCpu_CheckCount(1, &seen));
   EXPECT_EQ(VCPU_CHECK_TOO_MANY, VCpu_CheckCount(9, &seen));
}

TEST(QorLocks, DisabledGlobalLockAlwaysSucceedsAndIsNone)
{
   EXPECT_TRUE(Main_TryGlobalLock());
   EXPECT_TRUE(Main_HoldsGlobalLock());
   EXPECT_EQ(nullptr, Main_GetGlobalLock());
   Main_SetGlobalLock(true);
   Main_SetGlobalLock(false);
   EXPECT_TRUE(Main_HoldsGlobalLock());
}

} // namespace
