/*
 * policyLib.cpp --
 *
 *    The process's table of policy library calls (policyEnforce.h) over
 *    lib/policy; the guest's customization requests go to its handler
 *    (ImgCust_HandleGuestRequest), the device decisions to the policy's
 *    device list, the re-check interval to its update frequency, whether
 *    the machine may start now and the power-off report to the policy's
 *    power hooks, and the quarantine to the zones of the policy's
 *    quarantine configuration (a query puts the configuration in force and
 *    answers the state; the change notification is a VMDB watch of that
 *    configuration). Whether an unmanaged machine may run is the host
 *    policy file's flag (no host policy: it may); the guest-variable text
 *    is the output of the policy's guest information script (switched
 *    off: none). A re-check ends with "server not reachable" (27: this
 *    host has no management server to ask, and the re-check treats that
 *    as an ended re-check).
 */
#include "qor/policyEnforce/policyEnforce.h"

#include "qor/policyEnforce/policyEnforceConsts.h"

#include "config/config.h"
#include "dict/policyPath.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "platform/platShellFolder.h"
#include "policy/imgCust.h"
#include "policy/netQuarantine.h"
#include "policy/policy.h"
#include "policy/policyProbe.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

/*
 * The machine's policy state over the VM tree. The process's own values
 * (the local properties: quarantine settings, lifetimes, whether the
 * domain join needs credentials ...) are those the managed machine's
 * policy file keeps, read with the obfuscation key beside it; a file
 * that cannot be read is logged and leaves them unset.
 */
int
LibCreateState(VmdbCtx *ctx, const char *basePath, PolicyState **state)
{
   int err = Policy_CreateState(ctx, basePath, nullptr, state);
   char *policyFile = nullptr;
   if (err != 0 || !PolicyPath_IsManagedVM(nullptr) ||
       !PolicyPath_Get(POLICYPATH_POLICY_FILE, &policyFile)) {
      free(policyFile);
      return err;
   }
   KeySafeUserRing *ring = nullptr;
   if (!KeySafeUserRing_CreateObfuscation(policyFile, &ring)) {
      ring = nullptr;
   }
   if (Policy_LoadPolicyFile(*state, policyFile, ring) != POLICY_OK) {
      Log_Message("POLICY: the values of the policy file %s cannot be read.\n", policyFile);
   }
   KeySafeUserRing_Destroy(ring);
   free(policyFile);
   return err;
}

void
LibDestroyState(PolicyState *state)
{
   (void)Policy_DestroyState(state);
}

bool
LibOwnFailure(PolicyState *)
{
   return false;
}

/*
 * The host policy file's flag; a host without the file (the usual case)
 * admits unmanaged machines without reading further.
 */
bool
LibUnmanagedMayRun(void)
{
   char *common = nullptr;
   if (PlatShellFolder_GetPath(CSIDL_COMMON_APPDATA, &common) != 0 || common == nullptr) {
      free(common);
      return true;
   }
   std::string path = std::string(common) + "/" + POLICY_HOST_POLICY_FILE;
   free(common);
   std::replace(path.begin(), path.end(), '\\', '/');
   return access(path.c_str(), F_OK) != 0 || Policy_HostPolicyFlag();
}

/* A finalized package keeps the machine's remote debugging off. */
bool
LibForcesSetting(PolicyState *state)
{
   bool finalized = false;
   return Policy_CheckFinalization(state, &finalized) == POLICY_OK && finalized;
}

int
LibRoamingSyncMode(PolicyState *state, int *mode)
{
   return Policy_GetExitBehavior(state, mode);
}

bool
LibCheckClientVersion(PolicyState *state, char **required)
{
   return Policy_CheckClientVersion(state, required);
}

int
LibCheckFinalization(PolicyState *state, bool *finalized)
{
   return Policy_CheckFinalization(state, finalized);
}

/* The validity window in minutes; the administrator's warning when due. */
bool
LibCheckExpiration(PolicyState *state, int32_t *minutes, char **expirationText,
                   char **errorText)
{
   int32_t days = -1;
   bool ok = Policy_CheckExpiration(state, &days, expirationText, errorText, nullptr);
   *minutes = days < 0 ? -1 : days * 1440;
   return ok;
}

