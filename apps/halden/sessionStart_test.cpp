/*
 * sessionStart_test.cpp --
 *
 *    A live debugging start in the stand-in environment against the
 *    implementation double's machine and guest: the whole chain from the
 *    command to the environment's debugger, its failures, and a cancel
 *    that leaves a cancelled start's late steps without effect.
 */
#include "halden/sessionTestSupport.h"

namespace {

class SessionStartTest : public SessionTest {};

TEST_F(SessionStartTest, LiveStartRunsTheChainToTheEnvironmentsDebugger)
{
   Set(PROP_SHARED_FOLDERS_REMOTE, u"A=C:\\x;B=C:\\y");
   Set(PROP_COPY_FILES_REMOTE, u"C:\\x\\a.txt=C:\\tools\\;C:\\x\\a.txt=C:\\new\\b.txt");
   Set(PROP_PREREMOTE_COMMAND_LINE, u"a.bat;;b.exe x;");
   std::u16string seen;
   dte_->debugger->onGo = [&] {
      seen = demo_.debugSettings->remoteMachine + u"|" + demo_.debugSettings->remoteCommand + u"|" +
             TextFromUtf8(std::to_string(demo_.debugSettings->flavor).c_str()) +
             TextFromUtf8(std::to_string(demo_.debugSettings->remote).c_str()) +
             TextFromUtf8(std::to_string(demo_.debugSettings->debuggerType).c_str());
   };
   EXPECT_EQ(connect_->DoStart(), S_OK);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); })) << LogText();
   ASSERT_TRUE(Launched()) << LogText();
   std::string calls = Calls();

   /* The automation calls in order, from the machine's power-on to the monitor's run. */
   std::vector<std::string> expected = {
      "poweron 20992", "endreplay", "unpause", "tools 120", "login tester 8", "enable 1",
      "remove .Demos1 0", "remove .Demo77 0", "remove .Demo 0"};
   size_t at = 0;
   for (const std::string &step : expected) {
      size_t found = calls.find(step + "\n", at);
      ASSERT_NE(found, std::string::npos) << step << " in\n" << calls;
      at = found;
   }
   EXPECT_EQ(calls.find("remove Other"), std::string::npos);
   const std::string commandShare = HaldenUtf8(connect_->m_vmList[0]->m_processes[0]->m_commandShare);
   ASSERT_EQ(commandShare.rfind(".Demo", 0), 0u);
   for (const std::string &step :
        {"add " + commandShare + " C:\\src\\Demo\\Debug\\ 4", std::string("remove A 0"),
         std::string("add A C:\\x 4"), std::string("remove B 0"), std::string("add B C:\\y 4"),
         std::string("direxists C:\\tools"), std::string("copy C:\\x\\a.txt C:\\tools\\a.txt"),
         std::string("direxists C:\\new"), std::string("mkdir C:\\new"),
         std::string("copy C:\\x\\a.txt C:\\new\\b.txt"), std::string("run a.bat  2"),
         std::string("run b.exe x  2"), std::string("run \\\\.host\\Shared Folders\\.RemoteDebugMonitor")}) {
      size_t found = calls.find(step, at);
      ASSERT_NE(found, std::string::npos) << step << " in\n" << calls;
      at = found;
   }
   EXPECT_EQ(calls.find("mkdir C:\\tools"), std::string::npos) << calls;   /* it is there already */

   /* The debugger ran against the monitor with the remote settings; they are back after. */
   EXPECT_EQ(HaldenUtf8(seen), "Dervask@guest|\\\\.host\\Shared Folders\\" + commandShare +
                                  "\\Demo.exe|113");
   EXPECT_EQ(demo_.debugSettings->flavor, 0);
   EXPECT_EQ(demo_.debugSettings->remoteMachine, u"");
   EXPECT_EQ(demo_.debugSettings->command, u"$(TargetPath)");
   EXPECT_EQ(connect_->m_targetProcess->m_remoteMachine, u"Dervask@guest");
   EXPECT_NE(connect_->m_targetProcess->m_monitorProcId, -1);
   EXPECT_TRUE(LogHas(Text(226)));
   EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text;
}

