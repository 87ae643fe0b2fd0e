/*
 * pciBus_test.cpp --
 *
 *    Tests of the PCI bus through the harness's configuration mechanism:
 *    the access vectors of byte enables and merges, a random sequence of
 *    accesses against a byte-array model, absent functions, interrupt
 *    routing through bridges, slot placement by setting, guest command 28,
 *    the header checkpoint's validity, the bus checkpoint, the fast-path
 *    table in the monitor's view, failed creation and the slot eject.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/pci/pciFunction.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

/* A function whose configuration space is a byte array; it notes every handler call. */
struct TestFunction {
   // A handler call copies four bytes at reg & 0xFF, so the register it is given must be at most
   // 0xFC for the copy to stay inside the array.
   uint8_t space[256] = {};
   struct Call {
      uint32_t reg, flags, value;
   };
   // Add empties this after the function is in place, so a test counts only the accesses it makes
   // itself.
   std::vector<Call> calls;
   uint32_t queryResult = 0;
   // Starts true, and the owner flag below starts false, so that a query that never runs fails
   // both expectations of the command 28 test.
   bool busLockDuringQuery = true;
   bool ownerLockDuringQuery = false;
   // Must be set before Add, which copies it into the descriptor ahead of registration; null means
   // the device has no lock of its own.
   UserRecMutex *ownerLock = nullptr;
   DeviceDesc desc{};
};

// Serves as the handler of every test function; data tells them apart. A read returns the bytes
// whose enables are set and zeros elsewhere, and a write leaves the bytes without an enable as
// they were.
void
TestConfigHandler(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   auto *f = static_cast<TestFunction *>(data);
   uint32_t mask = PciConfig_ByteMask(flags);
   uint32_t old;
   memcpy(&old, f->space + (reg & 0xFF), 4);
   if ((flags & PCI_FLAG_WRITE) != 0) {
      // With flags 0xC0 the mask is 0xFFFF0000, so only bytes 2 and 3 are replaced and bytes 0 and
      // 1 keep their old contents.
      uint32_t merged = (old & ~mask) | (*value & mask);
      memcpy(f->space + (reg & 0xFF), &merged, 4);
   } else {
      *value = old & mask;
   }
   // A write is noted with the whole value passed in, including bytes outside the mask, so a test
   // can see what the bus merged before it called.
   f->calls.push_back({reg, flags, (flags & PCI_FLAG_WRITE) != 0 ? *value : old & mask});
}

// The lock states are sampled inside the callback because they can't be seen once the command has
// returned.
uint32_t
TestQuery(void *data)
{
   auto *f = static_cast<TestFunction *>(data);
   f->busLockDuringQuery = UserRecMutex_IsLockedByCaller(Main_GetPollLock());
   f->ownerLockDuringQuery = f->ownerLock != nullptr && UserRecMutex_IsLockedByCaller(f->ownerLock);
   return f->queryResult;
}

class PciBusTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      // The harness is set up first; an ASSERT that fails here ends SetUp, and googletest then
      // skips the test body.
      DeviceHarness::SetUp();
      ASSERT_TRUE(CreatePciBus());
      rootBus_ = PciBus_RootBus();
      ASSERT_NE(rootBus_, nullptr);
   }

   /* A function at device d of node, owned by a registered device of the name. */
   PciFunction *Add(TestFunction &t, PciBusNode *node, uint32_t d, const char *name,
                    uint8_t pin = 0)
   {
      t.desc.name = name;
      t.desc.lock = t.ownerLock;
      // Only the registration is cleaned up: the descriptor is part of a TestFunction that the
      // fixture owns, so nothing is freed here.
      t.desc.remove = [](DeviceDesc *desc) { Device_Cleanup(desc); };
      Device_Register(&t.desc);
      // Offset 0x3D is the interrupt pin register: 0 for no pin, 1 for INTA, 2 for INTB. It is
      // filled before the function is added, so the bus can see it from the start.
      t.space[0x3D] = pin;
      PciSlot *slot = PciBus_CreateSlot(node, d);
      EXPECT_NE(slot, nullptr);
      // The function is number 0 of its slot. Without a slot the result is null, which the
      // caller's own ASSERT turns into the end of the test.
      PciFunction *f = slot != nullptr ? PciBus_AddFunction(slot, 0, TestConfigHandler, &t, &t.desc)
                                       : nullptr;
      t.calls.clear();
      return f;
   }

   /* A function record that lives until the devices are unlinked at teardown. */
   TestFunction &Fn()
   {
      functions_.emplace_back();
      return functions_.back();
   }

   PciBusNode *rootBus_ = nullptr;
   // A deque, because emplace_back leaves references to its existing elements valid. Registered
   // descriptors and handler data point into these records, and a growing vector would move them.
   std::deque<TestFunction> functions_;
};

