/*
 * diskLibMigrate.cpp --
 *
 *    Migration: the copy is made by a stand-alone clone beside the source
 *    (after a check of the room on its volume); the commit moves the
 *    source aside before the copy takes its path, so that a whole disk is
 *    at the path whatever step fails, and deletes the source last.
 */
#include "disklib/diskLibMigrate.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibClone.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLink.h"
#include "crypto/crypto.h"
#include "file/file.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

constexpr uint32_t NO_PARENT = 0xFFFFFFFF;

std::string
CopyPath(const std::string &source)
{
   return DiskLibDerivedName(source, -1, "migrate");
}

std::string
AsidePath(const std::string &source)
{
   return DiskLibDerivedName(source, -1, "migrate-old");
}

void
FreeMigration(DiskLibMigration *m)
{
   if (m != nullptr) {
      free(m->sourcePath);
      free(m->newPath);
      free(m);
   }
}

}  // namespace

DiskLibOpParams *
DiskLib_AllocOpParams(bool encrypt)
{
   const CryptoCipher *cipher = nullptr;
   const char *name = DiskLib_Options()->cipherName;
   if (name != nullptr && name[0] != '\0' &&
       CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
      Log_Message("DISKLIB-MIGRATE: no cipher is called \"%s\"\n", name);
      return nullptr;
   }
   DiskLibOpParams *p = static_cast<DiskLibOpParams *>(MEM_CALLOC_OR_DIE(1, sizeof *p));
   p->encrypt = encrypt;
   p->cipher = cipher;
   return p;
}

void
DiskLib_FreeOpParams(DiskLibOpParams *params)
{
   if (params != nullptr) {
      DiskLib_FreeKeyList(params->keyList);
      free(params);
   }
}

void
DiskLib_OpParamsSetKeys(DiskLibOpParams *params, const KeySafeUserRing *keyCache)
{
   if (params != nullptr) {
      params->keyCache = keyCache;
   }
}

