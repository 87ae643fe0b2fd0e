/*
 * cryptoCipher_test.cpp --
 *
 *    AES against NIST SP 800-38A, CBC chaining and its size checks, the
 *    key object's life, padding, the encrypted-with-MAC layout byte for
 *    byte, its failures, the result texts, and interchange with the
 *    openssl command (AES-CBC decrypted by "openssl enc").
 */
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoTestUtil.h"
#include "testsupport/tempRoot.h"

namespace {

// Runs the AES, key-object, padding and encrypted-with-MAC functions on fixed inputs and compares
// the output bytes, the result codes and the logged text. Raw CBC is checked against fixed vectors
// first and then serves as the tool that exposes what the padded and MACed forms contain. Tests
// that need a key build it from known bytes or let the library generate it, and give back each
// reference they hold with CryptoKey_Release. The numeric results follow the text table in
// cryptoError.cpp: 0 is success, 1 a failed operation, 2 an unknown algorithm and 3 an invalid
// buffer size. Where log text is checked, an SSLLogCapture is constructed before the call that
// should write it.
class CryptoCipherTest : public testing::Test {
protected:
   void SetUp() override { CryptoTestSetUp(); }
};

// Kept as hex text because it is used two ways: decoded for the library calls and pasted unchanged
// into the openssl command line. The CBC calls overwrite the IV buffer they are given, so tests
// decode this again whenever they need the starting value.
const char kIv[] = "000102030405060708090a0b0c0d0e0f";
// The adjacent literals join into 128 hex digits, which is 64 bytes or four AES blocks. The ECB
// test walks the same four blocks one at a time.
const char kPlain[] =
   "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
   "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";

// The key and the expected ciphertext are hex, and cipher is the registry name. The key's decoded
// length must be that cipher's key size, and cbc covers all four blocks of kPlain encrypted under
// kIv.
struct AesVector {
   const char *cipher;
   const char *key;
   const char *cbc;
};

// The rows differ only in key length: 16, 24 and 32 bytes. Row 0 is also picked by index in the
// chaining test, which names its cipher from the row, so reordering changes what that test covers.
const AesVector kCbcVectors[] = {
   {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
    "7649abac8119b246cee98e9b12e9197d" "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516" "3ff1caa1681fac09120eca307586e1a7"},
   {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
    "4f021db243bc633d7178183a9fa071e8" "b4d9ada9ad7dedf4e5e738763f69145a"
    "571b242012fb7ae07fa9baac3df102e0" "08b0e27988598881d920a9e64f5615cd"},
   {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

}  // namespace

TEST_F(CryptoCipherTest, CbcSp800_38A)
{
   for (const AesVector &v : kCbcVectors) {
      CryptoKey *key = KeyFromBytes(v.cipher, FromHex(v.key));
      ASSERT_NE(key, nullptr);
      Bytes plain = FromHex(kPlain);
      Bytes out(plain.size());
      Bytes iv = FromHex(kIv);
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), iv.size(), plain.data(), out.data(),
                                     out.size()),
                0);
      EXPECT_EQ(ToHex(out), v.cbc) << v.cipher;
      /* The IV buffer now holds the last ciphertext block. */
      EXPECT_EQ(ToHex(iv), std::string(v.cbc).substr(96)) << v.cipher;

      Bytes back(plain.size());
      // The encryption left its last ciphertext block in iv. Decrypting with that value would
      // spoil the first plaintext block, since CBC XORs the IV into it.
      iv = FromHex(kIv);
      ASSERT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), iv.size(), out.data(), back.data(),
                                     back.size()),
                0);
      EXPECT_EQ(back, plain) << v.cipher;
      CryptoKey_Release(key);
   }
}

