/*
 * runSoap_test.cpp --
 *
 *    scripts/run-soap as the README gives it: the recorded-answer server
 *    over TLS and soapHost against it, once with the server's CA trusted
 *    (the session runs through and ends Disconnected), once with the
 *    certificate rejected (the login fails, exit 1); and soapHost against a
 *    server that never answers, which fails the login within the deadline
 *    its settings give; a Ctrl-C on its terminal once the session has run
 *    through is no failed login. Each run is bounded.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "testsupport/terminal.h"
#include "testsupport/waitUntil.h"

namespace {

/* The run's standard output; its standard error to *err. */
std::string
RunSoap(const std::string &options, int *status, std::string *err)
{
   TempRoot root;
   std::string out = root.path("out");
   std::string command = "cd '" PQ_SOURCE_DIR "' && BUILD_DIR='" PQ_BUILD_DIR
                         "' PELQAR_ROOT='" + root.path() + "' timeout 120 scripts/run-soap " +
                         options + " >'" + out + "' 2>'" + out + ".err'; echo $? >'" + out +
                         ".status'";
   TestSupport_RunCommand(command);
   *status = std::stoi("0" + TestSupport_ReadFile(out + ".status"));
   *err = TestSupport_ReadFile(out + ".err");
   return TestSupport_ReadFile(out);
}

TEST(RunSoap, TheSessionRunsThroughAndARejectedCertificateFailsIt)
{
   int status = -1;
   std::string err;
   std::string out = RunSoap("", &status, &err);
   EXPECT_EQ(status, 0) << out << err;
   size_t a = out.find("Connecting\n"), b = out.find("Connected\n"),
          c = out.find("Disconnecting\n"), d = out.find("Disconnected\n", c);
   ASSERT_NE(a, std::string::npos) << out;
   ASSERT_NE(b, std::string::npos) << out;
   ASSERT_NE(c, std::string::npos) << out;
   ASSERT_NE(d, std::string::npos) << out;
   EXPECT_LT(a, b);
   EXPECT_LT(b, c);

   /* The failure is said on stderr, with what became of the certificate. */
   out = RunSoap("--reject-certificate", &status, &err);
   EXPECT_EQ(status, 1) << out << err;
   EXPECT_NE(err.find("Login failed: kind 0 status 0 (the server's certificate was rejected: "
                      "--reject-certificate)\n"), std::string::npos) << err;
   EXPECT_EQ(out.find("Login failed"), std::string::npos) << out;
   EXPECT_EQ(out.find("Connected\n"), std::string::npos) << out;
}

/* Whether a process of the session of leader runs a command line that names what. */
bool
InSession(pid_t leader, const std::string &what)
{
   bool found = false;
   for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = atoi(entry.path().filename().c_str());
      if (pid > 0 && getsid(pid) == leader) {
         found = found || TestSupport_ReadFile(entry.path().string() + "/cmdline").find(what) !=
                             std::string::npos;
      }
   }
   return found;
}

/*
 * The terminal's Ctrl-C once the session has run through: while soapHost
 * still ends it is interrupted (128 plus the signal, not the failed
 * login's 1); once it has ended, its status stays the run's.
 */
TEST(RunSoap, ACtrlCAfterTheSessionIsNotAFailedLogin)
{
   TempRoot root;
   ScopedEnv build("BUILD_DIR", PQ_BUILD_DIR);
   ScopedEnv state("PELQAR_ROOT", root.path().c_str());
   for (bool clientEnded : {false, true}) {
      SCOPED_TRACE(clientEnded ? "soapHost has ended" : "soapHost said Disconnected");
      Terminal t(PQ_SOURCE_DIR "/scripts/run-soap");
      ASSERT_TRUE(t.ReadUntil("Disconnected", 120)) << t.text;
      if (clientEnded) {
         EXPECT_TRUE(TestSupport_WaitUntil(
            [&] { return !InSession(t.pid, "tests/soapHost/soapHost"); }));
      }
      (void)!write(t.master, "\x03", 1);   /* the terminal's Ctrl-C */
      int status = t.Wait();
      if (clientEnded) {
         EXPECT_EQ(status, 0) << t.text;
      } else {
         EXPECT_TRUE(status == 130 || status == 0) << status << "\n" << t.text;
      }
   }
}

/* A loopback listener that never accepts: connections open, and no answer ever comes. */
class SilentServer {
public:
   SilentServer()
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(fd_, (sockaddr *)&a, sizeof a) == 0 && listen(fd_, 16) == 0 &&
          getsockname(fd_, (sockaddr *)&a, &len) == 0) {
         port_ = ntohs(a.sin_port);
      }
   }
   ~SilentServer() { close(fd_); }
   int port() const { return port_; }

private:
   int fd_ = -1;
   int port_ = 0;
};

TEST(RunSoap, ASilentServerFailsTheLoginWithinTheDeadline)
{
   SilentServer server;
   ASSERT_NE(server.port(), 0);
   TempRoot root;
   std::string out = root.path("out");
   TestSupport_WriteFile(root.path("password"), "secret\n");
   struct Case {
      const char *settings;
      const char *failure;
   } cases[] = {
      /* Nothing comes: the stall time-out ends the first request. */
      {"SOAPCLIENT_STALL_SECONDS=1 SOAPCLIENT_TIMEOUT_SECONDS=60", "Login failed: kind 51 status 0"},
      /* A deadline shorter than the stall time-out ends it first. */
      {"SOAPCLIENT_STALL_SECONDS=60 SOAPCLIENT_TIMEOUT_SECONDS=2", "Login failed: kind 28 status 0"},
   };
   for (const Case &c : cases) {
      auto start = std::chrono::steady_clock::now();
      std::string command = "PELQAR_ROOT='" + root.path() + "' " + c.settings +
                            " timeout 60 '" PQ_BUILD_DIR "/tests/soapHost/soapHost' --url "
                            "http://127.0.0.1:" + std::to_string(server.port()) +
                            "/soap --user user --password-file '" + root.path("password") +
                            "' >'" + out + "' 2>&1; echo $? >'" + out + ".status'";
      TestSupport_RunCommand(command);
      double took =
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::string text = TestSupport_ReadFile(out);
      EXPECT_EQ(std::stoi("0" + TestSupport_ReadFile(out + ".status")), 1) << text;
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
      EXPECT_EQ(text.find("Connected\n"), std::string::npos) << text;
      /* Well within the bound of 60 seconds: the settings' few seconds and the check's period. */
      EXPECT_LT(took, 10) << text;
   }
}

} // namespace
