/*
 * platSecurity.cpp --
 *
 *    SIDs over this host's user and group ids, the administrators, and
 *    the ownership and write permissions of files read with lstat.
 */
#include "platform/platSecurity.h"

#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platPath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Builds security identifiers as heap values with two sub-authorities and answers questions about
// them from the host's account database and file status. A user is authority 22 with 1 and the
// uid, a group authority 22 with 2 and the gid, and the administrators authority 5 with 32 and
// 544. File owners and the current user come out as such values, which the administrator check
// takes apart again by these same numbers. Callers own each identifier they receive and release it
// with PlatSecurity_FreeSid.
enum {
   PLATSID_MAX_SUB = 8,
   PLATSID_AUTHORITY_NT = 5,
   PLATSID_AUTHORITY_UNIX = 22,    /* Unix users (1) and groups (2) */
   PLATSID_UNIX_USER = 1,
   PLATSID_UNIX_GROUP = 2,
   PLATSID_BUILTIN_DOMAIN = 32,
   PLATSID_ALIAS_ADMINS = 544,
};

static const char platSecurityDefaultAdminGroup[] = "sudo";

// Holds no pointers, so a plain structure copy is a full copy and one free releases it. Entries of
// sub from subCount on carry no meaning.
struct PlatSid {
   uint8_t revision;
   uint8_t subCount;
   uint64_t authority;
   uint32_t sub[PLATSID_MAX_SUB];
};

static PlatSid *
PlatSidMake(uint64_t authority, uint32_t first, uint32_t second)
{
   PlatSid *sid = (PlatSid *)calloc(1, sizeof *sid);
   if (sid == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   // calloc has zeroed the unused sub entries, so only the two in use need filling.
   sid->revision = 1;
   sid->subCount = 2;
   sid->authority = authority;
   sid->sub[0] = first;
   sid->sub[1] = second;
   return sid;
}

/* The SID that owns what uid owns: root's files belong to the Administrators group. */
static PlatSid *
PlatSidOfOwner(uid_t uid)
{
   // Root's files go to the Administrators identifier, while uid 1000 gives S-1-22-1-1000.
   if (uid == 0) {
      return PlatSidMake(PLATSID_AUTHORITY_NT, PLATSID_BUILTIN_DOMAIN, PLATSID_ALIAS_ADMINS);
   }
   return PlatSidMake(PLATSID_AUTHORITY_UNIX, PLATSID_UNIX_USER, (uint32_t)uid);
}

// Uses the effective uid with no special case for root: root gets S-1-22-1-0 here, yet a file of
// root's is owned by S-1-5-32-544. The two do not compare equal, but PlatSecurity_IsAdministrator
// accepts both.
bool
PlatSecurity_GetCurrentUserSid(PlatSid **sid)
{
   *sid = PlatSidMake(PLATSID_AUTHORITY_UNIX, PLATSID_UNIX_USER, (uint32_t)geteuid());
   return *sid != nullptr;
}

bool
PlatSecurity_GetAdminGroupSid(PlatSid **sid)
{
   *sid = PlatSidMake(PLATSID_AUTHORITY_NT, PLATSID_BUILTIN_DOMAIN, PLATSID_ALIAS_ADMINS);
   return *sid != nullptr;
}

PlatSid *
PlatSecurity_CopySid(const PlatSid *sid)
{
   if (sid == nullptr) {
      return nullptr;
   }
   PlatSid *copy = (PlatSid *)malloc(sizeof *copy);
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   *copy = *sid;
   return copy;
}

void
PlatSecurity_FreeSid(PlatSid *sid)
{
   free(sid);
}

// A null on either side is unequal, even null against null. The counts are compared before memcmp
// runs, so its length holds for both arrays.
bool
PlatSecurity_EqualSid(const PlatSid *a, const PlatSid *b)
{
   if (a == nullptr || b == nullptr) {
      return false;
   }
   return a->revision == b->revision && a->subCount == b->subCount &&
          a->authority == b->authority &&
          memcmp(a->sub, b->sub, a->subCount * sizeof a->sub[0]) == 0;
}

uint32_t
PlatSecurity_GetSidLength(const PlatSid *sid)
{
   return sid != nullptr ? 8u + 4u * sid->subCount : 0u;
}

char *
PlatSecurity_SidToString(const PlatSid *sid)
{
   if (sid == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   // 128 bytes. The longest prefix takes 26 characters and eight sub-authorities at most 11 each
   // with their dash, so 114 plus the terminator fit.
   char buf[16 + 11 * PLATSID_MAX_SUB + 24];
   int n = snprintf(buf, sizeof buf, "S-%u-%llu", sid->revision,
                    (unsigned long long)sid->authority);
   for (int i = 0; i < sid->subCount && n > 0 && (size_t)n < sizeof buf; i++) {
      n += snprintf(buf + n, sizeof buf - (size_t)n, "-%u", sid->sub[i]);
   }
   char *text = strdup(buf);
   if (text == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return text;
}

// An empty variable counts as unset. The caller frees the result in either case, which is why the
// default is duplicated rather than returned directly.
char *
PlatSecurity_GetAdminGroupName(void)
{
   char *name = PlatEnv_Get("PELQAR_ADMIN_GROUP");
   if (name != nullptr && name[0] != '\0') {
      return name;
   }
   free(name);
   name = strdup(platSecurityDefaultAdminGroup);
   if (name == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return name;
}

/* The gid of the administrators' group; false when no such group exists. */
static bool
PlatSecurityAdminGid(gid_t *gid)
{
   char *name = PlatSecurity_GetAdminGroupName();
   if (name == nullptr) {
      return false;
   }
   long size = sysconf(_SC_GETGR_R_SIZE_MAX);
   // sysconf gives -1 when it knows no limit, and its value is only a suggestion, so the buffer
   // starts at 16384 bytes then and doubles below for as long as the lookup reports ERANGE.
   std::vector<char> buf(size > 0 ? (size_t)size : 16384);
   struct group gr, *result = nullptr;
   int rc;
   while ((rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &result)) == ERANGE) {
      buf.resize(buf.size() * 2);
   }
   free(name);
   // A return code of 0 with a null result means that the lookup worked but found no such group.
   if (rc != 0 || result == nullptr) {
      return false;
   }
   *gid = gr.gr_gid;
   return true;
}

bool
PlatSecurity_GetAdminGroupId(uint32_t *gid)
{
   gid_t found;
   // The null test comes first, and *gid is left untouched on failure.
   if (gid == nullptr || !PlatSecurityAdminGid(&found)) {
      return false;
   }
   *gid = (uint32_t)found;
   return true;
}

/* Whether the user uid belongs to group gid (as primary or supplementary group). */
static bool
PlatSecurityUserInGroup(uid_t uid, gid_t gid)
{
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   std::vector<char> buf(size > 0 ? (size_t)size : 16384);
   struct passwd pw, *result = nullptr;
   int rc;
   while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result)) == ERANGE) {
      buf.resize(buf.size() * 2);
   }
   if (rc != 0 || result == nullptr) {
      return false;
   }
   // The primary group is recorded in the passwd entry, so a match here saves reading the whole
   // group list.
   if (pw.pw_gid == gid) {
      return true;
   }
   int count = 32;
   std::vector<gid_t> groups((size_t)count);
   // When the array is too small, getgrouplist fails and stores the needed number in count. For 40
   // groups the first call with 32 fails, the array grows to 72, and the second call succeeds and
   // sets count to 40.
   while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize((size_t)count + 32);
      count = (int)groups.size();
   }
   for (int i = 0; i < count; i++) {
      if (groups[(size_t)i] == gid) {
         return true;
      }
   }
   return false;
}

