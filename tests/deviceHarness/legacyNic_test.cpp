/*
 * legacyNic_test.cpp --
 *
 *    The legacy Ethernet adapter through the harness: the guest drives the
 *    I/O window (the address PROM, RAP, RESET, BDP and the personality
 *    port) and RDP through a small stand-in for the monitor, which serves
 *    CSR0 from the shared record and forwards the rest as messages, as the
 *    monitor does. Frames go to and come from the loopback back end.
 */
#include "legacyNicFixture.h"

namespace {

// Checks the adapter's guest-visible behaviour one area at a time: registers and ports, the
// personality switch, initialisation blocks, transmit and receive rings, LEDs, filter flags and
// the checkpoint. A test writes registers or descriptors, lets a CSR0 write, an injected frame or
// a message make the device act, and then compares registers, guest memory, the shared record or
// the back end's port. Two parameterised tests run tables of CSR and BCR exchanges, with a newly
// built unit for each row. The frame tests call StartController() first, as it initialises the
// rings, starts the controller and connects the unit.
TEST_F(LegacyNicTest, AfterCreationRapResetAndAddressProm)
{
   EXPECT_EQ(In(Rap(), 2), 0u);
   SetCsr(0, CSR0_INIT);        // IDON would not matter: RESET stops everything
   EXPECT_EQ(In(Reset(), 2), 0u);
   EXPECT_EQ(Csr0(), 0x0004u);
   uint8_t prom[16];
   for (int i = 0; i < 16; i++) {
      prom[i] = (uint8_t)In((uint16_t)(kBase + i), 1);
   }
   EXPECT_EQ(0, memcmp(prom, kMac, 6));
   EXPECT_EQ(prom[9], 0x11);
   // The stored checksum also covers bytes 14 and 15, both 0x57, which make up the starting 0xAE.
   // The loop adds bytes 0 to 10; the low byte of the sum sits in byte 12 and the high byte in
   // byte 13.
   uint32_t sum = 0xAE;
   for (int i = 0; i <= 10; i++) {
      sum += prom[i];
   }
   EXPECT_EQ(prom[12] | prom[13] << 8, sum & 0xFFFF);
   EXPECT_EQ(prom[14], 0x57);
   EXPECT_EQ(prom[15], 0x57);
   EXPECT_EQ(In(kBase + 12, 2), sum & 0xFFFF);
   EXPECT_EQ(In(kBase + 14, 4), 0xFFFFFFFFu) << "an access past the PROM reads all ones";

   Out(kBase + 0, 1, 0x77);
   EXPECT_EQ(In(kBase + 0, 1), kMac[0]) << "BCR2 bit 8 is clear";
   SetBcr(2, 0x0100);
   Out(kBase + 0, 1, 0x77);
   EXPECT_EQ(In(kBase + 0, 1), 0x77u);
   Out(Rap(), 2, 0);
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x80), 255u);
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x8C), 1u);
   EXPECT_EQ(MonitorRead<uint16_t>(SharedOffset() + 0x12), 0x200 | 2 | 0x800);
}

// One double-word write of 0 to RDP moves RAP from 0xC012 to 0xC014, RESET from 0xC014 to 0xC018
// and BDP from 0xC016 to 0xC01C. RDP itself stays at 0xC010 with the same monitor handler. The old
// RAP port must be released, or the guest would still reach a register there.
TEST_F(LegacyNicTest, DoubleWordAccessMovesThePorts)
{
   EXPECT_EQ(IOPort_Describe(kBase + 0x12).kind, IOPORT_KIND_SHARED);
   RdpAccess(4, IOPORT_DIR_WRITE, 0);
   EXPECT_EQ(d_->s->ioWidth, 4);
   EXPECT_EQ(IOPort_Describe(kBase + 0x14).kind, IOPORT_KIND_SHARED);
   EXPECT_EQ(IOPort_Describe(kBase + 0x12).kind, IOPORT_KIND_NONE);
   EXPECT_EQ(IOPort_Describe(kBase + 0x18).kind, IOPORT_KIND_PLAIN);
   EXPECT_EQ(IOPort_Describe(kBase + 0x1C).kind, IOPORT_KIND_PLAIN);
   EXPECT_EQ(IOPort_Describe(kBase + 0x10).kind, IOPORT_KIND_MONITOR);
   EXPECT_EQ(IOPort_Describe(kBase + 0x10).monitorHandler, kRdpHandler);
   EXPECT_EQ(MonitorRead<uint16_t>(SharedOffset() + 0x12), 0x200 | 4 | 0x800);
   Out(kBase + 0x14, 4, 88);
   EXPECT_EQ(In(kBase + 0x1C, 4), 0u) << "BCR88 does not exist";
   EXPECT_EQ(In(kBase + 0x18, 4), 0u) << "a RESET read returns 0";
}

