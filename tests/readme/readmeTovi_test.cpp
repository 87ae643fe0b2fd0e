/*
 * readmeTovi_test.cpp --
 *
 *    The debugger proxy's README command as a user runs it, on a terminal
 *    (on a loopback port found free instead of the README's fixed one):
 *    the usage, the passcode asked twice, the listening line, and Ctrl-C
 *    ending it with status 0; and the same command without the variable
 *    that names the directory of "rux.dll" (the product not registered),
 *    which ends with 1 and says why before it asks for a passcode.
 */
#include "readmeLine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "toviRemote/toviRemoteTest.h"

namespace {

const char kProxy[] = "RUX_WRAPPER_DEV_DIRECTORY=build/release/lib/tamblor "
                      "build/release/apps/toviProxy/toviProxy 127.0.0.1 9932";

class ReadmeTovi : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(mkdir(root_.path("home").c_str(), 0700), 0); }

   TempRoot root_;
   ScopedEnv home_{"HOME", root_.path("home").c_str()};
};

TEST_F(ReadmeTovi, UsagePasscodeTwiceListeningAndCtrlCEndsItWithZero)
{
   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::string address = "tcp:host=127.0.0.1,port=" + std::to_string(port);
   ReadmeTerminal t(kProxy, " 9932", " " + std::to_string(port));
   ASSERT_TRUE(t->ReadUntil("Passcode: ", 60)) << t->text;
   EXPECT_NE(t->text.find("Usage:\r\ntoviProxy [hostname] [port]\r\n"), std::string::npos)
      << t->text;
   t->Type("secret");
   ASSERT_TRUE(t->ReadUntil("again: ", 60)) << t->text;
   t->Type("secret");
   ASSERT_TRUE(t->ReadUntil("Listening for connections at " + address + ".\r\n", 60)) << t->text;
   int fd = ConnectWhenListening(port);
   ASSERT_GE(fd, 0);
   close(fd);
   ASSERT_EQ(write(t->master, "\x03", 1), 1);   /* the terminal's Ctrl-C */
   EXPECT_EQ(t->Wait(), 0) << t->text;
   EXPECT_EQ(t->text.find("Unable"), std::string::npos) << t->text;
}

TEST_F(ReadmeTovi, WithoutTheLibraryDirectoryItSaysWhyAndEndsWithOne)
{
   ScopedEnv unset("RUX_WRAPPER_DEV_DIRECTORY", nullptr);
   std::string proxy = Readme_ForThisBuild("build/release/apps/toviProxy/toviProxy");
   Terminal t({proxy, "127.0.0.1", std::to_string(FreeLoopbackPort())});
   /* It says so before it asks for a passcode. */
   EXPECT_EQ(t.Wait(), 1) << t.text;
   EXPECT_EQ(t.text.find("Passcode"), std::string::npos) << t.text;
   EXPECT_NE(t.text.find("Unable to initialize the TOVI; the log " + root_.path("temp/")),
             std::string::npos)
      << t.text;
   EXPECT_NE(t.text.find("Unable to start the proxy.\r\n"), std::string::npos) << t.text;
}

/*
 * The same command where it cannot serve: on a port another socket holds
 * it says so and ends with 1, without ever saying that it listens; with
 * no terminal to read the passcode from (the standard input a file) it
 * says it has none and ends with 1.
 */
TEST_F(ReadmeTovi, ATakenPortOrNoTerminalEndsWithOneAndNeverSaysItListens)
{
   int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   ASSERT_EQ(bind(taken, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
   ASSERT_EQ(listen(taken, 1), 0);
   ASSERT_EQ(getsockname(taken, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
   std::string port = std::to_string(ntohs(addr.sin_port));
   {
      ReadmeTerminal t(kProxy, " 9932", " " + port);
      ASSERT_TRUE(t->ReadUntil("Passcode: ", 60)) << t->text;
      t->Type("pw");
      ASSERT_TRUE(t->ReadUntil("again: ", 60)) << t->text;
      t->Type("pw");
      /* Bounded: a proxy that asked for more would otherwise be waited for forever. */
      t->ReadUntil("", 60);
      int status = -1;
      for (int i = 0; i < 1000 && waitpid(t->pid, &status, WNOHANG) == 0; i++) {
         usleep(10000);
      }
      ASSERT_TRUE(WIFEXITED(status)) << "the proxy has not ended:\n" << t->text;
      t->pid = -1;
      EXPECT_EQ(WEXITSTATUS(status), 1) << t->text;
      EXPECT_NE(t->text.find("Unable to listen for new connections"), std::string::npos)
         << t->text;
      EXPECT_EQ(t->text.find("Listening for connections"), std::string::npos) << t->text;
   }
   close(taken);

   std::string out = root_.path("out.txt");
   std::string line = "cd '" PQ_SOURCE_DIR "' && " +
                      Readme_ForThisBuild(kProxy, " 9932", " " + port) + " </dev/null";
   EXPECT_EQ(TestSupport_RunToFile({"/bin/sh", "-c", line}, out), 1) << TestSupport_ReadFile(out);
   std::string said = TestSupport_ReadFile(out);
   EXPECT_NE(said.find("Unable to get a passcode."), std::string::npos) << said;
   EXPECT_EQ(said.find("Listening for connections"), std::string::npos) << said;
}

}  // namespace
