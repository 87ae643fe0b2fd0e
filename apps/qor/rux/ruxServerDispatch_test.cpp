/*
 * ruxServerDispatch_test.cpp --
 *
 *    The request dispatcher over real socket-pair connections whose far
 *    end the test reads: permission classes of trusted and untrusted
 *    connections, exempt opcodes while the machine starts and deferred
 *    ones in arrival order, not running, message dialogs and busy
 *    sections, the id counter's wrap, the default path, body words that
 *    the body does not hold, and one reply per request.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

class RuxDispatchTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      ServerUp(true);
      RuxServer_SetWaitInsteadOfFailing(false);
      RuxServer_SetGuestPath(false);
      RuxServer_SetAgentRunning(true, false);
      RuxServer_SetAgentRunning(false, false);
      RuxServer_ResetBusyCount();
      RuxServer_ForgetAnonAccount();
   }
   void TearDown() override
   {
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      RuxServer_ForgetAnonAccount();
      Poll_Exit();
      Config_Exit();
   }

   TempRoot root_;
   RunningVm vm_;
};

struct PermissionCase {
   const char *what;
   bool trusted;
   uint32_t opcode;
   std::vector<uint8_t> body;
   bool settingOn;
   uint32_t error;
   bool refusalLogged;
};

TEST_F(RuxDispatchTest, PermissionClassesDecideForUntrustedConnections)
{
   const PermissionCase cases[] = {
      /* Opcode 50 reaches its handler, which has no machine tree to read here. */
      {"class 1 runs", false, 50, {}, false, RUX_E_VMDB, false},
      {"class 2, setting off", false, 89, Words({1}), false, RUX_E_HOST_USER_PERMISSIONS, true},
      /* Reaching the handler: its body reader refuses the short body. */
      {"class 2, setting on", false, 89, Words({1}), true, RUX_E_INVALID_MESSAGE_BODY, false},
      {"class 3 refused", false, 1, {}, false, RUX_E_HOST_USER_PERMISSIONS, false},
      {"class 3 input refused", false, 96, {}, true, RUX_E_HOST_USER_PERMISSIONS, false},
      {"hand-over refused", false, 160, {}, false, RUX_E_HOST_USER_PERMISSIONS, false},
      {"trusted runs class 3", true, 1, {}, false, RUX_E_INVALID_MESSAGE_BODY, false},
      {"trusted runs class 2", true, 89, Words({1}), false, RUX_E_INVALID_MESSAGE_BODY, false},
   };
   uint32_t cookie = 100;
   for (const PermissionCase &c : cases) {
      SCOPED_TRACE(c.what);
      Config_SetBool(c.settingOn, "rux.permission.WriteVariable");
      PairConnection pc(c.trusted);
      ASSERT_NE(pc.conn, nullptr);
      LogCapture log;
      Deliver(pc.conn, Request(c.opcode, ++cookie, c.body));
      std::vector<uint8_t> reply = pc.Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), c.error);
      EXPECT_EQ(log.Has("is not allowed on connection"), c.refusalLogged);
      EXPECT_EQ(RuxServer_CountPending(), 0);
   }
}

TEST_F(RuxDispatchTest, ExemptOpcodesRunWhileStartingAndTheOthersWaitInOrder)
{
   PairConnection pc(true);
   RuxServer_SetStarting(true);
   Deliver(pc.conn, Request(5, 1));
   Deliver(pc.conn, Request(174, 2));
   Deliver(pc.conn, Request(9, 3));
   std::vector<uint8_t> first = pc.Read();
   EXPECT_EQ(Cookie(first), 2u);
   EXPECT_EQ(Error(first), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(first.data(), 6), 59u);   /* the session id */
   EXPECT_TRUE(pc.Quiet());
   EXPECT_EQ(RuxServer_CountDeferred(), 2);

   /* Still starting: the drain keeps them. */
   RuxServer_DrainDeferred();
   EXPECT_EQ(RuxServer_CountDeferred(), 2);
   RuxServer_SetStarting(false);
   RuxServer_DrainDeferred();
   EXPECT_EQ(Cookie(pc.Read()), 1u);
   EXPECT_EQ(Cookie(pc.Read()), 3u);
   EXPECT_EQ(RuxServer_CountDeferred(), 0);
}

