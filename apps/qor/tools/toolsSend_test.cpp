/*
 * toolsSend_test.cpp --
 *
 *    The host-to-guest senders: every formatted sender's text and queued
 *    length against its fixture, the display listener's choice, the
 *    guarded senders' refusals (in the caller's completion and in a VMDB
 *    command element), the multi-part retrieval through a session agent
 *    double, the guest command node through a system agent double, and
 *    the encoded senders' bytes.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/tools/toolsSend.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "qor/stateNames.h"
#include "qor/vmdbReq/vmdbCmd.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Refusal {
   int calls = 0;
   uint16_t flags = 0;
   int status = -1;
   std::string text;
};

class ToolsSendTest : public ToolsFixture {
protected:
   std::deque<Refusal> refusals_;

   /* The newest command queued for listener: its bytes ("<none>" when none). */
   static std::string Newest(const char *listener, const GuestCmdMsg **msg = nullptr)
   {
      GuestCmdListener *l = GuestCmd_FindListener(listener);
      if (l == nullptr || l->queue.empty()) {
         return "<none>";
      }
      if (msg != nullptr) {
         *msg = l->queue.back();
      }
      return std::string(l->queue.back()->text, l->queue.back()->length);
   }

   /*
    * A new command element of the test command list; its absolute path. Its
    * name is one a peer's element has, which an answer leaves in place (the
    * process drops the elements it numbered itself once answered).
    */
   std::string NewCommand()
   {
      static int next;
      std::string index = "qor/testOnly/cmd/##t" + std::to_string(++next) + "/";
      EXPECT_EQ(0, Vmdb_Set(client_, (index + "user").c_str(), "test"));
      char abs[VMDB_PATH_SIZE];
      EXPECT_EQ(0, Vmdb_GetAbsPath(client_, index.c_str(), abs));
      std::string path = abs;
      if (path.back() != '/') {
         path += "/";
      }
      return path;
   }
};


void
RecordRefusal(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   auto *r = static_cast<Refusal *>(data);
   r->calls++;
   r->flags = flags;
   r->status = status;
   r->text.assign(answer != nullptr ? answer : "", length);
}

TEST_F(ToolsSendTest, EachFormattedSenderQueuesItsTextWithItsNul)
{
   const int32_t list[] = {3, -1, 7};
   const ToolsRect rects[] = {{0, 0, 1024, 768}, {1024, 10, 2048, 778}};
   const struct {
      const char *what;
      std::function<GuestCmdMsg *()> send;
      std::string text;
   } cases[] = {
      {"word and integer", [] { return ToolsSend_WordInt("any.word", -42, nullptr, nullptr); },
       "any.word -42\0"s},
      {"first", [] { return ToolsSend_Int1(1, nullptr, nullptr); }, "display.mode 1\0"s},
      {"second", [] { return ToolsSend_Int2(2, nullptr, nullptr); }, "display.lock 2\0"s},
      {"third", [] { return ToolsSend_Int3(3, nullptr, nullptr); }, "guest.refresh 3\0"s},
      {"release", [] { return ToolsSend_Int4(4, nullptr, nullptr); }, "fetch.release 4\0"s},
      {"two", [] { return ToolsSend_Int2Args(5, -6, nullptr, nullptr); },
       "display.move 5 -6\0"s},
      {"five", [] { return ToolsSend_Int5Args(1, 2, 3, 4, 5, nullptr, nullptr); },
       "display.rect 1 2 3 4 5\0"s},
      {"four and a short", [] { return ToolsSend_Int4Short(1, 2, 3, 4, 65535, nullptr, nullptr); },
       "display.modeEx 1 2 3 4 65535\0"s},
      {"text 1", [] { return ToolsSend_Text1("a b", nullptr, nullptr); }, "guest.open a b\0"s},
      {"text 2", [] { return ToolsSend_Text2("de", nullptr, nullptr); }, "guest.locale de\0"s},
      {"text 3", [] { return ToolsSend_Text3("x", nullptr, nullptr); }, "guest.run x\0"s},
      {"text 4", [] { return ToolsSend_Text4("y", nullptr, nullptr); },
       "guest.notifyText y\0"s},
      {"byte", [] { return ToolsSend_Byte(255); }, "display.depth 255\0"s},
      {"integer list", [&] { return ToolsSend_IntList(list, 3, nullptr, nullptr); },
       "display.order 3 -1 7\0"s},
      {"rectangles: left, top, width, height",
       [&] { return ToolsSend_Rects(rects, 2, nullptr, nullptr); },
       "display.rects 2 0 0 1024 768 1024 10 1024 768\0"s},
      {"fixed 1", [] { return ToolsSend_Fixed1(); }, "tools.sync\0"s},
      {"raw with payload", [] { return ToolsSend_RawSession("raw.word", "p\0q", 3, nullptr, nullptr); },
       "raw.word p\0q"s},
      {"raw alone", [] { return ToolsSend_RawSession("raw.word", nullptr, 0, nullptr, nullptr); },
       "raw.word"s},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      GuestCmdMsg *cmd = c.send();
      ASSERT_NE(cmd, nullptr);
      const GuestCmdMsg *msg = nullptr;
      EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION, &msg), c.text);
      EXPECT_EQ(msg, cmd);
      EXPECT_TRUE(msg->timerArmed);
   }
   /* The fixed second command only while the state word is not 0. */
   EXPECT_EQ(ToolsSend_Fixed2(), nullptr);
   Tools_SetFlags(TOOLS_SEEN);
   ASSERT_NE(ToolsSend_Fixed2(), nullptr);
   EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION), "tools.ack\0"s);
   /* The number goes to the system agent, without time-out. */
   const GuestCmdMsg *msg = nullptr;
   ASSERT_NE(ToolsSend_Number("resume", 2), nullptr);
   EXPECT_EQ(Newest(TOOLS_LISTENER_SYSTEM, &msg), "resume 2\0"s);
   EXPECT_FALSE(msg->timerArmed);
   /* A list that does not fit in the buffer is not sent. */
   std::vector<int32_t> many(1000, -1000000);
   EXPECT_EQ(ToolsSend_IntList(many.data(), many.size(), nullptr, nullptr), nullptr);
}

