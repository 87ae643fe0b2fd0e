/*
 * jexaFakeServer.h --
 *
 *    Test support: the stand-in management server of fakeJexaServer.py in
 *    a second process, started on an ephemeral port and stopped with its
 *    owner, answering from a script the test rewrites between calls. The
 *    including test target defines PQ_JEXA_SERVER as the script's path.
 *    JexaFakeServer_Shared gives the tests of a program one server between
 *    them. Header only.
 */
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/tempRoot.h"

/* The stand-in server: started on an ephemeral port, stopped with the fixture. */
class JexaFakeServer {
public:
   ~JexaFakeServer() { Stop(); }

   bool Start(const std::string &dir, const std::string &cert = "", const std::string &key = "")
   {
      script_ = dir + "/answers.py";
      log_ = dir + "/requests.log";
      if (!Answer("{}")) {
         return false;
      }
      std::string cmd = "exec python3 '" PQ_JEXA_SERVER "' '" + script_ + "' '" + log_ + "'";
      if (!cert.empty()) {
         cmd += " '" + cert + "' '" + key + "'";
      }
      pipe_ = popen(cmd.c_str(), "r");
      if (pipe_ == nullptr) {
         return false;
      }
      long pid = 0;
      if (fscanf(pipe_, "%d %ld", &port_, &pid) != 2) {
         return false;
      }
      pid_ = (pid_t)pid;
      return true;
   }

   void Stop()
   {
      if (pipe_ != nullptr) {
         if (pid_ > 0) {
            kill(pid_, SIGTERM);
         }
         pclose(pipe_);
         pipe_ = nullptr;
      }
   }

   /* The answers, a Python dictionary (see the server's head). */
   bool Answer(const std::string &python) { return TestSupport_WriteFile(script_, python); }

   /* The requests logged so far, then forgotten. */
   std::vector<std::string> Requests()
   {
      std::vector<std::string> lines;
      std::string text = TestSupport_ReadFile(log_);
      size_t at = 0;
      for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
         lines.push_back(text.substr(at, nl - at));
      }
      TestSupport_WriteFile(log_, "");
      return lines;
   }

   int port() const { return port_; }
   bool Running() const { return pipe_ != nullptr; }

private:
   std::string script_;
   std::string log_;
   FILE *pipe_ = nullptr;
   pid_t pid_ = 0;
   int port_ = 0;
};

/*
 * The program's one server, answering "{}" with no request logged for
 * each caller: started on the first call, and again after a test stopped
 * it (on a new port then). Its files are in a directory of its own below
 * the program's temporary directory, which goes with the program; the
 * server stops when the program exits.
 */
inline JexaFakeServer &
JexaFakeServer_Shared()
{
   static JexaFakeServer server;
   static const std::string dir = [] {
      const char *tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/jexa-XXXXXX";
      return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
   }();
   if (!server.Running()) {
      server.Start(dir);
   } else {
      server.Answer("{}");
      server.Requests();
   }
   return server;
}
