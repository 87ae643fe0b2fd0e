/*
 * deviceLayer_test.cpp --
 *
 *    Tests of the device layer through the harness: port dispatch (sizes,
 *    directions, string accesses, byte registers, empty ports, the owner
 *    lock, block removal, shared-cell ports), the shared area seen from
 *    the monitor's second mapping, monitor channels, guest-memory mappings
 *    and their failure values, timers on the virtual clock, interrupt
 *    outputs, the containers and firmware image loading.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/romLoad.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/machine/platformDevices.h"
#include "qor/state/checkpoint.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"

namespace {

/* A device with registers of every width that checks its lock and notes each call. */
struct TestPortDevice {
   // The handler checks this lock through its context, so a test that cares about locking has to
   // register the port with this same lock.
   UserRecMutex lock;
   struct Call {
      uint16_t port;
      uint32_t count, size, direction, value;
   };
   std::vector<Call> calls;
   // Sticky: one call without the lock makes it false for good. It starts true, so it says
   // something only together with a check that calls were made.
   bool lockHeld = true;
   // The four bytes differ, so an answer of the wrong width or from the wrong end shows: the
   // widths 1, 2 and 4 give 0x78, 0x5678 and 0x12345678.
   uint32_t readValue = 0x12345678;
};

int
TestPortHandler(void *context, uint16_t port, uint32_t count, uint32_t size, uint32_t direction,
                void *value)
{
   auto *d = static_cast<TestPortDevice *>(context);
   d->lockHeld = d->lockHeld && UserRecMutex_IsLockedByCaller(&d->lock);
   uint32_t *word = static_cast<uint32_t *>(value);
   // Only a single read is answered. A string access leaves the buffer as it was and is noted with
   // value 0, since its elements need not form a 32-bit word.
   if ((direction & IOPORT_DIR_READ) != 0 && count == 1) {
      *word = d->readValue & IOPort_AllOnes(size);
   }
   d->calls.push_back({port, count, size, direction, count == 1 ? *word : 0});
   return 1;
}

/* A device whose register is one byte wide. */
int
BytePortHandler(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
                void *value)
{
   uint32_t *word = static_cast<uint32_t *>(value);
   IOPort_CheckByteAccess("bytedev", port, size, direction, word);
   // Stores the low byte alone. The upper bytes of a wider read are not this handler's work, and
   // the test expects them as ones.
   if ((direction & IOPORT_DIR_READ) != 0) {
      *reinterpret_cast<uint8_t *>(word) = *static_cast<uint8_t *>(context);
   }
   return 1;
}

class DeviceLayerTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      // The harness comes first because its SetUp initialises the lock library that this mutex
      // belongs to.
      UserRecMutex_Init(&dev_.lock, 40);
   }
   void TearDown() override
   {
      // The harness resets the port table while the lock still exists, because ports registered
      // with this lock may still be in it.
      DeviceHarness::TearDown();
      UserRecMutex_Destroy(&dev_.lock);
   }
   TestPortDevice dev_;
};

TEST_F(DeviceLayerTest, PlainPortsGetEverySizeAndDirectionUnderTheOwnerLock)
{
   IOPort_Register(0x60, TestPortHandler, &dev_, "testdev", 0, nullptr, &dev_.lock);
   struct Case {
      bool write;
      uint32_t size;
      uint32_t value;     // written, or expected on a read
   };
   // The reads are the low bytes of readValue: 2 bytes of 0x12345678 give 0x5678. The written
   // values fill their width, so a lost upper byte would change them.
   const Case cases[] = {
      {false, 1, 0x78},   {false, 2, 0x5678},       {false, 4, 0x12345678},
      {true, 1, 0xA5},    {true, 2, 0xBEEF},        {true, 4, 0xDEADBEEF},
   };
   for (const Case &c : cases) {
      dev_.calls.clear();
      if (c.write) {
         Out(0x60, c.size, c.value);
      } else {
         EXPECT_EQ(In(0x60, c.size), c.value) << c.size;
      }
      // Exactly one call for each access: a 4-byte access must not arrive as several narrower
      // ones.
      ASSERT_EQ(dev_.calls.size(), 1u);
      EXPECT_EQ(dev_.calls[0].port, 0x60);
      EXPECT_EQ(dev_.calls[0].count, 1u);
      EXPECT_EQ(dev_.calls[0].size, c.size);
      EXPECT_EQ(dev_.calls[0].direction, c.write ? (uint32_t)IOPORT_DIR_WRITE : (uint32_t)IOPORT_DIR_READ);
      if (c.write) {
         EXPECT_EQ(dev_.calls[0].value, c.value);
      }
   }
   // Held in each of the six calls, and given back once the last access has returned.
   EXPECT_TRUE(dev_.lockHeld);
   EXPECT_FALSE(UserRecMutex_IsLockedByCaller(&dev_.lock));
}

