/*
 * ruxServerGuestConn_test.cpp --
 *
 *    Guest-channel connections through the real guest channels: a program
 *    in the guest sends requests with its two peer ids over "RPCI"
 *    (command 40) and reads the server's replies as host-to-guest commands
 *    on its own "TCLO" listener. Its connection is untrusted; a request
 *    that fails the header checks is answered with 10000 and not
 *    dispatched (the cookie only from a whole header); the 8 id bytes
 *    alone close the connection, and so does a reply the peer refuses or
 *    never takes within a minute (that of a closed connection leaves a
 *    newer one of the same ids alone).
 *    Without the setting the command fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/testHelpers/ruxAgentFixture.h"

using namespace ruxtest;

namespace {

/* The command-40 text: the word, the peer ids and the message. */
std::string
GuestRequest(uint32_t id1, uint32_t id2, const std::vector<uint8_t> &message)
{
   std::vector<uint8_t> ids = Words({id1, id2});
   std::string text = RUX_GUEST_REQ_REQUEST " ";
   text.append(ids.begin(), ids.end());
   text.append(message.begin(), message.end());
   return text;
}

const std::string kOk = std::string(GUESTRPC_STATUS_OK) + RUX_GUEST_REQ_REPLY_OK;

class RuxGuestConnTest : public RuxAgentFixture {
protected:
   std::string ExtraConfig() override { return RUX_GUEST_REQUESTS_ENABLE_SETTING " = \"TRUE\"\n"; }

   /* The message of the peer's next "rux.reply" command, which the peer accepts. */
   std::vector<uint8_t> PeerReply(GuestDouble &peer)
   {
      std::string command = NextRequest(peer);
      std::string prefix = RUX_GUEST_PEER_REPLY " ";
      EXPECT_EQ(command.rfind(prefix, 0), 0u) << command;
      if (command.rfind(prefix, 0) != 0) {
         return {};
      }
      Answer(peer, "");
      std::vector<uint8_t> m(command.begin() + (long)prefix.size(), command.end());
      EXPECT_GE(m.size(), 51u);
      if (m.size() >= 51) {
         EXPECT_EQ(RuxServerMsg_GetU32(m.data(), 6), m.size());
      }
      return m;
   }
};

TEST_F(RuxGuestConnTest, APeerIsAnsweredOnItsListenerAndClosesWithItsIds)
{
   GuestDouble &peer = Agent("rux.peer.7.9");
   GuestDouble rpci(GUESTRPC_PROTO_RPCI);
   EXPECT_EQ(rpci.Ask(GuestRequest(7, 9, Request(174, 3))), kOk);
   RuxServerConnection *conn = RuxServer_FindGuestConnection(7, 9);
   ASSERT_NE(conn, nullptr);
   EXPECT_FALSE(conn->isSocket);
   EXPECT_FALSE(conn->trusted);
   EXPECT_EQ(RuxServer_FindGuestConnection(9, 7), nullptr);
   std::vector<uint8_t> reply = PeerReply(peer);
   EXPECT_EQ(Cookie(reply), 3u);
   EXPECT_EQ(Error(reply), 0u);

   /* The same peer again: its connection, untrusted (a power request reaches the host). */
   EXPECT_EQ(rpci.Ask(GuestRequest(7, 9, Request(3, 4, Words({0})))), kOk);
   EXPECT_EQ(RuxServer_FindGuestConnection(7, 9), conn);
   reply = PeerReply(peer);
   EXPECT_EQ(Cookie(reply), 4u);
   EXPECT_EQ(Error(reply), (uint32_t)RUX_E_HOST_USER_PERMISSIONS);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   EXPECT_TRUE(conn_->Quiet());   /* the socket client hears nothing of it */

   EXPECT_EQ(rpci.Ask(GuestRequest(7, 9, {})), kOk);
   EXPECT_EQ(RuxServer_FindGuestConnection(7, 9), nullptr);
}

