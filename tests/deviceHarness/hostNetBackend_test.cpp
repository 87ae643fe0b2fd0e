/*
 * hostNetBackend_test.cpp --
 *
 *    The host network back end between an adapter (the adapter-side
 *    interface of qor/ethernet/netBackend.h over guest RAM) and a host
 *    network: a socket network under the test's machine root, whose other
 *    end the test holds, and, as root, a TAP interface in a network
 *    namespace of the test's own (the test program runs again inside
 *    "unshare --net"; an AF_PACKET socket there is the other end). Frames
 *    both ways byte for byte, the receive padding, the bounds on guest
 *    receive buffers and the gather, the own-source check, the counters
 *    and status record, the reserved MAC range, the network type check,
 *    and the link debounce machine on the harness's clock with checkpoint
 *    phases.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deviceHarness.h"
#include "netLoopback.h"
#include "platform/platHostNet.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/ethernet/netBackend.h"
#include "qor/ethernet/netFilter.h"
#include "qor/ethernet/netHost.h"
#include "sync/userlock.h"
#include "user/msg.h"

namespace {

constexpr int kWaitMs = 10000;

/* A socket network: listens under the root; its thread accepts one port and sends the type. */
class SocketNetwork {
public:
   SocketNetwork(const std::string &root, const std::string &name, uint32_t type)
   {
      std::filesystem::create_directories(root + "/networks");
      path_ = root + "/networks/" + name;
      listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path_.size() >= sizeof addr.sun_path) {
         return;
      }
      memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
      if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(listen_, 4) != 0) {
         return;
      }
      ok_ = true;
      acceptor_ = std::thread([this, type] {
         pollfd p{listen_, POLLIN, 0};
         if (poll(&p, 1, kWaitMs) != 1) {
            return;
         }
         peer_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
         uint8_t packet[5] = {HOSTNET_PKT_TYPE};
         memcpy(packet + 1, &type, 4);
         (void)send(peer_, packet, sizeof packet, MSG_NOSIGNAL);
      });
   }
   ~SocketNetwork()
   {
      Join();
      for (int fd : {listen_, peer_}) {
         if (fd >= 0) {
            close(fd);
         }
      }
      unlink(path_.c_str());
   }
   bool ok() const { return ok_; }
   void ClosePeer()
   {
      Join();
      if (peer_ >= 0) {
         close(peer_);
         peer_ = -1;
      }
   }
   void Join()
   {
      if (acceptor_.joinable()) {
         acceptor_.join();
      }
   }
   int Peer()
   {
      Join();
      return peer_;
   }
   void Send(uint8_t tag, const std::vector<uint8_t> &body)
   {
      std::vector<uint8_t> p{tag};
      p.insert(p.end(), body.begin(), body.end());
      ASSERT_EQ(send(Peer(), p.data(), p.size(), MSG_NOSIGNAL), (ssize_t)p.size());
   }
   void SendFrame(const std::vector<uint8_t> &frame) { Send(HOSTNET_PKT_FRAME, frame); }
   void SendLink(int32_t id, bool up)
   {
      std::vector<uint8_t> e(HOSTNET_EVENT_SIZE, 0);
      uint32_t flags = HOSTNET_EVENT_LINK, upWord = up ? 1 : 0;
      memcpy(e.data() + 12, &flags, 4);
      memcpy(e.data() + 20, &id, 4);
      memcpy(e.data() + 24, &upWord, 4);
      Send(HOSTNET_PKT_EVENT, e);
   }
   /* The next packet of a tag (others skipped); empty when none came within the bound. */
   std::vector<uint8_t> Next(uint8_t tag, int waitMs = kWaitMs)
   {
      for (;;) {
         pollfd p{Peer(), POLLIN, 0};
         if (poll(&p, 1, waitMs) != 1) {
            return {};
         }
         std::vector<uint8_t> buf(70000);
         ssize_t n = recv(Peer(), buf.data(), buf.size(), 0);
         if (n <= 0) {
            return {};
         }
         if (buf[0] == tag) {
            return std::vector<uint8_t>(buf.begin() + 1, buf.begin() + n);
         }
      }
   }

private:
   std::string path_;
   int listen_ = -1;
   int peer_ = -1;
   bool ok_ = false;
   std::thread acceptor_;
};

struct Counts {
   int receive = 0;
   int link = 0;
};

void
CountReceive(void *c)
{
   static_cast<Counts *>(c)->receive++;
}

