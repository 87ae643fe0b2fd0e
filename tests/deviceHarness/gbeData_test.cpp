/*
 * gbeData_test.cpp --
 *
 *    The gigabit adapter with the loopback back end: the receive filter
 *    (the multicast hash against zlib's CRC-32, the flags the back end
 *    gets), the connect parameters of each function, the descriptor rings
 *    in guest memory in both directions, the pending-transmit mask set
 *    from another thread, and interrupt delay and rate control on the
 *    virtual clock.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>

#include "gbeFixture.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/state/checkpoint.h"

namespace {

const uint64_t kTxRing = 0x100000, kRxRing = 0x110000, kTxBuf = 0x200000, kRxBuf = 0x300000;
const uint32_t kDescs = 8;

struct Desc {
   uint64_t buffer;
   uint16_t length;
   uint8_t b10, cmd, status, b13;
   uint16_t special;
};

class GbeDataTest : public GbeFixture {
protected:
   /* Bus master, connected, both rings of 8 descriptors, receive with broadcast. */
   void Rings()
   {
      Cfg(f0_, 0x04, 0x0007);
      ASSERT_EQ(Connect(true), 200);
      SetReg(GBE_TDBAL, (uint32_t)kTxRing);
      SetReg(GBE_TDLEN, kDescs * 16);
      SetReg(GBE_TCTL, 0x2);
      SetReg(GBE_RDBAL, (uint32_t)kRxRing);
      SetReg(GBE_RDLEN, kDescs * 16);
      for (uint32_t i = 0; i < kDescs; i++) {
         Desc d{kRxBuf + i * 2048, 0, 0, 0, 0, 0, 0};
         ASSERT_TRUE(GuestMem_Write(16, (uint32_t)(kRxRing + i * 16), 0, &d));
      }
      SetReg(GBE_RCTL, 0x8002);
      ASSERT_TRUE(f0_->txEnabled);
      ASSERT_TRUE(f0_->rxEnabled);
   }
   Desc ReadDesc(uint64_t ring, uint32_t i)
   {
      Desc d;
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map((uint32_t)(ring + i * 16), 0, 16, 0, GUESTMEM_ACCESS_READ, &h);
      memcpy(&d, p, 16);
      GuestMem_Unmap(&h);
      return d;
   }
   std::vector<uint8_t> Guest(uint64_t a, size_t n)
   {
      GuestMemMapping *h = nullptr;
      uint8_t *p = static_cast<uint8_t *>(
         GuestMem_Map((uint32_t)a, 0, (uint32_t)n, 0, GUESTMEM_ACCESS_READ, &h));
      std::vector<uint8_t> v(p, p + n);
      GuestMem_Unmap(&h);
      return v;
   }
   static std::vector<uint8_t> Frame(size_t n, uint8_t seed)
   {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; i++) {
         v[i] = (uint8_t)(seed ^ (i * 13));
      }
      return v;
   }
   /* Queues a frame of n bytes in descriptor i of the transmit ring. */
   void PutTx(uint32_t i, const std::vector<uint8_t> &bytes, uint8_t cmd)
   {
      uint64_t buf = kTxBuf + i * 2048;
      ASSERT_TRUE(GuestMem_Write((uint32_t)bytes.size(), (uint32_t)buf, 0, bytes.data()));
      Desc d{buf, (uint16_t)bytes.size(), 0, cmd, 0, 0, 0};
      ASSERT_TRUE(GuestMem_Write(16, (uint32_t)(kTxRing + i * 16), 0, &d));
   }
   NetLoopback::Port *Port() { return loop_->PortOf(&f0_->net->adapter); }
   uint32_t Line() { return Irq_FunctionLevel(f0_->pci); }
};

