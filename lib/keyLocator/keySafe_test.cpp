/*
 * keySafe_test.cpp --
 *
 *    Tests of key safes: a safe for two parties opens with each party's
 *    key and not with a wrong one, survives export and import byte for
 *    byte, opens phrase pairs from a ring's kept password or through a
 *    state's callback, teaches a state the parties a password opens, and reports the Part's codes for empty, locked and
 *    keyless cases.
 */
#include "keyLocator/keySafe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/tempRoot.h"

namespace {

CryptoKey *
NewKey(const char *cipherName = "AES-128")
{
   const CryptoCipher *c;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(cipherName, &c), 0);
   EXPECT_EQ(CryptoKey_Generate(c, &key), 0);
   return key;
}

KeySafeUserRing *
RingOf(CryptoKey *key)
{
   KeySafeUserRing *ring;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
   return ring;
}

std::string
Contents(const KeySafe *safe)
{
   const uint8_t *bytes;
   size_t len;
   if (KeySafe_GetContents(safe, &bytes, &len) != 0) {
      return "<locked>";
   }
   return std::string(reinterpret_cast<const char *>(bytes), len);
}

TEST(KeySafe, TwoPartiesEachOpenItAndAWrongKeyDoesNot)
{
   CryptoKey *alice = NewKey();
   CryptoKey *bob = NewKey();
   CryptoKey *eve = NewKey();
   KeySafeUserRing *both;
   ASSERT_EQ(KeySafeUserRing_Create(&both), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(both, alice), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(both, bob), 0);
   const char secret[] = "type=key:cipher=AES-128:key=0123";
   KeySafe *safe;
   ASSERT_EQ(KeySafe_Create(both, reinterpret_cast<const uint8_t *>(secret), strlen(secret),
                            &safe),
             0);
   char *text;
   size_t len;
   ASSERT_EQ(KeySafe_Export(safe, &text, &len), 0);
   EXPECT_EQ(len, strlen(text) + 1);
   /* Rawkey locators become null ones: the text carries no raw key. */
   EXPECT_EQ(strstr(text, "rawkey"), nullptr) << text;
   EXPECT_NE(strstr(text, "pelqar:key/list/(pair/(null/"), nullptr) << text;

   for (CryptoKey *k : {alice, bob, eve}) {
      KeySafe *imported;
      ASSERT_EQ(KeySafe_Import(text, len, &imported), 0);
      EXPECT_EQ(Contents(imported), "<locked>");
      KeySafeUserRing *ring = RingOf(k);
      KeySafeError err = KeySafe_Unlock(nullptr, imported, ring);
      if (k == eve) {
         EXPECT_EQ(err, KEYSAFE_ERROR_NEED_KEY);
         EXPECT_EQ(Contents(imported), "<locked>");
      } else {
         EXPECT_EQ(err, 0);
         EXPECT_EQ(Contents(imported), secret);
      }
      /* A second export is the same text byte for byte. */
      char *again;
      size_t againLen;
      ASSERT_EQ(KeySafe_Export(imported, &again, &againLen), 0);
      EXPECT_STREQ(again, text);
      free(again);
      KeySafe_Lock(imported);
      EXPECT_EQ(Contents(imported), "<locked>");
      KeySafeUserRing_Destroy(ring);
      KeySafe_Destroy(imported);
   }
   free(text);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(both);
   CryptoKey_Release(alice);
   CryptoKey_Release(bob);
   CryptoKey_Release(eve);
}

TEST(KeySafe, EmptyLockedAndKeylessCases)
{
   KeySafeUserRing *empty;
   ASSERT_EQ(KeySafeUserRing_Create(&empty), 0);
   KeySafe *safe;
   ASSERT_EQ(KeySafe_Create(empty, reinterpret_cast<const uint8_t *>("s"), 1, &safe), 0);
   char *text;
   size_t len;
   ASSERT_EQ(KeySafe_Export(safe, &text, &len), 0);
   EXPECT_STREQ(text, "pelqar:key/list/()");
   KeySafe *imported;
   ASSERT_EQ(KeySafe_Import(text, len, &imported), 0);
   EXPECT_EQ(KeySafe_Unlock(nullptr, imported, empty), KEYSAFE_ERROR_EMPTY);
   KeySafe_Destroy(imported);
   free(text);

   CryptoKey *key = NewKey();
   KeySafeUserRing *ring = RingOf(key);
   ASSERT_EQ(KeySafe_AddRing(safe, ring), 0);
   ASSERT_EQ(KeySafe_Export(safe, &text, &len), 0);
   ASSERT_EQ(KeySafe_Import(text, len, &imported), 0);
   EXPECT_EQ(KeySafe_AddRing(imported, ring), KEYSAFE_ERROR_LOCKED);
   EXPECT_EQ(KeySafe_Unlock(nullptr, imported, nullptr), KEYSAFE_ERROR_NEED_KEY);
   KeySafe *clone;
   ASSERT_EQ(KeySafe_Clone(imported, &clone), 0);
   EXPECT_EQ(KeySafe_Unlock(nullptr, clone, ring), 0);
   EXPECT_EQ(Contents(clone), "s");
   KeySafe_Destroy(clone);
   KeySafe_Destroy(imported);
   free(text);
   EXPECT_EQ(KeySafe_Import("not a url", 9, &imported), KEYSAFE_ERROR_LOCATOR);

   EXPECT_STREQ(KeySafeError_ToString(3), "Required key was not supplied");
   EXPECT_STREQ(KeySafeError_ToMsgString(6),
                "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe");
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring);
   KeySafeUserRing_Destroy(empty);
   CryptoKey_Release(key);
}

