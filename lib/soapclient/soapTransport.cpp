/*
 * soapTransport.cpp --
 *
 *    The process-wide transport: one libcurl multi handle whose sockets and
 *    timer are callbacks of the host's poll loop, the table of live
 *    transfers, the queue of transfers waiting for a free slot, delivery of
 *    finished transfers from a poll callback of their own (never from
 *    inside libcurl), and the liveness and stall checks.
 *
 *    Everything runs on the poll-loop thread; no locks. libcurl is entered
 *    only from poll callbacks and from the public operations, never from
 *    within one of its own callbacks.
 */
#include "soapclient/soapClientInt.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>

#include "misc/hashTable.h"

namespace {

/* A socket that libcurl asked to be watched. */
struct SoapWatch {
   SoapWatch *next;
   curl_socket_t socket;
   CURL *easy;
   int bits;   /* CURL_POLL_IN / CURL_POLL_OUT */
};

struct SoapTransport {
   CURLM *multi;
   SoapWatch *watches;
   bool shuttingDown;
   HashTable *transfers;     /* every live started transfer */
   unsigned liveCount;       /* entries of transfers */
   unsigned inMulti;         /* transfers in the multi handle */
   unsigned maximum;
   std::deque<SoapTransfer *> waiting;
   bool timerArmed;
};

SoapTransport *gTransport;
SoapPollAddFn gAdd;
SoapPollRemoveFn gRemove;
bool gDebug;

void *const kTimerData = reinterpret_cast<void *>(1);
/* Idle connections kept for reuse across transfers (see soap_transport_init). */
constexpr long kConnectionCacheSize = 128;

void SoapDrive(void *data);
void SoapFailWith(SoapTransfer *t, int kind);

/* Maps libcurl's result to the error kinds. */
SoapTransportError
SoapErrorKind(CURLcode code)
{
   switch (code) {
   case CURLE_OK:
   case CURLE_UNSUPPORTED_PROTOCOL:
   case CURLE_URL_MALFORMAT:
   case CURLE_COULDNT_RESOLVE_PROXY:
   case CURLE_COULDNT_RESOLVE_HOST:
   case CURLE_COULDNT_CONNECT:
   case CURLE_HTTP_RETURNED_ERROR:
   case CURLE_OPERATION_TIMEDOUT:
   case CURLE_SSL_CONNECT_ERROR:
   case CURLE_TOO_MANY_REDIRECTS:
      return (SoapTransportError)code;
   case CURLE_WRITE_ERROR:
   case CURLE_READ_ERROR:
   case CURLE_SEND_ERROR:
   case CURLE_RECV_ERROR:
      return SOAP_TRANSPORT_SEND_RECEIVE;
   case CURLE_SSL_ENGINE_NOTFOUND:
   case CURLE_SSL_ENGINE_SETFAILED:
   case CURLE_SSL_CERTPROBLEM:
   case CURLE_SSL_CIPHER:
   case CURLE_PEER_FAILED_VERIFICATION:
   case CURLE_SSL_ENGINE_INITFAILED:
   case CURLE_SSL_CACERT_BADFILE:
   case CURLE_SSL_SHUTDOWN_FAILED:
      return SOAP_TRANSPORT_CERTIFICATE;
   default:
      return SOAP_TRANSPORT_OTHER;
   }
}

/* ---- socket watches ---- */

void
SoapWatchUnregister(SoapWatch *w)
{
   if ((w->bits & CURL_POLL_IN) != 0) {
      SoapPollRemove(POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, SoapDrive, w,
                     POLL_DEVICE);
   }
   if ((w->bits & CURL_POLL_OUT) != 0) {
      SoapPollRemove(POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET, SoapDrive, w,
                     POLL_DEVICE);
   }
}

/* A transfer whose socket the poll loop cannot watch would never end: it fails instead. */
void
SoapWatchFailed(void *data)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   t->watchFailArmed = false;
   SoapFailWith(t, SOAP_TRANSPORT_OTHER);
}

