/*
 * toviProxyProgram_test.cpp --
 *
 *    The proxy program as a real process on a pseudo-terminal: its usage
 *    text, its arguments, the passcode prompt, failures to start, its end
 *    by SIGTERM; and its object called by peers nobody in the project
 *    wrote: GLib's D-Bus implementation (a small GIO program, and the
 *    gdbus tool) and dbus-send. Every proxy listens on a loopback port
 *    found free; the implementation double stands in for the automation
 *    library.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cryptoPass.h"
#include "lib/tovi/toviRpc.h"
#include "ssl/sslWrapper.h"
#include "testsupport/tempRoot.h"
#include "testsupport/terminal.h"
#include "toviRemote/toviRemoteTest.h"

namespace {

/* A peer's output with every challenge and answer (64 hex digits) as N. */
std::string
Masked(const std::string &out)
{
   return std::regex_replace(out, std::regex("[0-9a-f]{64}"), "N");
}

/* Hex text and bytes, as the login sends them. */
std::string
Hex(const uint8_t *bytes, size_t length)
{
   std::vector<char> text(2 * length + 1);
   TOVIRpc_FormatHex(bytes, length, text.data());
   return text.data();
}

std::vector<uint8_t>
Bytes(const std::string &hex)
{
   std::vector<uint8_t> bytes(hex.size() / 2);
   return TOVIRpc_ParseHex(hex.c_str(), bytes.data(), bytes.size()) ? bytes
                                                                     : std::vector<uint8_t>();
}

/* The salt (64 hex digits) in the reply to a Challenge as a peer prints it, or "". */
std::string
SaltIn(const std::string &out)
{
   std::smatch m;
   return std::regex_search(out, m, std::regex("\\(0, '[0-9a-f]{64}', '([0-9a-f]{64})'\\)"))
             ? std::string(m[1])
             : std::string();
}

/* The hex of passcode's login key under the salt a peer was told. */
std::string
KeyOf(const char *passcode, const std::string &salt)
{
   std::vector<uint8_t> bytes = Bytes(salt);
   uint8_t key[CRYPTO_PASSCODE_KEY_LENGTH];
   if (bytes.size() != CRYPTO_PASSCODE_SALT_LENGTH ||
       CryptoPass_DeriveLoginKey(passcode, strlen(passcode), bytes.data(), bytes.size(), key) !=
          0) {
      return "";
   }
   return Hex(key, sizeof key);
}

/*
 * "--from=127.0.0.N" with a new N each time: a peer of its own address,
 * whose guesses and connections count for it alone.
 */
std::string
From()
{
   static int next = 10;
   if (next > 250) {
      next = 10;
   }
   return "--from=127.0.0." + std::to_string(next++);
}

class ToviProxyProgram : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      root_ = new TempRoot;
      std::string dev = root_->path("dev");
      mkdir(dev.c_str(), 0755);
      ASSERT_EQ(symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()), 0);
      setenv("RUX_WRAPPER_DEV_DIRECTORY", dev.c_str(), 1);
      mkdir(root_->path("home").c_str(), 0700);
      setenv("HOME", root_->path("home").c_str(), 1);
   }
   static void TearDownTestSuite()
   {
      unsetenv("RUX_WRAPPER_DEV_DIRECTORY");
      delete root_;
      root_ = nullptr;
   }

   /* The proxy with the arguments, given passcode at both prompts, listening (unless not). */
   static std::unique_ptr<Terminal> Start(const std::vector<std::string> &args,
                                          const std::string &passcode, bool listens = true)
   {
      std::vector<std::string> argv = {TOVI_PROXY};
      argv.insert(argv.end(), args.begin(), args.end());
      auto t = std::make_unique<Terminal>(argv);
      EXPECT_TRUE(t->ReadUntil("Passcode: ", 60)) << t->text;
      t->Type(passcode);
      if (!passcode.empty()) {
         EXPECT_TRUE(t->ReadUntil("again: ", 60)) << t->text;
         t->Type(passcode);
      }
      if (listens) {
         EXPECT_TRUE(t->ReadUntil("Listening for connections at ", 60)) << t->text;
         EXPECT_TRUE(t->ReadUntil(".\r\n", 60)) << t->text;
      }
      return t;
   }

   static std::string Address(int port)
   {
      return "tcp:host=127.0.0.1,port=" + std::to_string(port);
   }

   /* The hex of passcode's login key at the proxy listening at address. */
   static std::string LoginKey(const std::string &address, const char *passcode)
   {
      std::string salt = SaltIn(Run({GIO_PEER, From(), address, "Challenge"}));
      EXPECT_EQ(salt.size(), 64u);
      return KeyOf(passcode, salt);
   }

   static std::string Run(const std::vector<std::string> &args)
   {
      std::string out = root_->path("peer.out");
      int status = TestSupport_RunToFile(args, out);
      return "exit " + std::to_string(status) + "\n" + TestSupport_ReadFile(out);
   }

   static TempRoot *root_;
};

