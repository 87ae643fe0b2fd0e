/*
 * platWindow_test.cpp --
 *
 *    The platform's event bits, register window and message queues on a
 *    powered-on platform: the event bits' rules as a table of steps, the
 *    window reached through the function's I/O and memory BARs as the
 *    guest programs them, and the queues played by the guest's platform
 *    driver (read the head message, reply), with their checkpoints.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/platEvents.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/state/checkpoint.h"

namespace {

/* Times the chipset's callback drove line 9, and its level now. */
size_t
LineEvents(void)
{
   size_t n = 0;
   for (const IrqEvent &e : Irq_Events()) {
      // Callers compare the count before and after a step, so events left from power-on don't
      // matter.
      n += e.kind == 0 && e.line == CHIPSET_EVENT_IRQ ? 1 : 0;
   }
   return n;
}

class PlatformTest : public DeviceHarness {
protected:
   // Not part of SetUp, because one test needs other settings. A failed ASSERT in here returns
   // from this helper only, not from the test that called it.
   void PowerOn(const std::string &settings = "hotplug.capabilities = \"31\"\n")
   {
      LoadSettings(settings);
      ASSERT_TRUE(CreatePciBus());
      win_ = PlatWin_Get();
      ASSERT_NE(win_, nullptr);
   }
   /* The window function's device number on the root bus. */
   uint32_t Device() const { return (PciFunc_Key(win_->function) >> 3) & 31; }
   void ProgramBars(uint32_t io, uint32_t mem)
   {
      // 0x10 is the I/O base register and 0x14 the memory one. Both go through configuration
      // space, so the function must exist and win_ must be set.
      ConfigWrite(0, Device(), 0, 0x10, 4, io);
      ConfigWrite(0, Device(), 0, 0x14, 4, mem);
   }
   PlatWinDevice *win_ = nullptr;
};

/* ---- event bits ---- */

TEST_F(PlatformTest, EventBitsFollowTheirRules)
{
   PowerOn();
   // Bits 8 to 39 fill bytes 1 to 4, which the enable writes at offset 1 need at the end. In byte
   // 0 only bit 5 is declared, so bit 0 can play the bit that isn't present.
   for (uint32_t b = 8; b < 40; b++) {
      PlatEvents_Declare(b, 0);
   }
   PlatEvents_Declare(5, 0);
   struct Step {
      const char *what;
      std::function<void()> act;
      size_t notifies;            // line-9 evaluations the step causes
      uint32_t status0, enable0, line;
   };
   const Step steps[] = {
      {"a raise with the bit disabled notifies", [] { PlatEvents_Raise(5); }, 1, 0x20, 0, 0},
      {"raising a set bit again does not", [] { PlatEvents_Raise(5); }, 0, 0x20, 0, 0},
      {"enabling it asserts line 9", [] { PlatEvents_WriteEnable(0, 0x20, 4); }, 1, 0x20, 0x20, 1},
      {"enabling a bit not present changes nothing", [] { PlatEvents_WriteEnable(0, 0x21, 4); },
       0, 0x20, 0x20, 1},
      {"the guest cannot clear a held bit", [] { PlatEvents_WriteStatus(0, 0x20); }, 0, 0x20,
       0x20, 1},
      {"a status write of 0 does not notify", [] { PlatEvents_WriteStatus(0, 0); }, 0, 0x20, 0x20,
       1},
      {"released, the same write clears it",
       [] {
          PlatEvents_Release(5);
          PlatEvents_WriteStatus(0, 0x20);
       },
       1, 0, 0x20, 0},
   };
   for (const Step &s : steps) {
      // Counted per step, so the table states how many evaluations each action causes and not a
      // running total.
      size_t before = LineEvents();
      s.act();
      EXPECT_EQ(LineEvents() - before, s.notifies) << s.what;
      EXPECT_EQ(PlatEvents_ReadStatus(0) & 0xFF, s.status0) << s.what;
      EXPECT_EQ(PlatEvents_ReadEnable(0) & 0xFF, s.enable0) << s.what;
      EXPECT_EQ(Irq_IsaLevel(CHIPSET_EVENT_IRQ), s.line) << s.what;
      EXPECT_EQ(PlatEvents_IsAsserted(), s.line == 1) << s.what;
   }
   /* A 1-byte enable write at offset 1 reaches byte 1 only. */
   PlatEvents_WriteEnable(1, 0xFFFFFFFF, 1);
   EXPECT_EQ(PlatEvents_ReadEnable(1), 0xFFu);
   PlatEvents_WriteEnable(1, 0xFFFFFFFF, 4);
   // Four bytes from offset 1 cover bits 8 to 39, all of them declared above, so every bit written
   // sticks.
   EXPECT_EQ(PlatEvents_ReadEnable(1), 0xFFFFFFFFu);
   EXPECT_EQ(PlatEvents_ReadEnable(6), 0u) << "offsets above 5 read 0";
}

