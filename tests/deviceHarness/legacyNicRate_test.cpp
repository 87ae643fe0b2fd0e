/*
 * legacyNicRate_test.cpp --
 *
 *    Interrupt-rate control on the harness's virtual clock for both
 *    personalities of the legacy Ethernet adapter (the estimator's period
 *    and membership, the thresholds, quiesce, the pending-transmit drain
 *    with a monitor thread and a busy unit, the personality's polled
 *    transmit), and the checkpoints: a legacy unit, a unit in the
 *    paravirtual personality and a file without a personality item, each
 *    round-tripped byte for byte, and the personality transmitting after
 *    a save.
 */
#include "legacyNicFixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qor/devices/network/pvnic.h"
#include "qor/qorRunState.h"

namespace {

// Drives the adapter on a virtual clock: a test raises traffic counts or moves frames, advances
// one period and reads back the coalescing values the device chose. They are read from the shared
// record for legacy transmit, from the unit for receive, and from the driver data for transmit in
// the paravirtual personality. Phase changes are made by calling the run-state handler directly,
// PREPARE before a save and RESUMING or FINISHING after it. Tests of the personality connect the
// unit, start the driver data and then fill transmit descriptors before they kick or poll.
constexpr uint32_t kDd = 0x20000;
constexpr uint32_t kDdLength = 0x1000;

class LegacyNicRateTest : public LegacyNicTest {
protected:
   int Phase(int phase)
   {
      CheckpointCtx ctx{};
      ctx.phase = phase;
      return Pcnet_OnRunState(&ctx, d_);
   }
   bool Save(const std::string &path)
   {
      // Pcnet_Checkpoint serves both directions, with the context telling it whether to write or
      // read; a result other than 1 makes the callback report failure.
      return SaveCheckpoint(path, "ethernet0",
                            [this](CheckpointCtx *c) { return Pcnet_Checkpoint(c, d_) == 1; });
   }
   bool Restore(const std::string &path)
   {
      return RestoreCheckpoint(path, "ethernet0",
                               [this](CheckpointCtx *c) { return Pcnet_Checkpoint(c, d_) == 1; });
   }
   // 20000 microseconds make one estimator period; half of that changes nothing.
   void Tick() { Advance(20000); }
   // Puts the count into the shared record, as the monitor would, and then delivers one transmit
   // demand, so 200 kicks cost a single message.
   void Kicks(uint32_t n)
   {
      d_->s->kickCount = n;
      uint8_t body[PCNET_CHANNEL_BODY] = {};
      MonChannel_Deliver(d_->s->channel, PCNET_MSG_TDMD, body);
   }
   /* The paravirtual personality with its driver data started. */
   void StartPv()
   {
      // The switch comes first because the ports at +0x24 and +0x28 belong to the paravirtual
      // personality.
      Out(kBase + 0x20, 2, PCNET_CODE_PARAVIRTUAL);
      std::vector<uint8_t> dd(kDdLength, 0);
      auto put = [&](uint32_t at, uint32_t v) { memcpy(&dd[at], &v, 4); };
      put(PVNIC_DD_RX1_SIZE, 4);
      put(PVNIC_DD_RX2_SIZE, 2);
      put(PVNIC_DD_TX_SIZE, 8);
      put(PVNIC_DD_RX1_OFFSET, 0x100);
      put(PVNIC_DD_RX2_OFFSET, 0x200);
      put(PVNIC_DD_TX_OFFSET, 0x400);
      // Ring sizes and offsets must be in guest memory before the two port writes hand the address
      // and length to the unit.
      Guest(kDd, dd.data(), kDdLength);
      Out(kBase + 0x24, 4, kDd);
      Out(kBase + 0x28, 4, kDdLength);
      ASSERT_TRUE(Pvnic_Enabled(&d_->pv));
   }
   // Builds a one-buffer descriptor owned by the device. The ring has 8 entries, so i must stay
   // below 8; entry 3 lies at 0x20400 + 3 * PVNIC_TX_DESC.
   void PvTx(uint32_t i, uint32_t buffer, uint32_t length)
   {
      uint8_t d[PVNIC_TX_DESC] = {};
      uint16_t owner = PVNIC_OWNER_DEVICE, count = 1;
      memcpy(d + 2, &owner, 2);
      memcpy(d + 0x0E, &count, 2);
      memcpy(d + 0x10, &buffer, 4);
      memcpy(d + 0x14, &length, 4);
      Guest(kDd + 0x400 + i * PVNIC_TX_DESC, d, sizeof d);
   }
};

TEST_F(LegacyNicRateTest, TheEstimatorRunsOnlyWhileAUnitIsConnected)
{
   EXPECT_FALSE(Pcnet_RateActive());
   Kicks(200);
   Tick();
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x8C), 1u) << "not connected: no estimator";
   StartController();
   EXPECT_TRUE(Pcnet_RateActive());

   Kicks(200);
   Tick();
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x8C), 2u) << "above the threshold";
   ASSERT_FALSE(Sent().empty());
   EXPECT_EQ(Sent().back().code, PCNET_MSG_RATE);
   Tick();
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x8C), 1u) << "no kicks: back to 1";

   /* Ten milliseconds are not a period. */
   Kicks(200);
   Advance(10000);
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x8C), 1u);
   Advance(10000);
   EXPECT_EQ(MonitorRead<uint32_t>(SharedOffset() + 0x8C), 2u);

   ASSERT_EQ(Device_Connect(&d_->desc, false), DEVICE_CONNECT_OK);
   EXPECT_FALSE(Pcnet_RateActive());
}

