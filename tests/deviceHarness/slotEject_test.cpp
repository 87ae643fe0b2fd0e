/*
 * slotEject_test.cpp --
 *
 *    The slot eject device and the reserved block through the platform
 *    window's memory BAR: presence bits that eject devices 17-20 of the
 *    root bus through the bus's eject path, the eject of a device behind
 *    a hot-plug bridge, the notices of queue 1 and their checkpoint, and
 *    the block that reads zero beside queue 3.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/platEvents.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/devices/platform/slotEject.h"
#include "qor/state/checkpoint.h"

namespace {

// Drives the slot eject registers and the reserved block with MMIO accesses through the window's
// BAR, and judges the outcome by reading the registers back and by each fake device's
// removal-pending state. SetUp must place the BAR at kBar before a test touches a register. Add
// then hangs fake devices on a bus node, each backed by an Fn whose descriptor points at its own
// name string, so an Fn must stay at its address while it is registered.
struct Fn {
   DeviceDesc desc{};
   std::string name;
};

void
EmptyConfig(uint32_t, uint32_t flags, uint32_t *value, void *)
{
   if ((flags & PCI_FLAG_WRITE) == 0) {
      *value = 0;
   }
}

class SlotEjectTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      LoadSettings("hotplug.capabilities = \"31\"\n");
      ASSERT_TRUE(CreatePciBus());
      // The key holds the device number above three function bits, so key 0x88 gives 0x88 >> 3 =
      // 17.
      uint32_t device = (PciFunc_Key(PlatWin_Get()->function) >> 3) & 31;
      ASSERT_LT(device, 17u) << "the window's function sits below the fixed devices";
      ConfigWrite(0, device, 0, 0x14, 4, (uint32_t)kBar);
      dev_ = SlotEject_Get();
      ASSERT_NE(dev_, nullptr);
   }
   /* A registered device with one function at device d of node. */
   Fn &Add(PciBusNode *node, uint32_t d, const char *name)
   {
      fns_.emplace_back();
      Fn &f = fns_.back();
      f.name = name;
      f.desc.name = f.name.c_str();
      f.desc.remove = [](DeviceDesc *desc) { Device_Cleanup(desc); };
      Device_Register(&f.desc);
      PciSlot *slot = PciBus_CreateSlot(node, d);
      EXPECT_NE(slot, nullptr);
      // gtest's ASSERT macros need a void function, so a null slot is reported by EXPECT and
      // skipped here; the returned Fn then has no function on the bus.
      if (slot != nullptr) {
         EXPECT_NE(PciBus_AddFunction(slot, 0, EmptyConfig, &f, &f.desc), nullptr);
      }
      return f;
   }
   uint32_t Slots() { return (uint32_t)MmioRead(kBar + 0xA0, 4); }
   void WriteSlots(uint32_t v, uint32_t size = 4) { MmioWrite(kBar + 0xA0, size, v); }
   static constexpr uint64_t kBar = 0xE0000000;
   SlotEjectDevice *dev_ = nullptr;
   // A deque, because emplace_back leaves earlier elements where they are; a growing vector would
   // move them and break desc.name and the pointers given to the bus.
   std::deque<Fn> fns_;
};

TEST_F(SlotEjectTest, ClearingAPresenceBitEjectsTheDevice)
{
   // Bits 2 to 5 stand for devices 17 to 20 and start set along with bits 0 and 1, which makes
   // 0x3F.
   EXPECT_EQ(Slots(), 0x3Fu);
   /* Nothing at key 0x88: the unplug is refused and the bit stays. */
   WriteSlots(0x3B);
   EXPECT_EQ(Slots(), 0x3Fu);

   Fn &d17 = Add(PciBus_RootBus(), 17, "fixed17");
   // The same write as before, 0x3F without bit 2, now finds device 17 and takes effect.
   WriteSlots(0x3B);
   EXPECT_EQ(Slots(), 0x3Bu);
   EXPECT_TRUE(Device_IsRemovalPending(&d17.desc));
   WriteSlots(0x3F);
   EXPECT_EQ(Slots(), 0x3Bu) << "re-setting an ejected presence bit is dropped";
   WriteSlots(0x7B);
   EXPECT_EQ(Slots(), 0x7Bu) << "bit 6 is no presence bit";
   WriteSlots(0x78);
   EXPECT_EQ(Slots(), 0x78u) << "bits 0 and 1 are the guest's";
   WriteSlots(0x1234, 2);
   EXPECT_EQ(Slots(), 0x78u) << "a 2-byte write does nothing";
   EXPECT_EQ(MmioRead(kBar + 0xA4, 4), 0u);
   EXPECT_EQ(MmioRead(kBar + 0xA8, 4), 0u);
}

TEST_F(SlotEjectTest, AWriteThatSetsAPresenceBitEjectsNothing)
{
   Fn &d17 = Add(PciBus_RootBus(), 17, "fixed17");
   Fn &d18 = Add(PciBus_RootBus(), 18, "fixed18");
   WriteSlots(0x37);   /* device 18 ejected */
   ASSERT_EQ(Slots(), 0x37u);
   ASSERT_TRUE(Device_IsRemovalPending(&d18.desc));
   // Going from 0x37 to 0x3B, clearing bit 2 alone would eject device 17, but bit 3 rises in the
   // same write, so the register keeps 0x37 and neither change happens.
   WriteSlots(0x3B);   /* clears bit 2, sets bit 3 again */
   EXPECT_EQ(Slots(), 0x37u);
   EXPECT_FALSE(Device_IsRemovalPending(&d17.desc));
}

