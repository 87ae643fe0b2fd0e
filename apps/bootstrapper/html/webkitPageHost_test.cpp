/*
 * webkitPageHost_test.cpp --
 *
 *    The installer's wizard in the real browser engine: installers packed
 *    with pages, run as processes on a virtual X server that this test
 *    program starts once (Xvfb, its display number from -displayfd) and
 *    ends at its end. A page asks the installer through every bridge
 *    element and reports its own checks as settings, which the run's
 *    settings dump shows; the codes reach the script; a cancelled
 *    sequence rolls the run back; links out of the package are refused; a
 *    fatal error of a page handler ends the run on the script's thread;
 *    the UI thread's end during a sequence and a missing display end the
 *    run with 45 (a missing one saying so); Ctrl-C during the wizard rolls
 *    the run back, also typed on the installer's terminal (which reaches
 *    the engine's helper processes too) while the wizard starts. Without
 *    Xvfb the engine's tests are skipped.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bootstrapper/testHelpers/packedInstaller.h"
#include "testsupport/terminal.h"
#include "testsupport/waitUntil.h"

namespace {

/* The test program's one virtual X server. */
class VirtualDisplay : public ::testing::Environment {
public:
   // Starts Xvfb with its output silenced and learns the display it chose through a pipe.
   // GoogleTest runs this before any test's fixture is built, so the fixture's DISPLAY member can
   // already read the result. When a step fails, Display() stays empty and REQUIRE_DISPLAY skips
   // the tests that use it.
   void SetUp() override
   {
      int fds[2];
      // Close-on-exec keeps both original pipe ends out of the server; the copy that the spawn
      // action makes as descriptor 3 is the one it inherits, and it matches "-displayfd 3" below.
      if (pipe2(fds, O_CLOEXEC) != 0) {
         return;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                       "-noreset", "-screen", "0", "1024x768x24"};
      // The pointers refer into the strings of args, so args must stay unchanged and alive until
      // the spawn. The array needs its closing null pointer.
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      // posix_spawnp returns an error number instead of setting errno, and the pid is not defined
      // after a failure. Resetting it to -1 makes the read loop and TearDown skip their work.
      if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
         pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      // The parent's write end has to go before the loop reads. With it open, a server that dies
      // without writing a number would never produce an end of file, and the loop would sit out
      // its poll timeout.
      close(fds[1]);
      std::string number;
      pollfd p = {fds[0], POLLIN, 0};
      char c;
      // Collects the number byte by byte up to the newline, so "99\n" gives ":99". The 60 seconds
      // apply to each byte, not to the whole number; end of file, a read error or a timeout also
      // ends the loop.
      while (pid_ > 0 && poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
         number += c;
      }
      close(fds[0]);
      if (!number.empty()) {
         Display() = ":" + number;
      }
   }
   void TearDown() override
   {
      // The check matters beyond tidiness: kill with a pid of -1 would signal every process the
      // user may signal. waitpid then reaps the server so that it is gone before the test program
      // ends.
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
   }
   // The function-local static is built on first use, which keeps it independent of the order in
   // which globals are initialized. SetUp writes through the returned reference, and an empty text
   // means there is no server.
   static std::string &Display()
   {
      static std::string display;
      return display;
   }

private:
   pid_t pid_ = -1;
};

::testing::Environment *const gDisplay = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body;
// inside a helper it would leave the helper alone and the test would go on.
#define REQUIRE_DISPLAY()                                                                   \
   do {                                                                                     \
      if (VirtualDisplay::Display().empty()) {                                              \
         GTEST_SKIP() << "no virtual X server could be started (Xvfb): the engine's tests " \
                         "need one";                                                        \
      }                                                                                     \
   } while (0)

/* The bridge's elements and the page's helpers, before the page's own
 * script. */
