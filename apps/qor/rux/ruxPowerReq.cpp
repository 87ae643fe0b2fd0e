/*
 * ruxPowerReq.cpp --
 *
 *    Power requests of the automation server: opcode 1 powers the machine
 *    off (optionally reverting to a snapshot as it stops), 2 resets it and
 *    3 suspends it. The soft way hands the guest's own script to the guest
 *    tools and the request is answered by RuxServer_OnPowerScriptDone; the
 *    hard way asks the core and the request is answered by the state
 *    reports (RuxServer_CompleteByOpcode). Only failures are answered at
 *    once, through the dispatcher. All of it runs on the poll thread.
 */
#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "qor/powerReq.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "snapshot/snapshot.h"
#include "string/str.h"
#include "tamblor/ruxPropList.h"
#include "vmdb/vmdb.h"

namespace {

const uint32_t kMinimumMessage = 55;   /* header and the options word */

struct PowerState {
   bool scriptRun = false;
   VmdbCtx *vmdbCtx = nullptr;
   char root[VMDB_PATH_SIZE] = "";
   bool ownRoot = false;
};
PowerState ps;

/* Sets the context's current path to the VM root; false (logged) when it cannot. */
bool
EnterRoot(const char *what)
{
   char root[VMDB_PATH_SIZE] = "";
   if (ps.ownRoot) {
      Str_CopyBounded(root, ps.root, sizeof root);
   } else {
      VmVmdb_GetRootPath(root);
   }
   if (ps.vmdbCtx == nullptr || root[0] == '\0' || Vmdb_SetCurrentPath(ps.vmdbCtx, root) < 0) {
      Log_Warning("RuxServer: %s: the VM's VMDB tree cannot be reached (error %d).\n", what,
                  RUX_E_VMDB);
      return false;
   }
   return true;
}

/* The request's options word, checked as the three handlers check it. */
RuxError
ReadOptions(RuxServerRequest *request, const uint8_t *message, uint32_t *options)
{
   if (request == nullptr || message == nullptr) {
      return RUX_E_FAIL;
   }
   if (request->message == nullptr || RuxServerMsg_GetU32(request->message, 6) < kMinimumMessage) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   return RuxBody_GetU32(RuxBody_Of(request->message), 0, options);
}

uint32_t
Options(const RuxServerRequest *request)
{
   uint32_t options = 0;
   (void)RuxBody_GetU32(RuxBody_Of(request->message), 0, &options);
   return options;
}

/* Hands guest operation kind to the tools; true when it was accepted (the mark is set). */
bool
SoftWay(RuxServerRequest *request, int kind, const char *what)
{
   bool accepted = Main_GetPowerOps()->requestGuestOp(
      kind, RuxServer_OnPowerScriptDoneFn, reinterpret_cast<void *>((uintptr_t)request->id));
   Log_Message("RuxServer: the guest %s the %s script.\n", accepted ? "runs" : "refuses", what);
   if (accepted) {
      request->state.powerOpMark = 1;
      return true;
   }
   Log_Warning("RuxServer: the guest cannot run the %s script; trying the hard way.\n", what);
   return false;
}

/* The snapshot of uid exists in the VM's tree: 0, 13003, or the translated library error. */
RuxError
FindSnapshot(uint32_t uid)
{
   char *cfg = Config_GetFileNameCopy();
   SnapshotTree *tree = nullptr;
   SnapshotError serr = Snapshot_GetTree(cfg, nullptr, nullptr, &tree);
   free(cfg);
   if (serr != 0) {
      return RuxError_FromSnapshot(SnapshotErrorKind(serr), (uint32_t)(serr >> 32));
   }
   RuxError err = RUX_E_SNAPSHOT_NOTFOUND;
   for (int i = 0; i < tree->numEntries; i++) {
      if (tree->entries[i].uid == uid) {
         err = RUX_OK;
         break;
      }
   }
   Snapshot_FreeTree(tree);
   return err;
}

RuxError
PowerOff(RuxServerRequest *request, const uint8_t *message, RuxPropList *props)
{
   uint32_t options = 0;
   RuxError err = ReadOptions(request, message, &options);
   if (err != RUX_OK) {
      return err;
   }
   RuxBody body = RuxBody_Of(request->message);
   const uint8_t *list = nullptr;
   (void)RuxBody_GetSlice(body, 4, body.length - 4, &list);
   err = RuxPropList_Deserialize(props, list, (size_t)(body.length - 4), false);
   if (err != RUX_OK) {
      return err;
   }
   if ((options & RUX_VMPOWEROP_USE_POWERTYPE_CONFIG) != 0) {
      err = RuxServer_ApplyPowerTypeSetting(request->message, RUX_POWERTYPE_PATH_POWER_OFF);
      if (err != RUX_OK) {
         Log_Warning("RuxServer: PowerOff: the power type cannot be read (%llu).\n",
                     (unsigned long long)err);
         return err;
      }
      options = Options(request);
   }
   int32_t uid = 0;
   bool revert = RuxPropList_GetInt(props, RUX_PROP_POWEROFF_REVERT_UID, 0, &uid) == RUX_OK;
   if (revert) {
      err = FindSnapshot((uint32_t)uid);
      if (err != RUX_OK) {
         return err;
      }
   }
   if ((options & RUX_VMPOWEROP_PART_OF_REVERT) != 0 && ps.vmdbCtx != nullptr &&
       EnterRoot("PowerOff")) {
      (void)Vmdb_SetBool(ps.vmdbCtx, RUX_POWER_PATH_REVERT_FLAG, false);
   }
   if ((options & RUX_VMPOWEROP_RUN_SCRIPTS) != 0) {
      ps.scriptRun = true;
      if (SoftWay(request, POWER_GUEST_HALT, "power-off")) {
         return RUX_OK;
      }
   }
   if ((options & RUX_VMPOWEROP_REQUIRE_SCRIPTS) != 0) {
      return RUX_E_POWEROP_SCRIPTS_NOT_AVAILABLE;
   }
   if (revert) {
      Log_Message("RuxServer: powering off, reverting to snapshot %d.\n", uid);
      Main_RequestRevert(uid, false);
   } else {
      Log_Message("RuxServer: powering off.\n");
      Main_GetPowerOps()->requestStop();
   }
   return RUX_OK;
}

}  // namespace

