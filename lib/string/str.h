/*
 * str.h --
 *
 *    Bounded string helpers and printf-style formatting of the code base.
 *    Code never calls the runtime's unbounded strcpy or sprintf; it uses
 *    these instead. Every helper leaves its destination NUL-terminated,
 *    never cuts a UTF-8 character when it shortens text, and reports a
 *    destination that is too small either by -1 (Str_FormatTrunc and
 *    Str_FormatTruncV only) or by stopping the process with Panic
 *    ("<file>:<line> Buffer too small 0x<return address>").
 *
 *    Sizes are buffer sizes including the terminator: bytes for the narrow
 *    helpers, 16-bit units for the wide ones. New strings are malloc'd and
 *    freed by the caller with free().
 *
 *    The format language is that of bsd_vsnprintf (bsd_output.h): C99
 *    printf plus "I64", "I32", "I", "z" sizes, "%S" / "%ls" for char16_t
 *    strings and positional arguments ("%2$s"). There is deliberately no
 *    printf format attribute on any declaration: the compiler does not know
 *    those extensions.
 *
 *    All helpers are re-entrant and keep no state.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "string/bsd_output.h"

/* Copies src with its terminator into dst; stops the process unless
 * strlen(src) < size. Returns dst. */
char *Str_CopyBounded(char *dst, const char *src, size_t size);

/* Appends src to the string in dst; stops the process unless the joined
 * length is less than size (and the sum does not wrap). Returns dst. */
char *Str_AppendBounded(char *dst, const char *src, size_t size);

/* strncat of at most count bytes of src onto dst; stops the process unless
 * strlen(dst) + count < size or strlen(dst) + strlen(src) < size.
 * Returns dst. */
char *Str_Strncat(char *dst, size_t size, const char *src, size_t count);

/* Offset of the first zero byte among the first maxLen bytes of buf, or
 * maxLen when there is none. */
size_t Str_FindNulInBuffer(const char *buf, size_t maxLen);

/*
 * Writes bytes as two upper-case hexadecimal digits each, separated by
 * single spaces and NUL-terminated, into buf: at most size / 3 bytes fit.
 * True when all count bytes fitted; a size of 0 writes nothing (false).
 */
bool Str_HexBytes(char *buf, size_t size, const uint8_t *bytes, size_t count);

/* The first place in buf where needle's bytes (without its NUL) lie wholly
 * before buf's first NUL within size bytes (or before size); buf itself
 * for an empty needle; NULL when there is none. */
const char *Str_FindBytes(const char *buf, const char *needle, size_t size);

/* The largest length not above n at which text ends on a complete UTF-8
 * character (text must have at least n readable bytes). */
size_t Str_TrimToUtf8Boundary(size_t n, const char *text);

/* Formats into buf of size bytes. Returns the length when the whole text
 * fits; otherwise keeps the longest prefix that ends on a complete UTF-8
 * character (when size > 0) and returns -1. -1 also on a formatting
 * failure. */
int Str_FormatTrunc(char *buf, size_t size, const char *fmt, ...);
int Str_FormatTruncV(char *buf, size_t size, const char *fmt, va_list args);

/* As Str_FormatTrunc, but stops the process where that returns -1. */
int Str_FormatToBuffer(char *buf, size_t size, const char *fmt, ...);

/* Formats into a new heap string; its length (without the terminator) goes
 * to *outLength when outLength is not NULL. NULL on failure. */
char *Str_FormatAlloc(size_t *outLength, const char *fmt, ...);
char *Str_FormatAllocV(size_t *outLength, const char *fmt, va_list args);

/* As Str_FormatAlloc, but a failure stops the process
 * ("NOT_IMPLEMENTED <file>:<line>"). Never returns NULL. */
char *Str_FormatAllocOrDie(size_t *outLength, const char *fmt, ...);
char *Str_FormatAllocOrDieV(size_t *outLength, const char *fmt, va_list args);

/* Copies the UTF-16 string src into dst of size units; stops the process
 * unless its unit count is less than size. Returns dst. */
char16_t *Str_WideCopyBounded(char16_t *dst, const char16_t *src, size_t size);

/* Formats the UTF-16 format into buf of size units (bsd_vsnwprintf);
 * returns the length in units; stops the process unless
 * 0 <= length < size. */
int Str_WideFormatToBuffer(char16_t *buf, size_t size, const char16_t *fmt, ...);

/*
 * Formats the UTF-16 format into buf of size units; the length when it is
 * below size, else -1 (the buffer then holds a cut text).
 */
int Str_Vsnwprintf(char16_t *buf, size_t size, const char16_t *fmt, va_list args);

/*
 * Formats the UTF-16 format into a new UTF-16 string (free() it): a buffer
 * of twice the format's length, at least 64 units, doubled until the text
 * fits. Its length goes to *outLength when outLength is not NULL. A format
 * the engine refuses, or a buffer that cannot grow, gives NULL, or stops
 * the process ("NOT_IMPLEMENTED") when stopOnFailure is set.
 */
char16_t *Str_Vaswprintf(size_t *outLength, const char16_t *fmt, va_list args,
                         bool stopOnFailure);

/* Str_Vaswprintf with arguments, not stopping on failure. */
char16_t *Str_Aswprintf(size_t *outLength, const char16_t *fmt, ...);