TEST_F(RuxGuestConnTest, InvalidRequestsAreAnsweredWithoutBeingDispatched)
{
   GuestDouble &peer = Agent("rux.peer.1.2");
   GuestDouble rpci(GUESTRPC_PROTO_RPCI);
   std::vector<uint8_t> badMagic = Request(174, 5);
   badMagic[0] ^= 0xFF;
   std::vector<uint8_t> tooLong = Request(174, 6);   /* says more bytes than it brings */
   RuxServerMsg_PutU32(tooLong.data(), 6, 60);
   std::vector<uint8_t> half = Request(174, 7);
   half.resize(30);
   const struct {
      const char *what;
      std::vector<uint8_t> message;
      uint32_t cookie;
   } cases[] = {
      {"a bad magic word", badMagic, 5},
      {"a total past the bytes", tooLong, 6},
      {"half a header", half, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(rpci.Ask(GuestRequest(1, 2, c.message)), kOk);
      std::vector<uint8_t> reply = PeerReply(peer);
      EXPECT_EQ(Cookie(reply), c.cookie);
      EXPECT_EQ(Error(reply), (uint32_t)RUX_E_INVALID_MESSAGE_HEADER);
   }
   /* Too short for the ids: nobody to answer. */
   EXPECT_EQ(rpci.Ask(RUX_GUEST_REQ_REQUEST " abc"), kOk);
   EXPECT_EQ(NextRequest(peer), "");
}

TEST_F(RuxGuestConnTest, AReplyThePeerRefusesClosesItsConnection)
{
   GuestDouble &peer = Agent("rux.peer.3.3");
   GuestDouble rpci(GUESTRPC_PROTO_RPCI);
   EXPECT_EQ(rpci.Ask(GuestRequest(3, 3, Request(174, 8))), kOk);
   ASSERT_EQ(NextRequest(peer).rfind(RUX_GUEST_PEER_REPLY " ", 0), 0u);
   ASSERT_NE(RuxServer_FindGuestConnection(3, 3), nullptr);
   peer.Send(GUESTRPC_TCLO_FAILURE);
   EXPECT_EQ(RuxServer_FindGuestConnection(3, 3), nullptr);
}

TEST_F(RuxGuestConnTest, APeerThatNeverListensIsGivenUpAndALateFailureSparesItsSuccessor)
{
   GuestDouble rpci(GUESTRPC_PROTO_RPCI);
   const int64_t second = 1000000;
   /* Nobody reads "rux.peer.4.4": the reply waits in its queue. */
   EXPECT_EQ(rpci.Ask(GuestRequest(4, 4, Request(174, 1))), kOk);
   RuxServerConnection *first = RuxServer_FindGuestConnection(4, 4);
   ASSERT_NE(first, nullptr);
   uint32_t firstId = first->id;
   EXPECT_EQ(rpci.Ask(GuestRequest(4, 4, {})), kOk);   /* it closes; its reply still waits */
   ASSERT_EQ(RuxServer_FindGuestConnection(4, 4), nullptr);

   Advance(30 * second);
   EXPECT_EQ(rpci.Ask(GuestRequest(4, 4, Request(174, 2))), kOk);
   RuxServerConnection *successor = RuxServer_FindGuestConnection(4, 4);
   ASSERT_NE(successor, nullptr);
   EXPECT_NE(successor->id, firstId);

   /* The first reply's time runs out: the newer connection of the same ids stays. */
   Advance(31 * second);
   EXPECT_EQ(RuxServer_FindGuestConnection(4, 4), successor);
   Advance(28 * second);
   EXPECT_EQ(RuxServer_FindGuestConnection(4, 4), successor);
   /* Its own reply's time runs out: it goes. */
   Advance(2 * second);
   EXPECT_EQ(RuxServer_FindGuestConnection(4, 4), nullptr);
}

class RuxGuestConnOffTest : public RuxAgentFixture {};

TEST_F(RuxGuestConnOffTest, WithoutTheSettingTheCommandFails)
{
   GuestDouble rpci(GUESTRPC_PROTO_RPCI);
   std::string answer = rpci.Ask(GuestRequest(7, 9, Request(174, 3)));
   EXPECT_EQ(answer.rfind(GUESTRPC_STATUS_FAIL, 0), 0u) << answer;
   EXPECT_EQ(RuxServer_FindGuestConnection(7, 9), nullptr);
}

}  // namespace
