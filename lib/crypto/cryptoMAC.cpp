/*
 * cryptoMAC.cpp --
 *
 *    CBC encryption with padding, and encryption with a message
 *    authentication code in the layouts stored data uses:
 *
 *    symmetric   IV (block size, random) | CBC ciphertext of the plaintext
 *                and n padding bytes of value n (1 <= n <= block size) |
 *                keyed hash of the plaintext, keyed with the raw key bytes
 *    hybrid      RSA-OAEP of the raw bytes of a fresh "AES-128" key
 *                (modulus size) | the symmetric layout under that key
 *
 *    Decryption answers a bad padding exactly as a bad MAC: the MAC is
 *    computed in both cases, compared in constant time, and the one
 *    failure (1) is logged with one text, so the answer tells nothing
 *    about the plaintext's padding.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "log/log.h"

namespace {

/* b * ((length + b) / b): the padded length, always at least one byte longer. */
inline size_t
CryptoPaddedLength(size_t length, size_t b)
{
   // For b = 16: length 0 gives 16, 5 gives 16, 16 gives 32. A full last block gains a whole block
   // of padding, so the padding can always be removed without doubt.
   return b * ((length + b) / b);
}

/*
 * Checks the padding of the decrypted last block without branching on
 * its bytes: returns n (1..b) when the last n bytes all equal n, else 0.
 */
size_t
CryptoCheckPadding(const uint8_t *lastBlock, size_t b)
{
   // The last byte states the padding length. For n = 0 the unsigned n - 1 below wraps to a huge
   // value and fails the range test; n = 17 with b = 16 gives 16 < 16 and fails too.
   uint32_t n = lastBlock[b - 1];
   /* good is all ones while 1 <= n <= b, then while each checked byte matches. */
   uint32_t good = (uint32_t)0 - (uint32_t)((n - 1) < b);
   // Runs over the whole block whatever n is, so the number of steps does not depend on the
   // plaintext.
   for (size_t i = 0; i < b; i++) {
      uint32_t inPad = (uint32_t)0 - (uint32_t)(i < n);   /* byte b-1-i is padding */
      uint32_t diff = lastBlock[b - 1 - i] ^ n;
      uint32_t same = (uint32_t)0 - (uint32_t)(diff == 0);
      // Bytes outside the padding contribute all ones and change nothing; a differing byte inside
      // it clears good for the rest of the loop. A block ending in 03 03 03 returns 3; one ending
      // in 02 03 03 differs at i = 2 and returns 0.
      good &= ~inPad | same;
   }
   return (size_t)(n & good);
}

}  // namespace

