/*
 * diskLib.cpp --
 *
 *    The disk library's frame (disklib/diskLib.h): start and stop, the
 *    option record and its defaults, the three library mutexes, the list
 *    of open disks, the 2 MB zero region, the table of disk kinds and the
 *    name of the last file that failed to open.
 *
 *    Locks: openListLock guards the open list and is held only while the
 *    list is walked or changed, never across a call into a disk. The last
 *    failed file's name has a mutex of its own, so that a reader copies a
 *    text that no writer can free meanwhile.
 */
#include "disklib/diskLib.h"
#include "disklib/diskLibDefaults.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibStats.h"
#include "disklib/diskPlugin.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platMemory.h"
#include "sync/syncMutex.h"

namespace {

struct DiskLibState {
   int32_t initCount;
   DiskLibHandle *openList;
   SyncMutex openListLock;
   SyncMutex sparseLock;
   SyncMutex pluginLock;
   bool openListLockMade;
   bool sparseLockMade;
   bool pluginLockMade;
   uint8_t *zeroBuffer;
   DiskLibOptions options;
   DiskLibKindInfo kindTable[DISKLIB_KIND_COUNT];
};

DiskLibState diskLib;

std::mutex lastFailedFileLock;
char *lastFailedFile;

std::mutex redoLogDirLock;
char *redoLogDir;

/* Puts a copy of value (NULL: none) in slot under lock; the old text, for the caller to free. */
char *
SwapText(std::mutex &lock, char *&slot, const char *value)
{
   char *copy = value != nullptr ? strdup(value) : nullptr;
   std::lock_guard<std::mutex> guard(lock);
   char *old = slot;
   slot = copy;
   return old;
}

/* A copy of slot's text (free()), or NULL. */
char *
CopyText(std::mutex &lock, char *const &slot)
{
   std::lock_guard<std::mutex> guard(lock);
   return slot != nullptr ? strdup(slot) : nullptr;
}

/* The defaults the first DiskLib_Init puts in place. */
const DiskLibOptions diskLibDefaultOptions = {
   /* flatAllocWriteSize */ 2048,
   /* createSpaceSafetyMargin */ 20480,
   /* defaultEmbeddedDescSize */ 20,
   /* twoGBSparseExtentSize */ 4192256,
   /* twoGBFlatExtentSize */ 4192256,
   /* defaultGTEsPerGT */ 512,
   /* gtCacheMode */ 0,
   /* gtCacheSize */ 0,
   /* bufferedAioMgrName */ "Simple",
   /* unbufferedAioMgrName */ "Unbuf",
   /* remoteAioMgrName */ "Simple",
   /* tmpShrinkDefragExtension */ ".tmp",
   /* tmpDirectory */ nullptr,
   /* diskLocking */ true,
   /* redundantGrainMetadata */ true,
   /* disableSparseChecker */ false,
   /* ignorePermissions */ false,
   /* traceLevel */ 0,
   /* dataCache: sizes in sectors */ {8, 16, 128, 4, 4, 0, 2, 0, 1, 0, 0, 0, 0},
   /* bigJobGTWritePolicy */ DISKLIB_POLICY_NO_DELAY,
   /* bigJobRGTWritePolicy */ DISKLIB_POLICY_NO_DELAY,
   /* bigJobMaxChangesBeforeFlush */ 0,
   /* bigJobMaxDirtyGTEs */ 0,
   /* grainCoalescing */ true,
   /* maxNumGrainsCoalesced */ 16,
   /* sparseRFPWriteSizeThreshold */ 0,
   /* cloneChunkSectors */ 2048,
   /* cipherName */ nullptr,
   /* sparseSplitStress */ 0,
   /* legacyCheckerTolerateHoles */ false,
   /* redoGrainSize */ 128,
   /* sparseOpenForceCheck */ false,
   /* sparseMaxFileSizeCheck */ true,
   /* combineSize */ 0,
   /* sparsePreallocSectors */ 0,
   /* createFileFunc */ DISKLIB_CREATE_LEGACY,
   /* reconnectAioMgrName */ nullptr,
};

/*
 * The kind table: create-type text and capabilities, in the order
 * legacy, childCapable, sparse, growable, ownsFiles, monolithic,
 * preallocated, clusterFs, noContentId, parentCapable, tracking.
 */
struct KindRow {
   uint32_t kind;
   const char *text;
   const char *caps;   /* eleven '1' or '.' characters in the order above */
};

const KindRow kindRows[] = {
   {1, "custom", ".........1."},
   {2, "monolithicSparse", ".11111...11"},
   {3, "monolithicFlat", "...1111..11"},
   {4, "legacySplitSparse", "111.1....1."},
   {5, "legacyFlat", "1...1.1.11."},
   {6, "legacyDevice", "1.......11."},
   {7, "splitSparse", ".1111....11"},
   {8, "splitFlat", "...11.1..11"},
   {9, "fullDevice", ".........11"},
   {10, "partitionedDevice", ".........11"},
   {11, "clusterFlat", "...111.1.11"},
   {12, "clusterSparse", ".11111.1.11"},
   {13, "clusterLegacyFlat", "1...1..1.11"},
   {14, "clusterLegacySparse", "111.1..1.11"},
   {15, nullptr, "1...1..1.11"},
   {16, "clusterDevice", "....1..1.11"},
   {17, "clusterRawDevice", "....1..1..."},
   {18, "clusterSuffixed", ".1..1..1.11"},
   {19, "deviceExtent", ".......1..."},
   {20, "monolithicPreallocated", "....111..1."},
   {21, "monolithicSparseFixed", ".11.11...1."},
   {22, "compressedSparse", ".11.11...11"},
   {23, "preallocatedChild", ".1..1.1..1."},
   {24, "imageFile", ".........1."},
};

void
FillKindTable(void)
{
   memset(diskLib.kindTable, 0, sizeof diskLib.kindTable);
   for (const KindRow &row : kindRows) {
      DiskLibKindInfo &k = diskLib.kindTable[row.kind];
      bool *caps[] = {&k.legacy,     &k.childCapable, &k.sparse,     &k.growable,
                      &k.ownsFiles,  &k.monolithic,   &k.preallocated, &k.clusterFs,
                      &k.noContentId, &k.parentCapable, &k.tracking};
      k.typeName = row.text;
      for (size_t i = 0; i < sizeof caps / sizeof caps[0]; i++) {
         *caps[i] = row.caps[i] == '1';
      }
   }
}

void
LockOpenList(void)
{
   if (!SyncMutex_Lock(&diskLib.openListLock)) {
      Panic("DISKLIB: cannot lock the open-disk list\n");
   }
}

void
UnlockOpenList(void)
{
   if (!SyncMutex_Unlock(&diskLib.openListLock)) {
      Panic("DISKLIB: cannot unlock the open-disk list\n");
   }
}

}  // namespace

