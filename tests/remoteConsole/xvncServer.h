/*
 * xvncServer.h --
 *
 *    Test support: a real RFB server, Xvnc of Debian's
 *    tigervnc-standalone-server, on a private Unix socket in a temporary
 *    directory of its own (no TCP), on a display it picks itself
 *    (-displayfd), without authentication, with a small geometry. The X
 *    display serves xsetroot and xwd, so a test can draw a known picture
 *    on the root window and read it back (XvncRootImage).
 *
 *    XvncShared gives a test program one server of each geometry for all
 *    its tests: started when a test first asks for it, ended after the
 *    last test. A test that shares it draws the root it looks at itself
 *    and never ends the server; a test that ends its server (the viewers'
 *    side of a server's end) starts one of its own.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/tempRoot.h"
#include "xwdImage.h"

extern char **environ;

class XvncServer {
public:
   XvncServer(int width, int height, int depth) : dir_(MakeDir())
   {
      socket_ = dir_ + "/rfb.sock";
      int fds[2];
      if (pipe(fds) != 0) {
         return;
      }
      std::vector<std::string> args = {"Xvnc", "-displayfd", std::to_string(fds[1]),
                                       "-rfbunixpath", socket_, "-rfbport", "-1",
                                       "-SecurityTypes", "None", "-nolisten", "tcp",
                                       "-geometry", std::to_string(width) + "x" +
                                                       std::to_string(height),
                                       "-depth", std::to_string(depth), "-AlwaysShared"};
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      std::string log = dir_ + "/xvnc.log";
      posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      if (posix_spawnp(&pid_, "Xvnc", &actions, nullptr, argv.data(), environ) != 0) {
         pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      close(fds[1]);
      /* The display number arrives once the server listens (generous bound). */
      std::string number;
      struct pollfd p = {fds[0], POLLIN, 0};
      while (pid_ > 0 && poll(&p, 1, 60000) > 0) {
         char c;
         if (read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
         }
         number += c;
      }
      close(fds[0]);
      display_ = number.empty() ? "" : ":" + number;
   }

   ~XvncServer()
   {
      Kill();
      TestSupport_RemoveTree(dir_);
   }

   XvncServer(const XvncServer &) = delete;
   XvncServer &operator=(const XvncServer &) = delete;

   bool Up() const { return pid_ > 0 && !display_.empty(); }
   const std::string &Socket() const { return socket_; }
   std::string Spec() const { return "unix:" + socket_; }
   const std::string &Display() const { return display_; }
   const std::string &Dir() const { return dir_; }

   /* Ends the server (its viewers see the connection close). */
   void Kill()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         int status;
         waitpid(pid_, &status, 0);
         pid_ = -1;
      }
   }

   /* Runs an X client on the display; its exit status. */
   int RunClient(const std::string &command) const
   {
      std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
      int status = system(line.c_str());
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

private:
   /* Below TMPDIR unless that is too deep for a socket's path, then below /tmp. */
   static std::string MakeDir()
   {
      const char *tmp = getenv("TMPDIR");
      std::string base = tmp != nullptr && strlen(tmp) < 64 ? tmp : "/tmp";
      std::string pattern = base + "/xvnc-XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : pattern;
   }

   std::string dir_;
   std::string socket_;
   std::string display_;
   pid_t pid_ = -1;
};

/* The program's shared servers, owned by a GoogleTest environment. */
class XvncShared : public ::testing::Environment {
public:
   /* The shared server of this geometry and depth, started on the first call. */
   static XvncServer &Get(int width, int height, int depth)
   {
      std::unique_ptr<XvncServer> &server = Instance()->servers_[{width, height, depth}];
      if (server == nullptr) {
         server = std::make_unique<XvncServer>(width, height, depth);
      }
      return *server;
   }

   static XvncShared *Instance()
   {
      static XvncShared *const environment =
         static_cast<XvncShared *>(::testing::AddGlobalTestEnvironment(new XvncShared));
      return environment;
   }

   void TearDown() override { servers_.clear(); }

private:
   std::map<std::tuple<int, int, int>, std::unique_ptr<XvncServer>> servers_;
};

/* Registered before main runs the tests, so that its TearDown follows the last one. */
inline XvncShared *const xvncSharedEnvironment = XvncShared::Instance();

/* The server's root window as xwd reads it (through a dump file in root). */
inline XwdImage
XvncRootImage(const XvncServer &server, const TempRoot &root)
{
   XwdImage image;
   std::string dump = root.path("root.xwd");
   EXPECT_EQ(server.RunClient("xwd -root -silent -out " + dump), 0);
   EXPECT_TRUE(XwdImage_Parse(TestSupport_ReadFile(dump), &image));
   return image;
}
