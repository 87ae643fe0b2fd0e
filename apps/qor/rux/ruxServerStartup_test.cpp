/*
 * ruxServerStartup_test.cpp --
 *
 *    The automation server as the VM process's start-up and power-on
 *    bring it up, with the real pelqar-qor: a Python client
 *    (testdata/ruxPowerClient.py) listens on a loopback port,
 *    handoffClient hands its connection to the process through the
 *    listener's hand-off pipe, and the client's power request acts on the
 *    machine the process runs. While the machine runs, so does its
 *    user-interface thread "mks". A suspend reads the machine's VMDB tree
 *    through the server's own context, writes the state file and ends
 *    the process, the thread stopped on the way; the request is never
 *    refused.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/net/childProcess.h"   /* the second process, with its output lines */
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/testHelpers/qorProcess.h"
#include "ruxLocator/ruxLocator.h"
#include "tamblor/ruxUsb.h"
#include "testsupport/usbDouble.h"
#include "testsupport/tempRoot.h"

namespace {

/* The exit code, or -1 when the process did not end by itself within 120 s (it is killed). */
int
WaitExit(pid_t pid)
{
   int status = 0;
   for (int i = 0; i < 12000; i++) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
   return -1;
}

/* Waits (at most 60 s) for path to exist: the process has reached that step. */
bool
WaitForFile(const std::string &path)
{
   for (int i = 0; i < 6000; i++) {
      if (std::filesystem::exists(path)) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

/* The files of dir whose names end with suffix. */
std::vector<std::string>
FilesEndingWith(const std::string &dir, const std::string &suffix)
{
   std::vector<std::string> names;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
         names.push_back(name);
      }
   }
   return names;
}

TEST(RuxServerStartupProcessTest, AClientSuspendsTheRunningMachine)
{
   TempRoot root;
   std::string dir = root.path("vm");
   std::filesystem::create_directories(dir);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
   ChildProcess client({"python3", RUX_POWER_CLIENT_SCRIPT, "3", "0"});
   std::string portLine = client.WaitForLine("PORT ");
   ASSERT_FALSE(portLine.empty());

   std::string base = "startup" + std::to_string(getpid());
   std::string log = root.path("qor.log");
   pid_t qor = QorTest_Start(root, {"-x", "-s", "rux.listener.name=" + base, "-s",
                               "qor.idleTimeout=60", "-s", "log.fileName=" + log, "-@", "log=0;",
                               config});
   ASSERT_GT(qor, 0);
   /* A failed check below must not leave the process running. */
   QorTestReaper reaper{qor};
   /* The listener's pipes exist once the server's first stage has run. */
   std::string pidPipe = "rux-" + base + "-pid-" + std::to_string(qor);
   ASSERT_TRUE(WaitForFile(root.path("pipes/" + pidPipe)))
      << TestSupport_ReadFile(root.path("qor.out"));
   ChildProcess hander({HANDOFF_CLIENT, pidPipe, "rux-" + base, "sendplain", portLine.substr(5)});
   EXPECT_EQ(hander.WaitForLine("RESULT"), "RESULT 0");
   ASSERT_EQ(client.WaitForLine("ACCEPTED"), "ACCEPTED");

   /* The machine runs with its user-interface thread (at most 60 s to get there). */
   bool mks = false;
   for (int i = 0; i < 6000 && !(mks = QorTest_HasThread(qor, "mks")); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(mks) << TestSupport_ReadFile(log);
   ASSERT_TRUE(client.Write("go\n"));

   /* The request waits for the machine to run, then suspends it; nothing refuses it. */
   ASSERT_EQ(client.WaitForLine("CLOSED"), "CLOSED") << TestSupport_ReadFile(log);
   EXPECT_EQ(WaitExit(qor), 0) << TestSupport_ReadFile(log);
   reaper.pid = -1;
   for (const std::string &line : client.Lines()) {
      EXPECT_NE(line.rfind("reply", 0), 0u) << line;
   }
   EXPECT_EQ(FilesEndingWith(dir, ".pqss").size(), 1u);
}

/* The whole next message on a blocking socket (an empty vector when it closes first). */
std::vector<uint8_t>
ReadMessage(int fd)
{
   std::vector<uint8_t> got(51);
   size_t have = 0;
   while (have < got.size()) {
      ssize_t n = recv(fd, got.data() + have, got.size() - have, 0);
      if (n <= 0) {
         return {};
      }
      have += (size_t)n;
      if (have == 51) {
         got.resize(RuxServerMsg_GetU32(got.data(), 6));
      }
   }
   return got;
}

/*
 * The server's power-on reads the USB autoconnect list's text: a server
 * process whose USB layer runs lists the host's device and that text to
 * a client over TCP (opcode 109).
 */
TEST(RuxServerPeerTest, ThePowerOnCachesTheUsbPatternsThatTheDeviceListCarries)
{
   TempRoot root;
   ChildProcess peer({RUX_SERVER_PEER, "usb" + std::to_string(getpid()), "old", "usb"});
   std::string port = peer.WaitForLine("PORT ");
   ASSERT_FALSE(port.empty()) << "the server did not start";
   ASSERT_EQ(peer.WaitForLine("READY"), "READY");

   int fd = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   struct timeval limit = {60, 0};   /* a bound on a broken server, not a timing guess */
   ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons((uint16_t)atoi(port.c_str() + 5));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   std::vector<uint8_t> request = ruxtest::Request(109, 41);
   ASSERT_EQ(send(fd, request.data(), request.size(), 0), (ssize_t)request.size());
   std::vector<uint8_t> reply = ReadMessage(fd);
   close(fd);
   ASSERT_GE(reply.size(), 63u);
   EXPECT_EQ(ruxtest::Cookie(reply), 41u);
   EXPECT_EQ(ruxtest::Error(reply), 0u);

   RuxDeviceLocator stick = UsbScriptDevice("Stick", 0x0781, 0x5567, 7, 2);
   char *text = RuxClient_FormatLocator(&stick);
   std::string devices = std::string(RUX_USBLIST_OPEN) + RUX_USBLIST_DEVICE_OPEN + text +
                         RUX_USBLIST_DEVICE_CLOSE + RUX_USBLIST_CLOSE;
   free(text);
   std::string patterns = "name:Keyboard vid:46d\n";
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 1u);
   ASSERT_EQ(RuxServerMsg_GetU32(reply.data(), 55), devices.size() + 1);
   ASSERT_EQ(RuxServerMsg_GetU32(reply.data(), 59), patterns.size() + 1);
   ASSERT_EQ(reply.size(), 63 + devices.size() + 1 + patterns.size() + 1);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(reply.data()) + 63), devices);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(reply.data()) + 63 + devices.size() + 1),
             patterns);
   peer.Write("quit\n");
   EXPECT_EQ(peer.Stop(), 0);
}

}  // namespace
