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

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "benchThreads.h"

#include "qor/guestrpc/guestMsg.h"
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

/*
 * Both buffers page-aligned, each in its own allocation: two heap blocks a
 * few bytes apart modulo 4 KiB make every load of the copy wait on a store
 * it only seems to alias, which moved this copy from 1.3 to over 20 us
 * between runs, and the pair measured the heap's layout, not the channel.
 */
void
BM_Memcpy(benchmark::State &state)
{
   const size_t size = kMessage + 4096;   /* the copy's terminating byte, a page rounded */
   std::unique_ptr<char, decltype(&free)> from(static_cast<char *>(aligned_alloc(4096, size)), free);
   std::unique_ptr<char, decltype(&free)> to(static_cast<char *>(aligned_alloc(4096, size)), free);
   if (!from || !to) {
      state.SkipWithError("no buffers");
      return;
   }
   memset(from.get(), 'm', kMessage);
   memset(to.get(), 0, size);
   for (auto _ : state) {
      memcpy(to.get(), from.get(), kMessage);
      to.get()[kMessage] = '\0';
      benchmark::DoNotOptimize(to.get());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kMessage);
}
BENCHMARK(BM_Memcpy)->Name("msgBulk/ref");

}  // namespace
