/*
 * platDir_test.cpp --
 *
 *    Tests of RemoveDirectoryW's answers.
 */
#include "platform/platDir.h"
#include "platform/platError.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

// Takes PlatDir_Remove through its failures and then its successes inside one temporary root,
// reading PlatError_GetLast right after each failure. The order matters: the file in d must exist
// for the not-empty and not-a-directory answers and be gone before the read-only one.
TEST(PlatDir, RemoveAnswersAsWindowsDoes)
{
   TempRoot root;
   std::string dir = root.path("d");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/f", "x"));

   EXPECT_FALSE(PlatDir_Remove(dir.c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_DIR_NOT_EMPTY);
   EXPECT_FALSE(PlatDir_Remove((dir + "/f").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_DIRECTORY);
   EXPECT_FALSE(PlatDir_Remove(root.path("none").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   // A missing parent answers differently from a missing last component, which the call before
   // covers.
   EXPECT_FALSE(PlatDir_Remove(root.path("none/deeper").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);

   ASSERT_EQ(unlink((dir + "/f").c_str()), 0);
   // The parent stays writable, so a plain rmdir would still succeed; the refusal must come from
   // d's own mode.
   chmod(dir.c_str(), 0555);
   EXPECT_FALSE(PlatDir_Remove(dir.c_str()));   /* the read-only attribute */
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   chmod(dir.c_str(), 0755);
   EXPECT_TRUE(PlatDir_Remove((dir + "/").c_str()));
   struct stat st;
   EXPECT_NE(stat(dir.c_str(), &st), 0);

   /* Windows syntax goes through the path mapping. */
   ASSERT_EQ(mkdir(root.path("drives").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(root.path("drives/c").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(root.path("drives/c/old").c_str(), 0755), 0);
   EXPECT_TRUE(PlatDir_Remove("C:\\old"));
   EXPECT_NE(stat(root.path("drives/c/old").c_str(), &st), 0);
}