bool
LibCheckCacheExpiration(PolicyState *state, char **detail, char **cacheText, int32_t *minutes,
                        int32_t *valueLow, int32_t *valueHigh)
{
   int32_t lifetime = 0;
   int64_t expireTime = 0;
   bool ok = Policy_CheckCacheExpiration(state, detail, cacheText, &lifetime, minutes,
                                         &expireTime);
   *valueLow = (int32_t)(uint32_t)expireTime;
   *valueHigh = (int32_t)(expireTime >> 32);
   return ok;
}

/* The guest information script's properties: switched on, prefix, path, suffix, time-out. */
constexpr int kGuestInfoScript = 63;

/*
 * The guest-variable text: the standard output of the policy's guest
 * information script (run like the power hooks, from the resources
 * directory). Switched off: no text and 0. A script that cannot be run or
 * that ends with another exit code than 0 is its error, and no text.
 */
int
LibGuestVariables(PolicyState *state, char **text)
{
   *text = nullptr;
   bool enabled = false;
   int rc = Policy_GetProperties(state, kGuestInfoScript, &enabled, POLICY_PROP_END);
   if (rc != POLICY_OK || !enabled) {
      return rc;
   }
   char *prefix = nullptr, *path = nullptr, *suffix = nullptr;
   int32_t timeout = 0;
   rc = Policy_GetProperties(state, kGuestInfoScript + 1, &prefix, kGuestInfoScript + 2, &path,
                             kGuestInfoScript + 3, &suffix, kGuestInfoScript + 4, &timeout,
                             POLICY_PROP_END);
   char *output = nullptr;
   char *message = nullptr;
   if (rc == POLICY_OK) {
      rc = PolicyScriptRun(state, nullptr, timeout, nullptr, path, prefix, suffix, &output,
                           &message);
   }
   free(prefix);
   free(path);
   free(suffix);
   if (message != nullptr) {
      Log_Message("POLICY: guest information script: %s\n", message);
      free(message);
   }
   if (rc != POLICY_OK) {
      free(output);
      return rc;
   }
   *text = output;
   return 0;
}

int
LibMayStartNow(PolicyState *state, bool *allowed, char **errorText)
{
   return Policy_RunPowerHook(state, true, allowed, errorText);
}

int
LibPowerOffReport(PolicyState *state, bool *allowed, char **text)
{
   return Policy_RunPowerHook(state, false, allowed, text);
}

void
LibReleaseRuntime(void)
{
}

int
LibSavePolicyFile(PolicyState *state)
{
   return Policy_SavePolicyFile(state);
}

void
LibUpdateCurrentTime(PolicyState *state)
{
   int64_t now = 0;
   if (!PolicyUpdateCurrentTime(state, &now)) {
      Log_Message("POLICY: the policy's clock is ahead of the host's.\n");
   }
}

int
LibDeviceAllowed(PolicyState *state, const char *name, bool *allowed)
{
   return Policy_IsDeviceAllowed(state, name, allowed);
}

int
LibGetDeviceRecord(PolicyState *state, const char *name, bool *byPolicy, bool *second)
{
   *second = false;
   return Policy_GetDeviceValue(state, name, byPolicy);
}

int
LibSetDeviceRecord(PolicyState *state, const char *name, bool byPolicy, bool allowed)
{
   return Policy_SetDeviceValues(state, name, byPolicy, allowed);
}

int
LibUsbAllowed(PolicyState *state, uint32_t key1, uint32_t key2, uint32_t families, bool *allowed)
{
   (void)key2;
   return Policy_IsUsbDeviceAllowed(state, (int32_t)(key1 >> 16), (int32_t)(key1 & 0xFFFF),
                                    (int32_t)families, allowed);
}

int
LibRecordSnapshotUID(PolicyState *state, int kind, int32_t uid)
{
   return Policy_RecordSnapshotUID(state, kind, uid);
}