DiskLibError
DiskLib_OpParamsSetContext(DiskLibOpParams *params, const CryptoCipher *cipher)
{
   if (params == nullptr || cipher == nullptr) {
      return DISKLIBERR_FAILED;
   }
   params->cipher = cipher;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Migrate(const char *sourcePath, const KeySafeUserRing *sourceKeys,
                const DiskLibCreateParams *params, DiskLibProgressFunc progress,
                void *progressData, DiskLibMigration **migration)
{
   if (sourcePath == nullptr || params == nullptr || migration == nullptr) {
      return DISKLIBERR_FAILED;
   }
   *migration = nullptr;
   std::string newPath = CopyPath(sourcePath);
   if (File_PathExists(newPath.c_str())) {
      Log_Message("DISKLIB-MIGRATE: deleting the leftover \"%s\"\n", newPath.c_str());
      DiskLib_Unlink(newPath.c_str(), nullptr);
   }
   DiskLibHandle *source = nullptr;
   DiskLibError err = DiskLib_Open(sourcePath, DISKLIB_FLAG_LOCK | DISKLIB_FLAG_FOLLOW_PARENTS,
                                   sourceKeys, &source);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: \"%s\": opening the source: %s\n", sourcePath,
                  DiskLib_ErrorText(err));
      return err;
   }
   DiskChain *chain = DiskLib_ChainOf(source);
   DiskChainInfo *info = nullptr;
   err = DiskChain_Ops.GetInfo(chain, &info);
   uint64_t allocated = 0;
   bool child = false;
   if (DiskLib_IsSuccess(err)) {
      child = info->links[0]->parentContentId != NO_PARENT;
      allocated = info->links[0]->totalBytes;
      DiskChain_Ops.FreeInfo(info);
   }
   if (DiskLib_IsSuccess(err) && child) {
      Log_Message("DISKLIB-MIGRATE: \"%s\" has a parent; it is not migrated here\n", sourcePath);
      err = DISKLIBERR_NOT_SUPPORTED;
   }
   if (DiskLib_IsSuccess(err)) {
      uint64_t margin =
         (uint64_t)std::max<int64_t>(0, DiskLib_Options()->createSpaceSafetyMargin) * 512;
      uint64_t free = File_GetFreeSpace(DiskLibDirectoryOf(newPath).c_str());
      if (free == UINT64_MAX || free < allocated + margin) {
         Log_Message("DISKLIB-MIGRATE: \"%s\": %" PRIu64 " bytes free, %" PRIu64 " needed\n",
                     newPath.c_str(), free, allocated + margin);
         err = DISKLIBERR_NO_SPACE;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLibCreateParams copy = *params;
      copy.path = newPath.c_str();
      err = DiskLib_Clone(source, &copy, progress, progressData);
   }
   DiskLib_Close(source);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: \"%s\": %s\n", sourcePath, DiskLib_ErrorText(err));
      return err;
   }
   DiskLibMigration *m = static_cast<DiskLibMigration *>(MEM_CALLOC_OR_DIE(1, sizeof *m));
   m->sourcePath = MEM_STRDUP_OR_DIE(sourcePath);
   m->newPath = MEM_STRDUP_OR_DIE(newPath.c_str());
   *migration = m;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_MigrateCommit(DiskLibMigration *m)
{
   if (m == nullptr) {
      return DISKLIBERR_FAILED;
   }
   /* A source that may not be deleted keeps its place. */
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(m->sourcePath, DISKLIB_FLAG_INFO_ONLY, nullptr, &h);
   if (DiskLib_IsSuccess(err)) {
      char *deletable = nullptr;
      DiskChain_Ops.GetMetadata(DiskLib_ChainOf(h), DISKLIB_DELETABLE_KEY, &deletable, false);
      if (deletable != nullptr && strcmp(deletable, "true") != 0) {
         err = strcmp(deletable, "false") == 0 ? DISKLIBERR_NOT_DELETABLE
                                               : DISKLIBERR_INVALID_VALUE;
      }
      free(deletable);
      DiskLib_Close(h);
   }
   std::string aside = AsidePath(m->sourcePath);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_Rename(m->sourcePath, aside.c_str(), nullptr);
   }
   if (!DiskLib_IsSuccess(err)) {
      /* The source is intact where it was: the copy can go. */
      Log_Message("DISKLIB-MIGRATE: \"%s\" stays: %s\n", m->sourcePath, DiskLib_ErrorText(err));
      DiskLib_Unlink(m->newPath, nullptr);
      FreeMigration(m);
      return err;
   }
   err = DiskLib_Rename(m->newPath, m->sourcePath, nullptr);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: the copy \"%s\" was not moved into place: %s\n", m->newPath,
                  DiskLib_ErrorText(err));
      DiskLibError back = DiskLib_Rename(aside.c_str(), m->sourcePath, nullptr);
      if (!DiskLib_IsSuccess(back)) {
         Log_Message("DISKLIB-MIGRATE: the source stays at \"%s\": %s\n", aside.c_str(),
                     DiskLib_ErrorText(back));
      }
      FreeMigration(m);
      return err;
   }
   DiskLibError removeErr = DiskLib_Unlink(aside.c_str(), nullptr);
   if (!DiskLib_IsSuccess(removeErr)) {
      Log_Message("DISKLIB-MIGRATE: the old disk \"%s\" was not deleted: %s\n", aside.c_str(),
                  DiskLib_ErrorText(removeErr));
   }
   FreeMigration(m);
   return DISKLIBERR_SUCCESS;
}

void
DiskLib_MigrateAbort(DiskLibMigration *m)
{
   if (m == nullptr) {
      return;
   }
   DiskLibError err = DiskLib_Unlink(m->newPath, nullptr);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: the copy \"%s\" was not deleted: %s\n", m->newPath,
                  DiskLib_ErrorText(err));
   }
   FreeMigration(m);
}
