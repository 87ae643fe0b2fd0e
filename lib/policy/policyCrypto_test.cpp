/*
 * policyCrypto_test.cpp --
 *
 *    Tests of the policy layer's keys: PBKDF2 against RFC 6070's vectors
 *    and against Python's hashlib.pbkdf2_hmac('sha1', text, salt, 16, 16)
 *    for each fixed salt, password caches in the ANSI code page, the
 *    clear-crypto challenge (a wrong password, other data), the cached
 *    instance key under a wrapping key, the recovery key and the implicit
 *    key.
 */
#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "misc/base64.h"
#include "platform/platCodePage.h"

namespace {

std::string
KeyHex(CryptoKey *key)
{
   static const char digits[] = "0123456789abcdef";
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetBytes(key, &bytes, &length);
   std::string text;
   for (size_t i = 0; i < length; i++) {
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 15];
   }
   return text;
}

class PolicyCryptoTest : public PolicyTest {};

TEST_F(PolicyCryptoTest, KeysFromTextAreThoseOfPbkdf2)
{
   /* RFC 6070: the first 16 bytes of each derived key. */
   const struct {
      const char *password;
      const char *salt;
      int rounds;
      const char *key;
   } rfc[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af601206"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d0"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a"},
   };
   for (const auto &c : rfc) {
      CryptoKey *key = nullptr;
      ASSERT_EQ(PolicyPbkdf2(c.password, strlen(c.password),
                             reinterpret_cast<const uint8_t *>(c.salt), strlen(c.salt), c.rounds,
                             &key),
                0);
      EXPECT_EQ(KeyHex(key), c.key) << c.password << " " << c.rounds;
      CryptoKey_Release(key);
   }
   const struct {
      const uint8_t *salt;
      const char *key;
   } salts[] = {
      {kPolicyScriptSalt, "e084187cb042f5b21dc2409c378e5040"},
      {kPolicyADCredsSalt, "abaada825cdc80e435ea27723dafe932"},
      {kPolicyLegacyScriptSalt, "34f674dc58213c9d8b10c7c2d8fbe918"},
   };
   for (const auto &c : salts) {
      CryptoKey *key = nullptr;
      ASSERT_EQ(PolicyDeriveKey("policy text", 11, c.salt, &key), 0);
      EXPECT_EQ(KeyHex(key), c.key);
      CryptoKey_Release(key);
   }

   /* Directory credentials: the three strings combined, "#00" after each. */
   PolicyAuthInfo *creds = Policy_AuthInfoNewCredentials("alice", "s3cret", "CORP");
   CryptoKey *key = nullptr;
   ASSERT_EQ(PolicyGetADCredsKey(creds, &key), 0);
   EXPECT_EQ(KeyHex(key), "9f8140edeb0de3aac52feb1e25bc9605");
   CryptoKey_Release(key);
   Policy_AuthInfoFree(creds);
   PolicyAuthInfo *password = Policy_AuthInfoNewPassword("x");
   EXPECT_EQ(PolicyGetADCredsKey(password, &key), 15);
   Policy_AuthInfoFree(password);
   EXPECT_EQ(PolicyDeriveKeyFromPassphrase(nullptr, &key), 15);
}

TEST_F(PolicyCryptoTest, APasswordOutsideAsciiAddsItsAnsiFormToo)
{
   uint32_t saved = PlatCodePage_GetAnsi();
   PlatCodePage_SetAnsi(1252);
   const struct {
      const char *password;
      int keys;
   } cases[] = {{"password", 1}, {"passw\xc3\xb6rd", 2}};
   for (const auto &c : cases) {
      PolicyAuthInfo *info = Policy_AuthInfoNewPassword(c.password);
      KeySafeUserRing *cache = nullptr;
      ASSERT_EQ(PolicySetupPassphraseRing(nullptr, info, &cache), 0);
      EXPECT_EQ(KeySafeUserRing_GetCount(cache), c.keys) << c.password;
      KeySafeUserRing_Destroy(cache);
      Policy_AuthInfoFree(info);
   }
   char *local = strdup("passw\xc3\xb6rd");
   EXPECT_TRUE(PolicyLocalPassphrase(&local));
   EXPECT_STREQ(local, "passw\xf6rd");
   free(local);
   local = strdup("plain");
   EXPECT_FALSE(PolicyLocalPassphrase(&local));
   EXPECT_STREQ(local, "plain");
   free(local);
   PlatCodePage_SetAnsi(saved);
   KeySafeUserRing *cache = nullptr;
   EXPECT_EQ(PolicySetupPassphraseRing(nullptr, nullptr, &cache), 15);
}

KeySafeUserRing *
PasswordCache(const char *password)
{
   PolicyAuthInfo *info = Policy_AuthInfoNewPassword(password);
   KeySafeUserRing *cache = nullptr;
   EXPECT_EQ(PolicySetupPassphraseRing(nullptr, info, &cache), 0);
   Policy_AuthInfoFree(info);
   return cache;
}

