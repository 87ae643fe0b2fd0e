/*
 * byteBuf_test.cpp --
 *
 *    Tests of ByteBuf growth, ownership hand-over and ItemArray.
 */
#include "misc/byteBuf.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* A buffer whose capacity is exactly the given number of bytes. */
ByteBuf
BufWithCapacity(uint32_t capacity)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   // Attach sets the size to the capacity too, so the buffer comes back full and appending even
   // one byte forces growth. The fill letter lets tests check that old bytes survive the move.
   ByteBuf_Attach(&buf, capacity, malloc(capacity));
   memset(buf.storage, 'a', capacity);
   return buf;
}

TEST(ByteBuf, InitLeavesNothing)
{
   ByteBuf buf;
   // Filled with junk first, so that a field Init forgot to set would show.
   memset(&buf, 0x5a, sizeof buf);
   ByteBuf_Init(&buf);
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.size);
   EXPECT_EQ(0u, buf.capacity);
}

TEST(ByteBuf, AppendGrowsByTheRules)
{
   struct {
      uint32_t capacity; /* 0: an empty buffer */
      uint32_t append;
      // The larger of the growth rule and the need wins: 300000 + 262144 is 562144, but appending
      // 600000 bytes needs 900000, so that is the new capacity.
      uint32_t expected;
   } const cases[] = {
      {0, 1, 1024},              /* first block */
      {0, 3000, 3000},           /* at least what is asked */
      {1024, 1, 2048},           /* doubling below 256 KB */
      {131072, 1, 262144},
      {200000, 1, 400000},       /* doubling may go past 256 KB */
      {262144, 1, 524288},       /* 256 KB steps from there */
      {300000, 1, 562144},
      {300000, 600000, 900000},  /* still at least what is asked */
   };
   for (const auto &c : cases) {
      ByteBuf buf;
      if (c.capacity == 0) {
         ByteBuf_Init(&buf);
      } else {
         buf = BufWithCapacity(c.capacity);
      }
      std::vector<char> bytes(c.append, 'b');
      ASSERT_TRUE(ByteBuf_Append(&buf, bytes.data(), c.append));
      EXPECT_EQ(c.expected, buf.capacity) << c.capacity << "+" << c.append;
      EXPECT_EQ(c.capacity + c.append, buf.size);
      if (c.capacity != 0) {
         // The last old byte and the last new byte are checked, which would reveal a copy that was
         // cut short or put at the wrong offset.
         EXPECT_EQ('a', buf.storage[c.capacity - 1]);
      }
      EXPECT_EQ('b', buf.storage[buf.size - 1]);
      ByteBuf_Destroy(&buf);
   }
}

TEST(ByteBuf, AppendWithinCapacityDoesNotMoveTheStorage)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   ASSERT_TRUE(ByteBuf_Append(&buf, "abc", 3));
   char *storage = buf.storage;
   ASSERT_TRUE(ByteBuf_Append(&buf, "defg", 4));
   // 7 bytes fit in the first 1024, so the pointer must be the same; only growth may move the
   // storage.
   EXPECT_EQ(storage, buf.storage);
   EXPECT_EQ(1024u, buf.capacity);
   EXPECT_EQ(std::string("abcdefg"), std::string(buf.storage, buf.size));
   ByteBuf_Destroy(&buf);
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.capacity);
}

TEST(ByteBuf, AppendingNothingDoesNothing)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   // A null source is allowed here because the length is 0 and it is not read.
   EXPECT_TRUE(ByteBuf_Append(&buf, nullptr, 0));
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.capacity);
}

TEST(ByteBuf, AppendThatWouldOverflowTheSizeFails)
{
   ByteBuf buf = BufWithCapacity(16);
   buf.size = 16;
   buf.capacity = 16;
   /* size + length beyond 32 bits must not wrap into a small copy. */
   EXPECT_FALSE(ByteBuf_Append(&buf, "x", UINT32_MAX));
   // The true sum is 4294967311; wrapped to 32 bits it would be 15, which fits the 16 bytes. The
   // request is refused before the copy, so the one-letter source is not read past its end.
   EXPECT_EQ(16u, buf.size);
   EXPECT_EQ(16u, buf.capacity);
   ByteBuf_Destroy(&buf);
}

