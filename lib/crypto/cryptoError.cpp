/*
 * cryptoError.cpp --
 *
 *    The texts of the crypto layer's result codes, and the small helpers
 *    every file of the module uses: wiping, constant-time comparison and
 *    the OpenSSL binding's set-up.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/cryptoInt.h"
#include "ssl/ssl.h"

namespace {

const char *const cryptoErrorTexts[] = {
   "@&!*@*@(msg.crypto.success)The operation completed successfully",
   "@&!*@*@(msg.crypto.failed)Cryptographic operation failed",
   "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown",
   "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size",
   "@&!*@*@(msg.crypto.invalid)Invalid operation",
   "@&!*@*@(msg.crypto.mem)Memory exhausted",
   "@&!*@*@(msg.crypto.password)Password required for operation",
   "@&!*@*@(msg.crypto.badPass)Wrong password supplied",
   "@&!*@*@(msg.crypto.io)I/O error",
   "@&!*@*@(msg.crypto.unknown)Unknown error",
   "@&!*@*@(msg.crypto.name)Name not found in dictionary",
   "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported",
   "@&!*@*@(msg.crypto.lockFailure)Locking failure",
};

const char cryptoUnknownText[] = "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error";

/* The marker that opens a localizable text. */
const char cryptoMsgMarker[] = "@&!*@*@";

}  // namespace

const char *
CryptoError_ToMsgString(CryptoError code)
{
   if (code >= 0 && code < (int)(sizeof cryptoErrorTexts / sizeof cryptoErrorTexts[0])) {
      return cryptoErrorTexts[code];
   }
   return cryptoUnknownText;
}

const char *
CryptoError_ToString(CryptoError code)
{
   const char *text = CryptoError_ToMsgString(code);
   size_t markerLength = sizeof cryptoMsgMarker - 1;
   if (strncmp(text, cryptoMsgMarker, markerLength) == 0 && text[markerLength] == '(') {
      const char *close = strchr(text + markerLength, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return text;
}

void
CryptoWipe(void *buffer, size_t length)
{
   if (buffer == nullptr || length == 0) {
      return;
   }
   memset(buffer, 0, length);
   /* Tell the compiler the zeroes are observed, so the stores stay. */
   __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

bool
CryptoEqualConstantTime(const void *a, const void *b, size_t length)
{
   const volatile uint8_t *x = (const volatile uint8_t *)a;
   const volatile uint8_t *y = (const volatile uint8_t *)b;
   uint8_t diff = 0;
   for (size_t i = 0; i < length; i++) {
      diff |= (uint8_t)(x[i] ^ y[i]);
   }
   return diff == 0;
}

void
Mem_WipeFree(void *buffer, size_t length)
{
   if (buffer == nullptr) {
      return;
   }
   CryptoWipe(buffer, length);
   free(buffer);
}

void
Util_ZeroFreeString(char *text)
{
   if (text == nullptr) {
      return;
   }
   Mem_WipeFree(text, strlen(text));
}

void
CryptoEnsureOpenSSL(void)
{
   /*
    * SSL_Init itself takes no lock; keys may be made on several threads
    * at once, so the crypto layer initialises the binding only once.
    */
   static std::once_flag once;
   std::call_once(once, [] { SSL_Init(nullptr, nullptr, "libdir"); });
}

int
CryptoNoPasswordCallback(char *buf, int size, int rwflag, void *userdata)
{
   (void)buf;
   (void)size;
   (void)rwflag;
   (void)userdata;
   return 0;
}
