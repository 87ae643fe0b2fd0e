/*
 * diskLibMigrate_test.cpp --
 *
 *    Tests of migration: a disk copied into another kind and committed
 *    reads as before under its own path in the new kind with no other
 *    file left; an abort leaves the source alone; a source that may not
 *    be deleted keeps its place and loses the copy; a child becomes a new
 *    child of its parent; re-encryption picks the kind and the commit
 *    opens both disks with the copied key caches.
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
#include "keyLocator/keySafeUserRing.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "file/file.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// In sectors of 512 bytes, so each test disk holds 1 MiB; the small extents of SetUp spread that
// over several files where the kind is split.
constexpr uint64_t CAP = 2048;

// A test makes its source with Make, migrates it, and hands the path and the expected bytes to
// Check. Both helpers open the disk by path and close it again, so what is compared comes from the
// files a migration left and not from a handle kept open across it.
class DiskLibMigrateTest : public DiskOpTest {
protected:
   void SetUp() override
   {
      // The base fixture is prepared first and the smaller extents are laid over it. With them a
      // split flat copy of CAP sectors takes three extent files, which the list in the first test
      // relies on.
      DiskOpTest::SetUp();
      UseSmallExtents();
   }

   /* A disk of the kind holding a pattern; the pattern in *data. */
   std::string Make(const std::string &name, uint32_t kind, std::vector<uint8_t> *data)
   {
      DiskLibCreateParams p = Params(name, kind);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      data->resize(CAP * 512);
      // Byte i is i * 17 + kind cut to 8 bits: for a kind k the first bytes are k, k + 17 and k +
      // 34. Adding the kind gives disks of different kinds different contents.
      for (size_t i = 0; i < data->size(); i++) {
         (*data)[i] = (uint8_t)(i * 17 + kind);
      }
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(p.path, 0, nullptr, &h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_WriteSectors(h, 0, CAP, data->data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      // Closed before the path goes back, so the migration does not meet a handle still open on
      // its source.
      DiskLib_Close(h);
      return p.path;
   }

   // Returns void because the ASSERT macros leave a function with a plain return. A failed one
   // ends this helper only; the calling test goes on.
   void Check(const std::string &path, const std::vector<uint8_t> &data, uint32_t kind)
   {
      DiskLibHandle *h = nullptr;
      // Parents are followed so that a child reads as the whole disk, its own sectors over its
      // parent's. No key ring is passed, so this helper serves unencrypted disks.
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> got(CAP * 512);
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == data);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      // Link 0 is the opened disk itself, ahead of its parents, so a child is judged by its own
      // kind and not by that of its base.
      EXPECT_EQ(info->links[0]->kind, kind);
      DiskChain_Ops.FreeInfo(info);
      DiskLib_Close(h);
   }
};

}  // namespace

// The lists in after are complete: a flat source's data file must be gone too, and the extents of
// a split copy must end up with names built from the source's stem, not from the temporary path.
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
      // The cases share one directory, so each gets its own stem, m0 and then m1, by which its
      // files are picked out below.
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
      // The copy opens under its own path before the commit, which shows that the start finished
      // and closed it.
      Check(m->newPath, data, c.to);
      // The commit frees the record, so newPath must not be read after this.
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

