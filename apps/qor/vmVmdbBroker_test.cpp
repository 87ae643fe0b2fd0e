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
 *    every pass.
 */
#include "qor/vmVmdb.h"

#include <gtest/gtest.h>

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
#include "qor/qorPoll.h"
#include "ssl/broker.h"
#include "ssl/brokerProtocol.h"
#include "sync/userlock.h"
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

TEST_F(VmVmdbBrokerTest, ClientsInARowAreTakenWhenTheyConnectWithoutATimer)
{
   ASSERT_TRUE(VmVmdb_OfferBrokerService());
   EXPECT_EQ(added, (std::vector<int>{POLL_DEVICE, POLL_DEVICE}));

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

   /* Each turn is bounded only so that a lost client cannot hang the test. */
   int status = -1;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      qorPollImpl.loopTimeout(false, nullptr, POLL_CS_MAIN, 200000);
   }
   if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
   }
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status));

   VmVmdb_WithdrawBrokerService();
   EXPECT_EQ(removed, (std::vector<int>{POLL_DEVICE, POLL_DEVICE}));
   EXPECT_EQ(added.size(), 2u) << "the service registered more while it served";
}

TEST_F(VmVmdbBrokerTest, APipeWhoseWaitForAClientFailsIsWatchedNoMore)
{
   ASSERT_TRUE(VmVmdb_OfferBrokerService());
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
   EXPECT_EQ(removed, (std::vector<int>{POLL_DEVICE, POLL_DEVICE}))
      << "the withdrawal removes only the watch that is left";
}

}  // namespace
