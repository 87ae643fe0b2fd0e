/*
 * platEvents.cpp --
 *
 *    The platform's event bits (contract in platEvents.h).
 */
#include "qor/devices/platform/platEvents.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "log/log.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/state/checkpoint.h"

namespace {

// Keeps the platform's event bits in parallel byte arrays of one record, which each public
// function looks up in the VM device table. Devices declare a bit, then raise and release it; the
// guest's register writes change enable and clear status. Changes that may move the interrupt
// level end in the notify callback, which gets no state and has to ask for it. On restore, the
// devices must have declared their bits first, since enable is masked with the present bits.
PlatEvents *
Events(void)
{
   VMDevices *devices = Main_GetVMDevices();
   return devices != nullptr ? static_cast<PlatEvents *>(devices->platformEvents) : nullptr;
}

// Assembles four bytes, lowest first. Bytes past the end of the array read as zero, so a word at
// offset 8 holds only byte 8.
uint32_t
Word(const uint8_t *bytes, uint32_t offset)
{
   uint32_t v = 0;
   for (uint32_t i = 0; i < 4 && offset + i < PLATEVENTS_BYTES; i++) {
      v |= (uint32_t)bytes[offset + i] << (8 * i);
   }
   return v;
}

void
SetWord(uint8_t *bytes, uint32_t offset, uint32_t v)
{
   for (uint32_t i = 0; i < 4 && offset + i < PLATEVENTS_BYTES; i++) {
      bytes[offset + i] = (uint8_t)(v >> (8 * i));
   }
}

// Only the first 8 bytes count, so bits 64-71 can hold status but do not assert the interrupt.
bool
Asserted(const PlatEvents *ev)
{
   for (int i = 0; i < PLATEVENTS_SAVED_BYTES; i++) {
      if ((ev->status[i] & ev->enable[i]) != 0) {
         return true;
      }
   }
   return false;
}

void
Notify(PlatEvents *ev)
{
   if (ev->notify != nullptr) {
      ev->notify(ev->notifyData);
   }
}

// Has no range check: callers pass the bit through ValidBit first. Bit 10 is mask 0x04 of byte 1.
void
SetBit(uint8_t *bytes, uint32_t bit, bool on)
{
   uint8_t mask = (uint8_t)(1u << (bit % 8));
   bytes[bit / 8] = on ? (uint8_t)(bytes[bit / 8] | mask) : (uint8_t)(bytes[bit / 8] & ~mask);
}

bool
HasBit(const uint8_t *bytes, uint32_t bit)
{
   return (bytes[bit / 8] & (1u << (bit % 8))) != 0;
}

bool
ValidBit(uint32_t bit)
{
   if (bit >= PLATEVENTS_BYTES * 8) {
      Log_Warning("Platform events: bit %u does not exist.\n", bit);
      return false;
   }
   return true;
}

void
PlatEventsRemove(DeviceDesc *desc)
{
   PlatEvents *ev = static_cast<PlatEvents *>(desc->moduleData);
   VMDevices *devices = Main_GetVMDevices();
   // The table entry goes before the memory does, so Events() cannot return a freed record. It is
   // left alone if it points to another record.
   if (devices != nullptr && devices->platformEvents == ev) {
      devices->platformEvents = nullptr;
   }
   // The descriptor lies inside the record, so its cleanup has to come before the free.
   Device_Cleanup(desc);
   free(ev);
}

}  // namespace

bool
PlatEvents_Create(void)
{
   PlatEvents *ev = static_cast<PlatEvents *>(calloc(1, sizeof *ev));
   ev->desc.name = PLATEVENTS_DEVICE_NAME;
   ev->desc.remove = PlatEventsRemove;
   ev->desc.moduleData = ev;
   Device_Register(&ev->desc);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr) {
      devices->platformEvents = ev;
   }
   return true;
}

PlatEvents *
PlatEvents_Get(void)
{
   return Events();
}

void
PlatEvents_SetNotify(PlatEventsNotifyFn callback, void *data)
{
   PlatEvents *ev = Events();
   if (ev != nullptr) {
      ev->notify = callback;
      ev->notifyData = data;
   }
}

