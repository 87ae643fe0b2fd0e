/*
 * snapshotCreate_test.cpp --
 *
 *    Tests of taking snapshots of a machine whose disks are written
 *    through the disk library: a chain three snapshots deep whose every
 *    link reads back byte for byte as its reference image, suspended
 *    snapshots taking over the suspend state (and giving it back when the
 *    branch fails), the refusals, the names of new child disks and the
 *    change of a snapshot's details; deleting snapshots and consolidating
 *    the disks they leave, the chain read back after every step;
 *    defragmenting a device's disks and auxiliary disks of a snapshot.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "snapshot/snapshotTestDisks.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Looks at the mode bits rather than calling access(), so the answer is the same when the tests
// run as root. A missing file also yields false, so a false result alone does not prove that the
// file exists.
bool
Writable(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
}

// Size of the test disk in 512-byte sectors; an image string that stands for the whole disk is
// therefore kSectors * 512 bytes long.
const uint64_t kSectors = kSnapshotTestSectors;

class SnapshotCreateTest : public SnapshotVMTest {};

// Takes three snapshots and writes two sectors after each one. refs[0] ends up all 'x', refs[1]
// adds 'b' at sector 100, refs[2] adds 'c' at sector 200, and the machine's own disk adds 'd' at
// sector 300. A child that lost its parent or read the wrong one would differ from its reference.
TEST_F(SnapshotCreateTest, EachSnapshotKeepsItsDiskAsItWasAndTheMachineGoesOnInAChild)
{
   std::string image(kSectors * 512, 'x');   /* what the flat base holds */
   std::vector<std::string> refs;             /* the disk at each snapshot */
   for (uint32_t want = 1; want <= 3; want++) {
      // The disk the machine is about to leave. Once the snapshot is taken it belongs to the
      // snapshot and must not change again.
      std::string before = CurrentDisk();
      uint32_t uid = 0;
      ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, ("s" + std::to_string(want)).c_str(),
                                "d", 7, false, &uid),
                0u);
      EXPECT_EQ(uid, want);
      // Pushed before this pass alters image, so refs.back() is the content at the moment of the
      // snapshot.
      refs.push_back(image);
      char name[32];
      snprintf(name, sizeof name, "disk-%06u.pqdk", want);
      EXPECT_EQ(CurrentDisk(), P(name));
      EXPECT_TRUE(ReadDisk(P(name)) == image) << "a new child reads as its parent";
      /* Sectors written into the new child leave the snapshot's disk alone. */
      std::string bytes(2 * 512, (char)('a' + want));
      // The ranges 100-101, 200-201 and 300-301 do not overlap, so no later write hides an earlier
      // one and every link has sectors of its own to show.
      WriteSectors(P(name), want * 100, bytes);
      image.replace(want * 100 * 512, bytes.size(), bytes);
      EXPECT_TRUE(ReadDisk(P(name)) == image);
      EXPECT_TRUE(ReadDisk(before) == refs.back()) << before;
      EXPECT_TRUE(File_PathExists(P("vm-Snapshot" + std::to_string(want) + ".pqsn").c_str()));
   }
   /* Every link still reads as it did when its snapshot was taken. */
   EXPECT_TRUE(ReadDisk(P("disk.pqdk")) == refs[0]);
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == refs[1]);
   EXPECT_TRUE(ReadDisk(P("disk-000002.pqdk")) == refs[2]);
   // Reads the extent file directly, past the disk library: the base must be unchanged in its raw
   // bytes too, not just when read through its descriptor.
   EXPECT_TRUE(TestSupport_ReadFile(P("disk-flat.pqdk")) == std::string(kSectors * 512, 'x'));

   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 3);
   // current and parent are positions in entries, not uids: 2 is the third snapshot, whose uid is
   // 3, and its parent 1 is the entry of "s2".
   EXPECT_EQ(tree->current, 2);
   EXPECT_STREQ(tree->entries[2].displayName, "s3");
   EXPECT_EQ(tree->entries[2].type, SNAPSHOT_TYPE_POWERED_OFF);
   EXPECT_EQ(tree->entries[2].clientFlags, 7u);
   EXPECT_EQ(tree->entries[2].parent, 1);
   // The third snapshot holds the disk the machine ran on when it was taken. The machine itself
   // has moved on to disk-000003.
   EXPECT_STREQ(tree->entries[2].diskFiles->str, "disk-000002.pqdk");
   Snapshot_FreeTree(tree);

   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READ, &info), 0u);
   SnapshotDiskNode *root = nullptr;
   ASSERT_EQ(SnapshotDiskTree_Build(info, &kSnapshotDiskTreeDefault, &root), 0u);
   int depth = 0;
   // The root stands for no disk of the chain, so counting starts at its first child: the base and
   // three children make 4. A sibling anywhere would mean that a snapshot had split the chain.
   for (SnapshotDiskNode *n = root->firstChild; n != nullptr; n = n->firstChild, depth++) {
      EXPECT_EQ(n->nextSibling, nullptr);
   }
   EXPECT_EQ(depth, 4);
   SnapshotDiskTree_Free(root);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotCreateTest, ASuspendedSnapshotTakesOverTheStateAndAFailedBranchGivesItBack)
{
   // Naming a suspend state in the configuration is what makes the next snapshot a suspended one.
   // The memory file shares the state's name apart from its extension and has to move along with
   // it.
   WriteCfg("checkpoint.vmState = \"vm.pqss\"\n");
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.pqss"), "state"));
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.pqem"), "memory"));
   std::string cfgBefore = TestSupport_ReadFile(Cfg());

   /* The child cannot be made: everything is as it was. */
   SnapshotDiskOps failing = *SnapshotDisks();
   // Just this one operation is replaced in a copy of the real table, so all the steps before the
   // failure run for real and have something to undo.
   failing.createChild = [](void *, const char *, const char *, KeySafeUserRing *) {
      return DiskLib_MakeError(12, 0);
   };
   // The library is handed a pointer to a local, so it has to be reset before this function
   // returns.
   Snapshot_SetDiskOps(&failing);
   uint32_t uid = 0;
   // An EXPECT and not an ASSERT: a mismatch must not leave the function before the real
   // operations are put back. Only the kind is compared, since the failure comes from the disk
   // library and the error may carry more than its kind.
   EXPECT_EQ(SnapshotErrorKind(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false,
                                               &uid)),
             (uint32_t)SNAPSHOT_DISKLIB);
   Snapshot_SetDiskOps(nullptr);
   EXPECT_EQ(TestSupport_ReadFile(P("vm.pqss")), "state");
   EXPECT_EQ(TestSupport_ReadFile(P("vm.pqem")), "memory");
   // A snapshot that succeeds leaves the state file read only, as checked further down. Giving the
   // state back therefore includes its write permission, not just its name and content.
   EXPECT_TRUE(Writable(P("vm.pqss")));
   EXPECT_FALSE(File_PathExists(P("vm-Snapshot1.pqsn").c_str()));
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), cfgBefore);
   // The snapshot dictionary may or may not be left on disk after the failure. What counts is that
   // it lists no snapshot.
   EXPECT_FALSE(File_PathExists(P("vm.pqsd").c_str()) &&
                TestSupport_ReadFile(P("vm.pqsd")).find("snapshot0") != std::string::npos);

   // The failed attempt used up nothing: this one gets the name vm-Snapshot1 again.
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   EXPECT_FALSE(File_PathExists(P("vm.pqss").c_str()));
   // The machine's state file has become the snapshot's file, and vm.pqss is gone. Machine and
   // snapshot now share one file, which is why it is made read only and the configuration is
   // pointed at it.
   EXPECT_EQ(TestSupport_ReadFile(P("vm-Snapshot1.pqsn")), "state");
   EXPECT_EQ(TestSupport_ReadFile(P("vm-Snapshot1.pqem")), "memory");
   EXPECT_FALSE(Writable(P("vm-Snapshot1.pqsn")));
   std::string cfg = TestSupport_ReadFile(Cfg());
   EXPECT_NE(cfg.find("checkpoint.vmState = \"vm-Snapshot1.pqsn\""), std::string::npos) << cfg;
   EXPECT_NE(cfg.find("checkpoint.vmState.readOnly = \"TRUE\""), std::string::npos) << cfg;

   /* Its state is a snapshot's already: nothing changes. */
   cfgBefore = TestSupport_ReadFile(Cfg());
   // The machine still names vm-Snapshot1.pqsn as its state, so a second snapshot would hold the
   // same thing as the first.
   EXPECT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid),
             SnapshotMakeError(SNAPSHOT_NOCHANGE));
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), cfgBefore);
}

