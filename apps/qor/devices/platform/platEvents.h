/*
 * platEvents.h --
 *
 *    The platform's numbered event bits: status/enable pairs in the form
 *    of the guest's general-purpose event registers. A host device raises
 *    a bit (status set, and held while its condition lasts); the guest
 *    enables the bits it wants an interrupt for and clears status bits by
 *    writing 1 to them (a held bit cannot be cleared). Whenever status AND
 *    enable may have changed, the notify callback re-evaluates the
 *    interrupt (the chipset's: the level of ISA line 9).
 *
 *    Each array holds 72 bits (bit n is bit n % 8 of byte n / 8); the
 *    guest sees the first 6 bytes of status and enable, a checkpoint the
 *    first 8. Held, present and the class marks are not saved: the
 *    devices that declare and raise bits do it again at creation and
 *    restore.
 *
 *    One record per machine, in the VM device table; every operation
 *    without a record argument finds it there and does nothing without
 *    it. Runs on the device thread under the device lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct CheckpointCtx;

enum {
   PLATEVENTS_BYTES = 9,
   PLATEVENTS_GUEST_BYTES = 6,
   PLATEVENTS_SAVED_BYTES = 8,
   PLATEVENTS_FLAG_CLASS_A = 1,
   PLATEVENTS_FLAG_CLASS_B = 2,
};

#define PLATEVENTS_DEVICE_NAME "platformEvents"

typedef void (*PlatEventsNotifyFn)(void *data);

struct PlatEvents {
   uint8_t status[PLATEVENTS_BYTES];
   uint8_t enable[PLATEVENTS_BYTES];
   uint8_t held[PLATEVENTS_BYTES];
   uint8_t present[PLATEVENTS_BYTES];
   uint8_t classA[PLATEVENTS_BYTES];
   uint8_t classB[PLATEVENTS_BYTES];
   PlatEventsNotifyFn notify;
   void *notifyData;
   DeviceDesc desc;
};

/* Allocates the record, registers its descriptor, enters it in the device table. True. */
bool PlatEvents_Create(void);
PlatEvents *PlatEvents_Get(void);

void PlatEvents_SetNotify(PlatEventsNotifyFn callback, void *data);
/* Marks bit present; flags PLATEVENTS_FLAG_CLASS_A / _B add the marks. */
void PlatEvents_Declare(uint32_t bit, uint32_t flags);
/* Clears the bit in every array. */
void PlatEvents_Withdraw(uint32_t bit);
/* Sets held; a status bit newly set notifies. */
void PlatEvents_Raise(uint32_t bit);
/* Clears held; status stays until the guest clears it. */
void PlatEvents_Release(uint32_t bit);

/* Status or enable bytes offset .. offset + 3 (0-5) as a 32-bit value; 0 above 5. */
uint32_t PlatEvents_ReadStatus(uint32_t offset);
uint32_t PlatEvents_ReadEnable(uint32_t offset);
/* Enables the present bits of the low size bytes of value at offset; notifies on a change. */
void PlatEvents_WriteEnable(uint32_t offset, uint32_t value, uint32_t size);
/* Clears the status bits set in value that are not held; notifies when one was cleared. */
void PlatEvents_WriteStatus(uint32_t offset, uint32_t value);

uint32_t PlatEvents_ClassBPending(void);
/* Status AND enable is non-zero in the first 8 bytes: the interrupt's level. */
bool PlatEvents_IsAsserted(void);
bool PlatEvents_AnyStatus(void);

/*
 * Saves or restores status and enable (both directions by the handle).
 * Not registered with the descriptor: the owner of the guest-visible
 * registers runs it. False only when the record is missing.
 */
bool PlatEvents_Checkpoint(CheckpointCtx *ctx);