void
SoapWatchRegister(SoapWatch *w)
{
   int failed = 0;
   int bits = w->bits;
   if ((bits & CURL_POLL_IN) != 0 &&
       SoapPollAdd(POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, SoapDrive, w,
                   POLL_DEVICE, (intptr_t)w->socket) != 0) {
      g_critical("soapclient: cannot watch socket %d for reading", (int)w->socket);
      failed |= CURL_POLL_IN;
   }
   if ((bits & CURL_POLL_OUT) != 0 &&
       SoapPollAdd(POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET, SoapDrive, w,
                   POLL_DEVICE, (intptr_t)w->socket) != 0) {
      g_critical("soapclient: cannot watch socket %d for writing", (int)w->socket);
      failed |= CURL_POLL_OUT;
   }
   if (failed == 0) {
      return;
   }
   w->bits &= ~failed; /* what is registered, for the removal */
   SoapTransfer *t = NULL;
   curl_easy_getinfo(w->easy, CURLINFO_PRIVATE, (char **)&t);
   if (t != NULL && !t->watchFailArmed && t->state != SOAP_STATE_FINISHED) {
      /* Not from inside libcurl: a poll callback of its own ends the transfer. */
      if (SoapPollAdd(0, SoapWatchFailed, t, POLL_REALTIME, 0) != 0) {
         g_error("soapclient: cannot register a transfer's failure");
      }
      t->watchFailArmed = true;
   }
}

int
SoapSocketFunction(CURL *easy, curl_socket_t s, int what, void *, void *)
{
   SoapWatch **p = &gTransport->watches;
   while (*p != NULL && (*p)->socket != s) {
      p = &(*p)->next;
   }
   SoapWatch *w = *p;
   if (what == CURL_POLL_REMOVE) {
      if (w != NULL) {
         SoapWatchUnregister(w);
         *p = w->next;
         g_free(w);
      }
      return 0;
   }
   if (what == CURL_POLL_NONE) {
      return 0;
   }
   int bits = what & (CURL_POLL_IN | CURL_POLL_OUT);
   if (w != NULL) {
      if (w->easy == easy && w->bits == bits) {
         return 0;
      }
      SoapWatchUnregister(w);
   } else {
      w = g_new0(SoapWatch, 1);
      w->socket = s;
      w->next = gTransport->watches;
      gTransport->watches = w;
   }
   w->easy = easy;
   w->bits = bits;
   SoapWatchRegister(w);
   return 0;
}

int
SoapTimerFunction(CURLM *, long timeoutMs, void *)
{
   if (gTransport->timerArmed) {
      SoapPollRemove(0, SoapDrive, kTimerData, POLL_REALTIME);
      gTransport->timerArmed = false;
   }
   if (timeoutMs >= 0) {
      if (SoapPollAdd(0, SoapDrive, kTimerData, POLL_REALTIME, (intptr_t)timeoutMs * 1000) != 0) {
         g_critical("soapclient: cannot register the transfer timer");
         return -1;
      }
      gTransport->timerArmed = true;
   }
   return 0;
}

/* ---- driving ---- */

void
SoapCollect(void)
{
   CURLMsg *msg;
   int left;
   while ((msg = curl_multi_info_read(gTransport->multi, &left)) != NULL) {
      if (msg->msg != CURLMSG_DONE) {
         continue;
      }
      CURL *easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      SoapTransfer *t = NULL;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char **)&t);
      SoapTransportRemoveHandle(t);
      SoapCookiesDetach(t->cookies, easy);
      t->curlResult = result;
      SoapTransferLeaveGroup(t);
      if (t->done != NULL) {
         SoapTransportScheduleDelivery(t);
      }
   }
}

void
SoapStartWaiting(void)
{
   while (!gTransport->waiting.empty() && gTransport->inMulti < gTransport->maximum) {
      SoapTransfer *t = gTransport->waiting.front();
      gTransport->waiting.pop_front();
      if (!SoapTransferSetup(t)) {
         /* Its starter was told it is queued: report the failure through delivery. */
         t->errorOverride = 0;
         t->curlResult = CURLE_FAILED_INIT;
         SoapTransportScheduleDelivery(t);
      }
   }
}

