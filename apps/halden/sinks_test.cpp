/*
 * sinks_test.cpp --
 *
 *    The environment's debugger and solution events as the stand-in fires
 *    them at the add-in's sinks, and a power-off of the session's machine
 *    reported on another thread, relayed to the UI thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "halden/commandsTestSupport.h"
#include "halden/connectInt.h"
#include "halden/sinks.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

namespace {

class SinksTest : public CommandsTest {
protected:
   void SetUp() override
   {
      CommandsTest::SetUp();
      Build();
      // The sources know the sinks from here on. An event fired before this would reach no
      // handler.
      ASSERT_EQ(connect_->AdviseEnvironmentSinks(), S_OK);
   }
   void TearDown() override
   {
      // Taken off before the base fixture's teardown, while the add-in object and the event
      // sources can still be used.
      connect_->UnadviseEnvironmentSinks();
      CommandsTest::TearDown();
   }
   HRESULT Debugger(DISPID id, std::vector<VARIANT> args)
   {
      // The arguments are listed in the event's own order, first argument first, although the
      // handlers' side receives them reversed.
      return dte_->events->debuggerEvents->Fire(DIID__dispDebuggerEvents, id, args);
   }
   HRESULT Solution(DISPID id, std::vector<VARIANT> args)
   {
      return dte_->events->solutionEvents->Fire(DIID__dispSolutionEvents, id, args);
   }
   /* The enabled state of an item of one of the environment's bars or menus. */
   bool ItemEnabled(IdeHostControls *controls, const std::u16string &caption)
   {
      return controls->Find(caption)->enabled;
   }
   IdeHostControls *DebugMenu()
   {
      return dte_->commandBars->menuBar->controls->Find(u"&Debug")->children;
   }
   IdeHostControls *Bar(const std::u16string &name)
   {
      return dte_->commandBars->Find(name)->controls;
   }
   size_t LinesWith(const std::string &text)
   {
      size_t n = 0;
      for (const std::string &line : Lines()) {
         // The comparison adds 0 or 1, so this counts lines and not occurrences within a line.
         n += line.find(text) != std::string::npos;
      }
      return n;
   }
};

TEST_F(SinksTest, RunModeOfAReplaySwitchesTheItemsOnce)
{
   /* A live session changes no menu and writes nothing. */
   StartSession(0);
   // Set by hand to show that a live session leaves the request alone: the handler returns at the
   // session-kind test before it looks at the flag.
   connect_->m_replayMenusPending = true;
   ASSERT_EQ(Debugger(1, {IntVariant(1)}), S_OK);
   EXPECT_TRUE(ItemEnabled(DebugMenu(), u"&Restart"));
   EXPECT_EQ(LinesWith("Entered Run Mode while replaying."), 0u);

   StartSession(2);
   ASSERT_EQ(Debugger(1, {IntVariant(1)}), S_OK);
   EXPECT_FALSE(connect_->m_replayMenusPending);
   EXPECT_FALSE(ItemEnabled(DebugMenu(), u"&Restart"));
   EXPECT_FALSE(ItemEnabled(DebugMenu(), u"&Detach All"));
   EXPECT_FALSE(ItemEnabled(Bar(u"code window"), u"Set Ne&xt Statement"));
   EXPECT_FALSE(ItemEnabled(Bar(u"Threads Window"), u"&Freeze"));
   EXPECT_FALSE(ItemEnabled(Bar(u"Processes Window"), u"Detach &when debugging stopped"));
   // Break All is not among the items switched off. It follows the reverse flag, which is not set
   // yet.
   EXPECT_TRUE(ItemEnabled(DebugMenu(), u"Brea&k All"));
   EXPECT_EQ(LinesWith("Entered Run Mode while replaying."), 1u);

   /* Later run-mode events only re-evaluate Break All, off during a reverse run. */
   DebugMenu()->Find(u"&Restart")->enabled = true;
   // Restart was enabled by hand just before. It has to stay on, since the pending flag is used
   // up, while Break All goes off through the reverse flag.
   connect_->m_reverseRunning = true;
   ASSERT_EQ(Debugger(1, {IntVariant(1)}), S_OK);
   EXPECT_TRUE(ItemEnabled(DebugMenu(), u"&Restart"));
   EXPECT_FALSE(ItemEnabled(DebugMenu(), u"Brea&k All"));
   EXPECT_EQ(LinesWith("Entered Run Mode while replaying."), 2u);
}