TEST_F(ToolsSendTest, EncodedSendersPutTheXdrDataRightAfterTheirText)
{
   const XdrValues record = {1, 2, {1, 0}};
   ASSERT_NE(ToolsSend_Encoded1(&record, 3, true), nullptr);
   std::string bytes = Newest(TOOLS_LISTENER_SESSION);
   /* version 1, body present, 1, 2, version 1, 3, TRUE */
   std::string payload("\0\0\0\1\0\0\0\1\0\0\0\1\0\0\0\2\0\0\0\1\0\0\0\3\0\0\0\1", 28);
   EXPECT_EQ(bytes, std::string(TOOLS_SEND_ENCODED1) + payload);
   EXPECT_EQ(strlen(TOOLS_SEND_ENCODED1), 18u);

   const int32_t values[] = {-1, 256};
   ASSERT_TRUE(ToolsSend_Encoded2(values, 2, nullptr, nullptr));
   EXPECT_EQ(strlen(TOOLS_SEND_ENCODED2), 30u);
   EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION),
             std::string(TOOLS_SEND_ENCODED2) +
                std::string("\0\0\0\1\0\0\0\1\0\0\0\2\xff\xff\xff\xff\0\0\1\0", 20));

   ASSERT_NE(ToolsSend_Encoded3(9, 1, 2, 3, nullptr, nullptr), nullptr);
   bytes = Newest(TOOLS_LISTENER_SESSION);
   EXPECT_EQ(bytes.substr(0, 24), "guest.values           9");
   EXPECT_EQ(bytes.substr(24),
             std::string("\0\0\0\1\0\0\0\1\0\0\0\1\0\0\0\2\0\0\0\1\0\0\0\3\0\0\0\0", 28));
}

TEST_F(ToolsSendTest, DisplaySendersGoToTheSystemAgentOnlyWhenTheSessionAgentCannotShowThem)
{
   const ToolsRect sizes[] = {{0, 0, 800, 600}};
   const struct {
      bool session;
      bool system;
      const char *listener;
   } cases[] = {
      {false, false, TOOLS_LISTENER_SESSION},
      {false, true, TOOLS_LISTENER_SYSTEM},
      {true, true, TOOLS_LISTENER_SESSION},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.session) + std::to_string(c.system));
      ASSERT_TRUE(VmVmdb_SetListenerBool(TOOLS_LISTENER_SESSION, c.session));
      ASSERT_TRUE(VmVmdb_SetListenerBool(TOOLS_LISTENER_SYSTEM, c.system));
      EXPECT_EQ(std::string(Tools_PickDisplayListener()), c.listener);
      const GuestCmdMsg *msg = nullptr;
      ASSERT_NE(ToolsSend_Sizes(sizes, 1, 4, 5, nullptr, nullptr), nullptr);
      EXPECT_EQ(Newest(c.listener, &msg), "display.sizes 1 4 5 800 600\0"s);
      EXPECT_FALSE(msg->timerArmed);
      ASSERT_NE(ToolsSend_Pair(-1, 2, nullptr, nullptr), nullptr);
      EXPECT_EQ(Newest(c.listener), "display.origin -1 2\0"s);
      ASSERT_NE(ToolsSend_Layout(sizes, 1, 3, nullptr, nullptr), nullptr);
      EXPECT_EQ(Newest(c.listener), "display.layout 1 3 0 0 800 600\0"s);
   }
}

