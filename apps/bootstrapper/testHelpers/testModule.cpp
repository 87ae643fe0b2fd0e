/*
 * testModule.cpp --
 *
 *    A small library for the library-handle tests: one export whose
 *    static counter shows whether two loads share one copy.
 */
extern "C" __attribute__((visibility("default"))) int
TestModule_Count(void)
{
   static int calls = 0;
   return ++calls;
}
