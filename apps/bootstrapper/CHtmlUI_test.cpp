/*
 * CHtmlUI_test.cpp --
 *
 *    The HTML user interface in process, over the scripted page
 *    (testHelpers/scriptedPage.h) on the real UI thread, driven by real
 *    Lua scripts: UI sequences through the script bridge and the codes
 *    ShowUI returns, cancellation and the ends of the UI thread, the
 *    time-outs with a scaled clock, the navigation rule, the calls ShowUI
 *    makes or skips, the life of the thread, silent runs, and the
 *    task-progress reports the page receives.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBootstrapCmd.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CHtmlUI.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/settingsStore.h"
#include "bootstrapper/testHelpers/fatalOf.h"
#include "bootstrapper/testHelpers/logLines.h"
#include "bootstrapper/testHelpers/scriptedPage.h"
#include "platform/platClock.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

using Attributes = ScriptedPage::Attributes;
using Args = std::vector<std::string>;

/* A bootstrap command with its Lua functions, over a folder package of
 * two pages, with the scripted page as the dialogs' host and the log at
 * debug level in the root. */
class HtmlUI : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The page state and the factory are in place before any UI thread starts, because the
      // dialog makes its page host on that thread.
      ScriptedState() = &page_;
      SetHtmlPageHostFactory(ScriptedPage::Make);
      CAppContext *context = GetAppContext();
      logPath_ = root_.path("ui.log");
      GetLog()->OpenFile(W(logPath_));
      // The tests also look for debug lines, such as those of a silent run.
      GetLog()->SetLevel(5);
      context->commandLine = new CCommandLine(u"setup.exe");
      context->packageManager = new CPackageManager;
      std::string pkg = root_.path("pkg");
      mkdir(pkg.c_str(), 0700);
      mkdir(out_.c_str(), 0700);
      for (const char *name : {"page.html", "other.html"}) {
         // The pages lie in the package folder only. They get to the output directory when a
         // script unpacks or shows them, which the navigation rule depends on.
         std::ofstream(pkg + "/" + name) << "<html></html>";
      }
      context->packageManager->AddPackage(W(pkg));
      context->packageManager->SetOutputDirectory(W(out_));
      command_ = new CBootstrapCmd;
      command_->RegisterLuaFunctions(command_->GetEnvironment());
      lua_State *state = command_->GetEnvironment().GetState();
      // Stores the command's address in the Lua registry, from where Lua code running in this
      // state can be led back to the command.
      lua_pushlightuserdata(state, command_);
      lua_setfield(state, LUA_REGISTRYINDEX, "CBootstrapCmd");
      context->htmlUI = &ui_;
      for (const char *name : {"TaskProgSetDirection", "TaskProgSetMax", "TaskProgIncr",
                               "TaskProgSetTitle"}) {
         // Empty functions, so that progress calls have something to reach; the tests look at the
         // recorded calls.
         page_.functions[name] = [](ScriptedPage &, const Args &) {};
      }
   }
   void TearDown() override
   {
      // A test may have left the UI thread stalled or held before its window opens. Both are
      // undone first, or Destroy would wait for a thread that cannot move.
      page_.Resume();
      PlatEvent_Set(page_.openGate);
      // The UI thread uses the context, the log and the scripted page, so it has to end before any
      // of them is taken down.
      ui_.Destroy();
      CAppContext *context = GetAppContext();
      context->htmlUI = nullptr;
      context->uiWindow = nullptr;
      // The context outlives the test, so what single tests change in it is put back for the next
      // one.
      context->silent = 0;
      context->languageId = 1033;
      context->localeId = 1033;
      delete command_;
      context->packageManager->Cleanup();
      delete context->packageManager;
      context->packageManager = nullptr;
      delete context->commandLine;
      context->commandLine = nullptr;
      GetLog()->SetLevel(3);
      GetLog()->CloseFile();
      SetHtmlPageHostFactory(nullptr);
      ScriptedState() = nullptr;
   }

   /* {id, payload one} the script ends with, {0, ""} when it returns. */
   std::pair<int32_t, std::string> Run(const std::string &script)
   {
      return FatalAndPayloadOf([&] { command_->GetEnvironment().ExecuteString(W(script)); });
   }
   // Compares whole messages; LoggedStarting is for lines whose end varies, and for counting.
   bool Logged(const std::string &line)
   {
      std::vector<std::string> lines = LogMessages(logPath_);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
   }
   /* Lines of the log that start with prefix. */
   size_t LoggedStarting(const std::string &prefix)
   {
      std::vector<std::string> lines = LogMessages(logPath_);
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
   }
   std::string Setting(const char *name) { return CStr::ToUtf8(GetSetting(W(name), u"<none>")); }
   std::vector<std::string> Calls()
   {
      // Returns a copy made under the lock, because the UI thread adds to the list while the
      // test's thread reads.
      std::lock_guard<std::mutex> guard(page_.lock);
      return page_.calls;
   }
   std::vector<std::string> Loads()
   {
      std::lock_guard<std::mutex> guard(page_.lock);
      return page_.loads;
   }
   // Replaces a function of the same name, so a test can give the page a new behaviour for each
   // row.
   void Define(const std::string &name, ScriptedPageState::Function fn)
   {
      std::lock_guard<std::mutex> guard(page_.lock);
      page_.functions[name] = std::move(fn);
   }
   /* Waits (bounded) until the UI thread's dialog exists. */
   bool WaitForWindow()
   {
      // Up to 60000 passes of 1 ms, so a thread that never opens its window fails the test after
      // about a minute instead of hanging it.
      for (int i = 0; i < 60000 && ui_.GetWindow() == 0; i++) {
         PlatClock_SleepMs(1);
      }
      return ui_.GetWindow() != 0;
   }

   // The order of the members matters: out_ is built from root_, and ui_ is declared after page_
   // so that it is destroyed before the page its thread works on.
   TempRoot root_;
   std::string out_ = root_.path("out");
   std::string logPath_;
   ScriptedPageState page_;
   CBootstrapCmd *command_ = nullptr;
   CHtmlUI ui_;
   // Set by the test that posts a quit to its own thread, so that the page function can name that
   // thread from the UI thread.
   uint32_t mainThread_ = 0;
};