TEST_F(ToolsSendTest, ALayoutWithANegativeOriginNeedsBothGuestBooleans)
{
   const ToolsRect rects[] = {{-10, 0, 1014, 768}};
   const struct {
      bool layout;
      bool negative;
      const char *refusal;   /* NULL: queued */
   } cases[] = {
      {true, true, nullptr},
      {true, false, TOOLS_TEXT_NEGATIVE_ORIGIN},
      {false, true, TOOLS_TEXT_LAYOUT_UNSUPPORTED},
      {false, false, TOOLS_TEXT_LAYOUT_UNSUPPORTED},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.layout) + std::to_string(c.negative));
      ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_TOPOLOGY_SET, c.layout));
      ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_GLOBAL_OFFSET, c.negative));
      std::string before = Newest(TOOLS_LISTENER_SESSION);
      /* A queued command completes at teardown: its record outlives the test body. */
      Refusal &r = refusals_.emplace_back();
      GuestCmdMsg *cmd = ToolsSend_CheckedLayout(rects, 1, RecordRefusal, &r);
      if (c.refusal == nullptr) {
         EXPECT_NE(cmd, nullptr);
         EXPECT_EQ(r.calls, 0);
         EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION), "display.layout2 1 -10 0 1024 768\0"s);
      } else {
         EXPECT_EQ(cmd, nullptr);
         EXPECT_EQ(r.calls, 1);
         EXPECT_EQ(r.flags, GUESTCMD_NOT_SENT);
         EXPECT_EQ(r.status, 1);
         EXPECT_EQ(r.text, c.refusal);
         EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION), before);
      }
   }
   /* A layout without negative origins needs only the first. */
   ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_TOPOLOGY_SET, true));
   const ToolsRect plain[] = {{0, 0, 10, 10}};
   EXPECT_NE(ToolsSend_CheckedLayout(plain, 1, nullptr, nullptr), nullptr);
   /* The sizes need their own boolean. */
   ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_RESOLUTION_SET, false));
   Refusal &r = refusals_.emplace_back();
   EXPECT_EQ(ToolsSend_CheckedSizes(1, 2, plain, 1, RecordRefusal, &r), nullptr);
   EXPECT_EQ(r.text, TOOLS_TEXT_SIZES_UNSUPPORTED);
}

TEST_F(ToolsSendTest, AToggleTheGuestCannotDoAnswersItsCommandElement)
{
   ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_TOGGLE, false));
   std::string element = NewCommand();
   EXPECT_EQ(ToolsSend_Toggle(true, nullptr, element.c_str()), nullptr);
   EXPECT_EQ(Get(element + "status"), "error");
   EXPECT_EQ(Get(element + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(element + "status/error/errMsg"), TOOLS_TEXT_TOGGLE_UNSUPPORTED);
   /* Answered once: a second answer changes nothing. */
   VmdbReq_AnswerCommandAt(element.c_str(), VMDB_S_OK, nullptr);
   EXPECT_EQ(Get(element + "status"), "error");

   ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_TOGGLE, true));
   const GuestCmdMsg *msg = nullptr;
   EXPECT_NE(ToolsSend_Toggle(true, nullptr, nullptr), nullptr);
   EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION, &msg), "display.toggle 1\0"s);
   EXPECT_FALSE(msg->timerArmed);
}

struct Parts {
   std::vector<std::string> seen;
};
Parts gParts;

void
RecordPart(const ToolsFetchPart *part, uint16_t, int status, const char *answer, size_t length)
{
   gParts.seen.push_back(std::to_string(part->id) + "/" + std::to_string(part->index) + "/" +
                         std::to_string(part->count) + " " + std::to_string(status) + " " +
                         std::string(answer != nullptr ? answer : "", length));
}

