/*
 * diskLibChainOps_test.cpp --
 *
 *    Tests of the chain operations on disks made by the library's own
 *    creation: combine checked against a flat reference, its refusals;
 *    rename of each kind of disk with every file moved, a taken name
 *    refused before anything moves; unlink guarded by "deletable", of a disk whose
 *    extent is already gone, and of a child (its parent stays); the
 *    listing of files and reparenting.
 */
#include "disklib/diskLibChainOps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// In sectors: 2048 of 512 bytes make 1 MiB, or 16 stretches of 128 sectors, which is how the loops
// over g below divide the disk.
constexpr uint64_t CAP = 2048;

class DiskLibChainOpsTest : public DiskOpTest {
protected:
   void SetUp() override
   {
      // The base set-up runs first, then the extent size is changed. Small extents split a disk of
      // CAP sectors into three files, the number that the expected names and counts below rely on.
      DiskOpTest::SetUp();
      UseSmallExtents();
   }

   std::string Create(const std::string &name, uint32_t kind)
   {
      // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and
      // cannot stand in a function that returns a string. After a failed creation the caller still
      // gets the path and carries on.
      DiskLibCreateParams p = Params(name, kind, CAP, 1);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << name;
      return p.path;
   }

   std::string Child(DiskLibHandle *parent, const std::string &name)
   {
      // Capacity and adapter are passed as 0: a child is created from its open parent, and the
      // creation is expected to succeed without figures of its own.
      DiskLibCreateParams p = Params(name, DISKLIB_KIND_MONOLITHIC_SPARSE, 0, 0);
      EXPECT_EQ(DiskLib_CreateChild(parent, &p), DISKLIBERR_SUCCESS) << name;
      return p.path;
   }

   // The data must be whole sectors, since its size is divided by 512 and a remainder would be
   // dropped. An ASSERT in here leaves just this helper: the calling test runs on, with the
   // failure recorded.
   void Write(const std::string &path, uint64_t start, const std::vector<uint8_t> &data)
   {
      DiskLibHandle *h = Open(path);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_WriteSectors(h, start, data.size() / 512, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
   }

   // Stores the value without judging it: "TRUE" and "yes" are expected to be accepted here, and
   // it is DiskLib_Unlink() that later rejects them.
   void SetDeletable(const std::string &path, const char *value)
   {
      DiskLibHandle *h = Open(path, 0);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "deletable", value, false),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
   }
};

std::vector<uint8_t>
Pattern(uint64_t sectors, uint8_t seed)
{
   std::vector<uint8_t> v(sectors * 512);
   for (size_t i = 0; i < v.size(); i++) {
      // The term i / 512 sets sectors apart: 512 * 13 is a multiple of 256, so without it every
      // sector would hold the same bytes. With seed 1, sector 0 begins with 1, sector 1 with 2 and
      // sector 255 with 0; after 256 sectors the pattern repeats.
      v[i] = (uint8_t)(i * 13 + seed + i / 512);
   }
   return v;
}

}  // namespace

