/*
 * inputSettings.h --
 *
 *    The input settings the user interface sets through the machine's
 *    console subtree (read by the VMDB side, used by the back ends, the
 *    host key path, the hot keys, pointer synchronisation and the host
 *    window), and the global hot-key combination made from them. Plain
 *    module state under the process-wide lock.
 */
#pragma once

#include <cstdint>

struct InputSettings {
   bool option[8];          // settings 1-7 (index 0 unused)
   int32_t displayMode;     // setting 8: 0, 1, 2
   int32_t pointerMode;     // setting 9: 0, 1, 2
   int32_t guiReleaseDelayMs;   // setting 10
   bool hotKey[27];         // settings 23-26 (other indexes unused)
   bool hotKeyActions;      // the hot-key actions flag
   uint32_t globalCombo;    // the global hot-key combination (four condition bytes)
   /* Per modifier pair (Ctrl, Shift, Alt, GUI): the either-side, left and right settings. */
   int32_t pairEither[4];
   int32_t pairLeft[4];
   int32_t pairRight[4];
};

/* The settings (their defaults until the VMDB side reads them). */
InputSettings *InputSettings_Get(void);
/* Back to the defaults: options off, delay 0, hot-key actions on, the global combination Ctrl + Alt. */
void InputSettings_Reset(void);
/*
 * Builds the global combination from the pair settings: a pair whose
 * either side is 1 gets 25 (left down, right ignored, swappable);
 * otherwise left 1 -> bit 0, -1 -> bit 1, right 1 -> bit 2, -1 -> bit 3.
 * An either side of 0 first forces left and right to 0, 1 to -1.
 */
uint32_t InputSettings_BuildCombo(InputSettings *settings);
