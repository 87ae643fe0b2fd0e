/*
 * file_test.cpp --
 *
 *    Tests of paths, directories, the Win32 error mapping and the
 *    retrying wrappers, including a sharing violation held by a second
 *    process.
 */
#include "file/file.h"
#include "file/fileInt.h"
#include "file/fileTestUtil.h"

#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Takes over a malloc'd string and frees it, so a result can be compared in one expression without
// a leak. A null pointer becomes "<null>", which fails a comparison with a readable message
// instead of crashing std::string.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Path text. */

TEST(FilePath, SplitVolumeDirBase)
{
   // In each row volume, dir and base joined together give back the path exactly, so the split
   // loses nothing: "C:" + "\a\" + "b" is "C:\a\b". Dir keeps its separators at both ends, and
   // "C:name" has an empty dir because no separator follows the colon.
   struct Case {
      const char *path, *volume, *dir, *base;
   } cases[] = {
      {"\\\\server\\share\\dir\\file.txt", "\\\\server\\share", "\\dir\\", "file.txt"},
      {"C:\\a\\b", "C:", "\\a\\", "b"},
      {"file.txt", "", "", "file.txt"},
      {"C:\\", "C:", "\\", ""},
      {"C:name", "C:", "", "name"},
      {"\\\\server\\share", "\\\\server\\share", "", ""},
      {"\\\\server", "\\\\server", "", ""},
      {"/tmp/x/log.txt", "", "/tmp/x/", "log.txt"},
      {"/tmp/x/", "", "/tmp/x/", ""},
      {"dir/sub\\f", "", "dir/sub\\", "f"},
   };
   for (const Case &c : cases) {
      char *volume, *dir, *base;
      File_SplitVolumeDirBase(c.path, &volume, &dir, &base);
      EXPECT_EQ(Take(volume), c.volume) << c.path;
      EXPECT_EQ(Take(dir), c.dir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
   }
   char *base;
   // A caller may pass null for the parts it does not want; only base is allocated here.
   File_SplitVolumeDirBase("a/b", nullptr, nullptr, &base);
   EXPECT_EQ(Take(base), "b");
}

TEST(FilePath, SplitDirBaseTrimsSeparators)
{
   // Unlike the three-way split, the whole run of separators before the base is dropped:
   // "/tmp//x///y" gives "/tmp//x", with the inner double slash kept. A root separator goes too,
   // so "/log.txt" has an empty dir and "C:\b.txt" has "C:".
   struct Case {
      const char *path, *dir, *base;
   } cases[] = {
      {"C:\\a\\b.txt", "C:\\a", "b.txt"},
      {"C:\\b.txt", "C:", "b.txt"},
      {"/log.txt", "", "log.txt"},
      {"/tmp//x///y", "/tmp//x", "y"},
      {"name", "", "name"},
      {"\\\\server\\share\\f", "\\\\server\\share", "f"},
   };
   for (const Case &c : cases) {
      char *dir, *base;
      File_SplitDirBase(c.path, &dir, &base);
      EXPECT_EQ(Take(dir), c.dir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
   }
}

TEST(FilePath, JoinSeparatorsAndStripping)
{
   // A separator is added only where the directory does not already end in one, and it is a
   // backslash after "C:\dir" but a slash after "/tmp/dir".
   EXPECT_EQ(Take(File_PathJoinSep("C:\\dir", "f")), "C:\\dir\\f");
   EXPECT_EQ(Take(File_PathJoinSep("C:\\dir\\", "f")), "C:\\dir\\f");
   EXPECT_EQ(Take(File_PathJoinSep("/tmp/dir", "f")), "/tmp/dir/f");
   EXPECT_EQ(Take(File_PathJoinSep("/tmp/dir/", "f")), "/tmp/dir/f");

   // The second argument is the index where the search starts, but the result counts from the
   // start of the string: from 3, past the slash at 2, the backslash is found at 4. Either kind of
   // separator counts, and -1 means none was found.
   EXPECT_EQ(FileFirstSeparator("ab/c\\d", 0), 2);
   EXPECT_EQ(FileFirstSeparator("ab/c\\d", 3), 4);
   EXPECT_EQ(FileFirstSeparator("abc", 0), -1);

   EXPECT_EQ(Take(FileStripDirSeparators("C:\\dir\\\\")), "C:\\dir");
   EXPECT_EQ(Take(FileStripDirSeparators("/tmp/dir/")), "/tmp/dir");
   // A lone root separator survives, since stripping it would leave no path at all.
   EXPECT_EQ(Take(FileStripDirSeparators("/")), "/");
   EXPECT_EQ(Take(FileStripDirSeparators("/tmp/f")), "/tmp/f");
}

TEST(FilePath, FullPath)
{
   TempRoot root;
   // The working directory belongs to the whole process, so it is saved here and put back at the
   // end for the tests that follow. getcwd allocates the buffer when given null, hence the free.
   char *cwd = getcwd(nullptr, 0);
   ASSERT_EQ(chdir(root.path().c_str()), 0);
   // The relative path is resolved against the current directory and "a/.." cancels out. A null
   // path gives the current directory itself, while a drive path ignores it.
   EXPECT_EQ(Take(File_FullPath("a/../b")), root.path() + "/b");
   EXPECT_EQ(Take(File_FullPath(nullptr)), root.path());
   EXPECT_EQ(Take(File_FullPath("C:\\x\\..\\y")), "C:\\y");
   ASSERT_EQ(chdir(cwd), 0);
   free(cwd);
}

/* ------------------------------------------------------------------ */
/* The error mapping. */

TEST(FileErrors, Win32ToErrnoStyle)
{
   TempRoot root;
   LogCapture log(root);
   // Several Win32 codes share one result: 2, 3 and 303 all give 2.
   struct Case {
      uint32_t win32;
      int expected;
   } cases[] = {
      {0, 0}, {1, 22}, {12, 22}, {87, 22}, {123, 22}, {160, 22},
      {2, 2}, {3, 2}, {303, 2}, {4, 24}, {5, 13}, {82, 13}, {6, 9}, {8, 12}, {14, 12},
      {16, 16}, {148, 16}, {19, 30}, {27, 5}, {29, 5}, {30, 5}, {31, 5}, {50, 40},
      {80, 17}, {183, 17}, {112, 28}, {145, 41}, {206, 38}, {267, 20}, {487, 14},
   };
   for (const Case &c : cases) {
      // Plants a value that no row uses, so the check after the call proves that the mapping
      // itself set the last error to the code it was given, 0 included.
      PlatError_SetLast(9999);
      EXPECT_EQ(File_MapWin32Error("T", c.win32), c.expected) << c.win32;
      EXPECT_EQ(PlatError_GetLast(), c.win32);
   }
   // Must come before the next call, which writes "unmapped" to the same log on purpose.
   EXPECT_FALSE(log.Has("unmapped"));
   // A code outside the table falls back to 5, the same result as for 27 or 29. Only the log line,
   // which carries the caller's name from the first argument, tells the two apart.
   EXPECT_EQ(File_MapWin32Error("FileThing", 32), 5);
   EXPECT_TRUE(log.Has("FILE: FileThing unmapped error code 32\n"));
}

/* ------------------------------------------------------------------ */
/* Directories. */

TEST(FileDirs, CreateDirHierarchy)
{
   TempRoot root;
   // Null and empty paths count as success, because there is nothing to create.
   EXPECT_TRUE(File_CreateDirHierarchy(nullptr));
   EXPECT_TRUE(File_CreateDirHierarchy(""));
   std::string deep = root.path("a/b//c/d/");
   EXPECT_TRUE(File_CreateDirHierarchy(deep.c_str()));
   EXPECT_TRUE(File_IsDir(root.path("a/b/c/d").c_str()));
   EXPECT_TRUE(File_CreateDirHierarchy(deep.c_str()));   /* already there */

   ASSERT_TRUE(TestSupport_WriteFile(root.path("plain"), "x"));
   // A regular file in the middle of the path stops the creation, and the file is left as it was
   // rather than replaced by a directory.
   EXPECT_FALSE(File_CreateDirHierarchy(root.path("plain/sub/dir").c_str()));
   EXPECT_FALSE(File_IsDir(root.path("plain").c_str()));

   /* Windows syntax goes through the drive mapping of the platform. */
   EXPECT_TRUE(File_CreateDirHierarchy("C:\\one\\two"));
   EXPECT_TRUE(File_IsDir("C:\\one\\two"));
   // Looks at the same directory under its real name: "C:" stands for drives/c below the test's
   // root.
   EXPECT_TRUE(File_IsDir(root.path("drives/c/one/two").c_str()));
}

TEST(FileDirs, MakeEnsureDeleteAndList)
{
   TempRoot root;
   std::string dir = root.path("d");
   EXPECT_TRUE(File_MakeDirectory(dir.c_str()));
   // Making a directory that exists is an error, whereas ensuring it succeeds, though only if the
   // existing entry is a directory and not a file.
   EXPECT_FALSE(File_MakeDirectory(dir.c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ALREADY_EXISTS);
   EXPECT_TRUE(File_EnsureDirectory(dir.c_str()));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("f"), "x"));
   EXPECT_FALSE(File_EnsureDirectory(root.path("f").c_str()));
   EXPECT_TRUE(File_PathExists(root.path("f").c_str()));
   EXPECT_FALSE(File_PathExists(root.path("nothing").c_str()));

   for (const char *name : {"one", "two", "three"}) {
      ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + name, name));
   }
   // The caller owns both the array and each name in it. Take frees the names, the null entry
   // after the last one marks the end, and the array is freed separately.
   char **names = nullptr;
   ASSERT_EQ(File_ListDir(dir.c_str(), &names), 3);
   std::vector<std::string> got;
   for (int i = 0; i < 3; i++) {
      got.push_back(Take(names[i]));
   }
   EXPECT_EQ(names[3], nullptr);
   free(names);
   // Sorted first, so the test does not depend on the order in which the directory is read.
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, (std::vector<std::string>{"one", "three", "two"}));
   // With a null output pointer the entries are only counted. The last error is
   // ERROR_NO_MORE_FILES even after this success, so the return value, not the last error, tells
   // whether listing worked.
   EXPECT_EQ(File_ListDir(dir.c_str(), nullptr), 3);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NO_MORE_FILES);

   EXPECT_EQ(File_ListDir(root.path("missing").c_str(), &names), -1);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);

   EXPECT_EQ(File_DeletePath((dir + "/one").c_str()), 0);
   EXPECT_FALSE(File_PathExists((dir + "/one").c_str()));
   EXPECT_EQ(File_DeletePath((dir + "/one").c_str()), 0);   /* missing counts as done */
   EXPECT_EQ(File_DeletePath(dir.c_str()), -1);            /* a directory is no file */
}

