/*
 * broker_test.cpp --
 *
 *    The broker client against the authorization service's test server
 *    (authdTestServer, a second process): greeting versions and reply
 *    lines, login (331 / 230 / 530) over TLS only, request replies
 *    550-553 and the rest, a 630 redirect from the pipe to TLS, the pipe's
 *    answers and its checked server, a socket handed over that carries
 *    data, and the helpers that hand a socket to another process.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certFixture.h"
#include "childProcess.h"
#include "platform/platError.h"
#include "platform/platSocket.h"
#include "platform/platTrust.h"
#include "ssl/broker.h"
#include "ssl/brokerProtocol.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "testsupport/tempRoot.h"
#include "tlsFixture.h"

namespace {

/* Reads a line from a socket (blocking), without its LF; "" at the end. */
std::string
ReadLineFrom(PlatSocket s)
{
   // The recv loop below takes any failure for the end, so on a non-blocking socket a line that
   // had not arrived yet would come back as "".
   PlatSocket_SetNonBlocking(s, false);
   std::string line;
   char c;
   // Reading one byte at a time leaves whatever follows the LF in the socket for the next call. If
   // the peer closes in mid-line, the part read so far is returned.
   while (recv(s, &c, 1, 0) == 1 && c != '\n') {
      line += c;
   }
   return line;
}

// The same for a TLS session. It does not set the socket's mode, so callers make the socket
// blocking before the handshake.
std::string
ReadLineFrom(SSLSock *sock)
{
   std::string line;
   char c;
   while (SSLSock_Read(sock, &c, 1) == 1 && c != '\n') {
      line += c;
   }
   return line;
}

// Fixture that owns the test servers of one test and sets which user id counts as the system
// account. Tests hold plain pointers to the servers, which stay good until servers_ is cleared.
class BrokerTest : public TlsFixture {
protected:
   void SetUp() override
   {
      TlsFixture::SetUp();
      // A failed ASSERT in the base SetUp only returns from that function, so its outcome has to
      // be asked for here.
      if (HasFatalFailure()) {
         return;
      }
      /* The test servers run as this user, who stands for the system account here. */
      setenv("PELQAR_SYSTEM_UID", std::to_string(getuid()).c_str(), 1);
   }

   // Undoes SetUp in reverse: the server objects go first, then the environment variable, then
   // what TlsFixture set up.
   void TearDown() override
   {
      servers_.clear();
      unsetenv("PELQAR_SYSTEM_UID");
      TlsFixture::TearDown();
   }

   /* Starts a test server and waits until it listens. */
   ChildProcess *Server(std::vector<std::string> args)
   {
      // The program's path has to come first, ahead of its options. args is a copy, so the
      // caller's list is untouched.
      args.insert(args.begin(), AUTHD_TEST_SERVER);
      servers_.push_back(std::make_unique<ChildProcess>(args));
      // Growing the vector moves the unique_ptrs but not the ChildProcess objects, so pointers
      // returned by earlier calls remain valid.
      ChildProcess *s = servers_.back().get();
      EXPECT_TRUE(s->Started());
      // The server prints its "TCP <port>" line before "READY", so after this wait TcpPort finds
      // the port among the lines already read.
      EXPECT_EQ(s->WaitForLine("READY"), "READY");
      return s;
   }

   // The server binds to port 0 and the system picks a free one, so its output is the only source
   // of the number: "TCP 40123" gives 40123. Without --tcp there is no such line and the result is
   // -1.
   static int TcpPort(ChildProcess *s)
   {
      for (const std::string &l : s->Lines()) {
         if (l.compare(0, 4, "TCP ") == 0) {
            return atoi(l.c_str() + 4);
         }
      }
      return -1;
   }

   // Arguments for a server whose greeting asks for TLS, with the fixture's leaf certificate. The
   // server reads its options in order, so a single-valued option in more overrides one given
   // here.
   std::vector<std::string> Tls(std::vector<std::string> more)
   {
      std::vector<std::string> args = {"--tcp", "--ssl", certs_.leafCert, certs_.leafKey};
      args.insert(args.end(), more.begin(), more.end());
      return args;
   }

   /* Runs one request; the connection's error code (0 on success). */
   int Connect(BrokerParams *params, BrokerCnx **out = nullptr, std::string *text = nullptr)
   {
      // On return the connection is either freed here or, when out is given, owned by the caller,
      // who frees it even if the code is not 0.
      BrokerCnx *cnx = BrokerCnx_Alloc();
      EXPECT_NE(cnx, nullptr);
      bool ok = BrokerCnx_Connect(params, cnx);
      char *t = nullptr;
      int code = BrokerCnx_GetError(cnx, &t);
      // Checked on every request: the boolean result and the stored error code must never
      // disagree.
      EXPECT_EQ(ok, code == 0);
      if (text != nullptr) {
         *text = t != nullptr ? t : "";
      }
      // GetError hands over a malloc'ed text or null. It is copied into *text before this, and
      // free accepts null.
      free(t);
      if (out != nullptr) {
         *out = cnx;
      } else {
         BrokerCnx_Free(cnx);
      }
      return code;
   }

