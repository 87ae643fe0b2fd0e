/*
 * firmwareRom_test.cpp --
 *
 *    The firmware ROM with synthetic images in a firmware directory of
 *    the test's own: the image sizes each firmware accepts, the BIOS
 *    flash's command set through the channel's write reports (the
 *    harness writes the byte into the window as the virtual CPU would),
 *    the flash in the NVRAM store across a power cycle, the checkpoint
 *    (also from the older ROM device's group), and reports of writes
 *    outside the window.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "deviceHarness.h"
#include "file/file.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/nvram.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/firmwareRom.h"
#include "qor/machine/platformDevices.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"

namespace {

class FirmwareRomTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      saved_ = Main_ReplaceVMMain(&vm_);
      dir_ = root_.path("fw");
      File_CreateDirHierarchy(dir_.c_str());
      ASSERT_TRUE(NvramStore_Init());
   }
   void TearDown() override
   {
      Stop();
      if (NvramStore_Get() != nullptr) {
         Device_Unlink(&NvramStore_Get()->desc);
      }
      Main_ReplaceVMMain(saved_);
      DeviceHarness::TearDown();
   }
   /* An image of size bytes whose byte i is (i * 7) & 0xFF. */
   void WriteImage(const char *name, size_t size)
   {
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; i++) {
         data[i] = (uint8_t)(i * 7);
      }
      FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
      fclose(f);
   }
   void Settings(const std::string &kind)
   {
      LoadSettings("firmware.directory = \"" + dir_ + "\"\n" +
                   (kind.empty() ? "" : "firmware = \"" + kind + "\"\n"));
   }
   bool Start()
   {
      bool ok = FirmwareRom_Init();
      st_ = FirmwareRom_Get();
      return ok;
   }
   void Stop()
   {
      if (st_ != nullptr) {
         Device_Unlink(&st_->desc);
         st_ = nullptr;
      }
   }
   /* The guest writes b at the flash's byte pos: the window changes, then the report. */
   void GuestWrite(uint32_t pos, uint8_t b)
   {
      st_->flashWindow[pos] = b;
      Report(FIRMWAREROM_WINDOW_OFFSET + pos, 1);
   }
   void Report(uint32_t romOffset, uint32_t size)
   {
      uint32_t body[2] = {romOffset, size};
      EXPECT_EQ(MonChannel_Deliver(st_->channel, FIRMWAREROM_MSG_WRITE, body), 8u);
   }
   bool Save(const std::string &path)
   {
      FirmwareRomState *st = st_;
      return SaveCheckpoint(path, FIRMWAREROM_DEVICE_NAME, [st](CheckpointCtx *ctx) {
         return FirmwareRom_Checkpoint(ctx, st) == CHECKPOINT_DONE;
      });
   }
   bool Restore(const std::string &path)
   {
      FirmwareRomState *st = st_;
      return RestoreCheckpoint(path, FIRMWAREROM_DEVICE_NAME, [st](CheckpointCtx *ctx) {
         return FirmwareRom_Checkpoint(ctx, st) == CHECKPOINT_DONE;
      });
   }

   VMMain vm_;
   VMMain *saved_ = nullptr;
   std::string dir_;
   FirmwareRomState *st_ = nullptr;
};

