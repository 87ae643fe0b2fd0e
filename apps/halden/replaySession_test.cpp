/*
 * replaySession_test.cpp --
 *
 *    A replay debugging session in the stand-in environment with the
 *    implementation double's machine and the debugger control library's
 *    double installed where the add-in loads "tovi.dll" from: the start
 *    on the worker, the choice of the program's instance, the check of
 *    the host copy, the environment's debugger started, reverse
 *    execution, snapshots, the library's notices and the session's end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "halden/commandsTestSupport.h"
#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/credentials.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/iLibDoubleSupport.h"
#include "halden/instanceDlg.h"
#include "halden/replayPrompts.h"
#include "lib/tovi/iLib.h"
#include "platform/platDialog.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"
#include "platform/platMsgQueue.h"
#include "platform/platPath.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "testsupport/nativeDebugger.h"
#include "testsupport/toviEvents.h"
#include "tamblor/ruxVM.h"
#include "toviRemote/toviRemoteTest.h"

namespace {

// SetUp creates this file and its directories. The tests compare library calls, boxes and debugger
// output with this exact spelling, and several expected texts use "Demo.exe" alone, so the path,
// the directory list in SetUp and those texts have to change together.
const char kProgram[] = "C:\\src\\Demo\\Debug\\Demo.exe";

// Fixture for a session that crosses threads: the test calls the add-in, the add-in's worker calls
// the library, and the library's reports come back as window messages that are handled while the
// test thread pumps. A typical test runs StartReplay, then Instance, then Signal or Sent, and
// compares the calls the two doubles recorded. Nothing posted takes effect until a Pump runs.
class ReplayTest : public CommandsTest {
protected:
   // The order matters: the base class comes first because connect_ and dte_ are used below, the
   // relay window exists before the add-in can load a library that sends to it, and the
   // configurations are loaded before Set, which works on the active one.
   void SetUp() override
   {
      CommandsTest::SetUp();
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      debugPane_ = IdeHost_Make<IdeHostPane>(u"Debug");
      SetOutputPane(pane_);
      // The relay window belongs to this thread and passes its messages to connect_. That is why
      // the tests have to pump before they look at the result of anything the library reported.
      CConnect::SetGhostWin(ghost_.Create());
      ghost_.SetTarget(connect_);
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      SetHostHandle(rux.host);
      setText_ = rux.Get<RuxImplDoubleSetVMTextFn>("RuxImplDouble_SetVMText");
      setPower_ = rux.Get<RuxImplDoubleSetPowerStateFn>("RuxImplDouble_SetPowerState");
      setState_ = rux.Get<RuxImplDoubleSetRecordReplayStateFn>("RuxImplDouble_SetRecordReplayState");
      takeTrace_ = rux.Get<RuxImplDoubleTakeTraceFn>("RuxImplDouble_TakeTrace");
      ASSERT_TRUE(setText_ && setPower_ && setState_ && takeTrace_);
      // The implementation double is shared by the tests of the process, so its power state,
      // replay state and machine name are put to known values here. Taking the trace and freeing
      // it drops what was recorded up to now.
      setPower_(RUX_POWERSTATE_POWERED_OFF);
      setState_(0);
      setText_(RUX_PROPERTY_VM_NAME, "Replay Machine");
      free(takeTrace_());

      ASSERT_NE(Lib().library, nullptr);
      ASSERT_NE(Lib().setAnswers, nullptr);
      // The double's answers and its list of calls also outlive a test. They are reset before the
      // install, so a refusal scripted by an earlier test cannot reach this one.
      ResetLibrary(Lib());
      ILibDouble_Install(u"C:\\Pelqar\\");

      demo_ = IdeHost_MakeEngineProject(u"Demo", 0, false);
      demo_.debugSettings->command = u"$(TargetPath)";
      // A flavor of 3 is the value a session has to put back. A running replay sets it to 0, so a
      // test that finds 3 again knows that the session's end restored the project.
      demo_.debugSettings->flavor = 3;
      dte_->solution->projects->items = {PlatComPtr<IDispatch>(demo_.project.Get())};
      dte_->solution->SetStartupProject(u"Demo");
      // Counts the starts and resumptions of the environment's debugger. The test that runs a real
      // debug thread replaces this handler with its own and counts there.
      dte_->debugger->onGo = [this] { goes_++; };
      for (const char *dir : {"C:\\src", "C:\\src\\Demo", "C:\\src\\Demo\\Debug"}) {
         PlatPath_CreateDirectory(dir);
      }
      // An image with the 0x10B magic is accepted as a 32-bit program, so the add-in's check of
      // the program passes by default. A test that wants that check to fail points the project at
      // another file.
      std::string image = PeImage(0x10B);
      ASSERT_TRUE(PlatFile_AppendOnce(kProgram, image.data(), image.size()));
      ASSERT_EQ(connect_->LoadConfigs(demo_.project), S_OK);
      // Defaults for a local replay. With "n = 1" the first reported instance is debugged without
      // a prompt, so tests that don't care about the choice never meet a dialog.
      Set(PROP_REPLAY_VM, u"C:\\vms\\replay.qor");
      Set(PROP_RECORDINGTOREPLAY, u"rec1");
      Set(PROP_INSTANCE_TO_DEBUG, u"n = 1");
      Set(PROP_HOST_SEARCH_PATH, u"C:\\syms");
      connect_->m_pDebugPane = debugPane_.Get();
   }
   void TearDown() override
   {
      // The script's context is usually a ModalAnswer on the stack of the test body, which has
      // ended by now. Clearing the script first keeps a late dialog from using it.
      PlatDlg_SetModalScript(nullptr, nullptr);
      if (connect_ != nullptr) {
         // The worker is stopped before anything it uses is taken down. The pump with a zero bound
         // then handles what it left in the queue, while connect_ and the relay window still
         // exist.
         SettleWorker();
         Pump([] { return false; }, std::chrono::milliseconds(0));
         connect_->DestroyStartRecords();
         /*
          * The library stays open until the environment's process ends; each test's add-in opens
          * it anew, so the test closes what its add-in opened (the product's library refuses a
          * second open).
          */
         if (connect_->m_hDebugControlLibrary != nullptr) {
            // The entry point is looked up in the module the add-in really opened, not through
            // Lib(), because some tests install the product's library instead of the double.
            auto close = reinterpret_cast<ILibBool (*)(void)>(
               PlatDynLib_GetProc(connect_->m_hDebugControlLibrary, "ILib_Close"));
            if (close != nullptr) {
               close();
            }
         }
         connect_->m_pDebugPane.Release();
         connect_->m_pDebugger.Release();
         connect_->m_reverseStatus.reset();
      }
      // The target is cleared before the window is destroyed, so a message that still arrives is
      // not passed to the add-in. The static handle is zeroed last, so no later code finds a
      // destroyed window in it.
      ghost_.SetTarget(nullptr);
      PlatWnd_Destroy(CConnect::sGhostWin);
      CConnect::SetGhostWin(0);
      CommandsTest::TearDown();
   }
   static const ILibDouble &Lib() { return ILibDouble_Get(); }
   /*
    * Ends the worker once its requests have run: the library's load sends
    * to the relay window, so this thread pumps until the library is open.
    */
   void SettleWorker()
   {
      // Without a worker nobody is going to load the library, and the pump would run to its bound
      // for nothing. With one, stopping it before the load is through would leave its message to
      // the relay window unanswered.
      if (connect_->m_workerThread != nullptr) {
         Pump([&] { return connect_->m_hDebugControlLibrary != nullptr; });
      }
      connect_->StopWorker();
   }
   /* A message sent by a thread of the library, received while this thread pumps. */
   void Sent(uint32_t message, uintptr_t wParam, intptr_t lParam)
   {
      std::atomic<bool> done{false};
      // The last argument of message is true, so the call returns once the window has handled the
      // message. It therefore needs a thread of its own: made here, or joined before the pump, it
      // would wait for a thread that is itself waiting.
      std::thread sender([&] {
         EXPECT_TRUE(Lib().message(message, wParam, lParam, true));
         done = true;
      });
      Pump([&] { return done.load(); });
      sender.join();
   }
   static const ILibDouble &Partial()
   {
      // Loaded at first use and kept until the process ends. The tests put its module handle into
      // the add-in for a moment to see what happens when ILib_IgnoreProcess or
      // ILib_SetContinueDirection is missing.
      static ILibDouble *d = ILibDouble_Load(HALDEN_ILIB_DOUBLE_PARTIAL);
      return *d;
   }
   static void ResetLibrary(const ILibDouble &lib)
   {
      // The second argument of script answers the activation: 1 accepts, 0 refuses. The arguments
      // of setAnswers are the error of a failed prepare, the host copy the version check finds and
      // whether that copy is unverified.
      lib.script(1, 1);
      lib.setAnswers(0, "", 0);
      for (const char *name : {"ILib_SetContinueDirection", "ILib_IgnoreProcess", "ILib_Connect",
                               "ILib_PrepareToDebug", "ILib_StartDebugging", "ILib_SnapshotTake"}) {
         lib.setResult(name, 1);
      }
      // Calls hands over the recorded calls and empties the list, so reading it here discards
      // everything before this point. The exact comparisons in the tests depend on that.
      lib.Calls();
   }
   // Changes the setting in the active configuration and saves it, so that a reload sees it as
   // well. The assertion ends only this function; the test that called it goes on.
   void Set(uint32_t id, const std::u16string &value)
   {
      CConfiguration *cfg = connect_->m_cfgMgr->GetActiveConfig();
      cfg->GetPropById(id)->SetValue(value);
      ASSERT_EQ(connect_->m_cfgMgr->SaveConfig(cfg), S_OK);
   }
   std::u16string Get(uint32_t id)
   {
      // Reloading first means the value comes from what was saved, not from the object the add-in
      // changed in memory. EXPECT is used because an ASSERT cannot return from a function that has
      // a result.
      EXPECT_EQ(connect_->LoadConfigs(demo_.project), S_OK);
      return connect_->m_cfgMgr->GetActiveConfig()->GetPropById(id)->GetValue();
   }
   /* The library calls until one holds text (or a generous bound); all of them kept in lib_. */
   bool LibUntil(const std::string &text)
   {
      return Pump([&] {
         // Calls empties the library's list at each read, so the pieces are joined in lib_ and a
         // text is found whenever it arrived. Clear lib_ before a new wait, or a call of an
         // earlier session satisfies it.
         lib_ += Lib().Calls();
         return lib_.find(text) != std::string::npos;
      });
   }
   std::string Trace()
   {
      // The double gives up the text and empties its trace, so the copy is made before the free. A
      // call whose result is ignored serves to discard what has been recorded so far.
      char *text = takeTrace_();
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
   /* DoReplay up to the library's start of the program. */
   void StartReplay()
   {
      lib_.clear();
      // DoReplay returns S_OK even for a start that fails, so the result alone proves little. The
      // session's existence is shown by m_targetProcess, which the next line checks.
      EXPECT_EQ(connect_->DoReplay(), S_OK);
      ASSERT_NE(connect_->m_targetProcess, nullptr) << LogText();
      ASSERT_TRUE(LibUntil("ILib_StartDebugging ")) << lib_ << LogText();
      // The library records its call before the add-in has dealt with the answer. Waiting for text
      // 474 as well makes sure the start is finished on the add-in's side before a test reports an
      // instance.
      ASSERT_TRUE(Pump([&] { return LogHas(Text(474)); })) << LogText();
   }
   /* The library reports an instance of the program from one of its threads. */
   void Instance()
   {
      // Posting does not wait for the receiver, so the thread can be joined before the pump. An
      // ASSERT in the lambda leaves only the lambda, and the test continues after a failed post.
      std::thread([] { ASSERT_TRUE(Lib().postProcessStarted(kProgram)); }).join();
      Pump([] { return false; }, std::chrono::milliseconds(0));
   }
   // Posts a notice from a foreign thread and handles it here. Codes 9 and 10 carry a malloc'd
   // argument whose ownership goes to the receiver, so the caller must not free it or use it
   // again; the other codes used here pass null.
   void Signal(uint32_t code, void *argument)
   {
      std::thread([&] { ASSERT_TRUE(Lib().postSignal(code, argument)); }).join();
      Pump([] { return false; }, std::chrono::milliseconds(0));
   }
   /* A session as far as the environment's debugger. */
   void Debugging()
   {
      StartReplay();
      Instance();
      // Holds only if goes_ was 0 and the instance setting takes the first instance, which is so
      // after SetUp or NextCase with the default setting.
      ASSERT_EQ(goes_, 1) << LogText();
      // Moves the calls of the start into lib_, so a test that compares Calls() afterwards sees
      // only what its own step caused.
      lib_ += Lib().Calls();
   }
   /* Ends what a case left: design mode, as the environment reports it. */
   void NextCase()
   {
      // A case that failed or was cancelled has already ended its session, so there may be nothing
      // to end. Otherwise the add-in is told of design mode, which also restores the project's
      // flavor for the next case.
      if (connect_->m_targetProcess != nullptr) {
         connect_->OnEnterDesignMode(0);
      }
      connect_->m_cancelled = false;
      goes_ = 0;
      // The boxes are not cleared between cases. This mark says how many existed before the case,
      // so a larger count means that the case itself showed one.
      boxBase_ = Boxes().size();
      // Comes after the session's end on purpose: the calls made by that end are discarded here
      // too, and scripted refusals of the last case are undone.
      ResetLibrary(Lib());
      lib_.clear();
   }
   // Counts over the whole test, not from boxBase_, so a later case has to expect the sum: 1 after
   // the first session and 2 after the second.
   size_t BoxCount(const std::string &text)
   {
      size_t count = 0;
      for (const HaldenShownBox &box : Boxes()) {
         count += box.text.find(text) != std::string::npos;
      }
      return count;
   }
   std::string Prefix(uint32_t id)
   {
      std::string text = Text(id);
      // Message texts hold placeholders that start with '%'. For a text such as "Cannot open %1."
      // this gives "Cannot open ", enough to recognise the message without its arguments. A text
      // without a placeholder is returned whole, since substr accepts npos as its length.
      return text.substr(0, text.find('%'));
   }
   std::string AllBoxes()
   {
      std::string out;
      for (const HaldenShownBox &box : Boxes()) {
         out += "box: " + box.text + "\n";
      }
      return out;
   }
   /* The Debug pane's text. */
   std::string DebugPane() { return HaldenUtf8(debugPane_->Text()); }

   CGhostWin ghost_;
   PlatComPtr<IdeHostPane> pane_, debugPane_;
   IdeHostEngineProject demo_;
   // Entry points of the implementation double, looked up by name in SetUp, which stops the test
   // if one of them is null.
   RuxImplDoubleSetVMTextFn setText_ = nullptr;
   RuxImplDoubleSetPowerStateFn setPower_ = nullptr;
   RuxImplDoubleSetRecordReplayStateFn setState_ = nullptr;
   RuxImplDoubleTakeTraceFn takeTrace_ = nullptr;
   // The library calls gathered so far. StartReplay clears it and LibUntil adds to it; several
   // tests overwrite it with a fresh Calls().
   std::string lib_;
   int goes_ = 0;
};

