/*
 * diskLibMigrate.cpp --
 *
 *    Migration: the copy is made by a stand-alone clone beside the source
 *    (after a check of the room on its volume); the commit puts the copy
 *    in the source's place so that a whole disk is at the path whatever
 *    step fails (DiskLibReplaceDisk), and a start puts back a source that
 *    a commit cut off between its moves left aside.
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
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLink.h"
#include "crypto/crypto.h"
#include "file/file.h"
#include "file/fileVolume.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

// Copies a disk beside itself and later swaps the copy into the source's place or drops it.
// DiskLib_Migrate makes the copy and returns a DiskLibMigration with both paths and its own copies
// of both key caches. That object goes to either a commit or an abort, and both free it.
// DiskLib_ReencryptStart works out creation parameters from the source and hands over to
// DiskLib_Migrate. The names of the copy and of the source set aside are derived from the source
// path, which lets a later start find what an interrupted run left.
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

// Frees memory only and touches no disk files; a caller that wants the copy gone deletes it
// separately. It also takes an object whose filling stopped halfway, as its fields start out
// zeroed.
void
FreeMigration(DiskLibMigration *m)
{
   if (m != nullptr) {
      KeySafeUserRing_Destroy(m->newKeys);
      KeySafeUserRing_Destroy(m->sourceKeys);
      free(m->sourcePath);
      free(m->newPath);
      free(m);
   }
}

/* A copy of a key cache (none for none); kind 11 with the key store's code. */
DiskLibError
CopyKeys(const KeySafeUserRing *keys, KeySafeUserRing **copy)
{
   *copy = nullptr;
   if (keys == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   KeySafeError kerr = KeySafeUserRing_Clone(keys, copy);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      *copy = nullptr;
      Log_Message("DISKLIB-MIGRATE: a key cache was not copied: %s\n", KeySafeError_ToString(kerr));
      return DiskLib_MakeError(DISKLIBERR_KEYLOCATOR, (uint32_t)kerr);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibOpParams *
DiskLib_AllocOpParams(bool encrypt)
{
   const CryptoCipher *cipher = nullptr;
   const char *name = DiskLib_Options()->cipherName;
   // An unset or empty option leaves the cipher NULL and is accepted, while a name that is not
   // recognised fails the whole call.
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
      // The key list belongs to the parameters and goes with them. The key cache is only borrowed
      // and is left alone.
      DiskLib_FreeKeyList(params->keyList);
      free(params);
   }
}

// Stores the pointer without copying the ring, so the ring must stay alive for as long as the
// parameters are in use.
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
   const KeySafeUserRing *newKeys = DiskLibCreateKeys(params);
   std::string newPath = CopyPath(sourcePath);
   DiskLibCreateParams copy = *params;
   // The path points into newPath, so that string must stay unchanged while copy is used. The
   // other members are shared with the caller's params.
   copy.path = newPath.c_str();
   /* A commit cut off between its moves left the source aside. */
   DiskLibRestoreAside(sourcePath, AsidePath(sourcePath).c_str(), sourceKeys);
   DiskLibHandle *source = nullptr;
   // Only the bit of value 2 counts here: settings 2 and 3 turn buffering on, 0 and 1 do not.
   uint32_t buffered = (DiskLib_Options()->dataCache.bufferedMigrate & 2) != 0
                          ? (uint32_t)DISKLIB_FLAG_BUFFERED
                          : 0u;
   DiskLibError err = DiskLib_Open(sourcePath,
                                   DISKLIB_FLAG_LOCK | DISKLIB_FLAG_FOLLOW_PARENTS | buffered,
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
   const char *step = "reading the source";
   if (DiskLib_IsSuccess(err)) {
      // Both values are taken out before the information is freed; the parent's content ID decides
      // below which way of copying is used.
      child = info->links[0]->parentContentId != NO_PARENT;
      allocated = info->links[0]->totalBytes;
      DiskChain_Ops.FreeInfo(info);
      /* A start that died leaves its copy, perhaps half made (its descriptor comes last). */
      if (File_PathExists(newPath.c_str())) {
         Log_Message("DISKLIB-MIGRATE: deleting the leftover \"%s\"\n", newPath.c_str());
      }
      // When nothing is at the path, or the removal there fails, the cleanup goes by the creation
      // parameters instead, with the capacity taken from the source's chain.
      if (!File_PathExists(newPath.c_str()) ||
          !DiskLib_IsSuccess(DiskLibRemoveLeftover(newPath.c_str(), newKeys))) {
         DiskLibCreateParams leftover = copy;
         leftover.capacity = chain->capacity;
         DiskLibRemoveCreated(newPath.c_str(), &leftover, DISKLIBERR_TOO_MANY_FILES);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      step = "checking the room";
      // The option counts units of 512 bytes, so 2048 asks for 1048576 spare bytes. A negative
      // setting is clamped to 0, as the cast would otherwise make it enormous.
      uint64_t margin =
         (uint64_t)std::max<int64_t>(0, DiskLib_Options()->createSpaceSafetyMargin) * 512;
      uint64_t free = File_GetFreeSpace(DiskLibDirectoryOf(newPath).c_str());
      // UINT64_MAX is refused by name because it would pass the size comparison. Free space
      // exactly equal to the need is enough.
      if (free == UINT64_MAX || free < allocated + margin) {
         Log_Message("DISKLIB-MIGRATE: \"%s\": %" PRIu64 " bytes free, %" PRIu64 " needed\n",
                     newPath.c_str(), free, allocated + margin);
         err = DISKLIBERR_NO_SPACE;
      }
   }
   if (DiskLib_IsSuccess(err) && !child) {
      step = "copying the disk";
      err = DiskLib_Clone(source, &copy, progress, progressData);
   } else if (DiskLib_IsSuccess(err)) {
      /* A child: a new child of the same parent takes the child's own sectors. */
      step = "copying the child disk";
      err = DiskLibCloneInt(&copy, source, progress, progressData, nullptr, false, false, false,
                            false);
      DiskLibHandle *dest = nullptr;
      if (DiskLib_IsSuccess(err)) {
         step = "copying the metadata";
         err = DiskLib_Open(newPath.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, newKeys, &dest);
      }
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_CopyMetadata(source, dest);
         DiskLibError closeErr = DiskLib_Close(dest);
         // The first error wins: a failed close counts only when the metadata went across, and
         // either failure deletes the copy, which is closed by then.
         err = DiskLib_IsSuccess(err) ? closeErr : err;
         if (!DiskLib_IsSuccess(err)) {
            DiskLib_Unlink(newPath.c_str(), newKeys);
         }
      }
   }
   // The source is closed whatever happened above. A failure here is logged but does not turn a
   // finished copy into an error.
   DiskLibError closeErr = DiskLib_Close(source);
   if (!DiskLib_IsSuccess(closeErr)) {
      Log_Message("DISKLIB-MIGRATE: \"%s\": closing the source: %s\n", sourcePath,
                  DiskLib_ErrorText(closeErr));
   }
   DiskLibMigration *m = nullptr;
   if (DiskLib_IsSuccess(err)) {
      step = "copying the key caches";
      m = static_cast<DiskLibMigration *>(MEM_CALLOC_OR_DIE(1, sizeof *m));
      // The migration keeps its own copies of the rings, so a commit or abort does not depend on
      // the caller's rings still being there.
      err = CopyKeys(sourceKeys, &m->sourceKeys);
      if (DiskLib_IsSuccess(err)) {
         err = CopyKeys(newKeys, &m->newKeys);
      }
      m->sourcePath = MEM_STRDUP_OR_DIE(sourcePath);
      m->newPath = MEM_STRDUP_OR_DIE(newPath.c_str());
      if (!DiskLib_IsSuccess(err)) {
         // The deletion that follows uses the local path and the caller's keys, not those in m, so
         // m can be freed first.
         FreeMigration(m);
         m = nullptr;
         DiskLib_Unlink(newPath.c_str(), newKeys);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: \"%s\": %s failed: %s\n", sourcePath, step,
                  DiskLib_ErrorText(err));
      return err;
   }
   *migration = m;
   return DISKLIBERR_SUCCESS;
}

// Opens the source twice, for information only, and closes it both times before DiskLib_Migrate
// opens it again with a lock. The first open leaves parents out, so the kind, capacity and
// compression are read without following the chain.
DiskLibError
DiskLib_ReencryptStart(const char *sourcePath, const KeySafeUserRing *sourceKeys,
                       DiskLibOpParams *opParams, const DiskLibCreateParams *target,
                       DiskLibProgressFunc progress, void *progressData,
                       DiskLibMigration **migration)
{
   if (sourcePath == nullptr || migration == nullptr) {
      return DISKLIBERR_FAILED;
   }
   *migration = nullptr;
   DiskLibHandle *h = nullptr;
   const char *step = "opening the source";
   DiskLibError err = DiskLib_Open(sourcePath, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY,
                                   sourceKeys, &h);
   DiskLibInfo *info = nullptr;
   if (DiskLib_IsSuccess(err)) {
      step = "reading the source's information";
      err = DiskLib_GetInfo(h, &info);
   }
   if (h != nullptr) {
      DiskLib_Close(h);
      // The second open may be skipped or fail, and the check after it would then close this
      // handle again if it were not cleared.
      h = nullptr;
   }
   /* The adapter type may live in a parent: this open follows the chain. */
   uint32_t adapter = 0;
   if (DiskLib_IsSuccess(err)) {
      step = "reading the adapter type";
      err = DiskLib_Open(sourcePath, DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS |
                                        DISKLIB_FLAG_READ_ONLY,
                         sourceKeys, &h);
   }
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetAdapterType(h, &adapter);
   }
   if (h != nullptr) {
      DiskLib_Close(h);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: \"%s\": %s failed: %s\n", sourcePath, step,
                  DiskLib_ErrorText(err));
      DiskLib_FreeInfo(info);
      return err;
   }
   // Without a target the source's own kind is kept as the starting point.
   uint32_t kind = target != nullptr ? target->kind : info->kind;
   bool monolithic = DiskLibKind_IsMonolithic(kind);
   // A disk with a parent is never made preallocated, even if the target asks for it. A monolithic
   // preallocated target for a child thus ends as DISKLIB_KIND_MONOLITHIC_SPARSE.
   bool preallocated = DiskLibKind_IsPreallocated(kind) && info->parentContentId == NO_PARENT;
   uint32_t compression = info->compression;
   // A sparse target brings its own compression and a stream-optimized one sets it to 1; for other
   // targets, or none, the source's value stands.
   if (target != nullptr && (kind == DISKLIB_KIND_MONOLITHIC_SPARSE ||
                             kind == DISKLIB_KIND_SPLIT_SPARSE)) {
      compression = target->compression;
   } else if (target != nullptr && kind == DISKLIB_KIND_STREAM_OPTIMIZED) {
      compression = 1;
   }
   DiskLibCreateParams p = {};
   p.adapter = adapter;
   p.opParams = opParams;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = sourcePath;
   p.capacity = info->capacity;
   p.kind = monolithic ? (preallocated ? DISKLIB_KIND_MONOLITHIC_FLAT
                                       : DISKLIB_KIND_MONOLITHIC_SPARSE)
                       : (preallocated ? DISKLIB_KIND_SPLIT_FLAT : DISKLIB_KIND_SPLIT_SPARSE);
   // The grain size and compression are filled in for sparse kinds only; for flat ones they stay
   // zero from the initialisation of p.
   if (!preallocated) {
      p.grainSize = 128;
      p.compression = compression;
   }
   // Everything needed from info has been copied into p as plain values, so it can go before the
   // long copy starts.
   DiskLib_FreeInfo(info);
   return DiskLib_Migrate(sourcePath, sourceKeys, &p, progress, progressData, migration);
}

