/*
 * platShellFolder.cpp --
 *
 *    Special folders under the machine root.
 */
#include "platform/platShellFolder.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platRoot.h"

#include <cstdlib>
#include <string>

uint32_t
PlatShellFolder_GetPath(int folder, char **path)
{
   *path = nullptr;
   const char *below;
   bool perUser = true;

   switch (folder & ~CSIDL_FLAG_MASK) {
   case CSIDL_APPDATA: below = "AppData/Roaming"; break;
   case CSIDL_LOCAL_APPDATA: below = "AppData/Local"; break;
   case CSIDL_PERSONAL: below = "Documents"; break;
   case CSIDL_COMMON_APPDATA: below = "ProgramData"; perUser = false; break;
   default: return PLAT_E_INVALIDARG;
   }

   std::string rel = below;
   if (perUser) {
      char *user = PlatHostFacts_GetUserName();
      if (user == nullptr) {
         return PlatShellFolder_HresultFromWin32(PlatError_GetLast());
      }
      rel = std::string("users/") + user + "/" + below;
      free(user);
   }
   *path = PlatRoot_EnsureDir(rel.c_str());
   if (*path == nullptr) {
      uint32_t err = PlatError_GetLast();
      return PlatShellFolder_HresultFromWin32(err != 0 ? err : ERROR_GEN_FAILURE);
   }
   return PLAT_S_OK;
}