TempRoot *ToviProxyProgram::root_;

TEST_F(ToviProxyProgram, UsageThenNoPasscodeWithoutATerminal)
{
   std::string out = root_->path("usage.out");
   EXPECT_EQ(TestSupport_RunToFile({TOVI_PROXY}, out), 1);
   std::string usage = TestSupport_ReadFile(TOVI_REMOTE_TESTDATA "/usage.txt");
   ASSERT_FALSE(usage.empty());
   EXPECT_EQ(TestSupport_ReadFile(out),
             usage +
                "Please enter a passcode for authenticating clients when they connect.\n"
                "Unable to get a passcode.\n");
}

TEST_F(ToviProxyProgram, TheArgumentsMakeTheAddress)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   const std::string warning = "is not a loopback address: other machines can reach the proxy";
   struct Case {
      std::vector<std::string> args;
      std::string address;
      bool warned;
   } cases[] = {
      {{"127.0.0.1", "65537"}, "tcp:host=127.0.0.1,port=1", false},
      {{"127.0.0.1", "0"}, "tcp:host=127.0.0.1,port=9932", false},
      {{"localhost", std::to_string(port)}, "tcp:host=localhost,port=" + std::to_string(port),
       false},
      {{}, "tcp:host=localhost,port=9932", false},
      {{"0.0.0.0", std::to_string(port)}, "tcp:host=0.0.0.0,port=" + std::to_string(port), true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.address);
      std::unique_ptr<Terminal> t = Start(c.args, "pw");
      EXPECT_NE(t->text.find("Listening for connections at " + c.address + ".\r\n"),
                std::string::npos)
         << t->text;
      kill(t->pid, SIGTERM);
      /* Listening may fail where the port is taken (1, 9932): then it ends with 1. */
      int code = t->Wait();
      EXPECT_TRUE(code == 0 || (code == 1 && t->text.find("Unable to start the proxy.") !=
                                                std::string::npos))
         << code << "\n" << t->text;
      EXPECT_EQ(t->text.find(warning) != std::string::npos, c.warned) << t->text;
   }
}

/* A port that is not a number is a usage error, told on the standard error stream. */
TEST_F(ToviProxyProgram, APortThatIsNotANumberIsAUsageError)
{
   std::string usage = TestSupport_ReadFile(TOVI_REMOTE_TESTDATA "/usage.txt");
   ASSERT_FALSE(usage.empty());
   for (const char *port : {"notaport", "12a", "-1", "", "0x10"}) {
      SCOPED_TRACE(port);
      std::string out = root_->path("port.out");
      std::string err = root_->path("port.err");
      std::string command = std::string(TOVI_PROXY) + " 127.0.0.1 '" + port + "' 2>" + err;
      EXPECT_EQ(TestSupport_RunToFile({"/bin/sh", "-c", command}, out), 1);
      EXPECT_EQ(TestSupport_ReadFile(out), usage);
      EXPECT_EQ(TestSupport_ReadFile(err),
                std::string("toviProxy: the port \"") + port + "\" is not a number.\n");
   }
}

/*
 * At the passcode prompt the terminal's echo is off; a Ctrl-C typed
 * there, or SIGINT or SIGTERM sent, ends the program with 1 and the
 * terminal's echo back on.
 */
