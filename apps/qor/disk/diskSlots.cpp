/*
 * diskSlots.cpp --
 *
 *    The configured disk slots (see diskSlots.h): the slot walk, the
 *    settings of one slot, the file and redo-log search, the version
 *    metadata of all disks with the probe's cache, and the lookups on the
 *    storage device list.
 */
#include "qor/disk/diskSlots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config/config.h"
#include "disklib/diskLibInfo.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "qor/qorState.h"
#include "qor/state/migrate.h"
#include "qor/state/startup.h"
#include "undopoint/undopoint.h"
#include "user/msg.h"
#include "vmcfg/vmcfgHwCheck.h"

namespace {

const int busControllers[2] = {2, 4};
const int busUnits[2] = {2, 16};
const uint32_t busBits[2] = {DISK_SLOT_BUS_IDE, DISK_SLOT_BUS_SCSI};
const char *const busWords[2] = {"ide", "scsi"};

struct ProbeCache {
   bool filled;
   int code;
   int32_t version;
};
ProbeCache probeCache;

DiskDevice *storageList;

const char *const modeNames[] = {nullptr,
                                 "persistent",
                                 "nonpersistent",
                                 "undoable",
                                 "independent-persistent",
                                 "independent-nonpersistent",
                                 "append"};

bool
ControllerPresent(int bus, int controller)
{
   return bus == 0 || Config_GetBool(false, DISK_SCSI_PRESENT_FMT, controller);
}

/* Moves the cursor to the next slot. */
void
Advance(DiskSlotCursor *c)
{
   if (++c->unit < busUnits[c->bus]) {
      return;
   }
   c->unit = 0;
   if (++c->controller < busControllers[c->bus]) {
      return;
   }
   c->controller = 0;
   c->bus++;
}

bool
MachineDisksOpen(void)
{
   int s = Main_GetStateSlot(0);
   return s == MAIN_STATE_POWERED_ON || s == MAIN_STATE_POWERING_ON;
}

const char *
MetaKey(int which)
{
   return which == 1 ? DISK_META_TOOLS_VERSION : DISK_META_HW_VERSION;
}

/* Opens a slot's disk (its redo log when it has one) by its configuration. */
bool
OpenSlotDisk(const char *slot, uint32_t flags, DiskLibHandle **handle, std::string *opened)
{
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(slot, &file, &mode, &redo)) {
      return false;
   }
   free(redo);
   redo = nullptr;
   (void)Disk_FindRedoLog(slot, &redo);
   *opened = redo != nullptr ? redo : file;
   free(file);
   free(redo);
   DiskLibError err = Disk_OpenChain(opened->c_str(), flags, handle);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: opening \"%s\" failed: %s\n", slot, opened->c_str(),
                  DiskLib_ErrorText(err));
      if (Msg_HasPending()) {
         Msg_PostFmt(MSG_ERROR, DISK_MSG_VERSION_OPEN, opened->c_str());
      }
      return false;
   }
   return true;
}

bool
ReadMeta(DiskLibHandle *handle, int which, int32_t *value)
{
   char *text = nullptr;
   DiskLibError err = DiskLib_GetMetadata(handle, MetaKey(which), &text);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: reading \"%s\" failed: %s\n", MetaKey(which), DiskLib_ErrorText(err));
   }
   *value = which == 1 ? 0 : 1;
   if (text != nullptr && text[0] != '\0') {
      *value = (int32_t)strtol(text, nullptr, 10);
   }
   free(text);
   return true;
}

struct VersionList {
   int which;
   std::vector<int32_t> values;
   bool failed;
};

bool
CollectVersion(const char *slot, void *data)
{
   VersionList *l = static_cast<VersionList *>(data);
   int32_t v = 0;
   if (!Disk_ReadVersion(slot, l->which, &v)) {
      l->failed = true;
      return false;
   }
   l->values.push_back(v);
   return true;
}

struct WriteAll {
   int32_t version;
};

bool
WriteHWVersion(const char *slot, void *data)
{
   int32_t v = static_cast<WriteAll *>(data)->version;
   if (!Disk_WriteVersion(slot, 0, v)) {
      return true;
   }
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   (void)Disk_GetConfig(slot, &file, &mode, &redo);
   const char *product = ProductState_GetName();
   if (v == 7) {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_UPGRADE_FAILED_7, product, file != nullptr ? file : slot);
   } else {
      Msg_PostFmt(MSG_ERROR, DISK_MSG_UPGRADE_FAILED, product, file != nullptr ? file : slot);
   }
   free(file);
   free(redo);
   return false;
}

