/*
 * ide_test.cpp --
 *
 *    The IDE controller's back end, played as its protocol layer would:
 *    identify data as tables decoded by hdparm --Istdin, non-data commands
 *    and SET FEATURES, DMA and PIO reads and writes over a RAM-backed disk
 *    through a region table in guest memory, the table's failures, a late
 *    completion after a reset, an ATAPI drive over an ISO image made by
 *    xorriso, and a checkpoint round trip with a request in flight.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/storage/ide.h"
#include "qor/devices/storage/ideInt.h"
#include "qor/devices/storage/scsiDeviceInt.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/diskPace.h"
#include "qor/disk/testHelpers/fakeOpticalDrive.h"
#include "qor/scsiPass.h"
#include "scsiTestDisk.h"
#include "testsupport/tempRoot.h"

namespace {

// One report from the back end. RecDma stores step 0 for want of a step, so dma is the field that
// tells a DMA completion from a step handed over by RecResult.
struct Told {
   int channel, unit, step;
   uint32_t result;
   bool dma;
};
// Shared by the recorder callbacks and the tests. SetUp empties it, and tests empty it again
// between commands, because the checks look at index 0 and would otherwise read an earlier
// command's result.
std::vector<Told> told;

void RecResult(IdeDevice *d, int step, uint32_t result)
{
   told.push_back({d->channel, d->unit, step, result, false});
}
void RecDma(IdeDevice *d, uint32_t result)
{
   told.push_back({d->channel, d->unit, 0, result, true});
}
void RecReset(IdeTaskFile *) {}
// Stands in for the protocol layer once a test passes it to Ide_SetProtoOps. Resets leave no trace
// in told, since RecReset does nothing.
const IdeProtoOps kRecorder = {RecResult, RecDma, RecReset};

// Adds the 512 bytes modulo 256. ATA identify data ends in a checksum byte chosen to make this sum
// zero, so the tests expect 0 after Ide_FinishIdentify; a word changed later without a new
// checksum would show up here.
uint8_t
Sum(const uint16_t *id)
{
   uint8_t s = 0;
   for (int i = 0; i < 256; i++) {
      s = (uint8_t)(s + (id[i] & 0xFF) + (id[i] >> 8));
   }
   return s;
}

// Prints the 256 words as four-digit hex, eight to a line, the form hdparm --Istdin parses, and
// returns what hdparm prints. Its stderr is merged in, so a missing or failing hdparm shows up in
// the text of the failed expectation.
std::string
Hdparm(const std::string &dir, const uint16_t *id)
{
   std::string path = dir + "/identifyXXXXXX";
   // mkstemp replaces the X characters in place, so path names the real file afterwards. The FILE
   // made by fdopen takes over the descriptor, and fclose closes both and flushes the text before
   // hdparm reads it.
   int fd = mkstemp(path.data());
   EXPECT_GE(fd, 0);
   FILE *f = fdopen(fd, "w");
   for (int i = 0; i < 256; i++) {
      fprintf(f, "%04x%c", id[i], i % 8 == 7 ? '\n' : ' ');
   }
   fclose(f);
   std::string out = TestSupport_RunCommand("hdparm --Istdin < " + path + " 2>&1");
   remove(path.c_str());
   return out;
}

/* A unit record around identify data, as the controller keeps it after attach. */
IdeDevice
UnitOf(bool atapi)
{
   IdeDevice d{};
   d.atapi = atapi;
   return d;
}

// Copies the current geometry (words 54 to 56), the current capacity (word 57 low half, word 58
// high half) and word 86 into the unit's own fields. It has to run after the build call fills
// those words and before Ide_FinishIdentify, as the test does.
void
Adopt(IdeDevice *d)
{
   d->cylinders = d->identify[54];
   d->heads = d->identify[55];
   d->sectors = d->identify[56];
   d->capacity = (uint64_t)d->identify[57] | (uint64_t)d->identify[58] << 16;
   d->word86 = d->identify[86];
}

TEST(IdeIdentify, DisksDecodedByHdparm)
{
   // 16383 * 16 * 63 = 16514064, so from that size on the expected geometry is capped at
   // 16383/15/63 even though 16 heads are asked for. One sector less gives 16514063 / 1008 = 16382
   // and keeps 16 heads. Zero heads and sectors select 15 and 63: 16514063 / 945 = 17475. The
   // small disk keeps its own shape: 2048 / (4 * 16) = 32.
   struct Case {
      uint64_t sectors;
      uint32_t heads, spt;
      // lba48 asks for 48-bit addressing on a disk that does not need it, as in the 2048-sector
      // row. The rows of 0x10000000 sectors and more leave it false and still expect reports48,
      // because their size no longer fits the 28-bit limit of 0x0FFFFFFF, which lba28 then shows.
      bool lba48, dma;
      uint32_t cylinders, expHeads, expSpt;
      uint64_t lba28;
      bool reports48;
   } cases[] = {
      {16514064, 16, 63, false, true, 16383, 15, 63, 16514064, false},
      {16514063, 16, 63, false, true, 16382, 16, 63, 16514063, false},
      {16514063, 0, 0, false, false, 17475, 15, 63, 16514063, false},
      {0x10000000, 16, 63, false, true, 16383, 15, 63, 0x0FFFFFFF, true},
      {0x200000000ull, 16, 63, false, true, 16383, 15, 63, 0x0FFFFFFF, true},
      {2048, 4, 16, true, false, 32, 4, 16, 2048, true},
   };
   std::string dir = ::testing::TempDir();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.sectors);
      IdeDevice d = UnitOf(false);
      Ide_BuildAtaIdentify(d.identify, 1, 0, c.sectors, c.heads, c.spt, c.lba48, c.dma);
      Adopt(&d);
      Ide_FinishIdentify(&d);
      EXPECT_EQ(0, Sum(d.identify));
      EXPECT_EQ(c.cylinders, d.identify[1]);
      EXPECT_EQ(c.expHeads, d.identify[3]);
      EXPECT_EQ(c.expSpt, d.identify[6]);
      EXPECT_EQ(('1' << 8) | '0', d.identify[10]);   // channel and unit digits first
      std::string out = Hdparm(dir, d.identify);
      char line[128];
      snprintf(line, sizeof line, "cylinders\t%u", c.cylinders);
      EXPECT_NE(std::string::npos, out.find(line)) << out;
      snprintf(line, sizeof line, "heads\t\t%u", c.expHeads);
      EXPECT_NE(std::string::npos, out.find(line)) << out;
      snprintf(line, sizeof line, "sectors/track\t%u", c.expSpt);
      EXPECT_NE(std::string::npos, out.find(line)) << out;
      // The width of 12 pads the number to hdparm's column, so the label, the spaces and the
      // digits have to match as one string.
      snprintf(line, sizeof line, "LBA    user addressable sectors:%*llu", 12,
               (unsigned long long)c.lba28);
      EXPECT_NE(std::string::npos, out.find(line)) << out;
      EXPECT_EQ(c.reports48, out.find("*\t48-bit Address feature set") != std::string::npos)
         << out;
      if (c.reports48) {
         snprintf(line, sizeof line, "LBA48  user addressable sectors:%*llu", 12,
                  (unsigned long long)c.sectors);
         EXPECT_NE(std::string::npos, out.find(line)) << out;
      }
      EXPECT_EQ(c.dma, out.find("udma0 udma1 udma2") != std::string::npos) << out;
      EXPECT_NE(std::string::npos, out.find("Checksum: correct")) << out;
   }
}

