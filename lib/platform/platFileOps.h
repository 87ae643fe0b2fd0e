/*
 * platFileOps.h --
 *
 *    File calls beside platform/platFile.h: SetFileAttributesW, the
 *    attributes of a name itself (a symbolic link is reported as a reparse
 *    point and not followed, as FindFirstFileW reports it), and
 *    MoveFileExW with MOVEFILE_REPLACE_EXISTING.
 *
 *    Failures return false / PLAT_INVALID_FILE_ATTRIBUTES with the Windows
 *    error as the thread's last error (2 or 3 missing, 5 access denied, 17
 *    not the same device).
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLAT_FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
};

/*
 * SetFileAttributesW. Only the read-only attribute means anything here:
 * set, it takes every write permission away; clear, it gives the owner
 * write permission back. The other attributes are accepted and ignored.
 */
bool PlatFileOps_SetAttributes(const char *path, uint32_t attributes);

/*
 * The attributes of the name itself: a symbolic link gives
 * PLAT_FILE_ATTRIBUTE_REPARSE_POINT, with PLAT_FILE_ATTRIBUTE_DIRECTORY
 * when it points at a directory.
 */
uint32_t PlatFileOps_GetAttributesNoFollow(const char *path);

/*
 * MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING): renames from to to,
 * replacing a file there in one step; 17 across file systems, 5 when to
 * is a directory.
 */
bool PlatFileOps_MoveReplace(const char *from, const char *to);

enum : uint32_t {
   PLAT_SCS_32BIT_BINARY = 0,
   PLAT_SCS_64BIT_BINARY = 6,
   PLAT_ERROR_BAD_EXE_FORMAT = 193,
};

/*
 * GetBinaryTypeW for the Windows images the system runs: the file's DOS
 * header and the PE header it points at decide. A PE32 optional header
 * gives PLAT_SCS_32BIT_BINARY, a PE32+ one PLAT_SCS_64BIT_BINARY; any
 * other file fails with 193 (ERROR_BAD_EXE_FORMAT), a missing one with 2
 * or 3.
 */
bool PlatFileOps_GetBinaryType(const char *path, uint32_t *type);
