/*
 * platAccessControl_test.cpp --
 *
 *    Tests of SIDs, account lookup, tokens, ACLs, security descriptors,
 *    AccessCheck, and transfers with a time-out.
 */
#include "platform/platAccessControl.h"
#include "platform/platIoTimeout.h"

#include "platform/platError.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string
SidText(const void *sid)
{
   char *text = PlatAccess_SidToString(sid);
   std::string out = text != nullptr ? text : "(null)";
   free(text);
   return out;
}

struct SidHolder {
   void *sid = nullptr;
   ~SidHolder() { PlatAccess_FreeSid(sid); }
};

void
MakeAdmins(SidHolder *h)
{
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0,
                                                   0, 0, 0, 0, &h->sid));
}

TEST(PlatAccessSid, BinaryFormAndText)
{
   SidHolder admins;
   MakeAdmins(&admins);
   EXPECT_EQ(16u, PlatAccess_GetLengthSid(admins.sid));
   EXPECT_EQ("S-1-5-32-544", SidText(admins.sid));
   const uint8_t expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
   EXPECT_EQ(0, memcmp(expected, admins.sid, 16));

   uint8_t copy[16];
   EXPECT_FALSE(PlatAccess_CopySid(15, copy, admins.sid));
   EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, PlatError_GetLast());
   ASSERT_TRUE(PlatAccess_CopySid(sizeof copy, copy, admins.sid));
   EXPECT_TRUE(PlatAccess_EqualSid(copy, admins.sid));
   copy[12] = 0x21;
   EXPECT_FALSE(PlatAccess_EqualSid(copy, admins.sid));

   void *bad = nullptr;
   EXPECT_FALSE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 9, 0, 0, 0, 0, 0,
                                                    0, 0, 0, &bad));
   EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatError_GetLast());
   const uint8_t notASid[8] = {7, 0, 0, 0, 0, 0, 0, 0};
   EXPECT_FALSE(PlatAccess_IsValidSid(notASid));
   EXPECT_EQ(nullptr, PlatAccess_SidToString(notASid));
}

TEST(PlatAccessSid, LookupAccountName)
{
   uint8_t sid[128];
   char domain[260];
   const struct {
      const char *name;
      int use;
      std::string text;
      std::string domain;
   } cases[] = {
      {"Administrators", PLAT_SID_TYPE_ALIAS, "S-1-5-32-544", "BUILTIN"},
      {"BUILTIN\\administrators", PLAT_SID_TYPE_ALIAS, "S-1-5-32-544", "BUILTIN"},
      {"root", PLAT_SID_TYPE_USER, "S-1-22-1-0", ""},
      {"nogroup", PLAT_SID_TYPE_ALIAS, "S-1-22-2-" + std::to_string(getgrnam("nogroup")->gr_gid), ""},
      {"Everyone", PLAT_SID_TYPE_WELL_KNOWN_GROUP, "S-1-1-0", ""},
   };
   for (const auto &c : cases) {
      uint32_t sidSize = sizeof sid, domainSize = sizeof domain;
      int use = -1;
      ASSERT_TRUE(PlatAccess_LookupAccountName(nullptr, c.name, sid, &sidSize, domain,
                                               &domainSize, &use))
         << c.name;
      EXPECT_EQ(c.use, use) << c.name;
      EXPECT_EQ(c.text, SidText(sid)) << c.name;
      EXPECT_EQ(PlatAccess_GetLengthSid(sid), sidSize) << c.name;
      if (!c.domain.empty()) {
         EXPECT_EQ(c.domain, domain) << c.name;
      }
      EXPECT_EQ(strlen(domain) + 1, domainSize) << c.name;
   }

   uint32_t sidSize = sizeof sid, domainSize = sizeof domain;
   int use;
   EXPECT_FALSE(PlatAccess_LookupAccountName(nullptr, "__no_such_account__", sid, &sidSize,
                                             domain, &domainSize, &use));
   EXPECT_EQ(ERROR_NONE_MAPPED, PlatError_GetLast());
   sidSize = 4;
   domainSize = sizeof domain;
   EXPECT_FALSE(PlatAccess_LookupAccountName(nullptr, "Administrators", sid, &sidSize, domain,
                                             &domainSize, &use));
   EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, PlatError_GetLast());
   EXPECT_EQ(16u, sidSize);
}

