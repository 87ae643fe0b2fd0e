/*
 * uiMsg_test.cpp --
 *
 *    User messages through VMDB: a question waits in the poll loop until
 *    a VMDB peer in a second process writes its answer over the real
 *    pipe; without a client the default answer comes at once; nested
 *    questions all wait, and one beyond the table keeps its default; the
 *    automation setting leaves the handlers out.
 */
#include "qor/vmdbReq/uiMsg.h"

#include "qor/tools/toolsPeerFixture.h"

#include "qor/device.h"
#include "qor/qorState.h"
#include "qor/statusText.h"
#include "qor/uiState.h"

#include "config/config.h"
#include "user/msg.h"

#include <cstring>
#include <string>

namespace {

const char *const kButtons[] = {"msg.no:No", "msg.yes:Yes", "msg.later:Later", nullptr};

class UiMsgFixtureBase {
protected:
   static void SaveHandlers(MsgCallback *saved) { Msg_GetCallback(saved); }
   static void RestoreHandlers(const MsgCallback &saved)
   {
      Msg_SetCallback(&saved);
      UiMsg_Uninstall();
   }
};

class UiMsgTest : public ToolsFixture, UiMsgFixtureBase {
protected:
   void SetUp() override
   {
      ToolsFixture::SetUp();
      SaveHandlers(&saved_);
   }
   void TearDown() override
   {
      RestoreHandlers(saved_);
      ToolsFixture::TearDown();
   }
   MsgCallback saved_;
};

TEST_F(UiMsgTest, WithoutAClientTheDefaultAnswerComesAtOnce)
{
   ASSERT_TRUE(UiMsg_Install());
   ASSERT_EQ(0, VmVmdb_CountEntries(nullptr));
   uint64_t nextBefore = 0, oldest = 0;
   VmVmdb_GetMsgCounters(&nextBefore, &oldest);
   LogCapture log = Capture();
   EXPECT_EQ(2, Msg_QuestionF(kButtons, 2, "msg.test.alone:Anyone there?"));
   EXPECT_TRUE(log.Has("nobody answers"));
   EXPECT_EQ(0, UiMsg_PendingCount());
   uint64_t next = 0;
   VmVmdb_GetMsgCounters(&next, &oldest);
   EXPECT_EQ(nextBefore + 1, next);   /* published all the same */

   /* A post without a client is logged and published without a wait. */
   Msg_PostFmt(2, "msg.test.post:Look here");
   VmVmdb_GetMsgCounters(&next, &oldest);
   EXPECT_EQ(nextBefore + 2, next);
   EXPECT_TRUE(log.Has("Look here"));
}

TEST_F(UiMsgTest, TheAutomationSettingLeavesTheHandlersOut)
{
   Config_SetBool(true, "%s", UIMSG_SETTING_AUTOMATION);
   MsgCallback before;
   Msg_GetCallback(&before);
   ASSERT_TRUE(UiMsg_Install());
   MsgCallback after;
   Msg_GetCallback(&after);
   EXPECT_EQ(before.questionHook, after.questionHook);
   EXPECT_EQ(before.post, after.post);
   EXPECT_NE(reinterpret_cast<void *>(UiMsg_OnQuestion),
             reinterpret_cast<void *>(after.questionHook));
   EXPECT_LT(UiMsg_PeekNextId(), 0x40000000);   /* the counter is seeded all the same */
   Config_SetBool(false, "%s", UIMSG_SETTING_AUTOMATION);
}

TEST_F(UiMsgTest, ADeviceIsConnectedOnlyWhileTheDisksAreOpen)
{
   int before = Main_GetStateSlot(0);
   Main_SetStateSlot(0, UISTATE_DISKS_OPEN + 1);
   LogCapture log = Capture();
   EXPECT_EQ(DEVICE_CONNECT_REFUSED, UiState_ConnectDevice("ide0:0", true));
   EXPECT_TRUE(log.Has("disks are not open"));
   Main_SetStateSlot(0, UISTATE_DISKS_OPEN);
   EXPECT_EQ(DEVICE_CONNECT_FAILED, UiState_ConnectDevice("noSuchDevice", true));
   Main_SetStateSlot(0, before);
}

TEST_F(UiMsgTest, StatusTextsArePublishedNewestFirstAndRemovedInPlace)
{
   auto node = [this](int id) {
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, (uint64_t)(0x7FFFD8F0 - id));
      return Get(std::string("msg/event/#") + index + "/text");
   };
   StatusText_Reset();
   int one = StatusText_Add("one");
   int two = StatusText_Add("two");
   int three = StatusText_Add("three");
   ASSERT_EQ((std::vector<int>{1, 2, 3}), (std::vector<int>{one, two, three}));
   EXPECT_EQ("two", node(2));
   StatusText_Remove(two);
   EXPECT_STREQ("one", StatusText_Get(1));
   EXPECT_EQ(nullptr, StatusText_Get(2));
   EXPECT_STREQ("three", StatusText_Get(3));
   EXPECT_EQ("one", node(1));
   EXPECT_EQ("", node(2));
   EXPECT_EQ("three", node(3));
   /* An unknown id is logged, and its text published all the same. */
   LogCapture log = Capture();
   StatusText_Update(9, "nine");
   EXPECT_TRUE(log.Has("no text 9"));
   EXPECT_EQ("nine", node(9));
   StatusText_Reset();
}

