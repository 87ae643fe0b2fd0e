// deps: pq_qor
/*
 * pvnicTransmit_bench.cpp --
 *
 *    The paravirtual Ethernet personality's transmit pass over a ring of
 *    64 descriptors of one 1500-byte frame each, handed through the
 *    network back-end interface to a back end that copies every frame
 *    into its own buffer, against a memcpy of the same bytes from guest
 *    memory into that buffer. Items are descriptors.
 *
 *    pair: pvnicTransmit/pq pvnicTransmit/ref
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qor/deviceCore/irq.h"
#include "qor/devices/network/pvnic.h"
#include "qor/ethernet/netBackend.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

namespace {

enum : uint32_t {
   PAGES = 256,
   PAGE = 4096,
   RING = 64,
   FRAME = 1500,
   DD = 0x1000,
   TX_OFFSET = 0x100,
   BUFFERS = 0x10000,
};

std::vector<uint8_t> backendBuffer(FRAME);

int
CopyFrame(EthernetAdapter *, EthernetFrame *frame)
{
   memcpy(backendBuffer.data(), frame->data, frame->length);
   benchmark::ClobberMemory();
   return 0;
}

uint8_t *
Ram(void)
{
   static uint8_t *ram = [] {
      UserSync_Init();
      VmMem_Reserve((uint64_t)PAGES * PAGE);
      VmMem_Map(0, PAGES, 0, VMMEM_KIND_RAM);
      uint8_t *image = VmMem_GetImage();
      for (uint32_t i = 0; i < RING * FRAME; i++) {
         image[BUFFERS + i] = (uint8_t)(i * 7);
      }
      return image;
   }();
   return ram;
}

void
Arm(uint8_t *ring)
{
   for (uint32_t i = 0; i < RING; i++) {
      uint8_t *d = ring + i * PVNIC_TX_DESC;
      uint16_t owner = PVNIC_OWNER_DEVICE, count = 1;
      uint32_t address = BUFFERS + i * FRAME, length = FRAME;
      memcpy(d + 2, &owner, 2);
      memcpy(d + 0x0E, &count, 2);
      memcpy(d + 0x10, &address, 4);
      memcpy(d + 0x14, &length, 4);
   }
}

void
BM_PvnicTransmit(benchmark::State &state)
{
   uint8_t *ram = Ram();
   EthernetBackend be{};
   be.transmit = CopyFrame;
   NetBackend nb{};
   nb.adapter.backend = &be;
   nb.open = true;
   nb.connected = true;
   PvnicShared shared{};
   shared.irqFlags = PVNIC_IRQ_DISABLED;   // the pass sets the pending bit only
   IrqState irq{0, nullptr};
   PvnicState st{};
   st.shared = &shared;
   st.backend = &nb;
   st.irq = &irq;
   st.dd = ram + DD;
   st.tx.host = ram + DD + TX_OFFSET;
   st.tx.size = RING;
   uint64_t sent = 0;
   for (auto _ : state) {
      Arm(st.tx.host);
      sent += Pvnic_Transmit(&st);
   }
   state.SetItemsProcessed((int64_t)sent);
}
BENCHMARK(BM_PvnicTransmit)->Name("pvnicTransmit/pq");

void
BM_MemcpyFrames(benchmark::State &state)
{
   uint8_t *ram = Ram();
   uint64_t sent = 0;
   for (auto _ : state) {
      for (uint32_t i = 0; i < RING; i++) {
         memcpy(backendBuffer.data(), ram + BUFFERS + i * FRAME, FRAME);
         benchmark::ClobberMemory();
      }
      sent += RING;
   }
   state.SetItemsProcessed((int64_t)sent);
}
BENCHMARK(BM_MemcpyFrames)->Name("pvnicTransmit/ref");

}  // namespace