/*
 * Runs libcurl: data is the timer's mark, a socket watch, or NULL for
 * everything (collecting finished transfers first).
 */
void
SoapDrive(void *data)
{
   if (gTransport == NULL) {
      return;
   }
   int running = 0;
   CURLMcode rc;
   if (data == kTimerData) {
      gTransport->timerArmed = false;
   }
   bool all = data == NULL;
   for (;;) {
      if (all) {
         SoapCollect();
         G_GNUC_BEGIN_IGNORE_DEPRECATIONS
         rc = curl_multi_socket_all(gTransport->multi, &running);
         G_GNUC_END_IGNORE_DEPRECATIONS
      } else if (data == kTimerData) {
         rc = curl_multi_socket_action(gTransport->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      } else {
         curl_socket_t s = static_cast<SoapWatch *>(data)->socket;
         rc = curl_multi_socket_action(gTransport->multi, s, 0, &running);
      }
      if (rc == CURLM_CALL_MULTI_PERFORM) {
         continue;
      }
      if (rc == CURLM_BAD_SOCKET && !all) {
         all = true;
         continue;
      }
      break;
   }
   SoapCollect();
   SoapStartWaiting();
}

/* ---- delivery and checks ---- */

void
SoapDeliver(void *data)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   t->deliveryArmed = false;
   SoapTransferResult *result = g_new0(SoapTransferResult, 1);
   SoapTransferFinish(t);
   if (t->easy != NULL) {
      long status = 0;
      char *url = NULL;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
      result->httpStatus = status;
      result->effectiveUrl = g_strdup(url);
   }
   if (t->errorOverride != 0) {
      result->error = (SoapTransportError)t->errorOverride;
      if (t->errorOverride == SOAP_TRANSPORT_CONNECTION_LOST) {
         result->httpStatus = 503;
      }
   } else {
      result->error = SoapErrorKind(t->curlResult);
   }
   result->bodyLength = t->received.size;
   result->body = static_cast<char *>(g_malloc(t->received.size + 1));
   if (t->received.size != 0) {
      memcpy(result->body, t->received.storage, t->received.size);
   }
   result->body[t->received.size] = '\0';
   if (gDebug) {
      g_message("soapclient: %p %s done: kind %d, status %ld", t, t->url, result->error,
                result->httpStatus);
      g_message("soapclient: %p %u bytes in %lld us", t, t->received.size,
                (long long)(SoapNowUs() - t->startUs));
      g_message("soapclient: %p effective URL %s", t,
                result->effectiveUrl != NULL ? result->effectiveUrl : "(none)");
   }
   t->done(t, result, t->userData);
}

/* Ends a transfer with the transport's own error kind. */
void
SoapFailWith(SoapTransfer *t, int kind)
{
   soap_transfer_abort(t);
   t->errorOverride = kind;
   SoapTransportScheduleDelivery(t);
}

void
SoapLivenessFired(void *data)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   t->livenessArmed = false;
   if (t->state == SOAP_STATE_FINISHED) {
      return;
   }
   if (t->socket == CURL_SOCKET_BAD || !SoapTransportSocketWatched(t->socket)) {
      g_message("soapclient: %p liveness check: socket %d is not watched", t, (int)t->socket);
      return;
   }
   struct sockaddr_storage peer;
   socklen_t length = sizeof peer;
   if (getpeername(t->socket, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
      return;
   }
   g_message("soapclient: %p %s: connection lost (%s)", t, t->url, g_strerror(errno));
   SoapFailWith(t, SOAP_TRANSPORT_CONNECTION_LOST);
}

int
SoapForEachFree(const void *key, void *, void *)
{
   soap_transfer_free(static_cast<SoapTransfer *>(const_cast<void *>(key)));
   return 0;
}

} // namespace

/* ---- the transport's operations ---- */

