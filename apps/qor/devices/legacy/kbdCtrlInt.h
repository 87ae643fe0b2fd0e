/*
 * kbdCtrlInt.h --
 *
 *    The keyboard controller's state record, its byte queues and its
 *    host-input ring, shared by the files of this directory (the
 *    controller, the keyboard, the mouse and the absolute pointing
 *    device) and by their tests and benchmarks. Nothing else includes it.
 */
#pragma once

#include <cstdint>

#include "misc/bitset.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "sync/userlock.h"

struct SharedCell;
struct ReplayEvent;
struct AbsPointer;

enum {
   BYTEQUEUE_SIZE = 4096,
   INPUTRING_INITIAL = 1024,
   INPUTRING_LOCK_RANK = 0xFFFE,
   PS2_KEY_BITS = 512,
   PS2_RAM_SIZE = 32,
   PS2_TICK_US = 10000,
   PS2_HINT_NO_DEADLINE = 0x800,
   PS2_EVENT_ENTRY = 32 + 52,
};

/* Status register bits. */
enum {
   PS2_ST_OUTPUT = 0x01,
   PS2_ST_SYSTEM = 0x04,
   PS2_ST_COMMAND = 0x08,
   PS2_ST_UNLOCKED = 0x10,
   PS2_ST_AUX = 0x20,
};

/* Command byte bits. */
enum {
   PS2_CB_KBD_INT = 0x01,
   PS2_CB_AUX_INT = 0x02,
   PS2_CB_KBD_OFF = 0x10,
   PS2_CB_AUX_OFF = 0x20,
   PS2_CB_TRANSLATE = 0x40,
};

/*
 * A byte queue of 4096 bytes. Put of one byte drops it (false) when the
 * queue is full; put of n bytes stores all or none; get of an empty queue
 * stops the process (callers test first).
 */
struct ByteQueue {
   uint32_t head;
   uint32_t tail;
   uint32_t count;
   uint8_t data[BYTEQUEUE_SIZE];
   const char *name;
};
void ByteQueue_Init(ByteQueue *q, const char *name);
void ByteQueue_Clear(ByteQueue *q);
/* Stops the process: a read of the empty queue q. */
[[noreturn]] void ByteQueue_EmptyRead(const ByteQueue *q);

/*
 * The puts and the get run for every byte the guest reads or the host
 * sends, so they are inline; the size is a power of two, so wrapping is a
 * mask.
 */
static_assert((BYTEQUEUE_SIZE & (BYTEQUEUE_SIZE - 1)) == 0, "the queue size is a power of two");

inline bool
ByteQueue_Put(ByteQueue *q, uint8_t byte)
{
   if (q->count >= BYTEQUEUE_SIZE) {
      return false;
   }
   q->data[q->tail] = byte;
   q->tail = (q->tail + 1) & (BYTEQUEUE_SIZE - 1);
   q->count++;
   return true;
}

inline bool
ByteQueue_PutBytes(ByteQueue *q, const uint8_t *bytes, uint32_t n)
{
   if (n > BYTEQUEUE_SIZE - q->count) {
      return false;
   }
   uint32_t tail = q->tail;
   for (uint32_t i = 0; i < n; i++) {
      q->data[tail] = bytes[i];
      tail = (tail + 1) & (BYTEQUEUE_SIZE - 1);
   }
   q->tail = tail;
   q->count += n;
   return true;
}

inline uint8_t
ByteQueue_Get(ByteQueue *q)
{
   if (q->count == 0) {
      ByteQueue_EmptyRead(q);
   }
   uint8_t byte = q->data[q->head];
   q->head = (q->head + 1) & (BYTEQUEUE_SIZE - 1);
   q->count--;
   return byte;
}
bool ByteQueue_Checkpoint(ByteQueue *q, CheckpointCtx *ctx, int32_t queueIndex);

/* An entry of the host-input ring (52 bytes). */
enum { HOSTINPUT_KEY = 0, HOSTINPUT_POINTER = 1, HOSTINPUT_MORE = 0x100 };
struct HostInputEvent {
   uint32_t kind;            // low byte the kind; HOSTINPUT_MORE in the replay log
   union {
      struct {
         uint16_t code;      // byte 4
         uint8_t down;       // byte 6
      } key;
      HostPointerEvent pointer;  // from byte 4
   };
};
static_assert(sizeof(HostInputEvent) == 52, "a host input entry is 52 bytes");

/*
 * The ring of host input taken while the machine records: filled on input
 * threads, emptied on the device thread, under its own mutex. It grows
 * (doubling, order kept) instead of dropping input. The first put into an
 * empty ring posts the ring's replay event.
 */
struct InputRing {
   UserMutex lock;
   uint8_t notEmpty;
   ReplayEvent *event;
   HostInputEvent *buffer;
   uint32_t readIndex;
   uint32_t writeIndex;
   uint32_t capacity;
};
bool PS2Ctrl_InitInputRing(InputRing *ring, ReplayEvent *event);
void InputRing_Put(InputRing *ring, const HostInputEvent *entry);
/* Entries held before the call (0: none); when non-zero the oldest is copied out. */
uint32_t InputRing_Get(InputRing *ring, HostInputEvent *out);
void InputRing_Free(InputRing *ring);

