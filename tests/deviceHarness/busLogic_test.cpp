/*
 * busLogic_test.cpp --
 *
 *    The bus-master SCSI adapter with the harness playing its guest driver
 *    and the monitor (the status/control port's accesses delivered as
 *    24-byte channel messages): the registers and command set as a table
 *    of exchanges, the protocol errors, the mailbox request path against a
 *    RAM-backed disk target (round robin, the 33rd CCB, aborts, sense,
 *    scatter-gather lists, residuals, the direct command, full incoming
 *    mailboxes, resets), pre-configuration, the refused guest and a
 *    checkpoint round trip with requests outstanding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "deviceHarness.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/devices/storage/busLogicInt.h"
#include "qor/devices/storage/scsiBusInt.h"
#include "qor/devices/storage/scsiDisk.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "scsiTestDisk.h"
#include "user/msg.h"

namespace {

// Plays the guest driver against one adapter and compares registers, guest memory and adapter
// fields with expected values. A request starts as a CCB written by ReadCcb, is handed over in an
// outgoing mailbox by StartOut and is picked up on command 0x02; its result shows in an incoming
// mailbox, the data buffer and the interrupt register. PowerOn must run before any register
// helper, because a_ is null until then, and InitMailboxes before a CCB can be started. Setting
// hold on the RAM disk keeps requests outstanding until ReleaseAll, after which ReplayEvent_Pump
// lets the adapter take the completions.
constexpr uint16_t kBase = 0xC000;
// With n mailboxes the array holds n outgoing entries and then n incoming ones, 8 bytes each, so
// the first incoming mailbox has index n.
constexpr uint32_t kMbx = 0x10000;     // mailbox array
constexpr uint32_t kCcbs = 0x20000;    // CCBs, 64 bytes apart
// Each CCB index gets its own 64 KiB here, so CCB 2 reads into 0x120000 and parallel requests
// cannot overwrite one another's data.
constexpr uint32_t kData = 0x100000;   // data buffers
constexpr uint32_t kSense = 0x30000;

int postedWarnings = 0;
void
CountPost(int severity, const char *, const char *)
{
   // Other severities are not counted, so a test can expect an exact number of warnings.
   if (severity == MSG_WARNING) {
      postedWarnings++;
   }
}

class BusLogicTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      // The test's own VMMain stands in so that the run state and guestOS are under test control.
      // A test that needs another guestOS sets it before the adapter is created.
      savedVm_ = Main_ReplaceVMMain(&vm_);
      vm_.runState = MAIN_RUN_RUNNING;
      Msg_GetHandlers(&savedMsg_);
      // Copying the saved handlers keeps every callback but post as it was.
      MsgCallback cb = savedMsg_;
      cb.post = CountPost;
      Msg_SetHandlers(&cb);
      postedWarnings = 0;
      SetUpRam(16);
   }
   void TearDown() override
   {
      // The devices go first because the disk target was created on disk_->device(). The handlers
      // and VMMain are put back after that, before the base class takes down its own state.
      Device_UnlinkAll();
      disk_.reset();
      Msg_SetHandlers(&savedMsg_);
      Main_ReplaceVMMain(savedVm_);
      DeviceHarness::TearDown();
   }
   /* Powers the platform on with the settings and programs adapter 0's BAR. */
   void PowerOn(const std::string &settings = "scsi0.present = \"TRUE\"\n")
   {
      LoadSettings(settings);
      uint32_t handler = 0x4242;
      // The handler block is filled in before CreatePciBus, so it is already there when the
      // adapter is created.
      void *block = SharedArea_AllocNamed(BUSLOGIC_HANDLER_BLOCK, 4);
      ASSERT_NE(block, nullptr);
      memcpy(block, &handler, 4);
      ASSERT_TRUE(CreatePciBus());
      a_ = BusLogic_Get(0);
      ASSERT_NE(a_, nullptr);
      uint32_t key = PciFunc_Key(a_->function);
      // The key holds the function in bits 0-2 and the device in bits 3-7: a key of 0x88 would be
      // device 17, function 0.
      dev_ = key >> 3 & 31;
      ConfigWrite(0, dev_, key & 7, 0x10, 4, kBase);
      // Bit 0 of the PCI command register turns on I/O decoding; the BAR is written first so that
      // the ports are mapped at kBase.
      ConfigWrite(0, dev_, key & 7, 0x04, 2, 1);
      ASSERT_EQ(a_->ioBase, kBase);
      disk_ = std::make_unique<ScsiRamDiskHolder>(4096);
      ASSERT_TRUE(ScsiBus_AttachTarget(a_->bus, 0, ScsiDisk_Create(disk_->device())));
      // The target is attached after the adapter was created, so its bit is set by hand; the
      // device inquiries in the exchange table expect target 0 to be reported.
      a_->targetMask |= 1;
   }
   /* The monitor's side of base+0: an access as a 24-byte channel message. */
   uint32_t Monitor(uint32_t direction, uint32_t value, uint32_t size = 1)
   {
      // Port, size, direction and value sit at offsets 4, 8, 12 and 16. A read's result comes back
      // in the value field of the same body, and the low byte is what the guest would see.
      uint8_t body[24] = {};
      uint32_t port = kBase;
      memcpy(body + 4, &port, 4);
      memcpy(body + 8, &size, 4);
      memcpy(body + 12, &direction, 4);
      memcpy(body + 16, &value, 4);
      EXPECT_EQ(MonChannel_Deliver(a_->channelId, 0, body), 24u);
      uint32_t out;
      memcpy(&out, body + 16, 4);
      return out & 0xFF;
   }
   uint32_t Status() { return Monitor(IOPORT_DIR_READ, 0); }
   void Control(uint8_t v) { Monitor(IOPORT_DIR_WRITE, v); }
   // The opcode and its parameters go to base+1 one byte at a time, so one list may also hold two
   // commands in a row.
   void Cmd(std::initializer_list<uint8_t> bytes)
   {
      for (uint8_t b : bytes) {
         Out(kBase + 1, 1, b);
      }
   }
   // The caller must ask for the exact reply length, since a read past its end sets CMDINV.
   std::vector<uint8_t> Reply(size_t n)
   {
      std::vector<uint8_t> v;
      for (size_t i = 0; i < n; i++) {
         v.push_back((uint8_t)In(kBase + 1, 1));
      }
      return v;
   }
   // Reading the register does not acknowledge anything; the bits stay until AckInterrupt.
   uint32_t Intr() { return In(kBase + 2, 1); }
   void AckInterrupt() { Control(BL_CTRL_IRST); }
   /* Ready after a reset: the status read that ends the diagnostic. */
   void Ready()
   {
      Control(BL_CTRL_SRST);
      Status();
   }
   void InitMailboxes(uint8_t n, uint32_t address = kMbx)
   {
      // 16 bytes per mailbox cover one outgoing and one incoming entry, so zeroing them marks both
      // halves free before the adapter learns the address.
      std::vector<uint8_t> zero(16u * n, 0);
      ASSERT_TRUE(GuestMem_Write((uint32_t)zero.size(), address, 0, zero.data()));
      // The address follows the count with its low byte first: 0x10000 is sent as 00 00 01 00.
      Cmd({0x81, n, (uint8_t)address, (uint8_t)(address >> 8), (uint8_t)(address >> 16),
           (uint8_t)(address >> 24)});
      ASSERT_EQ(a_->status & BL_STAT_INREQ, 0);
      // Command 0x81 ends with an interrupt of its own, which would otherwise mix with the one a
      // test is waiting for.
      AckInterrupt();
   }
   static void Write(uint32_t address, const void *p, uint32_t n)
   {
      ASSERT_TRUE(GuestMem_Write(n, address, 0, p));
   }
   static std::vector<uint8_t> Read(uint32_t address, uint32_t n)
   {
      std::vector<uint8_t> out(n);
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map(address, 0, n, 0, GUESTMEM_ACCESS_READ, &h);
      EXPECT_FALSE(GuestMem_MapFailed(p));
      memcpy(out.data(), p, n);
      // The bytes are copied out before the mapping is released, so callers hold plain data and no
      // guest memory stays mapped.
      GuestMem_Unmap(&h);
      return out;
   }
   static uint32_t CcbAt(int i) { return kCcbs + 64u * (uint32_t)i; }
   /* A CCB at CcbAt(i) reading blocks at lba into kData + i * 64 KiB. */
   void ReadCcb(int i, uint32_t lba, uint32_t blocks, uint8_t op = 0x00, uint8_t senseLength = 0,
                std::vector<uint8_t> cdb = {}, uint32_t length = 0, uint32_t address = 0)
   {
      uint8_t ccb[40] = {};
      // The fields set here are the opcode at 0, CDB length at 2, sense length at 3, data length
      // at 4, data address at 8, CDB at 18 and sense address at 36. The CDB thus has room for 18
      // bytes before it meets the sense address.
      ccb[0] = op;
      // The default is a READ(10), whose block address and count are big-endian, unlike the CCB's
      // own fields. Block 12 with a count of 2 gives a data length of 1024.
      if (cdb.empty()) {
         cdb = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
                (uint8_t)lba, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
      }
      ccb[2] = (uint8_t)cdb.size();
      ccb[3] = senseLength;
      // Zero means "derive it": a test passes a length to ask for more than the disk will return,
      // or to give the size of a scatter-gather list.
      uint32_t len = length != 0 ? length : blocks * 512;
      uint32_t addr = address != 0 ? address : kData + 0x10000u * (uint32_t)i;
      memcpy(ccb + 4, &len, 4);
      memcpy(ccb + 8, &addr, 4);
      memcpy(ccb + 18, cdb.data(), cdb.size());
      uint32_t sense = kSense + 64u * (uint32_t)i;
      memcpy(ccb + 36, &sense, 4);
      Write(CcbAt(i), ccb, 40);
   }
   // Action 1 starts the CCB and 2 aborts it. The adapter clears byte 7 when it has taken the
   // mailbox.
   void StartOut(uint32_t mailbox, uint32_t ccb, uint8_t action = 1)
   {
      uint8_t m[8] = {};
      memcpy(m, &ccb, 4);
      m[7] = action;
      Write(kMbx + 8 * mailbox, m, 8);
   }
   struct In8 {
      uint32_t ccb;
      uint8_t host, target, code;
   };
   // The index counts from the start of the whole array: with 4 mailboxes, Incoming(4) is the
   // first incoming one. A code of 0 means the entry is free.
   In8 Incoming(uint32_t mailbox)
   {
      auto m = Read(kMbx + 8 * mailbox, 8);
      In8 v;
      memcpy(&v.ccb, m.data(), 4);
      v.host = m[4];
      v.target = m[5];
      v.code = m[7];
      return v;
   }
   // The adapter does not reuse an incoming mailbox until its code is zero again, so this is the
   // guest saying it has read the entry.
   void FreeIncoming(uint32_t mailbox)
   {
      uint8_t zero[8] = {};
      Write(kMbx + 8 * mailbox, zero, 8);
   }
   std::vector<uint8_t> Image(uint64_t offset, size_t length)
   {
      auto &img = disk_->disk().image;
      return std::vector<uint8_t>(img.begin() + (long)offset, img.begin() + (long)(offset + length));
   }
   uint32_t Line() { return Irq_FunctionLevel(a_->function); }
   void RoundTrip(int32_t kind);

   VMMain vm_{};
   VMMain *savedVm_ = nullptr;
   MsgCallback savedMsg_{};
   // Points at the adapter under test without owning it; RoundTrip sets it to null and then to a
   // second adapter.
   BusLogicAdapter *a_ = nullptr;
   uint32_t dev_ = 0;
   std::unique_ptr<ScsiRamDiskHolder> disk_;
};