// Builds a chain of base, middle and top and applies the same writes to a flat buffer. The base
// gets sectors 100-699, the middle 500-1199 and the top 1900-2027, so in the overlap 500-699 the
// middle's data must win, before the combine and after it.
TEST_F(DiskLibChainOpsTest, CombineFoldsChildrenIntoTheParentAsAFlatReferenceSays)
{
   struct Case {
      // The kind of the link that receives the data; the two children are one-file sparse disks in
      // both cases.
      uint32_t baseKind;
   } cases[] = {{DISKLIB_KIND_MONOLITHIC_SPARSE}, {DISKLIB_KIND_SPLIT_FLAT}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "c" + std::to_string(n++);
      SCOPED_TRACE(stem);
      std::string base = Create(stem + "base.pqdk", c.baseKind);
      std::vector<uint8_t> ref(CAP * 512, 0);
      std::vector<uint8_t> a = Pattern(600, 1);
      Write(base, 100, a);
      // The reference is written in the same order as the disks, so later data covers earlier data
      // just as a child covers its parent.
      memcpy(ref.data() + 100 * 512, a.data(), a.size());

      DiskLibHandle *bh = Open(base);
      ASSERT_NE(bh, nullptr);
      std::string mid = Child(bh, stem + "mid.pqdk");
      DiskLib_Close(bh);
      std::vector<uint8_t> b = Pattern(700, 2);
      Write(mid, 500, b);
      memcpy(ref.data() + 500 * 512, b.data(), b.size());

      DiskLibHandle *mh = Open(mid);
      ASSERT_NE(mh, nullptr);
      std::string top = Child(mh, stem + "top.pqdk");
      DiskLib_Close(mh);
      std::vector<uint8_t> t = Pattern(128, 3);
      Write(top, 1900, t);
      memcpy(ref.data() + 1900 * 512, t.data(), t.size());
      EXPECT_TRUE(ReadAll(top) == ref);

      /* Refusals leave the chain as it was. */
      DiskLibHandle *h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_PARENTS_SAME_ACCESS);
      // The parents are opened with the same access as the top, because the combine writes into
      // the base, the last link of this chain.
      ASSERT_NE(h, nullptr);
      // The two numbers are the first link, counted from the top, and how many links take part.
      // One link leaves nothing to fold, and three links from link 1 on would reach past this
      // chain, which ends at link 2.
      EXPECT_EQ(DiskLib_Combine(h, 0, 1, nullptr, nullptr), DISKLIBERR_FAILED);
      EXPECT_EQ(DiskLib_Combine(h, 1, 3, nullptr, nullptr), DISKLIBERR_FAILED);
      EXPECT_EQ(DiskLib_Combine(nullptr, 0, 2, nullptr, nullptr), DISKLIBERR_FAILED);
      // The margin is in sectors: 2^52 of them are 2^61 bytes, far more than the volume can offer,
      // while the byte count still fits in 64 bits.
      DiskLib_Options()->createSpaceSafetyMargin = (int64_t)1 << 52;
      if (c.baseKind == DISKLIB_KIND_MONOLITHIC_SPARSE) {
         EXPECT_EQ(DiskLib_ErrorKind(DiskLib_Combine(h, 0, 3, nullptr, nullptr)),
                   DISKLIBERR_NO_SPACE);
      }
      // Put back before the real combine, which would otherwise be refused as well. The checks
      // above are EXPECTs, so this line is reached even when one of them fails.
      DiskLib_Options()->createSpaceSafetyMargin = saved_.createSpaceSafetyMargin;
      std::vector<uint8_t> got(CAP * 512);
      ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == ref);

      /* Top and middle into the base: the base alone now reads as the reference. */
      std::vector<uint64_t> seen;
      // Without captures the lambda can be passed as a plain function pointer, so the vector
      // travels through the void pointer. Returning true lets the work go on.
      auto progress = [](void *d, uint64_t done, uint64_t) {
         static_cast<std::vector<uint64_t> *>(d)->push_back(done);
         return true;
      };
      ASSERT_EQ(DiskLib_Combine(h, 0, 3, progress, &seen), DISKLIBERR_SUCCESS);
      // Progress may stand still between two reports but must not go back. No particular number of
      // reports is asked for.
      for (size_t i = 1; i < seen.size(); i++) {
         EXPECT_LE(seen[i - 1], seen[i]);
      }
      DiskLib_Close(h);
      // The base is read by its own path after the chain is closed, so nothing it shows can come
      // from the children.
      EXPECT_TRUE(ReadAll(base) == ref);
   }
}

