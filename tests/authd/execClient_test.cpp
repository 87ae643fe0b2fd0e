/*
 * execClient_test.cpp --
 *
 *    The host side's request to the authorization service to start a VM
 *    process, against the service's test server in a second process: the
 *    request's bytes for argument vectors with blanks, quotes, tabs and
 *    backslashes, the replies it knows and does not know, a service
 *    that is not there, and one whose pipe refuses the client's user.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authdServer.h"
#include "childProcess.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "testsupport/otherUser.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "win32auth/win32auth.h"

namespace {

class ExecClientTest : public ::testing::Test {
protected:
   ChildProcess *Server(std::vector<std::string> args)
   {
      server_.reset();   /* the last one's pipe goes before the next one's is made */
      server_ = AuthdServer_StartWithPipe(std::move(args));
      return server_.get();
   }

   TempRoot root_;
   std::unique_ptr<ChildProcess> server_;
};

/* The request as the server saw it: the report line up to " LEVEL". */
std::string
RequestSeen(ChildProcess *authd)
{
   std::string line = authd->WaitForLine("PIPE-REQ ");
   size_t level = line.rfind(" LEVEL ");
   return line.substr(strlen("PIPE-REQ "), level - strlen("PIPE-REQ "));
}

/*
 * Win32Auth_ExecVMProcess against a server just started: its one pipe
 * instance may not be taking clients yet (busy), which is tried again.
 */
int
Exec(int argc, const char *const *argv, bool debug, char *error, size_t errorSize)
{
   int result = WIN32AUTH_RESULT_BUSY;
   for (int attempt = 0; attempt < 200 && result == WIN32AUTH_RESULT_BUSY; attempt++) {
      error[0] = '\0';
      result = Win32Auth_ExecVMProcess(argc, argv, debug, error, errorSize);
   }
   return result;
}

TEST_F(ExecClientTest, RequestBytesForArgumentVectors)
{
   struct Case {
      std::vector<const char *> argv;   /* program path first: never sent */
      bool debug;
      const char *request;
   } cases[] = {
      {{"/usr/bin/pelqar-qor"}, false, "vmexec"},
      {{"/usr/bin/pelqar-qor", "-s", "a=b", "/vm/one.qor"}, false, "vmexec -s a=b /vm/one.qor"},
      {{"qor", "/my vms/two.qor"}, true, "vmexecdebug \"/my vms/two.qor\""},
      {{"qor", "-@", "pipe=\\\\.\\pipe\\qor1;"}, false, "vmexec -@ pipe=\\\\.\\pipe\\qor1;"},
      {{"qor", "/vm/say \"hi\".qor"}, false, "vmexec \"/vm/say \\\"hi\\\".qor\""},
      {{"qor", "a\\\\\"b"}, false, "vmexec \"a\\\\\\\\\\\"b\""},
      {{"qor", "tab\there"}, false, "vmexec \"tab\there\""},
      {{"qor", "trail\\"}, false, "vmexec trail\\"},
   };
   for (const Case &c : cases) {
      ChildProcess *authd = Server({});
      char error[1024] = "";
      EXPECT_EQ(Exec((int)c.argv.size(), c.argv.data(), c.debug, error, sizeof error),
                WIN32AUTH_RESULT_OK)
         << error;
      EXPECT_EQ(RequestSeen(authd), c.request);
   }
}

TEST_F(ExecClientTest, RepliesAndTheirMessages)
{
   struct Case {
      std::vector<std::string> server;
      int result;
      const char *error;
   } cases[] = {
      {{"--exec-reply", "OK started"}, WIN32AUTH_RESULT_OK, ""},
      {{"--exec-reply", "ERROR you may not"}, WIN32AUTH_RESULT_FAILED,
       "W32AuthConnectionLaunch: Reply error \"you may not\"."},
      {{"--exec-reply", "ERROR"}, WIN32AUTH_RESULT_FAILED,
       "W32AuthConnectionLaunch: Reply error \"\"."},
      {{"--exec-reply", "MAYBE"}, WIN32AUTH_RESULT_FAILED,
       "W32AuthConnectionLaunch: Unknown response \"MAYBE\"."},
   };
   const char *argv[] = {"qor", "/vm/one.qor"};
   for (const Case &c : cases) {
      Server(c.server);
      char error[1024] = "";
      EXPECT_EQ(Exec(2, argv, false, error, sizeof error), c.result);
      EXPECT_STREQ(error, c.error);
   }
}

