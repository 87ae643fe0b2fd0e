/*
 * dictCrypto.cpp --
 *
 *    The DictCrypto list and its escaped text form (see dictCrypto.h).
 *    The list is a singly linked chain in insertion order; it holds key
 *    material, so every name and value is wiped before it is freed, and
 *    every temporary text too.
 */
#include "crypto/dictCrypto.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/base64.h"

// Pairs go into the list through one storing routine, DictCryptoSetOwned, which both the text
// reader and the setters end in, so names stay unique and in order. The reader splits the text
// first and unescapes each part afterwards; the writer measures the escaped size, allocates once
// and then fills. Typed getters look up the stored text and convert it, and typed setters convert
// to text and store a copy. A setter that runs out of memory marks the list, and the writer then
// refuses it rather than produce a text with a field missing.
struct DictCryptoPair {
   DictCryptoPair *next;
   char *name;
   char *value;
};

// The error byte is sticky: setters only ever set it to 1 and nothing here clears it, so a caller
// may run several setters and check once at the end.
struct DictCrypto {
   uint8_t error;
   DictCryptoPair *first;
};

// Stored values are heap blocks, so none can share this address. The extern declaration in the
// header gives this const array external linkage; without it the array would be private to this
// file.
const char DictCrypto_AbsentValue[] = "";

