/*
 * vmencryptorDisks.cpp --
 *
 *    The encryptor's disk operations over the disk library: a disk's size
 *    (the bytes its own link holds) and whether its data and descriptor
 *    are encrypted come from its information record; a re-encryption
 *    whose disk data stays in the clear and in its format has nothing to
 *    copy (its descriptor alone is sealed or cleared at the commit); any
 *    other is the disk library's re-encryption: a copy written beside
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

/*
 * A disk's re-encryption under way: the copy written beside it (none when
 * its data stays as it is) and the keys its descriptor is sealed for.
 */
struct Reencryption {
   DiskLibMigration *migration;
   std::string path;
   KeySafeUserRing *oldKeys;   /* the caller's; alive until the commit or the abort */
   KeySafeUserRing *newKeys;
};

DiskLibError
LibReencryptStart(void *, const char *path, KeySafeUserRing *oldKeys, KeySafeUserRing *newKeys,
                  bool encryptData, int diskOp, void **handle)
{
   *handle = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = LinkInfo(path, oldKeys, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   bool dataEncrypted = info->dataEncrypted;
   bool descriptorEncrypted = info->descriptorEncrypted;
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
   bool encrypt = encryptData && newKeys != nullptr;
   if (!dataEncrypted && !encrypt && diskOp == VMENCRYPTOR_DISK_OP_NONE) {
      /* Data in the clear stays where it is; only the descriptor may change. */
      if (!descriptorEncrypted && newKeys == nullptr) {
         *handle = &gUnchanged;
      } else {
         *handle = new Reencryption{nullptr, path, oldKeys, newKeys};
      }
      return 0;
   }
   DiskLibOpParams *op = DiskLib_AllocOpParams(encrypt);
   if (op == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
   }
   if (encrypt) {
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
   *handle = new Reencryption{migration, path, oldKeys, newKeys};
   return 0;
}

/*
 * The copy, when there is one, takes the disk's place; then the disk's
 * descriptor is sealed for the new keys (written in the clear again when
 * there are none). A disk without a copy still has its descriptor under
 * the old keys.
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
   std::string path = r->path;
   KeySafeUserRing *keys = r->newKeys;
   KeySafeUserRing *openKeys = r->migration != nullptr ? r->newKeys : r->oldKeys;
   DiskLibError err = r->migration != nullptr ? DiskLib_ReencryptCommit(r->migration) : 0;
   delete r;
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibHandle *h = nullptr;
   err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_INFO_ONLY, openKeys, &h);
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
      if (r->migration != nullptr) {
         DiskLib_MigrateAbort(r->migration);
      }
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
