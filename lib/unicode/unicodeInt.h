/*
 * unicodeInt.h --
 *
 *    Declarations shared inside the Unicode layer: the encoding table and
 *    its lookups (unicodeSimpleTypes.cpp, table data in
 *    unicodeEncodingTable.cpp) and the case-folding table
 *    (unicodeCaseFold.cpp).
 */
#pragma once

#include <cstdint>

#include "unicode/unicode.h"

enum {
   UNICODE_ENCODING_ROW_COUNT = 325,
   UNICODE_ENCODING_MAX_NAMES = 21,
};

/* One row of the encoding table. */
struct UnicodeEncodingRow {
   int32_t winCodePage;            /* -1 where none */
   StringEncoding encoding;
   bool supported;
   int32_t preferredName;          /* index into names */
   const char *names[UNICODE_ENCODING_MAX_NAMES + 1]; /* NULL after the last */
};

/* The table, in lookup order (the first matching row wins). */
extern const UnicodeEncodingRow unicodeEncodingTable[UNICODE_ENCODING_ROW_COUNT];

/*
 * The row index of an encoding name (cached; by Windows code page for
 * "windows-N" names, then exact, then loose), -1 when no row matches
 * (logged).
 */
int UnicodeIANALookup(const char *encodingName);

/* The name reduced to lower-case ASCII letters and digits ("UTF_8" -> "utf8"). */
void UnicodeNormalizeEncodingName(const char *name, char *out, size_t outSize);

/*
 * The case-folding pages: unicodeCaseFoldPages[hi] is NULL (the page maps
 * every unit to itself) or 256 folded units for the units hi * 256 + lo.
 */
extern const char16_t *const unicodeCaseFoldPages[256];

/* The simple case folding of one UTF-16 unit (surrogates map to themselves). */
inline char16_t
UnicodeFoldUnit(char16_t unit)
{
   const char16_t *page = unicodeCaseFoldPages[unit >> 8];
   return page != nullptr ? page[unit & 0xFF] : unit;
}
