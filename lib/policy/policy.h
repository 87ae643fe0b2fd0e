/*
 * policy.h --
 *
 *    The managed-VM policy library as the VM process links it: an open
 *    policy state (its VMDB context, its base path in the policy tree,
 *    typed properties kept by property id, an optional management-server
 *    session), the policy file written from it, the customization flags,
 *    the placeholder handlers of the customization texts, the
 *    management-server helpers, and the state operations of the VM
 *    process (cloning, saving under another machine's path, recording a
 *    new machine's set-up settings).
 *
 *    Results are the policy library's codes (POLICY_*). A state belongs
 *    to one thread at a time; the VM process uses it from its main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "policy/jexaSc.h"

struct CryptoKey;
struct Dictionary;
struct KeyLocatorState;
struct PolicyAuthInfo;
struct KeySafeUserRing;
struct PolicyState;
struct VmdbCtx;

enum {
   POLICY_OK = 0,
   POLICY_FAILED = 1,             /* a VMDB operation failed */
   POLICY_NO_SERVER = 1,          /* PolicyServer_SendHostInfo: no address */
   POLICY_DIRECTORY_KEY = 2,
   POLICY_SCRIPT_FAILED = 6,
   POLICY_BAD_SIGNATURE = 8,
   POLICY_BAD_KEYS = 9,
   POLICY_NO_MEMORY = 10,
   POLICY_CACHE_EXPIRED = 12,
   POLICY_SCRIPT_TIMEOUT = 14,
   POLICY_INVALID_ARGS = 15,
   POLICY_BAD_VALUE = 16,
   POLICY_NOT_MANAGED = 17,       /* also: a file could not be read or written */
   POLICY_FILE_ERROR = 17,
   POLICY_WRONG_KEY = 18,
   POLICY_SERVER_ERROR = 19,
   POLICY_NO_SESSION = 20,
   POLICY_REVOKED = 21,
   POLICY_EXPIRED = 22,
   POLICY_REPLACED = 23,
   POLICY_CACHED_POLICIES_EXPIRED = 24,
   POLICY_MUST_CHANGE_PASSWORD = 26,
   POLICY_SERVER_UNAVAILABLE = 27,
   POLICY_LOCKED_OUT = 29,
   POLICY_BAD_CERTIFICATE = 30,
};


/*
 * Property ids. Ids 0-159 are the policy table: each is bound to a path
 * below the state's base path and to a type (policyTable.cpp); the value
 * Policy_GetProperties takes a pointer to is char ** (string, a new copy
 * freed by the caller, NULL when the node has no value), int32_t *,
 * int64_t *, bool *, or void ** and int32_t * (binary); Policy_SetProperties
 * takes const char *, int, int64_t, int (bool), or a pointer and an int
 * (binary). POLICY_PROP_END ends a list.
 *
 * Ids from POLICY_PROP_LOCAL are the VM process's own values, kept in the
 * state beside the tree (a read of one never set gives 15) and written to
 * the policy file as "policy.property.<id>".
 */
enum PolicyPropertyId {
   POLICY_PROP_MVMTID = 0,                  /* string */
   POLICY_PROP_PACKAGE_ID = 1,              /* string */
   POLICY_PROP_INSTANCE_ID = 2,             /* string */
   POLICY_PROP_PKG_CRYPTO = 8,              /* string */
   POLICY_PROP_RUNTIME_CRYPTO = 9,          /* string */
   POLICY_PROP_SETUP_AUTH = 10,             /* string: the activation type */
   POLICY_PROP_CURRENT_AUTH = 11,           /* string */
   POLICY_PROP_POLICY_AUTH = 12,            /* string */
   POLICY_PROP_SERVER_HOST = 13,            /* string */
   POLICY_PROP_SERVER_PORT = 14,            /* int32 */
   POLICY_PROP_SERVER_SECURE = 15,          /* bool */
   POLICY_PROP_USE_SERVER = 16,             /* bool */
   POLICY_PROP_UPDATE_FREQUENCY = 17,       /* int32; -1 never contacts the server */
   POLICY_PROP_REVOKED = 18,                /* bool */
   POLICY_PROP_SERVER_EXPIRED = 19,         /* bool */
   POLICY_PROP_VALID_FROM = 20,             /* int64 */
   POLICY_PROP_VALID_TILL = 21,             /* int64; -1 no end */
   POLICY_PROP_RELATIVE_DAYS = 22,          /* int32 */
   POLICY_PROP_ACTIVATION_TIME = 23,        /* int64 */
   POLICY_PROP_EXPIRE_TEXT = 24,            /* string */
   POLICY_PROP_WARNING_DAYS = 25,           /* int32 */
   POLICY_PROP_WARNING_TEXT = 26,           /* string */
   POLICY_PROP_CURRENT_TIME = 27,           /* int64 */
   POLICY_PROP_RECOVERY_KEY = 28,           /* string: Base64 of the exported key */
   POLICY_PROP_USE_RECOVERY_POLICY = 29,    /* bool: the policy set's */
   POLICY_PROP_USE_RECOVERY = 30,           /* bool: in force */
   POLICY_PROP_RECOVERY_KEY_CURRENT = 31,   /* string: in force */
   POLICY_PROP_SESSION = 32,                /* string */
   POLICY_PROP_SCRIPT_POLICY_FIRST = 33,    /* 33-40 the policy set's script settings, 41-48 in force */
   POLICY_PROP_NEEDS_ACTIVATION = 49,       /* bool */
   POLICY_PROP_NEEDS_RUNTIME_CRYPTO = 50,   /* bool */
   POLICY_PROP_NEEDS_POLICY_UPDATE = 51,    /* bool */
   POLICY_PROP_CLEAR_CHALLENGE = 52,        /* string: exported key safe */
   POLICY_PROP_POCKET_CHALLENGE = 53,       /* string */
   POLICY_PROP_POCKET_SAFE = 54,            /* string: exported key safe of the protection keys */
   POLICY_PROP_IMPLICIT_KEY = 55,           /* string: exported key */
   POLICY_PROP_SERVER_CONNECTED = 56,       /* bool */
   POLICY_PROP_INSTANCE_KEY = 57,           /* string */
   POLICY_PROP_CACHE_EXPIRE = 58,           /* int64; -1 never */
   POLICY_PROP_CACHE_MINUTES = 59,          /* int32; -1 unlimited */
   POLICY_PROP_CACHE_EXPIRE_TEXT = 60,      /* string */
   POLICY_PROP_CACHE_WARNING = 61,          /* int32: minutes */
   POLICY_PROP_CACHE_WARNING_TEXT = 62,     /* string */
   POLICY_PROP_REVERT_SNAPSHOT_UID = 78,    /* int32 */
   POLICY_PROP_ONDEX_SNAPSHOT_UID = 79,     /* int32 */
   POLICY_PROP_CRYPTO_SNAPSHOT_UID = 80,    /* int32 */
   POLICY_PROP_SIG_CHECKING = 88,           /* string */
   POLICY_PROP_REVERT_TO_INSTALL = 89,      /* bool */
   POLICY_PROP_PREVIEW = 90,                /* bool */
   POLICY_PROP_FINALIZED = 91,              /* bool */
   POLICY_PROP_TARPO = 92,                  /* bool */
   POLICY_PROP_POCKET = 93,                 /* bool */
   POLICY_PROP_HEADER_VERSION = 106,        /* int32: the policy format version */
   POLICY_PROP_REPLACED = 108,              /* bool */
   POLICY_PROP_COMPRESSED = 109,            /* bool */
   POLICY_PROP_DEPLOYED_DISK_FORMAT = 110,  /* string */
   POLICY_PROP_HOTFIX_ENABLED = 111,        /* bool */
   POLICY_PROP_FAILED_PASSWORD = 113,       /* bool */
   POLICY_PROP_CUSTOM_EULA = 114,           /* string */
   POLICY_PROP_SERVER_CERT_HASH = 115,      /* string: Base64 of the certificate's SHA-1 */
   POLICY_PROP_NEEDS_MAC_SETUP = 116,       /* bool */
   POLICY_PROP_LOCKOUT_ENABLED = 117,       /* bool */
   POLICY_PROP_LOCKOUT_THRESHOLD = 118,     /* int32: attempts */
   POLICY_PROP_LOCKOUT_DURATION = 119,      /* int32: seconds */
   POLICY_PROP_LOCKOUT_BLOCKED = 120,       /* bool */
   POLICY_PROP_LOCKOUT_ATTEMPTS = 121,      /* int32 */
   POLICY_PROP_LOCKOUT_TIME = 122,          /* int64: seconds */
   POLICY_PROP_LAST_AD_USER = 131,          /* string */
   POLICY_PROP_LAST_AD_DOMAIN = 132,        /* string */
   POLICY_PROP_NEEDS_PW_CHANGE = 133,       /* bool */
   POLICY_PROP_NEEDS_UPGRADE = 134,         /* bool */
   POLICY_PROP_PASSWORD_RESET = 137,        /* bool */
   POLICY_PROP_VISTA_GUEST = 151,           /* bool */
   POLICY_PROP_CLIENT_VERSION = 147,        /* string */
   POLICY_PROP_PKG_VALID_FROM = 148,        /* int64 */
   POLICY_PROP_PKG_VALID_TILL = 149,        /* int64 */
   POLICY_PROP_REQUESTED_TIME = 152,        /* int32 */
   POLICY_PROP_REQUEST_CAN_DEFER = 153,     /* bool */
   POLICY_PROP_REPLICATION_FREQUENCY = 154, /* int32 */
   POLICY_PROP_USER_DEFERRABLE_REPLICATION = 155, /* bool */
   POLICY_PROP_DISKS_REPLICATED = 156,      /* string */
   POLICY_PROP_DESTROY_ON_INVALID_SESSION = 157, /* bool */
   POLICY_PROP_DESTROY_ON_CHECKIN = 158,    /* bool */
   POLICY_PROP_USER_REPLICATION_ALLOWED = 159, /* bool */
   POLICY_PROP_COUNT = 160,
   POLICY_PROP_END = 160,

