/*
 * dictCrypto_test.cpp --
 *
 *    The DictCrypto list and its text form: escaping, both separators,
 *    repeated names, items without "=", numbers, Base64 fields, and the
 *    writer's output byte for byte.
 */
#include <cstring>
#include <string>

#include "crypto/cryptoTestUtil.h"
#include "crypto/dictCrypto.h"

namespace {

// Each test builds a list, by parsing a text or through the setters, and checks it by looking up
// fields or by writing it out again and comparing the whole text. The fixture owns one list at a
// time and destroys it after the test, so tests that fill list_ directly need no cleanup for it.
// Result codes are compared as plain numbers: 0 for success, 1 for a failed conversion and 10 for
// an absent name.
class DictCryptoTest : public testing::Test {
protected:
   void SetUp() override { CryptoTestSetUp(); }
   void TearDown() override { DictCrypto_Destroy(list_); }

   // Replaces the fixture's list, so a test may parse several texts in a row. The returned pointer
   // is the fixture's own and dies at the next Parse.
   DictCrypto *Parse(const std::string &text)
   {
      DictCrypto_Destroy(list_);
      list_ = nullptr;
      EXPECT_EQ(DictCrypto_FromText(text.data(), text.size(), &list_), 0) << text;
      return list_;
   }

   std::string Write(bool lineForm = false)
   {
      char *text = nullptr;
      size_t length = 0;
      EXPECT_EQ(DictCrypto_ToText(list_, lineForm, &text, &length), 0);
      std::string result = text != nullptr ? std::string(text, length) : "";
      if (text != nullptr) {
         // Checks that the NUL sits exactly at the reported length, which also shows that no zero
         // byte was written raw.
         EXPECT_EQ(strlen(text), length);
      }
      free(text);
      return result;
   }

   DictCrypto *list_ = nullptr;
};

}  // namespace

TEST_F(DictCryptoTest, WriterEscapesSpecialBytes)
{
   ASSERT_EQ(DictCrypto_Create(&list_), 0);
   EXPECT_EQ(DictCrypto_SetString(list_, "type", "key"), 0);
   // The space after \xff ends the hexadecimal escape; without it the compiler would read the "e"
   // of "end" as another digit. The space itself is written unescaped.
   EXPECT_EQ(DictCrypto_SetString(list_, "a:b=c", "x%y:z=\x01\x7f\xff end"), 0);
   EXPECT_EQ(DictCrypto_SetIntField(list_, "rounds", 1000), 0);
   EXPECT_EQ(Write(), "type=key:a%3Ab%3Dc=x%25y%3Az%3D%01%7F%FF end:rounds=1000");
   EXPECT_EQ(Write(true), "type=key\na%3Ab%3Dc=x%25y%3Az%3D%01%7F%FF end\nrounds=1000\n");
   /* And back. */
   std::string text = Write();
   // A second list outside the fixture, so the test destroys it itself.
   DictCrypto *copy = nullptr;
   ASSERT_EQ(DictCrypto_FromText(text.data(), text.size(), &copy), 0);
   EXPECT_STREQ(DictCrypto_FindField(copy, "a:b=c"), "x%y:z=\x01\x7f\xff end");
   DictCrypto_Destroy(copy);
}

TEST_F(DictCryptoTest, EmptyListWritesNothing)
{
   ASSERT_EQ(DictCrypto_Create(&list_), 0);
   EXPECT_EQ(Write(), "");
   EXPECT_EQ(Write(true), "");
   EXPECT_FALSE(DictCrypto_HasError(list_));
}

TEST_F(DictCryptoTest, ReaderUnescapesEitherCaseAndKeepsStrayPercent)
{
   // The cases in turn: both digit cases; a "%" at the very end; a "%" before non-digits and one
   // with a single digit left; and a bad second digit followed by a good escape, where reading
   // must resume right after the stray "%".
   Parse("a=%3a%3A%7e:b=100%:c=%zz%4:d=%4g%41");
   EXPECT_STREQ(DictCrypto_FindField(list_, "a"), "::~");
   EXPECT_STREQ(DictCrypto_FindField(list_, "b"), "100%");
   EXPECT_STREQ(DictCrypto_FindField(list_, "c"), "%zz%4");
   EXPECT_STREQ(DictCrypto_FindField(list_, "d"), "%4gA");
}

TEST_F(DictCryptoTest, BothSeparatorsReadTheSameList)
{
   Parse("one=1:two=2");
   std::string colon = Write();
   Parse("one=1\ntwo=2\n");
   EXPECT_EQ(Write(), colon);
   // CR LF pairs and doubled colons produce empty items, which must vanish without adding pairs.
   Parse("one=1\r\n\r\n::two=2\r");
   EXPECT_EQ(Write(), colon);
}