TEST(IdeIdentify, CdDriveDecodedByHdparm)
{
   for (bool dma : {true, false}) {
      IdeDevice d = UnitOf(true);
      Ide_BuildAtapiIdentify(d.identify, 0, 1, dma);
      // A packet drive has no disk geometry to carry over, so word 86 is copied alone instead of
      // calling Adopt.
      d.word86 = d.identify[86];
      Ide_FinishIdentify(&d);
      EXPECT_EQ(0, Sum(d.identify));
      EXPECT_EQ(('0' << 8) | '1', d.identify[10]);
      std::string out = Hdparm(::testing::TempDir(), d.identify);
      EXPECT_NE(std::string::npos, out.find("ATAPI CD-ROM")) << out;
      EXPECT_NE(std::string::npos, out.find(IDE_ATAPI_MODEL)) << out;
      EXPECT_EQ(dma, out.find("udma0 udma1 udma2") != std::string::npos) << out;
      EXPECT_EQ(!dma, out.find("DMA: not supported") != std::string::npos) << out;
   }
}

TEST(IdeIdentify, StringsAndCdbs)
{
   uint16_t w[3];
   Ide_AtaString(w, 3, "abc");
   EXPECT_EQ(('a' << 8) | 'b', w[0]);
   EXPECT_EQ((' ' << 8) | 'c', w[1]);
   EXPECT_EQ(0x2020, w[2]);

   // The two 10-byte rows hold the address in bytes 2 to 5 and the count in bytes 7 and 8, high
   // byte first, so 0x100 sectors become 1, 0. Address 0x10000000 would still fit 32 bits, yet the
   // 16-byte form is expected there, with the address in bytes 2 to 9 and the count in bytes 10 to
   // 13.
   struct Case {
      bool write;
      uint64_t lba;
      uint32_t count;
      std::vector<uint8_t> cdb;
   } cases[] = {
      {false, 0x0ABCDEF1, 8, {0x28, 0, 0x0A, 0xBC, 0xDE, 0xF1, 0, 0, 8, 0}},
      {true, 5, 0x100, {0x2A, 0, 0, 0, 0, 5, 0, 1, 0, 0}},
      {false, 0x10000000, 2,
       {0x88, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
      {true, 0x123456789Aull, 1,
       {0x8A, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 1, 0, 0}},
   };
   for (const Case &c : cases) {
      uint8_t cdb[16];
      // The address goes in as two 32-bit halves, low half first; 0x123456789A is passed as
      // 0x3456789A and 0x12.
      uint32_t n = Scsi_BuildReadWrite(c.write, cdb, (uint32_t)c.lba, (uint32_t)(c.lba >> 32),
                                       c.count);
      ASSERT_EQ(c.cdb.size(), n);
      EXPECT_EQ(0, memcmp(c.cdb.data(), cdb, n));
   }

   // A second has 75 frames, numbered 0 to 74, so 0:02:74 steps to 0:03:00 and 0:59:74 carries
   // through both fields to 1:00:00. The end fields of the packet are left at zero, as the start
   // address is what is being checked.
   struct Msf {
      uint8_t m, s, f, em, es, ef;
   } msf[] = {{0, 2, 74, 0, 3, 0}, {0, 59, 74, 1, 0, 0}, {3, 10, 5, 3, 10, 6}};
   for (const Msf &c : msf) {
      uint8_t p[12] = {0xB9, 0, 0, c.m, c.s, c.f};
      Ide_AdvanceReadCd(p);
      EXPECT_EQ(c.em, p[3]);
      EXPECT_EQ(c.es, p[4]);
      EXPECT_EQ(c.ef, p[5]);
   }
   // The block-address form also counts down its length: address 0x01FF becomes 0x0200, which
   // proves the carry from byte 5 into byte 4, and the length in byte 8 drops from 3 to 2.
   uint8_t lba[12] = {0xBE, 0, 0, 0, 0x01, 0xFF, 0, 0, 3};
   Ide_AdvanceReadCd(lba);
   EXPECT_EQ(0x02, lba[4]);
   EXPECT_EQ(0x00, lba[5]);
   EXPECT_EQ(2, lba[8]);
}

// Gives each test 8 MB of guest RAM and at most one RAM disk and one CD drive. The controller
// keeps module-wide state, so teardown empties it between tests.
class IdeTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      SetUpRam(8);
      told.clear();
      ScsiDev_ResetFaultSetting();
   }
   // The controller goes first, while the disks attached to it still exist; the disk, the image
   // descriptor and the CD backing follow. The base class comes last because it owns the guest
   // memory and settings the others were built on.
   void TearDown() override
   {
      Ide_ModuleExit(nullptr);
      disk_.reset();
      if (cdFd_ >= 0) {
         close(cdFd_);
      }
      if (cd_ != nullptr) {
         CdromPass_FreeBacking(cd_->cdrom.pass);
         // The name was allocated with the C allocator, so it is released with free, while the
         // DiskDevice itself came from new.
         free(cd_->cdrom.fileName);
      }
      delete cd_;
      ScsiDev_ResetFaultSetting();
      DeviceHarness::TearDown();
   }
   // The holder stays in disk_, which keeps the disk alive for the whole test; a second call would
   // replace the first disk. A failed attach is recorded but does not stop the test, and the
   // result may then be null.
   IdeDevice *AttachDisk(uint64_t sectors, int channel = 0, int unit = 0)
   {
      disk_ = std::make_unique<ScsiRamDiskHolder>(sectors, "ide0:0");
      IdeDevice *d = nullptr;
      EXPECT_TRUE(Ide_AttachDisk(disk_->device(), channel, unit, &d));
      return d;
   }
   // The registers live in the channel, not in the unit, so the checkpoint test looks them up
   // again through the new unit after the controller has been torn down.
   IdeTaskFile *Tf(IdeDevice *d) { return &Ide_GetChannel(d->channel)->tf[d->unit]; }
   /* A region table at 0x1000 over the given (address, bytes) pieces; the last one ends it. */
   void WriteTable(const std::vector<std::pair<uint32_t, uint32_t>> &pieces, bool endMark = true)
   {
      std::vector<uint8_t> t;
      for (size_t i = 0; i < pieces.size(); i++) {
         // The length field has 16 bits, so 65536 cannot be stored and is written as 0, which the
         // table format defines as 64 KB.
         uint32_t a = pieces[i].first, n = pieces[i].second == 65536 ? 0 : pieces[i].second;
         // Bit 15 of the flags marks the final entry. With endMark false no entry carries it,
         // which makes a table that never ends.
         uint16_t flags = endMark && i + 1 == pieces.size() ? 0x8000 : 0;
         // An entry is eight little-endian bytes: address, length, flags. A final piece {0x10000,
         // 4096} becomes 00 00 01 00 00 10 00 80.
         uint8_t e[8] = {(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24),
                         (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)flags, (uint8_t)(flags >> 8)};
         t.insert(t.end(), e, e + 8);
      }
      // A failed ASSERT here leaves WriteTable, not the calling test, and needs a void function.
      // Guest returns a value, so it uses EXPECT instead.
      ASSERT_TRUE(GuestMem_Write((uint32_t)t.size(), 0x1000, 0, t.data()));
   }
   std::vector<uint8_t> Guest(uint32_t address, uint32_t n)
   {
      std::vector<uint8_t> b(n);
      EXPECT_TRUE(GuestMem_ReadPhys(n, address, 0, b.data()));
      return b;
   }

   std::unique_ptr<ScsiRamDiskHolder> disk_;
   // Owned by the fixture once a test assigns it; TearDown also releases its backing and file
   // name. Null in tests without a CD drive.
   DiskDevice *cd_ = nullptr;
   // Set by the test that opens an ISO image itself; -1 means there is nothing to close.
   int cdFd_ = -1;
};