TEST_F(GbeDataTest, TheMulticastHashIsTheInvertedCrcsTopSixBits)
{
   std::vector<std::array<uint8_t, 6>> macs = {
      {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E},
   };
   std::mt19937 rng(119);
   for (int i = 0; i < 200; i++) {
      std::array<uint8_t, 6> m;
      for (uint8_t &b : m) {
         b = (uint8_t)rng();
      }
      macs.push_back(m);
   }
   for (const auto &m : macs) {
      uint32_t crc = (uint32_t)crc32(0, m.data(), 6);
      EXPECT_EQ(Gbe_MulticastIndex(m.data()), (~crc) >> 26);
   }
}

TEST_F(GbeDataTest, TheFilterTheBackEndGets)
{
   Start();
   Rings();
   EXPECT_EQ(Port()->rxMode, 0x003u);   // directed, broadcast
   EXPECT_EQ(f0_->rx.selective, 0);
   const uint8_t mac[6] = {0x02, 0x50, 0x51, 0x0a, 0x0b, 0x0c};
   EXPECT_EQ(0, memcmp(Port()->mac, mac, 6));
   SetReg(GBE_RCTL, 0x800A);   // UPE
   EXPECT_EQ(Port()->rxMode, 0x00Bu);
   SetReg(GBE_RCTL, 0x0002);
   EXPECT_EQ(Port()->rxMode, 0x001u);
   /* A group address with AV: the list and one hash bit. */
   const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
   SetReg(GBE_RAL + 8, group[0] | group[1] << 8 | group[2] << 16 | (uint32_t)group[3] << 24);
   SetReg(GBE_RAL + 12, 0x80000000u | group[5] << 8 | group[4]);
   EXPECT_EQ(Port()->rxMode, 0x011u);
   EXPECT_EQ(f0_->rx.selective, 1);
   EXPECT_EQ(f0_->rx.multicastCount, 1u);
   uint32_t index = Gbe_MulticastIndex(group);
   uint64_t hash = (uint64_t)Port()->multicast[1] << 32 | Port()->multicast[0];
   EXPECT_EQ(hash, 1ull << index);
   /* A RAL write of an entry with AV updates the filter; without AV only RAH does. */
   SetReg(GBE_RAL + 8, 0);
   EXPECT_EQ(f0_->rx.multicastCount, 0u);
   /* Any non-zero MTA entry: all multicast. */
   SetReg(GBE_MTA + 4 * 77, 0x10);
   EXPECT_EQ(Port()->rxMode & 0x200, 0x200u);
   EXPECT_EQ(f0_->rx.mtaNonZero, 1);
   /* RDLEN below 16 and no transmit ring: nothing at all. */
   SetReg(GBE_TCTL, 0);
   SetReg(GBE_RDLEN, 0);
   EXPECT_FALSE(f0_->rxEnabled);
   EXPECT_EQ(Port()->rxMode, 0u);
}

TEST_F(GbeDataTest, FunctionOneConnectsWithAZeroedBlock)
{
   Start("ethernet0.gbe.dual = \"TRUE\"\n");
   ASSERT_EQ(Connect(true), 200);
   GbeFunction *f1 = &dev_->functions[1];
   ASSERT_NE(loop_->PortOf(&f0_->net->adapter), nullptr);
   ASSERT_NE(loop_->PortOf(&f1->net->adapter), nullptr);
   EXPECT_EQ(loop_->PortOf(&f0_->net->adapter)->parameters, dev_->connectBlock);
   EXPECT_NE(loop_->PortOf(&f1->net->adapter)->parameters, dev_->connectBlock);
   EXPECT_NE(LogText().find("function 1 connects with its own parameters"), std::string::npos);
   EXPECT_EQ(Connect(false), 200);
   EXPECT_EQ(loop_->Releases(), 2);
}