void
SoapStallCheck(void *data)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   if (t->state < SOAP_STATE_SENDING || t->state > SOAP_STATE_RECEIVING || t->pauseBits != 0) {
      return;
   }
   unsigned limit = t->stallSec[t->state - SOAP_STATE_SENDING];
   if (limit == 0) {
      return;
   }
   int64_t idle = SoapNowUs() - t->lastActivityUs;
   if (idle < (int64_t)limit * 1000000) {
      return;
   }
   g_message("soapclient: %p %s stalled in state %d for %lld s: %u bytes received, "
             "rates %lld/%lld B/s",
             t, t->url, t->state, (long long)(idle / 1000000), t->received.size,
             (long long)t->upload.rate, (long long)t->download.rate);
   SoapFailWith(t, SOAP_TRANSPORT_STALLED);
}


bool
SoapDebugEnabled(void)
{
   return gDebug;
}

int
SoapPollAdd(int flags, PollerFunction f, void *data, int type, intptr_t info)
{
   return gAdd(PollClassSet_Singleton(POLL_CS_MAIN), flags, f, data, type, info, NULL);
}

bool
SoapPollRemove(int flags, PollerFunction f, void *data, int type)
{
   return gRemove(PollClassSet_Singleton(POLL_CS_MAIN), flags, f, data, type);
}

gboolean
soap_transport_init(SoapPollAddFn pollAdd, SoapPollRemoveFn pollRemove, unsigned maximum)
{
   gAdd = pollAdd;
   gRemove = pollRemove;
   if (gTransport != NULL) {
      g_error("soapclient: the transport is already started");
   }
   /* All of the library's back ends: TLS needs its own initialisation here. */
   if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return FALSE;
   }
   const char *debug = getenv(SOAP_DEBUG_ENV);
   gDebug = debug != NULL && strcmp(debug, "0") != 0;
   SoapTransport *tr = new SoapTransport();
   tr->multi = curl_multi_init();
   if (tr->multi == NULL) {
      delete tr;
      curl_global_cleanup();
      return FALSE;
   }
   curl_multi_setopt(tr->multi, CURLMOPT_SOCKETFUNCTION, SoapSocketFunction);
   curl_multi_setopt(tr->multi, CURLMOPT_SOCKETDATA, NULL);
   curl_multi_setopt(tr->multi, CURLMOPT_TIMERFUNCTION, SoapTimerFunction);
   curl_multi_setopt(tr->multi, CURLMOPT_TIMERDATA, NULL);
   /*
    * libcurl's own cache limit is four connections per easy handle in the
    * multi handle; a transfer leaves the multi handle as soon as it is
    * done, so that limit shrinks with every completion and closes the
    * connections that the next requests could have used. A fixed size
    * keeps them for the transfers that follow.
    */
   curl_multi_setopt(tr->multi, CURLMOPT_MAXCONNECTS, kConnectionCacheSize);
   tr->transfers = HashTable_Alloc(16, HASH_POINTER_KEY, NULL);
   tr->maximum = maximum;
   gTransport = tr;
   return TRUE;
}

void
soap_transport_shutdown(void)
{
   SoapTransport *tr = gTransport;
   if (tr == NULL) {
      return;
   }
   tr->shuttingDown = true;
   HashTable_ForEach(tr->transfers, SoapForEachFree, NULL);
   HashTable_Free(tr->transfers);
   tr->waiting.clear();
   SoapCookiesFreeShared();
   if (tr->timerArmed) {
      SoapPollRemove(0, SoapDrive, kTimerData, POLL_REALTIME);
   }
   curl_multi_cleanup(tr->multi);
   while (tr->watches != NULL) {
      SoapWatch *w = tr->watches;
      tr->watches = w->next;
      SoapWatchUnregister(w);
      g_free(w);
   }
   curl_global_cleanup();
   delete tr;
   gTransport = NULL;
}

bool
SoapTransportShuttingDown(void)
{
   return gTransport == NULL || gTransport->shuttingDown;
}

bool
SoapTransportRegister(SoapTransfer *t)
{
   if (gTransport == NULL) {
      g_critical("soapclient: a transfer was started before the transport");
      return false;
   }
   HashTable_Add(gTransport->transfers, t, NULL);
   gTransport->liveCount++;
   if (gTransport->inMulti < gTransport->maximum) {
      if (!SoapTransferSetup(t)) {
         SoapTransportUnregister(t);
         return false;
      }
      return true;
   }
   gTransport->waiting.push_back(t);
   return true;
}

