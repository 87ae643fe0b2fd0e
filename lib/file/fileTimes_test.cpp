/*
 * fileTimes_test.cpp --
 *
 *    File times read and set through attribute handles, checked against
 *    stat(2), and the character-device test.
 */
#include "file/file.h"
#include "platform/platFile.h"

#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

int64_t
FileTimeOf(const struct timespec &ts)
{
   return (int64_t)PlatFile_FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

TEST(FileTimes, GetTimesAgreesWithStatForFilesAndDirectories)
{
   TempRoot root;
   std::string file = root.path("a.pqdk");
   std::ofstream(file) << "x";
   for (const std::string &path : {file, root.path()}) {
      SCOPED_TRACE(path);
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      int64_t c = 0, a = 0, w = 0, change = 0;
      ASSERT_TRUE(File_GetTimes(path.c_str(), &c, &a, &w, &change));
      EXPECT_EQ(FileTimeOf(st.st_atim), a);
      EXPECT_EQ(FileTimeOf(st.st_mtim), w);
      EXPECT_GT(c, 0);
      EXPECT_EQ(-1, change);
   }
   int64_t c, a, w, change;
   EXPECT_FALSE(File_GetTimes(root.path("missing").c_str(), &c, &a, &w, &change));
   EXPECT_FALSE(File_GetTimes(nullptr, &c, &a, &w, &change));
}

TEST(FileTimes, SetTimesChangesOnlyTimesAboveZero)
{
   const int64_t t1 = (int64_t)PlatFile_FileTimeFromUnix(1000000000, 123456700);
   const int64_t t2 = (int64_t)PlatFile_FileTimeFromUnix(1200000000, 0);
   struct Case {
      int64_t access;
      int64_t write;
      bool accessKept;
      bool writeKept;
   };
   const Case cases[] = {
      {t1, t2, false, false},
      {0, t2, true, false},
      {t1, -5, false, true},
      {0, 0, true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.access) + " " + std::to_string(c.write));
      TempRoot root;
      std::string path = root.path("f.pqdk");
      std::ofstream(path) << "x";
      struct stat before;
      ASSERT_EQ(0, stat(path.c_str(), &before));
      ASSERT_TRUE(File_SetTimes(path.c_str(), 0, c.access, c.write, 77));
      struct stat after;
      ASSERT_EQ(0, stat(path.c_str(), &after));
      EXPECT_EQ(c.accessKept ? FileTimeOf(before.st_atim) : c.access, FileTimeOf(after.st_atim));
      EXPECT_EQ(c.writeKept ? FileTimeOf(before.st_mtim) : c.write, FileTimeOf(after.st_mtim));
   }
   TempRoot root;
   EXPECT_FALSE(File_SetTimes(root.path("missing").c_str(), 0, t1, t2, 0));
   EXPECT_FALSE(File_SetTimes(nullptr, 0, t1, t2, 0));
}

TEST(FileTimes, CharacterDeviceIsTheNullDeviceOnly)
{
   TempRoot root;
   std::string file = root.path("plain");
   std::ofstream(file) << "x";
   struct Case {
      const char *what;
      std::string path;
      bool isChar;
   };
   const Case cases[] = {
      {"the null device", "/dev/null", true},
      {"a regular file", file, false},
      {"a directory", root.path(), false},
      {"a missing path", root.path("missing"), false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.isChar, File_IsCharacterDevice(c.path.c_str()));
   }
   EXPECT_FALSE(File_IsCharacterDevice(nullptr));
}

} // namespace
