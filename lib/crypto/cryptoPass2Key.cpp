/*
 * cryptoPass2Key.cpp --
 *
 *    Password-based keys: PBKDF2 with HMAC-SHA-1, the password-wrapped
 *    form of data, and the passcode hash.
 *
 *    Round counts come from stored texts; a derivation refuses more than
 *    CRYPTO_PASS2KEY_MAX_ROUNDS, so a crafted text cannot make a reader
 *    spin for hours.
 */
#include "crypto/cryptoPass.h"

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "crypto/dictCrypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "ssl/sslWrapper.h"

// Derives key bytes from a password and uses them to wrap and unwrap data and to hash passcodes. A
// descriptor of this type is found by name and carries the function that does the work;
// CryptoPass2Key_Compute checks the round count, makes a salt when none is given and calls that
// function. CryptoPass2Key_MakeKey turns the bytes into a cipher key, which the wrap and unwrap
// functions use together with a keyed hash. The login key takes another way, straight to OpenSSL.
// The descriptors are constants, so pointers to them stay valid and are not freed.
struct CryptoPass2Key {
   const char *name;
   // Fills output with exactly outputLength bytes, or wipes it and returns an error. The
   // descriptor is passed back in, so one function can serve entries that differ only in
   // keyedHashName.
   CryptoError (*compute)(const CryptoPass2Key *pass2Key, int32_t rounds, const char *password,
                          size_t passwordLength, const uint8_t *salt, size_t saltLength,
                          uint8_t *output, size_t outputLength);
   const char *keyedHashName;
};

namespace {

/* What Crypto_PasswordWrapData writes. */
const char CRYPTO_WRAP_PASS2KEY[] = "PBKDF2-HMAC-SHA-1";
// These names bind the writer only: unwrapping takes its algorithms from the text, so a change
// here leaves older texts readable as long as their names are still known.
const char CRYPTO_WRAP_CIPHER[] = "AES-128";
const char CRYPTO_WRAP_MAC[] = "HMAC-SHA-1";

/* The fixed salt of CryptoPass_HashForCompare, shared by every program that compares passcodes. */
const uint8_t cryptoPasscodeSalt[16] = {
   0x5e, 0x1b, 0x93, 0x0c, 0xa4, 0x77, 0x2d, 0xe8,
   0x31, 0xc6, 0x0f, 0x9a, 0x58, 0xb2, 0x6d, 0x14,
};

/* PBKDF2 (RFC 2898, 5.2) with the descriptor's keyed hash, keyed with the password. */
CryptoError
CryptoPbkdf2(const CryptoPass2Key *pass2Key, int32_t rounds, const char *password,
             size_t passwordLength, const uint8_t *salt, size_t saltLength, uint8_t *output,
             size_t outputLength)
{
   // CryptoPass2Key_Compute refuses such a count before it gets here. The output is wiped even so,
   // because a failed compute must not leave anything that looks like a key.
   if (rounds < 1) {
      Log_Message("PBKDF2: at least one round required (%d requested)\n", (int)rounds);
      CryptoWipe(output, outputLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   const CryptoKeyedHash *prf = nullptr;
   CryptoError err = CryptoKeyedHash_FromString(pass2Key->keyedHashName, &prf);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoWipe(output, outputLength);
      return err;
   }
   size_t hLen = prf->outputSize;
   // hLen must not exceed these 64 bytes; HMAC-SHA-1 needs 20. A descriptor with a longer digest
   // would need larger buffers.
   uint8_t u[64];
   uint8_t t[64];
   size_t done = 0;
   // One pass per digest-sized block, numbered from 1 as PBKDF2 demands. With 20-byte digests a
   // 16-byte key is one block cut short, and a 32-byte key is two: 20 bytes, then 12.
   for (uint32_t block = 1; done < outputLength && err == CRYPTO_ERROR_SUCCESS; block++) {
      // Big-endian on any machine: block 1 is 00 00 00 01. Another byte order would derive
      // different keys.
      uint8_t index[4] = {(uint8_t)(block >> 24), (uint8_t)(block >> 16), (uint8_t)(block >> 8),
                          (uint8_t)block};
      CryptoDataItem first[2] = {{salt, saltLength}, {index, sizeof index}};
      err = CryptoKeyedHash_ComputeList(prf, password, passwordLength, first, 2, u, hLen);
      memcpy(t, u, hLen);
      // The first round is already in t, so counting starts at 2 and rounds == 1 skips the loop. u
      // is both message and output of the call: each round hashes the one before, while t gathers
      // the XOR of them.
      for (int32_t j = 2; j <= rounds && err == CRYPTO_ERROR_SUCCESS; j++) {
         err = CryptoKeyedHash_Compute(prf, password, passwordLength, u, hLen, u, hLen);
         for (size_t k = 0; k < hLen; k++) {
            t[k] ^= u[k];
         }
      }
      size_t take = outputLength - done < hLen ? outputLength - done : hLen;
      memcpy(output + done, t, take);
      done += take;
   }
   CryptoWipe(u, sizeof u);
   CryptoWipe(t, sizeof t);
   // A failure in a later block would leave the earlier blocks' key bytes behind, so the whole
   // output goes.
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoWipe(output, outputLength);
   }
   return err;
}

const CryptoPass2Key cryptoPbkdf2HmacSha1 = {"PBKDF2-HMAC-SHA-1", CryptoPbkdf2, "HMAC-SHA-1"};

// An algorithm can be found by name once its descriptor is listed here. Names must differ, since
// the lookup stops at the first match.
const CryptoPass2Key *const cryptoPass2Keys[] = {&cryptoPbkdf2HmacSha1};

}  // namespace

