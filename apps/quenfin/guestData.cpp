/*
 * guestData.cpp --
 *
 *    The guest's resolved identity for request 3: the ResolvedInfo record
 *    of the computer name, the first LAN adapter's MAC address and the
 *    registered owner, each as UTF-16 at its offset.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platNetbios.h"
#include "quenfin/quenfin.h"
#include "unicode/unicode.h"

namespace {

const char kOwnerKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion";

/* Writes an ASCII text as UTF-16LE at p. */
void
PutAscii16(uint8_t *p, const char *text)
{
   for (size_t i = 0; text[i] != '\0'; i++) {
      p[2 * i] = (uint8_t)text[i];
      p[2 * i + 1] = 0;
   }
}

}  // namespace

bool
GuestData_GetMacAddress(uint8_t *record)
{
   uint8_t lanas[256] = {};
   PlatNcb ncb{};
   ncb.command = PLAT_NCBENUM;
   ncb.buffer = lanas;
   ncb.length = sizeof lanas;
   if (PlatNetbios_Call(&ncb) != PLAT_NRC_GOODRET || lanas[0] == 0) {
      QuenfinLog_Write("\r\n");
      QuenfinLog_Write("No network adapters found");
      QuenfinLog_Write("\r\n");
      return true;
   }
   ncb = PlatNcb{};
   ncb.command = PLAT_NCBRESET;
   ncb.lana = lanas[1];
   PlatNetbios_Call(&ncb);

   uint8_t adapterStatus[600] = {};
   ncb = PlatNcb{};
   ncb.command = PLAT_NCBASTAT;
   ncb.lana = lanas[1];
   memcpy(ncb.callName, "*               ", 16);
   ncb.buffer = adapterStatus;
   ncb.length = sizeof adapterStatus;
   if (PlatNetbios_Call(&ncb) != PLAT_NRC_GOODRET) {
      return false;
   }
   char mac[18];
   snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", adapterStatus[0], adapterStatus[1],
            adapterStatus[2], adapterStatus[3], adapterStatus[4], adapterStatus[5]);
   PutAscii16(record + RESOLVED_MAC_OFFSET, mac);
   return true;
}

bool
GuestData_Collect(uint8_t **record, size_t *length, ImgCustStatus *status)
{
   ImgCustStatus_SetStep(status, "collect_guest_data");
   *record = nullptr;
   *length = 0;
   HKEY key;
   int32_t err = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, kOwnerKey, 0, KEY_QUERY_VALUE, &key);
   if (err != ERROR_SUCCESS) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Failed to open registered-owner key, with error: %d.", err);
      return false;
   }
   uint32_t size = 0;
   err = PlatReg_QueryValue(key, "RegisteredOwner", nullptr, nullptr, &size);
   uint8_t *r = nullptr;
   size_t total = 0;
   if (err == ERROR_SUCCESS) {
      /* An owner of size 0 is sent as an empty text: its two zero bytes. */
      total = (size_t)(size == 0 ? 2 : size) + RESOLVED_FIXED_BYTES;
      r = static_cast<uint8_t *>(calloc(1, total));
      if (r == nullptr) {
         err = ERROR_NOT_ENOUGH_MEMORY;
      } else {
         QuenfinLog_Write("Size is: %d\r\n", (int)total);
         uint32_t got = size;
         err = size == 0 ? (int32_t)ERROR_SUCCESS
                         : PlatReg_QueryValue(key, "RegisteredOwner", nullptr,
                                              r + RESOLVED_OWNER_OFFSET, &got);
      }
   }
   PlatReg_CloseKey(key);
   if (err != ERROR_SUCCESS) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Failed to get the registered-owner registry value. Error: %d. Owner's "
                         "Name Len: %u.",
                         err, size);
      free(r);
      return false;
   }
   char *name = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   char16_t *wide = name != nullptr ? Unicode_ToUtf16(name) : nullptr;
   size_t units = 0;
   while (wide != nullptr && wide[units] != 0) {
      units++;
   }
   if (wide == nullptr || units > 31) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Get computer name failed, with error: %u.",
                         wide == nullptr ? PlatError_GetLast() : 111u);
      free(name);
      free(wide);
      free(r);
      return false;
   }
   memcpy(r + RESOLVED_COMPUTER_NAME_OFFSET, wide, units * sizeof *wide);
   free(name);
   free(wide);
   if (!GuestData_GetMacAddress(r)) {
      free(r);
      return false;
   }
   *record = r;
   *length = total;
   return true;
}