// The rows run in order on one unit and each leaves its effect behind, so moving a row can change
// the outcome of later ones and of the checks after the loop.
TEST_F(IdeTest, NonDataCommands)
{
   IdeDevice *d = AttachDisk(4096);
   Ide_SetProtoOps(&kRecorder);
   // The second 0xEF/0x85 row is refused because the row before it has already switched the
   // feature off, and that one succeeds after 0xEF/0x05 has switched it on. The refused 0xC6 and
   // 0x91 rows come before the accepted ones, whose values are checked at the end.
   struct Case {
      uint8_t command, feature;
      uint32_t count;
      uint8_t device;
      uint32_t result;
   } cases[] = {
      {0x27, 0, 0, 0, SCSI_RESULT_ABORTED},          // no 48-bit addressing
      {0xF8, 0, 0, 0, SCSI_RESULT_COMPLETED},
      {0x91, 0, 0, 0x03, SCSI_RESULT_ABORTED},       // no sectors
      {0x91, 0, 32, 0x07, SCSI_RESULT_COMPLETED},
      {0xC6, 0, 0x41, 0, SCSI_RESULT_ABORTED},       // above word 47's 64
      {0xC6, 0, 16, 0, SCSI_RESULT_COMPLETED},
      {0x70, 0, 0, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x03, 0x0A, 0, SCSI_RESULT_COMPLETED},  // PIO mode 2
      {0xEF, 0x03, 0x0B, 0, SCSI_RESULT_COMPLETED},  // PIO mode 3: word 64 bit 0
      {0xEF, 0x03, 0x0D, 0, SCSI_RESULT_ABORTED},
      {0xEF, 0x03, 0x01, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x03, 0x48, 0, SCSI_RESULT_ABORTED},    // 72 and more
      {0xEF, 0x03, 0x42, 0, SCSI_RESULT_COMPLETED},  // UDMA 2
      {0xEF, 0x03, 0x45, 0, SCSI_RESULT_ABORTED},
      {0xEF, 0x03, 0x12, 0, SCSI_RESULT_ABORTED},    // no single-word DMA
      {0xEF, 0x05, 0x80, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x85, 0, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x85, 0, 0, SCSI_RESULT_ABORTED},       // already off
      {0xEF, 0x02, 0, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x66, 0, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0xCC, 0, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x31, 0, 0, SCSI_RESULT_COMPLETED},
      {0xEF, 0x95, 0, 0, SCSI_RESULT_ABORTED},
      {0xEF, 0x44, 0, 0, SCSI_RESULT_ABORTED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << (int)c.command << "/" << (int)c.feature
                                      << "/" << c.count);
      IdeTaskFile *tf = Tf(d);
      tf->command = c.command;
      tf->feature = c.feature;
      tf->count = c.count;
      tf->device = c.device;
      told.clear();
      EXPECT_EQ(IDE_STEP_DONE, Ide_AtaNonData(tf));
      ASSERT_EQ(1u, told.size());
      EXPECT_EQ(c.result, told[0].result);
   }
   // Left behind by the accepted rows: 16 from 0xC6, 32 sectors from the count of 0x91, and 8
   // heads because the low four bits of the device register hold the highest head number, 7. The
   // cylinders follow from the capacity: 4096 / (32 * 8) = 16.
   EXPECT_EQ(16u, d->multiple);
   EXPECT_EQ(32u, d->sectors);
   EXPECT_EQ(8u, d->heads);
   uint32_t cap = d->identify[60] | (uint32_t)d->identify[61] << 16;
   EXPECT_EQ(cap / (32 * 8), d->cylinders);
   /* UDMA 2 selected: the high bytes of 62, 63 and 88. */
   EXPECT_EQ(0x0407, d->identify[88]);
   // The high byte is zero because choosing a UDMA mode deselects the multiword modes. In word 88
   // the low byte 0x07 lists modes 0 to 2 and 0x04 above it marks mode 2 as the current one.
   EXPECT_EQ(0x0007, d->identify[63]);
   // The low byte is the level 0x80 set through feature 0x05. Switching the feature off keeps the
   // level and clears its enable bit, 0x08 in word 86.
   EXPECT_EQ(0x4080, d->identify[91]);
   EXPECT_EQ(0, d->word86 & 0x08);

   /* The power modes. */
   IdeTaskFile *tf = Tf(d);
   // The standby commands 0xE0 and 0xE2 must read back as 0x00 and the idle commands 0xE1 and 0xE3
   // as 0x80, through CHECK POWER MODE (0xE5), which answers in the count register.
   for (auto [cmd, mode] : {std::pair<uint8_t, uint32_t>{0xE0, 0x00}, {0xE3, 0x80}, {0xE2, 0x00},
                            {0xE1, 0x80}}) {
      tf->command = cmd;
      Ide_AtaNonData(tf);
      tf->command = 0xE5;
      // Neither expected answer is 0x55, so a command that leaves the register alone fails the
      // check.
      tf->count = 0x55;
      Ide_AtaNonData(tf);
      EXPECT_EQ(mode, tf->count);
   }

   /* READ NATIVE MAX: 28-bit, and EXT with 48-bit addressing. */
   tf->command = 0xF8;
   Ide_AtaNonData(tf);
   EXPECT_EQ(cap - 1, tf->lba);
   // Bit 10 of word 86 enables 48-bit addressing, so 0x27, refused in the first row above, is now
   // accepted. Words 100 and 101 give 0x25000 sectors, and the answer is the last address,
   // 0x24FFF.
   d->word86 |= 0x400;
   d->identify[100] = 0x5000;
   d->identify[101] = 0x0002;
   tf->command = 0x27;
   told.clear();
   Ide_AtaNonData(tf);
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
   EXPECT_EQ(0x24FFFu, tf->lba);
}