TEST_F(SnapshotCreateTest, RefusalsLeaveTheMachineAsItWas)
{
   // Each case is configuration text that trips a single check, with the error kind it must give.
   // The free space asked for is the largest signed 64-bit number, which no file system can offer.
   struct Case {
      std::string cfg;
      uint32_t kind;
   } cases[] = {
      {"snapshot.maxSnapshots = \"0\"\n", SNAPSHOT_MAXSNAPSHOTS},
      {"roamingVM.enabled = \"TRUE\"\n", SNAPSHOT_INVAL},
      {"snapshot.minFreeSpace = \"9223372036854775807\"\n", SNAPSHOT_MINFREESPACE},
      {"checkpoint.vmState = \"vm.pqss\"\nscsi0:1.present = \"TRUE\"\n"
       "scsi0:1.fileName = \"disk.pqdk\"\nscsi0:1.mode = \"independent-persistent\"\n",
       SNAPSHOT_INDEPDISK},
   };
   // The last case names this file as its suspend state. It has to exist so that the refusal comes
   // from the independent disk and not from a missing state.
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.pqss"), "state"));
   for (const Case &c : cases) {
      // Replaces what the previous case added, so the settings do not pile up from one pass to the
      // next.
      WriteCfg(c.cfg);
      std::string before = TestSupport_ReadFile(Cfg());
      uint32_t uid = 0;
      EXPECT_EQ(SnapshotErrorKind(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0,
                                                  false, &uid)),
                c.kind)
         << c.cfg;
      EXPECT_EQ(TestSupport_ReadFile(Cfg()), before);
      // The refusal has to come before a child disk is made, or one would be left lying beside the
      // machine.
      EXPECT_FALSE(File_PathExists(P("disk-000001.pqdk").c_str()));
   }
   /* A maximum of one refuses the second; -1 never refuses. */
   WriteCfg("snapshot.maxSnapshots = \"1\"\n");
   uint32_t uid = 0;
   // A snapshot is refused once as many exist as the limit allows: the first finds none and goes
   // through, the second finds one and is stopped. With a limit of 0 even the first is refused, as
   // in the table above.
   EXPECT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   EXPECT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid),
             SnapshotMakeError(SNAPSHOT_MAXSNAPSHOTS));
}

