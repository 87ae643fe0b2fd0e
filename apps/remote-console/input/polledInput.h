/*
 * polledInput.h --
 *
 *    The polled input layer and the console's input dispatcher: the
 *    layer creates the grab's back end (mouseHook.h), drives it (grab,
 *    release, next event, confinement), and delivers every pointer event,
 *    from the back end or from the console's window, to the input path the
 *    dispatcher holds (the router that Input_Register installs). A pointer
 *    event taken while the display is in absolute pointer mode (the
 *    setting "remoteConsole.input.absolutePointer", default TRUE) has its
 *    absolute byte set. The back end's queue is drained on each round of
 *    the main loop; its event wakes the loop.
 *
 *    The layer's operation table also holds the entries that this program
 *    does not support (assertions, constants).
 *
 *    Main thread only.
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"
#include "remote-console/rfb/rfbClientSession.h"

struct MouseHookBackEnd;

/* The console's input dispatcher: the path's change callback and its pointer router. */
void InputDispatcher_Register(void (*onGrabChange)(bool grabbed),
                              void (*route)(const PointerEvent *event));
void InputDispatcher_Unregister(void);

/* The display's pointer mode. */
bool Display_AbsolutePointer(void);

/* Creates the back end and registers its wake-up with the main loop; false when it cannot. */
bool PolledInput_Init(void);
/* Releases a grab, then destroys the back end. */
void PolledInput_Exit(void);
MouseHookBackEnd *PolledInput_BackEnd(void);

/* The grab state from Input_SetGrab: starts (confined to the window's client area) or stops. */
bool PolledInput_SetGrab(bool grab, PlatHwnd window);
bool PolledInput_Grabbed(void);
/* Hands every queued back-end event to the input path. */
void PolledInput_Drain(void);
/* A pointer event of the console's window (not while grabbed: the back end has them then). */
void PolledInput_WindowPointer(const PointerEvent *event);

/*
 * The operation table's entries this program does not support.
 *
 * Filled by this module (polledInput.cpp) and handed out by PolledInput_Ops.
 */
struct PolledInputState;
struct PolledInputOps {
   void (*unsupported1)(void);
   void (*unsupported2)(void);
   void (*unsupported3)(void);
   void *(*guestMemoryMap)(uint64_t address, uint32_t length);
   void (*guestMemoryUnmap)(void *mapping);
   uint32_t (*answerZero)(void);
   uint32_t (*answer204)(void);
   PolledInputState *(*state)(void);
   void (*expectNull)(const void *argument);
};
const PolledInputOps *PolledInput_Ops(void);

/* What the Direct3D 9 transfers call; this program maps no guest memory (fatal). */
void *GuestMemory_Map(uint64_t address, uint32_t length);
void GuestMemory_Unmap(void *mapping);
