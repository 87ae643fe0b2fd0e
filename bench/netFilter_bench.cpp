// deps: pq_qor
/*
 * netFilter_bench.cpp --
 *
 *    The adapters' packet filter per frame with 1, 10 and 100 rules (the
 *    last one matching), against a plain loop over the same rules on the
 *    frame's header fields. The reference reads those fields (the remote
 *    address, the protocol and the local port behind the IPv4 header) out
 *    of the frame at each iteration, as any check of a frame must, but
 *    without the checks that the frame holds them; a loop over fields read
 *    once before the loop would time the rules alone, and with one rule
 *    would leave nothing of a frame's check to compare against.
 *
 *    pair: filter/pq/1 filter/ref/1
 *    pair: filter/pq/10 filter/ref/10
 *    pair: filter/pq/100 filter/ref/100
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "qor/ethernet/netFilter.h"

namespace {

/* An outgoing TCP frame from 10.0.0.5:80 to 192.168.1.7:4444. */
std::vector<uint8_t>
Frame()
{
   std::vector<uint8_t> f(54, 0);
   f[12] = 0x08;
   f[14] = 0x45;
   f[23] = 6;
   const uint8_t src[4] = {10, 0, 0, 5}, dst[4] = {192, 168, 1, 7};
   memcpy(&f[26], src, 4);
   memcpy(&f[30], dst, 4);
   f[34] = 0;
   f[35] = 80;
   f[36] = 0x11;
   f[37] = 0x5C;
   return f;
}

/* n rules for other networks, the last one for 192.168.1.0/24 with local port 80. */
NetFilter *
Rules(int n)
{
   NetFilter *f = new NetFilter();
   f->defaultAction = 0;
   for (int i = 0; i < n; i++) {
      std::vector<NetFilterAddress> set;
      bool last = i == n - 1;
      set.push_back({htonl(last ? 0xC0A80100u : 0x0A640000u + ((uint32_t)i << 8)),
                     htonl(0xFFFFFF00u)});
      f->addressSets.push_back(set);
      f->rules.push_back({1, NETFILTER_OUT, 6, (uint32_t)i, {{80, 80}}, {}});
   }
   return f;
}

void
Filter(benchmark::State &state)
{
   int n = (int)state.range(0);
   NetFilter_Install(0, Rules(n));
   std::vector<uint8_t> frame = Frame();
   for (auto _ : state) {
      benchmark::DoNotOptimize(NetFilter_CheckOutgoing(0, frame.data(), frame.size()));
   }
   NetFilter_FreeAll();
}

/* The same rules over fields read out of the frame at each iteration. */
void
Reference(benchmark::State &state)
{
   int n = (int)state.range(0);
   NetFilter *f = Rules(n);
   std::vector<uint8_t> frame = Frame();
   const uint8_t *data = frame.data();
   for (auto _ : state) {
      benchmark::DoNotOptimize(data);
      uint32_t remote;
      memcpy(&remote, data + 30, 4);
      uint8_t protocol = data[23];
      const uint8_t *ports = data + 14 + (data[14] & 0x0F) * 4;
      uint16_t local = (uint16_t)(ports[0] << 8 | ports[1]);
      int answer = f->defaultAction;
      for (const NetFilterRule &r : f->rules) {
         if (r.protocol != protocol || r.direction != NETFILTER_OUT) {
            continue;
         }
         const NetFilterAddress &a = f->addressSets[r.addressSet][0];
         if ((remote & a.mask) == a.value && r.localPorts[0].low <= local &&
             local <= r.localPorts[0].high) {
            answer = r.action;
            break;
         }
      }
      benchmark::DoNotOptimize(answer);
      benchmark::ClobberMemory();
   }
   NetFilter_Free(f);
}

}  // namespace

BENCHMARK(Filter)->Name("filter/pq")->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(Reference)->Name("filter/ref")->Arg(1)->Arg(10)->Arg(100);
