/*
 * paraNet_test.cpp --
 *
 *    The paravirtual network adapter's front through the harness: the
 *    monitor's messages, the second register window's table (masks and
 *    selections, the shared-area address words, the MAC address applied
 *    on the high register, the event cause word cleared by
 *    compare-and-exchange while a monitor thread sets bits, a refused
 *    2-byte access, the extension registers), the state-change steps, and
 *    creation with its VMDB entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deviceHarness.h"
#include "netLoopback.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/devices/network/legacyNic.h"
#include "qor/devices/network/paraNet.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

// Guest-physical base of the shared area. RAM in these tests is 4 MB, so the area here, its
// descriptors 0x400 further on and the tables from 0x20000 up lie inside it without overlapping.
constexpr uint32_t kDsa = 0x10000;

/* A shared area of one transmit and one receive queue, its descriptors behind it. */
struct DsaShape {
   // Stands first so that a case such as {0x12345678} changes the magic alone and every other
   // member keeps its valid default.
   uint32_t magic = PARANET_DSA_MAGIC;
   uint8_t txq = 1, rxq = 1;
   // Has to be a multiple of 128: 0x400 is 8 * 128, whereas the refused 0x440 is 8.5 * 128.
   uint32_t qAddr = kDsa + 0x400;
   // Added to the correct descriptor length. With two queues a delta of 2 turns 512 bytes into
   // 514, which is 257 for each queue instead of 256.
   int32_t qLenDelta = 0;
   uint8_t vectors = 1;
};

// Base fixture: one adapter at unit 0 over a loopback network, driven through its monitor channel.
// A derived fixture that needs other settings calls DeviceHarness::SetUp and then Start itself,
// because this SetUp would already have created an adapter from the plain settings.
class ParaNetTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start("", true);
   }
   // Builds the surroundings before the adapter: settings, guest RAM, the VMDB that creation
   // writes to, and the loopback, with ParaNet_Create last. The ASSERTs leave just this function,
   // but a fatal failure during SetUp makes gtest skip the test body, so no test runs on a null
   // a_.
   void Start(const std::string &settings, bool withVmdb)
   {
      // The address is what later checks compare with. Its bytes 02 50 51 0a read as the
      // little-endian low word 0x0a515002, and 0b 0c as the high word 0x0c0b.
      LoadSettings(settings + "ethernet0.address = \"02:50:51:0a:0b:0c\"\n"
                              "ethernet.statsPeriod = \"0\"\n");
      SetUpRam(4);
      if (withVmdb) {
         vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
         ASSERT_TRUE(vmdb_->ok());
      }
      loop_ = std::make_unique<NetLoopback>();
      ASSERT_TRUE(ParaNet_Create(0, 0, &a_));
      ASSERT_NE(a_, nullptr);
   }
   // The devices go first, while the loopback that holds their ports and the VMDB still exist. A
   // test may have reset vmdb_ or unlinked the devices already; resetting an empty unique_ptr does
   // nothing.
   void TearDown() override
   {
      Device_UnlinkAll();
      loop_.reset();
      vmdb_.reset();
      DeviceHarness::TearDown();
   }
   uint16_t Channel() const { return a_->blockB->channel; }
   // Reads a register as the monitor would, by a message whose fourth member is 1. The value
   // starts as 0xDEADBEEF, so a handler that leaves it untouched shows up as a wrong result.
   // Reading has a side effect on the command register: it clears the stored result, so a second
   // read gives 0.
   uint32_t Reg(uint32_t offset, uint32_t size = 4)
   {
      ParaNetRegMsg m{offset, (uint16_t)size, {}, 1, 0xDEADBEEF};
      EXPECT_EQ(MonChannel_Deliver(Channel(), PARANET_MSG_REGISTER, &m),
                (uint32_t)PARANET_MSG_BODY);
      return m.value;
   }
   // Writes a register; the fourth member is 0 here. The returned length tells nothing about
   // acceptance, since a refused 2-byte write answers with the full body too. Tests have to look
   // at the register or the log for that.
   void SetReg(uint32_t offset, uint32_t value, uint32_t size = 4)
   {
      ParaNetRegMsg m{offset, (uint16_t)size, {}, 0, value};
      EXPECT_EQ(MonChannel_Deliver(Channel(), PARANET_MSG_REGISTER, &m),
                (uint32_t)PARANET_MSG_BODY);
   }
   // Writes the complete area from a zeroed buffer, so every call wipes fields that a test has put
   // there before. Call it first, then add the fields, then activate by hand; Activate would call
   // it again and lose them.
   void WriteDsa(DsaShape shape = DsaShape())
   {
      uint8_t area[PARANET_DSA_SIZE] = {};
      memcpy(area, &shape.magic, 4);
      area[PARANET_DSA_NUM_TXQ] = shape.txq;
      area[PARANET_DSA_NUM_RXQ] = shape.rxq;
      memcpy(area + PARANET_DSA_QDESC_ADDR, &shape.qAddr, 4);
      // Three transmit and two receive queues give 5 * 256 = 1280 bytes; the delta then spoils the
      // length for the refused case.
      uint32_t qLen = (shape.txq + shape.rxq) * PARANET_QDESC_SIZE + shape.qLenDelta;
      memcpy(area + PARANET_DSA_QDESC_LEN, &qLen, 4);
      area[PARANET_DSA_INTR + 1] = shape.vectors;
      ASSERT_TRUE(GuestMem_Write(sizeof area, kDsa, 0, area));
      // Fills 24 descriptors, more than any shape here announces, with their number counted from
      // 1: bytes 0-255 hold 1, bytes 256-511 hold 2, and byte 600 holds 600 / 256 + 1 = 3. A saved
      // queue record thus tells which descriptor it was copied from.
      std::vector<uint8_t> descs(24 * PARANET_QDESC_SIZE);
      for (size_t i = 0; i < descs.size(); i++) {
         descs[i] = (uint8_t)(i / PARANET_QDESC_SIZE + 1);
      }
      ASSERT_TRUE(GuestMem_Write((uint32_t)descs.size(), kDsa + 0x400, 0, descs.data()));
   }
   // Activates over a default area and returns whether the command answered 0. Writing the low
   // address word is enough, as that write also clears the high word. The read that fetches the
   // answer clears it, so a caller can't ask for it again.
   bool Activate()
   {
      WriteDsa();
      SetReg(PARANET_REG_DSA_LOW, kDsa);
      SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
      return Reg(PARANET_REG_COMMAND) == 0;
   }
   // Calls the state-change entry directly with a context that is zero apart from its phase, so no
   // other device takes part in the step.
   int Phase(int phase)
   {
      CheckpointCtx ctx{};
      ctx.phase = phase;
      return ParaNet_StateChange(&ctx, a_);
   }

   std::unique_ptr<NetLoopbackVmdb> vmdb_;
   std::unique_ptr<NetLoopback> loop_;
   // Not freed by the fixture: Device_UnlinkAll runs the adapter's removal, and the pointer must
   // not be used after that.
   ParaNetAdapter *a_ = nullptr;
};

// Sends each kind of message once. A notification is answered with 0 bytes, the others with the
// 16-byte body, and that holds for an unknown message as well, which is logged besides.
TEST_F(ParaNetTest, MessageTable)
{
   uint8_t body[PARANET_MSG_BODY] = {};
   EXPECT_EQ(MonChannel_Deliver(Channel(), PARANET_MSG_NOTIFY, body), 0u);
   EXPECT_EQ(a_->notifications, 1u);

   ParaNetRegMsg m{PARANET_REG_REVISION, 4, {}, 1, 0};
   EXPECT_EQ(MonChannel_Deliver(Channel(), PARANET_MSG_REGISTER, &m), 16u);
   EXPECT_EQ(m.value, 1u);

   // The value starts as 0x1234, so the 0 expected below proves that the first window writes an
   // answer and doesn't just hand the message back.
   ParaNetRegMsg f{0x600, 4, {}, 1, 0x1234};
   EXPECT_EQ(MonChannel_Deliver(Channel(), PARANET_MSG_FIRST_WINDOW, &f), 16u);
   EXPECT_EQ(f.value, 0u);

   uint32_t req[4] = {0x77, 0, 0, 0};
   EXPECT_EQ(MonChannel_Deliver(Channel(), PARANET_MSG_REQUEST, req), 16u);
   EXPECT_EQ(a_->requests, 1u);
   EXPECT_NE(LogText().find("channel request 0x77"), std::string::npos);

   EXPECT_EQ(MonChannel_Deliver(Channel(), 0x4321, body), 16u);
   EXPECT_NE(LogText().find("unknown message 0x4321"), std::string::npos);
}