   POLICY_PROP_LOCAL = 0x1000,
   POLICY_PROP_SETUP_VALUE_A = POLICY_PROP_LOCAL + 18,          /* int32 */
   POLICY_PROP_SETUP_TIME = POLICY_PROP_LOCAL + 27,             /* int64: seconds */
   POLICY_PROP_SETUP_VALUE_B = POLICY_PROP_LOCAL + 59,          /* int32 */
   POLICY_PROP_SETUP_RESET = POLICY_PROP_LOCAL + 61,            /* int32 */
   POLICY_PROP_GUARD = POLICY_PROP_LOCAL + 93,                  /* bool: the installed (deployed) form */
   POLICY_PROP_IMC_REQUIRED = POLICY_PROP_LOCAL + 100,          /* bool: "metadata/imgCustData/requiredFlag" */
   POLICY_PROP_IMC_SNAPSHOT_UID = POLICY_PROP_LOCAL + 101,      /* int32, "metadata/imgCustData/snapshotUID"; -1 none */
   POLICY_PROP_QUARANTINE_ENABLED = POLICY_PROP_LOCAL + 102,    /* bool */
   POLICY_PROP_QUARANTINE_LOG_LEVEL = POLICY_PROP_LOCAL + 103,  /* string */
   POLICY_PROP_QUARANTINE_ZONE = POLICY_PROP_LOCAL + 104,       /* string: the zone asked for */
   POLICY_PROP_QUARANTINE_DEFAULT_ZONE = POLICY_PROP_LOCAL + 105, /* string */
   POLICY_PROP_QUARANTINE_ERROR_ZONE = POLICY_PROP_LOCAL + 106, /* string */
   POLICY_PROP_QUARANTINE_TIMEOUT = POLICY_PROP_LOCAL + 107,    /* int32: seconds */
   POLICY_PROP_QUARANTINE_CURRENT = POLICY_PROP_LOCAL + 108,    /* string: the zone in force */
   POLICY_PROP_QUARANTINE_REPORTED = POLICY_PROP_LOCAL + 109,   /* string: the zone reported to the user */
   POLICY_PROP_EXIT_BEHAVIOR = POLICY_PROP_LOCAL + 110,         /* string: "user" "commit" "keep" "discard" */
   POLICY_PROP_EXPIRE_TIME = POLICY_PROP_LOCAL + 111,           /* int64: seconds; -1 never */
   POLICY_PROP_EXPIRE_WARNING_DAYS = POLICY_PROP_LOCAL + 112,   /* int32 */
   POLICY_PROP_CACHE_LIFETIME = POLICY_PROP_LOCAL + 113,        /* int64: seconds; -1 forever */
   POLICY_PROP_MANAGED_VDI = POLICY_PROP_LOCAL + 114,           /* bool */
   POLICY_PROP_SERVER_MANAGED = POLICY_PROP_LOCAL + 115,        /* bool */
   POLICY_PROP_SERVER_DEADLINE = POLICY_PROP_LOCAL + 116,       /* int64: seconds; -1 none */
   POLICY_PROP_SERVER_WARNING_MINUTES = POLICY_PROP_LOCAL + 117, /* int32 */
   POLICY_PROP_DEADLINE_EXEMPT = POLICY_PROP_LOCAL + 118,       /* bool */
   POLICY_PROP_SERVER_ADDRESS = POLICY_PROP_LOCAL + 119,        /* string */
   POLICY_PROP_DJ_DOMAIN = POLICY_PROP_LOCAL + 120,             /* string */
   POLICY_PROP_DJ_USER = POLICY_PROP_LOCAL + 121,               /* string */
   POLICY_PROP_DJ_PASSWORD = POLICY_PROP_LOCAL + 122,           /* string (a secret) */
   POLICY_PROP_DJ_CREDENTIALS_REQUIRED = POLICY_PROP_LOCAL + 123, /* bool */
   POLICY_PROP_ADMIN_PASSWORD = POLICY_PROP_LOCAL + 124,        /* string (a secret) */
   POLICY_PROP_GUARDED_VALUE = POLICY_PROP_LOCAL + 125,         /* int32 */
   POLICY_PROP_AUTH_CURRENT = POLICY_PROP_LOCAL + 126,          /* string */
   POLICY_PROP_AUTH_NEW = POLICY_PROP_LOCAL + 127,              /* string */
   POLICY_PROP_HOST_FLAG = POLICY_PROP_LOCAL + 128,             /* bool (in the host policy file) */
   POLICY_PROP_USB_DEFAULT_ALLOWED = POLICY_PROP_LOCAL + 130,   /* bool */
   POLICY_PROP_LOGON_USER = POLICY_PROP_LOCAL + 131,            /* string */
   POLICY_PROP_MAC_ADDRESS = POLICY_PROP_LOCAL + 132,           /* string */
   POLICY_PROP_RDJ_VPN_CLIENT_CMD = POLICY_PROP_LOCAL + 133,    /* string */
   POLICY_PROP_CACHE_EXPIRE_TIME = POLICY_PROP_LOCAL + 134,     /* int64: seconds */
   POLICY_PROP_SETUP_FIRST = POLICY_PROP_LOCAL + 152,           /* five int32 */
   POLICY_PROP_SETUP_LAST = POLICY_PROP_LOCAL + 156,
   POLICY_PROP_SETUP_FLAG1 = POLICY_PROP_LOCAL + 157,           /* bool */
   POLICY_PROP_SETUP_FLAG2 = POLICY_PROP_LOCAL + 158,           /* bool */
   POLICY_PROP_SETUP_FLAG3 = POLICY_PROP_LOCAL + 159,           /* bool */
   POLICY_PROP_LOCAL_END = POLICY_PROP_LOCAL + 160,
};

/* Property types of the table. */
enum PolicyPropertyType {
   POLICY_TYPE_STRING = 1,
   POLICY_TYPE_INT32 = 2,
   POLICY_TYPE_INT64 = 3,
   POLICY_TYPE_BOOL = 4,
   POLICY_TYPE_BINARY = 5,
};

/* One row of the policy table: its path relative to the base path and its type. */
struct PolicyPropertyInfo {
   const char *path;              /* NULL: no property of this id */
   int type;                      /* PolicyPropertyType */
};

/* The row of a table id (0-159), or NULL. */
const PolicyPropertyInfo *Policy_GetPropertyInfo(int id);

/* Authentication types (Policy_AuthTypeFromString). */
enum {
   POLICY_AUTH_NONE = 0,          /* "" or "none" */
   POLICY_AUTH_SCRIPT = 1,        /* "script" */
   POLICY_AUTH_PASSWORD = 2,      /* "password", "token", "tokenList" */
   POLICY_AUTH_TOKEN = 2,         /* the token names read as password authentication */
   POLICY_AUTH_AD = 3,            /* "ad" */
};

/* ---- The state ---- */

/*
 * The state of one managed machine over a clone of ctx whose current path
 * is basePath (the absolute path of the policy subtree). Reads the server
 * flag (16) and the packed session (32); a server-managed state with a
 * session needs the management-server client library from libDir (19
 * without it); a session text that does not parse leaves a state without a
 * session and an empty property 32. On failure nothing is returned.
 */
int Policy_CreateState(VmdbCtx *ctx, const char *basePath, const char *libDir,
                       PolicyState **state);
/*
 * A state of the VM process: as Policy_CreateState without the server
 * properties; its policy file is policyPath (NULL: none yet), written with
 * keyCache (NULL: in the clear; not owned, it must outlive the state).
 */
