/*
 * rfbChecksum.cpp --
 *
 *    The Adler-32 checksum (see rfbChecksum.h). Of the two sums mod 65521,
 *    the first adds the bytes and the second adds the first after each
 *    byte; over a run of 16-byte blocks the second gains, per block, 16
 *    times the first as the block found it plus the block's bytes weighted
 *    16 down to 1, so both come from a byte sum and a weighted sum of each
 *    block. The sums are brought down mod 65521 every 5552 bytes, the most
 *    after which the second cannot pass 32 bits. A processor with 256-bit
 *    integer vectors (looked for once) takes blocks of 32 bytes, weighted
 *    32 down to 1.
 */
#include "remote-console/rfb/rfbChecksum.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RFB_CHECKSUM_AVX2 1
#endif

namespace {

constexpr uint32_t kBase = 65521;
constexpr size_t kRun = 5552;

/*
 * Brings blocks of width bytes into the sums (each below kBase on entry): their byte sum,
 * the byte sums of the blocks before each block added up, and their weighted sums; the
 * number of bytes they hold.
 */
[[maybe_unused]] size_t
AddBlockSums(size_t blocks, size_t width, uint32_t bytes, uint32_t before, uint32_t weighted,
             uint32_t *sum1, uint32_t *sum2)
{
   uint64_t s1 = *sum1, s2 = *sum2;
   s2 += s1 * width * blocks + width * (uint64_t)before + weighted;
   s1 += bytes;
   *sum1 = (uint32_t)(s1 % kBase);
   *sum2 = (uint32_t)(s2 % kBase);
   return blocks * width;
}

#if defined(__SSE2__)
/* The sum of the four 32-bit lanes of v. */
inline uint32_t
LaneSum(__m128i v)
{
   v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
   v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
   return (uint32_t)_mm_cvtsi128_si32(v);
}

/*
 * The blocks of 16 bytes of at most one run into the sums (each below kBase on entry; not
 * brought down here); the number of bytes taken.
 */
size_t
AddBlocks(const uint8_t *p, size_t n, uint32_t *sum1, uint32_t *sum2)
{
   size_t blocks = n / 16;
   if (blocks == 0) {
      return 0;
   }
   const __m128i zero = _mm_setzero_si128();
   const __m128i weightsLow = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
   const __m128i weightsHigh = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
   __m128i bytes = zero;      /* the byte sums of the blocks so far */
   __m128i before = zero;     /* the byte sums of the blocks before each block, added up */
   __m128i weighted = zero;   /* the weighted sums */
   for (size_t i = 0; i < blocks; i++) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
      before = _mm_add_epi32(before, bytes);
      bytes = _mm_add_epi32(bytes, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted,
                               _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow));
      weighted = _mm_add_epi32(weighted,
                               _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh));
   }
   return AddBlockSums(blocks, 16, LaneSum(bytes), LaneSum(before), LaneSum(weighted), sum1,
                       sum2);
}
#endif

#if defined(RFB_CHECKSUM_AVX2)
/* The sum of the eight 32-bit lanes of v. */
__attribute__((target("avx2"))) inline uint32_t
LaneSum32(__m256i v)
{
   return LaneSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

/*
 * AddBlocks for blocks of 32 bytes, on a processor with 256-bit integer vectors: a block's
 * bytes times their weights 32 down to 1 are summed in pairs of 16-bit lanes, then in 32-bit
 * lanes.
 */
__attribute__((target("avx2"))) size_t
AddBlocks32(const uint8_t *p, size_t n, uint32_t *sum1, uint32_t *sum2)
{
   size_t blocks = n / 32;
   if (blocks == 0) {
      return 0;
   }
   const __m256i zero = _mm256_setzero_si256();
   const __m256i ones = _mm256_set1_epi16(1);
   const __m256i weights = _mm256_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                           29, 30, 31, 32);
   __m256i bytes = zero, before = zero, weighted = zero;
   for (size_t i = 0; i < blocks; i++) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
      before = _mm256_add_epi32(before, bytes);
      bytes = _mm256_add_epi32(bytes, _mm256_sad_epu8(v, zero));
      weighted = _mm256_add_epi32(weighted,
                                  _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
   }
   return AddBlockSums(blocks, 32, LaneSum32(bytes), LaneSum32(before), LaneSum32(weighted),
                       sum1, sum2);
}

/* Whether the processor has the 256-bit integer vectors of AddBlocks32. */
bool
HaveAvx2(void)
{
   static const bool have = __builtin_cpu_supports("avx2");
   return have;
}
#endif

}  // namespace

uint32_t
RfbChecksum_Adler32(uint32_t adler, const uint8_t *bytes, size_t n)
{
   uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
   while (n > 0) {
      size_t run = std::min(n, kRun);
      size_t done = 0;
#if defined(RFB_CHECKSUM_AVX2)
      if (HaveAvx2()) {
         done = AddBlocks32(bytes, run, &s1, &s2);
      }
#endif
#if defined(__SSE2__)
      done += AddBlocks(bytes + done, run - done, &s1, &s2);
#endif
      for (size_t i = done; i < run; i++) {
         s1 += bytes[i];
         s2 += s1;
      }
      s1 %= kBase;
      s2 %= kBase;
      bytes += run;
      n -= run;
   }
   return s2 << 16 | s1;
}
