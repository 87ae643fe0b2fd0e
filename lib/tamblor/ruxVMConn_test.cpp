// Tests of the VM connection's pieces: the methods a user may try as a
// table, the user-group test, the connection chain's requests byte for
// byte against Python's struct, the installation directory search, and
// the client's poll object.
#include "tamblor/ruxVMConn.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "misc/base64.h"
#include "platform/platEvent.h"
#include "tamblor/ruxVM.h"
#include "pollDefault/poll.h"
#include "tamblor/testHelpers/ruxPython.h"
#include "vmdb/vmdbPoll.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(RuxVMConn, MethodsFollowTheUsersRights)
{
   const struct {
      uint32_t mask;
      int32_t provider;
      bool preferDirect, admin, inGroup;
      uint32_t methods;
   } cases[] = {
      {3, 1, false, true, false, 3},    /* an administrator keeps both */
      {3, 1, false, false, true, 3},    /* so does a member of the group */
      {3, 1, false, false, false, 2},   /* anyone else: the service only */
      {1, 1, false, false, false, 0},   /* ... or nothing */
      {2, 3, true, true, false, 3},     /* the preference adds direct for 3 and 4 */
      {2, 4, true, false, true, 3},
      {2, 4, true, false, false, 2},    /* but not for a user without rights */
      {2, 5, true, true, true, 2},      /* nor for other providers */
      {2, 3, false, true, true, 2},
      {0xFC, 1, false, true, true, 0},  /* unknown bits dropped */
   };
   for (const auto &c : cases) {
      EXPECT_EQ(RuxVMConn_SelectMethods(c.mask, c.provider, c.preferDirect, c.admin, c.inGroup),
                c.methods)
         << c.mask << " " << c.provider << " " << c.preferDirect << c.admin << c.inGroup;
   }
}

TEST(RuxVMConn, UserGroupTest)
{
   /* The test programs stand for the user group with their own primary group. */
   EXPECT_TRUE(RuxVMConn_UserInGroup());
   ScopedEnv group("PELQAR_USER_GROUP", "pq-no-such-group-84");
   EXPECT_FALSE(RuxVMConn_UserInGroup());
}

TEST(RuxVMConn, ChainRequestsMatchAnIndependentWriter)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   const struct {
      uint32_t opcode;
      uint32_t body;
      uint32_t flags;
      const char *bodyExpr;
   } cases[] = {
      {174, 0, 1, "b''"},
      {50, 0, 1, "b''"},
      {83, 20, 1, "bytes(16) + struct.pack('<I', 1)"},
      {109, 0, 1, "b''"},
      {151, 0, 0x41, "b''"},
      {62, 0, 0x41, "b''"},
   };
   for (uint32_t credType : {0u, 1u}) {
      const char *credential = credType == 1 ? "user\tsecret" : nullptr;
      uint32_t credBytes = credType == 1 ? 12 : 0;
      for (const auto &c : cases) {
         SCOPED_TRACE(c.opcode);
         TempRoot root;
         uint32_t size = 0;
         RuxRequestHeader *msg = RuxVMConn_BuildChainRequest(c.opcode, 0x0102030405060708ULL,
                                                             credType, credential, &size);
         ASSERT_NE(msg, nullptr);
         uint32_t total = 51 + c.body + credBytes;
         EXPECT_EQ(size, total);
         char expr[512];
         snprintf(expr, sizeof expr,
                  "struct.pack('<IHIIIIBIIIQII', 0xD00D0001, 5, %u, 51, %u, %u, %u, %u, 0, "
                  "0xFFFFFFFF, 0x0102030405060708, 0, %u) + %s",
                  total, c.body, credBytes, c.flags, c.opcode, credType, c.bodyExpr);
         std::string expected = RuxTest_PythonBytes(root, expr);
         if (credBytes > 0) {
            expected += std::string(credential) + '\0';
         }
         EXPECT_EQ(std::string((const char *)msg, size), expected);
         free(msg);
      }
   }
   EXPECT_EQ(RuxVMConn_BuildChainRequest(0, 1, 0, nullptr, nullptr), nullptr);
}

