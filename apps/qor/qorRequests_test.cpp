/*
 * qorRequests_test.cpp --
 *
 *    Run-state requests, power-on and the power cycle of a reset with a
 *    monitor double and test power-on tables, in process.
 */
#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/poll/qorPoll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/startup/moduleTable.h"
#include "qor/startup/qorMain.h"
#include "qor/monitor/monitor.h"
#include "qor/startup/qorRunLoop.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/suspend.h"
#include "qor/vcpu/vcpu.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The doubles below append to this log in call order, so a test can compare the exact sequence.
// SetUp empties it, because it outlives a single test.
std::vector<std::string> monitorCalls;
std::vector<bool> powerCycleSeen;
bool powerOnFails;

void MonitorRunEntry() { monitorCalls.push_back("entry"); }
void MonitorRunExit() { monitorCalls.push_back("exit"); }
void MonitorSignal() { monitorCalls.push_back("signal"); }
// Answering false makes Main_RunVM leave its loop after one poll round, so Main_RunMachine returns
// to the test instead of waiting for a stop.
bool MonitorIsRunning() { return false; }
void MonitorStop() { monitorCalls.push_back("stop"); }
bool MonitorNo() { return false; }
bool mustStop;
// Answers from a variable so that a test can switch Main_RequestStopEx between asking the user
// interface and stopping at once.
bool MonitorMustStop() { return mustStop; }
void MonitorBusy(bool on) { monitorCalls.push_back(on ? "busy" : "unbusy"); }
void MonitorNothing() {}
uint32_t MonitorMode() { return 0; }

// The initialisers are positional: their order has to follow the fields of MonitorOps, and several
// share a signature, so the compiler would not notice two of them swapped.
const MonitorOps monitorDouble = {
   MonitorRunEntry, MonitorRunExit, MonitorSignal,  MonitorIsRunning, MonitorStop,
   MonitorMustStop, MonitorNo,      MonitorBusy,    MonitorNothing,   MonitorNothing,
   MonitorMode,
};

bool
TestPowerOn()
{
   // Recorded before the failure check, so a failed power-on is counted too. The record already
   // exists when the table's functions run.
   powerCycleSeen.push_back(Main_GetVMMain()->powerCycle);
   if (powerOnFails) {
      return false;
   }
   // The tests read slot 0 to tell whether the power-on got through, so a successful module has to
   // set it.
   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   return true;
}

// The table is handed over without a length; the entry with the empty name and null functions
// marks its end.
PowerOnModule testPowerOnTable[] = {
   {"test", TestPowerOn, nullptr},
   {"", nullptr, nullptr},
};

class QorRequests : public ::testing::Test {
protected:
   void SetUp() override
   {
      VThread_Init(0, "qor");   // the main thread, as in the VM process
      UserSync_Init();
      Config_InstallLayers(nullptr);
      Poll_InitWithImpl(&qorPollImpl);
      // The replaced monitor and table are kept so that TearDown can put them back for whatever
      // runs next in this process.
      previousMonitor_ = Monitor_Install(&monitorDouble);
      previousTable_ = ModuleTable_ReplacePowerOn(testPowerOnTable);
      monitorCalls.clear();
      powerCycleSeen.clear();
      powerOnFails = false;
      mustStop = false;
   }
   void TearDown() override
   {
      if (Main_IsPoweredOn()) {
         // Written directly because Main_RequestStop would refuse a machine that is still powering
         // on. With this state the power-off also does not start the machine again, as a reset
         // would. It runs while the double, the test table and the poll layer are still in place.
         Main_GetVMMain()->runState = MAIN_RUN_POWER_OFF;
         Main_PowerOffAndAct();
      }
      ModuleTable_ReplacePowerOn(previousTable_);
      Monitor_Install(previousMonitor_);
      Poll_Exit();
      Config_Exit();
   }
   int State() const { return Main_GetVMMain()->runState; }

   TempRoot root_;
   const MonitorOps *previousMonitor_ = nullptr;
   PowerOnModule *previousTable_ = nullptr;
};

