/*
 * vthreadVm_test.cpp --
 *
 *    Tests of the VM process's thread-table additions: priorities that
 *    follow counted requests, seen as the thread's nice level in
 *    /proc/self/task/<tid>/stat, the priority range, claims and their
 *    reservation on thread 0, exit functions, stack sizes by kind, and a
 *    started thread that runs under its reserved id.
 */
#include "thread/vthread.h"
#include "thread/vthreadInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/platEvent.h"
#include "platform/platThread.h"

namespace {

/* The nice level of a thread of this process (field 19 of its stat line). */
int
NiceOf(uint32_t tid)
{
   std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
   std::string line;
   std::getline(in, line);
   std::istringstream rest(line.substr(line.rfind(')') + 2));
   std::string field;
   for (int i = 3; i <= 19; i++) {
      rest >> field;
   }
   return std::stoi(field);
}

int
NiceOfPriority(int priority)
{
   switch (priority) {
   case PLAT_THREAD_PRIORITY_ABOVE_NORMAL: return -5;
   case PLAT_THREAD_PRIORITY_HIGHEST: return -10;
   case PLAT_THREAD_PRIORITY_TIME_CRITICAL: return -20;
   default: return 0;
   }
}

/* A thread that waits until it is told to end. */
struct Sleeper {
   PlatHandle stop = PlatEvent_Create(true, false, nullptr);
   VThreadID id = VTHREAD_INVALID_ID;

   Sleeper()
   {
      id = VThread_CreateThread(
         [](void *arg) { PlatWait_One(static_cast<Sleeper *>(arg)->stop, INFINITE); }, this,
         VTHREAD_INVALID_ID, "sleeper");
   }
   ~Sleeper()
   {
      PlatEvent_Set(stop);
      VThread_DestroyThread(id);
      PlatHandle_Close(stop);
   }
};

class VThreadVmTest : public ::testing::Test {
protected:
   void SetUp() override { VThread_Init(-1, nullptr); }
};

TEST_F(VThreadVmTest, PrioritiesFollowTheRequestCounts)
{
   Sleeper s;
   ASSERT_NE(s.id, VTHREAD_INVALID_ID);
   uint32_t tid = VThread_GetNativeId(s.id);
   /* Where the host refuses a raise, the kept value changes and the nice level stays. */
   bool canRaise = setpriority(PRIO_PROCESS, tid, -1) == 0;
   setpriority(PRIO_PROCESS, tid, 0);

   static const struct {
      int32_t busy, high, critical;
      int priority;
   } steps[] = {
      {1, 0, 0, 1},   {-1, 0, 0, 0},  {0, 0, 1, 0},  {1, 0, 0, 15}, {0, 1, 0, 15},
      {0, 0, -1, 2},  {0, -1, 0, 1},  {-1, 0, 0, 0}, {-1, 0, 0, 0}, {1, 0, 0, 0},
      {1, 0, 0, 1},   {-1, 0, 0, 0},
   };
   for (const auto &st : steps) {
      VThread_AddTimes(s.id, st.busy, st.high, st.critical);
      EXPECT_EQ(VThread_GetPriority(s.id), st.priority)
         << st.busy << " " << st.high << " " << st.critical;
      EXPECT_EQ(NiceOf(tid), canRaise ? NiceOfPriority(st.priority) : 0);
   }

   VThread_SetPriorityRange(true, 0, 2);
   VThread_AddTimes(s.id, 1, 0, 1);
   EXPECT_EQ(VThread_GetPriority(s.id), 2);
   EXPECT_EQ(NiceOf(tid), canRaise ? -10 : 0);
   VThread_SetPriorityRange(false, 0, 0);
   VThread_AddTimes(s.id, -1, 0, -1);
   EXPECT_EQ(VThread_GetPriority(s.id), 0);
   EXPECT_EQ(NiceOf(tid), 0);
}

TEST_F(VThreadVmTest, StackSizesByKind)
{
   static const struct {
      int kind;
      size_t bytes;
   } cases[] = {{0, 2097152}, {1, 2097152}, {2, 1048576}, {3, 2097152}, {4, 1048576},
                {9, 1048576}};
   for (const auto &c : cases) {
      EXPECT_EQ(VThread_StackSizeForKind(c.kind), c.bytes) << c.kind;
   }
}

TEST_F(VThreadVmTest, AStartedThreadRunsUnderItsReservedIdBeforeTheStartReturns)
{
   static std::atomic<int> ranAs{-2};
   VThread_Claim(20);
   VThreadStartInfo start = {20, 2, [](void *) { ranAs = VThread_GetCurrentId(); }, nullptr,
                             "started"};
   ASSERT_TRUE(VThread_StartNativeThread(&start));
   EXPECT_NE(VThread_GetNativeId(20), 0u);
   VThread_DestroyThread(20);
   EXPECT_EQ(ranAs.load(), 20);
   VThread_FreeId(20);
}

TEST_F(VThreadVmTest, ExitFunctionAndWatchedFlag)
{
   VThreadEntry *e = VThreadGetEntry(VThread_GetCurrentId());
   VThread_SetExitFunction([](int) {});
   EXPECT_NE(e->exitHook.load(), nullptr);
   EXPECT_DEATH(VThread_SetExitFunction([](int) {}), "NOT_IMPLEMENTED");
   VThread_SetExitFunction(nullptr);
   EXPECT_EQ(e->exitHook.load(), nullptr);

   VThread_SetStateByte(VThread_GetCurrentId(), 1);
   EXPECT_EQ(e->watched.load(), 1);
   VThread_SetStateByte(VThread_GetCurrentId(), 0);
   EXPECT_EQ(e->watched.load(), 0);
}

TEST_F(VThreadVmTest, ClaimingAnIdTwiceStopsTheProcess)
{
   EXPECT_DEATH(
      {
         VThread_Claim(21);
         VThread_Claim(21);
      },
      "NOT_REACHED");
}

TEST_F(VThreadVmTest, ReservationsRunOnThreadZeroOnly)
{
   EXPECT_DEATH(VThread_ReserveIds(1), "NOT_IMPLEMENTED");
   EXPECT_EXIT(
      {
         static std::atomic<int> failures{0};
         VThread_Claim(0);
         VThreadID id = VThread_CreateThread(
            [](void *) {
               VThread_ReserveIds(2);
               VThread_ReserveIds(2);   /* releases 4-5 and claims them again */
               failures += !VThread_IsInUse(4) + !VThread_IsInUse(5) + VThread_IsInUse(6);
               VThread_ReserveIds(1);
               failures += !VThread_IsInUse(4) + VThread_IsInUse(5);
            },
            nullptr, 0, "zero");
         VThread_DestroyThread(id);
         _exit(id == 0 && failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
