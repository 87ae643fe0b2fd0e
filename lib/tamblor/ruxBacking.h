/*
 * ruxBacking.h --
 *
 *    Device backings (type 12): what a device is connected to on the
 *    host (a file or image, a host device, a pipe, a network switch, a
 *    USB device). A backing handle is a child of its device handle; its
 *    type is derived from the device's configuration node, and the
 *    writers put a new backing's properties into the device's node of
 *    the configuration request tree.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxHostObject.h"
#include "tamblor/ruxTypes.h"

/* Backing types; 109 is a printer-port redirection of a serial port. */
enum : int32_t {
   RUX_DEVICETYPE_NO_DEVICE_BACKING = 100,
   RUX_DEVICEBACKINGTYPE_HOST_DEVICE = 101,
   RUX_DEVICEBACKINGTYPE_REMOTE = 102,
   RUX_DEVICEBACKINGTYPE_FILE = 103,
   RUX_DEVICEBACKINGTYPE_PIPE = 104,
   RUX_DEVICEBACKINGTYPE_SWITCH = 105,
   RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH = 106,
   RUX_DEVICEBACKINGTYPE_USB_HOST_DEVICE = 107,
   RUX_DEVICEBACKINGTYPE_USB_PATTERN = 108,
   RUX_DEVICEBACKINGTYPE_PRINTER_PORT = 109,
   RUX_DEVICEBACKINGTYPE_DVSWITCH = 111,
   RUX_DEVICEBACKINGTYPE_NETWORK = 112,
};

/* Backing properties (2000 and 2502 are in ruxHostObject.h). */
enum : int32_t {
   RUX_PROPERTY_DEVICE_HOST_DEVICE = 2001,
   RUX_PROPERTY_DEVICE_HOST_PIPE = 2002,
   RUX_PROPERTY_DEVICE_AUTODETECT = 2004,
   RUX_PROPERTY_DISK_FILE_MONOLITHIC = 2100,
   RUX_PROPERTY_DISK_FILE_FLAT = 2101,
   RUX_PROPERTY_DISK_MODE = 1501,          /* the disk properties' ids, kept on backings */
   RUX_PROPERTY_DISK_CTK_ENABLED = 1504,
   RUX_PROPERTY_CDROM_RAW_DEVICE = 2200,
   RUX_PROPERTY_CDROM_EXCLUSIVE = 2201,
   RUX_PROPERTY_SERIAL_PORT_PIPE_ENDPOINT = 2300,
   RUX_PROPERTY_SERIAL_PORT_PIPE_TRY_NO_LOSS = 2301,
   RUX_PROPERTY_SERIAL_PORT_NETWORK_URL = 2350,
   RUX_PROPERTY_SERIAL_PORT_NETWORK_ENDPOINT = 2351,
   RUX_PROPERTY_SERIAL_PORT_NETWORK_TRY_NO_LOSS = 2352,
   RUX_PROPERTY_SERIAL_PORT_NETWORK_VSPC = 2353,
   RUX_PROPERTY_SWITCH_NETWORK_NAME = 2400,
   RUX_PROPERTY_SWITCH_LEGACY_TYPE = 2402,
   RUX_PROPERTY_SWITCH_LEGACY_NAME = 2403,
   RUX_PROPERTY_SWITCH_IN_PASS_THRU = 2405,
   RUX_PROPERTY_DVSWITCH_UUID = 2406,
   RUX_PROPERTY_DVPORT_KEY = 2407,
   RUX_PROPERTY_DVPORT_CONNECTION_ID = 2408,
   RUX_PROPERTY_DVPORTGRP_KEY = 2409,
   RUX_PROPERTY_PCI_PASSTHRU_BACKING_DEVICE_ID = 2700,
   RUX_PROPERTY_PCI_PASSTHRU_BACKING_SYSTEM_ID = 2701,
   RUX_PROPERTY_PCI_PASSTHRU_BACKING_VENDOR_ID = 2704,
   RUX_PROPERTY_PCI_PASSTHRU_BACKING_ID = 2705,
   RUX_PROPERTY_USB_DEVICEBACKING_PATTERN = 6300,
   RUX_PROPERTY_USB_DEVICEBACKING_AUTOCLEAN = 6302,
   RUX_PROPERTY_USB_DEVICEBACKING_PHYS_PATH = 6303,
   RUX_PROPERTY_USB_DEVICEBACKING_FAMILY = 6304,
   RUX_PROPERTY_USB_DEVICEBACKING_PRODUCT = 6305,
   RUX_PROPERTY_USB_DEVICEBACKING_VENDOR = 6306,
   RUX_PROPERTY_USB_DEVICEBACKING_SPEED = 6307,
   RUX_PROPERTY_USB_DEVICEBACKING_ID = 6308,
   RUX_PROPERTY_USB_DEVICEBACKING_NAME = 6309,
   RUX_PROPERTY_USB_DEVICEBACKING_DESCRIPTION = 6310,
   RUX_PROPERTY_USB_DEVICEBACKING_PERSISTENT = 6311,
   RUX_PROPERTY_USB_DEVICEBACKING_STICKY = 6312,
   RUX_PROPERTY_USB_DEVICEBACKING_REMOTE = 6313,
};

