/*
 * slotEject.h --
 *
 *    Two small devices of the platform window for device hot plug:
 *
 *    The slot eject device: a slot register whose bits 2-5 say that the
 *    PCI devices 17-20 of the root bus (keys 0x88, 0x90, 0x98, 0xA0) are
 *    present (bits 0 and 1 are plain guest bits); the guest clears a
 *    presence bit to eject that device. A second register asks for the
 *    eject of a device behind a hot-plug bridge. Message queue 1 carries
 *    arrival and departure notices (SlotEject_Notify).
 *
 *       window 0xA0-0xA3  slot register        4-byte writes update it
 *       window 0xA4-0xA7  reads zero           4-byte writes: eject request
 *                                              (bits 16-31 the bridge,
 *                                              bits 0-15 the device behind it)
 *       window 0xA8-0xAF  reads zero           writes ignored
 *
 *    The reserved block: window 0x232-0x251 reads zero and ignores
 *    writes; message queue 3 beside it.
 *
 *    Both exist only while the platform window is available. Runs on the
 *    device thread under the VM's poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct CheckpointCtx;
struct PlatQueue;
struct PlatQueueListener;
struct PlatWinRange;

enum {
   SLOTEJECT_WINDOW_START = 0xA0,
   SLOTEJECT_WINDOW_LENGTH = 0x10,
   SLOTEJECT_QUEUE_BIT = 1,
   SLOTEJECT_QUEUE_START = 0xB0,
   SLOTEJECT_QUEUE_LENGTH = 0x50,
   SLOTEJECT_INITIAL = 0x3F,
   SLOTEJECT_FIRST_KEY = 0x88,
   RESERVED_WINDOW_START = 0x232,
   RESERVED_WINDOW_LENGTH = 0x20,
   RESERVED_QUEUE_BIT = 3,
   RESERVED_QUEUE_START = 0x252,
   RESERVED_QUEUE_LENGTH = 0x2E,
};

#define SLOTEJECT_DEVICE_NAME "slotEject"
#define RESERVED_DEVICE_NAME "platformReserved"

struct SlotEjectDevice {
   DeviceDesc desc;
   uint32_t slots;
   PlatWinRange *range;
   PlatQueue *queue;
   PlatQueueListener *kind1;
   PlatQueueListener *kind2;
};

struct ReservedQueueDevice {
   DeviceDesc desc;
   PlatWinRange *range;
   PlatQueue *queue;
};

bool SlotEject_Create(void);
SlotEjectDevice *SlotEject_Get(void);
/* The guest's slot register write and eject request. */
void SlotEject_WriteSlots(SlotEjectDevice *dev, uint32_t value);
void SlotEject_Request(uint32_t value);
/* Posts a notice (payload a << 16 | b) on queue 1 as kind 1 (flag set) or 2. */
void SlotEject_Notify(uint32_t a, uint32_t b, bool kindOne);
/*
 * Without the device: true. query: bit 1. Otherwise bit 0, or the
 * presence bit of slot (0-3, or the key 0x88 + 8k).
 */
bool SlotEject_IsEnabled(bool query, uint32_t slot);

bool ReservedQueue_Create(void);
ReservedQueueDevice *ReservedQueue_Get(void);
