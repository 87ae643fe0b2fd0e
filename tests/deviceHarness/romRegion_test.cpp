/*
 * romRegion_test.cpp --
 *
 *    PCI expansion ROM regions: size rounding and checksums as tables, a
 *    synthetic 32 KiB image loaded from the firmware directory and read
 *    back through the MMIO path where the ROM base register points, the
 *    sizing pattern and disabled memory space, image mapping in guest
 *    memory, and the checkpoint round trip (with and without the size).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/platform/romRegion.h"
#include "qor/state/checkpoint.h"
#include "qor/guestRam/vmMem.h"

namespace {

// Drives expansion ROM regions the way a guest's configuration writes would: a test builds a
// RomPciState with a command word and a ROM base, RomRegion_Apply moves the mapping to match, and
// MmioRead shows what the guest sees there. Regions loaded from a file go through Loaded, which
// writes the image and the directory setting before it creates and allocates the region. The
// checkpoint tests save such a region and restore it into a new or the same one. Regions sit on a
// shared list that TearDown empties, so tests may leave theirs behind.
class RomRegionTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      // The list's head is read again on each pass because the region just destroyed is no longer
      // on it.
      while (RomRegion_First() != nullptr) {
         RomRegion_Destroy(RomRegion_First());
      }
      DeviceHarness::TearDown();
   }

   /* A 32 KiB image: the header, its length byte, then a pattern. */
   static std::string Image()
   {
      std::string image(32768, '\0');
      for (size_t i = 0; i < image.size(); i++) {
         // The low byte of offset * 7 lets a test compute any expected byte: offset 0x1234 gives
         // 0x7F6C, so 0x6C. The first three bytes are overwritten below.
         image[i] = (char)(i * 7);
      }
      image[0] = (char)0x55;
      image[1] = (char)0xAA;
      // The length counts blocks of 512 bytes: 64 * 512 = 32768, the whole image.
      image[2] = 64;
      return image;
   }

   /* A region loaded from the image in a firmware directory. */
   RomRegion *Loaded()
   {
      // The checks in here are EXPECT because ASSERT can't be used in a function that returns a
      // value.
      std::string dir = root_.path("firmware");
      EXPECT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
      EXPECT_TRUE(TestSupport_WriteFile(dir + "/test.rom", Image()));
      LoadSettings("firmware.directory = \"" + dir + "\"\n");
      RomRegion *r = RomRegion_Create(32768, "testRom", "test.rom", 0);
      EXPECT_TRUE(RomRegion_AllocateAll());
      return r;
   }

   // Everything but the command word and the ROM base stays zero, so a test case is fully
   // described by these two values.
   static RomPciState State(uint16_t command, uint32_t romBase)
   {
      RomPciState s{};
      memcpy(s.config + ROMPCI_COMMAND, &command, 2);
      RomPciState_SetRomBase(&s, romBase);
      return s;
   }
};

TEST_F(RomRegionTest, SizesRoundToPowersOfTwoOfAtLeastAPage)
{
   struct Case {
      uint32_t size, rounded;
      bool warned;
   };
   // 0x3000 goes up to the next power of two, 0x800 up to the page minimum, and 0x10000 is one
   // already. Zero stays zero and gives no warning.
   const Case cases[] = {
      {0x3000, 0x4000, true}, {0x800, 0x1000, true}, {0x10000, 0x10000, false}, {0, 0, false},
   };
   for (const Case &c : cases) {
      size_t before = LogText().size();
      EXPECT_EQ(RomRegion_RoundSize("sized", c.size), c.rounded) << c.size;
      EXPECT_EQ(LogText().size() > before, c.warned) << c.size;
   }
}

TEST_F(RomRegionTest, TheChecksumMakesTheImageSumToZero)
{
   struct Case {
      std::vector<uint8_t> bytes;
      uint8_t sum;
   };
   // The result is what brings the byte sum to a multiple of 256: 0x55 + 0xAA + 0x01 is 0x100, so
   // 0 is left to add; 0x01 + 0x02 is 3, so 0xFD. No bytes at all give 0.
   const Case cases[] = {{{0x55, 0xAA, 0x01}, 0x00}, {{0x01, 0x02}, 0xFD}, {{}, 0x00}};
   for (const Case &c : cases) {
      // Filled with a value no case expects, so a call that leaves the output alone fails, also
      // for the empty input.
      uint8_t out = 0xEE;
      RomImage_Checksum(c.bytes.data(), c.bytes.size(), &out);
      EXPECT_EQ(out, c.sum);
   }
}

