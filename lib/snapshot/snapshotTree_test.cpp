/*
 * snapshotTree_test.cpp --
 *
 *    Tests of the snapshot tree (node removal, the breadth-first walk,
 *    lookups, counts, string lists, recording references, the MRU prune,
 *    the copy handed to callers) and of SnapshotError texts and mappings.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "file/fileIO.h"
#include "testsupport/logCapture.h"

namespace {

// Adds a child and fills in the two fields the tests look at. New children go behind the existing
// ones, so the order of the calls is the sibling order the tests expect. The name is a heap copy,
// so the node never points at the caller's literal.
SnapshotTreeNode *
Child(SnapshotTreeNode *parent, uint32_t uid, const char *file = "f")
{
   SnapshotTreeNode *n = SnapshotTree_AddChild(parent);
   n->uid = uid;
   n->fileName = strdup(file);
   return n;
}

// Follows nextSibling only: the uids of one level, without descending. A null first gives an empty
// vector.
std::vector<uint32_t>
Uids(const SnapshotTreeNode *first)
{
   std::vector<uint32_t> uids;
   for (; first != nullptr; first = first->nextSibling) {
      uids.push_back(first->uid);
   }
   return uids;
}

// Owns a root and whatever hangs below it when the test ends. firstChild is read at destruction,
// so a test may remove or replace the first child; the chain is freed first because the root holds
// the pointer to it.
struct Tree {
   SnapshotTreeNode *root = SnapshotTree_AllocNode();
   ~Tree()
   {
      SnapshotTree_FreeChain(root->firstChild);
      SnapshotTree_FreeNode(root);
   }
};

TEST(SnapshotTree, RemovingANodePutsItsChildrenInItsPlace)
{
   Tree t;
   Child(t.root, 1);
   SnapshotTreeNode *two = Child(t.root, 2);
   Child(t.root, 3);
   Child(two, 21);
   Child(two, 22);
   // The children 21 and 22 take the slot of 2 between 1 and 3, rather than moving to either end.
   SnapshotTree_RemoveNode(two);
   EXPECT_EQ(Uids(t.root->firstChild), (std::vector<uint32_t>{1, 21, 22, 3}));
   // The order check above sees only sibling links, so the parent links of the moved children are
   // checked separately.
   for (SnapshotTreeNode *n = t.root->firstChild; n != nullptr; n = n->nextSibling) {
      EXPECT_EQ(n->parent, t.root);
   }
   // Node 1 is both a leaf and the first child: nothing takes its place, and the root's firstChild
   // has to move on to 21.
   SnapshotTree_RemoveNode(t.root->firstChild);
   EXPECT_EQ(Uids(t.root->firstChild), (std::vector<uint32_t>{21, 22, 3}));
}

// What Visit records and how it should behave. A removeUid or stopUid of 0 means never, since the
// nodes walked here have uids from 1 up.
struct Walk {
   std::vector<uint32_t> seen;
   uint32_t removeUid = 0;
   uint32_t stopUid = 0;
};

SnapshotError
Visit(SnapshotTreeNode *node, void *data)
{
   Walk *w = static_cast<Walk *>(data);
   // Taken before the removal below, so that nothing after SnapshotTree_RemoveNode has to touch
   // the node.
   uint32_t uid = node->uid;
   w->seen.push_back(uid);
   if (uid == w->removeUid) {
      SnapshotTree_RemoveNode(node);
   }
   // A nonzero answer ends the walk and becomes the result of SnapshotTree_ForEach.
   return uid == w->stopUid ? SnapshotMakeError(SNAPSHOT_INUSE) : 0;
}

TEST(SnapshotTree, ForEachWalksBreadthFirstAndSurvivesRemovals)
{
   // The tree is 1 (11 (111), 12) and 2 (21), so the levels are 1 2, then 11 12 21, then 111.
   // Stopping at 12 therefore leaves out 21 and 111, though 111 lies below the earlier visited 11.
   struct Case {
      uint32_t removeUid, stopUid;
      std::vector<uint32_t> seen;
      SnapshotError result;
   } cases[] = {
      {0, 0, {1, 2, 11, 12, 21, 111}, 0},
      {1, 0, {1, 2, 11, 12, 21, 111}, 0},   /* 1's children were queued already */
      {11, 0, {1, 2, 11, 12, 21, 111}, 0},
      {0, 12, {1, 2, 11, 12}, SnapshotMakeError(SNAPSHOT_INUSE)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.removeUid);
      // Each case builds its own tree, because the visitor may remove nodes from it.
      Tree t;
      SnapshotTreeNode *one = Child(t.root, 1);
      SnapshotTreeNode *two = Child(t.root, 2);
      SnapshotTreeNode *eleven = Child(one, 11);
      Child(one, 12);
      Child(two, 21);
      Child(eleven, 111);
      Walk w;
      w.removeUid = c.removeUid;
      w.stopUid = c.stopUid;
      EXPECT_EQ(SnapshotTree_ForEach(t.root->firstChild, Visit, &w), c.result);
      EXPECT_EQ(w.seen, c.seen);
   }
}