// The port's registration decides how a string access arrives: as one call with the whole count,
// or split into single elements.
TEST_F(DeviceLayerTest, AStringAccessReachesAStringPortOnceWithItsCount)
{
   // This registration names no lock, so lockHeld is of no use in this test and is not checked.
   IOPort_RegisterString(0x1F0, TestPortHandler, &dev_, "stringdev", 0, 0);
   uint16_t buffer[8] = {};
   InString(0x1F0, 2, 8, buffer);
   ASSERT_EQ(dev_.calls.size(), 1u);
   EXPECT_EQ(dev_.calls[0].count, 8u);
   EXPECT_EQ(dev_.calls[0].size, 2u);

   /* A plain port gets the same access as eight single ones. */
   dev_.calls.clear();
   IOPort_Register(0x170, TestPortHandler, &dev_, "plaindev", 0, nullptr, &dev_.lock);
   InString(0x170, 2, 8, buffer);
   ASSERT_EQ(dev_.calls.size(), 8u);
   // Each single read yields 0x5678. Checking the last of the eight elements shows that the buffer
   // position moves on by the element size.
   EXPECT_EQ(buffer[7], 0x5678);
}

// The register holds 0x42, so a 2-byte read gives 0xFF42 and a 4-byte read 0xFFFFFF42: the byte
// itself with ones above it. The log names the device, the width and the port for each of the two
// wide reads.
TEST_F(DeviceLayerTest, AByteRegisterReadWithAnotherWidthIsLoggedAndAnsweredAsAByte)
{
   uint8_t reg = 0x42;
   IOPort_Register(0x64, BytePortHandler, &reg, "bytedev", 0, nullptr, nullptr);
   EXPECT_EQ(In(0x64, 1), 0x42u);
   EXPECT_EQ(In(0x64, 2), 0xFF42u);
   EXPECT_EQ(In(0x64, 4), 0xFFFFFF42u);
   std::string log = LogText();
   EXPECT_NE(log.find("bytedev: 2-byte read of byte register 0x64"), std::string::npos) << log;
   EXPECT_NE(log.find("bytedev: 4-byte read of byte register 0x64"), std::string::npos) << log;
}

TEST_F(DeviceLayerTest, EmptyPortsReadAllOnesAndDropWrites)
{
   EXPECT_EQ(In(0x300, 1), 0xFFu);
   EXPECT_EQ(In(0x300, 2), 0xFFFFu);
   EXPECT_EQ(In(0x300, 4), 0xFFFFFFFFu);
   Out(0x300, 4, 0);
   // Read again after writing zero, since a port that kept the write would now answer 0.
   EXPECT_EQ(In(0x300, 4), 0xFFFFFFFFu);
}

TEST_F(DeviceLayerTest, UnregisteringABlockFreesEveryPortOfIt)
{
   for (uint16_t p = 0x100; p < 0x108; p++) {
      IOPort_Register(p, TestPortHandler, &dev_, "blockdev", 0, nullptr, &dev_.lock);
   }
   // The neighbour right after the block. Unregistering 8 ports from 0x100 ends at 0x107, so 0x108
   // must go on answering.
   IOPort_Register(0x108, TestPortHandler, &dev_, "after", 0, nullptr, &dev_.lock);
   IOPort_Unregister(0x100, 8);
   for (uint16_t p = 0x100; p < 0x108; p++) {
      EXPECT_EQ(In(p, 1), 0xFFu) << p;
      EXPECT_EQ(IOPort_Describe(p).kind, IOPORT_KIND_NONE);
   }
   // The reads of the freed ports reached no handler; the count is taken before port 0x108 is
   // read, which does add a call.
   EXPECT_TRUE(dev_.calls.empty());
   EXPECT_EQ(In(0x108, 1), 0x78u);
}

// Stores the value with its low byte inverted, so the cell shows whether the handler ran or the
// value was stored directly. The cell's flags serve as a call counter that goes up for reads as
// well.
int
CellWriteHandler(void *context, uint16_t, uint32_t, uint32_t, uint32_t direction, void *value)
{
   auto *cell = static_cast<SharedCell *>(context);
   if ((direction & IOPORT_DIR_WRITE) != 0) {
      cell->value = *static_cast<uint32_t *>(value) ^ 0xFF;
   }
   cell->flags++;   // counts the handler's calls
   return 1;
}

