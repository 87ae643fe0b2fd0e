/*
 * diskLibEntry.cpp --
 *
 *    The VM process's entry points into an open disk: the reverse
 *    combine and the block-cache queries (see diskLibEntry.h).
 */
#include "disklib/diskLibEntry.h"

#include "disklib/diskCache.h"
#include "disklib/diskChain.h"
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
