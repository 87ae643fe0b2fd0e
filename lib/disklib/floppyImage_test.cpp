/*
 * floppyImage_test.cpp --
 *
 *    Tests of the floppy medium: images made by mkfs.vfat read through the
 *    controller's commands, the data-rate check, the result bytes after a
 *    transfer, writes (growth, read-only and protected media), an empty
 *    image, format track, read ID, and sector numbers that do not exist.
 */
#include "disklib/floppyImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "testsupport/tempRoot.h"

namespace {

// Counts completions as well as keeping the last result, so a test can tell a completion that
// never came or came twice from a correct one.
struct Call {
   int count = 0;
   int64_t result = 0;
};

// The completion function handed to a command; data must point to a Call that outlives the
// command.
void
Record(int64_t result, void *data)
{
   Call *c = static_cast<Call *>(data);
   c->count++;
   c->result = result;
}

// Holds one drive, its controller block and the DMA buffer. A test inserts a medium, builds a
// command with Command, issues it, then reads fdc_ and buffer_.
class FloppyImageTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override
   {
      // Ejecting an empty drive is a stop, and tests may end with the medium already ejected, so
      // only a present one is closed here, before the library shuts down.
      if (image_.file != nullptr) {
         FloppyImage_Eject(&image_);
      }
      DiskLib_Exit();
   }

   /* Sets up a command at C, H, R of n sectors in direction dir. */
   void Command(uint8_t op, uint32_t c, uint32_t h, uint32_t r, uint32_t n, uint32_t dir)
   {
      memset(fdc_.command, 0, sizeof fdc_.command);
      fdc_.command[0] = op;
      // The head sits in bit 2 above the drive number: head 1 on drive 1 gives 5.
      fdc_.command[1] = (uint8_t)(h << 2 | 1);   /* drive 1 */
      fdc_.command[2] = (uint8_t)c;
      fdc_.command[3] = (uint8_t)h;
      fdc_.command[4] = (uint8_t)r;
      fdc_.command[5] = 2;
      // EOT comes from the inserted medium's geometry, so a medium must be in the drive before
      // Command is called.
      fdc_.command[6] = (uint8_t)image_.sectorsPerTrack;
      // The 0xEE filling makes bytes that a read leaves untouched stand out. The assignment may
      // move the vector's storage, so dmaBuffer is taken anew after it.
      buffer_.assign(n * 512, 0xEE);
      fdc_.dmaBuffer = buffer_.data();
      fdc_.length = n * 512;
      fdc_.direction = dir;
      fdc_.cylinder = c;
   }

   // Turns a linear sector number into cylinder, head and 1-based sector. With 18 sectors per
   // track, 37 is track 2, hence cylinder 1, head 0, and sector 37 % 18 + 1 = 2.
   std::vector<uint8_t> ReadLba(uint32_t lba, uint32_t n)
   {
      uint32_t spt = image_.sectorsPerTrack;
      Command(0x46, lba / spt / 2, lba / spt % 2, lba % spt + 1, n, FLOPPY_DIRECTION_READ);
      EXPECT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), (int64_t)n * 512);
      return buffer_;
   }

   // Returns the path so that a test can read the file back after ejecting. The name is the same
   // each time, so the previous medium has to be ejected before the next insert.
   std::string Insert(const std::string &bytes, bool readOnly = false, bool protect = false)
   {
      std::string path = root_.path("floppy.flp");
      EXPECT_TRUE(TestSupport_WriteFile(path, bytes));
      EXPECT_TRUE(FloppyImage_Insert(&image_, &fdc_, path.c_str(), readOnly, protect));
      return path;
   }

   TempRoot root_;
   // Starts zeroed: data rate 0 suits the 1.44 MB images that most tests use, and the rate check
   // is on.
   FloppyController fdc_ = {};
   FloppyImage image_ = {};
   std::vector<uint8_t> buffer_;
};

