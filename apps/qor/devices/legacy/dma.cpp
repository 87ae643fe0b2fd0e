/*
 * dma.cpp --
 *
 *    The ISA DMA controllers: their port handlers, the operations other
 *    devices call and the checkpoint (contract in dma.h).
 */
#include "qor/devices/legacy/dma.h"

#include <cmath>
#include <cstdlib>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devError.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/state/checkpoint.h"

namespace {

/* The PC AT's port assignment. */
const uint16_t kCtrlBase[DMA_CONTROLLERS] = {0x08, 0xD0};
// The second controller's registers sit on every other port, 0xD0 to 0xDE; the first one's fill
// 0x08 to 0x0F.
const uint16_t kCtrlStride[DMA_CONTROLLERS] = {1, 2};
// This table and the next two are indexed by the channel number 0-7 across both controllers.
const uint16_t kAddressPort[DMA_CHANNELS] = {0x00, 0x02, 0x04, 0x06, 0xC0, 0xC4, 0xC8, 0xCC};
const uint16_t kCountPort[DMA_CHANNELS] = {0x01, 0x03, 0x05, 0x07, 0xC2, 0xC6, 0xCA, 0xCE};
// The page ports follow no arithmetic pattern, so they have to be looked up.
const uint16_t kPagePort[DMA_CHANNELS] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

const int64_t kUsPerSecond = 1000000;

/* The control registers, in port order from a controller's base. */
enum {
   REG_STATUS = 0,
   REG_REQUEST = 1,
   REG_SINGLE_MASK = 2,
   REG_MODE = 3,
   REG_CLEAR_FLIPFLOP = 4,
   REG_MASTER_CLEAR = 5,
   REG_CLEAR_MASK = 6,
   REG_WRITE_MASKS = 7,
};

/* The controller; also in the VM device table's slot while the table exists. */
DmaController *theDma = nullptr;

bool
IsWordChannel(uint32_t channel)
{
   // Channels 5-7 count in 16-bit units. Channel 4 links the two controllers on a PC AT and is
   // treated as a byte channel here.
   return channel >= 5;
}

/*
 * The size check of every handler: a wider access is logged (and may stop
 * a strict machine), a read starts as all ones; the access then goes on as
 * a byte access on its first byte.
 */
void
CheckSize(uint16_t port, uint32_t size, uint32_t direction, uint32_t *value)
{
   if (size == 1) {
      return;
   }
   // The upper bytes of a wide read stay all ones, because the handlers later replace only the low
   // byte through SetLowByte.
   if ((direction & IOPORT_DIR_READ) != 0) {
      *value = 0xFFFFFFFFu;
   }
   Log_Warning("DMA: %u-byte access of port 0x%x (direction 0x%x, value 0x%x).\n", size, port,
               direction, *value);
   // Port 0 is channel 0's address port; a wide access there is logged but does not reach the
   // strict-machine stop.
   if (port != 0) {
      (void)DevError_StopIfStrict();
   }
}

void
SetLowByte(uint32_t *value, uint8_t byte)
{
   *value = (*value & ~0xFFu) | byte;
}

uint8_t
ByteOf(uint32_t word, uint8_t flipFlop)
{
   // The flip-flop selects the half of a 16-bit register: 0 the low byte, 1 the high byte.
   return (uint8_t)(flipFlop != 0 ? (word >> 8) : word);
}

uint32_t
WithByte(uint32_t word, uint8_t flipFlop, uint8_t byte)
{
   // Bits 16 and up survive, which keeps the page byte in an address. With flip-flop 1, writing
   // 0xAB to 0x051234 gives 0x05AB34.
   if (flipFlop != 0) {
      return (word & ~0xFF00u) | ((uint32_t)byte << 8);
   }
   return (word & ~0xFFu) | byte;
}

void
Unmask(DmaChannel *c)
{
   if (c->unmaskFn == nullptr) {
      return;
   }
   // A registration is good for one call. The pointers are copied out and cleared before the call,
   // so a later unmask finds nothing to run unless a device registers again.
   DmaUnmaskFn fn = c->unmaskFn;
   void *data = c->unmaskData;
   c->unmaskFn = nullptr;
   c->unmaskData = nullptr;
   // The timed count runs from this moment, so the start time is taken before the device's
   // callback is entered.
   c->startTime = Clock_NowUs(c->clock);
   fn(c->number, data);
}

int
CtrlPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *valuePtr)
{
   DmaCtrl *ctl = static_cast<DmaCtrl *>(context);
   uint32_t *value = static_cast<uint32_t *>(valuePtr);
   bool read = (direction & IOPORT_DIR_READ) != 0;
   // Undoes the port layout: port 0xD6 on the second controller gives (0xD6 - 0xD0) / 2 = 3, the
   // mode register.
   uint32_t reg = (uint32_t)(port - kCtrlBase[ctl->index]) / kCtrlStride[ctl->index];
   // This read is answered ahead of CheckSize, so a wide one is neither logged nor able to stop
   // the machine, and the flip-flop keeps its state.
   if (reg == REG_CLEAR_FLIPFLOP && read) {
      *value = IOPort_AllOnes(size);
      return 1;
   }
   CheckSize(port, size, direction, value);
   uint8_t v = (uint8_t)*value;
   // The low two bits of the written byte pick the channel within this controller. The result
   // matters only for the request, single-mask and mode writes.
   DmaChannel *c = ctl->channels[v & 3];
   switch (reg) {
   case REG_STATUS:
      if (read) {
         SetLowByte(value, ctl->status);
         // Reading the status clears the four terminal-count bits that Dma_Advance sets, so each
         // is reported once. The upper four bits are kept.
         ctl->status &= 0xF0;
      } else {
         ctl->command = v;
      }
      break;
   case REG_REQUEST:
      if (read) {
         SetLowByte(value, 0xFF);
      } else {
         /* A software request (bit 2) is stored only: nothing here moves data. */
         c->request = v & 4;
      }
      break;
   case REG_SINGLE_MASK:
      if (read) {
         SetLowByte(value, 0xFF);
      } else if ((uint8_t)(v & 4) != c->mask) {
         // Writing 6 masks the controller's channel 2 by storing 4; writing 2 stores 0 and runs a
         // waiting callback. Repeating the stored state does nothing, so an already open channel
         // does not restart its start time.
         c->mask = v & 4;
         if (c->mask == 0) {
            Unmask(c);
         }
      }
      break;
   case REG_MODE:
      if (read) {
         SetLowByte(value, 0xFF);
      } else {
         c->mode = v;
      }
      break;
   case REG_CLEAR_FLIPFLOP:
      ctl->flipFlop = 0;
      break;
   case REG_MASTER_CLEAR:
      if (read) {
         SetLowByte(value, ctl->temporary);
      } else {
         for (DmaChannel *ch : ctl->channels) {
            // Any nonzero mask means masked. The stored value varies with its source: 1 from
            // creation, 4 from the single-mask register, 0xFF from here.
            ch->mask = 0xFF;
         }
         ctl->status = 0;
         ctl->flipFlop = 0;
         ctl->temporary = 0;
      }
      break;
   case REG_CLEAR_MASK:
      if (read) {
         SetLowByte(value, 0xFF);
      } else {
         for (DmaChannel *ch : ctl->channels) {
            ch->mask = 0;
         }
      }
      break;
   case REG_WRITE_MASKS:
      if (read) {
         SetLowByte(value, 0xFF);
      } else {
         for (uint32_t i = 0; i < 4; i++) {
            // Each channel stores its own bit of the byte: 0x0E leaves channel 0 open and gives
            // the others 2, 4 and 8, all of which read as masked.
            ctl->channels[i]->mask = (uint8_t)(v & (1u << i));
         }
      }
      break;
   default:
      break;
   }
   return 1;
}

