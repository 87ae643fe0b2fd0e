/*
 * win32u_test.cpp --
 *
 *    Tests of the UTF-8 wrappers: the long-path rule of the run-time
 *    library wrappers, the environment cache, debugger output, messages,
 *    the version record, buffer forms, and the helpers built on them;
 *    then the wrappers over the platform's files, libraries, processes,
 *    pipes, volumes, named objects and accounts, each through its UTF-8
 *    interface against the facility it stands on.
 */
#include "misc/win32uPosix.h"
#include "misc/win32u.h"
#include "misc/win32util_misc.h"
#include "platform/crt.h"
#include "platform/platAccessControl.h"
#include "platform/platChangeNotify.h"
#include "platform/platDebug.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platMessageBox.h"
#include "platform/platPipe.h"
#include "platform/platVolume.h"
#include "platform/platWinVersion.h"
#include "testsupport/tempRoot.h"
#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Takes ownership of a wrapper's new string: copies it, then frees it, so a test can compare a
// result in one expression. NULL becomes "<null>", so that a failed wrapper shows up as a text
// mismatch, since std::string cannot be built from NULL.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

/* The entries of a wrapper's new NULL-terminated array, which it frees. */
std::vector<std::string>
TakeList(char **list)
{
   std::vector<std::string> out;
   for (char **p = list; p != nullptr && *p != nullptr; p++) {
      // Copies each text, as the list and its strings are freed before the function returns.
      out.emplace_back(*p);
   }
   Unicode_FreeList(list, -1);
   return out;
}

/* A function of this program, so that its module is the executable. */
int
LocalFunction(void)
{
   return 1;
}

}  // namespace

TEST(Win32Posix, LongPathRule)
{
   TempRoot root;
   /* A real path of over 300 characters: a long directory and a long file name. */
   std::string dir = root.path(std::string(200, 'd'));
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   // Two names are needed because Linux limits a single name to 255 bytes. The 200 and 120
   // characters with the separator already make 321, whatever the root's length.
   std::string file = dir + "/" + std::string(120, 'f');
   ASSERT_GT(file.size(), 300u);
   std::string prefixed = "\\\\?\\" + file;

   // Both error values are cleared, so what is read after the call was set by that call.
   PlatCrt_SetErrno(0);
   PlatError_SetLast(0);
   EXPECT_EQ(Win32Posix_Open(file.c_str(), CRT_O_RDWR | CRT_O_CREAT, 0644), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), 38);
   EXPECT_EQ(PlatError_GetLast(), 206u);
   EXPECT_NE(access(file.c_str(), F_OK), 0);   /* nothing was called */

   // Creates the file that the rows below need: stat, access, fopen and rename can succeed with
   // the prefixed path only if it exists.
   int fd = Win32Posix_Open(prefixed.c_str(), CRT_O_RDWR | CRT_O_CREAT, 0644);
   ASSERT_GE(fd, 0);
   close(fd);

   /* The same rule for every path wrapper. */
   Win32PosixStat st;
   // Each row turns its wrapper's own success value into true, so one loop can check refusal and
   // success. Renaming the file to itself leaves it in place for the checks that follow.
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
   // The stat row filled st through its reference capture, in the call with the prefixed path.
   EXPECT_EQ(st.mode & WIN32POSIX_S_IFMT, WIN32POSIX_S_IFREG);
   // Unlink stays out of the table because its success removes the file that the rows share.
   EXPECT_EQ(Win32Posix_Unlink(file.c_str()), -1);
   EXPECT_EQ(Win32Posix_Unlink(prefixed.c_str()), 0);
   // With the file gone, the prefixed path still passes the length rule and fails with "not
   // found", which tells the two kinds of failure apart.
   EXPECT_EQ(Win32Posix_Stat(prefixed.c_str(), &st), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_ENOENT);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

// Drive letters stand for directories under the test root: C: is drives/c. The test writes through
// the drive path, reads through the host path, and then uses other spellings of the drive path.
TEST(Win32Posix, DrivePathsAndStat)
{
   TempRoot root;
   int fd = Win32Posix_Open("C:\\data.bin", CRT_O_WRONLY | CRT_O_CREAT | CRT_O_BINARY, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, "12345", 5), 5);
   close(fd);
   EXPECT_EQ(TestSupport_ReadFile(root.path("drives/c/data.bin")), "12345");
   Win32PosixStat st;
   // A lower-case drive letter and a forward slash name the same file as "C:\data.bin".
   ASSERT_EQ(Win32Posix_Stat("c:/data.bin", &st), 0);
   EXPECT_EQ(st.size, 5);
   EXPECT_EQ(st.mode & (WIN32POSIX_S_IREAD | WIN32POSIX_S_IWRITE),
             WIN32POSIX_S_IREAD | WIN32POSIX_S_IWRITE);
   ASSERT_EQ(Win32Posix_Stat("C:\\", &st), 0);
   EXPECT_EQ(st.mode & WIN32POSIX_S_IFMT, WIN32POSIX_S_IFDIR);
   EXPECT_EQ(Win32Posix_Rename("C:\\data.bin", "C:\\moved.bin"), 0);
   // Mode 2 asks for write access and mode 0 only whether the file exists, so the second call
   // shows that the rename left nothing under the old name.
   EXPECT_EQ(Win32U_Access("C:\\moved.bin", 2), 0);
   EXPECT_EQ(Win32U_Access("C:\\data.bin", 0), -1);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_ENOENT);
}

// Callers keep the returned pointers without freeing them, as with getenv. A changed value must
// therefore come in a new text while the older texts stay as they were.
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
   // Going back to an earlier value gives that value's first pointer again, so a value that
   // switches between a few texts does not need a new one for each change.
   ASSERT_TRUE(PlatEnv_Set(name, "one"));
   EXPECT_EQ(Win32U_GetEnv(name), first);

   // Setting NULL removes the variable; the lookup must then give NULL although texts for its
   // older values are still held.
   ASSERT_TRUE(PlatEnv_Set(name, nullptr));
   EXPECT_EQ(Win32U_GetEnv(name), nullptr);
}

