/*
 * ruxDevice.h --
 *
 *    Device handles (type 13): one per configured device of an open
 *    virtual machine, a child of the VM handle, rebuilt from the
 *    machine's configuration state in VMDB whenever the VM handle is
 *    opened, refreshed or edited. Each device owns one backing handle
 *    (ruxBacking.h). The device-kind and class tables, the unique id
 *    clients see, the runtime lookups in the running machine's device
 *    entries, and the hook that moves a device's write context into the
 *    configuration request tree before a change is written.
 *
 *    Every operation runs under the VM handle's lock (a device shares its
 *    VM handle's lock block).
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxTypes.h"

struct RuxVMInfo;
struct VmdbCtx;

/* Device types. 58 and 59 are the two sound-card emulations the schema knows. */
enum : int32_t {
   RUX_DEVICETYPE_SCSI_CONTROLLER = 20,
   RUX_DEVICETYPE_IDE_CONTROLLER = 21,
   RUX_DEVICETYPE_USB_CONTROLLER = 22,
   RUX_DEVICETYPE_DISK = 50,
   RUX_DEVICETYPE_CDROM = 51,
   RUX_DEVICETYPE_FLOPPY = 52,
   RUX_DEVICETYPE_SCSI_GENERIC = 53,
   RUX_DEVICETYPE_NIC = 54,
   RUX_DEVICETYPE_SERIAL_PORT = 55,
   RUX_DEVICETYPE_PARALLEL_PORT = 56,
   RUX_DEVICETYPE_SOUND = 57,
   RUX_DEVICETYPE_SOUND_PCI_EMULATION = 58,   /* schema "es1371" */
   RUX_DEVICETYPE_SOUND_ISA_EMULATION = 59,   /* schema "sb16" */
   RUX_DEVICETYPE_USB_DEVICE = 60,
   RUX_DEVICETYPE_VUR_ROM = 61,
   RUX_DEVICETYPE_PCI_PASSTHRU = 62,
   RUX_DEVICETYPE_DORP = 63,
};

/* Controller types. */
enum : int32_t {
   RUX_ADAPTER_SCSI = 0,
   RUX_ADAPTER_IDE = 3,
   RUX_ADAPTER_PCI = 4,
   RUX_ADAPTER_USB = 5,
};

/* Device properties. */
enum : int32_t {
   RUX_PROPERTY_DEVICE_UNIQUE_ID = 1000,
   RUX_PROPERTY_DEVICE_NAME = 1001,
   RUX_PROPERTY_DEVICE_SUMMARY = 1002,
   RUX_PROPERTY_DEVICE_CONTROLLER_SLOTNUM = 1004,
   RUX_PROPERTY_DEVICE_CONTROLLER_TYPE = 1006,
   RUX_PROPERTY_DEVICE_HOT_REMOVE_PENDING = 1009,
   RUX_PROPERTY_DEVICE_HOT_REMOVE_ACTIVE = 1010,
   RUX_PROPERTY_DEVICE_START_CONNECTED = 1100,
   RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL = 1101,
   RUX_PROPERTY_DEVICE_CONNECTED = 1102,
   RUX_PROPERTY_DEVICE_STATUS = 1103,
   RUX_PROPERTY_NIC_IN_PASS_THRU = 1605,
   RUX_PROPERTY_DEVICE_CONNECTABLE = 1900,
};

/* The host option that lets USB devices be listed. */
enum : uint32_t { RUX_HOSTOPTION_SUPPORT_USB_DEVICES = 0x100 };

/* Connect bookkeeping of USB devices (RuxDeviceInfo::flags). */
enum : uint32_t {
   RUX_DEVFLAG_QUEUED = 0x1,
   RUX_DEVFLAG_IN_PROGRESS = 0x2,
   RUX_DEVFLAG_READ_BACK = 0x4,
};

/* One row of the device-kind table (ended by device type 0). */
struct RuxDeviceKind {
   int32_t deviceType;
   int32_t parentType;               /* -1: none */
   uint8_t writeThrough;             /* attaching a backing writes it into VMDB at once */
   const RuxPropertyDesc *properties;
   uint8_t hasBacking;
   uint8_t connectByJob;             /* takes part in the USB connect step of a commit */
   const char *className;            /* configuration class, or NULL */
};

/* One row of the class map: the name a device is listed under and its type. */
struct RuxDeviceClassMap {
   const char *name;
   int32_t deviceType;
};
enum { RUX_DEVICE_CLASS_MAP_ROWS = 21 };

struct RuxDeviceInfo {
   RuxHandleRecord *owner;
   int32_t deviceType;
   const RuxDeviceKind *kind;
   int32_t uniqueId;
   int32_t busNumber;
   int32_t instance;
   int32_t controllerType;
   RuxHandle backing;
   uint32_t flags;
   uint8_t connected;
   uint8_t listedAtRunTime;
};

