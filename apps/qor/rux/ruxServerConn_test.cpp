/*
 * ruxServerConn_test.cpp --
 *
 *    The automation server's connections end to end: a Python client
 *    (testdata/ruxClient.py) listens on a loopback port, handoffClient
 *    connects to it and hands its end to this process (the VM process
 *    here) over the hand-off pipe, and the Python side then speaks the
 *    framing: a reply carries its request's cookie and the error, a
 *    header announcing 65,537 bytes is answered 10000 and the connection
 *    stays, a body in three pieces is answered once, and an event reaches
 *    it; the same over TLS for a socket handed in with the SSL word, the
 *    server showing the process certificate. Also: the connection
 *    maximum (the 31st of 30 is refused, a place that frees is taken
 *    again), and events on an encrypted VM.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../../tests/net/childProcess.h"   /* the second process, with its output lines */
#include "platform/platEvent.h"
#include "ssl/ssl.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/rux/ruxListener.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "testsupport/installPath.h"
#include "testsupport/tempRoot.h"

namespace {

void
Turn(void)
{
   PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 20000);
}

bool
TurnUntil(const std::function<bool()> &done)
{
   for (int i = 0; i < 1500 && !done(); i++) {
      Turn();
   }
   return done();
}

class RuxServerConnTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Poll_InitDefault();
      RuxServer_SetUp(true, 30);
      RuxServer_SetListenerPresent(true);
      RuxServer_SetEncryptedVM(false);
   }
   void TearDown() override
   {
      ruxtest::CloseAllConnections();
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
   }

   TempRoot root_;
   ruxtest::RunningVm vm_;   /* requests run at once */
};

/*
 * The exchanges of testdata/ruxClient.py over a socket handed in with or
 * without the SSL word (the client then speaks TLS, checking the
 * process certificate against the file given).
 */
void
SpeakTheFraming(const std::string &certificate)
{
   std::vector<std::string> argv = {"python3", RUX_CLIENT_SCRIPT};
   if (!certificate.empty()) {
      argv.push_back(certificate);
   }
   ChildProcess client(argv);
   std::string portLine = client.WaitForLine("PORT ");
   ASSERT_FALSE(portLine.empty());

   Endpoint pidPipe, handoff;
   Endpoint_Init(&pidPipe);
   Endpoint_Init(&handoff);
   std::string prefix = "ruxtest" + std::to_string(getpid());
   std::string pidName = prefix + "-pid";
   ASSERT_TRUE(PidPipe_Set(pidName.c_str(), true, &pidPipe));
   ASSERT_TRUE(HandoffPipe_Open(prefix.c_str(), 0, ENDPOINT_ACCESS_GROUPS_USER, &handoff));
   ChildProcess hander({HANDOFF_CLIENT, pidName, prefix, certificate.empty() ? "sendplain" : "send",
                        portLine.substr(5)});
   for (int i = 0; i < 400 && RuxServer_GetConnectionCount() == 0; i++) {
      PlatHandle events[2] = {pidPipe.connectEvent, handoff.connectEvent};
      uint32_t which = PlatWait_Any(2, events, 50);
      if (which == 0) {
         pidPipe.acceptFn(&pidPipe, nullptr);
      } else if (which == 1) {
         RuxServer_Accept(&handoff);
      }
   }
   EXPECT_EQ(hander.WaitForLine("RESULT"), "RESULT 0");
   ASSERT_EQ(RuxServer_GetConnectionCount(), 1);

   ASSERT_TRUE(TurnUntil([&] { return client.Saw("READY"); }));
   RuxServer_SendEvent(nullptr, nullptr, 9);
   ASSERT_TRUE(TurnUntil([&] { return client.Saw("DONE"); }));
   std::vector<std::string> replies;
   for (const std::string &line : client.Lines()) {
      if (line.rfind("reply", 0) == 0) {
         replies.push_back(line);
      }
   }
   EXPECT_EQ(replies, (std::vector<std::string>{
                         "reply cookie 4660:43981 error 3001 total 51 common 0",
                         "reply cookie 7:8 error 10000 total 51 common 0",
                         "reply cookie 21:22 error 3001 total 51 common 0",
                         "reply cookie 0:0 error 0 total 55 common 2",
                      }));

   /* The client goes: its connection closes and the count comes back. */
   client.Stop();
   ASSERT_TRUE(TurnUntil([&] { return RuxServer_GetConnectionCount() == 0; }));
   PidPipe_Set(pidName.c_str(), false, &pidPipe);
   HandoffPipe_Close(&handoff);
}

