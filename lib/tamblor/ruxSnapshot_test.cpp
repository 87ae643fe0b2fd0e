// Tests of snapshot handles over a machine whose snapshots the snapshot
// library took: properties against the tree, a uid that left the tree,
// one handle per (machine, uid), a snapshot's children and parent, the
// host services' tree lookups, the client-flags setter, the set-info job
// locally and through a VM process (request bytes against Python's
// struct, the reply's texts), and a snapshot's screenshot from its
// checkpoint file.
#include "tamblor/ruxSnapshot.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "disklib/diskLib.h"
#include "ruxConfig/ruxConfig.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocalOps.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxVM.h"
#include "tamblor/testHelpers/ruxMachineFixture.h"
#include "tamblor/testHelpers/ruxPython.h"

namespace {

/* A machine with one disk, two snapshots (s2 a child of s1) and a VM handle. */
class RuxSnapshotTest : public RuxMachineFixture {
protected:
   // The snapshots are made through the snapshot library before the machine's handle exists, so
   // the handle starts on a machine that already has both. Taking s2 right after s1 makes s2 its
   // child. The arguments 5 and 9 are the client flags that the property test reads back.
   void SetUp() override
   {
      RuxMachineFixture::SetUp();
      ASSERT_EQ(Snapshot_Create(cfg_.c_str(), nullptr, nullptr, "s1", "first", 5, false, &uid1_),
                0u);
      ASSERT_EQ(Snapshot_Create(cfg_.c_str(), nullptr, nullptr, "s2", "second", 9, false, &uid2_),
                0u);
      // The handle is made directly, with no open job, so the test fills in the paths that lead it
      // to the machine's files.
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(r, nullptr);
      // The info and the record each get their own heap copy of the path; the two structures share
      // no pointer.
      info_->configPath = strdup(cfg_.c_str());
      r->configPath = strdup(cfg_.c_str());
      vm_ = r->handle;
   }
   // The order matters: the fake sender goes first, then the snapshot handles, then the machine's
   // handle, and the pending destructions run before the base fixture takes its own state down.
   void TearDown() override
   {
      RuxSnapshot_SetRequestSender(nullptr);
      // One release for each lookup: the same handle value may stand here several times, because
      // each lookup of a uid gives the caller a reference of its own.
      for (RuxHandle h : handles_) {
         Rux_ReleaseHandle(h);
      }
      // info_ is null when a test has already released the machine. Otherwise the pointer may
      // still hold the address of a test's dummy int, so it is cleared before the handle goes and
      // is not taken for a connection.
      if (info_ != nullptr) {
         info_->live->socketConnection = nullptr;
      }
      Rux_ReleaseHandle(vm_);
      RuxHandle_DestroyPending();
      RuxMachineFixture::TearDown();
   }
   // Looks a uid up and leaves the release to TearDown. It uses EXPECT because it returns a value;
   // a failed lookup marks the test failed and the test goes on with whatever h holds.
   RuxHandle Snap(uint32_t uid)
   {
      RuxHandle h = 0;
      EXPECT_EQ(RuxVM_GetSnapshotByUID(vm_, uid, &h), RUX_OK);
      handles_.push_back(h);
      return h;
   }
   // Drives the poll loop until the job is complete, and reads the error before the release
   // because the job handle may be gone afterwards. The job handle is used up: callers must not
   // touch it again.
   RuxError Finish(RuxHandle job)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxError err = RuxJob_GetError(job);
      Rux_ReleaseHandle(job);
      return err;
   }
   // Reads the tree afresh from the machine's files, past the VM handle and its cache, so a test
   // can compare the two. The caller owns the tree and ends it with Snapshot_FreeTree, unless it
   // hands it on to info_.
   SnapshotTree *LibraryTree()
   {
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(cfg_.c_str(), nullptr, nullptr, &tree), 0u);
      return tree;
   }
   // The entry of uid, or null when the tree is null or has no such uid. The result points into
   // the tree and is dead once the tree is freed.
   static const SnapshotTreeEntry *Node(const SnapshotTree *tree, uint32_t uid)
   {
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         if (tree->entries[i].uid == uid) {
            return &tree->entries[i];
         }
      }
      return nullptr;
   }

   uint32_t uid1_ = 0, uid2_ = 0;
   // Borrowed from the VM handle's record: valid only while vm_ is open, and never freed here.
   RuxVMInfo *info_ = nullptr;
   RuxHandle vm_ = 0;
   // The snapshot handles that TearDown releases, one element for each reference held.
   std::vector<RuxHandle> handles_;
};

