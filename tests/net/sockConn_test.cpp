/*
 * sockConn_test.cpp --
 *
 *    Tests of asynchronous connections on the poll loop: partial reads and
 *    writes over a socket pair, receives that are armed again only when
 *    asked, callbacks that close their own connection, closing with sends
 *    queued, the peer's close, bytes a TLS session (to openssl s_server)
 *    already holds when a receive is armed; the receive time limit (and
 *    the close it sees after a short read),
 *    flushing, running a pending transfer at once, cancelling a receive,
 *    sockets passed with data on a Unix-domain connection, and listening
 *    and connecting on loopback TCP (ports the kernel's choice).
 *
 *    The loop is turned by hand; a turn that must see something waits for
 *    it (bounded), a turn that must see nothing does not wait at all.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certFixture.h"
#include "childProcess.h"
#include "platform/platError.h"
#include "platform/platSocket.h"
#include "platform/platTrust.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "testsupport/tempRoot.h"

namespace {

/* What the callbacks saw. */
struct Seen {
   // One entry for a completed receive; bytes of a receive that is still partly filled do not show
   // up here.
   std::vector<std::string> received;
   std::vector<int> errors;
   // The buffer pointer is kept beside the length so that a test can tell which queued send
   // completed, and in what order.
   std::vector<std::pair<void *, int>> sent;
   // Runs inside the receive callback, which lets a test arm the next receive, or close the
   // connection, from there.
   std::function<void(void *, int, SockConn *)> onReceive;
   int connected = 0;
};

void
OnConnected(SockConn *, void *data)
{
   static_cast<Seen *>(data)->connected++;
}

void
OnError(int code, SockConn *, void *data)
{
   static_cast<Seen *>(data)->errors.push_back(code);
}

void
OnReceive(void *buffer, int length, SockConn *conn, void *data)
{
   Seen *seen = static_cast<Seen *>(data);
   // The bytes are copied before the hook runs, because a hook may free the buffer or arm a new
   // receive into it.
   seen->received.emplace_back(static_cast<char *>(buffer), (size_t)length);
   if (seen->onReceive) {
      seen->onReceive(buffer, length, conn);
   }
}

void
OnSent(void *buffer, int length, SockConn *, void *data)
{
   static_cast<Seen *>(data)->sent.emplace_back(buffer, length);
}

/* One turn of the loop: wait at most waitUs for something to do. */
void
Turn(int64_t waitUs)
{
   PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, waitUs);
}

/* Turns the loop until the condition holds (each turn waits for events, bounded). */
bool
RunUntil(const std::function<bool()> &done, const std::function<void()> &each = nullptr)
{
   // The bound turns a condition that does not come true into a failure: 2000 idle turns of 50 ms
   // are about 100 s. With a step to run after the turns the wait drops to 1 ms, about 2 s in all
   // when idle, so that the step, such as draining the peer, comes round quickly.
   for (int i = 0; i < 2000; i++) {
      if (done()) {
         return true;
      }
      Turn(each ? 1000 : 50000);
      if (each) {
         each();
      }
   }
   // Checked once more because the last turn may have made the condition true.
   return done();
}

// The fixture holds a connected pair of Unix-domain sockets. conn_ wraps pair_[0] and closes it
// with itself; pair_[1] stays a plain descriptor that plays the peer. A test that closes either
// side must set conn_ to null or pair_[1] to -1, or TearDown closes it a second time.
class SockConnTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Init());
      Poll_InitDefault();
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
      int error = -1;
      conn_ = SockConn_AttachToFd(pair_[0], nullptr, &error);
      ASSERT_NE(conn_, nullptr);
      EXPECT_EQ(error, SOCKCONN_OK);
      EXPECT_EQ(SockConn_GetState(conn_), SOCKCONN_STATE_CONNECTED);
      EXPECT_GT(SockConn_GetId(conn_), 0);
      // Set for the whole fixture because SockConn_Recv refuses a connection that has no error
      // callback.
      ASSERT_EQ(SockConn_SetErrorFn(conn_, OnError, &seen_), SOCKCONN_OK);
   }

   void TearDown() override
   {
      if (conn_ != nullptr) {
         SockConn_Close(conn_);
      }
      if (pair_[1] >= 0) {
         close(pair_[1]);
      }
      Poll_Exit();
   }

   void PeerWrite(const std::string &s)
   {
      // A failed assertion here leaves this helper, not the test that called it; the test is still
      // marked as failed.
      ASSERT_EQ(write(pair_[1], s.data(), s.size()), (ssize_t)s.size());
   }

   /* Reads what has arrived at the peer (non-blocking). */
   std::string PeerDrain()
   {
      std::string out;
      char buf[65536];
      ssize_t n;
      // MSG_DONTWAIT ends the loop as soon as the socket is empty, so the peer can be drained
      // between turns without blocking the thread that also runs the sender.
      while ((n = recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         out.append(buf, (size_t)n);
      }
      return out;
   }

   int pair_[2] = {-1, -1};
   SockConn *conn_ = nullptr;
   Seen seen_;
};

TEST_F(SockConnTest, AReceiveFillsAcrossPartialReads)
{
   char buf[10];
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   PeerWrite("abcd");
   // Four of ten bytes are in: the connection counts them in received and holds the callback back.
   // The next six complete the window, and the callback gets all ten at once.
   ASSERT_TRUE(RunUntil([&] { return conn_->received == 4; }));
   EXPECT_TRUE(seen_.received.empty());
   PeerWrite("efghij");
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 1; }));
   EXPECT_EQ(seen_.received[0], "abcdefghij");
   EXPECT_EQ(conn_->active, 1);
}