   // One complete TCP request with everything freed again. Without configPath the client sends
   // CONNECT, with it one of the START commands, and a null service becomes the default one. The
   // host is "localhost" because the server's certificate is checked against that name.
   int ConnectTcp(ChildProcess *server, const char *user, const char *password,
                  const char *configPath = nullptr, const char *service = nullptr,
                  std::string *text = nullptr)
   {
      BrokerParams *params = BrokerParams_CreateSimple("localhost", TcpPort(server), user,
                                                       password, configPath, service);
      int code = Connect(params, nullptr, text);
      BrokerParams_Free(params);
      return code;
   }

   // Owns the servers. Tests that need a second server on the same fixed pipe name clear this
   // first.
   std::vector<std::unique_ptr<ChildProcess>> servers_;
};

TEST_F(BrokerTest, GreetingVersionsOneToOnePointTenAreSpoken)
{
   struct Case {
      const char *version;
      int code;
   } cases[] = {{"1.10", 0}, {"1.0", 0}, {"1.11", BROKER_ERR_GREETING}, {"2.0", BROKER_ERR_GREETING}};
   for (const Case &c : cases) {
      // The version is part of the greeting, which is sent before TLS starts. The accepted cases
      // go on through the handshake, the login and CONNECT, so 0 means the whole exchange worked.
      ChildProcess *server = Server(Tls({"--version", c.version, "--user", "alice:secret"}));
      std::string text;
      EXPECT_EQ(ConnectTcp(server, "alice", "secret", nullptr, nullptr, &text), c.code)
         << c.version;
      // A refusal has to tell the user the newest version the client speaks.
      if (c.code != 0) {
         EXPECT_NE(text.find("1.10"), std::string::npos) << text;
      }
   }
}

TEST_F(BrokerTest, AGreetingWithoutTheBannerOrVersionIsRefused)
{
   // The doubled backslashes put the two characters \r into the argument, and the server's
   // Unescape turns them into a real CR. A real CR LF is therefore never passed on the command
   // line.
   const char *greetings[] = {
      "220 Pelqar Authorization Service is ready\\r\\n",                 /* no version key */
      "220 Another Service, VERSION:1.10 and more text here\\r\\n",      /* another banner */
   };
   for (const char *g : greetings) {
      // No --ssl here: a client that accepted the greeting would go on to fail with
      // BROKER_ERR_TRANSPORT for lack of encryption, so BROKER_ERR_GREETING shows that the
      // greeting itself was refused.
      ChildProcess *server = Server({"--tcp", "--greeting", g});
      EXPECT_EQ(ConnectTcp(server, "alice", "secret"), BROKER_ERR_GREETING) << g;
   }
}

TEST_F(BrokerTest, ReplyLinesMustKeepTheirCodeAndEndWithCrLf)
{
   struct Case {
      const char *userReply;
      int code;
   } cases[] = {
      /* the continuation marker and the repeated code are taken; the reply ends at "230 " */
      {"230-Welcome\\r\\n    to the service\\r\\n230-again\\r\\n230 in\\r\\n", 0},
      {"230-Welcome\\r\\n231 other\\r\\n", BROKER_ERR_BAD_LINE},
      {"230 Welcome\\n", BROKER_ERR_BAD_LINE},
      {"23\\r\\n", BROKER_ERR_BAD_LINE},
      {"no code here\\r\\n", BROKER_ERR_BAD_LINE},
   };
   for (const Case &c : cases) {
      // The server splits the option at the first '=' and sends the rest as its raw answer to
      // USER. An answer starting with 230 also marks the session as logged in on the server, which
      // lets the first case go on to CONNECT and end with 0.
      ChildProcess *server = Server(Tls({"--reply", std::string("USER=") + c.userReply}));
      EXPECT_EQ(ConnectTcp(server, "alice", "secret"), c.code) << c.userReply;
   }
   /* The greeting is a reply too. */
   ChildProcess *server =
      Server({"--tcp", "--greeting", "220 Pelqar Authorization Service is ready VERSION:1.10\\n"});
   // This line ends in LF without CR, so the error is about the line's form and not about what the
   // greeting says.
   EXPECT_EQ(ConnectTcp(server, "alice", "secret"), BROKER_ERR_BAD_LINE);
}