void
PlatEvents_Declare(uint32_t bit, uint32_t flags)
{
   PlatEvents *ev = Events();
   if (ev == nullptr || !ValidBit(bit)) {
      return;
   }
   SetBit(ev->present, bit, true);
   // Flags only add marks: declaring a bit again without a flag leaves the earlier mark, and
   // PlatEvents_Withdraw removes it.
   if ((flags & PLATEVENTS_FLAG_CLASS_B) != 0) {
      SetBit(ev->classB, bit, true);
   }
   if ((flags & PLATEVENTS_FLAG_CLASS_A) != 0) {
      SetBit(ev->classA, bit, true);
   }
}

void
PlatEvents_Withdraw(uint32_t bit)
{
   PlatEvents *ev = Events();
   if (ev == nullptr || !ValidBit(bit)) {
      return;
   }
   for (uint8_t *bytes : {ev->present, ev->classA, ev->classB, ev->status, ev->enable, ev->held}) {
      SetBit(bytes, bit, false);
   }
}

void
PlatEvents_Raise(uint32_t bit)
{
   PlatEvents *ev = Events();
   if (ev == nullptr || !ValidBit(bit)) {
      return;
   }
   // Held is set even when status is already set, so a status bit left over from an earlier raise
   // also becomes uncleanable while the new condition lasts.
   SetBit(ev->held, bit, true);
   if (!HasBit(ev->status, bit)) {
      SetBit(ev->status, bit, true);
      Notify(ev);
   }
}

void
PlatEvents_Release(uint32_t bit)
{
   PlatEvents *ev = Events();
   if (ev != nullptr && ValidBit(bit)) {
      SetBit(ev->held, bit, false);
   }
}

uint32_t
PlatEvents_ReadStatus(uint32_t offset)
{
   PlatEvents *ev = Events();
   return ev != nullptr && offset < PLATEVENTS_GUEST_BYTES ? Word(ev->status, offset) : 0;
}

uint32_t
PlatEvents_ReadEnable(uint32_t offset)
{
   PlatEvents *ev = Events();
   return ev != nullptr && offset < PLATEVENTS_GUEST_BYTES ? Word(ev->enable, offset) : 0;
}

void
PlatEvents_WriteEnable(uint32_t offset, uint32_t value, uint32_t size)
{
   PlatEvents *ev = Events();
   if (ev == nullptr || offset >= PLATEVENTS_GUEST_BYTES) {
      return;
   }
   // Only present bits can change; the others keep their old enable value. With present 0x04 and
   // enable 0, writing 0x06 gives 0x04.
   uint32_t mask = Word(ev->present, offset);
   // A full 4-byte write skips the mask, because shifting a 32-bit value by 32 is undefined. Size
   // 1 limits the change to 0xFF.
   if (size < 4) {
      mask &= (1u << (8 * size)) - 1;
   }
   // The level is compared before and after, so enabling a bit with no status behind it causes no
   // callback.
   bool before = Asserted(ev);
   SetWord(ev->enable, offset, (value & mask) | (Word(ev->enable, offset) & ~mask));
   if (Asserted(ev) != before) {
      Notify(ev);
   }
}

void
PlatEvents_WriteStatus(uint32_t offset, uint32_t value)
{
   PlatEvents *ev = Events();
   if (ev == nullptr || offset >= PLATEVENTS_GUEST_BYTES) {
      return;
   }
   uint32_t status = Word(ev->status, offset);
   // With status 0x06 and bit 2 held, writing 0x06 clears only 0x02 and leaves 0x04. The final AND
   // with status keeps a write to bits already clear from notifying.
   uint32_t clear = value & ~Word(ev->held, offset) & status;
   if (clear != 0) {
      SetWord(ev->status, offset, status & ~clear);
      Notify(ev);
   }
}

uint32_t
PlatEvents_ClassBPending(void)
{
   PlatEvents *ev = Events();
   // Covers bits 0-31 and disregards enable, so a marked bit counts even when the guest wants no
   // interrupt for it.
   return ev != nullptr ? Word(ev->status, 0) & Word(ev->classB, 0) : 0;
}

