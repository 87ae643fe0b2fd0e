/*
 * legacyDisk.cpp --
 *
 *    Descriptor-less disks (disklib/legacyDisk.h).
 */
#include "disklib/legacyDisk.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskBundle.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskObject.h"
#include "disklib/diskPlugin.h"
#include "disklib/imageExtent.h"
#include "disklib/vhdExtent.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

/* How each kind is opened and described. */
struct ForeignKind {
   uint32_t kind;
   uint32_t extentKind;
   uint32_t access;
   uint32_t createType;
   bool useHeader;        /* take the size, versions, adapter and parent from the image */
   const char *tail;      /* appended to the quoted file name */
};

const ForeignKind foreignKinds[] = {
   {DISKDESC_VHD, DISKEXTENT_VHD, DISKDESC_ACCESS_READ_WRITE, 21, true, ""},
   {DISKDESC_FIXED_VHD, DISKEXTENT_FIXED_IMAGE, DISKDESC_ACCESS_READ_WRITE, 20, true, ""},
   {DISKDESC_BLOCK_TABLE, DISKEXTENT_BLOCK_TABLE, DISKDESC_ACCESS_READ, 23, true, ""},
   {DISKDESC_BLOCK_TABLE_RAW, DISKEXTENT_FLAT, DISKDESC_ACCESS_READ_WRITE, 23, false, " 0"},
};

const ForeignKind *
KindOf(uint32_t kind)
{
   for (const ForeignKind &k : foreignKinds) {
      if (k.kind == kind) {
         return &k;
      }
   }
   return nullptr;
}

std::string
BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

std::string
Directory(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      return ".";
   }
   return slash == path ? "/" : std::string(path, slash - path);
}

/* The image's header values, through its extent type's open and GetParams. */
DiskLibError
ReadHeader(DiskDescriptor *desc, const ForeignKind &k, uint32_t flags, DiskExtentParams *params)
{
   const DiskExtentOps *ops = DiskLib_GetDiskTypeDesc(k.extentKind);
   if (ops == nullptr || ops->Open == nullptr || ops->GetParams == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   std::string spec = "\"" + BaseName(desc->path) + "\"";
   std::string dir = Directory(desc->path);
   DiskExtent *extent = nullptr;
   DiskLibError err = ops->Open((flags | DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY) &
                                   ~DISKLIB_OPEN_LOCK,
                                DISKDESC_ACCESS_READ, spec.c_str(), dir.c_str(), 0, 0, 0,
                                nullptr, &extent);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   err = ops->GetParams(extent, params);
   ops->Close(extent);
   return err;
}

}  // namespace

uint32_t
LegacyDisk_ProbeForeign(const char *path, AioMgrFile *file)
{
   if (DiskLibHasBlockTableCompanion(path)) {
      return DISKDESC_BUNDLE;
   }
   if (VhdExtent_Probe(file)) {
      return DISKDESC_VHD;
   }
   if (DiskLibIsFixedImage(file)) {
      return DISKDESC_FIXED_VHD;
   }
   if (DiskLibIsBlockTableImage(file)) {
      return DISKDESC_BLOCK_TABLE;
   }
   if (DiskLibHasBlockTableExtension(path)) {
      return DISKDESC_BLOCK_TABLE_RAW;
   }
   return 0;
}

DiskLibError
LegacyDisk_OpenForeign(DiskDescriptor *desc, uint32_t flags)
{
   const ForeignKind *k = KindOf(desc->kind);
   if (k == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   DiskExtentParams params;
   memset(&params, 0, sizeof params);
   uint64_t size = 0;
   if (k->useHeader) {
      DiskLibError err = ReadHeader(desc, *k, flags, &params);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-LEGACY: \"%s\": the image's header: %s\n", desc->displayPath,
                     DiskLib_ErrorText(err));
         DiskExtentParams_Clear(&params);
         return err;
      }
      size = params.maxExtentSectors != 0 && params.maxExtentSectors < params.capacity
                ? params.maxExtentSectors
                : params.capacity;
   } else {
      /* Nothing to ask: versions 1, the default adapter, no parent. */
      DiskExtentParams_InitForeign(&params, 0);
      params.hwVersion = 1;
      params.toolsVersion = 1;
   }
   desc->createType = k->createType;
   desc->contentId = 0;
   if (params.toolsVersion != 0) {
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_TOOLS_VERSION, "%u", params.toolsVersion);
   }
   if (params.hwVersion != 0) {
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HW_VERSION, "%u", params.hwVersion);
   }
   DiskDB_Set(desc->diskDb, DISKDB_KEY_ADAPTER, DiskLib_AdapterName(params.adapterType));
   if (params.hasParent != 0 && params.parentFileName != nullptr) {
      desc->parentContentId = params.parentContentId;
      free(desc->parentFileName);
      desc->parentFileName = MEM_STRDUP_OR_DIE(params.parentFileName);
   } else if (k->useHeader) {
      desc->parentContentId = 0xFFFFFFFF;
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_CYLINDERS, "%u", params.cylinders);
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HEADS, "%u", params.heads);
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_SECTORS, "%u", params.sectorsPerTrack);
   } else {
      desc->parentContentId = 0xFFFFFFFF;
   }
   DiskExtentParams_Clear(&params);
   std::string arg = "\"" + BaseName(desc->path) + "\"" + k->tail;
   DiskDescriptor_AddExtent(desc, k->extentKind, k->access, size, arg.c_str());
   return DISKLIBERR_SUCCESS;
}
