/*
 * platAccessControl.h --
 *
 *    Windows access control in its own binary forms: SIDs, account-name
 *    lookup, access tokens, access-control lists, security descriptors
 *    and AccessCheck (the calls behind a security descriptor that a
 *    program builds for its objects, and behind an administrator test).
 *
 *    SIDs here are the bytes Windows uses (revision, sub-authority count,
 *    6-byte authority, 32-bit sub-authorities), so that sizes computed
 *    from GetLengthSid fit. Accounts map as platform/platSecurity.h says:
 *    a user "S-1-22-1-<uid>", a group "S-1-22-2-<gid>" (a local group:
 *    an alias), the built-in Administrators group "S-1-5-32-544".
 *
 *    A token holds a user and groups: the process's effective user, its
 *    groups, Everyone (S-1-1-0), Authenticated Users (S-1-5-11), Users
 *    (S-1-5-32-545) and, for an administrator (platform/platSecurity.h),
 *    Administrators. Nothing impersonates on this host, so a thread has
 *    no token of its own (1008).
 *
 *    Failures return false and leave the Windows error as the thread's
 *    last error.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   ERROR_NO_TOKEN = 1008,
   ERROR_REVISION_MISMATCH = 1306,
   ERROR_NO_IMPERSONATION_TOKEN = 1309,
   ERROR_INVALID_ACL = 1336,
   ERROR_INVALID_SID = 1337,
   ERROR_INVALID_SECURITY_DESCR = 1338,
   ERROR_ALLOTTED_SPACE_EXCEEDED = 1344,
};

enum {
   PLAT_SECURITY_MAX_SID_SIZE = 68,
   PLAT_SID_MAX_SUB_AUTHORITIES = 15,
   PLAT_ACL_REVISION = 2,
   PLAT_SECURITY_DESCRIPTOR_REVISION = 1,
};

/* SID_NAME_USE. */
enum {
   PLAT_SID_TYPE_USER = 1,
   PLAT_SID_TYPE_GROUP = 2,
   PLAT_SID_TYPE_DOMAIN = 3,
   PLAT_SID_TYPE_ALIAS = 4,
   PLAT_SID_TYPE_WELL_KNOWN_GROUP = 5,
};

/* Authorities of AllocateAndInitializeSid. */
extern const uint8_t PLAT_SECURITY_NT_AUTHORITY[6];     /* 5 */
extern const uint8_t PLAT_SECURITY_WORLD_AUTHORITY[6];  /* 1 */
enum : uint32_t {
   PLAT_SECURITY_BUILTIN_DOMAIN_RID = 32,
   PLAT_DOMAIN_ALIAS_RID_ADMINS = 544,
   PLAT_DOMAIN_ALIAS_RID_USERS = 545,
};

/* ---- SIDs ---- */

/* AllocateAndInitializeSid: a new SID (free with PlatAccess_FreeSid) of count (1-8) sub-authorities. */
bool PlatAccess_AllocateAndInitializeSid(const uint8_t authority[6], uint8_t count, uint32_t s0,
                                         uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                                         uint32_t s5, uint32_t s6, uint32_t s7, void **sid);
void PlatAccess_FreeSid(void *sid);
bool PlatAccess_IsValidSid(const void *sid);
uint32_t PlatAccess_GetLengthSid(const void *sid);
bool PlatAccess_EqualSid(const void *a, const void *b);
/* CopySid: false with 122 when size is too small. */
bool PlatAccess_CopySid(uint32_t size, void *destination, const void *source);
/*
 * CreateWellKnownSid for the well-known SIDs this host has: 1 Everyone
 * (S-1-1-0), 3 Creator Owner (S-1-3-0), 17 Authenticated Users
 * (S-1-5-11), 22 Local System (S-1-5-18), 23 Local Service (S-1-5-19),
 * 24 Network Service (S-1-5-20), 26 Administrators (S-1-5-32-544), 27
 * Users (S-1-5-32-545). The domain SID is ignored (none of these lies in
 * a domain). Other types give 87; a buffer smaller than *size gives 122
 * with *size set to the length needed.
 */
bool PlatAccess_CreateWellKnownSid(int type, const void *domainSid, void *sid, uint32_t *size);

/* ConvertSidToStringSidW as a new string; NULL with 1337 for a bad SID. */
char *PlatAccess_SidToString(const void *sid);

/*
 * LookupAccountNameW on this machine (system NULL or ""): a user or group
 * name of this host, or "Administrators" / "BUILTIN\Administrators".
 * *sidSize and *domainSize (bytes, with the terminator) are updated; a
 * buffer that is too small gives 122 with the sizes needed; an unknown
 * name 1332.
 */