TEST(ByteBuf, TrimFitsTheSize)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   // Trimming a buffer without storage succeeds and allocates nothing.
   ASSERT_TRUE(ByteBuf_Trim(&buf));
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.capacity);

   ASSERT_TRUE(ByteBuf_Append(&buf, "hello", 5));
   ASSERT_TRUE(ByteBuf_Trim(&buf));
   EXPECT_EQ(5u, buf.capacity);
   EXPECT_EQ(0, memcmp(buf.storage, "hello", 5));

   // Emptying the buffer by hand and trimming must release the block, not leave one of zero bytes.
   buf.size = 0;
   ASSERT_TRUE(ByteBuf_Trim(&buf));
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.capacity);
}

TEST(ByteBuf, AttachAndDetachHandOverTheStorage)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   ASSERT_TRUE(ByteBuf_Append(&buf, "old", 3));
   char *block = static_cast<char *>(malloc(6));
   memcpy(block, "block!", 6);
   ByteBuf_Attach(&buf, 6, block); /* frees the old storage (ASan checks) */
   EXPECT_EQ(block, buf.storage);
   EXPECT_EQ(6u, buf.size);
   EXPECT_EQ(6u, buf.capacity);

   void *taken = ByteBuf_Detach(&buf);
   EXPECT_EQ(block, taken);
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.capacity);
   // Detach leaves the size alone, so it no longer describes any storage. The test now owns the
   // block and frees it itself.
   EXPECT_EQ(6u, buf.size);
   free(taken);
}

TEST(ByteBuf, AllocCopyAndCopyDuplicate)
{
   ByteBuf src;
   ByteBuf_Init(&src);
   ASSERT_TRUE(ByteBuf_Append(&src, "payload", 7));

   char *copy = static_cast<char *>(ByteBuf_AllocCopy(&src));
   ASSERT_NE(nullptr, copy);
   EXPECT_NE(src.storage, copy);
   EXPECT_EQ(0, memcmp(copy, "payload", 7));
   free(copy);

   ByteBuf dest;
   // dest is passed uninitialised on purpose: Copy overwrites its fields without freeing what they
   // seem to point to.
   ASSERT_TRUE(ByteBuf_Copy(&src, &dest));
   EXPECT_NE(src.storage, dest.storage);
   EXPECT_EQ(7u, dest.size);
   // The capacity is taken over from the source, not shrunk to the 7 bytes in use.
   EXPECT_EQ(1024u, dest.capacity);
   EXPECT_EQ(0, memcmp(dest.storage, "payload", 7));
   /* The copy has its full capacity: appending within it is in bounds. */
   std::vector<char> fill(1024 - 7, 'z');
   char *before = dest.storage;
   // Fills the copy to exactly 1024 bytes. If less had been allocated than the capacity claims,
   // this would write out of bounds.
   ASSERT_TRUE(ByteBuf_Append(&dest, fill.data(), static_cast<uint32_t>(fill.size())));
   EXPECT_EQ(before, dest.storage);
   ByteBuf_Destroy(&dest);

   ByteBuf empty, emptyCopy;
   ByteBuf_Init(&empty);
   ASSERT_TRUE(ByteBuf_Copy(&empty, &emptyCopy));
   EXPECT_EQ(nullptr, emptyCopy.storage);
   void *none = ByteBuf_AllocCopy(&empty);
   // An empty buffer still gives a real pointer, since one byte is allocated, so a caller can take
   // NULL as failure. It has to be freed like any other copy.
   EXPECT_NE(nullptr, none);
   free(none);
   ByteBuf_Destroy(&src);
}

#ifdef __SANITIZE_ADDRESS__
/*
 * The test program caps single allocations under the address sanitizer
 * (see panic_test.cpp), which is the one way to make an allocation fail
 * on purpose here.
 */