// Thread 0 changes the variable while all four threads read it and keep every pointer. The kept
// texts are looked at only after the loop, when many later changes have had the chance to disturb
// them.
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
               // The remainder makes values come back: 400 rounds go through v0 to v36 ten times
               // and then 30 values more, so both new values and returns to old ones occur during
               // the race.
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
   // The threads use bad and name through references, so they must end before the count is read
   // and before these locals go away.
   for (auto &th : threads) {
      th.join();
   }
   stop = true;
   EXPECT_EQ(bad.load(), 0);
   PlatEnv_Set(name, nullptr);
}

namespace {

// The sink for debugger output. data is the vector given to PlatDebug_SetSink, and each text is
// copied into it, so nothing depends on how long the caller's text lives.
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
   // The sink is removed before the first ASSERT. A failing ASSERT leaves the function at once,
   // and the sink would then still point to a vector that no longer exists.
   PlatDebug_SetSink(nullptr, nullptr);
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], "plain text\n");
   // The é is valid UTF-8, yet its two bytes are written as \xC3\xA9 behind a prefix, because only
   // ASCII text goes through unchanged.
   EXPECT_EQ(seen[1], "Win32U_OutputDebugString: String with invalid encoding: caf\\xC3\\xA9");
}

// Take frees each message and the comparison includes the closing CR LF, which the wrapper leaves
// on. An unknown code gives NULL, so that call has nothing to free.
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
   // In this style gtest starts the test program again for each death check instead of only
   // forking it, which suits a program that has used threads. The child runs this test from its
   // beginning up to the checked statement.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     nullptr, 2, 0, nullptr), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, nullptr),
                "NOT_IMPLEMENTED");
   EXPECT_DEATH(Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0x0411, nullptr),
                "NOT_IMPLEMENTED");
   Win32UOSVersionInfo info = {};
   // 150 matches neither record size the wrapper accepts, so it stops the process without filling
   // part of a record.
   info.osVersionInfoSize = 150;
   EXPECT_DEATH(Win32U_GetVersionEx(&info), "NOT_IMPLEMENTED");
   PlatSystemTime t = {2009, 3, 0, 7, 1, 2, 3, 0};
   EXPECT_DEATH(Win32U_GetDateFormat(0x0409, 0, &t, nullptr), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Win32U_GetTimeFormat(LOCALE_USER_DEFAULT, LOCALE_USE_CP_ACP, &t, nullptr),
                "NOT_IMPLEMENTED");
   char small[4];
   // A nonzero size that is too small stops the process; the needed size is only given for a size
   // of 0.
   EXPECT_DEATH(Win32U_GetTempPathBuf(sizeof small, small), "NOT_IMPLEMENTED");
}

// One structure serves both record sizes, and osVersionInfoSize, set by the caller, says how much
// of it may be written. The service pack and suite values are changed from the defaults so that
// they can be recognised.
TEST(Win32U, VersionRecordSizes)
{
   PlatWinVersion v;
   PlatWinVersion_GetDefault(&v);
   v.servicePackMinor = 3;
   v.suiteMask = 0x210;
   PlatWinVersion_Set(&v);

   Win32UOSVersionInfo info;
   // Fills the record with a known pattern, so a 16-bit field that the call leaves alone reads
   // 0xABAB. The size is set afterwards, since the fill overwrites it too.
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

   // Models a system without the extended record: the long size is refused and the short one still
   // works.
   v.hasExtended = false;
   PlatWinVersion_Set(&v);
   EXPECT_FALSE(Win32U_GetVersionEx(&info));
   info.osVersionInfoSize = WIN32U_OSVERSIONINFO_SIZE;
   EXPECT_TRUE(Win32U_GetVersionEx(&info));
   // The version was set for the whole process, so it is cleared here for the tests that run
   // later.
   PlatWinVersion_Set(nullptr);
}

