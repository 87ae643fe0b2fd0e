/*
 * filePathUtil.h --
 *
 *    Path forms for comparison and for narrow interfaces, and a path
 *    builder that swaps a file's name or extension. Every string returned
 *    is new (free() it).
 */
#pragma once

/*
 * Whether the path begins with a drive letter, a colon and a separator,
 * or with two backslashes (a UNC path); paths shorter than 2 characters
 * never do.
 */
bool File_HasDriveOrUncPrefix(const char *path);

/*
 * The path in its long form (misc/win32util_misc.h), for comparing paths
 * that name the same file. A UNC path, or one on a network drive, is
 * copied as it is. NULL for NULL or "" (and when no long form can be had).
 */
char *File_GetComparablePath(const char *path);

/* File_GetComparablePath, case-folded. */
char *File_GetComparablePathFolded(const char *path);

/*
 * File_GetComparablePath in the ANSI code page, for narrow interfaces: a
 * new byte string; NULL on failure.
 */
char *File_GetComparablePathAnsi(const char *path);

/*
 * A new path from path with its file name replaced by name, or (name
 * NULL) its extension replaced by extension; with both, name gets the
 * extension. An absolute name stands alone. NULL, with the log line
 * "invalid use of function\n", when both are NULL.
 */
char *File_MakePathWithExtension(const char *path, const char *name, const char *extension);

/*
 * Whether the path is a full path: it begins with a separator (a UNC
 * path, or a host path beginning with '/'), or with a drive letter, a
 * colon and a separator.
 */
bool File_IsFullPath(const char *path);

/*
 * The 1-based position of the text's first character in the alphabet
 * (either case); -1 when it is no letter; 0 for NULL or "".
 */
int File_DriveLetterIndex(const char *text);

/*
 * element ";" list, without the first later element of list that equals
 * element (byte for byte) and its separator: a new text.
 */
char *File_PrependToPath(const char *list, const char *element);

/*
 * Looks for name: itself when it is a full path, else in currentDir;
 * then its base name in each element of the ";"-separated searchPath (a
 * full-path element as it is, "." as currentDir, any other below
 * currentDir). True when found; *fullPath (optional) gets the full path
 * of what was found, and the result is false when that cannot be made.
 */
bool File_FindFileInPath(const char *name, const char *searchPath, const char *currentDir,
                         char **fullPath);

/*
 * path with its extension replaced by newExtension (given with its dot,
 * ".pqsd"). With count 0 any extension is replaced; else only one of the
 * count extensions that follow (also with their dots); another is kept
 * and the new one appended. A new text.
 */
char *File_ReplaceExtension(const char *path, const char *newExtension, int count, ...);

/*
 * Whether two paths name the same file: equal texts, or two existing
 * files (or directories) with the same volume and file index.
 */
bool File_IsSameFile(const char *path1, const char *path2);