/* Clicks a button of the modal dialog that runs next (the instance prompt, the snapshot prompt). */
struct ModalAnswer {
   // The tests fill this struct by position, so the order of the fields is part of its use.
   uint32_t button = IDCANCEL;
   std::string name, description;
   // Counts the dialogs answered. Comparing it with 0 or 1 shows whether a prompt appeared at all,
   // which its effects alone might not reveal.
   int runs = 0;
};

void
Answer(void *context, PlatHwnd dialog)
{
   // The context is the test's own object and is read at each dialog, so a test can change the
   // button or the name between two prompts without setting the script again. The object has to
   // live as long as the script is set.
   auto *answer = static_cast<ModalAnswer *>(context);
   answer->runs++;
   // The presence of the name field tells the snapshot prompt from the other dialogs, which just
   // get the click. The texts go in before the click, because the click ends the dialog.
   if (PlatWnd_GetDlgItem(dialog, IDC_SNAPSHOT_NAME) != 0) {
      PlatWnd_SetText(PlatWnd_GetDlgItem(dialog, IDC_SNAPSHOT_NAME), answer->name.c_str());
      PlatWnd_SetText(PlatWnd_GetDlgItem(dialog, IDC_SNAPSHOT_DESCRIPTION), answer->description.c_str());
   }
   PlatWnd_Send(PlatWnd_GetDlgItem(dialog, answer->button), BM_CLICK, 0, 0);
}

