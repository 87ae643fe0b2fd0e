/*
 * vmencryptorDisks.cpp --
 *
 *    The encryptor's disk operations over the disk library: a disk's size
 *    (the bytes its own link holds) and whether its data and descriptor
 *    are encrypted come from its information record; a re-encryption
 *    whose disk stays in the clear and in its format has nothing to copy;
 *    any other is the disk library's re-encryption: a copy written beside
 *    the disk for the new keys (or in the clear) in the format the disk
 *    operation asks (flat, sparse, sparse compressed; monolithic disks
 *    stay monolithic, split ones split), put in its place at the commit, its
 *    descriptor then sealed for the same keys (a descriptor inside the
 *    data file within its area there).
 */
#include "vmencryptor/vmencryptorInt.h"

#include <string>

#include "disklib/diskLibInfo.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"

namespace {

/* The information record of the disk's own link (freed by the caller). */
DiskLibError
LinkInfo(const char *path, KeySafeUserRing *keys, DiskLibInfo **info)
{
   *info = nullptr;
   DiskLibHandle *h = nullptr;
   DiskLibError err =
      DiskLib_Open(path, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY, keys, &h);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(h, info);
      DiskLib_Close(h);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("VERDS: cannot open %s: %s\n", path, DiskLib_ErrorText(err));
   }
   return err;
}

DiskLibError
LibGetSize(void *, const char *path, KeySafeUserRing *keys, uint64_t *bytes)
{
   *bytes = 0;
   DiskLibInfo *info = nullptr;
   DiskLibError err = LinkInfo(path, keys, &info);
   if (DiskLib_IsSuccess(err)) {
      *bytes = info->allocatedBytes;
   }
   DiskLib_FreeInfo(info);
   return err;
}

/* The handle of a disk that stays as it is. */
char gUnchanged;

/* A disk's re-encryption under way: the copy written beside it and the keys it is for. */
struct Reencryption {
   DiskLibMigration *migration;
   KeySafeUserRing *newKeys;   /* the caller's; alive until the commit or the abort */
};

DiskLibError
LibReencryptStart(void *, const char *path, KeySafeUserRing *oldKeys, KeySafeUserRing *newKeys,
                  int diskOp, void **handle)
{
   *handle = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = LinkInfo(path, oldKeys, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   bool encrypted = info->dataEncrypted || info->descriptorEncrypted;
   bool monolithic = DiskLibKind_IsMonolithic(info->kind);
   DiskLib_FreeInfo(info);
   DiskLibCreateParams target = {};
   switch (diskOp) {
   case VMENCRYPTOR_DISK_OP_NONE:
      break;
   case VMENCRYPTOR_DISK_OP_TO_FLAT:
      target.kind = monolithic ? DISKLIB_KIND_MONOLITHIC_FLAT : DISKLIB_KIND_SPLIT_FLAT;
      break;
   case VMENCRYPTOR_DISK_OP_UNCOMPRESS:
   case VMENCRYPTOR_DISK_OP_COMPRESS:
      target.kind = monolithic ? DISKLIB_KIND_MONOLITHIC_SPARSE : DISKLIB_KIND_SPLIT_SPARSE;
      target.compression = diskOp == VMENCRYPTOR_DISK_OP_COMPRESS ? 1 : 0;
      break;
   default:
      Log_Message("VERDS: unknown disk operation %d for %s\n", diskOp, path);
      return DiskLib_MakeError(DISKLIBERR_INVALID_VALUE, 0);
   }
   if (!encrypted && newKeys == nullptr && diskOp == VMENCRYPTOR_DISK_OP_NONE) {
      *handle = &gUnchanged;
      return 0;
   }
   DiskLibOpParams *op = DiskLib_AllocOpParams(newKeys != nullptr);
   if (op == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   if (newKeys != nullptr) {
      const CryptoCipher *cipher = nullptr;
      DiskLib_OpParamsSetKeys(op, newKeys);
      if (KeySafeUserRing_GetCipher(newKeys, &cipher) == 0 && cipher != nullptr) {
         err = DiskLib_OpParamsSetContext(op, cipher);
      }
   }
   DiskLibMigration *migration = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_ReencryptStart(path, oldKeys, op,
                                   diskOp != VMENCRYPTOR_DISK_OP_NONE ? &target : nullptr,
                                   nullptr, nullptr, &migration);
   }
   DiskLib_FreeOpParams(op);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("VERDS: %s not re-encrypted: %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   *handle = new Reencryption{migration, newKeys};
   return 0;
}

/*
 * The copy takes the disk's place; then the disk's descriptor is sealed
 * for the new keys (written in the clear again when there are none).
 */
DiskLibError
LibReencryptCommit(void *, void *handle)
{
   if (handle == &gUnchanged) {
      return 0;
   }
   if (handle == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   Reencryption *r = static_cast<Reencryption *>(handle);
   std::string path = r->migration->sourcePath;
   KeySafeUserRing *keys = r->newKeys;
   DiskLibError err = DiskLib_ReencryptCommit(r->migration);
   delete r;
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibHandle *h = nullptr;
   err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_INFO_ONLY, keys, &h);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("VERDC: DiskLib_Open failed\n");
      return err;
   }
   err = DiskLib_ReencryptDescriptor(h, keys);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("VERDC: DiskLib_ReencryptDescriptor failed\n");
   }
   DiskLibError closeErr = DiskLib_Close(h);
   return DiskLib_IsSuccess(err) ? closeErr : err;
}

void
LibReencryptAbort(void *, void *handle)
{
   if (handle != nullptr && handle != &gUnchanged) {
      Reencryption *r = static_cast<Reencryption *>(handle);
      DiskLib_MigrateAbort(r->migration);
      delete r;
   }
}

DiskLibError
LibGetEncryption(void *, const char *path, KeySafeUserRing *keys, bool *dataEncrypted,
                 bool *descriptorEncrypted)
{
   DiskLibInfo *info = nullptr;
   DiskLibError err = LinkInfo(path, keys, &info);
   if (DiskLib_IsSuccess(err)) {
      *dataEncrypted = info->dataEncrypted;
      *descriptorEncrypted = info->descriptorEncrypted;
   } else {
      Log_Message("VMEVDF: cannot examine %s\n", path);
   }
   DiskLib_FreeInfo(info);
   return err;
}

const VMEncryptorDiskOps kLibraryOps = {LibGetSize,        LibReencryptStart, LibReencryptCommit,
                                        LibReencryptAbort, LibGetEncryption,  nullptr};
VMEncryptorDiskOps gOps = kLibraryOps;

}  // namespace

void
VMEncryptor_SetDiskOps(const VMEncryptorDiskOps *ops)
{
   gOps = ops == nullptr ? kLibraryOps : *ops;
}

const VMEncryptorDiskOps *
VMEncryptorDisks(void)
{
   return &gOps;
}