// One row of the register table: the writes are made in the order given, then reg is read once and
// compared. The order matters to the shared-area rows, where a low-word write resets the high
// word.
struct RegCase {
   const char *what;
   std::vector<std::pair<uint32_t, uint32_t>> writes;
   uint32_t reg;
   uint32_t expect;
};

class ParaNetRegTest : public ParaNetTest, public ::testing::WithParamInterface<RegCase> {};

// gtest builds a new fixture for every row, so each one starts from a newly created adapter and no
// row can lean on the writes of another.
TEST_P(ParaNetRegTest, Exchange)
{
   const RegCase &c = GetParam();
   for (auto &w : c.writes) {
      SetReg(w.first, w.second);
   }
   EXPECT_EQ(Reg(c.reg), c.expect) << c.what;
}

// Writing high = 5 and then low = 0x1000 leaves a high word of 0, while the reverse order leaves
// 5, so a guest has to write the low word first. The MAC high row writes nothing and reads the
// configured address. Tests are named by index because gtest names can't hold the spaces in the
// what texts.
INSTANTIATE_TEST_SUITE_P(
   Table, ParaNetRegTest,
   ::testing::Values(
      RegCase{"revision mask", {}, PARANET_REG_REVISION, 1},
      RegCase{"version mask", {}, PARANET_REG_VERSION, 1},
      RegCase{"shared area low clears the high word",
              {{PARANET_REG_DSA_HIGH, 5}, {PARANET_REG_DSA_LOW, 0x1000}},
              PARANET_REG_DSA_HIGH, 0},
      RegCase{"shared area high ORs in",
              {{PARANET_REG_DSA_LOW, 0x1000}, {PARANET_REG_DSA_HIGH, 5}}, PARANET_REG_DSA_HIGH,
              5},
      RegCase{"shared area low reads back", {{PARANET_REG_DSA_LOW, 0x2000}}, PARANET_REG_DSA_LOW,
              0x2000},
      RegCase{"MAC low register", {{PARANET_REG_MAC_LOW, 0x04030201}}, PARANET_REG_MAC_LOW,
              0x04030201},
      RegCase{"MAC high register", {}, PARANET_REG_MAC_HIGH, 0x0c0b},
      RegCase{"event cause 0 without a shared area", {}, PARANET_REG_EVENT_CAUSE, 0},
      RegCase{"extension register off", {{PARANET_REG_EXT0, 9}}, PARANET_REG_EXT0, 0},
      RegCase{"an unknown register", {{0x1100, 9}}, 0x1100, 0},
      RegCase{"command result of an unknown command", {{PARANET_REG_COMMAND, 5}},
              PARANET_REG_COMMAND, 0xFFFFFFFFu}),
   [](const ::testing::TestParamInfo<RegCase> &info) { return "Case" + std::to_string(info.index); });

TEST_F(ParaNetTest, SelectionsTakeOneSupportedBit)
{
   struct {
      uint32_t reg, value, revision, version;
   } cases[] = {{PARANET_REG_REVISION, 1, 1, 0},
                {PARANET_REG_REVISION, 3, 1, 0},   // two bits: only logged
                {PARANET_REG_REVISION, 2, 1, 0},   // not in the mask
                {PARANET_REG_VERSION, 3, 1, 0},
                {PARANET_REG_VERSION, 1, 1, 1}};
   // The rows share one adapter and build on each other: revision 1 from the first row has to
   // survive the two refused selects after it, and version stays 0 through the refused 3 until 1
   // is written.
   for (auto &c : cases) {
      SetReg(c.reg, c.value);
      EXPECT_EQ(a_->regs.revision, c.revision) << c.value;
      EXPECT_EQ(a_->regs.version, c.version) << c.value;
   }
   EXPECT_NE(LogText().find("version select 0x3 is not supported"), std::string::npos);

   /* A revision select deactivates an active adapter. */
   ASSERT_TRUE(Activate());
   // Selects the revision that is already in force, and the adapter is still deactivated: the
   // write itself has this effect, not a change of value.
   SetReg(PARANET_REG_REVISION, 1);
   EXPECT_FALSE(a_->active);
   EXPECT_EQ(a_->dsa, nullptr);
   EXPECT_NE(LogText().find("deactivated"), std::string::npos);
}

// The low word is stored and takes effect with the high word, so the back end moves from the old
// address to the new one in a single step. Bytes come out least significant first: 0x44332211
// gives 11 22 33 44 and 0x6655 gives 55 66.
TEST_F(ParaNetTest, MacAddressIsAppliedOnTheHighRegister)
{
   // The loopback port belongs to a connected back end, so the connection comes before PortOf.
   ASSERT_EQ(Device_Connect(&a_->desc, true), DEVICE_CONNECT_OK);
   NetLoopback::Port *p = loop_->PortOf(&a_->backend->adapter);
   ASSERT_NE(p, nullptr);
   const uint8_t before[6] = {0x02, 0x50, 0x51, 0x0a, 0x0b, 0x0c};
   EXPECT_EQ(0, memcmp(p->mac, before, 6));
   SetReg(PARANET_REG_MAC_LOW, 0x44332211);
   EXPECT_EQ(0, memcmp(p->mac, before, 6)) << "not applied on the low register";
   SetReg(PARANET_REG_MAC_HIGH, 0x6655);
   const uint8_t after[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
   EXPECT_EQ(0, memcmp(p->mac, after, 6));
}

// A refused read answers all ones. A refused write is dropped whole: the 4-byte read afterwards
// gives 0, not 0x3000 or a part of it.
TEST_F(ParaNetTest, TwoByteAccessIsRefused)
{
   EXPECT_EQ(Reg(PARANET_REG_COMMAND, 2), 0xFFFFFFFFu);
   SetReg(PARANET_REG_DSA_LOW, 0x3000, 2);
   EXPECT_EQ(Reg(PARANET_REG_DSA_LOW), 0u);
   EXPECT_NE(LogText().find("access of 2 bytes"), std::string::npos);
}

// Each shape breaks one rule and leaves the rest valid, so a refusal can be put down to that rule.
// The second half takes a valid adapter through activation, a second activation, a refused reset
// and quiesce.
TEST_F(ParaNetTest, ActivationChecksTheSharedArea)
{
   static const struct {
      const char *what;
      DsaShape shape;
   } refused[] = {
      {"a wrong magic", {0x12345678}},
      {"9 transmit queues", {PARANET_DSA_MAGIC, 9, 1}},
      {"17 receive queues", {PARANET_DSA_MAGIC, 1, 17}},
      {"a descriptor length of 257 a queue", {PARANET_DSA_MAGIC, 1, 1, kDsa + 0x400, 2}},
      {"descriptors off the 128-byte grid", {PARANET_DSA_MAGIC, 1, 1, kDsa + 0x440}},
      {"26 interrupt vectors", {PARANET_DSA_MAGIC, 1, 1, kDsa + 0x400, 0, 26}},
   };
   for (const auto &r : refused) {
      WriteDsa(r.shape);
      SetReg(PARANET_REG_DSA_LOW, kDsa);
      SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
      EXPECT_EQ(Reg(PARANET_REG_COMMAND), 1u) << r.what;
      EXPECT_FALSE(a_->active) << r.what;
      // The area has to be mapped before its fields can be checked, so a refusal must also undo
      // that mapping. A count above 0 here would mean one mapping lost for every failed
      // activation.
      EXPECT_EQ(GuestMem_LiveMappings(), 0) << r.what;
   }
   EXPECT_NE(LogText().find("9 transmit and 1 receive queues are too many"), std::string::npos);
   EXPECT_NE(LogText().find("26 interrupt vectors are too many"), std::string::npos);
   /* Three transmit and two receive queues: each keeps its descriptor's first 64 bytes. */
   WriteDsa({PARANET_DSA_MAGIC, 3, 2, kDsa + 0x400, 0, 25});
   // This shape has 25 interrupt vectors, the highest number accepted; 26 was refused above.
   SetReg(PARANET_REG_DSA_LOW, kDsa);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
   EXPECT_EQ(Reg(PARANET_REG_COMMAND), 0u);
   // Descriptors lie in guest memory with the transmit queues first: 1, 2 and 3 for transmit, 4
   // and 5 for receive. Index 2 is thus the third transmit queue, and byte 63 the last one kept of
   // it.
   EXPECT_EQ(a_->regs.queues[2][63], 3u);
   // Receive records begin at PARANET_MAX_TXQ however many transmit queues are in use, so the
   // second receive queue, filled with 5, is at PARANET_MAX_TXQ + 1. Slot 3 between the two groups
   // stays zero.
   EXPECT_EQ(a_->regs.queues[PARANET_MAX_TXQ + 1][0], 5u);
   EXPECT_EQ(a_->regs.queues[3][0], 0u);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
   EXPECT_EQ(Reg(PARANET_REG_COMMAND), 1u) << "already active";
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_RESET);
   EXPECT_TRUE(a_->active) << "no reset while active";
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   EXPECT_FALSE(a_->active);
   // This address is far above the 4 MB of guest RAM, so the area can't be mapped. The activation
   // after it shows that the failure leaves the adapter usable.
   SetReg(PARANET_REG_DSA_LOW, 0x7FFFF000);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
   EXPECT_EQ(Reg(PARANET_REG_COMMAND), 1u) << "outside guest memory";
   EXPECT_TRUE(Activate());
   EXPECT_TRUE(a_->active);
   // An active adapter holds exactly one mapping, the shared area, and quiesce gives it back.
   EXPECT_EQ(GuestMem_LiveMappings(), 1);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   EXPECT_FALSE(a_->active);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
}