// The addresses travel both ways through 16-bit registers, lower byte first. CSR12 of 0x2202 gives
// MAC bytes 0x02 and 0x22; writing 0x99 to MAC byte 1 makes CSR12 read 0x9902 on return. CSR8 of
// 0x1234 becomes multicast byte 0x34, and a second byte of 0x56 comes back as 0x5634.
TEST_F(LegacyNicTest, PersonalitySwitchMovesThePortsAndCarriesTheAddresses)
{
   EXPECT_EQ(In(kBase + 0x20, 2), (uint32_t)PCNET_CODE_LEGACY);
   SetCsr(12, 0x2202);
   SetCsr(8, 0x1234);
   Out(kBase + 0x20, 2, PCNET_CODE_PARAVIRTUAL);
   EXPECT_EQ(In(kBase + 0x20, 4), (uint32_t)PCNET_CODE_PARAVIRTUAL);
   EXPECT_EQ(In(kBase + 0x00, 1), 0xFFu) << "no address PROM in the paravirtual personality";
   EXPECT_EQ(In(kBase + 0x24 + 0x18, 4), 0xBABE864Fu);
   EXPECT_EQ(In(kBase + 0x24 + 0x10, 1), 0x02u) << "PADR carried into the current MAC";
   EXPECT_EQ(d_->pv.multicast[0], 0x34);
   ASSERT_FALSE(Sent().empty());
   EXPECT_EQ(Sent().back().code, PVNIC_MSG_PORTS_ON);
   uint32_t base;
   memcpy(&base, Sent().back().body.data(), 4);
   EXPECT_EQ(base, kBase + 0x24u);

   Out(kBase + 0x24 + 0x11, 1, 0x99);
   d_->pv.multicast[1] = 0x56;
   Out(kBase + 0x20, 4, PCNET_CODE_LEGACY);
   EXPECT_EQ(In(kBase + 0x24 + 0x18, 4), 0xFFFFFFFFu);
   EXPECT_EQ(In(kBase + 0x00, 1), kMac[0]);
   EXPECT_EQ(Csr(12), 0x9902u) << "the paravirtual MAC comes back as PADR";
   EXPECT_EQ(Csr(8), 0x5634u);
   EXPECT_EQ(Sent().back().code, PVNIC_MSG_PORTS_OFF);
}

// Creates the unit with the personality port on and one refusing setting, so that a refusal comes
// from the setting and not from a missing port.
class LegacyNicRefusalTest : public LegacyNicTest,
                             public ::testing::WithParamInterface<const char *> {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start(std::string("ethernet0.personalityPort = \"TRUE\"\n") + GetParam());
   }
};

