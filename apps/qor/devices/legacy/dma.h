/*
 * dma.h --
 *
 *    The platform's ISA DMA: two 8237A-style controllers, the first with
 *    byte channels 0-3, the second with channels 4-7 (5-7 move words),
 *    programmed by the guest through the PC AT's DMA ports. The device
 *    moves no data itself: a device doing ISA DMA asks for a channel's
 *    programmed address, count and transfer type (Dma_GetTransfer), copies
 *    to or from guest memory on its own and reports what it moved
 *    (Dma_Advance), so that the count, the terminal-count status and
 *    auto-initialisation behave as the guest expects.
 *
 *    A device may also leave a callback that runs when the guest unmasks
 *    a channel (Dma_WhenUnmasked), and make a channel timed
 *    (Dma_SetTiming): its count register then reads as running down at
 *    the given rate on the channel's clock.
 *
 *    The record is reached through the VM device table's dma slot. Every
 *    handler and operation runs on the device thread under the poll lock
 *    (the ports' owner); the record has no lock of its own.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct CheckpointCtx;

enum {
   DMA_CONTROLLERS = 2,
   DMA_CHANNELS = 8,
   DMA_TYPE_VERIFY = 0,
   DMA_TYPE_WRITE_MEMORY = 1,   // device to memory
   DMA_TYPE_READ_MEMORY = 2,    // memory to device
   DMA_MODE_AUTOINIT = 0x10,
   DMA_MODE_DECREMENT = 0x20,
};

#define DMA_DEVICE_NAME "dma"

/* (channel number 0-7, data): the channel has been unmasked. */
typedef void (*DmaUnmaskFn)(uint32_t channel, void *data);

struct DmaChannel;

struct DmaCtrl {
   uint8_t index;               // 0 or 1
   uint8_t status;              // bits 0-3: terminal count of channels 0-3
   uint8_t command;             // stored only
   uint8_t flipFlop;            // byte pointer of the 16-bit registers
   uint8_t temporary;           // always 0
   DmaChannel *channels[4];
};

struct DmaChannel {
   uint8_t number;
   uint32_t address;            // bits 0-15 address register, 16-23 page
   uint32_t currentCount;       // one less than the transfers left
   uint32_t baseCount;          // auto-initialise reload value
   uint32_t timedCount;         // computed at the last low-byte read of a timed channel
   uint8_t request;             // 0 or 4
   uint8_t mask;                // nonzero: masked
   uint8_t mode;                // bits 2-3 type, 4 auto-init, 5 decrement, 6-7 transfer mode
   DmaCtrl *ctrl;
   DmaUnmaskFn unmaskFn;
   void *unmaskData;
   int64_t startTime;           // microseconds on the clock
   uint32_t rate;               // bytes per second; 0: not timed
   int clock;
};

struct DmaController {
   DeviceDesc desc;             // first
   DmaCtrl ctrl[DMA_CONTROLLERS];
   DmaChannel ch[DMA_CHANNELS];
};

/* Creates the controllers, their ports and descriptor; true (allocation failure stops). */
bool Dma_Create(void);
/* The VM's controller (the device table's slot), NULL before creation. */
DmaController *Dma_Get(void);

/*
 * The transfer programmed on channel: the type (mode bits 2-3), the
 * address (for word channels 5-7 the address register shifted left by one
 * with the page in bits 16-23) and the count in bytes (and, when baseCount
 * is not NULL, the base count in bytes). The channel must be unmasked.
 */
uint32_t Dma_GetTransfer(DmaController *dma, uint32_t channel, uint32_t *address,
                         uint32_t *count, uint32_t *baseCount);
/*
 * Records a transfer of bytes (halved for word channels): at most current
 * count + 1 units; a channel counting down addresses only for verify.
 * Terminal count reloads (auto-initialise) or sets the status bit.
 */
void Dma_Advance(DmaController *dma, uint32_t channel, uint32_t bytes);
/* Runs callback at once on an unmasked channel, else keeps it for the unmasking write. */
void Dma_WhenUnmasked(DmaController *dma, uint32_t channel, DmaUnmaskFn callback, void *data);
/* Makes the channel timed at rate bytes per second on clock (0: untimed). */
void Dma_SetTiming(DmaController *dma, uint32_t channel, uint32_t rate, int clock);
/* Backdates the start time so that the timed count shows units as done. */
void Dma_SetProgress(DmaController *dma, uint32_t channel, uint32_t units);
/* True when the channel is masked. */
bool Dma_IsMasked(const DmaController *dma, uint32_t channel);

int Dma_Checkpoint(CheckpointCtx *ctx, void *data);
