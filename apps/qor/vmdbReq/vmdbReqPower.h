/*
 * vmdbReqPower.h --
 *
 *    Power-state requests: a VMDB peer writes a request element under
 *    "qor/execState/req/#" ("val", "param/...") and points
 *    "qor/execState/new" at it; the VM process takes it as the pending
 *    request, asks the core for the power operation (hard, or soft
 *    through the guest tools' scripts) and answers in the element once.
 *
 *    A request's life:
 *
 *       new --VmdbReq_OnExecStateRequest: pending slot taken, callbacks held-->
 *           answered at once (equal state, error, deferred with time-out 0)
 *         | left to the core (hard operations, "param/startPaused"): the
 *           core's completion check answers when the state is reached
 *         | handed to the guest with a time-out: execStateWaitPending,
 *           one-shot timer --VmdbReq_OnExecStateWaitTimer or
 *           VmdbReq_EndExecStateWait--> the completion check answers
 *
 *    Everything runs on the main poll loop's thread.
 */
#pragma once

#include "vmdb/vmdb.h"

/* Relative to the machine root. */
#define VMDBREQ_PATH_EXEC_NEW "qor/execState/new"
#define VMDBREQ_PATH_EXEC_VAL "qor/execState/val"
#define VMDBREQ_PATH_UPGRADE_RUN "qor/upgradeJob/#/run"
#define VMDBREQ_PATH_CFG_STATE "qor/cfgState/val"
#define VMDBREQ_PATH_CFG_PATH "cfgPath"
#define VMDBREQ_PATH_TOOLS_FULL_CAP "qor/guestTools/fullCapabilities"
/* Watched during a soft power-off the guest took (mask 2: changes below it). */
#define VMDBREQ_PATH_SOFT_OFF_WATCH "qor/execState/val"
/* The setting held true while a soft power-off is in the guest's hands. */
#define VMDBREQ_SETTING_SOFT_POWER_OFF "qor.softPowerOff"
/* The soft option that asks for the hard operation. */
#define VMDBREQ_SOFT_OPTION_HARD "hard"

/* Registers the three callbacks on the machine root of ctx; a failure stops the process. */
VmdbError VmdbReq_RegisterPowerCallbacks(VmdbCtx *ctx);
void VmdbReq_UnregisterPowerCallbacks(VmdbCtx *ctx);

/* The change callbacks (VmVmdbPathFn). */
void VmdbReq_OnExecStateRequest(void *data, VmdbChange *changes);
void VmdbReq_OnExecStateChanged(void *data, VmdbChange *changes);
void VmdbReq_OnSoftPowerOffDone(void *data, VmdbChange *changes);
/* Records that an upgrade job ran (VmdbReq_OnExecStateChanged reads it). */
void VmdbReq_NoteUpgradeJobRan(void);

/* The one-shot timer of a soft operation's wait. */
void VmdbReq_OnExecStateWaitTimer(void *data);

/*
 * The guest reported the end of a soft operation: when a wait is armed,
 * it ends, and unless skipCheck the pending request's completion check
 * runs at once. Nothing when no wait is armed.
 */
void VmdbReq_EndExecStateWait(bool skipCheck);
/* Whether a soft operation's wait is armed (tests). */
bool VmdbReq_IsExecStateWaitPending(void);

/* Whether a soft option asks for the soft form: anything but exactly "hard". */
bool VmdbReq_IsSoftOption(const char *option);
