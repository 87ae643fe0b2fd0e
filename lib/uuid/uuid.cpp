/*
 * uuid.cpp --
 *
 *    The host UUID and random identifiers.
 *
 *    Uuid_GetHostUuid looks in this order, stopping at the first that
 *    answers: the process cache; the volatile registry value "UUIDHost"
 *    (written by the first process of this boot); the SMBIOS table's
 *    system UUID; WMI's Win32_ComputerSystemProduct UUID. A UUID found in
 *    the firmware or WMI fills the process cache and the registry value.
 *    When nothing answers, the machine GUID is returned and nothing is
 *    cached, so a later call tries again.
 *
 *    The caches are filled under a lock and published through an atomic
 *    flag, so readers that find a cache filled never take the lock.
 */
#include "uuid/uuid.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "misc/random.h"
#include "misc/win32uRegistry.h"
#include "platform/platFirmware.h"
#include "productState/productState.h"
#include "string/str.h"
#include "uuid/uuidInt.h"
#include "uuid/wmi.h"
#include "uuidParse/uuidParse.h"

namespace {

const char UUID_HOST_VALUE[] = "UUIDHost";
const size_t MACHINE_GUID_SIZE = 47;
/* SMBIOS: the system information structure and where its UUID lies. */
const uint8_t SMBIOS_TYPE_SYSTEM = 1;
const size_t SMBIOS_UUID_OFFSET = 8;
const size_t SMBIOS_SYSTEM_MIN_LENGTH = 24;
const size_t SMBIOS_HEADER_LENGTH = 4;
const size_t RAW_SMBIOS_HEADER = 8;

std::mutex uuidLock;   /* fills the host UUID cache; taken before machineGuidLock */
char hostUuid[UUID_HOST_TEXT_SIZE];
std::atomic<bool> hostUuidFilled{false};
std::mutex machineGuidLock;   /* fills the machine GUID cache */
char machineGuid[MACHINE_GUID_SIZE];
std::atomic<bool> machineGuidFilled{false};
std::atomic<bool> smbiosFoundLogged{false};
std::atomic<bool> smbiosMissingLogged{false};

void
UuidFormatHostInto(const uint8_t b[16], char *out)
{
   snprintf(out, UUID_HOST_TEXT_SIZE,
            "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
            b[13], b[14], b[15]);
}

/* The registry key of the volatile values, a new string. */
char *
UuidVolatileKey(void)
{
   return Str_FormatAlloc(nullptr, "%s\\%s", ProductState_GetRegistryKey(), "volatile");
}

/*
 * The text of value under HKLM\keyName into out (size bytes, cut to fit
 * with its NUL); false when it cannot be read or does not fit.
 */
bool
UuidQueryMachineString(const char *keyName, const char *value, char *out, uint32_t size)
{
   HKEY key;
   bool ok = false;

   if (keyName != nullptr &&
       Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      uint32_t length = size;
      if (Win32U_RegQueryValueEx(key, value, nullptr, nullptr, reinterpret_cast<uint8_t *>(out),
                                 &length) == ERROR_SUCCESS) {
         out[length < size ? length : size - 1] = '\0';
         ok = true;
      }
      PlatReg_CloseKey(key);
   }
   return ok;
}

/* "UUIDHost" into out (UUID_HOST_TEXT_SIZE bytes); false when it cannot be read. */
bool
UuidReadRegistry(char *out)
{
   char *keyName = UuidVolatileKey();
   bool ok = UuidQueryMachineString(keyName, UUID_HOST_VALUE, out, UUID_HOST_TEXT_SIZE);
   free(keyName);
   return ok;
}

/* Keeps text as "UUIDHost" for the rest of this boot; failures are ignored. */
void
UuidWriteRegistry(const char *text)
{
   char *keyName = UuidVolatileKey();
   HKEY key;

   if (keyName != nullptr &&
       Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, REG_OPTION_VOLATILE,
                             KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      Win32U_RegSetValueEx(key, UUID_HOST_VALUE, 0, REG_SZ,
                           reinterpret_cast<const uint8_t *>(text),
                           static_cast<uint32_t>(strlen(text) + 1));
      PlatReg_CloseKey(key);
   }
   free(keyName);
}

/* The SMBIOS system UUID in host format, a new string, or NULL. */
char *
UuidFromFirmware(void)
{
   uint32_t size = PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, nullptr, 0);
   if (size == 0) {
      return nullptr;
   }
   std::vector<uint8_t> table(size);
   uint32_t got = PlatFirmware_GetSystemFirmwareTable(PLAT_FIRMWARE_RSMB, 0, table.data(), size);
   if (got == 0 || got > size) {
      return nullptr;
   }
   char text[UUID_HOST_TEXT_SIZE];
   if (!UuidFindSmbiosUuidInRawTable(table.data(), got, text)) {
      return nullptr;
   }
   return strdup(text);
}

