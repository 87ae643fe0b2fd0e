/*
 * platDir.h --
 *
 *    Directories as Windows removes them (RemoveDirectoryW). Creating a
 *    directory and listing one (CreateDirectoryW, FindFirstFileW and its
 *    kin) are in platform/platPath.h, beside the path rules they follow.
 */
#pragma once

/*
 * RemoveDirectoryW: removes an empty directory. False with 2 or 3 when it
 * does not exist, 267 (ERROR_DIRECTORY) when the path is not a directory,
 * 145 when it is not empty, 5 when it has the read-only attribute or may
 * not be removed.
 */
bool PlatDir_Remove(const char *path);