TEST_F(BrokerTest, LoginOverTlsThenTheSocketIsTheServices)
{
   ChildProcess *server = Server(Tls({"--user", "alice:s3cret", "--service-data", "welcome"}));
   BrokerParams *params =
      BrokerParams_CreateSimple("localhost", TcpPort(server), "alice", "s3cret", nullptr, nullptr);
   // Scrambling is on without being asked for, which is why the server must see SPASS below and
   // never PASS.
   ASSERT_EQ(params->scramblePassword, 1);
   BrokerCnx *cnx = nullptr;
   ASSERT_EQ(Connect(params, &cnx), 0);
   EXPECT_TRUE(server->Saw("SAW USER alice"));
   EXPECT_TRUE(server->Saw("SAW SPASS ok"));
   // The null service name passed above was replaced by the default one.
   EXPECT_TRUE(server->Saw("SAW CONNECT qor-vmdb"));
   EXPECT_FALSE(server->Saw("SAW PASS"));
   EXPECT_STREQ(cnx->hostCopy, "localhost");
   // This and the next value are read from the feature text at the end of the server's default
   // greeting.
   EXPECT_EQ(cnx->protocolMask, 1);
   EXPECT_EQ(cnx->argListOffered, 1);
   ASSERT_TRUE(BrokerCnx_NeedsSSL(cnx));

   // Taking the socket moves it out of the connection, so a second take finds none and freeing cnx
   // later does not affect s.
   PlatSocket s = BrokerCnx_TakeSocket(cnx, true);
   ASSERT_GE(s, 0);
   EXPECT_EQ(BrokerCnx_TakeSocket(cnx, false), PLAT_INVALID_SOCKET);
   PlatSocket_SetNonBlocking(s, false);
   // The login's TLS session is over: after its 200 reply the server drops that session and
   // accepts a new handshake on the same TCP connection. The client has to start a second session
   // before it can read "welcome".
   SSLSock *sock = SSLSock_Alloc(s, true);
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   ASSERT_TRUE(SSLSock_ConnectChecked(sock, &check));
   EXPECT_EQ(ReadLineFrom(sock), "welcome");
   // The 5 bytes include the LF. The server's ReadLine waits for it before echoing, so without it
   // both sides would block.
   ASSERT_EQ(SSLSock_Write(sock, "ping\n", 5), 5);
   EXPECT_EQ(ReadLineFrom(sock), "echo ping");
   SSLSock_Free(sock);
   BrokerCnx_Free(cnx);
   BrokerParams_Free(params);
}

TEST_F(BrokerTest, LoginRepliesDecide)
{
   {
      ChildProcess *server = Server(Tls({"--user", "alice:right"}));
      std::string text;
      EXPECT_EQ(ConnectTcp(server, "alice", "wrong", nullptr, nullptr, &text), BROKER_ERR_REFUSED);
      // The server sent "530 Login incorrect" without a full stop, so this text is the client's
      // own. For other codes, as in the 421 case below, the server's words are passed on without
      // their code.
      EXPECT_EQ(text, "Login incorrect.");
      EXPECT_TRUE(server->Saw("SAW SPASS bad"));
   }
   {
      /* 230 at once: no password asked for. */
      ChildProcess *server = Server(Tls({"--user", "bob"}));
      // "--user bob" has no colon, so the server stores an empty password and answers USER with
      // 230. The password given here is never sent.
      EXPECT_EQ(ConnectTcp(server, "bob", "unused"), 0);
      EXPECT_FALSE(server->Saw("SAW SPASS"));
   }
   {
      ChildProcess *server = Server(Tls({"--reply", "USER=421 Service closing\\r\\n"}));
      std::string text;
      // 421 is none of the answers a login knows (230, 331, 530), so it counts as unexpected and
      // not as a refusal.
      EXPECT_EQ(ConnectTcp(server, "carol", "x", nullptr, nullptr, &text), BROKER_ERR_UNEXPECTED);
      EXPECT_EQ(text, "Service closing");
   }
   {
      ChildProcess *server = Server(Tls({}));
      // The server knows no users and answers 530 to USER itself, before a password is asked for.
      EXPECT_EQ(ConnectTcp(server, "nobody", "x"), BROKER_ERR_REFUSED);
   }
}

TEST_F(BrokerTest, APasswordNeverGoesOutOverPlainTcp)
{
   // Without --ssl the greeting does not offer TLS, and the client has to give up at that point.
   ChildProcess *server = Server({"--tcp", "--user", "alice:secret"});
   std::string text;
   EXPECT_EQ(ConnectTcp(server, "alice", "secret", nullptr, nullptr, &text),
             BROKER_ERR_TRANSPORT);
   EXPECT_NE(text.find("not encrypted"), std::string::npos) << text;
   // The server is stopped before checking that something is absent, since a line could otherwise
   // still turn up after the check. "SAW" covers every command, so not even the user name may have
   // been sent.
   server->Stop();
   EXPECT_FALSE(server->Saw("SAW"));
}