void
RuxServer_SetVmdbCtx(VmdbCtx *ctx, const char *root)
{
   ps.vmdbCtx = ctx;
   ps.ownRoot = root != nullptr;
   Str_CopyBounded(ps.root, root != nullptr ? root : "", sizeof ps.root);
}

VmdbCtx *
RuxServer_GetVmdbCtx(void)
{
   return ps.vmdbCtx;
}

void
RuxServer_GetVmdbRoot(char *root)
{
   root[0] = '\0';
   if (ps.ownRoot) {
      Str_CopyBounded(root, ps.root, VMDB_PATH_SIZE);
   } else {
      VmVmdb_GetRootPath(root);
   }
}

bool
RuxServer_EnterVmdbRoot(const char *what)
{
   return EnterRoot(what);
}

RuxError
RuxServer_ApplyPowerTypeSetting(uint8_t *message, const char *path)
{
   if (!EnterRoot("ApplyPowerTypeSetting")) {
      return RUX_E_VMDB;
   }
   char text[64] = "";
   if (Vmdb_Get(ps.vmdbCtx, path, text, sizeof text) < 0) {
      text[0] = '\0';
   }
   uint32_t options = RuxServerMsg_GetU32(message, 51);
   if (strcasecmp(text, RUX_POWERTYPE_HARD) == 0) {
      options |= RUX_VMPOWEROP_DONT_RUN_SCRIPTS;
   } else if (strcasecmp(text, RUX_POWERTYPE_SOFT) == 0) {
      options |= RUX_VMPOWEROP_RUN_SCRIPTS;
   }
   RuxServerMsg_PutU32(message, 51, options);
   return RUX_OK;
}

RuxError
RuxServer_IsSuspendDisabled(bool *disabled)
{
   bool flag = false;
   if (!EnterRoot("IsSuspendDisabled") ||
       Vmdb_GetBool(ps.vmdbCtx, RUX_POWER_PATH_SUSPEND_DISABLED, &flag) < 0) {
      return RUX_E_VMDB;
   }
   *disabled = flag;
   return RUX_OK;
}