/*
 * The update's USB family masks as elements of the policy's USB list
 * ("policySet/usbDevices/#"): a family-only element (vendor and product
 * -1, which no device has) refuses the blocked families, a second one
 * admits the allowed families; a mask of 0 adds none. The elements of an
 * earlier update are replaced, those the administrator wrote stay ahead
 * of them. 0, or 15 on a VMDB failure.
 */
int
LibApplyUsbFamilies(PolicyState *state, int32_t allowed, int32_t blocked)
{
   VmdbCtx *ctx = Policy_GetVmdbCtx(state);
   std::string list = std::string(Policy_GetBasePath(state)) + "policySet/usbDevices/#";
   if (ctx == nullptr || list.size() > 200) {
      return POLICY_INVALID_ARGS;
   }
   std::vector<std::string> earlier;
   char element[VMDB_PATH_SIZE + 1];
   std::string at = list;
   VmdbError rc;
   while ((rc = Vmdb_GetNextSibling(ctx, at.c_str(), element)) == 0) {
      at = element;
      int32_t vendor = 0, product = 0;
      if (Vmdb_GetInt(ctx, (at + "/vendorID").c_str(), &vendor) >= 0 &&
          Vmdb_GetInt(ctx, (at + "/productID").c_str(), &product) >= 0 && vendor == -1 &&
          product == -1) {
         earlier.push_back(at);
      }
   }
   if (rc < 0) {
      return POLICY_INVALID_ARGS;
   }
   for (const std::string &e : earlier) {
      if (Vmdb_Unset(ctx, e.c_str()) < 0) {
         return POLICY_INVALID_ARGS;
      }
   }
   for (auto [mask, allow] : {std::pair{blocked, false}, std::pair{allowed, true}}) {
      if (mask == 0) {
         continue;
      }
      if (Vmdb_NewArrayIndex(ctx, list.c_str(), element) < 0) {
         return POLICY_INVALID_ARGS;
      }
      std::string e = element;
      if (Vmdb_SetInt(ctx, (e + "/vendorID").c_str(), -1) < 0 ||
          Vmdb_SetInt(ctx, (e + "/productID").c_str(), -1) < 0 ||
          Vmdb_SetInt(ctx, (e + "/family").c_str(), mask) < 0 ||
          Vmdb_SetBool(ctx, (e + "/allow").c_str(), allow) < 0) {
         return POLICY_INVALID_ARGS;
      }
   }
   return POLICY_OK;
}

/*
 * The managed-VM command's policy update: its values go into the policy
 * (the cache lifetime in minutes, -1 unlimited, restarts the cache's expiry
 * when the update asks; no disk set keeps the one in force) and the policy
 * file is written. A value the policy refuses fails the update.
 */
int
LibApplyUpdate(PolicyState *state, const PolicyUpdateRecord *u, char **message)
{
   *message = nullptr;
   int err = Policy_SetProperties(
      state, POLICY_PROP_REVOKED, (int)u->revoked, POLICY_PROP_CACHE_MINUTES, u->cacheLifetime,
      POLICY_PROP_USB_DEFAULT_ALLOWED, (int)u->usbAllowed, POLICY_PROP_REQUESTED_TIME,
      u->requestedTime, POLICY_PROP_REQUEST_CAN_DEFER, (int)u->requestCanDefer,
      POLICY_PROP_REPLICATION_FREQUENCY, u->targetReplicationFrequency,
      POLICY_PROP_USER_DEFERRABLE_REPLICATION, (int)u->userDeferrableReplication,
      POLICY_PROP_DESTROY_ON_INVALID_SESSION, (int)u->destroyOnInvalidSession,
      POLICY_PROP_DESTROY_ON_CHECKIN, (int)u->destroyOnCheckin,
      POLICY_PROP_USER_REPLICATION_ALLOWED, (int)u->userReplicationAllowed, POLICY_PROP_END);
   if (err == 0 && u->disksReplicated != nullptr && u->disksReplicated[0] != '\0') {
      err = Policy_SetProperties(state, POLICY_PROP_DISKS_REPLICATED, u->disksReplicated,
                                 POLICY_PROP_END);
   }
   if (err == 0) {
      err = LibApplyUsbFamilies(state, u->allowedUsbFamilies, u->blockedUsbFamilies);
   }
   if (err == 0 && u->updateCacheExpireTime) {
      int64_t now = Policy_GetCurrentTimeSec();
      int64_t expire = u->cacheLifetime < 0 ? -1 : now + (int64_t)u->cacheLifetime * 60;
      err = Policy_SetProperties(state, POLICY_PROP_CACHE_EXPIRE, expire, POLICY_PROP_END);
   }
   if (err == 0) {
      err = Policy_SavePolicyFile(state);
   }
   return err;
}

