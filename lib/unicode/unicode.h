/*
 * unicode.h --
 *
 *    Unicode strings: the NUL-terminated UTF-8 text that every module hands
 *    to every other, the table of character encodings the layer knows,
 *    conversions between a Unicode string and a byte buffer in one of those
 *    encodings, and the byte-range operations (substring, replace, search,
 *    compare, join, case folding) that callers use instead of raw byte
 *    arithmetic.
 *
 *    Ownership: every function that returns a Unicode, a UTF-16 buffer, an
 *    exported buffer or a list returns a new heap block that the caller
 *    frees with free() (lists with Unicode_FreeList). Nothing keeps a
 *    reference to its arguments. Allocation failure inside this layer stops
 *    the process.
 *
 *    Lengths and indices are byte counts of the UTF-8 text, never character
 *    counts. A range (start, length) is normalised before use: a start
 *    below 0 or past the end becomes the end; a length below 0, or one that
 *    would run past the end, becomes "to the end". So (-1, 0) is the append
 *    position and (0, -1) the whole string.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef char *Unicode;
typedef const char *ConstUnicode;

/* Byte index or length inside a Unicode string; -1 means "to the end". */
typedef ptrdiff_t UnicodeIndex;

/*
 * Encoding enumerators: 0-323 name encodings (see the encoding table),
 * -1 the host's default encoding (accepted wherever an encoding is an
 * argument), -2 unknown. Only the enumerators the code base names are
 * spelled out here; the others are valid by number.
 */
typedef int StringEncoding;

enum {
   STRING_ENCODING_UNKNOWN = -2,
   STRING_ENCODING_DEFAULT = -1,
   STRING_ENCODING_FIRST = 0,
   STRING_ENCODING_UTF8 = 0,
   STRING_ENCODING_UTF16_LE = 1,
   STRING_ENCODING_UTF16_BE = 2,
   STRING_ENCODING_UTF16 = 3,
   STRING_ENCODING_UTF32_LE = 4,
   STRING_ENCODING_UTF32_BE = 5,
   STRING_ENCODING_UTF32 = 6,
   STRING_ENCODING_US_ASCII = 7,
   STRING_ENCODING_ISO_8859_1 = 8,
   STRING_ENCODING_ISO_8859_2 = 9,
   STRING_ENCODING_ISO_8859_3 = 10,
   STRING_ENCODING_ISO_8859_4 = 11,
   STRING_ENCODING_ISO_8859_5 = 12,
   STRING_ENCODING_ISO_8859_6 = 13,
   STRING_ENCODING_ISO_8859_7 = 14,
   STRING_ENCODING_ISO_8859_8 = 15,
   STRING_ENCODING_ISO_8859_9 = 16,
   STRING_ENCODING_ISO_8859_10 = 17,
   STRING_ENCODING_ISO_8859_13 = 18,
   STRING_ENCODING_ISO_8859_14 = 19,
   STRING_ENCODING_ISO_8859_15 = 20,
   STRING_ENCODING_GB_18030 = 21,
   STRING_ENCODING_BIG_5 = 22,
   STRING_ENCODING_BIG_5_HK = 23,
   STRING_ENCODING_GBK = 24,
   STRING_ENCODING_GB_2312 = 25,
   STRING_ENCODING_ISO_2022_CN = 26,
   STRING_ENCODING_SHIFT_JIS = 27,
   STRING_ENCODING_EUC_JP = 28,
   STRING_ENCODING_ISO_2022_JP = 29,
   STRING_ENCODING_ISO_2022_JP_1 = 30,
   STRING_ENCODING_ISO_2022_JP_2 = 31,
   STRING_ENCODING_ISO_2022_KR = 32,
   STRING_ENCODING_WINDOWS_1250 = 33,
   STRING_ENCODING_WINDOWS_1251 = 34,
   STRING_ENCODING_WINDOWS_1252 = 35,
   STRING_ENCODING_WINDOWS_1253 = 36,
   STRING_ENCODING_WINDOWS_1254 = 37,
   STRING_ENCODING_WINDOWS_1255 = 38,
   STRING_ENCODING_WINDOWS_1256 = 39,
   STRING_ENCODING_WINDOWS_1257 = 40,
   STRING_ENCODING_WINDOWS_1258 = 41,
   STRING_ENCODING_MAX_SPECIFIED = 324, /* one past the last enumerator */
};

