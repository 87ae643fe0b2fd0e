/*
 * diskHotPlug.cpp --
 *
 *    Hot add and hot remove of the running machine's disks (see
 *    diskHotPlug.h): the host-side requests, the checks of bus, type,
 *    mode and presence, the path through the slot's SCSI adapter, and
 *    the configuration put back when an add fails.
 */
#include "qor/disk/diskHotPlug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/config.h"
#include "dict/dictionary.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/scsiAdapter.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"

namespace {

const char *const kHotPlugModes[] = {"persistent",         "nonpersistent",
                                     "undoable",           "independent-persistent",
                                     "independent-nonpersistent", "append"};

bool
KnownMode(const char *mode)
{
   for (const char *m : kHotPlugModes) {
      if (strcasecmp(m, mode) == 0) {
         return true;
      }
   }
   return false;
}

/*
 * The device name of a host-side request ("scsi%d:%d", "ide%d:%d"); false,
 * logged, for a bus word other than "scsi" or "ide" (without case).
 */
bool
RequestDeviceName(const char *what, const char *busWord, int controller, int unit,
                  char (&device)[24])
{
   const char *bus = nullptr;
   if (busWord != nullptr && strcasecmp(busWord, "scsi") == 0) {
      bus = "scsi";
   } else if (busWord != nullptr && strcasecmp(busWord, "ide") == 0) {
      bus = "ide";
   } else {
      Log_Message("DISK: no hot %s on the bus \"%s\".\n", what,
                  busWord != nullptr ? busWord : "");
      return false;
   }
   snprintf(device, sizeof device, "%s%d:%d", bus, controller, unit);
   return true;
}

/* The slot leaves the configuration again: not present, saved. */
void
TakeBack(const char *device)
{
   Config_SetBool(false, DISK_SLOT_PRESENT_FMT, device);
   (void)Config_Save();
}

/* Unlinks whatever device of that name a definition left behind. */
void
UnlinkDevice(const char *device)
{
   DeviceDesc *desc = Device_FindByName(device);
   if (desc != nullptr) {
      Device_Unlink(desc);
   }
}

int
HotAdd(bool ide, int controller, int unit, Dictionary *settings)
{
   char ctlrName[16];
   char device[24];
   snprintf(ctlrName, sizeof ctlrName, "%s%d", ide ? "ide" : "scsi", controller);
   snprintf(device, sizeof device, "%s:%d", ctlrName, unit);
   if (ide) {
      Log_Message("DISK: %s: IDE disks cannot be added to a running machine.\n", device);
      Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTADD_FAILED, device);
      return HOTPLUG_FAILED;
   }
   char *type = DevClass_GetSetting(settings, DISK_HOTPLUG_DEFAULT_TYPE, DISK_SLOT_TYPE_FMT,
                                   device);
   char *mode = DevClass_GetSetting(settings, DISK_HOTPLUG_DEFAULT_MODE, DISK_SLOT_MODE_FMT,
                                   device);
   std::string typeText = type != nullptr ? type : "";
   std::string modeText = mode != nullptr ? mode : "";
   free(type);
   free(mode);
   uint32_t kind = Disk_ClassifyDeviceType(typeText.c_str());
   if (kind != DISK_SLOT_HARD_DISK && kind != DISK_SLOT_CDROM && kind != DISK_SLOT_OTHER) {
      Log_Message("DISK: %s: a device of type \"%s\" cannot be added.\n", device,
                  typeText.c_str());
      Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTADD_FAILED, device);
      return HOTPLUG_FAILED;
   }
   if (!KnownMode(modeText.c_str())) {
      Log_Message("DISK: %s: unknown mode \"%s\".\n", device, modeText.c_str());
      Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTADD_FAILED, device);
      return HOTPLUG_FAILED;
   }
   Log_Message("DISK: adding %s %s as %s.\n", modeText.c_str(), typeText.c_str(), device);
   if (Config_GetBool(false, DISK_SLOT_PRESENT_FMT, device)) {
      Msg_Append(DISK_MSG_HOTADD_EXISTS, device);
      Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTADD_FAILED, device);
      return HOTPLUG_FAILED;
   }
   if (!ScsiAdapter_Exists(controller)) {
      Msg_Append(DISK_MSG_HOTADD_NO_GUEST, ctlrName);
      Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTADD_FAILED, device);
      return HOTPLUG_FAILED;
   }
   DevClass_CopyDictToConfig(settings);
   Config_SetBool(true, DISK_SLOT_PRESENT_FMT, device);
   (void)Config_Save();
   /* The adapter defines, opens and registers the disk, and tells the guest. */
   if (!ScsiAdapter_HotAdd(controller, unit)) {
      UnlinkDevice(device);
      TakeBack(device);
      Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTADD_FAILED, device);
      return HOTPLUG_FAILED;
   }
   HotPlug_NoteAdded(device);
   VmVmdb_PublishConfig();
   return HOTPLUG_OK;
}