namespace {

const char dictCryptoHex[] = "0123456789ABCDEF";

// Bytes 0x20 to 0x7E pass unchanged apart from the three marks of the format. The unsigned
// parameter matters: as a signed char, 0xFF would be negative and fail the 0x7F comparison.
inline bool
DictCryptoNeedsEscape(uint8_t c)
{
   return c <= 0x1F || c >= 0x7F || c == '%' || c == ':' || c == '=';
}

int
DictCryptoHexValue(char c)
{
   if (c >= '0' && c <= '9') return c - '0';
   if (c >= 'a' && c <= 'f') return c - 'a' + 10;
   if (c >= 'A' && c <= 'F') return c - 'A' + 10;
   return -1;
}

/* The unescaped copy of length bytes at text, NUL-terminated; NULL when memory runs out. */
char *
DictCryptoUnescape(const char *text, size_t length)
{
   // Each output byte uses up at least one input byte, so the result never outgrows length plus
   // the NUL.
   char *out = (char *)malloc(length + 1);
   if (out == nullptr) {
      return nullptr;
   }
   size_t o = 0;
   for (size_t i = 0; i < length; i++) {
      // Both digits must lie inside length, as the text need not end in a NUL there. "%41" passes
      // with i = 0 because 2 < 3, while a final "%4" is copied as it stands.
      if (text[i] == '%' && i + 2 < length) {
         int hi = DictCryptoHexValue(text[i + 1]);
         int lo = DictCryptoHexValue(text[i + 2]);
         if (hi >= 0 && lo >= 0) {
            out[o++] = (char)(hi * 16 + lo);
            // Skips the two digits; the loop's own step skips the "%".
            i += 2;
            continue;
         }
      }
      out[o++] = text[i];
   }
   out[o] = '\0';
   return out;
}

/* The escaped length of a text. */
size_t
DictCryptoEscapedLength(const char *text)
{
   // Must count exactly what DictCryptoEscapeInto writes, since the output buffer is sized from
   // it: "a:b" counts 1 + 3 + 1 = 5 for "a%3Ab".
   size_t n = 0;
   for (const uint8_t *p = (const uint8_t *)text; *p != '\0'; p++) {
      n += DictCryptoNeedsEscape(*p) ? 3 : 1;
   }
   return n;
}

/* Writes the escaped text at out; returns the position after it. */
char *
DictCryptoEscapeInto(char *out, const char *text)
{
   for (const uint8_t *p = (const uint8_t *)text; *p != '\0'; p++) {
      if (DictCryptoNeedsEscape(*p)) {
         *out++ = '%';
         *out++ = dictCryptoHex[*p >> 4];
         *out++ = dictCryptoHex[*p & 0xF];
      } else {
         *out++ = (char)*p;
      }
   }
   // No NUL is written; the caller goes on from this position and terminates the text itself.
   return out;
}

DictCryptoPair *
DictCryptoFind(const DictCrypto *list, const char *name)
{
   for (DictCryptoPair *pair = list->first; pair != nullptr; pair = pair->next) {
      if (strcmp(pair->name, name) == 0) {
         return pair;
      }
   }
   return nullptr;
}

/*
 * Stores the pair, taking ownership of name and value (both freed here
 * on failure). An existing name keeps its place and gets the new value.
 */
CryptoError
DictCryptoSetOwned(DictCrypto *list, char *name, char *value)
{
   DictCryptoPair *pair = DictCryptoFind(list, name);
   if (pair != nullptr) {
      // The old name goes too, although it is equal, because the list now owns the new copy. A
      // value pointer borrowed earlier through DictCrypto_FindField is dangling from here on.
      Util_ZeroFreeString(pair->name);
      Util_ZeroFreeString(pair->value);
      pair->name = name;
      pair->value = value;
      return CRYPTO_ERROR_SUCCESS;
   }
   pair = (DictCryptoPair *)calloc(1, sizeof *pair);
   if (pair == nullptr) {
      Util_ZeroFreeString(name);
      Util_ZeroFreeString(value);
      list->error = 1;
      return CRYPTO_ERROR_NOMEM;
   }
   pair->name = name;
   pair->value = value;
   // Walking the links rather than the pairs lets an empty list take the same path: the link to
   // fill is then list->first.
   DictCryptoPair **tail = &list->first;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = pair;
   return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

CryptoError
DictCrypto_Create(DictCrypto **list)
{
   *list = (DictCrypto *)calloc(1, sizeof **list);
   return *list != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

void
DictCrypto_Destroy(DictCrypto *list)
{
   if (list == nullptr) {
      return;
   }
   DictCryptoPair *pair = list->first;
   while (pair != nullptr) {
      // Read before the pair is wiped and freed.
      DictCryptoPair *next = pair->next;
      Util_ZeroFreeString(pair->name);
      Util_ZeroFreeString(pair->value);
      Mem_WipeFree(pair, sizeof *pair);
      pair = next;
   }
   Mem_WipeFree(list, sizeof *list);
}

CryptoError
DictCrypto_FromText(const char *text, size_t length, DictCrypto **list)
{
   *list = nullptr;
   // Built privately and handed out only when complete, so a failure midway leaves the caller with
   // NULL.
   DictCrypto *result = nullptr;
   CryptoError err = DictCrypto_Create(&result);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   size_t start = 0;
   while (start < length && err == CRYPTO_ERROR_SUCCESS) {
      size_t end = start;
      // Separators are sought in the raw text, before unescaping, so an escaped ":" or line break
      // stays part of its item.
      while (end < length && text[end] != ':' && text[end] != '\r' && text[end] != '\n') {
         end++;
      }
      if (end > start) {
         const char *item = text + start;
         size_t itemLength = end - start;
         // Only the first "=" splits: "y==z" gives the name "y" and the value "=z".
         const char *eq = (const char *)memchr(item, '=', itemLength);
         size_t nameLength = eq != nullptr ? (size_t)(eq - item) : itemLength;
         char *name = DictCryptoUnescape(item, nameLength);
         char *value = eq != nullptr ? DictCryptoUnescape(eq + 1, itemLength - nameLength - 1)
                                     : DictCryptoUnescape("", 0);
         if (name == nullptr || value == nullptr) {
            Util_ZeroFreeString(name);
            Util_ZeroFreeString(value);
            err = CRYPTO_ERROR_NOMEM;
         } else {
            err = DictCryptoSetOwned(result, name, value);
         }
      }
      // Steps over the separator. After the last item this may be length + 1, which also ends the
      // loop.
      start = end + 1;
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      DictCrypto_Destroy(result);
      return err;
   }
   *list = result;
   return CRYPTO_ERROR_SUCCESS;
}

const char *
DictCrypto_FindField(const DictCrypto *list, const char *name)
{
   DictCryptoPair *pair = DictCryptoFind(list, name);
   return pair != nullptr ? pair->value : DictCrypto_AbsentValue;
}

CryptoError
DictCrypto_GetUintField(const DictCrypto *list, const char *name, uint32_t *value)
{
   *value = 0;
   const char *text = DictCrypto_FindField(list, name);
   // Compared by address, because a present but empty value has the same content.
   if (text == DictCrypto_AbsentValue) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   char *end = nullptr;
   // strtoul reports overflow through errno but does not reset it on success, so an old error
   // would otherwise look like a new one.
   errno = 0;
   // Base 0 accepts decimal, hexadecimal and octal: "1000", "0x3e8" and "01750" all give 1000.
   unsigned long number = strtoul(text, &end, 0);
   // In order: no digits at all, as in an empty value; trailing characters, as in "1000abc";
   // overflow of unsigned long; and, where that type has 64 bits, values above 4294967295.
   if (end == text || *end != '\0' || errno != 0 || number > UINT32_MAX) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = (uint32_t)number;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
DictCrypto_GetBase64Field(const DictCrypto *list, const char *name, uint8_t **bytes,
                          size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   const char *text = DictCrypto_FindField(list, name);
   if (text == DictCrypto_AbsentValue) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   size_t size = Base64_DecodedLength(text, strlen(text));
   // malloc(0) may return NULL, which would be taken for lack of memory; an empty value thus
   // yields a real buffer with length 0, which the caller still frees.
   uint8_t *buffer = (uint8_t *)malloc(size > 0 ? size : 1);
   if (buffer == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t decoded = 0;
   if (!Base64_Decode(text, buffer, size, &decoded)) {
      Log_Message("base-64 decoding failed\n");
      Mem_WipeFree(buffer, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *bytes = buffer;
   *length = decoded;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
DictCrypto_SetString(DictCrypto *list, const char *name, const char *value)
{
   // Both copies are made before the list changes, so value may even be a text borrowed from this
   // same list.
   char *nameCopy = strdup(name);
   char *valueCopy = strdup(value);
   if (nameCopy == nullptr || valueCopy == nullptr) {
      Util_ZeroFreeString(nameCopy);
      Util_ZeroFreeString(valueCopy);
      list->error = 1;
      return CRYPTO_ERROR_NOMEM;
   }
   return DictCryptoSetOwned(list, nameCopy, valueCopy);
}

CryptoError
DictCrypto_SetBase64Field(DictCrypto *list, const char *name, const uint8_t *bytes,
                          size_t length)
{
   size_t size = Base64_EncodedLength(length);
   char *text = (char *)malloc(size);
   if (text == nullptr) {
      list->error = 1;
      return CRYPTO_ERROR_NOMEM;
   }
   if (!Base64_Encode(bytes, length, text, size, nullptr)) {
      Mem_WipeFree(text, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = DictCrypto_SetString(list, name, text);
   // The list holds its own copy by now, and this one may spell out key bytes.
   Mem_WipeFree(text, size);
   return err;
}

CryptoError
DictCrypto_SetIntField(DictCrypto *list, const char *name, int64_t number)
{
   char text[32];
   // The longest result, the smallest 64-bit number, takes 20 characters and a NUL, well within
   // the buffer.
   snprintf(text, sizeof text, "%lld", (long long)number);
   return DictCrypto_SetString(list, name, text);
}

bool
DictCrypto_HasError(const DictCrypto *list)
{
   return list->error != 0;
}

CryptoError
DictCrypto_ToText(const DictCrypto *list, bool lineForm, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   if (list->error) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t size = 0;
   for (DictCryptoPair *pair = list->first; pair != nullptr; pair = pair->next) {
      // The two extra bytes are for "=" and the separator. For a=1 and b=2 this gives 8: the line
      // form fills all of them, the ordinary form uses 7 as it has no final ":".
      size += DictCryptoEscapedLength(pair->name) + 1 + DictCryptoEscapedLength(pair->value) + 1;
   }
   char *out = (char *)malloc(size + 1);
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   char *p = out;
   for (DictCryptoPair *pair = list->first; pair != nullptr; pair = pair->next) {
      p = DictCryptoEscapeInto(p, pair->name);
      *p++ = '=';
      p = DictCryptoEscapeInto(p, pair->value);
      if (lineForm) {
         *p++ = '\n';
      } else if (pair->next != nullptr) {
         *p++ = ':';
      }
   }
   *p = '\0';
   *text = out;
   *length = (size_t)(p - out);
   return CRYPTO_ERROR_SUCCESS;
}
