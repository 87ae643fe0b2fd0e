/*
 * snapshotDiskTree_test.cpp --
 *
 *    Tests of the disk tree over real disk descriptors: the chain shape
 *    and owners, the disks that may go with a snapshot (deletable marks,
 *    private parents), a moved parent found again only when its content
 *    fits, sentinels ending a chain, two snapshots naming one disk, and
 *    the missing-file check with the repair of a moved file's path.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "snapshot/snapshotTestDisks.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Copies the list into a vector so that one comparison checks content, order and length, with a
// null list giving an empty vector. The nodes are left alone, so the caller must still pass the
// list to SnapshotStringList_Free afterwards.
std::vector<std::string>
Strings(const SnapshotStringList *list)
{
   std::vector<std::string> v;
   for (; list != nullptr; list = list->next) {
      v.push_back(list->str);
   }
   return v;
}

// Lays out a small VM on real files: base (content id 1), s1 (id 2, over 1) and cur (id 3, over
// 2). Snapshot 1 names s1 and the configuration names cur. A test changes the VM by rewriting
// these files and calling Build again, since info_ and tree_ hold what the last Build read.
class SnapshotDiskTreeTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      // A disk names its parent twice, by file name and by the content id the parent must have.
      // The base has neither: a null name and the id 0xFFFFFFFF.
      WriteDisk("base", 1, 0xFFFFFFFF, nullptr);
      WriteDisk("s1", 2, 1, "base.pqdk");
      WriteDisk("cur", 3, 2, "s1.pqdk");
      // The missing-file check looks for this file as well as for the disks, so it has to exist
      // before a test can expect a result of 0.
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm-Snapshot1.pqsn"), "snapshot"));
      WriteVM("cur.pqdk", "s1.pqdk");
   }
   void TearDown() override
   {
      SnapshotConfigInfoFree(info_);
      SnapshotDiskTree_Free(tree_);
      DiskLib_Exit();
   }
   // Takes the name without its extension but the parent with it. Writing an existing name again
   // replaces that disk, which is how the tests reshape the chain. The extra text goes into the
   // descriptor as given, so it needs its own line end.
   void WriteDisk(const std::string &name, uint32_t cid, uint32_t parentCid, const char *parent,
                  const std::string &extra = "", const std::string &dir = "")
   {
      SnapshotTest_WriteFlatDisk(dir.empty() ? root_.path(".") : dir, name, cid, parentCid, parent,
                                 extra);
   }
   // Writes the configuration and the snapshot database together, so lines added through dbExtra
   // by an earlier call are gone after the next one. An ASSERT that fails in here leaves just this
   // helper, while the test itself runs on with the failure recorded.
   void WriteVM(const std::string &current, const std::string &snapDisk, const std::string &dbExtra = "")
   {
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), "config.version = \"8\"\n"
                                               "scsi0.present = \"TRUE\"\n"
                                               "scsi0:0.present = \"TRUE\"\n"
                                               "scsi0:0.fileName = \"" + current + "\"\n"));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.pqsd"),
                                        "snapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
                                        "snapshot.current = \"1\"\n"
                                        "snapshot0.uid = \"1\"\n"
                                        "snapshot0.filename = \"vm-Snapshot1.pqsn\"\n"
                                        "snapshot0.numDisks = \"1\"\n"
                                        "snapshot0.disk0.node = \"scsi0:0\"\n"
                                        "snapshot0.disk0.fileName = \"" + snapDisk + "\"\n" + dbExtra));
   }
   std::string Cfg() const { return root_.path("vm.qor"); }
   std::string P(const char *name) const { return root_.path(name); }
   // Reads everything from disk again, so files must be written before the call. The old info_ and
   // tree_ are freed first, and any node or snapshot pointer taken from them is dead afterwards.
   SnapshotError Build(SnapshotDiskTreeOptions opts = kSnapshotDiskTreeDefault)
   {
      SnapshotConfigInfoFree(info_);
      SnapshotDiskTree_Free(tree_);
      // Cleared so that a build that fails shows as a null tree_ and TearDown does not free the
      // old tree a second time.
      tree_ = nullptr;
      EXPECT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READ, &info_), 0u);
      return SnapshotDiskTree_Build(info_, &opts, &tree_);
   }
   /* "path(owner uid, deletable)" in pre-order, children in brackets. */
   std::string Shape(const SnapshotDiskNode *n)
   {
      // Walks siblings in the loop and children by recursion. A "!" after the owner means not
      // deletable, and a disk without an owner prints its bare name. Callers pass
      // tree_->firstChild, as the top node is not a disk of the chain; several disks without a
      // parent would print side by side, parted by a space.
      std::string s;
      for (; n != nullptr; n = n->nextSibling) {
         std::string name = n->path;
         name = name.substr(name.rfind('/') + 1);
         // The current state is recognised by its address, so the tree must come from the info_
         // held now.
         s += name + (n->owner == nullptr ? "" : n->owner == info_->currentState ? "@cur" : "@" + std::to_string(n->owner->uid));
         s += n->deletable ? "" : "!";
         if (n->firstChild != nullptr) {
            s += "[" + Shape(n->firstChild) + "]";
         }
         s += n->nextSibling != nullptr ? " " : "";
      }
      return s;
   }
   SnapshotTreeNode *Snap1() { return SnapshotTree_FindByUID(info_->root, 1); }
   TempRoot root_;
   SnapshotConfigInfo *info_ = nullptr;
   SnapshotDiskNode *tree_ = nullptr;
};