TEST_F(SnapshotCreateTest, NewNamesSkipTakenFilesAndDetailsChangeInPlace)
{
   // The files hold no valid disk or snapshot. Being there is enough for a name to count as taken.
   for (const char *name : {"disk-000001.pqdk", "disk-cl4.pqdk", "vm-Snapshot1.pqsn"}) {
      ASSERT_TRUE(TestSupport_WriteFile(P(name), "x"));
   }
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READ, &info), 0u);
   // A trailing number is replaced, not added to. From disk.pqdk the first candidate, 000001, is
   // taken, so 000002 is used; disk-000001 leads to the same name. For clones, cl3 tries cl4,
   // which is taken, and goes on to cl5, while the overwrite flag accepts cl4 although it exists.
   // In "disk-clx" the ending is not a number, so it stays part of the stem and -cl1 is appended.
   struct Case {
      const char *disk;
      bool clone;
      uint32_t flags;
      const char *want;
   } cases[] = {
      {"disk.pqdk", false, 0, "disk-000002.pqdk"},
      {"disk-000001.pqdk", false, 0, "disk-000002.pqdk"},
      {"other", false, 0, "other-000001.pqdk"},
      {"disk-cl3.pqdk", true, 0, "disk-cl5.pqdk"},
      {"disk-cl3.pqdk", true, SNAPSHOT_BRANCH_OVERWRITE, "disk-cl4.pqdk"},
      {"disk-clx.pqdk", true, 0, "disk-clx-cl1.pqdk"},
   };
   for (const Case &c : cases) {
      SnapshotDiskInfo d = {};
      std::string file = P(c.disk);
      // fileName is a plain char pointer into the local string, so file has to outlive d, and
      // nothing in d is to be freed.
      d.fileName = &file[0];
      char *name = SnapshotDiskName(c.flags, &d, info, c.clone);
      ASSERT_NE(name, nullptr) << c.disk;
      EXPECT_EQ(std::string(name), P(c.want)) << c.disk;
      // The name comes back as a full path in malloc'd memory that belongs to the caller.
      free(name);
   }
   /* uid 1's snapshot file exists already: the next free uid is 2. */
   uint32_t uid = 0;
   EXPECT_EQ(SnapshotAllocUID(info, SNAPSHOT_TYPE_POWERED_OFF, &uid), 0u);
   EXPECT_EQ(uid, 2u);
   SnapshotConfigInfoFree(info);

   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "first", "one", 0, false, &uid), 0u);
   // The uid allocated above went away with info, which was freed without being saved, so Create
   // arrives at 2 again instead of 3.
   EXPECT_EQ(uid, 2u);
   // An empty array is a compiler extension, not standard C++. It merely gives the calls below a
   // valid pointer to go with the counts -1 and 0.
   const uint32_t tiers[] = {};
   EXPECT_EQ(Snapshot_SetInfo(Cfg().c_str(), nullptr, nullptr, 9, "x", "y", 0, -1, tiers),
             SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   ASSERT_EQ(Snapshot_SetInfo(Cfg().c_str(), nullptr, nullptr, 2, "renamed", nullptr, 5, 0, tiers),
             0u);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   // Still one entry: the details of snapshot 2 were changed where it stood, without adding
   // another snapshot.
   ASSERT_EQ(tree->numEntries, 1);
   EXPECT_STREQ(tree->entries[0].displayName, "renamed");
   EXPECT_EQ(tree->entries[0].clientFlags, 5u);
   Snapshot_FreeTree(tree);
}

TEST_F(SnapshotCreateTest, AnEmptyNameReadsBackEmpty)
{
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "", "", 0, false, &uid), 0u);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 1);
   // A null pointer here would mean that the empty name had been taken for a missing one.
   ASSERT_NE(tree->entries[0].displayName, nullptr);
   EXPECT_STREQ(tree->entries[0].displayName, "");
   Snapshot_FreeTree(tree);
}

TEST_F(SnapshotCreateTest, RevertingToEachSnapshotReadsItsDiskAndCarriesSettingsOver)
{
   std::vector<std::string> refs;
   std::string image = TakeChain(3, &refs);
   // Added after the last snapshot, so no snapshot's saved configuration contains it. It can
   // survive a revert only by being carried over from the configuration being replaced.
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), TestSupport_ReadFile(Cfg()) +
                                               "tools.syncTime = \"TRUE\"\n"));
   /* In every order: the machine reads as the snapshot did, the left state's disk goes. */
   for (uint32_t uid : {2u, 1u, 3u, 1u, 2u}) {
      // The machine's own child disk. It belongs to no snapshot, so the revert deletes it and
      // makes a new child over the target's disk.
      std::string left = CurrentDisk();
      int type = -1;
      ASSERT_EQ(Snapshot_Revert(Cfg().c_str(), nullptr, nullptr, uid, &type), 0u) << uid;
      EXPECT_EQ(type, SNAPSHOT_TYPE_POWERED_OFF);
      EXPECT_NE(CurrentDisk(), left);
      EXPECT_FALSE(File_PathExists(left.c_str())) << left;
      // uids start at 1 and refs at 0. Nothing is written after a revert, so the new child must
      // read exactly as the snapshot's disk below it.
      EXPECT_TRUE(ReadDisk(CurrentDisk()) == refs[uid - 1]) << uid;
      SnapshotTree *tree = nullptr;
      ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
      // current is an index, so the uid has to be looked up through entries.
      EXPECT_EQ(tree->entries[tree->current].uid, uid);
      Snapshot_FreeTree(tree);
      EXPECT_NE(TestSupport_ReadFile(Cfg()).find("tools.syncTime = \"TRUE\""), std::string::npos);
      // The working copies a revert builds beside the machine's files must not outlive it.
      EXPECT_FALSE(File_PathExists(P("vm.tmpRevert").c_str()));
      EXPECT_FALSE(File_PathExists(P("vm.tmpRevert.pqsd").c_str()));
   }
   /* The snapshots' own disks are untouched. */
   EXPECT_TRUE(ReadDisk(P("disk.pqdk")) == refs[0]);
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == refs[1]);
   EXPECT_TRUE(ReadDisk(P("disk-000002.pqdk")) == refs[2]);

   std::string before = TestSupport_ReadFile(Cfg());
   int type = -1;
   // An unknown uid has to be refused before any file is touched, hence the unchanged
   // configuration and the absence of a working copy.
   EXPECT_EQ(Snapshot_Revert(Cfg().c_str(), nullptr, nullptr, 9, &type),
             SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), before);
   EXPECT_FALSE(File_PathExists(P("vm.tmpRevert").c_str()));
}

