/*
 * platRegistryHive_test.cpp --
 *
 *    Hive files (RegSaveKeyW, RegRestoreKeyW) and tree copies
 *    (RegCopyTreeW), and the built-in "advapi32.dll"'s tree calls.
 */
#include "platform/platAccessControl.h"
#include "platform/platDynLib.h"
#include "platform/platRegistry.h"
#include "testsupport/regTree.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* Enables or disables privileges for the process; true on success. */
bool
SetPrivileges(std::initializer_list<const char *> names, bool on)
{
   // Privileges belong to the process token, so a change made here outlasts the call and applies
   // to every later registry call until another call reverses it.
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES | PLAT_TOKEN_QUERY, &token)) {
      return false;
   }
   // The zeroed buffer makes count start at 0, which the appending loop relies on. The loop does
   // not check for room: callers here pass at most two names, and a longer list needs a larger
   // buffer.
   alignas(8) uint8_t buffer[64] = {};
   PlatTokenPrivileges *list = (PlatTokenPrivileges *)buffer;
   for (const char *name : names) {
      uint64_t luid = 0;
      PlatAccess_LookupPrivilegeValue(name, &luid);
      // The 64-bit id is split into a low unsigned and a high signed half: 0x100000012 would give
      // 0x12 and 1. An attribute of 0 disables the privilege.
      list->privileges[list->count++] = {(uint32_t)luid, (int32_t)(luid >> 32),
                                         on ? (uint32_t)PLAT_SE_PRIVILEGE_ENABLED : 0u};
   }
   bool ok = PlatAccess_AdjustTokenPrivileges(token, false, list, 0, nullptr, nullptr);
   PlatAccess_CloseToken(token);
   return ok;
}

// Only a dump consisting of nothing but the unreadable root line becomes "(missing)". An
// unreadable key further down stays in the text, so trees with a locked sub-key can still be
// compared.
std::string
Dump(HKEY root, const std::string &path)
{
   std::string tree = TestSupport_RegTree(root, path);
   return tree == ". (unreadable)\n" ? "(missing)" : tree;
}

// Creates missing keys along the path, or reopens an existing key and adds to it. The data go in
// as raw bytes whatever the type, with no UTF-16 conversion. An ASSERT that fails here leaves only
// this helper; the calling test goes on.
void
Put(const std::string &path, const char *name, const std::string &data, uint32_t type = REG_BINARY)
{
   HKEY key;
   ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), "cls", 0, KEY_ALL_ACCESS, &key,
                               nullptr), 0);
   ASSERT_EQ(PlatReg_SetValue(key, name, type, (const uint8_t *)data.data(),
                              (uint32_t)data.size()), 0);
   PlatReg_CloseKey(key);
}

}  // namespace

