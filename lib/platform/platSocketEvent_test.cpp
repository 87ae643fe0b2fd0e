/*
 * platSocketEvent_test.cpp --
 *
 *    Tests of socket readiness bridged onto events: selection, the network
 *    events read back, the once-only close and connect reports, the socket
 *    type and the zero-byte send probe.
 */
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platSocketEvent.h"
#include "platform/platSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Pair {
   int fd[2] = {-1, -1};
   explicit Pair(int type = SOCK_STREAM)
   {
      EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, fd), 0);
   }
   ~Pair()
   {
      for (int f : fd) {
         if (f >= 0) {
            close(f);
         }
      }
   }
   void CloseEnd(int i)
   {
      close(fd[i]);
      fd[i] = -1;
   }
};

struct Event {
   PlatHandle h = PlatSocketEvent_CreateEvent();
   ~Event() { PlatSocketEvent_CloseEvent(h); }
};

int32_t
EnumEvents(int sock, PlatHandle ev, PlatNetworkEvents *ne = nullptr)
{
   PlatNetworkEvents local;
   PlatNetworkEvents *out = ne != nullptr ? ne : &local;
   EXPECT_TRUE(PlatSocketEvent_Enum(sock, ev, out));
   return out->networkEvents;
}

/* A loopback TCP listener on a port the system picks. */
int
Listener(uint16_t *port)
{
   int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   EXPECT_EQ(bind(s, (sockaddr *)&addr, sizeof addr), 0);
   EXPECT_EQ(listen(s, 4), 0);
   socklen_t len = sizeof addr;
   getsockname(s, (sockaddr *)&addr, &len);
   *port = ntohs(addr.sin_port);
   return s;
}

int
ConnectTo(uint16_t port)
{
   int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   addr.sin_port = htons(port);
   int rc = connect(c, (sockaddr *)&addr, sizeof addr);
   EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
   return c;
}

}  // namespace

TEST(PlatSocketEvent, ReadableDataWakesTheEvent)
{
   Pair p;
   Event ev;
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ | FD_CLOSE));
   EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_TIMEOUT);
   EXPECT_EQ(EnumEvents(p.fd[0], ev.h), 0);

   ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
   EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
   EXPECT_EQ(EnumEvents(p.fd[0], ev.h), FD_READ);
   /* Still readable: still reported. */
   EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_OBJECT_0);
   char buf[8];
   ASSERT_EQ(read(p.fd[0], buf, sizeof buf), 3);
   EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_TIMEOUT);
   EXPECT_EQ(EnumEvents(p.fd[0], ev.h), 0);
}

/*
 * A close that came with data is reported once that data has been read:
 * a reader that stopped after its short read is woken again for it. A
 * close with nothing before it is reported at once. Either way only once,
 * and then end-of-file wakes nobody.
 */
TEST(PlatSocketEvent, CloseIsReportedOnceAfterTheData)
{
   for (bool data : {true, false}) {
      SCOPED_TRACE(data ? "data, then close" : "close");
      Pair p;
      Event ev;
      ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ | FD_CLOSE));
      if (data) {
         ASSERT_EQ(write(p.fd[1], "xy", 2), 2);
      }
      p.CloseEnd(1);
      EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
      PlatNetworkEvents ne;
      if (data) {
         EXPECT_EQ(EnumEvents(p.fd[0], ev.h), FD_READ);
         /* The data left still wakes the event until it is read. */
         EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_OBJECT_0);
         char c;
         ASSERT_EQ(read(p.fd[0], &c, 1), 1);
         EXPECT_EQ(EnumEvents(p.fd[0], ev.h), FD_READ);
         ASSERT_EQ(read(p.fd[0], &c, 1), 1);
         /* All read: the close wakes the reader that stopped here. */
         EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
      }
      EXPECT_EQ(EnumEvents(p.fd[0], ev.h, &ne), FD_CLOSE);
      EXPECT_EQ(ne.errorCode[FD_CLOSE_BIT], 0);
      /* End of file no longer wakes anyone, and the close is not told twice. */
      EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_TIMEOUT);
      EXPECT_EQ(EnumEvents(p.fd[0], ev.h), 0);
   }
}

/*
 * The events read right after a wait come from the readiness that wait
 * found only where it tells all the selection needs: with FD_CLOSE not
 * selected the wait does not ask for the hang-up, and the peer's close
 * (readable end-of-file) is still no FD_READ, while data before it is.
 */
TEST(PlatSocketEvent, EndOfFileIsNoReadAfterAWaitThatDidNotAskForTheHangUp)
{
   for (bool data : {false, true}) {
      SCOPED_TRACE(data ? "data, then close" : "close");
      Pair p;
      Event ev;
      ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ));
      if (data) {
         ASSERT_EQ(write(p.fd[1], "x", 1), 1);
      }
      p.CloseEnd(1);
      EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
      EXPECT_EQ(EnumEvents(p.fd[0], ev.h), data ? FD_READ : 0);
   }
}

