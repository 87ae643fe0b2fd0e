/*
 * ruxDeviceAdd.cpp --
 *
 *    Devices added (opcode 138) and removed (opcode 139) by automation
 *    device type. The client's property lists become the new device's
 *    configuration entries; the device's name and position come from the
 *    lists or, when they give none, from the first free position in the
 *    machine's device list in VMDB. Name and entries go to the hot-plug
 *    queue, whose completion (RuxServer_OnHotPlugDone) answers; an add is
 *    answered with the device's {controller or -1, unit or index}.
 *
 *    The USB pair takes two hot-plug steps in order: the second is asked
 *    only when the first succeeded (RuxServer_OnUsbAdded/OnUsbRemoved).
 */
#include "qor/rux/ruxDeviceAdd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/diskConsts.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxDeviceReq.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "tamblor/ruxPropList.h"
#include "vmdb/vmdb.h"

namespace {

/* Device types (opcodes 138, 139). */
enum : uint32_t {
   TYPE_SCSI_CONTROLLER = 20,
   TYPE_USB_CONTROLLER = 22,
   TYPE_DISK = 50,
   TYPE_CDROM = 51,
   TYPE_SCSI_GENERIC = 53,
   TYPE_NIC = 54,
   TYPE_SOUND = 58,
   TYPE_PASSTHRU = 62,
   TYPE_DORP = 63,
};
/* Backing types. */
enum : uint32_t { BACKING_HOST_DEVICE = 101, BACKING_FILE = 103, BACKING_DVSWITCH = 111 };

/* The property ids the adds and removes read. */
enum : int32_t {
   PROP_SLOTNUM = 1004,          /* unit of a SCSI device; index of an adapter or pass-through */
   PROP_BUSNUM = 1005,           /* controller of a SCSI device */
   PROP_CONTROLLER_TYPE = 1006,  /* 0: SCSI */
   PROP_START_CONNECTED = 1100,
   PROP_ALLOW_GUEST_CONTROL = 1101,
   PROP_CONTROLLER_BUS_NUMBER = 1200,
   PROP_SCSI_SHARED_BUS = 1300,
   PROP_SCSI_EMULATION = 1301,
   PROP_USB_EHCI = 1401,
   PROP_DISK_WRITE_THROUGH = 1500,
   PROP_DISK_MODE = 1501,
   PROP_DISK_SHARES = 1502,
   PROP_DISK_TYPE = 1503,
   PROP_DISK_CTK = 1504,
   PROP_NIC_EMULATION = 1600,
   PROP_NIC_ADDRESS = 1601,
   PROP_NIC_ADDRESS_TYPE = 1602,
   PROP_NIC_WAKE_ON_LAN = 1603,
   PROP_NIC_FEATURES = 1604,
   PROP_HOST_FILE = 2000,
   PROP_HOST_DEVICE = 2001,
   PROP_AUTODETECT = 2004,
   PROP_CDROM_RAW = 2200,
   PROP_CDROM_EXCLUSIVE = 2201,
   PROP_NETWORK_NAME = 2400,
   PROP_LEGACY_TYPE = 2402,
   PROP_LEGACY_NAME = 2403,
   PROP_DVSWITCH_UUID = 2406,
   PROP_DVPORT_KEY = 2407,
   PROP_DVPORT_CONNECTION_ID = 2408,
   PROP_DVPORTGRP_KEY = 2409,
   PROP_PASSTHRU_DEVICE = 2700,
   PROP_PASSTHRU_SYSTEM = 2701,
   PROP_PASSTHRU_VENDOR = 2704,
   PROP_PASSTHRU_ID = 2705,
   PROP_DORP_UNRESTRICTED = 4300,
};

enum { SCSI_CONTROLLERS = 4, SCSI_UNITS = 16, SCSI_CTLR_LIMIT = 4, NIC_LIMIT = 10, PASSTHRU_LIMIT = 2 };

/* The client's connection words and what the configuration stores for each. */
const struct {
   const char *word;
   const char *stored;
} kConnectionTypes[] = {
   {ETH_CONN_BRIDGED, ETH_CONN_BRIDGED},
   {ETH_CONN_NAT, ETH_CONN_NAT},
   {ETH_CONN_HOSTONLY, ETH_CONN_HOSTONLY},
   {"pvn", ETH_CONN_CUSTOM},   /* a named network of the host */
};
/* The legacy network names a client may give. */
const char *const kLegacyNames[] = {"qornet0", "qornet1", "qornet8"};

/* The property lists of a request, with typed reads that say whether a value was there. */
struct Props {
   RuxPropList *list;
   bool Int(int32_t id, int32_t *out) const
   {
      return list != nullptr && RuxPropList_GetInt(list, id, 0, out) == RUX_OK;
   }
   bool Bool(int32_t id, bool *out) const
   {
      return list != nullptr && RuxPropList_GetBool(list, id, 0, out) == RUX_OK;
   }
   /* A copy of the string (empty when absent). */
   bool Text(int32_t id, std::string *out) const
   {
      char *s = nullptr;
      if (list == nullptr || RuxPropList_GetString(list, id, 0, &s) != RUX_OK || s == nullptr) {
         free(s);
         return false;
      }
      *out = s;
      free(s);
      return true;
   }
};

/* The entries of the device being added. */
struct Entries {
   std::string device;
   HotPlugSettings settings;

