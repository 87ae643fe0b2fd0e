/*
 * remoteDisplay_test.cpp --
 *
 *    The remote display server against real peers: a raw client script
 *    that plays the handshake byte by byte (and computes DES with
 *    python3-cryptography), the viewer built on Debian's RFB client
 *    library, and vncsnapshot with a password file from vncpasswd, and
 *    viewers handed over through the console endpoint (plainly and over
 *    TLS) by a second process in the broker's part; in
 *    this process (the server on the test's poll loop) and in a running
 *    VM process whose tree a host in this process mounts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../net/childProcess.h"   /* the broker side and the viewer, with their output lines */
#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/hostinfo.h"
#include "misc/loginThrottle.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/display/displayMemBlock.h"
#include "qor/remoteDisplay/rfbSession.h"
#include "qor/remoteDisplay/remoteDisplay.h"
#include "qor/remoteDisplayBase/remoteDisplayConsts.h"
#include "qor/rux/ruxHandOver.h"
#include "qor/state/displayMem.h"
#include "qor/testHelpers/qorProcess.h"
#include "qor/tools/qorHostLink.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "testsupport/installPath.h"
#include "testsupport/launcherProduct.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmcfg/vmcfgDes.h"

extern char **environ;

namespace {

const int kWaitSeconds = 30;

/* Runs the poll loop until done() holds; false when the bound passed first. */
bool
PumpUntil(const std::function<bool()> &done)
{
   return QorHost_RunUntil(done, kWaitSeconds);
}

struct ChildResult {
   int status = -1;     /* exit status, -1 when it did not exit */
   std::string output;  /* standard output and error */
};

/* Starts a program with its output in a file; the poll loop runs while it runs. */
pid_t
Spawn(const std::vector<std::string> &args, const std::string &out)
{
   pid_t pid = TestSupport_SpawnToFile(args, out);
   EXPECT_GT(pid, 0) << args[0];
   return pid;
}

ChildResult
Wait(pid_t pid, const std::string &out)
{
   ChildResult r;
   int status = 0;
   bool exited = PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
   if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
   } else if (WIFEXITED(status)) {
      r.status = WEXITSTATUS(status);
   }
   r.output = TestSupport_ReadFile(out);
   return r;
}

ChildResult
RunChild(const TempRoot &root, const std::vector<std::string> &args)
{
   std::string out = root.path("child.out");
   pid_t pid = Spawn(args, out);
   if (pid <= 0) {
      return {};
   }
   return Wait(pid, out);
}

std::string
KeyOf(const char *password)
{
   char *text = VmCfg_RemoteDisplayKeyText(password);
   std::string key = text != nullptr ? text : "";
   free(text);
   return key;
}

/* The FNV-1a hash the viewer prints: each pixel's red, green and blue in row order. */
std::string
PixelHash(const std::vector<uint32_t> &rgb)
{
   uint64_t hash = 1469598103934665603ull;
   for (uint32_t p : rgb) {
      for (int shift : {16, 8, 0}) {
         hash = (hash ^ ((p >> shift) & 0xFF)) * 1099511628211ull;
      }
   }
   char text[17];
   snprintf(text, sizeof text, "%016llx", (unsigned long long)hash);
   return text;
}

/* The size in a JPEG's first frame header: "W H", or "" when there is none. */
std::string
JpegSize(const std::string &path)
{
   std::string bytes = TestSupport_ReadFile(path);
   for (size_t i = 2; i + 9 < bytes.size();) {
      if ((uint8_t)bytes[i] != 0xFF) {
         return "";
      }
      uint8_t marker = (uint8_t)bytes[i + 1];
      size_t length = (uint8_t)bytes[i + 2] << 8 | (uint8_t)bytes[i + 3];
      if (marker >= 0xC0 && marker <= 0xC3) {
         int h = (uint8_t)bytes[i + 5] << 8 | (uint8_t)bytes[i + 6];
         int w = (uint8_t)bytes[i + 7] << 8 | (uint8_t)bytes[i + 8];
         return std::to_string(w) + " " + std::to_string(h);
      }
      i += 2 + length;
   }
   return "";
}