TEST_F(PlatformTest, ARestoredUnknownStatusBitIsKeptWarnedAboutAndNotifiesOnce)
{
   PowerOn();
   for (uint32_t b : {1u, 3u, 5u}) {
      PlatEvents_Declare(b, 0);
   }
   // 0x2A is bits 1, 3 and 5. With bits 5 and 1 raised next, the saved status is 0x22.
   PlatEvents_WriteEnable(0, 0x2A, 4);
   PlatEvents_Raise(5);
   PlatEvents_Raise(1);
   std::string path = root_.path("events.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "events", [](CheckpointCtx *c) {
      return PlatEvents_Checkpoint(c);
   }));
   // After this, bit 5 is the one saved bit that nobody declares: bit 1 is declared again, and bit
   // 2 is new and was never enabled. The restored enable is therefore 0x2A without 0x20, which is
   // 0x0A.
   PlatEvents_Withdraw(5);
   PlatEvents_Withdraw(1);
   PlatEvents_Declare(1, 0);
   PlatEvents_Declare(2, 0);
   PlatEvents_Declare(3, 0);
   size_t before = LineEvents();
   ASSERT_TRUE(RestoreCheckpoint(path, "events", [](CheckpointCtx *c) {
      return PlatEvents_Checkpoint(c);
   }));
   EXPECT_EQ(PlatEvents_ReadStatus(0) & 0xFF, 0x22u) << "bit 5 is kept";
   EXPECT_EQ(PlatEvents_ReadEnable(0) & 0xFF, 0x0Au) << "the enable of bit 5 is dropped";
   EXPECT_EQ(LineEvents() - before, 1u);
   EXPECT_NE(LogText().find("restored status 0 is 0x22"), std::string::npos) << LogText();
}

/* ---- the window ---- */

/* A range whose byte i reads base + i and which notes what is written. */
struct TestRange {
   uint8_t base;
   std::vector<uint8_t> written;
   static uint32_t Read(void *c, uint32_t offset, uint32_t length, uint8_t *dst)
   {
      for (uint32_t i = 0; i < length; i++) {
         // The value follows the offset within the range, so a read that starts at the wrong place
         // gives wrong bytes.
         dst[i] = (uint8_t)(static_cast<TestRange *>(c)->base + offset + i);
      }
      return length;
   }
   static uint32_t Write(void *c, uint32_t, uint32_t length, const uint8_t *src)
   {
      auto *t = static_cast<TestRange *>(c);
      // Appended, so successive writes pile up in order; the offset isn't noted.
      t->written.insert(t->written.end(), src, src + length);
      return length;
   }
};