TEST_F(ReplayTest, ReplayRunsFromTheLibraryToTheDebuggerBackwardsAndToItsEnd)
{
   // A running machine makes the start power it off first, which is what the RuxVM_PowerOff in the
   // trace below stands for.
   setPower_(RUX_POWERSTATE_POWERED_ON);
   StartReplay();
   RuxHandle vm = connect_->m_targetProcess->m_vm->m_hVM;
   ASSERT_NE(vm, 0u);

   /* The worker: loaded and opened with the relay window, activated, prepared, started. */
   std::vector<std::string> expected = {
      "ILib_Open\n", "ILib_SetActive 1\n",
      "ILib_PrepareToDebug 0 " + std::to_string(vm) + " 0 C:\\vms\\replay.qor rec1 (null) relay C:\\syms\n",
      std::string("ILib_StartDebugging ") + kProgram + " 0\n"};
   size_t at = 0;
   // Each search begins where the last call was found, so the calls have to appear in this order,
   // while other calls may lie between them.
   for (const std::string &call : expected) {
      size_t found = lib_.find(call, at);
      ASSERT_NE(found, std::string::npos) << call << " in\n" << lib_;
      at = found;
   }
   std::string trace = Trace();
   // Only the presence of these calls is checked here; their order is compared in the test that
   // goes through the product's library.
   for (const char *call : {"RuxVM_GetNamedSnapshot rec1", "Rux_SetProperties 232 2", "RuxVM_PowerOff 0"}) {
      EXPECT_NE(trace.find(call), std::string::npos) << call << " in\n" << trace;
   }
   EXPECT_TRUE(LogHas(HaldenUtf8(FormatResourceString(399, {u"rec1"}))));
   EXPECT_TRUE(LogHas(Text(473)));
   EXPECT_EQ(connect_->m_targetProcess->m_sessionKind, 2);
   EXPECT_EQ(demo_.debugSettings->flavor, 0);   /* local until the session ends */
   // The library has started the program, but the environment's debugger waits until an instance
   // is reported.
   EXPECT_EQ(goes_, 0);

   /* The program's process: its host copy checked, the environment's debugger started. */
   Instance();
   EXPECT_EQ(goes_, 1);
   lib_ += Lib().Calls();
   EXPECT_NE(lib_.find("ILib_ExeVersionCheck"), std::string::npos) << lib_;
   EXPECT_NE(pane_->Text().find(FormatResourceString(476, {u"Demo.exe"})), std::u16string::npos);

   /* Reverse continue: backwards, the window shown (its owner the main window's), Go; the break turns forwards again. */
   connect_->m_hVSWindow = nullptr;
   dte_->mainWindow->hwnd = static_cast<intptr_t>(CConnect::sGhostWin);
   EXPECT_EQ(connect_->DoReverseContinue(), S_OK);
   EXPECT_EQ(reinterpret_cast<PlatHwnd>(connect_->m_hVSWindow), CConnect::sGhostWin);
   EXPECT_EQ(goes_, 2);
   ASSERT_NE(connect_->m_reverseStatus, nullptr);
   EXPECT_TRUE(connect_->m_reverseStatus->IsOpen());
   EXPECT_TRUE(connect_->m_reverseRunning);
   EXPECT_NE(DebugPane().find(Text(492)), std::string::npos);
   // With false as its last argument the message is posted and not sent, so joining the thread
   // before the pump cannot block.
   std::thread([] { ASSERT_TRUE(Lib().message(0x8014, 12, static_cast<intptr_t>(-1), false)); }).join();
   Pump([] { return false; }, std::chrono::milliseconds(0));
   EXPECT_TRUE(connect_->m_reverseStatus->PassStarted());
   EXPECT_EQ(connect_->OnEnterBreakMode(9, nullptr), S_OK);
   EXPECT_FALSE(connect_->m_reverseStatus->IsOpen());
   EXPECT_FALSE(connect_->m_reverseRunning);
   // 0 is backwards and 1 forwards. The list was emptied after the start, so these two calls are
   // the whole reverse run: one from DoReverseContinue, one from the break.
   EXPECT_EQ(Lib().Calls(), "ILib_SetContinueDirection 0\nILib_SetContinueDirection 1\n");

   /* A snapshot of that name and description. */
   ModalAnswer answer{IDOK, "before the crash", "the loop's last pass", 0};
   PlatDlg_SetModalScript(&Answer, &answer);
   EXPECT_EQ(connect_->DoTakeSnapshot(), S_OK);
   EXPECT_EQ(Lib().Calls(), "ILib_SnapshotTake before the crash|the loop's last pass\n");

   /* Design mode ends the session: the library off and cancelled, the flavour back. */
   EXPECT_EQ(connect_->OnEnterDesignMode(0), S_OK);
   // The order counts: the library is made inactive before the replay is cancelled.
   EXPECT_EQ(Lib().Calls(), "ILib_SetActive 0\nILib_CancelReplay\n");
   EXPECT_EQ(connect_->m_targetProcess, nullptr);
   EXPECT_EQ(demo_.debugSettings->flavor, 3);
   EXPECT_EQ(connect_->m_libraryActive, 0);
   EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text;
}

TEST_F(ReplayTest, InstanceToDebugIsChosenByTheSettingOrTheUser)
{
   // "remember" turns the asking setting into "n = 1", while the other answers leave it as it was.
   // For "n = 3" three instances are reported: the first two are ignored and the third starts the
   // debugger, giving 2 ignored and 1 Go. "PID = 7" takes the first instance reported, since the
   // library was already told which process to start.
   const struct {
      const char *what;
      const char16_t *setting;
      uint32_t button;       /* the prompt's answer; 0: no prompt */
      int instances;         /* reported by the library */
      int goes;              /* Go of the environment's debugger */
      int ignored;           /* ILib_IgnoreProcess */
      const char16_t *after; /* the setting afterwards */
      bool session;          /* a session is left */
   } cases[] = {
      {"remember", STR_INSTANCE_ASK, IDC_ASK_DEBUG_REMEMBER, 1, 1, 0, u"n = 1", true},
      {"this one", STR_INSTANCE_ASK, IDC_ASK_DEBUG_THIS, 1, 1, 0, STR_INSTANCE_ASK, true},
      {"skip", STR_INSTANCE_ASK, IDC_ASK_SKIP, 1, 0, 1, STR_INSTANCE_ASK, true},
      {"cancel", STR_INSTANCE_ASK, IDCANCEL, 1, 0, 0, STR_INSTANCE_ASK, false},
      {"third", u"n = 3", 0, 3, 1, 2, u"n = 3", true},
      {"pid", u"PID = 7", 0, 1, 1, 0, u"PID = 7", true},
   };
   for (const auto &c : cases) {
      NextCase();
      Set(PROP_INSTANCE_TO_DEBUG, c.setting);
      ModalAnswer answer{c.button, "", "", 0};
      PlatDlg_SetModalScript(&Answer, &answer);
      StartReplay();
      for (int i = 0; i < c.instances; i++) {
         Instance();
      }
      // The answer object belongs to this pass of the loop, so the script must not keep pointing
      // to it in the next.
      PlatDlg_SetModalScript(nullptr, nullptr);
      lib_ += Lib().Calls();
      EXPECT_EQ(answer.runs, c.button != 0 ? 1 : 0) << c.what;
      EXPECT_EQ(goes_, c.goes) << c.what << LogText();
      size_t ignored = 0;
      // Searching again from at + 1 steps past the match just counted; searching from at would
      // find the same call for ever.
      for (size_t at = lib_.find("ILib_IgnoreProcess"); at != std::string::npos;
           at = lib_.find("ILib_IgnoreProcess", at + 1)) {
         ignored++;
      }
      EXPECT_EQ(ignored, static_cast<size_t>(c.ignored)) << c.what << lib_;
      EXPECT_EQ(HaldenUtf8(Get(PROP_INSTANCE_TO_DEBUG)), HaldenUtf8(c.after)) << c.what;
      EXPECT_EQ(connect_->m_targetProcess != nullptr, c.session) << c.what;
      // The number after the program is the process wanted: 7 for the setting by process, 0 for
      // the rest. The setting is wrapped in a string because comparing the bare pointers would not
      // compare the text.
      std::string pid = std::u16string(c.setting) == u"PID = 7" ? " 7\n" : " 0\n";
      EXPECT_NE(lib_.find(std::string("ILib_StartDebugging ") + kProgram + pid), std::string::npos)
         << c.what << lib_;
      if (!c.session) {
         EXPECT_NE(lib_.find("ILib_CancelReplay"), std::string::npos) << c.what << lib_;
      }
   }
}

