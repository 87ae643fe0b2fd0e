/*
 * vmVmdbBroker_test.cpp --
 *
 *    The "qor-vmdb" broker service's pipes as two real processes: this
 *    process offers the service under the VM process's poll loop, a
 *    forked client opens the name pipe and the per-process pipe several
 *    times in a row, and every open is answered with this process's id.
 *    The service registers only device callbacks on the pipes' connect
 *    events, no timer, so each client is taken because it connected. A
 *    pipe whose wait for a client fails (this process out of descriptors
 *    when one connects) is watched no more instead of being called on
 *    every pass. A hand-off whose client holds back its socket's
 *    description is received off the main loop: the name pipe is served
 *    meanwhile, and the hand-off completes once the client sends.
 */
#include "qor/vmdbLink/vmVmdb.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platError.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "qor/poll/qorPoll.h"
#include "ssl/broker.h"
#include "ssl/brokerProtocol.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

/* The callback types the service registered and removed, through the VM process's poll loop. */
std::vector<int> added;
std::vector<int> removed;

int
RecordingAdd(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type,
             intptr_t info, void *lock)
{
   added.push_back(type);
   return qorPollImpl.callbackAdd(classSet, flags, f, clientData, type, info, lock);
}

bool
RecordingRemove(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type)
{
   removed.push_back(type);
   return qorPollImpl.callbackRemove(classSet, flags, f, clientData, type);
}

const PollImpl recordingImpl = {qorPollImpl.init, qorPollImpl.exit, qorPollImpl.loopTimeout,
                                RecordingAdd, RecordingRemove};

class VmVmdbBrokerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VThread_Init(0, "qor");
      UserSync_Init();
      added.clear();
      removed.clear();
      Poll_InitWithImpl(&recordingImpl);
   }
   void TearDown() override { Poll_Exit(); }
   TempRoot root_;
};

/*
 * Runs the service's loop until the child ends; its exit code, or -1. The
 * minute's bound only keeps a lost client from hanging the test.
 */
int
ServeUntilExit(pid_t child)
{
   int status = -1;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      qorPollImpl.loopTimeout(false, nullptr, POLL_CS_MAIN, 20000);
   }
   if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(VmVmdbBrokerTest, ClientsInARowAreTakenWhenTheyConnectWithoutATimer)
{
   ASSERT_TRUE(VmVmdb_OpenBrokerListener());
   /* The two pipes' connect events and the event of received hand-offs. */
   EXPECT_EQ(added, (std::vector<int>{POLL_DEVICE, POLL_DEVICE, POLL_DEVICE}));

   const int kClients = 3;
   pid_t server = getpid();
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      int served = 0;
      for (int i = 0; i < kClients; i++) {
         PlatPipe *pipe = nullptr;
         uint32_t pid = 0;
         if (Pipe_OpenPeer(("qor-vmdb-" + std::to_string(server)).c_str(), "qor-vmdb", &pipe,
                           &pid, 20000) == PIPE_PEER_OK &&
             pid == (uint32_t)server) {
            served++;
         }
         PlatPipe_Close(pipe);
      }
      _exit(served == kClients ? 0 : 10 + served);
   }

   EXPECT_EQ(0, ServeUntilExit(child));

   VmVmdb_WithdrawBrokerService();
   EXPECT_EQ(removed, (std::vector<int>{POLL_DEVICE, POLL_DEVICE, POLL_DEVICE}));
   EXPECT_EQ(added.size(), 3u) << "the service registered more while it served";
}

