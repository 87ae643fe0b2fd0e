/*
 * platEnv.h --
 *
 *    The process environment, in UTF-8.
 */
#pragma once

#include <cstdint>

/*
 * The value of a variable as a new string (free with free()), or NULL when
 * it is not set (last error ERROR_ENVVAR_NOT_FOUND). The machine variables
 * every Windows machine sets answer when the environment lacks them (their
 * names in any case): "SystemDrive" "C:", "SystemRoot" and "windir"
 * "C:\Windows", "ProgramData" and "ALLUSERSPROFILE" the machine-wide
 * application-data folder (CSIDL_COMMON_APPDATA of platShellFolder.h),
 * "TEMP" and "TMP" the user's temporary directory (TMPDIR, else "/tmp").
 */
char *PlatEnv_Get(const char *name);

/* Sets (value non-NULL) or removes (value NULL) a variable. */
bool PlatEnv_Set(const char *name, const char *value);

/*
 * ExpandEnvironmentStringsW: src with each "%NAME%" replaced by the
 * variable's value (PlatEnv_Get, so the machine variables too); a name
 * that is not set, and a '%' without a closing one, stay as written.
 * Returns the units of the expansion with its NUL; the text is written
 * only when that fits size units (dst may then be NULL with size 0).
 * 0 with 87 for a NULL src.
 */
uint32_t PlatEnv_ExpandStrings(const char16_t *src, char16_t *dst, uint32_t size);
