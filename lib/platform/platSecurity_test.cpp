/*
 * platSecurity_test.cpp --
 *
 *    SIDs, the administrators, and the security facts of files: owner
 *    (root's files belong to the Administrators group), links not
 *    followed, write permission for others, private directories whatever
 *    the umask. Ownership by another user can only be made as root; those
 *    cases are skipped otherwise.
 */
#include "platform/platSecurity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platEnv.h"
#include "platform/platError.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

// Takes over freeing the string, so checks can compare by value. A null result becomes a visible
// marker, which fails a comparison instead of crashing it.
std::string
SidText(const PlatSid *sid)
{
   char *text = PlatSecurity_SidToString(sid);
   std::string s = text != nullptr ? text : "<NULL>";
   free(text);
   return s;
}

/* A SID for a user or group id, made by owning a file with it (root only). */
std::string
OwnerOf(const std::string &path)
{
   PlatFileSecurity sec;
   // An error comes back as text, because a helper that returns a string cannot use the ASSERT
   // macros. The failing comparison then shows the error number.
   if (!PlatSecurity_GetFileSecurity(path.c_str(), &sec)) {
      return "<error " + std::to_string(PlatError_GetLast()) + ">";
   }
   std::string s = SidText(sec.owner);
   PlatSecurity_FreeFileSecurity(&sec);
   return s;
}

} // namespace

// Checks the text form, length, comparison and copying. With uid 1000 the user's text is
// S-1-22-1-1000.
TEST(PlatSecurityTest, SidsOfUserAndAdministrators)
{
   PlatSid *user = nullptr;
   PlatSid *admins = nullptr;
   ASSERT_TRUE(PlatSecurity_GetCurrentUserSid(&user));
   ASSERT_TRUE(PlatSecurity_GetAdminGroupSid(&admins));
   EXPECT_EQ(SidText(user), "S-1-22-1-" + std::to_string(geteuid()));
   EXPECT_EQ(SidText(admins), "S-1-5-32-544");
   // 8 bytes plus 4 for each of the two sub-authorities, 32 and 544.
   EXPECT_EQ(PlatSecurity_GetSidLength(admins), 16u);
   EXPECT_FALSE(PlatSecurity_EqualSid(user, admins));
   EXPECT_FALSE(PlatSecurity_EqualSid(user, nullptr));

   PlatSid *copy = PlatSecurity_CopySid(user);
   ASSERT_NE(copy, nullptr);
   // The copy must be its own allocation, since both it and the original are freed below.
   EXPECT_NE(copy, user);
   EXPECT_TRUE(PlatSecurity_EqualSid(copy, user));
   EXPECT_EQ(PlatSecurity_CopySid(nullptr), nullptr);

   PlatSecurity_FreeSid(copy);
   PlatSecurity_FreeSid(user);
   PlatSecurity_FreeSid(admins);
}

// The group name is looked up at each call, so a change of the variable between two calls changes
// the answer for the same identifier.
TEST(PlatSecurityTest, AdministratorsAreRootAndTheConfiguredGroup)
{
   PlatSid *admins = nullptr;
   ASSERT_TRUE(PlatSecurity_GetAdminGroupSid(&admins));
   EXPECT_TRUE(PlatSecurity_IsAdministrator(admins));
   PlatSecurity_FreeSid(admins);
   EXPECT_FALSE(PlatSecurity_IsAdministrator(nullptr));

   {
      ScopedEnv unset("PELQAR_ADMIN_GROUP", nullptr);
      char *name = PlatSecurity_GetAdminGroupName();
      EXPECT_STREQ(name, "sudo");
      free(name);
   }

   /* The current user is an administrator once its own group is the administrators'. */
   struct group *own = getgrgid(getegid());
   ASSERT_NE(own, nullptr);
   // getgrgid returns static storage that later group lookups may overwrite, so the name is
   // copied.
   std::string ownGroup = own->gr_name;
   PlatSid *user = nullptr;
   ASSERT_TRUE(PlatSecurity_GetCurrentUserSid(&user));
   {
      ScopedEnv set("PELQAR_ADMIN_GROUP", ownGroup.c_str());
      char *name = PlatSecurity_GetAdminGroupName();
      EXPECT_EQ(name, ownGroup);
      free(name);
      // Passes through PlatSecurityUserInGroup, which reads the account database for the uid and
      // not the group list of the running process.
      EXPECT_TRUE(PlatSecurity_IsAdministrator(user));
   }
   // Root is left out because uid 0 is accepted whatever the group lookup gives.
   if (geteuid() != 0) {
      ScopedEnv set("PELQAR_ADMIN_GROUP", "pelqar-no-such-group");
      EXPECT_FALSE(PlatSecurity_IsAdministrator(user));
   }
   PlatSecurity_FreeSid(user);
}