TEST_F(SockConnTest, AReceiveIsArmedAgainOnlyWhenTheCallbackAsks)
{
   char buf[4];
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   PeerWrite("1234");
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 1; }));
   // By the time the callback has run, the connection has let go of the buffer and of its
   // registration with the poll loop. That is what allows the owner to reuse or free the memory.
   EXPECT_EQ(conn_->recvBuffer, nullptr);
   EXPECT_EQ(conn_->recvRegistered, 0);

   /* More data arrives: nothing is read into a buffer the owner got back. */
   memset(buf, '#', sizeof buf);
   PeerWrite("5678");
   for (int i = 0; i < 5; i++) {
      Turn(0);
   }
   EXPECT_EQ(seen_.received.size(), 1u);
   EXPECT_EQ(std::string(buf, 4), "####");

   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   // The "5678" sent while nothing was armed has waited in the socket, so the new receive
   // completes without another write from the peer.
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 2; }));
   EXPECT_EQ(seen_.received[1], "5678");
}

TEST_F(SockConnTest, ACallbackThatArmsAgainGetsTheNextBytes)
{
   char first[3], second[5];
   // The comparison with first keeps the hook from arming again after the second receive. Eight
   // bytes are sent at once: three fill the first window, and the other five must go to the window
   // armed inside the callback.
   seen_.onReceive = [&](void *buffer, int, SockConn *conn) {
      if (buffer == first) {
         EXPECT_EQ(SockConn_Recv(conn, second, sizeof second, OnReceive, &seen_), SOCKCONN_OK);
      }
   };
   ASSERT_EQ(SockConn_Recv(conn_, first, sizeof first, OnReceive, &seen_), SOCKCONN_OK);
   PeerWrite("abcdefgh");
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 2; }));
   EXPECT_EQ(seen_.received[0], "abc");
   EXPECT_EQ(seen_.received[1], "defgh");
}

