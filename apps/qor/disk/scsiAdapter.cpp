/*
 * scsiAdapter.cpp --
 *
 *    The SCSI adapter table, disk hot add and hot remove with their guest
 *    events, the power-on check of what the guest can use, world wide
 *    names and the firmware's device table (contract in scsiAdapter.h).
 */
#include "qor/disk/scsiAdapter.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/guestOS.h"
#include "misc/panic.h"
#include "misc/textUtil.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/eventQueue.h"
#include "qor/deviceCore/guestCpu.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/scsiAdapterConsts.h"
#include "qor/guestos/guestOS.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/vmUuid/vmUuid.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

ScsiAdapter *adapters[SCSI_ADAPTERS];

void
TargetName(int index, int target, char (&name)[24])
{
   snprintf(name, sizeof name, SCSI_TARGET_NAME_FMT, index, target);
}

bool
TargetPresent(int index, int target)
{
   return Config_GetBool(false, SCSI_TARGET_PRESENT_FMT, index, target);
}

/* ---- the firmware table's bounded accesses ---- */

struct Image {
   uint8_t *base;
   size_t length;

   bool Fits(size_t offset, size_t n) const { return offset <= length && n <= length - offset; }
   bool Read16(size_t offset, uint16_t *v) const
   {
      if (!Fits(offset, 2)) {
         return false;
      }
      *v = (uint16_t)(base[offset] | base[offset + 1] << 8);
      return true;
   }
   bool Write16(size_t offset, uint16_t v)
   {
      if (!Fits(offset, 2)) {
         return false;
      }
      base[offset] = (uint8_t)v;
      base[offset + 1] = (uint8_t)(v >> 8);
      return true;
   }
   bool Write32(size_t offset, uint32_t v)
   {
      if (!Fits(offset, 4)) {
         return false;
      }
      for (int i = 0; i < 4; i++) {
         base[offset + (size_t)i] = (uint8_t)(v >> (8 * i));
      }
      return true;
   }
};

enum {
   SCSI_CODE_SEGMENT = 1,   /* the code segment in the core's numbering */
   HDR_VECTOR_ADD = 0x0C,
   HDR_SIZE_TABLE = 0x0E,
   HDR_GEOMETRY_TABLE = 0x10,
   HDR_ORDER = 0x14,
   HDR_FIRST_ENTRY = 0x1A,
   HDR_LENGTH = 0x1C,
   ENTRY_SIZE = 32,
   ENTRY_NEXT = 6,
   ENTRY_CHECKSUM = 9,
   ENTRY_NAME = 16,
   ENTRY_TYPE = 18,
   ENTRY_NUMBER = 19,
   ENTRY_VECTOR = 22,
   ENTRY_NAME_MAX = 64,
};

/* Sets byte 9 of the 32-byte entry at place so that the entry sums to 0 (modulo 256). */
void
Checksum(Image &image, size_t place)
{
   uint8_t sum = 0;
   image.base[place + ENTRY_CHECKSUM] = 0;
   for (size_t i = 0; i < ENTRY_SIZE; i++) {
      sum = (uint8_t)(sum + image.base[place + i]);
   }
   image.base[place + ENTRY_CHECKSUM] = (uint8_t)(0x100 - sum);
}

/* The smallest power of two above value, from 8, at most 0x8000. */
uint16_t
PowerAbove(uint32_t value)
{
   uint32_t p = 8;
   while (p <= value && p < 0x8000) {
      p *= 2;
   }
   return (uint16_t)p;
}

/* The registered adapter of a hot-plug request, or NULL (logged). */
ScsiAdapter *
HotPlugAdapter(int index, int target, const char *what)
{
   if (index < 0 || index >= SCSI_ADAPTERS) {
      Log_Message("SCSI: no adapter %d can %s a disk.\n", index, what);
      return nullptr;
   }
   if (target < 0 || target >= SCSI_TARGETS) {
      Log_Message("SCSI: adapter %d has no target %d.\n", index, target);
      return nullptr;
   }
   if (adapters[index] == nullptr) {
      Log_Message("SCSI: adapter %d is not there.\n", index);
   }
   return adapters[index];
}

}  // namespace

int
ScsiAdapter_Register(ScsiAdapter *adapter)
{
   ASSERT(adapter != nullptr && adapter->index >= 0 && adapter->index < SCSI_ADAPTERS);
   ASSERT(adapters[adapter->index] == nullptr);
   adapter->forEachDevice = ScsiAdapter_ForEachDevice;
   adapters[adapter->index] = adapter;
   return adapter->index;
}