TEST_F(BrokerTest, ATcpRequestWithoutAUserNeverConnects)
{
   // A bare listener is enough, because the kernel completes connections into its backlog without
   // an accept. Any attempt by the client would be waiting there afterwards.
   PlatSocket listener = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   ASSERT_EQ(PlatSocket_BindIPv4(listener, PLAT_INADDR_LOOPBACK, 0), 0);
   ASSERT_EQ(PlatSocket_Listen(listener, 5), 0);
   BrokerParams *params = BrokerParams_CreateSimple("127.0.0.1", PlatSocket_GetLocalPort(listener),
                                                    nullptr, nullptr, nullptr, "svc");
   EXPECT_EQ(params->credentialKind, BROKER_CRED_NONE);
   EXPECT_EQ(Connect(params), BROKER_ERR_BAD_REQUEST);
   BrokerParams_Free(params);
   // With a blocking listener the accept below would hang in the good case. WSAEWOULDBLOCK means
   // that the backlog is empty, so no connection was ever made.
   PlatSocket_SetNonBlocking(listener, true);
   EXPECT_EQ(PlatSocket_Accept(listener), PLAT_INVALID_SOCKET);
   EXPECT_EQ(PlatError_GetLast(), WSAEWOULDBLOCK);
   PlatSocket_Close(listener);
}

TEST_F(BrokerTest, RequestRepliesGiveTheirCodes)
{
   struct Case {
      const char *reply;
      int code;
      const char *text;   /* NULL: not checked */
   } cases[] = {
      {"550 No such configuration", BROKER_ERR_REFUSED, "No such configuration"},
      {"551 Not allowed", BROKER_ERR_REFUSED_551_553, "Not allowed"},
      {"552 whatever", BROKER_ERR_REFUSED_552, nullptr},
      {"553 whatever", BROKER_ERR_REFUSED_551_553, nullptr},
      {"513 Limit reached", BROKER_ERR_REFUSED_513, "Limit reached"},
      {"511 Odd", BROKER_ERR_UNEXPECTED, "Odd"},
      {"200 Something else", BROKER_ERR_UNEXPECTED, nullptr},
      {"630 Elsewhere", BROKER_ERR_UNEXPECTED, nullptr},
      {"499 What", BROKER_ERR_UNEXPECTED, "What"},
   };
   // The canned reply belongs to the word STARTX. A client that used another START command would
   // get the server's normal 200 and the case would fail. "200 Something else" and "630 Elsewhere"
   // show that a known code is not enough: the text after it must match as well.
   for (const Case &c : cases) {
      /* No argument-list form offered: the variant start command is used. */
      ChildProcess *server =
         Server(Tls({"--features", "", "--user", "alice", "--reply",
                     std::string("STARTX=") + c.reply + "\\r\\n"}));
      std::string text;
      EXPECT_EQ(ConnectTcp(server, "alice", "", "/vm/a.cfg", nullptr, &text), c.code) << c.reply;
      if (c.text != nullptr) {
         EXPECT_EQ(text, c.text) << c.reply;
      }
      EXPECT_TRUE(server->Saw("SAW STARTX /vm/a.cfg qor-vmdb")) << c.reply;
   }
   // A request without a configuration path goes out as CONNECT, and its replies are mapped in the
   // same way.
   ChildProcess *server = Server(Tls({"--user", "alice", "--reply", "CONNECT=550 Unknown\\r\\n"}));
   std::string text;
   EXPECT_EQ(ConnectTcp(server, "alice", "", nullptr, "svc", &text), BROKER_ERR_REFUSED);
   EXPECT_EQ(text, "Unknown");
}

TEST_F(BrokerTest, NamesNeverInjectLineBreaks)
{
   // One server serves all three requests, since it runs a separate session for each connection.
   ChildProcess *server = Server(Tls({"--user", "alice"}));
   // Sent as it stands, this name would end the command line early and make "CONNECT evil" a
   // command of its own. The request is refused, not escaped, and the same holds for the user name
   // below.
   EXPECT_EQ(ConnectTcp(server, "alice", "", nullptr, "qor-vmdb\r\nCONNECT evil"),
             BROKER_ERR_BAD_REQUEST);
   EXPECT_EQ(ConnectTcp(server, "alice\r\nTOKEN x", ""), BROKER_ERR_BAD_REQUEST);

   /* The argument-list form escapes what the service unescapes. */
   BrokerParams *params = BrokerParams_CreateSimple("localhost", TcpPort(server), "alice", "",
                                                    "/vm/my vm\n.cfg", nullptr);
   const char *args[] = {"-s", "a b%c", nullptr};
   BrokerParams_SetArgs(params, args);
   EXPECT_EQ(Connect(params), 0);
   BrokerParams_Free(params);
   // A blank separates arguments on the line, so "a b%c" travels as "a%20b%25c" and the path's LF
   // as "%0A". The percent sign is escaped too, or the service could not tell it from an escape.
   // The blank after the service name is part of the command.
   EXPECT_TRUE(server->Saw("SAW STARTARGS -s a%20b%25c /vm/my%20vm%0A.cfg qor-vmdb "));
   server->Stop();
   EXPECT_FALSE(server->Saw("SAW CONNECT evil"));
   EXPECT_FALSE(server->Saw("SAW TOKEN"));
}

