/*
 * w32utilKiosk.h --
 *
 *    Further Windows helpers of the kiosk player: more product
 *    directories, the default folder for virtual machines, registry
 *    DWORDs with classified results, transfers with a time-out, text
 *    conversion to UTF-16, a security descriptor for the product's user
 *    group and the CD-ROM autorun setting. Strings returned are new
 *    (free() them).
 */
#pragma once

#include <cstdint>

#include "platform/platAccessControl.h"
#include "platform/platRegistry.h"

/* W32Util_GetInstallPath of the value "InstallPath64": "" when missing, never NULL. */
char *W32Util_GetInstallPath64(void);

/* W32Util_GetInstallPath64 with relativePath appended as it is. Never NULL. */
char *W32Util_GetInstallPath64With(const char *relativePath);

/* The per-user local application-data folder joined with "Pelqar"; NULL without one. */
char *W32Util_GetLocalAppDataPath(void);

/* W32Util_GetLocalAppDataPath joined with relativePath (File_PathJoinSep). */
char *W32Util_GetLocalAppDataPathWith(const char *relativePath);

/* W32Util_GetAppDataPath joined with name (the directory alone for NULL). */
char *W32Util_GetAppDataPathJoin(const char *name);

/*
 * The user's documents folder; the per-user application-data folder when
 * there is none, the install directory when there is neither (logged).
 */
char *W32Util_GetMyDocumentsPath(void);

/*
 * A copy of preferred when it is not empty; else the documents folder
 * joined with "Virtual Machines" (Windows after version 5) or "My Virtual
 * Machines" (version 5 and older).
 */
char *W32Util_GetDefaultVMDirectory(const char *preferred);

/* The product's key under HKEY_LOCAL_MACHINE opened with access; NULL when it cannot be. */
HKEY W32Util_OpenProductKey(uint32_t access);

/* Results of the DWORD accessors. */
enum {
   W32UTIL_REG_OK = 0,
   W32UTIL_REG_FAILED = 1,
   W32UTIL_REG_ACCESS_DENIED = 2,
   W32UTIL_REG_NOT_FOUND = 3,
   W32UTIL_REG_WRONG_SIZE = 4,
};

/* Reads the DWORD valueName of subKey under root into *value. */
int W32UtilGetRegDWORD(const char *subKey, HKEY root, const char *valueName, uint32_t *value);

/* Writes a REG_DWORD valueName under root's subKey, creating the key when missing. */
int W32UtilSetRegDWORD(HKEY root, const char *valueName, uint32_t value, const char *subKey);

/*
 * ReadFile / WriteFile on handle (a descriptor of this host, see
 * platform/platIoTimeout.h) with a time-out in milliseconds; false with
 * the last error (258 after a time-out) on failure.
 */
bool W32Util_ReadFileTimeout(int handle, uint32_t *transferred, uint32_t length, void *buffer,
                             uint32_t timeoutMs);
bool W32Util_WriteFileTimeout(int handle, uint32_t *transferred, uint32_t length,
                              const void *buffer, uint32_t timeoutMs);

/* A text of a code page (UTF-8 for the second) as a new UTF-16 string; NULL on failure. */
char16_t *W32Util_MultiByteToWide(uint32_t codePage, const char *text);
char16_t *W32Util_Utf8ToWide(const char *text);

/*
 * Fills sd with a DACL that grants mask to the product's user group
 * ("__pelqar__"), the Administrators group and, with includeUser, the
 * process's user. *acl gets the ACL, which the caller frees (free()) once
 * sd is no longer used; NULL on failure. errorText (optional) gets a new
 * text saying what failed.
 */
bool W32Util_MakeGroupSecurityDescriptor(PlatSecurityDescriptor *sd, uint32_t mask,
                                         bool includeUser, PlatAcl **acl, char **errorText);

/* CD-ROM autorun states. */
enum {
   W32UTIL_AUTORUN_CUSTOM = 0,
   W32UTIL_AUTORUN_ENABLED = 1,
   W32UTIL_AUTORUN_DISABLED = 2,
};

/* The autorun state; false when a registry read fails. */
bool W32Util_GetCdromAutorunState(int *state);

/* Sets the autorun state (custom changes nothing); false when a registry access fails. */
bool W32Util_SetCdromAutorunState(int state);
