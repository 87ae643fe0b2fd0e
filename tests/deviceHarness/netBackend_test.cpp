/*
 * netBackend_test.cpp --
 *
 *    The network back-end interface over the Ethernet host layer with the
 *    loopback back end: open with the configured address, a connect
 *    refused without a back end, filter, address and hash reaching the
 *    back end, frames gathered from a guest scatter list and host buffers
 *    into the pcap record byte for byte, malformed frames refused,
 *    receive into a guest buffer (padding, a frame that does not fit,
 *    nothing waiting, the receive-pending flag), dropping waiting frames,
 *    and the control operation (link, rate control, polling, steps) with
 *    and without a back end that answers it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "netLoopback.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/ethernet/netBackend.h"
#include "sync/userlock.h"

namespace {

// Drives a network back-end object against a loopback that plays the host side and lets the tests
// inspect what reached it. Frames go out from guest memory or host buffers and are checked in the
// loopback's port or capture; injected frames come back through the receive call. The callbacks
// given at open all write to one Counts, where the receive and link callbacks also note whether
// the fixture's lock was held. Opening happens in SetUp, but a connection needs a loopback first,
// so tests call Connect before they use Port.
struct Counts {
   int receive = 0;
   int link = 0;
   int notify = 0;
   bool locked = true;
   UserRecMutex *lock = nullptr;
};

void
CountReceive(void *c)
{
   Counts *k = static_cast<Counts *>(c);
   k->receive++;
   // Once false, the flag stays false, so a single call without the lock shows up however many
   // follow.
   k->locked = k->locked && UserRecMutex_IsLockedByCaller(k->lock);
}

void
CountLink(void *c)
{
   Counts *k = static_cast<Counts *>(c);
   k->link++;
   k->locked = k->locked && UserRecMutex_IsLockedByCaller(k->lock);
}

void
CountNotify(void *c)
{
   static_cast<Counts *>(c)->notify++;
}

class NetBackendTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      LoadSettings("ethernet0.address = \"02:50:51:01:02:03\"\nethernet.statsPeriod = \"0\"\n");
      SetUpRam(4);
      vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
      ASSERT_TRUE(vmdb_->ok());
      UserRecMutex_Init(&lock_, 60);
      // The callbacks check this lock, so it must be set before the open hands them out.
      counts_.lock = &lock_;
      // The callbacks share one signature and are told apart by position alone; swapping two would
      // still compile.
      NetBackendCallbacks cb{CountReceive, CountNotify, nullptr, CountLink, &counts_, &lock_,
                             nullptr};
      nb_ = std::make_unique<NetBackend>();
      ASSERT_TRUE(NetBackend_Open(nb_.get(), 0, &cb, mac_));
   }
   void TearDown() override
   {
      if (nb_ != nullptr) {
         // The back end goes first, while the loopback that knows its adapter still exists; the
         // lock goes after everything that may take it.
         NetBackend_Destroy(nb_.get());
      }
      loop_.reset();
      vmdb_.reset();
      UserRecMutex_Destroy(&lock_);
      DeviceHarness::TearDown();
   }
   // The loopback must exist before the connect, which fails when no back end is there.
   void Connect(const std::string &pcap = "")
   {
      loop_ = std::make_unique<NetLoopback>(pcap);
      ASSERT_TRUE(NetBackend_Connect(nb_.get(), nullptr));
   }
   NetLoopback::Port *Port() { return loop_->PortOf(&nb_->adapter); }
   static std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
   {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; i++) {
         // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so
         // shifted or swapped data shows. Seed 1 gives 1, 8, 15.
         v[i] = (uint8_t)(seed + i * 7);
      }
      return v;
   }
   std::vector<uint8_t> GuestBytes(uint64_t address, size_t n)
   {
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map((uint32_t)address, 0, (uint32_t)n, 0, GUESTMEM_ACCESS_READ, &h);
      EXPECT_FALSE(GuestMem_MapFailed(p));
      // The bytes are copied out because the mapping ends before the function returns.
      std::vector<uint8_t> v(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
      GuestMem_Unmap(&h);
      return v;
   }
   static NetFrame GuestRequest(uint64_t address, uint32_t length)
   {
      NetFrame r{};
      r.kind = NETFRAME_GUEST;
      r.count = 1;
      r.entries[0].guestAddress = address;
      r.entries[0].length = length;
      return r;
   }

   UserRecMutex lock_;
   Counts counts_;
   std::unique_ptr<NetBackend> nb_;
   std::unique_ptr<NetLoopback> loop_;
   std::unique_ptr<NetLoopbackVmdb> vmdb_;
   uint8_t mac_[6] = {};
};

TEST_F(NetBackendTest, OpenGivesTheConfiguredAddressAndAConnectWithoutABackEndFails)
{
   const uint8_t want[6] = {0x02, 0x50, 0x51, 0x01, 0x02, 0x03};
   EXPECT_EQ(0, memcmp(mac_, want, 6));
   uint8_t configured[6] = {};
   ASSERT_TRUE(NetBackend_GetConfiguredMac(0, configured));
   EXPECT_EQ(0, memcmp(configured, want, 6));

   EXPECT_FALSE(NetBackend_Connect(nb_.get(), nullptr));
   EXPECT_FALSE(NetBackend_IsConnected(nb_.get()));
   EXPECT_FALSE(NetBackend_LinkUp(nb_.get()));
   EXPECT_EQ(NetBackend_CanCoalesce(nb_.get()), 0u);
   uint8_t data[64] = {};
   NetFrame f{};
   f.kind = NETFRAME_HOST;
   f.count = 1;
   f.entries[0].host = data;
   f.entries[0].length = sizeof data;
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &f), NETBACKEND_NOTHING);

   loop_ = std::make_unique<NetLoopback>();
   // A back end that is present but refuses must also fail the connect; the claim count of 1 below
   // shows that the refused attempt is not counted.
   loop_->SetAccept(false);
   EXPECT_FALSE(NetBackend_Connect(nb_.get(), nullptr));
   loop_->SetAccept(true);
   EXPECT_TRUE(NetBackend_Connect(nb_.get(), nullptr));
   EXPECT_TRUE(NetBackend_IsConnected(nb_.get()));
   EXPECT_EQ(loop_->Claims(), 1);
   NetBackend_Disconnect(nb_.get(), 0);
   EXPECT_FALSE(NetBackend_IsConnected(nb_.get()));
   EXPECT_EQ(loop_->Releases(), 1);
}

TEST_F(NetBackendTest, FilterAddressAndHashReachTheBackEnd)
{
   Connect();
   NetBackend_SetFilter(nb_.get(), NETBACKEND_FILTER_DIRECTED | NETBACKEND_FILTER_PROMISC |
                                       NETBACKEND_FILTER_BROADCAST);
   // The three flags arrive as three bits: 1 + 2 + 8 = 0x00B.
   EXPECT_EQ(Port()->rxMode, 0x00Bu);
   const uint8_t mac[6] = {0x00, 0x50, 0x56, 0x0a, 0x0b, 0x0c};
   NetBackend_SetMac(nb_.get(), mac);
   EXPECT_EQ(0, memcmp(Port()->mac, mac, 6));
   const uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 0x80};
   NetBackend_SetMulticast(nb_.get(), hash);
   // The eight hash bytes become two words with the lowest byte first, so 1, 2, 3, 4 reads as
   // 0x04030201.
   EXPECT_EQ(Port()->multicast[0], 0x04030201u);
   EXPECT_EQ(Port()->multicast[1], 0x80070605u);
   NetBackend_SetFilter(nb_.get(), 0);
   EXPECT_EQ(Port()->rxMode, 0u);
}

TEST_F(NetBackendTest, ScatterListsAndHostBuffersReachThePcapRecordByteForByte)
{
   std::string pcap = root_.path("tx.pcap");
   Connect(pcap);
   std::vector<uint8_t> a = Bytes(14, 1), b = Bytes(100, 50), c = Bytes(1500, 9);
   ASSERT_TRUE(GuestMem_Write((uint32_t)a.size(), 0x10000, 0, a.data()));
   // The buffer crosses a page boundary: 16 bytes lie before 0x21000 and 84 after it.
   ASSERT_TRUE(GuestMem_Write((uint32_t)b.size(), 0x20ff0, 0, b.data()));
   NetFrame f{};
   f.kind = NETFRAME_GUEST;
   f.count = 2;
   f.entries[0] = {0x10000, nullptr, (uint32_t)a.size()};
   f.entries[1] = {0x20ff0, nullptr, (uint32_t)b.size()};
   // The two pieces count as one frame of 14 + 100 bytes.
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &f), 114);
   NetFrame h{};
   h.kind = NETFRAME_HOST;
   h.count = 1;
   h.entries[0] = {0, c.data(), (uint32_t)c.size()};
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &h), 1500);

   std::vector<uint8_t> ab = a;
   ab.insert(ab.end(), b.begin(), b.end());
   EXPECT_EQ(loop_->PcapBytes(), NetLoopback::PcapOf({ab, c}));
}

TEST_F(NetBackendTest, MalformedFramesAreRefused)
{
   Connect();
   std::vector<uint8_t> data = Bytes(64, 3);
   struct Case {
      const char *what;
      uint16_t kind;
      uint16_t count;
      uint64_t address;
      uint32_t length;
   } cases[] = {
      {"unknown kind", 3, 1, 0x1000, 64},
      {"no entries", NETFRAME_GUEST, 0, 0x1000, 64},
      {"too many entries", NETFRAME_GUEST, NETFRAME_MAX_ENTRIES + 1, 0x1000, 64},
      {"outside guest memory", NETFRAME_GUEST, 1, 0x10000000, 64},
      {"running past the end of RAM", NETFRAME_GUEST, 1, 4 * 1024 * 1024 - 16, 64},
      {"too large", NETFRAME_GUEST, 2, 0x1000, NETFRAME_MAX_BYTES},
   };
   for (const Case &k : cases) {
      NetFrame f{};
      f.kind = k.kind;
      f.count = k.count;
      // Every entry is filled, so the case with no entries is wrong only in its count.
      for (auto &e : f.entries) {
         e = {k.address, nullptr, k.length};
      }
      EXPECT_EQ(NetBackend_Transmit(nb_.get(), &f), NETBACKEND_BAD_FRAME) << k.what;
   }
   EXPECT_TRUE(Port()->sent.empty());
}

TEST_F(NetBackendTest, ReceiveFillsAGuestBuffer)
{
   Connect();
   EXPECT_FALSE(NetBackend_RxPending(nb_.get()));
   NetFrame r = GuestRequest(0x30000, 2048);
   EXPECT_EQ(NetBackend_Receive(nb_.get(), &r), NETBACKEND_NOTHING);

   std::vector<uint8_t> big = Bytes(1514, 4), small = Bytes(42, 8), huge = Bytes(3000, 1);
   ASSERT_TRUE(loop_->Inject(&nb_->adapter, big));
   EXPECT_TRUE(NetBackend_RxPending(nb_.get()));
   EXPECT_EQ(counts_.receive, 1);
   EXPECT_TRUE(counts_.locked);
   ASSERT_TRUE(loop_->Inject(&nb_->adapter, small));
   ASSERT_TRUE(loop_->Inject(&nb_->adapter, huge));

   EXPECT_EQ(NetBackend_Receive(nb_.get(), &r), 1514);
   EXPECT_EQ(GuestBytes(0x30000, 1514), big);
   std::vector<uint8_t> padded = small;
   padded.resize(64, 0);
   // Filling the buffer with 0xFF first proves that bytes 42 to 63 are written as zeros and not
   // just left alone.
   std::vector<uint8_t> ones(64, 0xFF);
   ASSERT_TRUE(GuestMem_Write(64, 0x30000, 0, ones.data()));
   EXPECT_EQ(NetBackend_Receive(nb_.get(), &r), 64);
   EXPECT_EQ(GuestBytes(0x30000, 64), padded);
   // The frame has 3000 bytes and the buffer 2048. The 0 differs from NETBACKEND_NOTHING: a frame
   // was taken, but none was delivered.
   EXPECT_EQ(NetBackend_Receive(nb_.get(), &r), 0);   // does not fit: dropped
   // Taking the last frame does not clear the pending flag; only the next receive, which finds the
   // queue empty, does.
   EXPECT_TRUE(NetBackend_RxPending(nb_.get()));
   EXPECT_EQ(NetBackend_Receive(nb_.get(), &r), NETBACKEND_NOTHING);
   EXPECT_FALSE(NetBackend_RxPending(nb_.get()));

   NetFrame bad = GuestRequest(0x10000000, 2048);
   EXPECT_EQ(NetBackend_Receive(nb_.get(), &bad), NETBACKEND_BAD_FRAME);
}

TEST_F(NetBackendTest, EchoAndDropPending)
{
   Connect();
   loop_->SetEcho(true);
   std::vector<uint8_t> data = Bytes(60, 5);
   NetFrame h{};
   h.kind = NETFRAME_HOST;
   h.count = 1;
   h.entries[0] = {0, data.data(), (uint32_t)data.size()};
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(NetBackend_Transmit(nb_.get(), &h), 60);
   }
   // With echo on, each transmitted frame is queued for receiving on the same port.
   EXPECT_EQ(Port()->rxQueue.size(), 3u);
   EXPECT_TRUE(NetBackend_RxPending(nb_.get()));
   std::vector<uint8_t> host(64);
   NetFrame r{};
   r.kind = NETFRAME_HOST;
   r.count = 1;
   r.entries[0] = {0, host.data(), 64};
   // 60 bytes are padded to 64 for host buffers too, which fills this buffer exactly.
   EXPECT_EQ(NetBackend_Receive(nb_.get(), &r), 64);
   EXPECT_EQ(0, memcmp(host.data(), data.data(), 60));
   // Dropping clears the flag at once, without the extra empty receive that the normal path needs.
   NetBackend_DropPending(nb_.get());
   EXPECT_TRUE(Port()->rxQueue.empty());
   EXPECT_FALSE(NetBackend_RxPending(nb_.get()));
}

TEST_F(NetBackendTest, TheControlOperationAndItsDefaults)
{
   Connect();
   EXPECT_TRUE(NetBackend_LinkUp(nb_.get()));
   loop_->SetLink(&nb_->adapter, false);
   EXPECT_EQ(counts_.link, 1);
   EXPECT_TRUE(counts_.locked);
   EXPECT_FALSE(NetBackend_LinkUp(nb_.get()));
   // Only bit 0 is compared, so other bits in the answer do not matter.
   EXPECT_EQ(NetBackend_CanCoalesce(nb_.get()) & 1, 1u);
   loop_->SetCanCoalesce(false);
   EXPECT_EQ(NetBackend_CanCoalesce(nb_.get()) & 1, 0u);
   // Polling is off until the back end agrees to it; the call returns whether polling is now on,
   // so switching it off returns false as well.
   EXPECT_FALSE(NetBackend_SetPolling(nb_.get(), true));
   loop_->SetAcceptPolling(true);
   EXPECT_TRUE(NetBackend_SetPolling(nb_.get(), true));
   EXPECT_TRUE(Port()->polling);
   EXPECT_FALSE(NetBackend_SetPolling(nb_.get(), false));
   EXPECT_FALSE(Port()->polling);
   NetBackend_StateChange(nb_.get(), 1);
   NetBackend_StateChange(nb_.get(), 5);
   EXPECT_EQ(Port()->steps, (std::vector<int32_t>{1, 5}));
   NetBackend_SignalNotify(&nb_->adapter);
   EXPECT_EQ(counts_.notify, 1);

   // A back end without the operation: link up, rate control allowed, no polling.
   loop_->SetHasControl(false);
   // The link is set down, yet LinkUp must answer true below, because a back end without the
   // operation cannot be asked.
   loop_->SetLink(&nb_->adapter, false);
   EXPECT_TRUE(NetBackend_LinkUp(nb_.get()));
   EXPECT_EQ(NetBackend_CanCoalesce(nb_.get()) & 1, 1u);
   EXPECT_FALSE(NetBackend_SetPolling(nb_.get(), true));
   // No result to compare: the step must simply be accepted when nothing can receive it.
   NetBackend_StateChange(nb_.get(), 6);
}

}  // namespace
