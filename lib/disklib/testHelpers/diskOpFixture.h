/*
 * diskOpFixture.h --
 *
 *    Test support: the fixture the tests of the disk operations (create,
 *    chain operations, clone and grow, migration) start from. It starts
 *    the library for each test and puts its options back afterwards, and
 *    gives each test a private directory, creation records whose paths
 *    live as long as the test, and the few reads a test checks a disk by.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/diskFiles.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

class DiskOpTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      saved_ = *DiskLib_Options();
   }
   void TearDown() override
   {
      *DiskLib_Options() = saved_;
      DiskLib_Exit();
   }

   /* Split disks of a few extents, so that small disks cross extent boundaries. */
   void UseSmallExtents()
   {
      DiskLib_Options()->twoGBSparseExtentSize = 768;
      DiskLib_Options()->twoGBFlatExtentSize = 768;
   }

   /* A path in the test's directory that stays valid until the test ends. */
   const char *Keep(const std::string &name)
   {
      paths_.push_back(root_.path(name));
      return paths_.back().c_str();
   }

   /* A creation record for name without tracking (adapter 3 unless given). */
   DiskLibCreateParams Params(const std::string &name, uint32_t kind, uint64_t capacity = 2048,
                              uint32_t adapter = 3)
   {
      DiskLibCreateParams p = {};
      p.adapter = adapter;
      p.kind = kind;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = Keep(name);
      p.capacity = capacity;
      return p;
   }

   /* Opens path (a failure is a test failure, with the log); NULL when it fails. */
   DiskLibHandle *Open(const std::string &path, uint32_t flags = DISKLIB_FLAG_FOLLOW_PARENTS)
   {
      LogCapture log;
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << path << ": " << DiskLib_ErrorText(err) << log.Text();
      return h;
   }

   /* The first sectors of the disk at path, read through its whole chain. */
   std::vector<uint8_t> ReadAll(const std::string &path, uint64_t sectors = 2048)
   {
      std::vector<uint8_t> got(sectors * 512);
      DiskLibHandle *h = Open(path, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, sectors, got.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
      }
      return got;
   }

   /* The value of a metadata key of the open disk ("" when it has none). */
   std::string Metadata(DiskLibHandle *h, const char *key)
   {
      char *v = nullptr;
      DiskChain_Ops.GetMetadata(DiskLib_ChainOf(h), key, &v, false);
      std::string s = v != nullptr ? v : "";
      free(v);
      return s;
   }

   /* The names of the disk files in the test's directory, sorted. */
   std::vector<std::string> Files() { return DiskTest_DiskFiles(root_.path()); }

   TempRoot root_;
   std::deque<std::string> paths_;
   DiskLibOptions saved_ = {};
};
