/*
 * platPath_test.cpp --
 *
 *    Tests of the Windows path rules: the 260-unit rule, the mapping of
 *    drive, UNC and long-prefixed paths onto the machine root,
 *    normalisation, and finding names as the Windows file system does.
 */
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

// Pins down how path text is measured, converted, mapped to host paths, normalised and looked up
// on disk. Calls that return a new string go through Take, which frees it and turns NULL into
// "<null>", so a failed call shows up as a readable mismatch. The mapping and find tests hold a
// TempRoot while they run and build their expected host paths from it. Expected failures are
// checked twice, by the returned value and then by the last error.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

// Narrows each unit to its low byte up to the NUL. A name with U+00E9 would give the single byte
// 0xE9 instead of its two UTF-8 bytes, so only ASCII names compare correctly.
std::string
U8(const char16_t *w)
{
   std::string out;
   for (; *w != 0; w++) {
      out += (char)*w;   /* the names tested are ASCII */
   }
   return out;
}

}  // namespace

TEST(PlatPath, RuntimeLengthRule)
{
   std::string ok(260, 'a');
   std::string tooLong(261, 'a');
   // Both error slots are cleared first, so the 38 and 206 read below must come from the one
   // rejected call.
   PlatCrt_SetErrno(0);
   PlatError_SetLast(0);
   EXPECT_TRUE(PlatPath_CheckRuntimeLength(ok.c_str()));
   EXPECT_TRUE(PlatPath_CheckRuntimeLength(nullptr));
   EXPECT_FALSE(PlatPath_CheckRuntimeLength(tooLong.c_str()));
   EXPECT_EQ(PlatCrt_GetErrno(), 38);
   EXPECT_EQ(PlatError_GetLast(), 206u);
   // The prefix lifts the limit altogether: this path has 7 + 261 = 268 units and still passes.
   EXPECT_TRUE(PlatPath_CheckRuntimeLength(("\\\\?\\C:\\" + tooLong).c_str()));

   /* Units are UTF-16 units: 130 two-byte characters are 130 units, not 260 bytes... */
   std::string e;
   for (int i = 0; i < 200; i++) {
      e += "\xc3\xa9";
   }
   // These 200 characters take 400 bytes, so a check that counted bytes would wrongly reject them.
   EXPECT_EQ(PlatPath_Utf16Length(e.c_str()), 200u);
   EXPECT_TRUE(PlatPath_CheckRuntimeLength(e.c_str()));
   /* ...and a character beyond the BMP counts two. */
   std::string g;
   for (int i = 0; i < 131; i++) {
      g += "\xf0\x9f\x98\x80";
   }
   // Each character is a surrogate pair, so 131 of them make 262 units and break the limit;
   // counting characters would have let them through.
   EXPECT_EQ(PlatPath_Utf16Length(g.c_str()), 262u);
   EXPECT_FALSE(PlatPath_CheckRuntimeLength(g.c_str()));
}

TEST(PlatPath, Utf16Conversion)
{
   char16_t buf[8];
   // The 7 bytes are characters of 1, 2 and 4 bytes and give 1 + 1 + 2 = 4 units. The last,
   // U+1F600, less 0x10000 is 0xF600: its top ten bits 0x3D give 0xD83D and its low ten bits 0x200
   // give 0xDE00.
   EXPECT_EQ(PlatPath_Utf8ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80", 7, buf, 8), 4u);
   EXPECT_EQ(buf[0], u'a');
   EXPECT_EQ(buf[1], 0xE9);
   EXPECT_EQ(buf[2], 0xD83D);
   EXPECT_EQ(buf[3], 0xDE00);
   EXPECT_EQ(buf[4], 0);
   /* Invalid bytes (a lone continuation, an overlong form) become U+FFFD. */
   EXPECT_EQ(PlatPath_Utf8ToUtf16("\x80\xc0\xaf", 3, buf, 8), 3u);
   EXPECT_EQ(buf[0], 0xFFFD);
   EXPECT_EQ(buf[2], 0xFFFD);
   /* Too small: the units needed, a terminated prefix. */
   EXPECT_EQ(PlatPath_Utf8ToUtf16("abcdef", 6, buf, 3), 6u);
   EXPECT_EQ(buf[2], 0);
}

TEST(PlatPath, MappingOntoTheRoot)
{
   TempRoot root;
   // Drive letters are lower-cased on the host side, while the rest keeps its spelling. Only
   // backslashes introduce a UNC path: "//not/unc" stays a host path, with its double slash.
   struct { const char *in; std::string out; } rows[] = {
      {"C:\\Program Files\\x.txt", root.path("drives/c/Program Files/x.txt")},
      {"d:/a//b", root.path("drives/d/a/b")},
      {"C:", root.path("drives/c")},
      {"\\\\server\\share\\dir\\f", root.path("unc/server/share/dir/f")},
      {"\\\\?\\C:\\long\\name", root.path("drives/c/long/name")},
      {"\\\\?\\UNC\\srv\\sh\\f", root.path("unc/srv/sh/f")},
      {"/tmp/x\\y", "/tmp/x/y"},
      {"rel\\a", "rel/a"},
      {"//not/unc", "//not/unc"},
      {"\\\\.\\PhysicalDrive3", root.path("devices/PhysicalDrive3")},
      {"\\\\.\\PhysicalDrive12", root.path("devices/PhysicalDrive12")},
   };
   for (auto &r : rows) {
      EXPECT_EQ(Take(PlatPath_ToHost(r.in)), r.out) << r.in;
   }
   // The device name must match in case and carry one to four digits with nothing after them, so
   // "12345" fails by one digit.
   for (const char *device : {"\\\\.\\pipe\\x", "\\\\.\\physicaldrive3", "\\\\.\\PhysicalDrive",
                              "\\\\.\\PhysicalDrive3\\x", "\\\\.\\PhysicalDrive12345"}) {
      // Every row expects the same error, so without this reset a value left by the previous row
      // could satisfy the check.
      PlatError_SetLast(0);
      EXPECT_EQ(PlatPath_ToHost(device), nullptr) << device;
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_NAME) << device;
   }
}

