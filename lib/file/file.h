/*
 * file.h --
 *
 *    Paths, directories and file attributes in UTF-8. Path text follows
 *    the Windows rules: '\' and '/' both separate components; a path's
 *    volume is its drive ("C:") or its UNC share ("\\server\share"). Host
 *    paths ("/tmp/x") have no volume. Functions that return text return a
 *    new string, freed by the caller with free().
 *
 *    The operations that touch the file system go through the retrying
 *    wrappers of file/fileInt.h: without a wait they make one attempt, and
 *    they leave the Windows error as the thread's last error.
 */
#pragma once

#include <cstdint>

/* The attributes of a path (FileAttributesRetry). Times are FILETIMEs. */
struct FileAttrRecord {
   uint64_t lastAccessTime;
   uint64_t creationTime;
   uint64_t lastWriteTime;
   uint64_t size;
   uint32_t type;      /* FILE_TYPE_DIRECTORY or FILE_TYPE_REGULAR */
   uint32_t mode;      /* 0777 / 0555 for a directory, 0666 / 0444 for a file */
   uint64_t reserved;  /* always 0 */
};

enum {
   FILE_TYPE_REGULAR = 0,
   FILE_TYPE_DIRECTORY = 1,
};

/*
 * The errno-style number of a Win32 error (0, 2, 5, 9, 12, 13, 14, 16, 17,
 * 20, 22, 24, 28, 30, 38, 40, 41; anything unknown is 5 and logged with
 * functionName). Sets the Win32 error again as the last error.
 */
int File_MapWin32Error(const char *functionName, uint32_t win32Error);

/* The absolute path of path (NULL: the current directory); NULL on failure. */
char *File_FullPath(const char *path);

/*
 * Whether the path lies on a remote volume: a network path, or a volume
 * the platform reports as a remote drive. Physical drives and NULL: false.
 */
bool File_IsRemote(const char *path);

/* The size of the file at path (File_GetSizeEx), -1 for NULL or a failure. */
int64_t File_GetSizeByName(const char *path);

/* The size of the directory-search entry of path, -1 for NULL or a failed search. */
int64_t File_GetSizeBySearch(const char *path);

/*
 * The current directory of the drive named by the path's first letter
 * (none: the process's): the process's when it lies on that drive, else
 * the drive's root ("X:"). A new string, NULL (logged) on failure.
 */
char *File_GetDriveCwd(const char *path);

/*
 * The attribute query's mode word of path, with 0x40 added when the
 * execute access check fails; false when the attributes cannot be read.
 */
bool File_GetAttributeMode(const char *path, uint32_t *mode);

/* Whether the path exists (FileIO_CheckAccess for existence). */
bool File_PathExists(const char *path);

/* 0, or -1 with the last error set; a missing file counts as success. */
int File_DeletePath(const char *path);

bool File_IsDir(const char *path);

/*
 * Commits the entries of path's directory (a file created, renamed or
 * removed there) to disk; false when the directory cannot be opened or
 * synced, with errno set.
 */
bool File_SyncDirectoryOf(const char *path);

/*
 * The creation, last-access and last-write FILETIMEs of a file or a
 * directory; the attribute-change time is -1 (the system keeps none).
 * False (logged) when the path cannot be opened or its times read.
 */
bool File_GetTimes(const char *path, int64_t *creation, int64_t *lastAccess, int64_t *lastWrite,
                   int64_t *attrChange);

/*
 * Sets the times that are above 0 and leaves the others; the
 * attribute-change time is ignored. False (logged) on any failure.
 */
bool File_SetTimes(const char *path, int64_t creation, int64_t lastAccess, int64_t lastWrite,
                   int64_t attrChange);

/* Whether the path opens as a character device. */
bool File_IsCharacterDevice(const char *path);

/* True when the directory was created by this call. */
bool File_MakeDirectory(const char *path);

/* True when the directory was created or already is one. */
bool File_EnsureDirectory(const char *path);

/*
 * Creates every missing directory of path. True when the path is a
 * directory afterwards; NULL or "" is true. A component that exists as a
 * plain file gives false.
 */
bool File_CreateDirHierarchy(const char *path);

/*
 * The names in a directory without "." and "..": the count, or -1. With
 * names non-NULL, *names gets a NULL-terminated array of new strings;
 * the caller frees every name and the array.
 */
int File_ListDir(const char *dir, char ***names);

/*
 * Splits path into volume, directory (with its separators) and base name;
 * each out is optional and receives a new string, empty when absent.
 * "\\server\share\dir\file.txt" gives "\\server\share", "\dir\" and
 * "file.txt".
 */
void File_SplitVolumeDirBase(const char *path, char **volume, char **dir, char **base);

/*
 * Splits path into directory (volume and directory without trailing
 * separators, a lone separator becoming "") and base name; each out is
 * optional and receives a new string.
 */
void File_SplitDirBase(const char *path, char **dir, char **base);

/*
 * dir and name joined by one separator: '\' when dir is written in
 * Windows syntax (a drive, or a '\' in it), else '/'; none is added when
 * dir already ends with a separator.
 */
char *File_PathJoinSep(const char *dir, const char *name);

/*
 * The temporary directory: with usePref the preference "tmpDirectory"
 * first, then the system's temporary path, then "Temp" under the user's
 * local application data; the first that the user may write wins. NULL
 * (logged) when none does.
 */
char *File_GetTmpDir(bool usePref);

/* FILE_GENERIC_WRITE: the access mask of a check for writing. */
enum : uint32_t { FILE_GENERIC_WRITE_ACCESS = 0x120116 };

/*
 * Whether the existing file at path can be opened with the access mask
 * (FILE_GENERIC_WRITE_ACCESS and its kin): it is opened and closed again,
 * and an open that fails only with a sharing violation counts as allowed.
 * token (a PlatToken) names another user to check for: the file's owner,
 * group and access list are checked against it first, and access it
 * grants answers true at once; NULL or FILE_NO_TOKEN checks only by the
 * open.
 */
#define FILE_NO_TOKEN ((void *)(intptr_t)-1)
bool File_IsAccessAllowed(const char *path, uint32_t accessMask, void *token);
