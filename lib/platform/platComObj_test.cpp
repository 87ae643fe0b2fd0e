/*
 * platComObj_test.cpp --
 *
 *    The COM object layer: GUID texts, BSTR lengths, VARIANT copies that
 *    hold their own references and strings, arrays of VARIANT, the thread
 *    locale, and type libraries from a file and their registration.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/platComObj.h"
#include "platform/platLocale.h"
#include "platform/platRegistry.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(PlatComObjTest, GuidText)
{
   GUID g;
   ASSERT_TRUE(PlatCom_GuidFromString("{fe8dafe1-6d70-4af9-b191-177238d7493f}", &g));
   EXPECT_EQ(g.Data1, 0xFE8DAFE1u);
   EXPECT_EQ(g.Data4[7], 0x3F);
   EXPECT_EQ(PlatCom_GuidToString(g), "{FE8DAFE1-6D70-4AF9-B191-177238D7493F}");
   GUID same = g;
   EXPECT_TRUE(g == same);
   same.Data4[0] ^= 1;
   EXPECT_FALSE(g == same);
   for (const char *bad : {"", "FE8DAFE1-6D70-4AF9-B191-177238D7493F",
                           "{FE8DAFE1-6D70-4AF9-B191-177238D7493G}",
                           "{FE8DAFE1-6D70-4AF9-B191-177238D7493F}x", "{FE8DAFE1_6D70-4AF9-B191-177238D7493F}"}) {
      EXPECT_FALSE(PlatCom_GuidFromString(bad, &g)) << bad;
   }
}

TEST(PlatComObjTest, Bstr)
{
   const char16_t withNul[] = {u'a', 0, u'b'};
   BSTR s = SysAllocStringLen(withNul, 3);
   EXPECT_EQ(SysStringLen(s), 3u);
   EXPECT_EQ(s[3], 0);
   SysFreeString(s);
   EXPECT_EQ(SysStringLen(nullptr), 0u);
   BSTR t = PlatCom_BstrFromUtf8("デバッグの開始 x");
   EXPECT_EQ(SysStringLen(t), 9u);
   EXPECT_EQ(PlatCom_BstrToUtf8(t), "デバッグの開始 x");
   SysFreeString(t);
   SysFreeString(nullptr);
}

/* Counts its references; never deleted by them (it lives on the test's stack). */
class CountedUnknown : public IDispatch {
public:
   HRESULT QueryInterface(REFIID, void **object) override { *object = nullptr; return E_NOINTERFACE; }
   uint32_t AddRef() override { return ++refs; }
   uint32_t Release() override { return --refs; }
   HRESULT GetTypeInfoCount(uint32_t *count) override { *count = 0; return S_OK; }
   HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, uint32_t *) override
   {
      return DISP_E_MEMBERNOTFOUND;
   }
   uint32_t refs = 1;
};

TEST(PlatComObjTest, VariantCopiesOwnWhatTheyHold)
{
   CountedUnknown object;
   SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 1, 3);
   ASSERT_NE(array, nullptr);
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_BSTR;
   v.bstrVal = PlatCom_BstrFromUtf8("Ctrl+Alt+F5");
   int32_t at = 1;
   ASSERT_EQ(SafeArrayPutElement(array, &at, &v), S_OK);
   VariantClear(&v);
   v.vt = VT_DISPATCH;
   v.pdispVal = &object;
   object.AddRef();
   at = 2;
   ASSERT_EQ(SafeArrayPutElement(array, &at, &v), S_OK);
   EXPECT_EQ(object.refs, 3u);
   VariantClear(&v);
   EXPECT_EQ(object.refs, 2u);
   at = 4;
   EXPECT_EQ(SafeArrayPutElement(array, &at, &v), DISP_E_BADINDEX);
   at = 0;
   EXPECT_EQ(SafeArrayGetElement(array, &at, &v), DISP_E_BADINDEX);
   int32_t lo, hi;
   ASSERT_EQ(SafeArrayGetLBound(array, 1, &lo), S_OK);
   ASSERT_EQ(SafeArrayGetUBound(array, 1, &hi), S_OK);
   EXPECT_EQ(lo, 1);
   EXPECT_EQ(hi, 3);

   VARIANT holder, copy;
   VariantInit(&holder);
   VariantInit(&copy);
   holder.vt = VT_ARRAY | VT_VARIANT;
   holder.parray = array;
   ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
   EXPECT_EQ(object.refs, 3u);
   VariantClear(&holder);
   EXPECT_EQ(object.refs, 2u);
   at = 1;
   VARIANT got;
   ASSERT_EQ(SafeArrayGetElement(copy.parray, &at, &got), S_OK);
   EXPECT_EQ(got.vt, VT_BSTR);
   EXPECT_EQ(PlatCom_BstrToUtf8(got.bstrVal), "Ctrl+Alt+F5");
   VariantClear(&got);
   VariantClear(&copy);
   EXPECT_EQ(object.refs, 1u);
   EXPECT_EQ(copy.vt, VT_EMPTY);
}

