/*
 * vmdbReqRegister.h --
 *
 *    The table of the VMDB request and command nodes the VM process
 *    serves on its main context (which node, which notification mask,
 *    which handler, in which order), its registration and removal, the
 *    callback of the second context (connection records), and the handlers small enough to live beside the table.
 *
 *    Handlers whose families are built elsewhere or later have their real
 *    interface here with the least behaviour: their refresh flags do
 *    nothing and their command elements are answered "error" -3.
 *
 *    Everything runs on the main poll loop's thread.
 */
#pragma once

#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

#include <cstddef>
#include <cstdint>

/* The nodes the table names by role (relative to the machine root). */
#define VMDBREQ_PATH_TOOLS_INSTALL_NEW "qor/guestTools/installState/new"
#define VMDBREQ_PATH_USB_REFRESH "qor/control/usbListRefresh"
#define VMDBREQ_PATH_USB_OP "qor/usbCmd/##/op"
#define VMDBREQ_PATH_REMDEV_NEW "qor/remDev/#/connectState/new"
#define VMDBREQ_PATH_MEDIA_OP "qor/media/cmd/##/op"
#define VMDBREQ_PATH_GRAB_STATE "qor/control/grabState"
#define VMDBREQ_PATH_OPTION_A "qor/control/optionA"
#define VMDBREQ_PATH_HOTPLUG_OP "qor/hotplug/##/op"
#define VMDBREQ_PATH_OPTION_B "qor/control/optionB"
#define VMDBREQ_PATH_OPTION_LEVEL "qor/control/optionLevel"
#define VMDBREQ_PATH_DISK_OP "qor/testOnly/cmd/##/op"
#define VMDBREQ_PATH_PASSWORD_TOGGLE "qor/security/passwordChangeStart/toggle"
#define VMDBREQ_PATH_POLICY_OP "qor/policy/cmd/##/op"
#define VMDBREQ_PATH_DISPLAY_OP "qor/plenar/cmd/##/op"
#define VMDBREQ_PATH_GUEST_OP "qor/ghIntegration/cmd/##/op"
#define VMDBREQ_PATH_TOOLS_REPORT "qor/guestTools/shareList"
#define VMDBREQ_PATH_TOOLS_OPTION_A "qor/guestTools/options/syncTime"
#define VMDBREQ_PATH_TOOLS_OPTION_B "qor/guestTools/options/clipboardEnabled"
#define VMDBREQ_PATH_TOOLS_BOOL "qor/guestTools/options/autologonEnabled"
#define VMDBREQ_PATH_STREAM_PREFETCH "qor/control/streamPrefetch"
#define VMDBREQ_PATH_CORE_NOTIFY "qor/control/notify"
#define VMDBREQ_PATH_ROLLING_TIERS "qor/cfgState/val/snapshot/rollingTier"
#define VMDBREQ_PATH_ROLLING_COUNT "qor/cfgState/val/snapshot/numRollingTiers"
#define VMDBREQ_PATH_COUNTER "qor/control/changeCounter"
/* The eject operation of the removable-media command node. */
#define VMDBREQ_OP_EJECT "eject"

/* One row of the table: node, notification mask of Vmdb_AddPathCallback, handler. */
struct VmdbReqRow {
   const char *path;
   uint32_t mask;
   VmVmdbPathFn fn;
};
const VmdbReqRow *VmdbReq_GetTable(size_t *count);

/*
 * Registers the table on ctx (its current path set to the machine root);
 * a failure stops the process. A request already waiting in
 * "qor/cfgState/new" is handed to its handler.
 */
VmdbError VmdbReq_RegisterAll(VmdbCtx *ctx);
VmdbError VmdbReq_UnregisterAll(VmdbCtx *ctx);
/*
 * The module-table entry of the request callbacks on the link's main
 * context: the execution-state requests and their neighbours, then the
 * table (a failure stops the process).
 */
bool VmdbReq_RegisterRequestCallbacks(void);
void VmdbReq_UnregisterRequestCallbacks(void);
/*
 * The request handlers' part of the VMDB link (VmVmdb_SetLinkOps): the
 * message answers installed once the host is attached and removed first
 * at the link's teardown, and the configuration's publication; with it
 * what the link reads of the running machine (VmVmdb_SetMachineOps): the
 * state slots, the run state, the connectable devices and the handler of a
 * lost host connection. The start-up installs both before it sets the link
 * up.
 */
void VmdbReq_InstallLinkOps(void);
/* The second context's callback: the connection list (mask 1). */
VmdbError VmdbReq_RegisterSecondary(VmdbCtx *ctx);

/* The small handlers (VmVmdbPathFn). */
void VmdbReq_OnGrabStateChanged(void *data, VmdbChange *changes);
void VmdbReq_OnMediaCommand(void *data, VmdbChange *changes);
void VmdbReq_OnCoreOptionA(void *data, VmdbChange *changes);
void VmdbReq_OnCoreOptionB(void *data, VmdbChange *changes);
void VmdbReq_OnCoreOptionInt(void *data, VmdbChange *changes);
void VmdbReq_OnCoreNotify(void *data, VmdbChange *changes);
void VmdbReq_OnToolsReportOption(void *data, VmdbChange *changes);
void VmdbReq_OnToolsOptionA(void *data, VmdbChange *changes);
void VmdbReq_OnToolsOptionB(void *data, VmdbChange *changes);
void VmdbReq_OnToolsBoolOption(void *data, VmdbChange *changes);
void VmdbReq_OnStorageOption(void *data, VmdbChange *changes);
void VmdbReq_OnRollingTiersChanged(void *data, VmdbChange *changes);
void VmdbReq_OnCounterChange(void *data, VmdbChange *changes);
void VmdbReq_OnConnectionChange(void *data, VmdbChange *changes);

/* The least forms of the families built elsewhere. */
void VmdbReq_OnUsbListRefresh(void *data, VmdbChange *changes);
void VmdbReq_OnUsbCommand(void *data, VmdbChange *changes);
/* The password change and the managed-VM commands (vmdbReqSecurity.cpp). */
void VmdbReq_OnPasswordChange(void *data, VmdbChange *changes);
void VmdbReq_OnPolicyCommand(void *data, VmdbChange *changes);

/* Answers the command element of every set op node of changes with status (no text). */
void VmdbReq_AnswerAll(VmdbChange *changes, VmdbError status);

/*
 * What the small handlers ask of the rest of the process, as one table;
 * tests put a recording double in its place (NULL: the process's own).
 *
 * Filled by this module with the process's own calls (vmdbReqRegister.cpp);
 * VmdbReq_SetCoreOps puts another in only for tests.
 */
struct SnapshotRollingTier;
struct VmdbReqCoreOps {
   void (*applyGrabPriority)(void);
   void (*optionA)(bool on);
   void (*optionB)(bool on);
   void (*optionLevel)(int32_t value);
   void (*notify)(void);
   /* Ejects the medium of the removable device index (0: the first usable one). */
   void (*ejectMedia)(int32_t index);
   /* Starts or stops the background prefetch of the streamed hard disks. */
   void (*streamPrefetch)(bool on);
   void (*sendShareList)(void);
   void (*resendToolsOption)(const char *name);
   void (*setToolsOption)(const char *name, const char *value);
   void (*syncRollingTiers)(int count, const SnapshotRollingTier *records);
};
const VmdbReqCoreOps *VmdbReq_SetCoreOps(const VmdbReqCoreOps *ops);
