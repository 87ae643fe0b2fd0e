/*
 * ruxHostObject.h --
 *
 *    Host-object handles (type 14): a virtual disk or a floppy image of
 *    the host looked at without a virtual machine. Their properties are
 *    read from the record filled when the object was opened; all are
 *    read-only but a disk's UUID, which goes into the disk's metadata
 *    through the disk library.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"

struct DiskLibHandle;

/* Host-object kinds. */
enum : int32_t {
   RUX_HOST_OBJECT_DISK = 1,
   RUX_HOST_OBJECT_FLOPPY = 2,
};

/* Properties of host objects (2000 is the device's host file). */
enum : int32_t {
   RUX_PROPERTY_DEVICE_HOST_FILE = 2000,
   RUX_PROPERTY_HOST_DISK_TYPE = 2500,
   RUX_PROPERTY_HOST_DISK_ADAPTER_TYPE = 2501,
   RUX_PROPERTY_HOST_DISK_CAPACITY = 2502,
   RUX_PROPERTY_HOST_DISK_HWVERSION = 2503,
   RUX_PROPERTY_HOST_DISK_DEVICE_PATH = 2504,
   RUX_PROPERTY_HOST_DISK_THIN_PROVISIONED = 2505,
   RUX_PROPERTY_HOST_DISK_UUID = 2506,
   RUX_PROPERTY_HOST_DISK_TOOLS_VERSION = 2507,
};

struct RuxHostObjectInfo {
   int32_t kind;
   char *filePath;
   char *devicePath;
   int32_t diskType;
   int32_t adapterType;
   int64_t capacity;          /* bytes */
   int32_t hardwareVersion;
   DiskLibHandle *disk;       /* open read-only; reopened for writing by a UUID write */
   uint8_t thinProvisioned;
   char *uuid;
   int32_t toolsVersion;
};

/* Metadata keys of the disk that fill the record. */
#define RUX_HOST_DISK_UUID_KEY "uuid"
#define RUX_HOST_DISK_HWVERSION_KEY "virtualHWVersion"
#define RUX_HOST_DISK_TOOLS_VERSION_KEY "toolsVersion"

/* Installs the type's slots and descriptor rows. */
void RuxHostObject_InitType(void);

/*
 * Opens the file at path as a host object of the kind: a disk through
 * the disk library (read-only), a floppy image as a plain file; a new
 * type-14 handle (one reference) in *out. 3 for bad arguments or a kind
 * other than 1 or 2, 4 when a floppy image is missing, the disk
 * library's translated error, 1002 when no handle can be had.
 */
RuxError RuxHostObject_Open(const char *path, int32_t kind, RuxHandle *out);

RuxError RuxHostObject_GetString(RuxHandleRecord *record, int32_t id, char **out);
RuxError RuxHostObject_SetString(RuxHandleRecord *record, int32_t id, const char *value);
RuxError RuxHostObject_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out);
RuxError RuxHostObject_SetInt(RuxHandleRecord *record, int32_t id, int32_t value);
RuxError RuxHostObject_GetBool(RuxHandleRecord *record, int32_t id, bool *out);
RuxError RuxHostObject_SetBool(RuxHandleRecord *record, int32_t id, bool value);
RuxError RuxHostObject_GetInt64(RuxHandleRecord *record, int32_t id, int64_t *out);
RuxError RuxHostObject_SetInt64(RuxHandleRecord *record, int32_t id, int64_t value);
void RuxHostObject_Destroy(void *typeData);
