/*
 * sessionEnd_test.cpp --
 *
 *    The end of every kind of session against the implementation
 *    double's machine and guest and the stand-in environment: the
 *    clean-up each way of ending does (the guest's calls, the debugger's
 *    calls and the pane's lines), the post-debug command lines, the end
 *    of a replayed process and the stored recording to replay.
 */
#include "halden/sessionTestSupport.h"
#include "halden/haldenResource.h"
#include "halden/sinks.h"

#include <regex>

namespace {

class SessionEndTest : public SessionTest {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      Build();
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      trace_ = rux.Get<RuxImplDoubleTakeTraceFn>("RuxImplDouble_TakeTrace");
      takeKilled_ = rux.Get<RuxImplDoubleTakeKilledFn>("RuxImplDouble_TakeKilled");
      outstanding_ = rux.Get<RuxImplDoubleOutstandingFn>("RuxImplDouble_Outstanding");
      ASSERT_TRUE(trace_ && takeKilled_ && outstanding_);
      free(trace_());
      free(takeKilled_());
      Set(PROP_POSTREMOTE_COMMAND_LINE, u"post.exe");
      Set(PROP_TERM_MODE_REMOTE, STR_TERM_SUSPEND);
      Set(PROP_POSTRECORD_COMMAND_LINE, u"after.exe");
      Set(PROP_TERM_MODE_RECORD, STR_TERM_SUSPEND);
      setPower_(RUX_POWERSTATE_POWERED_ON);
   }
   void TearDown() override
   {
      dte_->mode = vsIDEModeDesign;
      SessionTest::TearDown();
   }
   /*
    * A session of kind on an opened machine, with a monitor, a command
    * share and a user share; launched ones are in m_vmList.
    */
   CTargetProcess *MakeSession(int kind, bool launched)
   {
      RuxHandle vm = RUX_INVALID_HANDLE;
      EXPECT_EQ(OpenVM(u"C:\\vms\\demo.qor", &vm), RUX_OK);
      auto *process = new CTargetProcess();
      process->m_vm = new CTargetVM();
      process->m_vm->m_hVM = vm;
      process->m_vm->m_vmxPath = u"C:\\vms\\demo.qor";
      process->m_sessionKind = kind;
      process->m_monitorProcId = 77;
      process->m_monitorShare = u".RemoteDebugMonitor9";
      process->m_commandShare = u".Demo5";
      process->m_userShares = {u"A"};
      process->m_runPostCommandLine = true;
      process->m_setPowerState = true;
      setProcesses_("msvsmon.exe:77");
      setShares_("A=C:\\a;.Demo5=C:\\src\\Demo\\Debug;.RemoteDebugMonitor9=C:\\ide");
      if (kind == 1) {
         /* The machine records from the session's snapshot. */
         Rux_ReleaseHandle(RuxVM_CreateSnapshot(vm, "Recording of Demo", "", 4, RUX_INVALID_HANDLE, nullptr, nullptr));
      }
      connect_->m_targetProject = demo_.project.Get();
      connect_->m_targetProcess = process;
      if (launched) {
         process->m_vm->m_processes.push_back(process);
         connect_->m_vmList.push_back(process->m_vm);
      }
      free(takeCalls_());
      free(trace_());
      free(takeKilled_());
      IdeHost_Record().Clear();
      logBase_ = Lines().size();
      return process;
   }
   /*
    * The clean-up as one text: the guest's calls, the monitor processes
    * ended, the environment debugger's calls, then the add-in's lines.
    */
   std::string CleanupLog()
   {
      std::string out = Calls();
      char *killed = takeKilled_();
      out += std::string("killed ") + (killed != nullptr ? killed : "") + "\n";
      free(killed);
      for (const auto &call : IdeHost_Record().Calls()) {
         if (call.name.rfind("Debugger.", 0) == 0) {
            out += call.name + "\n";
         }
      }
      /* A line the log did not end runs on with the next one's time stamp: cut there. */
      static const std::regex stamp("[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: ");
      std::vector<std::string> lines = Lines();
      for (size_t i = logBase_; i < lines.size(); i++) {
         out += "| " + std::regex_replace(lines[i], stamp, "\n| ") + "\n";
      }
      return out;
   }
   std::string Trace()
   {
      char *text = trace_();
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
   static std::string Golden(std::initializer_list<std::string> lines)
   {
      std::string out;
      for (const std::string &line : lines) {
         out += line + "\n";
      }
      return out;
   }
   std::string Line(uint32_t id, std::initializer_list<MessageInsert> inserts = {})
   {
      return "| " + HaldenUtf8(FormatResourceString(id, inserts));
   }
   RuxImplDoubleTakeTraceFn trace_ = nullptr;
   RuxImplDoubleTakeKilledFn takeKilled_ = nullptr;
   RuxImplDoubleOutstandingFn outstanding_ = nullptr;
   size_t logBase_ = 0;
};

TEST_F(SessionEndTest, CancelCleansTheMachineRecordAlone)
{
   /* A live session: no process clean-up, no command line, no power action. */
   MakeSession(0, true);
   uint32_t generation = Session_CurrentGeneration();
   ASSERT_EQ(connect_->DoCancel(), S_OK);
   EXPECT_EQ(CleanupLog(), Golden({"killed ", Line(IDS_USER_CANCELLED)}));
   EXPECT_NE(Trace().find("Rux_CancelEventSubscription 5"), std::string::npos);
   EXPECT_TRUE(Ended());
   EXPECT_TRUE(connect_->m_vmList.empty());
   EXPECT_EQ(connect_->m_targetProject, nullptr);
   EXPECT_NE(Session_CurrentGeneration(), generation);

   /* A replay: 475 when cancelled, then the replay's own end. */
   MakeSession(2, false);
   connect_->m_cancelled = true;
   ASSERT_EQ(connect_->DoCancel(), S_OK);
   EXPECT_EQ(CleanupLog(), Golden({"killed ", Line(475)}));
   EXPECT_TRUE(Ended());

   /* A named recording that is cancelled: the worker's pass, then the live one. */
   MakeSession(1, false);
   connect_->m_cancelled = true;
   connect_->m_recordingName = u"Recording of Demo";
   ASSERT_EQ(connect_->DoCancel(), S_OK);
   EXPECT_FALSE(Ended());
   ASSERT_TRUE(Pump([&] { return Ended(); }));
   Settle();
   std::string log = CleanupLog();
   EXPECT_EQ(log.find(Line(396, {u"Recording of Demo"})), log.find("| ")) << log;
   for (const std::string &step : {std::string("endrecording"), std::string("remove A 0"),
                                   std::string("remove .Demo5 0"), Line(IDS_USER_CANCELLED)}) {
      EXPECT_NE(log.find(step), std::string::npos) << step << " in\n" << log;
   }
   EXPECT_EQ(log.find("after.exe"), std::string::npos) << log;
}

TEST_F(SessionEndTest, StaleCancelStepDoesNothing)
{
   MakeSession(0, true);
   StartContext *stale = Session_NewContext(connect_, START_MODE_DEBUG);
   Session_AdvanceGeneration();
   CConnect::OnCancelStep(stale);   /* freed here: the sanitizer tells */
   EXPECT_FALSE(Ended());
   EXPECT_EQ(CleanupLog(), Golden({"killed "}));

   CConnect::OnCancelStep(Session_NewContext(connect_, START_MODE_DEBUG));
   EXPECT_TRUE(Ended());
}

TEST_F(SessionEndTest, LeavingDebuggingRunsThePostDebugOperations)
{
   MakeSession(0, true);
   ASSERT_EQ(connect_->OnEnterDesignMode(0), S_OK);
   std::string log = CleanupLog();
   EXPECT_EQ(log, Golden({"run post.exe  3",
                          "remove A 0",
                          "remove .Demo5 0",
                          "remove .RemoteDebugMonitor9 0",
                          "killed 77;",
                          "| ",
                          "| Stopping every process of the debugging session.",
                          "| The remote debugging monitor (process 77) was stopped.",
                          "| Running the command lines in the guest:",
                          "|   post.exe",
                          "| Removing the configured shared folders:",
                          "|   A",
                          "| The monitor's shared folder was removed.",
                          "| Removing the shared folder: .Demo5",
                          "| The monitor's shared folder was removed.",
                          "| Removing the monitor's shared folder: .RemoteDebugMonitor9",
                          "| The monitor's shared folder was removed.",
                          "| Suspending the virtual machine.",
                          "| Suspending the virtual machine: " RUX_IMPL_DOUBLE_ERROR_TEXT,
                          "| Entered Design Mode."}))
      << log;
   EXPECT_TRUE(Ended());
   EXPECT_TRUE(connect_->m_vmList.empty());
}

TEST_F(SessionEndTest, StoppedMachineEndsItsSessionWithoutThePowerAction)
{
   const struct {
      const char *what;
      int32_t power;
      bool guestWork;
   } cases[] = {
      {"still on", RUX_POWERSTATE_POWERED_ON, true},
      {"off", RUX_POWERSTATE_POWERED_OFF, false},
   };
   for (const auto &c : cases) {
      setPower_(c.power);
      CTargetProcess *process = MakeSession(0, true);
      auto *event = new VMEventContext{connect_, process->m_vm->m_hVM, 0};
      CConnect::StopDebuggerCallback(event);
      std::string log = CleanupLog();
      EXPECT_TRUE(Ended()) << c.what;
      EXPECT_TRUE(connect_->m_vmList.empty()) << c.what;
      EXPECT_EQ(log.find("run post.exe  3") != std::string::npos, c.guestWork) << c.what << "\n" << log;
      EXPECT_EQ(log.find("killed 77;") != std::string::npos, c.guestWork) << c.what << "\n" << log;
      EXPECT_EQ(log.find(Line(244)), std::string::npos) << c.what;   /* no power action */
      EXPECT_EQ(log.find("Debugger."), std::string::npos) << c.what;  /* the environment is not debugging */
   }
}

TEST_F(SessionEndTest, StopDebuggerForAnUnknownHandleReleasesIt)
{
   MakeSession(0, true);
   RuxHandle other = RUX_INVALID_HANDLE;
   int before = outstanding_();
   ASSERT_EQ(OpenVM(u"C:\\vms\\other.qor", &other), RUX_OK);
   EXPECT_EQ(outstanding_(), before + 1);
   EXPECT_EQ(connect_->StopDebugger(other), E_FAIL);
   EXPECT_EQ(outstanding_(), before);
   EXPECT_TRUE(BoxShown(Text(IDS_READ_VM_NAME)));
   EXPECT_FALSE(Ended());
}

TEST_F(SessionEndTest, LastMachineStoppedWhileDebuggingStopsTheEnvironmentsDebugger)
{
   CTargetProcess *process = MakeSession(0, true);
   dte_->mode = vsIDEModeDebug;
   ASSERT_EQ(connect_->StopDebugger(process->m_vm->m_hVM), S_OK);
   std::string log = CleanupLog();
   size_t terminate = log.find("Debugger.TerminateAll\n");
   ASSERT_NE(terminate, std::string::npos) << log;
   EXPECT_EQ(log.find("Debugger.Stop\n"), terminate + strlen("Debugger.TerminateAll\n")) << log;
   EXPECT_EQ(dte_->debugger->stopWaits, std::vector<bool>{true});   /* waits for design mode */
   EXPECT_TRUE(Ended());
}

TEST_F(SessionEndTest, RestartStopsTheSessionAndTheDesignModeEventStartsItAgain)
{
   MakeSession(0, true);
   ASSERT_EQ(connect_->DoRestart(), S_OK);
   EXPECT_TRUE(connect_->m_restartPending);
   EXPECT_TRUE(Ended());
   EXPECT_TRUE(LogHas(Text(286)));
   ASSERT_EQ(connect_->OnEnterDesignMode(0), S_OK);
   EXPECT_FALSE(connect_->m_restartPending);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); })) << LogText();
   EXPECT_TRUE(Launched()) << LogText();
}

