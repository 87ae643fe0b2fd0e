/*
 * platCodePage.cpp --
 *
 *    The ANSI code page setting and the Windows code-page conversions
 *    (MultiByteToWideChar / WideCharToMultiByte) over ICU converters. See
 *    platCodePage.h for the behaviours kept.
 */
#include "platform/platCodePage.h"
#include "platform/platEnv.h"
#include "platform/platError.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Converts text between code pages and UTF-16 through ICU. Both conversions take the same path:
// check the arguments, check the flags, open a converter, choose what happens to bad characters,
// convert into a temporary string and deliver that to the caller. A converter is opened for each
// call and closed on return, so threads share only this one atomic setting. Zero here means that
// no page was set, and the environment or 1252 decides.
std::atomic<uint32_t> ansiSetting{0};

// Lets unique_ptr call ucnv_close, so the early returns in the conversions release the converter
// too.
struct ConverterCloser {
   void operator()(UConverter *cnv) const { ucnv_close(cnv); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

/*
 * Opens the ICU converter that stands for a Windows code page, or returns
 * NULL. Windows' code pages are mostly known to ICU as "windows-N" (or
 * "cpN" / "ibm-N"); the ISO-8859 pages are numbered 2859x/2860x on Windows.
 * The UTF-16 and UTF-32 "code pages" (1200, 1201, 12000, 12001) exist only
 * for managed code: the Win32 calls refuse them, and so do these.
 */
Converter
PlatCodePageOpen(uint32_t codePage)
{
   // Resolved first, so the refusals below also apply to the ANSI page. PlatCodePage_GetAnsi calls
   // back into this function, but never with PLAT_CP_ACP, so the recursion stops after one level.
   if (codePage == PLAT_CP_ACP) {
      codePage = PlatCodePage_GetAnsi();
   }
   if (codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001) {
      return nullptr;
   }
   std::string names[3];
   // The ISO part number is the distance from 28590: 28591 gives ISO-8859-1 and 28605 gives
   // ISO-8859-15.
   if (codePage >= 28591 && codePage <= 28606) {
      names[0] = "ISO-8859-" + std::to_string(codePage - 28590);
   } else if (codePage == 20127) {
      names[0] = "US-ASCII";
   } else if (codePage == PLAT_CP_UTF8) {
      names[0] = "UTF-8";
   } else if (codePage == PLAT_CP_UTF7) {
      names[0] = "UTF-7";
   } else {
      // The names are tried in this order and the first one ICU can open wins, for example
      // windows-1252 for page 1252.
      names[0] = "windows-" + std::to_string(codePage);
      names[1] = "cp" + std::to_string(codePage);
      names[2] = "ibm-" + std::to_string(codePage);
   }
   for (const std::string &name : names) {
      if (name.empty()) {
         continue;
      }
      // Reset for each name, because ICU calls do nothing when they are handed an error that is
      // already set.
      UErrorCode err = U_ZERO_ERROR;
      UConverter *cnv = ucnv_open(name.c_str(), &err);
      if (U_SUCCESS(err) && cnv != nullptr) {
         return Converter(cnv);
      }
   }
   return nullptr;
}

/* State of the from-Unicode callback that writes the default character. */
struct DefaultCharContext {
   const char *defaultChar;
   // Between 0 and 2 bytes; with 0 the character is dropped from the output but still recorded as
   // replaced.
   int32_t defaultLen;
   bool used;
};

/*
 * From-Unicode callback: a character the page lacks (or an unpaired
 * surrogate) becomes the default character and is recorded.
 */
void
PlatCodePageDefaultCharCb(const void *context, UConverterFromUnicodeArgs *args,
                          const UChar *, int32_t, UChar32, UConverterCallbackReason reason,
                          UErrorCode *err)
{
   // ICU also calls this for events such as closing the converter. In
   // PlatCodePage_WideCharToMultiByte the context has already gone out of scope by then, so it
   // must not be touched before this test.
   if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) {
      return;
   }
   auto *ctx = static_cast<DefaultCharContext *>(const_cast<void *>(context));
   // Clearing err below tells ICU that the character has been dealt with; left set, it would stop
   // the conversion.
   ctx->used = true;
   *err = U_ZERO_ERROR;
   ucnv_cbFromUWriteBytes(args, ctx->defaultChar, ctx->defaultLen, 0, err);
}

/* Copies a result to the caller the Windows way; returns the count or 0. */
template <typename T>
int
PlatCodePageDeliver(const std::basic_string<T> &result, T *dst, int dstLen)
{
   if (result.size() > INT32_MAX) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   int count = (int)result.size();
   // A size query: the text has been converted in full, but only its length is handed back and dst
   // is not touched.
   if (dstLen == 0) {
      return count;
   }
   if (count > dstLen) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return 0;
   }
   // No terminator is added; the result ends in one only when the source length included it.
   memcpy(dst, result.data(), result.size() * sizeof(T));
   return count;
}

