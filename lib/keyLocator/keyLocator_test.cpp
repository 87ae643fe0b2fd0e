/*
 * keyLocator_test.cpp --
 *
 *    Tests of key locators: texts of trees of every type round-trip byte
 *    for byte, the reader's edge cases, the cache (eviction, collisions,
 *    export and import), and following locators through callbacks,
 *    including a chain of locators that never ends.
 */
#include "keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"

namespace {

CryptoKey *
NewAesKey()
{
   const CryptoCipher *aes;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   EXPECT_EQ(CryptoKey_Generate(aes, &key), 0);
   return key;
}

std::string
Export(const KeyLocator *l)
{
   char *text = nullptr;
   EXPECT_EQ(KeyLocator_Export(l, &text), KEYLOCATOR_SUCCESS);
   std::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

KeyLocator *
Indirect(KeyLocatorType type, const KeyLocatorIndirect &f)
{
   KeyLocator *l;
   EXPECT_EQ(KeyLocator_Create(type, &l), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocator_SetIndirect(l, &f), KEYLOCATOR_SUCCESS);
   return l;
}

/* One tree per case; built fresh for each round trip. */
KeyLocator *
BuildTree(int which, CryptoKey *key)
{
   KeyLocator *l = nullptr;
   KeyLocatorIndirect f = {};
   switch (which) {
   case 0:
      KeyLocator_CreateNull(&l);
      return l;
   case 1:
      KeyLocator_FromKey(key, &l);
      return l;
   case 2:
      KeyLocator_CreatePhrase("AES-128", &l);
      return l;
   case 3:
      f.identifier = "ldap-id";
      f.ldapFirst = "ldap://host/o=x";
      f.ldapSecond = nullptr;
      f.ldapNumber = -42;
      f.ldapFlag = true;
      f.ldapThird = "cn=key,ou=vm";
      return Indirect(KEYLOCATOR_TYPE_LDAP, f);
   case 4:
      f.identifier = "scr";
      f.scriptFirst = "C:\\bin\\get key.cmd";
      f.scriptData = "arg=1:2";
      return Indirect(KEYLOCATOR_TYPE_SCRIPT, f);
   case 5:
      KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &l);
      return l;
   case 6: {
      KeyLocator_CreateList(&l);
      KeyLocator *a;
      KeyLocator_CreateNull(&a);
      KeyLocator_AppendToList(l, a);
      KeyLocator *inner;
      KeyLocator_CreateList(&inner);
      KeyLocator_AppendToList(l, inner);
      KeyLocator *r;
      KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &r);
      KeyLocator_AppendToList(l, r);
      return l;
   }
   default: {
      KeyLocator *child;
      KeyLocator_CreatePhrase("AES-128", &child);
      const char secret[] = "type=key:cipher=AES-128:key=abc";
      EXPECT_EQ(KeyLocator_CreatePair(child, key, reinterpret_cast<const uint8_t *>(secret),
                                      strlen(secret), &l),
                KEYLOCATOR_SUCCESS);
      KeyLocator_Destroy(child);
      KeyLocator *list;
      KeyLocator_CreateList(&list);
      KeyLocator_AppendToList(list, l);
      return list;
   }
   }
}

TEST(KeyLocatorText, TreesOfEveryTypeRoundTrip)
{
   CryptoKey *key = NewAesKey();
   const char *prefixes[] = {"pelqar:key/null/", "pelqar:key/rawkey/", "pelqar:key/phrase/",
                             "pelqar:key/ldap/", "pelqar:key/script/", "pelqar:key/role/",
                             "pelqar:key/list/(", "pelqar:key/list/(pair/(phrase/"};
   for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      KeyLocator *tree = BuildTree(i, key);
      ASSERT_NE(tree, nullptr);
      std::string text = Export(tree);
      EXPECT_EQ(text.rfind(prefixes[i], 0), 0u) << text;
      KeyLocator *back;
      ASSERT_EQ(KeyLocator_Import(text.c_str(), &back), KEYLOCATOR_SUCCESS) << text;
      EXPECT_EQ(KeyLocator_GetType(back), KeyLocator_GetType(tree));
      if (i != 1) {
         /* A raw key is re-wrapped with a fresh salt; every other text is stable. */
         EXPECT_EQ(Export(back), text);
      }
      KeyLocator *clone;
      ASSERT_EQ(KeyLocator_Clone(back, &clone), KEYLOCATOR_SUCCESS);
      if (i != 1) {
         EXPECT_EQ(Export(clone), text);
      }
      KeyLocator_Destroy(clone);
      KeyLocator_Destroy(back);
      KeyLocator_Destroy(tree);
   }
   CryptoKey_Release(key);
}

