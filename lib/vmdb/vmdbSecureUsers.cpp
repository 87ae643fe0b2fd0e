/*
 * vmdbSecureUsers.cpp --
 *
 *    The user registry kept beside a security policy (see vmdbSecure.h):
 *    users by numeric id with their access tokens, the database owner,
 *    and the private users of virtual machines, whose changes are
 *    mirrored below the policy's base path as privateUser/#N/path and
 *    privateUser/#N/user. The administrator test of the local
 *    Administrators group is here too. Everything is guarded by the
 *    policy's lock.
 */
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>

#include "log/log.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "string/str.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSecureInt.h"

namespace {

/* File access rights of the administrator test. */
const uint32_t SEC_FILE_GENERIC_READ = 0x120089;
const uint32_t SEC_FILE_GENERIC_WRITE = 0x120116;
const uint32_t SEC_FILE_GENERIC_EXECUTE = 0x1200A0;
const uint32_t SEC_FILE_ALL_ACCESS = 0x1F01FF;
const uint32_t SEC_ADMIN_ACE_MASK = 0x12019F;

/* A registered user by decimal id text, or NULL. */
VmdbSecUser *
UsersFind(VmdbSecPolicyRec *rec, const char *id)
{
   if (id == nullptr || *id == '\0') {
      return nullptr;
   }
   char *end = nullptr;
   unsigned long n = strtoul(id, &end, 10);
   if (*end != '\0') {
      return nullptr;
   }
   auto it = rec->users.find((uint32_t)n);
   return it != rec->users.end() ? &it->second : nullptr;
}

/* The index of the private-user entry of path (any case), or -1. */
long
UsersFindEntry(VmdbSecPolicyRec *rec, const char *path)
{
   for (size_t i = 0; i < rec->privateUsers.size(); i++) {
      if (strcasecmp(rec->privateUsers[i].path.c_str(), path) == 0) {
         return (long)i;
      }
   }
   return -1;
}

char *
UsersCopy(const std::string &s)
{
   return strdup(s.c_str());
}

/* Mirrors a private-user entry into the database; its failure stops the process. */
void
UsersMirror(VmdbSecPolicyRec *rec, size_t index)
{
   VmdbCtx *ctx = rec->ctx;
   char element[VMDB_PATH_SIZE];
   char current[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, current);
   Str_FormatTrunc(element, sizeof element, "%sprivateUser/#%x/", current,
                   (unsigned)(index + 1));
   const VmdbSecPrivateUser &entry = rec->privateUsers[index];
   VmdbError err = Vmdb_BeginTransaction(ctx);
   if (err == VMDB_S_OK) {
      err = Vmdb_SetCurrentPath(ctx, element);
   }
   if (err == VMDB_S_OK) {
      err = Vmdb_Set(ctx, "path", entry.path.c_str());
   }
   if (err == VMDB_S_OK) {
      err = Vmdb_Set(ctx, "user", entry.user.c_str());
   }
   VmdbError end = Vmdb_EndTransaction(ctx, err == VMDB_S_OK);
   Vmdb_SetCurrentPath(ctx, current);
   if (err < 0 || end < 0) {
      Panic("ASSERT %s:%d bugNr=%d\n", "lib/vmdb/vmdbSecureUsers.cpp", __LINE__, 0);
   }
}

/* The schema of the mirrored entries below the policy's base path. */
VmdbError
UsersDeclare(VmdbSecPolicyRec *rec)
{
   char current[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(rec->ctx, current);
   std::string base = current;
   const struct {
      const char *name;
      uint32_t type;
   } nodes[] = {
      {"privateUser/", VMDB_TYPE_DIRECTORY},
      {"privateUser/#/", VMDB_TYPE_DIRECTORY},
      {"privateUser/#/path/", VMDB_TYPE_STRING},
      {"privateUser/#/user/", VMDB_TYPE_STRING},
   };
   for (const auto &n : nodes) {
      VmdbSchemaNode node = {};
      node.flags = VMDB_PERM_READ;
      node.type = n.type;
      VmdbError err = Vmdb_AddSchemaNode(rec->db, (base + n.name).c_str(), &node);
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

} // namespace

void
VmdbSecUsersClear(VmdbSecPolicyRec *rec)
{
   for (auto &u : rec->users) {
      if (u.second.token != nullptr) {
         PlatAccess_CloseToken(u.second.token);
      }
   }
   rec->users.clear();
}

bool
VmdbSec_AddUser(VmdbSecPolicy *policy, uint32_t id, const char *name, PlatToken *token,
                bool listFirst)
{
   if (policy == nullptr || name == nullptr) {
      return false;
   }
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   PlatToken *copy = nullptr;
   if (token != nullptr &&
       !PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &copy)) {
      return false;
   }
   VmdbSecPolicyLock(policy, 1);
   VmdbSecUser &user = rec->users[id];
   if (user.token != nullptr) {
      PlatAccess_CloseToken(user.token);
   }
   user.name = name;
   user.token = copy;
   user.listFirst = listFirst;
   VmdbSecPolicyLock(policy, 0);
   return true;
}

void
VmdbSec_SetOwner(VmdbSecPolicy *policy, const char *name)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   VmdbSecPolicyLock(policy, 1);
   rec->ownerSet = name != nullptr;
   rec->owner = name != nullptr ? name : "";
   VmdbSecPolicyLock(policy, 0);
}

char *
VmdbSec_UserNameById(VmdbSecPolicy *policy, const char *id)
{
   VmdbSecPolicyLock(policy, 1);
   VmdbSecUser *user = UsersFind(VmdbSecRec(policy), id);
   char *name = user != nullptr ? UsersCopy(user->name) : nullptr;
   VmdbSecPolicyLock(policy, 0);
   return name;
}

PlatToken *
VmdbSec_UserTokenById(VmdbSecPolicy *policy, const char *id)
{
   VmdbSecPolicyLock(policy, 1);
   VmdbSecUser *user = UsersFind(VmdbSecRec(policy), id);
   PlatToken *copy = nullptr;
   if (user != nullptr && user->token != nullptr &&
       !PlatAccess_DuplicateToken(user->token, PLAT_SECURITY_IMPERSONATION, &copy)) {
      copy = nullptr;
   }
   VmdbSecPolicyLock(policy, 0);
   return copy;
}

char *
VmdbSec_GetPrivateUser(VmdbSecPolicy *policy, const char *path)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   VmdbSecPolicyLock(policy, 1);
   long i = path != nullptr ? UsersFindEntry(rec, path) : -1;
   char *user = i >= 0 && !rec->privateUsers[i].user.empty()
                   ? UsersCopy(rec->privateUsers[i].user)
                   : nullptr;
   VmdbSecPolicyLock(policy, 0);
   return user;
}

