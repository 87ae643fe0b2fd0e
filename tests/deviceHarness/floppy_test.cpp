/*
 * floppy_test.cpp --
 *
 *    The floppy controller as a guest drives it through its four ports
 *    and DMA channel 2: reset and the command set, READ DATA's parameter
 *    checks, READ ID, the disk-change bit, a FAT12 image made by mkfs.vfat
 *    read and written sector by sector (fsck.vfat checks the result), the
 *    track cache, minimum durations, refusals that end with an error
 *    result, media connection while recording, record and replay, state
 *    changes and checkpoints; a host floppy drive (a fake one in place of
 *    the host's floppy driver) behind the pass-through back end.
 */
#include <gtest/gtest.h>

#include <linux/fd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/dma.h"
#include "qor/devices/legacy/floppyInt.h"
#include "qor/devices/legacy/floppyPass.h"
#include "qor/state/checkpoint.h"

namespace {

// Drives the floppy controller as a guest would: commands and results pass byte by byte through
// the FIFO port, sector data goes through DMA channel 2, and Advance moves the clock that lets
// operations finish. A typical test calls Create, connects the drive, then calls Reset and Sense4,
// and programs the DMA channel before it sends a transfer command. The second half swaps the
// host's floppy calls for functions working on one global fake drive, so the same guest commands
// can be checked against a medium in memory.
typedef std::vector<uint8_t> Bytes;

const uint16_t kBase = 0x3F0;
// Port base + 7 has two faces: a read gives the disk-change bit, a write sets the data rate.
const uint16_t kDor = kBase + 2, kMsr = kBase + 4, kFifo = kBase + 5, kDir = kBase + 7;
// The buffer starts on a 64 KB boundary, so a transfer of up to 64 KB stays within one DMA page;
// the page register gets 1.
const uint32_t kDmaBuffer = 0x10000;

// A file that cannot be opened gives an empty string, not an error.
std::string
FileBytes(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(f), {});
}

class FloppyTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      SetUpRam(2);
   }
   std::string Path(const std::string &name) const { return root_.path(name.c_str()); }
   /* A FAT12 image of kilobytes made by mkfs.vfat. */
   std::string MakeImage(const std::string &name, const char *kilobytes = "1440")
   {
      // mkfs.vfat counts in units of 1024 bytes: 1440 makes 1,474,560 bytes, which is 2880 sectors
      // or 80 cylinders of 2 heads with 18 sectors each. 720 makes half of that, with 9 sectors
      // per track.
      std::string path = Path(name);
      std::string cmd = "mkfs.vfat -C -n PELQAR \"" + path + "\" " + kilobytes + " > /dev/null 2>&1";
      EXPECT_EQ(system(cmd.c_str()), 0) << "mkfs.vfat (dosfstools) is needed";
      return path;
   }
   // Creates the DMA controller and then the floppy controller, and places the latter at 0x3F0
   // with interrupt 6 and DMA channel 2. An ASSERT that fails here leaves only this helper, and
   // the calling test goes on.
   void Create(const std::string &settings = "")
   {
      LoadSettings(settings);
      ASSERT_TRUE(Dma_Create());
      ASSERT_TRUE(Floppy_Init());
      d_ = Floppy_Get();
      ASSERT_NE(d_, nullptr);
      Floppy_RegisterPorts(&d_->base.desc, kBase, 6, 2);
      c_ = d_->ctrl;
   }
   /* Out of reset with drive 0's motor on, interrupts and DMA enabled; 500 kbit/s. */
   void Reset()
   {
      // Writing 0 clears bit 2 and holds the controller in reset; the next write releases it. 0x1C
      // is 0x10 for drive 0's motor, 0x08 for interrupts and DMA, and 0x04 for out of reset.
      Out(kDor, 1, 0x00);
      Out(kDor, 1, 0x1C);
      Out(kDir, 1, 0x00);
   }
   // A reset leaves one status waiting for each of four drives. They have to be read off first, or
   // a SENSE INTERRUPT STATUS after a seek would get one of them instead of the seek's answer.
   void Sense4()
   {
      for (int i = 0; i < 4; i++) {
         Cmd({0x08});
         (void)Results();
      }
   }
   uint8_t Msr() { return (uint8_t)In(kMsr, 1); }
   // Sends the bytes without looking at the main status register. A byte sent while an operation
   // runs is dropped by the controller.
   void Cmd(const Bytes &bytes)
   {
      for (uint8_t b : bytes) {
         Out(kFifo, 1, b);
      }
   }
   // Reads while bits 0x80 and 0x40 are both set, meaning ready with a byte for the guest. It
   // returns nothing while the controller is busy, takes command bytes (0x90) or is stalled
   // (0x50). The limit of 16 ends the loop if the controller keeps offering bytes; the longest
   // answer expected here is DUMPREG's ten.
   Bytes Results()
   {
      Bytes r;
      while ((Msr() & 0xC0) == 0xC0 && r.size() < 16) {
         r.push_back((uint8_t)In(kFifo, 1));
      }
      return r;
   }
   /* Channel 2: single transfer of length bytes at address; to memory (read) or from it. */
   void ProgramDma(uint32_t address, uint32_t length, bool toMemory)
   {
      // Channel 2 stays masked while its registers are half written. The last write of this
      // method, 0x02, unmasks it.
      Out(0x0A, 1, 0x06);
      // Resets the byte pointer, so that the next write to the address register counts as the low
      // byte.
      Out(0x0C, 1, 0);
      // Both values are single mode (0x40) plus channel 2; 0x04 moves data to memory and 0x08
      // takes it from memory.
      Out(0x0B, 1, toMemory ? 0x46 : 0x4A);
      Out(0x04, 1, address & 0xFF);
      Out(0x04, 1, (address >> 8) & 0xFF);
      Out(0x81, 1, (address >> 16) & 0xFF);
      // The count register holds the length less one: 512 is sent as 0xFF, then 0x01. A length of
      // 0 would wrap to 0xFFFF and mean 65536 bytes, so length must be at least 1.
      Out(0x05, 1, (length - 1) & 0xFF);
      Out(0x05, 1, ((length - 1) >> 8) & 0xFF);
      Out(0x0A, 1, 0x02);
   }
   // The nine bytes of READ DATA. 0x46 is command 6 with the MFM bit, the second byte has the head
   // in bit 2 and drive 0 below it, and n = 2 means 128 << 2 = 512 bytes. The final sector is
   // fixed at 18, so a one-sector read is ended by the DMA count.
   static Bytes ReadCmd(uint8_t c, uint8_t h, uint8_t r, uint8_t n = 2, uint8_t op = 0x46)
   {
      return {op, (uint8_t)(h << 2), c, h, r, n, 18, 0x1B, 0xFF};
   }
   /* Lets a running operation end: its poll timer, then the minimum duration. */
   void Settle(int64_t us = 100000)
   {
      // Moves in steps of 1 ms and pumps replay events after each, so that work set off by one
      // step can be picked up in the next. With us = 0 the loop body does not run.
      for (int64_t t = 0; t < us; t += 1000) {
         Advance(1000);
         ReplayEvent_Pump();
      }
   }
   /* Reads one sector into the DMA buffer; its result bytes. */
   Bytes ReadSector(uint32_t lba, uint8_t op = 0x46)
   {
      // Turns a sector number into cylinder, head and sector for 18 sectors and 2 heads: sector 40
      // is cylinder 1, head (40 / 18) % 2 = 0, sector 40 % 18 + 1 = 5. Sector numbers start at 1,
      // cylinders and heads at 0.
      uint8_t c = (uint8_t)(lba / 36), h = (uint8_t)(lba / 18 % 2), r = (uint8_t)(lba % 18 + 1);
      ProgramDma(kDmaBuffer, 512, true);
      Cmd(ReadCmd(c, h, r, 2, op));
      // A clear ready bit means the operation still runs. 101 ms covers the wait when completion
      // is not synchronous; a synchronous controller gets no extra time, so an operation it left
      // unfinished shows up as an empty result.
      if ((Msr() & 0x80) == 0) {
         Settle(d_->synchronousCompletion != 0 ? 0 : 101000);
      }
      return Results();
   }
   // Copies guest memory out through a read mapping and releases the mapping again. If the mapping
   // fails, the test is marked failed and the bytes come back as zeros.
   Bytes Guest(uint32_t address, uint32_t length)
   {
      Bytes b(length);
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map(address, 0, length, 0, GUESTMEM_ACCESS_READ, &h);
      EXPECT_FALSE(GuestMem_MapFailed(p));
      if (!GuestMem_MapFailed(p)) {
         memcpy(b.data(), p, length);
         GuestMem_Unmap(&h);
      }
      return b;
   }
   std::string FileSettings(const std::string &path, const char *type = "file",
                            const std::string &more = "")
   {
      return std::string("floppy0.fileType = \"") + type + "\"\nfloppy0.fileName = \"" + path +
             "\"\n" + more;
   }
   bool Save(const std::string &path)
   {
      FloppyDev *d = d_;
      return SaveCheckpoint(path, FLOPPY_DEVICE_NAME, [d](CheckpointCtx *ctx) {
         return Floppy_Checkpoint(ctx, d) == CHECKPOINT_DONE;
      });
   }
   // Runs the same Floppy_Checkpoint as Save, with the context deciding the direction. It fills
   // the controller d_ points to now, so a test that wants to prove something calls Recreate
   // first.
   bool Restore(const std::string &path)
   {
      FloppyDev *d = d_;
      return RestoreCheckpoint(path, FLOPPY_DEVICE_NAME, [d](CheckpointCtx *ctx) {
         return Floppy_Checkpoint(ctx, d) == CHECKPOINT_DONE;
      });
   }
   /* A fresh controller (and DMA) over the same settings, placed again. */
   void Recreate()
   {
      // Unlinking removes the DMA controller along with the floppy, so both are created again. The
      // old d_ and c_ must not be used afterwards, which is why they are fetched anew below.
      Device_UnlinkAll();
      ASSERT_TRUE(Dma_Create());
      ASSERT_TRUE(Floppy_Init());
      d_ = Floppy_Get();
      Floppy_RegisterPorts(&d_->base.desc, kBase, 6, 2);
      c_ = d_->ctrl;
   }
   FloppyDev *d_ = nullptr;
   FloppyCtrl *c_ = nullptr;
};

