// Fuzz target: the remote display server's handshake reader. The first
// byte chooses whether a key is set; the rest is what a viewer sends, fed
// in the pieces the handshake asks for, until it ends or the input does.
// The challenge is fixed, so a corpus can carry a right response.
#include "qor/remoteDisplay/remoteDisplay.h"

#include <cstdint>
#include <cstring>

namespace {

bool
FixedChallenge(uint8_t *buffer, size_t length)
{
   memset(buffer, 0x5A, length);
   return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   RemoteDisplayConfig config = {};
   config.hasPassword = data[0] & 1;
   for (size_t i = 0; i < sizeof config.keySchedule; i++) {
      config.keySchedule[i] = (uint8_t)(i * 37);
   }
   RemoteDisplayHandshake hs;
   RemoteDisplayAuth_Begin(&hs, &config, FixedChallenge);
   size_t at = 1;
   while (at + (size_t)hs.need <= size) {
      size_t need = (size_t)hs.need;
      RemoteDisplayStep step = RemoteDisplayAuth_Input(&hs, data + at, (int)need);
      at += need;
      if (hs.outLength < 0 || hs.outLength > (int)sizeof hs.out) {
         __builtin_trap();
      }
      if (step != REMOTEDISPLAY_STEP_RECV) {
         break;
      }
      if (hs.need < 1 || hs.need > 16) {
         __builtin_trap();
      }
   }
   RemoteDisplayAuth_End(&hs);
   return 0;
}