bool PlatAccess_LookupAccountName(const char *system, const char *name, void *sid,
                                  uint32_t *sidSize, char *domain, uint32_t *domainSize,
                                  int *use);

/* ---- Tokens ---- */

typedef struct PlatToken PlatToken;

/* Token access rights and impersonation levels. */
enum : uint32_t {
   PLAT_TOKEN_DUPLICATE = 0x0002,
   PLAT_TOKEN_IMPERSONATE = 0x0004,
   PLAT_TOKEN_QUERY = 0x0008,
   PLAT_TOKEN_ADJUST_PRIVILEGES = 0x0020,
};
enum {
   PLAT_SECURITY_ANONYMOUS = 0,
   PLAT_SECURITY_IDENTIFICATION = 1,
   PLAT_SECURITY_IMPERSONATION = 2,
   PLAT_SECURITY_DELEGATION = 3,
};

/* OpenProcessToken. */
bool PlatAccess_OpenProcessToken(uint32_t access, PlatToken **token);

/* OpenThreadToken: always false with 1008 (no thread impersonates here). */
bool PlatAccess_OpenThreadToken(uint32_t access, bool openAsSelf, PlatToken **token);

/*
 * GetTokenInformation(TokenUser): the user's SID into buffer; *needed gets
 * its size. A missing or short buffer gives 122. Needs TOKEN_QUERY (else 5).
 */
bool PlatAccess_GetTokenUser(PlatToken *token, void *buffer, uint32_t size, uint32_t *needed);

/* DuplicateToken: an impersonation token of the given level. Needs TOKEN_DUPLICATE. */
bool PlatAccess_DuplicateToken(PlatToken *token, int level, PlatToken **duplicate);

/* CloseHandle of a token; false with 6 for NULL or a closed token. */
bool PlatAccess_CloseToken(PlatToken *token);

/*
 * LookupPrivilegeValue: the locally unique id of a privilege name ("Se...
 * Privilege"); false with 1313 for a name that is not a privilege.
 */
bool PlatAccess_LookupPrivilegeValue(const char *name, uint64_t *luid);

/*
 * AdjustTokenPrivileges enabling one privilege: needs
 * TOKEN_ADJUST_PRIVILEGES (else 5). A known one is enabled as
 * PlatAccess_AdjustTokenPrivileges enables it, and succeeds also where
 * that one would answer 1300.
 */
bool PlatAccess_EnablePrivilege(PlatToken *token, uint64_t luid);

/* TOKEN_PRIVILEGES: a count and that many (LUID, attributes) entries of 12 bytes. */
struct PlatLuidAndAttributes {
   uint32_t luidLow;
   int32_t luidHigh;
   uint32_t attributes;
};
struct PlatTokenPrivileges {
   uint32_t count;
   PlatLuidAndAttributes privileges[1];   /* count entries in the caller's buffer */
};
enum : uint32_t {
   PLAT_SE_PRIVILEGE_ENABLED = 0x2,
   ERROR_NOT_ALL_ASSIGNED = 1300,
};

/*
 * AdjustTokenPrivileges: enables (PLAT_SE_PRIVILEGE_ENABLED) or disables
 * each privilege of newState (disableAll: every privilege disabled,
 * newState not used). Needs TOKEN_ADJUST_PRIVILEGES (else 5). Tokens here
 * stand for the process, so the enabled set is the process's. An
 * administrator holds every privilege; for anyone else nothing is
 * enabled and the call succeeds with the last error 1300, as Windows
 * answers for privileges a token lacks (else the last error is 0). With
 * previousState (bufferLength bytes) the entries whose state changed are
 * written there with their old attributes; too small a buffer fails with
 * 122 and *returnLength the size needed, changing nothing. Privileges
 * have no effect beyond PlatAccess_IsPrivilegeEnabled.
 */
bool PlatAccess_AdjustTokenPrivileges(PlatToken *token, bool disableAll,
                                      const PlatTokenPrivileges *newState, uint32_t bufferLength,
                                      PlatTokenPrivileges *previousState, uint32_t *returnLength);

/* Whether the process has the privilege enabled (the calls that need one ask here). */
bool PlatAccess_IsPrivilegeEnabled(uint64_t luid);

/*
 * CheckTokenMembership: whether the token stands for sid (its user, one
 * of its groups or a group every token holds). A primary token is
 * accepted as well as an impersonation one (nothing impersonates here).
 */
bool PlatAccess_CheckTokenMembership(PlatToken *token, const void *sid, bool *isMember);

