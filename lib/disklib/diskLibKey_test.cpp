/*
 * diskLibKey_test.cpp --
 *
 *    Tests of data keys: the sector transform checked against an
 *    independent computation by the openssl command on the same key, IV
 *    secret and sector number; authenticated buffers (overhead, round
 *    trip, a wrong sector number or header refused, padding checked).
 */
#include "disklib/diskLibKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibTestUtil.h"
#include "testsupport/tempRoot.h"

namespace {

// Checks the key entries from outside through their public functions. The sector test rebuilds the
// IV and the ciphertext with the openssl command and compares bytes, and is skipped where that
// command is missing. The buffer tests compare overheads with worked values, then seal one buffer
// and change one thing at a time to see it refused. The last test covers reference counts and a
// key of the wrong kind. Entries made here are released by the test that made them.
DiskLibKey *
NewEntry(const char *cipherName)
{
   return DiskLibTest_NewDataKey(cipherName);
}

std::string
Hex(const uint8_t *bytes, size_t n)
{
   std::string s;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", bytes[i]);
      s += b;
   }
   return s;
}

/* Runs the openssl command over a file; its output, or "" when it fails. */
std::string
OpenSsl(const std::string &args, const std::string &input, const TempRoot &root)
{
   std::string in = root.path("openssl.in");
   std::string out = root.path("openssl.out");
   if (!TestSupport_WriteFile(in, input)) {
      return "";
   }
   // Without -nopad openssl would append a padding block, and neither the one-block IV nor the
   // 512-byte sector would keep its length.
   std::string cmd = "openssl enc " + args + " -nopad -in '" + in + "' -out '" + out + "' 2>/dev/null";
   if (system(cmd.c_str()) != 0) {
      return "";
   }
   return TestSupport_ReadFile(out);
}

TEST(DiskLibKey, SectorEncryptionMatchesTheOpensslCommand)
{
   if (system("openssl version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   struct Case {
      const char *cipher;
      const char *ecb;
      const char *cbc;
      uint64_t sector;
   };
   // Sector 0 leaves the IV secret unchanged, the second number has eight different bytes so that
   // a wrong byte order shows, and the AES-256 row covers a longer key.
   const Case cases[] = {
      {"AES-128", "-aes-128-ecb", "-aes-128-cbc", 0},
      {"AES-128", "-aes-128-ecb", "-aes-128-cbc", 0x0123456789ABCDEFull},
      {"AES-256", "-aes-256-ecb", "-aes-256-cbc", 77},
   };
   for (const Case &c : cases) {
      DiskLibKey *entry = NewEntry(c.cipher);
      const uint8_t *keyBytes;
      size_t keyLength;
      CryptoKey_GetBytes(entry->key, &keyBytes, &keyLength);
      std::string key = Hex(keyBytes, keyLength);

      /* The sector's IV: the IV secret with the sector number (big-endian) in front, one block. */
      std::string block(reinterpret_cast<const char *>(entry->iv), entry->ivLength);
      for (int i = 0; i < 8; i++) {
         block[i] = (char)(block[i] ^ (char)(c.sector >> (56 - 8 * i)));
      }
      std::string sectorIv = OpenSsl(std::string(c.ecb) + " -K " + key, block, root);
      // OpenSsl returns an empty string when the command fails, so this size check also stops the
      // test there instead of comparing against nothing.
      ASSERT_EQ(sectorIv.size(), entry->ivLength) << c.cipher;

      std::string plain(512, '\0');
      for (size_t i = 0; i < plain.size(); i++) {
         plain[i] = (char)(i * 7 + 3);
      }
      std::string expected = OpenSsl(std::string(c.cbc) + " -K " + key + " -iv " +
                                        Hex(reinterpret_cast<const uint8_t *>(sectorIv.data()),
                                            sectorIv.size()),
                                     plain, root);
      ASSERT_EQ(expected.size(), 512u);
      uint8_t out[512];
      ASSERT_EQ(DiskLibKey_CryptSector(true, entry, c.sector,
                                       reinterpret_cast<const uint8_t *>(plain.data()), out),
                0);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 512), expected)
         << c.cipher << " sector " << c.sector;
      uint8_t back[512];
      // The output buffer of the first call is the input here, so the round trip is tested on the
      // very bytes that matched openssl.
      ASSERT_EQ(DiskLibKey_CryptSector(false, entry, c.sector, out, back), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 512), plain);
      DiskLibKey_Release(entry);
   }
}