/* The server in this process, on the test's poll loop, with the configuration's layers. */
class RemoteDisplayTest : public ConfigFixture {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
   }

   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor("config.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Config_SetBool(true, "%s", REMOTEDISPLAY_SETTING_ENABLED);
      Config_SetLong(0, "%s", REMOTEDISPLAY_SETTING_PORT);
      Config_SetString(root_.path("none.keymap").c_str(), "%s", REMOTEDISPLAY_SETTING_KEYMAP);
      ASSERT_TRUE(RemoteDisplay_Setup());
   }

   void TearDown() override
   {
      RemoteDisplay_ModuleStop();
      RemoteDisplayAuth_SetThrottle(nullptr, nullptr);
      for (const char *name : {REMOTEDISPLAY_SETTING_ENABLED, REMOTEDISPLAY_SETTING_PORT,
                               REMOTEDISPLAY_SETTING_KEY, REMOTEDISPLAY_SETTING_KEYMAP,
                               REMOTEDISPLAY_SETTING_IP, REMOTEDISPLAY_SETTING_MAX_CLIENTS}) {
         Config_Unset("%s", name);
      }
      ConfigFixture::TearDown();
   }

   /* Init with the key of password (none: no key); the bound port. */
   int Start(const char *password)
   {
      if (password != nullptr) {
         Config_SetString(KeyOf(password).c_str(), "%s", REMOTEDISPLAY_SETTING_KEY);
      }
      EXPECT_TRUE(RemoteDisplay_Init());
      int port = Port();
      EXPECT_GT(port, 0) << log_.Text();
      return port;
   }

   int Port()
   {
      RemoteDisplayConfig c;
      return RemoteDisplay_GetConfig(&c, nullptr) ? c.port : 0;
   }

   ChildResult Script(int port, const char *kase, const char *password = nullptr)
   {
      std::vector<std::string> args = {"python3", RFB_HANDSHAKE_SCRIPT, std::to_string(port),
                                       kase};
      if (password != nullptr) {
         args.push_back(password);
      }
      return RunChild(root_, args);
   }

   /* A session over a socket pair, registered with mode; the peer's end. */
   int Session(int mode)
   {
      int fds[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      int error = 0;
      SockConn *conn = SockConn_AttachToFd(fds[0], nullptr, &error);
      EXPECT_NE(nullptr, conn);
      RemoteDisplay_StartSessionOf(conn, "user", "peer", mode);
      return fds[1];
   }

   LogCapture log_;
};

TEST_F(RemoteDisplayTest, TheHandshakeOfEachVersionAndSecurityChoice)
{
   struct Case {
      const char *password;   /* the server's, nullptr: none */
      const char *script;
   };
   const Case cases[] = {
      {nullptr, "v33-none"},     /* a 4-byte type, then the init byte */
      {nullptr, "v37-none"},     /* the list, no result */
      {nullptr, "v38-none"},     /* the list and a result of 0 */
      {nullptr, "v38-choice9"},  /* a type nobody offered closes */
      {nullptr, "bad-version"},
      {"secretpa", "v38-type1"}, /* no authentication while a password is set: closed */
      {"secretpa", "v38-wrong"}, /* result 1, then closed */
      {"secretpa", "v33-right"},
      {"secretpa", "v38-right"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.script);
      Config_Unset("%s", REMOTEDISPLAY_SETTING_KEY);
      int port = Start(c.password);
      ASSERT_GT(port, 0);
      ChildResult r = Script(port, c.script, c.password);
      EXPECT_EQ(0, r.status) << r.output;
      /* Sessions that started go with their viewers. */
      EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
      RemoteDisplay_Shutdown();
   }
}

TEST_F(RemoteDisplayTest, ResponsesAreDesOfTheChallengeUnderTheBitReversedPassword)
{
   const char *passwords[] = {"secretpassword", "abc", "", "12345678", "~}|{zyx!"};
   for (const char *password : passwords) {
      SCOPED_TRACE(password);
      int port = Start(password);
      ASSERT_GT(port, 0);
      ChildResult right = Script(port, "v38-right", password);
      EXPECT_EQ(0, right.status) << right.output;
      ChildResult wrong = Script(port, "v38-wrong", password);
      EXPECT_EQ(0, wrong.status) << wrong.output;
      RemoteDisplay_Shutdown();
   }
}

