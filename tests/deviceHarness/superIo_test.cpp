/*
 * superIo_test.cpp --
 *
 *    The super I/O configuration registers through the index and data
 *    ports: nothing placed at creation, the function enable and address
 *    registers placing and moving the serial, parallel and floppy
 *    functions, the write rules of indexes 0, 2, 6 and 8, the relocation
 *    of the configuration ports, out-of-range indexes, wide reads,
 *    placement by base-address registers with the interrupt decode, and
 *    checkpoints with and without the device's items.
 */
#include <gtest/gtest.h>

#include <string>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/legacy/dma.h"
#include "qor/devices/legacy/floppyCtrl.h"
#include "qor/devices/legacy/superIo.h"
#include "qor/state/checkpoint.h"

namespace {

class SuperIoTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Create();
   }
   void Create(const std::string &settings = "")
   {
      LoadSettings(settings);
      ASSERT_TRUE(Dma_Create());
      ASSERT_TRUE(Floppy_Init());
      ASSERT_TRUE(SuperIO_Create());
      s_ = SuperIO_Get();
      SuperIO_Start(s_);
   }
   void Set(uint8_t index, uint8_t value)
   {
      Out(cfg_, 1, index);
      Out((uint16_t)(cfg_ + 1), 1, value);
   }
   uint32_t Get(uint8_t index, uint32_t size = 1)
   {
      Out(cfg_, 1, index);
      return In((uint16_t)(cfg_ + 1), size);
   }
   static bool Placed(uint16_t port) { return IOPort_Describe(port).kind != IOPORT_KIND_NONE; }
   std::string Path(const char *name) const { return root_.path(name); }
   SuperIoState *s_ = nullptr;
   uint16_t cfg_ = 0x2E;
};

TEST_F(SuperIoTest, FunctionEnablePlacesAndAddressSelectMoves)
{
   for (uint16_t port : {0x3F8, 0x2F8, 0x378, 0x3F2, 0x3F5, 0x370}) {
      EXPECT_FALSE(Placed(port)) << port;
   }
   EXPECT_EQ(Get(0x08), 0xB0u);
   Set(0x00, 0x0F);
   EXPECT_TRUE(Placed(0x3F8));
   EXPECT_EQ(s_->serial[0].line, 4u);
   EXPECT_TRUE(Placed(0x2F8));
   EXPECT_EQ(s_->serial[1].line, 3u);
   EXPECT_TRUE(Placed(0x378));
   EXPECT_EQ(s_->parallel.line, 5u);
   uint16_t base;
   uint32_t line, dma;
   Floppy_GetResources(s_->floppy.desc, &base, &line, &dma);
   EXPECT_EQ(base, 0x3F0);
   EXPECT_EQ(line, 6u);
   EXPECT_EQ(dma, 2u);
   EXPECT_EQ(In(0x3F4, 1), 0x00u);       // the controller's MSR, held in reset
   /* Parallel to 0x3BC, the second serial port to select 3 with alternates 1; floppy to 0x370. */
   Set(0x01, 0x71);
   Set(0x00, 0x2F);
   EXPECT_FALSE(Placed(0x378));
   EXPECT_TRUE(Placed(0x3BC));
   EXPECT_FALSE(Placed(0x2F8));
   EXPECT_TRUE(Placed(0x238));
   EXPECT_FALSE(Placed(0x3F4));
   EXPECT_TRUE(Placed(0x374));
   Set(0x00, 0x00);
   for (uint16_t port : {0x3F8, 0x238, 0x3BC, 0x374}) {
      EXPECT_FALSE(Placed(port)) << port;
   }
}

TEST_F(SuperIoTest, WriteRules)
{
   Set(0x00, 0xC0);
   EXPECT_EQ(Get(0x00), 0x00u);
   Set(0x06, 0x20);                       // bit 4 of index 0 is locked
   Set(0x00, 0x10);
   EXPECT_EQ(Get(0x00), 0x00u);
   Set(0x06, 0x00);
   Set(0x00, 0x10);
   EXPECT_EQ(Get(0x00), 0x10u);
   Set(0x08, 0x12);                       // identification: refused
   EXPECT_EQ(Get(0x08), 0xB0u);
   Set(0x03, 0x12);
   EXPECT_EQ(Get(0x03, 2), 0xFF12u);
   EXPECT_EQ(Get(0x03, 4), 0xFFFFFF12u);
   Set(0x02, 0x40);                       // configuration locked
   Set(0x00, 0x0F);
   Set(0x02, 0x00);
   EXPECT_EQ(Get(0x00), 0x10u);
   EXPECT_EQ(Get(0x02), 0x40u);
   EXPECT_FALSE(Placed(0x3F8));
}

TEST_F(SuperIoTest, IndexesBeyondTheRegisterFile)
{
   Out(0x2E, 1, 0x7F);
   EXPECT_EQ(In(0x2E, 1), 0x5Fu);
   EXPECT_EQ(In(0x2F, 1), 0xFFu);
   EXPECT_NE(LogText().find("index 0x5f"), std::string::npos);
   Out(0x2E, 1, 0x60);                    // lands on 0x40
   EXPECT_EQ(In(0x2E, 1), 0x40u);
}

