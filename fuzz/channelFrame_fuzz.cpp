// The console's message channel reading a peer's bytes: after the peer's
// hello, the input is the peer's stream, fed to the channel's frame
// reader in pieces of every size the input's first byte picks, and every
// decoded argument is read to its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote-console/channel/channel.h"

namespace {

volatile uint32_t sink;

void
Touch(Channel *, uint32_t id, const ChannelArg *args, uint16_t count)
{
   uint32_t sum = id;
   for (uint16_t i = 0; i < count; i++) {
      sum += (uint32_t)args[i].value;
      for (uint32_t b = 0; b < args[i].length; b++) {
         sum += args[i].data[b];
      }
   }
   sink = sum;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool once = [] {
      Channel_InitLibrary(0, 0);
      Channel_PrepareRegistry();
      Channel_SetDefaultHandler(Touch);
      return true;
   }();
   (void)once;
   ChannelParams params;
   Channel_FillParams(&params, "fuzz", 0x88, 0x10000, 1);
   Channel *ch = Channel_Create(&params, &Channel_FedStreamOps, nullptr);
   Channel_Start(ch);
   ChannelArg args[2] = {};
   args[0].type = CHANNEL_BUFFER;
   args[0].data = reinterpret_cast<const uint8_t *>("rc-channel");
   args[0].length = 10;
   args[1].type = CHANNEL_U32;
   args[1].value = 7;
   uint8_t hello[64];
   size_t helloSize = Channel_Encode(0, args, 2, hello, sizeof hello);
   Channel_Feed(ch, hello, helloSize);
   size_t piece = size > 0 ? (size_t)data[0] % 64 + 1 : 1;
   for (size_t at = 1; at < size; at += piece) {
      if (!Channel_Feed(ch, data + at, std::min(piece, size - at))) {
         break;
      }
   }
   Channel_Release(ch);
   return 0;
}
