/*
 * ruxServerProgress_test.cpp --
 *
 *    The progress hooks over the message layer's table: they call the
 *    handlers they found and pass their answers on, a snapshot take's
 *    progress reaches the client of the waiting take as event 3 until
 *    the progress ends, nothing is installed without all three
 *    handlers, and with the message hooks in the take follows the handle
 *    the caller gets while the clients still see the open, updated and
 *    closed message.
 */
#include "qor/rux/ruxServerProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/rux/ruxMsgForward.h"
#include "qor/rux/testHelpers/ruxAgentFixture.h"
#include "qor/vmdbReq/uiMsg.h"

using namespace ruxtest;

namespace {

std::vector<std::string> calls;

const char kTakeProgress[] = "@&!*@*@(" RUX_SNAPSHOT_PROGRESS_MSGID ")Taking a snapshot";

uint32_t
EventType(const std::vector<uint8_t> &m)
{
   return m.size() >= 55 && (m[22] & RUX_MSGFLAG_EVENT) != 0 ? RuxServerMsg_GetU32(m.data(), 51)
                                                           : 0;
}

class RuxProgressTest : public RuxAgentFixture {
protected:
   void SetUp() override
   {
      RuxAgentFixture::SetUp();
      Msg_GetHandlers(&original_);
      calls.clear();
   }
   void TearDown() override
   {
      RuxServerMsg_RemoveHooks();
      Msg_SetHandlers(&original_);
      RuxServer_OverrideOpcode(39, nullptr, 0);
      RuxAgentFixture::TearDown();
   }
   /* Handlers in slots 4, 5 and 6 that record their calls; 5 asks to cancel at 13. */
   void ScriptedSlots(bool withEnd = true)
   {
      MsgCallback cb = original_;
      cb.progressValue = [](const char *id, const char *, int) {
         calls.push_back(std::string("start ") + id);
         return 77;
      };
      cb.progressExtended = [](int key, const char *, const char *, int, int value) {
         calls.push_back("update " + std::to_string(key) + " " + std::to_string(value));
         return value == 13;
      };
      cb.progressCall = nullptr;
      if (withEnd) {
         cb.progressCall = [](int key) {
            calls.push_back("end " + std::to_string(key));
            return 5;
         };
      }
      cb.progressValueHook = nullptr;
      Msg_SetHandlers(&cb);
   }
   /* A snapshot take that waits (its handler leaves it pending). */
   RuxServerRequest *WaitingTake(uint32_t cookie)
   {
      RuxServer_OverrideOpcode(39, [](RuxServerRequest *, const uint8_t *) -> RuxError { return 0; },
                               0);
      Deliver(conn_->conn, Request(39, cookie));
      return RuxServer_FirstPending(39);
   }
   /* Event 3 (100, 0, value, 0) of a waiting request. */
   static void ExpectProgress(const std::vector<uint8_t> &m, uint32_t value)
   {
      ASSERT_EQ(m.size(), 71u);
      EXPECT_EQ(EventType(m), 3u);
      EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 55), 100u);
      EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 59), 0u);
      EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 63), value);
      EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 67), 0u);
   }
   MsgCallback original_;
};