TEST_F(RomRegionTest, TheImageIsReadWhereTheGuestEnabledIt)
{
   RomRegion *r = Loaded();
   ASSERT_NE(r->slot, (uint32_t)MEMREGION_NONE);
   EXPECT_EQ(r->guestAddr, (uint64_t)ROMREGION_NOT_MAPPED);

   // Bit 0 of the ROM base is the enable bit and not part of the address, so the image belongs at
   // 0xFEB00000.
   RomPciState on = State(ROMPCI_COMMAND_MEMORY, 0xFEB00001);
   RomRegion_Apply(r, &on);
   EXPECT_EQ(r->guestAddr, 0xFEB00000u);
   EXPECT_EQ(MmioRead(0xFEB00000, 2), 0xAA55u);
   EXPECT_EQ(MmioRead(0xFEB00000 + 0x1234, 1), (uint8_t)(0x1234 * 7));
   EXPECT_EQ(MmioRead(0xFEB00000 + 32768, 1), 0xFFu);   // past the ROM

   struct Case {
      const char *what;
      uint16_t command;
      uint32_t romBase;
      bool mapped;
   };
   // The cases run in order on one region, so each one starts from the mapping the case before it
   // left. The first is what a guest reads back when it sizes a 32 KiB ROM: the address bits at
   // one, with the enable bit set.
   const Case cases[] = {
      {"sizing pattern", ROMPCI_COMMAND_MEMORY, 0xFFFF8001, false},
      {"enabled again", ROMPCI_COMMAND_MEMORY, 0xFEB00001, true},
      {"memory space off", 0, 0xFEB00001, false},
      {"base bit off", ROMPCI_COMMAND_MEMORY, 0xFEB00000, false},
      {"moved", ROMPCI_COMMAND_MEMORY, 0xFEC08001, true},
   };
   for (const Case &c : cases) {
      RomPciState s = State(c.command, c.romBase);
      RomRegion_Apply(r, &s);
      uint64_t at = c.romBase & ~(uint64_t)0x7FFF;
      EXPECT_EQ(MmioRead(at, 2), c.mapped ? 0xAA55u : 0xFFFFu) << c.what;
      // Asks about the old page in every case. For the last case it must be free again, since the
      // region has moved to 0xFEC08000.
      EXPECT_EQ(Mmio_DescribePage((uint32_t)(0xFEB00000 / 4096)) != 0,
                c.mapped && at == 0xFEB00000)
         << c.what;
   }
   EXPECT_EQ(r->guestAddr, 0xFEC08000u);
}

TEST_F(RomRegionTest, AnImageInGuestMemoryIsMappedWhenItFitsItsRegion)
{
   ASSERT_TRUE(VmMem_Reserve(1 << 20));
   VmMem_Map(0, 256, 0, VMMEM_KIND_RAM);
   RomRegion *r = RomRegion_Create(32768, "guestRom", nullptr, 0);
   struct Case {
      uint8_t b0, b1, blocks;
      bool mapped;
   };
   // 64 blocks fill the 32768-byte region exactly and 65 need 33280 bytes. The third image would
   // fit, so only its second signature byte can be the reason for the refusal.
   const Case cases[] = {
      {0x55, 0xAA, 64, true}, {0x55, 0xAA, 65, false}, {0x55, 0xAB, 4, false},
   };
   for (const Case &c : cases) {
      uint8_t *image = VmMem_GetImage() + 0x20000;
      image[0] = c.b0;
      image[1] = c.b1;
      image[2] = c.blocks;
      uint32_t size = 0;
      GuestMemMapping *h = nullptr;
      void *p = RomImage_Map(r, 0x20000, 0, &size, &h);
      EXPECT_EQ(p != nullptr, c.mapped) << (int)c.blocks;
      if (p != nullptr) {
         // The mapping points straight into guest memory; it is not a copy.
         EXPECT_EQ(p, image);
         EXPECT_EQ(size, c.blocks * 512u);
         GuestMem_Unmap(&h);
      }
      // Checked for the refused images too: a failed map must not keep a mapping.
      EXPECT_EQ(GuestMem_LiveMappings(), 0);
   }
   EXPECT_EQ(RomImage_Map(nullptr, 0x20000, 0, nullptr, nullptr), nullptr);
}

