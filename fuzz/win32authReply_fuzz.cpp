// The authorization service's replies on its pipe as this side reads them
// (one read into the reply buffer, NUL-terminated): the first byte picks
// the request answered (an exec request, a thread notice, an open), the
// rest is the reply. Every failure must say why.
#include "win32auth/win32auth.h"
#include "win32auth/win32authInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   uint8_t which = data[0] % 3;
   /* The reply buffers: 1024 bytes for the exec and thread requests, 500 for an open. */
   size_t room = which == 2 ? 499 : 1023;
   std::string reply(reinterpret_cast<const char *>(data + 1), std::min(size - 1, room));
   switch (which) {
   case 0: {
      char error[256];
      memset(error, 0, sizeof error);
      int result = Win32AuthLaunchReply(reply.c_str(), error, sizeof error);
      if ((result == WIN32AUTH_RESULT_OK) != (strncmp(reply.c_str(), "OK", 2) == 0) ||
          (result != WIN32AUTH_RESULT_OK && error[0] == '\0') || error[sizeof error - 1] != '\0') {
         abort();
      }
      break;
   }
   case 1: {
      char *error = nullptr;
      bool ok = Win32AuthThreadReply(reply.c_str(), &error);
      if (ok != (strcmp(reply.c_str(), "OK") == 0) || ok != (error == nullptr)) {
         abort();
      }
      free(error);
      break;
   }
   default: {
      char *text = nullptr;
      bool handsOver = Win32AuthOpenReply(reply.c_str(), &text);
      if (handsOver != (text == nullptr) ||
          (handsOver && strncmp(reply.c_str(), "TOKEN", 5) != 0)) {
         abort();
      }
      free(text);
      break;
   }
   }
   return 0;
}
