/*
 * vmcfgVersion.cpp --
 *
 *    The hardware version of a product-version text, by dotted-version
 *    thresholds (highest first).
 */
#include "vmcfg/vmcfgVersion.h"

#include "user/utilKiosk.h"

int32_t
VmCfgHwCheck_HwVersionForConfigVersion(const char *configVersion)
{
   static const struct {
      const char *firstProduct;
      int32_t hwVersion;
   } thresholds[] = {
      {"8", 7},
      {"7", 3},
      {"5", 2},
   };
   for (const auto &t : thresholds) {
      if (Util_CompareDottedVersion(configVersion, t.firstProduct) >= 0) {
         return t.hwVersion;
      }
   }
   return 1;
}
