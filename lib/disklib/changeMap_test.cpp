/*
 * changeMap_test.cpp --
 *
 *    Tests of the change-tracking map file: a new file byte for byte, an
 *    update that writes only the directory and one page, reading back,
 *    comparing two maps, and the files an open refuses.
 */
#include "disklib/changeMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

// Checks the map file through its public calls and through the raw bytes on disk. The fixture
// creates maps in a temporary directory, and small helpers turn vectors of entries into an
// ItemArray and back, so that expected lists can be compared with this operator. Several tests
// close or reopen a map before looking at it, so that the result comes from the file and not from
// memory.
static bool
operator==(const ChangeMapEntry &a, const ChangeMapEntry &b)
{
   return a.index == b.index && a.value == b.value;
}

namespace {

// The caller owns the returned array and releases it with ItemArray_Destroy.
ItemArray
Entries(std::vector<ChangeMapEntry> list)
{
   ItemArray a;
   ItemArray_Reset(&a, 0, sizeof(ChangeMapEntry));
   for (const ChangeMapEntry &e : list) {
      ItemArray_Append(&a, &e);
   }
   return a;
}

// Copies the entries out, so the vector stays valid after the array is destroyed.
std::vector<ChangeMapEntry>
List(const ItemArray &a)
{
   const ChangeMapEntry *p = reinterpret_cast<const ChangeMapEntry *>(a.buf.storage);
   return std::vector<ChangeMapEntry>(p, p + a.buf.size / sizeof(ChangeMapEntry));
}

uint32_t
Word(const std::string &b, size_t at)
{
   uint32_t v;
   memcpy(&v, b.data() + at, 4);
   return v;
}

class ChangeMapTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   // Uses EXPECT because a fatal assertion needs a function returning void; on failure the path is
   // still returned.
   std::string New(const char *name)
   {
      std::string path = root_.path(name);
      EXPECT_EQ(ChangeMap_Create(path.c_str(), nullptr), DISKLIBERR_SUCCESS);
      return path;
   }

   // The array is a temporary of this helper, so the masked or stored values are seen only by
   // reading the map back.
   void Set(ChangeMap *map, std::vector<ChangeMapEntry> list)
   {
      ItemArray a = Entries(list);
      EXPECT_EQ(ChangeMap_Update(map, false, &a), DISKLIBERR_SUCCESS);
      ItemArray_Destroy(&a);
   }

   TempRoot root_;
};

TEST_F(ChangeMapTest, NewMapIsAllZeroWithNoPage)
{
   std::string path = New("disk-ctk.pqdk");
   std::string bytes = TestSupport_ReadFile(path);
   ASSERT_EQ(bytes.size(), (size_t)CHANGEMAP_FILE_BYTES);
   std::string want(CHANGEMAP_FILE_BYTES, '\0');
   // The version 1 and the value 128 each fit in the lowest byte of their little-endian field, so
   // just two bytes of a new file are not zero.
   want[0] = 1;
   want[12] = (char)128;
   EXPECT_TRUE(bytes == want);
   EXPECT_NE(ChangeMap_Create(path.c_str(), nullptr), DISKLIBERR_SUCCESS) << "never over a map";

   ChangeMap *map = nullptr;
   ASSERT_EQ(ChangeMap_Open(path.c_str(), &map), DISKLIBERR_SUCCESS);
   EXPECT_EQ(map->header.value, 128u);
   EXPECT_EQ(map->header.valueWord, 128u);
   ChangeMapContents all;
   ASSERT_EQ(ChangeMap_ReadAll(map, &all), DISKLIBERR_SUCCESS);
   EXPECT_EQ(all.entries.buf.size, 0u);
   EXPECT_EQ(all.version, 1u);
   ItemArray_Destroy(&all.entries);
   // The first and the last index, given as 9 so that the expected zeros prove that the read
   // stored them. No page exists yet.
   ItemArray probe = Entries({{0, 9}, {524287, 9}});
   ASSERT_EQ(ChangeMap_Update(map, true, &probe), DISKLIBERR_SUCCESS);
   EXPECT_EQ(List(probe), (std::vector<ChangeMapEntry>{{0, 0}, {524287, 0}}));
   ItemArray_Destroy(&probe);
   // Four different bytes in the second counter show that the whole word arrives at offset 8.
   ASSERT_EQ(ChangeMap_WriteCounters(map, 7, 0x01020304), DISKLIBERR_SUCCESS);
   ChangeMap_Close(map);
   bytes = TestSupport_ReadFile(path);
   EXPECT_EQ(Word(bytes, 4), 7u);
   EXPECT_EQ(Word(bytes, 8), 0x01020304u);
}

