/*
 * w32utilSecurity_test.cpp --
 *
 *    Security descriptors for an account, well-known SIDs through the
 *    built-in system library, and the feature query.
 */
#include "user/w32util.h"

#include "misc/win32u.h"
#include "platform/platAccessControl.h"
#include "platform/platDynLib.h"

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Turns a SID into text for comparison and frees the converted string. A failed conversion shows
// as "(bad)", which matches no expected SID.
std::string
SidText(const void *sid)
{
   char *text = PlatAccess_SidToString(sid);
   std::string s = text != nullptr ? text : "(bad)";
   free(text);
   return s;
}

TEST(W32UtilSecurity, DescriptorWithoutSidHasNoDaclAndWithOneGrantsAll)
{
   PlatSecurityDescriptor sd;
   // The non-null marker shows that the call clears the pointer even when it makes no list.
   PlatAcl *acl = reinterpret_cast<PlatAcl *>(1);
   ASSERT_TRUE(W32Util_MakeSecurityDescriptor(&sd, nullptr, &acl));
   EXPECT_EQ(nullptr, acl);
   EXPECT_EQ(0, sd.control & PLAT_SE_DACL_PRESENT);

   void *sid = nullptr;
   // Type 26 is the administrators group, S-1-5-32-544 in the table of the test below.
   ASSERT_TRUE(W32Util_CreateWellKnownSid(26, nullptr, &sid));
   ASSERT_TRUE(W32Util_MakeSecurityDescriptor(&sd, sid, &acl));
   ASSERT_NE(nullptr, acl);
   EXPECT_NE(0, sd.control & PLAT_SE_DACL_PRESENT);
   EXPECT_EQ(acl, sd.dacl);
   EXPECT_EQ(1, acl->aceCount);
   // The starting values differ from the expected ones, so the checks pass only if the entry was
   // really read.
   uint8_t type = 9;
   uint32_t mask = 0;
   const void *aceSid = nullptr;
   ASSERT_TRUE(PlatAccess_GetAce(acl, 0, &type, &mask, &aceSid));
   EXPECT_EQ(PLAT_ACCESS_ALLOWED_ACE_TYPE, type);
   EXPECT_EQ(0x10000000u, mask);
   EXPECT_TRUE(PlatAccess_EqualSid(sid, aceSid));
   // The list and the SID are separate allocations, and both belong to the caller.
   free(acl);
   free(sid);
}

TEST(W32UtilSecurity, DescriptorForAnAccount)
{
   TempRoot root;
   char *user = Win32U_GetUserName();
   ASSERT_NE(nullptr, user);
   PlatSecurityDescriptor sd;
   PlatAcl *acl = nullptr;
   // The current user's own name is an account the lookup can resolve on whichever host runs the
   // test.
   ASSERT_TRUE(W32Util_MakeSecurityDescriptorForAccount(&sd, user, &acl));
   ASSERT_NE(nullptr, acl);
   EXPECT_EQ(1, acl->aceCount);
   free(acl);
   free(user);
   // acl still holds the address just freed. The call must set it to null before the lookup fails,
   // or a caller that frees it on failure would free it twice.
   EXPECT_FALSE(W32Util_MakeSecurityDescriptorForAccount(&sd, "no-such-account-here", &acl));
   EXPECT_EQ(nullptr, acl);
   // With no account the call succeeds, but there is no list to free.
   EXPECT_TRUE(W32Util_MakeSecurityDescriptorForAccount(&sd, nullptr, &acl));
   EXPECT_EQ(nullptr, acl);
}

TEST(W32UtilSecurity, WellKnownSidsAsTheirTexts)
{
   // Pairs each type number with the text of the SID it must produce. SCOPED_TRACE adds the type
   // to a failure message, since the rows share the same checks.
   struct Case {
      int type;
      const char *text;
   } cases[] = {
      {1, "S-1-1-0"},        {3, "S-1-3-0"},        {17, "S-1-5-11"},
      {22, "S-1-5-18"},      {23, "S-1-5-19"},      {24, "S-1-5-20"},
      {26, "S-1-5-32-544"},  {27, "S-1-5-32-545"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      void *sid = nullptr;
      ASSERT_TRUE(W32Util_CreateWellKnownSid(c.type, nullptr, &sid));
      EXPECT_EQ(c.text, SidText(sid));
      free(sid);
   }
   LogCapture log;
   // An unknown type must clear the marker and log exactly one warning. The count covers this call
   // alone, because the capture starts after the loop.
   void *sid = reinterpret_cast<void *>(1);
   EXPECT_FALSE(W32Util_CreateWellKnownSid(4242, nullptr, &sid));
   EXPECT_EQ(nullptr, sid);
   EXPECT_EQ(1u, log.Count("W32Util_CreateWellKnownSid")) << log.Text();
}

TEST(W32UtilSecurity, BuiltInSystemLibrariesAndTheFeatureQuery)
{
   // The upper-case name must find the same library that w32utilSecurity.cpp loads in lower case.
   PlatModule advapi = Win32U_LoadLibrary("ADVAPI32.DLL");
   ASSERT_NE(nullptr, advapi);
   EXPECT_NE(nullptr, PlatDynLib_GetProc(advapi, "CreateWellKnownSid"));
   // Only some of the functions resolve: a name the library doesn't provide gives null, which is
   // why callers test the pointer before using it.
   EXPECT_EQ(nullptr, PlatDynLib_GetProc(advapi, "RegOpenKeyExW"));
   EXPECT_TRUE(PlatDynLib_Free(advapi));
   PlatModule kernel = Win32U_LoadLibrary("kernel32.dll");
   ASSERT_NE(nullptr, kernel);
   EXPECT_NE(nullptr, PlatDynLib_GetProc(kernel, "IsDebuggerPresent"));
   EXPECT_FALSE(W32Util_QueryFeatureFlag());
}

} // namespace