bool
InRange(int32_t v)
{
   return VmCfgHwCheck_LookupDevice((uint32_t)v, VMCFG_HW_PLATFORM_ANY, DISK_HW_RANGE_FIRST) &&
          v <= DISK_HW_VERSION_MAX;
}

bool
HasNonPersistentSlot(const char *slot, void *data)
{
   char *file = nullptr;
   char *redo = nullptr;
   int mode = 0;
   if (Disk_GetConfig(slot, &file, &mode, &redo) && mode >= DISK_MODE_NONPERSISTENT &&
       mode <= DISK_MODE_INDEP_NONPERSISTENT) {
      *static_cast<bool *>(data) = true;
   }
   free(file);
   free(redo);
   return true;
}

std::string
ConfigDir(void)
{
   char *dir = Config_GetDirCopy();
   std::string d = dir != nullptr ? dir : ".";
   free(dir);
   return d;
}

/* A path relative to the configuration's directory, as a full path. */
std::string
InConfigDir(const std::string &path)
{
   if (!path.empty() && path[0] == '/') {
      return path;
   }
   if (path.empty() || path == ".") {
      return ConfigDir();
   }
   return ConfigDir() + "/" + path;
}

/* Looks name up along a ';'-separated list of directories. */
bool
SearchAlong(const std::string &list, const char *name, std::string *found)
{
   size_t start = 0;
   for (;;) {
      size_t end = list.find(';', start);
      std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
      std::string candidate = InConfigDir(dir) + "/" + name;
      if (File_PathExists(candidate.c_str())) {
         *found = candidate;
         return true;
      }
      if (end == std::string::npos) {
         return false;
      }
      start = end + 1;
   }
}

}  // namespace

/* ---- The walk ---- */

void
Disk_StartWalk(DiskSlotCursor *cursor, uint32_t mask)
{
   memset(cursor, 0, sizeof *cursor);
   cursor->mask = mask;
}

DiskSlotCursor *
Disk_NextConfigured(DiskSlotCursor *c)
{
   while (c->bus < 2) {
      if (c->unit == 0) {
         if (c->controller == 0 && (c->mask & busBits[c->bus]) == 0) {
            c->bus++;
            continue;
         }
         c->controllerPresent = ControllerPresent(c->bus, c->controller);
         if (!c->controllerPresent && (c->mask & DISK_SLOT_EMPTY) == 0) {
            c->unit = busUnits[c->bus] - 1;
            Advance(c);
            continue;
         }
      }
      uint32_t kind = DISK_SLOT_EMPTY;
      snprintf(c->name, sizeof c->name, "%s%d:%d", busWords[c->bus], c->controller, c->unit);
      if (c->controllerPresent && Config_GetBool(false, DISK_SLOT_PRESENT_FMT, c->name)) {
         char *type = Config_GetString("disk", DISK_SLOT_TYPE_FMT, c->name);
         kind = Disk_ClassifyDeviceType(type);
         free(type);
      }
      uint32_t bus = busBits[c->bus];
      Advance(c);
      if ((c->mask & kind) != 0) {
         c->kind = kind | bus;
         return c;
      }
   }
   return nullptr;
}

bool
Disk_ForEachConfigured(void *data, DiskSlotFn fn, bool keepGoing, bool scsiOnly)
{
   DiskSlotCursor c;
   Disk_StartWalk(&c, scsiOnly ? DISK_SLOT_MASK_SCSI_DISKS : DISK_SLOT_MASK_ALL_DISKS);
   bool ok = true;
   while (Disk_NextConfigured(&c) != nullptr) {
      if (!fn(c.name, data)) {
         ok = false;
         if (!keepGoing) {
            break;
         }
      }
   }
   return ok;
}

