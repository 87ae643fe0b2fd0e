/*
 * diskLibEntry.cpp --
 *
 *    The VM process's entry points into an open disk: the reverse
 *    combine and the block-cache queries (see diskLibEntry.h).
 */
#include "disklib/diskLibEntry.h"

#include <atomic>
#include <cstdlib>

#include "disklib/diskCache.h"
#include "disklib/diskChain.h"
#include "disklib/diskLink.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibOpen.h"
#include "log/log.h"

namespace {

/* The release mode that flushes the chain before the pages go. */
constexpr uint32_t CACHE_RELEASE_FLUSH = 2;

/* Releases the handle's cache; 0 or the flush's result. */
DiskLibError
ReleaseCache(DiskLibHandle *handle, uint32_t mode)
{
   DiskLibError err = mode == CACHE_RELEASE_FLUSH ? DiskLib_Sync(handle) : DISKLIBERR_SUCCESS;
   DiskCache_Destroy(DiskLibDetachCache(handle));
   return err;
}

const DiskChainOps *
OpsOf(DiskChain *chain)
{
   return static_cast<const DiskChainOps *>(chain->header.ops);
}

const DiskLinkOps *
OpsOf(DiskLink *link)
{
   return static_cast<const DiskLinkOps *>(link->header.ops);
}

/* Kinds 0-64 by name; a kind no error uses is "RESERVED". */
const char *
KindName(uint32_t kind)
{
   switch (kind) {
   case DISKLIBERR_SUCCESS: return "SUCCESS";
   case DISKLIBERR_FAILED: return "FAILED";
   case DISKLIBERR_NOINIT: return "NOINIT";
   case DISKLIBERR_PENDING: return "PENDING";
   case DISKLIBERR_INFO_ONLY: return "INFO_ONLY";
   case DISKLIBERR_CHAIN_INCOMPLETE: return "CHAIN_INCOMPLETE";
   case DISKLIBERR_READ_ONLY: return "READ_ONLY";
   case DISKLIBERR_AIOMGR: return "AIOMGR";
   case DISKLIBERR_FILEIO: return "FILEIO";
   case DISKLIBERR_SYSTEM: return "SYSTEM";
   case DISKLIBERR_CRYPTO: return "CRYPTO";
   case DISKLIBERR_KEYLOCATOR: return "KEYLOCATOR";
   case DISKLIBERR_CREATE_LIST: return "CREATE_LIST";
   case DISKLIBERR_NO_SPACE: return "NO_SPACE";
   case DISKLIBERR_UNSUPPORTED_FORM: return "UNSUPPORTED_FORM";
   case DISKLIBERR_INVALID_VALUE: return "INVALID_VALUE";
   case DISKLIBERR_ACCESS_FORBIDDEN: return "ACCESS_FORBIDDEN";
   case DISKLIBERR_OUT_OF_RANGE: return "OUT_OF_RANGE";
   case DISKLIBERR_NOT_PARENT: return "NOT_PARENT";
   case DISKLIBERR_SHRINK_LEGACY: return "SHRINK_LEGACY";
   case DISKLIBERR_PARTITION_TABLE: return "PARTITION_TABLE";
   case DISKLIBERR_PARTITION_MISMATCH: return "PARTITION_MISMATCH";
   case DISKLIBERR_UNSUPPORTED_VERSION: return "UNSUPPORTED_VERSION";
   case DISKLIBERR_PARENT_OPEN: return "PARENT_OPEN";
   case DISKLIBERR_NOT_SUPPORTED: return "NOT_SUPPORTED";
   case DISKLIBERR_NOT_FOUND: return "NOT_FOUND";
   case DISKLIBERR_NEED_KEY: return "NEED_KEY";
   case DISKLIBERR_NOT_ENCRYPTED: return "NOT_ENCRYPTED";
   case DISKLIBERR_NO_KEY_CACHE: return "NO_KEY_CACHE";
   case DISKLIBERR_PARTITION_PAST_END: return "PARTITION_PAST_END";
   case DISKLIBERR_REENCRYPT_FORM: return "REENCRYPT_FORM";
   case DISKLIBERR_KEY_SIZE: return "KEY_SIZE";
   case DISKLIBERR_CANCELLED: return "CANCELLED";
   case DISKLIBERR_KEYSTORE: return "KEYSTORE";
   case DISKLIBERR_CAPACITY_TOO_LARGE: return "CAPACITY_TOO_LARGE";
   case DISKLIBERR_NO_PERMISSION: return "NO_PERMISSION";
   case DISKLIBERR_EXISTS: return "EXISTS";
   case DISKLIBERR_TOO_MANY_FILES: return "TOO_MANY_FILES";
   case DISKLIBERR_DEST_TOO_SMALL: return "DEST_TOO_SMALL";
   case DISKLIBERR_READER_EXTENT: return "READER_EXTENT";
   case DISKLIBERR_NAME_TOO_LONG: return "NAME_TOO_LONG";
   case DISKLIBERR_DESCRIPTOR: return "DESCRIPTOR";
   case DISKLIBERR_USAGE_DIFFERS: return "USAGE_DIFFERS";
   case DISKLIBERR_USAGE_THIRD: return "USAGE_THIRD";
   case DISKLIBERR_USAGE_NOT_ONE: return "USAGE_NOT_ONE";
   case DISKLIBERR_USAGE_INCOMPLETE: return "USAGE_INCOMPLETE";
   case DISKLIBERR_ZLIB: return "ZLIB";
   case DISKLIBERR_UNSUPPORTED_OP: return "UNSUPPORTED_OP";
   case DISKLIBERR_NOT_DELETABLE: return "NOT_DELETABLE";
   case DISKLIBERR_TRACKER: return "TRACKER";
   case DISKLIBERR_ENCODING: return "ENCODING";
   case DISKLIBERR_RUX: return "RUX";
   default: return kind <= DISKLIBERR_KIND_LAST ? "RESERVED" : "UNKNOWN";
   }
}

}  // namespace

