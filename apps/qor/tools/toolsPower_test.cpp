/*
 * toolsPower_test.cpp --
 *
 *    Guest power operations through a system agent double: what the
 *    service sends for each kind, when it refuses, the guest's reports
 *    (slot 17) with the suspend, the warnings and the hard operation after
 *    a second failure, the held power-on request after a reboot, and the
 *    send that times out. The core's operations are a recording double.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/powerReq.h"
#include "qor/testHelpers/powerOpsDouble.h"
#include "qor/tools/toolsInt.h"
#include "qor/toolsListener.h"

#include <string>
#include <vector>

namespace {

// Poll time is counted in microseconds here, so Advance(kSecond) moves the clock by one second.
const int64_t kSecond = 1000000;

// Counting the calls, not just keeping the last result, lets a test tell a done callback that
// never came from one that came twice.
struct Outcome {
   int calls = 0;
   bool success = false;
};

// The data pointer is the Outcome given to PowerReq_New, so that Outcome has to stay alive until
// the request has ended.
void
RecordDone(bool success, void *data)
{
   auto *o = static_cast<Outcome *>(data);
   o->calls++;
   o->success = success;
}

// Runs each test with the core's power operations replaced by the recording double, so a stop,
// reset or suspend shows up as a word in gPowerOps.calls and nothing is really powered off.
class ToolsPowerTest : public ToolsFixture {
protected:
   void SetUp() override
   {
      ToolsFixture::SetUp();
      // The record is global; without this reset, calls made in an earlier test would show up in
      // the next one's expectations.
      gPowerOps = PowerOpsDoubleState();
      old_ = Main_SetPowerOps(&kPowerOpsDouble);
   }
   void TearDown() override
   {
      Main_SetPowerOps(old_);
      ToolsFixture::TearDown();
   }

   ToolsState *T() { return Tools_GetState(); }

   /* Tools of a version, a system agent connected and drained, and the given capability bits. */
   GuestDouble &Ready(uint32_t capability)
   {
      // The version only has to be non-zero here, because Tools_RequestPowerOp refuses a halt,
      // reboot or suspend at version 0.
      Tools_ReportVersion(false, 11 * 1024);
      GuestDouble &agent = Agent(TOOLS_LISTENER_SYSTEM);
      // Whatever the connection itself queued is taken out first; otherwise Next in Run could
      // return that instead of the script command.
      Drain(agent);
      // This replaces the whole state word, so a pending operation or a capability left from
      // before is gone too.
      Tools_SetFlags(TOOLS_SEEN | TOOLS_RUNNING | capability);
      return agent;
   }

   /* Asks for kind and answers the script command with answer; the command text. */
   std::string Run(GuestDouble &agent, int kind, Outcome *outcome, const char *answer)
   {
      // Once accepted, the request belongs to the service: PowerSendDone calls RecordDone and then
      // frees it, so nothing is freed here.
      EXPECT_TRUE(Tools_RequestPowerOp(PowerReq_New(kind, RecordDone, outcome)));
      std::string command = Next(agent);
      agent.Send(answer);
      return command;
   }

   const MainPowerOps *old_ = nullptr;
};

TEST_F(ToolsPowerTest, EachKindSendsItsScriptCommandToTheSystemAgent)
{
   GuestDouble &agent = Ready(TOOLS_FULL_CAP);
   const struct {
      int kind;
      const char *command;
   } cases[] = {
      {POWER_GUEST_HALT, TOOLS_POWER_CMD_HALT},
      {POWER_GUEST_SUSPEND, TOOLS_POWER_CMD_SUSPEND},
   };
   // Both kinds share one agent, which works because the report at the end of each round clears
   // the pending bit that would refuse the next request.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.kind);
      Outcome o;
      EXPECT_EQ(Run(agent, c.kind, &o, GUESTRPC_TCLO_SUCCESS), c.command);
      /* Started: the outcome comes with the report, the operation stays pending. */
      EXPECT_EQ(o.calls, 1);
      // The agent's answer only says that the script was started. PowerSendDone passes that on as
      // success and leaves the pending bit for the report to clear.
      EXPECT_TRUE(o.success);
      EXPECT_TRUE(T()->flags & TOOLS_POWER_PENDING);
      EXPECT_EQ(Get(TOOLS_NODE_BASE "runningStatus"), "scriptExecuting");
      // A report of failure ends the operation as well. The two rounds fail with different kinds,
      // so neither counts as the same script failing twice in a row.
      EXPECT_EQ(Ask(std::string(TOOLS_CMD_POWER_DONE " 0 ") + std::to_string(c.kind)), "1 ");
      EXPECT_FALSE(T()->flags & TOOLS_POWER_PENDING);
   }
}