TEST(RuxVMConn, InstallDirectorySearch)
{
   TempRoot root;
   ScopedEnv first(RUX_INSTALLDIR_ENV_FIRST, nullptr);
   ScopedEnv second(RUX_INSTALLDIR_ENV_SECOND, nullptr);
   RuxUtil_SetLocalExecutablePath(nullptr);
   ASSERT_EQ(mkdir(root.path("base").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(root.path("base/lib").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(root.path("other").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(root.path("other/bin").c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("base/program"), "x"));

   const RuxInstallDirEntry lib = {RUX_INSTALLDIR_LIBRARIES, "lib"};
   const std::string base = root.path("base");
   const struct {
      const char *firstVar;   /* the base in the first variable */
      std::string expected;   /* "" for none */
   } cases[] = {
      {"", ""},                                             /* nothing set */
      {"base", base + "/lib"},                              /* a directory gets its separator */
      {"base/", base + "/lib"},
      {"base/program", base + "/lib"},                      /* a file: its directory */
      {"\"base\"", base + "/lib"},                          /* quotes taken off */
      {"\"base", ""},                                       /* an unended quote fails */
      {"other", ""},                                        /* no such directory below */
   };
   for (const auto &c : cases) {
      std::string value = c.firstVar[0] == '\0' ? ""
                          : c.firstVar[0] == '"' ? "\"" + root.path(c.firstVar + 1)
                                                 : root.path(c.firstVar);
      ScopedEnv env(RUX_INSTALLDIR_ENV_FIRST, value.empty() ? nullptr : value.c_str());
      char *found = RuxUtil_FindDirCandidate(&lib);
      EXPECT_EQ(found != nullptr ? std::string(found) : std::string(), c.expected) << value;
      free(found);
   }

   /* Order of the bases: the first variable, the executable path, the second variable. */
   {
      ScopedEnv secondSet(RUX_INSTALLDIR_ENV_SECOND, root.path("other").c_str());
      int32_t kind = 0;
      char *found = RuxUtil_FindInstallDir(RUX_INSTALLDIR_ANY, &kind);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(std::string(found), root.path("other/bin"));
      EXPECT_EQ(kind, RUX_INSTALLDIR_PROGRAMS);
      free(found);

      RuxUtil_SetLocalExecutablePath(root.path("base/program").c_str());
      found = RuxUtil_FindInstallDir(RUX_INSTALLDIR_ANY, &kind);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(std::string(found), base + "/lib");
      EXPECT_EQ(kind, RUX_INSTALLDIR_LIBRARIES);
      free(found);

      found = RuxUtil_FindInstallDir(RUX_INSTALLDIR_DATA, &kind);
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(kind, RUX_INSTALLDIR_ANY);
      RuxUtil_SetLocalExecutablePath(nullptr);
   }
}

int gAdapterFired;

void
AdapterFired(void *data)
{
   gAdapterFired++;
   PlatEvent_Reset((PlatHandle)(uintptr_t)data);
}

TEST(RuxVMConn, ThePollAdapterRegistersInBothClassesUntilRemoved)
{
   Poll_InitDefault();
   VmdbPoll *poll = RuxPollAdapter_Alloc();
   ASSERT_NE(poll, nullptr);
   EXPECT_EQ(poll->refCount, 1);
   EXPECT_EQ(poll->ops->addRef(poll), poll);
   EXPECT_EQ(poll->refCount, 2);
   poll->ops->release(poll);
   EXPECT_EQ(poll->refCount, 1);

   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   ASSERT_NE(event, (PlatHandle)0);
   void *data = (void *)(uintptr_t)event;
   gAdapterFired = 0;
   for (int32_t kind : {1, 2}) {
      SCOPED_TRACE(kind);
      ASSERT_EQ(poll->ops->addCallback(poll, kind, AdapterFired, data, (uintptr_t)event),
                VMDB_S_OK);
      /* Periodic: it fires each time the handle is signalled, in either class. */
      for (int pollClass : {0, 1}) {
         int before = gAdapterFired;
         PlatEvent_Set(event);
         for (int i = 0; i < 100 && gAdapterFired == before; i++) {
            Poll_LoopOnce(pollClass, 10000, nullptr);
         }
         EXPECT_EQ(gAdapterFired, before + 1) << "class " << pollClass;
      }
      poll->ops->removeCallback(poll, kind, AdapterFired, data);
      int before = gAdapterFired;
      PlatEvent_Set(event);
      Poll_LoopOnce(0, 10000, nullptr);
      EXPECT_EQ(gAdapterFired, before) << "removed";
      PlatEvent_Reset(event);
   }
   poll->ops->release(poll);   /* the last reference frees it */
   PlatHandle_Close(event);
   Poll_Exit();
}

/* A credential text under key, as the client wraps one. */
char *
WrapUnder(CryptoKey *key, const std::string &plain)
{
   const CryptoKeyedHash *hmac = nullptr;
   uint8_t *wrapped = nullptr;
   size_t length = 0;
   char *text = nullptr;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_EncryptWithMAC(key, hmac, (const uint8_t *)plain.data(), plain.size(), &wrapped,
                                &length) != CRYPTO_ERROR_SUCCESS ||
       !Base64_EasyEncode(wrapped, length, &text)) {
      text = nullptr;
   }
   free(wrapped);
   return text;
}

/* What text decrypts to under key, or "<none>". */
std::string
UnwrapUnder(CryptoKey *key, const char *text)
{
   const CryptoKeyedHash *hmac = nullptr;
   uint8_t *decoded = nullptr, *plain = nullptr;
   size_t decodedLength = 0, plainLength = 0;
   std::string out = "<none>";
   if (key != nullptr && text != nullptr &&
       CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) == CRYPTO_ERROR_SUCCESS &&
       Base64_DecodeAlloc(text, &decoded, &decodedLength) &&
       CryptoKey_DecryptWithMAC(key, hmac, decoded, decodedLength, &plain, &plainLength) ==
          CRYPTO_ERROR_SUCCESS) {
      out.assign((const char *)plain, plainLength);
   }
   free(decoded);
   free(plain);
   return out;
}

TEST(RuxVMConn, ALoginsCredentialIsKeptUnderTheConnectionsKeyOfNow)
{
   const int32_t namePassword = 1; /* the credential type of a login */
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
   CryptoKey *old = nullptr, *fresh = nullptr;
   ASSERT_EQ(CryptoKey_Generate(cipher, &old), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(cipher, &fresh), CRYPTO_ERROR_SUCCESS);
   enum Now { SAME, REKEYED, NO_KEY };
   const struct {
      Now now;
      RuxError error;
      const char *kept; /* what the machine's credential decrypts to under its key */
   } cases[] = {
      {SAME, RUX_OK, "login"},
      {REKEYED, RUX_OK, "login"},   /* a new session key came while the login waited */
      {NO_KEY, RUX_E_FAIL, "<none>"}, /* nothing to wrap it under: the old one stays */
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.now);
      RuxVMInfo info{};
      info.live = &info.ownLive;
      info.live->credentialKey = c.now == SAME ? CryptoKey_Clone(old)
                                 : c.now == REKEYED ? CryptoKey_Clone(fresh)
                                                    : nullptr;
      info.live->credentialText = c.now == NO_KEY ? WrapUnder(old, "before") : nullptr;
      char *credential = WrapUnder(old, "login");
      ASSERT_NE(credential, nullptr);
      EXPECT_EQ(RuxVMConn_KeepCredential(&info, old, &credential, namePassword),
                c.error);
      EXPECT_EQ(credential, nullptr);
      EXPECT_EQ(UnwrapUnder(info.live->credentialKey, info.live->credentialText), c.kept);
      if (c.error == RUX_OK) {
         EXPECT_EQ(info.live->credentialType, namePassword);
      } else {
         EXPECT_EQ(UnwrapUnder(old, info.live->credentialText), "before");
      }
      Util_ZeroFreeString(info.live->credentialText);
      CryptoKey_Release(info.live->credentialKey);
   }
   CryptoKey_Release(old);
   CryptoKey_Release(fresh);
}

} // namespace