/* The count a timed channel shows now: recomputed at each low-byte read. */
uint32_t
TimedCount(DmaChannel *c)
{
   // Derives the count from the time since startTime, without anyone calling Dma_Advance. A clock
   // reading earlier than the start counts as no progress.
   int64_t elapsed = Clock_NowUs(c->clock) - c->startTime;
   if (elapsed < 0) {
      elapsed = 0;
   }
   // The product of microseconds and rate is formed in 128 bits, so it cannot overflow before the
   // division. The rate is in bytes per second.
   unsigned __int128 bytes = (unsigned __int128)(uint64_t)elapsed * c->rate / kUsPerSecond;
   uint64_t units = (uint64_t)bytes;
   if (IsWordChannel(c->number)) {
      units /= 2;
   }
   // The block repeats for ever, base count down to 0 and round again. With base 4095 and 22050
   // bytes done on a byte channel, 22050 % 4096 is 1570 and the count shown is 2525; on a word
   // channel the 11025 units give 1262.
   return c->baseCount - ((uint32_t)units % (c->baseCount + 1));
}

int
AddressPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
            void *valuePtr)
{
   DmaChannel *c = static_cast<DmaChannel *>(context);
   uint32_t *value = static_cast<uint32_t *>(valuePtr);
   CheckSize(port, size, direction, value);
   DmaCtrl *ctl = c->ctrl;
   if ((direction & IOPORT_DIR_READ) != 0) {
      // The guest reads or writes the 16-bit address in two accesses to one port. The flip-flop
      // belongs to the controller, so address and count accesses on its four channels all move the
      // same one.
      SetLowByte(value, ByteOf(c->address, ctl->flipFlop));
   } else {
      c->address = WithByte(c->address, ctl->flipFlop, (uint8_t)*value);
   }
   ctl->flipFlop ^= 1;
   return 1;
}