TEST_F(ToviProxyProgram, ASignalAtThePromptEndsItWithTheTerminalAsItWas)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   struct Case {
      const char *what;
      bool confirming;   /* at "again: " rather than at "Passcode: " */
      int signal;        /* 0: Ctrl-C typed */
   } cases[] = {
      {"Ctrl-C at Passcode:", false, 0},
      {"SIGINT at Passcode:", false, SIGINT},
      {"SIGTERM at Passcode:", false, SIGTERM},
      {"Ctrl-C at again:", true, 0},
      {"SIGTERM at again:", true, SIGTERM},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Terminal t({TOVI_PROXY, "127.0.0.1", std::to_string(port)});
      ASSERT_TRUE(t.ReadUntil("Passcode: ", 60)) << t.text;
      if (c.confirming) {
         t.Type("pw");
         ASSERT_TRUE(t.ReadUntil("again: ", 60)) << t.text;
      }
      struct termios tio;
      ASSERT_EQ(tcgetattr(t.master, &tio), 0);
      EXPECT_EQ(tio.c_lflag & ECHO, 0u);
      if (c.signal == 0) {
         ASSERT_EQ(write(t.master, "\x03", 1), 1);
      } else {
         kill(t.pid, c.signal);
      }
      EXPECT_TRUE(t.ReadUntil("Unable to get a passcode.", 30)) << t.text;
      EXPECT_EQ(TestSupport_WaitExit(t.pid, 30), 1) << t.text;
      t.pid = -1;
      ASSERT_EQ(tcgetattr(t.master, &tio), 0);
      EXPECT_NE(tio.c_lflag & ECHO, 0u);
      EXPECT_EQ(t.text.find("Listening"), std::string::npos) << t.text;
   }
}

/*
 * Where the debugger control library cannot start (no automation library
 * to be found), the program says so before it asks for a passcode, on the
 * standard error stream.
 */
TEST_F(ToviProxyProgram, ALibraryThatCannotStartIsToldBeforeThePrompt)
{
   std::string dev = getenv("RUX_WRAPPER_DEV_DIRECTORY");
   unsetenv("RUX_WRAPPER_DEV_DIRECTORY");
   std::string out = root_->path("nolib.out");
   std::string err = root_->path("nolib.err");
   std::string command = std::string(TOVI_PROXY) + " 127.0.0.1 0 2>" + err;
   Terminal t({"/bin/sh", "-c", command});
   setenv("RUX_WRAPPER_DEV_DIRECTORY", dev.c_str(), 1);
   EXPECT_EQ(t.Wait(), 1) << t.text;
   EXPECT_EQ(t.text.find("Passcode"), std::string::npos) << t.text;
   EXPECT_EQ(t.text.find("Unable"), std::string::npos) << t.text;
   std::string said = TestSupport_ReadFile(err);
   EXPECT_NE(said.find("Unable to initialize the TOVI; the log "), std::string::npos) << said;
   EXPECT_NE(said.find("Unable to start the proxy.\n"), std::string::npos) << said;
}

TEST_F(ToviProxyProgram, AnEmptyPasscodeIsAskedForAgain)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   Terminal t({TOVI_PROXY, "127.0.0.1", std::to_string(port)});
   ASSERT_TRUE(t.ReadUntil("Passcode: ", 60)) << t.text;
   t.Type("");
   ASSERT_TRUE(t.ReadUntil("The passcode must not be empty.\r\nPasscode: ", 60)) << t.text;
   t.Type("pw");
   ASSERT_TRUE(t.ReadUntil("again: ", 60)) << t.text;
   t.Type("pw");
   ASSERT_TRUE(t.ReadUntil("Listening for connections at " + Address(port) + ".", 60)) << t.text;
   kill(t.pid, SIGTERM);
   EXPECT_EQ(t.Wait(), 0) << t.text;
}

