/*
 * guestUpdateQor_test.cpp --
 *
 *    The guest tools' pushed update of the guest session against the real
 *    pelqar-qor: RPCI requests over the port bridge tell the tools service
 *    that the tools run and push a batch of records; the VM process's run
 *    loop drains the queue and every record of the batch is parsed (the
 *    log names each), a malformed one skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "guestImgCustLib/hvPortBridge.h"
#include "guestImgCustLib/rpcOut.h"
#include "qor/testHelpers/portBridgePeer.h"
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/tempRoot.h"

namespace {

/* One RPCI request of bytes; whether the host said "1 ". */
bool
Rpc(const std::string &request)
{
   char *reply = nullptr;
   bool ok = RpcOut_Request(request.data(), request.size(), &reply, nullptr);
   free(reply);
   return ok;
}

TEST(GuestUpdateQorTest, APushedBatchIsParsedRecordByRecord)
{
   TempRoot root;
   std::string bridge = root.path("bridge.sock");
   std::string log = root.path("qor.log");
   pid_t qor = QorTest_StartBridged(root, QorTest_WriteMachine(root.path("vm")), bridge, log);
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};
   ASSERT_EQ(QorTest_WaitUntil(qor, [&] { return PortBridgeTest_Answered(bridge); }), -1)
      << TestSupport_ReadFile(root.path("qor.out"));
   ASSERT_EQ(setenv(HVBRIDGE_ENV, bridge.c_str(), 1), 0);

   /* The tools say they run, then push a batch: a removal, a malformed move, a focus. */
   ASSERT_TRUE(Rpc("tools.caps.basicPower")) << TestSupport_ReadFile(log);
   const char batch[] = "guest.update item.remove 5\0item.move 7 1\0item.focus 9\0";
   ASSERT_TRUE(Rpc(std::string(batch, sizeof batch))) << TestSupport_ReadFile(log);
   EXPECT_TRUE(TestSupport_WaitForText(log, "QOR: guest update of kind 11 for item 9.", 60))
      << TestSupport_ReadFile(log);
   std::string said = TestSupport_ReadFile(log);
   EXPECT_NE(said.find("QOR: guest update of kind 2 for item 5."), std::string::npos) << said;
   EXPECT_EQ(said.find("QOR: guest update of kind 1 "), std::string::npos) << said;
   unsetenv(HVBRIDGE_ENV);

   ASSERT_EQ(kill(qor, SIGTERM), 0);
   EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 0);
   reaper.pid = -1;
}

}  // namespace
