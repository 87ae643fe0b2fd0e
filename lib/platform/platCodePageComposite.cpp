/*
 * platCodePageComposite.cpp --
 *
 *    The composite check of WideCharToMultiByte: compose with ICU's NFC
 *    normaliser, then convert with the plain call.
 */
#include "platform/platCodePageComposite.h"

#include "platform/platCodePage.h"
#include "platform/platError.h"

#include <unicode/unorm2.h>

#include <vector>

int
PlatCodePage_WideCharToMultiByteComposite(uint32_t codePage, const char16_t *src, int srcLen,
                                          char *dst, int dstLen)
{
   if (codePage == PLAT_CP_UTF8 || codePage == PLAT_CP_UTF7 || src == nullptr || srcLen < -1 ||
       srcLen == 0 || dstLen < 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   // The terminator is kept out of the normalisation and put back afterwards, so the returned
   // count includes it: an empty string with -1 still converts one unit.
   bool terminated = srcLen == -1;
   int32_t length = 0;
   if (terminated) {
      while (src[length] != 0) {
         length++;
      }
   } else {
      length = srcLen;
   }

   UErrorCode status = U_ZERO_ERROR;
   const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
   if (U_FAILURE(status)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   std::vector<UChar> composed(static_cast<size_t>(length) + 1);
   const UChar *in = reinterpret_cast<const UChar *>(src);
   int32_t n = unorm2_normalize(nfc, in, length, composed.data(),
                                static_cast<int32_t>(composed.size()), &status);
   // NFC can lengthen text, since some characters stay decomposed. Three U+0958 need 6 units but
   // the first buffer holds 4, so it grows to 7 and the call is repeated with a cleared status.
   if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      composed.resize(static_cast<size_t>(n) + 1);
      n = unorm2_normalize(nfc, in, length, composed.data(),
                           static_cast<int32_t>(composed.size()), &status);
   }
   if (U_FAILURE(status)) {
      /* Text that cannot be normalised (unpaired surrogates) goes as it is. */
      return PlatCodePage_WideCharToMultiByte(codePage, 0, src, srcLen, dst, dstLen, nullptr,
                                              nullptr);
   }
   // Drops the spare units, which would otherwise be converted as NULs.
   composed.resize(static_cast<size_t>(n));
   if (terminated) {
      composed.push_back(0);
   }
   return PlatCodePage_WideCharToMultiByte(codePage, 0,
                                           reinterpret_cast<const char16_t *>(composed.data()),
                                           static_cast<int>(composed.size()), dst, dstLen,
                                           nullptr, nullptr);
}
