/*
 * shared.cpp --
 *
 *    The unreached-code check's fixture: a shared library without an
 *    export list. The program calls Shared_Called; nothing calls
 *    Shared_Uncalled, which the library keeps all the same, nor the helper
 *    only it calls. The helpers are never inlined, so that every build
 *    type shows them.
 */
__attribute__((noinline)) static int
SharedHelper(int x)
{
   return x * 7;
}

int
Shared_Called(int x)
{
   return x + 1;
}

int
Shared_Uncalled(int x)
{
   return SharedHelper(x) - 1;
}