DiskLibError
DiskLib_CombineReverse(DiskLibHandle *handle, uint32_t first, uint32_t count,
                       DiskLibProgressFunc progress, void *progressData,
                       DiskLibDoneFunc completion, void *completionData,
                       DiskLibCombineStepFn auxiliary, void *auxiliaryValue)
{
   return DiskLibCombineInt(handle, first, count, progress, progressData, completion,
                            completionData, auxiliary, auxiliaryValue, true);
}

bool
DiskLib_HasCache(DiskLibHandle *handle)
{
   if (!DiskLib_IsOpenHandle(handle)) {
      Log_Warning("DISKLIB: %p is not an open disk\n", (void *)handle);
      return false;
   }
   return DiskLib_CacheOf(handle) != nullptr;
}

DiskLibError
DiskLib_DropCache(DiskLibHandle *handle)
{
   if (DiskLibZeroBuffer() == nullptr) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLib_IsOpenHandle(handle)) {
      return DISKLIBERR_FAILED;
   }
   DiskChain *chain = DiskLib_ChainOf(handle);
   if ((chain->openFlags & (DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY)) != 0) {
      return DISKLIBERR_READ_ONLY;
   }
   if (DiskLib_CacheOf(handle) == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_TRACKER, 2);
   }
   DiskLibError err = ReleaseCache(handle, CACHE_RELEASE_FLUSH);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB: flushing before the cache went: %s\n", DiskLib_ErrorText(err));
      return DiskLib_MakeError(DISKLIBERR_TRACKER, err);
   }
   return static_cast<const DiskChainOps *>(chain->header.ops)->Quiesce(chain);
}

void
DiskLib_ForEachOpenDisk(DiskLibHandleFn fn, void *data)
{
   for (DiskLibHandle *h : DiskLibOpenHandles()) {
      if (DiskLib_IsOpenHandle(h)) {   /* an earlier call may have closed it */
         fn(h, data);
      }
   }
}

uint64_t
DiskLib_GetCapacity(DiskLibHandle *handle)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   return chain != nullptr ? chain->capacity : 0;
}

uint64_t
DiskLib_GetUsedSectors(DiskLibHandle *handle)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   uint64_t sectors = 0;
   if (chain == nullptr) {
      return 0;
   }
   DiskLink *top = chain->head->link;
   if (OpsOf(top)->GetUsedSpace == nullptr ||
       !DiskLib_IsSuccess(OpsOf(top)->GetUsedSpace(false, top, &sectors))) {
      return 0;
   }
   return sectors;
}

DiskLibError
DiskLib_RefreshContentId(DiskLibHandle *handle)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   if (chain == nullptr) {
      return DISKLIBERR_FAILED;
   }
   if ((chain->openFlags & DISKLIB_FLAG_KEEP_CONTENT_ID) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   return OpsOf(chain)->RefreshContentId(chain);
}

DiskLibError
DiskLib_GetAllocationMap(DiskLibHandle *handle, uint64_t grainSize, uint64_t *grains,
                         uint64_t *allocated, uint8_t **map)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   if (chain == nullptr || grainSize == 0 || grains == nullptr || allocated == nullptr ||
       map == nullptr) {
      return DISKLIBERR_FAILED;
   }
   *grains = (chain->capacity + grainSize - 1) / grainSize;
   *map = static_cast<uint8_t *>(calloc((size_t)((*grains + 7) / 8) + 1, 1));
   if (*map == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, 12);
   }
   DiskLibError err = OpsOf(chain)->GetAllocationMap(chain, 0, DiskChain_LinkCount(chain),
                                                      grainSize, *map, allocated);
   if (!DiskLib_IsSuccess(err)) {
      free(*map);
      *map = nullptr;
   }
   return err;
}

uint32_t
DiskLib_GetKind(DiskLibHandle *handle)
{
   DiskChain *chain = DiskLib_ChainOf(handle);
   return chain != nullptr ? chain->head->link->descriptor->createType : DISKLIB_KIND_COUNT;
}

const char *
DiskLib_ErrorKindName(uint32_t kind)
{
   return KindName(kind);
}

void
DiskLib_SetIgnorePermissions(bool on)
{
   std::atomic_ref<bool>(DiskLib_Options()->ignorePermissions).store(on);
}

bool
DiskLib_GetIgnorePermissions(void)
{
   return std::atomic_ref<bool>(DiskLib_Options()->ignorePermissions).load();
}