bool
PlatEvents_IsAsserted(void)
{
   PlatEvents *ev = Events();
   return ev != nullptr && Asserted(ev);
}

bool
PlatEvents_AnyStatus(void)
{
   PlatEvents *ev = Events();
   if (ev == nullptr) {
      return false;
   }
   for (int i = 0; i < PLATEVENTS_SAVED_BYTES; i++) {
      if (ev->status[i] != 0) {
         return true;
      }
   }
   return false;
}

bool
PlatEvents_Checkpoint(CheckpointCtx *ctx)
{
   PlatEvents *ev = Events();
   if (ev == nullptr) {
      return false;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   if (!saving) {
      // The whole arrays are cleared, including the ninth byte, which no checkpoint item carries.
      memset(ev->status, 0, sizeof ev->status);
      memset(ev->enable, 0, sizeof ev->enable);
   }
   /* The 16-bit pair of checkpoints written with 16-bit registers. */
   uint16_t status16 = (uint16_t)Word(ev->status, 0);
   uint16_t enable16 = (uint16_t)Word(ev->enable, 0);
   Checkpoint_Item16(ctx, "gpeStatus16", -1, -1, &status16);
   Checkpoint_Item16(ctx, "gpeEnable16", -1, -1, &enable16);
   if (saving) {
      for (int32_t i = 0; i < 2; i++) {
         uint32_t status = Word(ev->status, 4 * i);
         uint32_t enable = Word(ev->enable, 4 * i);
         Checkpoint_Item32(ctx, "gpeStatus", i, -1, &status);
         Checkpoint_Item32(ctx, "gpeEnable", i, -1, &enable);
      }
      return true;
   }
   // The 16-bit values go in first and become the starting values of word 0 below, before its
   // 32-bit item is read.
   ev->status[0] = (uint8_t)status16;
   ev->status[1] = (uint8_t)(status16 >> 8);
   ev->enable[0] = (uint8_t)enable16;
   ev->enable[1] = (uint8_t)(enable16 >> 8);
   SetWord(ev->enable, 0, Word(ev->enable, 0) & Word(ev->present, 0));
   bool notify = false;
   for (int32_t i = 0; i < 2; i++) {
      uint32_t present = Word(ev->present, 4 * i);
      uint32_t status = Word(ev->status, 4 * i);
      uint32_t enable = Word(ev->enable, 4 * i);
      Checkpoint_Item32(ctx, "gpeStatus", i, -1, &status);
      SetWord(ev->status, 4 * i, status);
      // Status bits without a declared device are kept and force a notification, whereas such
      // enable bits are dropped. With present 0x04, a restored 0x06 stays 0x06 as status but
      // becomes 0x04 as enable.
      if ((status & ~present) != 0) {
         Log_Warning("Platform events: restored status %d is 0x%x with the bits 0x%x present.\n",
                     i, status, present);
         notify = true;
      }
      Checkpoint_Item32(ctx, "gpeEnable", i, -1, &enable);
      if ((enable & ~present) != 0) {
         Log_Message("Platform events: restored enable %d 0x%x loses the bits 0x%x.\n", i,
                     enable, enable & ~present);
      }
      SetWord(ev->enable, 4 * i, enable & present);
   }
   // Words 2-7 have no place in the saved 8 bytes. They are looked up only to log non-zero values,
   // and the existence test comes first because this function does not write them itself.
   for (int32_t i = 2; i < 8; i++) {
      uint32_t status = 0, enable = 0;
      if (Checkpoint_ItemExists(ctx, "gpeStatus", i, -1) &&
          Checkpoint_Item32(ctx, "gpeStatus", i, -1, &status) && status != 0) {
         Log_Warning("Platform events: restored status %d is 0x%x with no bits present.\n", i,
                     status);
         notify = true;
      }
      if (Checkpoint_ItemExists(ctx, "gpeEnable", i, -1) &&
          Checkpoint_Item32(ctx, "gpeEnable", i, -1, &enable) && enable != 0) {
         Log_Message("Platform events: restored enable %d 0x%x is not used.\n", i, enable);
      }
   }
   // Runs once, after both words are in place, so the callback sees the complete restored state.
   if (notify) {
      Notify(ev);
   }
   return true;
}