TEST_F(RuxDispatchTest, ANewRequestDrainsTheQueueFirst)
{
   PairConnection pc(true);
   vm_.ckpt.phase = 3;   /* a checkpoint is being saved */
   Deliver(pc.conn, Request(5, 1));
   EXPECT_TRUE(pc.Quiet());
   vm_.ckpt.phase = 0;
   Deliver(pc.conn, Request(6, 2));
   EXPECT_EQ(Cookie(pc.Read()), 1u);
   EXPECT_EQ(Cookie(pc.Read()), 2u);
}

TEST_F(RuxDispatchTest, ReadinessDecidesBetweenWaitingAndFailing)
{
   PairConnection pc(true);
   struct {
      const char *what;
      bool vmPresent;
      bool starting;
      bool waitInstead;
      bool answered;
   } cases[] = {
      {"no machine, not starting", false, false, false, true},
      {"no machine, starting", false, true, false, false},
      {"no machine, told to wait", false, false, true, false},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      VMMain *old = Main_ReplaceVMMain(c.vmPresent ? &vm_.vm : nullptr);
      RuxServer_SetStarting(c.starting);
      RuxServer_SetWaitInsteadOfFailing(c.waitInstead);
      Deliver(pc.conn, Request(5, ++cookie));
      if (c.answered) {
         std::vector<uint8_t> reply = pc.Read();
         EXPECT_EQ(Cookie(reply), cookie);
         EXPECT_EQ(Error(reply), RUX_E_VM_NOT_RUNNING);
      } else {
         EXPECT_TRUE(pc.Quiet());
         EXPECT_EQ(RuxServer_CountDeferred(), 1);
         RuxServer_DropDeferred(pc.conn, 1);
      }
      Main_ReplaceVMMain(old);
   }
   RuxServer_SetStarting(false);
   RuxServer_SetWaitInsteadOfFailing(false);
}

TEST_F(RuxDispatchTest, MessageDialogsAndBusySections)
{
   PairConnection pc(true);
   RuxServer_EnterBusy(true);
   Deliver(pc.conn, Request(5, 1));
   std::vector<uint8_t> reply = pc.Read();
   EXPECT_EQ(Error(reply), RUX_E_QOR_MSG_DIALOG_AND_NO_UI);
   /* Request-flags bit 2 runs it anyway. */
   Deliver(pc.conn, Request(5, 2, {}, 1, RUX_REQFLAG_FORCE));
   reply = pc.Read();
   EXPECT_EQ(Cookie(reply), 2u);
   EXPECT_EQ(Error(reply), RUX_E_UNRECOGNIZED_COMMAND);
   RuxServer_LeaveBusy(true);

   RuxServer_EnterBusy(false);
   Deliver(pc.conn, Request(5, 3));
   EXPECT_TRUE(pc.Quiet());
   RuxServer_DrainDeferred();
   EXPECT_EQ(RuxServer_CountDeferred(), 1);
   RuxServer_LeaveBusy(false);
   RuxServer_LeaveBusy(false);   /* never below 0 */
   EXPECT_EQ(RuxServer_GetBusyCount(), 0u);
   RuxServer_DrainDeferred();
   EXPECT_EQ(Cookie(pc.Read()), 3u);
}