// The comparison is exact, including case. A null name matches nothing and ends as an unknown
// algorithm, so callers can pass a field lookup's result straight in.
CryptoError
CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2Key)
{
   for (const CryptoPass2Key *candidate : cryptoPass2Keys) {
      if (name != nullptr && strcmp(candidate->name, name) == 0) {
         *pass2Key = candidate;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *pass2Key = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoPass2Key_GetName(const CryptoPass2Key *pass2Key)
{
   return pass2Key->name;
}

CryptoError
CryptoPass2Key_Compute(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                       int32_t rounds, const char *password, size_t passwordLength,
                       uint8_t **salt, size_t *saltLength, uint8_t **keyBytes, size_t *keyLength)
{
   *keyBytes = nullptr;
   *keyLength = 0;
   // Records who owns the salt. Only one made here may be freed on failure; the caller's may even
   // be a stack array, as in CryptoPass_HashForCompare.
   bool madeSalt = false;
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   if (*salt == nullptr) {
      uint8_t *newSalt = (uint8_t *)malloc(CRYPTO_PASS2KEY_SALT_LENGTH);
      if (newSalt == nullptr) {
         return CRYPTO_ERROR_NOMEM;
      }
      // The new salt reaches the caller only once it is filled, so a random generator failure
      // leaves *salt null.
      err = Crypto_RandomFill(newSalt, CRYPTO_PASS2KEY_SALT_LENGTH);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Mem_WipeFree(newSalt, CRYPTO_PASS2KEY_SALT_LENGTH);
         return err;
      }
      *salt = newSalt;
      *saltLength = CRYPTO_PASS2KEY_SALT_LENGTH;
      madeSalt = true;
   }

   uint8_t *output = nullptr;
   // A negative keySize is turned into 0 before the cast, which would otherwise make it a huge
   // length.
   size_t outputLength = cipher->keySize > 0 ? (size_t)cipher->keySize : 0;
   // The checks run in this order and the first failure gives the code: a cipher without a key
   // size gives 4 even when rounds is also out of range. Only counts from 1 to the maximum reach
   // compute.
   if (outputLength == 0) {
      err = CRYPTO_ERROR_INVALID_OPERATION;
   } else if ((output = (uint8_t *)malloc(outputLength)) == nullptr) {
      err = CRYPTO_ERROR_NOMEM;
   } else if (rounds < 1) {
      Log_Message("CryptoPass2Key_Compute: at least one round required (%d requested)\n",
                  (int)rounds);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else if (rounds > CRYPTO_PASS2KEY_MAX_ROUNDS) {
      Log_Message("CryptoPass2Key_Compute: %d rounds requested, at most %d allowed\n",
                  (int)rounds, (int)CRYPTO_PASS2KEY_MAX_ROUNDS);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = pass2Key->compute(pass2Key, rounds, password, passwordLength, *salt, *saltLength,
                              output, outputLength);
   }

   if (err != CRYPTO_ERROR_SUCCESS) {
      Mem_WipeFree(output, outputLength);
      if (madeSalt) {
         Mem_WipeFree(*salt, *saltLength);
         *salt = nullptr;
         *saltLength = 0;
      }
      return err;
   }
   *keyBytes = output;
   *keyLength = outputLength;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoPass2Key_MakeKey(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                       int32_t rounds, const char *password, size_t passwordLength,
                       uint8_t **salt, size_t *saltLength, CryptoKey **key)
{
   *key = nullptr;
   // Must be noted before the call below, which fills in *salt when it was null.
   bool callerSalt = *salt != nullptr;
   uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoError err = CryptoPass2Key_Compute(pass2Key, cipher, rounds, password, passwordLength,
                                            salt, saltLength, &bytes, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, length, key);
      // The derivation succeeded, so it left its new salt in place; with no key to go with it, the
      // salt is taken back here. When the derivation itself fails, it has already done this.
      if (err != CRYPTO_ERROR_SUCCESS && !callerSalt) {
         Mem_WipeFree(*salt, *saltLength);
         *salt = nullptr;
         *saltLength = 0;
      }
   }
   Mem_WipeFree(bytes, length);
   return err;
}

CryptoError
Crypto_PasswordWrapData(const char *password, size_t passwordLength, const uint8_t *data,
                        size_t dataLength, char **text, size_t *textLength)
{
   *text = nullptr;
   *textLength = 0;
   const CryptoPass2Key *pass2Key = nullptr;
   const CryptoCipher *cipher = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   // From here on a step runs only while err is success. Whatever was not reached stays null, so
   // one clean-up at the end serves both outcomes.
   CryptoError err = CryptoPass2Key_FromString(CRYPTO_WRAP_PASS2KEY, &pass2Key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoCipher_FromString(CRYPTO_WRAP_CIPHER, &cipher);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeyedHash_FromString(CRYPTO_WRAP_MAC, &mac);
   }

   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   CryptoKey *key = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPass2Key_MakeKey(pass2Key, cipher, CRYPTO_PASS2KEY_DEFAULT_ROUNDS, password,
                                   passwordLength, &salt, &saltLength, &key);
   }
   uint8_t *cipherText = nullptr;
   size_t cipherTextLength = 0;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(key, mac, data, dataLength, &cipherText, &cipherTextLength);
   }
   DictCrypto *list = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = DictCrypto_Create(&list);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      DictCrypto_SetString(list, "type", "wrappedData");
      DictCrypto_SetString(list, "pass2key", pass2Key->name);
      DictCrypto_SetString(list, "cipher", cipher->name);
      DictCrypto_SetIntField(list, "rounds", CRYPTO_PASS2KEY_DEFAULT_ROUNDS);
      // The salt and the round count travel in clear beside the data, because the reader cannot
      // derive the same key without them.
      CryptoError saltErr = DictCrypto_SetBase64Field(list, "salt", salt, saltLength);
      DictCrypto_SetString(list, "mac", mac->name);
      CryptoError dataErr = DictCrypto_SetBase64Field(list, "data", cipherText, cipherTextLength);
      // The string setters' results are not looked at one by one; the list is asked once, after
      // the last of them, and before any text is made.
      if (DictCrypto_HasError(list)) {
         err = CRYPTO_ERROR_NOMEM;
      } else if (saltErr != CRYPTO_ERROR_SUCCESS) {
         err = saltErr;
      } else if (dataErr != CRYPTO_ERROR_SUCCESS) {
         err = dataErr;
      } else {
         err = DictCrypto_ToText(list, false, text, textLength);
      }
   }
   CryptoKey_Release(key);
   Mem_WipeFree(salt, saltLength);
   Mem_WipeFree(cipherText, cipherTextLength);
   DictCrypto_Destroy(list);
   return err;
}

