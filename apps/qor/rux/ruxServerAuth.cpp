/*
 * ruxServerAuth.cpp --
 *
 *    The trailer check of authenticated requests and the value-text and
 *    credential-text encodings (qor/rux/ruxServerAuth.h).
 */
#include "qor/rux/ruxServerAuth.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "misc/base64.h"
#include "misc/mem.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"

namespace {

const char ESCAPED[] = "\\'\" \r\n\t";   /* escape digits 1 to 7, in order */

bool
SameDigest(const uint8_t *a, const uint8_t *b, size_t length)
{
   volatile uint8_t diff = 0;
   for (size_t i = 0; i < length; i++) {
      diff = diff | (uint8_t)(a[i] ^ b[i]);
   }
   return diff == 0;
}

}  // namespace

uint32_t
RuxServer_TrailerOffset(const uint8_t *message)
{
   return RuxServerMsg_GetU32(message, 10) + RuxServerMsg_GetU32(message, 14) +
          RuxServerMsg_GetU32(message, 18);
}

RuxError
RuxServer_CheckAuthentication(const CryptoKey *key, const uint8_t *message, uint32_t sessionLow,
                              uint32_t sessionHigh)
{
   if (key == nullptr || (RuxServerMsg_GetU32(message, 27) & RUX_REQFLAG_SIGNED) == 0) {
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
      return RUX_LOG_ERROR(RUX_E_CRYPTO_ERROR);
   }
   /* The validator saw the whole trailer within the total length. */
   uint32_t trailer = RuxServer_TrailerOffset(message);
   uint32_t opcode = RuxServerMsg_GetU32(message, 23);
   if (opcode != 174 && (RuxServerMsg_GetU32(message, trailer) != sessionLow ||
                         RuxServerMsg_GetU32(message, trailer + 4) != sessionHigh)) {
      return RUX_LOG_ERROR_MSG(RUX_E_AUTHENTICATION_FAIL, "opcode %u: wrong session id", opcode);
   }
   uint8_t digest[RUX_MSG_SIGNATURE_DIGEST_SIZE];
   cerr = CryptoKeyedHash_Compute(hmac, keyBytes, keyLength, message, trailer + 12, digest,
                                  sizeof digest);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   if (!SameDigest(digest, message + trailer + 12, sizeof digest)) {
      return RUX_LOG_ERROR_MSG(RUX_E_AUTHENTICATION_FAIL, "opcode %u: wrong digest", opcode);
   }
   return 0;
}

char *
RuxText_Encode(size_t length, const void *bytes, bool prefix)
{
   char *base64 = nullptr;
   if (!Base64_EasyEncode(static_cast<const uint8_t *>(bytes), length, &base64)) {
      return nullptr;
   }
   std::string text = prefix ? "a" : "";
   for (const char *p = base64; *p != '\0'; p++) {
      const char *e = *p != '\0' ? strchr(ESCAPED, *p) : nullptr;
      if (e != nullptr) {
         text += '\\';
         text += (char)('1' + (e - ESCAPED));
      } else {
         text += *p;
      }
   }
   free(base64);
   return MEM_STRDUP_OR_DIE(text.c_str());
}

uint8_t *
RuxText_Decode(const char *text, bool nulTerminate, size_t *length)
{
   if (length != nullptr) {
      *length = 0;
   }
   if (text == nullptr) {
      return nullptr;
   }
   std::string plain;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p != '\\') {
         plain += *p;
         continue;
      }
      p++;
      if (*p < '1' || *p > '7') {
         return nullptr;
      }
      plain += ESCAPED[*p - '1'];
   }
   const char *base64 = plain.c_str();
   if (nulTerminate) {
      if (plain[0] != 'a') {
         return nullptr;
      }
      base64++;
   }
   size_t size = Base64_DecodedLength(base64, strlen(base64));
   uint8_t *out = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(size + 1));
   size_t decoded = 0;
   if (!Base64_Decode(base64, out, size, &decoded)) {
      free(out);
      return nullptr;
   }
   if (nulTerminate) {
      out[decoded] = 0;
   }
   if (length != nullptr) {
      *length = decoded;
   }
   return out;
}

char *
RuxText_EncodeString(const char *text)
{
   const char *s = text != nullptr ? text : "";
   return RuxText_Encode(strlen(s), s, true);
}

char *
RuxText_DecodeString(const char *text)
{
   if (text == nullptr || text[0] != 'a') {
      return nullptr;
   }
   size_t length = 0;
   uint8_t *bytes = RuxText_Decode(text, true, &length);
   if (bytes != nullptr && memchr(bytes, 0, length) != nullptr) {
      Mem_WipeFree(bytes, length);   /* an embedded NUL is no string */
      return nullptr;
   }
   return reinterpret_cast<char *>(bytes);
}

char *
RuxCred_Encode(const char *name, const char *password)
{
   const char *n = name != nullptr ? name : "";
   const char *p = password != nullptr ? password : "";
   size_t nameLength = strlen(n);
   size_t size = nameLength + strlen(p) + 2;
   char *buffer = static_cast<char *>(MEM_ALLOC_OR_DIE(size));
   memcpy(buffer, n, nameLength + 1);
   memcpy(buffer + nameLength + 1, p, strlen(p) + 1);
   char *text = RuxText_Encode(size, buffer, false);
   Mem_WipeFree(buffer, size);
   return text;
}

bool
RuxCred_Decode(const char *text, char **name, char **password)
{
   *name = nullptr;
   *password = nullptr;
   size_t length = 0;
   uint8_t *bytes = RuxText_Decode(text, false, &length);
   if (bytes == nullptr) {
      return false;
   }
   const uint8_t *firstNul = static_cast<const uint8_t *>(memchr(bytes, 0, length));
   const uint8_t *secondNul =
      firstNul != nullptr
         ? static_cast<const uint8_t *>(memchr(firstNul + 1, 0, length - (firstNul + 1 - bytes)))
         : nullptr;
   bool ok = secondNul != nullptr;
   if (ok) {
      *name = MEM_STRDUP_OR_DIE(reinterpret_cast<const char *>(bytes));
      *password = MEM_STRDUP_OR_DIE(reinterpret_cast<const char *>(firstNul + 1));
   }
   Mem_WipeFree(bytes, length);
   return ok;
}