void
ScsiAdapter_Unregister(ScsiAdapter *adapter)
{
   ASSERT(adapter != nullptr && adapter->index >= 0 && adapter->index < SCSI_ADAPTERS);
   if (adapters[adapter->index] == adapter) {
      adapters[adapter->index] = nullptr;
   }
}

ScsiAdapter *
ScsiAdapter_Get(int index)
{
   ASSERT(index >= 0 && index < SCSI_ADAPTERS);
   return adapters[index];
}

bool
ScsiAdapter_Exists(int index)
{
   return index >= 0 && index < SCSI_ADAPTERS && adapters[index] != nullptr;
}

void
ScsiAdapter_ForEachDevice(ScsiDeviceFn fn, void *data, ScsiAdapter *adapter)
{
   for (ScsiTarget *t : adapter->targets) {
      if (t != nullptr && t->desc != nullptr) {
         fn(data, t->desc);
      }
   }
}

int
ScsiAdapter_Kind(int index)
{
   switch (Disk_GetScsiAdapterKind(index)) {
   case SCSI_KIND_BUSLOGIC:
      return SCSI_KIND_BUSLOGIC;
   case SCSI_KIND_LSILOGIC:
      return SCSI_KIND_LSILOGIC;
   case SCSI_KIND_OTHER:
      return SCSI_KIND_OTHER;
   default:
      return SCSI_KIND_UNKNOWN;
   }
}

bool
ScsiAdapter_PostEvent(int index, int target, int kind)
{
   ASSERT(index >= 0 && index < SCSI_ADAPTERS);
   ScsiAdapter *adapter = adapters[index];
   int adapterKind = ScsiAdapter_Kind(index);
   if (adapter == nullptr || (adapter->refusesGuestEvents && adapterKind == SCSI_KIND_BUSLOGIC) ||
       adapterKind == SCSI_KIND_OTHER) {
      return false;
   }
   uint8_t event[SCSI_EVENT_SIZE] = {};
   uint32_t words[3] = {(uint32_t)target, 0, (uint32_t)kind};
   for (int w = 0; w < 3; w++) {
      for (int b = 0; b < 4; b++) {
         event[4 * w + b] = (uint8_t)(words[w] >> (8 * b));
      }
   }
   (void)EventQueue_Post(adapter->eventQueue, SCSI_EVENT_TYPE, event, sizeof event, 0);
   return true;
}

ScsiTarget *
ScsiAdapter_AttachDisk(ScsiAdapter *adapter, int target)
{
   if (target < 0 || target >= SCSI_TARGETS || !TargetPresent(adapter->index, target)) {
      return nullptr;
   }
   if (target == SCSI_ADAPTER_OWN_TARGET) {
      Msg_Append(SCSI_MSG_OWN_TARGET, target, adapter->index);
      return nullptr;
   }
   char *path = Config_GetString(nullptr, SCSI_TARGET_FILE_FMT, adapter->index, target);
   ScsiTarget *device = adapter->bus != nullptr && adapter->bus->attachTarget != nullptr
                           ? adapter->bus->attachTarget(adapter->busContext, target,
                                                         path != nullptr ? path : "")
                           : nullptr;
   free(path);
   if (device != nullptr) {
      adapter->targets[target] = device;
      if (adapter->bus->enterTarget != nullptr) {
         adapter->bus->enterTarget(adapter->busContext, target, device);
      }
   }
   return device;
}

bool
ScsiAdapter_DetachDisk(ScsiAdapter *adapter, int target)
{
   if (target == SCSI_ADAPTER_OWN_TARGET || target < 0 || target >= SCSI_TARGETS ||
       !TargetPresent(adapter->index, target) || adapter->targets[target] == nullptr) {
      return false;
   }
   ScsiTarget *device = adapter->targets[target];
   DeviceDesc *desc = device->desc;
   HotPlugDoneFn done = device->removalDone;
   void *data = device->removalData;
   char name[24];
   TargetName(adapter->index, target, name);
   if (adapter->bus != nullptr && adapter->bus->detachTarget != nullptr) {
      adapter->bus->detachTarget(adapter, target);   /* the record is the emulation's */
   }
   adapter->targets[target] = nullptr;
   if (desc != nullptr) {
      Device_Unlink(desc);
   }
   Config_SetBool(false, SCSI_TARGET_PRESENT_FMT, adapter->index, target);
   (void)Config_Write();
   VmVmdb_PublishConfig();
   HotPlug_NoteDeviceEvent(name, false);
   if (done != nullptr) {
      done(HOTPLUG_OK, data);
   }
   return true;
}