TEST_F(SessionEndTest, EndOfTheReplayedProcessAsksOnce)
{
   struct Script {
      int button;
      int runs = 0;
   };
   auto click = [](void *context, PlatHwnd dialog) {
      auto *script = static_cast<Script *>(context);
      script->runs++;
      PlatWnd_Send(PlatWnd_GetDlgItem(dialog, script->button), BM_CLICK, 0, 0);
   };
   /* "&Break" keeps the session and stops nothing. */
   MakeSession(2, false);
   Script breakScript{1065};
   PlatDlg_SetModalScript(click, &breakScript);
   connect_->DispatchLibrarySignal(0, nullptr);
   EXPECT_EQ(breakScript.runs, 1);
   EXPECT_FALSE(Ended());
   EXPECT_TRUE(dte_->debugger->stopWaits.empty());

   /* "&Stop Debugging" stops without waiting; a second end asks nothing. */
   Script stopScript{1063};
   PlatDlg_SetModalScript(click, &stopScript);
   connect_->DispatchLibrarySignal(0, nullptr);
   connect_->DispatchLibrarySignal(0, nullptr);
   EXPECT_EQ(stopScript.runs, 1);
   EXPECT_TRUE(connect_->m_stopRequested);
   EXPECT_EQ(dte_->debugger->stopWaits, std::vector<bool>{false});   /* without waiting */
   PlatDlg_SetModalScript(nullptr, nullptr);
}

