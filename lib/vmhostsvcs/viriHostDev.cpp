/*
 * viriHostDev.cpp --
 *
 *    The host's physical devices under "<host path>dev/#": filled once at
 *    start from the device enumeration, plus the device-change handlers
 *    (installed in the enumeration's notification slot) that add and
 *    remove elements.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/preference.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "log/log.h"
#include "vmhostsvcs/viriInt.h"

namespace {

typedef bool (*FindFn)(int, HostDeviceRecord **);

/* What an element of one kind of device holds. */
enum class DevKind { CdRom, Floppy, Sound, Serial, Parallel, Disk, Generic };

const char *
KindClass(DevKind kind, const HostDeviceRecord *record)
{
   switch (kind) {
   case DevKind::CdRom:
   case DevKind::Disk:
      return HostDeviceRecord_IsScsi(record) ? "scsiDev" : "ideDev";
   case DevKind::Floppy:
      return "floppy";
   case DevKind::Sound:
      return "audio";
   case DevKind::Serial:
      return "serial";
   case DevKind::Parallel:
      return "parallel";
   case DevKind::Generic:
      return "scsiDev";
   }
   return "";
}

const char *
KindSubclass(DevKind kind)
{
   switch (kind) {
   case DevKind::CdRom:
      return "cdrom";
   case DevKind::Disk:
      return "disk";
   case DevKind::Generic:
      return "generic";
   default:
      return nullptr;
   }
}

/* One new "dev/#" element for the record below hostPath; the current path moves. */
VmdbError
WriteElement(VmdbCtx *ctx, const char *hostPath, DevKind kind, const HostDeviceRecord *record,
             bool *longNameFailed)
{
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_SetCurrentPath(ctx, hostPath);
   if (err >= 0) {
      err = Vmdb_NewArrayIndex(ctx, "dev/#", element);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, element);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "name", record->name != nullptr ? record->name : "");
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "path", record->path != nullptr ? record->path : "");
   }
   const char *devClass = KindClass(kind, record);
   if (err >= 0) {
      err = Vmdb_Set(ctx, "class", devClass);
   }
   const char *subclass = KindSubclass(kind);
   if (err >= 0 && subclass != nullptr) {
      err = Vmdb_Set(ctx, (std::string("class/") + devClass + "/subclass").c_str(), subclass);
   }
   if (err >= 0 && kind == DevKind::Generic && record->longName != nullptr) {
      err = Vmdb_Set(ctx, "class/scsiDev/subclass/generic/longName", record->longName);
      *longNameFailed = err < 0;
   }
   return err;
}

/*
 * Adds one element per record, in list order, in a transaction of its
 * own when transaction is set; the current path is restored.
 */
VmdbError
AddRecords(VmdbCtx *ctx, const char *hostPath, HostDeviceRecord *list, DevKind kind,
           const char *operation, bool transaction)
{
   char saved[VMDB_PATH_SIZE];
   VmdbError err = transaction ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
   if (err >= 0) {
      err = Vmdb_GetCurrentPath(ctx, saved);
   }
   bool longNameFailed = false;
   if (err >= 0) {
      for (HostDeviceRecord *record = list; record != nullptr && err >= 0;
           record = HostDeviceRecord_Next(record)) {
         err = WriteElement(ctx, hostPath, kind, record, &longNameFailed);
      }
      VmdbError back = Vmdb_SetCurrentPath(ctx, saved);
      if (err >= 0) {
         err = back;
      }
   }
   if (err < 0) {
      if (!longNameFailed) {
         Log_Message("%s: %s\n", operation, Vmdb_GetErrorText(err));
      }
      if (transaction) {
         Vmdb_EndTransaction(ctx, false);
      }
      return err;
   }
   return transaction ? Vmdb_EndTransaction(ctx, true) : err;
}

VmdbError
ViriHostDevAddCDROMs(VmdbCtx *ctx, const char *hostPath, HostDeviceRecord *list)
{
   return AddRecords(ctx, hostPath, list, DevKind::CdRom, "ViriHostDevAddCDROMs", true);
}

