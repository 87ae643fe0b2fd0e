/*
 * ruxServerStartup.h --
 *
 *    The automation server's start-up in two stages, its power-off and
 *    shutdown, the listener, and the guest agents' state
 *    (ruxServerStartup.cpp draws the life). The state reports of the
 *    VM core come in through qor/ruxNotices/ruxNotices.h.
 *
 *    Settings: "rux.logLevel", "rux.maxConnections" (30),
 *    "rux.listenAlways" (a managed machine listens too), "rux.listener.name"
 *    (the listener pipe's base name; default the configuration file's
 *    full path, which is what clients of the machine look for; neither: no
 *    listener, and the server starts without one), "rux.guestPath".
 *
 *    The listener of base name B serves three pipes: the hand-off pipe of
 *    the word "rux-B" (tamblor/ruxMsg.h) that takes client sockets, the
 *    process-id pipe "B" by which a client finds the process, and the
 *    process-id pipe "rux-B-pid-<pid>" by which a process handing its
 *    clients over finds this one while both serve the same machine.
 */
#pragma once

struct CheckpointCtx;
struct VmdbChange;

/* The server's checkpoint participant. */
#define RUX_DEVICE_NAME "ruxServer"

bool RuxServer_Init(void);
/*
 * The machine's virtual hardware upgrade that the upgrade request runs
 * (interactive, no answer kept); the start-up sets it before the server
 * starts. Unset, the request is only logged.
 */
typedef bool (*RuxHwUpgradeFn)(bool interactive, bool *declined);
void RuxServer_SetHwUpgrade(RuxHwUpgradeFn fn);
bool RuxServer_PowerOnInit(void);
void RuxServer_Shutdown(void);
void RuxServer_PowerOffCleanup(void);
bool RuxServer_StartListener(void);
/* The listener's base name (free()), NULL when there is none. */
char *RuxServer_GetListenerName(void);
void RuxServer_StopListener(void);
/*
 * The server's own VMDB context on the VM's subtree, which the requests
 * read through (RuxServer_SetVmdbCtx), with its callbacks on the guest
 * agents' states (RuxServer_OnToolsState), the attached user interfaces
 * (RuxServer_SendHeadlessState) and the plenar flag
 * (RuxServer_SendPlenarState), delivered on the poll loop. Made once;
 * false (logged) without a VMDB link or when a path cannot be watched.
 * Removing takes the callbacks off and frees it.
 */
bool RuxServer_AddVmdbWatches(void);
void RuxServer_RemoveVmdbWatches(void);
/* VMDB callback: the agents' states read from the tree to RuxServer_OnAgentStates. */
void RuxServer_OnToolsState(void *clientData, VmdbChange *changes);
/*
 * The server's device (RUX_DEVICE_NAME), registered at power-on and
 * removed with the machine's devices: its checkpoint phase function runs
 * the guest requests queued for a resend (RuxServer_RunResendQueue) when
 * a checkpoint finishes (phase 6), and answers 1.
 */
bool RuxServer_RegisterCheckpointDevice(void);
int RuxServer_OnCheckpointPhase(CheckpointCtx *ctx, void *data);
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