RuxError
RuxServer_PowerOff(RuxServerRequest *request, const uint8_t *message)
{
   char *base = Config_GetBaseNameCopy();
   Log_Message("RuxServer: power-off request for \"%s\".\n", base != nullptr ? base : "");
   RuxPropList props;
   RuxPropList_Init(&props);
   RuxError err = PowerOff(request, message, &props);
   RuxPropList_Free(&props);
   free(base);
   return err;
}

RuxError
RuxServer_Reset(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: reset request.\n");
   uint32_t options = 0;
   RuxError err = ReadOptions(request, message, &options);
   if (err != RUX_OK) {
      return err;
   }
   if ((options & RUX_VMPOWEROP_USE_POWERTYPE_CONFIG) != 0) {
      err = RuxServer_ApplyPowerTypeSetting(request->message, RUX_POWERTYPE_PATH_RESET);
      if (err != RUX_OK) {
         return err;
      }
      options = Options(request);
   }
   if ((options & RUX_VMPOWEROP_RUN_SCRIPTS) != 0 && SoftWay(request, POWER_GUEST_REBOOT, "reset")) {
      return RUX_OK;
   }
   if ((options & RUX_VMPOWEROP_REQUIRE_SCRIPTS) != 0) {
      return RUX_E_POWEROP_SCRIPTS_NOT_AVAILABLE;
   }
   Log_Message("RuxServer: resetting.\n");
   Main_GetPowerOps()->requestReset();
   /* The power-off of the reset keeps the connections and the pending requests. */
   RuxServer_SetCycleMode(true);
   return RUX_OK;
}

RuxError
RuxServer_Suspend(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: suspend request.\n");
   uint32_t options = 0;
   RuxError err = ReadOptions(request, message, &options);
   if (err != RUX_OK) {
      return err;
   }
   bool disabled = false;
   err = RuxServer_IsSuspendDisabled(&disabled);
   if (err != RUX_OK) {
      return err;
   }
   if (disabled) {
      return RUX_E_SUSPEND_DISABLED;
   }
   if ((options & RUX_VMPOWEROP_USE_POWERTYPE_CONFIG) != 0) {
      err = RuxServer_ApplyPowerTypeSetting(request->message, RUX_POWERTYPE_PATH_SUSPEND);
      if (err != RUX_OK) {
         return err;
      }
      options = Options(request);
   }
   if ((options & RUX_VMPOWEROP_RUN_SCRIPTS) != 0) {
      ps.scriptRun = true;
      if (SoftWay(request, POWER_GUEST_SUSPEND, "suspend")) {
         return RUX_OK;
      }
   }
   if ((options & RUX_VMPOWEROP_REQUIRE_SCRIPTS) != 0) {
      return RUX_E_POWEROP_SCRIPTS_NOT_AVAILABLE;
   }
   if (!Main_GetPowerOps()->requestPowerOp(false, false, false)) {
      return RUX_E_SUSPEND_ERROR;
   }
   return RUX_OK;
}

void
RuxServer_OnPowerScriptDone(bool success, uint32_t id)
{
   RuxServerRequest *request = nullptr;
   if (id == 0 || !RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the guest's power script ended for request %u, which is gone.\n",
                  id);
      return;
   }
   RuxServer_SendReply(request->connection, request->message, 0, nullptr,
                       success ? RUX_OK : RUX_E_FAIL, 0, 0,
                       request->state.powerOpMark != 0 ? 1 : 0);
   RuxServer_FreeRequest(request);
}

void
RuxServer_OnPowerScriptDoneFn(bool success, void *data)
{
   RuxServer_OnPowerScriptDone(success, (uint32_t)reinterpret_cast<uintptr_t>(data));
}

bool
RuxServer_WasPowerScriptRun(void)
{
   Log_Message("RuxServer: a power script was %srun.\n", ps.scriptRun ? "" : "not ");
   return ps.scriptRun;
}

void
RuxServer_ResetPowerState(void)
{
   ps.scriptRun = false;
}
