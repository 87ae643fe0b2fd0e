/*
 * w32utilKiosk_test.cpp --
 *
 *    Tests of the kiosk player's Windows helpers: product and user
 *    directories, registry DWORDs and the autorun setting, transfers with
 *    a time-out, UTF-16 conversion, the user group's security descriptor,
 *    the administrator test, versions and string lists.
 */
#include "user/utilKiosk.h"
#include "user/w32utilKiosk.h"

#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platWinVersion.h"
#include "productState/productState.h"
#include "testsupport/tempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::HasSubstr;

// Takes over the C string a helper returned and frees it, so a call can stand inside an
// expectation without a leak. Null becomes "(null)", which keeps a failed call apart from the
// valid empty result "".
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

// Builds the user's expected directory from the host's own answer for the user name, so the paths
// hold for whichever account runs the tests.
std::string
UserDir(const TempRoot &root)
{
   char *user = PlatHostFacts_GetUserName();
   std::string dir = root.path("users/") + user;
   free(user);
   return dir;
}

// Writes the bytes as given, with no text conversion, so a REG_SZ must arrive as UTF-16 with its
// size in bytes. The ASSERTs leave only this helper: the calling test goes on after a failure
// here.
void
SetValue(HKEY root, const char *subKey, const char *name, uint32_t type, const void *data,
         uint32_t size)
{
   HKEY key;
   ASSERT_EQ(0, PlatReg_CreateKey(root, subKey, nullptr, 0, KEY_ALL_ACCESS, &key, nullptr));
   ASSERT_EQ(0, PlatReg_SetValue(key, name, type, (const uint8_t *)data, size));
   PlatReg_CloseKey(key);
}