int Policy_CreateStateWithFile(VmdbCtx *ctx, const char *basePath, const char *policyPath,
                               KeySafeUserRing *keyCache, PolicyState **state);
/* Frees the context, the database reference, the server data, the session and the record; 0. */
int Policy_DestroyState(PolicyState *state);

/*
 * (id, out pointer)... POLICY_PROP_END. Table properties read from the
 * tree (a failed read gives the cleared value: NULL, 0, FALSE, a NULL
 * buffer of length 0). 0, or 15 for a NULL state, an id that is no
 * property, a local property never set, or a NULL output (the outputs
 * before it are filled).
 */
int Policy_GetProperties(PolicyState *state, ...);
/* (id, value)... POLICY_PROP_END: 0; 15 for an id that is no property; 1 at the first failed write. */
int Policy_SetProperties(PolicyState *state, ...);

/* The pending set-up work of a managed machine (Policy_GetMVMAction; freed with free()). */
struct PolicyMVMAction {
   bool needsRuntimeCryptoSetup;   /* property 50 */
   bool needsActivation;           /* property 49 */
   bool needsImageCustomization;   /* PolicyImcIsRequired */
   bool needsRevertSnapshot;       /* property 89 set and property 78 -1 */
   bool setupNeeded;               /* any of the four above */
   bool needsPolicyUpdate;         /* property 51 */
   bool needsMACSetup;             /* property 116 */
   bool needsUpgrade;              /* property 134 */
   bool needsReactivation;         /* property 108 on an activated instance */
};

/* A new record, or NULL when the properties cannot be read. */
PolicyMVMAction *Policy_GetMVMAction(PolicyState *state);
/* Property 92; FALSE for a NULL state or a failed read. */
bool Policy_IsTarpoJexa(PolicyState *state);
/* FALSE when property 18 is set or cannot be read. */
bool Policy_CheckNotRevoked(PolicyState *state);
/* Property 91 into *finalized; 15 for a NULL argument. */
int Policy_CheckFinalization(PolicyState *state, bool *finalized);
/* Property 114 (a new string or NULL) into *path; 15 for a NULL argument. */
int Policy_CheckCustomEULA(PolicyState *state, char **path);
/*
 * FALSE when the policy asks for the keyboard filter
 * ("policySet/runtimePreferences/useKeyboardFilter") and the kiosk
 * player's filter device is not present.
 */
bool Policy_CheckKeyboardFilter(PolicyState *state);
/* Whether the kiosk player's keyboard filter is present (replaced by the player; NULL: absent). */
typedef bool (*PolicyKbdFilterFn)(void);
void Policy_SetKbdFilterFn(PolicyKbdFilterFn fn);
/* The product's name in policy messages, localized; a new string. */
char *Policy_GetProductMsgName(void);
/* The administration product's name in policy messages, localized; a new string. */
char *Policy_GetAdminMsgName(void);

/* The VM process's local properties as a dictionary file at path, encrypted with keyCache (NULL: clear). */
int Policy_WritePolicyFile(PolicyState *state, const char *path, KeySafeUserRing *keyCache);
/*
 * A state with a file of its own (Policy_CreateStateWithFile):
 * Policy_WritePolicyFile to it with its key cache. Otherwise the policy
 * file of the managed machine whose paths PolicyPath holds: the subtree
 * written (PolicyWriteSubtreeFile) under the obfuscation key beside it,
 * then committed for a roaming machine (17 or 9 when that fails); 15
 * when the cached machine is not managed.
 */
int Policy_SavePolicyFile(PolicyState *state);
/* Reads a policy file written by Policy_WritePolicyFile into the state's properties. */
int Policy_LoadPolicyFile(PolicyState *state, const char *path, KeySafeUserRing *keyCache);

/* The policy library's clock: seconds since 1970 (Policy_GetCurrentTimeSec). */
int64_t Policy_GetTime(void);

/* ---- Checks of time and version ---- */

struct Dictionary;

/* Hot fix types. */
enum { POLICY_HOTFIX_PASSWORD = 1, POLICY_HOTFIX_EXPIRATION = 2 };

/* The policy clock: the host's time of day in seconds since 1970. */
int64_t Policy_GetCurrentTimeSec(void);
/* The clock's source in microseconds (tests replace it; NULL: the host's time of day). */
typedef int64_t (*PolicyClockFn)(void);
void PolicySetClockFn(PolicyClockFn fn);
/* Advances property 27 to now (into *time); FALSE when now is behind it. */
bool PolicyUpdateCurrentTime(PolicyState *state, int64_t *time);
/* Property 23 = now. */
int PolicyRecordActivationTime(PolicyState *state);
/* Property 58 = now + the cache lifetime; nothing for an unlimited lifetime. */
int PolicyResetCacheExpireTime(PolicyState *state);
/*
 * TRUE while the cached policy may be used; each output may be NULL. The
 * expiry and warning texts are new strings when set.
 */
bool Policy_CheckCacheExpiration(PolicyState *state, char **expiryText, char **warningText,
                                 int32_t *lifetime, int32_t *minutesLeft, int64_t *expireTime);
/*
 * The validity window: days left (-1 no end), the administrator's warning
 * when due (a new string), the message (a new string, set when still NULL)
 * when expired or not yet valid, whether a hot fix may be asked for (may be
 * NULL). FALSE when the check itself failed (a clock set back).
 */
bool Policy_CheckExpiration(PolicyState *state, int32_t *daysLeft, char **warningText,
                            char **message, bool *hotfixAllowed);
/* The window of a server-managed state; days left may be NULL. */
int PolicyCheckServerExpiration(PolicyState *state, bool *expired, bool *warn, int32_t *daysLeft);
/* The expiry (or not-yet-valid) message with the administrator's text; a new string. */
char *PolicyExpirationMessage(PolicyState *state, bool notYetValid);
/* FALSE when the product is older than property 147 allows; the required text in *required. */
bool Policy_CheckClientVersion(PolicyState *state, char **requiredVersion);
/* The package's own window, from a state or a package dictionary; the message set when still NULL. */
int Policy_CheckPackageLifetime(PolicyState *state, Dictionary *package, bool *expired,
                                char **message);
int Policy_AllowHotfixRequest(PolicyState *state, int type, bool *allowed);
/* "%d %s" with a localized unit; NULL below 1. */
char *Policy_FormatDuration(int32_t minutes);
char *Policy_FormatDurationSeconds(int64_t seconds);

/* ---- Crypto levels ---- */

enum { POLICY_CRYPTO_CLEAR = 0, POLICY_CRYPTO_PARTIAL = 1, POLICY_CRYPTO_ENCRYPTED = 2 };

/* "clear" 0, "partial" 1, "encrypted" 2 (without case); -1 for another or no name. */
int Policy_CryptoLevelFromString(const char *name);
/*
 * The authentication level (the run-time level for a pocket deployment or
 * an activated instance, else the package level) and the on-disk level
 * (the package level while run-time crypto set-up is pending, else the
 * run-time level); either output may be NULL. 16 for a level that is not
 * one of the three.
 */
int PolicyGetCurrentCryptoLevels(PolicyState *state, int *authLevel, int *diskLevel);
/* Sets the cache expiration to now plus the cache lifetime (forever: -1). */
int Policy_UpdateCacheExpiration(PolicyState *state);

/* The state's VMDB context and base path (borrowed). */
VmdbCtx *Policy_GetVmdbCtx(PolicyState *state);
const char *Policy_GetBasePath(const PolicyState *state);

/* ---- Customization flags ---- */

int PolicyImcIsRequired(PolicyState *state, bool *required);
int PolicyImcSetRequired(PolicyState *state, bool required);
/* The uid of the customization snapshot (-1 none); configPath and keys name the machine. */
int PolicyImcGetSnapshotUID(PolicyState *state, const char *configPath, KeySafeUserRing *keys,
                            int32_t *uid);
int PolicyImcSetSnapshotUID(PolicyState *state, int32_t uid);

/* The customization data below "metadata/imgCustData" (getters: a new string; FALSE on failure). */
bool PolicyImcGetAdminPassword(PolicyState *state, char **value);
bool PolicyImcSetAdminPassword(PolicyState *state, const char *value);
bool PolicyImcGetDomainJoinUser(PolicyState *state, char **value);
bool PolicyImcSetDomainJoinUser(PolicyState *state, const char *value);
bool PolicyImcGetDomainJoinPassword(PolicyState *state, char **value);
bool PolicyImcSetDomainJoinPassword(PolicyState *state, const char *value);
bool PolicyImcGetRemoteDomainJoinCmdLine(PolicyState *state, char **value);
bool PolicyImcSetRemoteDomainJoinCmdLine(PolicyState *state, const char *value);
/* The value of the dynamic value named name (without case). */
bool PolicyImcFindDynamicValue(PolicyState *state, const char *name, char **value);
/* Sets the value of the element named name (its type kept), or appends one of typeText. */
bool PolicyImcSetDynamicValue(PolicyState *state, const char *name, const char *value,
                              const char *typeText);