/* One row of the backing-kind table (ended by backing type 0). */
struct RuxBackingKind {
   int32_t backingType;
   int32_t deviceType;
   const RuxPropertyDesc *properties;
};

struct RuxBackingInfo {
   int32_t backingType;
   RuxHandleRecord *owner;
   const RuxBackingKind *kind;
   char *pattern;
   uint8_t sticky;
   uint8_t autoclean;
   uint8_t persistent;
   int32_t speed;
   int32_t family;
   int32_t vendor;
   int32_t product;
   int64_t id;
   char *description;
   char *physicalPath;
   char *name;
   int32_t remote;
};

/* Configuration nodes, relative to the device's class (or subclass) node. */
#define RUX_BACKING_NODE_HOSTIF "hostif"
#define RUX_BACKING_NODE_DISK_FILE "file"
#define RUX_BACKING_NODE_DISK_SIZE "hostif/file/size"
#define RUX_BACKING_NODE_DISK_MONO "hostif/file/mono"
#define RUX_BACKING_NODE_DISK_FLAT "hostif/file/flat"
#define RUX_BACKING_NODE_DISK_MODE "mode"
#define RUX_BACKING_NODE_DISK_CTK "ctkEnabled"
#define RUX_BACKING_NODE_HOSTDEV "hostif/device/hostdev"
#define RUX_BACKING_NODE_AUTODETECT "hostif/device/autodetect"
#define RUX_BACKING_NODE_REMOTE "hostif/device/clientDevice"
#define RUX_BACKING_NODE_IMAGE "hostif/image/filePath"
#define RUX_BACKING_NODE_RAW "hostif/device/raw"
#define RUX_BACKING_NODE_EXCLUSIVE "hostif/device/exclusive"
#define RUX_BACKING_NODE_GENERIC "hostdev"
#define RUX_BACKING_NODE_PCI_DEVICE "deviceId"
#define RUX_BACKING_NODE_PCI_SYSTEM "systemId"
#define RUX_BACKING_NODE_PCI_VENDOR "vendorId"
#define RUX_BACKING_NODE_PCI_ID "id"
#define RUX_BACKING_NODE_PORT_FILE "hostif/file/filePath"
#define RUX_BACKING_NODE_PIPE "hostif/pipe/filePath"
#define RUX_BACKING_NODE_PIPE_ENDPOINT "hostif/pipe/endPoint"
#define RUX_BACKING_NODE_PIPE_NO_LOSS "hostif/pipe/tryNoRxLoss"
#define RUX_BACKING_NODE_NET_URL "hostif/network/url"
#define RUX_BACKING_NODE_NET_ENDPOINT "hostif/network/endPoint"
#define RUX_BACKING_NODE_NET_NO_LOSS "hostif/network/tryNoRxLoss"
#define RUX_BACKING_NODE_NET_VSPC "hostif/network/vspcPath"
#define RUX_BACKING_NODE_SWITCH_NAME "networkName"
#define RUX_BACKING_NODE_LEGACY_NAME_A "hostif/pvn/pvnID"
#define RUX_BACKING_NODE_LEGACY_NAME_CUSTOM "hostif/custom/lanvo"
#define RUX_BACKING_NODE_DVS_UUID "switchId"
#define RUX_BACKING_NODE_DVS_PORT "portId"
#define RUX_BACKING_NODE_DVS_PORTGROUP "portgroupId"
#define RUX_BACKING_NODE_DVS_CONNECTION "cnxId"
#define RUX_BACKING_NODE_SOUND_HOSTDEV "emulation/%s/hostdev"
#define RUX_BACKING_NODE_SOUND_AUTODETECT "emulation/%s/autodetect"
/* "hostif" values beside "device", "file", "image" and "pipe". */
#define RUX_BACKING_HOSTIF_PRINTER "thinprint"
#define RUX_BACKING_HOSTIF_NETWORK "network"
#define RUX_BACKING_HOSTIF_DVSWITCH "dvs"
#define RUX_BACKING_LEGACY_A "pvn"
#define RUX_BACKING_LEGACY_CUSTOM "custom"
#define RUX_BACKING_LEGACY_B "hostOnly"
#define RUX_BACKING_LEGACY_C "bridged"
#define RUX_BACKING_LEGACY_D "nat"
/* The network adapter's pass-through flag in the running machine's entry. */
#define RUX_BACKING_PASSTHRU_CUT "cfgState/"
#define RUX_BACKING_PASSTHRU_PREFIX "runtimeState/dev/#"
#define RUX_BACKING_PASSTHRU_NAME_MARKER "/dev/#"
#define RUX_BACKING_PASSTHRU_SUFFIX "/class/nic/emulation/qornet3/upt"

