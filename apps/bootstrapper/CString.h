/*
 * CString.h --
 *
 *    The installer's wide string (UTF-16 in char16_t) and the few helpers
 *    every class of it uses: trimming, UTF-8 conversion and printf-style
 *    formatting with the installer's wide-format meaning ("%s" and "%c" take
 *    wide text, "%S" and "%C" narrow text, "%I64d" a 64-bit integer).
 *    Texts from outside (paths, names, messages) are always arguments of a
 *    format, never the format.
 */
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

using CString = std::u16string;

namespace CStr {

/* Removes every character of chars from the end, then from the start. */
CString Trim(const CString &text, std::u16string_view chars);
CString TrimRight(const CString &text, std::u16string_view chars);
CString TrimLeft(const CString &text, std::u16string_view chars);

/* Removes every occurrence of ch. */
CString Remove(const CString &text, char16_t ch);

/* Replaces every occurrence of what by with, left to right, without
 * rescanning the inserted text. */
CString Replace(const CString &text, std::u16string_view what, std::u16string_view with);

CString FromUtf8(std::string_view utf8);
std::string ToUtf8(std::u16string_view text);

/* The installer's wide format turned into the one the wide engine reads. */
CString MapFormat(const char16_t *format);

/* Formats with the installer's wide-format meaning; empty when the format
 * is refused. */
CString FormatV(const char16_t *format, va_list args);
CString Format(const char16_t *format, ...);

/* _wtoi: optional blanks, sign and leading digits; 0 without digits. */
int ToInt(const CString &text);

}  // namespace CStr
