/*
 * toviRemoteTest.h --
 *
 *    What the remote-mode tests share: loopback ports and connections,
 *    and the proxy program started on a terminal with the double's
 *    script, listening.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/terminal.h"
#include "testsupport/waitUntil.h"

namespace {

/* A loopback port nobody listens on now. */
inline int
FreeLoopbackPort()
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   int port = -1;
   if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
       getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
   }
   close(fd);
   return port;
}

/* A TCP connection to the loopback port (-1 on failure). */
inline int
ConnectLoopback(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   addr.sin_port = htons(static_cast<uint16_t>(port));
   if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/*
 * The listening line comes once the proxy listens: a connection made
 * after it, tried again until it is taken (or 60 seconds pass).
 */
inline int
ConnectWhenListening(int port)
{
   int fd = -1;
   TestSupport_WaitUntil([&] { return (fd = ConnectLoopback(port)) >= 0; });
   return fd;
}

/* The stub's replies of a script, as the double's script file holds them. */
typedef std::vector<std::pair<std::string, std::string>> StubScript;

inline std::string
ScriptFileText(const StubScript &script)
{
   std::string text;
   for (const auto &line : script) {
      text += line.first + "\t" + line.second + "\n";
   }
   return text;
}

/*
 * toviProxy on a terminal at 127.0.0.1 and a free port, with passcode,
 * listening; the double in it answers from the script file and traces
 * into the trace file (both named in the environment it inherits).
 */
inline std::unique_ptr<Terminal>
StartListeningProxy(int port, const std::string &passcode)
{
   auto t = std::make_unique<Terminal>(
      std::vector<std::string>{TOVI_PROXY, "127.0.0.1", std::to_string(port)});
   if (!t->ReadUntil("Passcode: ", 60)) {
      return t;
   }
   t->Type(passcode);
   if (!passcode.empty() && t->ReadUntil("again: ", 60)) {
      t->Type(passcode);
   }
   int fd = ConnectWhenListening(port);
   if (fd >= 0) {
      close(fd);
      t->ReadUntil("Connection was closed.", 60);
   }
   return t;
}

} // namespace
