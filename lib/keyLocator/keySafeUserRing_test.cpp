/*
 * keySafeUserRing_test.cpp --
 *
 *    Tests of key-safe user rings and the obfuscation key file: ring
 *    texts with and without kept passwords, the index and count checks, a
 *    locator field without its NUL, server keys learnt by a state's
 *    cache, and the key file read with the right and the wrong file key.
 */
#include "keyLocator/keySafeUserRing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "crypto/dictCrypto.h"
#include "keyLocator/keyLocator.h"
#include "testsupport/tempRoot.h"

namespace {

CryptoKey *
NewKey()
{
   CryptoKey *key = nullptr;
   EXPECT_TRUE(ObfuscationKey_Generate(&key));
   return key;
}

bool
SameKey(CryptoKey *a, CryptoKey *b)
{
   const uint8_t *x, *y;
   size_t xl, yl;
   CryptoKey_GetBytes(a, &x, &xl);
   CryptoKey_GetBytes(b, &y, &yl);
   return xl == yl && memcmp(x, y, xl) == 0;
}

TEST(KeySafeUserRing, TextsWithAndWithoutPasswords)
{
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "pw", "AES-128"), 0);
   KeySafe *safe;
   CryptoKey *dataKey = nullptr;
   char *safeText;
   size_t safeLength;
   ASSERT_EQ(KeySafe_CreateWithKey(ring, &dataKey, &safe, &safeText, &safeLength), 0);
   char *pw;
   ASSERT_EQ(KeySafeUserRing_GetPassword(ring, &pw), 0);
   EXPECT_STREQ(pw, "pw");
   free(pw);

   for (bool withPasswords : {true, false}) {
      SCOPED_TRACE(withPasswords);
      char *text;
      size_t len;
      ASSERT_EQ(KeySafeUserRing_Export(ring, withPasswords, &text, &len), 0);
      EXPECT_EQ(len, strlen(text));
      KeySafeUserRing *back;
      ASSERT_EQ(KeySafeUserRing_Import(text, len, &back), 0);
      free(text);
      ASSERT_EQ(KeySafeUserRing_GetCount(back), 1);
      CryptoKey *a, *b;
      ASSERT_EQ(KeySafeUserRing_GetKey(ring, 0, &a), 0);
      ASSERT_EQ(KeySafeUserRing_GetKey(back, 0, &b), 0);
      EXPECT_TRUE(SameKey(a, b));
      CryptoKey_Release(a);
      CryptoKey_Release(b);
      char *kept;
      ASSERT_EQ(KeySafeUserRing_GetPassword(back, &kept), 0);
      KeySafe *imported;
      ASSERT_EQ(KeySafe_Import(safeText, safeLength, &imported), 0);
      if (withPasswords) {
         EXPECT_STREQ(kept, "pw");
         EXPECT_EQ(KeySafe_Unlock(nullptr, imported, back), 0);
      } else {
         EXPECT_EQ(kept, nullptr);
         /* Without the kept password a phrase pair needs the state. */
         EXPECT_EQ(KeySafe_Unlock(nullptr, imported, back), KEYSAFE_ERROR_NEED_KEY);
      }
      free(kept);
      KeySafe_Destroy(imported);
      KeySafeUserRing_Destroy(back);
   }

   EXPECT_EQ(KeySafeUserRing_AddKey(ring, dataKey), 0);
   char *none;
   EXPECT_EQ(KeySafeUserRing_GetPassword(ring, &none), KEYSAFE_ERROR_PARAM);
   CryptoKey *k;
   EXPECT_EQ(KeySafeUserRing_GetKey(ring, 2, &k), KEYSAFE_ERROR_PARAM);
   EXPECT_EQ(KeySafeUserRing_GetKey(ring, -1, &k), KEYSAFE_ERROR_PARAM);
   KeySafeUserRing *clone;
   ASSERT_EQ(KeySafeUserRing_Clone(ring, &clone), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(clone), 2);
   ASSERT_EQ(KeySafeUserRing_AddRing(clone, ring), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(clone), 4);
   EXPECT_FALSE(KeySafeUserRing_IsEmpty(clone));
   KeySafeUserRing_Destroy(clone);

   free(safeText);
   KeySafe_Destroy(safe);
   CryptoKey_Release(dataKey);
   KeySafeUserRing_Destroy(ring);
}

