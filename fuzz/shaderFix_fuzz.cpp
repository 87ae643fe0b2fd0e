// The Direct3D 9 back end's shader repair over a guest's token stream:
// the input is the tokens (little-endian 32-bit words; a trailing partial
// word is dropped), repaired as the back end does before creating a shader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remote-console/d3d/d3dShaderFix.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<uint32_t> tokens(size / 4);
   if (!tokens.empty()) {
      memcpy(tokens.data(), data, tokens.size() * 4);
   }
   uint32_t *out = nullptr, count = 0;
   if (ShaderFix(tokens.data(), (uint32_t)tokens.size(), &out, &count)) {
      if (count != tokens.size()) {
         abort();
      }
      free(out);
   }
   return 0;
}