TEST_F(ToviProxyProgram, APortInUseGivesUnableToStart)
{
   int held = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   ASSERT_EQ(bind(held, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
   ASSERT_EQ(listen(held, 1), 0);
   ASSERT_EQ(getsockname(held, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
   std::unique_ptr<Terminal> t =
      Start({"127.0.0.1", std::to_string(ntohs(addr.sin_port))}, "pw", false);
   EXPECT_EQ(t->Wait(), 1) << t->text;
   EXPECT_NE(t->text.find("Unable to start the proxy.\r\n"), std::string::npos) << t->text;
   /* It never listened, so it never says it does. */
   EXPECT_EQ(t->text.find("Listening for connections"), std::string::npos) << t->text;
   close(held);
}

TEST_F(ToviProxyProgram, AMismatchAsksAgainAndSigtermEndsWithTheClientClosed)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   Terminal t({TOVI_PROXY, "127.0.0.1", std::to_string(port)});
   ASSERT_TRUE(t.ReadUntil("Passcode: ", 60)) << t.text;
   t.Type("first");
   ASSERT_TRUE(t.ReadUntil("again: ", 60)) << t.text;
   t.Type("second");
   ASSERT_TRUE(t.ReadUntil("no match", 60)) << t.text;
   ASSERT_TRUE(t.ReadUntil("no match\r\nPasscode: ", 60)) << t.text;
   t.Type("third");
   ASSERT_TRUE(t.ReadUntil("again: ", 60)) << t.text;
   t.Type("third");
   ASSERT_TRUE(t.ReadUntil("Listening for connections at " + Address(port) + ".", 60))
      << t.text;
   int fd = ConnectWhenListening(port);
   ASSERT_GE(fd, 0);
   ASSERT_TRUE(t.ReadUntil("Accepted a new connection.", 60)) << t.text;
   kill(t.pid, SIGTERM);
   EXPECT_EQ(t.Wait(), 0) << t.text;
   EXPECT_NE(t.text.find("Accepted a new connection.\r\nConnection was closed.\r\n"),
             std::string::npos)
      << t.text;
   close(fd);
}

TEST_F(ToviProxyProgram, PeersAuthenticateAndCallTheObject)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> t = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string address = Address(port);
   int probe = ConnectWhenListening(port);
   ASSERT_GE(probe, 0);
   close(probe);
   std::string key = LoginKey(address, "secret");
   ASSERT_EQ(key.size(), 64u);

   /* Before a right Authenticate the API methods do not exist. */
   EXPECT_EQ(Run({GIO_PEER, From(), address, "Init", "Authenticate=wrong",
                  "GetExecutionDirection"}),
             "exit 0\nerror org.freedesktop.DBus.Error.UnknownMethod\n(21,)\n"
             "error org.freedesktop.DBus.Error.UnknownMethod\n");
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Login=" + key, "GetExecutionDirection",
                         "Authenticate=" + key})),
             "exit 0\n(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n"
             "error org.freedesktop.DBus.Error.UnknownMethod\n");
   /* Sizes outside the calls' own limits are refused before anything is allocated. */
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Login=" + key,
                  "ReadMemory=(1, uint64 4096, uint32 131073)",
                  "ReadMemory=(1, uint64 4096, uint32 4294967295)",
                  "GetProcInfo=(byte 1, uint32 4096)", "GetProcInfo=(byte 0, uint32 4294967295)",
                  "GetExecutionDirection"})),
             "exit 0\n(0, 'N', 'N')\nanswer N\n(0,)\n(19, [0x58])\n(19, [0x58])\n(19, 0, '')\n"
             "(19, 0, '')\n(0, 1)\n");
   /* Arguments that do not read as the method's: 20 and the failure results, no call. */
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Login=" + key, "ReadMemory=('x',)",
                         "GetProcInfo=(uint32 4, byte 1)", "GetThreadInfo=(1,)",
                         "GetExecutionDirection"})),
             "exit 0\n(0, 'N', 'N')\nanswer N\n(0,)\n(20, [0x58])\n(20, 0, '')\n(20, 0, 0)\n"
             "(0, 1)\n");
   /* dbus-send gets a challenge and the salt; what it can send without answering is refused. */
   std::string sent = Run({"dbus-send", "--peer=" + address, "--print-reply",
                           "/com/pelqar/TOVIProxy", "com.pelqar.TOVIProxy.Challenge"});
   EXPECT_NE(sent.find("exit 0\n"), std::string::npos) << sent;
   EXPECT_TRUE(std::regex_search(
      sent, std::regex("int32 0\\s+string \"[0-9a-f]{64}\"\\s+string \"[0-9a-f]{64}\"")))
      << sent;
   sent = Run({"dbus-send", "--peer=" + address, "--print-reply", "/com/pelqar/TOVIProxy",
               "com.pelqar.TOVIProxy.Authenticate", "string:" + key});
   EXPECT_NE(sent.find("int32 21"), std::string::npos) << sent;
   /* The gdbus tool: the call before authentication is a D-Bus error. */
   std::string called = Run({"gdbus", "call", "--address", address, "--object-path",
                             "/com/pelqar/TOVIProxy", "--method", "com.pelqar.TOVIProxy.Init"});
   EXPECT_EQ(called.rfind("exit 1\n", 0), 0u) << called;
   EXPECT_NE(called.find("GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod"),
             std::string::npos)
      << called;

   kill(t->pid, SIGTERM);
   EXPECT_EQ(t->Wait(), 0) << t->text;
   EXPECT_EQ(t->text.find("secret"), std::string::npos);
}