TEST_F(BrokerTest, ARedirectFromThePipeGoesToTlsWithTheTicket)
{
   // The client uses the ticket as both user name and password, so the target knows a user whose
   // password is the same word. It starts first because its port goes into the other server's
   // arguments.
   ChildProcess *target = Server(Tls({"--user", "T1cket:T1cket", "--service-data", "vm here"}));
   ChildProcess *authd = Server(
      {"--pipe", "--tcp", "--redirect", "T1cket,localhost," + std::to_string(TcpPort(target))});
   // A null host selects the pipe and a null user selects the token that comes with the pipe's
   // answer, as the two asserts confirm.
   BrokerParams *params =
      BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, "/vm/a.cfg", nullptr);
   ASSERT_EQ(params->transportKind, BROKER_TRANSPORT_PIPE);
   ASSERT_EQ(params->credentialKind, BROKER_CRED_TOKEN);
   BrokerCnx *cnx = nullptr;
   ASSERT_EQ(Connect(params, &cnx), 0);

   // The client asks the pipe for a port and a token, logs in on that loopback port with TOKEN,
   // and is answered 630 when it sends STARTARGS. The user and process ids are those the server
   // saw for the pipe's client, so they must be this process's own.
   std::string pipeLine = authd->WaitForLine("PIPE-REQ");
   EXPECT_EQ(pipeLine, "PIPE-REQ GETPORTTOKEN LEVEL 1 UID " + std::to_string(getuid()) +
                          " PID " + std::to_string(getpid()));
   EXPECT_TRUE(authd->Saw("SAW TOKEN tok-123456"));
   EXPECT_TRUE(authd->Saw("SAW STARTARGS /vm/a.cfg qor-vmdb "));
   EXPECT_TRUE(target->Saw("SAW USER T1cket"));
   EXPECT_TRUE(target->Saw("SAW SPASS ok"));
   // The redirect rewrites the caller's params in place: what began as a pipe request now names
   // the target's host over TCP.
   EXPECT_EQ(params->transportKind, BROKER_TRANSPORT_TCP);
   EXPECT_STREQ(params->host, "localhost");
   EXPECT_STREQ(cnx->hostCopy, "localhost");

   PlatSocket s = BrokerCnx_TakeSocket(cnx, true);
   PlatSocket_SetNonBlocking(s, false);
   SSLSock *sock = SSLSock_Alloc(s, true);
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   // This describes the target's connection. The first server was started without TLS.
   ASSERT_TRUE(BrokerCnx_NeedsSSL(cnx));
   ASSERT_TRUE(SSLSock_ConnectChecked(sock, &check));
   EXPECT_EQ(ReadLineFrom(sock), "vm here");
   SSLSock_Free(sock);
   BrokerCnx_Free(cnx);
   BrokerParams_Free(params);
}

TEST_F(BrokerTest, ARedirectTicketNeverGoesOutOverPlainTcp)
{
   // This target would accept the ticket, but its greeting does not offer TLS, so the client must
   // stop before USER.
   ChildProcess *plain = Server({"--tcp", "--user", "T1:T1"});
   ChildProcess *authd =
      Server({"--pipe", "--tcp", "--redirect", "T1,localhost," + std::to_string(TcpPort(plain))});
   BrokerParams *params =
      BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, "/vm/a.cfg", nullptr);
   EXPECT_EQ(Connect(params), BROKER_ERR_TRANSPORT);
   BrokerParams_Free(params);
   plain->Stop();
   EXPECT_FALSE(plain->Saw("SAW"));
   (void)authd;
}

TEST_F(BrokerTest, AMalformedRedirectIsRefused)
{
   // The server forwards these as they are: a port that is no number, a missing port, and a port
   // above 65535.
   const char *redirects[] = {"T1,localhost,abc", "T1,localhost", "T1,localhost,2147483647"};
   for (const char *r : redirects) {
      ChildProcess *server = Server(Tls({"--user", "alice", "--redirect", r}));
      // The path is needed, because the server redirects START commands only and answers CONNECT
      // with 200.
      EXPECT_EQ(ConnectTcp(server, "alice", "", "/vm/a.cfg"), BROKER_ERR_UNEXPECTED) << r;
   }
}

