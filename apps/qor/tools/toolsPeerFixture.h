/*
 * toolsPeerFixture.h --
 *
 *    Test support: the guest tools fixture with a VMDB peer in a second
 *    process (the toolsPeer helper). The test process serves the
 *    machine's tree over a pipe; the peer mounts it as "/vm/#1/" and
 *    answers the commands the test writes to it, one a line, while the
 *    test's poll loop serves the tree.
 */
#pragma once

#include "qor/tools/toolsFixture.h"

#include "misc/hostinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

class ToolsPeerFixture : public ToolsFixture {
protected:
   std::string ConnectArg() override { return "pipe=toolsPeer;"; }
   void BeforeVmdb() override
   {
      int in[2], out[2];
      ASSERT_EQ(0, pipe(in));
      ASSERT_EQ(0, pipe(out));
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, in[1]);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      std::string program = TOOLS_PEER;
      std::string pipeName = "\\\\.\\pipe\\toolsPeer";
      char *argv[] = {program.data(), pipeName.data(), nullptr};
      ASSERT_EQ(0, posix_spawn(&peer_, argv[0], &actions, nullptr, argv, environ));
      posix_spawn_file_actions_destroy(&actions);
      close(in[0]);
      close(out[1]);
      toPeer_ = in[1];
      fromPeer_ = out[0];
      fcntl(fromPeer_, F_SETFL, O_NONBLOCK);
   }
   void TearDown() override
   {
      if (toPeer_ >= 0) {
         (void)!write(toPeer_, "quit\n", 5);
         close(toPeer_);
      }
      if (peer_ > 0) {
         /* A peer still connecting needs this side's loop to get there and
          * read the quit: serve it while waiting, a minute at most. */
         int status = 0;
         uint64_t end = Hostinfo_SystemTimerUs() + 60000000;
         while (waitpid(peer_, &status, WNOHANG) == 0) {
            if (Hostinfo_SystemTimerUs() >= end) {
               kill(peer_, SIGKILL);
               waitpid(peer_, &status, 0);
               break;
            }
            Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
            usleep(1000);
         }
      }
      if (fromPeer_ >= 0) {
         close(fromPeer_);
      }
      ToolsFixture::TearDown();
   }
   /* The peer's next line, serving the tree meanwhile ("" after 30 s). */
   std::string Line()
   {
      uint64_t end = Hostinfo_SystemTimerUs() + 30000000;
      while (Hostinfo_SystemTimerUs() < end) {
         char c;
         ssize_t n = read(fromPeer_, &c, 1);
         if (n == 1) {
            if (c == '\n') {
               std::string line = pending_;
               pending_.clear();
               return line;
            }
            pending_ += c;
            continue;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
         usleep(1000);
      }
      return "";
   }
   /* Writes a command line to the peer and returns its answer line. */
   std::string Say(const std::string &command)
   {
      std::string line = command + "\n";
      EXPECT_EQ((ssize_t)line.size(), write(toPeer_, line.data(), line.size()));
      return Line();
   }
   /* The peer's wait for path to hold value: "ok" or what it held. */
   std::string PeerWaits(const std::string &path, const std::string &value)
   {
      return Say("wait " + path + " " + value);
   }
   /* What path holds as the peer reads it. */
   std::string PeerGets(const std::string &path)
   {
      std::string line = Say("get " + path);
      return line.size() > 4 ? line.substr(4) : "";
   }
   pid_t peer_ = -1;
   int toPeer_ = -1;
   int fromPeer_ = -1;
   std::string pending_;
};