TEST_F(BusLogicTest, StatusAfterResetAndTheInquiryReplies)
{
   PowerOn();
   EXPECT_EQ(Status(), 0x30u);   // after creation
   Control(BL_CTRL_SRST);
   // The first status read after a reset still shows the diagnostic and also ends it, so the
   // second read gives the idle value.
   EXPECT_EQ(Status(), 0x80u);
   EXPECT_EQ(Status(), 0x30u);

   struct Exchange {
      const char *what;
      std::vector<uint8_t> command;
      std::vector<uint8_t> reply;
   };
   // Rows share one adapter and run in order, so each must leave it idle with its interrupt
   // acknowledged.
   const std::vector<Exchange> table = {
      {"board id", {0x04}, {0x41, 0x41, '1', '0'}},
      {"setup information", {0x0D, 4}, {0x03, 0, 0, 0}},
      {"echo", {0x1F, 0x5A}, {0x5A}},
      {"installed devices 0-7", {0x0A}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"target devices", {0x24}, {1, 0}},
      {"firmware third digit", {0x84}, {'0'}},
      {"firmware letter", {0x85}, {'A'}},
      {"model", {0x8B, 6}, {'P', 'Q', '9', '5', '8', 0}},
      {"extended setup", {0x8D, 14},
       {0x45, 0, 0x00, 0x20, 0xC0, 0, 0, 0, 0, 0x40, '0', '0', 'A', 0x1D}},
      {"store then fetch local RAM at 120",
       {0x90, 120, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x91, 120, 16},
       {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
   };
   for (const Exchange &e : table) {
      SCOPED_TRACE(e.what);
      for (uint8_t b : e.command) {
         Out(kBase + 1, 1, b);
         // The last row sends two commands, and the interrupt of 0x90 must be cleared before 0x91.
         // The value 8 occurs twice in it: as the count, when the phase is not yet 0, and as the
         // last data byte, when the store is done and the phase is back at 0.
         if (b == 8 && e.command[0] == 0x90 && (a_->phase == 0)) {
            AckInterrupt();
         }
      }
      EXPECT_EQ(Reply(e.reply.size()), e.reply);
      EXPECT_EQ(a_->status & (BL_STAT_DIRRDY | BL_STAT_CMDINV), 0) << "complete, accepted";
      EXPECT_EQ(Intr(), (uint32_t)(BL_INTR_INTV | BL_INTR_CMDC));
      AckInterrupt();
   }
   /* A fifth read after the board id: a warning, 0, CMDINV. */
   Cmd({0x04});
   // Takes the whole reply and clears its interrupt, so that the next read finds nothing pending.
   Reply(4);
   AckInterrupt();
   EXPECT_EQ(In(kBase + 1, 1), 0u);
   EXPECT_NE(a_->status & BL_STAT_CMDINV, 0);
   EXPECT_NE(LogText().find("data-in read"), std::string::npos);
}

TEST_F(BusLogicTest, InterruptsPendingAndEnabling)
{
   PowerOn();
   /* Interrupts off: the register shows INTV and CMDC, the line stays low. */
   Cmd({0x25, 0});
   AckInterrupt();
   Cmd({0x25, 1});
   EXPECT_EQ(Intr(), (uint32_t)(BL_INTR_INTV | BL_INTR_CMDC));
   // The completion of the enabling command itself does not raise the line, although irqEnabled is
   // already 1; the next command's completion does.
   EXPECT_EQ(Line(), 0u);
   EXPECT_EQ(a_->irqEnabled, 1);
   AckInterrupt();
   Cmd({0x00});
   EXPECT_EQ(Line(), 1u);

   /* IMBL and CMDC held back: IMBL first, CMDC at the next reset. */
   a_->slot->pendingIrq = BL_INTR_IMBL | BL_INTR_CMDC;
   AckInterrupt();
   EXPECT_EQ(Intr(), (uint32_t)(BL_INTR_INTV | BL_INTR_IMBL));
   // One cause is shown at a time: each acknowledge moves the next held-back bit into the
   // register, and the line drops once none is left.
   EXPECT_EQ(a_->slot->pendingIrq, (uint32_t)BL_INTR_CMDC);
   AckInterrupt();
   EXPECT_EQ(Intr(), (uint32_t)(BL_INTR_INTV | BL_INTR_CMDC));
   EXPECT_EQ(a_->slot->pendingIrq, 0u);
   AckInterrupt();
   EXPECT_EQ(Line(), 0u);
}

TEST_F(BusLogicTest, IsaAddressGeometryAndUnsupportedCommands)
{
   PowerOn();
   /* A disabled table entry: no port, HARDY, idle, no interrupt. */
   Cmd({0x95, 6});
   EXPECT_EQ(a_->isaPort, 0);
   EXPECT_EQ(IOPort_Describe(0x330).kind, IOPORT_KIND_NONE);
   EXPECT_NE(a_->status & BL_STAT_HARDY, 0);
   EXPECT_EQ(a_->phase, 0);
   EXPECT_EQ(Intr(), 0u);
   // No acknowledge is needed in between, since 0x95 raises no interrupt. Entry 0 maps the alias
   // at 0x330.
   Cmd({0x95, 0});
   EXPECT_EQ(a_->isaPort, 0x330);
   EXPECT_EQ(IOPort_Describe(0x331).kind, IOPORT_KIND_PLAIN);
   EXPECT_EQ(In(0x330, 1), a_->status);   // the alias is served directly

   struct Geo {
      uint32_t heads;
      uint32_t value;
   };
   // Bit 7 is set and the low bits number the geometry, so 128 heads read as 0x82. The register is
   // computed from the disk at each read, with no reset in between.
   for (Geo g : {Geo{16, 0x80}, Geo{64, 0x81}, Geo{128, 0x82}, Geo{255, 0x83}}) {
      disk_->device()->heads = g.heads;
      EXPECT_EQ(In(kBase + 3, 1), g.value) << g.heads;
   }
   // With this bit cleared the answer no longer follows the disk: heads is still 255 from the
   // loop, yet the register gives 0x01 and not 0x83.
   a_->localRam[BL_AUTOSCSI + 18] &= (uint8_t)~0x04;
   EXPECT_EQ(In(kBase + 3, 1), 0x01u);

   /* A known-but-not-provided opcode: the user is told once. */
   for (int i = 0; i < 2; i++) {
      Cmd({0x01});
      EXPECT_NE(a_->status & BL_STAT_CMDINV, 0);
      AckInterrupt();
   }
   EXPECT_EQ(postedWarnings, 1);
   // This opcode is refused with CMDINV too, but the warning count stays at 1.
   Cmd({0x0C});
   EXPECT_NE(a_->status & BL_STAT_CMDINV, 0);
   EXPECT_EQ(postedWarnings, 1);
}

TEST_F(BusLogicTest, ProtocolErrorsAnswerCmdinv)
{
   PowerOn();
   struct Case {
      const char *what;
      std::function<void()> act;
   };
   // In the last two rows the twelfth parameter byte is the CDB length; 0 and 13 are refused as
   // soon as it arrives, before any CDB byte is sent.
   const std::vector<Case> cases = {
      {"a command while a reply is pending", [&] { Cmd({0x04, 0x00}); }},
      {"a word access", [&] { Out(kBase + 1, 2, 0x0004); }},
      {"a command before the diagnostic ended", [&] { Control(BL_CTRL_SRST); Cmd({0x04}); }},
      {"a data-in read when idle", [&] { In(kBase + 1, 1); }},
      {"a direct command with an empty CDB",
       [&] { Cmd({0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }},
      {"a direct command with a CDB of 13",
       [&] { Cmd({0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13}); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Every case starts from a reset and a cleared interrupt register, so the CMDC seen
      // afterwards comes from the case's own action.
      Ready();
      AckInterrupt();
      c.act();
      EXPECT_NE(a_->status & BL_STAT_CMDINV, 0);
      EXPECT_NE(Intr() & BL_INTR_CMDC, 0u);
      /* The adapter goes on: a reset and a command work. */
      Ready();
      AckInterrupt();
      Cmd({0x04});
      EXPECT_EQ(Reply(4), (std::vector<uint8_t>{0x41, 0x41, '1', '0'}));
   }
}

TEST_F(BusLogicTest, MailboxReadsAndRoundRobin)
{
   PowerOn();
   Cmd({0x02});   // before 0x81
   EXPECT_NE(a_->status & BL_STAT_CMDINV, 0);
   EXPECT_EQ(Intr(), (uint32_t)(BL_INTR_INTV | BL_INTR_CMDC));
   AckInterrupt();

   InitMailboxes(4);
   // Two blocks from block 12 make 1024 bytes, compared below with the image from offset 6144.
   ReadCcb(0, 12, 2);
   StartOut(0, CcbAt(0));
   Cmd({0x02});
   In8 in = Incoming(4);
   EXPECT_EQ(in.ccb, CcbAt(0));
   EXPECT_EQ(in.code, BL_MBI_OK);
   EXPECT_EQ(Read(kMbx + 7, 1)[0], 0);   // the outgoing mailbox is free again
   EXPECT_EQ(Read(kData, 1024), Image(12 * 512, 1024));
   // A start command brings no CMDC of its own; the interrupt here is the one for the filled
   // incoming mailbox.
   EXPECT_EQ(Intr(), (uint32_t)(BL_INTR_INTV | BL_INTR_IMBL));
   AckInterrupt();
   FreeIncoming(4);

   /* Started at mailbox 3 (free) with mailbox 0 started: only strict round robin finds it. */
   a_->nextOut = 3;
   ReadCcb(1, 20, 1);
   StartOut(0, CcbAt(1));
   Cmd({0x02});
   // Without strict mode the scan meets free mailbox 3 and does not go on to mailbox 0, which
   // stays started.
   EXPECT_EQ(Read(kMbx + 7, 1)[0], 1);
   Cmd({0x8F, 1});
   AckInterrupt();
   // Put back to 3 so that the two scans differ only in the mode. In strict mode the scan passes
   // 3, finds 0, and goes on through 1 and 2.
   a_->nextOut = 3;
   Cmd({0x02});
   EXPECT_EQ(Read(kMbx + 7, 1)[0], 0);
   // Incoming mailboxes are filled in turn: the result goes to 5 although 4 has been freed.
   EXPECT_EQ(Incoming(5).code, BL_MBI_OK);
   EXPECT_EQ(a_->nextOut, 3);   // it went round once and stopped where it began
}

TEST_F(BusLogicTest, TheThirtyThirdCcbWaitsForAFreeRecord)
{
   PowerOn();
   InitMailboxes(40);
   disk_->disk().hold = true;
   for (int i = 0; i < 33; i++) {
      ReadCcb(i, (uint32_t)i, 1);
      StartOut((uint32_t)i, CcbAt(i));
   }
   Cmd({0x02});
   // The bus takes 32 requests at once. The 33rd stays in its mailbox, untouched, and scanDeferred
   // records that a scan is owed.
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 32u);
   EXPECT_EQ(Read(kMbx + 8 * 32 + 7, 1)[0], 1);   // still started
   EXPECT_EQ(a_->scanDeferred, 1);
   /* One completion frees a record; the owed scan starts the 33rd. */
   auto first = disk_->disk().held.front();
   // The entry was copied before the erase, so its request and callback can still be used.
   // Transfer moves the data and must come before the callback reports success.
   disk_->disk().held.erase(disk_->disk().held.begin());
   disk_->disk().Transfer(first.request);
   first.fn(first.data, DISKLIBERR_SUCCESS);
   ReplayEvent_Pump();
   EXPECT_EQ(Read(kMbx + 8 * 32 + 7, 1)[0], 0);
   // 32 less the finished one plus the 33rd CCB is 32 again.
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 32u);
   disk_->disk().hold = false;
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 0u);
   int ok = 0;
   // Results are counted over all 40 incoming mailboxes, so the test does not depend on the order
   // of completion.
   for (uint32_t m = 40; m < 80; m++) {
      ok += Incoming(m).code == BL_MBI_OK;
   }
   EXPECT_EQ(ok, 33);
   for (int i = 0; i < 33; i++) {
      EXPECT_EQ(Read(kData + 0x10000u * (uint32_t)i, 512), Image((uint64_t)i * 512, 512)) << i;
   }
}

TEST_F(BusLogicTest, AbortsSenseAndResiduals)
{
   PowerOn();
   InitMailboxes(8);
   /* An abort of a CCB that already ended. */
   ReadCcb(0, 1, 1);
   StartOut(0, CcbAt(0));
   Cmd({0x02});
   // Action 2 names the CCB by address. That request has already completed, so the abort gets an
   // answer of its own in the next incoming mailbox.
   StartOut(1, CcbAt(0), 2);
   Cmd({0x02});
   EXPECT_EQ(Incoming(8).code, BL_MBI_OK);
   EXPECT_EQ(Incoming(9).code, BL_MBI_NOT_FOUND);

   /* An abort of an outstanding one. */
   disk_->disk().hold = true;
   ReadCcb(1, 2, 1);
   StartOut(2, CcbAt(1));
   Cmd({0x02});
   StartOut(3, CcbAt(1), 2);
   Cmd({0x02});
   EXPECT_EQ(Incoming(10).code, BL_MBI_ABORTED);
   EXPECT_EQ(Read(CcbAt(1) + 14, 1)[0], BL_HOST_ABORTED);
   disk_->disk().hold = false;
   // The disk finishes its I/O after the guest was told of the abort; a second result for the same
   // CCB would show up in mailbox 11.
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(Incoming(11).code, 0);   // the late completion was dropped

   /* Check condition: sense length 0 copies 14 bytes, 1 keeps the sense with the target. */
   std::vector<uint8_t> marks(64, 0xCC);
   Write(kSense + 64 * 2, marks.data(), 64);
   Write(kSense + 64 * 3, marks.data(), 64);
   // The target rejects opcode 0xC5, giving target status 2, sense key 5 (illegal request) and
   // additional code 0x20 (invalid opcode).
   ReadCcb(2, 0, 0, 0x00, 0, {0xC5, 0, 0, 0, 0, 0});
   ReadCcb(3, 0, 0, 0x00, 1, {0xC5, 0, 0, 0, 0, 0});
   StartOut(4, CcbAt(2));
   StartOut(5, CcbAt(3));
   Cmd({0x02});
   In8 c0 = Incoming(11), c1 = Incoming(12);
   EXPECT_EQ(c0.code, BL_MBI_ERROR);
   EXPECT_EQ(c0.target, 2);
   EXPECT_EQ(c1.target, 2);
   auto s0 = Read(kSense + 64 * 2, 16);
   EXPECT_EQ(s0[0], 0x70);
   EXPECT_EQ(s0[2], 5);
   EXPECT_EQ(s0[12], 0x20);
   EXPECT_EQ(s0[14], 0xCC);   // 14 bytes, no more
   EXPECT_EQ(Read(kSense + 64 * 3, 1)[0], 0xCC);
   ScsiTargetDev *t = ScsiBus_GetTarget(a_->bus, 0);
   // Sense that was not copied to the guest stays with the target, 18 bytes long.
   EXPECT_EQ(t->keptSenseLength, 18u);

   /* Code 0x03: the residual in the written-back CCB. */
   ReadCcb(4, 5, 1, 0x03, 0, {}, 4096);
   StartOut(6, CcbAt(4));
   Cmd({0x02});
   EXPECT_EQ(Incoming(13).code, BL_MBI_OK);
   auto ccb = Read(CcbAt(4), 40);
   uint32_t residual;
   memcpy(&residual, ccb.data() + 4, 4);
   // The CCB asked for 4096 bytes and one block gave 512, so 3584 replaces the data length at
   // offset 4.
   EXPECT_EQ(residual, 4096u - 512u);
}

TEST_F(BusLogicTest, ScatterGatherLists)
{
   PowerOn();
   InitMailboxes(4);
   struct Case {
      uint32_t entries;
      uint8_t code, host;
   };
   uint32_t mailbox = 0;
   for (Case c : {Case{512, BL_MBI_OK, 0}, Case{600, BL_MBI_OK, 0},
                  Case{BL_MAX_SG + 1, BL_MBI_ERROR, 0x1A}}) {
      SCOPED_TRACE(c.entries);
      // The oversized list is refused, so its CDB needs no matching block count and 1 will do.
      uint32_t blocks = c.entries <= 600 ? c.entries : 1;
      /* Segments of 512 bytes, every other 4 KiB page of the data area. */
      std::vector<uint8_t> list(8u * c.entries);
      for (uint32_t i = 0; i < c.entries; i++) {
         // Neighbouring entries lie 4 KiB apart, so no two adjoin in memory: entry 1 is at
         // 0x201000. After 1024 entries the addresses return to the first page 512 bytes further
         // on, which puts entry 1025 at 0x201200.
         uint32_t len = 512, addr = 0x200000 + 0x1000 * (i % 1024) + 512 * (i / 1024);
         memcpy(list.data() + 8 * i, &len, 4);
         memcpy(list.data() + 8 * i + 4, &addr, 4);
      }
      Write(0x80000, list.data(), (uint32_t)list.size());
      // For code 0x02 the CCB's length and address describe the list, not the data: 512 entries
      // give a length of 4096.
      ReadCcb(0, 100, blocks, 0x02, 0, {}, (uint32_t)list.size(), 0x80000);
      StartOut(mailbox % 4, CcbAt(0));
      Cmd({0x02});
      // Each pass uses one outgoing and one incoming mailbox, so both indexes advance together.
      In8 in = Incoming(4 + mailbox % 4);
      EXPECT_EQ(in.code, c.code);
      EXPECT_EQ(in.host, c.host);
      if (c.code == BL_MBI_OK) {
         // A step of 97 samples the segments across the whole list without reading back each one.
         for (uint32_t i = 0; i < blocks; i += 97) {
            EXPECT_EQ(Read(0x200000 + 0x1000 * (i % 1024) + 512 * (i / 1024), 512),
                      Image((100 + (uint64_t)i) * 512, 512))
               << i;
         }
      }
      FreeIncoming(4 + mailbox % 4);
      AckInterrupt();
      mailbox++;
   }
}

TEST_F(BusLogicTest, DirectCommand)
{
   // The parameters, low byte first, are a length of 0x200, the address 0x100000 (kData) and, as
   // the last byte, a CDB length of 10; the READ(10) itself follows.
   PowerOn();
   disk_->disk().hold = true;
   /* READ(10) of block 3 into kData, directly. */
   Cmd({0x83, 0x00, 0x02, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 10,
        0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0});
   EXPECT_EQ(a_->directBusy, 1);
   Cmd({0x00});   // refused while it runs
   EXPECT_NE(a_->status & BL_STAT_CMDINV, 0);
   AckInterrupt();
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(a_->directBusy, 0);
   // Four zero bytes answer a direct command that succeeded; reading them all clears DIRRDY and
   // lets the next command in.
   EXPECT_EQ(Reply(4), (std::vector<uint8_t>{0, 0, 0, 0}));
   EXPECT_EQ(a_->status & BL_STAT_DIRRDY, 0);
   EXPECT_EQ(Read(kData, 512), Image(3 * 512, 512));
   AckInterrupt();
   Cmd({0x04});
   EXPECT_EQ(Reply(4).size(), 4u);
}

TEST_F(BusLogicTest, ResetDuringADirectCommandLeavesTheAdapterUsable)
{
   PowerOn();
   disk_->disk().hold = true;
   Cmd({0x83, 0x00, 0x02, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 10,
        0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0});
   ASSERT_EQ(a_->directBusy, 1);
   /* The reset waits for the host I/O behind the request it ended: the host finishes it. */
   std::thread host([this] {
      while (ScsiBus_SettlingIO(a_->bus) == 0) {
         std::this_thread::yield();
      }
      disk_->disk().ReleaseAll();
   });
   Control(BL_CTRL_SRST);
   host.join();
   EXPECT_EQ(ScsiBus_HostIOInFlight(a_->bus), 0u);
   EXPECT_EQ(a_->directBusy, 0);
   EXPECT_EQ(Status(), 0x80u);
   EXPECT_EQ(Status(), 0x30u);
   disk_->disk().hold = false;
   // Runs whatever the late completion may have queued, so that the phase check below would notice
   // a reply.
   ReplayEvent_Pump();
   EXPECT_EQ(a_->phase, 0);   // the late completion brought no reply
   Cmd({0x04});
   EXPECT_EQ(Reply(4), (std::vector<uint8_t>{0x41, 0x41, '1', '0'}));
   InitMailboxes(2);
   ReadCcb(0, 7, 1);
   StartOut(0, CcbAt(0));
   Cmd({0x02});
   EXPECT_EQ(Incoming(2).code, BL_MBI_OK);
}

TEST_F(BusLogicTest, FullIncomingMailboxesHoldCompletions)
{
   PowerOn();
   InitMailboxes(2);
   for (int i = 0; i < 4; i++) {
      ReadCcb(i, (uint32_t)i, 1);
   }
   StartOut(0, CcbAt(0));
   StartOut(1, CcbAt(1));
   Cmd({0x02});
   // Neither mailbox is freed yet, so the next two completions have nowhere to go.
   EXPECT_EQ(Incoming(2).ccb, CcbAt(0));
   EXPECT_EQ(Incoming(3).ccb, CcbAt(1));
   StartOut(0, CcbAt(2));
   StartOut(1, CcbAt(3));
   Cmd({0x02});
   EXPECT_EQ(a_->held.size(), 2u);
   FreeIncoming(2);
   // Acknowledging the interrupt makes the adapter look for a free incoming mailbox. One is free,
   // so one of the two held completions moves out, the older first.
   AckInterrupt();
   EXPECT_EQ(Incoming(2).ccb, CcbAt(2));
   EXPECT_EQ(a_->held.size(), 1u);
   FreeIncoming(3);
   // A start command delivers held completions as well, even with no outgoing mailbox started.
   Cmd({0x02});
   EXPECT_EQ(Incoming(3).ccb, CcbAt(3));
   EXPECT_TRUE(a_->held.empty());
}

TEST_F(BusLogicTest, PreConfigurationSlotsAndARefusedGuest)
{
   LoadSettings(
      "scsi0.present = \"TRUE\"\nscsi1.present = \"TRUE\"\nscsi1.virtualDev = \"lsilogic\"\n"
      "scsi2.present = \"TRUE\"\nscsi2.virtualDev = \"buslogic\"\n");
   EXPECT_STREQ(BusLogic_PreConfigure(), BUSLOGIC_MONITOR_PART);
   // Slots are handed out without gaps to the adapters of this kind: scsi0 gets 0, scsi1 has
   // another virtualDev and gets none, and scsi2 gets 1.
   EXPECT_EQ(BusLogic_SlotOf(0), 0);
   EXPECT_EQ(BusLogic_SlotOf(1), -1);
   EXPECT_EQ(BusLogic_SlotOf(2), 1);
   /* The block has room for all four: an adapter added while the machine runs takes the next. */
   EXPECT_NE(SharedArea_AllocNamed(BUSLOGIC_SLOTS_BLOCK, 224), nullptr);
   EXPECT_EQ(SharedArea_AllocNamed(BUSLOGIC_SLOTS_BLOCK, 225), nullptr);

   // Must be set before CreatePciBus, as the guest is checked while the adapter is being created.
   vm_.guestOS = 0x5000 + 9;   // in the refused set
   EXPECT_FALSE(CreatePciBus());
   EXPECT_EQ(BusLogic_Get(0), nullptr);
}

TEST_F(BusLogicTest, RefusedGuestWithTheOverride)
{
   vm_.guestOS = 0x5000 + 9;
   PowerOn("scsi0.present = \"TRUE\"\nscsi0.allowGuestOS = \"TRUE\"\n");
   EXPECT_EQ(a_->created, 1);
}

/* Saves with three requests in flight, restores into a new adapter and resumes. */
void
BusLogicTest::RoundTrip(int32_t kind)
{
   PowerOn();
   InitMailboxes(8);
   // Strict mode is turned on so that the restored adapter has a setting to show that differs from
   // a new one's.
   Cmd({0x8F, 1});
   AckInterrupt();
   disk_->disk().hold = true;
   for (int i = 0; i < 3; i++) {
      ReadCcb(i, 30 + (uint32_t)i, 2);
      StartOut((uint32_t)i, CcbAt(i));
   }
   Cmd({0x02});
   ASSERT_EQ(ScsiBus_Outstanding(a_->bus), 3u);
   uint32_t started = a_->startedCount;
   std::string path = root_.path("bl.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "scsi0", [&](CheckpointCtx *ctx) {
      // The kind must be the same for save and restore, since it decides whether the optional
      // items are in the stream.
      ctx->kind = kind;
      return a_->desc.checkpoint.checkpoint(ctx, &a_->desc) == CHECKPOINT_DONE;
   }));
   /* The saving run finishes its requests once. */
   disk_->disk().hold = false;
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(Incoming(8).code, BL_MBI_OK);
   EXPECT_EQ(Incoming(10).code, BL_MBI_OK);

   /* A new adapter, and guest memory as it was at the checkpoint. */
   Device_Unlink(&a_->desc);
   a_ = nullptr;
   for (uint32_t m = 8; m < 16; m++) {
      FreeIncoming(m);
   }
   // 0x30000 bytes cover the three 64 KiB buffers. With them and the incoming mailboxes cleared,
   // what is found later can only come from the restored adapter.
   std::vector<uint8_t> zero(0x30000, 0);
   Write(kData, zero.data(), (uint32_t)zero.size());
   BusLogicAdapter *b = nullptr;
   ASSERT_TRUE(BusLogic_CreateInstance("scsi0", 0, &b));
   a_ = b;
   // The target is attached before the restore, so that the restored requests have a disk to run
   // on.
   ASSERT_TRUE(ScsiBus_AttachTarget(a_->bus, 0, ScsiDisk_Create(disk_->device())));
   ASSERT_TRUE(RestoreCheckpoint(path, "scsi0", [&](CheckpointCtx *ctx) {
      ctx->kind = kind;
      return a_->desc.checkpoint.checkpoint(ctx, &a_->desc) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(a_->mailboxCount, 8);
   EXPECT_EQ(a_->strictRoundRobin, 1);
   // The count is one of the optional items: a suspend brings it back, while the quiet snapshot
   // leaves it at 0.
   EXPECT_EQ(a_->startedCount, kind == CHECKPOINT_KIND_SUSPEND ? started : 0u);
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 3u);
   EXPECT_EQ(a_->ioBase, kBase);   // the restored header mapped the ports again
   CheckpointCtx step{};
   step.phase = CHECKPOINT_PHASE_FINISHING;
   // The restored requests wait until this step, which runs them to the end: nothing is
   // outstanding when it returns.
   EXPECT_EQ(a_->desc.checkpoint.phase(&step, &a_->desc), 1);
   EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 0u);
   // Results start again at mailbox 8, the position at the checkpoint, although the saving run had
   // gone on to 11.
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(Incoming(8 + (uint32_t)i).code, BL_MBI_OK) << i;
      EXPECT_EQ(Read(kData + 0x10000u * (uint32_t)i, 1024),
                Image((30 + (uint64_t)i) * 512, 1024));
   }
   EXPECT_EQ(Incoming(11).code, 0);   // each once
}

TEST_F(BusLogicTest, CheckpointRoundTripWithRequestsOutstanding)
{
   RoundTrip(CHECKPOINT_KIND_SUSPEND);
}

TEST_F(BusLogicTest, PartialCheckpointOmitsTheOptionalItems)
{
   RoundTrip(CHECKPOINT_KIND_SNAPSHOT_QUIET);
}

}  // namespace