const char kPageHead[] =
   "<html><head><title>wizard</title></head><body>\n"
   "<div id='DEX_GetSetting'></div><div id='DEX_SaveSetting'></div>\n"
   "<div id='DEX_GetDriveList'></div><div id='DEX_GetFolderList'></div>\n"
   "<div id='DEX_SignalComplete'></div><div id='DEX_RunCode'></div>\n"
   "<div id='DEX_Log'></div><div id='DEX_SetWindowTitle'></div>\n"
   "<a id='remote'>remote</a><a id='outside'>outside</a>\n"
   "<script>\n"
   "function el(id) { return document.getElementById(id); }\n"
   "function save(key, value) {\n"
   "  var s = el('DEX_SaveSetting'); s.setAttribute('key', key); s.setAttribute('value', value);\n"
   "  s.click();\n"
   "}\n"
   "function check(name, ok) { save('check_' + name, ok ? 'ok' : 'bad'); }\n"
   "function setting(key) {\n"
   "  var g = el('DEX_GetSetting'); g.setAttribute('key', key); g.setAttribute('def', '');\n"
   "  g.click(); return g.getAttribute('value');\n"
   "}\n"
   "function run(code) {\n"
   "  var r = el('DEX_RunCode'); r.setAttribute('luaCode', code); r.click();\n"
   "  return r.getAttribute('luaResult');\n"
   "}\n"
   "function complete(exitCode, dataCode) {\n"
   "  var c = el('DEX_SignalComplete'); c.setAttribute('exitCode', exitCode);\n"
   "  c.setAttribute('dataCode', dataCode); c.click();\n"
   "}\n";
// Closes the script element that kPageHead leaves open, so a page's own text goes in as plain
// JavaScript and must not contain a closing script tag itself.
const char kPageTail[] = "</script></body></html>\n";

// One page serves three sequences. "first" runs the bridge checks and completes with ' "1" ' and
// '7', "counts" saves the progress calls gathered since then, and any other name completes with
// '0', which cancels. The load listener runs code before a sequence has started and expects an
// empty answer. Escapes pass through two languages: the four backslashes in the drive check are
// two in JavaScript and one in the compared text, C:\,3, and a blank.
const char kWizardScript[] =
   "var early = null;\n"
   "window.addEventListener('load', function () { early = run(\"SaveSetting('early', '1')\"); });\n"
   "var progress = [];\n"
   "function TaskProgSetDirection(d) { progress.push('D:' + d); }\n"
   "function TaskProgSetTitle(t) { progress.push('T:' + t); }\n"
   "function TaskProgSetMax(m) { progress.push('M:' + m); }\n"
   "function TaskProgIncr(n) { progress.push('I:' + n); }\n"
   "function StartUISequence(name) {\n"
   "  if (name == 'counts') { save('progress', progress.join(' ')); complete('1', '0'); return; }\n"
   "  if (name != 'first') { complete('0', '0'); return; }\n"
   "  check('early', early === '');\n"
   "  var g = el('DEX_GetSetting'); g.setAttribute('key', 'color'); g.setAttribute('def', 'blue');\n"
   "  g.click(); check('get', g.getAttribute('value') == 'blue');\n"
   "  save('picked', 'green');\n"
   "  check('run', run('return 3, true, nil, \"a,b\"') == '3,1,\"a,b\"');\n"
   "  check('saved', run(\"return GetSettingA('picked')\") == 'green');\n"
   "  var fixture = setting('fixture');\n"
   "  var f = el('DEX_GetFolderList'); f.setAttribute('RootFolder', fixture); f.click();\n"
   "  check('folders', f.getAttribute('FolderList') == 'one');\n"
   "  f.setAttribute('RootFolder', fixture + '/file.txt'); f.click();\n"
   "  check('file', f.getAttribute('FolderList') == '');\n"
   "  var d = el('DEX_GetDriveList'); d.click();\n"
   "  check('drives', d.getAttribute('DriveList') == 'C:\\\\,3, ');\n"
   "  var l = el('DEX_Log'); l.setAttribute('message', 'hello from the wizard'); l.click();\n"
   "  var t = el('DEX_SetWindowTitle'); t.setAttribute('title', 'Wizard Title'); t.click();\n"
   "  check('query', location.search == '?lang=1031&locale=1031');\n"
   "  complete(' \"1\" ', '7');\n"
   "}\n";