TEST_F(PolicyCryptoTest, TheChallengeProvesThePassword)
{
   KeySafeUserRing *right = PasswordCache("right");
   KeySafeUserRing *wrong = PasswordCache("wrong");
   EXPECT_EQ(PolicyCheckClearCryptoAuth(policy_, right), 16);   /* none stored */
   ASSERT_EQ(PolicySetupClearCryptoAuth(policy_, right, false, true), 0);
   EXPECT_TRUE(PolicyTest_Exists(policyFile_));
   EXPECT_EQ(PolicyCheckClearCryptoAuth(policy_, right), 0);
   EXPECT_EQ(PolicyCheckClearCryptoAuth(policy_, wrong), 18);

   /* A key safe of the right password holding something else. */
   KeySafe *safe = nullptr;
   const uint8_t other[] = "Capsules";
   ASSERT_EQ(KeySafe_Create(right, other, sizeof other - 1, &safe), 0);
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafe_Export(safe, &text, &length), 0);
   KeySafe_Destroy(safe);
   EXPECT_EQ(PolicyCheckClearCryptoAuthNoState(text, right), 9);
   free(text);
   EXPECT_EQ(PolicyCheckClearCryptoAuthNoState("not a key safe", right), 9);

   /* Changing the password: the old one must open the challenge. */
   EXPECT_EQ(PolicyChangePasswordForClearCryptoAuth("newer", policy_, "wrong"), 18);
   ASSERT_EQ(PolicyChangePasswordForClearCryptoAuth("newer", policy_, "right"), 0);
   KeySafeUserRing *newer = PasswordCache("newer");
   EXPECT_EQ(PolicyCheckClearCryptoAuth(policy_, newer), 0);
   EXPECT_EQ(PolicyCheckClearCryptoAuth(policy_, right), 18);

   /* The pocket form goes to its own property. */
   ASSERT_EQ(PolicySetupClearCryptoAuth(policy_, right, true, false), 0);
   EXPECT_NE(Get("metadata/goofyCryptoSupport/pocketJexaDeployChallenge"), "");
   KeySafeUserRing_Destroy(newer);
   KeySafeUserRing_Destroy(right);
   KeySafeUserRing_Destroy(wrong);
}

TEST_F(PolicyCryptoTest, TheCachedInstanceKeyOpensOnlyWithItsWrappingKey)
{
   CryptoKey *instance = PolicyCreateRandomKey();
   CryptoKey *wrapping = PolicyCreateRandomKey();
   CryptoKey *other = PolicyCreateRandomKey();
   CryptoKey *loaded = nullptr;
   ASSERT_EQ(PolicyLoadCachedInstanceKey(policy_, wrapping, &loaded), 0);   /* none stored */
   EXPECT_EQ(loaded, nullptr);

   ASSERT_EQ(PolicyStoreCachedInstanceKey(policy_, wrapping, instance), 0);
   ASSERT_EQ(PolicyLoadCachedInstanceKey(policy_, wrapping, &loaded), 0);
   EXPECT_EQ(KeyHex(loaded), KeyHex(instance));
   CryptoKey_Release(loaded);
   EXPECT_EQ(PolicyLoadCachedInstanceKey(policy_, other, &loaded), 18);
   EXPECT_EQ(loaded, nullptr);

   ASSERT_EQ(PolicyStoreCachedInstanceKey(policy_, nullptr, instance), 0);
   EXPECT_EQ(Get("metadata/cache/instanceData").find(KeyHex(instance)), std::string::npos);
   ASSERT_EQ(PolicyLoadCachedInstanceKey(policy_, nullptr, &loaded), 0);
   EXPECT_EQ(KeyHex(loaded), KeyHex(instance));
   CryptoKey_Release(loaded);
   EXPECT_EQ(PolicyStoreCachedInstanceKey(policy_, nullptr, nullptr), 15);
   CryptoKey_Release(instance);
   CryptoKey_Release(wrapping);
   CryptoKey_Release(other);
}

