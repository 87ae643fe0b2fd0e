/*
 * fileAccess_test.cpp --
 *
 *    File_IsAccessAllowed: a file another process holds open without
 *    sharing counts as allowed; a token's check grants by the file's
 *    security; a missing file is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "file/file.h"
#include "file/fileTestUtil.h"
#include "platform/platAccessControl.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(FileAccess, AFileHeldOpenWithoutSharingByAnotherProcessIsAllowed)
{
   TempRoot root;
   std::string path = root.path("held.qor");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   LockHelper helper;
   ASSERT_TRUE(helper.ok());
   ASSERT_EQ(helper.Call("platopen " + path + " 0xC0000000 0 3"), "platopen 1 0");
   EXPECT_TRUE(File_IsAccessAllowed(path.c_str(), FILE_GENERIC_WRITE_ACCESS, nullptr));
   EXPECT_TRUE(File_IsAccessAllowed(path.c_str(), FILE_GENERIC_WRITE_ACCESS, FILE_NO_TOKEN));
   EXPECT_FALSE(File_IsAccessAllowed(root.path("missing.qor").c_str(),
                                     FILE_GENERIC_WRITE_ACCESS, nullptr));
}

TEST(FileAccess, TheProcessTokenIsGrantedItsOwnFile)
{
   TempRoot root;
   std::string path = root.path("own.qor");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   PlatToken *token = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_DUPLICATE | PLAT_TOKEN_QUERY, &token));
   EXPECT_TRUE(File_IsAccessAllowed(path.c_str(), PLAT_ACCESS_GENERIC_READ, token));
   EXPECT_FALSE(File_IsAccessAllowed(root.path("missing.qor").c_str(), PLAT_ACCESS_GENERIC_READ,
                                     token));
   PlatAccess_CloseToken(token);
}

}  // namespace
