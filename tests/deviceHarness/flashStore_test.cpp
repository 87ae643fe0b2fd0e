/*
 * flashStore_test.cpp --
 *
 *    The firmware's flash store through the platform window: erased at
 *    first, plain memory at window offset 0x8000 (also through the I/O
 *    BAR's data port), the command block's copy and commit, the contents
 *    across a power cycle in the NVRAM store, and the checkpoint.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/nvram.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/flashStore.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/machine/platformDevices.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"

namespace {

// Runs the flash store on an emulated PCI bus and looks at it from three sides: the guest's port
// and memory accesses, the FlashStore structure, and the entry kept in the NVRAM store. SetUp
// installs a VM record, loads settings and powers on, so a test starts with both BARs placed and
// fs_ set. The record has to be in place before NvramStore_Init, and it is put back after the base
// class has torn down.
class FlashStoreTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      saved_ = Main_ReplaceVMMain(&vm_);   /* the NVRAM store hangs off the VM record */
      LoadSettings("hotplug.capabilities = \"31\"\nfirmware = \"efi\"\n");
      PowerOn();
   }
   void TearDown() override
   {
      DeviceHarness::TearDown();
      Main_ReplaceVMMain(saved_);
   }
   void PowerOn()
   {
      ASSERT_TRUE(NvramStore_Init());
      ASSERT_TRUE(CreatePciBus());
      // The key has the function number in its low three bits and the device number in the five
      // above, so a key of 0x38 gives device 7.
      uint32_t device = (PciFunc_Key(PlatWin_Get()->function) >> 3) & 31;
      // Bit 0 of a BAR marks I/O space, so 0x1001 puts the index port at 0x1000 and the data port
      // at 0x1004.
      ConfigWrite(0, device, 0, 0x10, 4, 0x1001);
      ConfigWrite(0, device, 0, 0x14, 4, (uint32_t)kBar);
      fs_ = FlashStore_Get();
      ASSERT_NE(fs_, nullptr);
   }
   void PowerOff()
   {
      Device_UnlinkAll();
      PlatformDevices_PowerOff();
   }
   uint8_t Byte(uint32_t offset) { return (uint8_t)MmioRead(kBar + 0x8000 + offset, 1); }
   void Command(uint32_t v, uint32_t size = 4) { MmioWrite(kBar + 0x28C, size, v); }
   std::vector<uint8_t> Stored()
   {
      std::vector<uint8_t> data(FLASHSTORE_SIZE);
      EXPECT_TRUE(NvramStore_ReadEntry(NvramStore_Get(), FLASHSTORE_ENTRY, data.data(),
                                       FLASHSTORE_SIZE, false));
      return data;
   }
   static constexpr uint64_t kBar = 0xE0000000;
   FlashStore *fs_ = nullptr;
   VMMain vm_{};
   VMMain *saved_ = nullptr;
};