TEST_F(DeviceLayerTest, ASharedCellPortIsReadFromTheCellAndWrittenThroughItsHandler)
{
   SharedCell *cell = SharedArea_Alloc(1, 0xFFFFFFFF, 0);
   ASSERT_NE(cell, nullptr);
   cell->value = 0xCAFE;
   IOPort_RegisterShared(cell, 0x70, CellWriteHandler, cell, "celldev", 0, nullptr);
   EXPECT_EQ(In(0x70, 2), 0xCAFEu);
   // The read was answered with the cell's 0xCAFE and the counter is still 0, so the handler was
   // not asked.
   EXPECT_EQ(cell->flags, 0);
   Out(0x70, 4, 0x1200);
   EXPECT_EQ(cell->flags, 1);
   // 0x1200 with its low byte inverted is 0x12FF, which proves that the write went through the
   // handler.
   EXPECT_EQ(In(0x70, 4), 0x12FFu);
   IOPort_UnregisterShared(0x70, cell);
   EXPECT_EQ(In(0x70, 4), 0xFFFFFFFFu);
}

TEST_F(DeviceLayerTest, NamedSharedBlocksAreOneZeroFilledBlockWithinTheirReservation)
{
   auto *a = static_cast<uint8_t *>(SharedArea_AllocNamed("devA", 64));
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(64, 0));
   // A mark to tell the same block from a fresh one: asking for the name again must give the same
   // address and must not clear it.
   a[0] = 7;
   EXPECT_EQ(SharedArea_AllocNamed("devA", 64), a);
   EXPECT_EQ(a[0], 7);

   // The reservation is the limit for every later request under that name. Of 128 bytes, 256 are
   // refused without spoiling the name, 96 are granted, 128 then return the same block, and 129
   // are refused.
   SharedArea_Reserve("devB", 128);
   EXPECT_EQ(SharedArea_AllocNamed("devB", 256), nullptr);
   auto *b = static_cast<uint8_t *>(SharedArea_AllocNamed("devB", 96));
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(SharedArea_AllocNamed("devB", 128), b);
   EXPECT_EQ(SharedArea_AllocNamed("devB", 129), nullptr);
}

/* A device's records in the shared area: a head block that points to a ring through an offset. */
struct SharedHead {
   uint32_t ringOffset;
   uint32_t count;
};

// Builds a head and a ring through the device's mapping and walks them through the monitor's
// read-only one. A raw pointer in the head would be meaningless there, so the link is an offset
// from the area's start.
TEST_F(DeviceLayerTest, TheMonitorFollowsOffsetsInItsOwnMappingOfTheArea)
{
   auto *head = static_cast<SharedHead *>(SharedArea_AllocNamed("devHead", sizeof(SharedHead)));
   auto *ring = static_cast<uint32_t *>(SharedArea_AllocNamed("devRing", 16));
   ASSERT_NE(head, nullptr);
   ASSERT_NE(ring, nullptr);
   for (uint32_t i = 0; i < 4; i++) {
      ring[i] = 0x100 + i;
   }
   head->ringOffset = SharedArea_Offset(ring);
   head->count = 4;
   EXPECT_EQ(SharedArea_Pointer(head->ringOffset), ring);

   uint32_t headOffset = SharedArea_FindOffset("devHead");
   // Offset 0 stands for a name that was not found.
   ASSERT_NE(headOffset, 0u);
   auto seen = MonitorRead<SharedHead>(headOffset);
   ASSERT_EQ(seen.count, 4u);
   for (uint32_t i = 0; i < seen.count; i++) {
      // The ring's elements are 4 bytes apart, so the third one is read at ringOffset + 8 and
      // holds 0x102.
      EXPECT_EQ(MonitorRead<uint32_t>(seen.ringOffset + 4 * i), 0x100 + i);
   }
}

struct ChannelDevice {
   std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
};

// Copies 16 bytes whatever the code, so it fits only channels opened with bodies of at least that
// size. The two different return values let the test see that MonChannel_Deliver passes the
// handler's answer on.
uint32_t
ChannelHandler(void *context, uint16_t code, void *body)
{
   auto *d = static_cast<ChannelDevice *>(context);
   const uint8_t *b = static_cast<const uint8_t *>(body);
   d->got.push_back({code, std::vector<uint8_t>(b, b + 16)});
   return code == MONCHANNEL_CODE_RECEIVE_WORK ? 0 : 16;
}

