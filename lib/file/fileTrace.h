/*
 * fileTrace.h --
 *
 *    The table through which the file layer's traced operations are called.
 *    Each public operation below calls its entry; the entries start at the
 *    operations' own implementations. A call-timing recorder replaces them
 *    with wrappers (FileTrace_Install) that time each call and reach the
 *    implementation through the table it was handed back. The entries are
 *    replaced once, at the process's start, before other threads run.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"

/*
 * Filled by this module with its own calls (fileTrace.cpp); FileTrace_Install
 * puts a program's wrappers in front of them (the VM process's trace recorder,
 * TraceInstall in apps/qor/trace/traceWrappers.cpp).
 */
struct FileTraceOps {
   /* FileIO_Create, FileIO_Open: open a descriptor record. */
   FileIOResult (*ioCreate)(FileIODescriptor *fd, const char *path, uint32_t flags,
                            FileIOOpenAction action, int mode);
   FileIOResult (*ioOpen)(FileIODescriptor *fd, const char *path, uint32_t flags,
                          FileIOOpenAction action);
   /* FileIO_CloseDescriptor: true when closing failed. */
   bool (*ioClose)(FileIODescriptor *fd);
   /* FileLock_Lock, FileLock_Unlock. */
   void *(*lockLock)(const char *path, bool readOnly, uint32_t maxWaitMs, int *err);
   int (*lockUnlock)(const char *path, void *token);
   /* File_PathExists, File_IsDir, File_IsCharacterDevice, File_IsRemote: path predicates. */
   bool (*pathExists)(const char *path);
   bool (*isDir)(const char *path);
   bool (*isCharacterDevice)(const char *path);
   bool (*isRemote)(const char *path);
   /* File_DeletePath: 0 or -1. */
   int (*deletePath)(const char *path);
   /* File_MakeDirectory, File_EnsureDirectory, File_CreateDirHierarchy: true on success. */
   bool (*makeDirectory)(const char *path);
   bool (*ensureDirectory)(const char *path);
   bool (*createDirHierarchy)(const char *path);
   /* File_GetSizeByName: the size, or -1. */
   int64_t (*getSizeByName)(const char *path);
};

/*
 * Points the table at wrappers: the implementations the table held are
 * copied to *underlying first, so the wrappers can reach them. Returns
 * false, changing nothing, when a table was installed already.
 */
bool FileTrace_Install(const FileTraceOps *wrappers, FileTraceOps *underlying);