/*
 * A revert replaces the machine's configuration and NVRAM each with one
 * rename of a file written whole beside it: the old files are never
 * written over (a power cut in such a copy could leave the configuration
 * cut short after the revert had returned).
 */
TEST_F(SnapshotCreateTest, ARevertRenamesItsFilesOverTheMachinesInsteadOfWritingThemOver)
{
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.nvram"), "nvram at snapshot"));
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.nvram"), "nvram changed since"));
   // An open descriptor keeps the old file alive after another has been renamed over its name. The
   // test can thus read the old content through fd and the new one through the name.
   struct Held {
      const char *name;
      std::string text;
      int fd;
      struct stat st;
   };
   std::vector<Held> held;
   // The configuration and the NVRAM, the two files a revert replaces.
   for (const char *name : {"vm.qor", "vm.nvram"}) {
      Held h = {name, TestSupport_ReadFile(P(name)), open(P(name).c_str(), O_RDONLY | O_CLOEXEC), {}};
      ASSERT_GE(h.fd, 0);
      ASSERT_EQ(fstat(h.fd, &h.st), 0);
      held.push_back(h);
   }
   int type = -1;
   // Not an ASSERT, so that the loop below closes the descriptors even when the revert fails.
   EXPECT_EQ(Snapshot_Revert(Cfg().c_str(), nullptr, nullptr, uid, &type), 0u);
   for (const Held &h : held) {
      SCOPED_TRACE(h.name);
      // One byte more than expected, so that a file that grew shows up as well. "nvram changed
      // since" has 19 characters: 20 are asked for, and an untouched file returns 19.
      std::string text(h.text.size() + 1, '\0');
      // pread returns -1 on failure; without the max, the cast to size_t would turn that into a
      // huge length for resize.
      text.resize((size_t)std::max<ssize_t>(0, pread(h.fd, &text[0], text.size(), 0)));
      close(h.fd);
      struct stat now;
      EXPECT_EQ(stat(P(h.name).c_str(), &now), 0);
      EXPECT_EQ(text, h.text) << "the old file was written over";
      // The old inode was held open throughout the revert, so the new file cannot have been given
      // the same number by reuse. Equal numbers would mean the file was written in place.
      EXPECT_NE(now.st_ino, h.st.st_ino);
   }
   EXPECT_EQ(TestSupport_ReadFile(P("vm.nvram")), "nvram at snapshot");
}

TEST_F(SnapshotCreateTest, RevertingToASuspendedSnapshotResumesFromItsStateReadOnly)
{
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.nvram"), "nvram at snapshot"));
   /* A suspend state that holds the machine's files, as the VM process writes one. */
   WriteSuspendState();
   std::string state = TestSupport_ReadFile(P("vm.pqss"));
   WriteCfg("checkpoint.vmState = \"vm.pqss\"\n");
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   // Changed after the snapshot, so the content checked below has to come from the revert.
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.nvram"), "changed nvram"));
   // The second round starts from a machine already running on the snapshot's state. It would fail
   // if the first revert had moved, altered or used up that file.
   for (int round = 0; round < 2; round++) {
      int type = -1;
      ASSERT_EQ(Snapshot_Revert(Cfg().c_str(), nullptr, nullptr, uid, &type), 0u);
      EXPECT_EQ(type, SNAPSHOT_TYPE_SUSPENDED);
      EXPECT_TRUE(TestSupport_ReadFile(P("vm-Snapshot1.pqsn")) == state);
      EXPECT_FALSE(Writable(P("vm-Snapshot1.pqsn")));
      EXPECT_EQ(TestSupport_ReadFile(P("vm.nvram")), "nvram at snapshot");
      std::string cfg = TestSupport_ReadFile(Cfg());
      EXPECT_NE(cfg.find("checkpoint.vmState = \"vm-Snapshot1.pqsn\""), std::string::npos) << cfg;
   }
}