TEST_F(RemoteDisplayTest, ABadKeyKeepsThePortClosed)
{
   std::string b127, b129;
   {
      std::vector<uint8_t> bytes(129, 0x5A);
      char *text = nullptr;
      ASSERT_TRUE(Base64_EasyEncode(bytes.data(), 127, &text));
      b127 = text;
      free(text);
      ASSERT_TRUE(Base64_EasyEncode(bytes.data(), 129, &text));
      b129 = text;
      free(text);
   }
   for (const std::string &key : {b127, b129, std::string("not base64 at all!")}) {
      SCOPED_TRACE(key);
      Config_SetString(key.c_str(), "%s", REMOTEDISPLAY_SETTING_KEY);
      int error = 0;
      EXPECT_FALSE(RemoteDisplay_ApplySettings(&error));
      EXPECT_EQ(-1, error);
      EXPECT_FALSE(RemoteDisplay_GetConfig(nullptr, nullptr));
   }
   /* So do an address and a keymap path too long for their fields. */
   Config_Unset("%s", REMOTEDISPLAY_SETTING_KEY);
   Config_SetString("255.255.255.2555", "%s", REMOTEDISPLAY_SETTING_IP);
   int error = 0;
   EXPECT_FALSE(RemoteDisplay_ApplySettings(&error));
   EXPECT_EQ(-1, error);
   Config_Unset("%s", REMOTEDISPLAY_SETTING_IP);
   Config_SetString(std::string(256, 'k').c_str(), "%s", REMOTEDISPLAY_SETTING_KEYMAP);
   EXPECT_FALSE(RemoteDisplay_ApplySettings(&error));
   EXPECT_EQ(-1, error);
   EXPECT_FALSE(RemoteDisplay_GetConfig(nullptr, nullptr));
}

TEST_F(RemoteDisplayTest, TheSameSettingsTwiceKeepThePortAndItsClients)
{
   int port = Start("secretpa");
   ASSERT_GT(port, 0);
   int peer = Session(REMOTEDISPLAY_MODE_PORT);
   ASSERT_EQ(1, RemoteDisplay_ClientCount());
   int error = 0;
   EXPECT_TRUE(RemoteDisplay_ApplySettings(&error));
   EXPECT_EQ(0, error);
   EXPECT_EQ(port, Port());
   EXPECT_EQ(1, RemoteDisplay_ClientCount());
   /* Another key restarts it, and the port's clients go. */
   Config_SetString(KeyOf("other").c_str(), "%s", REMOTEDISPLAY_SETTING_KEY);
   EXPECT_TRUE(RemoteDisplay_ApplySettings(&error));
   EXPECT_EQ(0, RemoteDisplay_ClientCount());
   EXPECT_GT(Port(), 0);
   close(peer);
}

/* One of this host's IPv4 addresses other than loopback ("" when it has none). */
std::string
OutsideAddress()
{
   ifaddrs *list = nullptr;
   if (getifaddrs(&list) != 0) {
      return "";
   }
   std::string found;
   for (ifaddrs *a = list; a != nullptr && found.empty(); a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
          (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) {
         continue;
      }
      char text[INET_ADDRSTRLEN];
      const in_addr &in = ((const sockaddr_in *)a->ifa_addr)->sin_addr;
      if (inet_ntop(AF_INET, &in, text, sizeof text) != nullptr) {
         found = text;
      }
   }
   freeifaddrs(list);
   return found;
}

/* Whether a TCP connection to address:port is taken (the kernel completes it). */
bool
Connects(const std::string &address, int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_port = htons((uint16_t)port);
   inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
   bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
   close(fd);
   return ok;
}

/*
 * A peer on another host reaches the port at this host's outside address;
 * a port that takes viewers without a key must not be there unless an
 * address says so, and each exposure is a warning in the log.
 */
TEST_F(RemoteDisplayTest, APortWithoutAKeyListensOnLoopbackUnlessAnAddressIsSet)
{
   struct Case {
      const char *password;  /* nullptr: no key */
      const char *ip;        /* nullptr: none set */
      bool outside;          /* reached at the outside address */
   };
   const Case cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "127.0.0.1", false},
      {nullptr, "0.0.0.0", true},
      {"secretpa", nullptr, true},
   };
   std::string outside = OutsideAddress();
   if (outside.empty()) {
      std::printf("this host has no address but loopback: only the log is checked\n");
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.password != nullptr ? "key" : "no key") + ", ip " +
                   (c.ip != nullptr ? c.ip : "unset"));
      Config_Unset("%s", REMOTEDISPLAY_SETTING_KEY);
      Config_Unset("%s", REMOTEDISPLAY_SETTING_IP);
      if (c.ip != nullptr) {
         Config_SetString(c.ip, "%s", REMOTEDISPLAY_SETTING_IP);
      }
      LogCapture log;
      int port = Start(c.password);
      ASSERT_GT(port, 0);
      EXPECT_TRUE(Connects("127.0.0.1", port));
      if (!outside.empty()) {
         EXPECT_EQ(c.outside, Connects(outside, port)) << outside;
      }
      EXPECT_EQ(c.password == nullptr, log.Has("takes viewers without a password")) << log.Text();
      EXPECT_EQ(c.outside, log.Has("is open to other hosts")) << log.Text();
      RemoteDisplay_Shutdown();
      EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   }
}