TEST_F(ToolsPowerTest, RequestsTheToolsCannotCarryOutAreRefusedAndStayTheCallers)
{
   // Each row breaks one condition of Tools_RequestPowerOp and meets those tested before it, so a
   // refusal points at that one check.
   const struct {
      const char *what;
      int32_t version;
      uint32_t flags;
      int kind;
   } cases[] = {
      {"a power operation pending", 11 * 1024,
       TOOLS_RUNNING | TOOLS_FULL_CAP | TOOLS_POWER_PENDING, POWER_GUEST_HALT},
      {"no tools", 0, TOOLS_RUNNING | TOOLS_FULL_CAP, POWER_GUEST_HALT},
      {"not running", 11 * 1024, TOOLS_SEEN | TOOLS_FULL_CAP, POWER_GUEST_REBOOT},
      {"suspend with basic capability", 11 * 1024, TOOLS_RUNNING | TOOLS_BASIC_CAP,
       POWER_GUEST_SUSPEND},
      {"halt without capability", 11 * 1024, TOOLS_RUNNING, POWER_GUEST_HALT},
      {"power-on while one is pending", 11 * 1024, TOOLS_RUNNING | TOOLS_POWER_PENDING,
       POWER_GUEST_POWER_ON},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Tools_ReportVersion(false, c.version);
      Tools_SetFlags(c.flags);
      Outcome o;
      ToolsPowerRequest *req = PowerReq_New(c.kind, RecordDone, &o);
      EXPECT_FALSE(Tools_RequestPowerOp(req));
      EXPECT_EQ(o.calls, 0);
      // This matters most for the reboot row: the checks come before the power-on request is held,
      // so a refused reboot leaves nothing waiting for the agent.
      EXPECT_EQ(T()->heldPower, nullptr);
      // A refused request is neither freed nor called back by the service, so the caller still
      // owns it.
      PowerReq_Free(req);
      Tools_SetFlags(0);
   }
   /* Basic capability is enough for a halt. */
   GuestDouble &agent = Ready(TOOLS_BASIC_CAP);
   Outcome o;
   EXPECT_EQ(Run(agent, POWER_GUEST_HALT, &o, GUESTRPC_TCLO_SUCCESS), TOOLS_POWER_CMD_HALT);
   /* A second soft operation while the first is pending is refused. */
   ToolsPowerRequest *second = PowerReq_New(POWER_GUEST_HALT, nullptr, nullptr);
   // Run answered the command but no report followed, so the halt is still pending at this point.
   EXPECT_FALSE(Tools_RequestPowerOp(second));
   PowerReq_Free(second);
}

TEST_F(ToolsPowerTest, ASoftResetHoldsThePowerOnScriptForTheRebootedSystemAgent)
{
   GuestDouble &agent = Ready(TOOLS_FULL_CAP);
   Outcome o;
   // The power-on request is held before the reboot command is sent, so it is already in place
   // when Run returns.
   EXPECT_EQ(Run(agent, POWER_GUEST_REBOOT, &o, GUESTRPC_TCLO_SUCCESS), TOOLS_POWER_CMD_REBOOT);
   ASSERT_NE(T()->heldPower, nullptr);
   EXPECT_EQ(T()->heldPower->kind, POWER_GUEST_POWER_ON);
   // Kind 2 is the reboot. A successful halt or reboot report moves the ready state to
   // TOOLS_GOING_DOWN; other reports set TOOLS_READY.
   EXPECT_EQ(Ask(TOOLS_CMD_POWER_DONE " 1 2"), "1 ");
   EXPECT_EQ(T()->readyState, TOOLS_GOING_DOWN);
   // The guest restarts itself after a successful script, so the core must not be asked for a
   // reset as well.
   EXPECT_TRUE(gPowerOps.calls.empty());

   /* The rebooted guest's system agent announces itself: the power-on script follows. */
   Tools_OnListenerUp(TOOLS_LISTENER_SYSTEM);
   EXPECT_EQ(Ask(TOOLS_CMD_ANNOUNCE " " TOOLS_LISTENER_SYSTEM), "1 ");
   EXPECT_EQ(T()->heldPower, nullptr);
   std::vector<std::string> sent = Drain(agent);
   ASSERT_FALSE(sent.empty());
   // Only the last message is compared, since the announcement may make the service send other
   // things before the script command.
   EXPECT_EQ(sent.back(), TOOLS_POWER_CMD_POWER_ON);
   // The power-on script is an operation of its own and waits for its own report.
   EXPECT_TRUE(T()->flags & TOOLS_POWER_PENDING);
}