// Needs a user named nobody, and root to give a directory away with chown. It is skipped when
// either is lacking.
TEST(PlatSecurityTest, RootIsAlwaysAnAdministratorOtherUsersOnlyByGroup)
{
   struct passwd *nobody = getpwnam("nobody");
   if (nobody == nullptr) {
      GTEST_SKIP() << "no user nobody";
   }
   struct group *nobodyGroup = getgrgid(nobody->pw_gid);
   ASSERT_NE(nobodyGroup, nullptr);
   std::string groupName = nobodyGroup->gr_name;

   /* Only the SIDs the layer hands out can be asked about: make them through file owners. */
   if (geteuid() != 0) {
      GTEST_SKIP() << "files of other users can only be made as root";
   }
   TempRoot root;
   std::string mine = root.path("mine");
   std::string theirs = root.path("theirs");
   ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
   ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
   ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

   /* Root's files are the Administrators group's; nobody's are nobody's. */
   EXPECT_EQ(OwnerOf(mine), "S-1-5-32-544");
   // An owner other than uid 0 keeps its own user identifier and is not mapped to the
   // Administrators group.
   EXPECT_EQ(OwnerOf(theirs), "S-1-22-1-" + std::to_string(nobody->pw_uid));

   PlatFileSecurity sec;
   ASSERT_TRUE(PlatSecurity_GetFileSecurity(theirs.c_str(), &sec));
   {
      // Both blocks ask about the same owner, so only the configured group can account for the
      // different answers.
      ScopedEnv set("PELQAR_ADMIN_GROUP", "pelqar-no-such-group");
      EXPECT_FALSE(PlatSecurity_IsAdministrator(sec.owner));
   }
   {
      ScopedEnv set("PELQAR_ADMIN_GROUP", groupName.c_str());
      EXPECT_TRUE(PlatSecurity_IsAdministrator(sec.owner));
   }
   PlatSecurity_FreeFileSecurity(&sec);

   PlatSid *user = nullptr;
   ASSERT_TRUE(PlatSecurity_GetCurrentUserSid(&user));
   ScopedEnv set("PELQAR_ADMIN_GROUP", "pelqar-no-such-group");
   // The identifier here is S-1-22-1-0 and not the Administrators group's, so this exercises the
   // uid 0 test, with no group to help it.
   EXPECT_TRUE(PlatSecurity_IsAdministrator(user));   /* root */
   PlatSecurity_FreeSid(user);
}

TEST(PlatSecurityTest, FileSecurityOfDirectoriesFilesAndLinks)
{
   TempRoot root;
   std::string dir = root.path("dir");
   std::string file = root.path("file");
   std::string link = root.path("link");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
   // The target is a directory on purpose: had the link been followed, isDirectory would be true
   // below.
   ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);

   PlatFileSecurity sec;
   ASSERT_TRUE(PlatSecurity_GetFileSecurity(dir.c_str(), &sec));
   EXPECT_TRUE(sec.isDirectory);
   EXPECT_FALSE(sec.isReparsePoint);
   EXPECT_FALSE(sec.writableByOthers);
   // Each successful read allocates a new owner, so it is released before sec is filled again.
   PlatSecurity_FreeFileSecurity(&sec);

   ASSERT_TRUE(PlatSecurity_GetFileSecurity(link.c_str(), &sec));
   EXPECT_FALSE(sec.isDirectory);   /* the link itself, not its target */
   EXPECT_TRUE(sec.isReparsePoint);
   PlatSecurity_FreeFileSecurity(&sec);

   ASSERT_TRUE(PlatSecurity_GetFileSecurity(file.c_str(), &sec));
   EXPECT_FALSE(sec.isDirectory);
   PlatSecurity_FreeFileSecurity(&sec);

   // 0775 grants write to the group alone, 0757 to others alone and 0722 to both, so each of the
   // two bits is shown to count by itself. chmod sets them exactly, as the umask does not apply to
   // it.
   for (mode_t mode : {0775, 0757, 0722}) {
      ASSERT_EQ(chmod(dir.c_str(), mode), 0);
      ASSERT_TRUE(PlatSecurity_GetFileSecurity(dir.c_str(), &sec));
      EXPECT_TRUE(sec.writableByOthers) << std::oct << mode;
      PlatSecurity_FreeFileSecurity(&sec);
   }

   // A failed read leaves owner null, so nothing is freed after these two calls.
   EXPECT_FALSE(PlatSecurity_GetFileSecurity(root.path("missing").c_str(), &sec));
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
   // The parent is a regular file, which lstat reports as ENOTDIR and not ENOENT, hence 3 and not
   // 2.
   EXPECT_FALSE(PlatSecurity_GetFileSecurity((file + "/below").c_str(), &sec));
   EXPECT_EQ(PlatError_GetLast(), ERROR_PATH_NOT_FOUND);
}

// Tries both extremes of the umask. Under 0 nothing is masked, and under 0777 mkdir alone would
// leave mode 0000, so the second directory depends on the chmod.
TEST(PlatSecurityTest, PrivateDirectoryIgnoresTheUmask)
{
   TempRoot root;
   std::string dir = root.path("private");
   mode_t old = umask(0);
   bool made = PlatSecurity_CreatePrivateDirectory(dir.c_str());
   umask(0777);
   std::string second = root.path("second");
   bool madeSecond = PlatSecurity_CreatePrivateDirectory(second.c_str());
   // The umask belongs to the whole process and a failed ASSERT leaves the test at once, so it is
   // restored before the results are checked.
   umask(old);
   ASSERT_TRUE(made);
   ASSERT_TRUE(madeSecond);
   struct stat st;
   ASSERT_EQ(stat(dir.c_str(), &st), 0);
   // 07777 drops the file type but keeps the set-id and sticky bits, so those must be clear too.
   EXPECT_EQ(st.st_mode & 07777, 0700u);
   ASSERT_EQ(stat(second.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0700u);

   EXPECT_FALSE(PlatSecurity_CreatePrivateDirectory(dir.c_str()));
   EXPECT_EQ(PlatError_GetLast(), ERROR_ALREADY_EXISTS);
   // Only the last directory of a path is created, so a missing "no" fails with 3.
   EXPECT_FALSE(PlatSecurity_CreatePrivateDirectory(root.path("no/such").c_str()));
   EXPECT_EQ(PlatError_GetLast(), ERROR_PATH_NOT_FOUND);
}
