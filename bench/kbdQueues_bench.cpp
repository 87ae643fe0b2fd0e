// deps: pq_qor
/*
 * kbdQueues_bench.cpp --
 *
 *    The keyboard controller's queues against what they stand in for, in
 *    one run: the byte queue's put and get of a 3-byte packet against a
 *    plain 4096-byte ring of the same bytes, and the host-input ring's put
 *    and get of one 52-byte entry against a std::deque under a std::mutex.
 *
 *    pair: byteQueue/pq byteQueue/ref
 *    pair: inputRing/pq inputRing/ref
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "benchThreads.h"

#include "qor/devices/legacy/kbdCtrlInt.h"

namespace {

const uint8_t kPacket[3] = {0x08, 0x01, 0xFF};

void
BM_ByteQueue(benchmark::State &state)
{
   static ByteQueue q;
   ByteQueue_Init(&q, "bench");
   for (auto _ : state) {
      ByteQueue_PutBytes(&q, kPacket, sizeof kPacket);
      uint8_t sum = 0;
      for (int i = 0; i < 3; i++) {
         sum += ByteQueue_Get(&q);
      }
      benchmark::DoNotOptimize(sum);
   }
}
BENCHMARK(BM_ByteQueue)->Name("byteQueue/pq");

/* The reference: a ring of 4096 bytes, all-or-nothing puts, checked gets. */
struct PlainRing {
   uint32_t head = 0, tail = 0, count = 0;
   uint8_t data[4096];
};

void
BM_PlainRing(benchmark::State &state)
{
   static PlainRing r;
   for (auto _ : state) {
      if (4096 - r.count >= 3) {
         for (uint8_t b : kPacket) {
            r.data[r.tail] = b;
            r.tail = (r.tail + 1) % 4096;
         }
         r.count += 3;
      }
      uint8_t sum = 0;
      for (int i = 0; i < 3 && r.count != 0; i++) {
         sum += r.data[r.head];
         r.head = (r.head + 1) % 4096;
         r.count--;
      }
      benchmark::DoNotOptimize(sum);
   }
}
BENCHMARK(BM_PlainRing)->Name("byteQueue/ref");

void
BM_InputRing(benchmark::State &state)
{
   BenchThreads_Setup();
   InputRing ring{};
   PS2Ctrl_InitInputRing(&ring, nullptr);
   HostInputEvent in{};
   in.kind = HOSTINPUT_POINTER;
   in.pointer.dx = 3;
   HostInputEvent out{};
   for (auto _ : state) {
      InputRing_Put(&ring, &in);
      benchmark::DoNotOptimize(InputRing_Get(&ring, &out));
   }
   InputRing_Free(&ring);
}
BENCHMARK(BM_InputRing)->Name("inputRing/pq");

void
BM_DequeUnderMutex(benchmark::State &state)
{
   std::deque<HostInputEvent> q;
   std::mutex m;
   HostInputEvent in{};
   in.kind = HOSTINPUT_POINTER;
   in.pointer.dx = 3;
   HostInputEvent out{};
   for (auto _ : state) {
      {
         std::lock_guard<std::mutex> g(m);
         q.push_back(in);
      }
      std::lock_guard<std::mutex> g(m);
      size_t n = q.size();
      if (n != 0) {
         out = q.front();
         q.pop_front();
      }
      benchmark::DoNotOptimize(n);
   }
}
BENCHMARK(BM_DequeUnderMutex)->Name("inputRing/ref");

}  // namespace
