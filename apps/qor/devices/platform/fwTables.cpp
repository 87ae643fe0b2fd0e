/*
 * fwTables.cpp --
 *
 *    The SMBIOS and DSDT fix-ups of the guest firmware's tables (contract
 *    in fwTables.h).
 */
#include "qor/devices/platform/fwTables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/byteOrder.h"
#include "misc/panic.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/disk/diskSlots.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/qorRunState.h"
#include "qor/vmUuid/vmUuid.h"
#include "uuid/uuid.h"

namespace {

uint16_t stream = REPLAYLOG_NO_STREAM;
FwTablesDiskValueFn diskValue = nullptr;

enum : uint32_t {
   SMBIOS_SYSTEM = 1,
   SMBIOS_ENCLOSURE = 3,
   FIELD_MANUFACTURER = 4,
   FIELD_PRODUCT = 5,
   FIELD_SERIAL = 7,
   FIELD_ASSET_TAG = 8,
   HOST_FIRMWARE_START = 0xF0000,
   HOST_FIRMWARE_LENGTH = 0x10000,
};

uint8_t
Sum(const uint8_t *p, size_t n)
{
   uint8_t s = 0;
   for (size_t i = 0; i < n; i++) {
      s = (uint8_t)(s + p[i]);
   }
   return s;
}

/* The end of the string set of the structure at s (just past its double NUL), 0 when malformed. */
uint32_t
StructureEnd(const uint8_t *t, uint32_t length, uint32_t s)
{
   uint32_t j = s + t[s + 1];
   while (j + 1 < length) {
      if (t[j] == 0 && t[j + 1] == 0) {
         return j + 2;
      }
      j++;
   }
   return 0;
}

void
SetSerial(uint8_t *table, uint32_t *length, uint32_t capacity)
{
   int32_t s = Smbios_FindStructure(table, *length, SMBIOS_SYSTEM);
   uint8_t uuid[16];
   if (!VmUuid_Get(uuid)) {
      Log_Message("SMBIOS: the machine has no UUID; no serial number.\n");
      return;
   }
   char serial[FWTABLES_SERIAL_SIZE];
   if (Config_GetBoolGuestDefault(Main_GetVMMain(), FWTABLES_SETTING_BASE64, false)) {
      char text[32];
      if (!Base64_Encode(uuid, sizeof uuid, text, sizeof text, nullptr)) {
         Log_Message("SMBIOS: the UUID could not be encoded.\n");
         return;
      }
      size_t n = strlen(text);
      while (n > 0 && text[n - 1] == '=') {
         text[--n] = '\0';
      }
      snprintf(serial, sizeof serial, FWTABLES_SERIAL_FORMAT_BASE64, text);
   } else {
      char *text = Uuid_FormatHost(uuid);
      if (text == nullptr) {
         Log_Message("SMBIOS: the UUID could not be formatted.\n");
         return;
      }
      snprintf(serial, sizeof serial, FWTABLES_SERIAL_FORMAT, text);
      free(text);
   }
   if (!Smbios_SetString(table, length, capacity, (uint32_t)s, FIELD_SERIAL, serial)) {
      Log_Message("SMBIOS: the serial number could not be set.\n");
   }
}

/* The host firmware's own table (the SMBIOS 2 entry point in 0xF0000-0xFFFFF): false when none. */
bool
ReadHostTable(std::vector<uint8_t> *out)
{
   std::vector<uint8_t> area(HOST_FIRMWARE_LENGTH);
   if (!GuestMem_ReadPhys(HOST_FIRMWARE_LENGTH, HOST_FIRMWARE_START, 0, area.data())) {
      Log_Message("SMBIOS: guest memory at 0x%x cannot be read.\n", HOST_FIRMWARE_START);
      return false;
   }
   for (uint32_t i = 0; i + 31 <= HOST_FIRMWARE_LENGTH; i++) {
      const uint8_t *e = area.data() + i;
      if (memcmp(e, "_SM_", 4) != 0) {
         continue;
      }
      uint32_t n = e[5];
      if (i + n > HOST_FIRMWARE_LENGTH || (n != 0 && Sum(e, n) != 0)) {
         continue;
      }
      if (memcmp(e + 16, "_DMI_", 5) != 0 || Sum(e + 16, 15) != 0) {
         continue;
      }
      uint32_t tableLength = (uint32_t)(e[22] | e[23] << 8);
      uint32_t address = ByteOrder_GetLE32(e + 24);
      out->assign(tableLength, 0);
      if (tableLength == 0 || !GuestMem_ReadPhys(tableLength, address, 0, out->data())) {
         Log_Message("SMBIOS: the host table at 0x%x (%u bytes) cannot be read.\n", address,
                     tableLength);
         return false;
      }
      return true;
   }
   Log_Message("SMBIOS: no entry point in the host firmware.\n");
   return false;
}

void
ReflectHost(uint8_t *table, uint32_t *length, uint32_t capacity)
{
   std::vector<uint8_t> host;
   if (!ReadHostTable(&host)) {
      return;
   }
   uint32_t hostLength = (uint32_t)host.size();
   int32_t hs = Smbios_FindStructure(host.data(), hostLength, SMBIOS_SYSTEM);
   for (uint32_t field : {FIELD_MANUFACTURER, FIELD_PRODUCT}) {
      std::string text;
      if (hs >= 0 && field < host[hs + 1]) {
         int32_t p = Smbios_FindString(host.data(), hostLength, (uint32_t)hs, host[hs + field]);
         if (p >= 0) {
            text = reinterpret_cast<const char *>(host.data() + p);
         }
      }
      int32_t s = Smbios_FindStructure(table, *length, SMBIOS_SYSTEM);
      if (s < 0 || !Smbios_SetString(table, length, capacity, (uint32_t)s, field,
                                     text.empty() ? nullptr : text.c_str())) {
         Log_Message("SMBIOS: the host's string %u could not be set.\n", field);
      }
   }
}

/* The mapped 36-byte-or-longer ACPI table at address with signature; NULL when refused. */
uint8_t *
FwTables_MapTable(uint32_t address, const char *signature, bool write, uint32_t *length,
                  GuestMemMapping **handle)
{
   GuestMemMapping *h = nullptr;
   const uint8_t *header = static_cast<const uint8_t *>(
      GuestMem_Map(address, 0, 36, 0, GUESTMEM_ACCESS_READ, &h));
   if (GuestMem_MapFailed(header)) {
      Log_Message("ACPI: the %s header at 0x%x cannot be mapped.\n", signature, address);
      return nullptr;
   }
   uint32_t n = ByteOrder_GetLE32(header + 4);
   GuestMem_Unmap(&h);
   if (n == 0 || n > FWTABLES_MAX_ACPI_TABLE) {
      Log_Warning("ACPI: %s at 0x%x has a length of %u.\n", signature, address, n);
      return nullptr;
   }
   uint8_t *t = static_cast<uint8_t *>(GuestMem_Map(
      address, 0, n, 0, GUESTMEM_ACCESS_READ | (write ? GUESTMEM_ACCESS_WRITE : 0), &h));
   if (GuestMem_MapFailed(t)) {
      Log_Message("ACPI: %s at 0x%x (%u bytes) cannot be mapped.\n", signature, address, n);
      return nullptr;
   }
   if (n < 36 || memcmp(t, signature, 4) != 0 || Sum(t, n) != 0) {
      Log_Message("ACPI: the table at 0x%x is no valid %s.\n", address, signature);
      GuestMem_Unmap(&h);
      return nullptr;
   }
   *length = n;
   *handle = h;
   return t;
}

uint32_t
FindRsdt(bool *found)
{
   *found = false;
   for (uint32_t a = 0xE0000; a < 0x100000; a += 16) {
      GuestMemMapping *h = nullptr;
      const uint8_t *p =
         static_cast<const uint8_t *>(GuestMem_Map(a, 0, 20, 0, GUESTMEM_ACCESS_READ, &h));
      if (GuestMem_MapFailed(p)) {
         continue;
      }
      bool valid = AcpiRsdp_IsValid(p);
      uint32_t rsdt = valid ? ByteOrder_GetLE32(p + 16) : 0;
      GuestMem_Unmap(&h);
      if (valid) {
         *found = true;
         return rsdt;
      }
   }
   return 0;
}

}  // namespace