/* ---- Conversions between buffers and Unicode strings ---- */

/*
 * A new Unicode string from lengthInBytes bytes of buffer in encoding
 * (-1 bytes: up to the encoding's terminator, see Unicode_LengthInBytes).
 * Invalid or unassigned sequences are replaced by the substitution
 * character, so the result is always valid UTF-8. Returns NULL for a NULL
 * buffer, and NULL (after logging the escaped bytes) when the bytes cannot
 * be converted at all (an encoding the converter does not have, a UTF-16
 * buffer of odd length in the built-in converter, ...): such buffers come
 * from outside, so callers must handle the NULL.
 */
Unicode Unicode_AllocWithLength(const void *buffer, UnicodeIndex lengthInBytes,
                                StringEncoding encoding);

/*
 * A new Unicode string from NUL-terminated UTF-16LE text: NULL for NULL,
 * NULL when the text cannot be converted (see Unicode_AllocWithLength).
 */
Unicode Unicode_AllocWithUTF16(const char16_t *utf16);

/*
 * The first length bytes (-1: all) of str as a new buffer in encoding,
 * followed by four zero bytes; *outLength (optional) gets the byte count
 * without them. NULL when the text cannot be represented in the encoding.
 * UTF-16LE export of text that is not valid UTF-8 stops the process (a
 * Unicode string is valid UTF-8 by contract).
 */
void *Unicode_ExportToEncoding(ConstUnicode str, StringEncoding encoding,
                               UnicodeIndex length, size_t *outLength);

/* A new NUL-terminated UTF-16LE copy of str; NULL for NULL. */
char16_t *Unicode_ToUtf16(ConstUnicode str);

/*
 * Converts str into the caller's buffer of size bytes in encoding, always
 * terminated (one zero byte, two for UTF-16LE) when size allows it, never
 * cutting a character. *outCount (optional) gets the bytes written without
 * the terminator. True when the whole text fitted; false when it was cut
 * or (count 0) cannot be represented.
 */
bool Unicode_ConvertToBuffer(void *dest, ConstUnicode str, size_t size, size_t *outCount,
                             StringEncoding encoding);

/* Whether str can be represented in encoding (NULL: true). */
bool Unicode_CanExportToEncoding(ConstUnicode str, StringEncoding encoding);

/* Whether length bytes (-1: to the terminator) of buffer are valid text in encoding (NULL: true). */
bool Unicode_IsBufferValid(const void *buffer, UnicodeIndex length, StringEncoding encoding);

/*
 * The byte length of buffer up to its terminator: a 16-bit zero for the
 * UTF-16 forms, a 32-bit zero for the UTF-32 forms, a zero byte otherwise.
 */
UnicodeIndex Unicode_LengthInBytes(const void *buffer, StringEncoding encoding);

/*
 * A new printable copy of length bytes (-1: to the encoding's terminator):
 * bytes 0x00-0x1F, '\' and 0x7F-0xFF become "\xHH" (upper-case hex).
 * NULL when memory runs out.
 */
char *Unicode_EscapeBuffer(const void *buffer, UnicodeIndex length, StringEncoding encoding);

/* ---- Plain string facts ---- */

Unicode Unicode_Duplicate(ConstUnicode str);           /* new copy; NULL for NULL */
const char *Unicode_GetUtf8(ConstUnicode str);         /* the same pointer */
UnicodeIndex Unicode_ByteLength(ConstUnicode str);
UnicodeIndex Unicode_Utf16Length(const char16_t *utf16); /* in 16-bit units */
char16_t *Unicode_Utf16Duplicate(const char16_t *utf16); /* new copy; NULL for NULL */

/* ---- Ranges (byte offsets; see the head comment for normalisation) ---- */

void Unicode_NormalizeRange(ConstUnicode str, UnicodeIndex *start, UnicodeIndex *length);

Unicode Unicode_Substring(ConstUnicode str, UnicodeIndex start, UnicodeIndex length);