TEST_F(RuxSnapshotTest, PropertiesAnswerFromTheMachinesTree)
{
   SnapshotTree *tree = LibraryTree();
   ASSERT_NE(tree, nullptr);
   // n2 points into tree, so the tree is freed only after the last comparison with n2.
   const SnapshotTreeEntry *n2 = Node(tree, uid2_);
   ASSERT_NE(n2, nullptr);
   RuxHandle s1 = Snap(uid1_), s2 = Snap(uid2_);

   char *name = nullptr, *desc = nullptr;
   int32_t uid = 0, parent = 0, power = 0, kind = -1, flags = 0;
   int64_t created = 0;
   // The flags expected to be false start as true, so an output the call leaves untouched fails
   // the test.
   bool current = false, replayable = true, hasClones = true, independent = true;
   // The argument list is variadic, so the compiler does not check the output types: each
   // identifier must be followed by a pointer of its own type (char *, int32_t, int64_t or bool),
   // and RUX_PROPERTY_NONE must end the list.
   ASSERT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name,
                               RUX_PROPERTY_SNAPSHOT_DESCRIPTION, &desc, RUX_PROPERTY_SNAPSHOT_UID,
                               &uid, RUX_PROPERTY_SNAPSHOT_PARENT_UID, &parent,
                               RUX_PROPERTY_SNAPSHOT_CREATE_TIME, &created,
                               RUX_PROPERTY_SNAPSHOT_POWERSTATE, &power,
                               RUX_PROPERTY_SNAPSHOT_IS_CURRENT, &current,
                               RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE, &replayable,
                               RUX_PROPERTY_SNAPSHOT_HAS_CLONES, &hasClones,
                               RUX_PROPERTY_SNAPSHOT_HAS_INDEPENDENT_DISKS, &independent,
                               RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE, &kind,
                               RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, &flags, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(name, "s2");
   EXPECT_STREQ(desc, "second");
   EXPECT_EQ((uint32_t)uid, uid2_);
   // In the tree an entry's parent is an index into entries; the property answers with the
   // parent's uid instead.
   EXPECT_EQ((uint32_t)parent, uid1_);
   EXPECT_EQ(created, n2->createTime);
   EXPECT_EQ(power, (int32_t)RUX_POWERSTATE_POWERED_OFF);
   // tree->current is an index too, and may be negative when there is no current snapshot, so it
   // is checked before it is used.
   EXPECT_EQ(current, tree->current >= 0 && tree->entries[tree->current].uid == uid2_);
   EXPECT_FALSE(replayable);
   EXPECT_FALSE(hasClones);
   EXPECT_EQ(independent, n2->hasIndependentDisk);
   EXPECT_EQ(kind, n2->type);
   EXPECT_EQ(flags, 9);
   // Text properties come back as heap copies that belong to the caller.
   free(name);
   free(desc);
   Snapshot_FreeTree(tree);

   int32_t rootParent = 0;
   ASSERT_EQ(Rux_GetProperties(s1, RUX_PROPERTY_SNAPSHOT_PARENT_UID, &rootParent,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   // A root has no parent entry to take a uid from, so the property gives -1.
   EXPECT_EQ(rootParent, -1);

   /* Without replay information, and for kinds other than 3, these fail with 3. */
   char *text = nullptr;
   int64_t value = 0;
   EXPECT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_REPLAY_SCREENSHOT_PATH, &text,
                               RUX_PROPERTY_NONE),
             RUX_E_INVALID_ARG);
   EXPECT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_SESSION_NAME, &text, RUX_PROPERTY_NONE),
             RUX_E_INVALID_ARG);
   EXPECT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_TIMEMARKER_EIP, &value, RUX_PROPERTY_NONE),
             RUX_E_INVALID_ARG);
   // A snapshot without clones still gives a list handle, with success, and the caller has to
   // release it.
   RuxHandle clones = 0;
   ASSERT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_CLONES, &clones, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_NE(clones, 0u);
   Rux_ReleaseHandle(clones);
}

