/*
 * vmdbReqPower.cpp --
 *
 *    The power-state requests of VMDB peers (see vmdbReqPower.h): the
 *    callback on "qor/execState/new" that takes a request, decides which
 *    operation of the core it needs and answers it (at once, after the
 *    guest's soft operation and its wait, or leaves it to the core's
 *    completion check); the wait of a soft operation; the soft power-off
 *    setting and its watch; the published-state callback of the machine
 *    root, and the registration of the upgrade jobs' callback (run by the
 *    configuration's handlers, vmdbReqCfg.h).
 */
#include "qor/vmdbReq/vmdbReqPower.h"

#include "qor/powerReq.h"
#include "qor/qorRunState.h"
#include "qor/stateSlots.h"
#include "qor/tools/tools.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqCfg.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "vmdb/vmdbCallback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* State slot 1 values after which a power-on resumes the machine. */
enum { SLOT1_SUSPENDED = 1874, SLOT1_SUSPENDED_FLAGGED = 1875, SLOT1_RESUMABLE = 1876 };

// True from the arming of a deferred operation's timer until the timer fires, the guest's report
// ends the wait or the callbacks are unregistered. VmdbReq_EndExecStateWait uses it to ignore
// reports that come when nothing is waiting.
bool execStateWaitPending;
// Set by VmdbReq_NoteUpgradeJobRan and not cleared again here, so it holds for the rest of the
// process.
bool upgradeJobRan;

void
LogStep(const char *step, VmdbError rc)
{
   Log_Message("VMDBREQ: %s: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
}

/* The completion of a guest operation handed over for a request. */
void
GuestOpDone(bool success, void *data)
{
   // data carries the operation's number in the pointer itself, so there is nothing to free. The
   // outcome is logged and does not touch the pending request.
   Log_Message("VMDBREQ: guest operation %d %s.\n", (int)(intptr_t)data,
               success ? "started" : "not started");
}

// A false result means the guest did not take the operation, and the callers then fall back to the
// hard form. The kind travels along as callback data so that GuestOpDone can name it.
bool
AskGuest(int kind)
{
   return Main_GetPowerOps()->requestGuestOp(kind, GuestOpDone,
                                             reinterpret_cast<void *>((intptr_t)kind));
}

std::string
SoftOffWatchPath(void)
{
   return std::string(VmVmdb_GetVmRoot()) + VMDBREQ_PATH_SOFT_OFF_WATCH;
}

bool
SoftPowerOffDefault(void)
{
   return ProductState_GetCapabilities() == 8;
}

/* The request's value of the change list, or NULL when no value was set. */
const char *
SetValueOf(VmdbChange *changes)
{
   // Empty values are passed over, so the clearing of "new" after an answer is not mistaken for
   // another request.
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET && c->value != nullptr && c->value[0] != '\0') {
         return c->value;
      }
   }
   return nullptr;
}

/* What the dispatch leaves to the finish step. */
enum Outcome { OUTCOME_PENDING, OUTCOME_DEFERRED, OUTCOME_DONE, OUTCOME_ERROR };

// The caller zeroes this before ReadRequest fills it, so after a failed read the remaining strings
// are empty and the flags false.
struct PowerRequest {
   char current[64];
   char wanted[64];
   bool reset;
   bool startPaused;
   char softOption[64];
   int32_t timeoutUs;
   bool soft;
   bool fullCap;
};

/* Reads the request in its order; the first failure ends the reading. */
VmdbError
ReadRequest(VmdbCtx *ctx, PowerRequest *r)
{
   // ctx stands at the request element "qor/execState/req/#", so "../../val" is the machine's
   // published state "qor/execState/val", while "val" is the state asked for.
   VmdbError rc = Vmdb_Get(ctx, "../../val", r->current, sizeof r->current);
   if (rc >= 0) {
      rc = Vmdb_Get(ctx, "val", r->wanted, sizeof r->wanted);
   }
   if (rc >= 0) {
      rc = Vmdb_GetBool(ctx, "param/reset", &r->reset);
   }
   if (rc >= 0) {
      rc = Vmdb_GetBool(ctx, "param/startPaused", &r->startPaused);
   }
   if (rc >= 0) {
      rc = Vmdb_Get(ctx, "param/softOption", r->softOption, sizeof r->softOption);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, "param/softOptionTimeoutMicroSeconds", &r->timeoutUs);
   }
   r->soft = VmdbReq_IsSoftOption(r->softOption);
   return rc;
}