TEST_F(ToolsPowerTest, ASecondFailedSuspendScriptInARowSuspendsWithoutTheGuest)
{
   GuestDouble &agent = Ready(TOOLS_FULL_CAP);
   Outcome o;
   /* Success: the suspend runs from a one-shot callback. */
   Run(agent, POWER_GUEST_SUSPEND, &o, GUESTRPC_TCLO_SUCCESS);
   EXPECT_EQ(Ask(TOOLS_CMD_POWER_DONE " 1 5"), "1 ");
   // The report handler only queues the suspend with a zero delay; it runs when Advance(0) lets
   // the poll loop go round.
   EXPECT_TRUE(gPowerOps.calls.empty());
   Advance(0);
   EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"suspend"}));
   EXPECT_EQ(T()->readyState, TOOLS_READY);

   /* One failure warns; the second in a row suspends. */
   gPowerOps.calls.clear();
   Run(agent, POWER_GUEST_SUSPEND, &o, GUESTRPC_TCLO_SUCCESS);
   {
      LogCapture log = Capture();
      EXPECT_EQ(Ask(TOOLS_CMD_POWER_DONE " 0 5"), "1 ");
      EXPECT_TRUE(log.Has("tools.power.suspendFailed")) << log.Text();
   }
   Advance(0);
   EXPECT_TRUE(gPowerOps.calls.empty());
   // The failed kind is remembered across requests; the next report compares its own kind with it.
   EXPECT_EQ(T()->lastFailedKind, POWER_GUEST_SUSPEND);
   Run(agent, POWER_GUEST_SUSPEND, &o, GUESTRPC_TCLO_SUCCESS);
   {
      LogCapture log = Capture();
      EXPECT_EQ(Ask(TOOLS_CMD_POWER_DONE " 0 5"), "1 ");
      // The second failure takes the other branch: it schedules the suspend instead of warning.
      EXPECT_FALSE(log.Has("tools.power.suspendFailed")) << log.Text();
   }
   Advance(0);
   EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"suspend"}));
   // The memory is cleared after the forced operation, so a further failure would count as a first
   // one and warn again.
   EXPECT_EQ(T()->lastFailedKind, 0);
}

TEST_F(ToolsPowerTest, ASecondFailedHaltOrRebootCarriesTheOperationOutUnlessEveryChangeIsReported)
{
   const struct {
      int kind;
      bool reportAll;
      std::vector<std::string> calls;
   } cases[] = {
      {POWER_GUEST_HALT, false, {"stop"}},
      {POWER_GUEST_REBOOT, false, {"reset"}},
      {POWER_GUEST_HALT, true, {}},
      {POWER_GUEST_SUSPEND, true, {}},
   };
   GuestDouble &agent = Ready(TOOLS_FULL_CAP);
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.kind) + (c.reportAll ? " reporting all" : ""));
      gPowerOps.calls.clear();
      // The rows that report everything end with their kind still remembered; without this reset a
      // later row could start with its first failure already counted as the second.
      T()->lastFailedKind = 0;
      std::string report = std::string(TOOLS_CMD_POWER_DONE " 0 ") + std::to_string(c.kind);
      int warnings = 0;
      for (int i = 0; i < 2; i++) {
         uint32_t reportAll = c.reportAll ? (uint32_t)TOOLS_REPORT_ALL : 0u;
         // The flags are written anew in each pass, which also drops a pending bit before the next
         // request is made.
         Tools_SetFlags(TOOLS_SEEN | TOOLS_RUNNING | TOOLS_FULL_CAP | reportAll);
         Outcome o;
         Run(agent, c.kind, &o, GUESTRPC_TCLO_SUCCESS);
         Drain(agent);   /* the power-on script a reboot holds is not sent here */
         // A new capture for each pass keeps the first pass's warning from being counted again in
         // the second.
         LogCapture log = Capture();
         EXPECT_EQ(Ask(report), "1 ");
         warnings += log.Has("failed; the operation was not carried out") ? 1 : 0;
      }
      // Gives a wrongly scheduled suspend the chance to run, so the empty list expected in the
      // last row means something.
      Advance(0);
      EXPECT_EQ(gPowerOps.calls, c.calls);
      // With TOOLS_REPORT_ALL both failures warn, which makes 2. Without it the first warns and
      // the second carries out the operation, which makes 1.
      EXPECT_EQ(warnings, c.reportAll ? 2 : 1);
   }
}

