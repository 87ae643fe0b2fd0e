// Fuzz target: the host-to-guest dialogue on a "TCLO" channel. The input is
// a series of guest messages separated by newlines, with a queued command
// before each; after each message the attached reply, if any, is taken.
// The channel is closed at the end, which ends every queued command.
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/testHelpers/guestMsgHarness.h"
#include "sync/userlock.h"

#include <cstdlib>
#include <string>

namespace {

void
Ignore(void *, uint16_t, int, const char *, size_t)
{
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = (UserSync_Init(), GuestMsg_Init()) && GuestCmd_StartProtocols();
   if (!ready) {
      abort();
   }
   GuestMsgGuest guest;
   if (!GuestMsgHarness_Open(guest, GUESTRPC_PROTO_TCLO, true)) {
      abort();
   }
   int channel = guest.channel;
   std::string input(reinterpret_cast<const char *>(data), size);
   size_t at = 0;
   while (at <= input.size() && GuestMsg_GetProtocol(channel) != 0) {
      size_t end = input.find('\n', at);
      if (end == std::string::npos) {
         end = input.size();
      }
      GuestCmd_Send(GUESTRPC_LISTENER_SYSTEM, "cmd", 3, Ignore, nullptr, 0);
      GuestMsgHarness_Send(guest, input.data() + at, end - at);
      std::string reply;
      GuestMsgHarness_Receive(guest, &reply);
      at = end + 1;
   }
   if (GuestMsg_GetProtocol(channel) != 0) {
      GuestMsgHarness_Close(guest);
   }
   GuestCmd_ResetChannels(GUESTMSG_NUM_CHANNELS);
   return 0;
}