// The output must have exactly the padded size, and the caller's IV is left unchanged. Apart from
// the refusal of a non-symmetric cipher, which comes first, each failure wipes the output, so no
// partial ciphertext stays behind.
CryptoError
EncryptWithPadding(const CryptoKey *key, const uint8_t *iv, size_t ivLength,
                   const uint8_t *plainText, size_t length, uint8_t *output, size_t outputSize)
{
   size_t b = (size_t)key->cipher->blockSize;
   if (key->cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (outputSize != CryptoPaddedLength(length, b)) {
      Log_Message("EncryptWithPadding: output size (%u bytes) is not the padded size (%u bytes)\n",
                  (unsigned)outputSize, (unsigned)CryptoPaddedLength(length, b));
      CryptoWipe(output, outputSize);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // The CBC calls work on a copy of the IV, since it carries the chain from the whole blocks to
   // the padded one.
   uint8_t *ivCopy = (uint8_t *)malloc(b);
   uint8_t *last = (uint8_t *)malloc(b);
   if (ivCopy == nullptr || last == nullptr) {
      free(ivCopy);
      free(last);
      CryptoWipe(output, outputSize);
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (ivLength == b) {
      memcpy(ivCopy, iv, b);
   }
   // For 20 bytes and b = 16: whole = 16, rest = 4 and n = 12. For 16 bytes: whole = 16, rest = 0
   // and n = 16, so the last block is padding only.
   size_t whole = b * (length / b);
   err = CryptoKey_CBCEncrypt(key, ivCopy, ivLength, plainText, output, whole);
   if (err == CRYPTO_ERROR_SUCCESS) {
      size_t rest = length - whole;
      size_t n = b - rest;
      if (rest > 0) {
         memcpy(last, plainText + whole, rest);
      }
      memset(last + rest, (int)n, n);
      // Continues from ivCopy, which relies on the first call having left its last ciphertext
      // block there. Starting again from the caller's IV would break the CBC chain.
      err = CryptoKey_CBCEncrypt(key, ivCopy, b, last, output + whole, b);
   }
   Mem_WipeFree(ivCopy, b);
   // This block holds the tail of the plaintext, so it is wiped and not just freed.
   Mem_WipeFree(last, b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoWipe(output, outputSize);
   }
   return err;
}

// On entry *plainTextSize is the room in plainText, on success the length without padding; on
// failure it keeps its value. The room must cover the whole ciphertext, as the padding is
// decrypted into the buffer as well. A bad padding gives CRYPTO_ERROR_OPERATION_FAILED, the code
// SymmetricDecryptWithMAC looks for.
CryptoError
DecryptWithPadding(const CryptoKey *key, size_t cipherTextSize, const uint8_t *iv,
                   size_t ivLength, const uint8_t *cipherText, uint8_t *plainText,
                   size_t *plainTextSize)
{
   if (key->cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t b = (size_t)key->cipher->blockSize;
   size_t bufferSize = *plainTextSize;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (cipherTextSize == 0) {
      Log_Message("DecryptWithPadding: null ciphertext\n");
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else if (cipherTextSize % b != 0) {
      Log_Message("DecryptWithPadding: ciphertext (%u bytes) not a multiple of block size "
                  "(%u bytes)\n", (unsigned)cipherTextSize, (unsigned)b);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else if (bufferSize < cipherTextSize) {
      Log_Message("DecryptWithPadding: plainTextSize (%u bytes) < cipherTextSize (%u bytes)\n",
                  (unsigned)bufferSize, (unsigned)cipherTextSize);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // Stays null when a size check failed, and is passed to Mem_WipeFree like that.
   uint8_t *ivCopy = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      ivCopy = (uint8_t *)malloc(b);
      if (ivCopy == nullptr) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         if (ivLength == b) {
            memcpy(ivCopy, iv, b);
         }
         err = CryptoKey_CBCDecrypt(key, ivCopy, ivLength, cipherText, plainText, cipherTextSize);
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The size checks above guarantee at least one whole block, so the pointer to the last one
      // can't fall before the buffer.
      size_t n = CryptoCheckPadding(plainText + cipherTextSize - b, b);
      if (n == 0) {
         err = CRYPTO_ERROR_OPERATION_FAILED;
      } else {
         // Clears the padding too: with 32 bytes and n = 12, bytes 20 to 31 become zero and the
         // size becomes 20.
         memset(plainText + cipherTextSize - n, 0, n);
         *plainTextSize = cipherTextSize - n;
      }
   }
   Mem_WipeFree(ivCopy, b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // Wipes the full room the caller gave, not just the decrypted part. SymmetricDecryptWithMAC
      // counts on this when it hashes the buffer after a bad padding.
      CryptoWipe(plainText, bufferSize);
   }
   return err;
}

// Returns one malloc'd block that the caller owns. 20 bytes of plaintext with a 16-byte block and
// a 20-byte MAC give 16 + 32 + 20 = 68 bytes.
CryptoError
SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                        const uint8_t *plainText, size_t length, uint8_t **output,
                        size_t *outputLength)
{
   *output = nullptr;
   *outputLength = 0;
   if (key->cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t b = (size_t)key->cipher->blockSize;
   size_t m = keyedHash->outputSize;
   size_t p = CryptoPaddedLength(length, b);
   size_t total = b + p + m;
   uint8_t *out = (uint8_t *)malloc(total);
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   // The IV is created in its final place in the output. EncryptWithPadding chains on its own
   // copy, so these bytes stay as they were drawn.
   CryptoError err = Crypto_RandomFill(out, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = EncryptWithPadding(key, out, b, plainText, length, out + b, p);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The MAC covers the plaintext without its padding, so decryption has to strip the padding
      // before it can compute the same value.
      err = CryptoKeyedHash_Compute(keyedHash, key->bytes, key->length, plainText, length,
                                    out + b + p, m);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Mem_WipeFree(out, total);
      return err;
   }
   *output = out;
   *outputLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

// Reverses SymmetricEncryptWithMAC; note that the input length comes first in the parameters. The
// output is set only once the MAC matched, and the caller then owns it.
CryptoError
SymmetricDecryptWithMAC(size_t inputLength, const CryptoKey *key,
                        const CryptoKeyedHash *keyedHash, const uint8_t *input, uint8_t **output,
                        size_t *outputLength)
{
   *output = nullptr;
   *outputLength = 0;
   if (key->cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t b = (size_t)key->cipher->blockSize;
   size_t m = keyedHash->outputSize;
   // The least possible input is an IV, one ciphertext block and the MAC: 16 + 16 + 20 = 52 bytes
   // with HMAC-SHA-1. The check also keeps the subtraction below from wrapping around.
   if (inputLength < m + 2 * b) {
      Log_Message("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n",
                  (unsigned)inputLength, (unsigned)(m + 2 * b));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // The ciphertext is what lies between IV and MAC: for 68 bytes, 68 - 20 - 16 = 32.
   size_t c = inputLength - m - b;
   uint8_t *plain = (uint8_t *)malloc(c);
   uint8_t *mac = (uint8_t *)malloc(m);
   if (plain == nullptr || mac == nullptr) {
      free(plain);
      free(mac);
      return CRYPTO_ERROR_NOMEM;
   }
   size_t plainLength = c;
   CryptoError err = DecryptWithPadding(key, c, input, b, input + b, plain, &plainLength);
   // Remembered apart from err, which the MAC computation below overwrites. Other errors, such as
   // a ciphertext that is not a multiple of the block size, skip the MAC and are returned as they
   // are.
   bool paddingBad = err == CRYPTO_ERROR_OPERATION_FAILED;
   if (err == CRYPTO_ERROR_SUCCESS || paddingBad) {
      /*
       * With a bad padding the (zeroed) buffer is hashed all the same, so
       * both failures cost about the same and end in the same answer.
       */
      err = CryptoKeyedHash_Compute(keyedHash, key->bytes, key->length, plain,
                                    paddingBad ? c : plainLength, mac, m);
      if (err == CRYPTO_ERROR_SUCCESS) {
         bool same = CryptoEqualConstantTime(mac, input + b + c, m);
         // paddingBad has to stay in this condition: a MAC that happened to match the zeroed
         // buffer must not turn a bad padding into success.
         if (!same || paddingBad) {
            Log_Message("SymmetricDecryptWithMAC: MAC verification failed\n");
            err = CRYPTO_ERROR_OPERATION_FAILED;
         }
      }
   }
   Mem_WipeFree(mac, m);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // Wipes all c bytes, not plainLength, so that no decrypted byte outlives a failure.
      Mem_WipeFree(plain, c);
      return err;
   }
   *output = plain;
   *outputLength = plainLength;
   return CRYPTO_ERROR_SUCCESS;
}

namespace {

// Encrypts the data under a session key made for this one call, and only that key under the public
// key, so the length of the data is not bound by the RSA modulus. The early returns leave the
// outputs alone; CryptoKey_EncryptWithMAC has cleared them.
CryptoError
AsymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *plainText, size_t length, uint8_t **output,
                         size_t *outputLength)
{
   // The session cipher is not recorded in the output, so this name and the one in
   // AsymmetricDecryptWithMAC must stay the same.
   const CryptoCipher *aes = nullptr;
   CryptoError err = CryptoCipher_FromString("AES-128", &aes);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // A cipher without this function can't encrypt with a public key.
   if (key->cipher->publicEncrypt == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoKey *sessionKey = nullptr;
   err = CryptoKey_Generate(aes, &sessionKey);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t *wrapped = nullptr;
   size_t wrappedLength = 0;
   uint8_t *body = nullptr;
   size_t bodyLength = 0;
   err = key->cipher->publicEncrypt(key, CRYPTO_PADDING_OAEP, sessionKey->bytes,
                                    sessionKey->length, &wrapped, &wrappedLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricEncryptWithMAC(sessionKey, keyedHash, plainText, length, &body, &bodyLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // Joins both parts in one block. The receiver finds the border from the size of the wrapped
      // key, so no length field is stored.
      uint8_t *out = (uint8_t *)malloc(wrappedLength + bodyLength);
      if (out == nullptr) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         memcpy(out, wrapped, wrappedLength);
         memcpy(out + wrappedLength, body, bodyLength);
         *output = out;
         *outputLength = wrappedLength + bodyLength;
      }
   }
   // After an early failure one or both pointers are still null with length 0 and pass through
   // here as well.
   Mem_WipeFree(wrapped, wrappedLength);
   Mem_WipeFree(body, bodyLength);
   CryptoKey_Release(sessionKey);
   return err;
}

// Recovers the session key with the private key, then hands the remaining input to
// SymmetricDecryptWithMAC, which does the MAC check.
CryptoError
AsymmetricDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *input, size_t length, uint8_t **output,
                         size_t *outputLength)
{
   const CryptoCipher *aes = nullptr;
   CryptoError err = CryptoCipher_FromString("AES-128", &aes);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (key->cipher->privateDecrypt == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Goes in as the bytes available and comes back as the bytes the wrapped key took. With a
   // 1024-bit modulus and 196 bytes of input it becomes 128, leaving 68 for the symmetric part.
   size_t consumed = length;
   uint8_t *raw = nullptr;
   size_t rawLength = 0;
   err = key->cipher->privateDecrypt(key, CRYPTO_PADDING_OAEP, input, &consumed, &raw,
                                     &rawLength);
   CryptoKey *sessionKey = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(aes, raw, rawLength, &sessionKey);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricDecryptWithMAC(length - consumed, sessionKey, keyedHash, input + consumed,
                                    output, outputLength);
   }
   // The raw session key bytes are wiped on each path from here on, whether or not the decryption
   // worked.
   Mem_WipeFree(raw, rawLength);
   CryptoKey_Release(sessionKey);
   return err;
}

}  // namespace

// The kind of the key's cipher selects the layout. The output does not say which one was used, so
// decryption must be given a key of the same kind. The outputs are cleared first, so an error
// leaves null and 0.
CryptoError
CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *plainText, size_t length, uint8_t **output,
                         size_t *outputLength)
{
   *output = nullptr;
   *outputLength = 0;
   if (key->cipher->kind == CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return SymmetricEncryptWithMAC(key, keyedHash, plainText, length, output, outputLength);
   }
   return AsymmetricEncryptWithMAC(key, keyedHash, plainText, length, output, outputLength);
}

// Counterpart of CryptoKey_EncryptWithMAC; key kind and keyed hash must be those used for
// encryption, since the input names neither.
CryptoError
CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *input, size_t length, uint8_t **output,
                         size_t *outputLength)
{
   *output = nullptr;
   *outputLength = 0;
   if (key->cipher->kind == CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return SymmetricDecryptWithMAC(length, key, keyedHash, input, output, outputLength);
   }
   // A public key alone is enough to encrypt in the hybrid layout but not to open it, so this is
   // refused before any RSA work.
   if (!key->hasPrivateKey) {
      Log_Message("CryptoKey_DecryptWithMAC: can't decrypt without private key\n");
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = AsymmetricDecryptWithMAC(key, keyedHash, input, length, output,
                                              outputLength);
   // Makes null and 0 the rule for each failure of the hybrid path, whichever step it came from.
   if (err != CRYPTO_ERROR_SUCCESS) {
      *output = nullptr;
      *outputLength = 0;
   }
   return err;
}