/* Starts a program as nobody (uid and gid 65534, no groups), its output in out. */
pid_t
SpawnAsNobody(const std::vector<std::string> &args, const std::string &out)
{
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || setgroups(0, nullptr) != 0 ||
          setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(254);
      }
      execvp(argv[0], argv.data());
      _exit(255);
   }
   EXPECT_GT(pid, 0);
   return pid;
}

/*
 * Another local user reaches a port without a key on loopback as well as
 * the machine's own user does: only the one whose socket belongs to the
 * machine's user gets the handshake; the other is closed at once, with a
 * line that names the owner.
 */
TEST_F(RemoteDisplayTest, APortWithoutAKeyServesOnlyTheMachinesUser)
{
   LogCapture log;
   int port = Start(nullptr);
   ASSERT_GT(port, 0);
   ChildResult own = Script(port, "v38-none");
   EXPECT_EQ(0, own.status) << own.output;
   EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   if (geteuid() != 0) {
      RemoteDisplay_Shutdown();
      GTEST_SKIP() << "not root: no other user to connect as";
   }
   std::string out = root_.path("nobody.out");
   pid_t pid = SpawnAsNobody({"python3", RFB_HANDSHAKE_SCRIPT, std::to_string(port), "refused"},
                             out);
   ChildResult other = Wait(pid, out);
   EXPECT_EQ(0, other.status) << other.output;
   EXPECT_EQ(0, RemoteDisplay_ClientCount());
   EXPECT_TRUE(log.Has("is refused: its socket belongs to user 65534")) << log.Text();
   /* The machine's user is still served after it. */
   own = Script(port, "v38-none");
   EXPECT_EQ(0, own.status) << own.output;
   EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   RemoteDisplay_Shutdown();
}

/* The guessing limits' clock, moved by the tests. */
uint64_t guessClockMs = 1000000;

uint64_t
GuessClock(void)
{
   return guessClockMs;
}

/*
 * A peer that guesses the password: each wrong response is answered only
 * when its delay's timer fires; after three the address is refused, even
 * with the right password, until the refusal runs out; the log keeps one
 * line for the run and sums the rest up once it ended; and handshakes
 * beyond the bound of a second are refused.
 */
TEST_F(RemoteDisplayTest, GuessesAreDelayedThenRefusedAndLoggedOnce)
{
   /* A delay longer than the test: the wrong response's result never comes. */
   LoginThrottleLimits slow = {3600000, 3600000, 3, 60000, 600000, 0};
   RemoteDisplayAuth_SetThrottle(&slow, GuessClock);
   LogCapture held;
   int port = Start("secretpa");
   ASSERT_GT(port, 0);
   std::string out = root_.path("waiting.out");
   pid_t waiting = Spawn({"python3", RFB_HANDSHAKE_SCRIPT, std::to_string(port), "v38-wrong",
                          "secretpa"},
                         out);
   ASSERT_TRUE(PumpUntil([&] { return held.Has("is wrong"); })) << held.Text();
   /* The loop goes on turning; the viewer still waits for its result. */
   int turns = 0;
   bool ended = false;
   PumpUntil([&] {
      ended = ended || waitpid(waiting, nullptr, WNOHANG) == waiting;
      return ended || ++turns > 50;
   });
   EXPECT_FALSE(ended) << TestSupport_ReadFile(out);
   if (!ended) {
      kill(waiting, SIGKILL);
      waitpid(waiting, nullptr, 0);
   }
   RemoteDisplay_Shutdown();

   /* A run of wrong responses later than that one's. */
   guessClockMs += 120000;
   LoginThrottleLimits quick = {1, 1, 3, 60000, 600000, 0};
   RemoteDisplayAuth_SetThrottle(&quick, GuessClock);
   LogCapture log;
   port = Start("secretpa");
   ASSERT_GT(port, 0);
   struct Step {
      const char *kase;
      uint64_t advanceMs;   /* the clock moved first */
   };
   const Step steps[] = {
      {"v38-wrong", 0}, {"v38-wrong", 10}, {"v38-wrong", 10},
      {"refused", 10},           /* three wrong responses: refused */
      {"refused", 59000},        /* still within the minute */
      {"v38-right", 1000},       /* the refusal ran out */
   };
   for (const Step &step : steps) {
      SCOPED_TRACE(std::string(step.kase) + " after " + std::to_string(step.advanceMs));
      guessClockMs += step.advanceMs;
      ChildResult r = Script(port, step.kase, "secretpa");
      EXPECT_EQ(0, r.status) << r.output;
      EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   }
   EXPECT_EQ(1u, log.Count("is wrong")) << log.Text();
   EXPECT_EQ(1u, log.Count("is refused for a while")) << log.Text();
   guessClockMs += 120000;
   RemoteDisplay_Poll();
   EXPECT_TRUE(log.Has("... and 2 more wrong responses.")) << log.Text();
   EXPECT_TRUE(log.Has("... and 1 more refused connections.")) << log.Text();
   RemoteDisplay_Shutdown();

   LoginThrottleLimits bounded = {1, 1, 3, 60000, 600000, 2};
   RemoteDisplayAuth_SetThrottle(&bounded, GuessClock);
   port = Start("secretpa");
   ASSERT_GT(port, 0);
   for (const char *kase : {"v38-right", "v38-right", "refused"}) {
      ChildResult r = Script(port, kase, "secretpa");
      EXPECT_EQ(0, r.status) << kase << r.output;
      EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   }
   guessClockMs += 1000;
   ChildResult next = Script(port, "v38-right", "secretpa");
   EXPECT_EQ(0, next.status) << next.output;
   EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   RemoteDisplay_Shutdown();
}