int
PagePort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
         void *valuePtr)
{
   DmaChannel *c = static_cast<DmaChannel *>(context);
   uint32_t *value = static_cast<uint32_t *>(valuePtr);
   CheckSize(port, size, direction, value);
   if ((direction & IOPORT_DIR_READ) != 0) {
      SetLowByte(value, (uint8_t)(c->address >> 16));
   } else {
      // The page byte forms bits 16-23 of the channel's address. It is a single byte, so this port
      // neither uses nor toggles the flip-flop.
      c->address = (c->address & ~0xFF0000u) | ((uint32_t)(uint8_t)*value << 16);
   }
   return 1;
}

int
CountPort(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
          void *valuePtr)
{
   DmaChannel *c = static_cast<DmaChannel *>(context);
   uint32_t *value = static_cast<uint32_t *>(valuePtr);
   CheckSize(port, size, direction, value);
   DmaCtrl *ctl = c->ctrl;
   if ((direction & IOPORT_DIR_READ) == 0) {
      c->currentCount = WithByte(c->currentCount, ctl->flipFlop, (uint8_t)*value);
      // Each byte written reloads the base as well, so after both halves the base equals the
      // current count. Between the two writes it mixes one new byte with one old one.
      c->baseCount = c->currentCount;
   } else if (c->rate == 0) {
      // A rate of 0 means the channel is not timed, and the count shown is the one Dma_Advance
      // maintains.
      SetLowByte(value, ByteOf(c->currentCount, ctl->flipFlop));
   } else {
      // The count is sampled at the low byte and held for the high byte, so both halves belong to
      // one value. Sampled separately, a count falling from 0x0200 to 0x01FF could read as 0x0100.
      if (ctl->flipFlop == 0) {
         c->timedCount = TimedCount(c);
      }
      SetLowByte(value, ByteOf(c->timedCount, ctl->flipFlop));
   }
   ctl->flipFlop ^= 1;
   return 1;
}

DmaChannel *
ChannelOf(DmaController *dma, uint32_t channel)
{
   // A null controller or a channel above 7 is treated as a programming error and panics.
   // Dma_IsMasked is more lenient and answers true for both.
   if (dma == nullptr || channel >= DMA_CHANNELS) {
      Panic("DMA: channel %u asked of %s controller.\n", channel,
            dma == nullptr ? "a missing" : "the");
   }
   return &dma->ch[channel];
}

void
DmaRemove(DeviceDesc *desc)
{
   // The cast depends on desc sitting at the very start of DmaController.
   DmaController *dma = reinterpret_cast<DmaController *>(desc);
   for (uint32_t i = 0; i < DMA_CONTROLLERS; i++) {
      // Must mirror the registrations in Dma_Create. The ports go first, since their handlers hold
      // pointers into the structure that is released at the end.
      for (uint32_t r = 0; r < 8; r++) {
         IOPort_Unregister((uint16_t)(kCtrlBase[i] + r * kCtrlStride[i]), 1);
      }
   }
   for (uint32_t i = 0; i < DMA_CHANNELS; i++) {
      IOPort_Unregister(kAddressPort[i], 1);
      IOPort_Unregister(kCountPort[i], 1);
      IOPort_Unregister(kPagePort[i], 1);
   }
   VMDevices *t = Main_GetVMDevices();
   // Each global reference is cleared only if it still points to this controller, so a different
   // one installed since then stays in place.
   if (t != nullptr && t->dma == dma) {
      t->dma = nullptr;
   }
   if (theDma == dma) {
      theDma = nullptr;
   }
   Device_Free(desc);
}

}  // namespace

DmaController *
Dma_Get(void)
{
   return theDma;
}

