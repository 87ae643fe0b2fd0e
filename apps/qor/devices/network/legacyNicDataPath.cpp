/*
 * legacyNicDataPath.cpp --
 *
 *    The legacy Ethernet adapter's data path: the descriptor rings that
 *    the shared record describes, walked on transmit demand and on
 *    receive work, and the interrupt line (contract in legacyNic.h).
 *
 *    Descriptors: software style 0 has 8-byte descriptors of 16-bit
 *    words, styles 2 and 3 16-byte descriptors of 32-bit words (style 3
 *    with the first and third words swapped). All descriptor words come
 *    from the guest: every address is checked by the mapping, a chain
 *    never runs longer than its ring, and a frame never has more than
 *    NETFRAME_MAX_ENTRIES entries.
 *
 *    Transmit sends a chain STP..ENP once every descriptor of it is owned
 *    by the controller, then returns the descriptors (OWN clear) and sets
 *    TINT. A chain whose end is not owned yet stays in the ring until the
 *    next demand, so no frame is held in assembly across calls. Receive
 *    fills one controller-owned descriptor per frame (STP and ENP, MCNT
 *    the bytes received) and sets RINT.
 *
 *    Under the unit lock.
 */
#include "qor/devices/network/legacyNic.h"

#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/state/checkpoint.h"

namespace {

enum {
   DESC_OWN = 0x80,
   DESC_ERR = 0x40,
   DESC_STP = 0x02,
   DESC_ENP = 0x01,
   RX_BUFF = 0x04,
};

struct Desc {
   uint32_t address;
   uint8_t status;
   uint32_t length;             // the buffer's bytes
};

bool loggedChain = false;

uint32_t
Style(const PcnetDevice *d)
{
   return d->s->swStyle & 0xFF;
}

uint32_t
StepOf(const PcnetDevice *d)
{
   return Style(d) != 0 ? 16 : 8;
}

bool
ReadWords(uint32_t address, uint32_t w[4], uint32_t size)
{
   GuestMemMapping *h = nullptr;
   void *p = GuestMem_Map(address, 0, size, 0, GUESTMEM_ACCESS_READ, &h);
   if (GuestMem_MapFailed(p)) {
      return false;
   }
   memcpy(w, p, size);
   GuestMem_Unmap(&h);
   return true;
}

uint32_t
BufferLength(uint32_t bcnt)
{
   uint32_t n = (0x10000u - (bcnt & 0xFFFF)) & 0xFFF;
   return n == 0 ? 4096 : n;
}

bool
ReadDesc(const PcnetDevice *d, uint32_t at, Desc *out)
{
   uint32_t w[4] = {};
   if (Style(d) == 0) {
      if (!ReadWords(at, w, 8)) {
         return false;
      }
      out->address = w[0] & 0x00FFFFFF;
      out->status = (uint8_t)(w[0] >> 24);
      out->length = BufferLength(w[1] & 0xFFFF);
      return true;
   }
   if (!ReadWords(at, w, 16)) {
      return false;
   }
   uint32_t a = Style(d) == 3 ? w[2] : w[0];
   out->address = a;
   out->status = (uint8_t)(w[1] >> 24);
   out->length = BufferLength(w[1] & 0xFFFF);
   return true;
}

/* Writes the status byte and, for receive, the message byte count. */
void
WriteBack(const PcnetDevice *d, uint32_t at, uint8_t status, bool receive, uint32_t mcnt)
{
   if (Style(d) == 0) {
      GuestMem_Write(1, at + 3, 0, &status);
      if (receive) {
         uint16_t m = (uint16_t)(mcnt & 0xFFF);
         GuestMem_Write(2, at + 6, 0, &m);
      }
      return;
   }
   GuestMem_Write(1, at + 7, 0, &status);
   if (receive) {
      uint32_t m = mcnt & 0xFFF;
      GuestMem_Write(4, Style(d) == 3 ? at : at + 8, 0, &m);
   }
}

uint32_t
Advance(const PcnetDevice *d, uint32_t base, uint32_t current, uint32_t length)
{
   uint32_t step = StepOf(d);
   uint64_t span = (uint64_t)(length == 0 ? 1 : length) * step;
   return base + (uint32_t)(((uint64_t)current + step - base) % span);
}

/* Puts a current pointer back inside its ring (a base or length change). */
uint32_t
Clamp(const PcnetDevice *d, uint32_t base, uint32_t current, uint32_t length)
{
   uint64_t span = (uint64_t)(length == 0 ? 1 : length) * StepOf(d);
   if (current < base || (uint64_t)current - base >= span || (current - base) % StepOf(d) != 0) {
      return base;
   }
   return current;
}

}  // namespace

void
Pcnet_UpdateInterrupt(PcnetDevice *d)
{
   PcnetShared *s = d->s;
   uint32_t causes = s->csr0 & (CSR0_IDON | CSR0_TINT | CSR0_RINT | CSR0_MERR | CSR0_MISS);
   causes &= ~(uint32_t)s->csr3;
   if (causes != 0) {
      s->csr0 |= CSR0_INTR;
   } else {
      s->csr0 &= ~(uint32_t)CSR0_INTR;
   }
   uint32_t level = (causes != 0 && (s->csr0 & CSR0_IENA) != 0) ? 1 : 0;
   if (d->pci != nullptr) {
      Irq_SetLevel(IRQ_NO_LINE, &d->irq, level);
   }
}

void
Pcnet_TxRingChanged(PcnetDevice *d)
{
   PcnetShared *s = d->s;
   s->txCurrent = Clamp(d, s->txBase, s->txCurrent, s->txLength);
   s->txNext = Advance(d, s->txBase, s->txCurrent, s->txLength);
}