TEST_F(IdeTest, DmaAndPioReadsAndWrites)
{
   IdeDevice *d = AttachDisk(2048);
   Ide_SetProtoOps(&kRecorder);
   IdeTaskFile *tf = Tf(d);
   const std::vector<uint8_t> &img = disk_->disk().image;

   /* A DMA read of 24 sectors into three pieces. */
   WriteTable({{0x10000, 4096}, {0x30000, 4096}, {0x50000, 4096}});
   tf->command = 0xC8;
   tf->lba = 100;
   tf->count = 24;
   // The command phase only prepares the transfer; the data moves when Ide_DmaStart supplies the
   // table at 0x1000. The last argument of Ide_DmaStart is true for a transfer from guest memory
   // to the disk.
   EXPECT_EQ(IDE_STEP_WAIT, Ide_DmaCommand(tf));
   EXPECT_FALSE(Ide_DmaStart(d, 0x1000, 0, true));   // the direction must match
   EXPECT_TRUE(Ide_DmaStart(d, 0x1000, 0, false));
   // One report in all: the start with the wrong direction returned false, reported nothing and
   // left the command pending for the next start.
   ASSERT_EQ(1u, told.size());
   EXPECT_TRUE(told[0].dma);
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
   // 24 sectors of 512 bytes fill the three 4096-byte pieces exactly, eight sectors each, so the
   // first piece holds sectors 100 to 107 and the third holds 116 to 123.
   EXPECT_EQ(std::vector<uint8_t>(img.begin() + 100 * 512, img.begin() + 108 * 512),
             Guest(0x10000, 4096));
   EXPECT_EQ(std::vector<uint8_t>(img.begin() + 116 * 512, img.begin() + 124 * 512),
             Guest(0x50000, 4096));

   /* A DMA write of 8 sectors from guest memory. */
   std::vector<uint8_t> pattern(4096);
   for (size_t i = 0; i < pattern.size(); i++) {
      pattern[i] = (uint8_t)(i ^ 0x5A);
   }
   ASSERT_TRUE(GuestMem_Write(4096, 0x70000, 0, pattern.data()));
   WriteTable({{0x70000, 4096}});
   told.clear();
   tf->command = 0xCA;
   tf->lba = 7;
   tf->count = 8;
   Ide_DmaCommand(tf);
   EXPECT_TRUE(Ide_DmaStart(d, 0x1000, 0, true));
   ASSERT_EQ(1u, told.size());
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
   EXPECT_EQ(pattern, std::vector<uint8_t>(img.begin() + 7 * 512, img.begin() + 15 * 512));

   /* PIO: a read into the transfer buffer, a write from it, and a count above 64 aborted. */
   IdeChannel *ch = Ide_GetChannel(0);
   told.clear();
   tf->command = 0x20;
   tf->lba = 3;
   tf->count = 2;
   // The return value is still IDE_STEP_WAIT although the RAM disk has completed the read, and its
   // result has been recorded, before the call returns.
   EXPECT_EQ(IDE_STEP_WAIT, Ide_StartPioRead(tf));
   ASSERT_EQ(1u, told.size());
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
   EXPECT_EQ(0, memcmp(img.data() + 3 * 512, ch->buffer, 1024));

   memset(ch->buffer, 0xC3, 1024);
   // The buffer holds two of the four sectors. One round writes those, moves the address from 40
   // to 42 and leaves a count of 2 for the next round.
   ch->bufferBytes = 1024;
   tf->command = 0x30;
   tf->lba = 40;
   tf->count = 4;
   told.clear();
   Ide_StartPioWrite(tf);
   // at() throws when nothing was reported, so a missing completion fails the test instead of
   // reading past the end of an empty vector.
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told.at(0).result);
   EXPECT_EQ(42u, tf->lba);
   EXPECT_EQ(2u, tf->count);
   EXPECT_EQ(std::vector<uint8_t>(1024, 0xC3),
             std::vector<uint8_t>(img.begin() + 40 * 512, img.begin() + 42 * 512));

   told.clear();
   tf->count = 65;
   EXPECT_EQ(IDE_STEP_DONE, Ide_StartPioRead(tf));
   EXPECT_EQ(SCSI_RESULT_ABORTED, told.at(0).result);

   /* Past the end of the disk: error with sense. */
   told.clear();
   // Sector 2047 is the last one of the disk, so a count of 2 reaches one sector beyond it.
   tf->lba = 2047;
   tf->count = 2;
   Ide_StartPioRead(tf);
   EXPECT_EQ(SCSI_RESULT_ATA_SENSE, told.at(0).result);
   // A failed request must be given back as well, or the count of outstanding requests would stay
   // above zero.
   EXPECT_EQ(0u, Ide_Outstanding());
}