TEST_F(FloppyTest, ResetAndSenseInterruptStatus)
{
   Create();
   EXPECT_EQ(Device_FindByName(FLOPPY_DEVICE_NAME), &d_->base.desc);
   EXPECT_NE(Device_FindByName("floppy0"), nullptr);
   EXPECT_EQ(Device_FindByName("floppy1"), nullptr);
   Irq_Reset();
   Reset();
   EXPECT_EQ(Irq_PulseCount(6), 1u);
   EXPECT_EQ(Msr(), 0x80);
   for (uint8_t i = 0; i < 4; i++) {
      Cmd({0x08});
      // 0xD0 is ready (0x80), data towards the guest (0x40) and command in progress (0x10).
      EXPECT_EQ(Msr(), 0xD0);
      EXPECT_EQ(Results(), (Bytes{(uint8_t)(0xC0 + i), 0}));
   }
   // The four reset statuses are used up, so a fifth request is answered as an invalid command
   // with the single byte 0x80. The whole exchange leaves the pulse count at the one from the
   // reset.
   Cmd({0x08});
   EXPECT_EQ(Results(), Bytes{0x80});
   EXPECT_EQ(Msr(), 0x80);
   EXPECT_EQ(Irq_PulseCount(6), 1u);
}

TEST_F(FloppyTest, CommandExchanges)
{
   Create();
   Reset();
   Sense4();
   // The rows build on each other and must keep their order. DUMPREG repeats the bytes that
   // SPECIFY and CONFIGURE set just before it. The seeks start where the previous one ended: 20
   // inward from 79 would be 99, beyond the last cylinder, and answers 0; 70 inward then answers
   // 70, and 100 outward answers 0 again.
   struct Case {
      const char *name;
      Bytes command;
      Bytes results;
      uint32_t pulses;          // interrupts the command raises
      bool sense;               // a SENSE INTERRUPT STATUS follows: its answer
      Bytes senseAnswer;
   } cases[] = {
      {"version", {0x10}, {0x81}, 0, false, {}},
      {"lock", {0x94}, {0x10}, 0, false, {}},
      {"unlock", {0x14}, {0x00}, 0, false, {}},
      {"part id", {0x18}, {0x80}, 0, false, {}},
      {"invalid", {0x01}, {0x80}, 0, false, {}},
      {"specify", {0x03, 0xAF, 0x02}, {}, 0, false, {}},
      {"configure", {0x13, 0x00, 0x57, 0x00}, {}, 0, false, {}},
      {"dumpreg", {0x0E}, {0, 0, 0, 0, 0xAF, 0x02, 18, 0, 0x57, 0x00}, 0, false, {}},
      {"seek 200 on 80 cylinders", {0x0F, 0x00, 200}, {}, 1, true, {0x20, 200}},
      {"relative seek inward by 20 from 79", {0xCF, 0x00, 20}, {}, 1, true, {0x20, 0}},
      {"relative seek inward by 70", {0xCF, 0x00, 70}, {}, 1, true, {0x20, 70}},
      {"relative seek outward by 100", {0x8F, 0x00, 100}, {}, 1, true, {0x20, 0}},
      {"recalibrate", {0x07, 0x00}, {}, 1, true, {0x20, 0}},
      {"sense drive status, no medium", {0x04, 0x00}, {0x78}, 0, false, {}},
      {"sense drive status, drive 2 absent", {0x04, 0x02}, {0x7A}, 0, false, {}},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      Irq_Reset();
      Cmd(k.command);
      // Seeks end on a timer, so the interrupt and the status exist only after the clock has
      // moved.
      Advance(1000);
      EXPECT_EQ(Results(), k.results);
      EXPECT_EQ(Msr(), 0x80);
      EXPECT_EQ(Irq_PulseCount(6), k.pulses);
      if (k.sense) {
         Cmd({0x08});
         EXPECT_EQ(Results(), k.senseAnswer);
      }
   }
   EXPECT_EQ(d_->drives[0].cylinder, 0);
   Cmd({0x0F, 0x00, 200});
   Advance(1000);
   // The status after this seek answers 200, the cylinder asked for, while the drive itself stops
   // at its last cylinder, 79.
   EXPECT_EQ(d_->drives[0].cylinder, 79);
}