TEST(SnapshotTree, LookupsAndCounts)
{
   Tree t;
   SnapshotTreeNode *one = Child(t.root, 1);
   SnapshotTreeNode *two = Child(t.root, 2);
   SnapshotTreeNode *shot = Child(one, 7);
   shot->type = SNAPSHOT_TYPE_SCREENSHOT;
   Child(two, 5);
   // A root straight from SnapshotTree_AllocNode has uid 0, and the search includes the node it
   // starts from.
   EXPECT_EQ(SnapshotTree_FindByUID(t.root, 0), t.root);
   EXPECT_EQ(SnapshotTree_FindByUID(t.root, 7), shot);
   EXPECT_EQ(SnapshotTree_FindByUID(two, 7), nullptr);   /* only later siblings */
   // From 1 the search goes on to its sibling 2 and down to 5. The start node thus decides what
   // can be found; a search of everything starts at the root.
   EXPECT_EQ(SnapshotTree_FindByUID(one, 5), two->firstChild);
   // The flag says whether screenshots count: 1, 7, 2 and 5 make 4, and without the screenshot 7
   // there are 3.
   EXPECT_EQ(SnapshotCountSnapshots(t.root->firstChild, true), 4);
   EXPECT_EQ(SnapshotCountSnapshots(t.root->firstChild, false), 3);
   // A new node already has a readable tier list holding just the terminating 0.
   EXPECT_EQ(t.root->firstChild->tiers[0], 0u);
}

TEST(SnapshotTree, StringListsAndRecordingReferences)
{
   SnapshotStringList *list = nullptr;
   // Prepending reverses the order, giving "b", null, "b", "a". The cast is needed because the
   // elements of a braced list must all have one type.
   for (const char *s : {"a", "b", (const char *)nullptr, "b"}) {
      SnapshotStringList_Prepend(&list, s);
   }
   EXPECT_EQ(SnapshotStringList_Count(list), 4);
   EXPECT_STREQ(list->str, "b");
   EXPECT_EQ(list->next->str, nullptr);
   // A null string is an entry of its own that can be counted and searched for.
   EXPECT_TRUE(SnapshotStringList_Contains(list, nullptr));
   // Each call takes out one match, so the two "b" entries need two calls and the third finds
   // none. Null and "a" remain.
   EXPECT_TRUE(SnapshotStringList_RemoveFirst(&list, "b"));
   EXPECT_TRUE(SnapshotStringList_RemoveFirst(&list, "b"));
   EXPECT_FALSE(SnapshotStringList_RemoveFirst(&list, "b"));
   SnapshotStringList *copy = nullptr;
   SnapshotStringList_Prepend(&copy, "first");
   // The source keeps its entries: copy becomes "first", null, "a", and both lists are freed on
   // their own.
   SnapshotStringList_AppendCopy(&copy, list);
   ASSERT_EQ(SnapshotStringList_Count(copy), 3);
   EXPECT_STREQ(copy->next->next->str, "a");
   SnapshotStringList_Free(copy);
   SnapshotStringList_Free(list);

   SnapshotVPlayRef *refs = nullptr;
   SnapshotAddVPlayRef(&refs, "r.pqlog");
   SnapshotAddVPlayRef(&refs, "s.pqlog");
   // A name already listed raises its count instead of adding a second reference.
   SnapshotAddVPlayRef(&refs, "r.pqlog");
   EXPECT_EQ(SnapshotFindVPlayRef(refs, "r.pqlog")->count, 2);
   EXPECT_EQ(SnapshotFindVPlayRef(refs, "s.pqlog")->count, 1);
   EXPECT_EQ(SnapshotFindVPlayRef(refs, "t.pqlog"), nullptr);
   SnapshotFreeVPlayRefs(refs);
}