TEST_F(SessionEndTest, GuestWentLiveStopsDebuggingAndSaysSo)
{
   MakeSession(2, false);
   auto debugPane = IdeHost_Make<IdeHostPane>(u"Debug");
   connect_->m_pDebugPane = debugPane;
   connect_->m_projectCommand = u"C:\\src\\Demo\\Debug\\Demo.exe";
   connect_->DispatchLibrarySignal(6, nullptr);
   std::u16string text = FormatResourceString(513, {u"C:\\src\\Demo\\Debug\\Demo.exe"});
   EXPECT_EQ(dte_->debugger->stopWaits, std::vector<bool>{false});
   ASSERT_FALSE(Boxes().empty());
   EXPECT_EQ(Boxes().back().text, HaldenUtf8(text));
   EXPECT_EQ(Boxes().back().caption, Text(426));
   EXPECT_NE(pane_->Text().find(text), std::u16string::npos);
   EXPECT_EQ(debugPane->Text(), text + u"\n");
   connect_->m_pDebugPane.Release();
}

TEST_F(SessionEndTest, RecordingEndedByItselfIsStoredOnlyWhenItsStopWasReported)
{
   const struct {
      const char *what;
      bool stopped;
      int32_t mode;
      bool stored;
   } cases[] = {
      {"stop reported", true, vsIDEModeDesign, true},
      {"stop not reported", false, vsIDEModeDesign, false},
      {"environment still debugging", true, vsIDEModeDebug, false},
   };
   for (const auto &c : cases) {
      SetUpCase();
      Set(PROP_RECORDINGTOREPLAY, u"");
      MakeSession(1, false);
      connect_->m_cancelled = false;
      connect_->m_recordingStopped = c.stopped;
      connect_->m_recordingName = u"Recording of Demo (4)";
      dte_->mode = c.mode;
      size_t boxes = Boxes().size();
      ASSERT_EQ(connect_->DoCancel(), S_OK);
      dte_->mode = vsIDEModeDesign;
      std::string log = CleanupLog();
      EXPECT_NE(log.find("run after.exe  3"), std::string::npos) << c.what << "\n" << log;
      EXPECT_NE(log.find(Line(244)), std::string::npos) << c.what;   /* the record termination mode */
      EXPECT_EQ(connect_->m_cfgMgr->GetActiveConfig()->GetPropById(PROP_RECORDINGTOREPLAY)->GetValue(),
                c.stored ? u"Recording of Demo (4)" : u"")
         << c.what;
      EXPECT_EQ(log.find(Line(398, {u"Recording of Demo (4)"})) != std::string::npos, c.stored) << c.what;
      EXPECT_EQ(Boxes().size(), boxes) << c.what;   /* nothing is shown */
      EXPECT_TRUE(Ended()) << c.what;
   }
}

