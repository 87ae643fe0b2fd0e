// Fuzz target: the legacy Ethernet adapter's guest-controlled input, its
// initialisation block and descriptor rings, over 256 KiB of guest RAM
// (pages 0-63) filled from the input. The input is a header {software
// style (8-bit), CSR15 (16-bit), initialisation block address (32-bit),
// receive and transmit ring length overrides (16-bit each, 0 keeps the
// block's)}, then the bytes of guest RAM. The unit is initialised from
// the block, started, and its transmit and receive paths walk the rings.
#include "fuzzGuestRam.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/network/legacyNic.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Cursor {
   const uint8_t *data;
   size_t size;
   size_t at;
   uint32_t Bytes(int n)
   {
      uint32_t v = 0;
      for (int i = 0; i < n; i++) {
         v |= (uint32_t)(at < size ? data[at++] : 0) << (8 * i);
      }
      return v;
   }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Cursor in{data, size, 0};
   uint32_t style = in.Bytes(1);
   uint32_t csr15 = in.Bytes(2);
   uint32_t iadr = in.Bytes(4);
   uint32_t rxLength = in.Bytes(2);
   uint32_t txLength = in.Bytes(2);
   FuzzGuestRam(in.data + in.at, size - in.at);

   PcnetShared shared{};
   NetBackend *backend = new NetBackend();
   PcnetDevice *d = static_cast<PcnetDevice *>(calloc(1, sizeof(PcnetDevice)));
   d->s = &shared;
   d->backend = backend;
   d->name = const_cast<char *>("fuzz");
   shared.csr0 = CSR0_STOP;
   shared.rxLength = shared.txLength = 1;
   shared.ioWidth = 4;
   Pcnet_WriteSwStyle(d, style);
   d->iadr = iadr;
   Pcnet_Initialise(d);
   if (rxLength != 0) {
      shared.rxLength = (uint16_t)rxLength;
      Pcnet_RxRingChanged(d);
   }
   if (txLength != 0) {
      shared.txLength = (uint16_t)txLength;
      Pcnet_TxRingChanged(d);
   }
   d->csr15 = (uint16_t)csr15;
   shared.csr0 = CSR0_STRT | CSR0_TXON | CSR0_RXON;
   Pcnet_UpdateRingPointers(d, true, true);
   Pcnet_KickTransmit(d);
   Pcnet_KickTransmit(d);
   backend->rxPending = true;
   Pcnet_KickReceive(d);
   Pcnet_Stop(d);
   free(d);
   delete backend;
   Irq_Reset();
   return 0;
}