/* Replaces the file list by the '|'-separated names of list. */
bool PolicyImcSetFileList(PolicyState *state, const char *list);
/* One value of the server (type 0 plain, 1 obfuscated), stored by its name. */
bool PolicyImcSetValue(PolicyState *state, const char *name, const char *value, int type);
/* 0 with the flag, 1 on failure. */
int PolicyImcGetUseHostTimeZone(PolicyState *state, bool *use);
/* The server's customization values for a server-managed machine (0 for another). */
int PolicyImcGetServerData(PolicyState *state, char **message);
/* Takes the customization snapshot when customization is first required, else reverts to it. */
int PolicyImcManageSnapshot(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                            KeySafeUserRing *keys, char **message);
/* n characters drawn uniformly from alphabet by the platform's random source (a new string). */
char *PolicyImcRandomString(size_t n, const char *alphabet);
/* Cuts the text to n UTF-16 units when it is longer (0 < n); always TRUE. */
bool PolicyImcTruncate(char **value, int n);
/* The text in the guest's encoding (UTF-8, or the ANSI code page for older guests). */
bool PolicyImcLocalEncode(PolicyState *state, char **value, size_t *length);

/* Resolver statuses. */
enum {
   POLICY_IMC_OK = 0,
   POLICY_IMC_UNAVAILABLE = 1,
   POLICY_IMC_MISSING_ARGUMENT = 3,
   POLICY_IMC_OUT_OF_RANGE = 5,
   POLICY_IMC_NOT_FOUND = 7,
};
/* A resolver: (state, argument or NULL, out new value, out byte length) -> status. */
typedef int (*PolicyImcResolveFn)(PolicyState *state, const char *argument, char **value,
                                  size_t *length);
struct PolicyImcResolver {
   const char *name;
   PolicyImcResolveFn resolve;
};
enum { POLICY_IMC_RESOLVER_COUNT = 13 };
extern const PolicyImcResolver PolicyImcResolverTable[POLICY_IMC_RESOLVER_COUNT];
/* The time-zone index and name of hours west of UTC (-12 to 12); 5 beyond. */
int PolicyImcHostTimeZoneIndex(int hours, int *index, const char **name);
int PolicyImcResolveMACAddress(PolicyState *state, const char *argument, char **value,
                               size_t *length);
int PolicyImcResolveVistaTimeZone(PolicyState *state, const char *argument, char **value,
                                  size_t *length);
int PolicyImcResolveHostTimeZone(PolicyState *state, const char *argument, char **value,
                                 size_t *length);
int PolicyImcResolveHostName(PolicyState *state, const char *argument, char **value,
                             size_t *length);
int PolicyImcResolveLogonUser(PolicyState *state, const char *argument, char **value,
                              size_t *length);
int PolicyImcResolveRandomAlphaDigit(PolicyState *state, const char *argument, char **value,
                                     size_t *length);
int PolicyImcResolveRandomAlpha(PolicyState *state, const char *argument, char **value,
                                size_t *length);
int PolicyImcResolveRandomDigit(PolicyState *state, const char *argument, char **value,
                                size_t *length);
int PolicyImcResolveAdminPassword(PolicyState *state, const char *argument, char **value,
                                  size_t *length);
int PolicyImcResolveDomainJoinUser(PolicyState *state, const char *argument, char **value,
                                   size_t *length);
int PolicyImcResolveDomainJoinPassword(PolicyState *state, const char *argument, char **value,
                                       size_t *length);
int PolicyImcResolveRemoteDomainJoinCmdLine(PolicyState *state, const char *argument,
                                            char **value, size_t *length);
int PolicyImcResolveDynamicValue(PolicyState *state, const char *argument, char **value,
                                 size_t *length);

/* ---- Placeholders of the customization texts ---- */

/*
 * A placeholder's expansion: a new string in *out (the caller wipes and
 * frees it: the password placeholders carry secrets), or false when it
 * cannot be made.
 */
typedef bool (*PolicyPlaceholderFn)(PolicyState *state, const char *argument, char **out);

struct PolicyPlaceholder {
   const char *name;
   PolicyPlaceholderFn handler;
   bool secret;                   /* the expansion is a password */
};

/* The thirteen placeholders, "mac_address" to "dynValue". */
extern const PolicyPlaceholder Policy_Placeholders[13];

/* ---- The management server ---- */

/* The session record and the client: policy/jexaSc.h. */

/*
 * The server link. message arguments are in/out: set only while still
 * NULL (the caller frees them); NULL is accepted where nothing is to be
 * shown.
 */

/* TRUE for every client status but 0, 2, 7-37 and 39. */
bool PolicyJexaScIsConnectionError(int code);
/*
 * A client status as a policy result with its user message. A connection
 * failure with allowCache is no failure (0, no message) while the cached
 * policies are valid. Sets "metadata/serverConnected"; a password-change
 * demand (26) of an activated machine sets its policy effect.
 */
int PolicyHandleJexaScError(PolicyState *state, int code, bool allowCache, int32_t instanceFlags,
                            char **message);
/* The session from the policy's server settings ("jexa.crt" of resourcesDir for TLS). */
int PolicyServerCreateSession(PolicyState *state, const char *resourcesDir);
/* Opens the session (or, when the cache covers a lost server, imports the packed one). */
int PolicyServerStartSession(PolicyState *state, char **message);
void PolicyServerEndSession(PolicyState *state);
/* The policy set and instance record in one transaction, committed when the server answered. */
int PolicyServerGetAllPolicies(PolicyState *state, char **message);
/* Inside the refresh's transaction. */
int PolicyServerGetPolicySet(PolicyState *state, char **message);
int PolicyServerGetInstanceInfo(PolicyState *state, char **message);
int PolicyServerHandleCommit(PolicyState *state, int status, bool save);
/* The policy names of the server's authentication and activation numbers; NULL for others. */
const char *PolicyServerAuthTypeName(int number);
const char *PolicyServerActivationTypeName(int number);
/* The client token of a credential (none for types 0 and 1); another type stops the process. */
int PolicyServerTranslateToJexaScCreds(const PolicyAuthInfo *info, bool forActivation,
                                       JexaScAuthToken **token);
/*
 * Creates the instance at activation: the package keys in *outKeys (the
 * server's instance key), the run-time keys in *outRuntimeKeys.
 */
int PolicyServerCreateInstance(PolicyState *state, KeyLocatorState *ring,
                               const PolicyAuthInfo *activationAuth,
                               const PolicyAuthInfo *runtimeAuth, KeySafeUserRing **outKeys,
                               KeySafeUserRing **outRuntimeKeys, char **message);
/* Checks the instance; with outKeys (info required) the instance key, from the cache offline. */
int PolicyServerVerifyInstance(PolicyState *state, KeySafeUserRing **outKeys, KeyLocatorState *ring,
                               const PolicyAuthInfo *info, bool allowCache, char **message);
int PolicyServerSetupRuntimeAuthInfo(PolicyState *state, KeyLocatorState *ring,
                                     const PolicyAuthInfo *info, CryptoKey *key,
                                     KeySafeUserRing **out, char **message);
/* The instance key cached under the credential's key (or, clear level, its challenge). */
int PolicyServerGetKeyFromCache(PolicyState *state, const PolicyAuthInfo *info,
                                KeyLocatorState *ring, KeySafeUserRing **out);
int PolicyServerSetKeyInCache(PolicyState *state, const PolicyAuthInfo *info, CryptoKey *key);
int PolicyServerChangePassword(PolicyState *state, int type, const PolicyAuthInfo *oldAuth,
                               const PolicyAuthInfo *newAuth, char **message);
/*
 * An address of the server's pool (a new string), or none (0 and NULL)
 * when the pool has none for the instance; 19 for an empty or malformed
 * address.
 */
int PolicyServerGetMACAddressFromPool(PolicyState *state, char **address, char **message);
/* Tells the server this host's name and first IPv4 address other than 127.0.0.1. */
int PolicyServerSetHostInfo(PolicyState *state, const char *instanceId);
bool PolicyServerUsesDirectory(PolicyState *state);
/* The package's customization values stored with PolicyImcSetValue. */
int PolicyServerGetImcData(PolicyState *state, char **message);
/* The system's text of a Windows error code, in a process-wide buffer. */
char *PolicyWin32ErrorText(int code);

/* ---- Authentication ---- */

