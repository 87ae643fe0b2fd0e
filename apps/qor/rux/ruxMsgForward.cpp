/*
 * ruxMsgForward.cpp --
 *
 *    Message requests of the automation server: answers and subscriptions.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_AnswerMessage(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "AnswerMessage", false);
}

RuxError
RuxServer_SubscribeMessages(RuxServerRequest *request, const uint8_t *message, RuxServerConnection *conn)
{
   (void)message;
   (void)conn;
   return RuxServerNotBuilt(request, "SubscribeMessages", false);
}

RuxError
RuxServer_CancelMessage(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "CancelMessage", false);
}
