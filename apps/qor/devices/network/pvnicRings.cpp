/*
 * pvnicRings.cpp --
 *
 *    The paravirtual personality's transmit and receive rings (contract
 *    in pvnic.h). The rings live in the mapped driver data, which the
 *    guest may change at any time: each descriptor's fields are read
 *    once, entry counts are bounded before use, and indices wrap at the
 *    sizes fixed when the area was mapped.
 *
 *    Frames go to the back end as scatter lists of guest memory without
 *    a copy; only offload requests gather the bytes into a host buffer.
 *    Under the unit lock.
 */
#include "qor/devices/network/pvnic.h"

#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/byteOrder.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/network/netOffload.h"
#include "qor/ethernet/netBackend.h"

namespace {

enum {
   TX_MORE = 0x20,
   TX_CSUM = 0x04,
   TX_TSO = 0x08,
};

bool overflowLogged = false;

/* Copies a guest scatter list into one host buffer; false when an entry is not guest memory. */
bool
Gather(const NetFrame *frame, std::vector<uint8_t> *out)
{
   for (uint32_t i = 0; i < frame->count; i++) {
      const NetFrameEntry &e = frame->entries[i];
      if (e.length == 0) {
         continue;
      }
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map((uint32_t)e.guestAddress, (uint32_t)(e.guestAddress >> 32), e.length, 0,
                             GUESTMEM_ACCESS_READ, &h);
      if (GuestMem_MapFailed(p)) {
         return false;
      }
      const uint8_t *b = static_cast<const uint8_t *>(p);
      out->insert(out->end(), b, b + e.length);
      GuestMem_Unmap(&h);
   }
   return true;
}

}  // namespace

void
Pvnic_RaiseInterrupt(PvnicState *st)
{
   if ((st->shared->irqFlags & PVNIC_IRQ_DISABLED) != 0) {
      st->shared->irqFlags |= PVNIC_IRQ_PENDING;
      return;
   }
   if (st->shared->line == IRQ_NO_LINE) {
      Log_Warning("Ethernet%d: the paravirtual personality has no interrupt line.\n", st->unit);
      return;
   }
   Irq_SetLevel(st->shared->line, st->irq, 1);
   st->shared->irqLevel = st->irq != nullptr ? st->irq->level : 1;
}

void
Pvnic_SendFrame(const NetFrame *frame, NetBackend *backend, uint16_t flags, uint32_t segmentSize)
{
   if ((flags & (TX_CSUM | TX_TSO)) == 0) {
      NetBackend_Transmit(backend, frame);
      return;
   }
   std::vector<uint8_t> bytes;
   if (!Gather(frame, &bytes)) {
      return;
   }
   NetOffloadRequest req{(flags & TX_CSUM) != 0, (flags & TX_TSO) != 0,
                         (flags & TX_TSO) != 0 ? segmentSize : 0};
   NetOffloadPlan plan;
   if (!NetOffload_Prepare(bytes.data(), (uint32_t)bytes.size(), &req, &plan)) {
      return;
   }
   NetOffloadBuffer *list = NetOffload_Segment(bytes.data(), &plan);
   for (NetOffloadBuffer *b = list; b != nullptr; b = b->next) {
      NetFrame one;
      one.kind = NETFRAME_HOST;
      one.count = 1;
      one.entries[0].guestAddress = 0;
      one.entries[0].host = b->bytes;
      one.entries[0].length = b->length;
      NetBackend_Transmit(backend, &one);
   }
   NetOffload_Free(list);
}