TEST_F(RuxSnapshotTest, ReplayValuesClonesAndKind3ComeFromTheCachedNode)
{
   /* A cached tree (mode 1) whose node carries what the library only writes for recordings. */
   SnapshotTree *tree = LibraryTree();
   ASSERT_NE(tree, nullptr);
   // The const is cast away because the test owns this tree and plants values in it before the VM
   // handle gets it.
   SnapshotTreeEntry *n2 = const_cast<SnapshotTreeEntry *>(Node(tree, uid2_));
   n2->type = SNAPSHOT_TYPE_SCREENSHOT;
   // The planted strings and structures are heap blocks like the ones they replace, since the tree
   // is later freed as a whole; the old name is freed first so it does not leak.
   free(n2->fileName);
   n2->fileName = strdup("shot.png");
   n2->numVPlays = 1;
   n2->vplays = (SnapshotVPlay *)calloc(1, sizeof *n2->vplays);
   // In order: session name, log path, elapsed time, branch count, EIP and ECX. The four numbers
   // differ, so a mix-up of two fields shows in the table below.
   n2->vplays[0] = {strdup("session"), strdup("rec.log"), 11, 22, 33, 44};
   // Each item is put at the head of the list, which reverses the order: clone2 goes in first and
   // clone1 before it, so the list reads clone1, clone2.
   for (const char *c : {"/b/clone2.qor", "/a/clone1.qor"}) {
      SnapshotStringList *item = (SnapshotStringList *)calloc(1, sizeof *item);
      item->str = strdup(c);
      item->next = n2->cloneList;
      n2->cloneList = item;
   }
   // The old cached tree is freed before its pointer is overwritten. From here the planted tree
   // belongs to info_, so this test does not free it.
   Snapshot_FreeTree(info_->snapshotTree);
   info_->snapshotTree = tree;
   // Must be set before the first lookup: in the default mode the lookup would read the files
   // again and the planted values would be lost.
   info_->snapshotCacheMode = RUX_VM_SNAPSHOT_CACHING_ON;

   RuxHandle s2 = Snap(uid2_);
   const struct {
      int32_t id;
      int64_t expected;
   } numbers[] = {
      {RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME, 11},
      {RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, 22},
      {RUX_PROPERTY_TIMEMARKER_EIP, 33},
      {RUX_PROPERTY_TIMEMARKER_ECX, 44},
   };
   for (const auto &c : numbers) {
      int64_t v = 0;
      ASSERT_EQ(Rux_GetProperties(s2, c.id, &v, RUX_PROPERTY_NONE), RUX_OK) << c.id;
      EXPECT_EQ(v, c.expected) << c.id;
   }
   const struct {
      int32_t id;
      const char *expected;
   } texts[] = {
      {RUX_PROPERTY_SNAPSHOT_SESSION_NAME, "session"},
      {RUX_PROPERTY_SNAPSHOT_LOG_PATH, "rec.log"},
      {RUX_PROPERTY_SNAPSHOT_REPLAY_SCREENSHOT_PATH, "shot.png"},
   };
   for (const auto &c : texts) {
      char *v = nullptr;
      ASSERT_EQ(Rux_GetProperties(s2, c.id, &v, RUX_PROPERTY_NONE), RUX_OK) << c.id;
      EXPECT_STREQ(v, c.expected);
      free(v);
   }
   // The starting values differ from the expected ones, so each check proves that the call wrote
   // its output.
   int32_t power = -1, kind = 0;
   bool replayable = false, hasClones = false;
   ASSERT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_POWERSTATE, &power,
                               RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE, &kind,
                               RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE, &replayable,
                               RUX_PROPERTY_SNAPSHOT_HAS_CLONES, &hasClones, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(power, 0);
   EXPECT_EQ(kind, 3);
   EXPECT_TRUE(replayable);
   EXPECT_TRUE(hasClones);

   RuxHandle clones = 0;
   ASSERT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_CLONES, &clones, RUX_PROPERTY_NONE),
             RUX_OK);
   // The property's value is itself a handle, to a property list that holds one string per clone.
   RuxHandleRecord *list = RuxHandle_Lookup(clones, RUX_HANDLETYPE_PROPERTY_LIST, nullptr);
   ASSERT_NE(list, nullptr);
   std::vector<std::string> got;
   // The same identifier is repeated in the list and i picks the occurrence. The loop has no count
   // to go by and ends at the first index that fails, here i = 2 after two clones.
   for (int i = 0;; i++) {
      char *c = nullptr;
      if (RuxPropList_GetString((RuxPropList *)list->typeData, RUX_PROPERTY_SNAPSHOT_CLONES, i,
                                &c) != RUX_OK) {
         break;
      }
      got.push_back(c);
      free(c);
   }
   EXPECT_EQ(got, (std::vector<std::string>{"/a/clone1.qor", "/b/clone2.qor"}));
   Rux_ReleaseHandle(clones);
}

TEST_F(RuxSnapshotTest, AUidGoneFromTheTreeLeavesTheHandleValidWith13003)
{
   RuxHandle s2 = Snap(uid2_);
   // The deletion goes through the library, behind the VM handle's back; the next property read
   // notices because the default mode reads the tree again.
   ASSERT_EQ(Snapshot_Delete(cfg_.c_str(), nullptr, nullptr, &uid2_, 1, false, false), 0u);
   char *name = nullptr;
   EXPECT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name, RUX_PROPERTY_NONE),
             RUX_E_SNAPSHOT_NOTFOUND);
   EXPECT_NE(RuxHandle_Lookup(s2, RUX_HANDLETYPE_SNAPSHOT, nullptr), nullptr);
   /* Values kept in the record still answer; a new lookup of the uid is refused. */
   int32_t uid = 0;
   EXPECT_EQ(Rux_GetProperties(s2, RUX_PROPERTY_SNAPSHOT_UID, &uid, RUX_PROPERTY_NONE), RUX_OK);
   EXPECT_EQ((uint32_t)uid, uid2_);
   RuxHandle again = 0;
   EXPECT_EQ(RuxVM_GetSnapshotByUID(vm_, uid2_, &again), RUX_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(again, 0u);
}