TEST_F(SockConnTest, BadArgumentsAreRefused)
{
   char buf[4];
   EXPECT_EQ(SockConn_Recv(nullptr, buf, 4, OnReceive, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_Recv(conn_, nullptr, 4, OnReceive, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_Recv(conn_, buf, 0, OnReceive, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_Recv(conn_, buf, 4, nullptr, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_Send(conn_, nullptr, 4, OnSent, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_Send(conn_, buf, -1, OnSent, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_Close(nullptr), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_GetState(nullptr), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_SetErrorFn(nullptr, OnError, nullptr), SOCKCONN_INVALID_ARG);

   /* A receive needs an error callback. */
   SockConn_SetErrorFn(conn_, nullptr, nullptr);
   EXPECT_EQ(SockConn_Recv(conn_, buf, 4, OnReceive, &seen_), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_SetNoDelay(conn_, true), SOCKCONN_ERROR);   /* not TCP */
   // TCP_NODELAY means nothing to a Unix-domain socket, so the call fails and the connection keeps
   // an error code in lastError.
   EXPECT_NE(conn_->lastError, 0);
}

TEST_F(SockConnTest, ACallbackThatClosesItsConnectionEndsTheReceive)
{
   // On the heap, so that the hook can really free it while the connection is still inside its
   // receive code.
   char *buf = static_cast<char *>(malloc(4));
   int closeResults[2] = {-1, -1};
   int armAfterClose = -1;
   // The hook closes its connection twice and then goes on using the pointer. The record therefore
   // has to outlive the first close until the callback returns, answering the second close with
   // SOCKCONN_CLOSED and a new receive with SOCKCONN_NOT_CONNECTED.
   seen_.onReceive = [&](void *buffer, int, SockConn *conn) {
      free(buffer);   /* the connection must not touch it again */
      closeResults[0] = SockConn_Close(conn);
      closeResults[1] = SockConn_Close(conn);
      // The address of an int merely serves as a valid pointer to four bytes; the receive must be
      // refused for the closed state, not for a bad argument.
      armAfterClose = SockConn_Recv(conn, &armAfterClose, 4, OnReceive, &seen_);
      EXPECT_EQ(SockConn_GetState(conn), SOCKCONN_STATE_CLOSED);
   };
   ASSERT_EQ(SockConn_Recv(conn_, buf, 4, OnReceive, &seen_), SOCKCONN_OK);
   PeerWrite("wxyz");
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 1; }));
   conn_ = nullptr;   /* closed and freed */
   EXPECT_EQ(closeResults[0], SOCKCONN_OK);
   EXPECT_EQ(closeResults[1], SOCKCONN_CLOSED);
   EXPECT_EQ(armAfterClose, SOCKCONN_NOT_CONNECTED);
   EXPECT_TRUE(seen_.errors.empty());
   char c;
   EXPECT_EQ(read(pair_[1], &c, 1), 0);   /* the socket is closed */
}

TEST_F(SockConnTest, ALargeSendGoesOutInPiecesAndCompletesOnce)
{
   // With a small send buffer the 256 KiB cannot leave in one write, which forces the connection
   // through its partial-send path.
   int small = 4096;
   ASSERT_EQ(setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
   std::string data(256 * 1024, '\0');
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (char)('a' + i % 26);
   }
   ASSERT_EQ(SockConn_Send(conn_, data.data(), (int)data.size(), OnSent, &seen_), SOCKCONN_OK);
   std::string got;
   int partialPasses = 0;
   // The peer is drained after each turn. Without that the socket would stay full and the send
   // would not finish.
   ASSERT_TRUE(RunUntil([&] { return !seen_.sent.empty(); },
                        [&] {
                           // A send offset above zero means that part of the buffer is out and the
                           // rest is waiting. Seeing it at least once proves that the data really
                           // went in pieces.
                           if (conn_->sendOffset > 0) {
                              partialPasses++;
                           }
                           got += PeerDrain();
                        }));
   got += PeerDrain();
   // One completion for the whole buffer, with its full length, however many writes it took.
   ASSERT_EQ(seen_.sent.size(), 1u);
   EXPECT_EQ(seen_.sent[0].first, data.data());
   EXPECT_EQ(seen_.sent[0].second, (int)data.size());
   EXPECT_GT(partialPasses, 0);
   EXPECT_EQ(got, data);
}

TEST_F(SockConnTest, ClosingCompletesQueuedSends)
{
   int small = 4096;
   ASSERT_EQ(setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
   std::string big(1024 * 1024, 'B');
   char second[10] = "second", third[10] = "third";
   ASSERT_EQ(SockConn_Send(conn_, big.data(), (int)big.size(), OnSent, &seen_), SOCKCONN_OK);
   ASSERT_EQ(SockConn_Send(conn_, second, sizeof second, OnSent, &seen_), SOCKCONN_OK);
   ASSERT_EQ(SockConn_Send(conn_, third, sizeof third, OnSent, &seen_), SOCKCONN_OK);
   // Nobody reads at the peer, so the first send gets stuck part of the way, and the two behind it
   // have not begun.
   ASSERT_TRUE(RunUntil([&] { return conn_->sendOffset > 0; }));
   EXPECT_TRUE(seen_.sent.empty());
   // Saved now because the record is gone after the close.
   int offset = conn_->sendOffset;

   EXPECT_EQ(SockConn_Close(conn_), SOCKCONN_OK);
   conn_ = nullptr;
   // Closing runs the send callbacks itself, in queue order and without a turn of the loop, so
   // that the owner gets its buffers back. The length tells how far each send came: the offset
   // reached for the first, 0 for the two that had not started.
   ASSERT_EQ(seen_.sent.size(), 3u);
   EXPECT_EQ(seen_.sent[0], std::make_pair((void *)big.data(), offset));
   EXPECT_EQ(seen_.sent[1], std::make_pair((void *)second, 0));
   EXPECT_EQ(seen_.sent[2], std::make_pair((void *)third, 0));
   std::string got;
   char buf[65536];
   ssize_t n;
   // A blocking read is fine here: the other end is closed, so the loop ends at end of file. The
   // total equals the saved offset, so the close wrote nothing further from the queue.
   while ((n = read(pair_[1], buf, sizeof buf)) > 0) {
      got.append(buf, (size_t)n);
   }
   EXPECT_EQ(got.size(), (size_t)offset);
}

TEST_F(SockConnTest, ThePeersCloseReachesTheErrorCallback)
{
   char buf[4];
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   close(pair_[1]);
   pair_[1] = -1;
   ASSERT_TRUE(RunUntil([&] { return !seen_.errors.empty(); }));
   EXPECT_EQ(seen_.errors[0], SOCKCONN_PEER_CLOSED);
}

TEST_F(SockConnTest, SendAndReceiveOnAClosedConnectionAreRefused)
{
   SockConn *conn = conn_;
   /* Held by a callback's reference: the record outlives the owner's close. */
   conn->refCount++;
   EXPECT_EQ(SockConn_Close(conn), SOCKCONN_OK);
   conn_ = nullptr;
   char buf[4];
   EXPECT_EQ(SockConn_Send(conn, buf, 4, OnSent, &seen_), SOCKCONN_NOT_CONNECTED);
   EXPECT_EQ(SockConn_Recv(conn, buf, 4, OnReceive, &seen_), SOCKCONN_NOT_CONNECTED);
   EXPECT_EQ(SockConn_Close(conn), SOCKCONN_CLOSED);
   // The reference added by hand was the last one, and nothing else will drop it, so the test
   // frees the record itself.
   free(conn);
}

/* Bytes a TLS session already holds are delivered without a socket event. */
TEST(SockConnTlsTest, BytesTheSessionHoldsAreDeliveredAtOnce)
{
   TempRoot root;
   CertFixture certs;
   ASSERT_TRUE(certs.Make(root.path()));
   SSL_Init(nullptr, nullptr, nullptr);
   ASSERT_TRUE(Sock_Init());
   // Points certificate checking at the directory with the test CA, without which the server's
   // certificate would have no trusted issuer. The setting is not tied to a connection, so it is
   // put back at the end of the test.
   PlatTrust_SetStorePath(certs.trustDir.c_str());
   Poll_InitDefault();

   // Port 0 lets the kernel pick a free port, which s_server prints in its ACCEPT line. With
   // "-naccept 1" the server ends after this one connection.
   ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certs.leafCert,
                        "-key", certs.leafKey, "-naccept", "1"});
   int port = PortOfLine(server.WaitForLine("ACCEPT"));
   ASSERT_GT(port, 0);
   PlatSocket s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   ASSERT_EQ(PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK, (uint16_t)port), 0);
   SSLSock *sslSock = SSLSock_Alloc(s, false);
   SSLCheckRecord check = {};
   // This name must match the subjectAltName of the leaf certificate, which is DNS:localhost.
   strcpy(check.hostName, "localhost");
   ASSERT_TRUE(SSLSock_ConnectChecked(sslSock, &check));
   int error = -1;
   SockConn *conn = SockConn_AttachToSSLSock(sslSock, nullptr, &error);
   ASSERT_NE(conn, nullptr);
   Seen seen;
   SockConn_SetErrorFn(conn, OnError, &seen);

   /* Out through the session: s_server prints what it receives. */
   char hello[] = "hello from sockconn\n";
   ASSERT_EQ(SockConn_Send(conn, hello, (int)strlen(hello), OnSent, &seen), SOCKCONN_OK);
   ASSERT_TRUE(RunUntil([&] { return !seen.sent.empty(); }));
   EXPECT_EQ(server.WaitForLine("hello from sockconn"), "hello from sockconn");

   /* In: one record of eleven bytes; the first receive takes two. */
   char buf[8];
   ASSERT_EQ(SockConn_Recv(conn, buf, 2, OnReceive, &seen), SOCKCONN_OK);
   ASSERT_TRUE(server.Write("0123456789\n"));
   ASSERT_TRUE(RunUntil([&] { return seen.received.size() == 1; }));
   EXPECT_EQ(seen.received[0], "01");
   // The session has decrypted the whole record of eleven bytes to deliver two, so nine are left
   // inside it. The poll below shows the socket itself empty: no readiness event will announce
   // these nine.
   ASSERT_GT(SSLSock_Pending(sslSock), 0);
   struct pollfd p = {s, POLLIN, 0};
   EXPECT_EQ(poll(&p, 1, 0), 0);   /* nothing more on the socket itself */

   // A connection that waited for the socket would hang here. It has to ask the session first, and
   // takes "234" out of the nine bytes held there.
   ASSERT_EQ(SockConn_Recv(conn, buf, 3, OnReceive, &seen), SOCKCONN_OK);
   ASSERT_TRUE(RunUntil([&] { return seen.received.size() == 2; }));
   EXPECT_EQ(seen.received[1], "234");
   EXPECT_TRUE(seen.errors.empty());

   EXPECT_EQ(SockConn_Close(conn), SOCKCONN_OK);
   Poll_Exit();
   PlatTrust_SetStorePath(nullptr);
}

}  // namespace