TEST_F(PciBusTest, AccessVectorsReachTheHandlerWithTheirByteEnables)
{
   TestFunction &t = Fn();
   ASSERT_NE(Add(t, rootBus_, 2, "vectors"), nullptr);
   // The bytes differ, so a wrong lane shows: 0x00AB1234 stored little-endian at 0x0C puts 0xAB at
   // 0x0E, the byte the first case reads.
   const uint32_t dword0C = 0x00AB1234, dword04 = 0x02100007, dword08 = 0x01020304;
   struct Expected {
      uint32_t reg, flags, value;
   };
   struct Case {
      const char *what;
      uint32_t reg, size;
      bool write;
      uint32_t value;             // written, or expected read
      std::vector<Expected> calls;
   };
   // Bits 4 to 7 of the flags enable bytes 0 to 3: 0x40 is byte 2 and 0xC0 is bytes 2 and 3. A
   // partial write arrives as a read of the full dword and then a write of the merged one: 0xBEEF
   // at 0x06 over 0x02100007 gives 0xBEEF0007, with only the upper two bytes enabled.
   const Case cases[] = {
      {"1-byte read at 0x0E", 0x0E, 1, false, 0xAB, {{0x0C, PCI_FLAG_READ | 0x40, 0x00AB0000}}},
      {"2-byte write at 0x06", 0x06, 2, true, 0xBEEF,
       {{0x04, PCI_FLAG_READ | 0xF0, dword04},
        {0x04, PCI_FLAG_WRITE | 0xC0, (dword04 & 0x0000FFFF) | 0xBEEF0000}}},
      {"4-byte read at 0x08", 0x08, 4, false, dword08, {{0x08, PCI_FLAG_READ | 0xF0, dword08}}},
   };
   for (const Case &c : cases) {
      // Refilled for each case, since the write case changes the dword at 0x04 and the cases
      // shouldn't depend on their order.
      memcpy(t.space + 0x0C, &dword0C, 4);
      memcpy(t.space + 0x04, &dword04, 4);
      memcpy(t.space + 0x08, &dword08, 4);
      t.calls.clear();
      if (c.write) {
         ConfigWrite(0, 2, 0, c.reg, c.size, c.value);
      } else {
         EXPECT_EQ(ConfigRead(0, 2, 0, c.reg, c.size), c.value) << c.what;
      }
      // An ASSERT, because the loop below indexes both vectors by the expected count.
      ASSERT_EQ(t.calls.size(), c.calls.size()) << c.what;
      for (size_t i = 0; i < c.calls.size(); i++) {
         EXPECT_EQ(t.calls[i].reg, c.calls[i].reg) << c.what << " " << i;
         EXPECT_EQ(t.calls[i].flags, c.calls[i].flags) << c.what << " " << i;
         EXPECT_EQ(t.calls[i].value, c.calls[i].value) << c.what << " " << i;
      }
   }

   /* A code-0 message in configuration-address form: bit 31 shifts out. */
   t.calls.clear();
   // 0x80001008 is the enable bit, device 2 (2 << 11 = 0x1000) and register 8. Moved up four bits,
   // the device part becomes 0x10000, which equals the 2 << 15 of the extended form below.
   PciConfigMsg msg{0x80001008, 4, PCI_FLAG_READ, 0};
   EXPECT_EQ(MonChannel_Deliver(MonChannel_Find(PCIBUS_CHANNEL_NAME), 0, &msg), 16u);
   ASSERT_EQ(t.calls.size(), 1u);
   EXPECT_EQ(t.calls[0].reg, 0x008u);
   EXPECT_EQ(msg.data, dword08);
   /* The same register in extended form (code 1). */
   PciConfigMsg ext{2u << 15 | 0x008, 4, PCI_FLAG_READ, 0};
   EXPECT_EQ(MonChannel_Deliver(MonChannel_Find(PCIBUS_CHANNEL_NAME), 1, &ext), 16u);
   EXPECT_EQ(ext.data, dword08);
}