TEST_F(UiMsgTest, AnAnswerForAnUnknownIdIsIgnored)
{
   EXPECT_EQ(nullptr, UiMsg_Answer(12345, 1, 0));
}

class UiMsgPeerTest : public ToolsPeerFixture, UiMsgFixtureBase {
protected:
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      SaveHandlers(&saved_);
      ASSERT_EQ("ready", Line());
      ASSERT_TRUE(UiMsg_Install());
   }
   void TearDown() override
   {
      RestoreHandlers(saved_);
      ToolsPeerFixture::TearDown();
   }
   /* Tells the peer to answer the next open message, without waiting for its reply line. */
   void PeerAnswers(int answer)
   {
      std::string line = "answer " + std::to_string(answer) + "\n";
      ASSERT_EQ((ssize_t)line.size(), write(toPeer_, line.data(), line.size()));
   }
   MsgCallback saved_;
};

TEST_F(UiMsgPeerTest, AQuestionWaitsUntilThePeerAnswers)
{
   ASSERT_GT(VmVmdb_CountEntries(nullptr), 0);
   PeerAnswers(1);
   EXPECT_EQ(1, Msg_QuestionF(kButtons, 0, "msg.test.ask:Shall we?"));
   EXPECT_EQ(0u, Line().rfind("answered ", 0));
   EXPECT_EQ(0, UiMsg_PendingCount());
}

/* Each question asks the next one from inside its wait, up to a depth. */
struct Nest {
   int depth;
   int limit;
   std::vector<int> answers;   /* by depth, once answered */
};

void
AskDeeper(void *data)
{
   Nest *n = static_cast<Nest *>(data);
   int mine = n->depth++;
   if (n->depth < n->limit) {
      Poll_AddEventCallback(AskDeeper, n, false, 0, nullptr);
   }
   n->answers[mine] = Msg_QuestionF(kButtons, 2, "msg.test.nested:Nested %d?", mine);
}

TEST_F(UiMsgPeerTest, NestedQuestionsAllWaitAndOneBeyondTheTableKeepsItsDefault)
{
   Nest nest{0, UIMSG_MAX_PENDING + 1, std::vector<int>(UIMSG_MAX_PENDING + 1, -1)};
   for (int i = 0; i < UIMSG_MAX_PENDING; i++) {
      PeerAnswers(1);
   }
   LogCapture log = Capture();
   AskDeeper(&nest);
   EXPECT_EQ(UIMSG_MAX_PENDING + 1, nest.depth);
   for (int i = 0; i < UIMSG_MAX_PENDING; i++) {
      EXPECT_EQ(1, nest.answers[i]) << i;
   }
   EXPECT_EQ(2, nest.answers[UIMSG_MAX_PENDING]);
   EXPECT_TRUE(log.Has("keeps its preset answer"));
   for (int i = 0; i < UIMSG_MAX_PENDING; i++) {
      EXPECT_EQ(0u, Line().rfind("answered ", 0)) << i;
   }
}

}  // namespace