/*
 * What a recorded login gives a network peer who saw it: the salt, the
 * challenge and the answer, which is HMAC-SHA-256 over the challenge under
 * the passcode's PBKDF2-HMAC-SHA-256 key of 600,000 iterations with that
 * salt. A dictionary has to pay that derivation for every word: neither
 * the comparison text of before (a fast derivation under a salt the same
 * everywhere) nor fewer iterations give the answer. Another run of the
 * proxy picks another salt, so a key is good for one run only.
 */
TEST_F(ToviProxyProgram, ARecordedLoginCostsAFullDerivationPerGuess)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> t = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string address = Address(port);
   std::string key = LoginKey(address, "secret");
   std::string seen = Run({GIO_PEER, From(), address, "Login=" + key});
   std::smatch m;
   ASSERT_TRUE(std::regex_search(
      seen, m,
      std::regex("\\(0, '([0-9a-f]{64})', '([0-9a-f]{64})'\\)\nanswer ([0-9a-f]{64})\n\\(0,\\)")))
      << seen;
   std::string challenge = m[1];
   std::vector<uint8_t> salt = Bytes(m[2]);
   std::string answer = m[3];

   /* A guess at the passcode, checked against the record with a key of the given making. */
   auto answerWith = [&](const std::vector<uint8_t> &guessKey) {
      uint8_t mac[32];
      unsigned int length = sizeof mac;
      HMAC(EVP_sha256(), guessKey.data(), static_cast<int>(guessKey.size()),
           reinterpret_cast<const unsigned char *>(challenge.data()), challenge.size(), mac,
           &length);
      return Hex(mac, length);
   };
   auto pbkdf2 = [&](const char *guess, int rounds) {
      std::vector<uint8_t> out(32);
      EXPECT_EQ(PKCS5_PBKDF2_HMAC(guess, static_cast<int>(strlen(guess)), salt.data(),
                                  static_cast<int>(salt.size()), rounds, EVP_sha256(), 32,
                                  out.data()),
                1);
      return out;
   };
   EXPECT_EQ(answerWith(pbkdf2("secret", 600000)), answer);
   EXPECT_NE(answerWith(pbkdf2("secret", 1000)), answer);
   EXPECT_NE(answerWith(pbkdf2("secrets", 600000)), answer);
   char *old = nullptr;
   ASSERT_EQ(CryptoPass_HashForCompare("secret", 6, &old), 0);
   EXPECT_NE(answerWith(std::vector<uint8_t>(old, old + strlen(old))), answer);
   free(old);
   kill(t->pid, SIGTERM);
   EXPECT_EQ(t->Wait(), 0) << t->text;

   /* The same passcode on the next run: another salt, and the old key is refused. */
   std::unique_ptr<Terminal> next = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string again = SaltIn(Run({GIO_PEER, From(), address, "Challenge"}));
   EXPECT_EQ(again.size(), 64u);
   EXPECT_NE(again, Hex(salt.data(), salt.size()));
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Login=" + key})),
             "exit 0\n(0, 'N', 'N')\nanswer N\n(21,)\n");
   kill(next->pid, SIGTERM);
   EXPECT_EQ(next->Wait(), 0) << next->text;
}

/*
 * A network peer that saw a client log in, or guesses: the recorded
 * answer, the login key itself and an answer with no challenge are
 * refused; three wrong answers close the connection, each after a pause,
 * and the tenth wrong one (on the fourth connection) is refused as the
 * first was, while the right passcode still logs in. Each peer comes from
 * an address of its own, so that the delays of one do not add to the
 * others'.
 */