// The page function runs on the UI thread while the script waits inside ShowUI. It can therefore
// fill the locals without a lock, and they are read only after Run has returned.
TEST_F(HtmlUI, ASequenceAnswersEveryElementBeforeItsClickReturnsAndShowUIReturnsTheCodes)
{
   std::string folders = root_.path("folders");
   mkdir(folders.c_str(), 0700);
   mkdir((folders + "/sub").c_str(), 0700);
   std::ofstream(folders + "/file.txt") << "x";
   // Differs from the locale, so that swapping the two in the page's query would show.
   GetAppContext()->languageId = 1031;
   GetAppContext()->localeId = 1033;
   std::vector<Attributes> answers;
   std::string titleSeen;
   int redraws[3] = {-1, -1, -1};
   auto redrawsNow = [this] {
      std::lock_guard<std::mutex> guard(page_.lock);
      return page_.redraws;
   };
   Define("StartUISequence", [&](ScriptedPage &page, const Args &) {
      answers.push_back(page.Click("DEX_GetSetting", {{"key", "k"}, {"def", "the default"}}));
      answers.push_back(page.Click("DEX_SaveSetting", {{"key", "s"}, {"value", "saved"}}));
      // The redraw count is taken before, between and after the two runs of code, to tell which of
      // them redrew the window.
      redraws[0] = redrawsNow();
      // Four results of different kinds: the number comes back as 3, true as 1, nil adds nothing,
      // and the string is quoted because it contains the separator, which gives 3,1,"a,b".
      answers.push_back(page.Click("DEX_RunCode", {{"luaCode", "return 3, true, nil, 'a,b'"}}));
      redraws[1] = redrawsNow();
      answers.push_back(page.Click("DEX_RunCode", {{"luaCode", "return GetSettingA('k')"}}));
      redraws[2] = redrawsNow();
      answers.push_back(page.Click("DEX_GetFolderList", {{"RootFolder", folders}}));
      // A file in place of a folder: the answer is an empty list and a log line, not an error.
      answers.push_back(page.Click("DEX_GetFolderList", {{"RootFolder", folders + "/file.txt"}}));
      answers.push_back(page.Click("DEX_GetDriveList", {}));
      page.Click("DEX_Log", {{"message", "hello from the page"}});
      page.Click("DEX_SetWindowTitle", {{"title", "Page Title"}});
      // Read inside the page function, directly after the click, to show that the title changes
      // before the click returns.
      titleSeen = PlatWnd_GetText(page.Dialog().GetHwnd());
      // The exit code is wrapped in blanks and quotes on purpose; the script still gets 1.
      page.Click("DEX_SignalComplete", {{"exitCode", " \"1\" "}, {"dataCode", "7"}});
   });
   std::pair<int32_t, std::string> got =
      Run("local e, d = ShowUI{file='page.html', page='welcome', title='Setup'}\n"
          "Log('codes ' .. e .. ' ' .. d)");
   ASSERT_EQ(got.first, 0) << got.second;
   EXPECT_TRUE(Logged("CBootstrapCmd::LuaLog: codes 1 7"));
   // Seven clicks keep their answers; those for the log, the title and the completion do not. The
   // check also guards the indexing below.
   ASSERT_EQ(answers.size(), 7u);
   EXPECT_EQ(answers[0]["value"], "the default");
   EXPECT_EQ(Setting("k"), "the default") << "a missing setting is stored with its default";
   EXPECT_EQ(Setting("s"), "saved");
   EXPECT_EQ(answers[2]["luaResult"], "3,1,\"a,b\"");
   EXPECT_EQ(answers[3]["luaResult"], "the default");
   // The folder holds sub and file.txt, and only the directory is listed.
   EXPECT_EQ(answers[4]["FolderList"], "sub");
   EXPECT_EQ(answers[5]["FolderList"], "");
   EXPECT_TRUE(Logged("CHtmlDialog::GetFolderList: '" + folders + "/file.txt\\' is not a directory"));
   EXPECT_EQ(answers[6]["DriveList"], "C:\\,3, ");
   EXPECT_TRUE(Logged("Javascript: hello from the page"));
   EXPECT_EQ(titleSeen, "Page Title");
   EXPECT_EQ(redraws[1], redraws[0] + 1) << "the first run of code redraws the window";
   EXPECT_EQ(redraws[2], redraws[1]) << "later runs do not, until a script asks again";
   EXPECT_EQ(Setting("__redraw"), "0");
   {
      std::lock_guard<std::mutex> guard(page_.lock);
      EXPECT_EQ(page_.title, "Page Title");
      EXPECT_TRUE(page_.visible);
   }
   EXPECT_EQ(Calls(), Args{"StartUISequence(welcome)"});
   // The built-in page is loaded first, with the output directory as its base, and the requested
   // page follows with the language and locale ids.
   EXPECT_EQ(Loads(), (Args{"html:" + out_, out_ + "/page.html?lang=1031&locale=1033"}));
   EXPECT_EQ(CStr::ToUtf8(ui_.GetPageAddress()), out_ + "/page.html?lang=1031&locale=1033");
   EXPECT_EQ(reinterpret_cast<uintptr_t>(GetAppContext()->uiWindow), ui_.GetWindow());
   EXPECT_TRUE(Logged("CHtmlUI::StartSequence: Running UI Sequence welcome"));
   EXPECT_TRUE(Logged("CHtmlUI::UiThreadProc: A UI Sequence Completed"));
}

