// deps: pq_qor
/*
 * guestMsg_bench.cpp --
 *
 *    A 64 KiB guest message through the message channels as the guest
 *    sends it: by one bulk transfer on the bulk port (the size step, then
 *    the string OUT) against a memcpy of the same bytes, and by four-byte
 *    steps of command 30 (its ratio reported, no goal). The protocol's
 *    handler takes the message and answers nothing.
 *
 *    pair: msgBulk/pq msgBulk/ref
 *    pair: msgSteps/pq msgBulk/ref
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "benchThreads.h"

#include "qor/hostio/guestMsg.h"
#include "qor/testHelpers/guestMsgHarness.h"

namespace {

const size_t kMessage = 65536;
const uint32_t kProtocol = 0x49435052;

bool
Take(void *, int, const char *text, size_t length)
{
   benchmark::DoNotOptimize(text[length - 1]);
   return true;
}

/* A channel open on a fresh layer; its guest side. */
GuestMsgGuest
OpenChannel()
{
   BenchThreads_Setup();
   GuestMsg_Init();
   GuestMsg_RegisterProtocol(0, kProtocol, Take, nullptr, nullptr, nullptr);
   GuestMsgGuest guest;
   GuestMsgHarness_Open(guest, kProtocol);
   return guest;
}

void
BM_MsgBulk(benchmark::State &state)
{
   GuestMsgGuest guest = OpenChannel();
   std::string message(kMessage, 'm');
   for (auto _ : state) {
      if (!GuestMsgHarness_SendBulk(guest, message.data(), message.size())) {
         state.SkipWithError("the bulk send failed");
         break;
      }
   }
   GuestMsg_Shutdown();
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kMessage);
}
BENCHMARK(BM_MsgBulk)->Name("msgBulk/pq");

void
BM_MsgSteps(benchmark::State &state)
{
   GuestMsgGuest guest = OpenChannel();
   std::string message(kMessage, 'm');
   for (auto _ : state) {
      if (!GuestMsgHarness_Send(guest, message.data(), message.size())) {
         state.SkipWithError("the four-byte send failed");
         break;
      }
   }
   GuestMsg_Shutdown();
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kMessage);
}
BENCHMARK(BM_MsgSteps)->Name("msgSteps/pq");

void
BM_Memcpy(benchmark::State &state)
{
   std::vector<char> from(kMessage, 'm');
   std::vector<char> to(kMessage + 1);
   for (auto _ : state) {
      memcpy(to.data(), from.data(), kMessage);
      to[kMessage] = '\0';
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kMessage);
}
BENCHMARK(BM_Memcpy)->Name("msgBulk/ref");

}  // namespace
