/*
 * dma_test.cpp --
 *
 *    The ISA DMA controllers as the guest and a DMA device see them:
 *    count and address registers through the byte pointer, transfers and
 *    terminal count with and without auto-initialisation, the unmask
 *    callback, master clear, wide accesses, timed counts on the virtual
 *    clock and the checkpoint round trip.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/legacy/dma.h"
#include "qor/state/checkpoint.h"

namespace {

/* The ports of a channel: address, count, page. */
struct ChannelPorts {
   uint16_t address, count, page;
};
const ChannelPorts kPorts[DMA_CHANNELS] = {
   {0x00, 0x01, 0x87}, {0x02, 0x03, 0x83}, {0x04, 0x05, 0x81}, {0x06, 0x07, 0x82},
   {0xC0, 0xC2, 0x8F}, {0xC4, 0xC6, 0x8B}, {0xC8, 0xCA, 0x89}, {0xCC, 0xCE, 0x8A},
};

/* A control register of the channel's controller (register 0-7 from its base). */
uint16_t
CtrlPort(uint32_t channel, uint32_t reg)
{
   return channel < 4 ? (uint16_t)(0x08 + reg) : (uint16_t)(0xD0 + 2 * reg);
}

class DmaTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      ASSERT_TRUE(Dma_Create());
      dma_ = Dma_Get();
      ASSERT_NE(dma_, nullptr);
   }
   std::string Path(const char *name) const { return root_.path(name); }
   static std::string FileBytes(const std::string &path)
   {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
   }
   bool Save(const std::string &path)
   {
      DmaController *d = Dma_Get();
      return SaveCheckpoint(path, DMA_DEVICE_NAME, [d](CheckpointCtx *ctx) {
         return Dma_Checkpoint(ctx, d) == CHECKPOINT_DONE;
      });
   }
   bool Restore(const std::string &path)
   {
      DmaController *d = Dma_Get();
      return RestoreCheckpoint(path, DMA_DEVICE_NAME, [d](CheckpointCtx *ctx) {
         return Dma_Checkpoint(ctx, d) == CHECKPOINT_DONE;
      });
   }
   /* The guest's programming of a channel: mode, 24-bit address, count, unmasked. */
   void Program(uint32_t ch, uint8_t mode, uint32_t address, uint16_t count)
   {
      Out(CtrlPort(ch, 4), 1, 0);                       // clear flip-flop
      Out(CtrlPort(ch, 3), 1, (uint32_t)mode | (ch & 3));
      Out(kPorts[ch].address, 1, address & 0xFF);
      Out(kPorts[ch].address, 1, (address >> 8) & 0xFF);
      Out(kPorts[ch].page, 1, (address >> 16) & 0xFF);
      Out(kPorts[ch].count, 1, count & 0xFF);
      Out(kPorts[ch].count, 1, count >> 8);
      Out(CtrlPort(ch, 2), 1, ch & 3);                  // single mask: unmask
   }
   uint32_t ReadCount(uint32_t ch)
   {
      uint32_t lo = In(kPorts[ch].count, 1);
      uint32_t hi = In(kPorts[ch].count, 1);
      return lo | (hi << 8);
   }
   DmaController *dma_ = nullptr;
};

TEST_F(DmaTest, PowerOnStateAndTableSlot)
{
   for (uint32_t i = 0; i < DMA_CHANNELS; i++) {
      EXPECT_EQ(dma_->ch[i].number, i);
      EXPECT_EQ(dma_->ch[i].mask, 1);
      EXPECT_EQ(dma_->ch[i].rate, 0u);
      EXPECT_TRUE(Dma_IsMasked(dma_, i));
   }
   EXPECT_EQ(Device_FindByName(DMA_DEVICE_NAME), &dma_->desc);
}