TEST_F(LegacyNicRateTest, ReceiveRateAndQuiesce)
{
   // The 4 is a log2 length, giving 16 descriptors from 0x2000 to 0x20FF, clear of the transmit
   // ring at 0x3000. The buffers lie 0x800 apart, enough for 1536 bytes each.
   StartController(4, 2);
   for (uint32_t i = 0; i < 16; i++) {
      RxDesc(0x2000 + i * 16, 0x8000 + i * 0x800, 1536);
   }
   for (int i = 0; i < 50; i++) {
      Port()->rxQueue.push_back(std::vector<uint8_t>(64, (uint8_t)i));
   }
   // The injected frame joins 50 queued ones, 51 in all. A pass ends when the 16 owned descriptors
   // are used up, so three fillings of the ring take 48 frames and leave 3 waiting.
   ASSERT_TRUE(loop_->Inject(Adapter(), std::vector<uint8_t>(64, 0)));
   EXPECT_EQ(d_->rxCount, 16u);
   for (uint32_t i = 0; i < 16; i++) {
      RxDesc(0x2000 + i * 16, 0x8000 + i * 0x800, 1536);
   }
   uint8_t body[PCNET_CHANNEL_BODY] = {};
   MonChannel_Deliver(d_->s->channel, PCNET_MSG_RECEIVE, body);
   for (uint32_t i = 0; i < 16; i++) {
      RxDesc(0x2000 + i * 16, 0x8000 + i * 0x800, 1536);
   }
   MonChannel_Deliver(d_->s->channel, PCNET_MSG_RECEIVE, body);
   EXPECT_EQ(d_->rxCount, 48u);
   Tick();
   EXPECT_EQ(d_->rxCoalesce, 2u) << "above the receive threshold";
   EXPECT_EQ(d_->rxBatch, 16u) << "the batch is at most the ring";

   // PREPARE parks receive coalescing at 0xFFFF and stops the estimator, so the two ticks after it
   // must not overwrite the parked value.
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_PREPARE), 1);
   EXPECT_EQ(d_->rxCoalesce, 0xFFFFu);
   EXPECT_FALSE(Pcnet_RateActive());
   Tick();
   Tick();
   EXPECT_EQ(d_->rxCoalesce, 0xFFFFu) << "left alone until the resume";
   EXPECT_EQ(Phase(CHECKPOINT_PHASE_FINISHING), 1);
   EXPECT_EQ(d_->rxCoalesce, 2u) << "receive-high keeps its setting";
   EXPECT_TRUE(Pcnet_RateActive());
}

