/*
 * cryptoPass_test.cpp --
 *
 *    Password-based keys: PBKDF2-HMAC-SHA-1 against RFC 6070, the bounds
 *    on rounds, salts, the wrapped form (its text byte for byte, readers'
 *    lookups, wrong passwords and altered data), and the passcode hash.
 */
#include <cstring>
#include <string>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoPass.h"
#include "crypto/cryptoTestUtil.h"
#include "crypto/dictCrypto.h"
#include "misc/base64.h"

namespace {

// Checks the password functions against published PBKDF2 vectors and against their own contract:
// codes, reset outputs and log lines. The fixture looks up the one derivation algorithm before
// each test. The helpers turn the C interface into strings: Wrap and Unwrap make a round trip, and
// WithField changes or drops a field between the two, so a test can show which field a reader
// stumbles over. Expected codes are written as plain numbers, so a renumbered error constant fails
// here.
class CryptoPassTest : public testing::Test {
protected:
   void SetUp() override
   {
      CryptoTestSetUp();
      ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2_), 0);
   }
   const CryptoPass2Key *pbkdf2_ = nullptr;
};

/* The PBKDF2 function itself, for any output length (through a fake cipher of that key size). */
std::string
Pbkdf2Hex(const CryptoPass2Key *pass2Key, const std::string &password, const std::string &salt,
          int32_t rounds, size_t length)
{
   // A copy, so the cipher table keeps its entry. The derivation reads nothing but keySize from
   // the cipher, so any output length can be asked for this way.
   CryptoCipher sized = *CipherNamed("AES-128");
   sized.keySize = (int)length;
   // The extra byte keeps the request above zero: malloc(0) may return null, and a null salt would
   // be replaced by a random one.
   uint8_t *saltBytes = (uint8_t *)malloc(salt.size() + 1);
   memcpy(saltBytes, salt.data(), salt.size());
   size_t saltLength = salt.size();
   uint8_t *out = nullptr;
   size_t outLength = 0;
   CryptoError err = CryptoPass2Key_Compute(pass2Key, &sized, rounds, password.data(),
                                            password.size(), &saltBytes, &saltLength, &out,
                                            &outLength);
   // A salt passed in stays the caller's, whether the derivation succeeds or not.
   free(saltBytes);
   EXPECT_EQ(err, 0);
   std::string hex = out != nullptr ? ToHex(out, outLength) : "";
   free(out);
   return hex;
}

/* Rewrites one field of a wrapped text. */
std::string
WithField(const std::string &text, const char *name, const char *value)
{
   DictCrypto *list = nullptr;
   EXPECT_EQ(DictCrypto_FromText(text.data(), text.size(), &list), 0);
   if (value == nullptr) {
      /* Drop the field: rebuild without it. */
      DictCrypto *copy = nullptr;
      EXPECT_EQ(DictCrypto_Create(&copy), 0);
      // The seven fields are copied in the order the writer uses, so the result differs from the
      // original only by the dropped one. All the others must still be present in the text passed
      // in.
      for (const char *field : {"type", "pass2key", "cipher", "rounds", "salt", "mac", "data"}) {
         if (strcmp(field, name) != 0) {
            DictCrypto_SetString(copy, field, DictCrypto_FindField(list, field));
         }
      }
      DictCrypto_Destroy(list);
      list = copy;
   } else {
      DictCrypto_SetString(list, name, value);
   }
   char *out = nullptr;
   size_t length = 0;
   EXPECT_EQ(DictCrypto_ToText(list, false, &out, &length), 0);
   std::string result(out, length);
   free(out);
   DictCrypto_Destroy(list);
   return result;
}

std::string
Wrap(const std::string &password, const std::string &data)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(Crypto_PasswordWrapData(password.data(), password.size(),
                                     (const uint8_t *)data.data(), data.size(), &text, &length),
             0);
   std::string result = text != nullptr ? std::string(text, length) : "";
   free(text);
   return result;
}