   void Set(const char *fmt, const std::string &value)
   {
      char name[128];
      snprintf(name, sizeof name, fmt, device.c_str());
      settings.emplace_back(name, value);
   }
   void SetBool(const char *fmt, bool value) { Set(fmt, value ? "TRUE" : "FALSE"); }
   /* The property's value into the entry when the list has it. */
   void CopyText(const Props &p, int32_t id, const char *fmt)
   {
      std::string v;
      if (p.Text(id, &v)) {
         Set(fmt, v);
      }
   }
   void CopyBool(const Props &p, int32_t id, const char *fmt)
   {
      bool v = false;
      if (p.Bool(id, &v)) {
         SetBool(fmt, v);
      }
   }
   void CopyInt(const Props &p, int32_t id, const char *fmt)
   {
      int32_t v = 0;
      if (p.Int(id, &v)) {
         Set(fmt, std::to_string(v));
      }
   }
};

std::string
Format(const char *fmt, int a, int b = 0)
{
   char name[64];
   snprintf(name, sizeof name, fmt, a, b);
   return name;
}

void *
IdData(uint32_t id)
{
   return reinterpret_cast<void *>((uintptr_t)id);
}

uint32_t
IdOf(void *data)
{
   return (uint32_t)reinterpret_cast<uintptr_t>(data);
}

void
OnHotPlugDoneFn(int status, void *data)
{
   RuxServer_OnHotPlugDone(IdOf(data), status);
}

void
OnUsbAddedFn(int status, void *data)
{
   RuxServer_OnUsbAdded(IdOf(data), status);
}

void
OnUsbRemovedFn(int status, void *data)
{
   RuxServer_OnUsbRemoved(IdOf(data), status);
}

/* The present elements of the device list: fn(element, class) for each; RUX_E_VMDB on a failed read. */
template <typename Fn>
RuxError
ForEachPresent(Fn fn)
{
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   if (ctx == nullptr || !RuxServer_EnterVmdbRoot("device list")) {
      return RUX_E_VMDB;
   }
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(ctx, RUX_DEVADD_DEVICES, element);
   while (rc == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE + 64];
      bool present = false;
      char cls[256] = "";
      rc = Vmdb_GetAbsPath(ctx, element, abs);
      if (rc >= 0) {
         VmVmdb_ElementPath(path, sizeof path, abs, RUX_DEVADD_PRESENT);
         rc = Vmdb_GetBool(ctx, path, &present);
      }
      if (rc >= 0 && present) {
         VmVmdb_ElementPath(path, sizeof path, abs, RUX_DEVADD_CLASS);
         rc = Vmdb_Get(ctx, path, cls, sizeof cls);
         if (rc >= 0) {
            fn(ctx, std::string(abs), cls);
         }
      }
      if (rc >= 0) {
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   if (rc < 0) {
      Log_Message("RuxServer: the device list cannot be read: %s (%d).\n", Vmdb_GetErrorText(rc),
                  rc);
      return RUX_E_VMDB;
   }
   return RUX_OK;
}

/* The integer below "class/<cls>/" of an element, or -1. */
int32_t
ClassValue(VmdbCtx *ctx, const std::string &element, const char *cls, const char *node)
{
   char path[VMDB_PATH_SIZE + 320];
   snprintf(path, sizeof path, "%sclass/%s/%s", element.c_str(), cls, node);
   int32_t value = -1;
   return Vmdb_GetInt(ctx, path, &value) >= 0 ? value : -1;
}

/* ---- adders ---- */

RuxError
HotAdd(RuxServerRequest *request, Entries &entries, int32_t controller, int32_t index,
       HotPlugDoneFn done = OnHotPlugDoneFn)
{
   request->state.deviceController = controller;
   request->state.deviceIndex = index;
   Log_Message("RuxServer: hot add of %s for request %u.\n", entries.device.c_str(), request->id);
   HotPlug_AddDevice(entries.device.c_str(), HotPlug_MakeSettings(entries.settings), done,
                     IdData(request->id));
   return RUX_OK;
}

/* The first free index of cls when the list gives none. */
RuxError
IndexOrFree(const Props &devices, int32_t id, int limit, const char *cls, int32_t *index)
{
   if (devices.Int(id, index) && *index >= 0) {
      return RUX_OK;
   }
   RuxError err = RuxServer_FindFreeIndex(limit, cls, index);
   if (err == RUX_OK && *index < 0) {
      err = RUX_E_DEVICE_TOO_MANY;
   }
   return err;
}

void
ConnectionEntries(const Props &devices, Entries &e)
{
   e.CopyBool(devices, PROP_START_CONNECTED, DEVICE_START_CONNECTED_FMT);
   e.CopyBool(devices, PROP_ALLOW_GUEST_CONTROL, RUX_DEVENTRY_ALLOW_GUEST_CONTROL);
}

RuxError
AddScsiDevice(RuxServerRequest *request, const Props &devices, const Props &backing,
              uint32_t type, uint32_t backingType)
{
   int32_t ctlrType = 0;
   if (devices.Int(PROP_CONTROLLER_TYPE, &ctlrType) && ctlrType != 0) {
      return RUX_E_NOT_SUPPORTED;
   }
   int32_t controller = -1;
   int32_t unit = -1;
   (void)devices.Int(PROP_BUSNUM, &controller);
   (void)devices.Int(PROP_SLOTNUM, &unit);
   if (controller < 0 || unit < 0) {
      RuxError err = RuxServer_FindFreeSlot(RUX_DEVCLASS_SCSI_DEVICE, SCSI_UNITS, SCSI_CONTROLLERS,
                                            &controller, &unit);
      if (err != RUX_OK) {
         return err;
      }
      if (controller < 0 || unit < 0) {
         return RUX_E_DEVICE_TOO_MANY;
      }
   }
   Entries e{Format(RUX_DEVNAME_SCSI_DEVICE, controller, unit), {}};
   std::string text;
   if (type == TYPE_DISK) {
      if (backingType == BACKING_FILE || backingType == BACKING_HOST_DEVICE) {
         if (!backing.Text(PROP_HOST_FILE, &text)) {
            return RUX_E_INVALID_ARG;
         }
         e.Set(DISK_SLOT_FILE_FMT, text);
         std::string diskType;
         if (backingType == BACKING_HOST_DEVICE && backing.Text(PROP_DISK_TYPE, &diskType) &&
             diskType == RUX_DEVTYPE_FIXED_DISK) {
            e.Set(DISK_SLOT_MODE_FMT, "persistent");
         } else {
            e.CopyText(backing, PROP_DISK_MODE, DISK_SLOT_MODE_FMT);
         }
         if (backingType == BACKING_FILE) {
            e.CopyText(backing, PROP_DISK_SHARES, RUX_DEVENTRY_SCHED_SHARES);
         }
         e.CopyBool(backing, PROP_DISK_WRITE_THROUGH, DISK_DEV_WRITE_THROUGH_FMT);
         e.CopyBool(backing, PROP_DISK_CTK, DISK_DEV_TRACKING_FMT);
      }
      e.Set(DISK_SLOT_TYPE_FMT, RUX_DEVTYPE_SCSI_DISK);
   } else if (type == TYPE_CDROM) {
      ConnectionEntries(devices, e);
      if (backingType == BACKING_FILE) {
         if (!backing.Text(PROP_HOST_FILE, &text)) {
            return RUX_E_INVALID_ARG;
         }
         e.Set(DISK_SLOT_FILE_FMT, text);
         e.Set(DISK_SLOT_TYPE_FMT, DISK_CDROM_TYPE_IMAGE);
         e.SetBool(RUX_DEVENTRY_CDROM_IS_DRIVE, false);
      } else {
         bool raw = false;
         (void)backing.Bool(PROP_CDROM_RAW, &raw);
         e.Set(DISK_SLOT_TYPE_FMT, raw ? DISK_CDROM_TYPE_RAW : DISK_CDROM_TYPE_ATAPI);
         e.CopyBool(backing, PROP_CDROM_EXCLUSIVE, RUX_DEVENTRY_CDROM_EXCLUSIVE);
         bool autodetect = false;
         if (backing.Bool(PROP_AUTODETECT, &autodetect) && autodetect) {
            e.Set(DISK_SLOT_FILE_FMT, DISK_CDROM_FILE_DEFAULT);
         } else {
            e.CopyText(backing, PROP_HOST_DEVICE, DISK_SLOT_FILE_FMT);
         }
      }
   } else {
      ConnectionEntries(devices, e);
      if (backingType != BACKING_HOST_DEVICE || !backing.Text(PROP_HOST_DEVICE, &text)) {
         return RUX_E_INVALID_ARG;
      }
      e.Set(DISK_SLOT_FILE_FMT, text);
      e.Set(DISK_SLOT_TYPE_FMT, RUX_DEVTYPE_SCSI_PASSTHRU);
   }
   return HotAdd(request, e, controller, unit);
}

RuxError
RuxServer_AddScsiController(RuxServerRequest *request, const Props &devices)
{
   int32_t index = -1;
   RuxError err = IndexOrFree(devices, PROP_CONTROLLER_BUS_NUMBER, SCSI_CTLR_LIMIT,
                              RUX_DEVCLASS_SCSI_CONTROLLER, &index);
   if (err != RUX_OK) {
      return err;
   }
   Entries e{Format(RUX_DEVNAME_SCSI_CONTROLLER, index), {}};
   e.CopyText(devices, PROP_SCSI_SHARED_BUS, "%s.sharedBus");
   e.CopyText(devices, PROP_SCSI_EMULATION, RUX_DEVENTRY_VIRTUAL_DEV);
   return HotAdd(request, e, -1, index);
}

RuxError
RuxServer_AddNic(RuxServerRequest *request, const Props &devices, const Props &backing,
                 uint32_t backingType)
{
   int32_t index = -1;
   RuxError err = IndexOrFree(devices, PROP_SLOTNUM, NIC_LIMIT, RUX_DEVCLASS_NIC, &index);
   if (err != RUX_OK) {
      return err;
   }
   Entries e{Format(RUX_DEVNAME_NIC, index), {}};
   ConnectionEntries(devices, e);
   e.CopyText(devices, PROP_NIC_EMULATION, RUX_DEVENTRY_VIRTUAL_DEV);
   e.CopyInt(devices, PROP_NIC_FEATURES, RUX_DEVENTRY_NIC_FEATURES);
   e.CopyBool(devices, PROP_NIC_WAKE_ON_LAN, RUX_DEVENTRY_NIC_WAKE_ON_LAN);
   std::string addressType;
   std::string address;
   if (devices.Text(PROP_NIC_ADDRESS_TYPE, &addressType) &&
       devices.Text(PROP_NIC_ADDRESS, &address)) {
      e.Set(RUX_DEVENTRY_NIC_ADDRESS_TYPE, addressType);
      if (strcasecmp(addressType.c_str(), ETH_TYPE_STATIC) == 0) {
         e.Set(RUX_DEVENTRY_NIC_ADDRESS, address);
      } else if (addressType == ETH_TYPE_GENERATED || addressType == ETH_TYPE_FIXED) {
         e.Set(RUX_DEVENTRY_NIC_GENERATED, address);
      }
   }
   std::string text;
   if (backing.Text(PROP_LEGACY_TYPE, &text)) {
      for (const auto &t : kConnectionTypes) {
         if (text == t.word) {
            e.Set(RUX_DEVENTRY_NIC_CONNECTION, t.stored);
         }
      }
   }
   if (backing.Text(PROP_LEGACY_NAME, &text)) {
      for (const char *name : kLegacyNames) {
         if (text == name) {
            e.Set(RUX_DEVENTRY_NIC_LEGACY_NAME, text);
         }
      }
   }
   e.CopyText(backing, PROP_NETWORK_NAME, RUX_DEVENTRY_NIC_NETWORK);
   if (backingType == BACKING_DVSWITCH) {
      e.CopyText(backing, PROP_DVSWITCH_UUID, RUX_DEVENTRY_DVS_SWITCH);
      e.CopyText(backing, PROP_DVPORT_KEY, RUX_DEVENTRY_DVS_PORT);
      e.CopyInt(backing, PROP_DVPORT_CONNECTION_ID, RUX_DEVENTRY_DVS_CONNECTION);
      e.CopyText(backing, PROP_DVPORTGRP_KEY, RUX_DEVENTRY_DVS_PORTGROUP);
   }
   return HotAdd(request, e, -1, index);
}

RuxError
RuxServer_AddSoundCard(RuxServerRequest *request, const Props &devices, const Props &backing)
{
   bool present = false;
   RuxError err = RuxServer_HasDeviceClass(RUX_DEVCLASS_SOUND, &present);
   if (err != RUX_OK) {
      return err;
   }
   if (present) {
      return RUX_E_DEVICE_TOO_MANY;
   }
   Entries e{RUX_DEVNAME_SOUND, {}};
   ConnectionEntries(devices, e);
   e.Set(RUX_DEVENTRY_VIRTUAL_DEV, RUX_DEVADD_SOUND_VIRTUAL_DEV);
   bool autodetect = false;
   (void)backing.Bool(PROP_AUTODETECT, &autodetect);
   e.SetBool(RUX_DEVENTRY_AUTODETECT, autodetect);
   std::string host;
   if (!autodetect) {
      (void)backing.Text(PROP_HOST_DEVICE, &host);
   }
   e.Set(DISK_SLOT_FILE_FMT, autodetect ? "-1" : host);
   return HotAdd(request, e, -1, -1);
}

RuxError
RuxServer_AddPciPassthru(RuxServerRequest *request, const Props &devices, const Props &backing)
{
   int32_t index = -1;
   RuxError err = IndexOrFree(devices, PROP_SLOTNUM, PASSTHRU_LIMIT, RUX_DEVCLASS_PASSTHRU, &index);
   if (err != RUX_OK) {
      return err;
   }
   Entries e{Format(RUX_DEVNAME_PASSTHRU, index), {}};
   e.CopyText(backing, PROP_PASSTHRU_SYSTEM, RUX_DEVENTRY_PASSTHRU_SYSTEM);
   e.CopyText(backing, PROP_PASSTHRU_DEVICE, RUX_DEVENTRY_PASSTHRU_DEVICE);
   e.CopyText(backing, PROP_PASSTHRU_VENDOR, RUX_DEVENTRY_PASSTHRU_VENDOR);
   e.CopyText(backing, PROP_PASSTHRU_ID, RUX_DEVENTRY_PASSTHRU_ID);
   return HotAdd(request, e, -1, index);
}

RuxError
RuxServer_AddDorpDevice(RuxServerRequest *request, const Props &devices)
{
   bool present = false;
   RuxError err = RuxServer_HasDeviceClass(RUX_DEVCLASS_DORP, &present);
   if (err != RUX_OK) {
      return err;
   }
   if (present) {
      return RUX_E_DEVICE_TOO_MANY;
   }
   Entries e{RUX_DEVNAME_DORP, {}};
   e.CopyBool(devices, PROP_DORP_UNRESTRICTED, RUX_DEVENTRY_DORP_UNRESTRICTED);
   return HotAdd(request, e, -1, -1);
}

/* Whether the machine has its USB controller and its EHCI controller. */
RuxError
ReadUsbControllers(bool *usb, bool *ehci)
{
   RuxError err = RuxServer_HasDeviceClass(RUX_DEVCLASS_USB, usb);
   if (err == RUX_OK) {
      err = RuxServer_HasEhciController(ehci);
   }
   return err;
}

RuxError
RuxServer_AddUsbController(RuxServerRequest *request, const Props &devices)
{
   bool usb = false;
   bool ehci = false;
   RuxError err = ReadUsbControllers(&usb, &ehci);
   if (err != RUX_OK) {
      return err;
   }
   bool wanted = usb;
   (void)devices.Bool(PROP_USB_EHCI, &wanted);
   if (ehci || (usb && !wanted)) {
      return RUX_E_DEVICE_TOO_MANY;
   }
   if (usb) {
      Entries e{RUX_DEVNAME_EHCI, {}};
      return HotAdd(request, e, -1, -1);
   }
   Entries e{RUX_DEVNAME_USB, {}};
   return HotAdd(request, e, -1, -1, wanted ? OnUsbAddedFn : OnHotPlugDoneFn);
}

/*
 * The USB pair's second step after the first one's status: an add goes on
 * with the second controller, a removal with the first; a failure
 * answers the request.
 */
void
UsbSecondStep(uint32_t id, int status, bool add)
{
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      return;
   }
   RuxError err = RuxServer_FromHotPlugStatus(status);
   if (err != RUX_OK) {
      Log_Message("RuxServer: the USB %s failed (%d).\n", add ? "add" : "removal", status);
      RuxServer_FinishRequest(request, err);
   } else if (add) {
      HotPlug_AddDevice(RUX_DEVNAME_EHCI, nullptr, OnHotPlugDoneFn, IdData(id));
   } else {
      HotPlug_RemoveDevice(RUX_DEVNAME_USB, OnHotPlugDoneFn, IdData(id));
   }
}

/* The list of length L at offset into list (an empty list for L = 0); 10001 outside the body. */
RuxError
ReadList(const RuxBody &body, uint64_t offset, uint32_t length, RuxPropList *list)
{
   RuxPropList_Init(list);
   if (length == 0) {
      return RUX_OK;
   }
   const uint8_t *bytes = nullptr;
   RuxError err = RuxBody_GetSlice(body, offset, length, &bytes);
   return err != RUX_OK ? err : RuxPropList_Deserialize(list, bytes, length, false);
}

}  // namespace