void
CountLink(void *c)
{
   static_cast<Counts *>(c)->link++;
}

void
Nothing(void *)
{
}

std::vector<uint8_t>
Frame(size_t n, const uint8_t src[6], uint8_t seed)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      v[i] = (uint8_t)(seed + i * 13);
   }
   memset(v.data(), 0xFF, 6);
   if (n >= 12) {
      memcpy(v.data() + 6, src, 6);
   }
   return v;
}

const uint8_t kMac[6] = {0x02, 0x50, 0x51, 0x01, 0x02, 0x03};
const uint8_t kOther[6] = {0x02, 0x50, 0x51, 0x0A, 0x0B, 0x0C};

std::vector<std::string> posted;

void
RecordPost(int severity, const char *id, const char *text)
{
   (void)id;
   posted.push_back(std::to_string(severity) + ":" + text);
}

class HostNetBackendTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      posted.clear();
      Msg_GetHandlers(&savedMsg_);
      MsgCallback cb = savedMsg_;
      cb.post = RecordPost;
      Msg_SetHandlers(&cb);
      UserRecMutex_Init(&lock_, 60);
      NetBackend_Register();
   }
   void TearDown() override
   {
      if (nb_ != nullptr) {
         NetBackend_Destroy(nb_.get());
      }
      nb_.reset();
      net_.reset();
      vmdb_.reset();
      NetHost_Unregister();
      UserRecMutex_Destroy(&lock_);
      Msg_SetHandlers(&savedMsg_);
      (void)Msg_GetMessagesAndReset();
      DeviceHarness::TearDown();
   }
   /* Settings, then a socket network of the type; false when the back end refused it. */
   bool Start(const std::string &extra, uint32_t type = HOSTNET_TYPE_TAP,
              const std::string &network = "pqtest0",
              const std::string &connection = "ethernet0.connectionType = \"custom\"\n"
                                              "ethernet0.customNetwork = \"pqtest0\"\n")
   {
      if (vmdb_ == nullptr) {
         LoadSettings("ethernet0.address = \"02:50:51:01:02:03\"\nethernet.statsPeriod = \"0\"\n" +
                      connection + extra);
         SetUpRam(4);
         vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
         EXPECT_TRUE(vmdb_->ok());
      }
      net_ = std::make_unique<SocketNetwork>(getenv("PELQAR_ROOT"), network, type);
      EXPECT_TRUE(net_->ok());
      NetBackendCallbacks cb{CountReceive, Nothing, nullptr, CountLink, &counts_, &lock_,
                             nullptr};
      nb_ = std::make_unique<NetBackend>();
      uint8_t mac[6];
      EXPECT_TRUE(NetBackend_Open(nb_.get(), 0, &cb, mac));
      bool ok = NetBackend_Connect(nb_.get(), nullptr);
      net_->Join();
      return ok;
   }
   EthernetAdapter *Adapter() { return &nb_->adapter; }
   /* Runs the poll loop until pred holds (bounded). */
   template <typename P>
   bool PollUntil(P pred)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (!pred()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         RunPoll();
         std::this_thread::yield();
      }
      return true;
   }
   void PutGuest(uint64_t address, const std::vector<uint8_t> &bytes)
   {
      ASSERT_TRUE(GuestMem_Write((uint32_t)bytes.size(), (uint32_t)address, 0, bytes.data()));
   }
   std::vector<uint8_t> GetGuest(uint64_t address, size_t n)
   {
      std::vector<uint8_t> v(n);
      EXPECT_TRUE(GuestMem_ReadPhys((uint32_t)n, (uint32_t)address, 0, v.data()));
      return v;
   }

   MsgCallback savedMsg_{};
   UserRecMutex lock_;
   Counts counts_;
   std::unique_ptr<NetLoopbackVmdb> vmdb_;
   std::unique_ptr<SocketNetwork> net_;
   std::unique_ptr<NetBackend> nb_;
};