TEST_F(RomRegionTest, ACheckpointRoundTripGivesTheSameItems)
{
   RomRegion *r = Loaded();
   RomPciState on = State(ROMPCI_COMMAND_MEMORY, 0xFEB00001);
   RomRegion_Apply(r, &on);
   std::string first = root_.path("rom1.ckpt");
   ASSERT_TRUE(SaveCheckpoint(first, "dev", [&](CheckpointCtx *ctx) {
      return RomRegion_Checkpoint(ctx, r, 0, &on, "romBase") == 1;
   }));
   RomRegion_Destroy(r);

   // Not allocated here: the restore below has to give the region its size, place and contents.
   // The first region is destroyed beforehand, so the reads can't come from it.
   RomRegion *back = RomRegion_Create(32768, "testRom", "test.rom", 0);
   RomPciState restored{};
   // The command word is copied by hand; the restore brings back the base, and the mapping depends
   // on both.
   memcpy(restored.config + ROMPCI_COMMAND, on.config + ROMPCI_COMMAND, 2);
   ASSERT_TRUE(RestoreCheckpoint(first, "dev", [&](CheckpointCtx *ctx) {
      return RomRegion_Checkpoint(ctx, back, 0, &restored, "romBase") == 1;
   }));
   EXPECT_EQ(RomPciState_RomBase(&restored), 0xFEB00001u);
   EXPECT_EQ(back->guestAddr, 0xFEB00000u);
   EXPECT_EQ(MmioRead(0xFEB00000 + 0x2222, 1), (uint8_t)(0x2222 * 7));
   std::string second = root_.path("rom2.ckpt");
   ASSERT_TRUE(SaveCheckpoint(second, "dev", [&](CheckpointCtx *ctx) {
      return RomRegion_Checkpoint(ctx, back, 0, &restored, "romBase") == 1;
   }));
   EXPECT_EQ(TestSupport_ReadFile(first), TestSupport_ReadFile(second));
}

TEST_F(RomRegionTest, AFileWithoutTheSizeLeavesTheRegionAsItWas)
{
   RomRegion *r = Loaded();
   RomPciState on = State(ROMPCI_COMMAND_MEMORY, 0xFEB00001);
   RomRegion_Apply(r, &on);
   std::string path = root_.path("nosize.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "dev", [&](CheckpointCtx *ctx) {
      uint32_t base = 0xFEB00001;
      return Checkpoint_Item32(ctx, "romBase", 0, -1, &base);
   }));
   uint32_t slot = r->slot;
   // Starts from the applied registers, so memory space is still enabled when the restore reads
   // only the base.
   RomPciState s = on;
   ASSERT_TRUE(RestoreCheckpoint(path, "dev", [&](CheckpointCtx *ctx) {
      return RomRegion_Checkpoint(ctx, r, 0, &s, "romBase") == 1;
   }));
   EXPECT_EQ(r->size, 32768u);
   EXPECT_EQ(r->slot, slot);
   EXPECT_EQ(r->guestAddr, 0xFEB00000u);
   EXPECT_EQ(MmioRead(0xFEB00000, 2), 0xAA55u);

   /* A saved size that is no ROM size fails the restore. */
   std::string bad = root_.path("badsize.ckpt");
   ASSERT_TRUE(SaveCheckpoint(bad, "dev", [&](CheckpointCtx *ctx) {
      uint32_t base = 0;
      // Not a power of two, so RomRegion_Checkpoint must return 0. That is checked inside the
      // callback, which then returns true itself.
      uint64_t size = 0x3000;
      return Checkpoint_Item32(ctx, "romBase", 0, -1, &base) &&
             Checkpoint_Item64(ctx, ROMREGION_ITEM_SIZE, 0, -1, &size);
   }));
   RestoreCheckpoint(bad, "dev", [&](CheckpointCtx *ctx) {
      EXPECT_EQ(RomRegion_Checkpoint(ctx, r, 0, &s, "romBase"), 0);
      return true;
   });
}

}  // namespace
