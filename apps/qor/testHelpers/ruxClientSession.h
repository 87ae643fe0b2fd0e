/*
 * ruxClientSession.h --
 *
 *    Test support: one real pelqar-qor powered on at start against a
 *    configuration, with an automation client (rux/testdata/
 *    ruxDeviceClient.py) handed over to it through the listener's hand-off
 *    pipe; the machine runs with its user-interface thread "mks" before
 *    the session counts as running. Ask sends one request line
 *    ("OPCODE HEXBODY") and returns its reply. Header-only; the process is
 *    killed at the end of the session when it still runs.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../tests/net/childProcess.h"   /* the second process, with its output lines */
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/tempRoot.h"

/* The bytes as the client's request lines carry them (two lower-case hex digits each). */
inline std::string
RuxClientSession_Hex(const std::vector<uint8_t> &bytes)
{
   std::string out;
   char two[3];
   for (uint8_t b : bytes) {
      snprintf(two, sizeof two, "%02x", b);
      out += two;
   }
   return out;
}

class RuxClientSession {
public:
   /* name: the session's log and listener names; extra: further arguments before the path. */
   RuxClientSession(TempRoot &root, const std::string &config, const std::string &name,
                    const std::vector<std::string> &extra = {})
      : log_(root.path(name + ".log"))
   {
      std::string script =
         (std::filesystem::path(RUX_POWER_CLIENT_SCRIPT).parent_path() / "ruxDeviceClient.py")
            .string();
      /* -B: the import of its framing leaves no byte code in the source tree. */
      client_.emplace(std::vector<std::string>{"python3", "-B", script});
      std::string portLine = client_->WaitForLine("PORT ");
      if (portLine.empty()) {
         ADD_FAILURE() << "the client offers no port";
         return;
      }
      std::string base = name + std::to_string(getpid());
      std::vector<std::string> args = {"-x", "-s", "rux.listener.name=" + base, "-s",
                                       "qor.idleTimeout=60", "-s", "log.fileName=" + log_, "-@",
                                       "log=0;"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(config);
      qor_ = QorTest_Start(root, args);
      if (qor_ <= 0) {
         ADD_FAILURE() << "no VM process";
         return;
      }
      std::string pidPipe = "rux-" + base + "-pid-" + std::to_string(qor_);
      /* The listener's pipes exist once the server's first stage has run (at most 60 s). */
      for (int i = 0; i < 6000 && !std::filesystem::exists(root.path("pipes/" + pidPipe)); i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ChildProcess hander(
         {HANDOFF_CLIENT, pidPipe, "rux-" + base, "sendplain", portLine.substr(5)});
      EXPECT_EQ(hander.WaitForLine("RESULT"), "RESULT 0");
      EXPECT_EQ(client_->WaitForLine("ACCEPTED"), "ACCEPTED");
      /* The machine runs with its user-interface thread (at most 60 s to get there). */
      bool mks = false;
      for (int i = 0; i < 6000 && !(mks = QorTest_HasThread(qor_, "mks")); i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      running_ = mks;
      EXPECT_TRUE(mks) << Log();
   }
   ~RuxClientSession()
   {
      if (qor_ > 0) {
         kill(qor_, SIGKILL);
         waitpid(qor_, nullptr, 0);
      }
   }
   bool Running() const { return running_; }
   pid_t Pid() const { return qor_; }
   std::string Log() const { return TestSupport_ReadFile(log_); }
   bool LogShows(const std::string &text) const
   {
      return TestSupport_WaitForText(log_, text, 60);
   }

   /* Sends one request and answers its reply without the counter ("" when none came). */
   std::string Ask(const std::string &line)
   {
      EXPECT_TRUE(client_->Write(line));
      std::string prefix = "reply " + std::to_string(++n_) + " ";
      std::string reply = client_->WaitForLine(prefix);
      return reply.empty() ? reply : reply.substr(prefix.size());
   }

   /*
    * Sends a request after which the process ends by itself (a suspend):
    * the connection closes and the process exits; its exit code.
    */
   int AskAndWaitForExit(const std::string &line)
   {
      EXPECT_TRUE(client_->Write(line));
      EXPECT_EQ(client_->WaitForLine("CLOSED"), "CLOSED") << Log();
      EXPECT_EQ(client_->Stop(), 0);
      int code = TestSupport_WaitExit(qor_, 120);
      qor_ = -1;
      return code;
   }

   /* The client closes, the VM process is told to end and does. */
   void End()
   {
      ASSERT_TRUE(client_->Write("quit\n"));
      EXPECT_EQ(client_->WaitForLine("CLOSED"), "CLOSED");
      EXPECT_EQ(client_->Stop(), 0);
      /* A machine that stopped may have ended its process already (not yet reaped). */
      ASSERT_EQ(kill(qor_, SIGTERM), 0);
      EXPECT_EQ(TestSupport_WaitExit(qor_, 120), 0) << Log();
      qor_ = -1;
   }

private:
   std::string log_;
   std::optional<ChildProcess> client_;
   pid_t qor_ = -1;
   bool running_ = false;
   int n_ = 0;
};
