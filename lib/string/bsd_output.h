/*
 * bsd_output.h --
 *
 *    The formatted-output engines every printf-style helper of the code
 *    base goes through: bsd_vsnprintf (UTF-8 format, UTF-8 output) and its
 *    twin bsd_vsnwprintf (UTF-16 format, UTF-16 output).
 *
 *    Modes, chosen by *outbuf:
 *      - *outbuf == NULL: allocating mode. On success *outbuf receives a
 *        new NUL-terminated heap string (free() it); on failure nothing is
 *        stored. bufSize is ignored.
 *      - otherwise fixed mode on the caller's buffer of bufSize bytes
 *        (units for the wide engine): at most bufSize - 1 of them and a
 *        terminator are written; nothing at all when bufSize is 0.
 *
 *    Result: the length of the complete output without the terminator
 *    (even when the fixed buffer held less, as snprintf), or -1 on error
 *    (a wide-character conversion that fails, an allocation failure, a
 *    total length beyond INT_MAX).
 *
 *    Format language: C99 printf, plus
 *      sizes  "I64" / "ll" / "q" / "L" 64-bit, "I32" 32-bit, "I" / "z" /
 *             "Z" size_t, "t" ptrdiff_t, "j" intmax_t, "l" long;
 *      "%S" and "%ls" char16_t strings (narrow engine: converted to UTF-8),
 *      "%C" and "%lc" one UTF-16 unit passed as int,
 *      "%p" upper-case hex without "0x" (lower case in the wide engine),
 *      "'" digit grouping from the current locale, positional arguments
 *      "%n$" and "*n$", exponents with at least three digits
 *      (1.500000e+000), precision on "%s" never cutting a UTF-8 character.
 *    An unknown conversion character prints itself and takes no argument.
 */
#pragma once

#include <cstdarg>
#include <cstddef>

int bsd_vsnprintf(char **outbuf, size_t bufSize, const char *fmt, va_list ap);
int bsd_vsnwprintf(char16_t **outbuf, size_t bufSize, const char16_t *fmt,
                   va_list ap);