bool
DiskLib_Init(void)
{
   if (diskLib.initCount++ != 0) {
      return true;
   }
   diskLib.options = diskLibDefaultOptions;
   diskLib.openListLockMade = SyncMutex_Init(&diskLib.openListLock, nullptr);
   if (!diskLib.openListLockMade) {
      return false;
   }
   diskLib.sparseLockMade = SyncMutex_Init(&diskLib.sparseLock, nullptr);
   if (!diskLib.sparseLockMade) {
      SyncMutex_Destroy(&diskLib.openListLock);
      diskLib.openListLockMade = false;
      return false;
   }
   diskLib.pluginLockMade = SyncMutex_Init(&diskLib.pluginLock, nullptr);
   if (!diskLib.pluginLockMade) {
      SyncMutex_Destroy(&diskLib.openListLock);
      SyncMutex_Destroy(&diskLib.sparseLock);
      diskLib.openListLockMade = diskLib.sparseLockMade = false;
      return false;
   }
   DiskPlugin_InitRegistry();
   bool result = AioMgr_Init();
   if (diskLib.zeroBuffer == nullptr) {
      void *zeros = PlatMemory_Reserve(DISKLIB_ZERO_BUFFER_SIZE, true);
      if (zeros != nullptr && !PlatMemory_Protect(zeros, DISKLIB_ZERO_BUFFER_SIZE,
                                                  PLAT_PAGE_READONLY)) {
         PlatMemory_Release(zeros, DISKLIB_ZERO_BUFFER_SIZE);
         zeros = nullptr;
      }
      if (zeros == nullptr) {
         uint32_t err = PlatError_GetLast();
         Log_Message("DISKLIB: cannot allocate the zero buffer: %s (%u)\n",
                     Err_CodeToText((Err_Number)err), err);
         result = false;
      }
      diskLib.zeroBuffer = static_cast<uint8_t *>(zeros);
   }
   FillKindTable();
   DiskLibStatsLibInit();
   return result;
}