TEST_F(PciBusTest, RandomAccessesGiveTheSameSpaceAsAByteArray)
{
   TestFunction &t = Fn();
   ASSERT_NE(Add(t, rootBus_, 4, "random"), nullptr);
   // Starts as zeros like the function's space; Add was given no pin, so byte 0x3D is zero there
   // too.
   uint8_t model[256] = {};
   // The fixed seed gives the same sequence in every run, so the step number printed on a failure
   // leads back to the same access.
   std::mt19937 rng(107);
   const uint32_t sizes[] = {1, 2, 4};
   for (int i = 0; i < 3000; i++) {
      uint32_t size = sizes[rng() % 3];
      // Rounds down to a multiple of the size: 0x57 with size 4 becomes 0x54. This also keeps the
      // access inside the 256 bytes, the last possible dword being at 0xFC.
      uint32_t reg = (rng() % 256) & ~(size - 1);
      if (rng() % 2 == 0) {
         uint32_t value = rng();
         ConfigWrite(0, 4, 0, reg, size, value);
         memcpy(model + reg, &value, size);
      } else {
         // Cleared first, as a 1- or 2-byte copy fills only the low bytes and the read must return
         // zeros above them.
         uint32_t expected = 0;
         memcpy(&expected, model + reg, size);
         ASSERT_EQ(ConfigRead(0, 4, 0, reg, size), expected) << i << " reg " << reg;
      }
   }
   // Catches a stray change in a byte that no later read happened to visit.
   EXPECT_EQ(memcmp(t.space, model, sizeof model), 0);
}

TEST_F(PciBusTest, AnAbsentFunctionReadsAllOnesAndIgnoresWrites)
{
   TestFunction &t = Fn();
   ASSERT_NE(Add(t, rootBus_, 3, "present"), nullptr);
   // Three ways to be absent: no device 20, no function 5 in the occupied device 3, and no bus 7.
   // The ones are cut to the access size, so one byte reads 0xFF.
   EXPECT_EQ(ConfigRead(0, 20, 0, 0, 4), 0xFFFFFFFFu);
   EXPECT_EQ(ConfigRead(0, 3, 5, 0x0E, 1), 0xFFu);
   EXPECT_EQ(ConfigRead(7, 0, 0, 0, 2), 0xFFFFu);
   ConfigWrite(0, 20, 0, 4, 2, 0x1234);
   EXPECT_EQ(ConfigRead(0, 20, 0, 4, 2), 0xFFFFu);
   // Device 3 is present, so a call noted here would mean that an access to an absent function had
   // landed on it.
   EXPECT_TRUE(t.calls.empty());
   /* With the enable bit clear the data ports answer nothing at all. */
   Out(PCI_CONFIG_ADDRESS_PORT, 4, 3u << 11);
   // The address names device 3, which exists; it is the clear bit 31 alone that keeps this read
   // from reaching its handler.
   EXPECT_EQ(In(PCI_CONFIG_DATA_PORT, 4), 0xFFFFFFFFu);
   EXPECT_EQ(In(PCI_CONFIG_ADDRESS_PORT, 4), 3u << 11);
   EXPECT_EQ(In(PCI_CONFIG_ADDRESS_PORT, 2), 3u << 11);   // the cell's low half
   EXPECT_TRUE(t.calls.empty());
   EXPECT_NE(LogText().find("written with the enable bit clear"), std::string::npos);
}

