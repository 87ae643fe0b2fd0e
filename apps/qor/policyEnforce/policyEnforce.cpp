/*
 * policyEnforce.cpp --
 *
 *    The power-on and power-off halves of a managed machine's policy
 *    enforcement, the device and USB decisions, the policy's guest request
 *    and guest command, and the two managed-VM operations (contract in
 *    policyEnforce.h). Every refusal at power-on sets the failure flag in
 *    VMDB before its message is posted, so a client reading the flag can
 *    tell a policy refusal from other power-on failures.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include "qor/policyEnforce/policyEnforceConsts.h"

#include "config/config.h"
#include "config/preference.h"
#include "dict/dictll.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/panic.h"
#include "policy/imgCust.h"
#include "policy/policy.h"
#include "productState/productState.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestrpc/guestVar.h"
#include "qor/qorRunState.h"
#include "qor/usb/usb.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "snapshot/snapshotRoaming.h"
#include "snapshot/snapshotRoamingSpace.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// What one run keeps between its power-on and its power-off. PolicyEnforce_PowerOff frees the
// owned pointers and clears the flags, so that a later power-on starts afresh.
struct PolicyEnforceState {
   // Owned here: made by createState in PolicyEnforce_Init, destroyed by a failed Init or by the
   // power-off. NULL means an unmanaged machine or no policy power-on yet, and the functions below
   // test for it.
   PolicyState *state = nullptr;
   bool slotRegistered = false;
   bool guestCmdSent = false;
   bool cacheShown = false;          /* a cache warning was shown with (shownLow, shownHigh) */
   int32_t shownLow = 0;
   int32_t shownHigh = 0;
   RoamingVMInfo *roaming = nullptr; /* the roaming record of a roaming machine */
   std::string resourcesDir;
   std::string reply;                /* the last guest request's reply */
};

PolicyEnforceState pe;
// Optional replacements for the library's decisions, NULL by default. They are kept outside the
// state because the power-off leaves them installed.
PolicyDeviceDecisionFn deviceDecision;
PolicyUsbDecisionFn usbDecision;

const PolicyEnforceLib *
Lib(void)
{
   return PolicyEnforceGetLib();
}

/* The localized product and administration names (new strings). */
struct Names {
   // Used as a local around message posting, so the names are freed on every return path. It must
   // not be copied: both copies would free the same strings.
   char *product = Policy_GetProductMsgName();
   char *admin = Policy_GetAdminMsgName();
   ~Names()
   {
      free(product);
      free(admin);
   }
};

/* A context at the machine's root path, or NULL (logged). */
VmdbCtx *
RootCtx(const char *what)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc < 0) {
      Log_Message("POLICY: %s: no VMDB context: %s (%d).\n", what, Vmdb_GetErrorText(rc), rc);
      Vmdb_FreeCtx(ctx);
      return nullptr;
   }
   return ctx;
}

/* Sets the setting to value in configuration layer 1 (the current layer restored). */
void
SetInLayer1(const char *name, const char *value)
{
   // The name is passed as an argument of "%s", never as the format itself, so a percent sign in
   // it does no harm.
   int previous = Config_SetCurrentLayer(1);
   Config_SetUntyped(value, "%s", name);
   (void)Config_SetCurrentLayer(previous);
}