TEST_F(VmVmdbBrokerTest, AHandOffThatHoldsBackItsDescriptionDoesNotHoldTheMainLoop)
{
   ASSERT_TRUE(VmVmdb_OpenBrokerListener());
   LogCapture log;
   pid_t server = getpid();
   int go[2];
   int opened[2];
   ASSERT_EQ(0, pipe(go));
   ASSERT_EQ(0, pipe(opened));
   /* The slow client: it opens the hand-off pipe, learns the id, and waits for the test's word. */
   pid_t slow = fork();
   ASSERT_GE(slow, 0);
   if (slow == 0) {
      close(go[1]);
      close(opened[0]);
      PlatPipe *pipe = nullptr;
      uint32_t pid = 0;
      if (Pipe_OpenPeer(("qor-vmdb-" + std::to_string(server)).c_str(), "qor-vmdb", &pipe, &pid,
                        20000) != PIPE_PEER_OK ||
          pid != (uint32_t)server) {
         _exit(10);
      }
      char byte = 1;
      if (write(opened[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) {
         _exit(11);
      }
      PlatSocket accepted = PLAT_INVALID_SOCKET;
      PlatSocket connecting = PLAT_INVALID_SOCKET;
      if (!Sock_CreateLoopbackPair(&accepted, &connecting)) {
         _exit(12);
      }
      int rc = Sock_SendToProcess(pipe, accepted, "slowClient", "localhost", false, false, "",
                                  pid);
      PlatPipe_Close(pipe);
      _exit(rc == 0 ? 0 : 13);
   }
   close(go[0]);
   close(opened[1]);
   /* Its hand-off is being received once it has the id. */
   char byte = 0;
   for (int i = 0; i < 3000; i++) {
      struct pollfd p = {opened[0], POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
         break;
      }
      qorPollImpl.loopTimeout(false, nullptr, POLL_CS_MAIN, 20000);
   }
   ASSERT_EQ(1, read(opened[0], &byte, 1));

   /* Meanwhile another client asks the name pipe for the id: the main loop answers it. */
   pid_t quick = fork();
   ASSERT_GE(quick, 0);
   if (quick == 0) {
      std::string name = "\\\\.\\pipe\\qor-vmdb-" + std::to_string(server);
      PlatPipe *pipe = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      uint8_t id[4] = {};
      uint32_t got = 0;
      bool read = pipe != nullptr && PlatPipe_Read(pipe, id, sizeof id, &got, 20000) &&
                  got == sizeof id;
      PlatPipe_Close(pipe);
      uint32_t pid = (uint32_t)id[0] | (uint32_t)id[1] << 8 | (uint32_t)id[2] << 16 |
                     (uint32_t)id[3] << 24;
      _exit(read && pid == (uint32_t)server ? 0 : 20);
   }
   EXPECT_EQ(0, ServeUntilExit(quick)) << log.Text();
   EXPECT_FALSE(log.Has("HandoffPipe_Receive")) << "the slow hand-off is still waiting: "
                                                << log.Text();

   /* The slow client sends its socket: its hand-off completes. */
   ASSERT_EQ(1, write(go[1], &byte, 1));
   EXPECT_EQ(0, ServeUntilExit(slow));
   for (int i = 0; i < 3000 && !log.Has("broker client for \"slowClient\""); i++) {
      qorPollImpl.loopTimeout(false, nullptr, POLL_CS_MAIN, 20000);
   }
   EXPECT_TRUE(log.Has("broker client for \"slowClient\" from \"localhost\"")) << log.Text();
   close(go[1]);
   close(opened[0]);
   VmVmdb_WithdrawBrokerService();
}

TEST_F(VmVmdbBrokerTest, APipeWhoseWaitForAClientFailsIsWatchedNoMore)
{
   ASSERT_TRUE(VmVmdb_OpenBrokerListener());
   char name[256];
   snprintf(name, sizeof name, BROKER_PEER_PIPE_FORMAT, "qor-vmdb", (unsigned)getpid());
   PlatPipe *client = PlatPipe_Open(name, 0);
   ASSERT_NE(client, nullptr) << PlatError_GetLast();

   /* No descriptor is left for the accept: the wait fails (24), the event stays signalled. */
   struct rlimit saved;
   ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
   int lowestFree = dup(2);
   ASSERT_GE(lowestFree, 0);
   struct rlimit tight = saved;
   tight.rlim_cur = (rlim_t)lowestFree + 1;   /* every descriptor below the limit is in use */
   ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
   for (int i = 0; i < 5; i++) {
      qorPollImpl.loopTimeout(false, nullptr, POLL_CS_MAIN, 20000);
   }
   ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
   close(lowestFree);
   EXPECT_EQ(removed, (std::vector<int>{POLL_DEVICE})) << "its watch ended at the first failure";

   PlatPipe_Close(client);
   VmVmdb_WithdrawBrokerService();
   EXPECT_EQ(removed, (std::vector<int>{POLL_DEVICE, POLL_DEVICE, POLL_DEVICE}))
      << "the withdrawal removes only the watches that are left";
}

}  // namespace
