/*
 * gbeRegs_test.cpp --
 *
 *    The gigabit adapter's unit, windows, register window, EEPROM and PHY
 *    driven through the monitor's messages and the guest's configuration
 *    writes: the BAR programming table with the messages it sends, the
 *    I/O window's ports, the register table (masks, side effects, clear
 *    on read), the EEPROM through EERD and bit by bit through EECD, and
 *    the PHY table.
 */
#include <gtest/gtest.h>

#include "gbeFixture.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/sharedArea.h"

namespace {

class GbeRegsTest : public GbeFixture {};

uint32_t
Word(const std::vector<uint8_t> &body, int i)
{
   uint32_t v;
   memcpy(&v, body.data() + 4 * i, 4);
   return v;
}

TEST_F(GbeRegsTest, ThePowerOnStepMakesAUnitWithOneFunction)
{
   Start();
   EXPECT_EQ(dev_->functionCount, 1u);
   EXPECT_EQ(CfgRead(f0_, 0) & 0xFFFF, 0x8086u);
   EXPECT_EQ(CfgRead(f0_, 8) >> 8, 0x020000u);
   EXPECT_EQ(f0_->shared->monitorWords[0], 127u);
   EXPECT_EQ(f0_->shared->pendingBit, 1u);
   EXPECT_EQ(f0_->shared->flashPages, 0x10u);
   uint32_t *present = static_cast<uint32_t *>(SharedArea_AllocNamed(GBE_PRESENT_BLOCK, 4));
   EXPECT_EQ(*present, 1u);
}

/* BAR programming of a one-function unit (32-bit BARs) and the messages it sends. */
TEST_F(GbeRegsTest, WindowsFollowTheBars32)
{
   Start();
   Cfg(f0_, 0x04, 0x0007);
   EXPECT_TRUE(Take(f0_).empty());   // every BAR is 0
   struct Step {
      const char *what;
      uint32_t reg, value;
      std::vector<std::pair<uint16_t, uint32_t>> sent;   // code, base low
   } steps[] = {
      {"register sizing", 0x10, 0xFFFFFFFF, {}},
      {"register window", 0x10, 0xFEB00000, {{GBE_MSG_REG_MAPPED, 0xFEB00000}}},
      {"the same address", 0x10, 0xFEB00000, {}},
      {"moved", 0x10, 0xFEA00000,
       {{GBE_MSG_REG_UNMAPPED, 0}, {GBE_MSG_REG_MAPPED, 0xFEA00000}}},
      {"flash sizing", 0x14, 0xFFFFFFFF, {}},
      {"flash window", 0x14, 0xFEC00000, {{GBE_MSG_FLASH_MAPPED, 0xFEC00000}}},
      {"ROM without its enable bit", 0x30, 0xFED00000, {}},
      {"ROM enabled", 0x30, 0xFED00001, {{GBE_MSG_ROM_MAPPED, 0xFED00000}}},
      {"ROM disabled", 0x30, 0xFED00000, {{GBE_MSG_ROM_UNMAPPED, 0}}},
      {"memory space off", 0x04, 0x0005,
       {{GBE_MSG_REG_UNMAPPED, 0}, {GBE_MSG_FLASH_UNMAPPED, 0}}},
      {"memory space on", 0x04, 0x0007,
       {{GBE_MSG_REG_MAPPED, 0xFEA00000}, {GBE_MSG_FLASH_MAPPED, 0xFEC00000}}},
   };
   for (const Step &s : steps) {
      Cfg(f0_, s.reg, s.value);
      std::vector<SentMessage> got = Take(f0_);
      ASSERT_EQ(got.size(), s.sent.size()) << s.what;
      for (size_t i = 0; i < got.size(); i++) {
         EXPECT_EQ(got[i].code, s.sent[i].first) << s.what;
         EXPECT_EQ(Word(got[i].body, 0), 0u) << s.what;   // function number
         EXPECT_EQ(Word(got[i].body, 2), s.sent[i].second) << s.what;
         EXPECT_EQ(Word(got[i].body, 3), 0u) << s.what;
      }
   }
   EXPECT_EQ(CfgRead(f0_, 0x10), 0xFEA00000u);
   Cfg(f0_, 0x10, 0xFFFFFFFF);
   EXPECT_EQ(CfgRead(f0_, 0x10), 0xFFFE0000u);   // 128 KB
   Cfg(f0_, 0x18, 0xFFFFFFFF);
   EXPECT_EQ(CfgRead(f0_, 0x18), 0xFFFFFFF9u);   // 8 I/O bytes
}

TEST_F(GbeRegsTest, WindowsFollowTheBars64AndStayBelow2To41)
{
   Start("ethernet0.gbe.dual = \"TRUE\"\n");
   ASSERT_EQ(dev_->functionCount, 2u);
   GbeFunction *f1 = &dev_->functions[1];
   EXPECT_EQ(CfgRead(f0_, 0x10) & 0x6, 0x4u);   // 64-bit memory BAR
   Cfg(f0_, 0x04, 0x0007);
   Cfg(f0_, 0x14, 0x00000400);   // the high half alone above 2^41: nothing
   Cfg(f0_, 0x10, 0x00000000);
   EXPECT_TRUE(Take(f0_).empty());
   Cfg(f0_, 0x10, 0xFEB00004);
   EXPECT_TRUE(Take(f0_).empty());   // high 0x400 > 0x1FF
   Cfg(f0_, 0x14, 0x00000001);
   std::vector<SentMessage> got = Take(f0_);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0].code, GBE_MSG_REG_MAPPED);
   EXPECT_EQ(Word(got[0].body, 2), 0xFEB00000u);
   EXPECT_EQ(Word(got[0].body, 3), 1u);
   /* The flash BAR pair is BAR2/BAR3 and the I/O BAR is BAR4. */
   Cfg(f0_, 0x18, 0xFEC00000);
   got = Take(f0_);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0].code, GBE_MSG_FLASH_MAPPED);
   Cfg(f0_, 0x20, 0x0000C001);
   EXPECT_EQ(IOPort_Describe(0xC000).kind, IOPORT_KIND_SHARED);
   EXPECT_EQ(IOPort_Describe(0xC004).kind, IOPORT_KIND_MONITOR);
   /* Function 1 has no flash: its flash and ROM BARs stay 0. */
   Cfg(f1, 0x18, 0xFFFFFFFF);
   Cfg(f1, 0x30, 0xFFFFFFFF);
   EXPECT_EQ(CfgRead(f1, 0x18), 0u);
   EXPECT_EQ(CfgRead(f1, 0x30), 0u);
}

