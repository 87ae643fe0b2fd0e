// The single-instance hand-off's information block as the client sends
// it: the input (after its first byte, which picks the size of the pieces
// it arrives in) is gathered piece by piece until the block is whole or
// too long, as the VM process reads it off the pipe, and a block that is
// not refused is taken into an endpoint. Each text must lie inside the
// block, and the flags may only be set by their exact words.
#include "qor/endpoint/endpoint.h"
#include "ssl/brokerProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* The text lies in the block from offset 8 on, NUL-terminated in it or ending with it. */
void
CheckText(const char *text, const std::string &block)
{
   if (text == nullptr) {
      return;
   }
   size_t n = strlen(text);
   if (n > block.size() || block.find(std::string(text, n), 8) == std::string::npos) {
      abort();
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   size_t piece = (size_t)data[0] % 200 + 1;
   std::string block;
   EndpointInfoState state = ENDPOINT_INFO_MORE;
   for (size_t at = 1; at < size && state == ENDPOINT_INFO_MORE; at += piece) {
      block.append(reinterpret_cast<const char *>(data + at), std::min(piece, size - at));
      state = Endpoint_InfoBlockState(reinterpret_cast<const uint8_t *>(block.data()),
                                      block.size());
   }
   if (state == ENDPOINT_INFO_TOO_LONG) {
      if (block.size() < 1024) {
         abort();
      }
      return 0;
   }
   Endpoint endpoint;
   Endpoint_Init(&endpoint);
   Endpoint_ParseInfoBlock(reinterpret_cast<const uint8_t *>(block.data()), block.size(),
                           &endpoint);
   CheckText(endpoint.firstText, block);
   CheckText(endpoint.secondText, block);
   CheckText(endpoint.thirdText, block);
   if ((endpoint.flagA && block.find(BROKER_GREETING_SSL) == std::string::npos) ||
       (endpoint.flagB && block.find(BROKER_HANDOFF_FLAG_B) == std::string::npos)) {
      abort();
   }
   uint32_t value = 0;
   memcpy(&value, block.data(), std::min<size_t>(block.size(), 4));
   if (block.size() >= 4 && endpoint.value != value) {
      abort();
   }
   Endpoint_Clear(&endpoint);
   return 0;
}
