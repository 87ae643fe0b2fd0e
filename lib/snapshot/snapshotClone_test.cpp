/*
 * snapshotClone_test.cpp --
 *
 *    Tests of cloning a machine whose disks are written through the disk
 *    library: full clones of the current state and of a snapshot reading
 *    byte for byte as their source, linked clones over a snapshot's disk
 *    recorded in both machines, the refusals that touch nothing, a
 *    cancelled clone that leaves no new file, and the data keys of an
 *    encrypted clone kept out of its configuration's clear text.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/encFile.h"
#include "file/file.h"
#include "snapshot/snapshotTestDisks.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

/* The file's bytes through the encrypted-file layer with key (NULL: plain); "" when it does not open. */
std::string
ReadThrough(const std::string &path, CryptoKey *key)
{
   // The open does the key check: with a key that does not fit, or none for an encrypted file, it
   // fails and the caller sees "". Tests rely on that by comparing with "" to show that a key is
   // refused.
   EncFile *f = nullptr;
   if (EncFile_OpenEx(&f, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, key) != 0) {
      return "";
   }
   // The buffer takes its length from the layer's own size for the file, so a read that stops
   // early leaves done below out.size() and also ends as "". A partial text is never returned.
   std::string out(EncFile_GetSize(f), '\0');
   size_t done = 0;
   int err = EncFile_Read(f, out.data(), out.size(), &done);
   EncFile_Close(f);
   return err == 0 && done == out.size() ? out : "";
}

// Progress callback that ignores its arguments and never cancels. Tests that do not look at
// progress still pass it, because a clone without a callback is refused with SNAPSHOT_INVAL.
bool
KeepGoing(void *, int)
{
   return true;
}

// Fixture with the source machine in the test root and an empty subdirectory "clone" for the
// targets. Keeping them apart lets a test list "clone" and see just what a clone call left there.
class SnapshotCloneTest : public SnapshotVMTest {
protected:
   // The base SetUp has to run first, since the configuration that is extended here must already
   // exist. The added lines hold identity values a clone must not inherit, so a plain copy of the
   // configuration would fail the tests.
   void SetUp() override
   {
      SnapshotVMTest::SetUp();
      ASSERT_EQ(mkdir(P("clone").c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(P("vm.nvram"), "nvram of the source"));
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), TestSupport_ReadFile(Cfg()) +
                                                  "uuid.bios = \"56 4d 11\"\n"
                                                  "vc.uuid = \"52 00 aa\"\n"
                                                  "inVMTeam = \"TRUE\"\n"
                                                  "displayName = \"source\"\n"));
   }
   // The stem "c" matters: the clone's nvram is expected under the same stem, as clone/c.nvram.
   std::string NewCfg() const { return P("clone/c.qor"); }
   std::string NewCfgText() { return TestSupport_ReadFile(NewCfg()); }
   /* Whether text has line as a whole line. */
   bool Has(const std::string &text, const std::string &line)
   {
      // A match inside a longer line is skipped and the search resumes one character on. Looking
      // for uuid = "" in vc.uuid = "" matches at offset 3, where the character before is a dot, so
      // it does not count.
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
         // The end of the text counts as a line end, so a last line without a newline still
         // matches. A carriage return is accepted too, which covers CRLF files.
         char after = at + line.size() < text.size() ? text[at + line.size()] : '\n';
         if ((at == 0 || text[at - 1] == '\n') && (after == '\r' || after == '\n')) {
            return true;
         }
      }
      return false;
   }
   /* The source's directory. */
   std::string Dir() const
   {
      // The path of "." ends in "/.", and dropping these two characters leaves the bare directory,
      // as it has to appear in fileSearchPath.
      std::string dir = root_.path(".");
      return dir.substr(0, dir.size() - 2);
   }
};