TEST_F(HostNetBackendTest, FramesCrossTheSocketNetworkBothWaysByteForByte)
{
   ASSERT_TRUE(Start(""));
   EXPECT_TRUE(Adapter()->portStatus.connected);

   /* One guest segment, through the adapter's path. */
   std::vector<uint8_t> one = Frame(100, kMac, 1);
   PutGuest(0x1000, one);
   NetFrame f{};
   f.kind = NETFRAME_GUEST;
   f.count = 1;
   f.entries[0] = {0x1000, nullptr, 100};
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &f), 100);
   EXPECT_EQ(net_->Next(HOSTNET_PKT_FRAME), one);

   /* Several guest segments: the adapter's path hands the back end the list. */
   std::vector<uint8_t> three = Frame(1500, kMac, 2);
   PutGuest(0x2000, std::vector<uint8_t>(three.begin(), three.begin() + 14));
   PutGuest(0x3000, std::vector<uint8_t>(three.begin() + 14, three.begin() + 700));
   PutGuest(0x5000, std::vector<uint8_t>(three.begin() + 700, three.end()));
   NetFrame g{};
   g.kind = NETFRAME_GUEST;
   g.count = 3;
   g.entries[0] = {0x2000, nullptr, 14};
   g.entries[1] = {0x3000, nullptr, 686};
   g.entries[2] = {0x5000, nullptr, 800};
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &g), 1500);
   EXPECT_EQ(net_->Next(HOSTNET_PKT_FRAME), three);
   EXPECT_EQ(Adapter()->counters[ETH_COUNTER_TX_FRAMES], 2u);

   /* A 42-byte frame arrives padded to 60 with the 4-byte check-sequence slot. */
   std::vector<uint8_t> arp = Frame(42, kOther, 3);
   net_->SendFrame(arp);
   ASSERT_TRUE(PollUntil([&] { return counts_.receive > 0; }));
   PutGuest(0x8000, std::vector<uint8_t>(128, 0xEE));
   NetFrame r{};
   r.kind = NETFRAME_GUEST;
   r.count = 1;
   r.entries[0] = {0x8000, nullptr, 128};
   ASSERT_EQ(NetBackend_Receive(nb_.get(), &r), 64);
   std::vector<uint8_t> want = arp;
   want.resize(64, 0);
   want.resize(128, 0xEE);
   EXPECT_EQ(GetGuest(0x8000, 128), want);

   NetHostCounters c = NetHost_GetCounters(Adapter());
   EXPECT_EQ(c.framesSent, 2u);
   EXPECT_EQ(c.bytesSent, 1600u);
   EXPECT_EQ(c.framesReceived, 1u);
   EXPECT_EQ(c.bytesReceived, 64u);
   EXPECT_EQ(c.sendErrors + c.receiveErrors, 0u);
   EXPECT_TRUE(Adapter()->portStatus.activity);
   EXPECT_EQ(Adapter()->portStatus.frames, 3u);

   NetBackend_Disconnect(nb_.get(), 0);
   EXPECT_FALSE(Adapter()->portStatus.connected);
}

