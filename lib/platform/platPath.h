/*
 * platPath.h --
 *
 *    The one mapping of Windows path rules onto this host's paths.
 *
 *    Text in Windows syntax keeps its meaning: a drive-letter path "X:\a"
 *    names $PELQAR_ROOT/drives/x/a, a UNC path "\\server\share\a" names
 *    $PELQAR_ROOT/unc/server/share/a, the long-path prefix "\\?\" (and
 *    "\\?\UNC\") is taken off before mapping. Every other path is a path of
 *    this host; '\' and '/' both separate components and the host form
 *    uses '/'. The run-time library's 260-unit rule is checked here too.
 *    docs/platform.md ("Paths") records the whole mapping.
 *
 *    The find calls stand in for FindFirstFileW and its kin: names are
 *    matched as the Windows file system matches them (case-insensitively,
 *    '*' and '?' wildcards in the last component) and reported in a wide
 *    record with the name as it is spelled on disk.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   PLATPATH_MAX_PATH = 260,
};

/* File attributes of the find record. */
enum : uint32_t {
   PLAT_FILE_ATTRIBUTE_READONLY = 0x1,
   PLAT_FILE_ATTRIBUTE_HIDDEN = 0x2,
   PLAT_FILE_ATTRIBUTE_DIRECTORY = 0x10,
   PLAT_FILE_ATTRIBUTE_ARCHIVE = 0x20,
   PLAT_FILE_ATTRIBUTE_NORMAL = 0x80,
};

/*
 * One entry found, as FindFirstFileW reports it. Times are FILETIMEs
 * (100 ns units since 1601-01-01 UTC). This host has no 8.3 names, so
 * alternateFileName is always empty.
 */
struct PlatFindData {
   uint32_t attributes;
   uint64_t creationTime;
   uint64_t lastAccessTime;
   uint64_t lastWriteTime;
   uint64_t fileSize;
   char16_t fileName[PLATPATH_MAX_PATH];
   char16_t alternateFileName[14];
};

typedef struct PlatFind PlatFind;

/* Number of UTF-16 units of a UTF-8 text (an invalid byte counts as one). */
size_t PlatPath_Utf16Length(const char *utf8);

/*
 * Converts UTF-8 text to UTF-16 into out (capacity units, NUL included).
 * Invalid bytes become U+FFFD. Returns the units written without the NUL,
 * or the units needed (without the NUL) when they do not fit, in which
 * case out holds a NUL-terminated prefix (when capacity > 0).
 */
size_t PlatPath_Utf8ToUtf16(const char *utf8, size_t length, char16_t *out, size_t capacity);

/* Whether path begins with the long-path prefix "\\?\". */
bool PlatPath_HasLongPrefix(const char *path);

/*
 * The run-time library's long-path rule: true when path may be passed on
 * (NULL, the "\\?\" prefix, or at most 260 UTF-16 units); otherwise false
 * with the CRT errno CRT_ENAMETOOLONG (38) and the last error
 * ERROR_FILENAME_EXCED_RANGE (206).
 */
bool PlatPath_CheckRuntimeLength(const char *path);

/*
 * The host path a path stands for, as a new string; NULL with
 * ERROR_INVALID_NAME for a device path ("\\.\...") or an empty path.
 * A physical drive "\\.\PhysicalDriveN" is the image file
 * $PELQAR_ROOT/devices/PhysicalDriveN that stands in for it.
 */
char *PlatPath_ToHost(const char *path);

/* Whether path is "\\.\PhysicalDriveN" (exact case, N decimal, 1 to 4 digits), and N. */
bool PlatPath_IsPhysicalDrive(const char *path, unsigned *number);

/*
 * GetFullPathNameW: the absolute, normalised form of a path as a new
 * string ("." and ".." resolved, repeated separators collapsed, a final
 * separator kept). Windows-syntax paths stay in Windows syntax with '\';
 * host paths are made absolute against the current directory and use '/'.
 * Paths with the "\\?\" prefix are returned as they are. NULL with a last
 * error on failure.
 */
char *PlatPath_GetFullPathName(const char *path);

/*
 * SetCurrentDirectoryW: the process's current directory (one for the
 * process; the host keeps none per drive). False with 2 or 3 when the
 * directory does not exist, 267 when the path is not a directory.
 */
bool PlatPath_SetCurrentDirectory(const char *path);

/* GetCurrentDirectoryW: the process's current directory as a new string; NULL with the error. */
char *PlatPath_GetCurrentDirectory(void);

/*
 * GetLongPathNameW / GetShortPathNameW: this host has no short names, so
 * both return a copy of the path when it exists; NULL with
 * ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it does not.
 */
char *PlatPath_GetLongPathName(const char *path);

/*
 * GetWindowsDirectoryW / GetSystemDirectoryW: "C:\Windows" and
 * "C:\Windows\System32", drive-form paths of the machine's drive C (under
 * the root, so they name $PELQAR_ROOT/drives/c/Windows...), whether or not
 * those directories exist. New strings.
 */
char *PlatPath_GetWindowsDirectory(void);
char *PlatPath_GetSystemDirectory(void);

/* CreateDirectoryW: false with 183 when it exists, 3 when a parent is missing. */
bool PlatPath_CreateDirectory(const char *path);

/*
 * FindFirstFileW: the first entry matching the pattern, or NULL with
 * ERROR_FILE_NOT_FOUND (no match) or ERROR_PATH_NOT_FOUND (no directory).
 * An exact spelling wins over a case-insensitive match.
 */
PlatFind *PlatPath_FindFirst(const char *pattern, PlatFindData *data);

/* FindNextFileW: false with ERROR_NO_MORE_FILES at the end. */
bool PlatPath_FindNext(PlatFind *find, PlatFindData *data);

/* FindClose; false with ERROR_INVALID_HANDLE for NULL. */
bool PlatPath_FindClose(PlatFind *find);
