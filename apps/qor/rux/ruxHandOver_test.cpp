/*
 * ruxHandOver_test.cpp --
 *
 *    Connection hand-over between two real VM processes (ruxServerPeer,
 *    old and new): a Python client with a session key, two deferred
 *    requests and half a message on the old process; after the hand-over
 *    the new process completes the message without a resend, runs the
 *    deferred requests in order once its machine is ready, and decrypts
 *    the client's next credential. And the receiving requests' errors,
 *    a queued request that claims more bytes than it carries among them.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../../../tests/net/childProcess.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

/* Asks for the counts until the deferred count is want (or the tries run out). */
bool
WaitDeferred(ChildProcess &peer, int want)
{
   std::string expect = " " + std::to_string(want);
   for (int i = 0; i < 200; i++) {
      peer.Write("count\n");
      std::string line = peer.WaitForLine("COUNT");
      if (line.size() >= expect.size() &&
          line.compare(line.size() - expect.size(), expect.size(), expect) == 0) {
         return true;
      }
      usleep(20000);
   }
   return false;
}

TEST(RuxHandOverTest, AClientConnectionContinuesInTheNewProcess)
{
   TempRoot root;
   std::string base = "ho" + std::to_string(getpid());
   ChildProcess oldPeer({RUX_SERVER_PEER, base, "old"});
   std::string port = oldPeer.WaitForLine("PORT ");
   ASSERT_FALSE(port.empty());
   ASSERT_EQ(oldPeer.WaitForLine("READY"), "READY");
   ChildProcess newPeer({RUX_SERVER_PEER, base, "new"});
   std::string pidLine = newPeer.WaitForLine("PID ");
   ASSERT_FALSE(pidLine.empty());
   ASSERT_EQ(newPeer.WaitForLine("READY"), "READY");

   ChildProcess client({"python3", RUX_HANDOVER_CLIENT_SCRIPT, port.substr(5)});
   ASSERT_EQ(client.WaitForLine("KEY"), "KEY 16");
   oldPeer.Write("busy\n");
   ASSERT_TRUE(WaitDeferred(oldPeer, 0));
   client.Write("go\n");
   ASSERT_EQ(client.WaitForLine("SENT"), "SENT");
   ASSERT_TRUE(WaitDeferred(oldPeer, 2));

   oldPeer.Write("handover " + pidLine.substr(4) + "\n");
   ASSERT_EQ(oldPeer.WaitForLine("HANDED"), "HANDED");
   ASSERT_TRUE(WaitDeferred(newPeer, 2));
   client.Write("go\n");
   ASSERT_EQ(client.WaitForLine("REST"), "REST");
   ASSERT_TRUE(WaitDeferred(newPeer, 3));   /* the message, completed here, waits too */
   newPeer.Write("ready\n");
   EXPECT_EQ(client.WaitForLine("reply"), "reply 1 error 3001");
   EXPECT_EQ(client.WaitForLine("reply"), "reply 2 error 3001");
   EXPECT_EQ(client.WaitForLine("reply"), "reply 3 error 3001");
   EXPECT_EQ(client.WaitForLine("reply"), "reply 4 error 0 body alice:s3cret");
   EXPECT_EQ(client.WaitForLine("DONE"), "DONE");
   client.Stop();
   newPeer.Write("quit\n");
   oldPeer.Write("quit\n");
   newPeer.Stop();
   oldPeer.Stop();
}

/*
 * The continuing process's pipe is served by another account (nobody):
 * the old process sends it neither the client's socket nor its session
 * key, and the client's connection ends with the old process.
 */
TEST(RuxHandOverTest, AProcessOfAnotherAccountReceivesNoSocketAndNoKey)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "a process of another account needs root to start";
   }
   TempRoot root;
   /*
    * The other account reaches the root and serves a pipe in its pipes
    * directory, shared as a sticky one; the peers' logs go to a directory
    * both may write to.
    */
   ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
   for (const char *dir : {"pipes", "peers"}) {
      ASSERT_EQ(mkdir(root.path(dir).c_str(), 0700), 0);
      ASSERT_EQ(chmod(root.path(dir).c_str(), 01777), 0);
   }
   ScopedEnv peerDir("RUX_PEER_DIR", root.path("peers").c_str());
   std::string base = "hx" + std::to_string(getpid());
   ChildProcess newPeer({RUX_SERVER_PEER, base, "new", "nobody"});
   std::string pidLine = newPeer.WaitForLine("PID ");
   ASSERT_FALSE(pidLine.empty()) << "the other account's server did not start";
   ASSERT_EQ(newPeer.WaitForLine("READY"), "READY");
   ChildProcess oldPeer({RUX_SERVER_PEER, base, "old"});
   std::string port = oldPeer.WaitForLine("PORT ");
   ASSERT_FALSE(port.empty());
   std::string oldPid = oldPeer.WaitForLine("PID ");
   ASSERT_EQ(oldPeer.WaitForLine("READY"), "READY");

   ChildProcess client({"python3", RUX_HANDOVER_CLIENT_SCRIPT, port.substr(5)});
   ASSERT_EQ(client.WaitForLine("KEY"), "KEY 16");   /* the connection has its session key */
   oldPeer.Write("count\n");
   ASSERT_EQ(oldPeer.WaitForLine("COUNT"), "COUNT 1 0");
   oldPeer.Write("handover " + pidLine.substr(4) + "\n");
   ASSERT_EQ(oldPeer.WaitForLine("HANDED"), "HANDED");
   oldPeer.Write("count\n");
   EXPECT_EQ(oldPeer.WaitForLine("COUNT"), "COUNT 0 0");
   newPeer.Write("count\n");
   EXPECT_EQ(newPeer.WaitForLine("COUNT"), "COUNT 0 0");
   oldPeer.Write("quit\n");
   EXPECT_EQ(oldPeer.Stop(), 0);
   /* The refusal came from the identity of the pipe's server, before anything was written. */
   std::string log =
      TestSupport_ReadFile(root.path("peers/ruxServerPeer-" + oldPid.substr(4) + ".log"));
   EXPECT_NE(log.find("the hand-over pipe is served by another account"), std::string::npos)
      << log;
   newPeer.Write("quit\n");
   EXPECT_EQ(newPeer.Stop(), 0);
   client.Stop();
}

class RuxReceiveTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Poll_InitDefault();
      RuxServer_SetUp(true, 30);
      RuxServer_SetListenerPresent(true);
      RuxServer_SetStarting(true);   /* the receiving requests are exempt */
      CloseAllConnections();          /* none of an earlier test counts */
   }
   void TearDown() override
   {
      CloseAllConnections();
      RuxServer_SetStarting(false);
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
   }
   TempRoot root_;
   RunningVm vm_;
};

std::vector<uint8_t>
Carried(const std::vector<uint8_t> &bytes, uint32_t p)
{
   std::vector<uint8_t> body = Words({(uint32_t)bytes.size(), p});
   body.insert(body.end(), bytes.begin(), bytes.end());
   return body;
}

TEST_F(RuxReceiveTest, TheReceivingRequestsInTheirOrder)
{
   PairConnection pipe(true);
   std::vector<uint8_t> queued = Request(5, 77);
   struct Step {
      const char *what;
      uint32_t opcode;
      std::vector<uint8_t> body;
      bool withSocket;
      uint32_t error;
   };
   std::vector<uint8_t> attach = {1};
   std::vector<uint8_t> words = Words({0, 0});
   attach.insert(attach.end(), words.begin(), words.end());
   std::vector<uint8_t> shortInfo = {1};
   words = Words({0, 100});
   shortInfo.insert(shortInfo.end(), words.begin(), words.end());
   shortInfo.resize(shortInfo.size() + 100);
   /* A request whose header claims more bytes than the queue request carries. */
   std::vector<uint8_t> cut = queued;
   RuxServerMsg_PutU32(cut.data(), 6, (uint32_t)cut.size() + 12040);
   const Step steps[] = {
      {"161 before 160", 161, Carried(queued, 0), false, RUX_E_FILE_NOT_FOUND},
      {"162 before 160", 162, Carried({}, 0), false, RUX_E_FILE_NOT_FOUND},
      {"160 without a socket", 160, attach, false, RUX_E_FILE_NOT_FOUND},
      {"160 with P = 100", 160, shortInfo, true, RUX_E_INVALID_MESSAGE_BODY},
      {"160 too short", 160, {1, 0, 0}, true, RUX_E_INVALID_MESSAGE_BODY},
      {"160", 160, attach, true, 0},
      {"a second 160", 160, attach, true, RUX_E_ALREADY_EXISTS},
      {"161 with P = 372", 161, Carried(queued, 372), false, RUX_E_NOT_SUPPORTED},
      {"161 not a request", 161, Carried({1, 2, 3}, 0), false, RUX_E_INVALID_MESSAGE_HEADER},
      {"161 with a request cut short", 161, Carried(cut, 0), false, RUX_E_INVALID_MESSAGE_BODY},
      {"161", 161, Carried(queued, 0), false, 0},
      {"162", 162, Carried({}, 0), false, 0},
   };
   uint32_t cookie = 0;
   int clientPeer = -1;
   std::vector<int> peers;
   for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      PlatSocket handle = PLAT_INVALID_SOCKET;
      if (s.withSocket) {
         int fds[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
         handle = fds[0];
         peers.push_back(fds[1]);
         if (s.opcode == 160 && s.error == 0) {
            clientPeer = fds[1];
         }
      }
      Deliver(pipe.conn, Request(s.opcode, ++cookie, s.body, 1, RUX_REQFLAG_FORCE), handle);
      std::vector<uint8_t> reply = pipe.Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), s.error);
   }
   /* The started connection carries the queued request into the deferred queue. */
   EXPECT_EQ(RuxServer_GetConnectionCount(), 2);
   EXPECT_EQ(RuxServer_CountDeferred(), 1);
   RuxServer_SetStarting(false);
   RuxServer_DrainDeferred();
   uint8_t got[51];
   ASSERT_TRUE(TurnUntil([&] { return recv(clientPeer, got, 51, MSG_DONTWAIT | MSG_PEEK) == 51; }));
   ASSERT_EQ(recv(clientPeer, got, 51, 0), 51);
   EXPECT_EQ(RuxServerMsg_GetU32(got, 23), 77u);
   EXPECT_EQ(RuxServerMsg_GetU32(got, 39), (uint32_t)RUX_E_UNRECOGNIZED_COMMAND);
   for (;;) {
      RuxServerConnection *c = RuxServer_LockConnections();
      RuxServer_UnlockConnections();
      if (c == nullptr || c == pipe.conn) {
         break;
      }
      RuxServer_CloseConnection(c, RUX_CLOSE_ERROR);
   }
   for (int fd : peers) {
      close(fd);
   }
}

}  // namespace
