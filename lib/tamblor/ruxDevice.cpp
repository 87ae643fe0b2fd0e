/*
 * ruxDevice.cpp --
 *
 *    Device handles (tamblor/ruxDevice.h): the kind and class tables, the
 *    rebuilding of a VM handle's device list from its configuration
 *    state, device addresses and unique ids, the runtime lookups, the
 *    property slots and the change hook of the request tree.
 */
#include "tamblor/ruxDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "tamblor/ruxBacking.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxUsb.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxWorkingCopy.h"
#include "vmdb/vmdb.h"

namespace {

// A row of this form carries no VMDB paths: the value comes from the get and set functions that
// RuxDevice_InitType registers, so an id listed this way needs a case there to be answered.
#define RUX_DEV_OP(id, type, name) {id, type, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr, name}
/* The rows every device kind has; the connection settings follow per kind. */
#define RUX_DEV_COMMON_ROWS                                                                  \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_UNIQUE_ID, RUX_PROPERTYTYPE_INTEGER, "uniqueId"),          \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_NAME, RUX_PROPERTYTYPE_STRING, "name"),                    \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_SUMMARY, RUX_PROPERTYTYPE_STRING, "summary"),              \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, RUX_PROPERTYTYPE_INTEGER, "slotNum"),  \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_CONTROLLER_TYPE, RUX_PROPERTYTYPE_INTEGER,                 \
              "controllerType"),                                                             \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_HOT_REMOVE_PENDING, RUX_PROPERTYTYPE_INTEGER,              \
              "hotRemovePending"),                                                           \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_HOT_REMOVE_ACTIVE, RUX_PROPERTYTYPE_BOOL,                  \
              "hotRemoveActive"),                                                            \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_CONNECTED, RUX_PROPERTYTYPE_BOOL, "connected"),            \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_STATUS, RUX_PROPERTYTYPE_STRING, "status"),                \
   RUX_DEV_OP(RUX_PROPERTY_NIC_IN_PASS_THRU, RUX_PROPERTYTYPE_BOOL, "nicInPassThru"),        \
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_CONNECTABLE, RUX_PROPERTYTYPE_STRING, "connectable")
/*
 * The connection settings of a device with removable media live in its
 * element's "media/removable/" (relative to the device's node: its
 * subclass node for IDE and SCSI drives, its class node otherwise).
 */
#define RUX_DEV_MEDIA_ROWS(up)                                                               \
   {RUX_PROPERTY_DEVICE_START_CONNECTED, RUX_PROPERTYTYPE_BOOL, RUX_PROPLOC_VMDB, 0,         \
    up RUX_DEV_NODE_START_CONNECTED, up RUX_DEV_NODE_START_CONNECTED, "startConnected"},     \
   {RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL, RUX_PROPERTYTYPE_BOOL, RUX_PROPLOC_VMDB, 0,     \
    up RUX_DEV_NODE_GUEST_CONTROL, up RUX_DEV_NODE_GUEST_CONTROL, "allowGuestControl"}