TEST_F(DeviceLayerTest, MonitorChannelsCarryFixedBodiesBothWays)
{
   uint16_t id = MonChannel_Open("net0", 16);
   ASSERT_NE(id, MONCHANNEL_NONE);
   // A name can be open only once; the second request gets no channel and the first one stays
   // usable.
   EXPECT_EQ(MonChannel_Open("net0", 16), MONCHANNEL_NONE);
   ChannelDevice dev;
   MonChannel_SetHandler(id, ChannelHandler, &dev, nullptr);

   uint8_t body[16];
   for (int i = 0; i < 16; i++) {
      body[i] = (uint8_t)i;
   }
   EXPECT_EQ(MonChannel_Deliver(id, 0xBD01, body), 16u);
   EXPECT_EQ(MonChannel_Deliver(id, MONCHANNEL_CODE_RECEIVE_WORK, body), 0u);
   ASSERT_EQ(dev.got.size(), 2u);
   EXPECT_EQ(dev.got[0].first, 0xBD01);
   EXPECT_EQ(dev.got[0].second, std::vector<uint8_t>(body, body + 16));

   // Sending goes the other way: it ends in the harness's Send hook and not in ChannelHandler, so
   // the device's list does not grow.
   MonChannel_Send(id, 0x22, body, 16, 0);
   MonChannel_Send(id, 0, nullptr, 0, 0);
   ASSERT_EQ(Sent().size(), 2u);
   EXPECT_EQ(Sent()[0].channel, id);
   EXPECT_EQ(Sent()[0].code, 0x22);
   EXPECT_EQ(Sent()[0].body, std::vector<uint8_t>(body, body + 16));
   // The message without a body is still recorded, with an empty body.
   EXPECT_TRUE(Sent()[1].body.empty());

   /* The table is full after MONCHANNEL_MAX channels. */
   int opened = 1;
   while (MonChannel_Open(("c" + std::to_string(opened)).c_str(), 4) != MONCHANNEL_NONE) {
      opened++;
   }
   EXPECT_EQ(opened, MONCHANNEL_MAX);
}

class GuestMemoryTest : public DeviceHarness {
protected:
   /* 8 MB of RAM in two mappings that meet at 4 MB. */
   void SetUp() override
   {
      DeviceHarness::SetUp();
      ASSERT_TRUE(VmMem_Reserve(8 << 20));
      // 1024 pages of 4 KB are 4 MB. The second mapping goes on at guest page 1024 and at image
      // page 1024, so the two are neighbours in the image as well and only the mapping border
      // separates them.
      VmMem_Map(0, 1024, 0, VMMEM_KIND_RAM);
      VmMem_Map(1024, 1024, 1024, VMMEM_KIND_RAM);
   }
};

TEST_F(GuestMemoryTest, MappedBytesAreTheImageAndWritesGoThroughIt)
{
   GuestMemMapping *h = nullptr;
   auto *p = static_cast<uint8_t *>(GuestMem_Map(0x1000, 0, 16, 0, GUESTMEM_ACCESS_WRITE, &h));
   ASSERT_FALSE(GuestMem_MapFailed(p));
   ASSERT_NE(h, nullptr);
   // Fifteen characters and the closing zero make exactly the 16 bytes mapped.
   memcpy(p, "sixteen bytes!!", 16);
   EXPECT_EQ(GuestMem_LiveMappings(), 1);
   // Takes the handle's address so that it can clear it, which leaves the caller no stale handle.
   GuestMem_Unmap(&h);
   EXPECT_EQ(h, nullptr);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
   EXPECT_EQ(memcmp(VmMem_GetImage() + 0x1000, "sixteen bytes!!", 16), 0);

   const uint8_t data[4] = {1, 2, 3, 4};
   // 0x500000 is 5 MB, inside the second mapping, while 0x900000 below is 9 MB and past the end of
   // RAM.
   ASSERT_TRUE(GuestMem_Write(4, 0x500000, 0, data));
   EXPECT_EQ(memcmp(VmMem_GetImage() + 0x500000, data, 4), 0);
   EXPECT_FALSE(GuestMem_Write(4, 0x900000, 0, data));
}

// Covers an empty range, an address without RAM, one above 4 GB, a range over the border of two
// mappings and one that runs past the end of the last.
TEST_F(GuestMemoryTest, EachFailureValueNamesItsCause)
{
   struct Case {
      uint64_t address;
      uint32_t length;
      intptr_t expected;
   };
   // 0x3FFFF8 plus 16 is 0x400008, which crosses the border at 4 MB; 0x7FFFF8 plus 16 is 0x800008,
   // past the end at 8 MB. 0x100000000 has a low half of 0, which is valid RAM, so it fails only
   // if the high half is taken into account.
   const Case cases[] = {
      {0x1000, 0, GUESTMEM_MAP_EMPTY},
      {0x900000, 16, GUESTMEM_MAP_OUTSIDE},
      {0x100000000ull, 16, GUESTMEM_MAP_OUTSIDE},
      {0x3FFFF8, 16, GUESTMEM_MAP_ACROSS},
      {0x7FFFF8, 16, GUESTMEM_MAP_BEYOND},
   };
   for (const Case &c : cases) {
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map((uint32_t)c.address, (uint32_t)(c.address >> 32), c.length, 0,
                             GUESTMEM_ACCESS_READ, &h);
      // The cause comes back in the pointer itself, so a caller has to test the result before
      // using it; a null check would not do for every value.
      EXPECT_EQ((intptr_t)p, c.expected) << std::hex << c.address;
      EXPECT_EQ(h, nullptr);
      /* The copies refuse the same ranges. */
      uint8_t bytes[16] = {};
      uint32_t low = (uint32_t)c.address, high = (uint32_t)(c.address >> 32);
      EXPECT_FALSE(GuestMem_ReadPhys(c.length, low, high, bytes)) << std::hex << c.address;
      EXPECT_FALSE(GuestMem_Write(c.length, low, high, bytes)) << std::hex << c.address;
   }
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
}

