/*
 * win32u_test.cpp --
 *
 *    Tests of the UTF-8 wrappers: the long-path rule of the run-time
 *    library wrappers, the environment cache, debugger output, messages,
 *    the version record, buffer forms, and the helpers built on them.
 */
#include "misc/win32u.h"
#include "platform/crt.h"
#include "platform/platDebug.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platWinVersion.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

}  // namespace

TEST(Win32Posix, LongPathRule)
{
   TempRoot root;
   /* A real path of over 300 characters: a long directory and a long file name. */
   std::string dir = root.path(std::string(200, 'd'));
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   std::string file = dir + "/" + std::string(120, 'f');
   ASSERT_GT(file.size(), 300u);
   std::string prefixed = "\\\\?\\" + file;

   PlatCrt_SetErrno(0);
   PlatError_SetLast(0);
   EXPECT_EQ(Win32Posix_Open(file.c_str(), CRT_O_RDWR | CRT_O_CREAT, 0644), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), 38);
   EXPECT_EQ(PlatError_GetLast(), 206u);
   EXPECT_NE(access(file.c_str(), F_OK), 0);   /* nothing was called */

   int fd = Win32Posix_Open(prefixed.c_str(), CRT_O_RDWR | CRT_O_CREAT, 0644);
   ASSERT_GE(fd, 0);
   close(fd);

   /* The same rule for every path wrapper. */
   Win32PosixStat st;
   struct { const char *name; std::function<bool(const char *)> call; } rows[] = {
      {"stat", [&](const char *p) { return Win32Posix_Stat(p, &st) == 0; }},
      {"access", [&](const char *p) { return Win32U_Access(p, 0) == 0; }},
      {"fopen", [&](const char *p) {
          FILE *f = Win32Posix_Fopen(p, "rb");
          if (f != nullptr) fclose(f);
          return f != nullptr;
       }},
      {"rename", [&](const char *p) { return Win32Posix_Rename(p, p) == 0; }},
   };
   for (auto &r : rows) {
      PlatCrt_SetErrno(0);
      EXPECT_FALSE(r.call(file.c_str())) << r.name;
      EXPECT_EQ(PlatCrt_GetErrno(), 38) << r.name;
      EXPECT_EQ(PlatError_GetLast(), 206u) << r.name;
      EXPECT_TRUE(r.call(prefixed.c_str())) << r.name;
   }
   EXPECT_EQ(st.mode & WIN32POSIX_S_IFMT, WIN32POSIX_S_IFREG);
   EXPECT_EQ(Win32Posix_Unlink(file.c_str()), -1);
   EXPECT_EQ(Win32Posix_Unlink(prefixed.c_str()), 0);
   EXPECT_EQ(Win32Posix_Stat(prefixed.c_str(), &st), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_ENOENT);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST(Win32Posix, DrivePathsAndStat)
{
   TempRoot root;
   int fd = Win32Posix_Open("C:\\data.bin", CRT_O_WRONLY | CRT_O_CREAT | CRT_O_BINARY, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, "12345", 5), 5);
   close(fd);
   EXPECT_EQ(TestSupport_ReadFile(root.path("drives/c/data.bin")), "12345");
   Win32PosixStat st;
   ASSERT_EQ(Win32Posix_Stat("c:/data.bin", &st), 0);
   EXPECT_EQ(st.size, 5);
   EXPECT_EQ(st.mode & (WIN32POSIX_S_IREAD | WIN32POSIX_S_IWRITE),
             WIN32POSIX_S_IREAD | WIN32POSIX_S_IWRITE);
   ASSERT_EQ(Win32Posix_Stat("C:\\", &st), 0);
   EXPECT_EQ(st.mode & WIN32POSIX_S_IFMT, WIN32POSIX_S_IFDIR);
   EXPECT_EQ(Win32Posix_Rename("C:\\data.bin", "C:\\moved.bin"), 0);
   EXPECT_EQ(Win32U_Access("C:\\moved.bin", 2), 0);
   EXPECT_EQ(Win32U_Access("C:\\data.bin", 0), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_ENOENT);
}

