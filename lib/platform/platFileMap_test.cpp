/*
 * platFileMap_test.cpp --
 *
 *    Read-only file mappings: the granularity of view offsets, views that
 *    stop at the file's end, the mapping outliving its file handle.
 */

#include "platform/platFileMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platError.h"
#include "platform/platFile.h"

namespace {

void
WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// 70000 bytes span one granule of 65536 and 4464 bytes more, so 65536 is the only valid view
// offset past zero, and a view there must stop short of a full granule.
TEST(PlatFileMapTest, ViewsStartAtTheGranularityAndEndAtTheFile)
{
   const char *tmp = getenv("TMPDIR");
   std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/filemap.XXXXXX";
   ASSERT_NE(mkdtemp(templ.data()), nullptr);
   std::string path = templ + "/f";
   std::vector<uint8_t> bytes(70000);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = (uint8_t)(i * 13);
   }
   WriteFile(path, bytes);
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                    PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(file, nullptr);
   PlatFileMap *map = PlatFileMap_Create(file);
   ASSERT_NE(map, nullptr);
   PlatFile_Close(file);   /* the mapping keeps its own descriptor */
   EXPECT_EQ(PlatFileMap_Size(map), 70000u);
   // 4096 is a multiple of common page sizes but not of 65536, so the granularity check refuses it
   // before the range is looked at.
   EXPECT_EQ(PlatFileMap_MapView(map, 4096, 16), nullptr);
   EXPECT_EQ(PlatError_GetLast(), 1132u);
   // One byte more than the 4464 that remain.
   EXPECT_EQ(PlatFileMap_MapView(map, 65536, 70000 - 65536 + 1), nullptr);
   EXPECT_EQ(PlatError_GetLast(), 5u);
   // Size 0 asks for everything from the offset to the end, here 4464 bytes.
   const uint8_t *view = (const uint8_t *)PlatFileMap_MapView(map, 65536, 0);
   ASSERT_NE(view, nullptr);
   EXPECT_EQ(memcmp(view, bytes.data() + 65536, 70000 - 65536), 0);
   EXPECT_TRUE(PlatFileMap_UnmapView(view));
   // The first unmap removed the address from the table, so the second finds nothing and fails
   // with 487.
   EXPECT_FALSE(PlatFileMap_UnmapView(view));
   EXPECT_EQ(PlatError_GetLast(), 487u);
   EXPECT_TRUE(PlatFileMap_Close(map));
   // An empty vector written with trunc leaves a file of no bytes, which the mapping must refuse.
   WriteFile(path, {});
   file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                          PLAT_OPEN_EXISTING, 0);
   EXPECT_EQ(PlatFileMap_Create(file), nullptr);
   EXPECT_EQ(PlatError_GetLast(), 1006u);
   PlatFile_Close(file);
   std::filesystem::remove_all(templ);
}

}  // namespace