TEST_F(RemoteDisplayTest, StoppingThePortLeavesConsoleClientsAttached)
{
   ASSERT_GT(Start(nullptr), 0);
   int portPeer = Session(REMOTEDISPLAY_MODE_PORT);
   int consolePeer = Session(REMOTEDISPLAY_MODE_CONSOLE);
   ASSERT_EQ(2, RemoteDisplay_ClientCount());
   RemoteDisplay_Stop();
   EXPECT_EQ(1, RemoteDisplay_ClientCount());
   /* The port's viewer sees its connection end. */
   char byte;
   EXPECT_TRUE(PumpUntil([&] { return recv(portPeer, &byte, 1, MSG_DONTWAIT) == 0; }));
   /* The console client goes when its peer does. */
   close(consolePeer);
   EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   close(portPeer);
}

/*
 * Viewers the broker hands to the console endpoint: handoffClient takes
 * the broker's part (the process-id pipe, then the socket with the texts
 * "name" and "host" and, for "send", the SSL word) for a connection to
 * the viewer script, which then reads the server init, over TLS when it
 * was asked for, checking the process certificate.
 */
TEST_F(RemoteDisplayTest, ConsoleViewersComeThroughTheBrokerWithTheirTextsAndSsl)
{
   TestSupport_SetInstallPath("C:\\Pelqar");
   std::string sslDir = root_.path("drives/c/Pelqar/ssl");
   std::filesystem::create_directories(sslDir);
   std::string cert = sslDir + "/voz.crt";
   ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                        " -keyout '" + sslDir + "/voz.key' -out '" + cert + "' 2>/dev/null")
                          .c_str()));
   /* The library takes its file paths when it starts: start it again for this installation. */
   SSL_Exit();
   SSL_Init(nullptr, nullptr, nullptr);
   ASSERT_GT(Start(nullptr), 0);
   char pidPipe[128];
   RuxHandOver_PidPipeName(REMOTEDISPLAY_CONSOLE_ENDPOINT, (uint32_t)getpid(), pidPipe,
                           sizeof pidPipe);
   const std::string prefix = std::string("rux-") + REMOTEDISPLAY_CONSOLE_ENDPOINT;

   struct Case {
      const char *what;
      const char *mode;   /* handoffClient's */
      bool tls;
      int max;            /* the maximum of clients */
   } cases[] = {
      {"a plain viewer", "sendplain", false, 40},
      {"a viewer whose broker record asks for SSL", "send", true, 40},
      {"a viewer at the maximum", "sendplain", false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Config_SetLong(c.max, "%s", REMOTEDISPLAY_SETTING_MAX_CLIENTS);
      RemoteDisplay_Shutdown();
      ASSERT_GT(Start(nullptr), 0);
      std::vector<std::string> viewerArgs = {"python3", RFB_CONSOLE_VIEWER};
      if (c.tls) {
         viewerArgs.push_back(cert);
      }
      LogCapture log(Log_GetFileName());
      ChildProcess viewer(viewerArgs);
      std::string portLine = viewer.WaitForLine("PORT ");
      ASSERT_FALSE(portLine.empty());
      ChildProcess broker({HANDOFF_CLIENT, pidPipe, prefix, c.mode, portLine.substr(5)});
      if (c.max == 0) {
         ASSERT_TRUE(PumpUntil([&] { return viewer.Saw("CLOSED"); }));
         EXPECT_EQ(0, RemoteDisplay_ClientCount());
         EXPECT_TRUE(log.Has("console viewer host is refused")) << log.Text();
         viewer.Stop();
         continue;
      }
      ASSERT_TRUE(PumpUntil([&] { return viewer.Saw("INIT "); })) << log.Text();
      EXPECT_EQ(broker.WaitForLine("RESULT"), "RESULT 0");
      EXPECT_EQ(c.tls, viewer.Saw("TLS "));
      ASSERT_EQ(1, RemoteDisplay_ClientCount());
      const RemoteDisplayClient *client = RemoteDisplay_GetClient(0);
      EXPECT_EQ(REMOTEDISPLAY_MODE_CONSOLE, client->mode);
      EXPECT_STREQ("name", client->user);
      EXPECT_STREQ("host", client->peer);
      /* The client goes with its viewer. */
      viewer.Stop();
      EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
   }
   SSL_Exit();   /* the installation's directory goes with the test */
}

