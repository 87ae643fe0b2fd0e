/*
 * hostKey.h --
 *
 *    The host key path: host key strokes, through the keyboard filter, to
 *    the host keyboard device (HidInput_KeyReport), with key repeat and
 *    a delayed release of the GUI keys.
 *
 *    Key repeat: the last key pressed is held for repeat (phase 0, the
 *    initial delay); HostKey_RepeatTick reports it pressed again once the
 *    initial delay and then each interval has passed (phase 1); its
 *    release, or HostKey_ReleaseAll, ends the repeat.
 *
 *    GUI release delay: with input setting 10 not 0, the release of Left
 *    or Right GUI is held back that many milliseconds as a one-shot
 *    main-thread job; any other stroke delivered meanwhile first posts it.
 *
 *    Everything runs on the main thread under the process-wide lock.
 */
#pragma once

#include <cstdint>

#include "qor/input/hidInput.h"

enum : uint16_t {
   HOSTKEY_LEFT_GUI = 0x15B,
   HOSTKEY_RIGHT_GUI = 0x15C,
};

/* Creates the host keyboard device; false without memory or before HidInput_Init. */
bool HostKey_Init(void);
void HostKey_Exit(void);
HidInputDevice *HostKey_Device(void);

void HostKey_Deliver(const KeyStroke *stroke);
void HostKey_Post(const KeyStroke *stroke);
/* The periodic repeat check (registered by HostKey_Init, every 10 ms). */
void HostKey_RepeatTick(void);
/* Input released: no deferred stroke, no repeat, all keys up. */
void HostKey_ReleaseAll(void);

/* The key held for repeat (0 none) and whether a deferred stroke waits. */
uint16_t HostKey_RepeatKey(void);
bool HostKey_HasPending(void);
/* Tests: the clock of the repeat (NULL: the poll loop's). */
void HostKey_SetClock(int64_t (*now)(void));