TEST_F(RuxServerConnTest, AHandedInSocketSpeaksTheFraming)
{
   SpeakTheFraming("");
}

TEST_F(RuxServerConnTest, ASocketHandedInForSslSpeaksTlsWithTheProcessCertificate)
{
   /* The process certificate where the installation keeps it. */
   TestSupport_SetInstallPath("C:\\Pelqar");
   std::string sslDir = root_.path("drives/c/Pelqar/ssl");
   std::filesystem::create_directories(sslDir);
   std::string cert = sslDir + "/voz.crt";
   ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                        " -keyout '" + sslDir + "/voz.key' -out '" + cert + "' 2>/dev/null")
                          .c_str()));
   /* The library takes its file paths when it starts: start it again for this installation. */
   SSL_Exit();
   SSL_Init(nullptr, nullptr, nullptr);
   SpeakTheFraming(cert);
   SSL_Exit();   /* the installation's directory goes with the test */
}

TEST_F(RuxServerConnTest, TheClientOverTheMaximumIsRefused)
{
   Endpoint listener;
   Endpoint_Init(&listener);
   ASSERT_TRUE(RuxListener_OpenTcp(0, &listener));
   int port = PlatSocket_GetLocalPort(listener.listeningSocket);
   auto connect = [&] {
      int s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
      EXPECT_EQ(PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK, (uint16_t)port), 0);
      EXPECT_EQ(PlatWait_One(listener.connectEvent, 5000), 0u);
      RuxServer_Accept(&listener);
      return s;
   };
   std::vector<int> clients;
   for (int i = 0; i < 31; i++) {
      clients.push_back(connect());
   }
   EXPECT_EQ(RuxServer_GetConnectionCount(), 30);
   char c;
   EXPECT_EQ(read(clients[30], &c, 1), 0);   /* the 31st was closed */
   close(clients[30]);
   clients.pop_back();

   /* One goes: the count comes back to 29, and the next client takes its place. */
   close(clients[0]);
   clients.erase(clients.begin());
   ASSERT_TRUE(TurnUntil([] { return RuxServer_GetConnectionCount() == 29; }));
   clients.push_back(connect());
   EXPECT_EQ(RuxServer_GetConnectionCount(), 30);
   EXPECT_EQ(recv(clients.back(), &c, 1, MSG_DONTWAIT), -1);   /* open, nothing to read */
   for (int s : clients) {
      close(s);
   }
   RuxListener_Close(&listener);
}

TEST_F(RuxServerConnTest, AnEventOnAnEncryptedVmSkipsUnauthenticatedConnections)
{
   int a[2], b[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
   RuxServerConnection *trusted = RuxServer_NewSocketConnection(a[0], true, false);
   RuxServerConnection *stranger = RuxServer_NewSocketConnection(b[0], true, false);
   ASSERT_NE(trusted, nullptr);
   ASSERT_NE(stranger, nullptr);
   ASSERT_TRUE(RuxServer_CountConnection());
   ASSERT_TRUE(RuxServer_CountConnection());
   RuxServer_RegisterConnection(trusted);
   RuxServer_RegisterConnection(stranger);
   trusted->authenticated = 1;
   RuxServer_SetEncryptedVM(true);
   RuxServer_SendEvent(nullptr, nullptr, 12);
   uint8_t got[64];
   ssize_t n = 0;
   ASSERT_TRUE(TurnUntil([&] {
      ssize_t r = recv(a[1], got + n, sizeof got - (size_t)n, MSG_DONTWAIT);
      n += r > 0 ? r : 0;
      return n >= 55;
   }));
   EXPECT_EQ(n, 55);
   EXPECT_EQ(got[22], RUX_MSGFLAG_EVENT);
   EXPECT_EQ(RuxServerMsg_GetU32(got, 51), 12u);
   Turn();
   EXPECT_EQ(recv(b[1], got, sizeof got, MSG_DONTWAIT), -1);   /* nothing for the stranger */
   close(a[1]);
   close(b[1]);
}

}  // namespace