TEST(PlatSocketEvent, WriteReadinessAndDeselection)
{
   Pair p;
   Event ev;
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ | FD_WRITE | FD_CLOSE));
   EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
   EXPECT_EQ(EnumEvents(p.fd[0], ev.h), FD_WRITE);

   /* Selecting nothing unties the socket; the event is its own again. */
   ASSERT_EQ(write(p.fd[1], "x", 1), 1);
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], 0, 0));
   EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_TIMEOUT);
   EXPECT_EQ(EnumEvents(p.fd[0], 0), 0);
   PlatEvent_Set(ev.h);
   EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_OBJECT_0);
}

TEST(PlatSocketEvent, ReselectingMovesToTheNewEvent)
{
   Pair p;
   Event first, second;
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], first.h, FD_READ));
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], second.h, FD_READ));
   ASSERT_EQ(write(p.fd[1], "x", 1), 1);
   EXPECT_EQ(PlatWait_One(second.h, 10000), WAIT_OBJECT_0);
   EXPECT_EQ(PlatWait_One(first.h, 0), WAIT_TIMEOUT);
}

TEST(PlatSocketEvent, AcceptAndConnect)
{
   uint16_t port;
   int listener = Listener(&port);
   Event lev, cev;
   ASSERT_TRUE(PlatSocketEvent_Select(listener, lev.h, FD_ACCEPT | FD_CLOSE));
   int client = ConnectTo(port);
   ASSERT_TRUE(PlatSocketEvent_Select(client, cev.h, FD_CONNECT | FD_WRITE | FD_CLOSE));

   EXPECT_EQ(PlatWait_One(lev.h, 10000), WAIT_OBJECT_0);
   EXPECT_EQ(EnumEvents(listener, lev.h), FD_ACCEPT);
   EXPECT_EQ(PlatWait_One(cev.h, 10000), WAIT_OBJECT_0);
   PlatNetworkEvents ne;
   EXPECT_EQ(EnumEvents(client, cev.h, &ne), FD_CONNECT | FD_WRITE);
   EXPECT_EQ(ne.errorCode[FD_CONNECT_BIT], 0);
   /* Connect is reported once. */
   EXPECT_EQ(EnumEvents(client, cev.h), FD_WRITE);
   close(client);
   close(listener);
}

/* A descriptor number that a listener takes over from a connected socket reports accepts. */
TEST(PlatSocketEvent, ListenerOnTheNumberOfAConnectedSocketAccepts)
{
   Pair p;
   Event ev;
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ | FD_ACCEPT));
   ASSERT_EQ(write(p.fd[1], "x", 1), 1);
   EXPECT_EQ(EnumEvents(p.fd[0], ev.h), FD_READ);

   uint16_t port;
   int listener = Listener(&port);
   ASSERT_EQ(dup2(listener, p.fd[0]), p.fd[0]);
   close(listener);
   ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ | FD_ACCEPT));
   int client = ConnectTo(port);
   EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
   EXPECT_EQ(EnumEvents(p.fd[0], ev.h), FD_ACCEPT);
   close(client);
}

TEST(PlatSocketEvent, RefusedConnectIsAConnectError)
{
   uint16_t port;
   int listener = Listener(&port);
   close(listener);   /* nothing listens there now */
   int client = ConnectTo(port);
   Event ev;
   ASSERT_TRUE(PlatSocketEvent_Select(client, ev.h, FD_CONNECT | FD_WRITE | FD_CLOSE));
   EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
   PlatNetworkEvents ne;
   EXPECT_EQ(EnumEvents(client, ev.h, &ne), FD_CONNECT);
   EXPECT_EQ(ne.errorCode[FD_CONNECT_BIT], (int32_t)WSAECONNREFUSED);
   EXPECT_EQ(EnumEvents(client, ev.h), 0);
   EXPECT_EQ(PlatWait_One(ev.h, 0), WAIT_TIMEOUT);
   close(client);
}

TEST(PlatSocketEvent, NotASocket)
{
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   Event ev;
   EXPECT_FALSE(PlatSocketEvent_Select(fds[0], ev.h, FD_READ));
   EXPECT_EQ(PlatError_GetLast(), WSAENOTSOCK);
   PlatNetworkEvents ne;
   EXPECT_FALSE(PlatSocketEvent_Enum(fds[0], ev.h, &ne));
   EXPECT_EQ(PlatError_GetLast(), WSAENOTSOCK);
   EXPECT_EQ(PlatSocketEvent_GetType(fds[0]), -1);
   EXPECT_EQ(PlatSocketEvent_SendZero(fds[1]), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAENOTSOCK);
   EXPECT_FALSE(PlatSocketEvent_Select(-1, ev.h, FD_READ));
   close(fds[0]);
   close(fds[1]);
}

TEST(PlatSocketEvent, SelectionOfAClosedDescriptorIsForgotten)
{
   Event ev;
   int reused;
   {
      Pair p;
      ASSERT_TRUE(PlatSocketEvent_Select(p.fd[0], ev.h, FD_READ | FD_CLOSE));
      reused = p.fd[0];
   }
   EXPECT_FALSE(PlatSocketEvent_Select(reused, 0, 0));
   EXPECT_EQ(PlatError_GetLast(), WSAENOTSOCK);
}