TEST_F(RuxProgressTest, TheHooksFollowTheHandlersTheyFoundAndFeedTheWaitingTake)
{
   ScriptedSlots();
   RuxServer_InstallProgressHooks();
   ASSERT_TRUE(RuxServer_ProgressHooksInstalled());
   RuxServerRequest *take = WaitingTake(5);
   ASSERT_NE(take, nullptr);

   /* Another progress leaves the take alone; the take's own gives it the key. */
   EXPECT_EQ(Msg_ProgressValue(0, "@&!*@*@(qor.other.progress)Copying"), 77);
   EXPECT_EQ(take->state.progressKey, 0);
   EXPECT_EQ(Msg_ProgressValue(0, kTakeProgress), 77);
   EXPECT_EQ(take->state.progressKey, 77);

   /* Updates reach the take's client and the saved handler, whose answer comes back. */
   EXPECT_FALSE(Msg_ProgressEx(77, 0, 40, nullptr));
   ExpectProgress(conn_->Read(), 40);
   EXPECT_TRUE(Msg_ProgressEx(77, 0, 13, nullptr));
   ExpectProgress(conn_->Read(), 13);

   /* The end: the saved handler's answer, and later updates reach no client. */
   EXPECT_EQ(Msg_CallProgressHandler(77), 5);
   EXPECT_EQ(take->state.progressKey, 0);
   EXPECT_FALSE(Msg_ProgressEx(77, 0, 60, nullptr));
   EXPECT_TRUE(conn_->Quiet());
   EXPECT_EQ(calls, (std::vector<std::string>{
                       "start qor.other.progress", "start " RUX_SNAPSHOT_PROGRESS_MSGID,
                       "update 77 40", "update 77 13", "end 77", "update 77 60"}));

   /* Installing again changes nothing: each call still reaches the handler once. */
   RuxServer_InstallProgressHooks();
   calls.clear();
   EXPECT_EQ(Msg_CallProgressHandler(3), 5);
   EXPECT_EQ(calls, (std::vector<std::string>{"end 3"}));
}

TEST_F(RuxProgressTest, WithoutAllThreeHandlersNothingIsInstalled)
{
   ScriptedSlots(false);
   RuxServer_InstallProgressHooks();
   EXPECT_FALSE(RuxServer_ProgressHooksInstalled());
   RuxServerRequest *take = WaitingTake(5);
   ASSERT_NE(take, nullptr);
   EXPECT_EQ(Msg_ProgressValue(0, kTakeProgress), 77);
   EXPECT_EQ(take->state.progressKey, 0);
}

class RuxProgressWithMessageHooksTest : public RuxProgressTest {
protected:
   std::string ExtraConfig() override
   {
      return std::string(UIMSG_SETTING_AUTOMATION) + " = \"TRUE\"\n";
   }
};

TEST_F(RuxProgressWithMessageHooksTest, TheTakeFollowsTheHandleTheCallerGets)
{
   RuxServerMsg_InstallHooks();
   ASSERT_TRUE(RuxServerMsg_HooksInstalled());
   RuxServer_InstallProgressHooks();
   ASSERT_TRUE(RuxServer_ProgressHooksInstalled());
   RuxServerRequest *take = WaitingTake(6);
   ASSERT_NE(take, nullptr);

   /* The message hooks answer the start: their handle is the take's key. */
   int handle = Msg_ProgressValue(0, kTakeProgress);
   ASSERT_NE(handle, 0);
   EXPECT_EQ(take->state.progressKey, handle);
   EXPECT_EQ(EventType(conn_->Read()), (uint32_t)RUX_EVENTTYPE_OPEN_MSG_POST);
   EXPECT_EQ(EventType(conn_->Read()), (uint32_t)RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST);

   /* An update: the take's progress, then the open message again with its percentage. */
   EXPECT_FALSE(Msg_ProgressEx(handle, 0, 40, nullptr));
   ExpectProgress(conn_->Read(), 40);
   std::vector<uint8_t> open = conn_->Read();
   EXPECT_EQ(EventType(open), (uint32_t)RUX_EVENTTYPE_OPEN_MSG_POST);
   ASSERT_GE(open.size(), 83u);
   EXPECT_EQ(RuxServerMsg_GetU32(open.data(), 79), 40u);
   EXPECT_EQ(EventType(conn_->Read()), (uint32_t)RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST);

   /* The end withdraws the message and the take no longer follows it. */
   Msg_CallProgressHandler(handle);
   EXPECT_EQ(EventType(conn_->Read()), (uint32_t)RUX_EVENTTYPE_CLOSE_MSG_POST);
   EXPECT_EQ(take->state.progressKey, 0);
   EXPECT_EQ(RuxServerMsg_CountOpen(), 0);

   /* Taking the message hooks out takes the progress hooks with them. */
   RuxServerMsg_RemoveHooks();
   EXPECT_FALSE(RuxServer_ProgressHooksInstalled());
}

}  // namespace