TEST_F(IdeTest, RegionTableFailures)
{
   IdeDevice *d = AttachDisk(2048);
   Ide_SetProtoOps(&kRecorder);
   IdeTaskFile *tf = Tf(d);
   // Compared at the end, so it covers both broken tables: neither may lead to a request on the
   // disk.
   uint32_t queuedBefore = disk_->disk().queued;

   /* 512 entries without an end mark. */
   std::vector<std::pair<uint32_t, uint32_t>> many(512, {0x20000, 512});
   WriteTable(many, false);
   tf->command = 0xC8;
   tf->lba = 0;
   tf->count = 1;
   Ide_DmaCommand(tf);
   // The start itself is accepted; the broken table is reported through the DMA callback as an
   // aborted command.
   EXPECT_TRUE(Ide_DmaStart(d, 0x1000, 0, false));
   EXPECT_EQ(SCSI_RESULT_ABORTED, told.at(0).result);
   EXPECT_NE(std::string::npos, LogText().find("no end mark in 512 entries"));

   /* The last entry's base is guest memory, its 65,536 bytes run past the end of it. */
   std::vector<uint8_t> before = Guest(8 * 1024 * 1024 - 4096, 4096);
   WriteTable({{0x20000, 512}, {8 * 1024 * 1024 - 4096, 65536}});
   told.clear();
   // 129 * 512 = 66048 = 512 + 65536, exactly the length of the table, so a length mismatch cannot
   // be what causes the abort.
   tf->count = 129;
   Ide_DmaCommand(tf);
   EXPECT_TRUE(Ide_DmaStart(d, 0x1000, 0, false));
   EXPECT_EQ(SCSI_RESULT_ABORTED, told.at(0).result);
   EXPECT_EQ(queuedBefore, disk_->disk().queued);   // no transfer
   EXPECT_EQ(before, Guest(8 * 1024 * 1024 - 4096, 4096));
   EXPECT_EQ(0u, Ide_Outstanding());
}

// A held request outlives the reset of its unit. Its late completion must leave the registers and
// guest memory alone, but still has to release the request.
TEST_F(IdeTest, CompletionAfterResetChangesNoRegister)
{
   IdeDevice *d = AttachDisk(2048);
   IdeTaskFile *tf = Tf(d);
   // Makes the RAM disk keep requests until ReleaseAll, which opens the gap in which the reset
   // takes place.
   disk_->disk().hold = true;
   WriteTable({{0x10000, 4096}});
   std::vector<uint8_t> before = Guest(0x10000, 4096);
   tf->command = 0xC8;
   tf->lba = 0;
   tf->count = 8;
   Ide_DmaCommand(tf);
   EXPECT_TRUE(Ide_DmaStart(d, 0x1000, 0, false));
   ASSERT_EQ(1u, disk_->disk().held.size());
   uint32_t generation = d->generation;
   Ide_ResetDevice(d);
   EXPECT_EQ(generation + 1, d->generation);
   // Taken after the reset, since the reset itself may rewrite registers. What is compared is the
   // effect of the late completion alone.
   IdeTaskFile after = *tf;
   disk_->disk().ReleaseAll();
   EXPECT_EQ(0, memcmp(&after, tf, sizeof after));
   EXPECT_EQ(before, Guest(0x10000, 4096));
   EXPECT_EQ(0u, Ide_Outstanding());
}

