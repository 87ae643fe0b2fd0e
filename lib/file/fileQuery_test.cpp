/*
 * fileQuery_test.cpp --
 *
 *    Sizes by name and by search, the remote-volume test, a drive's
 *    current directory and the attribute mode of a path.
 */
#include "file/file.h"
#include "file/fileIO.h"
#include "platform/platPath.h"

#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FileQuery, SizesByNameAndBySearch)
{
   TempRoot root;
   std::string path = root.path("five.pqdk");
   std::ofstream(path) << "12345";
   struct Case {
      const char *path;
      int64_t size;
   } cases[] = {
      {path.c_str(), 5},
      {nullptr, -1},
      {"/nonexistent/nowhere.pqdk", -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
      EXPECT_EQ(c.size, File_GetSizeByName(c.path));
      EXPECT_EQ(c.size, File_GetSizeBySearch(c.path));
   }
}

TEST(FileQuery, RemoteOnlyForNetworkPaths)
{
   TempRoot root;
   std::string local = root.path("local.qor");
   std::ofstream(local) << "x";
   struct Case {
      const char *path;
      bool remote;
   } cases[] = {
      {nullptr, false},
      {local.c_str(), false},
      {"C:\\vm\\disk.pqdk", false},
      {"\\\\server\\share\\disk.pqdk", true},
      {"\\\\.\\PhysicalDrive0", false},
      {"\\\\.\\physicaldrive1", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
      EXPECT_EQ(c.remote, File_IsRemote(c.path));
   }
}

TEST(FileQuery, DriveCwdIsTheProcessesOnItsDriveElseTheRoot)
{
   TempRoot root;
   char *before = getcwd(nullptr, 0);
   ASSERT_NE(nullptr, before);

   char *cwd = File_GetDriveCwd(nullptr);
   ASSERT_NE(nullptr, cwd);
   EXPECT_STREQ(before, cwd);
   free(cwd);
   cwd = File_GetDriveCwd("q:\\vm");
   ASSERT_NE(nullptr, cwd);
   EXPECT_STREQ("Q:\\", cwd);
   free(cwd);

   ASSERT_TRUE(File_CreateDirHierarchy("Q:\\vm\\sub"));
   ASSERT_TRUE(PlatPath_SetCurrentDirectory("Q:\\vm\\sub"));
   char *now = getcwd(nullptr, 0);
   cwd = File_GetDriveCwd("Q:");
   ASSERT_NE(nullptr, cwd);
   EXPECT_STREQ(now, cwd);
   free(cwd);
   cwd = File_GetDriveCwd("R:\\");
   EXPECT_STREQ("R:\\", cwd);
   free(cwd);
   free(now);
   ASSERT_EQ(0, chdir(before));
   free(before);
}

TEST(FileQuery, AttributeModeOfFilesAndMissingPaths)
{
   TempRoot root;
   std::string writable = root.path("rw.qor");
   std::string readOnly = root.path("ro.qor");
   std::ofstream(writable) << "x";
   std::ofstream(readOnly) << "x";
   ASSERT_EQ(0, chmod(readOnly.c_str(), 0444));
   uint32_t mode = 0;
   ASSERT_TRUE(File_GetAttributeMode(writable.c_str(), &mode));
   EXPECT_EQ(0666u, mode);
   ASSERT_TRUE(File_GetAttributeMode(readOnly.c_str(), &mode));
   EXPECT_EQ(0444u, mode);
   mode = 7;
   EXPECT_FALSE(File_GetAttributeMode(root.path("missing.qor").c_str(), &mode));
   EXPECT_EQ(7u, mode);
}

} // namespace

namespace {

TEST(FileQueryDeathTest, AllocationSizesAreNotImplementedHere)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   EXPECT_DEATH(FileIO_GetAllocSize(&fd), "NOT_IMPLEMENTED");
   EXPECT_DEATH(FileIO_SetAllocSize(&fd, 1, 2), "NOT_IMPLEMENTED");
}

} // namespace
