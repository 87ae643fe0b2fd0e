/*
 * tool.cpp --
 *
 *    The unreached-code check's fixture: a program that calls one function
 *    of its own and one of the shared library. Nothing calls Tool_Unused,
 *    nor the helper only it calls. No function here is inlined, so that
 *    every build type shows them.
 */
int Shared_Called(int x);

__attribute__((noinline)) static int
ToolHelper(int x)
{
   return x * 3;
}

__attribute__((noinline)) int
Tool_Used(int x)
{
   return x + 2;
}

__attribute__((noinline)) int
Tool_Unused(int x)
{
   return ToolHelper(x) + 5;
}

int
main(int argc, char **)
{
   return Tool_Used(argc) + Shared_Called(argc) > 0 ? 0 : 1;
}