void
Pcnet_RxRingChanged(PcnetDevice *d)
{
   PcnetShared *s = d->s;
   s->rxCurrent = Clamp(d, s->rxBase, s->rxCurrent, s->rxLength);
   s->rxNext = Advance(d, s->rxBase, s->rxCurrent, s->rxLength);
}

void
Pcnet_KickTransmit(void *context)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   PcnetShared *s = d->s;
   if ((s->csr0 & CSR0_TXON) == 0) {
      return;
   }
   bool sent = false;
   uint32_t budget = s->txLength == 0 ? 1 : s->txLength;
   while (budget > 0) {
      /* Gather one chain from the current descriptor. */
      uint32_t at = s->txCurrent;
      uint32_t chain[NETFRAME_MAX_ENTRIES];
      NetFrame frame;
      frame.kind = NETFRAME_GUEST;
      frame.count = 0;
      uint32_t n = 0;
      bool complete = false;
      bool tooLong = false;
      while (n < budget) {
         Desc desc;
         if (!ReadDesc(d, at, &desc) || (desc.status & DESC_OWN) == 0) {
            break;
         }
         if (n < NETFRAME_MAX_ENTRIES) {
            chain[n] = at;
            frame.entries[n] = {desc.address, nullptr, desc.length};
            frame.count = (uint16_t)(n + 1);
         } else {
            tooLong = true;
         }
         n++;
         at = Advance(d, s->txBase, at, s->txLength);
         if ((desc.status & DESC_ENP) != 0) {
            complete = true;
            break;
         }
      }
      if (n == 0) {
         break;
      }
      if (!complete && n < budget) {
         break;                 // the rest of the chain is not the controller's yet
      }
      if (!complete || tooLong) {
         if (!loggedChain) {
            loggedChain = true;
            Log_Message("%s: a transmit chain of %u descriptors was dropped.\n", d->name, n);
         }
         tooLong = true;
      }
      if (!tooLong) {
         NetBackend_Transmit(d->backend, &frame);
      }
      /* Return every descriptor of the chain, the ones past the table included. */
      uint32_t back = s->txCurrent;
      for (uint32_t i = 0; i < n; i++) {
         Desc desc;
         uint32_t where = i < NETFRAME_MAX_ENTRIES ? chain[i] : back;
         if (ReadDesc(d, where, &desc)) {
            uint8_t st = (uint8_t)(desc.status & ~DESC_OWN);
            if (tooLong) {
               st |= DESC_ERR;
            }
            WriteBack(d, where, st, false, 0);
         }
         back = Advance(d, s->txBase, back, s->txLength);
      }
      s->txCurrent = at;
      s->txNext = Advance(d, s->txBase, at, s->txLength);
      budget -= n;
      sent = true;
   }
   if (sent) {
      s->csr0 |= CSR0_TINT;
      Pcnet_UpdateInterrupt(d);
   }
}

void
Pcnet_KickReceive(void *context)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   PcnetShared *s = d->s;
   if ((s->csr0 & CSR0_RXON) == 0) {
      return;
   }
   bool received = false;
   uint32_t budget = s->rxLength == 0 ? 1 : s->rxLength;
   while (budget-- > 0 && NetBackend_RxPending(d->backend)) {
      Desc desc;
      uint32_t at = s->rxCurrent;
      if (!ReadDesc(d, at, &desc) || (desc.status & DESC_OWN) == 0) {
         s->csr112++;
         break;
      }
      NetFrame request;
      request.kind = NETFRAME_GUEST;
      request.count = 1;
      request.entries[0] = {desc.address, nullptr, desc.length};
      int r = NetBackend_Receive(d->backend, &request);
      if (r == -3 || r == -5) {
         break;
      }
      if (r < 0) {
         NetBackend_DropPending(d->backend);
         break;
      }
      uint8_t st = DESC_STP | DESC_ENP;
      uint32_t mcnt = (uint32_t)r;
      if (r == 0) {
         st |= DESC_ERR | RX_BUFF;
      }
      WriteBack(d, at, st, true, mcnt > desc.length ? desc.length : mcnt);
      s->rxCurrent = Advance(d, s->rxBase, at, s->rxLength);
      s->rxNext = Advance(d, s->rxBase, s->rxCurrent, s->rxLength);
      d->rxCount++;
      d->rxFrames++;
      received = true;
      if (r == 0) {
         break;
      }
   }
   if (received) {
      s->csr0 |= CSR0_RINT;
      Pcnet_UpdateInterrupt(d);
   }
}

void
Pcnet_DataPathTeardown(PcnetDevice *d)
{
   d->rxCount = 0;
}

bool
Pcnet_CheckpointDataPath(CheckpointCtx *ctx, PcnetDevice *d)
{
   /* Three words of state, then a list that is empty: no frame is held in assembly. */
   uint32_t words[3] = {d->rxFrames, 0, 0};
   bool ok = true;
   for (int i = 0; i < 3; i++) {
      ok = Checkpoint_Item32(ctx, "legacyNic.dataPath", i, -1, &words[i]) && ok;
   }
   uint32_t count = 0;
   ok = Checkpoint_Item32(ctx, "legacyNic.dataWords", -1, -1, &count) && ok;
   if (!Checkpoint_IsSaving(ctx)) {
      d->rxFrames = words[0];
      count = count > 32 ? 32 : count;
      for (uint32_t i = 0; i < count; i++) {
         uint32_t w = 0;
         Checkpoint_Item32(ctx, "legacyNic.dataWord", (int32_t)i, -1, &w);
      }
   }
   return ok;
}
