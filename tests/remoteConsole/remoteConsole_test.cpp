/*
 * remoteConsole_test.cpp --
 *
 *    The remote console as a real process: its command line as a table of
 *    argument vectors (classified by glibc's getopt in POSIX mode on the
 *    same vectors), the start-up block's failures, and the whole road
 *    with its controller (consoleHost) against a real RFB server (Xvnc):
 *    the reply, the published flags, the server's end, stay-alive,
 *    queued commands, a reconnection to a second server and the end of
 *    the controller.
 */
#include <gtest/gtest.h>

#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "certFixture.h"
#include "childProcess.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"
#include "xvncServer.h"

namespace {

const char kOptions[] = "+:#:@:C:D:E:H:IL:MP:R:l:s:";

/* What glibc's getopt makes of a vector: the letters and ':' / '?' in scan order. */
std::string
GetoptScan(const std::vector<std::string> &args)
{
   std::vector<std::string> copy = args;
   std::vector<char *> argv;
   for (std::string &a : copy) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   optind = 0;
   opterr = 0;
   std::string scan;
   int c;
   while ((c = getopt((int)argv.size() - 1, argv.data(), kOptions)) != -1) {
      scan += (char)c;
   }
   return scan;
}

std::vector<std::string>
Console(std::vector<std::string> args)
{
   args.insert(args.begin(), REMOTE_CONSOLE);
   return args;
}

TEST(RemoteConsoleOptionsTest, UsageErrorsAndMissingArgumentsEndWithOne)
{
   struct Case {
      std::vector<std::string> args;
      const char *scan;       /* glibc's view */
      const char *output;     /* on standard error */
      bool inLog;
   };
   const Case cases[] = {
      {{}, "", "Usage: ", false},
      {{"-P", "2", "-@", "path=1;kind=viewer", "-H", "12x"}, "P@H", "Usage: ", false},
      {{"-P", "2", "-@", "path=1;kind=viewer", "-H", "1000"}, "P@H",
       "The handle 1000 given with -H is not valid: The handle is invalid", false},
      {{"-P", "2", "-H", "0"}, "PH", "Usage: ", false},
      {{"-P", "0", "-@", "path=1;kind=viewer"}, "P@", "Usage: ", false},
      {{"-@", "path=1;kind=viewer", "-I"}, "@I", "Usage: ", false},
      {{"-P", "2", "-Z", "-@", "x"}, "P?@", "Usage: ", false},
      {{"-L", "LOG", "-P", "2", "-@"}, "LP:", "the option -@ needs an argument", true},
      {{"-@", "x", "-P"}, "@:", "the option -P needs an argument", false},
      {{"-L", "LOG", "-P", "3", "-@", "path=1;kind=viewer"}, "LP@",
       "mode 3 needs a display-protocol plug-in", true},
   };
   for (const Case &c : cases) {
      TempRoot root;
      std::vector<std::string> args = c.args;
      for (std::string &a : args) {
         if (a == "LOG") {
            a = root.path("rc.log");
         }
      }
      std::string joined;
      for (const std::string &a : args) {
         joined += a + " ";
      }
      SCOPED_TRACE(joined);
      std::vector<std::string> withProgram = Console(args);
      EXPECT_EQ(GetoptScan(withProgram), c.scan);
      std::string out = root.path("out");
      EXPECT_EQ(TestSupport_RunToFile(withProgram, out), 1);
      std::string text = TestSupport_ReadFile(out);
      EXPECT_NE(text.find(c.output), std::string::npos) << text;
      if (c.inLog) {
         EXPECT_NE(TestSupport_ReadFile(root.path("rc.log")).find(c.output), std::string::npos);
      }
   }
}

/* The console and its controller; the controller's lines and the console's log. */
class ConsoleRun {
public:
   ConsoleRun(const TempRoot &root, const std::string &server,
              const std::vector<std::string> &options = {})
      : log_(root.path("rc.log")),
        host_([&] {
           std::vector<std::string> args = {CONSOLE_HOST, REMOTE_CONSOLE, server, "--log", log_};
           args.insert(args.end(), options.begin(), options.end());
           return args;
        }())
   {
   }