TEST_F(GbeDataTest, ATransmitOfTwoDescriptorsReachesThePcapByteForByte)
{
   Start();
   Rings();
   std::vector<uint8_t> head = Frame(14, 1), body = Frame(100, 2);
   PutTx(0, head, 0x00);
   PutTx(1, body, 0x01 | 0x08);   // EOP, RS
   SetReg(GBE_IMS, GBE_ICR_TXDW);
   SetReg(GBE_TDT, 2);
   EXPECT_EQ(Reg(GBE_TDH), 2u);
   std::vector<uint8_t> whole = head;
   whole.insert(whole.end(), body.begin(), body.end());
   EXPECT_EQ(loop_->PcapBytes(), NetLoopback::PcapOf({whole}));
   EXPECT_EQ(ReadDesc(kTxRing, 1).status & 1, 1);
   EXPECT_EQ(ReadDesc(kTxRing, 0).status & 1, 0);   // no RS
   EXPECT_NE(f0_->shared->icr & GBE_ICR_TXDW, 0u);
   Advance(0);   // the delay timer of the IMS write (0 microseconds) expires
   EXPECT_EQ(Line(), 1u);
   EXPECT_EQ(Reg(GBE_GPTC), 1u);
   EXPECT_EQ(Reg(GBE_GOTCL), 114u);
   /* A context descriptor is consumed without a frame. */
   PutTx(2, Frame(16, 3), 0x20 | 0x08);
   SetReg(GBE_TDT, 3);
   EXPECT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(Reg(GBE_TDH), 3u);
}

TEST_F(GbeDataTest, ReceivedFramesLandInGuestBuffersAndAFullRingWaits)
{
   Start();
   Rings();
   SetReg(GBE_IMS, GBE_ICR_RXT0);
   SetReg(GBE_RDT, 2);   // two buffers for the guest
   std::vector<uint8_t> a = Frame(60, 4), b = Frame(1514, 5), c = Frame(200, 6);
   ASSERT_TRUE(loop_->Inject(&f0_->net->adapter, a));
   ASSERT_TRUE(loop_->Inject(&f0_->net->adapter, b));
   EXPECT_EQ(f0_->shared->rdh, 2u);
   Desc d0 = ReadDesc(kRxRing, 0), d1 = ReadDesc(kRxRing, 1);
   EXPECT_EQ(d0.length, 64);   // padded to the minimum
   EXPECT_EQ(d0.status, 0x03);
   EXPECT_EQ(d1.length, 1514);
   EXPECT_EQ(d1.status, 0x03);
   std::vector<uint8_t> padded = a;
   padded.resize(64, 0);
   EXPECT_EQ(Guest(kRxBuf, 64), padded);
   EXPECT_EQ(Guest(kRxBuf + 2048, 1514), b);
   EXPECT_NE(Reg(GBE_ICR) & GBE_ICR_RXT0, 0u);
   EXPECT_EQ(Reg(GBE_GPRC), 2u);
   /* The ring is full: the next frame waits in the back end. */
   ASSERT_TRUE(loop_->Inject(&f0_->net->adapter, c));
   EXPECT_EQ(f0_->shared->rdh, 2u);
   EXPECT_EQ(Port()->rxQueue.size(), 1u);
   SetReg(GBE_RDT, 4);
   EXPECT_EQ(f0_->shared->rdh, 3u);
   EXPECT_EQ(ReadDesc(kRxRing, 2).length, 200);
   EXPECT_TRUE(Port()->rxQueue.empty());
}

TEST_F(GbeDataTest, ThePendingTransmitMaskSetFromAnotherThreadIsDrained)
{
   Start();
   Rings();
   ASSERT_NE(gbeRate, nullptr);
   PutTx(0, Frame(64, 7), 0x09);
   f0_->shared->tdt = 1;   // the monitor took the TDT write itself
   std::thread monitor([&] {
      f0_->shared->kickCount = 3;
      gbeRate->pendingMask.fetch_or(f0_->shared->pendingBit);
   });
   monitor.join();
   RunPoll();
   EXPECT_EQ(gbeRate->pendingMask.load(), 0u);
   EXPECT_EQ(Port()->sent.size(), 1u);
   EXPECT_EQ(f0_->rate.kicks, 3u);
   EXPECT_EQ(f0_->shared->kickCount, 0u);
}

