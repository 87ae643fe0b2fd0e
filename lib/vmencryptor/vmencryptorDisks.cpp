/*
 * vmencryptorDisks.cpp --
 *
 *    The encryptor's disk operations over the disk library: a disk's size
 *    (the bytes its own link holds) and whether its data and descriptor
 *    are encrypted come from its information record; a re-encryption
 *    whose disk stays in the clear has nothing to copy. A disk whose data
 *    would change its keys is refused: the disk library here writes no
 *    encrypted copy of a disk.
 */
#include "vmencryptor/vmencryptorInt.h"

#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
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

DiskLibError
LibReencryptStart(void *, const char *path, KeySafeUserRing *oldKeys, KeySafeUserRing *newKeys,
                  void **handle)
{
   *handle = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = LinkInfo(path, oldKeys, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   bool encrypted = info->dataEncrypted || info->descriptorEncrypted;
   DiskLib_FreeInfo(info);
   if (!encrypted && newKeys == nullptr) {
      *handle = &gUnchanged;
      return 0;
   }
   Log_Message("VERDS: no encrypted copy of %s can be written here\n", path);
   return DiskLib_MakeError(DISKLIBERR_NOT_SUPPORTED, 0);
}

DiskLibError
LibReencryptCommit(void *, void *handle)
{
   return handle == &gUnchanged ? 0 : DiskLib_MakeError(DISKLIBERR_FAILED, 0);
}

void
LibReencryptAbort(void *, void *)
{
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