// The built-in group is recognised without any lookup. A Unix group must be the configured group
// itself, and a Unix user must be root or a member of it. Other identifiers are refused.
bool
PlatSecurity_IsAdministrator(const PlatSid *sid)
{
   if (sid == nullptr) {
      return false;
   }
   if (sid->subCount == 2 && sid->authority == PLATSID_AUTHORITY_NT &&
       sid->sub[0] == PLATSID_BUILTIN_DOMAIN && sid->sub[1] == PLATSID_ALIAS_ADMINS) {
      return true;
   }
   if (sid->subCount != 2 || sid->authority != PLATSID_AUTHORITY_UNIX) {
      return false;
   }
   gid_t adminGid;
   // A missing group is not an early failure, since root must still pass. adminGid is set only
   // when haveGroup is true, so each use below tests haveGroup first.
   bool haveGroup = PlatSecurityAdminGid(&adminGid);
   if (sid->sub[0] == PLATSID_UNIX_GROUP) {
      return haveGroup && sid->sub[1] == (uint32_t)adminGid;
   }
   if (sid->sub[0] != PLATSID_UNIX_USER) {
      return false;
   }
   uid_t uid = (uid_t)sid->sub[1];
   return uid == 0 || (haveGroup && PlatSecurityUserInGroup(uid, adminGid));
}

bool
PlatSecurity_GetFileSecurity(const char *path, PlatFileSecurity *info)
{
   // Clearing first leaves owner null on each failure path, so PlatSecurity_FreeFileSecurity may
   // be called after a failure too.
   memset(info, 0, sizeof *info);
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return false;
   }
   struct stat st;
   int rc = lstat(host, &st);
   // Saved before free, which may change errno.
   int savedErrno = errno;
   free(host);
   if (rc != 0) {
      // ENOTDIR means that a parent in the path is not a directory, as in "file/below", and is
      // reported as a missing path (3).
      PlatError_SetLast(savedErrno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                              : PlatError_FromErrno(savedErrno));
      return false;
   }
   info->owner = PlatSidOfOwner(st.st_uid);
   if (info->owner == nullptr) {
      return false;
   }
   info->isDirectory = S_ISDIR(st.st_mode);
   // On Linux a link's own mode reads 0777, so writableByOthers comes out true for a link whatever
   // its target allows.
   info->isReparsePoint = S_ISLNK(st.st_mode);
   /* With an access list the group bits are its mask: any grant of write shows there. */
   info->writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
   return true;
}

void
PlatSecurity_FreeFileSecurity(PlatFileSecurity *info)
{
   PlatSecurity_FreeSid(info->owner);
   // Makes a second call on the same structure harmless.
   info->owner = nullptr;
}

bool
PlatSecurity_CreatePrivateDirectory(const char *path)
{
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return false;
   }
   // The umask can only remove bits, so the directory is never open wider than 0700 before chmod
   // runs. If the path already exists mkdir fails, chmod is skipped, and the existing directory
   // keeps its mode.
   bool ok = mkdir(host, 0700) == 0;
   int savedErrno = errno;
   if (ok) {
      /* The umask may have taken bits away; the owner needs all three. */
      ok = chmod(host, 0700) == 0;
      savedErrno = errno;
   }
   free(host);
   if (!ok) {
      // For mkdir, ENOENT means a missing parent, so it becomes 3 rather than the file-not-found
      // error.
      PlatError_SetLast(savedErrno == ENOENT ? ERROR_PATH_NOT_FOUND
                                             : PlatError_FromErrno(savedErrno));
   }
   return ok;
}
