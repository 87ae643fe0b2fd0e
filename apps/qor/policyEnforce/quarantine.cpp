/*
 * quarantine.cpp --
 *
 *    The network quarantine of a running managed machine (contract in
 *    policyEnforce.h): the library's quarantine state queried and applied,
 *    the level put into the ten slots of the adapters' filter table and the
 *    rule set of the zone in force installed as every adapter's packet
 *    filter (switched on while the quarantine filters), the
 *    adapters on the normal connection moved to the quarantine connection
 *    (and back at the release) with a disconnect before and a delayed
 *    reconnect after, the 5-second poll while a decision is pending, and
 *    the VMDB callback of the notification level. Poll-loop thread only.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include "qor/policyEnforce/policyEnforceConsts.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "policy/netQuarantine.h"
#include "policy/policy.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/ethernet/netFilter.h"
#include "qor/qorRunState.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Carries the library's quarantine answers into the running machine. Quarantine_Update and
// Quarantine_Poll both query the library: an answer at hand goes straight to Quarantine_Apply,
// while a pending one comes later through Quarantine_QueryDone. Applying sets the filters first,
// then moves the adapters, then adds or drops the change notification. The shared record q
// remembers which callbacks are registered, so that none is added twice and Quarantine_Stop knows
// what to remove. The level callback is apart from this, with its own register and unregister
// calls.
struct QuarantineProcess {
   // Set once the library's level has been read and put in force; after a failure it stays false,
   // so the next Quarantine_Update tries again.
   bool initialized = false;
   bool notifyInstalled = false;  /* Quarantine_Poll registered for the library's notifications */
   bool retryPoll = false;        /* Quarantine_Poll registered as a 5-second one-shot */
   bool mode = false;
   // The level per slot; meaningful while mode is true, since a release leaves the old values
   // here.
   int32_t filters[POLICYENF_ADAPTER_COUNT] = {};
   // True from the registration of an adapter's delayed Reconnect until it runs or Quarantine_Stop
   // removes it.
   bool reconnecting[POLICYENF_ADAPTER_COUNT] = {};
   // Owned here; non-null exactly while the level callback is registered.
   VmdbCtx *levelCtx = nullptr;
};

QuarantineProcess q;

const PolicyEnforceLib *
Lib(void)
{
   return PolicyEnforceGetLib();
}

void
AdapterName(int n, char *out, size_t size)
{
   snprintf(out, size, POLICYENF_ADAPTER_DEVICE_FMT, n);
}

void
Reconnect(void *data)
{
   // The adapter number travels in the pointer itself, so there is nothing to free, and removal
   // must pass the same value to match.
   int n = (int)(intptr_t)data;
   // The one-shot has been used up, so the flag is cleared before connecting; otherwise no later
   // reconnect could be registered for this adapter.
   q.reconnecting[n] = false;
   char name[16];
   AdapterName(n, name, sizeof name);
   int r = Device_ConnectByName(name, true);
   if (r != DEVICE_CONNECT_OK) {
      Log_Message("POLICY: %s cannot be reconnected (%d).\n", name, r);
   }
}

// True when a poll is registered on return, whether by this call or an earlier one; the flag keeps
// it to one registration.
bool
RegisterRetryPoll(void)
{
   if (q.retryPoll) {
      return true;
   }
   if (Poll_AddEventCallback(Quarantine_Poll, nullptr, false, POLICYENF_QUARANTINE_POLL_US,
                             nullptr) < 0) {
      return false;
   }
   q.retryPoll = true;
   return true;
}

/* The VMDB callback of the notification level node. */
void
Quarantine_SetLevel(void *, VmdbChange *changes)
{
   // Changes are compared by full path, so the node's name is put behind the machine's root.
   std::string node = std::string(VmVmdb_GetVmRoot()) + POLICYENF_NODE_QUARANTINE_LEVEL;
   static const char *const names[] = {"mute", "terse", "normal", "verbose"};
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->path == nullptr || c->value == nullptr) {
         continue;
      }
      // A trailing slash is dropped before the comparison, so both spellings of the node match.
      std::string path = c->path;
      if (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      if (path != node) {
         continue;
      }
      // The level is the name's index, so "normal" gives 2; the comparison is case-sensitive, and
      // an unknown name leaves the library's level as it was.
      int level = -1;
      for (int i = 0; i < 4; i++) {
         if (strcmp(c->value, names[i]) == 0) {
            level = i;
         }
      }
      if (level < 0) {
         Log_Message("POLICY: quarantine notification level \"%s\" is not known.\n", c->value);
         continue;
      }
      int err = Lib()->setNotificationLevel(PolicyEnforce_GetState(), level);
      if (err != 0) {
         Log_Message("POLICY: the quarantine notification level cannot be set (%d).\n", err);
      }
   }
}

}  // namespace

