/*
 * platSocket_test.cpp --
 *
 *    Tests of the Winsock stand-ins: start-up versions, the resolvers in
 *    both forms with Winsock's numbers, connecting, local ports, error
 *    numbers, and that a write to a closed peer fails instead of raising
 *    a signal.
 */
#include "platform/platError.h"
#include "platform/platSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(PlatSocketTest, StartupTakesWinsockVersionsOneToTwoPointTwo)
{
   EXPECT_EQ(PlatSocket_Startup(0x0002), 0);   /* 2.0 */
   EXPECT_EQ(PlatSocket_Startup(0x0202), 0);   /* 2.2 */
   // The low byte is the major version and the high byte the minor one, so 0x0302 asks for 2.3 and
   // 0x0003 for 3.0.
   EXPECT_EQ(PlatSocket_Startup(0x0302), (int)WSAVERNOTSUPPORTED);
   EXPECT_EQ(PlatSocket_Startup(0x0003), (int)WSAVERNOTSUPPORTED);
   // One cleanup for each of the two accepted start-ups; the refused ones take none.
   EXPECT_EQ(PlatSocket_Cleanup(), 0);
   EXPECT_EQ(PlatSocket_Cleanup(), 0);
}

TEST(PlatSocketTest, TheWideResolverGivesWinsockNumbers)
{
   PlatAddrInfoW hints = {};
   hints.flags = PLAT_AI_NUMERICSERV | PLAT_AI_ADDRCONFIG;
   hints.sockType = PLAT_SOCK_STREAM;
   PlatAddrInfoW *list = nullptr;
   ASSERT_EQ(PlatSocket_GetAddrInfoW(u"127.0.0.1", u"902", &hints, &list), 0);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->family, PLAT_AF_INET);
   EXPECT_EQ(list->sockType, PLAT_SOCK_STREAM);
   EXPECT_EQ(list->protocol, PLAT_IPPROTO_TCP);
   PlatSocket_FreeAddrInfoW(list);

   // ADDRCONFIG is dropped here because it can hold back IPv6 results where no IPv6 address is
   // configured. A host that still cannot resolve "::1" skips the check instead of failing the
   // test.
   hints.family = PLAT_AF_INET6;
   hints.flags = PLAT_AI_NUMERICSERV;
   if (PlatSocket_GetAddrInfoW(u"::1", u"902", &hints, &list) == 0) {
      EXPECT_EQ(list->family, PLAT_AF_INET6);
      PlatSocket_FreeAddrInfoW(list);
   }
}

TEST(PlatSocketTest, ResolverFailuresAreWinsockErrors)
{
   PlatAddrInfo hints = {};
   hints.flags = PLAT_AI_NUMERICHOST | PLAT_AI_NUMERICSERV;
   // A non-null junk pointer, so that the null check below proves that the failing call cleared
   // it.
   PlatAddrInfo *list = reinterpret_cast<PlatAddrInfo *>(1);
   EXPECT_EQ(PlatSocket_GetAddrInfo("not-a-number", "1", &hints, &list), (int)WSAHOST_NOT_FOUND);
   EXPECT_EQ(list, nullptr);
   EXPECT_EQ(PlatError_GetLast(), WSAHOST_NOT_FOUND);
   hints.family = 99;
   EXPECT_EQ(PlatSocket_GetAddrInfo("127.0.0.1", "1", &hints, &list), (int)WSAEAFNOSUPPORT);
}

