/*
 * kbdController.h --
 *
 *    The keyboard controller's key input as the user-interface glue
 *    reaches it: the fallback for key events the HID keyboard does not
 *    take. The controller device installs its handler when it powers on;
 *    without one, key input is dropped.
 */
#pragma once

#include <cstdint>

/* A key event: the scan code and its flags (bit 0: release, bit 1: extended prefix). */
typedef void (*KbdControllerKeyFn)(uint32_t scanCode, uint32_t flags);

/* Installs the controller's handler (NULL: none) and returns the one it replaced. */
KbdControllerKeyFn KbdController_SetHandler(KbdControllerKeyFn fn);

/* Hands a key event to the controller. */
void KbdController_KeyInput(uint32_t scanCode, uint32_t flags);
