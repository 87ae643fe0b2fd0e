/*
 * portBridge_test.cpp --
 *
 *    The guest port bridge of a real VM process powered on at start: what
 *    lies at the bridge's socket path when the machine powers on. A socket
 *    that no process listens on (a process that ended without its
 *    power-off left it) is taken over; a socket that a process listens on
 *    and a file of another kind are left as they are, and the power-on
 *    fails with a message that says why. A guest's call through the bridge
 *    reaches the channel by the core's request entry and answers as the
 *    channel's command does. A repeated access of no bytes (ECX 0) is
 *    answered with the registers as they came, on any port, and the
 *    connection serves on.
 */
#include "qor/guestrpc/portBridge.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor/testHelpers/portBridgePeer.h"
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/tempRoot.h"

namespace {

struct sockaddr_un
Address(const std::string &path)
{
   struct sockaddr_un addr {};
   addr.sun_family = AF_UNIX;
   strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
   return addr;
}

/* A Unix stream socket bound to path (listening when listening); -1 on failure. */
int
BoundSocket(const std::string &path, bool listening)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = Address(path);
   if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
       (listening && listen(fd, 4) != 0)) {
      ADD_FAILURE() << "socket at " << path << ": " << strerror(errno);
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   return fd;
}

/* connect()'s errno at path, 0 when it connects. */
int
ConnectError(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = Address(path);
   int err = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
   close(fd);
   return err;
}

/* A machine's configuration under root; its path. */
std::string
WriteMachine(TempRoot &root)
{
   std::string dir = root.path("vm");
   std::filesystem::create_directories(dir);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
   return config;
}

/* pelqar-qor powering the machine on with its bridge at bridge. */
pid_t
StartBridged(TempRoot &root, const std::string &config, const std::string &bridge)
{
   return QorTest_Start(root, {"-x", "-s", "qor.idleTimeout=60", "-s",
                               PORTBRIDGE_SETTING "=" + bridge, config});
}

/* pelqar-qor serving its bridge at bridge once a record is answered; 0 (a failure recorded) when it does not. */
pid_t
StartServing(TempRoot &root, const std::string &bridge)
{
   pid_t qor = StartBridged(root, WriteMachine(root), bridge);
   if (qor <= 0) {
      ADD_FAILURE() << "pelqar-qor did not start";
      return 0;
   }
   if (QorTest_WaitUntil(qor, [&] { return PortBridgeTest_Answered(bridge); }) != -1) {
      ADD_FAILURE() << "the bridge was not served: " << TestSupport_ReadFile(root.path("qor.out"));
      QorTestReaper{qor};
      return 0;   /* the process ended */
   }
   return qor;
}

