/*
 * fileTraceInt.h --
 *
 *    The implementations of the file layer's traced operations; the public
 *    names call them through the table of file/fileTrace.h.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"

FileIOResult FileIOCreateDirect(FileIODescriptor *fd, const char *path, uint32_t flags,
                                FileIOOpenAction action, int mode);
FileIOResult FileIOOpenDirect(FileIODescriptor *fd, const char *path, uint32_t flags,
                              FileIOOpenAction action);
bool FileIOCloseDirect(FileIODescriptor *fd);
void *FileLockLockDirect(const char *path, bool readOnly, uint32_t maxWaitMs, int *err);
int FileLockUnlockDirect(const char *path, void *token);
bool FilePathExistsDirect(const char *path);
bool FileIsDirDirect(const char *path);
int FileDeletePathDirect(const char *path);
bool FileMakeDirectoryDirect(const char *path);
bool FileIsCharacterDeviceDirect(const char *path);
bool FileIsRemoteDirect(const char *path);
bool FileEnsureDirectoryDirect(const char *path);
bool FileCreateDirHierarchyDirect(const char *path);
int64_t FileGetSizeByNameDirect(const char *path);
