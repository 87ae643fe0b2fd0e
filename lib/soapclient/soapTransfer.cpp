/*
 * soapTransfer.cpp --
 *
 *    One HTTP transfer: its record, its set-up on a libcurl easy handle and
 *    the callbacks libcurl calls while it runs (socket options, socket
 *    opening, body reading and writing, received headers, rewinding).
 *
 *    States (the field state, a SoapTransferState):
 *
 *       soap_transfer_new --> SOAP_STATE_NEW
 *       SOAP_STATE_NEW --soap_transfer_start: SoapTransportRegister, or later
 *          SoapStartWaiting when the transport is full: SoapTransferSetup-->
 *          SOAP_STATE_SENDING
 *       SOAP_STATE_SENDING --SoapTransferRead: no body, or the body all out-->
 *          SOAP_STATE_SENT
 *       SOAP_STATE_SENT, SOAP_STATE_RECEIVING --SoapTransferRead: body bytes
 *          again (libcurl resends after a rewind)--> SOAP_STATE_SENDING
 *       SOAP_STATE_SENDING, SOAP_STATE_SENT --SoapTransferHeader,
 *          SoapTransferWrite--> SOAP_STATE_RECEIVING
 *       any --SoapTransferFinish (delivery, abort, failed set-up)-->
 *          SOAP_STATE_FINISHED
 *
 *    Entering SOAP_STATE_FINISHED removes the transfer's delivery,
 *    liveness, stall and resume poll callbacks. A transfer lives until its
 *    completion function (or its starter, after a failed start) frees it.
 *
 *    Bounds (settings of soapClientInt.h, taken when a transfer is made):
 *    no more of an answer's body is held than its maximum, a header line
 *    and the number of kept header lines are capped, the whole transfer
 *    has a deadline and every state a stall time-out. Past any of them
 *    the transfer fails as a transport failure.
 *
 *    TLS: with a CA file the server is verified against it; with a
 *    certificate hook the hook's verification decides (peer verification
 *    stays on so that the callback it installs is obeyed, and no CA store
 *    is loaded for a verification that does not use one); with neither the
 *    server and its host name are verified against the host's trust store.
 *
 *    Redirects: a transfer that began on https is followed only to https,
 *    and a POST only to the scheme, host and port it was addressed to (its
 *    body, a login's password say, goes nowhere else). A Location outside
 *    those ends the transfer as a transport failure when its header
 *    arrives, before anything is sent there.
 */
#include "soapclient/soapClientInt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platTrust.h"