   ChildProcess &host() { return host_; }
   std::string Log() const { return TestSupport_ReadFile(log_); }
   /* Waits for the controller's line; on failure says what it printed and logged. */
   bool Expect(const std::string &line)
   {
      if (!host_.WaitForLine(line).empty()) {
         return true;
      }
      std::string seen;
      for (const std::string &l : host_.Lines()) {
         seen += l + "\n";
      }
      ADD_FAILURE() << "no \"" << line << "\" from the controller; it printed:\n"
                    << seen << "the console logged:\n" << Log();
      return false;
   }

private:
   std::string log_;
   ChildProcess host_;
};

/* Waits (at most 60 s) for the console's log to hold text. */
bool
LogShows(ConsoleRun &run, const std::string &text)
{
   return TestSupport_WaitUntil([&] { return run.Log().find(text) != std::string::npos; });
}

TEST(RemoteConsoleStartupBlockTest, BadBlocksEndStartUpWithOne)
{
   struct Case {
      const char *kind;
      const char *reply;
      const char *logged;
   };
   const Case cases[] = {
      {"other", "REPLY 00 00 00 00", "the socket cannot be taken over"},
      {"nosocket", "REPLY 00 00 00 00", "the socket cannot be taken over"},
      {"short", "NOREPLY", "the start-up block cannot be read (100 bytes of 948)"},
   };
   XvncServer &server = XvncShared::Get(64, 48, 24);
   ASSERT_TRUE(server.Up());
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      TempRoot root;
      ConsoleRun run(root, server.Spec(), {"--block", c.kind});
      EXPECT_TRUE(run.Expect(c.reply));
      EXPECT_TRUE(run.Expect("EXIT 1"));
      EXPECT_NE(run.Log().find(c.logged), std::string::npos) << run.Log();
      run.host().Stop();
   }
}

/* The tests that end the server start their own; the others share the program's. */
TEST(RemoteConsoleSessionTest, TheServerEndingEndsTheConsoleWithZero)
{
   XvncServer server(64, 48, 24);
   ASSERT_TRUE(server.Up());
   TempRoot root;
   ConsoleRun run(root, server.Spec());
   EXPECT_TRUE(run.Expect("REPLY 01 00 00 00"));
   EXPECT_TRUE(run.Expect("MOUNTED"));
   EXPECT_TRUE(run.Expect("FLAG rfbMode true"));
   EXPECT_TRUE(run.Expect("FLAG connected true"));
   server.Kill();
   EXPECT_TRUE(run.Expect("FLAG connected false"));
   EXPECT_TRUE(run.Expect("EXIT 0")) << run.Log();
   run.host().Stop();
}

TEST(RemoteConsoleSessionTest, StayAliveKeepsTheConsoleForAReconnection)
{
   XvncServer first(64, 48, 24);
   XvncServer second(80, 40, 24);
   ASSERT_TRUE(first.Up() && second.Up());
   TempRoot root;
   ConsoleRun run(root, first.Spec());
   ASSERT_TRUE(run.Expect("FLAG connected true"));
   run.host().Write("stay 1\n");
   ASSERT_TRUE(run.Expect("STAY 1"));
   /* Commands of other names are run, marked done and removed. */
   run.host().Write("cmd noSuchCommand\n");
   ASSERT_TRUE(run.Expect("QUEUED"));
   first.Kill();
   EXPECT_TRUE(run.Expect("FLAG connected false"));
   EXPECT_FALSE(run.host().Saw("EXIT"));
   run.host().Write("reconnect " + second.Spec() + "\n");
   EXPECT_TRUE(run.Expect("QUEUED"));
   EXPECT_TRUE(run.Expect("FLAG connected true")) << run.Log();
   run.host().Write("entries\n");
   EXPECT_TRUE(run.Expect("ENTRIES 0"));
   /* The second block was answered like the first. */
   int replies = 0;
   for (const std::string &line : run.host().Lines()) {
      replies += line == "REPLY 01 00 00 00" ? 1 : 0;
   }
   EXPECT_EQ(replies, 2);
   std::string log = run.Log();
   EXPECT_NE(log.find("command \"noSuchCommand\""), std::string::npos) << log;
   EXPECT_NE(log.find("RC: reconnected."), std::string::npos) << log;
   /* The second server's screen arrives with its handshake, after the flag. */
   EXPECT_TRUE(LogShows(run, ", 80 x 40, 32 bits a pixel")) << run.Log();
   /* Disconnected again and no longer asked to stay: the console ends with 0. */
   second.Kill();
   EXPECT_TRUE(run.Expect("FLAG connected false"));
   run.host().Write("stay 0\n");
   EXPECT_TRUE(run.Expect("EXIT 0")) << run.Log();
   EXPECT_NE(run.Log().find("no longer asked to stay; ending"), std::string::npos);
   run.host().Stop();
}