TEST_F(HtmlUI, LuaOutsideASequenceAndPagesOutsideThePackageAreRefused)
{
   Attributes early, late, setting;
   // Each result starts as the opposite of what is expected, so a probe that never ran fails the
   // test.
   bool toServer = true, toOutside = true, upAndOut = true, toOther = false;
   Define("Probe", [&](ScriptedPage &page, const Args &) {
      // The probe is an ordinary page call, so no caller has lent the page a Lua state and the
      // code must not run.
      early = page.Click("DEX_RunCode", {{"luaCode", "SaveSetting('ran', '1')"}});
      setting = page.Click("DEX_GetSetting", {{"key", "k"}, {"def", "d"}});
      toServer = page.FollowLink("http://127.0.0.1:9/page.html");
      // The same page exists in the package folder, but only its copy below the output directory
      // may be shown.
      toOutside = page.FollowLink("file://" + root_.path("pkg/page.html"));
      // Begins with the output directory and leaves it again through "..", so comparing the start
      // of the text alone would let it pass.
      upAndOut = page.FollowLink("file://" + out_ + "/../pkg/page.html");
      toOther = page.FollowLink("file://" + out_ + "/other.html?x=1");
   });
   ui_.Create();
   // Returns after the page function has run, so the locals it filled can be read from here on.
   ui_.CallJavaScriptFunction(u"Probe", u"");
   EXPECT_EQ(early["luaResult"], "");
   EXPECT_TRUE(Logged("CHtmlDialog::RunCode: Access Denied to the Lua Environment for "
                      "'SaveSetting('ran', '1')'"));
   EXPECT_EQ(Setting("ran"), "<none>");
   // The page still gets its default as the answer, although nothing is stored.
   EXPECT_EQ(setting["value"], "d");
   EXPECT_EQ(Setting("k"), "<none>") << "nothing is stored from outside a sequence";
   EXPECT_FALSE(toServer);
   EXPECT_FALSE(toOutside);
   EXPECT_FALSE(upAndOut);
   EXPECT_TRUE(toOther);
   EXPECT_TRUE(Logged("CHtmlDialog::AllowNavigation: Refused to navigate to "
                      "http://127.0.0.1:9/page.html, which is not a page of the package"));
   // One line each for the server, the package folder and the path with "..".
   EXPECT_EQ(LoggedStarting("CHtmlDialog::AllowNavigation: Refused"), 3u);
   Args loads = Loads();
   EXPECT_EQ(loads.back(), "file://" + out_ + "/other.html?x=1");
   // The built-in page and other.html; a refused address never reaches the list of loads.
   EXPECT_EQ(loads.size(), 2u);
}