// Stores a value under the product's own key and creates the key when it is absent. Unlike
// SetValue it takes char text, and the size passed leaves out the terminating null.
void
SetString(const char *name, const char *text)
{
   HKEY key;
   ASSERT_EQ(0, Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, ProductState_GetRegistryKey(), 0,
                                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
   ASSERT_EQ(0, Win32U_RegSetValueEx(key, name, 0, REG_SZ, (const uint8_t *)text,
                                     (uint32_t)strlen(text)));
   PlatReg_CloseKey(key);
}

TEST(W32UtilKiosk, InstallPath64)
{
   TempRoot root;
   // These three checks must come before the first SetString, which creates the key. A missing
   // value gives an empty string rather than null, with or without a name to append, while opening
   // the missing key does give null.
   EXPECT_EQ("", Take(W32Util_GetInstallPath64()));
   EXPECT_EQ("", Take(W32Util_GetInstallPath64With("bin\\player.exe")));
   EXPECT_EQ(nullptr, W32Util_OpenProductKey(KEY_READ));

   // The stored path has no separator at its end, so the getter has to add one before a name can
   // be appended.
   SetString("InstallPath64", "C:\\Program Files\\Pelqar\\Player");
   EXPECT_EQ("C:\\Program Files\\Pelqar\\Player\\", Take(W32Util_GetInstallPath64()));
   EXPECT_EQ("C:\\Program Files\\Pelqar\\Player\\bin\\player.exe",
             Take(W32Util_GetInstallPath64With("bin\\player.exe")));
   EXPECT_EQ("C:\\Program Files\\Pelqar\\Player\\", Take(W32Util_GetInstallPath64With(nullptr)));
   // A forward slash at the end already counts as a separator, so nothing is added.
   SetString("InstallPath64", "/opt/pelqar/");
   EXPECT_EQ("/opt/pelqar/", Take(W32Util_GetInstallPath64()));
   /* A long value is read whole. */
   std::string longPath = "D:\\" + std::string(700, 'p');
   // The value is 3 + 700 = 703 characters long, and the result must be 704 with the added
   // backslash.
   SetString("InstallPath64", longPath.c_str());
   EXPECT_EQ(longPath + "\\", Take(W32Util_GetInstallPath64()));

   HKEY key = W32Util_OpenProductKey(KEY_READ);
   ASSERT_NE(nullptr, key);
   PlatReg_CloseKey(key);
}

TEST(W32UtilKiosk, UserDirectories)
{
   TempRoot root;
   std::string user = UserDir(root);
   EXPECT_EQ(user + "/AppData/Local/Pelqar", Take(W32Util_GetLocalAppDataPath()));
   EXPECT_EQ(user + "/AppData/Local/Pelqar/logs", Take(W32Util_GetLocalAppDataPathWith("logs")));
   // A null name gives the directory itself, with no separator left at its end.
   EXPECT_EQ(user + "/AppData/Local/Pelqar", Take(W32Util_GetLocalAppDataPathWith(nullptr)));
   // This helper joins onto the shared ProgramData directory, not onto one below the user's
   // directory like its neighbours.
   EXPECT_EQ(root.path("ProgramData/Pelqar/policy.ini"),
             Take(W32Util_GetAppDataPathJoin("policy.ini")));
   EXPECT_EQ(user + "/Documents", Take(W32Util_GetMyDocumentsPath()));
}

TEST(W32UtilKiosk, DefaultVMDirectory)
{
   TempRoot root;
   std::string user = UserDir(root);
   // A configured directory is returned unchanged. Null and the empty string both mean that none
   // is configured and select the default below Documents.
   EXPECT_EQ("D:\\VMs", Take(W32Util_GetDefaultVMDirectory("D:\\VMs")));
   EXPECT_EQ(user + "/Documents/Virtual Machines", Take(W32Util_GetDefaultVMDirectory(nullptr)));
   EXPECT_EQ(user + "/Documents/Virtual Machines", Take(W32Util_GetDefaultVMDirectory("")));

   PlatWinVersion xp;
   PlatWinVersion_GetDefault(&xp);
   xp.major = 5;
   xp.minor = 1;
   // The helper takes no version argument, so 5.1 reaches it through state shared by the whole
   // process. The call with null at the end is needed so that later tests don't run with this
   // version.
   PlatWinVersion_Set(&xp);
   EXPECT_EQ(user + "/Documents/My Virtual Machines", Take(W32Util_GetDefaultVMDirectory(nullptr)));
   PlatWinVersion_Set(nullptr);
}

TEST(W32UtilKiosk, RegistryDwords)
{
   TempRoot root;
   const char *key = "Software\\Pelqar Test\\Dwords";
   uint32_t value = 0;
   // Neither the key nor the value exists yet. Further down the key exists and only "w" is
   // missing, and the result is the same code.
   EXPECT_EQ(W32UTIL_REG_NOT_FOUND, W32UtilGetRegDWORD(key, HKEY_LOCAL_MACHINE, "v", &value));

   // The top bit of 0xDEADBEEF is set, so the round trip also shows that the value isn't changed
   // by a signed conversion. The setter takes the root first and the key last, while the getter
   // starts with the key.
   EXPECT_EQ(W32UTIL_REG_OK, W32UtilSetRegDWORD(HKEY_LOCAL_MACHINE, "v", 0xDEADBEEF, key));
   EXPECT_EQ(W32UTIL_REG_OK, W32UtilGetRegDWORD(key, HKEY_LOCAL_MACHINE, "v", &value));
   EXPECT_EQ(0xDEADBEEFu, value);
   EXPECT_EQ(W32UTIL_REG_NOT_FOUND, W32UtilGetRegDWORD(key, HKEY_LOCAL_MACHINE, "w", &value));

   /* A REG_SZ of 6 bytes, a 2-byte binary and an 8-byte value are no DWORDs. */
   const char16_t text[] = u"ab";
   // Two letters and the terminator, at two bytes each, make the 6 bytes.
   SetValue(HKEY_LOCAL_MACHINE, key, "text", REG_SZ, text, 6);
   SetValue(HKEY_LOCAL_MACHINE, key, "short", REG_BINARY, "ab", 2);
   uint64_t wide = 5;
   SetValue(HKEY_LOCAL_MACHINE, key, "wide", REG_QWORD, &wide, 8);
   // The 7 is a marker: the three failing reads below must leave the caller's variable untouched.
   value = 7;
   EXPECT_EQ(W32UTIL_REG_WRONG_SIZE, W32UtilGetRegDWORD(key, HKEY_LOCAL_MACHINE, "text", &value));
   EXPECT_EQ(W32UTIL_REG_WRONG_SIZE, W32UtilGetRegDWORD(key, HKEY_LOCAL_MACHINE, "short", &value));
   EXPECT_EQ(W32UTIL_REG_WRONG_SIZE, W32UtilGetRegDWORD(key, HKEY_LOCAL_MACHINE, "wide", &value));
   EXPECT_EQ(7u, value);
}

const char kCdrom[] = "SYSTEM\\CurrentControlSet\\Services\\Cdrom";
const char kExplorer[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

TEST(W32UtilKiosk, CdromAutorunRead)
{
   // Each row gives the two registry values and the state expected from them. An Autorun of 0
   // gives disabled even beside 149, which otherwise reads as enabled; 255 gives disabled even
   // with Autorun 1. With both absent the state is enabled, and a drive-type value such as 145 or
   // 0 is reported as custom.
   const struct {
      int autorun;          /* -1: absent */
      int noDriveType;      /* -1: absent */
      int state;
   } cases[] = {
      {-1, -1, W32UTIL_AUTORUN_ENABLED},  {0, 149, W32UTIL_AUTORUN_DISABLED},
      {1, -1, W32UTIL_AUTORUN_ENABLED},   {1, 255, W32UTIL_AUTORUN_DISABLED},
      {-1, 149, W32UTIL_AUTORUN_ENABLED}, {-1, 145, W32UTIL_AUTORUN_CUSTOM},
      {1, 0, W32UTIL_AUTORUN_CUSTOM},
   };
   for (const auto &c : cases) {
      // Every row gets a root of its own, because -1 stands for a value that isn't there: one left
      // over from the previous row would change the result.
      TempRoot root;
      if (c.autorun >= 0) {
         uint32_t v = (uint32_t)c.autorun;
         SetValue(HKEY_LOCAL_MACHINE, kCdrom, "Autorun", REG_DWORD, &v, 4);
      }
      if (c.noDriveType >= 0) {
         uint32_t v = (uint32_t)c.noDriveType;
         SetValue(HKEY_LOCAL_MACHINE, kExplorer, "NoDriveTypeAutoRun", REG_DWORD, &v, 4);
      }
      int state = -1;
      EXPECT_TRUE(W32Util_GetCdromAutorunState(&state)) << c.autorun << " " << c.noDriveType;
      EXPECT_EQ(c.state, state) << c.autorun << " " << c.noDriveType;
   }

   /* A value of the wrong size is a read failure. */
   TempRoot root;
   // One byte can't be a DWORD. Unlike an absent value, which falls back to a default, this makes
   // the whole query return false.
   SetValue(HKEY_LOCAL_MACHINE, kExplorer, "NoDriveTypeAutoRun", REG_BINARY, "x", 1);
   int state = -1;
   EXPECT_FALSE(W32Util_GetCdromAutorunState(&state));
}

TEST(W32UtilKiosk, CdromAutorunWrite)
{
   TempRoot root;
   uint32_t zero = 0;
   // Starting from Autorun 0 gives a known state, disabled, against which the next call can be
   // seen to change nothing.
   SetValue(HKEY_LOCAL_MACHINE, kCdrom, "Autorun", REG_DWORD, &zero, 4);
   int state = -1;
   // Custom can be read but not written: the call reports success and the state stays disabled.
   EXPECT_TRUE(W32Util_SetCdromAutorunState(W32UTIL_AUTORUN_CUSTOM));
   ASSERT_TRUE(W32Util_GetCdromAutorunState(&state));
   EXPECT_EQ(W32UTIL_AUTORUN_DISABLED, state);

   // Enabling has to write both values. Autorun is still 0 from the set-up and would keep the
   // state disabled whatever the drive-type value says, so it must become 1, along with the 149.
   EXPECT_TRUE(W32Util_SetCdromAutorunState(W32UTIL_AUTORUN_ENABLED));
   uint32_t value = 0;
   EXPECT_EQ(W32UTIL_REG_OK, W32UtilGetRegDWORD(kCdrom, HKEY_LOCAL_MACHINE, "Autorun", &value));
   EXPECT_EQ(1u, value);
   EXPECT_EQ(W32UTIL_REG_OK,
             W32UtilGetRegDWORD(kExplorer, HKEY_LOCAL_MACHINE, "NoDriveTypeAutoRun", &value));
   EXPECT_EQ(149u, value);
   ASSERT_TRUE(W32Util_GetCdromAutorunState(&state));
   EXPECT_EQ(W32UTIL_AUTORUN_ENABLED, state);

   // The 255 is enough to turn the state to disabled, as the row {1, 255} of the read test shows,
   // so Autorun isn't checked here.
   EXPECT_TRUE(W32Util_SetCdromAutorunState(W32UTIL_AUTORUN_DISABLED));
   EXPECT_EQ(W32UTIL_REG_OK,
             W32UtilGetRegDWORD(kExplorer, HKEY_LOCAL_MACHINE, "NoDriveTypeAutoRun", &value));
   EXPECT_EQ(255u, value);
   ASSERT_TRUE(W32Util_GetCdromAutorunState(&state));
   EXPECT_EQ(W32UTIL_AUTORUN_DISABLED, state);
}

TEST(W32UtilKiosk, TransfersWithATimeOut)
{
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   char buf[8];
   uint32_t done = 9;
   // Nothing has been written to the pipe, so the read has to give up. The last error is what
   // tells a time-out from other failures, and it must be read before another call can replace it.
   EXPECT_FALSE(W32Util_ReadFileTimeout(fds[0], &done, sizeof buf, buf, 10));
   EXPECT_EQ(WAIT_TIMEOUT, PlatError_GetLast());
   EXPECT_TRUE(W32Util_WriteFileTimeout(fds[1], &done, 4, "data", 100));
   EXPECT_EQ(4u, done);
   // The buffer has room for 8 bytes but only 4 are waiting. The read succeeds with those 4 and
   // doesn't wait for the buffer to fill.
   EXPECT_TRUE(W32Util_ReadFileTimeout(fds[0], &done, sizeof buf, buf, 100));
   EXPECT_EQ(4u, done);
   EXPECT_EQ(0, memcmp(buf, "data", 4));
   close(fds[0]);
   close(fds[1]);
}

TEST(W32UtilKiosk, WideConversions)
{
   // The two bytes C3 A9 are one character, so the 4 input bytes become 3 UTF-16 units. The null
   // check comes first because building a u16string from null is undefined.
   char16_t *w = W32Util_Utf8ToWide("h\xc3\xa9!");
   ASSERT_NE(nullptr, w);
   EXPECT_EQ(std::u16string(u"h\u00e9!"), std::u16string(w));
   free(w);
   // In code page 1252 the byte 0x80 is the euro sign, U+20AC, so copying bytes into wider units
   // would fail here, though it would pass for 0xE9.
   w = W32Util_MultiByteToWide(1252, "\x80 \xe9");
   ASSERT_NE(nullptr, w);
   EXPECT_EQ(std::u16string(u"\u20ac \u00e9"), std::u16string(w));
   free(w);
   // Empty input gives an allocated string that holds only the terminator, and the caller frees it
   // like any other. Null is kept for failure, as in the two checks below.
   w = W32Util_Utf8ToWide("");
   ASSERT_NE(nullptr, w);
   EXPECT_EQ(0, w[0]);
   free(w);
   EXPECT_EQ(nullptr, W32Util_MultiByteToWide(1200, "x"));
   EXPECT_EQ(nullptr, W32Util_Utf8ToWide(nullptr));
}

TEST(W32UtilKiosk, GroupSecurityDescriptorWithoutTheGroup)
{
   // The test needs the group lookup to fail, which it can't on a host where the group exists.
   if (getgrnam("__pelqar__") != nullptr) {
      GTEST_SKIP() << "this host has the product's user group";
   }
   PlatSecurityDescriptor sd;
   // The pointer starts as a non-null marker, so the later check proves that the failing call
   // itself sets it to null.
   PlatAcl *acl = reinterpret_cast<PlatAcl *>(1);
   char *error = nullptr;
   EXPECT_FALSE(W32Util_MakeGroupSecurityDescriptor(&sd, 0x1F01FF, true, &acl, &error));
   EXPECT_EQ(nullptr, acl);
   ASSERT_NE(nullptr, error);
   // The text names the step that failed, adds the system's message and ends in a newline. It
   // belongs to the caller, who frees it.
   EXPECT_EQ("Can't look up Pelqar User Group group: No mapping between account names and "
             "security IDs was done.\n",
             std::string(error));
   free(error);
   /* The text is optional. */
   EXPECT_FALSE(W32Util_MakeGroupSecurityDescriptor(&sd, 0x1F01FF, false, &acl, nullptr));
}

/*
 * Runs fn in a child that sees a group file with the product's user group
 * (a private bind mount over /etc/group); its exit status is the result.
 * -1 when this host does not allow the mount.
 */
template <typename Fn>
int
WithUserGroup(const TempRoot &root, Fn fn)
{
   std::string groupFile = root.path("group");
   // The added line goes after the host's own groups, so lookups of those still work in the child.
   // The id 4242 comes back as the last part of the group's SID.
   std::string contents = TestSupport_ReadFile("/etc/group") + "__pelqar__:x:4242:\n";
   if (!TestSupport_WriteFile(groupFile, contents)) {
      return -1;
   }
   pid_t pid = fork();
   if (pid == 0) {
      // The order matters. The child first gets a mount namespace of its own, then makes the
      // mounts in it private so that nothing spreads back to the host, and only then covers
      // /etc/group.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
         // Status 200 is reserved for a failed set-up, so fn must not return it.
         _exit(200);
      }
      // _exit skips the exit handlers and buffered output the child inherited from the test
      // program, which would otherwise run or be printed twice.
      _exit(fn());
   }
   int status = 0;
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) == 200) {
      return -1;
   }
   return WEXITSTATUS(status);
}

