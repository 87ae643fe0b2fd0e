/*
 * w32util_test.cpp --
 *
 *    Install and application-data directories from the product's registry
 *    key, SIDs, safe directories and the safe temporary directory. A
 *    directory owned by another user can only be made as root: those
 *    checks are skipped otherwise.
 */
#include "user/w32util.h"
#include "user/util.h"
#include "user/utilInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file/file.h"
#include "misc/win32u.h"
#include "misc/win32uRegistry.h"
#include "platform/platShellFolder.h"
#include "platform/platVolume.h"
#include "productState/productState.h"
#include "user/userTestUtil.h"

namespace {

/* Sets a string value under HKEY_LOCAL_MACHINE\<key>. */
void
SetValue(const char *key, const char *name, const std::string &value)
{
   HKEY h;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &h, nullptr),
             0);
   // The size is the text's length without a terminating null, so the reader has to cope with a
   // value stored that way.
   ASSERT_EQ(Win32U_RegSetValueEx(h, name, 0, REG_SZ, (const uint8_t *)value.data(),
                                  (uint32_t)value.size()),
             0);
   PlatReg_CloseKey(h);
}

// The key is asked for on each call, so after ProductState_Set the value goes under the new
// product's key. The fallback test below depends on this.
void
SetProductValue(const char *name, const std::string &value)
{
   SetValue(ProductState_GetRegistryKey(), name, value);
}

// Uses lstat, so a symbolic link to a directory doesn't count as one.
bool
IsDir(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the set-id and sticky bits along with the permissions. A missing path gives 0, which can't
// be mistaken for the expected 0700.
mode_t
ModeOf(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/* Runs fn as user nobody in a child process; "" or what went wrong. */
template <typename Fn>
std::string
AsNobody(Fn fn)
{
   struct passwd *pw = getpwnam("nobody");
   if (pw == nullptr) {
      return "no user nobody";
   }
   // The ids are copied out because getpwnam returns a record in storage that a later call may
   // overwrite.
   uid_t uid = pw->pw_uid;
   gid_t gid = pw->pw_gid;
   int fds[2];
   if (pipe(fds) != 0) {
      return "pipe";
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      std::string r;
      // The user id is changed last, since after that the process may no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
         r = "cannot become nobody";
      } else {
         r = fn();
      }
      // The text goes back through a pipe because failures recorded in the child would be lost
      // with it. An empty string writes nothing, and the parent then reads an empty result.
      ssize_t n = write(fds[1], r.data(), r.size());
      (void)n;
      _exit(0);
   }
   // The parent must close its own copy of the write end first, or the read loop would never see
   // the end of the data.
   close(fds[1]);
   std::string result;
   char buf[256];
   // Reading comes before waitpid, because a child blocked on a full pipe would never exit.
   for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      result.append(buf, (size_t)n);
   }
   close(fds[0]);
   int status;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? result : "child died";
}

} // namespace

TEST(W32UtilInstallPathTest, FromTheProductKey)
{
   TempRoot root;
   // Without a value the result is an empty string and not null, and a name passed along isn't
   // returned on its own.
   EXPECT_EQ(Take(W32Util_GetInstallPath()), "");
   EXPECT_EQ(Take(W32Util_GetInstallPathWith("bin\\x.exe")), "");

   // The stored path lacks a separator at its end. The getter adds one, and a null name gives the
   // same result as no name.
   SetProductValue("InstallPath", "C:\\Program Files\\X");
   EXPECT_EQ(Take(W32Util_GetInstallPath()), "C:\\Program Files\\X\\");
   EXPECT_EQ(Take(W32Util_GetInstallPathWith("bin\\x.exe")), "C:\\Program Files\\X\\bin\\x.exe");
   EXPECT_EQ(Take(W32Util_GetInstallPathWith(nullptr)), "C:\\Program Files\\X\\");

   // Either kind of slash at the end is accepted and kept, so a second one is never added.
   SetProductValue("InstallPath", "C:\\Program Files\\X/");
   EXPECT_EQ(Take(W32Util_GetInstallPath()), "C:\\Program Files\\X/");
   SetProductValue("InstallPath", "C:\\Program Files\\X\\");
   EXPECT_EQ(Take(W32Util_GetInstallPath()), "C:\\Program Files\\X\\");

   /* Longer than the first buffer: read whole after one growth. */
   std::string longPath = "D:\\" + std::string(700, 'p');
   SetProductValue("InstallPath", longPath);
   EXPECT_EQ(Take(W32Util_GetInstallPath()), longPath + "\\");
}