TEST_F(CryptoCipherTest, CbcCallsChainThroughTheIv)
{
   const AesVector &v = kCbcVectors[0];
   CryptoKey *key = KeyFromBytes(v.cipher, FromHex(v.key));
   Bytes plain = FromHex(kPlain);
   Bytes out(plain.size());
   Bytes iv = FromHex(kIv);
   /* One block, then three: the same as four at once. */
   ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), out.data(), 16), 0);
   // The iv is deliberately not reset here: after the first call it holds ciphertext block 0,
   // which is what CBC mixes into block 1. The pieces are 16 and 48 bytes, together the 64 of the
   // vector.
   ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data() + 16, out.data() + 16, 48), 0);
   EXPECT_EQ(ToHex(out), v.cbc);
   /* In place. */
   iv = FromHex(kIv);
   // Input and output are the same buffer. Undoing block n+1 needs ciphertext block n, so a
   // decryptor that overwrote a block before saving it would damage the blocks that follow.
   ASSERT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 16, out.data(), out.data(), out.size()), 0);
   EXPECT_EQ(out, plain);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, EcbSp800_38A)
{
   CryptoKey *key = KeyFromBytes("AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
   Bytes plain = FromHex(kPlain);
   const char *expected[] = {"3ad77bb40d7a3660a89ecaf32466ef97", "f5d3d58503b9699de785895a96fdbaaf",
                             "43b1cd7f598ece23881b00e3ed030688", "7b0c785e27e8ad3f8223207104725dd4"};
   // With no chaining, each block has its own expected value and can be encrypted in any order.
   // Block i starts at byte 16 * i, so i = 2 covers bytes 32 to 47.
   for (int i = 0; i < 4; i++) {
      uint8_t out[16];
      ASSERT_EQ(CryptoKey_ECBEncrypt(key, plain.data() + 16 * i, out, 16), 0);
      EXPECT_EQ(ToHex(out, 16), expected[i]);
      uint8_t back[16];
      // The reverse direction is reached through the function pointer in the key's cipher, which
      // takes the key, then the input block, then the output block.
      key->cipher->ecbDecrypt(key, out, back);
      EXPECT_EQ(memcmp(back, plain.data() + 16 * i, 16), 0);
   }
   uint8_t out[32];
   EXPECT_EQ(CryptoKey_ECBEncrypt(key, plain.data(), out, 0), 0);
   // The ECB call handles a single block: 32 is refused although it is a multiple of 16. The out
   // array is 32 bytes long, so it would hold both blocks if they were written.
   EXPECT_EQ(CryptoKey_ECBEncrypt(key, plain.data(), out, 32), 3);
   EXPECT_EQ(CryptoKey_ECBEncrypt(key, plain.data(), out, 15), 3);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, CbcSizeFaultsZeroTheOutputAndLog)
{
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 1));
   // The 0xee fill makes a zeroed output distinguishable from an untouched one, which is why out
   // is refilled before each later call.
   Bytes in(32, 7), out(32, 0xee), iv(16, 0);
   SSLLogCapture log;
   // Only the stated IV size is wrong; the buffer itself has 16 bytes. The output must still be
   // cleared, so a caller that overlooks the result code does not go on with stale bytes.
   EXPECT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 8, in.data(), out.data(), 32), 3);
   EXPECT_EQ(out, Bytes(32, 0));
   EXPECT_TRUE(log.Has("CryptoKey_CBCDecrypt: wrong IV size (expected 16 bytes, got 8)\n"));
   out.assign(32, 0xee);
   // Here the stated text length is 20, so only the first 20 output bytes are compared with zero.
   EXPECT_EQ(CryptoKey_CBCDecrypt(key, iv.data(), 16, in.data(), out.data(), 20), 3);
   EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), Bytes(20, 0));
   EXPECT_TRUE(log.Has("CryptoKey_CBCDecrypt: text size (20 bytes) not a multiple of block size "
                       "(16 bytes)\n"));
   out.assign(32, 0xee);
   // The stated size is one more than the buffer holds, so this call relies on the size being
   // rejected before the IV is read.
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 17, in.data(), out.data(), 32), 3);
   EXPECT_EQ(out, Bytes(32, 0));
   EXPECT_TRUE(log.Has("CryptoKey_CBCEncrypt: wrong IV size"));
   /* Length 0 does nothing. */
   out.assign(32, 0xee);
   EXPECT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, in.data(), out.data(), 0), 0);
   EXPECT_EQ(out, Bytes(32, 0xee));
   // The IV began as zeros, and this check comes after all the calls, so neither the refused ones
   // nor the empty one may have advanced it.
   EXPECT_EQ(iv, Bytes(16, 0));
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, KeyLengthMustMatchTheCipher)
{
   SSLLogCapture log;
   // A non-null marker, never dereferenced, so that the null seen afterwards proves the failing
   // create wrote to its output parameter.
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   Bytes sixteen(16, 3);
   EXPECT_EQ(CryptoKey_Create(CipherNamed("AES-256"), sixteen.data(), 16, &key), 1);
   EXPECT_EQ(key, nullptr);
   EXPECT_TRUE(log.Has("can't use 128-bit key with 256-bit cipher\n"));
   Bytes thirtyTwo(32, 3);
   EXPECT_EQ(CryptoKey_Create(CipherNamed("AES-256"), thirtyTwo.data(), 32, &key), 0);
   ASSERT_NE(key, nullptr);
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   // The returned bytes are treated as borrowed from the key: they are compared while the key is
   // alive, and only the key is released.
   CryptoKey_GetBytes(key, &bytes, &length);
   EXPECT_EQ(Bytes(bytes, bytes + length), thirtyTwo);
   EXPECT_EQ(CryptoKey_GetCipher(key), CipherNamed("AES-256"));
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, CipherRegistry)
{
   const char *names[] = {"AES-128", "AES-192", "AES-256", "RSA-512",
                          "RSA-1024", "RSA-2048", "RSA-4096", "DSA-1024"};
   // This is an assertion rather than an expectation because the loop below indexes eight entries
   // of the registry. The loop then fixes both the order of the entries and the lookup by name.
   ASSERT_EQ(cryptoCipherCount, 8u);
   for (size_t i = 0; i < 8; i++) {
      EXPECT_STREQ(CryptoCipher_GetName(cryptoCiphers[i]), names[i]);
      EXPECT_EQ(CipherNamed(names[i]), cryptoCiphers[i]);
   }
   const CryptoCipher *aes = CipherNamed("AES-192");
   EXPECT_EQ(CryptoCipher_GetKind(aes), CRYPTO_CIPHER_KIND_SYMMETRIC);
   EXPECT_EQ(CryptoCipher_GetBlockSize(aes), 16);
   EXPECT_EQ(CryptoCipher_GetKeySize(aes), 24);
   const CryptoCipher *rsa = CipherNamed("RSA-2048");
   EXPECT_EQ(CryptoCipher_GetKind(rsa), CRYPTO_CIPHER_KIND_ASYMMETRIC);
   // For RSA both sizes are -1, so a caller has to check the kind before using either value as a
   // length.
   EXPECT_EQ(CryptoCipher_GetBlockSize(rsa), -1);
   EXPECT_EQ(CryptoCipher_GetKeySize(rsa), -1);
   // Starting from a valid cipher shows that a failed lookup resets the result to null. The first
   // name differs from a registered one only in case, so matching is case-sensitive.
   const CryptoCipher *none = aes;
   EXPECT_EQ(CryptoCipher_FromString("aes-128", &none), 2);
   EXPECT_EQ(none, nullptr);
   EXPECT_EQ(CryptoCipher_FromString("AES-512", &none), 2);
}