class EnginePages : public PackedInstaller {
protected:
   // The base class goes first; the directory is then made under its root, before a test starts an
   // installer that is pointed at it.
   void SetUp() override
   {
      PackedInstaller::SetUp();
      mkdir(cache_.c_str(), 0700);
   }
   // Puts the script between the bridge's elements and the closing tags, so the elements exist and
   // the helper functions are defined when the script runs.
   static std::string Page(const std::string &script) { return kPageHead + script + kPageTail; }
   /* A wizard page that logs "shown" and waits; what follows it is not reached. */
   void PackWaitingWizard()
   {
      // The page never signals completion, so ShowUI does not return and the run stays in the
      // wizard until something stops it. The logged "shown" is the mark the tests wait for before
      // they interrupt.
      Pack("ShowUI{file='wait.html', page='w'}\n"
           "Log('not reached')\n",
           {},
           {{"wait.html", Page("function StartUISequence() {\n"
                               "  var l = el('DEX_Log'); l.setAttribute('message', 'shown');\n"
                               "  l.click();\n"
                               "}\n")}});
   }

   // Members are initialized in the order of their declaration, and fonts_ takes its text from
   // this one, so it has to stay above fonts_.
   std::string cache_ = root_.path("cache");
   // Read anew for each test, since GoogleTest builds a fixture object per test, after the
   // environment's SetUp has filled in the display.
   ScopedEnv display_{"DISPLAY", VirtualDisplay::Display().c_str()};
   // Keeps GTK from loading its accessibility bridge, which would look for a session bus and could
   // print warnings into the error output that tests compare exactly.
   ScopedEnv accessibility_{"NO_AT_BRIDGE", "1"};
   // Sends caches such as fontconfig's into the test's own directory instead of the user's home.
   ScopedEnv fonts_{"XDG_CACHE_HOME", cache_.c_str()};
   // Matters in builds with LeakSanitizer. PQ_ENGINE_LEAKS has to be a string literal, as it is
   // joined to its neighbours at compile time; print_suppressions=0 keeps the list of matched
   // suppressions out of the compared error output.
   ScopedEnv leaks_{"LSAN_OPTIONS", "suppressions=" PQ_ENGINE_LEAKS ":print_suppressions=0"};
};