int
Quarantine_Update(bool synchronous)
{
   PolicyState *state = PolicyEnforce_GetState();
   // Done before the first query: the level read from the library is handed back to it to take
   // effect.
   if (!q.initialized) {
      int32_t level = 0;
      int err = Lib()->quarantineLevel(state, &level);
      if (err == 0) {
         err = Lib()->quarantineSetLevel(state, level);
      }
      if (err != 0) {
         Log_Message("POLICY: the quarantine settings cannot be put in force (%d).\n", err);
         return err;
      }
      q.initialized = true;
   }
   QuarantineAnswer *answer = nullptr;
   // Without a callback the library is asked for an answer at once; with one it may return
   // POLICYENF_PENDING and deliver through Quarantine_QueryDone.
   int err = Lib()->quarantineQuery(state, synchronous ? nullptr : Quarantine_QueryDone, &answer);
   // Not an error for the log: nothing is applied or freed here, as Quarantine_QueryDone does both
   // when the answer comes.
   if (err == POLICYENF_PENDING) {
      return err;
   }
   if (err != 0) {
      Log_Message("POLICY: the quarantine state cannot be queried (%d).\n", err);
   } else {
      err = Quarantine_Apply(answer);
   }
   Quarantine_FreeAnswer(answer);
   return err;
}

// Returns 0 when the answer took effect. It does not free the answer; each caller does so
// afterwards.
int
Quarantine_Apply(QuarantineAnswer *answer)
{
   if (answer == nullptr) {
      Log_Message("POLICY: a quarantine answer without a record.\n");
      return POLICYENF_NO_RECORD;
   }
   // The retry is secured before anything changes, so an answer that cannot be followed up is not
   // applied at all.
   if (answer->retry && !RegisterRetryPoll()) {
      Log_Message("POLICY: the quarantine poll cannot be registered.\n");
      return POLICYENF_NO_POLL;
   }
   if (answer->apply) {
      Quarantine_SetAdapters(answer->level);
      Quarantine_ReconfigureAdapters(answer->quarantined != 0);
      bool known = false, wanted = false;
      PolicyState *state = PolicyEnforce_GetState();
      int err = Lib()->quarantineNotifyWanted(state, &known, &wanted);
      if (err != 0) {
         Log_Message("POLICY: whether quarantine changes are notified cannot be told (%d).\n",
                     err);
         return err;
      }
      // The flag follows the library's result: a refused registration leaves it false, and the
      // next applied answer tries again.
      if (wanted && !q.notifyInstalled) {
         q.notifyInstalled = Lib()->quarantineNotify(state, Quarantine_Poll, nullptr, true) == 0;
      } else if (!wanted && q.notifyInstalled) {
         (void)Lib()->quarantineNotify(state, Quarantine_Poll, nullptr, false);
         q.notifyInstalled = false;
      }
   }
   if (answer->message != nullptr) {
      Msg_PostFmt(MSG_INFO, POLICYENF_MSG_QUARANTINE_INFO, answer->message);
   }
   return 0;
}

// A query that failed, gave no record or could not be applied counts as a policy violation; only a
// successful one clears the running recheck.
void
Quarantine_QueryDone(QuarantineAnswer *answer, int error)
{
   int err = error;
   if (err != 0) {
      Log_Message("POLICY: the quarantine query failed (%d).\n", err);
   } else {
      err = Quarantine_Apply(answer);
   }
   bool failed = err != 0 || answer == nullptr;
   if (!failed) {
      PolicyRecheck_SetRunning(false);
   }
   Quarantine_FreeAnswer(answer);
   if (failed) {
      PolicyRecheck_SetViolation();
      // The plain stop request is the fallback, made only when the session validates and the
      // extended request returns false.
      if (RoamingSession_Validate() && !Main_RequestStopEx(1, false, 0)) {
         Main_RequestStop();
      }
   }
}