/* WMI's product UUID, a new string, or NULL. */
char *
UuidFromWmi(void)
{
   /* There is no COM apartment to enter on this host: WMI is called directly. */
   char *uuid = nullptr;
   if (!WMI_GetSystemProduct(nullptr, &uuid, nullptr)) {
      return nullptr;
   }
   if (uuid != nullptr && uuid[0] == '\0') {
      free(uuid);   /* an empty text is no UUID */
      uuid = nullptr;
   }
   return uuid;
}

}  // namespace

bool
UuidFindSmbiosUuid(const uint8_t *structures, size_t length, char *out)
{
   bool found = false;
   size_t pos = 0;

   while (length - pos >= SMBIOS_HEADER_LENGTH) {
      uint8_t type = structures[pos];
      size_t formatted = structures[pos + 1];
      /* A formatted area shorter than its own header, or past the end, is corrupt. */
      if (formatted < SMBIOS_HEADER_LENGTH || formatted > length - pos) {
         break;
      }
      if (type == SMBIOS_TYPE_SYSTEM && formatted >= SMBIOS_SYSTEM_MIN_LENGTH) {
         const uint8_t *uuid = structures + pos + SMBIOS_UUID_OFFSET;
         bool allSame = true;
         for (int k = 1; k < 16; k++) {
            allSame = allSame && uuid[k] == uuid[0];
         }
         if (!allSame) {
            UuidFormatHostInto(uuid, out);
            found = true;
         }
      }
      /* The string set ends at the first pair of zero bytes. */
      size_t p = pos + formatted;
      while (p + 1 < length && (structures[p] != 0 || structures[p + 1] != 0)) {
         p++;
      }
      if (p + 1 >= length) {
         break;   /* unterminated: the table ends inside it */
      }
      pos = p + 2;
   }

   if (found) {
      if (!smbiosFoundLogged.exchange(true)) {
         Log_Message("UUID: SMBIOS UUID is reported as '%s'.\n", out);
      }
   } else if (!smbiosMissingLogged.exchange(true)) {
      Log_Message("UUID: SMBIOS UUID could not be located.\n");
   }
   return found;
}

bool
UuidFindSmbiosUuidInRawTable(const uint8_t *raw, size_t bytes, char *out)
{
   size_t length = 0;
   if (bytes >= RAW_SMBIOS_HEADER) {
      length = uint32_t{raw[4]} | (uint32_t{raw[5]} << 8) | (uint32_t{raw[6]} << 16) |
               (uint32_t{raw[7]} << 24);
      /* The header's length is the table's word; the bytes read are the limit. */
      if (length > bytes - RAW_SMBIOS_HEADER) {
         length = bytes - RAW_SMBIOS_HEADER;
      }
   }
   static const uint8_t none[1] = {0};
   return UuidFindSmbiosUuid(length != 0 ? raw + RAW_SMBIOS_HEADER : none, length, out);
}

bool
UuidParseCanonical(const char *text, uint8_t out[16])
{
   unsigned long data1, data2, data3;
   unsigned int rest[8];

   if (text == nullptr || strlen(text) < 36) {
      return false;
   }
   /* Read wide and checked: sscanf would wrap an oversized group silently. */
   if (sscanf(text, "%lx-%lx-%lx", &data1, &data2, &data3) != 3 || data1 > 0xFFFFFFFFul ||
       data2 > 0xFFFFul || data3 > 0xFFFFul) {
      return false;
   }
   if (sscanf(text + 18, "-%2x%2x-%2x%2x%2x%2x%2x%2x", &rest[0], &rest[1], &rest[2], &rest[3],
              &rest[4], &rest[5], &rest[6], &rest[7]) != 8) {
      return false;
   }
   for (int k = 0; k < 4; k++) {
      out[k] = static_cast<uint8_t>(data1 >> (8 * k));
   }
   out[4] = static_cast<uint8_t>(data2);
   out[5] = static_cast<uint8_t>(data2 >> 8);
   out[6] = static_cast<uint8_t>(data3);
   out[7] = static_cast<uint8_t>(data3 >> 8);
   for (int k = 0; k < 8; k++) {
      if (rest[k] > 255) {
         return false;
      }
      out[8 + k] = static_cast<uint8_t>(rest[k]);
   }
   return true;
}

