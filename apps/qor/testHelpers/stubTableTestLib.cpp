/*
 * stubTableTestLib.cpp --
 *
 *    A small shared library loaded at run time by the stub table tests:
 *    it exports two of the functions their table lists.
 */
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int
StubTest_Add(int a, int b)
{
   return a + b;
}

extern "C" __attribute__((visibility("default"))) const char *
StubTest_Name(void)
{
   return "from the library";
}