TEST_F(FirmwareRomTest, ImageSizesAreCheckedForEachFirmware)
{
   struct Case {
      const char *kind;
      const char *image;
      size_t size;
      bool accepted;
      const char *messageId;
   } cases[] = {
      {"bios", FIRMWAREROM_IMAGE_BIOS, 384 * 1024, false, "msg.firmware.size"},
      {"bios", FIRMWAREROM_IMAGE_BIOS, 512 * 1024, true, nullptr},
      {"bios", FIRMWAREROM_IMAGE_BIOS, 1024 * 1024, false, "msg.firmware.range"},
      {"efi", FIRMWAREROM_IMAGE_EFI, 2048 * 1024, true, nullptr},
      {"efi", FIRMWAREROM_IMAGE_EFI, 0, false, "msg.firmware.range"},   // missing
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.kind << " " << c.size);
      remove((dir_ + "/" + FIRMWAREROM_IMAGE_BIOS).c_str());
      remove((dir_ + "/" + FIRMWAREROM_IMAGE_EFI).c_str());
      if (c.size != 0) {
         WriteImage(c.image, c.size);
      }
      Settings(c.kind);
      posted.clear();
      EXPECT_EQ(Start(), c.accepted);
      if (c.accepted) {
         ASSERT_NE(st_, nullptr);
         EXPECT_EQ(FirmwareRom_IsEfi(), std::string(c.kind) == "efi");
         EXPECT_EQ(st_->romSize, c.size);
         EXPECT_EQ(Chipset_GetRom()->image, st_->rom);
         EXPECT_EQ(st_->rom[c.size - 1], (uint8_t)((c.size - 1) * 7));
         Stop();
      } else {
         EXPECT_EQ(FirmwareRom_Get(), nullptr);
         /* The store's own message about the flash entry's first read may precede it. */
         ASSERT_FALSE(posted.empty());
         EXPECT_EQ(posted.back().severity, 3);
         EXPECT_NE(posted.back().id.find(c.messageId), std::string::npos);
      }
   }
}

TEST_F(FirmwareRomTest, TheFlashAnswersItsCommandSet)
{
   WriteImage(FIRMWAREROM_IMAGE_BIOS, 512 * 1024);
   Settings("bios");
   ASSERT_TRUE(Start());
   EXPECT_EQ(st_->flashSize, 8193u);
   EXPECT_EQ(st_->flashBase, 0xFFF80000u);
   size_t kept = 0;
   EXPECT_EQ(Chipset_RomPart(&kept), Chipset_RomPart(&kept));
   EXPECT_EQ(kept, 0x40000u);
   uint32_t query[2] = {0, 0};
   EXPECT_EQ(MonChannel_Deliver(st_->channel, FIRMWAREROM_MSG_QUERY, query), 8u);
   EXPECT_EQ(query[0], (uint32_t)FIRMWAREROM_WINDOW_OFFSET);
   EXPECT_EQ(query[1], 8193u);
   const uint8_t *w = st_->flashWindow;
   EXPECT_EQ(w[0], 0xFF);   // an erased flash in read-array mode

   GuestWrite(0, 0x90);     // read identifier
   const uint8_t id[4] = {0x89, 0x00, 0x70, 0x44};
   for (uint32_t i = 0; i < 8193; i++) {
      ASSERT_EQ(w[i], id[i % 4]) << i;
   }
   GuestWrite(0, 0xFF);     // back to the data
   EXPECT_EQ(w[10], 0xFF);

   GuestWrite(10, 0x40);    // program 0x12 at 10
   GuestWrite(10, 0x12);
   EXPECT_EQ(st_->flashData[10], 0x12);
   EXPECT_EQ(st_->flashMode, FLASH_MODE_READ_STATUS);
   EXPECT_EQ(w[0], 0x80);
   EXPECT_EQ(w[8192], 0x80);
   GuestWrite(0, 0xFF);
   EXPECT_EQ(w[10], 0x12);

   GuestWrite(0, 0x20);     // erase with another byte: an erase error
   GuestWrite(0, 0x33);
   EXPECT_EQ(st_->flashStatus, 0xA0);
   EXPECT_EQ(st_->flashMode, FLASH_MODE_ERASED);
   EXPECT_EQ(st_->flashData[10], 0x12);
   st_->flashStatus |= 0x38;
   GuestWrite(0, 0x50);     // clear status: bits 3-5 only, read array
   EXPECT_EQ(st_->flashStatus, 0xA0 & 0xC7);
   EXPECT_EQ(st_->flashMode, FLASH_MODE_READ_ARRAY);
   EXPECT_EQ(w[10], 0x12);

   GuestWrite(0, 0x20);     // erase confirmed: all 8193 bytes
   GuestWrite(0, 0xD0);
   for (uint32_t i = 0; i < 8193; i++) {
      ASSERT_EQ(st_->flashData[i], 0xFF) << i;
   }
   GuestWrite(0, 0x90);
   Report(FIRMWAREROM_WINDOW_OFFSET, 2);   // a 2-byte write: read array
   EXPECT_EQ(st_->flashMode, FLASH_MODE_READ_ARRAY);
   EXPECT_EQ(w[0], 0xFF);
}