TEST_F(FloppyTest, FifoReadsInTheCommandPhaseAndWritesInTheResultPhase)
{
   Create();
   Reset();
   Sense4();
   Cmd({0x0F, 0x00});
   // 0x90 without 0x40 means the controller expects a byte from the guest: the seek still lacks
   // its cylinder.
   EXPECT_EQ(Msr(), 0x90);
   /* The read answers lastData and stores it as the seek's cylinder. */
   EXPECT_EQ(In(kFifo, 1), 0x00u);
   Advance(1000);
   Cmd({0x08});
   EXPECT_EQ(Results(), (Bytes{0x20, 0x00}));
   Cmd({0x10});
   Out(kFifo, 1, 0x55);         // consumes the result byte
   EXPECT_EQ(Msr(), 0x80);
   // The byte taken is the version answer 0x81; the 0x55 written to the port is not kept.
   EXPECT_EQ(c_->lastData, 0x81);
}

TEST_F(FloppyTest, DorBitThreeFallingPulsesTheLine)
{
   Create();
   Reset();
   Sense4();
   Irq_Reset();
   // 0x14 differs from 0x1C only in bit 3 (0x08). Clearing that bit pulses the line once although
   // nothing is pending, and setting it again does not.
   Out(kDor, 1, 0x14);          // DMA and interrupt gate off, no interrupt pending
   EXPECT_EQ(Irq_PulseCount(6), 1u);
   Out(kDor, 1, 0x1C);
   EXPECT_EQ(Irq_PulseCount(6), 1u);
}

TEST_F(FloppyTest, ReadDataParameterChecksEndAtOnce)
{
   Create(FileSettings(MakeImage("a.flp")));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   Reset();
   Sense4();
   // Good values here are sectors 1 to 18, cylinders 0 to 79 and heads 0 and 1, so the last four
   // rows each sit just outside a limit. The head row is spelled out because ReadCmd would also
   // put 2 << 2 = 8 into the second byte.
   struct Case {
      const char *name;
      Bytes command;
   } cases[] = {
      {"N 3", ReadCmd(0, 0, 1, 3)},
      {"N 0 with a short DTL", {0x46, 0, 0, 0, 1, 0, 18, 0x1B, 0x40}},
      {"R 0", ReadCmd(0, 0, 0)},
      {"R 19", ReadCmd(0, 0, 19)},
      {"C 80", ReadCmd(80, 0, 1)},
      {"H 2", {0x46, 0x00, 0, 2, 1, 2, 18, 0x1B, 0xFF}},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      Irq_Reset();
      ProgramDma(kDmaBuffer, 512, true);
      Cmd(k.command);
      // The result is ready without moving the clock and without an interrupt, unlike a read that
      // fails on the medium.
      EXPECT_EQ(Msr(), 0xD0);
      Bytes r = Results();
      ASSERT_EQ(r.size(), 7u);
      EXPECT_EQ(r[0] & 0xC0, 0x40);
      EXPECT_EQ(Irq_PulseCount(6), 0u);
   }
}

TEST_F(FloppyTest, ReadIdOfANineSectorMediumIsMadeUpAfterOneMillisecond)
{
   Create(FileSettings(MakeImage("b.flp", "720")));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   EXPECT_EQ(d_->drives[0].sectorsPerTrack, 9);
   Reset();
   Sense4();
   Cmd({0x0F, 0x00, 5});
   Advance(1000);
   Cmd({0x08});
   (void)Results();
   Irq_Reset();
   // 0x4A is READ ID with the MFM bit, and 0x04 asks for head 1 of drive 0. The answer takes
   // cylinder 5 from the seek above and head 1 from the command; its sector is 0 and its size code
   // 2. At 999 microseconds the command still runs, at 1000 it is done.
   Cmd({0x4A, 0x04});
   EXPECT_EQ(Msr() & 0x80, 0);
   Advance(999);
   EXPECT_EQ(Msr() & 0x80, 0);
   Advance(1);
   EXPECT_EQ(Results(), (Bytes{0x04, 0, 0, 5, 1, 0, 2}));
   EXPECT_EQ(Irq_PulseCount(6), 1u);
}

TEST_F(FloppyTest, DiskChangeBit)
{
   Create(FileSettings(MakeImage("c.flp")));
   Reset();
   Sense4();
   EXPECT_EQ(In(kDir, 1), 0x80u);        // no medium yet
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK) << LogText();
   EXPECT_EQ(In(kDir, 1), 0x80u);
   Cmd({0x03, 0xAF, 0x02});              // SPECIFY keeps it
   EXPECT_EQ(In(kDir, 1), 0x80u);
   Cmd({0x08});                          // so does SENSE INTERRUPT STATUS
   (void)Results();
   EXPECT_EQ(In(kDir, 1), 0x80u);
   Cmd({0x10});                          // any other command clears it
   (void)Results();
   EXPECT_EQ(In(kDir, 1), 0x00u);
   // 0x0C keeps the controller out of reset with drive 0 selected but its motor off. The bit then
   // reads 0 even though a medium has just been put in again.
   Out(kDor, 1, 0x0C);                   // all motors off
   ASSERT_EQ(Device_ConnectByName("floppy0", false), DEVICE_CONNECT_OK);
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   EXPECT_EQ(In(kDir, 1), 0x00u);
}

