/*
 * cryptoPublicKey_test.cpp --
 *
 *    The RSA and DSA ciphers: generated keys and their PEM forms, the
 *    padding limits, the hybrid encrypted-with-MAC form (also taken apart
 *    and put together with the openssl command), signatures, the PEM
 *    importers and CryptoKey_PEMExport, read back by "openssl pkey".
 */
#include <cstring>
#include <string>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoTestUtil.h"
#include "ssl/sslWrapper.h"
#include "testsupport/tempRoot.h"

namespace {

std::string
KeyText(const CryptoKey *key)
{
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetBytes(key, &bytes, &length);
   return std::string((const char *)bytes, length);
}

class CryptoPublicKeyTest : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      CryptoTestSetUp();
      ASSERT_EQ(CryptoKey_Generate(CipherNamed("RSA-1024"), &rsa_), 0);
   }
   static void TearDownTestSuite()
   {
      CryptoKey_Release(rsa_);
      rsa_ = nullptr;
   }
   void SetUp() override { ASSERT_NE(rsa_, nullptr); }

   static CryptoKey *rsa_;
};

CryptoKey *CryptoPublicKeyTest::rsa_ = nullptr;

}  // namespace

TEST_F(CryptoPublicKeyTest, GeneratedRsaKeyIsUnencryptedPkcs8)
{
   std::string text = KeyText(rsa_);
   EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << text;
   EXPECT_TRUE(CryptoKey_HasPrivateKey(rsa_));
   EXPECT_EQ(CryptoKey_GetCipher(rsa_), CipherNamed("RSA-1024"));

   CryptoKey *pub = nullptr;
   ASSERT_EQ(CryptoKey_GetPublicKey(rsa_, &pub), 0);
   EXPECT_NE(pub, rsa_);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(pub));
   EXPECT_EQ(KeyText(pub).rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
   /* The public key of a public key is itself. */
   CryptoKey *same = nullptr;
   ASSERT_EQ(CryptoKey_GetPublicKey(pub, &same), 0);
   EXPECT_EQ(same, pub);
   CryptoKey_Release(same);
   CryptoKey_Release(pub);
}

TEST_F(CryptoPublicKeyTest, BlockOperationsNeedASymmetricKey)
{
   uint8_t block[16] = {}, out[16];
   uint8_t iv[16] = {};
   EXPECT_EQ(CryptoKey_ECBEncrypt(rsa_, block, out, 16), 4);
   EXPECT_EQ(CryptoKey_CBCEncrypt(rsa_, iv, 16, block, out, 16), 4);
   EXPECT_EQ(CryptoKey_CBCDecrypt(rsa_, iv, 16, block, out, 16), 4);
}

TEST_F(CryptoPublicKeyTest, BytesThatAreNoKeyAreRefused)
{
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   const char junk[] = "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n";
   EXPECT_EQ(CryptoKey_Create(CipherNamed("RSA-2048"), (const uint8_t *)junk, sizeof junk - 1, &key),
             1);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(ERR_peek_error(), 0u) << "the failed parse leaves no OpenSSL errors behind";
}