namespace {

TEST(SockErrorText, EachCodeHasItsTextAndTheBareFormDropsTheMessageId)
{
   struct Case {
      int code;
      const char *bare;
   } cases[] = {
      {0, "Success"},
      {2, "The operation timed out"},
      {4, "The peer closed the connection"},
      {11, "The address is already in use"},
      {7, "Unknown socket error"},
      {13, "Unknown socket error"},
      {-1, "Unknown socket error"},
   };
   // The full text starts with a message id and ends with the bare text. That holds for the
   // unknown codes 7, 13 and -1 too, which share one text.
   for (const Case &c : cases) {
      std::string full = Sock_ErrorText(c.code);
      EXPECT_EQ(full.rfind("@&!*@*@(msg.sock.", 0), 0u) << c.code;
      EXPECT_STREQ(Sock_ErrorTextNoMsgId(c.code), c.bare) << c.code;
      EXPECT_EQ(full.substr(full.size() - strlen(c.bare)), c.bare) << c.code;
   }
}

TEST_F(SockConnTest, BlockingTransfersMoveEveryByteOrStopAtTheLimit)
{
   /* More than the socket buffers hold: the send waits for the peer. */
   std::string big(4 << 20, 'x');
   // Marks the block with a letter at intervals of 4093 bytes, for example "a" at 0 and "l" at
   // 4093 (4093 % 26 is 11), so that misplaced parts can show up in the final comparison.
   for (size_t i = 0; i < big.size(); i += 4093) {
      big[i] = (char)('a' + i % 26);
   }
   std::string got;
   // The peer has to read on a thread of its own: the send below has no time limit and would wait
   // forever on a full socket.
   std::thread reader([&] {
      char buf[65536];
      while (got.size() < big.size()) {
         ssize_t n = read(pair_[1], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         got.append(buf, (size_t)n);
      }
   });
   int count = -1;
   EXPECT_EQ(SockConn_SendBlocking(conn_, big.data(), (int)big.size(), -1, &count), SOCKCONN_OK);
   EXPECT_EQ(count, (int)big.size());
   // The reader thread writes got, so it must have ended before the test compares it.
   reader.join();
   EXPECT_EQ(got, big);

   /* A receive gets what is there, then runs out of time with its count. */
   PeerWrite("abc");
   char buf[8] = {};
   // Eight bytes are asked for and three arrive. The timeout does not throw them away: they stay
   // in the buffer and count tells how many there are.
   EXPECT_EQ(SockConn_ReceiveBlocking(conn_, buf, 8, 50, &count), SOCKCONN_TIMEOUT);
   EXPECT_EQ(count, 3);
   EXPECT_EQ(std::string(buf, 3), "abc");
   PeerWrite("defgh");
   EXPECT_EQ(SockConn_ReceiveBlocking(conn_, buf, 5, 1000, &count), SOCKCONN_OK);
   EXPECT_EQ(std::string(buf, 5), "defgh");

   /* The peer's close ends a receive with 4. */
   PeerWrite("z");
   close(pair_[1]);
   pair_[1] = -1;
   EXPECT_EQ(SockConn_ReceiveBlocking(conn_, buf, 4, 1000, &count), SOCKCONN_PEER_CLOSED);
   // The byte that came before the close is still delivered and counted, although the result is an
   // error.
   EXPECT_EQ(count, 1);
}

TEST_F(SockConnTest, BlockingWaitsReportReadinessAndTheLimit)
{
   // The first argument chooses the direction: true waits until there is something to read, false
   // until the socket takes data. A limit of 0 just looks, and a limit of -1 waits without end,
   // which is why the byte is written before that call.
   EXPECT_EQ(SockConn_Wait(true, conn_, 0), SOCKCONN_TIMEOUT);
   EXPECT_EQ(SockConn_Wait(true, conn_, 30), SOCKCONN_TIMEOUT);
   EXPECT_EQ(SockConn_Wait(false, conn_, 0), SOCKCONN_OK);
   PeerWrite("q");
   EXPECT_EQ(SockConn_Wait(true, conn_, -1), SOCKCONN_OK);
   // A null connection gives SOCKCONN_ERROR here, not the SOCKCONN_INVALID_ARG that the transfers
   // return.
   EXPECT_EQ(SockConn_Wait(true, nullptr, 0), SOCKCONN_ERROR);
}

TEST_F(SockConnTest, BlockingTransfersRefuseBadArguments)
{
   char buf[4];
   int count = -1;
   EXPECT_EQ(SockConn_ReceiveBlocking(nullptr, buf, 4, 0, &count), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_ReceiveBlocking(conn_, nullptr, 4, 0, &count), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_ReceiveBlocking(conn_, buf, -1, 0, &count), SOCKCONN_INVALID_ARG);
   EXPECT_EQ(SockConn_SendBlocking(conn_, buf, 4, 0, nullptr), SOCKCONN_INVALID_ARG);

   /* A receive armed on the poll loop owns the socket's input. */
   char armed[4];
   ASSERT_EQ(SockConn_Recv(conn_, armed, 4, OnReceive, &seen_), SOCKCONN_OK);
   EXPECT_EQ(SockConn_ReceiveBlocking(conn_, buf, 4, 0, &count), SOCKCONN_INVALID_ARG);
   // count started at -1, so a refused receive has set it to 0; a caller does not read a stale
   // number after a refusal.
   EXPECT_EQ(count, 0);
}

}  // namespace

namespace {

TEST_F(SockConnTest, PeerAddressIsGivenOnlyForAnIPv4Stream)
{
   uint32_t address = 0;
   uint16_t port = 0;
   // The fixture's pair is a Unix-domain one, which has no IPv4 address to give.
   EXPECT_EQ(SockConn_GetPeerAddress(conn_, &address, &port), SOCKCONN_ERROR);
   EXPECT_EQ(SockConn_GetPeerAddress(nullptr, &address, &port), SOCKCONN_ERROR);

   int listener = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(listener, 0);
   struct sockaddr_in at = {};
   at.sin_family = AF_INET;
   at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(listener, (struct sockaddr *)&at, sizeof at), 0);
   ASSERT_EQ(listen(listener, 1), 0);
   socklen_t size = sizeof at;
   // The bind left the port at 0 for the kernel to choose; this reads the choice back into the
   // address that the client then connects to.
   ASSERT_EQ(getsockname(listener, (struct sockaddr *)&at, &size), 0);
   int client = socket(AF_INET, SOCK_STREAM, 0);
   // Returns before anyone accepts, because the kernel completes the handshake for a listening
   // socket. That lets one thread play both sides.
   ASSERT_EQ(connect(client, (struct sockaddr *)&at, sizeof at), 0);
   int accepted = accept(listener, nullptr, nullptr);
   ASSERT_GE(accepted, 0);
   struct sockaddr_in local = {};
   size = sizeof local;
   // The client's own local port is what the accepted side must report as its peer's port.
   ASSERT_EQ(getsockname(client, (struct sockaddr *)&local, &size), 0);