/* LogonUser's logon types and provider, and its failures. */
enum : uint32_t {
   PLAT_LOGON32_LOGON_INTERACTIVE = 2,
   PLAT_LOGON32_LOGON_NETWORK = 3,
   PLAT_LOGON32_LOGON_BATCH = 4,
   PLAT_LOGON32_PROVIDER_DEFAULT = 0,
   ERROR_LOGON_TYPE_NOT_GRANTED = 1385,
};

/* Full token access (TOKEN_ALL_ACCESS). */
enum : uint32_t {
   PLAT_TOKEN_ALL_ACCESS = 0xF01FF,
};

/*
 * LogonUser: checks user's password with the host's PAM (service
 * "pelqar": authentication, then account management) and gives a
 * primary token of the user with full access. The domain may be NULL,
 * "." or this machine's name; any other is 1326. Every logon type has
 * the same outcome here: a wrong password or an unknown user is 1326,
 * an account that account management refuses 1385, an unknown logon
 * type or provider 87.
 */
bool PlatAccess_LogonUser(const char *user, const char *domain, const char *password,
                          uint32_t logonType, uint32_t provider, PlatToken **token);

/*
 * DuplicateTokenEx: a primary (primary true) or impersonation token of
 * level with the given access. Needs TOKEN_DUPLICATE.
 */
bool PlatAccess_DuplicateTokenEx(PlatToken *token, uint32_t access, int level, bool primary,
                                 PlatToken **duplicate);

/* ---- Access-control lists and security descriptors ---- */

/* ACL header; the entries follow it in the same buffer. */
struct PlatAcl {
   uint8_t aclRevision;
   uint8_t sbz1;
   uint16_t aclSize;
   uint16_t aceCount;
   uint16_t sbz2;
};

enum : uint8_t {
   PLAT_ACCESS_ALLOWED_ACE_TYPE = 0,
   PLAT_ACCESS_DENIED_ACE_TYPE = 1,
};

/* InitializeAcl: size at least 8 (else 122), revision 2 (else 1306). */
bool PlatAccess_InitializeAcl(PlatAcl *acl, uint32_t size, uint32_t revision);

/*
 * AddAccessAllowedAce / AddAccessDeniedAce: appends an entry of 8 bytes
 * plus the SID's length; 1344 when the ACL has no room left.
 */
bool PlatAccess_AddAccessAllowedAce(PlatAcl *acl, uint32_t revision, uint32_t mask,
                                    const void *sid);
bool PlatAccess_AddAccessDeniedAce(PlatAcl *acl, uint32_t revision, uint32_t mask,
                                   const void *sid);

/*
 * IsValidAcl: revision 2, a size of at least its header, and every
 * entry whole inside it with a valid SID.
 */
bool PlatAccess_IsValidAcl(const PlatAcl *acl);

/* SetEntriesInAclW's explicit entries. */
enum {
   PLAT_TRUSTEE_IS_SID = 0,
   PLAT_TRUSTEE_IS_NAME = 1,
   PLAT_TRUSTEE_IS_UNKNOWN = 0,
   PLAT_TRUSTEE_IS_USER = 1,
   PLAT_TRUSTEE_IS_GROUP = 2,
   PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
   PLAT_NO_MULTIPLE_TRUSTEE = 0,
   PLAT_NOT_USED_ACCESS = 0,
   PLAT_GRANT_ACCESS = 1,
   PLAT_SET_ACCESS = 2,
   PLAT_DENY_ACCESS = 3,
   PLAT_REVOKE_ACCESS = 4,
};
enum : uint32_t { PLAT_NO_INHERITANCE = 0 };

struct PlatTrustee {
   PlatTrustee *multipleTrustee;   /* must be NULL */
   int multipleTrusteeOperation;   /* must be PLAT_NO_MULTIPLE_TRUSTEE */
   int trusteeForm;                /* PLAT_TRUSTEE_IS_SID or PLAT_TRUSTEE_IS_NAME */
   int trusteeType;                /* recorded, not checked */
   const void *name;               /* a SID, or an account name (UTF-8) */
};

struct PlatExplicitAccess {
   uint32_t accessPermissions;
   int accessMode;
   uint32_t inheritance;
   PlatTrustee trustee;
};

/*
 * SetEntriesInAclW: a new ACL (free with free()) holding oldAcl's entries
 * (oldAcl may be NULL) changed by the explicit entries in order: SET
 * replaces the trustee's entries with one allowing entry, GRANT adds an
 * allowing entry, DENY puts a denying entry before the allowing ones,
 * REVOKE removes the trustee's entries, NOT_USED does nothing. A name is
 * looked up as PlatAccess_LookupAccountName does (1332 unknown). Only
 * PLAT_NO_INHERITANCE and single trustees are taken (else 87). Returns
 * the Windows error (0 on success); the last error is left alone.
 */