bool
Dma_Create(void)
{
   // Zeroed memory is the starting state the code counts on: flip-flop at the low byte, rate 0 for
   // untimed, and no callback waiting.
   DmaController *dma = static_cast<DmaController *>(calloc(1, sizeof *dma));
   if (dma == nullptr) {
      Panic("DMA: no memory for the controllers.\n");
   }
   UserRecMutex *lock = Main_GetPollLock();
   for (uint32_t i = 0; i < DMA_CONTROLLERS; i++) {
      DmaCtrl *ctl = &dma->ctrl[i];
      ctl->index = (uint8_t)i;
      for (uint32_t k = 0; k < 4; k++) {
         DmaChannel *c = &dma->ch[i * 4 + k];
         // Channels are numbered through both controllers: the second controller's k = 1 is
         // channel 5, which is the number callbacks receive.
         c->number = (uint8_t)(i * 4 + k);
         // Channels start masked, so a device asking through Dma_WhenUnmasked waits until the
         // guest opens the channel.
         c->mask = 1;
         c->ctrl = ctl;
         ctl->channels[k] = c;
      }
      for (uint32_t r = 0; r < 8; r++) {
         // Control ports get the controller as their context, while the address, count and page
         // ports below get the channel. The handlers cast accordingly, so the pairs must stay
         // matched.
         IOPort_Register((uint16_t)(kCtrlBase[i] + r * kCtrlStride[i]), CtrlPort, ctl,
                         DMA_DEVICE_NAME, 0, nullptr, lock);
      }
   }
   for (uint32_t i = 0; i < DMA_CHANNELS; i++) {
      DmaChannel *c = &dma->ch[i];
      IOPort_Register(kAddressPort[i], AddressPort, c, DMA_DEVICE_NAME, 0, nullptr, lock);
      IOPort_Register(kCountPort[i], CountPort, c, DMA_DEVICE_NAME, 0, nullptr, lock);
      IOPort_Register(kPagePort[i], PagePort, c, DMA_DEVICE_NAME, 0, nullptr, lock);
   }
   VMDevices *t = Main_GetVMDevices();
   if (t != nullptr) {
      t->dma = dma;
   }
   theDma = dma;
   dma->desc.name = DMA_DEVICE_NAME;
   dma->desc.lock = lock;
   dma->desc.remove = DmaRemove;
   dma->desc.checkpoint.checkpoint = Dma_Checkpoint;
   // This pointer must be the controller itself, because Dma_Checkpoint casts its data argument
   // back to it.
   dma->desc.moduleData = dma;
   dma->desc.checkpointSize = sizeof dma->ctrl + sizeof dma->ch;
   Device_Register(&dma->desc);
   return true;
}

// Returns the transfer type from mode bits 2-3 and the transfer in bytes. Count registers hold
// units minus one, and word channels shift the low 16 address bits but not the page: on channel 5,
// address 0x021000 with count 0x0FFF gives 0x022000 and 8192 bytes. Dma_Advance leaves the address
// alone, so the address returned stays the start of the block.
uint32_t
Dma_GetTransfer(DmaController *dma, uint32_t channel, uint32_t *address, uint32_t *count,
                uint32_t *baseCount)
{
   DmaChannel *c = ChannelOf(dma, channel);
   // The caller must make sure the channel is open first, through Dma_IsMasked or the unmask
   // callback.
   if (c->mask != 0) {
      Panic("DMA: transfer of masked channel %u asked.\n", channel);
   }
   if (IsWordChannel(channel)) {
      *address = ((c->address & 0xFFFF) << 1) | (c->address & 0xFF0000);
      *count = (c->currentCount + 1) * 2;
      if (baseCount != nullptr) {
         *baseCount = (c->baseCount + 1) * 2;
      }
   } else {
      *address = c->address & 0xFFFFFF;
      *count = c->currentCount + 1;
      if (baseCount != nullptr) {
         *baseCount = c->baseCount + 1;
      }
   }
   return (c->mode >> 2) & 3;
}

void
Dma_Advance(DmaController *dma, uint32_t channel, uint32_t bytes)
{
   DmaChannel *c = ChannelOf(dma, channel);
   // bytes is halved for word channels and an odd byte is dropped, so callers there should advance
   // by even amounts.
   uint32_t n = IsWordChannel(channel) ? bytes / 2 : bytes;
   // The register holds units minus one, so currentCount + 1 units remain. Moving exactly that
   // many is allowed and ends the block.
   if (n > c->currentCount + 1) {
      Panic("DMA: channel %u advanced by %u units of %u.\n", channel, n, c->currentCount + 1);
   }
   // Counting addresses down is accepted only for verify transfers, where no data moves.
   if ((c->mode & DMA_MODE_DECREMENT) != 0 && ((c->mode >> 2) & 3) != DMA_TYPE_VERIFY) {
      Panic("DMA: channel %u advanced while counting addresses down.\n", channel);
   }
   c->currentCount -= n;
   // Finishing the block takes the count one below zero: with 3 in the register, 4 units wrap it
   // to 0xFFFFFFFF. Auto-initialise reloads the base; otherwise the guest sees 0xFFFF and the
   // channel's terminal-count bit, its number modulo 4, is set.
   if (c->currentCount == 0xFFFFFFFFu) {
      if ((c->mode & DMA_MODE_AUTOINIT) != 0) {
         c->currentCount = c->baseCount;
      } else {
         c->currentCount &= 0xFFFF;
         c->ctrl->status |= (uint8_t)(1u << (channel & 3));
      }
   }
}