namespace {

/* ---- memory body source ---- */

/* With own set the caller's bytes are used in place (they outlive the source); else copied. */
struct MemorySource {
   SoapBodySource base;
   char *data;
   size_t length;
   bool own;
   size_t cursor;
   size_t remaining;
};

size_t
MemoryRead(SoapBodySource *source, char *buffer, size_t size)
{
   MemorySource *m = reinterpret_cast<MemorySource *>(source);
   if (m->remaining == 0) {
      m->cursor = 0;
      m->remaining = m->length;
      return 0;
   }
   size_t n = MIN(size, m->remaining);
   memcpy(buffer, m->data + m->cursor, n);
   m->cursor += n;
   m->remaining -= n;
   return n;
}

bool
MemoryRewind(SoapBodySource *source)
{
   MemorySource *m = reinterpret_cast<MemorySource *>(source);
   m->cursor = 0;
   m->remaining = m->length;
   return true;
}

size_t
MemorySize(SoapBodySource *source)
{
   return reinterpret_cast<MemorySource *>(source)->length;
}

void
MemoryFree(SoapBodySource *source)
{
   MemorySource *m = reinterpret_cast<MemorySource *>(source);
   if (!m->own) {
      g_free(m->data);
   }
   g_free(m);
}

const SoapBodySourceOps gMemoryOps = {MemoryRead, MemoryRewind, MemorySize, MemoryFree};

/* ---- header parsing ---- */

const char kContentLength[] = "Content-Length: ";
const char kContentRange[] = "Content-Range: ";
const char kLocation[] = "Location:";
const char *const kDropped[] = {"Content-Type: ", "Cache-Control: ", "Last-Modified: ",
                                "Date: "};

bool
HasPrefix(const char *line, size_t length, const char *name)
{
   /* Most lines differ from the name at their first character: that is looked at first. */
   size_t n = strlen(name);
   return length >= n && (n == 0 || (g_ascii_tolower(line[0]) == g_ascii_tolower(name[0]) &&
                                     g_ascii_strncasecmp(line, name, n) == 0));
}

/* Parses a decimal number at *p up to stop; false unless at least one digit and no overflow. */
bool
ParseNumber(const char **p, const char *end, int64_t *out)
{
   const char *s = *p;
   int64_t value = 0;
   while (s < end && g_ascii_isdigit(*s)) {
      int digit = *s - '0';
      if (value > (G_MAXINT64 - digit) / 10) {
         return false;
      }
      value = value * 10 + digit;
      s++;
   }
   if (s == *p) {
      return false;
   }
   *p = s;
   *out = value;
   return true;
}

/* The value of a recognised header, without its CRLF; false when missing or unterminated. */
bool
HeaderValue(const char *line, size_t length, size_t nameLength, const char **start,
            const char **end)
{
   if (length < nameLength + 2 || line[length - 2] != '\r' || line[length - 1] != '\n') {
      return false;
   }
   *start = line + nameLength;
   *end = line + length - 2;
   return *start < *end;
}

/*
 * "scheme://host:port" of url, or of location resolved against url when
 * location is given; "" when it is no URL libcurl could follow.
 */
std::string
SoapOrigin(const char *url, const char *location)
{
   std::string origin;
   CURLU *u = curl_url();
   if (u == NULL) {
      return origin;
   }
   char *scheme = NULL;
   char *host = NULL;
   char *port = NULL;
   if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
       (location == NULL || curl_url_set(u, CURLUPART_URL, location, 0) == CURLUE_OK) &&
       curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
      for (char &c : origin) {
         c = g_ascii_tolower(c);
      }
   }
   curl_free(scheme);
   curl_free(host);
   curl_free(port);
   curl_url_cleanup(u);
   return origin;
}

/* Whether the redirect a Location header line of a 3xx answer asks for may be followed. */
bool
SoapRedirectAllowed(SoapTransfer *t, const char *data, size_t length)
{
   const char *start;
   const char *end;
   if (!HeaderValue(data, length, strlen(kLocation), &start, &end)) {
      return true; /* libcurl follows no empty Location */
   }
   while (start < end && g_ascii_isspace(*start)) {
      start++;
   }
   while (end > start && g_ascii_isspace(end[-1])) {
      end--;
   }
   std::string location(start, end);
   char *current = NULL;
   curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
   std::string target = SoapOrigin(current != NULL ? current : t->url, location.c_str());
   std::string origin = SoapOrigin(t->url, NULL);
   bool fromHttps = origin.rfind("https://", 0) == 0;
   bool ok = !target.empty() && (target.rfind("https://", 0) == 0 ||
                                 (!fromHttps && target.rfind("http://", 0) == 0));
   if (ok && t->method == SOAP_METHOD_POST) {
      ok = target == origin;
   }
   if (!ok) {
      g_message("soapclient: %p %s: the redirect to \"%s\" is refused", t, t->url,
                location.c_str());
   }
   return ok;
}

/* ---- socket callbacks ---- */

int
SoapSockopt(void *data, curl_socket_t fd, curlsocktype)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   int size = 32800;
   if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      g_message("soapclient: cannot set the send buffer size: %s", g_strerror(errno));
      return CURL_SOCKOPT_ERROR;
   }
   if ((t->flags & SOAP_TRANSFER_TCP_NODELAY) != 0) {
      int on = 1;
      if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
         g_message("soapclient: cannot set TCP_NODELAY: %s", g_strerror(errno));
         return CURL_SOCKOPT_ERROR;
      }
   }
   return CURL_SOCKOPT_OK;
}