bool
ScsiAdapter_HotAdd(int index, int target)
{
   ScsiAdapter *adapter = HotPlugAdapter(index, target, "take");
   if (adapter == nullptr) {
      return false;
   }
   if (ScsiAdapter_AttachDisk(adapter, target) == nullptr) {
      Log_Message("SCSI: the disk of target %d of adapter %d was not attached.\n", target, index);
      return false;
   }
   char name[24];
   TargetName(index, target, name);
   Device_Activate(Device_FindByName(name));
   (void)ScsiAdapter_PostEvent(index, target, SCSI_EVENT_ADDED);
   return true;
}

bool
ScsiAdapter_HotRemove(int index, int target, HotPlugDoneFn done, void *data)
{
   ScsiAdapter *adapter = HotPlugAdapter(index, target, "remove");
   if (adapter == nullptr) {
      return false;
   }
   ScsiTarget *device = adapter->targets[target];
   if (device == nullptr) {
      Log_Message("SCSI: target %d of adapter %d has no disk.\n", target, index);
      return false;
   }
   if (device->removalPending) {
      Log_Message("SCSI: the disk of target %d of adapter %d is being removed already.\n",
                  target, index);
      return false;
   }
   device->removalPending = 1;
   device->removalDone = done;
   device->removalData = data;
   if (ScsiAdapter_PostEvent(index, target, SCSI_EVENT_REMOVING)) {
      return true;   /* the adapter detaches once the guest let the disk go */
   }
   if (!ScsiAdapter_DetachDisk(adapter, target)) {
      device->removalPending = 0;
      device->removalDone = nullptr;
      device->removalData = nullptr;
      Log_Message("SCSI: the disk of target %d of adapter %d cannot be detached.\n", target,
                  index);
      return false;
   }
   return true;
}

bool
ScsiAdapter_CheckGuestSupport(void)
{
   bool lsiSeen = false, busLogicSeen = false;
   int disks = 0;
   for (int a = 0; a < 4; a++) {
      bool present = Config_GetBool(false, SCSI_PRESENT_FMT, a);
      if (present) {
         int kind = ScsiAdapter_Kind(a);
         busLogicSeen = busLogicSeen || kind == SCSI_KIND_BUSLOGIC;
         lsiSeen = lsiSeen || kind == SCSI_KIND_LSILOGIC;
      }
      for (int t = 0; t < SCSI_TARGETS; t++) {
         if (!TargetPresent(a, t)) {
            continue;
         }
         if (present) {
            disks++;
         } else if (Msg_Hint(0, MSG_HINT_OKCANCEL, SCSI_MSG_ABSENT_ADAPTER, t, a) == 1) {
            return false;
         }
      }
   }
   if (disks == 0) {
      return true;
   }
   VMMain *vm = Main_GetVMMain();
   char *guest = Config_GetString("", "guestOS");
   int number = GuestOS_GetNumber(guest);
   int id = number < 0 ? -1 : (number >= 0x5000 ? number : 0x5000 + number);
   bool ok = true;
   if (lsiSeen && Config_GetBoolGuestDefault(vm, SCSI_GUEST_LSI_HINT_SETTING, false) &&
       Msg_Hint(0, MSG_HINT_OKCANCEL, SCSI_MSG_LSI_DRIVER, guest, SCSI_PRODUCT_NAME) == 1) {
      ok = false;
   }
   if (ok && busLogicSeen) {
      if (Config_GetBoolGuestDefault(vm, SCSI_GUEST_BUSLOGIC_HINT_SETTING, false) &&
          Msg_Hint(0, MSG_HINT_OKCANCEL, SCSI_MSG_BUSLOGIC_DRIVER, guest, SCSI_PRODUCT_NAME,
                   SCSI_DRIVER_PATH_TEXT) == 1) {
         ok = false;
      } else if (id == 0x5003 && Msg_Hint(0, MSG_HINT_OKCANCEL, SCSI_MSG_BUSLOGIC_5003) == 1) {
         ok = false;
      } else if (id == 0x5004 && Msg_Hint(0, MSG_HINT_OKCANCEL, SCSI_MSG_BUSLOGIC_5004) == 1) {
         ok = false;
      }
   }
   free(guest);
   return ok;
}