VmdbError
ViriHostDevAddFloppies(VmdbCtx *ctx, const char *hostPath, HostDeviceRecord *list)
{
   return AddRecords(ctx, hostPath, list, DevKind::Floppy, "ViriHostDevAddFloppies", true);
}

VmdbError
ViriHostDevAddDisks(VmdbCtx *ctx, const char *hostPath, HostDeviceRecord *list)
{
   return AddRecords(ctx, hostPath, list, DevKind::Disk, "ViriHostDevAddDisks", true);
}

VmdbError
ViriHostDevAddSCSIs(VmdbCtx *ctx, const char *hostPath, HostDeviceRecord *list)
{
   return AddRecords(ctx, hostPath, list, DevKind::Generic, "ViriHostDevAddSCSIs", true);
}

VmdbError
ViriHostDevAddSerialPorts(VmdbCtx *ctx, const char *hostPath, HostDeviceRecord *list)
{
   return AddRecords(ctx, hostPath, list, DevKind::Serial, "ViriHostDevAddSerialPorts", true);
}

struct PopulateStep {
   const char *name;
   FindFn find;
   DevKind kind;
   const char *addName;   /* NULL: the step writes the elements itself */
};

const PopulateStep kSteps[] = {
   {"ViriHostDevPopulateCDROM", HostDeviceInfo_FindHostCDROMs, DevKind::CdRom,
    "ViriHostDevAddCDROMs"},
   {"ViriHostDevPopulateFloppy", HostDeviceInfo_FindHostFloppies, DevKind::Floppy,
    "ViriHostDevAddFloppies"},
   {"ViriHostDevPopulateSound", HostDeviceInfo_FindHostSoundDevices, DevKind::Sound, nullptr},
   {"ViriHostDevPopulateSerialPort", HostDeviceInfo_FindHostSerialPorts, DevKind::Serial,
    "ViriHostDevAddSerialPorts"},
   {"ViriHostDevPopulateParallelPort", HostDeviceInfo_FindHostParallelPorts,
    DevKind::Parallel, nullptr},
   {"ViriHostDevPopulateHardDisk", HostDeviceInfo_FindHostDisks, DevKind::Disk,
    "ViriHostDevAddDisks"},
   {"ViriHostDevPopulateSCSI", HostDeviceInfo_FindHostSCSIDevices, DevKind::Generic,
    "ViriHostDevAddSCSIs"},
};

VmdbError
RunPopulateStep(VmdbCtx *ctx, const char *hostPath, const PopulateStep &step)
{
   HostDeviceRecord *list = nullptr;
   if (!step.find(0, &list)) {
      HostDeviceInfo_FreeList(list);
      return VMDB_S_OK;
   }
   VmdbError err;
   if (step.addName != nullptr) {
      err = AddRecords(ctx, hostPath, list, step.kind, step.addName, true);
   } else {
      err = AddRecords(ctx, hostPath, list, step.kind, step.name, false);
   }
   if (err < 0 && step.addName != nullptr) {
      Log_Message("%s: %s\n", step.name, Vmdb_GetErrorText(err));
   }
   HostDeviceInfo_FreeList(list);
   return err;
}

