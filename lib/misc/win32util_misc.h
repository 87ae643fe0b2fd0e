/*
 * win32util_misc.h --
 *
 *    Helpers built on the UTF-8 wrappers: robust long paths, the per-user
 *    data folder, short paths for narrow interfaces, pipe names and time
 *    texts. Every string returned is new (free() it); NULL on failure.
 */
#pragma once

#include <cstdint>

/*
 * The long form of a path with every component spelled as the file
 * system reports it (the drive letter upper-cased). A component that
 * does not exist keeps the caller's spelling. NULL when the path has a
 * drive letter without a separator after the colon, or is neither
 * absolute nor made absolute by Win32U_GetFullPathName.
 */
char *W32Util_RobustGetLongPath(const char *path);

/* The per-user application-data folder of the product ("<APPDATA>/Pelqar"), created when missing. */
char *W32Util_GetAppDataDir(void);

/*
 * The short form of a wide path (at most 260 characters) in the current
 * code page, for callers that must hand it to a narrow interface; NULL
 * when it does not exist, is too long or cannot be represented.
 */
char *W32Util_GetShortPathName(const char16_t *widePath);

/* "\\.\pipe\<name>" with the name's leading backslashes taken off; NULL when nothing is left. */
char *W32Util_PipeName(const char *name);

/*
 * The local date and/or time of a time in seconds since 1970 in the
 * user's default format: "<date> <time>", or the one asked for. NULL when
 * neither is asked for or the time cannot be converted.
 */
char *W32Util_FormatTime(int64_t time, bool withDate, bool withTime);

/*
 * A UTF-16 text (with its terminator) in codePage, as WideCharToMultiByte
 * gives it without flags; NULL when the system answers no size or the
 * conversion fails. Running out of memory stops the process.
 */
char *W32Util_WideToMultiByte(const char16_t *text, uint32_t codePage);

/* W32Util_WideToMultiByte in UTF-8 (code page 65001). */
char *W32Util_WideToUtf8(const char16_t *text);