TEST(Win32UGetEnv, ChangedValueGivesNewPointerAndKeepsTheOld)
{
   const char *name = "PQ_WIN32U_TEST_VAR";
   ASSERT_TRUE(PlatEnv_Set(name, "one"));
   const char *first = Win32U_GetEnv(name);
   ASSERT_NE(first, nullptr);
   EXPECT_STREQ(first, "one");
   EXPECT_EQ(Win32U_GetEnv(name), first);   /* unchanged: the same text */

   ASSERT_TRUE(PlatEnv_Set(name, "two"));
   const char *second = Win32U_GetEnv(name);
   EXPECT_NE(second, first);
   EXPECT_STREQ(second, "two");
   EXPECT_STREQ(first, "one");

   ASSERT_TRUE(PlatEnv_Set(name, "three"));
   const char *third = Win32U_GetEnv(name);
   ASSERT_TRUE(PlatEnv_Set(name, "four"));
   EXPECT_STREQ(Win32U_GetEnv(name), "four");
   /* Texts handed out stay readable however often the value changes. */
   EXPECT_STREQ(first, "one");
   EXPECT_STREQ(second, "two");
   EXPECT_STREQ(third, "three");
   ASSERT_TRUE(PlatEnv_Set(name, "one"));
   EXPECT_EQ(Win32U_GetEnv(name), first);

   ASSERT_TRUE(PlatEnv_Set(name, nullptr));
   EXPECT_EQ(Win32U_GetEnv(name), nullptr);
}

TEST(Win32UGetEnv, ConcurrentChangesFreeNothingInUse)
{
   const char *name = "PQ_WIN32U_RACE_VAR";
   ASSERT_TRUE(PlatEnv_Set(name, "v0"));
   std::atomic<bool> stop{false};
   std::atomic<int> bad{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
         std::vector<const char *> kept;
         for (int i = 0; i < 400; i++) {
            if (t == 0) {
               std::string v = "v" + std::to_string(i % 37);
               PlatEnv_Set(name, v.c_str());
            }
            const char *p = Win32U_GetEnv(name);
            if (p != nullptr) {
               kept.push_back(p);
            }
         }
         /* Every text ever returned is still a "v<number>". */
         for (const char *p : kept) {
            if (p[0] != 'v') {
               bad++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   stop = true;
   EXPECT_EQ(bad.load(), 0);
   PlatEnv_Set(name, nullptr);
}

namespace {

void
CollectDebug(const char *text, void *data)
{
   ((std::vector<std::string> *)data)->push_back(text);
}

}  // namespace

TEST(Win32U, OutputDebugStringEscapesNonAscii)
{
   std::vector<std::string> seen;
   PlatDebug_SetSink(CollectDebug, &seen);
   Win32U_OutputDebugString("plain text\n");
   Win32U_OutputDebugString("caf\xc3\xa9");
   PlatDebug_SetSink(nullptr, nullptr);
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], "plain text\n");
   EXPECT_EQ(seen[1], "Win32U_OutputDebugString: String with invalid encoding: caf\\xC3\\xA9");
}

TEST(Win32U, FormatMessage)
{
   EXPECT_EQ(Take(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, 5, LANG_ENGLISH_US, nullptr)),
             "Access is denied.\r\n");
   EXPECT_EQ(Take(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, nullptr)),
             "The system cannot find the file specified.\r\n");
   EXPECT_EQ(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345678, 0, nullptr),
             nullptr);
}

TEST(Win32UDeathTest, FormatMessageRefusesWhatItCannotDo)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     nullptr, 2, 0, nullptr), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, nullptr),
                "NOT_IMPLEMENTED");
   EXPECT_DEATH(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0x0411, nullptr),
                "NOT_IMPLEMENTED");
   Win32UOSVersionInfo info = {};
   info.osVersionInfoSize = 150;
   EXPECT_DEATH(Win32U_GetVersionEx(&info), "NOT_IMPLEMENTED");
   PlatSystemTime t = {2009, 3, 0, 7, 1, 2, 3, 0};
   EXPECT_DEATH(Win32U_GetDateFormat(0x0409, 0, &t, nullptr), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Win32U_GetTimeFormat(LOCALE_USER_DEFAULT, LOCALE_USE_CP_ACP, &t, nullptr),
                "NOT_IMPLEMENTED");
   char small[4];
   EXPECT_DEATH(Win32U_GetTempPathBuf(sizeof small, small), "NOT_IMPLEMENTED");
}