TEST_F(GuestMemoryTest, EveryHeldMappingHasItsOwnHandleAndReleasedOnesAreNotCounted)
{
   /* More mappings than a thread keeps released records for, twice over. */
   constexpr int kHeld = 20;
   // The second round starts with the records released by the first, so a reused record must again
   // be distinct and counted once.
   for (int round = 0; round < 2; round++) {
      GuestMemMapping *held[kHeld] = {};
      // A set keeps equal handles once, so two mappings that shared a record would make it smaller
      // than kHeld.
      std::set<GuestMemMapping *> distinct;
      for (int i = 0; i < kHeld; i++) {
         void *p = GuestMem_Map(0x1000 + 16 * i, 0, 16, 0, GUESTMEM_ACCESS_READ, &held[i]);
         // The mappings lie 16 bytes apart in the same page: number 3 is at 0x1030. Sharing a page
         // must not make them share a handle.
         ASSERT_EQ(p, VmMem_GetImage() + 0x1000 + 16 * i);
         ASSERT_NE(held[i], nullptr);
         distinct.insert(held[i]);
      }
      EXPECT_EQ(distinct.size(), (size_t)kHeld);
      EXPECT_EQ(GuestMem_LiveMappings(), kHeld);
      // By reference, because GuestMem_Unmap clears the array's own element.
      for (GuestMemMapping *&h : held) {
         GuestMem_Unmap(&h);
         EXPECT_EQ(h, nullptr);
      }
      EXPECT_EQ(GuestMem_LiveMappings(), 0);
   }
   /* A mapping nobody can release and the copies hold nothing. */
   EXPECT_EQ(GuestMem_Map(0x2000, 0, 8, 0, GUESTMEM_ACCESS_READ, nullptr),
             VmMem_GetImage() + 0x2000);
   const uint8_t out[8] = {8, 7, 6, 5, 4, 3, 2, 1};
   uint8_t in[8] = {};
   // Eight bytes from 0x3FFFF8 end exactly at 0x400000, so this range touches the border without
   // crossing it and is accepted, unlike the 16 bytes in the failure cases.
   ASSERT_TRUE(GuestMem_Write(8, 0x3FFFF8, 0, out));
   ASSERT_TRUE(GuestMem_ReadPhys(8, 0x3FFFF8, 0, in));
   EXPECT_EQ(memcmp(in, out, 8), 0);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
}

TEST_F(GuestMemoryTest, AMappingHeldAcrossACheckpointStopsADebugBuild)
{
#ifdef NDEBUG
   GTEST_SKIP() << "live mappings are tracked in debug builds";
#else
   // The layer's checkpoint participant is looked up only after the power-on has run.
   ASSERT_TRUE(CreatePciBus());
   DeviceNameEntry *layer = DeviceName_Find(DEVLAYER_PARTICIPANT);
   ASSERT_NE(layer, nullptr);
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   // With nothing mapped the same step completes, so the death below is due to the held mapping
   // alone.
   EXPECT_EQ(layer->funcs.phase(&ctx, layer->data), CHECKPOINT_DONE);
   // The statement runs in a child process, so the mapping it leaves behind does not exist in this
   // one.
   EXPECT_DEATH(
      {
         GuestMemMapping *h = nullptr;
         GuestMem_Map(0x2000, 0, 8, 0, GUESTMEM_ACCESS_READ, &h);
         layer->funcs.phase(&ctx, layer->data);
      },
      "still held at checkpoint step");
#endif
}

struct MmioDevice {
   UserRecMutex lock;
   uint64_t lastAddress = 0;
   bool lockHeld = false;
};

// Answers with the address's offset in its 4 KB page, so the value shows which address arrived. It
// stores two bytes, so reads must be at least that wide; the memset clears the rest of a wider
// one.
int
MmioHandlerFn(void *context, uint64_t address, uint32_t size, uint32_t direction, void *value)
{
   auto *d = static_cast<MmioDevice *>(context);
   d->lastAddress = address;
   // Holds for the last access only, unlike the sticky flag of the port device.
   d->lockHeld = UserRecMutex_IsLockedByCaller(&d->lock);
   if ((direction & IOPORT_DIR_READ) != 0) {
      memset(value, 0, size);
      *static_cast<uint16_t *>(value) = (uint16_t)(address & 0xFFF);
   }
   return 1;
}