TEST(PlatAccessToken, ProcessTokenAndDuplicate)
{
   PlatToken *thread = nullptr;
   EXPECT_FALSE(PlatAccess_OpenThreadToken(PLAT_TOKEN_QUERY, true, &thread));
   EXPECT_EQ(ERROR_NO_TOKEN, PlatError_GetLast());

   PlatToken *token = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY, &token));
   uint32_t needed = 0;
   EXPECT_FALSE(PlatAccess_GetTokenUser(token, nullptr, 0, &needed));
   EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, PlatError_GetLast());
   EXPECT_EQ(16u, needed);
   uint8_t user[PLAT_SECURITY_MAX_SID_SIZE];
   ASSERT_TRUE(PlatAccess_GetTokenUser(token, user, sizeof user, &needed));
   EXPECT_EQ("S-1-22-1-" + std::to_string(geteuid()), SidText(user));
   PlatToken *dup = nullptr;
   EXPECT_FALSE(PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &dup));
   EXPECT_EQ(ERROR_ACCESS_DENIED, PlatError_GetLast());
   EXPECT_TRUE(PlatAccess_CloseToken(token));

   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_DUPLICATE, &token));
   EXPECT_FALSE(PlatAccess_GetTokenUser(token, user, sizeof user, &needed));
   EXPECT_EQ(ERROR_ACCESS_DENIED, PlatError_GetLast());
   ASSERT_TRUE(PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &dup));
   EXPECT_TRUE(PlatAccess_GetTokenUser(dup, user, sizeof user, &needed));
   EXPECT_TRUE(PlatAccess_CloseToken(dup));
   EXPECT_TRUE(PlatAccess_CloseToken(token));
   EXPECT_FALSE(PlatAccess_CloseToken(nullptr));
   EXPECT_EQ(ERROR_INVALID_HANDLE, PlatError_GetLast());
}

TEST(PlatAccessAcl, SizesAndEntries)
{
   SidHolder admins, world;
   MakeAdmins(&admins);
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_WORLD_AUTHORITY, 1, 0, 0, 0, 0,
                                                   0, 0, 0, 0, &world.sid));
   /* The size the system computes: header, 8 bytes per entry, the SIDs. */
   uint32_t size = 8 + 8 * 2 + 16 + 12;
   std::vector<uint8_t> buffer(size);
   PlatAcl *acl = reinterpret_cast<PlatAcl *>(buffer.data());
   EXPECT_FALSE(PlatAccess_InitializeAcl(acl, 4, PLAT_ACL_REVISION));
   EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, PlatError_GetLast());
   EXPECT_FALSE(PlatAccess_InitializeAcl(acl, size, 3));
   EXPECT_EQ(ERROR_REVISION_MISMATCH, PlatError_GetLast());
   ASSERT_TRUE(PlatAccess_InitializeAcl(acl, size, PLAT_ACL_REVISION));
   ASSERT_TRUE(PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, 0x1F, admins.sid));
   ASSERT_TRUE(PlatAccess_AddAccessDeniedAce(acl, PLAT_ACL_REVISION, 0x2, world.sid));
   EXPECT_FALSE(PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, 1, world.sid));
   EXPECT_EQ(ERROR_ALLOTTED_SPACE_EXCEEDED, PlatError_GetLast());
   EXPECT_EQ(2, acl->aceCount);

   uint8_t type;
   uint32_t mask;
   const void *sid;
   ASSERT_TRUE(PlatAccess_GetAce(acl, 1, &type, &mask, &sid));
   EXPECT_EQ(PLAT_ACCESS_DENIED_ACE_TYPE, type);
   EXPECT_EQ(0x2u, mask);
   EXPECT_EQ("S-1-1-0", SidText(sid));
   EXPECT_FALSE(PlatAccess_GetAce(acl, 2, &type, &mask, &sid));
}

