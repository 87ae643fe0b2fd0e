/*
 * ruxRequest.cpp --
 *
 *    Signing of request messages to a VM process: the trailer of the
 *    connection words, the counter and the keyed digest.
 */
#include "tamblor/ruxRequest.h"

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"

RuxError
RuxMsg_SignRequest(const CryptoKey *key, uint32_t word1, uint32_t word2, uint32_t counter,
                   const RuxRequestHeader *message, RuxRequestHeader **signedMessage)
{
   if (signedMessage != nullptr) {
      *signedMessage = nullptr;
   }
   if (key == nullptr || message == nullptr || signedMessage == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   const CryptoKeyedHash *hmac = nullptr;
   CryptoError cerr = CryptoKeyedHash_FromString(RUX_MSG_SIGNATURE_ALGORITHM, &hmac);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetBytes(key, &keyBytes, &keyLength);
   if (keyBytes == nullptr || keyLength == 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_CRYPTO_ERROR, "the request key has no bytes");
   }
   uint32_t length = message->common.totalMessageLength;
   if (length < RUX_MSG_REQUEST_HEADER_SIZE || length > RUX_MSG_MAX_MESSAGE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   uint32_t total = length + RUX_MSG_SIGNATURE_SIZE;
   uint8_t *out = (uint8_t *)calloc(1, total);
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   memcpy(out, message, length);
   RuxRequestHeader *header = (RuxRequestHeader *)out;
   header->requestFlags |= RUX_REQFLAG_SIGNED;
   header->common.totalMessageLength = total;
   const uint32_t words[3] = {word1, word2, counter};
   memcpy(out + length, words, sizeof words);
   cerr = CryptoKeyedHash_Compute(hmac, keyBytes, keyLength, out,
                                  length + RUX_MSG_SIGNATURE_WORDS_SIZE,
                                  out + length + RUX_MSG_SIGNATURE_WORDS_SIZE,
                                  RUX_MSG_SIGNATURE_DIGEST_SIZE);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      free(out);
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   *signedMessage = header;
   return 0;
}
