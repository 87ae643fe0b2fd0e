/*
 * vmdbReqCfg.h --
 *
 *    The running machine's configuration in VMDB: the configuration
 *    dictionary published as "qor/cfgState/val" and kept in step with the
 *    configuration file. Peers change it by writing "qor/cfgState/val"
 *    directly, by a configuration request ("qor/cfgState/req/#", the
 *    translated form) or by a raw request ("qor/rawCfgState/req/#", name
 *    and value entries); requests are checked against the configuration
 *    rules in a staging layer and committed, or discarded whole.
 *
 *    A configuration request:
 *
 *       "new" --VmdbReq_OnCfgStateRequest: pending slot taken-->
 *         stale generation: "error" -20, nothing changed
 *         | removable devices it turns off disconnected (a refusal the
 *           user was told of: "canceled")
 *         | translated into the staging layer --rules refuse--> "error" -1,
 *           the staging layer discarded, the devices it disconnected
 *           connected again
 *         | committed; devices it turns on connected (adapters whose
 *           backing changed left to the retry timer); its
 *           "val/toolsSyncTime" handed to the tools option "synctime";
 *           when it changed anything: the file written, the configuration
 *           published, "generationNo" one above the current one, and on a
 *           new display name the host's running-machine entry rewritten
 *           --> "done", or "error" -1 when a device did not connect
 *
 *    Everything runs on the main poll loop's thread.
 */
#pragma once

#include "vmdb/vmdb.h"

#include <cstdint>

/* Relative to the machine root. */
#define VMDBREQ_PATH_CFG_NEW "qor/cfgState/new"
#define VMDBREQ_PATH_RAW_CFG_NEW "qor/rawCfgState/new"
#define VMDBREQ_PATH_CFG_GENERATION "qor/cfgState/val/generationNo"
#define VMDBREQ_PATH_CFG_UPDATE_COUNT "qor/cfgState/val/configUpdateNo"
#define VMDBREQ_PATH_CFG_NAME "qor/cfgState/val/name"
#define VMDBREQ_PATH_CFG_VERSION "qor/cfgVersion"
#define VMDBREQ_PATH_HW_VERSION "qor/hwVersion"
/* VMDBREQ_PATH_RAW_CFG_VAL: qor/vmdbReqBase/vmdbReqBase.h. */

/* The change callbacks (VmVmdbPathFn). */
void VmdbReq_OnCfgStateChanged(void *data, VmdbChange *changes);
void VmdbReq_OnCfgStateRequest(void *data, VmdbChange *changes);
void VmdbReq_OnRawCfgStateRequest(void *data, VmdbChange *changes);

/*
 * Publishes the configuration into "qor/cfgState/val" (without echoing it
 * back into the configuration) and its versions; the status.
 */
VmdbError VmdbReq_PublishCfgState(void);

/*
 * The undo points of the machine's configuration file: the list of their
 * numbers (*points, freed by the caller with free) and their state (the
 * fields status->mask asks for). -1 when they cannot be read.
 */
struct UndopointStatus;
VmdbError VmdbReq_ReadUndopointInfo(int **points, int *count, UndopointStatus *status);
/*
 * Publishes the undo-point state: "qor/chkptState/val" ("lastSnapshotTime"
 * and an "item" element with "ix" per undo point) and the three booleans
 * of "qor/caps". A configuration of the snapshot era has no undo points:
 * only the automatic revert is published, from the power-off action.
 */
#define VMDBREQ_PATH_UNDO_STATE "qor/chkptState/val"
#define VMDBREQ_PATH_CAPS_AUTO_REVERT "qor/caps/forceAutoRevert"
#define VMDBREQ_PATH_CAPS_INDEPENDENT "qor/caps/hasIndependentDisks"
#define VMDBREQ_PATH_CAPS_RUNNING_STATE "qor/caps/runningDiskState"
VmdbError VmdbReq_PublishUndopoints(void);

/*
 * The virtual-hardware upgrade jobs ("qor/upgradeJob/#/run" set): each
 * runs the upgrade, publishes the configuration and is answered in its
 * element ("done", "canceled" or "error"), its "run" unset.
 */
void VmdbReq_OnUpgradeJobRun(void *data, VmdbChange *changes);

/* The configuration writes made from VMDB so far. */
uint32_t VmdbReq_GetCfgWriteCount(void);

/*
 * Registers VmdbReq_OnCfgStateChanged on "qor/cfgState/val" of ctx (mask
 * 5) and remembers ctx as the context a publication takes it off; the
 * status. Unregister undoes both.
 */
VmdbError VmdbReq_WatchCfgState(VmdbCtx *ctx);
void VmdbReq_UnwatchCfgState(void);
