/*
 * soapInit.cpp --
 *
 *    The library's start-up: keeps the host's poll functions, initialises
 *    GLib's type system and starts the transport. The library's shutdown
 *    is soap_transport_shutdown. Also the fatal not-implemented error.
 */
#include "soapclient/soapClientInt.h"

#include <cstdarg>
#include <cstdlib>

namespace {

SoapPollAddFn gPollAdd;
SoapPollRemoveFn gPollRemove;

} // namespace

gboolean
soap_client_init(SoapPollAddFn pollAdd, SoapPollRemoveFn pollRemove)
{
   gPollAdd = pollAdd;
   gPollRemove = pollRemove;
   G_GNUC_BEGIN_IGNORE_DEPRECATIONS
   g_type_init();
   G_GNUC_END_IGNORE_DEPRECATIONS
   return soap_transport_init(pollAdd, pollRemove, ~0u);
}

SoapPollAddFn
soap_client_poll_add(void)
{
   return gPollAdd;
}

SoapPollRemoveFn
soap_client_poll_remove(void)
{
   return gPollRemove;
}

void
soap_fatal_not_implemented(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = g_strdup_vprintf(format, args);
   va_end(args);
   g_log(G_LOG_DOMAIN, G_LOG_LEVEL_ERROR, "%s", text);
   g_free(text);
   abort();
}