// The answer is fetched by reading the register the command was written to, and that read sets
// regs.command to 0. Each row therefore ends with nothing pending, and a guest that needs an
// answer twice has to keep it or repeat the command.
TEST_F(ParaNetTest, CommandReadsAnswerTheCommandWrittenAndClearIt)
{
   ASSERT_EQ(Device_Connect(&a_->desc, true), DEVICE_CONNECT_OK);
   static const struct {
      uint32_t command, value;
   } cases[] = {
      {PARANET_CMD_GET_LINK, PARANET_LINK_UP_WORD},
      {PARANET_CMD_GET_MAC_LOW, 0x0a515002},
      {PARANET_CMD_GET_MAC_HIGH, 0x0c0b},
      {PARANET_CMD_GET_DEVICE_ID, PARANET_DEVICE_ID},
      {PARANET_CMD_GET_ONE, 1},
      {PARANET_CMD_GET_ZERO, 0},
      {PARANET_CMD_QUEUE_STATUS, 0},
   };
   for (const auto &c : cases) {
      SetReg(PARANET_REG_COMMAND, c.command);
      EXPECT_EQ(Reg(PARANET_REG_COMMAND), c.value) << std::hex << c.command;
      EXPECT_EQ(a_->regs.command, 0u);
   }
   SetReg(PARANET_REG_COMMAND, 5);
   EXPECT_EQ(Reg(PARANET_REG_COMMAND), 0xFFFFFFFFu);
   EXPECT_EQ(Reg(PARANET_REG_COMMAND), 0u) << "a read clears the result";
   ASSERT_EQ(Device_Connect(&a_->desc, false), DEVICE_CONNECT_OK);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_GET_LINK);
   EXPECT_EQ(Reg(PARANET_REG_COMMAND), 0u) << "no back end: the link is down";
}

// With an area mapped, a write of 1 would clear bit 0 alone. Without one the whole word goes:
// 0x30003 becomes 0, not 0x30002.
TEST_F(ParaNetTest, WithoutASharedAreaAnEventCauseWriteClearsTheWord)
{
   __atomic_store_n(&a_->blockB->eventCause, 0x30003u, __ATOMIC_RELEASE);
   SetReg(PARANET_REG_EVENT_CAUSE, 1);
   EXPECT_EQ(__atomic_load_n(&a_->blockB->eventCause, __ATOMIC_ACQUIRE), 0u);
   EXPECT_EQ(a_->irq.level, 0u);
}

// Each high bit is set exactly once, from 0x10000 to 0x80000000, while the low 16 bits are set
// over and over to disturb the exchange. The main thread clears low bits alone. A clear that
// loaded and stored in two steps could overwrite a high bit set in between, and since no one sets
// it again the final value would differ from 0xFFFF0000.
TEST_F(ParaNetTest, EventCauseIsClearedAtomicallyWhileTheMonitorSetsBits)
{
   ASSERT_TRUE(Activate());
   uint32_t *word = &a_->blockB->eventCause;
   std::atomic<bool> done{false};
   // No ASSERT may stand between here and the join: its early return would destroy a joinable
   // std::thread, which ends the process.
   std::thread monitor([&] {
      for (int k = 0; k < 16; k++) {
         __atomic_fetch_or(word, 0x10000u << k, __ATOMIC_ACQ_REL);
         for (int i = 0; i < 2000; i++) {
            __atomic_fetch_or(word, 1u << (i % 16), __ATOMIC_ACQ_REL);
         }
      }
      done = true;
   });
   int clears = 0;
   // Goes on until the thread has finished and at least 100 clears were made, so the clears span
   // the thread's entire run and a quick thread can't reduce them to a handful.
   while (!done || clears < 100) {
      SetReg(PARANET_REG_EVENT_CAUSE, 0xFFFF);
      clears++;
   }
   monitor.join();
   // Low bits may have been set after the loop's last clear. With the thread joined, this clear
   // removes them for good and makes the next read exact.
   SetReg(PARANET_REG_EVENT_CAUSE, 0xFFFF);
   EXPECT_EQ(Reg(PARANET_REG_EVENT_CAUSE), 0xFFFF0000u) << "no bit of the monitor was lost";
   uint32_t copy;
   GuestMemMapping *h = nullptr;
   // Reads the copy through a mapping of its own, so the test sees what the guest finds in memory
   // and not a value cached in the adapter.
   void *p = GuestMem_Map(kDsa + PARANET_DSA_EVENT_COPY, 0, 4, 0, GUESTMEM_ACCESS_READ, &h);
   ASSERT_FALSE(GuestMem_MapFailed(p));
   memcpy(&copy, p, 4);
   GuestMem_Unmap(&h);
   EXPECT_EQ(copy, 0xFFFF0000u) << "the shared copy follows";
   EXPECT_EQ(a_->irq.level, 1u) << "events remain: the interrupt is raised";
   SetReg(PARANET_REG_EVENT_CAUSE, 0xFFFFFFFFu);
   EXPECT_EQ(a_->irq.level, 0u);
}

uint32_t modeWord = 0;

// Stands in for the monitor's mode word, so that a test can switch run-mode flags by setting the
// variable.
uint32_t
ModeWord(void)
{
   return modeWord;
}

// Takes an active adapter through the checkpoint phases. Between PREPARE and the phase that ends
// it, active is true while dsa is null, so code that touches the shared area has to test dsa and
// can't go by active.
TEST_F(ParaNetTest, StateChangeSteps)
{
   const MonitorOps *saved = Monitor_Get();
   static MonitorOps ops;
   // Copies the installed table and replaces modeWord alone, so the other monitor operations work
   // as before.
   ops = *saved;
   ops.modeWord = ModeWord;
   modeWord = 0;
   Monitor_Install(&ops);
   ASSERT_EQ(Device_Connect(&a_->desc, true), DEVICE_CONNECT_OK);
   ASSERT_TRUE(Activate());
   NetLoopback::Port *p = loop_->PortOf(&a_->backend->adapter);
   ASSERT_NE(p, nullptr);

   EXPECT_EQ(Phase(CHECKPOINT_PHASE_PREPARE), 1);
   EXPECT_EQ(a_->dsa, nullptr) << "quiesced: unmapped";
   EXPECT_TRUE(a_->active);
   EXPECT_EQ(p->rxMode, 0u) << "the back end's traffic stops";
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_RESUMING), 1);
   EXPECT_NE(a_->dsa, nullptr);
   EXPECT_EQ(p->steps, (std::vector<int32_t>{1, 5})) << "each step reaches the back end";

   EXPECT_EQ(Phase(CHECKPOINT_PHASE_PREPARE), 1);
   // The loopback counts claims, which makes a reconnect visible: the number stays the same when
   // the link was kept and rises by one when it was dropped and brought up again.
   int claims = loop_->Claims();
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_FINISHING), 1);
   EXPECT_NE(a_->dsa, nullptr);
   EXPECT_EQ(loop_->Claims(), claims) << "the link stays up without run-mode flag 8";

   modeWord = MONITOR_MODE_REPOST_AT_FINISH;
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_PREPARE), 1);
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_FINISHING), 1);
   EXPECT_EQ(loop_->Claims(), claims + 1) << "the link is dropped and brought up again";
   EXPECT_TRUE(NetBackend_IsConnected(a_->backend));
   EXPECT_NE(a_->dsa, nullptr);
   // The reconnect made a new claim, so the port is looked up again instead of using the earlier
   // pointer.
   p = loop_->PortOf(&a_->backend->adapter);
   ASSERT_NE(p, nullptr);
   Phase(CHECKPOINT_PHASE_PREPARE);
   // The table is shared by the whole process, so the saved one goes back for the tests that
   // follow.
   Monitor_Install(saved);
}

