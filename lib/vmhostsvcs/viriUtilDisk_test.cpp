/*
 * viriUtilDisk_test.cpp --
 *
 *    The disk commands of the host utility table with the real disk
 *    library, written by a client context of the same database and
 *    answered in their element: creation over the table of file kinds and
 *    its refusals, the stamped hardware version, the description against
 *    the library's own record, the space a clone needs against the
 *    volume's free space, clone with progress and a cancel, rename, grow,
 *    shrink, migrate, re-parent, delete (also of a disk already gone),
 *    partitions of a fixture drive, and the redo-log directory a
 *    defragmentation leaves as it found it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibTestUtil.h"
#include "file/file.h"
#include "testsupport/tempRoot.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

// Posts disk commands as elements of a database table and checks each answer twice: once in the
// element itself, once in the disk left on the file system. Run posts a command and returns the
// path prefix its outputs are read from, cmd_ leads to the element's status, and Answer gives the
// outcome as "done" or "error" with a code. KindOf and Metadata then open the disk directly
// through the library, so a wrong answer from the command cannot confirm itself. Two tests fill in
// elements by hand, because they need a cancel or a second command in place before anything runs.
// Error codes are compared as literal text.
class ViriUtilDiskTest : public ViriUtilFixture {
protected:
   ViriUtilDiskTest() : ViriUtilFixture("util/disk/") {}

   /* A sparse disk of 4 MiB made by createDisk. */
   std::string MakeDisk(const std::string &name, bool mono = false)
   {
      std::string path = root_->path(name);
      // 4194304 bytes are 8192 sectors of 512. No flat flag is passed, so the result is sparse,
      // and mono decides between one file and split extents.
      Run("createDisk", {{"file", path}, {"ctlrType", "ide"}, {"hostif", "file"},
                         {"hostif/file/size", "4194304"}, {"hostif/file/mono", mono ? "1" : "0"},
                         {"hwVersion", "7"}});
      // An EXPECT, since gtest's ASSERT macros need a function returning void. After a failure the
      // path is still returned and the calling test goes on.
      EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
      return path;
   }

   /* The library's kind of the disk at path (0 when it does not open). */
   uint32_t KindOf(const std::string &path, uint64_t *capacity = nullptr)
   {
      DiskLibHandle *h = nullptr;
      // Zero can stand for "does not open" because no disk these tests expect has kind 0. On this
      // return *capacity is left untouched, so callers start it at 0.
      if (!DiskLib_IsSuccess(DiskLib_Open(path.c_str(), DISKLIB_FLAG_INFO_ONLY, nullptr, &h))) {
         return 0;
      }
      DiskLibInfo *info = nullptr;
      uint32_t kind = 0;
      // If the info cannot be read, kind stays 0 and the handle is still closed below.
      if (DiskLib_IsSuccess(DiskLib_GetInfo(h, &info))) {
         kind = info->kind;
         // The capacity is in sectors, not bytes; callers multiply by 512 to compare with a
         // command's output.
         if (capacity != nullptr) {
            *capacity = info->capacity;
         }
         DiskLib_FreeInfo(info);
      }
      DiskLib_Close(h);
      return kind;
   }
   std::string Metadata(const std::string &path, const char *key)
   {
      // The two marker strings keep a disk that does not open apart from one that opens but lacks
      // the key, so a failed comparison shows which it was.
      DiskLibHandle *h = nullptr;
      if (!DiskLib_IsSuccess(DiskLib_Open(path.c_str(), DISKLIB_FLAG_INFO_ONLY, nullptr, &h))) {
         return "<no disk>";
      }
      char *value = nullptr;
      DiskLib_GetMetadata(h, key, &value);
      // Copied into a string before the library's buffer is freed; free accepts the null of a
      // missing key.
      std::string v = value != nullptr ? value : "<none>";
      free(value);
      DiskLib_Close(h);
      return v;
   }
};