TEST_F(HostNetBackendTest, GuestBuffersAndTheScratchBufferAreNeverOverrun)
{
   ASSERT_TRUE(Start(""));
   std::vector<uint8_t> seg(600, 0x11);
   NetFrame three{};
   three.kind = NETFRAME_HOST;
   three.count = 3;
   for (int i = 0; i < 3; i++) {
      three.entries[i] = {0, seg.data(), 600};
   }
   EXPECT_EQ(NetBackend_SendFromGuest(Adapter(), &three), NETHOST_TOO_LONG);
   /* The same from guest memory through the adapter's path: the back end's bound holds. */
   PutGuest(0x1000, std::vector<uint8_t>(1800, 0x22));
   NetFrame guest{};
   guest.kind = NETFRAME_GUEST;
   guest.count = 3;
   for (int i = 0; i < 3; i++) {
      guest.entries[i] = {0x1000 + 600u * i, nullptr, 600};
   }
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &guest), NETHOST_TOO_LONG);
   EXPECT_EQ(NetHost_GetCounters(Adapter()).framesSent, 0u);

   /* A 40-byte buffer (its own heap block, so a write past it is seen) gets nothing. */
   net_->SendFrame(Frame(42, kOther, 4));
   ASSERT_TRUE(PollUntil([&] { return counts_.receive > 0; }));
   std::unique_ptr<uint8_t[]> small(new uint8_t[40]);
   EXPECT_EQ(NetBackend_ReceiveFrame(40, Adapter(), small.get()), 0);
   EXPECT_EQ(NetBackend_ReceiveFrame(3, Adapter(), small.get()), 0);
   std::vector<uint8_t> big(64);
   EXPECT_EQ(NetBackend_ReceiveFrame(64, Adapter(), big.data()), 64);   /* it stayed queued */

   /* Segments adding up to 3000 bytes take a 1600-byte frame through the scratch buffer. */
   std::vector<uint8_t> frame = Frame(1600, kOther, 5);
   net_->SendFrame(frame);
   std::vector<std::vector<uint8_t>> parts(3, std::vector<uint8_t>(1000, 0xAA));
   NetFrame s{};
   s.kind = NETFRAME_HOST;
   s.count = 3;
   for (int i = 0; i < 3; i++) {
      s.entries[i] = {0, parts[i].data(), 1000};
   }
   int got = 0;
   ASSERT_TRUE(PollUntil([&] { return (got = NetBackend_ReceiveToGuest(Adapter(), &s)) != 0; }));
   ASSERT_EQ(got, 1604);
   std::vector<uint8_t> joined;
   for (auto &p : parts) {
      joined.insert(joined.end(), p.begin(), p.end());
   }
   EXPECT_TRUE(std::equal(frame.begin(), frame.end(), joined.begin()));
   EXPECT_EQ(std::vector<uint8_t>(joined.begin() + 1600, joined.begin() + 1604),
             std::vector<uint8_t>(4, 0));
   EXPECT_EQ(joined[1604], 0xAA);

   /* A frame longer than the scratch allows stays queued rather than being cut. */
   std::vector<uint8_t> longer = Frame(1601, kOther, 6);
   net_->SendFrame(longer);
   std::vector<uint8_t> wide(2000, 0xAA);
   int wideGot = 0;
   ASSERT_TRUE(PollUntil([&] {
      EXPECT_EQ(NetBackend_ReceiveToGuest(Adapter(), &s), 0);
      return (wideGot = NetBackend_ReceiveFrame(2000, Adapter(), wide.data())) != 0;
   }));
   EXPECT_EQ(wideGot, 1605);
   EXPECT_TRUE(std::equal(longer.begin(), longer.end(), wide.begin()));
}

TEST_F(HostNetBackendTest, ANetworkThatGoesAwayStopsSignallingItsPort)
{
   ASSERT_TRUE(Start(""));
   PlatHandle events = HostNet_EventHandle(NetHost_Port(Adapter()));
   ASSERT_NE(events, 0u);
   net_->ClosePeer();
   ASSERT_TRUE(PollUntil([&] { return PlatWait_One(events, 0) == WAIT_TIMEOUT; }));
   for (int i = 0; i < 20; i++) {
      RunPoll();
   }
   EXPECT_EQ(PlatWait_One(events, 0), WAIT_TIMEOUT);
   EXPECT_EQ(NetHost_LinkState(Adapter()), 5);
}

TEST_F(HostNetBackendTest, OwnSourceCheckDropsFramesOfAnotherSource)
{
   ASSERT_TRUE(Start(""));
   Adapter()->ownSourceCheck = true;
   std::vector<uint8_t> foreign = Frame(60, kOther, 7);
   std::vector<uint8_t> own = Frame(60, kMac, 8);
   std::vector<uint8_t> tiny(11, 0);
   EXPECT_EQ(NetBackend_SendFrame(Adapter(), foreign.data(), 60), 0);
   EXPECT_EQ(NetBackend_SendFrame(Adapter(), tiny.data(), 11), 0);
   EXPECT_EQ(NetBackend_SendFrame(Adapter(), own.data(), 60), 60);
   EXPECT_EQ(net_->Next(HOSTNET_PKT_FRAME), own);
   EXPECT_EQ(NetHost_GetCounters(Adapter()).framesSent, 1u);
   EXPECT_EQ(Adapter()->portStatus.frames, 1u);
}

TEST_F(HostNetBackendTest, ReservedMacIsRefusedAndReportedOnceWhileTheCheckIsOn)
{
   ASSERT_TRUE(Start(""));
   const uint8_t reserved[6] = {0x02, 0x50, 0x51, 0xC0, 0x00, 0x07};
   EXPECT_EQ(NetHost_SetMac(Adapter(), reserved), -1);
   EXPECT_EQ(NetHost_SetMac(Adapter(), reserved), -1);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_NE(posted[0].find("02:50:51:c0:00:07"), std::string::npos) << posted[0];
   EXPECT_EQ(posted[0][0], '2');
   EXPECT_EQ(NetHost_SetMac(Adapter(), kOther), 0);
   std::vector<uint8_t> record = net_->Next(HOSTNET_PKT_MAC);
   ASSERT_EQ(record.size(), sizeof(HostNetMacRecord));
   EXPECT_EQ(0, memcmp(record.data() + 4, kOther, 6));
}