curl_socket_t
SoapOpenSocket(void *data, curlsocktype, curl_sockaddr *address)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   curl_socket_t s = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
   t->socket = s;
   SoapTransportSocketOpened(s);
   return s;
}

CURLcode
SoapSslContext(CURL *, void *sslCtx, void *data)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   t->certHook(t, sslCtx, t->userData);
   return CURLE_OK;
}

/* ---- debug output ---- */

const char *const kDebugLabels[] = {"text", "header in", "header out", "data in",
                                    "data out", "ssl in", "ssl out", "end"};

/* Replaces the values of cookie and authorization header lines by a mask. */
void
MaskSecrets(GString *text)
{
   static const char *const names[] = {"Cookie:", "Set-Cookie:", "Authorization:",
                                       "Proxy-Authorization:"};
   gchar **lines = g_strsplit(text->str, "\n", -1);
   g_string_truncate(text, 0);
   for (gchar **l = lines; *l != NULL; l++) {
      const char *masked = NULL;
      for (const char *name : names) {
         if (g_ascii_strncasecmp(*l, name, strlen(name)) == 0) {
            masked = name;
         }
      }
      if (l != lines) {
         g_string_append_c(text, '\n');
      }
      if (masked != NULL) {
         g_string_append_printf(text, "%s ********", masked);
      } else {
         g_string_append(text, *l);
      }
   }
   g_strfreev(lines);
}

int
SoapDebug(CURL *, curl_infotype kind, char *data, size_t size, void *transfer)
{
   GString *text = g_string_new(NULL);
   if (kind <= CURLINFO_HEADER_OUT) {
      g_string_append_len(text, data, (gssize)size);
      MaskSecrets(text);
   } else {
      g_string_printf(text, "[%zu bytes]", size);
   }
   const char *label = (unsigned)kind < G_N_ELEMENTS(kDebugLabels) ? kDebugLabels[kind] : "other";
   g_message("soapclient: %p %s: %s", transfer, label, text->str);
   g_string_free(text, TRUE);
   return 0;
}

} // namespace

SoapBodySource *
SoapBody_NewMemory(const char *data, size_t length, bool own)
{
   MemorySource *m = g_new0(MemorySource, 1);
   m->base.ops = &gMemoryOps;
   m->own = own;
   m->data = own ? const_cast<char *>(data) : static_cast<char *>(g_memdup2(data, length));
   m->length = length;
   m->remaining = length;
   return &m->base;
}

/* ---- libcurl's data callbacks ---- */

