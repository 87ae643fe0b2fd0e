/*
 * policyInt.h --
 *
 *    Inside the policy library: the PolicyState record, the typed
 *    property values it keeps, the VMDB path helpers of the services and
 *    the log prefix they share.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "policy/policy.h"

struct VmdbCtx;
struct CryptoKey;


struct PolicyValue {
   int type;                       /* PolicyPropertyType */
   int64_t number;                 /* bool, int32 and int64 */
   std::string text;
};

struct PolicyServerData;
struct VmdbDb;

struct PolicyState {
   VmdbDb *database;               /* a reference, released on destroy; may be NULL */
   VmdbCtx *ctx;                   /* owned; its current path is basePath */
   std::string basePath;           /* ends in '/' */
   std::string policyPath;         /* the state's own policy file; "" none */
   KeySafeUserRing *keyCache;      /* borrowed */
   int32_t keptValue;              /* the value kept beside the context */
   JexaScSession *session;         /* owned; NULL: no management server */
   bool usesServer;                /* property 16 when the state was made */
   PolicyServerData *serverData;   /* owned, may be NULL */
   std::map<int, PolicyValue> properties;
};

/* The resources directory of a managed machine and its "-sav" and "-update" siblings. */
struct PolicyResourceDirs {
   std::string current;
   std::string saved;
   std::string update;
};
int PolicyGetResourceDirSet(PolicyState *state, PolicyResourceDirs *dirs);
bool PolicyPathExists(const std::string &path);
/* Deletes a directory tree; true also when there is none. */
bool PolicyRemoveTree(const std::string &path);
bool PolicyMoveDir(const std::string &from, const std::string &to);
/*
 * After a failed swap: the current directory back to the update name and
 * "-sav" back to current (nothing without "-sav"). False when a move
 * failed: the directories are then in no known state.
 */
bool PolicyRestoreResourceDirs(const char *function, const PolicyResourceDirs &dirs);

/* The encryptor's protection state of a crypto level (POLICY_CRYPTO_*); -1 for another. */
int PolicyEncryptorModeOfLevel(int level);

/* The type of a property id (table or local); 0 for an unknown id. */
int PolicyPropertyType(int id);


/* Typed access to one property (false when unset or of another type). */
bool PolicyGetBool(PolicyState *state, int id, bool *value);
bool PolicyGetString(PolicyState *state, int id, std::string *value);
bool PolicyGetInt64(PolicyState *state, int id, int64_t *value);

/* basePath + the formatted path in out (255 bytes); false when longer than 254 bytes. */
bool PolicyFormatPath(const PolicyState *state, char out[255], const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

/* Overwrites a string's bytes before it is dropped or reused. */
void PolicyWipe(std::string *text);
void PolicyWipeBuffer(void *buffer, size_t length);
/* Wipes a string's bytes and frees it; NULL is accepted. */
void PolicyWipeFree(char *text);

/* Puts text (a new string, or NULL) into *message unless one is set (then frees it). */
void PolicySetMessage(char **message, char *text);

/* Policy_SavePolicyFile of a state without a file of its own. */
int PolicySaveManagedPolicyFile(PolicyState *state);

/* The commit of a roaming machine's policy files (Snapshot_SessionCommitPolicyFiles when NULL). */
typedef uint64_t (*PolicyCommitFn)(const char *configPath);
void PolicySetCommitPolicyFilesFn(PolicyCommitFn fn);

/*
 * The absolute path, without its closing '/', of an array element that a
 * VMDB walk gave relative to the state's base path (or absolute).
 */
std::string PolicyElementPath(const PolicyState *state, const char *element);

/* Key derivation from text: PBKDF2-HMAC-SHA-1, 16 rounds, an 8-byte salt fixed for each use. */
enum { POLICY_SALT_LENGTH = 8, POLICY_KEY_ROUNDS = 16 };
extern const uint8_t kPolicyScriptSalt[POLICY_SALT_LENGTH];
extern const uint8_t kPolicyADCredsSalt[POLICY_SALT_LENGTH];
extern const uint8_t kPolicyLegacyScriptSalt[POLICY_SALT_LENGTH];
/* PBKDF2-HMAC-SHA-1 of the text into an AES-128 key (16 bytes). */
int PolicyPbkdf2(const char *text, size_t length, const uint8_t *salt, size_t saltLength,
                 int32_t rounds, CryptoKey **key);
/* An AES-128 key from the text's bytes and the salt. */
int PolicyDeriveKey(const char *text, size_t length, const uint8_t salt[POLICY_SALT_LENGTH],
                    CryptoKey **key);

/*
 * The disk library's sparse extent size for one packaging: the packaging
 * lock is held and the old value saved while the scope lives, and put back
 * when it ends.
 */
class PolicyExtentSizeScope {
public:
   PolicyExtentSizeScope();
   ~PolicyExtentSizeScope();
   PolicyExtentSizeScope(const PolicyExtentSizeScope &) = delete;
   PolicyExtentSizeScope &operator=(const PolicyExtentSizeScope &) = delete;
   void Set(int64_t sectors);

private:
   std::unique_lock<std::mutex> lock_;
   int64_t saved_;
};
