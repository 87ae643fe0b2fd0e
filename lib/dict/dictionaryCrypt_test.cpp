/*
 * dictionaryCrypt_test.cpp --
 *
 *    Tests of locked encrypted dictionaries: a locked file keeps its
 *    encrypted part through every operation, an unlock without the right
 *    keys or without the encrypted data fails and changes nothing,
 *    re-keying a locked dictionary is refused, and a decrypted body wins
 *    over clear entries of the same names. The round trip through real
 *    keys is in dictionaryCryptKeys_test.cpp.
 */
#include "dict/dictionaryInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

const char LOCKED[] =
   "# an encrypted machine\n"
   ".encoding = \"UTF-8\"\n"
   "displayName = \"Secret VM\"\n"
   "encryption.keySafe = \"pelqar:key/safe/pair/x\"\n"
   "encryption.data = \"QUJDRA==\"\n";

class DictCryptTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(false);
      dict_ = Dictionary_Create();
   }
   void TearDown() override
   {
      Dictionary_Destroy(dict_);
      Msg_Reset(false);
   }

   std::string Write()
   {
      char *buf;
      size_t len;
      EXPECT_TRUE(Dictionary_WriteToBuffer(dict_, true, &buf, &len));
      std::string out(buf != nullptr ? buf : "");
      free(buf);
      return out;
   }

   Dictionary *dict_ = nullptr;
   /* A ring holding a key that opens none of the safes of these texts. */
   KeySafeUserRing *ring_ = MakeRing();

   static KeySafeUserRing *MakeRing()
   {
      KeySafeUserRing *ring = nullptr;
      const CryptoCipher *aes;
      CryptoKey *key = nullptr;
      if (KeySafeUserRing_Create(&ring) == 0 && CryptoCipher_FromString("AES-128", &aes) == 0 &&
          CryptoKey_Generate(aes, &key) == 0) {
         KeySafeUserRing_AddKey(ring, key);
      }
      CryptoKey_Release(key);
      return ring;
   }
   ~DictCryptTest() override { KeySafeUserRing_Destroy(ring_); }
};

TEST_F(DictCryptTest, LockedFileRoundTripsWithItsEncryptedPart)
{
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, LOCKED, 0, false));
   EXPECT_EQ(Write(), LOCKED);
}

TEST_F(DictCryptTest, UnlockWithoutKeysFailsAndKeepsTheEntries)
{
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, LOCKED, 0, false));
   EXPECT_FALSE(Dictionary_Unlock(dict_, nullptr, nullptr, 0));
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "encryption.keySafe"));
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "encryption.data"));
   /* A ring that does not open the key safe: locked as before. */
   EXPECT_FALSE(Dictionary_Unlock(dict_, nullptr, ring_, 0));
   EXPECT_EQ(Write(), LOCKED);

   Dictionary *clear = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(clear, "a = 1\n", 0, false));
   EXPECT_TRUE(Dictionary_Unlock(clear, nullptr, nullptr, 0));
   Dictionary_Destroy(clear);
}

TEST_F(DictCryptTest, KeySafeWithoutDataDoesNotUnlock)
{
   const char *text = ".encoding = \"UTF-8\"\nencryption.keySafe = \"pelqar:key/safe/pair/x\"\n"
                      "plain = 1\n";
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, text, 0, false));
   EXPECT_FALSE(Dictionary_Unlock(dict_, nullptr, ring_, 0));
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "encryption.keySafe"));
   EXPECT_EQ(Write(), text);
}

TEST_F(DictCryptTest, RekeyOfALockedDictionaryFailsAndKeepsItsEncryptedPart)
{
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, LOCKED, 0, false));
   EXPECT_FALSE(Dictionary_Rekey(dict_, nullptr));
   EXPECT_FALSE(Dictionary_Rekey(dict_, ring_));
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "encryption.keySafe"));
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "encryption.data"));
   EXPECT_EQ(Write(), LOCKED);

   /* A clear dictionary: NULL keeps it clear. */
   Dictionary *clear = Dictionary_Create();
   EXPECT_TRUE(Dictionary_Rekey(clear, nullptr));
   Dictionary_Destroy(clear);
}

TEST_F(DictCryptTest, DecryptedEntriesWinOverClearOnes)
{
   /* What Dictionary_Unlock leaves before it reads the body: the clear entries, plain. */
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      dict_, ".encoding = \"UTF-8\"\ndisplayName = \"shown\"\nmemsize = \"1\"\n", 0, false));
   for (DictionaryEntry *e = dict_->entryHead; e != nullptr; e = e->next) {
      e->plain = true;
   }
   const char body[] = "memsize = \"4096\"\n# inside\nguestOS = \"other\"\nguestOS = \"twice\"\n";
   DictionaryParseDecryptedBody(dict_, body, strlen(body), 0);

   const char *def = nullptr;
   char **memsize = static_cast<char **>(
      Dictionary_GetEntryValue(dict_, &def, DICT_STRING | DICT_FLAG_PLAIN, "memsize"));
   EXPECT_STREQ(*memsize, "4096");
   EXPECT_FALSE(DictionaryFind(dict_, "memsize")->plain);
   char **guest = static_cast<char **>(
      Dictionary_GetEntryValue(dict_, &def, DICT_STRING | DICT_FLAG_PLAIN, "guestOS"));
   EXPECT_STREQ(*guest, "other");
   char **shown = static_cast<char **>(
      Dictionary_GetEntryValue(dict_, &def, DICT_STRING | DICT_FLAG_PLAIN, "displayName"));
   EXPECT_STREQ(*shown, "shown");
   EXPECT_EQ(Dictionary_GetCount(dict_), 3);
   /* A name defined twice inside the body is still reported. */
   const char *pending = Msg_GetMessagesAndReset();
   ASSERT_NE(pending, nullptr);
   EXPECT_NE(strstr(pending, "Variable \"guestOS\" is already defined."), nullptr) << pending;
}

}  // namespace
