/*
 * soapCookies.cpp --
 *
 *    Cookie contexts: a libcurl share handle that keeps one session's
 *    cookies across its transfers, a cookie line to load with the next
 *    transfer, and (for a context without a share handle) a cookie file.
 *    Transfers created with SOAP_COOKIE_CONTEXT_SHARED use one context of
 *    the process, made on first use and freed at shutdown.
 */
#include "soapclient/soapClientInt.h"

#include <cstdlib>
#include <cstring>

struct SoapCookieContext {
   CURLSH *share;
   char *pending;     /* cookie line for the next transfer (owned) */
   char *file;        /* cookie file when there is no share handle (owned) */
   bool newSession;
};

namespace {

SoapCookieContext *gShared;

} // namespace

SoapCookieContext *
soap_cookie_context_new(void)
{
   SoapCookieContext *context = g_new0(SoapCookieContext, 1);
   context->share = curl_share_init();
   if (context->share != NULL &&
       curl_share_setopt(context->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
      curl_share_cleanup(context->share);
      context->share = NULL;
   }
   return context;
}

void
soap_cookie_context_set_cookie(SoapCookieContext *context, const char *text)
{
   g_return_if_fail(context != NULL);
   if (context == SOAP_COOKIE_CONTEXT_SHARED) {
      context = SoapCookiesShared();
   }
   g_free(context->pending);
   context->pending = NULL;
   if (text != NULL && strlen(text) > SOAP_MAX_COOKIE_LINE) {
      g_critical("soapclient: a cookie line of %zu bytes is refused", strlen(text));
      return;
   }
   context->pending = g_strdup(text);
}

void
soap_cookie_context_free(SoapCookieContext *context)
{
   if (context == NULL || context == SOAP_COOKIE_CONTEXT_SHARED) {
      return;
   }
   if (context->share != NULL) {
      curl_share_setopt(context->share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_cleanup(context->share);
   }
   g_free(context->pending);
   g_free(context->file);
   g_free(context);
}

SoapCookieContext *
SoapCookiesShared(void)
{
   if (gShared == NULL) {
      gShared = soap_cookie_context_new();
   }
   return gShared;
}

void
SoapCookiesFreeShared(void)
{
   soap_cookie_context_free(gShared);
   gShared = NULL;
}

void
SoapCookiesApply(SoapCookieContext *context, CURL *easy)
{
   if (context == NULL) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      return;
   }
   if (context->newSession) {
      curl_easy_setopt(easy, CURLOPT_COOKIESESSION, 1L);
      context->newSession = false;
   }
   if (context->share != NULL) {
      curl_easy_setopt(easy, CURLOPT_SHARE, context->share);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
   } else if (context->file != NULL) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, context->file);
      curl_easy_setopt(easy, CURLOPT_COOKIEJAR, context->file);
   } else {
      g_error("soapclient: a cookie context has neither a share handle nor a file");
   }
   if (context->pending != NULL) {
      curl_easy_setopt(easy, CURLOPT_COOKIELIST, context->pending);
      g_free(context->pending);
      context->pending = NULL;
   }
}

void
SoapCookiesDetach(SoapCookieContext *context, CURL *easy)
{
   if (context != NULL && context->share != NULL) {
      curl_easy_setopt(easy, CURLOPT_SHARE, (CURLSH *)NULL);
   }
}
