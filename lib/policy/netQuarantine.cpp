/*
 * netQuarantine.cpp --
 *
 *    Network quarantine (netQuarantine.h): the level table, the filter's
 *    logging switches, the zones built from the quarantine configuration,
 *    the digest that tells whether the configuration changed, and the
 *    quarantine state written back into the policy.
 *
 *    Lock: gLock guards gZones (the record in force); it is held only
 *    while the record is read, replaced or dropped, never across VMDB or
 *    policy-file work.
 */
#include "policy/netQuarantine.h"

#include "policy/policyInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "log/log.h"
#include "misc/panic.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdb.h"

namespace {

// Turns the quarantine subtree of the policy into one heap record and puts it in force by swapping
// the gZones pointer. An update builds a new record when there is none, when the digest differs or
// when it cannot be computed; PutZones then swaps it in and frees the old one. The log level is
// kept beside the record and so outlasts each swap. Start without a callback and Stop report
// through NetQuarantine_ComputeState, which works on a copy of the record and writes the zone name
// back into the policy. gCallbackThread is outside the lock, so Start and Stop must stay on one
// thread.
std::mutex gLock;
NetQuarantineZones *gZones = nullptr;
/* The level of the filter's switches (-1: none put yet), given to every zone record. */
int gSwitchLevel = -1;

// The row is the level, the column the switch. gSwitchLevel is stored only after a 0-4 check,
// which keeps the row index in range; a new level needs a row here, a name in kLevelNames and
// wider checks in the functions that take a level.
const bool kSwitches[5][4] = {
   {false, false, false, false},
   {false, true, true, false},
   {true, true, true, false},
   {true, true, true, true},
   {true, true, true, true},
};

/* Under gLock. */
void
ApplySwitches(NetQuarantineZones *zones)
{
   if (zones != nullptr && gSwitchLevel >= 0) {
      for (int i = 0; i < 4; i++) {
         zones->filter.logSwitches[i] = kSwitches[gSwitchLevel][i];
      }
   }
}

/* The thread of the last callback run (-1 none): released before the next starts, and at the stop. */
VThreadID gCallbackThread = -1;

// Setting the ID back to -1 keeps a second call from destroying the same thread again, as when
// Stop is called twice.
void
ReleaseCallbackThread(void)
{
   if (gCallbackThread >= 0) {
      VThread_DestroyThread(gCallbackThread);
      gCallbackThread = -1;
   }
}

// Level 4 shares its name with 3, so a level stored as text comes back as 3 at most; their rows in
// kSwitches are equal, so the switches come out the same.
const char *const kLevelNames[5] = {"mute", "terse", "normal", "verbose", "verbose"};

const char *
ConfigRoot(bool hostSide)
{
   return hostSide ? "policySet/hostQuarantine/" : "policySet/guestQuarantine/";
}

/* The zone set of the configuration: the host form holds it at its root. */
std::string
ZoneSet(bool hostSide)
{
   return std::string(ConfigRoot(hostSide)) + (hostSide ? "" : "normal/");
}

// False means the path is too long or the read failed; a value that comes back null counts as
// empty text and succeeds.
bool
GetText(VmdbCtx *ctx, const std::string &path, std::string *value)
{
   char *text = nullptr;
   if (path.size() > 254 || Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &text) < 0) {
      return false;
   }
   *value = text != nullptr ? text : "";
   free(text);
   return true;
}

/* The relative paths of the elements of the array pattern ("zone/#"), in order. */
bool
Elements(VmdbCtx *ctx, const std::string &pattern, std::vector<std::string> *out)
{
   char element[255];
   std::string at = pattern;
   VmdbError rc;
   // Each path found is the starting point of the next search; the pattern only begins the walk.
   while ((rc = Vmdb_GetNextSibling(ctx, at.c_str(), element)) == 0) {
      at = element;
      // Callers append "/filterRuleSet/" to the element, so trailing slashes are dropped; the size
      // check leaves a lone "/" whole.
      while (at.size() > 1 && at.back() == '/') {
         at.pop_back();
      }
      out->push_back(at);
   }
   // A positive code is the normal end of the array, so an array without elements succeeds with an
   // empty list. A negative code is an error, and out may already hold some elements.
   return rc > 0;
}