TEST(Win32U, VersionRecordSizes)
{
   PlatWinVersion v;
   PlatWinVersion_GetDefault(&v);
   v.servicePackMinor = 3;
   v.suiteMask = 0x210;
   PlatWinVersion_Set(&v);

   Win32UOSVersionInfo info;
   memset(&info, 0xAB, sizeof info);
   info.osVersionInfoSize = WIN32U_OSVERSIONINFO_SIZE;
   ASSERT_TRUE(Win32U_GetVersionEx(&info));
   EXPECT_EQ(info.majorVersion, 6u);
   EXPECT_EQ(info.minorVersion, 1u);
   EXPECT_EQ(info.buildNumber, 7601u);
   EXPECT_EQ(info.platformId, 2u);
   EXPECT_STREQ(info.csdVersion, "Service Pack 1");
   EXPECT_EQ(info.suiteMask, 0xABABu);   /* beyond 148 bytes: untouched */

   info.osVersionInfoSize = WIN32U_OSVERSIONINFOEX_SIZE;
   ASSERT_TRUE(Win32U_GetVersionEx(&info));
   EXPECT_EQ(info.servicePackMajor, 1u);
   EXPECT_EQ(info.servicePackMinor, 3u);
   EXPECT_EQ(info.suiteMask, 0x210u);
   EXPECT_EQ(info.productType, 1u);

   v.hasExtended = false;
   PlatWinVersion_Set(&v);
   EXPECT_FALSE(Win32U_GetVersionEx(&info));
   info.osVersionInfoSize = WIN32U_OSVERSIONINFO_SIZE;
   EXPECT_TRUE(Win32U_GetVersionEx(&info));
   PlatWinVersion_Set(nullptr);
}

