/*
 * sessionWindow_test.cpp --
 *
 *    The VM process's hidden session window on its own thread: a logoff
 *    only answers, a shutdown stops the machine and waits only with the
 *    shutdown-wait setting on, and stopping the window ends that wait at
 *    once; a resume queues the core's resume handler only while the
 *    machine runs; the window's timer runs the thread table's check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "log/log.h"
#include "platform/platInput.h"
#include "platform/platSession.h"
#include "pollDefault/poll.h"
#include "qor/hostio/hostioConsts.h"
#include "qor/hostio/namedHandler.h"
#include "qor/hostio/sessionWindow.h"
#include "qor/qorPoll.h"
#include "qor/qorRunState.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"

namespace {

std::atomic<int> stops{0};
std::atomic<int> stopKind{0};
std::atomic<int> checks{0};
std::atomic<int> resumes{0};

bool
RecordStop(int kind)
{
   stopKind = kind;
   stops++;
   return true;
}

void
RecordCheck(void)
{
   checks++;
}

void
RecordResume(void)
{
   resumes++;
}

const SessionWindowOps kOps = {RecordStop, RecordCheck};

class SessionWindowTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      UserSync_Init();
      Poll_InitWithImpl(&qorPollImpl);
      Poll_StartMultithreaded();
      stops = 0;
      stopKind = 0;
      checks = 0;
      resumes = 0;
      SessionWindow_SetOps(&kOps);
      NamedHandler_SetHandler(NAMEDHANDLER_RESUME, RecordResume);
   }
   void TearDown() override
   {
      SessionWindow_Stop();
      SessionWindow_SetOps(nullptr);
      NamedHandler_SetHandler(NAMEDHANDLER_RESUME, nullptr);
      Main_ReplaceVMMain(saved_);
      Poll_StopMultithreaded();
      Poll_Exit();
      ConfigFixture::TearDown();
   }
   void Load(bool shutdownWait)
   {
      WriteQor(std::string("config.version = \"8\"\n") + SESSIONWIN_SETTING_SHUTDOWN_WAIT +
               " = \"" + (shutdownWait ? "TRUE" : "FALSE") + "\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }
   void StartWindow()
   {
      ASSERT_TRUE(SessionWindow_Start());
      ASSERT_NE(SessionWindow_GetWindow(), 0u);
   }
   void Machine(int runState)
   {
      vm_.runState = runState;
      saved_ = Main_ReplaceVMMain(&vm_);
   }

   VMMain vm_{};
   VMMain *saved_ = nullptr;
};

TEST_F(SessionWindowTest, OnlyAShutdownWithTheSettingOnStopsTheMachineAndWaits)
{
   struct Case {
      const char *what;
      bool setting;
      intptr_t lParam;
   } cases[] = {
      {"a logoff, the setting on", true, 1},
      {"a logoff, the setting off", false, 1},
      {"a shutdown, the setting off", false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Load(c.setting);
      StartWindow();
      PlatHwnd w = SessionWindow_GetWindow();
      EXPECT_EQ(PlatWnd_Send(w, WM_QUERYENDSESSION, 0, 0), 1);
      EXPECT_EQ(PlatWnd_Send(w, WM_ENDSESSION, 1, c.lParam), 1);   // answered: no wait ran
      EXPECT_EQ(stops.load(), 0);
      EXPECT_FALSE(SessionWindow_IsWaiting());
      SessionWindow_Stop();
      EXPECT_EQ(SessionWindow_GetWindow(), 0u);
      Config_Exit();
   }
}

TEST_F(SessionWindowTest, AShutdownWaitAsksForAStopAndEndsAtOnceWhenTheWindowStops)
{
   Load(true);
   StartWindow();
   LogCapture log(Log_GetFileName());
   ASSERT_TRUE(PlatWnd_Post(SessionWindow_GetWindow(), WM_ENDSESSION, 1, 0));
   ASSERT_TRUE(TestSupport_PollUntil([] { return SessionWindow_IsWaiting() && stops == 1; }));
   EXPECT_EQ(stopKind.load(), 1);
   EXPECT_TRUE(log.Has(SESSIONWIN_STOP_MESSAGE));

   SessionWindow_Stop();   // signals the event: the wait ends with it, not after 120 s
   EXPECT_FALSE(SessionWindow_IsWaiting());
   EXPECT_EQ(SessionWindow_GetWindow(), 0u);
   EXPECT_TRUE(log.Has("the shutdown wait ended (0)"));
   EXPECT_TRUE(log.Has("the window thread ends"));
}

TEST_F(SessionWindowTest, AResumeQueuesTheCoreHandlerOnlyWhileTheMachineRuns)
{
   Load(false);
   StartWindow();
   PlatHwnd w = SessionWindow_GetWindow();
   LogCapture log(Log_GetFileName());

   EXPECT_EQ(PlatWnd_Send(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);   // no machine
   EXPECT_FALSE(NamedHandler_IsPending(NAMEDHANDLER_RESUME));

   Machine(MAIN_RUN_POWERED_OFF);
   EXPECT_EQ(PlatWnd_Send(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);
   EXPECT_FALSE(NamedHandler_IsPending(NAMEDHANDLER_RESUME));
   EXPECT_EQ(log.Count("nothing to resume"), 2u);

   vm_.runState = MAIN_RUN_RUNNING;
   EXPECT_EQ(PlatWnd_Send(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);
   EXPECT_TRUE(NamedHandler_IsPending(NAMEDHANDLER_RESUME));
   EXPECT_EQ(PlatWnd_Send(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);   // queued once
   EXPECT_EQ(resumes.load(), 0);   // it runs from the poll loop, not on the window thread
   ASSERT_TRUE(TestSupport_PollUntil([] { return resumes > 0; }));
   Poll_LoopOnce(0, 0, nullptr);
   EXPECT_EQ(resumes.load(), 1);
   EXPECT_FALSE(NamedHandler_IsPending(NAMEDHANDLER_RESUME));

   /* A suspend only logs and takes the default procedure's answer. */
   EXPECT_EQ(PlatWnd_Send(w, WM_POWERBROADCAST, PBT_APMSUSPEND, 0),
             PlatWnd_DefProc(w, WM_POWERBROADCAST, PBT_APMSUSPEND, 0));
   EXPECT_TRUE(log.Has("about to sleep"));
   EXPECT_EQ(resumes.load(), 1);
}

TEST_F(SessionWindowTest, TheWindowsTimerRunsTheThreadTablesCheck)
{
   Load(false);
   StartWindow();
   ASSERT_TRUE(TestSupport_PollUntil([] { return checks >= 2; }));   // once a second
   EXPECT_EQ(PlatWnd_Send(SessionWindow_GetWindow(), WM_TIMER, SESSIONWIN_TIMER_ID, 0), 1);
   EXPECT_GE(checks.load(), 3);
}

}  // namespace