TEST(PlatComObjTest, ThreadLocaleIsPerThread)
{
   ASSERT_TRUE(SetThreadLocale(1036));
   std::thread([] {
      EXPECT_EQ(GetThreadLocale(), PlatLocale_GetUserDefaultLCID());
      EXPECT_TRUE(SetThreadLocale(PLAT_LOCALE_SYSTEM_DEFAULT));
      EXPECT_EQ(GetThreadLocale(), PLAT_LOCALE_SYSTEM_DEFAULT);
   }).join();
   EXPECT_EQ(GetThreadLocale(), 1036u);
   EXPECT_FALSE(SetThreadLocale(0));
   EXPECT_EQ(GetThreadLocale(), 1036u);
}

TEST(PlatComObjTest, TypeLibFromAFileAndItsRegistration)
{
   TempRoot root;
   PlatTypeLibRecord rec;
   memset(&rec, 0, sizeof rec);
   ASSERT_TRUE(PlatCom_GuidFromString("{0B0F0E0D-0001-0002-0304-050607080910}", &rec.libid));
   rec.majorVersion = 2;
   rec.minorVersion = 10;
   rec.lcid = 0x409;
   strcpy(rec.helpText, "Sample 2.10 Type Library");
   const std::string module = root.path("sample.dll");
   EXPECT_EQ(PlatCom_LoadModuleTypeLib(module.c_str(), 7, &rec), TYPE_E_CANTLOADLIBRARY);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("sample.tlb"),
                                     std::string(reinterpret_cast<const char *>(&rec), sizeof rec)));
   PlatTypeLibRecord read;
   ASSERT_EQ(PlatCom_LoadModuleTypeLib(module.c_str(), 7, &read), S_OK);
   EXPECT_EQ(memcmp(&read, &rec, sizeof rec), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("sample.tlb"), "short"));
   EXPECT_EQ(PlatCom_LoadModuleTypeLib(module.c_str(), 7, &read), TYPE_E_CANTLOADLIBRARY);

   ASSERT_EQ(RegisterTypeLib(&rec, module.c_str(), root.path().c_str()), S_OK);
   HKEY h;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_CLASSES_ROOT,
                             "TypeLib\\{0B0F0E0D-0001-0002-0304-050607080910}\\2.a\\409\\win32", 0,
                             KEY_READ, &h), ERROR_SUCCESS);
   char16_t path[512];
   uint32_t size = sizeof path;
   ASSERT_EQ(PlatReg_QueryValue(h, nullptr, nullptr, reinterpret_cast<uint8_t *>(path), &size),
             ERROR_SUCCESS);
   PlatReg_CloseKey(h);
   EXPECT_EQ(PlatCom_BstrToUtf8(path), module);

   ASSERT_EQ(UnRegisterTypeLib(rec.libid, 2, 10, 0x409), S_OK);
   EXPECT_EQ(PlatReg_OpenKey(HKEY_CLASSES_ROOT, "TypeLib\\{0B0F0E0D-0001-0002-0304-050607080910}",
                             0, KEY_READ, &h), (int32_t)ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(UnRegisterTypeLib(rec.libid, 2, 10, 0x409), TYPE_E_REGISTRYACCESS);
}

TEST(PlatComObjTest, DeleteTree)
{
   TempRoot root;
   HKEY h;
   for (const char *path : {"Soft\\A\\B\\C", "Soft\\A\\D", "Soft\\E"}) {
      ASSERT_EQ(PlatReg_CreateKey(HKEY_CURRENT_USER, path, nullptr, 0, KEY_ALL_ACCESS, &h, nullptr),
                ERROR_SUCCESS);
      PlatReg_CloseKey(h);
   }
   ASSERT_EQ(PlatReg_DeleteTree(HKEY_CURRENT_USER, "Soft\\A"), ERROR_SUCCESS);
   EXPECT_EQ(PlatReg_OpenKey(HKEY_CURRENT_USER, "Soft\\A", 0, KEY_READ, &h),
             (int32_t)ERROR_FILE_NOT_FOUND);
   ASSERT_EQ(PlatReg_OpenKey(HKEY_CURRENT_USER, "Soft\\E", 0, KEY_READ, &h), ERROR_SUCCESS);
   PlatReg_CloseKey(h);
   EXPECT_EQ(PlatReg_DeleteTree(HKEY_CURRENT_USER, "Soft\\A"), (int32_t)ERROR_FILE_NOT_FOUND);
}

} // namespace
