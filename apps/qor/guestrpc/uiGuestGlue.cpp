/*
 * uiGuestGlue.cpp --
 *
 *    The user-interface glue's calls into the guest side (contracts in
 *    uiGuestGlue.h).
 */
#include "qor/guestrpc/uiGuestGlue.h"

#include "qor/guestos/guestOS.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestChan.h"

int32_t
UiGlue_GuestOSCheck(void)
{
   int32_t id = GuestOS_GetConfigured();
   return id >= 0 && GuestOS_InGroupE((uint32_t)id) ? int32_t{UI_GUESTOS_CHECK_VALUE} : 0;
}

bool
UiGlue_RegisterToolsHandler(void (*handler)(void *data), void *data)
{
   return GuestChan_RegisterHandler(GUESTCHAN_TOOLS_CHANNEL, handler, data,
                                    UI_TOOLS_CHANNEL_PERIOD_US);
}

void
UiGlue_UnregisterToolsHandler(void)
{
   GuestChan_UnregisterHandler(GUESTCHAN_TOOLS_CHANNEL);
}
