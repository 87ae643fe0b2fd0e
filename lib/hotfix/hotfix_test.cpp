/*
 * hotfix_test.cpp --
 *
 *    Tests of the hotfix packer: a newest-schema file read back after
 *    unlocking with the key (rows, flags, the data row against base64),
 *    the configuration size limit, the schema version checks, and that a
 *    failed packing writes nothing.
 */
#include "hotfix/hotfix.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Each test gets a fresh AES-128 key and three paths under its own root_. A packing test writes
// metadata_ and config_, packs them into output_ with key_, and then examines output_. SetUp
// creates none of these files, so a test that needs one present must write it first.
class HotfixTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0);
      ASSERT_EQ(CryptoKey_Generate(cipher, &key_), 0);
      output_ = root_.path("answer.pqhf");
      metadata_ = root_.path("meta.txt");
      config_ = root_.path("machine.qor");
   }
   void TearDown() override { CryptoKey_Release(key_); }

   /* A dictionary of the packed file unlocked with the key (NULL when it does not open). */
   Dictionary *ReadBack(CryptoKey *key)
   {
      // The key is handed over through a ring with one role locator tied to it, which is how
      // Dictionary_LoadAndUnlock gets at it. The checks are EXPECT because an ASSERT returns
      // without a value and does not compile in a function that returns a pointer.
      KeyLocator *locator = nullptr;
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeyLocator_CreateLinkToRole(0, &locator), 0);
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddLocator(ring, locator, key), 0);
      Dictionary *dict = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(dict, output_.c_str(), nullptr, ring, 0);
      KeySafeUserRing_Destroy(ring);
      KeyLocator_Destroy(locator);
      // After a failed load the dictionary is freed here. Otherwise it belongs to the caller, who
      // must call Dictionary_Destroy.
      if (!ok) {
         Dictionary_Destroy(dict);
         return nullptr;
      }
      return dict;
   }

   // The lookup yields the address of a string pointer, with none as the default. A null string
   // becomes "(none)", so a comparison with "" fails for it and passes just for a row that holds
   // an empty value.
   static std::string Value(Dictionary *dict, const char *name, int flags)
   {
      char *none = nullptr;
      char **value = (char **)Dictionary_GetEntryValue(dict, &none, DICT_STRING | flags, name);
      return *value != nullptr ? *value : "(none)";
   }

   TempRoot root_;
   CryptoKey *key_ = nullptr;
   std::string output_, metadata_, config_;
};

TEST_F(HotfixTest, ASchemaThreeFileHoldsEveryRowAndTheConfigurationInBase64)
{
   ASSERT_TRUE(TestSupport_WriteFile(metadata_,
                                     "version = \"3\"\nmasterID = \"m-1\"\nmasterName = \"Desk\"\n"
                                     "username = \"ann-the-hidden-user\"\ncfgPath = \"C:\\vm\\a.qor\"\n"
                                     "response.newChallenge = \"chal\"\nshadowLevel = \"2\"\n"));
   std::string config = "displayName = \"Desk\"\nmemsize = \"512\"\n";
   // The values are 0 to 16 characters long: entry0 is empty, entry16 has 16 x's and entry17 is
   // empty again. The configuration thus has lines of many lengths and is well beyond a single
   // short row.
   for (int i = 0; i < 200; i++) {
      config += "entry" + std::to_string(i) + " = \"" + std::string(i % 17, 'x') + "\"\n";
   }
   ASSERT_TRUE(TestSupport_WriteFile(config_, config));
   ASSERT_EQ(Hotfix_PackHotfixFile(output_.c_str(), metadata_.c_str(), config_.c_str(), key_), 0);

   /* The encrypted part needs the key; the plain rows are outside it. */
   std::string text = TestSupport_ReadFile(output_);
   EXPECT_EQ(text.find("ann-the-hidden-user"), std::string::npos);
   EXPECT_NE(text.find("masterID = \"m-1\""), std::string::npos);

   Dictionary *dict = ReadBack(key_);
   ASSERT_NE(dict, nullptr);
   // The flags go into the lookup through Value. Rows with 0 lie in the encrypted part, such as
   // username, whose text must not be found in the raw file above; DICT_FLAG_PLAIN marks rows such
   // as masterID that stay readable there.
   struct Row {
      const char *name;
      int flags;
      const char *value;
   } rows[] = {
      {"version", DICT_FLAG_PLAIN, "3"},       {"masterID", DICT_FLAG_PLAIN, "m-1"},
      {"masterName", DICT_FLAG_PLAIN, "Desk"}, {"username", 0, "ann-the-hidden-user"},
      {"cfgPath", DICT_FLAG_PLAIN, "C:\\vm\\a.qor"},
      {"response.newChallenge", 0, "chal"},    {"shadowLevel", 0, "2"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(Value(dict, row.name, row.flags), row.value) << row.name;
   }
   /* Rows missing from the metadata are written without value. */
   for (const char *name : {"email", "hostname", "hostid", "request.type", "request.time",
                            "request.data", "request.comments", "response.type", "response.time",
                            "response.data", "response.sentTime", "response.validTill",
                            "response.relativeDays", "genID"}) {
      // The presence check is needed beside the value check: it tells a row written with an empty
      // value from a row left out.
      EXPECT_TRUE(Dictionary_HasEntry(dict, name)) << name;
      EXPECT_EQ(Value(dict, name, 0), "") << name;
   }
   // -w0 keeps the output of the command on one line, so it can be compared with the row as a
   // whole. The next check stops the test if the tool gave nothing, which would make the
   // comparison pointless.
   std::string base64 = TestSupport_RunCommand("base64 -w0 '" + config_ + "'");
   ASSERT_FALSE(base64.empty());
   EXPECT_EQ(Value(dict, "Config", DICT_FLAG_PLAIN), base64);
   Dictionary_Destroy(dict);

   /* Another key does not open it. */
   CryptoKey *other = nullptr;
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0);
   ASSERT_EQ(CryptoKey_Generate(cipher, &other), 0);
   // The ring is built the same way with a valid key of the same cipher, so the key bytes are the
   // one difference that makes the load fail.
   EXPECT_EQ(ReadBack(other), nullptr);
   CryptoKey_Release(other);
}

