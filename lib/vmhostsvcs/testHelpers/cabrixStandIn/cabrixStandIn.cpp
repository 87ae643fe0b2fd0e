/*
 * cabrixStandIn.cpp --
 *
 *    A stand-in bundle generator for the host services' tests: exports
 *    Cabrix_Generate (unless built without it) and answers by the
 *    environment: "PQ_CABRIX_FAIL" set makes it fail with its error
 *    text; otherwise it succeeds. The out-argument always receives a new
 *    string, as the real generator's does.
 */
#include <cstdlib>
#include <cstring>

struct VmdbCtx;

#ifndef PQ_CABRIX_NO_EXPORT
extern "C" __attribute__((visibility("default"))) int
Cabrix_Generate(VmdbCtx *, const char *, const char *, char **message)
{
   if (getenv("PQ_CABRIX_FAIL") != nullptr) {
      *message = strdup("The customization bundle could not be written.");
      return -1;
   }
   *message = strdup("@&!*@*@(msg.cabrix.generateFailed)Failed to generate customization bundle.");
   return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int
Cabrix_Other(void)
{
   return 0;
}
#endif