TEST_F(SnapshotDiskTreeTest, ChainsHangUnderTheirParentsAndOnlyPrivateChildDisksAreCollected)
{
   ASSERT_EQ(Build(), 0u);
   EXPECT_EQ(Shape(tree_->firstChild), "base.pqdk[s1.pqdk@1[cur.pqdk@cur]]");
   EXPECT_EQ(SnapshotDiskTree_Find(tree_, P("s1.pqdk").c_str())->owner, Snap1());

   /* s1 has a child and the base is never listed; cur goes, its owned parent stays. */
   SnapshotStringList *files = SnapshotCollectDiskFiles(info_, Snap1(), true);
   EXPECT_EQ(Strings(files), std::vector<std::string>{});
   SnapshotStringList_Free(files);
   files = SnapshotCollectDiskFiles(info_, info_->currentState, true);
   EXPECT_EQ(Strings(files), std::vector<std::string>{P("cur.pqdk")});
   SnapshotStringList_Free(files);

   /* A private middle link goes with a walk up, not without one. */
   WriteDisk("mid", 4, 2, "s1.pqdk");
   WriteDisk("cur", 3, 4, "mid.pqdk");
   ASSERT_EQ(Build(), 0u);
   EXPECT_EQ(Shape(tree_->firstChild), "base.pqdk[s1.pqdk@1[mid.pqdk[cur.pqdk@cur]]]");
   files = SnapshotCollectDiskFiles(info_, info_->currentState, true);
   // Parents come before children in the result. The extra parentheses keep the comma inside the
   // braces from splitting the macro's arguments.
   EXPECT_EQ(Strings(files), (std::vector<std::string>{P("mid.pqdk"), P("cur.pqdk")}));
   SnapshotStringList_Free(files);
   files = SnapshotCollectDiskFiles(info_, info_->currentState, false);
   EXPECT_EQ(Strings(files), std::vector<std::string>{P("cur.pqdk")});
   SnapshotStringList_Free(files);

   /* A disk marked not deletable keeps itself and its parents. */
   WriteDisk("cur", 3, 4, "mid.pqdk", "ddb.deletable = \"false\"\n");
   ASSERT_EQ(Build(), 0u);
   // Only cur carries the setting. The call carries it upwards, which is why mid, s1 and base
   // print "!" too.
   SnapshotPropagateDeletable(tree_);
   EXPECT_EQ(Shape(tree_->firstChild), "base.pqdk![s1.pqdk@1![mid.pqdk![cur.pqdk@cur!]]]");
   files = SnapshotCollectDiskFiles(info_, info_->currentState, true);
   EXPECT_EQ(Strings(files), std::vector<std::string>{});
   SnapshotStringList_Free(files);

   // A value that is neither true nor false must fail the build instead of falling back to a
   // default. Just the kind is compared, because the code part belongs to the disk library.
   WriteDisk("cur", 3, 4, "mid.pqdk", "ddb.deletable = \"maybe\"\n");
   EXPECT_EQ(SnapshotErrorKind(Build()), (uint32_t)SNAPSHOT_DISKLIB);
   EXPECT_EQ(tree_, nullptr);
}

