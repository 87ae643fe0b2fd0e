/*
 * mouseHook.h --
 *
 *    The pointer back end of the grab: a low-level mouse hook on a thread
 *    of its own ("rcMouseHook", time-critical) that confines the host
 *    cursor to the console's area and turns the hook's messages into
 *    relative pointer events, queued (16 entries) for the main thread.
 *
 *    States:
 *       not created --MouseHookBackEnd_Create--> created
 *       created --grab (op 3)--> active: hook thread running, acceleration
 *                                off unless the display is absolute
 *       active --release (op 4) / stop (op 2)--> created: thread stopped,
 *                                settings restored where they were saved
 *       created --destroy (op 0)--> not created
 *    Events are queued only while active. The hook procedure runs on the
 *    hook thread, every other operation on the main thread; all take the
 *    back end's lock, which the stop leaves while it waits for the thread.
 *    Creating a second back end is fatal.
 */
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/platInput.h"
#include "remote-console/rfb/rfbClientSession.h"

struct MouseHookBackEnd;

/*
 * The operations table: 0 destroy, 1 initialise (the polled input layer's), 2 stop, 3 grab,
 * 4 release, 5 next event, 6 set confinement.
 *
 * Filled by MouseHookBackEnd_Create (mouseHook.cpp).
 */
struct MouseHookOps {
   void (*destroy)(MouseHookBackEnd *b);
   bool (*initialise)(MouseHookBackEnd *b);
   void (*stop)(MouseHookBackEnd *b);
   bool (*grab)(MouseHookBackEnd *b);
   void (*release)(MouseHookBackEnd *b);
   bool (*nextEvent)(MouseHookBackEnd *b, PointerEvent *out);
   void (*setConfinement)(MouseHookBackEnd *b, int32_t x, int32_t y, int32_t width,
                          int32_t height, bool free);
};

struct MouseHookEvent {
   int32_t x;          /* relative to the clip origin */
   int32_t y;
   int32_t dx;
   int32_t dy;
   int16_t wheel;
   uint16_t buttons;   /* bit 0 left, 1 middle, 2 right, 3 first extra, 4 second extra */
};

enum : uint32_t { MOUSEHOOK_QUEUE_SIZE = 16 };

struct MouseHookBackEnd {
   MouseHookOps ops;
   PlatInputHookHandle hook;
   uint8_t active;
   int32_t hookThread;             /* thread library id; -1 none */
   std::mutex *lock;               /* guards everything below and active */
   MouseHookEvent queue[MOUSEHOOK_QUEUE_SIZE];
   uint32_t readIndex, writeIndex, count;
   uint16_t deliveredButtons;
   uint16_t currentButtons;
   int32_t lastX, lastY;
   int32_t confineLeft, confineTop, confineRight, confineBottom;   /* inclusive */
   uint8_t confineAlways;
   uint8_t buttonsSwapped;
   uint8_t savedAcceleration;
   int32_t acceleration[3];
   uint8_t savedSpeed;
   int32_t speed;
   int32_t screenLeft, screenTop, screenRight, screenBottom;      /* right, bottom exclusive */
   PlatHwnd window;                /* the console's window: its coordinates are the events' */
   bool absolute;                  /* the display's pointer mode when grabbed */
   uintptr_t timer;
   PlatHandle queued;              /* set whenever an event is queued: it wakes the main loop */
};

/* The one back end of the process (fatal when one exists), hook thread -1. */
MouseHookBackEnd *MouseHookBackEnd_Create(void);
/* The process's back end, or NULL. */
MouseHookBackEnd *MouseHook_Get(void);
/* The hook procedure (installed on the hook thread). */
intptr_t MouseHook_Proc(int code, uintptr_t message, const PlatMouseHookInfo *info);

/* The process-wide coordinate scale of the display layer, and the free-pointer byte. */
void MouseHook_SetScale(bool on, double fx, double fy);
void MouseHook_SetFreePointer(bool on);
/* The queue's process-wide overflow count. */
uint32_t MouseHook_OverflowCount(void);