TEST_F(RuxSnapshotTest, ChildrenAndParentsAnswerFromTheMachinesTree)
{
   RuxHandle s1 = Snap(uid1_), s2 = Snap(uid2_);
   int count = -1;
   ASSERT_EQ(RuxSnapshot_GetNumChildren(s1, &count), RUX_OK);
   EXPECT_EQ(count, 1);
   ASSERT_EQ(RuxSnapshot_GetNumChildren(s2, &count), RUX_OK);
   EXPECT_EQ(count, 0);

   RuxHandle child = RUX_INVALID_HANDLE;
   ASSERT_EQ(RuxSnapshot_GetChild(s1, 0, &child), RUX_OK);
   // The child has the same value as s2 but is a further reference, so it needs its own release.
   handles_.push_back(child);
   EXPECT_EQ(child, s2);
   // The 7 is a value no answer should leave behind: the call must reset the output even when it
   // fails. s1 has one child, so the search counts one match at index 0, never reaches index 1 and
   // ends with nothing found.
   RuxHandle none = 7;
   EXPECT_EQ(RuxSnapshot_GetChild(s1, 1, &none), RUX_E_INVALID_ARG);
   EXPECT_EQ(none, RUX_INVALID_HANDLE);

   RuxHandle parent = RUX_INVALID_HANDLE;
   ASSERT_EQ(RuxSnapshot_GetParent(s2, &parent), RUX_OK);
   handles_.push_back(parent);
   EXPECT_EQ(parent, s1);
   /* A root's parent is no handle, with success. */
   none = 7;
   EXPECT_EQ(RuxSnapshot_GetParent(s1, &none), RUX_OK);
   EXPECT_EQ(none, RUX_INVALID_HANDLE);

   // A VM handle is live but of the wrong type, and the lookup by type refuses it. The null
   // outputs below are refused before any handle is looked at.
   EXPECT_EQ(RuxSnapshot_GetNumChildren(vm_, &count), RUX_E_INVALID_HANDLE);
   EXPECT_EQ(RuxSnapshot_GetNumChildren(s1, nullptr), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxSnapshot_GetParent(s1, nullptr), RUX_E_INVALID_ARG);

   /* A snapshot gone from the tree has neither children nor a parent. */
   ASSERT_EQ(Snapshot_Delete(cfg_.c_str(), nullptr, nullptr, &uid2_, 1, false, false), 0u);
   // The handle s2 is still valid here; it is the search for its uid in the reloaded tree that
   // finds no entry.
   EXPECT_EQ(RuxSnapshot_GetNumChildren(s2, &count), RUX_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(RuxSnapshot_GetChild(s2, 0, &none), RUX_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(RuxSnapshot_GetParent(s2, &none), RUX_E_SNAPSHOT_NOTFOUND);
   // s1 has lost its only child but is itself still in the tree, so the count is 0 with success.
   ASSERT_EQ(RuxSnapshot_GetNumChildren(s1, &count), RUX_OK);
   EXPECT_EQ(count, 0);
}

TEST_F(RuxSnapshotTest, TwoLookupsOfOneUidGiveOneHandle)
{
   RuxHandle a = Snap(uid1_), b = Snap(uid1_), c = Snap(uid2_);
   EXPECT_EQ(a, b);
   EXPECT_NE(a, c);
   RuxHandle none = 0;
   // 999 is the uid of no snapshot here. The next call has a good uid but a host handle where a VM
   // handle is needed, so it fails on the handle.
   EXPECT_EQ(RuxVM_GetSnapshotByUID(vm_, 999, &none), RUX_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(RuxVM_GetSnapshotByUID(host_, uid1_, &none), RUX_E_INVALID_HANDLE);
   EXPECT_EQ(RuxVM_GetSnapshotByUID(vm_, uid1_, nullptr), RUX_E_INVALID_ARG);
}

TEST_F(RuxSnapshotTest, TheTreeForTheHostServicesWithAndWithoutAnOpenHandle)
{
   /* The open handle's machine must support snapshots. */
   SnapshotTree *tree = nullptr;
   // supportedFeatures does not have the snapshot bit yet, and the open handle's answer is final:
   // the call does not fall back to the library.
   EXPECT_EQ(RuxVM_GetSnapshotTree(cfg_.c_str(), nullptr, 0, &tree, true),
             RUX_E_INCORRECT_FILE_TYPE);
   EXPECT_EQ(tree, nullptr);
   info_->supportedFeatures = RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS;
   for (bool useCache : {true, false}) {
      ASSERT_EQ(RuxVM_GetSnapshotTree(cfg_.c_str(), nullptr, 0, &tree, useCache), RUX_OK);
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(tree->numEntries, 2);
      // The caller gets a tree of its own, apart from the handle's cached one, so freeing it below
      // must leave the cache whole for the next round.
      EXPECT_NE(tree, info_->snapshotTree);
      ASSERT_NE(info_->snapshotTree, nullptr);
      EXPECT_EQ(info_->snapshotTree->numEntries, 2);
      Snapshot_FreeTree(tree);
      tree = nullptr;
   }
   /* Once no handle is open, the library reads the tree. */
   Rux_ReleaseHandle(vm_);
   // Both are cleared so that TearDown does not write through info_ after the record is gone.
   vm_ = 0;
   info_ = nullptr;
   // Runs the destruction of the released handle now, so the next call finds no open machine for
   // this path.
   RuxHandle_DestroyPending();
   ASSERT_EQ(RuxVM_GetSnapshotTree(cfg_.c_str(), nullptr, 0, &tree, true), RUX_OK);
   ASSERT_NE(tree, nullptr);
   EXPECT_EQ(tree->numEntries, 2);
   EXPECT_NE(Node(tree, uid1_), nullptr);
   Snapshot_FreeTree(tree);
   tree = nullptr;
   // A machine that does not exist fails with the output still null, so there is nothing to free.
   EXPECT_NE(RuxVM_GetSnapshotTree(root_->path("none.qor").c_str(), nullptr, 0, &tree, false),
             RUX_OK);
   EXPECT_EQ(tree, nullptr);
}

TEST_F(RuxSnapshotTest, TheClientFlagsSetterWritesTheDatabase)
{
   RuxHandle s1 = Snap(uid1_);
   ASSERT_EQ(Rux_SetProperties(s1, RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, 0x42, RUX_PROPERTY_NONE),
             RUX_OK);
   SnapshotTree *tree = LibraryTree();
   // Read back from the files, so the new flags are proven to be on disk and not just in the
   // handle's cache. The unchanged name shows that the setter left the other fields alone.
   ASSERT_NE(Node(tree, uid1_), nullptr);
   EXPECT_EQ(Node(tree, uid1_)->clientFlags, 0x42u);
   EXPECT_STREQ(Node(tree, uid1_)->displayName, "s1");
   Snapshot_FreeTree(tree);
   /* Other identifiers are read-only: the property layer refuses them, the slot gives 3. */
   EXPECT_EQ(Rux_SetProperties(s1, RUX_PROPERTY_SNAPSHOT_UID, 3, RUX_PROPERTY_NONE),
             RUX_E_REQUIRES_WORKING_COPY);
   RuxHandleRecord *r = RuxHandle_Lookup(s1, RUX_HANDLETYPE_SNAPSHOT, nullptr);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->ops->setInt(r, RUX_PROPERTY_SNAPSHOT_UID, 3), RUX_E_INVALID_ARG);
}

TEST_F(RuxSnapshotTest, SetInfoOnAMachineNotRunningWritesTheSnapshotDatabase)
{
   RuxHandle s1 = Snap(uid1_);
   // No connection is set on the machine, so the job takes the local way through the snapshot
   // library. The count passed with the array must match its length; -1 with a null array, as
   // below, gives no tiers.
   const uint32_t tiers[2] = {3, 7};
   ASSERT_EQ(Finish(RuxSnapshot_SetInfo(s1, "renamed", "new words", true, 0x11, 2, tiers, nullptr,
                                        nullptr)),
             RUX_OK);
   SnapshotTree *tree = LibraryTree();
   const SnapshotTreeEntry *n = Node(tree, uid1_);
   ASSERT_NE(n, nullptr);
   EXPECT_STREQ(n->displayName, "renamed");
   EXPECT_STREQ(n->description, "new words");
   EXPECT_EQ(n->clientFlags, 0x11u);
   Snapshot_FreeTree(tree);
   /* The handle answers the new values; texts left out keep the old ones. */
   ASSERT_EQ(Finish(RuxSnapshot_SetInfo(s1, nullptr, "only this", false, 0, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_OK);
   char *name = nullptr, *desc = nullptr;
   int32_t flags = 0;
   ASSERT_EQ(Rux_GetProperties(s1, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name,
                               RUX_PROPERTY_SNAPSHOT_DESCRIPTION, &desc,
                               RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, &flags, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(name, "renamed");
   EXPECT_STREQ(desc, "only this");
   // The second call passed flags 0 with the switch before it false, so the value was ignored and
   // 0x11 from the first call stays.
   EXPECT_EQ(flags, 0x11);
   free(name);
   free(desc);
   /* Text that is not UTF-8 completes the job with 27. */
   EXPECT_EQ(Finish(RuxSnapshot_SetInfo(s1, "bad\xff", nullptr, false, 0, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_E_INVALID_UTF8_STRING);
   // The wrong type of handle is reported through the job as well: Finish still gets a job handle,
   // and the error is the job's.
   EXPECT_EQ(Finish(RuxSnapshot_SetInfo(vm_, "x", nullptr, false, 0, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_E_INVALID_ARG);
}

TEST_F(RuxSnapshotTest, TheSetInfoRequestIsWhatStructBuilds)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "python3 is not installed";
   }
   // The bytes of 0x01020304 all differ, so a wrong byte order would show in the comparison.
   const uint32_t tiers[2] = {4, 0x01020304};
   uint32_t size = 0;
   uint8_t *m = RuxSnapshot_BuildSetInfoRequest(0x1122334455667788ull, 0, nullptr, 77, 0x55, 2,
                                                tiers, "nm", "desc", &size);
   ASSERT_NE(m, nullptr);
   std::string got((const char *)m, size);
   free(m);
   // The '<' gives little-endian fields without padding: the header format adds up to 51 bytes and
   // the seven body words to 28, which makes the 79 fixed bytes. The body words hold uid 77, flags
   // 0x55, 2 tiers, then the sizes 3 and 5 of the texts with their terminators, and 8 for the tier
   // bytes.
   std::string expected = RuxTest_PythonBytes(
      *root_,
      "(lambda body: struct.pack('<IHIIIIBIIIQII', 0xD00D0001, 5, 51 + len(body), 51, len(body), "
      "0, 1, 155, 0, 0xFFFFFFFF, 0x1122334455667788, 0, 0) + body)("
      "struct.pack('<IIIIIII', 77, 0x55, 2, 3, 5, 0, 8) + b'nm\\0desc\\0' + "
      "struct.pack('<II', 4, 0x01020304))");
   // 79 fixed bytes, "nm" and "desc" with their terminators (3 and 5), and two tiers of 4 bytes:
   // 95 in all.
   EXPECT_EQ(got.size(), 79u + 3 + 5 + 8);
   EXPECT_EQ(got, expected);
   /* Without texts and tiers the request is the 79 fixed bytes. */
   m = RuxSnapshot_BuildSetInfoRequest(1, 0, nullptr, 1, 0, -1, nullptr, nullptr, nullptr, &size);
   ASSERT_NE(m, nullptr);
   EXPECT_EQ(size, 79u);
   free(m);
}

/* What the fake message connection received, and the reply it gives. */
std::string gSentRequest;
// Set by the test before it starts a job; the sender is handed only the op, so the reply reaches
// it through this global.
std::vector<uint8_t> gReply;

// Plays the VM process in one call. The request is copied by the length its own header states, and
// the reply is attached before RuxOp_Finish because finishing hands the op on to be completed.
// RUX_OK here only says that the exchange worked; a bad reply body is found later, when it is
// read.
RuxError
FakeSend(RuxOp *op)
{
   const RuxCommonHeader *h = (const RuxCommonHeader *)op->request;
   gSentRequest.assign((const char *)op->request, h->totalMessageLength);
   RuxSnapshotOp_SetReply(op, gReply.data(), (uint32_t)gReply.size());
   RuxOp_Finish(RUX_OK, op);
   return RUX_OK;
}

/* A reply whose body is the length word and the serialized list. */
std::vector<uint8_t>
MakeReply(const std::string &configText, const std::string &dbText, uint32_t claimedExtra = 0)
{
   RuxPropList list;
   RuxPropList_Init(&list);
   RuxPropList_SetBlob(&list, RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT, (int32_t)configText.size(),
                       (const uint8_t *)configText.data());
   RuxPropList_SetBlob(&list, RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT, (int32_t)dbText.size(),
                       (const uint8_t *)dbText.data());
   size_t length = 0;
   uint8_t *bytes = nullptr;
   EXPECT_EQ(RuxPropList_Serialize(&list, &bytes, &length), RUX_OK);
   RuxPropList_Free(&list);
   // 51 header bytes and the 4-byte length word come before the list, so the list starts at 55.
   std::vector<uint8_t> reply(55 + length, 0);
   RuxCommonHeader h = {};
   h.magic = RUX_MSG_MAGIC;
   h.messageVersion = RUX_MSG_VERSION;
   h.headerLength = 51;
   h.bodyLength = (uint32_t)(4 + length);
   h.totalMessageLength = (uint32_t)reply.size();
   memcpy(reply.data(), &h, sizeof h);
   // Only this word is raised by claimedExtra; the header's lengths stay true. With a list of 200
   // bytes and an extra of 1, the word says 201 while the body holds 4 + 200.
   uint32_t word = (uint32_t)length + claimedExtra;
   // Offset 51 is not aligned for a 32-bit word, hence the copy by memcpy.
   memcpy(reply.data() + 51, &word, 4);
   memcpy(reply.data() + 55, bytes, length);
   free(bytes);
   return reply;
}

TEST_F(RuxSnapshotTest, SetInfoThroughTheVMProcessTakesTheRepliedTexts)
{
   RuxHandle s1 = Snap(uid1_);
   /* The replied texts are the library's files after a rename the VM process made. */
   ASSERT_EQ(Snapshot_SetInfo(cfg_.c_str(), nullptr, nullptr, uid1_, "by the VM", "", 0, -1,
                              nullptr),
             0u);
   // Taken after the rename, so both texts already carry the name "by the VM".
   std::string configText = TestSupport_ReadFile(cfg_);
   std::string dbText = TestSupport_ReadFile(root_->path("vm.pqsd"));
   ASSERT_FALSE(dbText.empty());
   gReply = MakeReply(configText, dbText);
   RuxSnapshot_SetRequestSender(FakeSend);
   // Only its address is used, as a connection that is not null. It is static because info_ may
   // keep the address until TearDown, after this function has returned.
   static int connection;
   info_->live->socketConnection = &connection;

   ASSERT_EQ(Finish(RuxSnapshot_SetInfo(s1, "asked", nullptr, true, 3, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_OK);
   ASSERT_GE(gSentRequest.size(), 79u);
   // The body's fixed words after the 51-byte header: uid, flags, tier count (-1 goes out as
   // 0xFFFFFFFF), then the text sizes, 6 for "asked" with its terminator and 0 for the description
   // left out.
   uint32_t word[7];
   memcpy(word, gSentRequest.data() + 51, sizeof word);
   EXPECT_EQ(word[0], uid1_);
   EXPECT_EQ(word[1], 3u);
   EXPECT_EQ(word[2], 0xFFFFFFFFu);
   EXPECT_EQ(word[3], 6u);
   EXPECT_EQ(word[4], 0u);
   // The length 6 takes in the terminator. Comparing everything from byte 79 on also proves that
   // nothing follows the name.
   EXPECT_EQ(gSentRequest.substr(79), std::string("asked", 6));
   ASSERT_NE(info_->configText, nullptr);
   EXPECT_EQ(std::string(info_->configText), configText);
   ASSERT_NE(info_->snapshotDbText, nullptr);
   EXPECT_EQ(std::string(info_->snapshotDbText), dbText);
   /* The tree now comes from the replied texts. */
   char *name = nullptr;
   ASSERT_EQ(Rux_GetProperties(s1, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name, RUX_PROPERTY_NONE),
             RUX_OK);
   // The request asked for "asked" but the reply says "by the VM": the handle follows the reply
   // and not its own request.
   EXPECT_STREQ(name, "by the VM");
   free(name);

   /* A length word beyond the reply gives 10001. */
   gReply = MakeReply(configText, dbText, 1);
   EXPECT_EQ(Finish(RuxSnapshot_SetInfo(s1, "again", nullptr, false, 0, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_E_INVALID_MESSAGE_BODY);
   /* Once the connection is gone the library takes the change. */
   info_->live->socketConnection = nullptr;
   // Without a connection the fake must not be needed any more; the name read back from the files
   // below shows that the library made the change.
   RuxSnapshot_SetRequestSender(nullptr);
   EXPECT_EQ(Finish(RuxSnapshot_SetInfo(s1, "again", nullptr, false, 0, -1, nullptr, nullptr,
                                        nullptr)),
             RUX_OK);
   SnapshotTree *tree = LibraryTree();
   const SnapshotTreeEntry *node = Node(tree, uid1_);
   ASSERT_NE(node, nullptr);
   EXPECT_STREQ(node->displayName, "again");
   Snapshot_FreeTree(tree);
}

/* A checkpoint file with one screenshot, as the VM process stores it. */
void
WriteScreenshot(const std::string &path, const std::string &image)
{
   // Save, group and block are opened in this order and closed in reverse, and the size announced
   // for the block must equal the bytes written. A failed ASSERT returns from this helper only,
   // not from the test that called it.
   DumperState *d = Dumper_Create(nullptr, nullptr);
   ASSERT_NE(d, nullptr);
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 0));
   ASSERT_TRUE(Dumper_BeginGroup(d, "DEZADE"));
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "imageData", -1, -1, nullptr, image.size(), 0));
   ASSERT_EQ(Dumper_WriteBlockData(d, image.data(), image.size()), image.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   free(d);
}

TEST_F(RuxSnapshotTest, TheScreenshotIsReadFromTheSnapshotsCheckpoint)
{
   /* The library's snapshots are of a powered-off machine: no screenshot. */
   ItemArray shots = {};
   // No screenshot is not an error: the call succeeds with an empty array.
   ASSERT_EQ(RuxSnapshot_GetScreenshot(Snap(uid1_), &shots), RUX_OK);
   EXPECT_EQ(shots.buf.size, 0u);
   EXPECT_EQ(RuxSnapshot_GetScreenshot(0, &shots), RUX_E_INVALID_HANDLE);

   /* Texts of a VM process: a powered-on snapshot whose checkpoint holds one image. */
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   // vmPath names the directory in which the checkpoint is written below; the database text gives
   // its file name without one.
   std::string config = "config.version = \"8\"\nvmPath = \"" + root_->path() + "\"\n";
   info_->configText = strdup(config.c_str());
   info_->snapshotDbText = strdup("snapshot.numSnapshots = \"1\"\nsnapshot.current = \"77\"\n"
                                  "snapshot0.uid = \"77\"\nsnapshot0.type = \"1\"\n"
                                  "snapshot0.displayName = \"on\"\n"
                                  "snapshot0.filename = \"vm-Snapshot77.pqsn\"\n");
   // The forced reload builds the tree from the two planted texts, which take the place of the
   // files on disk. Without it uid 77 might not be found.
   ASSERT_EQ(RuxVM_RefreshSnapshotTree(r, true), RUX_OK);
   WriteScreenshot(root_->path("vm-Snapshot77.pqsn"), "PNG-on");
   ASSERT_EQ(RuxSnapshot_GetScreenshot(Snap(77), &shots), RUX_OK);
   // The array's size is in bytes, so the number of items is size divided by itemSize.
   ASSERT_EQ(shots.buf.size / shots.itemSize, 1u);
   const SnapshotScreenshot *got = (const SnapshotScreenshot *)shots.buf.storage;
   // The image is raw data with a separate length, so the string is built from both and not up to
   // a terminator.
   EXPECT_EQ(std::string((const char *)got->imageData, got->imageLength), "PNG-on");
   Snapshot_FreeScreenshots(&shots);
}

TEST_F(RuxSnapshotTest, CacheModesDecideWhenTheTreeIsReloaded)
{
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   /* A marked cached tree shows whether a refresh read the files again. */
   auto mark = [&] {
      // A failed ASSERT leaves only this lambda; the test itself would go on.
      ASSERT_NE(info_->snapshotTree, nullptr);
      ASSERT_GT(info_->snapshotTree->numEntries, 0);
      free(info_->snapshotTree->entries[0].displayName);
      info_->snapshotTree->entries[0].displayName = strdup("marker");
   };
   auto marked = [&] {
      return info_->snapshotTree != nullptr &&
             strcmp(info_->snapshotTree->entries[0].displayName, "marker") == 0;
   };
   // Loads a tree first, since mark needs one to write into.
   ASSERT_EQ(RuxVM_RefreshSnapshotTree(r, false), RUX_OK);
   mark();
   /* Mode 1 keeps the cached tree; mode 2 reloads once and becomes 1. */
   info_->snapshotCacheMode = RUX_VM_SNAPSHOT_CACHING_ON;
   ASSERT_EQ(RuxVM_RefreshSnapshotTree(r, false), RUX_OK);
   EXPECT_TRUE(marked());
   info_->snapshotCacheMode = RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW;
   ASSERT_EQ(RuxVM_RefreshSnapshotTree(r, false), RUX_OK);
   EXPECT_FALSE(marked());
   EXPECT_EQ(info_->snapshotCacheMode, RUX_VM_SNAPSHOT_CACHING_ON);
   /* Mode 3 with the database unchanged leaves the tree and returns 0. */
   info_->snapshotCacheMode = RUX_VM_SNAPSHOT_CACHING_UPON_PQSD_MODCHANGE;
   // The reload is called directly here, past the refresh. The first call notes the database's
   // time, which must then no longer be -1; the second finds the same time and keeps the tree with
   // its marker.
   ASSERT_EQ(RuxLocal_ReloadSnapshotTree(info_), RUX_OK);
   EXPECT_NE(info_->snapshotDbTime, -1);
   mark();
   ASSERT_EQ(RuxLocal_ReloadSnapshotTree(info_), RUX_OK);
   EXPECT_TRUE(marked());
   /* A forced reload in mode 0 reads again. */
   info_->snapshotCacheMode = RUX_VM_SNAPSHOT_CACHING_OFF;
   // The marker set under mode 3 is still in the tree at this point, so its absence afterwards
   // proves a real read.
   ASSERT_EQ(RuxVM_RefreshSnapshotTree(r, true), RUX_OK);
   EXPECT_FALSE(marked());
}

}  // namespace