TEST_F(FlashStoreTest, AFreshStoreIsErasedAndTheBlockNamesIt)
{
   for (uint32_t at = 0; at < FLASHSTORE_SIZE; at += 8) {
      ASSERT_EQ(MmioRead(kBar + 0x8000 + at, 8), ~0ull) << at;
   }
   EXPECT_EQ(MmioRead(kBar + 0x18000, 4), 0u) << "past the store";
   const uint8_t want[16] = {0x56, 0x4E, 0x76, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
   uint8_t got[16];
   PlatWin_Read(0x280, 16, got);
   EXPECT_EQ(memcmp(got, want, 16), 0);
   // The unaligned read takes the block's second and third bytes, 0x4E and 0x76, which make 0x764E
   // in little-endian order.
   EXPECT_EQ(MmioRead(kBar + 0x281, 2), 0x764Eu) << "any size and alignment";
   // No commit has been sent yet, so this entry was written while the store was created.
   EXPECT_EQ(Stored(), std::vector<uint8_t>(FLASHSTORE_SIZE, 0xFF)) << "the erased store is kept";
}

TEST_F(FlashStoreTest, TheDataPortAtIndex0x8000WritesStoreOffsetZero)
{
   Out(0x1000, 4, 0x8000);
   Out(0x1004, 4, 0x44332211);
   EXPECT_EQ(In(0x1000, 4), 0x8000u);
   // The index is a window offset, so 0x8000 lands on store byte 0; the low byte 0x11 goes there
   // and 0x44 to byte 3.
   EXPECT_EQ(fs_->buffer[0], 0x11);
   EXPECT_EQ(fs_->buffer[3], 0x44);
   EXPECT_EQ(In(0x1004, 4), 0x44332211u);
}

TEST_F(FlashStoreTest, CopiesMoveBytesWithinTheStore)
{
   for (uint32_t i = 0; i < 8; i++) {
      MmioWrite(kBar + 0x8010 + i, 1, 0xA0 + i);
   }
   // The top byte picks the command and the low bits carry its number: 0x55 sets the source to
   // 0x10, 0x5D the destination to 0x20, and 0xCB copies 8 bytes. A finished copy resets both
   // offsets to FLASHSTORE_UNSET, so a further copy needs them set again.
   Command(0x55000010);
   Command(0x5D000020);
   Command(0xCB000008);
   for (uint32_t i = 0; i < 8; i++) {
      EXPECT_EQ(Byte(0x20 + i), 0xA0 + i) << i;
   }
   EXPECT_EQ(Byte(0x28), 0xFF);
   EXPECT_EQ(fs_->source, FLASHSTORE_UNSET);
   EXPECT_EQ(fs_->destination, FLASHSTORE_UNSET);
   MmioWrite(kBar + 0x8020, 1, 0x00);
   Command(0xCB000008);
   EXPECT_EQ(Byte(0x20), 0x00) << "without offsets a copy does nothing";

   /* Past the end: ignored, the offsets stay. */
   Command(0x5500FFF8);
   // 0xFFF8 + 0x10 is 0x10008, eight bytes past the 0x10000-byte store.
   Command(0x5D000000);
   Command(0xCB000010);
   EXPECT_EQ(Byte(0), 0xFF);
   EXPECT_EQ(fs_->source, 0xFFF8u);
   EXPECT_EQ(fs_->destination, 0u);
   Command(0x5D000000, 2);
   Command(0x40000000);
   Command(0xFF000000);
   EXPECT_EQ(fs_->source, 0xFFF8u) << "other commands and sizes are ignored";
}

TEST_F(FlashStoreTest, OnlyAFourByteCommitIsWrittenAndItSurvivesAPowerCycle)
{
   MmioWrite(kBar + 0x8100, 4, 0xDEADBEEF);
   Command(0xC000, 2);
   // Window writes change the buffer alone; the NVRAM entry keeps the erased byte until a 4-byte
   // commit.
   EXPECT_EQ(Stored()[0x100], 0xFF) << "a 2-byte commit is ignored";
   Command(0xC0000000);
   EXPECT_EQ(Stored()[0x100], 0xEF);
   PowerOff();
   PowerOn();
   EXPECT_EQ(MmioRead(kBar + 0x8100, 4), 0xDEADBEEFu);
}

TEST_F(FlashStoreTest, TheCheckpointRoundTripsAndRefusesAnOversizedStore)
{
   MmioWrite(kBar + 0x8FFE, 4, 0x01020304);
   Command(0x55000100);
   DeviceDesc *desc = &fs_->desc;
   auto run = [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   };
   std::vector<uint8_t> saved(fs_->buffer, fs_->buffer + fs_->size);
   std::string path = root_.path("flash.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "flash", run));
   // Buffer and source are spoiled so that the old values can come back only from the checkpoint.
   memset(fs_->buffer, 0, fs_->size);
   fs_->source = 7;
   ASSERT_TRUE(RestoreCheckpoint(path, "flash", run));
   EXPECT_EQ(std::vector<uint8_t>(fs_->buffer, fs_->buffer + fs_->size), saved);
   EXPECT_EQ(fs_->source, 0x100u);
   EXPECT_EQ(fs_->destination, FLASHSTORE_UNSET);

   std::string small = root_.path("small.chk");
   // A checkpoint with a size and a data block but no offsets must still restore. It shrinks the
   // store to 0x100 bytes, and store offset 0x100 then reads 0, like the window past a full-sized
   // store.
   ASSERT_TRUE(SaveCheckpoint(small, "flash", [](CheckpointCtx *c) {
      uint32_t size = 0x100;
      std::vector<uint8_t> data(0x100, 0x5A);
      return Checkpoint_Item32(c, "size", -1, -1, &size) &&
             Checkpoint_Block(c, "data", -1, -1, data.data(), data.size(), -1);
   }));
   ASSERT_TRUE(RestoreCheckpoint(small, "flash", run));
   EXPECT_EQ(fs_->size, 0x100u);
   EXPECT_EQ(Byte(0xFF), 0x5A);
   EXPECT_EQ(Byte(0x100), 0x00) << "the data range follows the restored size";

   std::string big = root_.path("big.chk");
   ASSERT_TRUE(SaveCheckpoint(big, "flash", [](CheckpointCtx *c) {
      uint32_t size = FLASHSTORE_SIZE + 1;
      return Checkpoint_Item32(c, "size", -1, -1, &size);
   }));
   EXPECT_FALSE(RestoreCheckpoint(big, "flash", run));
}

TEST_F(FlashStoreTest, WithoutTheWindowAnEfiMachineHasNoStoreAndABiosMachineNeedsNone)
{
   PowerOff();
   // PowerOn does not fit here, as it asserts a working bus and a store. Without
   // hotplug.capabilities there is no window, and with EFI firmware that makes CreatePciBus fail.
   LoadSettings("firmware = \"efi\"\n");
   ASSERT_TRUE(NvramStore_Init());
   EXPECT_FALSE(CreatePciBus());
   EXPECT_NE(LogText().find("flashStore: the platform window is not available"),
             std::string::npos);
   Device_UnlinkAll();
   LoadSettings("hotplug.capabilities = \"31\"\nfirmware = \"bios\"\n");
   ASSERT_TRUE(NvramStore_Init());
   ASSERT_TRUE(CreatePciBus());
   EXPECT_EQ(FlashStore_Get(), nullptr);
   // Starting from ones shows that the zeros come from PlatWin_Read.
   uint8_t block[4] = {1, 1, 1, 1};
   PlatWin_Read(0x280, 4, block);
   EXPECT_EQ(block[0] | block[1] | block[2] | block[3], 0) << "no command block";
}

}  // namespace