TEST_F(SlotEjectTest, AnEjectRequestReachesTheDeviceBehindABridge)
{
   Fn &bridge = Add(PciBus_RootBus(), 19, "bridge2");
   PciFunction *b = PciBus_FindFunction(19 << 3);
   ASSERT_NE(b, nullptr);
   // The 2 is the number an eject request names. Bus number 5 differs from it on purpose of the
   // check: the requests below reach this bus without naming 5.
   PciBusNode *node = PciBus_AddBus(b, 2);
   PciBus_SetBusNumber(node, 5);
   EXPECT_EQ(PciBridge_SecondaryBus(&bridge.desc), node);
   Fn &behind = Add(node, 4, "behind");
   Fn &other = Add(node, 6, "other");

   // The upper half names the bridge and the lower half the device behind it, so 0x000F0004 asks
   // for device 4 behind bridge 15.
   MmioWrite(kBar + 0xA4, 4, 15u << 16 | 4);
   EXPECT_FALSE(Device_IsRemovalPending(&behind.desc)) << "target 15 names nothing";
   MmioWrite(kBar + 0xA4, 2, 2u << 16 | 4);
   EXPECT_FALSE(Device_IsRemovalPending(&behind.desc)) << "only 4-byte writes act";
   MmioWrite(kBar + 0xA4, 4, 2u << 16 | 4);
   EXPECT_TRUE(Device_IsRemovalPending(&behind.desc));
   EXPECT_FALSE(Device_IsRemovalPending(&other.desc));
   /* The bridge by its key (device 19, function 0). */
   MmioWrite(kBar + 0xA4, 4, (19u << 3) << 16 | 6);
   EXPECT_TRUE(Device_IsRemovalPending(&other.desc));
   EXPECT_EQ(PciBus_BridgeBusBySlot(256), nullptr);
   EXPECT_EQ(PciBus_BridgeBusBySlot(3), nullptr);
}

TEST_F(SlotEjectTest, NoticesAndTheRegisterSurviveACheckpoint)
{
   PlatEvents_WriteEnable(0, 1u << SLOTEJECT_QUEUE_BIT, 4);
   SlotEject_Notify(0x12, 0x34, true);
   SlotEject_Notify(0x56, 0x78, false);
   EXPECT_TRUE(PlatEvents_IsAsserted());
   EXPECT_EQ(MmioRead(kBar + 0xB4, 8), 0x0012003400000001ull) << "kind 1, payload a << 16 | b";
   // 0x7F differs from the starting 0x3F, so a register that was merely reset cannot pass for a
   // restored one.
   WriteSlots(0x7F);
   DeviceDesc *desc = &dev_->desc;
   // One callback serves both directions; the context it is handed decides whether the state is
   // saved or loaded.
   auto run = [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   };
   std::string path = root_.path("slots.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "slots", run));
   // Each write to 0xB0 drops the oldest notice. Both notices and the register are wiped, so what
   // is read after the restore must come from the checkpoint.
   MmioWrite(kBar + 0xB0, 4, 0);
   MmioWrite(kBar + 0xB0, 4, 0);
   dev_->slots = 0;
   EXPECT_EQ(PlatQueue_Count(dev_->queue), 0u);
   ASSERT_TRUE(RestoreCheckpoint(path, "slots", run));
   EXPECT_EQ(Slots(), 0x7Fu);
   ASSERT_EQ(PlatQueue_Count(dev_->queue), 2u);
   EXPECT_EQ(MmioRead(kBar + 0xB4, 8), 0x0012003400000001ull);
   MmioWrite(kBar + 0xB0, 4, 0);
   // Kind 2 is the notice posted with false; finding it after one drop shows that the queue's
   // order was kept.
   EXPECT_EQ(MmioRead(kBar + 0xB4, 8), 0x0056007800000002ull);
}

TEST_F(SlotEjectTest, TheReservedBlockReadsZeroBesideQueueThree)
{
   ReservedQueueDevice *r = ReservedQueue_Get();
   ASSERT_NE(r, nullptr);
   // Eight longwords, 0x232 to 0x24E; the next one, 0x252, is already the queue's drop register.
   for (uint32_t off = 0x232; off < 0x252; off += 4) {
      MmioWrite(kBar + off, 4, 0xFFFFFFFF);
      EXPECT_EQ(MmioRead(kBar + off, 4), 0u) << std::hex << off;
   }
   PlatQueueListener *l = PlatQueue_AddListener(r->queue, 9, nullptr, nullptr);
   PlatQueue_Post(l, 1, 2, nullptr, 0);
   EXPECT_NE(PlatEvents_ReadStatus(0) & (1u << RESERVED_QUEUE_BIT), 0u);
   EXPECT_EQ(MmioRead(kBar + 0x256, 4), 9u);
   MmioWrite(kBar + 0x252, 4, 0);
   EXPECT_EQ(PlatQueue_Count(r->queue), 0u);
   PlatQueue_RemoveListener(l);
}

}  // namespace
