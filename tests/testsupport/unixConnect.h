/*
 * unixConnect.h --
 *
 *    Test support: a stream connection to a Unix-domain socket by its
 *    path, as a viewer or client of a test would make it. Header-only.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

/* A connected socket (close-on-exec) the caller closes; -1 when none. */
inline int
TestSupport_ConnectUnix(const std::string &path)
{
   sockaddr_un addr = {};
   if (path.size() >= sizeof addr.sun_path) {
      return -1;
   }
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) {
      return -1;
   }
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(s);
      return -1;
   }
   return s;
}
