/*
 * oleaut32Stub.cpp --
 *
 *    A shared library named "oleaut32.dll" for the WMI client's tests:
 *    it exports the four automation entry points that the client binds
 *    when such a library is loaded, so a test can load it and see them
 *    bound. Each answers a fixed value the test can recognise.
 */
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int32_t
VariantClear(void *variant)
{
   (void)variant;
   return 0x11;
}

__attribute__((visibility("default"))) void
VariantInit(void *variant)
{
   (void)variant;
}

__attribute__((visibility("default"))) char16_t *
SysAllocString(const char16_t *text)
{
   (void)text;
   return nullptr;
}

__attribute__((visibility("default"))) void
SysFreeString(char16_t *text)
{
   (void)text;
}

}
