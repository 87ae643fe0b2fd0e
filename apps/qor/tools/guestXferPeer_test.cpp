/*
 * guestXferPeer_test.cpp --
 *
 *    The data exchange requests as a VMDB peer in a second process makes
 *    them: the module's callbacks serve them from the poll loop, and the
 *    peer sees the answers. The guest's end is an agent the test plays:
 *    the session agent that takes the texts, and the guest's file server
 *    (a process of its own) that the items are copied into.
 */
#include "qor/tools/guestXfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "misc/base64.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/guestOpChan.h"
#include "qor/tools/fileServerLink.h"
#include "qor/tools/guestOpsListFixture.h"
#include "qor/tools/toolsPeerFixture.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

class GuestXferPeerTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   void TearDown() override
   {
      GuestXfer_Exit();
      ToolsPeerFixture::TearDown();
   }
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
   /*
    * The peer adds a request of op to list ("a/req/") with the nodes
    * ("NODE=VALUE ..."); the element's path as the peer names it.
    */
   std::string PeerRequests(const std::string &list, const char *op, const std::string &nodes = "")
   {
      std::string line = Say("add /vm/#1/" GUESTXFER_VMDB_ROOT + list + "# op=" + op +
                             (nodes.empty() ? "" : " " + nodes));
      EXPECT_EQ(line.substr(0, 4), "add ") << line;
      std::string e = line.size() > 4 ? line.substr(4) : "";
      if (!e.empty() && e.back() != '/') {
         e += '/';
      }
      return e;
   }
   /* Bytes as a binary node's text. */
   static std::string B64(const std::string &bytes)
   {
      char *text = nullptr;
      EXPECT_TRUE(Base64_EasyEncode((const uint8_t *)bytes.data(), bytes.size(), &text));
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
   /* The element's "out" as the machine's side reads it. */
   static std::string Out(const std::string &peerElement)
   {
      std::string e = std::string(VmVmdb_GetVmRoot()) +
                      peerElement.substr(peerElement.find("qor/guestXfer/"));
      size_t length = 0;
      (void)Vmdb_GetBinary(VmVmdb_GetMainCtx(), (e + "out").c_str(), nullptr, &length);
      std::string out(length, '\0');
      if (length != 0) {
         EXPECT_EQ(0, Vmdb_GetBinary(VmVmdb_GetMainCtx(), (e + "out").c_str(), out.data(),
                                     &length));
      }
      out.resize(length);
      return out;
   }
};

TEST_F(GuestXferPeerTest, ThePeersReceiveRequestsGetTheGuestsBlocksInOrder)
{
   ASSERT_EQ(Line(), "ready");
   ASSERT_TRUE(GuestXfer_Init());
   /* Blocks sent before any request wait in the queue. */
   ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_A, "one"));
   ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_A, "two"));
   std::string r1 = PeerRequests("a/req/", GUESTXFER_OP_RECEIVE);
   EXPECT_EQ(PeerWaits(r1 + "status", GUESTXFER_STATUS_DONE), "ok");
   std::string r2 = PeerRequests("a/toolsReq/", GUESTXFER_OP_RECEIVE);
   EXPECT_EQ(PeerWaits(r2 + "status", GUESTXFER_STATUS_DONE), "ok");
   EXPECT_EQ(Out(r1), "one");
   EXPECT_EQ(Out(r2), "two");
   /* An empty queue: the request waits for the guest's next block. */
   std::string r3 = PeerRequests("a/req/", GUESTXFER_OP_RECEIVE);
   EXPECT_EQ(PeerWaits(r3 + "status", GUESTXFER_STATUS_PENDING), "ok");
   ASSERT_TRUE(GuestSends(GUESTXFER_SLOT_A, "three"));
   EXPECT_EQ(PeerWaits(r3 + "status", GUESTXFER_STATUS_DONE), "ok");
   EXPECT_EQ(Out(r3), "three");
}