TEST_F(DeviceLayerTest, WindowsRouteTheirPagesAndTheTablesFailWithTheirValues)
{
   MmioDevice d;
   UserRecMutex_Init(&d.lock, 42);
   uint32_t dev = PciDev_Register(24, 0, "mmiodev", MmioHandlerFn, &d.lock, &d);
   ASSERT_LT(dev, (uint32_t)MMIO_MAX_HANDLES);
   // Windows are given in pages: page 0xFEBF0 covers the addresses 0xFEBF0000 to 0xFEBF0FFF, so a
   // read at 0xFEBF0123 yields 0x123.
   uint32_t mapping = Mmio_Map(dev, 0xFEBF0, 1, 6);
   ASSERT_NE(mapping, (uint32_t)MMIO_NO_MAPPING);
   EXPECT_EQ(Mmio_Map(dev, 0xFEBF0, 1, 6), (uint32_t)MMIO_NO_MAPPING);   // the page is taken
   EXPECT_EQ(MmioRead(0xFEBF0123, 2), 0x123u);
   EXPECT_EQ(d.lastAddress, 0xFEBF0123u);
   EXPECT_TRUE(d.lockHeld);
   Mmio_Unmap(mapping);
   // After the unmapping the address belongs to nobody and reads as all ones, like an empty port.
   EXPECT_EQ(MmioRead(0xFEBF0123, 4), 0xFFFFFFFFu);

   /* Every table is small and fixed: the next handle after the last is the failure value. */
   uint32_t h = 0;
   // Starts at 0 although a device is registered already: the monitor's windows and the devices
   // are counted in separate tables, each with MMIO_MAX_HANDLES places.
   int windows = 0;
   while ((h = Mmio_RegisterMonitor(4, 64, "win", 1, 0, 0)) < MMIO_MAX_HANDLES) {
      windows++;
   }
   EXPECT_EQ(windows, MMIO_MAX_HANDLES);
   EXPECT_GE(h, (uint32_t)MMIO_MAX_HANDLES);
   // Starts at 1 for mmiodev, which keeps its place after its window is unmapped.
   int devices = 1;
   while (PciDev_Register(24, 0, "more", MmioHandlerFn, nullptr, &d) < MMIO_MAX_HANDLES) {
      devices++;
   }
   EXPECT_EQ(devices, MMIO_MAX_HANDLES);
   static uint8_t wrapped[4096];
   uint32_t slot = MemRegion_Wrap(1, 0, "fb", wrapped);
   ASSERT_LT(slot, (uint32_t)MEMREGION_MAX_SLOTS);
   // Starts at 1 for the wrapped buffer: wrapped and allocated regions share one table, so once it
   // is full MemRegion_Wrap fails too.
   int regions = 1;
   while (MemRegion_Alloc(1, 0, "rom") != MEMREGION_NONE) {
      regions++;
   }
   EXPECT_EQ(regions, MEMREGION_MAX_SLOTS);
   EXPECT_GE(MemRegion_Wrap(1, 0, "fb2", wrapped), (uint32_t)MEMREGION_MAX_SLOTS);
   UserRecMutex_Destroy(&d.lock);
}

struct TimerDevice {
   UserRecMutex lock;
   int fired = 0;
   bool lockHeld = true;
};

void
TimerFired(void *context)
{
   auto *d = static_cast<TimerDevice *>(context);
   d->fired++;
   // Stays false after one call without the lock, so the test looks at fired as well before it
   // relies on this.
   d->lockHeld = d->lockHeld && UserRecMutex_IsLockedByCaller(&d->lock);
}

TEST_F(DeviceLayerTest, TimersFollowTheVirtualClockUnderTheirOwnerLock)
{
   TimerDevice d;
   UserRecMutex_Init(&d.lock, 41);
   int64_t start = Time_NowUs();
   EXPECT_EQ(start, Now());
   // -1 means that no timer is waiting, as opposed to 0 for one that is due now.
   EXPECT_EQ(Timer_TimeToNext(), -1);
   ASSERT_TRUE(Timer_Start(TimerFired, &d, 1000, 0, &d.lock, 1));
   EXPECT_EQ(Timer_TimeToNext(), 1000);
   // One microsecond short of the deadline, to show that the timer does not fire early; the next
   // step of 1 reaches it exactly.
   Advance(999);
   EXPECT_EQ(d.fired, 0);
   EXPECT_EQ(Timer_TimeToNext(), 1);
   Advance(1);
   EXPECT_EQ(d.fired, 1);
   EXPECT_TRUE(d.lockHeld);
   // The timer fired once and was not armed again.
   EXPECT_EQ(Timer_TimeToNext(), -1);
   EXPECT_EQ(Clock_NowUs(0), start + 1000);

   ASSERT_TRUE(Timer_Start(TimerFired, &d, 500, 0, &d.lock, 1));
   // The first cancel finds the timer and the second has nothing left to find. Advancing past the
   // 500 microseconds then leaves fired at 1.
   EXPECT_TRUE(Timer_Cancel(TimerFired, &d, 0));
   EXPECT_FALSE(Timer_Cancel(TimerFired, &d, 0));
   Advance(1000);
   EXPECT_EQ(d.fired, 1);
   EXPECT_EQ(ReplayStamp_Get(), Now());
   UserRecMutex_Destroy(&d.lock);
}