/* Steps 1 to 10 of the power-on; the caller undoes a failure. */
bool
PowerOnSteps(void)
{
   // The steps stop at the first failure and leave everything done so far in place.
   // PolicyEnforce_PowerOn then runs the whole power-off, which has to cope with any half-finished
   // state.
   if (!PolicyEnforce_Init()) {
      return false;
   }
   char *pref = Preference_GetStringValue(POLICYENF_PREF_HOST_POLICY, "");
   // An unset preference comes back as the empty default and counts as no host policy.
   bool hostPolicy = pref != nullptr && pref[0] != '\0';
   free(pref);
   // Init returns true for a managed machine only with a state, so a NULL state here means an
   // unmanaged machine that the library lets run. It may continue unless the host demands a
   // managed one.
   if (pe.state == nullptr) {
      if (!hostPolicy) {
         return true;  // not a managed machine
      }
      Log_Message("POLICY: the host demands a managed machine; this one has no policies.\n");
      Names names;
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_HOST_POLICY, names.product);
      return false;
   }
   // The context is only a probe. A run whose VMDB root cannot be reached ends here, before any
   // check is made.
   VmdbCtx *ctx = RootCtx("power-on");
   if (ctx == nullptr) {
      return false;
   }
   Vmdb_FreeCtx(ctx);
   int32_t minutes = 0;
   if (!PolicyEnforce_Checks(&minutes)) {
      return false;
   }
   PolicyEnforce_ApplyGuestVariables(pe.state);

   // Starts as false, and the machine goes on only when the call succeeds and also sets it. An
   // error and a plain refusal post different messages, because only the error has a text of its
   // own to show.
   bool allowed = false;
   char *errorText = nullptr;
   int err = Lib()->mayStartNow(pe.state, &allowed, &errorText);
   if (err != 0 || !allowed) {
      Names names;
      PolicyEnforce_MarkFailed();
      if (err != 0) {
         Log_Message("POLICY: whether the machine may start cannot be told (%d).\n", err);
         Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_START_ERROR, names.product,
                     errorText != nullptr ? errorText : "");
      } else {
         Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_START_REFUSED, names.product, names.admin);
      }
      free(errorText);
      return false;
   }
   free(errorText);

   // From here on the run has callbacks and timers that need undoing. The failure branches do not
   // do it themselves, since the power-off that follows a false result unregisters and unschedules
   // them.
   if (!Quarantine_RegisterLevelCallback()) {
      PolicyEnforce_MarkFailed();
      return false;
   }
   err = Quarantine_Update(true);
   if (err != 0) {
      Names names;
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_QUARANTINE, names.product, names.admin);
      return false;
   }
   if (!PolicyRecheck_Schedule()) {
      Log_Message("POLICY: the periodic re-checks cannot be set up.\n");
      PolicyEnforce_MarkFailed();
      return false;
   }
   RoamingSpaceWatch_Start();
   return true;
}

/* The roaming cache of a roaming machine and its power-on space check (Init's step 5). */
bool
PrepareRoamingCache(const char *configPath)
{
   // A NULL record without an error means that the machine does not roam, and there is nothing
   // more to prepare.
   RoamingVMInfo *info = nullptr;
   SnapshotError err = Snapshot_InitRoamingVMCache(configPath, true, &info);
   if (err != 0) {
      Log_Message("POLICY: the roaming cache of \"%s\" cannot be set up: %s\n", configPath,
                  Snapshot_ErrorText(err));
      Names names;
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_NO_STATE, names.product);
      return false;
   }
   if (info == nullptr) {
      return true;
   }
   // Stored before the steps that can still fail, so that the power-off after a failure finds the
   // record and frees it.
   pe.roaming = info;
   char *master = Snapshot_GetRoamingVMMasterPath(info);
   if (master == nullptr) {
      Panic("POLICY: the roaming machine has no master copy.\n");
   }
   const char *slash = strrchr(master, '/');
   if (slash == nullptr) {
      Panic("POLICY: the master copy \"%s\" has no directory.\n", master);
   }
   pe.resourcesDir.assign(master, (size_t)(slash - master));
   pe.resourcesDir += '\\';
   free(master);
   // An unreadable mode does not stop the power-on. It is set to 0 again after the failed call,
   // whatever that call may have stored.
   int mode = 0;
   if (Lib()->roamingSyncMode(pe.state, &mode) != 0) {
      Log_Message("POLICY: the roaming synchronisation mode cannot be read; 0 is used.\n");
      mode = 0;
   }
   err = RoamingVMSpaceGuard_Start(info, mode);
   if (err != 0) {
      Log_Message("POLICY: the roaming cache's volume has no room: %s\n", Snapshot_ErrorText(err));
      return false;
   }
   return true;
}

// The data is the malloc'ed command buffer of PolicyEnforce_GuestCommand. The outcome is ignored
// because the buffer has to be freed in each case.
void
GuestCmdDone(void *data, uint16_t, int, const char *, size_t)
{
   free(data);
}

// PolicyEnforce_GuestRequest reports success as soon as it has begun the consolidation, so a later
// failure can only be logged here.
void
ConsolidateDone(void *, SnapshotError err)
{
   if (err != 0) {
      Log_Message("POLICY: the consolidation the policy asked for failed: %s\n",
                  Snapshot_ErrorText(err));
   }
}

}  // namespace

PolicyState *
PolicyEnforce_GetState(void)
{
   return pe.state;
}