/* The authentication type of its name (without case); -1 otherwise. */
int Policy_AuthTypeFromString(const char *text);
/* The name written for a type ("none", "script", "password", "ad"); NULL for another. */
const char *Policy_AuthTypeToString(int type);
/* The type in force (property 11); 0 when unreadable, or for a pending server update not by script. */
int Policy_GetRunAuthType(PolicyState *state);
/* The activation type (property 10); 0 when unreadable, or for a standalone pending upgrade. */
int Policy_GetSetupAuthType(PolicyState *state);
/* The policy set's type (property 12); 0 when unreadable or absent. */
int Policy_GetCurrentAuthType(PolicyState *state);
/* The type in force into *type; 16 for a name outside the table. */
int PolicyGetCurrentAuthType(PolicyState *state, int *type);
int Policy_GetCurrentAuthTypeOrNone(PolicyState *state);

/* Flags of PolicyAuthenticateMVM. */
enum { POLICY_AUTH_VERIFY_SERVER = 1, POLICY_AUTH_VALIDATE_ENCRYPTION = 2 };

/* A progress report (data, text or NULL, percent or -1); false asks to stop. */
typedef bool (*PolicyProgressCb)(void *data, const char *text, int percent);

/*
 * Authenticates the user of the machine: the key cache that opens its
 * files in *keys (NULL: dropped). 18 for a wrong credential, 29 when the
 * instance is locked out; the message set when still NULL (a wrong
 * credential replaces it).
 */
int PolicyAuthenticateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                          const PolicyAuthInfo *info, int flags, PolicyProgressCb progress,
                          void *progressData, KeySafeUserRing **keys, char **message);
/* PolicyAuthenticateMVM with both flags, then the MAC set-up when it is pending. */
int Policy_AuthenticateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                           const PolicyAuthInfo *info, PolicyProgressCb progress,
                           void *progressData, char **message);
bool Policy_CanChangePassword(PolicyState *state);
/* *rekey set: the caller re-keys the machine's encrypted files with the new password. */
int Policy_ChangePassword(PolicyState *state, const PolicyAuthInfo *oldAuth,
                          const PolicyAuthInfo *newAuth, bool *rekey, char **message);
/* Whether the instance is locked out; the threshold and remaining time (a new string) when asked. */
int Policy_CheckAuthenticationLockout(PolicyState *state, int32_t *threshold, char **remaining,
                                      bool *locked);
/* Records one authentication's outcome; *locked when this failure locked the instance. */
int PolicyAuthenticationUpdateLockout(PolicyState *state, bool success, int32_t *threshold,
                                      char **length, bool *locked);

/* ---- Encryption validation ---- */

/* Every file protected as the policy demands and opening with keys (the message set on failure). */
int PolicyValidateMVMEncryption(PolicyState *state, const char *configPath, KeySafeUserRing *keys,
                                KeyLocatorState *ring, char **message);
/* The checks of a machine still to be upgraded from the legacy format. */
int PolicyValidateMVMEncryptionForUpgrade(char **message, PolicyState *state,
                                          KeyLocatorState *ring);

/* ---- Set-up and activation ---- */

/* Encryption actions of the run-time crypto set-up. */
enum {
   POLICY_CRYPTO_ACTION_NONE = 0,
   POLICY_CRYPTO_ACTION_ENCRYPT = 1,
   POLICY_CRYPTO_ACTION_DECRYPT = 2,
   POLICY_CRYPTO_ACTION_REENCRYPT = 3,
};
/* Disk operations of the deployed disk type. */
enum {
   POLICY_DISK_OP_NONE = 0,
   POLICY_DISK_OP_TO_FLAT = 1,
   POLICY_DISK_OP_UNCOMPRESS = 2,
   POLICY_DISK_OP_COMPRESS = 3,
};
/* Kinds of Policy_RecordSnapshotUID: properties 79, 78, 80. */
enum { POLICY_SNAPSHOT_ONDEX = 0, POLICY_SNAPSHOT_REVERT = 1, POLICY_SNAPSHOT_CRYPTO = 2 };

/* The caller's progress callback as the encryptor's and packaging's progress data. */
struct PolicyProgressRecord {
   PolicyProgressCb callback;
   void *data;
};
/* (record, percent, must go on): TRUE to go on. */
bool PolicyEncryptorProgress(void *record, int percent, bool mustGoOn);
bool PolicyPackagingProgress(void *record, int percent);

int Policy_SetupMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                    const PolicyAuthInfo *activationAuth, const PolicyAuthInfo *runtimeAuth,
                    PolicyProgressCb progress, void *progressData, char **message);
/* Activates the instance: the run-time keys in *keys. */
int PolicyActivateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                      const PolicyAuthInfo *activationAuth, const PolicyAuthInfo *runtimeAuth,
                      PolicyProgressCb progress, void *progressData, KeySafeUserRing **keys,
                      char **message);
/* Brings the machine's files to the run-time crypto level with the run-time keys. */
int PolicyDoMVMCrypto(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                      KeySafeUserRing *keys, PolicyProgressCb progress, void *progressData,
                      char **message);
/* 15 while no crypto set-up is pending; runtimeMode is the encryptor's mode (0, 2, 3). */
int PolicyGetEncryptionAction(PolicyState *state, int *action, int *runtimeMode);
/* POLICY_DISK_* of property 110 (absent: sparse compressed); 16 for another name. */
int PolicyGetDeployedDiskType(PolicyState *state, int *type);
/*
 * The disk operation of a deployed disk type and whether the disks are
 * compressed, whether a re-encryption renews the data keys, and the
 * progress text (NULL: none); 16 for another type.
 */
int PolicyGetDiskOperation(int diskType, bool compressed, int *operation, bool *rekeyData,
                           const char **progressText);
int PolicyDealWithSetupSnapshots(PolicyState *state, const char *configPath,
                                 KeyLocatorState *ring, KeySafeUserRing *keys, char **message);
int Policy_RecordSnapshotUID(PolicyState *state, int kind, int32_t uid);
/*
 * Gives the first present adapter (0-9) without an address one from the
 * server's pool, unless an earlier present adapter has one; the address
 * in *mac (a new string, or NULL). config: the loaded configuration, or
 * NULL to load it with keys and ring.
 */
int PolicySetMACAddress(PolicyState *state, const char *configPath, Dictionary *config,
                        KeySafeUserRing *keys, KeyLocatorState *ring, char **mac,
                        char **message);

/* ---- Initialization and updates ---- */

/* Supported policy format versions (property 106). */
enum { POLICY_VERSION_MIN = 2, POLICY_VERSION_MAX = 4 };
/* PolicyValidateUpdate: the update must be encrypted. */
enum { POLICY_UPDATE_ENCRYPTED = 1 };

int Policy_InitPolicies(PolicyState *state, const char *libDir, const char *policyPath,
                        KeyLocatorState *ring, KeySafeUserRing *cache, char **message);
int PolicyCheckVersion(PolicyState *state, char **message);
int PolicyValidateUpdate(PolicyState *state, Dictionary *update, int flags, bool *changed,
                         char **message);
int PolicyHandleUpdate(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing *cache,
                       char **message);
int PolicyHandleServerUpdate(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing *cache,
                             char **message);
int PolicyHandleUpgrade(const char *policyPath, PolicyState *state, KeyLocatorState *ring,
                        KeySafeUserRing *cache);
/* The policy set's authentication settings put in force, the set-up flags cleared, saved. */
int PolicyRecordMVMMetadata(PolicyState *state);
/*
 * Applies a pending update that changes the authentication: the user
 * authenticates with the settings in force (current), the new ones are
 * set up (newAuth, NULL: the same credential), the configuration re-keyed
 * and the resources directories swapped. On failure the old directories
 * and the old authentication stay in force.
 */
/*
 * The three ways Policy_UpdateMVM authenticates under the old settings
 * and sets up the new ones: *keys the keys for the machine, *newKeys set
 * when they are new, *openingKeys (may stay NULL) the keys that open the
 * configuration as it is.
 */
int PolicySetupLocalUpdate(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                           const PolicyAuthInfo *current, bool updateDir,
                           const PolicyAuthInfo *newAuth, PolicyProgressCb progress,
                           void *progressData, bool *newKeys, KeySafeUserRing **keys,
                           KeySafeUserRing **openingKeys, char **message);
int PolicySetupServerScriptUpdate(PolicyState *state, const char *configPath,
                                  KeyLocatorState *ring, const PolicyAuthInfo *current,
                                  bool updateDir, const PolicyAuthInfo *newAuth,
                                  PolicyProgressCb progress, void *progressData, bool *newKeys,
                                  KeySafeUserRing **keys, KeySafeUserRing **openingKeys,
                                  char **message);
int PolicySetupServerNonScriptUpdate(PolicyState *state, const char *configPath,
                                     KeyLocatorState *ring, const PolicyAuthInfo *current,
                                     bool updateDir, const PolicyAuthInfo *newAuth,
                                     PolicyProgressCb progress, void *progressData, bool *newKeys,
                                     KeySafeUserRing **keys, KeySafeUserRing **openingKeys,
                                     char **message);