TEST_F(RemoteDisplayTest, TheClientsBeyondTheMaximumAreRefused)
{
   struct Case {
      const char *setting;   /* nullptr: the default */
      int max;
   };
   const Case cases[] = {{nullptr, 40}, {"100", 40}, {"-3", 40}, {"2", 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.setting != nullptr ? c.setting : "default");
      if (c.setting != nullptr) {
         Config_SetString(c.setting, "%s", REMOTEDISPLAY_SETTING_MAX_CLIENTS);
      }
      int port = Start(nullptr);
      ASSERT_GT(port, 0);
      EXPECT_EQ(c.max, RemoteDisplay_MaxClients());
      std::vector<int> peers;
      for (int i = 0; i < c.max - 1; i++) {
         peers.push_back(Session(REMOTEDISPLAY_MODE_CONSOLE));
      }
      /* Below the maximum a viewer still gets its handshake and session... */
      ChildResult below = Script(port, "v38-none");
      EXPECT_EQ(0, below.status) << below.output;
      EXPECT_TRUE(PumpUntil([&] { return RemoteDisplay_ClientCount() == c.max - 1; }));
      peers.push_back(Session(REMOTEDISPLAY_MODE_CONSOLE));
      ASSERT_EQ(c.max, RemoteDisplay_ClientCount());
      /* ...at the maximum the next one is closed at once. */
      ChildResult refused = Script(port, "refused");
      EXPECT_EQ(0, refused.status) << refused.output;
      for (int fd : peers) {
         close(fd);
      }
      EXPECT_TRUE(PumpUntil([] { return RemoteDisplay_ClientCount() == 0; }));
      RemoteDisplay_Shutdown();
      Config_Unset("%s", REMOTEDISPLAY_SETTING_MAX_CLIENTS);
   }
}

/* Records the slots called, in order. */
std::vector<std::string> slotCalls;

