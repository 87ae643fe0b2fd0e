/*
 * portBridgePeer.h --
 *
 *    Test support: a peer of the VM process's guest port bridge, as the
 *    guest finalization tool is one. Header-only.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "guestImgCustLib/hvPortBridge.h"

/* Connects, sends one low-bandwidth record and answers whether an answer came. */
inline bool
PortBridgeTest_Answered(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr {};
   addr.sun_family = AF_UNIX;
   strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
   if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   uint32_t record[HVBRIDGE_REQUEST_WORDS] = {HVBRIDGE_CALL, 0x514F5268, 0, 10, 0x6B2E, 0, 0, 0, 0};
   uint32_t answer[HVBRIDGE_ANSWER_WORDS];
   bool ok = send(fd, record, sizeof record, MSG_NOSIGNAL) == (ssize_t)sizeof record &&
             recv(fd, answer, sizeof answer, MSG_WAITALL) == (ssize_t)sizeof answer;
   close(fd);
   return ok;
}