CryptoError
Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                          size_t textLength, uint8_t **data, size_t *dataLength)
{
   *data = nullptr;
   *dataLength = 0;
   DictCrypto *list = nullptr;
   CryptoError err = DictCrypto_FromText(text, textLength, &list);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }

   /* Every field is looked up; the first failure in this order is the answer. */
   const CryptoPass2Key *pass2Key = nullptr;
   const CryptoCipher *cipher = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   uint32_t rounds = 0;
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   uint8_t *cipherText = nullptr;
   size_t cipherTextLength = 0;
   // Braced initializers are evaluated left to right, and a failure does not stop the later
   // lookups. The salt or the data may thus be allocated although an earlier field failed, which
   // is why they are freed below on that path too.
   CryptoError codes[6] = {
      CryptoPass2Key_FromString(DictCrypto_FindField(list, "pass2key"), &pass2Key),
      CryptoCipher_FromString(DictCrypto_FindField(list, "cipher"), &cipher),
      DictCrypto_GetUintField(list, "rounds", &rounds),
      DictCrypto_GetBase64Field(list, "salt", &salt, &saltLength),
      CryptoKeyedHash_FromString(DictCrypto_FindField(list, "mac"), &mac),
      DictCrypto_GetBase64Field(list, "data", &cipherText, &cipherTextLength),
   };
   for (CryptoError code : codes) {
      if (code != CRYPTO_ERROR_SUCCESS) {
         err = code;
         break;
      }
   }
   // Checked while still unsigned: 4000000000 cast to int32_t would be -294967296 and pass as a
   // small number. A count of 0 goes through here and is refused by CryptoPass2Key_Compute.
   if (err == CRYPTO_ERROR_SUCCESS && rounds > (uint32_t)CRYPTO_PASS2KEY_MAX_ROUNDS) {
      Log_Message("Crypto_PasswordUnwrapData: %u rounds exceed the limit of %u\n", (unsigned)rounds,
                  (unsigned)CRYPTO_PASS2KEY_MAX_ROUNDS);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }

   CryptoKey *key = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPass2Key_MakeKey(pass2Key, cipher, (int32_t)rounds, password, passwordLength,
                                   &salt, &saltLength, &key);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_DecryptWithMAC(key, mac, cipherText, cipherTextLength, data, dataLength);
      // The decryption's own code is replaced, so callers see one answer for a wrong password and
      // for altered data.
      if (err != CRYPTO_ERROR_SUCCESS) {
         Log_Message("Crypto_PasswordUnwrapData: decryption failed\n");
         err = CRYPTO_ERROR_BAD_PASSWORD;
      }
   }
   CryptoKey_Release(key);
   Mem_WipeFree(salt, saltLength);
   Mem_WipeFree(cipherText, cipherTextLength);
   DictCrypto_Destroy(list);
   if (err != CRYPTO_ERROR_SUCCESS) {
      *data = nullptr;
      *dataLength = 0;
   }
   return err;
}

