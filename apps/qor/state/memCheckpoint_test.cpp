/*
 * memCheckpoint_test.cpp --
 *
 *    Tests of the memory checkpoint over a fixture machine whose settings
 *    live in the layered configuration: a checkpoint held in the buffer
 *    with a participant's items (decoded by the independent Python reader
 *    of checkpoint files), its disks branched; a second checkpoint refused
 *    without touching a setting; the way back (restore, reset, power-off
 *    dropping the branched disks); the buffer's file operations at their
 *    edges; and the refusals before a start.
 */
#include "qor/state/memCheckpoint.h"

#include "qor/guestrpc/guestMsg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotInt.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

struct Outcome {
   int calls = 0;
   int reason = -1;
};

void
Record(int reason, void *data)
{
   Outcome *o = static_cast<Outcome *>(data);
   o->calls++;
   o->reason = reason;
}

/* A participant with one byte of state. */
uint8_t gDeviceByte = 0;

int gFailSaves = 0;   // the next passes of the participant that fail

int
SaveDevice(CheckpointCtx *ctx, void *)
{
   if (gFailSaves > 0) {
      gFailSaves--;
      return 0;
   }
   return Checkpoint_Item8(ctx, "dev.connected", 0, 1, &gDeviceByte) ? 1 : 0;
}

class MemCheckpointTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      /* No device an earlier test left (the message channels' among them) saves an item here. */
      Device_UnlinkAll();
      GuestMsg_Shutdown();
      ASSERT_TRUE(Snapshot_Init(true));
      SnapshotTest_WriteFlatDisk(root_.path("."), "disk", 1, 0xFFFFFFFF, nullptr, "", 64);
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                               "scsi0:0.present = \"TRUE\"\n"
                                               "scsi0:0.fileName = \"disk.pqdk\"\n"));
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(Cfg().c_str()));
      CheckpointFuncs funcs = {SaveDevice, nullptr, nullptr, nullptr, 0};
      DeviceName_Add("dev", &funcs, nullptr, nullptr);
      gDeviceByte = 1;
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      MemCheckpoint_Release();
      DeviceName_Remove("dev");
      Config_Exit();
      SnapshotSetNoConfigDictAllowed(false);
      Snapshot_Exit();
   }
   std::string Cfg() { return root_.path("vm.qor"); }
   std::string Setting(const char *name)
   {
      char *s = Config_GetStringOrNull(nullptr, "%s", name);
      std::string r = s != nullptr ? s : "(null)";
      free(s);
      return r;
   }
   TempRoot root_;
};

bool
HavePython()
{
   return system("python3 -c 'import struct, zlib' >/dev/null 2>&1") == 0;
}

}  // namespace

