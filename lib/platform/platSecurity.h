/*
 * platSecurity.h --
 *
 *    Security and accounts: the SIDs of this host's users and of the
 *    built-in Administrators group, who counts as an administrator, and
 *    the facts of a directory that stand in for its owner and DACL
 *    (GetNamedSecurityInfoW) and for creating a directory that only its
 *    user and the administrators may use.
 *
 *    SIDs: a user is "S-1-22-1-<uid>", a group "S-1-22-2-<gid>", the
 *    Administrators group "S-1-5-32-544". A file owned by root is owned by
 *    the Administrators group, as files made by an elevated administrator
 *    are on Windows. An administrator is root or a member of the group
 *    named by PELQAR_ADMIN_GROUP (default "sudo"). docs/platform.md
 *    ("Security and accounts") records the mapping.
 *
 *    Failures return false / NULL and leave the Windows error as the
 *    thread's last error (2 or 3 missing, 5 access denied, 8 no memory,
 *    183 already exists, 1332 an account without a name).
 */
#pragma once

#include <cstdint>

typedef struct PlatSid PlatSid;

/* The SID of the process's (effective) user as a new SID. */
bool PlatSecurity_GetCurrentUserSid(PlatSid **sid);

/* The built-in Administrators group S-1-5-32-544 as a new SID. */
bool PlatSecurity_GetAdminGroupSid(PlatSid **sid);

/* A new copy (NULL for NULL, or when memory runs out). */
PlatSid *PlatSecurity_CopySid(const PlatSid *sid);
void PlatSecurity_FreeSid(PlatSid *sid);

bool PlatSecurity_EqualSid(const PlatSid *a, const PlatSid *b);

/* GetLengthSid: 8 bytes plus 4 per sub-authority. */
uint32_t PlatSecurity_GetSidLength(const PlatSid *sid);

/* "S-1-5-32-544" as a new string. */
char *PlatSecurity_SidToString(const PlatSid *sid);

/* The name of the administrators' group: PELQAR_ADMIN_GROUP, else "sudo" (new string). */
char *PlatSecurity_GetAdminGroupName(void);

/* The gid of the administrators' group; false when this host has no such group. */
bool PlatSecurity_GetAdminGroupId(uint32_t *gid);

/*
 * Whether a SID is an administrator: the Administrators group itself,
 * root, or a user who belongs to the administrators' group.
 */
bool PlatSecurity_IsAdministrator(const PlatSid *sid);

/* What the security of one file says; free with PlatSecurity_FreeFileSecurity. */
struct PlatFileSecurity {
   bool isDirectory;
   bool isReparsePoint;     /* a symbolic link (never followed) */
   PlatSid *owner;
   bool writableByOthers;   /* anyone but the owner may write: group or world write
                               permission, or an access list granting it */
};

/*
 * The security of the file a path names itself (a symbolic link is not
 * followed). False with 2 or 3 when it does not exist.
 */
bool PlatSecurity_GetFileSecurity(const char *path, PlatFileSecurity *info);
void PlatSecurity_FreeFileSecurity(PlatFileSecurity *info);

/*
 * Creates a directory that only its creator may use (mode 0700 whatever
 * the umask; administrators reach it through root). False with 183 when
 * the path exists, 3 when its parent does not.
 */
bool PlatSecurity_CreatePrivateDirectory(const char *path);