// Reads the entries through a context of its own, relative to the virtual machine's root, where
// they are stored as text. No activation has taken place, hence active is "0", and no BAR has
// placed region 0.
TEST_F(ParaNetTest, CreationWritesItsVmdbEntries)
{
   VmdbCtx *ctx = nullptr;
   ASSERT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx), 0);
   ASSERT_GE(Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot()), 0);
   char buf[64];
   struct {
      const char *path;
      const char *value;
   } want[] = {{"qor/dev/paraNet/#0/revision", "1"},
               {"qor/dev/paraNet/#0/version", "1"},
               {"qor/dev/paraNet/#0/macAddress", "02:50:51:0a:0b:0c"},
               {"qor/dev/paraNet/#0/active", "0"}};
   for (auto &w : want) {
      ASSERT_GE(Vmdb_Get(ctx, w.path, buf, sizeof buf), 0) << w.path;
      EXPECT_STREQ(buf, w.value) << w.path;
   }
   Vmdb_FreeCtx(ctx);
   EXPECT_STREQ(a_->desc.name, "ethernet0");
   EXPECT_EQ(a_->regions[0], PARANET_NO_REGION);
   EXPECT_LT(a_->mmioHandle, (uint32_t)MMIO_MAX_HANDLES);
   EXPECT_EQ(a_->blockA[0], 0);
}

class ParaNetExtRegsTest : public ParaNetTest {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start("ethernet0.paraNet.extRegisters = \"TRUE\"\n", true);
   }
};

// Publishing reports the failure by its return value and the log, and registers go on working.
// Register EXT1 keeps the 9 here, while the register table above shows an extension register
// reading 0 with the setting off.
TEST_F(ParaNetExtRegsTest, AVmdbFailureIsOnlyLogged)
{
   vmdb_.reset();
   EXPECT_FALSE(ParaNet_PublishVmdb(a_));
   EXPECT_NE(LogText().find("VMDB entries could not be written"), std::string::npos);
   EXPECT_EQ(Reg(PARANET_REG_REVISION), 1u) << "the adapter goes on";
   SetReg(PARANET_REG_EXT1, 9);
   EXPECT_EQ(Reg(PARANET_REG_EXT1), 9u) << "the extension registers are on";
}

}  // namespace

namespace {

// Creates no adapter in SetUp: the units here come from the settings of the test. TearDown keeps
// the order of ParaNetTest, devices before the loopback and the VMDB.
class NicUnitsTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      Device_UnlinkAll();
      loop_.reset();
      vmdb_.reset();
      DeviceHarness::TearDown();
   }
   std::unique_ptr<NetLoopbackVmdb> vmdb_;
   std::unique_ptr<NetLoopback> loop_;
};

// Four units, each with a different virtualDev or none, are sorted into three implementations.
// Units 0 and 3 share the legacy one and differ in personalityPort; unit 3 names no kind and gets
// the default.
TEST_F(NicUnitsTest, PowerOnCreatesTheConfiguredUnitsOfTheirKinds)
{
   LoadSettings("ethernet.statsPeriod = \"0\"\n"
                "ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"qornet\"\n"
                "ethernet0.address = \"02:50:51:00:00:01\"\n"
                "ethernet1.present = \"TRUE\"\nethernet1.virtualDev = \"qornet3\"\n"
                "ethernet1.address = \"02:50:51:00:00:02\"\n"
                "ethernet2.present = \"TRUE\"\nethernet2.virtualDev = \"e1000\"\n"
                "ethernet2.address = \"02:50:51:00:00:03\"\n"
                "ethernet3.present = \"TRUE\"\nethernet3.address = \"02:50:51:00:00:04\"\n");
   SetUpRam(4);
   vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
   ASSERT_TRUE(vmdb_->ok());
   loop_ = std::make_unique<NetLoopback>();
   ASSERT_TRUE(CreatePciBus());
   ASSERT_NE(Pcnet_Unit(0), nullptr);
   EXPECT_TRUE(Pcnet_Unit(0)->personalityPort) << "the paravirtual-capable kind";
   ASSERT_NE(Pcnet_Unit(3), nullptr) << "the default kind is the legacy adapter";
   EXPECT_FALSE(Pcnet_Unit(3)->personalityPort);
   DeviceDesc *pv = Device_FindByName("ethernet1");
   ASSERT_NE(pv, nullptr);
   // The removal function identifies the implementation, since the descriptor was found by name
   // alone.
   EXPECT_EQ(pv->remove, ParaNet_Destroy);
   EXPECT_EQ(Pcnet_Unit(2), nullptr) << "another adapter's kind";
   ASSERT_NE(Gbe_FindUnit(2), nullptr) << "the gigabit adapter's kind";
   EXPECT_EQ(Device_FindByName("ethernet2"), &Gbe_FindUnit(2)->desc);
}

}  // namespace

namespace {

class ParaNetThreeUnitsTest : public ParaNetTest {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start("ethernet1.address = \"02:50:51:0a:0b:0d\"\n"
            "ethernet2.address = \"02:50:51:0a:0b:0e\"\n",
            true);
   }
};

// Runs out of channels on purpose and then creates one unit of each implementation. A failed
// creation has to leave no trace: the out pointer stays null and neither a lookup by unit nor one
// by name finds a half-built device.
TEST_F(ParaNetThreeUnitsTest, NoChannelLeftFailsCreationOfEitherAdapter)
{
   // The loop condition does the work: it opens channels under distinct names until none is left.
   // Unit 0 got its channel in SetUp and keeps it.
   for (int i = 0; MonChannel_Open(("filler" + std::to_string(i)).c_str(), 4) != MONCHANNEL_NONE;
        i++) {
   }
   ParaNetAdapter *other = nullptr;
   EXPECT_FALSE(ParaNet_Create(1, 1, &other));
   EXPECT_EQ(other, nullptr);
   EXPECT_NE(LogText().find("ethernet1: no monitor channel is left"), std::string::npos);
   PcnetDevice *legacy = nullptr;
   EXPECT_FALSE(Pcnet_CreateUnit(2, 2, &legacy));
   EXPECT_EQ(legacy, nullptr);
   EXPECT_EQ(Pcnet_Unit(2), nullptr);
   EXPECT_NE(LogText().find("Ethernet2: no monitor channel is left"), std::string::npos);
   EXPECT_EQ(Device_FindByName("ethernet1"), nullptr);
}

}  // namespace