size_t
SoapTransferHeader(char *data, size_t size, size_t count, void *transfer)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(transfer);
   size_t length = size * count;
   const char *start;
   const char *end;
   /* An answer is arriving: the request is out, and the stall check watches the receiving. */
   t->lastActivityUs = SoapNowUs();
   t->state = SOAP_STATE_RECEIVING;
   if (length > SOAP_MAX_HEADER_LINE) {
      g_message("soapclient: %p %s: a header line of %zu bytes, more than %u", t, t->url, length,
                SOAP_MAX_HEADER_LINE);
      return 0;
   }
   if (HasPrefix(data, length, kContentLength)) {
      int64_t value;
      if (!HeaderValue(data, length, strlen(kContentLength), &start, &end) ||
          !ParseNumber(&start, end, &value) || start != end) {
         return 0;
      }
      if ((t->options & SOAP_TRANSFER_DISCARD_BODY) == 0 && value > (int64_t)t->maxAnswer) {
         g_message("soapclient: %p %s: an answer of %lld bytes announced, more than %u", t,
                   t->url, (long long)value, t->maxAnswer);
         return 0;
      }
      t->contentLength = value;
      return length;
   }
   if (HasPrefix(data, length, kLocation)) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 300 && status < 400 && !SoapRedirectAllowed(t, data, length)) {
         return 0;
      }
   }
   if (HasPrefix(data, length, kContentRange)) {
      int64_t first, last, total;
      if (!HeaderValue(data, length, strlen(kContentRange), &start, &end) || end - start < 6) {
         return 0;
      }
      start += 6; /* the unit, "bytes " */
      if (!ParseNumber(&start, end, &first) || start >= end || *start++ != '-' ||
          !ParseNumber(&start, end, &last) || start >= end || *start++ != '/' ||
          !ParseNumber(&start, end, &total) || start != end) {
         return 0;
      }
      t->rangeFirst = first;
      t->rangeLast = last;
      t->rangeTotal = total;
      return length;
   }
   for (const char *name : kDropped) {
      if (HasPrefix(data, length, name)) {
         return length;
      }
   }
   if (length == 2 && data[0] == '\r' && data[1] == '\n') {
      return length;
   }
   if (length <= 2) {
      return 0;
   }
   if (t->receivedHeaderCount >= SOAP_MAX_HEADER_LINES) {
      g_message("soapclient: %p %s: more than %u header lines", t, t->url, SOAP_MAX_HEADER_LINES);
      return 0;
   }
   size_t cut = length;
   if (data[cut - 1] == '\n') {
      cut--;
      if (cut > 0 && data[cut - 1] == '\r') {
         cut--;
      }
   }
   char *line = g_strndup(data, cut);
   curl_slist *list = curl_slist_append(t->receivedHeaders, line);
   g_free(line);
   if (list == NULL) {
      return 0;
   }
   t->receivedHeaders = list;
   t->receivedHeaderCount++;
   return length;
}

size_t
SoapTransferWrite(char *data, size_t size, size_t count, void *transfer)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(transfer);
   size_t length = size * count;
   curl_off_t total = 0;
   curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &total);
   SoapRateMeter_Update(&t->download, (int64_t)total);
   size_t pause = SoapBandwidthLimit(t, 1);
   if (pause != 0) {
      return pause;
   }
   t->lastActivityUs = SoapNowUs();
   t->state = SOAP_STATE_RECEIVING;
   if ((t->options & SOAP_TRANSFER_DISCARD_BODY) != 0) {
      return length;
   }
   /* Whatever the server sends, no more than the bound is held: the transfer fails instead. */
   if (length > t->maxAnswer - t->received.size) {
      g_message("soapclient: %p %s: the answer exceeds %u bytes", t, t->url, t->maxAnswer);
      return 0;
   }
   if (!ByteBuf_Append(&t->received, data, (uint32_t)length)) {
      g_critical("soapclient: out of memory for %zu received bytes", length);
      return 0;
   }
   return length;
}

size_t
SoapTransferRead(char *buffer, size_t size, size_t count, void *transfer)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(transfer);
   curl_off_t total = 0;
   curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &total);
   SoapRateMeter_Update(&t->upload, (int64_t)total);
   size_t pause = SoapBandwidthLimit(t, 0);
   if (pause != 0) {
      return pause;
   }
   if (t->body == NULL) {
      t->state = SOAP_STATE_SENT;
      return 0;
   }
   t->lastActivityUs = SoapNowUs();
   size_t n = t->body->ops->read(t->body, buffer, size * count);
   t->state = n != 0 ? SOAP_STATE_SENDING : SOAP_STATE_SENT;
   return n;
}

curlioerr
SoapTransferIoctl(CURL *, int cmd, void *transfer)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(transfer);
   switch (cmd) {
   case CURLIOCMD_NOP:
      return CURLIOE_OK;
   case CURLIOCMD_RESTARTREAD:
      if (t->body != NULL && !t->body->ops->rewind(t->body)) {
         return CURLIOE_FAILRESTART;
      }
      SoapRateMeter_Clear(&t->upload);
      SoapRateMeter_Clear(&t->download);
      return CURLIOE_OK;
   default:
      return CURLIOE_UNKNOWNCMD;
   }
}