TEST_F(GuestXferPeerTest, TheToolsLevelAndTheSwitchesAsThePeerSetsThem)
{
   ASSERT_EQ(Line(), "ready");
   ASSERT_TRUE(GuestXfer_Init());
   ASSERT_EQ(Say("set /vm/#1/" GUESTXFER_VMDB_ROOT "b/toolsLevel 2"), "ok");
   std::string r = PeerRequests("b/req/", GUESTXFER_OP_RECEIVE);
   EXPECT_EQ(PeerWaits(r + "status", GUESTXFER_STATUS_ERROR), "ok");
   /* Channel B off by its switch: command 69 is gone; on again, it is back. */
   ASSERT_EQ(Say("set /vm/#1/" GUESTXFER_VMDB_ROOT "bDisabled 1"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" GUESTXFER_VMDB_ROOT "bDisabled", "1"), "ok");
   for (int i = 0; i < 1000 && GuestXfer_ChannelOn(GUESTXFER_DIR_B); i++) {
      (void)PeerGets("/vm/#1/" GUESTXFER_VMDB_ROOT "bDisabled");
   }
   EXPECT_FALSE(GuestXfer_ChannelOn(GUESTXFER_DIR_B));
   EXPECT_FALSE(NamedCmd_GetSlot(GUESTXFER_SLOT_B)->inUse);
   ASSERT_EQ(Say("set /vm/#1/" GUESTXFER_VMDB_ROOT "bDisabled 0"), "ok");
   for (int i = 0; i < 1000 && !GuestXfer_ChannelOn(GUESTXFER_DIR_B); i++) {
      (void)PeerGets("/vm/#1/" GUESTXFER_VMDB_ROOT "bDisabled");
   }
   EXPECT_TRUE(NamedCmd_GetSlot(GUESTXFER_SLOT_B)->inUse);
}

TEST_F(GuestXferPeerTest, TheTwoTextRequestsReachTheGuestsSessionAgent)
{
   ASSERT_EQ(Line(), "ready");
   ASSERT_TRUE(GuestXfer_Init());
   GuestDouble &agent = Agent(GUESTRPC_LISTENER_SESSION);
   const struct {
      const char *op;
      const char *word;
   } cases[] = {{GUESTXFER_OP_TEXT1, GUESTXFER_WORD_TEXT1}, {GUESTXFER_OP_TEXT2, GUESTXFER_WORD_TEXT2}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.op);
      std::string r = PeerRequests("a/req/", c.op, "text=hello-guest");
      EXPECT_EQ(PeerWaits(r + "status", GUESTXFER_STATUS_DONE), "ok");
      EXPECT_EQ(Next(agent), std::string(c.word) + " hello-guest");
      ASSERT_TRUE(agent.Send(GUESTRPC_TCLO_SUCCESS));
   }
   /* No text: refused, and nothing reaches the guest. */
   std::string r = PeerRequests("b/req/", GUESTXFER_OP_TEXT1);
   EXPECT_EQ(PeerWaits(r + "status", GUESTXFER_STATUS_ERROR), "ok");
   EXPECT_EQ(Next(agent), "");
}

TEST_F(GuestXferPeerTest, TheStartPublishesWhatItFindsOfTheGuestOperationChannel)
{
   ASSERT_EQ(Line(), "ready");
   const std::string id = "/vm/#1/" GUESTXFER_PATH_CHANNEL_ID;
   const std::string idle = "/vm/#1/" GUESTXFER_PATH_CHANNEL_IDLE;
   /* A value the start must replace when it writes the identity. */
   ASSERT_EQ(Say("set " + id + " 99"), "ok");

   /* No agent known: status 0, so no identity; open and idle. */
   ASSERT_EQ(0, GuestOpChan_Status());
   ASSERT_TRUE(GuestXfer_Init());
   EXPECT_TRUE(GuestOpChan_IsOpen());
   EXPECT_EQ(PeerWaits(idle, "1"), "ok");
   EXPECT_EQ(PeerGets(id), "99");
   GuestXfer_Exit();
   EXPECT_FALSE(GuestOpChan_IsOpen());
   EXPECT_FALSE(GuestOpChan_SendText(GUESTXFER_WORD_TEXT1, "x", 1, nullptr, nullptr));

   /* The session agent bound to its message channel: that is the identity. */
   GuestDouble &agent = Agent(GUESTRPC_LISTENER_SESSION);
   const GuestCmdListener *l = GuestCmd_FindListener(GUESTRPC_LISTENER_SESSION);
   ASSERT_NE(nullptr, l);
   ASSERT_GE(l->channel, 0);
   const std::string channel = std::to_string(l->channel);
   ASSERT_EQ(GUESTOPCHAN_BOUND, GuestOpChan_Status());
   ASSERT_EQ(Say("set " + idle + " 0"), "ok");
   ASSERT_TRUE(GuestXfer_Init());
   EXPECT_EQ(PeerWaits(id, channel), "ok");
   EXPECT_EQ(PeerWaits(idle, "1"), "ok");
   GuestXfer_Exit();

   /* A command the agent has not answered yet: the channel is busy (bit 7). */
   ASSERT_EQ(Say("set " + id + " 99"), "ok");
   ASSERT_NE(nullptr, ToolsSend_RawSession("xfer.pending", "x", 1, nullptr, nullptr));
   ASSERT_EQ(GUESTOPCHAN_BOUND | GUESTOPCHAN_WAITING, GuestOpChan_Status());
   ASSERT_TRUE(GuestXfer_Init());
   EXPECT_EQ(PeerWaits(id, channel), "ok");
   EXPECT_EQ(PeerWaits(idle, "0"), "ok");
   EXPECT_EQ(Next(agent), "xfer.pending x");
   ASSERT_TRUE(agent.Send(GUESTRPC_TCLO_SUCCESS));
}

TEST_F(GuestXferPeerTest, ATransferOfItemsCopiesThemIntoTheGuestsDirectory)
{
   ASSERT_EQ(Line(), "ready");
   ASSERT_TRUE(GuestXfer_Init());
   GuestDouble &agent = Agent(GUESTRPC_LISTENER_SESSION);
   const std::string guestDir = root_.path("guest");
   ASSERT_EQ(mkdir(guestDir.c_str(), 0755), 0);
   ASSERT_EQ(mkdir((guestDir + "/in").c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("first.txt"), "first file\n"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("second.bin"), std::string(70000, 's')));
   FileServerLink server(guestDir);
   ASSERT_TRUE(server.Started());
   const std::string items = GuestOpsTest_ItemList(
      {{root_.path("first.txt"), "one.txt"}, {root_.path("second.bin"), "two.bin"}});

   /* A list the items do not decode from: answered at once, the guest untouched. */
   std::string bad = PeerRequests("a/req/", GUESTXFER_OP_ITEMS,
                                  "guestDest=" + B64("/in") + " count=3 items=" + B64(items));
   EXPECT_EQ(PeerWaits(bad + "status", GUESTXFER_STATUS_ERROR), "ok");
   EXPECT_EQ(PeerGets("/vm/#1/" GUESTXFER_PATH_BUSY), "0");

   std::string r = PeerRequests("a/req/", GUESTXFER_OP_ITEMS,
                                "guestDest=" + B64("/in") + " count=2 sequential=1 items=" +
                                   B64(items));
   EXPECT_EQ(PeerWaits(r + "status", GUESTXFER_STATUS_PENDING), "ok");
   EXPECT_EQ(PeerGets("/vm/#1/" GUESTXFER_PATH_BUSY), "1");
   /* One transfer at a time. */
   std::string second = PeerRequests("a/req/", GUESTXFER_OP_ITEMS,
                                     "guestDest=" + B64("/in") + " count=1 items=" + B64(items));
   EXPECT_EQ(PeerWaits(second + "status", GUESTXFER_STATUS_ERROR), "ok");

   server.Pump(agent);
   EXPECT_EQ(PeerWaits(r + "status", GUESTXFER_STATUS_DONE), "ok");
   EXPECT_EQ(PeerGets("/vm/#1/" GUESTXFER_PATH_BUSY), "0");
   EXPECT_EQ(TestSupport_ReadFile(guestDir + "/in/one.txt"), "first file\n");
   EXPECT_TRUE(TestSupport_ReadFile(guestDir + "/in/two.bin") == std::string(70000, 's'));
}

}  // namespace