TEST(FileDirs, LongDirectoryNameRefusedWithoutTouchingTheDisk)
{
   TempRoot root;
   std::string name = root.path(std::string(300, 'n'));
   // Cleared so that the error read below can only come from this call. The result 38 is what the
   // mapping gives for code 206.
   PlatError_SetLast(0);
   EXPECT_EQ(FileCreateDirectoryRetry(name.c_str(), 2000), 38);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILENAME_EXCED_RANGE);
   struct stat st;
   EXPECT_NE(stat(name.c_str(), &st), 0);
   EXPECT_EQ(FileCreateDirectoryRetry(nullptr, 0), 14);
   EXPECT_EQ(FileDeletionRetry(nullptr, false, 0), 14);
}

TEST(FileDirs, AttributesRecord)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("f"), "12345"));
   FileAttrRecord attrs;
   ASSERT_EQ(FileAttributesRetry(root.path("f").c_str(), 0, &attrs), 0);
   EXPECT_EQ(attrs.size, 5u);
   EXPECT_EQ(attrs.type, (uint32_t)FILE_TYPE_REGULAR);
   EXPECT_EQ(attrs.mode, 0666u);
   EXPECT_EQ(attrs.reserved, 0u);
   // Removing the write permission turns the reported mode from 0666 into 0444.
   chmod(root.path("f").c_str(), 0444);
   ASSERT_EQ(FileAttributesRetry(root.path("f").c_str(), 0, &attrs), 0);
   EXPECT_EQ(attrs.mode, 0444u);
   ASSERT_EQ(FileAttributesRetry(root.path().c_str(), 0, &attrs), 0);
   EXPECT_EQ(attrs.type, (uint32_t)FILE_TYPE_DIRECTORY);
   EXPECT_EQ(attrs.mode, 0777u);
   EXPECT_EQ(FileAttributesRetry(root.path("none").c_str(), 0, &attrs), 2);
}