TEST_F(CryptoCipherTest, GeneratedKeysAreRandomAndOfTheKeySize)
{
   for (const char *name : {"AES-128", "AES-192", "AES-256"}) {
      CryptoKey *a = nullptr, *b = nullptr;
      ASSERT_EQ(CryptoKey_Generate(CipherNamed(name), &a), 0);
      ASSERT_EQ(CryptoKey_Generate(CipherNamed(name), &b), 0);
      const uint8_t *ab, *bb;
      size_t al, bl;
      CryptoKey_GetBytes(a, &ab, &al);
      CryptoKey_GetBytes(b, &bb, &bl);
      EXPECT_EQ(al, (size_t)CryptoCipher_GetKeySize(CipherNamed(name)));
      EXPECT_EQ(al, bl);
      // Two independent random keys could match by chance, but even for the shortest, 16 bytes,
      // the odds are 1 in 2^128.
      EXPECT_NE(memcmp(ab, bb, al), 0);
      CryptoKey_Release(a);
      CryptoKey_Release(b);
   }
}

TEST_F(CryptoCipherTest, CloneSharesTheKeyAndTheLastReleaseDestroysIt)
{
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 9));
   CryptoKey *clone = CryptoKey_Clone(key);
   // A clone is the same pointer with one more reference, not a copy, so each clone needs a
   // release of its own.
   EXPECT_EQ(clone, key);
   EXPECT_EQ(key->refCount, 2u);
   CryptoKey_Release(clone);
   EXPECT_EQ(key->refCount, 1u);
   // One reference remains, so the cipher's expanded state must still be present after the first
   // release.
   EXPECT_NE(key->cipherData, nullptr);
   CryptoKey_Release(key);   /* the sanitizer build reports a double destroy or a leak */
   CryptoKey_Release(nullptr);

   /* Many holders on many threads: destroyed exactly once. */
   CryptoKey *shared = KeyFromBytes("AES-128", Bytes(16, 9));
   std::vector<CryptoKey *> refs;
   for (int i = 0; i < 999; i++) {
      refs.push_back(CryptoKey_Clone(shared));
   }
   // The original reference joins the 999 clones, making 1000 releases for 1000 references. No use
   // of shared is allowed once the threads have run.
   refs.push_back(shared);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&refs, t] {
         // Thread t takes every eighth index, for example 3, 11, 19 for t = 3, so each reference
         // is released by exactly one thread. The vector is only read meanwhile and needs no lock;
         // t is captured by value because the loop variable changes.
         for (size_t i = t; i < refs.size(); i += 8) {
            CryptoKey_Release(refs[i]);
         }
      });
   }
   // The threads hold refs by reference, so they must finish before it goes out of scope.
   for (auto &t : threads) {
      t.join();
   }
}

