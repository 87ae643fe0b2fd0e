// Fuzz target: the x86 instruction decoder over arbitrary bytes. The
// first byte chooses the mode (16-, 32- or 64-bit); the rest is decoded
// instruction after instruction, skipping a byte after each failure.
// Every decoded length is 1 to 15 and inside the input.
#include <cstdint>
#include <cstdlib>

#include "lib/tovi/x86Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   static const int kModes[] = {DECODER_MODE_16, DECODER_MODE_32, DECODER_MODE_64};
   int mode = kModes[data[0] % 3];
   const uint8_t *code = data + 1;
   size_t left = size - 1;
   uint64_t address = 0x7ffffff0;
   while (left > 0) {
      DecodedInstr d;
      uint32_t limit = left > 64 ? 64 : uint32_t(left);
      uint64_t before = address;
      int status = Decoder_Decode(mode, code, &address, limit, &d);
      size_t step = 1;
      if (status == DECODER_OK) {
         if (d.length < 1 || d.length > DECODER_MAX_LENGTH || d.length > left) {
            abort();
         }
         step = d.length;
      } else if (status != DECODER_INVALID && status != DECODER_TOO_LONG &&
                 status != DECODER_FETCH_FAILED) {
         abort();
      } else if (address != before) {
         abort();
      }
      code += step;
      left -= step;
   }
   return 0;
}