TEST(PlatRegistryHive, SaveAndRestoreGiveTheSameTree)
{
   TempRoot root;
   Put("SOFTWARE\\Src", "top", "1");
   // The explicit length keeps the embedded NUL. Three bytes cannot be whole UTF-16 units, so the
   // value survives only if REG_SZ data are carried as bytes and not as text.
   Put("SOFTWARE\\Src\\A", "a", std::string("x\0y", 3), REG_SZ);
   // A value of size 0 must come back as an existing, empty value.
   Put("SOFTWARE\\Src\\A\\Deep", "d", "");
   Put("SOFTWARE\\Src\\B", "b", "bee");
   /* A key below that this process may not read does not stop the save. */
   void *nobody = nullptr;
   // This is S-1-5-32-999. The test depends on the process's token not holding it, so that a DACL
   // granting only this SID refuses the process.
   PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2, 32, 999, 0, 0, 0, 0, 0, 0,
                                       &nobody);
   alignas(8) uint8_t aclBytes[64];
   PlatAcl *acl = (PlatAcl *)aclBytes;
   PlatAccess_InitializeAcl(acl, sizeof aclBytes, PLAT_ACL_REVISION);
   PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, KEY_ALL_ACCESS, nobody);
   PlatSecurityDescriptor sd;
   PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION);
   PlatAccess_SetSecurityDescriptorDacl(&sd, true, acl, false);
   HKEY locked;
   // The handle that creates the key has the access it asked for, although the new DACL would
   // refuse a later KEY_READ open. The value therefore has to be set through this handle.
   ASSERT_EQ(PlatReg_CreateKeyWithSecurity(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src\\Locked", nullptr,
                                           0, KEY_ALL_ACCESS, &sd, &locked, nullptr), 0);
   PlatReg_SetValue(locked, "secret", REG_DWORD, (const uint8_t *)"\1\0\0\0", 4);
   PlatReg_CloseKey(locked);
   PlatAccess_FreeSid(nobody);

   std::string before = Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src");
   std::string file = root.path("src.hiv");
   HKEY src;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", 0, KEY_READ, &src), 0);
   // The refused save must also leave no file behind, or the next save would fail with
   // ERROR_ALREADY_EXISTS.
   EXPECT_EQ(PlatReg_SaveKey(src, file.c_str(), nullptr), ERROR_PRIVILEGE_NOT_HELD);
   ASSERT_TRUE(SetPrivileges({"SeBackupPrivilege"}, true));
   ASSERT_EQ(PlatReg_SaveKey(src, file.c_str(), nullptr), 0);
   EXPECT_EQ(PlatReg_SaveKey(src, file.c_str(), nullptr), ERROR_ALREADY_EXISTS);
   PlatReg_CloseKey(src);
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   /* Restored over a key with other contents: exactly the saved tree. */
   Put("SOFTWARE\\Dst\\Old", "old", "gone");
   Put("SOFTWARE\\Dst", "oldtop", "gone");
   HKEY dst;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dst", 0, KEY_ALL_ACCESS, &dst), 0);
   // Only the backup privilege is enabled at this point, and it does not stand in for the restore
   // privilege.
   EXPECT_EQ(PlatReg_RestoreKey(dst, file.c_str(), REG_FORCE_RESTORE | REG_NO_LAZY_FLUSH),
             ERROR_PRIVILEGE_NOT_HELD);
   ASSERT_TRUE(SetPrivileges({"SeBackupPrivilege", "SeRestorePrivilege"}, true));
   // 0x10 is the first bit beyond the four defined flags. The file and the privileges are good
   // here, so the flags alone cause the refusal.
   EXPECT_EQ(PlatReg_RestoreKey(dst, file.c_str(), 0x10), ERROR_INVALID_PARAMETER);
   EXPECT_EQ(PlatReg_RestoreKey(dst, root.path("missing.hiv").c_str(), REG_FORCE_RESTORE),
             ERROR_FILE_NOT_FOUND);
   ASSERT_EQ(PlatReg_RestoreKey(dst, file.c_str(), REG_FORCE_RESTORE | REG_NO_LAZY_FLUSH), 0);
   PlatReg_CloseKey(dst);
   std::string after = Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dst");
   EXPECT_EQ(after, before);
   /* The key that refuses this process came back with its own descriptor. */
   HKEY h = nullptr;
   // KEY_READ is checked against the restored DACL. The open below asks for no rights, so the DACL
   // has nothing to refuse; its success shows that the key exists and that the 5 came from its
   // descriptor.
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dst\\Locked", 0, KEY_READ, &h),
             ERROR_ACCESS_DENIED);
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dst\\Locked", 0, 0, &h), 0);
   PlatReg_CloseKey(h);
   // Both values put into the destination beforehand hold "gone", so one search covers the old
   // sub-key and the old top value.
   EXPECT_EQ(after.find("gone"), std::string::npos);

   /* A file that is no hive changes nothing. */
   FILE *f = fopen(root.path("bad.hiv").c_str(), "w");
   // The file starts with the format's name, so it is not turned away as a foreign file; what
   // follows the name is cut short and has to be detected.
   fputs("PQREGHIVE1\n\x05", f);
   fclose(f);
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dst", 0, KEY_ALL_ACCESS, &dst), 0);
   EXPECT_EQ(PlatReg_RestoreKey(dst, root.path("bad.hiv").c_str(), REG_FORCE_RESTORE),
             ERROR_REGISTRY_CORRUPT);
   PlatReg_CloseKey(dst);
   EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Dst"), after);
   // Later tests in the same process may expect the privileges to be off, as the first save above
   // does.
   SetPrivileges({"SeBackupPrivilege", "SeRestorePrivilege"}, false);
}

