/*
 * platFileMapping_test.cpp --
 *
 *    Named sections: two views of one section share their bytes, the file
 *    is private and goes with the creator's handle, an existing name hands
 *    back the existing section with 183, and bad arguments are refused.
 */
#include "platform/platFileMapping.h"
#include "platform/platError.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string
PathOf(const char *name)
{
   // PlatFileMapping_Path returns a string the caller frees; copying it here spares each test
   // that.
   char *p = PlatFileMapping_Path(name);
   std::string s = p;
   free(p);
   return s;
}

TEST(PlatFileMapping, ViewsShareBytesAndTheFileGoesWithTheHandle)
{
   TempRoot root;
   PlatFileMapping *m = PlatFileMapping_Create("fb-1", PLAT_MAPPING_READWRITE, 3 * 4096);
   ASSERT_NE(m, nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat(PathOf("fb-1").c_str(), &st), 0);
   // The file is created with 0600, which the usual umask of 022 leaves as it is.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(st.st_size, 3 * 4096);

   auto *a = (uint8_t *)PlatFileMapping_MapView(m, PLAT_FILE_MAP_ALL_ACCESS, 0, 0);
   // View b starts 4096 bytes in, so its byte 7 is byte 4096 + 7 of a.
   auto *b = (uint8_t *)PlatFileMapping_MapView(m, PLAT_FILE_MAP_READ, 4096, 4096);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   a[4096 + 7] = 0x5A;
   EXPECT_EQ(b[7], 0x5A);

   ASSERT_TRUE(PlatFileMapping_Close(m));
   // The creator's close unlinked the name, yet the mapped pages stay, which the write below
   // relies on.
   EXPECT_NE(stat(PathOf("fb-1").c_str(), &st), 0);
   a[0] = 1;   // views outlive the handle
   EXPECT_TRUE(PlatFileMapping_UnmapView(a));
   EXPECT_TRUE(PlatFileMapping_UnmapView(b));
   // Its entry left the table with the first unmap.
   EXPECT_FALSE(PlatFileMapping_UnmapView(a));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_ADDRESS);
}

TEST(PlatFileMapping, AnExistingNameGivesItsSectionWith183)
{
   TempRoot root;
   PlatFileMapping *first = PlatFileMapping_Create("taken", PLAT_MAPPING_READWRITE, 8192);
   ASSERT_NE(first, nullptr);
   // Asks for 4096 bytes, but the section keeps its 8192; the write to byte 8191 would lie outside
   // a view of the requested size.
   PlatFileMapping *second = PlatFileMapping_Create("taken", PLAT_MAPPING_READWRITE, 4096);
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_ALREADY_EXISTS);
   auto *v = (uint8_t *)PlatFileMapping_MapView(second, PLAT_FILE_MAP_ALL_ACCESS, 0, 0);
   ASSERT_NE(v, nullptr);   // the existing section's size
   v[8191] = 1;
   EXPECT_TRUE(PlatFileMapping_UnmapView(v));
   // The second handle does not own the file.
   EXPECT_TRUE(PlatFileMapping_Close(second));
   struct stat st;
   // The second handle's path is empty, so its close left the file; the first handle's close
   // removes it.
   EXPECT_EQ(stat(PathOf("taken").c_str(), &st), 0);
   EXPECT_TRUE(PlatFileMapping_Close(first));
   EXPECT_NE(stat(PathOf("taken").c_str(), &st), 0);
}

TEST(PlatFileMapping, RefusesBadArguments)
{
   TempRoot root;
   // Each case breaks one rule of PlatFileMapping_Create and satisfies the others, so a wrong
   // result points at that rule.
   struct Case {
      const char *name;
      uint32_t protection;
      uint64_t size;
   } cases[] = {
      {"zero", PLAT_MAPPING_READWRITE, 0},
      {"prot", 0x40, 4096},
      {"a/b", PLAT_MAPPING_READWRITE, 4096},
      {"..", PLAT_MAPPING_READWRITE, 4096},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(PlatFileMapping_Create(c.name, c.protection, c.size), nullptr) << c.name;
      EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER) << c.name;
   }
   PlatFileMapping *ro = PlatFileMapping_Create(nullptr, PLAT_MAPPING_READONLY, 4096);
   ASSERT_NE(ro, nullptr);
   // In turn: writing to a read-only section, a range twice the section's size, and an offset at
   // its very end, where size 0 leaves nothing to map.
   EXPECT_EQ(PlatFileMapping_MapView(ro, PLAT_FILE_MAP_WRITE, 0, 0), nullptr);
   EXPECT_EQ(PlatFileMapping_MapView(ro, PLAT_FILE_MAP_READ, 0, 8192), nullptr);
   EXPECT_EQ(PlatFileMapping_MapView(ro, PLAT_FILE_MAP_READ, 4096, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_TRUE(PlatFileMapping_Close(ro));
   EXPECT_FALSE(PlatFileMapping_Close(nullptr));
}

}  // namespace