TEST_F(ViriUtilDiskTest, CreateDiskMakesTheKindItsFlagsName)
{
   // A kind of 0 marks a refusal. The legacy rows show that flag going with neither or both of
   // mono and flat, but not with just one; with both, the kind is 3, the same as without legacy.
   // The last row puts the lower size limit at 1048576 bytes, as one byte less is refused.
   const struct {
      const char *what;
      const char *mono, *flat, *legacy, *lumbra;
      const char *size;
      const char *answer;
      uint32_t kind;
   } cases[] = {
      {"sparse, split", "0", "0", "0", "0", "1048576", "done", 7},
      {"sparse, one file", "1", "0", "0", "0", "1048576", "done", 2},
      {"flat, split", "0", "1", "0", "0", "1048576", "done", 8},
      {"flat, one file", "1", "1", "0", "0", "1048576", "done", 3},
      {"older form", "0", "0", "1", "0", "1048576", "done", 4},
      {"older form, one file", "1", "0", "1", "0", "1048576", "error -3", 0},
      {"older form, flat", "0", "1", "1", "0", "1048576", "error -3", 0},
      {"older form, flat in one file", "1", "1", "1", "0", "1048576", "done", 3},
      {"one byte too small", "0", "0", "0", "0", "1048575", "error -6", 0},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Each case gets a directory of its own, k0, k1 and so on, which createDir asks the command
      // to make, so the extents of one case cannot be taken for another's.
      std::string path = root_->path("k" + std::to_string(n++) + "/disk.pqdk");
      Run("createDisk", {{"file", path}, {"createDir", "1"}, {"ctlrType", "ide"},
                         {"hostif", "file"}, {"hostif/file/size", c.size},
                         {"hostif/file/mono", c.mono}, {"hostif/file/flat", c.flat},
                         {"legacy", c.legacy}, {"hostif/file/lumbra", c.lumbra},
                         {"hwVersion", "7"}});
      EXPECT_EQ(Answer(), c.answer) << Get(cmd_ + "status/error/errMsg");
      // For a refused case this expects 0, which also shows that no disk that opens was left at
      // the path.
      EXPECT_EQ(KindOf(path), c.kind);
      if (c.kind != 0) {
         EXPECT_EQ(Metadata(path, "virtualHWVersion"), "7");
         EXPECT_EQ(Get(cmd_ + "allowCancel"), "1");
      }
   }
}

TEST_F(ViriUtilDiskTest, CreateDiskAdaptersVersionsAndRefusals)
{
   /*
    * A version the limits table does not know as versioned is stamped 7.
    * (Other controller and adapter names are refused by the schema.)
    */
   const struct {
      // The adapter column is what the disk records, not what was asked for: pvscsi and lsisas1068
      // both end up as lsilogic. Versions 3 and 0 are stamped 7, while 9 is kept.
      const char *ctlr, *scsi, *hw;
      const char *answer;
      const char *adapter, *stamped;
   } cases[] = {
      {"scsi", "pvscsi", "7", "done", "lsilogic", "7"},
      {"scsi", "buslogic", "3", "done", "buslogic", "7"},
      {"scsi", "lsisas1068", "0", "done", "lsilogic", "7"},
      {"ide", "", "9", "done", "ide", "9"},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.ctlr) + "/" + c.scsi);
      std::string path = root_->path("a" + std::to_string(n++) + ".pqdk");
      std::map<std::string, std::string> in = {{"file", path}, {"ctlrType", c.ctlr},
                                               {"hostif", "file"}, {"hostif/file/size", "2097152"},
                                               {"hostif/file/mono", "1"}, {"hwVersion", c.hw}};
      // For the ide row the key is left out of the element altogether instead of being set to an
      // empty string.
      if (c.scsi[0] != '\0') {
         in["scsiAdapterType"] = c.scsi;
      }
      Run("createDisk", in);
      EXPECT_EQ(Answer(), c.answer);
      if (c.adapter != nullptr) {
         EXPECT_EQ(Metadata(path, "adapterType"), c.adapter);
         EXPECT_EQ(Metadata(path, "virtualHWVersion"), c.stamped);
      } else {
         EXPECT_FALSE(File_PathExists(path.c_str()));
      }
   }

   /* The older form of a device, no backing and no file make nothing. */
   std::string device = root_->path("dev.pqdk");
   // The first two refusals share one path and the third gives none, so the single existence check
   // at the end covers them all.
   Run("createDisk", {{"file", device}, {"ctlrType", "ide"}, {"hostif", "device"},
                      {"hostif/device/accessType", "wholeDisk"},
                      {"hostif/device/hostdev", "\\\\.\\PhysicalDrive1"}, {"legacy", "1"}});
   EXPECT_EQ(Answer(), "error -3");
   Run("createDisk", {{"file", device}, {"ctlrType", "ide"}});
   EXPECT_EQ(Answer(), "error -6");
   Run("createDisk", {{"ctlrType", "ide"}, {"hostif", "file"}, {"hostif/file/size", "2097152"}});
   EXPECT_EQ(Answer(), "error -6");
   EXPECT_FALSE(File_PathExists(device.c_str()));
}