uint32_t PlatAccess_SetEntriesInAcl(uint32_t count, const PlatExplicitAccess *entries,
                                    const PlatAcl *oldAcl, PlatAcl **newAcl);

/* GetAce, read as its parts; false with 87 past the last entry. */
bool PlatAccess_GetAce(const PlatAcl *acl, uint32_t index, uint8_t *type, uint32_t *mask,
                       const void **sid);

/* Control bits. */
enum : uint16_t {
   PLAT_SE_OWNER_DEFAULTED = 0x0001,
   PLAT_SE_GROUP_DEFAULTED = 0x0002,
   PLAT_SE_DACL_PRESENT = 0x0004,
   PLAT_SE_DACL_DEFAULTED = 0x0008,
   PLAT_SE_DACL_PROTECTED = 0x1000,
   PLAT_SE_SELF_RELATIVE = 0x8000,
};

/* SECURITY_DESCRIPTOR in its absolute form: the SIDs and ACLs are the caller's. */
struct PlatSecurityDescriptor {
   uint8_t revision;
   uint8_t sbz1;
   uint16_t control;
   void *owner;
   void *group;
   PlatAcl *sacl;
   PlatAcl *dacl;
};

bool PlatAccess_InitializeSecurityDescriptor(PlatSecurityDescriptor *sd, uint32_t revision);
bool PlatAccess_SetSecurityDescriptorDacl(PlatSecurityDescriptor *sd, bool present, PlatAcl *dacl,
                                          bool defaulted);
bool PlatAccess_SetSecurityDescriptorOwner(PlatSecurityDescriptor *sd, void *owner,
                                           bool defaulted);
bool PlatAccess_SetSecurityDescriptorGroup(PlatSecurityDescriptor *sd, void *group,
                                           bool defaulted);

/* SECURITY_INFORMATION bits. */
enum : uint32_t {
   PLAT_OWNER_SECURITY_INFORMATION = 0x1,
   PLAT_GROUP_SECURITY_INFORMATION = 0x2,
   PLAT_DACL_SECURITY_INFORMATION = 0x4,
   PLAT_SACL_SECURITY_INFORMATION = 0x8,
};

/* The file rights that the permission bits of a file stand for. */
enum : uint32_t {
   PLAT_FILE_GENERIC_READ = 0x00120089u,
   PLAT_FILE_GENERIC_WRITE = 0x00120116u,
   PLAT_FILE_GENERIC_EXECUTE = 0x001200A0u,
};

/*
 * GetFileSecurityW: the security of a file (path in either syntax of
 * platform/platPath.h; a link is followed) as a self-relative security
 * descriptor in Windows' binary form, holding what information asks
 * for: the owner (a user's SID, the Administrators group for a file of
 * root), the group (the file's group's SID) and a DACL made from the
 * permission bits: one allowing entry each for the owner, the group and
 * Everyone with PLAT_FILE_GENERIC_READ / WRITE / EXECUTE for r / w / x
 * (an entry without rights is left out). Named entries of a POSIX access
 * list are not shown. A SACL needs a privilege nobody holds here (1314).
 * *needed gets the size; a missing or short buffer gives 122. 2 or 3 when
 * the file does not exist.
 */
bool PlatAccess_GetFileSecurity(const char *path, uint32_t information, void *descriptor,
                                uint32_t length, uint32_t *needed);

/* GENERIC_MAPPING. */
struct PlatGenericMapping {
   uint32_t genericRead;
   uint32_t genericWrite;
   uint32_t genericExecute;
   uint32_t genericAll;
};

enum : uint32_t {
   PLAT_ACCESS_GENERIC_READ = 0x80000000u,
   PLAT_ACCESS_GENERIC_WRITE = 0x40000000u,
   PLAT_ACCESS_GENERIC_EXECUTE = 0x20000000u,
   PLAT_ACCESS_GENERIC_ALL = 0x10000000u,
};

/*
 * AccessCheck: whether the impersonation token is granted every right of
 * desired (generic rights mapped first) by the descriptor's DACL: the
 * entries are read in order, a denied entry for a right not yet granted
 * denies, and a descriptor without a DACL grants everything. The
 * descriptor must have an owner and a group (else 1338), the token must
 * be an impersonation token (else 1309). *granted gets the rights granted
 * (0 when denied) and *status the verdict.
 */
bool PlatAccess_AccessCheck(const PlatSecurityDescriptor *sd, PlatToken *token, uint32_t desired,
                            const PlatGenericMapping *mapping, uint32_t *granted, bool *status);