TEST_F(SuperIoTest, TheConfigurationPortsRelocate)
{
   Set(0x4B, 0x03);
   EXPECT_EQ(Get(0x4B), 0x00u);           // the high byte is held until 0x4A is written
   EXPECT_EQ(s_->regs[0x20], 0x03);
   Set(0x4A, 0x98);
   EXPECT_FALSE(Placed(0x2E));
   EXPECT_FALSE(Placed(0x2F));
   cfg_ = 0x398;
   EXPECT_EQ(Get(0x4B), 0x03u);
   EXPECT_EQ(Get(0x4A), 0x98u);
   EXPECT_EQ(Get(0x08), 0xB0u);
}

TEST_F(SuperIoTest, PlacementByBaseRegisters)
{
   struct Case {
      const char *name;
      uint8_t code;
      uint8_t index9, index50, index4c;
      uint32_t line;
      bool warned;
   } cases[] = {
      {"line 3", 3, 0, 0, 0, 3, false},
      {"line 11", 11, 0, 0, 0, 11, false},
      {"none", 0, 0, 0, 0, 255, false},
      {"code 1", 1, 0, 0, 0, 255, true},
      {"code 13", 13, 0, 0, 0, 255, true},
      {"code 5", 5, 0, 0, 0, 5, false},
      {"code 5 refused", 5, 1, 0, 0, 255, true},
      {"code 12", 12, 0, 0, 0, 12, false},
      {"code 12 refused", 12, 0, 0x08, 0, 255, true},
      {"code 15 refused", 15, 0, 0, 0x40, 255, true},
   };
   Set(0x44, 0xFE);                       // first serial: (0x03 << 8) | (0xFE << 2) = 0x3F8
   Set(0x45, 0x03);
   Set(0x48, 0xFC);                       // floppy: 0x3F0
   Set(0x49, 0x03);
   Set(0x42, 0xDE);                       // parallel: 0x378
   Set(0x43, 0x03);
   for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      Set(0x00, 0x00);
      Set(0x09, k.index9);
      Set(0x50, k.index50);
      Set(0x4C, k.index4c);
      Set(0x1C, k.code);
      Set(0x41, (uint8_t)(0x30 | k.code));
      Set(0x1B, (uint8_t)(0x08 | (k.code << 4)));
      size_t before = LogText().size();
      Set(0x00, 0x0B);
      EXPECT_EQ(s_->serial[0].base, 0x3F8u);
      EXPECT_EQ(s_->serial[0].line, k.line);
      EXPECT_EQ(s_->parallel.base, 0x378u);
      EXPECT_EQ(s_->parallel.line, k.line);
      EXPECT_EQ(s_->floppy.base, 0x3F0u);
      EXPECT_EQ(s_->floppy.line, k.line);
      EXPECT_EQ(LogText().find("is refused", before) != std::string::npos, k.warned);
   }
   /* An invalid DMA select. */
   Set(0x41, 0x43);
   EXPECT_EQ(s_->floppy.dma, 255u);
   EXPECT_NE(LogText().find("DMA select 0x43"), std::string::npos);
}

TEST_F(SuperIoTest, CheckpointsWithAndWithoutTheDevicesItems)
{
   Set(0x00, 0x0F);
   Set(0x01, 0x11);
   Set(0x4B, 0x01);
   Set(0x4A, 0x5C);
   cfg_ = 0x15C;
   Out(cfg_, 1, 0x03);
   SuperIoState *s = s_;
   ASSERT_TRUE(SaveCheckpoint(Path("a.chk"), SUPERIO_DEVICE_NAME, [s](CheckpointCtx *ctx) {
      return SuperIO_Checkpoint(ctx, s) == CHECKPOINT_DONE;
   }));
   Device_UnlinkAll();
   Create();
   cfg_ = 0x2E;
   ASSERT_TRUE(RestoreCheckpoint(Path("a.chk"), SUPERIO_DEVICE_NAME, [](CheckpointCtx *ctx) {
      return SuperIO_Checkpoint(ctx, SuperIO_Get()) == CHECKPOINT_DONE;
   }));
   s_ = SuperIO_Get();
   EXPECT_FALSE(Placed(0x2E));
   EXPECT_TRUE(Placed(0x15C));
   EXPECT_EQ(In(0x15C, 1), 0x03u);
   EXPECT_TRUE(Placed(0x3BC));
   EXPECT_TRUE(Placed(0x3F8));
   EXPECT_EQ(s_->floppy.base, 0x3F0u);

   /* A checkpoint that lacks the items: settings decide, the floppy at 0x3F0/6/2. */
   ASSERT_TRUE(SaveCheckpoint(Path("empty.chk"), SUPERIO_DEVICE_NAME,
                              [](CheckpointCtx *) { return true; }));
   Device_UnlinkAll();
   Create("serial0.present = \"TRUE\"\n");
   ASSERT_TRUE(RestoreCheckpoint(Path("empty.chk"), SUPERIO_DEVICE_NAME, [](CheckpointCtx *ctx) {
      return SuperIO_Checkpoint(ctx, SuperIO_Get()) == CHECKPOINT_DONE;
   }));
   s_ = SuperIO_Get();
   EXPECT_EQ(s_->legacyMode, 1);
   uint16_t base;
   uint32_t line, dma;
   Floppy_GetResources(s_->floppy.desc, &base, &line, &dma);
   EXPECT_EQ(base, 0x3F0);
   EXPECT_EQ(line, 6u);
   EXPECT_EQ(dma, 2u);
   EXPECT_TRUE(Placed(0x3F8));
   EXPECT_FALSE(Placed(0x2F8));
   EXPECT_EQ(Get(0x08), 0u);              // the chip is invisible
}

}  // namespace