TEST_F(FloppyTest, AFat12ImageReadsAndWritesSectorBySector)
{
   std::string path = MakeImage("fat.flp");
   std::string bytes = FileBytes(path);
   ASSERT_EQ(bytes.size(), 1474560u);
   Create(FileSettings(path, "file", "floppy.synchronous = \"TRUE\"\n"));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   Reset();
   Sense4();
   for (uint32_t lba = 0; lba < 2880; lba++) {
      Bytes r = ReadSector(lba);
      ASSERT_EQ(r.size(), 7u) << lba;
      ASSERT_EQ(r[0] & 0xC0, 0) << lba;
      Bytes got = Guest(kDmaBuffer, 512);
      ASSERT_EQ(memcmp(got.data(), bytes.data() + lba * 512, 512), 0) << lba;
   }
   /* The DMA count ran out: terminal count on channel 2. */
   EXPECT_EQ(In(0x08, 1) & 0x04, 0x04u);

   /* A file in the root directory: its entry in sector 19, its data in cluster 2 (sector 33). */
   Bytes entry(bytes.begin() + 19 * 512, bytes.begin() + 20 * 512);   // the label's sector
   // The first 32 bytes of the root directory hold the volume label, so the new file takes the
   // second entry, at byte 32.
   memcpy(entry.data() + 32, "HELLO   TXT", 11);
   entry[32 + 11] = 0x20;
   entry[32 + 26] = 2;          // first cluster
   entry[32 + 28] = 5;          // size
   Bytes data(512, 0);
   memcpy(data.data(), "hello", 5);
   Bytes fat = Bytes(bytes.begin() + 512, bytes.begin() + 1024);
   // A FAT12 entry is 12 bits wide, so cluster 2 starts at byte 2 * 3 / 2 = 3: 0xFF there and the
   // low half of byte 4 make 0xFFF.
   fat[3] = 0xFF;               // cluster 2: end of chain
   fat[4] = 0x0F;
   struct Write {
      uint32_t lba;
      const Bytes *sector;
   } writes[] = {{1, &fat}, {10, &fat}, {19, &entry}, {33, &data}};
   // Sectors 1 and 10 start the two copies of the FAT and get the same contents, since fsck.vfat
   // compares them. Sector 33 becomes cylinder 0, head 1, sector 16.
   for (const Write &w : writes) {
      ASSERT_TRUE(GuestMem_Write(512, kDmaBuffer, 0, w.sector->data()));
      ProgramDma(kDmaBuffer, 512, false);
      uint8_t c = (uint8_t)(w.lba / 36), h = (uint8_t)(w.lba / 18 % 2), r = (uint8_t)(w.lba % 18 + 1);
      Cmd({0x45, (uint8_t)(h << 2), c, h, r, 2, 18, 0x1B, 0xFF});
      Bytes res = Results();
      ASSERT_EQ(res.size(), 7u);
      EXPECT_EQ(res[0] & 0xC0, 0);
   }
   // The drive is disconnected before the file is read back and checked from outside.
   ASSERT_EQ(Device_ConnectByName("floppy0", false), DEVICE_CONNECT_OK);
   std::string after = FileBytes(path);
   EXPECT_EQ(memcmp(after.data() + 33 * 512, "hello", 5), 0);
   std::string cmd = "fsck.vfat -n \"" + path + "\" > /dev/null 2>&1";
   EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(FloppyTest, TheTrackCacheReadsACylinderWindowOnce)
{
   std::string path = MakeImage("cache.flp");
   std::string bytes = FileBytes(path);
   Create(FileSettings(path, "device"));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   ASSERT_EQ(d_->drives[0].trackCache, 1);
   Reset();
   Sense4();
   // Sectors 360, 361 and 380 are on cylinder 10, and 397 / 36 puts the last one on cylinder 11.
   // One window read serves all four, so the window reaches at least from sector 360 to 397.
   // Sector 432, on cylinder 12, needs a second read.
   for (uint32_t lba : {360u, 361u, 380u, 397u}) {      // cylinder 10
      Bytes r = ReadSector(lba);
      ASSERT_EQ(r.size(), 7u);
      EXPECT_EQ(r[0] & 0xC0, 0);
      EXPECT_EQ(memcmp(Guest(kDmaBuffer, 512).data(), bytes.data() + lba * 512, 512), 0) << lba;
   }
   EXPECT_EQ(FloppyImg_WindowReads(d_->drives[0].img), 1u);
   (void)ReadSector(36 * 12);
   EXPECT_EQ(FloppyImg_WindowReads(d_->drives[0].img), 2u);
}

TEST_F(FloppyTest, ShortMediaGiveAnErrorResultNotAStop)
{
   struct Case {
      const char *type;
   } cases[] = {{"file"}, {"device"}};
   for (const Case &k : cases) {
      SCOPED_TRACE(k.type);
      std::string path = MakeImage(std::string("half-") + k.type + ".flp");
      /* Half the medium and a sector: no standard size, so the drive keeps 18 and 2. */
      ASSERT_EQ(truncate(path.c_str(), 1474560 / 2 + 512), 0);
      // On the second pass the devices of the first are still registered, so they are unlinked
      // before Create makes new ones.
      Device_UnlinkAll();
      Create(FileSettings(path, k.type));
      ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
      Reset();
      Sense4();
      Irq_Reset();
      Bytes ok = ReadSector(36 * 10);
      ASSERT_EQ(ok.size(), 7u);
      EXPECT_EQ(ok[0] & 0xC0, 0);
      /*
       * Cylinder 40 holds one sector: the window read is short, and head 1
       * lies past what it read. Cylinder 60 is beyond the medium.
       */
      for (uint32_t lba : {36u * 40 + 18, 36u * 60}) {
         Bytes bad = ReadSector(lba);
         ASSERT_EQ(bad.size(), 7u) << lba;
         EXPECT_EQ(bad[0] & 0xC0, 0x40) << lba;
      }
      // One good read and two failed ones give three pulses: a read that fails on the medium still
      // interrupts, while a parameter error does not.
      EXPECT_EQ(Irq_PulseCount(6), 3u);
      EXPECT_NE(LogText().find(strcmp(k.type, "device") == 0 ? "the medium ends at"
                                                             : "beyond the medium"),
                std::string::npos);
      EXPECT_EQ(Msr(), 0x80);
   }
}

TEST_F(FloppyTest, AReadEndsOnlyAfterItsMinimumDuration)
{
   std::string path = MakeImage("min.flp");
   Create(FileSettings(path, "file",
                       "floppy.minOpUs = \"50000\"\nfloppy.pollPeriodMs = \"1\"\n"));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   Reset();
   Sense4();
   ProgramDma(kDmaBuffer, 512, true);
   Cmd(ReadCmd(0, 0, 1));
   Advance(1000);               // the back end is done at the first poll
   // The data is there, but the controller holds the result back until the minimum duration has
   // passed.
   EXPECT_EQ(d_->ctrl->opTimerPending, 1);
   EXPECT_EQ(Msr() & 0x80, 0);
   /* A command cannot start meanwhile: the byte is dropped. */
   uint8_t last = c_->lastData;
   Out(kFifo, 1, 0x10);
   EXPECT_EQ(c_->lastData, last);
   EXPECT_EQ(c_->cmd[0], 0x46);
   Advance(40000);
   EXPECT_EQ(Msr() & 0x80, 0);
   // 1000 + 40000 + 9000 microseconds make exactly the 50 ms of floppy.minOpUs. At 41 ms the read
   // was still running.
   Advance(9000);
   EXPECT_EQ(Msr(), 0xD0);
   Bytes r = Results();
   ASSERT_EQ(r.size(), 7u);
   EXPECT_EQ(r[0] & 0xC0, 0);
}

TEST_F(FloppyTest, RefusedTransfersEndWithAnErrorResult)
{
   Create(FileSettings(MakeImage("refuse.flp")));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   // 36864 bytes are 72 sectors, so the first row asks for one sector more than the buffer holds.
   // The second row masks the channel again after ProgramDma has unmasked it, and the third sends
   // a write command to a channel set up in the other direction.
   struct Case {
      const char *name;
      uint32_t length;
      bool mask;
      uint8_t op;
      bool toMemory;
   } cases[] = {
      {"longer than the buffer", 36864 + 512, false, 0x46, true},
      {"masked channel", 512, true, 0x46, true},
      {"write with a channel programmed to memory", 512, false, 0x45, true},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      // The reset gets the controller out of the stall left by the previous row. It raises an
      // interrupt itself, so the count is cleared only after it.
      Reset();
      Sense4();
      Irq_Reset();
      ProgramDma(kDmaBuffer, k.length, k.toMemory);
      if (k.mask) {
         Out(0x0A, 1, 0x06);
      }
      Cmd(ReadCmd(0, 0, 1, 2, k.op));
      Advance(1000);
      // The status is read from the structure because the stalled controller does not offer it:
      // 0x50 lacks the ready bit, and Results() would return nothing.
      EXPECT_EQ(c_->res[0] & 0xC0, 0x40);
      EXPECT_EQ(Msr(), 0x50);      // the abnormal end stalls the controller
      EXPECT_EQ(Irq_PulseCount(6), 0u);
      EXPECT_EQ(c_->op, (uint32_t)FLOPPY_OP_NONE);
      EXPECT_EQ(d_->busy, 0);
   }
}

TEST_F(FloppyTest, ConnectingWhileRecording)
{
   std::string path = MakeImage("rec.flp");
   Create(FileSettings(path));
   /* The registry hands a change while recording to its channel; the drive's answer: */
   DeviceDesc *drive = Device_FindByName("floppy0");
   StartRecording();
   EXPECT_EQ(Floppy_DriveConnect(drive, true), DEVICE_CONNECT_REPORTED);
   // The connection is reported but not carried out. With floppy.allowRemovableInRecording set,
   // the second half of the test connects and finds an entry in the log.
   EXPECT_EQ(d_->drives[0].mediaPresent, 0);
   StopRecordReplay();
   Device_UnlinkAll();
   Create(FileSettings(path, "file", "floppy.allowRemovableInRecording = \"TRUE\"\n"));
   StartRecording();
   EXPECT_EQ(Floppy_DriveConnect(Device_FindByName("floppy0"), true), DEVICE_CONNECT_OK);
   auto entries = RecordedEntries(FLOPPY_DEVICE_NAME);
   ASSERT_FALSE(entries.empty());
   const Bytes &e = entries[0];
   // The path starts at byte 47 and has a closing zero, which makes 47 + length + 1 bytes. The
   // kind is at byte 32 and the type name at byte 37.
   ASSERT_EQ(e.size(), 48 + path.size());
   uint32_t kind;
   memcpy(&kind, e.data() + 32, 4);
   EXPECT_EQ(kind, 0u);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.data() + 37)), "file");
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.data() + 47)), path);
   StopRecordReplay();
}

