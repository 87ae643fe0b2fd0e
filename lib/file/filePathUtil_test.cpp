/*
 * filePathUtil_test.cpp --
 *
 *    Tests of the comparable path forms, the name and extension builders,
 *    full paths, drive letters, search paths, file identity and the
 *    volume facts.
 */
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "file/fileVolumeInt.h"

#include "platform/platCodePage.h"
#include "platform/platVolume.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

TEST(FilePathForms, HasDriveOrUncPrefix)
{
   const struct {
      const char *path;
      bool expected;
   } cases[] = {
      {"C:\\vm", true}, {"c:/vm", true}, {"\\\\server\\share", true}, {"\\\\", true},
      {"C:", false},    {"C", false},    {"", false},             {"1:\\x", false},
      {"\\x", false},   {"/tmp/x", false}, {"//host", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, File_HasDriveOrUncPrefix(c.path)) << c.path;
   }
   EXPECT_FALSE(File_HasDriveOrUncPrefix(nullptr));
}

TEST(FilePathForms, MakePathWithExtension)
{
   const struct {
      const char *path, *name, *extension, *expected;
   } cases[] = {
      {"C:\\vm\\a.cfg", nullptr, "log", "C:\\vm\\a.log"},
      {"C:\\vm\\a.cfg", "b", nullptr, "C:\\vm\\b"},
      {"C:\\vm\\a.cfg", "b", "txt", "C:\\vm\\b.txt"},
      {"a.cfg", nullptr, "log", "a.log"},
      {"a", nullptr, "log", "a.log"},
      {"a.b.cfg", nullptr, "log", "a.b.log"},
      {"C:\\vm\\a.cfg", "D:\\other\\c", "x", "D:\\other\\c.x"},
      {"./a.cfg", nullptr, "log", "a.log"},
      {"/var/vm/a.cfg", nullptr, "log", "/var/vm/a.log"},
      {"/var/vm/a.cfg", "/abs/b", nullptr, "/abs/b"},
      {"/a.cfg", nullptr, "log", "/a.log"},
      {"C:\\a.cfg", nullptr, "log", "C:\\a.log"},
      {"\\\\srv\\share\\a.cfg", "b", nullptr, "\\\\srv\\share\\b"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, Take(File_MakePathWithExtension(c.path, c.name, c.extension)))
         << c.path;
   }
   EXPECT_EQ(nullptr, File_MakePathWithExtension("a.cfg", nullptr, nullptr));
}

TEST(FilePathForms, ComparablePaths)
{
   TempRoot root;
   ASSERT_EQ(0, mkdir(root.path("drives").c_str(), 0755));
   ASSERT_EQ(0, mkdir(root.path("drives/c").c_str(), 0755));
   ASSERT_EQ(0, mkdir(root.path("drives/c/VMs").c_str(), 0755));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("drives/c/VMs/Guest.cfg"), "x"));

   EXPECT_EQ(nullptr, File_GetComparablePath(nullptr));
   EXPECT_EQ(nullptr, File_GetComparablePath(""));
   /* The file system's own spelling, the drive upper-cased. */
   EXPECT_EQ("C:\\VMs\\Guest.cfg", Take(File_GetComparablePath("c:\\vms\\GUEST.CFG")));
   EXPECT_EQ("c:\\vms\\guest.cfg", Take(File_GetComparablePathFolded("c:\\vms\\GUEST.CFG")));
   /* A UNC path is copied as it is. */
   EXPECT_EQ("\\\\Server\\Share\\X", Take(File_GetComparablePath("\\\\Server\\Share\\X")));
   EXPECT_EQ("\\\\server\\share\\x", Take(File_GetComparablePathFolded("\\\\Server\\Share\\X")));

   /* In the ANSI code page, with a decomposed character composed first. */
   PlatCodePage_SetAnsi(1252);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("drives/c/VMs/caf\xc3\xa9"), "x"));
   EXPECT_EQ("C:\\VMs\\caf\xe9", Take(File_GetComparablePathAnsi("c:\\vms\\cafe\xcc\x81")));
   EXPECT_EQ("C:\\VMs\\caf\xe9", Take(File_GetComparablePathAnsi("c:\\vms\\caf\xc3\xa9")));
   EXPECT_EQ(nullptr, File_GetComparablePathAnsi(""));
   PlatCodePage_SetAnsi(0);
}

TEST(FilePathOps, FullPathsAndDriveLetters)
{
   const struct {
      const char *path;
      bool full;
   } cases[] = {
      {"C:\\x", true}, {"c:/x", true}, {"\\x", true}, {"\\\\srv\\share", true},
      {"/tmp/x", true}, {"C:x", false}, {"x\\y", false}, {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.full, File_IsFullPath(c.path)) << c.path;
   }
   EXPECT_FALSE(File_IsFullPath(nullptr));

   EXPECT_EQ(1, File_DriveLetterIndex("A:"));
   EXPECT_EQ(3, File_DriveLetterIndex("c"));
   EXPECT_EQ(26, File_DriveLetterIndex("Z:\\"));
   EXPECT_EQ(-1, File_DriveLetterIndex("1:"));
   EXPECT_EQ(-1, File_DriveLetterIndex("\\\\"));
   EXPECT_EQ(0, File_DriveLetterIndex(""));
   EXPECT_EQ(0, File_DriveLetterIndex(nullptr));
}

