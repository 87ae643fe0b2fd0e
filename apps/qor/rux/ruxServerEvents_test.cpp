/*
 * ruxServerEvents_test.cpp --
 *
 *    The server's events as two clients on socket pairs receive them,
 *    decoded by the Python reader written from the wire layout
 *    (testdata/ruxDecode.py): a progress event and a bodiless event with
 *    the request's cookie go to that request's connection only, the
 *    debugger stub, pause, value, marker and property events to one
 *    connection or to all, and nothing reaches a guest-channel
 *    connection's socket queue.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/testHelpers/ruxDecode.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

class RuxEventsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      ServerUp(true);
      RuxServer_SetEncryptedVM(false);
      a_ = std::make_unique<PairConnection>(true);
      b_ = std::make_unique<PairConnection>(true);
      ASSERT_NE(a_->conn, nullptr);
      ASSERT_NE(b_->conn, nullptr);
   }
   void TearDown() override
   {
      a_.reset();
      b_.reset();
      ServerUp(false);
   }
   /* The next count messages of a peer, one after the other. */
   static std::vector<uint8_t> ReadMessages(PairConnection *peer, int count)
   {
      std::vector<uint8_t> all;
      for (int i = 0; i < count; i++) {
         std::vector<uint8_t> m = peer->Read();
         EXPECT_FALSE(m.empty()) << "message " << i;
         all.insert(all.end(), m.begin(), m.end());
      }
      return all;
   }

   TempRoot root_;
   RunningVm vm_;
   std::unique_ptr<PairConnection> a_;
   std::unique_ptr<PairConnection> b_;
};

TEST_F(RuxEventsTest, EveryEventReachesItsConnectionsAsTheWireLayoutSays)
{
   std::vector<uint8_t> request = Request(77, 0);
   RuxServerMsg_PutU32(request.data(), 35, 0x1234);
   RuxServerMsg_PutU32(request.data(), 39, 0x5678);

   RuxPropList marker;
   RuxPropList_Init(&marker);
   ASSERT_EQ(RuxPropList_SetInt64(&marker, RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, 1ll << 40), 0u);
   RuxPropList props;
   RuxPropList_Init(&props);
   const uint8_t blob[2] = {0xab, 0xcd};
   ASSERT_EQ(RuxPropList_SetInt(&props, 7, -3), 0u);
   ASSERT_EQ(RuxPropList_SetString(&props, 8, "on"), 0u);
   ASSERT_EQ(RuxPropList_SetBool(&props, 9, true), 0u);
   ASSERT_EQ(RuxPropList_SetBlob(&props, 10, 2, blob), 0u);

   const uint8_t stub[3] = {1, 2, 0xff};
   /* To a's request only. */
   RuxServer_SendProgressEvent(a_->conn, request.data(), 100, 0, 42, 1);
   RuxServer_SendEvent(a_->conn, request.data(), RUX_EVENTTYPE_DEBUGGER_ATTACHED);
   RuxServer_SendDebugStubEvent(a_->conn, stub, sizeof stub);
   RuxServer_SendMarkerEvent(a_->conn, &marker);
   /* To both. */
   RuxServer_SendDebugStubEvent(nullptr, nullptr, 0);
   RuxServer_SendPauseEvent(nullptr, true);
   RuxServer_SendValueEvent(RUX_EVENTTYPE_VM_STOP_PLAYBACK, 6, 2);
   RuxServer_SendPropertyEvent(&props);
   RuxServer_BroadcastEvent(RUX_EVENTTYPE_DEBUGGER_DETACHED);
   RuxPropList_Free(&marker);
   RuxPropList_Free(&props);

   const std::string broadcast =
      "msg magic d00d0001 version 5 total 59 header 51 body 8 cred 0 common 2 "
      "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
      "event 23 words 23 0\n"
      "stub \n"
      "msg magic d00d0001 version 5 total 56 header 51 body 5 cred 0 common 2 "
      "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
      "event 24 words 24\n"
      "paused 01\n"
      "msg magic d00d0001 version 5 total 63 header 51 body 12 cred 0 common 2 "
      "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
      "event 15 words 15 6 2\n"
      "msg magic d00d0001 version 5 total 121 header 51 body 70 cred 0 common 2 "
      "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
      "event 1 words 1 0 58 7 1\n"
      "prop 7 type 1 len 4 -3\n"
      "prop 8 type 2 len 3 'on'\n"
      "prop 9 type 3 len 1 1\n"
      "prop 10 type 6 len 2 abcd\n"
      "msg magic d00d0001 version 5 total 55 header 51 body 4 cred 0 common 2 "
      "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
      "event 30 words 30\n";
   std::vector<uint8_t> gotA = ReadMessages(a_.get(), 9);
   EXPECT_EQ(Decode(root_, gotA.data(), gotA.size()),
             "msg magic d00d0001 version 5 total 71 header 51 body 20 cred 0 common 2 "
             "cookie 4660:22136 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
             "event 3 words 3 100 0 42 1\n"
             "msg magic d00d0001 version 5 total 55 header 51 body 4 cred 0 common 2 "
             "cookie 4660:22136 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
             "event 29 words 29\n"
             "msg magic d00d0001 version 5 total 62 header 51 body 11 cred 0 common 2 "
             "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
             "event 23 words 23 3\n"
             "stub 0102ff\n"
             "msg magic d00d0001 version 5 total 79 header 51 body 28 cred 0 common 2 "
             "cookie 0:0 rflags 0 fixed ffffffff error 0 extra 0 zero 0\n"
             "event 27 words 27 20 4215 5 8\n"
             "prop 4215 type 5 len 8 1099511627776\n" +
                broadcast);
   EXPECT_TRUE(a_->Quiet());
   std::vector<uint8_t> gotB = ReadMessages(b_.get(), 5);
   EXPECT_EQ(Decode(root_, gotB.data(), gotB.size()), broadcast);
   EXPECT_TRUE(b_->Quiet());
}

TEST_F(RuxEventsTest, MarkerAndPropertyEventsWaitForARunningMachine)
{
   RuxPropList props;
   RuxPropList_Init(&props);
   ASSERT_EQ(RuxPropList_SetInt(&props, 7, 1), 0u);
   vm_.vm.runState = 0;
   RuxServer_SendMarkerEvent(a_->conn, &props);
   RuxServer_SendPropertyEvent(&props);
   /* Those that do not depend on it still go. */
   RuxServer_SendPauseEvent(a_->conn, false);
   RuxPropList_Free(&props);
   std::vector<uint8_t> m = a_->Read();
   ASSERT_EQ(m.size(), 56u);
   EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 51), (uint32_t)RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED);
   EXPECT_EQ(m[55], 0);
   EXPECT_TRUE(a_->Quiet());
   EXPECT_TRUE(b_->Quiet());
}

}  // namespace
