/*
 * startupDevices.cpp --
 *
 *    Device presence by virtual hardware version (see startup.h).
 */
#include "qor/state/startup.h"

#include "config/config.h"
#include "vmcfg/vmcfgHwCheck.h"

namespace {
/* The platform the device table is asked about. */
const uint32_t kDevicePlatformQuery = 2;
}  // namespace

bool
Config_IsDevicePresent(const char *name)
{
   if (Config_IsDefault("%s", name)) {
      int32_t hw = Config_GetLong(1, "virtualHW.version");
      return VmCfgHwCheck_LookupDevice((uint32_t)hw, kDevicePlatformQuery, name);
   }
   return Config_GetBool(false, "%s", name);
}

bool
Config_IsHWVersion(int version)
{
   return Config_GetLong(1, "virtualHW.version") == version;
}

bool
Config_IsVersionAtLeast(void)
{
   return Config_CompareVersion("8") >= 0;
}