void
RecordSlot(RemoteDisplayClient *client, uintptr_t a, uintptr_t b, uintptr_t c)
{
   slotCalls.push_back(std::string(static_cast<const char *>(client->data)) + " " +
                       std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
}

TEST_F(RemoteDisplayTest, BroadcastsCallTheClientsSlotsInListOrderSkippingEmptyOnes)
{
   RemoteDisplayClient clients[3] = {};
   const char *names[3] = {"first", "second", "third"};
   for (int i = 0; i < 3; i++) {
      clients[i].data = const_cast<char *>(names[i]);
      for (int s = 0; s < REMOTEDISPLAY_SLOTS; s++) {
         clients[i].slots[s] = RecordSlot;
      }
   }
   clients[1].slots[0] = nullptr;
   clients[0].slots[6] = nullptr;
   for (RemoteDisplayClient &c : clients) {
      RemoteDisplay_AddClient(&c);
   }
   /* A new client is brought up to date by slots 2, 0 and 1 (the second has no slot 0). */
   ASSERT_EQ(8u, slotCalls.size());
   EXPECT_EQ("second 0 0 0", slotCalls[4]);
   EXPECT_EQ("third 0 0 0", slotCalls[7]);
   slotCalls.clear();
   RemoteDisplay_BroadcastSlot0(1, 2, 3);
   RemoteDisplay_BroadcastSlot6(7, 8, 9);
   EXPECT_EQ(3, RemoteDisplay_BroadcastSlot5(5, 6));
   std::vector<std::string> want = {"first 1 2 3", "third 1 2 3", "second 7 8 9", "third 7 8 9",
                                    "first 5 6 0", "second 5 6 0", "third 5 6 0"};
   EXPECT_EQ(want, slotCalls);
   /* Slot 9 only while the display is in use. */
   slotCalls.clear();
   RemoteDisplay_BroadcastSlot9();
   EXPECT_TRUE(slotCalls.empty());
   RemoteDisplay_Acquire();
   EXPECT_TRUE(Display_UpdatesStarted());
   RemoteDisplay_BroadcastSlot9();
   EXPECT_EQ(3u, slotCalls.size());
   RemoteDisplay_Release();
   EXPECT_FALSE(Display_UpdatesStarted());
   /* Removing the first moves the last into its place. */
   RemoteDisplay_RemoveClient(&clients[0]);
   EXPECT_EQ(REMOTEDISPLAY_MODE_REMOVED, clients[0].mode);
   slotCalls.clear();
   RemoteDisplay_BroadcastSlot1(4);
   EXPECT_EQ((std::vector<std::string>{"third 4 0 0", "second 4 0 0"}), slotCalls);
   RemoteDisplay_RemoveClient(&clients[1]);
   RemoteDisplay_RemoveClient(&clients[2]);
   slotCalls.clear();
}

TEST_F(RemoteDisplayTest, TheLibraryViewerAuthenticatesAndReadsTheFramebuffersPixels)
{
   Config_SetLong(4 * 1024 * 1024, "%s", DISPLAYMEM_SETTING_SIZE);
   ASSERT_TRUE(DisplayMem_Allocate());
   DisplayAdapterState *a = DisplayMem_GetAdapter();
   a->width = 320;
   a->height = 200;
   a->pitch = 320 * 4;
   uint32_t *fb = reinterpret_cast<uint32_t *>(DisplayMem_GetFramebuffer());
   std::vector<uint32_t> rgb(320 * 200);
   for (uint32_t y = 0; y < 200; y++) {
      for (uint32_t x = 0; x < 320; x++) {
         rgb[y * 320 + x] = fb[y * 320 + x] = (x * 7) << 16 | (y * 3) << 8 | ((x + y) & 0xFF);
      }
   }
   int port = Start("secretpa");
   ASSERT_GT(port, 0);
   ChildResult right =
      RunChild(root_, {RFB_VIEWER, "127.0.0.1", std::to_string(port), "secretpassword"});
   EXPECT_EQ(0, right.status) << right.output;
   EXPECT_NE(std::string::npos, right.output.find("size 320 200\n")) << right.output;
   EXPECT_NE(std::string::npos, right.output.find("pixels " + PixelHash(rgb))) << right.output;
   ChildResult wrong = RunChild(root_, {RFB_VIEWER, "127.0.0.1", std::to_string(port), "secretpw"});
   EXPECT_EQ(2, wrong.status) << wrong.output;
   /* The session of the first stays until the port stops (TearDown) or it sees its peer go. */
   DisplayMem_Free();
   Config_Unset("%s", DISPLAYMEM_SETTING_SIZE);
}

TEST(RfbReader, MessagesOfEveryKindAndWhatEndsASession)
{
   /* SetEncodings of 2, a request, a key, a pointer, cut text of 5, then a bad type. */
   const uint8_t stream[] = {2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1,
                             3, 1, 0, 1, 0, 2, 0, 3, 0, 4,
                             4, 1, 0, 0, 0, 0, 0, 0x61,
                             5, 0, 0, 9, 0, 9,
                             6, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o',
                             9};
   RfbReader r;
   RfbReader_Init(&r);
   std::vector<int> kinds;
   size_t at = 0;
   while (at < sizeof stream) {
      int n = r.need;
      ASSERT_LE(at + n, sizeof stream);
      RfbMessageKind k = RfbReader_Input(&r, stream + at, n);
      at += n;
      if (k != RFB_MSG_NONE) {
         kinds.push_back(k);
      }
      if (k == RFB_MSG_UPDATE_REQUEST) {
         EXPECT_EQ(1, r.incremental);
         EXPECT_EQ(1, r.x);
         EXPECT_EQ(4, r.height);
      }
      if (k == RFB_MSG_BAD) {
         break;
      }
   }
   EXPECT_EQ((std::vector<int>{RFB_MSG_ENCODINGS, RFB_MSG_UPDATE_REQUEST, RFB_MSG_KEY,
                               RFB_MSG_POINTER, RFB_MSG_CUT_TEXT, RFB_MSG_BAD}),
             kinds);
}

/*
 * A running VM process, powered on, its tree mounted by a host in this
 * process: both viewers authenticate on the published port, and the
 * attached one is listed under the machine's connections.
 */
class RemoteDisplayProcessTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
   }
};

