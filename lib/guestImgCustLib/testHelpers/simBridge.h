/*
 * simBridge.h --
 *
 *    A port bridge served by a test's host simulator: listens on a
 *    Unix-domain socket and answers each access record of a child process
 *    (hvPortBridge.h) through the simulator, on a thread of its own, so
 *    that a real guest tool started by the test talks to the simulator.
 *    The test must not touch the simulator while a child runs. Header-only.
 */
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guestImgCustLib/hvPortBridge.h"
#include "guestImgCustLib/hvPortInt.h"
#include "guestImgCustLib/testHelpers/hostSim.h"
#include "misc/byteOrder.h"

class SimBridge {
public:
   SimBridge(HostSim &sim, const std::string &path) : sim_(sim), path_(path)
   {
      listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (bind(listen_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(listen_, 4) != 0) {
         close(listen_);
         listen_ = -1;
         return;
      }
      thread_ = std::thread([this] { Serve(); });
   }
   ~SimBridge()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
      if (listen_ >= 0) {
         close(listen_);
      }
      unlink(path_.c_str());
   }
   bool ok() const { return listen_ >= 0; }

private:
   HostSim &sim_;
   std::string path_;
   int listen_ = -1;
   std::atomic<bool> stop_{false};
   std::thread thread_;

   void Serve()
   {
      while (!stop_) {
         struct pollfd pfd = {listen_, POLLIN, 0};
         if (poll(&pfd, 1, 50) <= 0) {
            continue;
         }
         int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         Connection(fd);
         close(fd);
      }
   }

   void Connection(int fd)
   {
      const HvPortBackend *b = sim_.backend();
      for (;;) {
         uint8_t head[HVBRIDGE_REQUEST_WORDS * 4];
         if (!HvPortBridge_ReadAll(fd, head, sizeof head)) {
            return;
         }
         uint32_t w[HVBRIDGE_REQUEST_WORDS];
         for (uint32_t i = 0; i < HVBRIDGE_REQUEST_WORDS; i++) {
            w[i] = ByteOrder_GetLE32(head + 4 * i);
         }
         HvPortRegs r = {w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
         uint32_t count = w[8];
         if (count > HVBRIDGE_MAX_COUNT) {
            return;
         }
         std::vector<uint8_t> bytes(count);
         if (w[0] == HVBRIDGE_HB_OUT && count > 0 && !HvPortBridge_ReadAll(fd, bytes.data(), count)) {
            return;
         }
         bool ok = w[0] == HVBRIDGE_CALL    ? b->call(b->ctx, &r)
                   : w[0] == HVBRIDGE_HB_OUT ? b->hbOut(b->ctx, &r, bytes.data())
                   : w[0] == HVBRIDGE_HB_IN  ? b->hbIn(b->ctx, &r, bytes.data())
                                             : false;
         if (!ok) {
            return;
         }
         uint8_t answer[HVBRIDGE_ANSWER_WORDS * 4];
         const uint32_t out[HVBRIDGE_ANSWER_WORDS] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp};
         for (uint32_t i = 0; i < HVBRIDGE_ANSWER_WORDS; i++) {
            ByteOrder_PutLE32(answer + 4 * i, out[i]);
         }
         std::string reply(reinterpret_cast<char *>(answer), sizeof answer);
         if (w[0] == HVBRIDGE_HB_IN) {
            reply.append(reinterpret_cast<char *>(bytes.data()), count);
         }
         if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != (ssize_t)reply.size()) {
            return;
         }
      }
   }
};
