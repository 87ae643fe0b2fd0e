/*
 * platComVariant_test.cpp --
 *
 *    VariantChangeType between text and the integer kinds: decimal text
 *    converts, other text and values out of a kind's range are refused
 *    and leave the target as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platComObj.h"

namespace {

struct TextCase {
   const char16_t *text;
   VARTYPE vt;
   HRESULT hr;
   int64_t value;
};

int64_t
Number(const VARIANT &v)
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
   default:
      return -999;
   }
}

TEST(PlatComVariantTest, TextToIntegerKinds)
{
   const TextCase cases[] = {
      {u"42", VT_I4, S_OK, 42},          {u" -7 ", VT_I4, S_OK, -7},
      {u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0}, {u"4x", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},    {u"255", VT_UI1, S_OK, 255},
      {u"256", VT_UI1, DISP_E_OVERFLOW, 0},    {u"-1", VT_UI2, DISP_E_OVERFLOW, 0},
      {u"65535", VT_UI2, S_OK, 65535},         {u"4294967295", VT_UI4, S_OK, 4294967295LL},
      {u"32768", VT_I2, DISP_E_OVERFLOW, 0},   {u"99999999999999999999999", VT_I4, DISP_E_OVERFLOW, 0},
   };
   for (const TextCase &c : cases) {
      SCOPED_TRACE(PlatCom_BstrToUtf8(c.text));
      VARIANT source;
      VariantInit(&source);
      source.vt = VT_BSTR;
      source.bstrVal = SysAllocString(c.text);
      VARIANT dest;
      VariantInit(&dest);
      dest.vt = VT_I4;
      dest.lVal = 5;
      EXPECT_EQ(VariantChangeType(&dest, &source, 0, c.vt), c.hr);
      if (c.hr == S_OK) {
         EXPECT_EQ(dest.vt, c.vt);
         EXPECT_EQ(Number(dest), c.value);
      } else {
         EXPECT_EQ(dest.vt, VT_I4);
         EXPECT_EQ(dest.lVal, 5) << "a refused conversion leaves the target";
      }
      VariantClear(&source);
      VariantClear(&dest);
   }
}

TEST(PlatComVariantTest, IntegersToTextAndInPlace)
{
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_UI2;
   v.uiVal = 8080;
   ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
   ASSERT_EQ(v.vt, VT_BSTR);
   EXPECT_EQ(PlatCom_BstrToUtf8(v.bstrVal), "8080");
   ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI2), S_OK);
   EXPECT_EQ(v.uiVal, 8080);
   VARIANT empty;
   VariantInit(&empty);
   VARIANT text;
   VariantInit(&text);
   ASSERT_EQ(VariantChangeType(&text, &empty, 0, VT_BSTR), S_OK);
   EXPECT_EQ(SysStringLen(text.bstrVal), 0u);
   VariantClear(&text);
   VARIANT error;
   VariantInit(&error);
   error.vt = VT_ERROR;
   error.scode = E_FAIL;
   EXPECT_EQ(VariantChangeType(&text, &error, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

}  // namespace
