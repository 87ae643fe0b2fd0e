/*
 * connectInt.h --
 *
 *    Small helpers the add-in object's source files share.
 */
#pragma once

#include "halden/commands.h"
#include "halden/ideModel.h"
#include "halden/utils.h"

/* The environment object held by the pointer (GetDTE's reference taken over); NULL when unset. */
inline PlatComPtr<_DTE>
HeldDTE()
{
   PlatComPtr<_DTE> dte;
   *&dte = GetDTE();
   return dte;
}

/* Advises sink on an events object's point for iid; the cookie goes to data. */
HRESULT AtlAdvise(IDispatch *pDispHandler, IUnknown *sink, REFIID iid, EventData *data);
/* Ends the subscription of cookie on an events object's point for iid. */
HRESULT AtlUnadvise(IDispatch *pDispHandler, REFIID iid, uint32_t cookie);

/* A VT_BSTR variant borrowing text: never cleared. */
inline VARIANT
TextVariant(BSTR text)
{
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_BSTR;
   v.bstrVal = text;
   return v;
}

/* A VT_I4 variant. */
inline VARIANT
IntVariant(int32_t n)
{
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_I4;
   v.lVal = n;
   return v;
}

/* A VT_BOOL variant. */
inline VARIANT
BoolVariant(bool b)
{
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_BOOL;
   v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
   return v;
}

/* The text of a BSTR ("" for NULL). */
inline std::u16string
BstrText(BSTR text)
{
   return text != nullptr ? std::u16string(text, SysStringLen(text)) : u"";
}

/* An out BSTR that frees itself. */
class OutBstr {
public:
   OutBstr() = default;
   OutBstr(const OutBstr &) = delete;
   OutBstr &operator=(const OutBstr &) = delete;
   ~OutBstr() { SysFreeString(text_); }
   BSTR *operator&()
   {
      SysFreeString(text_);
      text_ = nullptr;
      return &text_;
   }
   std::u16string Text() const { return BstrText(text_); }

private:
   BSTR text_ = nullptr;
};