// Serves both as the 5-second one-shot and as the library's change notification.
void
Quarantine_Poll(void *)
{
   // A notification can arrive while the timer is still waiting, so the timer is taken out;
   // clearing the flag also lets this run register a new one.
   if (q.retryPoll) {
      (void)Poll_RemoveEventCallback(Quarantine_Poll, nullptr, false);
      q.retryPoll = false;
   }
   // A recheck is still under way, so no second query is started; the poll comes back later. If it
   // cannot, quarantine changes could go unseen, hence the panic.
   if (PolicyRecheck_IsRunning()) {
      if (!RegisterRetryPoll()) {
         Panic("POLICY: the quarantine poll cannot be registered again.\n");
      }
      return;
   }
   QuarantineAnswer *answer = nullptr;
   int err = Lib()->quarantineQuery(PolicyEnforce_GetState(), Quarantine_QueryDone, &answer);
   if (err == POLICYENF_PENDING || err == POLICYENF_NO_RECORD) {
      PolicyRecheck_SetRunning(true);
   } else if (err != 0) {
      Log_Message("POLICY: the quarantine poll's query failed (%d).\n", err);
   } else {
      PolicyRecheck_SetRunning(false);
      err = Quarantine_Apply(answer);
      if (err != 0) {
         Log_Message("POLICY: the quarantine poll's answer cannot be applied (%d).\n", err);
      }
   }
   Quarantine_FreeAnswer(answer);
}

/*
 * Compiles the "filterRuleSet" subtree of the zone in force (under the
 * machine's policy tree) into every adapter's pending filter slot; without
 * a zone record, or with a rule set that does not compile, the slots get
 * no filter and every frame passes.
 */
void
InstallZoneFilter(void)
{
   NetQuarantineZones zones;
   if (!NetQuarantine_GetZones(&zones)) {
      Log_Message("POLICY: no quarantine zone is in force; the adapters filter nothing.\n");
      for (int i = 0; i < NETFILTER_ADAPTERS; i++) {
         NetFilter_Install(i, nullptr);
      }
      return;
   }
   VmdbCtx *ctx = nullptr;
   std::string base = std::string(VmVmdb_GetVmRoot()) + POLICYENF_NODE_POLICY_STATE;
   // On failure the slots are left untouched, unlike the case without a zone, which empties them.
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0 ||
       Vmdb_SetCurrentPath(ctx, base.c_str()) < 0) {
      Log_Message("POLICY: the quarantine rule set cannot be read.\n");
      Vmdb_FreeCtx(ctx);
      return;
   }
   std::string path = NetQuarantine_RuleSetPath(false, ctx, zones.filter.zone);
   for (int i = 0; i < NETFILTER_ADAPTERS; i++) {
      // The rule set is compiled anew for every slot rather than one result being shared.
      NetFilter_Install(i, path.empty() ? nullptr : NetFilter_Compile(ctx, path.c_str()));
   }
   Vmdb_FreeCtx(ctx);
}

// Level 0 ends the filtering but keeps the slots: after level 3 and then 0,
// Quarantine_FilterLevel(0) still gives 3 while Quarantine_InMode is false.
void
Quarantine_SetAdapters(int32_t level)
{
   if (level == 0) {
      q.mode = false;
      NetFilter_SetEnabled(false);
      return;
   }
   q.mode = true;
   for (int32_t &slot : q.filters) {
      slot = level;
   }
   // The rules go in before the switch, so filtering does not start with the previous rules.
   InstallZoneFilter();
   NetFilter_SetEnabled(true);
}

bool
Quarantine_InMode(void)
{
   return q.mode;
}

// A slot outside the table gives 0 instead of reading past it.
int32_t
Quarantine_FilterLevel(int slot)
{
   return slot >= 0 && slot < POLICYENF_ADAPTER_COUNT ? q.filters[slot] : 0;
}