TEST_F(GbeRegsTest, TheIoWindowLatchesIoaddr)
{
   Start();
   Cfg(f0_, 0x18, 0x0000D001);
   EXPECT_EQ(IOPort_Describe(0xD000).kind, IOPORT_KIND_NONE);   // I/O space off
   Cfg(f0_, 0x04, 0x0001);
   EXPECT_EQ(IOPort_Describe(0xD000).kind, IOPORT_KIND_SHARED);
   EXPECT_EQ(IOPort_Describe(0xD004).kind, IOPORT_KIND_MONITOR);
   Out(0xD000, 4, 0x000000C0);
   EXPECT_EQ(f0_->shared->ioAddr, 0xC0u);
   EXPECT_EQ(In(0xD000, 4), 0xC0u);
   Cfg(f0_, 0x18, 0x0000E001);
   EXPECT_EQ(IOPort_Describe(0xD000).kind, IOPORT_KIND_NONE);
   EXPECT_EQ(IOPort_Describe(0xE004).kind, IOPORT_KIND_MONITOR);
   Cfg(f0_, 0x18, 0xFFFFFFFF);
   EXPECT_EQ(IOPort_Describe(0xE000).kind, IOPORT_KIND_NONE);
}

TEST_F(GbeRegsTest, TheRegisterTable)
{
   Start();
   struct Case {
      uint32_t offset, written, readBack;
   } cases[] = {
      {GBE_CTRL_EXT, 0xFFFFFFFF, 0x00C28CCF},
      {GBE_RCTL, 0xFFFFFFFF, 0x06DFB3FF},
      {GBE_TCTL, 0xFFFFFFFF, 0x037FFFFF},
      {GBE_TXCW, 0xFFFFFFFF, 0xC000FFFF},
      {GBE_RXCW, 0xFFFFFFFF, 0xFC00FFFF},
      {GBE_LEDCTL, 0xFFFFFFFF, 0xCFCFCFCF},
      {GBE_FCRTL, 0xFFFFFFFF, 0x8000FFF8},
      {GBE_FCRTH, 0xFFFFFFFF, 0x8000FFF8},
      {GBE_RDBAL, 0xFFFFFFFF, 0xFFFFFFF0},
      {GBE_RDLEN, 0xFFFFFFFF, 0x000FFF80},
      {GBE_PBA, 0x30, 0x00100030},
      {GBE_PBA, 0xFF, 0x00000040},
      {GBE_FCAH, 0x12345678, 0x5678},
      {GBE_FLA, 0xFFFFFFFF, 0},
      {GBE_ICS, 0, 0xFFFFFFFF},
      {0x2410, 0x1234, 0},              // FIFO registers
      {0x5F08, 0xFFFF, 0x7FF},          // FFLT[1]: 11 bits
      {0x5F04, 0xFFFF, 0xFFFFFFFF},     // between two 8-byte entries
      {0x9008, 0xFF, 0xF},              // FFMT[1]: 4 bits
      {0x0204, 0xAB, 0xAB},             // MTA[1] through its alias
      {0x10004, 0xCAFE, 0xCAFE},        // packet buffer
      {0x5404 + 8, 0xFFFFFFFF, 0x8003FFFF},   // RAH[1]
      {0x7777 & ~3u, 0x1, 0},           // no register
   };
   for (const Case &c : cases) {
      SetReg(c.offset, c.written);
      EXPECT_EQ(Reg(c.offset), c.readBack) << std::hex << c.offset;
   }
   EXPECT_EQ(Reg(0x5204), 0xABu);   // MTA[1] at its own offset
   EXPECT_EQ(f0_->ffmtPrev[1], 0u);
   SetReg(0x9008, 0x3);
   EXPECT_EQ(f0_->ffmtPrev[1], 0xFu);
}

