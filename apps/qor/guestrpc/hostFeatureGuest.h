/*
 * hostFeatureGuest.h --
 *
 *    The guest channel's side of the guest-requested host feature
 *    (qor/state/displayCaps.h): command 62, registered while the feature
 *    exists, each request handed to the feature and answered with all ones.
 */
#pragma once

/*
 * Installs the feature's command operations (HostFeature_SetCmdOps):
 * GuestChan_Init does it, and so do the tests that create the feature
 * without starting the channel.
 */
void HostFeatureGuest_Install(void);