uint32_t
Disk_ClassifyDeviceType(const char *type)
{
   static const char *const disks[] = {"disk",          "rawDisk",       "plainDisk",
                                       "ata-hardDisk",  "scsi-hardDisk", "sata-hardDisk",
                                       "ide-hardDisk",  nullptr};
   static const char *const cdroms[] = {"cdrom-image", "cdrom-raw", "atapi-cdrom",
                                        "scsi-cdrom", nullptr};
   if (type == nullptr) {
      return DISK_SLOT_HARD_DISK;
   }
   for (const char *const *n = disks; *n != nullptr; n++) {
      if (strcasecmp(type, *n) == 0) {
         return DISK_SLOT_HARD_DISK;
      }
   }
   for (const char *const *n = cdroms; *n != nullptr; n++) {
      if (strcasecmp(type, *n) == 0) {
         return DISK_SLOT_CDROM;
      }
   }
   if (strcasecmp(type, "scsi-passthru") == 0) {
      return DISK_SLOT_OTHER;
   }
   return DISK_SLOT_UNKNOWN;
}

bool
Disk_SlotName(int number, char *name, size_t size)
{
   if (number < 0 || number >= 4 + 64) {
      return false;
   }
   if (number < 4) {
      snprintf(name, size, "ide%d:%d", number >> 1, number & 1);
   } else {
      snprintf(name, size, "scsi%d:%d", (number >> 4) & 3, number & 15);
   }
   return true;
}

/* ---- One slot ---- */

int
Disk_ParseMode(const char *text)
{
   for (int m = DISK_MODE_PERSISTENT; m <= DISK_MODE_APPEND; m++) {
      if (text != nullptr && strcasecmp(text, modeNames[m]) == 0) {
         return m;
      }
   }
   return 0;
}

bool
Disk_GetConfig(const char *slot, char **file, int *mode, char **redo)
{
   *file = nullptr;
   *redo = nullptr;
   *mode = 0;
   char *name = Config_GetString(nullptr, DISK_SLOT_FILE_FMT, slot);
   if (name == nullptr || name[0] == '\0') {
      free(name);
      name = Config_GetString(nullptr, DISK_SLOT_OLD_FILE_FMT, slot);
   }
   if (name == nullptr || name[0] == '\0') {
      free(name);
      Msg_Append(DISK_MSG_NO_FILE_NAME, slot);
      return false;
   }
   char *full = nullptr;
   if (Disk_FindFile(name, &full)) {
      free(name);
      name = full;
   } else {
      Log_Message("DISK: %s: \"%s\" is not on the search path.\n", slot, name);
   }
   char *modeText = Config_GetString("persistent", DISK_SLOT_MODE_FMT, slot);
   int m = Disk_ParseMode(modeText);
   if (m == 0) {
      Msg_Append(DISK_MSG_BAD_MODE, slot, modeText != nullptr ? modeText : "");
      free(modeText);
      free(name);
      return false;
   }
   free(modeText);
   char *r = Config_GetString(nullptr, DISK_SLOT_REDO_FMT, slot);
   if (r != nullptr && r[0] == '\0') {
      free(r);
      r = nullptr;
   }
   *file = name;
   *mode = m;
   *redo = r;
   return true;
}

bool
Disk_FindFile(const char *name, char **fullPath)
{
   *fullPath = nullptr;
   if (name[0] == '/' || strncmp(name, "\\\\", 2) == 0) {
      if (File_PathExists(name)) {
         *fullPath = strdup(name);
         return true;
      }
      return false;
   }
   char *list = Config_GetString(".", DISK_SETTING_SEARCH_PATH);
   std::string search = list != nullptr ? list : ".";
   free(list);
   std::string found;
   if (SearchAlong(search, name, &found)) {
      *fullPath = strdup(found.c_str());
      return true;
   }
   char *work = Config_GetString(nullptr, DISK_SETTING_WORKING_DIR);
   bool ok = false;
   if (work != nullptr && work[0] != '\0' && SearchAlong(work, name, &found)) {
      std::string updated = std::string(work) + ";" + search;
      Config_SetString(updated.c_str(), DISK_SETTING_SEARCH_PATH);
      *fullPath = strdup(found.c_str());
      ok = true;
   }
   free(work);
   return ok;
}

char *
Disk_GetRedoLogDir(void)
{
   for (const char *setting : {DISK_SETTING_WORKING_DIR, DISK_SETTING_REDO_DIR}) {
      char *v = Config_GetString(nullptr, "%s", setting);
      if (v != nullptr && v[0] != '\0') {
         std::string dir = InConfigDir(v);
         if (File_IsDir(dir.c_str())) {
            free(v);
            return strdup(dir.c_str());
         }
         (void)Msg_Hint(0, MSG_HINT_OK, DISK_MSG_NOT_A_DIRECTORY, v);
      }
      free(v);
   }
   return strdup(ConfigDir().c_str());
}

