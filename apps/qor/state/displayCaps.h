/*
 * displayCaps.h --
 *
 *    What the checkpoint version choice asks of the display: the
 *    guest-requested host feature, the capability masks and the display
 *    ROM function. Until the display code builds them every answer is
 *    false.
 */
#pragma once

/* The guest holds the host feature it may request. */
bool HostFeature_IsHeld(void);
/* The display's capabilities need checkpoint data version 12. */
bool DisplayCaps_NeedsVersion12(void);
/* The display ROM function's configuration handler is registered. */
bool DisplayRom_IsRegistered(void);