namespace {

/* The operations the core asked for, in order, as short texts. */
std::vector<std::string> opCalls;

void
RecStart(ParaNetAdapter *)
{
   opCalls.push_back("start");
}
void
RecStop(ParaNetAdapter *)
{
   opCalls.push_back("stop");
}
void
RecExtStart(ParaNetAdapter *)
{
   opCalls.push_back("extStart");
}
void
RecExtStop(ParaNetAdapter *)
{
   opCalls.push_back("extStop");
}
// Both numbers are decimal, so mode 0x15 with a 12-byte table reads "rx 21 12". The length is in
// bytes, 6 for each address.
void
RecReceiveFilter(ParaNetAdapter *a)
{
   opCalls.push_back("rx " + std::to_string(a->regs.rxMode) + " " +
                     std::to_string(a->multicastLength));
}
void
RecVlanFilter(ParaNetAdapter *a)
{
   opCalls.push_back("vlan " + std::to_string(a->regs.vlan[0]));
}
void
RecStatus(ParaNetAdapter *, uint32_t tag)
{
   char text[32];
   snprintf(text, sizeof text, "status %x", tag);
   opCalls.push_back(text);
}
void
RecRaise(ParaNetAdapter *, uint32_t vector)
{
   opCalls.push_back("raise " + std::to_string(vector));
}

// The base is written in hex and the size in decimal, as in "mem 0 e0000000 4096".
void
RecPlaceMemory(ParaNetAdapter *, uint32_t index, uint64_t base, uint32_t size)
{
   char text[48];
   snprintf(text, sizeof text, "mem %u %llx %u", index, (unsigned long long)base, size);
   opCalls.push_back(text);
}
void
RecReleaseMemory(ParaNetAdapter *, uint32_t index, uint64_t base)
{
   char text[48];
   snprintf(text, sizeof text, "unmem %u %llx", index, (unsigned long long)base);
   opCalls.push_back(text);
}
void
RecPlacePorts(ParaNetAdapter *, uint32_t base)
{
   char text[32];
   snprintf(text, sizeof text, "ports %x", base);
   opCalls.push_back(text);
}
void
RecReleasePorts(ParaNetAdapter *, uint32_t base)
{
   char text[32];
   snprintf(text, sizeof text, "unports %x", base);
   opCalls.push_back(text);
}

// Filled by position, so the order has to be that of the members of ParaNetOps. Several entries
// have the same signature, for example start and stop, and the compiler wouldn't notice if two of
// them were swapped.
const ParaNetOps recordingOps = {RecStart,         RecStop,          RecExtStart,   RecExtStop,
                                 RecReceiveFilter, RecVlanFilter,    RecStatus,     RecRaise,
                                 RecPlaceMemory,   RecReleaseMemory, RecPlacePorts, RecReleasePorts};

constexpr uint32_t kTable = 0x20000;   // guest tables behind the shared area
constexpr uint32_t kOutside = 0x7FFFF000;

// Replaces the adapter's operations by recorders, so tests can check which ones are called and in
// what order. Without the real operations nothing reaches the loopback's receive filter; tests of
// that use ParaNetTest.
class ParaNetOpsTest : public ParaNetTest {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start(Settings(), true);
      // Installed after creation, and the list is emptied, so a test sees the calls it causes
      // itself and none from setting up.
      ParaNet_SetOps(&recordingOps);
      opCalls.clear();
   }
   void TearDown() override
   {
      // The adapter is removed while the recorders are still in place. The table is global, so it
      // is reset afterwards for tests that need the adapter's own operations.
      ParaNetTest::TearDown();
      ParaNet_SetOps(nullptr);
   }
   // Virtual so that a derived fixture can add settings before the adapter is created, without
   // repeating SetUp.
   virtual std::string Settings() { return ""; }
   /* Puts value (size bytes, little-endian) at an offset of the shared area. */
   void Put(uint32_t offset, uint64_t value, uint32_t size)
   {
      // Copies the first size bytes of a 64-bit value, which are its low-order bytes on a
      // little-endian host; size can be 8 at most.
      ASSERT_TRUE(GuestMem_Write(size, kDsa + offset, 0, &value));
   }
   // Takes a guest-physical address, unlike Put, whose offset counts from the start of the shared
   // area.
   void PutBytes(uint32_t address, const std::vector<uint8_t> &bytes)
   {
      ASSERT_TRUE(GuestMem_Write((uint32_t)bytes.size(), address, 0, bytes.data()));
   }
   /* A guest table descriptor (type, length, address) at an offset of the shared area. */
   void Descriptor(uint32_t offset, uint32_t type, uint32_t length, uint64_t address)
   {
      // The three fields take 4 + 4 + 8 = 16 bytes, with the address at offset 8.
      Put(offset, type, 4);
      Put(offset + 4, length, 4);
      Put(offset + 8, address, 8);
   }
   // Writes a command and fetches its answer. The read clears the answer, so callers have to use
   // the value returned here.
   uint32_t Command(uint32_t command)
   {
      SetReg(PARANET_REG_COMMAND, command);
      return Reg(PARANET_REG_COMMAND);
   }
   // Reads guest memory by its physical address and not through the adapter's mapping, so it works
   // on a quiesced adapter as well.
   uint32_t AreaWord(uint32_t offset)
   {
      uint32_t v = 0;
      EXPECT_TRUE(GuestMem_ReadPhys(4, kDsa + offset, 0, &v));
      return v;
   }
   // Counts up from the seed and wraps at 256: with seed 9, byte 511 is 520 mod 256 = 8. Different
   // seeds make it visible which table a byte came from.
   static std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
   {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; i++) {
         v[i] = (uint8_t)(seed + i);
      }
      return v;
   }
};

// The operations start before the filters are handed over. A second quiesce calls nothing, while
// the MAC's high word applies the receive filter even on an inactive adapter.
TEST_F(ParaNetOpsTest, ActivationAndQuiesceCallTheOperationsInOrder)
{
   ASSERT_TRUE(Activate());
   EXPECT_EQ(opCalls, (std::vector<std::string>{"start", "vlan 0", "rx 0 0"}));
   opCalls.clear();
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"stop"}));
   opCalls.clear();
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   EXPECT_TRUE(opCalls.empty()) << "nothing to stop twice";
   SetReg(PARANET_REG_MAC_HIGH, 0x0c0b);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"rx 0 0"})) << "the MAC's high word applies it";
}

class ParaNetOpsExtTest : public ParaNetOpsTest {
protected:
   std::string Settings() override { return "ethernet0.paraNet.extRegisters = \"TRUE\"\n"; }
};

// The extension path starts after the VLAN filter and before the receive filter, and stops after
// the main path. The setting also changes the device ID that the command answers.
TEST_F(ParaNetOpsExtTest, ExtensionModeStartsAndStopsTheExtensionPath)
{
   ASSERT_TRUE(Activate());
   EXPECT_EQ(opCalls, (std::vector<std::string>{"start", "vlan 0", "extStart", "rx 0 0"}));
   opCalls.clear();
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"stop", "extStop"}));
   EXPECT_EQ(Command(PARANET_CMD_GET_DEVICE_ID), (uint32_t)PARANET_DEVICE_ID_EXT);
}

