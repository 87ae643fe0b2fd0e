/*
 * policyCrypto.cpp --
 *
 *    Keys from text for the policy layer: PBKDF2-HMAC-SHA-1 with 16
 *    rounds over the text's bytes and a salt fixed for each use (script
 *    output, directory credentials, legacy script output), giving an
 *    AES-128 key. The salts are part of the stored format: keys derived by
 *    one installation open files written by another, so they never change.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "log/log.h"

const uint8_t kPolicyScriptSalt[POLICY_SALT_LENGTH] = {0x5c, 0x1e, 0x93, 0x07,
                                                       0xd2, 0x4a, 0x68, 0xb1};
const uint8_t kPolicyADCredsSalt[POLICY_SALT_LENGTH] = {0x27, 0xe4, 0x0b, 0x9f,
                                                        0x71, 0xc6, 0x3d, 0x58};
const uint8_t kPolicyLegacyScriptSalt[POLICY_SALT_LENGTH] = {0xa3, 0x66, 0x12, 0xfd,
                                                             0x4e, 0x80, 0xb9, 0x35};

int
PolicyPbkdf2(const char *text, size_t length, const uint8_t *salt, size_t saltLength,
             int32_t rounds, CryptoKey **key)
{
   if (text == nullptr || salt == nullptr || saltLength == 0 || key == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   const CryptoPass2Key *pass2Key = nullptr;
   const CryptoCipher *cipher = nullptr;
   if (CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2Key) != CRYPTO_ERROR_SUCCESS ||
       CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS) {
      return POLICY_BAD_KEYS;
   }
   /* The derivation takes the salt as its own buffer (it frees a salt it made). */
   uint8_t *saltCopy = static_cast<uint8_t *>(malloc(saltLength));
   if (saltCopy == nullptr) {
      return POLICY_NO_MEMORY;
   }
   memcpy(saltCopy, salt, saltLength);
   size_t copyLength = saltLength;
   CryptoError err = CryptoPass2Key_MakeKey(pass2Key, cipher, rounds, text, length, &saltCopy,
                                            &copyLength, key);
   free(saltCopy);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log_Message("PolicyPbkdf2: cannot derive the key: %s.\n", CryptoError_ToString(err));
      *key = nullptr;
      return POLICY_BAD_KEYS;
   }
   return POLICY_OK;
}

int
PolicyDeriveKey(const char *text, size_t length, const uint8_t salt[POLICY_SALT_LENGTH],
                CryptoKey **key)
{
   return PolicyPbkdf2(text, length, salt, POLICY_SALT_LENGTH, POLICY_KEY_ROUNDS, key);
}

int
PolicyScriptKeyFromOutput(const char *output, CryptoKey **key)
{
   if (output == nullptr || key == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   return PolicyDeriveKey(output, strlen(output), kPolicyScriptSalt, key);
}