TEST(PortBridgeProcessTest, WhatLiesAtTheSocketPathDecidesWhetherTheMachinePowersOn)
{
   enum Left { NOTHING, STALE_SOCKET, LISTENING_SOCKET, REGULAR_FILE };
   struct Case {
      const char *what;
      Left left;
      const char *why;   // the reason of the failed power-on; NULL: the bridge is served
   };
   const Case cases[] = {
      {"nothing", NOTHING, nullptr},
      {"a socket nobody listens on", STALE_SOCKET, nullptr},
      {"a socket another process listens on", LISTENING_SOCKET,
       "another process is listening there"},
      {"a regular file", REGULAR_FILE, "a file that is not a socket is in the way"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string config = WriteMachine(root);
      std::string bridge = root.path("bridge.sock");
      int listener = -1;
      if (c.left == STALE_SOCKET) {
         int fd = BoundSocket(bridge, false);
         ASSERT_GE(fd, 0);
         close(fd);   // the file stays behind
         ASSERT_EQ(ConnectError(bridge), ECONNREFUSED);
      } else if (c.left == LISTENING_SOCKET) {
         listener = BoundSocket(bridge, true);
         ASSERT_GE(listener, 0);
      } else if (c.left == REGULAR_FILE) {
         std::ofstream(bridge) << "kept\n";
      }
      pid_t qor = StartBridged(root, config, bridge);
      ASSERT_GT(qor, 0);
      QorTestReaper reaper{qor};
      /* Served: the bridge answers a record. Not served: the process ends (nobody answers). */
      int status =
         QorTest_WaitUntil(qor, [&] { return c.why == nullptr && PortBridgeTest_Answered(bridge); });
      std::string out = TestSupport_ReadFile(root.path("qor.out"));
      struct stat st {};
      if (c.why == nullptr) {
         ASSERT_EQ(status, -1) << out;
         ASSERT_EQ(lstat(bridge.c_str(), &st), 0);
         EXPECT_TRUE(S_ISSOCK(st.st_mode));
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         /* The clean stop powers off and takes the socket away. */
         ASSERT_EQ(kill(qor, SIGTERM), 0);
         EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0);
         EXPECT_NE(lstat(bridge.c_str(), &st), 0);
         continue;
      }
      /* The power-on fails: status 1, and the message names the path and why. */
      EXPECT_EQ(status, 1) << out;
      EXPECT_NE(out.find("The guest port bridge cannot listen on \"" + bridge + "\": " + c.why +
                         "."),
                std::string::npos)
         << out;
      ASSERT_EQ(lstat(bridge.c_str(), &st), 0);
      if (c.left == LISTENING_SOCKET) {
         /* The listener still has its socket: a client reaches it. */
         EXPECT_TRUE(S_ISSOCK(st.st_mode));
         EXPECT_EQ(ConnectError(bridge), 0);
         int accepted = accept(listener, nullptr, nullptr);
         EXPECT_GE(accepted, 0);
         if (accepted >= 0) {
            close(accepted);
         }
         close(listener);
      } else {
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(TestSupport_ReadFile(bridge), "kept\n");
      }
   }
}

TEST(PortBridgeProcessTest, AGuestCallThroughTheBridgeGetsTheChannelsAnswer)
{
   TempRoot root;
   std::string bridge = root.path("bridge.sock");
   pid_t qor = StartServing(root, bridge);
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};
   struct Case {
      const char *what;
      uint32_t eax, ecx;
      uint32_t wantEax, wantEbx, wantEcx;
   };
   const Case cases[] = {
      {"the version command", 0x514F5268, 10, 6, 0x514F5268, 4},
      {"the version command with a high half in ECX", 0x514F5268, 0x70000 | 10, 6, 0x514F5268, 4},
      {"no magic", 0x12345678, 10, 0xFFFFFFFF, 0, 10},
      {"command 65", 0x514F5268, 65, 0xFFFFFFFF, 0, 65},
      {"an empty command", 0x514F5268, 0, 0xFFFFFFFF, 0, 0},
      /* The firmware table edit of the platform devices answers with EAX as it found it. */
      {"command 43", 0x514F5268, 43, 0x514F5268, 0, 43},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      uint32_t regs[HVBRIDGE_ANSWER_WORDS] = {c.eax, 0, c.ecx, 0x6B2E, 0, 0, 0};
      ASSERT_TRUE(PortBridgeTest_Call(bridge, regs));
      EXPECT_EQ(regs[0], c.wantEax);
      EXPECT_EQ(regs[1], c.wantEbx);
      EXPECT_EQ(regs[2], c.wantEcx);
      EXPECT_EQ(regs[3], 0x6B2Eu);
   }
   ASSERT_EQ(kill(qor, SIGTERM), 0);
   EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0);
}

