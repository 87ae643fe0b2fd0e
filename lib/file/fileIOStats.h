/*
 * fileIOStats.h --
 *
 *    Hooks through which a program counts the transfers of every file
 *    descriptor. With no hooks installed (the default) a descriptor's
 *    statistics area stays NULL and each transfer pays one pointer test.
 *    The program that installs hooks owns the areas: attach sets
 *    fd->stats at open, count runs after each transfer on the thread that
 *    made it, and detach (at close, before the name is freed) reports and
 *    frees the area. An area begins with a pointer to the table that
 *    attached it.
 *
 *    Hooks are installed before any file they should count is opened and
 *    removed after the last such file is closed; a descriptor opened
 *    while hooks were set keeps the table it was attached with.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"

/* The six counted operations, in the order of a descriptor's counters. */
enum FileIOStatsOp : uint32_t {
   FILEIO_STATS_READ = 0,      /* FileIO_ReadFull */
   FILEIO_STATS_WRITE = 1,     /* FileIO_Write */
   FILEIO_STATS_READV = 2,     /* FileIO_Readv */
   FILEIO_STATS_WRITEV = 3,    /* FileIO_Writev */
   FILEIO_STATS_PREAD = 4,     /* FileIO_Pread, FileIO_Preadv */
   FILEIO_STATS_PWRITE = 5,    /* FileIO_Pwrite, FileIO_Pwritev */
   FILEIO_STATS_OPS = 6,
};

struct FileIOStatsHooks {
   /*
    * A descriptor was opened. By name, fromHandle is false; built around
    * a handle, it is true and access and attributes are the handle's.
    */
   void (*attach)(FileIODescriptor *fd, bool fromHandle, uint32_t access, uint32_t attributes);
   void (*count)(FileIODescriptor *fd, FileIOStatsOp op, uint64_t bytes);
   void (*detach)(FileIODescriptor *fd);
};

/* Installs hooks (NULL removes them); the table must outlive every attached descriptor. */
void FileIO_SetStatsHooks(const FileIOStatsHooks *hooks);
const FileIOStatsHooks *FileIO_GetStatsHooks(void);

/* Called by the layer itself. */
void FileIOStatsAttach(FileIODescriptor *fd, bool fromHandle, uint32_t access,
                       uint32_t attributes);
void FileIOStatsCountSlow(FileIODescriptor *fd, FileIOStatsOp op, uint64_t bytes);
void FileIOStatsDetachSlow(FileIODescriptor *fd);

static inline void
FileIOStats_Count(FileIODescriptor *fd, FileIOStatsOp op, uint64_t bytes)
{
   if (fd->stats != nullptr) {
      FileIOStatsCountSlow(fd, op, bytes);
   }
}

static inline void
FileIOStats_Detach(FileIODescriptor *fd)
{
   if (fd->stats != nullptr) {
      FileIOStatsDetachSlow(fd);
   }
}
