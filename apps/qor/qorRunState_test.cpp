/*
 * qorRunState_test.cpp --
 *
 *    The module table's start and exit order and the idle time the
 *    run-state loop arms, in process.
 */
#include "config/config.h"
#include "qor/startup/moduleTable.h"
#include "qor/qorRunState.h"

#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a three-entry module table and the idle-time setting through the functions under test and
// checks what they did. The Init and Exit templates append their number to this shared string, so
// its text is the order of the calls, and failAt picks the Init that fails. Each case installs its
// own table or setting and takes it down again before the next.
std::string calls;
int failAt;

template <int N>
bool
Init()
{
   // The call is noted before the result is decided, so a failing Init still shows up.
   calls += "init" + std::to_string(N) + " ";
   return N != failAt;
}

template <int N>
void
Exit()
{
   calls += "exit" + std::to_string(N) + " ";
}

TEST(QorModuleTable, FailedInitRunsEarlierExitsBackwardsAndExitWalksStartedOnes)
{
   struct Case {
      int failAt;
      bool ok;
      const char *startCalls;
      const char *exitCalls;
   };
   // A failAt of 0 matches no entry, so that start succeeds. After a failed start the exits have
   // already run, and ModuleTable_Exit adds nothing.
   const Case cases[] = {
      {3, false, "init1 init2 init3 exit2 exit1 ", ""},
      {1, false, "init1 ", ""},
      {0, true, "init1 init2 init3 ", "exit3 exit2 exit1 "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failAt);
      MainModule table[] = {
         {"one", Init<1>, Exit<1>, false},
         {"two", Init<2>, Exit<2>, false},
         {"three", Init<3>, Exit<3>, false},
         {nullptr, nullptr, nullptr, false},
      };
      MainModule *previous = ModuleTable_Replace(table);
      failAt = c.failAt;
      calls.clear();
      EXPECT_EQ(c.ok, Main_InitModules());
      EXPECT_EQ(c.startCalls, calls);
      calls.clear();
      ModuleTable_Exit();
      EXPECT_EQ(c.exitCalls, calls);
      ModuleTable_Replace(previous);
   }
}

TEST(QorRunState, IdleTimeIsCappedAt2147Seconds)
{
   struct Case {
      const char *setting; /* NULL: not set */
      int32_t armed;
   };
   // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits; 2147 is expected.
   const Case cases[] = {
      {nullptr, 300},  {"1", 1},         {"2146", 2146},       {"2147", 2147},
      {"5000", 2147},  {"4294967297", 2147}, {"-5", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
      TempRoot root;
      Config_InstallLayers(nullptr);
      if (c.setting != nullptr) {
         Config_ParseSetting((std::string(MAIN_IDLE_SETTING "=") + c.setting).c_str(), true);
      }
      EXPECT_EQ(c.armed, Main_IdleSeconds());
      Config_Exit();
   }
}

} // namespace
