/*
 * base64.h --
 *
 *    The Base64 text form of binary data: the standard alphabet
 *    ("A-Z a-z 0-9 + /") with "=" padding and no line breaks. Encrypted
 *    dictionaries, key texts and VMDB binary values are stored this way.
 *    Every operation reports failure by its result and never stops the
 *    process; new buffers are malloc'd and freed by the caller with free().
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Encodes srcLength bytes into dst (dstSize bytes) as NUL-terminated text.
 * false, with *outLength 0, when dst is smaller than the text plus its NUL.
 * outLength may be NULL; it gets the text's length without the NUL.
 */
bool Base64_Encode(const uint8_t *src, size_t srcLength, char *dst, size_t dstSize,
                   size_t *outLength);

/* (length + 2) / 3 * 4 + 1: the buffer size Base64_Encode needs, NUL included. */
size_t Base64_EncodedLength(size_t srcLength);

/* Encodes into a new NUL-terminated text; false (*out NULL) when memory runs out. */
bool Base64_EasyEncode(const uint8_t *src, size_t srcLength, char **out);

/*
 * Decodes the NUL-terminated text into dst (dstSize bytes). Blanks (tab,
 * LF, VT, FF, CR, space) are skipped; "=" or the NUL ends the input; any
 * other byte outside the alphabet fails, as does output that would not fit.
 * Bits left over at the end are ignored. *outLength gets the bytes written.
 */
bool Base64_Decode(const char *text, uint8_t *dst, size_t dstSize, size_t *outLength);

/*
 * The decoded size of a text of length characters: length / 4 * 3, less one
 * for each "=" among its last two characters when length is at least 4.
 * Exact for padded text without blanks, an upper bound with blanks.
 */
size_t Base64_DecodedLength(const char *text, size_t length);

/*
 * Decodes the NUL-terminated text into a new buffer of
 * Base64_DecodedLength bytes; false (*out NULL, *outLength 0) on failure.
 */
bool Base64_DecodeAlloc(const char *text, uint8_t **out, size_t *outLength);

/* true when each of the length characters is a letter, a digit, "+", "/" or "=". */
bool Base64_IsValid(const char *text, size_t length);