/*
 * A request the guest starts while a checkpoint holds the bus stays queued;
 * the finishing step resumes it, except in a replayed run, which leaves the
 * bus quiesced. Recording notes the quiesce in the bus's stream.
 */
TEST_F(BusLogicTest, StateChangeResumesUnlessReplaying)
{
   enum Mode { kNeither, kRecording, kReplaying };
   struct Case {
      const char *name;
      Mode mode;
      int32_t phase;
      bool resumed;
   };
   const Case cases[] = {
      {"neither, resuming", kNeither, CHECKPOINT_PHASE_RESUMING, true},
      {"neither, finishing", kNeither, CHECKPOINT_PHASE_FINISHING, true},
      {"recording, finishing", kRecording, CHECKPOINT_PHASE_FINISHING, true},
      {"replaying, resuming", kReplaying, CHECKPOINT_PHASE_RESUMING, false},
      {"replaying, finishing", kReplaying, CHECKPOINT_PHASE_FINISHING, false},
   };
   PowerOn();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Setting the mailboxes up again puts both scan positions back to the start, so every case
      // can use outgoing mailbox 0 and incoming mailbox 8.
      InitMailboxes(8);
      CheckpointCtx prepare{};
      prepare.phase = CHECKPOINT_PHASE_PREPARE;
      // The prepare step quiesces the bus; the request started next is accepted and counted as
      // outstanding but does not run.
      ASSERT_EQ(a_->desc.checkpoint.phase(&prepare, &a_->desc), 1);
      ASSERT_TRUE(ScsiBus_IsQuiesced(a_->bus));
      ReadCcb(0, 7, 1);
      StartOut(0, CcbAt(0));
      Cmd({0x02});
      ASSERT_EQ(ScsiBus_Outstanding(a_->bus), 1u);
      if (c.mode == kRecording) {
         // The mode changes after the quiesce and the start, so the step under test is the one
         // part that runs while recording or replaying.
         StartRecording();
      } else if (c.mode == kReplaying) {
         StartReplaying();
      }
      EXPECT_EQ(BusLogic_ReplayingQuiesce(a_), c.mode == kReplaying);
      CheckpointCtx step{};
      step.phase = c.phase;
      EXPECT_EQ(a_->desc.checkpoint.phase(&step, &a_->desc), 1);
      if (c.mode == kRecording) {
         auto entries = RecordedEntries("scsiBus0");
         ASSERT_EQ(entries.size(), 1u);
         uint32_t code = 0;
         // The size is checked before the code is read from behind the entry's header.
         ASSERT_GE(entries[0].size(), (size_t)REPLAYLOG_HEADER + 4);
         memcpy(&code, entries[0].data() + REPLAYLOG_HEADER, 4);
         EXPECT_EQ(code, 2012u);
      }
      // Leaves the mode before the pump, so a bus still quiesced afterwards was left so by the
      // step itself.
      StopRecordReplay();
      ReplayEvent_Pump();
      EXPECT_EQ(ScsiBus_IsQuiesced(a_->bus), !c.resumed);
      EXPECT_EQ(Incoming(8).code, c.resumed ? BL_MBI_OK : 0);
      if (!c.resumed) {
         /* Nothing is lost: the next resume outside the replay runs it. */
         EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 1u);
         // Repeats the same step, now outside the replay, and the request that was held back
         // completes in the same mailbox.
         EXPECT_EQ(a_->desc.checkpoint.phase(&step, &a_->desc), 1);
         ReplayEvent_Pump();
         EXPECT_FALSE(ScsiBus_IsQuiesced(a_->bus));
         EXPECT_EQ(Incoming(8).code, BL_MBI_OK);
      }
      EXPECT_EQ(ScsiBus_Outstanding(a_->bus), 0u);
      EXPECT_EQ(Read(kData, 512), Image(7 * 512, 512));
      FreeIncoming(8);
      // Clears the block so that the next case cannot pass on data left by this one.
      Write(kData, std::vector<uint8_t>(512, 0).data(), 512);
      AckInterrupt();
   }
}