TEST_F(FloppyTest, ARecordedRunReplaysTheSame)
{
   std::string path = MakeImage("replay.flp");
   struct Run {
      std::vector<Bytes> results;
      Bytes memory;
      std::vector<uint8_t> status;
      std::vector<IrqEvent> irqs;
   };
   // Recording or replaying starts before the controller is created and the drive connected, so
   // those steps belong to the run as well. Both runs then send the same guest accesses.
   auto run = [&](bool record) {
      Device_UnlinkAll();
      ReplayLog_ResetAll();
      if (record) {
         StartRecording();
      } else {
         StartReplaying();
      }
      Create(FileSettings(path, "file", "floppy.allowRemovableInRecording = \"TRUE\"\n"));
      EXPECT_EQ(Floppy_DriveConnect(Device_FindByName("floppy0"), true), DEVICE_CONNECT_OK);
      Settle(2000);
      // Cleared after the connection has settled, so that the events compared come from the
      // guest's commands.
      Irq_Reset();
      Run r;
      Reset();
      Sense4();
      r.status.push_back((uint8_t)In(kDir, 1));
      for (uint32_t lba : {0u, 19u, 40u}) {
         // Each sector has its own place in memory, at its number times 512, so no read overwrites
         // another. The last one ends at 41 * 512, the length filled with 0xEE before the replay.
         ProgramDma(kDmaBuffer + lba * 512, 512, true);
         Cmd(ReadCmd((uint8_t)(lba / 36), (uint8_t)(lba / 18 % 2), (uint8_t)(lba % 18 + 1)));
         // At most 120 ms per read, so an operation that does not end fails the size check instead
         // of hanging the test.
         for (int i = 0; i < 120 && (Msr() & 0x80) == 0; i++) {
            r.status.push_back(Msr());
            Advance(1000);
            ReplayEvent_Pump();
         }
         r.results.push_back(Results());
         r.status.push_back((uint8_t)In(kDir, 1));
      }
      for (uint32_t lba : {0u, 19u, 40u}) {
         Bytes sector = Guest(kDmaBuffer + lba * 512, 512);
         r.memory.insert(r.memory.end(), sector.begin(), sector.end());
      }
      r.irqs = Irq_Events();
      StopRecordReplay();
      return r;
   };
   Run recorded = run(true);
   ASSERT_EQ(recorded.results.size(), 3u);
   for (const Bytes &b : recorded.results) {
      ASSERT_EQ(b.size(), 7u);
      EXPECT_EQ(b[0] & 0xC0, 0);
   }
   /* Replaying reads nothing of the medium: memory shows what the log holds. */
   ASSERT_TRUE(GuestMem_Write(41 * 512, kDmaBuffer, 0, Bytes(41 * 512, 0xEE).data()));
   Run replayed = run(false);
   EXPECT_EQ(replayed.results, recorded.results);
   EXPECT_EQ(replayed.memory, recorded.memory);
   ASSERT_EQ(replayed.irqs.size(), recorded.irqs.size());
   for (size_t i = 0; i < recorded.irqs.size(); i++) {
      EXPECT_EQ(replayed.irqs[i].line, recorded.irqs[i].line);
      EXPECT_EQ(replayed.irqs[i].kind, recorded.irqs[i].kind);
   }
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
}

TEST_F(FloppyTest, StepOneSettlesARunningOperation)
{
   Create(FileSettings(MakeImage("settle.flp")));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   Reset();
   Sense4();
   ProgramDma(kDmaBuffer, 512, true);
   Cmd(ReadCmd(0, 0, 1));
   EXPECT_EQ(d_->busy, 1);
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   // The prepare phase brings the running read to its end: the result is ready although the clock
   // has not moved since the command.
   EXPECT_EQ(Floppy_StateChange(&ctx, d_), CHECKPOINT_DONE);
   EXPECT_EQ(d_->busy, 0);
   EXPECT_EQ(Msr(), 0xD0);
}