TEST_P(LegacyNicRefusalTest, ASettingRefusesTheParavirtualPersonality)
{
   Out(kBase + 0x20, 2, PCNET_CODE_PARAVIRTUAL);
   EXPECT_EQ(In(kBase + 0x20, 2), (uint32_t)PCNET_CODE_LEGACY);
   EXPECT_EQ(In(kBase + 0x00, 1), kMac[0]);
   EXPECT_NE(LogText().find("not allowed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Settings, LegacyNicRefusalTest,
                         ::testing::Values("legacyNic.noParavirtual = \"TRUE\"\n",
                                           "ethernet0.noParavirtual = \"TRUE\"\n"));

class LegacyNicPlainTest : public LegacyNicTest {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start("");
   }
};

TEST_F(LegacyNicPlainTest, WithoutTheSettingThereIsNoPersonalityPort)
{
   EXPECT_EQ(IOPort_Describe(kBase + 0x20).kind, IOPORT_KIND_NONE);
   EXPECT_EQ(In(kBase + 0x20, 2), 0xFFFFu);
}

struct CsrCase {
   const char *what;
   bool dword;                  // switch to double-word I/O first
   bool running;                // initialise and start first
   std::vector<std::pair<uint32_t, uint32_t>> writes;   // (csr, value)
   uint32_t csr;
   uint32_t size;               // of the read; 0: the I/O width
   uint32_t expect;
};

class LegacyNicCsrTest : public LegacyNicTest, public ::testing::WithParamInterface<CsrCase> {};

TEST_P(LegacyNicCsrTest, Exchange)
{
   const CsrCase &c = GetParam();
   if (c.dword) {
      RdpAccess(4, IOPORT_DIR_WRITE, 0);
   }
   if (c.running) {
      SetCsr(1, 0x1000);
      // Lengths of 0 are log2 values, so either ring has one descriptor. The block also supplies
      // what the running cases read back: CSR12 is 0x0002 from its address and CSR24 is 0x2000.
      InitBlock32(0x1000, 0, 0, 0x2000, 0x3000);
      SetCsr(58, 2);
      SetCsr(0, CSR0_INIT);
      SetCsr(0, CSR0_STRT);
      ASSERT_EQ(Csr0() & CSR0_STOP, 0u);
   }
   for (auto &w : c.writes) {
      SetCsr(w.first, w.second);
   }
   EXPECT_EQ(Csr(c.csr, c.size), c.expect) << c.what;
}

// Writes of ones show the masks: CSR3 keeps 0x5F7C of 0xFFFF, CSR1 keeps 0xFFFC. In CSR4 a written
// 1 clears TXSTRT while the bits set at power-on take the written value, so 0x0008 turns 0x0115
// into 0. In double-word I/O a read of CSR88 has CSR89 in its upper half, 0x02621003; in word I/O
// a double-word read gives all ones. Cases are named by index because gtest names allow no spaces,
// so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
   Table, LegacyNicCsrTest,
   ::testing::Values(
      CsrCase{"double-word read in word I/O", false, false, {}, 88, 4, 0xFFFFFFFFu},
      CsrCase{"CSR88 in one double-word access", true, false, {}, 88, 0, 0x02621003u},
      CsrCase{"CSR88 in word I/O", false, false, {}, 88, 0, 0x1003u},
      CsrCase{"CSR89", false, false, {}, 89, 0, 0x0262u},
      CsrCase{"CSR4 TXSTRT cleared by a one, 0x1D15 taken", false, false, {{4, 0x0008}}, 4, 0,
              0x0000u},
      CsrCase{"CSR4 write of 0 keeps TXSTRT", false, false, {{4, 0x0008}, {4, 0}}, 4, 0, 0x0000u},
      CsrCase{"CSR4 power-on value", false, false, {}, 4, 0, 0x0115u},
      CsrCase{"CSR3 bits outside 0x5F7C dropped", false, false, {{3, 0xFFFF}}, 3, 0, 0x5F7Cu},
      CsrCase{"CSR12 while stopped", false, false, {{12, 0xBEEF}}, 12, 0, 0xBEEFu},
      CsrCase{"CSR12 while running ignored", false, true, {{12, 0xBEEF}}, 12, 0, 0x0002u},
      CsrCase{"CSR58 with 4 gives style 0", false, false, {{58, 4}}, 58, 0, 0x0200u},
      CsrCase{"CSR58 with 2", false, false, {{58, 2}}, 58, 0, 0x0302u},
      CsrCase{"CSR58 with 3", false, false, {{58, 3}}, 58, 0, 0x0303u},
      CsrCase{"CSR58 with 1 taken as style 0", false, false, {{58, 1}}, 58, 0, 0x0200u},
      CsrCase{"CSR20 with 2 acts as CSR58", false, false, {{20, 2}}, 58, 0, 0x0302u},
      CsrCase{"CSR76 while running reads 0xFFFF", false, true, {}, 76, 0, 0xFFFFu},
      CsrCase{"CSR76 write while running dropped", false, true, {{76, 7}}, 76, 0, 0xFFFFu},
      CsrCase{"CSR76 while stopped", false, false, {{76, 7}}, 76, 0, 7u},
      CsrCase{"CSR76 of 0 stored as 1", false, false, {{76, 0}}, 76, 0, 1u},
      CsrCase{"CSR82 while running kept", false, true, {{82, 5}}, 82, 0, 0u},
      CsrCase{"CSR124 while stopped", false, false, {{124, 5}}, 124, 0, 5u},
      CsrCase{"CSR124 while running kept", false, true, {{124, 5}}, 124, 0, 0u},
      CsrCase{"CSR24 while running kept", false, true, {{24, 0x4000}}, 24, 0, 0x2000u},
      CsrCase{"CSR24/25 keep bits 23:0", false, false, {{24, 0x4000}, {25, 0x1234}}, 25, 0,
              0x0034u},
      CsrCase{"CSR1 low bits cleared", false, false, {{1, 0xFFFF}}, 1, 0, 0xFFFCu},
      CsrCase{"CSR1 written while running", false, true, {{1, 0x0100}}, 1, 0, 0x0100u},
      CsrCase{"CSR80 power-on", false, false, {}, 80, 0, 0x1410u},
      CsrCase{"CSR255", false, false, {}, 255, 0, 0xFFFFu},
      CsrCase{"an unknown CSR", false, false, {}, 200, 0, 0xFFFFu}),
   [](const ::testing::TestParamInfo<CsrCase> &info) { return "Case" + std::to_string(info.index); });