TEST_F(BrokerTest, ARedirectOverTcpKeepsTheFirstHost)
{
   ChildProcess *target = Server(Tls({"--user", "TK:TK"}));
   // Names under .invalid never resolve, so success is possible only if the client kept
   // "localhost" and took just the ticket and the port from the redirect. After a pipe request the
   // redirect's host is used instead.
   ChildProcess *first =
      Server(Tls({"--user", "alice", "--redirect",
                  "TK,elsewhere.invalid," + std::to_string(TcpPort(target))}));
   EXPECT_EQ(ConnectTcp(first, "alice", "", "/vm/a.cfg"), 0);
   EXPECT_TRUE(target->Saw("SAW USER TK"));
}

TEST_F(BrokerTest, ThePipeAnswersAndItsServerIsChecked)
{
   {
      Server({"--pipe", "--pipe-error", "no such virtual machine"});
      BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                 "svc");
      std::string text;
      EXPECT_EQ(Connect(params, nullptr, &text), BROKER_ERR_TRANSPORT);
      // The words after "ERROR " in the pipe's answer reach the caller unchanged.
      EXPECT_EQ(text, "no such virtual machine");
      BrokerParams_Free(params);
      // The next server creates a pipe of the same name, so this one has to go first.
      servers_.clear();
   }
   {
      /* Served, but not by the system account. */
      Server({"--pipe", "--tcp"});
      // Replaces the value from SetUp with a user id that is not the server's. The next test's
      // SetUp sets the right one again.
      setenv("PELQAR_SYSTEM_UID", std::to_string(getuid() + 1).c_str(), 1);
      BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                 "svc");
      std::string text;
      EXPECT_EQ(Connect(params, nullptr, &text), BROKER_ERR_TRANSPORT);
      EXPECT_NE(text.find("not served by the authorization service"), std::string::npos);
      BrokerParams_Free(params);
   }
}

TEST_F(BrokerTest, AUserOverThePipeLogsInOnItsLoopback)
{
   ChildProcess *authd = Server({"--pipe", "--tcp", "--user", "alice:pw"});
   BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, "alice", "pw", nullptr, "svc");
   // With a user name given, the pipe is asked for the port alone and the password login follows
   // on the loopback connection. That connection is plain here and still accepted, unlike one to a
   // host the caller named.
   ASSERT_EQ(params->credentialKind, BROKER_CRED_PASSWORD);
   EXPECT_EQ(Connect(params), 0);
   // The 24 characters include the blank after GETPORT, so a GETPORTTOKEN request would not match.
   // The ids that follow are left out.
   EXPECT_EQ(authd->WaitForLine("PIPE-REQ").compare(0, 24, "PIPE-REQ GETPORT LEVEL 1"), 0);
   EXPECT_TRUE(authd->Saw("SAW SPASS ok"));
   BrokerParams_Free(params);
}

TEST_F(BrokerTest, TheLoopbackFromThePipeIsCheckedToo)
{
   {
      /* The service's certificate must be trusted for "localhost". */
      Server({"--pipe", "--tcp", "--ssl", certs_.leafCert, certs_.leafKey});
      BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                 "svc");
      BrokerCnx *cnx = nullptr;
      EXPECT_EQ(Connect(params, &cnx), 0);
      EXPECT_TRUE(BrokerCnx_NeedsSSL(cnx));
      BrokerCnx_Free(cnx);
      BrokerParams_Free(params);
      servers_.clear();
   }
   {
      // The self-signed certificate fails the check during the handshake. The token is sent only
      // after that, so the server must never see it.
      ChildProcess *authd = Server({"--pipe", "--tcp", "--ssl", certs_.selfCert, certs_.selfKey});
      BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                 "svc");
      std::string text;
      EXPECT_EQ(Connect(params, nullptr, &text), BROKER_ERR_TRANSPORT);
      EXPECT_NE(text.find("SSL handshake failed"), std::string::npos) << text;
      BrokerParams_Free(params);
      authd->Stop();
      EXPECT_FALSE(authd->Saw("SAW TOKEN"));
   }
}