// Each row gives the page a different way to end the sequence and names the error the script must
// get: 29 for an exit code of 0 or none, 49 for a Lua error in a handler, 45 when the UI thread
// ends first.
TEST_F(HtmlUI, CancellingAndEndingTheUIThreadEndTheSequenceWithTheirErrors)
{
   struct Row {
      const char *name;
      std::function<void(ScriptedPage &)> page;
      int32_t error;
      const char *line;
   } rows[] = {
      {"cancel",
       [](ScriptedPage &p) { p.Click("DEX_SignalComplete", {{"exitCode", "0"}, {"dataCode", "3"}}); },
       29, "CHtmlUI::StartSequence: User chose to cancel the installation from the UI"},
      {"no exit code", [](ScriptedPage &p) { p.Click("DEX_SignalComplete", {}); }, 29,
       "CHtmlUI::StartSequence: User chose to cancel the installation from the UI"},
      {"lua error",
       [](ScriptedPage &p) { p.Click("DEX_RunCode", {{"luaCode", "Error('from the page')"}}); }, 49,
       "CHtmlDialog::OnClick: 'DEX_RunCode' ended with fatal error 49"},
      {"ui thread quits",
       [](ScriptedPage &) { PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), WM_QUIT, 0, 0); },
       45, "CHtmlUI::StartSequence: The UI ended during UI Sequence s"},
      /* The waiting thread's quit goes on to the UI thread. */
      {"caller quits",
       [this](ScriptedPage &) { PlatMsg_PostThreadMessage(mainThread_, WM_QUIT, 0, 0); }, 45,
       "CHtmlUI::StartSequence: The UI ended during UI Sequence s"},
   };
   mainThread_ = PlatThread_GetCurrentId();
   // A thread without a message queue cannot be posted to, and the page posts to this one in the
   // last row.
   PlatMsg_EnsureQueue();
   for (const Row &row : rows) {
      Define("StartUISequence", [&row](ScriptedPage &p, const Args &) { row.page(p); });
      std::pair<int32_t, std::string> got = Run("ShowUI{file='page.html', page='s'}");
      EXPECT_EQ(got.first, row.error) << row.name;
      EXPECT_TRUE(Logged(row.line)) << row.name;
      // The next row starts with a new UI thread, also where this one has already ended by itself.
      ui_.Destroy();
      PlatMsg msg;
      // The quit must have been taken from this thread's queue when it was forwarded; left behind,
      // it would disturb the caller's next wait.
      EXPECT_FALSE(PlatMsg_Peek(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) << row.name;
   }
}

