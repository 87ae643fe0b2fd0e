/*
 * legacyDisk_test.cpp --
 *
 *    Tests of disks named by an image file of another format: the
 *    descriptor each kind is given, and a differencing VHD opened by path
 *    as a chain over its dynamic parent.
 */
#include "disklib/legacyDisk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/diskPlugin.h"
#include "disklib/flatExtent.h"
#include "disklib/testHelpers/imageBuilders.h"
#include "disklib/vhdExtent.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

using namespace imageBuilders;

std::string
Get(const DiskDescriptor *desc, const char *key)
{
   char *v = DiskDB_Get(desc->diskDb, key);
   std::string out = v != nullptr ? v : "(none)";
   free(v);
   return out;
}

class LegacyDiskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      FlatExtent_Install();
      VhdExtent_Install();
      ImageExtent_Install();
   }
   void TearDown() override { DiskLib_Exit(); }

   TempRoot root_;
};

TEST_F(LegacyDiskTest, EachKindGetsTheDescriptorOfItsImage)
{
   VhdImage dynamic;
   dynamic.capacity = 4194304;
   VhdImage differencing;
   differencing.diskType = 4;
   differencing.parentName = "parent.vhd";
   struct Case {
      const char *name;
      std::string bytes;
      uint32_t kind;
      uint32_t createType;
      uint32_t extentKind;
      uint32_t access;
      uint64_t sectors;
      const char *parent;     /* NULL: a root with geometry */
      const char *cylinders;
      const char *hw;
   } cases[] = {
      {"dynamic.vhd", dynamic.Build(), DISKDESC_VHD, 21, DISKEXTENT_VHD,
       DISKDESC_ACCESS_READ_WRITE, 4194304, nullptr, "4161", "7"},
      {"child.vhd", differencing.Build(), DISKDESC_VHD, 21, DISKEXTENT_VHD,
       DISKDESC_ACCESS_READ_WRITE, 8192, "parent.vhd", nullptr, "7"},
      {"fixed.vhd", FixedImage(2048), DISKDESC_FIXED_VHD, 20, DISKEXTENT_FIXED_IMAGE,
       DISKDESC_ACCESS_READ_WRITE, 2048, nullptr, "30", "7"},
      {"blocks.img", BlockTableImage(64, {true, false, true}), DISKDESC_BLOCK_TABLE, 23,
       DISKEXTENT_BLOCK_TABLE, DISKDESC_ACCESS_READ, 192, nullptr, "3", "7"},
      {"raw.hdd", std::string(4096, '\x01'), DISKDESC_BLOCK_TABLE_RAW, 23, DISKEXTENT_FLAT,
       DISKDESC_ACCESS_READ_WRITE, 0, nullptr, "(none)", "1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = root_.path(c.name);
      ASSERT_TRUE(TestSupport_WriteFile(path, c.bytes));
      DiskDescriptor *desc = nullptr;
      DiskExtent *first = nullptr;
      LogCapture log;
      ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &desc, DISKLIB_OPEN_READ_ONLY, nullptr,
                                    nullptr, &first, nullptr),
                DISKLIBERR_SUCCESS)
         << log.Text();
      EXPECT_EQ(desc->kind, c.kind);
      EXPECT_EQ(desc->createType, c.createType);
      EXPECT_EQ(desc->contentId, 0u);
      ASSERT_EQ(desc->extentCount, 1u);
      EXPECT_EQ(desc->extents[0].kind, c.extentKind);
      EXPECT_EQ(desc->extents[0].access, c.access);
      EXPECT_EQ(desc->extents[0].sectors, c.sectors);
      EXPECT_NE(first, nullptr);
      EXPECT_EQ(Get(desc, DISKDB_KEY_ADAPTER), "buslogic");
      EXPECT_EQ(Get(desc, DISKDB_KEY_HW_VERSION), c.hw);
      if (c.parent != nullptr) {
         ASSERT_NE(desc->parentFileName, nullptr);
         EXPECT_STREQ(desc->parentFileName, c.parent);
         EXPECT_EQ(desc->parentContentId, 0u);
         EXPECT_EQ(Get(desc, DISKDB_KEY_CYLINDERS), "(none)");
      } else {
         EXPECT_EQ(desc->parentContentId, 0xFFFFFFFFu);
         EXPECT_EQ(Get(desc, DISKDB_KEY_CYLINDERS), c.cylinders);
      }
      for (DiskExtent *e = first; e != nullptr;) {
         DiskExtentNode *node =
            static_cast<DiskExtentNode *>(reinterpret_cast<DiskObject *>(e)->node);
         DiskExtent *next = node->next != nullptr ? node->next->extent : nullptr;
         static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(e)->ops)->Close(e);
         e = next;
      }
      DiskDescriptor_Free(desc);
   }
}

TEST_F(LegacyDiskTest, DifferencingVhdOpensByPathOverItsParent)
{
   VhdImage parent;
   parent.capacity = 8192;
   parent.sectors = {{0, 0x10}, {1, 0x11}, {4096, 0x12}};
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("parent.vhd"), parent.Build()));
   VhdImage child;
   child.capacity = 8192;
   child.diskType = 4;
   child.parentName = "unused.vhd";
   child.locators = {{"W2ru", "parent.vhd"}};
   child.sectors = {{1, 0x21}};
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("child.vhd"), child.Build()));

   DiskChain *chain = nullptr;
   LogCapture log;
   ASSERT_EQ(DiskChain_Ops.Open(root_.path("child.vhd").c_str(), DISKCHAIN_OPEN_FOLLOW_PARENTS, 0,
                                nullptr, &chain),
             DISKLIBERR_SUCCESS)
      << log.Text();
   EXPECT_EQ(DiskChain_LinkCount(chain), 2u);
   std::vector<uint8_t> buf(3 * SECTOR, 0xEE);
   AioMgrRequest *req = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(req, false, 0, 3, SECTOR, buf.data());
   DiskLibTestDone done;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, req->byteCount, DiskLibTest_RecordDone, &done, false);
   EXPECT_EQ(DiskChain_Ops.QueueIO(chain, req, &c, 0), DISKLIBERR_PENDING);
   AioMgr_FreeRequest(req);
   ASSERT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[0], 0x10) << "from the parent";
   EXPECT_EQ(buf[SECTOR], 0x21) << "from the child";
   EXPECT_EQ(buf[2 * SECTOR], 0) << "held by neither";
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

}  // namespace