bool
Disk_FindRedoLog(const char *slot, char **path)
{
   *path = nullptr;
   char *redo = Config_GetString(nullptr, DISK_SLOT_REDO_FMT, slot);
   if (redo != nullptr && redo[0] != '\0') {
      std::string full = InConfigDir(redo);
      if (File_PathExists(full.c_str())) {
         free(redo);
         *path = strdup(full.c_str());
         return true;
      }
   }
   free(redo);
   if (Config_IsDevicePresent(DISK_SETTING_NO_REDO_SEARCH)) {
      return true;
   }
   char *file = nullptr;
   char *r = nullptr;
   int mode = 0;
   if (!Disk_GetConfig(slot, &file, &mode, &r)) {
      return false;
   }
   free(r);
   char *dir = Disk_GetRedoLogDir();
   char *found = nullptr;
   bool ok = Undopoint_CheckRedoLogDir(file, dir, Config_GetKeyCache(), &found);
   free(dir);
   free(file);
   if (!ok) {
      return false;
   }
   if (found != nullptr) {
      Config_SetString(found, DISK_SLOT_REDO_FMT, slot);
   } else {
      Config_Unset(DISK_SLOT_REDO_FMT, slot);
   }
   *path = found;
   return true;
}

/* ---- Versions ---- */

bool
Disk_ReadVersion(const char *slot, int which, int32_t *value)
{
   DiskDevice *d = Disk_FindDevice(slot);
   if (MachineDisksOpen() && d != nullptr && d->isOpen && !d->isCdrom) {
      return ReadMeta(d->handle, which, value);
   }
   DiskLibHandle *h = nullptr;
   std::string opened;
   if (!OpenSlotDisk(slot, DISK_OPEN_QUIET | DISK_OPEN_WHOLE_CHAIN | DISK_OPEN_CHECK_WRITABLE,
                     &h, &opened)) {
      return false;
   }
   bool ok = ReadMeta(h, which, value);
   DiskLib_Close(h);
   return ok;
}

bool
Disk_WriteVersion(const char *slot, int which, int32_t value)
{
   DiskDevice *d = Disk_FindDevice(slot);
   DiskLibHandle *h = nullptr;
   bool own = false;
   if (MachineDisksOpen() && d != nullptr && d->isOpen && !d->isCdrom) {
      h = d->handle;
   } else {
      /* Not quiet: the library's bit 1 is its information-only open, which writes nothing. */
      std::string opened;
      if (!OpenSlotDisk(slot, DISK_OPEN_WHOLE_CHAIN, &h, &opened)) {
         return true;
      }
      own = true;
   }
   char text[16];
   snprintf(text, sizeof text, "%d", value);
   DiskLibError err = DiskLib_SetMetadata(h, MetaKey(which), text);
   if (which != 1) {
      Disk_ClearProbeCache();
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: writing \"%s\" failed: %s\n", slot, MetaKey(which),
                  DiskLib_ErrorText(err));
   }
   if (own) {
      DiskLib_Close(h);
   }
   return !DiskLib_IsSuccess(err);
}

void
Disk_ClearProbeCache(void)
{
   probeCache.filled = false;
}

int
Disk_ProbeAll(int32_t *version)
{
   if (Config_GetBool(false, DISK_SETTING_NO_PROBE)) {
      Log_Message("DISK: the version probe is off.\n");
      return 4;
   }
   if (probeCache.filled) {
      if (probeCache.code == 0) {
         *version = probeCache.version;
      }
      return probeCache.code;
   }
   int code;
   int32_t v = -1;
   if (Config_GetBool(false, DISK_SETTING_PROBE_UNCACHED) || Migrate_IsDestination()) {
      Log_Message("DISK: the version probe is skipped.\n");
      code = 4;
   } else {
      VersionList l = {0, {}, false};
      (void)Disk_ForEachConfigured(&l, CollectVersion, false, false);
      if (l.failed) {
         Log_Message("DISK: a disk's version could not be read.\n");
         return 4;
      }
      code = 0;
      for (int32_t x : l.values) {
         if (!InRange(x)) {
            code = 1;
         }
      }
      if (code == 0) {
         if (l.values.empty()) {
            code = 3;
         } else {
            v = l.values[0];
            for (int32_t x : l.values) {
               if (x != v) {
                  code = 2;
               }
            }
            if (code == 0 && v == -1) {
               code = 3;
            }
         }
      }
   }
   probeCache = {true, code, v};
   if (code == 0) {
      *version = v;
   }
   return code;
}