TEST_F(DeviceLayerTest, InterruptOutputsReachTheControllerInOrder)
{
   // No PCI function is attached, so the level goes out on the line number given.
   IrqState st{0, nullptr};
   Irq_SetLevel(5, &st, 1);
   Irq_Pulse(12);
   Irq_Pulse(12);
   Irq_SetLevel(5, &st, 0);
   Irq_SetLevel(IRQ_NO_LINE, &st, 1);   // a device without a line
   EXPECT_EQ(st.level, 1u);
   EXPECT_EQ(Irq_IsaLevel(5), 0u);
   EXPECT_EQ(Irq_PulseCount(12), 2u);
   std::vector<IrqEvent> e = Irq_Events();
   ASSERT_EQ(e.size(), 4u);
   EXPECT_EQ(e[0].kind, 0);
   EXPECT_EQ(e[0].level, 1u);
   EXPECT_EQ(e[1].kind, 1);
   EXPECT_EQ(e[1].line, 12u);
   EXPECT_EQ(e[3].level, 0u);
   Device_Synchronize();
   EXPECT_EQ(SynchronizeCount(), 1);
}

/* Every function keeps its own level, however many drive one, until the record is reset. */
TEST_F(DeviceLayerTest, EachPciFunctionsLevelIsKeptUntilTheReset)
{
   ASSERT_EQ(PciBus_Get(), nullptr) << "without a bus the functions are only names";
   constexpr int kFunctions = 150;
   // Only the addresses of these bytes matter: each stands for a different function. They are no
   // real PciFunction objects, which is why the test first insists that there is no bus.
   static char names[kFunctions];
   auto function = [](int i) { return reinterpret_cast<PciFunction *>(&names[i]); };
   std::vector<IrqState> states(kFunctions);
   for (int round = 0; round < 2; round++) {
      for (int i = 0; i < kFunctions; i++) {
         states[i].function = function(i);
         // In round 0 the functions 0, 3, 6 and so on are high, in round 1 the functions 2, 5, 8.
         // Each one that was high has to drop, so a level left over from the first round is
         // noticed.
         Irq_SetLevel(IRQ_NO_LINE, &states[i], (uint32_t)((i + round) % 3 == 0));
      }
      // A loop of its own, after all levels are set, so that a function whose level was
      // overwritten by a later one is caught.
      for (int i = 0; i < kFunctions; i++) {
         ASSERT_EQ(Irq_FunctionLevel(function(i)), (uint32_t)((i + round) % 3 == 0))
            << "round " << round << ", function " << i;
      }
   }
   EXPECT_EQ(Irq_FunctionLevel(nullptr), 0u);
   Irq_Reset();
   for (int i = 0; i < kFunctions; i++) {
      ASSERT_EQ(Irq_FunctionLevel(function(i)), 0u) << i;
   }
   // The last function is driven first after the reset, and function 0 must not pick up its level.
   Irq_SetLevel(IRQ_NO_LINE, &states[kFunctions - 1], 1);
   EXPECT_EQ(Irq_FunctionLevel(function(kFunctions - 1)), 1u);
   EXPECT_EQ(Irq_FunctionLevel(function(0)), 0u);
   EXPECT_TRUE(Irq_Events().empty()) << "without a bus no routed level reaches the controller";
}

/* A machine that runs for long raises interrupts without end: the record keeps the newest ones. */
TEST_F(DeviceLayerTest, TheInterruptRecordKeepsTheNewestOutputsInOrder)
{
   // Fills the record twice and seven more, so the oldest kept output does not fall on a multiple
   // of the record's size.
   const uint32_t total = IRQ_EVENTS_KEPT * 2 + 7;
   for (uint32_t i = 0; i < total; i++) {
      // The running number is passed as the level, which makes every output recognisable later.
      Irq_RouteInput(nullptr, i % IRQ_ROUTES, i);
   }
   std::vector<IrqEvent> e = Irq_Events();
   ASSERT_EQ(e.size(), (size_t)IRQ_EVENTS_KEPT);
   for (uint32_t k = 0; k < IRQ_EVENTS_KEPT; k++) {
      // The oldest output still kept is number IRQ_EVENTS_KEPT + 7; from there they must follow
      // without a gap.
      uint32_t i = total - IRQ_EVENTS_KEPT + k;
      ASSERT_EQ(e[k].level, i) << k;
      ASSERT_EQ(e[k].line, i % IRQ_ROUTES) << k;
   }
   EXPECT_EQ(Irq_RouteLevel((total - 1) % IRQ_ROUTES), total - 1);
   Irq_Reset();
   EXPECT_TRUE(Irq_Events().empty());
   // A single pulse must come back as the only event, so the reset also put the record's position
   // back.
   Irq_Pulse(3);
   ASSERT_EQ(Irq_Events().size(), 1u);
   EXPECT_EQ(Irq_Events()[0].kind, 1);
}