TEST(W32UtilInstallPathTest, FallsBackToTheDefaultProductKey)
{
   /* The child leaves by _exit: its root is made inside this one. */
   TempRoot root;
   // Changing the product alters state of the whole process, so it happens in a child that exits
   // with 0 on success. The new product has no InstallPath yet, so the value under the "Pelqar
   // Benchra" key is used. Once F:\Own is stored under its own key, that one wins.
   EXPECT_EXIT(
      {
         char *fallback = ProductState_GetRegistryKeyFor("Pelqar Benchra");
         SetValue(fallback, "InstallPath", "E:\\Fallback");
         free(fallback);
         ProductState_Set(ProductState_GetProduct(), "Pelqar Other Product", nullptr,
                          ProductState_GetBuildNumber(), 0);
         std::string path = Take(W32Util_GetInstallPath());
         SetProductValue("InstallPath", "F:\\Own");
         std::string own = Take(W32Util_GetInstallPath());
         _exit(path == "E:\\Fallback\\" && own == "F:\\Own\\" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(W32UtilAppDataTest, SharedProductAndUserDirectories)
{
   TempRoot root;
   // The path is compared before IsDir is asked, because the call itself creates the directory.
   std::string shared = Take(W32Util_GetAppDataPath());
   EXPECT_EQ(shared, root.path("ProgramData/Pelqar"));
   EXPECT_TRUE(IsDir(shared));
   // The backslash in the relative name becomes a forward slash in the joined path.
   EXPECT_EQ(Take(W32Util_GetAppDataFilePath("Pelqar Jexa\\host.pqpl")),
             shared + "/Pelqar Jexa/host.pqpl");

   // The product's directory is made below the shared one, and the name is then joined to it. A
   // null name returns the directory alone.
   std::string product = Take(W32Util_GetProductAppDataDir("x.cfg"));
   EXPECT_EQ(product, shared + "/" + ProductState_GetName() + "/x.cfg");
   EXPECT_TRUE(IsDir(shared + "/" + ProductState_GetName()));
   EXPECT_EQ(Take(W32Util_GetProductAppDataDir(nullptr)), shared + "/" + ProductState_GetName());

   /* The registry's directory must exist; only the maker's folder is made. */
   std::string elsewhere = root.path("data");
   SetProductValue("AppDataPath", elsewhere);
   // The configured directory isn't there yet, so the call returns null instead of creating it.
   // The same call succeeds after the mkdir below.
   EXPECT_EQ(W32Util_GetAppDataPath(), nullptr);
   ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
   EXPECT_EQ(Take(W32Util_GetAppDataPath()), elsewhere + "/Pelqar");
   EXPECT_TRUE(IsDir(elsewhere + "/Pelqar"));

   std::string user = Take(W32Util_GetAppDataDir());
   // Compared with the directory the previous call returned, so the check holds wherever the
   // user's directory lies.
   EXPECT_EQ(Take(W32Util_GetAppDataPathWith("prefs.ini")), user + "/prefs.ini");
   EXPECT_EQ(Take(W32Util_GetAppDataPathWith(nullptr)), user);
}

TEST(W32UtilAppDataTest, FailsWhenTheDirectoryCannotBeMade)
{
   TempRoot root;
   // A plain file stands where the directory should be, so no folder can be made in it. The
   // product directory is built on the same path and must fail with it.
   std::string file = root.path("plain");
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
   SetProductValue("AppDataPath", file);
   EXPECT_EQ(W32Util_GetAppDataPath(), nullptr);
   EXPECT_EQ(W32Util_GetProductAppDataDir("x"), nullptr);
}

TEST(W32UtilSidTest, UserAndAdministrators)
{
   PlatSid *user = nullptr;
   PlatSid *admins = nullptr;
   ASSERT_TRUE(W32Util_GetCurrentUserSid(&user));
   ASSERT_TRUE(W32Util_GetLocalAdminGroupSid(&admins));
   // The user's SID ends in the effective user id: for user 1000 it reads S-1-22-1-1000.
   EXPECT_EQ(Take(PlatSecurity_SidToString(user)), "S-1-22-1-" + std::to_string(geteuid()));
   EXPECT_EQ(Take(PlatSecurity_SidToString(admins)), "S-1-5-32-544");
   // These SIDs are released with PlatSecurity_FreeSid, not with free as in the tests of the
   // well-known SIDs.
   PlatSecurity_FreeSid(user);
   PlatSecurity_FreeSid(admins);
}

TEST(W32UtilSafeDirTest, MadeDirectoriesAreSafe)
{
   TempRoot root;
   std::string dir = root.path("safe");
   // With an empty mask the 0700 checked below can only come from the function itself. The old
   // mask is put back before the ASSERT, so a failure doesn't leave it changed for later tests.
   mode_t old = umask(0);
   // Separators at the end are accepted, both when making a directory and when checking it, in
   // either form and more than once.
   bool made = W32Util_MakeSafeDirectory((dir + "/").c_str());
   umask(old);
   ASSERT_TRUE(made);
   EXPECT_EQ(ModeOf(dir), 0700u);
   EXPECT_TRUE(W32Util_IsDirectorySafe(dir.c_str()));
   EXPECT_TRUE(W32Util_IsDirectorySafe((dir + "//").c_str()));
   EXPECT_TRUE(W32Util_IsDirectorySafe((dir + "\\").c_str()));

   // An existing directory is refused, even one that is safe, so success means that this call made
   // it. Missing parents aren't created either.
   EXPECT_FALSE(W32Util_MakeSafeDirectory(dir.c_str()));   /* exists */
   EXPECT_FALSE(W32Util_MakeSafeDirectory(root.path("no/parent").c_str()));

   /* Readable by others is fine; writable by others is not. */
   ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
   EXPECT_TRUE(W32Util_IsDirectorySafe(dir.c_str()));
   // Each mode gives write access to the group, to others or to both. The sticky bit in 01777
   // doesn't make up for it.
   for (mode_t mode : {0770, 0707, 0777, 01777}) {
      ASSERT_EQ(chmod(dir.c_str(), mode), 0);
      EXPECT_FALSE(W32Util_IsDirectorySafe(dir.c_str())) << std::oct << mode;
   }
}

TEST(W32UtilSafeDirTest, LinksFilesAndMissingPathsAreNotSafe)
{
   TempRoot root;
   std::string dir = root.path("safe");
   ASSERT_TRUE(W32Util_MakeSafeDirectory(dir.c_str()));
   // The link's target is safe, so only the link itself can be the reason for the refusal. With a
   // slash at the end the system would follow the link, so the separators have to be removed
   // before the path is examined.
   std::string link = root.path("link");
   ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
   EXPECT_FALSE(W32Util_IsDirectorySafe(link.c_str()));
   EXPECT_FALSE(W32Util_IsDirectorySafe((link + "/").c_str()));

   std::string file = root.path("file");
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
   EXPECT_FALSE(W32Util_IsDirectorySafe(file.c_str()));
   EXPECT_FALSE(W32Util_IsDirectorySafe(root.path("missing").c_str()));
}

TEST(W32UtilSafeDirTest, OwnedByAnotherUser)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "a directory of another user can only be made as root";
   }
   struct passwd *nobody = getpwnam("nobody");
   if (nobody == nullptr) {
      GTEST_SKIP() << "no user nobody";
   }
   TempRoot root;
   // The root is opened for search, so that user nobody can reach the two directories below it.
   ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
   std::string theirs = root.path("theirs");
   std::string mine = root.path("mine");
   ASSERT_TRUE(W32Util_MakeSafeDirectory(theirs.c_str()));
   ASSERT_TRUE(W32Util_MakeSafeDirectory(mine.c_str()));
   // The directory is made first and given away afterwards, which needs root. Its mode stays 0700,
   // so ownership alone decides the next check.
   ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
   ASSERT_EQ(chmod(mine.c_str(), 0755), 0);

   // Another ordinary user's directory isn't safe, even in the eyes of root.
   EXPECT_FALSE(W32Util_IsDirectorySafe(theirs.c_str()));   /* root sees nobody's */
   // The child checks both rules from the other side: one's own directory is safe, and so is one
   // owned by root, since root counts as an administrator. The lambda returns the failed rule as
   // text, and an empty string means both held.
   std::string verdict = AsNobody([&]() -> std::string {
      if (!W32Util_IsDirectorySafe(theirs.c_str())) {
         return "nobody's own directory is not safe for nobody";
      }
      if (!W32Util_IsDirectorySafe(mine.c_str())) {
         return "a directory of root (an administrator) is not safe for nobody";
      }
      return "";
   });
   EXPECT_EQ(verdict, "");
}

TEST(W32UtilSafeDirTest, VolumesWithoutAccessListsJustCreate)
{
   TempRoot root;
   std::string dir = root.path("noacl");
   // The second argument says whether the volume supports access lists. With false the directory
   // is created if missing and its permissions aren't examined.
   EXPECT_TRUE(UtilAcceptSafeDirectory(dir.c_str(), false));
   EXPECT_TRUE(IsDir(dir));
   ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
   EXPECT_TRUE(UtilAcceptSafeDirectory(dir.c_str(), false));   /* taken as it is */
   // The same 0777 directory that was just accepted is refused once access lists count.
   EXPECT_FALSE(UtilAcceptSafeDirectory(dir.c_str(), true));

   std::string fresh = root.path("acl");
   EXPECT_TRUE(UtilAcceptSafeDirectory(fresh.c_str(), true));
   EXPECT_EQ(ModeOf(fresh), 0700u);

   PlatVolumeInfo info;
   char *volume = PlatVolume_GetPathName(root.path().c_str());
   ASSERT_NE(volume, nullptr);
   ASSERT_TRUE(PlatVolume_GetInformation(volume, &info));
   free(volume);
   // The expected answer is worked out from the volume's own flags, so the test holds on a file
   // system of either kind.
   EXPECT_EQ(W32Util_DoesVolumeSupportAcls(root.path().c_str()),
             (info.fileSystemFlags & PLAT_FILE_PERSISTENT_ACLS) != 0);
}

TEST(UtilSafeTmpDirTest, NamedAfterTheUserAndKept)
{
   /* The child leaves by _exit: its root is made inside this one. */
   TempRoot root;
   // The directory is expected below the temporary directory as "pelqar-" plus the user name. The
   // second call passes the other argument value and must return the directory the first one made,
   // so a process gets the same place each time. Mode 0700 and the safety check are tested on the
   // result.
   EXPECT_EXIT(
      {
         std::string tmp = Take(File_GetTmpDir(true));
         std::string user = Take(Win32U_GetUserName());
         std::string expected = Take(File_PathJoinSep(tmp.c_str(), ("pelqar-" + user).c_str()));
         std::string first = Take(Util_GetSafeTmpDir(true));
         std::string second = Take(Util_GetSafeTmpDir(false));
         bool ok = first == expected && second == first && ModeOf(first) == 0700u &&
                   W32Util_IsDirectorySafe(first.c_str());
         if (!ok) {
            // The child's exit status only says that something differed, so the paths are printed
            // for whoever reads the failure.
            fprintf(stderr, "got %s and %s, expected %s\n", first.c_str(), second.c_str(),
                    expected.c_str());
         }
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UtilSafeTmpDirTest, AnUnsafeDirectoryIsPassedOver)
{
   /* The child leaves by _exit: its root is made inside this one. */
   TempRoot root;
   // chmod follows mkdir because the umask cuts the mode given to mkdir: with 022, 0777 would
   // become 0755, which counts as safe. The plain name and "-1" are unsafe, so "-2" must be found.
   // After "-2" is opened too, the result must be a new directory with the same prefix and mode
   // 0700.
   EXPECT_EXIT(
      {
         std::string tmp = Take(File_GetTmpDir(true));
         std::string user = Take(Win32U_GetUserName());
         std::string base = tmp + "/pelqar-" + user;
         mkdir(base.c_str(), 0777);
         chmod(base.c_str(), 0777);
         /* An unsafe and a safe numbered one: the safe one is found. */
         mkdir((base + "-1").c_str(), 0777);
         chmod((base + "-1").c_str(), 0777);
         mkdir((base + "-2").c_str(), 0700);
         std::string found = Take(Util_GetSafeTmpDir(true));
         if (found != base + "-2") {
            fprintf(stderr, "found %s\n", found.c_str());
            // Leaving here keeps the second half from running on a wrong start, since it assumes
            // that "-2" was the one in use.
            _exit(1);
         }
         /* Once it becomes unsafe, a new one is made. */
         chmod((base + "-2").c_str(), 0777);
         std::string made = Take(Util_GetSafeTmpDir(true));
         bool ok = made.rfind(base + "-", 0) == 0 && made != base + "-1" &&
                   made != base + "-2" && ModeOf(made) == 0700u;
         if (!ok) {
            fprintf(stderr, "made %s\n", made.c_str());
         }
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
