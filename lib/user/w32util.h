/*
 * w32util.h --
 *
 *    Where the product is installed and keeps its shared data, who the
 *    current user is, and directories that only the user and the
 *    administrators may use (platform/platSecurity.h says what "safe"
 *    means on this host). Paths are UTF-8; strings returned are new
 *    (free() them).
 */
#pragma once

#include "platform/platAccessControl.h"
#include "platform/platProcess.h"
#include "platform/platSecurity.h"

/*
 * The install directory from the product's registry key ("InstallPath"),
 * ending with a separator ('\' is added unless it ends with '/' or '\');
 * "" when the product is not installed. Never NULL.
 */
char *W32Util_GetInstallPath(void);

/*
 * The install directory with relativePath appended as it is; the install
 * directory alone when relativePath is NULL or the product is not
 * installed. Never NULL.
 */
char *W32Util_GetInstallPathWith(const char *relativePath);

/*
 * The maker's shared application-data directory, "<AppDataPath or the
 * all-users application-data folder>/Pelqar", created when missing;
 * NULL on failure.
 */
char *W32Util_GetAppDataPath(void);

/*
 * W32Util_GetAppDataPath joined with relativePath ('\\' separators read
 * as this host's '/'); NULL when the directory cannot be had.
 */
char *W32Util_GetAppDataFilePath(const char *relativePath);

/*
 * W32Util_GetAppDataPath joined with the product name (created when
 * missing), then with relativePath when given; NULL on failure.
 */
char *W32Util_GetProductAppDataDir(const char *relativePath);

/* The per-user application-data directory of the maker joined with relativePath. */
char *W32Util_GetAppDataPathWith(const char *relativePath);

/* A new copy of the current user's SID (free with PlatSecurity_FreeSid). */
bool W32Util_GetCurrentUserSid(PlatSid **sid);

/* A new copy of the SID of the built-in Administrators group. */
bool W32Util_GetLocalAdminGroupSid(PlatSid **sid);

/*
 * Whether path is a safe directory: it exists, is a directory and no
 * link, belongs to the user or the administrators, and nobody else may
 * write it. The first check that fails is logged.
 */
bool W32Util_IsDirectorySafe(const char *path);

/* Creates a new safe directory; false when it exists or cannot be made. */
bool W32Util_MakeSafeDirectory(const char *path);

/* Whether the file system of the path's volume keeps access lists. */
bool W32Util_DoesVolumeSupportAcls(const char *path);

/*
 * One command line for a NULL-terminated vector of arguments: an argument
 * with a blank, a tab, a line feed, a vertical tab or a quote, or an
 * empty one, is quoted (backslashes doubled before a quote and before
 * the closing quote, a quote escaped); each argument is followed by one
 * blank. A new string (free()); a vector survives the platform's split of
 * the line back into arguments.
 */
char *W32Util_ArgvToCommandLine(const char *const *argv);

/*
 * Win32U_CreateProcess with the command line built from a NULL-terminated
 * argument vector (W32Util_ArgvToCommandLine); the other arguments are
 * passed on as they are. The child sees the vector.
 */
bool W32Util_CreateProcessWithArgv(const char *application, const char *const *argv,
                                   const void *processAttributes, const void *threadAttributes,
                                   bool inheritHandles, uint32_t creationFlags,
                                   const void *environment, const char *currentDirectory,
                                   const PlatStartupInfo *startup, PlatProcessInformation *info);

/*
 * Initialises descriptor (revision 1) with *acl set to NULL. Without a
 * SID the descriptor has no DACL, so an object made with it gets its
 * creator's default protection. With a SID, *acl becomes a new ACL (the
 * caller frees it with free()) of one entry granting GENERIC_ALL to the
 * SID, set as the descriptor's DACL. False (*acl NULL) on any failure.
 */
bool W32Util_MakeSecurityDescriptor(PlatSecurityDescriptor *descriptor, const void *sid,
                                    PlatAcl **acl);

/*
 * W32Util_MakeSecurityDescriptor for the SID of a local account (NULL: no
 * SID); false when the account is not found.
 */
bool W32Util_MakeSecurityDescriptorForAccount(PlatSecurityDescriptor *descriptor,
                                              const char *account, PlatAcl **acl);

/*
 * A well-known SID (PlatAccess_CreateWellKnownSid's types) through the
 * system library's CreateWellKnownSid, bound on first use: a new
 * 68-byte SID in *sid that the caller frees with free(). False (logged,
 * *sid NULL) when the call cannot be bound or fails.
 */
bool W32Util_CreateWellKnownSid(int type, const void *domainSid, void **sid);

/*
 * Whether the host's feature-staging library reports the composition
 * feature on: false before Windows 6.1 and whenever the library or its
 * query is missing (always, on this host).
 */
bool W32Util_QueryFeatureFlag(void);