/* ---- SMBIOS ---- */

int32_t
Smbios_FindStructure(const uint8_t *t, uint32_t length, uint8_t type)
{
   uint32_t off = 0;
   while (off + 4 <= length) {
      if (t[off + 1] < 4) {
         return -1;
      }
      uint32_t end = StructureEnd(t, length, off);
      if (end == 0) {
         return -1;
      }
      if (t[off] == type) {
         return (int32_t)off;
      }
      off = end;
   }
   return -1;
}

int32_t
Smbios_FindString(const uint8_t *t, uint32_t length, uint32_t s, uint32_t n)
{
   if (n == 0 || s + 1 >= length) {
      return -1;
   }
   uint32_t p = s + t[s + 1];
   for (uint32_t count = 1;; count++) {
      if (p >= length || t[p] == 0) {
         return -1;
      }
      uint32_t q = p;
      while (q < length && t[q] != 0) {
         q++;
      }
      if (q + 1 >= length) {
         return -1;
      }
      if (count == n) {
         return (int32_t)p;
      }
      p = q + 1;
   }
}

bool
Smbios_SetString(uint8_t *t, uint32_t *length, uint32_t capacity, uint32_t s, uint32_t field,
                 const char *text)
{
   uint32_t L = *length;
   if (s + 1 >= L || field >= t[s + 1] || s + field >= L) {
      Log_Warning("SMBIOS: field %u is outside the structure at %u.\n", field, s);
      return false;
   }
   if (text == nullptr || text[0] == '\0') {
      t[s + field] = 0;
      return true;
   }
   uint32_t x = (uint32_t)strlen(text);
   uint32_t n = t[s + field];
   if (n != 0) {
      int32_t p = Smbios_FindString(t, L, s, n);
      if (p < 0) {
         Log_Warning("SMBIOS: string %u of the structure at %u does not exist.\n", n, s);
         return false;
      }
      uint32_t old = (uint32_t)strlen(reinterpret_cast<const char *>(t + p));
      if (old != x) {
         uint64_t grown = (uint64_t)L - old + x;
         if (grown > capacity) {
            return false;
         }
         memmove(t + p + x, t + p + old, L - (p + old));
         L = (uint32_t)grown;
      }
      memcpy(t + p, text, x);
      *length = L;
      return true;
   }
   uint32_t p = s + t[s + 1];
   uint32_t k = 0;
   while (true) {
      if (p >= L) {
         Log_Warning("SMBIOS: the strings of the structure at %u run to the end.\n", s);
         return false;
      }
      if (t[p] == 0) {
         break;
      }
      while (p < L && t[p] != 0) {
         p++;
      }
      if (p >= L) {
         Log_Warning("SMBIOS: the strings of the structure at %u run to the end.\n", s);
         return false;
      }
      k++;
      p++;
   }
   if (k == 0 && p + 1 >= L) {
      Log_Warning("SMBIOS: the strings of the structure at %u run to the end.\n", s);
      return false;
   }
   uint32_t grow = k >= 1 ? x + 1 : x;
   if ((uint64_t)L + grow > capacity || k + 1 > 255) {
      return false;
   }
   memmove(t + p + grow, t + p, L - p);
   memcpy(t + p, text, x);
   if (k >= 1) {
      t[p + x] = 0;
   }
   *length = L + grow;
   t[s + field] = (uint8_t)(k + 1);
   return true;
}

