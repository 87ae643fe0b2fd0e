/*
 * unicodeSimpleTypes.cpp --
 *
 *    Encoding names and enumerators: lookups in the encoding table
 *    (unicodeEncodingTable.cpp) by name, with a process-wide cache of the
 *    names already found, and the default encoding of the host.
 *
 *    The cache is an atomic HashTable created once by compare-and-swap; it
 *    is read and extended without a lock and keeps only names that found a
 *    row. The remembered default encoding is a plain word written with an
 *    idempotent value; -2 (unknown) also means "not looked up yet", so an
 *    unknown default is looked up again on every use.
 */
#include "unicode/unicode.h"
#include "unicode/unicodeInt.h"

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/hashTable.h"
#include "misc/panic.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

static HashTable *unicodeNameCache = nullptr;
static std::atomic<StringEncoding> unicodeDefaultEncoding{STRING_ENCODING_UNKNOWN};

void
UnicodeNormalizeEncodingName(const char *name, char *out, size_t outSize)
{
   size_t n = 0;
   for (const char *p = name; *p != '\0' && n + 1 < outSize; p++) {
      char c = *p;
      if (c >= 'A' && c <= 'Z') {
         out[n++] = (char)(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
         out[n++] = c;
      }
   }
   if (outSize > 0) {
      out[n] = '\0';
   }
}

/* The reduced form of a name as a std::string (no length limit). */
static std::string
UnicodeNormalized(const char *name)
{
   std::string out(strlen(name) + 1, '\0');
   UnicodeNormalizeEncodingName(name, out.data(), out.size());
   out.resize(strlen(out.c_str()));
   return out;
}

/* Step 2 of the lookup: "windows-N" / "Windows-N" names by code page. */
static int
UnicodeLookupByCodePage(const char *name)
{
   if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
      return -1;
   }
   const char *digits = name + 8;
   if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) ||
       strlen(digits) > 9) {
      return -1;
   }
   long codePage = strtol(digits, nullptr, 10);
   for (int i = 0; i < UNICODE_ENCODING_ROW_COUNT; i++) {
      if (unicodeEncodingTable[i].winCodePage == codePage) {
         return i;
      }
   }
   return -1;
}

int
UnicodeIANALookup(const char *encodingName)
{
   HashTable *cache = HashTable_AllocOnce(
      &unicodeNameCache, 128, HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
   void *cached;
   if (HashTable_Find(cache, encodingName, &cached)) {
      return (int)(intptr_t)cached;
   }

   int row = UnicodeLookupByCodePage(encodingName);
   for (int i = 0; row < 0 && i < UNICODE_ENCODING_ROW_COUNT; i++) {
      for (const char *const *n = unicodeEncodingTable[i].names; *n != nullptr; n++) {
         if (strcmp(*n, encodingName) == 0) {
            row = i;
            break;
         }
      }
   }
   if (row < 0) {
      /* The reduced names of every row, in table order, built once. */
      static const std::vector<std::pair<std::string, int>> reduced = [] {
         std::vector<std::pair<std::string, int>> all;
         for (int i = 0; i < UNICODE_ENCODING_ROW_COUNT; i++) {
            for (const char *const *n = unicodeEncodingTable[i].names; *n != nullptr; n++) {
               all.emplace_back(UnicodeNormalized(*n), i);
            }
         }
         return all;
      }();
      std::string wanted = UnicodeNormalized(encodingName);
      for (const auto &[name, i] : reduced) {
         if (name == wanted) {
            row = i;
            break;
         }
      }
   }
   if (row < 0) {
      Log_Message("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup",
                  encodingName);
      return -1;
   }
   /* A racing thread may have added the same name: the first insert stays. */
   HashTable_Add(cache, encodingName, (void *)(intptr_t)row);
   return row;
}

StringEncoding
Unicode_EncodingNameToEnum(const char *encodingName)
{
   int row = UnicodeIANALookup(encodingName);
   if (row < 0 || !unicodeEncodingTable[row].supported) {
      return STRING_ENCODING_UNKNOWN;
   }
   return unicodeEncodingTable[row].encoding;
}

StringEncoding
Unicode_GetDefaultEncoding(void)
{
   StringEncoding encoding = unicodeDefaultEncoding.load(std::memory_order_relaxed);
   if (encoding == STRING_ENCODING_UNKNOWN) {
      encoding = Unicode_EncodingNameToEnum(CodeSet_GetCurrentName());
      unicodeDefaultEncoding.store(encoding, std::memory_order_relaxed);
   }
   return encoding;
}

const char *
Unicode_EncodingEnumToName(StringEncoding encoding)
{
   /* The first row of each enumerator, built once. */
   static const std::array<int16_t, STRING_ENCODING_MAX_SPECIFIED> firstRow = [] {
      std::array<int16_t, STRING_ENCODING_MAX_SPECIFIED> rows;
      rows.fill(-1);
      for (int i = UNICODE_ENCODING_ROW_COUNT - 1; i >= 0; i--) {
         StringEncoding e = unicodeEncodingTable[i].encoding;
         if (e >= 0 && e < STRING_ENCODING_MAX_SPECIFIED) {
            rows[(size_t)e] = (int16_t)i;
         }
      }
      return rows;
   }();

   if (encoding == STRING_ENCODING_DEFAULT) {
      encoding = Unicode_GetDefaultEncoding();
   }
   if (encoding >= 0 && encoding < STRING_ENCODING_MAX_SPECIFIED &&
       firstRow[(size_t)encoding] >= 0) {
      const UnicodeEncodingRow &row = unicodeEncodingTable[firstRow[(size_t)encoding]];
      return row.names[row.preferredName];
   }
   Log_Message("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}

bool
Unicode_IsEncodingValid(StringEncoding encoding)
{
   return encoding >= STRING_ENCODING_FIRST && encoding < STRING_ENCODING_MAX_SPECIFIED;
}
