/*
 * ruxServerStartup.h --
 *
 *    The automation server's start-up in two stages, its power-off and
 *    shutdown, the listener, and the guest agents' state
 *    (ruxServerStartup.cpp draws the life). The state reports of the
 *    VM core come in through qor/ruxServer.h.
 *
 *    Settings: "rux.logLevel", "rux.maxConnections" (30),
 *    "rux.listenAlways" (a managed machine listens too), "rux.listener.name"
 *    (the listener pipe's base name; none: no listener, and the server
 *    starts without one), "rux.guestPath".
 */
#pragma once

bool RuxServer_Init(void);
bool RuxServer_PowerOnInit(void);
void RuxServer_Shutdown(void);
void RuxServer_PowerOffCleanup(void);
bool RuxServer_StartListener(void);
void RuxServer_StopListener(void);
/*
 * The server's own VMDB context on the VM's subtree, which the power
 * requests read through (RuxServer_SetVmdbCtx); made once, false (logged)
 * without a VMDB link. Removing frees it.
 */
bool RuxServer_AddVmdbWatches(void);
void RuxServer_RemoveVmdbWatches(void);
/* This power-off is part of a reset or suspend cycle: the server stays. */
void RuxServer_SetCycleMode(bool value);

/* The guest agents' states as the tools report them (0 not running). */
void RuxServer_OnAgentStates(int systemState, int sessionState);
void RuxServer_OnAgentStarted(bool session);
/* One-shot after 60 s on the VM clock: RuxServer_OnAgentTimeout. */
void RuxServer_ArmAgentTimeout(bool session);
bool RuxServer_IsAgentTimeoutArmed(bool session);
/* Fails the started program runs that needed the agent. */
void RuxServer_OnAgentTimeout(bool session);