bool
VmdbSec_SetPrivateUser(VmdbSecPolicy *policy, const char *path, const char *user)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   if (path == nullptr) {
      return true;
   }
   VmdbSecPolicyLock(policy, 1);
   long i = UsersFindEntry(rec, path);
   if (i >= 0) {
      rec->privateUsers[i].user = user != nullptr ? user : "";
      Log_Message("VmdbSec_SetPrivateUser: %s is now private to %s\n", path,
                  user != nullptr ? user : "<nobody>");
      if (UsersDeclare(rec) < 0) {
         Panic("ASSERT %s:%d bugNr=%d\n", "lib/vmdb/vmdbSecureUsers.cpp", __LINE__, 0);
      }
      UsersMirror(rec, (size_t)i);
   } else {
      rec->privateUsers.push_back({path, user != nullptr ? user : ""});
      Log_Message("VmdbSec_SetPrivateUser: private-user entry %u for %s\n",
                  (unsigned)(rec->privateUsers.size() - 1), path);
   }
   VmdbSecPolicyLock(policy, 0);
   return true;
}

bool
VmdbSec_SetRunAs(VmdbSecPolicy *policy, const char *path, uint32_t id, bool runs, bool barred)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   VmdbSecPolicyLock(policy, 1);
   long i = path != nullptr ? UsersFindEntry(rec, path) : -1;
   auto user = rec->users.find(id);
   bool ok = i >= 0 && user != rec->users.end();
   if (ok) {
      user->second.membership[(size_t)i] = (runs ? 1 : 0) | (barred ? 2 : 0);
   }
   VmdbSecPolicyLock(policy, 0);
   return ok;
}

