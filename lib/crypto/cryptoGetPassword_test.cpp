/*
 * cryptoGetPassword_test.cpp --
 *
 *    Reading passwords from the console: a child process whose standard
 *    input is a pseudo-terminal answers the prompts the test types, with
 *    echo off; a standard input that is no terminal gives nothing.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoPass.h"
#include "crypto/cryptoTestUtil.h"

namespace {

/* Reads from fd into text until it contains want (or the stream ends); false on timeout. */
bool
ReadUntil(int fd, std::string *text, const std::string &want)
{
   while (text->find(want) == std::string::npos) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) {
         return false;
      }
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return false;
      }
      text->append(buf, (size_t)n);
   }
   return true;
}

struct Session {
   std::string result;      /* what the child got ("<null>" for none) */
   std::string errors;      /* the child's standard error */
   std::string terminal;    /* what the terminal showed */
   bool ok = false;
};

/*
 * Runs Crypto_GetPasswordConfirmed(prompt, confirm) in a child on a new
 * pseudo-terminal, typing each answer once the prompt before it appeared.
 */
Session
RunOnTerminal(bool confirm, const std::vector<std::pair<std::string, std::string>> &dialog)
{
   Session s;
   int master = posix_openpt(O_RDWR | O_NOCTTY);
   if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      return s;
   }
   std::string slaveName = ptsname(master);
   int errPipe[2], outPipe[2];
   if (pipe(errPipe) != 0 || pipe(outPipe) != 0) {
      return s;
   }
   pid_t pid = fork();
   if (pid == 0) {
      setsid();
      int slave = open(slaveName.c_str(), O_RDWR);
      if (slave < 0) {
         _exit(2);
      }
      dup2(slave, 0);
      dup2(errPipe[1], 2);
      close(master);
      close(errPipe[0]);
      close(outPipe[0]);
      char *password = Crypto_GetPasswordConfirmed("Password: ", confirm);
      std::string answer = password != nullptr ? password : "<null>";
      free(password);
      ssize_t n = write(outPipe[1], answer.data(), answer.size());
      _exit(n == (ssize_t)answer.size() ? 0 : 3);
   }
   close(errPipe[1]);
   close(outPipe[1]);
   bool typed = true;
   for (const auto &step : dialog) {
      if (!ReadUntil(errPipe[0], &s.errors, step.first)) {
         typed = false;
         break;
      }
      s.errors.clear();
      std::string line = step.second;
      if (write(master, line.data(), line.size()) != (ssize_t)line.size()) {
         typed = false;
         break;
      }
   }
   int status = 0;
   waitpid(pid, &status, 0);
   char buf[256];
   ssize_t n;
   while ((n = read(outPipe[0], buf, sizeof buf)) > 0) {
      s.result.append(buf, (size_t)n);
   }
   while ((n = read(errPipe[0], buf, sizeof buf)) > 0) {
      s.errors.append(buf, (size_t)n);
   }
   fcntl(master, F_SETFL, O_NONBLOCK);
   while ((n = read(master, buf, sizeof buf)) > 0) {
      s.terminal.append(buf, (size_t)n);
   }
   close(master);
   close(errPipe[0]);
   close(outPipe[0]);
   s.ok = typed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   return s;
}

class CryptoGetPasswordTest : public testing::Test {
protected:
   void SetUp() override { CryptoTestSetUp(); }
};

}  // namespace

TEST_F(CryptoGetPasswordTest, ReadsOneLineWithoutEcho)
{
   Session s = RunOnTerminal(false, {{"Password: ", "s3cret\n"}});
   ASSERT_TRUE(s.ok) << s.errors;
   EXPECT_EQ(s.result, "s3cret");
   EXPECT_EQ(s.terminal.find("s3cret"), std::string::npos) << "echoed: " << s.terminal;
}

TEST_F(CryptoGetPasswordTest, ConfirmationRepeatsUntilBothAgree)
{
   Session s = RunOnTerminal(true, {{"Password: ", "first\n"},
                                    {"again: ", "second\n"},
                                    {"no match\nPassword: ", "third\n"},
                                    {"again: ", "third\n"}});
   ASSERT_TRUE(s.ok) << s.errors;
   EXPECT_EQ(s.result, "third");
   EXPECT_EQ(s.terminal.find("third"), std::string::npos);
}

TEST_F(CryptoGetPasswordTest, EmptyFirstAnswerIsNotAskedAgain)
{
   Session s = RunOnTerminal(true, {{"Password: ", "\n"}});
   ASSERT_TRUE(s.ok) << s.errors;
   EXPECT_EQ(s.result, "");
   EXPECT_EQ(s.errors.find("again: "), std::string::npos);
}

TEST_F(CryptoGetPasswordTest, EndOfInputGivesNothing)
{
   /* Ctrl-D at the start of a line ends the input. */
   Session s = RunOnTerminal(true, {{"Password: ", "one\n"}, {"again: ", "\x04"}});
   ASSERT_TRUE(s.ok) << s.errors;
   EXPECT_EQ(s.result, "<null>");
}

namespace {

void
ReadFromPipe(void)
{
   CryptoTestSetUp();
   SSLLogCapture log;
   int fds[2];
   if (pipe(fds) != 0 || write(fds[1], "pw\n", 3) != 3) {
      exit(2);
   }
   dup2(fds[0], 0);
   char *password = Crypto_GetPassword("Password: ");
   if (password != nullptr) {
      exit(3);
   }
   exit(log.Has("Crypto_GetPassword: couldn't get stdin mode") ? 0 : 4);
}

}  // namespace

TEST(CryptoGetPasswordDeathTest, InputThatIsNoConsoleGivesNothing)
{
   EXPECT_EXIT(ReadFromPipe(), testing::ExitedWithCode(0), "");
}