TEST_F(SinksTest, BreakReasonsEnableRunToCursor)
{
   StartSession(2);
   // 7 and 13 lie just outside the accepted range, and 8 and 12 are its ends.
   for (int32_t reason : {13, 7, 8, 12}) {
      // Reset in every round, or an enable from an earlier reason would hide a missing one.
      Bar(u"code window")->Find(u"Ru&n To Cursor")->enabled = false;
      int32_t action = 0;
      VARIANT actionArg;
      // The form in which InvokeEvent accepts the action: a long passed by reference.
      actionArg.vt = VT_BYREF | VT_I4;
      actionArg.plVal = &action;
      ASSERT_EQ(Debugger(3, {IntVariant(reason), actionArg}), S_OK);
      EXPECT_EQ(ItemEnabled(Bar(u"code window"), u"Ru&n To Cursor"), reason >= 8 && reason <= 12)
         << reason;
   }
}

TEST_F(SinksTest, BreakAfterAReverseRunWithoutTheLibraryIsReported)
{
   StartSession(2);
   connect_->m_reverseRunning = true;
   PlatWnd_RegisterClass("SinksTestDialog", [](PlatHwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t {
      return 0;
   });
   connect_->m_reverseDlg = PlatWnd_Create("SinksTestDialog", "progress", 0);
   // Kept aside, because the handler zeroes m_reverseDlg and the window could not be checked
   // afterwards.
   PlatHwnd dialog = connect_->m_reverseDlg;
   // The action is a plain integer this time. InvokeEvent then hands on a null pointer, and the
   // handler must still do its work.
   ASSERT_EQ(Debugger(3, {IntVariant(9), IntVariant(0)}), S_OK);
   EXPECT_FALSE(connect_->m_reverseRunning);
   EXPECT_FALSE(PlatWnd_IsWindow(dialog));
   EXPECT_EQ(LinesWith("Entered Break Mode after a reverse execution."), 1u);
   // The missing function is reported once, yet the event above returned S_OK: the break is
   // handled even when the direction cannot be set.
   EXPECT_EQ(LinesWith("ERROR: Did not find function ILib_SetContinueDirection"), 1u);
}

TEST_F(SinksTest, DesignModeRestartsOrEndsTheSession)
{
   // With the flag set, the handler takes the DoStart path and returns early, which is why no
   // design-mode line is expected below.
   connect_->m_restartPending = true;
   StartSession(0);
   ASSERT_EQ(Debugger(2, {IntVariant(1)}), S_OK);
   EXPECT_FALSE(connect_->m_restartPending);
   EXPECT_EQ(LinesWith("Entered Design Mode."), 0u);   /* DoStart ran instead */

   StartSession(2);
   // Both members are given values that the handler has to reset, so the checks below cannot pass
   // on their initial state.
   connect_->m_reverseRunning = true;
   connect_->m_exitLabel = u"exit";
   ASSERT_EQ(Debugger(2, {IntVariant(1)}), S_OK);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);   /* the replay was cancelled */
   EXPECT_FALSE(connect_->m_reverseRunning);
   EXPECT_TRUE(connect_->m_exitLabel.empty());
   EXPECT_EQ(LinesWith("Entered Design Mode."), 1u);
}