int Policy_UpdateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                     const PolicyAuthInfo *current, const PolicyAuthInfo *newAuth,
                     PolicyProgressCb progress, void *progressData, char **message);

/* Whether the state has a management-server session. */
bool Policy_HasServer(const PolicyState *state);

/* ---- State operations of the VM process ---- */

bool Policy_VmdbGetBool(PolicyState *state, const char *path, bool defaultValue);
/* TRUE when the write failed. */
bool Policy_VmdbSetBool(PolicyState *state, bool value, const char *path);
/* NULL and "ondex" 0, "reimage" 1, "crypto" 2 (without case); another text is logged and is 0. */
int Policy_ParseKind(const char *text);
int Policy_CloneState(PolicyState *state, PolicyState **clone);
/* The policy file of the machine at configPath (NULL: the state's own). */
int Policy_SavePolicyFileAt(PolicyState *state, const char *configPath);
int Policy_SetGuardedProperty(PolicyState *state, int32_t value);

struct PolicySetupSettings {
   int32_t valueA;                 /* property 18 */
   int32_t valueB;                 /* property 59 */
   bool tripleFlag;                /* Policy_VmdbWriteTriple */
   int32_t tripleSecond;
   int32_t tripleThird;
   int32_t values[5];              /* properties 152-156 */
   bool flag1;                     /* property 157 */
   bool flag2;                     /* property 158 */
   bool updateCacheExpiration;
   bool flag3;                     /* property 159 */
};

int Policy_WriteSetupSettings(PolicyState *state, const char *configPath,
                              const PolicySetupSettings *settings);
/* The three-entry list below the base path ("setupList/<i>/..."): 0, or 1 on a failed write. */
int Policy_VmdbWriteTriple(PolicyState *state, bool firstFlag, int32_t second, int32_t third);

/* ---- Devices of older configurations ---- */

/*
 * Whether device name of dict is a present disk in the older configuration
 * form: "<name>.present" true and "<name>.deviceType" missing or one of the
 * disk types (without case).
 */
bool Policy_IsLegacyDisk(Dictionary *dict, const char *name);

/* ---- Resource signatures ---- */

/* The resources directory beside the policy file, and its update and saved siblings. */
#define POLICY_RESOURCES_DIR "Jexa Resources"

/* Signature-check modes (property 88). */
enum { POLICY_SIGCHECK_NONE = 0, POLICY_SIGCHECK_SCRIPTS = 1, POLICY_SIGCHECK_ALL = 2 };

/* "allResources" (or no value) 2, "scripts" 1, "none" 0; 16 for another value. */
int PolicyGetSigCheckPolicy(PolicyState *state, int *mode);
/*
 * Checks the resources against their signature entries unless both
 * crypto levels leave the machine in the clear: with a script path only
 * that script in mode 1, every resource of its directory in mode 2
 * (without one: nothing in mode 1, the resources directory in mode 2).
 * With useTmpSignatures the directory's own "jexa.sig" is read first into
 * the temporary entries and checked against. 8 with a message naming the
 * file for a mismatch or a missing entry.
 */
int PolicyCheckResourcesSignatures(PolicyState *state, KeyLocatorState *ring,
                                   const char *scriptPath, bool useTmpSignatures, char **message);
/* One walk of a signature array (fileName NULL: none named). */
int PolicyVerifyResources(PolicyState *state, const char *arrayPath, const char *fileName,
                          const char *dir, int mode, char **message);
/* Base64 of the SHA-1 digest of dir/file (file with backslashes); a new string. */
int PolicyGenerateSignature(const char *dir, const char *file, char **signature);
/* The SHA-1 digest of a file: a new buffer (free()) and its length. */
int Policy_SHA1HashOfFile(const char *path, uint8_t **digest, size_t *digestLength);

/* ---- Authentication scripts ---- */

struct PolicyScriptEnvVar {
   char *name;
   char *value;
};

/*
 * Runs the authentication script (choice 0: the settings in force; 1: the
 * policy set's; 2: the policy set's with the update's resources) and
 * derives its key (a new key in *key). The message is set when still NULL.
 */
int PolicyRunAuthenticationScript(PolicyState *state, KeyLocatorState *ring, int choice,
                                  CryptoKey **key, char **message);
/*
 * Checks and runs dir/file (dir NULL: the resources directory); its standard
 * output in *output. With exitCode the script's exit code is told (UINT32_MAX
 * when it did not run to its end), and a script that ended with another code
 * than 0 (answered 6) still hands out its output.
 */
int PolicyScriptRun(PolicyState *state, KeyLocatorState *ring, int32_t timeoutSec, const char *dir,
                    const char *file, const char *prefix, const char *suffix, char **output,
                    char **message, uint32_t *exitCode = nullptr);
/*
 * Runs the command line in the resources directory with the player's
 * environment and the pairs; waits at most timeoutMs (negative: no limit).
 * 0 with the standard output (a new string) for exit code 0; 6 for
 * another exit code or a failure; 14 at the time-out (the script killed).
 * exitCode as for PolicyScriptRun.
 */
int PolicyScriptHostRun(const char *commandLine, int32_t timeoutMs, const PolicyScriptEnvVar *pairs,
                        int count, char **output, uint32_t *exitCode = nullptr);
/* The four variables of the instance (free with PolicyScriptFreeEnvironment). */
int PolicyScriptBuildEnvironment(PolicyState *state, PolicyScriptEnvVar **pairs, int *count);
void PolicyScriptFreeEnvironment(PolicyScriptEnvVar *pairs, int count);
/* The message of a failed script, when *message is still NULL. */
void PolicyScriptErrorMessage(int result, char **message);
/* The script key of the output's bytes: 0, 9, or 15 for a NULL argument. */
int PolicyScriptKeyFromOutput(const char *output, CryptoKey **key);
/* The resources directory and its "-sav" and "-update" siblings; each output may be NULL. */
int PolicyGetResourceDirs(PolicyState *state, char **current, char **saved, char **update);

/* ---- Keys ---- */

/* What the user supplied for one authentication: type (POLICY_AUTH_*) and up to three strings. */
struct PolicyAuthInfo {
   int type;
   char *strings[3];             /* password; or user name, password, domain */
};

PolicyAuthInfo *Policy_AuthInfoNew(int type);
/* Type 2 with a copy of the password (NULL reads as ""). */
PolicyAuthInfo *Policy_AuthInfoNewPassword(const char *password);
/* Type 3 with copies of the three strings (NULLs read as ""). */
PolicyAuthInfo *Policy_AuthInfoNewCredentials(const char *user, const char *password,
                                              const char *domain);
/* Wipes and frees the strings, then the record; NULL is accepted. */
void Policy_AuthInfoFree(PolicyAuthInfo *info);

/*
 * The password in the host's ANSI code page: TRUE when that text differs
 * (the old text wiped and freed, the new one in its place), else FALSE
 * with the password as it was.
 */
bool PolicyLocalPassphrase(char **password);
/*
 * A new key cache of the passphrase of a password (and, when it differs,
 * of its ANSI form) or of combined credentials, registered with the ring
 * when one is given.
 */
int PolicySetupPassphraseRing(KeyLocatorState *ring, const PolicyAuthInfo *info,
                              KeySafeUserRing **cache);

/* The clear-crypto challenge: a key safe of the fixed marker locked by the cache, as text. */
char *Policy_GetExportedTrivialKeySafeForRing(KeySafeUserRing *cache);
/* Stores a new challenge (property 53 for a pocket deployment, else 52); save: the policy file too. */
int PolicySetupClearCryptoAuth(PolicyState *state, KeySafeUserRing *cache, bool pocket, bool save);
/* 0 when the cache opens the stored challenge, 18 when it does not, 16 without one. */
int PolicyCheckClearCryptoAuth(PolicyState *state, KeySafeUserRing *cache);
/* The same for a challenge text; 9 when it is no challenge. */
int PolicyCheckClearCryptoAuthNoState(const char *challenge, KeySafeUserRing *cache);
/* A new challenge for the new password once the old one opens the stored one (18 when not). */
int PolicyChangePasswordForClearCryptoAuth(const char *newPassword, PolicyState *state,
                                           const char *oldPassword);

/* The implicit key of an encrypted machine without user authentication (property 55). */
int PolicySetupImplicitAuthKey(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing **cache);
int PolicyRetrieveImplicitAuthKey(PolicyState *state, KeyLocatorState *ring,
                                  KeySafeUserRing **cache);
/* Adds the administrator's recovery key (property 28) unless the run-time level is clear. */
int PolicyAddRecoveryKeyToRuntimeRing(PolicyState *state, KeySafeUserRing *cache);
/*
 * The cached instance key (property 57): exported under the product's
 * instance-key pass phrase, sealed with the wrapping key when one is
 * given. Loading with another wrapping key gives 18; none stored: 0 and
 * no key.
 */
