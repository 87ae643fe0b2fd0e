/*
 * diskLibMigrate_test.cpp --
 *
 *    Tests of migration: a disk copied into another kind and committed
 *    reads as before under its own path in the new kind with no other
 *    file left; an abort leaves the source alone; a source that may not
 *    be deleted keeps its place and loses the copy; a child is refused.
 */
#include "disklib/diskLibMigrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/diskFiles.h"
#include "file/file.h"
#include "testsupport/tempRoot.h"

namespace {

constexpr uint64_t CAP = 2048;

class DiskLibMigrateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      saved_ = *DiskLib_Options();
      DiskLib_Options()->twoGBSparseExtentSize = 768;
      DiskLib_Options()->twoGBFlatExtentSize = 768;
   }
   void TearDown() override
   {
      *DiskLib_Options() = saved_;
      DiskLib_Exit();
   }

   DiskLibCreateParams Params(const std::string &name, uint32_t kind)
   {
      paths_.push_back(root_.path(name));
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = kind;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = paths_.back().c_str();
      p.capacity = CAP;
      return p;
   }

   /* A disk of the kind holding a pattern; the pattern in *data. */
   std::string Make(const std::string &name, uint32_t kind, std::vector<uint8_t> *data)
   {
      DiskLibCreateParams p = Params(name, kind);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      data->resize(CAP * 512);
      for (size_t i = 0; i < data->size(); i++) {
         (*data)[i] = (uint8_t)(i * 17 + kind);
      }
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(p.path, 0, nullptr, &h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_WriteSectors(h, 0, CAP, data->data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return p.path;
   }

   void Check(const std::string &path, const std::vector<uint8_t> &data, uint32_t kind)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> got(CAP * 512);
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == data);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->links[0]->kind, kind);
      DiskChain_Ops.FreeInfo(info);
      DiskLib_Close(h);
   }

   std::vector<std::string> Files() { return DiskTest_DiskFiles(root_.path()); }

   TempRoot root_;
   std::deque<std::string> paths_;
   DiskLibOptions saved_ = {};
};

}  // namespace

TEST_F(DiskLibMigrateTest, CommittedCopiesTakeTheSourcesPlaceInTheNewKind)
{
   struct Case {
      uint32_t from;
      uint32_t to;
      std::vector<std::string> after;
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_FLAT, DISKLIB_KIND_MONOLITHIC_SPARSE, {"m0.pqdk"}},
      {DISKLIB_KIND_SPLIT_SPARSE, DISKLIB_KIND_SPLIT_FLAT,
       {"m1-f001.pqdk", "m1-f002.pqdk", "m1-f003.pqdk", "m1.pqdk"}},
   };
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "m" + std::to_string(n++);
      SCOPED_TRACE(stem);
      std::vector<uint8_t> data;
      std::string path = Make(stem + ".pqdk", c.from, &data);
      DiskLibCreateParams p = Params("ignored.pqdk", c.to);
      DiskLibMigration *m = nullptr;
      ASSERT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &m),
                DISKLIBERR_SUCCESS);
      ASSERT_NE(m, nullptr);
      Check(path, data, c.from);   /* untouched between the phases */
      Check(m->newPath, data, c.to);
      ASSERT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_SUCCESS);
      Check(path, data, c.to);
      std::vector<std::string> files;
      for (const std::string &f : Files()) {
         if (f.compare(0, stem.size(), stem) == 0) {
            files.push_back(f);
         }
      }
      EXPECT_EQ(files, c.after);
   }
}

TEST_F(DiskLibMigrateTest, AbortsAndRefusedCommitsKeepTheSource)
{
   std::vector<uint8_t> data;
   std::string path = Make("a.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, &data);
   std::vector<std::string> before = Files();
   DiskLibCreateParams p = Params("ignored.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   DiskLibMigration *m = nullptr;
   ASSERT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &m),
             DISKLIBERR_SUCCESS);
   DiskLib_MigrateAbort(m);
   EXPECT_EQ(Files(), before);
   Check(path, data, DISKLIB_KIND_MONOLITHIC_FLAT);

   /* The source may not be deleted: it stays and the copy goes. */
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "deletable", "false", false);
   DiskLib_Close(h);
   ASSERT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &m),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_NOT_DELETABLE);
   EXPECT_EQ(Files(), before);
   Check(path, data, DISKLIB_KIND_MONOLITHIC_FLAT);

   /* A child is not migrated, and nothing is written. */
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   DiskLibCreateParams c = Params("achild.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_CreateChild(h, &c), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   std::vector<std::string> withChild = Files();
   m = nullptr;
   EXPECT_EQ(DiskLib_Migrate(c.path, nullptr, &p, nullptr, nullptr, &m),
             DISKLIBERR_NOT_SUPPORTED);
   EXPECT_EQ(m, nullptr);
   EXPECT_EQ(Files(), withChild);
   EXPECT_EQ(DiskLib_MigrateCommit(nullptr), DISKLIBERR_FAILED);
}
