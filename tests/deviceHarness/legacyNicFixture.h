/*
 * legacyNicFixture.h --
 *
 *    The fixture of the legacy Ethernet adapter's tests: a unit on the PCI
 *    bus at a fixed I/O base with the loopback back end, and a small
 *    stand-in for the monitor's side of the register data port (RDP): it
 *    serves CSR0 from the shared record, turns CSR0 writes into the
 *    message bits and forwards every other CSR access as a message, and a
 *    double-word write in word I/O switches the unit to double-word I/O
 *    first, as the monitor does.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "netLoopback.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/network/legacyNic.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/ethernet/netBackend.h"
#include "qor/state/checkpoint.h"

// Builds one adapter for a test and gives the test both views of it: the guest's, through I/O
// ports and guest memory, and the monitor's, through the shared record and channel messages. SetUp
// loads the settings, creates the loopback back end and the unit, and maps the I/O window, in that
// order. The register helpers select a number in RAP and then go to RDP or BDP, at port addresses
// worked out from the record's current I/O width. Descriptors and initialisation blocks must be in
// guest memory before the CSR0 write that makes the controller read them.
inline constexpr uint16_t kBase = 0xC000;
inline constexpr uint32_t kRdpHandler = 0x7E10;
inline constexpr uint8_t kMac[6] = {0x02, 0x50, 0x51, 0x01, 0x02, 0x03};

class LegacyNicTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start("ethernet0.personalityPort = \"TRUE\"\n");
   }
   void Start(const std::string &settings)
   {
      LoadSettings(settings + "ethernet0.address = \"02:50:51:01:02:03\"\n"
                              "ethernet.statsPeriod = \"0\"\n");
      SetUpRam(16);
      vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
      ASSERT_TRUE(vmdb_->ok());
      loop_ = std::make_unique<NetLoopback>();
      ASSERT_TRUE(CreatePciBus());
      // The handler goes into the shared control block before the unit exists and its window is
      // mapped, so that RDP is registered with kRdpHandler.
      uint32_t *handler = &Pcnet_Control()->dataHandler;
      *handler = kRdpHandler;
      ASSERT_TRUE(Pcnet_CreateUnit(0, 0, &d_));
      ASSERT_NE(d_, nullptr);
      // The key packs bus, device and function, with the function in the low three bits: 0x0110
      // gives bus 1, device 2.
      uint32_t key = PciFunc_Key(d_->pci);
      bus_ = key >> 8;
      dev_ = (key >> 3) & 31;
      // The base address is set first, then bit 0 of the PCI command register, which enables I/O
      // decoding; the other way round the window would open at whatever the base held.
      ConfigWrite(bus_, dev_, 0, 0x10, 4, kBase);
      ConfigWrite(bus_, dev_, 0, 0x04, 2, 1);
   }
   void TearDown() override
   {
      // Devices are unlinked while the back end they attach to still exists; the rest goes in the
      // reverse of the order in which Start() made it.
      Device_UnlinkAll();
      loop_.reset();
      vmdb_.reset();
      DeviceHarness::TearDown();
   }
   EthernetAdapter *Adapter() { return &d_->backend->adapter; }
   NetLoopback::Port *Port() { return loop_->PortOf(Adapter()); }
   uint8_t Multicast0() { return (uint8_t)Port()->multicast[0]; }

   uint16_t W() const { return d_->s->ioWidth; }
   // Word I/O puts RAP at 0xC012 and BDP at 0xC016, double-word I/O at 0xC014 and 0xC01C, so the
   // addresses are computed anew at each call.
   uint16_t Rap() const { return (uint16_t)(kBase + 0x10 + W()); }
   uint16_t Reset() const { return (uint16_t)(kBase + 0x10 + 2 * W()); }
   uint16_t Bdp() const { return (uint16_t)(kBase + 0x10 + 3 * W()); }
   uint32_t SharedOffset() const { return SharedArea_Offset(d_->s); }
   // Read without touching RAP, so the selected register stays as it was, unlike with Csr(0).
   uint32_t Csr0() const { return MonitorRead<uint32_t>(SharedOffset() + 0x06); }

   /* The monitor's side of RDP. */
   uint32_t RdpAccess(uint32_t size, uint32_t direction, uint32_t value)
   {
      uint16_t ch = d_->s->channel;
      // The switch is delivered ahead of the write; the access itself then still takes its normal
      // course below.
      if (size == 4 && d_->s->ioWidth == 2 && direction == IOPORT_DIR_WRITE) {
         uint8_t body[PCNET_CHANNEL_BODY] = {};
         MonChannel_Deliver(ch, PCNET_MSG_DWIO, body);
      }
      if ((d_->s->dataCtl & PCNET_DATACTL_CSR0) != 0) {
         if (direction == IOPORT_DIR_READ) {
            return d_->s->csr0 & IOPort_AllOnes(size) & 0xFFFF;
         }
         uint32_t bits = 0;
         bits |= (value & CSR0_INIT) ? PCNET_MSG_INIT : 0;
         bits |= (value & CSR0_STRT) ? PCNET_MSG_STRT : 0;
         bits |= (value & CSR0_TDMD) ? PCNET_MSG_TDMD : 0;
         bits |= (value & CSR0_STOP) ? PCNET_MSG_STOP : 0;
         // Ones written to bits 8 to 14 clear them, and IENA takes the written value: with 0x0340
         // in the record, a write of 0x0200 leaves 0x0100. A caller that wants interrupts must
         // therefore repeat IENA in its write.
         uint32_t c = d_->s->csr0 & ~(value & 0x7F00u);
         c = (c & ~(uint32_t)CSR0_IENA) | (value & CSR0_IENA);
         if (value & CSR0_STRT) {
            c |= CSR0_STRT;
         }
         // The record is updated before the message, so the device's handler finds the
         // acknowledged bits already cleared. A write without a command bit, such as 0, sends
         // nothing.
         d_->s->csr0 = c;
         if (bits != 0) {
            uint8_t body[PCNET_CHANNEL_BODY] = {};
            EXPECT_EQ(MonChannel_Deliver(ch, (uint16_t)bits, body), (uint32_t)PCNET_CHANNEL_BODY);
         }
         return 0;
      }
      PcnetCsrMsg m{};
      m.data = value;
      m.size = (uint8_t)size;
      m.direction = (uint8_t)direction;
      EXPECT_EQ(MonChannel_Deliver(ch, PCNET_MSG_CSR, &m), (uint32_t)PCNET_CHANNEL_BODY);
      return m.data;
   }
   uint32_t Csr(uint32_t n, uint32_t size = 0)
   {
      Out(Rap(), W(), n);
      return RdpAccess(size == 0 ? W() : size, IOPORT_DIR_READ, 0);
   }
   void SetCsr(uint32_t n, uint32_t v, uint32_t size = 0)
   {
      Out(Rap(), W(), n);
      RdpAccess(size == 0 ? W() : size, IOPORT_DIR_WRITE, v);
   }
   uint32_t Bcr(uint32_t n)
   {
      Out(Rap(), W(), n);
      return In(Bdp(), W());
   }
   void SetBcr(uint32_t n, uint32_t v)
   {
      Out(Rap(), W(), n);
      Out(Bdp(), W(), v);
   }
   void Guest(uint32_t address, const void *bytes, uint32_t n)
   {
      ASSERT_TRUE(GuestMem_Write(n, address, 0, bytes));
   }
   // Copies the bytes out and unmaps at once, so the mapping does not outlive the call; a test of
   // the personality counts live mappings.
   std::vector<uint8_t> GuestBytes(uint32_t address, uint32_t n)
   {
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map(address, 0, n, 0, GUESTMEM_ACCESS_READ, &h);
      EXPECT_FALSE(GuestMem_MapFailed(p));
      std::vector<uint8_t> out(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
      GuestMem_Unmap(&h);
      return out;
   }
   /* A 32-bit initialisation block at address with the given ring lengths (log2). */
   void InitBlock32(uint32_t address, uint32_t rlen, uint32_t tlen, uint32_t rx, uint32_t tx,
                    uint16_t mode = 0)
   {
      uint8_t b[28] = {};
      uint32_t w0 = mode | rlen << 20 | tlen << 28;
      memcpy(b, &w0, 4);
      const uint8_t mac[6] = {2, 0, 0, 0xAA, 0xBB, 0xCC};
      memcpy(b + 4, mac, 6);
      memset(b + 12, 0x11, 8);
      memcpy(b + 20, &rx, 4);
      memcpy(b + 24, &tx, 4);
      Guest(address, b, sizeof b);
   }
   /* Style 2, 32-bit I/O, an initialised and started controller. */
   void StartController(uint32_t rlen = 2, uint32_t tlen = 2)
   {
      RdpAccess(4, IOPORT_DIR_WRITE, 0);   // a double-word write switches the I/O width
      // The style must be chosen before INIT, since it decides the layout of the block and the
      // size of a descriptor.
      SetCsr(58, 2);
      SetCsr(1, 0x1000);
      SetCsr(2, 0);
      InitBlock32(0x1000, rlen, tlen, 0x2000, 0x3000);
      SetCsr(0, CSR0_INIT);
      SetCsr(0, CSR0_STRT | CSR0_IENA);
      ASSERT_TRUE(Device_Connect(&d_->desc, true) == DEVICE_CONNECT_OK ||
                  NetBackend_IsConnected(d_->backend));
   }
   /* A style-2 transmit descriptor. */
   void TxDesc(uint32_t at, uint32_t buffer, uint32_t length, uint32_t flags)
   {
      // The length is stored as a negative 12-bit count: 100 bytes give 0xFF9C, and with flags
      // 0x83 the word is 0x8300FF9C. Lengths 0 and 4096 encode alike.
      uint32_t w[4] = {buffer, flags << 24 | 0xF000 | ((0x10000 - length) & 0xFFF), 0, 0};
      Guest(at, w, sizeof w);
   }
   void RxDesc(uint32_t at, uint32_t buffer, uint32_t length)
   {
      uint32_t w[4] = {buffer, 0x80u << 24 | 0xF000 | ((0x10000 - length) & 0xFFF), 0, 0};
      Guest(at, w, sizeof w);
   }
   uint32_t Word(uint32_t at)
   {
      auto b = GuestBytes(at, 4);
      uint32_t v;
      memcpy(&v, b.data(), 4);
      return v;
   }
   std::string ReadFile(const std::string &path)
   {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
   }

   std::unique_ptr<NetLoopbackVmdb> vmdb_;
   std::unique_ptr<NetLoopback> loop_;
   PcnetDevice *d_ = nullptr;
   uint32_t bus_ = 0, dev_ = 0;
};

