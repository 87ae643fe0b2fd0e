/*
 * keySafe.h --
 *
 *    Key safes: one secret (the text of a data key) protected for several
 *    parties at once, as a "list" key locator of "pair" locators, one per
 *    party. Any one party's key opens the safe. The parties' keys come as
 *    a key-safe user ring (keyLocator/keySafeUserRing.h) or through a
 *    key-locator state. Contents are wiped before they are freed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CryptoKey;
struct KeyLocator;
struct KeyLocatorState;
struct KeySafe;
struct KeySafeUserRing;

typedef int KeySafeError;

enum {
   KEYSAFE_ERROR_SUCCESS = 0,
   KEYSAFE_ERROR_NOMEM = 1,
   KEYSAFE_ERROR_CRYPTO = 2,
   KEYSAFE_ERROR_NEED_KEY = 3,
   KEYSAFE_ERROR_BAD_FORMAT = 4,
   KEYSAFE_ERROR_UNKNOWN = 5,
   KEYSAFE_ERROR_LOCKED = 6,
   KEYSAFE_ERROR_EMPTY = 7,
   KEYSAFE_ERROR_IO = 8,
   KEYSAFE_ERROR_LOCATOR = 9,
   KEYSAFE_ERROR_PARAM = 10,
};

KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe);
/* The length counts the NUL. */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
void KeySafe_Destroy(KeySafe *safe);
KeySafeError KeySafe_Create(const KeySafeUserRing *ring, const uint8_t *secret, size_t length,
                            KeySafe **safe);
/*
 * A safe for the ring whose secret is the plain text of *dataKey; without
 * a data key one is generated (the ring's symmetric cipher, else AES-128)
 * and returned. safe and text may be NULL.
 */
KeySafeError KeySafe_CreateWithKey(const KeySafeUserRing *ring, CryptoKey **dataKey,
                                   KeySafe **safe, char **text, size_t *length);
KeySafeError KeySafe_AddRing(KeySafe *safe, const KeySafeUserRing *ring);
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy);
/*
 * Takes out (and frees) every party whose pair leads through a locator of
 * type (a KeyLocatorType: KEYLOCATOR_TYPE_PHRASE drops the passwords);
 * the number taken out.
 */
int KeySafe_RemoveLocatorsByType(KeySafe *safe, int type);
void KeySafe_Lock(KeySafe *safe);
KeySafeError KeySafe_GetContents(const KeySafe *safe, const uint8_t **bytes, size_t *length);
KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, const KeySafeUserRing *ring);
KeySafeError KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                                     const KeySafeUserRing *ring, KeySafe **safe,
                                     CryptoKey **dataKey);
KeySafeError KeySafe_CollectRing(const KeySafe *safe, KeyLocatorState *state,
                                 KeySafeUserRing **ring);
/* The safe's list locator (borrowed). */
const KeyLocator *KeySafe_GetLocator(const KeySafe *safe);
/*
 * Caches in state the contents of every password party of safe that
 * password opens (each checked against its party), so that state alone
 * unlocks the safe from then on: an unlock with a user ring's password
 * teaches state nothing. True when a party opened.
 */
bool KeySafe_LearnPassword(KeyLocatorState *state, const KeySafe *safe, const char *password);

const char *KeySafeError_ToMsgString(KeySafeError code);
const char *KeySafeError_ToString(KeySafeError code);

/*
 * The cipher that the phrase pairs of an encrypted dictionary file's key
 * safe name (a copy; NULL when it has no phrase pair): 0; 2 when the file
 * does not load, is not encrypted or its safe does not import; 10 when
 * the phrases name different ciphers; or the locator's code.
 */
int KeySafeFileGetPhraseCipher(const char *path, char **cipherName);