struct BcrCase {
   const char *what;
   bool dword;
   bool running;
   uint32_t bcr;
   // Signed and 64 bits wide, so that -1 stays apart from the whole range of 32-bit register
   // values.
   int64_t write;               // -1: none
   uint32_t expect;
};

class LegacyNicBcrTest : public LegacyNicTest, public ::testing::WithParamInterface<BcrCase> {};

TEST_P(LegacyNicBcrTest, Exchange)
{
   const BcrCase &c = GetParam();
   if (c.dword) {
      RdpAccess(4, IOPORT_DIR_WRITE, 0);
   }
   if (c.running) {
      SetCsr(1, 0x1000);
      InitBlock32(0x1000, 0, 0, 0x2000, 0x3000);
      SetCsr(0, CSR0_INIT);
      SetCsr(0, CSR0_STRT);
   }
   if (c.write >= 0) {
      SetBcr(c.bcr, (uint32_t)c.write);
   }
   EXPECT_EQ(Bcr(c.bcr), c.expect) << c.what;
}

// BCR18 shows the I/O width in bit 7, 0x9001 against 0x9081, and keeps its value when written
// while the controller runs. BCR19 gives 0x1F for 0x3F, but 0 for 0x5F, where bit 6 is set. BCR20
// selects the software style as CSR58 does, so 3 reads as 0x0303 in both.
INSTANTIATE_TEST_SUITE_P(
   Table, LegacyNicBcrTest,
   ::testing::Values(BcrCase{"BCR0", false, false, 0, -1, 5},
                     BcrCase{"BCR2 mask", false, false, 2, 0xFFFF, 0x41BF},
                     BcrCase{"BCR18 in word I/O", false, false, 18, -1, 0x9001},
                     BcrCase{"BCR18 in double-word I/O", true, false, 18, -1, 0x9081},
                     BcrCase{"BCR18 written while stopped", false, false, 18, 0xFFFF, 0xF367},
                     BcrCase{"BCR18 refused while running", false, true, 18, 0xFFFF, 0x9001},
                     BcrCase{"BCR19 with bit 6", false, false, 19, 0x5F, 0},
                     BcrCase{"BCR19", false, false, 19, 0x3F, 0x1F},
                     BcrCase{"BCR16", false, false, 16, 0xFFFF, 0xFFE0},
                     BcrCase{"BCR20 software style", false, false, 20, 3, 0x0303},
                     BcrCase{"BCR22 split bytes", false, false, 22, 0xABCD, 0xABCD},
                     BcrCase{"BCR9 masked", false, false, 9, 0xFF, 7},
                     BcrCase{"an unknown BCR", false, false, 30, 0x1234, 0}),
   [](const ::testing::TestParamInfo<BcrCase> &info) { return "Case" + std::to_string(info.index); });

// Bit 15 of an LED register is the lamp's state and follows the present link and duplex mode
// without a new write: BCR4 set to 0x0040 reads 0x8040 once BCR9 bit 0 is cleared, and 0x0040
// again when it is set. With the link down the lamp in BCR5 goes out, although full duplex is
// still selected.
TEST_F(LegacyNicTest, LedsFollowTheLinkAndFullDuplex)
{
   ASSERT_EQ(Device_Connect(&d_->desc, true), DEVICE_CONNECT_OK);
   SetBcr(4, 0x0040);           // on with half duplex (BCR9 bit 0 is set: full duplex)
   EXPECT_EQ(Bcr(4), 0x0040u);
   SetBcr(9, 0);
   EXPECT_EQ(Bcr(4), 0x8040u);
   SetBcr(5, 0x0100);
   EXPECT_EQ(Bcr(5), 0x0100u);
   SetBcr(9, 1);
   EXPECT_EQ(Bcr(5), 0x8100u);
   EXPECT_EQ(Bcr(4), 0x0040u);
   loop_->SetLink(Adapter(), false);
   EXPECT_EQ(Bcr(5), 0x0100u);
}

