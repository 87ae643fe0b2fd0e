/*
 * dictionaryUtil_test.cpp --
 *
 *    Tests of the printf-keyed accessors and utilities: formatted names,
 *    plain and normal getters on an unlocked encrypted dictionary, the
 *    enumeration getter's messages, derived file names, value texts,
 *    prefix operations, copying keys, and the log's masking of secret
 *    names in every dictionary.
 */
#include "dict/dictionaryUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

// Messages captured by RecordPost, each as one string of severity, identifier and text with a
// space between. The list outlives a test, so SetUp empties it; a test that expects several
// messages in turn clears it between steps, so that posted[0] is the newest.
std::vector<std::string> posted;

void
RecordPost(int severity, const char *msgId, const char *text)
{
   posted.push_back(std::to_string(severity) + " " + msgId + " " + text);
}

class DictUtilTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Pending messages and captured posts are both dropped first, so that nothing from an
      // earlier test is counted in this one.
      Msg_Reset(false);
      Msg_GetHandlers(&saved_);
      // The callbacks in force are copied and only post is replaced, so the other callbacks go on
      // working as before.
      MsgCallback cb = saved_;
      cb.post = RecordPost;
      Msg_SetHandlers(&cb);
      posted.clear();
      dict_ = Dictionary_Create();
   }
   void TearDown() override
   {
      // The dictionary goes while RecordPost is still installed, so that a message posted on the
      // way lands in the list; the earlier callbacks come back after that.
      Dictionary_Destroy(dict_);
      Msg_SetHandlers(&saved_);
      Msg_Reset(false);
   }

   /* An AES key in a ring of one. */
   static KeySafeUserRing *KeyRing(CryptoKey **keyOut = nullptr)
   {
      const CryptoCipher *aes;
      CryptoKey *key;
      KeySafeUserRing *ring;
      EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
      EXPECT_EQ(CryptoKey_Generate(aes, &key), 0);
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      if (keyOut != nullptr) {
         *keyOut = key;
      } else {
         // The ring is used after this release, so it must hold a reference of its own. A caller
         // that passes keyOut takes over the local reference and has to release it.
         CryptoKey_Release(key);
      }
      return ring;
   }

   // Asks for encryption, which takes effect once the dictionary holds a key safe. The writer ends
   // the text with a NUL, so the buffer can be read as a C string; a failed write leaves buf NULL,
   // and the result is then empty beside the recorded failure.
   std::string Write(Dictionary *d)
   {
      char *buf;
      size_t len;
      EXPECT_TRUE(Dictionary_WriteToBuffer(d, true, &buf, &len));
      std::string out(buf != nullptr ? buf : "");
      free(buf);
      return out;
   }

   MsgCallback saved_;
   Dictionary *dict_ = nullptr;
};

TEST_F(DictUtilTest, FormattedNamesSetAndGet)
{
   Dictionary_SetLongF(dict_, 5, "ethernet%d.pci", 0);
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "ethernet0.pci"));
   // The name is formatted alike for setting and getting, so both reach "ethernet0.pci"; the
   // default 7 differs from the stored 5 to show which one answered.
   EXPECT_EQ(Dictionary_GetLongF(dict_, 7, "ethernet%d.pci", 0), 5);
   Dictionary_SetBoolF(dict_, true, "usb.%s", "present");
   EXPECT_TRUE(Dictionary_GetBoolF(dict_, false, "usb.present"));
   // 1 << 40 does not fit in 32 bits, so a value cut on the way in or out would show.
   Dictionary_SetInt64F(dict_, INT64_C(1) << 40, "disk%d.size", 1);
   EXPECT_EQ(Dictionary_GetInt64F(dict_, 0, "disk1.size"), INT64_C(1) << 40);
   Dictionary_SetStringF(dict_, "x", "name%c", 'A');
   char *s = Dictionary_GetStringFmt(dict_, nullptr, "nameA");
   EXPECT_STREQ(s, "x");
   free(s);
   // The value is stored as text and converted by the typed read below: "12" becomes 12.
   Dictionary_SetF(dict_, "12", "raw");
   EXPECT_EQ(Dictionary_GetLongF(dict_, 0, "raw"), 12);
   Dictionary_UnsetF(dict_, "ethernet%d.pci", 0);
   EXPECT_FALSE(Dictionary_HasEntry(dict_, "ethernet0.pci"));
   /* An absent name gives the default and a default entry. */
   EXPECT_EQ(Dictionary_GetLongF(dict_, 9, "absent%d", 1), 9);
   // The default entry carries the formatted name, "absent1", not the format.
   EXPECT_TRUE(Dictionary_IsEntryDefault(dict_, "absent1"));
   char *n = Dictionary_GetStringPlainF(dict_, nullptr, "none");
   EXPECT_EQ(n, nullptr);
}

