/*
 * mksKbdFilter.cpp --
 *
 *    Whether the keyboard filter driver is present: its device opens (or
 *    refuses the caller), and the program does not run in a remote
 *    session, where the filter never sees the keys.
 */
#include "mksinterface/mksInterface.h"

#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platWindow.h"

namespace {

enum : uint32_t { MKS_FILE_ATTRIBUTE_NORMAL = 0x80 };

}  // namespace

bool
MKSInterface_KbdFilterPresent(int *reason)
{
   int why = 0;
   bool present = false;
   if (PlatSys_GetSystemMetrics(SM_REMOTESESSION) != 0) {
      why = 0;
   } else {
      PlatFile *device = Win32U_CreateFile(MKS_KBD_FILTER_DEVICE, 0, 0, nullptr,
                                           PLAT_OPEN_EXISTING, MKS_FILE_ATTRIBUTE_NORMAL, nullptr);
      if (device != nullptr) {
         PlatFile_Close(device);
         present = true;
      } else {
         uint32_t error = PlatError_GetLast();
         if (error == ERROR_ACCESS_DENIED) {
            present = true;
         } else {
            if (error != ERROR_FILE_NOT_FOUND) {
               Log_Warning("IDKIA: unexpected result %u\n", error);
            }
            why = 1;
         }
      }
   }
   if (!present && reason != nullptr) {
      *reason = why;
   }
   return present;
}
