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

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <vector>

#include "misc/hashTable.h"

namespace {

/*
 * A socket that libcurl asked to be watched. A connection socket that one
 * of our transfers opened stays registered with the poll loop when libcurl
 * stops watching it (idle: the connection waits in libcurl's cache), so
 * that the next transfer on that connection finds its callbacks in place
 * instead of the loop tearing down and building up the socket's event for
 * every request. An idle watch goes when libcurl closes the socket
 * (SoapCloseSocket), when it fires (data or a close from the peer while
 * nobody waits for it), when a new socket needs the loop's room, after
 * kIdleLingerUs unused (SoapIdleSweep: the loop's handles are not held
 * for long after a burst of transfers), or at shutdown.
 *
 * libcurl does not report every close to the close-socket function (a
 * socket whose connect is still pending when its transfer is removed is
 * closed directly), and a closed descriptor's number is soon taken by
 * another socket or event. A socket that libcurl last waited on for
 * reading only is connected, and libcurl reports its close; one that it
 * waited on for writing (a connect, or a request going out) may not be
 * (SoapWatchMayBeStale). So such a watch made idle is checked against the
 * socket it was made for (device and inode) as soon as the libcurl call
 * that asked for its removal returns (SoapVerifyIdle), and again when a
 * transfer takes it up; one whose descriptor is closed or belongs to
 * something else goes. A socket of ours that opens on the descriptor of a
 * watch shows that watch stale, too.
 */
struct SoapWatch {
   SoapWatch *next;
   SoapWatch *prev;
   curl_socket_t socket;
   CURL *easy;
   int bits;      /* CURL_POLL_IN / CURL_POLL_OUT */
   bool owned;    /* opened by the open-socket function */
   bool idle;     /* libcurl asked for its removal; still registered */
   bool unchecked;   /* made idle inside the libcurl call that runs now, to be checked */
   dev_t device;     /* the socket's identity, for an owned watch */
   ino_t inode;
   int64_t idleSinceUs;
};

struct SoapTransport {
   CURLM *multi;
   SoapWatch *watches;
   std::vector<SoapWatch *> byFd;   /* the watch of each descriptor, or NULL */
   bool shuttingDown;
   HashTable *transfers;     /* every live started transfer */
   unsigned liveCount;       /* entries of transfers */
   unsigned inMulti;         /* transfers in the multi handle */
   unsigned maximum;
   std::deque<SoapTransfer *> waiting;
   bool timerArmed;
   bool idleSweepArmed;
   std::vector<SoapWatch *> unchecked;   /* the watches with unchecked set */
   std::vector<pollfd> ready;   /* scratch of SoapDriveReady, kept for its capacity */
};

SoapTransport *gTransport;
SoapPollAddFn gAdd;
SoapPollRemoveFn gRemove;
bool gDebug;

void *const kTimerData = reinterpret_cast<void *>(1);
/* Idle connections kept for reuse across transfers (see soap_transport_init). */
constexpr long kConnectionCacheSize = 128;
/* How long the watch of a cached connection stays registered unused. */
constexpr int64_t kIdleLingerUs = 2000000;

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

/* The watch of socket s, or NULL. */
SoapWatch *
SoapWatchFind(curl_socket_t s)
{
   std::vector<SoapWatch *> &byFd = gTransport->byFd;
   return s >= 0 && (size_t)s < byFd.size() ? byFd[s] : NULL;
}

/* Enters a new watch in the list and the index. */
void
SoapWatchLink(SoapWatch *w)
{
   std::vector<SoapWatch *> &byFd = gTransport->byFd;
   if ((size_t)w->socket >= byFd.size()) {
      byFd.resize((size_t)w->socket + 1 + byFd.size() / 2, NULL);
   }
   byFd[w->socket] = w;
   w->prev = NULL;
   w->next = gTransport->watches;
   if (w->next != NULL) {
      w->next->prev = w;
   }
   gTransport->watches = w;
}

/* Drops the watch and its poll callbacks. */
void
SoapWatchDrop(SoapWatch *w)
{
   if (w->unchecked) {
      std::vector<SoapWatch *> &list = gTransport->unchecked;
      list.erase(std::find(list.begin(), list.end(), w));
   }
   SoapWatchUnregister(w);
   if (w->prev != NULL) {
      w->prev->next = w->next;
   } else {
      gTransport->watches = w->next;
   }
   if (w->next != NULL) {
      w->next->prev = w->prev;
   }
   gTransport->byFd[w->socket] = NULL;
   g_free(w);
}

/* Notes the identity of the watch's socket; false when the descriptor is no socket. */
bool
SoapWatchIdentify(SoapWatch *w)
{
   struct stat st;
   if (fstat(w->socket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return false;
   }
   w->device = st.st_dev;
   w->inode = st.st_ino;
   return true;
}

/*
 * Whether the watch's socket may have been closed without the close-socket
 * function: libcurl last waited on it for writing, so its connect may not
 * have completed (see SoapWatch).
 */
bool
SoapWatchMayBeStale(const SoapWatch *w)
{
   return (w->bits & CURL_POLL_OUT) != 0;
}

/* Whether the watch's descriptor is still the socket it was made for. */
bool
SoapWatchStillOpen(const SoapWatch *w)
{
   struct stat st;
   return fstat(w->socket, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == w->device &&
          st.st_ino == w->inode;
}

/*
 * After a call into libcurl: the watches that it made idle and whose
 * sockets it closed without the close-socket function go.
 */
void
SoapVerifyIdle(void)
{
   std::vector<SoapWatch *> &list = gTransport->unchecked;
   while (!list.empty()) {
      SoapWatch *w = list.back();
      list.pop_back();
      w->unchecked = false;
      if (w->idle && !SoapWatchStillOpen(w)) {
         SoapWatchDrop(w);
      }
   }
}

/* Adds the watch's poll callbacks; the bits that could not be registered. */
int
SoapWatchAdd(SoapWatch *w, int bits)
{
   int failed = 0;
   if ((bits & CURL_POLL_IN) != 0 &&
       SoapPollAdd(POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, SoapDrive, w,
                   POLL_DEVICE, (intptr_t)w->socket) != 0) {
      failed |= CURL_POLL_IN;
   }
   if ((bits & CURL_POLL_OUT) != 0 &&
       SoapPollAdd(POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET, SoapDrive, w,
                   POLL_DEVICE, (intptr_t)w->socket) != 0) {
      failed |= CURL_POLL_OUT;
   }
   return failed;
}

/* Drops every idle watch but keep; whether there was one. */
bool
SoapWatchDropIdle(const SoapWatch *keep)
{
   bool dropped = false;
   SoapWatch *next;
   for (SoapWatch *w = gTransport->watches; w != NULL; w = next) {
      next = w->next;
      if (w != keep && w->idle) {
         SoapWatchDrop(w);
         dropped = true;
      }
   }
   return dropped;
}

void
SoapWatchRegister(SoapWatch *w)
{
   int failed = SoapWatchAdd(w, w->bits);
   if (failed != 0 && SoapWatchDropIdle(w)) {
      /* The loop's room went to idle cached connections: a waiting socket comes first. */
      failed = SoapWatchAdd(w, failed);
   }
   if ((failed & CURL_POLL_IN) != 0) {
      g_critical("soapclient: cannot watch socket %d for reading", (int)w->socket);
   }
   if ((failed & CURL_POLL_OUT) != 0) {
      g_critical("soapclient: cannot watch socket %d for writing", (int)w->socket);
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

/* Drops the idle watches unused for kIdleLingerUs; again later while idle ones remain. */
void
SoapIdleSweep(void *)
{
   gTransport->idleSweepArmed = false;
   int64_t now = SoapNowUs();
   bool left = false;
   SoapWatch *next;
   for (SoapWatch *w = gTransport->watches; w != NULL; w = next) {
      next = w->next;
      if (w->idle && now - w->idleSinceUs >= kIdleLingerUs) {
         SoapWatchDrop(w);
      } else {
         left = left || w->idle;
      }
   }
   if (left && SoapPollAdd(0, SoapIdleSweep, NULL, POLL_REALTIME, kIdleLingerUs) == 0) {
      gTransport->idleSweepArmed = true;
   } else if (left) {
      SoapWatchDropIdle(NULL);
   }
}

/*
 * Makes w idle when it may stay registered (a socket of ours, and the sweep
 * armed to end it); false when it must go now.
 */
bool
SoapWatchKeepIdle(SoapWatch *w)
{
   if (!w->owned || w->bits == 0 || gTransport->shuttingDown) {
      return false;
   }
   if (!gTransport->idleSweepArmed) {
      if (SoapPollAdd(0, SoapIdleSweep, NULL, POLL_REALTIME, kIdleLingerUs) != 0) {
         return false;
      }
      gTransport->idleSweepArmed = true;
   }
   w->idle = true;
   w->idleSinceUs = SoapNowUs();
   w->easy = NULL;
   if (!w->unchecked && SoapWatchMayBeStale(w)) {
      w->unchecked = true;
      gTransport->unchecked.push_back(w);
   }
   return true;
}

int
SoapSocketFunction(CURL *easy, curl_socket_t s, int what, void *, void *)
{
   SoapWatch *w = SoapWatchFind(s);
   if (what == CURL_POLL_REMOVE) {
      if (w != NULL && !SoapWatchKeepIdle(w)) {
         SoapWatchDrop(w);
      }
      return 0;
   }
   if (what == CURL_POLL_NONE) {
      return 0;
   }
   int bits = what & (CURL_POLL_IN | CURL_POLL_OUT);
   if (w != NULL && w->idle && SoapWatchMayBeStale(w) && !SoapWatchStillOpen(w)) {
      /* Its socket was closed unreported; this is another one on the same descriptor. */
      SoapWatchDrop(w);
      w = NULL;
   }
   if (w != NULL) {
      w->idle = false;
      w->easy = easy;
      if (w->bits == bits) {
         return 0;   /* the poll callbacks name the watch, not the easy handle */
      }
      SoapWatchUnregister(w);
   } else {
      SoapTransfer *t = NULL;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char **)&t);
      w = g_new0(SoapWatch, 1);
      w->socket = s;
      w->owned = t != NULL && t->socket == s && SoapWatchIdentify(w);
      w->easy = easy;
      SoapWatchLink(w);
   }
   w->bits = bits;
   SoapWatchRegister(w);
   return 0;
}

/*
 * libcurl's close of a connection socket (a socket that the open-socket
 * function made): its watch, idle or not, goes before the descriptor does,
 * so that no poll callback outlives the socket it waits on.
 */
int
SoapCloseSocket(void *, curl_socket_t s)
{
   SoapWatch *w = gTransport != NULL ? SoapWatchFind(s) : NULL;
   if (w != NULL) {
      SoapWatchDrop(w);
   }
   return close(s);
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
 * After one watched socket was driven, drives every other watched socket
 * that is ready now, found with one poll() of the watch list. The poll
 * loop reports one ready handle per pass and waits on all of its handles
 * each time, so with many transfers answered at once this takes them in
 * one pass instead of one pass each; the loop's own watches stay as they
 * are and fire only for what is still pending. A socket that libcurl
 * dropped meanwhile is ignored by libcurl.
 */
void
SoapDriveReady(curl_socket_t driven)
{
   std::vector<pollfd> &fds = gTransport->ready;
   fds.clear();
   for (SoapWatch *w = gTransport->watches; w != NULL; w = w->next) {
      if (w->socket == driven || w->bits == 0 || w->idle) {
         continue;
      }
      short events = 0;
      if ((w->bits & CURL_POLL_IN) != 0) {
         events |= POLLIN;
      }
      if ((w->bits & CURL_POLL_OUT) != 0) {
         events |= POLLOUT;
      }
      fds.push_back(pollfd{w->socket, events, 0});
   }
   if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) {
      return;
   }
   for (const pollfd &p : fds) {
      if (p.revents == 0) {
         continue;
      }
      int bits = 0;
      if ((p.revents & (POLLIN | POLLHUP)) != 0) {
         bits |= CURL_CSELECT_IN;
      }
      if ((p.revents & POLLOUT) != 0) {
         bits |= CURL_CSELECT_OUT;
      }
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
         bits |= CURL_CSELECT_ERR;
      }
      int running = 0;
      curl_multi_socket_action(gTransport->multi, p.fd, bits, &running);
      SoapVerifyIdle();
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
   if (!all && data != kTimerData && static_cast<SoapWatch *>(data)->idle) {
      /* Activity on a cached connection that nobody waits for: stop watching it; libcurl
         finds out at its next use whether the connection is still good. */
      SoapWatchDrop(static_cast<SoapWatch *>(data));
      return;
   }
   curl_socket_t driven = all || data == kTimerData ? CURL_SOCKET_BAD
                                                    : static_cast<SoapWatch *>(data)->socket;
   for (;;) {
      if (all) {
         SoapCollect();
         G_GNUC_BEGIN_IGNORE_DEPRECATIONS
         rc = curl_multi_socket_all(gTransport->multi, &running);
         G_GNUC_END_IGNORE_DEPRECATIONS
      } else if (data == kTimerData) {
         rc = curl_multi_socket_action(gTransport->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      } else {
         rc = curl_multi_socket_action(gTransport->multi, driven, 0, &running);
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
   SoapVerifyIdle();
   if (driven != CURL_SOCKET_BAD) {
      SoapDriveReady(driven);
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
   if (tr->idleSweepArmed) {
      SoapPollRemove(0, SoapIdleSweep, NULL, POLL_REALTIME);
   }
   curl_multi_cleanup(tr->multi);
   while (tr->watches != NULL) {
      SoapWatchDrop(tr->watches);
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
   /* Every connection socket is closed through SoapCloseSocket, which drops its watch. */
   curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, SoapCloseSocket);
   curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, NULL);
   /*
    * The body is read in pieces of this size (libcurl's smallest): its
    * default of 64 KB, allocated and freed with every transfer, makes the
    * heap grow and shrink with each batch of requests of a few KB.
    */
   curl_easy_setopt(t->easy, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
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
   SoapVerifyIdle();
   return true;
}

void
SoapTransportRemoveHandle(SoapTransfer *t)
{
   if (gTransport == NULL || t == NULL || !t->inMulti) {
      return;
   }
   curl_multi_remove_handle(gTransport->multi, t->easy);
   SoapVerifyIdle();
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

void
SoapTransportSocketOpened(curl_socket_t s)
{
   if (gTransport == NULL || s == CURL_SOCKET_BAD) {
      return;
   }
   SoapWatch *w = SoapWatchFind(s);
   if (w != NULL) {
      /* A new socket cannot have a watch yet: that one outlived its socket's unreported close. */
      SoapWatchDrop(w);
   }
}

bool
SoapTransportSocketWatched(curl_socket_t s)
{
   SoapWatch *w = SoapWatchFind(s);
   return w != NULL && !w->idle;
}

bool
SoapTransportHasWatch(curl_socket_t s)
{
   return SoapWatchFind(s) != NULL;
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