TEST(FileDirs, WritableDirAndTemporaryDirectory)
{
   TempRoot root;
   EXPECT_TRUE(FileIsWritableDir(root.path().c_str()));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("f"), "x"));
   EXPECT_FALSE(FileIsWritableDir(root.path("f").c_str()));
   EXPECT_FALSE(FileIsWritableDir(root.path("none").c_str()));

   mkdir(root.path("ro").c_str(), 0555);
   // Root may write to a directory whatever its mode bits say, so the 0555 check means something
   // only without privileges. The outcome comes back as text and is compared outside.
   std::string verdict = RunUnprivileged(root, [&]() -> std::string {
      if (FileIsWritableDir(root.path("ro").c_str())) {
         return "a 0555 directory counted as writable";
      }
      // The counter-check: without it, a function that refused everything to this user would pass
      // too.
      if (!FileIsWritableDir("/tmp")) {
         return "/tmp counted as not writable";
      }
      return "";
   });
   EXPECT_EQ(verdict, "");

   /* No preference is set: the system temporary path, without its separator. */
   EXPECT_EQ(Take(File_GetTmpDir(true)), root.path("temp"));
   EXPECT_EQ(Take(File_GetTmpDir(false)), root.path("temp"));
}

/* ------------------------------------------------------------------ */
/* Retrying. */