bool
Disk_UpgradeHWVersionAll(int32_t *version)
{
   VersionList l = {0, {}, false};
   (void)Disk_ForEachConfigured(&l, CollectVersion, false, false);
   if (l.failed) {
      Log_Message("DISK: the upgrade could not read every disk's version.\n");
      return false;
   }
   const char *const buttons[] = {DISK_BUTTON_OK, DISK_BUTTON_CANCEL, nullptr};
   int answer = Msg_QuestionF(buttons, 0, DISK_MSG_UPGRADE);
   if (Msg_IdEquals(buttons, answer, DISK_BUTTON_OK) != 0) {
      return false;
   }
   uint32_t top = 0;
   for (int32_t x : l.values) {
      if ((uint32_t)x > top) {
         top = (uint32_t)x;
      }
   }
   WriteAll w = {(int32_t)top};
   if (!Disk_ForEachConfigured(&w, WriteHWVersion, true, false)) {
      return false;
   }
   *version = (int32_t)top;
   return true;
}

bool
Disk_SetHWVersion7All(void)
{
   WriteAll w = {7};
   return Disk_ForEachConfigured(&w, WriteHWVersion, true, false);
}

int32_t
Disk_GetMaxToolsVersion(void)
{
   if (Config_GetBool(false, DISK_SETTING_NO_PROBE)) {
      Log_Message("DISK: the version probe is off.\n");
      return 0;
   }
   int32_t top = 0;
   if (MachineDisksOpen()) {
      for (DiskDevice *d = storageList; d != nullptr; d = d->next) {
         int32_t v = 0;
         if (Disk_IsHardDisk(d) && d->isOpen && ReadMeta(d->handle, 1, &v)) {
            Log_Message("DISK: %s: tools version %d.\n", d->name, v);
            top = v > top ? v : top;
         }
      }
      if (top != 0) {
         return top;
      }
   }
   VersionList l = {1, {}, false};
   (void)Disk_ForEachConfigured(&l, CollectVersion, true, false);
   for (int32_t v : l.values) {
      top = v > top ? v : top;
   }
   Log_Message("DISK: the newest tools version of the disks is %d.\n", top);
   return top;
}

void
Disk_SetToolsVersionAll(int32_t version)
{
   ASSERT_BUG(11818, MachineDisksOpen());
   char text[16];
   snprintf(text, sizeof text, "%d", version);
   for (DiskDevice *d = storageList; d != nullptr; d = d->next) {
      if (Disk_IsHardDisk(d) && d->isOpen) {
         DiskLibError err = DiskLib_SetMetadata(d->handle, DISK_META_TOOLS_VERSION, text);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISK: %s: writing the tools version failed: %s\n", d->name,
                        DiskLib_ErrorText(err));
         }
      }
   }
}

size_t
Disk_DescribeAll(char *buffer, size_t size)
{
   if (size == 0) {
      return 0;
   }
   buffer[0] = '\0';
   size_t used = 0;
   bool any = false;
   DiskSlotCursor c;
   Disk_StartWalk(&c, DISK_SLOT_MASK_ALL_DISKS);
   while (Disk_NextConfigured(&c) != nullptr) {
      int32_t v = 0;
      if (!Disk_ReadVersion(c.name, 0, &v)) {
         continue;
      }
      char *file = nullptr;
      char *redo = nullptr;
      int mode = 0;
      if (!Disk_GetConfig(c.name, &file, &mode, &redo)) {
         continue;
      }
      any = true;
      int n = snprintf(nullptr, 0, DISK_DESCRIBE_LINE, v, file);
      if (n >= 0 && used + (size_t)n < size) {
         snprintf(buffer + used, size - used, DISK_DESCRIBE_LINE, v, file);
         used += (size_t)n;
      }
      free(file);
      free(redo);
   }
   if (!any && strlen(DISK_DESCRIBE_NONE) < size) {
      snprintf(buffer, size, "%s", DISK_DESCRIBE_NONE);
      used = strlen(DISK_DESCRIBE_NONE);
   }
   return used;
}