/* 0 when the descriptor holds the three grants in order, else the failing step. */
int
CheckGroupDescriptor(void)
{
   // This runs in a forked child, where a failed EXPECT would never reach the parent's results.
   // Each check therefore returns a number of its own, which travels as the exit status.
   PlatSecurityDescriptor sd;
   PlatAcl *acl = nullptr;
   char *error = nullptr;
   if (!W32Util_MakeGroupSecurityDescriptor(&sd, 0x1F01FF, true, &acl, &error)) {
      fprintf(stderr, "%s", error != nullptr ? error : "(no text)");
      return 1;
   }
   // The size is an 8-byte ACL header plus, for each of three entries, 8 bytes of header and mask
   // and a 16-byte SID: 8 + 24 + 48 = 80. Each SID has two sub-authorities, hence 8 + 2 * 4 = 16.
   if (error != nullptr || sd.dacl != acl || (sd.control & PLAT_SE_DACL_PRESENT) == 0 ||
       acl->aceCount != 3 || acl->aclSize != 8 + 8 * 3 + 16 + 16 + 16) {
      return 2;
   }
   // The order is group, administrators, user. The null marks the user's place, whose text depends
   // on the effective user id and is built at run time.
   const char *expected[] = {"S-1-22-2-4242", "S-1-5-32-544", nullptr};
   std::string user = "S-1-22-1-" + std::to_string(geteuid());
   for (uint32_t i = 0; i < 3; i++) {
      uint8_t type;
      uint32_t mask;
      const void *sid;
      if (!PlatAccess_GetAce(acl, i, &type, &mask, &sid) || type != PLAT_ACCESS_ALLOWED_ACE_TYPE ||
          mask != 0x1F01FF) {
         return 3;
      }
      char *text = PlatAccess_SidToString(sid);
      bool ok = text != nullptr && (expected[i] != nullptr ? std::string(expected[i]) : user) == text;
      free(text);
      if (!ok) {
         // Results 4 to 6 tell which of the three entries has the wrong SID.
         return 4 + (int)i;
      }
   }
   // The descriptor only points at the list, as the comparison of sd.dacl with acl shows. The
   // caller frees the list and must not use the descriptor afterwards until it is made again.
   free(acl);
   /* Without the user, two grants. */
   if (!W32Util_MakeGroupSecurityDescriptor(&sd, 1, false, &acl, nullptr) || acl->aceCount != 2) {
      return 8;
   }
   free(acl);
   return 0;
}

