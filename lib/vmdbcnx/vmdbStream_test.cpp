/*
 * vmdbStream_test.cpp --
 *
 *    Stream channels over a socket record (a socket pair) and over a named
 *    pipe: immediate and pending operations, busy and idle directions, the
 *    peer's close, and the write event woken by the read side.
 */
#include "vmdbcnx/vmdbStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platPipe.h"
#include "platform/platSocketEvent.h"
#include "ssl/sslSock.h"
#include "testsupport/tempRoot.h"

namespace {

// Drives one end of a connection through a stream channel and the other end with plain calls, so a
// test decides when data, space or a close appears. An operation begins with Start or Await and
// may stay pending in its direction; that direction's event then tells when Complete can finish
// it. The fixture wraps one end of a socket pair in a socket record for the channel and keeps the
// other as peer. The pipe tests build their server and client themselves.
class VmdbStreamSocketTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbStream_ModuleInit();
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      peer = fds[1];
      ASSERT_EQ(VMDBSTREAM_DONE, VmdbStream_Open(reinterpret_cast<uintptr_t>(SSLSock_Alloc(fds[0], true)),
                                                 VMDBSTREAM_KIND_SOCKET, &ch));
   }
   void TearDown() override
   {
      VmdbStream_Close(ch);
      if (peer >= 0) {
         close(peer);
      }
   }
   PlatHandle Event(int32_t d)
   {
      // EXPECT is used because the helper returns a value; the ASSERT macros return from the
      // function and compile only where it returns void.
      PlatHandle e = 0;
      EXPECT_EQ(0, VmdbStream_GetEvent(ch, d, &e));
      return e;
   }

   VmdbStreamChannel *ch = nullptr;
   int peer = -1;
};