TEST_F(PlatformTest, TheIoBarSizesMapsAndReachesTheWindow)
{
   PowerOn();
   EXPECT_EQ(ConfigRead(0, Device(), 0, 0x00, 2), (uint32_t)PLATWIN_DEFAULT_VENDOR);
   // An unprogrammed I/O BAR still reads 1, as bit 0 marks it as I/O space.
   EXPECT_EQ(ConfigRead(0, Device(), 0, 0x10, 4), 1u);
   // The usual sizing step: write all ones and see which bits stick. 0xFFE1 without its type bit
   // is 0xFFE0, and 0x10000 - 0xFFE0 is 0x20, so 32 ports.
   ConfigWrite(0, Device(), 0, 0x10, 4, 0xFFFFFFFF);
   EXPECT_EQ(ConfigRead(0, Device(), 0, 0x10, 4), 0x0000FFE1u);
   EXPECT_EQ(PlatWin_GetIoBar(), 0x0000FFE1u);
   EXPECT_EQ(IOPort_Describe(0xFFE0).kind, IOPORT_KIND_NONE) << "0xFFE0 is no base";
   EXPECT_EQ(win_->ioBase, 0u);
   ConfigWrite(0, Device(), 0, 0x10, 4, 0x1001);
   EXPECT_EQ(PlatWin_GetIoBar(), 0x1001u);
   // Of the 32 ports only the index at +0, the data at +4 and the sixteen direct ports from +0x10
   // are claimed.
   for (uint32_t p = 0x1000; p < 0x1020; p++) {
      bool wanted = p == 0x1000 || p == 0x1004 || p >= 0x1010;
      EXPECT_EQ(IOPort_Describe((uint16_t)p).kind != IOPORT_KIND_NONE, wanted) << std::hex << p;
   }

   // The ranges cover 0x5000-0x5001 and 0x5003-0x5004, leaving 0x5002 to nobody. A dword at 0x5000
   // thus gathers A0, A1, 00 and B0, low byte first, and a written dword is split in the same way.
   TestRange a{0xA0, {}}, b{0xB0, {}};
   PlatWinRange *ra = PlatWin_AddRange("a", 0x5000, 2, TestRange::Read, TestRange::Write, &a);
   PlatWinRange *rb = PlatWin_AddRange("b", 0x5003, 2, TestRange::Read, TestRange::Write, &b);
   Out(0x1000, 4, 0x5000);
   EXPECT_EQ(In(0x1004, 4), 0xB000A1A0u) << "two ranges and a gap of zero";
   EXPECT_EQ(In(0x1000, 4), 0x5000u) << "the index does not advance";
   Out(0x1004, 4, 0x44332211);
   EXPECT_EQ(a.written, std::vector<uint8_t>({0x11, 0x22}));
   EXPECT_EQ(b.written, std::vector<uint8_t>({0x44})) << "the gap's byte is dropped";
   // A 2-byte write uses only the low half of the value and sets the whole index, so 0xFFFF does
   // not appear in it.
   Out(0x1000, 2, 0xFFFF1234);
   EXPECT_EQ(In(0x1000, 4), 0x00001234u);
   Out(0x1000, 3, 0x123456);
   EXPECT_EQ(In(0x1000, 4), 0u) << "an access of another size clears the index";
   /* The direct ports reach offsets 0-15: nothing is there. */
   EXPECT_EQ(In(0x1013, 1), 0u);
   // The window holds pointers to a and b, so the ranges must go before these locals do.
   PlatWin_RemoveRange(ra);
   PlatWin_RemoveRange(rb);
}

TEST_F(PlatformTest, TheMemoryBarShowsTheSameWindow)
{
   PowerOn();
   // Sizing again: 0xFFE00000 leaves 0x200000 bytes, and bit 3 in the low digit marks the memory
   // as prefetchable. That bit is read-only, so the base written below without it reads back with
   // it.
   ConfigWrite(0, Device(), 0, 0x14, 4, 0xFFFFFFFF);
   EXPECT_EQ(ConfigRead(0, Device(), 0, 0x14, 4), 0xFFE00008u) << "2 MB, prefetchable";
   ConfigWrite(0, Device(), 0, 0x14, 4, 0xE0000000);
   EXPECT_EQ(PlatWin_GetMemBar(), 0xE0000008u);
   TestRange a{0x10, {}};
   PlatWinRange *ra = PlatWin_AddRange("a", 0x5000, 4, TestRange::Read, TestRange::Write, &a);
   // The offset into the BAR is the same window offset that the index port selects, here 0x5000.
   EXPECT_EQ(MmioRead(0xE0005000, 4), 0x13121110u);
   // Starts two bytes before the range's end: 0x12 and 0x13 are served and the rest is filled with
   // zeros.
   EXPECT_EQ(MmioRead(0xE0005002, 4), 0x00001312u);
   EXPECT_EQ(MmioRead(0xE01FF000, 4), 0u) << "the BAR's last page reads zero";
   MmioWrite(0xE0005001, 2, 0xBEEF);
   EXPECT_EQ(a.written, std::vector<uint8_t>({0xEF, 0xBE}));
   /* The BAR moves. */
   ConfigWrite(0, Device(), 0, 0x14, 4, 0xE0200000);
   // The new base lies directly behind the old 2 MB; the range is still found at offset 0x5000
   // without being added again.
   EXPECT_EQ(MmioRead(0xE0205000, 1), 0x10u);
   // Pages are named by address >> 12, so 0xE0005000 is page 0xE0005.
   EXPECT_EQ(Mmio_DescribePage(0xE0005), 0) << "the old pages are unmapped";
   PlatWin_RemoveRange(ra);
}