TEST_F(ReplayTest, InstanceThatCannotBeIgnoredIsReported)
{
   // With "n = 2" the first instance has to be ignored, so a refusal of that call is met at once
   // and the debugger must not start.
   Set(PROP_INSTANCE_TO_DEBUG, u"n = 2");
   Lib().setResult("ILib_IgnoreProcess", 0);
   StartReplay();
   Instance();
   EXPECT_TRUE(LogHas("Failed to continue replay recording")) << LogText();
   EXPECT_EQ(goes_, 0);

   /* A library without the entry point: the same report. */
   NextCase();
   Set(PROP_INSTANCE_TO_DEBUG, u"n = 2");
   StartReplay();
   PlatModule full = connect_->m_hDebugControlLibrary;
   // The handle is exchanged only around the report of the instance and put back right after,
   // because the session's end and TearDown need the library that was really opened.
   connect_->m_hDebugControlLibrary = Partial().library;
   auto reports = [this] {
      size_t count = 0;
      for (const std::string &line : Lines()) {
         count += line.find("Failed to continue replay recording") != std::string::npos;
      }
      return count;
   };
   // The log still holds the line of the first half, so finding it would prove nothing; the count
   // has to rise by exactly one.
   size_t before = reports();
   Instance();
   connect_->m_hDebugControlLibrary = full;
   EXPECT_EQ(reports(), before + 1) << LogText();
}

TEST_F(ReplayTest, HostCopyThatIsNotTheRecordedProgramIsAskedAbout)
{
   const std::string lower = "c:\\SRC\\demo\\debug\\demo.EXE";
   // An empty host copy makes the double name the program's own path, and "-" makes it find none.
   // The two "same file" rows answer No, which would end the session if a question were asked, so
   // their Go also shows that none was. The row in other letter case shows that paths are compared
   // without regard to case.
   const struct {
      const char *what;
      const char *hostCopy;   /* "": the program's own path */
      int32_t unverified;
      int answer;
      uint32_t question;      /* 0: none asked */
      int goes;
   } cases[] = {
      {"same file", "", 0, PLAT_IDNO, 0, 1},
      {"same file, other case", lower.c_str(), 0, PLAT_IDNO, 0, 1},
      {"unverified", "", 1, PLAT_IDYES, 587, 1},
      {"other file", "C:\\other\\Demo.exe", 0, PLAT_IDYES, 588, 1},
      {"none found, no", "-", 0, PLAT_IDNO, 589, 0},
   };
   for (const auto &c : cases) {
      NextCase();
      Lib().setAnswers(0, c.hostCopy, c.unverified);
      boxAnswer_ = c.answer;
      StartReplay();
      Instance();
      EXPECT_EQ(goes_, c.goes) << c.what;
      if (c.question == 0) {
         EXPECT_EQ(Boxes().size(), boxBase_) << c.what;
      } else {
         ASSERT_GT(Boxes().size(), boxBase_) << c.what;
         // Searching backwards from position 0 can match only at the start, so this asks whether
         // the text begins with the message.
         EXPECT_EQ(Boxes().back().text.rfind(Prefix(c.question), 0), 0u) << c.what;
         EXPECT_NE(Boxes().back().text.find(kProgram), std::string::npos) << c.what;
         // With DEFBUTTON2 the preselected button of a Yes/No box is No, so pressing Enter by
         // habit does not start debugging against a doubtful copy.
         EXPECT_EQ(Boxes().back().type, PLAT_MB_YESNO | PLAT_MB_ICONWARNING | PLAT_MB_DEFBUTTON2 |
                                           PLAT_MB_TASKMODAL)
            << c.what;
      }
      EXPECT_EQ(connect_->m_targetProcess != nullptr, c.goes == 1) << c.what;
   }
}