/* AccessCheck of the process's token against a DACL built from entries. */
struct Entry {
   bool allow;
   uint32_t mask;
   void *sid;
};

bool
Check(const std::vector<Entry> &entries, uint32_t desired, bool withDacl, uint32_t *granted)
{
   std::vector<uint8_t> buffer(1024);
   PlatAcl *acl = reinterpret_cast<PlatAcl *>(buffer.data());
   EXPECT_TRUE(PlatAccess_InitializeAcl(acl, (uint32_t)buffer.size(), PLAT_ACL_REVISION));
   for (const Entry &e : entries) {
      EXPECT_TRUE(e.allow ? PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, e.mask, e.sid)
                          : PlatAccess_AddAccessDeniedAce(acl, PLAT_ACL_REVISION, e.mask, e.sid));
   }
   SidHolder owner;
   MakeAdmins(&owner);
   PlatSecurityDescriptor sd;
   EXPECT_TRUE(PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION));
   EXPECT_TRUE(PlatAccess_SetSecurityDescriptorDacl(&sd, withDacl, acl, false));
   EXPECT_TRUE(PlatAccess_SetSecurityDescriptorOwner(&sd, owner.sid, false));
   EXPECT_TRUE(PlatAccess_SetSecurityDescriptorGroup(&sd, owner.sid, false));

   PlatToken *token, *imp;
   EXPECT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_DUPLICATE, &token));
   EXPECT_TRUE(PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &imp));
   const PlatGenericMapping mapping = {1, 2, 4, 7};
   bool status = false;
   EXPECT_TRUE(PlatAccess_AccessCheck(&sd, imp, desired, &mapping, granted, &status));
   PlatAccess_CloseToken(imp);
   PlatAccess_CloseToken(token);
   return status;
}

TEST(PlatAccessCheck, EntriesInOrder)
{
   SidHolder world, other, me;
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_WORLD_AUTHORITY, 1, 0, 0, 0, 0,
                                                   0, 0, 0, 0, &world.sid));
   const uint8_t unixAuthority[6] = {0, 0, 0, 0, 0, 22};
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(unixAuthority, 2, 1, 4242424, 0, 0, 0, 0, 0,
                                                   0, &other.sid));
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(unixAuthority, 2, 1, geteuid(), 0, 0, 0, 0, 0,
                                                   0, &me.sid));
   uint32_t granted = 99;
   EXPECT_TRUE(Check({{true, 3, world.sid}}, 1, true, &granted));
   EXPECT_EQ(1u, granted);
   EXPECT_FALSE(Check({{true, 3, other.sid}}, 1, true, &granted));
   EXPECT_EQ(0u, granted);
   EXPECT_TRUE(Check({{true, 1, me.sid}, {true, 2, world.sid}}, 3, true, &granted));
   /* A denial before the grant wins; after it, it is too late. */
   EXPECT_FALSE(Check({{false, 2, world.sid}, {true, 3, me.sid}}, 2, true, &granted));
   EXPECT_TRUE(Check({{true, 3, me.sid}, {false, 2, world.sid}}, 2, true, &granted));
   /* Generic rights are mapped; no DACL grants everything. */
   EXPECT_TRUE(Check({{true, 7, me.sid}}, PLAT_ACCESS_GENERIC_ALL, true, &granted));
   EXPECT_EQ(7u, granted);
   EXPECT_TRUE(Check({}, 5, false, &granted));
   EXPECT_FALSE(Check({}, 1, true, &granted));
}