TEST_F(EnginePages, AWizardPageAsksTheInstallerThroughEveryElementAndCancelsTheRun)
{
   REQUIRE_DISPLAY();
   // One directory and one file: the page expects the folder list to be exactly "one", so files
   // must not be listed, and an empty list when the file itself is given as the root.
   std::string fixture = root_.path("fixture");
   mkdir(fixture.c_str(), 0700);
   mkdir((fixture + "/one").c_str(), 0700);
   std::ofstream(fixture + "/file.txt") << "x";
   // Only the first ShowUI names a file. The later two reuse the loaded page, which is why its
   // progress array still holds what UnpackFiles reported in between. The last sequence completes
   // with '0', so the script must stop there.
   Pack("local e, d = ShowUI{file='welcome.html', page='first', title='Setup'}\n"
        "Log('codes ' .. e .. ' ' .. d)\n"
        "UnpackFiles('p1.dat', 'p2.dat', 'p3.dat')\n"
        "ShowUI{page='counts'}\n"
        "ShowUI{page='cancel'}\n"
        "Log('not reached')\n",
        {},
        {{"welcome.html", Page(kWizardScript)},
         {"p1.dat", std::string(100, '1')},
         {"p2.dat", std::string(200, '2')},
         {"p3.dat", std::string(300, '3')}});
   // The language comes back to the page in its query string, and the /z pair becomes the setting
   // that the page reads as "fixture".
   Result r = Setup({"/L", "1031", "/z", "fixture=" + fixture});
   EXPECT_EQ(r.code, 29) << r.err << r.log;
   EXPECT_EQ(r.err, "") << "a cancelled run shows no message";
   // The page completed with ' "1" ' and '7'; the script gets 1 and 7, so the blanks and quotes
   // around the code have been stripped.
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: codes 1 7"), std::string::npos) << r.log;
   EXPECT_EQ(r.log.find("not reached"), std::string::npos);
   // This is the load listener's call. It comes before a sequence gives the page access to Lua, so
   // it is refused and logged, and the page's own "early" check confirms the empty answer.
   EXPECT_NE(r.log.find("CHtmlDialog::RunCode: Access Denied to the Lua Environment for "
                        "'SaveSetting('early', '1')'"),
             std::string::npos);
   EXPECT_NE(r.log.find("Javascript: hello from the wizard"), std::string::npos);
   // The dump writes a setting as "value = key", so a passed check reads "ok = check_get". Asking
   // for each name also catches a page script that broke off before reaching it.
   for (const char *name : {"early", "get", "run", "saved", "folders", "file", "drives", "query"}) {
      EXPECT_NE(r.log.find(std::string("ok = check_") + name), std::string::npos) << name;
   }
   EXPECT_EQ(r.log.find("bad = check_"), std::string::npos);
   EXPECT_NE(r.log.find("blue = color"), std::string::npos) << "the default is stored";
   EXPECT_NE(r.log.find("0 = __redraw"), std::string::npos) << "the first run of code redraws";
   // For each file the page gets its title, its size as the maximum and one increment of the full
   // size: p2.dat with 200 bytes gives T:p2.dat M:200 I:200. The direction and a maximum of 1 come
   // once, ahead of the first file.
   EXPECT_NE(r.log.find("D:1 M:1 T:p1.dat M:100 I:100 T:p2.dat M:200 I:200 T:p3.dat M:300 I:300 "
                        "= progress"),
             std::string::npos)
      << r.log;
   EXPECT_NE(r.log.find("CHtmlUI::StartSequence: User chose to cancel the installation from the UI"),
             std::string::npos);
   EXPECT_NE(r.log.find("  Rolling Back - ops:0"), std::string::npos);
   EXPECT_NE(r.log.find("  Completed Rollback"), std::string::npos);
   EXPECT_NE(r.log.find("CHtmlUI::Destroy: Destroyed the UI"), std::string::npos);
}

