/*
 * escape.h --
 *
 *    Byte escaping: chosen bytes of a buffer become an escape prefix and
 *    two upper-case hexadecimal digits, and back. The dictionary files use
 *    '|', string lists '#', key texts '%'.
 *
 *    Results are new NUL-terminated heap blocks (free() them); the length
 *    reported excludes the NUL, so decoded data may hold NUL bytes. Out of
 *    memory gives NULL: callers that cannot go on treat that as fatal.
 */
#pragma once

#include <cstddef>

/*
 * Copies length bytes of buffer, replacing every byte whose entry of
 * escapeTable (256 flags, indexed by the byte) is non-zero by prefix and
 * the byte's two hex digits. The prefix's own bytes are escaped only when
 * the table marks them.
 */
char *Escape_Encode(const char *prefix, const int escapeTable[256], const void *buffer,
                    size_t length, size_t *outLength);

/* Escape_Encode with the one-character prefix escapeChar. */
char *Escape_EncodeChar(char escapeChar, const int escapeTable[256], const void *buffer,
                        size_t length, size_t *outLength);

/*
 * Copies length bytes of buffer, replacing escapeChar followed by two hex
 * digits (either case) by the byte they denote. An escape character that
 * is not followed by two hex digits stays as it is, with what follows it.
 */
char *Escape_Decode(char escapeChar, const void *buffer, size_t length, size_t *outLength);
