/*
 * diskLibConvert.cpp --
 *
 *    Conversion of older disk kinds before use. The older split sparse
 *    kind goes through the two-phase migration (a converted copy beside
 *    the disk, then the commit). The older flat kind keeps its extent
 *    files: a new descriptor naming them is written beside the old one,
 *    gets the new kind and the old metadata, and then takes the old
 *    descriptor's place by two renames (old aside, new in place, aside
 *    deleted last), so that the path always names a whole disk.
 */
#include "disklib/diskLibConvert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disklib/diskDescriptor.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibDrive.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

DiskLibConvertRenameFn convertRename = rename;

/* Logs a failed step of a conversion and hands the error back. */
DiskLibError
Failed(const char *op, const char *path, const char *step, DiskLibError err)
{
   Log_Message("DISKLIB-CONVERT: %s of \"%s\" failed at %s: %s\n", op, path, step,
               DiskLib_ErrorText(err));
   return err;
}

DiskLibError
SystemError(void)
{
   return DiskLib_MakeErrorFromSystem((uint32_t)(errno != 0 ? errno : EIO));
}

/* Whether the descriptor extent lies on a host drive. */
bool
OnPhysicalDrive(const DiskDescriptorExtent &e)
{
   if (e.fileName == nullptr) {
      return false;
   }
   std::string name;
   if (!DiskLibSpecFileName(e.fileName, &name)) {
      name = e.fileName;
   }
   return DiskLib_IsPhysicalDrivePath(name.c_str());
}

/* Writes a descriptor at newPath of kind over the extents of old (their files reused). */
DiskLibError
WriteDescriptorOver(const DiskDescriptor *old, const char *newPath, uint32_t kind)
{
   std::vector<DiskDescriptorNewExtent> extents;
   for (uint32_t i = 0; i < old->extentCount; i++) {
      const DiskDescriptorExtent &e = old->extents[i];
      extents.push_back({e.access, e.sectors, e.kind, e.fileName});
   }
   DiskDescriptorCreateParams dp = {};
   dp.descriptorPath = newPath;
   dp.templatePath = old->path;
   dp.createType = kind;
   dp.contentId = old->contentId;
   dp.parentContentId = 0xFFFFFFFF;
   dp.extentCount = (uint32_t)extents.size();
   dp.extents = extents.data();
   DiskDescriptorKeys keys = {nullptr, nullptr};
   return DiskDescriptor_Create(&dp, nullptr, nullptr, nullptr, &keys, false);
}

/* Gives the new disk its kind and the old disk's metadata. */
DiskLibError
FinishNewDisk(const char *path, const char *newPath, uint32_t kind, const char **step)
{
   DiskLibHandle *oldDisk = nullptr;
   DiskLibHandle *newDisk = nullptr;
   *step = "opening the disk";
   DiskLibError err = DiskLib_Open(path, 0, nullptr, &oldDisk);
   if (DiskLib_IsSuccess(err)) {
      *step = "opening the new descriptor";
      err = DiskLib_Open(newPath, 0, nullptr, &newDisk);
   }
   DiskLibInfo *info = nullptr;
   if (DiskLib_IsSuccess(err)) {
      *step = "setting the new kind";
      err = DiskLib_GetInfo(newDisk, &info);
   }
   if (DiskLib_IsSuccess(err)) {
      info->kind = kind;
      err = DiskLib_SetInfo(newDisk, info);
      DiskLib_FreeInfo(info);
   }
   if (DiskLib_IsSuccess(err)) {
      *step = "copying the metadata";
      err = DiskLib_CopyMetadata(oldDisk, newDisk);
   }
   if (newDisk != nullptr) {
      DiskLibError closeErr = DiskLib_Close(newDisk);
      if (DiskLib_IsSuccess(err) && !DiskLib_IsSuccess(closeErr)) {
         *step = "closing the new descriptor";
         err = closeErr;
      }
   }
   if (oldDisk != nullptr) {
      DiskLib_Close(oldDisk);
   }
   return err;
}

/*
 * Puts the descriptor file newPath in place of path: path moves aside,
 * newPath takes its name, and only then is the aside copy deleted; when
 * the second rename fails the old descriptor goes back.
 */