CryptoError
CryptoPass_HashForCompare(const char *passcode, size_t length, char **text)
{
   *text = nullptr;
   const CryptoPass2Key *pass2Key = nullptr;
   const CryptoCipher *cipher = nullptr;
   CryptoError err = CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2Key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // Nothing is encrypted here; the cipher only sets the length of the derivation, 16 bytes.
      err = CryptoCipher_FromString("AES-128", &cipher);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The derivation takes a pointer to a writable salt, hence the copy. Since saltPtr is not null,
   // no random salt is made, which would give equal passcodes different hashes, and the array is
   // never freed.
   uint8_t salt[sizeof cryptoPasscodeSalt];
   memcpy(salt, cryptoPasscodeSalt, sizeof salt);
   uint8_t *saltPtr = salt;
   size_t saltLength = sizeof salt;
   uint8_t *bytes = nullptr;
   size_t bytesLength = 0;
   err = CryptoPass2Key_Compute(pass2Key, cipher, CRYPTO_PASS2KEY_DEFAULT_ROUNDS, passcode, length,
                                &saltPtr, &saltLength, &bytes, &bytesLength);
   // 16 bytes make 6 groups of up to 3, at 4 characters each: 24.
   if (err == CRYPTO_ERROR_SUCCESS && !Base64_EasyEncode(bytes, bytesLength, text)) {
      err = CRYPTO_ERROR_NOMEM;
   }
   Mem_WipeFree(bytes, bytesLength);
   return err;
}

CryptoError
CryptoPass_DeriveLoginKey(const char *passcode, size_t length, const uint8_t *salt,
                          size_t saltLength, uint8_t key[CRYPTO_PASSCODE_KEY_LENGTH])
{
   CryptoEnsureOpenSSL();
   // The lengths are tested before the casts to int that OpenSSL's parameters require; a longer
   // one ends in the error path without the call being made. The 32 output bytes are exactly one
   // SHA-256 block, so the iterations run once, not once per block.
   if (length > INT32_MAX || saltLength > INT32_MAX ||
       PKCS5_PBKDF2_HMAC(passcode, (int)length, salt, (int)saltLength,
                         CRYPTO_PASSCODE_KEY_ROUNDS, EVP_sha256(), CRYPTO_PASSCODE_KEY_LENGTH,
                         key) != 1) {
      CryptoWipe(key, CRYPTO_PASSCODE_KEY_LENGTH);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}
