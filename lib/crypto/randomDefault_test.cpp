/*
 * randomDefault_test.cpp --
 *
 *    The random source: known answers after a known seed (checked with
 *    OpenSSL's own SHA-1 compression), how draws split blocks, seeding,
 *    concurrent callers, the OpenSSL random method, and the reseed in a
 *    child after fork.
 */
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoTestUtil.h"
#include "ssl/ssl.h"
#include "ssl/sslWrapper.h"

namespace {

class CryptoRandomTest : public testing::Test {
protected:
   void SetUp() override { CryptoTestSetUp(); }
   /* Leave the generator seeded from the host for whoever runs next. */
   void TearDown() override { cryptoRandomSource->seed(cryptoRandomSource, nullptr, 0); }
};

const char kSeedHex[] = "0123456789abcdeffedcba987654321001234567";

/* G(XKEY): OpenSSL's SHA-1 compression of XKEY and 44 zero bytes, from the standard state. */
Bytes
ExpectedBlock(const Bytes &xkey)
{
   void *libcrypto = dlopen(SSL_CRYPTO_LIBRARY_NAME, RTLD_NOW);
   EXPECT_NE(libcrypto, nullptr);
   auto init = (int (*)(void *))dlsym(libcrypto, "SHA1_Init");
   auto transform = (void (*)(void *, const unsigned char *))dlsym(libcrypto, "SHA1_Transform");
   EXPECT_TRUE(init && transform);
   uint32_t ctx[64] = {};   /* room for SHA_CTX, whose first five words are h0..h4 */
   init(ctx);
   unsigned char block[64] = {};
   memcpy(block, xkey.data(), 20);
   transform(ctx, block);
   Bytes out(20);
   for (int i = 0; i < 5; i++) {
      out[4 * i] = (uint8_t)(ctx[i] >> 24);
      out[4 * i + 1] = (uint8_t)(ctx[i] >> 16);
      out[4 * i + 2] = (uint8_t)(ctx[i] >> 8);
      out[4 * i + 3] = (uint8_t)ctx[i];
   }
   dlclose(libcrypto);
   return out;
}

/* (a + b + 1) mod 2^160, big-endian. */
Bytes
AddPlusOne(const Bytes &a, const Bytes &b)
{
   Bytes out(20);
   unsigned carry = 1;
   for (int i = 19; i >= 0; i--) {
      unsigned sum = a[i] + b[i] + carry;
      out[i] = (uint8_t)sum;
      carry = sum >> 8;
   }
   return out;
}

Bytes
Draw(size_t length)
{
   Bytes out(length);
   EXPECT_EQ(Crypto_RandomFill(out.data(), out.size()), 0);
   return out;
}

void
Seed(const Bytes &seed)
{
   ASSERT_EQ(cryptoRandomSource->seed(cryptoRandomSource, seed.data(), seed.size()), 0);
}

}  // namespace

TEST_F(CryptoRandomTest, KnownSeedGivesTheFips186Blocks)
{
   Bytes seed = FromHex(kSeedHex);
   Bytes x1 = ExpectedBlock(seed);
   Bytes x2 = ExpectedBlock(AddPlusOne(seed, x1));
   Seed(seed);
   Bytes drawn = Draw(40);
   EXPECT_EQ(ToHex(Bytes(drawn.begin(), drawn.begin() + 20)), ToHex(x1));
   EXPECT_EQ(ToHex(Bytes(drawn.begin() + 20, drawn.end())), ToHex(x2));
   EXPECT_EQ(cryptoRandomSource->seedLength(), 20u);
}

TEST_F(CryptoRandomTest, DrawsSplitBlocksWithoutLosingBytes)
{
   Bytes seed = FromHex(kSeedHex);
   Seed(seed);
   Bytes whole = Draw(60);
   Seed(seed);
   Bytes pieces;
   for (size_t n : {7, 13, 0, 1, 19, 20}) {
      Bytes part = Draw(n);
      pieces.insert(pieces.end(), part.begin(), part.end());
   }
   EXPECT_EQ(pieces, whole);
}

TEST_F(CryptoRandomTest, ShortSeedIsRefusedAndChangesNothing)
{
   Bytes seed = FromHex(kSeedHex);
   Seed(seed);
   Bytes first = Draw(7);
   Bytes shortSeed(19, 0xaa);
   EXPECT_EQ(cryptoRandomSource->seed(cryptoRandomSource, shortSeed.data(), shortSeed.size()), 3);
   Bytes rest = Draw(33);
   first.insert(first.end(), rest.begin(), rest.end());
   Seed(seed);
   EXPECT_EQ(Draw(40), first);
}

