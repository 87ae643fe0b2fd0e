/*
 * mksThread.cpp --
 *
 *    The mks thread (see mksThread.h).
 */
#include "qor/ui/mksThread.h"

#include "qor/ui/mksThreadConsts.h"
#include "qor/mksCore.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "qor/sound.h"
#include "qor/sharedState.h"
#include "qor/ui/uiForward.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"

#include <atomic>
#include <pthread.h>

namespace {

/* 4 bytes, aligned: the wait sleeps on it and the stop wakes it. */
alignas(4) volatile int32_t gStop;
bool gPeriodic;

std::atomic<int32_t> *
RunState(void)
{
   static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
   return static_cast<std::atomic<int32_t> *>(
      SharedState_Get(MKS_SHARED_RECORD, sizeof(std::atomic<int32_t>)));
}

void
SetRunState(int32_t state)
{
   std::atomic<int32_t> *word = RunState();
   if (word != nullptr) {
      word->store(state);
   }
}

void
OnHook(int)
{
   Main_OnThreadHook(1, 1);
}

void
MksBody(void *)
{
   /* The kernel's name too, so that tools and /proc show the thread as the table does. */
   (void)pthread_setname_np(pthread_self(), MKS_THREAD_NAME);
   Log_Message("MKS: the thread starts.\n");
   VThread_SetExitFunction(OnHook);
   gPeriodic = Poll_IsInitialized() &&
               Poll_AddCallback(PollClassSet_Singleton(QORPOLL_CS_REALTIME), POLL_FLAG_PERIODIC,
                                VThread_WatchTick, nullptr, POLL_REALTIME, MKS_PERIOD_US,
                                nullptr) == 0;
   int32_t priority = Config_GetLong(0, "%s", MKS_SETTING_PRIORITY);
   if (priority != 0) {
      VThread_SetPriority(VThread_GetCurrentId(), priority);
   }
   SetRunState(MKS_RUN_RUNNING);
   Sound_OnThreadStart(2, 1);
   Poll_SetClassFlag(QORPOLL_CS_REALTIME, true);

   while (__atomic_load_n(&gStop, __ATOMIC_ACQUIRE) == 0) {
      Main_SetStateLock(true);
      Mks_InputPass();
      Main_SetStateLock(false);
      /*
       * The wait runs the real-time class's due callbacks (this thread is
       * the one that polls it) and ends at once when the stop is set.
       */
      (void)QorPoll_WaitForChange(QORPOLL_CS_REALTIME, &gStop, sizeof gStop);
   }

   Main_MksThreadEnd();
   Main_SetGlobalLock(true);
   Main_MksInputFinish();
   Main_SetGlobalLock(false);
   SetRunState(MKS_RUN_STOPPED);
   if (gPeriodic) {
      (void)Poll_RemoveCallback(PollClassSet_Singleton(QORPOLL_CS_REALTIME), POLL_FLAG_PERIODIC,
                                VThread_WatchTick, nullptr, POLL_REALTIME);
      gPeriodic = false;
   }
   VThread_SetExitFunction(nullptr);
   Log_Message("MKS: the thread ends.\n");
}

}  // namespace

bool
MksThread_Start(void)
{
   __atomic_store_n(&gStop, 0, __ATOMIC_RELEASE);
   SetRunState(MKS_RUN_STARTING);
   VThread_Claim(MKS_THREAD_ID);
   if (VThread_CreateThread(MksBody, nullptr, MKS_THREAD_ID, MKS_THREAD_NAME) !=
       MKS_THREAD_ID) {
      Log_Warning("MKS: the thread could not be started.\n");
      VThread_FreeId(MKS_THREAD_ID);
      return false;
   }
   VThread_SetStateByte(MKS_THREAD_ID, 1);
   return true;
}

bool
MksThread_Stop(void)
{
   __atomic_store_n(&gStop, 1, __ATOMIC_RELEASE);
   QorPoll_NotifyChange(QORPOLL_CS_REALTIME, &gStop);
   VThread_DestroyThread(MKS_THREAD_ID);
   VThread_FreeId(MKS_THREAD_ID);
   return true;
}

int32_t
MksThread_GetRunState(void)
{
   std::atomic<int32_t> *word = RunState();
   return word != nullptr ? word->load() : 0;
}
