/*
 * inputGlue.h --
 *
 *    The start and stop of the input and display side of the VM process,
 *    and the class handlers that carry committed reports to the emulated
 *    devices: pointer reports through the legacy pointer sink to the
 *    keyboard controller's pointer input (the PS/2 mouse or the absolute
 *    pointing device), keyboard reports through the keyboard sink to its
 *    key input.
 *
 *    Start, in order: the input side's table into the display layer
 *    (Display_LinkInput), the display settings, the usage tables, the
 *    screen and view tables, the input devices with the two class
 *    handlers, the host key path, hot keys and input back ends, the
 *    provider list, the built-in provider registered and its module
 *    started, then the display side's sub-modules (DisplayModules_Start:
 *    pointer synchronisation, ..., the provider selection, the topology
 *    observer, the named outputs, the extension registry). Stop: the
 *    display side's sub-modules, the built-in module stopped and its
 *    provider unregistered, the provider list, the back ends, hot keys
 *    and host key path, the input devices, the screen and view tables,
 *    the display settings' strings.
 */
#pragma once

/* The start-up module table's entry: both run on the main thread. */
bool InputDisplay_Start(void);
void InputDisplay_Stop(void);
bool InputDisplay_IsRunning(void);

/* Tests: each step's name as it runs (NULL: none). */
void InputDisplay_SetTrace(void (*trace)(const char *step));