// The block asks for log2 lengths 12 and 3. The first is clamped to 9, so the block's first word
// changes from 0x30C08000 to 0x30908000 in guest memory, and the rings get 512 and 8 descriptors.
TEST_F(LegacyNicTest, InitialisationBlockOf32BitsClampsTheRingLength)
{
   ASSERT_EQ(Device_Connect(&d_->desc, true), DEVICE_CONNECT_OK);
   SetCsr(58, 2);
   SetCsr(1, 0x1000);
   InitBlock32(0x1000, 12, 3, 0x2000, 0x3000, 0x8000);
   SetCsr(0, CSR0_INIT);
   EXPECT_NE(Csr0() & CSR0_IDON, 0u);
   EXPECT_EQ(Csr0() & CSR0_STOP, 0u);
   uint32_t w0 = Word(0x1000);
   EXPECT_EQ((w0 >> 20) & 0xF, 9u) << "the guest's copy is rewritten";
   EXPECT_EQ(w0 >> 28, 3u);
   // CSR76 reads 0xFFFF while the controller runs, so it is stopped before the ring lengths are
   // checked.
   SetCsr(0, CSR0_STOP);
   EXPECT_EQ(Csr(76), 512u);
   EXPECT_EQ(Csr(77), 8u);
   EXPECT_EQ(Csr(24), 0x2000u);
   EXPECT_EQ(Csr(30), 0x3000u);
   EXPECT_EQ(Csr(15), 0x8000u);
   EXPECT_EQ(Csr(12), 0x0002u);
   EXPECT_EQ(Port()->mac[3], 0xAA);
   EXPECT_EQ(Multicast0(), 0x11);
   EXPECT_EQ(d_->s->rxNext, 0x2010u);
}

TEST_F(LegacyNicTest, InitialisationBlockOf16Bits)
{
   uint8_t b[24] = {};
   uint16_t mode = 0x0003;
   memcpy(b, &mode, 2);
   const uint8_t mac[6] = {2, 1, 2, 3, 4, 5};
   memcpy(b + 2, mac, 6);
   // The top three bits hold the log2 length and the low 24 the address: 2 << 29 makes the receive
   // word 0x40402000, that is four descriptors at 0x402000, which CSR25 and CSR24 split into
   // 0x0040 and 0x2000.
   uint32_t rx = 0x00402000u | 2u << 29, tx = 0x00403000u | 4u << 29;
   memcpy(b + 16, &rx, 4);
   memcpy(b + 20, &tx, 4);
   Guest(0x1800, b, sizeof b);
   SetCsr(1, 0x1800);
   SetCsr(0, CSR0_INIT);
   EXPECT_NE(Csr0() & CSR0_IDON, 0u);
   SetCsr(0, CSR0_STOP);
   EXPECT_EQ(Csr(76), 4u);
   EXPECT_EQ(Csr(77), 16u);
   EXPECT_EQ(Csr(24), 0x2000u);
   EXPECT_EQ(Csr(25), 0x0040u);
   EXPECT_EQ(Csr(15), 3u);
   EXPECT_EQ(Csr(13), 0x0302u);
   EXPECT_EQ(d_->s->rxNext, 0x402008u) << "8-byte descriptors in style 0";
}

// CSR2 and CSR1 join to 0x7FFFFFF0, which lies outside guest memory. INIT must then leave STOP set
// and IDON clear and log the failure, instead of loading rings from a block it could not read.
TEST_F(LegacyNicTest, InitialisationBlockOutsideGuestMemoryIsIgnored)
{
   SetCsr(1, 0xFFF0);
   SetCsr(2, 0x7FFF);
   SetCsr(0, CSR0_INIT);
   EXPECT_EQ(Csr0() & CSR0_IDON, 0u);
   EXPECT_NE(Csr0() & CSR0_STOP, 0u);
   EXPECT_NE(LogText().find("initialisation block"), std::string::npos);
}

