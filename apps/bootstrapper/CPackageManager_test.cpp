/*
 * CPackageManager_test.cpp --
 *
 *    The package manager over a container and a folder: which package
 *    serves a name, one extraction per name, the sorted union of names,
 *    regular expressions, the output directory and the clean-up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CFolderPackage.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/testHelpers/fatalOf.h"
#include "testsupport/tempRoot.h"

namespace {



bool
CountCalls(void *context, const char16_t *, uint64_t count, uint64_t)
{
   if (count == 0) {
      ++*static_cast<int *>(context);
   }
   return true;
}

class CPackageManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(mkdir(root_.path("src").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(root_.path("folder").c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("src/setup.ini"), "[s]\n"));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("src/shared.txt"), "from the container"));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("folder/Readme.TXT"), "readme"));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("folder/shared.txt"), "folder"));
      CBzipPackage package;
      package.OpenPackage(W(root_.path("payload.pak")), 1);
      package.AddFile(W(root_.path("src/setup.ini")), nullptr, nullptr);
      package.AddFile(W(root_.path("src/shared.txt")), nullptr, nullptr);
      package.ClosePackage();
      manager_.AddPackage(W(root_.path("payload.pak")));
      manager_.AddPackage(W(root_.path("folder")));
      manager_.AddPackage(W(root_.path("absent")));
   }

   TempRoot root_;
   CPackageManager manager_;
};

TEST_F(CPackageManagerTest, EarlierPackagesWinAndNamesAreExtractedOnce)
{
   EXPECT_EQ(manager_.GetAllFilenames().GetText(), u"readme.txt,setup.ini,shared.txt");
   EXPECT_EQ(manager_.GetFileSize(u"shared.txt"), 18u);
   int extractions = 0;
   CString first = manager_.GetFile(u"shared.txt", CountCalls, &extractions);
   CString again = manager_.GetFile(u"SHARED.txt", CountCalls, &extractions);
   EXPECT_EQ(first, again);
   EXPECT_EQ(extractions, 1);
   EXPECT_EQ(TestSupport_ReadFile(CPath::ToHost(first)), "from the container");
   CString readme = manager_.GetFile(u"Readme.TXT", nullptr, nullptr);
   EXPECT_EQ(TestSupport_ReadFile(CPath::ToHost(readme)), "readme");
   EXPECT_TRUE(manager_.FileExists(u"setup.ini"));
   EXPECT_FALSE(manager_.FileExists(u"../src/setup.ini"));
   EXPECT_EQ(ErrorOf([&] { manager_.GetFile(u"nowhere.bin", nullptr, nullptr); }), 3);
}

TEST_F(CPackageManagerTest, PatternsMatchWithoutCaseAndABadOneMatchesNothing)
{
   const struct {
      const char16_t *pattern;
      const char16_t *names;
   } cases[] = {
      {u"^SET.*\\.ini$", u"setup.ini"},
      {u"\\.txt", u"readme.txt,shared.txt"},
      {u"e", u"readme.txt,setup.ini,shared.txt"},
      {u"(unclosed", u""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(manager_.GetMatchingFilenames(c.pattern).GetText(), c.names) << CStr::ToUtf8(c.pattern);
   }
}

TEST_F(CPackageManagerTest, TheOutputDirectoryIsCheckedAndCleanedUp)
{
   CString before = manager_.GetOutputDirectory();
   manager_.SetOutputDirectory(W(root_.path("src/setup.ini")));
   EXPECT_EQ(manager_.GetOutputDirectory(), before);

   /* A directory in the way of a target. */
   manager_.SetOutputDirectory(W(root_.path("made/below")));
   ASSERT_EQ(mkdir(root_.path("made/below/setup.ini").c_str(), 0700), 0);
   EXPECT_EQ(ErrorOf([&] { manager_.GetFile(u"setup.ini", nullptr, nullptr); }), 16);
   CString shared = manager_.GetFile(u"shared.txt", nullptr, nullptr);
   EXPECT_TRUE(CPath::IsFile(shared));
   manager_.Cleanup();
   EXPECT_FALSE(CPath::Exists(W(root_.path("made/below"))));
   EXPECT_EQ(manager_.GetOutputDirectory(), CPath::GetKnownPath(CPath::KNOWN_TEMP));
   EXPECT_EQ(manager_.GetAllFilenames().GetText(), u"");

   /* In the temporary directory only the extracted files go. */
   manager_.AddPackage(W(root_.path("folder")));
   CString readme = manager_.GetFile(u"Readme.TXT", nullptr, nullptr);
   EXPECT_TRUE(CPath::IsFile(readme));
   manager_.Cleanup();
   EXPECT_FALSE(CPath::Exists(readme));
   EXPECT_TRUE(CPath::IsDirectory(CPath::GetKnownPath(CPath::KNOWN_TEMP)));
}

TEST_F(CPackageManagerTest, NoFileIsExtractedWhenTheFreeSpaceIsUnknown)
{
   /* The output directory went away: its free space reads as 0, which
    * even an empty file reaches. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("folder/empty.txt"), ""));
   manager_.SetOutputDirectory(W(root_.path("gone")));
   ASSERT_EQ(rmdir(root_.path("gone").c_str()), 0);
   EXPECT_EQ(ErrorOf([&] { manager_.GetFile(u"empty.txt", nullptr, nullptr); }), 17);
}

TEST_F(CPackageManagerTest, ExtractPackageServesEveryNameByTheNormalSearch)
{
   manager_.SetOutputDirectory(W(root_.path("out")));
   manager_.ExtractPackage(W(root_.path("folder")), nullptr, nullptr);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("out/shared.txt")), "from the container");
   EXPECT_EQ(TestSupport_ReadFile(root_.path("out/Readme.TXT")), "readme");
}

}  // namespace