// Uses no fixture, since the containers need neither a machine nor a monitor.
TEST(DeviceContainers, PoolsListsAndSparseArraysKeepTheirElements)
{
   Pool *pool = Pool_Create(12, 2);
   PoolList list;
   PoolList_Init(&list, pool);
   for (uint32_t i = 0; i < 5; i++) {
      auto *p = static_cast<uint32_t *>(PoolList_Append(&list));
      ASSERT_NE(p, nullptr);
      // A new element is expected to be zero-filled before the test writes its number into it.
      EXPECT_EQ(p[0], 0u);
      p[0] = i;
   }
   EXPECT_EQ(PoolList_Count(&list), 5u);
   EXPECT_EQ(Pool_InUse(pool), 5u);
   PoolList copy;
   PoolList_Init(&copy, pool);
   ASSERT_TRUE(PoolList_CopyFrom(&copy, &list, pool));
   uint32_t expect = 0;
   for (PoolNode *n = copy.head; n != nullptr; n = n->next) {
      // The copy must hold the numbers 0 to 4 in the order they were appended.
      EXPECT_EQ(*static_cast<uint32_t *>(PoolList_Payload(n)), expect++);
   }
   // Both lists take their nodes from the same pool, so both are emptied before its count can
   // reach 0 and before the pool is destroyed.
   PoolList_Clear(&list);
   PoolList_Clear(&copy);
   EXPECT_EQ(Pool_InUse(pool), 0u);
   Pool_Destroy(pool);

   SparseArray table;
   SparseArray_Init(&table, 4, 8);
   ASSERT_TRUE(SparseArray_SetCount(&table, 10));
   SparseArray_SetPresent(&table, 2, 1);
   SparseArray_SetPresent(&table, 6, 1);
   SparseArray_SetPresent(&table, 6, 0);
   EXPECT_TRUE(SparseArray_IsPresent(&table, 2));
   EXPECT_FALSE(SparseArray_IsPresent(&table, 6));
   // Trimming cuts the table behind the last present element. Element 6 was removed again, so 2 is
   // the last one and 3 of the 10 places remain.
   SparseArray_Trim(&table);
   EXPECT_EQ(table.count, 3u);
   SparseArray_Destroy(&table);
}

TEST_F(DeviceLayerTest, FirmwareImagesAreFoundByPathNameOrResource)
{
   std::string dir = root_.path("fw");
   ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/option.rom", std::string(100, 'a')));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/rom-7.bin", std::string(50, 'b')));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("abs.rom"), std::string(30, 'c')));
   // The directory setting has to be loaded before Rom_Load can resolve a bare name or a resource
   // number.
   LoadSettings("firmware.directory = \"" + dir + "\"\n");
   struct Case {
      std::string name;
      uint32_t resource;
      size_t max;
      size_t expected;
      char first;
   };
   // A resource number alone finds rom-7.bin. An image of 100 bytes with a limit of 99 is refused,
   // not cut short. The path ../abs.rom leads to an existing file outside the firmware directory
   // and still loads nothing, while the absolute path to it works.
   const Case cases[] = {
      {"option.rom", 0, 4096, 100, 'a'},
      {"", 7, 4096, 50, 'b'},
      {root_.path("abs.rom"), 0, 4096, 30, 'c'},
      {"missing.rom", 0, 4096, 0, 0},
      {"option.rom", 0, 99, 0, 0},
      {"../abs.rom", 0, 4096, 0, 0},
   };
   for (const Case &c : cases) {
      // Always larger than the files, so c.max alone sets the limit in the case of 99 bytes.
      std::vector<char> buffer(4096, 0);
      size_t n = Rom_Load(nullptr, c.name.empty() ? nullptr : c.name.c_str(), c.resource,
                          buffer.data(), c.max);
      EXPECT_EQ(n, c.expected) << c.name << " " << c.resource;
      if (c.expected != 0) {
         EXPECT_EQ(buffer[0], c.first);
      }
   }
}

}  // namespace