TEST(KeyLocatorText, ExactTextsOfSimpleLocators)
{
   KeyLocator *l;
   KeyLocator_CreateNull(&l);
   EXPECT_EQ(Export(l), "pelqar:key/null/%3cPELQAR%2dEMPTYSTRING%3e");
   KeyLocator_Destroy(l);
   KeyLocator_CreateList(&l);
   EXPECT_EQ(Export(l), "pelqar:key/list/()");
   KeyLocator *back;
   ASSERT_EQ(KeyLocator_Import("pelqar:key/list/()", &back), KEYLOCATOR_SUCCESS);
   EXPECT_TRUE(KeyLocator_IsEmptyList(back));
   KeyLocator_Destroy(back);
   KeyLocator_Destroy(l);

   KeyLocatorIndirect f = {};
   f.identifier = "id";
   f.scriptFirst = "s";
   f.scriptData = "d";
   l = Indirect(KEYLOCATOR_TYPE_SCRIPT, f);
   EXPECT_EQ(Export(l), "pelqar:key/script/id/s/d%00");
   ASSERT_EQ(KeyLocator_Import("pelqar:key/script/id/s/d%00", &back), KEYLOCATOR_SUCCESS);
   KeyLocatorIndirect g;
   ASSERT_TRUE(KeyLocator_GetIndirect(back, &g));
   EXPECT_EQ(g.scriptDataLength, 2u);   /* one more than the text's length */
   KeyLocator_Destroy(back);
   KeyLocator_Destroy(l);

   f = {};
   f.identifier = "p";
   f.phraseParams = "a=b:c";
   l = Indirect(KEYLOCATOR_TYPE_PHRASE, f);
   EXPECT_EQ(Export(l), "pelqar:key/phrase/p/a%3db%3ac");
   KeyLocator_Destroy(l);
}

