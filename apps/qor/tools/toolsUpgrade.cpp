/*
 * toolsUpgrade.cpp --
 *
 *    Which installed tools the service may upgrade automatically: the parts
 *    of a tools version number and the versions and guest OS groups whose
 *    tools the upgrade supports.
 */
#include "qor/tools/toolsVersion.h"

#include "qor/guestos/guestOSGroups.h"
#include "qor/guestos/guestOS.h"

void
Tools_VersionParts(int32_t version, int32_t *major, int32_t *minor, int32_t *patch)
{
   *major = version / 1024;
   *minor = (version / 32) % 32;
   *patch = version % 32;
}

bool
Tools_IsUpgradeSupportedFor(int32_t version, int32_t guestOS)
{
   if ((version >= 6528 && version <= 6559) || version >= 7232) {
      return false;
   }
   uint32_t id = (uint32_t)guestOS;
   return GuestOS_InGroupN(id) || GuestOS_InGroupQ(id);
}

bool
Tools_IsUpgradeSupported(void)
{
   return Tools_IsUpgradeSupportedFor(Tools_GetVersion(), GuestOS_GetConfigured());
}