TEST_F(ChangeMapTest, UpdateWritesTheDirectoryAndTheChangedPageOnly)
{
   std::string path = New("disk-ctk.pqdk");
   std::string before = TestSupport_ReadFile(path);
   ChangeMap *map = nullptr;
   ASSERT_EQ(ChangeMap_Open(path.c_str(), &map), DISKLIBERR_SUCCESS);
   // Index 513 is 512 + 1: slot 1 of page 1, which has no place in the file before this call.
   Set(map, {{513, 0x1234}});
   std::string after = TestSupport_ReadFile(path);
   ASSERT_EQ(after.size(), before.size());
   std::vector<size_t> differing;
   for (size_t i = 0; i < after.size(); i++) {
      if (after[i] != before[i]) {
         differing.push_back(i);
      }
   }
   /* directory entry 1 (bytes 24..27) = 5140, entry 513 = slot 1 of page 1 at 5140 */
   EXPECT_EQ(Word(after, 24), 5140u);
   EXPECT_EQ((uint8_t)after[5140 + 2], 0x34);
   EXPECT_EQ((uint8_t)after[5140 + 3], 0x12);
   // Anything outside directory entry 1 and the 1024 bytes of page 1 (5140 + 1024 = 6164) must be
   // as before.
   for (size_t i : differing) {
      EXPECT_TRUE((i >= 24 && i < 28) || (i >= 5140 && i < 6164)) << i;
   }

   // Overwrites one number, opens pages 0 and 1023, and passes a value wider than 16 bits, of
   // which 5 remains.
   Set(map, {{513, 0x1235}, {0, 3}, {524287, 0x10005}});
   // Index 1 lies on page 0, now present, but was not set itself, so it reads as 0.
   ItemArray probe = Entries({{513, 0}, {0, 0}, {524287, 0}, {1, 0}});
   ASSERT_EQ(ChangeMap_Update(map, true, &probe), DISKLIBERR_SUCCESS);
   EXPECT_EQ(List(probe), (std::vector<ChangeMapEntry>{{513, 0x1235}, {0, 3}, {524287, 5}, {1, 0}}));
   ItemArray_Destroy(&probe);

   // The valid entry comes first: if the update stored entries while checking them, index 2 would
   // show up in the list read below.
   ItemArray bad = Entries({{2, 1}, {524288, 1}});
   EXPECT_EQ(ChangeMap_Update(map, false, &bad), DISKLIBERR_FAILED);
   ItemArray_Destroy(&bad);
   ChangeMap_Close(map);

   ASSERT_EQ(ChangeMap_Open(path.c_str(), &map), DISKLIBERR_SUCCESS);
   ChangeMapContents all;
   ASSERT_EQ(ChangeMap_ReadAll(map, &all), DISKLIBERR_SUCCESS);
   EXPECT_EQ(List(all.entries), (std::vector<ChangeMapEntry>{{0, 3}, {513, 0x1235}, {524287, 5}}))
      << "the refused update changed nothing";
   ItemArray_Destroy(&all.entries);
   ChangeMap_Close(map);
}