// The stem is made from the kind's number, which is why the expected names carry 2, 3, 7 and 8: a
// changed constant would break these lists.
TEST_F(DiskLibChainOpsTest, RenameMovesEveryFileAndTakenNamesAreRefusedFirst)
{
   struct Case {
      uint32_t kind;
      // The files expected after the rename, in the order Files() gives them, since comparing
      // vectors depends on order. '-' sorts before '.', so extents come ahead of the descriptor.
      std::vector<std::string> after;
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_SPARSE, {"r2new.pqdk"}},
      {DISKLIB_KIND_MONOLITHIC_FLAT, {"r3new-flat.pqdk", "r3new.pqdk"}},
      {DISKLIB_KIND_SPLIT_SPARSE,
       {"r7new-s001.pqdk", "r7new-s002.pqdk", "r7new-s003.pqdk", "r7new.pqdk"}},
      {DISKLIB_KIND_SPLIT_FLAT,
       {"r8new-f001.pqdk", "r8new-f002.pqdk", "r8new-f003.pqdk", "r8new.pqdk"}},
   };
   for (const Case &c : cases) {
      std::string stem = "r" + std::to_string(c.kind);
      SCOPED_TRACE(stem);
      std::string path = Create(stem + ".pqdk", c.kind);
      std::vector<uint8_t> data = Pattern(CAP, (uint8_t)c.kind);
      Write(path, 0, data);
      std::string to = root_.path(stem + "new.pqdk");
      ASSERT_EQ(DiskLib_Rename(path.c_str(), to.c_str(), nullptr), DISKLIBERR_SUCCESS);
      std::vector<std::string> files;
      for (const std::string &f : Files()) {
         // Disks of earlier cases are still in the directory, hence the filter. It lets through
         // new names ('n' after the stem) and also old ones ('.' or '-'), so a file left under its
         // old name, such as r7-s002.pqdk, would make the lists differ.
         if (f.compare(0, stem.size(), stem) == 0 &&
             (f[stem.size()] == '.' || f[stem.size()] == '-' || f[stem.size()] == 'n')) {
            files.push_back(f);
         }
      }
      EXPECT_EQ(files, c.after);
      EXPECT_TRUE(ReadAll(to) == data);
   }

   /* A split disk whose new first extent name is taken: nothing moves. */
   std::string path = Create("taken.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   // The descriptor name other.pqdk is free; what is taken is the name the first extent would get.
   // The rename has to check derived names too, before it touches a file.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("other-s001.pqdk"), "x"));
   std::vector<std::string> before = Files();
   std::string other = root_.path("other.pqdk");
   EXPECT_EQ(DiskLib_Rename(path.c_str(), other.c_str(), nullptr), DISKLIBERR_EXISTS);
   // A disk renamed to its own path finds the target name taken, by itself.
   EXPECT_EQ(DiskLib_Rename(path.c_str(), path.c_str(), nullptr), DISKLIBERR_EXISTS);
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskLibChainOpsTest, UnlinkHonoursDeletableAndDeletesOnlyTheDisksOwnFiles)
{
   // Null leaves the key as creation made it. Case matters: "true" allows the unlink, "false"
   // forbids it, and the two other spellings are invalid values, which also keep the disk.
   struct Case {
      const char *value;
      uint32_t expected;
   } cases[] = {{nullptr, DISKLIBERR_SUCCESS},
                {"true", DISKLIBERR_SUCCESS},
                {"false", DISKLIBERR_NOT_DELETABLE},
                {"TRUE", DISKLIBERR_INVALID_VALUE},
                {"yes", DISKLIBERR_INVALID_VALUE}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "u" + std::to_string(n++);
      SCOPED_TRACE(stem);
      // Taken anew in each round, because the disks whose unlink is refused stay in the directory.
      std::vector<std::string> before = Files();
      std::string path = Create(stem + ".pqdk", DISKLIB_KIND_SPLIT_FLAT);
      if (c.value != nullptr) {
         SetDeletable(path, c.value);
      }
      std::vector<std::string> created = Files();
      EXPECT_EQ(DiskLib_Unlink(path.c_str(), nullptr), c.expected);
      // After a refusal the descriptor and the extents must still be there, so the "deletable"
      // value has to be judged before the first file goes.
      EXPECT_EQ(Files(), c.expected == DISKLIBERR_SUCCESS ? before : created);
   }

   /* An extent file already gone: the rest goes and the call succeeds. */
   std::vector<std::string> before = Files();
   std::string path = Create("gone.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   ASSERT_EQ(File_Unlink(root_.path("gone-s002.pqdk").c_str()), 0);
   EXPECT_EQ(DiskLib_Unlink(path.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), before);

   /* A child goes alone; its parent stays whole. */
   std::string base = Create("parent.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
   std::vector<uint8_t> data = Pattern(CAP, 4);
   Write(base, 0, data);
   // Listed after the parent is written and before the child exists: the state that the child's
   // unlink must restore.
   std::vector<std::string> withParent = Files();
   DiskLibHandle *bh = Open(base);
   ASSERT_NE(bh, nullptr);
   std::string child = Child(bh, "child.pqdk");
   DiskLib_Close(bh);
   EXPECT_EQ(DiskLib_Unlink(child.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), withParent);
   EXPECT_TRUE(ReadAll(base) == data);
   EXPECT_EQ(DiskLib_Unlink(nullptr, nullptr), DISKLIBERR_FAILED);
}

TEST_F(DiskLibChainOpsTest, FilesAreListedAndAChildCanBePointedAtACopyOfItsParent)
{
   std::string path = Create("list.pqdk", DISKLIB_KIND_SPLIT_FLAT);
   std::vector<std::string> listed;
   auto fn = [](void *d, const char *name, uint32_t count, uint32_t index) {
      auto *v = static_cast<std::vector<std::string> *>(d);
      // The function gets the total with each call and a position counted from 0, so the vector's
      // size before the push is the index expected: 0, 1, 2. The descriptor is not counted, which
      // leaves 3 files and not 4.
      EXPECT_EQ(count, 3u);
      EXPECT_EQ(index, v->size());
      v->push_back(name);
   };
   ASSERT_EQ(DiskLib_EnumerateChainFiles(path.c_str(), nullptr, fn, &listed), DISKLIBERR_SUCCESS);
   EXPECT_EQ(listed, (std::vector<std::string>{root_.path("list-f001.pqdk"),
                                               root_.path("list-f002.pqdk"),
                                               root_.path("list-f003.pqdk")}));
   EXPECT_EQ(DiskLib_EnumerateChainFiles(path.c_str(), nullptr, nullptr, nullptr),
             DISKLIBERR_FAILED);

   /* The parent renamed away, the child reparented to it: the chain reads as before. */
   std::string base = Create("p.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
   std::vector<uint8_t> data = Pattern(CAP, 6);
   Write(base, 0, data);
   DiskLibHandle *bh = Open(base);
   ASSERT_NE(bh, nullptr);
   std::string child = Child(bh, "pchild.pqdk");
   DiskLib_Close(bh);
   // A new directory as well as a new name, so the parent cannot be found beside the child any
   // more.
   ASSERT_EQ(mkdir(root_.path("moved").c_str(), 0755), 0);
   std::string moved = root_.path("moved/p2.pqdk");
   ASSERT_EQ(DiskLib_Rename(base.c_str(), moved.c_str(), nullptr), DISKLIBERR_SUCCESS);
   DiskLibHandle *broken = nullptr;
   // Shows that the move did break the chain; if the child still opened, the check after the
   // reparenting would prove nothing.
   EXPECT_NE(DiskLib_Open(child.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &broken),
             DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Reparent(child.c_str(), moved.c_str(), nullptr), DISKLIBERR_SUCCESS);
   // Nothing was written to the child, so what it reads comes from the parent at its new place.
   EXPECT_TRUE(ReadAll(child) == data);
   EXPECT_EQ(DiskLib_Reparent(nullptr, moved.c_str(), nullptr), DISKLIBERR_FAILED);
}

// Goes through both directions of a combine: first the middle is folded up into the top, then,
// with the middle deleted, the top down into the base. The reference shows the base's data in
// sectors 0-255, the middle's in 256-767 and the top's in 1024-1151.
TEST_F(DiskLibChainOpsTest, CombineIntoTheChildAndAnAsynchronousCombineEnd)
{
   std::string base = Create("base.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   std::vector<uint8_t> ref(CAP * 512, 0);
   std::vector<uint8_t> a = Pattern(600, 1);
   Write(base, 0, a);
   memcpy(ref.data(), a.data(), a.size());
   DiskLibHandle *bh = Open(base);
   ASSERT_NE(bh, nullptr);
   std::string mid = Child(bh, "mid.pqdk");
   DiskLib_Close(bh);
   std::vector<uint8_t> b = Pattern(512, 2);
   Write(mid, 256, b);
   memcpy(ref.data() + 256 * 512, b.data(), b.size());
   DiskLibHandle *mh = Open(mid);
   ASSERT_NE(mh, nullptr);
   std::string top = Child(mh, "top.pqdk");
   DiskLib_Close(mh);
   std::vector<uint8_t> t = Pattern(128, 3);
   Write(top, 1024, t);
   memcpy(ref.data() + 1024 * 512, t.data(), t.size());

   /* The middle link into the top one: the room asked for is what the top lacks. */
   DiskLibHandle *h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_PARENTS_SAME_ACCESS);
   ASSERT_NE(h, nullptr);
   uint64_t needed = 0;
   // The fourth argument picks the receiver. With true the top receives and needs the middle's 512
   // sectors, none of which it holds; with false the middle receives and needs the top's 128. The
   // margin is added in sectors and the sum turned into bytes.
   ASSERT_EQ(DiskLibSpaceForCombine(h, 0, 2, true, &needed), DISKLIBERR_SUCCESS);
   uint64_t margin = (uint64_t)DiskLib_Options()->createSpaceSafetyMargin;
   EXPECT_EQ(needed, (512 + margin) * 512);
   ASSERT_EQ(DiskLibSpaceForCombine(h, 0, 2, false, &needed), DISKLIBERR_SUCCESS);
   EXPECT_EQ(needed, (128 + margin) * 512);
   ASSERT_EQ(DiskLibCombineInt(h, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               true),
             DISKLIBERR_SUCCESS);
   std::vector<uint8_t> got(CAP * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == ref);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   // Copied out before the info is freed. Link 2 is the base, whose content identifier the top
   // needs in order to name it as its parent.
   uint32_t baseId = info->links[2]->contentId;
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(h);

   /* The top now holds the middle's data: pointed at the base it reads the same. */
   DiskLibHandle *th = Open(top, DISKLIB_FLAG_INFO_ONLY);
   ASSERT_NE(th, nullptr);
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(th), &info), DISKLIBERR_SUCCESS);
   // A child is tied to its parent by the parent's content identifier and by a hint where to find
   // it, so both are changed together.
   info->links[0]->parentContentId = baseId;
   // The hint is a heap string, so the old one is freed and its successor comes from strdup().
   free(info->links[0]->parentHint);
   info->links[0]->parentHint = strdup("base.pqdk");
   ASSERT_EQ(DiskChain_Ops.SetInfo(DiskLib_ChainOf(th), info), DISKLIBERR_SUCCESS);
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(th);
   // With the middle deleted, a top that still leaned on it could not be read.
   ASSERT_EQ(DiskLib_Unlink(mid.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(ReadAll(top) == ref);

   /* With a completion and a step function the end is reported there, failures too. */
   h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_PARENTS_SAME_ACCESS);
   ASSERT_NE(h, nullptr);
   struct Done {
      int calls = 0;
      // Starts as pending, which differs from both results expected below, so a completion that
      // did not come shows here as well as in the count.
      DiskLibError result = DISKLIBERR_PENDING;
   } refused, done;
   auto record = [](void *d, DiskLibError r) {
      static_cast<Done *>(d)->calls++;
      static_cast<Done *>(d)->result = r;
   };
   auto step = [](void *, DiskLibError) {};
   // The refusal reaches the completion before the call returns, yet the return value is still
   // pending: a caller must take the error from the completion.
   EXPECT_EQ(DiskLib_CombineEx(h, 0, 1, nullptr, nullptr, record, &refused, step, nullptr),
             DISKLIBERR_PENDING);
   EXPECT_EQ(refused.calls, 1);
   EXPECT_EQ(refused.result, DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_CombineEx(h, 0, 2, nullptr, nullptr, record, &done, step, nullptr),
             DISKLIBERR_PENDING);
   EXPECT_EQ(DiskLib_Sync(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   // This call names no receiver, and the data goes down into the base.
   EXPECT_TRUE(ReadAll(base) == ref);
}

/*
 * A disk whose descriptor lives inside its one data file: the defragmented
 * and the shrunk copy each take the file's place while the disk is open,
 * and the disk opens again afterwards with its data and its descriptor.
 */
TEST_F(DiskLibChainOpsTest, AOneFileSparseDiskDefragmentsAndShrinksInPlace)
{
   std::string disk = Create("m.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   DiskLibHandle *h = Open(disk);
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> ref(CAP * 512, 0);
   // Written from the last stretch to the first, so the order in the file runs against the order
   // on the disk and the defragmentation has something to move.
   for (int g = 15; g >= 0; g--) {
      std::vector<uint8_t> data = Pattern(128, (uint8_t)(g + 1));
      ASSERT_EQ(DiskLib_WriteSectors(h, (uint64_t)g * 128, 128, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      memcpy(ref.data() + g * 128 * 512, data.data(), data.size());
   }
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Defragment(h, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   std::vector<uint8_t> zeros(128 * 512, 0);
   // The even stretches, 8 of 16, become zeros that the shrink can drop.
   for (int g = 0; g < 16; g += 2) {
      ASSERT_EQ(DiskLib_WriteSectors(h, (uint64_t)g * 128, 128, zeros.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      memcpy(ref.data() + g * 128 * 512, zeros.data(), zeros.size());
   }
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0), DISKLIBERR_SUCCESS)
         << log.Text();
   }
   std::vector<uint8_t> got(CAP * 512);
   // The handle stayed open while its file was replaced twice, so this read shows that it follows
   // the new file; the read after the close shows that the file also opens afresh.
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == ref);
   DiskLib_Close(h);
   EXPECT_TRUE(ReadAll(disk) == ref);
   /* Nothing but the disk itself is left in the directory. */
   EXPECT_EQ(Files(), std::vector<std::string>{"m.pqdk"});
}

TEST_F(DiskLibChainOpsTest, DefragmentShrinkAndTheSpaceForAClone)
{
   std::string disk = Create("d.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   uint64_t margin = (uint64_t)DiskLib_Options()->createSpaceSafetyMargin;
   DiskLibHandle *h = Open(disk);
   ASSERT_NE(h, nullptr);
   uint64_t empty = 0, bytes = 0;
   ASSERT_EQ(DiskLib_GetSpaceForClone(h, nullptr, &empty), DISKLIBERR_SUCCESS);
   EXPECT_GT(empty, margin * 512);
   DiskLibCreateParams flat = {};
   flat.kind = DISKLIB_KIND_MONOLITHIC_FLAT;
   // For a flat copy the answer is the bare capacity, 2048 * 512 = 1048576 bytes, without the
   // margin.
   ASSERT_EQ(DiskLib_GetSpaceForClone(h, &flat, &bytes), DISKLIBERR_SUCCESS);
   EXPECT_EQ(bytes, CAP * 512);
   EXPECT_EQ(DiskLib_GetSpaceForClone(h, nullptr, nullptr), DISKLIBERR_FAILED);

   /* Grains written from the end backwards. */
   std::vector<uint8_t> ref(CAP * 512, 0);
   for (int g = 15; g >= 0; g--) {
      std::vector<uint8_t> data = Pattern(128, (uint8_t)g);
      ASSERT_EQ(DiskLib_WriteSectors(h, (uint64_t)g * 128, 128, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      memcpy(ref.data() + g * 128 * 512, data.data(), data.size());
   }
   ASSERT_EQ(DiskLib_GetSpaceForClone(h, nullptr, &bytes), DISKLIBERR_SUCCESS);
   // The 16 stretches are now filled, which adds 16 * 65536 = 1048576 bytes to the figure for the
   // empty disk.
   EXPECT_EQ(bytes, empty + 16 * 128 * 512);
   uint32_t fragmented = 0;
   ASSERT_EQ(DiskLib_GetFragmentation(h, &fragmented), DISKLIBERR_SUCCESS);
   EXPECT_GT(fragmented, 0u);

   std::vector<std::pair<uint64_t, uint64_t>> seen;
   auto progress = [](void *d, uint64_t done, uint64_t total) {
      static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(d)->push_back({done, total});
      return true;
   };
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Defragment(h, progress, &seen), DISKLIBERR_SUCCESS) << log.Text();
   }
   ASSERT_FALSE(seen.empty());
   // The last report must reach its own total, or a caller's progress display would stop short.
   EXPECT_EQ(seen.back().first, seen.back().second);
   for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_LE(seen[i - 1].first, seen[i].first);
   }
   // Starts at 100 because 0 would pass the comparison below even if the call set nothing.
   uint32_t fragmentation = 100;
   ASSERT_EQ(DiskLib_GetFragmentation(h, &fragmentation), DISKLIBERR_SUCCESS);
   EXPECT_LT(fragmentation, fragmented);
   std::vector<uint8_t> got(CAP * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == ref);

   /* Half the grains zeroed: a shrink gives their room back. */
   std::vector<uint8_t> zeros(128 * 512, 0);
   for (int g = 1; g < 16; g += 2) {
      ASSERT_EQ(DiskLib_WriteSectors(h, (uint64_t)g * 128, 128, zeros.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      memcpy(ref.data() + g * 128 * 512, zeros.data(), zeros.size());
   }
   struct stat before, after;
   std::string first = DiskLibDerivedName(disk, 0, "s");
   ASSERT_EQ(stat(first.c_str(), &before), 0);
   ASSERT_EQ(DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0), DISKLIBERR_SUCCESS);
   ASSERT_EQ(stat(first.c_str(), &after), 0);
   // The first extent file must lose at least three zeroed grains, 3 * 65536 = 196608 bytes. It is
   // a lower bound, not an exact size.
   EXPECT_LE(after.st_size + 3 * 128 * 512, before.st_size);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == ref);

   /* An asynchronous shrink reports to its function. */
   struct Done {
      int calls = 0;
      DiskLibError result = DISKLIBERR_PENDING;
   } done;
   auto record = [](void *d, DiskLibError r) {
      static_cast<Done *>(d)->calls++;
      static_cast<Done *>(d)->result = r;
   };
   // The completion has run once by the time the call returns pending. The disk was shrunk just
   // before, so a shrink with little or nothing left to drop must succeed too.
   EXPECT_EQ(DiskLib_Shrink(h, nullptr, nullptr, record, &done, 1), DISKLIBERR_PENDING);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   EXPECT_TRUE(ReadAll(disk) == ref);

   /* A flat disk has nothing to defragment; a read-only one is refused. */
   std::string flatDisk = Create("f.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
   h = Open(flatDisk);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_Defragment(h, nullptr, nullptr), DISKLIBERR_NOT_SUPPORTED);
   DiskLib_Close(h);
   h = Open(disk, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_ErrorKind(DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0)),
             DISKLIBERR_READ_ONLY);
   DiskLib_Close(h);
   EXPECT_EQ(DiskLib_Defragment(nullptr, nullptr, nullptr), DISKLIBERR_FAILED);
}

TEST_F(DiskLibChainOpsTest, ARenameThatFailsHalfWayPutsFilesAndDescriptorBack)
{
   std::string path = Create("h.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   std::vector<uint8_t> data = Pattern(CAP, 4);
   Write(path, 0, data);
   // Compared byte for byte after the failed rename: new names left in the descriptor would cut
   // the disk off from its extents.
   std::string descriptor = TestSupport_ReadFile(path);
   std::vector<std::string> before = Files();
   // One descriptor and three extents, so a move can fail with one extent already moved and
   // another still to come.
   ASSERT_EQ(before.size(), 4u);
   /* The second extent file goes missing: its move fails after the first one's. */
   std::string second = DiskLibDerivedName(path, 1, "s");
   std::string kept = root_.path("kept-aside");
   ASSERT_EQ(rename(second.c_str(), kept.c_str()), 0);
   {
      LogCapture log;
      DiskLibError err = DiskLib_Rename(path.c_str(), root_.path("n.pqdk").c_str(), nullptr);
      EXPECT_FALSE(DiskLib_IsSuccess(err));
      EXPECT_NE(log.Text().find("failed"), std::string::npos);   /* the move, not the open */
      // The undoing must not have failed either, and the log has to name the missing file so that
      // the cause can be found.
      EXPECT_EQ(log.Text().find("was not restored"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find("h-s002.pqdk"), std::string::npos) << log.Text();
   }
   EXPECT_EQ(TestSupport_ReadFile(path), descriptor);
   // The file goes back before the listings are compared; equal listings then show that the first
   // extent has its old name again and that nothing named after n.pqdk is left.
   ASSERT_EQ(rename(kept.c_str(), second.c_str()), 0);
   EXPECT_EQ(Files(), before);
   EXPECT_TRUE(ReadAll(path) == data);
}

TEST_F(DiskLibChainOpsTest, ACombineHandsTheDisksTrackerToTheReceivingLink)
{
   /* The base has a tracker of its own, or none; the child tracks its writes. */
   struct Case {
      bool baseTracked;
   } cases[] = {{true}, {false}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "ct" + std::to_string(n++);
      SCOPED_TRACE(stem);
      // The params hold just a pointer to the path, so the string itself is kept in the fixture's
      // paths_.
      paths_.push_back(root_.path(stem + "base.pqdk"));
      DiskLibCreateParams p = {};
      p.adapter = 1;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      // Two ways to a tracked child: the base creates a tracker and the child inherits it, or the
      // base stays without one and the child creates its own.
      p.trackingMode = c.baseTracked ? DISKLIB_TRACKING_CREATE : DISKLIB_TRACKING_UNCHANGED;
      p.path = paths_.back().c_str();
      p.capacity = CAP;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::string base = p.path;
      DiskLibHandle *bh = Open(base);
      ASSERT_NE(bh, nullptr);
      paths_.push_back(root_.path(stem + "child.pqdk"));
      DiskLibCreateParams cp = {};
      cp.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      cp.trackingMode = c.baseTracked ? DISKLIB_TRACKING_INHERIT : DISKLIB_TRACKING_CREATE;
      cp.path = paths_.back().c_str();
      ASSERT_EQ(DiskLib_CreateChild(bh, &cp), DISKLIBERR_SUCCESS);
      DiskLib_Close(bh);
      std::string child = cp.path;

      DiskLibHandle *h = Open(child, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_PARENTS_SAME_ACCESS);
      ASSERT_NE(h, nullptr);
      ASSERT_NE(DiskLib_TrackerOf(h), nullptr);
      std::vector<uint8_t> data = Pattern(256, 5);
      ASSERT_EQ(DiskLib_WriteSectors(h, 512, 256, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      std::string id = ChangeTracker_Identifier(DiskLib_TrackerOf(h));
      ASSERT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), DISKLIBERR_SUCCESS);
      // Read after the combine and before the close, so the tracker found on the base may show the
      // same epoch or a later one, but not an earlier one.
      uint32_t epoch = ChangeTracker_NextEpoch(DiskLib_TrackerOf(h));
      DiskLib_Close(h);

      /* The base now names a tracking file that is a clean copy of the child's. */
      DiskLibHandle *after = Open(base, 0);
      ASSERT_NE(after, nullptr);
      ChangeTracker *t = DiskLib_TrackerOf(after);
      ASSERT_NE(t, nullptr);
      // The file must be named after the base's path, not the child's. The name comes as a heap
      // string that the caller frees.
      char *expected = ChangeTracker_FileName(base.c_str());
      EXPECT_EQ(std::string(ChangeTracker_Path(t)), expected);
      free(expected);
      EXPECT_EQ(std::string(ChangeTracker_Identifier(t)), id);
      EXPECT_GE(ChangeTracker_NextEpoch(t), epoch);
      EXPECT_FALSE(ChangeTracker_NeedsReset(t));
      DiskLib_Close(after);
      std::vector<uint8_t> got = ReadAll(base);
      EXPECT_EQ(memcmp(got.data() + 512 * 512, data.data(), data.size()), 0);
   }
}

TEST_F(DiskLibChainOpsTest, OlderFormatDisksRenameTheirNumberedFilesAndDescriptionsOnlyThemselves)
{
   /* Kind 4: every numbered file moves; the headers stay as they are. */
   DiskLibCreateParams p = Params("old.pqdk", DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 4192256 + 1024,
                                  1);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> data = Pattern(64, 8);
   // 64 sectors, 32 on either side of sector 4192256; the disk reaches 1024 sectors beyond that
   // point.
   Write(p.path, 4192256 - 32, data);
   // Read before the move, to show later that the second file's bytes were not rewritten.
   std::string second = TestSupport_ReadFile(root_.path("old-2.pqdk"));
   /* A taken name for the second file: refused before anything moves. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("new-2.pqdk"), "x"));
   EXPECT_EQ(DiskLib_Rename(p.path, root_.path("new.pqdk").c_str(), nullptr), DISKLIBERR_EXISTS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"new-2.pqdk", "old-2.pqdk", "old.pqdk"}));
   ASSERT_EQ(unlink(root_.path("new-2.pqdk").c_str()), 0);
   ASSERT_EQ(DiskLib_Rename(p.path, root_.path("new.pqdk").c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"new-2.pqdk", "new.pqdk"}));
   EXPECT_TRUE(TestSupport_ReadFile(root_.path("new-2.pqdk")) == second);
   DiskLibHandle *h = Open(root_.path("new.pqdk"), DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> got(data.size());
   ASSERT_EQ(DiskLib_ReadSectors(h, 4192256 - 32, 64, got.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == data);
   DiskLib_Close(h);

   /* A line-based description: it moves alone, its data file stays where it is. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("part.dat"), std::string(160 * 512, '\x5A')));
   // 10 cylinders * 1 head * 16 sectors = 160, which is also SIZE and the length of the data file.
   // part.dat is named without a directory, so the description must stay in the same directory to
   // find it, as it does in this rename.
   std::string text = "DRIVETYPE scsi\nCYLINDERS 10\nHEADS 1\nSECTORS 16\nSIZE 160\n"
                      "HWVERSION 3\n\nRDWR part.dat 0 160\n";
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("plain.dsk"), text));
   ASSERT_EQ(DiskLib_Rename(root_.path("plain.dsk").c_str(), root_.path("moved.dsk").c_str(),
                            nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_FALSE(File_PathExists(root_.path("plain.dsk").c_str()));
   EXPECT_EQ(TestSupport_ReadFile(root_.path("moved.dsk")), text);
   EXPECT_TRUE(File_PathExists(root_.path("part.dat").c_str()));
   h = Open(root_.path("moved.dsk"), DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   got.assign(512, 0);
   // The last of the 160 sectors. The buffer is zeroed first, so 0x5A can come from nowhere but
   // part.dat.
   ASSERT_EQ(DiskLib_ReadSectors(h, 159, 1, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(got, std::vector<uint8_t>(512, 0x5A));
   DiskLib_Close(h);
}
