/*
 * guestXfer_test.cpp --
 *
 *    The data exchange requests: guest blocks queued and delivered in
 *    arrival order, a waiting receive request, the tools' level check,
 *    the switches and the queue bounds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/input/hidInput.h"
#include "qor/tools/guestXfer.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "vmdb/vmdb.h"

namespace {

class GuestXferTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      NamedCmd_Reset();
      LoadSettings("");
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      ASSERT_TRUE(GuestXfer_Init());
   }
   void TearDown() override
   {
      GuestXfer_Exit();
      VmVmdb_Shutdown();
      NamedCmd_Reset();
      DeviceHarness::TearDown();
   }
   static std::string Root() { return std::string(VmVmdb_GetVmRoot()) + GUESTXFER_VMDB_ROOT; }
   static VmdbCtx *Ctx() { return VmVmdb_GetMainCtx(); }

   /* The guest sends a block with command slot; its answer. */
   static bool GuestSends(int slot, const std::string &data)
   {
      const NamedCmdSlot *s = NamedCmd_GetSlot(slot);
      EXPECT_TRUE(s != nullptr && s->inUse);
      if (s == nullptr || !s->inUse) {
         return false;
      }
      const char *reply = nullptr;
      size_t length = 0;
      return s->handler(s->data, 0, data.data(), data.size(), &reply, &length);
   }
   /* A new request of op in list ("a/req/"), served; its element. */
   static std::string Request(const std::string &list, const char *op, GuestXferDir dir)
   {
      char element[VMDB_PATH_SIZE];
      EXPECT_EQ(0, Vmdb_NewArrayIndex(Ctx(), (Root() + list + "#").c_str(), element));
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      EXPECT_EQ(0, Vmdb_Set(Ctx(), (e + "op").c_str(), op));
      GuestXfer_HandleRequests(dir);
      return e;
   }
   static std::string Status(const std::string &e)
   {
      char buffer[64] = "";
      EXPECT_EQ(0, Vmdb_Get(Ctx(), (e + "status").c_str(), buffer, sizeof buffer));
      return buffer;
   }
   static std::string Out(const std::string &e)
   {
      size_t length = 0;
      (void)Vmdb_GetBinary(Ctx(), (e + "out").c_str(), nullptr, &length);
      std::string out(length, '\0');
      if (length != 0) {
         EXPECT_EQ(0, Vmdb_GetBinary(Ctx(), (e + "out").c_str(), out.data(), &length));
      }
      out.resize(length);
      return out;
   }
};

TEST_F(GuestXferTest, BlocksBeforeAnyRequestAreDeliveredInArrivalOrder)
{
   for (int slot : {GUESTXFER_SLOT_A, GUESTXFER_SLOT_B}) {
      GuestXferDir dir = slot == GUESTXFER_SLOT_A ? GUESTXFER_DIR_A : GUESTXFER_DIR_B;
      std::string list = slot == GUESTXFER_SLOT_A ? "a/req/" : "b/toolsReq/";
      ASSERT_TRUE(GuestSends(slot, "first"));
      ASSERT_TRUE(GuestSends(slot, std::string("se\0cond", 7)));
      EXPECT_EQ(GuestXfer_QueuedBlocks(dir), 2u);
      std::string r1 = Request(list, GUESTXFER_OP_RECEIVE, dir);
      std::string r2 = Request(list, GUESTXFER_OP_RECEIVE, dir);
      EXPECT_EQ(Status(r1), GUESTXFER_STATUS_DONE);
      EXPECT_EQ(Out(r1), "first");
      EXPECT_EQ(Status(r2), GUESTXFER_STATUS_DONE);
      EXPECT_EQ(Out(r2), std::string("se\0cond", 7));
      EXPECT_EQ(GuestXfer_QueuedBlocks(dir), 0u);
      EXPECT_EQ(GuestXfer_QueuedBytes(dir), 0u);
   }
}

TEST_F(GuestXferTest, AWaitingRequestIsCompletedByTheNextBlock)
{
   std::string r = Request("a/toolsReq/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_A);
   EXPECT_EQ(Status(r), GUESTXFER_STATUS_PENDING);
   EXPECT_EQ(strlen(GUESTXFER_STATUS_PENDING), 11u);
   ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_A, "late block"));
   EXPECT_EQ(Status(r), GUESTXFER_STATUS_DONE);
   EXPECT_EQ(Out(r), "late block");
   EXPECT_EQ(GuestXfer_QueuedBlocks(GUESTXFER_DIR_A), 0u);
   /* The next block finds no waiting request and is queued. */
   ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_A, "more"));
   EXPECT_EQ(GuestXfer_QueuedBlocks(GUESTXFER_DIR_A), 1u);
}

