/*
 * diskGeometry_test.cpp --
 *
 *    Tests of the disk geometry table and the small disk-library helpers.
 */
#include "misc/diskGeometry.h"
#include "misc/diskLibMisc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

const int IDE = DISKGEOMETRY_ADAPTER_IDE;
const int SCSI = 7; /* any adapter type but IDE */

struct GeometryCase {
   int adapter;
   uint64_t capacity;
   bool largeDisk;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

TEST(DiskGeometry, Table)
{
   const GeometryCase cases[] = {
      /* IDE */
      {IDE, 1, false, 1, 1, 1},
      {IDE, 62, false, 1, 1, 62},
      {IDE, 63, false, 1, 1, 63},
      {IDE, 127, false, 1, 2, 63},
      {IDE, 1007, false, 1, 15, 63},
      {IDE, 1008, false, 1, 16, 63},
      {IDE, 2015, false, 1, 16, 63},
      {IDE, 2016, false, 2, 16, 63},
      {IDE, 16383ull * 1008, false, 16383, 16, 63},
      {IDE, 16383ull * 1008 + 5000, false, 16383, 16, 63},
      {IDE, 1ull << 40, true, 16383, 16, 63},
      /* SCSI */
      {SCSI, 1, false, 1, 1, 1},
      {SCSI, 31, false, 1, 1, 31},
      {SCSI, 32, false, 1, 1, 32},
      {SCSI, 2047, false, 1, 63, 32},
      {SCSI, 2048, false, 1, 64, 32},
      {SCSI, 2097151, false, 1023, 64, 32},
      {SCSI, 2097152, false, 512, 128, 32},
      {SCSI, 4194303, false, 1023, 128, 32},
      {SCSI, 4194304, false, 261, 255, 63},
      {SCSI, 4194304, true, 293, 255, 56},
      {SCSI, 20971520, false, 1305, 255, 63},              /* 10 GB */
      {SCSI, 20971520, true, 1468, 255, 56},
      /* The large-disk translation ends where its cylinders would reach 2^31. */
      {SCSI, (7140ull << 32) - 1, true, 2147483647, 255, 56},
      {SCSI, 7140ull << 32, true, static_cast<uint32_t>((7140ull << 32) / 255 / 63), 255, 63},
      {SCSI, (16065ull << 31) - 1, false, 2147483647, 255, 63},
      {SCSI, 16065ull << 31, false, 2147483647, 255, 63},
      {SCSI, UINT64_MAX, false, 2147483647, 255, 63},
      {SCSI, UINT64_MAX, true, 2147483647, 255, 63},
   };
   for (const GeometryCase &c : cases) {
      DiskGeometry g = {99, 99, 99};
      EXPECT_TRUE(DiskGeometry_Compute(c.adapter, c.capacity, c.largeDisk, &g))
         << c.capacity;
      EXPECT_EQ(c.cylinders, g.cylinders) << "adapter " << c.adapter << " capacity " << c.capacity;
      EXPECT_EQ(c.heads, g.heads) << "adapter " << c.adapter << " capacity " << c.capacity;
      EXPECT_EQ(c.sectors, g.sectors) << "adapter " << c.adapter << " capacity " << c.capacity;
   }
}

TEST(DiskGeometry, ZeroCapacityFails)
{
   for (int adapter : {IDE, SCSI}) {
      DiskGeometry g = {99, 99, 99};
      EXPECT_FALSE(DiskGeometry_Compute(adapter, 0, true, &g));
      EXPECT_EQ(0u, g.cylinders);
      EXPECT_EQ(1u, g.heads);
      EXPECT_EQ(1u, g.sectors);
   }
}

/* The keys and client data of a list, in order. */
std::vector<std::vector<uint64_t>>
ListContents(const DiskLayoutList &list)
{
   std::vector<std::vector<uint64_t>> out;
   for (const DiskLayoutRecord *r = list.head; r != nullptr; r = r->next) {
      out.push_back({r->firstKey, r->secondKey, reinterpret_cast<uintptr_t>(r->clientData)});
   }
   return out;
}

void
FreeList(DiskLayoutList *list)
{
   while (list->head != nullptr) {
      DiskLayoutRecord *next = list->head->next;
      free(list->head);
      list->head = next;
   }
}

TEST(DiskLayout, InsertSortedKeepsOrderAndInsertionOrderOfEqualKeys)
{
   DiskLayoutList list = {nullptr};
   const uint64_t inserts[][3] = {
      {5, 0, 1}, {1, 9, 2}, {5, 0, 3}, {1, 2, 4}, {9, 9, 5}, {0, 0, 6}, {5, 1, 7}, {5, 0, 8},
   };
   for (const auto &in : inserts) {
      DiskLayoutRecord record = {reinterpret_cast<DiskLayoutRecord *>(0x1), in[0], in[1],
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(in[2]))};
      DiskLayoutRecord *node = DiskLayoutInsertSorted(&record, &list);
      ASSERT_NE(&record, node);
      EXPECT_EQ(in[0], node->firstKey);
   }
   const std::vector<std::vector<uint64_t>> expected = {
      {0, 0, 6}, {1, 2, 4}, {1, 9, 2}, {5, 0, 1}, {5, 0, 3}, {5, 0, 8}, {5, 1, 7}, {9, 9, 5},
   };
   EXPECT_EQ(expected, ListContents(list));
   FreeList(&list);
}

TEST(DiskModule, StubAndTexts)
{
   EXPECT_EQ(18, DiskModuleStub(nullptr));
   EXPECT_EQ(18, DiskModuleStub(reinterpret_cast<void *>(0x1234)));

   const char *fallback = DiskModuleErrorText(20);
   EXPECT_EQ(fallback, DiskModuleErrorText(-1));
   for (int code = 0; code < 20; code++) {
      ASSERT_NE(nullptr, DiskModuleErrorText(code));
      EXPECT_NE(fallback, DiskModuleErrorText(code)) << code;
      if (code > 0) {
         EXPECT_STRNE(DiskModuleErrorText(code - 1), DiskModuleErrorText(code));
      }
   }

   const char *unknown = DiskIoErrorKindText(12);
   EXPECT_EQ(unknown, DiskIoErrorKindText(-3));
   for (int kind = 0; kind < 12; kind++) {
      ASSERT_NE(nullptr, DiskIoErrorKindText(kind));
      EXPECT_NE(unknown, DiskIoErrorKindText(kind)) << kind;
   }
}

}  // namespace