TEST_F(SinksTest, SolutionEventsCancelOrReevaluate)
{
   /* Closing the solution cancels the session. */
   StartSession(1);
   // Set to the opposite of what closing leaves behind, so that the check shows the reset.
   connect_->m_recordingStopped = true;
   // Id 3 is the closing event here, while the same number sent through Debugger is break mode;
   // the sink's interface makes the difference.
   ASSERT_EQ(Solution(3, {}), S_OK);
   EXPECT_TRUE(connect_->m_cancelled);
   EXPECT_FALSE(connect_->m_recordingStopped);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);

   /* Removing another project re-evaluates with two projects needed: one is left. */
   PlatComPtr<IdeHostProject> other(AddProject(u"Other", true));
   // Brings the commands into a known enabled state before the removals are fired.
   ASSERT_EQ(connect_->UpdateCommands(1), S_OK);
   EXPECT_TRUE(MenuEnabled(BTN_STARTDEBUG));
   VARIANT project;
   project.vt = VT_DISPATCH;
   project.pdispVal = other.Get();
   ASSERT_EQ(Solution(7, {project}), S_OK);
   EXPECT_TRUE(MenuEnabled(BTN_STARTDEBUG));   /* App and Other count: two */
   dte_->solution->projects->items.pop_back();
   ASSERT_EQ(Solution(7, {project}), S_OK);
   EXPECT_FALSE(MenuEnabled(BTN_STARTDEBUG));  /* only App left: below two */
   EXPECT_TRUE(MenuEnabled(BTN_ATTACHDEBUG));

   /* Removing the session's project cancels the session. */
   StartSession(0);
   // Makes the removed project the session's own, so the handler cancels instead of re-evaluating.
   connect_->m_targetProject = other.Get();
   ASSERT_EQ(Solution(7, {project}), S_OK);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);

   /* Opened and ProjectAdded re-evaluate with one project. */
   ASSERT_EQ(Solution(1, {}), S_OK);
   EXPECT_TRUE(MenuEnabled(BTN_STARTDEBUG));
}


class PowerStateTest : public SinksTest {
protected:
   void SetUp() override
   {
      SinksTest::SetUp();
      CConnect::SetGhostWin(ghost_.Create());
      ghost_.SetTarget(connect_);
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      setPower_ = rux.Get<RuxImplDoubleSetPowerStateFn>("RuxImplDouble_SetPowerState");
      ASSERT_NE(setPower_, nullptr);
      RuxHandle job = RuxVM_Open(rux.host, "/vms/a.qor", nullptr, nullptr);
      // Opening is a job: the machine's handle comes out of the wait. The job has a handle of its
      // own, which is released separately.
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, RUX_PROPERTY_NONE), RUX_OK);
      Rux_ReleaseHandle(job);
   }
   void TearDown() override
   {
      // A test that gives the handle to the session's records sets vm_ to the invalid handle, so
      // that it is not released twice.
      Rux_ReleaseHandle(vm_);
      setPower_(RUX_POWERSTATE_POWERED_ON);
      // The target goes first, so that no relayed call finds the add-in object while the window is
      // being destroyed.
      ghost_.SetTarget(nullptr);
      PlatWnd_Destroy(CConnect::sGhostWin);
      CConnect::SetGhostWin(0);
      SinksTest::TearDown();
   }
   /* Pumps the UI thread's messages until done says so or a generous bound passes. */
   template <class Done>
   bool PumpUntil(Done done)
   {
      // A steady clock keeps the bound of 20 seconds unaffected by changes of the system time. It
      // matters just when the condition never comes true.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
         PlatMsg msg;
         while (PlatMsg_Peek(&msg, 0, 0, 0, true)) {
            PlatWnd_Dispatch(&msg);
         }
         std::this_thread::yield();
      }
      // Asked once more, so that a condition met in the last round counts even when the deadline
      // has passed.
      return done();
   }
   /* The handler on an automation thread, as the library calls it. */
   void Report(int type, void *clientData)
   {
      // The join makes the handler's work complete when Report returns and keeps the captured
      // references valid. A posted message is still waiting in the queue at that point.
      std::thread([&] { CConnect::OnPowerStateChanged(vm_, type, 0, clientData); }).join();
   }
   CGhostWin ghost_;
   RuxImplDoubleSetPowerStateFn setPower_ = nullptr;
   RuxHandle vm_ = RUX_INVALID_HANDLE;
};

TEST_F(PowerStateTest, PowerOffStopsTheSessionOnTheUiThread)
{
   /* A launched session on the machine: its records own the handle from here. */
   StartSession(0);
   CTargetVM *vm = connect_->m_targetProcess->m_vm;
   // The event carries this handle, so the session's machine record has to hold the same one for
   // the relayed step to find it.
   vm->m_hVM = vm_;
   vm->m_processes.push_back(connect_->m_targetProcess);
   connect_->m_vmList.push_back(vm);
   setPower_(RUX_POWERSTATE_POWERED_OFF);
   Report(RUX_EVENTTYPE_POWER_STATE_CHANGED, connect_);
   // The records release the handle when the session is stopped; TearDown must not do it again.
   vm_ = RUX_INVALID_HANDLE;
   EXPECT_NE(connect_->m_targetProcess, nullptr);   /* not before the UI thread runs it */
   EXPECT_TRUE(PumpUntil([&] { return connect_->m_targetProcess == nullptr; }));
   EXPECT_TRUE(connect_->m_vmList.empty());
   EXPECT_TRUE(Boxes().empty());
}