TEST_F(PciBusTest, InterruptPinsRouteThroughBridgesToTheRoot)
{
   TestFunction &direct = Fn(), &bridgeFn = Fn(), &behind = Fn();
   PciFunction *d = Add(direct, rootBus_, 3, "direct", 2);
   PciFunction *b = Add(bridgeFn, rootBus_, 5, "bridge");
   ASSERT_NE(d, nullptr);
   ASSERT_NE(b, nullptr);
   PciBusNode *secondary = PciBus_AddBus(b, 1);
   // AddBus doesn't settle the number this test relies on: the lookup of "BEHIND" below expects
   // bus 1 in its result.
   PciBus_SetBusNumber(secondary, 1);
   PciFunction *s = Add(behind, secondary, 2, "behind", 1);
   ASSERT_NE(s, nullptr);
   struct Case {
      PciFunction *f;
      uint32_t route;
   };
   // Pin B of device 3 gives (1 + 3 + 1) % 4 = 1, so route 0x11. Behind the bridge, pin A of
   // device 2 first becomes (0 + 2) % 4 = 2 on the bridge's side, then (2 + 5 + 1) % 4 = 0, so
   // route 0x10. The two routes differ, so the level checks below can't be satisfied by the wrong
   // device.
   const Case cases[] = {
      {d, 0x10 + (1 + 3 + 1) % 4},          // pin B of device 3 on the root: 0x11
      {s, 0x10 + ((0 + 2) % 4 + 5 + 1) % 4},  // pin A behind the bridge in device 5
      {b, PCI_NO_IRQ},                      // no pin
   };
   for (const Case &c : cases) {
      EXPECT_EQ(PciFunc_IrqRoute(c.f), c.route);
   }
   // The same route as a plain number, independent of the formula written in the table.
   EXPECT_EQ(PciFunc_IrqRoute(d), 0x11u);

   /* The level goes through the bus's callback to the controller. */
   IrqState st{0, d};
   // No line is named, so the level has to find its way by the function held in the state, to
   // route 0x11.
   Irq_SetLevel(IRQ_NO_LINE, &st, 1);
   EXPECT_EQ(Irq_RouteLevel(0x11), 1u);
   EXPECT_EQ(Irq_FunctionLevel(d), 1u);
   // The function is looked up by its handler and data together; the handler is shared by all of
   // them here, so &behind is what selects it.
   PciFunc_SetIrq(TestConfigHandler, &behind, 1);
   EXPECT_EQ(Irq_RouteLevel(cases[1].route), 1u);
   Irq_SetLevel(IRQ_NO_LINE, &st, 0);
   EXPECT_EQ(Irq_RouteLevel(0x11), 0u);

   // The root has no bridge above it and answers -1. The secondary bus answers with its bridge's
   // address, 5 << 3 = 40.
   EXPECT_EQ(PciBusNode_SlotNumber(rootBus_), -1);
   EXPECT_EQ(PciBusNode_SlotNumber(secondary), (int32_t)(0 << 8 | 5 << 3 | 0));
   // The device was registered as "behind", so the lookup must ignore case. The result is 1 << 8 |
   // 2 << 3 = 272.
   EXPECT_EQ(PciBus_FindByName("BEHIND"), (int32_t)(1 << 8 | 2 << 3));
   EXPECT_EQ(PciBus_FindByName("nobody"), -1);
}

