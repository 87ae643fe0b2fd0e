/*
 * viriPackage_test.cpp --
 *
 *    The packaging library's binding over the two stand-in libraries:
 *    the entry point's status and error text passed on, -1 without the
 *    library, -2 without its entry point, and the library gone after
 *    each call.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "file/fileCopy.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "vmhostsvcs/viriInt.h"

namespace {

TEST(ViriPackageTest, TheEntryPointsAnswerIsPassedOnAndTheLibraryFreed)
{
   TempRoot root;
   struct Dir {
      const char *name;
      const char *library;   /* copied in as libpqpackage.so; NULL: none */
   } dirs[] = {{"empty", nullptr}, {"noEntry", PQ_PACKAGE_NO_EXPORT_LIB}, {"full", PQ_PACKAGE_STANDIN}};
   for (const Dir &d : dirs) {
      std::string dir = root.path(d.name);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      if (d.library != nullptr) {
         ASSERT_TRUE(File_Copy(d.library, (dir + "/" VIRI_PACKAGE_LIBRARY).c_str(), true));
      }
   }
   const struct {
      const char *dir;
      const char *status;    /* the stand-in's answer; NULL: unset */
      VmdbError expected;
      const char *errorText; /* NULL: none */
   } cases[] = {
      {"empty", nullptr, VMDB_E_FAIL, nullptr},
      {"noEntry", nullptr, VMDB_E_NOT_FOUND, nullptr},
      {"full", nullptr, VMDB_S_OK, nullptr},
      {"full", "3", 3, nullptr},
      {"full", "-44", -44, "packaging failed at /host2/#1/util/package/cmd/##1/op/createPackage/ "
                           "with a context"},
   };
   const char opPath[] = "/host2/#1/util/package/cmd/##1/op/createPackage/";
   VmdbCtx *ctx = reinterpret_cast<VmdbCtx *>(&root);   /* only passed through */
   for (const auto &c : cases) {
      ScopedEnv status("PQ_PACKAGE_STATUS", c.status);
      std::string dir = root.path(c.dir);
      VIRISetPackageLibraryDir(dir.c_str());
      char *errorText = reinterpret_cast<char *>(1);
      EXPECT_EQ(VIRICreatePackage(ctx, opPath, &errorText), c.expected) << c.dir;
      EXPECT_STREQ(errorText, c.errorText) << c.dir;
      free(errorText);
      std::string library = dir + "/" VIRI_PACKAGE_LIBRARY;
      EXPECT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << c.dir;
   }
   VIRISetPackageLibraryDir(nullptr);
}

TEST(ViriPackageTest, TheLibraryIsLookedForBesideTheProgramOnly)
{
   /* The test program's directory holds no packaging library. */
   char *errorText = nullptr;
   EXPECT_EQ(VIRICreatePackage(nullptr, "/op/", &errorText), VMDB_E_FAIL);
   EXPECT_EQ(errorText, nullptr);
}

} // namespace