// Takes ownership of zones; null leaves no record in force.
void
PutZones(NetQuarantineZones *zones)
{
   NetQuarantineZones *old;
   {
      std::lock_guard<std::mutex> hold(gLock);
      old = gZones;
      gZones = zones;
      // A loaded record has all its switches off, so the remembered level goes in before another
      // thread can see the record.
      ApplySwitches(gZones);
   }
   // Freed after the lock is released. Readers copy the record under the lock and keep no pointer
   // to it, so nobody can still be using the old one.
   NetQuarantine_FreeZones(old);
}

struct ThreadStart {
   PolicyState *policy;
   NetQuarantineCallback callback;
};

void
RunCallback(void *arg)
{
   ThreadStart *start = static_cast<ThreadStart *>(arg);
   start->callback(start->policy);
   // The new thread owns the start block; NetQuarantine_Start deletes it only when no thread was
   // created.
   delete start;
}

}  // namespace

const char *
NetQuarantine_LevelName(int level)
{
   return level >= 0 && level <= 4 ? kLevelNames[level] : nullptr;
}

int
NetQuarantine_ParseLevel(const char *text)
{
   if (text == nullptr || *text == '\0') {
      return 2;
   }
   // Stops before level 4, whose name equals that of 3, so "verbose" gives 3.
   for (int level = 0; level < 4; level++) {
      if (strcmp(text, kLevelNames[level]) == 0) {
         return level;
      }
   }
   Log_Message("NetQuarantine: unknown log level \"%s\", using \"normal\".\n", text);
   return 2;
}

int
NetQuarantine_SetSwitches(int level)
{
   if (level < 0 || level > 4) {
      Log_Message("NetQuarantine_SetSwitches: level %d out of range.\n", level);
      return NETQUARANTINE_INVALID;
   }
   {
      std::lock_guard<std::mutex> hold(gLock);
      // Stored even when no record is in force, so the next PutZones can apply it.
      gSwitchLevel = level;
      ApplySwitches(gZones);
   }
   for (int i = 0; i < 4; i++) {
      Log_Message("NetQuarantine: log switch %d %s\n", i, kSwitches[level][i] ? "TRUE" : "FALSE");
   }
   return NETQUARANTINE_OK;
}

int
NetQuarantine_SetLogLevel(PolicyState *policy, int level)
{
   if (level < 0 || level > 4) {
      Panic("NetQuarantine_SetLogLevel: level %d out of range\n", level);
   }
   (void)NetQuarantine_SetSwitches(level);
   // The switches have changed by now: when this write or the save fails, the error is returned
   // with the new level in force.
   int rc = Policy_SetProperties(policy, POLICY_PROP_QUARANTINE_LOG_LEVEL,
                                 NetQuarantine_LevelName(level), POLICY_PROP_END);
   if (rc == POLICY_OK) {
      rc = Policy_SavePolicyFile(policy);
   }
   return rc;
}

void
NetQuarantine_FreeZones(NetQuarantineZones *zones)
{
   delete zones;
}

std::string
NetQuarantine_ConfigDigest(bool hostSide, VmdbCtx *ctx)
{
   Dictionary *dict = Dictionary_Create();
   std::string digest;
   char *text = nullptr;
   size_t length = 0;
   const CryptoHash *sha1 = nullptr;
   uint8_t hash[20];
   // Each step runs only if the one before it succeeded; otherwise the digest stays empty, which
   // NetQuarantine_Update takes as unknown and rebuilds.
   if (VmCfg_TreeToDict(ctx, dict, ConfigRoot(hostSide), nullptr) >= 0 &&
       Dictionary_WriteToBuffer(dict, false, &text, &length) &&
       CryptoHash_FromString("SHA-1", &sha1) == 0 &&
       CryptoHash_Compute(sha1, text, length, hash, sizeof hash) == 0) {
      char hex[41];
      for (int i = 0; i < 20; i++) {
         // Writes two digits and a terminator that the next byte overwrites: byte 1 starts at
         // offset 2, byte 19 at 38, and the last terminator lands at index 40, hence the 41
         // characters.
         snprintf(hex + 2 * i, 3, "%02x", hash[i]);
      }
      digest = hex;
   }
   free(text);
   Dictionary_Destroy(dict);
   return digest;
}

std::string
NetQuarantine_RuleSetPath(bool hostSide, VmdbCtx *ctx, int zone)
{
   std::string set = ZoneSet(hostSide);
   if (zone < 0) {
      return set + "defaultZone/filterRuleSet/";
   }
   std::vector<std::string> zones;
   // The index counts elements in walk order, not by name: with "#1" and "#2", zone 1 is "#2" and
   // zone 2 gives "".
   if (!Elements(ctx, set + "zone/#", &zones) || (size_t)zone >= zones.size()) {
      return "";
   }
   return zones[zone] + "/filterRuleSet/";
}