VmdbError
ViriHostDevRemoveDevice(VmdbCtx *ctx, const char *hostPath, const char *devClass,
                        const char *subclass, const char *name, const char *path)
{
   char saved[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_BeginTransaction(ctx);
   if (err >= 0) {
      err = Vmdb_GetCurrentPath(ctx, saved);
   }
   if (err < 0) {
      Log_Message("ViriHostDevRemoveDevice: %s\n", Vmdb_GetErrorText(err));
      return err;
   }
   std::string at = std::string(hostPath) + "dev/#";
   while ((err = VIRINextElement(ctx, &at)) == VMDB_S_OK) {
      char gotClass[VMDB_PATH_SIZE], gotName[VMDB_PATH_SIZE];
      err = Vmdb_Get(ctx, (at + "class/").c_str(), gotClass, sizeof gotClass);
      if (err >= 0) {
         err = Vmdb_Get(ctx, (at + "name/").c_str(), gotName, sizeof gotName);
      }
      if (err < 0) {
         break;
      }
      if (strcasecmp(gotClass, devClass) != 0 || strcasecmp(gotName, name) != 0) {
         continue;
      }
      char value[VMDB_PATH_SIZE];
      if (subclass != nullptr) {
         if (Vmdb_Get(ctx, (at + "class/" + gotClass + "/subclass/").c_str(), value,
                      sizeof value) < 0 ||
             strcasecmp(value, subclass) != 0) {
            continue;
         }
      }
      if (path != nullptr) {
         if (Vmdb_Get(ctx, (at + "path/").c_str(), value, sizeof value) < 0 ||
             strcasecmp(value, path) != 0) {
            continue;
         }
      }
      err = Vmdb_Unset(ctx, at.c_str());
      break;
   }
   if (err > 0) {
      err = VMDB_S_OK;
   }
   VmdbError back = Vmdb_SetCurrentPath(ctx, saved);
   if (err >= 0) {
      err = back;
   }
   if (err < 0) {
      Log_Message("ViriHostDevRemoveDevice: %s\n", Vmdb_GetErrorText(err));
      Vmdb_EndTransaction(ctx, false);
      return err;
   }
   err = Vmdb_EndTransaction(ctx, true);
   if (err < 0) {
      Log_Message("ViriHostDevRemoveDevice: %s\n", Vmdb_GetErrorText(err));
   }
   return err;
}

/* ---- device-change handlers ---- */

typedef VmdbError (*AddFn)(VmdbCtx *, const char *, HostDeviceRecord *);

void
OnAdd(void *data, HostDeviceRecord *list, AddFn add, const char *handler)
{
   VIRIHostDevNotifyData *notify = static_cast<VIRIHostDevNotifyData *>(data);
   VmdbError err = add(notify->ctx, notify->hostPath, list);
   if (err < 0) {
      Log_Message("%s: %s\n", handler, Vmdb_GetErrorText(err));
   }
   HostDeviceInfo_FreeList(list);
}

/* Removes by the first record; scsiClass picks "scsiDev" or "ideDev" by its SCSI flag. */
void
OnRemove(void *data, HostDeviceRecord *list, bool scsiClass, const char *devClass,
         const char *subclass, const char *handler)
{
   VIRIHostDevNotifyData *notify = static_cast<VIRIHostDevNotifyData *>(data);
   if (list != nullptr) {
      const char *wanted = scsiClass ? (HostDeviceRecord_IsScsi(list) ? "scsiDev" : "ideDev")
                                     : devClass;
      VmdbError err = ViriHostDevRemoveDevice(notify->ctx, notify->hostPath, wanted, subclass,
                                              list->name != nullptr ? list->name : "",
                                              list->path);
      if (err < 0) {
         Log_Message("%s: %s\n", handler, Vmdb_GetErrorText(err));
      }
   }
   HostDeviceInfo_FreeList(list);
}

void
ViriHostDevOnCDROMAdd(void *data, HostDeviceRecord *list)
{
   OnAdd(data, list, ViriHostDevAddCDROMs, "ViriHostDevOnCDROMAdd");
}

void
ViriHostDevOnCDROMRemove(void *data, HostDeviceRecord *list)
{
   OnRemove(data, list, true, nullptr, "cdrom", "ViriHostDevOnCDROMRemove");
}

void
ViriHostDevOnDiskAdd(void *data, HostDeviceRecord *list)
{
   OnAdd(data, list, ViriHostDevAddDisks, "ViriHostDevOnDiskAdd");
}

void
ViriHostDevOnDiskRemove(void *data, HostDeviceRecord *list)
{
   OnRemove(data, list, true, nullptr, "disk", "ViriHostDevOnDiskRemove");
}

void
ViriHostDevOnFloppyAdd(void *data, HostDeviceRecord *list)
{
   OnAdd(data, list, ViriHostDevAddFloppies, "ViriHostDevOnFloppyAdd");
}

void
ViriHostDevOnFloppyRemove(void *data, HostDeviceRecord *list)
{
   OnRemove(data, list, false, "floppy", nullptr, "ViriHostDevOnFloppyRemove");
}

void
ViriHostDevOnGenericSCSIAdd(void *data, HostDeviceRecord *list)
{
   OnAdd(data, list, ViriHostDevAddSCSIs, "ViriHostDevOnGenericSCSIAdd");
}

void
ViriHostDevOnGenericSCSIRemove(void *data, HostDeviceRecord *list)
{
   OnRemove(data, list, false, "scsiDev", "generic", "ViriHostDevOnGenericSCSIRemove");
}

void
ViriHostDevOnSerialPortAdd(void *data, HostDeviceRecord *list)
{
   OnAdd(data, list, ViriHostDevAddSerialPorts, "ViriHostDevOnSerialPortAdd");
}

void
ViriHostDevOnSerialPortRemove(void *data, HostDeviceRecord *list)
{
   OnRemove(data, list, false, "serial", nullptr, "ViriHostDevOnSerialPortRemove");
}

} // namespace