// Tries the guest first when softCapable, then the core's hard stop. A stop counts as started only
// if the core's run state reads MAIN_RUN_POWER_OFF directly afterwards; otherwise the request
// fails with VMDB_E_FAIL.
Outcome
PowerOff(bool softCapable, VmdbError *code)
{
   if (softCapable) {
      // Remembers whether this call turned the setting on. If it was already true, by
      // configuration or by default, it is neither watched nor switched back here.
      bool setHere = false;
      if (!Config_GetBool(SoftPowerOffDefault(), "%s", VMDBREQ_SETTING_SOFT_POWER_OFF)) {
         // Set before the guest is asked, so that the setting is already true while the guest
         // operation is being started.
         Config_SetBool(true, "%s", VMDBREQ_SETTING_SOFT_POWER_OFF);
         setHere = true;
      }
      if (AskGuest(POWER_GUEST_HALT)) {
         if (setHere) {
            // VmdbReq_OnSoftPowerOffDone turns the setting off again at the next reported change
            // of the machine's state. A failure to watch is logged, but the guest has the
            // operation by now, so the request still counts as deferred.
            VmdbError rc = Vmdb_AddPathCallback(
               VmVmdb_GetMainCtx(), SoftOffWatchPath().c_str(), VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
               reinterpret_cast<void *>(&VmdbReq_OnSoftPowerOffDone));
            if (rc < 0) {
               Log_Warning("VMDBREQ: the soft power-off cannot be watched: %s (%d).\n",
                           Vmdb_GetErrorText(rc), rc);
            }
         }
         return OUTCOME_DEFERRED;
      }
      if (setHere) {
         // The guest refused, so the setting goes back before the hard stop below.
         Config_SetBool(false, "%s", VMDBREQ_SETTING_SOFT_POWER_OFF);
      }
   }
   const MainPowerOps *ops = Main_GetPowerOps();
   ops->requestStop();
   if (ops->runState() == MAIN_RUN_POWER_OFF) {
      return OUTCOME_PENDING;
   }
   *code = VMDB_E_FAIL;
   return OUTCOME_ERROR;
}

// A fast suspend has no guest form and goes straight to the core, even when softCapable is true.
Outcome
Suspend(bool fast, bool softCapable, VmdbError *code)
{
   if (!fast && softCapable && AskGuest(POWER_GUEST_SUSPEND)) {
      return OUTCOME_DEFERRED;
   }
   if (Main_GetPowerOps()->requestPowerOp(fast, false, false)) {
      return OUTCOME_PENDING;
   }
   *code = VMDB_E_FAIL;
   return OUTCOME_ERROR;
}

// A power-on is left to the core even when the guest took it, so unlike the other soft operations
// it does not use the request's time-out.
Outcome
PowerOn(bool softCapable, VmdbError *code)
{
   const MainPowerOps *ops = Main_GetPowerOps();
   int slot1 = ops->stateSlot(1);
   if (slot1 == MAIN_STATE_HANDED_OVER) {
      /* The machine runs in the process it was handed over to. */
      Log_Message("VMDBREQ: power-on refused: the machine was handed over.\n");
      *code = VMDB_E_BAD_STATE;
      return OUTCOME_ERROR;
   }
   // This chooses only which guest operation is asked for. For example, slot 1 at 1874 asks for
   // POWER_GUEST_RESUME and 0 for POWER_GUEST_POWER_ON; without the guest, both end in
   // requestPowerOn.
   bool resume = slot1 == SLOT1_SUSPENDED || slot1 == SLOT1_SUSPENDED_FLAGGED ||
                 slot1 == SLOT1_RESUMABLE;
   if (!(softCapable && AskGuest(resume ? POWER_GUEST_RESUME : POWER_GUEST_POWER_ON))) {
      ops->requestPowerOn();
   }
   return OUTCOME_PENDING;
}