TEST_F(SnapshotCloneTest, AFullCloneOfTheCurrentStateReadsAsTheSourceOnItsOwnDisks)
{
   std::vector<std::string> refs;
   // TakeChain returns the content of the current state and fills refs with the content at each
   // snapshot: refs[0] belongs to uid 1, refs[1] to uid 2.
   std::string image = TakeChain(2, &refs);
   std::string sourceCfg = TestSupport_ReadFile(Cfg());
   std::vector<int> seen;
   // The lambda captures nothing so that it can convert to a plain function pointer; the vector
   // reaches it through the data argument, &seen.
   auto progress = [](void *data, int percent) {
      static_cast<std::vector<int> *>(data)->push_back(percent);
      return true;
   };
   SnapshotCloneOptions opts = {};
   // Uid 0 stands for the current state rather than a snapshot.
   ASSERT_EQ(Snapshot_CloneVM(Cfg().c_str(), nullptr, nullptr, 0, SNAPSHOT_CLONE_FULL,
                              NewCfg().c_str(), "the clone", &opts, progress, &seen),
             0u);
   EXPECT_FALSE(seen.empty());
   EXPECT_EQ(CurrentDisk(NewCfg()), P("clone/disk-cl1.pqdk"));
   EXPECT_TRUE(ReadDisk(CurrentDisk(NewCfg())) == image);
   // The source's current disk sits on a chain of three after two snapshots. Length 1 shows that
   // the clone merged the chain instead of copying its links.
   EXPECT_EQ(DiskChainLength(CurrentDisk(NewCfg())), 1u) << "the clone stands alone";
   EXPECT_EQ(TestSupport_ReadFile(P("clone/c.nvram")), "nvram of the source");
   std::string cfg = NewCfgText();
   // SetUp gave the source other values for uuid.bios, vc.uuid, inVMTeam and displayName, so these
   // lines prove a rewrite and not a carried-over setting.
   for (const char *line : {"uuid.bios = \"\"", "uuid.location = \"\"", "vc.uuid = \"\"",
                            "inVMTeam = \"FALSE\"", "displayName = \"the clone\"",
                            "nvram = \"c.nvram\"", "scsi0:0.fileName = \"disk-cl1.pqdk\""}) {
      EXPECT_TRUE(Has(cfg, line)) << line << "\n" << cfg;
   }
   // A clone with its own disks has no parent to find in another directory; a linked clone does
   // get this entry.
   EXPECT_EQ(cfg.find("fileSearchPath"), std::string::npos) << cfg;
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(NewCfg().c_str(), nullptr, nullptr, &tree), 0u);
   // The source's two snapshots are not taken along, and cloneOf stays null because a full clone
   // does not depend on its source.
   EXPECT_EQ(tree->numEntries, 0);
   EXPECT_EQ(tree->cloneOf, nullptr);
   Snapshot_FreeTree(tree);

   /* The source is as it was; the clone is a machine of its own. */
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), sourceCfg);
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(NewCfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   // Numbering starts afresh at 1 in the clone, although the source has already used uids 1 and 2.
   // The new disk's name builds on disk-cl1 in the same way.
   EXPECT_EQ(uid, 1u);
   EXPECT_EQ(CurrentDisk(NewCfg()), P("clone/disk-cl1-000001.pqdk"));
   EXPECT_TRUE(ReadDisk(CurrentDisk(NewCfg())) == image);
}

TEST_F(SnapshotCloneTest, AFullCloneOfASnapshotTakesItsDisksAndTypes)
{
   std::vector<std::string> refs;
   // Three snapshots put uid 2 in the middle, with a snapshot on either side and the current state
   // beyond, so the clone has to pick the right point in the chain.
   TakeChain(3, &refs);
   struct Case {
      // The requested disk type, paired with the createType text expected in the new disk's
      // descriptor. KEEP expects monolithicFlat, the type of the source's own disk.
      int diskType;
      const char *createType;
   } cases[] = {
      {SNAPSHOT_CLONE_DISK_KEEP, "monolithicFlat"},
      {SNAPSHOT_CLONE_DISK_SPARSE, "splitSparse"},
      {SNAPSHOT_CLONE_DISK_PREALLOCATED, "splitFlat"},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.diskType);
      // Each round needs a fresh target, c0 to c2, because a configuration that already exists is
      // refused.
      std::string cfgPath = P("clone/c" + std::to_string(n++) + ".qor");
      SnapshotCloneOptions opts = {};
      opts.diskType = c.diskType;
      ASSERT_EQ(Snapshot_CloneVM(Cfg().c_str(), nullptr, nullptr, 2, SNAPSHOT_CLONE_FULL,
                                 cfgPath.c_str(), "c", &opts, KeepGoing, nullptr),
                0u);
      std::string disk = CurrentDisk(cfgPath);
      EXPECT_TRUE(ReadDisk(disk) == refs[1]);
      EXPECT_EQ(DiskChainLength(disk), 1u);
      EXPECT_NE(TestSupport_ReadFile(disk).find(c.createType), std::string::npos)
         << TestSupport_ReadFile(disk);
   }
}

