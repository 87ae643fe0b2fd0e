/*
 * cryptoPass.h --
 *
 *    Keys from passwords: the password-to-key algorithms (one,
 *    "PBKDF2-HMAC-SHA-1", RFC 2898 with HMAC-SHA-1), the password-wrapped
 *    form of data ("type=wrappedData:pass2key=...:data=..."), the
 *    passcode hash that two programs compare, and reading a password from
 *    the console without echo.
 *
 *    Every buffer that held a password, a salt, derived key bytes or
 *    plaintext is wiped before it is freed; on failure outputs are NULL
 *    and 0.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

struct CryptoPass2Key;

enum {
   /* The iteration count Crypto_PasswordWrapData writes. */
   CRYPTO_PASS2KEY_DEFAULT_ROUNDS = 1000,
   /* The most iterations a derivation accepts (counts come from stored texts). */
   CRYPTO_PASS2KEY_MAX_ROUNDS = 10000000,
   /* The length of the salt made when the caller gives none. */
   CRYPTO_PASS2KEY_SALT_LENGTH = 8,
};

/* 0, or 2 for an unknown name. */
CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2Key);

const char *CryptoPass2Key_GetName(const CryptoPass2Key *pass2Key);

/*
 * Derives the cipher's key size in bytes from the password. *salt NULL:
 * 8 random bytes are made and returned in *salt / *saltLength (freed by
 * the caller; on failure wiped and reset). rounds must be between 1 and
 * CRYPTO_PASS2KEY_MAX_ROUNDS (else 1, logged); a cipher without a fixed
 * key size gives 4.
 */
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int32_t rounds, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyBytes,
                                   size_t *keyLength);

/* CryptoPass2Key_Compute, then a key of the cipher from the bytes. */
CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int32_t rounds, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, CryptoKey **key);

/*
 * The wrapped text of data under a password (PBKDF2-HMAC-SHA-1, 1000
 * rounds, 8 random salt bytes, AES-128 with HMAC-SHA-1), NUL-terminated.
 */
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8_t *data, size_t dataLength, char **text,
                                    size_t *textLength);

/*
 * The data of a wrapped text; any algorithms the text names. A wrong
 * password or altered data gives 7; an unknown algorithm 2; a missing
 * field 10.
 */
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength,
                                      const char *text, size_t textLength, uint8_t **data,
                                      size_t *dataLength);

/*
 * The text to compare passcodes by: Base64 (24 characters) of a 16-byte
 * PBKDF2-HMAC-SHA-1 derivation with 1000 rounds and the program's fixed
 * salt. The caller frees it.
 */
CryptoError CryptoPass_HashForCompare(const char *passcode, size_t length, char **text);

/*
 * A login key of a passcode that a recorded exchange does not give away
 * cheaply: PBKDF2 with HMAC-SHA-256 (OpenSSL's) over the passcode and the
 * salt, CRYPTO_PASSCODE_KEY_ROUNDS iterations (OWASP's figure for
 * PBKDF2-HMAC-SHA256), so that every guess at the passcode costs that
 * work. The server picks a random salt of CRYPTO_PASSCODE_SALT_LENGTH
 * bytes for its run and tells it to its clients.
 */
enum {
   CRYPTO_PASSCODE_KEY_ROUNDS = 600000,
   CRYPTO_PASSCODE_KEY_LENGTH = 32,
   CRYPTO_PASSCODE_SALT_LENGTH = 32,
};
CryptoError CryptoPass_DeriveLoginKey(const char *passcode, size_t length, const uint8_t *salt,
                                      size_t saltLength,
                                      uint8_t key[CRYPTO_PASSCODE_KEY_LENGTH]);

/*
 * One line read from the standard input with echo off, after writing
 * the prompt (when given) to the standard error stream. NULL when the
 * input is no console or no complete line comes.
 */
char *Crypto_GetPassword(const char *prompt);

/*
 * Crypto_GetPassword, and with confirm a second time with "again: "
 * until both agree ("no match" in between); an empty first answer is
 * returned at once.
 */
char *Crypto_GetPasswordConfirmed(const char *prompt, bool confirm);