TEST(W32UtilKiosk, GroupSecurityDescriptorWithTheGroup)
{
   TempRoot root;
   int result = WithUserGroup(root, CheckGroupDescriptor);
   // A negative result says that the check couldn't be run, not that it failed, so the test is
   // skipped. A positive one is the number of the failing step.
   if (result < 0) {
      GTEST_SKIP() << "no private mount of /etc/group on this host";
   }
   EXPECT_EQ(0, result);
}

/* Runs fn as another user in a child: the exit status is fn's result + 10. */
template <typename Fn>
int
AsNobody(Fn fn)
{
   pid_t pid = fork();
   if (pid == 0) {
      // The user id goes last: once it is given up, the process may no longer change its groups.
      // Clearing the supplementary groups keeps root's memberships out of the answer.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(200);
      }
      // The shift keeps a small negative result inside the unsigned exit status: -1 travels as 9,
      // 0 as 10 and 1 as 11. The parent takes the 10 off again, and -100 stands for a child that
      // couldn't switch or didn't exit normally.
      _exit(fn() + 10);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) && WEXITSTATUS(status) != 200 ? WEXITSTATUS(status) - 10 : -100;
}

TEST(UtilKiosk, IsUserAdmin)
{
   TempRoot root;
   if (geteuid() != 0) {
      // The variable names the group that counts as administrators, so one set in the caller's
      // environment is removed first. Whether this user is an administrator depends on the host,
      // so either answer passes.
      unsetenv("PELQAR_ADMIN_GROUP");
      int admin = Util_IsUserAdmin();
      EXPECT_TRUE(admin == 0 || admin == 1) << admin;
      GTEST_SKIP() << "the other users' cases need root";
   }
   EXPECT_EQ(1, Util_IsUserAdmin());
   // Set before the fork so that the child inherits it. A group that doesn't exist makes nobody an
   // administrator and isn't an error.
   setenv("PELQAR_ADMIN_GROUP", "__pq_no_such_group__", 1);
   EXPECT_EQ(0, AsNobody(Util_IsUserAdmin));
   // The child has no supplementary groups left, so it can match this group only through its own
   // group id, 65534.
   setenv("PELQAR_ADMIN_GROUP", "nogroup", 1);
   EXPECT_EQ(1, AsNobody(Util_IsUserAdmin));
   unsetenv("PELQAR_ADMIN_GROUP");
}

