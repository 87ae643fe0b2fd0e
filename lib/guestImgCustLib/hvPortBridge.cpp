/*
 * hvPortBridge.cpp --
 *
 *    The guest tool's end of the port bridge (hvPortBridge.h): one stream
 *    connection to the socket named by PELQAR_GUEST_PORT_BRIDGE, one
 *    record per port access, each answered before the next is sent.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "guestImgCustLib/hvPortBridge.h"
#include "guestImgCustLib/hvPortInt.h"
#include "misc/byteOrder.h"

namespace {

struct Bridge {
   std::string path;
   int fd = -1;
   bool broken = false;
};

Bridge bridge;

bool
WriteAll(int fd, const uint8_t *p, size_t n)
{
   while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= (size_t)w;
   }
   return true;
}

bool
Connect()
{
   if (bridge.fd >= 0) {
      return true;
   }
   if (bridge.broken) {
      return false;
   }
   bridge.broken = true;
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   if (bridge.path.size() >= sizeof addr.sun_path) {
      return false;
   }
   memcpy(addr.sun_path, bridge.path.c_str(), bridge.path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return false;
   }
   bridge.fd = fd;
   bridge.broken = false;
   return true;
}

void
Drop()
{
   if (bridge.fd >= 0) {
      close(bridge.fd);
      bridge.fd = -1;
   }
   bridge.broken = true;
}

/* One access: the record out, the answer in; the image changes only on success. */
bool
Exchange(uint32_t kind, HvPortRegs *regs, const uint8_t *out, uint8_t *in)
{
   uint32_t count = kind == HVBRIDGE_CALL ? 0 : regs->ecx;
   if (count > HVBRIDGE_MAX_COUNT || !Connect()) {
      return false;
   }
   std::vector<uint8_t> record(HVBRIDGE_REQUEST_WORDS * 4 + (kind == HVBRIDGE_HB_OUT ? count : 0));
   const uint32_t words[HVBRIDGE_REQUEST_WORDS] = {kind,      regs->eax, regs->ebx,
                                                   regs->ecx, regs->edx, regs->esi,
                                                   regs->edi, regs->ebp, count};
   for (uint32_t i = 0; i < HVBRIDGE_REQUEST_WORDS; i++) {
      ByteOrder_PutLE32(&record[4 * i], words[i]);
   }
   if (kind == HVBRIDGE_HB_OUT && count > 0) {
      memcpy(&record[HVBRIDGE_REQUEST_WORDS * 4], out, count);
   }
   uint8_t answer[HVBRIDGE_ANSWER_WORDS * 4];
   if (!WriteAll(bridge.fd, record.data(), record.size()) ||
       !HvPortBridge_ReadAll(bridge.fd, answer, sizeof answer) ||
       (kind == HVBRIDGE_HB_IN && count > 0 && !HvPortBridge_ReadAll(bridge.fd, in, count))) {
      Drop();
      return false;
   }
   *regs = {ByteOrder_GetLE32(answer),      ByteOrder_GetLE32(answer + 4),  ByteOrder_GetLE32(answer + 8),
            ByteOrder_GetLE32(answer + 12), ByteOrder_GetLE32(answer + 16), ByteOrder_GetLE32(answer + 20),
            ByteOrder_GetLE32(answer + 24)};
   return true;
}

bool BridgeCall(void *, HvPortRegs *r) { return Exchange(HVBRIDGE_CALL, r, nullptr, nullptr); }
bool BridgeHbOut(void *, HvPortRegs *r, const uint8_t *b) { return Exchange(HVBRIDGE_HB_OUT, r, b, nullptr); }
bool BridgeHbIn(void *, HvPortRegs *r, uint8_t *b) { return Exchange(HVBRIDGE_HB_IN, r, nullptr, b); }

const HvPortBackend bridgeBackend = {BridgeCall, BridgeHbOut, BridgeHbIn, nullptr};

}  // namespace

bool
HvPortBridge_ReadAll(int fd, uint8_t *p, size_t n)
{
   while (n > 0) {
      ssize_t r = recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         return false;
      }
      p += r;
      n -= (size_t)r;
   }
   return true;
}

const HvPortBackend *
HvPortBridgeBackend(const char *path)
{
   bridge.path = path;
   return &bridgeBackend;
}