TEST_F(DmaTest, CountAndAddressThroughTheBytePointer)
{
   struct Case {
      uint32_t channel;
      uint32_t address;
      uint32_t wantAddress;
      uint32_t wantBytes;
   } cases[] = {
      {2, 0x123456, 0x123456, 0x1235},
      {1, 0x00FFFF, 0x00FFFF, 0x1235},
      {4, 0x0A8000, 0x0A8000, 0x1235},
      {5, 0x021234, 0x022468, 0x246A},
      {7, 0x05FFFF, 0x05FFFE | 0x010000, 0x246A},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.channel);
      Program(c.channel, 0x44, c.address, 0x1234);
      EXPECT_EQ(dma_->ch[c.channel].currentCount, 0x1234u);
      EXPECT_EQ(dma_->ch[c.channel].baseCount, 0x1234u);
      uint32_t address = 0, count = 0, base = 0;
      EXPECT_EQ(Dma_GetTransfer(dma_, c.channel, &address, &count, &base),
                (uint32_t)DMA_TYPE_WRITE_MEMORY);
      EXPECT_EQ(address, c.wantAddress);
      EXPECT_EQ(count, c.wantBytes);
      EXPECT_EQ(base, c.wantBytes);
      /* Reads back through the same byte pointer. */
      Out(CtrlPort(c.channel, 4), 1, 0);
      EXPECT_EQ(In(kPorts[c.channel].address, 1), c.address & 0xFF);
      EXPECT_EQ(In(kPorts[c.channel].address, 1), (c.address >> 8) & 0xFF);
      EXPECT_EQ(In(kPorts[c.channel].page, 1), (c.address >> 16) & 0xFF);
      EXPECT_EQ(ReadCount(c.channel), 0x1234u);
   }
}

TEST_F(DmaTest, TerminalCount)
{
   struct Case {
      uint32_t channel;
      uint8_t mode;
      uint32_t wantCount;
      uint8_t wantStatus;
   } cases[] = {
      {2, 0x48, 0xFFFF, 0x04},   // read from memory, single
      {2, 0x58, 0x0010, 0x00},   // with auto-initialise
      {6, 0x44, 0xFFFF, 0x04},   // word channel: status bit of channel 6 AND 3
      {6, 0x54, 0x0010, 0x00},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.channel << " mode " << (int)c.mode);
      Program(c.channel, c.mode, 0x1000, 0x10);
      uint32_t address, count;
      (void)Dma_GetTransfer(dma_, c.channel, &address, &count, nullptr);
      Dma_Advance(dma_, c.channel, count - (c.channel >= 5 ? 2 : 1));
      Dma_Advance(dma_, c.channel, c.channel >= 5 ? 2 : 1);
      Out(CtrlPort(c.channel, 4), 1, 0);
      EXPECT_EQ(ReadCount(c.channel), c.wantCount);
      EXPECT_EQ(In(CtrlPort(c.channel, 0), 1), c.wantStatus);
      EXPECT_EQ(In(CtrlPort(c.channel, 0), 1), 0u);   // the read cleared it
   }
}

TEST_F(DmaTest, UnmaskCallbackRunsOnceOnTheUnmaskingWrite)
{
   std::vector<uint32_t> calls;
   auto cb = [](uint32_t channel, void *data) {
      static_cast<std::vector<uint32_t> *>(data)->push_back(channel);
   };
   Dma_WhenUnmasked(dma_, 6, cb, &calls);
   EXPECT_TRUE(calls.empty());
   Out(0xD4, 1, 0x06);            // mask channel 6 again: no change
   EXPECT_TRUE(calls.empty());
   Out(0xD4, 1, 0x02);            // unmask channel 6
   EXPECT_EQ(calls, std::vector<uint32_t>{6});
   Out(0xD4, 1, 0x06);
   Out(0xD4, 1, 0x02);
   EXPECT_EQ(calls, std::vector<uint32_t>{6});
   /* Unmasked already: at once. */
   Dma_WhenUnmasked(dma_, 6, cb, &calls);
   EXPECT_EQ(calls, (std::vector<uint32_t>{6, 6}));
}

TEST_F(DmaTest, MasterClearThenClearMaskRunsNoCallback)
{
   int calls = 0;
   Dma_WhenUnmasked(
       dma_, 1, [](uint32_t, void *data) { ++*static_cast<int *>(data); }, &calls);
   Out(0x0D, 1, 0);               // master clear
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(dma_->ch[i].mask, 0xFF);
   }
   Out(0x0E, 1, 0);               // clear mask
   EXPECT_EQ(calls, 0);
   EXPECT_FALSE(Dma_IsMasked(dma_, 1));
   Out(0x0F, 1, 0x0A);            // write all mask bits: 1 and 3
   EXPECT_TRUE(Dma_IsMasked(dma_, 1));
   EXPECT_FALSE(Dma_IsMasked(dma_, 2));
   EXPECT_EQ(calls, 0);
}