TEST(UtilKiosk, CompareDottedVersion)
{
   const struct {
      const char *a, *b;
      int expected;
   } cases[] = {
      {"1.2", "1.2.0.0.0", 0}, {"1.10", "1.9", 1},    {"1.9", "1.10", -1},
      {"abc", "1", 0},         {"abc", "1.0.0.1", -1}, {"2", "1.99.99", 1},
      {"1.2.3.4.5", "1.2.3.4.6", -1}, {"", "1", 0},   {"3.0 beta", "3", 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, Util_CompareDottedVersion(c.a, c.b)) << c.a << " " << c.b;
      // Swapping the arguments must flip the sign, which also covers the rows in the other
      // direction.
      EXPECT_EQ(-c.expected, Util_CompareDottedVersion(c.b, c.a)) << c.b << " " << c.a;
   }
}

TEST(UtilKiosk, StringLists)
{
   // Each item ends in "#00", the last one too. A '#' inside an item is written as "#23", so it
   // can't be taken for the start of an end mark: "a#b" becomes "a#23b#00".
   const char *list[] = {"a#b", "c"};
   std::string encoded = Take(Util_EncodeStringList(list, 2));
   EXPECT_EQ("a#23b#00c#00", encoded);

   size_t count = 0;
   char **decoded = Util_DecodeStringList(encoded.c_str(), &count);
   ASSERT_NE(nullptr, decoded);
   ASSERT_EQ(2u, count);
   EXPECT_STREQ("a#b", decoded[0]);
   EXPECT_STREQ("c", decoded[1]);
   // The array has a null after its last item, so it can be walked without the count. The items
   // and the array are separate allocations, freed in that order.
   EXPECT_EQ(nullptr, decoded[2]);
   for (size_t i = 0; i < count; i++) {
      free(decoded[i]);
   }
   free(decoded);

   // An empty item is a bare "#00" and so survives the round trip. Percent signs and spaces are
   // not escaped.
   const char *odd[] = {"", "100%", "x y"};
   encoded = Take(Util_EncodeStringList(odd, 3));
   EXPECT_EQ("#00100%#00x y#00", encoded);
   decoded = Util_DecodeStringList(encoded.c_str(), &count);
   ASSERT_EQ(3u, count);
   EXPECT_STREQ("", decoded[0]);
   EXPECT_STREQ("100%", decoded[1]);
   EXPECT_STREQ("x y", decoded[2]);
   for (size_t i = 0; i < count; i++) {
      free(decoded[i]);
   }
   free(decoded);

   // An empty list is an empty text, without an end mark. Decoding it gives a non-null array with
   // a count of 0, which still has to be freed.
   EXPECT_EQ("", Take(Util_EncodeStringList(nullptr, 0)));
   decoded = Util_DecodeStringList("", &count);
   ASSERT_NE(nullptr, decoded);
   EXPECT_EQ(0u, count);
   free(decoded);
}

}  // namespace