int
HotRemove(bool ide, int controller, int unit, HotPlugDoneFn done, void *data, bool *taken)
{
   char ctlrName[16];
   char device[24];
   snprintf(ctlrName, sizeof ctlrName, "%s%d", ide ? "ide" : "scsi", controller);
   snprintf(device, sizeof device, "%s:%d", ctlrName, unit);
   *taken = false;
   if (ide) {
      Log_Message("DISK: %s: IDE disks cannot be removed from a running machine.\n", device);
      return HOTPLUG_NOT_SUPPORTED;
   }
   if (unit == DISK_HOTPLUG_RESERVED_UNIT) {
      Msg_Append(DISK_MSG_HOTREMOVE_RESERVED, unit, ctlrName);
      return HOTPLUG_BAD_NAME;
   }
   if (!Config_GetBool(false, DISK_SCSI_PRESENT_FMT, controller)) {
      Msg_Append(DISK_MSG_HOTREMOVE_NO_CONTROLLER, ctlrName);
      return HOTPLUG_NOT_PRESENT;
   }
   if (!Config_GetBool(false, DISK_SLOT_PRESENT_FMT, device)) {
      Msg_Append(DISK_MSG_HOTREMOVE_NO_DEVICE, device);
      return HOTPLUG_NOT_PRESENT;
   }
   (void)Snapshot_CancelConsolidateIfRunning();
   if (ScsiAdapter_HotRemove(controller, unit, done, data)) {
      *taken = true;
      return HOTPLUG_OK;
   }
   Log_Message("DISK: %s: the adapter refused the removal.\n", device);
   return HOTPLUG_FAILED;
}

}  // namespace

void
Disk_RequestHotAdd(const char *busWord, int controller, int unit, const char *fileName,
                   const char *mode, const char *deviceType, HotPlugDoneFn done, void *data)
{
   char device[24];
   if (!RequestDeviceName("add", busWord, controller, unit, device)) {
      done(HOTPLUG_BAD_NAME, data);
      return;
   }
   Dictionary *settings = Dictionary_Create();
   const char *fmts[3] = {DISK_SLOT_FILE_FMT, DISK_SLOT_MODE_FMT, DISK_SLOT_TYPE_FMT};
   const char *values[3] = {fileName, mode, deviceType};
   for (int i = 0; i < 3; i++) {
      if (values[i] != nullptr) {
         char name[48];
         snprintf(name, sizeof name, fmts[i], device);
         Dictionary_SetEntry(settings, &values[i], DICT_STRING, name);
      }
   }
   HotPlug_AddDevice(device, settings, done, data);
}

void
Disk_RequestHotRemove(const char *busWord, int controller, int unit, HotPlugDoneFn done,
                      void *data)
{
   char device[24];
   if (!RequestDeviceName("removal", busWord, controller, unit, device)) {
      done(HOTPLUG_BAD_NAME, data);
      return;
   }
   HotPlug_RemoveDevice(device, done, data);
}

int
Disk_HotAdd(bool ide, int controller, int unit, Dictionary *settings, HotPlugDoneFn done,
            void *data)
{
   int status = HotAdd(ide, controller, unit, settings);
   if (settings != nullptr) {
      Dictionary_Destroy(settings);
   }
   if (done != nullptr) {
      done(status, data);
   }
   return status;
}

bool
Disk_HotRemove(bool ide, int controller, int unit, HotPlugDoneFn done, void *data)
{
   bool taken = false;
   int status = HotRemove(ide, controller, unit, done, data, &taken);
   if (taken) {
      return true;
   }
   if (done != nullptr) {
      done(status, data);
   }
   char device[24];
   snprintf(device, sizeof device, "%s%d:%d", ide ? "ide" : "scsi", controller, unit);
   Msg_PostFmt(MSG_ERROR, DISK_MSG_HOTREMOVE_FAILED, device);
   return false;
}

DiskLibError
Disk_HotPlugUnsupported(const char *device)
{
   Log_Message("DISK: %s cannot be hot plugged.\n", device != nullptr ? device : "the device");
   return DiskLib_MakeError(DISKLIBERR_UNSUPPORTED_OP, 0);
}

namespace {
DiskPrepareOperationFn prepareHook = nullptr;
}

DiskLibError
Disk_PrepareOperation(const char *busWord, int controller, int unit, DiskOpOperation *operation,
                      DiskLibProgressFunc progress)
{
   if (prepareHook != nullptr) {
      return prepareHook(busWord, controller, unit, operation, progress);
   }
   char device[32];
   snprintf(device, sizeof device, "%s%d:%d", busWord != nullptr ? busWord : "", controller,
            unit);
   return Disk_HotPlugUnsupported(device);
}

void
Disk_SetPrepareOperationHook(DiskPrepareOperationFn hook)
{
   prepareHook = hook;
}

const HotPlugDiskOps *
Disk_HotPlugOps(void)
{
   static const HotPlugDiskOps kOps = {Disk_HotAdd, Disk_HotRemove};
   return &kOps;
}