TEST_F(HostNetBackendTest, ReservedMacIsAcceptedWithTheCheckOff)
{
   ASSERT_TRUE(Start("ethernet0.hostNet.allowReservedMAC = \"TRUE\"\n"));
   const uint8_t reserved[6] = {0x02, 0x50, 0x51, 0xC0, 0x00, 0x07};
   EXPECT_EQ(NetHost_SetMac(Adapter(), reserved), 0);
   EXPECT_TRUE(posted.empty());
}

TEST_F(HostNetBackendTest, NetworkTypeCheckOfABridgedConnection)
{
   struct Case {
      uint32_t type;
      bool connects;
      const char *text;   /* in the appended message or the posted warning */
   };
   const Case cases[] = {
      {0, false, "names no network adapter"},
      {256, false, "/dev/net/tun"},
      {1, true, "not a wired network adapter"},
      {3, true, "not a wired network adapter"},
      {2, true, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      if (nb_ != nullptr) {
         NetBackend_Destroy(nb_.get());
         nb_.reset();
      }
      net_.reset();
      posted.clear();
      (void)Msg_GetMessagesAndReset();
      bool ok = Start("", c.type, "pqnet0", "ethernet0.connectionType = \"bridged\"\n");
      EXPECT_EQ(ok, c.connects);
      const char *pending = Msg_GetMessagesAndReset();
      std::string messages = pending != nullptr ? pending : "";
      for (const std::string &p : posted) {
         messages += p;
      }
      if (c.text != nullptr) {
         EXPECT_NE(messages.find(c.text), std::string::npos) << messages;
         EXPECT_NE(messages.find("pqnet0"), std::string::npos) << messages;
      } else {
         EXPECT_TRUE(messages.empty()) << messages;
      }
      EXPECT_EQ(Adapter()->portStatus.connected, c.connects);
   }
}

/*
 * The replay back end while a recording is replayed: a host-only
 * connection attaches a port of its host network (a socket network here;
 * a plain file in its place cannot be attached), other kinds open without
 * one; the address is never programmed (-6), segment lists are sent
 * as the replay layer stands for the wire, and a receive answers whether
 * the adapter has frames pending.
 */
TEST_F(HostNetBackendTest, ReplayBackEndAttachesHostOnlyNetworks)
{
   enum Network { kNone, kSocket, kPlainFile };
   struct Case {
      const char *connection;
      Network network;
      bool replaying;
      bool connects;
      bool port;
   };
   const std::string custom = "ethernet0.connectionType = \"custom\"\n"
                              "ethernet0.customNetwork = \"pqtest0\"\n";
   const std::string hostOnly = "ethernet0.connectionType = \"hostonly\"\n";
   const Case cases[] = {
      {custom.c_str(), kNone, true, true, false},
      {hostOnly.c_str(), kSocket, true, true, true},
      {hostOnly.c_str(), kPlainFile, true, false, false},
      {custom.c_str(), kNone, false, false, false},
   };
   NetHost_Unregister();
   NetReplay_Register();
   std::string root = getenv("PELQAR_ROOT");
   std::filesystem::create_directories(root + "/networks");
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.connection) + " network " + std::to_string(c.network) +
                   (c.replaying ? " replaying" : ""));
      if (nb_ != nullptr) {
         NetBackend_Destroy(nb_.get());
         nb_.reset();
      }
      net_.reset();
      std::filesystem::remove(root + "/networks/pqnet1");
      vmdb_.reset();
      (void)Msg_GetMessagesAndReset();
      LoadSettings("ethernet0.address = \"02:50:51:01:02:03\"\nethernet.statsPeriod = \"0\"\n" +
                   std::string(c.connection));
      SetUpRam(4);
      vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
      if (c.network == kSocket) {
         net_ = std::make_unique<SocketNetwork>(root, "pqnet1", HOSTNET_TYPE_TAP);
         ASSERT_TRUE(net_->ok());
      } else if (c.network == kPlainFile) {
         FILE *f = fopen((root + "/networks/pqnet1").c_str(), "w");
         ASSERT_NE(f, nullptr);
         fclose(f);
      }
      NetBackendCallbacks cb{CountReceive, Nothing, nullptr, CountLink, &counts_, &lock_,
                             nullptr};
      nb_ = std::make_unique<NetBackend>();
      uint8_t mac[6];
      ASSERT_TRUE(NetBackend_Open(nb_.get(), 0, &cb, mac));
      if (c.replaying) {
         StartReplaying();
      }
      bool ok = NetBackend_Connect(nb_.get(), nullptr);
      if (net_ != nullptr) {
         net_->Join();
      }
      EXPECT_EQ(ok, c.connects);
      EXPECT_EQ(Adapter()->portStatus.connected, c.connects);
      EXPECT_EQ(NetHost_Port(Adapter()) != nullptr, c.port);
      if (c.port) {
         EXPECT_TRUE(HostNet_IsOpen(NetHost_Port(Adapter())));
      }
      const char *pending = Msg_GetMessagesAndReset();
      std::string messages = pending != nullptr ? pending : "";
      EXPECT_EQ(messages.find("could not be attached") != std::string::npos,
                c.replaying && !c.connects)
         << messages;
      if (ok) {
         EXPECT_EQ(NetBackend_SetMac(nb_.get(), kOther), NETHOST_REPLAY_NO_MAC);
         std::vector<uint8_t> a(20, 1), b(50, 2);
         NetFrame list{};
         list.kind = NETFRAME_HOST;
         list.count = 2;
         list.entries[0] = {0, a.data(), 20};
         list.entries[1] = {0, b.data(), 50};
         EXPECT_EQ(NetBackend_Transmit(nb_.get(), &list), 70);
         /* Receives answer from the adapter's pending flag; the replay layer fills the frames. */
         std::vector<uint8_t> in(128);
         NetFrame request{};
         request.kind = NETFRAME_HOST;
         request.count = 1;
         request.entries[0] = {0, in.data(), 128};
         EXPECT_EQ(NetBackend_Receive(nb_.get(), &request), NETBACKEND_NOT_NOW);
         NetBackend_SignalReceive(Adapter());
         EXPECT_EQ(NetBackend_Receive(nb_.get(), &request), 0);
         NetBackend_Destroy(nb_.get());
         EXPECT_FALSE(Adapter()->portStatus.connected);
         EXPECT_EQ(NetHost_Port(Adapter()), nullptr);
         nb_.reset();
      }
      StopRecordReplay();
   }
   std::filesystem::remove(root + "/networks/pqnet1");
   NetReplay_Unregister();
   NetBackend_Register();
}