TEST_F(DictCryptoTest, RepeatedNameKeepsItsPlaceAndTakesTheLastValue)
{
   // The third item updates the first pair rather than moving it to the end, hence "a" is still
   // written before "b".
   Parse("a=1:b=2:a=3");
   EXPECT_EQ(Write(), "a=3:b=2");
   ASSERT_EQ(DictCrypto_SetString(list_, "b", "new"), 0);
   ASSERT_EQ(DictCrypto_SetString(list_, "c", "last"), 0);
   EXPECT_EQ(Write(), "a=3:b=new:c=last");
}

TEST_F(DictCryptoTest, ItemWithoutEqualsHasAnEmptyValue)
{
   Parse("flag:x=:y==z");
   EXPECT_STREQ(DictCrypto_FindField(list_, "flag"), "");
   // Compares pointers, not contents: both are empty texts, and only the address tells present
   // from absent.
   EXPECT_NE(DictCrypto_FindField(list_, "flag"), DictCrypto_AbsentValue);
   EXPECT_STREQ(DictCrypto_FindField(list_, "x"), "");
   EXPECT_STREQ(DictCrypto_FindField(list_, "y"), "=z");
   EXPECT_EQ(DictCrypto_FindField(list_, "missing"), DictCrypto_AbsentValue);
   EXPECT_EQ(DictCrypto_FindField(list_, "FLAG"), DictCrypto_AbsentValue);
}

TEST_F(DictCryptoTest, Numbers)
{
   // big is 2^32, the first value that no longer fits, and max is the largest that does.
   Parse("dec=1000:hex=0x3e8:oct=01750:junk=1000abc:empty=:big=4294967296:max=4294967295");
   uint32_t value = 99;
   EXPECT_EQ(DictCrypto_GetUintField(list_, "dec", &value), 0);
   EXPECT_EQ(value, 1000u);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "hex", &value), 0);
   EXPECT_EQ(value, 1000u);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "oct", &value), 0);
   EXPECT_EQ(value, 1000u);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "junk", &value), 1);
   // The earlier successful calls left 1000 here, so the zero shows that a failed call resets the
   // output.
   EXPECT_EQ(value, 0u);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "empty", &value), 1);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "big", &value), 1);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "max", &value), 0);
   EXPECT_EQ(value, 4294967295u);
   EXPECT_EQ(DictCrypto_GetUintField(list_, "none", &value), 10);
}

TEST_F(DictCryptoTest, Base64Fields)
{
   ASSERT_EQ(DictCrypto_Create(&list_), 0);
   // 16 bytes make 24 Base64 characters, the last two of them padding, so the escaping of "=" is
   // exercised as well.
   Bytes bytes = FromHex("000102030405060708090a0b0c0d0e0f");
   ASSERT_EQ(DictCrypto_SetBase64Field(list_, "key", bytes.data(), bytes.size()), 0);
   /* The Base64 padding is escaped like any "=". */
   EXPECT_EQ(Write(), "key=AAECAwQFBgcICQoLDA0ODw%3D%3D");
   uint8_t *out = nullptr;
   size_t length = 0;
   ASSERT_EQ(DictCrypto_GetBase64Field(list_, "key", &out, &length), 0);
   EXPECT_EQ(Bytes(out, out + length), bytes);
   free(out);

   Parse("bad=abc!def:empty=");
   SSLLogCapture log;
   // Recognisable junk in both outputs, to show that the failing call overwrites them. The pointer
   // is never dereferenced.
   out = reinterpret_cast<uint8_t *>(1);
   length = 5;
   EXPECT_EQ(DictCrypto_GetBase64Field(list_, "bad", &out, &length), 1);
   EXPECT_EQ(out, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_TRUE(log.Has("base-64 decoding failed\n"));
   EXPECT_EQ(DictCrypto_GetBase64Field(list_, "absent", &out, &length), 10);
   // An empty value decodes successfully to zero bytes, unlike the absent name just before.
   ASSERT_EQ(DictCrypto_GetBase64Field(list_, "empty", &out, &length), 0);
   EXPECT_EQ(length, 0u);
   free(out);
}

TEST_F(DictCryptoTest, TextLengthIsHonoured)
{
   const char text[] = "a=1:b=2";
   // Three bytes cover just "a=1", and the byte after them is a ":" rather than a NUL, so the
   // reader must stop by length alone.
   ASSERT_EQ(DictCrypto_FromText(text, 3, &list_), 0);
   EXPECT_EQ(Write(), "a=1");
   EXPECT_EQ(DictCrypto_FindField(list_, "b"), DictCrypto_AbsentValue);
}