const char *
Uuid_GetHostUuid(void)
{
   if (hostUuidFilled.load(std::memory_order_acquire)) {
      return hostUuid;
   }
   std::lock_guard<std::mutex> guard(uuidLock);
   if (hostUuidFilled.load(std::memory_order_relaxed)) {
      return hostUuid;
   }

   if (UuidReadRegistry(hostUuid)) {
      hostUuidFilled.store(true, std::memory_order_release);
      return hostUuid;
   }

   char *found = UuidFromFirmware();
   if (found == nullptr) {
      found = UuidFromWmi();
   }
   if (found == nullptr) {
      Log_Message("UUID: Failed to obtain host UUID\n");
      hostUuid[0] = '\0';
      return Hostinfo_GetMachineGuid();
   }

   uint8_t bytes[16];
   if (UuidParseCanonical(found, bytes)) {
      UuidFormatHostInto(bytes, hostUuid);
   } else {
      snprintf(hostUuid, sizeof hostUuid, "%.47s", found);
   }
   free(found);
   hostUuidFilled.store(true, std::memory_order_release);
   UuidWriteRegistry(hostUuid);
   return hostUuid;
}

char *
Uuid_GetHostUuidCopy(void)
{
   const char *uuid = Uuid_GetHostUuid();
   return uuid == nullptr ? nullptr : strdup(uuid);
}

char *
Uuid_FormatHost(const uint8_t bytes[16])
{
   char *text = static_cast<char *>(malloc(UUID_HOST_TEXT_SIZE));
   if (text != nullptr) {
      UuidFormatHostInto(bytes, text);
   }
   return text;
}

char *
UUID_FormatCanonical(const char *hostText, char *buf, size_t size)
{
   uint8_t b[16];

   if (!UUID_Parse(b, hostText)) {
      return nullptr;
   }
   int n = snprintf(buf, size,
                    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                    b[12], b[13], b[14], b[15]);
   if (n < 0 || static_cast<size_t>(n) >= size) {
      if (size != 0) {
         buf[0] = '\0';
      }
      return nullptr;
   }
   return buf;
}

const char *
Hostinfo_GetMachineGuid(void)
{
   if (machineGuidFilled.load(std::memory_order_acquire)) {
      return machineGuid;
   }
   std::lock_guard<std::mutex> guard(machineGuidLock);
   if (machineGuidFilled.load(std::memory_order_relaxed)) {
      return machineGuid;
   }

   bool ok = UuidQueryMachineString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                    machineGuid, MACHINE_GUID_SIZE);
   if (!ok) {
      /* No value written at installation: the machine's own id stands in. */
      char *id = PlatFirmware_GetMachineGuid();
      snprintf(machineGuid, sizeof machineGuid, "%.46s", id != nullptr ? id : "");
      free(id);
   }
   machineGuidFilled.store(true, std::memory_order_release);
   return machineGuid;
}

void
CreateRandomUnstylizedString(int32_t length, uint8_t *out)
{
   if (length < 20) {
      Panic("%s: incorrect length %d\n", "CreateRandomUnstylizedString", length);
   }
   const char *host = Uuid_GetHostUuid();
   size_t hostLength = strlen(host);
   std::vector<uint8_t> input(hostLength + 8 + 16);
   memcpy(input.data(), host, hostLength);
   uint64_t now = static_cast<uint64_t>(Hostinfo_GetTimeOfDayUs());
   for (int k = 0; k < 8; k++) {
      input[hostLength + k] = static_cast<uint8_t>(now >> (8 * k));
   }
   if (!Random_Crypto(16, input.data() + hostLength + 8)) {
      Panic("%s: Random_Crypto failure!\n", "CreateRandomUnstylizedString");
   }
   UuidSha1(input.data(), input.size(), out);
}

char *
UUID_CreateRandom(void)
{
   uint8_t bytes[20];

   CreateRandomUnstylizedString(sizeof bytes, bytes);
   bytes[0] = 0x52;
   return Uuid_FormatHost(bytes);
}

void
UuidResetProcessState(void)
{
   std::lock_guard<std::mutex> guard(uuidLock);
   std::lock_guard<std::mutex> guidGuard(machineGuidLock);
   hostUuidFilled.store(false);
   hostUuid[0] = '\0';
   machineGuidFilled.store(false);
   machineGuid[0] = '\0';
   smbiosFoundLogged.store(false);
   smbiosMissingLogged.store(false);
}

char *
UUID_Create(const char *path, int scheme)
{
   if (path == nullptr || scheme < 0 || scheme > 3) {
      Log_Message("UUID: no location UUID of scheme %d.\n", scheme);
      return nullptr;
   }
   std::string input = scheme == 3 ? "3\n" : "";   // keeps scheme 3 apart from scheme 0
   if (scheme == 0 || scheme == 3) {
      input = Uuid_GetHostUuid();
      input += '\n';
   }
   if (scheme == 3 && path[0] != '/') {
      char *absolute = realpath(path, nullptr);
      input += absolute != nullptr ? absolute : path;
      free(absolute);
   } else if (scheme == 2) {
      for (const char *p = path; *p != '\0'; p++) {
         input += (char)tolower((unsigned char)*p);
      }
   } else {
      input += path;
   }
   uint8_t digest[20];
   UuidSha1(input.data(), input.size(), digest);
   return Uuid_FormatHost(digest);
}