TEST_F(PowerStateTest, PoweringOnOrOnAndOtherEventsAreLeftAlone)
{
   StartSession(2);
   // Powering on, on together with another state bit, and off with an unrelated event type. The
   // first two stop at the state mask, the third at the type test before any state is read.
   const struct {
      int32_t state;
      int type;
   } cases[] = {
      {RUX_POWERSTATE_POWERING_ON, RUX_EVENTTYPE_POWER_STATE_CHANGED},
      {RUX_POWERSTATE_POWERED_ON | RUX_POWERSTATE_TOOLS_RUNNING, RUX_EVENTTYPE_POWER_STATE_CHANGED},
      {RUX_POWERSTATE_POWERED_OFF, RUX_EVENTTYPE_JOB_COMPLETED},
   };
   for (const auto &c : cases) {
      setPower_(c.state);
      Report(c.type, connect_);
      PlatMsg msg;
      EXPECT_FALSE(PlatMsg_Peek(&msg, 0, 0, 0, 1)) << c.state;   /* nothing was posted */
      EXPECT_NE(connect_->m_targetProcess, nullptr);
   }
   /* A report without its add-in object is a failure report only. */
   setPower_(RUX_POWERSTATE_POWERED_OFF);
   // The null object is noticed before the state is read, so the powered-off state set above has
   // no effect.
   Report(RUX_EVENTTYPE_POWER_STATE_CHANGED, nullptr);
   EXPECT_EQ(LinesWith("ERROR: pConnect"), 1u);
}

TEST_F(PowerStateTest, UnreadablePowerStateIsShownWhereRaisedAndEchoedOnTheUiThread)
{
   auto pane = IdeHost_Make<IdeHostPane>(u"Pelqar");
   SetOutputPane(pane);
   StartSession(0);
   std::thread::id automation;
   std::thread([&] {
      automation = std::this_thread::get_id();
      // The invalid handle makes the property read fail and so leads into the handler's error
      // branch.
      CConnect::OnPowerStateChanged(RUX_INVALID_HANDLE, RUX_EVENTTYPE_POWER_STATE_CHANGED, 0,
                                    connect_);
   }).join();
   ASSERT_EQ(Boxes().size(), 1u);
   EXPECT_EQ(Boxes()[0].thread, automation);
   EXPECT_NE(Boxes()[0].text.find(HaldenUtf8(LoadResourceString(278))), std::string::npos);
   // The box is already up, but the pane has nothing yet: its line is written when this thread
   // pumps its messages.
   EXPECT_EQ(pane->Writes(), 0);
   EXPECT_TRUE(PumpUntil([&] { return pane->Writes() == 1; }));
   // The error branch returns before the stop is posted, so the session outlives the pumping.
   EXPECT_NE(connect_->m_targetProcess, nullptr);
   for (const auto &call : IdeHost_Record().Calls()) {
      if (call.name == "OutputWindowPane.OutputString") {
         EXPECT_EQ(call.thread, std::this_thread::get_id());
      }
   }
}

TEST_F(PowerStateTest, StepOfAnEndedSessionIsDropped)
{
   StartSession(0);
   setPower_(RUX_POWERSTATE_POWERED_OFF);
   Report(RUX_EVENTTYPE_POWER_STATE_CHANGED, connect_);
   connect_->DoCancel();   /* the session ends before the relay runs */
   StartSession(0);        /* and a new one starts */
   PlatMsg msg;
   // One drain is enough, as the report has already been joined and its message is in the queue.
   while (PlatMsg_Peek(&msg, 0, 0, 0, 1)) {
      PlatWnd_Dispatch(&msg);
   }
   EXPECT_NE(connect_->m_targetProcess, nullptr);   /* no session machine has the handle */
}

}  // namespace