CryptoError
Unwrap(const std::string &password, const std::string &text, std::string *data)
{
   // The outputs start with junk, a pointer of 1 and a length of 3, so the checks below prove that
   // a failing call really resets them.
   uint8_t *out = reinterpret_cast<uint8_t *>(1);
   size_t length = 3;
   CryptoError err = Crypto_PasswordUnwrapData(password.data(), password.size(), text.data(),
                                               text.size(), &out, &length);
   if (err == 0) {
      *data = std::string((const char *)out, length);
      free(out);
   } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
   }
   return err;
}

}  // namespace

TEST_F(CryptoPassTest, Pbkdf2Rfc6070)
{
   // A single round: the inner loop of the derivation is skipped and the first digest is the
   // result.
   EXPECT_EQ(Pbkdf2Hex(pbkdf2_, "password", "salt", 1, 20),
             "0c60c80f961f0e71f3a9b524af6012062fe037a6");
   EXPECT_EQ(Pbkdf2Hex(pbkdf2_, "password", "salt", 2, 20),
             "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
   EXPECT_EQ(Pbkdf2Hex(pbkdf2_, "password", "salt", 4096, 20),
             "4b007901b765489abead49d926f721d065a429c1");
   // 25 bytes are more than one 20-byte digest, so this vector also covers the second block and
   // its cut to 5 bytes.
   EXPECT_EQ(Pbkdf2Hex(pbkdf2_, "passwordPASSWORDpassword",
                       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
             "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
   // Zero bytes inside password and salt must count. The lengths 9 and 5 are given because a plain
   // string literal would end at the zero.
   EXPECT_EQ(Pbkdf2Hex(pbkdf2_, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16),
             "56fa6aa75548099dcc37d7f03425e0c3");
}

TEST_F(CryptoPassTest, RoundsAreBounded)
{
   const CryptoCipher *aes = CipherNamed("AES-128");
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   uint8_t *key = nullptr;
   size_t keyLength = 0;
   SSLLogCapture log;
   // The salt starts out null, so one is made before the count is refused; the expectations below
   // see it taken back.
   EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2_, aes, 0, "pw", 2, &salt, &saltLength, &key, &keyLength),
             1);
   EXPECT_TRUE(log.Has("CryptoPass2Key_Compute: at least one round required (0 requested)\n"));
   EXPECT_EQ(salt, nullptr) << "a salt made for a failed call is taken back";
   EXPECT_EQ(saltLength, 0u);
   EXPECT_EQ(key, nullptr);
   // 10000001, the first count above the limit. It has to be refused before any round is run.
   EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2_, aes, CRYPTO_PASS2KEY_MAX_ROUNDS + 1, "pw", 2, &salt,
                                    &saltLength, &key, &keyLength),
             1);
   EXPECT_TRUE(log.Has("rounds requested, at most 10000000 allowed"));
   EXPECT_EQ(salt, nullptr);
   /* A cipher without a fixed key size cannot be derived. */
   EXPECT_EQ(CryptoPass2Key_Compute(pbkdf2_, CipherNamed("RSA-1024"), 1000, "pw", 2, &salt,
                                    &saltLength, &key, &keyLength),
             4);
}

TEST_F(CryptoPassTest, MissingSaltIsMadeAndReturned)
{
   const CryptoCipher *aes = CipherNamed("AES-256");
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   CryptoKey *key = nullptr;
   // AES-256 needs 32 bytes, so the derivation runs over two blocks. Ten rounds keep the test
   // quick; the count does not matter here.
   ASSERT_EQ(CryptoPass2Key_MakeKey(pbkdf2_, aes, 10, "pw", 2, &salt, &saltLength, &key), 0);
   ASSERT_NE(salt, nullptr);
   EXPECT_EQ(saltLength, 8u);
   EXPECT_EQ(CryptoKey_GetCipher(key), aes);
   /* The same password and salt give the same key. */
   CryptoKey *again = nullptr;
   // salt now holds the one made by the first call, so it is used as it is and not replaced.
   ASSERT_EQ(CryptoPass2Key_MakeKey(pbkdf2_, aes, 10, "pw", 2, &salt, &saltLength, &again), 0);
   const uint8_t *a, *b;
   size_t al, bl;
   CryptoKey_GetBytes(key, &a, &al);
   CryptoKey_GetBytes(again, &b, &bl);
   ASSERT_EQ(al, 32u);
   EXPECT_EQ(Bytes(a, a + al), Bytes(b, b + bl));
   CryptoKey_Release(key);
   CryptoKey_Release(again);
   free(salt);
   EXPECT_STREQ(CryptoPass2Key_GetName(pbkdf2_), "PBKDF2-HMAC-SHA-1");
   // Starts as a valid pointer, so that the null afterwards shows the failed lookup cleared it.
   const CryptoPass2Key *none = pbkdf2_;
   EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-256", &none), 2);
   EXPECT_EQ(none, nullptr);
}

