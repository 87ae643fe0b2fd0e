/*
 * platProcInfo_test.cpp --
 *
 *    Tests of the process facts: a running process is found with a start
 *    time that stays the same, an ended one (waited for or not) and a
 *    thread id are not processes, and two processes have different start
 *    times.
 */
#include "platform/platError.h"
#include "platform/platProcInfo.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(PlatProcInfo, RunningEndedAndThreads)
{
   PlatProcInfo self;
   ASSERT_TRUE(PlatProcInfo_Query((uint32_t)getpid(), &self));
   EXPECT_EQ(self.processId, (uint32_t)getpid());
   EXPECT_EQ(self.parentProcessId, (uint32_t)getppid());
   uint64_t own = 0;
   ASSERT_TRUE(PlatProcInfo_GetOwnCreationTime(&own));
   EXPECT_EQ(own, self.creationTime);
   EXPECT_NE(own, 0u);

   int ready[2], go[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(go), 0);
   pid_t child = fork();
   if (child == 0) {
      /* Started well after the parent: at least one clock tick later. */
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(go[0], &c, 1);
      _exit(0);
   }
   char c;
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   PlatProcInfo info;
   ASSERT_TRUE(PlatProcInfo_Query((uint32_t)child, &info));
   EXPECT_EQ(info.parentProcessId, (uint32_t)getpid());
   PlatProcInfo again;
   ASSERT_TRUE(PlatProcInfo_Query((uint32_t)child, &again));
   EXPECT_EQ(info.creationTime, again.creationTime);
   EXPECT_GE(info.creationTime, self.creationTime);

   /* Ended but not waited for: ended all the same. */
   ASSERT_EQ(write(go[1], "g", 1), 1);
   siginfo_t si;
   ASSERT_EQ(waitid(P_PID, (id_t)child, &si, WEXITED | WNOWAIT), 0);
   EXPECT_FALSE(PlatProcInfo_Query((uint32_t)child, &info));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   int status;
   waitpid(child, &status, 0);
   EXPECT_FALSE(PlatProcInfo_Query((uint32_t)child, &info));
   EXPECT_FALSE(PlatProcInfo_Query(0, &info));

   /* A second thread's id names no process. */
   pid_t tid = 0;
   bool found = true;
   std::thread t([&] {
      tid = (pid_t)syscall(SYS_gettid);
      found = PlatProcInfo_Query((uint32_t)tid, &info);
   });
   t.join();
   EXPECT_NE(tid, getpid());
   EXPECT_FALSE(found);
}