// Compares the wrappers that allocate with those that fill a caller's buffer. What the returned
// count includes differs from call to call, and callers that size their buffers by it depend on
// that.
TEST(Win32U, BufferForms)
{
   TempRoot root;
   std::string temp = Take(Win32U_GetTempPath());
   EXPECT_EQ(temp, root.path("temp") + "/");
   // Asking for the size counts the NUL, while the filled call below returns the length without
   // it.
   EXPECT_EQ(Win32U_GetTempPathBuf(0, nullptr), temp.size() + 1);
   char buf[512];
   EXPECT_EQ(Win32U_GetTempPathBuf(sizeof buf, buf), temp.size());
   EXPECT_EQ(std::string(buf), temp);

   uint32_t size = 0;
   PlatError_SetLast(0);
   // Without a buffer the call fails but still sets size, which is checked two statements later,
   // once the user name is known.
   EXPECT_FALSE(Win32U_GetUserNameBuf(nullptr, &size));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   std::string user = Take(Win32U_GetUserName());
   EXPECT_EQ(size, user.size() + 1);
   size = sizeof buf;
   EXPECT_TRUE(Win32U_GetUserNameBuf(buf, &size));
   EXPECT_EQ(std::string(buf), user);
   // Here the count includes the NUL after a success as well, unlike the temp path's.
   EXPECT_EQ(size, user.size() + 1);

   // The fields run as in SYSTEMTIME: year, month, day of week, day, hour, minute, second,
   // milliseconds. This is 7 March 2009, 14:05:09; the formats used here do not show the day of
   // the week.
   PlatSystemTime t = {2009, 3, 0, 7, 14, 5, 9, 0};
   // "3/7/2009" has 8 characters, and the count of 9 includes the NUL both with and without a
   // buffer. The time below likewise gives 10 + 1 = 11.
   EXPECT_EQ(Win32U_GetDateFormatBuf(LOCALE_USER_DEFAULT, 0, &t, nullptr, nullptr, 0), 9);
   EXPECT_EQ(Win32U_GetDateFormatBuf(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf), 9);
   EXPECT_STREQ(buf, "3/7/2009");
   EXPECT_EQ(Win32U_GetTimeFormatBuf(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, sizeof buf), 11);
   EXPECT_STREQ(buf, "2:05:09 PM");

   FILE *f = Win32Posix_Fopen("C:\\f.txt", "wb");
   ASSERT_NE(f, nullptr);
   fclose(f);
   // The file must exist, since a missing one gives 0. The size query counts the NUL, 9, and the
   // filled call does not, 8.
   EXPECT_EQ(Win32U_GetLongPathNameBuf("C:\\f.txt", nullptr, 0), 9u);
   EXPECT_EQ(Win32U_GetLongPathNameBuf("C:\\f.txt", buf, sizeof buf), 8u);
   EXPECT_EQ(Win32U_GetLongPathNameBuf("C:\\none.txt", buf, sizeof buf), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST(Win32U, ModulesAndNames)
{
   char *exe = Win32U_GetModuleFileName(nullptr);
   ASSERT_NE(exe, nullptr);
   // The wrapper is linked into the test program, so the module found by its address must have the
   // same file name as the NULL module, the executable.
   void *self = Win32U_GetModuleHandleFromAddress((const void *)&Win32U_GetModuleFileName);
   ASSERT_NE(self, nullptr);
   EXPECT_EQ(Take(Win32U_GetModuleFileName(self)), std::string(exe));
   // This function belongs to glibc, so its address leads to a module other than the executable.
   void *libc = Win32U_GetModuleHandleFromAddress((const void *)&gnu_get_libc_version);
   ASSERT_NE(libc, nullptr);
   EXPECT_NE(Take(Win32U_GetModuleFileName(libc)).find("libc"), std::string::npos);
   free(exe);
   EXPECT_EQ(Win32U_GetModuleHandleFromAddress(nullptr), nullptr);
   EXPECT_EQ(Win32U_GetModuleHandle("user32.dll"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MOD_NOT_FOUND);
   /* kernel32 is always there: the platform's built-in, with its exports. */
   void *kernel = Win32U_GetModuleHandle("KERNEL32");
   ASSERT_NE(kernel, nullptr);
   // Names are matched without regard to case, and ".dll" may be left off.
   EXPECT_EQ(kernel, Win32U_GetModuleHandle("kernel32.dll"));
   EXPECT_NE(PlatDynLib_GetProc(kernel, "IsDebuggerPresent"), nullptr);

   std::string nb = Take(Win32U_GetComputerName());
   EXPECT_FALSE(nb.empty());
   // A NetBIOS computer name has at most 15 characters.
   EXPECT_LE(nb.size(), 15u);
}

// Each existing part of a path is looked up without regard to case and replaced by the spelling on
// disk. The two directories are made in mixed case first, so every result shows whether the stored
// spelling was used.
TEST(W32Util, RobustGetLongPath)
{
   TempRoot root;
   ASSERT_TRUE(Win32U_CreateDirectory("C:\\Program Files", nullptr));
   ASSERT_EQ(mkdir(root.path("drives/c/Program Files/Pelqar").c_str(), 0755), 0);

   /* Lower case in, the file system's spelling out; a missing last name keeps its own. */
   EXPECT_EQ(Take(W32Util_RobustGetLongPath("c:\\program files\\PELQAR\\notThere.txt")),
             "C:\\Program Files\\Pelqar\\notThere.txt");
   // Forward slashes and the "." and ".." parts are resolved before the lookup, so the result has
   // one backslash form.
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
   // A host path keeps its forward slashes; only the spelling of its names changes.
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
   // The call also creates the directory: it exists after the first call, and a second call gives
   // the same path.
   EXPECT_EQ(stat(dir.c_str(), &st), 0);
   EXPECT_EQ(Take(W32Util_GetAppDataDir()), dir);   /* already there: fine */

   // Leading backslashes are dropped before the pipe prefix is added. A name with nothing left
   // after that, such as three backslashes or an empty text, gives NULL.
   EXPECT_EQ(Take(W32Util_PipeName("\\\\name")), "\\\\.\\pipe\\name");
   EXPECT_EQ(Take(W32Util_PipeName("plain")), "\\\\.\\pipe\\plain");
   EXPECT_EQ(W32Util_PipeName("\\\\\\"), nullptr);
   EXPECT_EQ(W32Util_PipeName(""), nullptr);

   FILE *f = Win32Posix_Fopen("C:\\s.txt", "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   // The existing file's name comes back as it was, while a missing file gives NULL, so the short
   // form is not made from the text alone.
   EXPECT_EQ(Take(W32Util_GetShortPathName(u"C:\\s.txt")), "C:\\s.txt");
   EXPECT_EQ(W32Util_GetShortPathName(u"C:\\missing.txt"), nullptr);
}

TEST(W32Util, FormatTime)
{
   const char *oldTz = getenv("TZ");
   // The text is copied because setenv may invalidate the pointer that getenv returned.
   std::string saved = oldTz != nullptr ? oldTz : "";
   setenv("TZ", "UTC", 1);
   // The C library takes up a changed TZ here. UTC keeps the expected texts independent of the
   // machine's own zone.
   tzset();
   const int64_t t = 1236434709;   /* 2009-03-07 14:05:09 UTC */
   EXPECT_EQ(Take(W32Util_FormatTime(t, true, true)), "3/7/2009 2:05:09 PM");
   EXPECT_EQ(Take(W32Util_FormatTime(t, true, false)), "3/7/2009");
   EXPECT_EQ(Take(W32Util_FormatTime(t, false, true)), "2:05:09 PM");
   // With neither date nor time asked for there is nothing to format, and the result is NULL, not
   // an empty text.
   EXPECT_EQ(W32Util_FormatTime(t, false, false), nullptr);
   // The limit is 32482080000 seconds: that value is still formatted, as the next check shows, and
   // one second more is refused.
   EXPECT_EQ(W32Util_FormatTime(32482080001LL, true, true), nullptr);
   EXPECT_EQ(Take(W32Util_FormatTime(32482080000LL, true, false)), "4/26/2999");
   // Puts back the old zone, or removes TZ if there was none, because the environment is shared by
   // every test in the process.
   if (oldTz != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
   tzset();
}

// Follows one file with a non-ASCII path through creation, attributes and security data, and
// compares it with the file found under the host path.
TEST(Win32UFiles, CreateAFileAndReadAndSetItsAttributes)
{
   TempRoot root;
   // \x65 and \x63 are the letters e and c; written plainly they would be taken as further digits
   // of the escapes before them.
   const char *path = "C:\\donn\xC3\xA9\x65s\\f\xC3\xBC\x63hier.txt";   /* "données\fücher.txt" */
   ASSERT_TRUE(Win32U_CreateDirectory("C:\\donn\xC3\xA9\x65s", nullptr));
   PlatFile *f = Win32U_CreateFile(path, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0, nullptr,
                                   PLAT_CREATE_NEW, PLAT_FILE_ATTRIBUTE_NORMAL, nullptr);
   ASSERT_NE(f, nullptr);
   uint32_t done = 0;
   ASSERT_TRUE(PlatFile_Write(f, "abc", 3, &done));
   // Share mode 0 admits no other open, so this handle is closed before the path is used again.
   ASSERT_TRUE(PlatFile_Close(f));
   EXPECT_EQ(TestSupport_ReadFile(root.path("drives/c/donn\xC3\xA9\x65s/f\xC3\xBC\x63hier.txt")),
             "abc");

   /* CREATE_NEW again: the file exists. A template file is refused. */
   EXPECT_EQ(Win32U_CreateFile(path, PLAT_GENERIC_READ, 0, nullptr, PLAT_CREATE_NEW, 0, nullptr),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_EXISTS);
   // Opened only to have a valid handle to pass as the template file; the call is refused because
   // of that argument.
   PlatFile *other = Win32U_CreateFile(path, PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ, nullptr,
                                       PLAT_OPEN_EXISTING, 0, nullptr);
   ASSERT_NE(other, nullptr);
   EXPECT_EQ(Win32U_CreateFile("C:\\t.txt", PLAT_GENERIC_WRITE, 0, nullptr, PLAT_CREATE_ALWAYS, 0,
                               other),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   PlatFile_Close(other);

   EXPECT_EQ(Win32U_GetFileAttributes(path), (uint32_t)PLAT_FILE_ATTRIBUTE_ARCHIVE);
   ASSERT_TRUE(Win32U_SetFileAttributes(path, PLAT_FILE_ATTRIBUTE_READONLY));
   EXPECT_EQ(Win32U_GetFileAttributes(path),
             (uint32_t)(PLAT_FILE_ATTRIBUTE_ARCHIVE | PLAT_FILE_ATTRIBUTE_READONLY));
   ASSERT_TRUE(Win32U_SetFileAttributes(path, PLAT_FILE_ATTRIBUTE_NORMAL));
   // Setting NORMAL clears the read-only attribute, but the file still reports ARCHIVE, as it did
   // when it was new.
   EXPECT_EQ(Win32U_GetFileAttributes(path), (uint32_t)PLAT_FILE_ATTRIBUTE_ARCHIVE);
   EXPECT_EQ(Win32U_GetFileAttributes("C:\\donn\xC3\xA9\x65s"),
             (uint32_t)PLAT_FILE_ATTRIBUTE_DIRECTORY);
   EXPECT_EQ(Win32U_GetFileAttributes("C:\\missing.txt"), PLAT_INVALID_FILE_ATTRIBUTES);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);

   /* The file's security: asked for its size first, then read. */
   uint32_t needed = 0;
   const uint32_t info = PLAT_OWNER_SECURITY_INFORMATION | PLAT_DACL_SECURITY_INFORMATION;
   EXPECT_FALSE(Win32U_GetFileSecurity(path, info, nullptr, 0, &needed));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   // A self-relative security descriptor starts with a 20-byte header, so a larger size means that
   // the owner and the access list follow it.
   ASSERT_GT(needed, 20u);
   std::vector<uint8_t> sd(needed);
   ASSERT_TRUE(Win32U_GetFileSecurity(path, info, sd.data(), needed, &needed));
   uint16_t control;
   // The control word lies at offset 2, after the revision and a padding byte. Only the two flags
   // are set, since just the owner and the access list were asked for.
   memcpy(&control, &sd[2], 2);
   EXPECT_EQ(control, PLAT_SE_SELF_RELATIVE | PLAT_SE_DACL_PRESENT);
}

TEST(Win32UFiles, ChangeNotificationWatchesThePathGivenInEitherForm)
{
   TempRoot root;
   ASSERT_EQ(mkdir(root.path("watched").c_str(), 0755), 0);
   std::string plain = root.path("watched");
   for (const std::string &path : {plain, "\\\\?\\" + plain}) {
      PlatHandle h = Win32U_FindFirstChangeNotification(path.c_str(), false,
                                                        PLAT_FILE_NOTIFY_CHANGE_FILE_NAME);
      ASSERT_NE(h, 0u) << path;
      // Nothing has changed yet, so a wait of 0 must time out. Otherwise the success below could
      // come from an older signal.
      EXPECT_EQ(PlatWait_One(h, 0), WAIT_TIMEOUT);
      // The prefixed path is 4 characters longer, which gives each round its own file name. The
      // watch is for file names, so each round has to create a new file and not write to an
      // existing one again.
      std::string file = plain + "/new-" + std::to_string(path.size());
      ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
      // The notice arrives some time after the write, so this wait allows up to ten seconds.
      EXPECT_EQ(PlatWait_One(h, 10000), WAIT_OBJECT_0) << path;
      EXPECT_TRUE(PlatChangeNotify_FindClose(h));
   }
   // A directory that does not exist gives 0, not a handle.
   EXPECT_EQ(Win32U_FindFirstChangeNotification(root.path("absent").c_str(), false,
                                                 PLAT_FILE_NOTIFY_CHANGE_FILE_NAME),
             0u);
}

// Checks that a load and the lookups by name, path and address all agree on one handle per module,
// and that a lookup alone never loads a library.
TEST(Win32UModules, LoadALibraryAndFindItAndItsNames)
{
   PlatModule zlib = Win32U_LoadLibrary("libz.so.1");
   ASSERT_NE(zlib, nullptr);
   EXPECT_NE(PlatDynLib_GetProc(zlib, "zlibVersion"), nullptr);

   /* Loaded: found by its name in any case and by its file's path. */
   EXPECT_EQ(Win32U_GetModuleHandle("libz.so.1"), zlib);
   EXPECT_EQ(Win32U_GetModuleHandle("LIBZ.SO.1"), zlib);
   std::string file = Take(Win32U_GetModuleFileName(zlib));
   EXPECT_EQ(Win32U_GetModuleHandle(file.c_str()), zlib) << file;

   /* A library the program links: found, and its names looked up without a load. */
   void *libc = Win32U_GetModuleHandle("libc.so.6");
   ASSERT_NE(libc, nullptr);
   EXPECT_NE(PlatDynLib_GetProc(libc, "strlen"), nullptr);
   EXPECT_EQ(PlatDynLib_GetProc(libc, "no_such_export_here"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PROC_NOT_FOUND);

   /* NULL and the executable's own name give the executable. */
   void *exe = Win32U_GetModuleHandleFromAddress((const void *)&LocalFunction);
   // Takes the address of a function defined in this file to get the executable's handle without
   // using any name.
   ASSERT_NE(exe, nullptr);
   EXPECT_EQ(Win32U_GetModuleHandle(nullptr), exe);
   std::string exePath = Take(Win32U_GetModuleFileName(nullptr));
   EXPECT_EQ(Win32U_GetModuleHandle(exePath.substr(exePath.rfind('/') + 1).c_str()), exe);

   struct {
      const char *name;
   } absent[] = {{"oleaut32.dll"}, {"user32.dll"}, {"/no/such/library.so"}, {""}};
   for (const auto &a : absent) {
      // The last error is reset for every row, so each row shows the error of its own call.
      PlatError_SetLast(0);
      EXPECT_EQ(Win32U_GetModuleHandle(a.name), nullptr) << a.name;
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MOD_NOT_FOUND) << a.name;
   }

   /* Search-order flags load; loading without running the library is refused. */
   PlatModule again = Win32U_LoadLibraryEx("libz.so.1", nullptr, 0x8);
   // Loading a library again gives the same handle, but each load needs its own free: this one is
   // freed at once and the first at the end of the test.
   EXPECT_EQ(again, zlib);
   EXPECT_TRUE(PlatDynLib_Free(again));
   EXPECT_EQ(Win32U_LoadLibraryEx("libz.so.1", nullptr, 0x2), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   int dummy;
   // The second argument must be NULL; any other pointer is refused, even for a library that would
   // load.
   EXPECT_EQ(Win32U_LoadLibraryEx("libz.so.1", &dummy, 0), nullptr);
   EXPECT_EQ(Win32U_LoadLibrary("no-such-library.so.7"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MOD_NOT_FOUND);
   EXPECT_TRUE(PlatDynLib_Free(zlib));
}

// Runs a helper that prints each argument, its directory and one environment variable to its
// standard output, which is a file here. The text in that file shows how the command line was
// split.
TEST(Win32UProcesses, AQuotedCommandLineArrivesAsWindowsSplitsIt)
{
   TempRoot root;
   std::string out = root.path("child.out");
   // O_CLOEXEC keeps this descriptor from reaching the child by itself, so the child gets the file
   // only through the startup record.
   int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   ASSERT_GE(fd, 0);
   // Only standard output gets a descriptor; the -1 entries give none for input and errors.
   PlatStartupInfo startup = {sizeof startup, PLAT_STARTF_USESTDHANDLES, 0, -1, fd, -1};
   ASSERT_TRUE(Win32U_CreateDirectory("C:\\work dir", nullptr));

   std::string commandLine = std::string("\"") + WIN32U_ARGV_PRINTER + "\"" +
                             " plain \"two words\" \"say \\\"hi\\\"\" back\\slash"
                             " \"trail\\\\\" a\"b c\"d \"x\"\"y\" caf\xC3\xA9 \"\"";
   // A NUL ends each entry and one more ends the block; that last one is the literal's own
   // terminator.
   const char env[] = "PQ_CHILD_VALUE=from the block\0OTHER=1\0";
   PlatProcessInformation pi;
   ASSERT_TRUE(Win32U_CreateProcess(nullptr, commandLine.c_str(), nullptr, nullptr, false,
                                    PLAT_CREATE_NO_WINDOW, env, "C:\\work dir", &startup, &pi))
      << PlatError_GetLast();
   // The parent's copy is not needed once the child has started, as the child writes through its
   // own.
   close(fd);
   EXPECT_NE(pi.processId, 0u);
   ASSERT_EQ(PlatWait_One(pi.process, 30000), WAIT_OBJECT_0);
   // The first thread has ended with its process, so a wait of 0 is enough. Both handles belong to
   // the caller and are closed below.
   EXPECT_EQ(PlatWait_One(pi.thread, 0), WAIT_OBJECT_0);
   uint32_t code = 0;
   ASSERT_TRUE(PlatProcess_GetExitCode(pi.process, &code));
   EXPECT_EQ(code, 9u);   /* the helper's exit code: its argument count */
   EXPECT_TRUE(PlatHandle_Close(pi.thread));
   EXPECT_TRUE(PlatHandle_Close(pi.process));

   // The child reports its directory with symbolic links resolved, so the expected path is
   // resolved in the same way.
   char *dir = realpath(root.path("drives/c/work dir").c_str(), nullptr);
   ASSERT_NE(dir, nullptr);
   EXPECT_EQ(TestSupport_ReadFile(out),
             "[plain]\n[two words]\n[say \"hi\"]\n[back\\slash]\n[trail\\]\n[ab cd]\n"
             "[x\"y]\n[caf\xC3\xA9]\n[]\ncwd=" + std::string(dir) + "\nenv=from the block\n");
   free(dir);
}

TEST(Win32UProcesses, AProgramThatCannotStartFails)
{
   TempRoot root;
   PlatProcessInformation pi;
   struct {
      const char *application;
      const char *commandLine;
      uint32_t flags;
      uint32_t error;
   } rows[] = {
      {nullptr, "C:\\no\\such\\program.exe arg", 0, ERROR_FILE_NOT_FOUND},
      {nullptr, "no-such-program-on-the-path", 0, ERROR_FILE_NOT_FOUND},
      {nullptr, "", 0, ERROR_INVALID_PARAMETER},
      {nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {WIN32U_ARGV_PRINTER, "x", PLAT_CREATE_SUSPENDED, ERROR_INVALID_PARAMETER},
   };
   // Each row fails for one reason: a missing program given by path or by name, an empty or absent
   // command line, or a flag that is refused although the program exists. The messages replace a
   // NULL command line, which cannot be streamed.
   for (const auto &r : rows) {
      PlatError_SetLast(0);
      EXPECT_FALSE(Win32U_CreateProcess(r.application, r.commandLine, nullptr, nullptr, false,
                                        r.flags, nullptr, nullptr, nullptr, &pi))
         << (r.commandLine != nullptr ? r.commandLine : "<null>");
      EXPECT_EQ(PlatError_GetLast(), r.error)
         << (r.commandLine != nullptr ? r.commandLine : "<null>");
   }
}

TEST(Win32UPipes, WaitOnANamedPipeThatExistsIsBusyOrIsNotThere)
{
   TempRoot root;
   const char *name = "\\\\.\\pipe\\win32u-wait";
   // A pipe that does not exist fails at once with "not found", which is a different error from a
   // busy pipe's timeout.
   EXPECT_FALSE(Win32U_WaitNamedPipe(name, 0));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);

   // Only one instance is allowed, so a single client is enough to make the pipe busy.
   PlatPipe *server = PlatPipe_Create(name, 1);
   ASSERT_NE(server, nullptr);
   EXPECT_TRUE(Win32U_WaitNamedPipe(name, 1000));
   EXPECT_FALSE(PlatPipe_WaitForClient(server, 0));   /* the wait's probe, dropped */
   /* The one instance taken by a client: a wait runs out of time. */
   PlatPipe *client = PlatPipe_Open(name, PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(client, nullptr);
   EXPECT_FALSE(Win32U_WaitNamedPipe(name, 30));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SEM_TIMEOUT);
   PlatPipe_Close(client);
   PlatPipe_Close(server);
   // Closing the server removes the pipe's name, so the error is "not found" again and no longer a
   // timeout.
   EXPECT_FALSE(Win32U_WaitNamedPipe(name, 0));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST(Win32UNamedObjects, OpensANamedEventAndNothingElse)
{
   TempRoot root;
   // Created unsignalled and with manual reset. Setting it through the second handle and seeing
   // the signal on the first proves that both are the same event.
   PlatHandle made = PlatEvent_Create(true, false, "pq-win32u-object");
   ASSERT_NE(made, 0u);
   PlatHandle opened = Win32U_OpenNamedObject(0x1F0003 /* EVENT_ALL_ACCESS */, false,
                                              "pq-win32u-object");
   ASSERT_NE(opened, 0u);
   EXPECT_TRUE(PlatEvent_Set(opened));
   EXPECT_EQ(PlatWait_One(made, 0), WAIT_OBJECT_0);
   PlatHandle_Close(opened);
   PlatHandle_Close(made);
   // The name lasts only as long as some handle is open, so after both closes it cannot be opened.
   EXPECT_EQ(Win32U_OpenNamedObject(0x1F0003, false, "pq-win32u-object"), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

// Each lookup gives a new SID that the caller frees. The two accounts are well-known ones with
// fixed SIDs, so the expected texts hold on any machine; an unknown name gives NULL.
TEST(Win32UAccounts, LookupAccountNameGivesANewSid)
{
   void *admins = Win32U_LookupAccountName("Administrators");
   ASSERT_NE(admins, nullptr);
   EXPECT_EQ(Take(PlatAccess_SidToString(admins)), "S-1-5-32-544");
   free(admins);
   void *everyone = Win32U_LookupAccountName("Everyone");
   ASSERT_NE(everyone, nullptr);
   EXPECT_EQ(Take(PlatAccess_SidToString(everyone)), "S-1-1-0");
   free(everyone);
   EXPECT_EQ(Win32U_LookupAccountName("no-such-account-here"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NONE_MAPPED);
}

TEST(Win32UVolumes, DrivesDevicesAndTheirFacts)
{
   TempRoot root;
   char **roots = nullptr;
   EXPECT_EQ(Win32U_GetLogicalDriveStrings(&roots), 1);
   EXPECT_EQ(TakeList(roots), (std::vector<std::string>{"C:\\"}));
   // Creating a directory on E: is what makes the drive appear. The letter is given in lower case
   // and listed in upper case.
   ASSERT_TRUE(Win32U_CreateDirectory("e:\\data", nullptr));   /* E: is used from now on */
   EXPECT_EQ(Win32U_GetLogicalDriveStrings(&roots), 2);
   EXPECT_EQ(TakeList(roots), (std::vector<std::string>{"C:\\", "E:\\"}));

   char **targets = nullptr;
   // A NULL name lists the devices, without the trailing backslash of the root strings. A single
   // device gives its target, the host directory behind it.
   EXPECT_EQ(Win32U_QueryDosDevice(nullptr, &targets), 2);
   EXPECT_EQ(TakeList(targets), (std::vector<std::string>{"C:", "E:"}));
   EXPECT_EQ(Win32U_QueryDosDevice("e:", &targets), 1);
   EXPECT_EQ(TakeList(targets), (std::vector<std::string>{"\\??\\" + root.path("drives/e")}));
   // Failure is -1 and not 0, and the list is set to NULL, so no pointer from the call before is
   // left to be freed twice.
   EXPECT_EQ(Win32U_QueryDosDevice("Q:", &targets), -1);
   EXPECT_EQ(targets, nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);

   char buffer[16];
   // "C:" and "E:" with their NULs are 6 characters, and the NUL that ends the list makes 7. With
   // room for only 6 the call fails and does not return a list without its end.
   EXPECT_EQ(Win32U_QueryDosDeviceBuf(nullptr, buffer, sizeof buffer), 7u);
   EXPECT_EQ(std::string(buffer, 7), std::string("C:\0E:\0\0", 7));
   EXPECT_EQ(Win32U_QueryDosDeviceBuf(nullptr, buffer, 6), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);

   char *volume = nullptr;
   char *fileSystem = nullptr;
   uint32_t serial = 0, maxLength = 0, flags = 0;
   ASSERT_TRUE(Win32U_GetVolumeInformation("C:\\", &volume, &serial, &maxLength, &flags,
                                           &fileSystem));
   EXPECT_EQ(Take(volume), "");
   PlatVolumeInfo info;
   ASSERT_TRUE(PlatVolume_GetInformation("C:\\", &info));
   EXPECT_EQ(Take(fileSystem), info.fileSystemName);
   EXPECT_EQ(serial, info.serialNumber);
   EXPECT_EQ(maxLength, info.maxComponentLength);
   EXPECT_EQ(flags, info.fileSystemFlags);
   // Both pointers start as something other than NULL, so the checks show that a failing call sets
   // them to NULL itself. Nothing here is freed.
   volume = fileSystem = (char *)"unchanged";
   EXPECT_FALSE(Win32U_GetVolumeInformation("\\\\.\\pipe\\x", &volume, nullptr, nullptr, nullptr,
                                            &fileSystem));
   EXPECT_EQ(volume, nullptr);
   EXPECT_EQ(fileSystem, nullptr);

   uint32_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
   ASSERT_TRUE(Win32U_GetDiskFreeSpace("C:\\", &sectorsPerCluster, &bytesPerSector,
                                       &freeClusters, &totalClusters));
   EXPECT_GT(bytesPerSector, 0u);
   EXPECT_GT(totalClusters, 0u);
   EXPECT_LE(freeClusters, totalClusters);
}

TEST(Win32URandom, CryptAcquireContextGivesVerificationContextsOnly)
{
   HCRYPTPROV provider = 0;
   ASSERT_TRUE(Win32U_CryptAcquireContext(&provider, nullptr, "Microsoft Base Cryptographic "
                                          "Provider v1.0", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
   uint8_t bytes[16] = {0};
   EXPECT_TRUE(PlatRandom_GenRandom(provider, sizeof bytes, bytes));
   EXPECT_TRUE(PlatRandom_ReleaseContext(provider, 0));
   // A verification context has no key container, so giving a container name together with that
   // flag is refused.
   EXPECT_FALSE(Win32U_CryptAcquireContext(&provider, "container", nullptr, PROV_RSA_FULL,
                                           CRYPT_VERIFYCONTEXT));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_KEYSET_PARAM);
}

TEST(Win32UMessageBox, TheDefaultButtonAnswers)
{
   testing::internal::CaptureStderr();
   // The second button of a Yes/No box is No, so the default answer is PLAT_IDNO. Title and text
   // go to standard error, which is captured first.
   int answer = Win32U_MessageBox(nullptr, "Disk full.", "Pelqar", PLAT_MB_YESNO |
                                                                       PLAT_MB_DEFBUTTON2);
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pelqar\nDisk full.\n");
   EXPECT_EQ(answer, PLAT_IDNO);
}

namespace {

TEST(W32UtilWide, ToMultiByteAndUtf8)
{
   // An empty text gives a new, empty string that must be freed, so NULL is left to mean failure.
   char *empty = W32Util_WideToUtf8(u"");
   ASSERT_NE(nullptr, empty);
   EXPECT_STREQ("", empty);
   free(empty);
   char *utf8 = W32Util_WideToUtf8(u"d\u00e9j\u00e0 \u2603");
   ASSERT_NE(nullptr, utf8);
   EXPECT_STREQ("d\xc3\xa9j\xc3\xa0 \xe2\x98\x83", utf8);
   free(utf8);
   // In code page 1252 the é is the single byte E9, where UTF-8 needs two. An unknown code page
   // gives NULL.
   char *latin = W32Util_WideToMultiByte(u"\u00e9", 1252);
   ASSERT_NE(nullptr, latin);
   EXPECT_STREQ("\xe9", latin);
   free(latin);
   EXPECT_EQ(nullptr, W32Util_WideToMultiByte(u"x", 4242));
}

/* The descriptor and stream calls a recorder can time: results and errors as the run time gives them. */
TEST(Win32Posix, DescriptorsDuplicatesAndStreams)
{
   TempRoot root;
   std::string path = root.path("numbers.qor");
   int fd = Win32Posix_Creat(path.c_str(), 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(3, write(fd, "abc", 3));
   EXPECT_EQ(3, Win32Posix_FileLength64(fd));
   // The copy is a separate descriptor for the same open file, so it gives the same length and has
   // to be closed on its own.
   int copy = Win32Posix_Dup(fd);
   ASSERT_GE(copy, 0);
   EXPECT_EQ(3, Win32Posix_FileLength64(copy));
   int target = Win32Posix_Open(path.c_str(), CRT_O_RDONLY);
   ASSERT_GE(target, 0);
   // Dup2 needs a number to replace: target is already open, its old file is closed, and the
   // number itself comes back.
   EXPECT_EQ(target, Win32Posix_Dup2(copy, target));
   EXPECT_EQ(0, Win32Posix_Close(copy));
   EXPECT_EQ(0, Win32Posix_Close(target));
   FILE *stream = Win32Posix_Fdopen(fd, "rb");
   ASSERT_NE(nullptr, stream);
   EXPECT_EQ(0, Win32Posix_Fclose(stream));
   // Closing the stream has also closed the descriptor under it, so closing fd again fails with
   // EBADF.
   EXPECT_EQ(-1, Win32Posix_Close(fd));
   EXPECT_EQ(CRT_EBADF, PlatCrt_GetErrno());
   EXPECT_EQ(-1, Win32Posix_FileLength64(fd));
   EXPECT_EQ(-1, Win32Posix_Dup(fd));
   EXPECT_EQ(EOF, Win32Posix_Fclose(nullptr));
}

} // namespace

namespace {

TEST(Win32UResources, StringsGrowTheirBufferAndIdentifiersPassAsNumbers)
{
   std::string s255(255, 'x');
   // 600 characters but 602 bytes in UTF-8, because the euro sign takes three; the buffer has to
   // grow for a length counted in either way.
   std::string s600 = std::string(599, 'y') + "\xe2\x82\xac";
   PlatResource_AddString(101, "Pelqar \xc3\xa9");
   PlatResource_AddString(102, s255.c_str());
   PlatResource_AddString(103, s600.c_str());
   struct Case {
      uint32_t id;
      const char *text;
   } cases[] = {{101, "Pelqar \xc3\xa9"}, {102, s255.c_str()}, {103, s600.c_str()}, {104, nullptr}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.id);
      char *text = Win32U_LoadString(nullptr, c.id);
      if (c.text == nullptr) {
         EXPECT_EQ(nullptr, text);
      } else {
         ASSERT_NE(nullptr, text);
         EXPECT_STREQ(c.text, text);
      }
      // free accepts NULL, so the row for the absent string needs no case of its own.
      free(text);
   }
   char buffer[9];
   memset(buffer, '#', sizeof buffer);
   Win32U_LoadStringToBuffer(nullptr, 104, buffer, sizeof buffer);
   // An absent string leaves the buffer as it was, so a caller that needs a default must put it
   // there first.
   EXPECT_EQ('#', buffer[0]);
   // "Pelqar " takes 7 bytes and the NUL the eighth. The é is left out whole, so the result stays
   // valid UTF-8.
   Win32U_LoadStringToBuffer(nullptr, 101, buffer, 8);   /* the two-byte letter does not fit */
   EXPECT_STREQ("Pelqar ", buffer);
   EXPECT_DEATH(Win32U_LoadStringToBuffer(nullptr, 101, buffer, 0), "NOT_IMPLEMENTED");

   const uint8_t bytes[] = {1, 2, 3};
   PlatResource_Add(PlatResource_Id(PLAT_RT_RCDATA), PlatResource_Id(5), bytes, sizeof bytes);
   // Only 2 bytes are stored, so the size tells this entry apart from the 3-byte one when the icon
   // is found below by a name in lower case.
   PlatResource_Add(PlatResource_Id(PLAT_RT_GROUP_ICON), "MainIcon", bytes, 2);
   const PlatResource *found =
      Win32U_FindResource(nullptr, PlatResource_Id(5), PlatResource_Id(PLAT_RT_RCDATA));
   ASSERT_NE(nullptr, found);
   EXPECT_EQ(3u, found->size);
   EXPECT_EQ(0, memcmp(bytes, found->data, 3));
   EXPECT_EQ(nullptr, Win32U_FindResource(nullptr, PlatResource_Id(6),
                                          PlatResource_Id(PLAT_RT_RCDATA)));
   // The type exists but the name does not, which gives 1814; a missing type gives 1813 below.
   EXPECT_EQ(1814u, PlatError_GetLast());
   EXPECT_EQ(nullptr, Win32U_FindResource(nullptr, PlatResource_Id(5), PlatResource_Id(99)));
   EXPECT_EQ(1813u, PlatError_GetLast());
   const PlatResource *icon = Win32U_LoadUserResource(nullptr, "mainicon");
   ASSERT_NE(nullptr, icon);
   EXPECT_EQ(2u, icon->size);
}

TEST(Win32UObjects, DeleteFileNamedPipeAndNamedEvent)
{
   TempRoot root;
   std::string path = root.path("gone.qor");
   {
      // The temporary stream is destroyed at the end of the statement, so the file is written and
      // closed before it is deleted.
      std::ofstream(path) << "x";
   }
   EXPECT_TRUE(Win32U_DeleteFile(path.c_str()));
   EXPECT_FALSE(Win32U_DeleteFile(path.c_str()));
   EXPECT_EQ(2u, PlatError_GetLast());

   PlatPipe *pipe = Win32U_CreateNamedPipe("\\\\.\\pipe\\w32u-test", 3, 0, 1, 4096, 4096, 0,
                                           nullptr);
   ASSERT_NE(nullptr, pipe);
   // The single instance has no client yet, so even a wait of 0 succeeds.
   EXPECT_TRUE(Win32U_WaitNamedPipe("\\\\.\\pipe\\w32u-test", 0));
   PlatPipe_Close(pipe);

   // The 1 and 0 ask for manual reset and no initial signal, so the wait below can succeed only
   // because the event was set through the other handle.
   PlatHandle event = Win32U_CreateNamedObject(nullptr, 1, 0, "w32u-test-event");
   ASSERT_TRUE(PlatHandle_IsValid(event));
   PlatHandle opened = Win32U_OpenNamedObject(0, false, "w32u-test-event");
   ASSERT_TRUE(PlatHandle_IsValid(opened));
   EXPECT_TRUE(PlatEvent_Set(opened));
   EXPECT_EQ(0u, PlatWait_One(event, 0));
   PlatHandle_Close(opened);
   PlatHandle_Close(event);
}

} // namespace