   int error = -1;
   SockConn *tcp = SockConn_AttachToFd(accepted, nullptr, &error);
   ASSERT_NE(tcp, nullptr);
   // One of the two results may be left out, but not both. The address and the port come back in
   // host byte order, as the comparisons with INADDR_LOOPBACK and ntohs show.
   EXPECT_EQ(SockConn_GetPeerAddress(tcp, nullptr, nullptr), SOCKCONN_ERROR);
   EXPECT_EQ(SockConn_GetPeerAddress(tcp, &address, nullptr), SOCKCONN_OK);
   EXPECT_EQ(address, (uint32_t)INADDR_LOOPBACK);
   EXPECT_EQ(SockConn_GetPeerAddress(tcp, nullptr, &port), SOCKCONN_OK);
   EXPECT_EQ(port, ntohs(local.sin_port));
   SockConn_Close(tcp);
   close(client);
   close(listener);
}

}  // namespace

namespace {

// Two descriptors with different numbers refer to the same socket when device and inode agree.
bool
SameSocket(int a, int b)
{
   struct stat sa, sb;
   return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
          sa.st_ino == sb.st_ino;
}

/* Windows of 2 bytes, each callback arming the next, over 10 bytes already there. */
TEST_F(SockConnTest, ATimeLimitLetsOneCallbackReadOnWhileItLasts)
{
   char buf[2];
   // The hook arms the same two-byte window again; that is fine because OnReceive has copied the
   // bytes before the hook runs.
   seen_.onReceive = [&](void *, int, SockConn *conn) {
      SockConn_Recv(conn, buf, sizeof buf, OnReceive, &seen_);
   };
   PeerWrite("0123456789");
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);

   /* No limit: one read per readiness callback. */
   Turn(50000);
   EXPECT_EQ(seen_.received.size(), 1u);

   /* A limit that has not passed: the same callback goes on until the socket is empty. */
   EXPECT_EQ(SockConn_SetReceiveTimeLimit(conn_, 0, 1), SOCKCONN_OK);   /* 2^32 us */
   // The two arguments are the low and the high half of a 64-bit count of microseconds: (0, 1)
   // gives 4294967296 us, over an hour, so it cannot run out during the test.
   EXPECT_EQ(conn_->recvTimeLimitUs, (int64_t)1 << 32);
   Turn(50000);
   // One window came from the turn without a limit. The other four, "23" to "89", came from this
   // single turn, since each new receive was served within the same callback.
   ASSERT_EQ(seen_.received.size(), 5u);
   EXPECT_EQ(seen_.received[4], "89");
   EXPECT_EQ(SockConn_SetReceiveTimeLimit(nullptr, 1, 0), SOCKCONN_INVALID_ARG);
}

/*
 * Within a limit, a read that comes back short does not end the callback:
 * the next read sees the close that came with the bytes, which the
 * socket's readiness reports only this once.
 */
TEST_F(SockConnTest, WithinATimeLimitTheCloseAfterAShortReadIsSeen)
{
   char buf[8];
   EXPECT_EQ(SockConn_SetReceiveTimeLimit(conn_, 0, 1), SOCKCONN_OK);
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   PeerWrite("abc");
   // Ends the peer's sending direction while its descriptor stays open, so the connection reads
   // three bytes and then end of file.
   ASSERT_EQ(shutdown(pair_[1], SHUT_WR), 0);
   ASSERT_TRUE(RunUntil([&] { return !seen_.errors.empty(); }));
   EXPECT_EQ(seen_.errors, std::vector<int>{SOCKCONN_PEER_CLOSED});
   // The window of eight was not filled, so the receive callback does not run. The owner learns of
   // the close from the error callback and can still see in received that three bytes arrived.
   EXPECT_EQ(conn_->received, 3);
   EXPECT_TRUE(seen_.received.empty());
}

/*
 * Without a limit the callback ends after its short read; the close that
 * came with the bytes still wakes the connection, which then sees it.
 */