int
NetQuarantine_LoadZones(bool hostSide, VmdbCtx *ctx, NetQuarantineZones **out)
{
   const char *function = "NetQuarantine_LoadZones";
   *out = nullptr;
   std::string root = ConfigRoot(hostSide);
   bool enabled = false;
   if (Vmdb_GetBool(ctx, (root + "enabled").c_str(), &enabled) < 0) {
      Log_Message("%s: cannot read whether quarantine is enabled.\n", function);
      return NETQUARANTINE_SETUP_FAILED;
   }
   // Disabled is a success with *out still null, and NetQuarantine_Update then drops the record in
   // force.
   if (!enabled) {
      return NETQUARANTINE_OK;
   }
   std::string set = ZoneSet(hostSide);
   std::vector<std::string> zones;
   NetQuarantineZones *z = new NetQuarantineZones();
   z->filter.zone = -1;
   if (!Elements(ctx, set + "zone/#", &zones) ||
       !GetText(ctx, set + "defaultZone/filterRuleSet/name", &z->currentRules)) {
      Log_Message("%s: cannot read the zones.\n", function);
      delete z;
      return NETQUARANTINE_SETUP_FAILED;
   }
   // The default zone is counted too: one array element gives 2.
   z->zoneCount = (int)zones.size() + 1;
   if (!hostSide) {
      std::string form;
      // Read only for the "custom" form; for the others the log line below shows -1.
      int32_t custom = -1;
      if (!GetText(ctx, root + "zonePolicyOnError", &form)) {
         // No form matches "?", so an unreadable setting ends in the last branch and fails there.
         form = "?";
      }
      if (form == "current") {
         z->errorRules = z->currentRules;
      } else if (form == "default") {
         if (!GetText(ctx, set + "defaultZone/filterRuleSet/name", &z->errorRules)) {
            form = "?";
         }
      } else if (form == "custom" &&
                 Vmdb_GetInt(ctx, (root + "customErrorZone").c_str(), &custom) >= 0 &&
                 custom >= 0 && (size_t)custom < zones.size()) {
         if (!GetText(ctx, zones[custom] + "/filterRuleSet/name", &z->errorRules)) {
            form = "?";
         }
      } else {
         Log_Message("%s: no error zone for the form \"%s\" (zone %d).\n", function,
                     form.c_str(), (int)custom);
         delete z;
         return NETQUARANTINE_SETUP_FAILED;
      }
      // Reached with "?" only when the form was valid but the name of its rule set could not be
      // read.
      if (form == "?") {
         Log_Message("%s: cannot read the error zone.\n", function);
         delete z;
         return NETQUARANTINE_SETUP_FAILED;
      }
   }
   z->rulesInForce = z->currentRules;
   z->digest = NetQuarantine_ConfigDigest(hostSide, ctx);
   *out = z;
   return NETQUARANTINE_OK;
}

bool
NetQuarantine_GetZones(NetQuarantineZones *copy)
{
   std::lock_guard<std::mutex> hold(gLock);
   if (gZones == nullptr) {
      return false;
   }
   *copy = *gZones;
   return true;
}

int
NetQuarantine_GetSettings(PolicyState *policy, NetQuarantineSettings *s)
{
   char *level = nullptr;
   char *zone = nullptr;
   char *defaultZone = nullptr;
   char *errorZone = nullptr;
   int32_t timeout = 0;
   int rc = Policy_GetProperties(policy, POLICY_PROP_QUARANTINE_LOG_LEVEL, &level,
                                 POLICY_PROP_QUARANTINE_DEFAULT_ZONE, &defaultZone,
                                 POLICY_PROP_QUARANTINE_ERROR_ZONE, &errorZone,
                                 POLICY_PROP_QUARANTINE_TIMEOUT, &timeout, POLICY_PROP_END);
   if (rc != POLICY_OK) {
      Log_Message("NetQuarantine_GetSettings: cannot read the quarantine properties: %d.\n", rc);
      free(level);
      free(defaultZone);
      free(errorZone);
      *s = NetQuarantineSettings();
      return NETQUARANTINE_INVALID;
   }
   // Going through the level turns empty or unknown text into "normal", so the caller gets a name
   // from the table.
   s->logLevel = NetQuarantine_LevelName(NetQuarantine_ParseLevel(level));
   s->defaultZone = defaultZone;
   s->errorZone = errorZone;
   s->timeout = timeout;
   // Read on its own because this property may be absent: a failure here means the default zone,
   // not a failed call.
   if (Policy_GetProperties(policy, POLICY_PROP_QUARANTINE_ZONE, &zone, POLICY_PROP_END) ==
          POLICY_OK &&
       *zone != '\0') {
      s->zone = zone;
   } else {
      s->zone = s->defaultZone;
   }
   free(zone);
   free(level);
   free(defaultZone);
   free(errorZone);
   return NETQUARANTINE_OK;
}