TEST(PlatAccessCheck, NeedsImpersonationTokenAndOwner)
{
   PlatSecurityDescriptor sd;
   ASSERT_TRUE(PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION));
   PlatToken *token, *imp;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_DUPLICATE, &token));
   const PlatGenericMapping mapping = {1, 2, 0, 3};
   uint32_t granted;
   bool status;
   EXPECT_FALSE(PlatAccess_AccessCheck(&sd, token, 1, &mapping, &granted, &status));
   EXPECT_EQ(ERROR_NO_IMPERSONATION_TOKEN, PlatError_GetLast());
   ASSERT_TRUE(PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &imp));
   EXPECT_FALSE(PlatAccess_AccessCheck(&sd, imp, 1, &mapping, &granted, &status));
   EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, PlatError_GetLast());
   PlatAccess_CloseToken(imp);
   PlatAccess_CloseToken(token);
}

/* A pipe, closed at the end of the scope. */
struct Pipe {
   int fds[2] = {-1, -1};
   Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC)); }
   ~Pipe()
   {
      for (int fd : fds) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   void CloseEnd(int i)
   {
      close(fds[i]);
      fds[i] = -1;
   }
};

TEST(PlatIoTimeout, ReadTimesOutAndLeavesNothingPending)
{
   Pipe p;
   char buf[16];
   uint32_t done = 77;
   EXPECT_FALSE(PlatIo_ReadTimeout(p.fds[0], buf, sizeof buf, 10, &done));
   EXPECT_EQ(WAIT_TIMEOUT, PlatError_GetLast());
   EXPECT_EQ(0u, done);

   /* Data that arrives after the time-out goes to the next reader, whole. */
   ASSERT_EQ(3, write(p.fds[1], "xyz", 3));
   ASSERT_EQ(3, read(p.fds[0], buf, sizeof buf));
   EXPECT_EQ(0, memcmp(buf, "xyz", 3));

   ASSERT_EQ(5, write(p.fds[1], "hello", 5));
   EXPECT_TRUE(PlatIo_ReadTimeout(p.fds[0], buf, sizeof buf, 1000, &done));
   EXPECT_EQ(5u, done);
   /* The descriptor's own mode is left as it was. */
   EXPECT_EQ(0, fcntl(p.fds[0], F_GETFL) & O_NONBLOCK);

   p.CloseEnd(1);
   EXPECT_FALSE(PlatIo_ReadTimeout(p.fds[0], buf, sizeof buf, 1000, &done));
   EXPECT_EQ(ERROR_BROKEN_PIPE, PlatError_GetLast());
   EXPECT_FALSE(PlatIo_ReadTimeout(-1, buf, sizeof buf, 10, &done));
   EXPECT_EQ(ERROR_INVALID_HANDLE, PlatError_GetLast());
}

TEST(PlatIoTimeout, WriteTimesOutWithWhatFitAndSurvivesAClosedReader)
{
   Pipe p;
   int capacity = fcntl(p.fds[1], F_SETPIPE_SZ, 4096);
   ASSERT_GT(capacity, 0);
   std::vector<char> data((size_t)capacity * 2, 'a');
   uint32_t done = 0;
   EXPECT_FALSE(PlatIo_WriteTimeout(p.fds[1], data.data(), (uint32_t)data.size(), 10, &done));
   EXPECT_EQ(WAIT_TIMEOUT, PlatError_GetLast());
   EXPECT_EQ((uint32_t)capacity, done);

   Pipe q;
   EXPECT_TRUE(PlatIo_WriteTimeout(q.fds[1], "abc", 3, 100, &done));
   EXPECT_EQ(3u, done);
   q.CloseEnd(0);
   EXPECT_FALSE(PlatIo_WriteTimeout(q.fds[1], "abc", 3, 100, &done));
   EXPECT_EQ(ERROR_BROKEN_PIPE, PlatError_GetLast());
   sigset_t pending;
   sigpending(&pending);
   EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
}

}  // namespace

