/*
 * endpoint_test.cpp --
 *
 *    Tests of the process-id and hand-off pipes against a second process
 *    (handoffClient) that uses the broker client's Pipe_OpenPeer and
 *    Sock_SendToProcess: a socket connected to a loopback port of this
 *    test arrives with its texts and flags; short protocol information
 *    and an oversized information block are refused; the process-id pipe
 *    answers one client after another and says nothing about a client
 *    that goes at once; and, as root, a client of another uid is refused,
 *    while one in the product's group gets through a pipe whose
 *    descriptor grants that group.
 *
 *    This process plays the VM process: it waits on the endpoints'
 *    connect events and runs their accept functions until the client has
 *    printed its result.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../../tests/net/childProcess.h"   /* the second process, with its output lines */
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "qor/endpoint/endpoint.h"
#include "testsupport/logCapture.h"
#include "testsupport/otherUser.h"
#include "testsupport/tempRoot.h"

namespace {

/* The pipe's open as nobody with groups: 0 opened, else the Windows error (mod 256). */
int
OpenAsNobody(const std::string &name, const std::vector<gid_t> &groups)
{
   return TestSupport_RunAsNobody(groups, [&] {
      PlatPipe *pipe = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      return pipe != nullptr ? 0 : (int)(PlatError_GetLast() & 0xFF);
   });
}

class EndpointTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Endpoint_Init(&pidPipe_);
      Endpoint_Init(&handoff_);
      Endpoint_Init(&accepted_);
      prefix_ = "pqtest" + std::to_string(getpid());
      pidName_ = prefix_ + "-pid";
      ASSERT_TRUE(PidPipe_Set(pidName_.c_str(), true, &pidPipe_));
      ASSERT_TRUE(HandoffPipe_Open(prefix_.c_str(), 0, ENDPOINT_ACCESS_GROUPS_USER, &handoff_));
      EXPECT_EQ(handoff_.acceptFn, HandoffPipe_Accept);
      EXPECT_EQ(pidPipe_.acceptFn, PidPipe_Accept);
   }

   void TearDown() override
   {
      EXPECT_TRUE(PidPipe_Set(pidName_.c_str(), false, &pidPipe_));
      EXPECT_EQ(pidPipe_.pipe, nullptr);
      HandoffPipe_Close(&handoff_);
      Endpoint_Clear(&accepted_);
      if (listener_ >= 0) {
         close(listener_);
      }
   }

   /* A loopback port the client connects to; its port. */
   int Listen()
   {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in at = {};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof at;
      if (bind(listener_, (struct sockaddr *)&at, sizeof at) != 0 || listen(listener_, 4) != 0 ||
          getsockname(listener_, (struct sockaddr *)&at, &size) != 0) {
         return -1;
      }
      return ntohs(at.sin_port);
   }

   /* Runs the client and serves both endpoints until it has printed its result. */
   std::string RunClient(const std::vector<std::string> &args)
   {
      std::vector<std::string> argv = {HANDOFF_CLIENT, pidName_, prefix_};
      argv.insert(argv.end(), args.begin(), args.end());
      ChildProcess child(argv);
      EXPECT_TRUE(child.Started());
      for (int turns = 0; turns < 400 && !child.Saw("RESULT"); turns++) {
         PlatHandle events[2] = {pidPipe_.connectEvent, handoff_.connectEvent};
         uint32_t which = PlatWait_Any(2, events, 50);
         if (which == 0) {
            pidPipe_.acceptFn(&pidPipe_, nullptr);
         } else if (which == 1) {
            handoffResults_.push_back(handoff_.acceptFn(&handoff_, &accepted_));
         }
      }
      std::string result = child.WaitForLine("RESULT");
      for (const std::string &line : child.Lines()) {
         if (line.rfind("PID ", 0) == 0) {
            lastPid_ = line;
         }
      }
      child.Finish();
      return result;
   }

   TempRoot root_;
   Endpoint pidPipe_;
   Endpoint handoff_;
   Endpoint accepted_;
   std::string prefix_;
   std::string pidName_;
   std::string lastPid_;
   std::vector<bool> handoffResults_;
   int listener_ = -1;
};