// Table for kinds without removable media. Guest control is an op row here, which
// RuxDevice_GetBool answers with true for USB devices and RUX_E_UNRECOGNIZED_PROPERTY for others.
// The all-zero row ends the table.
const RuxPropertyDesc ruxDeviceProperties[] = {
   RUX_DEV_COMMON_ROWS,
   RUX_DEV_OP(RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL, RUX_PROPERTYTYPE_BOOL,
              "allowGuestControl"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};
// A drive's path ends in class/<class>/subclass/<name>, so four steps up reach the element that
// holds the media settings. A change to where RuxDevice_ReadClass stops must change this prefix
// too.
const RuxPropertyDesc ruxDriveMediaProperties[] = {
   RUX_DEV_COMMON_ROWS,
   RUX_DEV_MEDIA_ROWS("../../../../"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};
// Devices without a subclass stop at class/<class>, two steps below their element, hence the
// shorter prefix than for drives.
const RuxPropertyDesc ruxClassMediaProperties[] = {
   RUX_DEV_COMMON_ROWS,
   RUX_DEV_MEDIA_ROWS("../../"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

// The second column is the parent type, -1 for none. It is a fixed relation between kinds and not
// the real attachment: a disk names the SCSI controller even when it sits on IDE, and the device's
// controllerType tells the two apart. The last column is the class name; it is null for drives,
// whose class depends on the bus, and for USB devices. The zero row ends the scan in
// RuxDevice_FindKind, so no kind can use type 0.
const RuxDeviceKind ruxDeviceKinds[] = {
   {RUX_DEVICETYPE_SCSI_CONTROLLER, -1, 0, ruxDeviceProperties, 0, 0, "scsiCtlr"},
   {RUX_DEVICETYPE_IDE_CONTROLLER, -1, 0, ruxDeviceProperties, 0, 0, "ideCtlr"},
   {RUX_DEVICETYPE_USB_CONTROLLER, -1, 0, ruxDeviceProperties, 0, 0, "usbCtlr"},
   {RUX_DEVICETYPE_DISK, RUX_DEVICETYPE_SCSI_CONTROLLER, 1, ruxDeviceProperties, 1, 0, nullptr},
   {RUX_DEVICETYPE_CDROM, RUX_DEVICETYPE_SCSI_CONTROLLER, 1, ruxDriveMediaProperties, 1, 0,
    nullptr},
   {RUX_DEVICETYPE_FLOPPY, -1, 1, ruxClassMediaProperties, 1, 0, "floppy"},
   {RUX_DEVICETYPE_SCSI_GENERIC, RUX_DEVICETYPE_SCSI_CONTROLLER, 1, ruxDriveMediaProperties, 1, 0,
    nullptr},
   {RUX_DEVICETYPE_NIC, -1, 1, ruxClassMediaProperties, 1, 0, "nic"},
   {RUX_DEVICETYPE_SERIAL_PORT, -1, 1, ruxClassMediaProperties, 1, 0, "serial"},
   {RUX_DEVICETYPE_PARALLEL_PORT, -1, 1, ruxClassMediaProperties, 1, 0, "parallel"},
   {RUX_DEVICETYPE_SOUND, -1, 0, ruxDeviceProperties, 0, 0, "audio"},
   {RUX_DEVICETYPE_SOUND_PCI_EMULATION, RUX_DEVICETYPE_SOUND, 1, ruxClassMediaProperties, 1, 0,
    "audio"},
   {RUX_DEVICETYPE_SOUND_ISA_EMULATION, RUX_DEVICETYPE_SOUND, 1, ruxClassMediaProperties, 1, 0,
    "audio"},
   {RUX_DEVICETYPE_USB_DEVICE, RUX_DEVICETYPE_USB_CONTROLLER, 0, ruxDeviceProperties, 1, 1,
    nullptr},
   {RUX_DEVICETYPE_VUR_ROM, -1, 0, ruxDeviceProperties, 0, 0, "vur"},
   {RUX_DEVICETYPE_PCI_PASSTHRU, -1, 1, ruxDeviceProperties, 1, 0, "pciPassthru"},
   {RUX_DEVICETYPE_DORP, -1, 0, ruxDeviceProperties, 0, 0, "dorp"},
   {0, 0, 0, nullptr, 0, 0, nullptr},
};

// Several names may lead to one type, such as "disk" and "rawDisk". RuxDevice_ReadClass compares
// without regard to case and takes the first match. The table has no end row, so
// RUX_DEVICE_CLASS_MAP_ROWS must equal the number of rows: a larger value would leave null names
// that reach strcasecmp.
const RuxDeviceClassMap ruxDeviceClassMap[RUX_DEVICE_CLASS_MAP_ROWS] = {
   {"scsiCtlr", RUX_DEVICETYPE_SCSI_CONTROLLER},
   {"ideCtlr", RUX_DEVICETYPE_IDE_CONTROLLER},
   {"usbCtlr", RUX_DEVICETYPE_USB_CONTROLLER},
   {"disk", RUX_DEVICETYPE_DISK},
   {"rawDisk", RUX_DEVICETYPE_DISK},
   {"cdrom", RUX_DEVICETYPE_CDROM},
   {"floppy", RUX_DEVICETYPE_FLOPPY},
   {"passthru", RUX_DEVICETYPE_SCSI_GENERIC},
   {"generic", RUX_DEVICETYPE_SCSI_GENERIC},
   {"nic", RUX_DEVICETYPE_NIC},
   {"ethernet", RUX_DEVICETYPE_NIC},
   {"serial", RUX_DEVICETYPE_SERIAL_PORT},
   {"parallel", RUX_DEVICETYPE_PARALLEL_PORT},
   {RUX_DEV_SOUND_HD, RUX_DEVICETYPE_SOUND},
   {RUX_DEV_SOUND_PCI, RUX_DEVICETYPE_SOUND_PCI_EMULATION},
   {RUX_DEV_SOUND_ISA, RUX_DEVICETYPE_SOUND_ISA_EMULATION},
   {"usb", RUX_DEVICETYPE_USB_DEVICE},
   {"vur", RUX_DEVICETYPE_VUR_ROM},
   {"pciPassthru", RUX_DEVICETYPE_PCI_PASSTHRU},
   {"dorp", RUX_DEVICETYPE_DORP},
   {"smartCard", RUX_DEVICETYPE_USB_DEVICE},
};

/* Elements of the device array that are no devices. */
const char *const ruxDeviceExcluded[] = {"memory", "svga", "pciBridge", "vcpu", "RTC", "mouse"};

// Elements of these two classes are addressed by bus and unit and have a subclass level; other
// classes have a single index. Code that reads addresses or paths branches on this test.
bool
RuxDeviceIsDriveClass(const char *className)
{
   return strcasecmp(className, "ideDev") == 0 || strcasecmp(className, "scsiDev") == 0;
}

// These types can sit on IDE or SCSI, so their type alone does not give a class name;
// RuxDevice_ClassForType needs its extra flag for them.
bool
RuxDeviceIsDriveType(int32_t type)
{
   return type == RUX_DEVICETYPE_DISK || type == RUX_DEVICETYPE_CDROM ||
          type == RUX_DEVICETYPE_SCSI_GENERIC;
}

/* The VM data of a VM handle record, or NULL. */
RuxVMInfo *
RuxDeviceVMOf(RuxHandleRecord *record)
{
   // The walk starts at the record itself, so a VM record yields its own data and a device or
   // backing record that of its nearest VM ancestor. A null record ends the loop at once.
   for (RuxHandleRecord *r = record; r != nullptr; r = r->parent) {
      if (r->type == RUX_HANDLETYPE_VM) {
         return (RuxVMInfo *)r->typeData;
      }
   }
   return nullptr;
}

/*
 * The path of the node that holds a device's address (its class node):
 * for a drive the class path without its "subclass/<name>/" tail.
 */
void
RuxDeviceAddressNode(const char *classPath, char *out, size_t size)
{
   snprintf(out, size, "%s", classPath);
   // The cut falls before "subclass/", so the slash in front of it stays:
   // "x/class/scsiDev/subclass/disk" becomes "x/class/scsiDev/" and a node name can be appended
   // directly. A path without a subclass is left as copied.
   char *sub = strstr(out, "subclass/");
   if (sub != nullptr) {
      *sub = '\0';
   }
}

/* Reads an integer node below base; 0 or 16. A node the schema lacks reads as 0. */
RuxError
RuxDeviceReadIntAt(VmdbCtx *ctx, const char *base, const char *node, int32_t *out)
{
   // The two parts are joined with no separator added. An empty base makes the read relative to
   // the context's current path, as RuxDevice_ReadNodeAddress uses it.
   std::string path = std::string(base) + node;
   VmdbError r = Vmdb_GetInt(ctx, path.c_str(), out);
   if (r == VMDB_E_NOT_FOUND) {
      *out = 0;
      return RUX_OK;
   }
   // Other failures are folded into RUX_E_VMDB and not logged here, which leaves the logging to
   // the caller.
   return r < 0 ? RUX_E_VMDB : RUX_OK;
}

bool
RuxDeviceIsExcluded(const char *path)
{
   // The test is a case-sensitive substring search over the whole element path, so a numbered
   // element such as "vcpu3" matches "vcpu". A new entry must therefore not occur inside the path
   // of an element that is a device.
   for (const char *text : ruxDeviceExcluded) {
      if (strstr(path, text) != nullptr) {
         return true;
      }
   }
   return false;
}

/* Removes device handles still marked stale (USB devices listed at run time stay). */
void
RuxDeviceRemoveStale(RuxVMInfo *info)
{
   // The index advances just when an entry is kept, because RuxDevice_Remove shifts the following
   // handles down and the next candidate is then at the same position.
   for (int32_t i = 0; i < info->devices.count;) {
      RuxHandleRecord *r = RuxHandle_Lookup(info->devices.items[i], RUX_HANDLETYPE_DEVICE,
                                            nullptr);
      RuxDeviceInfo *d = RuxDevice_GetInfo(r);
      // A handle that no longer resolves to a record does not pass this test and is removed as
      // well. Devices added by RuxDevice_AddFromNode during the refresh have new records without
      // the flag, so they stay.
      if (r != nullptr && (r->flags & RUX_HANDLEFLAG_STALE) == 0) {
         i++;
         continue;
      }
      // Such a device has no configuration element that could renew it during the rebuild, so its
      // stale mark is ignored.
      if (d != nullptr && d->deviceType == RUX_DEVICETYPE_USB_DEVICE && d->listedAtRunTime) {
         i++;
         continue;
      }
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("RUX: device %d (handle %u) is gone\n", d != nullptr ? d->deviceType : -1,
                     info->devices.items[i]);
      }
      RuxDevice_Remove(info, i);
   }
}

} // namespace

void
RuxDevice_InitType(void)
{
   // Fills in the slots through which the generic handle code reaches devices. This has to happen
   // before device handles are used, as reading, editing and destroying them go through these
   // pointers.
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_DEVICE);
   type->ops.getString = RuxDevice_GetString;
   type->ops.setString = RuxDevice_SetString;
   type->ops.getInt = RuxDevice_GetInt;
   type->ops.setInt = RuxDevice_SetInt;
   type->ops.getBool = RuxDevice_GetBool;
   type->ops.setBool = RuxDevice_SetBool;
   type->ops.prepareWorkingCopy = RuxDevice_BeginEdit;
   // This slot returns nothing, so the result of the commit is dropped here; RuxDevice_CommitEdit
   // has logged a failure by then, and an uncommitted backing stays with the copy until its data
   // is freed.
   type->ops.workingCopyFinished = [](RuxHandleRecord *copy) { (void)RuxDevice_CommitEdit(copy); };
   type->ops.destroy = RuxDevice_FreeData;
   // This is the table of the type as a whole; RuxDevice_Create gives each record the table of its
   // kind, which may have the media rows.
   type->properties = ruxDeviceProperties;
}

// Returns a row of the static table, which the caller must not free, or null for a type without a
// row, 0 included.
const RuxDeviceKind *
RuxDevice_FindKind(int32_t deviceType)
{
   for (const RuxDeviceKind *k = ruxDeviceKinds; k->deviceType != 0; k++) {
      if (k->deviceType == deviceType) {
         return k;
      }
   }
   return nullptr;
}

const RuxDeviceClassMap *
RuxDevice_ClassMap(void)
{
   // Callers need RUX_DEVICE_CLASS_MAP_ROWS to bound their loop, since no row marks the end.
   return ruxDeviceClassMap;
}

RuxDeviceInfo *
RuxDevice_GetInfo(RuxHandleRecord *record)
{
   // The meaning of typeData depends on the handle type, so the type is tested before the cast.
   // Null is accepted so that the result of a lookup can be passed straight in, as
   // RuxDevice_NextInstance does.
   if (record == nullptr || record->type != RUX_HANDLETYPE_DEVICE) {
      return nullptr;
   }
   return (RuxDeviceInfo *)record->typeData;
}

void
RuxDevice_Remove(RuxVMInfo *info, int32_t index)
{
   // The index is not checked: it must lie between 0 and count - 1. Afterwards it refers to the
   // next device, or to the end of the list.
   RuxHandle handle = info->devices.items[index];
   RuxHandleRecord *r = RuxHandle_Lookup(handle, RUX_HANDLETYPE_DEVICE, nullptr);
   RuxDeviceInfo *d = RuxDevice_GetInfo(r);
   if (d != nullptr && d->kind != nullptr && d->kind->hasBacking && d->backing != 0) {
      RuxHandle backing = d->backing;
      // The field is cleared before the backing is closed, so RuxDevice_FreeData finds 0 when the
      // device itself goes and does not close and release the same handle again.
      d->backing = 0;
      RuxHandle_Close(backing);
      Rux_ReleaseHandle(backing);
   }
   // With 5 devices and index 1, the three handles after it move down by one. For the last entry
   // the size is 0 and nothing moves.
   memmove(&info->devices.items[index], &info->devices.items[index + 1],
           (size_t)(info->devices.count - index - 1) * sizeof(RuxHandle));
   info->devices.count--;
   // The handle has left the list by now, so anything that walks the list while the device closes
   // does not meet it. The release gives up the reference from creation, which the list had taken
   // over.
   RuxHandle_Close(handle);
   Rux_ReleaseHandle(handle);
}

// Works as mark and sweep: the current devices are marked stale, the elements are added again
// under new handles, and the marked ones are removed at the end. Handles of configured devices
// therefore do not survive a successful refresh, and callers must look them up again.
RuxError
RuxDevList_Refresh(RuxHandleRecord *record)
{
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle handle = record->handle;
   // This extra reference keeps the record alive until the lock is given back, whatever closing
   // handles does in between. The release at the end pairs with it.
   Rux_AddRefHandle(handle);
   RuxHandle_Lock(record);
   RuxError err = RUX_OK;
   VmdbCtx *ctx = record->vmdbReadCtx;
   // A VM without a mounted tree is not an error: the list is left as it is and RUX_OK is
   // returned.
   if (ctx == nullptr || record->vmdbPath == nullptr) {
      Log_Message("RUX: %s has no VMDB tree: no devices\n",
                  info->configPath != nullptr ? info->configPath : "");
      goto done;
   }
   // Marking alone removes nothing. The sweep runs after every element and the persistent USB
   // devices were loaded without error, so a failed refresh leaves the old handles in the list.
   for (int32_t i = 0; i < info->devices.count; i++) {
      RuxHandleRecord *d = RuxHandle_Lookup(info->devices.items[i], 0, nullptr);
      if (d != nullptr) {
         d->flags |= RUX_HANDLEFLAG_STALE;
      }
   }
   {
      // The paths below are relative to the VM, and the context's current path may be anywhere
      // after earlier use.
      if (Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
         goto done;
      }
      int32_t generation = 0, generation2 = 0;
      // The first counter is required, and a failure to read it ends the refresh. The second one
      // may be missing and is then recorded as -1.
      if (Vmdb_GetInt(ctx, RUX_DEV_PATH_GENERATION, &generation) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
         goto done;
      }
      VmdbError r2 = Vmdb_GetInt(ctx, RUX_DEV_PATH_GENERATION2, &generation2);
      if (r2 == VMDB_E_NOT_FOUND || r2 == VMDB_S_FALSE) {
         generation2 = -1;
      } else if (r2 < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
         goto done;
      }
      if (RuxClient_GetVerbosity() > 8) {
         Log_Message("RUX: generation %d -> %d, second %d -> %d\n", info->configGeneration,
                     generation, info->configGeneration2, generation2);
      }
      info->configGeneration = generation;
      info->configGeneration2 = generation2;

      char element[VMDB_PATH_SIZE];
      char previous[VMDB_PATH_SIZE];
      // The enumeration is seeded with the path of the device array and then continues from the
      // element returned last.
      snprintf(previous, sizeof previous, "%s", RUX_DEV_PATH_CONFIG_DEVICES);
      for (;;) {
         // Reading an element moves the current path of this same context, here and inside
         // RuxDevice_AddFromNode, so each round has to return to the VM's path before it asks for
         // the next sibling.
         if (Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) {
            err = RUX_LOG_ERROR(RUX_E_VMDB);
            break;
         }
         VmdbError r = Vmdb_GetNextSibling(ctx, previous, element);
         if (r == VMDB_S_FALSE) {
            break;
         }
         if (r < 0) {
            err = RUX_LOG_ERROR(RUX_E_VMDB);
            break;
         }
         // This must come before the exclusion test: its "continue" would otherwise ask for the
         // sibling of the same element again and never end.
         snprintf(previous, sizeof previous, "%s", element);
         if (RuxDeviceIsExcluded(element)) {
            continue;
         }
         bool present = false;
         char abs[VMDB_PATH_SIZE];
         // The absolute path is taken while the element is current. RuxDevice_AddFromNode goes
         // back to the element by this path more than once, after the current path has moved below
         // it.
         if (Vmdb_SetCurrentPath(ctx, element) < 0 ||
             Vmdb_GetBool(ctx, RUX_DEV_NODE_PRESENT, &present) < 0 ||
             Vmdb_GetAbsPath(ctx, "", abs) < 0) {
            err = RUX_LOG_ERROR(RUX_E_VMDB);
            break;
         }
         // This ends the whole rebuild with RUX_E_FAIL, unlike RuxDevice_IsPresentAt, which passes
         // over such an element.
         if (!present) {
            err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "device element %s is not present", abs);
            break;
         }
         err = RuxDevice_AddFromNode(record, abs);
         if (err != RUX_OK) {
            break;
         }
      }
   }
   // The persistent USB devices are loaded just for a connected host and a VM with a configuration
   // path. Otherwise the step is left out without an error.
   if (err == RUX_OK && info->host != nullptr && info->host->connected &&
       info->configPath != nullptr) {
      Log_Message("RUX: loading the persistent USB devices of %s\n", info->configPath);
      err = RuxUsb_LoadPersistent(record);
   }
   if (err == RUX_OK) {
      // The sweep comes after the USB load, so devices from both sources are in the list before
      // old ones are removed.
      RuxDeviceRemoveStale(info);
      RuxUsb_RequestList(info);
   }
// The early exits come here as well, so the lock and the extra reference are given back on every
// path. The unlock still uses the record and must therefore precede the release.
done:
   RuxHandle_Unlock(record);
   Rux_ReleaseHandle(handle);
   return err;
}

