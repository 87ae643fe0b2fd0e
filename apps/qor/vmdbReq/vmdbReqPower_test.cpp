/*
 * vmdbReqPower_test.cpp --
 *
 *    Power-state requests from a VMDB peer in a second process (toolsPeer
 *    over the machine's pipe) against a recording double of the core's
 *    power operations: what each request asks of the core, and the
 *    answer the peer reads back in the element; the wait of a soft
 *    operation; a request held back while another is pending.
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/powerReq.h"
#include "qor/testHelpers/powerOpsDouble.h"
#include "qor/vmdbReq/vmdbReqPower.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"

#include <string>
#include <vector>

namespace {

// Poll times and request time-outs are in microseconds.
const int64_t kSecond = 1000000;

// Runs the real request callbacks with two ends under control: requests come from the peer process
// through Request, and the core is a double that records its calls in gPowerOps. A request the
// double leaves open stays pending until CoreAnswers or a wait's end finishes it.
class VmdbReqPowerTest : public ToolsPeerFixture {
protected:
   // The double goes in before the callbacks are registered, so that no request can reach the real
   // core operations.
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      old_ = Main_SetPowerOps(&kPowerOpsDouble);
      ASSERT_TRUE(VmdbReq_RegisterRequestCallbacks());
      // The peer reports itself before the first command is sent to it.
      ASSERT_EQ(Line(), "ready");
   }
   // Undoes SetUp in reverse order. The setting is dropped because a soft power-off may have left
   // it true, which would change the next test's path through PowerOff.
   void TearDown() override
   {
      VmdbReq_UnregisterRequestCallbacks();
      Main_SetPowerOps(old_);
      Config_Unset(VMDBREQ_SETTING_SOFT_POWER_OFF);
      ToolsPeerFixture::TearDown();
   }

   // The defaults describe a machine without full tools capability whose core accepts operations.
   // Run state 1 is not the power-off state, so a hard power-off fails unless the case sets 4.
   // Slot 1 at 0 means neither a resume nor a handed-over machine.
   struct Core {
      bool fullCap = false;
      bool guestAccepts = true;
      bool powerOpAccepted = true;
      int runState = 1;
      int slot1 = 0;
   };

   void SetCore(const char *current, const Core &core)
   {
      // Starts from a fresh double, which also empties the list of recorded calls.
      gPowerOps = PowerOpsDoubleState();
      gPowerOps.guestAccepts = core.guestAccepts;
      gPowerOps.powerOpAccepted = core.powerOpAccepted;
      gPowerOps.runState = core.runState;
      gPowerOps.slot1 = core.slot1;
      // These two nodes are what the request code reads from the tree to decide: the present state
      // and the tools' capability.
      ASSERT_EQ(0, Vmdb_Set(client_, VMDBREQ_PATH_EXEC_VAL, current));
      ASSERT_EQ(0, Vmdb_SetBool(client_, VMDBREQ_PATH_TOOLS_FULL_CAP, core.fullCap));
   }

   /* The peer writes a request; the element's path in the peer's namespace. */
   std::string Request(const char *wanted, bool reset, const char *soft, int32_t timeoutUs,
                       bool startPaused = false)
   {
      // The fields are the state, reset, startPaused, soft option and time-out. A hard reset, for
      // example, is sent as "request poweredOff 1 0 hard 0".
      std::string line = Say(std::string("request ") + wanted + (reset ? " 1" : " 0") +
                             (startPaused ? " 1 " : " 0 ") + soft + " " +
                             std::to_string(timeoutUs));
      // The reply is "req " followed by the element's path, and the path is returned without those
      // four characters.
      EXPECT_EQ(line.rfind("req ", 0), 0u) << line;
      return line.size() > 4 ? line.substr(4) : "";
   }


   /* The core answers the request it was left (it reached the state). */
   static void CoreAnswers()
   {
      // Without a pending request there would be no path to answer, so the helper stops here.
      ASSERT_NE(VmVmdb_GetPendingRequest(), nullptr);
      EXPECT_EQ(0, VmVmdb_FinishRequest(VmVmdb_GetPendingRequest(), VMDB_S_OK, true));
   }

   const MainPowerOps *old_ = nullptr;
};