TEST_F(GbeRegsTest, CtrlMaskAndReset)
{
   Start();
   SetReg(GBE_CTRL, 0x00000040 | 0x00000004);   // SLU; bit 2 is not kept
   EXPECT_EQ(Reg(GBE_CTRL) & 0x44, 0x40u);
   SetReg(GBE_RCTL, 0x02);
   SetReg(GBE_CTRL, Reg(GBE_CTRL) | 0x04000000);   // RST
   EXPECT_EQ(Reg(GBE_CTRL) & 0x04000000, 0u);
   EXPECT_EQ(Reg(GBE_RCTL), 0u);
   EXPECT_EQ(Reg(GBE_PBA), 0x00100030u);
   EXPECT_EQ(Reg(GBE_EECD), 0x00000310u);
}

TEST_F(GbeRegsTest, InterruptCauseAndMaskRegisters)
{
   Start();
   SetReg(GBE_ICS, 0x84);
   EXPECT_EQ(Reg(GBE_ICR), 0x84u);
   EXPECT_EQ(Reg(GBE_ICR), 0u);   // read to clear
   SetReg(GBE_ICS, 0x85);
   SetReg(GBE_ICR, 0x04);         // write to clear
   EXPECT_EQ(f0_->shared->icr, 0x81u);
   SetReg(GBE_IMS, 0x81);
   EXPECT_EQ(Reg(GBE_IMS), 0x81u);
   SetReg(GBE_IMC, 0x01);
   EXPECT_EQ(Reg(GBE_IMS), 0x80u);
   EXPECT_EQ(Reg(GBE_IMC), 0u);
}

TEST_F(GbeRegsTest, StatisticsClearOnReadAndTheHalvesOfGorc)
{
   Start();
   GbeReg(f0_, GBE_GPRC) = 7;
   GbeReg(f0_, GBE_GORCL) = 0x1000;
   GbeReg(f0_, GBE_GORCH) = 0x2;
   EXPECT_EQ(Reg(GBE_GPRC), 7u);
   EXPECT_EQ(Reg(GBE_GPRC), 0u);
   EXPECT_EQ(Reg(GBE_GORCL), 0x1000u);
   EXPECT_EQ(Reg(GBE_GORCL), 0x1000u);   // the low half clears nothing
   EXPECT_EQ(Reg(GBE_GORCH), 0x2u);
   EXPECT_EQ(Reg(GBE_GORCL), 0u);        // the high half cleared both
   GbeReg(f0_, GBE_GOTCL) = 5;
   SetReg(GBE_GOTCH, 0);
   EXPECT_EQ(Reg(GBE_GOTCL), 0u);
   SetReg(GBE_GPRC, 9);                  // writes are ignored
   EXPECT_EQ(Reg(GBE_GPRC), 0u);
}

