/*
 * soapTestServer.h --
 *
 *    Test support of the web-service client: the loopback test server
 *    (tests/soapServer/soapServer.py, plain HTTP or HTTPS with a
 *    self-signed certificate made here with openssl), and running the
 *    poll loop until a condition holds, the program's directory and the
 *    library's start on the poll loop.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "pollDefault/poll.h"
#include "soapclient/soapclient.h"
#include "testsupport/tempRoot.h"

class SoapTestServer {
public:
   /* Starts the server logging to dir/log-NAME; with tls, a certificate for 127.0.0.1 is made. */
   SoapTestServer(const std::string &dir, const std::string &name, bool tls)
      : log_(dir + "/log-" + name)
   {
      std::string cert, key;
      if (tls) {
         cert = dir + "/" + name + "-cert.pem";
         key = dir + "/" + name + "-key.pem";
         std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
                           cert + "' >/dev/null 2>&1 && echo ok";
         if (TestSupport_RunCommand(cmd).find("ok") == std::string::npos) {
            return;
         }
         cert_ = cert;
      }
      int out[2], in[2];
      if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
         return;
      }
      script_ = dir + "/script-" + name;
      pid_ = fork();
      if (pid_ == 0) {
         setenv("SOAP_SERVER_SCRIPT", script_.c_str(), 1);
         dup2(out[1], 1);
         dup2(in[0], 0);
         close(out[0]);
         close(in[1]);
         if (tls) {
            execlp("python3", "python3", SOAP_TEST_SERVER, log_.c_str(), cert.c_str(),
                   key.c_str(), (char *)nullptr);
         } else {
            execlp("python3", "python3", SOAP_TEST_SERVER, log_.c_str(), (char *)nullptr);
         }
         _exit(127);
      }
      close(out[1]);
      close(in[0]);
      stdin_ = in[1];
      FILE *f = fdopen(out[0], "r");
      if (fscanf(f, "%d", &port_) != 1) {
         port_ = 0;
      }
      fclose(f);
   }
   ~SoapTestServer()
   {
      if (stdin_ >= 0) {
         close(stdin_);
      }
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
   }
   int port() const { return port_; }
   const std::string &certificate() const { return cert_; }
   std::string url(const std::string &path) const
   {
      return std::string(cert_.empty() ? "http" : "https") + "://127.0.0.1:" +
             std::to_string(port_) + path;
   }
   /* The directory of the answers a test scripts (see the server); it may not exist. */
   const std::string &script() const { return script_; }
   /* Every request logged so far, one JSON line each. */
   std::string log() const { return TestSupport_ReadFile(log_); }

private:
   std::string log_;
   std::string cert_;
   std::string script_;
   pid_t pid_ = -1;
   int stdin_ = -1;
   int port_ = 0;
};

/* The program's directory for its servers under TMPDIR, named after stem on the first call. */
inline const std::string &
SoapTest_ProgramDir(const char *stem)
{
   static std::string *dir = [stem] {
      const char *tmp = getenv("TMPDIR");
      auto *d = new std::string(std::string(tmp != NULL ? tmp : "/tmp") + "/" + stem + "XXXXXX");
      if (mkdtemp(d->data()) == NULL) {
         abort();
      }
      return d;
   }();
   return *dir;
}

/* Starts the poll loop and the library on it; at exit both stop and the program's directory goes. */
inline void
SoapTest_StartLoop()
{
   Poll_InitDefault();
   if (!soap_client_init(Poll_AddCallback, Poll_RemoveCallback)) {
      abort();
   }
   atexit([] {
      soap_transport_shutdown();
      Poll_Exit();
      TestSupport_RemoveTree(SoapTest_ProgramDir(""));
   });
}

/* Runs the main class's poll loop until done() holds or the bound passes; done()'s value. */
inline bool
SoapTest_LoopUntil(const std::function<bool()> &done, int seconds = 30)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
   }
   return true;
}