// Snapshot 1 holds disk.pqdk, snapshot 2 disk-000001 and snapshot 3 disk-000002. Each deletion may
// remove a disk only when no snapshot, and not the machine either, still reads through it.
TEST_F(SnapshotCreateTest, DeletingSnapshotsKeepsEveryDiskAnotherStateNeeds)
{
   /* Snapshots 1 <- 2 <- 3 in a chain, the machine on disk-000003 over them. */
   std::vector<std::string> refs;
   std::string image = TakeChain(3, &refs);
   /* The current snapshot: its parent becomes current, its disk stays under the machine's. */
   const uint32_t three[] = {3};
   // The first flag says whether the children are deleted as well, the number before it how many
   // uids the array holds.
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, three, 1, false, false), 0u);
   EXPECT_FALSE(File_PathExists(P("vm-Snapshot3.pqsn").c_str()));
   // It was snapshot 3's disk and belongs to no snapshot now, but the machine's disk-000003 still
   // reads through it. That leftover link is what needsConsolidate reports below.
   EXPECT_TRUE(File_PathExists(P("disk-000002.pqdk").c_str()));
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 2);
   EXPECT_EQ(tree->entries[tree->current].uid, 2u);
   EXPECT_TRUE(tree->needsConsolidate);
   Snapshot_FreeTree(tree);

   /* Reverting to 1 leaves the state's disk and its unowned parent to go. */
   int type = -1;
   ASSERT_EQ(Snapshot_Revert(Cfg().c_str(), nullptr, nullptr, 1, &type), 0u);
   EXPECT_FALSE(File_PathExists(P("disk-000003.pqdk").c_str()));
   EXPECT_FALSE(File_PathExists(P("disk-000002.pqdk").c_str()));
   // This is snapshot 2's disk. It stays although the machine no longer runs on top of it.
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == refs[1]);
   /* Snapshot 2's disk has no child any more: it goes with it, the base stays. */
   const uint32_t two[] = {2};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, two, 1, false, false), 0u);
   EXPECT_FALSE(File_PathExists(P("disk-000001.pqdk").c_str()));
   EXPECT_FALSE(File_PathExists(P("disk-000001-s.pqdk").c_str()));
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == refs[0]);
   EXPECT_TRUE(ReadDisk(P("disk.pqdk")) == refs[0]);

   // The valid uid comes first on purpose: a delete that worked through the list without checking
   // all of it beforehand would have removed snapshot 1 before reaching 9.
   const uint32_t bad[] = {1, 9};
   EXPECT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, bad, 2, false, false),
             SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   EXPECT_TRUE(File_PathExists(P("vm-Snapshot1.pqsn").c_str())) << "nothing deleted";
   const uint32_t one[] = {1};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, one, 1, true, false), 0u);
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == refs[0]);
   // Deleting never folds data downwards: even with the last snapshot gone, the writes are not in
   // the base.
   EXPECT_TRUE(TestSupport_ReadFile(P("disk-flat.pqdk")) == std::string(kSectors * 512, 'x'));
}

TEST_F(SnapshotCreateTest, DeletingWithChildrenAndAKeptSuspendState)
{
   /* 1 with children 2 and 4, 2 with child 3. */
   uint32_t uid = 0;
   // Each value is the snapshot to revert to before taking the next one, 0 meaning none. The
   // passes take 1, then 2 under 1, then 3 under 2, then 4 under 1.
   for (uint32_t parent : {0u, 1u, 2u, 1u}) {
      if (parent != 0) {
         int type = -1;
         ASSERT_EQ(Snapshot_Revert(Cfg().c_str(), nullptr, nullptr, parent, &type), 0u);
      }
      ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   }
   EXPECT_EQ(uid, 4u);
   const uint32_t one[] = {1};
   // With the children flag set, deleting the root takes the whole tree, both the branch 2-3 and
   // snapshot 4.
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, one, 1, true, false), 0u);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 0);
   Snapshot_FreeTree(tree);
   for (int n = 1; n <= 4; n++) {
      EXPECT_FALSE(File_PathExists(P("vm-Snapshot" + std::to_string(n) + ".pqsn").c_str())) << n;
   }
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == std::string(kSectors * 512, 'x'));

   /* A suspended snapshot's file that is the machine's state stays as its writable state. */
   WriteSuspendState();
   // Appended to the configuration as it stands, because that names the disk the machine is on
   // after the deletions above.
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), TestSupport_ReadFile(Cfg()) +
                                               "checkpoint.vmState = \"vm.pqss\"\n"));
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   const uint32_t suspended[] = {uid};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, suspended, 1, false, false), 0u);
   // Built from the uid that was returned, so the test does not depend on which number the deleted
   // snapshots left free.
   std::string file = P("vm-Snapshot" + std::to_string(uid) + ".pqsn");
   EXPECT_TRUE(File_PathExists(file.c_str()));
   // Taking the snapshot made the shared file read only. With the snapshot gone the machine is its
   // sole user, so both the file mode and the configuration's read-only mark must be undone.
   EXPECT_TRUE(Writable(file));
   std::string cfg = TestSupport_ReadFile(Cfg());
   EXPECT_EQ(cfg.find("checkpoint.vmState.readOnly = \"TRUE\""), std::string::npos) << cfg;
}

