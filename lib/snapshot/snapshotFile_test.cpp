/*
 * snapshotFile_test.cpp --
 *
 *    Tests of snapshot file contents: the configuration, nvram and
 *    extended configuration stored in group "Snapshot" and written back,
 *    reading and replacing a stored configuration in place, and the
 *    screenshots of a checkpoint file, a damaged count among them.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "misc/byteBuf.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

bool
Exists(const std::string &path)
{
   return access(path.c_str(), F_OK) == 0;
}

/* The stored length of a block of group "Snapshot", or -1 when it is not there. */
int64_t
BlockLength(const std::string &path, const char *name)
{
   // Reads the size the dumper reports, not the length of the text, so the room is included. A
   // file that cannot be opened gives -1 just like a missing block.
   DumperState *d = Dumper_Create(nullptr, nullptr);
   int64_t length = -1;
   if (Dumper_BeginRestore(d, path.c_str(), false) == DUMPER_SUCCESS) {
      uint64_t size = ~(uint64_t)0;
      if (Dumper_BeginRestoreGroup(d, "Snapshot") &&
          Dumper_BeginReadBlock(d, name, -1, -1, &size)) {
         length = (int64_t)size;
         Dumper_EndReadBlock(d);
      }
      Dumper_EndRestoreGroup(d, "Snapshot");
      Dumper_EndRestore(d, false);
   }
   free(d);
   return length;
}

// Each test gets a new fixture and with it an empty directory of its own, in which WriteVM lays
// out a VM and Record loads it.
class SnapshotFileTest : public ::testing::Test {
protected:
   /* The log lives in a root of its own, made before any test's root. */
   static void SetUpTestSuite() { TestLog_Path(); }
   std::string P(const char *name) const { return root_.path(name); }
   /* A configuration of about 500 bytes, with the given extra lines. */
   std::string WriteVM(const std::string &extra, const std::string &db = "")
   {
      // The padding makes up for the extra lines, so the file is 470 bytes whatever they are: 21
      // for the version line, extra, 7 + (440 - extra) + 2 for the pad line. Extra must not exceed
      // 440 bytes, or the unsigned subtraction wraps.
      std::string cfg = "config.version = \"8\"\n" + extra + "pad = \"" +
                        std::string(440 - extra.size(), 'p') + "\"\n";
      EXPECT_TRUE(TestSupport_WriteFile(P("vm.qor"), cfg));
      if (!db.empty()) {
         EXPECT_TRUE(TestSupport_WriteFile(P("vm.pqsd"), db));
      }
      return cfg;
   }
   // Loads the record of vm.qor under the given lock; the test must free it with
   // SnapshotConfigInfoFree. After a failure it may return null, so the tests check for that
   // before using it.
   SnapshotConfigInfo *Record(int mode)
   {
      SnapshotConfigInfo *info = nullptr;
      EXPECT_EQ(SnapshotConfigInfoGetEx(P("vm.qor").c_str(), nullptr, nullptr, false, true, mode,
                                        &info),
                0u);
      return info;
   }
   TempRoot root_;
};

