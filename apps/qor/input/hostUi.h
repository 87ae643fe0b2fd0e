/*
 * hostUi.h --
 *
 *    The host-window side of the console in its least form on this host:
 *    the window state created once the window layer runs (HostUI_Init),
 *    the owner window recorded (HostUI_SetWindow), and the user-interface
 *    glue's back-end operations that the input side fills: key and pointer
 *    capture through the polled back ends, the release of every key held,
 *    the host clipboard, the input gate and the grab's permission.
 *
 *    Runs on the main thread under the process-wide lock.
 */
#pragma once

struct UiBackendOps;

/* Creates the window state; false when it exists already. */
bool HostUI_Init(void);
void HostUI_Exit(void);
bool HostUI_IsUp(void);
/* Records the owner window (NULL: none). */
void HostUI_SetWindow(void *window);
void *HostUI_GetOwnerWindow(void);
/* The last input-gate event (100 enable, 101 disable; 0 none). */
int HostUI_LastGateEvent(void);

/* The glue's back-end operations of the host input side. */
const UiBackendOps *HostUI_BackendOps(void);