TEST_F(ViriUtilDiskTest, PartitionsOfAFixtureDriveAndADiskOfOneOfThem)
{
   // The drive name used below is answered from a file of the same name in this directory, so no
   // real drive is read.
   File_CreateDirHierarchy(root_->path("devices").c_str());
   // 8192 sectors hold both partitions with room to spare: the second ends at sector 4096 + 2048 =
   // 6144.
   std::string image(8192 * 512, '\0');
   // Each entry is type, start and length, the last two in sectors. The record takes the place of
   // the image's first sector.
   image.replace(0, 512, DiskLibTest_BootRecord({{0x83, 2048, 2048}, {0x07, 4096, 2048}}));
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("devices/PhysicalDrive1"), image));
   const std::string drive = "\\\\.\\PhysicalDrive1";

   std::string op = Run("getDiskPartitions", {{"hostdev", drive}});
   ASSERT_EQ(Answer(), "done");
   std::vector<std::string> parts = Elements(op + "out/partition/#");
   // Must be fatal, since the lines below index both elements.
   ASSERT_EQ(parts.size(), 2u);
   // The units differ: start is reported in sectors, size in bytes, so 2048 sectors read back as
   // 1048576.
   EXPECT_EQ(Get(parts[0] + "start"), "2048");
   EXPECT_EQ(Get(parts[0] + "size"), std::to_string(2048 * 512));
   EXPECT_EQ(Get(parts[1] + "start"), "4096");
   // Kept because createDisk below is given the type in this same text form.
   std::string type = Get(parts[1] + "type");
   EXPECT_EQ(type, "HPFS/NTFS/exFAT");
   Run("getDiskPartitions", {});
   EXPECT_EQ(Answer(), "error -6");

   // The size handed in has to match the partition table: 1048576 is 2048 sectors, and 1048064 is
   // 2047, one sector short, which is refused.
   const struct {
      const char *what;
      const char *size;
      const char *answer;
   } cases[] = {
      {"the partition's size", "1048576", "done"},
      {"another size", "1048064", "error -6"},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = root_->path("part" + std::to_string(n++) + ".pqdk");
      Run("createDisk", {{"file", path}, {"ctlrType", "ide"}, {"hostif", "device"},
                         {"hostif/device/accessType", "partition"},
                         {"hostif/device/hostdev", drive},
                         {"hostif/device/accessType/partition/#1/start", "4096"},
                         {"hostif/device/accessType/partition/#1/size", c.size},
                         {"hostif/device/accessType/partition/#1/type", type},
                         {"hostif/device/accessType/partition/#1/accessible", "1"}});
      EXPECT_EQ(Answer(), c.answer) << Get(cmd_ + "status/error/errMsg");
      // The answer is a plain char pointer, so it is compared through std::string; == on two
      // pointers would compare addresses.
      EXPECT_EQ(KindOf(path), c.answer == std::string("done") ? 10u : 0u);
   }
   /* The disk describes itself as a device disk of that drive. */
   op = Run("getDiskInfo", {{"file", root_->path("part0.pqdk")}});
   // part0 is the disk of the accepted case, the first row of the table above.
   ASSERT_EQ(Answer(), "done");
   EXPECT_EQ(Get(op + "out/hostif"), "device");
   EXPECT_EQ(Get(op + "out/hostif/device/accessType"), "partition");
   EXPECT_EQ(Get(op + "out/hostif/device/hostdev"), drive);
   parts = Elements(op + "out/hostif/device/accessType/partition/#");
   // Both partitions of the drive are listed although createDisk was given just one; the other
   // appears as not accessible.
   ASSERT_EQ(parts.size(), 2u);
   EXPECT_EQ(Get(parts[0] + "accessible"), "0");
   EXPECT_EQ(Get(parts[1] + "accessible"), "1");
}