/* ---- position helpers ---- */

RuxError
RuxServer_FindFreeIndex(int limit, const char *cls, int32_t *index)
{
   std::vector<bool> used((size_t)limit, false);
   RuxError err = ForEachPresent([&](VmdbCtx *ctx, const std::string &element, const char *c) {
      if (strcasecmp(c, cls) == 0) {
         int32_t ix = ClassValue(ctx, element, c, RUX_DEVADD_INDEX);
         if (ix >= 0 && ix < limit) {
            used[(size_t)ix] = true;
         }
      }
   });
   *index = -1;
   for (int i = 0; err == RUX_OK && i < limit && *index < 0; i++) {
      if (!used[(size_t)i]) {
         *index = i;
      }
   }
   return err;
}

RuxError
RuxServer_FindFreeSlot(const char *cls, int units, int controllers, int32_t *controller,
                       int32_t *unit)
{
   std::vector<bool> used((size_t)(units * controllers), false);
   RuxError err = ForEachPresent([&](VmdbCtx *ctx, const std::string &element, const char *c) {
      if (strcasecmp(c, cls) == 0) {
         int32_t ctlr = ClassValue(ctx, element, c, RUX_DEVADD_CONTROLLER);
         int32_t ix = ClassValue(ctx, element, c, RUX_DEVADD_INDEX);
         if (ctlr >= 0 && ctlr < controllers && ix >= 0 && ix < units) {
            used[(size_t)(ctlr * units + ix)] = true;
         }
      }
   });
   int32_t given = *controller;
   *unit = -1;
   if (err != RUX_OK) {
      return err;
   }
   bool one = given >= 0 && given < controllers;
   for (int c = one ? given : 0; c < (one ? given + 1 : controllers) && *unit < 0; c++) {
      for (int u = 0; u < units && *unit < 0; u++) {
         if (!used[(size_t)(c * units + u)]) {
            *controller = c;
            *unit = u;
         }
      }
   }
   if (*unit < 0 && !one) {
      *controller = -1;
   }
   return RUX_OK;
}

