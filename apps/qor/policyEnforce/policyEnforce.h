/*
 * policyEnforce.h --
 *
 *    The policy enforcement of a managed machine in the VM process: the
 *    power-on sequence (policy state, forced settings, roaming cache, the
 *    power-on checks, guest variables, the quarantine notification, the
 *    network quarantine, the periodic re-checks and the free-space watch),
 *    the power-off sequence, the device and USB decisions, the guest
 *    request and guest command of the policy, the managed-VM commands;
 *    while the machine runs the re-checks, the network quarantine of its
 *    adapters and the device policy (policyRecheck.cpp, quarantine.cpp).
 *
 *    The policy library is called through one table (PolicyEnforceLib):
 *    the process's own table calls lib/policy; tests put a scripted double
 *    in its place.
 *
 *    Process state (all on the poll-loop thread):
 *
 *       no state --PolicyEnforce_PowerOn (managed)--> state, timers set
 *       state --PolicyRecheck_Done (failed)--> violation flag set, stop asked
 *       any --PolicyEnforce_PowerOff--> no state, timers removed
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct Dictionary;
struct PolicyState;
struct VmdbCtx;

/* Answers of the quarantine calls beside the library's errors. */
enum {
   POLICYENF_NO_POLL = 13,    /* the retry poll cannot be registered */
   POLICYENF_NO_RECORD = 15,  /* no answer record */
   POLICYENF_PENDING = 32,    /* the query's completion runs later */
};

/* The answer of a quarantine query (freed with Quarantine_FreeAnswer). */
struct QuarantineAnswer {
   uint8_t retry;       /* poll again in 5 seconds */
   uint8_t apply;       /* put the level and the adapter state in force */
   uint8_t quarantined; /* the adapters are quarantined (else released) */
   int32_t level;       /* the filter level; 0 clears the quarantine mode */
   char *message;       /* an informational message, or NULL */
};
void Quarantine_FreeAnswer(QuarantineAnswer *answer);

/* The policy update of the managed-VM command, in its inputs' order. */
struct PolicyUpdateRecord {
   bool revoked;
   int32_t cacheLifetime;
   bool usbAllowed;
   int32_t allowedUsbFamilies;
   int32_t blockedUsbFamilies;
   int32_t requestedTime;
   bool requestCanDefer;
   int32_t targetReplicationFrequency;
   bool userDeferrableReplication;
   char *disksReplicated;
   bool destroyOnCheckin;
   bool destroyOnInvalidSession;
   bool updateCacheExpireTime;
   bool userReplicationAllowed;
};

typedef void (*PolicyRecheckDoneFn)(void *data, int type);
typedef void (*QuarantineQueryDoneFn)(QuarantineAnswer *answer, int error);
typedef void (*QuarantineNotifyFn)(void *data);

/*
 * The policy library's calls. Errors are the library's values (0 none);
 * texts handed out are new strings freed by the caller.
 */
struct PolicyEnforceLib {
   int (*createState)(VmdbCtx *ctx, const char *basePath, PolicyState **state);
   void (*destroyState)(PolicyState *state);
   /* Whether the library failed on its own (its run-time part is unusable). */
   bool (*ownFailure)(PolicyState *state);
   bool (*unmanagedMayRun)(void);
   /* Whether the policy forces the setting POLICYENF_SETTING_FORCED. */
   bool (*forcesSetting)(PolicyState *state);
   /* 0 user, 1 commit, 2 keep, 3 discard. */
   int (*roamingSyncMode)(PolicyState *state, int *mode);
   bool (*isTarpo)(PolicyState *state);
   bool (*checkClientVersion)(PolicyState *state, char **required);
   int (*checkCreatorID)(PolicyState *state, bool *allowed);
   int (*checkHostPolicyRequirement)(PolicyState *state, bool *allowed);
   int (*checkFinalization)(PolicyState *state, bool *finalized);
   bool (*checkExpiration)(PolicyState *state, int32_t *minutes, char **expirationText,
                           char **errorText);
   bool (*checkNotRevoked)(PolicyState *state);
   /*
    * Passes while the cached policies may be used: the detail, a warning
    * text (cacheText) with the minutes left and the (low, high) value of
    * the warning; on a failure minutes is how long the server was away.
    */
   bool (*checkCacheExpiration)(PolicyState *state, char **detail, char **cacheText,
                                int32_t *minutes, int32_t *valueLow, int32_t *valueHigh);
   char *(*formatDuration)(int32_t minutes);
   int (*guestVariables)(PolicyState *state, char **text);
   int (*mayStartNow)(PolicyState *state, bool *allowed, char **errorText);
   int (*powerOffReport)(PolicyState *state, bool *allowed, char **text);
   void (*releaseRuntime)(void);
   int (*savePolicyFile)(PolicyState *state);
   void (*updateCurrentTime)(PolicyState *state);
   int (*deviceAllowed)(PolicyState *state, const char *name, bool *allowed);
   /* The device's record: disconnected by the policy (first flag), and the second flag. */
   int (*getDeviceRecord)(PolicyState *state, const char *name, bool *byPolicy, bool *second);
   int (*setDeviceRecord)(PolicyState *state, const char *name, bool byPolicy, bool allowed);
   int (*usbAllowed)(PolicyState *state, uint32_t key1, uint32_t key2, uint32_t families,
                     bool *allowed);
   int (*recordSnapshotUID)(PolicyState *state, int kind, int32_t uid);
   int (*applyUpdate)(PolicyState *state, const PolicyUpdateRecord *update, char **message);
   /* 0, 25 (stop the machine), 28 (consolidate) or an error; reply a new buffer. */
   int (*imageCustRequest)(PolicyState *state, const char *request, size_t length,
                           const char *configPath, Dictionary *dict, char **reply,
                           size_t *replyLength, char **message);
   int (*recheckInterval)(PolicyState *state, int32_t *minutes);
   int (*recheckAsync)(PolicyState *state, PolicyRecheckDoneFn done, void *data);
   int (*quarantineLevel)(PolicyState *state, int32_t *level);
   int (*quarantineSetLevel)(PolicyState *state, int32_t level);
   /* 0 with *answer, 32 pending (done runs later), 15 or another error. */
   int (*quarantineQuery)(PolicyState *state, QuarantineQueryDoneFn done,
                          QuarantineAnswer **answer);
   int (*quarantineNotifyWanted)(PolicyState *state, bool *known, bool *wanted);
   int (*quarantineNotify)(PolicyState *state, QuarantineNotifyFn fn, void *data, bool on);
   int (*setNotificationLevel)(PolicyState *state, int level);
   int (*reconnectDelay)(PolicyState *state, int32_t *seconds);
};