// Runs gather, dump, restore and write back for each combination of optional files, to show that
// an absent file stays absent all the way and is not turned into an empty one.
TEST_F(SnapshotFileTest, TheVMsFilesAreStoredAndWrittenBack)
{
   struct Case {
      bool nvram, extended;
   } cases[] = {{false, false}, {true, false}, {true, true}, {false, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.nvram << c.extended);
      // All cases share one directory, so what the previous one left must go; otherwise an old
      // nvram file would be picked up by a case that has none.
      for (const char *f : {"nvram", "ext.qor", "vm.pqsn", "nvram.out"}) {
         unlink(P(f).c_str());
      }
      WriteVM(c.extended ? "extendedConfigFile = \"ext.qor\"\n" : "");
      // The length is given because the second byte is zero. It also shows that nvram, unlike the
      // texts, is not cut at a zero byte.
      const std::string nvram("\x01\x00\x02\xff", 4);
      if (c.nvram) {
         ASSERT_TRUE(TestSupport_WriteFile(P("nvram"), nvram));
      }
      if (c.extended) {
         ASSERT_TRUE(TestSupport_WriteFile(P("ext.qor"), "ext = \"1\"\n"));
      }
      SnapshotConfigInfo *info = Record(SNAPSHOT_LOCK_WRITE);
      ASSERT_NE(info, nullptr);
      SnapshotConfigData data;
      ASSERT_EQ(SnapshotConfigDataGet(info, &data), 0u);
      uint64_t cfgLength = data.cfgLength;
      // The text is the dictionary's export and not the file's 470 bytes, so only a lower bound is
      // checked here; the exact length is compared after the restore.
      EXPECT_GT(cfgLength, 480u);
      ASSERT_EQ(SnapshotDumperData(info, P("vm.pqsn").c_str(), &data, true, false), 0u);
      SnapshotConfigDataFree(&data);

      EXPECT_EQ(BlockLength(P("vm.pqsn"), "cfgFile"), (int64_t)(cfgLength + 8192));
      EXPECT_EQ(BlockLength(P("vm.pqsn"), "nvramFile"), c.nvram ? 4 : -1);
      // The extended configuration is stored as the file holds it, without passing through a
      // dictionary, so its length is exactly the 10 bytes written above plus the room.
      EXPECT_EQ(BlockLength(P("vm.pqsn"), "extendedConfigFile"), c.extended ? 8192 + 10 : -1);

      SnapshotConfigData back;
      ASSERT_EQ(SnapshotDumperData(info, P("vm.pqsn").c_str(), &back, false, false), 0u);
      EXPECT_EQ(back.cfgLength, cfgLength);
      // Confirms that the room was cut off and that the text ends where its length says.
      EXPECT_EQ(strlen(back.cfgText), cfgLength);
      EXPECT_EQ(back.nvramLength, c.nvram ? 4u : SNAPSHOT_ABSENT);
      EXPECT_EQ(back.extendedLength, c.extended ? 10u : SNAPSHOT_ABSENT);

      /* Written back: an absent nvram deletes the target. */
      ASSERT_TRUE(TestSupport_WriteFile(P("nvram.out"), "stale"));
      // The stale file must be replaced by the four bytes if nvram was stored, and removed if it
      // was not.
      ASSERT_EQ(SnapshotSetFileData(info, P("nvram.out").c_str(), false, back.nvram,
                                    back.nvramLength),
                0u);
      EXPECT_EQ(Exists(P("nvram.out")), c.nvram);
      if (c.nvram) {
         EXPECT_EQ(TestSupport_ReadFile(P("nvram.out")), nvram);
      }
      ASSERT_EQ(SnapshotSetDictData(info, P("copy.qor").c_str(), back.cfgText, back.cfgLength),
                0u);
      EXPECT_NE(TestSupport_ReadFile(P("copy.qor")).find("config.version = \"8\""),
                std::string::npos);
      SnapshotConfigDataFree(&back);
      SnapshotConfigInfoFree(info);
   }
}

// Stores a configuration for snapshot 1, then reads and replaces it through the public calls. It
// goes up to the largest text that fits, one byte beyond it, and back to a short one.
TEST_F(SnapshotFileTest, AStoredConfigurationIsReadAndReplacedInPlace)
{
   const std::string db = "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\n"
                          "snapshot0.filename = \"vm-Snapshot1.pqsn\"\nsnapshot0.type = \"1\"\n";
   WriteVM("", db);
   SnapshotConfigInfo *info = Record(SNAPSHOT_LOCK_WRITE);
   ASSERT_NE(info, nullptr);
   SnapshotConfigData data;
   ASSERT_EQ(SnapshotConfigDataGet(info, &data), 0u);
   ASSERT_EQ(SnapshotDumperData(info, P("vm-Snapshot1.pqsn").c_str(), &data, true, false), 0u);
   std::string stored(data.cfgText, data.cfgLength);
   SnapshotConfigDataFree(&data);
   // The record holds the write lock, so it is released before the public calls below take locks
   // of their own on the same VM.
   SnapshotConfigInfoFree(info);

   char *text = nullptr;
   ASSERT_EQ(Snapshot_GetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, &text), 0u);
   EXPECT_EQ(std::string(text), stored);
   free(text);

   // Exactly the size of the block: the stored text and all of its room. No zero byte is left in
   // the block, so reading it back depends on the spare one that ReadWholeBlock adds.
   std::string longest = stored + std::string(8192, 'x');
   ASSERT_EQ(Snapshot_SetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, longest.c_str()), 0u);
   ASSERT_EQ(Snapshot_GetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, &text), 0u);
   EXPECT_EQ(std::string(text), longest);
   free(text);

   // One byte more than the block holds must be refused before anything is written, so the whole
   // file is compared and not just the configuration.
   std::string before = TestSupport_ReadFile(P("vm-Snapshot1.pqsn"));
   EXPECT_EQ(Snapshot_SetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, (longest + "y").c_str()),
             SnapshotMakeError(SNAPSHOT_DUMPER));
   EXPECT_EQ(TestSupport_ReadFile(P("vm-Snapshot1.pqsn")), before);

   ASSERT_EQ(Snapshot_SetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, "a = \"1\"\n"), 0u);
   ASSERT_EQ(Snapshot_GetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, &text), 0u);
   EXPECT_STREQ(text, "a = \"1\"\n");   /* the rest of the block became room again */
   free(text);

   // The database lists UID 1 only. The text must come back null, and not as the pointer freed
   // above.
   EXPECT_EQ(Snapshot_GetConfig(P("vm.qor").c_str(), nullptr, nullptr, 9, &text),
             SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   EXPECT_EQ(text, nullptr);
   EXPECT_EQ(Snapshot_GetConfig(nullptr, nullptr, nullptr, 1, &text),
             SnapshotMakeError(SNAPSHOT_INVAL));
   // The snapshot is still listed in the database but its file is gone, which is a different error
   // from an unknown UID.
   unlink(P("vm-Snapshot1.pqsn").c_str());
   EXPECT_EQ(Snapshot_GetConfig(P("vm.qor").c_str(), nullptr, nullptr, 1, &text),
             SnapshotMakeError(SNAPSHOT_NOTFOUND));
}