void
DiskLib_Exit(void)
{
   if (diskLib.initCount == 0) {
      Log_Warning("DISKLIB: DiskLib_Exit without DiskLib_Init\n");
      return;
   }
   if (--diskLib.initCount > 0) {
      return;
   }
   for (;;) {
      if (diskLib.openListLockMade) {
         LockOpenList();
      }
      DiskLibHandle *handle = diskLib.openList;
      if (diskLib.openListLockMade) {
         UnlockOpenList();
      }
      if (handle == nullptr) {
         break;
      }
      /* The close unlinks the handle (through DiskLibRemoveOpenHandle) and frees it. */
      DiskLibError err = handle->close(handle);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB: closing a disk at exit failed: %s\n", DiskLib_ErrorText(err));
      }
      if (DiskLib_IsOpenHandle(handle)) {
         /* A close that failed before unlinking: the disk is given up. */
         DiskLibRemoveOpenHandle(handle);
      }
   }
   if (diskLib.pluginLockMade) {
      DiskPlugin_ExitRegistry();
      SyncMutex_Destroy(&diskLib.pluginLock);
      diskLib.pluginLockMade = false;
   }
   DiskLibStatsLibExit();
   AioMgr_Exit();
   DiskLib_SetLastFailedFile(nullptr);
   if (diskLib.zeroBuffer != nullptr) {
      PlatMemory_Release(diskLib.zeroBuffer, DISKLIB_ZERO_BUFFER_SIZE);
      diskLib.zeroBuffer = nullptr;
   }
   if (diskLib.openListLockMade) {
      SyncMutex_Destroy(&diskLib.openListLock);
      diskLib.openListLockMade = false;
   }
   if (diskLib.sparseLockMade) {
      SyncMutex_Destroy(&diskLib.sparseLock);
      diskLib.sparseLockMade = false;
   }
}

DiskLibOptions *
DiskLib_Options(void)
{
   return &diskLib.options;
}

const uint8_t *
DiskLibZeroBuffer(void)
{
   return diskLib.zeroBuffer;
}

SyncMutex *
DiskLibSparseLock(void)
{
   return diskLib.sparseLockMade ? &diskLib.sparseLock : nullptr;
}

SyncMutex *
DiskLibPluginLock(void)
{
   return diskLib.pluginLockMade ? &diskLib.pluginLock : nullptr;
}

/* ---- Open disks ---- */

bool
DiskLib_IsOpenHandle(const DiskLibHandle *handle)
{
   if (diskLib.initCount == 0 || !diskLib.openListLockMade || handle == nullptr) {
      return false;
   }
   LockOpenList();
   bool found = false;
   for (DiskLibHandle *h = diskLib.openList; h != nullptr; h = h->next) {
      if (h == handle) {
         found = true;
         break;
      }
   }
   UnlockOpenList();
   return found;
}