TEST_F(ReplayTest, StartFailuresEndTheSessionWithTheirMessage)
{
   // The first two rows fail in the add-in before the library is asked for anything. The other
   // three fail in the library, on the worker, at the prepare, the start and the activation.
   const struct {
      const char *what;
      std::function<void()> arrange;
      std::string box;        /* the start of the box's text */
      bool reachesLibrary;    /* the worker's start ran */
   } cases[] = {
      {"recording missing", [this] { Set(PROP_RECORDINGTOREPLAY, u"missing"); },
       HaldenUtf8(FormatResourceString(497, {u"missing"})), false},
      {"program not an image",
       [this] { demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Demo.vcproj"; }, Text(493), false},
      {"prepare refused", [] { Lib().setAnswers(RUX_E_SNAPSHOT_NOTFOUND, "", 0); Lib().setResult("ILib_PrepareToDebug", 0); },
       Prefix(383), true},
      {"start refused", [] { Lib().setResult("ILib_StartDebugging", 0); }, Text(199), true},
      {"activation refused", [] { Lib().script(1, 0); }, Text(419), true},
   };
   // The file has to exist, so that the second row fails because of its content and not because it
   // is missing.
   ASSERT_TRUE(PlatFile_AppendOnce("C:\\src\\Demo\\Demo.vcproj", "text", 4));
   for (const auto &c : cases) {
      NextCase();
      // These two lines undo what an earlier row arranged. Without them the missing recording
      // would also fail the rows after it, with the wrong message.
      Set(PROP_RECORDINGTOREPLAY, u"rec1");
      demo_.vcConfiguration->targetPath = TextFromUtf8(kProgram);
      c.arrange();
      EXPECT_EQ(connect_->DoReplay(), S_OK) << c.what;
      // A failure on the worker reaches this thread as a message, so both the session's end and
      // the box are waited for rather than checked at once.
      EXPECT_TRUE(Pump([&] { return connect_->m_targetProcess == nullptr && BoxShown(c.box); }))
         << c.what << LogText();
      EXPECT_EQ(demo_.debugSettings->flavor, 3) << c.what;
      SettleWorker();   /* its load and start have run */
      lib_ = Lib().Calls();
      // A refused activation counts as reaching the library, yet it comes before the prepare, so
      // that row alone among the library's failures must show no prepare call.
      EXPECT_EQ(lib_.find("ILib_PrepareToDebug") != std::string::npos, c.reachesLibrary &&
                                                                          std::string(c.what) != "activation refused")
         << c.what << lib_;
      if (c.reachesLibrary) {
         EXPECT_NE(lib_.find("ILib_CancelReplay"), std::string::npos) << c.what << lib_;
      }
      EXPECT_EQ(goes_, 0);
   }
}

TEST_F(ReplayTest, StaleReplayOfTheMachineIsEndedAndTheStartStops)
{
   // The machine already replays before the start. Answering Yes ends that old replay, and this
   // start still stops, leaving no session and the project's flavor as it was.
   setState_(2);
   boxAnswer_ = PLAT_IDYES;
   EXPECT_EQ(connect_->DoReplay(), S_OK);
   setState_(0);
   EXPECT_TRUE(BoxShown(Text(430)));
   EXPECT_TRUE(LogHas(Text(431)));
   EXPECT_TRUE(LogHas(Text(400)));
   EXPECT_EQ(connect_->m_targetProcess, nullptr);
   EXPECT_EQ(demo_.debugSettings->flavor, 3);
}

TEST_F(ReplayTest, RemoteReplayConnectsWithTheMachinesHostPortAndPasscode)
{
   std::u16string sealed;
   // The setting holds the protected form of the passcode. The expected ILib_Connect call shows
   // that the add-in unprotects it and splits "replayhost:9933" at the colon into host and port.
   ASSERT_TRUE(EncryptUserData(u"", u"s3cret", &sealed));
   Set(PROP_REMOTEREPLAY_FLAG, STR_REPLAY_REMOTE);
   Set(PROP_REMOTEREPLAY_VM, u"/vms/far.qor");
   Set(PROP_REMOTERECORDINGTOREPLAY, u"far1");
   Set(PROP_REMOTEREPLAY_MACHINE, u"replayhost:9933");
   Set(PROP_REMOTEREPLAY_CREDENTIALS, sealed);
   StartReplay();
   EXPECT_NE(lib_.find("ILib_Connect replayhost 9933 0 s3cret\n"), std::string::npos) << lib_;
   // The second number is the machine's handle in a local replay. Here it is 0, because the
   // machine lives on the replay host and none is opened locally.
   EXPECT_NE(lib_.find("ILib_PrepareToDebug 0 0 0 /vms/far.qor far1"), std::string::npos) << lib_;
   EXPECT_EQ(Trace().find("RuxVM_OpenEx"), std::string::npos);   /* no local machine */
   EXPECT_TRUE(connect_->m_remoteConnected);
   EXPECT_EQ(connect_->OnEnterDesignMode(0), S_OK);
   // The disconnect comes last, since the cancel before it still has to travel over the
   // connection.
   EXPECT_EQ(Lib().Calls(), "ILib_SetActive 0\nILib_CancelReplay\nILib_Disconnect\n");
   EXPECT_FALSE(connect_->m_remoteConnected);

   /* A port above 65535 fails the start before any call of the library's. */
   NextCase();
   // 65536 is the first value that does not fit a 16-bit port; cut to 16 bits it would become 0.
   Set(PROP_REMOTEREPLAY_MACHINE, u"replayhost:65536");
   EXPECT_EQ(connect_->DoReplay(), S_OK);
   EXPECT_TRUE(Pump([&] { return connect_->m_targetProcess == nullptr; }));
   SettleWorker();
   lib_ = Lib().Calls();
   EXPECT_EQ(lib_.find("ILib_Connect"), std::string::npos) << lib_;
   // The argument is part of the search: switching the library off with 0 while the failed start
   // is ended would be acceptable, activating it would not.
   EXPECT_EQ(lib_.find("ILib_SetActive 1"), std::string::npos) << lib_;
   EXPECT_EQ(lib_.find("ILib_PrepareToDebug"), std::string::npos) << lib_;
   EXPECT_TRUE(BoxShown(Text(199)));
}

TEST_F(ReplayTest, EndOfRecordingIsShownOncePerSession)
{
   /* Running: the session is cancelled; the second report finds it gone. */
   Debugging();
   // The environment's mode decides how the end is handled: a running program has its session
   // cancelled directly, while one in break mode has its debugging stopped first.
   dte_->debugger->mode = dbgRunMode;
   Signal(5, nullptr);
   Signal(5, nullptr);
   std::string ended = HaldenUtf8(FormatResourceString(499, {u"Replay Machine", LoadResourceString(500)}));
   EXPECT_EQ(BoxCount(ended), 1u);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);

   /* In break mode the environment's debugging is stopped; a second report of the session is dropped. */
   NextCase();
   Debugging();
   dte_->debugger->mode = dbgBreakMode;
   // Emptied after the start, so the Debugger.Stop counted below can only come from the end of the
   // recording.
   IdeHost_Record().Clear();
   Signal(5, nullptr);
   Signal(5, nullptr);
   EXPECT_EQ(BoxCount(ended), 2u);
   // The session is still there because nothing has reported design mode yet; stopping the
   // debugger only asks for it. That is also why the second report has to be dropped by the add-in
   // itself.
   EXPECT_NE(connect_->m_targetProcess, nullptr);
   EXPECT_TRUE(IdeHost_Record().Count("Debugger.Stop") > 0);
}

TEST_F(ReplayTest, ProgramNotFoundOrLostCancelsTheSession)
{
   for (uint32_t code : {3u, 7u}) {
      NextCase();
      Debugging();
      Signal(code, nullptr);
      EXPECT_EQ(connect_->m_targetProcess, nullptr) << code;
      // Makes sure that the box examined next belongs to this code and is not left from the one
      // before.
      ASSERT_GT(Boxes().size(), boxBase_) << code;
      EXPECT_EQ(Boxes().back().text,
                HaldenUtf8(FormatResourceString(code == 3 ? 511 : 512, {TextFromUtf8(kProgram), u"rec1"})));
      EXPECT_EQ(Boxes().back().caption, Text(426));
      EXPECT_NE(Lib().Calls().find("ILib_CancelReplay"), std::string::npos) << code;
   }
}

/* A malloc'd copy, as the library hands its texts over. */
char *
Copy(const char *text)
{
   return strdup(text);
}

ILibModuleFound *
Found(const char *module, const char *host, int32_t unverified)
{
   // The record and both of its texts are separate malloc blocks, and the receiver frees all
   // three. malloc leaves the memory unset, so every field has to be filled here.
   auto *found = static_cast<ILibModuleFound *>(malloc(sizeof(ILibModuleFound)));
   found->moduleName = Copy(module);
   found->hostPath = Copy(host);
   found->unverified = unverified;
   return found;
}

TEST_F(ReplayTest, LibraryNoticesReachTheDebugPane)
{
   Debugging();
   Signal(9, Copy("gone.dll"));
   Signal(10, Found("kern.dll", "C:\\syms\\kern.dll", 0));
   Signal(10, Found("user.dll", "C:\\syms\\user.dll", 1));
   Sent(0x8013, 0x10, 3);
   std::string pane = DebugPane();
   for (const std::u16string &line :
        {FormatResourceString(596, {u"Demo.exe", u"gone.dll"}),
         FormatResourceString(580, {u"Demo.exe", u"kern.dll", u"C:\\syms\\kern.dll"}),
         FormatResourceString(581, {u"Demo.exe", u"user.dll", u"C:\\syms\\user.dll"}),
         FormatResourceString(479, {LoadResourceString(478), 0x10u, 3u, 3u})}) {
      EXPECT_NE(pane.find(HaldenUtf8(line)), std::string::npos) << HaldenUtf8(line) << " in\n" << pane;
   }
   // Written out by hand, so a wrong number format is noticed; the comparison above builds both
   // sides with the same formatting and would miss it.
   EXPECT_NE(pane.find("0x10 has exited with code 3 (0x3)"), std::string::npos) << pane;

   /* Without the Debug pane: dropped, and the records still freed (the leak checker would say). */
   connect_->m_pDebugPane.Release();
   // debugPane_ holds its own reference, so the pane can still be read after the add-in has let go
   // of it.
   size_t before = debugPane_->Text().size();
   Signal(9, Copy("gone.dll"));
   Signal(10, Found("kern.dll", "C:\\syms\\kern.dll", 0));
   Sent(0x8013, 0x10, 3);
   EXPECT_EQ(debugPane_->Text().size(), before);
}

TEST_F(ReplayTest, BeginningOfTheProcessClosesTheWindowAndTurnsForwards)
{
   Debugging();
   EXPECT_EQ(connect_->DoReverseContinue(), S_OK);
   ASSERT_TRUE(connect_->m_reverseStatus->IsOpen());
   // Drops the turn backwards made by DoReverseContinue, so the comparison below sees the turn
   // forwards alone.
   Lib().Calls();
   Signal(1, nullptr);
   EXPECT_FALSE(connect_->m_reverseStatus->IsOpen());
   ASSERT_FALSE(Boxes().empty());
   EXPECT_EQ(Boxes().back().text, Text(449));
   EXPECT_EQ(Boxes().back().caption, Text(IDS_PRODUCT_NAME));
   EXPECT_EQ(Lib().Calls(), "ILib_SetContinueDirection 1\n");
   EXPECT_TRUE(connect_->m_reverseRunning);   /* until the break that follows */
}

TEST_F(ReplayTest, ReverseFailures)
{
   /* The library lacks the direction: the window still shows and the debugger goes. */
   Debugging();
   PlatModule full = connect_->m_hDebugControlLibrary;
   connect_->m_hDebugControlLibrary = Partial().library;
   EXPECT_EQ(connect_->DoReverseContinue(), S_OK);
   connect_->m_hDebugControlLibrary = full;
   // One Go from the start and one from the reverse run. The refusals further down leave this
   // number alone when the direction itself is refused.
   EXPECT_EQ(goes_, 2);
   EXPECT_TRUE(connect_->m_reverseStatus->IsOpen());
   // Ends the reverse run and closes its window, so the next step starts from a stopped program
   // with the window shut.
   connect_->OnEnterBreakMode(9, nullptr);

   /* The library refuses the reverse direction: 425, nothing runs. */
   Lib().setResult("ILib_SetContinueDirection", 0);
   IdeHost_Record().Clear();
   EXPECT_EQ(connect_->DoReverseContinue(), S_OK);
   EXPECT_EQ(goes_, 2);
   EXPECT_TRUE(BoxShown(Text(425)));
   EXPECT_FALSE(connect_->m_reverseStatus->IsOpen());
   EXPECT_TRUE(IdeHost_Record().Count("Debugger.Stop") > 0);
   // The library accepts again from here on, so the failures that follow come from the
   // environment's debugger.
   Lib().setResult("ILib_SetContinueDirection", 1);

   /* The environment refuses Go, then RunToCursor: the window goes and debugging stops. */
   dte_->debugger->goResults = {E_FAIL};
   IdeHost_Record().Clear();
   EXPECT_EQ(connect_->DoReverseContinue(), S_OK);
   EXPECT_TRUE(BoxShown(Text(527)));
   EXPECT_FALSE(connect_->m_reverseStatus->IsOpen());
   EXPECT_TRUE(IdeHost_Record().Count("Debugger.Stop") > 0);
   // The run of blanks inside the text is part of the logged message; the comparison is literal
   // and fails if it is tidied on one side only.
   EXPECT_TRUE(LogHas("Debugger->Go failed with error 0x80004005 during           reverse continue mode."));
   dte_->debugger->runToCursorResult = E_FAIL;
   IdeHost_Record().Clear();
   EXPECT_EQ(connect_->DoReverseRunToCursor(), S_OK);
   EXPECT_TRUE(BoxShown(Text(380)));
   EXPECT_FALSE(connect_->m_reverseStatus->IsOpen());
   EXPECT_TRUE(IdeHost_Record().Count("Debugger.Stop") > 0);
   EXPECT_TRUE(LogHas("Debugger->RuntoCursor failed with error 0x80004005          during reverse run to cursor."));

   /* A snapshot with an empty name still reaches the library; a refused one writes 595. */
   ModalAnswer answer{IDOK, "", "", 0};
   PlatDlg_SetModalScript(&Answer, &answer);
   Lib().Calls();
   EXPECT_EQ(connect_->DoTakeSnapshot(), S_OK);
   EXPECT_EQ(Lib().Calls(), "ILib_SnapshotTake |\n");
   Lib().setResult("ILib_SnapshotTake", 0);
   answer.name = "mid";
   EXPECT_EQ(connect_->DoTakeSnapshot(), S_OK);
   EXPECT_NE(pane_->Text().find(FormatResourceString(595, {u"mid"})), std::u16string::npos);
   // The script still points to this object, so changing the button is enough to have the next
   // prompt cancelled. No call may reach the library then.
   answer.button = IDCANCEL;
   Lib().Calls();
   EXPECT_EQ(connect_->DoTakeSnapshot(), S_OK);
   EXPECT_EQ(Lib().Calls(), "");
}

TEST_F(ReplayTest, FailedGoEndsTheSession)
{
   // Set before the start but met only when the instance is accepted, since that is the first Go.
   // The session then ends as any failed one does: replay cancelled, flavor restored.
   dte_->debugger->goResults = {E_FAIL};
   StartReplay();
   Instance();
   EXPECT_TRUE(BoxShown(Text(423)));
   EXPECT_TRUE(LogHas("Debugger->Go failed with error 0x80004005."));
   EXPECT_EQ(connect_->m_targetProcess, nullptr);
   EXPECT_NE(Lib().Calls().find("ILib_CancelReplay"), std::string::npos);
   EXPECT_EQ(demo_.debugSettings->flavor, 3);
}

TEST_F(ReplayTest, ReplayAttachLeftAtItsDialogChangesNothing)
{
   ModalAnswer answer{IDCANCEL, "", "", 0};
   PlatDlg_SetModalScript(&Answer, &answer);
   EXPECT_EQ(connect_->DoReplayAttach(), S_OK);
   PlatDlg_SetModalScript(nullptr, nullptr);
   // Shows that the dialog did appear; without it, an attach that returned early would pass the
   // checks below as well.
   EXPECT_EQ(answer.runs, 1);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);
   EXPECT_TRUE(connect_->m_replayAttach);
   EXPECT_EQ(demo_.debugSettings->flavor, 3);
   EXPECT_FALSE(connect_->m_projectDebugChanged);
   lib_ = Lib().Calls();
   EXPECT_NE(lib_.find("ILib_Open"), std::string::npos) << lib_;   /* loaded at once, not on the worker */
   EXPECT_EQ(lib_.find("ILib_PrepareToDebug"), std::string::npos) << lib_;
}