// One screenshot as it is written and as it is expected back. The number types have the widths of
// the stored items: two bytes for displayId and isPrimary, four for the position.
struct Shot {
   std::string image;
   int16_t displayId, isPrimary;
   int32_t x, y;
};

/* A checkpoint file with group "DEZADE": count (-1: none), then the images given. */
void
WriteScreenshots(const std::string &path, int64_t count, const std::vector<Shot> &shots)
{
   // The function returns void because the ASSERT macros leave it with a plain return. A failed
   // assertion therefore ends only this helper and not the test that called it.
   DumperState *d = Dumper_Create(nullptr, nullptr);
   ASSERT_TRUE(Dumper_BeginSave(d, 1, path.c_str(), false, 0));
   ASSERT_TRUE(Dumper_BeginGroup(d, "DEZADE"));
   if (count >= 0) {
      uint32_t n = (uint32_t)count;
      ASSERT_TRUE(Dumper_WriteItem(d, "checkpoint.mks.numScreenshots", -1, -1, &n, 4));
   }
   for (size_t i = 0; i < shots.size(); i++) {
      const Shot &s = shots[i];
      int32_t index = (int32_t)i;
      // Names and indexes must follow the rule in SnapshotReadScreenshots: the first image has its
      // own name and index -1, the later ones their position.
      ASSERT_TRUE(Dumper_BeginWriteBlock(d, i == 0 ? "imageData" : "checkpoint.mks.screenshot",
                                         i == 0 ? -1 : index, -1, nullptr, s.image.size(), 0));
      ASSERT_EQ(Dumper_WriteBlockData(d, s.image.data(), s.image.size()), s.image.size());
      ASSERT_TRUE(Dumper_EndWriteBlock(d));
      // The display items are written even for a file without a count, so that a test can show
      // that they are ignored there.
      Dumper_WriteItem(d, "checkpoint.mks.displayTopology.displayId", index, -1, &s.displayId, 2);
      Dumper_WriteItem(d, "checkpoint.mks.displayTopology.isPrimary", index, -1, &s.isPrimary, 2);
      Dumper_WriteItem(d, "checkpoint.mks.displayTopology.positionX", index, -1, &s.x, 4);
      Dumper_WriteItem(d, "checkpoint.mks.displayTopology.positionY", index, -1, &s.y, 4);
   }
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   free(d);
}