TEST(PlatSocketTest, ConnectsThroughAResolvedAddress)
{
   PlatSocket listener = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   ASSERT_GE(listener, 0);
   // Port 0 lets the system pick a free port, which is read back below, so parallel runs do not
   // collide.
   ASSERT_EQ(PlatSocket_BindIPv4(listener, PLAT_INADDR_LOOPBACK, 0), 0);
   ASSERT_EQ(PlatSocket_Listen(listener, 5), 0);
   int port = PlatSocket_GetLocalPort(listener);
   ASSERT_GT(port, 0);

   PlatAddrInfo hints = {};
   hints.flags = PLAT_AI_NUMERICSERV;
   hints.sockType = PLAT_SOCK_STREAM;
   PlatAddrInfo *list = nullptr;
   ASSERT_EQ(PlatSocket_GetAddrInfo("127.0.0.1", std::to_string(port).c_str(), &hints, &list), 0);
   // The resolver's numbers go into PlatSocket_Create untranslated, which checks that both use the
   // same numbering.
   PlatSocket s = PlatSocket_Create(list->family, list->sockType, list->protocol);
   ASSERT_GE(s, 0);
   // The kernel completes the connection into the listen backlog, so one thread can connect first
   // and accept afterwards.
   EXPECT_EQ(PlatSocket_Connect(s, list->addr, list->addrLength), 0);
   PlatSocket_FreeAddrInfo(list);
   PlatSocket a = PlatSocket_Accept(listener);
   ASSERT_GE(a, 0);
   bool loopback = false;
   char *peer = PlatSocket_GetPeerAddressText(s, &loopback);
   ASSERT_NE(peer, nullptr);
   EXPECT_STREQ(peer, "127.0.0.1");
   EXPECT_TRUE(loopback);
   // The address text belongs to the caller and is released with free.
   free(peer);

   EXPECT_EQ(PlatSocket_Send(s, "abc", 3, 0), 3);
   char buf[4];
   EXPECT_EQ(PlatSocket_Recv(a, buf, sizeof buf, 0), 3);
   // The three bytes are already read and s is still open, so the next read finds neither data nor
   // an end of stream and has to report that it would block.
   PlatSocket_SetNonBlocking(a, true);
   EXPECT_EQ(PlatSocket_Recv(a, buf, sizeof buf, 0), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAEWOULDBLOCK);
   EXPECT_EQ(PlatSocket_SetNoDelay(s, true), 0);
   PlatSocket_Close(a);
   PlatSocket_Close(s);

   /* Nobody listens any more: refused, with Winsock's number. */
   PlatSocket_Close(listener);
   s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   EXPECT_EQ(PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK, (uint16_t)port), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAECONNREFUSED);
   PlatSocket_Close(s);
}

// The peer is closed before the first write. PlatSocket_Send reports this as WSAECONNRESET. The
// plain write cannot pass MSG_NOSIGNAL, so it returns -1 only if SIGPIPE no longer has its default
// action, which would end the test process; hence the start-up call first.
TEST(PlatSocketTest, WritingToAClosedPeerFailsWithoutASignal)
{
   ASSERT_EQ(PlatSocket_Startup(0x0002), 0);
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   close(pair[1]);
   EXPECT_EQ(PlatSocket_Send(pair[0], "x", 1, 0), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAECONNRESET);
   /* A plain write, as a TLS library makes it, fails with EPIPE too. */
   EXPECT_EQ(write(pair[0], "x", 1), -1);
   close(pair[0]);
   PlatSocket_Cleanup();
}

TEST(PlatSocketTest, BadArgumentsAreRefused)
{
   EXPECT_EQ(PlatSocket_Create(99, PLAT_SOCK_STREAM, 0), PLAT_INVALID_SOCKET);
   EXPECT_EQ(PlatError_GetLast(), WSAEAFNOSUPPORT);
   // A zeroed block describes no socket. It goes to PlatSocket_FromProtocolInfo after the failed
   // duplicate, which must not have made it claimable.
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE] = {};
   EXPECT_EQ(PlatSocket_Duplicate(-1, 1, info), -1);
   EXPECT_EQ(PlatError_GetLast(), WSAENOTSOCK);
   EXPECT_EQ(PlatSocket_FromProtocolInfo(info), PLAT_INVALID_SOCKET);
   EXPECT_EQ(PlatError_GetLast(), WSAEINVAL);
}

}  // namespace