TEST_F(GuestXferTest, ARequestIsRefusedWhileTheToolsLevelIsTwo)
{
   ASSERT_EQ(0, Vmdb_SetInt(Ctx(), (Root() + "b/toolsLevel").c_str(), 2));
   ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_B, "kept"));
   std::string r = Request("b/req/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_B);
   EXPECT_EQ(Status(r), GUESTXFER_STATUS_ERROR);
   EXPECT_EQ(Out(r), "");
   EXPECT_EQ(GuestXfer_QueuedBlocks(GUESTXFER_DIR_B), 1u);
   /* Direction A keeps its own level. */
   std::string a = Request("a/req/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_A);
   EXPECT_EQ(Status(a), GUESTXFER_STATUS_PENDING);
}

TEST_F(GuestXferTest, TheSwitchesTurnTheChannelsOnceEach)
{
   EXPECT_TRUE(GuestXfer_ChannelOn(GUESTXFER_DIR_A));
   EXPECT_TRUE(GuestXfer_ChannelOn(GUESTXFER_DIR_B));
   /* Asking again for the state they have registers nothing twice (which would stop). */
   GuestXfer_OnSwitches();
   EXPECT_TRUE(NamedCmd_GetSlot(GUESTXFER_SLOT_A)->inUse);
   EXPECT_TRUE(NamedCmd_GetSlot(GUESTXFER_SLOT_STATE)->inUse);
   struct Case {
      bool disabled, aEnabled, bDisabled;
      bool a, b;
   } const kCases[] = {
      {true, true, false, false, true},
      {false, false, false, false, true},
      {false, true, true, true, false},
      {false, true, false, true, true},
   };
   for (const Case &c : kCases) {
      ASSERT_EQ(0, Vmdb_SetBool(Ctx(), (Root() + "disabled").c_str(), c.disabled));
      ASSERT_EQ(0, Vmdb_SetBool(Ctx(), (Root() + "aEnabled").c_str(), c.aEnabled));
      ASSERT_EQ(0, Vmdb_SetBool(Ctx(), (Root() + "bDisabled").c_str(), c.bDisabled));
      GuestXfer_OnSwitches();
      EXPECT_EQ(GuestXfer_ChannelOn(GUESTXFER_DIR_A), c.a);
      EXPECT_EQ(NamedCmd_GetSlot(GUESTXFER_SLOT_A)->inUse != 0, c.a);
      EXPECT_EQ(NamedCmd_GetSlot(GUESTXFER_SLOT_STATE)->inUse != 0, c.a);
      EXPECT_EQ(GuestXfer_ChannelOn(GUESTXFER_DIR_B), c.b);
      EXPECT_EQ(NamedCmd_GetSlot(GUESTXFER_SLOT_B)->inUse != 0, c.b);
   }
}

TEST_F(GuestXferTest, TheStateQueryAnswersTheBusyFlag)
{
   const NamedCmdSlot *s = NamedCmd_GetSlot(GUESTXFER_SLOT_STATE);
   ASSERT_TRUE(s->inUse);
   for (bool busy : {true, false}) {
      ASSERT_EQ(0, Vmdb_SetBool(Ctx(), (Root() + "busy").c_str(), busy));
      const char *reply = nullptr;
      size_t length = 0;
      EXPECT_TRUE(s->handler(s->data, 0, "", 0, &reply, &length));
      EXPECT_EQ(std::string(reply, length), busy ? GUESTXFER_REPLY_TRUE : GUESTXFER_REPLY_FALSE);
   }
}

TEST_F(GuestXferTest, TheQueueBoundsRefuseTheBlocksThatDoNotFit)
{
   /* 4096 blocks fit; the 4097th is refused. */
   for (int i = 0; i < GUESTXFER_QUEUE_MAX_BLOCKS; i++) {
      ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_A, std::to_string(i)));
   }
   EXPECT_FALSE(GuestSends(GUESTXFER_SLOT_A, "4096"));
   EXPECT_EQ(GuestXfer_QueuedBlocks(GUESTXFER_DIR_A), 4096u);
   for (int i = 0; i < 3; i++) {
      std::string r = Request("a/req/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_A);
      EXPECT_EQ(Out(r), std::to_string(i));
   }
   /* 16 MiB of data fit; one byte more is refused, a smaller block after it is not. */
   std::string mib(1024 * 1024 - 1, 'x');
   for (int i = 0; i < 16; i++) {
      ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_B, std::string(1, (char)('A' + i)) + mib));
   }
   EXPECT_EQ(GuestXfer_QueuedBytes(GUESTXFER_DIR_B), 16u * 1024 * 1024);
   EXPECT_FALSE(GuestSends(GUESTXFER_SLOT_B, "y"));
   EXPECT_EQ(GuestXfer_QueuedBlocks(GUESTXFER_DIR_B), 16u);
   std::string r = Request("b/req/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_B);
   EXPECT_EQ(Out(r).substr(0, 1), "A");
   EXPECT_TRUE(GuestSends(GUESTXFER_SLOT_B, "z"));
   for (int i = 1; i < 16; i++) {
      std::string e = Request("b/req/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_B);
      EXPECT_EQ(Out(e).substr(0, 1), std::string(1, (char)('A' + i)));
   }
   EXPECT_EQ(Out(Request("b/req/", GUESTXFER_OP_RECEIVE, GUESTXFER_DIR_B)), "z");
}

struct SeenEvent {
   uint32_t kind;
   uint32_t usage;
   int32_t value;
   uint32_t flags;
   bool operator==(const SeenEvent &o) const
   {
      return kind == o.kind && usage == o.usage && value == o.value && flags == o.flags;
   }
};
std::vector<std::vector<SeenEvent>> pointerReports;

void
RecordPointer(PoolList *events, void *)
{
   std::vector<SeenEvent> r;
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      r.push_back({e->kind, e->usage, e->value, e->flags});
   }
   pointerReports.push_back(r);
}