uint32_t
Smbios_Patch(uint8_t *table, uint32_t length, uint32_t capacity)
{
   if (Smbios_FindStructure(table, length, SMBIOS_SYSTEM) < 0) {
      Log_Message("SMBIOS: the table has no system information.\n");
      return length;
   }
   SetSerial(table, &length, capacity);
   int32_t e = Smbios_FindStructure(table, length, SMBIOS_ENCLOSURE);
   if (e < 0) {
      Log_Message("SMBIOS: the table has no system enclosure.\n");
      return length;
   }
   char *tag = Config_GetString(nullptr, "%s", FWTABLES_SETTING_ASSET_TAG);
   if (tag != nullptr &&
       !Smbios_SetString(table, &length, capacity, (uint32_t)e, FIELD_ASSET_TAG, tag)) {
      Log_Message("SMBIOS: the asset tag could not be set.\n");
   }
   free(tag);
   if (Config_GetBool(false, "%s", FWTABLES_SETTING_REFLECT_HOST)) {
      ReflectHost(table, &length, capacity);
   }
   return length;
}

uint32_t
FwTables_SmbiosCommand(void *)
{
   uint32_t eax = GuestReg_Get(GUESTREG_EAX);
   if (!GuestChan_CheckCaller()) {
      return 0xFFFFFFFFu;
   }
   uint32_t ebx = GuestReg_Get(GUESTREG_EBX);
   uint32_t address = GuestReg_Get(GUESTREG_EDI);
   uint32_t capacity = ebx >> 16;
   uint32_t length = ebx & 0xFFFF;
   uint16_t carried = (uint16_t)GuestReg_Get(GUESTREG_ESI);
   if (capacity < length) {
      Log_Warning("SMBIOS: a buffer of %u bytes holds a table of %u.\n", capacity, length);
      return eax;
   }
   GuestMemMapping *h = nullptr;
   uint8_t *table = static_cast<uint8_t *>(GuestMem_Map(
      address, 0, capacity, 0, GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &h));
   if (GuestMem_MapFailed(table)) {
      Log_Message("SMBIOS: the buffer of %u bytes at 0x%x cannot be mapped.\n", capacity,
                  address);
      return eax;
   }
   if (!ReplayLog_IsReplaying()) {
      length = Smbios_Patch(table, length, capacity);
   }
   if (ReplayLog_IsRecording()) {
      ReplayLog_Begin();
      uint8_t *entry = ReplayLog_Entry(stream, FWTABLES_ENTRY_HEADER + length, 0);
      if (entry != nullptr) {
         uint16_t l16 = (uint16_t)length;
         memcpy(entry + REPLAYLOG_HEADER, &l16, 2);
         memcpy(entry + REPLAYLOG_HEADER + 2, &carried, 2);
         memcpy(entry + FWTABLES_ENTRY_HEADER, table, length);
         ReplayLog_EndEntry(entry, 0);
      }
   } else if (ReplayLog_IsReplaying()) {
      ReplayLog_Begin();
      size_t size = 0;
      const uint8_t *entry = ReplayLog_NextEntry(stream, &size);
      if (entry == nullptr || size < FWTABLES_ENTRY_HEADER) {
         Panic("SMBIOS: no replayed table.\n");
      }
      uint16_t l16;
      memcpy(&l16, entry + REPLAYLOG_HEADER, 2);
      if (l16 > capacity || size != FWTABLES_ENTRY_HEADER + (size_t)l16) {
         Panic("SMBIOS: a replayed table of %u bytes in an entry of %zu for a buffer of %u.\n",
               l16, size, capacity);
      }
      length = l16;
      memcpy(&carried, entry + REPLAYLOG_HEADER + 2, 2);
      memcpy(table, entry + FWTABLES_ENTRY_HEADER, length);
   }
   GuestReg_Set(GUESTREG_EBX, length);
   GuestReg_Set(GUESTREG_ESI, carried);
   GuestMem_Unmap(&h);
   GuestMem_Invalidate(0, 0xC0000, 0, 0x3FFFF);
   return eax;
}