// Uses up the migration: m is freed on success and on failure, and must not be used or aborted
// afterwards. The order is the deletable check, the swap, then the cleanup of the copy if either
// of them failed.
DiskLibError
DiskLib_MigrateCommit(DiskLibMigration *m)
{
   if (m == nullptr) {
      return DISKLIBERR_FAILED;
   }
   /* A source that may not be deleted keeps its place. */
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(m->sourcePath, DISKLIB_FLAG_INFO_ONLY, m->sourceKeys, &h);
   if (DiskLib_IsSuccess(err)) {
      char *deletable = nullptr;
      DiskChain_Ops.GetMetadata(DiskLib_ChainOf(h), DISKLIB_DELETABLE_KEY, &deletable, false);
      // A disk without this entry counts as deletable. The value "false" gives
      // DISKLIBERR_NOT_DELETABLE, and other text, such as "yes", gives DISKLIBERR_INVALID_VALUE.
      if (deletable != nullptr && strcmp(deletable, "true") != 0) {
         err = strcmp(deletable, "false") == 0 ? DISKLIBERR_NOT_DELETABLE
                                               : DISKLIBERR_INVALID_VALUE;
      }
      free(deletable);
      DiskLib_Close(h);
   }
   std::string aside = AsidePath(m->sourcePath);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLibReplaceDisk(m->sourcePath, m->sourceKeys, m->newPath, m->newKeys,
                               aside.c_str(), false);
   }
   if (!DiskLib_IsSuccess(err)) {
      /* The source is intact where it was: the copy can go. */
      Log_Message("DISKLIB-MIGRATE: \"%s\" stays: %s\n", m->sourcePath, DiskLib_ErrorText(err));
      // The copy is removed only while something is still at the source path; otherwise it is
      // kept, since it may be the whole disk that is left.
      if (File_PathExists(m->sourcePath)) {
         DiskLibRemoveLeftover(m->newPath, m->newKeys);
      }
   }
   FreeMigration(m);
   return err;
}

DiskLibError
DiskLib_ReencryptCommit(DiskLibMigration *m)
{
   return DiskLib_MigrateCommit(m);
}

void
DiskLib_MigrateAbort(DiskLibMigration *m)
{
   if (m == nullptr) {
      return;
   }
   // A failed deletion is only logged and the migration is freed all the same. The copy then stays
   // under its derived name, where the next DiskLib_Migrate of this source looks for leftovers.
   DiskLibError err = DiskLib_Unlink(m->newPath, m->newKeys);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-MIGRATE: the copy \"%s\" was not deleted: %s\n", m->newPath,
                  DiskLib_ErrorText(err));
   }
   FreeMigration(m);
}