/* ---- the public operations ---- */

unsigned
SoapSetting_Get(const char *name, unsigned dflt, unsigned cap)
{
   const char *text = getenv(name);
   if (text == NULL || *text == '\0') {
      return dflt;
   }
   const char *p = text;
   int64_t value;
   if (!ParseNumber(&p, text + strlen(text), &value) || *p != '\0' || value == 0) {
      g_message("soapclient: %s=\"%s\" is not a positive whole number; %u is used", name, text,
                dflt);
      return dflt;
   }
   return value > (int64_t)cap ? cap : (unsigned)value;
}

SoapTransfer *
soap_transfer_new(const char *url, int method, unsigned flags, SoapCookieContext *cookies,
                  const char *extraHeader, const char *body, const char *caFile)
{
   if (url == NULL || method < 0 || method > 2) {
      return NULL;
   }
   SoapTransfer *t = g_new0(SoapTransfer, 1);
   t->url = g_strdup(url);
   t->method = method;
   t->flags = flags;
   t->cookies = cookies == SOAP_COOKIE_CONTEXT_SHARED ? SoapCookiesShared() : cookies;
   t->state = SOAP_STATE_NEW;
   ByteBuf_Init(&t->received);
   t->rangeTotal = t->contentLength = t->rangeFirst = t->rangeLast = -1;
   t->socket = CURL_SOCKET_BAD;
   t->caFile = g_strdup(caFile);
   t->maxAnswer = SoapSetting_Get(SOAP_MAX_ANSWER_ENV, SOAP_MAX_ANSWER_DEFAULT, SOAP_MAX_ANSWER_CAP);
   t->deadlineSec = SoapSetting_Get(SOAP_DEADLINE_ENV, SOAP_DEADLINE_DEFAULT, SOAP_SECONDS_CAP);
   unsigned stall = SoapSetting_Get(SOAP_STALL_ENV, SOAP_STALL_DEFAULT, SOAP_SECONDS_CAP);
   t->stallSec[0] = t->stallSec[1] = t->stallSec[2] = stall;
   if (body != NULL) {
      t->body = SoapBody_NewMemory(body, strlen(body), false);
      t->ownsBody = true;
   }
   if (extraHeader != NULL) {
      soap_transfer_add_header(t, extraHeader);
   }
   return t;
}

gboolean
soap_transfer_add_header(SoapTransfer *t, const char *line)
{
   if (t == NULL || line == NULL) {
      return FALSE;
   }
   curl_slist *list = curl_slist_append(t->requestHeaders, line);
   if (list == NULL) {
      g_critical("soapclient: cannot add the header line \"%s\"", line);
      return FALSE;
   }
   t->requestHeaders = list;
   return TRUE;
}

void
soap_transfer_set_user_agent(SoapTransfer *t, const char *text)
{
   g_return_if_fail(t != NULL);
   g_free(t->userAgent);
   t->userAgent = g_strdup(text);
}

void
soap_transfer_set_certificate_hook(SoapTransfer *t, SoapCertificateHook hook)
{
   g_return_if_fail(t != NULL);
   t->certHook = hook;
}

void
SoapTransfer_SetTimeouts(SoapTransfer *t, unsigned livenessSec, unsigned sendingSec,
                         unsigned sentSec, unsigned receivingSec)
{
   t->livenessSec = livenessSec;
   t->stallSec[0] = sendingSec;
   t->stallSec[1] = sentSec;
   t->stallSec[2] = receivingSec;
}

void
SoapTransfer_SetAuth(SoapTransfer *t, int kind, const char *credentials)
{
   t->authKind = kind;
   g_free(t->credentials);
   t->credentials = g_strdup(credentials);
}