/* str with the range (start, length) replaced by the range (tStart, tLength) of t. */
Unicode Unicode_ReplaceRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length,
                             ConstUnicode t, UnicodeIndex tStart, UnicodeIndex tLength);

/* The concatenation of first and every further argument up to a NULL; NULL when first is NULL. */
Unicode Unicode_Join(ConstUnicode first, ...) __attribute__((sentinel));

/*
 * The byte index in str of the first (last) occurrence of the needle range
 * wholly inside the searched range; -1 when absent. An empty needle is
 * found at the searched range's start.
 */
UnicodeIndex Unicode_FindRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length,
                               ConstUnicode needle, UnicodeIndex nStart, UnicodeIndex nLength);
UnicodeIndex Unicode_FindLastRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length,
                                   ConstUnicode needle, UnicodeIndex nStart,
                                   UnicodeIndex nLength);

/*
 * -1, 0 or 1 comparing the two ranges in code-point order (characters
 * outside the Basic Multilingual Plane order after all others), folding
 * case first when ignoreCase is set.
 */
int Unicode_CompareRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length,
                         ConstUnicode t, UnicodeIndex tStart, UnicodeIndex tLength,
                         bool ignoreCase);

/*
 * Whether text begins with prefix, the prefix ending where a character of
 * text ends (a prefix that stops inside a UTF-8 sequence does not count).
 */
bool Unicode_StartsWith(ConstUnicode text, ConstUnicode prefix);

/* Whether text ends with suffix, the suffix starting on a character boundary of text. */
bool Unicode_EndsWith(ConstUnicode suffix, ConstUnicode text);

/* A new copy of str with simple case folding applied (BMP characters only). */
Unicode Unicode_FoldCase(ConstUnicode str);

/* A new string formatted by the code base's printf engine; NULL on failure. */
Unicode Unicode_Format(const char *fmt, ...);

/* ---- Lists ---- */

/*
 * A new list of new Unicode strings converted from count buffers of list in
 * encoding. Count -1 converts up to and including the NULL terminator.
 * Returns NULL (freeing what it made) when an entry cannot be converted.
 */
Unicode *Unicode_AllocList(const void *const *list, UnicodeIndex count, StringEncoding encoding);

inline Unicode *
Unicode_AllocList(char *const *list, UnicodeIndex count, StringEncoding encoding)
{
   return Unicode_AllocList(reinterpret_cast<const void *const *>(list), count, encoding);
}

inline Unicode *
Unicode_AllocList(char16_t *const *list, UnicodeIndex count, StringEncoding encoding)
{
   return Unicode_AllocList(reinterpret_cast<const void *const *>(list), count, encoding);
}

/* Frees count entries (-1: up to the NULL entry) and the list; NULL list: nothing. */
void Unicode_FreeList(Unicode *list, UnicodeIndex count);

/* ---- Encodings ---- */

/* The enumerator of a supported encoding's name; -2 when unknown or unsupported. */
StringEncoding Unicode_EncodingNameToEnum(const char *encodingName);

/* The enumerator of the local code page, -2 when unknown or unsupported. */
StringEncoding Unicode_GetDefaultEncoding(void);

/* The preferred name of an encoding (-1: the default); a constant string. Unknown ones panic. */
const char *Unicode_EncodingEnumToName(StringEncoding encoding);

/* True for 0 to 323. */
bool Unicode_IsEncodingValid(StringEncoding encoding);

/* ---- Start-up ---- */

/*
 * Sets the layer up once per process: initialises the code-set layer (ICU
 * data from icuDataDirectory, or beside the executable when NULL), checks
 * the local encoding, and converts the program's argument and environment
 * lists. With wideArgv, *argv receives a new list made from it; without,
 * a given *argv in the default encoding is replaced by a new Unicode list
 * (the old one stays the caller's). The same for the environment. Any
 * failure stops the process.
 */
void Unicode_InitEx(int argc, char16_t **wideArgv, const char *icuDataDirectory,
                    char16_t **wideEnvp, char ***argv, char ***envp);
void Unicode_Init(int argc, char16_t **wideArgv, char16_t **wideEnvp, char ***argv,
                  char ***envp);