TEST(FileRetry, SleepRandomStaysInItsRange)
{
   SleepLedger ledger;
   // Equal bounds give exactly that value. Otherwise the lower bound is included and the upper one
   // is not.
   EXPECT_EQ(FileSleepRandom(40, 40), 40u);
   uint64_t sum = 40;
   for (int i = 0; i < 200; i++) {
      uint32_t ms = FileSleepRandom(10, 100);
      EXPECT_GE(ms, 10u);
      EXPECT_LT(ms, 100u);
      sum += ms;
   }
   // The ledger must agree with the returned values: the first sleep of 40 plus 200 random ones,
   // hence 201 sleeps.
   EXPECT_EQ(SleepLedger::totalMs.load(), sum);
   EXPECT_EQ(SleepLedger::count.load(), 201u);
}

namespace {

/* The test's view of the retry sleeps and what they should do. */
struct RetryScript {
   static std::vector<uint32_t> sleeps;
   static std::string path;
   static LockHelper *helper;
   static int releaseAfter;      /* the helper closes the file after this many sleeps */
   static int readOnlyAfter;     /* the file becomes read-only after this many sleeps */

   static void OnSleep(uint32_t ms)
   {
      // Recorded before the comparisons, so the count includes the current sleep: with
      // releaseAfter at 4 the file is closed during the fourth sleep, ahead of the next attempt.
      sleeps.push_back(ms);
      if ((int)sleeps.size() == releaseAfter) {
         // Call waits for the helper's answer, so the handle is already closed when the retry goes
         // on.
         helper->Call("platclose");
      }
      if ((int)sleeps.size() == readOnlyAfter) {
         chmod(path.c_str(), 0444);
      }
   }
};

std::vector<uint32_t> RetryScript::sleeps;
std::string RetryScript::path;
LockHelper *RetryScript::helper = nullptr;
// The count is at least 1 when it is compared, so -1 switches the action off.
int RetryScript::releaseAfter = -1;
int RetryScript::readOnlyAfter = -1;

}  // namespace

