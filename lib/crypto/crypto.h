/*
 * crypto.h --
 *
 *    The crypto layer: a registry of algorithms found by name ("AES-128",
 *    "RSA-2048", "SHA-1", "HMAC-SHA-1", ...), the reference-counted key
 *    CryptoKey, hashes and keyed hashes, block encryption in CBC mode with
 *    padding, encryption with a message authentication code (symmetric,
 *    and hybrid for RSA keys), keys as text and in files, and the random
 *    source every salt, IV and generated key draws from.
 *
 *    Every operation returns a CryptoError (0 success) and leaves its
 *    outputs NULL or 0 on failure. New buffers are malloc'd and owned by
 *    the caller, who wipes those that hold secrets (Mem_WipeFree).
 *    Memory exhaustion is reported as CRYPTO_ERROR_NOMEM, never by
 *    stopping the process.
 *
 *    Descriptors and keys are immutable after creation and may be used
 *    from any thread; only a key's reference count changes, atomically.
 *    Hash and keyed-hash contexts belong to one caller.
 *
 *    Password-based keys and the key-text format are in
 *    crypto/cryptoPass.h and crypto/dictCrypto.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef int CryptoError;

enum {
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,
   CRYPTO_ERROR_NOMEM = 5,
   CRYPTO_ERROR_NEED_PASSWORD = 6,
   CRYPTO_ERROR_BAD_PASSWORD = 7,
   CRYPTO_ERROR_IOERROR = 8,
   CRYPTO_ERROR_UNKNOWN_ERROR = 9,
   CRYPTO_ERROR_NAME_NOT_FOUND = 10,
   CRYPTO_ERROR_NO_CRYPTO = 11,
   CRYPTO_ERROR_LOCK_FAILURE = 12,
};

/* Cipher kinds. */
enum {
   CRYPTO_CIPHER_KIND_SYMMETRIC = 1,
   CRYPTO_CIPHER_KIND_ASYMMETRIC = 2,
};

struct CryptoCipher;
struct CryptoHash;
struct CryptoKeyedHash;
struct CryptoKey;
struct CryptoHashState;
struct CryptoKeyedHashState;

/* One (pointer, length) item of CryptoKeyedHash_ComputeList. */
struct CryptoDataItem {
   const void *data;
   size_t length;
};

/* ---- Result texts ---- */

/* The full message text of a code ("@&!*@*@(msg.crypto.badPass)Wrong password supplied"). */
const char *CryptoError_ToMsgString(CryptoError code);

/* The same text without its marker and message id ("Wrong password supplied"). */
const char *CryptoError_ToString(CryptoError code);

/* ---- Registry (names compared exactly, case-sensitive) ---- */

/* 0; 2 when no cipher has the name; 11 when no cipher is registered at all. */
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash);
CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash);

const char *CryptoCipher_GetName(const CryptoCipher *cipher);
int CryptoCipher_GetKind(const CryptoCipher *cipher);
/* Bytes; -1 for public-key ciphers. */
int CryptoCipher_GetBlockSize(const CryptoCipher *cipher);
int CryptoCipher_GetKeySize(const CryptoCipher *cipher);

const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash);
size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);

const char *CryptoHash_GetName(const CryptoHash *hash);
size_t CryptoHash_GetBlockSize(const CryptoHash *hash);
size_t CryptoHash_GetOutputSize(const CryptoHash *hash);

/* ---- Hashes and keyed hashes ---- */

/* A new context, or NULL when memory runs out. */
CryptoHashState *CryptoHash_Create(const CryptoHash *hash);
void CryptoHash_Update(CryptoHashState *state, const void *data, size_t length);
/*
 * Finishes and frees the context in every case. 3 when outputSize is not
 * the hash's output size (logged when an output was given); a NULL
 * output only discards.
 */
CryptoError CryptoHash_Final(CryptoHashState *state, void *output, size_t outputSize);
CryptoError CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length,
                               void *output, size_t outputSize);

/* A new context keyed with the bytes, or NULL (no memory, or the key was refused). */
CryptoKeyedHashState *CryptoKeyedHash_Create(const CryptoKeyedHash *keyedHash, const void *key,
                                             size_t keyLength);
void CryptoKeyedHash_Update(CryptoKeyedHashState *state, const void *data, size_t length);
/* As CryptoHash_Final. */
CryptoError CryptoKeyedHash_Final(CryptoKeyedHashState *state, void *output, size_t outputSize);
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key,
                                    size_t keyLength, const void *data, size_t length,
                                    void *output, size_t outputSize);
CryptoError CryptoKeyedHash_ComputeList(const CryptoKeyedHash *keyedHash, const void *key,
                                        size_t keyLength, const CryptoDataItem *items,
                                        size_t itemCount, void *output, size_t outputSize);

/* ---- Keys ---- */

/*
 * A new key (reference count 1) holding a copy of the raw bytes (for RSA
 * and DSA: the PEM text of the key), prepared by the cipher. On failure
 * *key is NULL: 5, or the cipher's code (1 for an AES key of the wrong
 * length, 1 for bytes that are no RSA/DSA key).
 */
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **key);