TEST_F(HostNetBackendTest, LinkDebounceTimelineOnThePollClock)
{
   /* Delays: first 4000, second 200, third 3000, fourth 100 microseconds. */
   ASSERT_TRUE(Start("ethernet0.hostNet.linkDelay1 = \"4000\"\n"
                     "ethernet0.hostNet.linkDelay2 = \"200\"\n"
                     "ethernet0.hostNet.linkDelay3 = \"3000\"\n"
                     "ethernet0.hostNet.linkDelay4 = \"100\"\n"));
   auto state = [&] { return NetHost_LinkState(Adapter()); };
   ASSERT_EQ(state(), 5);
   EXPECT_TRUE(NetBackend_LinkUp(nb_.get()));

   net_->SendLink(7, false);
   ASSERT_TRUE(PollUntil([&] { return state() == 7; }));
   EXPECT_EQ(counts_.link, 0);
   Advance(99);
   EXPECT_EQ(state(), 7);
   Advance(1);
   EXPECT_EQ(state(), 0);
   EXPECT_EQ(counts_.link, 1);
   EXPECT_FALSE(NetBackend_LinkUp(nb_.get()));

   /* Down: frames wait unannounced. */
   int before = counts_.receive;
   net_->SendFrame(Frame(60, kOther, 9));
   for (int i = 0; i < 50; i++) {
      RunPoll();
   }
   EXPECT_EQ(counts_.receive, before);

   net_->SendLink(8, true);
   ASSERT_TRUE(PollUntil([&] { return state() == 2; }));
   Advance(3999);
   EXPECT_EQ(state(), 2);
   Advance(1);
   EXPECT_EQ(state(), 6);
   Advance(200);
   EXPECT_EQ(state(), 1);
   EXPECT_EQ(counts_.link, 2);
   ASSERT_TRUE(PollUntil([&] { return counts_.receive > before; }));   /* up again: announced */
   Advance(3000);
   EXPECT_EQ(state(), 5);

   /* A short drop with the same id returns to 5 without telling the adapter. */
   net_->SendLink(9, false);
   ASSERT_TRUE(PollUntil([&] { return state() == 7; }));
   net_->SendLink(9, true);
   ASSERT_TRUE(PollUntil([&] { return state() == 5; }));
   EXPECT_EQ(counts_.link, 2);
   Advance(1000);
   EXPECT_EQ(state(), 5);
}