uint32_t
Pvnic_Transmit(PvnicState *st)
{
   uint32_t n = 0;
   if (st->tx.host == nullptr || st->tx.size == 0) {
      return 0;
   }
   NetFrame frame;
   frame.kind = NETFRAME_GUEST;
   frame.count = 0;
   bool overflow = false;
   uint16_t frameFlags = 0;
   uint32_t segmentSize = 0;
   /* A ring the guest keeps full is walked at most once per pass. */
   for (uint32_t guard = 0; guard < st->tx.size; guard++) {
      uint8_t *desc = st->tx.host + (size_t)st->tx.next * PVNIC_TX_DESC;
      if (ByteOrder_GetLE16(desc + 2) != PVNIC_OWNER_DEVICE) {
         break;
      }
      ByteOrder_PutLE16(desc + 2, PVNIC_OWNER_READING);
      st->tx.next = st->tx.next + 1 >= st->tx.size ? 0 : st->tx.next + 1;
      uint16_t flags = ByteOrder_GetLE16(desc);
      if (frame.count == 0 && !overflow) {
         frameFlags = flags;
         segmentSize = ByteOrder_GetLE32(desc + 8);
      }
      uint32_t k = ByteOrder_GetLE16(desc + 0x0E);
      bool end = (flags & TX_MORE) == 0;
      if (k > PVNIC_TX_ENTRIES || frame.count + k > NETFRAME_MAX_ENTRIES || overflow) {
         if (!overflow && !overflowLogged) {
            overflowLogged = true;
            Log_Message("Ethernet%d: a transmit frame with %u entries in a descriptor (%u in "
                        "all) was dropped.\n",
                        st->unit, k, frame.count + k);
         }
         overflow = true;
         if (end) {
            overflow = false;
            frame.count = 0;
         }
      } else {
         for (uint32_t i = 0; i < k; i++) {
            const uint8_t *e = desc + 0x10 + i * 8;
            frame.entries[frame.count++] = {ByteOrder_GetLE32(e), nullptr, ByteOrder_GetLE32(e + 4)};
         }
         if (end && frame.count > 0) {
            Pvnic_SendFrame(&frame, st->backend, (uint16_t)(frameFlags & ~TX_MORE), segmentSize);
            frame.count = 0;
         }
      }
      n++;
      ByteOrder_PutLE16(desc + 2, PVNIC_OWNER_DRIVER);
   }
   if (st->txCoalescing && n > 0 && st->dd != nullptr) {
      uint32_t c = ByteOrder_GetLE32(st->dd + PVNIC_DD_TX_COALESCE);
      if (n >= c) {
         c = c + 1 < st->txBatchLimit ? c + 1 : st->txBatchLimit;
      } else if (c > 0) {
         c--;
      }
      ByteOrder_PutLE32(st->dd + PVNIC_DD_TX_COALESCE, c);
   }
   st->passCount++;
   if (NetBackend_RxPending(st->backend)) {
      Pvnic_Receive(st);
   }
   if (n > 0) {
      Pvnic_RaiseInterrupt(st);
   }
   return n;
}

void
Pvnic_Receive(void *context)
{
   PvnicState *st = static_cast<PvnicState *>(context);
   if ((st->state & PVNIC_STATE_ENABLED) == 0 || st->rx1.host == nullptr) {
      NetBackend_DropPending(st->backend);
      return;
   }
   if (!NetBackend_RxPending(st->backend)) {
      return;
   }
   uint32_t n = 0;
   uint32_t budget = st->rx1.size + st->rx2.size;
   while (budget-- > 0) {
      uint8_t *desc = nullptr;
      PvnicRing *rings[] = {&st->rx1, &st->rx2};
      for (PvnicRing *r : rings) {
         uint8_t *d = r->host + (size_t)r->next * PVNIC_RX_DESC;
         if (ByteOrder_GetLE16(d + 0x10) == PVNIC_OWNER_DEVICE) {
            desc = d;
            r->next = r->next + 1 >= r->size ? 0 : r->next + 1;
            break;
         }
      }
      if (desc == nullptr) {
         break;
      }
      NetFrame request;
      request.kind = NETFRAME_GUEST;
      request.count = 1;
      request.entries[0] = {ByteOrder_GetLE32(desc), nullptr, ByteOrder_GetLE16(desc + 8)};
      int r = NetBackend_Receive(st->backend, &request);
      if (r > 0) {
         n++;
         ByteOrder_PutLE32(desc + 0x0C, r >= 4 ? (uint32_t)r - 4 : 0);
         ByteOrder_PutLE16(desc + 0x10, PVNIC_OWNER_DRIVER);
         if (!NetBackend_RxPending(st->backend)) {
            break;
         }
         continue;
      }
      if (r == 0) {
         ByteOrder_PutLE32(desc + 0x0C, 0);
         ByteOrder_PutLE16(desc + 0x10, PVNIC_OWNER_DRIVER);
         n = n > 1 ? n : 1;
         break;
      }
      /* The descriptor was taken but not filled: it stays the device's, one back. */
      PvnicRing *owner = desc >= st->rx1.host &&
                               desc < st->rx1.host + (size_t)st->rx1.size * PVNIC_RX_DESC
                            ? &st->rx1
                            : &st->rx2;
      owner->next = owner->next == 0 ? owner->size - 1 : owner->next - 1;
      if (r == -1 || r == -2) {
         NetBackend_DropPending(st->backend);
      }
      break;
   }
   if (n > 0) {
      Pvnic_RaiseInterrupt(st);
      uint32_t &v = st->rxCoalesce;
      if (st->rxCoalescing && v != 0xFFFF) {
         if (n > v) {
            v = n + 1 < st->rxBatchLimit ? n + 1 : st->rxBatchLimit;
         } else if (v > 0) {
            v--;
         }
      }
   }
}
