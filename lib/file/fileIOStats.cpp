/*
 * fileIOStats.cpp --
 *
 *    The installed statistics hooks of the file I/O layer (see
 *    file/fileIOStats.h).
 */
#include "file/fileIOStats.h"

#include <atomic>

namespace {

std::atomic<const FileIOStatsHooks *> gHooks{nullptr};

/*
 * The table a descriptor was attached with. The area's owner keeps it in
 * the area's first word, so a later change of hooks never pairs an area
 * with a table that did not make it.
 */
const FileIOStatsHooks *
HooksOf(const FileIODescriptor *fd)
{
   return *static_cast<const FileIOStatsHooks *const *>(fd->stats);
}

}  // namespace

void
FileIO_SetStatsHooks(const FileIOStatsHooks *hooks)
{
   gHooks.store(hooks, std::memory_order_release);
}

const FileIOStatsHooks *
FileIO_GetStatsHooks(void)
{
   return gHooks.load(std::memory_order_acquire);
}

void
FileIOStatsAttach(FileIODescriptor *fd, bool fromHandle, uint32_t access, uint32_t attributes)
{
   const FileIOStatsHooks *hooks = gHooks.load(std::memory_order_acquire);
   if (hooks != nullptr) {
      hooks->attach(fd, fromHandle, access, attributes);
   }
}

void
FileIOStatsCountSlow(FileIODescriptor *fd, FileIOStatsOp op, uint64_t bytes)
{
   HooksOf(fd)->count(fd, op, bytes);
}

void
FileIOStatsDetachSlow(FileIODescriptor *fd)
{
   HooksOf(fd)->detach(fd);
   fd->stats = nullptr;
}
