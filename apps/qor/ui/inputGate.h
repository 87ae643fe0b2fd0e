/*
 * inputGate.h --
 *
 *    The auto-connect gate of host USB devices: it is open while the user
 *    interface has handed the VM its input (event 100, taken back by 101)
 *    and no bracket of events 103 .. 102 is open. The user-interface glue
 *    sends 100 and 101 (UiGlue_SetInputGate) from the first moment the
 *    process runs, so the gate keeps its state here, below every folder
 *    that sends; the USB pass-through class above reads it and hears each
 *    change through the one listener it sets while its manager exists.
 *
 *    Main thread (or under the global lock), like the glue.
 */
#pragma once

/* The gate's events. */
enum {
   USBPT_GATE_ENABLE = 100,
   USBPT_GATE_DISABLE = 101,
   USBPT_GATE_LEAVE = 102,
   USBPT_GATE_ENTER = 103,
};

/*
 * One event: 100 and 101 pass only when the user-interface back end's
 * gate filter (UiBackendOps::usbGateFilter, when set) answers true; 103
 * opens a bracket and 102 closes one; other numbers are logged and
 * dropped. The listener runs when the gate opened or closed.
 */
void InputGate_Event(int event);
/* True while event 100 stands and no bracket is open. */
bool InputGate_IsOpen(void);
/* Installs the listener of the gate's changes (NULL: none). */
void InputGate_SetListener(void (*changed)(void));
/* Tests: the gate back to disabled with no bracket open. */
void InputGate_Reset(void);