TEST(ByteBuf, FailedGrowthLeavesTheBufferAsItWas)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   EXPECT_FALSE(ByteBuf_Grow(&buf, UINT32_MAX));
   EXPECT_EQ(nullptr, buf.storage);
   EXPECT_EQ(0u, buf.capacity);

   ASSERT_TRUE(ByteBuf_Append(&buf, "keep", 4));
   char *storage = buf.storage;
   // Repeats the failure with a block in place, which goes through realloc instead of malloc. The
   // old pointer, counts and bytes must all survive.
   EXPECT_FALSE(ByteBuf_Grow(&buf, UINT32_MAX));
   EXPECT_EQ(storage, buf.storage);
   EXPECT_EQ(1024u, buf.capacity);
   EXPECT_EQ(4u, buf.size);
   EXPECT_EQ(0, memcmp(buf.storage, "keep", 4));

   ItemArray big;
   // 0x10000000 * 15 is 0xF0000000, which still fits 32 bits, so the request passes the size check
   // and fails in the allocator.
   EXPECT_FALSE(ItemArray_Reset(&big, 0x10000000, 15));
   EXPECT_EQ(nullptr, big.buf.storage);
   ByteBuf_Destroy(&buf);
}
#endif

TEST(ItemArray, ResetWithNoItemsAllocatesNothing)
{
   ItemArray array;
   ASSERT_TRUE(ItemArray_Reset(&array, 0, 12));
   // Zero bytes are needed and the capacity is 0, so nothing has to grow. The item size is stored
   // all the same, for later appends.
   EXPECT_EQ(nullptr, array.buf.storage);
   EXPECT_EQ(0u, array.buf.size);
   EXPECT_EQ(0u, array.buf.capacity);
   EXPECT_EQ(12u, array.itemSize);
}

TEST(ItemArray, CountFollowsTheItemSize)
{
   ItemArray array;
   ASSERT_TRUE(ItemArray_Reset(&array, 3, 12));
   EXPECT_EQ(36u, array.buf.size);
   EXPECT_EQ(1024u, array.buf.capacity);

   ASSERT_TRUE(ItemArray_SetCount(&array, 100)); /* 1200 bytes: one growth */
   EXPECT_EQ(1200u, array.buf.size);
   EXPECT_EQ(2048u, array.buf.capacity);
   // Lowering the count changes the size alone; the 2048 bytes stay allocated, so growing back
   // needs no allocation.
   ASSERT_TRUE(ItemArray_SetCount(&array, 1));
   EXPECT_EQ(12u, array.buf.size);
   EXPECT_EQ(2048u, array.buf.capacity);
   ByteBuf_Destroy(&array.buf);
}

TEST(ItemArray, CountTimesSizeBeyond32BitsFails)
{
   ItemArray array;
   ASSERT_TRUE(ItemArray_Reset(&array, 2, 8));
   // 2^31 items of 8 bytes are 2^34 bytes. The size must stay at 16, the two items set before.
   EXPECT_FALSE(ItemArray_SetCount(&array, 0x80000000u));
   EXPECT_EQ(16u, array.buf.size);
   ByteBuf_Destroy(&array.buf);
}

int
CompareInts(const void *a, const void *b)
{
   int x = *static_cast<const int *>(a);
   int y = *static_cast<const int *>(b);
   // Gives -1, 0 or 1 without subtracting the values, which could overflow for ints far apart.
   return (x > y) - (x < y);
}

TEST(ItemArray, SortOrdersTheItems)
{
   ItemArray array;
   const int values[] = {5, -3, 17, 0, 5, 2};
   ASSERT_TRUE(ItemArray_Reset(&array, 6, sizeof(int)));
   memcpy(array.buf.storage, values, sizeof values);
   ItemArray_Sort(&array, CompareInts);
   const int *items = reinterpret_cast<const int *>(array.buf.storage);
   EXPECT_EQ((std::vector<int>{-3, 0, 2, 5, 5, 17}), std::vector<int>(items, items + 6));
   ByteBuf_Destroy(&array.buf);

   ItemArray none;
   ASSERT_TRUE(ItemArray_Reset(&none, 0, sizeof(int)));
   // There is no storage here, so the sort has to return before it reaches qsort.
   ItemArray_Sort(&none, CompareInts);
}

} // namespace

