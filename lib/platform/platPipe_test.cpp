/*
 * platPipe_test.cpp --
 *
 *    Tests of named pipes over Unix-domain sockets: names, opening and
 *    connecting, reads and writes with their broken-pipe and time-out
 *    results, busy instances, WaitNamedPipe, the identities of both ends,
 *    a root path too long for a socket address, the hand-off of a
 *    socket inside its protocol information, the pipes only their
 *    owner may connect to, and the connect event a poll loop waits on.
 */
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/otherUser.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

std::string
UniqueName(const char *base)
{
   static int counter = 0;
   return std::string("\\\\.\\pipe\\") + base + "-" + std::to_string(getpid()) + "-" +
          std::to_string(++counter);
}

/* Reads exactly size bytes. */
bool
ReadAll(PlatPipe *pipe, uint8_t *buf, uint32_t size)
{
   uint32_t total = 0;
   while (total < size) {
      uint32_t n = 0;
      if (!PlatPipe_Read(pipe, buf + total, size - total, &n, 1000)) {
         return false;
      }
      total += n;
   }
   return true;
}

/* A connected pair: server instance and client handle. */
struct Connected {
   PlatPipe *server = nullptr;
   PlatPipe *client = nullptr;
   explicit Connected(const std::string &name,
                      uint32_t level = PLATPIPE_SECURITY_IDENTIFICATION)
   {
      server = PlatPipe_Create(name.c_str(), 1);
      EXPECT_NE(server, nullptr);
      client = PlatPipe_Open(name.c_str(), level);
      EXPECT_NE(client, nullptr);
      EXPECT_TRUE(PlatPipe_WaitForClient(server, 5000));
   }
   ~Connected()
   {
      PlatPipe_Close(client);
      PlatPipe_Close(server);
   }
};