int
NetQuarantine_ComputeState(PolicyState *policy, NetQuarantineState *state)
{
   *state = NetQuarantineState();
   NetQuarantineZones zones;
   // Works on a copy, so the lock is not held during the policy reads and writes below.
   bool have = NetQuarantine_GetZones(&zones);
   std::string previous;
   PolicyGetString(policy, POLICY_PROP_QUARANTINE_CURRENT, &previous);
   state->inQuarantine = have;
   state->zoneInForce = have && !zones.rulesInForce.empty();
   state->zone = state->zoneInForce ? zones.rulesInForce : "";
   // Compared with the name stored by the last call, so it must come before the write at the end:
   // a second call in the same zone reports no change.
   state->changed = state->zone != previous;
   char *message = state->inQuarantine
                      ? Msg_FormatAlloc("@&!*@*@(msg.policy.quarantine.inZone)The virtual "
                                        "machine's network is in the zone \"%s\".",
                                        state->zone.c_str())
                      : Msg_FormatAlloc("@&!*@*@(msg.policy.quarantine.none)The virtual "
                                        "machine's network is not in quarantine.");
   state->message = message;
   free(message);
   return Policy_SetProperties(policy, POLICY_PROP_QUARANTINE_CURRENT, state->zone.c_str(),
                               POLICY_PROP_QUARANTINE_REPORTED, state->zone.c_str(),
                               POLICY_PROP_END);
}

int
NetQuarantine_Start(PolicyState *policy, NetQuarantineCallback callback,
                    NetQuarantineState *state)
{
   bool enabled = false;
   if (!PolicyGetBool(policy, POLICY_PROP_QUARANTINE_ENABLED, &enabled)) {
      Log_Message("NetQuarantine_Start: cannot read the quarantine property.\n");
      return NETQUARANTINE_INVALID;
   }
   if (callback == nullptr || !enabled) {
      return NetQuarantine_ComputeState(policy, state);
   }
   *state = NetQuarantineState();
   // Must come before the ID is overwritten below, or the earlier thread could no longer be
   // released.
   ReleaseCallbackThread();
   ThreadStart *start = new ThreadStart{policy, callback};
   gCallbackThread = VThread_CreateThread(RunCallback, start, -1, "netQuarantine");
   if (gCallbackThread < 0) {
      Log_Message("NetQuarantine_Start: the quarantine thread did not start.\n");
      delete start;
      Msg_Reset(true);
      return NETQUARANTINE_THREAD_FAILED;
   }
   return NETQUARANTINE_OK;
}

int
NetQuarantine_Update(PolicyState *policy, bool *rebuilt)
{
   *rebuilt = false;
   std::string digest = NetQuarantine_ConfigDigest(false, policy->ctx);
   {
      std::lock_guard<std::mutex> hold(gLock);
      // An empty digest never counts as a match, so a configuration that cannot be digested is
      // loaded again on each call.
      if (gZones != nullptr && !digest.empty() && gZones->digest == digest) {
         return NETQUARANTINE_OK;
      }
   }
   NetQuarantineZones *zones = nullptr;
   int rc = NetQuarantine_LoadZones(false, policy->ctx, &zones);
   // On failure the former record stays in force and *rebuilt stays false.
   if (rc != NETQUARANTINE_OK) {
      return rc;
   }
   PutZones(zones);
   *rebuilt = true;
   return NETQUARANTINE_OK;
}

int
NetQuarantine_Stop(PolicyState *policy, NetQuarantineState *state)
{
   // The callback's thread goes first, so it cannot change the record while the final state is
   // computed.
   ReleaseCallbackThread();
   // Has to run before the record is dropped: the state reported is that of the zone being left.
   int rc = NetQuarantine_ComputeState(policy, state);
   PutZones(nullptr);
   return rc;
}