struct PS2CtrlState {
   DeviceDesc desc;
   UserRecMutex *lock;
   SharedCell *status;
   uint8_t outputByte;
   uint8_t ctrlDataPending;
   uint8_t ctrlPendingCommand;
   uint8_t kbdParamPending;
   uint8_t kbdPendingCommand;
   uint8_t auxWritePending;
   uint8_t auxParamPending;
   uint8_t auxCmd[3];            // oldest, previous, last
   uint8_t auxPrevRefused;
   uint8_t auxLastRefused;
   uint8_t passwordLoaded;
   uint8_t ram[PS2_RAM_SIZE];
   ByteQueue ctrlQueue;

   uint8_t kbdEnabled;
   IrqState kbdLine;
   uint8_t leds;
   BitSet *keyState;
   uint8_t numLock;
   ByteQueue kbdQueue;
   uint8_t kbdDeadlineActive;
   uint64_t kbdDeadline;
   uint32_t kbdPacingDelay;
   uint8_t typematicByte;
   uint32_t minTypematicDelay;
   uint8_t hostTypematic;
   uint32_t typematicDelay;
   uint32_t typematicRate;
   uint32_t guestChanges;

   /* The mouse. */
   uint8_t reporting;
   uint8_t wheelMode;
   uint8_t scaling;
   uint8_t resolution;
   uint8_t rates[3];             // oldest, previous, current
   uint32_t reportInterval;      // units of 1024 microseconds
   uint32_t windowStart;
   uint32_t windowEnd;
   uint8_t lastButtons;
   uint8_t motionPending;
   uint32_t pending[5];          // two position words, dx, dy, dz
   uint8_t pendingButtons;
   uint8_t sendImmediately;
   double motionScale;
   uint8_t wheelDetectionOff;
   ByteQueue mouseQueue;
   uint8_t mouseDeadlineActive;
   uint64_t mouseDeadline;
   uint32_t mousePacingDelay;

   uint8_t keyActivityHooks;
   AbsPointer *absPointer;
   uint8_t tickArmed;
   ReplayEvent *tickEvent;
   ReplayEvent *deadlineEvent;
   uint16_t replayStream;
   InputRing inputRing;
   uint8_t tickEventPosted;
   uint8_t inputBlocked;
};

/* The controller, NULL when it does not exist. */
PS2CtrlState *PS2Ctrl_Get(void);

uint32_t PS2Ctrl_Status(const PS2CtrlState *s);
void PS2Ctrl_SetStatus(PS2CtrlState *s, uint32_t status);
bool PS2Ctrl_UpdateOutput(PS2CtrlState *s, bool checkDeadlines);
void PS2Ctrl_ArmTick(PS2CtrlState *s);
void PS2Ctrl_FlushMouse(PS2CtrlState *s);
/* Whether the VM main record says there is no guest activity (state 2). */
bool PS2Ctrl_NoGuestActivity(void);

/* The keyboard (ps2Kbd.cpp). */
void PS2Kbd_Reset(PS2CtrlState *s);
void PS2Kbd_Write(PS2CtrlState *s, uint8_t v);
void PS2Kbd_KeyEvent(uint16_t code, bool down);
uint32_t PS2Kbd_EmitKey(uint8_t *buffer, uint32_t position, uint16_t code, bool down,
                        PS2CtrlState *s);
void PS2Kbd_SetTypematic(uint8_t t, PS2CtrlState *s);
/* The set 2 code of a key code (0x100: 0xE0 first; 0: none). */
uint16_t PS2Kbd_Set2Code(uint16_t code);
/* The repeat interval in microseconds of a typematic rate code (0-31). */
uint32_t PS2Kbd_TypematicRate(uint8_t code);

/* The mouse (ps2Mouse.cpp). */
void PS2Mouse_Reset(PS2CtrlState *s);
void PS2Mouse_Write(PS2CtrlState *s, uint8_t v);
void PS2Mouse_SetRateResolution(uint8_t r, uint8_t rate, PS2CtrlState *s);
void PS2Mouse_SendPacket(uint8_t buttons, int32_t dx, uint32_t now, int32_t dy, int32_t dz,
                         PS2CtrlState *s);
void PS2Mouse_HostEvent(PS2CtrlState *s, const HostPointerEvent *event);
void PS2Mouse_PointerEvent(const HostPointerEvent *event);
/* The tick's step: sends pending motion once the report window has passed. */
void PS2Mouse_TickFlush(PS2CtrlState *s);
/* The report window's clock: the host timer in units of 1024 microseconds. */
uint32_t PS2Mouse_Now(void);
/* Tests: the report window's source of microseconds (NULL: Hostinfo_SystemTimerUs). */
typedef uint64_t (*PS2MouseClockFn)(void);
void PS2Mouse_SetClock(PS2MouseClockFn clock);
