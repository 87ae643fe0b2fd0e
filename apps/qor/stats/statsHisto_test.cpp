/*
 * statsHisto_test.cpp --
 *
 *    Histograms: the bucket layout of a bound and a kind (the shapes the
 *    IDE controller uses among them), the count, total, minimum and
 *    maximum, and the line a histogram writes (none while empty).
 */
#include "qor/stats/statsHisto.h"

#include "qor/stats/testHelpers/lineCapture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

const auto SampleLine = StatsTest_SampleLine;

std::vector<uint64_t>
Lows(const StatsHisto &h)
{
   std::vector<uint64_t> lows;
   for (uint32_t i = 0; i < h.buckets; i++) {
      lows.push_back(StatsHisto_BucketLow(&h, i));
   }
   return lows;
}

TEST(StatsHisto, BucketsGrowByTheKindUpToTheBound)
{
   StatsHisto h;
   StatsHisto_Init(&h, 50, 2);
   EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 4, 8, 16, 32, 50}), Lows(h));
   StatsHisto_Init(&h, 12000, 3);
   EXPECT_EQ((std::vector<uint64_t>{0, 1, 3, 9, 27, 81, 243, 729, 2187, 6561, 12000}), Lows(h));
   StatsHisto_Init(&h, 500, 2);
   EXPECT_EQ(11u, h.buckets);   // 0, 1 ... 256, 500 up
   /* The widest shape fits the fixed storage. */
   StatsHisto_Init(&h, UINT32_MAX, 2);
   EXPECT_EQ((uint32_t)STATS_HISTO_MAX_BUCKETS, h.buckets);
   EXPECT_EQ(1ull << 31, StatsHisto_BucketLow(&h, h.buckets - 2));
   /* Degenerate shapes: kind 2, bound 1. */
   StatsHisto_Init(&h, 0, 0);
   EXPECT_EQ((std::vector<uint64_t>{0, 1}), Lows(h));
}

TEST(StatsHisto, ValuesLandInTheirBuckets)
{
   StatsHisto h;
   StatsHisto_Init(&h, 50, 2);
   struct Case {
      uint64_t value;
      uint32_t bucket;
   } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {31, 5}, {32, 6}, {49, 6}, {50, 7},
                {1ull << 40, 7}};
   for (const Case &c : cases) {
      EXPECT_EQ(c.bucket, StatsHisto_Bucket(&h, c.value)) << c.value;
   }
   StatsHisto_Init(&h, 12000, 3);
   EXPECT_EQ(7u, StatsHisto_Bucket(&h, 1000));
   EXPECT_EQ(9u, StatsHisto_Bucket(&h, 11999));
   EXPECT_EQ(10u, StatsHisto_Bucket(&h, 12000));
}

TEST(StatsHisto, AddKeepsCountTotalMinAndMax)
{
   StatsHisto h;
   StatsHisto_Init(&h, 50, 2);
   EXPECT_EQ(UINT64_MAX, h.min);
   for (uint64_t v : {5, 0, 70, 5}) {
      StatsHisto_Add(&h, v);
   }
   EXPECT_EQ(4u, h.count);
   EXPECT_EQ(80u, h.total);
   EXPECT_EQ(0u, h.min);
   EXPECT_EQ(70u, h.max);
   EXPECT_EQ(1u, h.counts[0]);
   EXPECT_EQ(2u, h.counts[3]);
   EXPECT_EQ(1u, h.counts[7]);
}

TEST(StatsHisto, WritesOneLineOfItsBucketsInUseAndNoneWhileEmpty)
{
   std::vector<std::string> &lines = StatsTest_Lines();
   lines.clear();
   StatsHisto h;
   StatsHisto_Init(&h, 12000, 3);
   StatsHisto_Write(&h, 3, "ide0:0", "result", SampleLine);
   EXPECT_TRUE(lines.empty());
   for (uint64_t v : {2, 1000, 1000, 20000}) {
      StatsHisto_Add(&h, v);
   }
   StatsHisto_Write(&h, 3, "ide0:0", "result", SampleLine);
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ("STATHISTO 3 ide0:0 result 4 22002 2 20000 1:1 729:2 12000:1\n", lines[0]);
}

}  // namespace