/* The argument checks both calls share: false (error 87) when they fail. */
bool
PlatCodePageArgsOk(const void *src, int srcLen, const void *dst, int dstLen)
{
   // -1 is the one negative length allowed, and dst may be null only together with a dstLen of 0.
   if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
       (dst == nullptr && dstLen != 0) || (dst != nullptr && dstLen > 0 && dst == src)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return true;
}

/*
 * Runs convert(buffer, capacity, &err) -> length into out, growing out
 * once when ICU reports the size it needs. False (error 1113) when the
 * input cannot be converted.
 */
template <typename T, typename Fn>
bool
PlatCodePageRun(std::basic_string<T> &out, Fn convert)
{
   for (;;) {
      UErrorCode err = U_ZERO_ERROR;
      int32_t n = convert(out.data(), (int32_t)out.size(), &err);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
         // On overflow ICU returns the full length needed. The extra unit leaves room for the
         // terminator it writes when there is space.
         out.assign((size_t)n + 1, T(0));
         continue;
      }
      if (U_FAILURE(err)) {
         PlatError_SetLast(ERROR_NO_UNICODE_TRANSLATION);
         return false;
      }
      // The buffer was larger than the text, so it is cut to the real length, which the delivery
      // step reports as the count.
      out.resize((size_t)n);
      return true;
   }
}

} // namespace

uint32_t
PlatCodePage_GetAnsi(void)
{
   uint32_t set = ansiSetting.load();
   if (set != 0) {
      return set;
   }
   // Looking up the variable must not disturb the thread's last error, so it is put back
   // afterwards.
   uint32_t saved = PlatError_GetLast();
   char *value = PlatEnv_Get("PELQAR_ANSI_CODEPAGE");
   PlatError_SetLast(saved);
   uint32_t codePage = 1252;
   if (value != nullptr) {
      char *end = nullptr;
      unsigned long n = strtoul(value, &end, 10);
      // The whole value must be a decimal number of a page ICU can open: "932" is taken, while
      // "932x" and an empty value fall back to 1252.
      if (end != value && *end == '\0' && n > 0 && n < 65536 && n != PLAT_CP_ACP &&
          PlatCodePageOpen((uint32_t)n) != nullptr) {
         codePage = (uint32_t)n;
      }
      free(value);
   }
   return codePage;
}

void
PlatCodePage_SetAnsi(uint32_t codePage)
{
   ansiSetting.store(codePage);
}

bool
PlatCodePage_IsValid(uint32_t codePage)
{
   return PlatCodePageOpen(codePage) != nullptr;
}