TEST_F(IdeTest, AtapiDriveReadsAnIsoImage)
{
   std::string dir = root_.path("iso");
   std::string src = dir + "/src";
   ASSERT_EQ(0, system(("mkdir -p " + src).c_str()));
   // 6244 bytes: three full blocks and a short fourth one, so the three blocks read later are full
   // of file data.
   std::vector<uint8_t> file(3 * 2048 + 100);
   for (size_t i = 0; i < file.size(); i++) {
      // i * 13 repeats every 256 bytes and would make the blocks alike. Adding the block number i
      // >> 11 makes them differ, so a read of the wrong block is caught.
      file[i] = (uint8_t)(i * 13 + (i >> 11));
   }
   file[0] = 'P';
   file[1] = 'Q';
   file[2] = 'F';
   FILE *f = fopen((src + "/data.bin").c_str(), "wb");
   fwrite(file.data(), 1, file.size(), f);
   fclose(f);
   std::string iso = dir + "/disc.iso";
   ASSERT_EQ(0, system(("xorriso -outdev " + iso + " -map " + src + " / >/dev/null 2>&1").c_str()));
   cdFd_ = open(iso.c_str(), O_RDONLY);
   ASSERT_GE(cdFd_, 0);
   /* The file's first block in the image. */
   std::vector<uint8_t> image;
   {
      FILE *g = fopen(iso.c_str(), "rb");
      uint8_t b[2048];
      while (fread(b, 1, 2048, g) == 2048) {
         image.insert(image.end(), b, b + 2048);
      }
      fclose(g);
   }
   // Zero doubles as "not found". That is unambiguous because an ISO 9660 image begins with a
   // 16-block system area, where no file data is placed.
   uint32_t lba = 0;
   for (uint32_t i = 0; i < image.size() / 2048; i++) {
      if (memcmp(image.data() + i * 2048, file.data(), 2048) == 0) {
         lba = i;
         break;
      }
   }
   ASSERT_NE(0u, lba);

   // Built by hand around the open image, without connecting a backing. The fixture closes the
   // descriptor and deletes the device.
   cd_ = new DiskDevice();
   snprintf(cd_->name, sizeof cd_->name, "ide1:0");
   cd_->isCdrom = true;
   cd_->cdrom.fd = cdFd_;
   cd_->cdrom.fileOpen = true;
   IdeDevice *d = nullptr;
   ASSERT_TRUE(Ide_AttachDisk(cd_, 1, 0, &d));
   EXPECT_TRUE(d->atapi);
   Ide_SetProtoOps(&kRecorder);
   IdeTaskFile *tf = Tf(d);
   IdeChannel *ch = Ide_GetChannel(1);

   /* IDENTIFY PACKET DEVICE. */
   tf->command = 0xA1;
   Ide_AtaNonData(tf);
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told.at(0).result);
   EXPECT_EQ(512u, d->pendingLength);
   // Words lie in the transfer buffer low byte first, so word 0 is put together from 0xC4 and
   // 0x85.
   EXPECT_EQ(0x85C4, ch->buffer[0] | ch->buffer[1] << 8);

   /* READ (10) of two blocks. */
   told.clear();
   uint8_t read10[12] = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16),
                         (uint8_t)(lba >> 8), (uint8_t)lba, 0, 0, 2};
   memcpy(tf->packet, read10, 12);
   // Bit 0 of the feature register would request DMA; with zero the data arrives in the channel's
   // buffer.
   tf->feature = 0;
   EXPECT_EQ(IDE_STEP_WAIT, Ide_AtapiPacket(tf));
   ASSERT_EQ(1u, told.size());
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
   EXPECT_EQ(0, memcmp(file.data(), ch->buffer, 4096));

   /* READ CD MSF of user data, one block per round, continued across a second's frames. */
   uint32_t f0 = lba + 150;
   uint8_t msf[12] = {0xB9, 0, 0, (uint8_t)(f0 / 4500), (uint8_t)(f0 / 75 % 60),
                      (uint8_t)(f0 % 75), (uint8_t)((f0 + 3) / 4500),
                      (uint8_t)((f0 + 3) / 75 % 60), (uint8_t)((f0 + 3) % 75), 0x10};
   memcpy(tf->packet, msf, 12);
   // The end address is exclusive, so setting it one frame past the current start limits each
   // round to one block. The test never touches the start after round 0: Ide_AtapiReadContinue has
   // to advance it, and the data of blocks 1 and 2 shows that it did.
   for (int round = 0; round < 3; round++) {
      told.clear();
      if (round == 0) {
         uint32_t e = f0 + 1;
         tf->packet[6] = (uint8_t)(e / 4500);
         tf->packet[7] = (uint8_t)(e / 75 % 60);
         tf->packet[8] = (uint8_t)(e % 75);
         Ide_AtapiPacket(tf);
      } else {
         uint32_t e = f0 + round + 1;
         tf->packet[6] = (uint8_t)(e / 4500);
         tf->packet[7] = (uint8_t)(e / 75 % 60);
         tf->packet[8] = (uint8_t)(e % 75);
         Ide_AtapiReadContinue(tf);
      }
      ASSERT_EQ(1u, told.size());
      EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
      EXPECT_EQ(0, memcmp(file.data() + round * 2048, ch->buffer, 2048)) << round;
   }

   /* An opcode without an entry: invalid command operation code. */
   told.clear();
   uint8_t bad[12] = {0xD8};
   memcpy(tf->packet, bad, 12);
   Ide_AtapiPacket(tf);
   EXPECT_EQ(SCSI_RESULT_ATAPI_SENSE, told.at(0).result);
   EXPECT_EQ(5, d->senseKey);
   EXPECT_EQ(0x20, d->asc);
   system(("rm -rf " + dir).c_str());
}