TEST_F(SnapshotCloneTest, ALinkedCloneGrowsOverTheSnapshotsDiskAndBothMachinesKnowIt)
{
   std::vector<std::string> refs;
   std::string image = TakeChain(2, &refs);
   SnapshotCloneOptions opts = {};
   // The clone is based on the disk frozen by snapshot 2, which is disk-000001; the source itself
   // goes on writing to disk-000002.
   ASSERT_EQ(Snapshot_CloneVM(Cfg().c_str(), nullptr, nullptr, 2, SNAPSHOT_CLONE_LINKED,
                              NewCfg().c_str(), "linked", &opts, KeepGoing, nullptr),
             0u);
   /* Named beside the source's disks: the source has disk-000002 already. */
   std::string disk = CurrentDisk(NewCfg());
   EXPECT_EQ(disk, P("clone/disk-000003.pqdk"));
   EXPECT_TRUE(ReadDisk(disk) == refs[1]);
   // Three links: the clone's disk-000003, then the source's disk-000001, then the source's base
   // disk.
   EXPECT_EQ(DiskChainLength(disk), 3u);
   /* Its writes stay its own. */
   WriteSectors(disk, 7, std::string(512, 'L'));
   // The write to sector 7 must land in disk-000003 alone. The shared parent is checked as well as
   // the source's current disk, since a changed parent would damage both machines.
   EXPECT_TRUE(ReadDisk(P("disk-000001.pqdk")) == refs[1]);
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);

   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(NewCfg().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_NE(tree->cloneOf, nullptr);
   // The link is kept at both ends: the clone names the source's configuration in cloneOf, and the
   // source lists the clone under the snapshot it was made from, entries[1] for uid 2, and not
   // under entries[0].
   EXPECT_EQ(std::string(tree->cloneOf->str), Cfg());
   Snapshot_FreeTree(tree);
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 2);
   ASSERT_NE(tree->entries[1].cloneList, nullptr);
   EXPECT_EQ(std::string(tree->entries[1].cloneList->str), NewCfg());
   EXPECT_EQ(tree->entries[0].cloneList, nullptr);
   Snapshot_FreeTree(tree);
   std::string cfg = NewCfgText();
   // The clone's own directory comes first and the source's second, so the parent disk can be
   // found outside the clone's directory.
   EXPECT_TRUE(Has(cfg, "fileSearchPath = \".;" + Dir() + "\"")) << cfg;

   /* Deleting the snapshot warns of the clone and keeps the disk it grows on. */
   LogCapture log;
   const uint32_t two[] = {2};
   ASSERT_EQ(Snapshot_Delete(Cfg().c_str(), nullptr, nullptr, two, 1, false, false), 0u);
   EXPECT_TRUE(log.Has("Deleting a snapshot with these depending clones"));
   EXPECT_TRUE(log.Has(NewCfg()));
   // The source no longer needs this disk for snapshot 2, but the clone's disk still has it as
   // parent, so deleting the snapshot must not remove or merge it.
   EXPECT_TRUE(File_PathExists(P("disk-000001.pqdk").c_str()));
   // Sector 7 covers bytes 3584 to 4095 and must still hold the clone's own write. Putting the
   // snapshot's bytes back there lets one comparison show that all the other sectors are
   // unchanged.
   std::string mine = ReadDisk(disk);
   EXPECT_EQ(mine.substr(7 * 512, 512), std::string(512, 'L'));
   mine.replace(7 * 512, 512, refs[1].substr(7 * 512, 512));
   EXPECT_TRUE(mine == refs[1]);
}