/* The process's table (over lib/policy). */
const PolicyEnforceLib *PolicyEnforce_DefaultLib(void);
/* Puts lib in place (NULL: the process's own); returns the one it replaced. */
const PolicyEnforceLib *PolicyEnforce_SetLib(const PolicyEnforceLib *lib);
const PolicyEnforceLib *PolicyEnforceGetLib(void);

/* ---- power-on and power-off ---- */

bool PolicyEnforce_PowerOn(void);
bool PolicyEnforce_Init(void);
bool PolicyEnforce_Checks(int32_t *minutes);
void PolicyEnforce_PowerOff(void);
void PolicyEnforce_MarkFailed(void);
void PolicyEnforce_ShowExpiration(const char *expirationText, int32_t minutes, int32_t valueLow,
                                  int32_t valueHigh, const char *cacheText);
void PolicyEnforce_ApplyGuestVariables(PolicyState *state);

/* The machine's policy state (NULL when not managed or not created). */
PolicyState *PolicyEnforce_GetState(void);
/* Whether the machine counts as managed. */
bool PolicyEnforce_IsManaged(void);

/* ---- decisions and requests ---- */

bool PolicyEnforce_DeviceAllowed(const char *deviceName);
bool PolicyEnforce_UsbAllowed(uint32_t key1, uint32_t key2, uint32_t families);
/* Tests: decisions in place of the policy's (NULL: the policy's). */
typedef bool (*PolicyDeviceDecisionFn)(const char *deviceName);
PolicyDeviceDecisionFn PolicyEnforce_SetDeviceDecision(PolicyDeviceDecisionFn fn);
typedef bool (*PolicyUsbDecisionFn)(uint32_t key1, uint32_t key2, uint32_t families);
PolicyUsbDecisionFn PolicyEnforce_SetUsbDecision(PolicyUsbDecisionFn fn);

/* *reply is kept until the next call. */
bool PolicyEnforce_GuestRequest(const char *request, size_t length, const char **reply,
                                size_t *replyLength);
bool PolicyEnforce_RecordSnapshot(int32_t uid, const char *uidText, char **message);
bool PolicyEnforce_ApplyUpdate(const PolicyUpdateRecord *update, char **message);
bool PolicyEnforce_GuestCommand(void *data, int channel, const char *argument, size_t length,
                                const char **reply, size_t *replyLength);

/* ---- re-checks, quarantine, devices (policyRecheck.cpp, quarantine.cpp) ---- */

bool PolicyRecheck_Schedule(void);
void PolicyRecheck_Unschedule(void);
void PolicyRecheck_Done(void *unused, int type);
/* Starts the asynchronous re-check now (marks it running). */
int PolicyRecheck_Start(void);
bool PolicyRecheck_IsRunning(void);
void PolicyRecheck_SetRunning(bool running);
bool PolicyRecheck_ViolationSet(void);
void PolicyRecheck_SetViolation(void);

int Quarantine_Update(bool synchronous);
int Quarantine_Apply(QuarantineAnswer *answer);
void Quarantine_QueryDone(QuarantineAnswer *answer, int error);
void Quarantine_Poll(void *data);
void Quarantine_SetAdapters(int32_t level);
void Quarantine_ReconfigureAdapters(bool quarantined);
/* The quarantine notification path's callback (registration and removal). */
bool Quarantine_RegisterLevelCallback(void);
void Quarantine_UnregisterLevelCallback(void);
/* Removes the quarantine poll and the notification callback of the library. */
void Quarantine_Stop(void);
/* The process's quarantine mode and the level installed in the filter table's slots. */
bool Quarantine_InMode(void);
int32_t Quarantine_FilterLevel(int slot);

bool PolicyDevices_Update(void);

void RoamingSpaceWatch_Start(void);
void RoamingSpaceWatch_Stop(void);

/* Forgets every process value (tests; also the end of PolicyEnforce_PowerOff). */
void PolicyRecheck_Reset(void);