TEST_F(DmaTest, WideAccessesAreByteAccessesWithAWarning)
{
   Out(0x0C, 1, 0);
   Out(0x05, 1, 0x12);
   Out(0x0C, 1, 0);
   EXPECT_EQ(In(0x05, 2), 0xFF12u);
   EXPECT_NE(LogText().find("2-byte access of port 0x5"), std::string::npos);
   /* Reads of the registers the guest cannot read. */
   EXPECT_EQ(In(0x0C, 2), 0xFFFFu);
   EXPECT_EQ(In(0x0B, 1), 0xFFu);
   /* A software request is stored only. */
   Out(0x09, 1, 0x06);
   EXPECT_EQ(dma_->ch[2].request, 4);
}

TEST_F(DmaTest, TimedCountReadsOneValueOnTheVirtualClock)
{
   Program(1, 0x58, 0x2000, 999);       // 1000 bytes, auto-initialise
   Dma_SetTiming(dma_, 1, 10000, 0);    // 10,000 bytes per second
   Dma_SetProgress(dma_, 1, 0);
   Advance(25000);                      // 250 bytes
   Out(0x0C, 1, 0);
   uint32_t lo = In(0x03, 1);
   Advance(50000);                      // time passes between the two reads
   uint32_t hi = In(0x03, 1);
   EXPECT_EQ(lo | (hi << 8), 999u - 250u);
   Advance(100000);                     // 1750 bytes in all: wrapped once
   EXPECT_EQ(ReadCount(1), 999u - (1750u % 1000u));
   /* A word channel counts words; progress backdates the start. */
   Program(5, 0x58, 0x4000, 99);
   Dma_SetTiming(dma_, 5, 4000, 0);
   Dma_SetProgress(dma_, 5, 10);        // 10 words done
   Out(0xD8, 1, 0);
   uint32_t lo5 = In(0xC6, 1);
   uint32_t hi5 = In(0xC6, 1);
   EXPECT_EQ(lo5 | (hi5 << 8), 99u - 10u);
}

TEST_F(DmaTest, CheckpointRoundTripIsByteForByte)
{
   Program(2, 0x46, 0x012345, 0x1FF);
   Program(5, 0x59, 0x030000, 0x40);
   Dma_SetTiming(dma_, 5, 8000, 0);
   Out(0x08, 1, 0x10);                  // command
   Out(0x09, 1, 0x07);                  // request, channel 3
   Dma_Advance(dma_, 2, 0x200);         // terminal count: status bit 2
   Out(0x00, 1, 0x11);                  // leaves the flip-flop at 1
   ASSERT_TRUE(Save(Path("a.chk")));
   DmaController before = *dma_;
   Device_Unlink(&dma_->desc);
   ASSERT_TRUE(Dma_Create());
   dma_ = Dma_Get();
   ASSERT_TRUE(Restore(Path("a.chk")));
   for (uint32_t i = 0; i < DMA_CONTROLLERS; i++) {
      EXPECT_EQ(dma_->ctrl[i].status, before.ctrl[i].status);
      EXPECT_EQ(dma_->ctrl[i].command, before.ctrl[i].command);
      EXPECT_EQ(dma_->ctrl[i].flipFlop, before.ctrl[i].flipFlop);
   }
   for (uint32_t i = 0; i < DMA_CHANNELS; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(dma_->ch[i].address, before.ch[i].address);
      EXPECT_EQ(dma_->ch[i].currentCount, before.ch[i].currentCount);
      EXPECT_EQ(dma_->ch[i].baseCount, before.ch[i].baseCount);
      EXPECT_EQ(dma_->ch[i].mask, before.ch[i].mask);
      EXPECT_EQ(dma_->ch[i].mode, before.ch[i].mode);
      EXPECT_EQ(dma_->ch[i].request, before.ch[i].request);
      EXPECT_EQ(dma_->ch[i].rate, before.ch[i].rate);
   }
   ASSERT_TRUE(Save(Path("b.chk")));
   EXPECT_EQ(FileBytes(Path("a.chk")), FileBytes(Path("b.chk")));
}

}  // namespace
