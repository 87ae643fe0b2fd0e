/*
 * pqPackageStandIn.cpp --
 *
 *    A stand-in packaging library for the host services' tests: exports
 *    PqPackage_Create (unless built without it) and answers the status
 *    in the environment variable "PQ_PACKAGE_STATUS" (0 when unset), with
 *    an error text that names the operation path it was given.
 */
#include <cstdlib>
#include <cstring>
#include <string>

struct VmdbCtx;

#ifndef PQ_PACKAGE_NO_EXPORT
extern "C" __attribute__((visibility("default"))) int
PqPackage_Create(VmdbCtx *ctx, const char *opPath, char **errorText)
{
   const char *status = getenv("PQ_PACKAGE_STATUS");
   int result = status != nullptr ? atoi(status) : 0;
   if (result < 0) {
      std::string text = std::string("packaging failed at ") + opPath +
                         (ctx != nullptr ? " with a context" : " without a context");
      *errorText = strdup(text.c_str());
   }
   return result;
}
#else
extern "C" __attribute__((visibility("default"))) int
PqPackage_Other(void)
{
   return 0;
}
#endif