void
Quarantine_ReconfigureAdapters(bool quarantined)
{
   int32_t delay = POLICYENF_RECONNECT_DELAY_DEFAULT;
   if (Lib()->reconnectDelay(PolicyEnforce_GetState(), &delay) != 0) {
      delay = POLICYENF_RECONNECT_DELAY_DEFAULT;
   }
   // The adapter settings below are read and written in this layer; the loop has no early return,
   // so the previous layer is always restored.
   int previous = Config_SetCurrentLayer(1);
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0 ||
       Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot()) < 0) {
      Log_Message("POLICY: the adapters' status cannot be published.\n");
      Vmdb_FreeCtx(ctx);
      // The adapters still move without a context; null makes the loop skip the publishing.
      ctx = nullptr;
   }
   bool changed = false;
   for (int n = 0; n < POLICYENF_ADAPTER_COUNT; n++) {
      char name[16];
      AdapterName(n, name, sizeof name);
      DeviceDesc *device = Device_FindByName(name);
      // An adapter without a device still has its settings changed if the configuration marks it
      // present.
      if (device == nullptr && !Config_GetBool(false, POLICYENF_ADAPTER_PRESENT_FMT, n)) {
         continue;
      }
      bool affected;
      if (quarantined) {
         // The default is the quarantine connection, so an adapter with no connection set does not
         // count as normal and stays as it is.
         char *connection = Config_GetString(POLICYENF_CONNECTION_QUARANTINE,
                                             POLICYENF_ADAPTER_CONNECTION_FMT, n);
         affected = connection != nullptr && strcasecmp(connection, POLICYENF_CONNECTION_NORMAL) == 0;
         free(connection);
      } else {
         // Only adapters carrying the marker written below are released, so one placed on the
         // quarantine connection by other means is not moved.
         affected = Config_GetBool(false, POLICYENF_ADAPTER_MARKER_FMT, n);
      }
      if (!affected) {
         continue;
      }
      changed = true;
      bool wasConnected = device != nullptr && Device_IsConnected(device);
      // Disconnected before its connection is rewritten; only an adapter that was connected is
      // brought back afterwards.
      if (wasConnected) {
         (void)Device_Connect(device, false);
      }
      Config_SetString(quarantined ? POLICYENF_CONNECTION_QUARANTINE : POLICYENF_CONNECTION_NORMAL,
                       POLICYENF_ADAPTER_CONNECTION_FMT, n);
      Config_SetBool(quarantined, POLICYENF_ADAPTER_MARKER_FMT, n);
      Log_Message("POLICY: %s: %d.\n",
                  quarantined ? POLICYENF_REPORT_QUARANTINED : POLICYENF_REPORT_RELEASED, n);
      if (ctx != nullptr) {
         char node[128];
         snprintf(node, sizeof node, POLICYENF_NODE_ADAPTER_STATUS_FMT, n);
         VmdbError rc = Vmdb_Set(ctx, node, quarantined ? POLICYENF_ADAPTER_STATUS_QUARANTINED
                                                        : POLICYENF_ADAPTER_STATUS_RELEASED);
         if (rc < 0) {
            Log_Message("POLICY: the status of %s cannot be published: %s (%d).\n", name,
                        Vmdb_GetErrorText(rc), rc);
         }
      }
      if (wasConnected) {
         if (delay <= 0) {
            Reconnect(reinterpret_cast<void *>((intptr_t)n));
         } else if (!q.reconnecting[n]) {
            if (Poll_AddEventCallback(Reconnect, reinterpret_cast<void *>((intptr_t)n), false,
                                      (int64_t)delay * 1000000, nullptr) < 0) {
               Log_Message("POLICY: the reconnect of %s cannot be registered.\n", name);
            } else {
               q.reconnecting[n] = true;
            }
         }
      }
   }
   (void)Config_SetCurrentLayer(previous);
   if (changed) {
      char *product = Policy_GetProductMsgName();
      Msg_PostFmt(MSG_INFO, POLICYENF_MSG_QUARANTINE_CHANGED, product);
      free(product);
   }
   Vmdb_FreeCtx(ctx);
}

bool
Quarantine_RegisterLevelCallback(void)
{
   // A repeated call is harmless: the first registration is kept.
   if (q.levelCtx != nullptr) {
      return true;
   }
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      rc = Vmdb_AddPathCallback(ctx, POLICYENF_NODE_QUARANTINE_LEVEL, 2,
                                reinterpret_cast<void *>(Quarantine_SetLevel));
   }
   if (rc < 0) {
      Log_Message("POLICY: the quarantine notification callback cannot be registered: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
      Vmdb_FreeCtx(ctx);
      return false;
   }
   // Stored only after every step succeeded, so a failed attempt can be repeated.
   q.levelCtx = ctx;
   return true;
}

void
Quarantine_UnregisterLevelCallback(void)
{
   // The removal names the same path and function as the registration, and comes before its
   // context is freed.
   if (q.levelCtx != nullptr) {
      (void)Vmdb_RemovePathCallback(q.levelCtx, POLICYENF_NODE_QUARANTINE_LEVEL,
                                    reinterpret_cast<void *>(Quarantine_SetLevel));
      Vmdb_FreeCtx(q.levelCtx);
      q.levelCtx = nullptr;
   }
}

void
Quarantine_Stop(void)
{
   if (q.retryPoll) {
      (void)Poll_RemoveEventCallback(Quarantine_Poll, nullptr, false);
   }
   if (q.notifyInstalled) {
      (void)Lib()->quarantineNotify(PolicyEnforce_GetState(), Quarantine_Poll, nullptr, false);
   }
   for (int n = 0; n < POLICYENF_ADAPTER_COUNT; n++) {
      if (q.reconnecting[n]) {
         (void)Poll_RemoveEventCallback(Reconnect, reinterpret_cast<void *>((intptr_t)n), false);
      }
   }
   // The level callback outlives a stop, so its context is carried over the reset; losing it would
   // leave Quarantine_UnregisterLevelCallback nothing to remove. All else starts afresh, and the
   // next Quarantine_Update sets the level again.
   VmdbCtx *ctx = q.levelCtx;
   q = QuarantineProcess();
   q.levelCtx = ctx;
}