/* ---- ACPI ---- */

bool
AcpiRsdp_IsValid(const uint8_t *bytes)
{
   return memcmp(bytes, "RSD PTR ", 8) == 0 && Sum(bytes, 20) == 0;
}

bool
FwTables_PatchDsdt(void)
{
   bool found = false;
   uint32_t rsdtAddress = FindRsdt(&found);
   if (!found) {
      return false;
   }
   GuestMemMapping *h = nullptr;
   uint32_t n = 0;
   uint8_t *rsdt = FwTables_MapTable(rsdtAddress, "RSDT", false, &n, &h);
   if (rsdt == nullptr) {
      return false;
   }
   uint32_t fadtAddress = n >= 40 ? ByteOrder_GetLE32(rsdt + 36) : 0;
   GuestMem_Unmap(&h);
   uint8_t *fadt = fadtAddress != 0 ? FwTables_MapTable(fadtAddress, "FACP", false, &n, &h) : nullptr;
   if (fadt == nullptr) {
      return false;
   }
   uint32_t dsdtAddress = n >= 44 ? ByteOrder_GetLE32(fadt + 40) : 0;
   GuestMem_Unmap(&h);
   uint8_t *dsdt = dsdtAddress != 0 ? FwTables_MapTable(dsdtAddress, "DSDT", true, &n, &h) : nullptr;
   if (dsdt == nullptr) {
      return false;
   }
   bool renamed = false;
   for (uint32_t i = 36; i + 3 <= n; i++) {
      if (memcmp(dsdt + i, "_S1", 3) == 0) {
         memcpy(dsdt + i, FWTABLES_S1_REPLACEMENT, 3);
         dsdt[9] = (uint8_t)(dsdt[9] - Sum(dsdt, n));
         renamed = true;
         break;
      }
   }
   GuestMem_Unmap(&h);
   return renamed;
}

FwTablesDiskValueFn
FwTables_SetDiskValueSource(FwTablesDiskValueFn fn)
{
   FwTablesDiskValueFn old = diskValue;
   diskValue = fn;
   return old;
}

uint32_t
FwTables_AcpiCommand(void *)
{
   uint32_t eax = GuestReg_Get(GUESTREG_EAX);
   int32_t value = diskValue != nullptr ? diskValue() : Disk_GetMaxToolsVersion();
   if (value >= 1 && value <= FWTABLES_MAX_DISK_VALUE && GuestChan_CheckCaller()) {
      (void)FwTables_PatchDsdt();
   }
   return eax;
}

bool
FwTables_Create(void)
{
   stream = ReplayLog_OpenStream(FWTABLES_STREAM_NAME);
   GuestChan_RegisterCmd(FWTABLES_SMBIOS_CMD, nullptr, FwTables_SmbiosCommand, nullptr,
                         Main_GetPollLock(), GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterCmd(FWTABLES_ACPI_CMD, nullptr, FwTables_AcpiCommand, nullptr,
                         Main_GetPollLock(), GUESTCHAN_FLAG_MASK);
   return true;
}

void
FwTables_Remove(void)
{
   for (int cmd : {FWTABLES_SMBIOS_CMD, FWTABLES_ACPI_CMD}) {
      if (GuestChan_IsRegistered(cmd)) {
         GuestChan_UnregisterCmd(cmd);
      }
   }
   stream = REPLAYLOG_NO_STREAM;
}
