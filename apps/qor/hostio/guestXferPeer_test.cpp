/*
 * guestXferPeer_test.cpp --
 *
 *    The data exchange requests as a VMDB peer in a second process makes
 *    them: the module's callbacks serve them from the poll loop, and the
 *    peer sees the answers.
 */
#include "qor/hostio/guestXfer.h"

#include <gtest/gtest.h>

#include <string>

#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/toolsPeerFixture.h"
#include "qor/vmVmdb.h"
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
   /* The peer adds a request of op to list ("a/req/"); the element's path as the peer names it. */
   std::string PeerRequests(const std::string &list, const char *op)
   {
      std::string line = Say("add /vm/#1/" GUESTXFER_VMDB_ROOT + list + "# op=" + op);
      EXPECT_EQ(line.substr(0, 4), "add ") << line;
      std::string e = line.size() > 4 ? line.substr(4) : "";
      if (!e.empty() && e.back() != '/') {
         e += '/';
      }
      return e;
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

}  // namespace