TEST_F(HostNetBackendTest, CheckpointPhasesBracketAQuietPeriod)
{
   ASSERT_TRUE(Start("ethernet0.hostNet.linkDelay4 = \"100\"\n"
                     "ethernet0.hostNet.linkDelay1 = \"5000\"\n"));
   auto state = [&] { return NetHost_LinkState(Adapter()); };
   net_->SendLink(3, false);
   ASSERT_TRUE(PollUntil([&] { return state() == 7; }));

   EXPECT_EQ(NetBackend_CheckpointPhase(Adapter(), 1), 0);
   EXPECT_EQ(NetBackend_CheckpointPhase(Adapter(), 3), -3);
   net_->SendFrame(Frame(60, kOther, 10));
   net_->SendLink(4, true);
   int before = counts_.receive;
   for (int i = 0; i < 50; i++) {
      RunPoll();
   }
   Advance(100);   /* the timer fires while busy: held */
   EXPECT_EQ(state(), 7);
   EXPECT_EQ(counts_.receive, before);

   EXPECT_EQ(NetBackend_CheckpointPhase(Adapter(), 6), 0);
   EXPECT_EQ(state(), 0);   /* the held timer ran */
   EXPECT_EQ(counts_.link, 1);
   ASSERT_TRUE(PollUntil([&] { return state() == 2; }));   /* the held event is read now */
}

TEST_F(HostNetBackendTest, TheEnabledPacketFilterSeesEverySentAndReceivedFrame)
{
   ASSERT_TRUE(Start(""));
   NetFilter *dropAll = new NetFilter();
   dropAll->defaultAction = 0;
   NetFilter_Install(0, dropAll);
   NetFilter_SetEnabled(true);
   std::vector<uint8_t> ip = Frame(60, kMac, 20);
   ip[12] = 0x08;
   ip[13] = 0x00;
   ip[14] = 0x45;
   ip[20] = ip[21] = 0;   /* not a fragment */
   ip[23] = 1;
   EXPECT_EQ(NetBackend_SendFrame(Adapter(), ip.data(), 60), 0);
   net_->SendFrame(ip);
   std::vector<uint8_t> buffer(128);
   int r = 1;
   ASSERT_TRUE(PollUntil([&] {
      return HostNet_HasFrame(NetHost_Port(Adapter())) || NetHost_GetCounters(Adapter()).framesReceived > 0;
   }));
   r = NetBackend_ReceiveFrame(128, Adapter(), buffer.data());
   EXPECT_EQ(r, 0);   /* taken and dropped */
   EXPECT_FALSE(HostNet_HasFrame(NetHost_Port(Adapter())));

   NetFilter_SetEnabled(false);
   EXPECT_EQ(NetBackend_SendFrame(Adapter(), ip.data(), 60), 60);
   EXPECT_EQ(net_->Next(HOSTNET_PKT_FRAME), ip);   /* the dropped one never went out */
   NetFilter_FreeAll();
}

/* ---- TAP in a network namespace (root) ---- */

constexpr const char kInsideVar[] = "PQ_HOSTNET_NETNS_INSIDE";
constexpr const char kTapName[] = "pqtap0";

/* Runs this test again inside a new network namespace; false (skip) when that cannot be done. */
bool
RunInNamespace(const std::string &filter, int *status)
{
   char self[4096];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   if (n <= 0) {
      return false;
   }
   self[n] = '\0';
   if (system("unshare --net true >/dev/null 2>&1") != 0) {
      return false;
   }
   pid_t pid = fork();
   if (pid == 0) {
      setenv(kInsideVar, "1", 1);
      std::string f = "--gtest_filter=" + filter;
      execlp("unshare", "unshare", "--net", self, f.c_str(), (char *)nullptr);
      _exit(127);
   }
   if (pid < 0 || waitpid(pid, status, 0) != pid) {
      return false;
   }
   return true;
}

