/*
 * restart_test.cpp --
 *
 *    The restart hand-over: the argument vector of a process that was
 *    itself handed over loses its old tail; a real second process that
 *    ends before the driver reports it ready ends the hand-over with a
 *    failure through the stored completion, once, and the machine runs on;
 *    against the scripted test driver, answers of 0 keep the poll going
 *    and the first ready answer suspends the machine once and completes
 *    the hand-over with the driver.
 */
#include "qor/state/restart.h"

#include "qor/driver/driver.h"
#include "qor/qorState.h"
#include "qor/stateSlots.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/state/testHelpers/stateParticipants.h"
#include "qorDriver/fakeDriver.h"
#include "testsupport/logCapture.h"

#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

class RestartTest : public StateFixture {
protected:
   void SetUp() override { SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"); }
};

std::vector<std::string>
Args(char **argv)
{
   std::vector<std::string> out;
   for (; *argv != nullptr; argv++) {
      out.push_back(*argv);
   }
   return out;
}

struct Done {
   int calls = 0;
   std::string text;
};

void
Completion(void *data, int, int, const char *text, void *)
{
   auto *d = static_cast<Done *>(data);
   d->calls++;
   d->text = text;
}

TEST_F(RestartTest, ANewProcessThatEndsBeforeItIsReadyFailsTheHandOver)
{
   /* The vector of a process that was itself handed over: its tail goes. */
   const char *own[] = {QOR_STATE_HELPER,
                        "--wait",
                        "-T",
                        "-s",
                        "qor.handOver.newProcess=TRUE",
                        "-s",
                        "qor.handOver.restartIdentifier=41",
                        "-s",
                        "checkpoint.vmState=/old/machine.pqss",
                        nullptr};
   Restart_BuildArguments(9, const_cast<char **>(own));
   Done done;
   ASSERT_TRUE(Restart_Begin(Completion, &done));
   std::vector<std::string> argv = Args(Restart_GetArguments());
   ASSERT_EQ(argv.size(), 9u);
   EXPECT_EQ(argv[1], "--wait");
   EXPECT_EQ(argv[6].rfind("qor.handOver.restartIdentifier=", 0), 0u);
   EXPECT_NE(argv[6], "qor.handOver.restartIdentifier=41");
   EXPECT_EQ(argv[8], "checkpoint.vmState=" + root_.path("vm/machine.pqss"));
   ASSERT_NE(Restart_GetChildId(), 0u);

   /* The driver never reports it ready (there is none); the child is killed. */
   for (int i = 0; i < 3; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 200000, nullptr);
   }
   EXPECT_EQ(done.calls, 0);
   ASSERT_EQ(kill((pid_t)Restart_GetChildId(), SIGKILL), 0);
   for (int i = 0; i < 100 && done.calls == 0; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 200000, nullptr);
   }
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.text, RESTART_FAILED_TEXT);
   EXPECT_EQ(Restart_GetMode(), RESTART_MODE_NONE);
   /* Nothing more is called. */
   for (int i = 0; i < 3; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 150000, nullptr);
   }
   EXPECT_EQ(done.calls, 1);
}

TEST_F(RestartTest, AMachineTheCoreMarksIsNotHandedOver)
{
   const char *own[] = {QOR_STATE_HELPER, "--wait", nullptr};
   Restart_BuildArguments(2, const_cast<char **>(own));
   Main_SetCoreValues(1, 0);
   Done done;
   EXPECT_FALSE(Restart_Begin(Completion, &done));
   Main_SetCoreValues(0, 0);
   EXPECT_EQ(done.calls, 0);
   /* No state file was prepared and no process started. */
   EXPECT_FALSE(File_PathExists(root_.path("vm/machine.pqss").c_str()));
   EXPECT_EQ(Restart_GetMode(), RESTART_MODE_NONE);
}

TEST_F(RestartTest, TheNewSideReadsTheIdentifierOnce)
{
   Restart_SetMode(RESTART_MODE_NONE);
   EXPECT_TRUE(Restart_ReadHandover());
   EXPECT_FALSE(Restart_IsNewProcess());
   Config_SetLong(57, "%s", RESTART_SETTING);
   EXPECT_TRUE(Restart_ReadHandover());
   EXPECT_TRUE(Restart_IsNewProcess());
   EXPECT_EQ(Restart_GetId(), 57u);
   EXPECT_EQ(Config_GetLong(-1, "%s", RESTART_SETTING), 0);
   Restart_FinishNew();
   EXPECT_EQ(Restart_GetMode(), RESTART_MODE_NONE);
}

/* The driver requests of one code whose input is input (hex of the bytes). */
size_t
CountRequests(const FakeDriver &driver, uint32_t code, const std::string &input)
{
   size_t n = 0;
   for (const DriverRequest &r : driver.Requests()) {
      n += r.code == code && r.inputHex == input ? 1 : 0;
   }
   return n;
}

TEST_F(RestartTest, TheFirstReadyAnswerSuspendsTheMachineOnce)
{
   enum : uint32_t { VERSION = 0x81013F48, INT_PARAM = 0x81014058, BYTE_PARAM = 0x81014054 };
   FakeDriver driver;
   driver.AnswerWord(VERSION, DRIVER_MAIN_VERSION);
   driver.AnswerWord(INT_PARAM, 0);
   driver.AnswerWord(INT_PARAM, 0);
   driver.AnswerWord(INT_PARAM, 7);   /* repeats: the hand-over 7 is ready */
   driver.AnswerWord(BYTE_PARAM, 1);
   ASSERT_TRUE(driver.Start());
   Config_SetBool(true, "host.skipWorkingSetProbe");
   ASSERT_TRUE(Driver_Init());
   ASSERT_TRUE(Checkpoint_Init());
   stateTest::AddDevState();
   LogCapture log(root_.path("config-test.log"));

   const char *own[] = {QOR_STATE_HELPER, "--wait", nullptr};
   Restart_BuildArguments(2, const_cast<char **>(own));
   Done done;
   ASSERT_TRUE(Restart_Begin(Completion, &done));
   ASSERT_NE(Restart_GetChildId(), 0u);
   for (int i = 0; i < 300 && done.calls == 0; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
   }
   ASSERT_EQ(done.calls, 1);
   EXPECT_EQ(done.text, "");
   /* Two answers of 0 polled again; the third suspended, and the poll stopped. */
   for (int i = 0; i < 3; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 150000, nullptr);
   }
   EXPECT_EQ(CountRequests(driver, INT_PARAM, "00000000"), 3u);
   EXPECT_EQ(log.Count("SUSPEND: suspending to"), 1u);
   EXPECT_EQ(log.Count("SUSPEND: the machine is suspended"), 1u);
   EXPECT_TRUE(File_PathExists(root_.path("vm/machine.pqss").c_str()));
   EXPECT_EQ(Restart_GetId(), 7u);
   /* The old side told the driver the identifier and asked for its confirmation. */
   EXPECT_EQ(CountRequests(driver, BYTE_PARAM, "07000000"), 1u);
   EXPECT_EQ(CountRequests(driver, INT_PARAM, "01000000"), 1u);
   EXPECT_TRUE(log.Has("RESTART: the driver confirms the hand-over."));
   EXPECT_EQ(Main_GetStateSlot(2), MAIN_STATE_SLOT2_HANDED_OVER);
   EXPECT_EQ(done.calls, 1);

   pid_t child = (pid_t)Restart_GetChildId();
   (void)kill(child, SIGKILL);
   (void)waitpid(child, nullptr, 0);
   Restart_SetMode(RESTART_MODE_NONE);
}

}  // namespace
