/*
 * diskLibClone_test.cpp --
 *
 *    Tests of clone and grow: a chain cloned into each kind reads byte for
 *    byte as a flat reference with the source's content identifier and
 *    metadata; a thin destination gets no all-zero chunk; a cancelled or
 *    refused clone leaves no destination; progress rises to its end on
 *    one scale; a grown disk keeps its data, reads zeros beyond it, keeps
 *    its uuid and leaves no temporary file.
 */
#include "disklib/diskLibClone.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

class DiskLibCloneTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      saved_ = *DiskLib_Options();
      DiskLib_Options()->twoGBSparseExtentSize = 768;
      DiskLib_Options()->twoGBFlatExtentSize = 768;
      DiskLib_Options()->cloneChunkSectors = 128;
   }
   void TearDown() override
   {
      *DiskLib_Options() = saved_;
      DiskLib_Exit();
   }

   DiskLibCreateParams Params(const std::string &name, uint32_t kind, uint64_t capacity = CAP)
   {
      paths_.push_back(root_.path(name));
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = kind;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = paths_.back().c_str();
      p.capacity = capacity;
      return p;
   }

   DiskLibHandle *Open(const std::string &path, uint32_t flags = DISKLIB_FLAG_FOLLOW_PARENTS)
   {
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << path << ": " << DiskLib_ErrorText(err);
      return h;
   }

   std::vector<uint8_t> ReadAll(const std::string &path, uint64_t sectors = CAP)
   {
      std::vector<uint8_t> got(sectors * 512);
      DiskLibHandle *h = Open(path);
      EXPECT_NE(h, nullptr);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, sectors, got.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
      }
      return got;
   }

   std::vector<std::string> Files() { return DiskTest_DiskFiles(root_.path()); }

   std::string Metadata(const std::string &path, const char *key)
   {
      DiskLibHandle *h = Open(path);
      char *v = nullptr;
      if (h != nullptr) {
         DiskChain_Ops.GetMetadata(DiskLib_ChainOf(h), key, &v, false);
         DiskLib_Close(h);
      }
      std::string s = v != nullptr ? v : "";
      free(v);
      return s;
   }

   uint32_t ContentId(DiskLibHandle *h)
   {
      DiskChainInfo *info = nullptr;
      EXPECT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      uint32_t id = info->links[0]->contentId;
      DiskChain_Ops.FreeInfo(info);
      return id;
   }

   /* A base flat disk with data at 0..599 and a sparse child with data at 1000..1255. */
   std::string MakeChain(std::vector<uint8_t> *ref)
   {
      DiskLibCreateParams base = Params("src.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
      EXPECT_EQ(DiskLib_Create(&base, nullptr, nullptr), DISKLIBERR_SUCCESS);
      ref->assign(CAP * 512, 0);
      for (size_t i = 0; i < 600 * 512; i++) {
         (*ref)[i] = (uint8_t)(i * 3 + 1);
      }
      for (size_t i = 1000 * 512; i < 1256 * 512; i++) {
         (*ref)[i] = (uint8_t)(i * 5 + 2);
      }
      DiskLibHandle *h = Open(base.path);
      EXPECT_EQ(DiskLib_WriteSectors(h, 0, 600, ref->data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "toolsVersion", "42", false);
      DiskLibCreateParams child = Params("srcchild.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, 0);
      EXPECT_EQ(DiskLib_CreateChild(h, &child), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      h = Open(child.path);
      EXPECT_EQ(DiskLib_WriteSectors(h, 1000, 256, ref->data() + 1000 * 512, nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return child.path;
   }

   TempRoot root_;
   std::deque<std::string> paths_;
   DiskLibOptions saved_ = {};
};

}  // namespace

TEST_F(DiskLibCloneTest, ClonesReadAsTheSourceChainInEveryKind)
{
   std::vector<uint8_t> ref;
   std::string src = MakeChain(&ref);
   DiskLibHandle *source = Open(src);
   ASSERT_NE(source, nullptr);
   uint32_t sourceId = ContentId(source);
   struct Case {
      uint32_t kind;
      bool thin;
   } cases[] = {{DISKLIB_KIND_MONOLITHIC_SPARSE, false}, {DISKLIB_KIND_MONOLITHIC_FLAT, false},
                {DISKLIB_KIND_MONOLITHIC_FLAT, true},    {DISKLIB_KIND_SPLIT_SPARSE, false},
                {DISKLIB_KIND_SPLIT_FLAT, false}};
   int n = 0;
   for (const Case &c : cases) {
      std::string name = "clone" + std::to_string(n++) + ".pqdk";
      SCOPED_TRACE(name);
      DiskLibCreateParams p = Params(name, c.kind, 0);
      p.adapter = 0;   /* the source's */
      p.thin = c.thin;
      std::vector<std::pair<uint64_t, uint64_t>> seen;
      auto fn = [](void *d, uint64_t done, uint64_t total) {
         static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(d)->push_back({done, total});
         return true;
      };
      ASSERT_EQ(DiskLib_Clone(source, &p, fn, &seen), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(ReadAll(p.path) == ref);
      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(ContentId(h), sourceId);
      DiskLib_Close(h);
      EXPECT_EQ(Metadata(p.path, "toolsVersion"), "42");
      EXPECT_EQ(Metadata(p.path, "adapterType"), "lsilogic");
      EXPECT_EQ(Metadata(p.path, "deletable"), "true");
      EXPECT_NE(Metadata(p.path, "uuid"), Metadata(src, "uuid"));
      ASSERT_FALSE(seen.empty());
      for (size_t i = 1; i < seen.size(); i++) {
         EXPECT_LE(seen[i - 1].first * seen[i].second, seen[i].first * seen[i - 1].second);
      }
      EXPECT_EQ(seen.back().first, seen.back().second);
      if (c.thin) {
         /* Nothing was written where the source reads zeros: the file stays sparse. */
         struct stat st;
         ASSERT_EQ(stat(root_.path("clone2-flat.pqdk").c_str(), &st), 0);
         EXPECT_LT((uint64_t)st.st_blocks * 512, CAP * 512);
      }
   }
   DiskLib_Close(source);
}

TEST_F(DiskLibCloneTest, CancelledAndRefusedClonesLeaveNoDestination)
{
   std::vector<uint8_t> ref;
   std::string src = MakeChain(&ref);
   DiskLibHandle *source = Open(src);
   ASSERT_NE(source, nullptr);
   std::vector<std::string> before = Files();
   struct Case {
      uint32_t kind;
      int cancelAt;
      bool grow;
      uint64_t capacity;
      uint32_t expected;
   } cases[] = {
      {DISKLIB_KIND_SPLIT_FLAT, 1, false, 0, DISKLIBERR_CANCELLED},
      {DISKLIB_KIND_MONOLITHIC_SPARSE, 3, false, 0, DISKLIBERR_CANCELLED},
      {DISKLIB_KIND_MONOLITHIC_SPARSE, 0, true, CAP - 128, DISKLIBERR_DEST_TOO_SMALL},
      {30, 0, false, 0, DISKLIBERR_FAILED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      DiskLibCreateParams p = Params("refused.pqdk", c.kind, c.capacity);
      struct Count {
         int calls = 0;
         int cancelAt;
      } count;
      count.cancelAt = c.cancelAt;
      auto fn = [](void *d, uint64_t, uint64_t) {
         Count *k = static_cast<Count *>(d);
         return ++k->calls != k->cancelAt;
      };
      EXPECT_EQ(DiskLib_ErrorKind(DiskLibCloneInt(&p, source, fn, &count, c.grow, true, false, false)),
                c.expected);
      EXPECT_EQ(Files(), before);
   }
   EXPECT_EQ(DiskLib_Clone(nullptr, nullptr, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLib_Close(source);
}

TEST_F(DiskLibCloneTest, GrownDisksKeepTheirDataAndIdentity)
{
   struct Case {
      uint32_t kind;
      uint64_t asked;
      uint64_t grown;
   } cases[] = {{DISKLIB_KIND_MONOLITHIC_SPARSE, 3000, 3072},
                {DISKLIB_KIND_MONOLITHIC_FLAT, 3000, 3000},
                {DISKLIB_KIND_SPLIT_SPARSE, 4000, 4096},
                {DISKLIB_KIND_SPLIT_FLAT, 4000, 4000}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "g" + std::to_string(n++);
      SCOPED_TRACE(stem);
      DiskLibCreateParams p = Params(stem + ".pqdk", c.kind);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> data(CAP * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8_t)(i * 11 + c.kind);
      }
      DiskLibHandle *h = Open(p.path);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, CAP, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "deletable", "false", false);
      uint32_t id = ContentId(h);
      DiskLib_Close(h);
      std::string uuid = Metadata(p.path, "uuid");
      std::vector<std::string> before = Files();

      EXPECT_EQ(DiskLib_Grow(p.path, nullptr, CAP, false, nullptr, nullptr), DISKLIBERR_FAILED);
      ASSERT_EQ(DiskLib_Grow(p.path, nullptr, c.asked, false, nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> expected = data;
      expected.resize(c.grown * 512, 0);
      EXPECT_TRUE(ReadAll(p.path, c.grown) == expected);
      h = Open(p.path);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(DiskLib_ChainOf(h)->capacity, c.grown);
      EXPECT_EQ(ContentId(h), id);
      DiskLib_Close(h);
      EXPECT_EQ(Metadata(p.path, "uuid"), uuid);
      EXPECT_EQ(Metadata(p.path, "deletable"), "false");
      std::vector<std::string> after = Files();
      if (c.kind == DISKLIB_KIND_MONOLITHIC_SPARSE || c.kind == DISKLIB_KIND_MONOLITHIC_FLAT) {
         EXPECT_EQ(after, before);   /* no temporary or old copy is left */
      } else {
         EXPECT_EQ(after.size(), before.size() + (c.kind == DISKLIB_KIND_SPLIT_SPARSE ? 3u : 3u));
      }
   }
}

TEST_F(DiskLibCloneTest, ACloneWithParametersIsAChildOfTheSourcesParent)
{
   std::vector<uint8_t> ref;
   std::string child = MakeChain(&ref);
   DiskLibHandle *source = Open(child);
   ASSERT_NE(source, nullptr);
   uint32_t id = ContentId(source);
   DiskLibCreateParams p = Params("beside.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   ASSERT_EQ(DiskLib_CloneWithParams(source, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(source);
   EXPECT_TRUE(ReadAll(p.path) == ref);
   DiskLibHandle *h = Open(p.path);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(ContentId(h), id);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   ASSERT_EQ(info->linkCount, 2u);
   EXPECT_EQ(DiskLibBaseNameOf(info->links[1]->descriptorPath), "src.pqdk");
   /* Only the child's own grains (1000..1255: three grains) were written. */
   EXPECT_LT(info->links[0]->totalBytes, (uint64_t)CAP * 512 / 2);
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(h);

   /* A disk without a parent has none to clone onto; a kind that cannot be a child is refused. */
   std::vector<std::string> before = Files();
   source = Open(root_.path("src.pqdk"));
   ASSERT_NE(source, nullptr);
   DiskLibCreateParams q = Params("none.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   EXPECT_EQ(DiskLib_CloneWithParams(source, &q, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLib_Close(source);
   source = Open(child);
   ASSERT_NE(source, nullptr);
   DiskLibCreateParams flat = Params("flat.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_EQ(DiskLib_CloneWithParams(source, &flat, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLib_Close(source);
   EXPECT_EQ(Files(), before);
}