// Walks the branches of Dispatch and checks the recorded calls in order. Two entries such as
// {"guest2", "reset"} mean that the guest was asked, refused, and the hard form followed.
TEST_F(VmdbReqPowerTest, EachRequestReachesTheCoreAndIsAnsweredInItsElement)
{
   struct Case {
      const char *what;
      const char *current;
      const char *wanted;
      bool reset;
      const char *soft;
      int32_t timeoutUs;
      Core core;
      std::vector<std::string> calls;
      const char *status;     /* "progress": left to the core */
      const char *errorId;
   };
   // The numbers after "guest" are the kinds: 1 halt, 2 reboot, 3 power-on, 4 resume, 5 suspend.
   // In "soft resume the guest refuses", slot 1 at 1875 selects guest4, the refusal leads to
   // powerOn, and the request stays with the core. In "power-off the core cannot start", the run
   // state stays 1 after stop, which gives error -1.
   const Case cases[] = {
      {"equal state", "poweredOn", "poweredOn", false, "soft", 0, {}, {}, "done", ""},
      {"hard reset", "poweredOn", "poweredOff", true, "hard", 0, {.fullCap = true}, {"reset"},
       "progress", ""},
      {"reset of an equal state", "poweredOff", "poweredOff", true, "hard", 0, {}, {"reset"},
       "progress", ""},
      {"soft reset", "poweredOn", "poweredOff", true, "soft", 0, {.fullCap = true}, {"guest2"},
       "done", ""},
      {"soft reset the guest refuses", "poweredOn", "poweredOff", true, "default", 0,
       {.fullCap = true, .guestAccepts = false}, {"guest2", "reset"}, "progress", ""},
      {"soft reset without full capability", "poweredOn", "poweredOff", true, "soft", 0, {},
       {"reset"}, "progress", ""},
      {"hard power-on", "poweredOff", "poweredOn", false, "hard", 0, {.fullCap = true},
       {"powerOn"}, "progress", ""},
      {"soft power-on", "poweredOff", "poweredOn", false, "soft", 0, {.fullCap = true},
       {"guest3"}, "progress", ""},
      {"soft resume", "suspended", "poweredOn", false, "soft", 0,
       {.fullCap = true, .slot1 = 1874}, {"guest4"}, "progress", ""},
      {"hard resume", "suspended", "poweredOn", false, "hard", 0,
       {.fullCap = true, .slot1 = 1876}, {"powerOn"}, "progress", ""},
      {"soft resume the guest refuses", "suspended", "poweredOn", false, "soft", 0,
       {.fullCap = true, .guestAccepts = false, .slot1 = 1875}, {"guest4", "powerOn"},
       "progress", ""},
      {"power-on of a handed-over machine", "poweredOff", "poweredOn", false, "soft", 0,
       {.slot1 = 1972}, {}, "error", "-43"},
      {"soft power-off", "poweredOn", "poweredOff", false, "soft", 0, {.fullCap = true},
       {"guest1"}, "done", ""},
      {"hard power-off", "poweredOn", "poweredOff", false, "hard", 0,
       {.fullCap = true, .runState = 4}, {"stop"}, "progress", ""},
      {"power-off the core cannot start", "poweredOn", "poweredOff", false, "soft", 0,
       {.fullCap = true, .guestAccepts = false}, {"guest1", "stop"}, "error", "-1"},
      {"soft suspend", "poweredOn", "suspended", false, "soft", 0, {.fullCap = true},
       {"guest5"}, "done", ""},
      {"hard suspend", "poweredOn", "suspended", false, "hard", 0, {.fullCap = true},
       {"suspend"}, "progress", ""},
      {"refused suspend", "poweredOn", "suspended", false, "default", 0,
       {.powerOpAccepted = false}, {"suspend"}, "error", "-1"},
      {"fast suspend has no soft form", "poweredOn", "fastSuspended", false, "soft", 0,
       {.fullCap = true}, {"fastSuspend"}, "progress", ""},
   };
   // All cases share one machine and one pending slot, so each must end with its request answered;
   // otherwise the next would be held back.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SetCore(c.current, c.core);
      std::string element = Request(c.wanted, c.reset, c.soft, c.timeoutUs);
      EXPECT_EQ(PeerWaits(element + "status", c.status), "ok");
      EXPECT_EQ(gPowerOps.calls, c.calls);
      if (strcmp(c.status, "progress") == 0) {
         // While the request is open, "new" still names its element; the answer clears it, as the
         // check at the end of the loop confirms.
         EXPECT_EQ(PeerGets("/vm/#1/" VMDBREQ_PATH_EXEC_NEW), element);
         CoreAnswers();
         EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");
      } else if (strcmp(c.status, "error") == 0) {
         EXPECT_EQ(PeerGets(element + "status/error/id"), c.errorId);
      }
      EXPECT_EQ(PeerWaits("/vm/#1/" VMDBREQ_PATH_EXEC_NEW, ""), "ok");
      EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
   }
}

// Full capability and "soft" would normally produce a guest3 call. The empty list shows that
// startPaused was honoured before any dispatch.
TEST_F(VmdbReqPowerTest, ARequestBelongingToAPausedStartIsNeitherActedOnNorAnswered)
{
   SetCore("poweredOff", {.fullCap = true});
   std::string element = Request("poweredOn", false, "soft", 0, true);
   EXPECT_EQ(PeerWaits(element + "status", "progress"), "ok");
   EXPECT_TRUE(gPowerOps.calls.empty());
   EXPECT_EQ(PeerGets("/vm/#1/" VMDBREQ_PATH_EXEC_NEW), element);
   // Frees the pending slot, which would otherwise still be taken at tear-down.
   CoreAnswers();
}