TEST_F(LegacyNicRateTest, TheDrainSkipsAUnitWhoseLockIsHeld)
{
   StartController();
   std::vector<uint8_t> frame(60, 0x77);
   Guest(0x5000, frame.data(), 60);
   // OWN, STP and ENP are set, but no demand is written to CSR0, so the frame has to leave through
   // the pending-transmit bit.
   TxDesc(0x3000, 0x5000, 60, 0x80 | 0x03);

   std::mutex m;
   std::condition_variable cv;
   int stage = 0;
   // Another thread has to hold the unit's lock while this one polls. It takes the lock before
   // stage becomes 1 and lets go once stage is 2, so the poll in between meets a held lock.
   std::thread holder([&] {
      UserRecMutex_Lock(&d_->slot->lock);
      {
         std::lock_guard<std::mutex> g(m);
         stage = 1;
      }
      cv.notify_all();
      std::unique_lock<std::mutex> u(m);
      cv.wait(u, [&] { return stage == 2; });
      UserRecMutex_Unlock(&d_->slot->lock);
   });
   {
      std::unique_lock<std::mutex> u(m);
      ASSERT_TRUE(cv.wait_for(u, std::chrono::seconds(30), [&] { return stage == 1; }));
   }
   /* The monitor sets the unit's bit from its own thread. */
   std::thread monitor([&] { __atomic_fetch_or(&Pcnet_Control()->pendingTx, 1u, __ATOMIC_SEQ_CST); });
   // Joined before the poll, so the bit is set by the time it is read. Bit 0 stands for unit 0.
   monitor.join();
   Pcnet_PollPending(nullptr);
   EXPECT_TRUE(Port()->sent.empty()) << "the busy unit is skipped";
   EXPECT_EQ(__atomic_load_n(&Pcnet_Control()->pendingTx, __ATOMIC_SEQ_CST), 1u)
      << "and keeps its demand";
   {
      std::lock_guard<std::mutex> g(m);
      stage = 2;
   }
   cv.notify_all();
   holder.join();
   RunPoll();
   ASSERT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(Port()->sent[0], frame);
   EXPECT_EQ(__atomic_load_n(&Pcnet_Control()->pendingTx, __ATOMIC_SEQ_CST), 0u);
}

TEST_F(LegacyNicRateTest, ThePersonalityPollsItsTransmitRingAndAdaptsItsCounts)
{
   ASSERT_EQ(Device_Connect(&d_->desc, true), DEVICE_CONNECT_OK);
   StartPv();
   ASSERT_TRUE(d_->pv.active);
   std::vector<uint8_t> frame(64, 0x33);
   Guest(0x30000, frame.data(), 64);
   PvTx(0, 0x30000, 64);
   // The driver leaves a nonzero count in the driver data instead of kicking; after the poll the
   // word must be 0 again.
   uint32_t five = 5;
   Guest(kDd + PVNIC_DD_POLL, &five, 4);
   RunPoll();
   ASSERT_EQ(Port()->sent.size(), 1u) << "sent without a kick";
   EXPECT_EQ(Word(kDd + PVNIC_DD_POLL), 0u);

   // Twelve rounds of a full 8-entry ring offer 96 frames while the virtual clock stands still, so
   // they fall into one period.
   for (int round = 0; round < 12; round++) {
      for (uint32_t i = 0; i < 8; i++) {
         PvTx(i, 0x30000, 64);
      }
      Out(kBase + 0x24 + PVNIC_PORT_KICK, 4, 0);
   }
   Tick();
   EXPECT_EQ(Word(kDd + PVNIC_DD_TX_COALESCE), 2u);
   EXPECT_EQ(Word(kDd + PVNIC_DD_HIGH_RATE), 128u);
   Tick();
   Tick();
   Tick();
   EXPECT_EQ(Word(kDd + PVNIC_DD_TX_COALESCE), 1u) << "traffic fell";

   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(Pcnet_OnRunState(&ctx, d_), 1);
   EXPECT_EQ(d_->pv.rxCoalesce, 0xFFFFu);
   EXPECT_FALSE(d_->pv.active);
   // PREPARE must release the mapped driver data, leaving no guest mapping open across a save.
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
   Tick();
   EXPECT_EQ(d_->pv.rxCoalesce, 0xFFFFu);

   /* After a save the unit runs on: the driver data is mapped again and it transmits. */
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   EXPECT_EQ(Pcnet_OnRunState(&ctx, d_), 1);
   EXPECT_EQ(d_->pv.rxCoalesce, 1u);
   size_t before = Port()->sent.size();
   // The ring index survives the pause, so the descriptor goes where the unit will look next
   // instead of at entry 0.
   PvTx(d_->pv.tx.next, 0x30000, 64);
   Out(kBase + 0x24 + PVNIC_PORT_KICK, 4, 0);
   EXPECT_EQ(Port()->sent.size(), before + 1);
}