TEST_F(FloppyTest, CheckpointRoundTripsAreByteForByte)
{
   Create(FileSettings(MakeImage("chk.flp")));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   struct Case {
      const char *name;
      // The second row sends three of the nine bytes of READ DATA, and the third leaves a whole
      // result unread, so the checkpoint has to carry half-finished exchanges.
      Bytes command;            // what the guest has sent
      uint8_t msr;
   } cases[] = {
      {"idle", {}, 0x80},
      {"command phase", {0x46, 0x00, 0x00}, 0x90},
      {"result phase", {0x0E}, 0xD0},   // DUMPREG: drive 0 on cylinder 9
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      Recreate();
      ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
      Reset();
      Sense4();
      Cmd({0x03, 0xAF, 0x02});
      Cmd({0x0F, 0x00, 9});
      Advance(1000);
      Cmd(k.command);
      ASSERT_EQ(Msr(), k.msr);
      ASSERT_TRUE(Save(Path("a.chk")));
      Recreate();
      // The drive is not connected after Recreate, so cylinder, SPECIFY byte and phase can come
      // only from the checkpoint.
      ASSERT_TRUE(Restore(Path("a.chk")));
      EXPECT_EQ(Msr(), k.msr);
      EXPECT_EQ(d_->drives[0].cylinder, 9);
      EXPECT_EQ(c_->specify1, 0xAF);
      ASSERT_TRUE(Save(Path("b.chk")));
      EXPECT_EQ(FileBytes(Path("a.chk")), FileBytes(Path("b.chk")));
      if (k.msr == 0xD0) {
         // The unread answer survives: cylinder 9 first, then the SPECIFY bytes. The last two
         // bytes are 0, since no CONFIGURE was sent.
         EXPECT_EQ(Results(), (Bytes{9, 0, 0, 0, 0xAF, 0x02, 18, 0, 0, 0}));
      }
   }
}

TEST_F(FloppyTest, ACheckpointDuringTheMinimumDurationRestoresTheRemainingTime)
{
   std::string path = MakeImage("mint.flp");
   std::string bytes = FileBytes(path);
   std::string settings = FileSettings(path, "file",
                                       "floppy.minOpUs = \"30000\"\nfloppy.pollPeriodMs = \"1\"\n");
   Create(settings);
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   Reset();
   Sense4();
   ProgramDma(kDmaBuffer, 512, true);
   Cmd(ReadCmd(0, 0, 2));
   Advance(1000);
   Advance(9000);               // 10 ms of 30 gone
   ASSERT_EQ(c_->opTimerPending, 1);
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   Floppy_StateChange(&ctx, d_);
   ASSERT_TRUE(Save(Path("t.chk")));
   /* The DMA controller's state goes along, as the machine's checkpoint takes it. */
   DmaController *dma = Dma_Get();
   // Recreate makes a new DMA controller without the programming of channel 2, which the transfer
   // depends on, so its state is restored before the floppy's.
   ASSERT_TRUE(SaveCheckpoint(Path("dma.chk"), DMA_DEVICE_NAME, [dma](CheckpointCtx *x) {
      return Dma_Checkpoint(x, dma) == CHECKPOINT_DONE;
   }));
   Recreate();
   ASSERT_TRUE(RestoreCheckpoint(Path("dma.chk"), DMA_DEVICE_NAME, [](CheckpointCtx *x) {
      return Dma_Checkpoint(x, Dma_Get()) == CHECKPOINT_DONE;
   }));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK);
   ASSERT_TRUE(Restore(Path("t.chk")));
   EXPECT_EQ(Msr() & 0x80, 0);
   // 10 of the 30 ms had passed, so 20 remain after the restore: at 19 ms the read still runs and
   // at 20 ms it ends. The wait neither starts over nor is cut short.
   Advance(19000);
   EXPECT_EQ(Msr() & 0x80, 0);
   Advance(1000);
   EXPECT_EQ(Msr(), 0xD0);
   Bytes r = Results();
   ASSERT_EQ(r.size(), 7u);
   EXPECT_EQ(r[0] & 0xC0, 0);
   EXPECT_EQ(memcmp(Guest(kDmaBuffer, 512).data(), bytes.data() + 512, 512), 0);
}

}  // namespace

/* ---- a host floppy drive ---- */

namespace {

// FakeOpen knows this one name and answers ENOENT to others.
const char kFakeNode[] = "/dev/pelqar-test-fd0";
// No real descriptor stands behind this number; it lets FakeIoctl tell its own drive from a wrong
// descriptor.
const int kFakeFd = 77;

/* The host's floppy driver and its drive, as the pass-through back end sees them. */
struct FakeFloppyDrive {
   bool present = true;        /* a medium is in */
   bool writable = true;
   bool gone = false;          /* the drive went away: every request fails with ENODEV */
   // Goes up with each Insert, which is how a swap can be noticed when no poll saw the drive
   // empty.
   int generation = 1;
   uint32_t sectors = 18, heads = 2, tracks = 80;
   Bytes medium;
   int opens = 0, closes = 0, flushes = 0, formats = 0;