TEST_F(SessionEndTest, CommandLinesStopAtTheFirstFailure)
{
   const struct {
      const char *what;
      RuxError error;
      int32_t result;
      const char *calls;
   } cases[] = {
      {"both run", RUX_OK, 0, "run a.exe  3\nrun b.exe  3\n"},
      {"a failure stops the rest", RUX_E_FAIL, 1, "run a.exe  3\n"},
      {"a machine that is not running goes on", RUX_E_VM_NOT_RUNNING, 0, "run a.exe  3\nrun b.exe  3\n"},
   };
   Set(PROP_POSTREMOTE_COMMAND_LINE, u"a.exe;;b.exe");
   for (const auto &c : cases) {
      CTargetProcess *process = MakeSession(0, true);
      size_t boxes = Boxes().size();
      setFailure_("RuxVM_RunProgramInGuest", c.error);
      EXPECT_EQ(connect_->RunCommandLine(process->m_vm->m_hVM, PROP_POSTREMOTE_COMMAND_LINE), c.result) << c.what;
      setFailure_("RuxVM_RunProgramInGuest", RUX_OK);
      EXPECT_EQ(Calls(), c.calls) << c.what;
      EXPECT_EQ(Boxes().size(), boxes + (c.result != 0 ? 1 : 0)) << c.what;
      connect_->DestroyStartRecords();
      connect_->DestroyVMList();
   }
   /* Nothing configured: nothing run, nothing written. */
   Set(PROP_POSTREMOTE_COMMAND_LINE, u";;");
   CTargetProcess *process = MakeSession(0, true);
   EXPECT_EQ(connect_->RunCommandLine(process->m_vm->m_hVM, PROP_POSTREMOTE_COMMAND_LINE), 0);
   EXPECT_EQ(CleanupLog(), Golden({"killed "}));
}

}  // namespace