TEST_F(SnapshotDiskTreeTest, AMovedParentIsFoundAgainOnlyWhenItsContentFits)
{
   /* cur names its parent in a directory that is gone; s1 lies in the VM directory. */
   WriteDisk("cur", 3, 2, "/nowhere/old/s1.pqdk");
   // The parent id 2 in cur equals the id of s1, so the s1.pqdk beside it is accepted in place of
   // the lost path.
   ASSERT_EQ(Build(), 0u);
   EXPECT_EQ(Shape(tree_->firstChild), "base.pqdk[s1.pqdk@1[cur.pqdk@cur]]");
   // Building also writes: the hint in cur's descriptor now holds the bare name that was found.
   EXPECT_NE(TestSupport_ReadFile(P("cur.pqdk")).find("parentFileNameHint=\"s1.pqdk\""),
             std::string::npos)
      << TestSupport_ReadFile(P("cur.pqdk"));

   /* A disk of that name made over other content is not taken. */
   WriteDisk("cur", 3, 77, "/nowhere/old/s1.pqdk");
   SnapshotMissingFile missing = {};
   SnapshotDiskTreeOptions opts = kSnapshotDiskTreeDefault;
   opts.missing = &missing;
   EXPECT_EQ(Build(opts), SnapshotMakeError(SNAPSHOT_NOTFOUND));
   EXPECT_STREQ(missing.path, "/nowhere/old/s1.pqdk");
   // The struct is on the stack, so just its path is released here and Snapshot_FreeMissingFile is
   // not used.
   free(missing.path);
   // A refused candidate must leave the child's descriptor as it was.
   EXPECT_NE(TestSupport_ReadFile(P("cur.pqdk")).find("/nowhere/old/s1.pqdk"), std::string::npos);
   opts.missing = nullptr;
   opts.continueOnMissing = true;
   ASSERT_EQ(Build(opts), 0u);
   // cur, with its parent not found, becomes a top-level disk next to base instead of stopping the
   // build.
   EXPECT_EQ(Shape(tree_->firstChild), "cur.pqdk@cur base.pqdk[s1.pqdk@1]");
}

TEST_F(SnapshotDiskTreeTest, SentinelsEndChainsAndTwoSnapshotsMayNotShareADisk)
{
   // The walk up from cur ends at s1, so base does not appear in the tree at all.
   WriteVM("cur.pqdk", "s1.pqdk", "numSentinels = \"1\"\nsentinel0 = \"s1.pqdk\"\n");
   ASSERT_EQ(Build(), 0u);
   EXPECT_EQ(Shape(tree_->firstChild), "s1.pqdk@1[cur.pqdk@cur]");
   SnapshotStringList *files = SnapshotCollectDiskFiles(info_, Snap1(), true);
   EXPECT_EQ(Strings(files), std::vector<std::string>{});
   SnapshotStringList_Free(files);

   // The current state and snapshot 1 now both name cur.pqdk. This also drops the sentinel lines.
   WriteVM("cur.pqdk", "cur.pqdk");
   SnapshotMissingFile *missing = nullptr;
   EXPECT_EQ(Snapshot_CheckMissingFiles(Cfg().c_str(), nullptr, nullptr, false, &missing),
             SnapshotMakeError(SNAPSHOT_DUPLICATEDISK));
   ASSERT_NE(missing, nullptr);
   EXPECT_EQ(missing->kind, 0);
   EXPECT_EQ(std::string(missing->path), P("cur.pqdk"));
   Snapshot_FreeMissingFile(missing);
}

