/*
 * mksThread_test.cpp --
 *
 *    The mks thread: it runs on thread-table entry 1 under the name "mks"
 *    as the kernel sees it, reports its run states, and has ended when its
 *    stop returns; with the VM process's poll loop installed it runs the
 *    real-time class's callbacks that other threads add, under their locks.
 */
#include "qor/ui/mksThread.h"

#include "qor/ui/mksThreadConsts.h"
#include "qor/mksCore.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"

#include "misc/hostinfo.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

/* The names of this process's threads as the kernel has them. */
std::vector<std::string>
ThreadNames(void)
{
   std::vector<std::string> names;
   DIR *dir = opendir("/proc/self/task");
   if (dir == nullptr) {
      return names;
   }
   while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') {
         continue;
      }
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      names.push_back(name);
   }
   closedir(dir);
   return names;
}

int
CountNamed(const std::string &name)
{
   int n = 0;
   for (const std::string &s : ThreadNames()) {
      n += s == name;
   }
   return n;
}

TEST(MksThreadTest, RunsAsMksOnEntryOneAndEndsWhenStopped)
{
   /* The test's thread is registered, so the mks thread's end is not the process's. */
   VThread_Init(-1, nullptr);
   static bool syncReady = (UserSync_Init(), true);
   (void)syncReady;
   ASSERT_FALSE(VThread_IsInUse(MKS_THREAD_ID));
   ASSERT_TRUE(MksThread_Start());
   EXPECT_TRUE(VThread_IsInUse(MKS_THREAD_ID));
   uint64_t end = Hostinfo_SystemTimerUs() + 10000000;
   while (MksThread_GetRunState() != MKS_RUN_RUNNING && Hostinfo_SystemTimerUs() < end) {
      usleep(1000);
   }
   EXPECT_EQ(MKS_RUN_RUNNING, MksThread_GetRunState());
   EXPECT_EQ(1, CountNamed(MKS_THREAD_NAME));
   EXPECT_TRUE(Poll_GetClassFlag(QORPOLL_CS_REALTIME));

   /* The stop returns once the thread has ended (how soon is no test's business under load). */
   ASSERT_TRUE(MksThread_Stop());
   EXPECT_EQ(MKS_RUN_STOPPED, MksThread_GetRunState());
   EXPECT_FALSE(VThread_IsInUse(MKS_THREAD_ID));
   /* The thread has ended; the kernel drops its task entry a moment after the end is signalled. */
   end = Hostinfo_SystemTimerUs() + 10000000;
   while (CountNamed(MKS_THREAD_NAME) != 0 && Hostinfo_SystemTimerUs() < end) {
      usleep(1000);
   }
   EXPECT_EQ(0, CountNamed(MKS_THREAD_NAME));

   /* It can run again after a stop. */
   ASSERT_TRUE(MksThread_Start());
   ASSERT_TRUE(MksThread_Stop());
   EXPECT_FALSE(VThread_IsInUse(MKS_THREAD_ID));
}

/* What a real-time callback saw when it ran. */
struct RealTimeCall {
   UserRecMutex *lock = nullptr;
   std::mutex mutex;
   std::condition_variable cv;
   int runs = 0;
   int thread = -1;
   std::string threadName;
   bool ownLockHeld = false;
   bool machineLockHeld = false;
};

void
RecordRealTimeCall(void *data)
{
   auto *c = static_cast<RealTimeCall *>(data);
   char name[16] = "";
   (void)pthread_getname_np(pthread_self(), name, sizeof name);
   std::lock_guard<std::mutex> hold(c->mutex);
   c->runs++;
   c->thread = VThread_GetCurrentId();
   c->threadName = name;
   c->ownLockHeld = UserRecMutex_IsLockedByCaller(c->lock);
   c->machineLockHeld = UserRecMutex_IsLockedByCaller(Main_GetMachineLock());
   c->cv.notify_all();
}

void
NeverCalled(void *data)
{
   static_cast<RealTimeCall *>(data)->runs++;
}

TEST(MksThreadTest, RunsTheRealTimeCallbacksOtherThreadsAddAndStillStopsOnTheFlag)
{
   TempRoot root;
   VThread_Init(-1, nullptr);
   static bool syncReady = (UserSync_Init(), true);
   (void)syncReady;
   /* As at power-on: the VM process's loop, shared by two threads, and the machine lock live. */
   Poll_InitWithImpl(&qorPollImpl);
   Poll_StartMultithreaded();
   Main_SetMachineLockLive(true);
   UserRecMutex own;
   UserRecMutex_Init(&own, 0);
   RealTimeCall call;
   call.lock = &own;
   RealTimeCall far;

   ASSERT_TRUE(MksThread_Start());
   /* A timer an hour away must not hold the stop up, and does not run. */
   ASSERT_EQ(0, Poll_AddRealTimeCallback(POLL_FLAG_REMOVE_AT_POWEROFF, NeverCalled, &far,
                                         POLL_REALTIME, 3600LL * 1000000, nullptr));
   /* Added by a thread that is neither the main thread nor the mks thread. */
   std::thread adder([&] {
      EXPECT_EQ(0, Poll_AddRealTimeCallback(POLL_FLAG_REMOVE_AT_POWEROFF, RecordRealTimeCall,
                                            &call, POLL_REALTIME, 0, &own));
   });
   adder.join();
   {
      std::unique_lock<std::mutex> hold(call.mutex);
      EXPECT_TRUE(call.cv.wait_for(hold, std::chrono::seconds(60), [&] { return call.runs > 0; }));
      EXPECT_EQ(1, call.runs);
      EXPECT_EQ(MKS_THREAD_ID, call.thread);
      EXPECT_EQ(MKS_THREAD_NAME, call.threadName);
      EXPECT_TRUE(call.ownLockHeld);
      EXPECT_TRUE(call.machineLockHeld);
   }
   /* A one-shot is gone once it ran: removing it finds nothing. */
   EXPECT_FALSE(Poll_RemoveRealTimeCallback(POLL_FLAG_REMOVE_AT_POWEROFF, RecordRealTimeCall,
                                            &call, POLL_REALTIME));

   ASSERT_TRUE(MksThread_Stop());
   EXPECT_EQ(MKS_RUN_STOPPED, MksThread_GetRunState());
   EXPECT_FALSE(VThread_IsInUse(MKS_THREAD_ID));
   EXPECT_EQ(0, far.runs);
   EXPECT_TRUE(Poll_RemoveRealTimeCallback(POLL_FLAG_REMOVE_AT_POWEROFF, NeverCalled, &far,
                                           POLL_REALTIME));

   Main_SetMachineLockLive(false);
   Poll_StopMultithreaded();
   Poll_Exit();
   UserRecMutex_Destroy(&own);
}

}  // namespace