TEST(Win32U, BufferForms)
{
   TempRoot root;
   std::string temp = Take(Win32U_GetTempPath());
   EXPECT_EQ(temp, root.path("temp") + "/");
   EXPECT_EQ(Win32U_GetTempPathBuf(0, nullptr), temp.size() + 1);
   char buf[512];
   EXPECT_EQ(Win32U_GetTempPathBuf(sizeof buf, buf), temp.size());
   EXPECT_EQ(std::string(buf), temp);

   uint32_t size = 0;
   PlatError_SetLast(0);
   EXPECT_FALSE(Win32U_GetUserNameBuf(nullptr, &size));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   std::string user = Take(Win32U_GetUserName());
   EXPECT_EQ(size, user.size() + 1);
   size = sizeof buf;
   EXPECT_TRUE(Win32U_GetUserNameBuf(buf, &size));
   EXPECT_EQ(std::string(buf), user);
   EXPECT_EQ(size, user.size() + 1);

   PlatSystemTime t = {2009, 3, 0, 7, 14, 5, 9, 0};
   EXPECT_EQ(Win32U_GetDateFormatBuf(LOCALE_USER_DEFAULT, 0, &t, nullptr, nullptr, 0), 9);
   EXPECT_EQ(Win32U_GetDateFormatBuf(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf), 9);
   EXPECT_STREQ(buf, "3/7/2009");
   EXPECT_EQ(Win32U_GetTimeFormatBuf(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf), 11);
   EXPECT_STREQ(buf, "2:05:09 PM");

   FILE *f = Win32Posix_Fopen("C:\\f.txt", "wb");
   ASSERT_NE(f, nullptr);
   fclose(f);
   EXPECT_EQ(Win32U_GetLongPathNameBuf("C:\\f.txt", nullptr, 0), 9u);
   EXPECT_EQ(Win32U_GetLongPathNameBuf("C:\\f.txt", buf, sizeof buf), 8u);
   EXPECT_EQ(Win32U_GetLongPathNameBuf("C:\\none.txt", buf, sizeof buf), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST(Win32U, ModulesAndNames)
{
   char *exe = Win32U_GetModuleFileName(nullptr);
   ASSERT_NE(exe, nullptr);
   void *self = Win32U_GetModuleHandleFromAddress((const void *)&Win32U_GetModuleFileName);
   ASSERT_NE(self, nullptr);
   EXPECT_EQ(Take(Win32U_GetModuleFileName(self)), std::string(exe));
   void *libc = Win32U_GetModuleHandleFromAddress((const void *)&gnu_get_libc_version);
   ASSERT_NE(libc, nullptr);
   EXPECT_NE(Take(Win32U_GetModuleFileName(libc)).find("libc"), std::string::npos);
   free(exe);
   EXPECT_EQ(Win32U_GetModuleHandleFromAddress(nullptr), nullptr);
   EXPECT_EQ(Win32U_GetModuleHandle("kernel32.dll"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MOD_NOT_FOUND);

   std::string nb = Take(Win32U_GetComputerName());
   EXPECT_FALSE(nb.empty());
   EXPECT_LE(nb.size(), 15u);
}

TEST(W32Util, RobustGetLongPath)
{
   TempRoot root;
   ASSERT_TRUE(Win32U_CreateDirectory("C:\\Program Files", nullptr));
   ASSERT_EQ(mkdir(root.path("drives/c/Program Files/Pelqar").c_str(), 0755), 0);

   /* Lower case in, the file system's spelling out; a missing last name keeps its own. */
   EXPECT_EQ(Take(W32Util_RobustGetLongPath("c:\\program files\\PELQAR\\notThere.txt")),
             "C:\\Program Files\\Pelqar\\notThere.txt");
   EXPECT_EQ(Take(W32Util_RobustGetLongPath("c:/program files/./pelqar/../pelqar")),
             "C:\\Program Files\\Pelqar");
   /*
    * A drive letter without a separator after the colon. (A drive-relative
    * "C:x" is made "C:\x" by the full path, so it takes the long prefix,
    * which the full path keeps as it is, to show it.)
    */
   EXPECT_EQ(W32Util_RobustGetLongPath("\\\\?\\C:program files"), nullptr);
   EXPECT_EQ(Take(W32Util_RobustGetLongPath("\\\\?\\c:\\program files")),
             "\\\\?\\C:\\Program Files");
   /* UNC: server and share are kept as given. */
   EXPECT_EQ(Take(W32Util_RobustGetLongPath("\\\\Server\\Share\\dir")), "\\\\Server\\Share\\dir");
   /* Host paths are looked up the same way. */
   std::string host = root.path("drives/c/PROGRAM FILES/pelqar");
   EXPECT_EQ(Take(W32Util_RobustGetLongPath(host.c_str())),
             root.path("drives/c/Program Files/Pelqar"));
   /* Wildcards are not looked up. */
   EXPECT_EQ(Take(W32Util_RobustGetLongPath("C:\\Program Files\\*")), "C:\\Program Files\\*");
}

TEST(W32Util, AppDataPipeNameShortPath)
{
   TempRoot root;
   std::string dir = Take(W32Util_GetAppDataDir());
   std::string user = Take(Win32U_GetUserName());
   EXPECT_EQ(dir, root.path("users/" + user + "/AppData/Roaming/Pelqar"));
   struct stat st;
   EXPECT_EQ(stat(dir.c_str(), &st), 0);
   EXPECT_EQ(Take(W32Util_GetAppDataDir()), dir);   /* already there: fine */

   EXPECT_EQ(Take(W32Util_PipeName("\\\\name")), "\\\\.\\pipe\\name");
   EXPECT_EQ(Take(W32Util_PipeName("plain")), "\\\\.\\pipe\\plain");
   EXPECT_EQ(W32Util_PipeName("\\\\\\"), nullptr);
   EXPECT_EQ(W32Util_PipeName(""), nullptr);

   FILE *f = Win32Posix_Fopen("C:\\s.txt", "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   EXPECT_EQ(Take(W32Util_GetShortPathName(u"C:\\s.txt")), "C:\\s.txt");
   EXPECT_EQ(W32Util_GetShortPathName(u"C:\\missing.txt"), nullptr);
}

TEST(W32Util, FormatTime)
{
   const char *oldTz = getenv("TZ");
   std::string saved = oldTz != nullptr ? oldTz : "";
   setenv("TZ", "UTC", 1);
   tzset();
   const int64_t t = 1236434709;   /* 2009-03-07 14:05:09 UTC */
   EXPECT_EQ(Take(W32Util_FormatTime(t, true, true)), "3/7/2009 2:05:09 PM");
   EXPECT_EQ(Take(W32Util_FormatTime(t, true, false)), "3/7/2009");
   EXPECT_EQ(Take(W32Util_FormatTime(t, false, true)), "2:05:09 PM");
   EXPECT_EQ(W32Util_FormatTime(t, false, false), nullptr);
   EXPECT_EQ(W32Util_FormatTime(32482080001LL, true, true), nullptr);
   EXPECT_EQ(Take(W32Util_FormatTime(32482080000LL, true, false)), "4/26/2999");
   if (oldTz != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
   tzset();
}