TEST(KeyLocatorText, ReaderEdgeCases)
{
   struct Case {
      const char *text;
      KeyLocatorError expected;
   } cases[] = {
      {"PELQAR:KEY/NuLL/%3cpelqar%2demptystring%3e", KEYLOCATOR_SUCCESS},
      {"pelqar:key/null/<PELQAR-EMPTYSTRING>", KEYLOCATOR_SUCCESS},
      {"pelqar:key/null/x", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/null/", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/ROLE/abc/SERVER", KEYLOCATOR_SUCCESS},
      {"pelqar:key/role/<PELQAR-NULL>/server", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/role/abc/king", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/role//server", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/list/(null/<PELQAR-EMPTYSTRING>", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/list/(null/<PELQAR-EMPTYSTRING>)", KEYLOCATOR_SUCCESS},
      {"pelqar:key/list/()x", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/list/()/ignored", KEYLOCATOR_SUCCESS},
      {"pelqar:key/ldap/i/a/b/1/MAYBE/c", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/ldap/i/<PELQAR-NULL>/b/7/false/c", KEYLOCATOR_SUCCESS},
      {"pelqar:key/phrase/i/%4", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/phrase/i/%zz", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/rawkey/garbage", KEYLOCATOR_ERROR_CRYPTO},
      {"pelqar:key/list/(pair/(null/x,NO%2dSUCH,QUJD))", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/list/(pair/(null/<PELQAR-EMPTYSTRING>,NO%2dSUCH,QUJD))",
       KEYLOCATOR_ERROR_CRYPTO},
      {"pelqar:lock/null/<PELQAR-EMPTYSTRING>", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"pelqar:key/bogus/x", KEYLOCATOR_ERROR_BAD_LOCATOR},
      {"", KEYLOCATOR_ERROR_BAD_LOCATOR},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      KeyLocator *l = nullptr;
      EXPECT_EQ(KeyLocator_Import(c.text, &l), c.expected);
      EXPECT_EQ(l == nullptr, c.expected != KEYLOCATOR_SUCCESS);
      KeyLocator_Destroy(l);
   }
   KeyLocator *l;
   ASSERT_EQ(KeyLocator_Import("pelqar:key/ldap/i/<PELQAR-NULL>/b/7/false/c", &l), 0);
   KeyLocatorIndirect f;
   ASSERT_TRUE(KeyLocator_GetIndirect(l, &f));
   EXPECT_EQ(f.ldapFirst, nullptr);
   EXPECT_STREQ(f.ldapSecond, "b");
   EXPECT_EQ(f.ldapNumber, 7);
   EXPECT_FALSE(f.ldapFlag);
   KeyLocator_Destroy(l);
}

TEST(KeyLocatorCache, EvictsTheOldestAndRefusesCollisions)
{
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   CryptoKey *key = NewAesKey();
   EXPECT_EQ(KeyLocatorCacheAdd(state, true, "a", key), KEYLOCATOR_ERROR_CACHE_NOT_ENABLED);
   char *text;
   size_t len;
   EXPECT_EQ(KeyLocator_ExportCache(state, &text, &len), KEYLOCATOR_ERROR_CACHE_NOT_ENABLED);
   KeyLocator_EnableCache(state);
   for (int i = 0; i < 51; i++) {
      EXPECT_EQ(KeyLocatorCacheAdd(state, true, ("id" + std::to_string(i)).c_str(), key), 0);
   }
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, "id0"), nullptr);
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, "ID1"), key);
   EXPECT_EQ(KeyLocatorCacheAdd(state, true, "Id50", key), KEYLOCATOR_ERROR_CACHE_COLLISION);

   ASSERT_EQ(KeyLocator_ExportCache(state, &text, &len), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(len, strlen(text) + 1);
   KeyLocatorState *other;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &other));
   KeyLocator_EnableCache(other);
   ASSERT_EQ(KeyLocator_ImportCache(other, text, len), KEYLOCATOR_SUCCESS);
   CryptoKey *found = KeyLocatorCacheLookup(other, true, "id25");
   ASSERT_NE(found, nullptr);
   const uint8_t *a, *b;
   size_t al, bl;
   CryptoKey_GetBytes(found, &a, &al);
   CryptoKey_GetBytes(key, &b, &bl);
   ASSERT_EQ(al, bl);
   EXPECT_EQ(memcmp(a, b, al), 0);
   Util_ZeroFreeString(text);

   /* "size" 51 is refused and leaves the cache empty. */
   EXPECT_EQ(KeyLocator_ImportCache(other, "size=51", 8), KEYLOCATOR_ERROR_BAD_CACHE);
   EXPECT_EQ(KeyLocatorCacheLookup(other, true, "id25"), nullptr);
   EXPECT_EQ(KeyLocator_ImportCache(other, "nosize=1", 9), KEYLOCATOR_ERROR_CRYPTO);

   KeyLocator_ClearCache(state);
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, "id1"), nullptr);
   KeyLocator_FreeState(other);
   KeyLocator_FreeState(state);
   CryptoKey_Release(key);
}

