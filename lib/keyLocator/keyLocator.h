/*
 * keyLocator.h --
 *
 *    Key locators: trees that say where a key comes from (given outright,
 *    derived from a password, resolved by a role, a script or a directory
 *    server, a list of alternatives, or stored encrypted under another
 *    locator), their one-line text form "pelqar:key/...", and following
 *    a locator to its CryptoKey with the help of a program callback and a
 *    cache of keys already found.
 *
 *    Every operation returns a KeyLocatorError and leaves its outputs
 *    NULL on failure. Secrets that pass through (passwords, decrypted
 *    data, key texts, parsed tokens) are wiped before they are freed.
 *
 *    Concurrency: a KeyLocatorState may be shared between threads (its
 *    cache is locked); locator trees belong to one thread while changed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CryptoKey;
struct CryptoKeyedHash;
struct KeyLocator;
struct KeyLocatorState;

typedef int KeyLocatorError;

enum {
   KEYLOCATOR_SUCCESS = 0,
   KEYLOCATOR_ERROR_NOMEM = 1,
   KEYLOCATOR_ERROR_UNKNOWN = 2,
   KEYLOCATOR_ERROR_CACHE_NOT_ENABLED = 3,
   KEYLOCATOR_ERROR_CACHE_COLLISION = 4,
   KEYLOCATOR_ERROR_BAD_CACHE = 5,
   KEYLOCATOR_ERROR_WRONG_TYPE = 6,
   KEYLOCATOR_ERROR_BAD_LOCATOR = 7,
   KEYLOCATOR_ERROR_ILLEGAL_TYPE = 8,
   KEYLOCATOR_ERROR_BUILD_URL = 9,
   KEYLOCATOR_ERROR_CRYPTO = 10,
   KEYLOCATOR_ERROR_NOT_INITIALIZED = 11,
   KEYLOCATOR_ERROR_NULL_CALLBACK = 12,
};

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_RAWKEY = 2,
   KEYLOCATOR_TYPE_PHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_LIST = 7,
   KEYLOCATOR_TYPE_PAIR = 8,
} KeyLocatorType;

enum {
   KEYLOCATOR_ROLE_OBFUSCATION = 0,
   KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
   KEYLOCATOR_ROLE_SERVER = 3,
};

/* The most steps Follow takes through locators that resolve to locators. */
enum { KEYLOCATOR_MAX_FOLLOW_STEPS = 16 };

/* The most keys a state's cache holds. */
enum { KEYLOCATOR_CACHE_MAX = 50 };

/* The record of a "pair" node: data encrypted with MAC under the key the child locates. */
struct KeyLocatorPair {
   KeyLocator *child;                  /* owned */
   const CryptoKeyedHash *keyedHash;
   uint8_t *data;                      /* owned, NUL-terminated */
   size_t dataLength;
};

/* The fields of an indirect node; texts are borrowed from the node. */
struct KeyLocatorIndirect {
   KeyLocatorType type;
   const char *identifier;
   /* phrase */
   const char *phraseParams;
   size_t phraseParamsLength;
   /* ldap */
   const char *ldapFirst;   /* may be NULL */
   const char *ldapSecond;  /* may be NULL */
   int32_t ldapNumber;
   bool ldapFlag;
   const char *ldapThird;
   /* script */
   const char *scriptFirst;
   const char *scriptData;
   size_t scriptDataLength; /* the text's length plus 1 */
   /* role */
   int role;
};

/*
 * The program's help in following a locator: for a phrase the password,
 * for ldap, script and role the text of another key-locator URL (length
 * without its NUL, which must follow). The answer is malloc'd; the
 * follower wipes and frees it. TRUE when it produced an answer.
 */
typedef bool (*KeyLocatorCallback)(KeyLocatorState *state, void *data,
                                   const KeyLocatorIndirect *locator, uint8_t **answer,
                                   size_t *answerLength);

/* ---- Nodes ---- */

KeyLocatorError KeyLocator_Create(KeyLocatorType type, KeyLocator **out);
KeyLocatorError KeyLocator_CreateNull(KeyLocator **out);
KeyLocatorError KeyLocator_CreateList(KeyLocator **out);
/* A "rawkey" node holding a new reference to key. */
KeyLocatorError KeyLocator_FromKey(CryptoKey *key, KeyLocator **out);
/* A "phrase" node: random identifier, PBKDF2-HMAC-SHA-1, 1000 rounds, 16-byte salt. */
KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **out);
KeyLocatorError KeyLocator_CreateLinkToRole(int role, KeyLocator **out);
/* A "pair" node: a clone of child and the data encrypted with MAC ("HMAC-SHA-1") under key. */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *child, CryptoKey *key,
                                      const uint8_t *data, size_t length, KeyLocator **out);