TEST_F(ReplayTest, RemoteReplayThroughTheRealLibraryAndProxy)
{
   /* The product's own library, and its proxy on a terminal with a passcode. */
   ASSERT_NO_FATAL_FAILURE(ILibDouble_Install(u"C:\\Pelqar\\", REG_SZ, HALDEN_TOVI));
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> proxy = StartListeningProxy(port, "s3cret");
   // Starting the proxy already made and closed one connection to see that it listens. Its line is
   // checked and then cleared, so that the wait further down finds the session's own disconnect.
   ASSERT_NE(proxy->text.find("Connection was closed."), std::string::npos) << proxy->text;
   proxy->text.clear();   /* the probe's connection */
   std::u16string sealed;
   ASSERT_TRUE(EncryptUserData(u"", u"s3cret", &sealed));
   Set(PROP_REMOTEREPLAY_FLAG, STR_REPLAY_REMOTE);
   Set(PROP_REMOTEREPLAY_VM, u"/vms/far.qor");
   Set(PROP_REMOTERECORDINGTOREPLAY, u"far1");
   Set(PROP_REMOTEREPLAY_MACHINE, TextFromUtf8(("127.0.0.1:" + std::to_string(port)).c_str()));
   Set(PROP_REMOTEREPLAY_CREDENTIALS, sealed);

   /* Connected with the unprotected passcode; whatever the prepare gives, the end disconnects. */
   EXPECT_EQ(connect_->DoReplay(), S_OK);
   std::string connected = "Connected to the replay host 127.0.0.1, port " + std::to_string(port) + ".";
   // Ends on success or on the loss of the session, so a failed connect is reported at once with
   // the log instead of after the full wait.
   ASSERT_TRUE(Pump([&] { return LogHas(connected) || connect_->m_targetProcess == nullptr; })) << LogText();
   SettleWorker();
   EXPECT_TRUE(LogHas(connected)) << (Boxes().empty() ? "" : Boxes().back().text) << LogText();
   // The prepare may have failed and ended the session by itself. Either way the connection has to
   // be gone afterwards.
   if (connect_->m_targetProcess != nullptr) {
      EXPECT_EQ(connect_->OnEnterDesignMode(0), S_OK);
   }
   EXPECT_FALSE(connect_->m_remoteConnected);
   EXPECT_TRUE(proxy->ReadUntil("Connection was closed.", 60)) << proxy->text;

   /* A wrong passcode: the proxy refuses, the start fails with 199 and nothing is left connected. */
   NextCase();
   ASSERT_TRUE(EncryptUserData(u"", u"wrong", &sealed));
   Set(PROP_REMOTEREPLAY_CREDENTIALS, sealed);
   EXPECT_EQ(connect_->DoReplay(), S_OK);
   EXPECT_TRUE(Pump([&] { return connect_->m_targetProcess == nullptr; })) << LogText();
   EXPECT_TRUE(BoxShown(Text(199))) << (Boxes().empty() ? "" : Boxes().back().text) << LogText();
   EXPECT_FALSE(connect_->m_remoteConnected);
   size_t connects = 0;
   // The log covers both sessions, so the second one's failure to connect shows as a count that is
   // still 1.
   for (const std::string &line : Lines()) {
      connects += line.find(connected) != std::string::npos;
   }
   EXPECT_EQ(connects, 1u);   /* the first session's only */
}

