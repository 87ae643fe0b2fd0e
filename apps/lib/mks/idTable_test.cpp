/*
 * idTable_test.cpp --
 *
 *    Id tables (growth checked in 64 bits, presence, lookups beyond the
 *    count) and pool lists (append, push, insert, removal while
 *    iterating, reuse of freed nodes).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/mks/idTable.h"
#include "lib/mks/poolList.h"

namespace {

TEST(IdTable, GrowthPresenceAndLookups)
{
   IdTable *t = IdTable_Create(2, 24);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(IdTable_Get(t, 0), nullptr);
   EXPECT_EQ(IdTable_Slot(t, 0), nullptr);   // count 0
   ASSERT_TRUE(IdTable_Reserve(t, 40));
   EXPECT_EQ(t->count, 41u);
   EXPECT_EQ(t->wordCount, 2u);
   uint8_t zero[24] = {};
   EXPECT_EQ(memcmp(IdTable_Slot(t, 40), zero, 24), 0);
   EXPECT_EQ(IdTable_Get(t, 40), nullptr);   // not present
   IdTable_SetPresent(t, 40, true);
   EXPECT_EQ(IdTable_Get(t, 40), IdTable_Slot(t, 40));
   EXPECT_EQ(IdTable_Get(t, 41), nullptr);    // at the count
   EXPECT_EQ(IdTable_Get(t, 0xFFFFFFFFu), nullptr);
   memset(IdTable_Slot(t, 40), 7, 24);
   ASSERT_TRUE(IdTable_SetCount(t, 10));
   EXPECT_FALSE(IdTable_IsPresent(t, 40));
   IdTable_Compact(t);
   ASSERT_TRUE(IdTable_SetCount(t, 41));
   EXPECT_EQ(memcmp(IdTable_Slot(t, 40), zero, 24), 0);   // regrown slots are clean
   EXPECT_FALSE(IdTable_IsPresent(t, 40));
   IdTable_Free(t);
}

TEST(IdTable, GrowthThatDoesNotFitFailsLikeAnAllocationFailure)
{
   IdTable *t = IdTable_Create(0, 16);
   ASSERT_NE(t, nullptr);
   EXPECT_FALSE(IdTable_Reserve(t, 0xFFFFFFFFu));   // id + 1 needs 33 bits
   EXPECT_FALSE(IdTable_SetCount(t, (uint64_t)1 << 32));
   EXPECT_EQ(t->count, 0u);
   IdTable_Free(t);
   IdTable *huge = IdTable_Create(0, 0xFFFFFFFFu);
   ASSERT_NE(huge, nullptr);
   EXPECT_FALSE(IdTable_Reserve(huge, 1));   // 2 records: the byte size does not fit
   EXPECT_EQ(huge->count, 0u);
   IdTable_Free(huge);
}

std::vector<int>
Items(PoolList *l)
{
   std::vector<int> out;
   PoolListIter it;
   for (int *p = (int *)PoolList_First(l, &it); p != nullptr; p = (int *)PoolList_Next(&it)) {
      out.push_back(*p);
   }
   return out;
}

TEST(PoolList, OperationsKeepHeadAndTailTrue)
{
   RecordPool *pool = RecordPool_Create(sizeof(int));
   PoolList l;
   PoolList_Init(&l, pool);
   EXPECT_TRUE(PoolList_IsEmpty(&l));
   int v = 2;
   int *two = (int *)PoolList_Append(&l, &v);
   v = 1;
   PoolList_PushFront(&l, &v);
   v = 3;
   PoolList_InsertAfter(&l, two, &v);   // after the tail: the new tail
   v = 4;
   PoolList_Append(&l, &v);
   EXPECT_EQ(Items(&l), (std::vector<int>{1, 2, 3, 4}));
   PoolListIter it;
   for (int *p = (int *)PoolList_First(&l, &it); p != nullptr; p = (int *)PoolList_Next(&it)) {
      if (*p % 2 == 0) {
         PoolList_RemoveCurrent(&it);
      }
   }
   EXPECT_EQ(Items(&l), (std::vector<int>{1, 3}));
   v = 5;
   PoolList_Append(&l, &v);   // the tail moved back correctly
   EXPECT_EQ(Items(&l), (std::vector<int>{1, 3, 5}));
   EXPECT_EQ(RecordPool_InUse(pool), 3u);
   PoolList_Clear(&l);
   EXPECT_TRUE(PoolList_IsEmpty(&l));
   EXPECT_EQ(RecordPool_InUse(pool), 0u);
   RecordPool_Destroy(pool);
}

TEST(PoolList, AListWithOnlyOneEndSetStopsTheProcess)
{
   RecordPool *pool = RecordPool_Create(sizeof(int));
   PoolList l;
   PoolList_Init(&l, pool);
   int v = 1;
   PoolList_Append(&l, &v);
   PoolNode *tail = l.tail;
   l.tail = nullptr;
   EXPECT_DEATH(PoolList_IsEmpty(&l), "poolList.cpp:[0-9]+");
   l.tail = tail;
   PoolList_Clear(&l);
   RecordPool_Destroy(pool);
}

}  // namespace