// Moves ctx away from the request element to the machine root, so everything needed from the
// request must already be in r. If one of the reads fails, the core is not asked for anything and
// the request fails with that status.
Outcome
Dispatch(VmdbCtx *ctx, const PowerRequest &r, VmdbError *code)
{
   char *cfgPath = nullptr;
   bool fullCap = false;
   VmdbError rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   if (rc >= 0) {
      rc = Vmdb_GetAlloc(ctx, nullptr, VMDBREQ_PATH_CFG_PATH, &cfgPath);
   }
   if (rc >= 0) {
      rc = Vmdb_GetBool(ctx, VMDBREQ_PATH_TOOLS_FULL_CAP, &fullCap);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VMDBREQ_PATH_CFG_STATE);
   }
   free(cfgPath);
   if (rc < 0) {
      LogStep("the machine's state", rc);
      *code = rc;
      return OUTCOME_ERROR;
   }
   // Both are needed: the peer did not ask for "hard", and the guest tools report full
   // capabilities.
   bool softCapable = r.soft && fullCap;
   const MainPowerOps *ops = Main_GetPowerOps();
   // Tested before the wanted state because a reset request may name any state: "poweredOff" with
   // reset set restarts the machine and does not power it off.
   if (r.reset) {
      if (softCapable && AskGuest(POWER_GUEST_REBOOT)) {
         return OUTCOME_DEFERRED;
      }
      /* Answered by the core once the machine has restarted. */
      ops->requestReset();
      return OUTCOME_PENDING;
   }
   if (strcmp(r.wanted, VMVMDB_EXEC_POWERED_ON) == 0) {
      return PowerOn(softCapable, code);
   }
   if (strcmp(r.wanted, VMVMDB_EXEC_POWERED_OFF) == 0) {
      return PowerOff(softCapable, code);
   }
   if (strcmp(r.wanted, VMVMDB_EXEC_SUSPENDED) == 0) {
      return Suspend(false, softCapable, code);
   }
   if (strcmp(r.wanted, VMVMDB_EXEC_FAST_SUSPENDED) == 0) {
      return Suspend(true, softCapable, code);
   }
   NOT_REACHED();
}

}  // namespace

// A null option counts as soft, as an empty one does. The comparison is case-sensitive.
bool
VmdbReq_IsSoftOption(const char *option)
{
   return option == nullptr || strcmp(option, VMDBREQ_SOFT_OPTION_HARD) != 0;
}

bool
VmdbReq_IsExecStateWaitPending(void)
{
   return execStateWaitPending;
}

void
VmdbReq_OnExecStateRequest(void *, VmdbChange *changes)
{
   const char *value = SetValueOf(changes);
   char request[VMDB_PATH_SIZE];
   if (value == nullptr || VmVmdb_ResolveExecRequest(value, request) < 0 || request[0] == '\0') {
      return;
   }
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   // From here on the request occupies the pending slot, so each path below must either answer it
   // or leave it to a later completion.
   if (VmVmdb_BeginRequest(1, request, 1, path, &ctx) != 0) {
      return;
   }
   PowerRequest r = {};
   VmdbError code = ReadRequest(ctx, &r);
   Outcome outcome = OUTCOME_ERROR;
   if (code < 0) {
      LogStep("the request", code);
   } else {
      Log_Message("VMDBREQ: request %s: \"%s\" with%s reset, soft option \"%s\", time-out %d us "
                  "(now \"%s\").\n",
                  path, r.wanted, r.reset ? "" : "out", r.softOption, r.timeoutUs, r.current);
      // Comes before the comparison of states, so a paused start is left to the core even if the
      // machine already has the wanted state.
      if (r.startPaused) {
         /* The core answers it when it starts the machine. */
         outcome = OUTCOME_PENDING;
      } else if (strcmp(r.wanted, r.current) == 0 && !r.reset) {
         // Nothing to do, so it is answered as a success. A reset is excluded because it has work
         // to do even when the two states are equal.
         outcome = OUTCOME_DONE;
      } else {
         outcome = Dispatch(ctx, r, &code);
      }
   }
   // The context can go before the answer because path is a separate copy of the element's path.
   Vmdb_FreeCtx(ctx);

   switch (outcome) {
   case OUTCOME_PENDING:
      break;
   case OUTCOME_DONE:
      (void)VmVmdb_FinishRequest(path, VMDB_S_OK, true);
      break;
   case OUTCOME_ERROR:
      Log_Message("VMDBREQ: request %s failed: %s (%d).\n", path, Vmdb_GetErrorText(code), code);
      (void)VmVmdb_FinishRequest(path, code, false);
      break;
   case OUTCOME_DEFERRED:
      // Without a time-out, success means that the guest took the operation, not that the state
      // was reached.
      if (r.timeoutUs <= 0) {
         (void)VmVmdb_FinishRequest(path, VMDB_S_OK, true);
      } else {
         execStateWaitPending = true;
         (void)Poll_AddEventCallback(VmdbReq_OnExecStateWaitTimer, nullptr, false, r.timeoutUs,
                                     nullptr);
      }
      break;
   }
}

