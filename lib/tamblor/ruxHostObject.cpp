/*
 * ruxHostObject.cpp --
 *
 *    Host-object handles (tamblor/ruxHostObject.h): opening a disk or a
 *    floppy image into a record, the type's property slots and its
 *    destroy slot.
 */
#include "tamblor/ruxHostObject.h"

#include <cstdlib>
#include <cstring>

#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "tamblor/ruxProperty.h"

namespace {

#define RUX_HOST_OP(id, type, name) {id, type, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr, name}
const RuxPropertyDesc ruxHostObjectProperties[] = {
   RUX_HOST_OP(RUX_PROPERTY_DEVICE_HOST_FILE, RUX_PROPERTYTYPE_STRING, "hostFile"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_TYPE, RUX_PROPERTYTYPE_INTEGER, "diskType"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_ADAPTER_TYPE, RUX_PROPERTYTYPE_INTEGER, "adapterType"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_CAPACITY, RUX_PROPERTYTYPE_INT64, "capacity"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_HWVERSION, RUX_PROPERTYTYPE_INTEGER, "hwVersion"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_DEVICE_PATH, RUX_PROPERTYTYPE_STRING, "devicePath"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_THIN_PROVISIONED, RUX_PROPERTYTYPE_BOOL,
               "thinProvisioned"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_UUID, RUX_PROPERTYTYPE_STRING, "uuid"),
   RUX_HOST_OP(RUX_PROPERTY_HOST_DISK_TOOLS_VERSION, RUX_PROPERTYTYPE_INTEGER, "toolsVersion"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

/* The record of a host-object handle, or NULL (3 logged) when it has none or a bad kind. */
RuxHostObjectInfo *
RuxHostObjectData(RuxHandleRecord *record, RuxError *err)
{
   RuxHostObjectInfo *info = record != nullptr ? (RuxHostObjectInfo *)record->typeData : nullptr;
   if (info == nullptr || (info->kind != RUX_HOST_OBJECT_DISK && info->kind !=
                                                                   RUX_HOST_OBJECT_FLOPPY)) {
      *err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return nullptr;
   }
   *err = RUX_OK;
   return info;
}

bool
RuxHostObjectIsDisk(const RuxHostObjectInfo *info)
{
   return info->kind == RUX_HOST_OBJECT_DISK;
}

char *
RuxHostObjectCopy(const char *text)
{
   return strdup(text != nullptr ? text : "");
}

int32_t
RuxHostObjectMetadataInt(DiskLibHandle *disk, const char *key)
{
   int32_t value = 0;
   (void)DiskLib_GetMetadataInt(key, disk, &value, 0);
   return value;
}

/* Fills the disk fields from the open disk. */
RuxError
RuxHostObjectReadDisk(RuxHostObjectInfo *info)
{
   DiskLibInfo *diskInfo = nullptr;
   DiskLibError derr = DiskLib_GetInfo(info->disk, &diskInfo);
   if (!DiskLib_IsSuccess(derr)) {
      return RUX_LOG_ERROR(RuxError_FromDiskLib(derr));
   }
   info->capacity = (int64_t)(diskInfo->capacity * 512);
   info->diskType = (int32_t)diskInfo->kind;
   info->devicePath = RuxHostObjectCopy(diskInfo->deviceName);
   DiskLib_FreeInfo(diskInfo);
   uint32_t adapter = 0;
   if (DiskLib_IsSuccess(DiskLib_GetAdapterType(info->disk, &adapter))) {
      info->adapterType = (int32_t)adapter;
   }
   info->hardwareVersion = RuxHostObjectMetadataInt(info->disk, RUX_HOST_DISK_HWVERSION_KEY);
   info->toolsVersion = RuxHostObjectMetadataInt(info->disk, RUX_HOST_DISK_TOOLS_VERSION_KEY);
   info->thinProvisioned = DiskLib_IsThinFlat(info->disk) ? 1 : 0;
   char *uuid = nullptr;
   if (DiskLib_IsSuccess(DiskLib_GetMetadata(info->disk, RUX_HOST_DISK_UUID_KEY, &uuid)) &&
       uuid != nullptr) {
      info->uuid = uuid;
   } else {
      free(uuid);
      info->uuid = strdup("");
   }
   return info->devicePath != nullptr && info->uuid != nullptr ? RUX_OK
                                                               : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

} // namespace

void
RuxHostObject_InitType(void)
{
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_HOST_OBJECT);
   type->ops.getString = RuxHostObject_GetString;
   type->ops.setString = RuxHostObject_SetString;
   type->ops.getInt = RuxHostObject_GetInt;
   type->ops.setInt = RuxHostObject_SetInt;
   type->ops.getBool = RuxHostObject_GetBool;
   type->ops.setBool = RuxHostObject_SetBool;
   type->ops.getInt64 = RuxHostObject_GetInt64;
   type->ops.setInt64 = RuxHostObject_SetInt64;
   type->ops.destroy = RuxHostObject_Destroy;
   type->properties = ruxHostObjectProperties;
}

RuxError
RuxHostObject_Open(const char *path, int32_t kind, RuxHandle *out)
{
   if (out != nullptr) {
      *out = RUX_INVALID_HANDLE;
   }
   if (path == nullptr || *path == '\0' || out == nullptr ||
       (kind != RUX_HOST_OBJECT_DISK && kind != RUX_HOST_OBJECT_FLOPPY)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHostObjectInfo *info = (RuxHostObjectInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   info->kind = kind;
   info->filePath = strdup(path);
   RuxError err = info->filePath != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   if (err == RUX_OK && kind == RUX_HOST_OBJECT_FLOPPY) {
      if (File_GetSize(path) < 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no floppy image %s", path);
      }
   } else if (err == RUX_OK) {
      DiskLibError derr = DiskLib_Open(path, DISKLIB_FLAG_READ_ONLY, nullptr, &info->disk);
      if (!DiskLib_IsSuccess(derr)) {
         info->disk = nullptr;
         err = RUX_LOG_ERROR_MSG(RuxError_FromDiskLib(derr), "cannot open disk %s: %s", path,
                                 DiskLib_ErrorText(derr));
      } else {
         err = RuxHostObjectReadDisk(info);
      }
   }
   RuxHandleRecord *record = nullptr;
   if (err == RUX_OK) {
      record = RuxHandle_Alloc(RUX_HANDLETYPE_HOST_OBJECT, nullptr, nullptr, nullptr);
      if (record == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
      }
   }
   if (err != RUX_OK) {
      RuxHostObject_Destroy(info);
      return err;
   }
   record->typeData = info;
   *out = record->handle;
   return RUX_OK;
}

RuxError
RuxHostObject_GetString(RuxHandleRecord *record, int32_t id, char **out)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   const char *text = nullptr;
   if (id == RUX_PROPERTY_DEVICE_HOST_FILE) {
      text = info->filePath;
   } else if (RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_DEVICE_PATH) {
      text = info->devicePath;
   } else if (RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_UUID) {
      text = info->uuid;
   } else {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   *out = RuxHostObjectCopy(text);
   return *out != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

RuxError
RuxHostObject_SetString(RuxHandleRecord *record, int32_t id, const char *value)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   if (id == RUX_PROPERTY_DEVICE_HOST_FILE ||
       (RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_DEVICE_PATH)) {
      return RUX_E_READ_ONLY_PROPERTY;
   }
   if (!RuxHostObjectIsDisk(info) || id != RUX_PROPERTY_HOST_DISK_UUID) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   if (value == nullptr || info->disk == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   /*
    * The disk is held read-only; the write reopens it for writing for
    * that one write and then holds it read-only again. The record keeps
    * the UUID it was opened with.
    */
   DiskLib_Close(info->disk);
   info->disk = nullptr;
   DiskLibHandle *writable = nullptr;
   DiskLibError derr = DiskLib_Open(info->filePath, 0, nullptr, &writable);
   if (DiskLib_IsSuccess(derr)) {
      derr = DiskLib_SetMetadata(writable, RUX_HOST_DISK_UUID_KEY, value);
      DiskLib_Close(writable);
   }
   DiskLibError reopen = DiskLib_Open(info->filePath, DISKLIB_FLAG_READ_ONLY, nullptr, &info->disk);
   if (!DiskLib_IsSuccess(reopen)) {
      info->disk = nullptr;
      Log_Warning("RUX: disk %s cannot be opened again: %s\n", info->filePath,
                  DiskLib_ErrorText(reopen));
   }
   if (!DiskLib_IsSuccess(derr)) {
      return RUX_LOG_ERROR_MSG(RuxError_FromDiskLib(derr), "cannot write the UUID of %s: %s",
                               info->filePath, DiskLib_ErrorText(derr));
   }
   return RUX_OK;
}

RuxError
RuxHostObject_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   if (!RuxHostObjectIsDisk(info)) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   switch (id) {
   case RUX_PROPERTY_HOST_DISK_TYPE: *out = info->diskType; return RUX_OK;
   case RUX_PROPERTY_HOST_DISK_ADAPTER_TYPE: *out = info->adapterType; return RUX_OK;
   case RUX_PROPERTY_HOST_DISK_HWVERSION: *out = info->hardwareVersion; return RUX_OK;
   case RUX_PROPERTY_HOST_DISK_TOOLS_VERSION: *out = info->toolsVersion; return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxHostObject_SetInt(RuxHandleRecord *record, int32_t id, int32_t)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   if (RuxHostObjectIsDisk(info) &&
       (id == RUX_PROPERTY_HOST_DISK_TYPE || id == RUX_PROPERTY_HOST_DISK_ADAPTER_TYPE ||
        id == RUX_PROPERTY_HOST_DISK_HWVERSION)) {
      return RUX_E_READ_ONLY_PROPERTY;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxHostObject_GetBool(RuxHandleRecord *record, int32_t id, bool *out)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   if (RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_THIN_PROVISIONED) {
      *out = info->thinProvisioned != 0;
      return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxHostObject_SetBool(RuxHandleRecord *record, int32_t id, bool)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   return RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_THIN_PROVISIONED
             ? RUX_E_READ_ONLY_PROPERTY
             : RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxHostObject_GetInt64(RuxHandleRecord *record, int32_t id, int64_t *out)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   if (RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_CAPACITY) {
      *out = info->capacity;
      return RUX_OK;
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxHostObject_SetInt64(RuxHandleRecord *record, int32_t id, int64_t)
{
   RuxError err;
   RuxHostObjectInfo *info = RuxHostObjectData(record, &err);
   if (info == nullptr) {
      return err;
   }
   return RuxHostObjectIsDisk(info) && id == RUX_PROPERTY_HOST_DISK_CAPACITY
             ? RUX_E_READ_ONLY_PROPERTY
             : RUX_E_UNRECOGNIZED_PROPERTY;
}

void
RuxHostObject_Destroy(void *typeData)
{
   RuxHostObjectInfo *info = (RuxHostObjectInfo *)typeData;
   if (info == nullptr) {
      return;
   }
   if (info->disk != nullptr) {
      DiskLib_Close(info->disk);
   }
   free(info->filePath);
   free(info->devicePath);
   free(info->uuid);
   free(info);
}
