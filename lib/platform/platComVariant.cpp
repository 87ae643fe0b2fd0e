/*
 * platComVariant.cpp --
 *
 *    VariantChangeType of the COM object layer (platform/platComObj.h):
 *    the conversions between text, integers and booleans that callers of
 *    this code base make. Text is read and written in the C locale.
 */
#include "platform/platComObj.h"

#include <cstdint>
#include <string>

namespace {

bool
IsInteger(VARTYPE vt)
{
   return vt == VT_I2 || vt == VT_I4 || vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 ||
          vt == VT_BOOL;
}

/* The value of an integer kind (or a boolean) as a 64-bit number. */
int64_t
ValueOf(const VARIANT &v)
{
   switch (v.vt) {
   case VT_I2:
      return v.iVal;
   case VT_I4:
      return v.lVal;
   case VT_UI1:
      return v.bVal;
   case VT_UI2:
      return v.uiVal;
   case VT_UI4:
      return v.ulVal;
   case VT_BOOL:
      return v.boolVal != VARIANT_FALSE ? -1 : 0;
   default:
      return 0;
   }
}

/* Stores n as the kind; DISP_E_OVERFLOW when it does not fit. */
HRESULT
Store(int64_t n, VARTYPE vt, VARIANT *out)
{
   VariantInit(out);
   switch (vt) {
   case VT_I2:
      if (n < INT16_MIN || n > INT16_MAX) {
         return DISP_E_OVERFLOW;
      }
      out->iVal = static_cast<int16_t>(n);
      break;
   case VT_I4:
      if (n < INT32_MIN || n > INT32_MAX) {
         return DISP_E_OVERFLOW;
      }
      out->lVal = static_cast<int32_t>(n);
      break;
   case VT_UI1:
      if (n < 0 || n > UINT8_MAX) {
         return DISP_E_OVERFLOW;
      }
      out->bVal = static_cast<uint8_t>(n);
      break;
   case VT_UI2:
      if (n < 0 || n > UINT16_MAX) {
         return DISP_E_OVERFLOW;
      }
      out->uiVal = static_cast<uint16_t>(n);
      break;
   case VT_UI4:
      if (n < 0 || n > UINT32_MAX) {
         return DISP_E_OVERFLOW;
      }
      out->ulVal = static_cast<uint32_t>(n);
      break;
   case VT_BOOL:
      out->boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
   default:
      return DISP_E_TYPEMISMATCH;
   }
   out->vt = vt;
   return S_OK;
}

/* Decimal text (optional sign, blanks around) as a number; false for anything else or too long. */
bool
ParseDecimal(const char16_t *text, uint32_t length, int64_t *out)
{
   uint32_t i = 0;
   while (i < length && (text[i] == u' ' || text[i] == u'\t')) {
      i++;
   }
   bool negative = false;
   if (i < length && (text[i] == u'-' || text[i] == u'+')) {
      negative = text[i] == u'-';
      i++;
   }
   uint32_t digits = 0;
   int64_t n = 0;
   while (i < length && text[i] >= u'0' && text[i] <= u'9') {
      if (n > (INT64_MAX - 9) / 10) {
         n = INT64_MAX;   /* out of every kind's range: an overflow, not a mismatch */
      } else {
         n = n * 10 + (text[i] - u'0');
      }
      digits++;
      i++;
   }
   while (i < length && (text[i] == u' ' || text[i] == u'\t')) {
      i++;
   }
   if (digits == 0 || i != length) {
      return false;
   }
   *out = negative ? -n : n;
   return true;
}

}  // namespace

HRESULT
VariantChangeType(VARIANT *dest, const VARIANT *source, uint16_t flags, VARTYPE vt)
{
   (void)flags;
   if (dest == nullptr || source == nullptr) {
      return E_INVALIDARG;
   }
   VARIANT result;
   VariantInit(&result);
   HRESULT hr = S_OK;
   if (source->vt == vt) {
      hr = VariantCopy(&result, source);
   } else if (vt == VT_BSTR && (IsInteger(source->vt) || source->vt == VT_EMPTY)) {
      std::string text = source->vt == VT_BOOL
                            ? (source->boolVal != VARIANT_FALSE ? "True" : "False")
                            : std::to_string(ValueOf(*source));
      if (source->vt == VT_EMPTY) {
         text.clear();
      }
      std::u16string wide(text.begin(), text.end());
      result.vt = VT_BSTR;
      result.bstrVal = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
      hr = result.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
   } else if (IsInteger(vt) && (IsInteger(source->vt) || source->vt == VT_EMPTY)) {
      hr = Store(ValueOf(*source), vt, &result);
   } else if (IsInteger(vt) && source->vt == VT_BSTR) {
      int64_t n = 0;
      hr = ParseDecimal(source->bstrVal != nullptr ? source->bstrVal : u"",
                        SysStringLen(source->bstrVal), &n)
              ? Store(n, vt, &result)
              : DISP_E_TYPEMISMATCH;
   } else {
      hr = DISP_E_TYPEMISMATCH;
   }
   if (hr != S_OK) {
      VariantClear(&result);
      return hr;
   }
   VariantClear(dest);
   *dest = result;
   return S_OK;
}
