/*
 * uiMsg_test.cpp --
 *
 *    User messages through VMDB: a question waits in the poll loop until
 *    a VMDB peer in a second process writes its answer over the real
 *    pipe (and is marked answered for the other user interfaces); a post
 *    waits for a registered client; a wait ends when the client
 *    unregisters or its connection goes; without a client the default
 *    answer comes at once; nested questions all wait, and one beyond the
 *    table keeps its default; the automation setting leaves the handlers
 *    out.
 */
#include "qor/vmdbReq/uiMsg.h"

#include "qor/tools/toolsPeerFixture.h"

#include "qor/deviceRegistry/device.h"
#include "qor/qorState.h"
#include "qor/statusText.h"
#include "qor/deviceRegistry/uiState.h"

#include "config/config.h"
#include "user/msg.h"

#include <cstring>
#include <string>

namespace {

const char *const kButtons[] = {"msg.no:No", "msg.yes:Yes", "msg.later:Later", nullptr};

class UiMsgFixtureBase {
protected:
   static void SaveHandlers(MsgCallback *saved) { Msg_GetHandlers(saved); }
   static void RestoreHandlers(const MsgCallback &saved)
   {
      Msg_SetHandlers(&saved);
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

/*
 * The message context the host's attachment makes is the core's second
 * one: a connection record whose last error is negative (its peer died)
 * is unset through it, the others kept.
 */
TEST_F(UiMsgTest, TheRecordsOfDeadConnectionsAreUnset)
{
   ASSERT_TRUE(UiMsg_Install());
   VmdbCtx *db = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtxAtPath(nullptr, nullptr, "/", &db));
   LogCapture log = Capture();
   ASSERT_EQ(0, Vmdb_SetInt(db, "/db/connection/#alive/lastError", 0));
   ASSERT_EQ(0, Vmdb_SetInt(db, "/db/connection/#dead/lastError", -14));
   for (int i = 0; i < 200 && Vmdb_Exists(db, "/db/connection/#dead/") == VMDB_S_OK; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
   EXPECT_EQ(Vmdb_Exists(db, "/db/connection/#dead/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(db, "/db/connection/#alive/"), VMDB_S_OK);
   EXPECT_TRUE(log.Has("the record of the dead connection")) << log.Text();
   Vmdb_FreeCtx(db);
}

TEST_F(UiMsgTest, TheAutomationSettingLeavesTheHandlersOut)
{
   Config_SetBool(true, "%s", UIMSG_SETTING_AUTOMATION);
   MsgCallback before;
   Msg_GetHandlers(&before);
   ASSERT_TRUE(UiMsg_Install());
   MsgCallback after;
   Msg_GetHandlers(&after);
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

TEST_F(UiMsgTest, TheSlotForwardersReachTheTree)
{
   ASSERT_EQ(0, UiState_SetDeviceStatus(4, "serial0", 4));
   ASSERT_EQ(0, UiState_SetDeviceTriState(4, 1));
   EXPECT_EQ("serial0", Get("qor/slotDev/#4/key"));
   EXPECT_EQ("serial", Get("qor/slotDev/#4/type"));
   EXPECT_EQ("connecting", Get("qor/slotDev/#4/state"));
   ASSERT_EQ(0, UiState_RemoveDeviceStatus(4));
   EXPECT_EQ("", Get("qor/slotDev/#4/key"));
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

/* Runs the poll loop until done() holds (false after 20 s). */
template <typename Done>
bool
ServeUntil(Done done)
{
   uint64_t end = Hostinfo_SystemTimerUs() + 20000000;
   while (!done()) {
      if (Hostinfo_SystemTimerUs() > end) {
         return false;
      }
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
   return true;
}

TEST_F(UiMsgTest, AnAnswerMarksTheEventItWasWrittenToAmongThoseOfItsNumber)
{
   ASSERT_TRUE(UiMsg_Install());
   /* Two unanswered events of number 0, the number every direct post carries. */
   auto newest = [] {
      uint64_t next = 0, oldest = 0;
      VmVmdb_GetMsgCounters(&next, &oldest);
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, next);
      return std::string("msg/event/#") + index + "/";
   };
   VmVmdb_PublishQueuedMsg(UIMSG_KIND_POST, 0, "msg.test.first", "first", nullptr, 0);
   std::string first = newest();
   VmVmdb_PublishQueuedMsg(UIMSG_KIND_POST, 0, "msg.test.second", "second", nullptr, 0);
   std::string second = newest();
   ASSERT_NE(first, second);
   ASSERT_EQ("0", Get(first + "seq"));
   ASSERT_EQ("0", Get(second + "seq"));

   /* The second is answered: it is the one marked, the first stays as it was. */
   ASSERT_EQ(0, Vmdb_Set(client_, (second + "input/choice").c_str(), "0"));
   auto marked = [&](const std::string &event) { return Get(event + "revoked") == "1"; };
   ASSERT_TRUE(ServeUntil([&] { return marked(first) || marked(second); }));
   EXPECT_TRUE(marked(second));
   EXPECT_FALSE(marked(first));
   EXPECT_EQ(1, Vmdb_IsUnset(client_, (first + "input/choice").c_str()));

   /* So is the first, answered after it. */
   ASSERT_EQ(0, Vmdb_Set(client_, (first + "input/choice").c_str(), "0"));
   EXPECT_TRUE(ServeUntil([&] { return marked(first); }));
}

/*
 * The peer registers as a user interface that answers the messages; every
 * test of it answers (or withdraws, or goes) for each message it makes.
 */
class UiMsgPeerTest : public ToolsPeerFixture, UiMsgFixtureBase {
protected:
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      SaveHandlers(&saved_);
      ASSERT_EQ("ready", Line());
      ASSERT_TRUE(UiMsg_Install());
      std::string line = Say("add /vm/#1/qor/uiClients/# name=peer");
      ASSERT_EQ(0u, line.rfind("add ", 0)) << line;
      registration_ = line.substr(4);
      ASSERT_TRUE(ServeUntil([] { return VmVmdb_CountUiClients() == 1; }));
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
   /* The newest message event's node rel, as this process reads it. */
   std::string NewestEvent(const std::string &rel)
   {
      uint64_t next = 0, oldest = 0;
      VmVmdb_GetMsgCounters(&next, &oldest);
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, next);
      return Get(std::string("msg/event/#") + index + "/" + rel);
   }
   MsgCallback saved_;
   std::string registration_;
};

TEST_F(UiMsgPeerTest, TheEntryValueReachesThePeer)
{
   EXPECT_EQ(PeerGets("/vm/#1/qor/values/entryInt"), "0");
   for (int32_t value : {7, -1, 0x7fffffff, 0}) {
      SCOPED_TRACE(value);
      ASSERT_TRUE(UiState_SetEntryInt(value));
      EXPECT_EQ(PeerWaits("/vm/#1/qor/values/entryInt", std::to_string(value)), "ok");
   }
}

TEST_F(UiMsgPeerTest, AQuestionWaitsUntilThePeerAnswersAndIsMarkedAnswered)
{
   PeerAnswers(1);
   EXPECT_EQ(1, Msg_QuestionF(kButtons, 0, "msg.test.ask:Shall we?"));
   std::string line = Line();
   EXPECT_EQ(0u, line.rfind("answered ", 0)) << line;
   EXPECT_EQ(0, UiMsg_PendingCount());
   /* The other user interfaces learn that it was answered. */
   EXPECT_EQ("answered " + NewestEvent("seq"), line);
   EXPECT_EQ("1", NewestEvent("revoked"));
}

TEST_F(UiMsgPeerTest, APostWaitsForTheRegisteredClient)
{
   PeerAnswers(0);
   Msg_PostFmt(3, "msg.test.error:It broke");
   EXPECT_EQ(0u, Line().rfind("answered ", 0));
   EXPECT_EQ("0", NewestEvent("input/choice"));
   EXPECT_EQ("error", NewestEvent("type"));
}

TEST_F(UiMsgPeerTest, AWaitEndsWhenTheClientUnregisters)
{
   std::string command = "withdraw " + registration_ + "\n";
   ASSERT_EQ((ssize_t)command.size(), write(toPeer_, command.data(), command.size()));
   LogCapture log = Capture();
   EXPECT_EQ(2, Msg_QuestionF(kButtons, 2, "msg.test.withdrawn:Still there?"));
   EXPECT_TRUE(log.Has("no client is left"));
   EXPECT_EQ(0u, Line().rfind("withdrawn ", 0));
   EXPECT_EQ(0, UiMsg_PendingCount());
   /* The question's event took its default answer. */
   EXPECT_EQ("2", NewestEvent("input/choice"));
   EXPECT_EQ("1", NewestEvent("revoked"));
   /* Unregistered, the peer's posts are logged and answered here, not waited for. */
   Msg_PostFmt(0, "msg.test.info:Nobody waits");
   EXPECT_EQ("0", NewestEvent("input/choice"));
   EXPECT_EQ("1", NewestEvent("revoked"));
}

TEST_F(UiMsgPeerTest, AWaitEndsWhenTheClientDisconnects)
{
   const char command[] = "vanish\n";
   ASSERT_EQ((ssize_t)sizeof command - 1, write(toPeer_, command, sizeof command - 1));
   LogCapture log = Capture();
   EXPECT_EQ(2, Msg_QuestionF(kButtons, 2, "msg.test.gone:Still there?"));
   EXPECT_TRUE(log.Has("no client is left"));
   EXPECT_EQ(0u, Line().rfind("vanishing ", 0));
   close(toPeer_);
   toPeer_ = -1;
   /* Its registration went with it. */
   EXPECT_EQ(0, VmVmdb_CountUiClients());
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