// In each row, before brings the UI into a state where it cannot answer, and request is the one
// operation that must then give up with the stated error.
TEST_F(HtmlUI, UnansweredRequestsTimeOutOnTheScaledClock)
{
   CString page = W(out_ + "/page.html");
   // SetHtmlFile checks that the file exists before it looks at the dialog, so without the
   // unpacked page the rows would end with error 3.
   Run("UnpackFiles('page.html')");
   struct Row {
      const char *name;
      std::function<void()> before;
      std::function<void()> request;
      int32_t error;
      const char *line;
   } rows[] = {
      {"start not acknowledged", [this] { PlatEvent_Reset(page_.openGate); },
       [this] { ui_.Create(); }, 45, "CHtmlUI::Create: Timeout waiting for UI Creation"},
      {"previous page not loaded",
       [this] {
          ui_.Create();
          /* The page follows a link whose document does not finish. */
          Define("Leave", [this](ScriptedPage &p, const Args &) {
             // Holding the loads keeps the page-loaded event unset after the link, so the page
             // counts as still loading.
             page_.holdLoads = true;
             p.FollowLink("file://" + out_ + "/page.html");
          });
          /* The call itself finds no loaded page after it: 45 too. */
          EXPECT_EQ(ErrorOf([this] { ui_.CallJavaScriptFunction(u"Leave", u""); }), 45);
       },
       [&] { ui_.SetHtmlFile(page); }, 45,
       "CHtmlUI::SetHtmlFile: Previous page failed to load, unable to navigate to "},
      {"new page not loaded",
       [this] {
          ui_.Create();
          // Set only after Create, which itself needs the built-in page to load.
          page_.holdLoads = true;
       },
       [&] { ui_.SetHtmlFile(page); }, 45, "CHtmlUI::SetHtmlFile: Timeout waiting for "},
      {"script call not acknowledged",
       [this] {
          ui_.Create();
          ASSERT_TRUE(page_.Stall());
       },
       [this] { ui_.CallJavaScriptFunction(u"TaskProgSetMax", u"1"); }, 45,
       "CHtmlUI::CallJavaScriptFunction: Timeout waiting for the page to call TaskProgSetMax"},
      {"title not acknowledged",
       [this] {
          ui_.Create();
          // The stalled UI thread cannot take the request from the queue. The expected error is 0,
          // since a late title is only logged.
          ASSERT_TRUE(page_.Stall());
       },
       [this] { ui_.SetWindowTitle(u"Late"); }, 0,
       "CHtmlUI::SetWindowTitle: Timeout waiting for UI window to update title, continuing."},
   };
   for (const Row &row : rows) {
      row.before();
      /* Only the request runs on the scaled clock: what comes before may
       * take its time. */
      ui_.SetTimeDivisor(1000);
      // With a divisor of 1000 the waits of 30 s and 15 s become 30 ms and 15 ms.
      EXPECT_EQ(ErrorOf(row.request), row.error) << row.name;
      ui_.SetTimeDivisor(1);
      // The log runs on through all rows, so a count of one also shows that no other row wrote
      // this line.
      EXPECT_EQ(LoggedStarting(row.line), 1u) << row.name;
      // Undoes whatever the row held back, in the same way for all rows, so that the UI thread can
      // move again.
      PlatEvent_Set(page_.openGate);
      page_.Resume();
      page_.holdLoads = false;
      // In the first row the thread was still opening its window when Create gave up, so Destroy
      // is called only once that has finished.
      ASSERT_TRUE(WaitForWindow()) << row.name;
      ui_.Destroy();
   }
}

TEST_F(HtmlUI, AUIThreadThatCannotOpenItsWindowEndsCreateAtOnce)
{
   page_.failOpen = true;   /* as without a display: the default 30 s are not waited out */
   // The divisor is left at 1, so Create can return early only because it also waits for the end
   // of the thread.
   EXPECT_EQ(ErrorOf([this] { ui_.Create(); }), 45);
   EXPECT_TRUE(Logged("CHtmlUI::UiThreadProc: Unable to create the HTML dialog"));
   // Create has cleared the ended thread away, which is what lets the second Create start a new
   // one.
   EXPECT_EQ(ui_.GetThreadId(), 0u);
   page_.failOpen = false;
   ui_.Create();
   EXPECT_NE(ui_.GetWindow(), 0u) << "a later Create tries again";
}

/*
 * Destroy returns only once the UI thread and its page are gone (the run's
 * end ends the process next): also when the thread was still opening its
 * window, and when it is already ending on a WM_QUIT another thread sent,
 * as a stop signal does.
 */