TEST_F(GuestXferTest, PointerRequestsReachThePointerWithTheirButtons)
{
   bool started = !HidInput_IsUp();
   if (started) {
      ASSERT_TRUE(HidInput_Init());
   }
   ASSERT_TRUE(HidInput_SetClassHandler(HID_CLASS_POINTER, RecordPointer, nullptr));
   pointerReports.clear();
   struct Case {
      int32_t x, y, buttons;
      bool noPosition;
      std::vector<SeenEvent> expected;
   } const kCases[] = {
      /* No position: no movement (a relative report without moves), left (bit 0) and
       * right (bit 2) down. */
      {40, 50, 0x5, true,
       {{HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1, HID_FLAG_DESKTOP},
        {HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1, HID_FLAG_DESKTOP},
        {HID_EVENT_END, 0, 0, 0}}},
      /* A position: absolute x and y, the buttons released. */
      {40, 50, 0, false,
       {{HID_EVENT_ABSOLUTE, HID_USAGE_X, 40, HID_FLAG_DESKTOP},
        {HID_EVENT_ABSOLUTE, HID_USAGE_Y, 50, HID_FLAG_DESKTOP},
        {HID_EVENT_END, 0, 0, 0}}},
   };
   for (const Case &c : kCases) {
      pointerReports.clear();
      char element[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_NewArrayIndex(Ctx(), (Root() + "pointer/#").c_str(), element));
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      ASSERT_EQ(0, Vmdb_BeginTransaction(Ctx()));
      ASSERT_EQ(0, Vmdb_SetInt(Ctx(), (e + "x").c_str(), c.x));
      ASSERT_EQ(0, Vmdb_SetInt(Ctx(), (e + "y").c_str(), c.y));
      ASSERT_EQ(0, Vmdb_SetInt(Ctx(), (e + "buttons").c_str(), c.buttons));
      ASSERT_EQ(0, Vmdb_SetBool(Ctx(), (e + "noPosition").c_str(), c.noPosition));
      ASSERT_EQ(0, Vmdb_EndTransaction(Ctx(), true));
      GuestXfer_OnPointerRequest();
      EXPECT_EQ(Status(e), GUESTXFER_STATUS_DONE);
      ASSERT_EQ(pointerReports.size(), 1u);
      EXPECT_EQ(pointerReports[0], c.expected);
   }
   HidInput_ClearClassHandler(HID_CLASS_POINTER);
   if (started) {
      HidInput_Exit();
   }
}

}  // namespace
