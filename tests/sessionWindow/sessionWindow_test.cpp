/*
 * sessionWindow_test.cpp --
 *
 *    The VM process's hidden session window on its own thread: a logoff
 *    only answers, a shutdown stops the machine and waits only with the
 *    shutdown-wait setting on, and stopping the window ends that wait at
 *    once, and so does the power-off of the machine that the window's own
 *    stop request stops; a resume queues the core's resume handler only while the
 *    machine runs; the window's timer runs the thread table's check; the
 *    login manager's signals on a private system bus (one bus daemon for
 *    the program) reach the window, another client's never do, not even
 *    when it addresses them to the listener's own connection.
 */
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "log/log.h"
#include "platform/platInput.h"
#include "platform/platSession.h"
#include "pollDefault/poll.h"
#include "qor/sessionWindow/sessionConsts.h"
#include "qor/namedHandler.h"
#include "qor/sessionWindow/sessionWindow.h"
#include "qor/startup/moduleTable.h"
#include "qor/poll/qorPoll.h"
#include "qor/startup/qorRunLoop.h"
#include "qor/qorRunState.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"
#include "testsupport/tempRoot.h"
#include "testsupport/terminal.h"

namespace {

/*
 * The private system bus: one daemon for the whole program, named by
 * DBUS_SYSTEM_BUS_ADDRESS, so every window of the program listens there
 * and never on the host's bus.
 */
class PrivateBus : public ::testing::Environment {
public:
   void SetUp() override
   {
      root_ = std::make_unique<TempRoot>();
      std::string config = root_->path("bus.conf");
      ASSERT_TRUE(TestSupport_WriteFile(
         config,
         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type>\n"
         "<listen>unix:dir=" + root_->path() + "</listen>\n"
         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow send_type=\"signal\"/>"
         "<allow receive_type=\"signal\"/><allow receive_sender=\"*\"/></policy></busconfig>\n"));
      daemon_ = std::make_unique<Terminal>(std::vector<std::string>{
         "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1",
         "--nopidfile", "--nosyslog"});
      ASSERT_TRUE(daemon_->ReadUntil(",guid=", 60)) << daemon_->text;
      ASSERT_TRUE(daemon_->ReadUntil("\n", 60));
      std::string line = daemon_->text.substr(daemon_->text.find("unix:"));
      address = line.substr(0, line.find_first_of("\r\n"));
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
   }
   void TearDown() override
   {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      daemon_.reset();
      root_.reset();
   }
   static std::string address;

private:
   std::unique_ptr<TempRoot> root_;
   std::unique_ptr<Terminal> daemon_;
};
std::string PrivateBus::address;
auto *const privateBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

/* A client of the private bus; with own, the login manager's name's owner. */
class BusPeer {
public:
   explicit BusPeer(bool own)
   {
      DBusError error;
      dbus_error_init(&error);
      conn_ = dbus_connection_open_private(PrivateBus::address.c_str(), &error);
      if (conn_ != nullptr) {
         dbus_connection_set_exit_on_disconnect(conn_, FALSE);
         registered = dbus_bus_register(conn_, &error);
      }
      if (registered && own) {
         owner = dbus_bus_request_name(conn_, SESSIONNOTICE_BUS_NAME, DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                       &error) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
      }
      dbus_error_free(&error);
   }
   ~BusPeer()
   {
      if (conn_ != nullptr) {
         dbus_connection_close(conn_);
         dbus_connection_unref(conn_);
      }
   }
   BusPeer(const BusPeer &) = delete;
   BusPeer &operator=(const BusPeer &) = delete;

   bool Emit(const char *member, bool value)
   {
      DBusMessage *m = dbus_message_new_signal(SESSIONNOTICE_PATH, SESSIONNOTICE_INTERFACE, member);
      dbus_bool_t flag = value ? TRUE : FALSE;
      bool ok = m != nullptr && dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &flag,
                                                         DBUS_TYPE_INVALID) &&
                dbus_connection_send(conn_, m, nullptr);
      if (m != nullptr) {
         dbus_message_unref(m);
      }
      dbus_connection_flush(conn_);
      return ok;
   }

   /*
    * The signal addressed to every other client of the bus by its unique
    * name, as a unicast the match rules do not filter; false when the bus
    * named no other client.
    */
   bool EmitToEveryone(const char *member, bool value)
   {
      DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                       DBUS_INTERFACE_DBUS, "ListNames");
      DBusError error;
      dbus_error_init(&error);
      DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, call, 5000, &error);
      dbus_message_unref(call);
      char **names = nullptr;
      int count = 0;
      bool listed = reply != nullptr &&
                    dbus_message_get_args(reply, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names,
                                          &count, DBUS_TYPE_INVALID);
      const char *self = dbus_bus_get_unique_name(conn_);
      int sent = 0;
      for (int i = 0; listed && i < count; i++) {
         if (names[i][0] != ':' || strcmp(names[i], self) == 0) {
            continue;
         }
         DBusMessage *m =
            dbus_message_new_signal(SESSIONNOTICE_PATH, SESSIONNOTICE_INTERFACE, member);
         dbus_bool_t flag = value ? TRUE : FALSE;
         if (m != nullptr && dbus_message_set_destination(m, names[i]) &&
             dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &flag, DBUS_TYPE_INVALID) &&
             dbus_connection_send(conn_, m, nullptr)) {
            sent++;
         }
         if (m != nullptr) {
            dbus_message_unref(m);
         }
      }
      if (names != nullptr) {
         dbus_free_string_array(names);
      }
      if (reply != nullptr) {
         dbus_message_unref(reply);
      }
      dbus_error_free(&error);
      dbus_connection_flush(conn_);
      return sent > 0;
   }

   /* A call the bus answers: what this client sent before it has been routed. */
   bool RoundTrip()
   {
      DBusError error;
      dbus_error_init(&error);
      (void)dbus_bus_name_has_owner(conn_, SESSIONNOTICE_BUS_NAME, &error);
      bool ok = !dbus_error_is_set(&error);
      dbus_error_free(&error);
      return ok;
   }

   bool registered = false;
   bool owner = false;

