/*
 * restart_test.cpp --
 *
 *    The restart hand-over: the argument vector of a process that was
 *    itself handed over loses its old tail; a real second process that
 *    ends before the driver reports it ready ends the hand-over with a
 *    failure through the stored completion, once, and the machine runs on.
 */
#include "qor/state/restart.h"

#include "qor/state/testHelpers/stateFixture.h"

#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"

#include <gtest/gtest.h>

#include <signal.h>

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

}  // namespace
