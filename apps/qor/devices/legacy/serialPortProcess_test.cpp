/*
 * serialPortProcess_test.cpp --
 *
 *    A real VM process powered on with its first serial port on a
 *    pseudo-terminal: the test holds both ends of the terminal. A port of
 *    the host-device kind takes the terminal over at power-on (raw mode)
 *    and its poll drains what the host writes into the port (queued while
 *    the process is stopped, taken once it runs on); a port of a
 *    kind this host has no back end for leaves the terminal alone. The
 *    guest port bridge answering tells that the power-on has finished.
 *    Powered off (SIGTERM or SIGINT), the port gives the terminal back
 *    with the settings it had: line editing and echo on again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qor/guestrpc/portBridge.h"
#include "qor/testHelpers/portBridgePeer.h"
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/tempRoot.h"

namespace {

bool
Canonical(int fd)
{
   termios t{};
   return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

bool
Echoing(int fd)
{
   termios t{};
   return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

int
Waiting(int fd)
{
   int n = -1;
   return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(SerialPortProcessTest, APortOnAPseudoTerminalTakesItOverAtPowerOn)
{
   struct Case {
      const char *what;
      const char *kind;
      bool connected;
      int stop;   /* the signal that powers the machine off */
   } cases[] = {
      {"a host device", "device", true, SIGTERM},
      {"a host device, interrupted", "device", true, SIGINT},
      {"a kind without a back end here", "pipe", false, SIGTERM},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      int master = -1, slave = -1;
      char name[256];
      ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
      ASSERT_TRUE(Canonical(slave));
      ASSERT_TRUE(Echoing(slave));
      std::string dir = root.path("vm");
      std::filesystem::create_directories(dir);
      std::string config = dir + "/vm.qor";
      std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                            << "serial0.present = \"TRUE\"\nserial0.fileType = \"" << c.kind
                            << "\"\nserial0.fileName = \"" << name << "\"\n";
      std::string bridge = root.path("bridge.sock");
      pid_t qor = QorTest_Start(root, {"-x", "-s", "qor.idleTimeout=60", "-s",
                                       PORTBRIDGE_SETTING "=" + bridge, config});
      ASSERT_GT(qor, 0);
      QorTestReaper reaper{qor};
      ASSERT_EQ(QorTest_WaitUntil(qor, [&] { return PortBridgeTest_Answered(bridge); }), -1)
         << TestSupport_ReadFile(root.path("qor.out"));
      /*
       * What the host writes: queued on the terminal while the process is
       * stopped, taken off it by the connected port's poll once it runs.
       */
      if (c.connected) {
         EXPECT_FALSE(Canonical(slave));
         ASSERT_EQ(kill(qor, SIGSTOP), 0);
         ASSERT_EQ(write(master, "abc", 3), 3);
         EXPECT_EQ(QorTest_WaitUntil(qor, [&] { return Waiting(slave) == 3; }), -1);
         ASSERT_EQ(kill(qor, SIGCONT), 0);
         EXPECT_EQ(QorTest_WaitUntil(qor, [&] { return Waiting(slave) == 0; }), -1);
         EXPECT_EQ(Waiting(slave), 0);
      } else {
         ASSERT_EQ(write(master, "abc", 3), 3);
         EXPECT_TRUE(Canonical(slave));
         /* Canonical input waits for a line end; the bytes stay queued on the terminal. */
         ASSERT_EQ(write(master, "\n", 1), 1);
         EXPECT_EQ(QorTest_WaitUntil(qor, [&] { return Waiting(slave) == 4; }), -1);
      }
      ASSERT_EQ(kill(qor, c.stop), 0);
      EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0)
         << TestSupport_ReadFile(root.path("qor.out"));
      EXPECT_TRUE(Canonical(slave));
      EXPECT_TRUE(Echoing(slave));
      close(master);
      close(slave);
   }
}

}  // namespace