TEST_F(ToviProxyProgram, TheLoginRefusesReplaysAndGuesses)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> t = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string address = Address(port);
   std::string key = LoginKey(address, "secret");
   std::string seen = Run({GIO_PEER, From(), address, "Login=" + key, "GetExecutionDirection"});
   std::smatch m;
   ASSERT_TRUE(std::regex_search(seen, m, std::regex("answer ([0-9a-f]{64})\n"))) << seen;
   std::string answer = m[1];
   EXPECT_EQ(Masked(seen), "exit 0\n(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n");

   struct Case {
      const char *what;
      std::vector<std::string> calls;
      std::string out;
   } cases[] = {
      {"the recorded answer on a new challenge", {"Challenge", "Authenticate=" + answer},
       "exit 0\n(0, 'N', 'N')\n(21,)\n"},
      {"the recorded answer with no challenge", {"Authenticate=" + answer}, "exit 0\n(21,)\n"},
      {"the login key itself", {"Challenge", "Authenticate=" + key},
       "exit 0\n(0, 'N', 'N')\n(21,)\n"},
      {"the right answer to a challenge a wrong one spent",
       {"Challenge", "Authenticate=" + std::string(64, 'a'), "Answer=" + key},
       "exit 0\n(0, 'N', 'N')\n(21,)\nanswer N\n(21,)\n"},
      {"the right answer to the challenge after it",
       {"Challenge", "Authenticate=" + std::string(64, 'a'), "Challenge", "Answer=" + key},
       "exit 0\n(0, 'N', 'N')\n(21,)\n(0, 'N', 'N')\nanswer N\n(0,)\n"},
   };
   /* Side by side, each in a file of its own. */
   std::vector<std::pair<int, std::string>> runs;
   for (const Case &c : cases) {
      std::vector<std::string> args = {GIO_PEER, From(), address};
      args.insert(args.end(), c.calls.begin(), c.calls.end());
      std::string out = root_->path("case" + std::to_string(runs.size()) + ".out");
      runs.emplace_back(TestSupport_SpawnToFile(args, out), out);
   }
   for (size_t i = 0; i < runs.size(); i++) {
      int status = TestSupport_WaitExit(runs[i].first, 60);
      EXPECT_EQ(Masked("exit " + std::to_string(status) + "\n" +
                       TestSupport_ReadFile(runs[i].second)),
                cases[i].out)
         << cases[i].what;
   }

   /*
    * Ten wrong answers: on each of three connections a fourth try finds
    * the connection closed after the third (each of them given after a
    * pause); the tenth, on a fourth connection, is refused as the first.
    */
   std::string wrong = "Authenticate=" + std::string(64, 'a');
   std::string three = "exit 0\n";
   for (int i = 0; i < 3; i++) {
      three += "(0, 'N', 'N')\n(21,)\n";
   }
   auto started = std::chrono::steady_clock::now();
   runs.clear();
   for (int connection = 1; connection <= 3; connection++) {
      std::vector<std::string> args = {GIO_PEER, From(), address};
      for (int i = 0; i < 4; i++) {
         args.insert(args.end(), {"Challenge", wrong});
      }
      std::string out = root_->path("guesser" + std::to_string(connection) + ".out");
      runs.emplace_back(TestSupport_SpawnToFile(args, out), out);
   }
   for (const auto &run : runs) {
      int status = TestSupport_WaitExit(run.first, 120);
      std::string out = Masked("exit " + std::to_string(status) + "\n" +
                               TestSupport_ReadFile(run.second));
      EXPECT_EQ(out.substr(0, three.size()), three) << out;
      /* The fourth try: both calls fail on the closed connection. */
      std::string rest = out.substr(std::min(three.size(), out.size()));
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << out;
      EXPECT_EQ(rest.find("(0"), std::string::npos) << out;
      EXPECT_EQ(rest.find("(21"), std::string::npos) << out;
   }
   EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Challenge", wrong})),
             "exit 0\n(0, 'N', 'N')\n(21,)\n");
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Login=" + key, "GetExecutionDirection"})),
             "exit 0\n(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n");

   kill(t->pid, SIGTERM);
   EXPECT_EQ(t->Wait(), 0) << t->text;
   EXPECT_NE(t->text.find("Closing a connection after 3 wrong passcodes."), std::string::npos)
      << t->text;
}