VmdbError
ViriHostDev_Populate(VIRIContext *, VmdbCtx *ctx)
{
   char hostPath[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, hostPath);
   if (err < 0) {
      Log_Message("ViriHostDev_Populate: %s\n", Vmdb_GetErrorText(err));
      return err;
   }
   bool skipScsi = Preference_GetBoolValue("scsi.skipProbing", false);
   for (const PopulateStep &step : kSteps) {
      if (step.kind == DevKind::Generic && skipScsi) {
         Log_Message("scsi.skipProbing = TRUE. Skipping scsi device probing.\n");
         break;
      }
      err = RunPopulateStep(ctx, hostPath, step);
      if (err < 0) {
         Log_Message("ViriHostDev_Populate: %s\n", Vmdb_GetErrorText(err));
         break;
      }
   }
   VmdbError back = Vmdb_SetCurrentPath(ctx, hostPath);
   return err < 0 ? err : (back < 0 ? back : VMDB_S_OK);
}

VIRIHostDevList *
ViriHostDev_RegisterNotify(VmdbCtx *ctx, const char *hostPath)
{
   VIRIHostDevList *table = static_cast<VIRIHostDevList *>(calloc(1, sizeof *table));
   VIRIHostDevNotifyData *data =
      static_cast<VIRIHostDevNotifyData *>(calloc(1, sizeof *data));
   char *path = hostPath != nullptr ? strdup(hostPath) : nullptr;
   if (table == nullptr || data == nullptr || path == nullptr) {
      free(table);
      free(data);
      free(path);
      return nullptr;
   }
   data->ctx = ctx;
   data->hostPath = path;
   *table = {ViriHostDevOnCDROMAdd,       ViriHostDevOnCDROMRemove,
             ViriHostDevOnDiskAdd,        ViriHostDevOnDiskRemove,
             ViriHostDevOnFloppyAdd,      ViriHostDevOnFloppyRemove,
             ViriHostDevOnGenericSCSIAdd, ViriHostDevOnGenericSCSIRemove,
             ViriHostDevOnSerialPortAdd,  ViriHostDevOnSerialPortRemove,
             data};
   HostDeviceInfo_SetNotifyTable(table);
   return table;
}

void
ViriHostDev_UnregisterNotify(VIRIHostDevList *table)
{
   if (table == nullptr) {
      return;
   }
   if (HostDeviceInfo_GetNotifyTable() == table) {
      HostDeviceInfo_ClearNotifyTable();
   }
   if (table->data != nullptr) {
      free(table->data->hostPath);
      free(table->data);
   }
   free(table);
}

VmdbError
VIRIHostDevices_RemoveDevice(VmdbCtx *ctx, const char *hostPath, const char *devClass,
                             const char *subclass, const char *name, const char *path)
{
   return ViriHostDevRemoveDevice(ctx, hostPath, devClass, subclass, name, path);
}