private:
   DBusConnection *conn_ = nullptr;
};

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

TEST_F(SessionWindowTest, TheLoginManagersSignalsOnTheBusReachTheWindow)
{
   Load(true);
   LogCapture log(Log_GetFileName());
   StartWindow();
   ASSERT_TRUE(log.Has("SessionNotices: listening on the system bus")) << log.Text();

   BusPeer intruder(false);
   ASSERT_TRUE(intruder.registered);
   ASSERT_TRUE(intruder.Emit(SESSIONNOTICE_SLEEP, true));
   ASSERT_TRUE(intruder.Emit(SESSIONNOTICE_SHUTDOWN, true));
   ASSERT_TRUE(intruder.RoundTrip());   // the bus has routed both before the owner's come

   BusPeer login(true);
   ASSERT_TRUE(login.owner);
   ASSERT_TRUE(login.Emit(SESSIONNOTICE_SLEEP, true));
   ASSERT_TRUE(login.Emit(SESSIONNOTICE_SLEEP, false));
   ASSERT_TRUE(login.Emit(SESSIONNOTICE_SHUTDOWN, false));   // cancelled: nothing
   ASSERT_TRUE(login.Emit(SESSIONNOTICE_SHUTDOWN, true));

   /* The shutdown arrived as WM_ENDSESSION: the setting is on, so the window waits. */
   ASSERT_TRUE(TestSupport_PollUntil([] { return stops == 1 && SessionWindow_IsWaiting(); }));
   EXPECT_EQ(stopKind.load(), 1);
   EXPECT_EQ(log.Count("SessionWindow: the host is about to sleep"), 1u);
   EXPECT_EQ(log.Count("SessionWindow: the host resumed"), 1u);

   SessionWindow_Stop();
   EXPECT_EQ(stops.load(), 1);
   EXPECT_TRUE(log.Has("the shutdown wait ended (0)"));
}

TEST_F(SessionWindowTest, AnotherClientsSignalsAddressedToTheListenerAreRefused)
{
   Load(true);
   LogCapture log(Log_GetFileName());
   StartWindow();
   ASSERT_TRUE(log.Has("SessionNotices: listening on the system bus")) << log.Text();

   /* Another client, the login manager's name owned or not, speaks to the listener directly. */
   BusPeer login(true);
   ASSERT_TRUE(login.owner);
   BusPeer intruder(false);
   ASSERT_TRUE(intruder.registered);
   ASSERT_TRUE(intruder.EmitToEveryone(SESSIONNOTICE_SHUTDOWN, true));
   ASSERT_TRUE(intruder.EmitToEveryone(SESSIONNOTICE_SLEEP, true));
   ASSERT_TRUE(intruder.RoundTrip());   // routed before the owner's signal below

   /* The owner's resume comes after them: once it is heard, theirs were read. */
   ASSERT_TRUE(login.Emit(SESSIONNOTICE_SLEEP, false));
   ASSERT_TRUE(
      TestSupport_PollUntil([&] { return log.Count("SessionWindow: the host resumed") == 1; }))
      << log.Text();
   EXPECT_EQ(stops.load(), 0);
   EXPECT_FALSE(SessionWindow_IsWaiting());
   EXPECT_EQ(log.Count("SessionWindow: the host is about to sleep"), 0u) << log.Text();
   EXPECT_FALSE(log.Has("SessionNotices: the host is shutting down")) << log.Text();
}

TEST_F(SessionWindowTest, TheShutdownWaitEndsWhenTheStoppedMachinePowersOff)
{
   /* The core's own stop: with no user interface attached the machine stops itself. */
   const SessionWindowOps ops = {nullptr, RecordCheck};
   SessionWindow_SetOps(&ops);
   Load(true);
   PowerOnModule table[] = {
      {"sessionWindow", SessionWindow_PowerOn, SessionWindow_Stop},
      {"", nullptr, nullptr},
   };
   struct TableBack {
      PowerOnModule *previous;
      ~TableBack() { ModuleTable_ReplacePowerOn(previous); }
   } tableBack{ModuleTable_ReplacePowerOn(table)};
   LogCapture log(Log_GetFileName());
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn()) << log.Text();
   PlatHwnd w = SessionWindow_GetWindow();
   ASSERT_NE(w, 0u);

   Main_GetVMMain()->runState = MAIN_RUN_RUNNING;   // as the run-state loop leaves it

   /* The stop request runs from this thread's poll loop, the main one. */
   ASSERT_TRUE(PlatWnd_Post(w, WM_ENDSESSION, 1, 0));
   ASSERT_TRUE(TestSupport_PollUntil(
      [] { return SessionWindow_IsWaiting() && Main_GetVMMain()->runState != MAIN_RUN_RUNNING; }));
   EXPECT_EQ(Main_GetVMMain()->runState, MAIN_RUN_POWER_OFF);
   EXPECT_TRUE(log.Has("without its user interface")) << log.Text();

   Main_PowerOffAndAct();   // the teardown stops the window: the wait ends, not after 120 s
   EXPECT_FALSE(Main_IsPoweredOn());
   EXPECT_FALSE(SessionWindow_IsWaiting());
   EXPECT_EQ(SessionWindow_GetWindow(), 0u);
   EXPECT_TRUE(log.Has("the shutdown wait ended (0)")) << log.Text();
   EXPECT_FALSE(log.Has("refused the stop"));
}

}  // namespace