   // Replaces the medium: 18 sectors per track give 1,474,560 bytes, 9 give half of that. The
   // number at the start of a sector wraps at 256, so sector 2879 starts with 0x3F. Write
   // protection is left as it was.
   void Insert(uint32_t spt, uint8_t fill)
   {
      sectors = spt;
      medium.assign((size_t)sectors * heads * tracks * 512, fill);
      for (size_t i = 0; i < medium.size(); i += 512) {
         medium[i] = (uint8_t)(i / 512);   /* each sector starts with its number's low byte */
      }
      present = true;
      generation++;
   }
};
// Global because the functions in the host table get no context argument. FloppyPassTest sets it
// afresh for each test.
FakeFloppyDrive fakeFd;

int
FakeOpen(const char *path, int)
{
   if (strcmp(path, kFakeNode) != 0) {
      errno = ENOENT;
      return -1;
   }
   fakeFd.opens++;
   return kFakeFd;
}

int
FakeIoctl(int fd, unsigned long request, void *arg)
{
   if (fd != kFakeFd) {
      errno = EBADF;
      return -1;
   }
   if (fakeFd.gone) {
      errno = ENODEV;
      return -1;
   }
   switch (request) {
   // Without a medium this request fails with ENXIO, while the status poll below succeeds and
   // reports the empty drive through FD_DISK_CHANGED.
   case FDGETPRM: {
      if (!fakeFd.present) {
         errno = ENXIO;
         return -1;
      }
      auto *g = static_cast<struct floppy_struct *>(arg);
      *g = {};
      g->sect = fakeFd.sectors;
      g->head = fakeFd.heads;
      g->track = fakeFd.tracks;
      g->size = fakeFd.sectors * fakeFd.heads * fakeFd.tracks;
      return 0;
   }
   case FDPOLLDRVSTAT: {
      auto *s = static_cast<struct floppy_drive_struct *>(arg);
      *s = {};
      s->flags = (fakeFd.present ? 0 : FD_DISK_CHANGED) |
                 (fakeFd.present && fakeFd.writable ? FD_DISK_WRITABLE : 0);
      s->generation = fakeFd.generation;
      return 0;
   }
   // Counted but without effect on the drive: the changed flag follows present alone.
   case FDFLUSH:
      fakeFd.flushes++;
      return 0;
   case FDFMTBEG:
   case FDFMTEND:
      return 0;
   case FDFMTTRK: {
      auto *f = static_cast<struct format_descr *>(arg);
      size_t track = (size_t)fakeFd.sectors * 512;
      // Cylinder 2, head 0 with 18 sectors starts at (2 * 2 + 0) * 9216 = 36864. A track reaching
      // past the medium is refused like a write-protected one, before memory is touched.
      size_t at = ((size_t)f->track * fakeFd.heads + f->head) * track;
      if (!fakeFd.writable || at + track > fakeFd.medium.size()) {
         errno = EROFS;
         return -1;
      }
      memset(fakeFd.medium.data() + at, FD_FILL_BYTE, track);
      fakeFd.formats++;
      return 0;
   }
   default:
      errno = EINVAL;
      return -1;
   }
}

// Serves both directions: reads use buffer and writes use from, with the other pointer null. An
// offset at or past the end returns 0, and a request crossing the end is cut to what is left.
ssize_t
FakeIo(void *buffer, const void *from, size_t n, off_t at, bool write)
{
   if (fakeFd.gone) {
      errno = ENODEV;
      return -1;
   }
   if (!fakeFd.present) {
      errno = EIO;
      return -1;
   }
   if (write && !fakeFd.writable) {
      errno = EROFS;
      return -1;
   }
   if ((size_t)at >= fakeFd.medium.size()) {
      return 0;
   }
   n = std::min(n, fakeFd.medium.size() - (size_t)at);
   if (write) {
      memcpy(fakeFd.medium.data() + at, from, n);
   } else {
      memcpy(buffer, fakeFd.medium.data() + at, n);
   }
   return (ssize_t)n;
}

ssize_t FakePread(int, void *b, size_t n, off_t at) { return FakeIo(b, nullptr, n, at, false); }
ssize_t FakePwrite(int, const void *b, size_t n, off_t at) { return FakeIo(nullptr, b, n, at, true); }
int FakeClose(int) { fakeFd.closes++; return 0; }

const FloppyPassHost kFakeHost = {FakeOpen, FakeIoctl, FakePread, FakePwrite, FakeClose};

class FloppyPassTest : public FloppyTest {
protected:
   void SetUp() override
   {
      FloppyTest::SetUp();
      fakeFd = FakeFloppyDrive{};
      fakeFd.Insert(18, 0x5A);
      // Insert has just raised the generation, so it is put back to its starting value.
      fakeFd.generation = 1;
      (void)FloppyPass_SetHost(&kFakeHost);
   }
   void TearDown() override
   {
      (void)FloppyPass_SetHost(nullptr);
      FloppyTest::TearDown();
   }
};

}  // namespace

/* The back end's media states as the host drive changes under it. */
TEST_F(FloppyPassTest, TheBackEndFollowsTheHostDrivesMedium)
{
   FloppyPassDrive *p = FloppyPass_Create(0);
   int32_t spt = 0, heads = 0, type = -1;
   char *why = nullptr;
   ASSERT_TRUE(FloppyPass_Open(p, kFakeNode, &spt, &heads, &type, &why));
   EXPECT_EQ(why, nullptr);
   EXPECT_EQ(spt, 18);
   EXPECT_EQ(heads, 2);
   EXPECT_EQ(type, 0);
   EXPECT_EQ(FloppyPass_State(p), FLOPPYPASS_READY);

   // Each step works on what the earlier ones left behind. An empty drive keeps the last geometry,
   // and each poll of it sends a flush. Write protection alters the status byte but is no change
   // of medium, because the generation stays the same. The new 1440 KB medium lifts the protection
   // itself, since Insert does not.
   enum Action { NOTHING, EJECT, INSERT_720K, INSERT_1440K, PROTECT, GONE };
   struct Step {
      const char *what;
      Action action;
      int32_t refresh;
      bool changed;
      int state;
      int32_t spt;
      uint8_t st3;
      int flushes;                 /* FDFLUSH requests so far */
   } steps[] = {
      {"unchanged", NOTHING, 1, false, FLOPPYPASS_READY, 18, 0x08, 0},
      {"ejected", EJECT, 2, false, FLOPPYPASS_EMPTY, 18, 0x00, 1},
      {"still empty", NOTHING, 2, false, FLOPPYPASS_EMPTY, 18, 0x00, 2},
      {"a 720 KB medium", INSERT_720K, 1, true, FLOPPYPASS_READY, 9, 0x08, 3},
      {"the change is told once", NOTHING, 1, false, FLOPPYPASS_READY, 9, 0x08, 3},
      {"write protected", PROTECT, 1, false, FLOPPYPASS_READY, 9, 0x48, 3},
      {"swapped without an empty poll", INSERT_1440K, 1, true, FLOPPYPASS_READY, 18, 0x08, 4},
      {"the drive goes away", GONE, 3, false, FLOPPYPASS_LOST, 18, 0x00, 4},
   };
   for (const Step &s : steps) {
      switch (s.action) {
      case EJECT: fakeFd.present = false; fakeFd.medium.clear(); break;
      case INSERT_720K: fakeFd.Insert(9, 0x11); break;
      case INSERT_1440K: fakeFd.writable = true; fakeFd.Insert(18, 0x22); break;
      case PROTECT: fakeFd.writable = false; break;
      case GONE: fakeFd.gone = true; break;
      case NOTHING: break;
      }
      // Starts as the opposite of the expected value, so a Refresh that does not write it is
      // noticed.
      bool changed = !s.changed;
      EXPECT_EQ(FloppyPass_Refresh(p, &changed), s.refresh) << s.what;
      EXPECT_EQ(changed, s.changed) << s.what;
      EXPECT_EQ(FloppyPass_State(p), s.state) << s.what;
      int32_t gs, gh, gc;
      FloppyPass_Geometry(p, &gs, &gh, &gc);
      EXPECT_EQ(gs, s.spt) << s.what;
      EXPECT_EQ(FloppyPass_SenseMedia(p), s.st3) << s.what;
      EXPECT_EQ(fakeFd.flushes, s.flushes) << s.what;
   }
   FloppyPass_Disconnect(p);
   EXPECT_EQ(fakeFd.closes, 1);
   EXPECT_EQ(FloppyPass_State(p), FLOPPYPASS_CLOSED);
   // A closed drive answers 3, the same as a lost one, and the change pointer may be null. Freeing
   // it afterwards does not close the descriptor a second time.
   EXPECT_EQ(FloppyPass_Refresh(p, nullptr), 3);
   FloppyPass_Free(p);
   EXPECT_EQ(fakeFd.closes, 1);
}

