/*
 * cryptoHash_test.cpp --
 *
 *    Known answers of the hashes (FIPS 180) and keyed hashes (RFC 2202,
 *    RFC 4231), their registry, streaming and the size checks of the
 *    final step.
 */
#include <cstring>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoTestUtil.h"

namespace {

// These tests drive the hash and keyed-hash interfaces through their public calls and compare the
// results, as hex text, with published vectors or with a second route to the same digest. The
// helpers look an algorithm up by name, size the output from its descriptor and run the one-call
// form; the streaming tests build contexts by hand and check them against those results. Error
// codes are written as numbers, so renumbering the codes breaks the tests: 0 is success, 2 an
// unknown algorithm and 3 a wrong buffer size.
class CryptoHashTest : public testing::Test {
protected:
   void SetUp() override { CryptoTestSetUp(); }
};

// Uses EXPECT rather than ASSERT because ASSERT can only be used in functions returning void. A
// failed lookup is therefore recorded and null is returned.
const CryptoHash *
HashNamed(const char *name)
{
   const CryptoHash *hash = nullptr;
   EXPECT_EQ(CryptoHash_FromString(name, &hash), 0);
   return hash;
}

std::string
HashHex(const char *name, const Bytes &data)
{
   const CryptoHash *hash = HashNamed(name);
   // Sizing the buffer from the descriptor satisfies the exact size check in CryptoHash_Final.
   Bytes out(CryptoHash_GetOutputSize(hash));
   EXPECT_EQ(CryptoHash_Compute(hash, data.data(), data.size(), out.data(), out.size()), 0);
   return ToHex(out);
}

// Keyed counterpart of HashHex; the result has two hex digits per byte, so 40 for HMAC-SHA-1.
std::string
MacHex(const char *name, const Bytes &key, const Bytes &data)
{
   const CryptoKeyedHash *mac = KeyedHashNamed(name);
   Bytes out(CryptoKeyedHash_GetOutputSize(mac));
   EXPECT_EQ(CryptoKeyedHash_Compute(mac, key.data(), key.size(), data.data(), data.size(),
                                     out.data(), out.size()),
             0);
   return ToHex(out);
}

struct HashVector {
   const char *hash;
   std::string message;
   // The hashed input is message written this many times in a row, which keeps the million-byte
   // vectors short in the table.
   size_t repeat;
   const char *digest;
};

}  // namespace