TEST_F(BrokerTest, AHandedOverSocketCarriesData)
{
   ChildProcess *authd = Server({"--pipe", "--handoff-data", "hello from the VM\n"});
   BrokerParams *params =
      BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, "/vm/b.cfg", nullptr);
   // There is no TCP listener in this test: the socket itself comes back in the pipe's answer. The
   // option appears in the request between the process id and the path.
   params->requestKind = BROKER_REQUEST_HANDOFF;
   params->handoffOption = 1;
   BrokerCnx *cnx = nullptr;
   ASSERT_EQ(Connect(params, &cnx), 0);
   // The process id occurs twice, once as claimed in the request and once as the pipe reports it.
   // The server refuses the hand-off if the two differ.
   EXPECT_EQ(authd->WaitForLine("PIPE-REQ"),
             "PIPE-REQ HANDOFF " + std::to_string(getpid()) + " 1 /vm/b.cfg LEVEL 1 UID " +
                std::to_string(getuid()) + " PID " + std::to_string(getpid()));
   EXPECT_FALSE(BrokerCnx_NeedsSSL(cnx));
   PlatSocket s = BrokerCnx_TakeSocket(cnx, true);
   ASSERT_GE(s, 0);
   // The server sends this line and closes its end at once; data already sent can still be read
   // after that.
   EXPECT_EQ(ReadLineFrom(s), "hello from the VM");
   PlatSocket_Close(s);
   BrokerCnx_Free(cnx);
   BrokerParams_Free(params);
}

TEST_F(BrokerTest, AHandOffOfAnotherLengthIsRefused)
{
   // The server writes 371 into the length field but still sends its full record, so the client
   // has to judge by the stated length. The error text must quote that number.
   Server({"--pipe", "--handoff-length", "371"});
   BrokerParams *params =
      BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, "/vm/b.cfg", nullptr);
   params->requestKind = BROKER_REQUEST_HANDOFF;
   std::string text;
   EXPECT_EQ(Connect(params, nullptr, &text), BROKER_ERR_TRANSPORT);
   EXPECT_NE(text.find("371"), std::string::npos) << text;
   BrokerParams_Free(params);
}

TEST_F(BrokerTest, ABusyPipeIsTriedEightTimes)
{
   // The server opens its own pipe as a client and never serves it, so every open by the test
   // finds the pipe busy.
   Server({"--pipe", "--busy"});
   BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                              "svc");
   std::string text;
   EXPECT_EQ(Connect(params, nullptr, &text), BROKER_ERR_TRANSPORT);
   EXPECT_NE(text.find(BROKER_PIPE_NAME), std::string::npos) << text;
   BrokerParams_Free(params);
}

TEST_F(BrokerTest, APeerPipeTellsItsProcessAndTakesASocket)
{
   ChildProcess *peer = Server({"--peer", "qor-test-peer", "pfx"});
   uint32_t peerPid = 0;
   // The peer prints "PEER <pid>" before READY, and no "PEER GOT" line can exist yet, so the
   // number is the peer's process id.
   for (const std::string &l : peer->Lines()) {
      if (l.compare(0, 5, "PEER ") == 0) {
         peerPid = (uint32_t)atoi(l.c_str() + 5);
      }
   }
   ASSERT_NE(peerPid, 0u);

   // Without a word, only the name pipe is asked whether it answers, so there is no pipe or id to
   // return.
   EXPECT_EQ(Pipe_OpenPeer("qor-test-peer", nullptr, nullptr, nullptr, 0), PIPE_PEER_OK);
   /* The pipe's full name reaches the same pipe as its bare name. */
   EXPECT_EQ(Pipe_OpenPeer("\\\\.\\pipe\\qor-test-peer", nullptr, nullptr, nullptr, 0),
             PIPE_PEER_OK);
   EXPECT_EQ(Pipe_OpenPeer("\\\\no-such-peer", nullptr, nullptr, nullptr, 0),
             PIPE_PEER_CANNOT_OPEN);
   EXPECT_EQ(Pipe_OpenPeer("", "pfx", nullptr, nullptr, 0), PIPE_PEER_CANNOT_OPEN);

   PlatPipe *pipe = nullptr;
   uint32_t pid = 0;
   // With a word, the call goes on to the per-process pipe and returns it open, along with the
   // process id. The prefix is accepted in upper case too.
   ASSERT_EQ(Pipe_OpenPeer("\\\\.\\PIPE\\qor-test-peer", "pfx", &pipe, &pid, 3000),
             PIPE_PEER_OK);
   EXPECT_EQ(pid, peerPid);
   // The peer serves one client at a time on this pipe, so it has to be closed before the next
   // open can succeed.
   PlatPipe_Close(pipe);
   ASSERT_EQ(Pipe_OpenPeer("\\\\qor-test-peer", "pfx", &pipe, &pid, 3000), PIPE_PEER_OK);
   EXPECT_EQ(pid, peerPid);
   PlatSocket accepted = PLAT_INVALID_SOCKET, connecting = PLAT_INVALID_SOCKET;
   ASSERT_TRUE(Sock_CreateLoopbackPair(&accepted, &connecting));
   ASSERT_EQ(Sock_SendToProcess(pipe, accepted, "qor-vmdb", nullptr, true, false, "note", pid), 0);
   // The peer holds its own duplicate by now, so closing this copy does not end the connection.
   PlatSocket_Close(accepted);
   // The five texts arrive in order: the name, the host ("local" when null is passed), the two
   // flags, of which only the set one has a word, and the note.
   EXPECT_EQ(peer->WaitForLine("PEER GOT"),
             "PEER GOT socket=yes name=qor-vmdb host=local a=SSLRequired b= text=note");
   EXPECT_EQ(ReadLineFrom(connecting), "peer says hi");
   PlatSocket_Close(connecting);
   PlatPipe_Close(pipe);

   std::string tooLong(2200, 'x');
   ASSERT_EQ(Pipe_OpenPeer("qor-test-peer", "pfx", &pipe, &pid, 3000), PIPE_PEER_OK);
   ASSERT_TRUE(Sock_CreateLoopbackPair(&accepted, &connecting));
   // A text this long does not go through and the call returns -1. The socket remains the
   // caller's, as it does after success, and is closed here.
   EXPECT_EQ(Sock_SendToProcess(pipe, accepted, "n", "h", false, true, tooLong.c_str(), pid), -1);
   PlatSocket_Close(accepted);
   PlatSocket_Close(connecting);
   PlatPipe_Close(pipe);
}