const char *
ScsiAdapter_TypeText(int index)
{
   return ScsiAdapter_Kind(index) == SCSI_KIND_LSILOGIC &&
                Config_GetLong(1, SCSI_TYPE_LEVEL_FMT, index) < 5
             ? SCSI_TYPE_TEXT_PARALLEL
             : SCSI_TYPE_TEXT_OTHER;
}

/* ---- world wide names ---- */

bool
ScsiAdapter_ParseWwn(const char *text, uint8_t out[8])
{
   if (text == nullptr || strlen(text) != SCSI_WWN_TEXT_LENGTH) {
      return false;
   }
   for (int i = 0; i < 8; i++) {
      char pair[3] = {text[3 * i], text[3 * i + 1], '\0'};
      if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1])) {
         return false;
      }
      out[i] = (uint8_t)strtoul(pair, nullptr, 16);
   }
   return true;
}

bool
ScsiAdapter_MakeWwn(int index, const uint8_t uuid[16], char text[SCSI_WWN_TEXT_LENGTH + 1])
{
   int n = snprintf(text, SCSI_WWN_TEXT_LENGTH + 1, "00:00:00:%02x:%02x:%02x:%02x:%02x",
                    uuid[3], uuid[4], uuid[5], (uint8_t)(uuid[6] ^ (uint8_t)index),
                    (uint8_t)(uuid[7] & 0xF0));
   if (n != SCSI_WWN_TEXT_LENGTH) {
      Log_Message("SCSI: the world wide name of adapter %d came out short.\n", index);
      return false;
   }
   memcpy(text, SCSI_WWN_PREFIX, strlen(SCSI_WWN_PREFIX));
   text[22] = '0';
   return true;
}

bool
ScsiAdapter_WwnMatches(int index, const uint8_t wwn[8], const uint8_t uuid[16])
{
   /* Byte 6 was made from the UUID's XOR the index: undone before the comparison. */
   return (wwn[3] & 0x0F) == (uuid[3] & 0x0F) && wwn[4] == uuid[4] && wwn[5] == uuid[5] &&
          (uint8_t)(wwn[6] ^ (uint8_t)index) == uuid[6] && (wwn[7] & 0xF0) == (uuid[7] & 0xF0);
}

bool
ScsiAdapter_GetWwn(int index, uint64_t *out)
{
   uint8_t uuid[16];
   if (!VmUuid_Get(uuid)) {
      Log_Message("SCSI: the machine has no UUID; adapter %d's name uses a fixed one.\n", index);
      memcpy(uuid, SCSI_WWN_FALLBACK_UUID, sizeof uuid);
   }
   char *stored = Config_GetString(nullptr, SCSI_WWN_FMT, index);
   uint8_t wwn[8] = {};
   char text[SCSI_WWN_TEXT_LENGTH + 1] = {};
   bool keep = false;
   if (stored != nullptr && ScsiAdapter_ParseWwn(stored, wwn)) {
      keep = Config_GetBool(false, SCSI_WWN_KEEP_FMT, index) ||
             ScsiAdapter_WwnMatches(index, wwn, uuid);
      if (keep) {
         snprintf(text, sizeof text, "%s", stored);
      }
   } else if (stored != nullptr) {
      Log_Message("SCSI: the world wide name \"%s\" of adapter %d is not readable.\n", stored,
                  index);
   }
   free(stored);
   if (!keep) {
      if (!ScsiAdapter_MakeWwn(index, uuid, text) || !ScsiAdapter_ParseWwn(text, wwn)) {
         return false;
      }
   }
   uint64_t v = 0;
   for (int i = 0; i < 8; i++) {
      v = v << 8 | wwn[i];
   }
   *out = v;
   if (Main_GetRunPhase() != 4) {
      Config_SetString(text, SCSI_WWN_FMT, index);
      (void)Config_Save();
   }
   return true;
}

/* ---- the firmware's device table ---- */