/*
 * A socket closed with PlatSocket_Close after a wait found it ready: the
 * events read next do not take that wait's readiness for whatever the
 * number names now (nothing: not a socket; a new socket: no record).
 */
TEST(PlatSocketEvent, ClosedAfterTheWaitIsCheckedAgain)
{
   for (bool reuse : {false, true}) {
      SCOPED_TRACE(reuse ? "number reused" : "number free");
      Event ev;
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      ASSERT_TRUE(PlatSocketEvent_Select(pair[0], ev.h, FD_READ | FD_CLOSE));
      ASSERT_EQ(write(pair[1], "x", 1), 1);
      EXPECT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
      int number = pair[0];
      EXPECT_EQ(PlatSocket_Close(pair[0]), 0);
      int other[2] = {-1, -1};
      if (reuse) {
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
         ASSERT_EQ(other[0] == number ? number : dup2(other[0], number), number);
         ASSERT_EQ(write(other[1], "y", 1), 1);
      }
      PlatNetworkEvents ne;
      EXPECT_EQ(PlatSocketEvent_Enum(number, ev.h, &ne), reuse);
      if (reuse) {
         EXPECT_EQ(ne.networkEvents, 0);
         if (other[0] != number) {
            close(other[0]);
         }
         close(number);
         close(other[1]);
      } else {
         EXPECT_EQ(PlatError_GetLast(), WSAENOTSOCK);
      }
      EXPECT_FALSE(PlatSocketEvent_Select(number, 0, 0));
      close(pair[1]);
   }
}

TEST(PlatSocketEvent, TypeAndZeroByteSend)
{
   Pair stream;
   Pair dgram(SOCK_DGRAM);
   EXPECT_EQ(PlatSocketEvent_GetType(stream.fd[0]), PLAT_SOCK_STREAM);
   EXPECT_EQ(PlatSocketEvent_GetType(dgram.fd[0]), PLAT_SOCK_DGRAM);

   EXPECT_EQ(PlatSocketEvent_SendZero(stream.fd[0]), 0);
   /* Fill the pipe: no room, the probe fails as Windows would. */
   char block[4096] = {};
   while (write(stream.fd[0], block, sizeof block) > 0) {
   }
   EXPECT_EQ(PlatSocketEvent_SendZero(stream.fd[0]), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAEWOULDBLOCK);

   int lone = socket(AF_INET, SOCK_STREAM, 0);
   EXPECT_EQ(PlatSocketEvent_SendZero(lone), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAENOTCONN);
   close(lone);
}

/*
 * A reader that takes only a message's header and then waits for its body,
 * which came in the same write: the body keeps the event woken, over a
 * socket pair and over TCP, with and without the writer's close behind it.
 */
TEST(PlatSocketEvent, BodyThatCameWithItsHeaderStillWakesTheEvent)
{
   for (bool tcp : {false, true}) {
      for (bool closeAfter : {false, true}) {
         SCOPED_TRACE(testing::Message() << (tcp ? "tcp" : "pair") << " close " << closeAfter);
         int reader = -1;
         int writer = -1;
         Pair p;
         uint16_t port = 0;
         int listener = -1;
         if (tcp) {
            listener = Listener(&port);
            writer = ConnectTo(port);
            Event lev;
            ASSERT_TRUE(PlatSocketEvent_Select(listener, lev.h, FD_ACCEPT));
            ASSERT_EQ(PlatWait_One(lev.h, 10000), WAIT_OBJECT_0);
            ASSERT_TRUE(PlatSocketEvent_Select(listener, 0, 0));
            reader = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            ASSERT_GE(reader, 0);
            Event wev;
            ASSERT_TRUE(PlatSocketEvent_Select(writer, wev.h, FD_WRITE));
            ASSERT_EQ(PlatWait_One(wev.h, 10000), WAIT_OBJECT_0);
            ASSERT_TRUE(PlatSocketEvent_Select(writer, 0, 0));
         } else {
            reader = p.fd[0];
            writer = p.fd[1];
         }
         Event ev;
         ASSERT_TRUE(PlatSocketEvent_Select(reader, ev.h, FD_READ | FD_CLOSE));
         ASSERT_EQ(write(writer, "HDR!body", 8), 8);
         if (closeAfter) {
            close(writer);
            writer = -1;
            if (!tcp) {
               p.fd[1] = -1;
            }
         }
         ASSERT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
         int32_t first = EnumEvents(reader, ev.h);
         EXPECT_NE(first & FD_READ, 0);
         char buf[16];
         ASSERT_EQ(read(reader, buf, 4), 4);
         /* Nothing is left to arrive: the wait ends at once or never. */
         ASSERT_EQ(PlatWait_One(ev.h, 10000), WAIT_OBJECT_0);
         EXPECT_EQ(EnumEvents(reader, ev.h) & FD_READ, FD_READ);
         ASSERT_EQ(read(reader, buf, sizeof buf), 4);
         EXPECT_EQ(std::string(buf, 4), "body");
         ASSERT_TRUE(PlatSocketEvent_Select(reader, 0, 0));
         if (tcp) {
            close(reader);
            close(listener);
            if (writer >= 0) {
               close(writer);
            }
         }
      }
   }
}