/* Installs the backing type's slots. */
void RuxBacking_InitType(void);

const RuxBackingKind *RuxBacking_FindKind(int32_t backingType, int32_t deviceType);
bool RuxBacking_IsUsbType(int32_t backingType);
RuxBackingInfo *RuxBacking_GetInfo(RuxHandleRecord *record);

RuxError RuxBacking_Create(RuxHandle *outHolder, RuxHandleRecord *device, int32_t backingType,
                           const RuxBackingKind *kind, RuxHandleRecord **outRecord);
RuxError RuxBacking_DetectType(RuxHandleRecord *device, int32_t *outType);
RuxError RuxBacking_Refresh(RuxHandleRecord *device);
RuxError RuxBacking_WriteThrough(RuxHandleRecord *device, RuxHandle propertyList,
                                 int32_t backingType);
RuxError RuxDevice_AttachBacking(RuxHandle device, int32_t backingType, RuxHandle propertyList,
                                 RuxHandle *outBacking, RuxBackingInfo **outInfo);
/* The "hostif" (or sound emulation) value a changed backing property implies, or NULL. */
const char *RuxBacking_HostifForChange(int32_t deviceType, int32_t id);

RuxError RuxBacking_GetString(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxBacking_SetString(RuxHandleRecord *record, int32_t id, const char *value);
RuxError RuxBacking_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out);
RuxError RuxBacking_SetInt(RuxHandleRecord *record, int32_t id, int32_t value);
RuxError RuxBacking_GetBool(RuxHandleRecord *record, int32_t id, bool *out);
RuxError RuxBacking_SetBool(RuxHandleRecord *record, int32_t id, bool value);
RuxError RuxBacking_GetInt64(RuxHandleRecord *record, int32_t id, int64_t *out);
/* Working-copy slot 15: the copy's data under the device's copy. */
RuxError RuxBacking_BeginEdit(RuxHandleRecord *source, RuxHandleRecord *copy, void *arg);
void RuxBacking_FreeData(void *typeData);