/* The guest reads, writes, senses and formats through a host drive; a checkpoint re-learns it. */
TEST_F(FloppyPassTest, AHostDriveBacksTheSlot)
{
   Create(FileSettings(kFakeNode, "device", "floppy.synchronous = \"TRUE\"\n"));
   ASSERT_EQ(Device_ConnectByName("floppy0", true), DEVICE_CONNECT_OK) << LogText();
   FloppyUnit *u = &d_->drives[0];
   ASSERT_EQ(u->passThrough, 1);
   EXPECT_EQ(fakeFd.opens, 1);
   Reset();
   Sense4();
   // The two ends of the medium and the step between heads: 17 is the last sector of head 0, 18
   // the first of head 1, and 2879 is cylinder 79, head 1, sector 18.
   for (uint32_t lba : {0u, 17u, 18u, 2879u}) {
      Bytes r = ReadSector(lba);
      ASSERT_EQ(r.size(), 7u) << lba;
      EXPECT_EQ(r[0] & 0xC0, 0) << lba;
      EXPECT_EQ(Guest(kDmaBuffer, 512), Bytes(fakeFd.medium.begin() + lba * 512,
                                               fakeFd.medium.begin() + (lba + 1) * 512))
         << lba;
   }
   /* WRITE DATA of sector 40 (cylinder 1, head 0, sector 5) lands on the host medium. */
   Bytes sector(512, 0xC3);
   ASSERT_TRUE(GuestMem_Write(512, kDmaBuffer, 0, sector.data()));
   ProgramDma(kDmaBuffer, 512, false);
   Cmd({0x45, 0x00, 1, 0, 5, 2, 18, 0x1B, 0xFF});
   Bytes res = Results();
   ASSERT_EQ(res.size(), 7u);
   EXPECT_EQ(res[0] & 0xC0, 0);
   EXPECT_EQ(Bytes(fakeFd.medium.begin() + 40 * 512, fakeFd.medium.begin() + 41 * 512), sector);
   /* A write-protected medium refuses the write and says so in ST1 and ST3. */
   fakeFd.writable = false;
   ProgramDma(kDmaBuffer, 512, false);
   Cmd({0x45, 0x00, 1, 0, 6, 2, 18, 0x1B, 0xFF});
   res = Results();
   ASSERT_EQ(res.size(), 7u);
   EXPECT_EQ(res[0] & 0xC0, 0x40);
   EXPECT_EQ(res[1], 0x02);
   Cmd({0x04, 0x00});
   EXPECT_EQ(Results(), (Bytes{0x68}));
   fakeFd.writable = true;
   /* FORMAT TRACK of cylinder 0 head 0 reaches the driver's format request. */
   Cmd({0x0F, 0x00, 0x02});                  // SEEK to cylinder 2
   Settle(20000);
   Cmd({0x08});
   (void)Results();
   // The controller fetches four bytes per sector by DMA, cylinder, head, sector and size code, so
   // 18 sectors need 72 bytes.
   Bytes ids;
   for (uint8_t r = 1; r <= 18; r++) {
      ids.insert(ids.end(), {2, 0, r, 2});
   }
   ASSERT_TRUE(GuestMem_Write((uint32_t)ids.size(), kDmaBuffer, 0, ids.data()));
   ProgramDma(kDmaBuffer, (uint32_t)ids.size(), false);
   // 0x4D is FORMAT TRACK with the MFM bit. The command has no cylinder byte, so the seek before
   // it decides that cylinder 2 is formatted.
   Cmd({0x4D, 0x00, 2, 18, 0x1B, 0xF6});
   if ((Msr() & 0x80) == 0) {
      Settle(101000);
   }
   res = Results();
   ASSERT_EQ(res.size(), 7u);
   EXPECT_EQ(res[0] & 0xC0, 0) << LogText();
   EXPECT_EQ(fakeFd.formats, 1);
   // Four tracks of 18 * 512 bytes lie before cylinder 2, head 0. The byte after the sector number
   // held the 0x5A fill until the format.
   EXPECT_EQ(fakeFd.medium[2 * 2 * 18 * 512 + 1], FD_FILL_BYTE);

   /* A medium swapped in the host drive: the disk-change bit and the new geometry. */
   Cmd({0x10});
   (void)Results();
   EXPECT_EQ(In(kDir, 1), 0x00u);
   fakeFd.Insert(9, 0x33);
   // Reading the port is enough to notice the swap and take over the new geometry; the clock does
   // not move in between.
   EXPECT_EQ(In(kDir, 1), 0x80u);
   EXPECT_EQ(u->sectorsPerTrack, 9);

   /* After a restore the drive's medium is re-learnt and reported as changed. */
   Cmd({0x10});
   (void)Results();
   EXPECT_EQ(In(kDir, 1), 0x00u);
   ASSERT_TRUE(Save(Path("pass.chk")));
   ASSERT_TRUE(Restore(Path("pass.chk")));
   Out(kDor, 1, 0x1C);
   EXPECT_EQ(In(kDir, 1), 0x80u);
   EXPECT_GE(fakeFd.flushes, 2);

   ASSERT_EQ(Device_ConnectByName("floppy0", false), DEVICE_CONNECT_OK);
   EXPECT_EQ(u->passThrough, 0);
   // One open and one close over the whole test: the restore above did not close the host drive.
   EXPECT_EQ(fakeFd.closes, 1);
   EXPECT_EQ(u->mediaChanged, 2);
}

/* Which back end a device-type name reaches, and what an absent host drive says. */
TEST_F(FloppyPassTest, ADeviceNameReachesTheRightBackEnd)
{
   struct Case {
      const char *what;
      bool realHost;               /* the host's own floppy driver instead of the fake */
      std::string name;
      int result;
      uint8_t passThrough;
      const char *logged;
   };
   const std::vector<Case> cases = {
      {"an image file named as a device", false, MakeImage("dev.flp"), DEVICE_CONNECT_OK, 0,
       "is in"},
      {"the fake host drive", false, kFakeNode, DEVICE_CONNECT_OK, 1, "host drive"},
      {"no host drive at the node", true, Path("fd0"), DEVICE_CONNECT_REFUSED, 0,
       "there is no host floppy drive"},
      {"a node that is no floppy drive", true, "/dev/null", DEVICE_CONNECT_REFUSED, 0,
       "is not a floppy drive"},
   };
   for (const Case &k : cases) {
      (void)FloppyPass_SetHost(k.realHost ? nullptr : &kFakeHost);
      if (d_ == nullptr) {
         Create(FileSettings(k.name, "device"));
      } else {
         // Later cases change only the file name, so the drive has to pick it up when it is
         // connected, not when it is created.
         Config_SetString(k.name.c_str(), "floppy0.fileName");
      }
      EXPECT_EQ(Device_ConnectByName("floppy0", true), k.result) << k.what;
      EXPECT_EQ(d_->drives[0].passThrough, k.passThrough) << k.what;
      EXPECT_NE(LogText().find(k.logged), std::string::npos) << k.what << "\n" << LogText();
      if (k.result == DEVICE_CONNECT_OK) {
         // A connected drive is released before the next case; a refused one has nothing to
         // disconnect.
         ASSERT_EQ(Device_ConnectByName("floppy0", false), DEVICE_CONNECT_OK) << k.what;
      }
   }
}
