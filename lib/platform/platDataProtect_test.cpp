/*
 * platDataProtect_test.cpp --
 *
 *    The data-protection calls: sealed data open again with the same
 *    entropy and hand back their description, the machine and user keys
 *    are private files, changed bytes, other entropy, another scope or
 *    another key fail.
 */
#include "platform/platDataProtect.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

PlatDataBlob
Blob(const std::string &s)
{
   return PlatDataBlob{(uint32_t)s.size(), (uint8_t *)s.data()};
}

std::string
Text(const PlatDataBlob &b)
{
   return std::string((const char *)b.pbData, b.cbData);
}

TEST(PlatDataProtect, SealsUnderAPrivateMachineKey)
{
   TempRoot root;
   std::string secret = "the secret", extra = "entropy";
   PlatDataBlob in = Blob(secret), entropy = Blob(extra), sealed = {0, nullptr};
   ASSERT_TRUE(PlatDataProtect_Protect(&in, u"label", &entropy, nullptr, nullptr,
                                       PLAT_CRYPTPROTECT_LOCAL_MACHINE, &sealed));
   struct stat st;
   ASSERT_EQ(stat(root.path("protect/machine.key").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(st.st_size, 32);
   /* magic, scope, description length, "label" and its NUL, nonce, data, tag */
   ASSERT_EQ(sealed.cbData, 12u + 12u + 12u + secret.size() + 16u);
   EXPECT_EQ(memcmp(sealed.pbData, "PQDP\x01\0\0\0\x0c\0\0\0", 12), 0);
   EXPECT_EQ(Text(sealed).find(secret), std::string::npos);

   PlatDataBlob out = {0, nullptr};
   char16_t *description = nullptr;
   ASSERT_TRUE(PlatDataProtect_Unprotect(&sealed, &description, &entropy, nullptr, nullptr, 0,
                                         &out));
   EXPECT_EQ(Text(out), secret);
   EXPECT_EQ(std::u16string(description), u"label");
   free(out.pbData);
   free(description);

   /* Another call, another nonce: never the same bytes twice. */
   PlatDataBlob again = {0, nullptr};
   ASSERT_TRUE(PlatDataProtect_Protect(&in, u"label", &entropy, nullptr, nullptr,
                                       PLAT_CRYPTPROTECT_LOCAL_MACHINE, &again));
   EXPECT_NE(Text(again), Text(sealed));
   free(again.pbData);

   /* Each fails to open: a changed byte anywhere, other entropy, none. */
   std::string otherExtra = "entropx";
   PlatDataBlob other = Blob(otherExtra);
   for (size_t at : {(size_t)13, (size_t)24, (size_t)sealed.cbData - 1}) {
      sealed.pbData[at] ^= 1;
      PlatError_SetLast(0);
      EXPECT_FALSE(PlatDataProtect_Unprotect(&sealed, nullptr, &entropy, nullptr, nullptr, 0,
                                             &out)) << at;
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_DATA);
      sealed.pbData[at] ^= 1;
   }
   EXPECT_FALSE(PlatDataProtect_Unprotect(&sealed, nullptr, &other, nullptr, nullptr, 0, &out));
   EXPECT_FALSE(PlatDataProtect_Unprotect(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &out));
   PlatDataBlob cut = {10, sealed.pbData};
   EXPECT_FALSE(PlatDataProtect_Unprotect(&cut, nullptr, &entropy, nullptr, nullptr, 0, &out));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_DATA);
   free(sealed.pbData);
}

/* The effective user's login name. */
std::string
UserName()
{
   char *user = PlatHostFacts_GetUserName();
   std::string name = user != nullptr ? user : "";
   free(user);
   return name;
}

TEST(PlatDataProtect, SealsUnderThePrivateKeyOfTheUser)
{
   TempRoot root;
   std::string secret = "user secret";
   PlatDataBlob in = Blob(secret), sealed = {0, nullptr}, out = {0, nullptr};
   ASSERT_TRUE(PlatDataProtect_Protect(&in, u"label", nullptr, nullptr, nullptr, 0, &sealed));
   std::string keyPath = root.path("users/" + UserName() + "/protect/user.key");
   struct stat st;
   ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(st.st_size, 32);
   EXPECT_NE(stat(root.path("protect/machine.key").c_str(), &st), 0);
   ASSERT_GE(sealed.cbData, 8u);
   EXPECT_EQ(sealed.pbData[4], 2);   /* the user scope */

   ASSERT_TRUE(PlatDataProtect_Unprotect(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &out));
   EXPECT_EQ(Text(out), secret);
   free(out.pbData);

   /* Named as a machine blob it does not open; nor under another key of the user. */
   sealed.pbData[4] = 1;
   EXPECT_FALSE(PlatDataProtect_Unprotect(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &out));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_DATA);
   sealed.pbData[4] = 2;
   ASSERT_TRUE(TestSupport_WriteFile(keyPath, std::string(32, 'o')));
   EXPECT_FALSE(PlatDataProtect_Unprotect(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &out));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_DATA);
   free(sealed.pbData);
}

TEST(PlatDataProtect, ACallerWhoCannotReachTheKeyIsDenied)
{
   TempRoot root;
   ASSERT_EQ(mkdir(root.path("protect").c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("protect/machine.key"), std::string(32, 'k')));
   ASSERT_EQ(chmod(root.path("protect/machine.key").c_str(), 0), 0);
   if (getuid() == 0) {
      GTEST_SKIP() << "root reads every file";
   }
   std::string secret = "s";
   PlatDataBlob in = Blob(secret), sealed = {0, nullptr};
   EXPECT_FALSE(PlatDataProtect_Protect(&in, u"", nullptr, nullptr, nullptr,
                                        PLAT_CRYPTPROTECT_LOCAL_MACHINE, &sealed));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
}

TEST(PlatDataProtect, Crypt32IsABuiltInModule)
{
   PlatModule module = PlatDynLib_Load("CRYPT32.DLL");
   ASSERT_NE(module, nullptr);
   EXPECT_NE(PlatDynLib_GetProc(module, "CryptProtectData"), nullptr);
   EXPECT_NE(PlatDynLib_GetProc(module, "CryptUnprotectData"), nullptr);
   EXPECT_EQ(PlatDynLib_GetProc(module, "CryptProtectMemory"), nullptr);
   PlatDynLib_Free(module);
}

}  // namespace