TEST(KeyLocatorCache, AJoinAddsKeysAndKeepsTheRingsOwn)
{
   KeyLocatorState *from, *to;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &from));
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &to));
   CryptoKey *a = NewAesKey(), *b = NewAesKey(), *mine = NewAesKey();
   /* Neither keeps a cache yet: nothing to hand over, nowhere to put it. */
   EXPECT_EQ(KeyLocator_JoinCache(from, to), KEYLOCATOR_SUCCESS);
   KeyLocator_EnableCache(from);
   ASSERT_EQ(KeyLocatorCacheAdd(from, true, "a", a), 0);
   ASSERT_EQ(KeyLocatorCacheAdd(from, true, "shared", b), 0);
   EXPECT_EQ(KeyLocator_JoinCache(from, to), KEYLOCATOR_ERROR_CACHE_NOT_ENABLED);
   KeyLocator_EnableCache(to);
   ASSERT_EQ(KeyLocatorCacheAdd(to, true, "mine", mine), 0);
   ASSERT_EQ(KeyLocatorCacheAdd(to, true, "SHARED", mine), 0);

   EXPECT_EQ(KeyLocator_JoinCache(from, to), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocatorCacheLookup(to, true, "a"), a);
   EXPECT_EQ(KeyLocatorCacheLookup(to, true, "mine"), mine);
   EXPECT_EQ(KeyLocatorCacheLookup(to, true, "shared"), mine);   /* to's key wins */
   EXPECT_EQ(KeyLocatorCacheLookup(from, true, "shared"), b);    /* from unchanged */
   /* Joining again, or a state with itself, changes nothing. */
   EXPECT_EQ(KeyLocator_JoinCache(from, to), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocator_JoinCache(to, to), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocator_JoinCache(nullptr, to), KEYLOCATOR_SUCCESS);
   char *text;
   size_t len;
   ASSERT_EQ(KeyLocator_ExportCache(to, &text, &len), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(strncmp(text, "size=3:", 7), 0) << text;
   Util_ZeroFreeString(text);

   /* The joined keys outlive the state they came from. */
   KeyLocator_FreeState(from);
   CryptoKey_Release(a);
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetBytes(KeyLocatorCacheLookup(to, true, "a"), &bytes, &length);
   EXPECT_GT(length, 0u);
   KeyLocator_FreeState(to);
   CryptoKey_Release(b);
   CryptoKey_Release(mine);
}

struct Answer {
   std::string text;
   bool ok = true;
   int calls = 0;
};

bool
AnswerCallback(KeyLocatorState *, void *data, const KeyLocatorIndirect *, uint8_t **answer,
               size_t *length)
{
   Answer *a = static_cast<Answer *>(data);
   a->calls++;
   *answer = static_cast<uint8_t *>(malloc(a->text.size() + 1));
   memcpy(*answer, a->text.c_str(), a->text.size() + 1);
   *length = a->text.size();
   return a->ok;
}