TEST_F(SessionStartTest, CommandChecksStopTheStartWithTheirBox)
{
   const struct {
      const char *what;
      std::function<void()> arrange;
      uint32_t box;
   } cases[] = {
      {"no startup project", [this] { dte_->solution->SetStartupProject(u"None"); }, 184},
      {"unsupported language",
       [this] { demo_.project->codeModel = IdeHost_Make<IdeHostCodeModel>(u"{00}"); }, 185},
      {"no machine", [this] { Set(PROP_REMOTE_VM, u""); }, 187},
      {"no monitor name", [this] { Set(PROP_MONITOR_NAME, u""); }, 261},
      {"program missing", [this] { demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug\\Gone.exe"; }, 189},
      {"program is a folder", [this] { demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug"; }, 189},
      {"no monitor", [this] { Set(PROP_DEBUG_MONITOR, u""); }, 190},
      {"monitor is a folder", [this] { Set(PROP_DEBUG_MONITOR, u"C:\\ide"); }, 191},
   };
   for (const auto &c : cases) {
      SetUpCase();
      c.arrange();
      EXPECT_EQ(connect_->DoStart(), S_OK);
      ASSERT_GT(Boxes().size(), boxBase_) << c.what;
      EXPECT_EQ(Boxes().back().text, Text(c.box)) << c.what;
      EXPECT_EQ(connect_->m_targetProcess, nullptr) << c.what;
      EXPECT_EQ(demo_.debugSettings->flavor, 0) << c.what;   /* the flavour is back */
      Pump([] { return false; }, std::chrono::milliseconds(50));
      EXPECT_EQ(Calls(), "") << c.what;   /* the machine was never reached */
   }
}

TEST_F(SessionStartTest, GuestPathCommandSkipsTheProgramChecksAndSharesNothing)
{
   Set(PROP_GUESTCOMMAND_REMOTE, u"C:\\tools");
   demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug\\Gone.exe";
   EXPECT_EQ(connect_->DoStart(), S_OK);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); })) << LogText();
   EXPECT_TRUE(Launched());
   std::string calls = Calls();
   EXPECT_EQ(calls.find("remove .Demo"), std::string::npos) << calls;
   EXPECT_NE(calls.find("fileexists C:\\tools"), std::string::npos) << calls;
   EXPECT_EQ(demo_.debugSettings->remoteCommand, u"");
}

TEST_F(SessionStartTest, BringUpAndLoginFailuresEndTheStart)
{
   const struct {
      const char *call;
      RuxError error;
      const char *box;   /* NULL: none */
   } cases[] = {
      {"RuxVM_OpenEx", RUX_E_FAIL, "248"},
      {"RuxVM_PowerOn", RUX_E_FAIL, "249"},
      {"RuxVM_WaitForToolsInGuest", RUX_E_VM_NOT_RUNNING, nullptr},
      {"RuxVM_WaitForToolsInGuest", RUX_E_FAIL, "210"},
      {"RuxVM_EnableSharedFolders", RUX_E_FAIL, "306"},
   };
   for (const auto &c : cases) {
      SetUpCase();
      setFailure_(c.call, c.error);
      EXPECT_EQ(connect_->DoStart(), S_OK);
      ASSERT_NE(connect_->m_targetProcess, nullptr);
      EXPECT_TRUE(Pump([&] { return Ended(); })) << c.call;
      drain_();
      setFailure_(c.call, RUX_OK);
      if (c.box == nullptr) {
         EXPECT_EQ(Boxes().size(), boxBase_) << c.call;
      } else {
         uint32_t id = static_cast<uint32_t>(std::stoul(c.box));
         EXPECT_TRUE(BoxShown(Text(id).substr(0, 20))) << c.call;
      }
      EXPECT_FALSE(Launched());
   }
}

TEST_F(SessionStartTest, UnsupportedGuestAndNoCredentialsEndTheStart)
{
   setText_(RUX_PROPERTY_GUEST_OS_VERSION, "windows xp");
   EXPECT_EQ(connect_->DoStart(), S_OK);
   EXPECT_TRUE(Pump([&] { return Ended(); }));
   EXPECT_TRUE(BoxShown(Text(281)));

   SetUpCase();
   setText_(RUX_PROPERTY_GUEST_OS_VERSION, kGuestOS);
   bool removed = false;
   RemoveGuestCredentials(u"56 4d 01", &removed);
   EXPECT_EQ(connect_->DoStart(), S_OK);
   EXPECT_TRUE(Pump([&] { return Ended(); }));
   EXPECT_TRUE(BoxShown(Text(540)));
   EXPECT_EQ(Calls().find("login"), std::string::npos);
}