TEST_F(EndpointTest, AHandedOverSocketArrivesWithItsTextsAndFlags)
{
   int port = Listen();
   ASSERT_GT(port, 0);
   EXPECT_EQ(RunClient({"send", std::to_string(port)}), "RESULT 0");
   /* A wake-up with nobody there (a probe) serves no one; one client was served. */
   ASSERT_EQ(std::count(handoffResults_.begin(), handoffResults_.end(), true), 1);
   ASSERT_NE(accepted_.acceptedSocket, PLAT_INVALID_SOCKET);
   EXPECT_EQ(accepted_.pipe, nullptr);
   EXPECT_STREQ(accepted_.firstText, "name");
   EXPECT_STREQ(accepted_.secondText, "host");
   EXPECT_STREQ(accepted_.thirdText, "third");
   EXPECT_EQ(accepted_.flagA, 1);
   EXPECT_EQ(accepted_.flagB, 0);
   EXPECT_EQ(accepted_.value, 0xFFFFFFFFu);   /* the client writes -1 */

   /* The socket is the client's connection to our port. */
   int peer = accept(listener_, nullptr, nullptr);
   ASSERT_GE(peer, 0);
   ASSERT_EQ(write(accepted_.acceptedSocket, "vm", 2), 2);
   char got[2];
   ASSERT_EQ(read(peer, got, 2), 2);
   EXPECT_EQ(std::string(got, 2), "vm");
   int on = 0;
   socklen_t size = sizeof on;
   ASSERT_EQ(getsockopt(accepted_.acceptedSocket, SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
   EXPECT_EQ(on, 1);
   close(peer);
}

TEST_F(EndpointTest, ShortProtocolInformationAndOversizedBlocksAreRefused)
{
   int port = Listen();
   ASSERT_GT(port, 0);
   struct Case {
      std::vector<std::string> args;
      const char *logged;
   } cases[] = {
      {{"short"}, "371 of 372 bytes of protocol information"},
      {{"bigblock", std::to_string(port)}, "information block of 1024 bytes is refused"},
   };
   for (const Case &c : cases) {
      handoffResults_.clear();
      LogCapture log;
      EXPECT_EQ(RunClient(c.args), "RESULT 0") << c.args[0];
      /* A client that was quicker than this loop is served now. */
      for (int i = 0; i < 20 && !log.Has(c.logged); i++) {
         if (PlatWait_One(handoff_.connectEvent, 100) == 0) {
            handoffResults_.push_back(handoff_.acceptFn(&handoff_, &accepted_));
         }
      }
      EXPECT_EQ(std::count(handoffResults_.begin(), handoffResults_.end(), true), 0)
         << c.args[0];
      EXPECT_EQ(accepted_.acceptedSocket, PLAT_INVALID_SOCKET) << c.args[0];
      EXPECT_TRUE(log.Has(c.logged)) << c.args[0] << ": " << log.Text();
   }
}

/*
 * The broker client's description against the pipe's limit: the longest
 * third text that fits arrives whole; one byte more is refused by the
 * writer, which says so, instead of being sent and dropped by the reader.
 * The block is 8 bytes, "name", "host", two empty words and the text, each
 * with its NUL: 21 bytes and the text.
 */
TEST_F(EndpointTest, TheWriterRefusesADescriptionTheReaderWouldNotTake)
{
   int port = Listen();
   ASSERT_GT(port, 0);
   const struct {
      size_t length;
      const char *result;
      int served;
   } cases[] = {
      {1023 - 21, "RESULT 0", 1},
      {1024 - 21, "RESULT -1", 0},
      {1790, "RESULT -1", 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.length);
      handoffResults_.clear();
      LogCapture log;
      EXPECT_EQ(RunClient({"sendlong", std::to_string(port), std::to_string(c.length)}), c.result);
      EXPECT_EQ(std::count(handoffResults_.begin(), handoffResults_.end(), true), c.served);
      EXPECT_FALSE(log.Has("is refused")) << log.Text();
      if (c.served == 1) {
         ASSERT_NE(accepted_.thirdText, nullptr);
         EXPECT_EQ(std::string(accepted_.thirdText), std::string(c.length, 't'));
         int peer = accept(listener_, nullptr, nullptr);
         close(peer);
      }
   }
}

TEST_F(EndpointTest, TheProcessIdPipeAnswersEveryClientAndNothingIsLoggedForOneThatGoes)
{
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(RunClient({"pid"}), "RESULT 0");
      EXPECT_EQ(lastPid_, "PID " + std::to_string(getpid()));
   }
   LogCapture log;
   std::string name = "\\\\.\\pipe\\" + pidName_;
   PlatPipe *quitter = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(quitter, nullptr);
   PlatPipe_Close(quitter);
   ASSERT_EQ(PlatWait_One(pidPipe_.connectEvent, 5000), 0u);
   EXPECT_TRUE(pidPipe_.acceptFn(&pidPipe_, nullptr));
   EXPECT_EQ(log.Text(), "");
}

TEST_F(EndpointTest, AClientOfAnotherUidIsRefused)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to become another user";
   }
   std::string name = "\\\\.\\pipe\\pqpeer-" + prefix_ + "-" + std::to_string(getpid());
   EXPECT_EQ(OpenAsNobody(name, {}), (int)ERROR_ACCESS_DENIED);
}