TEST_F(CryptoPassTest, WrappedTextHasItsFieldsInOrder)
{
   std::string text = Wrap("secret", "payload");
   const std::string head =
      "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=";
   // rfind from position 0 can only match at the start, so this tests a prefix and with it the
   // order of the first fields.
   ASSERT_EQ(text.rfind(head, 0), 0u) << text;
   size_t macAt = text.find(":mac=HMAC-SHA-1:data=");
   ASSERT_NE(macAt, std::string::npos);
   /* 8 salt bytes: 12 Base64 characters, the last one "=" written escaped. */
   std::string salt = text.substr(head.size(), macAt - head.size());
   // 11 plain characters and the 3 of "%3D".
   EXPECT_EQ(salt.size(), 14u);
   EXPECT_EQ(salt.substr(11), "%3D");

   /* The data is the encrypted-with-MAC layout under the PBKDF2 key. */
   DictCrypto *list = nullptr;
   ASSERT_EQ(DictCrypto_FromText(text.data(), text.size(), &list), 0);
   uint8_t *saltBytes = nullptr, *data = nullptr;
   size_t saltLength = 0, dataLength = 0;
   ASSERT_EQ(DictCrypto_GetBase64Field(list, "salt", &saltBytes, &saltLength), 0);
   ASSERT_EQ(DictCrypto_GetBase64Field(list, "data", &data, &dataLength), 0);
   // A 16-byte IV, the 7 payload bytes padded to one 16-byte AES block, and a 20-byte HMAC-SHA-1:
   // 52 in all.
   EXPECT_EQ(dataLength, 16u + 16u + 20u);
   CryptoKey *key = nullptr;
   // Repeats the derivation with the salt and the 1000 rounds from the text, to show that the text
   // and the password are enough to get the key back.
   ASSERT_EQ(CryptoPass2Key_MakeKey(pbkdf2_, CipherNamed("AES-128"), 1000, "secret", 6, &saltBytes,
                                    &saltLength, &key),
             0);
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   ASSERT_EQ(SymmetricDecryptWithMAC(dataLength, key, KeyedHashNamed("HMAC-SHA-1"), data, &plain,
                                     &plainLength),
             0);
   EXPECT_EQ(std::string((const char *)plain, plainLength), "payload");
   free(plain);
   free(saltBytes);
   free(data);
   CryptoKey_Release(key);
   DictCrypto_Destroy(list);

   /* Two wraps of the same data differ (salt and IV are random). */
   EXPECT_NE(Wrap("secret", "payload"), text);
}

TEST_F(CryptoPassTest, UnwrapReadsBackAndRefusesWrongPasswords)
{
   // 11 bytes with a zero after "binary", to show that data is carried by length and not as a C
   // string.
   std::string text = Wrap("correct horse", std::string("binary\0data", 11));
   std::string data;
   ASSERT_EQ(Unwrap("correct horse", text, &data), 0);
   EXPECT_EQ(data, std::string("binary\0data", 11));

   SSLLogCapture log;
   // Only the last letter differs from the right password.
   EXPECT_EQ(Unwrap("correct horsf", text, &data), 7);
   EXPECT_TRUE(log.Has("Crypto_PasswordUnwrapData: decryption failed\n"));

   /* Altered data: also the wrong-password answer. */
   DictCrypto *list = nullptr;
   ASSERT_EQ(DictCrypto_FromText(text.data(), text.size(), &list), 0);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(DictCrypto_GetBase64Field(list, "data", &bytes, &length), 0);
   // Flips one bit in the middle of the bytes. They are encoded again afterwards, so the text
   // stays well formed and the failure comes from the decryption, not from Base64.
   bytes[length / 2] ^= 0x10;
   ASSERT_EQ(DictCrypto_SetBase64Field(list, "data", bytes, length), 0);
   free(bytes);
   char *altered = nullptr;
   size_t alteredLength = 0;
   ASSERT_EQ(DictCrypto_ToText(list, false, &altered, &alteredLength), 0);
   EXPECT_EQ(Unwrap("correct horse", std::string(altered, alteredLength), &data), 7);
   free(altered);
   DictCrypto_Destroy(list);
}