TEST_F(FloppyImageTest, ImagesMadeByMkfsVfatRead)
{
   struct Case {
      const char *kilobytes;
      uint8_t rate;
      uint32_t spt;
   } cases[] = {{"1440", 0, 18}, {"720", 2, 9}, {"2880", 3, 36}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kilobytes);
      std::string path = root_.path(std::string("fat-") + c.kilobytes + ".flp");
      // With -C the tool creates the image itself at the given size in kilobytes; each size has
      // its own file name.
      std::string cmd = "mkfs.vfat -C -n PELQAR \"" + path + "\" " + c.kilobytes +
                        " > /dev/null 2>&1";
      ASSERT_EQ(system(cmd.c_str()), 0) << "mkfs.vfat (dosfstools) is needed";
      ASSERT_TRUE(FloppyImage_Insert(&image_, &fdc_, path.c_str(), true, false));
      EXPECT_EQ(image_.sectorsPerTrack, c.spt);
      fdc_.dataRate = c.rate;
      std::vector<uint8_t> boot = ReadLba(0, 1);
      EXPECT_EQ(boot[510], 0x55);
      EXPECT_EQ(boot[511], 0xAA);
      EXPECT_EQ(boot[11] | boot[12] << 8, 512);
      // Bytes 24 and 25 of the boot sector hold the sectors per track, little-endian, so this
      // compares the geometry derived from the size with the one the tool recorded.
      EXPECT_EQ(boot[24] | boot[25] << 8, (int)c.spt);
      // The reserved sectors precede the first FAT, so their count is also the FAT's sector
      // number.
      uint32_t reserved = boot[14] | boot[15] << 8;
      uint32_t fatSize = boot[22] | boot[23] << 8;
      std::vector<uint8_t> fat = ReadLba(reserved, 1);
      // Byte 0 is the media descriptor, which varies with the disk size, so only the two bytes
      // after it are compared.
      EXPECT_EQ(fat[1], 0xFF);
      EXPECT_EQ(fat[2], 0xFF);
      // The root directory follows all copies of the FAT: byte 16 of the boot sector is their
      // number and fatSize the sectors of each.
      std::vector<uint8_t> root = ReadLba(reserved + boot[16] * fatSize, 2);
      EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "PELQAR     ");
      EXPECT_EQ(root[11], 0x08) << "the volume label entry";
      FloppyImage_Eject(&image_);
   }
}

// Each size accepts its own rates: 1440 only 0, 720 rate 1 but not 0, 2880 rate 3 but not 0. The
// fifth case repeats a refused pair with the check disabled and must pass.
TEST_F(FloppyImageTest, DataRateMustSuitTheMedium)
{
   struct Case {
      uint32_t kilobytes;
      uint8_t rate;
      bool disabled;
      bool accepted;
   } cases[] = {{1440, 0, false, true},  {1440, 1, false, false}, {1440, 2, false, false},
                {1440, 3, false, false}, {1440, 1, true, true},   {720, 1, false, true},
                {720, 0, false, false},  {2880, 3, false, true},  {2880, 0, false, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.kilobytes << " rate " << (int)c.rate);
      Insert(std::string(c.kilobytes * 1024, '\x11'));
      fdc_.dataRate = c.rate;
      fdc_.rateCheckDisabled = c.disabled;
      Command(0x46, 0, 0, 1, 1, FLOPPY_DIRECTION_READ);
      int64_t got = FloppyImage_ReadData(&image_, nullptr, nullptr);
      if (c.accepted) {
         EXPECT_EQ(got, 512);
         EXPECT_EQ(fdc_.status, 6 + 8);
      } else {
         EXPECT_EQ(got, FLOPPY_FAILED);
         EXPECT_EQ(fdc_.status, 2);
         EXPECT_EQ(fdc_.result[1], 1);
      }
      FloppyImage_Eject(&image_);
   }
   fdc_.rateCheckDisabled = false;
}