TEST_F(SnapshotCloneTest, RefusalsTouchNothing)
{
   std::vector<std::string> refs;
   TakeChain(1, &refs);
   ASSERT_TRUE(TestSupport_WriteFile(P("clone/taken.qor"), "mine"));
   // The crypto and disk type options are valid for a full clone. They are refused for a linked
   // one, which goes on writing over the source's existing disk.
   SnapshotCloneOptions plainOpts = {}, cryptoOpts = {}, typeOpts = {};
   cryptoOpts.cryptoProperty = 1;
   typeOpts.diskType = SNAPSHOT_CLONE_DISK_SPARSE;
   // One call and the error kind it must give. Uid 0 cannot be linked, as there is no snapshot to
   // build on; type 2 is neither full nor linked; uid 9 does not exist after a single snapshot.
   // For the same taken target, flags 1 gives SNAPSHOT_EXISTS but flags 3 gives SNAPSHOT_INVAL, so
   // bad flags win over the existing file.
   struct Case {
      uint32_t uid;
      int type;
      uint32_t flags;
      const char *target;
      const SnapshotCloneOptions *opts;
      bool callback;
      uint32_t kind;
   } cases[] = {
      {0, SNAPSHOT_CLONE_LINKED, 1, "clone/c.qor", &plainOpts, true, SNAPSHOT_INVAL},
      {1, 2, 1, "clone/c.qor", &plainOpts, true, SNAPSHOT_INVAL},
      {1, SNAPSHOT_CLONE_FULL, 1, "clone/c.qor", &plainOpts, false, SNAPSHOT_INVAL},
      {1, SNAPSHOT_CLONE_FULL, 1, "clone/taken.qor", &plainOpts, true, SNAPSHOT_EXISTS},
      {1, SNAPSHOT_CLONE_FULL, 3, "clone/taken.qor", &plainOpts, true, SNAPSHOT_INVAL},
      {1, SNAPSHOT_CLONE_LINKED, 1, "clone/c.qor", &cryptoOpts, true, SNAPSHOT_INVAL},
      {1, SNAPSHOT_CLONE_LINKED, 1, "clone/c.qor", &typeOpts, true, SNAPSHOT_INVAL},
      {9, SNAPSHOT_CLONE_FULL, 1, "clone/c.qor", &plainOpts, true, SNAPSHOT_UNKNOWNUID},
      {9, SNAPSHOT_CLONE_LINKED, 1, "clone/c.qor", &plainOpts, true, SNAPSHOT_UNKNOWNUID},
   };
   std::string sourceCfg = TestSupport_ReadFile(Cfg());
   // A linked clone is also recorded on the source's side, so this file is compared too: a refusal
   // must not leave half a record behind.
   std::string sourceDb = TestSupport_ReadFile(P("vm.pqsd"));
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.uid << " " << c.type << " " << c.target);
      EXPECT_EQ(SnapshotErrorKind(Snapshot_CloneWithFlags(
                   Cfg().c_str(), nullptr, nullptr, c.uid, c.type, c.flags, P(c.target).c_str(),
                   "c", c.opts, c.callback ? KeepGoing : nullptr, nullptr)),
                c.kind);
      char **names = nullptr;
      int n = File_ListDir(P("clone").c_str(), &names);
      // The file placed there beforehand is the only one allowed; a stray disk or configuration
      // raises the count.
      EXPECT_EQ(n, 1);
      for (int i = 0; i < n; i++) {
         EXPECT_STREQ(names[i], "taken.qor");
         // The listing hands over both the array and each name in it, so they are freed
         // separately.
         free(names[i]);
      }
      free(names);
      EXPECT_EQ(TestSupport_ReadFile(P("clone/taken.qor")), "mine");
      EXPECT_EQ(TestSupport_ReadFile(Cfg()), sourceCfg);
      EXPECT_EQ(TestSupport_ReadFile(P("vm.pqsd")), sourceDb);
   }
}

TEST_F(SnapshotCloneTest, APlainMachineClonedWithNewKeysNeverStoresTheKeyInTheClear)
{
   ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring_, "the user's password", "AES-128"), 0);
   // Both values must give the clone a data key of its own although the source is plain and has
   // none.
   for (int crypto : {2, 3}) {
      SCOPED_TRACE(crypto);
      std::string cfg = P("clone/c" + std::to_string(crypto) + ".qor");
      SnapshotCloneOptions opts = {};
      opts.cryptoProperty = crypto;
      ASSERT_EQ(Snapshot_CloneVM(Cfg().c_str(), nullptr, ring_, 0, SNAPSHOT_CLONE_FULL, cfg.c_str(),
                                 "the clone", &opts, KeepGoing, nullptr),
                0u);
      std::string bytes = TestSupport_ReadFile(cfg);
      // The raw bytes are searched, not the unlocked dictionary: the key's entry name must not be
      // readable, while encryption.keySafe has to be, as it is needed to unlock the rest.
      EXPECT_EQ(bytes.find("dataFileKey"), std::string::npos) << bytes;
      EXPECT_NE(bytes.find("encryption.keySafe"), std::string::npos) << bytes;

      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGet(cfg.c_str(), nullptr, ring_, SNAPSHOT_LOCK_NONE, &info), 0u);
      ASSERT_NE(info->dataKey, nullptr);
      char *keyText = nullptr;
      size_t keyLength = 0;
      // Searching for the exported text of the key itself also catches a key written in the clear
      // under some other name.
      ASSERT_EQ(CryptoKey_Export(info->dataKey, nullptr, &keyText, &keyLength), 0);
      EXPECT_EQ(bytes.find(keyText), std::string::npos);
      free(keyText);
      // The clone's disk is read with the keys found in its configuration, so info may be freed
      // only after this comparison.
      EXPECT_TRUE(ReadDisk(CurrentDisk(cfg), info->allDataKeys) == ReadDisk(CurrentDisk()));
      SnapshotConfigInfoFree(info);

      /* Without the caller's ring the clone's configuration does not open. */
      Dictionary *dict = Dictionary_Create();
      EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, cfg.c_str(), nullptr, nullptr, 0));
      Dictionary_Destroy(dict);
   }
}