TEST_F(CryptoPassTest, UnwrapChecksEveryField)
{
   std::string text = Wrap("pw", "x");
   std::string data;
   /* The readers take the algorithms from the text. */
   EXPECT_EQ(Unwrap("pw", WithField(text, "rounds", "0x3e8"), &data), 0);
   EXPECT_EQ(data, "x");
   // 0x3e8 above is 1000 in hexadecimal and is accepted; digits followed by letters are not read
   // as 1000 but refused.
   EXPECT_EQ(Unwrap("pw", WithField(text, "rounds", "1000abc"), &data), 1);
   // 0 is a valid number and below the limit, so it is the derivation that refuses it.
   EXPECT_EQ(Unwrap("pw", WithField(text, "rounds", "0"), &data), 1);
   SSLLogCapture log;
   // Fits uint32_t but not int32_t, so it must be caught before the count is made signed. 20000000
   // below would fit and is refused by the limit alone.
   EXPECT_EQ(Unwrap("pw", WithField(text, "rounds", "4000000000"), &data), 1);
   EXPECT_TRUE(log.Has("rounds exceed the limit of 10000000"));
   EXPECT_EQ(Unwrap("pw", WithField(text, "rounds", "20000000"), &data), 1);
   EXPECT_EQ(Unwrap("pw", WithField(text, "mac", "HMAC-MD5"), &data), 2);
   // HMAC-SHA-256 is a known name, unlike HMAC-MD5 above, so the lookup passes and the mismatch
   // shows only in decryption.
   EXPECT_EQ(Unwrap("pw", WithField(text, "mac", "HMAC-SHA-256"), &data), 7);
   EXPECT_EQ(Unwrap("pw", WithField(text, "cipher", "AES-512"), &data), 2);
   EXPECT_EQ(Unwrap("pw", WithField(text, "pass2key", "scrypt"), &data), 2);
   // A missing algorithm name gives 2, the same as an unknown one, because the lookup by name gets
   // null. Missing rounds, salt or data give 10 instead.
   EXPECT_EQ(Unwrap("pw", WithField(text, "pass2key", nullptr), &data), 2);
   EXPECT_EQ(Unwrap("pw", WithField(text, "mac", nullptr), &data), 2);
   EXPECT_EQ(Unwrap("pw", WithField(text, "rounds", nullptr), &data), 10);
   EXPECT_EQ(Unwrap("pw", WithField(text, "salt", nullptr), &data), 10);
   EXPECT_EQ(Unwrap("pw", WithField(text, "data", nullptr), &data), 10);
   /* The first failure in field order wins: pass2key before mac. */
   EXPECT_EQ(Unwrap("pw", WithField(WithField(text, "mac", "x"), "rounds", nullptr), &data), 10);
   // The salt is not valid Base64 and the cipher is unknown; cipher is looked up first, so its 2
   // is the answer.
   EXPECT_EQ(Unwrap("pw", WithField(WithField(text, "salt", "!"), "cipher", "x"), &data), 2);
}

TEST_F(CryptoPassTest, PasscodeHash)
{
   char *a = nullptr, *b = nullptr, *c = nullptr;
   // Two calls with the same passcode must agree, which holds only because the salt is fixed; the
   // third differs in one digit.
   ASSERT_EQ(CryptoPass_HashForCompare("1234", 4, &a), 0);
   ASSERT_EQ(CryptoPass_HashForCompare("1234", 4, &b), 0);
   ASSERT_EQ(CryptoPass_HashForCompare("1235", 4, &c), 0);
   EXPECT_EQ(strlen(a), 24u);
   EXPECT_TRUE(Base64_IsValid(a, 24));
   EXPECT_STREQ(a, b);
   EXPECT_STRNE(a, c);
   free(a);
   free(b);
   free(c);
}
