/*
 * cabrixStandIn.cpp --
 *
 *    A stand-in bundle generator for the host services' tests: a library
 *    of the generator's name that lacks Cabrix_Generate, the one failure
 *    the real generator cannot show.
 */
extern "C" __attribute__((visibility("default"))) int
Cabrix_Other(void)
{
   return 0;
}