TEST_F(SnapshotCreateTest, DeletingAChainInEveryOrderKeepsWhatTheRestReads)
{
   /* Each order twice: as deleted, and consolidated after every delete. */
   for (bool consolidate : {false, true}) {
      // Has to start sorted: next_permutation then runs through all 6 orders before it returns
      // false, which makes 12 runs with the two values of consolidate.
      std::vector<uint32_t> order = {1, 2, 3};
      do {
         SCOPED_TRACE(consolidate ? "consolidated" : "deleted only");
         /* A fresh machine: the flat base and its configuration only. */
         char **names = nullptr;
         // Both the array and each name in it are malloc'd and belong to the caller.
         int n = File_ListDir(root_.path(".").c_str(), &names);
         for (int i = 0; i < n; i++) {
            unlink(P(names[i]).c_str());
            free(names[i]);
         }
         free(names);
         SnapshotTest_WriteFlatDisk(root_.path("."), "disk", 1, 0xFFFFFFFF, nullptr, "", kSectors);
         WriteCfg("");
         std::vector<std::string> refs;
         std::string image = TakeChain(3, &refs);
         // The snapshots still there. After every deletion each of them is read back, as is the
         // machine.
         std::vector<uint32_t> left = {1, 2, 3};
         for (uint32_t uid : order) {
            const uint32_t one[] = {uid};
            ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, one, 1, false, false), 0u);
            left.erase(std::find(left.begin(), left.end(), uid));
            if (consolidate) {
               // Folds away the disk the deletion left. Deleting 2 first leaves snapshots 1 and 3,
               // so the chain of 4 disks must come down to 3.
               ASSERT_EQ(Snapshot_Consolidate(Cfg().c_str(), nullptr, nullptr, nullptr, nullptr),
                         0u);
               /* Nothing is left unowned: one disk per snapshot and one for the machine. */
               EXPECT_EQ(DiskChainLength(CurrentDisk()), left.size() + 1) << "after " << uid;
            }
            // Neither deleting nor folding may change what the machine reads, so one image serves
            // for all the steps.
            EXPECT_TRUE(ReadDisk(CurrentDisk()) == image) << "after " << uid;
            for (uint32_t kept : left) {
               SnapshotStringList *devices = nullptr, *files = nullptr;
               int count = 0;
               // The disk is asked for rather than named outright, because folding can change
               // which file a snapshot's disk is.
               ASSERT_EQ(Snapshot_GetDisks(Cfg().c_str(), nullptr, nullptr, kept, &devices,
                                           &files, &count),
                         0u);
               ASSERT_EQ(count, 1);
               EXPECT_TRUE(ReadDisk(files->str) == refs[kept - 1]) << "snapshot " << kept;
               SnapshotStringList_Free(devices);
               SnapshotStringList_Free(files);
            }
         }
         if (consolidate) {
            /* With every snapshot gone the machine's writes went into its base. */
            EXPECT_EQ(CurrentDisk(), P("disk.pqdk"));
         } else {
            // Without consolidation the machine's writes stay in the child disks.
            EXPECT_TRUE(TestSupport_ReadFile(P("disk-flat.pqdk")) ==
                        std::string(kSectors * 512, 'x'));
         }
      } while (std::next_permutation(order.begin(), order.end()));
   }
}

TEST_F(SnapshotCreateTest, ConsolidatingFoldsTheUnownedDisksIntoTheHighestOne)
{
   /* The base (snapshot 1's), A and B (no one's) and C (the machine's). */
   std::vector<std::string> refs;
   std::string image = TakeChain(3, &refs);
   // Leaves disk-000001 and disk-000002 without an owner between snapshot 1's base and the
   // machine's disk-000003.
   const uint32_t twoThree[] = {2, 3};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, twoThree, 2, false, false), 0u);
   ASSERT_EQ(CurrentDisk(), P("disk-000003.pqdk"));

   std::vector<int> seen;
   // Lambdas without captures convert to the plain function pointer the library takes; the vector
   // therefore travels through data. Returning true lets the work go on.
   auto progress = [](void *data, int percent) {
      static_cast<std::vector<int> *>(data)->push_back(percent);
      return true;
   };
   ASSERT_EQ(Snapshot_Consolidate(Cfg().c_str(), nullptr, nullptr, progress, &seen), 0u);
   // The run is folded into its disk nearest the base, so the machine goes back to the lower
   // number and the two disks above are deleted.
   EXPECT_EQ(CurrentDisk(), P("disk-000001.pqdk"));
   EXPECT_FALSE(File_PathExists(P("disk-000002.pqdk").c_str()));
   EXPECT_FALSE(File_PathExists(P("disk-000003.pqdk").c_str()));
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
   // The base belongs to snapshot 1, so the folding must stop above it.
   EXPECT_TRUE(ReadDisk(P("disk.pqdk")) == std::string(kSectors * 512, 'x'));
   ASSERT_FALSE(seen.empty());
   // The percentage covers the whole job: it must not fall back when the work passes from one disk
   // to the next.
   EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
   EXPECT_LE(seen.back(), 100);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_FALSE(tree->needsConsolidate);
   Snapshot_FreeTree(tree);

   /* Nothing left to fold: the disks stay as they are. */
   ASSERT_EQ(Snapshot_Consolidate(Cfg().c_str(), nullptr, nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(CurrentDisk(), P("disk-000001.pqdk"));
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
   EXPECT_EQ(Snapshot_Consolidate(nullptr, nullptr, nullptr, nullptr, nullptr),
             SnapshotMakeError(SNAPSHOT_INVAL));

   /* A cancel stops it with the disks as they were. */
   for (uint32_t want = 4; want <= 5; want++) {
      uint32_t uid = 0;
      ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   }
   // Snapshot 4 stays. Deleting 5 leaves a single unowned disk under the machine's, which is
   // enough to give the consolidation something to cancel.
   const uint32_t five[] = {5};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, five, 1, false, false), 0u);
   std::string current = CurrentDisk();
   // Refuses at the first report, whatever the percentage.
   auto cancel = [](void *, int) { return false; };
   EXPECT_TRUE(Snapshot_IsCancelError(
      Snapshot_Consolidate(Cfg().c_str(), nullptr, nullptr, cancel, nullptr)));
   EXPECT_EQ(CurrentDisk(), current);
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   // The work is still to be done after a cancel, so the flag must stay set for a later attempt.
   EXPECT_TRUE(tree->needsConsolidate);
   Snapshot_FreeTree(tree);
}