TEST_F(ViriUtilDiskTest, GetDiskInfoAndTheSpaceForACloneAgainstTheLibraryAndDf)
{
   std::string path = MakeDisk("info/disk.pqdk", true);
   std::string op = Run("getDiskInfo", {{"file", path}});
   ASSERT_EQ(Answer(), "done");
   uint64_t capacity = 0;
   // The library's own reading supplies the expected capacity: 8192 sectors, which the command
   // must report as 4194304 bytes.
   EXPECT_EQ(KindOf(path, &capacity), 2u);
   EXPECT_EQ(Get(op + "out/capacity"), std::to_string(capacity * 512));
   EXPECT_EQ(Get(op + "out/hwVersion"), "7");
   EXPECT_EQ(Get(op + "out/toolsVersion"), "0");   /* none written */
   EXPECT_EQ(Get(op + "out/numLinks"), "1");
   std::vector<std::string> files = Elements(op + "out/filesInChain/#");
   ASSERT_EQ(files.size(), 1u);
   EXPECT_EQ(Get(files[0] + "file"), path);
   EXPECT_EQ(Get(op + "out/ctlrType"), "ide");
   EXPECT_EQ(Get(op + "out/hostif"), "file");
   EXPECT_EQ(Get(op + "out/hostif/file/mono"), "1");
   EXPECT_EQ(Get(op + "out/hostif/file/flat"), "0");
   EXPECT_EQ(Get(op + "out/encryptedData"), "0");

   op = Run("getDiskSpaceForClone", {{"file", path}});
   ASSERT_EQ(Answer(), "done");
   // atoll turns an empty text into 0, so the check for more than zero also catches an output that
   // was never written.
   int64_t needed = atoll(Get(op + "out/bytesNeeded").c_str());
   EXPECT_GT(needed, 0);
   int64_t freeBytes = atoll(Get(op + "out/bytesFree").c_str());
   // df prints a heading before the number, which tail drops. The quotes keep a path with spaces
   // in one piece.
   int64_t df = atoll(TestSupport_RunCommand("df -B1 --output=avail '" + root_->path("info") + "' | tail -1").c_str());
   // Other processes may write to the volume between the two readings, so they need only agree to
   // within 256 MiB.
   EXPECT_LT(std::llabs(freeBytes - df), 256LL << 20) << freeBytes << " vs " << df;

   // The codes tell the two failures apart: -1 for a named disk that cannot be opened, -6 for a
   // missing input.
   Run("getDiskInfo", {{"file", root_->path("missing.pqdk")}});
   EXPECT_EQ(Answer(), "error -1");
   Run("getDiskInfo", {});
   EXPECT_EQ(Answer(), "error -6");
}