TEST(PlatRegistryHive, CopyTreeAndTheBuiltinTreeCalls)
{
   TempRoot root;
   Put("SOFTWARE\\From", "v", "1");
   Put("SOFTWARE\\From\\Sub\\Leaf", "w", "2");
   Put("SOFTWARE\\To", "kept", "3");
   PlatModule advapi = PlatDynLib_Load("advapi32.dll");
   ASSERT_NE(advapi, nullptr);
   // The exported calls take UTF-16 strings, unlike the UTF-8 PlatReg functions, hence the u""
   // literals below.
   auto copyTree = (int32_t(*)(HKEY, const char16_t *, HKEY))PlatDynLib_GetProc(advapi,
                                                                              "RegCopyTreeW");
   auto deleteTree = (int32_t(*)(HKEY, const char16_t *))PlatDynLib_GetProc(advapi,
                                                                         "RegDeleteTreeW");
   ASSERT_NE(copyTree, nullptr);
   ASSERT_NE(deleteTree, nullptr);
   HKEY to;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\To", 0, KEY_ALL_ACCESS, &to), 0);
   ASSERT_EQ(copyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\From", to), 0);
   // A self-relative descriptor with no owner, group or DACL is just its 20-byte header. Seeing it
   // on each key shows that copied keys get default security.
   const std::string none = " sd 20:";
   // The copy merges: "kept" was there before and survives beside the copied "v". In "v=3:1", 3 is
   // REG_BINARY and 1 the data.
   EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\To"),
             "." + none + " kept=3:3 v=3:1\n.\\Sub" + none + "\n.\\Sub\\Leaf" + none +
                " w=3:2\n");
   /* Without a sub-key the contents go and the key stays. */
   ASSERT_EQ(deleteTree(to, nullptr), 0);
   EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\To"), "." + none + "\n");
   EXPECT_EQ(deleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\From"), 0);
   EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\From"), "(missing)");
   // The handle is still usable because the earlier delete emptied its key without removing it.
   EXPECT_EQ(copyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\From", to), ERROR_FILE_NOT_FOUND);
   PlatReg_CloseKey(to);
   PlatDynLib_HideBuiltin("advapi32.dll", "RegCopyTreeW", true);
   EXPECT_EQ(PlatDynLib_GetProc(advapi, "RegCopyTreeW"), nullptr);
   // Hiding is undone so that later lookups of the name succeed again.
   PlatDynLib_HideBuiltin("advapi32.dll", "RegCopyTreeW", false);
   PlatDynLib_Free(advapi);
}

/*
 * A copy into the source itself or a key below it would copy what it had
 * just made: refused with 87 and nothing changed. A sibling whose name the
 * source's begins, and a key above the source, are ordinary destinations.
 */
TEST(PlatRegistryHive, CopyTreeRefusesADestinationInsideItsSource)
{
   const std::string none = " sd 20:";
   struct Case {
      const char *what;
      const char *source;        /* below HKEY_LOCAL_MACHINE; "" its root */
      const char *destination;
      int32_t status;
      std::string copied;        /* the destination afterwards, when the copy is made */
   };
   // "FromAndMore" begins with the text of "From" but continues without a '\', so a bare prefix
   // comparison would wrongly refuse it. In the last case Sub's contents land directly in From:
   // Leaf appears beside Sub, which stays, as does From's own "v".
   const Case cases[] = {
      {"the source itself", "SOFTWARE\\From", "SOFTWARE\\From", ERROR_INVALID_PARAMETER, ""},
      {"the source in another spelling", "SOFTWARE\\From", "software\\FROM",
       ERROR_INVALID_PARAMETER, ""},
      {"a key below the source", "SOFTWARE\\From", "SOFTWARE\\From\\Sub\\Leaf",
       ERROR_INVALID_PARAMETER, ""},
      {"a new key below the source", "SOFTWARE\\From", "SOFTWARE\\From\\New",
       ERROR_INVALID_PARAMETER, ""},
      {"any key below the root", "", "SOFTWARE\\To", ERROR_INVALID_PARAMETER, ""},
      {"a sibling with a longer name", "SOFTWARE\\From", "SOFTWARE\\FromAndMore", ERROR_SUCCESS,
       "." + none + " v=3:1\n.\\Sub" + none + "\n.\\Sub\\Leaf" + none + " w=3:2\n"},
      {"a key above the source", "SOFTWARE\\From\\Sub", "SOFTWARE\\From", ERROR_SUCCESS,
       "." + none + " v=3:1\n.\\Leaf" + none + " w=3:2\n.\\Sub" + none + "\n.\\Sub\\Leaf" +
          none + " w=3:2\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Each case builds its own root inside the loop, so keys copied by one case do not show up
      // in the dumps of the next.
      TempRoot root;
      Put("SOFTWARE\\From", "v", "1");
      Put("SOFTWARE\\From\\Sub\\Leaf", "w", "2");
      Put("SOFTWARE\\To", "kept", "3");
      HKEY to;
      // Created rather than opened, since "New" and "FromAndMore" do not exist yet. This comes
      // before the dump, so an empty "New" is part of the state that a refused copy must preserve.
      ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, c.destination, nullptr, 0, KEY_ALL_ACCESS,
                                  &to, nullptr), 0);
      std::string before = Dump(HKEY_LOCAL_MACHINE, "SOFTWARE");
      EXPECT_EQ(PlatReg_CopyTree(HKEY_LOCAL_MACHINE, c.source, to), c.status);
      PlatReg_CloseKey(to);
      if (c.status != ERROR_SUCCESS) {
         // The whole of SOFTWARE is compared, not just the destination, so a stray key or value
         // elsewhere in it is noticed too.
         EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);
      } else {
         EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, c.destination), c.copied);
      }
   }
}