TEST_F(EnginePages, LinksOutOfThePackageAreNotFollowed)
{
   REQUIRE_DISPLAY();
   // Non-blocking, so that the accept loop at the end stops when no connection is pending instead
   // of waiting for one.
   int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   ASSERT_GE(server, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // The port was left at zero, which lets the kernel pick a free one; getsockname then writes the
   // chosen port back into address, and the link is built from it. The length is both input and
   // output there.
   socklen_t length = sizeof address;
   ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), length), 0);
   ASSERT_EQ(listen(server, 4), 0);
   ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&address), &length), 0);
   std::string remote = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/next.html";
   std::string outside = "file://" + root_.path("outside.html");
   std::ofstream(root_.path("outside.html")) << Page("function StartUISequence() {}");
   // Each sequence name does triple duty: it is the id of the anchor to click, the key of the
   // setting holding its target and the page argument here. The third sequence, "after", checks
   // that the package's page is still loaded and completes with 2, which a page that had been
   // replaced would not do.
   Pack("ShowUI{file='welcome.html', page='outside'}\n"
        "ShowUI{page='remote'}\n"
        "local e = ShowUI{page='after'}\n"
        "Log('after ' .. e)\n",
        {},
        {{"welcome.html",
          Page("function StartUISequence(name) {\n"
               "  if (name != 'after') {\n"
               "    el(name).href = setting(name); el(name).click();\n"
               "    complete('1', '0'); return;\n"
               "  }\n"
               "  check('stayed', /welcome\\.html$/.test(location.pathname));\n"
               "  complete('2', '0');\n"
               "}\n")}});
   Result r = Setup({"/z", "remote=" + remote, "outside=" + outside});
   EXPECT_EQ(r.code, 0) << r.err << r.log;
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: after 2"), std::string::npos) << r.log;
   EXPECT_NE(r.log.find("ok = check_stayed"), std::string::npos);
   EXPECT_NE(r.log.find("CHtmlDialog::AllowNavigation: Refused to navigate to " + remote),
             std::string::npos);
   /* The engine itself does not follow a page's link to another file
    * once a page of the package is in (were it to, the dialog would
    * refuse it, as the scripted page's tests show): the page stays, as
    * "stayed" shows. */
   /* The engine may open a connection ahead of a navigation; the server
    * must never receive a byte of a request on it. */
   std::string received;
   // Runs once the installer has ended, so its connections are already queued or closed. Each is
   // read to its end, and an idle one is given up after 60 seconds.
   for (int client; (client = accept(server, nullptr, nullptr)) >= 0;) {
      pollfd p = {client, POLLIN, 0};
      char buffer[512];
      for (ssize_t n = 1; n > 0 && poll(&p, 1, 60000) == 1;) {
         n = read(client, buffer, sizeof buffer);
         // A failed read gives -1, which would turn into a huge length if cast, so nothing is
         // appended for it.
         received.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      }
      close(client);
   }
   EXPECT_EQ(received, "") << "the server saw no request";
   close(server);
}

TEST_F(EnginePages, TheUIThreadsEndDuringASequenceEndsTheRunWith45)
{
   REQUIRE_DISPLAY();
   // The page's handler has the imported module post a message that ends the UI thread. The page
   // never completes sequence q, so the waiting script can only be released by noticing that the
   // UI is gone.
   Pack("Import('posterModule.so')\n"
        "ShowUI{file='quit.html', page='q'}\n"
        "Log('not reached')\n",
        {"posterModule.so"},
        {{"quit.html", Page("function StartUISequence() { run(\"Post(0x12, '')\"); }\n")}});
   Result r = Setup({});
   EXPECT_EQ(r.code, 45) << r.err << r.log;
   EXPECT_EQ(r.err, "Setup.exe\nError UI Timed out\n");
   EXPECT_NE(r.log.find("test module: Execute Post"), std::string::npos) << r.log;
   EXPECT_NE(r.log.find("CHtmlUI::StartSequence: The UI ended during UI Sequence q"),
             std::string::npos);
   EXPECT_EQ(r.log.find("not reached"), std::string::npos);
   EXPECT_NE(r.log.find("  Completed Rollback"), std::string::npos);
}

TEST_F(EnginePages, AFatalErrorInAPageHandlerEndsTheRunOnTheScriptsThread)
{
   REQUIRE_DISPLAY();
   // The page goes on after its handler's fatal error, and its second run call shows that Lua is
   // no longer open to it by then.
   Pack("ShowUI{file='fatal.html', page='f'}\n"
        "Log('not reached')\n",
        {},
        {{"fatal.html", Page("function StartUISequence() {\n"
                             "  run(\"Error('from the page')\");\n"
                             "  save('after', run('return 1'));\n"
                             "}\n")}});
   // The same package runs silently first: without a page Error is never called and the run
   // succeeds. The checks after the second Setup look at that run alone, since r is replaced.
   Result r = Setup({"/s"});
   EXPECT_EQ(r.code, 0) << "a silent run shows no page";
   r = Setup({});
   EXPECT_EQ(r.code, 49) << r.err << r.log;
   EXPECT_EQ(r.err, "Setup.exe\nError in the lua script: from the page\n");
   EXPECT_NE(r.log.find("CHtmlDialog::OnClick: 'DEX_RunCode' ended with fatal error 49"),
             std::string::npos)
      << r.log;
   EXPECT_NE(r.log.find("CHtmlDialog::RunCode: Access Denied to the Lua Environment for "
                        "'return 1'"),
             std::string::npos)
      << "the page has no Lua once the script's thread took it back";
   EXPECT_EQ(r.log.find("not reached"), std::string::npos);
   EXPECT_NE(r.log.find("  Completed Rollback"), std::string::npos);
}