TEST_F(HtmlUI, DestroyWaitsForAThreadStillStartingOrAlreadyEnding)
{
   struct Row {
      const char *name;
      std::function<void()> before;
   } rows[] = {
      {"still opening its window",
       [this] {
          // Closes the gate that holds the thread while it opens its window, so that Create runs
          // out of time with the thread still alive.
          PlatEvent_Reset(page_.openGate);
          ui_.SetTimeDivisor(1000);
          EXPECT_EQ(ErrorOf([this] { ui_.Create(); }), 45);
          ui_.SetTimeDivisor(1);
          EXPECT_NE(ui_.GetThreadId(), 0u) << "the thread goes on opening";
          // Opened just before Destroy, so the thread is somewhere between opening its window and
          // its message loop when it is asked to quit.
          PlatEvent_Set(page_.openGate);
       }},
      {"ending on another thread's WM_QUIT",
       [this] {
          ui_.Create();
          ASSERT_NE(ui_.GetWindow(), 0u);
          // The quit comes past Destroy, which may find the thread running, on its way out or
          // already ended.
          ASSERT_TRUE(PlatMsg_PostThreadMessage(ui_.GetThreadId(), WM_QUIT, 0, 0));
       }},
   };
   for (const Row &row : rows) {
      int closes = page_.closes;
      row.before();
      ui_.Destroy();
      {
         std::lock_guard<std::mutex> guard(page_.lock);
         // Exactly one more close, seen directly after Destroy returned: the page was gone by then
         // and not at some later time.
         EXPECT_EQ(page_.closes, closes + 1) << row.name << ": the page is gone";
      }
      EXPECT_EQ(ui_.GetThreadId(), 0u) << row.name;
      EXPECT_EQ(LoggedStarting("CHtmlUI::Destroy: The UI thread did not end"), 0u) << row.name;
      // A quit request left over from the first thread would end this one before its window could
      // be used.
      ui_.Create();
      EXPECT_NE(ui_.GetWindow(), 0u) << row.name << ": a later Create starts a new thread";
      ui_.Destroy();
   }
}

// The call has to come from a second thread: the lock is recursive, so the thread that holds it
// would get through.
TEST_F(HtmlUI, ABusyUILockDropsAPageCallSilently)
{
   bool returned = false;
   Define("StartUISequence", [&](ScriptedPage &p, const Args &) {
      /* The sequence's caller holds the UI lock while it waits. */
      std::thread([&] {
         // Waits 10 ms for the lock, then returns without an error or a log line.
         ui_.CallJavaScriptFunction(u"TaskProgIncr", u"9");
         returned = true;
      }).join();
      p.Click("DEX_SignalComplete", {{"exitCode", "2"}, {"dataCode", "0"}});
   });
   EXPECT_EQ(Run("ShowUI{file='page.html', page='s'}").first, 0);
   EXPECT_TRUE(returned);
   // The page never saw the progress call; only the sequence itself was recorded.
   EXPECT_EQ(Calls(), Args{"StartUISequence(s)"});
   EXPECT_EQ(LoggedStarting("CHtmlUI::CallJavaScriptFunction"), 0u);
}

TEST_F(HtmlUI, ShowUIRunsOnlyWhatItsTableAsksForAndWhatThePageAllows)
{
   Define("StartUISequence", [this](ScriptedPage &p, const Args &) {
      // Completes the sequence with 5 and 6 first and then leaves for a page that stays unloaded,
      // which sets the stage for the second sequence.
      p.Click("DEX_SignalComplete", {{"exitCode", "5"}, {"dataCode", "6"}});
      /* The page moves on to a document that does not finish loading. */
      page_.holdLoads = true;
      p.FollowLink("file://" + out_ + "/other.html");
   });
   struct Row {
      const char *script;
      const char *log;
   } rows[] = {
      {"Log('n ' .. select('#', ShowUI{title='Only a title'}))", "CBootstrapCmd::LuaLog: n 0"},
      {"Log('n ' .. select('#', ShowUI{file='page.html'}))", "CBootstrapCmd::LuaLog: n 0"},
      {"Log('n ' .. select('#', ShowUI(7)))", "CBootstrapCmd::LuaLog: n 0"},
      {"local e, d = UISequence{page='first'} Log('first ' .. e .. d)",
       "CBootstrapCmd::LuaLog: first 56"},
      /* The page has not loaded: no sequence, the previous codes. */
      {"local e, d = ShowUI{page='second'} Log('second ' .. e .. d)",
       "CBootstrapCmd::LuaLog: second 56"},
      {"HideUI()", "CHtmlUI::Hide: Hiding the UI window"},
   };
   // The rows share one UI and build on each other: the second loads the page on which the fourth
   // runs its sequence, and the fifth relies on the codes and the unfinished document the fourth
   // leaves behind.
   for (const Row &row : rows) {
      std::pair<int32_t, std::string> got = Run(row.script);
      EXPECT_EQ(got.first, 0) << row.script << got.second;
      EXPECT_TRUE(Logged(row.log)) << row.script;
   }
   EXPECT_TRUE(Logged("CBootstrapCmd::LuaUIShow: Bad call to ShowUI, both the page and file "
                      "parameters were empty"));
   // The second sequence never reached the page.
   EXPECT_EQ(Calls(), Args{"StartUISequence(first)"});
   EXPECT_FALSE(PlatWnd_IsVisible(ui_.GetWindow()));
   // The first line is written before the page is tested and the second only after, so the pair
   // shows that the sequence stopped at that test.
   EXPECT_EQ(LoggedStarting("CHtmlUI::StartSequence: About to Run UI Sequence second"), 1u);
   EXPECT_EQ(LoggedStarting("CHtmlUI::StartSequence: Running UI Sequence second"), 0u);
}

