/*
 * sslAesni_test.cpp --
 *
 *    The binding's AES-NI stand-ins against the portable AES calls of the
 *    same libcrypto: the same bytes and chaining values for every key
 *    size, both directions, in place or not, over one call or several;
 *    the same answers to bad arguments; keys shared by several threads;
 *    and the release of the contexts a key holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "ssl/sslTestLog.h"

namespace {

// SSL_Init does its work only once and later calls return at once, so every test can call this
// first and run alone or in any order. As SSL_Init takes no lock, the threaded test calls it
// before it starts a thread.
void
InitBinding(void)
{
   SSLTestLogPath();
   SSL_Init(nullptr, nullptr, "libdir");
}

// Repeatable test bytes: the same size and seed give the same data. 167 is odd, so each run of 256
// bytes holds every value once; the i >> 8 term shifts the next run by one, so that runs differ.
// With seed 3, byte 0 is 39, byte 1 is 206 and byte 256 is 40.
std::vector<unsigned char>
Pattern(size_t size, unsigned seed)
{
   std::vector<unsigned char> v(size);
   for (size_t i = 0; i < size; i++) {
      v[i] = (unsigned char)(i * 167 + seed * 13 + (i >> 8));
   }
   return v;
}

/* A stand-in key and a portable key of the same bytes and direction. */
struct KeyPair {
   AES_KEY aesni;
   AES_KEY portable;

   KeyPair(const unsigned char *raw, int bits, int enc)
   {
      int a = enc == SSL_AES_ENCRYPT ? aesni_set_encrypt_key(raw, bits, &aesni)
                                     : aesni_set_decrypt_key(raw, bits, &aesni);
      int p = enc == SSL_AES_ENCRYPT ? AES_set_encrypt_key(raw, bits, &portable)
                                     : AES_set_decrypt_key(raw, bits, &portable);
      EXPECT_EQ(a, 0);
      EXPECT_EQ(p, 0);
   }
   ~KeyPair() { SSL_ReleaseAesniKey(&aesni); }
};

}  // namespace

TEST(SSLAesni, CbcGivesThePortableBytesAndChainingValue)
{
   InitBinding();
   struct {
      int bits;
      size_t length;
      bool inPlace;
      int calls;   /* the data split over this many calls, chained through the IV */
   } cases[] = {
      {128, 16, false, 1},   {128, 4064, false, 1}, {192, 4096, true, 1},
      {256, 65536, false, 4}, {256, 48, true, 3},    {128, 1 << 20, false, 1},
   };
   for (const auto &c : cases) {
      for (int enc : {SSL_AES_ENCRYPT, SSL_AES_DECRYPT}) {
         SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.length << " bytes, enc "
                                         << enc << (c.inPlace ? ", in place" : ""));
         std::vector<unsigned char> raw = Pattern(32, 1);
         KeyPair keys(raw.data(), c.bits, enc);
         std::vector<unsigned char> in = Pattern(c.length, 2);
         std::vector<unsigned char> want(c.length), got(c.length);
         // ivGot is copied before the portable call below moves ivWant on, so both sides start
         // from the same chaining value.
         std::vector<unsigned char> ivWant = Pattern(16, 3), ivGot = ivWant;
         AES_cbc_encrypt(in.data(), want.data(), c.length, &keys.portable, ivWant.data(), enc);
         // In place, the output buffer starts as the input. When decrypting, this shows that the
         // last ciphertext block is saved before the plaintext overwrites it.
         if (c.inPlace) {
            got = in;
         }
         size_t step = c.length / c.calls;
         for (size_t done = 0; done < c.length; done += step) {
            aesni_cbc_encrypt(c.inPlace ? got.data() + done : in.data() + done,
                              got.data() + done, step, &keys.aesni, ivGot.data(), enc);
         }
         EXPECT_EQ(got, want);
         EXPECT_EQ(ivGot, ivWant);
      }
   }
}