TEST(PlatPipeTest, NamesMustCarryThePipePrefix)
{
   TempRoot root;
   EXPECT_EQ(PlatPipe_Open("pelqar-authdpipe", PLATPIPE_SECURITY_IDENTIFICATION), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_NAME);
   EXPECT_EQ(PlatPipe_Create("\\\\.\\pipe\\", 1), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_NAME);
   EXPECT_EQ(PlatPipe_Open("\\\\.\\pipe\\nobody-serves-this", 1), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
}

TEST(PlatPipeTest, NamesAreComparedWithoutCase)
{
   TempRoot root;
   std::string name = UniqueName("MixedCase");
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(server, nullptr);
   std::string lower = name;
   for (char &c : lower) {
      c = (char)tolower((unsigned char)c);
   }
   PlatPipe *client = PlatPipe_Open(("\\\\.\\PIPE\\" + lower.substr(9)).c_str(), 1);
   EXPECT_NE(client, nullptr);
   EXPECT_TRUE(PlatPipe_WaitForClient(server, 5000));
   PlatPipe_Close(client);
   PlatPipe_Close(server);
}

/*
 * A long name under a long root: the socket path is past the kernel's
 * 108 bytes and the name past the length that is cut; the pipe is still
 * created and connected.
 */
TEST(PlatPipeTest, ALongNameUnderALongRootIsReached)
{
   TempRoot root;
   std::string deep = root.path(std::string(60, 'r'));
   ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
   ScopedEnv under("PELQAR_ROOT", deep.c_str());
   for (size_t length : {70u, 85u, 95u, 120u}) {
      SCOPED_TRACE(length);
      std::string name = UniqueName("long");
      name += std::string(length - (name.size() - 9), 'n');
      PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
      ASSERT_NE(server, nullptr) << PlatError_GetLast();
      PlatPipe *client = PlatPipe_Open(name.c_str(), 1);
      EXPECT_NE(client, nullptr) << PlatError_GetLast();
      EXPECT_TRUE(PlatPipe_WaitForClient(server, 5000));
      PlatPipe_Close(client);
      PlatPipe_Close(server);
   }
}

TEST(PlatPipeTest, BytesTravelBothWaysAndClosingBreaksThePipe)
{
   TempRoot root;
   Connected c(UniqueName("rw"));
   uint32_t n = 0;
   ASSERT_TRUE(PlatPipe_Write(c.client, "ping", 4, &n, 1000));
   EXPECT_EQ(n, 4u);
   uint32_t avail = 0;
   ASSERT_TRUE(PlatPipe_Peek(c.server, &avail));
   EXPECT_EQ(avail, 4u);
   char buf[16] = {};
   ASSERT_TRUE(PlatPipe_Read(c.server, buf, sizeof buf, &n, 1000));
   EXPECT_EQ(std::string(buf, n), "ping");
   ASSERT_TRUE(PlatPipe_Write(c.server, "pong!", 5, &n, 1000));
   ASSERT_TRUE(PlatPipe_Read(c.client, buf, sizeof buf, &n, 1000));
   EXPECT_EQ(std::string(buf, n), "pong!");

   PlatPipe_Close(c.client);
   c.client = nullptr;
   EXPECT_FALSE(PlatPipe_Read(c.server, buf, sizeof buf, &n, 1000));
   EXPECT_EQ(PlatError_GetLast(), ERROR_BROKEN_PIPE);
   EXPECT_FALSE(PlatPipe_Write(c.server, "x", 1, &n, 1000));
   EXPECT_EQ(PlatError_GetLast(), ERROR_BROKEN_PIPE);
}

TEST(PlatPipeTest, AReadWithNothingToReadTimesOut)
{
   TempRoot root;
   Connected c(UniqueName("timeout"));
   char buf[4];
   uint32_t n = 7;
   EXPECT_FALSE(PlatPipe_Read(c.client, buf, sizeof buf, &n, 20));
   EXPECT_EQ(PlatError_GetLast(), ERROR_SEM_TIMEOUT);
   EXPECT_EQ(n, 0u);
}

/*
 * A transfer takes what is ready at once and waits only for the rest: with
 * no time at all a read finds waiting bytes, an empty pipe times out, and a
 * write into a full socket stops after what fit.
 */
TEST(PlatPipeTest, TransfersTakeWhatIsReadyAndWaitOnlyForTheRest)
{
   TempRoot root;
   Connected c(UniqueName("ready"));
   struct Case {
      const char *waiting;   /* written first, or NULL */
      uint32_t ms;
      bool ok;
   } cases[] = {
      {"abc", 0, true}, {nullptr, 0, false}, {"de", 20, true}, {nullptr, 20, false},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.ms);
      uint32_t n = 9;
      if (k.waiting != nullptr) {
         ASSERT_TRUE(PlatPipe_Write(c.client, k.waiting, (uint32_t)strlen(k.waiting), &n, 0));
      }
      char buf[8];
      EXPECT_EQ(PlatPipe_Read(c.server, buf, sizeof buf, &n, k.ms), k.ok);
      if (k.ok) {
         EXPECT_EQ(std::string(buf, n), k.waiting);
      } else {
         EXPECT_EQ(PlatError_GetLast(), ERROR_SEM_TIMEOUT);
         EXPECT_EQ(n, 0u);
      }
   }

   std::vector<char> big(8 << 20, 'x');
   uint32_t written = 0;
   EXPECT_FALSE(PlatPipe_Write(c.client, big.data(), (uint32_t)big.size(), &written, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_SEM_TIMEOUT);
   EXPECT_GT(written, 0u);
   EXPECT_LT(written, big.size());
}

TEST(PlatPipeTest, IdentitiesComeFromTheOperatingSystem)
{
   TempRoot root;
   Connected c(UniqueName("ident"));
   uint32_t uid = 1, pid = 1, level = 9;
   ASSERT_TRUE(PlatPipe_GetServerIdentity(c.client, &uid, &pid));
   EXPECT_EQ(uid, (uint32_t)getuid());
   EXPECT_EQ(pid, (uint32_t)getpid());
   ASSERT_TRUE(PlatPipe_GetClientIdentity(c.server, &uid, &pid, &level));
   EXPECT_EQ(uid, (uint32_t)getuid());
   EXPECT_EQ(pid, (uint32_t)getpid());
   EXPECT_EQ(level, PLATPIPE_SECURITY_IDENTIFICATION);
}

TEST(PlatPipeTest, AnAnonymousClientCannotBeIdentified)
{
   TempRoot root;
   Connected c(UniqueName("anon"), PLATPIPE_SECURITY_ANONYMOUS);
   uint32_t uid = 0, pid = 0, level = 9;
   EXPECT_FALSE(PlatPipe_GetClientIdentity(c.server, &uid, &pid, &level));
   EXPECT_EQ(PlatError_GetLast(), ERROR_CANNOT_IMPERSONATE);
   EXPECT_EQ(level, PLATPIPE_SECURITY_ANONYMOUS);
}

TEST(PlatPipeTest, AFullQueueIsBusyAndWaitNamedTimesOut)
{
   TempRoot root;
   std::string name = UniqueName("busy");
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(server, nullptr);
   EXPECT_EQ(PlatPipe_Create(name.c_str(), 1), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_PIPE_BUSY);

   EXPECT_TRUE(PlatPipe_WaitNamed(name.c_str(), 1000));   /* a probe, dropped by the server */
   EXPECT_TRUE(PlatPipe_WaitForClient(server, 0) == false);
   PlatPipe *first = PlatPipe_Open(name.c_str(), 1);
   ASSERT_NE(first, nullptr);
   PlatPipe *second = PlatPipe_Open(name.c_str(), 1);
   EXPECT_EQ(second, nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_PIPE_BUSY);
   EXPECT_FALSE(PlatPipe_WaitNamed(name.c_str(), 30));
   EXPECT_EQ(PlatError_GetLast(), ERROR_SEM_TIMEOUT);

   ASSERT_TRUE(PlatPipe_WaitForClient(server, 5000));
   EXPECT_TRUE(PlatPipe_Write(first, "1", 1, nullptr, 1000));
   char c = 0;
   uint32_t n = 0;
   ASSERT_TRUE(PlatPipe_Read(server, &c, 1, &n, 1000));
   EXPECT_EQ(c, '1');
   EXPECT_FALSE(PlatPipe_WaitForClient(server, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_PIPE_CONNECTED);
   PlatPipe_Close(first);
   PlatPipe_Close(server);
   EXPECT_FALSE(PlatPipe_WaitNamed(name.c_str(), 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
}

/*
 * A one-instance pipe whose server waits for clients: an open right after
 * a successful wait finds the instance free (the wait's probe does not
 * hold the queue's one slot), round after round.
 */
TEST(PlatPipeTest, AnOpenRightAfterTheWaitIsNotBusy)
{
   TempRoot root;
   std::string name = UniqueName("waitopen");
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(server, nullptr);
   const int rounds = 8;
   std::thread serve([&] {
      for (int i = 0; i < rounds; i++) {
         if (!PlatPipe_WaitForClient(server, 30000)) {
            ADD_FAILURE() << "round " << i << " error " << PlatError_GetLast();
            return;
         }
         char c = 0;
         uint32_t n = 0;
         while (PlatPipe_Read(server, &c, 1, &n, 30000)) {
         }
         EXPECT_EQ(PlatError_GetLast(), ERROR_BROKEN_PIPE);
         PlatPipe_Disconnect(server);
      }
   });
   int opened = 0;
   for (int i = 0; i < rounds; i++) {
      ASSERT_TRUE(PlatPipe_WaitNamed(name.c_str(), 30000)) << PlatError_GetLast();
      PlatPipe *client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      EXPECT_NE(client, nullptr) << "round " << i << " error " << PlatError_GetLast();
      if (client == nullptr) {
         break;
      }
      opened++;
      EXPECT_TRUE(PlatPipe_Write(client, "x", 1, nullptr, 1000));
      PlatPipe_Close(client);
   }
   if (opened < rounds) {
      /* Lets the server's remaining waits end. */
      for (int i = opened; i < rounds; i++) {
         PlatPipe *late = nullptr;
         for (int tries = 0; late == nullptr && tries < 1000; tries++) {
            late = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
            if (late == nullptr) {
               PlatPipe_WaitNamed(name.c_str(), 100);
            }
         }
         PlatPipe_Close(late);
      }
   }
   serve.join();
   PlatPipe_Close(server);
}

TEST(PlatPipeTest, AnInstanceServesAgainAfterDisconnect)
{
   TempRoot root;
   std::string name = UniqueName("again");
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(server, nullptr);
   for (int round = 0; round < 2; round++) {
      PlatPipe *client = PlatPipe_Open(name.c_str(), 1);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(PlatPipe_WaitForClient(server, 5000));
      char r = (char)('a' + round);
      ASSERT_TRUE(PlatPipe_Write(server, &r, 1, nullptr, 1000));
      char got = 0;
      uint32_t n = 0;
      ASSERT_TRUE(PlatPipe_Read(client, &got, 1, &n, 1000));
      EXPECT_EQ(got, r);
      EXPECT_TRUE(PlatPipe_Disconnect(server));
      EXPECT_FALSE(PlatPipe_Read(client, &got, 1, &n, 1000));
      EXPECT_EQ(PlatError_GetLast(), ERROR_BROKEN_PIPE);
      PlatPipe_Close(client);
   }
   PlatPipe_Close(server);
}

/* Whether the event is signalled within ms milliseconds. */
bool
Signalled(PlatHandle event, uint32_t ms)
{
   return PlatWait_Any(1, &event, ms) == WAIT_OBJECT_0;
}

TEST(PlatPipeTest, TheConnectEventTellsWhenAClientCanBeTaken)
{
   TempRoot root;
   std::string name = UniqueName("event");
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(server, nullptr);
   PlatHandle event = PlatPipe_GetConnectEvent(server);
   ASSERT_NE(event, 0u);
   EXPECT_EQ(PlatPipe_GetConnectEvent(server), event);
   EXPECT_FALSE(Signalled(event, 0));

   /* A WaitNamedPipe probe wakes the wait but leaves nobody to take. */
   ASSERT_TRUE(PlatPipe_WaitNamed(name.c_str(), 1000));
   EXPECT_TRUE(Signalled(event, 5000));
   EXPECT_FALSE(PlatPipe_WaitForClient(server, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_SEM_TIMEOUT);
   EXPECT_FALSE(Signalled(event, 0));

   /* A client whose first byte comes late is kept, not dropped, and taken once it arrives. */
   int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(raw, 0);
   sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   std::string path = std::string(getenv("PELQAR_ROOT")) + "/pipes/" + name.substr(9);
   ASSERT_LT(path.size(), sizeof addr.sun_path);
   memcpy(addr.sun_path, path.c_str(), path.size());
   ASSERT_EQ(0, connect(raw, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
   EXPECT_TRUE(Signalled(event, 5000));
   EXPECT_FALSE(PlatPipe_WaitForClient(server, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_SEM_TIMEOUT);
   EXPECT_FALSE(Signalled(event, 0));
   uint8_t level = PLATPIPE_SECURITY_IDENTIFICATION;
   ASSERT_EQ(1, write(raw, &level, 1));
   EXPECT_TRUE(Signalled(event, 5000));
   ASSERT_TRUE(PlatPipe_WaitForClient(server, 0));
   EXPECT_FALSE(Signalled(event, 0)) << "a connected instance has nobody to take";
   ASSERT_TRUE(PlatPipe_Write(server, "x", 1, nullptr, 1000));
   char got = 0;
   EXPECT_EQ(1, read(raw, &got, 1));
   EXPECT_EQ(got, 'x');
   close(raw);

   /* After the disconnect the next clients are told one after the other. */
   ASSERT_TRUE(PlatPipe_Disconnect(server));
   EXPECT_FALSE(Signalled(event, 0));
   for (int round = 0; round < 3; round++) {
      PlatPipe *client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      ASSERT_NE(client, nullptr);
      EXPECT_TRUE(Signalled(event, 5000));
      ASSERT_TRUE(PlatPipe_WaitForClient(server, 0));
      PlatPipe_Close(client);
      ASSERT_TRUE(PlatPipe_Disconnect(server));
   }
   EXPECT_EQ(PlatPipe_GetConnectEvent(nullptr), 0u);
   PlatPipe *client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
   EXPECT_EQ(PlatPipe_GetConnectEvent(client), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
   PlatPipe_Close(client);
   PlatPipe_Close(server);
}

TEST(PlatPipeTest, ALongRootStillServesPipes)
{
   TempRoot root;
   std::string deep = root.path();
   while (deep.size() < 160) {
      deep += "/a-rather-long-directory-name";
   }
   std::string cmd = "mkdir -p '" + deep + "'";
   ASSERT_EQ(system(cmd.c_str()), 0);
   std::string old = getenv("PELQAR_ROOT");
   setenv("PELQAR_ROOT", deep.c_str(), 1);
   {
      Connected c(UniqueName("deep"));
      EXPECT_TRUE(PlatPipe_Write(c.client, "z", 1, nullptr, 1000));
      char z = 0;
      uint32_t n = 0;
      EXPECT_TRUE(PlatPipe_Read(c.server, &z, 1, &n, 1000));
      EXPECT_EQ(z, 'z');
   }
   setenv("PELQAR_ROOT", old.c_str(), 1);
}

TEST(PlatPipeTest, ASocketTravelsInsideItsProtocolInformation)
{
   TempRoot root;
   Connected c(UniqueName("handoff"));
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

   uint8_t message[8 + PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   memcpy(message, "HANDOFF ", 8);
   ASSERT_EQ(PlatSocket_Duplicate(pair[0], (uint32_t)getpid(), message + 8), 0);
   close(pair[0]);   /* the duplicate keeps the socket alive */
   ASSERT_TRUE(PlatPipe_Write(c.client, message, sizeof message, nullptr, 1000));

   uint8_t got[sizeof message];
   ASSERT_TRUE(ReadAll(c.server, got, sizeof got));
   EXPECT_EQ(memcmp(got, message, sizeof message), 0);
   int s = PlatSocket_FromProtocolInfo(got + 8);
   ASSERT_GE(s, 0);
   EXPECT_EQ(PlatSocket_FromProtocolInfo(got + 8), PLAT_INVALID_SOCKET);
   EXPECT_EQ(PlatError_GetLast(), WSAEINVAL);

   ASSERT_EQ(write(pair[1], "data", 4), 4);
   char buf[8];
   ASSERT_EQ(read(s, buf, sizeof buf), 4);
   EXPECT_EQ(std::string(buf, 4), "data");
   close(s);
   close(pair[1]);
}

TEST(PlatPipeTest, ASocketGoesOnlyToTheProcessItIsFor)
{
   TempRoot root;
   Connected c(UniqueName("wrongpid"));
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   ASSERT_EQ(PlatSocket_Duplicate(pair[0], (uint32_t)getpid() + 1, info), 0);
   ASSERT_TRUE(PlatPipe_Write(c.client, info, sizeof info, nullptr, 1000));
   uint8_t got[sizeof info];
   ASSERT_TRUE(ReadAll(c.server, got, sizeof got));
   /* Not for this process: nothing travelled and nothing can be claimed. */
   EXPECT_EQ(PlatSocket_FromProtocolInfo(got), PLAT_INVALID_SOCKET);
   EXPECT_EQ(PlatError_GetLast(), WSAEINVAL);
   close(pair[0]);
   close(pair[1]);
}

TEST(PlatPipeTest, UnclaimedSocketsGoWithTheirPipe)
{
   TempRoot root;
   std::string name = UniqueName("unclaimed");
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   {
      Connected c(name);
      ASSERT_EQ(PlatSocket_Duplicate(pair[0], (uint32_t)getpid(), info), 0);
      close(pair[0]);
      ASSERT_TRUE(PlatPipe_Write(c.client, info, sizeof info, nullptr, 1000));
      uint8_t got[sizeof info];
      ASSERT_TRUE(ReadAll(c.server, got, sizeof got));
   }
   EXPECT_EQ(PlatSocket_FromProtocolInfo(info), PLAT_INVALID_SOCKET);
   /* The last holder of the other end is gone: the peer sees end-of-file. */
   char b;
   EXPECT_EQ(read(pair[1], &b, 1), 0);
   close(pair[1]);
}

TEST(PlatPipeTest, TheSystemAccountIsASetting)
{
   const char *old = getenv("PELQAR_SYSTEM_UID");
   std::string saved = old != nullptr ? old : "";
   unsetenv("PELQAR_SYSTEM_UID");
   EXPECT_EQ(PlatPipe_SystemUid(), 0u);
   setenv("PELQAR_SYSTEM_UID", "1234", 1);
   EXPECT_EQ(PlatPipe_SystemUid(), 1234u);
   setenv("PELQAR_SYSTEM_UID", "12x", 1);
   EXPECT_EQ(PlatPipe_SystemUid(), 0u);
   if (old != nullptr) {
      setenv("PELQAR_SYSTEM_UID", saved.c_str(), 1);
   } else {
      unsetenv("PELQAR_SYSTEM_UID");
   }
}

}  // namespace

/* The pipe's open as nobody with groups: 0 opened, else the Windows error (mod 256). */
static int
OpenAsNobody(const std::string &name, const std::vector<gid_t> &groups = {})
{
   return TestSupport_RunAsNobody(groups, [&] {
      PlatPipe *pipe = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      return pipe != nullptr ? 0 : (int)(PlatError_GetLast() & 0xFF);
   });
}

/* A root whose pipes directory other accounts reach. */
static void
OpenRootToOthers(const TempRoot &root)
{
   TestSupport_OpenPipesToOthers(root, [] {
      PlatPipe *probe = PlatPipe_Create(UniqueName("probe").c_str(), 1);
      ASSERT_NE(probe, nullptr);
      PlatPipe_Close(probe);
   });
}

TEST(PlatPipeTest, APipeWithTheCurrentUsersSecurityRefusesOtherUsers)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to run a child as another user";
   }
   TempRoot root;
   /* Nothing but the pipe's own mode may keep the other user out. */
   OpenRootToOthers(root);

   mode_t oldMask = umask(0);
   struct Case {
      uint32_t security;
      int expected;   /* the child's exit: 0 connected, 5 access denied */
   };
   const Case cases[] = {
      {PLATPIPE_SD_DEFAULT, 0},
      {PLATPIPE_SD_CURRENT_USER, (int)ERROR_ACCESS_DENIED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.security);
      std::string name = UniqueName("sd");
      PlatPipe *server = PlatPipe_CreateEx(name.c_str(), 1, c.security);
      ASSERT_NE(server, nullptr);
      EXPECT_EQ(OpenAsNobody(name), c.expected);
      if (c.expected == 0) {
         /* The child's connection waits in the queue: take it and drop it. */
         EXPECT_TRUE(PlatPipe_WaitForClient(server, 5000));
         EXPECT_TRUE(PlatPipe_Disconnect(server));
      }
      /* The owner itself always connects. */
      PlatPipe *client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      EXPECT_NE(client, nullptr);
      EXPECT_TRUE(PlatPipe_WaitForClient(server, 5000));
      PlatPipe_Close(client);
      PlatPipe_Close(server);
   }
   umask(oldMask);
   EXPECT_EQ(PlatPipe_CreateEx(UniqueName("bad").c_str(), 1, 7), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
}

/*
 * Starts a child that is nobody with groups and opens the pipe: it exits
 * with 0 when the open succeeded and the server's byte 'y' arrived, 1
 * when the server dropped the connection, else with the Windows error.
 */
static pid_t
StartOpenAsNobody(const std::string &name, const std::vector<gid_t> &groups)
{
   pid_t child = fork();
   if (child == 0) {
      /* The grandchild does the open; this child only waits for it, so the test can serve. */
      _exit(TestSupport_RunAsNobody(groups, [&] {
         PlatPipe *pipe = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
         if (pipe == nullptr) {
            return (int)(PlatError_GetLast() & 0xFF);
         }
         char b = 0;
         uint32_t n = 0;
         return PlatPipe_Read(pipe, &b, 1, &n, 10000) && b == 'y' ? 0 : 1;
      }));
   }
   return child;
}

/* A descriptor whose DACL holds the entries (type, mask, SID) in order. */
struct GrantDescriptor {
   PlatSecurityDescriptor sd{};
   std::vector<uint8_t> acl = std::vector<uint8_t>(512);
   std::vector<void *> sids;
   GrantDescriptor() { PlatAccess_InitializeSecurityDescriptor(&sd, 1); }
   ~GrantDescriptor()
   {
      for (void *sid : sids) {
         PlatAccess_FreeSid(sid);
      }
   }
   void Add(bool allow, uint32_t mask, const uint8_t authority[6], uint32_t a, uint32_t b)
   {
      PlatAcl *dacl = reinterpret_cast<PlatAcl *>(acl.data());
      if (sids.empty()) {
         ASSERT_TRUE(PlatAccess_InitializeAcl(dacl, (uint32_t)acl.size(), PLAT_ACL_REVISION));
         ASSERT_TRUE(PlatAccess_SetSecurityDescriptorDacl(&sd, true, dacl, false));
      }
      void *sid = nullptr;
      ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(authority, 2, a, b, 0, 0, 0, 0, 0, 0, &sid));
      sids.push_back(sid);
      ASSERT_TRUE(allow ? PlatAccess_AddAccessAllowedAce(dacl, PLAT_ACL_REVISION, mask, sid)
                        : PlatAccess_AddAccessDeniedAce(dacl, PLAT_ACL_REVISION, mask, sid));
   }
};

TEST(PlatPipeTest, APipeWithGroupGrantsLetsInWhomItsDescriptorNames)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to run a child as another user";
   }
   TempRoot root;
   OpenRootToOthers(root);

   const uint8_t unixAuthority[6] = {0, 0, 0, 0, 0, 22};
   const gid_t product = 4242;
   const uint32_t all = PLAT_ACCESS_GENERIC_ALL;
   struct Entry {
      bool allow;
      uint32_t mask;
      uint32_t kind;   /* 1 user, 2 group */
      uint32_t id;
   };
   struct Case {
      const char *what;
      std::vector<Entry> entries;
      std::vector<gid_t> childGroups;
      int expected;   /* 0 served, 5 refused at the open */
   };
   const Case cases[] = {
      {"the group's member", {{true, all, 2, product}, {true, all, 1, 0}}, {product}, 0},
      {"a stranger", {{true, all, 2, product}, {true, all, 1, 0}}, {}, 5},
      {"the user by name", {{true, 0x1F01FF, 1, 65534}}, {}, 0},
      {"read only", {{true, PLAT_ACCESS_GENERIC_READ, 1, 65534}}, {}, 5},
      {"denied first", {{false, all, 1, 65534}, {true, all, 2, product}}, {product}, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      GrantDescriptor d;
      for (const Entry &e : c.entries) {
         d.Add(e.allow, e.mask, unixAuthority, e.kind, e.id);
      }
      std::string name = UniqueName("grants");
      PlatPipe *server = PlatPipe_CreateWithDescriptor(name.c_str(), 1, &d.sd);
      ASSERT_NE(server, nullptr);
      pid_t child = StartOpenAsNobody(name, c.childGroups);
      ASSERT_GT(child, 0);
      if (c.expected == 0) {
         ASSERT_TRUE(PlatPipe_WaitForClient(server, 10000));
         EXPECT_TRUE(PlatPipe_Write(server, "y", 1, nullptr, 1000));
      } else if (c.expected == 1) {
         /* The file lets it connect; the grants drop it before an instance takes it. */
         EXPECT_FALSE(PlatPipe_WaitForClient(server, 1000));
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.expected);
      PlatPipe_Close(server);
   }

   /* The owner connects when the descriptor names it; everyone without a DACL. */
   PlatSecurityDescriptor open{};
   ASSERT_TRUE(PlatAccess_InitializeSecurityDescriptor(&open, 1));
   std::string name = UniqueName("nodacl");
   PlatPipe *server = PlatPipe_CreateWithDescriptor(name.c_str(), 1, &open);
   ASSERT_NE(server, nullptr);
   pid_t child = StartOpenAsNobody(name, {});
   ASSERT_TRUE(PlatPipe_WaitForClient(server, 10000));
   EXPECT_TRUE(PlatPipe_Write(server, "y", 1, nullptr, 1000));
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_EQ(WEXITSTATUS(status), 0);
   PlatPipe_Close(server);
   EXPECT_EQ(PlatPipe_CreateWithDescriptor(UniqueName("null").c_str(), 1, nullptr), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
}

/*
 * Another user takes a pipe's name first in a pipes directory where
 * others may make pipes too (sticky 01777): it binds the socket file
 * before this user's server comes. The client refuses it with 5 before it
 * sends a byte; a server of its own in the same directory is reached.
 */
TEST(PlatPipeTest, InASharedPipesDirectoryAClientRefusesAnotherUsersServer)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "needs root to run a child as another user";
   }
   TempRoot root;
   OpenRootToOthers(root);
   ASSERT_EQ(chmod(root.path("pipes").c_str(), 01777), 0);
   std::string file = "pqtest-squat-" + std::to_string(getpid());
   std::string socketPath = root.path("pipes/" + file);
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   ASSERT_LT(socketPath.size(), sizeof address.sun_path);
   memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
   int ready[2];
   int done[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(done), 0);
   pid_t child = fork();
   if (child == 0) {
      close(ready[0]);
      close(done[1]);
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      char c = 'r';
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || s < 0 ||
          bind(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
          listen(s, 4) != 0 || write(ready[1], &c, 1) != 1) {
         _exit(1);
      }
      while (read(done[0], &c, 1) > 0) {
      }
      _exit(0);
   }
   close(ready[1]);
   close(done[0]);
   char c = 0;
   ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user could not take the name";
   close(ready[0]);
   EXPECT_EQ(PlatPipe_Open(("\\\\.\\pipe\\" + file).c_str(), PLATPIPE_SECURITY_IDENTIFICATION),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   close(done[1]);
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

   std::string own = UniqueName("own");
   PlatPipe *server = PlatPipe_Create(own.c_str(), 1);
   ASSERT_NE(server, nullptr);
   PlatPipe *client = PlatPipe_Open(own.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
   EXPECT_NE(client, nullptr);
   PlatPipe_Close(client);
   PlatPipe_Close(server);
}

namespace {

/*
 * Starts the pipe server helper (testHelpers/platPipeServer.cpp) with base
 * and mode; its pid once it serves, -1 when it did not come that far
 * (then waited for).
 */
pid_t
StartPipeServer(const std::string &base, const char *mode)
{
   int out[2];
   if (pipe2(out, O_CLOEXEC) != 0) {
      return -1;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, out[1], 1);
   std::string program = PLATPIPE_SERVER;
   char *argv[] = {program.data(), const_cast<char *>(base.c_str()), const_cast<char *>(mode),
                   nullptr};
   pid_t pid = -1;
   int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
   posix_spawn_file_actions_destroy(&actions);
   close(out[1]);
   std::string said;
   char c = 0;
   while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n') {
      said += c;
   }
   close(out[0]);
   if (rc != 0) {
      return -1;
   }
   if (said != std::to_string(pid)) {
      waitpid(pid, nullptr, 0);
      return -1;
   }
   return pid;
}

/* The exit status of a child, 128 + the signal that ended it. */
int
WaitChild(pid_t pid)
{
   int status = 0;
   if (waitpid(pid, &status, 0) != pid) {
      return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool
FileExists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

}  // namespace

/*
 * A process's pipes leave no socket file behind: not when it returns from
 * main with a pipe still open, nor when its own handler turns SIGTERM into
 * that; what a process killed outright leaves is removed by the next
 * process's first pipe, and a live process's file stays.
 */
TEST(PlatPipeTest, NoSocketFileOutlivesTheProcessThatServedIt)
{
   TempRoot root;
   std::string base = "pqtest-files-" + std::to_string(getpid());
   auto file = [&](pid_t pid) { return root.path("pipes/" + base + "-" + std::to_string(pid)); };

   pid_t pid = StartPipeServer(base, "exit");
   ASSERT_GT(pid, 0);
   EXPECT_EQ(WaitChild(pid), 0);
   EXPECT_FALSE(FileExists(file(pid)));

   pid = StartPipeServer(base, "term");
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(FileExists(file(pid)));
   ASSERT_EQ(kill(pid, SIGTERM), 0);
   EXPECT_EQ(WaitChild(pid), 0);
   EXPECT_FALSE(FileExists(file(pid)));

   pid_t killed = StartPipeServer(base, "hold");
   ASSERT_GT(killed, 0);
   ASSERT_EQ(kill(killed, SIGKILL), 0);
   EXPECT_EQ(WaitChild(killed), 128 + SIGKILL);
   EXPECT_TRUE(FileExists(file(killed))) << "nothing runs in a process killed outright";
   std::string liveName = "\\\\.\\pipe\\" + base + "-" + std::to_string(getpid());
   PlatPipe *live = PlatPipe_Create(liveName.c_str(), 1);
   ASSERT_NE(live, nullptr);

   pid = StartPipeServer(base, "exit");
   ASSERT_GT(pid, 0);
   EXPECT_EQ(WaitChild(pid), 0);
   EXPECT_FALSE(FileExists(file(killed))) << "swept by the next process's first pipe";
   EXPECT_TRUE(FileExists(file(getpid()))) << "a live process's pipe stays";
   PlatPipe_Close(live);
   EXPECT_FALSE(FileExists(file(getpid())));
}