TEST_F(ViriUtilDiskTest, CloneRenameGrowShrinkMigrateAndUnlink)
{
   std::string path = MakeDisk("ops/disk.pqdk");

   std::string copy = root_->path("ops/copy.pqdk");
   // The steps from here on form a chain: the copy is renamed, and the renamed disk is then grown,
   // shrunk, migrated, converted and at last deleted. Their order matters.
   Run("cloneDisk", {{"file", path}, {"newFile", copy}});
   EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
   EXPECT_NE(KindOf(copy), 0u);
   EXPECT_EQ(Get(cmd_ + "allowCancel"), "1");

   /* A clone asked to stop at its first progress report: cancelled, no copy. */
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (hostPath + "util/disk/cmd/##").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      std::string e = element;
      std::string cancelled = root_->path("ops/cancelled.pqdk");
      // Operation, inputs and cancel are committed together, so the command cannot start before
      // its cancel is set.
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      ASSERT_EQ(Vmdb_Set(client, (e + "op").c_str(), "cloneDisk"), 0);
      ASSERT_EQ(Vmdb_Set(client, (e + "op/cloneDisk/in/file").c_str(), path.c_str()), 0);
      ASSERT_EQ(Vmdb_Set(client, (e + "op/cloneDisk/in/newFile").c_str(), cancelled.c_str()), 0);
      ASSERT_EQ(Vmdb_SetBool(client, (e + "cancel").c_str(), true), 0);
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      // Waits for either ending, so a clone that wrongly succeeds fails at the code check below
      // instead of running out the wait.
      ASSERT_TRUE(PumpUntil([&] {
         std::string s = Get(e + "status");
         return s == "done" || s == "error";
      }));
      EXPECT_EQ(Get(e + "status/error/errCode"), "-48");
      EXPECT_EQ(KindOf(cancelled), 0u);
   }

   std::string renamed = root_->path("ops/renamed.pqdk");
   Run("renameDisk", {{"file", copy}, {"newFile", renamed}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(KindOf(copy), 0u);
   EXPECT_NE(KindOf(renamed), 0u);
   Run("renameDisk", {{"file", renamed}});
   EXPECT_EQ(Answer(), "error -6");

   uint64_t capacity = 0;
   // This capacity is given in sectors, unlike the byte size createDisk takes: 16384 is 8 MiB,
   // twice the original 8192.
   Run("growDisk", {{"file", renamed}, {"capacity", std::to_string(16384)}});
   EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
   // If the disk does not open, capacity keeps its 0 and the comparison fails.
   KindOf(renamed, &capacity);
   EXPECT_EQ(capacity, 16384u);

   // Whether the client may cancel depends on the mode: shrinkMode 1 does not offer it, shrinkMode
   // 0 does.
   const struct {
      const char *mode;
      const char *allowCancel;
   } shrinks[] = {{"1", "0"}, {"0", "1"}};
   for (const auto &s : shrinks) {
      SCOPED_TRACE(s.mode);
      Run("shrinkDisk", {{"file", renamed}, {"shrinkMode", s.mode}});
      EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
      EXPECT_EQ(Get(cmd_ + "allowCancel"), s.allowCancel);
   }

   // createType uses the same numbers as the library's kinds, so asking for 2 must read back as
   // kind 2.
   Run("migrateDisk", {{"file", renamed}, {"createType", "2"}});
   EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
   EXPECT_EQ(KindOf(renamed), 2u);
   Run("migrateDisk", {{"file", renamed}, {"createType", "9"}});
   EXPECT_EQ(Answer(), "error -6");

   Run("convertHwVersion", {{"file", renamed}, {"hwVersion", "8"}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(Metadata(renamed, "virtualHWVersion"), "8");

   Run("unlinkDisk", {{"file", renamed}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_FALSE(File_PathExists(renamed.c_str()));
   /* Its files already gone: still done. */
   Run("unlinkDisk", {{"file", renamed}});
   EXPECT_EQ(Answer(), "done");

   Run("adminAddHostDisks", {{"uacParam", "3"}});
   EXPECT_EQ(Answer(), "done");
}

TEST_F(ViriUtilDiskTest, AChildFollowsItsRenamedParentByReparenting)
{
   std::string base = MakeDisk("chain/base.pqdk", true);
   DiskLibHandle *bh = nullptr;
   ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &bh), DISKLIBERR_SUCCESS);
   DiskLibCreateParams p = {};
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   std::string child = root_->path("chain/child.pqdk");
   // The params hold a bare pointer into child, so that string has to stay alive and unchanged
   // until DiskLib_CreateChild returns.
   p.path = child.c_str();
   ASSERT_EQ(DiskLib_CreateChild(bh, &p), DISKLIBERR_SUCCESS);
   // Closed before the rename, so the test holds no handle on the base while its file moves.
   DiskLib_Close(bh);

   std::string moved = root_->path("chain/moved.pqdk");
   Run("renameDisk", {{"file", base}, {"newFile", moved}});
   ASSERT_EQ(Answer(), "done");
   std::string op = Run("getDiskInfo", {{"file", child}});
   EXPECT_EQ(Answer(), "error -1");   /* its parent is not where it says */
   // Points the child at the parent's new place, after which the same getDiskInfo that just failed
   // succeeds.
   Run("reparentDisk", {{"child", child}, {"parent", moved}});
   EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
   op = Run("getDiskInfo", {{"file", child}});
   ASSERT_EQ(Answer(), "done");
   // The child and its parent each count as one link.
   EXPECT_EQ(Get(op + "out/numLinks"), "2");
   Run("reparentDisk", {{"child", child}});
   EXPECT_EQ(Answer(), "error -6");
}

TEST_F(ViriUtilDiskTest, ADefragmentationPutsTheRedoLogDirectoryBack)
{
   std::string path = MakeDisk("defrag/disk.pqdk");
   std::string cfg = root_->path("defrag/machine.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\n"
                                          "ide0:0.present = \"TRUE\"\n"
                                          "ide0:0.fileName = \"disk.pqdk\"\n"));
   // The redo-log directory is state of the whole process. Setting it hands back the previous
   // value, which the caller must free; the value set here is what each defragmentation has to
   // leave behind.
   free(DiskLib_SetRedoLogDir("/earlier/redo"));
   Run("defragmentDisk", {{"file", path}, {"cfgFile", cfg}, {"progress", "1"}});
   EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
   char *dir = DiskLib_GetRedoLogDir();
   EXPECT_STREQ(dir, "/earlier/redo");
   free(dir);

   /* Two at once, each of another machine: both run, and the directory is back after. */
   std::string other = MakeDisk("defrag2/disk.pqdk");
   std::string otherCfg = root_->path("defrag2/machine.qor");
   // This machine names a working directory of its own, while the first configuration has none, so
   // the two commands run with different settings.
   ASSERT_TRUE(TestSupport_WriteFile(otherCfg, "config.version = \"8\"\n"
                                               "workingDir = \"" + root_->path("defrag2") +
                                               "\"\n"));
   std::vector<std::string> elements;
   // A single transaction publishes both commands, so neither is on offer before the other.
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   for (const auto &[file, config] : {std::pair{path, cfg}, std::pair{other, otherCfg}}) {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (hostPath + "util/disk/cmd/##").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      std::string e = element;
      elements.push_back(e);
      ASSERT_EQ(Vmdb_Set(client, (e + "op").c_str(), "defragmentDisk"), 0);
      ASSERT_EQ(Vmdb_Set(client, (e + "op/defragmentDisk/in/file").c_str(), file.c_str()), 0);
      ASSERT_EQ(Vmdb_Set(client, (e + "op/defragmentDisk/in/cfgFile").c_str(), config.c_str()), 0);
   }
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   for (const std::string &e : elements) {
      // Only "done" ends this wait. If a command ends in an error, the wait fails and the message
      // shows the status it had reached.
      ASSERT_TRUE(PumpUntil([&] { return Get(e + "status") == "done"; })) << Get(e + "status");
   }
   // Reads the directory and clears it in one call, so "/earlier/redo" does not stay set for tests
   // that run later in this process.
   dir = DiskLib_SetRedoLogDir(nullptr);
   EXPECT_STREQ(dir, "/earlier/redo");
   free(dir);
   Run("defragmentDisk", {{"cfgFile", cfg}});
   EXPECT_EQ(Answer(), "error -6");
}

TEST_F(ViriUtilDiskTest, TheProgressBridgeReportsPercentagesAndTheCancel)
{
   // Run here just to obtain an element with an operation path that the progress function can work
   // under.
   std::string op = Run("adminAddHostDisks", {});
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   // The progress function is handed nothing but the context, so the context's current path
   // decides which element it reports to.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, op.c_str()), 0);
   // A total of 0 counts as complete instead of dividing by zero, and 1 of 3 comes out as the
   // whole number 33.
   const struct {
      uint64_t done, total;
      const char *percent;
   } cases[] = {{0, 0, "100"}, {5, 10, "50"}, {10, 10, "100"}, {1, 3, "33"}};
   for (const auto &c : cases) {
      // True tells the library to carry on.
      EXPECT_TRUE(VIRIDiskLibProgressFunc(ctx, c.done, c.total));
      EXPECT_EQ(Get(cmd_ + "status/inProgress/percentDone"), c.percent);
   }
   // Two levels up from the operation's own path is the element, where the cancel flag sits beside
   // op.
   ASSERT_EQ(Vmdb_SetBool(ctx, "../../cancel", true), 0);
   // With the flag set the function returns false even though the work is only half done, which is
   // how a running disk operation learns that it should stop.
   EXPECT_FALSE(VIRIDiskLibProgressFunc(ctx, 1, 2));
   Vmdb_FreeCtx(ctx);
}

}  // namespace