int
ScsiAdapter_BootOrder(int index, int out[SCSI_TARGETS])
{
   bool used[SCSI_TARGETS] = {};
   int n = 0;
   char *order = Config_GetString("", SCSI_BOOT_ORDER_SETTING);
   size_t position = 0;
   size_t prefix = strlen(SCSI_ADAPTER_PREFIX);
   for (char *token = TextUtil_GetNextToken(&position, order, SCSI_BOOT_LIST_DELIMITERS);
        token != nullptr; token = TextUtil_GetNextToken(&position, order, SCSI_BOOT_LIST_DELIMITERS)) {
      uint32_t adapter = 0, unit = 0;
      size_t at = prefix;
      if (strncasecmp(token, SCSI_ADAPTER_PREFIX, prefix) == 0 && strlen(token) > prefix &&
          TextUtil_GetIntToken(&adapter, &at, token, SCSI_BOOT_ENTRY_DELIMITERS) &&
          TextUtil_GetIntToken(&unit, &at, token, SCSI_BOOT_ENTRY_DELIMITERS) &&
          adapter == (uint32_t)index && unit < SCSI_TARGETS && !used[unit] && n < SCSI_TARGETS) {
         out[n++] = (int)unit;
         used[unit] = true;
      }
      free(token);
   }
   free(order);
   for (int u = 0; u < SCSI_TARGETS && n < SCSI_TARGETS; u++) {
      if (!used[u]) {
         out[n++] = u;
      }
   }
   return n;
}

int
ScsiAdapter_WriteFirmwareTable(ScsiAdapter *adapter, uint8_t *base, size_t length)
{
   Image image{base, length};
   uint16_t vectorAdd = 0, sizeTable = 0, geometryTable = 0, orderArray = 0, first = 0;
   if (!image.Read16(HDR_VECTOR_ADD, &vectorAdd) || !image.Read16(HDR_SIZE_TABLE, &sizeTable) ||
       !image.Read16(HDR_GEOMETRY_TABLE, &geometryTable) || !image.Read16(HDR_ORDER, &orderArray) ||
       !image.Read16(HDR_FIRST_ENTRY, &first)) {
      return -1;
   }
   int order[SCSI_TARGETS];
   int units = ScsiAdapter_BootOrder(adapter->index, order);
   size_t place = first;
   size_t previous = 0;
   int written = 0;
   for (int k = 0; k < units && written < SCSI_FIRMWARE_MAX_DEVICES; k++) {
      int unit = order[k];
      ScsiTarget *t = unit < SCSI_TARGETS ? adapter->targets[unit] : nullptr;
      if (t == nullptr || t->ops == nullptr || !t->ops->present(t->device)) {
         continue;
      }
      if (!image.Fits(place, ENTRY_SIZE) || place > 0xFFFF) {
         return -1;
      }
      if (written > 0) {
         memmove(base + place, base + previous, ENTRY_SIZE);
         base[previous + ENTRY_NEXT] = (uint8_t)place;
         base[previous + ENTRY_NEXT + 1] = (uint8_t)(place >> 8);
         Checksum(image, previous);
         uint16_t vector = 0;
         (void)image.Read16(place + ENTRY_VECTOR, &vector);
         (void)image.Write16(place + ENTRY_VECTOR, (uint16_t)(vector + vectorAdd));
      }
      if (!image.Fits((size_t)orderArray + (size_t)written, 1)) {
         return -1;
      }
      base[orderArray + (size_t)written] = (uint8_t)unit;
      ScsiTargetGeometry g = {};
      t->ops->geometry(t->device, &g);
      size_t entry8 = (size_t)geometryTable + 8 * (size_t)unit;
      if (!image.Write16(entry8, g.cylinders) ||
          !image.Write16(entry8 + 2, PowerAbove((uint32_t)g.heads - 1)) ||
          !image.Write32(entry8 + 4, g.sectors) ||
          !image.Write32((size_t)sizeTable + 4 * (size_t)unit,
                         g.count < 0xFFFFFFFFull ? (uint32_t)g.count : 0xFFFFFFFFu)) {
         return -1;
      }
      char name[ENTRY_NAME_MAX];
      const char *typeText = t->ops->typeText != nullptr ? t->ops->typeText(t->device) : "";
      int n = snprintf(name, sizeof name, "%s %u unit %d", typeText != nullptr ? typeText : "",
                       t->ops->product != nullptr ? t->ops->product(t->device) : 0u, unit);
      size_t nameLength = (size_t)(n < 0 ? 0 : n >= (int)sizeof name ? (int)sizeof name - 1 : n) + 1;
      size_t nameAt = place + ENTRY_SIZE;
      if (nameAt > 0xFFFF || !image.Fits(nameAt, nameLength)) {
         return -1;
      }
      memcpy(base + nameAt, name, nameLength - 1);
      base[nameAt + nameLength - 1] = '\0';
      (void)image.Write16(place + ENTRY_NAME, (uint16_t)nameAt);
      base[place + ENTRY_TYPE] = t->ops->type != nullptr ? t->ops->type(t->device) : 0;
      written++;
      base[place + ENTRY_NUMBER] = (uint8_t)written;
      previous = place;
      place = (nameAt + nameLength + 3) & ~(size_t)3;
   }
   if (written > 0) {
      Checksum(image, previous);
      return SCSI_FIRMWARE_TABLE_WRITTEN;
   }
   if (!image.Fits(first, ENTRY_SIZE)) {
      return -1;
   }
   memset(base + first, 0, ENTRY_SIZE);
   return SCSI_FIRMWARE_TABLE_EMPTY;
}