/* The guest's customization request; the reply may carry credentials (ImgCust_FreeReply). */
int
LibImageCustRequest(PolicyState *state, const char *request, size_t length, const char *configPath,
                    Dictionary *, char **reply, size_t *replyLength, char **message)
{
   void *answer = nullptr;
   *message = nullptr;
   int err = ImgCust_HandleGuestRequest(state, request, length, configPath, Config_GetKeyCache(),
                                        &answer, replyLength, message);
   *reply = static_cast<char *>(answer);
   return err;
}

int
LibRecheckInterval(PolicyState *state, int32_t *minutes)
{
   return Policy_GetRecheckInterval(state, minutes);
}

int
LibRecheckAsync(PolicyState *, PolicyRecheckDoneFn done, void *data)
{
   done(data, POLICY_SERVER_UNAVAILABLE);
   return 0;
}

int
LibQuarantineLevel(PolicyState *state, int32_t *level)
{
   NetQuarantineSettings settings;
   int rc = NetQuarantine_GetSettings(state, &settings);
   *level = rc == 0 ? NetQuarantine_ParseLevel(settings.logLevel.c_str()) : 0;
   return rc;
}

int
LibQuarantineSetLevel(PolicyState *, int32_t level)
{
   return NetQuarantine_SetSwitches(level);
}

/*
 * Puts the quarantine configuration in force (the zones are rebuilt only
 * when it changed) and answers its state at once, also when a completion
 * is given: nothing here waits for a server. While the quarantine filters
 * the filter level is the log level plus one, so that "mute" still
 * quarantines; the state's message comes with a change of the zone only.
 */
int
LibQuarantineQuery(PolicyState *state, QuarantineQueryDoneFn, QuarantineAnswer **answer)
{
   *answer = nullptr;
   bool rebuilt = false;
   int rc = NetQuarantine_Update(state, &rebuilt);
   if (rc != NETQUARANTINE_OK) {
      Log_Message("POLICY: the quarantine zones cannot be built (%d).\n", rc);
      return rc;
   }
   NetQuarantineState now;
   rc = NetQuarantine_ComputeState(state, &now);
   if (rc != 0) {
      Log_Message("POLICY: the quarantine state cannot be recorded (%d).\n", rc);
      return rc;
   }
   int32_t level = 0;
   if (now.inQuarantine && LibQuarantineLevel(state, &level) != 0) {
      level = 2;
   }
   QuarantineAnswer *a = static_cast<QuarantineAnswer *>(calloc(1, sizeof(QuarantineAnswer)));
   if (a == nullptr) {
      return POLICY_NO_MEMORY;
   }
   a->apply = 1;
   a->quarantined = now.inQuarantine ? 1 : 0;
   a->level = now.inQuarantine ? level + 1 : 0;
   a->message = now.changed && !now.message.empty() ? strdup(now.message.c_str()) : nullptr;
   *answer = a;
   return 0;
}

/* Changes are worth a notification while the quarantine filters. */
int
LibQuarantineNotifyWanted(PolicyState *, bool *known, bool *wanted)
{
   NetQuarantineZones zones;
   *known = true;
   *wanted = NetQuarantine_GetZones(&zones);
   return 0;
}

/*
 * The notification: a watch of the policy's quarantine configuration in
 * VMDB whose changes run the registered function (one at a time; a second
 * registration replaces the function). Poll-loop thread only.
 */
struct QuarantineWatch {
   VmdbCtx *ctx = nullptr;
   QuarantineNotifyFn fn = nullptr;
   void *data = nullptr;
};
QuarantineWatch gWatch;