/* Sets the fields of an indirect node made by KeyLocator_Create (texts copied). */
KeyLocatorError KeyLocator_SetIndirect(KeyLocator *locator, const KeyLocatorIndirect *fields);
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **out);
void KeyLocator_Destroy(KeyLocator *locator);

KeyLocatorType KeyLocator_GetType(const KeyLocator *locator);
bool KeyLocator_IsIndirect(const KeyLocator *locator);
/* A new reference to the key of a "rawkey" node; 6 for other types. */
KeyLocatorError KeyLocator_GetKey(const KeyLocator *locator, CryptoKey **key);
/* The fields of an indirect node (false for other types). */
bool KeyLocator_GetIndirect(const KeyLocator *locator, KeyLocatorIndirect *fields);

bool KeyLocator_AppendToList(KeyLocator *list, KeyLocator *child);
bool KeyLocator_PrependToList(KeyLocator *list, KeyLocator *child);
/* Takes child out of the list (the caller owns it again). */
bool KeyLocator_RemoveFromList(KeyLocator *list, KeyLocator *child);
bool KeyLocator_IsEmptyList(const KeyLocator *locator);
/* Walks a list in order; NULL at the end. */
KeyLocator *KeyLocator_FirstChild(const KeyLocator *list);
KeyLocator *KeyLocator_NextChild(const KeyLocator *list, const KeyLocator *child);
/* The pair record of a "pair" node, else NULL. */
KeyLocatorPair *KeyLocator_GetPair(KeyLocator *locator);

/* A copy of a phrase node's "cipher" parameter; 8 not a phrase; 10 unparsable. */
KeyLocatorError KeyLocatorPhraseGetCipher(const KeyLocator *locator, char **cipherName);

/* A located key's locator with its data. */
struct KeyLocatorWithData {
   KeyLocator *locator;
   void *buffer;
};
void KeyLocator_FreeWithData(KeyLocatorWithData *record);

/* ---- Text ---- */

KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text);
KeyLocatorError KeyLocator_Import(const char *text, KeyLocator **out);

/*
 * The password that "rawkey" texts are wrapped with: the preference
 * "keyLocator.wrapPassword", by default the value every program shares.
 * The caller wipes and frees it.
 */
char *KeyLocatorWrapPassword(void);

/* ---- State, cache, following ---- */

bool KeyLocator_AllocState(KeyLocatorCallback callback, void *callbackData,
                           KeyLocatorState **state);
void KeyLocator_FreeState(KeyLocatorState *state);
void KeyLocator_EnableCache(KeyLocatorState *state);
void KeyLocator_ClearCache(KeyLocatorState *state);
/* Borrowed key of the identifier (no case), or NULL; lock: take the state's lock. */
CryptoKey *KeyLocatorCacheLookup(KeyLocatorState *state, bool lock, const char *identifier);
KeyLocatorError KeyLocatorCacheAdd(KeyLocatorState *state, bool lock, const char *identifier,
                                   CryptoKey *key);
/* The length includes the NUL. */
KeyLocatorError KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *length);
KeyLocatorError KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t length);
/*
 * The keys of from's cache added to to's (which must keep a cache):
 * unlike an import, to's own keys stay, and an identifier to already
 * holds keeps to's key. A ring that is full lets its oldest keys go as
 * new ones come. from NULL, the same state or keeping no cache adds
 * nothing and succeeds.
 */
KeyLocatorError KeyLocator_JoinCache(KeyLocatorState *from, KeyLocatorState *to);
/*
 * The keys of from's cache put into to's (enabled first) by an export and
 * an import; from without a cache hands over nothing and succeeds.
 */
KeyLocatorError KeyLocator_CopyCache(KeyLocatorState *from, KeyLocatorState *to);

/*
 * The key the locator leads to (a new reference). Locators that resolve
 * to other locators are followed at most KEYLOCATOR_MAX_FOLLOW_STEPS
 * steps; a longer chain gives 7.
 */
KeyLocatorError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *locator,
                                  bool useCache, KeyLocatorCallback callback,
                                  void *callbackData, CryptoKey **key);

/* The pair's data decrypted with key (NUL-terminated copy). */
KeyLocatorError KeyLocatorPairDecrypt(KeyLocatorState *state, const KeyLocator *pair,
                                      CryptoKey *key, bool useCache, uint8_t **data,
                                      size_t *length);

const char *KeyLocatorError_ToString(KeyLocatorError code);
/* The same text with its message id ("@&!*@*@(msg.keyLocator.nomem)Memory exhausted."). */
const char *KeyLocator_ErrorMsg(KeyLocatorError code);
