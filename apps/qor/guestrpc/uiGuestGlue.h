/*
 * uiGuestGlue.h --
 *
 *    The user-interface glue's calls into the guest side, one call each
 *    with no logic of their own: the guest-OS check of the display back
 *    end and the registration of its tools channel handler with the guest
 *    channel (host I/O services). Main thread.
 */
#pragma once

#include <cstdint>

enum { UI_GUESTOS_CHECK_VALUE = 204 };
/*
 * UI_GUESTOS_CHECK_VALUE for the two guest kinds the display back end
 * treats apart, the configured guest being "winxphome" or "winxppro"
 * (the guest group E), else 0.
 */
int32_t UiGlue_GuestOSCheck(void);

enum : int64_t { UI_TOOLS_CHANNEL_PERIOD_US = 60000000 };
/*
 * Registers the back end's handler of the tools channel with the host I/O
 * services, run every UI_TOOLS_CHANNEL_PERIOD_US; false when they refuse
 * it. UiGlue_UnregisterToolsHandler removes it.
 */
bool UiGlue_RegisterToolsHandler(void (*handler)(void *data), void *data);
void UiGlue_UnregisterToolsHandler(void);