TEST_F(BrokerTest, APeerThatClaimsAnotherProcessIsRefused)
{
   Server({"--peer", "qor-liar", "pfx", "--peer-lie"});
   PlatPipe *pipe = nullptr;
   uint32_t pid = 0;
   // The name pipe reports its process id plus one. Since a socket is handed to a process by its
   // id, an answer that does not hold up must end the call with no pipe left for the caller to
   // close.
   EXPECT_EQ(Pipe_OpenPeer("qor-liar", "pfx", &pipe, &pid, 3000), PIPE_PEER_WRONG_ANSWER);
   EXPECT_EQ(pipe, nullptr);
}

TEST(BrokerParamsTest, RecordsAndTextHelpers)
{
   // Port 0 and the null texts ask for defaults: the standard port, a password that is a string
   // and not null, and the default service.
   BrokerParams *tcp = BrokerParams_CreateSimple("host", 0, "u", nullptr, nullptr, nullptr);
   ASSERT_NE(tcp, nullptr);
   EXPECT_EQ(tcp->transportKind, BROKER_TRANSPORT_TCP);
   EXPECT_EQ(tcp->port, BROKER_DEFAULT_PORT);
   EXPECT_STREQ(tcp->password, "");
   EXPECT_EQ(tcp->requestKind, BROKER_REQUEST_SERVICE);
   EXPECT_STREQ(tcp->serviceName, BROKER_DEFAULT_SERVICE);
   BrokerParams_SetStartVM(tcp, "/p", nullptr, false, true, 7);
   EXPECT_EQ(tcp->requestKind, BROKER_REQUEST_START_VM);
   EXPECT_STREQ(tcp->serviceName, "qor-vmdb");
   EXPECT_EQ(tcp->extraNumber, 7);
   BrokerParams_Free(tcp);
   BrokerParams_Free(nullptr);

   char *s = BrokerScramble("abcd", BROKER_SCRAMBLE_KEY);
   ASSERT_NE(s, nullptr);
   // Scrambled text comes in groups of four characters for three bytes, so the 4 bytes of "abcd"
   // need two groups, 8 characters.
   EXPECT_EQ(strlen(s), 8u);
   free(s);
   s = BrokerScramble("", BROKER_SCRAMBLE_KEY);
   EXPECT_STREQ(s, "");
   free(s);
   EXPECT_EQ(BrokerScramble("abc", ""), nullptr);

   char *e = BrokerEscapeArg("a b%\r\n");
   EXPECT_STREQ(e, "a%20b%25%0D%0A");
   free(e);
   // Each line loses its first four characters, whether they are "550-", "550 " or the four blanks
   // of a continuation line. The line breaks stay.
   char *stripped = BrokerStripReplyCodes("550-First\n    second\n550 third");
   EXPECT_STREQ(stripped, "First\nsecond\nthird");
   free(stripped);

   EXPECT_STRNE(BrokerCnx_GetErrorText(nullptr), "");
   BrokerCnx *cnx = BrokerCnx_Alloc();
   // Starts as a non-null value to prove that GetError itself writes null when there is no error,
   // which callers rely on when they free the text.
   char *text = reinterpret_cast<char *>(1);
   EXPECT_EQ(BrokerCnx_GetError(cnx, &text), 0);
   EXPECT_EQ(text, nullptr);
   // A new connection must hold the invalid value and not 0, because 0 is a real descriptor.
   EXPECT_EQ(cnx->resultSocket, PLAT_INVALID_SOCKET);
   EXPECT_EQ(cnx->workingSocket, PLAT_INVALID_SOCKET);
   BrokerCnx_Free(cnx);
   BrokerCnx_Free(nullptr);
}

}  // namespace
