/*
 * ruxListener_test.cpp --
 *
 *    Tests of the automation server's listener endpoints (a TCP listener
 *    on a port the kernel picks, a port in use, accepting with and
 *    without a record, the hand-off pipe kind) and of the running-VM
 *    value, read back from the volatile registry store with sqlite3.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "platform/platEvent.h"
#include "qor/rux/ruxListener.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

std::string
RunCapture(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[512];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   pclose(p);
   return out;
}

int
ConnectLoopback(int port)
{
   int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in at = {};
   at.sin_family = AF_INET;
   at.sin_port = htons((uint16_t)port);
   at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(s, (struct sockaddr *)&at, sizeof at) != 0) {
      close(s);
      return -1;
   }
   return s;
}

class RuxListenerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Endpoint_Init(&listener_);
      Endpoint_Init(&accepted_);
   }
   void TearDown() override
   {
      RuxListener_Close(&listener_);
      Endpoint_Clear(&listener_);
      Endpoint_Clear(&accepted_);
   }

   TempRoot root_;
   Endpoint listener_;
   Endpoint accepted_;
};

TEST_F(RuxListenerTest, ATcpListenerAcceptsWithAndWithoutARecord)
{
   RuxEndpoint tcp = {RUX_ENDPOINT_TCP, 0, 0, nullptr, 0};
   EXPECT_TRUE(RuxListener_Describe(&tcp));
   ASSERT_TRUE(RuxListener_Open(&tcp, &listener_));
   EXPECT_EQ(listener_.acceptFn, RuxListener_Accept);
   int port = PlatSocket_GetLocalPort(listener_.listeningSocket);
   ASSERT_GT(port, 0);

   int client = ConnectLoopback(port);
   ASSERT_GE(client, 0);
   ASSERT_EQ(PlatWait_One(listener_.connectEvent, 5000), 0u);
   ASSERT_TRUE(listener_.acceptFn(&listener_, &accepted_));
   EXPECT_STREQ(accepted_.peerAddress, "127.0.0.1");
   EXPECT_EQ(accepted_.listeningSocket, PLAT_INVALID_SOCKET);
   ASSERT_EQ(write(client, "x", 1), 1);
   char c = 0;
   ASSERT_EQ(read(accepted_.acceptedSocket, &c, 1), 1);
   EXPECT_EQ(c, 'x');

   /* Without a record the connection is closed at once. */
   int second = ConnectLoopback(port);
   ASSERT_GE(second, 0);
   ASSERT_EQ(PlatWait_One(listener_.connectEvent, 5000), 0u);
   EXPECT_FALSE(RuxListener_Accept(&listener_, nullptr));
   EXPECT_EQ(read(second, &c, 1), 0);
   close(second);
   close(client);
}

TEST_F(RuxListenerTest, APortInUseFailsAtBindNamingThePort)
{
   ASSERT_TRUE(RuxListener_OpenTcp(0, &listener_));
   uint16_t port = (uint16_t)PlatSocket_GetLocalPort(listener_.listeningSocket);
   Endpoint second;
   Endpoint_Init(&second);
   EXPECT_FALSE(RuxListener_OpenTcp(port, &second));
   EXPECT_EQ(second.errorCode, RUX_LISTENER_ERROR);
   ASSERT_NE(second.errorText, nullptr);
   EXPECT_NE(strstr(second.errorText, ("cannot bind port " + std::to_string(port)).c_str()),
             nullptr)
      << second.errorText;
   EXPECT_EQ(second.listeningSocket, PLAT_INVALID_SOCKET);
   EXPECT_EQ(second.connectEvent, 0u);
   Endpoint_Clear(&second);
}

TEST_F(RuxListenerTest, APipeEndpointIsTheHandOffPipeOfItsBaseName)
{
   char base[] = "listenerTest";
   RuxEndpoint pipe = {RUX_ENDPOINT_PIPE, 0, 0, base, ENDPOINT_ACCESS_GROUPS};
   ASSERT_TRUE(RuxListener_Open(&pipe, &listener_));
   EXPECT_EQ(listener_.acceptFn, HandoffPipe_Accept);
   std::string name = "\\\\.\\pipe\\pqpeer-rux-listenerTest-" + std::to_string(getpid());
   EXPECT_TRUE(PlatPipe_WaitNamed(name.c_str(), 1000));
}

TEST(RuxListenerDeathTest, AnUnknownKindStopsTheProcess)
{
   RuxEndpoint odd = {7, 0, 0, nullptr, 0};
   EXPECT_DEATH(RuxListener_Describe(&odd), "NOT_IMPLEMENTED");
}

class HostRegTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      Config_InstallLayers(nullptr);
   }
   std::string LogText() const { return TestSupport_ReadFile(root_.path("config-test.log")); }
};

TEST_F(HostRegTest, TheRunningVmIsAVolatileValueOfTheDisplayName)
{
   const TempRoot &root = root_;
   EXPECT_FALSE(HostReg_AddRunningVm("/vms/a.qor"));   /* no display name */
   EXPECT_NE(LogText().find("no display name"), std::string::npos) << LogText();

   Config_SetString("Machine A", "displayName");
   ASSERT_TRUE(HostReg_AddRunningVm("/vms/a.qor")) << LogText();
   std::string db = root.path("run/registry.db");
   std::string row = RunCapture("sqlite3 '" + db +
                                "' \"SELECT hive, path, type, hex(data) FROM vals WHERE name = "
                                "'/vms/a.qor'\"");
   /* REG_SZ (1) in UTF-16LE with its terminator. */
   EXPECT_EQ(row, "1|" + std::string(RUX_RUNNING_VM_KEY) +
                     "|1|4D0061006300680069006E006500200041000000\n");
   /* Nothing of it in the persistent store. */
   EXPECT_EQ(RunCapture("sqlite3 '" + root.path("registry/registry.db") +
                        "' \"SELECT count(*) FROM vals WHERE name = '/vms/a.qor'\""),
             "0\n");

   HostReg_RemoveRunningVm("/vms/a.qor");
   EXPECT_EQ(RunCapture("sqlite3 '" + db + "' \"SELECT count(*) FROM vals WHERE name = "
                        "'/vms/a.qor'\""),
             "0\n");
   Config_Unset("displayName");
}

TEST_F(HostRegTest, RemovingWithoutTheKeyLogsNothing)
{
   std::string before = LogText();
   HostReg_RemoveRunningVm("/vms/none.qor");
   EXPECT_EQ(LogText(), before);
}

}  // namespace