TEST_F(HotfixTest, AConfigurationOfFourMebibytesIsPackedAndOneByteMoreIsRefused)
{
   ASSERT_TRUE(TestSupport_WriteFile(metadata_, "version = \"3\"\n"));
   struct Case {
      size_t size;
      // The limit is inclusive: exactly HOTFIX_MAX_DATA_FILE bytes pack, one more gives
      // HOTFIX_BAD_FORMAT.
      int expected;
   } cases[] = {{HOTFIX_MAX_DATA_FILE, 0}, {HOTFIX_MAX_DATA_FILE + 1, HOTFIX_BAD_FORMAT}};
   for (const Case &c : cases) {
      // Without this, the output of the first, successful case would still be there when the
      // second one checks that nothing was written.
      unlink(output_.c_str());
      ASSERT_TRUE(TestSupport_WriteFile(config_, std::string(c.size, 'a')));
      LogCapture log;
      EXPECT_EQ(Hotfix_PackHotfixFile(output_.c_str(), metadata_.c_str(), config_.c_str(), key_),
                c.expected)
         << c.size;
      EXPECT_EQ(access(output_.c_str(), F_OK) == 0, c.expected == 0) << c.size;
      if (c.expected != 0) {
         EXPECT_TRUE(log.Has("too big.")) << log.Text();
      }
   }
}

TEST_F(HotfixTest, SchemaFailuresAndMissingFilesWriteNothing)
{
   ASSERT_TRUE(TestSupport_WriteFile(config_, "a = \"1\"\n"));
   struct Case {
      const char *metadata;       /* NULL: no metadata file */
      bool withConfig;
      int expected;
      // A missing version and a non-numeric one are logged alike, while 4 is a number without a
      // schema. Versions 1 and 2 do exist but have no data row (dataRow is -1, see the last test),
      // so they pass the version check and fail when the configuration is packed.
      const char *logged;
   } cases[] = {
      {"masterID = \"m\"\n", true, HOTFIX_BAD_SCHEMA, "Bad schema version"},
      {"version = \"4\"\n", true, HOTFIX_BAD_SCHEMA, "Unsupported version specified"},
      {"version = \"x\"\n", true, HOTFIX_BAD_SCHEMA, "Bad schema version"},
      {"version = \"1\"\n", true, HOTFIX_BAD_SCHEMA, "failed to pack config file: 10"},
      {"version = \"2\"\n", true, HOTFIX_BAD_SCHEMA, "failed to pack config file: 10"},
      {nullptr, true, HOTFIX_BAD_FORMAT, "bad metadata dictionary format"},
      {"version = \"3\"\n", false, HOTFIX_FILE_ERROR, "open:"},
   };
   for (const Case &c : cases) {
      // The metadata of the previous case must go, or the case with a null text would read it
      // instead of finding no file.
      unlink(metadata_.c_str());
      if (c.metadata != nullptr) {
         ASSERT_TRUE(TestSupport_WriteFile(metadata_, c.metadata));
      }
      std::string config = c.withConfig ? config_ : root_.path("absent.qor");
      LogCapture log;
      EXPECT_EQ(Hotfix_PackHotfixFile(output_.c_str(), metadata_.c_str(), config.c_str(), key_),
                c.expected)
         << (c.metadata ? c.metadata : "(none)");
      EXPECT_TRUE(log.Has(c.logged)) << log.Text();
      // No case here succeeds, so output_ needs no unlink between rounds; a file at any point
      // means that a failed packing left something behind.
      EXPECT_NE(access(output_.c_str(), F_OK), 0);
   }
}

TEST_F(HotfixTest, TheSchemasOneAndTwoKeepTheirOwnRowNames)
{
   HotfixRecord *record = nullptr;
   ASSERT_EQ(HotfixCreate(&record), 0);
   // One record is used for both versions, so the second round also shows that inserting metadata
   // replaces the schema set before. The text has both request.date and request.time, and so
   // serves either row naming.
   for (int version : {1, 2}) {
      Dictionary *metadata = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(
         metadata,
         ("version = \"" + std::to_string(version) + "\"\nrequest.date = \"d\"\nrequest.time = \"t\"\n")
            .c_str(),
         0, false));
      ASSERT_EQ(HotfixInsertMetaDataFromDict(record, metadata), 0);
      EXPECT_EQ(record->schema->version, version);
      EXPECT_EQ(record->schema->dataRow, -1);
      EXPECT_STREQ(record->schema->rows[9].name, version == 1 ? "request.date" : "request.time");
      EXPECT_EQ(record->schema->rows[0].flags, DICT_FLAG_HEADER);
      Dictionary_Destroy(metadata);
   }
   // A refused version clears the schema instead of leaving that of version 2 from the loop in
   // place.
   EXPECT_EQ(HotfixSetSchema(record, 0), HOTFIX_BAD_SCHEMA);
   EXPECT_EQ(record->schema, nullptr);
   EXPECT_EQ(HotfixSetSchema(nullptr, 3), HOTFIX_INVALID_ARGS);
   EXPECT_EQ(HotfixCreate(nullptr), HOTFIX_INVALID_ARGS);
   HotfixDestroy(record);
}

}  // namespace