TEST_F(GbeRegsTest, OddAccessesReadOnesAndWritesAreDropped)
{
   Start();
   SetReg(GBE_FCAL, 0x11223344);
   struct Case {
      uint32_t offset;
      uint16_t size;
   } cases[] = {{GBE_FCAL + 1, 4}, {GBE_FCAL, 2}, {GBE_FCAL, 1}, {GBE_FCAL, 8}};
   for (const Case &c : cases) {
      std::vector<uint8_t> d = Access(f0_, GBE_MSG_REG_ACCESS, c.offset, c.size, GBE_DIR_READ);
      for (uint16_t i = 0; i < c.size; i++) {
         EXPECT_EQ(d[i], 0xFF) << c.offset << "/" << c.size;
      }
      Access(f0_, GBE_MSG_REG_ACCESS, c.offset, c.size, GBE_DIR_WRITE, 0);
   }
   EXPECT_EQ(Reg(GBE_FCAL), 0x11223344u);
   /* A size beyond the body's 8 data bytes is refused and consumed. */
   std::vector<uint8_t> d = Access(f0_, GBE_MSG_REG_ACCESS, GBE_FCAL, 200, GBE_DIR_READ);
   EXPECT_EQ(d, std::vector<uint8_t>(8, 0));
}

TEST_F(GbeRegsTest, TheEepromThroughEerdAndItsBitInterface)
{
   Start();
   SetReg(GBE_EERD, 0x0001);   // START, address 0
   uint32_t eerd = Reg(GBE_EERD);
   EXPECT_EQ(eerd >> 16, 0x5002u);   // the first two MAC bytes, low byte first
   EXPECT_EQ(eerd & 0x10, 0x10u);
   EXPECT_EQ(eerd & 1, 0u);
   uint16_t sum = 0;
   std::vector<uint16_t> words;
   for (uint32_t a = 0; a < 64; a++) {
      SetReg(GBE_EERD, a << 8 | 1);
      words.push_back((uint16_t)(Reg(GBE_EERD) >> 16));
      sum = (uint16_t)(sum + words.back());
   }
   EXPECT_EQ(sum, 0xBABA);
   EXPECT_EQ(words[1], 0x0a51);
   EXPECT_EQ(words[2], 0x0c0b);

   /* The same words bit by bit: request, then opcode 110b, 6 address bits, 16 data bits. */
   SetReg(GBE_EECD, 0x40);
   ASSERT_NE(Reg(GBE_EECD) & 0x80, 0u);   // granted
   auto clock = [&](uint32_t di) {
      SetReg(GBE_EECD, 0x40 | 0x02 | di << 2);          // CS, SK low
      SetReg(GBE_EECD, 0x40 | 0x02 | 0x01 | di << 2);   // SK rising
      return (Reg(GBE_EECD) >> 3) & 1;
   };
   for (uint32_t address : {0u, 2u, 0x3Fu}) {
      SetReg(GBE_EECD, 0x40);   // CS low: a new command
      uint32_t command = 0x6u << 6 | address;   // 1 1 0 a5..a0
      for (int b = 8; b >= 0; b--) {
         clock((command >> b) & 1);
      }
      uint32_t value = 0;
      for (int b = 0; b < 16; b++) {
         value = value << 1 | clock(0);
      }
      EXPECT_EQ(value, words[address]) << address;
   }
   SetReg(GBE_EECD, 0x00);   // release
   EXPECT_EQ(Reg(GBE_EECD) & 0xC0, 0u);
}

TEST_F(GbeRegsTest, TheSecondFunctionsAddressDiffersInBit8)
{
   Start("ethernet0.gbe.dual = \"TRUE\"\n");
   GbeFunction *f1 = &dev_->functions[1];
   uint32_t rah0 = Reg(GBE_RAL + 4), rah1 = Reg(GBE_RAL + 4, f1);
   EXPECT_EQ(rah0 ^ rah1, 0x100u);
   EXPECT_EQ(Reg(GBE_RAL), Reg(GBE_RAL, f1));
   EXPECT_EQ(Reg(GBE_RAL), 0x0a515002u);
   EXPECT_EQ((Reg(GBE_STATUS, f1) >> 2) & 3, 1u);
}