TEST_F(HtmlUI, APageSetBeforeTheThreadIsRememberedAndDestroyLetsANewThreadStart)
{
   Run("UnpackFiles('page.html')");
   // Without a thread the operation only remembers the page and its address; it does not start the
   // UI.
   ui_.SetHtmlFile(W(out_ + "/page.html"));
   EXPECT_TRUE(Logged("CHtmlUI::SetHtmlFile: No Dialog Exists yet, unable to load " + out_ +
                      "/page.html"));
   EXPECT_EQ(CStr::ToUtf8(ui_.GetPageAddress()), out_ + "/page.html?lang=1033&locale=1033");
   // A missing file is an error even with no dialog to show it.
   EXPECT_EQ(ErrorOf([this] { ui_.SetHtmlFile(W(out_ + "/missing.html")); }), 3);
   ui_.Create();
   uint32_t first = ui_.GetThreadId();
   EXPECT_NE(first, 0u);
   // Any page call would do here: its return shows that the UI thread is serving requests before
   // the loads are checked.
   ui_.CallJavaScriptFunction(u"TaskProgSetDirection", u"1");
   EXPECT_EQ(Loads(), Args{"html:" + out_}) << "the built-in page until a page is set";
   ui_.Destroy();
   EXPECT_EQ(ui_.GetThreadId(), 0u);
   EXPECT_EQ(ui_.GetWindow(), 0u);
   EXPECT_TRUE(Logged("CHtmlUI::Destroy: Destroyed the UI"));
   EXPECT_TRUE(Logged("CHtmlUI::UiThreadProc: Recieved Quit Message"));
   // Show makes the thread it needs, where SetHtmlFile above did not.
   ui_.Show();
   EXPECT_NE(ui_.GetThreadId(), 0u);
   EXPECT_TRUE(PlatWnd_IsVisible(ui_.GetWindow()));
   std::lock_guard<std::mutex> guard(page_.lock);
   // One window for Create and one for Show after the Destroy.
   EXPECT_EQ(page_.opens, 2);
}

TEST_F(HtmlUI, ASilentRunMakesNoThreadAndEachOperationWritesItsLine)
{
   GetAppContext()->silent = 1;
   // The script still ends normally, and ShowUI returns no values because no sequence ran.
   EXPECT_EQ(Run("Log('n ' .. select('#', ShowUI{file='page.html', page='p', title='t'})) "
                 "HideUI()")
                .first,
             0);
   EXPECT_TRUE(Logged("CBootstrapCmd::LuaLog: n 0"));
   EXPECT_EQ(LoggedStarting("CBootstrapCmd::LuaUIShow"), 0u);
   EXPECT_EQ(LoggedStarting("CHtmlUI::Hide: UI Operations disabled in silent mode"), 1u);
   // Calls each operation directly, except Hide, whose line came from the script. The counts of
   // one below therefore also show that ShowUI left the UI alone in a silent run.
   ui_.Create();
   ui_.Show();
   ui_.SetWindowTitle(u"t");
   ui_.SetHtmlFile(u"page.html");
   ui_.StartSequence(u"p", nullptr);
   ui_.CallJavaScriptFunction(u"TaskProgIncr", u"1");
   ui_.TaskProgSetMax(10);
   ui_.Destroy();
   for (const char *name : {"Create", "Show", "Hide", "Destroy", "SetWindowTitle", "SetHtmlFile",
                            "StartSequence"}) {
      EXPECT_EQ(LoggedStarting(std::string("CHtmlUI::") + name +
                               ": UI Operations disabled in silent mode"),
                1u)
         << name;
   }
   // Two lines: the direct call and the one TaskProgSetMax makes. The progress functions write no
   // line of their own.
   EXPECT_EQ(LoggedStarting("CHtmlUI::CallJavaScriptFunction: UI Operations disabled in silent "
                            "mode"),
             2u);
   EXPECT_EQ(ui_.GetThreadId(), 0u);
   std::lock_guard<std::mutex> guard(page_.lock);
   // No window was opened at all, rather than one being opened and kept hidden.
   EXPECT_EQ(page_.opens, 0);
   EXPECT_TRUE(page_.calls.empty());
}