TEST_F(VmdbStreamSocketTest, ReadPendsThenCompletesOnceDataArrived)
{
   char buf[16];
   // 99 differs from the 3 bytes sent later, so the check of n shows that a count was really
   // stored.
   size_t n = 99;
   EXPECT_EQ(VMDBSTREAM_PENDING, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
   EXPECT_EQ(VMDBSTREAM_BUSY, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
   EXPECT_EQ(VMDBSTREAM_PENDING, VmdbStream_Complete(ch, VMDBSTREAM_READ, &n));
   ASSERT_EQ(3, write(peer, "abc", 3));
   EXPECT_EQ(WAIT_OBJECT_0, PlatWait_One(Event(VMDBSTREAM_READ), INFINITE));
   EXPECT_EQ(VMDBSTREAM_DONE, VmdbStream_Complete(ch, VMDBSTREAM_READ, &n));
   EXPECT_EQ(3u, n);
   EXPECT_EQ("abc", std::string(buf, 3));
   // The DONE above used up the pending read, so a second Complete finds none. The write direction
   // never had one.
   EXPECT_EQ(VMDBSTREAM_NOTHING_PENDING, VmdbStream_Complete(ch, VMDBSTREAM_READ, &n));
   EXPECT_EQ(VMDBSTREAM_NOTHING_PENDING, VmdbStream_Complete(ch, VMDBSTREAM_WRITE, &n));
}

TEST_F(VmdbStreamSocketTest, PeerCloseIsEof)
{
   close(peer);
   // Marks the descriptor as closed, so TearDown does not close the same number a second time.
   peer = -1;
   char buf[4];
   size_t n;
   EXPECT_EQ(OVL_STATUS_EOF, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
}

TEST_F(VmdbStreamSocketTest, WritePendsAndTheReadStartWakesIt)
{
   std::vector<char> chunk(1 << 16, 'x');
   size_t n = 0, total = 0;
   int st;
   // Fills the socket until it takes no more. A write may accept less than the 65536 bytes
   // offered, so total adds n and not the chunk size, and the write that ends up pending adds
   // nothing.
   while ((st = VmdbStream_Start(ch, VMDBSTREAM_WRITE, chunk.data(), chunk.size(), &n)) ==
          VMDBSTREAM_DONE) {
      total += n;
   }
   ASSERT_EQ(VMDBSTREAM_PENDING, st);
   EXPECT_EQ(VMDBSTREAM_BUSY, VmdbStream_Start(ch, VMDBSTREAM_WRITE, chunk.data(), 1, &n));
   EXPECT_EQ(VMDBSTREAM_PENDING, VmdbStream_Complete(ch, VMDBSTREAM_WRITE, &n));

   /* The peer drains everything, so the socket is writable again. */
   std::vector<char> sink(1 << 16);
   size_t drained = 0;
   while (drained < total) {
      ssize_t got = read(peer, sink.data(), sink.size());
      // A result of 0 or -1 would never bring drained up to total, so it ends the test instead of
      // looping on.
      ASSERT_GT(got, 0);
      drained += static_cast<size_t>(got);
   }
   char buf[4];
   EXPECT_EQ(VMDBSTREAM_PENDING, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
   // The timeout is 0, so the write event must already be signalled when the read Start returns;
   // nothing here waits for it.
   EXPECT_EQ(WAIT_OBJECT_0, PlatWait_One(Event(VMDBSTREAM_WRITE), 0));
   EXPECT_EQ(VMDBSTREAM_DONE, VmdbStream_Complete(ch, VMDBSTREAM_WRITE, &n));
   // Only a lower bound is checked, because how much of the chunk the socket accepts depends on
   // its buffers.
   EXPECT_GT(n, 0u);
}

TEST(VmdbStreamTest, BadKindAndDirection)
{
   VmdbStream_ModuleInit();
   // A junk non-null pointer, so the check below proves that a refused Open stores NULL. In the
   // same way e starts at 0 and must come back as -1.
   VmdbStreamChannel *ch = reinterpret_cast<VmdbStreamChannel *>(1);
   EXPECT_EQ(VMDBSTREAM_BAD_ARG, VmdbStream_Open(0, 2, &ch));
   EXPECT_EQ(nullptr, ch);
   PlatHandle e = 0;
   EXPECT_EQ(VMDBSTREAM_BAD_ARG, VmdbStream_GetEvent(nullptr, 0, &e));
   EXPECT_EQ(static_cast<PlatHandle>(-1), e);
}

TEST(VmdbStreamPipeTest, ImmediateReadLeavesEventReset)
{
   TempRoot root;
   VmdbStream_ModuleInit();
   PlatPipe *server = PlatPipe_Create("\\\\.\\pipe\\qorstreamtest", 1);
   ASSERT_NE(nullptr, server);
   PlatPipe *client = PlatPipe_Open("\\\\.\\pipe\\qorstreamtest", PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(nullptr, client);
   ASSERT_TRUE(PlatPipe_WaitForClient(server, INFINITE));
   VmdbStreamChannel *ch = nullptr;
   ASSERT_EQ(0, VmdbStream_Open(reinterpret_cast<uintptr_t>(server), VMDBSTREAM_KIND_PIPE, &ch));

   char buf[8];
   size_t n = 0;
   EXPECT_EQ(VMDBSTREAM_PENDING, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
   ASSERT_TRUE(PlatPipe_Write(client, "hi", 2, nullptr, INFINITE));
   uint32_t avail = 0;
   // Spins until both bytes are visible, so Complete cannot find only one. It also stops when Peek
   // fails.
   while (PlatPipe_Peek(server, &avail) && avail < 2) {
   }
   EXPECT_EQ(VMDBSTREAM_DONE, VmdbStream_Complete(ch, VMDBSTREAM_READ, &n));
   EXPECT_EQ(2u, n);

   ASSERT_TRUE(PlatPipe_Write(client, "yo", 2, nullptr, INFINITE));
   while (PlatPipe_Peek(server, &avail) && avail < 2) {
   }
   // The bytes are there before the read starts, so it finishes at once and nothing becomes
   // pending; the event must therefore stay unsignalled.
   EXPECT_EQ(VMDBSTREAM_DONE, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
   EXPECT_EQ("yo", std::string(buf, n));
   PlatHandle e;
   ASSERT_EQ(0, VmdbStream_GetEvent(ch, VMDBSTREAM_READ, &e));
   EXPECT_EQ(WAIT_TIMEOUT, PlatWait_One(e, 0));

   EXPECT_EQ(VMDBSTREAM_DONE, VmdbStream_Start(ch, VMDBSTREAM_WRITE, (void *)"back", 4, &n));
   EXPECT_EQ(4u, n);
   uint32_t got = 0;
   ASSERT_TRUE(PlatPipe_Read(client, buf, sizeof buf, &got, INFINITE));
   EXPECT_EQ("back", std::string(buf, got));

   PlatPipe_Close(client);
   // A pipe whose client has closed gives a system error here, unlike the socket above, where the
   // peer's close gives the EOF status.
   EXPECT_EQ(VMDBSTREAM_SYSTEM_ERROR, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
   VmdbStream_Close(ch);
}

/*
 * A read recorded as pending without a try (the caller knows nothing is
 * there yet) is woken by bytes that arrive later and by bytes that were
 * there already, as a read that found nothing would be.
 */
TEST(VmdbStreamPipeTest, AwaitedReadWakesOnDataLikeAPendingOne)
{
   TempRoot root;
   VmdbStream_ModuleInit();
   PlatPipe *server = PlatPipe_Create("\\\\.\\pipe\\qorstreamawait", 1);
   ASSERT_NE(nullptr, server);
   PlatPipe *client = PlatPipe_Open("\\\\.\\pipe\\qorstreamawait", PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(nullptr, client);
   ASSERT_TRUE(PlatPipe_WaitForClient(server, INFINITE));
   VmdbStreamChannel *ch = nullptr;
   ASSERT_EQ(0, VmdbStream_Open(reinterpret_cast<uintptr_t>(server), VMDBSTREAM_KIND_PIPE, &ch));
   PlatHandle e;
   // Fetched once and used in both rounds, so the channel has to keep the same event from one
   // operation to the next.
   ASSERT_EQ(0, VmdbStream_GetEvent(ch, VMDBSTREAM_READ, &e));

   char buf[8];
   size_t n = 0;
   for (bool before : {false, true}) {
      SCOPED_TRACE(before ? "bytes there before" : "bytes after");
      if (before) {
         ASSERT_TRUE(PlatPipe_Write(client, "hi", 2, nullptr, INFINITE));
      }
      // Await reports PENDING even in the round where "hi" is already in the pipe; the data shows
      // only through the event.
      EXPECT_EQ(VMDBSTREAM_PENDING, VmdbStream_Await(ch, VMDBSTREAM_READ, buf, sizeof buf));
      EXPECT_EQ(VMDBSTREAM_BUSY, VmdbStream_Await(ch, VMDBSTREAM_READ, buf, sizeof buf));
      EXPECT_EQ(VMDBSTREAM_BUSY, VmdbStream_Start(ch, VMDBSTREAM_READ, buf, sizeof buf, &n));
      if (!before) {
         EXPECT_EQ(WAIT_TIMEOUT, PlatWait_One(e, 0));
         ASSERT_TRUE(PlatPipe_Write(client, "hi", 2, nullptr, INFINITE));
      }
      EXPECT_EQ(WAIT_OBJECT_0, PlatWait_One(e, INFINITE));
      EXPECT_EQ(VMDBSTREAM_DONE, VmdbStream_Complete(ch, VMDBSTREAM_READ, &n));
      EXPECT_EQ("hi", std::string(buf, n));
      // Complete must leave the event reset. Otherwise the wait in the second round would succeed
      // on the signal left from the first.
      EXPECT_EQ(WAIT_TIMEOUT, PlatWait_One(e, 0));
   }
   PlatPipe_Close(client);
   VmdbStream_Close(ch);
}

}  // namespace
