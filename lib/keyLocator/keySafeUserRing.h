/*
 * keySafeUserRing.h --
 *
 *    Key-safe user rings: the ordered (key locator, key) entries one party
 *    offers to create and open key safes. An entry made from a password
 *    keeps the password encrypted under a random per-entry key, so that
 *    phrase-protected safes open later without asking again. Codes are
 *    KeySafeError (keyLocator/keySafe.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyLocator/keySafe.h"

struct CryptoCipher;
struct CryptoKey;
struct KeyLocator;
struct KeyLocatorState;
struct KeySafeUserRing;

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
/* Appends a copy of the locator ("null" for a "rawkey" one) and a key reference. */
KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                        CryptoKey *key);
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
KeySafeError KeySafeUserRing_AddPassword(KeySafeUserRing *ring, const char *password,
                                         const char *cipherName);
KeySafeError KeySafeUserRing_AddPasswordEx(KeySafeUserRing *ring, const char *password,
                                           const char *cipherName, KeyLocatorState *state);
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
/*
 * The cipher of new data keys for the ring: the one cipher its symmetric
 * keys share, "AES-128" when it holds none (or ring is NULL). 2 (logged)
 * when its symmetric keys use different ciphers.
 */
KeySafeError KeySafeUserRing_GetCipher(const KeySafeUserRing *ring, const CryptoCipher **cipher);
int KeySafeUserRing_GetCount(const KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key);

/* Entry access for the key safes: borrowed locator and key of entry index. */
const KeyLocator *KeySafeUserRingEntryLocator(const KeySafeUserRing *ring, int index);
CryptoKey *KeySafeUserRingEntryKey(const KeySafeUserRing *ring, int index);
/* The entry's kept password, decrypted (wiped and freed by the caller); NULL without one. */
KeySafeError KeySafeUserRingEntryPassword(const KeySafeUserRing *ring, int index,
                                          char **password);

/*
 * Adds key under a new "role" locator for the server role; with a state,
 * the role is followed through it so that its cache learns the key.
 */
KeySafeError KeySafeUserRing_AddServerKey(KeySafeUserRing *ring, CryptoKey *key,
                                          KeyLocatorState *state);
/* Appends copies of the other ring's entries. */
KeySafeError KeySafeUserRing_AddRing(KeySafeUserRing *ring, const KeySafeUserRing *other);
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy);
/* The kept password of a ring of exactly one entry (NULL when it keeps none); else 10. */
KeySafeError KeySafeUserRing_GetPassword(const KeySafeUserRing *ring, char **password);

/*
 * The ring's text (the length excludes the NUL); kept passwords only with
 * includePasswords. Keys are wrapped with the ring password, the
 * preference "keySafeUserRing.password" (a value shared by every program).
 */
KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, bool includePasswords,
                                    char **text, size_t *length);
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring);

/* A KeyLocatorCallback whose data is a NUL-terminated password: answers a copy of it. */
bool KeySafeUserRingPasswordCallback(KeyLocatorState *state, void *data,
                                     const struct KeyLocatorIndirect *locator,
                                     uint8_t **answer, size_t *answerLength);

/* A KeyLocatorCallback whose data is a CryptoKey: answers that key's "rawkey" URL. */
bool KeySafeUserRingKeyURLCallback(KeyLocatorState *state, void *data,
                                   const struct KeyLocatorIndirect *locator, uint8_t **answer,
                                   size_t *answerLength);

/* ---- The obfuscation key file ("jexa.dat" beside a path) ---- */

/* A new random "AES-128" key. */
bool ObfuscationKey_Generate(CryptoKey **key);
/* Writes the key file beside path (NULL: in the current directory). */
bool ObfuscationKeyFile_Write(const char *path, CryptoKey *key);
/* Reads the key file at keyFilePath with file key 0 or 1. */
bool ObfuscationKeyFile_ReadWith(const char *keyFilePath, int fileKey, CryptoKey **key);
bool ObfuscationKeyFile_Load(const char *path, CryptoKey **key);
/* True when the key file beside path was deleted or did not exist. */
bool ObfuscationKeyFile_Delete(const char *path);
/* The key file's path beside path (freed by the caller). */
char *ObfuscationKeyFile_GetPath(const char *path);
/* A ring holding the obfuscation role locator with the key of the file beside path. */
bool KeySafeUserRing_CreateObfuscation(const char *path, KeySafeUserRing **ring);
/* The numbered (0 or 1) file key; another number stops the process. */
bool ObfuscationFileKey(int number, CryptoKey **key);
