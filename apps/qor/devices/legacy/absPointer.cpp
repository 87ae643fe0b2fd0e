/*
 * absPointer.cpp --
 *
 *    The absolute pointing device and its two entry paths: the keyboard
 *    controller's instance (32-bit accesses of ports 0x60 and 0x64, in
 *    kbdCtrl.cpp) and the guest channel's instance, commands 39 to 41
 *    (contract in absPointer.h).
 */
#include "qor/devices/legacy/absPointer.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "user/util.h"

namespace {

/* The guest channel's instance. */
struct AbsPointerChanState {
   DeviceDesc desc;
   AbsPointer *object;
};

AbsPointerChanState *chanState = nullptr;
int32_t hostScreenSize = -1;
uint32_t chanWarnings = 0;

// Maps 0..extent-1 onto 0..0xFFFF so that the last pixel gives exactly 0xFFFF: with extent 1920,
// position 1919 gives 65535 and 960 gives 960 * 65535 / 1919 = 32784. Positions outside the screen
// are first clamped to its edges.
uint32_t
Scale(int32_t pos, uint32_t extent)
{
   if (pos < 0) {
      pos = 0;
   }
   // An unknown screen arrives as extent 0, and extent 1 would divide by zero below. In both cases
   // the position is passed on unscaled, cut off at 0xFFFF.
   if (extent <= 1) {
      return (uint32_t)pos > 0xFFFFu ? 0xFFFFu : (uint32_t)pos;
   }
   uint32_t p = (uint32_t)pos >= extent ? extent - 1 : (uint32_t)pos;
   return (uint32_t)((uint64_t)p * 0xFFFF / (extent - 1));
}

// Takes the oldest word from the ring. The valid words start at head and wrap at the end of the
// array, so taking index 1023 moves head to 0. An empty queue gives 0, which looks the same as a
// queued 0 unless the count is read first.
uint32_t
TakeWord(AbsPointer *p)
{
   if (p->count == 0) {
      return 0;
   }
   uint32_t w = p->words[p->head];
   p->head = (p->head + 1) % ABSPOINTER_QUEUE_WORDS;
   p->count--;
   return w;
}

int
ChanCheckpoint(CheckpointCtx *ctx, void *)
{
   if (chanState == nullptr) {
      return CHECKPOINT_FAILED;
   }
   return AbsPointer_Checkpoint(ctx, chanState->object) ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

}  // namespace

AbsPointer *
AbsPointer_Create(PS2CtrlState *owner)
{
   AbsPointer *p = static_cast<AbsPointer *>(calloc(1, sizeof(AbsPointer)));
   if (p != nullptr) {
      p->owner = owner;
   }
   return p;
}

bool
AbsPointer_DataAccess(AbsPointer *p, uint16_t, uint32_t, uint32_t direction, uint32_t *value)
{
   // False means the access was not taken, and *value is then left as it was. While the device is
   // on, a write is accepted without effect.
   if (p == nullptr || !p->on) {
      return false;
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      *value = TakeWord(p);
   }
   return true;
}

bool
AbsPointer_CommandAccess(AbsPointer *p, uint16_t, uint32_t, uint32_t direction,
                         uint32_t *value)
{
   if (p == nullptr) {
      return false;
   }
   // The count is answered only while the device is on, but the command write below must also work
   // while it is off, since that is how it gets switched on.
   if ((direction & IOPORT_DIR_READ) != 0) {
      if (!p->on) {
         return false;
      }
      *value = p->count;
      return true;
   }
   if (*value == ABSPOINTER_CMD_ON) {
      p->on = 1;
      return true;
   }
   if (*value == ABSPOINTER_CMD_OFF) {
      p->on = 0;
      return true;
   }
   return false;
}

bool
AbsPointer_HostEvent(AbsPointer *p, const HostPointerEvent *event)
{
   if (p == nullptr || !p->on) {
      return false;
   }
   // An event goes in as four words or not at all, so a reader that takes four at a time stays
   // aligned. With 1,020 words held it still fits, with 1,021 it does not.
   if (p->count + 4 > ABSPOINTER_QUEUE_WORDS) {
      return true;   // the whole event is dropped
   }
   int32_t size = HostScreen_GetSize();
   uint32_t width = size > 0 ? (uint32_t)size >> 16 : 0;
   uint32_t height = size > 0 ? (uint32_t)size & 0xFFFF : 0;
   // Left and middle together give 1 | 4 = 5. A negative wheel step is queued as its two's
   // complement, so -1 becomes 0xFFFFFFFF.
   uint32_t words[4] = {
      (event->left ? 1u : 0) | (event->right ? 2u : 0) | (event->middle ? 4u : 0),
      Scale(event->x, width), Scale(event->y, height), (uint32_t)event->dz};
   for (uint32_t w : words) {
      p->words[(p->head + p->count) % ABSPOINTER_QUEUE_WORDS] = w;
      p->count++;
   }
   return true;
}

bool
AbsPointer_WantsInterrupt(const AbsPointer *p)
{
   return p != nullptr && p->on && p->count != 0;
}

void
AbsPointer_NoteRelativeUse(AbsPointer *p)
{
   if (p != nullptr) {
      p->on = 0;
   }
}

bool
AbsPointer_IsActive(const AbsPointer *p)
{
   return p != nullptr && p->on;
}

bool
AbsPointer_Checkpoint(CheckpointCtx *ctx, AbsPointer *p)
{
   Checkpoint_Item8(ctx, "absOn", -1, -1, &p->on);
   uint32_t count = p->count;
   bool saving = Checkpoint_IsSaving(ctx);
   // A count that cannot be saved fails the checkpoint. On restore a missing count is accepted,
   // and the queue stays as it is.
   if (!Checkpoint_Item32(ctx, "absCount", -1, -1, &count)) {
      return saving ? false : true;
   }
   if (saving) {
      // The words are saved oldest first and numbered from 0 wherever head stands, which lets the
      // restore start the ring at index 0.
      for (uint32_t i = 0; i < p->count; i++) {
         uint32_t w = p->words[(p->head + i) % ABSPOINTER_QUEUE_WORDS];
         Checkpoint_Item32(ctx, "absWord", (int32_t)i, -1, &w);
      }
      return true;
   }
   p->head = 0;
   // The restored count is capped at the array's size, because it bounds the loop below and later
   // ring accesses.
   p->count = count > (uint32_t)ABSPOINTER_QUEUE_WORDS ? (uint32_t)ABSPOINTER_QUEUE_WORDS : count;
   for (uint32_t i = 0; i < p->count; i++) {
      Checkpoint_Item32(ctx, "absWord", (int32_t)i, -1, &p->words[i]);
   }
   return true;
}

int
AbsPointer_InUse(void)
{
   PS2CtrlState *s = PS2Ctrl_Get();
   return s != nullptr && AbsPointer_IsActive(s->absPointer) ? 1 : 0;
}

int32_t
HostScreen_GetSize(void)
{
   return hostScreenSize;
}

void
HostScreen_SetSize(uint32_t width, uint32_t height)
{
   // The width is cut to 15 bits so that the packed value stays positive and cannot look like the
   // unknown mark: 1920 by 1080 gives 0x07800438.
   hostScreenSize = width == 0 || height == 0 ? -1
                                              : (int32_t)((width & 0x7FFF) << 16 | (height & 0xFFFF));
}

/* ---- the guest channel's instance ---- */

uint32_t
AbsPointerChan_Data(void *context)
{
   AbsPointer *p = static_cast<AbsPointer *>(context);
   // EBX asks for the number of words. It has to be read first, because the loop below overwrites
   // it.
   uint32_t n = GuestReg_Get(GUESTREG_EBX);
   uint32_t first = 0;
   AbsPointer_DataAccess(p, 0, 4, IOPORT_DIR_READ, &first);
   GuestReg_Set(GUESTREG_EAX, first);
   if (n == 4) {
      static const int regs[3] = {GUESTREG_EBX, GUESTREG_ECX, GUESTREG_EDX};
      for (int r : regs) {
         // v starts as the register's own value, so with the device off these three registers are
         // written back unchanged, while EAX gets 0.
         uint32_t v = GuestReg_Get(r);
         AbsPointer_DataAccess(p, 0, 4, IOPORT_DIR_READ, &v);
         GuestReg_Set(r, v);
      }
   }
   return first;
}

uint32_t
AbsPointerChan_Status(void *context)
{
   uint32_t value = 0;
   AbsPointer_CommandAccess(static_cast<AbsPointer *>(context), 0, 4, IOPORT_DIR_READ, &value);
   return value;
}

uint32_t
AbsPointerChan_Command(void *context)
{
   uint32_t value = GuestReg_Get(GUESTREG_EBX);
   bool handled = AbsPointer_CommandAccess(static_cast<AbsPointer *>(context), 0, 4,
                                           IOPORT_DIR_WRITE, &value);
   GuestReg_Set(GUESTREG_EBX, value);
   return handled ? 1 : 0;
}

void
AbsPointerChan_HostEvent(const HostPointerEvent *event)
{
   if (chanState == nullptr || PS2Ctrl_NoGuestActivity()) {
      // The counter rises with each such event and Util_IsRoundDecimal picks the counts to log,
      // which keeps a stream of pointer events from filling the log.
      if (Util_IsRoundDecimal(chanWarnings++)) {
         Log_Warning("Absolute pointer: a host event without the guest channel's device.\n");
      }
      return;
   }
   if (Main_GetRunPhase() == 3) {
      return;
   }
   AbsPointer_HostEvent(chanState->object, event);
}

void
AbsPointerChan_NoteRelativeUse(void)
{
   if (chanState != nullptr) {
      AbsPointer_NoteRelativeUse(chanState->object);
   }
}

bool
AbsPointerChan_IsActive(void)
{
   return chanState != nullptr && AbsPointer_IsActive(chanState->object);
}

void
AbsPointerChan_Teardown(DeviceDesc *desc)
{
   AbsPointerChanState *st = static_cast<AbsPointerChanState *>(desc->moduleData);
   if (st == nullptr) {
      return;
   }
   // The commands hold st->object as their context, so they are unregistered before it is freed.
   // The loop relies on the three codes being consecutive.
   for (int cmd = ABSPOINTER_GUEST_DATA; cmd <= ABSPOINTER_GUEST_COMMAND; cmd++) {
      GuestChan_UnregisterCmd(cmd);
   }
   free(st->object);
   if (chanState == st) {
      chanState = nullptr;
   }
   if (Main_GetVMDevices() != nullptr && Main_GetVMDevices()->absPointerChan == st) {
      Main_GetVMDevices()->absPointerChan = nullptr;
   }
   // desc lies inside st, so st can be freed only after this call.
   Device_Cleanup(desc);
   free(st);
}

bool
AbsPointerChan_Create(void)
{
   AbsPointerChanState *st = static_cast<AbsPointerChanState *>(calloc(1, sizeof *st));
   if (st == nullptr) {
      Log_Warning("Absolute pointer: no memory for the guest channel's device.\n");
      return false;
   }
   st->object = AbsPointer_Create(nullptr);
   if (st->object == nullptr) {
      free(st);
      return false;
   }
   UserRecMutex *lock = Main_GetPollLock();
   st->desc.name = "absPointerChan";
   st->desc.lock = lock;
   st->desc.remove = AbsPointerChan_Teardown;
   st->desc.checkpoint.checkpoint = ChanCheckpoint;
   st->desc.moduleData = st;
   Device_Register(&st->desc);
   chanState = st;
   if (Main_GetVMDevices() != nullptr) {
      Main_GetVMDevices()->absPointerChan = st;
   }
   GuestChan_RegisterCmd(ABSPOINTER_GUEST_DATA, "absPointerDataDisable", AbsPointerChan_Data,
                         st->object, lock, GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterCmd(ABSPOINTER_GUEST_STATUS, "absPointerStatusDisable",
                         AbsPointerChan_Status, st->object, lock, GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterCmd(ABSPOINTER_GUEST_COMMAND, "absPointerCommandDisable",
                         AbsPointerChan_Command, st->object, lock, GUESTCHAN_FLAG_MASK);
   return true;
}
