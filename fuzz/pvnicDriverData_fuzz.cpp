// Fuzz target: the paravirtual Ethernet personality's guest-controlled
// input, its driver-data area and the descriptors of its rings, over
// 256 KiB of guest RAM (pages 0-63) filled from the input. The input is
// a header {driver-data address (32-bit), length (32-bit)}, then the
// bytes of guest RAM. The personality starts on the area (or refuses
// it), and its transmit pass (with the offloads the descriptors ask
// for), receive pass and filter messages run on the rings.
#include "fuzzGuestRam.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/network/pvnic.h"
#include "qor/ethernet/netBackend.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

#include <cstdlib>
#include <cstring>

namespace {

uint32_t
Word(const uint8_t *data, size_t size, size_t at)
{
   uint32_t v = 0;
   for (int i = 0; i < 4; i++) {
      v |= (uint32_t)(at + i < size ? data[at + i] : 0) << (8 * i);
   }
   return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   uint32_t address = Word(data, size, 0);
   uint32_t length = Word(data, size, 4);
   size_t at = size < 8 ? size : 8;
   FuzzGuestRam(data + at, size - at);

   PvnicShared shared{};
   IrqState irq{0, nullptr};
   NetBackend backend{};
   PvnicState st{};
   st.magic = PVNIC_MAGIC;
   st.shared = &shared;
   st.backend = &backend;
   st.irq = &irq;
   st.rxCoalesce = 1;
   st.txCoalescing = true;
   st.rxCoalescing = true;
   st.txBatchLimit = 32;
   st.rxBatchLimit = 32;
   st.state = PVNIC_STATE_LINK;
   st.ddAddress = address;
   st.ddLength = length;
   Pvnic_Start(&st);
   if (Pvnic_Enabled(&st)) {
      Pvnic_Transmit(&st);
      backend.rxPending = true;
      Pvnic_Receive(&st);
      Pvnic_OnMessage(&st, PVNIC_MSG_FILTER, nullptr);
      Pvnic_OnMessage(&st, PVNIC_MSG_MULTICAST, nullptr);
      Pvnic_Transmit(&st);
   }
   Pvnic_Shutdown(&st);
   Irq_Reset();
   return 0;
}