TEST_F(PlatformTest, WithTheMaskZeroNoFunctionExistsAndNoRangeIsAdded)
{
   PowerOn("");
   EXPECT_EQ(win_->enabled, 0);
   EXPECT_EQ(win_->function, nullptr);
   EXPECT_EQ(win_->ranges, nullptr);
   EXPECT_EQ(DefaultQueue_Get(), nullptr);
   // Setting the BAR directly must not map any ports while the window is disabled.
   PlatWin_SetIoBar(0x1001);
   EXPECT_EQ(IOPort_Describe(0x1000).kind, IOPORT_KIND_NONE);
   for (uint32_t d = 1; d < 32; d++) {
      // An empty device reads 0xFFFF here, so the scan shows that the window's function wasn't
      // placed at any other device number either.
      EXPECT_NE(ConfigRead(0, d, 0, 0, 2), (uint32_t)PLATWIN_DEFAULT_VENDOR) << d;
   }
}

TEST_F(PlatformTest, TheBarsSurviveACheckpoint)
{
   PowerOn();
   ProgramBars(0x2001, 0xD0000000);
   Out(0x2000, 4, 0x1234);
   std::string path = root_.path("window.chk");
   DeviceDesc *desc = &win_->desc;
   ASSERT_TRUE(SaveCheckpoint(path, "window", [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   }));
   // Both BARs and the index are moved away first, so the restore has to bring back the mappings
   // and not just the register values.
   ProgramBars(0x3001, 0xC0000000);
   Out(0x3000, 4, 0);
   ASSERT_TRUE(RestoreCheckpoint(path, "window", [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(PlatWin_GetIoBar(), 0x2001u);
   EXPECT_EQ(PlatWin_GetMemBar(), 0xD0000008u);
   EXPECT_EQ(In(0x2000, 4), 0x1234u);
   // The ports mapped in the meantime must be given up, or the window would answer at two places.
   EXPECT_EQ(IOPort_Describe(0x3000).kind, IOPORT_KIND_NONE);
   EXPECT_EQ(Mmio_DescribePage(0xD0000), 1);
   EXPECT_EQ(Mmio_DescribePage(0xC0000), 0);
}

/* ---- queues ---- */

struct Replies {
   struct Reply {
      uint32_t value, argument, reply;
   };
   // In the order of the replies, which the tests use to check that messages are answered first
   // in, first out.
   std::vector<Reply> got;
   static void Fn(void *data, uint32_t value, uint32_t argument, uint32_t reply)
   {
      static_cast<Replies *>(data)->got.push_back({value, argument, reply});
   }
};

class PlatQueueTest : public PlatformTest {
protected:
   void SetUp() override
   {
      PlatformTest::SetUp();
      PowerOn();
      ProgramBars(0x1001, 0xE0000000);
      PlatEvents_WriteEnable(0, 1u << PLATQUEUE_DEFAULT_BIT, 4);
      // A null queue means the default one, which exists only once the platform is powered on. 7
      // is the kind that the guest finds in each message from this listener.
      listener_ = PlatQueue_AddListener(nullptr, 7, Replies::Fn, &replies_);
      ASSERT_NE(listener_, nullptr);
   }
   void TearDown() override
   {
      // Removed before the base class takes the platform down; the listener points at replies_, a
      // member of this fixture.
      PlatQueue_RemoveListener(listener_);
      PlatformTest::TearDown();
   }
   // A reply is a 4-byte write at the start of the queue's range; other sizes are passed only to
   // show that they are ignored.
   void GuestReply(uint32_t r, uint32_t size = 4) { MmioWrite(kQueue, size, r); }
   bool BitSet() const { return (PlatEvents_ReadStatus(0) & (1u << PLATQUEUE_DEFAULT_BIT)) != 0; }
   void GuestClear() { PlatEvents_WriteStatus(0, 1u << PLATQUEUE_DEFAULT_BIT); }
   // The memory BAR programmed in SetUp plus the queue's start within the window, so the queue is
   // reached as the guest's driver would.
   static constexpr uint64_t kQueue = 0xE0000000 + PLATQUEUE_DEFAULT_START;
   Replies replies_;
   PlatQueueListener *listener_ = nullptr;
};

TEST_F(PlatQueueTest, TheBitIsHeldWhileMessagesWait)
{
   size_t before = LineEvents();
   const uint32_t payload[2] = {1, 2};
   PlatQueue_Post(listener_, 10, 20, payload, sizeof payload);
   PlatQueue_Post(listener_, 11, 21, payload, sizeof payload);
   EXPECT_EQ(LineEvents() - before, 1u) << "two posts raise the event once";
   EXPECT_EQ(Irq_IsaLevel(CHIPSET_EVENT_IRQ), 1u);
   // Reply first, then clear: while a message waits, the bit is held and the clearing write has no
   // effect. With two messages queued, only the second round gets it down.
   GuestReply(0);
   GuestClear();
   EXPECT_TRUE(BitSet()) << "still held after the first reply";
   GuestReply(0);
   GuestClear();
   EXPECT_FALSE(BitSet()) << "released by the second";
   EXPECT_EQ(Irq_IsaLevel(CHIPSET_EVENT_IRQ), 0u);
   ASSERT_EQ(replies_.got.size(), 2u);
   EXPECT_EQ(replies_.got[0].value, 10u);
   EXPECT_EQ(replies_.got[1].value, 11u);
}

TEST_F(PlatQueueTest, TheGuestReadsTheHeadAndRepliesWithFourBytes)
{
   const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
   PlatQueue_Post(listener_, 5, 6, payload, sizeof payload);
   // Little-endian, so the low half is the zero dword at offset 0 and the high half is the kind,
   // 7, at offset 4.
   EXPECT_EQ(MmioRead(kQueue, 8), 0x0000000700000000ull) << "four zero bytes, then the kind";
   // Three payload bytes were posted; the fourth byte read lies past the record and is zero.
   EXPECT_EQ(MmioRead(kQueue + 8, 4), 0x00CCBBAAu) << "the payload, zero beyond the record";
   GuestReply(0x5678, 2);
   EXPECT_EQ(PlatQueue_Count(DefaultQueue_Get()), 1u) << "a 2-byte write removes nothing";
   MmioWrite(kQueue + 4, 4, 1);
   EXPECT_EQ(PlatQueue_Count(DefaultQueue_Get()), 1u) << "nor does a write at another offset";
   GuestReply(0x12345678);
   ASSERT_EQ(replies_.got.size(), 1u);
   EXPECT_EQ(replies_.got[0].value, 5u);
   EXPECT_EQ(replies_.got[0].argument, 6u);
   EXPECT_EQ(replies_.got[0].reply, 0x12345678u);
   EXPECT_EQ(MmioRead(kQueue + 4, 4), 0u) << "an empty queue reads zero";
   // A reply with nothing queued calls no listener and is only logged.
   GuestReply(1);
   EXPECT_NE(LogText().find("with no message queued"), std::string::npos);
}

TEST_F(PlatQueueTest, AReplyToARemovedSenderIsDropped)
{
   Replies other;
   PlatQueueListener *gone = PlatQueue_AddListener(nullptr, 9, Replies::Fn, &other);
   PlatQueue_Post(gone, 1, 1, nullptr, 0);
   PlatQueue_Post(listener_, 2, 2, nullptr, 0);
   // Removing the listener leaves its message in the queue. It still takes up one reply, so the
   // guest's replies stay in step with the messages it has seen.
   PlatQueue_RemoveListener(gone);
   GuestReply(3);
   EXPECT_TRUE(other.got.empty());
   EXPECT_TRUE(replies_.got.empty());
   EXPECT_EQ(PlatQueue_Count(DefaultQueue_Get()), 1u);
   // The second reply finds the remaining message and reaches the listener that is still there.
   GuestReply(4);
   ASSERT_EQ(replies_.got.size(), 1u);
}

TEST_F(PlatQueueTest, QueuedMessagesRoundTripACheckpoint)
{
   PlatQueue *q = DefaultQueue_Get();
   for (uint32_t i = 0; i < 3; i++) {
      // Payloads of 4, 8 and 12 bytes with different contents, so a mix-up of lengths or order
      // would show in the image.
      std::vector<uint8_t> payload(4 * (i + 1));
      for (size_t k = 0; k < payload.size(); k++) {
         payload[k] = (uint8_t)(i * 16 + k);
      }
      PlatQueue_Post(listener_, 100 + i, 200 + i, payload.data(), (uint32_t)payload.size());
   }
   // Copies each message into a byte vector, because the messages themselves are gone once the
   // guest has replied. The length counts from the kind onward, so the copy starts at the kind and
   // takes in the payload behind it.
   auto image = [&]() {
      std::vector<std::vector<uint8_t>> out;
      for (PlatQueueMessage *m = q->head; m != nullptr; m = m->next) {
         std::vector<uint8_t> rec(12 + m->length);
         memcpy(rec.data(), &m->value, 4);
         memcpy(rec.data() + 4, &m->argument, 4);
         memcpy(rec.data() + 8, &m->length, 4);
         memcpy(rec.data() + 12, &m->kind, m->length);
         out.push_back(rec);
      }
      return out;
   };
   auto saved = image();
   std::string path = root_.path("queue.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "queue", [q](CheckpointCtx *c) {
      return PlatQueue_Checkpoint(c, q, 0);
   }));
   // Drains the queue and clears the bit, so the messages and the raised bit found later must come
   // from the restore.
   for (int i = 0; i < 3; i++) {
      GuestReply(0);
   }
   GuestClear();
   ASSERT_FALSE(BitSet());
   ASSERT_TRUE(RestoreCheckpoint(path, "queue", [q](CheckpointCtx *c) {
      return PlatQueue_Checkpoint(c, q, 0);
   }));
   EXPECT_EQ(image(), saved);
   EXPECT_TRUE(BitSet()) << "restored messages raise the bit";
   GuestReply(0xAB);
   // Three replies came from the draining and this is the fourth. Its value, 100, shows that the
   // first message posted is again at the head and that its listener was found.
   ASSERT_EQ(replies_.got.size(), 4u);
   EXPECT_EQ(replies_.got[3].value, 100u);

   /* A message shorter than its kind fails the restore. */
   std::string bad = root_.path("bad.chk");
   ASSERT_TRUE(SaveCheckpoint(bad, "queue", [](CheckpointCtx *c) {
      // One record of 2 bytes, while the kind alone takes 4. The items are written by hand under
      // the queue's own names, so the restore gets as far as checking the length.
      uint32_t count = 1, length = 2;
      uint64_t pair = 0;
      uint8_t bytes[2] = {};
      return Checkpoint_Item64(c, "queueMessage", 0, 0, &pair) &&
             Checkpoint_Item32(c, "queueLength", 0, 0, &length) &&
             Checkpoint_Block(c, "queueRecord", 0, 0, bytes, 2, -1) &&
             Checkpoint_Item32(c, "queueCount", 0, -1, &count);
   }));
   EXPECT_FALSE(RestoreCheckpoint(bad, "queue", [q](CheckpointCtx *c) {
      return PlatQueue_Checkpoint(c, q, 0);
   }));
}

}  // namespace
