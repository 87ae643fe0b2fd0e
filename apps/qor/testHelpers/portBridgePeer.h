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

/*
 * Connects, sends one low-bandwidth record with the registers EAX, EBX,
 * ECX, EDX, ESI, EDI, EBP of regs and reads the answer back into regs;
 * false when no answer came.
 */
inline bool
PortBridgeTest_Call(const std::string &path, uint32_t regs[HVBRIDGE_ANSWER_WORDS])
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
   uint32_t record[HVBRIDGE_REQUEST_WORDS] = {HVBRIDGE_CALL};
   memcpy(record + 1, regs, HVBRIDGE_ANSWER_WORDS * 4);
   bool ok = send(fd, record, sizeof record, MSG_NOSIGNAL) == (ssize_t)sizeof record &&
             recv(fd, regs, HVBRIDGE_ANSWER_WORDS * 4, MSG_WAITALL) ==
                (ssize_t)(HVBRIDGE_ANSWER_WORDS * 4);
   close(fd);
   return ok;
}

/* Connects, sends the version command and answers whether an answer came. */
inline bool
PortBridgeTest_Answered(const std::string &path)
{
   uint32_t regs[HVBRIDGE_ANSWER_WORDS] = {0x514F5268, 0, 10, 0x6B2E, 0, 0, 0};
   return PortBridgeTest_Call(path, regs);
}
