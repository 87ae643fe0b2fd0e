// Fuzz target: a guest request on an "RPCI" channel, dispatched to the
// command table with its built-in commands; the answer is taken and the
// channel closed, so every answer slot is free again for the next input.
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/testHelpers/guestMsgHarness.h"
#include "sync/userlock.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = (UserSync_Init(), GuestMsg_Init()) && GuestCmd_StartProtocols();
   if (!ready) {
      abort();
   }
   GuestMsgGuest guest;
   if (!GuestMsgHarness_Open(guest, GUESTRPC_PROTO_RPCI, true)) {
      abort();
   }
   GuestMsgHarness_Send(guest, data, size);
   std::string reply;
   if (GuestMsgHarness_Receive(guest, &reply) && (reply.size() < 2 || reply[1] != ' ')) {
      abort();
   }
   GuestMsgHarness_Close(guest);
   return 0;
}
