/*
 * vmdbSortedArray_test.cpp --
 *
 *    Tests of the heap sorted array: order against std::multimap under
 *    random inserts and removals, growth and shrinking by the step, range
 *    bounds, and freeing of values.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "vmdb/vmdbSortedArray.h"

namespace {

// Owns one array for the length of a test, so a failed ASSERT, which returns early, still runs
// Destroy. The allocator is put in the handle before Init is called.
struct Array {
   VmdbSortedArray h = {};
   Array(int32_t capacity, int32_t step)
   {
      h.allocator = *VmdbHeap_DefaultAllocator();
      // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot
      // be used in a constructor.
      EXPECT_TRUE(VmdbSortedArray_Init(&h, capacity, step));
   }
   ~Array() { VmdbSortedArray_Destroy(&h); }
};

// CountFree gets only the value and no context, so the count lives in a global. A test that reads
// it must set it to 0 first.
int freedCount = 0;
void CountFree(uintptr_t) { freedCount++; }

} // namespace

// Capacity moves in whole steps of 10: the 11th insert takes it from 10 to 20. It stays at 20
// while 11 or more entries remain, and the removal that leaves 10 brings it back to 10.
TEST(VmdbSortedArray, GrowsByTheStepAndShrinksBackToTheCount)
{
   Array a(10, 10);
   for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(VmdbSortedArray_Insert(&a.h, ("k" + std::to_string(i)).c_str(), i));
   }
   EXPECT_EQ(VmdbSortedArray_Capacity(&a.h), 10);
   ASSERT_TRUE(VmdbSortedArray_Insert(&a.h, "k10", 10));
   EXPECT_EQ(VmdbSortedArray_Capacity(&a.h), 20);
   for (int i = 11; i < 20; i++) {
      ASSERT_TRUE(VmdbSortedArray_Insert(&a.h, ("k" + std::to_string(i)).c_str(), i));
   }
   EXPECT_EQ(VmdbSortedArray_Capacity(&a.h), 20);
   while (VmdbSortedArray_Count(&a.h) > 11) {
      ASSERT_TRUE(VmdbSortedArray_RemoveAt(&a.h, 0));
      EXPECT_EQ(VmdbSortedArray_Capacity(&a.h), 20);
   }
   ASSERT_TRUE(VmdbSortedArray_RemoveAt(&a.h, 0));
   EXPECT_EQ(VmdbSortedArray_Count(&a.h), 10);
   EXPECT_EQ(VmdbSortedArray_Capacity(&a.h), 10);
}

// The fixed seed makes a failure repeatable. Only 50 distinct keys are drawn, so duplicates are
// frequent, and the step number stored as the value tells equal keys apart in the final
// comparison.
TEST(VmdbSortedArray, RandomOperationsKeepTheOrderOfAMultimap)
{
   Array a(4, 3);
   std::multimap<std::string, uintptr_t> model;
   std::mt19937 rng(5);
   for (int step = 0; step < 3000; step++) {
      if (model.empty() || rng() % 100 < 60) {
         std::string k = "p" + std::to_string(rng() % 50);
         ASSERT_TRUE(VmdbSortedArray_Insert(&a.h, k.c_str(), step));
         /* Equal keys keep insertion order, as a multimap does. */
         model.emplace(k, step);
      } else {
         int32_t i = (int32_t)(rng() % model.size());
         auto it = model.begin();
         std::advance(it, i);
         ASSERT_STREQ(VmdbSortedArray_KeyAt(&a.h, i), it->first.c_str());
         ASSERT_TRUE(VmdbSortedArray_RemoveAt(&a.h, i));
         model.erase(it);
      }
   }
   ASSERT_EQ((size_t)VmdbSortedArray_Count(&a.h), model.size());
   int32_t i = 0;
   for (auto &[k, v] : model) {
      EXPECT_STREQ(VmdbSortedArray_KeyAt(&a.h, i), k.c_str());
      EXPECT_EQ(VmdbSortedArray_ValueAt(&a.h, i), v);
      i++;
   }
   for (int k = 0; k < 50; k++) {
      std::string key = "p" + std::to_string(k);
      int32_t index = -1;
      // With duplicates the index may belong to one of several equal entries, so only the key
      // found there is compared, not its value.
      bool found = VmdbSortedArray_Find(&a.h, key.c_str(), &index);
      EXPECT_EQ(found, model.count(key) > 0);
      if (found) {
         EXPECT_STREQ(VmdbSortedArray_KeyAt(&a.h, index), key.c_str());
      }
   }
}

TEST(VmdbSortedArray, RangeBoundsAndEndsOfTheArray)
{
   Array a(2, 2);
   freedCount = 0;
   a.h.freeFn = CountFree;
   for (const char *k : {"c", "a", "b", "d"}) {
      ASSERT_TRUE(VmdbSortedArray_Insert(&a.h, k, 1));
   }
   EXPECT_STREQ(VmdbSortedArray_KeyAt(&a.h, 0), "a");
   // Ranges are half open and must not be empty: 2..2 is refused, as are a negative start and an
   // end of 5 with four entries.
   EXPECT_FALSE(VmdbSortedArray_RemoveRange(&a.h, 2, 2));
   EXPECT_FALSE(VmdbSortedArray_RemoveRange(&a.h, -1, 2));
   EXPECT_FALSE(VmdbSortedArray_RemoveRange(&a.h, 1, 5));
   EXPECT_FALSE(VmdbSortedArray_RemoveAt(&a.h, 4));
   EXPECT_EQ(VmdbSortedArray_ValueAt(&a.h, 4), 0u);
   EXPECT_EQ(VmdbSortedArray_KeyAt(&a.h, -1), nullptr);
   // Removes indexes 1 and 2, "b" and "c", so the free function runs twice and "d" moves down to
   // index 1.
   ASSERT_TRUE(VmdbSortedArray_RemoveRange(&a.h, 1, 3));
   EXPECT_EQ(freedCount, 2);
   EXPECT_STREQ(VmdbSortedArray_KeyAt(&a.h, 1), "d");
   // Two entries remain, so a capacity of 1 is refused and the array stays as it was.
   EXPECT_FALSE(VmdbSortedArray_Resize(&a.h, 1));
   EXPECT_TRUE(VmdbSortedArray_Resize(&a.h, 8));
   EXPECT_EQ(VmdbSortedArray_Capacity(&a.h), 8);
   int32_t index;
   EXPECT_FALSE(VmdbSortedArray_Find(&a.h, "b", &index));
}
