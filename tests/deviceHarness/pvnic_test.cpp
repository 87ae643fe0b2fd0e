/*
 * pvnic_test.cpp --
 *
 *    The paravirtual personality of the legacy Ethernet adapter through
 *    its ports: the magic and status ports, the driver-data area's start
 *    and stop (and a start refused for a ring outside it), the MAC byte
 *    ports, the transmit ring (frames over several descriptors, a
 *    descriptor with too many entries, checksum and segmentation offload
 *    checked by an independent checksum routine), the receive rings and
 *    the interrupt with its disabled and pending bits.
 */
#include "legacyNicFixture.h"

#include "qor/devices/network/pvnic.h"

namespace {

constexpr uint32_t kDd = 0x20000;
constexpr uint32_t kDdLength = 0x1000;
constexpr uint32_t kRx1 = 0x100, kRx2 = 0x200, kTx = 0x400;

class PvnicTest : public LegacyNicTest {
protected:
   void SetUp() override
   {
      LegacyNicTest::SetUp();
      Out(kBase + 0x20, 2, PCNET_CODE_PARAVIRTUAL);
      ASSERT_EQ(d_->personality, PCNET_CODE_PARAVIRTUAL);
      ASSERT_EQ(Device_Connect(&d_->desc, true), DEVICE_CONNECT_OK);
   }
   static uint16_t Pv(uint32_t offset) { return (uint16_t)(kBase + 0x24 + offset); }
   void Put32(uint32_t address, uint32_t v) { Guest(address, &v, 4); }
   void Put16(uint32_t address, uint16_t v) { Guest(address, &v, 2); }
   uint16_t Get16(uint32_t address)
   {
      auto b = GuestBytes(address, 2);
      return (uint16_t)(b[0] | b[1] << 8);
   }
   void DriverData(uint32_t rx1Size = 4, uint32_t rx2Size = 2, uint32_t txSize = 8,
                   uint32_t txOffset = kTx)
   {
      std::vector<uint8_t> zero(kDdLength, 0);
      Guest(kDd, zero.data(), kDdLength);
      Put32(kDd + PVNIC_DD_RX1_SIZE, rx1Size);
      Put32(kDd + PVNIC_DD_RX2_SIZE, rx2Size);
      Put32(kDd + PVNIC_DD_TX_SIZE, txSize);
      Put32(kDd + PVNIC_DD_RX1_OFFSET, kRx1);
      Put32(kDd + PVNIC_DD_RX2_OFFSET, kRx2);
      Put32(kDd + PVNIC_DD_TX_OFFSET, txOffset);
   }
   void StartPv()
   {
      DriverData();
      Out(Pv(PVNIC_PORT_ADDRESS), 4, kDd);
      Out(Pv(PVNIC_PORT_LENGTH), 4, kDdLength);
      ASSERT_EQ(In(Pv(PVNIC_PORT_LENGTH), 4), (uint32_t)PVNIC_STATE_ENABLED);
   }
   struct Entry {
      uint32_t address, length;
   };
   void TxPv(uint32_t i, uint16_t flags, const std::vector<Entry> &entries,
             uint32_t segment = 0, uint16_t count = 0xFFFF)
   {
      uint8_t d[PVNIC_TX_DESC] = {};
      uint16_t owner = PVNIC_OWNER_DEVICE;
      uint16_t n = count != 0xFFFF ? count : (uint16_t)entries.size();
      memcpy(d, &flags, 2);
      memcpy(d + 2, &owner, 2);
      memcpy(d + 8, &segment, 4);
      memcpy(d + 0x0E, &n, 2);
      for (size_t k = 0; k < entries.size() && k < 6; k++) {
         memcpy(d + 0x10 + k * 8, &entries[k].address, 4);
         memcpy(d + 0x14 + k * 8, &entries[k].length, 4);
      }
      Guest(kDd + kTx + i * PVNIC_TX_DESC, d, sizeof d);
   }
   void RxPv(uint32_t ringOffset, uint32_t i, uint32_t buffer, uint16_t length)
   {
      uint8_t d[PVNIC_RX_DESC] = {};
      uint16_t owner = PVNIC_OWNER_DEVICE;
      memcpy(d, &buffer, 4);
      memcpy(d + 8, &length, 2);
      memcpy(d + 0x10, &owner, 2);
      Guest(kDd + ringOffset + i * PVNIC_RX_DESC, d, sizeof d);
   }
   void Kick() { Out(Pv(PVNIC_PORT_KICK), 4, 0); }
   uint32_t IrqFlags() const { return MonitorRead<uint32_t>(SharedArea_Offset(d_->pv.shared) + 0x14); }
};

TEST_F(PvnicTest, PortsAnswerByTheirSize)
{
   EXPECT_EQ(In(Pv(PVNIC_PORT_MAGIC1), 4), 0xBABE864Fu);
   EXPECT_EQ(In(Pv(PVNIC_PORT_MAGIC2), 4), 0xBABE864Fu);
   EXPECT_EQ(In(Pv(PVNIC_PORT_MAGIC1), 2), 0xFFFFu);
   EXPECT_EQ(In(Pv(PVNIC_PORT_ADDRESS), 4), 0xFFFFFFFFu);
   EXPECT_EQ(In(Pv(PVNIC_PORT_LENGTH), 4), 0u);
   EXPECT_EQ(In(Pv(PVNIC_PORT_KICK), 4), 0xFFFFFFFFu) << "not enabled";
   EXPECT_EQ(In(Pv(PVNIC_PORT_STATUS), 4), (uint32_t)PVNIC_STATE_LINK);
   EXPECT_EQ(In(Pv(PVNIC_PORT_PERMANENT_MAC + 5), 1), kMac[5]);
   EXPECT_EQ(In(Pv(PVNIC_PORT_MAC), 2), 0xFFFFu) << "byte ports";
   EXPECT_NE(IrqFlags() & PVNIC_IRQ_DISABLED, 0u) << "disabled at creation";
   EXPECT_EQ(MonitorRead<uint16_t>(SharedArea_Offset(d_->pv.shared) + 0x20), 0x1220);
}

TEST_F(PvnicTest, StartLengthAndAddressPorts)
{
   StartPv();
   EXPECT_EQ(Word(kDd + PVNIC_DD_TX_COALESCE), 1u);
   EXPECT_EQ(IrqFlags() & (PVNIC_IRQ_DISABLED | PVNIC_IRQ_PENDING), 0u);
   EXPECT_EQ(In(Pv(PVNIC_PORT_KICK), 4), 0u) << "enabled with link";
   EXPECT_EQ(Port()->rxMode & 3u, 3u);
   EXPECT_EQ(GuestMem_LiveMappings(), 1);

   Out(Pv(PVNIC_PORT_LENGTH), 4, 0x80);
   EXPECT_EQ(d_->pv.ddLength, kDdLength) << "a length write while enabled is ignored";

   Out(Pv(PVNIC_PORT_ADDRESS), 4, kDd + 0x100);
   EXPECT_EQ(In(Pv(PVNIC_PORT_LENGTH), 4), 0u) << "the address write stopped the adapter";
   EXPECT_NE(IrqFlags() & PVNIC_IRQ_DISABLED, 0u);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
   EXPECT_EQ(Port()->rxMode, 0u);
   EXPECT_EQ(d_->pv.ddAddress, kDd + 0x100);
}

TEST_F(PvnicTest, AStartWhoseRingLeavesTheAreaIsRefused)
{
   struct {
      const char *what;
      uint32_t rx1, rx2, tx, txOffset, address, length;
   } cases[] = {{"transmit ring past the end", 4, 2, 64, kTx, kDd, kDdLength},
                {"a ring of size 0", 0, 2, 8, kTx, kDd, kDdLength},
                {"a ring offset beyond", 4, 2, 8, 0x7FFFFFF0u, kDd, kDdLength},
                {"area outside guest memory", 4, 2, 8, kTx, 0x7FFF0000u, kDdLength},
                {"area shorter than the header", 4, 2, 8, kTx, kDd, 0x40}};
   for (auto &c : cases) {
      DriverData(c.rx1, c.rx2, c.tx, c.txOffset);
      Out(Pv(PVNIC_PORT_ADDRESS), 4, c.address);
      Out(Pv(PVNIC_PORT_LENGTH), 4, c.length);
      EXPECT_EQ(In(Pv(PVNIC_PORT_LENGTH), 4), 0u) << c.what;
      EXPECT_NE(IrqFlags() & PVNIC_IRQ_DISABLED, 0u) << c.what;
      EXPECT_EQ(GuestMem_LiveMappings(), 0) << c.what;
   }
}

TEST_F(PvnicTest, MacBytePortsReachTheBackEndAtOnce)
{
   Out(Pv(PVNIC_PORT_MAC + 2), 1, 0xEE);
   EXPECT_EQ(Port()->mac[2], 0xEE);
   EXPECT_EQ(In(Pv(PVNIC_PORT_MAC + 2), 1), 0xEEu);
   Out(Pv(PVNIC_PORT_PERMANENT_MAC + 2), 1, 0x11);
   EXPECT_EQ(In(Pv(PVNIC_PORT_PERMANENT_MAC + 2), 1), kMac[2]) << "read only";
}

TEST_F(PvnicTest, AFrameOverTwoDescriptorsIsSentOnceWithTheFirstDescriptorsFlags)
{
   StartPv();
   std::vector<uint8_t> frame(300);
   for (size_t i = 0; i < frame.size(); i++) {
      frame[i] = (uint8_t)(i * 13);
   }
   Guest(0x30000, frame.data(), 100);
   Guest(0x31000, frame.data() + 100, 120);
   Guest(0x32000, frame.data() + 220, 80);
   TxPv(0, 0x20, {{0x30000, 100}, {0x31000, 120}});
   TxPv(1, 0x04 | 0x08, {{0x32000, 80}});   // offload flags on a later descriptor count for nothing
   Kick();
   ASSERT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(Port()->sent[0], frame);
   EXPECT_EQ(Get16(kDd + kTx + 2), PVNIC_OWNER_DRIVER);
   EXPECT_EQ(Get16(kDd + kTx + PVNIC_TX_DESC + 2), PVNIC_OWNER_DRIVER);
   EXPECT_EQ(d_->pv.tx.next, 2u);
   EXPECT_EQ(Irq_FunctionLevel(d_->pci), 1u);
}

TEST_F(PvnicTest, ADescriptorWithSevenEntriesDropsItsFrame)
{
   StartPv();
   std::vector<uint8_t> bytes(64, 0x42);
   Guest(0x30000, bytes.data(), 64);
   TxPv(0, 0x20, {{0x30000, 10}});
   TxPv(1, 0, {{0x30000, 10}}, 0, 7);
   TxPv(2, 0, {{0x30000, 64}});
   Kick();
   ASSERT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(Port()->sent[0], bytes);
   for (uint32_t i = 0; i < 3; i++) {
      EXPECT_EQ(Get16(kDd + kTx + i * PVNIC_TX_DESC + 2), PVNIC_OWNER_DRIVER) << i;
   }
   EXPECT_NE(LogText().find("entries in a descriptor"), std::string::npos);

}

TEST_F(PvnicTest, AChainOfMoreThanSixtyFourEntriesIsDropped)
{
   DriverData(4, 2, 16);
   Out(Pv(PVNIC_PORT_ADDRESS), 4, kDd);
   Out(Pv(PVNIC_PORT_LENGTH), 4, kDdLength);
   std::vector<uint8_t> bytes(64, 0x42);
   Guest(0x30000, bytes.data(), 64);
   std::vector<Entry> six(6, Entry{0x30000, 1});
   for (uint32_t i = 0; i < 11; i++) {
      TxPv(i, i < 10 ? 0x20 : 0, six);   // 66 entries in one frame
   }
   TxPv(11, 0, {{0x30000, 64}});
   Kick();
   ASSERT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(Port()->sent[0], bytes);
   EXPECT_EQ(d_->pv.tx.next, 12u);
}

TEST_F(PvnicTest, ReceiveFillsBothRingsAndAResultOfZeroStillInterrupts)
{
   StartPv();
   RxPv(kRx1, 0, 0x40000, 1514);
   RxPv(kRx2, 0, 0x41000, 1514);
   std::vector<uint8_t> a(200, 0xA1), b(90, 0xB2), big(2000, 0xC3);
   Port()->rxQueue.push_back(a);
   ASSERT_TRUE(loop_->Inject(Adapter(), b));
   EXPECT_EQ(GuestBytes(0x40000, 200), a);
   EXPECT_EQ(Word(kDd + kRx1 + 0x0C), 196u) << "received length is the frame minus 4";
   EXPECT_EQ(Get16(kDd + kRx1 + 0x10), PVNIC_OWNER_DRIVER);
   EXPECT_EQ(GuestBytes(0x41000, 90), b) << "ring 2 when ring 1 has nothing ready";
   EXPECT_EQ(Irq_FunctionLevel(d_->pci), 1u);

   Irq_SetLevel(IRQ_NO_LINE, &d_->irq, 0);
   RxPv(kRx1, 1, 0x42000, 100);
   ASSERT_TRUE(loop_->Inject(Adapter(), big));
   EXPECT_EQ(Word(kDd + kRx1 + PVNIC_RX_DESC + 0x0C), 0u);
   EXPECT_EQ(Get16(kDd + kRx1 + PVNIC_RX_DESC + 0x10), PVNIC_OWNER_DRIVER);
   EXPECT_EQ(Irq_FunctionLevel(d_->pci), 1u) << "a result of 0 still interrupts";
}

TEST_F(PvnicTest, InterruptsDisabledSetThePendingBit)
{
   StartPv();
   d_->pv.shared->irqFlags |= PVNIC_IRQ_DISABLED;   // as the monitor does for the driver
   std::vector<uint8_t> bytes(64, 1);
   Guest(0x30000, bytes.data(), 64);
   TxPv(0, 0, {{0x30000, 64}});
   Kick();
   EXPECT_EQ(Port()->sent.size(), 1u);
   EXPECT_NE(IrqFlags() & PVNIC_IRQ_PENDING, 0u);
   EXPECT_EQ(Irq_FunctionLevel(d_->pci), 0u);
}

/* ---- offload, checked by a checksum routine of the test's own ---- */

uint16_t
Be(const std::vector<uint8_t> &f, size_t at)
{
   return (uint16_t)(f[at] << 8 | f[at + 1]);
}

uint32_t
OnesSum(const uint8_t *p, size_t n)
{
   uint32_t s = 0;
   for (size_t i = 0; i < n; i++) {
      s += (i % 2 == 0) ? (uint32_t)p[i] << 8 : p[i];
   }
   while (s > 0xFFFF) {
      s = (s & 0xFFFF) + (s >> 16);
   }
   return s;
}

/* Whether the IPv4 header and the TCP or UDP checksum of a frame are right. */
bool
ChecksumsValid(const std::vector<uint8_t> &f)
{
   const uint8_t *ip = f.data() + 14;
   size_t ihl = (ip[0] & 0xF) * 4u;
   if (OnesSum(ip, ihl) != 0xFFFF) {
      return false;
   }
   size_t total = Be(f, 16);
   size_t l4 = total - ihl;
   std::vector<uint8_t> pseudo(ip + 12, ip + 20);
   pseudo.push_back(0);
   pseudo.push_back(ip[9]);
   pseudo.push_back((uint8_t)(l4 >> 8));
   pseudo.push_back((uint8_t)l4);
   pseudo.insert(pseudo.end(), ip + ihl, ip + ihl + l4);
   if (pseudo.size() % 2 != 0) {
      pseudo.push_back(0);
   }
   return OnesSum(pseudo.data(), pseudo.size()) == 0xFFFF;
}

std::vector<uint8_t>
Ipv4Frame(uint8_t protocol, size_t payload)
{
   size_t l4h = protocol == 6 ? 20 : 8;
   std::vector<uint8_t> f(14 + 20 + l4h + payload, 0);
   f[12] = 0x08;
   f[14] = 0x45;
   size_t total = 20 + l4h + payload;
   f[16] = (uint8_t)(total >> 8);
   f[17] = (uint8_t)total;
   f[18] = 0x12;
   f[19] = 0x34;
   f[22] = 64;
   f[23] = protocol;
   const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
   memcpy(&f[26], addrs, 8);
   uint8_t *l4 = &f[34];
   l4[0] = 0x30;
   l4[1] = 0x39;
   l4[2] = 0x00;
   l4[3] = 0x50;
   if (protocol == 6) {
      l4[4] = 0x01;              // sequence 0x01000000
      l4[12] = 0x50;
      l4[13] = 0x18;             // PSH, ACK
      l4[14] = 0xFF;
   } else {
      l4[4] = (uint8_t)((8 + payload) >> 8);
      l4[5] = (uint8_t)(8 + payload);
   }
   for (size_t i = 0; i < payload; i++) {
      f[14 + 20 + l4h + i] = (uint8_t)(i * 31 + 7);
   }
   return f;
}

TEST_F(PvnicTest, ChecksumOffloadProducesValidChecksums)
{
   StartPv();
   for (uint8_t protocol : {uint8_t(6), uint8_t(17)}) {
      Port()->sent.clear();
      std::vector<uint8_t> f = Ipv4Frame(protocol, 333);
      ASSERT_FALSE(ChecksumsValid(f));
      Guest(0x50000, f.data(), 100);
      Guest(0x51000, f.data() + 100, (uint32_t)f.size() - 100);
      uint32_t i = d_->pv.tx.next;
      TxPv(i, 0x04, {{0x50000, 100}, {0x51000, (uint32_t)f.size() - 100}});
      Kick();
      ASSERT_EQ(Port()->sent.size(), 1u) << (int)protocol;
      EXPECT_TRUE(ChecksumsValid(Port()->sent[0])) << (int)protocol;
      EXPECT_EQ(Port()->sent[0].size(), f.size());
   }
}

TEST_F(PvnicTest, SegmentationOffloadCutsAtTheSegmentSize)
{
   StartPv();
   const size_t payload = 3500, mss = 1000;
   std::vector<uint8_t> f = Ipv4Frame(6, payload);
   Guest(0x50000, f.data(), (uint32_t)f.size());
   TxPv(0, 0x08, {{0x50000, (uint32_t)f.size()}}, mss);
   Kick();
   ASSERT_EQ(Port()->sent.size(), 4u);
   std::vector<uint8_t> joined;
   uint32_t seq = 0x01000000;
   for (size_t k = 0; k < Port()->sent.size(); k++) {
      const std::vector<uint8_t> &s = Port()->sent[k];
      EXPECT_TRUE(ChecksumsValid(s)) << k;
      size_t data = s.size() - 54;
      EXPECT_LE(data, mss) << k;
      uint32_t got = (uint32_t)Be(s, 38) << 16 | Be(s, 40);
      EXPECT_EQ(got, seq) << k;
      seq += (uint32_t)data;
      EXPECT_EQ((s[47] & 0x08) != 0, k == 3) << "PSH only on the last segment";
      joined.insert(joined.end(), s.begin() + 54, s.end());
   }
   EXPECT_EQ(joined, std::vector<uint8_t>(f.begin() + 54, f.end()));

   /* A frame that is not IPv4 TCP is refused: nothing is sent. */
   std::vector<uint8_t> arp(60, 0);
   arp[12] = 0x08;
   arp[13] = 0x06;
   Guest(0x50000, arp.data(), 60);
   TxPv(1, 0x08, {{0x50000, 60}}, mss);
   Kick();
   EXPECT_EQ(Port()->sent.size(), 4u);
}

}  // namespace