TEST_F(FirmwareRomTest, AWriteReportedOutsideTheWindowChangesNothing)
{
   WriteImage(FIRMWAREROM_IMAGE_BIOS, 512 * 1024);
   Settings("bios");
   ASSERT_TRUE(Start());
   GuestWrite(0, 0x40);     // program setup
   std::vector<uint8_t> before(st_->flashData, st_->flashData + 8193);
   for (uint32_t romOffset : {0u, (uint32_t)FIRMWAREROM_WINDOW_OFFSET - 1,
                              (uint32_t)FIRMWAREROM_WINDOW_OFFSET + 8193, 0xFFFFFFFFu}) {
      SCOPED_TRACE(romOffset);
      Report(romOffset, 1);
      EXPECT_EQ(st_->flashMode, FLASH_MODE_PROGRAM);
      EXPECT_EQ(memcmp(before.data(), st_->flashData, before.size()), 0);
   }
   FirmwareRom_FlashCommand(st_, 0x12, 8193);
   FirmwareRom_FlashCommand(st_, 0x12, -1);
   EXPECT_EQ(st_->flashMode, FLASH_MODE_PROGRAM);
   EXPECT_EQ(memcmp(before.data(), st_->flashData, before.size()), 0);
}

TEST_F(FirmwareRomTest, TheFlashSurvivesAPowerCycleInTheStore)
{
   WriteImage(FIRMWAREROM_IMAGE_BIOS, 512 * 1024);
   Settings("");
   ASSERT_TRUE(Start());
   EXPECT_NE(LogText().find("is not known; using the BIOS"), std::string::npos);
   GuestWrite(100, 0x40);
   GuestWrite(100, 0x5A);
   GuestWrite(8191, 0x40);
   GuestWrite(8191, 0xA5);
   Stop();
   /* A new store over the same file, as the next power-on makes it. */
   Device_Unlink(&NvramStore_Get()->desc);
   ASSERT_TRUE(NvramStore_Init());
   ASSERT_TRUE(Start());
   EXPECT_EQ(st_->flashData[100], 0x5A);
   EXPECT_EQ(st_->flashData[8191], 0xA5);
   EXPECT_EQ(st_->flashWindow[100], 0x5A);
   EXPECT_EQ(st_->flashData[8192], 0xFF);   // the extra byte is not stored
}

TEST_F(FirmwareRomTest, ACheckpointComesBackByteForByte)
{
   WriteImage(FIRMWAREROM_IMAGE_BIOS, 512 * 1024);
   Settings("bios");
   ASSERT_TRUE(Start());
   GuestWrite(7, 0x40);
   GuestWrite(7, 0x77);
   std::vector<uint8_t> rom(st_->rom + 0x40000, st_->rom + 0x80000);
   std::vector<uint8_t> flash(st_->flashData, st_->flashData + 8193);
   std::string path = root_.path("fw.ckpt");
   ASSERT_TRUE(Save(path));
   memset(st_->rom + 0x40000, 0, 0x40000);
   memset(st_->flashData, 0, 8193);
   st_->flashMode = 0;
   st_->flashStatus = 0;
   ASSERT_TRUE(Restore(path));
   EXPECT_EQ(st_->flashMode, FLASH_MODE_READ_STATUS);
   EXPECT_EQ(st_->flashStatus, 0x80);
   EXPECT_EQ(memcmp(flash.data(), st_->flashData, flash.size()), 0);
   /* The window shows the status again, over the restored image's other bytes. */
   EXPECT_EQ(st_->flashWindow[0], 0x80);
   EXPECT_EQ(memcmp(rom.data(), st_->rom + 0x40000, 0x3A000), 0);
}