TEST(PlatAccessFileSecurity, TheOwnerGroupAndPermissionsAsASelfRelativeDescriptor)
{
   TempRoot root;
   std::string path = root.path("f");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   const uint32_t all = PLAT_OWNER_SECURITY_INFORMATION | PLAT_GROUP_SECURITY_INFORMATION |
                        PLAT_DACL_SECURITY_INFORMATION;
   uint32_t needed = 0;
   EXPECT_FALSE(PlatAccess_GetFileSecurity(path.c_str(), all, nullptr, 0, &needed));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   std::vector<uint8_t> sd(needed);
   EXPECT_FALSE(PlatAccess_GetFileSecurity(path.c_str(), all, sd.data(), needed - 1, &needed));
   ASSERT_TRUE(PlatAccess_GetFileSecurity(path.c_str(), all, sd.data(), needed, &needed));
   ASSERT_EQ(needed, sd.size());

   EXPECT_EQ(sd[0], 1);
   uint16_t control;
   uint32_t offsets[4];
   memcpy(&control, &sd[2], 2);
   memcpy(offsets, &sd[4], sizeof offsets);
   EXPECT_EQ(control, PLAT_SE_SELF_RELATIVE | PLAT_SE_DACL_PRESENT);
   EXPECT_EQ(offsets[0], 20u);
   EXPECT_EQ(offsets[2], 0u);   /* no SACL */
   std::string owner = geteuid() == 0 ? "S-1-5-32-544" : "S-1-22-1-" + std::to_string(geteuid());
   auto sidText = [](const uint8_t *sid) {
      char *text = PlatAccess_SidToString(sid);
      std::string out = text != nullptr ? text : "<bad>";
      free(text);
      return out;
   };
   EXPECT_EQ(sidText(&sd[offsets[0]]), owner);
   EXPECT_EQ(sidText(&sd[offsets[1]]), "S-1-22-2-" + std::to_string(getegid()));

   /* rw- for the owner, r-- for the group, nothing for Everyone (left out). */
   const PlatAcl *dacl = reinterpret_cast<const PlatAcl *>(&sd[offsets[3]]);
   ASSERT_EQ(dacl->aceCount, 2u);
   struct {
      std::string sid;
      uint32_t mask;
   } expected[] = {
      {owner, PLAT_FILE_GENERIC_READ | PLAT_FILE_GENERIC_WRITE},
      {"S-1-22-2-" + std::to_string(getegid()), PLAT_FILE_GENERIC_READ},
   };
   for (uint32_t i = 0; i < 2; i++) {
      uint8_t type = 0xFF;
      uint32_t mask = 0;
      const void *sid = nullptr;
      ASSERT_TRUE(PlatAccess_GetAce(dacl, i, &type, &mask, &sid));
      EXPECT_EQ(type, PLAT_ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(mask, expected[i].mask) << i;
      EXPECT_EQ(sidText(static_cast<const uint8_t *>(sid)), expected[i].sid) << i;
   }

   /* Only what is asked for; a SACL needs a privilege; a missing file is 2. */
   ASSERT_TRUE(PlatAccess_GetFileSecurity(path.c_str(), PLAT_OWNER_SECURITY_INFORMATION,
                                          sd.data(), (uint32_t)sd.size(), &needed));
   memcpy(offsets, &sd[4], sizeof offsets);
   EXPECT_EQ(offsets[1], 0u);
   EXPECT_EQ(offsets[3], 0u);
   EXPECT_EQ(needed, 20u + PlatAccess_GetLengthSid(&sd[offsets[0]]));
   EXPECT_FALSE(PlatAccess_GetFileSecurity(path.c_str(), PLAT_SACL_SECURITY_INFORMATION,
                                           sd.data(), (uint32_t)sd.size(), &needed));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PRIVILEGE_NOT_HELD);
   EXPECT_FALSE(PlatAccess_GetFileSecurity(root.path("missing").c_str(), all, sd.data(),
                                           (uint32_t)sd.size(), &needed));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

namespace {

/* (type, mask, SID text) of every entry of an ACL. */
std::vector<std::string>
AclEntries(const PlatAcl *acl)
{
   std::vector<std::string> out;
   for (uint32_t i = 0; i < acl->aceCount; i++) {
      uint8_t type;
      uint32_t mask;
      const void *sid;
      EXPECT_TRUE(PlatAccess_GetAce(acl, i, &type, &mask, &sid));
      out.push_back(std::to_string(type) + " " + std::to_string(mask) + " " + SidText(sid));
   }
   return out;
}

PlatExplicitAccess
Explicit(int mode, uint32_t mask, int form, const void *name)
{
   PlatExplicitAccess e = {};
   e.accessPermissions = mask;
   e.accessMode = mode;
   e.inheritance = PLAT_NO_INHERITANCE;
   e.trustee.trusteeForm = form;
   e.trustee.name = name;
   return e;
}

}  // namespace

TEST(PlatAccessAcl, SetEntriesInAclAndValidity)
{
   void *everyone = nullptr, *admins = nullptr;
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_WORLD_AUTHORITY, 1, 0, 0, 0, 0,
                                                   0, 0, 0, 0, &everyone));
   ASSERT_TRUE(PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0,
                                                   0, 0, 0, 0, &admins));
   PlatExplicitAccess first[] = {
      Explicit(PLAT_SET_ACCESS, 0x20019, PLAT_TRUSTEE_IS_SID, everyone),
      Explicit(PLAT_SET_ACCESS, 0xF003F, PLAT_TRUSTEE_IS_NAME, "Administrators"),
      Explicit(PLAT_GRANT_ACCESS, 0x1, PLAT_TRUSTEE_IS_SID, everyone),
   };
   PlatAcl *acl = nullptr;
   ASSERT_EQ(PlatAccess_SetEntriesInAcl(3, first, nullptr, &acl), 0u);
   EXPECT_TRUE(PlatAccess_IsValidAcl(acl));
   EXPECT_EQ(AclEntries(acl), (std::vector<std::string>{"0 131097 S-1-1-0", "0 983103 S-1-5-32-544",
                                                        "0 1 S-1-1-0"}));
   /* SET replaces the trustee's entries, DENY goes first, REVOKE removes. */
   PlatExplicitAccess second[] = {
      Explicit(PLAT_SET_ACCESS, 0x2, PLAT_TRUSTEE_IS_SID, everyone),
      Explicit(PLAT_DENY_ACCESS, 0x4, PLAT_TRUSTEE_IS_SID, everyone),
      Explicit(PLAT_REVOKE_ACCESS, 0, PLAT_TRUSTEE_IS_SID, admins),
   };
   PlatAcl *changed = nullptr;
   ASSERT_EQ(PlatAccess_SetEntriesInAcl(3, second, acl, &changed), 0u);
   EXPECT_EQ(AclEntries(changed), (std::vector<std::string>{"1 4 S-1-1-0", "0 2 S-1-1-0"}));
   free(changed);

   PlatExplicitAccess inherit = Explicit(PLAT_SET_ACCESS, 1, PLAT_TRUSTEE_IS_SID, everyone);
   inherit.inheritance = 3;
   EXPECT_EQ(PlatAccess_SetEntriesInAcl(1, &inherit, nullptr, &changed), 87u);
   PlatExplicitAccess unknown = Explicit(PLAT_SET_ACCESS, 1, PLAT_TRUSTEE_IS_NAME, "no-such-x");
   EXPECT_EQ(PlatAccess_SetEntriesInAcl(1, &unknown, nullptr, &changed), 1332u);
   PlatExplicitAccess form = Explicit(PLAT_SET_ACCESS, 1, 7, everyone);
   EXPECT_EQ(PlatAccess_SetEntriesInAcl(1, &form, nullptr, &changed), 87u);

   /* An entry that runs past the list's size, or a wrong revision, is not valid. */
   acl->aclSize = (uint16_t)(acl->aclSize - 4);
   EXPECT_FALSE(PlatAccess_IsValidAcl(acl));
   acl->aclSize = (uint16_t)(acl->aclSize + 4);
   acl->aclRevision = 3;
   EXPECT_FALSE(PlatAccess_IsValidAcl(acl));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_ACL);
   EXPECT_FALSE(PlatAccess_IsValidAcl(nullptr));
   free(acl);
   PlatAccess_FreeSid(everyone);
   PlatAccess_FreeSid(admins);
}