TEST_F(PciBusTest, TheSlotSettingPlacesADeviceOnlyInItsSlot)
{
   TestFunction &bridgeFn = Fn();
   PciFunction *b = Add(bridgeFn, rootBus_, 18, "hotBridge");
   PciBusNode *node = PciBus_AddBus(b, 1);
   PciBus_SetBusNumber(node, 1);
   EXPECT_EQ(PciBusNode_SlotNumber(node), 1);   // device 18 on bus 0: hot-plug slot 1

   // 35 is 1 << 5 | 3: hot-plug slot 1 in the upper part and device 3 in the low five bits. -1
   // leaves the choice to the bus.
   LoadSettings("nic.pciSlotNumber = \"35\"\nany.pciSlotNumber = \"-1\"\n");
   EXPECT_EQ(PciBus_AllocSlot("nic", false), nullptr);   // the mask forbids device 3
   // The last argument picks the mask: 1 sets the hot-plug one, 0 the ordinary one. AllocSlot with
   // false consults only the latter, so this call alone doesn't open the slot.
   PciBus_SetSlotMasks(node, 1u << 3, 1);
   EXPECT_EQ(PciBus_AllocSlot("nic", false), nullptr);   // only the hot-plug mask allows it
   PciBus_SetSlotMasks(node, 1u << 3, 0);
   PciSlot *slot = PciBus_AllocSlot("nic", false);
   ASSERT_NE(slot, nullptr);
   EXPECT_EQ(slot->node, node);
   EXPECT_EQ(slot->device, 3u);
   // The slot counts as taken from its allocation on; no function has been added to it yet.
   EXPECT_EQ(PciBus_AllocSlot("nic", false), nullptr);   // taken

   /* Any slot: the first free one of the root allowed by its mask (device 0 is not). */
   PciSlot *any = PciBus_AllocSlot("any", false);
   ASSERT_NE(any, nullptr);
   EXPECT_EQ(any->node, rootBus_);
   EXPECT_EQ(any->device, 1u);
   // An owner isn't required. The second attempt at function 0 of the same slot must be refused
   // with null and not replace the first.
   EXPECT_EQ(PciBus_AddFunction(any, 0, TestConfigHandler, &bridgeFn, nullptr) != nullptr, true);
   EXPECT_EQ(PciBus_AddFunction(any, 0, TestConfigHandler, &bridgeFn, nullptr), nullptr);
}