TEST(SSLAesni, EcbGivesThePortableBytesInBothDirections)
{
   InitBinding();
   for (int bits : {128, 192, 256}) {
      for (int enc : {SSL_AES_ENCRYPT, SSL_AES_DECRYPT}) {
         std::vector<unsigned char> raw = Pattern(32, 4);
         KeyPair keys(raw.data(), bits, enc);
         std::vector<unsigned char> in = Pattern(64, 5), want(64), got(64);
         // The portable call handles one block at a time, so four calls here match the single
         // 64-byte call below.
         for (size_t i = 0; i < in.size(); i += 16) {
            AES_ecb_encrypt(in.data() + i, want.data() + i, &keys.portable, enc);
         }
         aesni_ecb_encrypt(in.data(), got.data(), in.size(), &keys.aesni, enc);
         EXPECT_EQ(got, want) << bits << " bits, enc " << enc;
      }
   }
}

TEST(SSLAesni, RefusesWhatThePortableCallsRefuse)
{
   InitBinding();
   unsigned char raw[32] = {7};
   AES_KEY key;
   // A NULL argument gives -1 and a bad size -2 on both sides. No case succeeds, so key never
   // holds contexts to release.
   struct {
      const unsigned char *raw;
      int bits;
      AES_KEY *key;
   } cases[] = {{nullptr, 128, &key}, {raw, 128, nullptr}, {raw, 64, &key}, {raw, 257, &key}};
   for (const auto &c : cases) {
      EXPECT_EQ(aesni_set_encrypt_key(c.raw, c.bits, c.key), AES_set_encrypt_key(c.raw, c.bits, c.key))
         << c.bits;
      EXPECT_EQ(aesni_set_decrypt_key(c.raw, c.bits, c.key), AES_set_decrypt_key(c.raw, c.bits, c.key))
         << c.bits;
   }
}

TEST(SSLAesni, PortableKeysGoThroughThePortableCalls)
{
   InitBinding();
   unsigned char raw[16] = {9};
   AES_KEY portable;
   ASSERT_EQ(AES_set_encrypt_key(raw, 128, &portable), 0);
   std::vector<unsigned char> in = Pattern(64, 6), want(64), got(64);
   unsigned char ivWant[16] = {1}, ivGot[16] = {1};
   AES_cbc_encrypt(in.data(), want.data(), in.size(), &portable, ivWant, SSL_AES_ENCRYPT);
   aesni_cbc_encrypt(in.data(), got.data(), in.size(), &portable, ivGot, SSL_AES_ENCRYPT);
   EXPECT_EQ(got, want);
   EXPECT_EQ(memcmp(ivGot, ivWant, 16), 0);

   /* Releasing a portable, a zeroed or a released key does nothing harmful. */
   SSL_ReleaseAesniKey(&portable);
   AES_KEY zeroed = {};
   SSL_ReleaseAesniKey(&zeroed);
   // The release before left the key all zero, without a marker, so this one finds no contexts to
   // free twice.
   SSL_ReleaseAesniKey(&zeroed);
   SSL_ReleaseAesniKey(nullptr);
}

TEST(SSLAesni, OneKeyServesSeveralThreadsAtOnce)
{
   InitBinding();
   std::vector<unsigned char> raw = Pattern(16, 7);
   KeyPair keys(raw.data(), 128, SSL_AES_ENCRYPT);
   std::vector<unsigned char> in = Pattern(16384, 8), want(in.size());
   unsigned char iv[16] = {};
   AES_cbc_encrypt(in.data(), want.data(), in.size(), &keys.portable, iv, SSL_AES_ENCRYPT);

   std::vector<std::thread> threads;
   // One counter per thread, sized before the threads start and read after they are joined, so no
   // lock is needed.
   std::vector<int> wrong(8, 0);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         std::vector<unsigned char> out(in.size());
         for (int round = 0; round < 200; round++) {
            // Each call moves its chaining value on, so every round starts from a fresh zero one,
            // as want did.
            unsigned char threadIv[16] = {};
            aesni_cbc_encrypt(in.data(), out.data(), in.size(), &keys.aesni, threadIv,
                              SSL_AES_ENCRYPT);
            wrong[t] += out != want;
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (int t = 0; t < 8; t++) {
      EXPECT_EQ(wrong[t], 0) << "thread " << t;
   }
}