RuxError
RuxDevice_AddFromNode(RuxHandleRecord *vm, const char *elementPath)
{
   RuxVMInfo *info = RuxVM_GetInfo(vm);
   // A working copy of a VM is refused: devices are built from the configuration of the base, and
   // copies of them come from RuxDevice_BeginEdit.
   if (elementPath == nullptr || info == nullptr || vm->isWorkingCopy) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   char *classPath = nullptr;
   int32_t controller = 0, type = 0, bus = 0, index = 0;
   // This allocates classPath on success. It is freed at each exit below unless a device record
   // has taken it over.
   RuxError err = RuxDevice_ReadNodeAddress(vm, elementPath, &classPath, &controller, &type,
                                            &bus, &index);
   if (err != RUX_OK) {
      free(classPath);
      return err;
   }
   const RuxDeviceKind *kind = RuxDevice_FindKind(type);
   // A class name that is not in the class map has already failed in RuxDevice_ReadClass. This
   // covers a type that the map knows but the kind table does not: the element is skipped and the
   // refresh goes on.
   if (kind == nullptr) {
      free(classPath);
      return RUX_OK;
   }
   RuxHandleRecord *device = nullptr;
   RuxHandle handle = 0;
   err = RuxDevice_Create(type, kind, controller, vm, &device, &handle);
   if (err == RUX_OK) {
      RuxDeviceInfo *d = RuxDevice_GetInfo(device);
      // The bus must be set before the unique id is computed, as RuxDevice_ComputeUniqueId takes
      // it from here and reads just the unit or index from VMDB.
      d->busNumber = bus;
      d->instance = index;
      // The record takes over the string, and clearing the local pointer turns the free at the end
      // into a no-op. The path is also needed by the two calls that follow.
      device->vmdbPath = classPath;
      classPath = nullptr;
      err = RuxDevice_ComputeUniqueId(false, device, &d->uniqueId);
      if (err == RUX_OK) {
         err = RuxBacking_Refresh(device);
      }
      // The device joins the list last, so the list never receives one without a unique id or
      // whose backing failed to load.
      if (err == RUX_OK && !RuxHandleArray_Append(&info->devices, handle)) {
         err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
      if (err == RUX_OK) {
         Log_Message("RUX: device type %d, unique id %d, handle %u\n", type, d->uniqueId,
                     handle);
      } else {
         // The list does not hold this handle on failure, so it is closed and released here;
         // otherwise it would have no owner left.
         RuxHandle_Close(handle);
         Rux_ReleaseHandle(handle);
      }
   }
   free(classPath);
   return err;
}

RuxError
RuxDevice_Create(int32_t deviceType, const RuxDeviceKind *kind, int32_t controllerType,
                 RuxHandleRecord *vm, RuxHandleRecord **outRecord, RuxHandle *outHandle)
{
   // Zeroed memory matters: a backing of 0 means there is none, which is what RuxDevice_Remove and
   // RuxDevice_FreeData test before closing it.
   RuxDeviceInfo *d = (RuxDeviceInfo *)calloc(1, sizeof *d);
   if (d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   RuxHandleRecord *r = RuxHandle_Alloc(RUX_HANDLETYPE_DEVICE, vm->xmlDoc, vm, nullptr);
   // The data is not attached to a record yet, so it has to be freed by hand here. After the
   // assignment to typeData it belongs to the record.
   if (r == nullptr) {
      free(d);
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   d->owner = r;
   d->deviceType = deviceType;
   d->kind = kind;
   // The id, bus and instance stay at -1 until the caller fills them in from the element, as
   // RuxDevice_AddFromNode does.
   d->uniqueId = -1;
   d->busNumber = -1;
   d->instance = -1;
   d->controllerType = controllerType;
   r->typeData = d;
   // The device uses the same contexts as its VM, so the current path is shared too: a read on a
   // device moves it for the VM as well.
   r->vmdbReadCtx = vm->vmdbReadCtx;
   r->vmdbWriteCtx = vm->vmdbWriteCtx;
   r->propertyDescs = kind->properties;
   *outRecord = r;
   *outHandle = r->handle;
   return RUX_OK;
}

// Each output may be null. The class path is a new string for the caller to free, and the class is
// not worked out at all unless one of the last three values is asked for.
RuxError
RuxDevice_ReadNodeAddress(RuxHandleRecord *vm, const char *elementPath, char **outClassPath,
                          int32_t *outControllerType, int32_t *outDeviceType, int32_t *outBus,
                          int32_t *outIndex)
{
   if (vm == nullptr || elementPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   VmdbCtx *ctx = vm->vmdbReadCtx;
   char className[256] = "";
   // The "class" node has a value as well as children: its value names the child that holds the
   // settings. The code reads the name and then steps into "class" and that child, so the reads
   // below are relative to it. For a NIC this ends in class/nic or class/ethernet.
   if (ctx == nullptr || Vmdb_SetCurrentPath(ctx, elementPath) < 0 ||
       Vmdb_Get(ctx, RUX_DEV_NODE_CLASS, className, sizeof className) < 0 ||
       Vmdb_SetCurrentPath(ctx, RUX_DEV_NODE_CLASS) < 0 ||
       Vmdb_SetCurrentPath(ctx, className) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   int32_t bus = 0, index = 0;
   RuxError err = RUX_OK;
   // Both parts of a drive's address must be readable, as a missing node is an error here. Other
   // classes have no bus, which stays 0, and a missing index counts as 0.
   if (RuxDeviceIsDriveClass(className)) {
      if (Vmdb_GetInt(ctx, RUX_DEV_NODE_BUS, &bus) < 0 ||
          Vmdb_GetInt(ctx, RUX_DEV_NODE_UNIT, &index) < 0) {
         err = RUX_E_VMDB;
      }
   } else {
      err = RuxDeviceReadIntAt(ctx, "", RUX_DEV_NODE_INDEX, &index);
   }
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   // Bus and index are stored before the class is read, so they may be set even if the function
   // then fails.
   if (outBus != nullptr) {
      *outBus = bus;
   }
   if (outIndex != nullptr) {
      *outIndex = index;
   }
   if (outClassPath != nullptr || outControllerType != nullptr || outDeviceType != nullptr) {
      char *path = nullptr;
      int32_t controller = 0, type = 0;
      // The element path is passed along because RuxDevice_ReadClass starts again from the element
      // and does not rely on the current path.
      err = RuxDevice_ReadClass(ctx, elementPath, className, &path, &controller, &type);
      if (err != RUX_OK) {
         return err;
      }
      // The string is allocated even if the caller wants just the types, so it is freed here when
      // no one takes it.
      if (outClassPath != nullptr) {
         *outClassPath = path;
      } else {
         free(path);
      }
      if (outControllerType != nullptr) {
         *outControllerType = controller;
      }
      if (outDeviceType != nullptr) {
         *outDeviceType = type;
      }
   }
   return RUX_OK;
}

// Stores its three results at the very end, so they are untouched after an error. On success the
// context's current path is left at the class node, or at the subclass node for a drive.
RuxError
RuxDevice_ReadClass(VmdbCtx *ctx, const char *elementPath, const char *className,
                    char **outClassPath, int32_t *outControllerType, int32_t *outDeviceType)
{
   if (ctx == nullptr || elementPath == nullptr || className == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   VmdbError r = Vmdb_SetCurrentPath(ctx, elementPath);
   if (r >= 0) {
      r = Vmdb_SetCurrentPath(ctx, RUX_DEV_NODE_CLASS);
   }
   if (r >= 0) {
      r = Vmdb_SetCurrentPath(ctx, className);
   }
   if (r < 0) {
      return RUX_LOG_ERROR(RuxError_FromVmdb(r));
   }
   char lookup[256];
   // Whatever is not a drive counts as attached to PCI; this is also what later selects the PCI
   // ranges in RuxDevice_ComputeUniqueId.
   int32_t controller = RUX_ADAPTER_PCI;
   if (RuxDeviceIsDriveClass(className)) {
      // The class of a drive tells just the bus, and the value of its subclass node tells what it
      // is. Stepping down into that node makes the returned path end at the subclass, as the
      // prefix in ruxDriveMediaProperties expects.
      r = Vmdb_Get(ctx, RUX_DEV_NODE_SUBCLASS, lookup, sizeof lookup);
      if (r >= 0) {
         r = Vmdb_SetCurrentPath(ctx, RUX_DEV_NODE_SUBCLASS);
      }
      if (r >= 0) {
         r = Vmdb_SetCurrentPath(ctx, lookup);
      }
      if (r < 0) {
         return RUX_LOG_ERROR(RuxError_FromVmdb(r));
      }
      controller = strcasecmp(className, "ideDev") == 0 ? RUX_ADAPTER_IDE : RUX_ADAPTER_SCSI;
   } else if (strcasecmp(className, "audio") == 0) {
      // All sound devices have the class "audio", so the emulation text serves as the name to look
      // up and selects one of the three sound types.
      char emulation[64] = "";
      r = Vmdb_Get(ctx, RUX_DEV_NODE_SOUND_EMULATION, emulation, sizeof emulation);
      if (r < 0) {
         return RUX_LOG_ERROR(RuxError_FromVmdb(r));
      }
      // The lookup below searches the whole class map, so without this check an emulation text
      // such as "disk" would turn a sound device into a drive.
      if (strcasecmp(emulation, RUX_DEV_SOUND_ISA) != 0 &&
          strcasecmp(emulation, RUX_DEV_SOUND_PCI) != 0 &&
          strcasecmp(emulation, RUX_DEV_SOUND_HD) != 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "unknown sound emulation \"%s\"", emulation);
      }
      snprintf(lookup, sizeof lookup, "%s", emulation);
   } else {
      snprintf(lookup, sizeof lookup, "%s", className);
   }
   int32_t type = 0;
   for (const RuxDeviceClassMap &row : ruxDeviceClassMap) {
      if (strcasecmp(row.name, lookup) == 0) {
         type = row.deviceType;
         break;
      }
   }
   // No row of the map has type 0, so 0 means that no name matched. This makes
   // RuxDevice_AddFromNode fail, and with it the refresh.
   if (type == 0) {
      return RUX_E_FAIL;
   }
   char abs[VMDB_PATH_SIZE];
   // The current path is now the class or subclass node, so an empty relative path gives the full
   // path of that node. It becomes the device's vmdbPath.
   r = Vmdb_GetAbsPath(ctx, "", abs);
   if (r < 0) {
      return RUX_LOG_ERROR(RuxError_FromVmdb(r));
   }
   char *copy = strdup(abs);
   if (copy == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   *outClassPath = copy;
   *outControllerType = controller;
   *outDeviceType = type;
   return RUX_OK;
}

RuxError
RuxDevice_ClassForType(int32_t deviceType, char **outClassName, bool scsi)
{
   const char *name = nullptr;
   // A drive's class depends on its bus, so the flag decides between "scsiDev" and "ideDev"; it
   // has no effect on other types.
   if (RuxDeviceIsDriveType(deviceType)) {
      name = scsi ? "scsiDev" : "ideDev";
   } else {
      const RuxDeviceKind *kind = RuxDevice_FindKind(deviceType);
      name = kind != nullptr ? kind->className : nullptr;
   }
   // This covers unknown types and USB devices, whose kind has no class name.
   if (name == nullptr) {
      return RUX_LOG_ERROR(RUX_E_DEVICE_INVALID_TYPE);
   }
   *outClassName = strdup(name);
   // The name is a copy that the caller must free.
   return *outClassName != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

// The id is base + busFactor * bus + index, with a range of its own per sort of device. SCSI bus 1
// unit 3 gives 2000 + 16 * 1 + 3 = 2019, IDE bus 1 unit 1 gives 3000 + 2 * 1 + 1 = 3003, and a NIC
// with index 2 and bus 0 gives 4002.
RuxError
RuxDevice_ComputeUniqueId(bool useWriteContext, RuxHandleRecord *device, int32_t *out)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   if (d == nullptr || out == nullptr || device->vmdbPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // The caller chooses whether the unit or index is read through the read or the write context.
   // The bus comes from the device's data in both cases.
   VmdbCtx *ctx = useWriteContext ? device->vmdbWriteCtx : device->vmdbReadCtx;
   if (ctx == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   char node[VMDB_PATH_SIZE];
   // A drive's path ends at its subclass, but its unit number is kept one level up, at the class
   // node.
   RuxDeviceAddressNode(device->vmdbPath, node, sizeof node);
   int32_t bus = d->busNumber;
   int32_t type = d->deviceType;
   int32_t base = -1, busFactor = 50;
   bool withIndex = true;
   // The controller is tested first because a disk or CD-ROM has a different base on SCSI than on
   // IDE. A pair without a case leaves the base at -1 and ends in the error below, for example a
   // generic SCSI device on IDE.
   switch (d->controllerType) {
   case RUX_ADAPTER_SCSI:
      if (type == RUX_DEVICETYPE_DISK || type == RUX_DEVICETYPE_CDROM ||
          type == RUX_DEVICETYPE_SCSI_GENERIC) {
         base = 2000;
         busFactor = 16;
      }
      break;
   case RUX_ADAPTER_IDE:
      if (type == RUX_DEVICETYPE_DISK || type == RUX_DEVICETYPE_CDROM) {
         base = 3000;
         busFactor = 2;
      }
      break;
   case RUX_ADAPTER_PCI:
      switch (type) {
      case RUX_DEVICETYPE_SCSI_CONTROLLER: base = 1000; break;
      case RUX_DEVICETYPE_NIC: base = 4000; break;
      // Both emulations share one number and read no index, so a sound device gets 5000 whichever
      // of the two it uses, provided its bus is 0.
      case RUX_DEVICETYPE_SOUND_PCI_EMULATION:
      case RUX_DEVICETYPE_SOUND_ISA_EMULATION: base = 5000; withIndex = false; break;
      case RUX_DEVICETYPE_IDE_CONTROLLER: base = 6000; break;
      case RUX_DEVICETYPE_USB_CONTROLLER: base = 7000; withIndex = false; break;
      case RUX_DEVICETYPE_FLOPPY: base = 8000; break;
      case RUX_DEVICETYPE_SERIAL_PORT: base = 9000; break;
      case RUX_DEVICETYPE_PARALLEL_PORT: base = 10000; break;
      case RUX_DEVICETYPE_VUR_ROM: base = 11000; withIndex = false; break;
      case RUX_DEVICETYPE_DORP: base = 12000; withIndex = false; break;
      case RUX_DEVICETYPE_PCI_PASSTHRU: base = 13000; break;
      }
      break;
   }
   if (base < 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no unique id for device %d on controller %d",
                               type, d->controllerType);
   }
   // Types without an index keep 0 here, so two devices of such a type would get the same id.
   int32_t index = 0;
   if (withIndex) {
      const char *name = d->controllerType == RUX_ADAPTER_PCI ? RUX_DEV_NODE_INDEX
                                                              : RUX_DEV_NODE_UNIT;
      if (RuxDeviceReadIntAt(ctx, node, name, &index) != RUX_OK) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
   }
   *out = base + busFactor * bus + index;
   return RUX_OK;
}

// Finds the lowest number not used by a device of this type, filling gaps: with 0 and 2 in use it
// returns 1. Numbers of other types do not count. The loop ends because a finite list cannot
// occupy every candidate.
int32_t
RuxDevice_NextInstance(const RuxVMInfo *info, int32_t deviceType)
{
   for (int32_t candidate = 0;; candidate++) {
      bool used = false;
      for (int32_t i = 0; i < info->devices.count && !used; i++) {
         RuxDeviceInfo *d =
            RuxDevice_GetInfo(RuxHandle_Lookup(info->devices.items[i], RUX_HANDLETYPE_DEVICE,
                                               nullptr));
         used = d != nullptr && d->deviceType == deviceType && d->instance == candidate;
      }
      if (!used) {
         return candidate;
      }
   }
}

RuxError
RuxDevice_ReadRuntimeValue(int32_t deviceType, RuxHandleRecord *device, const char *node,
                           int32_t size, char *buffer)
{
   // The range test relies on the numeric order of the device type constants. A type whose
   // constant falls between the CD-ROM and the parallel port is accepted, so renumbering them
   // changes which devices have runtime values.
   if ((deviceType < RUX_DEVICETYPE_CDROM || deviceType > RUX_DEVICETYPE_PARALLEL_PORT) &&
       deviceType != RUX_DEVICETYPE_SOUND_PCI_EMULATION &&
       deviceType != RUX_DEVICETYPE_SOUND_ISA_EMULATION) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   VmdbCtx *ctx = device != nullptr ? device->vmdbReadCtx : nullptr;
   RuxVMInfo *vm = RuxDeviceVMOf(device);
   if (ctx == nullptr || vm == nullptr || vm->record == nullptr ||
       vm->record->vmdbPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB_NOT_MOUNTED);
   }
   char *name = nullptr;
   // The device's name is the key of its configuration element, and the matching runtime element
   // is found by the same key. The string is freed after the loop, which is why the loop leaves by
   // "break" and never by "return".
   RuxError err = RuxDevice_GetString(device, RUX_PROPERTY_DEVICE_NAME, &name);
   if (err != RUX_OK) {
      return err;
   }
   const char *vmPath = vm->record->vmdbPath;
   char previous[VMDB_PATH_SIZE];
   snprintf(previous, sizeof previous, "%s", RUX_DEV_PATH_RUNTIME_DEVICES);
   err = RUX_E_NOT_FOUND;
   for (;;) {
      char state[256] = "";
      // The state is read again in each round, so a VM that stops during the search gives
      // RUX_E_VM_NOT_RUNNING. Setting the path again is needed in any case, as the round before
      // moved it into an element.
      if (Vmdb_SetCurrentPath(ctx, vmPath) < 0 ||
          Vmdb_Get(ctx, RUX_DEV_PATH_EXEC_STATE, state, sizeof state) < 0) {
         err = RUX_E_VMDB;
         break;
      }
      if (strcasecmp(state, RUX_DEV_EXEC_RUNNING) != 0) {
         err = RUX_E_VM_NOT_RUNNING;
         break;
      }
      char element[VMDB_PATH_SIZE];
      VmdbError r = Vmdb_GetNextSibling(ctx, previous, element);
      if (r == VMDB_S_FALSE) {
         err = RUX_E_NOT_FOUND;
         break;
      }
      char key[256] = "";
      if (r < 0 || Vmdb_SetCurrentPath(ctx, element) < 0 ||
          Vmdb_Get(ctx, RUX_DEV_NODE_KEY, key, sizeof key) < 0) {
         err = RUX_E_VMDB;
         break;
      }
      // Copied before the key is compared, so that the next round continues after this element.
      snprintf(previous, sizeof previous, "%s", element);
      if (strcasecmp(key, name) == 0) {
         // The node is read relative to the matching element, which is still current. If no
         // element matches, the buffer keeps what the caller put in it.
         err = Vmdb_Get(ctx, node, buffer, size) < 0 ? RUX_E_VMDB : RUX_OK;
         break;
      }
   }
   free(name);
   return err;
}

// Tells whether a present element of the right class occupies an address. A negative bus or unit
// matches any value: bus 0 with unit -1 asks for any drive on bus 0. Failures give false as well,
// so false does not prove that the address is free.
bool
RuxDevice_IsPresentAt(RuxVMInfo *info, int32_t deviceType, bool scsi, int32_t bus, int32_t unit)
{
   if (info == nullptr || info->record == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return false;
   }
   RuxHandleRecord *record = info->record;
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr || record->vmdbPath == nullptr) {
      return false;
   }
   char *className = nullptr;
   if (RuxDevice_ClassForType(deviceType, &className, scsi) != RUX_OK) {
      return false;
   }
   // The lock covers the whole search because each step depends on the current path of a context
   // that the VM's devices use too. The loop therefore leaves by "break", to reach the unlock.
   RuxHandle_Lock(record);
   bool found = false;
   char previous[VMDB_PATH_SIZE];
   snprintf(previous, sizeof previous, "%s", RUX_DEV_PATH_CONFIG_DEVICES);
   bool drive = RuxDeviceIsDriveClass(className);
   while (!found) {
      char element[VMDB_PATH_SIZE];
      if (Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0 ||
          Vmdb_GetNextSibling(ctx, previous, element) != VMDB_S_OK) {
         break;
      }
      snprintf(previous, sizeof previous, "%s", element);
      bool present = false;
      char cls[256] = "";
      if (Vmdb_SetCurrentPath(ctx, element) < 0 ||
          Vmdb_GetBool(ctx, RUX_DEV_NODE_PRESENT, &present) < 0 ||
          Vmdb_Get(ctx, RUX_DEV_NODE_CLASS, cls, sizeof cls) < 0) {
         break;
      }
      // Drives are compared by class and not by subclass, so a CD-ROM at SCSI 0:1 is also found
      // when a disk is asked for there.
      if (!present || strcasecmp(cls, className) != 0) {
         continue;
      }
      char base[VMDB_PATH_SIZE + 300];
      // This path is relative to the element, which stays current for the reads below. It ends in
      // a slash, as RuxDeviceReadIntAt adds none.
      snprintf(base, sizeof base, "%s/%s/", RUX_DEV_NODE_CLASS, cls);
      int32_t value = 0;
      // Other classes have no bus, so the caller's bus number is ignored for them.
      if (drive && bus >= 0) {
         if (RuxDeviceReadIntAt(ctx, base, RUX_DEV_NODE_BUS, &value) != RUX_OK) {
            break;
         }
         if (value != bus) {
            continue;
         }
      }
      if (unit >= 0) {
         if (RuxDeviceReadIntAt(ctx, base, drive ? RUX_DEV_NODE_UNIT : RUX_DEV_NODE_INDEX,
                                &value) != RUX_OK) {
            break;
         }
         if (value != unit) {
            continue;
         }
      }
      found = true;
   }
   RuxHandle_Unlock(record);
   free(className);
   return found;
}

// Prepares the request tree for a changed property: it builds the path there that mirrors the
// record's own, makes the class and subclass choices along it and moves the write context to it.
// Relative writes that follow then land in the request tree.
RuxError
RuxDevice_OnPropertyChanged(RuxHandleRecord *record, int32_t id)
{
   if (record == nullptr || record->vmdbPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // What follows the marker in the record's path is the part that both trees have in common; it
   // is appended to the request path below.
   const char *marker = strstr(record->vmdbPath, RUX_DEV_REQUEST_MARKER);
   if (marker == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   /* Outside an edit there is no request tree to move to. */
   if (record->typeText == nullptr || record->vmdbWriteCtx == nullptr) {
      return RUX_OK;
   }
   char path[VMDB_PATH_SIZE];
   // In a working copy typeText holds the path of the edit's request, copied from the parent by
   // RuxDevice_BeginEdit.
   int n = snprintf(path, sizeof path, "%s%s%s", record->typeText, RUX_DEV_REQUEST_PREFIX,
                    marker + strlen(RUX_DEV_REQUEST_MARKER));
   // A result as long as the buffer means that snprintf cut the path, and a cut path could name a
   // different node.
   if (n < 0 || n >= (int)sizeof path) {
      return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "request path of %s too long", record->vmdbPath);
   }
   /*
    * The request tree holds the device's class and subclass choices
    * before anything below them: each marker's node is given the name
    * that follows it.
    */
   const char *markers[] = {RUX_DEV_CLASS_MARKER, RUX_DEV_SUBCLASS_MARKER};
   // The order of the array matters, as the class has to be chosen before the subclass below it.
   for (const char *m : markers) {
      char *at = strstr(path, m);
      if (at == nullptr) {
         // Without a class in the path nothing is written and the context stays where it is, which
         // counts as success. A missing subclass is normal for devices that are not drives.
         if (m == markers[0]) {
            return RUX_OK;
         }
         continue;
      }
      // The node keeps the marker without its last character, and the name starts right after the
      // marker. With a marker "/class/" in "r/class/nic/x", at is 1 and cut is 1 + 7 - 1 = 7, so
      // the node is "r/class" and the value is "nic".
      size_t cut = (size_t)(at - path) + strlen(m) - 1;
      const char *name = path + cut + 1;
      size_t nameLength = strcspn(name, "/");
      char node[VMDB_PATH_SIZE];
      char value[VMDB_PATH_SIZE];
      snprintf(node, sizeof node, "%.*s", (int)cut, path);
      snprintf(value, sizeof value, "%.*s", (int)nameLength, name);
      if (Vmdb_Set(record->vmdbWriteCtx, node, value) < 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot choose %s in %s", value, node);
      }
   }
   // RuxDevice_WriteChangeMarker writes relative to this path, so the move has to come first.
   if (Vmdb_SetCurrentPath(record->vmdbWriteCtx, path) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   // RUX_PROPERTY_NONE prepares the tree without recording a particular change.
   if (id != RUX_PROPERTY_NONE) {
      RuxDevice_WriteChangeMarker(record, id);
   }
   return RUX_OK;
}

// Writes to nodes relative to the write context's current path, which RuxDevice_OnPropertyChanged
// has just set. Called on its own it would write wherever that context happens to be.
void
RuxDevice_WriteChangeMarker(RuxHandleRecord *record, int32_t id)
{
   if (record == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return;
   }
   VmdbCtx *ctx = record->vmdbWriteCtx;
   if (ctx == nullptr) {
      return;
   }
   // A backing's markers depend on the type of the device that owns it, so the parent record is
   // consulted. No value means that this change needs no marker.
   if (record->type == RUX_HANDLETYPE_DEVICE_BACKING) {
      RuxDeviceInfo *d = RuxDevice_GetInfo(record->parent);
      const char *value = RuxBacking_HostifForChange(d != nullptr ? d->deviceType : 0, id);
      if (value == nullptr) {
         return;
      }
      // For sound the choice is kept in the emulation node, the one RuxDevice_ReadClass reads to
      // tell the sound types apart.
      bool sound = d->deviceType == RUX_DEVICETYPE_SOUND_PCI_EMULATION ||
                   d->deviceType == RUX_DEVICETYPE_SOUND_ISA_EMULATION;
      (void)Vmdb_Set(ctx, sound ? RUX_DEV_NODE_SOUND_EMULATION : RUX_BACKING_NODE_HOSTIF, value);
      return;
   }
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   // These two settings live under the element's removable media node, which has to be selected as
   // the media type; other ids need no marker.
   if (d == nullptr || (id != RUX_PROPERTY_DEVICE_START_CONNECTED &&
                        id != RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL)) {
      return;
   }
   switch (d->deviceType) {
   // These have a subclass level, so their marker path differs from that of the devices below. The
   // split follows the two media property tables, and a new kind with media rows needs a case here
   // as well.
   case RUX_DEVICETYPE_CDROM:
   case RUX_DEVICETYPE_SCSI_GENERIC:
      (void)Vmdb_Set(ctx, RUX_DEV_NODE_MEDIA_MARKER, RUX_DEV_MEDIA_REMOVABLE);
      break;
   case RUX_DEVICETYPE_FLOPPY:
   case RUX_DEVICETYPE_NIC:
   case RUX_DEVICETYPE_SERIAL_PORT:
   case RUX_DEVICETYPE_PARALLEL_PORT:
   case RUX_DEVICETYPE_SOUND_PCI_EMULATION:
   case RUX_DEVICETYPE_SOUND_ISA_EMULATION:
      (void)Vmdb_Set(ctx, RUX_DEV_NODE_MEDIA_MARKER_CLASS, RUX_DEV_MEDIA_REMOVABLE);
      break;
   }
}

/*
 *----------------------------------------------------------------------
 * Property slots
 *----------------------------------------------------------------------
 */

RuxError
RuxDevice_GetString(RuxHandleRecord *record, int32_t id, char **out)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   if (d == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // USB devices have no name, summary or connectable text of their own here: those ids leave the
   // switch and return an empty string.
   bool usb = d->deviceType == RUX_DEVICETYPE_USB_DEVICE;
   switch (id) {
   case RUX_PROPERTY_DEVICE_NAME: {
      if (usb) {
         break;
      }
      /* The element's key, beside its "class" node. */
      char element[VMDB_PATH_SIZE];
      snprintf(element, sizeof element, "%s", record->vmdbPath != nullptr ? record->vmdbPath : "");
      // Everything from the class node on is replaced by the key node, so "x/class/nic" leads to
      // the key beside "class". Writing at cls + 1 keeps the slash, and the size passed is what
      // remains of the buffer from there.
      char *cls = strstr(element, "/" RUX_DEV_NODE_CLASS "/");
      char key[256] = "";
      if (cls == nullptr || record->vmdbReadCtx == nullptr) {
         return RUX_LOG_ERROR(RUX_E_VMDB_NOT_MOUNTED);
      }
      snprintf(cls + 1, sizeof element - (size_t)(cls + 1 - element), "%s", RUX_DEV_NODE_KEY);
      if (Vmdb_Get(record->vmdbReadCtx, element, key, sizeof key) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
      *out = strdup(key);
      return *out != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   case RUX_PROPERTY_DEVICE_SUMMARY:
   case RUX_PROPERTY_DEVICE_CONNECTABLE:
      if (usb) {
         break;
      }
      return RUX_E_UNRECOGNIZED_PROPERTY;
   case RUX_PROPERTY_DEVICE_STATUS: {
      char status[256] = "";
      RuxError err = RuxDevice_ReadRuntimeValue(d->deviceType, record, RUX_DEV_NODE_STATUS,
                                                sizeof status, status);
      // A VM that is switched off and a device missing from the runtime tree are normal, so the
      // default status is returned with RUX_OK. After other errors the default text is stored too,
      // but the error is still returned, so the caller has a string to free in that case as well.
      if (err != RUX_OK) {
         snprintf(status, sizeof status, "%s", RUX_DEV_DEFAULT_STATUS);
         if (err == RUX_E_VM_NOT_RUNNING || err == RUX_E_NOT_FOUND) {
            err = RUX_OK;
         }
      }
      *out = strdup(status);
      if (*out == nullptr) {
         return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
      return err;
   }
   default:
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   *out = strdup("");
   return *out != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

RuxError
RuxDevice_SetString(RuxHandleRecord *record, int32_t id, const char *)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   if (d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // For USB devices the value is accepted and dropped, so reading it back still gives an empty
   // string.
   if (d->deviceType == RUX_DEVICETYPE_USB_DEVICE &&
       (id == RUX_PROPERTY_DEVICE_NAME || id == RUX_PROPERTY_DEVICE_SUMMARY ||
        id == RUX_PROPERTY_DEVICE_CONNECTABLE)) {
      return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

/* 0 when the device's kind chain reaches the sound device, else 6000. */
static RuxError
RuxDeviceSlotChain(const RuxDeviceInfo *d)
{
   int32_t type = d->deviceType;
   // The bound ends the walk even if the parent types in the kind table formed a circle. A PCI
   // sound device reaches the sound type in one step, while a disk goes to the SCSI controller,
   // whose parent is -1, and fails.
   for (int guard = 0; guard < 16; guard++) {
      if (type == RUX_DEVICETYPE_SOUND) {
         return RUX_OK;
      }
      const RuxDeviceKind *kind = RuxDevice_FindKind(type);
      if (kind == nullptr || kind->parentType == -1) {
         break;
      }
      type = kind->parentType;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxDevice_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   if (d == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   switch (id) {
   case RUX_PROPERTY_DEVICE_UNIQUE_ID: *out = d->uniqueId; return RUX_OK;
   case RUX_PROPERTY_DEVICE_CONTROLLER_TYPE: *out = d->controllerType; return RUX_OK;
   // Pending hot removal is not tracked: the answer is -1 for every device.
   case RUX_PROPERTY_DEVICE_HOT_REMOVE_PENDING: *out = -1; return RUX_OK;
   case RUX_PROPERTY_DEVICE_CONTROLLER_SLOTNUM:
      // USB and sound devices report slot 0. For other devices the property is unrecognized, which
      // differs from a slot number of 0.
      if (d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
         *out = 0;
         return RUX_OK;
      }
      if (RuxDeviceSlotChain(d) == RUX_OK) {
         *out = 0;
         return RUX_OK;
      }
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxDevice_SetInt(RuxHandleRecord *record, int32_t id, int32_t value)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   if (d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   switch (id) {
   case RUX_PROPERTY_DEVICE_CONTROLLER_TYPE:
      // The controller type of a USB device is fixed, while other devices take any value
      // unchecked.
      if (d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
         return RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED);
      }
      d->controllerType = value;
      return RUX_OK;
   case RUX_PROPERTY_DEVICE_UNIQUE_ID:
      // Just the field in this handle changes. Nothing is written to VMDB, and the id is not
      // checked against those of other devices.
      d->uniqueId = value;
      return RUX_OK;
   case RUX_PROPERTY_DEVICE_CONTROLLER_SLOTNUM:
      // For sound devices the value is accepted but not stored, and the getter goes on returning
      // 0. Other devices, USB included, get RUX_E_UNRECOGNIZED_PROPERTY.
      return RuxDeviceSlotChain(d);
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxDevice_GetBool(RuxHandleRecord *record, int32_t id, bool *out)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   if (d == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   bool usb = d->deviceType == RUX_DEVICETYPE_USB_DEVICE;
   switch (id) {
   case RUX_PROPERTY_DEVICE_CONNECTED: {
      // A USB device keeps its state in the handle's data, whereas other devices are looked up in
      // the runtime tree on each call.
      if (usb) {
         *out = d->connected != 0;
         return RUX_OK;
      }
      char text[256] = "";
      RuxError err = RuxDevice_ReadRuntimeValue(d->deviceType, record, RUX_DEV_NODE_CONNECTION,
                                                sizeof text, text);
      // Nothing can be connected while the VM is off or the device is missing from the runtime
      // tree, so the answer is false and not an error. Types that RuxDevice_ReadRuntimeValue does
      // not accept still return its error.
      if (err == RUX_E_VM_NOT_RUNNING || err == RUX_E_NOT_FOUND) {
         *out = false;
         return RUX_OK;
      }
      if (err != RUX_OK) {
         return err;
      }
      *out = memcmp(text, RUX_DEV_CONNECTED_TEXT, sizeof RUX_DEV_CONNECTED_TEXT) == 0;
      // The comparison includes the terminating zero, so the text must match in full and in case;
      // a longer text that merely starts the same way counts as not connected.
      return RUX_OK;
   }
   // Kinds with media rows keep this setting in VMDB, at the path their property table gives. This
   // slot answers for USB devices alone.
   case RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL:
      if (usb) {
         *out = true;
         return RUX_OK;
      }
      break;
   case RUX_PROPERTY_NIC_IN_PASS_THRU:
      if (d->deviceType == RUX_DEVICETYPE_NIC) {
         *out = false;
         return RUX_OK;
      }
      break;
   // The answer is true for every kind of device and does not depend on a removal being under way.
   case RUX_PROPERTY_DEVICE_HOT_REMOVE_ACTIVE:
      *out = true;
      return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxDevice_SetBool(RuxHandleRecord *record, int32_t id, bool)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   if (d == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Accepted without effect, in line with the getter, which reports true for USB devices whatever
   // was set.
   if (id == RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL && d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
      return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxDevice_BeginEdit(RuxHandleRecord *source, RuxHandleRecord *copy, void *)
{
   RuxDeviceInfo *s = RuxDevice_GetInfo(source);
   // The parent must itself be a working copy, because the contexts and the request path of the
   // device copy are taken from it and belong to the edit.
   if (source == nullptr || copy == nullptr || copy->parent == nullptr ||
       !copy->parent->isWorkingCopy || s == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxDeviceInfo *d = (RuxDeviceInfo *)calloc(1, sizeof *d);
   char *request = copy->parent->typeText != nullptr ? strdup(copy->parent->typeText) : nullptr;
   // A parent without a request path is allowed, so a null string counts as a failure just when
   // there was something to copy. Both allocations are checked before the copy is touched.
   if (d == nullptr || (request == nullptr && copy->parent->typeText != nullptr)) {
      free(d);
      free(request);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   // The fields are copied one by one. The backing is left at 0 because the copy must not share
   // the source's handle; connected and listedAtRunTime are not carried over either.
   d->owner = copy;
   d->deviceType = s->deviceType;
   d->kind = s->kind;
   d->uniqueId = s->uniqueId;
   d->busNumber = s->busNumber;
   d->instance = s->instance;
   d->controllerType = s->controllerType;
   copy->typeData = d;
   copy->propertyDescs = source->propertyDescs;
   copy->vmdbReadCtx = copy->parent->vmdbReadCtx;
   copy->vmdbWriteCtx = copy->parent->vmdbWriteCtx;
   free(copy->typeText);
   copy->typeText = request;
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RUX: working copy %u of device %u (type %d)\n", copy->handle.load(),
                  source->handle.load(), d->deviceType);
   }
   if (d->kind != nullptr && d->kind->hasBacking && s->backing != 0) {
      // The backing gets a working copy of its own, as a child of the device copy. If this fails,
      // the new data is already attached to the copy and must not be freed here.
      return RuxHandle_CreateWorkingCopy(s->backing, copy->sharedEdit != 0, nullptr, copy,
                                         &d->backing);
   }
   return RUX_OK;
}

// Commits the working copy of the backing that belongs to this device copy. The device's own
// fields are not written back here, and a device without a backing counts as done.
RuxError
RuxDevice_CommitEdit(RuxHandleRecord *copy)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(copy);
   if (d == nullptr || d->kind == nullptr || !d->kind->hasBacking || d->backing == 0) {
      return RUX_OK;
   }
   RuxHandleRecord *backing = RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr);
   /*
    * A shared view has nothing to commit, nor a copy whose base is gone (the
    * base's device list was rebuilt); either is closed with the device's data.
    */
   if (backing == nullptr || !backing->isWorkingCopy || backing->sharedEdit == 1 ||
       backing->base == nullptr || backing->editState != RUX_EDITSTATE_OPEN) {
      return RUX_OK;
   }
   RuxHandle job = RuxHandle_CommitWorkingCopy(d->backing, nullptr, nullptr);
   // The handle is tested for 0 before the job is queried. The job must have finished by the time
   // the commit returns, because nothing here waits for it.
   RuxError err = job == 0                  ? RUX_LOG_ERROR(RUX_E_FAIL)
                  : !RuxJob_IsComplete(job) ? RUX_LOG_ERROR(RUX_E_UNFINISHED_JOB)
                                            : RuxJob_GetError(job);
   // The error has been taken out of the job by now, so the job can be released on both paths.
   Rux_ReleaseHandle(job);
   // On failure d->backing keeps its handle, so RuxDevice_FreeData still closes and releases it
   // along with the copy.
   if (err != RUX_OK) {
      return RUX_LOG_ERROR_MSG(err, "backing %u of device %u not committed", d->backing,
                               copy->handle.load());
   }
   RuxHandle committed = d->backing;
   // Clearing the field first keeps RuxDevice_FreeData from releasing the committed backing a
   // second time.
   d->backing = 0;
   Rux_ReleaseHandle(committed);
   return RUX_OK;
}

// Serves as the destroy slot for devices and for their working copies. Null is accepted, for a
// record that never received its data.
void
RuxDevice_FreeData(void *typeData)
{
   RuxDeviceInfo *d = (RuxDeviceInfo *)typeData;
   if (d == nullptr) {
      return;
   }
   // Normally RuxDevice_Remove or a successful RuxDevice_CommitEdit has cleared the backing
   // already. This handles the remaining cases, such as an edit that was dropped or a device that
   // failed to load.
   if (d->kind != nullptr && d->kind->hasBacking && d->backing != 0) {
      RuxHandle backing = d->backing;
      d->backing = 0;
      RuxHandle_Close(backing);
      RuxHandle_ReleaseEx(backing, RuxUtil_BaseName(__FILE__), __LINE__);
   }
   free(d);
}
