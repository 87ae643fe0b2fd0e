// deps: pq_tamblor
/*
 * ruxVMSend_bench.cpp --
 *
 *    Request and reply round trips of a VM handle's message connection:
 *    RuxVM_SendRequestWithBody queues a request with a body of 0 or 1024
 *    bytes, the client's poll loop sends it over a Unix-domain socket
 *    pair, the benchmark plays the VM process (reads the request, answers
 *    with a 51-byte reply carrying its cookie) and the loop runs until the
 *    job is complete. The reference is a raw ping-pong of the same byte
 *    counts (51 + body bytes one way, 51 back) over another pair: what the
 *    operation, the job, the framing and the poll loop cost on top of the
 *    system calls. Goal: at most 3.5 times the reference.
 */
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platEnv.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/testHelpers/ruxVMPeer.h"
#include "benchFdIo.h"
#include "benchTmpDir.h"

namespace {

const uint32_t kHeader = 51;

/* A machine root of its own for the client, removed at exit. */
void
UseTemporaryRoot(void)
{
   static std::string dir;
   if (!dir.empty()) {
      return;
   }
   dir = BenchTmpDir() + "/ruxVMSend-bench-XXXXXX";
   if (mkdtemp(dir.data()) == nullptr) {
      abort();
   }
   PlatEnv_Set("PELQAR_ROOT", dir.c_str());
   atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   });
}

/* Answers the client's next request with error (cookie copied); false when none comes. */
bool
AnswerNext(RuxVMPeer *p, uint32_t error)
{
   uint64_t cookie = 0;
   uint32_t total = 0;
   for (int i = 0; i < 2000; i++) {
      if (RuxVMPeer_TakeRequest(p, &cookie, &total)) {
         std::vector<uint8_t> reply = RuxVMPeer_Reply(cookie, kHeader);
         memcpy(reply.data() + 39, &error, 4);
         return RuxVMPeer_Write(p, reply.data(), reply.size());
      }
      RuxVMPeer_Pump(1, 1000);
      RuxVMPeer_Read(p, 0);
   }
   return false;
}

/*
 * Runs the connection chain to its end, each link refused as a command
 * this process does not know (the machine then counts as powered on and
 * its connection stays open).
 */
bool
RunChain(RuxVMPeer *p)
{
   for (int link = 0; link < 6; link++) {
      if (!AnswerNext(p, RUX_E_UNRECOGNIZED_COMMAND)) {
         return false;
      }
   }
   for (int i = 0; i < 100; i++) {
      RuxVMPeer_Pump(1, 1000);
   }
   return p->info->live->socketConnection != nullptr && p->info->live->connectRecord == nullptr;
}

void
BM_send_pq(benchmark::State &state)
{
   /* One client for every run (it is not started twice in a process). */
   static RuxVMPeerClient client;
   static bool started = false;
   if (!started) {
      UseTemporaryRoot();
      started = RuxVMPeer_Start(&client);
   }
   RuxVMPeer peer;
   if (!started || !RuxVMPeer_Connect(&client, &peer, "/bench/vm.qor") || !RunChain(&peer)) {
      state.SkipWithError("no connected machine");
      return;
   }
   std::vector<uint8_t> body((size_t)state.range(0), 0x5a);
   for (auto _ : state) {
      RuxHandle job = 0;
      if (RuxJob_CreateHandle(&job) != RUX_OK ||
          RuxVM_SendRequestWithBody(peer.vm, body.empty() ? nullptr : body.data(),
                                    (uint32_t)body.size(), 0, job) != RUX_OK) {
         state.SkipWithError("the request was not queued");
         break;
      }
      uint64_t cookie = 0;
      uint32_t total = 0;
      while (!RuxVMPeer_TakeRequest(&peer, &cookie, &total)) {
         RuxVMPeer_Pump(1, 0);   /* no wait: the work is measured */
         RuxVMPeer_Read(&peer, 0);
      }
      std::vector<uint8_t> reply = RuxVMPeer_Reply(cookie, kHeader);
      if (total != kHeader + body.size() || !RuxVMPeer_Write(&peer, reply.data(), reply.size())) {
         state.SkipWithError("the request was not the one sent");
         break;
      }
      while (!RuxJob_IsComplete(job)) {
         RuxVMPeer_Pump(1, 0);
      }
      Rux_ReleaseHandle(job);
   }
   RuxVMPeer_Close(&peer);
}

void
BM_send_ref(benchmark::State &state)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
   }
   std::vector<uint8_t> request(kHeader + (size_t)state.range(0), 0x5a);
   std::vector<uint8_t> received(request.size());
   uint8_t reply[kHeader] = {};
   for (auto _ : state) {
      if (!BenchWriteAll(pair[0], request.data(), request.size()) ||
          !BenchReadAll(pair[1], received.data(), received.size()) ||
          !BenchWriteAll(pair[1], reply, sizeof reply) || !BenchReadAll(pair[0], reply, sizeof reply)) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(reply);
   }
   close(pair[0]);
   close(pair[1]);
}

}  // namespace

BENCHMARK(BM_send_pq)->Name("send/pq")->Arg(0)->Arg(1024)->UseRealTime();
BENCHMARK(BM_send_ref)->Name("send/ref")->Arg(0)->Arg(1024)->UseRealTime();
