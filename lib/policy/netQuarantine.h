/*
 * netQuarantine.h --
 *
 *    Network quarantine of a managed machine: the zones chosen from the
 *    quarantine configuration in the policy tree, the quarantine filter
 *    they are put in force with, its log level, and the rebuild when (and
 *    only when) the configuration changed, found by the SHA-1 digest of
 *    the configuration's text form.
 *
 *    The zone record in force is process-wide and is replaced under the
 *    quarantine lock, so any thread may read or update it; starting and
 *    stopping (which also release the callback's thread) belong to the
 *    main thread.
 *
 *    The filter here keeps what the process puts in force (the zone and
 *    the four logging switches) and holds no rules of its own: the packet
 *    filter of the virtual network is not part of this library.
 */
#pragma once

#include <cstdint>
#include <string>

struct PolicyState;
struct VmdbCtx;

enum {
   NETQUARANTINE_OK = 0,
   NETQUARANTINE_INVALID = 15,
   NETQUARANTINE_SETUP_FAILED = 16,
   NETQUARANTINE_THREAD_FAILED = 32,
};

/* The quarantine filter: its zone and its four logging switches. */
struct NetQuarantineFilter {
   int zone;                       /* -1: the default zone */
   bool logSwitches[4];
};

struct NetQuarantineZones {
   NetQuarantineFilter filter;
   int zoneCount;
   std::string currentRules;       /* the rule set of the current zone */
   std::string errorRules;         /* of the error zone (guest form only) */
   std::string rulesInForce;
   std::string digest;             /* hex SHA-1 of the configuration it was built from */
};

struct NetQuarantineSettings {
   std::string logLevel;
   std::string zone;
   std::string defaultZone;
   std::string errorZone;
   int32_t timeout;
};

struct NetQuarantineState {
   bool inQuarantine;
   bool zoneInForce;
   bool changed;
   std::string zone;
   std::string message;            /* localized */
};

/* "mute" "terse" "normal" "verbose" (3 and 4); NULL above 4. */
const char *NetQuarantine_LevelName(int level);
/* The level of a text: empty or NULL is 2; a text outside the table is logged and is 2. */
int NetQuarantine_ParseLevel(const char *text);

/*
 * Puts a level (0-4) into the filter's switches (0 none; 1 the second and
 * third; 2 the first three; 3 and 4 all four), stores its name in the
 * policy and saves the policy file. A level above 4 stops the process.
 */
int NetQuarantine_SetLogLevel(PolicyState *policy, int level);
/*
 * Puts a level (0-4) into the filter's switches only, the zone record in
 * force and every later one alike (the policy is not written). A level
 * outside 0-4 is 15.
 */
int NetQuarantine_SetSwitches(int level);

/*
 * Builds the zones from the quarantine configuration under ctx's current
 * path ("policySet/guestQuarantine/"; with hostSide "policySet/hostQuarantine/").
 * Disabled: *zones NULL and 0. The error zone ("zonePolicyOnError"):
 * "current" keeps the current zone, "default" is zone -1, "custom" the
 * zone "customErrorZone" names; another form, or a missing zone, is 16.
 */
int NetQuarantine_LoadZones(bool hostSide, VmdbCtx *ctx, NetQuarantineZones **zones);
void NetQuarantine_FreeZones(NetQuarantineZones *zones);

/* The hex SHA-1 of the configuration's text form under ctx ("" when it cannot be read). */
std::string NetQuarantine_ConfigDigest(bool hostSide, VmdbCtx *ctx);

typedef void (*NetQuarantineCallback)(PolicyState *policy);

/*
 * Reads the quarantine property: without a callback or with the property
 * clear, computes the state at once; otherwise runs the callback on a
 * thread of the thread table (32 when it cannot start), after waiting for
 * the thread of an earlier callback to end.
 */
int NetQuarantine_Start(PolicyState *policy, NetQuarantineCallback callback,
                        NetQuarantineState *state);
/* Rebuilds the zones when the configuration's digest changed; *rebuilt tells. */
int NetQuarantine_Update(PolicyState *policy, bool *rebuilt);
/* Reads the quarantine properties; 15 when one cannot be read. */
int NetQuarantine_GetSettings(PolicyState *policy, NetQuarantineSettings *settings);
/* Records the quarantine state and writes the zone in force into the policy. */
int NetQuarantine_ComputeState(PolicyState *policy, NetQuarantineState *state);
/* Computes the final state and drops the zone record. */
int NetQuarantine_Stop(PolicyState *policy, NetQuarantineState *state);

/*
 * The path under ctx of the "filterRuleSet" subtree (ending in '/') of a
 * zone of the guest form (hostSide false) or the host form: -1 the default
 * zone, n the zone array's element n. "" when there is no such zone.
 */
std::string NetQuarantine_RuleSetPath(bool hostSide, VmdbCtx *ctx, int zone);

/* The zone record in force (a copy; false when there is none). */
bool NetQuarantine_GetZones(NetQuarantineZones *copy);