TEST_F(RuxDispatchTest, RequestIdsSkipZero)
{
   PairConnection pc(true);
   RuxServer_SetNextRequestId(0xFFFFFFFEu);
   /* Opcode 132 waits for the session agent: the requests stay pending. */
   Deliver(pc.conn, Request(132, 1, Words({0, 0, 0})));
   Deliver(pc.conn, Request(132, 2, Words({0, 0, 0})));
   EXPECT_TRUE(RuxServer_FindRequest(0xFFFFFFFFu, nullptr));
   EXPECT_TRUE(RuxServer_FindRequest(1, nullptr));
   EXPECT_FALSE(RuxServer_FindRequest(0, nullptr));
   EXPECT_EQ(RuxServer_CountPending(), 2);
   /* An error close answers nothing and frees them. */
   RuxServer_CloseConnection(pc.conn, RUX_CLOSE_ERROR);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDispatchTest, OpcodesAndBodiesTheTableDecides)
{
   Config_SetBool(true, "rux.anonGuestOperations");
   Config_SetString("guest", "rux.anonGuestAccount.name");
   struct {
      const char *what;
      uint32_t opcode;
      uint8_t commonFlags;
      std::vector<uint8_t> body;
      bool guestPath;
      uint32_t error;
   } cases[] = {
      /* Forwarded, but no guest channel takes commands here. */
      {"unknown, forwarded", 999, 5, {}, false, RUX_E_TOOLS_NOT_RUNNING},
      {"unknown, not forwarded", 999, 1, {}, false, RUX_E_UNRECOGNIZED_COMMAND},
      {"opcode 0 forwarded", 0, 5, {}, false, RUX_E_TOOLS_NOT_RUNNING},
      {"88 kind 5", 88, 1, Words({5}), false, RUX_E_OP_NOT_SUPPORTED_ON_GUEST},
      {"89 kind 5", 89, 1, Words({5}), false, RUX_E_OP_NOT_SUPPORTED_ON_GUEST},
      {"88 without body", 88, 1, {}, false, RUX_E_INVALID_MESSAGE_BODY},
      {"89 with 3 bytes", 89, 1, {1, 0, 0}, false, RUX_E_INVALID_MESSAGE_BODY},
      {"8 with one word", 8, 1, Words({1}), false, RUX_E_INVALID_MESSAGE_BODY},
      {"4 on the agent path", 4, 1, {}, true, RUX_E_INVALID_MESSAGE_BODY},
      {"46 forwarded without body", 46, 5, {}, false, RUX_E_INVALID_MESSAGE_BODY},
      {"132 without body", 132, 1, {}, false, RUX_E_INVALID_MESSAGE_BODY},
      {"132 reserved word set", 132, 1, Words({0, 1, 0}), false, RUX_E_NOT_SUPPORTED},
      {"7 without host access", 7, 1, {}, false, RUX_E_HOST_USER_PERMISSIONS},
      {"own reply answers once", 118, 1, {}, false, RUX_E_NOT_SUPPORTED},
      {"174 answers itself", 174, 1, {}, false, 0},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      PairConnection pc(true);
      RuxServer_SetGuestPath(c.guestPath);
      Deliver(pc.conn, Request(c.opcode, ++cookie, c.body, c.commonFlags));
      std::vector<uint8_t> reply = pc.Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), c.error);
      EXPECT_TRUE(pc.Quiet());   /* exactly one reply */
      EXPECT_EQ(RuxServer_CountPending(), 0);
   }
}

TEST_F(RuxDispatchTest, ClosingAConnectionAnswersItsRequests)
{
   PairConnection pc(true);
   RuxServer_SetAgentRunning(true, false);
   Deliver(pc.conn, Request(132, 1, Words({0, 0, 0})));
   RuxServer_EnterBusy(false);
   Deliver(pc.conn, Request(5, 2));
   EXPECT_EQ(RuxServer_CountDeferred(), 1);
   RuxServer_CloseConnection(pc.conn, RUX_CLOSE_PEER_CLOSED);
   RuxServer_LeaveBusy(false);
   std::vector<uint8_t> a = pc.Read();
   std::vector<uint8_t> b = pc.Read();
   EXPECT_EQ(Cookie(a), 1u);
   EXPECT_EQ(Error(a), RUX_E_VM_NOT_RUNNING);
   EXPECT_EQ(Cookie(b), 2u);
   EXPECT_EQ(Error(b), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   EXPECT_EQ(RuxServer_CountDeferred(), 0);
}

}  // namespace