uint32_t *
VmdbSec_RunAsUsers(VmdbSecPolicy *policy, const char *path, uint32_t *count)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   *count = 0;
   VmdbSecPolicyLock(policy, 1);
   long i = path != nullptr ? UsersFindEntry(rec, path) : -1;
   std::deque<uint32_t> ids;
   for (const auto &u : rec->users) {
      auto m = u.second.membership.find((size_t)i);
      if (i >= 0 && m != u.second.membership.end() && (m->second & 1) && !(m->second & 2)) {
         if (u.second.listFirst) {
            ids.push_front(u.first);
         } else {
            ids.push_back(u.first);
         }
      }
   }
   VmdbSecPolicyLock(policy, 0);
   if (ids.empty()) {
      return nullptr;
   }
   auto *list = static_cast<uint32_t *>(malloc(ids.size() * sizeof(uint32_t)));
   if (list == nullptr) {
      return nullptr;
   }
   for (size_t k = 0; k < ids.size(); k++) {
      list[k] = ids[k];
   }
   *count = (uint32_t)ids.size();
   return list;
}

bool
VmdbSec_IsOwnerOrAdmin(VmdbSecPolicy *policy, const char *user, PlatToken *token)
{
   VmdbSecPolicyRec *rec = VmdbSecRec(policy);
   VmdbSecPolicyLock(policy, 1);
   bool owner = rec->ownerSet && user != nullptr && strcasecmp(rec->owner.c_str(), user) == 0;
   VmdbSecPolicyLock(policy, 0);
   return owner || VmdbSecIsAdministrator(token) == 1;
}

bool
VmdbSecAccessCheck(PlatToken *token, const void *securityDescriptor, uint32_t desired)
{
   const PlatGenericMapping mapping = {SEC_FILE_GENERIC_READ, SEC_FILE_GENERIC_WRITE,
                                       SEC_FILE_GENERIC_EXECUTE, SEC_FILE_ALL_ACCESS};
   uint32_t granted = 0;
   bool status = false;
   if (!PlatAccess_AccessCheck(static_cast<const PlatSecurityDescriptor *>(securityDescriptor),
                               token, desired, &mapping, &granted, &status)) {
      Log_Message("VmdbSecAccessCheck: AccessCheck failed: %u\n", PlatError_GetLast());
      return false;
   }
   return status;
}

int
VmdbSecIsAdministrator(PlatToken *token)
{
   void *sid = nullptr;
   if (!PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2,
                                            PLAT_SECURITY_BUILTIN_DOMAIN_RID,
                                            PLAT_DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                            &sid)) {
      return -4;
   }
   PlatToken *dup = nullptr;
   PlatAcl *acl = nullptr;
   int result;
   PlatSecurityDescriptor sd;
   if (token == nullptr ||
       !PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &dup)) {
      result = -3;
   } else if (!PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION)) {
      result = -5;
   } else {
      /* The ACL header, one entry of 8 bytes and the SID. */
      uint32_t size = (uint32_t)sizeof(PlatAcl) + 8 + PlatAccess_GetLengthSid(sid);
      acl = static_cast<PlatAcl *>(calloc(1, size));
      if (acl == nullptr) {
         result = -6;
      } else if (!PlatAccess_InitializeAcl(acl, size, PLAT_ACL_REVISION)) {
         result = -7;
      } else if (!PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, SEC_ADMIN_ACE_MASK, sid)) {
         result = -8;
      } else if (!PlatAccess_SetSecurityDescriptorDacl(&sd, true, acl, false)) {
         result = -9;
      } else if (!PlatAccess_SetSecurityDescriptorGroup(&sd, sid, false)) {
         result = -10;
      } else if (!PlatAccess_SetSecurityDescriptorOwner(&sd, sid, false)) {
         result = -11;
      } else {
         result = VmdbSecAccessCheck(dup, &sd, SEC_FILE_GENERIC_READ) ? 1 : 0;
      }
   }
   if (dup != nullptr) {
      PlatAccess_CloseToken(dup);
   }
   free(acl);
   PlatAccess_FreeSid(sid);
   return result;
}