TEST_F(PolicyCryptoTest, TheRecoveryKeyJoinsOnlyAMachineNotInTheClear)
{
   CryptoKey *recovery = PolicyCreateRandomKey();
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(PolicyExportKey(recovery, &text, &length), 0);
   char *encoded = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t *>(text), length, &encoded));
   Set("policySet/authentication/recovery/recoveryKey", encoded);
   free(text);
   free(encoded);
   const struct {
      const char *level;
      int keys;
   } cases[] = {{"clear", 0}, {"partial", 1}, {"encrypted", 1}};
   for (const auto &c : cases) {
      Set("pkgSettings/runtimeCrypto", c.level);
      KeySafeUserRing *cache = nullptr;
      ASSERT_EQ(KeySafeUserRing_Create(&cache), 0);
      ASSERT_EQ(PolicyAddRecoveryKeyToRuntimeRing(policy_, cache), 0) << c.level;
      EXPECT_EQ(KeySafeUserRing_GetCount(cache), c.keys) << c.level;
      KeySafeUserRing_Destroy(cache);
   }
   Set("policySet/authentication/recovery/recoveryKey", "!!!");
   KeySafeUserRing *cache = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&cache), 0);
   EXPECT_EQ(PolicyAddRecoveryKeyToRuntimeRing(policy_, cache), 16);
   KeySafeUserRing_Destroy(cache);
   CryptoKey_Release(recovery);
}

TEST_F(PolicyCryptoTest, TheImplicitKeyIsStoredAndFoundAgain)
{
   KeySafeUserRing *cache = nullptr;
   EXPECT_EQ(PolicyRetrieveImplicitAuthKey(policy_, nullptr, &cache), 16);
   ASSERT_EQ(PolicySetupImplicitAuthKey(policy_, nullptr, &cache), 0);
   KeySafeUserRing *again = nullptr;
   ASSERT_EQ(PolicyRetrieveImplicitAuthKey(policy_, nullptr, &again), 0);
   CryptoKey *a = nullptr, *b = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetKey(cache, 0, &a), 0);
   ASSERT_EQ(KeySafeUserRing_GetKey(again, 0, &b), 0);
   EXPECT_EQ(KeyHex(a), KeyHex(b));
   CryptoKey_Release(a);
   CryptoKey_Release(b);
   KeySafeUserRing_Destroy(cache);
   KeySafeUserRing_Destroy(again);
}

}  // namespace

namespace {

class PolicyLocalAuthTest : public PolicyTest {};

TEST_F(PolicyLocalAuthTest, AStandaloneMachinesRuntimeAndPackageKeys)
{
   KeyLocatorState *ring = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &ring));
   Set("metadata/needsActivation", "1");
   Set("pkgSettings/pkgCrypto", "clear");

   /* Run-time level clear: a password becomes a challenge saved with the policy. */
   Set("pkgSettings/runtimeCrypto", "clear");
   PolicyAuthInfo *right = Policy_AuthInfoNewPassword("right");
   PolicyAuthInfo *wrong = Policy_AuthInfoNewPassword("wrong");
   KeySafeUserRing *cache = nullptr;
   char *message = nullptr;
   ASSERT_EQ(PolicySetupLocalRuntimeAuthInfo(ring, policy_, right, 0, &cache, &message), 0);
   EXPECT_EQ(cache, nullptr);
   EXPECT_NE(Get("metadata/goofyCryptoSupport/authWithNoEnc"), "");
   EXPECT_TRUE(PolicyTest_Exists(policyFile_));

   /* The package in the clear: the password is checked against that challenge. */
   ASSERT_EQ(PolicyGetLocalPackageKeys(right, policy_, ring, &cache, &message), 0);
   EXPECT_EQ(cache, nullptr);
   EXPECT_EQ(PolicyGetLocalPackageKeys(wrong, policy_, ring, &cache, &message), 18);
   EXPECT_STREQ(message, "The package password you entered is incorrect.");
   free(message);
   message = nullptr;

   /* Not in the clear: the password's cache; no authentication: the implicit key. */
   Set("pkgSettings/runtimeCrypto", "encrypted");
   ASSERT_EQ(PolicySetupLocalRuntimeAuthInfo(ring, policy_, right, 0, &cache, &message), 0);
   ASSERT_NE(cache, nullptr);
   KeySafeUserRing_Destroy(cache);
   PolicyAuthInfo *none = Policy_AuthInfoNew(POLICY_AUTH_NONE);
   ASSERT_EQ(PolicySetupLocalRuntimeAuthInfo(ring, policy_, none, 0, &cache, &message), 0);
   ASSERT_NE(cache, nullptr);
   KeySafeUserRing_Destroy(cache);

   /* Directory authentication is no standalone form. */
   PolicyAuthInfo *ad = Policy_AuthInfoNewCredentials("u", "p", "d");
   EXPECT_EQ(PolicySetupLocalRuntimeAuthInfo(ring, policy_, ad, 0, &cache, &message), 16);
   EXPECT_EQ(PolicyGetLocalPackageKeys(ad, policy_, ring, &cache, &message), 16);
   EXPECT_EQ(PolicySetupLocalRuntimeAuthInfo(nullptr, policy_, right, 0, &cache, &message), 15);

   Policy_AuthInfoFree(right);
   Policy_AuthInfoFree(wrong);
   Policy_AuthInfoFree(none);
   Policy_AuthInfoFree(ad);
   KeyLocator_FreeState(ring);
}

}  // namespace