// Two mode bits act independently on the back end's flags: 0x8000 adds 0x08, so 0x13 becomes 0x1B,
// and 0x4000 takes 0x12 away, leaving 0x01; together they give 0x09. Mode bit 0 turns the receiver
// off, so the flags are 0.
TEST_F(LegacyNicTest, FilterFlagsFollowCsr15)
{
   ASSERT_EQ(Device_Connect(&d_->desc, true), DEVICE_CONNECT_OK);
   struct {
      uint16_t mode;
      uint32_t flags;
   } cases[] = {{0x0000, 0x13}, {0x8000, 0x1B}, {0x4000, 0x01}, {0xC000, 0x09}, {0x0001, 0x00}};
   for (auto &c : cases) {
      SetCsr(0, CSR0_STOP);
      SetCsr(1, 0x1000);
      InitBlock32(0x1000, 0, 0, 0x2000, 0x3000, c.mode);
      SetCsr(58, 2);
      SetCsr(0, CSR0_INIT);
      SetCsr(0, CSR0_STRT);
      EXPECT_EQ(Port()->rxMode, c.flags) << "mode 0x" << std::hex << c.mode;
   }
   SetCsr(0, CSR0_STOP);
   EXPECT_EQ(Port()->rxMode, 0u) << "a stopped controller receives nothing";
}

TEST_F(LegacyNicTest, FramesOfSeveralDescriptorsAreSentByteForByte)
{
   StartController();
   std::vector<uint8_t> frame(150);
   for (size_t i = 0; i < frame.size(); i++) {
      frame[i] = (uint8_t)(i * 7 + 3);
   }
   Guest(0x5000, frame.data(), 100);
   Guest(0x6000, frame.data() + 100, 50);
   // The first descriptor has OWN and STP, the second OWN and ENP, so the 100 and 50 bytes form
   // one frame.
   TxDesc(0x3000, 0x5000, 100, 0x80 | 0x02);
   TxDesc(0x3010, 0x6000, 50, 0x80 | 0x01);
   // IENA is repeated because a CSR0 write replaces it; with TDMD alone the interrupt would be
   // disabled.
   SetCsr(0, CSR0_TDMD | CSR0_IENA);
   ASSERT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(Port()->sent[0], frame);
   EXPECT_EQ(Word(0x3004) >> 31, 0u) << "OWN cleared";
   EXPECT_EQ(Word(0x3014) >> 31, 0u);
   EXPECT_NE(Csr0() & CSR0_TINT, 0u);
   EXPECT_NE(Csr0() & CSR0_INTR, 0u);
   EXPECT_EQ(Irq_FunctionLevel(d_->pci), 1u);
   EXPECT_EQ(d_->s->txCurrent, 0x3020u);

   /* A chain whose end is not the controller's yet waits for the next demand. */
   TxDesc(0x3020, 0x5000, 20, 0x80 | 0x02);
   TxDesc(0x3030, 0x6000, 20, 0x02);
   SetCsr(0, CSR0_TDMD | CSR0_IENA);
   EXPECT_EQ(Port()->sent.size(), 1u);
   // The first descriptor must keep OWN: giving it back before the end of the chain is ready would
   // lose half the frame.
   EXPECT_EQ(Word(0x3024) >> 31, 1u);
   TxDesc(0x3030, 0x6000, 20, 0x80 | 0x01);
   SetCsr(0, CSR0_TDMD | CSR0_IENA);
   ASSERT_EQ(Port()->sent.size(), 2u);
   EXPECT_EQ(Port()->sent[1].size(), 40u);
   EXPECT_EQ(d_->s->txCurrent, 0x3000u) << "the ring of four wrapped";

   /* Masking TINT and IDON in CSR3 drops the line. */
   SetCsr(3, 0x0300);
   // IDON is still pending from StartController(), so masking TINT alone would leave the line
   // high.
   EXPECT_EQ(Irq_FunctionLevel(d_->pci), 0u);
}