TEST(ByteBuf, AppendFormatGrowsUntilTheTextFits)
{
   const std::string text300(300, 'x');
   struct {
      uint32_t capacity; /* 0: an empty buffer */
      uint32_t size;
      const char *arg;
      uint32_t expected;
   } const cases[] = {
      {0, 0, "abc", 1024},              /* an empty buffer takes its first block */
      {64, 10, "abc", 128},             /* below 128 bytes: first 128 */
      {128, 10, text300.c_str(), 512},  /* 256, still short, then 512 */
      {128, 10, "abc", 128},            /* fits as it is */
      {128, 124, "", 128},              /* "<>7" and its zero byte fill it */
      {128, 125, "", 256},              /* no room left for the zero byte */
   };
   for (const auto &c : cases) {
      ByteBuf buf;
      ByteBuf_Init(&buf);
      std::string before(c.size, 'p');
      if (c.capacity != 0) {
         // Built by hand because Attach would set the size equal to the capacity, and these cases
         // need free room after the size.
         buf.storage = static_cast<char *>(malloc(c.capacity));
         ASSERT_NE(nullptr, buf.storage);
         memcpy(buf.storage, before.data(), c.size);
         buf.capacity = c.capacity;
         buf.size = c.size;
      }
      ByteBuf_AppendFormat(&buf, "<%s>%d", c.arg, 7);
      std::string want = before + "<" + c.arg + ">7";
      EXPECT_EQ(c.expected, buf.capacity) << c.capacity << "/" << c.size;
      ASSERT_EQ(want.size(), buf.size);
      EXPECT_EQ(want, std::string(buf.storage, buf.size));
      // The zero byte lies just past the size, so this read is within the capacity but not part of
      // the contents.
      EXPECT_EQ('\0', buf.storage[buf.size]);
      ByteBuf_Destroy(&buf);
   }
}

// Turns variable arguments into a va_list so that a test can see the false result;
// ByteBuf_AppendFormat would stop the process instead.
static bool
AppendFormatV(ByteBuf *buf, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   bool ok = ByteBuf_AppendFormatV(buf, fmt, args);
   va_end(args);
   return ok;
}

TEST(ByteBuf, AppendFormatOfARefusedFormatKeepsTheContents)
{
   ByteBuf buf;
   ByteBuf_Init(&buf);
   ByteBuf_AppendFormat(&buf, "%s", "keep");
   /* A character the formatter refuses: false, no endless growth. */
   EXPECT_FALSE(AppendFormatV(&buf, "%lc", 0x20AC));
   // An unchanged capacity shows that the refusal ended the loop at once instead of being taken
   // for a lack of room.
   EXPECT_EQ(1024u, buf.capacity);
   EXPECT_EQ(std::string("keep"), std::string(buf.storage, buf.size));
   EXPECT_EQ('\0', buf.storage[buf.size]);
   ByteBuf_Destroy(&buf);
}

TEST(ItemArray, AppendCopiesEachItemAfterTheLast)
{
   // The 10 bytes of fields are normally padded to 12 for alignment, so 200 items take 2400 bytes
   // and the storage grows past 1024 and again past 2048.
   struct Item {
      int32_t a;
      char b[6];
   };
   ItemArray array;
   ASSERT_TRUE(ItemArray_Reset(&array, 0, sizeof(Item)));
   for (int32_t i = 0; i < 200; i++) {   /* crosses the first growth */
      Item item = {i, "abcde"};
      // The first letter changes with the index, so an item copied to the wrong slot would be
      // noticed.
      item.b[0] = (char)('a' + i % 26);
      ASSERT_TRUE(ItemArray_Append(&array, &item));
   }
   ASSERT_EQ(200u * sizeof(Item), array.buf.size);
   const Item *items = reinterpret_cast<const Item *>(array.buf.storage);
   for (int32_t i = 0; i < 200; i++) {
      EXPECT_EQ(i, items[i].a);
      EXPECT_EQ((char)('a' + i % 26), items[i].b[0]);
      EXPECT_STREQ("bcde", items[i].b + 1);
   }
   ItemArray_Destroy(&array);
   EXPECT_EQ(nullptr, array.buf.storage);
   // Unlike ByteBuf_Destroy, this also clears the size, so the item count reads as 0 afterwards.
   EXPECT_EQ(0u, array.buf.size);
   EXPECT_EQ(0u, array.buf.capacity);
}