TEST_F(CryptoHashTest, Fips180KnownAnswers)
{
   // At 56 bytes this message leaves too little room in a 64-byte block for the padding byte and
   // the 8-byte length, so padding spills into a second block.
   const std::string abcdb = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
   const HashVector vectors[] = {
      {"SHA-1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"SHA-1", abcdb, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"SHA-1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"SHA-256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-256", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA-256", abcdb, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"SHA-256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
   };
   for (const HashVector &v : vectors) {
      std::string message;
      // One million bytes are exactly 15625 blocks of 64, so those vectors end on a block boundary
      // and the padding takes a block of its own.
      for (size_t i = 0; i < v.repeat; i++) {
         message += v.message;
      }
      EXPECT_EQ(HashHex(v.hash, BytesOf(message)), v.digest) << v.hash << " " << v.message;
   }
}

TEST_F(CryptoHashTest, StreamingInUnevenPiecesGivesTheSameDigest)
{
   Bytes data(1000);
   for (size_t i = 0; i < data.size(); i++) {
      // The cast keeps the low 8 bits; as 7 is odd, the values repeat only after 256 bytes, so
      // misplaced or swapped pieces would change the digest.
      data[i] = (uint8_t)(i * 7 + 3);
   }
   for (const char *name : {"SHA-1", "SHA-256"}) {
      const CryptoHash *hash = HashNamed(name);
      CryptoHashState *state = CryptoHash_Create(hash);
      ASSERT_NE(state, nullptr);
      size_t done = 0;
      // Sizes sit around the 64-byte block and the 56-byte padding limit, so pieces start and end
      // at varied offsets within a block. The first two fill 56 bytes, and the third crosses into
      // the next block.
      for (size_t piece : {1, 55, 56, 63, 64, 65, 127, 500}) {
         // Keeps the read inside data if the list is ever lengthened; the present sizes add up to
         // 931 and never reach the limit.
         size_t take = std::min(piece, data.size() - done);
         CryptoHash_Update(state, data.data() + done, take);
         done += take;
      }
      // Feeds what the list left over, here 1000 - 931 = 69 bytes.
      CryptoHash_Update(state, data.data() + done, data.size() - done);
      Bytes out(CryptoHash_GetOutputSize(hash));
      EXPECT_EQ(CryptoHash_Final(state, out.data(), out.size()), 0);
      EXPECT_EQ(ToHex(out), HashHex(name, data)) << name;
   }
}

TEST_F(CryptoHashTest, Registry)
{
   const CryptoHash *hash = HashNamed("SHA-1");
   EXPECT_STREQ(CryptoHash_GetName(hash), "SHA-1");
   EXPECT_EQ(CryptoHash_GetBlockSize(hash), 64u);
   EXPECT_EQ(CryptoHash_GetOutputSize(hash), 20u);
   EXPECT_EQ(CryptoHash_GetOutputSize(HashNamed("SHA-256")), 32u);
   // Registry order is part of what is tested, not just membership.
   EXPECT_EQ(cryptoHashes[0], &cryptoHashSha1);
   EXPECT_EQ(cryptoHashes[1], &cryptoHashSha256);
   // Starts at a valid descriptor so that the null check below proves the failed lookup wrote to
   // it.
   const CryptoHash *none = &cryptoHashSha1;
   // Lower case must fail, as names are compared exactly.
   EXPECT_EQ(CryptoHash_FromString("sha-1", &none), 2);
   EXPECT_EQ(none, nullptr);
   const CryptoKeyedHash *mac = nullptr;
   EXPECT_EQ(CryptoKeyedHash_FromString("hmac-sha-1", &mac), 2);
   EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-512", &mac), 2);
   const char *expected[] = {"HMAC-SHA-1", "HMAC-SHA-1-128", "HMAC-SHA-256"};
   const size_t sizes[] = {20, 16, 32};
   // An ASSERT, because the loop below indexes three entries and must not run on a shorter table.
   ASSERT_EQ(cryptoKeyedHashCount, 3u);
   for (size_t i = 0; i < 3; i++) {
      EXPECT_STREQ(CryptoKeyedHash_GetName(cryptoKeyedHashes[i]), expected[i]);
      EXPECT_EQ(CryptoKeyedHash_GetOutputSize(cryptoKeyedHashes[i]), sizes[i]);
   }
}

TEST_F(CryptoHashTest, FinalWithTheWrongSizeFailsAndLogs)
{
   const CryptoHash *hash = HashNamed("SHA-256");
   // Right for SHA-1 but 12 bytes short for SHA-256.
   uint8_t out[20];
   SSLLogCapture log;
   EXPECT_EQ(CryptoHash_Compute(hash, "x", 1, out, sizeof out), 3);
   EXPECT_TRUE(log.Has("hash outputs 32 bytes but buffer is 20 bytes\n")) << log.Text();

   /* Without an output the context is only discarded, and nothing is logged. */
   SSLLogCapture quiet;
   CryptoHashState *state = CryptoHash_Create(hash);
   // Size 0 still differs from 32, hence code 3; the context is freed all the same, so state can
   // be reused for a new one.
   EXPECT_EQ(CryptoHash_Final(state, nullptr, 0), 3);
   EXPECT_FALSE(quiet.Has("hash outputs"));
   state = CryptoHash_Create(hash);
   // With the right size, a null output is a plain discard and succeeds.
   EXPECT_EQ(CryptoHash_Final(state, nullptr, 32), 0);

   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-1-128");
   SSLLogCapture macLog;
   // Here the buffer is larger than the 16-byte output, showing that too much room is refused as
   // well as too little.
   uint8_t macOut[20];
   EXPECT_EQ(CryptoKeyedHash_Compute(mac, "k", 1, "x", 1, macOut, 20), 3);
   EXPECT_TRUE(macLog.Has("keyedHash outputs 16 bytes but buffer is 20 bytes\n"));
}

TEST_F(CryptoHashTest, HmacSha1Rfc2202)
{
   // The 80-byte keys exceed SHA-1's 64-byte block and so take the path where HMAC hashes the key
   // first.
   struct {
      Bytes key;
      Bytes data;
      const char *mac;
   } cases[] = {
      {Bytes(20, 0x0b), BytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), BytesOf("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa),
       BytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
   };
   for (const auto &c : cases) {
      std::string full = MacHex("HMAC-SHA-1", c.key, c.data);
      EXPECT_EQ(full, c.mac);
      /* HMAC-SHA-1-128 is the first 16 bytes. */
      EXPECT_EQ(MacHex("HMAC-SHA-1-128", c.key, c.data), full.substr(0, 32));
   }
}

TEST_F(CryptoHashTest, HmacSha256Rfc4231)
{
   // The 131-byte keys again exceed the 64-byte block; the last case also has data longer than one
   // block.
   struct {
      Bytes key;
      Bytes data;
      const char *mac;
   } cases[] = {
      {Bytes(20, 0x0b), BytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       BytesOf("This is a test using a larger than block-size key and a larger than "
               "block-size data. The key needs to be hashed before being used by the HMAC "
               "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(MacHex("HMAC-SHA-256", c.key, c.data), c.mac);
   }
   /* Test case 5: truncation to 128 bits is the caller's; the first half matches. */
   std::string full = MacHex("HMAC-SHA-256", Bytes(20, 0x0c), BytesOf("Test With Truncation"));
   // Only the leading 16 of the 32 bytes are compared.
   EXPECT_EQ(full.substr(0, 32), "a3b6167473100ee06e0c796c2955552b");
}

TEST_F(CryptoHashTest, ComputeListEqualsTheConcatenation)
{
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-256");
   Bytes key = BytesOf("key");
   // Lengths are given by hand and leave out the literals' terminating NUL. The empty middle item
   // must add nothing to the MAC.
   CryptoDataItem items[] = {{"Hello, ", 7}, {"", 0}, {"world", 5}};
   uint8_t listed[32];
   ASSERT_EQ(CryptoKeyedHash_ComputeList(mac, key.data(), key.size(), items, 3, listed, 32), 0);
   EXPECT_EQ(ToHex(listed, 32), MacHex("HMAC-SHA-256", key, BytesOf("Hello, world")));
}

TEST_F(CryptoHashTest, KeyedHashContextStreams)
{
   const CryptoKeyedHash *mac = KeyedHashNamed("HMAC-SHA-1");
   CryptoKeyedHashState *state = CryptoKeyedHash_Create(mac, "Jefe", 4);
   ASSERT_NE(state, nullptr);
   // The split falls inside the message, 11 + 17 = 28 bytes; the result must equal the one-call
   // vector for the same key in HmacSha1Rfc2202.
   CryptoKeyedHash_Update(state, "what do ya ", 11);
   CryptoKeyedHash_Update(state, "want for nothing?", 17);
   uint8_t out[20];
   EXPECT_EQ(CryptoKeyedHash_Final(state, out, sizeof out), 0);
   EXPECT_EQ(ToHex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
   /* A context may be discarded without an output. */
   state = CryptoKeyedHash_Create(mac, "Jefe", 4);
   EXPECT_EQ(CryptoKeyedHash_Final(state, nullptr, 20), 0);
}