void
SoapTransfer_SetProxy(SoapTransfer *t, int kind, const char *proxy)
{
   t->proxyKind = kind;
   g_free(t->proxy);
   t->proxy = g_strdup(proxy);
}

const curl_slist *
SoapTransfer_ReceivedHeaders(const SoapTransfer *t)
{
   return t->receivedHeaders;
}

gboolean
soap_transfer_start(SoapTransfer *t, SoapTransferDoneFn done, void *userData)
{
   if (t == NULL || done == NULL || t->state != SOAP_STATE_NEW) {
      return FALSE;
   }
   t->done = done;
   t->userData = userData;
   t->startUs = SoapNowUs();
   return SoapTransportRegister(t);
}

/*
 * Whether the trust store at path is a directory (CAPATH) rather than a
 * file (CAINFO). Asked for every transfer, answered from the last path's
 * kind while the setting names the same path (transfers are set up on the
 * loop's thread only).
 */
static bool
SoapTrustStoreIsDir(const char *path)
{
   static std::string *lastPath;
   static bool lastIsDir;
   if (lastPath != NULL && *lastPath == path) {
      return lastIsDir;
   }
   struct stat st;
   lastIsDir = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
   if (lastPath == NULL) {
      lastPath = new std::string(path);
   } else {
      *lastPath = path;
   }
   return lastIsDir;
}

/* Sets the TLS options: see the head comment. */
static void
SoapTransferSetTls(SoapTransfer *t)
{
   CURL *e = t->easy;
   if (t->caFile != NULL) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_CAINFO, t->caFile);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
   } else if (t->certHook != NULL) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_CAINFO, NULL);
      curl_easy_setopt(e, CURLOPT_CAPATH, NULL);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
   } else {
      char *store = PlatTrust_GetStorePath();
      bool isDir = store != NULL && SoapTrustStoreIsDir(store);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_CAINFO, isDir ? NULL : store);
      curl_easy_setopt(e, CURLOPT_CAPATH, isDir ? store : NULL);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      free(store);
   }
   if (t->certHook != NULL) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SoapSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
      /* The hook sees every handshake: no resumed session, no connection of another transfer. */
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
   }
}