TEST_F(SockConnTest, WithoutATimeLimitTheCloseAfterAShortReadIsSeen)
{
   // The full close goes first; it leaves pair_[1] at -1, which makes the second round build a
   // fresh pair. The shutdown round leaves its descriptors for TearDown.
   for (bool fullClose : {true, false}) {
      SCOPED_TRACE(fullClose ? "close" : "shutdown");
      if (pair_[1] < 0) {
         /* The last round closed the peer: a fresh pair. */
         SockConn_Close(conn_);
         // Cleared at once, so that a failed assertion further down does not make TearDown close
         // the old connection again.
         conn_ = nullptr;
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
         int error = -1;
         conn_ = SockConn_AttachToFd(pair_[0], nullptr, &error);
         ASSERT_NE(conn_, nullptr);
         ASSERT_EQ(SockConn_SetErrorFn(conn_, OnError, &seen_), SOCKCONN_OK);
      }
      // Resets the record in place. Its address stays the same, and that address is what the error
      // callback was given.
      seen_ = Seen();
      char buf[8];
      ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
      PeerWrite("abc");
      if (fullClose) {
         ASSERT_EQ(close(pair_[1]), 0);
         pair_[1] = -1;
      } else {
         ASSERT_EQ(shutdown(pair_[1], SHUT_WR), 0);
      }
      ASSERT_TRUE(RunUntil([&] { return !seen_.errors.empty(); }));
      EXPECT_EQ(seen_.errors, std::vector<int>{SOCKCONN_PEER_CLOSED});
      EXPECT_EQ(conn_->received, 3);
      EXPECT_EQ(std::string(buf, 3), "abc");
      EXPECT_TRUE(seen_.received.empty());
   }
}

TEST_F(SockConnTest, FlushWritesTheQueueOrStopsAtTheLimit)
{
   int small = 4096;
   ASSERT_EQ(setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
   std::string big(1 << 20, 'f');
   ASSERT_EQ(SockConn_Send(conn_, big.data(), (int)big.size(), OnSent, &seen_), SOCKCONN_OK);
   EXPECT_EQ(SockConn_Flush(conn_, 30), SOCKCONN_TIMEOUT);   /* nobody reads */
   // Running out of time does not drop the send: it is still queued, and the second flush carries
   // on with it.
   EXPECT_EQ(SockConn_SendPending(conn_), 1);
   EXPECT_TRUE(seen_.sent.empty());

   size_t got = 0;
   std::thread reader([&] {
      char b[65536];
      ssize_t n;
      while (got < big.size() && (n = read(pair_[1], b, sizeof b)) > 0) {
         got += (size_t)n;
      }
   });
   // With a reader at work the flush writes the rest and runs the send callback itself; no turn of
   // the loop is needed in between.
   EXPECT_EQ(SockConn_Flush(conn_, -1), SOCKCONN_OK);
   reader.join();
   EXPECT_EQ(got, big.size());
   EXPECT_EQ(seen_.sent.size(), 1u);
   EXPECT_EQ(SockConn_SendPending(conn_), 0);
   EXPECT_EQ(SockConn_Flush(conn_, 0), SOCKCONN_OK);   /* nothing queued */
   // A null connection counts as one with a send pending, whereas Flush refuses it.
   EXPECT_EQ(SockConn_SendPending(nullptr), 1);
   EXPECT_EQ(SockConn_Flush(nullptr, 0), SOCKCONN_INVALID_ARG);
}

TEST_F(SockConnTest, ProcessPendingRunsTheTransferHere)
{
   char buf[3];
   EXPECT_EQ(SockConn_ProcessPending(conn_, true, 0), SOCKCONN_INVALID_ARG);   /* none armed */
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   // A receive is armed but no data has come. The timeout leaves it armed, so the next call can
   // complete it without another SockConn_Recv.
   EXPECT_EQ(SockConn_ProcessPending(conn_, true, 20), SOCKCONN_TIMEOUT);
   PeerWrite("abc");
   EXPECT_EQ(SockConn_ProcessPending(conn_, true, 1000), SOCKCONN_OK);
   ASSERT_EQ(seen_.received.size(), 1u);
   EXPECT_EQ(seen_.received[0], "abc");

   char out[] = "xyz";
   ASSERT_EQ(SockConn_Send(conn_, out, 3, OnSent, &seen_), SOCKCONN_OK);
   // The second argument picks the direction: true runs the armed receive, false the queued send.
   // Either way the completion callback has run by the time the call returns.
   EXPECT_EQ(SockConn_ProcessPending(conn_, false, 1000), SOCKCONN_OK);
   EXPECT_EQ(seen_.sent.size(), 1u);
   char in[3];
   ASSERT_EQ(read(pair_[1], in, 3), 3);
   EXPECT_EQ(std::string(in, 3), "xyz");
   Turn(0);   /* the send callback that was registered finds nothing to do */
   EXPECT_TRUE(seen_.errors.empty());
}

TEST_F(SockConnTest, ACancelledReceiveGivesBackItsWindowAndCount)
{
   char buf[8];
   ASSERT_EQ(SockConn_Recv(conn_, buf, sizeof buf, OnReceive, &seen_), SOCKCONN_OK);
   PeerWrite("abc");
   ASSERT_TRUE(RunUntil([&] { return conn_->received == 3; }));
   // Starting values that cannot be results, so the checks below prove that the call filled them
   // in.
   int count = -1, length = -1;
   void *window = nullptr;
   // Cancelling hands back the start and the full length of the window, not the part still free,
   // plus the number of bytes already in it. The owner needs that count, since no callback will
   // report those three bytes.
   EXPECT_EQ(SockConn_CancelReceive(conn_, &count, &window, &length), SOCKCONN_OK);
   EXPECT_EQ(count, 3);
   EXPECT_EQ(window, buf);
   EXPECT_EQ(length, 8);
   EXPECT_EQ(std::string(buf, 3), "abc");

   /* Nothing is armed any more: later bytes stay in the socket. */
   PeerWrite("defgh");
   for (int i = 0; i < 3; i++) {
      Turn(0);
   }
   EXPECT_TRUE(seen_.received.empty());
   // The count starts over, so the next receive fills its window from the beginning: "defgh"
   // arrives whole.
   EXPECT_EQ(conn_->received, 0);
   ASSERT_EQ(SockConn_Recv(conn_, buf, 5, OnReceive, &seen_), SOCKCONN_OK);
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 1; }));
   EXPECT_EQ(seen_.received[0], "defgh");
   EXPECT_EQ(SockConn_CancelReceive(nullptr, &count, &window, &length), SOCKCONN_INVALID_ARG);
}