TEST_F(ToolsPowerTest, ARefusedOrUnansweredScriptCommandEndsThePendingOperation)
{
   GuestDouble &agent = Ready(TOOLS_FULL_CAP);
   // Starting from TOOLS_GOING_DOWN makes the later check for TOOLS_READY show that the failed
   // send itself put the state back.
   Tools_SetReadyState(TOOLS_GOING_DOWN);
   /* The guest refuses the command. */
   Outcome refused;
   Run(agent, POWER_GUEST_HALT, &refused, GUESTRPC_TCLO_FAILURE);
   EXPECT_EQ(refused.calls, 1);
   EXPECT_FALSE(refused.success);
   EXPECT_FALSE(T()->flags & TOOLS_POWER_PENDING);
   EXPECT_EQ(T()->readyState, TOOLS_READY);

   /* The command times out. */
   Tools_SetReadyState(TOOLS_GOING_DOWN);
   Outcome timedOut;
   ASSERT_TRUE(Tools_RequestPowerOp(PowerReq_New(POWER_GUEST_SUSPEND, RecordDone, &timedOut)));
   EXPECT_EQ(Next(agent), TOOLS_POWER_CMD_SUSPEND);
   /* The system agent's heartbeat goes on (its silence would end the pending operation). */
   for (int i = 0; i < 29; i++) {
      Tools_OnHeartbeat();
      Advance(kSecond);
   }
   // After 29 seconds the send must still be waiting; the 2 seconds that follow bring the total to
   // 31, by which time it must have timed out.
   EXPECT_EQ(timedOut.calls, 0);
   EXPECT_TRUE(T()->flags & TOOLS_POWER_PENDING);
   Tools_OnHeartbeat();
   Advance(2 * kSecond);
   EXPECT_EQ(timedOut.calls, 1);
   EXPECT_FALSE(timedOut.success);
   EXPECT_FALSE(T()->flags & TOOLS_POWER_PENDING);
   EXPECT_EQ(T()->readyState, TOOLS_READY);
}

TEST_F(ToolsPowerTest, TheGuestsReportIsCheckedBeforeItCounts)
{
   // The rows follow the order of the handler's checks: missing argument, first integer, second
   // integer, range of the kind (0 and 6 lie just outside 1 to 5), then whether anything is
   // pending.
   const struct {
      const char *report;
      const char *reply;
   } cases[] = {
      {TOOLS_CMD_POWER_DONE, "0 " TOOLS_TEXT_MISSING_ARGUMENT},
      {TOOLS_CMD_POWER_DONE " x 5", "0 " TOOLS_TEXT_INVALID_INTEGER},
      {TOOLS_CMD_POWER_DONE " 1 x", "0 " TOOLS_TEXT_INVALID_SECOND},
      {TOOLS_CMD_POWER_DONE " 1 6", "0 " TOOLS_TEXT_POWER_BAD_KIND},
      {TOOLS_CMD_POWER_DONE " 1 0", "0 " TOOLS_TEXT_POWER_BAD_KIND},
      {TOOLS_CMD_POWER_DONE " 1 5", "0 " TOOLS_TEXT_POWER_NOTHING_PENDING},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.report);
      EXPECT_EQ(Ask(c.report), c.reply);
   }
   Advance(0);
   // The well-formed " 1 5" row would schedule a suspend if it were believed without a pending
   // operation.
   EXPECT_TRUE(gPowerOps.calls.empty());
}

}  // namespace
