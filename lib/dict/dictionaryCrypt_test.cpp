/*
 * dictionaryCrypt_test.cpp --
 *
 *    Tests of encrypted dictionaries as far as this build has them: a
 *    locked file keeps its encrypted part through every operation, an
 *    unlock without keys or without the encrypted data fails and changes
 *    nothing, re-keying a locked dictionary is refused, and a decrypted
 *    body wins over clear entries of the same names.
 */
#include "dict/dictionaryInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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
   /* A key-safe user ring this build cannot open; only its presence matters. */
   KeySafeUserRing *ring_ = reinterpret_cast<KeySafeUserRing *>(&ringStorage_);
   long ringStorage_ = 0;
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
   /* With a ring this build still cannot open the key safe: locked as before. */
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

   /* A clear dictionary: NULL keeps it clear; a ring this build cannot use fails. */
   Dictionary *clear = Dictionary_Create();
   EXPECT_TRUE(Dictionary_Rekey(clear, nullptr));
   EXPECT_FALSE(Dictionary_Rekey(clear, ring_));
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
