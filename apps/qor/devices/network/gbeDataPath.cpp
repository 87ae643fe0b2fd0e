/*
 * gbeDataPath.cpp --
 *
 *    The adapter's data path: legacy 16-byte descriptors in guest memory.
 *    Transmit walks TDH to TDT, gathers buffers up to EOP into one frame
 *    for the back end, writes DD back when RS asks and raises TXDW (a
 *    descriptor with the extension bit is a context descriptor and is
 *    consumed without effect). Receive fills buffers from RDH while RDH
 *    differs from RDT, writes length, DD, EOP and errors, and raises RXT0
 *    once per batch of "receive coalescing value" frames and for the rest
 *    of a batch when the kick ends.
 *    Checksum and VLAN offloads are not done: frames pass as they are.
 *    The interrupt line is (ICR AND IMS) != 0 while the delay timer is
 *    not armed.
 */
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/state/checkpoint.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"

namespace {

enum : uint8_t {
   kTxEop = 0x01,
   kTxRs = 0x08,
   kTxDext = 0x20,
   kStatusDd = 0x01,
   kRxEop = 0x02,
};

struct Desc {
   uint64_t buffer;
   uint16_t length;
   uint8_t b10;                 // transmit: CSO; receive: checksum low
   uint8_t cmd;                 // transmit: CMD; receive: checksum high
   uint8_t status;
   uint8_t b13;                 // transmit: CSS; receive: errors
   uint16_t special;
};
static_assert(sizeof(Desc) == 16, "descriptors are 16 bytes");

uint64_t
RingBase(const GbeFunction *f, uint32_t reg)
{
   return (uint64_t)GbeRegValue(f, reg + 4) << 32 | GbeRegValue(f, reg);
}

/* Maps descriptor index of the ring at reg; NULL when it is not guest memory. */
Desc *
MapDesc(const GbeFunction *f, uint32_t reg, uint32_t index, GuestMemMapping **handle)
{
   STATS_MARK(STATS_SET_GBE_DMA);
   uint64_t a = RingBase(f, reg) + (uint64_t)index * 16;
   void *p = GuestMem_Map((uint32_t)a, (uint32_t)(a >> 32), 16, 0,
                          GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, handle);
   return GuestMem_MapFailed(p) ? nullptr : static_cast<Desc *>(p);
}

/*
 * A ring's descriptors for one kick: the whole ring mapped once when it is
 * one piece of guest memory, else one descriptor at a time. Mappings are
 * released when the view goes (before the kick returns).
 */
class RingView {
public:
   RingView(const GbeFunction *f, uint32_t reg, uint32_t count) : f_(f), reg_(reg)
   {
      uint64_t a = RingBase(f, reg);
      void *p = GuestMem_Map((uint32_t)a, (uint32_t)(a >> 32), count * 16, 0,
                             GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &ring_);
      all_ = GuestMem_MapFailed(p) ? nullptr : static_cast<Desc *>(p);
   }
   ~RingView()
   {
      GuestMem_Unmap(&one_);
      GuestMem_Unmap(&ring_);
   }
   RingView(const RingView &) = delete;
   RingView &operator=(const RingView &) = delete;
   /* Descriptor i (valid until the next call), NULL when it is not guest memory. */
   Desc *At(uint32_t i)
   {
      if (all_ != nullptr) {
         return &all_[i];
      }
      GuestMem_Unmap(&one_);
      return MapDesc(f_, reg_, i, &one_);
   }

private:
   const GbeFunction *f_;
   uint32_t reg_;
   Desc *all_ = nullptr;
   GuestMemMapping *ring_ = nullptr;
   GuestMemMapping *one_ = nullptr;
};

void
Count64(GbeFunction *f, uint32_t low, uint64_t add)
{
   uint64_t v = ((uint64_t)GbeRegValue(f, low + 4) << 32 | GbeRegValue(f, low)) + add;
   GbeReg(f, low) = (uint32_t)v;
   GbeReg(f, low + 4) = (uint32_t)(v >> 32);
}

void
Count32(GbeFunction *f, uint32_t reg)
{
   if (GbeRegValue(f, reg) != 0xFFFFFFFF) {
      GbeReg(f, reg)++;
   }
}

void
SendBuffer(GbeFunction *f, void *bytes, uint32_t length)
{
   NetFrame frame;
   frame.kind = NETFRAME_HOST;
   frame.count = 1;
   frame.entries[0].host = bytes;
   frame.entries[0].length = length;
   int r = NetBackend_Transmit(f->net, &frame);
   if (r >= 0) {
      Count32(f, GBE_GPTC);
      Count32(f, GBE_TPT);
      Count64(f, GBE_GOTCL, length);
      Count64(f, GBE_TOTL, length);
   }
}

void
SendFrame(GbeFunction *f)
{
   STATS_MARK(STATS_SET_GBE_FRAME);
   SendBuffer(f, f->txFrame, f->txLength);
   f->txLength = 0;
}

void
RaiseCause(GbeFunction *f, uint32_t cause)
{
   f->shared->icr |= cause;
   Gbe_UpdateInterrupt(f);
}

}  // namespace