TEST_F(SockConnTest, ASocketPassedWithDataIsTakenOnce)
{
   int carried[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, carried), 0);
   // The message is seven bytes of text followed by the information block that describes the
   // socket for this process. The receive is sized to exactly both and completes once.
   std::string message = "header:";
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   ASSERT_EQ(PlatSocket_Duplicate(carried[0], (uint32_t)getpid(), info), 0);
   message.append((const char *)info, sizeof info);

   std::vector<char> buf(message.size());
   ASSERT_EQ(SockConn_ReceiveWithHandle(conn_, buf.data(), (int)buf.size(), OnReceive, &seen_),
             SOCKCONN_OK);
   ASSERT_EQ(PlatSocket_Send(pair_[1], message.data(), (int)message.size(), 0),
             (int)message.size());
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 1; }));
   // The block arrives as ordinary bytes like the rest of the message; the socket itself is
   // fetched separately below.
   EXPECT_EQ(seen_.received[0], message);

   PlatSocket passed = SockConn_TakePassedHandle(conn_);
   // Taking the socket moves it to the caller: the connection gives it out once, a second call
   // finds nothing, and the test has to close it.
   ASSERT_NE(passed, PLAT_INVALID_SOCKET);
   EXPECT_TRUE(SameSocket(passed, carried[0]));
   EXPECT_EQ(SockConn_TakePassedHandle(conn_), PLAT_INVALID_SOCKET);
   // The passed descriptor must work, not just exist: a byte written to it comes out at the other
   // end of the carried pair.
   ASSERT_EQ(write(passed, "p", 1), 1);
   char c = 0;
   ASSERT_EQ(read(carried[1], &c, 1), 1);
   EXPECT_EQ(c, 'p');
   close(passed);

   /* A receive that does not ask for one keeps nothing to take. */
   ASSERT_EQ(PlatSocket_Duplicate(carried[0], (uint32_t)getpid(), info), 0);
   // The same kind of block is sent again, but to a plain receive. The bytes come through, and
   // there is no socket to take.
   ASSERT_EQ(SockConn_Recv(conn_, buf.data(), (int)sizeof info, OnReceive, &seen_), SOCKCONN_OK);
   ASSERT_EQ(PlatSocket_Send(pair_[1], info, (int)sizeof info, 0), (int)sizeof info);
   ASSERT_TRUE(RunUntil([&] { return seen_.received.size() == 2; }));
   EXPECT_EQ(SockConn_TakePassedHandle(conn_), PLAT_INVALID_SOCKET);
   EXPECT_EQ(SockConn_TakePassedHandle(nullptr), PLAT_INVALID_SOCKET);
   close(carried[0]);
   close(carried[1]);
}

// Fixture for connections made by listening and connecting. Those passed through Keep are closed
// by TearDown, so a test can stop at a failed assertion without tidying up.
class SockListenTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Init());
      Poll_InitDefault();
   }
   void TearDown() override
   {
      for (SockConn *c : conns_) {
         if (SockConn_GetState(c) != SOCKCONN_STATE_CLOSED) {
            SockConn_Close(c);
         }
      }
      Poll_Exit();
   }

   SockConn *Keep(SockConn *c)
   {
      // Null is let through, so a creating call can be wrapped directly and its result checked
      // afterwards.
      if (c != nullptr) {
         SockConn_SetErrorFn(c, OnError, &seen_);
         conns_.push_back(c);
      }
      return c;
   }

   Seen seen_;
   std::vector<SockConn *> conns_;
};

TEST_F(SockListenTest, AListenerAndAConnectMeetThroughThePollLoop)
{
   int error = -1;
   // A record apart from seen_, so that the test can tell which side reported its connection.
   Seen accepted;
   SockConn *listener = Keep(Sock_ListenOnText("127.0.0.1", 0, OnConnected, &accepted, nullptr,
                                               &error));
   ASSERT_NE(listener, nullptr);
   EXPECT_EQ(error, SOCKCONN_OK);
   EXPECT_EQ(SockConn_GetState(listener), SOCKCONN_STATE_LISTENING);
   // Read while the connection still listens: port 0 was asked for, and the client needs the port
   // the kernel chose.
   int port = PlatSocket_GetLocalPort(listener->socket);
   ASSERT_GT(port, 0);

   SockConn *client = Keep(Sock_ConnectByName("localhost", (uint16_t)port, OnConnected, &seen_,
                                              nullptr, &error));
   ASSERT_NE(client, nullptr);
   EXPECT_EQ(error, SOCKCONN_OK);
   ASSERT_TRUE(RunUntil([&] { return accepted.connected == 1 && seen_.connected == 1; }));
   // There is no second connection for the accepted peer: the listening one itself changes state
   // and from then on speaks to that peer, as the transfer below shows.
   EXPECT_EQ(SockConn_GetState(listener), SOCKCONN_STATE_CONNECTED);
   EXPECT_EQ(SockConn_GetState(client), SOCKCONN_STATE_CONNECTED);

   /* The listening connection now speaks to its peer. */
   char hello[] = "hello";
   int count = 0;
   ASSERT_EQ(SockConn_SendBlocking(client, hello, 5, 1000, &count), SOCKCONN_OK);
   char got[5];
   ASSERT_EQ(SockConn_ReceiveBlocking(listener, got, 5, 1000, &count), SOCKCONN_OK);
   EXPECT_EQ(std::string(got, 5), "hello");
   uint32_t address = 0;
   EXPECT_EQ(SockConn_GetPeerAddress(listener, &address, nullptr), SOCKCONN_OK);
   EXPECT_EQ(address, (uint32_t)PLAT_INADDR_LOOPBACK);
}

