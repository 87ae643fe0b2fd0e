/*
 * diskLibCreate_test.cpp --
 *
 *    Tests of disk creation: every creatable kind is made, opened,
 *    written and read back whole after a reopen; the split rule, the
 *    files and the identifiers of new disks; the refusals (bad values,
 *    existing files, too little room, a cancelled creation) leave no
 *    file behind; child disks read through to their parent and keep
 *    their writes to themselves; a creator killed at any point leaves no
 *    disk or a whole one.
 */
#include "disklib/diskLibCreate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibClone.h"
#include "crypto/crypto.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibPartition.h"
#include "disklib/diskLink.h"
#include "disklib/diskObject.h"
#include "disklib/diskPlugin.h"
#include "disklib/sparseCheck.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "disklib/testHelpers/diskOpProcess.h"
#include "file/file.h"
#include "keyLocator/keySafeUserRing.h"
#include "platform/platClusterFs.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Each test fills a creation record through the fixture, makes the disk in a scratch directory,
// and judges the result from outside: by return codes, by the names in the directory, by
// descriptor text or by reading sectors back. Byte patterns from Pattern serve as the disk
// contents, and a reopen usually stands between writing and reading. Several tests set very small
// split sizes in the shared DiskLib_Options() record, so that a disk of 2048 sectors already spans
// several files. The interrupted-creation tests near the end either stop a helper process part-way
// or lay down leftover files by hand, then create or open the same name again.
class DiskLibCreateTest : public DiskOpTest {};

// Builds sectors whose bytes depend on their position. Since 7 * 512 is a multiple of 256, byte r
// of sector s is 7r + seed + s modulo 256: with seed 1, sector 0 starts 1, 8, 15 and sector 1
// starts 2, 9, 16. Data that lands one sector off therefore compares unequal; the contents repeat
// after 256 sectors.
std::vector<uint8_t>
Pattern(uint64_t sectors, uint8_t seed)
{
   std::vector<uint8_t> v(sectors * 512);
   for (size_t i = 0; i < v.size(); i++) {
      v[i] = (uint8_t)(i * 7 + seed + i / 512);
   }
   return v;
}

}  // namespace

