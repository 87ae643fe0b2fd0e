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

struct KeySafeUserRing;
struct PolicyState;
struct VmdbCtx;

enum {
   POLICY_OK = 0,
   POLICY_FAILED = 1,
   POLICY_NO_SERVER = 1,          /* PolicyServer_SendHostInfo: no address */
   POLICY_BAD_KEYS = 9,
   POLICY_INVALID_ARGS = 15,
   POLICY_NOT_MANAGED = 17,
};

/*
 * Property ids. Each has one type: the value Policy_GetProperties takes
 * a pointer to (bool *, int32_t *, int64_t *, char ** freed by the caller)
 * and Policy_SetProperties takes (bool and int32_t passed as int, int64_t,
 * const char *). POLICY_PROP_END ends a list.
 */
enum PolicyPropertyId {
   POLICY_PROP_SETUP_VALUE_A = 18,          /* int32 */
   POLICY_PROP_SETUP_TIME = 27,             /* int64: seconds */
   POLICY_PROP_SETUP_VALUE_B = 59,          /* int32 */
   POLICY_PROP_SETUP_RESET = 61,            /* int32 */
   POLICY_PROP_GUARD = 93,                  /* bool: the installed (deployed) form */
   POLICY_PROP_IMC_REQUIRED = 100,          /* bool */
   POLICY_PROP_IMC_SNAPSHOT_UID = 101,      /* int32; -1 none */
   POLICY_PROP_QUARANTINE_ENABLED = 102,    /* bool */
   POLICY_PROP_QUARANTINE_LOG_LEVEL = 103,  /* string */
   POLICY_PROP_QUARANTINE_ZONE = 104,       /* string: the zone asked for */
   POLICY_PROP_QUARANTINE_DEFAULT_ZONE = 105, /* string */
   POLICY_PROP_QUARANTINE_ERROR_ZONE = 106, /* string */
   POLICY_PROP_QUARANTINE_TIMEOUT = 107,    /* int32: seconds */
   POLICY_PROP_QUARANTINE_CURRENT = 108,    /* string: the zone in force */
   POLICY_PROP_QUARANTINE_REPORTED = 109,   /* string: the zone reported to the user */
   POLICY_PROP_EXIT_BEHAVIOR = 110,         /* string: "user" "commit" "keep" "discard" */
   POLICY_PROP_EXPIRE_TIME = 111,           /* int64: seconds; -1 never */
   POLICY_PROP_EXPIRE_WARNING_DAYS = 112,   /* int32 */
   POLICY_PROP_CACHE_LIFETIME = 113,        /* int64: seconds; -1 forever */
   POLICY_PROP_MANAGED_VDI = 114,           /* bool */
   POLICY_PROP_SERVER_MANAGED = 115,        /* bool */
   POLICY_PROP_SERVER_DEADLINE = 116,       /* int64: seconds; -1 none */
   POLICY_PROP_SERVER_WARNING_MINUTES = 117, /* int32 */
   POLICY_PROP_DEADLINE_EXEMPT = 118,       /* bool */
   POLICY_PROP_SERVER_ADDRESS = 119,        /* string */
   POLICY_PROP_DJ_DOMAIN = 120,             /* string */
   POLICY_PROP_DJ_USER = 121,               /* string */
   POLICY_PROP_DJ_PASSWORD = 122,           /* string (a secret) */
   POLICY_PROP_DJ_CREDENTIALS_REQUIRED = 123, /* bool */
   POLICY_PROP_ADMIN_PASSWORD = 124,        /* string (a secret) */
   POLICY_PROP_GUARDED_VALUE = 125,         /* int32 */
   POLICY_PROP_AUTH_CURRENT = 126,          /* string */
   POLICY_PROP_AUTH_NEW = 127,              /* string */
   POLICY_PROP_HOST_FLAG = 128,             /* bool (in the host policy file) */
   POLICY_PROP_USB_DEFAULT_ALLOWED = 130,   /* bool */
   POLICY_PROP_LOGON_USER = 131,            /* string */
   POLICY_PROP_MAC_ADDRESS = 132,           /* string */
   POLICY_PROP_RDJ_VPN_CLIENT_CMD = 133,    /* string */
   POLICY_PROP_CACHE_EXPIRE_TIME = 134,     /* int64: seconds */
   POLICY_PROP_SETUP_FIRST = 152,           /* 152-156 int32 */
   POLICY_PROP_SETUP_LAST = 156,
   POLICY_PROP_SETUP_FLAG1 = 157,           /* bool */
   POLICY_PROP_SETUP_FLAG2 = 158,           /* bool */
   POLICY_PROP_SETUP_FLAG3 = 159,           /* bool */
   POLICY_PROP_END = 160,
};

/* Authentication types (Policy_AuthTypeFromString). */
enum { POLICY_AUTH_NONE = 0, POLICY_AUTH_PASSWORD = 1, POLICY_AUTH_TOKEN = 2, POLICY_AUTH_AD = 3 };

/* ---- The state ---- */

/*
 * A new state over a clone of ctx whose current path is basePath (the
 * policy value in the tree); the policy file is policyPath (NULL: none
 * yet), written with keyCache (NULL: in the clear; not owned, it must
 * outlive the state).
 */
int Policy_CreateState(VmdbCtx *ctx, const char *basePath, const char *policyPath,
                       KeySafeUserRing *keyCache, PolicyState **state);
void Policy_DestroyState(PolicyState *state);

/* (id, out pointer)... POLICY_PROP_END: 0, or 15 for an unknown id or an unset property. */
int Policy_GetProperties(PolicyState *state, ...);
/* (id, value)... POLICY_PROP_END: 0, or 15 for an unknown id. */
int Policy_SetProperties(PolicyState *state, ...);

/* The properties as a dictionary file at path, encrypted with keyCache (NULL: clear). */
int Policy_WritePolicyFile(PolicyState *state, const char *path, KeySafeUserRing *keyCache);
/* Policy_WritePolicyFile to the state's own file with its own key cache (1 without a file). */
int Policy_SavePolicyFile(PolicyState *state);
/* Reads a policy file written by Policy_WritePolicyFile into the state's properties. */
int Policy_LoadPolicyFile(PolicyState *state, const char *path, KeySafeUserRing *keyCache);

/* The policy library's clock: seconds since 1970. */
int64_t Policy_GetTime(void);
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

/* A management-server session record. */
struct JexaScSession {
   char *server;
   char *user;
   char *token;
   int32_t port;
};

/* Its text form (a dictionary text); NULL for no session. */
char *JexaSc_SessionSerialize(const JexaScSession *session);
/* A new session from its text form; NULL when the text is not one. */
JexaScSession *JexaSc_SessionDeserialize(const char *text);
/* A copy through the text form; NULL for NULL or a failure. */
JexaScSession *JexaSc_SessionClone(const JexaScSession *session);
void JexaSc_SessionFree(JexaScSession *session);

/* The server calls: no server is reachable from this host, so each answers 1. */
int PolicyServerSetHostInfo(PolicyState *state, const char *address);
int PolicyServerGetPolicySet(PolicyState *state);
int PolicyServerGetInstanceInfo(PolicyState *state);

/* "none" "password" "token" "ad" (without case); -1 otherwise. */
int Policy_AuthTypeFromString(const char *text);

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