TEST_F(SnapshotDiskTreeTest, MissingFilesAreNamedAndAMovedDiskIsRepointed)
{
   SnapshotMissingFile *missing = nullptr;
   EXPECT_EQ(Snapshot_CheckMissingFiles(Cfg().c_str(), nullptr, nullptr, false, &missing), 0u);
   EXPECT_EQ(missing, nullptr);

   // The expected path takes two forms: a file that is named but gone is reported as it was
   // written, while a lost flat file is reported by the full path of the descriptor that needs it.
   struct Case {
      const char *remove;
      int kind;
      std::string path;
   } cases[] = {
      {"vm-Snapshot1.pqsn", 1, "vm-Snapshot1.pqsn"},
      {"base.pqdk", 0, "base.pqdk"},   /* the parent s1 names */
      {"s1-flat.pqdk", 0, P("s1.pqdk")},
   };
   for (const Case &c : cases) {
      ASSERT_EQ(rename(P(c.remove).c_str(), P("away").c_str()), 0);
      SnapshotError err = Snapshot_CheckMissingFiles(Cfg().c_str(), nullptr, nullptr, false, &missing);
      EXPECT_NE(err, 0u) << c.remove;
      // Another kind of error is accepted as well; the details are compared just for NOTFOUND.
      if (SnapshotErrorKind(err) == SNAPSHOT_NOTFOUND) {
         ASSERT_NE(missing, nullptr) << c.remove;
         EXPECT_EQ(missing->kind, c.kind);
         EXPECT_EQ(std::string(missing->path), c.path);
      }
      Snapshot_FreeMissingFile(missing);
      missing = nullptr;
      // Put back so that the next case starts from a complete VM with a single file gone.
      ASSERT_EQ(rename(P("away").c_str(), P(c.remove).c_str()), 0);
   }

   /* The current disk moved to another directory. */
   ASSERT_EQ(mkdir(P("moved").c_str(), 0700), 0);
   // The moved disk names s1 by its full path because s1 stays behind in the VM directory.
   WriteDisk("cur", 3, 2, P("s1.pqdk").c_str(), "", P("moved"));
   ASSERT_EQ(unlink(P("cur.pqdk").c_str()), 0);
   EXPECT_EQ(Snapshot_CheckMissingFiles(Cfg().c_str(), nullptr, nullptr, false, &missing),
             SnapshotMakeError(SNAPSHOT_NOTFOUND));
   ASSERT_NE(missing, nullptr);
   EXPECT_EQ(missing->kind, 0);
   EXPECT_STREQ(missing->path, "cur.pqdk");

   std::string cfgBefore = TestSupport_ReadFile(Cfg());
   // A relative path is refused before anything is written, and the same missing record is used
   // again for the full path below, so it is freed after the second call.
   EXPECT_EQ(Snapshot_UpdateFilePath(Cfg().c_str(), nullptr, nullptr, missing, "moved/cur.pqdk"),
             SnapshotMakeError(SNAPSHOT_NOTPATH));
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), cfgBefore);
   EXPECT_EQ(Snapshot_UpdateFilePath(Cfg().c_str(), nullptr, nullptr, missing,
                                     P("moved/cur.pqdk").c_str()),
             0u);
   Snapshot_FreeMissingFile(missing);
   missing = nullptr;
   EXPECT_EQ(Snapshot_CheckMissingFiles(Cfg().c_str(), nullptr, nullptr, false, &missing), 0u);
   EXPECT_EQ(missing, nullptr);
   ASSERT_EQ(Build(), 0u);
   EXPECT_EQ(Shape(tree_->firstChild), "base.pqdk[s1.pqdk@1[cur.pqdk@cur]]");
   // Shape prints just the last part of a path and cannot tell the old place from the new one, so
   // the full path is checked here.
   EXPECT_EQ(std::string(tree_->firstChild->firstChild->firstChild->path), P("moved/cur.pqdk"));
}

} // namespace