TEST_F(ExecClientTest, NoServiceIsNotRunning)
{
   char error[1024] = "";
   const char *argv[] = {"qor"};
   EXPECT_EQ(Win32Auth_ExecVMProcess(1, argv, false, error, sizeof error),
             WIN32AUTH_RESULT_NOT_RUNNING);
   EXPECT_NE(strstr(error, " could not connect to the Pelqar Authorization Service for the "
                           "following reason: "),
             nullptr)
      << error;
}

TEST_F(ExecClientTest, APipeThatRefusesTheUserIsAccessDenied)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to run a child as another user";
   }
   /* Nothing but the service pipe's own security may keep the other user out. */
   PlatPipe *service = nullptr;
   TestSupport_OpenPipesToOthers(root_, [&] {
      service = PlatPipe_CreateEx(WIN32AUTH_SERVICE_PIPE, 1, PLATPIPE_SD_CURRENT_USER);
      ASSERT_NE(service, nullptr);
   });
   ASSERT_NE(service, nullptr);
   /* The child exits with the result, 100 more when the text or the last error is not right. */
   int status = TestSupport_RunAsNobody({}, [] {
      PlatPipe *pipe = nullptr;
      char error[1024] = "";
      int result = Win32Auth_ConnectAuthService(&pipe, error, sizeof error);
      bool said = strstr(error, " could not connect to the Pelqar Authorization Service for the "
                                "following reason: ") != nullptr;
      bool last = PlatError_GetLast() == ERROR_ACCESS_DENIED;
      return result + (said && last && pipe == nullptr ? 0 : 100);
   });
   EXPECT_EQ(status, WIN32AUTH_RESULT_DENIED);
   PlatPipe_Close(service);
}

/*
 * A server of the service's pipe that runs as another account than the
 * service's (PELQAR_SYSTEM_UID names the service's) is not used: neither
 * the launch nor a transaction is sent to it.
 */
TEST_F(ExecClientTest, AServerThatIsNotTheServicesAccountIsNotUsed)
{
   ChildProcess *authd = Server({});
   const char *argv[] = {"qor", "/vm/one.qor"};
   {
      std::string other = std::to_string(geteuid() == 65534 ? 65533 : 65534);
      ScopedEnv system("PELQAR_SYSTEM_UID", other.c_str());
      char error[1024] = "";
      EXPECT_EQ(Exec(2, argv, false, error, sizeof error), WIN32AUTH_RESULT_DENIED) << error;
      EXPECT_NE(strstr(error, "could not connect to the Pelqar Authorization Service"), nullptr)
         << error;
      ScopedEnv pipe("PELQAR_AUTHD_PIPE", WIN32AUTH_SERVICE_PIPE);
      char *reply = nullptr;
      char *text = nullptr;
      EXPECT_FALSE(Win32Auth_Transact("ping", &reply, &text));
      EXPECT_EQ(reply, nullptr);
      EXPECT_NE(text, nullptr);
      free(reply);
      free(text);
   }
   /* The service's own account: the first request the server sees is the launch. */
   ScopedEnv system("PELQAR_SYSTEM_UID", std::to_string(geteuid()).c_str());
   char error[1024] = "";
   EXPECT_EQ(Exec(2, argv, false, error, sizeof error), WIN32AUTH_RESULT_OK) << error;
   EXPECT_EQ(RequestSeen(authd), "vmexec /vm/one.qor");
}

TEST_F(ExecClientTest, AnEmptyWordIsRefused)
{
   char error[1024] = "";
   const char *argv[] = {"qor", "x"};
   EXPECT_EQ(W32AuthMakeCmdline("", 2, argv, error, sizeof error), nullptr);
   EXPECT_STREQ(error, "W32AuthMakeCmdline failed: Empty exec message.");
   EXPECT_TRUE(Win32Auth_HasPrefix("OK", "OK more"));
   EXPECT_FALSE(Win32Auth_HasPrefix("ERROR", "ERR"));
}

}  // namespace