int PolicyStoreCachedInstanceKey(PolicyState *state, CryptoKey *wrappingKey,
                                 CryptoKey *instanceKey);
int PolicyLoadCachedInstanceKey(PolicyState *state, CryptoKey *wrappingKey,
                                CryptoKey **instanceKey);
/* The key of combined directory credentials (type 3). */
int PolicyGetADCredsKey(const PolicyAuthInfo *info, CryptoKey **key);
/* The key of a text with the directory credentials' salt: 0, 9 or 15. */
int PolicyDeriveKeyFromPassphrase(const char *text, CryptoKey **key);
/* Adds a key under a new locator: 0, or 9. */
int PolicyAddKeyToCache(KeySafeUserRing *cache, CryptoKey *key);
/* A new random AES-128 key, or NULL. */
CryptoKey *PolicyCreateRandomKey(void);
/* The key's exported text without a pass phrase (a new string): 0, 9 or 15. */
int PolicyExportKey(CryptoKey *key, char **text, size_t *length);
/* 0, 9, or 15 for a NULL text, zero length or NULL output. */
int PolicyImportKey(const char *text, size_t length, CryptoKey **key);

/* ---- The policy file ---- */

/* The signature file in the resources directory, and its component kind. */
#define POLICY_SIGNATURE_FILE "jexa.sig"
enum { POLICY_COMPONENT_POLICY = 1, POLICY_COMPONENT_SIGNATURES = 4 };

/* Loads the policy file into the subtree (replacing it), then the signature file. */
int Policy_ReadPolicyFile(PolicyState *state, const char *path, KeyLocatorState *ring,
                          KeySafeUserRing *cache);
/*
 * Writes the subtree into the policy file: every valued node but the
 * signatures and the customization's credentials (and, for a
 * server-managed state, its resolved values), under the obfuscation cache
 * when the on-disk level is not clear. A state without master identifier
 * (and not of the managed-VDI kind) leaves the file untouched: 16.
 */
int PolicyWriteSubtreeFile(PolicyState *state, const char *path, KeySafeUserRing *cache);
/* The signature file into "<base>resourceSignatures" (nothing for a managed-VDI instance). */
int PolicyLoadSignatureFile(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing *cache);
/* "<stem>-update.pqpl" and "<stem>-legacy.pqpl" (each may be NULL); FALSE without a ".". */
bool PolicyGetUpdateFileNames(const char *policyPath, char **updatePath, char **legacyPath);
/* The obfuscation key cache of the cached policy file's directory: 0, or 9. */
int PolicyGetObfuscationRing(KeySafeUserRing **cache);
/* Rewrites a component file clear (level 0) or obfuscated under the cache. */
int PolicyEncryptComponentToLevel(int level, KeySafeUserRing *cache, const char *path);
/* Brings the component file of a kind to the on-disk level. */
int PolicySetComponentEncryptionForRuntime(PolicyState *state, int kind);
/* 9 when the component file is not protected as the level asks. */
int PolicyValidateMVMComponentFileEncryption(int kind, int level);
/* 18 when the keys do not open an encrypted configuration, 9 for an encrypted clear one. */
int PolicyValidateMVMConfigFileEncryption(const char *configPath, KeySafeUserRing *keys,
                                          int level);
/* A managed-VDI configuration: 17 when it does not load or is clear, 9 when the keys do not open it. */
int PolicyValidateTarpoConfigFileEncryption(const char *configPath, KeySafeUserRing *keys);
/* A new key cache of the authentication script's key; the message set on failure. */
int PolicySetupScriptRing(PolicyState *state, KeyLocatorState *ring, int choice,
                          KeySafeUserRing **cache, char **message);
/*
 * The keys that open a standalone machine's package at activation: the
 * implicit key, the password's cache, or (files in the clear) the
 * password checked against the challenge (18 with a message when wrong).
 * Script and directory authentication give 16.
 */
int PolicyGetLocalPackageKeys(const PolicyAuthInfo *info, PolicyState *state,
                              KeyLocatorState *ring, KeySafeUserRing **cache, char **message);
/*
 * The run-time authentication of a standalone machine (a server-managed
 * one: script only): the implicit key, the script's or the password's
 * cache, or, at run-time level clear, a new challenge of it saved with
 * the policy. Directory authentication gives 16.
 */
int PolicySetupLocalRuntimeAuthInfo(KeyLocatorState *ring, PolicyState *state,
                                    const PolicyAuthInfo *info, int choice,
                                    KeySafeUserRing **cache, char **message);

/* ---- Creator and host policy checks ---- */

/*
 * Whether the host admits the machine: FALSE only when the host policy
 * file is encrypted, names a required creator, and the machine's creator
 * identifier (property 146) is not that creator's for its master.
 */
int Policy_CheckCreatorID(PolicyState *state, bool *allowed);
/*
 * Whether the host policy set the machine demands (property 150) is
 * installed; a preview deployment or no demand is always satisfied.
 */
int Policy_CheckHostPolicyRequirement(PolicyState *state, bool *satisfied);
/* The creator identifier of a creator text for the policy file's master (a new string). */
int Policy_ComputeCreatorID(const char *policyPath, const char *creator, char **id);
/* Whether two identifiers decrypt to the same text under the obfuscation key beside policyPath. */
bool Policy_CompareObfuscatedStrings(const char *first, const char *second,
                                     const char *policyPath);

/* ---- Machines of the first managed-VM release ---- */

/* The result of a legacy unlock whose backup configuration needs the first-time password. */
enum { POLICY_NEEDS_FIRST_PASSWORD = 31 };

/* A progress report (data, percent, committing); false cancels. */
typedef bool (*PolicyProgressFn)(void *data, int percent, bool committing);

struct KeyLocatorIndirect;

/* The bad-credential message of an authentication type (a new string). */
char *PolicyAuthFailureMessage(int type);
/*
 * Migrates the legacy policy file (encrypted, "support.version" 1) into
 * the state's properties and saves the policy file; 16 for another
 * version or an authentication kind this release does not know (nothing
 * changed).
 */
int PolicyLegacyMigrateFields(PolicyState *state, const char *legacyPath, KeyLocatorState *ring,
                              KeySafeUserRing *cache);
/*
 * Opens the legacy configuration (its legacy keys, else the password's
 * legacy passphrase) and re-keys a backup configuration protected by the
 * first-time password. 31 when the backup needs that password (the
 * password kept in property 136, 135 set), 18 for a wrong password; the
 * message is set when still NULL.
 */
int Policy_UnlockLegacyMVM(PolicyState *state, const char *configPath, KeyLocatorState *userRing,
                           const PolicyAuthInfo *info, const PolicyAuthInfo *firstInfo,
                           PolicyProgressFn progress, void *progressData, char **message);
/* Opens the configuration with the legacy keys and hands them to the user key ring. */
int PolicyLegacyAuthenticateMVM(PolicyState *state, const char *configPath,
                                const PolicyAuthInfo *info, KeyLocatorState *userRing);
/* The backup configuration (see Policy_UnlockLegacyMVM); *keys gets the cache that opens it. */
int PolicyLegacyHandleBackupConfig(PolicyState *state, const char *configPath,
                                   const char *backupPath, KeyLocatorState *userRing,
                                   const PolicyAuthInfo *info, const PolicyAuthInfo *firstInfo,
                                   KeySafeUserRing **keys);
/* The key ring's lookup of legacy locators (data: the PolicyState). */
bool PolicyLegacyKeyLocatorCallback(KeyLocatorState *ring, void *data,
                                    const KeyLocatorIndirect *locator, uint8_t **key,
                                    size_t *length);
/* A key cache of the password's legacy passphrase, registered with the ring when given. */
int PolicyLegacyGetPassphraseRing(const char *password, KeyLocatorState *ring,
                                  KeySafeUserRing **cache);
/* The "url" of a directory object, read without user credentials (2 when it cannot be had). */
int PolicyLegacyGetLdapKey(PolicyState *state, const char *server, const char *domain, int port,
                           bool ssl, const char *object, char **key);
/* The SHA-1 of the script file against the digest: 0, 17 unreadable, 8 different. */
int PolicyLegacyScriptCheckSecurity(const char *path, const uint8_t *digest, size_t digestLength);
/*
 * The legacy script key: the script (path, command line, optional
 * time-out in seconds, combined in locatorText) checked against the
 * Base64 digest, run, and its output turned into a key; the exported
 * leaf locator text in *key.
 */
int PolicyLegacyGetScriptKey(PolicyState *state, const char *locatorText, const char *digestText,
                             char **key);
