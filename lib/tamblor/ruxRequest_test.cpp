// Tests of request signing: the signed message byte for byte against
// Python's struct and hmac (SHA-256) for a header-only and a bodied
// request, the counter in the trailer, and the refusals.
#include "tamblor/ruxRequest.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "tamblor/testHelpers/ruxPython.h"
#include "testsupport/tempRoot.h"

namespace {

CryptoKey *
MakeKey(const uint8_t *bytes, size_t length)
{
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   EXPECT_EQ(CryptoKey_Create(aes, bytes, length, &key), 0);
   return key;
}

std::string
Hex(const uint8_t *bytes, size_t length)
{
   std::string out;
   char two[3];
   for (size_t i = 0; i < length; i++) {
      snprintf(two, sizeof two, "%02x", bytes[i]);
      out += two;
   }
   return out;
}

TEST(RuxRequest, SignedMessagesMatchAnIndependentWriter)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   uint8_t keyBytes[16];
   for (size_t i = 0; i < sizeof keyBytes; i++) {
      keyBytes[i] = (uint8_t)(0xA0 + i);
   }
   CryptoKey *key = MakeKey(keyBytes, sizeof keyBytes);
   ASSERT_NE(key, nullptr);
   const struct {
      uint32_t body;
      uint32_t credType;
      const char *credential;
   } cases[] = {{0, 0, nullptr}, {9, 1, "user\tsecret"}};
   for (const auto &c : cases) {
      for (uint32_t counter : {0u, 1u, 7u}) {
         SCOPED_TRACE(std::to_string(c.body) + "/" + std::to_string(counter));
         TempRoot root;
         RuxRequestHeader *msg = RuxMsg_AllocRequest(51 + c.body, 31, 0x11, 0x22, c.credType,
                                                     c.credential);
         ASSERT_NE(msg, nullptr);
         uint32_t length = msg->common.totalMessageLength;
         std::string original((const char *)msg, length);
         RuxRequestHeader *out = nullptr;
         ASSERT_EQ(RuxMsg_SignRequest(key, 0xCAFE0001, 0xBEEF0002, counter, msg, &out), 0);
         ASSERT_NE(out, nullptr);
         uint32_t signedLength = out->common.totalMessageLength;   /* packed field */
         EXPECT_EQ(signedLength, length + 44);
         /* The independent writer: the message with its new length and flag, the words, the digest. */
         std::string expr =
            "(lambda m: m + __import__('hmac').new(bytes.fromhex('" + Hex(keyBytes, 16) +
            "'), m, 'sha256').digest())(bytes.fromhex('" + Hex((const uint8_t *)original.data(), 6) +
            "') + struct.pack('<I', " + std::to_string(length + 44) + ") + bytes.fromhex('" +
            Hex((const uint8_t *)original.data() + 10, 17) + "') + struct.pack('<I', " +
            std::to_string(msg->requestFlags | 0x10) + ") + bytes.fromhex('" +
            Hex((const uint8_t *)original.data() + 31, length - 31) +
            "') + struct.pack('<III', 0xCAFE0001, 0xBEEF0002, " + std::to_string(counter) + "))";
         std::string expected = RuxTest_PythonBytes(root, expr);
         EXPECT_EQ(std::string((const char *)out, length + 44), expected);
         /* The original is left as it was. */
         EXPECT_EQ(std::string((const char *)msg, length), original);
         free(out);
         free(msg);
      }
   }
   CryptoKey_Release(key);
}

TEST(RuxRequest, SigningRefusals)
{
   uint8_t keyBytes[16] = {1};
   CryptoKey *key = MakeKey(keyBytes, sizeof keyBytes);
   ASSERT_NE(key, nullptr);
   RuxRequestHeader *msg = RuxMsg_AllocRequest(51, 174, 1, 0, 0, nullptr);
   ASSERT_NE(msg, nullptr);
   RuxRequestHeader *out = (RuxRequestHeader *)msg;   /* must be cleared */
   EXPECT_EQ(RuxMsg_SignRequest(nullptr, 0, 0, 0, msg, &out), RUX_E_INVALID_ARG);
   EXPECT_EQ(out, nullptr);
   EXPECT_EQ(RuxMsg_SignRequest(key, 0, 0, 0, nullptr, &out), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxMsg_SignRequest(key, 0, 0, 0, msg, nullptr), RUX_E_INVALID_ARG);
   /* A 51-byte request becomes 95 bytes with the signed flag. */
   ASSERT_EQ(RuxMsg_SignRequest(key, 0, 0, 0, msg, &out), 0);
   uint32_t signedLength = out->common.totalMessageLength;   /* packed fields */
   uint32_t flags = out->requestFlags;
   EXPECT_EQ(signedLength, 95u);
   EXPECT_EQ(flags & RUX_REQFLAG_SIGNED, (uint32_t)RUX_REQFLAG_SIGNED);
   free(out);
   free(msg);
   CryptoKey_Release(key);
}

} // namespace