TEST(PortBridgeProcessTest, ARepeatedAccessOfNoBytesIsAnsweredWithoutOne)
{
   TempRoot root;
   std::string bridge = root.path("bridge.sock");
   pid_t qor = StartServing(root, bridge);
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = Address(bridge);
   ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
   struct Case {
      const char *what;
      uint32_t kind, edx;
   };
   const Case cases[] = {
      {"an IN of no bytes from a port nobody serves", HVBRIDGE_HB_IN, 0x1234},
      {"an IN of no bytes from the bulk port", HVBRIDGE_HB_IN, 0x6B2F},
      {"an OUT of no bytes to the bulk port", HVBRIDGE_HB_OUT, 0x6B2F},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      uint32_t record[HVBRIDGE_REQUEST_WORDS] = {c.kind, 0x514F5268, 0x10000, 0, c.edx, 0, 0, 0, 0};
      ASSERT_EQ(send(fd, record, sizeof record, MSG_NOSIGNAL), (ssize_t)sizeof record);
      uint32_t answer[HVBRIDGE_ANSWER_WORDS] = {};
      ASSERT_EQ(recv(fd, answer, sizeof answer, MSG_WAITALL), (ssize_t)sizeof answer);
      EXPECT_EQ(memcmp(answer, record + 1, sizeof answer), 0);
   }
   /* The same connection serves a call after them. */
   uint32_t call[HVBRIDGE_REQUEST_WORDS] = {HVBRIDGE_CALL, 0x514F5268, 0, 10, 0x6B2E, 0, 0, 0, 0};
   ASSERT_EQ(send(fd, call, sizeof call, MSG_NOSIGNAL), (ssize_t)sizeof call);
   uint32_t answer[HVBRIDGE_ANSWER_WORDS] = {};
   ASSERT_EQ(recv(fd, answer, sizeof answer, MSG_WAITALL), (ssize_t)sizeof answer);
   EXPECT_EQ(answer[0], 6u);
   close(fd);
   ASSERT_EQ(kill(qor, SIGTERM), 0);
   EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0);
}

/*
 * A peer that sends reads of the guest's port and never takes the answers:
 * the answers the socket cannot take wait in the bridge, the main thread
 * goes on, and once more than the largest answer is left unread the peer
 * is dropped with a log line. Another peer is answered after it.
 */
TEST(PortBridgeProcessTest, APeerThatDoesNotReadIsDroppedWithoutStallingTheMachine)
{
   TempRoot root;
   std::string bridge = root.path("bridge.sock");
   pid_t qor = StartServing(root, bridge);
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};

   pid_t peer = fork();
   ASSERT_GE(peer, 0);
   if (peer == 0) {
      /* Reads of 1 MiB each from a port nobody serves, until the bridge hangs up. */
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr = Address(bridge);
      if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
         _exit(2);
      }
      uint32_t record[HVBRIDGE_REQUEST_WORDS] = {HVBRIDGE_HB_IN};
      record[HVBRIDGE_REQUEST_WORDS - 1] = 1u << 20;
      while (send(fd, record, sizeof record, MSG_NOSIGNAL) == (ssize_t)sizeof record) {
      }
      _exit(0);
   }
   int status = -1;
   EXPECT_EQ(QorTest_WaitUntil(qor, [&] { return waitpid(peer, &status, WNOHANG) == peer; }), -1);
   if (!WIFEXITED(status)) {
      kill(peer, SIGKILL);
      waitpid(peer, &status, 0);
   }
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   uint32_t regs[HVBRIDGE_ANSWER_WORDS] = {0x514F5268, 0, 10, 0x6B2E, 0, 0, 0};
   EXPECT_TRUE(PortBridgeTest_Call(bridge, regs));
   EXPECT_EQ(regs[0], 6u);

   /* The largest answer, far more than the socket holds, reaches a peer that reads it. */
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = Address(bridge);
   ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
   uint32_t record[HVBRIDGE_REQUEST_WORDS] = {HVBRIDGE_HB_IN};
   record[HVBRIDGE_REQUEST_WORDS - 1] = HVBRIDGE_MAX_COUNT;
   ASSERT_EQ(send(fd, record, sizeof record, MSG_NOSIGNAL), (ssize_t)sizeof record);
   std::vector<uint8_t> answer(HVBRIDGE_ANSWER_WORDS * 4 + HVBRIDGE_MAX_COUNT);
   EXPECT_EQ(recv(fd, answer.data(), answer.size(), MSG_WAITALL), (ssize_t)answer.size());
   EXPECT_EQ(answer.back(), 0xFF);
   close(fd);

   std::string log = TestSupport_ReadFile(root.path("qor.out")) +
                     TestSupport_ReadLogsBelow(root.path("vm"));
   EXPECT_NE(log.find("PortBridge: the peer does not read its answers"), std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
   ASSERT_EQ(kill(qor, SIGTERM), 0);
   EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0);
}

}  // namespace