TEST_F(QorRequests, RequestsChangeOnlyTheStatesTheyMayChange)
{
   // Main_RunMachine is not called here, so the state stays at powering on, which the first two
   // steps need.
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_EQ(MAIN_RUN_POWERING_ON, State());
   EXPECT_EQ(MAIN_STATE_POWERED_ON, Main_GetStateSlot(0));
   EXPECT_FALSE(VmVmdb_IsIdle());

   struct Step {
      const char *what;
      void (*request)();
      int before;   /* -1: leave the state as the last step left it */
      int after;
   };
   const Step steps[] = {
      {"a reset while powering on only warns", Main_RequestReset, MAIN_RUN_POWERING_ON,
       MAIN_RUN_POWERING_ON},
      {"a stop while powering on only warns", Main_RequestStop, -1, MAIN_RUN_POWERING_ON},
      {"a stop of a running machine", Main_RequestStop, MAIN_RUN_RUNNING, MAIN_RUN_POWER_OFF},
      {"a second stop only logs", Main_RequestStop, -1, MAIN_RUN_POWER_OFF},
      {"a reset after a stop is refused", Main_RequestReset, -1, MAIN_RUN_POWER_OFF},
      {"a quit after a stop", Main_RequestQuit, -1, MAIN_RUN_QUIT},
      {"a reset of a running machine", Main_RequestReset, MAIN_RUN_RUNNING, MAIN_RUN_RESET},
      {"a quit during a reset", Main_RequestQuit, -1, MAIN_RUN_QUIT},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      // Steps with -1 build on the one before: the running machine is stopped (4), a second stop
      // and a reset leave it at 4, and the quit then moves it to 5. Reordering the table would
      // change what they test.
      if (s.before >= 0) {
         Main_GetVMMain()->runState = s.before;
      }
      s.request();
      EXPECT_EQ(s.after, State());
   }
   // One signal for eight steps: Main_RequestStop signals the monitor just when it accepts, which
   // happens once, in the third step. Refused stops return earlier, and a reset does not signal.
   EXPECT_EQ(std::vector<std::string>{"signal"}, monitorCalls);

   /* A machine without snapshots: the revert to snapshot 7 cannot be done and stops the process. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.qor"), "config.version = \"8\"\n"));
   ASSERT_TRUE(Config_Load(root_.path("vm.qor").c_str()));
   // The last step left the state at quit, from which a revert would be refused.
   Main_GetVMMain()->runState = MAIN_RUN_RUNNING;
   Main_RequestRevert(7, false);
   EXPECT_EQ(MAIN_RUN_REVERT, State());
   EXPECT_EQ(7, Main_GetRevertSnapshotId());
   // In this style the child process runs the test again from its start up to the death statement,
   // instead of continuing from a fork of a process that may have threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(Main_PowerOffAndAct(), "the revert to snapshot 7 failed");
   /* The current snapshot (-2) of a machine that has none: nothing to revert, the machine goes off. */
   Main_GetVMMain()->runState = MAIN_RUN_RUNNING;
   // The death happened in the child, so the parent still has its record, in the revert state. It
   // was set back to running above so that this second request is accepted.
   Main_RequestRevert(-2, false);
   EXPECT_EQ(MAIN_RUN_REVERT, State());
   Main_PowerOffAndAct();
   EXPECT_FALSE(Main_IsPoweredOn());
   EXPECT_EQ(-2, Main_GetRevertSnapshotId());
   EXPECT_EQ(MAIN_STATE_POWERED_OFF, Main_GetStateSlot(0));
   EXPECT_TRUE(VmVmdb_IsIdle());
}