bool
Gbe_StartDataPath(void)
{
   return true;
}

void
Gbe_UpdateInterrupt(GbeFunction *f)
{
   STATS_MARK(STATS_SET_GBE_INTERRUPT);
   GbeShared *s = f->shared;
   uint32_t level = (s->icr & s->ims) != 0 && s->delayArmed == 0 ? 1 : 0;
   if (f->irq.function != nullptr) {
      Irq_SetLevel(IRQ_NO_LINE, &f->irq, level);
   }
   f->irq.level = level;
}

void
Gbe_KickTransmit(GbeFunction *f)
{
   STATS_NESTED_SCOPE(STATS_SET_GBE_TRANSMIT);
   if (!f->txEnabled) {
      return;
   }
   uint32_t count = GbeRegValue(f, GBE_TDLEN) / 16;
   uint32_t &tdh = GbeReg(f, GBE_TDH);
   uint32_t tdt = f->shared->tdt;
   if (count == 0 || tdh >= count || tdt >= count) {
      if (tdh != tdt) {
         Log_Message("GBE: %s: transmit ring indexes %u and %u outside %u descriptors.\n",
                     f->device->name, tdh, tdt, count);
      }
      return;
   }
   bool done = false;
   RingView ring(f, GBE_TDBAL, count);
   while (tdh != tdt) {
      Desc *d = ring.At(tdh);
      if (d == nullptr) {
         Log_Message("GBE: %s: transmit descriptor %u is not in guest memory.\n",
                     f->device->name, tdh);
         break;
      }
      Desc desc = *d;
      if ((desc.cmd & kTxDext) == 0 && desc.length != 0) {
         if (f->txLength + desc.length > GBE_TX_FRAME_MAX) {
            Log_Message("GBE: %s: a transmit frame grows past %u bytes; it is dropped.\n",
                        f->device->name, (unsigned)GBE_TX_FRAME_MAX);
            f->txLength = GBE_TX_FRAME_MAX + 1;   // dropped up to its end
         } else if (f->txLength <= GBE_TX_FRAME_MAX) {
            GuestMemMapping *bh = nullptr;
            void *p = GuestMem_Map((uint32_t)desc.buffer, (uint32_t)(desc.buffer >> 32),
                                   desc.length, 0, GUESTMEM_ACCESS_READ, &bh);
            if (GuestMem_MapFailed(p)) {
               Log_Message("GBE: %s: a transmit buffer is not in guest memory.\n",
                           f->device->name);
               f->txLength = GBE_TX_FRAME_MAX + 1;
            } else if (f->txLength == 0 && (desc.cmd & kTxEop) != 0) {
               /* A frame in one buffer goes to the back end from guest memory directly. */
               SendBuffer(f, p, desc.length);
               GuestMem_Unmap(&bh);
            } else {
               memcpy(f->txFrame + f->txLength, p, desc.length);
               f->txLength += desc.length;
               GuestMem_Unmap(&bh);
            }
         }
      }
      if ((desc.cmd & kTxDext) == 0 && (desc.cmd & kTxEop) != 0) {
         if (f->txLength <= GBE_TX_FRAME_MAX && f->txLength > 0) {
            SendFrame(f);
         }
         f->txLength = 0;
      }
      if ((desc.cmd & kTxRs) != 0) {
         d->status |= kStatusDd;
      }
      tdh = (tdh + 1) % count;
      done = true;
   }
   if (done) {
      RaiseCause(f, GBE_ICR_TXDW);
   }
}