TEST_F(SnapshotFileTest, ScreenshotsAreReadAsTheFileHoldsThem)
{
   const Shot a = {"PNG-a", 0, 1, 0, 0};
   const Shot b = {"PNG-bb", 1, 0, 1024, -768};
   // The count and the images written are set apart, so that the count can claim more than the
   // file holds. Without a count, the written id 7 and position 5, 5 must be ignored and the
   // defaults returned. In the two failing cases the images already read must be dropped, which
   // leaves no entries.
   struct Case {
      const char *name;
      int64_t count;
      std::vector<Shot> written;
      SnapshotError result;
      std::vector<Shot> read;
   } cases[] = {
      {"no count", -1, {{"PNG-a", 7, 0, 5, 5}}, 0, {{"PNG-a", 0, 1, 0, 0}}},
      {"two", 2, {a, b}, 0, {a, b}},
      {"second image missing", 2, {a}, SnapshotMakeError(SNAPSHOT_DUMPER), {}},
      {"damaged count", 0x7fffffff, {a, b}, SnapshotMakeError(SNAPSHOT_DUMPER), {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WriteScreenshots(P("shots.pqss"), c.count, c.written);
      ItemArray shots = {};
      EXPECT_EQ(SnapshotReadScreenshots(P("shots.pqss").c_str(), nullptr, &shots), c.result);
      // The item size is set before the file is opened, so it holds for the failing cases too and
      // the division below is possible.
      ASSERT_EQ(shots.itemSize, sizeof(SnapshotScreenshot));
      ASSERT_EQ(shots.buf.size / shots.itemSize, c.read.size());
      const SnapshotScreenshot *got = reinterpret_cast<SnapshotScreenshot *>(shots.buf.storage);
      for (size_t i = 0; i < c.read.size(); i++) {
         EXPECT_EQ(std::string((const char *)got[i].imageData, got[i].imageLength),
                   c.read[i].image);
         // The cast gives the expected value the unsigned type in which the screenshot holds it.
         EXPECT_EQ(got[i].displayId, (uint16_t)c.read[i].displayId);
         EXPECT_EQ(got[i].isPrimary, (uint16_t)c.read[i].isPrimary);
         EXPECT_EQ(got[i].positionX, c.read[i].x);
         EXPECT_EQ(got[i].positionY, c.read[i].y);
      }
      Snapshot_FreeScreenshots(&shots);
   }
   ItemArray shots = {};
   // A checkpoint file that does not exist is reported as a dumper error and not as
   // SNAPSHOT_NOTFOUND.
   EXPECT_EQ(SnapshotReadScreenshots(P("none.pqss").c_str(), nullptr, &shots),
             SnapshotMakeError(SNAPSHOT_DUMPER));
}

// One array is passed to several calls in a row, so the expected counts are running totals: 1
// after snapshot 1, still 1 after the powered-off, unknown and suspended calls, and 2 after
// reading from buffers.
TEST_F(SnapshotFileTest, ScreenshotsOfSnapshotsAndOfTheSuspendedState)
{
   const std::string db = "snapshot.numSnapshots = \"2\"\n"
                          "snapshot0.uid = \"1\"\nsnapshot0.type = \"1\"\n"
                          "snapshot0.filename = \"vm-Snapshot1.pqsn\"\n"
                          "snapshot1.uid = \"2\"\nsnapshot1.type = \"0\"\n"
                          "snapshot1.filename = \"vm-Snapshot2.pqsn\"\n";
   WriteVM("", db);
   // Only the file of snapshot 1 is written. Snapshot 2 has type 0, powered off, and must succeed
   // although its file does not exist.
   WriteScreenshots(P("vm-Snapshot1.pqsn"), -1, {{"PNG", 0, 1, 0, 0}});
   ItemArray shots = {};
   EXPECT_EQ(Snapshot_GetSnapshotScreenshotEx(P("vm.qor").c_str(), nullptr, nullptr, 1, &shots),
             0u);
   EXPECT_EQ(shots.buf.size / shots.itemSize, 1u);
   EXPECT_EQ(Snapshot_GetSnapshotScreenshotEx(P("vm.qor").c_str(), nullptr, nullptr, 2, &shots),
             0u);   /* powered off: nothing added */
   EXPECT_EQ(shots.buf.size / shots.itemSize, 1u);
   EXPECT_EQ(Snapshot_GetSnapshotScreenshotEx(P("vm.qor").c_str(), nullptr, nullptr, 3, &shots),
             SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   // This configuration names no suspended state, so the call succeeds and adds nothing.
   EXPECT_EQ(Snapshot_GetSuspendedScreenshotEx(P("vm.qor").c_str(), nullptr, nullptr, &shots), 0u);
   EXPECT_EQ(shots.buf.size / shots.itemSize, 1u);

   // No configuration path is passed to the call from buffers, so the text has to name the
   // directory in which the snapshot file is looked for.
   std::string cfgText = "config.version = \"8\"\nvmPath = \"" + root_.path() + "\"\n";
   EXPECT_EQ(Snapshot_GetSnapshotScreenshotFromBuffers(cfgText.c_str(), db.c_str(), 1, &shots), 0u);
   EXPECT_EQ(shots.buf.size / shots.itemSize, 2u);
   Snapshot_FreeScreenshots(&shots);

   // The configuration is written anew, now naming a suspended state file, and that file holds two
   // screenshots with a count.
   WriteVM("checkpoint.vmState = \"vm.pqss\"\n", db);
   WriteScreenshots(P("vm.pqss"), 2, {{"A", 0, 1, 0, 0}, {"B", 1, 0, 9, 9}});
   // Starting from an empty array again makes the 2 expected below the number read by this call
   // alone.
   shots = {};
   EXPECT_EQ(Snapshot_GetSuspendedScreenshotEx(P("vm.qor").c_str(), nullptr, nullptr, &shots), 0u);
   EXPECT_EQ(shots.buf.size / shots.itemSize, 2u);
   Snapshot_FreeScreenshots(&shots);
}

}  // namespace