/* The last lines of the VM process's log, for a failure's message. */
std::string
ProcessLog(const TempRoot &root)
{
   std::string logs = "cat $(find " + root.path() + " -name '*.log') | tail -80";
   return RunChild(root, {"sh", "-c", logs}).output;
}

/* The elements of "connections/#" and their sources. */
std::vector<std::string>
ConnectionSources(QorHostLink &host)
{
   std::vector<std::string> sources;
   char pattern[512] = {0};
   if (Vmdb_GetFirstChild(host.ctx(), "/vm/#1/qor/connections/", pattern) != 0) {
      return sources;
   }
   char element[512] = {0};
   std::string at = pattern;
   while (Vmdb_GetNextSibling(host.ctx(), at.c_str(), element) == 0) {
      at = element;
      std::string e = at + (at.back() == '/' ? "" : "/");
      sources.push_back(host.Get(e + "source"));
   }
   return sources;
}

TEST_F(RemoteDisplayProcessTest, ViewersAuthenticateWithThePasswordAndTheAttachedOneIsListed)
{
   TempRoot root;
   std::string config = root.path("vm.qor");
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                         << "displayName = \"remote\"\n"
                         << REMOTEDISPLAY_SETTING_ENABLED << " = \"TRUE\"\n"
                         << REMOTEDISPLAY_SETTING_PORT << " = \"0\"\n"
                         << "RemoteDisplay.vnc.password = \"pelqar12\"\n";
   std::string pipeName = "\\\\.\\pipe\\qor-remote-" + std::to_string(getpid());
   pid_t qor = QorTest_Start(root, {"-x", "-#", TestSupport_LauncherProduct(), "-@",
                                    "pipe=" + pipeName + ";", "-s", "qor.idleTimeout=60", config});
   ASSERT_GT(qor, 0);
   QorHostLink host;
   ASSERT_TRUE(host.Init());
   ASSERT_TRUE(host.Connect(pipeName, kWaitSeconds)) << TestSupport_ReadFile(root.path("qor.out"));
   std::string port;
   ASSERT_TRUE(PumpUntil([&] {
      port = host.Get("/vm/#1/mks/vnc/port");
      return host.Get("/vm/#1/mks/vnc/enabled") == "1" && port != "0" && port != "<error>";
   })) << port << ProcessLog(root);

   ChildResult right = RunChild(root, {RFB_VIEWER, "127.0.0.1", port, "pelqar12"});
   EXPECT_EQ(0, right.status) << right.output;
   EXPECT_NE(std::string::npos, right.output.find("size ")) << right.output;
   ChildResult wrong = RunChild(root, {RFB_VIEWER, "127.0.0.1", port, "pelqar13"});
   EXPECT_EQ(2, wrong.status) << wrong.output;

   /* vncsnapshot with the password file vncpasswd -f writes. */
   std::string size = right.output.substr(right.output.find("size ") + 5);
   size = size.substr(0, size.find('\n'));
   for (const char *password : {"pelqar12", "wrongpw"}) {
      SCOPED_TRACE(password);
      std::string passwd = root.path("passwd");
      std::string make = std::string("printf '%s\\n' '") + password + "' | vncpasswd -f > " +
                         passwd;
      ASSERT_EQ(0, system(make.c_str()));
      std::string jpeg = root.path("snap.jpg");
      unlink(jpeg.c_str());
      ChildResult snap = RunChild(root, {"vncsnapshot", "-passwd", passwd, "-allowblank", "-quiet",
                                    "127.0.0.1::" + port, jpeg});
      if (std::string(password) == "pelqar12") {
         EXPECT_EQ(0, snap.status) << snap.output;
         EXPECT_EQ(size, JpegSize(jpeg));
      } else {
         EXPECT_NE(0, snap.status) << snap.output;
         EXPECT_EQ("", JpegSize(jpeg));
      }
   }

   /* An attached viewer is listed as the port's; it goes when it closes. */
   std::string out = root.path("hold.out");
   pid_t holder = Spawn({"python3", RFB_HANDSHAKE_SCRIPT, port, "v38-hold", "pelqar12"}, out);
   ASSERT_GT(holder, 0);
   EXPECT_TRUE(PumpUntil([&] {
      return ConnectionSources(host) == std::vector<std::string>{"vncport"};
   })) << TestSupport_ReadFile(out);
   kill(holder, SIGTERM);
   waitpid(holder, nullptr, 0);
   EXPECT_TRUE(PumpUntil([&] { return ConnectionSources(host).empty(); }));

   kill(qor, SIGKILL);
   waitpid(qor, nullptr, 0);
}

}  // namespace