/*
 * A client's session against other peers: one that connects and says
 * nothing, one that answers wrong, one that answers wrong until it is
 * closed, one that calls the API without logging in. None of them ends the
 * session; a second client that logs in takes it over, closing the first.
 */
TEST_F(ToviProxyProgram, OnlyAClientThatLogsInTakesTheSessionOver)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> t = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string address = Address(port);
   std::string key = LoginKey(address, "secret");
   std::string pause = root_->path("session.pause");
   std::string out = root_->path("session.out");
   ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
   int client = TestSupport_SpawnToFile({GIO_PEER, From(), address, "Login=" + key,
                                         "GetExecutionDirection", "Pause=" + pause,
                                         "GetExecutionDirection", "Pause=" + pause,
                                         "GetExecutionDirection"},
                                        out);
   ASSERT_GT(client, 0);
   /* Opening the pipe for writing waits for the client to reach its pause. */
   auto goOn = [&] {
      int fd = open(pause.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      close(fd);
   };
   ASSERT_TRUE(TestSupport_WaitForText(out, "(0, 1)\n", 60)) << TestSupport_ReadFile(out);

   int silent = ConnectWhenListening(port);
   ASSERT_GE(silent, 0);
   std::string wrong = "Authenticate=" + std::string(64, 'a');
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Challenge", wrong})),
             "exit 0\n(0, 'N', 'N')\n(21,)\n");
   std::vector<std::string> guesses = {GIO_PEER, From(), address};
   for (int i = 0; i < 3; i++) {
      guesses.insert(guesses.end(), {"Challenge", wrong});
   }
   EXPECT_EQ(Masked(Run(guesses)),
             "exit 0\n(0, 'N', 'N')\n(21,)\n(0, 'N', 'N')\n(21,)\n(0, 'N', 'N')\n(21,)\n");
   EXPECT_EQ(Run({GIO_PEER, From(), address, "GetExecutionDirection"}),
             "exit 0\nerror org.freedesktop.DBus.Error.UnknownMethod\n");
   goOn();
   ASSERT_TRUE(TestSupport_WaitForText(out, "(0, 1)\n(0, 1)\n", 60)) << TestSupport_ReadFile(out);

   /* A second client that logs in: the first one's connection is closed. */
   EXPECT_EQ(Masked(Run({GIO_PEER, From(), address, "Login=" + key, "GetExecutionDirection"})),
             "exit 0\n(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n");
   goOn();
   EXPECT_EQ(TestSupport_WaitExit(client, 60), 0);
   std::string seen = Masked(TestSupport_ReadFile(out));
   EXPECT_EQ(seen.rfind("(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n(0, 1)\nerror ", 0), 0u) << seen;
   close(silent);

   kill(t->pid, SIGTERM);
   EXPECT_EQ(t->Wait(), 0) << t->text;
}

/* A TCP connection to the loopback port from the loopback address from (-1 on failure). */
int
ConnectFrom(const char *from, int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in local = {};
   local.sin_family = AF_INET;
   inet_pton(AF_INET, from, &local.sin_addr);
   struct sockaddr_in remote = {};
   remote.sin_family = AF_INET;
   remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   remote.sin_port = htons(static_cast<uint16_t>(port));
   if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 ||
       connect(fd, reinterpret_cast<struct sockaddr *>(&remote), sizeof remote) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   return fd;
}

/*
 * One address floods the proxy with connections that never log in, as
 * fast as it can, holding as many as it may; a client from another
 * address still logs in, and the console keeps a few lines of the flood
 * and its sums.
 */