bool
SoapTransferSetup(SoapTransfer *t)
{
   t->state = SOAP_STATE_SENDING;
   t->easy = curl_easy_init();
   if (t->easy == NULL) {
      SoapTransferFinish(t);
      return false;
   }
   CURL *e = t->easy;
   curl_easy_setopt(e, CURLOPT_URL, t->url);
   SoapTransferSetTls(t);
   curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
   curl_easy_setopt(e, CURLOPT_POSTREDIR, (long)CURL_REDIR_POST_301);
   /* The header callback decides each redirect (see the head comment); this backs it. */
   curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                    SoapOrigin(t->url, NULL).rfind("https://", 0) == 0 ? "https" : "http,https");
   curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
   curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 60L);
   curl_easy_setopt(e, CURLOPT_RANDOM_FILE, "");
   curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SoapSockopt);
   curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t);
   curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, SoapOpenSocket);
   curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
   if ((t->flags & SOAP_TRANSFER_PROXY_TUNNEL) != 0) {
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
   }
   if (t->authKind != 0 && t->credentials != NULL) {
      curl_easy_setopt(e, CURLOPT_USERPWD, t->credentials);
      switch (t->authKind) {
      case 1:
         curl_easy_setopt(e, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
         break;
      case 2:
         curl_easy_setopt(e, CURLOPT_HTTPAUTH, (long)CURLAUTH_DIGEST);
         break;
      case 3:
         curl_easy_setopt(e, CURLOPT_PROXYAUTH, (long)CURLAUTH_NTLM);
         break;
      default:
         curl_easy_setopt(e, CURLOPT_PROXYAUTH, (long)(~CURLAUTH_DIGEST_IE));
         break;
      }
   }
   curl_easy_setopt(e, CURLOPT_USERAGENT,
                    t->userAgent != NULL ? t->userAgent : SOAP_DEFAULT_USER_AGENT);
   SoapCookiesApply(t->cookies, e);
   switch (t->proxyKind) {
   case 0:
      break;
   case 1:
      curl_easy_setopt(e, CURLOPT_PROXYTYPE, (long)CURLPROXY_HTTP);
      if ((t->flags & SOAP_TRANSFER_PROXY_TUNNEL) == 0) {
         curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      }
      break;
   case 2:
      curl_easy_setopt(e, CURLOPT_PROXYTYPE, (long)CURLPROXY_SOCKS4);
      break;
   default:
      g_error("soapclient: unknown proxy kind %d", t->proxyKind);
   }
   if (t->proxy != NULL) {
      curl_easy_setopt(e, CURLOPT_PROXY, t->proxy);
   }
   if (SoapDebugEnabled()) {
      curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, SoapDebug);
      curl_easy_setopt(e, CURLOPT_DEBUGDATA, t);
   }
   if (t->method == SOAP_METHOD_GET) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
   } else if (t->method == SOAP_METHOD_POST) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       (curl_off_t)(t->body != NULL ? t->body->ops->size(t->body) : 0));
   } else {
      SoapTransferFinish(t);
      return false;
   }
   if (t->requestHeaders != NULL) {
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->requestHeaders);
   }
   curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, SoapTransferHeader);
   curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
   curl_easy_setopt(e, CURLOPT_READFUNCTION, SoapTransferRead);
   curl_easy_setopt(e, CURLOPT_READDATA, t);
   curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, SoapTransferWrite);
   curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
   curl_easy_setopt(e, CURLOPT_IOCTLFUNCTION, SoapTransferIoctl);
   curl_easy_setopt(e, CURLOPT_IOCTLDATA, t);
   curl_easy_setopt(e, CURLOPT_PRIVATE, t);
   if (t->livenessSec != 0) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
   }
   /* libcurl's own clock ends the transfer, connecting and redirects included (error 28). */
   curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, (long)t->deadlineSec * 1000L);
   t->lastActivityUs = SoapNowUs();
   SoapTransportArmChecks(t);
   if (!SoapTransportAddHandle(t)) {
      SoapTransferFinish(t);
      return false;
   }
   return true;
}

void
soap_transfer_abort(SoapTransfer *t)
{
   if (t == NULL) {
      return;
   }
   bool wasRunning = t->inMulti;
   SoapTransportUnqueue(t);
   SoapTransportRemoveHandle(t);
   SoapTransferLeaveGroup(t);
   SoapTransferFinish(t);
   if (wasRunning) {
      SoapTransportKick();
   }
}

void
soap_transfer_free(SoapTransfer *t)
{
   if (t == NULL) {
      return;
   }
   soap_transfer_abort(t);
   if (!SoapTransportShuttingDown()) {
      SoapTransportUnregister(t);
   }
   if (t->easy != NULL) {
      curl_easy_cleanup(t->easy);
   }
   curl_slist_free_all(t->requestHeaders);
   curl_slist_free_all(t->receivedHeaders);
   if (t->body != NULL && t->ownsBody) {
      t->body->ops->free(t->body);
   }
   ByteBuf_Destroy(&t->received);
   g_free(t->url);
   g_free(t->userAgent);
   if (t->credentials != NULL) {
      memset(t->credentials, 0, strlen(t->credentials));
      g_free(t->credentials);
   }
   g_free(t->proxy);
   g_free(t->caFile);
   g_free(t);
}

void
soap_transfer_result_free(SoapTransferResult *result)
{
   if (result != NULL) {
      g_free(result->body);
      g_free(result->effectiveUrl);
      g_free(result);
   }
}
