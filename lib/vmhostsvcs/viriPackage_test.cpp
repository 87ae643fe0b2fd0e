/*
 * viriPackage_test.cpp --
 *
 *    The packaging library's binding over the two stand-in libraries:
 *    the entry point's status and error text passed on, -1 without the
 *    library, -2 without its entry point, and the library gone after
 *    each call; the "createPackage" command ending with that answer.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "file/fileCopy.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* Makes dir below root holding library as the packaging library (NULL: none). */
std::string
PackageDir(TempRoot &root, const char *name, const char *library)
{
   std::string dir = root.path(name);
   EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
   if (library != nullptr) {
      EXPECT_TRUE(File_Copy(library, (dir + "/" VIRI_PACKAGE_LIBRARY).c_str(), true));
   }
   return dir;
}

TEST(ViriPackageTest, TheEntryPointsAnswerIsPassedOnAndTheLibraryFreed)
{
   TempRoot root;
   struct Dir {
      const char *name;
      const char *library;   /* copied in as libpqpackage.so; NULL: none */
   } dirs[] = {{"empty", nullptr}, {"noEntry", PQ_PACKAGE_NO_EXPORT_LIB}, {"full", PQ_PACKAGE_STANDIN}};
   for (const Dir &d : dirs) {
      PackageDir(root, d.name, d.library);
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

class ViriPackageCmdTest : public ViriUtilFixture {
protected:
   ViriPackageCmdTest() : ViriUtilFixture("util/package/") {}
   void TearDown() override
   {
      VIRISetPackageLibraryDir(nullptr);
      ViriUtilFixture::TearDown();
   }
};

TEST_F(ViriPackageCmdTest, CreatePackageEndsWithTheLibrarysAnswer)
{
   std::string full = PackageDir(*root_, "full", PQ_PACKAGE_STANDIN);
   std::string noEntry = PackageDir(*root_, "noEntry", PQ_PACKAGE_NO_EXPORT_LIB);
   std::string empty = PackageDir(*root_, "empty", nullptr);
   const struct {
      const std::string *dir;
      const char *status;   /* the stand-in's answer; NULL: unset */
      const char *answer;
      const char *text;     /* the error text; "@op": the stand-in's, naming the op path */
   } cases[] = {
      {&full, nullptr, "done", nullptr},
      {&full, "3", "done", nullptr},
      {&full, "-44", "error -44", "@op"},
      {&empty, nullptr, "error -1", Vmdb_GetErrorText(VMDB_E_FAIL)},
      {&noEntry, nullptr, "error -2", Vmdb_GetErrorText(VMDB_E_NOT_FOUND)},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(*c.dir + " " + (c.status != nullptr ? c.status : "-"));
      ScopedEnv status("PQ_PACKAGE_STATUS", c.status);
      VIRISetPackageLibraryDir(c.dir->c_str());
      std::string op = Run("createPackage", {{"packageName", "p"}});
      EXPECT_EQ(Answer(), c.answer);
      if (c.text != nullptr) {
         std::string expected = std::string(c.text) == "@op"
                                   ? "packaging failed at " + op + " with a context"
                                   : std::string(c.text);
         EXPECT_EQ(Get(cmd_ + "status/error/errMsg"), expected);
      }
   }
}

} // namespace