// The steps are 2, 2, 0, 10 and 50000000. In the last row 49999999 stays below the step and 2 more
// make 50000001; its maximum does not fit in 32 bits, so a narrower counter would show. In the
// fourth, 25 passes the step and the 0 after it reports nothing.
TEST_F(HtmlUI, ProgressIsReportedInPiecesOfMoreThanAHundredth)
{
   struct Row {
      int64_t maximum;
      std::vector<int64_t> increments;
      Args expected;   /* after the "TaskProgSetMax" call */
   } rows[] = {
      {250, {1, 1, 1}, {"TaskProgIncr(3)"}},
      {250, {1, 1, 1, 1, 1}, {"TaskProgIncr(3)"}},   /* 2 stay pending, unreported */
      {50, {1, 1, 1}, {"TaskProgIncr(1)", "TaskProgIncr(1)", "TaskProgIncr(1)"}},
      {1000, {25, 0}, {"TaskProgIncr(25)"}},
      {5000000000LL, {49999999, 2}, {"TaskProgIncr(50000001)"}},
   };
   for (const Row &row : rows) {
      {
         std::lock_guard<std::mutex> guard(page_.lock);
         // The recorded calls belong to the page, which all rows share, so they are emptied for
         // each row.
         page_.calls.clear();
      }
      CHtmlUI ui;   /* nothing pending from the row before */
      ui.Create();
      ui.TaskProgSetMax(row.maximum);
      for (int64_t amount : row.increments) {
         ui.TaskProgIncr(amount);
      }
      // Ends the thread before ui goes out of scope, since the thread works on that object.
      ui.Destroy();
      Args expected{"TaskProgSetMax(" + std::to_string(row.maximum) + ")"};
      expected.insert(expected.end(), row.expected.begin(), row.expected.end());
      EXPECT_EQ(Calls(), expected) << row.maximum;
   }
}

TEST_F(HtmlUI, MaximumDirectionAndTheProgressFunctionReachThePage)
{
   ui_.Create();
   // 0 is sent as 1, which gives a step of 0, so the single 1 after it is reported at once.
   ui_.TaskProgSetMax(0);
   ui_.TaskProgIncr(1);
   ui_.TaskProgSetMax(-7);
   ui_.TaskProgSetDirection(1);
   // Only the low 8 bits are sent: 0x1FF becomes 255.
   ui_.TaskProgSetDirection(0x1FF);
   EXPECT_TRUE(TaskProgSetTitle(&ui_, u"setup.dat", 0, 300));
   // The maximum of 300 gives a step of 3, so 2 stays pending; the 4 after it makes 6, which is
   // sent as one call.
   EXPECT_TRUE(TaskProgSetTitle(&ui_, u"setup.dat", 2, 300));
   EXPECT_TRUE(TaskProgSetTitle(&ui_, u"setup.dat", 4, 300));
   // Without a UI the answer is still true, and the list below shows no call for it.
   EXPECT_TRUE(TaskProgSetTitle(nullptr, u"setup.dat", 0, 300));
   EXPECT_EQ(Calls(), (Args{"TaskProgSetMax(1)", "TaskProgIncr(1)", "TaskProgSetMax(1)",
                            "TaskProgSetDirection(1)", "TaskProgSetDirection(255)",
                            "TaskProgSetTitle(setup.dat)", "TaskProgSetMax(300)",
                            "TaskProgIncr(6)"}));
}

}  // namespace