TEST_F(ToolsSendTest, ARetrievalReleasesOrFetchesItsPartsByTheGuestsAnswer)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SESSION);
   Drain(agent);
   const struct {
      const char *what;
      const char *answer;
      std::vector<std::string> next;   /* the commands that follow */
      const char *status;
      const char *errMsg;
   } cases[] = {
      {"no parts", "OK 7 0", {"fetch.release 7\0"s}, "done", ""},
      {"too many parts", "OK 7 600", {"fetch.release 7\0"s}, "error", TOOLS_TEXT_FETCH_TOO_MANY},
      {"no count", "OK 7", {"fetch.release 7\0"s}, "error", TOOLS_TEXT_FETCH_BAD_COUNT},
      {"no id", "OK x", {}, "error", TOOLS_TEXT_FETCH_BAD_ANSWER},
      {"no answer", "OK ", {}, "error", TOOLS_TEXT_FETCH_NO_ANSWER},
      {"refused", "ERROR no", {}, "error", TOOLS_TEXT_FETCH_FAILED},
      {"three parts", "OK 7 3",
       {"fetch.part 7 0\0"s, "fetch.part 7 1\0"s, "fetch.part 7 2\0"s}, "", ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string element = NewCommand();
      gParts.seen.clear();
      ASSERT_NE(ToolsSend_Fetch("clip", 5, RecordPart, element.c_str()), nullptr);
      EXPECT_EQ(Next(agent), "fetch.begin clip\0"s "5");
      agent.Send(c.answer);
      std::vector<std::string> next;
      for (size_t i = 0; i < c.next.size(); i++) {
         next.push_back(Next(agent));
         agent.Send("OK part" + std::to_string(i));
      }
      EXPECT_EQ(next, c.next);
      EXPECT_EQ(Get(element + "status"), c.status);
      if (strcmp(c.status, "error") == 0) {
         EXPECT_EQ(Get(element + "status/error/errMsg"), c.errMsg);
      }
      if (c.next.size() == 3) {
         EXPECT_EQ(gParts.seen, std::vector<std::string>({"7/0/3 0 part0", "7/1/3 0 part1",
                                                           "7/2/3 0 part2"}));
      }
   }
}

TEST_F(ToolsSendTest, TheGuestCommandNodeReachesTheSystemAgentAndItsAnswerTheStatusNode)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SYSTEM);
   Drain(agent);
   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_COMMAND, "run something"));
   Advance(0);
   const GuestCmdMsg *msg = nullptr;
   EXPECT_EQ(Newest(TOOLS_LISTENER_SYSTEM, &msg), "run something");
   ASSERT_NE(msg, nullptr);
   EXPECT_TRUE(msg->timerArmed);
   EXPECT_EQ(msg->deadline, (uint64_t)gToolsNow + TOOLS_COMMAND_NODE_TIMEOUT_US);
   EXPECT_EQ(Next(agent), "run something");
   agent.Send("OK it ran");
   EXPECT_EQ(Get(TOOLS_PATH_COMMAND_STATUS), "it ran");

   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_COMMAND, "fail this"));
   Advance(0);
   EXPECT_EQ(Next(agent), "fail this");
   agent.Send("ERROR bad");
   EXPECT_EQ(Get(TOOLS_PATH_COMMAND_STATUS), "flags 0x1 status 1: bad");

   /* The reserved text leaves the guest alone. */
   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_COMMAND, TOOLS_COMMAND_RESERVED " more"));
   Advance(0);
   EXPECT_EQ(Get(TOOLS_PATH_COMMAND_STATUS), TOOLS_COMMAND_STATUS_IDLE);
   EXPECT_EQ(Next(agent), "");
}

TEST_F(ToolsSendTest, TheShareListNamesTheNamedSharesAndReplacesAnEarlierOne)
{
   /* Nothing named: nothing sent. */
   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_SHARE_LIST "#1/name", ""));
   Tools_SendShareList();
   EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION), "<none>");

   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_SHARE_LIST "#2/name", "docs"));
   ASSERT_EQ(0, Vmdb_SetBool(client_, TOOLS_PATH_SHARE_LIST "#2/byTag", false));
   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_SHARE_LIST "#3/name", "media"));
   ASSERT_EQ(0, Vmdb_SetBool(client_, TOOLS_PATH_SHARE_LIST "#3/byTag", true));
   ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_ALIASES, true));
   Tools_SendShareList();
   /* No share carries the tag, so both are in the short form. */
   EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION), "shares.list docs 0 media 0\0"s);
   GuestCmdMsg *first = Tools_GetState()->shareListCmd;
   ASSERT_NE(first, nullptr);

   /* A new list withdraws the one still queued. */
   ASSERT_EQ(0, Vmdb_Set(client_, TOOLS_PATH_SHARE_LIST "#2/name", "papers"));
   Tools_SendShareList();
   GuestCmdListener *l = GuestCmd_FindListener(TOOLS_LISTENER_SESSION);
   ASSERT_NE(l, nullptr);
   ASSERT_EQ(l->queue.size(), 1u);
   EXPECT_EQ(Newest(TOOLS_LISTENER_SESSION), "shares.list papers 0 media 0\0"s);
   EXPECT_EQ(Tools_GetState()->shareListCmd, l->queue.back());
}

