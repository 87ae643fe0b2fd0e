/*
 * inputRoute.h --
 *
 *    The console's outgoing input: each key, pointer, position, pointer
 *    leave and clipboard event goes to the sender of the current session
 *    mode (1 message channel, 2 RFB client, 3 display plug-in), and the
 *    grab switch that captures the pointer for the remote screen or
 *    releases it.
 *
 *    Mode 1's senders are the message channel session's, mode 2's the RFB
 *    client session's; mode 3 installs the plug-in's when its session
 *    starts (InputRoute_SetSenders, which replaces a mode's senders, tests
 *    included). An event for a mode without senders goes nowhere. Before a
 *    pointer event is routed, a set absolute-mode byte makes dx and dy 1;
 *    clipboard text is cut to 65436 bytes. Every delivery is framed by the
 *    activity handler, 1 before and 0 after: the channel's shared handler
 *    unless another is installed.
 *
 *    Main thread only.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platWindow.h"
#include "remote-console/rfb/rfbClientSession.h"

enum : uint32_t { INPUT_CLIPBOARD_MAX = 65436 };

/* One 16-byte record of the completion-style entries. */
struct InputRecord {
   uint8_t bytes[16];
};

typedef void (*InputCompletionFn)(void *ctx, uint32_t result, uint32_t reserved);

struct InputSenders {
   void (*key)(uint16_t code, bool down);
   void (*pointer)(const PointerEvent *event);
   void (*position)(int32_t x, int32_t y);
   void (*left)(void);                                     /* NULL: nothing */
   void (*clipboard)(const char *text, size_t length);
   bool (*records)(const InputRecord *records, uint32_t count);   /* mode 3: handled */
};

/* Installs the senders of mode 1, 2 or 3 (NULL: the mode's own again, none for mode 3). */
void InputRoute_SetSenders(int mode, const InputSenders *senders);
/* The activity handler (called with 1, then 0, around each delivery); NULL: the channel's. */
void InputRoute_SetActivityHandler(void (*handler)(int active));

void InputRoute_Key(uint16_t code, bool down);
void InputRoute_Pointer(const PointerEvent *event);
void InputRoute_PositionSet(int32_t x, int32_t y);
void InputRoute_PointerLeft(void);
void InputRoute_Clipboard(const char *text, size_t length);
/* The completion entries: done(ctx, result, 0), result 1 when mode 3's plug-in took the records. */
void InputRoute_SendRecords(const InputRecord *records, uint32_t count, InputCompletionFn done,
                            void *ctx);
void InputRoute_SendRecord(uint32_t first, uint32_t second, InputCompletionFn done, void *ctx);

/* The module's initialiser and clean-up: the counters, and the input dispatcher's entries. */
bool Input_Register(void);
void Input_Unregister(void);

/*
 * Takes the pointer for the remote screen (grab) or gives it back: the
 * window layer's capture on target, then the polled input layer's back
 * end. A release always succeeds; a grab whose back end cannot start is
 * undone and answers false.
 */
bool Input_SetGrab(bool grab, PlatHwnd target);
bool Input_IsGrabbed(void);
/* The exit's step: an active grab is released (its settings restored, its thread ended). */
void Input_ReleaseAtExit(void);