TEST_F(SnapshotCreateTest, DefragmentingRewritesTheDevicesDisksAboveTheThreshold)
{
   /* A split base, so that the machine's child keeps its grains in a file of their own. */
   std::string base = TestSupport_ReadFile(P("disk.pqdk"));
   // 14 is the length of "monolithicFlat". If the descriptor did not contain that word, replace
   // would throw instead of quietly leaving the base as it was.
   base.replace(base.find("monolithicFlat"), 14, "splitFlat");
   ASSERT_TRUE(TestSupport_WriteFile(P("disk.pqdk"), base));
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   /* The second grain written before the first: the child's grains lie out of order. */
   std::string image(kSectors * 512, 'x');
   // A grain is 128 sectors here. Grain 1 is filled with '1' and lands in the file first, grain 0
   // with '0' after it; with both in the wrong place the disk measures as 50 percent fragmented.
   for (uint64_t grain : {1u, 0u}) {
      std::string bytes(128 * 512, (char)('0' + grain));
      WriteSectors(CurrentDisk(), grain * 128, bytes);
      image.replace(grain * 128 * 512, bytes.size(), bytes);
   }
   // Opens the disk anew on each call, so the figure describes the file as it is now and no handle
   // stays open across the defragmenting.
   auto fragmentation = [&] {
      DiskLibHandle *h = nullptr;
      uint32_t percent = 0;
      EXPECT_EQ(DiskLib_Open(CurrentDisk().c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), 0u);
      EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), 0u);
      DiskLib_Close(h);
      return percent;
   };
   ASSERT_EQ(fragmentation(), 50u);

   std::vector<int> seen;
   auto progress = [](void *data, int percent) {
      static_cast<std::vector<int> *>(data)->push_back(percent);
      return true;
   };
   /* At the threshold nothing is rewritten. */
   ASSERT_EQ(Snapshot_DefragmentDisks(Cfg().c_str(), nullptr, nullptr, "scsi0:0", 50, progress,
                                      &seen),
             0u);
   // The threshold must be exceeded, not just met: 50 is not above 50, so the disk is skipped and
   // no progress is reported. With 10 below, the same disk is rewritten.
   EXPECT_TRUE(seen.empty());
   EXPECT_EQ(fragmentation(), 50u);
   ASSERT_EQ(Snapshot_DefragmentDisks(Cfg().c_str(), nullptr, nullptr, "scsi0:0", 10, progress,
                                      &seen),
             0u);
   EXPECT_EQ(fragmentation(), 0u);
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
   // Only the order of the child's grains may change; the base below it keeps its content.
   EXPECT_TRUE(ReadDisk(P("disk.pqdk")) == std::string(kSectors * 512, 'x'));
   EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

   // A well-formed device name that the machine does not have is reported as not found, whereas no
   // name at all is an invalid argument.
   EXPECT_EQ(Snapshot_DefragmentDisks(Cfg().c_str(), nullptr, nullptr, "ide1:0", 10, progress,
                                      &seen),
             SnapshotMakeError(SNAPSHOT_NOTFOUND));
   EXPECT_EQ(Snapshot_DefragmentDisks(Cfg().c_str(), nullptr, nullptr, nullptr, 10, progress,
                                      &seen),
             SnapshotMakeError(SNAPSHOT_INVAL));
}

TEST_F(SnapshotCreateTest, AuxiliaryDisksGrowOverTheSnapshotsDisksAndGoWithIt)
{
   std::vector<std::string> refs;
   TakeChain(1, &refs);
   uint32_t uid = 0;
   // The true asks for auxiliary disks: each disk of the snapshot gets a second child besides the
   // one the machine goes on in.
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "aux", "", 0, true, &uid), 0u);
   EXPECT_EQ(CurrentDisk(), P("disk-000002.pqdk"));
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 2);
   ASSERT_NE(tree->entries[1].auxDiskFiles, nullptr);
   std::string aux = P(tree->entries[1].auxDiskFiles->str);
   // The machine's child is named first and takes 000002, so the auxiliary disk gets the next free
   // number. Both have the snapshot's disk-000001 as their parent.
   EXPECT_EQ(aux, P("disk-000003.pqdk"));
   EXPECT_STREQ(tree->entries[1].diskFiles->str, "disk-000001.pqdk");
   Snapshot_FreeTree(tree);
   /* The auxiliary disk reads as the snapshot did and takes writes of its own. */
   std::string snapshot = ReadDisk(P("disk-000001.pqdk"));
   EXPECT_TRUE(ReadDisk(aux) == snapshot);
   // Written to the auxiliary disk alone. The parent and the machine's disk, its sibling, must not
   // show it.
   WriteSectors(aux, 3, std::string(512, 'A'));
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == snapshot);
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == snapshot);

   /* A second auxiliary branch of the same snapshot is refused and leaves its disks alone. */
   SnapshotConfigInfo *info = nullptr;
   // Calls the branch step directly, under a write lock as a real change would hold.
   ASSERT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_WRITE, &info), 0u);
   // The node belongs to the tree inside info and goes when info is freed.
   SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uid);
   ASSERT_NE(node, nullptr);
   EXPECT_EQ(SnapshotBranch(info, 0, false, true, node, nullptr), SnapshotMakeError(SNAPSHOT_INVAL));
   EXPECT_EQ(std::string(node->disks[0].auxFileName), "disk-000003.pqdk");
   // Freed before Snapshot_Delete opens the same configuration for itself.
   SnapshotConfigInfoFree(info);
   EXPECT_TRUE(File_PathExists(aux.c_str()));

   // Created just before the delete, so that the message looked for comes from it and not from the
   // steps above.
   LogCapture log;
   const uint32_t mine[] = {uid};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, mine, 1, false, false), 0u);
   EXPECT_TRUE(log.Has("Deleting auxiliary disk"));
   EXPECT_FALSE(File_PathExists(aux.c_str()));
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == snapshot);
}

