/*
 * dictionaryCryptKeys_test.cpp --
 *
 *    An encrypted dictionary through real keys: written to a file, loaded
 *    locked, unlocked with a ring (not with a wrong one), written again
 *    with its clear part in place, and a tampered body refused.
 */
#include "dict/dictionaryInt.h"
#include "dict/dictionaryUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

// Every call generates a new key, so two rings made here have no key in common, which is what lets
// one of them serve as the wrong ring. The checks are EXPECT because the ASSERT macros only work
// in functions returning void. The caller destroys the ring.
KeySafeUserRing *
KeyRing()
{
   const CryptoCipher *aes;
   CryptoKey *key;
   KeySafeUserRing *ring;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   EXPECT_EQ(CryptoKey_Generate(aes, &key), 0);
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
   // Gives up only this function's hold on the key: the ring must still unlock with it long after
   // this returns.
   CryptoKey_Release(key);
   return ring;
}

// The default is null, so falling back to it could not match any text the tests expect. Pass
// DICT_FLAG_PLAIN for an entry that was set with it.
const char *
Text(Dictionary *d, const char *name, int flags = 0)
{
   const char *def = nullptr;
   return *static_cast<char **>(Dictionary_GetEntryValue(d, &def, DICT_STRING | flags, name));
}

TEST(DictCryptKeys, WrittenLockedAndUnlockedAgain)
{
   TempRoot root;
   Msg_Reset(false);
   std::string path = root.path("vm.cfg");
   KeySafeUserRing *ring = KeyRing();
   KeySafeUserRing *wrong = KeyRing();

   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "# top comment\n", 0, false));
   const char *shown = "Shown";
   Dictionary_SetEntry(d, &shown, DICT_STRING | DICT_FLAG_PLAIN, "displayName");
   const char *mem = "4096";
   // Set without DICT_FLAG_PLAIN, unlike displayName, so once the dictionary has keys this value
   // must reach the disk only in encrypted form.
   Dictionary_SetEntry(d, &mem, DICT_STRING, "memsize");
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   Dictionary_Destroy(d);

   std::string onDisk = TestSupport_ReadFile(path);
   EXPECT_EQ(onDisk.find("4096"), std::string::npos) << onDisk;
   // A search backwards from position 0 can match only at the very start, so this checks that the
   // comment is still the first thing in the file.
   EXPECT_EQ(onDisk.rfind("# top comment", 0), 0u) << onDisk;
   EXPECT_NE(onDisk.find("displayName"), std::string::npos);
   EXPECT_NE(onDisk.find("encryption.keySafe = \"pelqar:key/list/("), std::string::npos);

   Dictionary *locked = Dictionary_Create();
   // Loading needs no keys: the encrypted part simply arrives as an ordinary entry, and its
   // presence marks the dictionary as locked.
   ASSERT_TRUE(Dictionary_Load(locked, path.c_str(), 0));
   EXPECT_TRUE(Dictionary_HasEntry(locked, "encryption.data"));
   EXPECT_FALSE(Dictionary_Unlock(locked, nullptr, wrong, 0));
   EXPECT_TRUE(Dictionary_HasEntry(locked, "encryption.data"));
   // Uses the same dictionary that just refused the wrong ring, so a failed unlock must not use up
   // or damage the encrypted entry.
   ASSERT_TRUE(Dictionary_Unlock(locked, nullptr, ring, 0));
   EXPECT_FALSE(Dictionary_HasEntry(locked, "encryption.data"));
   EXPECT_STREQ(Text(locked, "memsize"), "4096");
   EXPECT_STREQ(Text(locked, "displayName", DICT_FLAG_PLAIN), "Shown");

   /* Written again and read back: the same contents under the same keys. */
   const char *more = "yes";
   Dictionary_SetEntry(locked, &more, DICT_STRING, "added");
   // There is no second Dictionary_Rekey: the unlocked dictionary has to encrypt with the keys it
   // was opened with, or the same ring would not open the result below.
   ASSERT_TRUE(Dictionary_Write(locked, path.c_str()));
   Dictionary_Destroy(locked);
   Dictionary *again = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(again, path.c_str(), nullptr, ring, 0));
   EXPECT_STREQ(Text(again, "memsize"), "4096");
   EXPECT_STREQ(Text(again, "added"), "yes");
   Dictionary_Destroy(again);

   /* A body changed on disk fails its MAC and stays locked. */
   std::string tampered = TestSupport_ReadFile(path);
   size_t at = tampered.find("encryption.data = \"");
   ASSERT_NE(at, std::string::npos);
   // Steps past the opening quote and ten characters into the value, so the line still parses and
   // only the encrypted text differs.
   at += strlen("encryption.data = \"") + 10;
   // Picks whichever letter is not already there; writing a fixed 'A' would change nothing when
   // the file happened to hold one.
   tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
   ASSERT_TRUE(TestSupport_WriteFile(path, tampered));
   Dictionary *bad = Dictionary_Create();
   // The load still succeeds, since the body is checked only when it is unlocked.
   ASSERT_TRUE(Dictionary_Load(bad, path.c_str(), 0));
   EXPECT_FALSE(Dictionary_Unlock(bad, nullptr, ring, 0));
   EXPECT_TRUE(Dictionary_HasEntry(bad, "encryption.keySafe"));
   Dictionary_Destroy(bad);

   KeySafeUserRing_Destroy(wrong);
   KeySafeUserRing_Destroy(ring);
   Msg_Reset(false);
}

TEST(DictCryptKeys, DroppedKeysLeaveTheEntriesUntilTheFileIsUnlockedAgain)
{
   TempRoot root;
   Msg_Reset(false);
   std::string path = root.path("vm.cfg");
   KeySafeUserRing *ring = KeyRing();
   Dictionary *d = Dictionary_Create();
   const char *mem = "4096";
   Dictionary_SetEntry(d, &mem, DICT_STRING, "memsize");
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   ASSERT_NE(Dictionary_GetKeySafe(d), nullptr);

   // Drops the key safe but not the decrypted entries, so memsize stays readable from memory.
   Dict_DropCachedKeys(d);
   EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
   EXPECT_STREQ(Text(d, "memsize"), "4096");
   Dict_DropCachedKeys(d);   /* nothing left to drop */

   // Reloads into the same dictionary rather than a new one, showing that the ring and the file
   // are enough to bring the key safe back after a drop.
   ASSERT_TRUE(Dictionary_LoadAndUnlock(d, path.c_str(), nullptr, ring, 0));
   EXPECT_NE(Dictionary_GetKeySafe(d), nullptr);
   EXPECT_STREQ(Text(d, "memsize"), "4096");
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(ring);
}

}  // namespace
