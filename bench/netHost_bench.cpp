// deps: pq_qor
/*
 * netHost_bench.cpp --
 *
 *    Frames of 1500 bytes through the host network back end: sent by the
 *    adapter layer (Ethernet_Transmit to the back end's port) and taken by
 *    the network's end of a socket network, and sent by that end and
 *    received by the layer (Ethernet_Receive, padded and given its
 *    check-sequence slot); against a raw write and read loop of the same
 *    packets on a connected pair of the same socket kind. Items are frames.
 *
 *    pair: netHost/send/pq netHost/send/ref
 *    pair: netHost/receive/pq netHost/receive/ref
 */
#include <benchmark/benchmark.h>

#include "benchThreads.h"
#include "benchTmpDir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/config.h"
#include "platform/platHostNet.h"
#include "pollDefault/poll.h"
#include "qor/ethernet/ethernet.h"
#include "qor/ethernet/netHost.h"
#include "qor/poll/qorPoll.h"

namespace {

const size_t kFrame = 1500;
const uint8_t kMac[6] = {0x02, 0x50, 0x51, 0x01, 0x02, 0x03};

struct Bench {
   bool ready = false;
   std::string root;
   int peer = -1;         /* the network's end of the port's connection */
   int pair[2] = {-1, -1};
   EthernetAdapter adapter{};
   std::vector<uint8_t> frame;
};

Bench bench;

void
RemoveRoot(void)
{
   if (!bench.root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(bench.root, ec);
   }
}

/* The adapter on a socket network of its own machine root; once. */
bool
SetUp(void)
{
   if (bench.ready) {
      return true;
   }
   BenchThreads_Setup();
   bench.root = BenchTmpDir() + "/netHostBench-XXXXXX";
   if (mkdtemp(bench.root.data()) == nullptr) {
      bench.root.clear();
      return false;
   }
   atexit(RemoveRoot);
   setenv("PELQAR_ROOT", bench.root.c_str(), 1);
   std::string path = bench.root + "/networks/pqbench0";
   std::filesystem::create_directories(bench.root + "/networks");
   int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   if (listener < 0 || path.size() >= sizeof addr.sun_path) {
      return false;
   }
   memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(listener, 1) != 0) {
      return false;
   }
   std::thread acceptor([listener] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) {
         return;
      }
      bench.peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      uint32_t type = HOSTNET_TYPE_TAP;
      uint8_t packet[5] = {HOSTNET_PKT_TYPE};
      memcpy(packet + 1, &type, 4);
      (void)send(bench.peer, packet, sizeof packet, MSG_NOSIGNAL);
   });
   Config_InstallLayers(nullptr);
   Config_SetString("custom", "ethernet0.connectionType");
   Config_SetString("pqbench0", "ethernet0.customNetwork");
   Poll_InitWithImpl(&qorPollImpl);
   NetBackend_Register();
   bench.adapter.number = 0;
   bench.adapter.name = const_cast<char *>("ethernet0");
   memcpy(bench.adapter.currentMac, kMac, 6);
   bool claimed = Ethernet_ClaimBackend(&bench.adapter, nullptr);
   acceptor.join();
   close(listener);
   if (!claimed || bench.peer < 0 ||
       socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, bench.pair) != 0) {
      return false;
   }
   bench.frame.resize(kFrame);
   for (size_t i = 0; i < kFrame; i++) {
      bench.frame[i] = (uint8_t)(i * 7);
   }
   memcpy(bench.frame.data() + 6, kMac, 6);
   bench.ready = true;
   return true;
}

/* A frame packet as the socket network carries it: the tag, then the frame. */
ssize_t
SendPacket(int fd, const uint8_t *data, size_t length)
{
   uint8_t tag = HOSTNET_PKT_FRAME;
   iovec iov[2] = {{&tag, 1}, {const_cast<uint8_t *>(data), length}};
   msghdr msg{};
   msg.msg_iov = iov;
   msg.msg_iovlen = 2;
   return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

/* Runs one frame a round through step (false: a frame was lost). */
template <typename Step>
void
Frames(benchmark::State &state, Step step)
{
   if (!SetUp()) {
      state.SkipWithError("no socket network");
      return;
   }
   for (auto _ : state) {
      if (!step()) {
         state.SkipWithError("a frame was lost");
         break;
      }
   }
   state.SetItemsProcessed((int64_t)state.iterations());
}

const ssize_t kPacket = (ssize_t)kFrame + 1;
uint8_t buffer[2048];

void
SendThroughBackEnd(benchmark::State &state)
{
   Frames(state, [] {
      EthernetFrame f{bench.frame.data(), kFrame};
      return Ethernet_Transmit(&bench.adapter, &f) == (int)kFrame &&
             recv(bench.peer, buffer, sizeof buffer, 0) == kPacket;
   });
}

void
SendRaw(benchmark::State &state)
{
   Frames(state, [] {
      return SendPacket(bench.pair[0], bench.frame.data(), kFrame) == kPacket &&
             recv(bench.pair[1], buffer, sizeof buffer, 0) == kPacket;
   });
}

void
ReceiveThroughBackEnd(benchmark::State &state)
{
   Frames(state, [] {
      EthernetFrame f{buffer, NETHOST_SCRATCH};
      return SendPacket(bench.peer, bench.frame.data(), kFrame) == kPacket &&
             Ethernet_Receive(&bench.adapter, &f) == (int)(kFrame + NETHOST_FCS);
   });
}

void
ReceiveRaw(benchmark::State &state)
{
   Frames(state, [] {
      return SendPacket(bench.pair[1], bench.frame.data(), kFrame) == kPacket &&
             recv(bench.pair[0], buffer, NETHOST_SCRATCH, 0) == kPacket;
   });
}

}  // namespace

BENCHMARK(SendThroughBackEnd)->Name("netHost/send/pq");
BENCHMARK(SendRaw)->Name("netHost/send/ref");
BENCHMARK(ReceiveThroughBackEnd)->Name("netHost/receive/pq");
BENCHMARK(ReceiveRaw)->Name("netHost/receive/ref");
