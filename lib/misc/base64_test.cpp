/*
 * base64_test.cpp --
 *
 *    Tests of Base64 against RFC 4648's vectors, the buffer-size rules of
 *    encoding and decoding, blanks, padding and refused input.
 */
#include "misc/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* RFC 4648, section 10. */
const struct {
   const char *plain;
   const char *encoded;
} RFC4648_VECTORS[] = {
   {"", ""},
   {"f", "Zg=="},
   {"fo", "Zm8="},
   {"foo", "Zm9v"},
   {"foob", "Zm9vYg=="},
   {"fooba", "Zm9vYmE="},
   {"foobar", "Zm9vYmFy"},
};

const uint8_t *
Bytes(const char *text)
{
   return reinterpret_cast<const uint8_t *>(text);
}

std::string
DecodeToString(const char *text, size_t dstSize, bool *ok)
{
   std::string out(dstSize, '\0');
   size_t length = 12345;
   *ok = Base64_Decode(text, reinterpret_cast<uint8_t *>(out.data()), dstSize, &length);
   out.resize(*ok ? length : 0);
   return out;
}

TEST(Base64, EncodesTheRfcVectors)
{
   for (const auto &v : RFC4648_VECTORS) {
      size_t len = strlen(v.plain);
      size_t size = Base64_EncodedLength(len);
      EXPECT_EQ(size, strlen(v.encoded) + 1) << v.plain;
      std::string buf(size, 'X');
      size_t outLength = 999;
      ASSERT_TRUE(Base64_Encode(Bytes(v.plain), len, buf.data(), size, &outLength)) << v.plain;
      EXPECT_STREQ(buf.c_str(), v.encoded);
      EXPECT_EQ(outLength, strlen(v.encoded));

      char *easy = reinterpret_cast<char *>(1);
      ASSERT_TRUE(Base64_EasyEncode(Bytes(v.plain), len, &easy));
      EXPECT_STREQ(easy, v.encoded);
      free(easy);
   }
}

TEST(Base64, DecodesTheRfcVectors)
{
   for (const auto &v : RFC4648_VECTORS) {
      size_t decodedLength = Base64_DecodedLength(v.encoded, strlen(v.encoded));
      EXPECT_EQ(decodedLength, strlen(v.plain)) << v.encoded;
      bool ok;
      EXPECT_EQ(DecodeToString(v.encoded, decodedLength, &ok), v.plain);
      EXPECT_TRUE(ok) << v.encoded;

      uint8_t *out = nullptr;
      size_t outLength = 99;
      ASSERT_TRUE(Base64_DecodeAlloc(v.encoded, &out, &outLength)) << v.encoded;
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), outLength), v.plain);
      free(out);
      EXPECT_TRUE(Base64_IsValid(v.encoded, strlen(v.encoded)));
   }
}

TEST(Base64, EncodeNeedsRoomForTheNul)
{
   char buf[5];
   size_t outLength = 77;
   EXPECT_FALSE(Base64_Encode(Bytes("abc"), 3, buf, 4, &outLength));
   EXPECT_EQ(outLength, 0u);
   EXPECT_FALSE(Base64_Encode(Bytes("abc"), 3, buf, 0, nullptr));
   ASSERT_TRUE(Base64_Encode(Bytes("abc"), 3, buf, 5, nullptr));
   EXPECT_STREQ(buf, "YWJj");
   ASSERT_TRUE(Base64_Encode(Bytes("a"), 1, buf, 5, nullptr));
   EXPECT_STREQ(buf, "YQ==");
}

TEST(Base64, EncodesEveryByteValueAndBack)
{
   uint8_t all[256];
   for (int i = 0; i < 256; i++) {
      all[i] = static_cast<uint8_t>(i);
   }
   char *text = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(all, sizeof all, &text));
   EXPECT_EQ(strlen(text), 344u);
   EXPECT_EQ(std::string(text, 8), "AAECAwQF");
   EXPECT_EQ(std::string(text + 336), "/P3+/w==");
   uint8_t *back = nullptr;
   size_t backLength = 0;
   ASSERT_TRUE(Base64_DecodeAlloc(text, &back, &backLength));
   ASSERT_EQ(backLength, sizeof all);
   EXPECT_EQ(memcmp(back, all, sizeof all), 0);
   free(back);
   free(text);
}

TEST(Base64, DecodeSkipsBlanksAndStopsAtPadding)
{
   const struct {
      const char *text;
      const char *plain;
   } cases[] = {
      {"YW Jj\n", "abc"},
      {"\tY\rW\vJ\fj ", "abc"},
      {"YQ==", "a"},
      {"YQ", "a"},              /* bits left over are dropped */
      {"YQ=*not read*", "a"},   /* "=" ends the input */
      {"Zm9v\nYmFy\n", "foobar"},
   };
   for (const auto &c : cases) {
      bool ok;
      EXPECT_EQ(DecodeToString(c.text, 16, &ok), c.plain) << c.text;
      EXPECT_TRUE(ok) << c.text;
   }
}

TEST(Base64, DecodeRefusesBadInput)
{
   const char *bad[] = {"YW*j", "YW-j", "YW_j", "Y\x80Jj", "YWJj\x01", "#"};
   for (const char *text : bad) {
      bool ok;
      DecodeToString(text, 16, &ok);
      EXPECT_FALSE(ok) << text;
      uint8_t *out = reinterpret_cast<uint8_t *>(1);
      size_t outLength = 5;
      EXPECT_FALSE(Base64_DecodeAlloc(text, &out, &outLength)) << text;
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLength, 0u);
   }
   EXPECT_FALSE(Base64_IsValid("YW*j", 4));
   EXPECT_FALSE(Base64_IsValid("YW Jj", 5));   /* blanks decode, but are not valid text */
   EXPECT_TRUE(Base64_IsValid("YW*j", 2));
   EXPECT_TRUE(Base64_IsValid("", 0));
}

TEST(Base64, DecodeNeverWritesPastTheBuffer)
{
   uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
   size_t length = 7;
   EXPECT_FALSE(Base64_Decode("YWJj", buf, 2, &length));
   EXPECT_EQ(buf[2], 0xEE);
   EXPECT_TRUE(Base64_Decode("YWJj", buf, 3, &length));
   EXPECT_EQ(length, 3u);
   EXPECT_EQ(buf[3], 0xEE);
   /* Unpadded text decodes to more than its computed length: refused. */
   uint8_t *out = nullptr;
   EXPECT_FALSE(Base64_DecodeAlloc("YWJjZA", &out, &length));
}

TEST(Base64, DecodedLengthCountsPadding)
{
   EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
   EXPECT_EQ(Base64_DecodedLength("YWI=", 4), 2u);
   EXPECT_EQ(Base64_DecodedLength("YWJj", 4), 3u);
   EXPECT_EQ(Base64_DecodedLength("YQ=", 3), 0u);
   EXPECT_EQ(Base64_DecodedLength("", 0), 0u);
}

}  // namespace