TEST_F(DictUtilTest, EnumGetterMatchesWithoutCaseAndPostsOtherwise)
{
   const char *allowed[] = {"TRUE", "FALSE", nullptr};
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "a = \"true\"\nb = \"maybe\"\nc = \"\"\n", 0,
                                         false));
   // The file's "true" matches, and what comes back is the list's spelling, "TRUE".
   char *v = Dictionary_GetEnumF(dict_, "FALSE", allowed, "a");
   EXPECT_STREQ(v, "TRUE");
   free(v);
   EXPECT_TRUE(posted.empty());
   v = Dictionary_GetEnumF(dict_, "FALSE", allowed, "b");
   EXPECT_STREQ(v, "FALSE");
   free(v);
   ASSERT_EQ(posted.size(), 1u);
   // The space after the identifier counts: RecordPost puts one there, and without it the search
   // would also accept msg.dictionary.notEnumAndNoDefault.
   EXPECT_NE(posted[0].find("msg.dictionary.notEnum "), std::string::npos) << posted[0];
   EXPECT_NE(posted[0].find("Value \"maybe\" for variable \"b\""), std::string::npos);
   posted.clear();
   // The same bad value without a default: the answer is NULL, so there is nothing to free, and
   // the message has another identifier.
   v = Dictionary_GetEnumF(dict_, nullptr, allowed, "b");
   EXPECT_EQ(v, nullptr);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_NE(posted[0].find("msg.dictionary.notEnumAndNoDefault"), std::string::npos);
   posted.clear();
   v = Dictionary_GetEnumF(dict_, "FALSE", allowed, "c");   /* empty: silent */
   EXPECT_STREQ(v, "FALSE");
   free(v);
   EXPECT_TRUE(posted.empty());
}

TEST_F(DictUtilTest, DerivedFileNames)
{
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      dict_, "disk1.fileName = \"disk1.dat\"\nabs = \"D:\\x.dat\"\nempty = \"\"\n", 0, false));
   // Name and suffix are joined with a dot to find "disk1.fileName"; its relative value then
   // replaces a.cfg in the path.
   char *p = Dictionary_DeriveFileName(dict_, "C:\\vms\\a\\a.cfg", "disk1", "fileName");
   EXPECT_STREQ(p, "C:\\vms\\a\\disk1.dat");
   free(p);
   // Without a suffix the name alone is looked up, and a value that is already a full path is not
   // joined to the directory.
   p = Dictionary_DeriveFileName(dict_, "C:\\vms\\a\\a.cfg", "abs", nullptr);
   EXPECT_STREQ(p, "D:\\x.dat");
   free(p);
   EXPECT_EQ(Dictionary_DeriveFileName(dict_, "C:\\vms\\a\\a.cfg", "empty", nullptr), nullptr);
   EXPECT_EQ(Dictionary_DeriveFileName(dict_, "C:\\vms\\a\\a.cfg", "absent", nullptr), nullptr);
}

