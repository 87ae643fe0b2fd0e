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

#include "halden/haldenTestSupport.h"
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
   const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
   ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
   auto calls = rux.Get<RuxImplDoubleCallCountFn>("RuxImplDouble_CallCount");
   ASSERT_NE(calls, nullptr);
   RuxHandle handles[2];
   for (RuxHandle &handle : handles) {
      RuxHandle job = RuxVM_Open(rux.host, "/vms/a.qor", nullptr, nullptr);
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &handle, RUX_PROPERTY_NONE), RUX_OK);
      Rux_ReleaseHandle(job);
   }

   int before = calls("Rux_ReleaseHandle");
   {
      CRuxHandleGuard guard(handles[0]);
      EXPECT_EQ(calls("Rux_ReleaseHandle"), before);
   }
   EXPECT_EQ(calls("Rux_ReleaseHandle"), before + 1);

   before = calls("Rux_ReleaseHandle");
   try {
      CRuxHandleGuard guard(handles[1]);
      throw std::runtime_error("a step failed");
   } catch (const std::runtime_error &) {
   }
   EXPECT_EQ(calls("Rux_ReleaseHandle"), before + 1);
}

}  // namespace