RuxError
RuxServer_HasDeviceClass(const char *cls, bool *present)
{
   *present = false;
   return ForEachPresent([&](VmdbCtx *, const std::string &, const char *c) {
      *present = *present || strcasecmp(c, cls) == 0;
   });
}

RuxError
RuxServer_HasEhciController(bool *present)
{
   *present = false;
   return ForEachPresent([&](VmdbCtx *ctx, const std::string &element, const char *c) {
      char path[VMDB_PATH_SIZE + 64];
      bool ehci = false;
      if (strcasecmp(c, RUX_DEVCLASS_USB) == 0) {
         VmVmdb_ElementPath(path, sizeof path, element.c_str(), RUX_DEVADD_USB_EHCI);
         *present = *present || (Vmdb_GetBool(ctx, path, &ehci) >= 0 && ehci);
      }
   });
}

/* ---- adds ---- */

RuxError
RuxServer_AddDevice(RuxServerRequest *request, RuxPropList *devices, RuxPropList *backing,
                    uint32_t deviceType, uint32_t backingType)
{
   Props d{devices};
   Props b{backing};
   switch (deviceType) {
   case TYPE_SCSI_CONTROLLER: return RuxServer_AddScsiController(request, d);
   case TYPE_USB_CONTROLLER: return RuxServer_AddUsbController(request, d);
   case TYPE_DISK:
   case TYPE_CDROM:
   case TYPE_SCSI_GENERIC: return AddScsiDevice(request, d, b, deviceType, backingType);
   case TYPE_NIC: return RuxServer_AddNic(request, d, b, backingType);
   case TYPE_SOUND: return RuxServer_AddSoundCard(request, d, b);
   case TYPE_PASSTHRU: return RuxServer_AddPciPassthru(request, d, b);
   case TYPE_DORP: return RuxServer_AddDorpDevice(request, d);
   default: return RUX_E_NOT_SUPPORTED;
   }
}

