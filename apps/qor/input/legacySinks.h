/*
 * legacySinks.h --
 *
 *    The sinks that turn committed HID reports into what the emulated PS/2
 *    devices take: one PointerState per pointer report for the legacy
 *    pointer hook, and scan-code presses and releases from comparing each
 *    keyboard report with the previous one. Both run under the
 *    process-wide lock with the rest of the input path; they call the
 *    devices only through their hooks.
 */
#pragma once

#include <cstdint>

#include "qor/deviceCore/devContainers.h"
#include "qor/input/hidInput.h"

/* The legacy pointer hook: its second word gets the pointer state. */
struct LegacyPointerHook {
   void *data;
   void (*deliver)(const PointerState *state);
};

struct KeySinkState {
   void (*key)(uint16_t scanCode, int pressed);
   uint32_t word;
   Pool *pool;                // of HidEvent nodes
   PoolList previous;         // the previous report
};

/*
 * Takes the buttons, movements, position and wheel out of events (the
 * events used are removed) and calls the hook once, or not at all when
 * the position cannot be mapped to the guest's desktop.
 */
void LegacyPointer_Deliver(const LegacyPointerHook *hook, PoolList *events);

/* A sink over pool (whose blocks hold a HidEvent), with an empty previous report. */
void LegacyKeyboard_Init(KeySinkState *state, void (*key)(uint16_t scanCode, int pressed),
                         Pool *pool);
/* Drops the previous report. */
void LegacyKeyboard_Exit(KeySinkState *state);
/* Sends the releases and presses that lead from the previous report to events. */
void LegacyKeyboard_Deliver(KeySinkState *state, const PoolList *events);