TEST_F(SessionStartTest, WrongStoredPasswordIsRemovedAndAskedAgain)
{
   setFailure_("RuxVM_LoginInGuest", RUX_E_FAIL);
   EXPECT_EQ(connect_->DoStart(), S_OK);
   EXPECT_TRUE(Pump([&] { return Ended(); }));
   std::string calls = Calls();
   /* One login with the stored credentials; then none stored and none typed: cancelled. */
   EXPECT_EQ(calls.find("login tester 8"), calls.rfind("login tester 8")) << calls;
   EXPECT_TRUE(LogHas("Guest credentials successfully removed."));
   EXPECT_TRUE(BoxShown(Text(354)));
   EXPECT_TRUE(BoxShown(Text(540)));
}

TEST_F(SessionStartTest, NoInteractiveSessionRetriesThenWaitsForTheUser)
{
   setFailure_("RuxVM_LoginInGuest", RUX_E_INTERACTIVE_SESSION_NOT_PRESENT);
   setFailure_("RuxVM_WaitForUserActionInGuest", RUX_E_FAIL);
   auto began = std::chrono::steady_clock::now();
   EXPECT_EQ(connect_->DoStart(), S_OK);
   EXPECT_TRUE(Pump([&] { return Ended(); }));
   drain_();
   setFailure_("RuxVM_WaitForUserActionInGuest", RUX_OK);
   EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
   std::string calls = Calls();
   size_t logins = 0;
   for (size_t at = calls.find("login tester 8"); at != std::string::npos;
        at = calls.find("login tester 8", at + 1)) {
      logins++;
   }
   EXPECT_EQ(logins, 6u) << calls;   /* the first and five more */
   EXPECT_NE(calls.find("useraction 0 -1"), std::string::npos) << calls;
   EXPECT_TRUE(BoxShown(HaldenUtf8(FormatResourceString(427, {u"Test Machine"}))));
   EXPECT_TRUE(LogHas(Text(295)));
   EXPECT_TRUE(BoxShown(Text(213)));
}

TEST_F(SessionStartTest, RecordStartChecksItsProjectAndReplayFlag)
{
   /* A project that is not native C++: 460. */
   demo_.project->codeModel = IdeHost_Make<IdeHostCodeModel>(u"{B5E9BD34-6D3E-4B5D-925E-8A43B79820B4}");
   EXPECT_EQ(connect_->DoRecord(), S_OK);
   EXPECT_TRUE(BoxShown(Text(460)));
   EXPECT_EQ(connect_->m_targetProcess, nullptr);

   /* "Remote" replays are switched to "Local" with Yes; the machine is then brought up. */
   SetUpCase();
   Set(PROP_REPLAY_VM, u"C:\\vms\\demo.qor");
   Set(PROP_REMOTEREPLAY_FLAG, STR_REPLAY_REMOTE);
   boxAnswer_ = PLAT_IDYES;
   EXPECT_EQ(connect_->DoRecord(), S_OK);
   EXPECT_TRUE(BoxShown(Text(586)));
   EXPECT_EQ(connect_->m_cfgMgr->GetActiveConfig()->GetPropById(PROP_REMOTEREPLAY_FLAG)->GetValue(),
             STR_REPLAY_LOCAL);
   ASSERT_NE(connect_->m_targetProcess, nullptr);
   EXPECT_EQ(connect_->m_targetProcess->m_sessionKind, 1);
   EXPECT_TRUE(Pump([&] { return Calls().find("variable 2 isolation.tools.dervask.disable") != std::string::npos; }));
}

TEST_F(SessionStartTest, CopyAndCommandLineFailuresEndTheStart)
{
   const struct {
      const char *what;
      const char16_t *copies;
      const char *fail;
      uint32_t box;
   } cases[] = {
      {"host file missing", u"C:\\x\\none.txt=C:\\tools\\", nullptr, 311},
      {"directory not created", u"C:\\x\\a.txt=C:\\new\\", "RuxVM_CreateDirectoryInGuest", 271},
      {"copy fails", u"C:\\x\\a.txt=C:\\tools\\", "RuxVM_CopyFileFromHostToGuest", 221},
      {"command line fails", u"", "RuxVM_RunProgramInGuest", 223},
   };
   Set(PROP_PREREMOTE_COMMAND_LINE, u"a.bat");
   for (const auto &c : cases) {
      SetUpCase();
      Set(PROP_COPY_FILES_REMOTE, c.copies);
      if (c.fail != nullptr) {
         setFailure_(c.fail, RUX_E_FAIL);
      }
      EXPECT_EQ(connect_->DoStart(), S_OK);
      EXPECT_TRUE(Pump([&] { return Ended(); })) << c.what;
      drain_();
      if (c.fail != nullptr) {
         setFailure_(c.fail, RUX_OK);
      }
      std::string text = Text(c.box);
      EXPECT_TRUE(BoxShown(text.substr(0, text.find('%')))) << c.what;
      EXPECT_FALSE(Launched()) << c.what;
   }
}