TEST(SnapshotError, TextsOfKindsAndWrappedLayers)
{
   // Plain kinds have their own texts, and 40 stands for a kind without one. The last two rows
   // wrap another layer's code, whose own text must come through.
   struct Case {
      SnapshotError err;
      const char *text;
   } cases[] = {
      {0, "The operation completed successfully"},
      {SnapshotMakeError(SNAPSHOT_NOTFOUND), "A needed file was not found"},
      {SnapshotMakeError(SNAPSHOT_RRSUSPEND), "Snapshots are not allowed on virtual machines "
                                              "that are suspended while recording or replaying"},
      {SnapshotMakeError(40), "Invalid snapshot error"},
      {SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_FILE_NOT_FOUND),
       FileIO_ResultText(FILEIO_FILE_NOT_FOUND)},
      {SnapshotMakeError(SNAPSHOT_DISKLIB, DISKLIBERR_CANCELLED),
       DiskLib_ErrorText(DISKLIBERR_CANCELLED)},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(Snapshot_ErrorText(c.err), c.text);
   }
   // Unlike Snapshot_ErrorText, this form carries a message identifier in front of the text.
   EXPECT_STREQ(Snapshot_ErrorMsg(SnapshotMakeError(SNAPSHOT_LOCKED)),
                "@&!*@*@(msg.snapshot.error-LOCKED)A snapshot operation is already in progress");
   // Only the 19 characters up to "encfile" are compared, which shows the layer the message comes
   // from without fixing its wording.
   EXPECT_EQ(strncmp(Snapshot_ErrorMsg(SnapshotMakeError(SNAPSHOT_ENCFILE, 14)), "@&!*@*@(msg.encfile", 19), 0);
}

TEST(SnapshotError, MappingsFromOtherLayers)
{
   // Kinds are written as numbers, so renumbering them fails here. 0x1200, whose low byte is 0,
   // maps to no error, while 0x1221 keeps its whole value as the code. Errno 13 gives kind 3 in
   // general but kind 10 when it comes from locking.
   struct Case {
      SnapshotError err;
      uint32_t kind, code;
   } cases[] = {
      {SnapshotMakeFileIOError(0), 0, 0},
      {SnapshotMakeFileIOError(FILEIO_LOCK_FAILED), 3, 4},
      {SnapshotMakeDiskLibError(0x1200), 0, 0},
      {SnapshotMakeDiskLibError(0x1221), 5, 0x1221},
      {SnapshotErrnoToError(1), 3, FILEIO_NO_PERMISSION},
      {SnapshotErrnoToError(13), 3, FILEIO_NO_PERMISSION},
      {SnapshotErrnoToError(30), 3, FILEIO_NO_PERMISSION},
      {SnapshotErrnoToError(2), 3, FILEIO_FILE_NOT_FOUND},
      {SnapshotErrnoToError(38), 3, FILEIO_FILE_NAME_TOO_LONG},
      {SnapshotErrnoToError(28), 10, 0},
      {SnapshotLockError(0), 14, 0},
      {SnapshotLockError(1), 10, 0},
      {SnapshotLockError(13), 10, 0},
      {SnapshotLockError(38), 3, FILEIO_FILE_NAME_TOO_LONG},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(SnapshotErrorKind(c.err), c.kind);
      EXPECT_EQ(SnapshotErrorCode(c.err), c.code);
   }
   // Must exist before the call below, whose log line it is to catch.
   LogCapture log;
   EXPECT_EQ(SnapshotLockError(99), SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR));
   EXPECT_TRUE(log.Has("SnapshotLockError: Unrecognized error code: 99"));

   // Kind and code both matter: 33 is a cancel from the disk library, but not under
   // SNAPSHOT_INVAL, and 34 is none.
   EXPECT_TRUE(Snapshot_IsCancelError(SnapshotMakeError(SNAPSHOT_DISKLIB, 33)));
   EXPECT_TRUE(Snapshot_IsCancelError(SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_CANCELLED)));
   EXPECT_FALSE(Snapshot_IsCancelError(SnapshotMakeError(SNAPSHOT_DISKLIB, 34)));
   EXPECT_FALSE(Snapshot_IsCancelError(SnapshotMakeError(SNAPSHOT_INVAL, 33)));
}

// Progress callback that notes each percentage and asks to stop from 90 on.
bool
RecordPercent(void *data, int percent)
{
   static_cast<std::vector<int> *>(data)->push_back(percent);
   return percent < 90;
}

TEST(SnapshotTree, ProgressIsAPercentOfTheWholeOperation)
{
   std::vector<int> seen;
   // Four steps, standing at step 0. Half of step 0 is 0.5 / 4, or 12.5 percent, cut to 12; the
   // start of step 3 is 3 / 4, or 75.
   SnapshotProgress p = {RecordPercent, &seen, 4, 0};
   EXPECT_TRUE(SnapshotProgressReport(&p, 1, 2));   /* step 0 half done: 12 */
   p.step = 3;
   EXPECT_TRUE(SnapshotProgressReport(&p, 0, 10));
   // 100 is past the callback's limit, and its false is handed back to the reporter.
   EXPECT_FALSE(SnapshotProgressReport(&p, 10, 10));
   EXPECT_EQ(seen, (std::vector<int>{12, 75, 100}));
   // Without a progress record the answer is true, so an operation nobody watches is not taken for
   // a cancelled one.
   EXPECT_TRUE(SnapshotProgressReport(nullptr, 1, 2));
}