TEST(DiskLibKey, OverheadOfASixteenByteBlockCipher)
{
   DiskLibKey *entry = NewEntry("AES-128");
   struct Case {
      size_t n;
      size_t overhead;
   };
   // For 16-byte blocks the padding is 12 for 100 bytes, 0 for 96 and 4096, and 15 for 1; adding
   // 16 for the IV and 20 for the digest gives the expected values.
   for (const Case c : {Case{100, 48}, Case{96, 36}, Case{1, 51}, Case{4096, 36}}) {
      EXPECT_EQ(DiskLibKey_Overhead(entry, c.n), c.overhead) << c.n;
   }
   EXPECT_EQ(DiskLibKey_MaxOverhead(entry), 51u);
   DiskLibKey_Release(entry);
}

TEST(DiskLibKey, AuthenticatedBufferRoundTripAndRefusals)
{
   DiskLibKey *entry = NewEntry("AES-128");
   const size_t n = 100;
   const size_t overhead = DiskLibKey_Overhead(entry, n);
   std::vector<uint8_t> plain(n);
   for (size_t i = 0; i < n; i++) {
      plain[i] = (uint8_t)(i ^ 0x5A);
   }
   const uint8_t header[4] = {100, 0, 0, 0};

   std::vector<uint8_t> buf(plain);
   // The room for the overhead starts as 0xEE, so the later decryption succeeds only if the
   // encryption itself zeroed the padding.
   buf.resize(n + overhead, 0xEE);
   ASSERT_EQ(DiskLibKey_EncryptBuffer(entry, 42, buf.data(), n, overhead, header, 4), 0);
   EXPECT_NE(memcmp(buf.data(), plain.data(), n), 0);
   std::vector<uint8_t> sealed = buf;

   ASSERT_EQ(DiskLibKey_DecryptBuffer(entry, 42, buf.data(), n, overhead, header, 4), 0);
   EXPECT_EQ(memcmp(buf.data(), plain.data(), n), 0);

   struct Refusal {
      const char *what;
      uint64_t sector;
      uint8_t headerByte;
      size_t flip;   /* byte of the sealed buffer to change, or SIZE_MAX */
   };
   // The 100 data bytes are padded to 112, so the IV fills bytes 112 to 127 and the digest 128 to
   // 147. The flips therefore hit the ciphertext, the fourth IV byte and the last digest byte.
   const Refusal refusals[] = {
      {"another sector number", 43, 100, SIZE_MAX},
      {"another header", 42, 101, SIZE_MAX},
      {"changed data", 42, 100, 5},
      {"changed IV", 42, 100, 112 + 3},
      {"changed digest", 42, 100, n + overhead - 1},
   };
   for (const Refusal &r : refusals) {
      // Each case starts from a fresh copy of the sealed buffer, so an earlier change cannot be
      // the cause of a later refusal.
      std::vector<uint8_t> b = sealed;
      if (r.flip != SIZE_MAX) {
         b[r.flip] ^= 1;
      }
      const uint8_t h[4] = {r.headerByte, 0, 0, 0};
      EXPECT_EQ(DiskLibKey_DecryptBuffer(entry, r.sector, b.data(), n, overhead, h, 4), 1)
         << r.what;
   }

   /* Two encryptions of the same data differ (a fresh IV each time). */
   std::vector<uint8_t> again(plain);
   again.resize(n + overhead);
   ASSERT_EQ(DiskLibKey_EncryptBuffer(entry, 42, again.data(), n, overhead, header, 4), 0);
   EXPECT_NE(again, sealed);
   DiskLibKey_Release(entry);
}

TEST(DiskLibKey, ReferencesAndRefusedKeys)
{
   const CryptoCipher *rsa;
   CryptoKey *key = nullptr;
   // When no RSA key can be made, this part is passed over and the reference checks below still
   // run.
   if (CryptoCipher_FromString("RSA-1024", &rsa) == 0 && CryptoKey_Generate(rsa, &key) == 0) {
      // A non-null starting value shows that DiskLibKey_CreateRandom clears the pointer even when
      // it refuses the key.
      DiskLibKey *entry = reinterpret_cast<DiskLibKey *>(1);
      EXPECT_EQ(DiskLibKey_CreateRandom(key, &entry), CRYPTO_ERROR_OPERATION_FAILED);
      EXPECT_EQ(entry, nullptr);
      CryptoKey_Release(key);
   }
   DiskLibKey *e = NewEntry("AES-128");
   // The count goes from 1 to 2 here, and the two releases below take it to 0.
   EXPECT_EQ(DiskLibKey_AddRef(e), e);
   DiskLibKey_Release(e);
   DiskLibKey_Release(e);
   DiskLibKey_Release(nullptr);
   EXPECT_EQ(DiskLibKey_AddRef(nullptr), nullptr);
}

}  // namespace