/* VMDB names of the configuration state and the running machine, relative to the VM path. */
#define RUX_DEV_PATH_GENERATION "qor/cfgState/val/generationNo"
#define RUX_DEV_PATH_GENERATION2 "qor/cfgState/val/configUpdateNo"
#define RUX_DEV_PATH_EXEC_STATE "qor/execState/val"
#define RUX_DEV_PATH_CONFIG_DEVICES "qor/cfgState/val/dev/#"
#define RUX_DEV_PATH_RUNTIME_DEVICES "qor/remDev/#"
#define RUX_DEV_EXEC_RUNNING "poweredOn"
/* Nodes of a configuration device element and its class. */
#define RUX_DEV_NODE_PRESENT "present"
#define RUX_DEV_NODE_CLASS "class"
#define RUX_DEV_NODE_KEY "key"
#define RUX_DEV_NODE_SUBCLASS "subclass"
#define RUX_DEV_NODE_BUS "ctlrIx"
#define RUX_DEV_NODE_UNIT "ix"
#define RUX_DEV_NODE_INDEX "ix"
#define RUX_DEV_NODE_SOUND_EMULATION "emulation"
#define RUX_DEV_SOUND_ISA "sb16"
#define RUX_DEV_SOUND_PCI "es1371"
#define RUX_DEV_SOUND_HD "hdaudio"
/* Nodes of a runtime device entry. */
#define RUX_DEV_NODE_STATUS "status"
#define RUX_DEV_NODE_CONNECTION "connectState/val"
#define RUX_DEV_CONNECTED_TEXT "connected"   /* compared on 10 bytes, its NUL included */
#define RUX_DEV_DEFAULT_STATUS "untried"
/* The request path of an edit replaces what precedes and includes this marker. */
#define RUX_DEV_REQUEST_MARKER "cfgState/"
/* What follows an edit's write path before the device's own path. */
#define RUX_DEV_REQUEST_PREFIX "in/"
/* The choice nodes the request tree names on the way to a device's node. */
#define RUX_DEV_CLASS_MARKER "/class/"
#define RUX_DEV_SUBCLASS_MARKER "/subclass/"
/* Marker nodes of a removable device's start-connected and guest-control settings. */
#define RUX_DEV_NODE_MEDIA_MARKER "../../../../media"      /* from an IDE/SCSI subclass node */
#define RUX_DEV_NODE_MEDIA_MARKER_CLASS "../../media"      /* from a class node */
#define RUX_DEV_MEDIA_REMOVABLE "removable"
/* The connection settings below the media marker's choice. */
#define RUX_DEV_NODE_START_CONNECTED "media/removable/startConnected"
#define RUX_DEV_NODE_GUEST_CONTROL "media/removable/allowGuestConnectionControl"

/* Installs the device type's slots. */
void RuxDevice_InitType(void);

const RuxDeviceKind *RuxDevice_FindKind(int32_t deviceType);
/* The class map (RUX_DEVICE_CLASS_MAP_ROWS rows). */
const RuxDeviceClassMap *RuxDevice_ClassMap(void);

/* The device data of a record, or NULL when it has none or is no device. */
RuxDeviceInfo *RuxDevice_GetInfo(RuxHandleRecord *record);

RuxError RuxDevList_Refresh(RuxHandleRecord *record);
RuxError RuxDevice_AddFromNode(RuxHandleRecord *vm, const char *elementPath);
RuxError RuxDevice_Create(int32_t deviceType, const RuxDeviceKind *kind, int32_t controllerType,
                          RuxHandleRecord *vm, RuxHandleRecord **outRecord, RuxHandle *outHandle);
RuxError RuxDevice_ReadNodeAddress(RuxHandleRecord *vm, const char *elementPath,
                                   char **outClassPath, int32_t *outControllerType,
                                   int32_t *outDeviceType, int32_t *outBus, int32_t *outIndex);
RuxError RuxDevice_ReadClass(VmdbCtx *ctx, const char *elementPath, const char *className,
                             char **outClassPath, int32_t *outControllerType,
                             int32_t *outDeviceType);
RuxError RuxDevice_ClassForType(int32_t deviceType, char **outClassName, bool scsi);
/* useWriteContext: read the address nodes on the device's write context. */
RuxError RuxDevice_ComputeUniqueId(bool useWriteContext, RuxHandleRecord *device, int32_t *out);
int32_t RuxDevice_NextInstance(const RuxVMInfo *info, int32_t deviceType);
RuxError RuxDevice_ReadRuntimeValue(int32_t deviceType, RuxHandleRecord *device,
                                    const char *node, int32_t size, char *buffer);
bool RuxDevice_IsPresentAt(RuxVMInfo *info, int32_t deviceType, bool scsi, int32_t bus,
                           int32_t unit);
RuxError RuxDevice_OnPropertyChanged(RuxHandleRecord *record, int32_t id);
void RuxDevice_WriteChangeMarker(RuxHandleRecord *record, int32_t id);

/* Removes one device handle from the VM's list (closing its backing) and releases it. */
void RuxDevice_Remove(RuxVMInfo *info, int32_t index);

RuxError RuxDevice_GetString(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxDevice_SetString(RuxHandleRecord *record, int32_t id, const char *value);
RuxError RuxDevice_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out);
RuxError RuxDevice_SetInt(RuxHandleRecord *record, int32_t id, int32_t value);
RuxError RuxDevice_GetBool(RuxHandleRecord *record, int32_t id, bool *out);
RuxError RuxDevice_SetBool(RuxHandleRecord *record, int32_t id, bool value);
/* Working-copy slot 15: the copy's data, and a working copy of the backing. */
RuxError RuxDevice_BeginEdit(RuxHandleRecord *source, RuxHandleRecord *copy, void *arg);
/*
 * Working-copy slot 16: commits the copy's backing working copy and drops
 * it (the field cleared); the commit's error, the copy then kept.
 */
RuxError RuxDevice_CommitEdit(RuxHandleRecord *copy);
void RuxDevice_FreeData(void *typeData);