TEST_F(CryptoCipherTest, SymmetricKeyIsItsOwnPublicKey)
{
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 9));
   EXPECT_FALSE(CryptoKey_HasPrivateKey(key));
   CryptoKey *pub = nullptr;
   EXPECT_EQ(CryptoKey_GetPublicKey(key, &pub), 0);
   EXPECT_EQ(pub, key);
   // The public key is the same object but carries its own reference, so the one pointer is
   // released twice.
   CryptoKey_Release(pub);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, PaddingAddsOneToABlockOfBytes)
{
   CryptoKey *key = KeyFromBytes("AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
   Bytes iv = FromHex(kIv);
   // The padded size is the next multiple of 16 strictly above the length, and the pad value is
   // the difference. Length 17 gives 32 and 32 - 17 = 15; length 16 gives a whole extra block of
   // sixteen 16s, so the last byte is always padding.
   struct {
      size_t length;
      size_t padded;
      uint8_t padValue;
   } cases[] = {{0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 32, 16}, {17, 32, 15}, {64, 80, 16}};
   for (const auto &c : cases) {
      Bytes plain(c.length, 0x41);
      Bytes out(c.padded);
      ASSERT_EQ(EncryptWithPadding(key, iv.data(), 16, plain.data(), c.length, out.data(),
                                   out.size()),
                0);
      /* Decrypt without the padding check to see the padding bytes. */
      Bytes raw(c.padded);
      // The raw CBC call advances the IV it is given, so it gets a copy. EncryptWithPadding leaves
      // the caller's IV alone, which is checked below and lets the same iv serve all the cases.
      Bytes ivCopy = iv;
      ASSERT_EQ(CryptoKey_CBCDecrypt(key, ivCopy.data(), 16, out.data(), raw.data(), raw.size()),
                0);
      EXPECT_EQ(Bytes(raw.begin(), raw.begin() + c.length), plain);
      EXPECT_EQ(Bytes(raw.begin() + c.length, raw.end()), Bytes(c.padded - c.length, c.padValue));
      EXPECT_EQ(iv, FromHex(kIv)) << "the caller's IV is not changed";

      Bytes back(c.padded + 5, 0xee);
      // backSize goes in as the buffer's capacity and comes out as the plaintext length. For the
      // 17-byte case that is 37 in and 17 out.
      size_t backSize = back.size();
      ASSERT_EQ(DecryptWithPadding(key, out.size(), iv.data(), 16, out.data(), back.data(),
                                   &backSize),
                0);
      EXPECT_EQ(backSize, c.length);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + c.length), plain);
      /* The padding bytes are zeroed in the buffer. */
      EXPECT_EQ(Bytes(back.begin() + c.length, back.begin() + c.padded),
                Bytes(c.padded - c.length, 0));
   }
   /* The output size must be the padded size exactly. */
   Bytes out(32, 0xee);
   // Sixteen bytes pad to 32, so an output of 16 is refused although the text itself would fit.
   // The result is 1, not the 3 that the raw CBC size checks give.
   EXPECT_EQ(EncryptWithPadding(key, iv.data(), 16, out.data(), 16, out.data(), 16), 1);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, BadPaddingFailsAndZeroesTheBuffer)
{
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 5));
   Bytes iv(16, 0);
   /* Last blocks whose decryption is not a valid padding. */
   std::vector<Bytes> lastBlocks = {
      Bytes(16, 0),                 /* last byte 0 */
      Bytes(16, 17),                /* value greater than the block size */
   };
   // The last byte announces four padding bytes, at indexes 12 to 15, and index 13 disagrees. A
   // check of the last byte alone would accept this block, so it shows that all the announced
   // bytes are compared.
   Bytes mixed(16, 4);
   mixed[13] = 3;                   /* one padding byte differs */
   lastBlocks.push_back(mixed);
   for (const Bytes &last : lastBlocks) {
      Bytes cipherText(16);
      Bytes ivCopy = iv;
      // Raw CBC adds no padding, so the ciphertext decrypts to exactly the malformed block;
      // EncryptWithPadding could not produce it.
      ASSERT_EQ(CryptoKey_CBCEncrypt(key, ivCopy.data(), 16, last.data(), cipherText.data(), 16),
                0);
      Bytes plain(16, 0xee);
      size_t size = plain.size();
      EXPECT_EQ(DecryptWithPadding(key, 16, iv.data(), 16, cipherText.data(), plain.data(), &size),
                1);
      // By the time the padding is judged the block has been decrypted, so the failure path has to
      // clear it from the caller's buffer.
      EXPECT_EQ(plain, Bytes(16, 0));
   }
   SSLLogCapture log;
   Bytes plain(16);
   size_t size = 16;
   // The zero length triggers this message, since the pointer is not null. No valid ciphertext is
   // empty: even an empty plaintext encrypts to one block.
   EXPECT_EQ(DecryptWithPadding(key, 0, iv.data(), 16, plain.data(), plain.data(), &size), 3);
   EXPECT_TRUE(log.Has("DecryptWithPadding: null ciphertext\n"));
   // The stated 20 bytes also exceed the plaintext capacity, yet the logged fault is the block
   // multiple, so that check comes before the capacity check.
   EXPECT_EQ(DecryptWithPadding(key, 20, iv.data(), 16, plain.data(), plain.data(), &size), 3);
   EXPECT_TRUE(log.Has("DecryptWithPadding: ciphertext (20 bytes) not a multiple of block size "
                       "(16 bytes)\n"));
   size = 8;
   EXPECT_EQ(DecryptWithPadding(key, 16, iv.data(), 16, plain.data(), plain.data(), &size), 3);
   EXPECT_TRUE(log.Has("DecryptWithPadding: plainTextSize (8 bytes) < cipherTextSize (16 bytes)\n"));
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, EncryptedWithMacLayoutByteForByte)
{
   Bytes rawKey = FromHex("000102030405060708090a0b0c0d0e0f");
   CryptoKey *key = KeyFromBytes("AES-128", rawKey);
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-1");
   // Seventeen bytes spill one byte into a second block, so the padding is 15 bytes long and easy
   // to tell from the text.
   Bytes plain = BytesOf("seventeen bytes!!");
   uint8_t *out = nullptr;
   size_t outLength = 0;
   ASSERT_EQ(SymmetricEncryptWithMAC(key, mac, plain.data(), plain.size(), &out, &outLength), 0);
   // The three parts are the IV at offset 0, the ciphertext at 16 and the SHA-1 MAC at 48, 68
   // bytes in all.
   ASSERT_EQ(outLength, 16u + 32u + 20u);
   // The IV is chosen inside the call, so it has to be read back from the output before the
   // ciphertext can be recomputed.
   Bytes iv(out, out + 16);
   /* The ciphertext is CBC of the plaintext and 15 bytes of 15 under the IV. */
   Bytes padded = plain;
   padded.insert(padded.end(), 15, 15);
   Bytes expected(32);
   Bytes ivCopy = iv;
   ASSERT_EQ(CryptoKey_CBCEncrypt(key, ivCopy.data(), 16, padded.data(), expected.data(), 32), 0);
   EXPECT_EQ(Bytes(out + 16, out + 48), expected);
   /* The MAC is over the plaintext, keyed with the raw key bytes. */
   uint8_t expectedMac[20];
   ASSERT_EQ(CryptoKeyedHash_Compute(mac, rawKey.data(), rawKey.size(), plain.data(), plain.size(),
                                     expectedMac, 20),
             0);
   EXPECT_EQ(ToHex(out + 48, 20), ToHex(expectedMac, 20));

   uint8_t *back = nullptr;
   size_t backLength = 0;
   ASSERT_EQ(SymmetricDecryptWithMAC(outLength, key, mac, out, &back, &backLength), 0);
   EXPECT_EQ(Bytes(back, back + backLength), plain);
   // The plaintext buffer belongs to the caller, who wipes it before freeing. The ciphertext needs
   // only a plain free.
   Mem_WipeFree(back, backLength);

   /* A fresh IV each time. */
   uint8_t *again = nullptr;
   size_t againLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(key, mac, plain.data(), plain.size(), &again, &againLength), 0);
   // With a repeated IV, equal plaintexts under one key would give equal ciphertexts, so two calls
   // on the same input must differ here.
   EXPECT_NE(Bytes(again, again + 16), iv);
   free(again);
   free(out);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, EmptyPlaintextIsTheShortestLayout)
{
   CryptoKey *key = KeyFromBytes("AES-256", Bytes(32, 1));
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-256");
   uint8_t *out = nullptr;
   size_t outLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(key, mac, nullptr, 0, &out, &outLength), 0);
   // An empty text still costs a full padding block, so the minimum is 16 for the IV, 16 for the
   // ciphertext and 32 for the SHA-256 MAC.
   EXPECT_EQ(outLength, 16u + 16u + 32u);
   uint8_t *back = reinterpret_cast<uint8_t *>(1);
   size_t backLength = 99;
   ASSERT_EQ(CryptoKey_DecryptWithMAC(key, mac, out, outLength, &back, &backLength), 0);
   EXPECT_EQ(backLength, 0u);
   // The marker value 1 must have been replaced by now, because free accepts only null or a heap
   // pointer.
   free(back);

   /* One byte less than the minimum fails before any decryption. */
   SSLLogCapture log;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(key, mac, out, outLength - 1, &back, &backLength), 1);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(backLength, 0u);
   EXPECT_TRUE(log.Has("SymmetricDecryptWithMAC: inputSize (63 bytes) less than minimum "
                       "(64 bytes)\n"));
   free(out);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, AnyChangedByteFailsWithOneAnswer)
{
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 0x42));
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-1");
   // The text is 30 bytes, so the padding is two bytes of 2 and the output is 16 + 32 + 20 = 68
   // bytes.
   Bytes plain = BytesOf("attack at dawn, attack at dusk");
   uint8_t *out = nullptr;
   size_t outLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(key, mac, plain.data(), plain.size(), &out, &outLength), 0);
   for (size_t i = 0; i < outLength; i++) {
      Bytes changed(out, out + outLength);
      // The flips reach different checks. One in the IV alters a byte of text and leaves the
      // padding valid, so only the MAC notices; one at byte 31 turns the final padding byte from 2
      // to 3 and breaks the padding. Both must look alike to the caller, as telling them apart
      // would help decrypt messages without the key.
      changed[i] ^= 0x01;
      // A new capture per iteration keeps an earlier byte's message from satisfying this one's
      // check.
      SSLLogCapture log;
      uint8_t *back = reinterpret_cast<uint8_t *>(1);
      size_t backLength = 7;
      EXPECT_EQ(CryptoKey_DecryptWithMAC(key, mac, changed.data(), changed.size(), &back,
                                         &backLength),
                1)
         << "byte " << i;
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(backLength, 0u);
      /* Padding or MAC, the log says the same. */
      EXPECT_EQ(log.Text().find("SymmetricDecryptWithMAC: MAC verification failed\n") !=
                   std::string::npos,
                true)
         << "byte " << i << ": " << log.Text();
   }
   /* The last ciphertext block decides the padding: break it on purpose. */
   Bytes badPad(out, out + outLength);
   // Index 47 is the last byte of the second ciphertext block. Changing it scrambles that whole
   // block on decryption, text and padding together.
   badPad[16 + 16 + 15] ^= 0x80;
   SSLLogCapture log;
   uint8_t *back = nullptr;
   size_t backLength = 0;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(key, mac, badPad.data(), badPad.size(), &back, &backLength), 1);
   // A count of one also rules out a second report when both the padding and the MAC are wrong.
   EXPECT_EQ(log.Count("MAC verification failed"), 1u);
   free(out);
   CryptoKey_Release(key);
}