bool
AnswerPassword(KeyLocatorState *, void *data, const KeyLocatorIndirect *, uint8_t **answer,
               size_t *length)
{
   const char *pw = static_cast<const char *>(data);
   *answer = reinterpret_cast<uint8_t *>(strdup(pw));
   *length = strlen(pw);
   return true;
}

TEST(KeySafe, PhrasePairsOpenFromKeptPasswordOrState)
{
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "hunter2", "AES-128"), 0);
   CryptoKey *dataKey = nullptr;
   KeySafe *safe;
   char *text;
   size_t len;
   ASSERT_EQ(KeySafe_CreateWithKey(ring, &dataKey, &safe, &text, &len), 0);
   ASSERT_NE(dataKey, nullptr);
   EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(dataKey)), "AES-128");

   /* The ring it was made with: the kept password opens the phrase pair. */
   KeySafe *opened;
   CryptoKey *found;
   ASSERT_EQ(KeySafe_ImportAndUnlock(nullptr, text, len, ring, &opened, &found), 0);
   const uint8_t *a, *b;
   size_t al, bl;
   CryptoKey_GetBytes(found, &a, &al);
   CryptoKey_GetBytes(dataKey, &b, &bl);
   ASSERT_EQ(al, bl);
   EXPECT_EQ(memcmp(a, b, al), 0);
   CryptoKey_Release(found);
   KeySafe_Destroy(opened);

   /* No ring: a state whose callback knows the password; a wrong one fails. */
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(AnswerPassword, const_cast<char *>("hunter2"), &state));
   EXPECT_EQ(KeySafe_ImportAndUnlock(state, text, len, nullptr, nullptr, &found), 0);
   CryptoKey_Release(found);
   KeyLocatorState *wrong;
   ASSERT_TRUE(KeyLocator_AllocState(AnswerPassword, const_cast<char *>("hunter3"), &wrong));
   EXPECT_EQ(KeySafe_ImportAndUnlock(wrong, text, len, nullptr, nullptr, &found),
             KEYSAFE_ERROR_NEED_KEY);
   EXPECT_EQ(found, nullptr);

   /* A ring of two ciphers cannot choose the cipher of a new data key. */
   CryptoKey *k256 = NewKey("AES-256");
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, k256), 0);
   CryptoKey *none = nullptr;
   EXPECT_EQ(KeySafe_CreateWithKey(ring, &none, nullptr, nullptr, nullptr), KEYSAFE_ERROR_CRYPTO);
   EXPECT_EQ(none, nullptr);

   CryptoKey_Release(k256);
   KeyLocator_FreeState(wrong);
   KeyLocator_FreeState(state);
   free(text);
   KeySafe_Destroy(safe);
   CryptoKey_Release(dataKey);
   KeySafeUserRing_Destroy(ring);
}

}  // namespace

namespace {

TEST(KeySafe, AStateLearnsThePasswordPartiesAPasswordOpens)
{
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "hunter2", "AES-128"), 0);
   CryptoKey *dataKey = nullptr;
   KeySafe *safe;
   char *text;
   size_t len;
   ASSERT_EQ(KeySafe_CreateWithKey(ring, &dataKey, &safe, &text, &len), 0);
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   KeyLocator_EnableCache(state);

   /* An unlock with the ring's password teaches the state nothing; a wrong password neither. */
   KeySafe *opened;
   ASSERT_EQ(KeySafe_ImportAndUnlock(state, text, len, ring, &opened, nullptr), 0);
   EXPECT_FALSE(KeySafe_LearnPassword(state, opened, "hunter3"));
   EXPECT_FALSE(KeySafe_LearnPassword(nullptr, opened, "hunter2"));
   KeySafe *locked;
   ASSERT_EQ(KeySafe_Import(text, len, &locked), 0);
   EXPECT_EQ(KeySafe_Unlock(state, locked, nullptr), KEYSAFE_ERROR_NEED_KEY);

   /* Learnt: the state alone opens the safe, with the same data key. */
   EXPECT_TRUE(KeySafe_LearnPassword(state, opened, "hunter2"));
   CryptoKey *found = nullptr;
   ASSERT_EQ(KeySafe_ImportAndUnlock(state, text, len, nullptr, nullptr, &found), 0);
   const uint8_t *a, *b;
   size_t al, bl;
   CryptoKey_GetBytes(found, &a, &al);
   CryptoKey_GetBytes(dataKey, &b, &bl);
   ASSERT_EQ(al, bl);
   EXPECT_EQ(memcmp(a, b, al), 0);

   CryptoKey_Release(found);
   KeySafe_Destroy(locked);
   KeySafe_Destroy(opened);
   KeyLocator_FreeState(state);
   free(text);
   KeySafe_Destroy(safe);
   CryptoKey_Release(dataKey);
   KeySafeUserRing_Destroy(ring);
}

TEST(KeySafeFile, PhraseCipherOfAnEncryptedDictionary)
{
   TempRoot root;
   std::string path = root.path("vm.cfg");
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "pw", "AES-256"), 0);
   Dictionary *d = Dictionary_Create();
   const char *v = "1";
   Dictionary_SetEntry(d, &v, DICT_STRING, "a");
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   Dictionary_Destroy(d);
   char *cipher;
   ASSERT_EQ(KeySafeFileGetPhraseCipher(path.c_str(), &cipher), 0);
   EXPECT_STREQ(cipher, "AES-256");
   free(cipher);
   ASSERT_TRUE(TestSupport_WriteFile(path, "a = \"1\"\n"));
   EXPECT_EQ(KeySafeFileGetPhraseCipher(path.c_str(), &cipher), KEYSAFE_ERROR_CRYPTO);
   EXPECT_EQ(KeySafeFileGetPhraseCipher(root.path("none").c_str(), &cipher),
             KEYSAFE_ERROR_CRYPTO);
   KeySafeUserRing_Destroy(ring);
}

}  // namespace