void
Dma_WhenUnmasked(DmaController *dma, uint32_t channel, DmaUnmaskFn callback, void *data)
{
   DmaChannel *c = ChannelOf(dma, channel);
   // On an open channel the callback runs at once, inside this call, so the caller must be ready
   // for it before registering.
   if (c->mask == 0) {
      c->startTime = Clock_NowUs(c->clock);
      callback(channel, data);
      return;
   }
   // There is one slot per channel: a second registration replaces the first.
   c->unmaskFn = callback;
   c->unmaskData = data;
}

void
Dma_SetTiming(DmaController *dma, uint32_t channel, uint32_t rate, int clock)
{
   DmaChannel *c = ChannelOf(dma, channel);
   // The start time is not touched here. It has to come from the same clock, so set the timing
   // before Dma_WhenUnmasked or Dma_SetProgress takes a reading.
   c->rate = rate;
   c->clock = clock;
}

void
Dma_SetProgress(DmaController *dma, uint32_t channel, uint32_t units)
{
   DmaChannel *c = ChannelOf(dma, channel);
   // An untimed channel has no progress to set, and the division below needs a nonzero rate.
   if (c->rate == 0) {
      return;
   }
   double bytes = (double)units * (IsWordChannel(channel) ? 2.0 : 1.0);
   int64_t us = (int64_t)std::llround(bytes * (double)kUsPerSecond / (double)c->rate);
   // Moves the start into the past so that TimedCount arrives at this progress: 400 units at 8000
   // bytes per second put it 50000 microseconds back on a byte channel, 100000 on a word channel.
   c->startTime = Clock_NowUs(c->clock) - us;
}

bool
Dma_IsMasked(const DmaController *dma, uint32_t channel)
{
   return dma == nullptr || channel >= DMA_CHANNELS || dma->ch[channel].mask != 0;
}

int
Dma_Checkpoint(CheckpointCtx *ctx, void *data)
{
   // One routine both saves and restores, passing the same field pointers either way. Callbacks,
   // start times and the clock choice are not among the items.
   DmaController *dma = static_cast<DmaController *>(data);
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t number = DMA_CONTROLLERS;
   // When a restore cannot read the number, the fixed one is used and the items are still tried.
   if (!Checkpoint_Item32(ctx, "numControllers", -1, -1, &number) && !saving) {
      number = DMA_CONTROLLERS;
   }
   // The second test keeps a larger number from the checkpoint inside the array; with a smaller
   // one the remaining entries keep their present values.
   for (uint32_t i = 0; i < number && i < (uint32_t)DMA_CONTROLLERS; i++) {
      DmaCtrl *ctl = &dma->ctrl[i];
      int32_t idx = (int32_t)i;
      Checkpoint_Item8(ctx, "status", idx, -1, &ctl->status);
      Checkpoint_Item8(ctx, "command", idx, -1, &ctl->command);
      Checkpoint_Item8(ctx, "flipFlop", idx, -1, &ctl->flipFlop);
      Checkpoint_Item8(ctx, "temporary", idx, -1, &ctl->temporary);
   }
   number = DMA_CHANNELS;
   if (!Checkpoint_Item32(ctx, "numChannels", -1, -1, &number) && !saving) {
      number = DMA_CHANNELS;
   }
   for (uint32_t i = 0; i < number && i < (uint32_t)DMA_CHANNELS; i++) {
      DmaChannel *c = &dma->ch[i];
      int32_t idx = (int32_t)i;
      Checkpoint_Item32(ctx, "address", idx, -1, &c->address);
      Checkpoint_Item32(ctx, "currentCount", idx, -1, &c->currentCount);
      Checkpoint_Item8(ctx, "request", idx, -1, &c->request);
      Checkpoint_Item8(ctx, "mask", idx, -1, &c->mask);
      Checkpoint_Item8(ctx, "mode", idx, -1, &c->mode);
      Checkpoint_Item32(ctx, "baseCount", idx, -1, &c->baseCount);
      Checkpoint_Item32(ctx, "timedCount", idx, -1, &c->timedCount);
      Checkpoint_Item32(ctx, "rate", idx, -1, &c->rate);
   }
   return CHECKPOINT_DONE;
}