void
Gbe_KickReceive(GbeFunction *f)
{
   STATS_NESTED_SCOPE(STATS_SET_GBE_RECEIVE);
   if (!f->rxEnabled) {
      NetBackend_DropPending(f->net);
      return;
   }
   uint32_t count = GbeRegValue(f, GBE_RDLEN) / 16;
   GbeShared *s = f->shared;
   if (count == 0 || s->rdh >= count || s->rdt >= count) {
      if (s->rdh != s->rdt) {
         Log_Message("GBE: %s: receive ring indexes %u and %u outside %u descriptors.\n",
                     f->device->name, s->rdh, s->rdt, count);
      }
      return;
   }
   uint32_t coalesce = f->rate.rxCoalesce == 0 ? 1 : f->rate.rxCoalesce;
   RingView ring(f, GBE_RDBAL, count);
   for (uint32_t n = 0; n < count && s->rdh != s->rdt; n++) {
      Desc *d = ring.At(s->rdh);
      if (d == nullptr) {
         Log_Message("GBE: %s: receive descriptor %u is not in guest memory.\n",
                     f->device->name, s->rdh);
         break;
      }
      NetFrame request{};
      request.kind = NETFRAME_GUEST;
      request.count = 1;
      request.entries[0].guestAddress = d->buffer;
      request.entries[0].length = f->rx.bufferSize;
      int r = NetBackend_Receive(f->net, &request);
      if (r == 0 || r == NETBACKEND_BAD_FRAME) {
         /* Did not fit, or a buffer outside guest memory: the frame is gone. */
         if (r == NETBACKEND_BAD_FRAME) {
            Log_Message("GBE: %s: receive buffer of descriptor %u is not in guest memory.\n",
                        f->device->name, s->rdh);
            NetBackend_DropPending(f->net);
            break;
         }
         continue;
      }
      if (r < 0) {
         if (r == NETBACKEND_DROP) {
            NetBackend_DropPending(f->net);
         }
         break;
      }
      d->length = (uint16_t)r;
      d->b10 = d->cmd = 0;
      d->status = kStatusDd | kRxEop;
      d->b13 = 0;
      d->special = 0;
      s->rdh = (s->rdh + 1) % count;
      Count32(f, GBE_GPRC);
      Count32(f, GBE_TPR);
      Count64(f, GBE_GORCL, (uint64_t)r);
      Count64(f, GBE_TORL, (uint64_t)r);
      f->rate.rxCount++;
      if (++f->rxBatched >= coalesce) {
         f->rxBatched = 0;
         RaiseCause(f, GBE_ICR_RXT0);
      }
   }
   /* The rest of a batch: the guest must hear of every frame it was given. */
   if (f->rxBatched > 0) {
      f->rxBatched = 0;
      RaiseCause(f, GBE_ICR_RXT0);
   }
}

bool
Gbe_CheckpointDataPath(CheckpointCtx *ctx, GbeFunction *f)
{
   int32_t n = (int32_t)f->number;
   bool ok = Checkpoint_Item32(ctx, "gbe.txLength", n, -1, &f->txLength);
   if (f->txLength > GBE_TX_FRAME_MAX + 1) {
      f->txLength = 0;
   }
   uint32_t stored = f->txLength <= GBE_TX_FRAME_MAX ? f->txLength : 0;
   if (stored > 0) {
      ok = Checkpoint_Block(ctx, "gbe.txFrame", n, -1, f->txFrame, stored, -1) && ok;
   }
   (void)Checkpoint_Item32(ctx, "gbe.rxBatched", n, -1, &f->rxBatched);
   return ok;
}