TEST_F(PciBusTest, GuestCommand28RunsTheFunctionsQueryUnderItsOwnersLock)
{
   UserRecMutex owner;
   UserRecMutex_Init(&owner, 50);
   TestFunction &t = Fn();
   t.ownerLock = &owner;
   t.queryResult = 0x1234;
   PciFunction *f = Add(t, rootBus_, 3, "queried");
   ASSERT_NE(f, nullptr);
   PciFunc_SetQuery(f, TestQuery);

   GuestRegFile regs{};
   // The low 16 bits carry bus, device and function, here 3 << 3 = 0x18. The upper half is filled
   // with other bits to show that it is ignored.
   regs.r[GUESTREG_EBX] = 0xABCD0000u | 3 << 3;
   ASSERT_TRUE(GuestCommand(PCI_GUEST_CMD_QUERY, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 0x1234u);
   // The bus lock is given up and the owner's lock taken for the length of the query.
   EXPECT_FALSE(t.busLockDuringQuery);
   EXPECT_TRUE(t.ownerLockDuringQuery);
   EXPECT_FALSE(UserRecMutex_IsLockedByCaller(Main_GetPollLock()));

   regs.r[GUESTREG_EBX] = 9 << 3;   // nothing there: the default query
   ASSERT_TRUE(GuestCommand(PCI_GUEST_CMD_QUERY, regs));
   // A missing function answers 0, while a refused caller gets all ones below, so the two can be
   // told apart.
   EXPECT_EQ(regs.r[GUESTREG_EAX], 0u);

   callerAllowed_ = false;
   // Points back at the function with a working query, so the refusal can't come from an empty
   // slot. The command itself still counts as handled.
   regs.r[GUESTREG_EBX] = 3 << 3;
   ASSERT_TRUE(GuestCommand(PCI_GUEST_CMD_QUERY, regs));
   EXPECT_EQ(regs.r[GUESTREG_EAX], 0xFFFFFFFFu);
   // The descriptor points at the mutex on this stack frame, so the device has to be unlinked
   // before the mutex is destroyed and goes out of scope.
   Device_UnlinkAll();
   UserRecMutex_Destroy(&owner);
}

TEST_F(PciBusTest, TheHeaderCheckpointRefusesABadCapabilitiesPointer)
{
   struct Case {
      uint8_t status, capPtr;
      bool valid;
   };
   // Bit 4 of the status says that a capabilities list exists. Without it the pointer must be 0;
   // with it the pointer must lie past the 64-byte header, so 0x40 passes while 0x3C and 0 do not.
   const Case cases[] = {
      {0x00, 0x00, true}, {0x10, 0x40, true}, {0x10, 0xDC, true},
      {0x00, 0x40, false}, {0x10, 0x3C, false}, {0x10, 0x00, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      uint8_t header[64] = {};
      header[0x06] = c.status;
      header[0x34] = c.capPtr;
      for (int i = 0; i < 6; i++) {
         // Each base address register gets its own byte, 0x10 to 0x15, so that two exchanged
         // registers would show in the final comparison.
         header[0x10 + 4 * i] = (uint8_t)(0x10 + i);
      }
      header[0x3C] = 11;
      header[0x3D] = 1;
      std::string path = root_.path("header" + std::to_string(n++) + ".ckpt");
      bool valid = false;
      ASSERT_TRUE(SaveCheckpoint(path, "dev", [&](CheckpointCtx *ctx) {
         // The verdict is carried out in a variable and the callback returns true, so the file is
         // completed for a bad header too and the restore can be tried on it.
         valid = PciConfig_CheckpointHeader(ctx, header);
         return true;
      }));
      EXPECT_EQ(valid, c.valid) << (int)c.status << " " << (int)c.capPtr;
      uint8_t back[64] = {};
      ASSERT_TRUE(RestoreCheckpoint(path, "dev", [&](CheckpointCtx *ctx) {
         EXPECT_EQ(PciConfig_CheckpointHeader(ctx, back), c.valid);
         return true;
      }));
      // The bytes come back unchanged for the bad headers as well: the check reports, it doesn't
      // repair.
      EXPECT_EQ(memcmp(back, header, 64), 0);
   }
}

TEST_F(PciBusTest, TheFunctionCheckpointBringsBackItsHeaderAndLevel)
{
   TestFunction &t = Fn();
   PciFunction *f = Add(t, rootBus_, 6, "saved", 1);
   ASSERT_NE(f, nullptr);
   t.space[0x04] = 0x07;
   t.space[0x10] = 0xC1;
   t.space[0x3C] = 10;
   IrqState st{1, f};
   std::string path = root_.path("function.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "saved",
                              [&](CheckpointCtx *ctx) { return PciFunction_Checkpoint(ctx, f, "irq", &st); }));
   // Wiped, and the level dropped below, so that what is found after the restore can only have
   // come from the file. Add put the pin value 1 at 0x3D.
   memset(t.space, 0, sizeof t.space);
   st.level = 0;
   ASSERT_TRUE(RestoreCheckpoint(
      path, "saved", [&](CheckpointCtx *ctx) { return PciFunction_Checkpoint(ctx, f, "irq", &st); }));
   EXPECT_EQ(t.space[0x04], 0x07);
   EXPECT_EQ(t.space[0x10], 0xC1);
   EXPECT_EQ(t.space[0x3C], 10);
   EXPECT_EQ(t.space[0x3D], 1);
   EXPECT_EQ(st.level, 1u);
}

TEST_F(PciBusTest, TheBusCheckpointBringsBackTheConfigurationAddress)
{
   PciBus *bus = PciBus_Get();
   // The enable bit, device 3 and register 8. No function is needed, as only the address register
   // is saved.
   Out(PCI_CONFIG_ADDRESS_PORT, 4, 0x80001808);
   std::string path = root_.path("bus.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, PCIBUS_DEVICE_NAME, [&](CheckpointCtx *ctx) {
      return PciBus_Checkpoint(ctx, &bus->desc) == CHECKPOINT_DONE;
   }));
   Out(PCI_CONFIG_ADDRESS_PORT, 4, 0x80000000);
   ASSERT_TRUE(RestoreCheckpoint(path, PCIBUS_DEVICE_NAME, [&](CheckpointCtx *ctx) {
      return PciBus_Checkpoint(ctx, &bus->desc) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(In(PCI_CONFIG_ADDRESS_PORT, 4), 0x80001808u);
   /* The monitor reads the register through the fast-path record's offset. */
   uint32_t fastOffset = SharedArea_FindOffset(PCIBUS_FAST_BLOCK);
   // Two steps: the record holds at +4 the offset of the register's cell, and the cell holds the
   // address. The channel number is a 16-bit value at +8.
   uint32_t cellOffset = MonitorRead<uint32_t>(fastOffset + 4);
   EXPECT_EQ(MonitorRead<uint32_t>(cellOffset), 0x80001808u);
   EXPECT_EQ(MonitorRead<uint16_t>(fastOffset + 8), MonChannel_Find(PCIBUS_CHANNEL_NAME));
}

TEST_F(PciBusTest, FunctionsWithASharedLockEnterTheFastPathTable)
{
   // The lock is placed in the shared area so that the table can name it by its offset, which the
   // monitor's side can resolve.
   auto *lock = static_cast<UserRecMutex *>(SharedArea_AllocNamed("fastDevLock", sizeof(UserRecMutex)));
   ASSERT_NE(lock, nullptr);
   UserRecMutex_Init(lock, 60);
   TestFunction &t = Fn();
   t.ownerLock = lock;
   PciFunction *f = Add(t, rootBus_, 7, "fastdev");
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(f->lockForVcpu);
   uint32_t fast = SharedArea_FindOffset(PCIBUS_FAST_BLOCK);
   // The number of entries is at +12 and the first entry follows at +16: the function's address,
   // then its lock's offset. The ASSERT keeps the next two reads from looking at an entry that
   // isn't there.
   ASSERT_EQ(MonitorRead<uint32_t>(fast + 12), 1u);
   EXPECT_EQ(MonitorRead<uint32_t>(fast + 16), 7u << 3);
   EXPECT_EQ(MonitorRead<uint32_t>(fast + 20), SharedArea_Offset(lock));
   /* Served without its lock, as the virtual-CPU layer would. */
   EXPECT_EQ(ConfigRead(0, 7, 0, 0, 4), 0u);
   // Detaching takes the entry out before the lock is destroyed; in the other order the table
   // would still name a destroyed lock.
   PciBus_DetachDevice(&t.desc);
   EXPECT_EQ(MonitorRead<uint32_t>(fast + 12), 0u);
   UserRecMutex_Destroy(lock);
}

// Separate from PciBusTest, whose SetUp already creates the bus; here the creation itself is under
// test.
class PciBusCreateTest : public DeviceHarness {};

TEST_F(PciBusCreateTest, ARefusedFastPathOrTakenChannelLeavesNoBus)
{
   // The argument makes the fast path refuse. The ports and the channel must then be free again,
   // which the second and third attempts below depend on.
   EXPECT_FALSE(CreatePciBus(true));
   EXPECT_EQ(PciBus_Get(), nullptr);
   EXPECT_EQ(IOPort_Describe(PCI_CONFIG_ADDRESS_PORT).kind, IOPORT_KIND_NONE);
   EXPECT_EQ(MonChannel_Find(PCIBUS_CHANNEL_NAME), MONCHANNEL_NONE);
   // A device that asks for a slot while there is no bus gets none.
   EXPECT_EQ(PciBus_AllocSlot("early", false), nullptr);

   // Holding the channel's name makes the next creation fail at another step; closing it again
   // lets the third attempt succeed.
   uint16_t taken = MonChannel_Open(PCIBUS_CHANNEL_NAME, 16);
   ASSERT_NE(taken, MONCHANNEL_NONE);
   EXPECT_FALSE(CreatePciBus());
   MonChannel_Close(taken);
   ASSERT_TRUE(CreatePciBus());
   EXPECT_EQ(IOPort_Describe(PCI_CONFIG_ADDRESS_PORT).kind, IOPORT_KIND_SHARED);
   EXPECT_EQ(IOPort_Describe(PCI_CONFIG_DATA_PORT + 3).kind, IOPORT_KIND_MONITOR);
   Device_UnlinkAll();
   EXPECT_EQ(PciBus_Get(), nullptr);
   // Three attempts, one detach: only the bus that really came up had a fast path to give back.
   EXPECT_EQ(FastDetachCount(), 1);
}

int
EjectConnect(DeviceDesc *, bool)
{
   return DEVICE_CONNECT_OK;
}

TEST_F(PciBusTest, ASlotEjectReleasesClaimsAndAFailedCompletionRestoresThem)
{
   HotPlug_Init();
   TestFunction &bridgeFn = Fn();
   PciFunction *b = Add(bridgeFn, rootBus_, 17, "slotBridge");
   PciBusNode *node = PciBus_AddBus(b, 2);
   PciBus_SetBusNumber(node, 2);
   // Device 4 in the low five bits with 2 above them, 68 in all.
   const uint32_t key = 2 << 5 | 4;

   // A completion of -1 stands for a removal that fails and 0 for one that succeeds; the unplug
   // case doesn't look at it.
   struct Case {
      bool hotRemove;
      int completion;
   };
   const Case cases[] = {{true, -1}, {true, 0}, {false, 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.hotRemove ? "hot removal" : "unplug");
      // Loaded anew in each round, because the eject changes the device's settings.
      LoadSettings(std::string("pciBridge.hotRemoveSetsAbsent = \"") +
                   (c.hotRemove ? "TRUE" : "FALSE") + "\"\nejected.present = \"TRUE\"\n");
      TestFunction &t = Fn();
      t.desc.connect = EjectConnect;
      PciFunction *f = Add(t, node, 4, "ejected");
      ASSERT_NE(f, nullptr);
      DevSlot_Take("ejected", key);
      ASSERT_TRUE(DevSlot_IsUsed(key));

      PciEject_Slot(node, 4);
      EXPECT_FALSE(DevSlot_IsUsed(key));
      // The default passed is 0, so -1 proves that the setting was really written. The checks of
      // "present" below likewise pass a default opposite to the outcome they look for.
      EXPECT_EQ(Config_GetLong(0, "ejected.pciSlotNumber"), -1);
      if (c.hotRemove) {
         EXPECT_FALSE(Config_GetBool(true, "ejected.present"));
         /* The removal waits in the hot-plug queue, answered as the queue ends it. */
         ASSERT_EQ(HotPlug_PendingCount(), 1u);
         EXPECT_FALSE(HotPlug_HasPending("ejected"));   /* a removal, not an add */
         if (c.completion < 0) {
            // Emptying the queue ends the waiting removal as a failure, which must put back the
            // claim, the slot number 68 and the present setting. Running the queue's power-on in
            // the other branch completes it, and nothing comes back.
            HotPlug_Reset();
         } else {
            DeviceDesc *queue = Device_FindByName(HOTPLUG_DEVICE_NAME);
            ASSERT_NE(queue, nullptr);
            queue->powerOn(queue);
         }
         EXPECT_EQ(HotPlug_PendingCount(), 0u);
         bool restored = c.completion < 0;
         EXPECT_EQ(Config_GetBool(false, "ejected.present"), restored);
         EXPECT_EQ(DevSlot_IsUsed(key), restored);
         EXPECT_EQ(Config_GetLong(0, "ejected.pciSlotNumber"), restored ? (int32_t)key : -1);
      } else {
         EXPECT_EQ(HotPlug_PendingCount(), 0u);
         // An unplug bypasses the queue: the removal is marked on the device itself and the
         // present setting stays TRUE.
         EXPECT_TRUE(Device_IsRemovalPending(&t.desc));
         EXPECT_TRUE(Config_GetBool(false, "ejected.present"));
      }
      // The next round uses the same device number, name and key, so the function, the
      // registration and any restored claim all have to go first.
      PciBus_DetachDevice(&t.desc);
      Device_Unlink(&t.desc);
      DevSlot_Reset();
   }
   HotPlug_Reset();
}

}  // namespace