TEST(SnapshotConsolidateFill, RunsStartAtUnownedSingleChildDisksAndEndAtTheFirstOtherOne)
{
   // Both live on the stack and the nodes merely point at them, so freeing the disk tree must not
   // free the owners.
   SnapshotTreeNode owner = {}, cloned = {};
   SnapshotStringList clone = {const_cast<char *>("clone.qor"), nullptr};
   cloned.cloneList = &clone;
   /*
    * Each case is a chain under the root: u unowned, o owned, c owned by a snapshot with
    * linked clones, n unowned and not deletable, a auxiliary; "+" gives the disk before it
    * a second child.
    */
   struct Case {
      const char *chain;
      // A run starts at the first unowned disk with a single child (top) and goes down to the
      // first owned one, which is included (bottom). "ouuo" gives {3, 1}. An owner with clones or
      // an undeletable disk ends the run one earlier, so "ouuc" and "ouun" give {2, 1}. In "ounuo"
      // the lone disk at 1 has nothing to be folded with, and a new run starts at 3.
      std::vector<std::pair<int, int>> pairs;   /* {bottom, top} as chain positions */
   } cases[] = {
      {"ouuo", {{3, 1}}},
      {"ouuuo", {{4, 1}}},
      {"uo", {{1, 0}}},
      {"oo", {}},
      {"ou+o", {}},
      {"ouuc", {{2, 1}}},
      {"ouun", {{2, 1}}},
      {"ouoo", {{2, 1}}},
      {"ounuo", {{4, 3}}},
      {"ouuoa", {{3, 1}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.chain);
      // Allocated with calloc because SnapshotDiskTree_Free releases the root along with the rest;
      // the paths are strdup'd for the same reason.
      SnapshotDiskNode *root =
         static_cast<SnapshotDiskNode *>(calloc(1, sizeof(SnapshotDiskNode)));
      root->deletable = true;
      std::vector<SnapshotDiskNode *> nodes;
      SnapshotDiskNode *parent = root;
      for (const char *k = c.chain; *k != '\0'; k++) {
         if (*k == '+') {
            // Hangs under the last disk of the chain without becoming the new parent or entering
            // nodes, so the positions in the expected pairs do not count it.
            SnapshotDiskNode *extra = SnapshotDiskTree_AddChild(parent);
            extra->path = strdup("extra");
            extra->deletable = true;
            extra->owner = &owner;
            continue;
         }
         SnapshotDiskNode *node = SnapshotDiskTree_AddChild(parent);
         node->path = strdup(("d" + std::to_string(nodes.size())).c_str());
         node->deletable = *k != 'n';
         node->auxiliary = *k == 'a';
         node->owner = *k == 'o' ? &owner : *k == 'c' ? &cloned : nullptr;
         nodes.push_back(node);
         parent = node;
      }
      std::vector<SnapshotConsolidatePair> pairs;
      SnapshotConsolidateFillArray(nullptr, root, nullptr, &pairs);
      std::vector<std::pair<int, int>> got;
      for (const SnapshotConsolidatePair &p : pairs) {
         // Turns a node into its chain position. A node outside the chain, such as the root or an
         // extra child, gives nodes.size(), which no expected pair contains.
         auto at = [&](SnapshotDiskNode *n) {
            return (int)(std::find(nodes.begin(), nodes.end(), n) - nodes.begin());
         };
         got.push_back({at(p.bottom), at(p.top)});
      }
      // Compares the order of the runs as well as their ends.
      EXPECT_EQ(got, c.pairs);
      SnapshotDiskTree_Free(root);
   }
}

} // namespace

TEST_F(SnapshotCreateTest, AnEncryptedDisksChildIsEncryptedAsItsParent)
{
   EncryptMachine();
   std::vector<std::string> refs;
   std::string image = TakeChain(2, &refs);
   std::string child = CurrentDisk();
   EXPECT_EQ(child, P("disk-000002.pqdk"));
   EXPECT_TRUE(ReadDisk(child) == image);
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == refs[1]);
   DiskLibHandle *h = nullptr;
   {
      LogCapture log;
      // Without the keys the child must not open at all, even for reading.
      EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(child.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h)));
   }
   // The same disk opens once the keys are given, so the failure above was due to the missing keys
   // and not to a damaged file.
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_INFO_ONLY, keys_, &h),
             0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_TRUE(info->dataEncrypted);
   EXPECT_FALSE(info->descriptorEncrypted);   /* the parent's is plain text */
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   /* The written sectors are nowhere in the clear. */
   for (const char *f : {"disk-000001.pqdk", "disk-000002.pqdk"}) {
      // The raw file, not the disk read through the library. A whole sector of one letter would be
      // found here if the data had been stored unencrypted.
      std::string bytes = TestSupport_ReadFile(P(f));
      EXPECT_EQ(bytes.find(std::string(512, 'b')), std::string::npos) << f;
      EXPECT_EQ(bytes.find(std::string(512, 'c')), std::string::npos) << f;
   }
}

TEST_F(SnapshotCreateTest, AChildOfAnEncryptedDiskNeedsTheCallersCipher)
{
   EncryptMachine();
   // Set to null at once, so that the destroyed ring can be neither used nor destroyed a second
   // time.
   KeySafeUserRing_Destroy(ring_);
   ring_ = nullptr;
   uint32_t uid = 0;
   LogCapture log;
   SnapshotError err = Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid);
   EXPECT_EQ(SnapshotErrorKind(err), (uint32_t)SNAPSHOT_DISKLIB);
   // Ties the failure to the missing cipher, since the error kind alone would fit any trouble in
   // the disk library.
   EXPECT_TRUE(log.Has("Failed to determine cipher type for"));
   // The failure must leave the machine on its old disk, with no half-made child beside it.
   EXPECT_EQ(CurrentDisk(), P("disk.pqdk"));
   EXPECT_FALSE(File_PathExists(P("disk-000001.pqdk").c_str()));
}