const char kConfig[] = "config.version = \"8\"\n"
                       "displayName = \"vm\"\n";

TEST(SnapshotTree, TheCallersCopyIndexesSnapshotsAndScreenshots)
{
   // Snapshot 1 is the parent of snapshot 2 and of the screenshots 3 and 4; snapshot 5 stands
   // beside 1. The MRU list names 9, a uid that no snapshot has.
   const char db[] = "snapshot.lastUID = \"9\"\n"
                     "snapshot.current = \"2\"\n"
                     "snapshot.mru.maxNum = \"3\"\n"
                     "snapshot.mru0.uid = \"5\"\n"
                     "snapshot.mru1.uid = \"9\"\n"
                     "snapshot.mru2.uid = \"5\"\n"
                     "snapshot.numSnapshots = \"3\"\n"
                     "snapshot0.uid = \"1\"\n"
                     "snapshot0.filename = \"vm-Snapshot1.pqsn\"\n"
                     "snapshot0.numDisks = \"1\"\n"
                     "snapshot0.disk0.fileName = \"a.pqdk\"\n"
                     "snapshot0.disk0.mode = \"1\"\n"
                     "snapshot1.uid = \"2\"\n"
                     "snapshot1.parent = \"1\"\n"
                     "snapshot1.filename = \"vm-Snapshot2.pqsn\"\n"
                     "snapshot1.numClones = \"1\"\n"
                     "snapshot1.clone0 = \"/clones/c.qor\"\n"
                     "snapshot2.uid = \"5\"\n"
                     "snapshot2.filename = \"vm-Snapshot5.pqsn\"\n"
                     "screenshot.numScreenshots = \"2\"\n"
                     "screenshot0.uid = \"3\"\n"
                     "screenshot0.snapshot = \"1\"\n"
                     "screenshot0.filename = \"vm-Screenshot3.png\"\n"
                     "screenshot1.uid = \"4\"\n"
                     "screenshot1.snapshot = \"1\"\n"
                     "screenshot1.filename = \"vm-Screenshot4.png\"\n";
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTreeEx(kConfig, db, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 5);
   // Entries come depth first, and their links are indexes into the array, with -1 for none. Uid 1
   // at index 0 has uid 5 (index 4) as its sibling and uid 2 (index 1) as its first child; the
   // screenshots follow the snapshots among its children.
   struct Want {
      uint32_t uid;
      int type, parent, nextSibling, firstChild;
   } want[] = {
      {1, 0, -1, 4, 1}, {2, 0, 0, 2, -1}, {3, 3, 0, 3, -1}, {4, 3, 0, -1, -1}, {5, 0, -1, -1, -1},
   };
   for (int i = 0; i < 5; i++) {
      SCOPED_TRACE(i);
      const SnapshotTreeEntry &e = tree->entries[i];
      EXPECT_EQ(e.uid, want[i].uid);
      EXPECT_EQ(e.type, want[i].type);
      EXPECT_EQ(e.parent, want[i].parent);
      EXPECT_EQ(e.nextSibling, want[i].nextSibling);
      EXPECT_EQ(e.firstChild, want[i].firstChild);
   }
   // An index again: uid 2 sits at position 1.
   EXPECT_EQ(tree->current, 1);
   EXPECT_TRUE(tree->entries[0].hasIndependentDisk);
   ASSERT_NE(tree->entries[0].diskFiles, nullptr);
   EXPECT_STREQ(tree->entries[0].diskFiles->str, "a.pqdk");
   ASSERT_NE(tree->entries[1].cloneList, nullptr);
   EXPECT_STREQ(tree->entries[1].cloneList->str, "/clones/c.qor");
   ASSERT_EQ(tree->mruCount, 3);
   // The unknown 9 is dropped, the entries behind it move up and the tail is filled with 0. The
   // repeated 5 stays, as does the length of 3.
   EXPECT_EQ(std::vector<uint32_t>(tree->mru, tree->mru + 3), (std::vector<uint32_t>{5, 5, 0}));

   SnapshotTree *copy = Snapshot_CopyTree(tree);
   // The original goes before the copy is read, so the copy has to own its strings and lists.
   Snapshot_FreeTree(tree);
   ASSERT_EQ(copy->numEntries, 5);
   EXPECT_STREQ(copy->entries[4].fileName, "vm-Snapshot5.pqsn");
   EXPECT_STREQ(copy->entries[1].cloneList->str, "/clones/c.qor");
   Snapshot_FreeTree(copy);
}

}  // namespace