RuxError
RuxServer_AddDeviceOp(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t words[4] = {};   /* device type, L1, backing type, L2 */
   RuxError err = RUX_OK;
   for (int i = 0; i < 4 && err == RUX_OK; i++) {
      err = RuxBody_GetU32(body, 4 * (uint64_t)i, &words[i]);
   }
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: adding a device of type %u (backing %u).\n", words[0], words[2]);
   RuxPropList devices;
   RuxPropList backing;
   err = ReadList(body, 16, words[1], &devices);
   RuxPropList_Init(&backing);
   if (err == RUX_OK) {
      err = ReadList(body, 16 + (uint64_t)words[1], words[3], &backing);
   }
   if (err == RUX_OK) {
      err = RuxServer_AddDevice(request, &devices, &backing, words[0], words[2]);
   }
   RuxPropList_Free(&devices);
   RuxPropList_Free(&backing);
   return err;
}

void
RuxServer_OnUsbAdded(uint32_t id, int status)
{
   UsbSecondStep(id, status, true);
}

/* ---- removes ---- */

RuxError
RuxServer_RemoveDevice(RuxPropList *devices, uint32_t deviceType, uint32_t id)
{
   Props d{devices};
   int32_t index = -1;
   std::string name;
   switch (deviceType) {
   case TYPE_SCSI_CONTROLLER:
      (void)d.Int(PROP_CONTROLLER_BUS_NUMBER, &index);
      if (index < 0 || index >= SCSI_CTLR_LIMIT) {
         return RUX_E_INVALID_ARG;
      }
      name = Format(RUX_DEVNAME_SCSI_CONTROLLER, index);
      break;
   case TYPE_USB_CONTROLLER: {
      bool usb = false;
      bool ehci = false;
      RuxError err = ReadUsbControllers(&usb, &ehci);
      if (err != RUX_OK) {
         return err;
      }
      bool wanted = ehci;
      (void)d.Bool(PROP_USB_EHCI, &wanted);
      if (!usb || (!ehci && wanted)) {
         return RUX_E_DEVICE_NO_CTLR_PRESENT;
      }
      Log_Message("RuxServer: removing the USB controller%s.\n", ehci ? "s" : "");
      HotPlug_RemoveDevice(ehci ? RUX_DEVNAME_EHCI : RUX_DEVNAME_USB,
                           ehci ? OnUsbRemovedFn : OnHotPlugDoneFn, IdData(id));
      return RUX_OK;
   }
   case TYPE_DISK:
   case TYPE_CDROM:
   case TYPE_SCSI_GENERIC: {
      int32_t ctlrType = 0;
      int32_t controller = -1;
      if (d.Int(PROP_CONTROLLER_TYPE, &ctlrType) && ctlrType != 0) {
         return RUX_E_NOT_SUPPORTED;
      }
      (void)d.Int(PROP_BUSNUM, &controller);
      (void)d.Int(PROP_SLOTNUM, &index);
      if (controller < 0 || controller >= SCSI_CONTROLLERS || index < 0 || index >= SCSI_UNITS) {
         return RUX_E_INVALID_ARG;
      }
      name = Format(RUX_DEVNAME_SCSI_DEVICE, controller, index);
      break;
   }
   case TYPE_NIC:
   case TYPE_PASSTHRU: {
      int limit = deviceType == TYPE_NIC ? NIC_LIMIT : PASSTHRU_LIMIT;
      (void)d.Int(PROP_SLOTNUM, &index);
      if (index < 0 || index >= limit) {
         return RUX_E_INVALID_ARG;
      }
      name = Format(deviceType == TYPE_NIC ? RUX_DEVNAME_NIC : RUX_DEVNAME_PASSTHRU, index);
      break;
   }
   case TYPE_SOUND: name = RUX_DEVNAME_SOUND; break;
   case TYPE_DORP: name = RUX_DEVNAME_DORP; break;
   default: return RUX_E_NOT_SUPPORTED;
   }
   Log_Message("RuxServer: removing %s for request %u.\n", name.c_str(), id);
   HotPlug_RemoveDevice(name.c_str(), OnHotPlugDoneFn, IdData(id));
   return RUX_OK;
}

RuxError
RuxServer_RemoveDeviceOp(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t type = 0;
   uint32_t length = 0;
   RuxError err = RuxBody_GetU32(body, 0, &type);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 4, &length);
   }
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: removing a device of type %u.\n", type);
   RuxPropList devices;
   err = ReadList(body, 8, length, &devices);
   if (err == RUX_OK) {
      err = RuxServer_RemoveDevice(&devices, type, request->id);
   }
   RuxPropList_Free(&devices);
   return err;
}

void
RuxServer_OnUsbRemoved(uint32_t id, int status)
{
   UsbSecondStep(id, status, false);
}