// Every command makes the adapter read its own field of the shared area again. The RSS table is
// loaded at activation, so that the later RSS case can tell old bytes from new ones.
TEST_F(ParaNetOpsTest, AreaCommandsTakeTheirFields)
{
   const std::vector<uint8_t> mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01,
                                       0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
   const std::vector<uint8_t> rssA = Pattern(PARANET_RSS_SIZE, 1);
   const std::vector<uint8_t> rssB = Pattern(PARANET_RSS_SIZE, 101);
   const std::vector<uint8_t> power = Pattern(PARANET_POWER_SIZE, 7);
   WriteDsa();
   PutBytes(kTable, rssA);
   Descriptor(PARANET_DSA_RSS, 1, PARANET_RSS_SIZE, kTable);
   SetReg(PARANET_REG_DSA_LOW, kDsa);
   ASSERT_EQ(Command(PARANET_CMD_ACTIVATE), 0u);
   ASSERT_EQ(std::vector<uint8_t>(a_->regs.rss, a_->regs.rss + PARANET_RSS_SIZE), rssA);
   opCalls.clear();

   // guest prepares the memory, then the command is issued; calls lists exactly the operations
   // expected, so an empty list means none may run, and check looks at what the adapter stored.
   struct Case {
      const char *what;
      std::function<void()> guest;
      uint32_t command;
      std::vector<std::string> calls;
      std::function<bool()> check;
   };
   // The cases run on one adapter and depend on their order: the 21 in the multicast cases is the
   // mode set by the first one, the capacity of 12 is left from the table before, and the
   // wrong-length RSS case expects bytes of rssB.
   const Case cases[] = {
      {"receive mode", [&] { Put(PARANET_DSA_RX_MODE, 0x15, 4); }, PARANET_CMD_RX_MODE,
       {"rx 21 0"}, [&] { return a_->regs.rxMode == 0x15; }},
      {"multicast table",
       [&] {
          PutBytes(kTable + 0x1000, mcast);
          Put(PARANET_DSA_MCAST_LEN, 12, 2);
          Put(PARANET_DSA_MCAST_ADDR, kTable + 0x1000, 8);
       },
       PARANET_CMD_MULTICAST, {"rx 21 12"},
       [&] { return std::vector<uint8_t>(a_->multicast, a_->multicast + 12) == mcast; }},
      {"multicast table outside guest memory",
       [&] { Put(PARANET_DSA_MCAST_ADDR, kOutside, 8); }, PARANET_CMD_MULTICAST, {"rx 21 0"},
       [&] { return a_->multicastCapacity == 12; }},
      {"multicast table of length 0",
       [&] {
          // The address is valid again, so the expected 0 comes from the length and not from an
          // unreadable table.
          Put(PARANET_DSA_MCAST_ADDR, kTable + 0x1000, 8);
          Put(PARANET_DSA_MCAST_LEN, 0, 2);
       },
       PARANET_CMD_MULTICAST, {"rx 21 0"}, [&] { return a_->multicastLength == 0; }},
      {"VLAN table", [&] { PutBytes(kDsa + PARANET_DSA_VLAN, Pattern(PARANET_VLAN_SIZE, 9)); },
       PARANET_CMD_VLAN, {"vlan 9"},
       [&] { return a_->regs.vlan[PARANET_VLAN_SIZE - 1] == (uint8_t)(9 + 511); }},
      {"RSS re-read of bytes 48-175", [&] { PutBytes(kTable, rssB); }, PARANET_CMD_RSS, {},
       [&] {
          // The command refreshes part of the table. Byte 47 keeps 1 + 47 = 48 from rssA, while
          // byte 48 becomes 101 + 48 = 149 from rssB.
          return a_->regs.rss[47] == rssA[47] && a_->regs.rss[48] == rssB[48] &&
                 a_->regs.rss[175] == rssB[175];
       }},
      {"RSS of a wrong length is not read",
       [&] {
          // With a wrong length this command keeps the table it has. Activation treats the same
          // condition differently and zeroes it.
          PutBytes(kTable, rssA);
          Descriptor(PARANET_DSA_RSS, 1, PARANET_RSS_SIZE + 1, kTable);
       },
       PARANET_CMD_RSS, {}, [&] { return a_->regs.rss[48] == rssB[48]; }},
      {"interrupt vectors copied again",
       [&] {
          // The pattern puts 40 in the event vector and 41 to 65 in the 25 vectors after it.
          PutBytes(kDsa + PARANET_DSA_EVENT_VECTOR, Pattern(1 + PARANET_MAX_VECTORS, 40));
       },
       PARANET_CMD_INTR, {},
       [&] {
          // The vectors arrive as 41 at index 3 up to 65 at index 27. The bytes on either side
          // stay 0, so the copy covers the vectors alone and leaves out the 40 in front of them.
          return a_->regs.intrConf[2] == 0 && a_->regs.intrConf[3] == 41 &&
                 a_->regs.intrConf[27] == 65 && a_->regs.intrConf[28] == 0;
       }},
      {"power management",
       [&] {
          PutBytes(kTable + 0x2000, power);
          Descriptor(PARANET_DSA_POWER, 1, PARANET_POWER_SIZE, kTable + 0x2000);
       },
       PARANET_CMD_POWER, {},
       [&] {
          return std::vector<uint8_t>(a_->regs.power, a_->regs.power + PARANET_POWER_SIZE) ==
                 power;
       }},
      {"power management of another type is zeroed",
       [&] { Descriptor(PARANET_DSA_POWER, 2, PARANET_POWER_SIZE, kTable + 0x2000); },
       PARANET_CMD_POWER, {}, [&] { return a_->regs.power[0] == 0 && a_->regs.power[919] == 0; }},
      {"power management outside guest memory is zeroed",
       [&] {
          Descriptor(PARANET_DSA_POWER, 1, PARANET_POWER_SIZE, kTable + 0x2000);
          // Only the address is changed, to 100 bytes before the end of the 4 MB. The table begins
          // in guest memory but runs past it, so a check of the start address alone wouldn't catch
          // it.
          ASSERT_NO_FATAL_FAILURE(Put(PARANET_DSA_POWER + 8, 4 * 1024 * 1024 - 100, 8));
       },
       PARANET_CMD_POWER, {}, [&] { return a_->regs.power[1] == 0; }},
      {"feature word", [&] { Put(PARANET_DSA_FEATURES, 0x123456789ABCDEF0ull, 8); },
       PARANET_CMD_FEATURES, {}, [&] { return a_->regs.features == 0x123456789ABCDEF0ull; }},
      {"queue status", [] {}, PARANET_CMD_QUEUE_STATUS, {"status bdbdbdbe"}, [] { return true; }},
      {"statistics", [] {}, PARANET_CMD_STATISTICS, {"status bdbdbdbd"}, [] { return true; }},
   };
   for (const Case &c : cases) {
      opCalls.clear();
      c.guest();
      EXPECT_EQ(Command(c.command), 0u) << c.what;
      EXPECT_EQ(opCalls, c.calls) << c.what;
      EXPECT_TRUE(c.check()) << c.what;
   }

   /* Without a mapped area the same commands do nothing. */
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   opCalls.clear();
   Put(PARANET_DSA_RX_MODE, 0x1, 4);
   Put(PARANET_DSA_FEATURES, 5, 8);
   // Each number in this range has to be a known command, since an unknown one would answer
   // 0xFFFFFFFF. They answer 0 even though nothing is done, so a guest can't tell from the answer
   // whether its field was taken.
   for (uint32_t cmd = PARANET_CMD_RX_MODE; cmd <= PARANET_CMD_FEATURES; cmd++) {
      EXPECT_EQ(Command(cmd), 0u) << std::hex << cmd;
   }
   EXPECT_TRUE(opCalls.empty());
   EXPECT_EQ(a_->regs.rxMode, 0x15u);
   EXPECT_EQ(a_->regs.features, 0x123456789ABCDEF0ull);
}

// Unreadable optional tables don't make activation fail: it answers 0 and goes on with zeros. The
// multicast table claims 65535 bytes with 6 left in guest memory, and the range is refused before
// a buffer of that size is allocated.
TEST_F(ParaNetOpsTest, ActivationZeroesGuestTablesItCannotRead)
{
   WriteDsa();
   Descriptor(PARANET_DSA_RSS, 1, PARANET_RSS_SIZE - 1, kTable);
   Descriptor(PARANET_DSA_POWER, 1, PARANET_POWER_SIZE, kOutside);
   Put(PARANET_DSA_MCAST_LEN, 0xFFFF, 2);
   Put(PARANET_DSA_MCAST_ADDR, 4 * 1024 * 1024 - 6, 8);
   // Filled with 0xAA beforehand, so zeros afterwards prove that activation cleared the records
   // and didn't merely skip them.
   memset(a_->regs.rss, 0xAA, sizeof a_->regs.rss);
   memset(a_->regs.power, 0xAA, sizeof a_->regs.power);
   SetReg(PARANET_REG_DSA_LOW, kDsa);
   ASSERT_EQ(Command(PARANET_CMD_ACTIVATE), 0u);
   EXPECT_EQ(a_->regs.rss[0], 0u);
   EXPECT_EQ(a_->regs.power[PARANET_POWER_SIZE - 1], 0u);
   EXPECT_EQ(a_->multicastLength, 0u) << "a table running past guest memory";
   EXPECT_EQ(a_->multicast, nullptr) << "nothing allocated for it";
}

// A link change on an active adapter does four things: it updates the link word, sets the event
// bit, updates the copy in the shared area and raises the event vector, set to 3 here before
// activation.
TEST_F(ParaNetOpsTest, LinkChangeSetsItsEventBitWhileActive)
{
   ASSERT_EQ(Device_Connect(&a_->desc, true), DEVICE_CONNECT_OK);
   EXPECT_EQ(Command(PARANET_CMD_GET_LINK), (uint32_t)PARANET_LINK_UP_WORD);
   WriteDsa();
   Put(PARANET_DSA_EVENT_VECTOR, 3, 1);
   SetReg(PARANET_REG_DSA_LOW, kDsa);
   ASSERT_EQ(Command(PARANET_CMD_ACTIVATE), 0u);
   opCalls.clear();

   loop_->SetLink(&a_->backend->adapter, false);
   EXPECT_EQ(Command(PARANET_CMD_GET_LINK), 0u);
   EXPECT_EQ(Reg(PARANET_REG_EVENT_CAUSE), (uint32_t)PARANET_EVENT_LINK);
   EXPECT_EQ(AreaWord(PARANET_DSA_EVENT_COPY), (uint32_t)PARANET_EVENT_LINK);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"raise 3"}));
   loop_->SetLink(&a_->backend->adapter, false);
   EXPECT_EQ(opCalls.size(), 1u) << "no change, no event";

   opCalls.clear();
   SetReg(PARANET_REG_EVENT_CAUSE, PARANET_EVENT_LINK);
   EXPECT_TRUE(opCalls.empty()) << "nothing left to raise for";
   EXPECT_EQ(AreaWord(PARANET_DSA_EVENT_COPY), 0u);
   loop_->SetLink(&a_->backend->adapter, true);
   EXPECT_EQ(Command(PARANET_CMD_GET_LINK), (uint32_t)PARANET_LINK_UP_WORD);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"raise 3"}));
   // Sets a bit as the monitor would, past the adapter. Acknowledging the link bit then leaves
   // 0x100, and the adapter raises again so the guest doesn't miss the remaining event.
   __atomic_fetch_or(&a_->blockB->eventCause, 0x100u, __ATOMIC_ACQ_REL);
   opCalls.clear();
   SetReg(PARANET_REG_EVENT_CAUSE, PARANET_EVENT_LINK);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"raise 3"})) << "another bit remains";
   // Leaves the cause word at 0, so the check after quiesce can show that no new bit was set.
   SetReg(PARANET_REG_EVENT_CAUSE, 0x100);

   /* Inactive: the link word follows, no event. */
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   opCalls.clear();
   loop_->SetLink(&a_->backend->adapter, false);
   EXPECT_EQ(Command(PARANET_CMD_GET_LINK), 0u);
   EXPECT_EQ(__atomic_load_n(&a_->blockB->eventCause, __ATOMIC_ACQUIRE), 0u);
   EXPECT_TRUE(opCalls.empty());
}