TEST_F(CryptoRandomTest, NullSeedForcesAHostReseed)
{
   Bytes seed = FromHex(kSeedHex);
   Seed(seed);
   ASSERT_EQ(cryptoRandomSource->seed(cryptoRandomSource, nullptr, 0), 0);
   /* XKEY is now mixed with host bytes: the known first block does not come. */
   EXPECT_NE(Draw(20), ExpectedBlock(seed));
}

TEST_F(CryptoRandomTest, ConcurrentCallersNeverShareBytes)
{
   const int threads = 8;
   const int draws = 500;
   std::vector<std::vector<Bytes>> results(threads);
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; t++) {
      workers.emplace_back([&results, t] {
         for (int i = 0; i < draws; i++) {
            results[t].push_back(Draw(16));
         }
      });
   }
   for (auto &w : workers) {
      w.join();
   }
   std::set<std::string> all;
   for (const auto &r : results) {
      for (const Bytes &b : r) {
         all.insert(ToHex(b));
      }
   }
   EXPECT_EQ(all.size(), (size_t)(threads * draws));
}

TEST_F(CryptoRandomTest, OpensslDrawsFromTheGeneratorOnceInstalled)
{
   CryptoRandInstallOpenSSL();
   Bytes seed = FromHex(kSeedHex);
   Seed(seed);
   unsigned char out[20];
   ASSERT_EQ(RAND_bytes(out, sizeof out), 1);
   EXPECT_EQ(ToHex(out, 20), ToHex(ExpectedBlock(seed)));
   EXPECT_EQ(RAND_status(), 1);
   SSLLogCapture log;
   RAND_seed("abc", 3);
   EXPECT_TRUE(log.Has("seeding not supported\n"));
}

TEST_F(CryptoRandomTest, RandomBytesHostFills)
{
   Bytes a(32, 0), b(32, 0);
   ASSERT_TRUE(RandomBytesHost(a.data(), a.size()));
   ASSERT_TRUE(RandomBytesHost(b.data(), b.size()));
   EXPECT_NE(a, b);
   EXPECT_NE(a, Bytes(32, 0));
}

TEST(CryptoRandomDeathTest, UnsupportedOperationStops)
{
   EXPECT_DEATH(cryptoRandomSource->unsupported(cryptoRandomSource), "NOT_REACHED");
}

namespace {

/*
 * In a process of its own: draws a few bytes (so a partly used block is
 * buffered), forks, and compares what parent and child draw next. Exits
 * 0 when they differ.
 */
void
ForkAndCompare(bool knownSeed)
{
   CryptoTestSetUp();
   if (knownSeed) {
      Bytes seed = FromHex(kSeedHex);
      if (cryptoRandomSource->seed(cryptoRandomSource, seed.data(), seed.size()) != 0) {
         exit(10);
      }
   }
   uint8_t warm[7];
   if (Crypto_RandomFill(warm, sizeof warm) != 0) {
      exit(11);
   }
   int fds[2];
   if (pipe(fds) != 0) {
      exit(12);
   }
   pid_t pid = fork();
   if (pid < 0) {
      exit(13);
   }
   uint8_t mine[64];
   if (pid == 0) {
      close(fds[0]);
      bool ok = Crypto_RandomFill(mine, sizeof mine) == 0 &&
                write(fds[1], mine, sizeof mine) == (ssize_t)sizeof mine;
      _exit(ok ? 0 : 1);
   }
   close(fds[1]);
   if (Crypto_RandomFill(mine, sizeof mine) != 0) {
      exit(14);
   }
   uint8_t theirs[64];
   size_t got = 0;
   while (got < sizeof theirs) {
      ssize_t n = read(fds[0], theirs + got, sizeof theirs - got);
      if (n <= 0) {
         exit(15);
      }
      got += (size_t)n;
   }
   int status = 0;
   if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      exit(16);
   }
   /* No 4-byte run of the child's bytes may appear in the parent's. */
   for (size_t i = 0; i + 4 <= sizeof theirs; i++) {
      for (size_t j = 0; j + 4 <= sizeof mine; j++) {
         if (memcmp(theirs + i, mine + j, 4) == 0) {
            exit(20);
         }
      }
   }
   exit(0);
}

}  // namespace

TEST(CryptoRandomForkDeathTest, ParentAndChildNeverReturnTheSameBytes)
{
   EXPECT_EXIT(ForkAndCompare(false), testing::ExitedWithCode(0), "");
}

TEST(CryptoRandomForkDeathTest, EvenFromAKnownSeed)
{
   EXPECT_EXIT(ForkAndCompare(true), testing::ExitedWithCode(0), "");
}
