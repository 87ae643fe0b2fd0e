/*
 * configHwVersion.cpp --
 *
 *    The hardware version of a product-version text, by dotted-version
 *    thresholds (highest first).
 */
#include "config/configHwVersion.h"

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

int32_t
HwVersion_FromText(const char *configVersion)
{
   const char *text = configVersion != nullptr ? configVersion : "";
   if (Util_CompareDottedVersion(text, "8") >= 0) {
      return 7;
   }
   if (Util_CompareDottedVersion(text, "7") >= 0) {
      return 3;
   }
   return Util_CompareDottedVersion(text, "1") < 0 ? 1 : 2;
}