DiskLibError
SwapDescriptor(const char *path, const char *newPath, const char **step)
{
   std::string aside = std::string(path) + ".aside";
   if (File_PathExists(aside.c_str()) && File_DeletePath(aside.c_str()) != 0) {
      *step = "removing an old aside copy";
      return SystemError();
   }
   if (rename(path, aside.c_str()) != 0) {
      *step = "moving the old descriptor aside";
      return SystemError();
   }
   errno = 0;
   if (convertRename(newPath, path) != 0) {
      DiskLibError err = SystemError();
      *step = "renaming the new descriptor";
      if (rename(aside.c_str(), path) != 0) {
         Log_Message("DISKLIB-CONVERT: the old descriptor stays at \"%s\"\n", aside.c_str());
      }
      return err;
   }
   if (File_DeletePath(aside.c_str()) != 0) {
      Log_Message("DISKLIB-CONVERT: the old descriptor \"%s\" was not deleted\n", aside.c_str());
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

void
DiskLibConvert_SetRenameFn(DiskLibConvertRenameFn fn)
{
   convertRename = fn != nullptr ? fn : rename;
}

DiskLibError
DiskLib_MigrateType4(const char *path, bool firstVariant, DiskLibProgressFunc progress,
                     void *progressData, const DiskLibInfo *info)
{
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS |
                                            DISKLIB_FLAG_READ_ONLY,
                                   nullptr, &h);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("migration", path, "opening the disk", err);
   }
   uint32_t adapter = 0;
   err = DiskLib_GetAdapterType(h, &adapter);
   DiskLib_Close(h);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("migration", path, "reading the adapter type", err);
   }
   DiskLibCreateParams params = {};
   params.adapter = adapter;
   params.path = path;
   params.kind = firstVariant ? DISKLIB_KIND_MONOLITHIC_SPARSE : DISKLIB_KIND_SPLIT_SPARSE;
   params.capacity = info->capacity;
   params.grainSize = 128;
   DiskLibMigration *migration = nullptr;
   err = DiskLib_Migrate(path, nullptr, &params, progress, progressData, &migration);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("migration", path, "copying the disk", err);
   }
   err = DiskLib_MigrateCommit(migration);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("migration", path, "committing the copy", err);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_RewriteType5(const char *path, DiskLibProgressFunc progress, void *progressData,
                     const DiskLibInfo *info)
{
   (void)info;
   char *newPath = DiskLib_MakeDerivedFileName(path, -1, "convert");
   if (newPath == nullptr) {
      Panic("DiskLib_RewriteType5: out of memory\n");
   }
   /*
    * A descriptor left by an earlier, cut-off rewrite names this disk's own
    * extent files: only the descriptor file goes, never the extents.
    */
   if (File_PathExists(newPath)) {
      Log_Message("DISKLIB-CONVERT: removing the leftover descriptor \"%s\"\n", newPath);
      File_DeletePath(newPath);
   }
   const char *step = "reading the extent list";
   DiskDescriptor *desc = nullptr;
   DiskLibError err = DiskDescriptor_Read(path, 0, &desc);
   uint32_t kind = DISKLIB_KIND_SPLIT_FLAT;
   if (DiskLib_IsSuccess(err)) {
      for (uint32_t i = 0; i < desc->extentCount; i++) {
         if (OnPhysicalDrive(desc->extents[i])) {
            step = "checking the extents (one lies on a host drive)";
            err = DISKLIBERR_FAILED;
            break;
         }
      }
      kind = desc->extentCount == 1 ? DISKLIB_KIND_MONOLITHIC_FLAT : DISKLIB_KIND_SPLIT_FLAT;
   }
   bool written = false;
   if (DiskLib_IsSuccess(err)) {
      step = "writing the new descriptor";
      if (progress != nullptr) {
         progress(progressData, 0, desc->extentCount);
      }
      err = WriteDescriptorOver(desc, newPath, kind);
      written = DiskLib_IsSuccess(err);
      if (written && progress != nullptr) {
         progress(progressData, desc->extentCount, desc->extentCount);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = FinishNewDisk(path, newPath, kind, &step);
   }
   if (DiskLib_IsSuccess(err)) {
      err = SwapDescriptor(path, newPath, &step);
   }
   if (!DiskLib_IsSuccess(err) && written) {
      File_DeletePath(newPath);
   }
   DiskDescriptor_Free(desc);
   free(newPath);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("rewrite", path, step, err);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_ConvertIfNeeded(const char *path, bool firstVariant, const KeySafeUserRing *keys,
                        DiskLibProgressFunc progress, void *progressData)
{
   if (DiskLibZeroBuffer() == nullptr) {
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_READ_ONLY, keys, &h);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("conversion", path, "opening the disk", err);
   }
   DiskLibInfo *info = nullptr;
   err = DiskLib_GetInfo(h, &info);
   DiskLib_Close(h);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("conversion", path, "reading the disk information", err);
   }
   uint32_t kind = info->kind;
   const char *step = "choosing the conversion";
   switch (kind) {
   case DISKLIB_KIND_LEGACY_SPLIT_SPARSE:
      step = "migrating the disk";
      err = DiskLib_MigrateType4(path, firstVariant, progress, progressData, info);
      break;
   case 5:
      step = "rewriting the descriptor";
      err = DiskLib_RewriteType5(path, progress, progressData, info);
      break;
   case 6:
      err = DISKLIBERR_FAILED;
      break;
   case 13:
   case 14:
   case 15:
      err = DISKLIBERR_NOT_SUPPORTED;
      break;
   default:
      if (kind < 1 || kind > 22 || kind == 20 || kind == 21) {
         err = DISKLIBERR_FAILED;
      } else {
         Log_Message("DISKLIB-CONVERT: \"%s\" (kind %u) needs no conversion\n", path, kind);
      }
      break;
   }
   DiskLib_FreeInfo(info);
   if (!DiskLib_IsSuccess(err)) {
      return Failed("conversion", path, step, err);
   }
   Log_Message("DISKLIB-CONVERT: \"%s\" is ready for use\n", path);
   return DISKLIBERR_SUCCESS;
}