TEST_F(IdeTest, CheckpointWithACommandAndARequestInFlight)
{
   IdeDevice *d = AttachDisk(2048);
   Ide_SetProtoOps(&kRecorder);
   IdeChannel *ch1 = nullptr;
   // Channel 1 gets no drive. It is there so that the checkpoint also carries the registers of a
   // second channel.
   ASSERT_TRUE(Ide_ChannelInit(0, 1, &ch1));
   IdeTaskFile *tf = Tf(d);
   tf->command = 0xEC;
   Ide_AtaNonData(tf);   // IDENTIFY in its data phase
   /* A request held back by the fault injection stays in flight. */
   LoadSettings("scsiDevice.holdBackEvery = \"1\"\n");
   // Follows LoadSettings so that the new hold-back value takes effect. With a value of 1 the very
   // next request is held.
   ScsiDev_ResetFaultSetting();
   told.clear();
   // Registers set by hand to a PACKET command waiting for its packet: status 0x58 has the data
   // request bit (0x08) set, and reason 1 says a command packet is expected. After the restore
   // this must come out as 12 pending bytes, the packet's length.
   IdeTaskFile *tf1 = &ch1->tf[1];
   tf1->command = 0xA0;
   tf1->reason = 1;
   tf1->status = 0x58;
   tf1->byteCount = 0x1234;
   tf->command = 0x20;
   tf->lba = 9;
   tf->count = 1;
   Ide_StartPioRead(tf);
   EXPECT_TRUE(told.empty());
   ASSERT_EQ(1u, Ide_Outstanding());
   // The read put 0x20 in the command register. Writing 0xEC back makes the saved registers
   // describe an IDENTIFY in its data phase, while the read remains as a separate request in
   // flight.
   tf->command = 0xEC;
   IdeTaskFile saved0 = *tf, saved1 = *tf1;
   std::vector<uint16_t> identify(d->identify, d->identify + 256);

   std::string path = root_.path("ide.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "ide", [&](CheckpointCtx *ctx) { return Ide_Checkpoint(ctx); }));

   /* A fresh controller with the same unit. */
   Ide_ModuleExit(nullptr);
   // The hold-back setting is removed before restoring; otherwise the restored read would be held
   // again and told would stay empty.
   LoadSettings("");
   ScsiDev_ResetFaultSetting();
   IdeDevice *d2 = nullptr;
   ASSERT_TRUE(Ide_AttachDisk(disk_->device(), 0, 0, &d2));
   ASSERT_TRUE(Ide_ChannelInit(0, 1, &ch1));
   // The recorder has to be in place before the restore, because the read is issued again, and
   // reports, while the checkpoint is being loaded.
   Ide_SetProtoOps(&kRecorder);
   // The buffer and the identify data are wiped, so identify data that matches afterwards must
   // have come from the checkpoint and not from attaching the disk.
   memset(Ide_GetChannel(0)->buffer, 0, IDE_BUFFER_SIZE);
   memset(d2->identify, 0, 512);
   told.clear();
   ASSERT_TRUE(RestoreCheckpoint(path, "ide", [&](CheckpointCtx *ctx) {
      return Ide_Checkpoint(ctx);
   }));
   EXPECT_EQ(saved0.command, Tf(d2)->command);
   EXPECT_EQ(saved0.lba, Tf(d2)->lba);
   EXPECT_EQ(saved1.byteCount, ch1->tf[1].byteCount);
   EXPECT_EQ(saved1.status, ch1->tf[1].status);
   EXPECT_EQ(identify, std::vector<uint16_t>(d2->identify, d2->identify + 256));
   EXPECT_EQ(512u, d2->pendingLength);
   EXPECT_EQ(12u, ch1->dev[1].pendingLength);
   /* The restored read ran again and finished. */
   ASSERT_EQ(1u, told.size());
   EXPECT_EQ(SCSI_RESULT_COMPLETED, told[0].result);
   EXPECT_EQ(0u, Ide_Outstanding());
   remove(path.c_str());
}

}  // namespace

namespace {
// The time the media tracking sees, in microseconds. It stands still unless a test moves it, which
// makes the timing below independent of the host's speed.
uint64_t passNow = 5000000000;
}  // namespace

/*
 * A drive backed by a host optical drive: the guest's packets go through
 * the host backing's media tracking, which answers some of them from its
 * media state and forwards the rest to the host drive.
 */
