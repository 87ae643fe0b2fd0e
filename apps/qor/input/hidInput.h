/*
 * hidInput.h --
 *
 *    The virtual input devices: every key stroke and pointer report that
 *    enters the VM process becomes a short series of HID events queued on
 *    a device; the end of a report commits the queue, which the listeners
 *    (in registration order) and then the handler of the device's class
 *    get. The queue stays as it is until the device posts again, so that
 *    the next report can tell a held key or button from a new press.
 *
 *    Queue nodes come from one event pool that grows by chunks of 32; an
 *    event that cannot get a node is dropped.
 *
 *    Locking: HidInput_SendPointer and HidInput_SendKey take the
 *    process-wide lock themselves; every other entry point is called with
 *    it held (device code, poll and VMDB callbacks).
 *
 *    Life cycle: HidInput_Init (start-up, before any device posts) ...
 *    HidInput_Exit; the shared pointer and keyboard devices of the two
 *    Send functions are made on first use and live until HidInput_Exit.
 *    HidInput_Init also hands the automation server the two Send
 *    functions its key and pointer requests go through
 *    (RuxServer_SetInputOps).
 */
#pragma once

#include <cstdint>

struct PoolList;

enum : uint32_t {
   HID_EVENT_END = 1,        // end of report
   HID_EVENT_PRESSED = 2,    // first report with the key or button down
   HID_EVENT_HELD = 3,       // still down since an earlier report
   HID_EVENT_REPEAT = 4,     // pressed again while down
   HID_EVENT_RELATIVE = 5,
   HID_EVENT_ABSOLUTE = 6,
   HID_EVENT_WHEEL = 7,
};

enum : uint32_t {
   HID_CLASS_KEYBOARD = 0,
   HID_CLASS_POINTER = 1,
};

/* Event flags as the callers set them (passed through). */
enum : uint32_t {
   HID_FLAG_UI = 0x1,
   HID_FLAG_AUTOMATION = 0x8,
   HID_FLAG_REMOTE = 0x10,
   HID_FLAG_DESKTOP = 0x100,
   HID_FLAG_GUEST_CURSOR = 0x400,
};

/* Usages: the page in the low 16 bits, the id in the high 16 bits. */
enum : uint32_t {
   HID_USAGE_BUTTON_1 = 0x10009,   // left
   HID_USAGE_BUTTON_2 = 0x20009,   // right
   HID_USAGE_BUTTON_3 = 0x30009,   // middle
   HID_USAGE_BUTTON_4 = 0x40009,
   HID_USAGE_BUTTON_5 = 0x50009,
   HID_USAGE_X = 0x300001,
   HID_USAGE_Y = 0x310001,
   HID_USAGE_WHEEL = 0x380001,
   HID_USAGE_RIGHT_ALT = 0xE60007,
};

struct HidEvent {
   uint32_t kind;
   uint32_t deviceClass;     // of the device whose report a kind-1 event ends
   uint32_t flags;
   int32_t screenId;         // -1: not tied to one guest screen
   uint32_t usage;
   int32_t value;
};

struct HidInputDevice {
   uint32_t deviceClass;
   PoolList *queue;          // of HidEvent
};

/* A host pointer report. */
struct PointerState {
   int32_t x;
   int32_t y;
   int32_t dx;
   int32_t dy;
   int32_t wheel;            // only its sign is used
   int32_t left;
   int32_t middle;
   int32_t right;
   int32_t reserved;
   int32_t button4;
   int32_t button5;
   uint8_t normalized;       // x and y are 0..0xFFFF across the guest desktop
   uint8_t absolute;         // x and y are positions, not movements
};

/* Scan code bits of a key stroke. */
enum : uint16_t {
   KEYSTROKE_EXTENDED = 0x100,   // the key has the 0xE0 prefix
   KEYSTROKE_ALTGR = 0x200,      // the host typed the key with AltGr
};

struct KeyStroke {
   uint16_t scanCode;
   uint8_t pressed;
};

/* A handler of committed reports; a listener gets the device as well. */
typedef void (*HidClassHandlerFn)(PoolList *events, void *data);
typedef void (*HidListenerFn)(void *data, const HidInputDevice *device, PoolList *events);

void HidEvent_Init(HidEvent *event);

bool HidInput_Init(void);
void HidInput_Exit(void);
bool HidInput_IsUp(void);

/* A device of a class, its queue holding one uncommitted end-of-report; NULL without memory. */
HidInputDevice *HidInput_CreateDevice(uint32_t deviceClass);
void HidInput_DestroyDevice(HidInputDevice *device);
/* Queues a copy (a new report begins after an end of report); an end of report commits. */
void HidInput_PostEvent(HidInputDevice *device, const HidEvent *event);
/* The listeners, then the class handler, with the device's queue; true when delivered. */
bool HidInput_Commit(HidInputDevice *device);
bool HidInput_PointerReport(HidInputDevice *device, const PointerState *state, uint32_t flags);
void HidInput_KeyReport(HidInputDevice *device, const KeyStroke *stroke, uint32_t flags);
/* Ages the queue once its report was consumed. */
void HidInput_EndFrame(HidInputDevice *device);

/* Through the shared devices, under the process-wide lock. */
bool HidInput_SendPointer(const PointerState *state, uint32_t flags);
void HidInput_SendKey(const KeyStroke *stroke, uint32_t flags);

/* The class handler table. */
void HidInput_InitClass(uint32_t deviceClass);
void HidInput_ExitClass(uint32_t deviceClass);
/* False when the class has no slot. */
bool HidInput_SetClassHandler(uint32_t deviceClass, HidClassHandlerFn fn, void *data);
void HidInput_ClearClassHandler(uint32_t deviceClass);

bool HidInput_AddListener(HidListenerFn fn, void *data);
/* False when (fn, data) was not registered. */
bool HidInput_RemoveListener(HidListenerFn fn, void *data);

/* The offset that positions without HID_FLAG_DESKTOP are moved by (view 0's placement). */
void HidInput_SetView0Offset(int32_t x, int32_t y);
void HidInput_GetView0Offset(int32_t *x, int32_t *y);