// The result bytes name the sector after the last one transferred, so each case pins where C, H
// and R move at the end of a track.
TEST_F(FloppyImageTest, ResultBytesFollowTheTransfer)
{
   Insert(std::string(1474560, '\0'));
   struct Case {
      const char *what;
      // Bit 7 of the opcode is multi-track: 0xC6 is 0x46 with it set. Then the end of head 0 leads
      // to head 1 of the same cylinder instead of the next cylinder.
      uint8_t op;
      uint32_t c, h, r, n;
      uint8_t wantC, wantH, wantR;
   } cases[] = {
      {"inside the track", 0x46, 3, 0, 5, 2, 3, 0, 7},
      {"to the end without multi-track", 0x46, 3, 0, 17, 2, 4, 0, 1},
      {"sector 18 of head 0, multi-track", 0xC6, 3, 0, 18, 1, 3, 1, 1},
      {"head 1, multi-track", 0xC6, 3, 1, 18, 1, 4, 0, 1},
      {"past twice the track", 0xC6, 3, 0, 1, 37, 4, 0, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Command(c.op, c.c, c.h, c.r, c.n, FLOPPY_DIRECTION_READ);
      ASSERT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), (int64_t)c.n * 512);
      // Just the drive number: the head does not show in ST0, even in the case that ends on head
      // 1.
      EXPECT_EQ(fdc_.result[0], 1);
      EXPECT_EQ(fdc_.result[3], c.wantC);
      EXPECT_EQ(fdc_.result[4], c.wantH);
      EXPECT_EQ(fdc_.result[5], c.wantR);
      EXPECT_EQ(fdc_.result[6], 2);
      EXPECT_EQ(fdc_.result[7], 27);
      EXPECT_EQ(fdc_.result[8], 255);
   }
   /* Sector 0 does not exist: refused, no position below the image's start. */
   Command(0x46, 0, 0, 0, 1, FLOPPY_DIRECTION_READ);
   EXPECT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), FLOPPY_FAILED);
   EXPECT_EQ(fdc_.result[1], 4);
   /* EOT 0 takes the track's length rather than dividing by zero. */
   Command(0x46, 0, 0, 18, 1, FLOPPY_DIRECTION_READ);
   // Cleared after Command, which had put the track length there.
   fdc_.command[6] = 0;
   ASSERT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), 512);
   EXPECT_EQ(fdc_.result[5], 1);
}

TEST_F(FloppyImageTest, WritesGrowRefuseAndComplete)
{
   // 18 sectors is no standard size, so the geometry falls back to 18 sectors and 2 heads.
   std::string path = Insert(std::string(512 * 18, '\0'));
   EXPECT_EQ(image_.sectorsPerTrack, 18u);
   Command(0x45, 1, 0, 1, 2, FLOPPY_DIRECTION_WRITE);
   // Filled after Command, which resets the buffer to 0xEE.
   memset(buffer_.data(), 0x77, buffer_.size());
   Call call;
   int64_t got = FloppyImage_WriteData(&image_, Record, &call);
   // Either answer is allowed, but the completion must have run exactly once by now, since nothing
   // here waits for it.
   EXPECT_TRUE(got == 1024 || got == FLOPPY_PENDING);
   EXPECT_EQ(call.count, 1);
   EXPECT_EQ(call.result, 1024);
   EXPECT_EQ(fdc_.status, 6 + 8);
   // Cylinder 1, head 0, sector 1 is linear sector 36; two sectors written there end the image at
   // 38.
   EXPECT_EQ(image_.imageSize, 512u * 38);
   FloppyImage_Eject(&image_);
   std::string bytes = TestSupport_ReadFile(path);
   ASSERT_EQ(bytes.size(), 512u * 38) << "the file grew";
   EXPECT_EQ((uint8_t)bytes[512 * 36], 0x77);

   Insert(bytes, false, true);
   Command(0x45, 0, 0, 1, 1, FLOPPY_DIRECTION_WRITE);
   EXPECT_EQ(FloppyImage_WriteData(&image_, nullptr, nullptr), FLOPPY_FAILED);
   EXPECT_EQ(fdc_.status, 2);
   EXPECT_EQ(fdc_.result[1], 2) << "write protected";
   FloppyImage_Eject(&image_);

   Insert(bytes, true, false);
   // Clearing the flag leaves only the read-only state to stop the write, which then answers with
   // FLOPPY_REFUSED rather than the write-protect result.
   image_.writeProtected = false;   /* a read-only file that the guest sees as writable */
   Command(0x45, 0, 0, 1, 1, FLOPPY_DIRECTION_WRITE);
   EXPECT_EQ(FloppyImage_WriteData(&image_, nullptr, nullptr), FLOPPY_REFUSED);
   EXPECT_EQ(fdc_.result[1], 1);
}

