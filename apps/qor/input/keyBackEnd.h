/*
 * keyBackEnd.h --
 *
 *    The two polled input back ends: the keyboard back end and the pointer
 *    back end, each a table of operations of the window layer that the VM
 *    process starts when it takes the input, drains from its poll loop
 *    and releases when it lets go. Key events go to the host key path
 *    (HostKey_Deliver), pointer events to the back end's own pointer
 *    device (HidInput_PointerReport, flags 1).
 *
 *    The window layer's back ends on this host (InputCapture_*): start
 *    capture takes the capture of the VM window; events a host program or
 *    a test injects while it is captured are queued and drained here, and
 *    so are keys while the VM window has the keyboard focus (the focus
 *    slot told true) without a capture: the drain examines those (input
 *    setting 4: a key over view 0 may take the input) and delivers them
 *    only once the back end is active. Other events injected without a
 *    capture are dropped. The confinement is stored and reported. The
 *    keyboard back end's parameter (slot 5) is input setting 4: while it
 *    is 0 the keys typed with the focus but without a capture are dropped
 *    at once, as the drain would not deliver them; it is 1 until told.
 *
 *    All of it runs on the main thread under the process-wide lock.
 */
#pragma once

#include <cstdint>

#include "qor/input/hidInput.h"

/* Slots as the window layer fills them; release and slot 7 may be NULL. */
struct KeyBackEndOps {
   void (*destroy)(void);
   bool (*init)(void);
   void (*stop)(void);
   bool (*startCapture)(void);
   void (*release)(void);
   void (*setParameter)(int32_t value);
   bool (*nextKey)(KeyStroke *out);
   void (*focus)(bool focused);
};
/*
 * Filled by the window layer's capture (keyBackEnd.cpp,
 * InputCapture_PointerOps); InputBackEnds_SetTables, which nothing calls, would
 * put another in.
 */
struct PointerBackEndOps {
   void (*destroy)(void);
   bool (*init)(void);
   void (*stop)(void);
   bool (*startCapture)(void);
   void (*release)(void);
   bool (*nextPointer)(PointerState *out);
   void (*confine)(int32_t x, int32_t y, int32_t width, int32_t height, bool confine);
   void (*unused)(void);
};

/* Where the back ends' operation tables come from (NULL: the window layer's). */
void InputBackEnds_SetTables(const KeyBackEndOps *keys, const PointerBackEndOps *pointer);
const PointerBackEndOps *InputBackEnds_PointerTable(void);

/* Creates both back ends and registers their drain on the poll loop (every 10 ms). */
bool InputBackEnds_Create(void);
void InputBackEnds_Destroy(void);

bool KeyBackEnd_Create(void);
bool KeyBackEnd_Start(void);
void KeyBackEnd_Release(void);
void KeyBackEnd_Drain(void);
/* Tells the table's parameter (slot 5); a table created later is told the last value too. */
void KeyBackEnd_SetParameter(int32_t value);
void KeyBackEnd_SetFocus(bool focused);
void KeyBackEnd_Destroy(void);
bool KeyBackEnd_IsActive(void);

bool PointerBackEnd_Create(void);
bool PointerBackEnd_Start(void);
void PointerBackEnd_Restart(void);
void PointerBackEnd_Release(void);
void PointerBackEnd_SetRect(int32_t x, int32_t y, int32_t width, int32_t height);
void PointerBackEnd_SetFullView(bool fullView);
void PointerBackEnd_Drain(void);
void PointerBackEnd_Destroy(void);
bool PointerBackEnd_IsActive(void);
HidInputDevice *PointerBackEnd_Device(void);

/* The window layer's capture of the VM window on this host. */
const KeyBackEndOps *InputCapture_KeyOps(void);
const PointerBackEndOps *InputCapture_PointerOps(void);
bool InputCapture_IsCaptured(void);
/*
 * False (dropped) while the window is not captured (for keys: nor has the
 * focus) or the queue holds 1024 events.
 */
bool InputCapture_InjectKey(uint16_t scanCode, bool pressed);
bool InputCapture_InjectPointer(const PointerState *state);
/* The last confinement applied: x, y, width, height and the confine flag. */
void InputCapture_GetConfinement(int32_t out[4], bool *confine);
/* Tests: a hook that runs inside each pointer event taken (NULL: none). */
void InputCapture_SetPointerHook(void (*hook)(void));