TEST_F(ChangeMapTest, CompareListsWhatChanged)
{
   ChangeMap *older = nullptr, *newer = nullptr;
   std::string a = New("a.ctk"), b = New("b.ctk");
   ASSERT_EQ(ChangeMap_Open(a.c_str(), &older), DISKLIBERR_SUCCESS);
   ASSERT_EQ(ChangeMap_Open(b.c_str(), &newer), DISKLIBERR_SUCCESS);
   // The entries fall on three pages: 5 on page 0, 700 on page 1 and 9000 on page 17, which starts
   // at 8704.
   Set(older, {{5, 2}, {700, 4}, {9000, 1}});
   Set(newer, {{5, 2}, {700, 4}, {9000, 1}, {10, 9}});
   ItemArray list;
   ItemArray_Reset(&list, 0, sizeof(ChangeMapEntry));
   // Starts as true so that the false expected below must have been written by the call.
   bool changed = true;
   ASSERT_EQ(ChangeMap_Compare(older, newer, false, nullptr, &changed), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(changed) << "an entry new in the newer map only is not compared";

   // Two numbers grow, 4 to 6 and 1 to 3. The collected list names both with value 0, in index
   // order.
   Set(newer, {{700, 6}, {9000, 3}});
   ASSERT_EQ(ChangeMap_Compare(older, newer, false, nullptr, &changed), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(changed);
   ASSERT_EQ(ChangeMap_Compare(older, newer, true, &list, &changed), DISKLIBERR_SUCCESS);
   EXPECT_EQ(List(list), (std::vector<ChangeMapEntry>{{700, 0}, {9000, 0}}));
   ItemArray_Destroy(&list);

   LogCapture log;
   // Entry 5 comes before 700 and 9000, so the drop is met before a growth could end the
   // comparison early.
   Set(newer, {{5, 1}});
   EXPECT_EQ(ChangeMap_Compare(older, newer, false, nullptr, &changed), DISKLIBERR_DESCRIPTOR);
   EXPECT_TRUE(log.Has("entry 5 went from 2 to 1"));
   ChangeMap_Close(newer);
   // A new map has no page, while the older one holds 2 at index 5 on page 0.
   std::string c = New("c.ctk");
   ASSERT_EQ(ChangeMap_Open(c.c_str(), &newer), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ChangeMap_Compare(older, newer, false, nullptr, &changed), DISKLIBERR_DESCRIPTOR)
      << "the newer map lacks a page";
   ChangeMap_Close(newer);
   ChangeMap_Close(older);
}

TEST_F(ChangeMapTest, OpenRefusesForeignFiles)
{
   struct Case {
      const char *what;
      void (*change)(std::string *);
      DiskLibError want;
   } cases[] = {
      {"version 2", [](std::string *b) { (*b)[0] = 2; }, DISKLIBERR_DESCRIPTOR},
      {"short", [](std::string *b) { b->resize(4000); }, DISKLIBERR_DESCRIPTOR},
      {"page past the end",
       [](std::string *b) {
          // Entry 7 points 1000 bytes before the end, 24 too few for a page.
          uint32_t at = CHANGEMAP_FILE_BYTES - 1000;
          memcpy(&(*b)[20 + 4 * 7], &at, 4);
       },
       DISKLIBERR_DESCRIPTOR},
      {"page inside the header",
       [](std::string *b) {
          // Offset 100 is inside the file but below 4116, where the pages begin.
          uint32_t at = 100;
          memcpy(&(*b)[20], &at, 4);
       },
       DISKLIBERR_DESCRIPTOR},
      {"a page elsewhere in the file",
       [](std::string *b) {
          // This is 1051668, the fixed place of page 1023, given to page 0. Any place that holds a
          // full page is accepted.
          uint32_t at = CHANGEMAP_FILE_BYTES - 1024;
          memcpy(&(*b)[20], &at, 4);
       },
       DISKLIBERR_SUCCESS},
   };
   std::string path = New("x.ctk");
   std::string fresh = TestSupport_ReadFile(path);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Each case starts from the new file's bytes, so the changes do not add up.
      std::string bytes = fresh;
      c.change(&bytes);
      ASSERT_TRUE(TestSupport_WriteFile(path, bytes));
      ChangeMap *map = nullptr;
      EXPECT_EQ(ChangeMap_Open(path.c_str(), &map), c.want);
      // The pointer is null for the refused files, which ChangeMap_Close accepts.
      ChangeMap_Close(map);
   }
   ChangeMap *map = nullptr;
   EXPECT_NE(ChangeMap_Open(root_.path("missing.ctk").c_str(), &map), DISKLIBERR_SUCCESS);
   EXPECT_EQ(map, nullptr);
}

}  // namespace