TEST_F(CryptoPublicKeyTest, PaddingLimits)
{
   const CryptoCipher *cipher = CryptoKey_GetCipher(rsa_);
   Bytes input(200, 0x5a);
   uint8_t *out = nullptr;
   size_t outLength = 0;
   /* PKCS#1 v1.5: shorter than the modulus size less 11. */
   EXPECT_EQ(cipher->publicEncrypt(rsa_, CRYPTO_PADDING_PKCS1, input.data(), 128 - 11, &out,
                                   &outLength),
             3);
   ASSERT_EQ(cipher->publicEncrypt(rsa_, CRYPTO_PADDING_PKCS1, input.data(), 128 - 12, &out,
                                   &outLength),
             0);
   EXPECT_EQ(outLength, 128u);
   size_t consumed = outLength;
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   ASSERT_EQ(cipher->privateDecrypt(rsa_, CRYPTO_PADDING_PKCS1, out, &consumed, &plain,
                                    &plainLength),
             0);
   EXPECT_EQ(plainLength, 116u);
   EXPECT_EQ(Bytes(plain, plain + plainLength), Bytes(116, 0x5a));
   free(plain);
   free(out);

   /* OAEP, kinds 0 and 2: shorter than the modulus size less 41. */
   for (int kind : {CRYPTO_PADDING_OAEP, CRYPTO_PADDING_OAEP_2}) {
      EXPECT_EQ(cipher->publicEncrypt(rsa_, kind, input.data(), 128 - 41, &out, &outLength), 3);
      ASSERT_EQ(cipher->publicEncrypt(rsa_, kind, input.data(), 128 - 42, &out, &outLength), 0);
      /* More input than the modulus: only the modulus is consumed. */
      Bytes longer(out, out + outLength);
      longer.insert(longer.end(), 10, 0);
      consumed = longer.size();
      ASSERT_EQ(cipher->privateDecrypt(rsa_, kind, longer.data(), &consumed, &plain, &plainLength),
                0);
      EXPECT_EQ(consumed, 128u);
      EXPECT_EQ(plainLength, 86u);
      free(plain);
      /* Less than the modulus is refused. */
      consumed = 127;
      EXPECT_EQ(cipher->privateDecrypt(rsa_, kind, out, &consumed, &plain, &plainLength), 3);
      free(out);
   }
}

TEST_F(CryptoPublicKeyTest, HybridEncryptionRoundTrips)
{
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-1");
   Bytes plain = BytesOf("hybrid: RSA-OAEP of an AES-128 key, then AES-CBC with HMAC");
   uint8_t *out = nullptr;
   size_t outLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(rsa_, mac, plain.data(), plain.size(), &out, &outLength), 0);
   size_t padded = 16 * ((plain.size() + 16) / 16);
   EXPECT_EQ(outLength, 128 + 16 + padded + 20);

   uint8_t *back = nullptr;
   size_t backLength = 0;
   ASSERT_EQ(CryptoKey_DecryptWithMAC(rsa_, mac, out, outLength, &back, &backLength), 0);
   EXPECT_EQ(Bytes(back, back + backLength), plain);
   free(back);

   /* The public half encrypts, but cannot decrypt. */
   CryptoKey *pub = nullptr;
   ASSERT_EQ(CryptoKey_GetPublicKey(rsa_, &pub), 0);
   uint8_t *fromPublic = nullptr;
   size_t fromPublicLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(pub, mac, plain.data(), plain.size(), &fromPublic,
                                      &fromPublicLength),
             0);
   SSLLogCapture log;
   back = reinterpret_cast<uint8_t *>(1);
   backLength = 5;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(pub, mac, fromPublic, fromPublicLength, &back, &backLength), 4);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(backLength, 0u);
   EXPECT_TRUE(log.Has("CryptoKey_DecryptWithMAC: can't decrypt without private key\n"));
   ASSERT_EQ(CryptoKey_DecryptWithMAC(rsa_, mac, fromPublic, fromPublicLength, &back, &backLength),
             0);
   EXPECT_EQ(Bytes(back, back + backLength), plain);
   free(back);

   /* A changed RSA block fails. */
   out[5] ^= 1;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(rsa_, mac, out, outLength, &back, &backLength), 1);
   EXPECT_EQ(back, nullptr);
   free(out);
   free(fromPublic);
   CryptoKey_Release(pub);
}