TEST(PlatPath, FullPathName)
{
   // In the first row "." is dropped and ".." takes "b" away, leaving "c:\a\c" with the drive
   // letter as typed. Surplus ".." stops at the drive's root, and a long-prefixed path comes back
   // with its ".." untouched.
   struct { const char *in; const char *out; } rows[] = {
      {"c:\\a\\.\\b\\..\\c", "c:\\a\\c"},
      {"C:/a/b/", "C:\\a\\b\\"},
      {"C:\\..\\..", "C:\\"},
      {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
      {"/x//y/./z/..", "/x/y"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
   };
   for (auto &r : rows) {
      EXPECT_EQ(Take(PlatPath_GetFullPathName(r.in)), r.out) << r.in;
   }
   char *cwd = getcwd(nullptr, 0);
   EXPECT_EQ(Take(PlatPath_GetFullPathName("q\\r")), std::string(cwd) + "/q/r");
   free(cwd);
}

// The steps build on each other: the directory and the two files made first are what every later
// search looks for. Handles are checked with ASSERT because the following lines use them.
TEST(PlatPath, FindMatchesAsWindowsDoes)
{
   TempRoot root;
   /* The drive's root is there from the start. */
   EXPECT_FALSE(PlatPath_CreateDirectory("C:\\"));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ALREADY_EXISTS);
   ASSERT_TRUE(PlatPath_CreateDirectory("C:\\Program Files"));
   EXPECT_FALSE(PlatPath_CreateDirectory("C:\\Program Files"));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ALREADY_EXISTS);
   // Only the last component is ever created, so a missing parent is an error.
   EXPECT_FALSE(PlatPath_CreateDirectory("C:\\no\\such"));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("drives/c/Program Files/Data.TXT"), "12345"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("drives/c/Program Files/other.bin"), ""));

   /* One name, spelled differently: the spelling on disk comes back. */
   PlatFindData fd;
   PlatFind *f = PlatPath_FindFirst("c:\\program files", &fd);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(U8(fd.fileName), "Program Files");
   EXPECT_EQ(fd.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY, (uint32_t)PLAT_FILE_ATTRIBUTE_DIRECTORY);
   // A pattern without wildcards yields one record, so the search is already at its end here.
   EXPECT_FALSE(PlatPath_FindNext(f, &fd));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NO_MORE_FILES);
   EXPECT_TRUE(PlatPath_FindClose(f));

   f = PlatPath_FindFirst("C:\\Program Files\\data.txt", &fd);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(U8(fd.fileName), "Data.TXT");
   EXPECT_EQ(fd.fileSize, 5u);
   EXPECT_EQ(fd.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY, 0u);
   PlatPath_FindClose(f);

   /* Wildcards list every match, "." and ".." included, in name order. */
   f = PlatPath_FindFirst("C:\\Program Files\\*.*", &fd);
   ASSERT_NE(f, nullptr);
   // FindFirst has already delivered the first record, so it is stored before the loop asks for
   // more.
   std::vector<std::string> names = {U8(fd.fileName)};
   while (PlatPath_FindNext(f, &fd)) {
      names.push_back(U8(fd.fileName));
   }
   PlatPath_FindClose(f);
   EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Data.TXT", "other.bin"}));

   // The "?" takes the "D", and the remaining letters match without regard to case; "other.bin"
   // does not fit.
   f = PlatPath_FindFirst("C:\\Program Files\\?ATA.*", &fd);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(U8(fd.fileName), "Data.TXT");
   PlatPath_FindClose(f);

   EXPECT_EQ(PlatPath_FindFirst("C:\\Program Files\\missing", &fd), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   // Here the directory itself is missing, which gives a different error from a missing name in an
   // existing directory.
   EXPECT_EQ(PlatPath_FindFirst("C:\\nodir\\x", &fd), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);

   EXPECT_EQ(Take(PlatPath_GetLongPathName("C:\\Program Files\\Data.TXT")),
             "C:\\Program Files\\Data.TXT");
   EXPECT_EQ(PlatPath_GetLongPathName("C:\\Program Files\\none"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}