TEST_F(SnapshotCloneTest, ACancelledCloneLeavesNoNewFileAndTheSpaceIsTheDisksSize)
{
   std::vector<std::string> refs;
   TakeChain(1, &refs);
   uint64_t bytes = 0;
   SnapshotCloneOptions opts = {};
   ASSERT_EQ(Snapshot_GetSpaceRequiredForClone(Cfg().c_str(), nullptr, nullptr, 1, &opts, &bytes),
             0u);
   // The source's disk is flat, so its clone needs the full size, sectors times 512 bytes. A
   // sparse clone may need less but not more, hence the upper bound below.
   EXPECT_EQ(bytes, kSnapshotTestSectors * 512);
   opts.diskType = SNAPSHOT_CLONE_DISK_SPARSE;
   ASSERT_EQ(Snapshot_GetSpaceRequiredForClone(Cfg().c_str(), nullptr, nullptr, 0, &opts, &bytes),
             0u);
   EXPECT_LE(bytes, kSnapshotTestSectors * 512);
   EXPECT_EQ(Snapshot_GetSpaceRequiredForClone(Cfg().c_str(), nullptr, nullptr, 7, &opts, &bytes),
             SnapshotMakeError(SNAPSHOT_UNKNOWNUID));

   // Returning false from the first progress call on asks the clone to stop, which must come back
   // as a cancel error and not as success.
   auto cancel = [](void *, int) { return false; };
   EXPECT_TRUE(Snapshot_IsCancelError(Snapshot_CloneVM(Cfg().c_str(), nullptr, nullptr, 0,
                                                       SNAPSHOT_CLONE_FULL, NewCfg().c_str(), "c",
                                                       &opts, cancel, nullptr)));
   char **names = nullptr;
   int n = File_ListDir(P("clone").c_str(), &names);
   // Nothing was in the directory before, so any name found is a leftover, and each is reported as
   // its own failure.
   for (int i = 0; i < n; i++) {
      ADD_FAILURE() << names[i];
      free(names[i]);
   }
   free(names);
}

TEST_F(SnapshotCloneTest, ACloneOfASuspendedSnapshotResumesFromItsFileReadOnly)
{
   WriteSuspendState();
   // The configuration has to name the suspend file before the snapshot is taken; that is what
   // makes the snapshot a suspended one with a state file of its own, vm-Snapshot1.pqsn.
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), TestSupport_ReadFile(Cfg()) +
                                               "checkpoint.vmState = \"vm.pqss\"\n"));
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid), 0u);
   SnapshotCloneOptions opts = {};
   ASSERT_EQ(Snapshot_CloneVM(Cfg().c_str(), nullptr, nullptr, uid, SNAPSHOT_CLONE_FULL,
                              NewCfg().c_str(), "c", &opts, KeepGoing, nullptr),
             0u);
   std::string cfg = NewCfgText();
   // The path is a full one into the source's directory because the state file is not copied. The
   // readOnly entry goes with it, as the file still belongs to the source's snapshot.
   EXPECT_TRUE(Has(cfg, "checkpoint.vmState = \"" + P("vm-Snapshot1.pqsn") + "\"")) << cfg;
   EXPECT_TRUE(Has(cfg, "checkpoint.vmState.readOnly = \"TRUE\"")) << cfg;
   EXPECT_EQ(TestSupport_ReadFile(P("clone/c.nvram")), "nvram of the source");
}

} // namespace

