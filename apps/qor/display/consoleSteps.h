/*
 * consoleSteps.h --
 *
 *    The start and stop of the console's host side, in two pairs of steps:
 *
 *       Console_StartCore   the console lock and state, the process-wide
 *                           lock made live, then under it the input core
 *                           (the input and display side, unless the
 *                           process's module table started it) and the
 *                           host-services start (the host window state)
 *       Console_Start       the core's console flag cleared, the input
 *                           subtree attached to VMDB, the core's console
 *                           start (the user-interface glue on the host
 *                           back end) and the host-services step (the
 *                           owner window: the view the user interface
 *                           offers, CONSOLE_VIEW_NODE, followed from then
 *                           on and handed to the glue, which shows the VM
 *                           window in it); then the subtree's callbacks
 *       Console_Stop        the host-services step (the view no longer
 *                           followed, its window let go), the core's console
 *                           stop, the subtree's callbacks and attachment,
 *                           its context and poll object
 *       Console_StopCore    the state cleared, the host services and the
 *                           input core stopped (what Console_StartCore
 *                           started), the lock disabled again
 *
 *    The input subtree's context dispatches its callbacks through
 *    Console_RunLocked, so they always run under the process-wide lock.
 *    A failed attach is logged with the VMDB error text and leaves nothing
 *    attached.
 */
#pragma once

#include <cstdint>

struct VmdbChange;

#define CONSOLE_SUBTREE "mks/"
/* The user interface's view of the console: the value of the window it offers (0: none). */
#define CONSOLE_VIEW_NODE "mks/view/val"

bool Console_StartCore(void);
void Console_StopCore(void);
bool Console_Start(void);
void Console_Stop(void);
bool Console_AttachVmdb(void);
/* The input subtree context's callback dispatcher: fn's path callback under the lock. */
void Console_RunLocked(void *clientData, void *value, VmdbChange *changes);

bool Console_IsStarted(void);
/* The module table's entry: both pairs; a console that cannot start is logged, not fatal. */
bool Console_ModuleStart(void);
void Console_ModuleStop(void);

/* Tests: each step's name as it runs (NULL: none). */
void Console_SetTrace(void (*trace)(const char *step));