int
ScsiAdapter_BuildFirmwareTable(ScsiAdapter *adapter)
{
   uint32_t start = (uint32_t)GuestCpu_GetSegSelector(SCSI_CODE_SEGMENT) * 16;
   uint32_t length = start < 0x100000 ? 0x100000 - start : 0x10000;
   length = length > 0x10000 ? 0x10000 : length;
   void *image = GuestMem_Map(start, 0, length, 0, GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE,
                              &adapter->firmwareMapping);
   if (image == nullptr || GuestMem_MapFailed(image)) {
      adapter->firmwareMapping = nullptr;
      return -1;
   }
   GuestReg_Set(GUESTREG_EBX,
                adapter->registers != nullptr ? adapter->registers[0] & ~0xFu : 0u);
   int result = ScsiAdapter_WriteFirmwareTable(adapter, static_cast<uint8_t *>(image), length);
   if (result < 0) {
      Log_Message("SCSI: the firmware image of adapter %d does not hold its device table.\n",
                  adapter->index);
   }
   GuestMem_Unmap(&adapter->firmwareMapping);
   GuestMem_Invalidate(0, 0xC0000, 0, 0x3FFFF);
   return result;
}

void
ScsiAdapter_Reset(void)
{
   for (ScsiAdapter *&a : adapters) {
      a = nullptr;
   }
}

void
ScsiAdapter_FatalDiskMessage(const DeviceDesc *device, int kind)
{
   char *file = nullptr;
   if (device != nullptr && device->name != nullptr) {
      file = Config_GetString(nullptr, "%s.fileName", device->name);
   }
   const char *fileText = file != nullptr ? file : SCSI_MSG_NO_DISK_FILE;
   if (kind == SCSI_DISK_MSG_QUESTION) {
      static const char *const buttons[] = {SCSI_BUTTON_CONTINUE, SCSI_BUTTON_STOP, nullptr};
      if (Msg_QuestionF(buttons, 1, SCSI_MSG_DISK_QUESTION, fileText) == 0) {
         free(file);
         return;
      }
      Panic_SetCoreDumpFlags(0);
   } else {
      static const char *const buttons[] = {SCSI_BUTTON_OK, nullptr};
      (void)Msg_QuestionF(buttons, 0,
                          kind == SCSI_DISK_MSG_LOST ? SCSI_MSG_DISK_LOST : SCSI_MSG_DISK_DAMAGED,
                          fileText);
   }
   Panic_SetCoreDumpOnPanic(false);
   Panic("SCSI: stopping on a failure of the disk file \"%s\" (message %d).\n", fileText, kind);
}

namespace {

struct ScsiAdapterEntrySearch {
   const char *name;
   DiskDevice *found;
};

bool
ScsiAdapterFindEntry(DiskDevice *device, void *data)
{
   ScsiAdapterEntrySearch *search = static_cast<ScsiAdapterEntrySearch *>(data);
   if (strcasecmp(device->name, search->name) == 0) {
      search->found = device;
      return false;
   }
   return true;
}

}  // namespace

void
ScsiAdapter_ReportDiskError(int index, int target)
{
   char name[32];
   snprintf(name, sizeof name, SCSI_TARGET_NAME_FMT, index, target);
   ScsiAdapterEntrySearch search = {name, nullptr};
   (void)Device_ForEachStorage(ScsiAdapterFindEntry, &search);
   if (search.found == nullptr) {
      Log_Message("SCSI: %s has no disk entry; its error is not reported.\n", name);
      return;
   }
   if (!search.found->isOpen) {
      Log_Warning("SCSI: %s: the disk file is not open.\n", name);
      return;
   }
   const ScsiAdapter *adapter = ScsiAdapter_Get(index);
   Log_Message("SCSI: %s: a disk error on target %d of adapter %d (%s%s).\n", name, target,
               index, ScsiAdapter_TypeText(index), adapter == nullptr ? ", not registered" : "");
}
