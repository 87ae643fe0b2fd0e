// deps: pq_qor
/*
 * gbeTransmit_bench.cpp --
 *
 *    1500-byte frames through the gigabit adapter's transmit data path (a
 *    TDT write, the descriptor read from guest memory, the frame handed
 *    through the network back-end interface and the host layer to a
 *    loopback back end that copies it into its buffers), against a memcpy
 *    of the same bytes into the same buffers.
 *
 *    pair: transmit/pq transmit/ref
 */
#include <benchmark/benchmark.h>

#include "benchThreads.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/guestMem.h"

namespace {

const uint32_t kFrame = 1500, kDescs = 256, kRing = 0x100000, kBuffers = 0x200000;

/* The loopback's buffers: each frame is copied into the next one. */
std::vector<std::vector<uint8_t>> loopBuffers(kDescs, std::vector<uint8_t>(2048));
size_t loopNext;

int
LoopTransmit(EthernetAdapter *, EthernetFrame *frame)
{
   memcpy(loopBuffers[loopNext].data(), frame->data, frame->length);
   loopNext = (loopNext + 1) % kDescs;
   return (int)frame->length;
}

EthernetBackend loopback;
GbeShared shared;
NetBackend net;
GbeDevice *device;

GbeFunction *
SetUp()
{
   static GbeFunction *f = [] {
      BenchThreads_Setup();
      Config_InstallLayers(nullptr);
      Config_SetString("16", "memsize");
      Poll_InitWithImpl(&qorPollImpl);
      if (!GuestMem_Init()) {
         abort();
      }
      loopback.transmit = LoopTransmit;
      device = static_cast<GbeDevice *>(calloc(1, sizeof(GbeDevice)));
      device->name = const_cast<char *>("ethernet0");
      device->functionCount = 1;
      GbeFunction *fn = &device->functions[0];
      fn->device = device;
      fn->shared = &shared;
      net.adapter.backend = &loopback;
      net.adapter.host.data = &net;
      net.adapter.name = const_cast<char *>("ethernet0");
      net.open = net.connected = true;
      fn->net = &net;
      fn->connected = true;
      fn->config[4] = 0x07;
      fn->rate.rxCoalesce = 1;
      GbePhy_PowerOn(fn);
      std::vector<uint8_t> bytes(kFrame);
      for (uint32_t i = 0; i < kFrame; i++) {
         bytes[i] = (uint8_t)(i * 7);
      }
      for (uint32_t i = 0; i < kDescs; i++) {
         uint32_t buf = kBuffers + i * 2048;
         GuestMem_Write(kFrame, buf, 0, bytes.data());
         uint8_t desc[16] = {};
         memcpy(desc, &buf, 4);
         uint16_t length = kFrame;
         memcpy(desc + 8, &length, 2);
         desc[11] = 0x09;   // EOP, RS
         GuestMem_Write(16, kRing + i * 16, 0, desc);
      }
      uint32_t v = kRing;
      Gbe_RegisterAccess(GBE_TDBAL, 4, &v, fn, GBE_DIR_WRITE);
      v = kDescs * 16;
      Gbe_RegisterAccess(GBE_TDLEN, 4, &v, fn, GBE_DIR_WRITE);
      v = 2;
      Gbe_RegisterAccess(GBE_TCTL, 4, &v, fn, GBE_DIR_WRITE);
      if (!fn->txEnabled) {
         abort();
      }
      return fn;
   }();
   return f;
}

void
Transmit(benchmark::State &state)
{
   GbeFunction *f = SetUp();
   uint32_t tdt = f->shared->tdt;
   for (auto _ : state) {
      tdt = (tdt + 1) % kDescs;
      Gbe_RegisterAccess(GBE_TDT, 4, &tdt, f, GBE_DIR_WRITE);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kFrame);
}

void
Reference(benchmark::State &state)
{
   SetUp();
   GuestMemMapping *h = nullptr;
   const uint8_t *guest = static_cast<const uint8_t *>(
      GuestMem_Map(kBuffers, 0, kDescs * 2048, 0, GUESTMEM_ACCESS_READ, &h));
   size_t i = 0;
   for (auto _ : state) {
      memcpy(loopBuffers[i].data(), guest + i * 2048, kFrame);
      benchmark::ClobberMemory();
      i = (i + 1) % kDescs;
   }
   GuestMem_Unmap(&h);
   state.SetBytesProcessed((int64_t)state.iterations() * kFrame);
}

}  // namespace

BENCHMARK(Transmit)->Name("transmit/pq");
BENCHMARK(Reference)->Name("transmit/ref");