TEST_F(DiskLibCreateTest, EveryCreatableKindOpensAndKeepsWhatIsWritten)
{
   // With a split size of 768, the 2048 sectors below become extents of 768, 768 and 512, which is
   // why the two split kinds expect three numbered files beside the descriptor.
   DiskLib_Options()->twoGBSparseExtentSize = 768;
   DiskLib_Options()->twoGBFlatExtentSize = 768;
   // The expected names stand in the order Files() is compared in: '-' sorts before '.', so the
   // extent files come ahead of the descriptor. The single-file kinds have their descriptor inside
   // the data file and list one name.
   struct Case {
      uint32_t kind;
      bool thin;
      std::vector<std::string> files;
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_SPARSE, false, {"k2.pqdk"}},
      {DISKLIB_KIND_STREAM_OPTIMIZED, false, {"k22.pqdk"}},
      {DISKLIB_KIND_MONOLITHIC_FLAT, false, {"k3-flat.pqdk", "k3.pqdk"}},
      {DISKLIB_KIND_MONOLITHIC_FLAT, true, {"k3t-flat.pqdk", "k3t.pqdk"}},
      {DISKLIB_KIND_SPLIT_SPARSE, false, {"k7-s001.pqdk", "k7-s002.pqdk", "k7-s003.pqdk", "k7.pqdk"}},
      {DISKLIB_KIND_SPLIT_FLAT, false, {"k8-f001.pqdk", "k8-f002.pqdk", "k8-f003.pqdk", "k8.pqdk"}},
   };
   constexpr uint64_t CAP = 2048;
   for (const Case &c : cases) {
      // The "t" keeps the thin flat disk apart from the zero-filled one of the same kind; without
      // it both would ask for k3.pqdk and the second creation would be refused as existing.
      std::string stem = "k" + std::to_string(c.kind) + (c.thin ? "t" : "");
      SCOPED_TRACE(stem);
      DiskLibCreateParams p = Params(stem + ".pqdk", c.kind, CAP);
      p.thin = c.thin;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<std::string> files;
      // Disks of earlier cases are still in the directory, so the listing is narrowed to this one.
      // The character after the stem is part of the match: "k2" alone would also take in k22.pqdk,
      // and "k3" would take in the files of k3t.
      for (const std::string &f : Files()) {
         if (f.compare(0, stem.size() + 1, stem + ".") == 0 ||
             f.compare(0, stem.size() + 1, stem + "-") == 0) {
            files.push_back(f);
         }
      }
      EXPECT_EQ(files, c.files);

      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->linkCount, 1u);
      EXPECT_EQ(info->links[0]->kind, c.kind);
      EXPECT_EQ(info->links[0]->capacity, CAP);
      // A disk that has just been made must already carry a real content identifier, not one of
      // the two reserved values, while its parent identifier is the reserved value for having no
      // parent.
      EXPECT_NE(info->links[0]->contentId, 0xFFFFFFFEu);
      EXPECT_NE(info->links[0]->contentId, 0xFFFFFFFFu);
      EXPECT_EQ(info->links[0]->parentContentId, 0xFFFFFFFFu);
      DiskChain_Ops.FreeInfo(info);
      EXPECT_EQ(Metadata(h, DISKDB_KEY_ADAPTER), "lsilogic");
      // The geometry follows from the capacity: 64 heads * 32 sectors is 2048 sectors a cylinder,
      // so the whole disk is exactly one cylinder.
      EXPECT_EQ(Metadata(h, DISKDB_KEY_HEADS), "64");
      EXPECT_EQ(Metadata(h, DISKDB_KEY_SECTORS), "32");
      EXPECT_EQ(Metadata(h, DISKDB_KEY_CYLINDERS), "1");
      EXPECT_EQ(Metadata(h, "thinProvisioned"), c.thin ? "1" : "");
      std::string uuid = Metadata(h, "uuid");
      // The text form is 16 bytes of two hex digits with 15 separators, 32 + 15 = 47 characters.
      // The first eight bytes and their separators fill positions 0 to 23, so position 23 holds
      // the dash in the middle.
      EXPECT_EQ(uuid.size(), 47u);
      EXPECT_EQ(uuid.compare(0, 12, "60 00 c2 9a "), 0);
      EXPECT_EQ(uuid[23], '-');

      /* A new disk reads as zeros; writes across the extent boundaries come back. */
      std::vector<uint8_t> zeros(CAP * 512, 0), got(CAP * 512);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(got, zeros);
      std::vector<uint8_t> data = Pattern(CAP, (uint8_t)c.kind);
      if (c.kind == DISKLIB_KIND_STREAM_OPTIMIZED) {
         /* Stream-optimized disks take their writes in order, once. */
         ASSERT_EQ(DiskLib_WriteSectors(h, 0, CAP, data.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
      } else {
         // The upper part goes first, so the extents are not filled in disk order. With cuts at
         // 768 and 1536, this write starts inside the second extent and runs into the third, and
         // the next one, sectors 0 to 999, crosses from the first into the second.
         ASSERT_EQ(DiskLib_WriteSectors(h, 1000, CAP - 1000, data.data() + 1000 * 512, nullptr,
                                        nullptr),
                   DISKLIBERR_SUCCESS);
         ASSERT_EQ(DiskLib_WriteSectors(h, 0, 1000, data.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      // Reading through a fresh handle shows what reached the files, not what the closed handle
      // may still have held.
      h = Open(p.path, DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == data);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

// Checks the cut by reading the extent sizes back from the finished descriptor, in disk order, so
// both the sizes and their sequence have to match.
TEST_F(DiskLibCreateTest, SplitDisksCutTheCapacityIntoExtentsOfTheSplitSize)
{
   DiskLib_Options()->twoGBSparseExtentSize = 4096;
   // The rows cover the edges of the rule: a remainder becomes a short last extent (5 * 4096 +
   // 80), an exact multiple gets no empty extent after it, and a disk below the split size has one
   // extent. An extentSize in the record overrides the option (3000 by 1024 leaves 952), and
   // oneExtent keeps 9000 sectors together although the option says 4096.
   struct Case {
      uint64_t capacity;
      uint64_t extentSize;
      bool oneExtent;
      std::vector<uint64_t> sectors;
   } cases[] = {
      {5 * 4096 + 80, 0, false, {4096, 4096, 4096, 4096, 4096, 80}},
      {3 * 4096, 0, false, {4096, 4096, 4096}},
      {1000, 0, false, {1000}},
      {3000, 1024, false, {1024, 1024, 952}},
      {9000, 0, true, {9000}},
   };
   // Numbers the paths, so each case creates a new name and none meets the files of the case
   // before it.
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.capacity);
      DiskLibCreateParams p = Params("split" + std::to_string(n++) + ".pqdk",
                                     DISKLIB_KIND_SPLIT_SPARSE, c.capacity);
      p.extentSize = c.extentSize;
      p.oneExtent = c.oneExtent;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLibHandle *h = Open(p.path, DISKLIB_FLAG_INFO_ONLY);
      ASSERT_NE(h, nullptr);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      std::vector<uint64_t> sectors;
      for (uint32_t i = 0; i < info->links[0]->extentCount; i++) {
         sectors.push_back(info->links[0]->extents[i]->sectors);
      }
      EXPECT_EQ(sectors, c.sectors);
      DiskChain_Ops.FreeInfo(info);
      DiskLib_Close(h);
   }
}

// Compares the extent section byte for byte, because a doubled or missing line end would still
// leave a descriptor that looks right in a search for single lines.
TEST_F(DiskLibCreateTest, ANewFlatDisksExtentLinesEndOnce)
{
   struct Case {
      uint32_t kind;
      uint64_t capacity;
      uint64_t extentSize;
      const char *name;
      // Each extent line ends in one newline, and two empty lines follow the last extent before
      // the next heading. The closing 0 on a line is the offset into the extent's file.
      const char *extents;   /* the descriptor's extent section */
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_FLAT, 100, 0, "mono",
       "# Extents\nRW 100 FLAT \"mono-flat.pqdk\" 0\n\n\n"},
      {DISKLIB_KIND_SPLIT_FLAT, 3000, 1024, "split",
       "# Extents\nRW 1024 FLAT \"split-f001.pqdk\" 0\nRW 1024 FLAT \"split-f002.pqdk\" 0\n"
       "RW 952 FLAT \"split-f003.pqdk\" 0\n\n\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLibCreateParams p = Params(std::string(c.name) + ".pqdk", c.kind, c.capacity);
      p.extentSize = c.extentSize;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::string text = TestSupport_ReadFile(p.path);
      // The section is cut from its own heading up to the heading of the disk database. Both
      // positions are asserted first, since substr with a missing start would throw and a missing
      // end would compare the rest of the file.
      size_t from = text.find("# Extents\n");
      size_t to = text.find("# Disk database entries");
      ASSERT_NE(from, std::string::npos) << text;
      ASSERT_NE(to, std::string::npos) << text;
      EXPECT_EQ(text.substr(from, to - from), c.extents) << text;
      // Matching text alone would not show that the library can read its own output, so the
      // descriptor is also opened.
      DiskLibHandle *h = Open(p.path, DISKLIB_FLAG_READ_ONLY);
      EXPECT_NE(h, nullptr);
      DiskLib_Close(h);
   }
}

TEST_F(DiskLibCreateTest, RefusedCreationsWriteNothing)
{
   // This is the name the first extent of taken.pqdk would get. The descriptor's own path is free,
   // so the expected refusal has to come from checking the extent names too, and before anything
   // is written.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("taken-f001.pqdk"), "x"));
   // Each row departs from a valid record in one respect. Adapters 0 and 5 lie just outside 1..4,
   // tracking mode 4 is one past the last mode, and the margin of 2^60 demands more room than the
   // volume has, once for a flat and once for a sparse disk.
   struct Case {
      const char *name;
      uint32_t kind;
      uint32_t adapter;
      uint64_t capacity;
      uint32_t tracking;
      int64_t margin;
      uint32_t expected;
   } cases[] = {
      {"k5.pqdk", 5, 3, 2048, 1, 0, DISKLIBERR_FAILED},
      {"k30.pqdk", 30, 3, 2048, 1, 0, DISKLIBERR_FAILED},
      {"k13.pqdk", 13, 3, 2048, 1, 0, DISKLIBERR_FAILED},
      {"adapter0.pqdk", 3, 0, 2048, 1, 0, DISKLIBERR_FAILED},
      {"adapter5.pqdk", 3, 5, 2048, 1, 0, DISKLIBERR_FAILED},
      {"tracking4.pqdk", 3, 3, 2048, 4, 0, DISKLIBERR_FAILED},
      {"empty.pqdk", 2, 3, 0, 1, 0, DISKLIBERR_FAILED},
      {"taken.pqdk", 8, 3, 2048, 1, 0, DISKLIBERR_EXISTS},
      {"missing/disk.pqdk", 3, 3, 2048, 1, 0, DISKLIBERR_NOT_FOUND},
      {"full.pqdk", 3, 3, 2048, 1, (int64_t)1 << 60, DISKLIBERR_NO_SPACE},
      {"fullsparse.pqdk", 2, 3, 2048, 1, (int64_t)1 << 60, DISKLIBERR_NO_SPACE},
   };
   // Taken after the planted file, so the comparison also shows that a refused creation does not
   // delete a file it found in its way.
   std::vector<std::string> before = Files();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Set again for each case, because the option is shared by the whole process and a large
      // margin would otherwise carry over into later rows.
      DiskLib_Options()->createSpaceSafetyMargin = c.margin;
      DiskLibCreateParams p = Params(c.name, c.kind, c.capacity);
      p.adapter = c.adapter;
      p.trackingMode = c.tracking;
      // Compares the kind of the error and not the whole value, so any further detail carried in
      // the error does not matter here.
      EXPECT_EQ(DiskLib_ErrorKind(DiskLib_Create(&p, nullptr, nullptr)), c.expected);
      EXPECT_EQ(Files(), before);
   }
}

TEST_F(DiskLibCreateTest, ProgressRisesToTheEndAndACancelLeavesNoFile)
{
   // 8192 sectors in extents of 2048 give four files, and the small write size splits the
   // zero-filling into several steps, so there are enough reports to observe an order and to
   // cancel in the middle.
   DiskLib_Options()->twoGBFlatExtentSize = 2048;
   DiskLib_Options()->flatAllocWriteSize = 256;
   // Filled by the callback through its data pointer. The default cancelAfter of SIZE_MAX is not
   // reached, so a plain Seen lets the creation run to its end.
   struct Seen {
      std::vector<uint64_t> done;
      uint64_t total = 0;
      size_t cancelAfter = SIZE_MAX;
   };
   // The lambda captures nothing, which lets it convert to the plain function pointer the library
   // takes. It records the report first and then answers whether to go on: with cancelAfter 3, the
   // third call sees a size of 3 and returns false.
   auto fn = [](void *data, uint64_t done, uint64_t total) {
      Seen *s = static_cast<Seen *>(data);
      s->done.push_back(done);
      s->total = total;
      return s->done.size() < s->cancelAfter;
   };
   Seen seen;
   DiskLibCreateParams p = Params("progress.pqdk", DISKLIB_KIND_SPLIT_FLAT, 8192);
   ASSERT_EQ(DiskLib_Create(&p, fn, &seen), DISKLIBERR_SUCCESS);
   ASSERT_GE(seen.done.size(), 4u);
   EXPECT_EQ(seen.total, 8192u);
   EXPECT_EQ(seen.done.back(), seen.total);
   // Equal neighbours are allowed: progress may stand still between two reports but must not go
   // back. Together with the check on the last value, it has to end exactly at the total.
   for (size_t i = 1; i < seen.done.size(); i++) {
      EXPECT_LE(seen.done[i - 1], seen.done[i]);
   }

   // The finished disk of the first half is part of this listing, so the cancelled creation must
   // remove its own files and leave that disk alone.
   std::vector<std::string> before = Files();
   Seen cancel;
   cancel.cancelAfter = 3;
   DiskLibCreateParams q = Params("cancelled.pqdk", DISKLIB_KIND_SPLIT_FLAT, 8192);
   EXPECT_EQ(DiskLib_Create(&q, fn, &cancel), DISKLIBERR_CANCELLED);
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskLibCreateTest, ChildrenReadThroughTheirParentAndKeepTheirWrites)
{
   constexpr uint64_t CAP = 4096;
   DiskLibCreateParams base = Params("base.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, CAP);
   ASSERT_EQ(DiskLib_Create(&base, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> parentData = Pattern(CAP, 1);
   DiskLibHandle *parent = Open(base.path);
   ASSERT_NE(parent, nullptr);
   ASSERT_EQ(DiskLib_WriteSectors(parent, 0, CAP, parentData.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   DiskChainInfo *pinfo = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(parent), &pinfo), DISKLIBERR_SUCCESS);
   // Read after the parent has been written, so it is the identifier of the contents the child is
   // put on top of, and the one the child has to record.
   uint32_t parentId = pinfo->links[0]->contentId;
   DiskChain_Ops.FreeInfo(pinfo);

   /* Kinds that cannot be children are refused and write nothing. */
   std::vector<std::string> before = Files();
   // The capacity is 0 in these records because a child takes its size from the parent; the
   // refusals below are therefore about the kind, or about the missing parent.
   DiskLibCreateParams flat = Params("flatchild.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, 0);
   EXPECT_EQ(DiskLib_CreateChild(parent, &flat), DISKLIBERR_FAILED);
   DiskLibCreateParams legacy = Params("legacychild.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 0);
   EXPECT_EQ(DiskLib_CreateChild(parent, &legacy), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_CreateChild(nullptr, &legacy), DISKLIBERR_FAILED);
   EXPECT_EQ(Files(), before);

   struct Case {
      const char *name;
      uint32_t kind;
   } cases[] = {{"child2.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE},
                {"child7.pqdk", DISKLIB_KIND_SPLIT_SPARSE}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLibCreateParams p = Params(c.name, c.kind, 0);
      p.trackingMode = DISKLIB_TRACKING_NONE;   /* the parent has no tracker: none */
      ASSERT_EQ(DiskLib_CreateChild(parent, &p), DISKLIBERR_SUCCESS);
      // The tracker's file name is worked out from the child's path, and the library hands back a
      // string that the test frees. Since the parent has no tracker, inheriting must not create
      // that file.
      char *ctk = ChangeTracker_FileName(p.path);
      EXPECT_FALSE(File_PathExists(ctk));
      free(ctk);

      DiskLibHandle *child = Open(p.path);
      ASSERT_NE(child, nullptr);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(child), &info), DISKLIBERR_SUCCESS);
      // The child is link 0 and its parent link 1. The hint is the bare file name because both lie
      // in the same directory.
      ASSERT_EQ(info->linkCount, 2u);
      EXPECT_EQ(info->links[0]->capacity, CAP);
      EXPECT_EQ(info->links[0]->parentContentId, parentId);
      EXPECT_STREQ(info->links[0]->parentHint, "base.pqdk");
      DiskChain_Ops.FreeInfo(info);
      EXPECT_EQ(Metadata(child, DISKDB_KEY_ADAPTER), "lsilogic");

      std::vector<uint8_t> got(CAP * 512);
      ASSERT_EQ(DiskLib_ReadSectors(child, 0, CAP, got.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == parentData);
      // Sectors 500 to 599 start and end inside grains: with 128-sector grains they touch 384..511
      // and 512..639. The parts of those two grains that were not written must still show the
      // parent's data, which the comparison of the whole disk covers.
      std::vector<uint8_t> mine = Pattern(100, 9);
      ASSERT_EQ(DiskLib_WriteSectors(child, 500, 100, mine.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> expected = parentData;
      memcpy(expected.data() + 500 * 512, mine.data(), mine.size());
      EXPECT_EQ(DiskLib_Close(child), DISKLIBERR_SUCCESS);
      child = Open(p.path, DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS);
      ASSERT_NE(child, nullptr);
      ASSERT_EQ(DiskLib_ReadSectors(child, 0, CAP, got.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == expected);
      DiskLib_Close(child);
      // The parent is still open from before the children were made. Reading it again shows that
      // the write to the child did not pass through to it.
      ASSERT_EQ(DiskLib_ReadSectors(parent, 0, CAP, got.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == parentData);
   }

   /* A second child at a taken path is refused. */
   DiskLibCreateParams again = Params("child2.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, 0);
   // The record is otherwise valid and child2.pqdk was made in the loop above, so the refusal can
   // only concern the taken name.
   EXPECT_EQ(DiskLib_CreateChild(parent, &again), DISKLIBERR_EXISTS);
   DiskLib_Close(parent);
}

/*
 * Two new disks that were never written have content identifiers of
 * their own: a redo log made on one does not take the other as its
 * parent.
 */
TEST_F(DiskLibCreateTest, ARedoLogOfANewDiskDoesNotMatchAnotherNewDisk)
{
   constexpr uint64_t CAP = 2048;
   DiskLibCreateParams a = Params("a.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, CAP);
   DiskLibCreateParams b = Params("b.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, CAP);
   ASSERT_EQ(DiskLib_Create(&a, nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Create(&b, nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Each identifier is read through its own short-lived open, before any child exists, and both
   // disks are still untouched at that point.
   uint32_t ids[2];
   for (int i = 0; i < 2; i++) {
      DiskLibHandle *h = Open(i == 0 ? a.path : b.path, DISKLIB_FLAG_READ_ONLY);
      ASSERT_NE(h, nullptr);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      ids[i] = info->links[0]->contentId;
      DiskChain_Ops.FreeInfo(info);
      DiskLib_Close(h);
   }
   EXPECT_NE(ids[0], ids[1]);

   DiskLibHandle *parent = Open(a.path);
   ASSERT_NE(parent, nullptr);
   DiskLibCreateParams child = Params("child.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, 0);
   child.trackingMode = DISKLIB_TRACKING_NONE;
   ASSERT_EQ(DiskLib_CreateChild(parent, &child), DISKLIBERR_SUCCESS);
   DiskLib_Close(parent);
   // Pointing the child at b succeeds, and the mismatch shows up only when the chain is opened:
   // the child still records a's identifier, which b does not have. With equal identifiers on new
   // disks, the open would go through and the child would sit on foreign data.
   ASSERT_EQ(DiskLib_Reparent(child.path, b.path, nullptr), DISKLIBERR_SUCCESS);
   LogCapture log;
   DiskLibHandle *h = nullptr;
   EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(child.path, DISKLIB_FLAG_READ_ONLY |
                                               DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h)));
   // The open is expected to fail and leave no handle; the close covers the case where it succeeds
   // after all, so the handle is not left open after the failed check.
   if (h != nullptr) {
      DiskLib_Close(h);
   }
}

/*
 * A child opened without its parents (read-only or not) reads its own
 * grains and nothing of its parent: what the child never wrote reads as
 * zeros, not as the parent's data.
 */
TEST_F(DiskLibCreateTest, AChildOpenedWithoutItsParentsReadsOnlyItsOwnData)
{
   constexpr uint64_t CAP = 2048;
   // The parents cover a sparse and a flat disk, the children a single-file and a split one. The
   // name serves as a stem, so the pairs do not share files.
   struct Case {
      const char *name;
      uint32_t baseKind, childKind;
   } cases[] = {{"s2", DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_KIND_MONOLITHIC_SPARSE},
                {"f2", DISKLIB_KIND_MONOLITHIC_FLAT, DISKLIB_KIND_MONOLITHIC_SPARSE},
                {"f7", DISKLIB_KIND_MONOLITHIC_FLAT, DISKLIB_KIND_SPLIT_SPARSE}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string stem = c.name;
      DiskLibCreateParams base = Params(stem + "base.pqdk", c.baseKind, CAP);
      ASSERT_EQ(DiskLib_Create(&base, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLibHandle *parent = Open(base.path);
      ASSERT_NE(parent, nullptr);
      std::vector<uint8_t> parentData = Pattern(CAP, 1);
      ASSERT_EQ(DiskLib_WriteSectors(parent, 0, CAP, parentData.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLibCreateParams child = Params(stem + "child.pqdk", c.childKind, 0);
      child.trackingMode = DISKLIB_TRACKING_NONE;
      ASSERT_EQ(DiskLib_CreateChild(parent, &child), DISKLIBERR_SUCCESS);
      DiskLib_Close(parent);
      DiskLibHandle *h = Open(child.path);
      ASSERT_NE(h, nullptr);
      // The write covers exactly one grain, sectors 256 to 383 with 128-sector grains, so nothing
      // has to be filled in from the parent. A partial grain would copy parent data into the
      // child, and the zeros expected around the write would no longer hold.
      std::vector<uint8_t> mine = Pattern(128, 9);
      ASSERT_EQ(DiskLib_WriteSectors(h, 256, 128, mine.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);

      /* Also while the whole chain is open elsewhere in the process. */
      DiskLibHandle *chain = Open(child.path, DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS);
      ASSERT_NE(chain, nullptr);
      std::vector<uint8_t> got(CAP * 512);
      // Reads everything through the full chain first and keeps it open, so the parent's data has
      // been in use in this process before the child is opened alone below.
      ASSERT_EQ(DiskLib_ReadSectors(chain, 0, CAP, got.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> expected(CAP * 512, 0);
      memcpy(expected.data() + 256 * 512, mine.data(), mine.size());
      // Neither value contains DISKLIB_FLAG_FOLLOW_PARENTS, so the chain must have one link, both
      // when reading only and when opened for writing.
      for (uint32_t flags : {(uint32_t)DISKLIB_FLAG_READ_ONLY, 0u}) {
         SCOPED_TRACE(flags);
         h = Open(child.path, flags);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(DiskChain_LinkCount(DiskLib_ChainOf(h)), 1u);
         ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         EXPECT_TRUE(got == expected);
         DiskLib_Close(h);
      }
      DiskLib_Close(chain);
   }
}

TEST(DiskLibCreateIds, NewContentIdsAvoidTheReservedValues)
{
   for (int i = 0; i < 1000; i++) {
      uint32_t id = DiskLibNewContentId();
      EXPECT_NE(id, 0xFFFFFFFFu);
      EXPECT_NE(id, 0xFFFFFFFEu);
   }
   // The unit changes at 1024: 1023 is still given in bytes, 1536 is 1.5 * 1024, and 3 << 30 shows
   // that larger units keep one decimal even when it is zero.
   struct Case {
      uint64_t bytes;
      const char *text;
   } cases[] = {{0, "0 bytes"}, {1023, "1023 bytes"}, {1536, "1.5 KB"},
                {(uint64_t)3 << 30, "3.0 GB"}};
   for (const Case &c : cases) {
      char *t = DiskLib_SizeText(c.bytes);
      EXPECT_STREQ(t, c.text);
      free(t);
   }
}

/*
 * A disk whose capacity is not a whole number of grains: a child's write
 * into the last, partial grain fills the rest of that grain from the
 * parent only up to the disk's end, and succeeds.
 */
TEST_F(DiskLibCreateTest, AChildWritesTheLastPartialGrain)
{
   constexpr uint64_t CAP = 1000;   /* 7 grains of 128 and 104 sectors */
   DiskLibCreateParams base = Params("base.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, CAP);
   ASSERT_EQ(DiskLib_Create(&base, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> parentData = Pattern(CAP, 3);
   DiskLibHandle *parent = Open(base.path);
   ASSERT_NE(parent, nullptr);
   ASSERT_EQ(DiskLib_WriteSectors(parent, 0, CAP, parentData.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   DiskLibCreateParams p = Params("child.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, 0);
   p.trackingMode = DISKLIB_TRACKING_NONE;
   ASSERT_EQ(DiskLib_CreateChild(parent, &p), DISKLIBERR_SUCCESS);
   DiskLibHandle *child = Open(p.path);
   ASSERT_NE(child, nullptr);
   std::vector<uint8_t> mine = Pattern(2, 11);
   // The last grain covers sectors 896 to 999 of the disk and would run on to 1023. Writing 998
   // and 999 makes the child fetch 896 to 997 from the parent; asking it for a full grain would
   // read past the parent's end and fail the write.
   ASSERT_EQ(DiskLib_WriteSectors(child, CAP - 2, 2, mine.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   std::vector<uint8_t> expected = parentData;
   memcpy(expected.data() + (CAP - 2) * 512, mine.data(), mine.size());
   EXPECT_EQ(DiskLib_Close(child), DISKLIBERR_SUCCESS);
   child = Open(p.path, DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS);
   ASSERT_NE(child, nullptr);
   std::vector<uint8_t> got(CAP * 512);
   ASSERT_EQ(DiskLib_ReadSectors(child, 0, CAP, got.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == expected);
   DiskLib_Close(child);
   DiskLib_Close(parent);
}

TEST_F(DiskLibCreateTest, EncryptedDisksAndChildrenOpenOnlyWithTheirKeys)
{
   DiskLib_Options()->twoGBSparseExtentSize = 768;
   DiskLib_Options()->twoGBFlatExtentSize = 768;
   // Two rings with different passwords: ring opens the disks made here, and other stands for a
   // caller who has keys, but the wrong ones.
   KeySafeUserRing *ring = nullptr, *other = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "correct horse", "AES-128"), 0);
   ASSERT_EQ(KeySafeUserRing_Create(&other), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(other, "battery staple", "AES-128"), 0);
   constexpr uint64_t CAP = 2048;
   std::vector<uint8_t> data = Pattern(300, 5);
   uint32_t kinds[] = {DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_KIND_MONOLITHIC_FLAT,
                       DISKLIB_KIND_SPLIT_SPARSE, DISKLIB_KIND_SPLIT_FLAT};
   for (uint32_t kind : kinds) {
      std::string stem = "e" + std::to_string(kind);
      SCOPED_TRACE(stem);
      DiskLibOpParams *op = DiskLib_AllocOpParams(true);
      ASSERT_NE(op, nullptr);
      DiskLibCreateParams p = Params(stem + ".pqdk", kind, CAP);
      p.opParams = op;
      /* No key cache, or an empty one: kind 29 and no file. */
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_NO_KEY_CACHE);
      KeySafeUserRing *empty = nullptr;
      ASSERT_EQ(KeySafeUserRing_Create(&empty), 0);
      // Having a key cache with nothing in it must count the same as having none. The empty ring
      // is destroyed right after the attempt, and the record is given the real one before it is
      // used again.
      DiskLib_OpParamsSetKeys(op, empty);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_NO_KEY_CACHE);
      KeySafeUserRing_Destroy(empty);
      EXPECT_FALSE(File_PathExists(p.path));

      DiskLib_OpParamsSetKeys(op, ring);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_NE(op->cipher, nullptr);     /* taken from the key cache */
      EXPECT_EQ(op->keyList, nullptr);    /* the creation's own list is gone again */
      DiskLibHandle *h = nullptr;
      {
         LogCapture log;
         EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(p.path, 0, nullptr, &h)));
         EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(p.path, 0, other, &h)));
      }
      ASSERT_EQ(DiskLib_Open(p.path, DISKLIB_FLAG_FOLLOW_PARENTS, ring, &h), DISKLIBERR_SUCCESS);
      // Sectors 700 to 999 cross the cut at 768, so on the split kinds the encrypted write is
      // spread over two extent files.
      ASSERT_EQ(DiskLib_WriteSectors(h, 700, 300, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> got(CAP * 512);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      // The reference holds zeros outside the written range. On an encrypted disk this is worth
      // checking, since stored zeros that were run through the cipher on reading would come back
      // as noise.
      std::vector<uint8_t> ref(CAP * 512, 0);
      memcpy(ref.data() + 700 * 512, data.data(), data.size());
      EXPECT_TRUE(got == ref);   /* never-written sectors read as zeros */

      /* An encrypted child takes the parent's cipher and keeps its writes encrypted too. */
      DiskLibOpParams childOp = {true, nullptr, ring, DiskKeyList_New()};
      // The record holds a bare pointer to the path, so the string is kept in the fixture's list,
      // where it outlives the statement that builds it.
      paths_.push_back(root_.path(stem + "c.pqdk"));
      // Built by hand, with the adapter and the capacity left at 0; both come from the open
      // parent.
      DiskLibCreateParams cp = {};
      cp.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      cp.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      cp.path = paths_.back().c_str();
      cp.opParams = &childOp;
      ASSERT_EQ(DiskLib_CreateChild(h, &cp), DISKLIBERR_SUCCESS);
      EXPECT_EQ(childOp.cipher, op->cipher);
      EXPECT_NE(childOp.keyList->first, nullptr);   /* the caller's list got the parent's key */
      DiskLib_FreeKeyList(childOp.keyList);
      DiskLib_Close(h);
      ASSERT_EQ(DiskLib_Open(cp.path, DISKLIB_FLAG_FOLLOW_PARENTS, ring, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> top = Pattern(128, 9);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, 128, top.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      memcpy(ref.data(), top.data(), top.size());
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == ref);
      DiskLib_Close(h);

      /* No file holds the written sectors in the clear. */
      std::string needle((const char *)data.data() + 512, 512);
      std::string topNeedle((const char *)top.data(), 512);
      for (const std::string &f : Files()) {
         if (f.compare(0, stem.size(), stem) == 0) {
            std::string bytes = TestSupport_ReadFile(root_.path(f));
            EXPECT_EQ(bytes.find(needle), std::string::npos) << f;
            EXPECT_EQ(bytes.find(topNeedle), std::string::npos) << f;
         }
      }
      DiskLib_FreeOpParams(op);
   }
   KeySafeUserRing_Destroy(other);
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DiskLibCreateTest, OperationParametersAndTheRemovalOfACreatedDisk)
{
   /* The cipher option: none leaves the cipher to the creation, an unknown name gives no record. */
   DiskLibOpParams *op = DiskLib_AllocOpParams(false);
   ASSERT_NE(op, nullptr);
   EXPECT_FALSE(op->encrypt);
   EXPECT_EQ(op->cipher, nullptr);
   // A missing cipher and a missing record are both refused, and the valid call after them shows
   // that the record is still usable.
   EXPECT_EQ(DiskLib_OpParamsSetContext(op, nullptr), DISKLIBERR_FAILED);
   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &aes), 0);
   EXPECT_EQ(DiskLib_OpParamsSetContext(nullptr, aes), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_OpParamsSetContext(op, aes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(op->cipher, aes);
   DiskLib_FreeOpParams(op);
   // With a cipher name in the options, a record made for encryption starts out with that cipher
   // and does not wait for the creation to choose one.
   DiskLib_Options()->cipherName = "AES-256";
   op = DiskLib_AllocOpParams(true);
   ASSERT_NE(op, nullptr);
   EXPECT_TRUE(op->encrypt);
   EXPECT_EQ(op->cipher, aes);
   DiskLib_FreeOpParams(op);
   DiskLib_Options()->cipherName = "NO-SUCH-CIPHER";
   {
      LogCapture log;
      EXPECT_EQ(DiskLib_AllocOpParams(true), nullptr);
   }

   /* A created disk goes whole; with kind 40 its files are worked out from the record. */
   DiskLib_Options()->twoGBSparseExtentSize = 768;
   for (DiskLibError error : {DISKLIBERR_FAILED, DISKLIBERR_TOO_MANY_FILES}) {
      SCOPED_TRACE(error);
      DiskLibCreateParams p = Params("r" + std::to_string(error) + ".pqdk",
                                     DISKLIB_KIND_SPLIT_SPARSE, 2048);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      // The 2048 sectors in extents of 768 give three files, and the descriptor is the fourth. The
      // second round counts four again only because the first one left the directory empty.
      EXPECT_EQ(Files().size(), 4u);
      EXPECT_EQ(DiskLibRemoveCreated(p.path, &p, error), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(Files().empty());
   }
}

TEST_F(DiskLibCreateTest, OlderFormatSplitDisksAndTheirChildren)
{
   /* Two files: one of 4192256 sectors, the rest in the second. */
   constexpr uint64_t CAP = 4192256 + 2048;
   DiskLibCreateParams p = Params("old.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, CAP);
   p.adapter = DISKLIB_ADAPTER_IDE;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   // In this format the first data file is the disk's own path and numbering starts at 2 for the
   // next one, so two extents mean two files and there is no separate descriptor.
   EXPECT_EQ(Files(), (std::vector<std::string>{"old-2.pqdk", "old.pqdk"}));
   DiskLibHandle *h = Open(p.path);
   ASSERT_NE(h, nullptr);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->links[0]->kind, (uint32_t)DISKLIB_KIND_LEGACY_SPLIT_SPARSE);
   EXPECT_EQ(info->links[0]->capacity, CAP);
   EXPECT_NE(info->links[0]->contentId, 0xFFFFFFFEu);
   EXPECT_EQ(info->links[0]->parentContentId, 0xFFFFFFFFu);
   ASSERT_EQ(info->links[0]->extentCount, 2u);
   EXPECT_EQ(info->links[0]->extents[1]->sectors, 2048u);
   DiskChain_Ops.FreeInfo(info);
   EXPECT_EQ(Metadata(h, DISKDB_KEY_ADAPTER), "ide");
   EXPECT_EQ(Metadata(h, DISKDB_KEY_HEADS), "16");
   EXPECT_EQ(Metadata(h, DISKDB_KEY_SECTORS), "63");
   /* Across the two files. */
   std::vector<uint8_t> data = Pattern(64, 4);
   // Starts 32 sectors before the end of the first file and puts the other 32 at the start of the
   // second, so both halves of one request have to reach the right file.
   ASSERT_EQ(DiskLib_WriteSectors(h, 4192256 - 32, 64, data.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   /* A child of it is an older-format child; a current-format parent takes none. */
   DiskLibHandle *parent = Open(p.path, DISKLIB_FLAG_INFO_ONLY);
   ASSERT_NE(parent, nullptr);
   DiskLibCreateParams c = Params("old-child.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 0);
   ASSERT_EQ(DiskLib_CreateChild(parent, &c), DISKLIBERR_SUCCESS);
   DiskLib_Close(parent);
   h = Open(c.path);
   ASSERT_NE(h, nullptr);
   info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   ASSERT_EQ(info->linkCount, 2u);
   EXPECT_EQ(info->links[0]->kind, (uint32_t)DISKLIB_KIND_LEGACY_SPLIT_SPARSE);
   EXPECT_EQ(info->links[0]->capacity, CAP);
   EXPECT_EQ(info->links[0]->parentContentId, info->links[1]->contentId);
   DiskChain_Ops.FreeInfo(info);
   std::vector<uint8_t> got(64 * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 4192256 - 32, 64, got.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == data);
   std::vector<uint8_t> mine = Pattern(8, 9);
   // Eight sectors around the same cut, four on each side, so the child too must split a write
   // between its two files.
   ASSERT_EQ(DiskLib_WriteSectors(h, 4192256 - 4, 8, mine.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   h = Open(p.path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_ReadSectors(h, 4192256 - 32, 64, got.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == data) << "the child's writes stay in the child";
   DiskLib_Close(h);
   h = Open(c.path, DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_ReadSectors(h, 4192256 - 32, 64, got.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   // The window read back starts at 4192256 - 32 and the child's write at 4192256 - 4, so the
   // child's sectors begin 28 sectors into the buffer; the rest still comes from the parent.
   memcpy(data.data() + 28 * 512, mine.data(), mine.size());
   EXPECT_TRUE(got == data);
   DiskLib_Close(h);

   DiskLibCreateParams modern = Params("modern.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
   ASSERT_EQ(DiskLib_Create(&modern, nullptr, nullptr), DISKLIBERR_SUCCESS);
   parent = Open(modern.path, DISKLIB_FLAG_INFO_ONLY);
   ASSERT_NE(parent, nullptr);
   DiskLibCreateParams refused = Params("refused.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 0);
   EXPECT_EQ(DiskLib_CreateChild(parent, &refused), DISKLIBERR_FAILED);
   DiskLib_Close(parent);
   EXPECT_FALSE(File_PathExists(refused.path));

   /* Too large for the adapter: refused, nothing written. */
   std::vector<std::string> before = Files();
   // Each capacity is one sector above a limit that depends on the adapter: 0x10000000 sectors for
   // IDE and 0x20000000 for adapter 3.
   struct Limit {
      uint32_t adapter;
      uint64_t capacity;
      uint32_t expected;
   } limits[] = {{DISKLIB_ADAPTER_IDE, 0x10000001, DISKLIBERR_FAILED},
                 {3, 0x20000001, DISKLIBERR_FAILED}};
   for (const Limit &l : limits) {
      DiskLibCreateParams big = Params("big.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, l.capacity);
      big.adapter = l.adapter;
      EXPECT_EQ(DiskLib_Create(&big, nullptr, nullptr), l.expected) << l.adapter;
      EXPECT_EQ(Files(), before);
   }

   /* With rounding the capacity is cut to whole cylinders of the older geometry. */
   DiskLibCreateParams round = Params("round.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 100000);
   round.adapter = DISKLIB_ADAPTER_IDE;
   round.roundGeometry = true;
   ASSERT_EQ(DiskLib_Create(&round, nullptr, nullptr), DISKLIBERR_SUCCESS);
   h = Open(round.path, DISKLIB_FLAG_INFO_ONLY);
   ASSERT_NE(h, nullptr);
   // The older geometry has 16 * 63 = 1008 sectors a cylinder. 100000 / 1008 is 99 and a
   // remainder, so the disk gets 99 * 1008 = 99792 sectors and the last 208 are dropped.
   EXPECT_EQ(DiskLib_ChainOf(h)->capacity, 99u * 16 * 63);
   EXPECT_EQ(Metadata(h, DISKDB_KEY_CYLINDERS), "99");
   DiskLib_Close(h);
}

TEST_F(DiskLibCreateTest, ACustomDiskIsMadeOfTheCallersExtents)
{
   // The capacity in the record stays 0; the disk's size comes from the extents, 1000 + 500 + 300
   // = 1800 sectors. Sparse and flat extents are mixed on purpose, with one flat file that is not
   // zero-filled.
   DiskLibCustomExtent extents[] = {
      {"custom-a.pqdk", 1000, DISKEXTENT_SPARSE, 64, false},
      {"custom-b.pqdk", 500, DISKEXTENT_FLAT, 0, false},
      {"custom-c.pqdk", 300, DISKEXTENT_FLAT, 0, true},
   };
   DiskLibCreateParams p = Params("custom.pqdk", DISKLIB_KIND_CUSTOM, 0);
   p.extentCount = 3;
   p.extents = extents;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"custom-a.pqdk", "custom-b.pqdk", "custom-c.pqdk",
                                                "custom.pqdk"}));
   // A flat extent that is not thin is written out in full at creation: 500 sectors of 512 zero
   // bytes.
   EXPECT_EQ(TestSupport_ReadFile(root_.path("custom-b.pqdk")), std::string(500 * 512, '\0'));
   DiskLibHandle *h = Open(p.path);
   ASSERT_NE(h, nullptr);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->links[0]->kind, (uint32_t)DISKLIB_KIND_CUSTOM);
   EXPECT_EQ(info->links[0]->capacity, 1800u);
   ASSERT_EQ(info->links[0]->extentCount, 3u);
   EXPECT_EQ(info->links[0]->extents[0]->grainSize, 64u);
   DiskChain_Ops.FreeInfo(info);
   std::vector<uint8_t> data = Pattern(1800, 6);
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, 1800, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(ReadAll(p.path, 1800) == data);
   /* The flat file holds its part of the disk as it is. */
   std::string b = TestSupport_ReadFile(root_.path("custom-b.pqdk"));
   // The second extent starts after the 1000 sectors of the first, so byte 0 of its file is byte
   // 1000 * 512 of the disk.
   EXPECT_EQ(memcmp(b.data(), data.data() + 1000 * 512, b.size()), 0);
   /* A clone into a custom layout needs extents of the source's capacity exactly. */
   DiskLibCustomExtent layout[] = {{"copy-a.pqdk", 900, DISKEXTENT_FLAT, 0, false},
                                   {"copy-b.pqdk", 900, DISKEXTENT_SPARSE, 0, false}};
   DiskLibCreateParams cp = Params("copy.pqdk", DISKLIB_KIND_CUSTOM, 0);
   cp.extentCount = 2;
   cp.extents = layout;
   h = Open(p.path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   // The record points at this array, so changing an element changes what the clone sees. 900 +
   // 800 is 1700, short of the source's 1800; putting back 900 makes the same record acceptable.
   layout[1].sectors = 800;
   EXPECT_EQ(DiskLib_Clone(h, &cp, nullptr, nullptr), DISKLIBERR_FAILED);
   EXPECT_FALSE(File_PathExists(cp.path));
   layout[1].sectors = 900;
   ASSERT_EQ(DiskLib_Clone(h, &cp, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   EXPECT_TRUE(ReadAll(cp.path, 1800) == data);
   ASSERT_EQ(DiskLib_Unlink(cp.path, nullptr), DISKLIBERR_SUCCESS);

   /* A custom disk is not renamed. */
   EXPECT_EQ(DiskLib_Rename(p.path, root_.path("other.pqdk").c_str(), nullptr), DISKLIBERR_FAILED);

   /* An extent of another type, of no size or without a file: refused, nothing written. */
   std::vector<std::string> before = Files();
   // Each row is a list of one extent with a single wrong value, and all three are refused by the
   // creation before it makes a file.
   DiskLibCustomExtent bad[][1] = {{{"bad.pqdk", 100, 2, 0, false}},
                                   {{"bad.pqdk", 0, DISKEXTENT_FLAT, 0, false}},
                                   {{nullptr, 100, DISKEXTENT_FLAT, 0, false}}};
   for (auto &b1 : bad) {
      DiskLibCreateParams q = Params("refused.pqdk", DISKLIB_KIND_CUSTOM, 0);
      q.extentCount = 1;
      q.extents = b1;
      EXPECT_EQ(DiskLib_Create(&q, nullptr, nullptr), DISKLIBERR_FAILED);
      EXPECT_EQ(Files(), before);
   }
}

TEST_F(DiskLibCreateTest, ADiskOfADrivesPartitionsExposesOnlyThoseItIncludes)
{
   /* A 16 MiB drive partitioned by sfdisk: two primaries, an extended one with two logicals. */
   const uint64_t sectors = 32768;
   ASSERT_EQ(mkdir(root_.path("devices").c_str(), 0755), 0);
   std::string image = root_.path("devices/PhysicalDrive3");
   std::vector<uint8_t> drive(sectors * 512);
   for (size_t i = 0; i < drive.size(); i++) {
      // The values run from 1 to 251, so a sector of the drive cannot be mistaken for the zeros
      // that stand in for the parts the disk does not expose.
      drive[i] = (uint8_t)(1 + (i / 512) % 251);   // no sector of it reads as zeros
   }
   ASSERT_TRUE(TestSupport_WriteFile(image, std::string(drive.begin(), drive.end())));
   std::string script = root_.path("layout.sfdisk");
   ASSERT_TRUE(TestSupport_WriteFile(script, "label: dos\nunit: sectors\n"
                                             "start=2048, size=4096, type=83\n"
                                             "start=6144, size=4096, type=7\n"
                                             "start=10240, size=20480, type=5\n"
                                             "start=12288, size=4096, type=83\n"
                                             "start=18432, size=4096, type=c\n"));
   // The drive is an ordinary file, so sfdisk is told not to re-read a partition table or inform
   // the kernel. The test needs the tool installed: a missing one makes system() return non-zero
   // and stops the test here.
   std::string cmd = "sfdisk --no-reread --no-tell-kernel -q '" + image + "' < '" + script +
                     "' > /dev/null 2>&1";
   ASSERT_EQ(system(cmd.c_str()), 0);
   // sfdisk has written the partition tables into the image, so the reference copy is taken again;
   // the earlier fill pattern no longer matches those sectors.
   std::string after = TestSupport_ReadFile(image);
   drive.assign(after.begin(), after.end());

   PartitionList *list = nullptr;
   ASSERT_EQ(PartitionList_FromDrive("\\\\.\\PhysicalDrive3", &list), DISKLIBERR_SUCCESS);
   // Five partitions are laid out but four are listed: the extended one is only a container and
   // has no entry of its own.
   ASSERT_EQ(list->count, 4u);
   ASSERT_EQ(list->table->blockCount, 3u);   // the boot record and two logical records
   /* The first primary and the first logical partition. */
   const std::vector<bool> include = {true, false, true, false};
   for (uint32_t i = 0; i < list->count; i++) {
      list->entries[i].exposed = include[i];
   }
   DiskLibCreateParams p = Params("parts.pqdk", DISKLIB_KIND_PARTITIONED_DEVICE, 0);
   p.partitions = list;
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   std::string table = DiskLibDerivedName(p.path, -1, "pt");
   // The file holds 63 sectors for each of the three table blocks, 3 * 63 * 512 = 96768 bytes.
   EXPECT_EQ(TestSupport_ReadFile(table).size(), list->table->blockCount * 63u * 512u);
   std::string descriptor = TestSupport_ReadFile(p.path);
   EXPECT_NE(descriptor.find("createType=\"partitionedDevice\""), std::string::npos) << descriptor;
   // An included partition is an extent on the drive itself, whose last number is the partition's
   // start there. The table blocks instead come from the disk's own table file, named without a
   // directory and starting at offset 0.
   EXPECT_NE(descriptor.find("RW 4096 FLAT \"\\\\.\\PhysicalDrive3\" 2048\n"), std::string::npos)
      << descriptor;
   EXPECT_NE(descriptor.find("RW 4096 FLAT \"\\\\.\\PhysicalDrive3\" 12288\n"), std::string::npos)
      << descriptor;
   EXPECT_NE(descriptor.find("RW 63 FLAT \"" + table.substr(table.rfind('/') + 1) + "\" 0\n"),
             std::string::npos) << descriptor;

   /* Read whole: tables and included partitions as the drive holds them, the rest zeros. */
   DiskLibHandle *h = Open(p.path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_ChainOf(h)->capacity, sectors);
   std::vector<uint8_t> got(sectors * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, sectors, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Works out independently which sectors the disk may show: 63 from the start of each table
   // block, then the full length of each included partition. Whatever stays false must read as
   // zeros, although the drive holds other data there.
   std::vector<bool> visible(sectors, false);
   for (uint32_t n = 0; n < list->table->blockCount; n++) {
      for (uint64_t k = 0; k < 63; k++) {
         visible[list->table->blockSectors[n] + k] = true;   // no partition starts that close
      }
   }
   for (uint32_t i = 0; i < list->count; i++) {
      for (uint64_t k = 0; include[i] && k < list->entries[i].length; k++) {
         visible[list->entries[i].start + k] = true;
      }
   }
   const std::vector<uint8_t> zeros(512, 0);
   for (uint64_t sec = 0; sec < sectors; sec++) {
      std::vector<uint8_t> one(got.begin() + sec * 512, got.begin() + (sec + 1) * 512);
      std::vector<uint8_t> want = visible[sec] ? std::vector<uint8_t>(drive.begin() + sec * 512,
                                                                      drive.begin() + (sec + 1) * 512)
                                               : zeros;
      // Compares sector by sector and stops at the first difference, so a failure names the sector
      // and does not print 16 MiB.
      ASSERT_EQ(one, want) << "sector " << sec;
   }
   /* The information record lists the drive's partitions with what the disk exposes. */
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   ASSERT_NE(info->partitions, nullptr);
   ASSERT_EQ(info->partitions->count, 4u);
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(info->partitions->entries[i].exposed, include[i]) << i;
   }
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);

   /* A rename moves the descriptor and the table file; the drive's extents keep their names. */
   std::string moved = root_.path("moved.pqdk");
   std::string movedTable = DiskLibDerivedName(moved, -1, "pt");
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Rename(p.path, moved.c_str(), nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   EXPECT_FALSE(File_PathExists(p.path));
   EXPECT_FALSE(File_PathExists(table.c_str()));
   EXPECT_EQ(TestSupport_ReadFile(movedTable).size(), list->table->blockCount * 63u * 512u);
   std::string movedText = TestSupport_ReadFile(moved);
   EXPECT_NE(movedText.find("RW 63 FLAT \"" + movedTable.substr(movedTable.rfind('/') + 1) +
                            "\" 0\n"), std::string::npos) << movedText;
   // The descriptor must have dropped the old table file's name as well as gained the new one; a
   // leftover reference would point at a file that the rename has moved away.
   EXPECT_EQ(movedText.find(table.substr(table.rfind('/') + 1)), std::string::npos) << movedText;
   EXPECT_NE(movedText.find("RW 4096 FLAT \"\\\\.\\PhysicalDrive3\" 12288\n"), std::string::npos)
      << movedText;
   h = Open(moved, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> again(sectors * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, sectors, again.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(again == got);
   DiskLib_Close(h);
   // Moves the disk back, so the deletion and the later refusals can use the original record and
   // path, and shows that the table file follows in this direction too.
   ASSERT_EQ(DiskLib_Rename(moved.c_str(), p.path, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(table).size(), list->table->blockCount * 63u * 512u);

   /* Deleting the disk deletes its descriptor and table file, never the drive. */
   ASSERT_EQ(DiskLib_Unlink(p.path, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(File_PathExists(p.path));
   EXPECT_FALSE(File_PathExists(table.c_str()));
   EXPECT_EQ(TestSupport_ReadFile(image), after);

   /* A selection that is not the drive's table as it stands writes nothing. */
   list->entries[1].start += 1;
   EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_FAILED);
   EXPECT_FALSE(File_PathExists(p.path));
   EXPECT_FALSE(File_PathExists(table.c_str()));
   list->entries[1].start -= 1;
   /* Nor an encrypted one: the drive's partitions are read as they stand. */
   DiskLibOpParams op = {};
   // No keys are given either, yet the expected result is the general failure and not the missing
   // key cache, so encryption is turned down for this kind before keys come into it.
   op.encrypt = true;
   p.opParams = &op;
   EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_FAILED);
   EXPECT_FALSE(File_PathExists(p.path));
   PartitionList_Free(list);
}

TEST_F(DiskLibCreateTest, AFullDeviceDiskIsTheDrive)
{
   /* A drive of 3 cylinders of 255 heads * 63 sectors stands in an image file. */
   const uint64_t sectors = 3ull * 255 * 63;
   ASSERT_EQ(mkdir(root_.path("devices").c_str(), 0755), 0);
   std::string image = root_.path("devices/PhysicalDrive2");
   // The image is exactly 3 * 255 * 63 = 48195 sectors, so the geometry comes out in whole
   // cylinders and the capacity needs no rounding.
   ASSERT_TRUE(TestSupport_WriteFile(image, std::string(sectors * 512, '\x33')));
   DiskLibCreateParams p = Params("drive.pqdk", DISKLIB_KIND_FULL_DEVICE, 0);
   p.device = "\\\\.\\PhysicalDrive2";
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   DiskLibHandle *h = Open(p.path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_ChainOf(h)->capacity, sectors);
   EXPECT_EQ(Metadata(h, DISKDB_KEY_CYLINDERS), "3");
   EXPECT_EQ(Metadata(h, DISKDB_KEY_HEADS), "255");
   EXPECT_EQ(Metadata(h, "geometry.biosCylinders"), "3");
   std::vector<uint8_t> got(512);
   // The last sector is the telling one: it can be read only if the extent reaches to the very end
   // of the drive.
   ASSERT_EQ(DiskLib_ReadSectors(h, sectors - 1, 1, got.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(got, std::vector<uint8_t>(512, 0x33));
   DiskLib_Close(h);
   /* Deleting the disk deletes its descriptor, never the drive. */
   ASSERT_EQ(DiskLib_Unlink(p.path, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(File_PathExists(p.path));
   EXPECT_EQ(TestSupport_ReadFile(image).size(), sectors * 512);

   /* No such drive: nothing is written. */
   DiskLibCreateParams none = Params("none.pqdk", DISKLIB_KIND_FULL_DEVICE, 0);
   none.device = "\\\\.\\PhysicalDrive7";
   // The record is the same but for the drive number, for which no image file exists; the missing
   // drive must be noticed before the descriptor is written.
   EXPECT_EQ(DiskLib_Create(&none, nullptr, nullptr), DISKLIBERR_NOT_FOUND);
   EXPECT_FALSE(File_PathExists(none.path));
}

namespace {

/*
 * The consistency check a machine's power-on runs, extent by extent, on
 * the open disk: whether any extent reports a problem.
 */
bool
AnyExtentNeedsRepair(DiskLibHandle *h)
{
   DiskChain *chain = DiskLib_ChainOf(h);
   DiskLink *link = chain != nullptr && chain->head != nullptr ? chain->head->link : nullptr;
   bool problem = link == nullptr;
   for (DiskExtentNode *n = link != nullptr ? link->extents : nullptr; n != nullptr;
        n = n->next) {
      const DiskExtentOps *ops =
         static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(n->extent)->ops);
      if (ops->Check == nullptr) {
         continue;   /* flat extents have nothing to check */
      }
      DiskLibCheckResult *result = nullptr;
      if (!DiskLib_IsSuccess(ops->Check(n->extent, nullptr, &result))) {
         problem = true;
      } else if (result != nullptr) {
         // The operation table hands back a general result type, and extents that have a check
         // fill it as a sparse report. The result is released through the same table it came from.
         problem = problem || reinterpret_cast<const SparseCheckReport *>(result)->anyProblem;
         ops->FreeCheckResult(result);
      }
   }
   return problem;
}

}  // namespace

TEST_F(DiskLibCreateTest, ACreatorKilledAtAnyPointLeavesNoDiskOrAWholeOne)
{
   /*
    * A helper process creates a disk of each kind and is killed at each
    * of its progress reports and steps in turn, until a run finishes.
    * A disk at the path then opens, passes the consistency check, has
    * its capacity and reads zeros; otherwise nothing opens there. Then a
    * new creation of the name succeeds (or finds the whole disk), and the
    * directory holds exactly the files of a whole disk: nothing staged,
    * no journal, no extent of the killed creation.
    */
   UseSmallExtents();
   // Makes each open of a sparse extent check it as well, so damage can show up in the open itself
   // and not only in the separate walk over the extents.
   DiskLib_Options()->sparseOpenForceCheck = true;
   constexpr uint64_t READ = 2048;   /* the sectors read back */
   constexpr uint64_t LEGACY_TWO_FILES = 4192256 + 2048;
   // The file counts include everything a finished disk needs: three extents and a descriptor for
   // the split kinds, and one more where a usage file is asked for.
   struct Case {
      uint32_t kind;
      uint64_t sectors;
      bool usage;
      bool cluster;   /* made on a cluster file system volume */
      size_t files;   /* of a whole disk */
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_SPARSE, 2048, false, false, 1},
      {DISKLIB_KIND_STREAM_OPTIMIZED, 2048, false, false, 1},
      {DISKLIB_KIND_MONOLITHIC_FLAT, 2048, false, false, 2},
      {DISKLIB_KIND_SPLIT_SPARSE, 2048, false, false, 4},
      {DISKLIB_KIND_SPLIT_SPARSE, 2048, true, false, 5},
      {DISKLIB_KIND_SPLIT_FLAT, 2048, false, false, 4},
      {DISKLIB_KIND_LEGACY_SPLIT_SPARSE, LEGACY_TWO_FILES, false, false, 2},
      {12, 2048, false, true, 2},
   };
   const std::vector<uint8_t> zeros(READ * 512, 0);
   for (const Case &c : cases) {
      std::string name = std::to_string(c.kind) + (c.usage ? "u" : "");
      /* A directory for one disk (on a volume of its own for a cluster kind). */
      auto makeDir = [&](const std::string &dir) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         if (c.cluster) {
            ASSERT_TRUE(PlatClusterFs_MarkVolume(dir.c_str()));
         }
      };
      /* The files of a whole disk of the kind, made here. */
      std::string refDir = root_.path("ref" + name);
      ASSERT_NO_FATAL_FAILURE(makeDir(refDir));
      DiskLibCreateParams ref = Params("ref" + name + "/disk.pqdk", c.kind, c.sectors);
      ref.usageFile = c.usage;
      ASSERT_EQ(DiskLib_Create(&ref, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<std::string> whole = DiskTest_DiskFiles(refDir);
      ASSERT_EQ(whole.size(), c.files) << name;

      int at = 1;
      // The kill point moves on by one with each run, and the loop ends with the first run that
      // gets through without being killed. The limit of 200 keeps a helper that is killed each
      // time from looping for good.
      for (bool finished = false; !finished; at++) {
         ASSERT_LT(at, 200) << "the creation of kind " << name << " never finished";
         std::string stem = name + "-" + std::to_string(at);
         // Each run has its own directory, so what one killed creation leaves cannot influence the
         // next.
         SCOPED_TRACE(stem);
         std::string dir = root_.path(stem);
         ASSERT_NO_FATAL_FAILURE(makeDir(dir));
         DiskLibCreateParams p = Params(stem + "/disk.pqdk", c.kind, c.sectors);
         p.usageFile = c.usage;
         std::vector<std::string> args = {"create", std::to_string(c.kind), p.path,
                                          std::to_string(c.sectors)};
         if (c.usage) {
            args.push_back("usage");
         }
         OpHelper helper;
         ASSERT_TRUE(helper.Start(args));
         std::string last = helper.Run(at);
         finished = last != "killed";
         if (finished) {
            EXPECT_EQ(last, "result 0\n");
         }

         bool present = File_PathExists(p.path);
         // A creation that finished must have left its disk. For a killed one either state is
         // allowed, and the checks below depend on which one it is.
         EXPECT_TRUE(present || !finished);
         {
            LogCapture log;
            DiskLibHandle *h = nullptr;
            DiskLibError err = DiskLib_Open(p.path, DISKLIB_FLAG_READ_ONLY, nullptr, &h);
            // Ties the two together: a file at the path has to be a disk that opens. The failure
            // to avoid is a path that exists but holds a half-written disk.
            EXPECT_EQ(DiskLib_IsSuccess(err), present) << DiskLib_ErrorText(err) << log.Text();
            if (h != nullptr) {
               EXPECT_FALSE(AnyExtentNeedsRepair(h)) << log.Text();
               EXPECT_EQ(DiskLib_ChainOf(h)->capacity, c.sectors);
               DiskLib_Close(h);
            }
         }
         if (present) {
            EXPECT_TRUE(ReadAll(p.path, READ) == zeros);
         }
         {
            LogCapture log;
            // The second creation does the clearing up. With no disk in place it must get past the
            // leftovers and succeed; with a whole one it must be refused, and in both cases the
            // directory has to end up like the reference.
            EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr),
                      present ? DISKLIBERR_EXISTS : DISKLIBERR_SUCCESS)
               << log.Text();
         }
         EXPECT_EQ(DiskTest_DiskFiles(dir), whole);
      }
      // The counter has already moved past the finishing run, so a value of 4 means that runs 1
      // and 2 were killed and run 3 finished. Fewer kills would mean the helper hardly reported
      // any steps and the loop proved little.
      EXPECT_GT(at, 3) << "kind " << name << " was killed at too few points";
   }
}

TEST_F(DiskLibCreateTest, ACreationUnderWayIsLeftAloneByAnotherOfTheSameName)
{
   /*
    * While a helper process is creating a disk (held after each of the
    * points below), a creation of the same name here is refused as
    * existing and touches nothing of it; the helper then finishes a whole
    * disk.
    */
   UseSmallExtents();
   // The stages in order: the journal exists, an extent is staged, the descriptor is staged, and a
   // file has been moved to its final name. They differ in what a second creation finds, from a
   // journal alone to files under their final names.
   const char *points[] = {"create-journal-written", "create-extent-written",
                           "create-descriptor-written", "create-file-placed"};
   for (const char *point : points) {
      SCOPED_TRACE(point);
      std::string dir = root_.path(point);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      DiskLibCreateParams p = Params(std::string(point) + "/disk.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
      OpHelper helper;
      ASSERT_TRUE(helper.Start({"create", std::to_string(p.kind), p.path, "2048"}));
      ASSERT_TRUE(helper.HoldAt(std::string("progress step ") + point));
      // Listed while the helper is held, so the comparison after the refused creation shows
      // whether it deleted or added anything under the running one.
      std::vector<std::string> during = DiskTest_DiskFiles(dir);
      {
         LogCapture log;
         EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_EXISTS) << log.Text();
      }
      EXPECT_EQ(DiskTest_DiskFiles(dir), during);
      // Passing 0 names no kill point, so the helper goes on from where it was held. Its success
      // shows that the journal and the staged files it still needed were left in place.
      EXPECT_EQ(helper.Run(0), "result 0\n");
      EXPECT_EQ(DiskTest_DiskFiles(dir),
                (std::vector<std::string>{"disk-s001.pqdk", "disk-s002.pqdk", "disk-s003.pqdk",
                                          "disk.pqdk"}));
      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      DiskLib_Close(h);
   }
}

TEST_F(DiskLibCreateTest, AWritableOpenRemovesTheJournalOfACreationKilledAfterItsDiskWasPlaced)
{
   /*
    * A sparse disk's creator killed once its disk was in place, before it
    * removed its journal: the disk is whole. A read-only open writes
    * nothing (the journal stays); the next writable open removes the
    * journal, and the disk stays as it was made.
    */
   std::string dir = root_.path("placed");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   DiskLibCreateParams p = Params("placed/disk.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   OpHelper helper;
   ASSERT_TRUE(helper.Start({"create", std::to_string(p.kind), p.path, "2048"}));
   ASSERT_TRUE(helper.HoldAt("progress step create-file-placed"));
   // Killing the process outright gives it no chance to clean up, so the journal stays behind next
   // to the finished disk.
   ASSERT_EQ(kill(helper.pid, SIGKILL), 0);
   helper.Run(0);
   const std::vector<std::string> left = {"disk.pqdk", "disk.pqdk.create-journal"};
   ASSERT_EQ(DiskTest_DiskFiles(dir), left);
   // The order matters: the two read-only opens come first and must find the journal still there
   // afterwards, and the writable open comes last because it removes it.
   for (uint32_t flags : {(uint32_t)DISKLIB_FLAG_READ_ONLY,
                          (uint32_t)(DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_INFO_ONLY), 0u}) {
      SCOPED_TRACE(flags);
      LogCapture log;
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(p.path, flags, nullptr, &h), DISKLIBERR_SUCCESS) << log.Text();
      EXPECT_FALSE(AnyExtentNeedsRepair(h));
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskTest_DiskFiles(dir),
                flags == 0 ? std::vector<std::string>{"disk.pqdk"} : left);
   }
   EXPECT_TRUE(ReadAll(p.path, 2048) == std::vector<uint8_t>(2048 * 512, 0));
}

TEST_F(DiskLibCreateTest, ACreationClearsWhatAnInterruptedOneOfTheNameLeft)
{
   /*
    * What a creator killed on the way leaves, as files: its journal
    * (listing the files by their final names, the opened one last), its
    * staged files, the descriptor's scratch file, extents already in
    * place, for a larger disk of five extents than the three made now.
    * A new creation of the name deletes all of it and makes its disk; a
    * journal cut off while it was written goes alone; a journal beside a
    * disk that was put in place whole goes, and the disk stays.
    */
   UseSmallExtents();
   const std::vector<std::string> whole = {"disk-s001.pqdk", "disk-s002.pqdk", "disk-s003.pqdk",
                                           "disk.pqdk"};
   // In "placed" the extents already have their final names, but the descriptor is still staged,
   // so the disk was not put in place and all of it must go. In "whole" the same journal names
   // files of a finished disk, which must survive.
   struct Case {
      const char *name;
      bool diskInPlace;                 /* a whole disk was made before the journal */
      bool torn;                        /* the journal lacks its end */
      std::vector<std::string> left;    /* files beside the journal */
   } cases[] = {
      {"staged", false, false,
       {"disk-s001.pqdk.creating", "disk-s002.pqdk.creating", "disk.pqdk.creating",
        "disk.pqdk.creating.pqtmp"}},
      {"placed", false, false,
       {"disk-s001.pqdk", "disk-s002.pqdk", "disk-s003.pqdk", "disk-s004.pqdk", "disk-s005.pqdk",
        "disk.pqdk.creating"}},
      {"torn", false, true, {}},
      {"whole", true, false, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string dir = root_.path(c.name);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      DiskLibCreateParams p = Params(std::string(c.name) + "/disk.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
      if (c.diskInPlace) {
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      }
      // The journal is a first line naming the operation, one line per file with a tab before the
      // path, and a closing "end". The descriptor comes last in the list.
      std::string journal = "create\n";
      // Five extents are listed although the disk made now has three, so cleaning up has to follow
      // the journal; going by the new record would leave disk-s004 and disk-s005 behind.
      for (int i = 1; i <= 5; i++) {
         journal += "file\t" + dir + "/disk-s00" + std::to_string(i) + ".pqdk\n";
      }
      // The torn journal stops after the descriptor's name, without a newline or the closing line,
      // as if the process had died while writing it.
      journal += "file\t" + dir + "/disk.pqdk" + (c.torn ? "" : "\nend\n");
      ASSERT_TRUE(TestSupport_WriteFile(dir + "/disk.pqdk.create-journal", journal));
      for (const std::string &f : c.left) {
         // The contents are not a disk extent, so a leftover that was taken over instead of
         // replaced would show up when the new disk is read back.
         ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + f, "left"));
      }
      {
         LogCapture log;
         EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr),
                   c.diskInPlace ? DISKLIBERR_EXISTS : DISKLIBERR_SUCCESS)
            << log.Text();
      }
      // The same four names are expected in all cases: leftovers and journal are gone, and what
      // remains is either the disk just made or the one that was there before.
      EXPECT_EQ(DiskTest_DiskFiles(dir), whole);
      EXPECT_TRUE(ReadAll(p.path) == std::vector<uint8_t>(2048 * 512, 0));
   }
}