// The answer sticks once it is true: the configuration is looked at only while the main flag is
// unset, and nothing here clears the flag again.
bool
PolicyEnforce_IsManaged(void)
{
   if (!Main_IsManagedVM() && PolicyPath_IsManagedVM(nullptr)) {
      Main_SetManagedVM(true);
   }
   return Main_IsManagedVM();
}

// A failed power-on goes through the same teardown as a normal power-off, including the power-off
// report and the saving of the policy file if the state already exists.
bool
PolicyEnforce_PowerOn(void)
{
   bool ok = PowerOnSteps();
   if (!ok) {
      PolicyEnforce_PowerOff();
   }
   return ok;
}

bool
PolicyEnforce_Init(void)
{
   /* The device registry asks the policy from here on (it allows nothing before the state). */
   (void)Device_SetPolicyCheck(PolicyEnforce_DeviceAllowed);
   /* So do the USB connections and the guest's policy requests. */
   (void)Usb_SetPolicyCheck(PolicyEnforce_UsbAllowed);
   (void)NamedCmd_SetPolicyRequest(PolicyEnforce_GuestRequest);
   // The flag keeps a repeated Init from registering the slot twice. The power-off clears it when
   // it gives the slot back.
   if (!pe.slotRegistered) {
      (void)NamedCmd_Register(POLICYENF_CMD_SLOT, POLICYENF_CMD_SETTING, POLICYENF_CMD_WORD,
                              PolicyEnforce_GuestCommand, nullptr);
      pe.slotRegistered = true;
   }
   // An unmanaged machine gets no state at all. The result is then just whether the library lets
   // such machines run, and true with a NULL state is a valid outcome.
   if (!PolicyEnforce_IsManaged()) {
      bool may = Lib()->unmanagedMayRun();
      if (!may) {
         Names names;
         PolicyEnforce_MarkFailed();
         Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_UNMANAGED, names.product, names.admin);
      }
      return may;
   }

   VmdbCtx *ctx = RootCtx("the policy state");
   std::string base = std::string(VmVmdb_GetVmRoot()) + POLICYENF_NODE_POLICY_STATE;
   // A missing context is turned into POLICY_FAILED, so one branch deals with all the ways to end
   // up without a usable state.
   int err = ctx != nullptr ? Lib()->createState(ctx, base.c_str(), &pe.state) : POLICY_FAILED;
   Vmdb_FreeCtx(ctx);
   if (err != 0 || pe.state == nullptr || Lib()->ownFailure(pe.state)) {
      Log_Message("POLICY: the policy state cannot be created (%d).\n", err);
      // createState can succeed while ownFailure still reports a problem. Such a state is
      // destroyed and the pointer cleared, or the power-off would report on it and save its policy
      // file.
      if (pe.state != nullptr) {
         Lib()->destroyState(pe.state);
         pe.state = nullptr;
      }
      Names names;
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_NO_STATE, names.product);
      return false;
   }

   // Only the warning depends on the present value. The setting is written in either case.
   if (Lib()->forcesSetting(pe.state)) {
      char *value = Config_GetString(POLICYENF_SETTING_FORCED_DEFAULT, "%s",
                                     POLICYENF_SETTING_FORCED);
      if (value == nullptr || strcasecmp(value, POLICYENF_SETTING_FORCED_EXPECTED) != 0) {
         Log_Warning("POLICY: \"%s\" is \"%s\"; the policy sets it to \"%s\".\n",
                     POLICYENF_SETTING_FORCED, value != nullptr ? value : "",
                     POLICYENF_SETTING_FORCED_VALUE);
      }
      free(value);
      SetInLayer1(POLICYENF_SETTING_FORCED, POLICYENF_SETTING_FORCED_VALUE);
   }

   char *configPath = Config_GetFileNameCopy();
   // Without a configuration file name there is nothing to look up a roaming record for, and Init
   // succeeds without one.
   bool ok = configPath == nullptr || PrepareRoamingCache(configPath);
   free(configPath);
   return ok;
}