TEST_F(MemCheckpointTest, ACheckpointIsHeldInTheBufferAndTheMachineComesBack)
{
   Outcome begun, notified;
   MemCheckpoint_Begin(0, Record, Record, &begun);
   ASSERT_EQ(begun.calls, 1);
   ASSERT_EQ(begun.reason, MEMCKPT_OK);
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_HELD);
   EXPECT_TRUE(MemCheckpoint_IsHeld());
   EXPECT_EQ(MemCheckpoint_GetProgressKind(), 0);
   EXPECT_TRUE(Config_GetBool(false, "snapshot.disabled"));
   /* The machine runs on in a child of its disk. */
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000001.pqdk");
   EXPECT_TRUE(File_PathExists(root_.path("disk-000001.pqdk").c_str()));

   /* The buffer is a checkpoint file: the Python reader finds the participant's item. */
   uint64_t size = 0, mark = 0;
   const uint8_t *buffer = MemCheckpoint_GetBuffer(&size, &mark);
   ASSERT_NE(buffer, nullptr);
   EXPECT_EQ(size, (uint64_t)MEMCKPT_BASE_MB << 20);
   ASSERT_GT(mark, 12u);
   std::string file = root_.path("held.pqss");
   ASSERT_TRUE(TestSupport_WriteFile(file, std::string((const char *)buffer, (size_t)mark)));
   if (HavePython()) {
      std::string cmd = std::string("python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); "
                                    "import checkpointReader as r; v, g = r.read(sys.argv[2]); "
                                    "i = g['Devices'][0]; "
                                    "print(v, len(g), i.name, list(i.indices), i.value.hex())\" '") +
                        CHECKPOINT_READER_DIR + "' '" + file + "'";
      FILE *p = popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      char line[256] = "";
      ASSERT_NE(fgets(line, sizeof line, p), nullptr);
      pclose(p);
      EXPECT_STREQ(line, "7 1 dev.connected [0, 1] 01\n");
   }

   /* A second checkpoint while one is held: refused, no setting touched. */
   Config_SetBool(false, "memCheckpoint.inMemory");
   std::string before = TestSupport_ReadFile(Cfg());
   Outcome second;
   MemCheckpoint_Begin(0, Record, Record, &second);
   EXPECT_EQ(second.reason, MEMCKPT_BUSY);
   EXPECT_TRUE(Config_GetBool(false, "snapshot.disabled"));
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), before);
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_HELD);

   /* Back: the participant reads its byte from the buffer, a reset is asked for. */
   gDeviceByte = 0;
   Outcome restored;
   {
      LogCapture log;
      MemCheckpoint_Restore(Record, &restored);
      EXPECT_TRUE(log.Has("QOR: reset refused")) << "the reset was asked for";
   }
   EXPECT_EQ(restored.reason, MEMCKPT_OK);
   EXPECT_EQ(gDeviceByte, 1);
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_RESTORING);

   /* The power-off (every device unlinked) drops the disks the machine ran on, reloads its file. */
   Device_UnlinkAll();
   EXPECT_FALSE(File_PathExists(root_.path("disk-000001.pqdk").c_str()));
   EXPECT_TRUE(File_PathExists(root_.path("disk.pqdk").c_str()));
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   EXPECT_FALSE(Config_GetBool(false, "snapshot.disabled"));
   MemCheckpoint_CopyGuestMemory();
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_IDLE);
   EXPECT_FALSE(MemCheckpoint_IsHeld());
   EXPECT_EQ(notified.calls, 0);
}

TEST_F(MemCheckpointTest, APlainPowerOffKeepsTheDisksAndGivesTheCheckpointUp)
{
   Outcome begun;
   MemCheckpoint_Begin(0, Record, Record, &begun);
   ASSERT_EQ(begun.reason, MEMCKPT_OK);
   Device_UnlinkAll();
   EXPECT_TRUE(File_PathExists(root_.path("disk-000001.pqdk").c_str()));
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000001.pqdk");
   EXPECT_FALSE(Config_GetBool(false, "snapshot.disabled"));
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_IDLE);
   EXPECT_FALSE(MemCheckpoint_IsHeld());
}

TEST_F(MemCheckpointTest, RefusalsBeforeAStart)
{
   Outcome o;
   MemCheckpoint_Begin(0, Record, nullptr, &o);
   EXPECT_EQ(o.reason, MEMCKPT_BAD_ARGS);
   Config_SetBool(false, "memCheckpoint.enable");
   MemCheckpoint_Begin(0, Record, Record, &o);
   EXPECT_EQ(o.reason, MEMCKPT_SWITCHED_OFF);
   Config_SetBool(true, "memCheckpoint.enable");
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_IDLE);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   /* A buffer of 4 GB or more is refused at its open. */
   {
      LogCapture log;
      MemCheckpoint_Begin(4096 - MEMCKPT_BASE_MB, Record, Record, &o);
      EXPECT_EQ(o.reason, MEMCKPT_NO_SPACE);
      EXPECT_TRUE(log.Has("a buffer of 4096 MB is refused"));
      EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_IDLE);
      EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   }
   /* A failing pass: back to idle with the setting as it was. */
   gFailSaves = 1;
   MemCheckpoint_Begin(0, Record, Record, &o);
   EXPECT_EQ(o.reason, MEMCKPT_BAD_STATE);
   EXPECT_EQ(MemCheckpoint_GetPhase(), MEMCKPT_IDLE);
   EXPECT_FALSE(Config_GetBool(false, "snapshot.disabled"));
   EXPECT_FALSE(MemCheckpoint_IsHeld());
}

