/*
 * gbeFlash_test.cpp --
 *
 *    The gigabit adapter's boot flash and checkpoint: identification,
 *    programming that only clears bits, whole and sector erase, writes
 *    dropped while flash writes are off, accesses at the image's end and
 *    a unit without an image; the unit checkpoint saved, restored into a
 *    fresh unit and saved again byte for byte, an older file's
 *    two-functions byte, and a flash size that differs.
 */
#include <gtest/gtest.h>

#include "gbeFixture.h"
#include "config/config.h"
#include "qor/state/checkpoint.h"
#include "testsupport/tempRoot.h"

namespace {

class GbeFlashTest : public GbeFixture {
protected:
   void StartWritable(uint32_t size)
   {
      Start("ethernet0.gbe.flashWritable = \"TRUE\"\nethernet0.gbe.flashSize = \"" +
            std::to_string(size) + "\"\n");
      SetReg(GBE_EECD, 0x20);   // flash writes enabled (bits 5:4 = 10b)
      ASSERT_EQ(Reg(GBE_EECD) & 0x30, 0x20u);
   }
   void Write(uint32_t offset, uint8_t byte)
   {
      Access(f0_, GBE_MSG_FLASH_ACCESS, offset, 1, GBE_DIR_WRITE, byte);
   }
   uint8_t Read(uint32_t offset) { return Access(f0_, GBE_MSG_FLASH_ACCESS, offset, 1, GBE_DIR_READ)[0]; }
   void Unlock(uint8_t command)
   {
      Write(0x5555, 0xAA);
      Write(0x2AAA, 0x55);
      Write(0x5555, command);
   }
   void Erase(uint32_t offset, uint8_t command)
   {
      Unlock(0x80);
      Write(0x5555, 0xAA);
      Write(0x2AAA, 0x55);
      Write(offset, command);
   }
   void Program(uint32_t offset, uint8_t byte)
   {
      Unlock(0xA0);
      Write(offset, byte);
   }
};

TEST_F(GbeFlashTest, IdentifyProgramAndErase)
{
   StartWritable(0x20000);
   EXPECT_EQ(dev_->flash.size, 0x20000u);
   EXPECT_EQ(Read(0), 0xFF);   // no boot ROM image ships
   Unlock(0x90);
   EXPECT_EQ(Read(0), 0x1F);
   EXPECT_EQ(Read(1), 0x05);
   EXPECT_EQ(Read(3), 0x0F);
   EXPECT_EQ(Read(2), 0x00);
   Write(0x1234, 0xF0);
   EXPECT_EQ(Read(0), 0xFF);

   Program(0x100, 0x0F);
   EXPECT_EQ(Read(0x100), 0x0F);
   Program(0x100, 0xF0);   // bits can only be cleared
   EXPECT_EQ(Read(0x100), 0x00);
   Program(0x100, 0xFF);
   EXPECT_EQ(Read(0x100), 0x00);

   struct Case {
      uint32_t at, first, last;
   } sectors[] = {{0x2000, 0x0000, 0x3FFF}, {0x5000, 0x4000, 0x5FFF},
                  {0x9000, 0x8000, 0xFFFF}, {0x12345, 0x10000, 0x1FFFF}};
   for (const Case &c : sectors) {
      for (uint32_t o : {c.first - (c.first ? 1 : 0), c.first, c.last, c.last + 1}) {
         if (o < dev_->flash.size) {
            Program(o, 0x00);
         }
      }
      Erase(c.at, 0x30);
      EXPECT_EQ(Read(c.first), 0xFF) << std::hex << c.at;
      EXPECT_EQ(Read(c.last), 0xFF) << std::hex << c.at;
      if (c.first > 0) {
         EXPECT_EQ(Read(c.first - 1), 0x00) << std::hex << c.at;
      }
      if (c.last + 1 < dev_->flash.size) {
         EXPECT_EQ(Read(c.last + 1), 0x00) << std::hex << c.at;
      }
   }
   Erase(0x5555, 0x10);   // the whole image
   for (uint32_t o : {0u, 0x3FFFu, 0x4000u, 0x1FFFFu}) {
      EXPECT_EQ(Read(o), 0xFF);
   }
   EXPECT_EQ(dev_->flash.state, (uint32_t)GBE_FLASH_IDLE);
}

TEST_F(GbeFlashTest, ASixtyFourKilobyteFlashHasNoSectorErase)
{
   StartWritable(0x10000);
   Unlock(0x90);
   EXPECT_EQ(Read(1), 0x03);
   EXPECT_EQ(Read(3), 0x00);
   Write(0, 0xF0);
   Program(0x10, 0x00);
   Erase(0x10, 0x30);
   EXPECT_EQ(Read(0x10), 0x00);
}

TEST_F(GbeFlashTest, WritesAreDroppedUnlessFlashWritesAreOn)
{
   StartWritable(0x10000);
   SetReg(GBE_EECD, 0x10);   // 01b
   Program(0x20, 0x00);
   EXPECT_EQ(Read(0x20), 0xFF);
   EXPECT_EQ(dev_->flash.state, (uint32_t)GBE_FLASH_IDLE);
}

TEST_F(GbeFlashTest, WithoutTheWritableSettingTheGuestCannotEnableWrites)
{
   Start();
   SetReg(GBE_EECD, 0x20);
   EXPECT_EQ(Reg(GBE_EECD) & 0x30, 0x10u);   // the reset's 01b stays
}

TEST_F(GbeFlashTest, AccessesStayInsideTheImage)
{
   StartWritable(0x10000);
   Program(0xFFFF, 0x12);
   /* A 4-byte read at the last byte: one image byte, then 0xFF. */
   std::vector<uint8_t> d = Access(f0_, GBE_MSG_FLASH_ACCESS, 0xFFFF, 4, GBE_DIR_READ);
   EXPECT_EQ(d[0], 0x12);
   EXPECT_EQ(d[1], 0xFF);
   EXPECT_EQ(d[3], 0xFF);
   /* A 4-byte program at the last byte clears nothing past the image. */
   Unlock(0xA0);
   Access(f0_, GBE_MSG_FLASH_ACCESS, 0xFFFF, 4, GBE_DIR_WRITE, 0x00000000);
   EXPECT_EQ(Read(0xFFFF), 0x00);
   /* The expansion ROM masks its offset like the flash window. */
   Program(0x0010, 0x5A);
   std::vector<uint8_t> rom = Access(f0_, 0x7777, 0x10010, 2, GBE_DIR_READ);
   EXPECT_EQ(rom[0], 0x5A);
   EXPECT_EQ(rom[1], 0xFF);
   Access(f0_, 0x7777, 0x10, 1, GBE_DIR_WRITE, 0);   // ROM writes are dropped
   EXPECT_EQ(Read(0x10), 0x5A);
   /* More than the body's 8 data bytes: refused. */
   d = Access(f0_, GBE_MSG_FLASH_ACCESS, 0, 64, GBE_DIR_READ);
   EXPECT_EQ(d, std::vector<uint8_t>(8, 0));
   EXPECT_NE(LogText().find("flash access of 64 bytes is refused"), std::string::npos);
}

TEST_F(GbeFlashTest, AUnitWithoutFlashReadsOnes)
{
   Start("ethernet0.gbe.flashSize = \"0\"\n");
   EXPECT_EQ(dev_->flash.image, nullptr);
   EXPECT_FALSE(f0_->hasFlash);
   EXPECT_EQ(f0_->shared->flashPages, 0u);
   EXPECT_EQ(Access(f0_, GBE_MSG_FLASH_ACCESS, 0, 4, GBE_DIR_READ),
             (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
   EXPECT_EQ(Access(f0_, 0x7777, 0x100, 2, GBE_DIR_READ),
             (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
   Cfg(f0_, 0x30, 0xFFFFFFFF);
   EXPECT_EQ(CfgRead(f0_, 0x30), 0u);
}

class GbeCheckpointTest : public GbeFlashTest {
protected:
   std::vector<uint8_t> Save(const std::string &name)
   {
      std::string path = root_.path(name);
      EXPECT_TRUE(SaveCheckpoint(path, "ethernet0",
                                 [&](CheckpointCtx *c) { return Gbe_CheckpointDevice(c, dev_) == 1; }));
      std::string text = TestSupport_ReadFile(path);
      return std::vector<uint8_t>(text.begin(), text.end());
   }
   bool Restore(const std::string &name)
   {
      return RestoreCheckpoint(root_.path(name), "ethernet0", [&](CheckpointCtx *c) {
         return Gbe_CheckpointDevice(c, dev_) == 1;
      });
   }
   void Fresh()
   {
      Gbe_DestroyDevice(dev_);
      GbeDevice *d = nullptr;
      ASSERT_TRUE(Gbe_CreateUnit(0, 0, &d));
      dev_ = d;
      f0_ = &d->functions[0];
   }
};

TEST_F(GbeCheckpointTest, SaveRestoreIntoAFreshUnitAndSaveAgainIsTheSame)
{
   StartWritable(0x20000);
   Cfg(f0_, 0x04, 0x0007);
   Cfg(f0_, 0x10, 0xFEB00000);
   Program(0x40, 0x00);
   SetReg(GBE_RCTL, 0x800A);
   SetReg(GBE_MTA + 8, 0x1234);
   SetReg(GBE_FFMT + 16, 3);
   SetReg(GBE_ICS, 0x4);
   SetPhy(4, 0x0061);
   f0_->txLength = 5;
   memcpy(f0_->txFrame, "\x01\x02\x03\x04\x05", 5);
   std::vector<uint8_t> first = Save("a.ckpt");
   Fresh();
   Take(f0_);
   ASSERT_TRUE(Restore("a.ckpt"));
   EXPECT_EQ(Reg(GBE_RCTL), 0x800Au);
   EXPECT_EQ(Read(0x40), 0x00);
   EXPECT_EQ(f0_->txLength, 5u);
   std::vector<SentMessage> sent = Take(f0_);
   ASSERT_FALSE(sent.empty());   // the restored BAR maps the window again
   EXPECT_EQ(sent.back().code, GBE_MSG_REG_MAPPED);
   EXPECT_EQ(Save("b.ckpt"), first);
}

TEST_F(GbeCheckpointTest, AnOlderFilesTwoFunctionsByteAndADifferentFlashSize)
{
   StartWritable(0x10000);
   /* A file of the older kind: the two-functions byte in place of the count. */
   std::string path = root_.path("old.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "ethernet0", [&](CheckpointCtx *c) {
      uint8_t two = 0, f1 = dev_->flag1, f2 = dev_->flag2;
      bool ok = Checkpoint_Item8(c, "gbe.dual", -1, -1, &two);
      ok = Checkpoint_Item8(c, "gbe.flag1", -1, -1, &f1) && ok;
      ok = Checkpoint_Item8(c, "gbe.flag2", -1, -1, &f2) && ok;
      ok = GbeEeprom_Checkpoint(c, &dev_->eeprom) && ok;
      ok = GbeFlash_Checkpoint(&dev_->flash, c) && ok;
      return Gbe_CheckpointFunction(c, f0_) && ok;
   }));
   EXPECT_TRUE(RestoreCheckpoint(path, "ethernet0", [&](CheckpointCtx *c) {
      return Gbe_CheckpointDevice(c, dev_) == 1;
   }));
   Save("small.ckpt");
   /* A unit with another flash size refuses the file. */
   Config_SetString("131072", "ethernet0.gbe.flashSize");
   Fresh();
   EXPECT_EQ(dev_->flash.size, 0x20000u);
   EXPECT_FALSE(Restore("small.ckpt"));
   EXPECT_NE(LogText().find("the checkpoint's flash has 65536 bytes, the unit's 131072"),
             std::string::npos);
}

}  // namespace