/* The obfuscation key beside the cached configuration, as exported leaf locator text. */
int PolicyLegacyGetObfuscationKey(char **key);
/* Writes property 0 as "policy.vm.mvmtid" into the dictionary and the dictionary to path. */
bool PolicyLegacyUpdateMasterID(PolicyState *state, Dictionary *dict, const char *path);
/*
 * Converts a legacy machine from undo points to snapshots; *firstUid is
 * the first snapshot's uid (-1 none). A configuration at version 8 or
 * later is left alone (0). When the first snapshot cannot be taken the
 * machine's files are as they were and the result is 17.
 */
int PolicyLegacyUpgradeToMSNAP(const char *configPath, KeyLocatorState *ring, int32_t *firstUid);

/* ---- Packaging ---- */

/* Files beside a template's configuration. */
#define POLICY_MASTER_DATA_FILE "jexaMaster.dat"
#define POLICY_HOST_POLICY_NAME "host.pqpl"
#define POLICY_OBFUSCATION_KEY_FILE "jexa.dat"

/* Package kinds. */
enum { POLICY_PACKAGE_POCKET = 0, POLICY_PACKAGE_STANDARD = 1, POLICY_PACKAGE_PREVIEW = 2 };
/* Deployed disk types ("flat", "sparse", "sparseCompressed"). */
enum { POLICY_DISK_FLAT = 0, POLICY_DISK_SPARSE = 1, POLICY_DISK_SPARSE_COMPRESSED = 2 };

/* What the caller asks of a package. */
struct PolicyPackageOptions {
   int32_t kind;                  /* POLICY_PACKAGE_* */
   const char *pocketPassword;    /* pocket: the deployment password, or NULL */
   uint64_t mediaSize;            /* standard: bytes of the medium, 0 no limit */
   bool compressPocket;           /* pocket: compress the deployed disks */
   bool packageHostPolicies;      /* standard: include the host policy file */
   bool compress;                 /* standard: compress the deployed disks */
   int32_t snapshotUID;           /* preview: the snapshot cloned */
   const char *password;          /* standalone password activation: the password, or NULL */
};

/* The files below a directory, newest first: '/' and '\' forms of each relative path. */
struct PolicyFileList {
   char *fwdPath;
   char *backPath;
   PolicyFileList *next;
};

bool Policy_EnumerateFilesInDirectory(const char *dir, PolicyFileList **list);
void PolicyFreeFileList(PolicyFileList *list);
/*
 * Copies the template's resources directory into packageDir's update
 * resources directory and writes its "jexa.sig" (protected by the
 * template's obfuscation key); the message set on failure.
 */
int Policy_PackageResources(PolicyState *state, const char *templateDir, const char *packageDir,
                            char **message);
/*
 * Packages the template of configPath into packageDir as options ask
 * (progress with progressData reports the clone's progress): the
 * package's id, its protection-key text (or NULL when none was made) and
 * the space its deployment reserves (new strings), or an error with
 * *message. The disk library's sparse extent size is as it was afterwards
 * whatever the outcome; files already written into packageDir stay.
 */
int Policy_PackageResourcesAndMVM(PolicyState *state, const char *configPath, const char *packageDir,
                                  const PolicyPackageOptions *options,
                                  bool (*progress)(void *, const char *, int), void *progressData,
                                  char **packageId, char **protKeyExp, uint64_t *reserve,
                                  char **message);
/*
 * The keys of the package: *key a new protection key (server-managed,
 * protected level), *ring the ring the clone is protected by (NULL at the
 * clear level); a pocket deployment's keys wrapped under its password.
 */
int PolicySetupPackageProtection(PolicyState *state, const PolicyPackageOptions *options,
                                 const char *password, CryptoKey **key, KeySafeUserRing **ring);
int PolicySetupServerMVMPackageProtection(PolicyState *state, CryptoKey **key,
                                          KeySafeUserRing **ring);
/* implicitKey: the implicit key is in use; clearChallenge: the password made the clear challenge. */
int PolicySetupNonServerMVMPackageProtection(PolicyState *state, const char *password,
                                             bool *implicitKey, bool *clearChallenge,
                                             KeySafeUserRing **ring);
/* *ring (the protection ring, may be NULL) is replaced by the pocket ring or NULL. */
int PolicySetupForPocketJexaDeployment(PolicyState *state, const PolicyPackageOptions *options,
                                       bool implicitKey, bool clearChallenge, CryptoKey **key,
                                       KeySafeUserRing **ring);
/* A ring of the pocket password, or of the fixed obfuscation password when it is NULL. */
int PolicyGetPocketJexaPasswordRing(const char *password, KeySafeUserRing **ring);
/* The fixed obfuscation password of pocket deployments (a new string; a product setting). */
char *Policy_GetPocketJexaObfuscationPassword(void);
/* The policy tree under a new package id into target (replaced). */
int PolicyPackagePolicyFile(const char *target, PolicyState *state, char **message);
/* The certificate's hash (and, withPolicySetHash, the policy set's) into policyFile; 17 without one. */
int PolicyPackageServerCertificate(const char *configPath, const char *policyFile,
                                   bool withPolicySetHash, char **message);
/* The obfuscation key beside sourcePath written beside targetConfig. */
int PolicyPackageObfuscationKey(const char *sourcePath, const char *targetConfig, char **message);
/* Component 0 the VM policy file, 1 the host policy file, into packageDir at its protection level. */
int PolicyPackageComponentInternal(char **message, PolicyState *state, int component,
                                   const char *configPath, const char *packageDir);
/* The space a deployment needs (property 101) and the space to reserve for it. */
int PolicyComputeReserveCost(const PolicyPackageOptions *options, const char *packageDir,
                             PolicyState *state, const char *configPath, uint64_t *reserve);
/* The same into the package's resources directory (forPackage: clear at the clear level). */
int PolicyPackageResourcesInternal(PolicyState *state, bool forPackage, const char *templateDir,
                                   const char *packageDir, char **message);
/* The options as the master data file beside configPath leaves them. */
int PolicyAdjustPackageOptions(const char *configPath, const PolicyPackageOptions *in,
                               PolicyPackageOptions *out);
/* The sparse extent size (sectors) for the package's medium; 15 with a message when too small. */
int PolicyAdjustExtentSizeForMedia(const PolicyPackageOptions *options, int64_t *sectors,
                                   char **message);
/* Removes the address of every present NIC 0-9 whose address type is not static. */
void PolicyClearDynamicMACAddresses(Dictionary *dict);
/* The clone's configuration made ready for deployment. */
int PolicyPatchPackagedVMConfigFile(const char *sourceConfig, const char *clonedConfig,
                                    KeySafeUserRing *ring, bool roaming, bool keepIdentity,
                                    bool hostTime);
/* The package kind's properties (preview, finalized, compressed, pocket, disk format, ...). */
int PolicyStorePackageTypeInformation(const PolicyPackageOptions *options, PolicyState *state,
                                      const char *configPath, const char *displayName);
int PolicyPackagingGetDeployedDiskType(const PolicyPackageOptions *options, const char *configPath,
                                       int *type);
/* POLICY_DISK_* of a name (no case), -1 for another; and the name of a type (another stops). */
int Policy_DiskTypeFromName(const char *name);
const char *Policy_DiskTypeName(int type);
int PolicyComputeDirectorySize(const char *dir, uint64_t *size);
int Policy_ComputeJexaResourcesSize(const char *configPath, uint64_t *size);
/* Component 0 the policy file; 1 the host policy file and the key file; another stops. */
int Policy_ComputeComponentSize(const char *configPath, int component, uint64_t *size);
int PolicyComputeSpaceRequirement(const char *configPath, int diskType, bool hostPolicies,
                                  uint64_t *size);
int Policy_EstimateFullPackageSize(const char *configPath, const PolicyPackageOptions *options,
                                   uint64_t *size);
int PolicyComputeDeploymentSize(PolicyState *state, const PolicyPackageOptions *options,
                                const char *configPath, uint64_t packageSize, uint64_t *size);
int Policy_EstimateDeploymentSize(PolicyState *state, const char *configPath,
                                  const PolicyPackageOptions *options, uint64_t *size);

/* ---- Reactivation ---- */

/* Reactivation modes. */
enum { POLICY_REACTIVATE_REPLACED = 1, POLICY_REACTIVATE_COPY = 2, POLICY_REACTIVATE_MOVE = 3 };
/* How a machine that must be reactivated is reactivated (1-3). */
int Policy_GetReactivationMode(PolicyState *state, int *mode);
/*
 * Reactivates the instance with the old and new run-time credentials
 * and the package credential (move: the instance moves to this host).
 * 18 and 26 mean the credentials were refused.
 */
int Policy_ReactivateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                         const PolicyAuthInfo *oldAuth, const PolicyAuthInfo *newAuth,
                         const PolicyAuthInfo *packageAuth, bool move, PolicyProgressCb progress,
                         void *progressData, char **message);
