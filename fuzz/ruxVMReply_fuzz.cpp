// Fuzz target: the automation client's reader of the messages a VM
// process sends on the message connection, and their dispatch (the
// replies of the connection chain and of later requests, and events). A
// VM handle is connected over a socket pair whose other end this target
// plays: the input is cut into messages by the total length in their
// headers (what does not fit is sent as it is); each reply (no event
// flag) waits for the client's next request and carries its cookie, each
// event is sent at once. The handle is then closed from the VM process's
// side and released. AddressSanitizer sees any read past a message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platEnv.h"
#include "tamblor/testHelpers/ruxVMPeer.h"
#include "fuzzTemp.h"

namespace {

RuxVMPeerClient gClient;
bool gStarted;

/*
 * Waits (briefly) for the client's next request; its cookie, or false.
 * A request comes within a pass or two of the loop after the reply that
 * causes it; one that does not come soon leaves the reply's cookie as
 * the input has it, which the client drops.
 */
bool
NextCookie(RuxVMPeer *p, uint64_t *cookie)
{
   uint32_t total = 0;
   for (int i = 0; i < 10; i++) {
      if (RuxVMPeer_TakeRequest(p, cookie, &total)) {
         return true;
      }
      RuxVMPeer_Pump(1, 1000);
      RuxVMPeer_Read(p, 1);
   }
   return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   /* The replay program runs inside a fresh machine root; the fuzzer gets one of its own. */
   if (getenv("PELQAR_ROOT") == nullptr) {
      PlatEnv_Set("PELQAR_ROOT", FuzzTemp_Dir("ruxVMReply-fuzz").c_str());
   }
   if (!RuxVMPeer_Start(&gClient)) {
      abort();
   }
   gStarted = true;
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (!gStarted) {
      LLVMFuzzerInitialize(nullptr, nullptr);
   }
   if (size > 65536) {
      return 0;
   }
   RuxVMPeer peer;
   if (!RuxVMPeer_Connect(&gClient, &peer, "/fuzz/vm.qor")) {
      abort();
   }
   size_t at = 0;
   while (at < size) {
      size_t left = size - at;
      size_t n = left;
      if (left >= 51) {
         uint32_t total = 0;
         memcpy(&total, data + at + 6, 4);
         if (total >= 51 && total <= left) {
            n = total;
         }
      }
      std::vector<uint8_t> message(data + at, data + at + n);
      at += n;
      uint64_t cookie = 0;
      if (n >= 51 && (message[22] & 0x2) == 0 && NextCookie(&peer, &cookie)) {
         memcpy(message.data() + 23, &cookie, 8);
      }
      if (!RuxVMPeer_Write(&peer, message.data(), message.size())) {
         break;
      }
      RuxVMPeer_Pump(3, 1000);
      RuxVMPeer_Read(&peer, 0);
   }
   RuxVMPeer_Pump(3, 1000);
   RuxVMPeer_Close(&peer);
   return 0;
}