class ParaNetSettingsTest : public ParaNetOpsTest {
protected:
   std::string Settings() override
   {
      return "ethernet0.paraNet.driverWord = \"7\"\nethernet0.paraNet.secondWord = \"9\"\n";
   }
};

// The first setting can be read by a command, the second is looked up in the register record. The
// reset works here because the adapter isn't active; an active one would ignore it.
TEST_F(ParaNetSettingsTest, TheFirstIntegerSettingIsReadBack)
{
   EXPECT_EQ(Command(PARANET_CMD_GET_SETTING), 7u);
   EXPECT_EQ(a_->regs.secondWord, 9u);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_RESET);
   EXPECT_EQ(Command(PARANET_CMD_GET_SETTING), 7u) << "read again at reset";
}

TEST_F(ParaNetOpsTest, IntegerSettingsDefaultToZeroAndTwo)
{
   EXPECT_EQ(Command(PARANET_CMD_GET_SETTING), 0u);
   EXPECT_EQ(a_->regs.secondWord, 2u);
}

// Uses the adapter's own operations, so the filter can be seen at the loopback port. The area is
// written first and the fields after it, which is why activation is done by hand and not with
// Activate.
TEST_F(ParaNetTest, TheFrontsReceiveFilterFollowsTheModeAndTheMulticastTable)
{
   ASSERT_EQ(Device_Connect(&a_->desc, true), DEVICE_CONNECT_OK);
   NetLoopback::Port *p = loop_->PortOf(&a_->backend->adapter);
   ASSERT_NE(p, nullptr);
   WriteDsa();
   // 18 bytes, three addresses of 6 bytes each.
   const std::vector<uint8_t> mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00,
                                       0x00, 0x00, 0x01, 0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa};
   ASSERT_TRUE(GuestMem_Write((uint32_t)mcast.size(), 0x20000, 0, mcast.data()));
   uint16_t len = (uint16_t)mcast.size();
   uint64_t addr = 0x20000;
   uint32_t mode = PARANET_RXM_UNICAST | PARANET_RXM_BROADCAST | PARANET_RXM_MULTICAST;
   ASSERT_TRUE(GuestMem_Write(2, kDsa + PARANET_DSA_MCAST_LEN, 0, &len));
   ASSERT_TRUE(GuestMem_Write(8, kDsa + PARANET_DSA_MCAST_ADDR, 0, &addr));
   ASSERT_TRUE(GuestMem_Write(4, kDsa + PARANET_DSA_RX_MODE, 0, &mode));
   SetReg(PARANET_REG_DSA_LOW, kDsa);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
   ASSERT_EQ(Reg(PARANET_REG_COMMAND), 0u);
   EXPECT_EQ(p->rxMode, (uint32_t)(NETBACKEND_FILTER_DIRECTED | NETBACKEND_FILTER_BROADCAST |
                                   NETBACKEND_FILTER_MULTICAST));
   /* The Ethernet CRC's top 6 bits: 54, 23 and 15. */
   EXPECT_EQ(p->multicast[0], (1u << 23) | (1u << 15));
   // The 64 filter bits are split into two 32-bit words: bit 54 is bit 54 - 32 = 22 of the second
   // word, while 23 and 15 fall into the first.
   EXPECT_EQ(p->multicast[1], 1u << 22);
   mode = PARANET_RXM_PROMISC | PARANET_RXM_ALL_MULTI;
   ASSERT_TRUE(GuestMem_Write(4, kDsa + PARANET_DSA_RX_MODE, 0, &mode));
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_RX_MODE);
   EXPECT_EQ(p->rxMode, (uint32_t)(NETBACKEND_FILTER_PROMISC | NETBACKEND_FILTER_ALLMULTI));
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_STATISTICS);
   EXPECT_EQ(a_->statusReports, 1u);
   EXPECT_NE(LogText().find("statistics report (tag 0xbdbdbdbd)"), std::string::npos);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   EXPECT_EQ(p->rxMode, 0u) << "an inactive adapter receives nothing";
}

// Gives each saved field a value other than zero, saves, wipes the adapter, restores and compares.
// A field added to the checkpoint should get such a value here too, or its loss would go
// unnoticed.
TEST_F(ParaNetTest, TheFieldsSurviveACheckpointFile)
{
   WriteDsa();
   const std::vector<uint8_t> mcast = {1, 0, 0x5e, 0, 0, 1};
   ASSERT_TRUE(GuestMem_Write(6, 0x20000, 0, mcast.data()));
   uint16_t len = 6;
   uint64_t addr = 0x20000, features = 0xF00DFACE12345678ull;
   uint32_t mode = PARANET_RXM_UNICAST, rss[4] = {1, PARANET_RSS_SIZE, 0x21000, 0};
   std::vector<uint8_t> rssBytes(PARANET_RSS_SIZE, 0x5A), vlan(PARANET_VLAN_SIZE, 0xC3);
   ASSERT_TRUE(GuestMem_Write(2, kDsa + PARANET_DSA_MCAST_LEN, 0, &len));
   ASSERT_TRUE(GuestMem_Write(8, kDsa + PARANET_DSA_MCAST_ADDR, 0, &addr));
   ASSERT_TRUE(GuestMem_Write(4, kDsa + PARANET_DSA_RX_MODE, 0, &mode));
   ASSERT_TRUE(GuestMem_Write(8, kDsa + PARANET_DSA_FEATURES, 0, &features));
   ASSERT_TRUE(GuestMem_Write(16, kDsa + PARANET_DSA_RSS, 0, rss));
   ASSERT_TRUE(GuestMem_Write(PARANET_RSS_SIZE, 0x21000, 0, rssBytes.data()));
   ASSERT_TRUE(GuestMem_Write(PARANET_VLAN_SIZE, kDsa + PARANET_DSA_VLAN, 0, vlan.data()));
   ASSERT_EQ(Device_Connect(&a_->desc, true), DEVICE_CONNECT_OK);
   SetReg(PARANET_REG_DSA_LOW, kDsa);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
   ASSERT_EQ(Reg(PARANET_REG_COMMAND), 0u);
   SetReg(PARANET_REG_COMMAND, PARANET_CMD_FEATURES);
   SetReg(PARANET_REG_MAC_LOW, 0x44332211);
   SetReg(PARANET_REG_MAC_HIGH, 0x6655);
   ParaNetRegs saved;
   memcpy(&saved, &a_->regs, sizeof saved);
   // Confirms that the fields really hold their test values; a comparison of two zeroed records
   // would prove nothing.
   ASSERT_EQ(saved.features, features);
   ASSERT_EQ(saved.rss[100], 0x5A);

   std::string first = root_.path("first.chk"), second = root_.path("second.chk");
   // The same ParaNet_Checkpoint call serves for saving and restoring; the context decides the
   // direction. The order of fields is thus the same both ways.
   auto save = [this](const std::string &path) {
      return SaveCheckpoint(path, "ethernet0", [this](CheckpointCtx *c) {
         return ParaNet_Checkpoint(c, a_) == CHECKPOINT_DONE;
      });
   };
   ASSERT_EQ(Phase(CHECKPOINT_PHASE_PREPARE), 1) << "the area is unmapped before the save";
   ASSERT_TRUE(save(first));
   /* Lose everything the checkpoint holds, then restore it. */
   a_->active = false;
   ParaNet_InitState(a_, 1);
   a_->linkWord = 0;
   ASSERT_TRUE(RestoreCheckpoint(first, "ethernet0", [this](CheckpointCtx *c) {
      return ParaNet_Checkpoint(c, a_) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(0, memcmp(&a_->regs, &saved, sizeof saved)) << "the register record";
   EXPECT_TRUE(a_->active);
   EXPECT_EQ(a_->linkWord, (uint32_t)PARANET_LINK_UP_WORD);
   ASSERT_EQ(a_->multicastLength, 6u);
   EXPECT_EQ(std::vector<uint8_t>(a_->multicast, a_->multicast + 6), mcast);
   // Saving the restored state again also covers what the separate checks don't name: anything not
   // restored as it was saved would change the second file.
   ASSERT_TRUE(save(second));
   EXPECT_EQ(TestSupport_ReadFile(first), TestSupport_ReadFile(second)) << "byte for byte";
   // The mapping isn't part of the checkpoint. Resuming makes it again from the restored address,
   // and the area must still be in guest memory at that place.
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_RESUMING), 1);
   EXPECT_NE(a_->dsa, nullptr) << "active again over the same area";
}

}  // namespace

