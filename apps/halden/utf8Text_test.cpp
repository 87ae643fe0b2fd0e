/*
 * utf8Text_test.cpp --
 *
 *    The crossing between wide and UTF-8 texts, and the automation handle
 *    released on every way out of a guard's scope (counted by the
 *    implementation-library double behind the wrapper).
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "lib/ruxWrapper/ruxWrapper.h"
#include "halden/utf8Text.h"
#include "platform/platDynLib.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(Utf8TextTest, NoTextEmptyTextAndOneStorage)
{
   CUtf8Text none(static_cast<const char16_t *>(nullptr));
   EXPECT_EQ(none.Utf8(), nullptr);

   CUtf8Text empty(u"");
   ASSERT_NE(empty.Utf8(), nullptr);
   EXPECT_STREQ(empty.Utf8(), "");

   CUtf8Text text(u"Gr\u00fc\u00dfe \U0001F600");
   const char *first = text.Utf8();
   EXPECT_STREQ(first, "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
   EXPECT_EQ(text.Utf8(), first);   /* the same storage, not converted again */

   /* A copy made after the first request shares the UTF-8 form. */
   CUtf8Text copy = text;
   EXPECT_EQ(copy.Utf8(), first);
}

TEST(Utf8TextTest, TextFromUtf8)
{
   EXPECT_EQ(TextFromUtf8(nullptr), u"");
   EXPECT_EQ(TextFromUtf8(""), u"");
   EXPECT_EQ(TextFromUtf8("x\xc3\xa9\xf0\x9f\x98\x80"), u"x\u00e9\U0001F600");
}

TEST(Utf8TextTest, HandleGuardReleasesOnReturnAndOnException)
{
   TempRoot root;
   PlatModule lib = PlatDynLib_Load(RUX_IMPL_DOUBLE);
   ASSERT_NE(lib, nullptr);
   auto calls = (RuxImplDoubleCallCountFn)PlatDynLib_GetProc(lib, "RuxImplDouble_CallCount");
   ASSERT_NE(calls, nullptr);
   std::string dev = root.path("dev");
   ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
   ASSERT_EQ(symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()), 0);
   setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dev.c_str(), 1);
   RuxHandle job = RuxHost_Connect(1, 3, nullptr, 0, nullptr, nullptr, 0, RUX_INVALID_HANDLE,
                                   nullptr, nullptr);
   RuxHandle host = RUX_INVALID_HANDLE;
   ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE), RUX_OK);
   Rux_ReleaseHandle(job);
   ASSERT_NE(host, RUX_INVALID_HANDLE);

   int before = calls("Rux_ReleaseHandle");
   {
      CRuxHandleGuard guard(host);
      EXPECT_EQ(calls("Rux_ReleaseHandle"), before);
   }
   EXPECT_EQ(calls("Rux_ReleaseHandle"), before + 1);

   RuxHandle vm = RUX_INVALID_HANDLE;
   job = RuxHost_Connect(1, 3, nullptr, 0, nullptr, nullptr, 0, RUX_INVALID_HANDLE, nullptr,
                         nullptr);
   ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, RUX_PROPERTY_NONE), RUX_OK);
   Rux_ReleaseHandle(job);
   before = calls("Rux_ReleaseHandle");
   try {
      CRuxHandleGuard guard(vm);
      throw std::runtime_error("a step failed");
   } catch (const std::runtime_error &) {
   }
   EXPECT_EQ(calls("Rux_ReleaseHandle"), before + 1);
   unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
}

}  // namespace