TEST_F(SnapshotCloneTest, AFullCloneOfAnEncryptedDiskReadsBackUnderItsOwnKeys)
{
   EncryptMachine();
   /* The nvram is encrypted under the machine's data key. */
   SnapshotConfigInfo *source = nullptr;
   // This info is held until the end of the test, because its data key is tried against every
   // clone's nvram in the loop.
   ASSERT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, ring_, SNAPSHOT_LOCK_NONE, &source), 0u);
   ASSERT_NE(source->dataKey, nullptr);
   // Copies from plain (null key) to encrypted under the data key, into a second file that then
   // replaces the first by rename. The read without a key below confirms that the starting point
   // really is encrypted.
   ASSERT_EQ(EncFile_CopyFile(P("vm.nvram").c_str(), nullptr, P("vm.nvram.new").c_str(),
                              source->dataKey, false),
             0);
   ASSERT_EQ(rename(P("vm.nvram.new").c_str(), P("vm.nvram").c_str()), 0);
   EXPECT_EQ(ReadThrough(P("vm.nvram"), nullptr), "");
   std::vector<std::string> refs;
   std::string image = TakeChain(1, &refs);
   struct Case {
      // The cryptoProperty value and what it must leave encrypted on the source's disk, whose data
      // is encrypted but whose descriptor is not: 0 keeps that state, 1 removes encryption, 2
      // encrypts the descriptor only, 3 both.
      int crypto;
      bool dataEncrypted;
      bool descriptorEncrypted;
   } cases[] = {{0, true, false}, {1, false, false}, {2, false, true}, {3, true, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.crypto);
      std::string cfg = P("clone/c" + std::to_string(c.crypto) + ".qor");
      SnapshotCloneOptions opts = {};
      opts.cryptoProperty = c.crypto;
      ASSERT_EQ(Snapshot_CloneVM(Cfg().c_str(), nullptr, ring_, 0, SNAPSHOT_CLONE_FULL, cfg.c_str(),
                                 "the clone", &opts, KeepGoing, nullptr),
                0u);
      std::string disk = CurrentDisk(cfg);
      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGet(cfg.c_str(), nullptr, ring_, SNAPSHOT_LOCK_READ, &info), 0u);
      // Only value 1 ends without a data key. The null key then makes the nvram check below read
      // the file as plain text, so one line serves all four cases.
      EXPECT_EQ(info->dataKey != nullptr, c.crypto != 1);
      EXPECT_TRUE(ReadDisk(disk, info->allDataKeys) == image);
      /* The nvram moved to the clone's own key, or to plain text. */
      std::string nvram = P("clone/c" + std::to_string(c.crypto) + ".nvram");
      EXPECT_EQ(ReadThrough(nvram, info->dataKey), "nvram of the source");
      if (c.crypto != 1) {
         // The clone's nvram must not open with the source's data key, which shows it was
         // encrypted anew and not copied as it was.
         EXPECT_EQ(ReadThrough(nvram, source->dataKey), "");
      }
      LogCapture log;
      DiskLibHandle *h = nullptr;
      DiskLibError plain = DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h);
      // An encrypted descriptor alone is enough to stop an open without keys, so of the four cases
      // only value 1 succeeds here.
      EXPECT_EQ(DiskLib_IsSuccess(plain), !c.dataEncrypted && !c.descriptorEncrypted);
      DiskLib_Close(h);
      if (c.crypto != 1) {
         /* A new data key: the source's keys do not open the clone. */
         EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, keys_, &h)));
      }
      ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, info->allDataKeys, &h), 0u);
      DiskLibInfo *di = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &di), 0u);
      // Success or failure to open cannot tell the two kinds of encryption apart, so both are
      // checked in the disk's own information.
      EXPECT_EQ(di->dataEncrypted, c.dataEncrypted);
      EXPECT_EQ(di->descriptorEncrypted, c.descriptorEncrypted);
      DiskLib_FreeInfo(di);
      DiskLib_Close(h);
      // Freed last in the round, since the disk was opened with allDataKeys from it.
      SnapshotConfigInfoFree(info);
   }
   SnapshotConfigInfoFree(source);
   // After four clones with different encryption the source's disk still reads as it did before
   // the first.
   EXPECT_TRUE(ReadDisk(CurrentDisk()) == image);
}