TEST(RemoteConsoleSessionTest, AReconnectWithoutItsParameterIsLoggedAndRemoved)
{
   XvncServer &server = XvncShared::Get(64, 48, 24);
   ASSERT_TRUE(server.Up());
   TempRoot root;
   ConsoleRun run(root, server.Spec());
   ASSERT_TRUE(run.Expect("FLAG connected true"));
   run.host().Write("reconnect-bare\nentries\n");
   ASSERT_TRUE(run.Expect("QUEUED"));
   /* The queue empties once the console ran it. */
   for (int i = 0; i < 600; i++) {
      run.host().Write("entries\n");
      std::string line = run.host().WaitForLine("ENTRIES");
      if (line == "ENTRIES 0") {
         break;
      }
   }
   EXPECT_NE(run.Log().find("the reconnect command's parameters cannot be read"),
             std::string::npos)
      << run.Log();
   EXPECT_TRUE(run.Log().find("RC: reconnecting") == std::string::npos);
   run.host().Stop();
}

TEST(RemoteConsoleSessionTest, TheControllerGoingEndsTheConsole)
{
   XvncServer &server = XvncShared::Get(64, 48, 24);
   ASSERT_TRUE(server.Up());
   TempRoot root;
   ConsoleRun run(root, server.Spec());
   std::string hostLine = run.host().WaitForLine("HOST ");
   ASSERT_FALSE(hostLine.empty());
   ASSERT_TRUE(run.Expect("FLAG connected true"));
   /* The controller is killed: nothing of it closes in order. */
   kill(atoi(hostLine.c_str() + 5), SIGKILL);
   run.host().Stop();
   EXPECT_TRUE(LogShows(run, "RC: exit (mode 2, status 0)")) << run.Log();
   EXPECT_NE(run.Log().find("the controller has gone"), std::string::npos) << run.Log();
}

TEST(RemoteConsoleMessagesTest, TheControllerAnswersTheConsolesMessages)
{
   TempRoot root;
   ConsoleRun run(root, "script:notice");
   EXPECT_TRUE(run.Expect("MSG info The remote screen's server sent a notice (0x3)."));
   EXPECT_TRUE(run.Expect("ANSWERED"));
   /* The console goes on after the answer: the controller's end is what ends it. */
   run.host().Stop();
   EXPECT_TRUE(LogShows(run, "RC: exit (mode 2, status 0)")) << run.Log();
}

TEST(RemoteConsoleMessagesTest, TheControllerGoingWhileAMessageWaitsEndsTheConsole)
{
   TempRoot root;
   ConsoleRun run(root, "script:notice", {"--no-answer"});
   std::string hostLine = run.host().WaitForLine("HOST ");
   ASSERT_FALSE(hostLine.empty());
   ASSERT_TRUE(run.Expect("MSG info"));
   kill(atoi(hostLine.c_str() + 5), SIGKILL);
   run.host().Stop();
   EXPECT_TRUE(LogShows(run, "RC: exit (mode 2, status 0)")) << run.Log();
   EXPECT_NE(run.Log().find("the controller has gone"), std::string::npos) << run.Log();
}

/* The port of s_server's "ACCEPT 127.0.0.1:PORT" line, -1 without one. */
int
PortOfLine(const std::string &line)
{
   size_t colon = line.rfind(':');
   return colon == std::string::npos ? -1 : atoi(line.c_str() + colon + 1);
}

TEST(RemoteConsoleSecureTest, APinnedThumbprintIsAcceptedAndAnotherRefused)
{
   TempRoot root;
   CertFixture certs;
   ASSERT_TRUE(certs.Make(root.path()));
   struct Case {
      std::string thumbprint;
      bool accepted;
   };
   const Case cases[] = {
      {CertFixture::Fingerprint(certs.selfCert), true},
      {CertFixture::Fingerprint(certs.leafCert), false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.accepted ? "pinned" : "another");
      ASSERT_EQ(c.thumbprint.size(), 59u);
      ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                           certs.selfCert, "-key", certs.selfKey, "-naccept", "1"});
      int port = PortOfLine(server.WaitForLine("ACCEPT"));
      ASSERT_GT(port, 0);
      TempRoot runRoot;
      ConsoleRun run(runRoot, "port:" + std::to_string(port),
                     {"--secure", "--text-a", "localhost", "--text-b", c.thumbprint});
      EXPECT_TRUE(run.Expect("REPLY 01 00 00 00"));
      if (c.accepted) {
         EXPECT_TRUE(run.Expect("FLAG connected true"));
         EXPECT_EQ(run.Log().find("secure channel was refused"), std::string::npos) << run.Log();
      } else {
         EXPECT_TRUE(run.Expect("EXIT 1"));
         EXPECT_NE(run.Log().find("secure channel was refused"), std::string::npos) << run.Log();
      }
      run.host().Stop();
   }
}

}  // namespace
