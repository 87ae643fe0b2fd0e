/*
 * ruxGuestAgent.cpp --
 *
 *    Requests the guest agent carries out, and the forwarding to it.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_GuestRunProgram(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestRunProgram", false);
}

RuxError
RuxServer_GuestTextCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestTextCommand", false);
}

RuxError
RuxServer_GuestPlainCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestPlainCommand", false);
}

RuxError
RuxServer_GuestSessionCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestSessionCommand", false);
}

RuxError
RuxServer_GuestCredCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestCredCommand", false);
}

RuxError
RuxServer_GuestRawCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestRawCommand", false);
}

RuxError
RuxServer_GuestCredCommand998(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GuestCredCommand998", false);
}

RuxError
RuxServer_WaitForGuestAgent(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "WaitForGuestAgent", false);
}

RuxError
RuxServer_SendToGuestDefault(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SendToGuestDefault", false);
}