// Runs the checks in a fixed order and stops at the first refusal, so the user sees one message
// rather than several. Needs a state from PolicyEnforce_Init. The minutes stay -1 when a check
// before the expiration refuses, and afterwards hold what checkExpiration reported, even if it
// refused.
bool
PolicyEnforce_Checks(int32_t *minutes)
{
   const PolicyEnforceLib *lib = Lib();
   PolicyState *st = pe.state;
   Names names;
   *minutes = -1;

   char *required = nullptr;
   if (!lib->checkClientVersion(st, &required)) {
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_CLIENT_VERSION, names.product, ProductState_GetName(),
                  required != nullptr ? required : "");
      free(required);
      return false;
   }
   free(required);

   struct Refusal {
      int (*check)(PolicyState *state, bool *allowed);
      const char *what;
      const char *msg;
   };
   // These two checks share a signature and a way of refusing, so they are table rows. A further
   // check of the same shape needs only another row, and the rows run in order.
   const Refusal refusals[] = {
      {lib->checkCreatorID, "creator identifier", POLICYENF_MSG_CREATOR},
      {lib->checkHostPolicyRequirement, "host policy requirement", POLICYENF_MSG_HOST_REQUIREMENT},
   };
   for (const Refusal &r : refusals) {
      // Reset on each pass, so that one check's permission cannot carry over to the next.
      bool allowed = false;
      int err = r.check(st, &allowed);
      if (err != 0) {
         Log_Message("POLICY: the %s cannot be checked (%d).\n", r.what, err);
      }
      if (err != 0 || !allowed) {
         PolicyEnforce_MarkFailed();
         Msg_PostFmt(MSG_ERROR, r.msg, names.product, names.admin);
         return false;
      }
   }

   bool finalized = false;
   int err = lib->checkFinalization(st, &finalized);
   if (err != 0 || !finalized) {
      Log_Message("POLICY: the machine is not finalized (%d).\n", err);
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_NOT_FINALIZED, names.product);
      return false;
   }

   // Only the existence of a name matters here; the copy is freed unused.
   char *configPath = Config_GetFileNameCopy();
   if (configPath == nullptr) {
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_NO_CONFIG_PATH);
      return false;
   }
   free(configPath);

   char *expirationText = nullptr;
   char *errorText = nullptr;
   int32_t left = -1;
   bool passed = lib->checkExpiration(st, &left, &expirationText, &errorText);
   *minutes = left;
   // An error text refuses the start even if the check itself passed. A pass may still bring an
   // expiration text, which is shown as a warning; with a NULL text the call shows nothing.
   if (passed && errorText == nullptr) {
      PolicyEnforce_ShowExpiration(expirationText, left, 0, 0, nullptr);
      free(expirationText);
   } else {
      PolicyEnforce_MarkFailed();
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_EXPIRED, errorText != nullptr ? errorText : "");
      free(expirationText);
      free(errorText);
      return false;
   }

   // Asked once, because it picks between message variants for both the revocation and the cache
   // check, and also suppresses the cache warning below.
   bool tarpo = lib->isTarpo(st);
   if (!lib->checkNotRevoked(st)) {
      PolicyEnforce_MarkFailed();
      if (tarpo) {
         Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_REVOKED_VDI);
      } else {
         Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_REVOKED, names.product);
      }
      return false;
   }

   char *detail = nullptr;
   char *cacheText = nullptr;
   int32_t cacheMinutes = 0, low = 0, high = 0;
   bool ok = lib->checkCacheExpiration(st, &detail, &cacheText, &cacheMinutes, &low, &high);
   // A passed check can still bring a text, which warns of a cache about to expire. The low and
   // high values go along so that the same warning is not shown twice.
   if (ok) {
      if (cacheText != nullptr && !tarpo) {
         PolicyEnforce_ShowExpiration(nullptr, cacheMinutes, low, high, cacheText);
      }
   } else {
      // A duration is only formatted for a positive number of minutes. Without one, the message
      // that needs no duration is used.
      char *duration = cacheMinutes > 0 ? lib->formatDuration(cacheMinutes) : nullptr;
      PolicyEnforce_MarkFailed();
      const char *d = detail != nullptr ? detail : "";
      if (duration != nullptr) {
         Msg_PostFmt(MSG_ERROR, tarpo ? POLICYENF_MSG_CACHE_EXPIRED_EX_VDI
                                      : POLICYENF_MSG_CACHE_EXPIRED_EX, duration, d);
      } else {
         Msg_PostFmt(MSG_ERROR, tarpo ? POLICYENF_MSG_UNAVAILABLE_SERVER_VDI
                                      : POLICYENF_MSG_UNAVAILABLE_SERVER, d);
      }
      free(duration);
   }
   free(detail);
   free(cacheText);
   return ok;
}