class FileRetrySharing : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path("held.dat");
      ASSERT_TRUE(TestSupport_WriteFile(path_, "data"));
      ASSERT_TRUE(helper_.ok());
      /* The other process opens the file for reading and shares no access. */
      ASSERT_EQ(helper_.Call("platopen " + path_ + " 0x80000000 0 3"), "platopen 1 0");
      // These statics outlive each test, so they are reset here before the hook is installed.
      RetryScript::sleeps.clear();
      RetryScript::path = path_;
      RetryScript::helper = &helper_;
      RetryScript::releaseAfter = -1;
      RetryScript::readOnlyAfter = -1;
      SleepLedger::onSleep = RetryScript::OnSleep;
   }

   // The order matters: log_ is built from root_, and members are destroyed in reverse, so the
   // helper process has ended before root_ goes away.
   TempRoot root_;
   LogCapture log_{root_};
   SleepLedger ledger_;
   LockHelper helper_;
   std::string path_;
};

TEST_F(FileRetrySharing, DeletionRetriesForItsWholeWaitThenGivesUp)
{
   SleepLedger::onSleep = RetryScript::OnSleep;
   // A sharing violation is code 32, which has no mapping, so the caller gets the fallback 5 while
   // the last error keeps the real cause.
   EXPECT_EQ(FileDeletionRetry(path_.c_str(), false, 2000), 5);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   EXPECT_TRUE(File_PathExists(path_.c_str()));

   uint64_t total = 0;
   for (uint32_t ms : RetryScript::sleeps) {
      EXPECT_GE(ms, 10u);
      EXPECT_LT(ms, 100u);
      total += ms;
   }
   /* Sleeps until the wait is reached, and not one beyond it. */
   EXPECT_GE(total, 2000u);
   // The last sleep began before the wait was used up and is not shortened to fit. Sleeps adding
   // up to 1950 followed by one of 80 end at 2030, and 2030 - 80 is below 2000.
   EXPECT_LT(total - RetryScript::sleeps.back(), 2000u);
   EXPECT_TRUE(log_.Has("FILE: FileDeletionRetry: retry time expired; last error 32\n"));
   EXPECT_TRUE(log_.Has("FILE: FileDeletionRetry unmapped error code 32\n"));
}

TEST_F(FileRetrySharing, LastFailureAccessDeniedGives13)
{
   // The early attempts fail with a sharing violation, which alone would give 5. After the third
   // sleep the file is read-only and the failure becomes access denied, so 13 shows that the last
   // failure decides the result.
   RetryScript::readOnlyAfter = 3;
   EXPECT_EQ(FileDeletionRetry(path_.c_str(), false, 2000), 13);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   EXPECT_TRUE(log_.Has("FILE: FileDeletionRetry: retry time expired; last error 5\n"));
}

TEST_F(FileRetrySharing, SucceedsOnceTheOtherProcessLetsGo)
{
   // Four sleeps of at most 99 ms come to 396 ms, far below the 2000 allowed, so the wait cannot
   // run out before the release.
   RetryScript::releaseAfter = 4;
   EXPECT_EQ(FileDeletionRetry(path_.c_str(), false, 2000), 0);
   EXPECT_EQ(RetryScript::sleeps.size(), 4u);
   EXPECT_FALSE(File_PathExists(path_.c_str()));
   EXPECT_FALSE(log_.Has("retry time expired"));
}

TEST_F(FileRetrySharing, NoWaitMakesOneAttempt)
{
   // A wait of 0 still makes one attempt and maps its error, but it neither sleeps nor logs an
   // expired wait.
   EXPECT_EQ(FileDeletionRetry(path_.c_str(), false, 0), 5);
   EXPECT_EQ(RetryScript::sleeps.size(), 0u);
   EXPECT_FALSE(log_.Has("retry time expired"));

   /* A rename needs delete access too. */
   std::string to = root_.path("moved.dat");
   EXPECT_EQ(FileRenameRetry(path_.c_str(), to.c_str(), 300), 5);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   EXPECT_TRUE(log_.Has("FILE: FileRenameRetry: retry time expired; last error 32\n"));
   RetryScript::helper->Call("platclose");
   // The same rename now succeeds, which also shows that the failed one left the source file in
   // place.
   EXPECT_EQ(FileRenameRetry(path_.c_str(), to.c_str(), 300), 0);
   EXPECT_TRUE(File_PathExists(to.c_str()));
}