// Covers the three ends of a wait: the timer, a guest report that leaves the request open and a
// guest report that has it checked at once.
TEST_F(VmdbReqPowerTest, ASoftOperationWithATimeOutIsAnsweredWhenTheWaitEnds)
{
   /* The timer: the state was not reached, so the check answers -57. */
   SetCore("poweredOn", {.fullCap = true});
   std::string element = Request("poweredOff", false, "soft", 5 * kSecond);
   EXPECT_EQ(PeerWaits(element + "status", "progress"), "ok");
   EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"guest1"}));
   EXPECT_TRUE(VmdbReq_IsExecStateWaitPending());
   // The fallback is the opposite of the expected value, so a missing setting could not pass. The
   // check for false further down uses true for the same reason.
   EXPECT_EQ(Config_GetBool(false, VMDBREQ_SETTING_SOFT_POWER_OFF), true);
   // At four of the five seconds the request must still be open; the next second brings the timer.
   Advance(4 * kSecond);
   EXPECT_NE(VmVmdb_GetPendingRequest(), nullptr);
   Advance(kSecond);
   EXPECT_FALSE(VmdbReq_IsExecStateWaitPending());
   EXPECT_EQ(PeerWaits(element + "status", "error"), "ok");
   EXPECT_EQ(PeerGets(element + "status/error/id"), "-57");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMDBREQ_PATH_EXEC_NEW, ""), "ok");
   /* The machine reaching the state ends the soft power-off's setting. */
   ASSERT_EQ(0, Vmdb_Set(client_, VMDBREQ_PATH_EXEC_VAL, "poweredOff"));
   EXPECT_EQ(PeerWaits("/vm/#1/" VMDBREQ_PATH_EXEC_VAL, "poweredOff"), "ok");
   Advance(0);
   EXPECT_EQ(Config_GetBool(true, VMDBREQ_SETTING_SOFT_POWER_OFF), false);

   /* The guest's report ends the wait: a failure is checked at once, a success is not. */
   SetCore("poweredOn", {.fullCap = true});
   element = Request("suspended", false, "soft", 60 * kSecond);
   EXPECT_EQ(PeerWaits(element + "status", "progress"), "ok");
   // Skipping the check ends the wait but not the request, so the core still has to answer it.
   VmdbReq_EndExecStateWait(true);
   EXPECT_FALSE(VmdbReq_IsExecStateWaitPending());
   EXPECT_NE(VmVmdb_GetPendingRequest(), nullptr);
   CoreAnswers();
   EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");

   element = Request("suspended", false, "soft", 60 * kSecond);
   EXPECT_EQ(PeerWaits(element + "status", "progress"), "ok");
   // The published state is still "poweredOn" and not "suspended", so the immediate check answers
   // with the same -57 as the timer.
   VmdbReq_EndExecStateWait(false);
   EXPECT_EQ(PeerWaits(element + "status", "error"), "ok");
   EXPECT_EQ(PeerGets(element + "status/error/id"), "-57");
   /* The timer was removed with the wait. */
   Advance(60 * kSecond);
   // Sixty seconds cover the whole time-out, so a timer left behind would have fired by now.
   EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
}

TEST_F(VmdbReqPowerTest, TheNextRequestWaitsUntilThePendingOneIsAnswered)
{
   // Run state 4 makes the hard stop count as started, which keeps the first request pending.
   SetCore("poweredOn", {.runState = 4});
   std::string first = Request("poweredOff", false, "hard", 0);
   EXPECT_EQ(PeerWaits(first + "status", "progress"), "ok");
   std::string second = Request("poweredOn", false, "hard", 0);
   /* The second request has arrived, but its callback is held back. */
   EXPECT_EQ(PeerWaits("/vm/#1/" VMDBREQ_PATH_EXEC_NEW, second), "ok");
   // Gives the poll loop several turns in which a callback that was not held back would run.
   for (int i = 0; i < 20; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   // An empty status shows that the second request has not even been taken yet.
   EXPECT_EQ(PeerGets(second + "status"), "");
   EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"stop"}));
   /* Answering the first one releases it; "new" named the second, so it stays for it. */
   CoreAnswers();
   EXPECT_EQ(PeerWaits(first + "status", "done"), "ok");
   EXPECT_EQ(PeerWaits(second + "status", "done"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMDBREQ_PATH_EXEC_NEW, ""), "ok");
   // The published state stayed "poweredOn" throughout, so the second request finds its state
   // already reached and is answered without a call to the core.
   EXPECT_EQ(gPowerOps.calls, std::vector<std::string>({"stop"}));
}

// "hardware" would catch a comparison by prefix and "Hard" one that ignores case.
TEST(VmdbReqSoftOption, AnythingButExactlyHardIsSoft)
{
   const struct {
      const char *option;
      bool soft;
   } cases[] = {{"hard", false}, {"soft", true}, {"default", true}, {"hardware", true},
                {"Hard", true},  {"", true}};
   for (const auto &c : cases) {
      EXPECT_EQ(VmdbReq_IsSoftOption(c.option), c.soft) << c.option;
   }
}

}  // namespace