void
PolicyEnforce_MarkFailed(void)
{
   VmdbCtx *ctx = RootCtx("the failure flag");
   if (ctx == nullptr) {
      return;
   }
   VmdbError rc = Vmdb_SetBool(ctx, POLICYENF_NODE_FAILED, true);
   if (rc < 0) {
      Log_Message("POLICY: the failure flag cannot be set: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
   }
   Vmdb_FreeCtx(ctx);
}

// Posts up to two independent warnings, each skipped when its text is NULL. The expiration notice
// is limited by a flag in VMDB, the cache notice by the values remembered in this process. The
// minutes belong to whichever text is given.
void
PolicyEnforce_ShowExpiration(const char *expirationText, int32_t minutes, int32_t valueLow,
                             int32_t valueHigh, const char *cacheText)
{
   Names names;
   if (expirationText != nullptr) {
      VmdbCtx *ctx = RootCtx("the expiration notice");
      // Counts as not shown when the flag cannot be read or there is no context, so in doubt the
      // warning is repeated rather than lost.
      bool shown = false;
      if (ctx != nullptr && Vmdb_GetBool(ctx, POLICYENF_NODE_EXPIRATION_SHOWN, &shown) < 0) {
         shown = false;
      }
      if (!shown) {
         Msg_PostFmt(MSG_WARNING, POLICYENF_MSG_EXPIRATION_WARNING, names.product, minutes,
                     minutes, expirationText);
         if (ctx != nullptr) {
            (void)Vmdb_SetBool(ctx, POLICYENF_NODE_EXPIRATION_SHOWN, true);
         }
      }
      Vmdb_FreeCtx(ctx);
   }
   // The separate flag is needed because 0 and 0 could be a real pair, which the initial values
   // alone would hide. A changed pair brings the warning up again.
   if (cacheText != nullptr &&
       (!pe.cacheShown || pe.shownLow != valueLow || pe.shownHigh != valueHigh)) {
      // Days are rounded at twelve hours: 2200 minutes are 1 day, 12 hours and 40 minutes and are
      // shown as 2 days, while 2100 minutes leave 11 hours and stay 1 day. Below a day nothing is
      // rounded: 130 minutes are 2 hours and 10 minutes.
      int32_t days = minutes / 1440;
      int32_t hours = minutes % 1440 / 60;
      int32_t rest = minutes % 60;
      if (days > 0) {
         Msg_PostFmt(MSG_WARNING, POLICYENF_MSG_CACHE_DAYS, names.product,
                     days + (hours > 11 ? 1 : 0), cacheText);
      } else if (hours > 0) {
         Msg_PostFmt(MSG_WARNING, POLICYENF_MSG_CACHE_HOURS, names.product, hours, rest,
                     cacheText);
      } else {
         Msg_PostFmt(MSG_WARNING, POLICYENF_MSG_CACHE_MINUTES, names.product, rest, cacheText);
      }
      pe.cacheShown = true;
      pe.shownLow = valueLow;
      pe.shownHigh = valueHigh;
   }
}

// Nothing in here stops the power-on: failures are logged, and one to read the variables is also
// posted. The guest learns the outcome from the status variable set at the end, which holds the
// error number, the "none" status or the "ok" status.
void
PolicyEnforce_ApplyGuestVariables(PolicyState *state)
{
   char *text = nullptr;
   int err = Lib()->guestVariables(state, &text);
   std::string status;
   if (err != 0) {
      Log_Message("POLICY: the policy's guest variables cannot be read (%d).\n", err);
      Names names;
      Msg_PostFmt(MSG_WARNING, POLICYENF_MSG_GUESTVAR_ERROR, names.product, err);
      status = std::to_string(err);
   } else if (text == nullptr) {
      status = POLICYENF_STATUS_NONE;
   } else {
      Log_Message("POLICY: guest variables of the policy:\n%s\n", text);
      const size_t prefixLength = strlen(GUESTVAR_PREFIX);
      const char *p = text;
      // Each pass takes one line and accepts both line endings. For "a=1\r\nb=2" the first length
      // is 4 and the parsed length 3. The pointer then moves 4 characters to the newline and one
      // past it. An empty line has length 0 and advances by its newline alone, so the loop still
      // ends.
      while (*p != '\0') {
         const char *end = strchr(p, '\n');
         size_t length = end != nullptr ? (size_t)(end - p) : strlen(p);
         size_t lineLength = length > 0 && p[length - 1] == '\r' ? length - 1 : length;
         char *name = nullptr;
         char *value = nullptr;
         (void)DictLL_ReadLine(p, lineLength, &name, &value);
         Log_Message("POLICY: guest variable line: %s = %s\n", name != nullptr ? name : "",
                     value != nullptr ? value : "");
         // A line that yields no name or no value is skipped without stopping the rest. One known
         // name goes into the configuration, compared without regard to case. Names with the guest
         // variable prefix, compared exactly, go to the guest, and other names are only logged.
         if (name != nullptr && value != nullptr) {
            if (strcasecmp(name, POLICYENF_SETTING_GUEST_LINE) == 0) {
               SetInLayer1(POLICYENF_SETTING_GUEST_LINE, value);
            } else if (strncmp(name, GUESTVAR_PREFIX, prefixLength) == 0) {
               int rc = GuestVar_Set(name, value);
               if (rc != 0) {
                  Log_Message("POLICY: the guest variable \"%s\" cannot be set (%d).\n", name, rc);
               }
            } else {
               Log_Message("POLICY: the line of \"%s\" is ignored.\n", name);
            }
         }
         free(name);
         free(value);
         p += length;
         if (*p == '\n') {
            p++;
         }
      }
      status = POLICYENF_STATUS_OK;
   }
   // One free serves all three branches, since a failed call may have stored a text as well.
   free(text);
   (void)GuestVar_Set(POLICYENF_GUESTVAR_STATUS, status.c_str());
}

// Also the undo of a failed power-on, so each part tests whether its object exists. The order
// matters: report first, then stop what could call back into the policy, then save and settle the
// roaming session, and destroy the state only after its last use.
void
PolicyEnforce_PowerOff(void)
{
   const PolicyEnforceLib *lib = Lib();
   if (pe.state != nullptr) {
      bool allowed = true;
      char *text = nullptr;
      int err = lib->powerOffReport(pe.state, &allowed, &text);
      if (err != 0) {
         Log_Message("POLICY: the power-off report failed (%d).\n", err);
         Names names;
         Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_POWEROFF_ERROR, names.product,
                     text != nullptr ? text : "");
      } else if (!allowed) {
         Log_Message("POLICY: the power-off report refused: %s\n", text != nullptr ? text : "");
      }
      free(text);
   }
   Quarantine_UnregisterLevelCallback();
   PolicyRecheck_Unschedule();
   Quarantine_Stop();
   if (pe.slotRegistered) {
      NamedCmd_Unregister(POLICYENF_CMD_SLOT);
      pe.slotRegistered = false;
   }
   if (pe.state != nullptr) {
      // Both calls need the state, so they come before destroyState. A failed save is logged and
      // does not hold up the rest.
      lib->updateCurrentTime(pe.state);
      int err = lib->savePolicyFile(pe.state);
      if (err != 0) {
         Log_Message("POLICY: the policy file cannot be saved (%d).\n", err);
      }
   }
   if (pe.roaming != nullptr) {
      RoamingSpaceWatch_Stop();
      /*
       * Fresh caches only when no session of this run is open: an open
       * session's writes are still to be committed or discarded by its end
       * action, which runs after this.
       */
      if (!RoamingSession_IsOpen()) {
         SnapshotError err = Snapshot_DiscardAndCreateNewCaches(pe.roaming);
         if (err != 0) {
            Log_Message("POLICY: the roaming caches cannot be renewed: %s\n",
                        Snapshot_ErrorText(err));
         }
      }
   }
   // A violation commits the open session when there is no state to ask, when the mode cannot be
   // read or when it is 0. With any other mode nothing is forced here, and the session keeps its
   // own end action. This has to run while the state still exists.
   if (PolicyRecheck_ViolationSet() && RoamingSession_IsOpen() && RoamingSession_Validate()) {
      int mode = 0;
      if (pe.state == nullptr) {
         RoamingSession_ForceEndAction(VMSNAP_ROAMING_COMMIT);
      } else if (lib->roamingSyncMode(pe.state, &mode) != 0 || mode == 0) {
         Log_Message("POLICY: the session of the violating machine is committed.\n");
         RoamingSession_ForceEndAction(VMSNAP_ROAMING_COMMIT);
      }
   }
   lib->releaseRuntime();
   if (pe.state != nullptr) {
      lib->destroyState(pe.state);
      pe.state = nullptr;
   }
   // The guard was started with this record, so it is released before the record is freed.
   if (pe.roaming != nullptr) {
      RoamingVMSpaceGuard_Free();
      Snapshot_FreeRoamingVMInfo(pe.roaming);
      pe.roaming = nullptr;
   }
   // With cacheShown cleared, the next run shows its first cache warning even if the low and high
   // values are the same as before.
   pe.resourcesDir.clear();
   pe.cacheShown = false;
   pe.guestCmdSent = false;
   PolicyRecheck_Reset();
}

