/*
 * gbeFixture.h --
 *
 *    The gigabit adapter's test fixture: a machine with 16 MB of RAM, the
 *    VMDB tree, the platform devices (which make the units from the
 *    configuration) and a loopback back end; the monitor's side of a
 *    function's channel (register, flash and ROM accesses as messages) and
 *    the guest's configuration writes.
 */
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "netLoopback.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/devices/network/gbe.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/state/guestMem.h"

class GbeFixture : public DeviceHarness {
protected:
   /* Starts the machine with the adapter's lines added to the default settings. */
   void Start(const std::string &extra = "", bool loopback = true)
   {
      LoadSettings("memsize = \"16\"\nethernet0.present = \"TRUE\"\n"
                   "ethernet0.virtualDev = \"" GBE_VIRTUAL_DEV "\"\n"
                   "ethernet0.address = \"02:50:51:0a:0b:0c\"\nethernet.statsPeriod = \"0\"\n" +
                   extra);
      GuestMem_Reset();
      ASSERT_TRUE(GuestMem_Init());
      vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
      ASSERT_TRUE(vmdb_->ok());
      if (loopback) {
         loop_ = std::make_unique<NetLoopback>(root_.path("frames.pcap"));
      }
      ASSERT_TRUE(CreatePciBus());
      dev_ = Gbe_FindUnit(0);
      ASSERT_NE(dev_, nullptr);
      f0_ = &dev_->functions[0];
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      loop_.reset();
      vmdb_.reset();
      DeviceHarness::TearDown();
   }

   /* The monitor forwards an access of the window (code 0xFB02, 0xFB07 or another). */
   std::vector<uint8_t> Access(GbeFunction *f, uint16_t code, uint32_t offset, uint16_t size,
                               uint16_t direction, uint64_t data = 0)
   {
      uint8_t body[16] = {};
      memcpy(body, &offset, 4);
      memcpy(body + 4, &size, 2);
      memcpy(body + 6, &direction, 2);
      memcpy(body + 8, &data, 8);
      EXPECT_EQ(MonChannel_Deliver(f->channel, code, body), 16u);
      return std::vector<uint8_t>(body + 8, body + 16);
   }
   uint32_t Reg(uint32_t offset, GbeFunction *f = nullptr)
   {
      std::vector<uint8_t> d = Access(f != nullptr ? f : f0_, GBE_MSG_REG_ACCESS, offset, 4,
                                      GBE_DIR_READ);
      uint32_t v;
      memcpy(&v, d.data(), 4);
      return v;
   }
   void SetReg(uint32_t offset, uint32_t value, GbeFunction *f = nullptr)
   {
      Access(f != nullptr ? f : f0_, GBE_MSG_REG_ACCESS, offset, 4, GBE_DIR_WRITE, value);
   }
   uint16_t Phy(uint32_t reg, uint32_t address = 1)
   {
      SetReg(GBE_MDIC, 0x08000000u | address << 21 | reg << 16);
      uint32_t mdic = Reg(GBE_MDIC);
      EXPECT_NE(mdic & 0x10000000u, 0u);
      return (uint16_t)mdic;
   }
   void SetPhy(uint32_t reg, uint16_t value)
   {
      SetReg(GBE_MDIC, 0x04000000u | 1u << 21 | reg << 16 | value);
   }

   /* The guest's configuration accesses of a function. */
   uint32_t Slot(GbeFunction *f) { return f->pci->slot->device; }
   void Cfg(GbeFunction *f, uint32_t reg, uint32_t value)
   {
      ConfigWrite(0, Slot(f), f->number, reg, 4, value);
   }
   uint32_t CfgRead(GbeFunction *f, uint32_t reg)
   {
      return ConfigRead(0, Slot(f), f->number, reg, 4);
   }

   /* The messages sent on a function's channel since the last call. */
   std::vector<DeviceHarness::SentMessage> Take(GbeFunction *f)
   {
      std::vector<DeviceHarness::SentMessage> out;
      for (size_t i = seen_; i < Sent().size(); i++) {
         if (Sent()[i].channel == f->channel) {
            out.push_back(Sent()[i]);
         }
      }
      seen_ = Sent().size();
      return out;
   }
   /* The registry's connect callback. */
   int Connect(bool on) { return dev_->desc.connect(&dev_->desc, on); }

   std::unique_ptr<NetLoopbackVmdb> vmdb_;
   std::unique_ptr<NetLoopback> loop_;
   GbeDevice *dev_ = nullptr;
   GbeFunction *f0_ = nullptr;
   size_t seen_ = 0;
};