TEST_F(QorRequests, QuitWithoutAMachineExitsAtOnceWithZero)
{
   // The exit takes place in a child process, so the test program itself goes on.
   EXPECT_EXIT(Main_RequestQuit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(QorRequests, ResetPowersOnAgainWithTheRestartFlag)
{
   Main_PowerOn(false);
   // The double reports a monitor that is not running, so this returns after one poll round with
   // the state still at running, and the reset below is accepted.
   Main_RunMachine();
   EXPECT_EQ(MAIN_RUN_RUNNING, State());
   Main_RequestReset();
   Main_PowerOffAndAct();
   // Main_PowerOffAndAct has already powered the machine on again by the time it returns, so the
   // state is powering on, not powered off.
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_EQ(MAIN_RUN_POWERING_ON, State());
   // The first power-on saw the flag clear, the one after the reset saw it set. The next check
   // shows that it is cleared again once the power-on is over.
   EXPECT_EQ((std::vector<bool>{false, true}), powerCycleSeen);
   EXPECT_FALSE(Main_GetVMMain()->powerCycle);
   // One pair, from the single Main_RunMachine above: the second power-on has not been run yet.
   EXPECT_EQ((std::vector<std::string>{"entry", "exit"}), monitorCalls);
}

TEST_F(QorRequests, FailedPowerOnLeavesTheMachineOffAndIdle)
{
   powerOnFails = true;
   Main_PowerOn(false);
   EXPECT_FALSE(Main_IsPoweredOn());
   EXPECT_EQ(MAIN_STATE_POWERED_OFF, Main_GetStateSlot(0));
   EXPECT_TRUE(VmVmdb_IsIdle());
   // The module was called once: a failure is not tried again.
   EXPECT_EQ(1u, powerCycleSeen.size());
}

TEST_F(QorRequests, BusySectionsChooseClassOne)
{
   Main_PowerOn(false);
   EXPECT_EQ(0, Main_RunVMPollClass());
   Main_SetBusy(true);
   EXPECT_EQ(1, Main_RunVMPollClass());
   // Sections nest through busyCount, which goes 1, 2, 1, 0 here. The class stays 1 after the
   // first leave and drops to 0 with the second.
   Main_SetBusy(true);
   Main_SetBusy(false);
   EXPECT_EQ(1, Main_RunVMPollClass());
   Main_SetBusy(false);
   EXPECT_EQ(0, Main_RunVMPollClass());
   // The monitor is told of the inner section as well, not just of the outermost one.
   EXPECT_EQ((std::vector<std::string>{"busy", "busy", "unbusy", "unbusy"}), monitorCalls);
}

TEST_F(QorRequests, StopAndSuspendFallBackToAPlainStopOnlyWhenTheMachineMustStop)
{
   // With no record both requests answer false instead of reading a null machine.
   EXPECT_FALSE(Main_RequestStopEx(0, false, 0));
   EXPECT_FALSE(Main_RequestSuspend(false, false, true));
   Main_PowerOn(false);
   EXPECT_FALSE(Main_RequestSuspend(false, false, true));  /* still powering on */
   struct Case {
      const char *what;
      bool mustStop;
      bool stopEx;       /* Main_RequestStopEx, else Main_RequestSuspend with the fallback */
      bool result;
      int state;
   };
   // The first two cases end alike by different paths: in one the user interface is asked and
   // declines, in the other mustStop skips asking. The suspend falls back to a stop just when
   // mustStop is set.
   const Case cases[] = {
      {"a stop that no user interface takes: the core's own", false, true, true,
       MAIN_RUN_POWER_OFF},
      {"a stop that cannot wait", true, true, true, MAIN_RUN_POWER_OFF},
      {"a suspend, which cannot be taken here", false, false, false, MAIN_RUN_RUNNING},
      {"a suspend that cannot wait", true, false, true, MAIN_RUN_POWER_OFF},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Two of the cases before another one leave the machine at power off, so the state is set
      // anew for each.
      Main_GetVMMain()->runState = MAIN_RUN_RUNNING;
      mustStop = c.mustStop;
      EXPECT_EQ(c.result,
                c.stopEx ? Main_RequestStopEx(1, false, 0) : Main_RequestSuspend(false, false, true));
      EXPECT_EQ(c.state, State());
   }
}

TEST_F(QorRequests, UserInterfaceRequestsCheckTheirStateFirst)
{
   EXPECT_FALSE(Main_RequestUI(1, nullptr, nullptr));
   EXPECT_FALSE(Main_RequestUI(5, nullptr, nullptr));
   /* Kind 3 asks for a power-on first, even though no user interface takes the request. */
   EXPECT_FALSE(Main_RequestUI(3, nullptr, nullptr));
   EXPECT_TRUE(gMainStartup.powerOnRequested);
   // gMainStartup is global and SetUp does not reset it, so the request would otherwise be carried
   // into later tests.
   gMainStartup.powerOnRequested = false;
}

std::string teardowns;

void TeardownA() { teardowns += "a"; }
void TeardownC() { teardowns += "c"; }

TEST_F(QorRequests, PowerOnTeardownsRunWithTheDevicesAtPowerOff)
{
   PowerOnModule table[] = {
      {"moduleA", TestPowerOn, TeardownA},
      {"moduleB", TestPowerOn, nullptr},
      {"moduleC", TestPowerOn, TeardownC},
      {"", nullptr, nullptr},
   };
   ModuleTable_ReplacePowerOn(table);
   teardowns.clear();
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_NE(nullptr, Device_FindByName("moduleA"));
   // A module without a teardown gets no device, as there is nothing to run for it at power-off.
   EXPECT_EQ(nullptr, Device_FindByName("moduleB"));
   EXPECT_NE(nullptr, Device_FindByName("moduleC"));
   EXPECT_EQ("", teardowns);
   Main_GetVMMain()->runState = MAIN_RUN_POWER_OFF;
   Main_PowerOffAndAct();
   /* Devices are unlinked from the list head: the last registered goes first. */
   EXPECT_EQ("ca", teardowns);
   EXPECT_EQ(nullptr, Device_First());
}

TEST_F(QorRequests, VirtualCpusGetTheirThreadIdsAndTwoBoundClassesEach)
{
   ASSERT_EQ(0, VThread_GetCurrentId());
   PowerOnModule table[] = {
      {"vcpu", VCpu_Setup, VCpu_ReleaseThreads},
      {"devices", Device_PowerOnAll, nullptr},
      {"", nullptr, nullptr},
   };
   ModuleTable_ReplacePowerOn(table);
   Config_SetBool(true, VCPU_OVERCOMMIT_SETTING);
   Config_SetLong(3, VCPU_COUNT_SETTING);
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   VMMain *vm = Main_GetVMMain();
   EXPECT_EQ(3, vm->numVCpus);
   // For three CPUs the mask is (2 << 2) - 1 = 7, one bit per CPU.
   EXPECT_EQ(7u, vm->vcpuMask);
   EXPECT_EQ(7u, VCpu_GetMask());
   /* Classes 5-10, two per CPU in turn. */
   EXPECT_EQ((1u << 5) | (1u << 7) | (1u << 9), vm->firstClasses[0]);
   EXPECT_EQ((1u << 6) | (1u << 8) | (1u << 10), vm->secondClasses[0]);
   // Thread ids start at VCPU_FIRST_THREAD, which is 4, so three CPUs take ids 4 to 6.
   for (int id = VCPU_FIRST_THREAD; id < VCPU_FIRST_THREAD + 3; id++) {
      EXPECT_TRUE(VThread_IsInUse(id)) << id;
   }
   EXPECT_EQ(11, Poll_AddThreadClass(99));   /* the next class after the CPUs' */
   Main_GetVMMain()->runState = MAIN_RUN_POWER_OFF;
   Main_PowerOffAndAct();
   for (int id = VCPU_FIRST_THREAD; id < VCPU_FIRST_THREAD + 3; id++) {
      EXPECT_FALSE(VThread_IsInUse(id)) << id;
   }
   // Power-off gave back the CPUs' classes, so numbering starts again right after the fixed ones.
   EXPECT_EQ(QORPOLL_FIXED_CLASSES, Poll_AddThreadClass(99));

   /* Counts the check refuses fail the power-on with their message. */
   for (int32_t n : {0, 9}) {
      SCOPED_TRACE(n);
      Config_SetLong(n, VCPU_COUNT_SETTING);
      Main_PowerOn(false);
      EXPECT_FALSE(Main_IsPoweredOn());
      EXPECT_EQ(MAIN_STATE_POWERED_OFF, Main_GetStateSlot(0));
   }
}

} // namespace