/* ---- decisions and requests ---- */

bool
PolicyEnforce_DeviceAllowed(const char *deviceName)
{
   // The order decides who wins: an unmanaged machine allows each device without asking anyone,
   // and an installed decision function comes before the state and the library.
   if (!Main_IsManagedVM()) {
      return true;
   }
   if (deviceDecision != nullptr) {
      return deviceDecision(deviceName);
   }
   if (pe.state == nullptr) {
      /* No device connects before the policy's power-on has made its state. */
      return false;
   }
   // An error from the library counts as a refusal, even if it stored true.
   bool allowed = false;
   return Lib()->deviceAllowed(pe.state, deviceName, &allowed) == 0 && allowed;
}

bool
PolicyEnforce_UsbAllowed(uint32_t key1, uint32_t key2, uint32_t families)
{
   // Unlike for devices, an installed function is asked first, without looking at whether the
   // machine is managed.
   if (usbDecision != nullptr) {
      return usbDecision(key1, key2, families);
   }
   if (pe.state == nullptr) {
      return true;
   }
   bool allowed = false;
   return Lib()->usbAllowed(pe.state, key1, key2, families, &allowed) == 0 && allowed;
}

// Returns the previous function so that a caller can put it back; NULL restores the built-in
// decision. The registry's check is installed here too, so the function takes effect without
// waiting for PolicyEnforce_Init.
PolicyDeviceDecisionFn
PolicyEnforce_SetDeviceDecision(PolicyDeviceDecisionFn fn)
{
   PolicyDeviceDecisionFn old = deviceDecision;
   deviceDecision = fn;
   (void)Device_SetPolicyCheck(PolicyEnforce_DeviceAllowed);
   return old;
}