TEST(MemCheckpointFile, WritesStopBelowTheSizeLengthsZeroFillAndReadsStopAtTheMark)
{
   MemCheckpoint_SetBufferSize(4096);
   DumperState *d = MemCheckpoint_CreateDumper();
   ASSERT_NE(MemCheckpoint_OpenFile(d, "memory", true, DUMPER_ACCESS_WRITE, nullptr), nullptr);
   std::vector<uint8_t> a(1000, 7);
   EXPECT_EQ(MemCheckpoint_FileWrite(d, a.data(), a.size()), 1000);
   uint64_t size = 0, mark = 0;
   MemCheckpoint_GetBuffer(&size, &mark);
   EXPECT_EQ(mark, 1000u);
   /* A write that would reach the size fails and leaves the dumper in error 4. */
   std::vector<uint8_t> big(3096, 9);
   EXPECT_EQ(MemCheckpoint_FileWrite(d, big.data(), big.size()), -1);
   EXPECT_TRUE(Dumper_HasError(d));
   MemCheckpoint_GetBuffer(&size, &mark);
   EXPECT_EQ(size, 4096u) << "the buffer is never grown";
   EXPECT_EQ(mark, 1000u);
   free(d);

   /* Lengths: past the mark the gap reads as zeros; at or past the size refused. */
   d = MemCheckpoint_CreateDumper();
   ASSERT_NE(MemCheckpoint_OpenFile(d, "memory", false, DUMPER_ACCESS_READ, nullptr), nullptr);
   MemCheckpoint_FileSeek(d, 1500);
   EXPECT_EQ(MemCheckpoint_FileWrite(d, a.data(), 100), 100);   /* garbage lies 1000..1500 */
   EXPECT_TRUE(MemCheckpoint_FileSetLength(d, 1200));
   EXPECT_TRUE(MemCheckpoint_FileSetLength(d, 3000));
   EXPECT_FALSE(MemCheckpoint_FileSetLength(d, 4096));
   MemCheckpoint_GetBuffer(&size, &mark);
   EXPECT_EQ(mark, 3000u);
   std::vector<uint8_t> back(4000, 0xEE);
   MemCheckpoint_FileSeek(d, 0);
   EXPECT_EQ(MemCheckpoint_FileRead(d, back.data(), back.size()), 3000) << "short at the mark";
   EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 1000), a);
   EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1200, back.begin() + 3000),
             std::vector<uint8_t>(1800, 0));
   EXPECT_EQ(back[3000], 0xEE) << "nothing beyond what was written";
   MemCheckpoint_FileSeek(d, 3500);
   EXPECT_EQ(MemCheckpoint_FileRead(d, back.data(), 10), 0);
   EXPECT_TRUE(MemCheckpoint_FileClose(d));
   EXPECT_STREQ(MemCheckpoint_FileErrorText(4), "The checkpoint buffer is full");
   free(d);
   MemCheckpoint_Release();
}

TEST(MemCheckpointFile, ADumperSavesAndRestoresThroughTheBuffer)
{
   MemCheckpoint_SetBufferSize(1 << 20);
   DumperState *d = MemCheckpoint_CreateDumper();
   ASSERT_TRUE(Dumper_BeginSave(d, 1, "memory", true, 6));
   ASSERT_TRUE(Dumper_BeginGroup(d, "g"));
   uint32_t v = 0xAABBCCDD;
   ASSERT_TRUE(Dumper_WriteItem(d, "v", -1, -1, &v, sizeof v));
   std::vector<uint8_t> block(50000);
   for (size_t i = 0; i < block.size(); i++) {
      block[i] = (uint8_t)(i % 251);
   }
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "b", 0, -1, block.data(), block.size(), 0));
   ASSERT_EQ(Dumper_WriteBlockData(d, block.data(), block.size()), block.size());
   ASSERT_TRUE(Dumper_EndWriteBlock(d));
   ASSERT_TRUE(Dumper_EndGroup(d));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   free(d);
   d = MemCheckpoint_CreateDumper();
   ASSERT_EQ(Dumper_BeginRestore(d, "memory", false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "g"));
   uint32_t back = 0;
   EXPECT_TRUE(Dumper_ReadItem(d, "v", -1, -1, &back, sizeof back));
   EXPECT_EQ(back, v);
   uint64_t n = ~0ull;
   ASSERT_TRUE(Dumper_BeginReadBlock(d, "b", 0, -1, &n));
   std::vector<uint8_t> got((size_t)n);
   EXPECT_EQ(Dumper_ReadBlockData(d, got.data(), got.size()), got.size());
   EXPECT_TRUE(Dumper_EndReadBlock(d));
   EXPECT_EQ(got, block);
   Dumper_EndRestoreGroup(d, "g");
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   free(d);
   MemCheckpoint_Release();
}