TEST_F(EnginePages, WithoutADisplayTheWizardEndsTheRunAtOnceAndASilentRunNeedsNone)
{
   // select('#', ...) counts the values ShowUI returns. A silent run returns none, hence "silent
   // 0" below. There is no REQUIRE_DISPLAY here because the test needs no server.
   Pack("local n = select('#', ShowUI{file='w.html', page='p'})\nLog('silent ' .. n)\n", {},
        {{"w.html", Page("function StartUISequence() { complete('1', '0'); }\n")}});
   // Overrides the fixture's DISPLAY for this test. As a local it is destroyed before the
   // fixture's member, so the two changes nest.
   ScopedEnv noDisplay("DISPLAY", nullptr);
   Result r = Setup({});
   EXPECT_EQ(r.code, 45) << r.err << r.log;
   EXPECT_EQ(r.err, "Setup.exe\nNo X display for the installer's window: DISPLAY is not set (a "
                    "silent run, /s, needs none)\nError UI Timed out\n")
      << "the text says why";
   EXPECT_NE(r.log.find("WebKitPageHost::Open: No X display can be opened for the installer's "
                        "window"),
             std::string::npos)
      << r.log;
   EXPECT_NE(r.log.find("CHtmlUI::Create: Timeout waiting for UI Creation"), std::string::npos);
   r = Setup({"/s"});
   EXPECT_EQ(r.code, 0) << r.err << r.log;
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: silent 0"), std::string::npos);
}

TEST_F(EnginePages, CtrlCDuringTheWizardRollsBackRemovesTheDirectoryAndLetsTheNextRunIn)
{
   REQUIRE_DISPLAY();
   PackWaitingWizard();
   std::string errPath = root_.path("wizard.err");
   // Started without waiting for its end, since the test needs the pid to interrupt it in the
   // middle of the wizard.
   pid_t pid = StartProgram(root_.path("drives/c/out/Setup.exe"), {}, errPath);
   ASSERT_GT(pid, 0);
   // The signal must not be sent before the page is up, or the run would be stopped at some
   // earlier stage than the one tested here.
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return PeekLogs().find("shown") != std::string::npos; }))
      << PeekLogs();
   // Establishes that the run's directory exists, without which the later check that it was
   // removed would prove nothing.
   EXPECT_EQ(Entries(tmp_, "pelqar_").size(), 1u);
   // Goes to the installer's process alone, unlike a Ctrl-C typed on a terminal, which reaches the
   // whole foreground group.
   kill(pid, SIGINT);
   ProgramResult stopped = FinishProgram(pid, errPath);
   // The shell's convention for a death by signal: 128 plus SIGINT's 2.
   EXPECT_EQ(stopped.code, 130);
   EXPECT_EQ(stopped.err, "Setup.exe\nStopped by signal 2 (Interrupt); the installer rolled back "
                          "what it had done\n");
   EXPECT_TRUE(Entries(tmp_, "pelqar_").empty()) << "removed";
   std::string log = PeekLogs();
   EXPECT_EQ(log.find("not reached"), std::string::npos);
   EXPECT_NE(log.find("  Completed Rollback"), std::string::npos) << log;
   /* At once after its end, not 27. */
   Result next = Setup({"/s"});
   // Silent, because this package's page never completes and a run with the wizard would not end
   // by itself.
   EXPECT_EQ(next.code, 0) << next.log;
}