namespace {

// The tables are applied in sequence to one adapter, and each row is judged by what the one before
// left in place. A region that moves is released before it is placed anew, and an unchanged base
// causes no call.
TEST_F(ParaNetOpsTest, RegionsFollowTheBars)
{
   const uint64_t first[3] = {0xE0000000, 0xE0001000, 0xE0004000};
   ParaNet_MemoryBarsPlaced(a_, first);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"mem 0 e0000000 4096", "mem 1 e0001000 4096",
                                                "mem 2 e0004000 8192"}));
   opCalls.clear();
   // Region 0 stays where it is, region 1 moves, and a base of 0 means that region 2 isn't placed
   // any more.
   const uint64_t moved[3] = {0xE0000000, 0xE0008000, 0};
   ParaNet_MemoryBarsPlaced(a_, moved);
   EXPECT_EQ(opCalls, (std::vector<std::string>{"unmem 1 e0001000", "mem 1 e0008000 4096",
                                                "unmem 2 e0004000"}));
   // The adapter has 8 ports, so 0xFFF8 is the last base that fits: 0xFFF8 + 7 = 0xFFFF, while
   // 0xFFF9 + 7 = 0x10000 is past the end. A base that doesn't fit still releases the old one, as
   // the row with 0xFFFFFFFC shows.
   struct {
      uint32_t base;
      std::vector<std::string> calls;
   } io[] = {
      {0xC000, {"ports c000"}},
      {0xC000, {}},
      {0xC040, {"unports c000", "ports c040"}},
      {0xFFFFFFFCu, {"unports c040"}},   // above the last base
      {0xFFF9, {}},                      // its ranges would run past the last port
      {0xFFF8, {"ports fff8"}},
      {0, {"unports fff8"}},
   };
   for (auto &c : io) {
      opCalls.clear();
      ParaNet_IoBarAssigned(a_, c.base);
      EXPECT_EQ(opCalls, c.calls) << std::hex << c.base;
   }
   ParaNet_IoBarAssigned(a_, 0xD000);
   opCalls.clear();
   // Region 2 was released earlier, so it isn't in the list below. The adapter is gone after this
   // line and a_ may not be used.
   Device_UnlinkAll();
   EXPECT_EQ(opCalls, (std::vector<std::string>{"unmem 0 e0000000", "unmem 1 e0008000",
                                                "unports d000"}))
      << "removal releases what is placed";
}

// Has its own SetUp because the PCI bus must exist before the adapter is created; Start makes no
// bus.
class ParaNetPciTest : public ParaNetTest {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      LoadSettings("ethernet0.address = \"02:50:51:0a:0b:0c\"\nethernet.statsPeriod = \"0\"\n");
      SetUpRam(4);
      vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
      ASSERT_TRUE(vmdb_->ok());
      loop_ = std::make_unique<NetLoopback>();
      ASSERT_TRUE(CreatePciBus());
      ASSERT_TRUE(ParaNet_Create(0, 0, &a_)) << LogText();
      ASSERT_NE(a_->pci, nullptr);
   }
   // Asks the adapter for its device number, so the tests don't depend on which slot it was given.
   uint32_t Slot() const { return a_->pci->slot->device; }
   void Cfg(uint32_t reg, uint32_t value) { ConfigWrite(0, Slot(), 0, reg, 4, value); }
   uint32_t CfgRead(uint32_t reg) { return ConfigRead(0, Slot(), 0, reg, 4); }
};

// Follows what a guest does: identify the device, size the BARs, place them and switch decoding
// on. After that it moves a region, switches decoding off and on, and takes the header through a
// checkpoint.
TEST_F(ParaNetPciTest, TheGuestPlacesTheRegionsThroughTheBars)
{
   EXPECT_EQ(CfgRead(0x00), (uint32_t)PARANET_PCI_VENDOR | (uint32_t)PARANET_DEVICE_ID << 16);
   // The low byte of this register is the revision, so the shift leaves the 24-bit class code.
   EXPECT_EQ(CfgRead(0x08) >> 8, (uint32_t)PARANET_PCI_CLASS);
   struct {
      uint32_t reg, size;
   } bars[] = {{0x10, 0xFFFFF000}, {0x14, 0xFFFFF000}, {0x18, 0xFFFFE000}, {0x1C, 0xFFFFFFF9}};
   for (auto &b : bars) {
      Cfg(b.reg, 0xFFFFFFFF);
      EXPECT_EQ(CfgRead(b.reg), b.size) << "sizing BAR 0x" << std::hex << b.reg;
   }
   Cfg(0x10, 0xE0000000);
   Cfg(0x14, 0xE0001000);
   Cfg(0x18, 0xE0002000);
   Cfg(0x1C, 0xC000);
   EXPECT_EQ(a_->memBase[0], 0u) << "nothing decodes before the command register allows it";
   // Bits 0 and 1 of the PCI command register enable I/O and memory decoding.
   Cfg(0x04, 0x3);

   /* The second region is the register window: the revision mask and the command register. */
   EXPECT_EQ(MmioRead(0xE0001000, 4), 1u);
   // Register offsets in this window start at 0x1000, while the region starts at 0, hence the
   // subtraction.
   MmioWrite(0xE0001000 + (PARANET_REG_COMMAND - 0x1000), 4, PARANET_CMD_GET_DEVICE_ID);
   EXPECT_EQ(MmioRead(0xE0001000 + (PARANET_REG_COMMAND - 0x1000), 4),
             (uint32_t)PARANET_DEVICE_ID);
   EXPECT_EQ(MmioRead(0xE0002000 + 0x1800, 4), 0u) << "the third region reads zeros";
   EXPECT_EQ(In(0xC000, 4), 0xFFFFFFFFu);
   EXPECT_EQ(In(0xC004, 2), 0xFFFFu);
   Out(0xC004, 4, 0);

   /* Moving a BAR moves its region; turning decoding off releases all. */
   Cfg(0x14, 0xE0008000);
   // Decoding is still on, so the move takes effect at once and the old address reads as all ones,
   // like any address nobody claims.
   EXPECT_EQ(MmioRead(0xE0008000, 4), 1u);
   EXPECT_EQ(MmioRead(0xE0001000, 4), 0xFFFFFFFFu) << "the old place is free";
   Cfg(0x04, 0);
   EXPECT_EQ(MmioRead(0xE0008000, 4), 0xFFFFFFFFu);
   EXPECT_EQ(a_->ioBase, 0u);
   // Switching decoding off released the regions but kept the BAR values, so switching it on again
   // places the ports at 0xC000 without a new write.
   Cfg(0x04, 0x3);
   EXPECT_EQ(a_->ioBase, 0xC000u);

   /* The header survives a checkpoint and places the regions again. */
   std::string path = root_.path("pci.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "ethernet0", [this](CheckpointCtx *c) {
      return ParaNet_Checkpoint(c, a_) == CHECKPOINT_DONE;
   }));
   // Changes both the command register and a BAR after the save, so the restore has to bring back
   // the two of them before the region answers at 0xE0008000 again.
   Cfg(0x04, 0);
   Cfg(0x14, 0xE0010000);
   ASSERT_TRUE(RestoreCheckpoint(path, "ethernet0", [this](CheckpointCtx *c) {
      return ParaNet_Checkpoint(c, a_) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(CfgRead(0x14), 0xE0008000u);
   EXPECT_EQ(MmioRead(0xE0008000, 4), 1u);
}

}  // namespace
