/*
 * ruxPowerReq.h --
 *
 *    What the power requests of the automation server (ruxPowerReq.cpp)
 *    offer beside their opcode handlers: the power option bits, the VMDB
 *    nodes they read below the VM's root, the server's VMDB context, the
 *    completion the guest tools call and the power-script flag.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"

struct VmdbCtx;

/* Power option bits of the request's first body word. */
enum : uint32_t {
   RUX_VMPOWEROP_RUN_SCRIPTS = 0x1,
   RUX_VMPOWEROP_DONT_RUN_SCRIPTS = 0x2,
   RUX_VMPOWEROP_REQUIRE_SCRIPTS = 0x4,
   RUX_VMPOWEROP_USE_POWERTYPE_CONFIG = 0x20,
   RUX_VMPOWEROP_PART_OF_REVERT = 0x8000,
};

/* Property of the power-off property list: the uid of the snapshot to revert to. */
enum { RUX_PROP_POWEROFF_REVERT_UID = 5102 };

/*
 * VMDB nodes below the VM's root: the power types and the suspend switch
 * as the VM configuration publishes them, and the flag a power-off that
 * is part of a revert clears.
 */
#define RUX_POWERTYPE_PATH_POWER_OFF "qor/cfgState/val/powerType/powerOff"
#define RUX_POWERTYPE_PATH_RESET "qor/cfgState/val/powerType/reset"
#define RUX_POWERTYPE_PATH_SUSPEND "qor/cfgState/val/powerType/suspend"
#define RUX_POWER_PATH_SUSPEND_DISABLED "qor/cfgState/val/suspendDisabled"
#define RUX_POWER_PATH_REVERT_FLAG "qor/snapshot/revertPending"
/* The power-type texts (compared ignoring case). */
#define RUX_POWERTYPE_HARD "hard"
#define RUX_POWERTYPE_SOFT "soft"

/*
 * The server's VMDB context (not owned) and the VM root it works below
 * (NULL: the VM process's own root).
 */
void RuxServer_SetVmdbCtx(VmdbCtx *ctx, const char *root);
VmdbCtx *RuxServer_GetVmdbCtx(void);
/* The VM root the server's VMDB context works below (VMDB_PATH_SIZE bytes; "" when none). */
void RuxServer_GetVmdbRoot(char *root);
/* The server's context moved to the VM root: true; false (logged with what) when unreachable. */
bool RuxServer_EnterVmdbRoot(const char *what);

/* ORs bit 2 ("hard") or bit 1 (soft) into the message's options word; 16 without VMDB. */
RuxError RuxServer_ApplyPowerTypeSetting(uint8_t *message, const char *path);
RuxError RuxServer_IsSuspendDisabled(bool *disabled);

/* The guest reported the end of a power script of the request of id. */
void RuxServer_OnPowerScriptDone(bool success, uint32_t id);
/* The same as a PowerReqDoneFn whose data is the request id. */
void RuxServer_OnPowerScriptDoneFn(bool success, void *data);

/* Whether a power-off or suspend asked for the guest's script. */
bool RuxServer_WasPowerScriptRun(void);
/* Clears the power-script flag (tests). */
void RuxServer_ResetPowerState(void);