TEST_F(CryptoCipherTest, ErrorTexts)
{
   // The plain form drops the marker and the parenthesised identifier by returning what follows
   // the first closing parenthesis; the Msg form returns the whole table entry.
   EXPECT_STREQ(CryptoError_ToString(0), "The operation completed successfully");
   EXPECT_STREQ(CryptoError_ToString(7), "Wrong password supplied");
   EXPECT_STREQ(CryptoError_ToString(12), "Locking failure");
   // The table covers codes 0 to 12. Codes above or below that range get the fallback text instead
   // of an out-of-range read.
   EXPECT_STREQ(CryptoError_ToString(99), "Unknown cryptographic error");
   EXPECT_STREQ(CryptoError_ToString(-1), "Unknown cryptographic error");
   EXPECT_STREQ(CryptoError_ToMsgString(7), "@&!*@*@(msg.crypto.badPass)Wrong password supplied");
   EXPECT_STREQ(CryptoError_ToMsgString(10),
                "@&!*@*@(msg.crypto.name)Name not found in dictionary");
   EXPECT_STREQ(CryptoError_ToMsgString(13),
                "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
}

TEST_F(CryptoCipherTest, WipeFreeIgnoresNull)
{
   // The null check comes before the length is used, so a nonzero length with a null pointer does
   // no harm.
   Mem_WipeFree(nullptr, 10);
   Util_ZeroFreeString(nullptr);
   // The string has to be a writable heap copy, since the function overwrites it with zeros and
   // then frees it.
   char *text = strdup("secret");
   Util_ZeroFreeString(text);
}

TEST_F(CryptoCipherTest, OpensslEncDecryptsWhatWeEncrypt)
{
   if (!HaveOpensslCommand()) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   const std::string keyHex = "2b7e151628aed2a6abf7158809cf4f3c";
   CryptoKey *key = KeyFromBytes("AES-128", FromHex(keyHex));
   Bytes iv = FromHex(kIv);
   std::string message = "Data the system encrypts, read back by openssl enc.\n";
   // The integer division rounds up to the padded size: 52 bytes give (52 + 16) / 16 = 4 blocks,
   // or 64 bytes. A length already on a block boundary gains one extra block, as
   // EncryptWithPadding demands.
   Bytes out(16 * ((message.size() + 16) / 16));
   ASSERT_EQ(EncryptWithPadding(key, iv.data(), 16, (const uint8_t *)message.data(), message.size(),
                                out.data(), out.size()),
             0);
   std::string encrypted = root.path("encrypted.bin");
   std::string decrypted = root.path("decrypted.txt");
   ASSERT_TRUE(TestSupport_WriteFile(encrypted, std::string(out.begin(), out.end())));
   // Passing the key and IV directly means openssl derives nothing from a password and expects no
   // salt header, so the file is bare ciphertext. It also strips and checks the padding itself.
   ASSERT_EQ(RunCommand("openssl enc -d -aes-128-cbc -K " + keyHex + " -iv " + kIv + " -in " +
                        encrypted + " -out " + decrypted),
             0);
   EXPECT_EQ(TestSupport_ReadFile(decrypted), message);

   /* And the other way: what openssl enc encrypts decrypts here. */
   std::string plainFile = root.path("plain.txt");
   std::string theirs = root.path("theirs.bin");
   ASSERT_TRUE(TestSupport_WriteFile(plainFile, message + message));
   ASSERT_EQ(RunCommand("openssl enc -e -aes-128-cbc -K " + keyHex + " -iv " + kIv + " -in " +
                        plainFile + " -out " + theirs),
             0);
   std::string cipherText = TestSupport_ReadFile(theirs);
   // The plaintext buffer must be at least as large as the ciphertext, padding included; the true
   // length comes back in plainSize. Here 104 bytes of text arrive as 112 of ciphertext.
   Bytes plain(cipherText.size());
   size_t plainSize = plain.size();
   ASSERT_EQ(DecryptWithPadding(key, cipherText.size(), iv.data(), 16,
                                (const uint8_t *)cipherText.data(), plain.data(), &plainSize),
             0);
   EXPECT_EQ(std::string(plain.begin(), plain.begin() + plainSize), message + message);
   CryptoKey_Release(key);
}