int
PlatCodePage_MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char *src,
                                 int srcLen, char16_t *dst, int dstLen)
{
   if (!PlatCodePageArgsOk(src, srcLen, dst, dstLen)) {
      return 0;
   }
   bool isUnicodePage = codePage == PLAT_CP_UTF8 || codePage == PLAT_CP_UTF7;
   uint32_t allowed = isUnicodePage ? PLAT_MB_ERR_INVALID_CHARS
                                    : (PLAT_MB_ERR_INVALID_CHARS | PLAT_MB_PRECOMPOSED);
   // Flags are checked before the page is opened, so a bad flag with an unknown page reports 1004
   // rather than 87.
   if ((flags & ~allowed) != 0) {
      PlatError_SetLast(ERROR_INVALID_FLAGS);
      return 0;
   }
   Converter cnv = PlatCodePageOpen(codePage);
   if (cnv == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   size_t length = srcLen == -1 ? strlen(src) + 1 : (size_t)srcLen;

   UErrorCode err = U_ZERO_ERROR;
   // STOP makes ICU fail at the first invalid sequence, which becomes error 1113; SUBSTITUTE
   // writes a replacement character and goes on.
   if ((flags & PLAT_MB_ERR_INVALID_CHARS) != 0) {
      ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
   } else {
      ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                          &err);
   }
   // One unit per byte plus 16 spare, so 3 bytes start with room for 19 units; a longer result
   // makes the run repeat with a larger buffer.
   std::u16string out(length + 16, u'\0');
   bool ok = PlatCodePageRun(out, [&](char16_t *buf, int32_t cap, UErrorCode *e) {
      // ucnv_toUChars resets the converter before it starts, so a repeated run does not carry over
      // state from the first.
      return ucnv_toUChars(cnv.get(), reinterpret_cast<UChar *>(buf), cap, src,
                           (int32_t)length, e);
   });
   return ok ? PlatCodePageDeliver(out, dst, dstLen) : 0;
}

int
PlatCodePage_WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t *src,
                                 int srcLen, char *dst, int dstLen, const char *defaultChar,
                                 bool *usedDefaultChar)
{
   if (!PlatCodePageArgsOk(src, srcLen, dst, dstLen)) {
      return 0;
   }
   bool isUnicodePage = codePage == PLAT_CP_UTF8 || codePage == PLAT_CP_UTF7;
   if (isUnicodePage) {
      // Both pointers must be null even if no character would need replacing, and this is reported
      // before any bad flag.
      if (defaultChar != nullptr || usedDefaultChar != nullptr) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return 0;
      }
      uint32_t allowed = codePage == PLAT_CP_UTF8 ? (uint32_t)PLAT_WC_ERR_INVALID_CHARS : 0u;
      if ((flags & ~allowed) != 0) {
         PlatError_SetLast(ERROR_INVALID_FLAGS);
         return 0;
      }
   } else if ((flags & ~PLAT_WC_NO_BEST_FIT_CHARS) != 0) {
      PlatError_SetLast(ERROR_INVALID_FLAGS);
      return 0;
   }
   Converter cnv = PlatCodePageOpen(codePage);
   if (cnv == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   size_t length = 0;
   // Counts units through the terminator: u"ab" gives 3.
   if (srcLen == -1) {
      while (src[length] != 0) {
         length++;
      }
      length++;
   } else {
      length = (size_t)srcLen;
   }

   UErrorCode err = U_ZERO_ERROR;
   DefaultCharContext ctx{defaultChar != nullptr ? defaultChar : "?", 1, false};
   if (defaultChar != nullptr) {
      // At most two bytes of the caller's string are used, enough for a double-byte character.
      ctx.defaultLen = (int32_t)strnlen(defaultChar, 2);
   }
   if (isUnicodePage) {
      if ((flags & PLAT_WC_ERR_INVALID_CHARS) != 0) {
         ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                               &err);
      } else {
         /* Unpaired surrogates become U+FFFD, the UTF-8 converter's substitute. */
         ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr,
                               nullptr, &err);
      }
   } else {
      // With fallbacks on, page 1252 turns U+FF01 into '!'; with them off the callback below
      // writes the default character instead.
      ucnv_setFallback(cnv.get(), (flags & PLAT_WC_NO_BEST_FIT_CHARS) == 0);
      ucnv_setFromUCallBack(cnv.get(), PlatCodePageDefaultCharCb, &ctx, nullptr, nullptr, &err);
   }
   std::string out(length * 4 + 16, '\0');
   bool ok = PlatCodePageRun(out, [&](char *buf, int32_t cap, UErrorCode *e) {
      // Cleared on each run, so that the report describes the run that produced the output and not
      // an abandoned one.
      ctx.used = false;
      return ucnv_fromUChars(cnv.get(), buf, cap, reinterpret_cast<const UChar *>(src),
                             (int32_t)length, e);
   });
   if (!ok) {
      return 0;
   }
   // The report below is filled in for a size query and for a destination that is too small as
   // well, but not when an earlier check or the conversion fails.
   int count = PlatCodePageDeliver(out, dst, dstLen);
   if (usedDefaultChar != nullptr) {
      *usedDefaultChar = ctx.used;
   }
   return count;
}