PolicyUsbDecisionFn
PolicyEnforce_SetUsbDecision(PolicyUsbDecisionFn fn)
{
   PolicyUsbDecisionFn old = usbDecision;
   usbDecision = fn;
   (void)Usb_SetPolicyCheck(PolicyEnforce_UsbAllowed);
   return old;
}

// The reply points into pe.reply. The caller must not free it and has to use it before the next
// request overwrites it. A reply is set on every path, also when the result is false.
bool
PolicyEnforce_GuestRequest(const char *request, size_t length, const char **reply,
                           size_t *replyLength)
{
   if (pe.state == nullptr) {
      pe.reply = POLICYENF_REPLY_NOT_MANAGED;
      *reply = pe.reply.c_str();
      *replyLength = pe.reply.size();
      return false;
   }
   char *configPath = Config_GetFileNameCopy();
   char *answer = nullptr;
   size_t answerLength = 0;
   char *message = nullptr;
   int err = Lib()->imageCustRequest(pe.state, request, length, configPath, Config_GetMainDict(),
                                     &answer, &answerLength, &message);
   free(configPath);
   /* A domain-join answer holds credentials: no copy of it is left behind unwiped. */
   explicit_bzero(pe.reply.data(), pe.reply.size());
   // Copied by length, so an answer may contain zero bytes. The copy has to be made before the
   // library's buffer is released.
   pe.reply.assign(answer != nullptr ? answer : "", answer != nullptr ? answerLength : 0);
   ImgCust_FreeReply(answer, answerLength);
   *reply = pe.reply.c_str();
   *replyLength = pe.reply.size();
   // Independent of the result: a message is posted even for a request that succeeded.
   if (message != nullptr) {
      Msg_PostFmt(MSG_ERROR, POLICYENF_MSG_GUEST_REQUEST, message);
      free(message);
   }
   // The codes 25 and 28 ask for a follow-up action and are not failures, so both end in true.
   // Other non-zero codes are logged and return false.
   if (err == 25) {
      Main_RequestStop();
   } else if (err == 28) {
      Snapshot_BeginConsolidate(nullptr, nullptr, ConsolidateDone, nullptr);
   } else if (err != 0) {
      Log_Message("POLICY: the guest's policy request failed (%d).\n", err);
      return false;
   }
   return true;
}