TEST_F(SessionStartTest, GoRetriesThenAsks)
{
   /* Two failures then a start: two log lines, no question. */
   dte_->debugger->goResults = {E_FAIL, E_FAIL};
   EXPECT_EQ(connect_->DoStart(), S_OK);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); }));
   EXPECT_TRUE(Launched());
   size_t failures = 0;
   for (const std::string &line : Lines()) {
      failures += line.find("Debugger->Go failed with error 0x80004005.") != std::string::npos;
   }
   EXPECT_EQ(failures, 2u);
   EXPECT_FALSE(BoxShown(Text(289)));

   /* Five failures: the question; "No" ends the start with 197. */
   SetUpCase();
   connect_->DestroyVMList();
   dte_->debugger->goResults = std::vector<HRESULT>(5, E_FAIL);
   boxAnswer_ = PLAT_IDNO;
   EXPECT_EQ(connect_->DoStart(), S_OK);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); }));
   EXPECT_FALSE(Launched());
   EXPECT_TRUE(BoxShown(Text(289)));
   EXPECT_TRUE(LogHas(Text(197)));
   EXPECT_EQ(demo_.debugSettings->flavor, 0);
}

TEST_F(SessionStartTest, OldGuestUsesThePlainTransport)
{
   /* The monitor cannot be started in such a guest: one that runs there already is used. */
   setText_(RUX_PROPERTY_GUEST_OS_VERSION, "Microsoft Windows 98");
   setProcesses_("msvsmon.exe:77");
   boxAnswer_ = PLAT_IDYES;
   std::u16string seen;
   dte_->debugger->onGo = [&] {
      seen = demo_.debugSettings->remoteMachine +
             TextFromUtf8(std::to_string(demo_.debugSettings->remote).c_str()) +
             TextFromUtf8(std::to_string(demo_.debugSettings->debuggerType).c_str());
   };
   EXPECT_EQ(connect_->DoStart(), S_OK);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); }));
   EXPECT_EQ(HaldenUtf8(seen), "guest:401520");
}

TEST_F(SessionStartTest, CancelledStartsLateStepsDoNothing)
{
   /* A context of a cancelled start handed to the tools and login callbacks is only freed. */
   connect_->m_targetProcess = new CTargetProcess();
   connect_->m_targetProcess->m_vm = new CTargetVM();
   for (auto callback : {&CConnect::OnToolsJobDone, &CConnect::OnLoginJobDone}) {
      StartContext *stale = Session_NewContext(connect_, START_MODE_DEBUG);
      Session_AdvanceGeneration();
      std::thread([&] { callback(RUX_INVALID_HANDLE, RUX_EVENTTYPE_JOB_COMPLETED, 0, stale); }).join();
   }
   drain_();
   Pump([] { return false; }, std::chrono::milliseconds(50));
   EXPECT_EQ(Calls(), "");
   EXPECT_NE(connect_->m_targetProcess, nullptr);   /* the newer start is left alone */
   connect_->DestroyStartRecords();

   /* The generation wraps to 1. */
   {
      std::lock_guard<std::mutex> guard(CConnect::sGenerationLock);
      CConnect::sGeneration = 2147483647u;
   }
   Session_AdvanceGeneration();
   EXPECT_EQ(Session_CurrentGeneration(), 1u);

   /* A cancel right after the command: nothing of the first start acts; a new one runs through. */
   EXPECT_EQ(connect_->DoStart(), S_OK);
   EXPECT_EQ(connect_->DoCancel(), S_OK);
   EXPECT_EQ(connect_->DoStart(), S_OK);
   ASSERT_TRUE(Pump([&] { return Launched() || Ended(); })) << LogText();
   EXPECT_TRUE(Launched()) << LogText();
   drain_();
   std::string calls = Calls();
   /* The first start may have got as far as its login before the cancel; nothing of it after. */
   EXPECT_EQ(calls.find("add .Demo"), calls.rfind("add .Demo")) << calls;
   EXPECT_EQ(calls.find("poweron"), calls.rfind("poweron")) << calls;
}

/* ---- Start without debugging ---- */

class NoDebugStartTest : public SessionStartTest {
protected:
   void SetUp() override
   {
      SessionStartTest::SetUp();
      Active()->properties->Add(u"CommandArguments")->value = u"-x 1";
   }
   IdeHostConfiguration *Active() { return demo_.project->configurationManager->active.Get(); }
   /* The guest calls until one holds text (or a generous bound), all of them kept. */
   bool CallsUntil(const std::string &text)
   {
      return Pump([&] {
         all_ += Calls();
         return all_.find(text) != std::string::npos;
      });
   }
   std::string all_;
};