std::vector<DiskLibHandle *>
DiskLibOpenHandles(void)
{
   std::vector<DiskLibHandle *> handles;
   if (diskLib.initCount == 0 || !diskLib.openListLockMade) {
      return handles;
   }
   LockOpenList();
   for (DiskLibHandle *h = diskLib.openList; h != nullptr; h = h->next) {
      handles.push_back(h);
   }
   UnlockOpenList();
   return handles;
}

void
DiskLibAddOpenHandle(DiskLibHandle *handle)
{
   LockOpenList();
   handle->next = diskLib.openList;
   diskLib.openList = handle;
   UnlockOpenList();
}

void
DiskLibRemoveOpenHandle(DiskLibHandle *handle)
{
   LockOpenList();
   for (DiskLibHandle **link = &diskLib.openList; *link != nullptr; link = &(*link)->next) {
      if (*link == handle) {
         *link = handle->next;
         handle->next = nullptr;
         UnlockOpenList();
         return;
      }
   }
   UnlockOpenList();
   Panic("DISKLIB: removing a disk that is not open\n");
}

/* ---- Disk kinds ---- */

const DiskLibKindInfo *
DiskLib_KindInfo(uint32_t kind)
{
   if (kind == 0 || kind >= DISKLIB_KIND_COUNT) {
      return nullptr;
   }
   if (diskLib.kindTable[DISKLIB_KIND_CUSTOM].typeName == nullptr) {
      /* The table is filled by DiskLib_Init; the kinds are known without it too. */
      FillKindTable();
   }
   return &diskLib.kindTable[kind];
}

uint32_t
DiskLib_KindByName(const char *name)
{
   for (uint32_t kind = 1; name != nullptr && kind < DISKLIB_KIND_COUNT; kind++) {
      const char *text = DiskLib_KindInfo(kind)->typeName;
      if (text != nullptr && strcasecmp(text, name) == 0) {
         return kind;
      }
   }
   Log_Message("DISKLIB: unknown disk type \"%s\"\n", name != nullptr ? name : "(null)");
   return DISKLIB_KIND_COUNT;
}

char *
DiskLib_DupTypeName(uint32_t kind)
{
   const DiskLibKindInfo *info = DiskLib_KindInfo(kind);
   return info != nullptr && info->typeName != nullptr ? strdup(info->typeName) : nullptr;
}

#define DISKLIB_KIND_TEST(fn, field)                    \
   bool fn(uint32_t kind)                               \
   {                                                    \
      const DiskLibKindInfo *info = DiskLib_KindInfo(kind); \
      return info != nullptr && info->field;            \
   }

DISKLIB_KIND_TEST(DiskLibKind_IsLegacy, legacy)
DISKLIB_KIND_TEST(DiskLibKind_IsSparse, sparse)
DISKLIB_KIND_TEST(DiskLibKind_IsMonolithic, monolithic)
DISKLIB_KIND_TEST(DiskLibKind_IsPreallocated, preallocated)
DISKLIB_KIND_TEST(DiskLibKind_IsClusterFs, clusterFs)
DISKLIB_KIND_TEST(DiskLibKind_HasNoContentId, noContentId)
DISKLIB_KIND_TEST(DiskLibKind_CanBeParent, parentCapable)

/* ---- The last file that failed to open ---- */

void
DiskLib_SetLastFailedFile(const char *path)
{
   free(SwapText(lastFailedFileLock, lastFailedFile, path));
}

char *
DiskLib_GetLastFailedFile(void)
{
   return CopyText(lastFailedFileLock, lastFailedFile);
}

char *
DiskLib_SetRedoLogDir(const char *dir)
{
   return SwapText(redoLogDirLock, redoLogDir, dir);
}

char *
DiskLib_GetRedoLogDir(void)
{
   return CopyText(redoLogDirLock, redoLogDir);
}

const DiskLibOptions *
DiskLib_DefaultOptions(void)
{
   return &diskLibDefaultOptions;
}