// One source goes through an abort, a refused commit and, by way of a child, a refused start.
// After each the directory must list just the files it had before.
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
   // Stored with the disk, so the commit still finds it when it looks at the source after this
   // handle is closed.
   DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "deletable", "false", false);
   DiskLib_Close(h);
   ASSERT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &m),
             DISKLIBERR_SUCCESS);
   // The refusal comes back as an error, yet the copy and the record are already dealt with:
   // nothing is left to abort.
   EXPECT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_NOT_DELETABLE);
   EXPECT_EQ(Files(), before);
   Check(path, data, DISKLIB_KIND_MONOLITHIC_FLAT);

   /* A child into a kind that cannot be a child: refused, and nothing is written. */
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   DiskLibCreateParams c = Params("achild.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_CreateChild(h, &c), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   std::vector<std::string> withChild = Files();
   // The variable still holds the address of the record that the refused commit freed. Clearing it
   // lets the check below show that a failed start hands out no record.
   m = nullptr;
   DiskLibCreateParams flat = Params("ignored.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_EQ(DiskLib_Migrate(c.path, nullptr, &flat, nullptr, nullptr, &m), DISKLIBERR_FAILED);
   EXPECT_EQ(m, nullptr);
   EXPECT_EQ(Files(), withChild);
   EXPECT_EQ(DiskLib_MigrateCommit(nullptr), DISKLIBERR_FAILED);
}

TEST_F(DiskLibMigrateTest, AChildBecomesANewChildOfItsParentHoldingItsOwnSectors)
{
   std::vector<uint8_t> data;
   std::string base = Make("b.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, &data);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   DiskLibCreateParams c = Params("bchild.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_CreateChild(h, &c), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   ASSERT_EQ(DiskLib_Open(c.path, DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), DISKLIBERR_SUCCESS);
   // 300 sectors from 1000 on cover 1000 to 1299; the remaining sectors of the disk are left to
   // the parent.
   std::vector<uint8_t> own(300 * 512, 0xA5);
   ASSERT_EQ(DiskLib_WriteSectors(h, 1000, 300, own.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "mark", "kept", false),
             DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   // The expected contents are the base's pattern with the child's 153600 bytes laid over it from
   // byte 512000 on.
   memcpy(data.data() + 1000 * 512, own.data(), own.size());
   // The base keeps its sectors in this separate file. Its bytes are compared again at the end,
   // since neither phase may write to the parent.
   std::string baseBytes = TestSupport_ReadFile(root_.path("b-flat.pqdk"));

   DiskLibCreateParams p = Params("ignored.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   DiskLibMigration *m = nullptr;
   ASSERT_EQ(DiskLib_Migrate(c.path, nullptr, &p, nullptr, nullptr, &m), DISKLIBERR_SUCCESS);
   Check(m->newPath, data, DISKLIB_KIND_SPLIT_SPARSE);
   ASSERT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_SUCCESS);
   Check(c.path, data, DISKLIB_KIND_SPLIT_SPARSE);
   ASSERT_EQ(DiskLib_Open(c.path, DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), DISKLIBERR_SUCCESS);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   // The child and its base: a copy merged with its parent would show a single link. The size
   // limit that follows is 524288 bytes; the child's own 153600 bytes fit under it with room for
   // whole grains and tables, while a full copy needs 1048576.
   EXPECT_EQ(info->linkCount, 2u);
   /* Only the child's own grains were copied: the untouched ones still come from the parent. */
   EXPECT_LT(info->links[0]->totalBytes, CAP * 512 / 2);
   DiskChain_Ops.FreeInfo(info);
   char *mark = nullptr;
   // An entry set on the old child must have come along into the new one.
   ASSERT_EQ(DiskChain_Ops.GetMetadata(DiskLib_ChainOf(h), "mark", &mark, false),
             DISKLIBERR_SUCCESS);
   EXPECT_STREQ(mark, "kept");
   free(mark);
   DiskLib_Close(h);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("b-flat.pqdk")), baseBytes);
}

TEST_F(DiskLibMigrateTest, ReencryptionChoosesTheKindAndTheCommitUsesTheKeyCopies)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "a long pass phrase", "AES-128"), 0);
   struct Case {
      uint32_t from;
      bool child;
      int target;   /* 0 none */
      uint32_t expected;
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_FLAT, false, 0, DISKLIB_KIND_MONOLITHIC_FLAT},
      {DISKLIB_KIND_SPLIT_FLAT, false, 0, DISKLIB_KIND_SPLIT_FLAT},
      {DISKLIB_KIND_SPLIT_SPARSE, false, 0, DISKLIB_KIND_SPLIT_SPARSE},
      {DISKLIB_KIND_MONOLITHIC_FLAT, false, DISKLIB_KIND_STREAM_OPTIMIZED,
       DISKLIB_KIND_MONOLITHIC_SPARSE},
      /* A monolithic child is never preallocated. */
      {DISKLIB_KIND_MONOLITHIC_SPARSE, true, DISKLIB_KIND_MONOLITHIC_FLAT,
       DISKLIB_KIND_MONOLITHIC_SPARSE},
   };
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "r" + std::to_string(n++);
      SCOPED_TRACE(stem);
      std::vector<uint8_t> data;
      // In the child case this first disk is only the flat base, and from is the kind of the child
      // made on it below; path then moves on to the child.
      std::string path = Make(stem + ".pqdk", c.child ? DISKLIB_KIND_MONOLITHIC_FLAT : c.from,
                              &data);
      if (c.child) {
         DiskLibHandle *h = nullptr;
         ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
         DiskLibCreateParams cp = Params(stem + "c.pqdk", c.from);
         ASSERT_EQ(DiskLib_CreateChild(h, &cp), DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
         path = cp.path;
      }
      // No cipher is named, so the encrypted create takes the key cache's and writes it into this
      // record. A fresh record for each case keeps one from feeding the next.
      DiskLibOpParams op = {true, nullptr, ring, nullptr};
      DiskLibCreateParams target = {};
      target.kind = (uint32_t)c.target;
      DiskLibMigration *m = nullptr;
      LogCapture startLog;
      ASSERT_EQ(DiskLib_ReencryptStart(path.c_str(), nullptr, &op, c.target != 0 ? &target : nullptr,
                                       nullptr, nullptr, &m),
                DISKLIBERR_SUCCESS) << startLog.Text();
      ASSERT_NE(m, nullptr);
      // The operation had a key cache and the source was opened without one. The commit takes no
      // ring of its own, so these two fields are all it has for opening the disks.
      EXPECT_NE(m->newKeys, nullptr);
      EXPECT_EQ(m->sourceKeys, nullptr);
      ASSERT_EQ(DiskLib_ReencryptCommit(m), DISKLIBERR_SUCCESS);
      DiskLibHandle *h = nullptr;
      {
         // Opening without keys has to fail, or the copy would not be encrypted. The capture takes
         // the log lines of this expected failure.
         LogCapture log;
         EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(path.c_str(), 0, nullptr, &h)));
      }
      // Parents must be followed for the child case: nothing was written to that child, so its
      // data comes from the base.
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, ring, &h),
                DISKLIBERR_SUCCESS);
      std::vector<uint8_t> got(CAP * 512);
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == data);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->links[0]->kind, c.expected);
      DiskChain_Ops.FreeInfo(info);
      DiskLib_Close(h);
   }
   // The migrations worked on copies of the ring, so the original still belongs to the test.
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DiskLibMigrateTest, ALeftoverCopyIsReplacedAndAFailedStartLeavesNothing)
{
   std::vector<uint8_t> data;
   std::string path = Make("l.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, &data);
   DiskLibCreateParams p = Params("ignored.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   DiskLibMigration *m = nullptr;
   // Neither committed nor aborted, as when a process ends between the phases; its copy stays
   // behind as the leftover.
   ASSERT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &m),
             DISKLIBERR_SUCCESS);
   std::string leftover = m->newPath;
   DiskLibMigration *again = nullptr;
   ASSERT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &again),
             DISKLIBERR_SUCCESS);
   // The path is derived from the source's alone, so a second start meets the leftover and
   // replaces it.
   EXPECT_EQ(std::string(again->newPath), leftover);
   Check(again->newPath, data, DISKLIB_KIND_MONOLITHIC_SPARSE);
   DiskLib_MigrateAbort(again);
   // Freed by hand, because the abort above already deleted the files at this path. No keys were
   // passed, so the two paths and the record are all there is to free.
   free(m->sourcePath);
   free(m->newPath);
   free(m);
   std::vector<std::string> before = Files();
   // Returning false from the progress function stops the copying. The lambda captures nothing, so
   // it converts to a plain function pointer.
   auto cancel = [](void *, uint64_t, uint64_t) { return false; };
   EXPECT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, cancel, nullptr, &m),
             DISKLIBERR_CANCELLED);
   EXPECT_EQ(Files(), before);
   // With a margin this large the free space cannot suffice, so the start must fail and again
   // leave the directory as it was.
   DiskLib_Options()->createSpaceSafetyMargin = (int64_t)1 << 52;
   EXPECT_EQ(DiskLib_Migrate(path.c_str(), nullptr, &p, nullptr, nullptr, &m),
             DISKLIBERR_NO_SPACE);
   EXPECT_EQ(Files(), before);
}