/*
 * Inside a host that has the product's group (4242, seen through a bind
 * mount over /etc/group in this child's own mount namespace): 0 when
 * both pipes let the group's member in and keep the stranger out.
 */
int
GroupPipesInAHostWithTheGroup(const std::string &prefix)
{
   const gid_t product = 4242;
   std::string handoff = "\\\\.\\pipe\\pqpeer-" + prefix + "-" + std::to_string(getpid());
   std::string pidName = prefix + "-gpid";
   Endpoint pidPipe, handoffPipe;
   Endpoint_Init(&pidPipe);
   Endpoint_Init(&handoffPipe);
   if (!PidPipe_Set(pidName.c_str(), true, &pidPipe) ||
       !HandoffPipe_Open(prefix.c_str(), 0, ENDPOINT_ACCESS_GROUPS, &handoffPipe)) {
      return 10;
   }
   int result = 0;
   for (const std::string &name : {handoff, "\\\\.\\pipe\\" + pidName}) {
      if (OpenAsNobody(name, {}) != (int)ERROR_ACCESS_DENIED) {
         result = result * 10 + 1;
      }
      if (OpenAsNobody(name, {product}) != 0) {
         result = result * 10 + 2;
      }
   }
   /* The member's connection waits for the hand-off pipe's instance, which takes it. */
   if (!PlatPipe_WaitForClient(handoffPipe.pipe, 5000)) {
      result = result * 10 + 3;
   }
   HandoffPipe_Close(&handoffPipe);
   PidPipe_Set(pidName.c_str(), false, &pidPipe);
   return result;
}

TEST(EndpointGroups, TheProductsGroupIsLetInAndAStrangerKeptOut)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to become another user";
   }
   TempRoot root;
   TestSupport_OpenPipesToOthers(root, [] {
      ASSERT_TRUE(PidPipe_Set("pqtest-mkdir", true, nullptr));
      PidPipe_Set("pqtest-mkdir", false, nullptr);
   });
   std::string groupFile = root.path("group");
   ASSERT_TRUE(TestSupport_WriteFile(groupFile, TestSupport_ReadFile("/etc/group") +
                                                   "__pelqar__:x:4242:\n"));
   std::string prefix = "pqgrp" + std::to_string(getpid());
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
         _exit(200);
      }
      _exit(GroupPipesInAHostWithTheGroup(prefix));
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status));
   if (WEXITSTATUS(status) == 200) {
      GTEST_SKIP() << "this host does not let a test mount its own group file";
   }
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EndpointPlain, ReceiveWithoutAnEndpointAndTheFlagTest)
{
   EXPECT_TRUE(Pipe_NoFlags("x", 0, 0));
   EXPECT_FALSE(Pipe_NoFlags("x", 1, 0));
   EXPECT_FALSE(Pipe_NoFlags("x", 0, 2));
   TempRoot root;
   EXPECT_TRUE(PidPipe_Set("pqtest-never-opened", false, nullptr));
}

TEST(EndpointPlain, PipeFullNameDropsLeadingBackslashesAndRefusesNoName)
{
   struct Case {
      const char *name;
      const char *full;   /* NULL: refused */
   };
   const Case cases[] = {
      {"vmx-1", "\\\\.\\pipe\\vmx-1"},
      {"\\vmx-1", "\\\\.\\pipe\\vmx-1"},
      {"\\\\\\a\\b", "\\\\.\\pipe\\a\\b"},
      {"a\\", "\\\\.\\pipe\\a\\"},
      {"", nullptr},
      {"\\", nullptr},
      {"\\\\\\\\", nullptr},
   };
   for (const Case &c : cases) {
      char *full = Pipe_FullName(c.name);
      if (c.full == nullptr) {
         EXPECT_EQ(full, nullptr) << c.name;
      } else {
         EXPECT_STREQ(full, c.full) << c.name;
      }
      free(full);
   }
}

TEST(EndpointPlain, AProcessIdPipeWithoutANameIsRefused)
{
   TempRoot root;
   LogCapture log;
   for (const char *name : {"", "\\\\"}) {
      Endpoint endpoint;
      Endpoint_Init(&endpoint);
      EXPECT_FALSE(PidPipe_Set(name, true, &endpoint)) << name;
      EXPECT_EQ(endpoint.pipe, nullptr);
      EXPECT_EQ(endpoint.acceptFn, nullptr);
   }
   EXPECT_EQ(log.Count("names no pipe"), 2u) << log.Text();
}

}  // namespace