/* Whether a process other than the leader runs in the session of leader (a terminal's). */
bool
OthersInSession(pid_t leader)
{
   // Without a readable /proc the answer is false, the same as when no other process is found.
   DIR *proc = opendir("/proc");
   bool found = false;
   for (dirent *e; proc != nullptr && !found && (e = readdir(proc)) != nullptr;) {
      // Entries that are not processes, such as "self" or ".", convert to 0 and are passed over by
      // the check below.
      pid_t pid = atoi(e->d_name);
      if (pid > 0 && pid != leader) {
         // A process that ended since the directory was read makes getsid return -1, which matches
         // no leader, so it counts as gone.
         found = getsid(pid) == leader;
      }
   }
   if (proc != nullptr) {
      closedir(proc);
   }
   return found;
}

/*
 * Ctrl-C typed on the installer's own terminal while the wizard starts:
 * the terminal's interrupt reaches every process of its foreground group,
 * the engine's helpers with the installer. At each moment the installer
 * rolls back, says so, removes its directory and exits 130, no helper is
 * left, and the next installer runs at once.
 */
TEST_F(EnginePages, CtrlCOnTheTerminalWhileTheWizardStartsRollsBack)
{
   REQUIRE_DISPLAY();
   // Packed once; each of the three rounds starts the same installer again, so a round also
   // depends on the one before having cleaned up.
   PackWaitingWizard();
   enum Moment { kDirectory, kHelper, kShown };
   const char *names[] = {"its directory is made", "a helper of the engine runs",
                          "the page is shown"};
   // The moments follow the order of a start, from before the engine is involved to a page that is
   // running.
   for (Moment moment : {kDirectory, kHelper, kShown}) {
      SCOPED_TRACE(names[moment]);
      Terminal t(root_.path("drives/c/out/Setup.exe"));
      ASSERT_GT(t.pid, 0);
      // The condition is polled, so the interrupt lands shortly after the moment rather than
      // exactly on it.
      EXPECT_TRUE(TestSupport_WaitUntil([&] {
         switch (moment) {
         case kDirectory:
            return !Entries(tmp_, "pelqar_").empty();
         case kHelper:
            return OthersInSession(t.pid);
         default:
            return PeekLogs().find("shown") != std::string::npos;
         }
      })) << PeekLogs();
      // Written to the master side, the byte counts as typed input, and the terminal driver turns
      // it into SIGINT for its foreground group.
      ASSERT_EQ(write(t.master, "\x03", 1), 1);   /* the terminal's Ctrl-C */
      // Kept aside before Wait, so that the search for helpers does not depend on what t.pid holds
      // afterwards.
      pid_t session = t.pid;
      EXPECT_EQ(t.Wait(), 130) << t.text << PeekLogs();
      // The helpers end on their own time after the installer, so this waits for them. Their
      // session id stays that of the leader even once the leader has exited.
      EXPECT_TRUE(TestSupport_WaitUntil([&] { return !OthersInSession(session); }))
         << "a helper of the engine is left";
      // Searched for rather than compared whole, since a terminal's text can also hold the echoed
      // key and other output.
      EXPECT_NE(t.text.find("Stopped by signal 2 (Interrupt); the installer rolled back what "
                            "it had done"),
                std::string::npos)
         << t.text;
      EXPECT_TRUE(Entries(tmp_, "pelqar_").empty()) << "removed";
      std::string log = PeekLogs();
      EXPECT_EQ(log.find("not reached"), std::string::npos);
      // Shows in each round that the interrupted run left nothing behind that keeps a new one from
      // starting.
      Result next = Setup({"/s"});
      EXPECT_EQ(next.code, 0) << next.log;
   }
}

}  // namespace