TEST_F(GbeRegsTest, ThePhyTable)
{
   Start();
   EXPECT_EQ(Phy(2), 0x0141);
   EXPECT_EQ(Phy(3), 0x0C23);
   EXPECT_EQ(Phy(2, 0), 0);
   EXPECT_EQ(Phy(2, 2), 0);
   EXPECT_EQ(Phy(12), 0);   // logged, 0
   EXPECT_NE(LogText().find("PHY register 12 is not supported"), std::string::npos);
   /* Reset through register 0 bit 15. */
   SetPhy(7, 0x1234);
   SetPhy(0, 0x9140);
   EXPECT_EQ(Phy(0) & 0x8000, 0);
   EXPECT_EQ(Phy(6), 0);   // the resolve after the reset: no link
   EXPECT_EQ(Phy(7), 0x2001);
   EXPECT_EQ(Phy(15), 0x3000);
   /* Disconnected: no link, no partner. */
   EXPECT_EQ(Phy(1) & 0x0004, 0);
   EXPECT_EQ(Phy(5), 0);
   SetPhy(4, 0xFFFF);
   EXPECT_EQ(Phy(4), (uint16_t)((0x01E1 & 0x421F) | (0xFFFF & ~0x421F)));
}

TEST_F(GbeRegsTest, TheLinkIsLatchedAndResolved)
{
   Start();
   EXPECT_EQ(Phy(1) & 0x0004, 0);
   ASSERT_EQ(Connect(true), 200);
   EXPECT_NE(f0_->shared->icr & GBE_ICR_LSC, 0u);
   SetReg(GBE_CTRL, Reg(GBE_CTRL) | 0x40);   // SLU
   EXPECT_EQ(Reg(GBE_STATUS) & 2, 2u);
   EXPECT_EQ(Phy(1) & 0x0004, 0);      // the old state first
   EXPECT_EQ(Phy(1) & 0x0004, 0x0004); // then the new one
   EXPECT_EQ(Phy(17) >> 13, 0x5);      // 1000 Mb/s, full duplex
   /* 10BASE-T full only, no 1000BASE-T. */
   SetPhy(9, 0);
   SetPhy(4, 0x0041);
   SetPhy(0, 0x1340);   // restart
   EXPECT_EQ(Phy(17) >> 13, 0x1);
   /* Nothing advertised: 1000 full. */
   SetPhy(4, 0x0001);
   SetPhy(0, 0x1340);
   EXPECT_EQ(Phy(17) >> 13, 0x5);
   /* The back end's link goes down: LSC, and the PHY follows. */
   SetReg(GBE_ICR, 0xFFFFFFFF);
   loop_->SetLink(&f0_->net->adapter, false);
   EXPECT_NE(f0_->shared->icr & GBE_ICR_LSC, 0u);
   EXPECT_EQ(Reg(GBE_STATUS) & 2, 0u);
   EXPECT_EQ(Phy(5), 0);
}

TEST_F(GbeRegsTest, ARefusedConnectAnswers202WithTheLinkDown)
{
   Start("", false);
   EXPECT_EQ(Connect(true), 202);
   EXPECT_FALSE(f0_->connected);
   SetReg(GBE_CTRL, Reg(GBE_CTRL) | 0x40);
   EXPECT_EQ(Reg(GBE_STATUS) & 2, 0u);
   EXPECT_EQ(Phy(1) & 0x0004, 0);
   EXPECT_EQ(Phy(1) & 0x0004, 0);
}

}  // namespace

namespace {

TEST_F(GbeRegsTest, ANegativeGlobalSettingStopsThePowerOnNamingIt)
{
   LoadSettings("memsize = \"16\"\nethernet0.present = \"TRUE\"\n"
                "ethernet0.virtualDev = \"" GBE_VIRTUAL_DEV "\"\n"
                "ethernet0.address = \"02:50:51:0a:0b:0c\"\ngbe.txFactor = \"-1\"\n");
   GuestMem_Reset();
   ASSERT_TRUE(GuestMem_Init());
   EXPECT_FALSE(CreatePciBus());
   EXPECT_EQ(Gbe_FindUnit(0), nullptr);
   EXPECT_NE(LogText().find("\"gbe.txFactor\" may not be negative"), std::string::npos);
}

}  // namespace
