/*
 * random_test.cpp --
 *
 *    Tests of the random sources: the pinned sequences of the TT800 and
 *    Park-Miller generators, and crypto bytes through the platform's
 *    provider and its refusals.
 */
#include "misc/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platError.h"
#include "platform/platRandom.h"

namespace {

// Checks the deterministic generators against fixed numbers, and the crypto source both through
// Random_Crypto and through the provider calls beneath it. Tt800Sequence creates a state, draws
// count numbers and frees it, so each call starts afresh from its seed and two calls can be
// compared. The provider test calls the platform functions directly, because Random_Crypto passes
// a fixed provider type and flags and so cannot provoke those refusals.
std::vector<uint32_t>
Tt800Sequence(uint32_t seed, int count)
{
   RandomTt800State *state = Random_Tt800Create(seed);
   EXPECT_NE(state, nullptr);
   std::vector<uint32_t> out;
   for (int k = 0; k < count; k++) {
      out.push_back(Random_Tt800Next(state));
   }
   free(state);
   return out;
}

TEST(RandomTt800, PinnedSequences)
{
   const struct {
      uint32_t seed;
      uint32_t first[8];
      uint32_t hundredth;
   } cases[] = {
      {0, {0x33c2a07e, 0x6977b9d2, 0x2457c108, 0xb0e57555, 0x9246d957, 0x5278504b, 0x6f42632e,
           0x3e3fa496}, 0x6fbff7cf},
      {1, {0x7c353ba0, 0x9a85761d, 0x2fd107b9, 0xd8ef2a6d, 0x460b1202, 0x4f1e44a0, 0x0546fac5,
           0x9b349fc3}, 0x25d23da2},
      {0x12345678, {0x2174ef8c, 0xf54d6832, 0x4ae94da3, 0x038e9464, 0x8b960d52, 0x3aa6cd2f,
                    0x7fa0dde9, 0xb6e45c0f}, 0x1bf45a0e},
   };
   for (const auto &c : cases) {
      std::vector<uint32_t> got = Tt800Sequence(c.seed, 100);
      for (int k = 0; k < 8; k++) {
         EXPECT_EQ(got[k], c.first[k]) << "seed " << c.seed << " number " << k;
      }
      // Each draw rewrites one of the 25 state words, so by the hundredth every word has been
      // replaced four times; this catches errors in the feedback that the first eight numbers may
      // miss.
      EXPECT_EQ(got[99], c.hundredth) << "seed " << c.seed;
   }
}

TEST(RandomTt800, StateStartsAsSeededPublishedWords)
{
   RandomTt800State *state = Random_Tt800Create(0xFFFFFFFFu);
   ASSERT_NE(state, nullptr);
   // Seeding XORs each word with the seed, so an all-ones seed must leave the exact complement.
   EXPECT_EQ(state->x[0], ~0x95f24dabu);
   EXPECT_EQ(state->x[24], ~0xa6b7aadbu);
   // Both indices advance before use, so the first draw works on words 0 and 7.
   EXPECT_EQ(state->i, 24u);
   EXPECT_EQ(state->j, 6u);
   free(state);
}

TEST(RandomTt800, SameSeedSameSequence)
{
   EXPECT_EQ(Tt800Sequence(42, 200), Tt800Sequence(42, 200));
   EXPECT_NE(Tt800Sequence(0, 1)[0], Tt800Sequence(1, 1)[0]);
}

TEST(RandomParkMiller, MinimalStandard)
{
   // Here 1 * 33614 has no high half, and halving the low half gives 16807.
   EXPECT_EQ(Random_ParkMiller(1), 16807u);
   EXPECT_EQ(Random_ParkMiller(16807), 282475249u);
   // Zero folds to 0, which is not positive, so the fallback branch adds 1; the sequence therefore
   // cannot stick at 0.
   EXPECT_EQ(Random_ParkMiller(0), 1u);
   /* Park and Miller's check: the 10000th value from seed 1. */
   uint32_t x = 1;
   for (int k = 0; k < 10000; k++) {
      x = Random_ParkMiller(x);
   }
   EXPECT_EQ(x, 1043618065u);
   /* The largest state folds back into range. */
   EXPECT_EQ(Random_ParkMiller(0x7FFFFFFEu), 2147466840u);
}

TEST(RandomCrypto, FillsBuffers)
{
   std::vector<uint8_t> a(100000, 0), b(100000, 0);
   ASSERT_TRUE(Random_Crypto(a.size(), a.data()));
   ASSERT_TRUE(Random_Crypto(b.size(), b.data()));
   EXPECT_NE(a, b);
   /* Every byte value turns up in 100000 random bytes. */
   std::vector<bool> seen(256, false);
   // Each value is expected about 390 times, so a missing one points to a broken source, not bad
   // luck.
   for (uint8_t v : a) {
      seen[v] = true;
   }
   EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
   // Random_Crypto has no shortcut for a zero count: the provider is still acquired, asked for 0
   // bytes and released.
   EXPECT_TRUE(Random_Crypto(0, nullptr));
}

TEST(PlatRandom, ContextsAreCheckedAndReleasedOnce)
{
   HCRYPTPROV prov = 0;
   // Each of these three calls differs from the accepted one below in a single argument, which
   // ties each error code to its cause.
   EXPECT_FALSE(PlatRandom_AcquireContext(&prov, nullptr, nullptr, 24, CRYPT_VERIFYCONTEXT));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_PROV_TYPE);
   EXPECT_FALSE(PlatRandom_AcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_FLAGS);
   EXPECT_FALSE(PlatRandom_AcquireContext(&prov, "keys", nullptr, PROV_RSA_FULL,
                                          CRYPT_VERIFYCONTEXT));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_KEYSET_PARAM);

   ASSERT_TRUE(PlatRandom_AcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
   uint8_t bytes[16] = {};
   EXPECT_TRUE(PlatRandom_GenRandom(prov, sizeof bytes, bytes));
   // A release refused for its flags must leave the context alive, as the next release shows by
   // succeeding.
   EXPECT_FALSE(PlatRandom_ReleaseContext(prov, 1));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_FLAGS);
   EXPECT_TRUE(PlatRandom_ReleaseContext(prov, 0));
   // Once released, the handle is refused by both a second release and a request for bytes, with
   // the same error.
   EXPECT_FALSE(PlatRandom_ReleaseContext(prov, 0));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_UID);
   EXPECT_FALSE(PlatRandom_GenRandom(prov, sizeof bytes, bytes));
   EXPECT_EQ(PlatError_GetLast(), NTE_BAD_UID);
}

}  // namespace