TEST_F(CryptoPublicKeyTest, HybridFormInterchangesWithTheOpensslCommand)
{
   if (!HaveOpensslCommand()) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-1");
   std::string keyFile = root.path("private.pem");
   ASSERT_TRUE(TestSupport_WriteFile(keyFile, KeyText(rsa_)));

   /* Ours, taken apart by openssl: the OAEP block gives the AES key, which decrypts the rest. */
   std::string message = "taken apart by openssl pkeyutl and openssl enc\n";
   uint8_t *out = nullptr;
   size_t outLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(rsa_, mac, (const uint8_t *)message.data(), message.size(),
                                      &out, &outLength),
             0);
   std::string block = root.path("block.bin");
   std::string aesKey = root.path("aes.key");
   std::string body = root.path("body.bin");
   std::string plainFile = root.path("plain.txt");
   size_t bodyLength = outLength - 128 - 16 - 20;
   ASSERT_TRUE(TestSupport_WriteFile(block, std::string((const char *)out, 128)));
   ASSERT_TRUE(TestSupport_WriteFile(body, std::string((const char *)out + 144, bodyLength)));
   ASSERT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + keyFile +
                        " -pkeyopt rsa_padding_mode:oaep -in " + block + " -out " + aesKey),
             0);
   std::string aes = TestSupport_ReadFile(aesKey);
   ASSERT_EQ(aes.size(), 16u);
   ASSERT_EQ(RunCommand("openssl enc -d -aes-128-cbc -K " + ToHex((const uint8_t *)aes.data(), 16) +
                        " -iv " + ToHex(out + 128, 16) + " -in " + body + " -out " + plainFile),
             0);
   EXPECT_EQ(TestSupport_ReadFile(plainFile), message);
   free(out);

   /* Put together with an OAEP block made by openssl: decrypted here. */
   Bytes sessionBytes = FromHex("00112233445566778899aabbccddeeff");
   ASSERT_TRUE(TestSupport_WriteFile(aesKey, std::string(sessionBytes.begin(), sessionBytes.end())));
   ASSERT_EQ(RunCommand("openssl pkeyutl -encrypt -inkey " + keyFile +
                        " -pkeyopt rsa_padding_mode:oaep -in " + aesKey + " -out " + block),
             0);
   CryptoKey *session = KeyFromBytes("AES-128", sessionBytes);
   uint8_t *symmetric = nullptr;
   size_t symmetricLength = 0;
   ASSERT_EQ(SymmetricEncryptWithMAC(session, mac, (const uint8_t *)message.data(), message.size(),
                                     &symmetric, &symmetricLength),
             0);
   std::string hybrid = TestSupport_ReadFile(block) +
                        std::string((const char *)symmetric, symmetricLength);
   uint8_t *back = nullptr;
   size_t backLength = 0;
   ASSERT_EQ(CryptoKey_DecryptWithMAC(rsa_, mac, (const uint8_t *)hybrid.data(), hybrid.size(),
                                      &back, &backLength),
             0);
   EXPECT_EQ(std::string((const char *)back, backLength), message);
   free(back);
   free(symmetric);
   CryptoKey_Release(session);
}

TEST_F(CryptoPublicKeyTest, SignaturesOverSha1Digests)
{
   const CryptoCipher *cipher = CryptoKey_GetCipher(rsa_);
   const CryptoHash *sha1 = nullptr, *sha256 = nullptr;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   ASSERT_EQ(CryptoHash_FromString("SHA-256", &sha256), 0);
   uint8_t digest[20];
   ASSERT_EQ(CryptoHash_Compute(sha1, "signed text", 11, digest, 20), 0);
   uint8_t *sig = nullptr;
   size_t sigLength = 0;
   ASSERT_EQ(cipher->sign(rsa_, sha1, digest, 20, &sig, &sigLength), 0);
   EXPECT_EQ(sigLength, 128u);
   EXPECT_EQ(cipher->verify(rsa_, sha1, digest, 20, sig, (int64_t)sigLength), 0);
   CryptoKey *pub = nullptr;
   ASSERT_EQ(CryptoKey_GetPublicKey(rsa_, &pub), 0);
   EXPECT_EQ(cipher->verify(pub, sha1, digest, 20, sig, (int64_t)sigLength), 0);
   digest[0] ^= 1;
   EXPECT_EQ(cipher->verify(pub, sha1, digest, 20, sig, (int64_t)sigLength), 1);
   EXPECT_EQ(cipher->verify(pub, sha1, digest, 20, sig, -1), 1);
   EXPECT_EQ(cipher->verify(pub, sha256, digest, 20, sig, (int64_t)sigLength), 4);
   uint8_t *none = nullptr;
   EXPECT_EQ(cipher->sign(rsa_, sha256, digest, 20, &none, &sigLength), 4);
   EXPECT_EQ(none, nullptr);
   void *native = nullptr;
   EXPECT_EQ(cipher->getNativeKey(rsa_, &native), 0);
   EXPECT_EQ(native, rsa_->cipherData);
   free(sig);
   CryptoKey_Release(pub);
}