TEST(KeyLocatorFollow, PhrasesRolesAndTheirFailures)
{
   KeyLocator *phrase;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase), KEYLOCATOR_SUCCESS);
   CryptoKey *key;
   EXPECT_EQ(KeyLocator_Follow(nullptr, phrase, false, nullptr, nullptr, &key),
             KEYLOCATOR_ERROR_NULL_CALLBACK);
   Answer pw{"secret"};
   pw.ok = false;
   EXPECT_EQ(KeyLocator_Follow(nullptr, phrase, false, AnswerCallback, &pw, &key),
             KEYLOCATOR_ERROR_UNKNOWN);
   pw.ok = true;
   CryptoKey *k1, *k2;
   ASSERT_EQ(KeyLocator_Follow(nullptr, phrase, false, AnswerCallback, &pw, &k1), 0);
   ASSERT_EQ(KeyLocator_Follow(nullptr, phrase, false, AnswerCallback, &pw, &k2), 0);
   const uint8_t *a, *b;
   size_t al, bl;
   CryptoKey_GetBytes(k1, &a, &al);
   CryptoKey_GetBytes(k2, &b, &bl);
   ASSERT_EQ(al, 16u);
   EXPECT_EQ(memcmp(a, b, al), 0);
   char *cipher;
   ASSERT_EQ(KeyLocatorPhraseGetCipher(phrase, &cipher), 0);
   EXPECT_STREQ(cipher, "AES-128");
   free(cipher);

   /* A state's cache answers the second time without the callback. */
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(AnswerCallback, &pw, &state));
   KeyLocator_EnableCache(state);
   pw.calls = 0;
   CryptoKey *k3, *k4;
   ASSERT_EQ(KeyLocator_Follow(state, phrase, true, nullptr, nullptr, &k3), 0);
   ASSERT_EQ(KeyLocator_Follow(state, phrase, true, nullptr, nullptr, &k4), 0);
   EXPECT_EQ(pw.calls, 1);
   EXPECT_EQ(k3, k4);

   /* A role resolved to a rawkey URL. */
   KeyLocator *raw;
   ASSERT_EQ(KeyLocator_FromKey(k1, &raw), 0);
   KeyLocator *role;
   ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &role), 0);
   Answer url{Export(raw)};
   CryptoKey *k5;
   ASSERT_EQ(KeyLocator_Follow(nullptr, role, false, AnswerCallback, &url, &k5), 0);
   CryptoKey_GetBytes(k5, &b, &bl);
   EXPECT_EQ(memcmp(a, b, al), 0);
   Answer empty{""};
   EXPECT_EQ(KeyLocator_Follow(nullptr, role, false, AnswerCallback, &empty, &key),
             KEYLOCATOR_ERROR_BAD_LOCATOR);
   KeyLocator *nullLoc;
   KeyLocator_CreateNull(&nullLoc);
   EXPECT_EQ(KeyLocator_Follow(nullptr, nullLoc, false, AnswerCallback, &url, &key),
             KEYLOCATOR_ERROR_WRONG_TYPE);
   EXPECT_EQ(KeyLocator_GetKey(role, &key), KEYLOCATOR_ERROR_WRONG_TYPE);

   for (CryptoKey *k : {k1, k2, k3, k4, k5}) {
      CryptoKey_Release(k);
   }
   KeyLocator_Destroy(nullLoc);
   KeyLocator_Destroy(role);
   KeyLocator_Destroy(raw);
   KeyLocator_FreeState(state);
   KeyLocator_Destroy(phrase);
}

TEST(KeyLocatorFollow, AChainThatNeverEndsFailsAfterBoundedSteps)
{
   /* A role that resolves to itself, forever. */
   KeyLocator *role;
   ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &role), 0);
   Answer self{Export(role)};
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   EXPECT_EQ(KeyLocator_Follow(nullptr, role, false, AnswerCallback, &self, &key),
             KEYLOCATOR_ERROR_BAD_LOCATOR);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(self.calls, KEYLOCATOR_MAX_FOLLOW_STEPS);
   KeyLocator_Destroy(role);
}

TEST(KeyLocatorPair, DecryptsOnlyWithItsKey)
{
   CryptoKey *key = NewAesKey();
   CryptoKey *wrong = NewAesKey();
   KeyLocator *child;
   KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &child);
   const char secret[] = "the secret";
   KeyLocator *pair;
   ASSERT_EQ(KeyLocator_CreatePair(child, key, reinterpret_cast<const uint8_t *>(secret),
                                   strlen(secret), &pair),
             0);
   uint8_t *data;
   size_t len;
   EXPECT_EQ(KeyLocatorPairDecrypt(nullptr, pair, wrong, false, &data, &len),
             KEYLOCATOR_ERROR_CRYPTO);
   EXPECT_EQ(data, nullptr);
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   KeyLocator_EnableCache(state);
   ASSERT_EQ(KeyLocatorPairDecrypt(state, pair, key, true, &data, &len), 0);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), secret);
   EXPECT_EQ(data[len], 0);
   KeyLocatorIndirect f;
   KeyLocator_GetIndirect(child, &f);
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, f.identifier), key);
   Mem_WipeFree(data, len + 1);
   EXPECT_STREQ(KeyLocatorError_ToString(12), "NULL callback prevents locator follow.");
   EXPECT_STREQ(KeyLocatorError_ToString(99), "Unrecognized key locator error.");
   KeyLocator_FreeState(state);
   KeyLocator_Destroy(pair);
   KeyLocator_Destroy(child);
   CryptoKey_Release(key);
   CryptoKey_Release(wrong);
}

}  // namespace