TEST_F(IdeTest, AtapiHostDrivePacketsGoThroughTheMediaTracking)
{
   fakeOptical = FakeOpticalDrive{};
   // The opener is process-wide; the old one is kept and put back at the end, so that later tests
   // do not open the fake drive.
   ScsiPassOpenFn oldOpener = ScsiPass_SetOpener(FakeOptical_Open);
   CdromPass_SetClock([] { return passNow; });
   Config_SetString("/dev/fake-optical", "ide1:0.fileName");
   cd_ = new DiskDevice();
   snprintf(cd_->name, sizeof cd_->name, "ide1:0");
   cd_->isCdrom = true;
   ASSERT_EQ(DEVICE_CONNECT_OK, CdromBacking_Connect(cd_, "atapi-cdrom", "/dev/fake-optical"));
   IdeDevice *d = nullptr;
   ASSERT_TRUE(Ide_AttachDisk(cd_, 1, 0, &d));
   Ide_SetProtoOps(&kRecorder);
   IdeTaskFile *tf = Tf(d);
   IdeChannel *ch = Ide_GetChannel(1);

   // What one packet led to: the result, the sense left in the unit, and the opcodes that got as
   // far as the host drive.
   struct Answer {
      uint32_t result;
      uint8_t key, asc, ascq;
      std::vector<uint8_t> reached;
   };
   // Sends one packet from a clean start. The packet is padded with zeros to 12 bytes, and the
   // sense and the list of forwarded opcodes are emptied first, so sense 0/0/0 after a success is
   // not left over from an earlier packet.
   auto packet = [&](std::vector<uint8_t> cdb) {
      told.clear();
      fakeOptical.forwarded.clear();
      memset(tf->packet, 0, 12);
      memcpy(tf->packet, cdb.data(), cdb.size());
      tf->feature = 0;
      tf->byteCount = 0xFFFE;
      d->senseKey = d->asc = d->ascq = 0;
      Ide_AtapiPacket(tf);
      EXPECT_EQ(1u, told.size());
      return Answer{told.empty() ? 0u : told[0].result, d->senseKey, d->asc, d->ascq,
                    fakeOptical.forwarded};
   };
   const std::vector<uint8_t> tur = {0x00};
   // GET EVENT STATUS NOTIFICATION in polled form: 0x10 selects the media class and 8 is the room
   // for the reply.
   const std::vector<uint8_t> gesnMedia = {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8};

   /* A ready medium: the packet reaches the host drive. */
   Answer a = packet(tur);
   EXPECT_EQ(SCSI_RESULT_COMPLETED, a.result);
   EXPECT_EQ(std::vector<uint8_t>{0x00}, a.reached);
   EXPECT_EQ((uint32_t)CDROMPASS_READY, cd_->cdrom.pass->mediaState);
   /* A media-class event request is answered here; a probe asks the host drive. */
   a = packet(gesnMedia);
   EXPECT_EQ(SCSI_RESULT_COMPLETED, a.result);
   // The reply has 6 bytes after the length field, class 4 (media), 0x10 as the supported classes,
   // no new event, and status 0x02 for a medium present. The drive saw a TEST UNIT READY (0x00)
   // instead of the guest's 0x4A.
   EXPECT_EQ(std::vector<uint8_t>({0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00}),
             std::vector<uint8_t>(ch->buffer, ch->buffer + 8));
   EXPECT_EQ(std::vector<uint8_t>{0x00}, a.reached);
   /* Under the removal lock an eject is refused without reaching the host drive. */
   EXPECT_EQ(SCSI_RESULT_COMPLETED, packet({0x1E, 0, 0, 0, 1}).result);
   // START STOP UNIT with the load/eject bit set and the start bit clear is an eject. Sense
   // 5/53/02 means that medium removal is prevented.
   a = packet({0x1B, 0, 0, 0, 0x02});
   EXPECT_EQ(SCSI_RESULT_ATAPI_SENSE, a.result);
   EXPECT_EQ(std::vector<uint8_t>({5, 0x53, 2}), std::vector<uint8_t>({a.key, a.asc, a.ascq}));
   EXPECT_TRUE(a.reached.empty());
   // The lock is taken off again so that it plays no part in the removal steps that follow.
   EXPECT_EQ(SCSI_RESULT_COMPLETED, packet({0x1E, 0, 0, 0, 0}).result);

   /* Disconnected and connected again at once: removal, not ready, then the new medium. */
   ASSERT_EQ(DEVICE_CONNECT_OK, CdromBacking_Disconnect(cd_));
   a = packet(tur);
   EXPECT_EQ(std::vector<uint8_t>({2, 0x3A, 2}), std::vector<uint8_t>({a.key, a.asc, a.ascq}));
   ASSERT_EQ(DEVICE_CONNECT_OK, CdromBacking_Connect(cd_, "atapi-cdrom", "/dev/fake-optical"));
   const uint64_t start = passNow;
   // Each row is one TEST UNIT READY at a time counted from the reconnect. The guest sees tray
   // open, then no medium from 10 ms on; 200 ms later, at 210, that still holds, and at 211 the
   // drive is becoming ready. The next poll gets the medium-changed attention (6/28/00) once, and
   // the one after it passes through to the host drive.
   struct Step {
      uint64_t atMs;
      uint8_t key, asc, ascq;
      bool reached;
   } steps[] = {
      {0, 2, 0x3A, 2, false},   {10, 2, 0x3A, 0, false},  {209, 2, 0x3A, 0, false},
      {210, 2, 0x3A, 0, false}, {211, 2, 0x04, 1, false}, {212, 6, 0x28, 0, false},
      {213, 0, 0, 0, true},
   };
   for (const Step &s : steps) {
      // The steps are in milliseconds and the clock in microseconds, hence the factor of 1000.
      passNow = start + s.atMs * 1000;
      a = packet(tur);
      EXPECT_EQ(s.key == 0 ? SCSI_RESULT_COMPLETED : SCSI_RESULT_ATAPI_SENSE, a.result) << s.atMs;
      EXPECT_EQ(std::vector<uint8_t>({s.key, s.asc, s.ascq}),
                std::vector<uint8_t>({a.key, a.asc, a.ascq}))
         << s.atMs;
      EXPECT_EQ(s.reached, !a.reached.empty()) << s.atMs;
   }
   /* Other commands go to the host drive with their data. */
   a = packet({0x12, 0, 0, 0, 36});
   EXPECT_EQ(SCSI_RESULT_COMPLETED, a.result);
   EXPECT_EQ(std::vector<uint8_t>{0x12}, a.reached);
   // The first byte of INQUIRY data is the device type, 5 for a CD or DVD drive. Finding it in the
   // buffer shows that the host drive's data came back along with the result.
   EXPECT_EQ(0x05, ch->buffer[0]);

   (void)CdromBacking_Disconnect(cd_);
   // The backing is disconnected before the clock and the opener are put back, so it never runs
   // with a mix of fake and real ones.
   CdromPass_SetClock(nullptr);
   (void)ScsiPass_SetOpener(oldOpener);
}