TEST_F(GbeDataTest, TheInterruptDelayArmsOnceAndTheLineRisesAfterIt)
{
   Start("ethernet0.gbe.intrDelay = \"5000\"\n");
   Rings();
   EXPECT_EQ(f0_->shared->intrDelay, 5000u);
   SetReg(GBE_ICS, GBE_ICR_TXDW);
   SetReg(GBE_IMS, GBE_ICR_TXDW);
   EXPECT_EQ(f0_->shared->delayArmed, 1);
   uint64_t armed = f0_->shared->armedTime;
   Advance(2000);
   SetReg(GBE_IMS, GBE_ICR_RXT0);   // armed already: not again
   EXPECT_EQ(f0_->shared->armedTime, armed);
   EXPECT_EQ(Line(), 0u);
   Advance(2999);
   EXPECT_EQ(Line(), 0u);
   Advance(1);
   EXPECT_EQ(Line(), 1u);
   EXPECT_EQ(f0_->shared->delayArmed, 0);
}

TEST_F(GbeDataTest, ACheckpointWithTheTimerArmedRestartsItForTheRemainingTime)
{
   Start("ethernet0.gbe.intrDelay = \"10000\"\n");
   Rings();
   SetReg(GBE_ICS, GBE_ICR_TXDW);
   SetReg(GBE_IMS, GBE_ICR_TXDW);
   Advance(4000);
   CheckpointCtx ctx{};
   ctx.phase = 1;
   EXPECT_EQ(Gbe_OnRunState(&ctx, dev_), 1);
   Advance(3000);   // quiesced: the timer does not run
   EXPECT_EQ(Line(), 0u);
   ctx.phase = 5;
   EXPECT_EQ(Gbe_OnRunState(&ctx, dev_), 1);
   EXPECT_EQ(Port()->steps, (std::vector<int32_t>{1, 5}));
   Advance(2999);
   EXPECT_EQ(Line(), 0u);
   Advance(1);
   EXPECT_EQ(Line(), 1u);
}

TEST_F(GbeDataTest, TheRateEstimatorCoalescesAndNotifiesTheMonitorOnce)
{
   Start("gbe.txThreshold = \"4\"\ngbe.txFactor = \"3\"\n");
   Rings();
   Take(f0_);
   f0_->rate.kicks = 20;
   Advance(20000);   // one estimator period
   EXPECT_EQ(f0_->shared->txFactor, 3u);
   Advance(20000);   // 10: still high, no second message
   Advance(20000);   // 5
   std::vector<SentMessage> sent = Take(f0_);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].code, GBE_MSG_RATE_MODE);
   EXPECT_EQ(sent[0].body, std::vector<uint8_t>(16, 0));
   Advance(20000);   // 2: low
   EXPECT_EQ(f0_->shared->txFactor, 1u);
   EXPECT_EQ(gbeRate->notified, 0);
   EXPECT_TRUE(Take(f0_).empty());
}

}  // namespace

namespace {

class GbeReplayTest : public GbeDataTest {
protected:
   /* The guest's steps: a cause, its unmask, the delay; the line's level after it. */
   uint32_t Script()
   {
      SetReg(GBE_ICS, GBE_ICR_TXDW);
      SetReg(GBE_IMS, GBE_ICR_TXDW);
      Advance(5000);
      ReplayEvent_Pump();   // the device thread's pump: the posted or the recorded expiry
      return Line();
   }
};

TEST_F(GbeReplayTest, TheDelayTimersExpiryIsRecordedAndReplayedAsAnEvent)
{
   Start("ethernet0.gbe.intrDelay = \"5000\"\n");
   StartRecording();
   EXPECT_EQ(Script(), 1u);
   EXPECT_EQ(f0_->shared->delayArmed, 0);
   Gbe_DestroyDevice(dev_);
   GbeDevice *d = nullptr;
   StartReplaying();
   ASSERT_TRUE(Gbe_CreateUnit(0, 0, &d));
   dev_ = d;
   f0_ = &d->functions[0];
   EXPECT_EQ(Script(), 1u);   // no timer ran: the recorded event did it
   StopRecordReplay();
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
}

}  // namespace