void
SoapTransportUnregister(SoapTransfer *t)
{
   if (gTransport != NULL && HashTable_Remove(gTransport->transfers, t)) {
      gTransport->liveCount--;
   }
}

bool
SoapTransportUnqueue(SoapTransfer *t)
{
   if (gTransport == NULL) {
      return false;
   }
   for (auto it = gTransport->waiting.begin(); it != gTransport->waiting.end(); ++it) {
      if (*it == t) {
         gTransport->waiting.erase(it);
         return true;
      }
   }
   return false;
}

bool
SoapTransportAddHandle(SoapTransfer *t)
{
   if (curl_multi_add_handle(gTransport->multi, t->easy) != CURLM_OK) {
      return false;
   }
   t->inMulti = true;
   gTransport->inMulti++;
   if (gDebug) {
      g_message("soapclient: %p %s %s", t, t->method == SOAP_METHOD_POST ? "POST" : "GET", t->url);
      g_message("soapclient: %p %u active, %zu waiting", t, gTransport->inMulti,
                gTransport->waiting.size());
   }
   int running;
   curl_multi_socket_action(gTransport->multi, CURL_SOCKET_TIMEOUT, 0, &running);
   return true;
}

void
SoapTransportRemoveHandle(SoapTransfer *t)
{
   if (gTransport == NULL || t == NULL || !t->inMulti) {
      return;
   }
   curl_multi_remove_handle(gTransport->multi, t->easy);
   t->inMulti = false;
   gTransport->inMulti--;
}

void
SoapTransportKick(void)
{
   if (gTransport != NULL && !gTransport->shuttingDown) {
      SoapStartWaiting();
   }
}

bool
SoapTransportSocketWatched(curl_socket_t s)
{
   for (SoapWatch *w = gTransport->watches; w != NULL; w = w->next) {
      if (w->socket == s) {
         return true;
      }
   }
   return false;
}

void
SoapTransportScheduleDelivery(SoapTransfer *t)
{
   if (t->deliveryArmed || t->done == NULL) {
      return;
   }
   if (SoapPollAdd(0, SoapDeliver, t, POLL_REALTIME, 0) != 0) {
      g_error("soapclient: cannot register a transfer's delivery");
   }
   t->deliveryArmed = true;
}

void
SoapTransportArmChecks(SoapTransfer *t)
{
   if (t->livenessSec != 0) {
      if (SoapPollAdd(0, SoapLivenessFired, t, POLL_REALTIME,
                      (intptr_t)t->livenessSec * 1000000) != 0) {
         g_error("soapclient: cannot register the liveness check");
      }
      t->livenessArmed = true;
   }
   if (t->stallSec[0] != 0 || t->stallSec[1] != 0 || t->stallSec[2] != 0) {
      if (SoapPollAdd(POLL_FLAG_PERIODIC, SoapStallCheck, t, POLL_REALTIME, 2000000) != 0) {
         g_error("soapclient: cannot register the stall check");
      }
      t->stallArmed = true;
   }
}

void
SoapTransferFinish(SoapTransfer *t)
{
   t->state = SOAP_STATE_FINISHED;
   if (t->deliveryArmed) {
      SoapPollRemove(0, SoapDeliver, t, POLL_REALTIME);
      t->deliveryArmed = false;
   }
   if (t->livenessArmed) {
      SoapPollRemove(0, SoapLivenessFired, t, POLL_REALTIME);
      t->livenessArmed = false;
   }
   if (t->stallArmed) {
      SoapPollRemove(POLL_FLAG_PERIODIC, SoapStallCheck, t, POLL_REALTIME);
      t->stallArmed = false;
   }
   if (t->watchFailArmed) {
      SoapPollRemove(0, SoapWatchFailed, t, POLL_REALTIME);
      t->watchFailArmed = false;
   }
   if (t->resumeArmed) {
      SoapPollRemove(0, SoapBandwidthResume, t, POLL_REALTIME);
      t->resumeArmed = false;
   }
}
