/*
 * snapshotLibrary.cpp --
 *
 *    The library's start-up and the small bookkeeping operations on a
 *    virtual machine's snapshot state: the most-recently-used list of
 *    snapshots, the rolling tiers of the configuration and the snapshot
 *    database's modification time. Each operation reads the record under
 *    the write lock, changes it and writes it back.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

char *
Dup(const char *s)
{
   return MEM_STRDUP_OR_DIE(s != nullptr ? s : "");
}

/*
 * The disk library's new files: created for writing as new files; an
 * existing file is success only when the caller allows one.
 */
DiskLibError
SnapshotCreateFile(const char *path, const char *, bool exclusive)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult res = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, 0);
   if (res == FILEIO_SUCCESS) {
      FileIO_CloseDescriptor(&fd);
      return 0;
   }
   if (res == FILEIO_OPEN_ERROR_EXIST && !exclusive && File_PathExists(path)) {
      return 0;
   }
   return DiskLib_MakeErrorFromFileIO((uint32_t)res);
}

/* Reads the record (not expanded) under the write lock. */
SnapshotError
ReadForWrite(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
             SnapshotConfigInfo **info)
{
   return SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                 SNAPSHOT_LOCK_WRITE, info);
}

/* Replaces the record's MRU list by count entries of uids, pruned, and writes it. */
SnapshotError
WriteMRU(SnapshotConfigInfo *info, int count, const uint32_t *uids)
{
   free(info->mru);
   info->mruCount = count;
   info->mru = static_cast<uint32_t *>(MEM_CALLOC_OR_DIE((size_t)count + 1, sizeof(uint32_t)));
   if (count > 0) {
      memcpy(info->mru, uids, (size_t)count * sizeof(uint32_t));
      SnapshotPruneMRU(info, count, info->mru);
   }
   return SnapshotConfigInfoWrite(info);
}

void
CopyTier(SnapshotRollingTier *to, const SnapshotRollingTier *from)
{
   *to = *from;
   to->displayName = Dup(from->displayName);
   to->description = Dup(from->description);
}

} // namespace

bool
Snapshot_Init(bool withoutConfigDict)
{
   SnapshotSetNoConfigDictAllowed(withoutConfigDict);
   if (!DiskLib_Init()) {
      return false;
   }
   /*
    * The library's way is installed over the default rule only: a rule the
    * process chose (the host's "diskLib.createFileFunc", a function of its
    * own) is kept.
    */
   uintptr_t *rule = &DiskLib_Options()->createFileFunc;
   if (*rule == DISKLIB_CREATE_LEGACY) {
      *rule = reinterpret_cast<uintptr_t>(&SnapshotCreateFile);
   }
   return true;
}

SnapshotError
Snapshot_SetMRU(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring, int count,
                const uint32_t *uids)
{
   const char *fn = "Snapshot_SetMRU";
   if (configPath == nullptr || count < 0 || (count > 0 && uids == nullptr)) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = ReadForWrite(configPath, ctx, ring, &info);
   if (err == 0) {
      err = WriteMRU(info, count, uids);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_PushMRU(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                 uint32_t uid, int count)
{
   const char *fn = "Snapshot_PushMRU";
   if (configPath == nullptr || uid == 0 || count <= 0) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = ReadForWrite(configPath, ctx, ring, &info);
   if (err == 0) {
      std::vector<uint32_t> list(1, uid);
      for (int i = 0; i < info->mruCount && (int)list.size() < count; i++) {
         if (info->mru[i] != uid) {
            list.push_back(info->mru[i]);
         }
      }
      list.resize((size_t)count, 0);
      err = WriteMRU(info, count, list.data());
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_AddRollingTier(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                        const char *displayName, const char *description, int32_t interval,
                        uint32_t baseTier, int32_t baseTierInterval, int32_t maximum,
                        uint32_t clientFlags, bool recording, bool replaying, bool live,
                        uint32_t *uid)
{
   const char *fn = "Snapshot_AddRollingTier";
   if (configPath == nullptr || uid == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = ReadForWrite(configPath, ctx, ring, &info);
   if (err == 0) {
      uint32_t next = 1;
      for (bool taken = true; taken;) {
         taken = false;
         for (int i = 0; i < info->numRollingTiers; i++) {
            if (info->rollingTiers[i].uid == next) {
               taken = true;
               next++;
               break;
            }
         }
      }
      int n = info->numRollingTiers;
      info->rollingTiers = static_cast<SnapshotRollingTier *>(
         MEM_REALLOC_OR_DIE(info->rollingTiers, ((size_t)n + 1) * sizeof(SnapshotRollingTier)));
      SnapshotRollingTier *t = &info->rollingTiers[n];
      memset(t, 0, sizeof *t);
      t->uid = next;
      t->interval = interval;
      t->timeSinceLast = 0;   /* a new tier takes its first snapshot one interval from now */
      t->maximum = maximum;
      t->baseTier = baseTier;
      t->baseTierInterval = baseTierInterval;
      t->baseTierSnapshotCount = 0;
      t->clientFlags = clientFlags;
      t->recording = recording;
      t->replaying = replaying;
      t->live = live;
      t->displayName = Dup(displayName);
      t->description = Dup(description);
      info->numRollingTiers = n + 1;
      err = SnapshotConfigInfoWrite(info);
      if (err == 0) {
         *uid = next;
      }
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_RemoveRollingTier(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                           uint32_t uid)
{
   const char *fn = "Snapshot_RemoveRollingTier";
   if (configPath == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = ReadForWrite(configPath, ctx, ring, &info);
   if (err == 0) {
      for (int i = 0; i < info->numRollingTiers; i++) {
         if (info->rollingTiers[i].uid == uid) {
            info->rollingTiers[i].uid = 0;   /* dropped when written */
         }
      }
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_ListRollingTiers(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                          SnapshotRollingTier **tiers, int *count)
{
   const char *fn = "Snapshot_ListRollingTiers";
   if (configPath == nullptr || tiers == nullptr || count == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *tiers = nullptr;
   *count = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                              SNAPSHOT_LOCK_READ, &info);
   if (err == 0) {
      int n = info->numRollingTiers;
      SnapshotRollingTier *copy = static_cast<SnapshotRollingTier *>(
         MEM_CALLOC_OR_DIE((size_t)n + 1, sizeof(SnapshotRollingTier)));
      for (int i = 0; i < n; i++) {
         CopyTier(&copy[i], &info->rollingTiers[i]);
      }
      *tiers = copy;
      *count = n;
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

void
Snapshot_FreeRollingTiers(SnapshotRollingTier *tiers, int count)
{
   for (int i = 0; tiers != nullptr && i < count; i++) {
      free(tiers[i].displayName);
      free(tiers[i].description);
   }
   free(tiers);
}

int64_t
Snapshot_GetModifiedTime(const char *configPath)
{
   char *full = configPath != nullptr ? File_FullPath(configPath) : nullptr;
   if (full == nullptr) {
      Log_Message("SNAPSHOT: %s: Unable to get full path name for '%s'.\n",
                  "Snapshot_GetModifiedTime", configPath != nullptr ? configPath : "");
      return -1;
   }
   char *dir = nullptr;
   char *base = SnapshotSplitConfigPath(full, &dir);
   std::string name = std::string(base) + ".pqsd";
   char *db = File_PathJoinSep(dir, name.c_str());
   int64_t time = File_GetModTime(db);
   free(db);
   free(base);
   free(dir);
   free(full);
   return time;
}