TEST_F(FirmwareRomTest, ABiosImageRestoresFromTheOlderGroup)
{
   WriteImage(FIRMWAREROM_IMAGE_BIOS, 512 * 1024);
   Settings("bios");
   ASSERT_TRUE(Start());
   std::vector<uint8_t> image(0x40000);
   for (size_t i = 0; i < image.size(); i++) {
      image[i] = (uint8_t)(i >> 8);
   }
   FirmwareRomState *st = st_;
   std::string path = root_.path("old.ckpt");
   /* The ROM's own group without the image, then the older device's group with it. */
   CheckpointCtx ctx{};
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   ctx.phase = CHECKPOINT_PHASE_SAVING;
   uint8_t mode = FLASH_MODE_READ_ARRAY;
   uint32_t base = st->flashBase;
   uint32_t size = st->flashSize;
   uint32_t romSize = 0x40000;
   EXPECT_TRUE(Dumper_BeginSave(ctx.dumper, 2, path.c_str(), false, 6));
   EXPECT_TRUE(Dumper_BeginGroup(ctx.dumper, FIRMWAREROM_DEVICE_NAME));
   EXPECT_TRUE(Checkpoint_Item8(&ctx, "flashMode", -1, -1, &mode));
   EXPECT_TRUE(Checkpoint_Item32(&ctx, "flashBase", -1, -1, &base));
   EXPECT_TRUE(Checkpoint_Item32(&ctx, "flashSize", -1, -1, &size));
   EXPECT_TRUE(Dumper_EndGroup(ctx.dumper));
   EXPECT_TRUE(Dumper_BeginGroup(ctx.dumper, FIRMWAREROM_OLD_GROUP));
   EXPECT_TRUE(Checkpoint_Item32(&ctx, "romSize", -1, -1, &romSize));
   EXPECT_TRUE(Checkpoint_Block(&ctx, "romImage", -1, -1, image.data(), image.size(), -1));
   EXPECT_TRUE(Dumper_EndGroup(ctx.dumper));
   bool ok = Dumper_EndSave(ctx.dumper, 2);
   free(ctx.dumper);
   ASSERT_TRUE(ok);
   ASSERT_TRUE(Restore(path));
   EXPECT_EQ(memcmp(image.data(), st_->rom + 0x40000, 0x3A000), 0);
   EXPECT_EQ(st_->flashWindow[0], 0xFF);
}

TEST_F(FirmwareRomTest, AnEfiCheckpointWithoutItsImageFailsTheRestore)
{
   WriteImage(FIRMWAREROM_IMAGE_EFI, 2048 * 1024);
   Settings("efi");
   ASSERT_TRUE(Start());
   EXPECT_EQ(st_->flashSize, 0u);
   EXPECT_EQ(st_->flashBase, 0xFFE00000u);
   std::string path = root_.path("efi.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, FIRMWAREROM_DEVICE_NAME, [](CheckpointCtx *ctx) {
      uint8_t mode = 0;
      return Checkpoint_Item8(ctx, "flashMode", -1, -1, &mode);
   }));
   EXPECT_FALSE(Restore(path));
}

TEST_F(FirmwareRomTest, ThePlatformPowerOnLoadsTheFirmwareOrFails)
{
   /* A host without a firmware directory (no installation) starts without firmware. */
   LoadSettings("");
   ASSERT_TRUE(PlatformDevices_PowerOn());
   EXPECT_EQ(FirmwareRom_Get(), nullptr);
   PlatformDevices_PowerOff();
   Device_UnlinkAll();
   ASSERT_TRUE(NvramStore_Init());

   Settings("bios");
   posted.clear();
   EXPECT_FALSE(PlatformDevices_PowerOn());   // no image: the machine does not start
   EXPECT_EQ(FirmwareRom_Get(), nullptr);
   ASSERT_FALSE(posted.empty());
   EXPECT_NE(posted.back().id.find("msg.firmware.range"), std::string::npos);
   /* What the failed power-on made goes with its devices, as the next power-on finds it. */
   Device_UnlinkAll();
   ASSERT_TRUE(NvramStore_Init());
   WriteImage(FIRMWAREROM_IMAGE_BIOS, 512 * 1024);
   ASSERT_TRUE(PlatformDevices_PowerOn());
   st_ = FirmwareRom_Get();
   ASSERT_NE(st_, nullptr);
   EXPECT_EQ(Device_FindByName(FIRMWAREROM_DEVICE_NAME), &st_->desc);
   EXPECT_NE(Device_FindByName("pit"), nullptr);
}

}  // namespace