// The text is matched without regard to case, and its position in the table is the kind given to
// the library: "Reimage" becomes 1. Reordering the table would change what is recorded. An unknown
// or NULL text leaves -1 and fails with POLICY_INVALID_ARGS, without calling the library.
bool
PolicyEnforce_RecordSnapshot(int32_t uid, const char *uidText, char **message)
{
   static const char *const kinds[] = {"ondex", "reimage", "crypto"};
   int kind = -1;
   for (int i = 0; uidText != nullptr && i < 3; i++) {
      if (strcasecmp(uidText, kinds[i]) == 0) {
         kind = i;
      }
   }
   int err = pe.state == nullptr || kind < 0
                ? POLICY_INVALID_ARGS
                : Lib()->recordSnapshotUID(pe.state, kind, uid);
   if (err == 0) {
      Log_Message("POLICY: snapshot %d recorded as \"%s\".\n", uid, uidText);
      return true;
   }
   Log_Message("POLICY: snapshot %d cannot be recorded as \"%s\" (%d).\n", uid,
               uidText != nullptr ? uidText : "", err);
   // The caller has to initialise *message, since it is read here. A text already there is kept;
   // otherwise a general one is filled in.
   if (*message == nullptr) {
      *message = Msg_GetStringCopy(POLICYENF_MSG_POLICY_FAILED);
   }
   return false;
}

bool
PolicyEnforce_ApplyUpdate(const PolicyUpdateRecord *update, char **message)
{
   // A missing state or update is refused before the library is called. After a success the
   // re-check is started, so that the new policy is applied to the running machine, and its own
   // result does not change the answer.
   int err = pe.state == nullptr || update == nullptr
                ? POLICY_INVALID_ARGS
                : Lib()->applyUpdate(pe.state, update, message);
   if (err == 0) {
      Log_Message("POLICY: policy update applied; re-checking.\n");
      (void)PolicyRecheck_Start();
      return true;
   }
   Log_Message("POLICY: the policy update failed (%d).\n", err);
   if (*message == nullptr) {
      *message = Msg_GetStringCopy(POLICYENF_MSG_POLICY_FAILED);
   }
   return false;
}

// Answers the guest's command word by queuing one command for the guest. Only the first call of a
// run does so; later ones get an empty reply marked as failed until the power-off clears the flag.
bool
PolicyEnforce_GuestCommand(void *, int, const char *, size_t, const char **reply,
                           size_t *replyLength)
{
   if (pe.guestCmdSent) {
      return Tools_SetReply(reply, replyLength, "", false);
   }
   pe.guestCmdSent = true;
   // The command is a row of zero-terminated strings: parts 1 and 2 joined, part 3, and a single
   // dot. The zeros are appended as characters and counted by size(), so the length is that of the
   // three parts plus 4. Treating it as a C string would cut it at the first zero.
   std::string text = std::string(POLICYENF_CMD_PART1) + POLICYENF_CMD_PART2;
   text += '\0';
   text += POLICYENF_CMD_PART3;
   text += '\0';
   text += '.';
   text += '\0';
   // Allocated with malloc because GuestCmdDone releases it with free. It has to outlive this
   // call, which the local string does not.
   char *buffer = static_cast<char *>(malloc(text.size()));
   if (buffer == nullptr) {
      Panic("POLICY: out of memory for the guest command.\n");
   }
   memcpy(buffer, text.data(), text.size());
   GuestCmdMsg *cmd = GuestCmd_Send(POLICYENF_CMD_LISTENER, buffer, (uint32_t)text.size(),
                                    GuestCmdDone, buffer, POLICYENF_CMD_TIMEOUT_US);
   Log_Warning("POLICY: guest command %p queued for \"%s\".\n", static_cast<void *>(cmd),
               POLICYENF_CMD_LISTENER);
   // Without a queued command the buffer is freed here. Otherwise it belongs to the completion
   // callback and must not be touched again.
   if (cmd == nullptr) {
      free(buffer);
      return Tools_SetReply(reply, replyLength, "", false);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}