TEST_F(FloppyImageTest, EmptyImageReadsAsABlankMedium)
{
   Insert("");
   Command(0x46, 0, 0, 1, 2, FLOPPY_DIRECTION_READ);
   ASSERT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), 1024);
   EXPECT_EQ(memcmp(buffer_.data(), FloppyImage_Template(), 1024), 0);
   EXPECT_EQ(buffer_[510], 0x55);
   // The second sector starts the template's FAT, whose first byte is the media descriptor.
   EXPECT_EQ(buffer_[512], 0xF0);
   // Sector 12 starts at byte 5632 and the template has 5940 bytes, so the first 308 bytes come
   // from it and byte 500 lies beyond.
   Command(0x46, 0, 0, 12, 1, FLOPPY_DIRECTION_READ);
   ASSERT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), 512);
   EXPECT_EQ(buffer_[0], FloppyImage_Template()[11 * 512]);
   EXPECT_EQ(buffer_[500], 0) << "past the template: zeros";
   FloppyImage_Eject(&image_);

   /* An image that ends inside a sector: its last bytes, then zeros. */
   Insert(std::string(1000, '\x42'));
   Command(0x46, 0, 0, 2, 1, FLOPPY_DIRECTION_READ);
   ASSERT_EQ(FloppyImage_ReadData(&image_, nullptr, nullptr), 512);
   // The sector starts at byte 512 of a 1000-byte image, so 488 bytes, 0 to 487, come from the
   // file.
   EXPECT_EQ(buffer_[487], 0x42);
   EXPECT_EQ(buffer_[488], 0);
}

TEST_F(FloppyImageTest, FormatTrackAndReadId)
{
   std::string path = Insert(std::string(1474560, '\x01'));
   // No sectors are asked for: format track takes its length from the geometry, and a whole track
   // is expected as the answer.
   Command(0x4D, 2, 1, 1, 0, FLOPPY_DIRECTION_WRITE);
   fdc_.fillByte = 0xF6;
   ASSERT_EQ(FloppyImage_FormatTrack(&image_, nullptr, nullptr), 18 * 512);
   EXPECT_EQ(fdc_.result[0], 1);
   EXPECT_EQ(fdc_.result[1], 0);

   struct Case {
      uint32_t variant;
      uint8_t st0, c, h;
   } ids[] = {{FLOPPY_VARIANT_501A, 1, 2, 1}, {0, 5, 0, 1}};
   for (const Case &c : ids) {
      fdc_.variant = c.variant;
      Command(0x4A, 2, 1, 1, 0, FLOPPY_DIRECTION_READ);
      ASSERT_EQ(FloppyImage_ReadIdOrTrack(&image_, nullptr, nullptr), 0);
      EXPECT_EQ(fdc_.status, 2);
      EXPECT_EQ(fdc_.result[0], c.st0);
      EXPECT_EQ(fdc_.result[3], c.c);
      EXPECT_EQ(fdc_.result[4], c.h);
      EXPECT_EQ(fdc_.result[5], 6);
   }
   FloppyImage_Eject(&image_);
   std::string bytes = TestSupport_ReadFile(path);
   // Cylinder 2, head 1 is track 5, counting from 0, so it starts at byte 46080.
   size_t track = (2 * 2 + 1) * 18 * 512;
   // The first byte that is not the fill byte must lie right behind the track; the next check
   // covers the byte before it, so neither neighbour was touched.
   EXPECT_EQ(bytes.find_first_not_of('\xF6', track), track + 18 * 512);
   EXPECT_EQ((uint8_t)bytes[track - 1], 0x01);
   EXPECT_STREQ(FloppyImage_TypeName(9), FloppyImage_TypeName(0));
}

}  // namespace