TEST_F(SockListenTest, WaitConnectedFinishesBothSidesAtOnce)
{
   int error = -1;
   SockConn *listener = Keep(Sock_ListenOn(PLAT_INADDR_LOOPBACK, 0, OnConnected, &seen_, nullptr,
                                           &error));
   ASSERT_NE(listener, nullptr);
   // No client exists yet, so the wait runs out. The listener stays usable, and the same call
   // succeeds further down.
   EXPECT_EQ(SockConn_WaitConnected(listener, 20), SOCKCONN_TIMEOUT);
   uint16_t port = (uint16_t)PlatSocket_GetLocalPort(listener->socket);
   SockConn *client = Keep(Sock_ConnectByAddress(PLAT_INADDR_LOOPBACK, port, OnConnected,
                                                 &seen_, nullptr, &error));
   ASSERT_NE(client, nullptr);
   // The client's connect has already been started, so the listener finds it waiting. Each of
   // these two waits runs the connected callback itself, which gives a count of 2 without the poll
   // loop.
   EXPECT_EQ(SockConn_WaitConnected(listener, 1000), SOCKCONN_OK);
   EXPECT_EQ(SockConn_WaitConnected(client, 1000), SOCKCONN_OK);
   EXPECT_EQ(seen_.connected, 2);
   EXPECT_EQ(SockConn_WaitConnected(client, 0), SOCKCONN_OK);   /* already */
   for (int i = 0; i < 3; i++) {
      Turn(0);   /* no registration of the finished accept or connect is left */
   }
   // Neither the repeated wait nor the extra turns may report a connection a second time.
   EXPECT_EQ(seen_.connected, 2);
   EXPECT_EQ(SockConn_WaitConnected(nullptr, 0), SOCKCONN_INVALID_ARG);
}

TEST_F(SockListenTest, SetupFailuresGiveTheirCodes)
{
   int error = 0;
   // Stays open for the whole test; the "port in use" case depends on this listener holding its
   // port.
   SockConn *first = Keep(Sock_ListenAny(0, OnConnected, &seen_, nullptr, &error));
   ASSERT_NE(first, nullptr);
   uint16_t port = (uint16_t)PlatSocket_GetLocalPort(first->socket);

   struct Case {
      const char *what;
      std::function<SockConn *(int *)> make;
      int error;
   } cases[] = {
      {"port in use", [&](int *e) { return Sock_ListenAny(port, OnConnected, &seen_, nullptr, e); },
       SOCKCONN_ADDRESS_IN_USE},
      {"bad address text",
       [&](int *e) { return Sock_ListenOnText("300.1.2.3", 0, OnConnected, &seen_, nullptr, e); },
       -1},
      {"listen without callback",
       [&](int *e) { return Sock_ListenOn(PLAT_INADDR_LOOPBACK, 0, nullptr, nullptr, nullptr, e); },
       SOCKCONN_INVALID_ARG},
      {"connect without callback",
       [&](int *e) {
          return Sock_ConnectByAddress(PLAT_INADDR_LOOPBACK, port, nullptr, nullptr, nullptr, e);
       },
       SOCKCONN_INVALID_ARG},
      {"unknown kind", [&](int *e) { return Sock_Create(PLAT_AF_INET, 7, nullptr, e); },
       SOCKCONN_CREATE_FAILED},
   };
   for (const Case &c : cases) {
      // Set anew before each case, so that a code left by the case before cannot pass for this
      // one's.
      int e = 0;
      EXPECT_EQ(c.make(&e), nullptr) << c.what;
      EXPECT_EQ(e, c.error) << c.what;
   }

   /* A refused connect fails when it completes. */
   SockConn *probe = Sock_Create(PLAT_AF_INET, SOCKCONN_KIND_STREAM, nullptr, &error);
   ASSERT_NE(probe, nullptr);
   SockAddrIPv4 any = {PLAT_INADDR_LOOPBACK, 0};
   ASSERT_TRUE(Sock_Bind(&any, probe, &error));
   // The probe is bound to a port of the kernel's choice and does not listen, which makes the
   // kernel refuse a connection to it.
   uint16_t closedPort = (uint16_t)PlatSocket_GetLocalPort(probe->socket);
   /* Bound, never listening (and kept, so no client can take the port): refused. */
   SockConn *refused = Keep(Sock_ConnectByAddress(PLAT_INADDR_LOOPBACK, closedPort, OnConnected,
                                                  &seen_, nullptr, &error));
   // Depending on when the refusal arrives, the connect fails in the call itself or once it
   // completes. Both are accepted, with the same code.
   if (refused != nullptr) {
      EXPECT_EQ(SockConn_WaitConnected(refused, 1000), SOCKCONN_CREATE_FAILED);
      EXPECT_NE(refused->lastError, 0);
   } else {
      EXPECT_EQ(error, SOCKCONN_CREATE_FAILED);
   }
   EXPECT_EQ(seen_.connected, 0);
   // Closed last, because its hold on the port is what kept the connect failing, and by hand,
   // because it did not go through Keep.
   SockConn_Close(probe);
}

TEST_F(SockListenTest, DatagramSocketsMayBroadcast)
{
   int error = -1;
   SockConn *udp = Keep(Sock_Create(PLAT_AF_INET, SOCKCONN_KIND_DATAGRAM, nullptr, &error));
   ASSERT_NE(udp, nullptr);
   EXPECT_EQ(udp->kind, SOCKCONN_KIND_DATAGRAM);
   int on = 0;
   socklen_t size = sizeof on;
   // The test sets no option itself, so SO_BROADCAST must already have been switched on when the
   // datagram socket was created.
   ASSERT_EQ(getsockopt(udp->socket, SOL_SOCKET, SO_BROADCAST, &on, &size), 0);
   EXPECT_EQ(on, 1);
   SockAddrIPv4 local;
   // The port is passed straight through into the result, here 7; just the name needs resolving.
   EXPECT_EQ(Sock_ResolveIPv4(7, "localhost", &local), 0);
   EXPECT_EQ(local.address, (uint32_t)PLAT_INADDR_LOOPBACK);
   EXPECT_EQ(local.port, 7);
}

}  // namespace