TEST_F(DictUtilTest, ValueTextsAndIteration)
{
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, "t = \"x\"\n", 0, false));
   Dictionary_SetBoolF(dict_, true, "b");
   Dictionary_SetLongF(dict_, -3, "l");
   double d = 2.5;
   Dictionary_SetEntry(dict_, &d, DICT_DOUBLE, "d");
   int32_t tri = -1;
   Dictionary_SetEntry(dict_, &tri, DICT_TRISTATE, "tri");
   Dictionary_SetInt64F(dict_, INT64_C(-5000000000), "i");
   // Reading this absent name records a default entry holding 1. It is the seventh entry, which
   // the two iterations below count differently.
   EXPECT_EQ(Dictionary_GetLongF(dict_, 1, "default"), 1);

   EXPECT_STREQ(Dictionary_GetAsString(dict_, "t"), "x");
   // Value texts are lower case here, while the writer renders the same boolean as "TRUE".
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "b"), "true");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "l"), "-3");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "d"), "2.5");
   // A tristate of -1 is the third state, which has the text "default".
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "tri"), "default");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "i"), "-5000000000");
   // A miss answers NULL and adds no entry; otherwise the count of 7 below would be 8.
   EXPECT_EQ(Dictionary_GetAsString(dict_, "none"), nullptr);

   std::vector<std::string> seen;
   auto fn = [](const char *name, const char *value, int index, void *data) {
      static_cast<std::vector<std::string> *>(data)->push_back(
         std::string(name) + "=" + (value != nullptr ? value : "(null)") + "@" +
         std::to_string(index));
   };
   // The lambda captures nothing, so it converts to the plain function pointer asked for, and the
   // vector has to travel through data. Six entries were loaded or set, and the default one is
   // left out.
   EXPECT_EQ(Dictionary_Iterate(dict_, fn, &seen, false), 6);
   ASSERT_EQ(seen.size(), 6u);
   EXPECT_EQ(seen[0], "t=x@0");
   EXPECT_EQ(seen[5], "i=-5000000000@5");
   seen.clear();
   EXPECT_EQ(Dictionary_Iterate(dict_, fn, &seen, true), 7);
   // The default entry keeps its place in entry order and gets index 6.
   EXPECT_EQ(seen[6], "default=1@6");
}

TEST_F(DictUtilTest, PrefixOperations)
{
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      dict_, "Eth.a = \"1\"\neth.b = \"2\"\nethX = \"3\"\nusb = \"4\"\n", 0, false));
   int32_t nine = 9;
   // The prefix is compared as plain text, with no dot needed after it, so "ethX" gets the 9 as
   // well as "eth.b". "Eth.a" differs in case and keeps its 1.
   Dictionary_SetAllWithPrefix(dict_, "eth", DICT_LONG, &nine);   /* case-sensitive */
   EXPECT_EQ(Dictionary_GetLongF(dict_, 0, "Eth.a"), 1);
   EXPECT_EQ(Dictionary_GetLongF(dict_, 0, "eth.b"), 9);
   EXPECT_EQ(Dictionary_GetLongF(dict_, 0, "ethX"), 9);
   // Here the dot is part of the prefix: "Eth.a" and "eth.b" go, "ethX" stays, and two entries are
   // left with "usb".
   Dictionary_UnsetPrefix(dict_, "ETH.");                         /* without case */
   EXPECT_EQ(Dictionary_GetCount(dict_), 2);
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "ethX"));
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "usb"));
}