/* A new random key of the cipher. */
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);

/* One more reference to the same key (key must not be NULL). */
CryptoKey *CryptoKey_Clone(CryptoKey *key);

/* Drops a reference; the last one destroys and wipes the key. NULL is ignored. */
void CryptoKey_Release(CryptoKey *key);

/* The key's cipher. */
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);

/* The raw bytes (borrowed; valid while the caller holds its reference). */
void CryptoKey_GetBytes(const CryptoKey *key, const uint8_t **bytes, size_t *length);

/* For public-key ciphers: whether the key holds a private key. */
bool CryptoKey_HasPrivateKey(const CryptoKey *key);

/* The public half: the key itself (one more reference) when it has no private part. */
CryptoError CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey);

/* One block: 4 not symmetric; 0 without effect for length 0; 3 unless length is one block. */
CryptoError CryptoKey_ECBEncrypt(const CryptoKey *key, const uint8_t *input, uint8_t *output,
                                 size_t length);

/*
 * CBC over length bytes: 4 not symmetric; 3 when the IV is not one block
 * or the length not a multiple of it (output zeroed); 0 without effect
 * for length 0. On return iv holds the last ciphertext block, so two
 * successive calls chain. input and output may be the same buffer.
 */
CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength,
                                 const uint8_t *input, uint8_t *output, size_t length);
CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength,
                                 const uint8_t *input, uint8_t *output, size_t length);

/*
 * CBC with padding: the plaintext and n bytes of value n (1 <= n <= b).
 * outputSize must be exactly b * ((length + b) / b). The IV is not
 * changed. On failure the output is zeroed.
 */
CryptoError EncryptWithPadding(const CryptoKey *key, const uint8_t *iv, size_t ivLength,
                               const uint8_t *plainText, size_t length, uint8_t *output,
                               size_t outputSize);

/*
 * The reverse: *plainTextSize gives the buffer's size (at least
 * cipherTextSize) and gets the plaintext's length. A bad padding gives 1;
 * on any failure the whole buffer is zeroed.
 */
CryptoError DecryptWithPadding(const CryptoKey *key, size_t cipherTextSize, const uint8_t *iv,
                               size_t ivLength, const uint8_t *cipherText, uint8_t *plainText,
                               size_t *plainTextSize);

/*
 * Encryption with MAC, newly allocated output: IV, CBC ciphertext with
 * padding, keyed hash of the plaintext keyed with the raw key bytes.
 */
CryptoError SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                    const uint8_t *plainText, size_t length, uint8_t **output,
                                    size_t *outputLength);

/*
 * The reverse. A bad padding and a bad MAC give the same result (1) and
 * the same log line; the MAC is compared in constant time.
 */
CryptoError SymmetricDecryptWithMAC(size_t inputLength, const CryptoKey *key,
                                    const CryptoKeyedHash *keyedHash, const uint8_t *input,
                                    uint8_t **output, size_t *outputLength);

/*
 * A symmetric key encrypts with SymmetricEncryptWithMAC; a public-key key
 * with the hybrid form: RSA-OAEP of a fresh "AES-128" key, then the
 * symmetric form of the plaintext under that key.
 */
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *plainText, size_t length, uint8_t **output,
                                     size_t *outputLength);

/* The reverse; 4 for a public-key key without its private part. */
CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *input, size_t length, uint8_t **output,
                                     size_t *outputLength);

/* ---- Keys as text and in files ---- */

/*
 * The key's text: PEM for RSA and DSA keys (a private key encrypted with
 * AES-128-CBC under the password when one is given); for the others the
 * plain key text "type=key:cipher=...:key=...", wrapped under the
 * password when one is given. NUL-terminated; the length excludes the
 * NUL. The caller wipes and frees it.
 */
CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *length);

/*
 * A key from its text: the key-text form first, then the PEM importers
 * of the registered public-key ciphers in registry order. When none
 * succeeds, the code of the last attempt.
 */
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);

/* The PEM export of RSA and DSA keys (the export operation of their ciphers). */
CryptoError CryptoKey_PEMExport(const CryptoKey *key, const char *password, char **text,
                                size_t *length);

/* The PEM importers of RSA and DSA keys. */
CryptoError CryptoRSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
CryptoError CryptoDSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);

/*
 * Writes the export text and one LF to a file (created or truncated). A
 * key written without a password is readable by its owner only. File
 * failures are logged and give 8.
 */
CryptoError CryptoKey_ExportToFile(const CryptoKey *key, const char *password, const char *path);

/* Reads a whole existing file (below 4 GiB) and imports it; file failures give 8. */
CryptoError CryptoKey_ImportFromFile(const char *path, const char *password, CryptoKey **key);

/* ---- Random bytes ---- */

/* Fills the buffer from the random source; on failure it is zeroed (12 lock failure, 1). */
CryptoError Crypto_RandomFill(void *buffer, size_t length);

/* ---- Wiping ---- */

/* Zeroes and frees a buffer; NULL is ignored. */
void Mem_WipeFree(void *buffer, size_t length);

/* Zeroes and frees a NUL-terminated text; NULL is ignored. */
void Util_ZeroFreeString(char *text);