TEST(KeySafeUserRing, LocatorFieldWithoutNulIsRefused)
{
   CryptoKey *key = NewKey();
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
   char *text;
   size_t len;
   ASSERT_EQ(KeySafeUserRing_Export(ring, false, &text, &len), 0);

   DictCrypto *outer;
   ASSERT_EQ(DictCrypto_FromText(text, len, &outer), 0);
   uint8_t *entry;
   size_t entryLength;
   ASSERT_EQ(DictCrypto_GetBase64Field(outer, "entry0", &entry, &entryLength), 0);
   DictCrypto *inner;
   ASSERT_EQ(DictCrypto_FromText(reinterpret_cast<char *>(entry), entryLength, &inner), 0);
   const char url[] = "pelqar:key/null/<PELQAR-EMPTYSTRING>";
   ASSERT_EQ(DictCrypto_SetBase64Field(inner, "locator", reinterpret_cast<const uint8_t *>(url),
                                       strlen(url)),
             0);
   char *innerText;
   size_t innerLength;
   ASSERT_EQ(DictCrypto_ToText(inner, false, &innerText, &innerLength), 0);
   ASSERT_EQ(DictCrypto_SetBase64Field(outer, "entry0",
                                       reinterpret_cast<uint8_t *>(innerText), innerLength),
             0);
   char *bad;
   size_t badLength;
   ASSERT_EQ(DictCrypto_ToText(outer, false, &bad, &badLength), 0);
   KeySafeUserRing *back;
   EXPECT_EQ(KeySafeUserRing_Import(bad, badLength, &back), KEYSAFE_ERROR_BAD_FORMAT);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(KeySafeUserRing_Import("nothing=here", 12, &back), KEYSAFE_ERROR_CRYPTO);

   free(bad);
   free(innerText);
   DictCrypto_Destroy(inner);
   free(entry);
   DictCrypto_Destroy(outer);
   free(text);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Release(key);
}

TEST(KeySafeUserRing, ServerKeyIsLearntByTheStateCache)
{
   CryptoKey *key = NewKey();
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   KeyLocator_EnableCache(state);
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddServerKey(ring, key, state), 0);
   const KeyLocator *role = KeySafeUserRingEntryLocator(ring, 0);
   ASSERT_EQ(KeyLocator_GetType(role), KEYLOCATOR_TYPE_ROLE);
   KeyLocatorIndirect f;
   ASSERT_TRUE(KeyLocator_GetIndirect(role, &f));
   CryptoKey *cached = KeyLocatorCacheLookup(state, true, f.identifier);
   ASSERT_NE(cached, nullptr);
   EXPECT_TRUE(SameKey(cached, key));

   /* A safe made for the ring opens through the state alone. */
   KeySafe *safe;
   ASSERT_EQ(KeySafe_Create(ring, reinterpret_cast<const uint8_t *>("s3"), 2, &safe), 0);
   char *text;
   size_t len;
   ASSERT_EQ(KeySafe_Export(safe, &text, &len), 0);
   EXPECT_EQ(KeySafe_ImportAndUnlock(state, text, len, nullptr, nullptr, nullptr), 0);
   free(text);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring);
   KeyLocator_FreeState(state);
   CryptoKey_Release(key);
}

TEST(ObfuscationKeyFile, WrittenReadAndDeleted)
{
   TempRoot root;
   std::string cfg = root.path("vm.cfg");
   CryptoKey *key = NewKey();
   ASSERT_TRUE(ObfuscationKeyFile_Write(cfg.c_str(), key));
   char *keyFile = ObfuscationKeyFile_GetPath(cfg.c_str());
   EXPECT_EQ(std::string(keyFile), root.path("jexa.dat"));
   CryptoKey *back;
   ASSERT_TRUE(ObfuscationKeyFile_Load(cfg.c_str(), &back));
   EXPECT_TRUE(SameKey(back, key));
   CryptoKey_Release(back);
   EXPECT_FALSE(ObfuscationKeyFile_ReadWith(keyFile, 0, &back));
   EXPECT_EQ(back, nullptr);

   KeySafeUserRing *ring;
   ASSERT_TRUE(KeySafeUserRing_CreateObfuscation(cfg.c_str(), &ring));
   EXPECT_EQ(KeyLocator_GetType(KeySafeUserRingEntryLocator(ring, 0)), KEYLOCATOR_TYPE_ROLE);
   KeySafeUserRing_Destroy(ring);

   EXPECT_TRUE(ObfuscationKeyFile_Delete(cfg.c_str()));
   EXPECT_TRUE(ObfuscationKeyFile_Delete(cfg.c_str()));   /* already gone */
   EXPECT_FALSE(ObfuscationKeyFile_Load(cfg.c_str(), &back));
   EXPECT_FALSE(KeySafeUserRing_CreateObfuscation(cfg.c_str(), &ring));
   EXPECT_EQ(ring, nullptr);
   free(keyFile);
   CryptoKey_Release(key);
}

TEST(ObfuscationKeyFileDeathTest, OnlyTwoFileKeys)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   CryptoKey *key;
   EXPECT_DEATH(ObfuscationFileKey(2, &key), "no file key 2");
}

}  // namespace
