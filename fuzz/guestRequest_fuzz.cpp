// Fuzz target: a guest request on an "RPCI" channel, dispatched to the
// command table with its built-in commands; the answer is taken and the
// channel closed, so every answer slot is free again for the next input.
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/hostio/guestMsg.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = GuestCmd_StartProtocols();
   if (!ready) {
      abort();
   }
   int channel = GuestMsg_GuestOpen(GUESTRPC_PROTO_RPCI);
   if (channel < 0) {
      abort();
   }
   GuestMsg_GuestSend(channel, data, size);
   std::string reply;
   if (GuestMsg_GuestTakeReply(channel, &reply) && (reply.size() < 2 || reply[1] != ' ')) {
      abort();
   }
   GuestMsg_GuestClose(channel);
   return 0;
}
