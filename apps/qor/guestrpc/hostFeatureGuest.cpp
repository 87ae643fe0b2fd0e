/*
 * hostFeatureGuest.cpp --
 *
 *    The guest command of the host feature (see hostFeatureGuest.h).
 */
#include "qor/guestrpc/hostFeatureGuest.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/state/displayCaps.h"

#include <cstdint>

namespace {

// Connects a guest channel command to the host feature: installing the operations lets the feature
// register and unregister the command itself, and each request is passed on to the feature.
uint32_t
HostFeatureGuestCommand(void *feature)
{
   HostFeature_GuestRequest(feature);
   return GUESTCHAN_NO_ANSWER;
}

void
HostFeatureGuestAttach(void *feature)
{
   // The feature pointer registered here is what the handler gets back as its argument.
   GuestChan_RegisterCmd(HOSTFEATURE_GUEST_CMD, HOSTFEATURE_SETTING_CMD, HostFeatureGuestCommand,
                         feature, Main_GetPollLock(), 0);
}

void
HostFeatureGuestDetach(void)
{
   GuestChan_UnregisterCmd(HOSTFEATURE_GUEST_CMD);
}

const HostFeatureCmdOps kOps = {HostFeatureGuestAttach, HostFeatureGuestDetach};

}  // namespace

void
HostFeatureGuest_Install(void)
{
   // kOps has static storage, so the pointer stays valid after this returns.
   HostFeature_SetCmdOps(&kOps);
}