TEST(FilePathOps, PrependToPath)
{
   const struct {
      const char *list, *element, *expected;
   } cases[] = {
      {"a;b;c", "b", "b;a;c"}, {"a;b;c", "c", "c;a;b"}, {"a;b;c", "a", "a;b;c"},
      {"a;b;c", "d", "d;a;b;c"}, {"a;bb;b", "b", "b;a;bb"}, {"b", "b", "b"},
      {"", "b", "b;"},          {"b;b", "b", "b;b"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, Take(File_PrependToPath(c.list, c.element)))
         << c.list << " + " << c.element;
   }
}

TEST(FilePathOps, ReplaceExtension)
{
   EXPECT_EQ("C:\\vm\\x.pqsd", Take(File_ReplaceExtension("C:\\vm\\x.qor", ".pqsd", 0)));
   EXPECT_EQ("C:\\vm\\x.pqsd", Take(File_ReplaceExtension("C:\\vm\\x.qor", ".pqsd", 2, ".cfg",
                                                           ".qor")));
   EXPECT_EQ("C:\\vm\\x.qor.pqsd", Take(File_ReplaceExtension("C:\\vm\\x.qor", ".pqsd", 1,
                                                               ".cfg")));
   EXPECT_EQ("x.pqsd", Take(File_ReplaceExtension("x", ".pqsd", 0)));
   EXPECT_EQ("/vm/a.b.log", Take(File_ReplaceExtension("/vm/a.b.c", ".log", 0)));
   EXPECT_EQ("/x.log", Take(File_ReplaceExtension("/x.cfg", ".log", 0)));
   EXPECT_EQ("C:\\x.log", Take(File_ReplaceExtension("C:\\x.cfg", ".log", 0)));
}

TEST(FilePathOps, FindFileInPath)
{
   TempRoot root;
   const std::string cwd = root.path("cwd");
   ASSERT_EQ(0, mkdir(cwd.c_str(), 0755));
   ASSERT_EQ(0, mkdir((cwd + "/sub").c_str(), 0755));
   ASSERT_EQ(0, mkdir(root.path("abs").c_str(), 0755));
   ASSERT_TRUE(TestSupport_WriteFile(cwd + "/here.txt", ""));
   ASSERT_TRUE(TestSupport_WriteFile(cwd + "/sub/inSub.txt", ""));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("abs/inAbs.txt"), ""));

   const std::string search = "sub;" + root.path("abs") + ";.";
   char *found = nullptr;
   ASSERT_TRUE(File_FindFileInPath("here.txt", search.c_str(), cwd.c_str(), &found));
   EXPECT_EQ(cwd + "/here.txt", Take(found));
   ASSERT_TRUE(File_FindFileInPath("other/dir/inSub.txt", search.c_str(), cwd.c_str(), &found));
   EXPECT_EQ(cwd + "/sub/inSub.txt", Take(found));
   ASSERT_TRUE(File_FindFileInPath("inAbs.txt", search.c_str(), cwd.c_str(), &found));
   EXPECT_EQ(root.path("abs/inAbs.txt"), Take(found));
   EXPECT_TRUE(File_FindFileInPath(root.path("abs/inAbs.txt").c_str(), "", cwd.c_str(), nullptr));
   EXPECT_FALSE(File_FindFileInPath("nowhere.txt", search.c_str(), cwd.c_str(), &found));
}

TEST(FilePathOps, IsSameFile)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("a"), "1"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("b"), "1"));
   ASSERT_EQ(0, link(root.path("a").c_str(), root.path("hard").c_str()));
   ASSERT_EQ(0, symlink(root.path("a").c_str(), root.path("soft").c_str()));
   ASSERT_EQ(0, mkdir(root.path("d").c_str(), 0755));

   EXPECT_TRUE(File_IsSameFile("no/such", "no/such"));
   EXPECT_TRUE(File_IsSameFile(root.path("a").c_str(), root.path("hard").c_str()));
   EXPECT_TRUE(File_IsSameFile(root.path("a").c_str(), root.path("soft").c_str()));
   EXPECT_TRUE(File_IsSameFile(root.path("d").c_str(), (root.path("d") + "/.").c_str()));
   EXPECT_FALSE(File_IsSameFile(root.path("a").c_str(), root.path("b").c_str()));
   EXPECT_FALSE(File_IsSameFile(root.path("a").c_str(), root.path("d").c_str()));
   EXPECT_FALSE(File_IsSameFile(root.path("a").c_str(), root.path("missing").c_str()));
}