int
PacketSocket(const char *ifname)
{
   int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
   if (fd < 0) {
      return -1;
   }
   sockaddr_ll sa{};
   sa.sll_family = AF_PACKET;
   sa.sll_protocol = htons(ETH_P_ALL);
   sa.sll_ifindex = (int)if_nametoindex(ifname);
   if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* The next frame on the packet socket that starts with want's first 14 bytes. */
std::vector<uint8_t>
NextPacket(int fd, const std::vector<uint8_t> &want)
{
   for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) != 1) {
         return {};
      }
      std::vector<uint8_t> buf(70000);
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n >= 14 && memcmp(buf.data(), want.data(), 14) == 0) {
         buf.resize((size_t)n);
         return buf;
      }
   }
}

TEST_F(HostNetBackendTest, TapInANetworkNamespace)
{
   if (getenv(kInsideVar) == nullptr) {
      if (geteuid() != 0) {
         GTEST_SKIP() << "a TAP device needs root";
      }
      if (access("/dev/net/tun", R_OK | W_OK) != 0) {
         GTEST_SKIP() << "this host has no /dev/net/tun";
      }
      int status = 0;
      if (!RunInNamespace("HostNetBackendTest.TapInANetworkNamespace", &status)) {
         GTEST_SKIP() << "no network namespace can be made here";
      }
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return;
   }
   /* Inside the namespace. */
   LoadSettings("ethernet0.address = \"02:50:51:01:02:03\"\nethernet.statsPeriod = \"0\"\n"
                "ethernet0.connectionType = \"custom\"\nethernet0.customNetwork = \"" +
                std::string(kTapName) + "\"\nethernet0.hostNet.linkDelay4 = \"100\"\n");
   SetUpRam(4);
   vmdb_ = std::make_unique<NetLoopbackVmdb>(QorPath());
   NetBackendCallbacks cb{CountReceive, Nothing, nullptr, CountLink, &counts_, &lock_, nullptr};
   nb_ = std::make_unique<NetBackend>();
   uint8_t mac[6];
   ASSERT_TRUE(NetBackend_Open(nb_.get(), 0, &cb, mac));
   ASSERT_TRUE(NetBackend_Connect(nb_.get(), nullptr));
   uint32_t type = 0;
   ASSERT_TRUE(HostNet_QueryType(NetHost_Port(Adapter()), &type));
   EXPECT_EQ(type, (uint32_t)HOSTNET_TYPE_TAP);
   ASSERT_EQ(system((std::string("ip link set ") + kTapName + " up").c_str()), 0);
   int pkt = PacketSocket(kTapName);
   ASSERT_GE(pkt, 0);

   /* Guest to kernel side. */
   std::vector<uint8_t> out = Frame(200, kMac, 11);
   out[12] = 0x88;
   out[13] = 0xB5;   /* a local experimental EtherType: the kernel leaves it alone */
   PutGuest(0x1000, out);
   NetFrame f{};
   f.kind = NETFRAME_GUEST;
   f.count = 1;
   f.entries[0] = {0x1000, nullptr, 200};
   EXPECT_EQ(NetBackend_Transmit(nb_.get(), &f), 200);
   EXPECT_EQ(NextPacket(pkt, out), out);

   /* Kernel side to guest: 42 bytes arrive as 64. */
   std::vector<uint8_t> in = Frame(42, kOther, 12);
   memcpy(in.data(), kMac, 6);
   in[12] = 0x88;
   in[13] = 0xB5;
   ASSERT_EQ(send(pkt, in.data(), in.size(), 0), (ssize_t)in.size());
   std::vector<uint8_t> got(128, 0xEE);
   int r = 0;
   ASSERT_TRUE(PollUntil([&] {
      NetFrame q{};
      q.kind = NETFRAME_HOST;
      q.count = 1;
      q.entries[0] = {0, got.data(), 128};
      r = NetBackend_Receive(nb_.get(), &q);
      return r > 0 && memcmp(got.data(), in.data(), 14) == 0;
   }));
   EXPECT_EQ(r, 64);
   std::vector<uint8_t> want = in;
   want.resize(64, 0);
   EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));

   /* The carrier: the interface down reaches the link machine. */
   ASSERT_EQ(system((std::string("ip link set ") + kTapName + " down").c_str()), 0);
   ASSERT_TRUE(PollUntil([&] { return NetHost_LinkState(Adapter()) == 7; }));
   Advance(100);
   EXPECT_EQ(NetHost_LinkState(Adapter()), 0);
   EXPECT_EQ(counts_.link, 1);
   close(pkt);
}

}  // namespace
