/*
 * mksThread_test.cpp --
 *
 *    The mks thread: it runs on thread-table entry 1 under the name "mks"
 *    as the kernel sees it, reports its run states, and has ended when its
 *    stop returns.
 */
#include "qor/host/mksThread.h"

#include "qor/host/hostConst.h"
#include "qor/mksCore.h"
#include "qor/qorPoll.h"

#include "misc/hostinfo.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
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

}  // namespace
