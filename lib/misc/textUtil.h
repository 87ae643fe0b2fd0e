/*
 * textUtil.h --
 *
 *    Small text helpers: tokens, number parsing, line lengths and prefix,
 *    suffix and equality tests. Case-insensitive tests fold ASCII letters
 *    only, as the C runtime's comparisons do in the "C" locale.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The next token of text at or after *position, skipping the characters
 * of delimiters before it, as a new string; *position is left on the
 * character after the token. NULL when only delimiters are left. Out of
 * memory stops the process.
 */
char *TextUtil_GetNextToken(size_t *position, const char *text, const char *delimiters);

/*
 * Parses the unsigned decimal number at *cursor into *value (a 32-bit
 * long, so at most 2147483647) and advances the cursor past its digits.
 * False, with neither changed, when there is no digit or the number
 * overflows.
 */
bool TextUtil_StrToLong(int32_t *value, const char **cursor);

/*
 * The whole text as a signed 32-bit number: optional sign, then decimal,
 * "0x" hexadecimal or leading-0 octal. False, *value unchanged, when there
 * is no number, characters are left over, or it overflows.
 */
bool TextUtil_StrToInt(int32_t *value, const char *text);

/* The same for an unsigned 32-bit number (a minus sign is refused). */
bool TextUtil_StrToUint(uint32_t *value, const char *text);

/*
 * The next token (TextUtil_GetNextToken, which advances *position) parsed
 * whole by TextUtil_StrToInt, or by TextUtil_StrToUint for the unsigned
 * form. False when no token is left or it is not such a number.
 */
bool TextUtil_GetSignedIntToken(int32_t *value, size_t *position, const char *text,
                                const char *delimiters);
bool TextUtil_GetIntToken(uint32_t *value, size_t *position, const char *text,
                          const char *delimiters);

/*
 * The whole text as a signed 64-bit number by strtoll in base 0 (leading
 * blanks and a sign allowed; "0x" hexadecimal, a leading 0 octal). *value
 * holds strtoll's answer in every case; true only when the conversion
 * reached the end of the text and did not overflow. The empty text is 0.
 */
bool TextUtil_StrToInt64(int64_t *value, const char *text);

/* The length of the longest line of the buffer, counting its LF. */
size_t TextUtil_MaxLineLength(const char *buffer, size_t length);

bool TextUtil_StartsWith(const char *text, const char *prefix);
bool TextUtil_StartsWithNoCase(const char *text, const char *prefix);
bool TextUtil_EndsWith(const char *text, const char *suffix);
bool TextUtil_EqualNoCase(const char *a, const char *b);