TEST(PlatAccessToken, AdjustTokenPrivilegesWithThePreviousState)
{
   uint64_t backup = 0, restore = 0;
   ASSERT_TRUE(PlatAccess_LookupPrivilegeValue("SeBackupPrivilege", &backup));
   ASSERT_TRUE(PlatAccess_LookupPrivilegeValue("SeRestorePrivilege", &restore));
   PlatToken *token = nullptr, *queryOnly = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES | PLAT_TOKEN_QUERY, &token));
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY, &queryOnly));

   alignas(8) uint8_t two[28] = {};
   PlatTokenPrivileges *list = (PlatTokenPrivileges *)two;
   list->count = 2;
   list->privileges[0] = {(uint32_t)backup, 0, PLAT_SE_PRIVILEGE_ENABLED};
   list->privileges[1] = {(uint32_t)restore, 0, PLAT_SE_PRIVILEGE_ENABLED};
   EXPECT_FALSE(PlatAccess_AdjustTokenPrivileges(queryOnly, false, list, 0, nullptr, nullptr));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);

   alignas(8) uint8_t previous[28] = {};
   uint32_t length = 0;
   EXPECT_FALSE(PlatAccess_AdjustTokenPrivileges(token, false, list, 16,
                                                 (PlatTokenPrivileges *)previous, &length));
   EXPECT_EQ(length, 28u);
   EXPECT_FALSE(PlatAccess_IsPrivilegeEnabled(backup)) << "a failed call changes nothing";
   ASSERT_TRUE(PlatAccess_AdjustTokenPrivileges(token, false, list, sizeof previous,
                                                (PlatTokenPrivileges *)previous, &length));
   /* This test runs as root, an administrator: every privilege is held. */
   EXPECT_EQ(PlatError_GetLast(), 0u);
   EXPECT_TRUE(PlatAccess_IsPrivilegeEnabled(backup));
   EXPECT_TRUE(PlatAccess_IsPrivilegeEnabled(restore));
   PlatTokenPrivileges *old = (PlatTokenPrivileges *)previous;
   EXPECT_EQ(old->count, 2u);
   EXPECT_EQ(old->privileges[0].attributes, 0u);
   /* Putting the previous state back disables both again. */
   ASSERT_TRUE(PlatAccess_AdjustTokenPrivileges(token, false, old, 0, nullptr, nullptr));
   EXPECT_FALSE(PlatAccess_IsPrivilegeEnabled(backup));
   EXPECT_FALSE(PlatAccess_IsPrivilegeEnabled(restore));
   ASSERT_TRUE(PlatAccess_AdjustTokenPrivileges(token, false, list, 0, nullptr, nullptr));
   ASSERT_TRUE(PlatAccess_AdjustTokenPrivileges(token, true, nullptr, 0, nullptr, nullptr));
   EXPECT_FALSE(PlatAccess_IsPrivilegeEnabled(backup));

   /* Someone who is no administrator holds none: success, 1300, nothing enabled. */
   pid_t child = fork();
   if (child == 0) {
      PlatToken *t = nullptr;
      bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES, &t) &&
                PlatAccess_AdjustTokenPrivileges(t, false, list, 0, nullptr, nullptr) &&
                PlatError_GetLast() == ERROR_NOT_ALL_ASSIGNED &&
                !PlatAccess_IsPrivilegeEnabled(backup);
      _exit(ok ? 0 : 1);
   }
   int status = -1;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   PlatAccess_CloseToken(token);
   PlatAccess_CloseToken(queryOnly);
}