/*
 * The checkpoint layer's resume notice, with the checkpoint handle and the
 * service started in the power-on table's order (the handle first, the
 * service later, the restore after both): "resume <argument>" to the
 * system agent when an operation finishes and after the power-on restore
 * of a state file, each as its settings say.
 */
class ToolsResumeNoticeTest : public ToolsSendTest {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsSendTest::SetUp();
      Config_SetBool(false, "%s", CHECKPOINT_SETTING_PROGRESS);   // no progress lines
      PowerOn();
   }
   void TearDown() override
   {
      UnlinkCore();
      ToolsSendTest::TearDown();
      Checkpoint_ClearModules();
   }
   /* The handle's own device (registered again by each Checkpoint_Init). */
   static void UnlinkCore()
   {
      while (DeviceDesc *d = Device_FindByName(CHECKPOINT_CORE_GROUP)) {
         Device_Unlink(d);
      }
   }
   static void PowerOn()
   {
      ASSERT_TRUE(Checkpoint_Init());
      CheckpointRun_AddCpu();
      ASSERT_TRUE(Tools_Init());
   }
   /* The texts queued for the system agent, oldest first. */
   static std::vector<std::string> SystemTexts()
   {
      std::vector<std::string> texts;
      if (GuestCmdListener *l = GuestCmd_FindListener(TOOLS_LISTENER_SYSTEM)) {
         for (const GuestCmdMsg *m : l->queue) {
            texts.emplace_back(m->text, m->length);
         }
      }
      return texts;
   }
   /* What was queued for the system agent after the first skip texts. */
   static std::vector<std::string> SystemTextsAfter(size_t skip)
   {
      std::vector<std::string> texts = SystemTexts();
      texts.erase(texts.begin(), texts.begin() + (long)std::min(skip, texts.size()));
      return texts;
   }
};

TEST_F(ToolsResumeNoticeTest, AFinishedOperationAndAPowerOnRestoreTellTheGuest)
{
   enum Event { FINISH, RESTORE };
   struct Case {
      const char *what;
      Event event;
      const char *setting;   // NULL: the defaults
      bool value;
      std::vector<std::string> want;
   };
   const std::vector<Case> cases = {
      {"a finished operation", FINISH, nullptr, false, {"resume 0\0"s}},
      {"a finished operation, the argument set", FINISH, CHECKPOINT_SETTING_GUEST_RESUME_ARG,
       true, {"resume 1\0"s}},
      {"a finished operation, the notice off", FINISH, CHECKPOINT_SETTING_GUEST_RESUME, false, {}},
      {"a restored state file", RESTORE, nullptr, false, {"resume 0\0"s}},
      {"a restored state file, the argument set", RESTORE, CHECKPOINT_SETTING_GUEST_RESUME_ARG,
       true, {"resume 1\0"s}},
      {"a restored state file, the notice off", RESTORE, CHECKPOINT_SETTING_RESUME_STATE, false,
       {}},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.setting != nullptr) {
         Config_SetBool(c.value, "%s", c.setting);
      }
      size_t before = SystemTexts().size();
      if (c.event == FINISH) {
         int prepared = -100, finished = -100;
         Checkpoint_BeginSave(true, [](void *d, int r) { *static_cast<int *>(d) = r; }, &prepared);
         CheckpointRun_Steps();
         ASSERT_EQ(prepared, 1);
         EXPECT_TRUE(SystemTextsAfter(before).empty()) << "told before the operation finished";
         Checkpoint_Finish([](void *d, int r) { *static_cast<int *>(d) = r; }, &finished);
         CheckpointRun_Steps();
         ASSERT_EQ(finished, 1);
      } else {
         std::string file = root_.path("resume" + std::to_string(++n) + ".pqss");
         Checkpoint_GetCtx()->kind = CHECKPOINT_KIND_SUSPEND;
         ASSERT_EQ(CheckpointRun_Save(file, "resume"), 1);
         /* Powered off, then on again from the state file. */
         UnlinkService();
         UnlinkCore();
         Checkpoint_ClearModules();
         Config_SetString(file.c_str(), "%s", CHECKPOINT_SETTING_VMSTATE);
         PowerOn();
         ASSERT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_RESTORING);
         before = SystemTexts().size();
         ASSERT_TRUE(Checkpoint_PowerOnRestore());
      }
      EXPECT_EQ(SystemTextsAfter(before), c.want);
      if (c.setting != nullptr) {
         Config_Unset("%s", c.setting);
      }
   }
}

}  // namespace