const char kQuarantineConfig[] = "policySet/guestQuarantine/";

void
QuarantineConfigChanged(void *, VmdbChange *)
{
   if (gWatch.fn != nullptr) {
      gWatch.fn(gWatch.data);
   }
}

int
LibQuarantineNotify(PolicyState *state, QuarantineNotifyFn fn, void *data, bool on)
{
   if (!on) {
      if (gWatch.ctx != nullptr) {
         (void)Vmdb_RemovePathCallback(gWatch.ctx, kQuarantineConfig,
                                       reinterpret_cast<void *>(QuarantineConfigChanged));
         Vmdb_FreeCtx(gWatch.ctx);
      }
      gWatch = QuarantineWatch();
      return 0;
   }
   if (gWatch.ctx == nullptr) {
      VmdbCtx *ctx = nullptr;
      VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &ctx);
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, Policy_GetBasePath(state));
      }
      if (rc >= 0) {
         rc = Vmdb_AddPathCallback(ctx, kQuarantineConfig, VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                   reinterpret_cast<void *>(QuarantineConfigChanged));
      }
      if (rc < 0) {
         Log_Message("POLICY: the quarantine configuration cannot be watched: %s (%d).\n",
                     Vmdb_GetErrorText(rc), rc);
         Vmdb_FreeCtx(ctx);
         return POLICY_FAILED;
      }
      gWatch.ctx = ctx;
   }
   gWatch.fn = fn;
   gWatch.data = data;
   return 0;
}

int
LibSetNotificationLevel(PolicyState *state, int level)
{
   return NetQuarantine_SetLogLevel(state, level);
}

int
LibReconnectDelay(PolicyState *state, int32_t *seconds)
{
   *seconds = POLICYENF_RECONNECT_DELAY_DEFAULT;
   int32_t value = 0;
   if (Policy_GetPropertyInfo(POLICYENF_PROP_RECONNECT_DELAY) == nullptr ||
       Policy_GetProperties(state, POLICYENF_PROP_RECONNECT_DELAY, &value, POLICY_PROP_END) != 0) {
      return 0;
   }
   *seconds = value;
   return 0;
}

const PolicyEnforceLib defaultLib = {
   LibCreateState,
   LibDestroyState,
   LibOwnFailure,
   LibUnmanagedMayRun,
   LibForcesSetting,
   LibRoamingSyncMode,
   Policy_IsTarpoJexa,
   LibCheckClientVersion,
   Policy_CheckCreatorID,
   Policy_CheckHostPolicyRequirement,
   LibCheckFinalization,
   LibCheckExpiration,
   Policy_CheckNotRevoked,
   LibCheckCacheExpiration,
   Policy_FormatDuration,
   LibGuestVariables,
   LibMayStartNow,
   LibPowerOffReport,
   LibReleaseRuntime,
   LibSavePolicyFile,
   LibUpdateCurrentTime,
   LibDeviceAllowed,
   LibGetDeviceRecord,
   LibSetDeviceRecord,
   LibUsbAllowed,
   LibRecordSnapshotUID,
   LibApplyUpdate,
   LibImageCustRequest,
   LibRecheckInterval,
   LibRecheckAsync,
   LibQuarantineLevel,
   LibQuarantineSetLevel,
   LibQuarantineQuery,
   LibQuarantineNotifyWanted,
   LibQuarantineNotify,
   LibSetNotificationLevel,
   LibReconnectDelay,
};

const PolicyEnforceLib *currentLib = &defaultLib;

}  // namespace

const PolicyEnforceLib *
PolicyEnforce_DefaultLib(void)
{
   return &defaultLib;
}

const PolicyEnforceLib *
PolicyEnforce_SetLib(const PolicyEnforceLib *lib)
{
   const PolicyEnforceLib *old = currentLib;
   currentLib = lib != nullptr ? lib : &defaultLib;
   return old;
}

const PolicyEnforceLib *
PolicyEnforceGetLib(void)
{
   return currentLib;
}

void
Quarantine_FreeAnswer(QuarantineAnswer *answer)
{
   if (answer != nullptr) {
      free(answer->message);
      free(answer);
   }
}