TEST_F(NoDebugStartTest, SharedProgramRunsFromTheCommandShareWhichGoesWhenItEnds)
{
   EXPECT_EQ(connect_->DoStartNoDebug(), S_OK);
   ASSERT_TRUE(CallsUntil("run ")) << LogText();
   /* The run's end removes the share by the name it carried. */
   ASSERT_TRUE(Pump([&] { return LogHas(Text(297)); })) << LogText();
   drain_();
   all_ += Calls();
   size_t add = all_.find("add .Demo");
   ASSERT_NE(add, std::string::npos) << all_;
   std::string share = all_.substr(add + 4, all_.find(' ', add + 4) - add - 4);
   size_t run = all_.find("run \\\\.host\\Shared Folders\\" + share + "\\Demo.exe -x 1 2\n", add);
   ASSERT_NE(run, std::string::npos) << all_;
   EXPECT_NE(all_.find("remove " + share + " 0\n", run), std::string::npos) << all_;
   EXPECT_TRUE(LogHas(Text(282)));
   EXPECT_TRUE(LogHas(HaldenUtf8(FormatResourceString(
      284, {u"\\\\.host\\Shared Folders\\" + TextFromUtf8(share.c_str()) + u"\\Demo.exe"}))));
   EXPECT_TRUE(LogHas(Text(468)));
   EXPECT_EQ(connect_->m_targetProcess, nullptr);   /* no session record */
   EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text;
}

TEST_F(NoDebugStartTest, GuestPathRunsWithTheArgumentsAndSharesNothing)
{
   Set(PROP_GUESTCOMMAND_REMOTE, u"C:\\tools\\app.exe");
   demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug\\Gone.exe";   /* not built: no matter */
   EXPECT_EQ(connect_->DoStartNoDebug(), S_OK);
   ASSERT_TRUE(CallsUntil("run C:\\tools\\app.exe -x 1 2\n")) << all_ << LogText();
   drain_();
   all_ += Calls();
   EXPECT_EQ(all_.find("add "), std::string::npos) << all_;
   EXPECT_EQ(all_.find("enable 1"), std::string::npos) << all_;
   EXPECT_EQ(all_.find("remove "), std::string::npos) << all_;
}

TEST_F(NoDebugStartTest, ChecksStopBeforeTheMachineIsTouched)
{
   const struct {
      const char *what;
      std::function<void()> arrange;
      uint32_t box;
   } cases[] = {
      {"no machine", [this] { Set(PROP_REMOTE_VM, u""); }, 187},
      {"program not built", [this] { demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug\\Gone.exe"; }, 189},
      {"program is a folder", [this] { demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug"; }, 189},
      {"no startup project", [this] { dte_->solution->SetStartupProject(u"None"); }, 184},
   };
   for (const auto &c : cases) {
      SetUpCase();
      c.arrange();
      EXPECT_EQ(connect_->DoStartNoDebug(), S_OK) << c.what;
      ASSERT_GT(Boxes().size(), boxBase_) << c.what;
      EXPECT_EQ(Boxes().back().text, Text(c.box)) << c.what;
      Pump([] { return false; }, std::chrono::milliseconds(50));
      EXPECT_EQ(Calls(), "") << c.what;
   }
}

TEST_F(NoDebugStartTest, ArgumentsFailureAfterTheShareLeavesItsRemovalToTheCaller)
{
   Active()->runnable = false;   /* GetCommandArgs stops with its own box */
   EXPECT_EQ(connect_->DoStartNoDebug(), S_OK);
   ASSERT_TRUE(CallsUntil("remove .Demo")) << LogText();
   EXPECT_EQ(all_.find("run "), std::string::npos) << all_;
   EXPECT_TRUE(BoxShown(Text(186)));
   EXPECT_FALSE(LogHas(Text(283)));   /* not a failure of its own: S_FALSE */
   EXPECT_EQ(connect_->m_noDebugCommandShare, u"");
}

TEST_F(NoDebugStartTest, ProgramThatCannotRunShowsTheAutomationError)
{
   setFailure_("RuxVM_RunProgramInGuest", RUX_E_FAIL);
   EXPECT_EQ(connect_->DoStartNoDebug(), S_OK);
   ASSERT_TRUE(Pump([&] { return BoxShown(Text(285)); })) << LogText();
   EXPECT_FALSE(LogHas(Text(468)));
}

}  // namespace