TEST_F(CryptoPublicKeyTest, PemExportIsReadByOpensslPkey)
{
   if (!HaveOpensslCommand()) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   char *text = nullptr;
   size_t length = 0;

   ASSERT_EQ(CryptoKey_Export(rsa_, nullptr, &text, &length), 0);
   EXPECT_EQ(strlen(text), length);
   EXPECT_EQ(std::string(text, length), KeyText(rsa_));
   std::string plainFile = root.path("plain.pem");
   ASSERT_TRUE(TestSupport_WriteFile(plainFile, text));
   EXPECT_EQ(RunCommand("openssl pkey -in " + plainFile + " -noout 2>/dev/null"), 0);
   Util_ZeroFreeString(text);

   ASSERT_EQ(CryptoKey_Export(rsa_, "open sesame", &text, &length), 0);
   EXPECT_EQ(std::string(text).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
   std::string encryptedFile = root.path("encrypted.pem");
   ASSERT_TRUE(TestSupport_WriteFile(encryptedFile, text));
   EXPECT_EQ(RunCommand("openssl pkey -in " + encryptedFile +
                        " -passin 'pass:open sesame' -noout 2>/dev/null"),
             0);
   EXPECT_NE(RunCommand("openssl pkey -in " + encryptedFile + " -passin pass:wrong -noout "
                        "2>/dev/null"),
             0);
   /* And imported again with the password: the key holds unencrypted PKCS#8. */
   CryptoKey *imported = nullptr;
   ASSERT_EQ(CryptoKey_Import(text, length, "open sesame", &imported), 0);
   EXPECT_EQ(KeyText(imported), KeyText(rsa_));
   EXPECT_TRUE(CryptoKey_HasPrivateKey(imported));
   CryptoKey_Release(imported);
   EXPECT_NE(CryptoKey_Import(text, length, "wrong", &imported), 0);
   EXPECT_EQ(imported, nullptr);
   Util_ZeroFreeString(text);

   CryptoKey *pub = nullptr;
   ASSERT_EQ(CryptoKey_GetPublicKey(rsa_, &pub), 0);
   ASSERT_EQ(CryptoKey_Export(pub, "ignored for a public key", &text, &length), 0);
   EXPECT_EQ(std::string(text).rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
   std::string publicFile = root.path("public.pem");
   ASSERT_TRUE(TestSupport_WriteFile(publicFile, text));
   EXPECT_EQ(RunCommand("openssl rsa -RSAPublicKey_in -in " + publicFile + " -noout 2>/dev/null"),
             0);
   ASSERT_EQ(CryptoKey_Import(text, length, nullptr, &imported), 0);
   EXPECT_FALSE(CryptoKey_HasPrivateKey(imported));
   EXPECT_EQ(CryptoKey_GetCipher(imported), CipherNamed("RSA-1024"));
   CryptoKey_Release(imported);
   Util_ZeroFreeString(text);
   CryptoKey_Release(pub);
}

TEST_F(CryptoPublicKeyTest, ImportersNormaliseForeignPem)
{
   if (!HaveOpensslCommand()) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   std::string traditional = root.path("traditional.pem");
   std::string encrypted = root.path("encrypted.pem");
   ASSERT_EQ(RunCommand("openssl genrsa -traditional -out " + traditional + " 512 2>/dev/null"), 0);
   ASSERT_EQ(RunCommand("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + traditional +
                        " -passout pass:pw -out " + encrypted),
             0);
   std::string text = TestSupport_ReadFile(traditional);
   ASSERT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoRSA_Import(text.data(), text.size(), nullptr, &key), 0);
   EXPECT_EQ(CryptoKey_GetCipher(key), CipherNamed("RSA-512"));
   EXPECT_EQ(KeyText(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
   CryptoKey_Release(key);

   std::string enc = TestSupport_ReadFile(encrypted);
   ASSERT_EQ(CryptoRSA_Import(enc.data(), enc.size(), "pw", &key), 0);
   EXPECT_EQ(KeyText(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
   CryptoKey_Release(key);
   SSLLogCapture log;
   EXPECT_EQ(CryptoRSA_Import(enc.data(), enc.size(), nullptr, &key), 1);
   EXPECT_EQ(key, nullptr);
   EXPECT_TRUE(log.Has("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, error code = 0x"));
}

TEST_F(CryptoPublicKeyTest, UnsupportedRsaSizeIsUnknownAlgorithm)
{
   if (!HaveOpensslCommand()) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   std::string file = root.path("rsa3072.pem");
   ASSERT_EQ(RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + file +
                        " 2>/dev/null"),
             0);
   std::string text = TestSupport_ReadFile(file);
   SSLLogCapture log;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoRSA_Import(text.data(), text.size(), nullptr, &key), 2);
   EXPECT_EQ(key, nullptr);
   EXPECT_TRUE(log.Has("CryptoRSA_Import: bit number not supported.\n"));
}

TEST_F(CryptoPublicKeyTest, DsaKeysSignAndTravelAsPem)
{
   CryptoKey *dsa = nullptr;
   ASSERT_EQ(CryptoKey_Generate(CipherNamed("DSA-1024"), &dsa), 0);
   EXPECT_TRUE(CryptoKey_HasPrivateKey(dsa));
   EXPECT_EQ(KeyText(dsa).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
   const CryptoCipher *cipher = CryptoKey_GetCipher(dsa);
   const CryptoHash *sha1 = nullptr;
   ASSERT_EQ(CryptoHash_FromString("SHA-1", &sha1), 0);
   uint8_t digest[20];
   ASSERT_EQ(CryptoHash_Compute(sha1, "dsa", 3, digest, 20), 0);
   uint8_t *sig = nullptr;
   size_t sigLength = 0;
   ASSERT_EQ(cipher->sign(dsa, sha1, digest, 20, &sig, &sigLength), 0);

   CryptoKey *pub = nullptr;
   ASSERT_EQ(CryptoKey_GetPublicKey(dsa, &pub), 0);
   std::string pubText = KeyText(pub);
   EXPECT_EQ(pubText.rfind("-----BEGIN DSA PUBLIC KEY-----\n", 0), 0u) << pubText;
   EXPECT_EQ(cipher->verify(pub, sha1, digest, 20, sig, (int64_t)sigLength), 0);
   digest[3] ^= 4;
   EXPECT_EQ(cipher->verify(pub, sha1, digest, 20, sig, (int64_t)sigLength), 1);

   /* The public text imports as a DSA public key (after the RSA importer refused it). */
   CryptoKey *imported = nullptr;
   ASSERT_EQ(CryptoKey_Import(pubText.data(), pubText.size(), nullptr, &imported), 0);
   EXPECT_EQ(CryptoKey_GetCipher(imported), CipherNamed("DSA-1024"));
   EXPECT_FALSE(CryptoKey_HasPrivateKey(imported));
   EXPECT_EQ(KeyText(imported), pubText);
   CryptoKey_Release(imported);

   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(CryptoKey_Export(dsa, "pw", &text, &length), 0);
   ASSERT_EQ(CryptoKey_Import(text, length, "pw", &imported), 0);
   EXPECT_EQ(CryptoKey_GetCipher(imported), CipherNamed("DSA-1024"));
   EXPECT_EQ(KeyText(imported), KeyText(dsa));
   CryptoKey_Release(imported);
   Util_ZeroFreeString(text);

   /* DSA only signs. */
   uint8_t *out = nullptr;
   size_t outLength = 0;
   EXPECT_EQ(CryptoKey_EncryptWithMAC(dsa, KeyedHashNamed("HMAC-SHA-1"), digest, 20, &out,
                                      &outLength),
             4);
   EXPECT_EQ(out, nullptr);

   if (HaveOpensslCommand()) {
      TempRoot root;
      std::string file = root.path("dsa.pem");
      ASSERT_TRUE(TestSupport_WriteFile(file, KeyText(dsa)));
      EXPECT_EQ(RunCommand("openssl pkey -in " + file + " -noout 2>/dev/null"), 0);
   }
   free(sig);
   CryptoKey_Release(pub);
   CryptoKey_Release(dsa);
}