bool
Disk_HasNonPersistent(void)
{
   bool any = false;
   (void)Disk_ForEachConfigured(&any, HasNonPersistentSlot, true, false);
   Msg_Reset(false);
   return any;
}

/* ---- Devices ---- */

DiskDevice *
Disk_StorageList(void)
{
   return storageList;
}

void
Disk_AddToStorageList(DiskDevice *device)
{
   device->next = storageList;
   storageList = device;
}

void
Disk_RemoveFromStorageList(DiskDevice *device)
{
   for (DiskDevice **p = &storageList; *p != nullptr; p = &(*p)->next) {
      if (*p == device) {
         *p = device->next;
         device->next = nullptr;
         return;
      }
   }
}

DiskDevice *
Disk_FindDevice(const char *slot)
{
   for (DiskDevice *d = storageList; d != nullptr; d = d->next) {
      if (strcmp(d->name, slot) == 0) {
         return d;
      }
   }
   return nullptr;
}

DiskDevice *
Disk_FindDeviceBySlot(int number, DiskDevice *list)
{
   char name[16];
   if (!Disk_SlotName(number, name, sizeof name)) {
      return nullptr;
   }
   for (DiskDevice *d = list; d != nullptr; d = d->next) {
      if (strcasecmp(d->name, name) == 0) {
         return d;
      }
   }
   return nullptr;
}

bool
Disk_IsCdrom(const DiskDevice *device)
{
   return device != nullptr && device->isCdrom;
}

bool
Disk_IsHardDisk(const DiskDevice *device)
{
   return device != nullptr && !device->isCdrom;
}

bool
Disk_IsScsi(const DiskDevice *device)
{
   return device != nullptr && device->adapterKind >= DISK_ADAPTER_BUSLOGIC &&
          device->adapterKind <= DISK_ADAPTER_OTHER_SCSI;
}

bool
Disk_IsCdromByName(const char *slot)
{
   return Disk_IsCdrom(Disk_FindDevice(slot));
}

bool
Disk_IsIdeByName(const char *slot)
{
   DiskDevice *d = Disk_FindDevice(slot);
   return d != nullptr && d->adapterKind == DISK_ADAPTER_IDE;
}

bool
Disk_IsScsiByName(const char *slot)
{
   return Disk_IsScsi(Disk_FindDevice(slot));
}

void
Disk_GetCapacity(DiskDevice *device, uint64_t *sectors, uint32_t *sectorSize)
{
   if (device->isCdrom) {
      *sectors = 0;
      *sectorSize = 2048;
   } else {
      DiskLibInfo *info = nullptr;
      if (device->isOpen && DiskLib_IsSuccess(DiskLib_GetInfo(device->handle, &info))) {
         *sectors = info->capacity;
         DiskLib_FreeInfo(info);
      } else {
         *sectors = (uint64_t)device->cylinders * device->heads * device->sectors;
      }
      *sectorSize = 512;
   }
   Log_Message("DISK: %s: %llu sectors of %u bytes.\n", device->name,
               (unsigned long long)*sectors, *sectorSize);
}

uint32_t
Disk_GetGeometry(DiskDevice *device, uint32_t *heads, uint32_t *sectors)
{
   uint32_t cylinders = 0;
   *heads = 0;
   *sectors = 0;
   if (!device->isCdrom) {
      bool bios = device->biosCylinders != 0 && device->biosHeads != 0 && device->biosSectors != 0;
      cylinders = bios ? device->biosCylinders : device->cylinders;
      *heads = bios ? device->biosHeads : device->heads;
      *sectors = bios ? device->biosSectors : device->sectors;
   }
   Log_Message("DISK: %s: geometry %u/%u/%u.\n", device->name, cylinders, *heads, *sectors);
   return cylinders;
}

bool
Disk_GetInfo(DiskDevice *device, uint64_t *bytes, uint64_t *size, uint32_t *type, char **text)
{
   if (device->isCdrom || !device->isOpen) {
      return false;
   }
   DiskLibInfo *info = nullptr;
   if (!DiskLib_IsSuccess(DiskLib_GetInfo(device->handle, &info))) {
      return false;
   }
   *bytes = info->capacity * 512;
   *size = info->allocatedBytes;
   *type = info->kind;
   *text = info->linkCount > 0 && info->fileNames != nullptr ? strdup(info->fileNames[0])
                                                             : strdup("");
   DiskLib_FreeInfo(info);
   return true;
}