void
VmdbReq_OnExecStateWaitTimer(void *)
{
   Log_Message("VMDBREQ: the wait for the guest's soft operation ended.\n");
   // The timer is one-shot, so after it fires there is only the flag to clear. The completion
   // check then answers by the state: the test sees -57 when it was not reached.
   execStateWaitPending = false;
   VmVmdb_FinishSavedRequest();
}

void
VmdbReq_EndExecStateWait(bool skipCheck)
{
   if (!execStateWaitPending) {
      return;
   }
   execStateWaitPending = false;
   (void)Poll_RemoveEventCallback(VmdbReq_OnExecStateWaitTimer, nullptr, false);
   // With skipCheck the request stays pending, and the core answers it when the state is reached.
   if (!skipCheck) {
      VmVmdb_FinishSavedRequest();
   }
}

void
VmdbReq_OnSoftPowerOffDone(void *, VmdbChange *)
{
   // The new state is not examined: the first change reported ends the watch.
   Config_SetBool(false, "%s", VMDBREQ_SETTING_SOFT_POWER_OFF);
   // Removal goes by path and function together. The machine root's own callback on the same node
   // has a different function and stays.
   VmdbError rc = Vmdb_RemovePathCallback(VmVmdb_GetMainCtx(), SoftOffWatchPath().c_str(),
                                          reinterpret_cast<void *>(&VmdbReq_OnSoftPowerOffDone));
   if (rc != 0) {
      Log_Warning("VMDBREQ: the soft power-off watch cannot be removed: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
   }
}

void
VmdbReq_OnExecStateChanged(void *, VmdbChange *)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      Panic("VMDBREQ: no context for the machine's state: %s\n", Vmdb_GetErrorText(rc));
   }
   // This only logs; neither the state nor a request is changed.
   if (VmVmdb_CountEntries(nullptr) == 0 && upgradeJobRan && !Main_IsPoweredOn()) {
      Log_Message("VMDBREQ: the hardware was upgraded with no client attached.\n");
   }
   Vmdb_FreeCtx(ctx);
}

void
VmdbReq_NoteUpgradeJobRan(void)
{
   upgradeJobRan = true;
}

namespace {

struct Registration {
   const char *path;
   uint32_t flags;
   VmVmdbPathFn fn;
};

// Registering and unregistering both walk this table, so a callback added here is also removed.
const Registration kRegistrations[] = {
   {VMDBREQ_PATH_EXEC_NEW, VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE, VmdbReq_OnExecStateRequest},
   {VMDBREQ_PATH_EXEC_VAL, VMDB_CB_COLLECT, VmdbReq_OnExecStateChanged},
   {VMDBREQ_PATH_UPGRADE_RUN, VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE, VmdbReq_OnUpgradeJobRun},
};

}  // namespace

VmdbError
VmdbReq_RegisterPowerCallbacks(VmdbCtx *ctx)
{
   /* The guest's reports end the waits for its soft operations. */
   (void)Tools_SetSoftOpEndHook(VmdbReq_EndExecStateWait);
   // The table's paths are relative, so ctx must stand at the machine root first. If this move
   // fails, the loop's first pass skips the registration and stops the process, naming the first
   // path.
   VmdbError rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   for (const Registration &r : kRegistrations) {
      if (rc >= 0) {
         rc = Vmdb_AddPathCallback(ctx, r.path, r.flags, reinterpret_cast<void *>(r.fn));
      }
      if (rc < 0) {
         Panic("VMDBREQ: the callback on %s cannot be registered: %s\n", r.path,
               Vmdb_GetErrorText(rc));
      }
   }
   return VMDB_S_OK;
}

void
VmdbReq_UnregisterPowerCallbacks(VmdbCtx *ctx)
{
   // ctx must still stand at the machine root for these relative paths to match.
   for (const Registration &r : kRegistrations) {
      (void)Vmdb_RemovePathCallback(ctx, r.path, reinterpret_cast<void *>(r.fn));
   }
   // Drops an armed wait without running the completion check, so that the timer cannot fire after
   // the callbacks are gone.
   if (execStateWaitPending) {
      execStateWaitPending = false;
      (void)Poll_RemoveEventCallback(VmdbReq_OnExecStateWaitTimer, nullptr, false);
   }
}