TEST_F(LegacyNicTest, ReceivedFramesLandInGuestDescriptors)
{
   StartController();
   RxDesc(0x2000, 0x8000, 1536);
   RxDesc(0x2010, 0x9000, 1536);
   RxDesc(0x2020, 0xA000, 32);  // too small for any frame
   std::vector<uint8_t> a(100, 0xA5), b(70, 0x5A);
   Port()->rxQueue.push_back(a);
   // The injected frame goes behind the queued one, so a lands in the first descriptor and b in
   // the second.
   ASSERT_TRUE(loop_->Inject(Adapter(), b));
   EXPECT_EQ(Word(0x2004) >> 24, 0x03u) << "OWN clear, STP and ENP";
   EXPECT_EQ(Word(0x2008) & 0xFFF, 100u) << "MCNT";
   EXPECT_EQ(GuestBytes(0x8000, 100), a);
   EXPECT_EQ(Word(0x2018) & 0xFFF, 70u);
   EXPECT_EQ(GuestBytes(0x9000, 70), b);
   EXPECT_NE(Csr0() & CSR0_RINT, 0u);
   EXPECT_EQ(d_->s->rxCurrent, 0x2020u);

   ASSERT_TRUE(loop_->Inject(Adapter(), a));
   // 0x47 is ERR 0x40, BUFF 0x04, STP 0x02 and ENP 0x01. The descriptor is used up all the same,
   // so the ring moves on to 0x2030.
   EXPECT_EQ(Word(0x2024) >> 24, 0x47u) << "a frame that did not fit: ERR and BUFF";
   EXPECT_EQ(d_->s->rxCurrent, 0x2030u);

   /* No descriptor owned by the controller: the frame waits and is counted as missed. */
   ASSERT_TRUE(loop_->Inject(Adapter(), a));
   EXPECT_EQ(Port()->rxQueue.size(), 1u);
   EXPECT_EQ(d_->s->csr112, 1u);
   /* The monitor's receive work takes it once a descriptor is the controller's again. */
   RxDesc(0x2030, 0xB000, 1536);
   uint8_t body[PCNET_CHANNEL_BODY] = {};
   MonChannel_Deliver(d_->s->channel, PCNET_MSG_RECEIVE, body);
   EXPECT_EQ(Port()->rxQueue.size(), 0u);
   EXPECT_EQ(GuestBytes(0xB000, 100), a);
}

// In a ring of one descriptor the next one is the same, (0 + 1) % 1 = 0, so rxNext stays at
// 0x2000. The register write stores a length of 0 as 1, which keeps a zero divisor out of the
// pointer arithmetic.
TEST_F(LegacyNicTest, ARingLengthOfZeroDoesNotDivideByZero)
{
   SetCsr(58, 2);
   SetCsr(24, 0x2000);
   SetCsr(30, 0x3000);
   SetCsr(76, 0);
   SetCsr(77, 0);
   EXPECT_EQ(d_->s->rxLength, 1u);
   EXPECT_EQ(d_->s->rxNext, 0x2000u);
   SetCsr(15, 0);
   EXPECT_EQ(d_->s->txNext, 0x3000u);
   /* A restored length of 0 is taken as 1 too. */
   d_->s->txLength = 0;
   // The 0 was put straight into the record, past the register write, so the pointer update has to
   // cope with it by itself.
   Pcnet_UpdateRingPointers(d_, true, true);
   EXPECT_EQ(d_->s->txNext, 0x3000u);
}

TEST_F(LegacyNicTest, CheckpointRoundTripsByteForByte)
{
   StartController();
   SetBcr(17, 0x1234);
   SetCsr(4, 0x0004);
   std::string a = root_.path("a.chk"), b = root_.path("b.chk");
   auto save = [this](const std::string &p) {
      return SaveCheckpoint(p, "ethernet0",
                            [this](CheckpointCtx *c) { return Pcnet_Checkpoint(c, d_) == 1; });
   };
   ASSERT_TRUE(save(a));
   /* Change everything the checkpoint holds, then restore. */
   In(Reset(), 4);
   SetBcr(17, 0);
   d_->s->rxBase = 0;
   ASSERT_TRUE(RestoreCheckpoint(
      a, "ethernet0", [this](CheckpointCtx *c) { return Pcnet_Checkpoint(c, d_) == 1; }));
   EXPECT_EQ(d_->bcr17, 0x1234);
   EXPECT_EQ(d_->s->rxBase, 0x2000u);
   EXPECT_EQ(d_->s->ioWidth, 4);
   // Restoring the width is not enough; the ports must also be registered at the positions that
   // belong to it.
   EXPECT_EQ(IOPort_Describe(kBase + 0x14).kind, IOPORT_KIND_SHARED);
   ASSERT_TRUE(save(b));
   EXPECT_EQ(ReadFile(a), ReadFile(b));
}

}  // namespace
