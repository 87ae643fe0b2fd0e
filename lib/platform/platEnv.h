/*
 * platEnv.h --
 *
 *    The process environment, in UTF-8.
 */
#pragma once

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