TEST_F(DictUtilTest, EncryptedDictionaryPlainAndNormalGettersAndKeys)
{
   KeySafeUserRing *ring = KeyRing();
   // A plain entry stays readable in the written file; memsize, set the ordinary way, belongs to
   // the encrypted part.
   Dictionary_SetStringPlainF(dict_, "Shown", "displayName");
   Dictionary_SetStringF(dict_, "4096", "memsize");
   ASSERT_TRUE(Dictionary_Rekey(dict_, ring));
   EXPECT_TRUE(Dictionary_IsEncrypted(dict_));
   std::string text = Write(dict_);
   EXPECT_EQ(text.find("4096"), std::string::npos) << text;
   EXPECT_NE(text.find("displayName"), std::string::npos);

   Dictionary *locked = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(locked, text.c_str(), 0, false));
   EXPECT_TRUE(Dictionary_IsEncrypted(locked));
   // Before the unlock the dictionary counts as encrypted because of its two visible encryption
   // entries, but it holds no key safe yet.
   EXPECT_EQ(Dictionary_GetKeySafe(locked), nullptr);
   ASSERT_TRUE(Dictionary_Unlock(locked, nullptr, ring, 0));
   EXPECT_NE(Dictionary_GetKeySafe(locked), nullptr);
   char *shown = Dictionary_GetStringPlainF(locked, nullptr, "displayName");
   EXPECT_STREQ(shown, "Shown");
   free(shown);
   // The normal getter does not see the plain entry although it exists, so the default comes back.
   char *normal = Dictionary_GetStringFmt(locked, "dflt", "displayName");
   EXPECT_STREQ(normal, "dflt");
   free(normal);
   EXPECT_EQ(Dictionary_GetLongF(locked, 0, "memsize"), 4096);

   /* Copying keys: the copy writes a file the same ring opens. */
   Dictionary *other = Dictionary_Create();
   Dictionary_SetStringF(other, "v", "secretValue");
   // The target keeps its entries and gains the keys, so the next write encrypts "secretValue",
   // name and all.
   ASSERT_TRUE(Dictionary_CopyKeys(other, locked));
   std::string otherText = Write(other);
   EXPECT_EQ(otherText.find("secretValue"), std::string::npos);
   // The entries go but the key safe stays, which is why the emptied dictionary still counts as
   // encrypted.
   Dictionary_ClearKeepKeys(other);
   EXPECT_TRUE(Dictionary_IsEncrypted(other));
   Dictionary *reread = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(reread, otherText.c_str(), 0, false));
   ASSERT_TRUE(Dictionary_Unlock(reread, nullptr, ring, 0));
   char *sv = Dictionary_GetStringFmt(reread, nullptr, "secretValue");
   EXPECT_STREQ(sv, "v");
   free(sv);
   /* A source without keys: the target ends up with none. */
   Dictionary *clear = Dictionary_Create();
   // The target had keys until now: it drops them before copying, so a failed copy does not leave
   // the old ones behind.
   EXPECT_FALSE(Dictionary_CopyKeys(other, clear));
   EXPECT_EQ(Dictionary_GetKeySafe(other), nullptr);

   Dictionary_Destroy(clear);
   Dictionary_Destroy(reread);
   Dictionary_Destroy(other);
   Dictionary_Destroy(locked);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DictUtilTest, LogMasksSecretNamesInEveryDictionary)
{
   TempRoot root;
   std::string logPath = root.path("dict.log");
   ASSERT_TRUE(Log_InitDefault(logPath.c_str(), nullptr, nullptr));
   /* A clear dictionary: the secret names are masked all the same. */
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      dict_,
      "dataFileKey = \"KEY1\"\nANNOTATION = \"pw KEY2\"\ndisk.KEY = \"KEY3\"\nkeyless = \"short\"\n"
      "shown = \"visible\"\n",
      0, false));
   Dictionary_SetBoolF(dict_, true, "flag");
   // Records a default entry, which the log must leave out.
   EXPECT_EQ(Dictionary_GetLongF(dict_, 3, "aDefault"), 3);
   Dictionary_Log(dict_);
   // The log is closed before its file is read back.
   Log_Exit();
   std::string log = TestSupport_ReadFile(logPath);
   // The three names cover a name matched whole, one matched in another case, and the ".key"
   // ending. The values end in a digit so that they differ from the names: "disk.KEY" may appear
   // in the log, "KEY3" may not.
   for (const char *secret : {"KEY1", "KEY2", "KEY3"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
   }
   // Names are right-aligned in the log, so the padding in these searches shrinks as the name
   // grows.
   EXPECT_NE(log.find("DICT               dataFileKey = <not printed>"), std::string::npos)
      << log;
   // "keyless" begins with "key" but does not end in ".key", so its value is printed.
   EXPECT_NE(log.find("= short"), std::string::npos);   /* not a secret name */
   EXPECT_NE(log.find("DICT                     shown = visible"), std::string::npos);
   EXPECT_NE(log.find("DICT                      flag = TRUE"), std::string::npos);
   EXPECT_EQ(log.find("aDefault"), std::string::npos);
}

}  // namespace