TEST_F(LegacyNicRateTest, CheckpointOfAUnitInThePersonality)
{
   ASSERT_EQ(Device_Connect(&d_->desc, true), DEVICE_CONNECT_OK);
   StartPv();
   std::vector<uint8_t> frame(64, 0x44);
   Guest(0x30000, frame.data(), 64);
   for (uint32_t i = 0; i < 3; i++) {
      PvTx(i, 0x30000, 64);
   }
   Out(kBase + 0x24 + PVNIC_PORT_KICK, 4, 0);
   ASSERT_EQ(d_->pv.tx.next, 3u);
   Out(kBase + 0x24 + PVNIC_PORT_MAC, 1, 0x5A);

   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   Pcnet_OnRunState(&ctx, d_);
   std::string a = root_.path("a.chk"), b = root_.path("b.chk");
   ASSERT_TRUE(Save(a));

   /* Back to the legacy personality, then restore into the paravirtual one. */
   Out(kBase + 0x20, 2, PCNET_CODE_LEGACY);
   ASSERT_EQ(d_->personality, PCNET_CODE_LEGACY);
   ASSERT_TRUE(Restore(a));
   EXPECT_EQ(d_->personality, PCNET_CODE_PARAVIRTUAL);
   EXPECT_EQ(d_->pv.tx.next, 3u) << "ring indices kept";
   EXPECT_EQ(d_->pv.mac[0], 0x5A);
   EXPECT_EQ(In(kBase + 0x24 + PVNIC_PORT_MAGIC1, 4), 0xBABE864Fu) << "its ports are back";
   ASSERT_TRUE(Save(b));
   // Equal files show that the restore put back what the first save had written, although the unit
   // was switched to legacy in between.
   EXPECT_EQ(ReadFile(a), ReadFile(b));

   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   Pcnet_OnRunState(&ctx, d_);
   ASSERT_TRUE(Pvnic_Enabled(&d_->pv));
   EXPECT_NE(d_->pv.dd, nullptr) << "the driver data is mapped again";
   size_t before = Port()->sent.size();
   PvTx(3, 0x30000, 64);
   Out(kBase + 0x24 + PVNIC_PORT_KICK, 4, 0);
   EXPECT_EQ(Port()->sent.size(), before + 1);
}

// Goes straight to DeviceHarness::SetUp(), since the parent's SetUp() would already create a unit
// with the personality port on.
class LegacyNicNoPortTest : public LegacyNicRateTest {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Start("");
   }
};

TEST_F(LegacyNicNoPortTest, AFileWithoutAPersonalityRestoresAsLegacy)
{
   SetCsr(58, 2);
   SetCsr(24, 0x2000);
   std::string a = root_.path("a.chk"), b = root_.path("b.chk");
   ASSERT_TRUE(Save(a));
   /* A unit that had switched gets the legacy personality and loses the port. */
   d_->personalityPort = true;
   // The ports are registered according to the flag, so setting it has no effect until they are
   // taken down and registered again.
   Pcnet_UnregisterPorts(d_);
   Pcnet_RegisterPorts(d_);
   Out(kBase + 0x20, 2, PCNET_CODE_PARAVIRTUAL);
   ASSERT_EQ(d_->personality, PCNET_CODE_PARAVIRTUAL);
   ASSERT_TRUE(Restore(a));
   EXPECT_EQ(d_->personality, PCNET_CODE_LEGACY);
   EXPECT_FALSE(d_->personalityPort);
   EXPECT_NE(LogText().find("no personality in the checkpoint"), std::string::npos);
   EXPECT_EQ(In(kBase + 0x00, 1), kMac[0]) << "the legacy ports are back";
   EXPECT_EQ(IOPort_Describe(kBase + 0x20).kind, IOPORT_KIND_NONE);
   EXPECT_EQ(Csr(24), 0x2000u);
   ASSERT_TRUE(Save(b));
   EXPECT_EQ(ReadFile(a), ReadFile(b));
}

}  // namespace
