/*
 * qorTestProcess_test.cpp --
 *
 *    What every test of this program finds when it starts, as the VM
 *    process has it when it starts: the main thread registered as the VM
 *    process registers its own (id 0) before any test runs (the first
 *    registration of a process is the one that counts) and the up-time's
 *    power listener installed as the module table installs it; the
 *    machine's state slots at their first values and no configuration
 *    rules read (the process reads them once) before each test. A test then sees
 *    the same whether it runs alone or after others in one process.
 */
#include "qor/counters/hostIoStats.h"
#include "qor/configCheck/configCheck.h"
#include "qor/stateSlots.h"

#include "thread/vthread.h"

#include <gtest/gtest.h>

namespace {

class QorTestProcess : public ::testing::Environment {
public:
   void SetUp() override
   {
      VThread_Init(0, "qor");
      (void)HostIo_InstallUpTime();
   }
};

class QorTestStart : public ::testing::EmptyTestEventListener {
public:
   void OnTestStart(const ::testing::TestInfo &) override
   {
      Main_ResetStateSlotsForTest();
      ConfigRules_Free();
   }
};

[[maybe_unused]] ::testing::Environment *const qorTestProcess =
   ::testing::AddGlobalTestEnvironment(new QorTestProcess);

[[maybe_unused]] const bool qorTestStart = [] {
   ::testing::UnitTest::GetInstance()->listeners().Append(new QorTestStart);
   return true;
}();

}  // namespace