/* The stub's hex form of a text (a monitor command, its output). */
std::string
StubHex(const std::string &text)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   // The characters are read as unsigned, so a byte above 0x7F shifts to an index from 8 to 15 and
   // not to a negative one. "OK" becomes "4f4b".
   for (unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

TEST_F(ReplayTest, ReplayRoadThroughTheRealLibraryToTheDebugger)
{
   /* The product's own library, over the double's recording and its scripted debug stub. */
   ASSERT_NO_FATAL_FAILURE(ILibDouble_Install(u"C:\\Pelqar\\", REG_SZ, HALDEN_TOVI));
   const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
   auto script = rux.Get<RuxImplDoubleScriptStubReplyFn>("RuxImplDouble_ScriptStubReply");
   auto push = rux.Get<RuxImplDoublePushStubEventFn>("RuxImplDouble_PushStubEvent");
   auto join = rux.Get<RuxImplDoubleJoinStubPushersFn>("RuxImplDouble_JoinStubPushers");
   auto reset = rux.Get<RuxImplDoubleResetStubFn>("RuxImplDouble_ResetStub");
   auto take = rux.Get<RuxImplDoubleTakeStubCommandsFn>("RuxImplDouble_TakeStubCommands");
   ASSERT_TRUE(script && push && join && reset && take);
   auto commands = [&] {
      char *text = take();
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   };
   // Earlier replies and events are dropped, so the stub answers only with what is scripted below.
   reset();
   // Scripts one monitor command. The command "position" is sent as "qRcmd,706f736974696f6e", and
   // its reply is the output in hex followed by a plain "OK"; an empty output leaves just "OK".
   auto monitor = [&](const std::string &command, const std::string &output) {
      script(("qRcmd," + StubHex(command)).c_str(), (StubHex(output) + "OK").c_str());
   };
   monitor("position", "1000:401000");
   monitor("int-name Demo.exe", "");
   // The question about the host copy is going to come, and Yes lets the session go on to the
   // debugger.
   boxAnswer_ = PLAT_IDYES;
   monitor("int-tid 1", "");
   monitor("int-highuseraddr", "7ffeffff");
   monitor("int-ldrbrkaddr", "7c901230");
   // Continuing and stepping are answered without an event; the events of the replay arrive
   // separately, through the pushes below.
   script("c", "VNonEvent;");
   script("s", "VNonEvent;");
   const ToviEvents::At where{1000, 0x401000, 42, 1};
   auto event = [&](const ToviEvents::Message &m) {
      std::string blob(1, '\2');
      blob += ToviEvents::Packet(where, m);
      // Appends a real zero byte, and size() counts it. A length taken with strlen could stop
      // early at a zero within the packet.
      blob += '\0';
      push(reinterpret_cast<const uint8_t *>(blob.data()), static_cast<int32_t>(blob.size()));
      // Waiting for the pusher before returning keeps successive events in the order they were
      // made.
      join();
   };

   /* Replay of a running machine: the worker loads and opens the library, powers the machine off, starts the program. */
   setPower_(RUX_POWERSTATE_POWERED_ON);
   EXPECT_EQ(connect_->DoReplay(), S_OK);
   ASSERT_NE(connect_->m_targetProcess, nullptr) << LogText();
   ASSERT_TRUE(Pump([&] { return LogHas(Text(474)) || connect_->m_targetProcess == nullptr; }))
      << LogText();
   ASSERT_NE(connect_->m_targetProcess, nullptr) << AllBoxes() << LogText() << commands();
   EXPECT_NE(connect_->m_hDebugControlLibrary, nullptr);
   std::string trace = Trace();
   /* The machine opened, the recording found; the library's own session on it, begun and attached. */
   const std::string opened =
      "RuxVM_OpenEx C:\\vms\\replay.qor 1\n"
      "Rux_SetProperties 232 2\n"
      "RuxVM_GetNamedSnapshot rec1\n"
      "RuxVM_PowerOff 0\n"
      "Rux_SetProperties 232 2\n"
      "RuxVM_GetNamedSnapshot rec1\n"
      "Rux_CreateTemporaryObject 9\n"
      "Rux_SetProperties 5100 '-s vassert.enabled=FALSE'\n"
      "RuxVM_BeginReplay 0x7200 '-s vassert.enabled=FALSE'\n"
      "Rux_SubscribeToEvents 5\n"
      "RuxVM_AttachDebugger\n"
      "Rux_SubscribeToEvents 23\n"
      "RuxVM_SendDebuggerCommand qRcmd," + StubHex("position") + "\n"
      "RuxVM_SendDebuggerCommand qRcmd," + StubHex("int-highuseraddr") + "\n"
      "RuxVM_SendDebuggerCommand qRcmd," + StubHex("int-name Demo.exe") + "\n";
   /* The library connects to the host once per process: an earlier test's session may have. */
   for (size_t connect = trace.find("RuxHost_Connect\n"); connect != std::string::npos;
        connect = trace.find("RuxHost_Connect\n")) {
      trace.erase(connect, strlen("RuxHost_Connect\n"));
   }
   // Compares just the beginning of the trace, because the library goes on sending commands after
   // these.
   EXPECT_EQ(trace.substr(0, opened.size()), opened) << trace;

   /*
    * The process the library reports (WM_APP+10): the version check, then Go, which runs the
    * environment's debugger on a thread of its own while this thread pumps; the replay serves its
    * calls: the process created, the two DLLs the recording loads, the loader breakpoint.
    */
   NativeDebugger debugger;
   std::atomic<bool> done{false};
   std::thread debugThread;
   // Replaces the handler of SetUp. It has to return at once: the debugger's calls are served
   // while the test thread pumps, so running them inside Go would stall both. The thread uses this
   // test's locals by reference and is joined before they go.
   dte_->debugger->onGo = [&] {
      goes_++;
      debugThread = std::thread([&] {
         debugger.Create(TextFromUtf8(kProgram));
         debugger.Resume(debugger.info.thread);
         event(ToviEvents::LoadDll(where, 0x7c900000, 0, false));
         event(ToviEvents::LoadDll(where, 0x7c800000, 0, false));
         // The three waits take the process creation and the two DLL loads. The fourth takes the
         // loader breakpoint, at the address scripted for int-ldrbrkaddr, and leaves it
         // uncontinued, so the program stands there for the next step.
         for (int i = 0; i < 3; i++) {
            debugger.Wait();
            debugger.Continue();
         }
         debugger.Wait();
         done = true;
      });
   };
   event(ToviEvents::CreateProcess(where, 0x400000, 0x7ffdf000, 0x401000));
   // The report of the process leads to the question and then to Go on this thread. Losing the
   // session ends the wait too.
   ASSERT_TRUE(Pump([&] { return goes_ == 1 || connect_->m_targetProcess == nullptr; }))
      << LogText() << commands();
   ASSERT_EQ(goes_, 1) << AllBoxes() << LogText();
   ASSERT_TRUE(Pump([&] { return done.load(); })) << debugger.Text();
   debugThread.join();
   /* The fixture is no image the library can open: it finds no host copy, and the user debugs anyway. */
   EXPECT_EQ(AllBoxes(), "box: " + HaldenUtf8(FormatResourceString(589, {TextFromUtf8(kProgram)})) + "\n");
   EXPECT_EQ(debugger.Text(),
             "CreateProcessW -> 1 pid=42 tid=1 process=h1 thread=h2\n"
             "ResumeThread h2 -> 1\n"
             "CREATE_PROCESS pid=42 tid=1 process=h3 thread=h4 base=0x400000 tls=0x7ffdf000 "
             "start=0x401000\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "LOAD_DLL pid=42 tid=1 base=0x7c900000 name=0x7ff0abc8 unicode=1\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "LOAD_DLL pid=42 tid=1 base=0x7c800000 name=0x7ff0abc8 unicode=1\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "EXCEPTION pid=42 tid=1 code=0x80000003 addr=0x7c901230 params=[0,0,1] first=1\n")
      << commands();
   /* The add-in's road in its log, in order. */
   std::vector<std::string> road = {"Load tovi.dll succeeded.",
                                    HaldenUtf8(FormatResourceString(399, {u"rec1"})), Text(473), Text(474),
                                    HaldenUtf8(FormatResourceString(589, {TextFromUtf8(kProgram)}))};
   std::string log = LogText();
   size_t at = 0;
   for (const std::string &line : road) {
      size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
      // The search goes on behind the line just found, so the lines have to follow one another.
      at = found + line.size();
   }

   /* A breakpoint the debugger sets by writing 0xCC: the replay stops there. */
   script("m401010,1", "55");
   script("Z1,401010,1", "OK");
   debugger.log.clear();
   done = false;
   std::thread breakThread([&] {
      debugger.SetBreakpoint(0x401010);
      // Continues from the loader breakpoint, where the first debug thread left the program; the
      // event for the new address is pushed after that.
      debugger.Continue();
      event(ToviEvents::Exception(ToviEvents::At{1010, 0x401010, 42, 1}, EXCEPTION_BREAKPOINT, 0x401010));
      debugger.Wait();
      done = true;
   });
   ASSERT_TRUE(Pump([&] { return done.load(); })) << debugger.Text();
   breakThread.join();
   EXPECT_EQ(debugger.Text(),
             "ReadProcessMemory 0x401010 1 -> 1 read=1 error=0 first=0x55\n"
             "WriteProcessMemory 0x401010 0xcc -> 1 written=1\n"
             "ContinueDebugEvent 42 1 -> 1\n"
             "EXCEPTION pid=42 tid=1 code=0x80000003 addr=0x401010 params=[] first=1\n");
   // The line breaks on both sides make this match a whole command and not a part of a longer one.
   EXPECT_NE(commands().find("\nZ1,401010,1\n"), std::string::npos);

   /* A snapshot of that name and description, taken by the library of the replay machine. */
   Trace();
   ModalAnswer answer{IDOK, "at the loader", "the first break", 0};
   PlatDlg_SetModalScript(&Answer, &answer);
   EXPECT_EQ(connect_->DoTakeSnapshot(), S_OK);
   PlatDlg_SetModalScript(nullptr, nullptr);
   EXPECT_EQ(answer.runs, 1);
   EXPECT_EQ(Trace(), "RuxPropertyList_AllocPropertyList 4219=1\n"
                      "RuxVM_CreateSnapshot 'at the loader' 'the first break' 2\n");

   /* Design mode ends the session. */
   Trace();
   EXPECT_EQ(connect_->OnEnterDesignMode(0), S_OK);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);
   EXPECT_EQ(demo_.debugSettings->flavor, 3);
   EXPECT_EQ(connect_->m_libraryActive, 0);
   /* The library's cancel runs on a thread of its own: its calls until the machine is off. */
   std::string end;
   EXPECT_TRUE(Pump([&] {
      // Each read empties the trace, and the cancel may be caught halfway, so the pieces are added
      // up until the power-off appears.
      end += Trace();
      return end.find("RuxVM_PowerOff") != std::string::npos;
   })) << end;
   EXPECT_EQ(end, "Rux_CancelEventSubscription 23\nRuxVM_DetachDebugger\nRux_CancelEventSubscription 5\n"
                  "RuxVM_PowerOff 0\n");
   reset();
}

// Needs neither the add-in nor a library, so it builds on the plain fixture and skips the
// session's set-up.
class BinaryTypeTest : public HaldenTest {};

TEST_F(BinaryTypeTest, ImagesAreToldByTheirHeaders)
{
   // For a refused file the last column is the error expected, not a type. "DOS only" keeps the
   // first 0x40 = 64 bytes, the DOS header, so the header it points to is missing. "text" is
   // longer than 64 bytes, so it is refused for what it contains and not for its length.
   const struct {
      const char *what;
      std::string bytes;
      bool ok;
      uint32_t type;   /* or the error */
   } cases[] = {
      {"PE32", PeImage(0x10B), true, PLAT_SCS_32BIT_BINARY},
      {"PE32+", PeImage(0x20B), true, PLAT_SCS_64BIT_BINARY},
      {"other magic", PeImage(0x107), false, PLAT_ERROR_BAD_EXE_FORMAT},
      {"DOS only", PeImage(0x10B).substr(0, 0x40), false, PLAT_ERROR_BAD_EXE_FORMAT},
      {"text", "not an image at all, but long enough to hold a DOS header's 64 bytes.....", false,
       PLAT_ERROR_BAD_EXE_FORMAT},
      {"empty", "", false, PLAT_ERROR_BAD_EXE_FORMAT},
   };
   int n = 0;
   for (const auto &c : cases) {
      std::string path = "C:\\image" + std::to_string(n++) + ".exe";
      ASSERT_TRUE(c.bytes.empty() || PlatFile_AppendOnce(path.c_str(), c.bytes.data(), c.bytes.size()))
         << c.what;
      if (c.bytes.empty()) {
         // Appending nothing still creates the file. Without it the empty case would fail as a
         // missing file, with another error.
         ASSERT_TRUE(PlatFile_AppendOnce(path.c_str(), "", 0)) << c.what;
      }
      // 99 is none of the expected values, so a call that succeeds without setting the type is
      // noticed.
      uint32_t type = 99;
      EXPECT_EQ(PlatFileOps_GetBinaryType(path.c_str(), &type), c.ok) << c.what;
      EXPECT_EQ(c.ok ? type : PlatError_GetLast(), c.type) << c.what;
   }
   uint32_t type = 0;
   EXPECT_FALSE(PlatFileOps_GetBinaryType("C:\\none.exe", &type));
   // 2 is the system's code for a file not found, kept apart from the bad format reported for
   // files that exist.
   EXPECT_EQ(PlatError_GetLast(), 2u);
}

}  // namespace