TEST_F(ToviProxyProgram, AClientLogsInWhileAnotherAddressFloods)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> t = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string address = Address(port);
   std::string key = LoginKey(address, "secret");
   std::atomic<bool> flooding{true};
   std::atomic<int> opened{0};
   std::thread flood([&] {
      std::vector<int> held;
      while (flooding.load() && opened.load() < 20000) {
         int fd = ConnectFrom("127.0.0.2", port);
         if (fd >= 0) {
            opened++;
            held.push_back(fd);
         }
         if (held.size() > 64) {
            close(held.front());
            held.erase(held.begin());
         }
      }
      for (int fd : held) {
         close(fd);
      }
   });
   /* Under way: the client comes while the flood goes on. */
   TestSupport_WaitUntil([&] { return opened.load() >= 200; });
   std::string out = root_->path("flooded.out");
   int client = TestSupport_SpawnToFile(
      {GIO_PEER, From(), address, "Login=" + key, "GetExecutionDirection"}, out);
   ASSERT_GT(client, 0);
   /* The console is read meanwhile, as a terminal's reader does. */
   int status = -1;
   TestSupport_WaitUntil([&] {
      char buf[4096];
      struct pollfd p = {t->master, POLLIN, 0};
      while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
         ssize_t n = read(t->master, buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         if (t->text.size() < Terminal::kMaxText) {
            t->text.append(buf, static_cast<size_t>(n));
         }
      }
      return waitpid(client, &status, WNOHANG) == client;
   });
   bool stillFlooding = opened.load() < 20000;
   flooding = false;
   flood.join();
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   EXPECT_EQ(Masked(TestSupport_ReadFile(out)), "(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n");
   EXPECT_TRUE(stillFlooding);

   kill(t->pid, SIGTERM);
   EXPECT_EQ(t->Wait(), 0) << t->text.substr(0, 4000);
   /* A few lines of each kind a run, and their sums: not two lines a connection. */
   size_t lines = std::count(t->text.begin(), t->text.end(), '\n');
   EXPECT_LT(lines, 200u) << opened.load() << " connections\n" << t->text.substr(0, 4000);
   EXPECT_NE(t->text.find("Refusing a connection from 127.0.0.2"), std::string::npos)
      << t->text.substr(0, 4000);
}

/*
 * A guesser's wait is its own: while the proxy holds back the answer to a
 * wrong passcode, a client that logged in is served. The guesser's second
 * wrong answer is held for two seconds (the second failure from its
 * address); the client's call is made and answered within them.
 */
TEST_F(ToviProxyProgram, AGuessersDelayStallsNoClient)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::unique_ptr<Terminal> t = Start({"127.0.0.1", std::to_string(port)}, "secret");
   std::string address = Address(port);
   std::string key = LoginKey(address, "secret");
   std::string pause = root_->path("client.pause");
   std::string clientOut = root_->path("client.out");
   ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
   int client = TestSupport_SpawnToFile({GIO_PEER, From(), address, "Login=" + key,
                                         "Pause=" + pause, "GetExecutionDirection"},
                                        clientOut);
   ASSERT_GT(client, 0);
   ASSERT_TRUE(TestSupport_WaitForText(clientOut, "(0,)\n", 60))
      << TestSupport_ReadFile(clientOut);
   std::string wrong = "Authenticate=" + std::string(64, 'a');
   std::string guesserOut = root_->path("guesser.out");
   int guesser = TestSupport_SpawnToFile(
      {GIO_PEER, From(), address, "Challenge", wrong, "Challenge", wrong}, guesserOut);
   ASSERT_GT(guesser, 0);
   /* The first wrong answer came back; the second is on its way or held. */
   ASSERT_TRUE(TestSupport_WaitForText(guesserOut, "(21,)\n(0, ", 60))
      << TestSupport_ReadFile(guesserOut);
   int fd = open(pause.c_str(), O_WRONLY);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(TestSupport_WaitExit(client, 60), 0);
   EXPECT_EQ(Masked(TestSupport_ReadFile(clientOut)), "(0, 'N', 'N')\nanswer N\n(0,)\n(0, 1)\n");
   std::string guessed = Masked(TestSupport_ReadFile(guesserOut));
   EXPECT_EQ(std::count(guessed.begin(), guessed.end(), '\n'), 3) << guessed;
   EXPECT_EQ(TestSupport_WaitExit(guesser, 60), 0);
   EXPECT_EQ(Masked(TestSupport_ReadFile(guesserOut)),
             "(0, 'N', 'N')\n(21,)\n(0, 'N', 'N')\n(21,)\n");
   kill(t->pid, SIGTERM);
   EXPECT_EQ(t->Wait(), 0) << t->text;
}

} // namespace
