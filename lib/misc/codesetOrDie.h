/*
 * codesetOrDie.h --
 *
 *    Conversions that cannot fail for their callers: a failure stops the
 *    process with the not-implemented assertion.
 */
#pragma once

#include <cstdlib>
#include <cstring>

#include "misc/codeset.h"
#include "misc/panic.h"

/* A new UTF-8 copy of a NUL-terminated UTF-16 text (free() it). */
static inline char *
CodeSet_Utf16ToUtf8OrDie(const char16_t *utf16)
{
   size_t units = 0;
   while (utf16[units] != 0) {
      units++;
   }
   char *out = nullptr;
   if (!CodeSet_ConvertUtf16ToUtf8(reinterpret_cast<const char *>(utf16), units * 2, &out,
                                   nullptr)) {
      NOT_IMPLEMENTED();
   }
   if (out == nullptr) {
      out = strdup("");
      if (out == nullptr) {
         NOT_IMPLEMENTED();
      }
   }
   return out;
}