TEST(FileVolume, SupportsFileSizeRules)
{
   const uint64_t fiveGB = 5ull << 30;
   const uint32_t ntfsFlags = PLAT_FILE_UNICODE_ON_DISK | PLAT_FILE_PERSISTENT_ACLS |
                              PLAT_FILE_FILE_COMPRESSION;
   EXPECT_FALSE(FileSupportsFileSizeOn("FAT32", 0, false, fiveGB));
   EXPECT_TRUE(FileSupportsFileSizeOn("FAT32", 0, false, 0xFFFFFFFF));
   EXPECT_TRUE(FileSupportsFileSizeOn("fat", 0, false, 0xFFFFFFFF));
   EXPECT_TRUE(FileSupportsFileSizeOn("NTFS", ntfsFlags, false, fiveGB));
   EXPECT_TRUE(FileSupportsFileSizeOn("ntfs", 0, false, 0xFFFFFFF0000ull));
   EXPECT_FALSE(FileSupportsFileSizeOn("NTFS", 0, false, 0xFFFFFFF0001ull));
   EXPECT_TRUE(FileSupportsFileSizeOn("NTFS", ntfsFlags, true, fiveGB));
   EXPECT_FALSE(FileSupportsFileSizeOn("NTFS", PLAT_FILE_UNICODE_ON_DISK, true, fiveGB));
   EXPECT_FALSE(FileSupportsFileSizeOn("UNKNOWN", ntfsFlags, false, fiveGB));
   EXPECT_TRUE(FileSupportsFileSizeOn("UNKNOWN", 0, false, 0x7FFFFFFF));
   EXPECT_FALSE(FileSupportsFileSizeOn("UNKNOWN", 0, false, 0x80000000));
}

TEST(FileVolume, FactsOfThisHostsVolumes)
{
   TempRoot root;
   struct statfs sfs;
   ASSERT_EQ(0, statfs(root.path().c_str(), &sfs));
   const char *name = PlatVolume_FileSystemOfType((int64_t)sfs.f_type, nullptr, nullptr);
   bool ntfsLike = strcmp(name, "NTFS") == 0;
   EXPECT_EQ(ntfsLike, File_SupportsFileSize(root.path().c_str(), 5ull << 30));
   EXPECT_EQ(ntfsLike, File_SupportsLargeFiles(root.path().c_str()));
   EXPECT_TRUE(File_SupportsFileSize(root.path().c_str(), 1024));

   EXPECT_EQ("C:\\", Take(File_GetVolumeRoot("C:\\vm\\a.cfg")));
   EXPECT_EQ(nullptr, File_GetVolumeRoot(nullptr));

   struct statvfs svfs;
   ASSERT_EQ(0, statvfs(root.path().c_str(), &svfs));
   uint64_t expected = (uint64_t)svfs.f_bavail * svfs.f_frsize;
   uint64_t available = File_GetFreeSpace(root.path().c_str());
   ASSERT_NE(UINT64_MAX, available);
   uint64_t slack = 256ull << 20;   /* others write to the same disk meanwhile */
   EXPECT_LE(available, expected + slack);
   EXPECT_GE(available + slack, expected);
   EXPECT_EQ(UINT64_MAX, File_GetFreeSpace("\\\\.\\pipe\\x"));

   /* A UNC root is its own identifier; paths on one volume share theirs. */
   EXPECT_EQ("\\\\srv\\share\\", Take(File_GetVolumeId("\\\\srv\\share\\dir\\f")));
   std::string id = Take(File_GetVolumeId(root.path("x").c_str()));
   EXPECT_NE("(null)", id);
   EXPECT_EQ(id, Take(File_GetVolumeId(root.path("y/z").c_str())));
   EXPECT_EQ(std::string::npos, id.find_first_not_of("-0123456789"));

   uint32_t sector = 0;
   ASSERT_TRUE(File_GetSectorSize(root.path().c_str(), &sector));
   EXPECT_GE(sector, 512u);
   EXPECT_EQ(0u, sector & (sector - 1));
   ASSERT_TRUE(File_GetSectorSize("C:\\vm", &sector));
   EXPECT_GE(sector, 512u);
   EXPECT_FALSE(File_GetSectorSize("", &sector));

   struct statfs shm;
   if (statfs("/dev/shm", &shm) != 0 || shm.f_type != 0x01021994) {
      GTEST_SKIP() << "no memory file system at /dev/shm";
   }
   EXPECT_TRUE(File_SupportsFileSize("/dev/shm", 5ull << 30));
   ASSERT_TRUE(File_GetSectorSize("/dev/shm", &sector));
   EXPECT_EQ(512u, sector);
   EXPECT_NE(id, Take(File_GetVolumeId("/dev/shm/x")));
}

}  // namespace
