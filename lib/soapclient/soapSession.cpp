/*
 * soapSession.cpp --
 *
 *    The session of a SoapConnection: discovery of the schema version the
 *    server speaks, the service root and its content, login with one of
 *    five credential kinds, the keep-alive, logout, and the application's
 *    approval of the server's certificate. Every step takes the caller's
 *    SoapCall and runs as a chain of internal calls linked to it.
 *
 *       Disconnected --connect--> Connecting
 *          Connecting: versions document (GET) --not usable--> service
 *          description (GET) --> bootstrap: root proxy, content retrieval
 *          --> login (kind 0, 1, 2 in rounds, 3 in two steps, 4 none)
 *       Connecting --LoginDone--> Connected (proxy manager started,
 *          keep-alive registered)
 *       Connecting --any failure--> Disconnected (the caller's call fails)
 *       Connecting --certificate rejected in the handshake--> Disconnected
 *          with a decision pending: accept connects again, reject fails
 *       Connected --proxy manager: session gone--> Lost
 *       Connected | Lost --soap_connection_logout--> Disconnecting
 *          --LogoutDone--> Disconnected
 *
 *    The session record is the connection's (SoapConnection_Session); its
 *    internal calls are held here until they complete, and finalizing the
 *    connection drops them after the connection has detached them.
 *
 *    Poll-loop thread only; the certificate callback, its answer and the
 *    keep-alive run there too.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

/* The fixed texts of discovery, the root object and the resumed session's cookie. */
#define SOAP_URN_PREFIX "urn:"
#define SOAP_DISCOVERY_HEADER "Accept: text/xml"
#define SOAP_ROOT_ID "ServiceInstance"
#define SOAP_COOKIE_FORMAT "Set-Cookie: pq_soap_session=%s; Path=/"
// Microseconds, the unit the poll loop takes for POLL_REALTIME delays: 1500000000 / 1000000 = 1500
// seconds, or 25 minutes between keep-alives.
#define SOAP_KEEP_ALIVE_US 1500000000
/* The plain object of a discovery GET: the connection rides on it. */
#define SOAP_DISCOVERY_CONNECTION_KEY "soap-discovery-connection"

// NONE is 0, so a zeroed session starts undecided. It also marks a decision that has been
// consumed: ActOnDecision neither connects nor fails the call when it finds NONE.
enum {
   SOAP_DECISION_NONE = 0,
   SOAP_DECISION_ACCEPT = 1,
   SOAP_DECISION_REJECT = 2,
};

// Belongs to one connection and points back to it without a reference. The credentials, the sspi
// state and the URL are owned; the two objects are referenced. Connect and LogoutDone empty the
// login data through ClearSession, while the certificate fields outlive that, because a pending
// decision spans two connects.
struct SoapSession {
   SoapConnection *connection;
   SoapCredentials *credentials;
   SoapSspi *sspi;
   char *serverUrl;
   // Set by ContentDone and needed by both login and logout; logout asserts that it is there.
   GObject *sessionManager;
   // Set by a successful LoginDone. It stays NULL for a session resumed from a cookie, which sends
   // no login request.
   GObject *userSession;
   SoapCertificateFn certificateCallback;
   void *certificateData;
   gboolean certificateWait;     /* a rejected handshake waits for the decision */
   // Set by CertificateAnswer and reset at the start of the next verification, so one verification
   // takes one answer.
   gboolean decisionMade;
   int decision;
   SoapCall *certificateCall;    /* the caller's call of that wait (referenced) */
   // True while the periodic callback is registered; it keeps AddKeepAlive and RemoveKeepAlive
   // paired.
   gboolean keepAlive;
   GHashTable *internal;         /* internal calls in flight (referenced) */
};

namespace {

// Runs when an internal call completes. A handler must give its call back with EndInternal, and
// only after it has read the result or fault it needs.
typedef void (*StepHandler)(SoapCall *internal, SoapSession *session);

/* ---- credentials ---- */

void
WipeText(char *text)
{
   if (text != NULL) {
      // Clears up to the terminator, so it has to run while the text is still a valid string,
      // before g_free.
      memset(text, 0, strlen(text));
   }
}

} // namespace

// Returns NULL for a kind outside the range PASSWORD to COOKIE or without a first text, so code
// holding credentials can use first unchecked. The second text may be NULL, and g_strdup keeps it
// NULL. Both texts are copied.
SoapCredentials *
SoapCredentials_New(int kind, const char *first, const char *second)
{
   if (kind < SOAP_CREDENTIALS_PASSWORD || kind > SOAP_CREDENTIALS_COOKIE || first == NULL) {
      return NULL;
   }
   SoapCredentials *c = g_new0(SoapCredentials, 1);
   c->kind = kind;
   c->first = g_strdup(first);
   c->second = g_strdup(second);
   return c;
}

// Copies what is there now: once LoginStep has sent a password, second is NULL and a copy carries
// none. ActOnDecision copies before any login step has run, so its copy is complete.
SoapCredentials *
SoapCredentials_Copy(const SoapCredentials *c)
{
   return c != NULL ? SoapCredentials_New(c->kind, c->first, c->second) : NULL;
}

void
SoapCredentials_Free(SoapCredentials *c)
{
   if (c == NULL) {
      return;
   }
   WipeText(c->first);
   WipeText(c->second);
   g_free(c->first);
   g_free(c->second);
   g_free(c);
}

namespace {

/* ---- internal calls ---- */

SoapCall *
NewInternal(SoapSession *s, StepHandler handler, SoapCall *caller)
{
   SoapCall *call = soap_call_new();
   // The link is how the step's handler finds the caller's call again. Without a caller the chain
   // runs the same way and Complete ignores the NULL.
   if (caller != NULL) {
      soap_call_link(G_OBJECT(call), caller);
   }
   // The table keeps the reference, so the returned pointer is borrowed and valid until
   // EndInternal. The session is the handler's user data, and SoapSession_Free finds the handlers
   // to disconnect by it.
   SoapInternalCall_Hold(s->internal, call, G_CALLBACK(handler), s);
   return call;
}

/*
 * The handler is done with internal: the session's reference goes. The
 * completion that runs the handler holds its own reference meanwhile.
 */
void
EndInternal(SoapSession *s, SoapCall *call)
{
   SoapInternalCall_Release(s->internal, call, s);
}

/* Completes the caller's call, New calls being marked sent first. */
void
Complete(SoapCall *caller, gboolean ok, GValue *value)
{
   if (caller == NULL) {
      return;
   }
   if (soap_call_get_state(caller) == SOAP_CALL_NEW) {
      soap_call_mark_sent(caller);
   }
   // A call that has already ended is left alone, so completing a caller's call twice does nothing
   // the second time.
   if (soap_call_get_state(caller) != SOAP_CALL_SENT) {
      return;
   }
   // Handlers run by the completion may drop the last other reference to the call; this one keeps
   // it valid until soap_call_complete returns.
   g_object_ref(caller);
   soap_call_complete(caller, ok, value);
   g_object_unref(caller);
}

/* Fails the caller's call with the internal call's fault (or none). */
void
FailWith(SoapCall *caller, SoapCall *internal)
{
   GObject *fault = internal != NULL ? soap_call_get_fault(internal) : NULL;
   GValue value = G_VALUE_INIT;
   if (fault != NULL) {
      g_value_init(&value, G_OBJECT_TYPE(fault));
      // The value takes over the reference from soap_call_get_fault, so clearing the value
      // releases the fault.
      g_value_take_object(&value, fault);
   }
   Complete(caller, FALSE, fault != NULL ? &value : NULL);
   // soap_value_clear is used here, not g_value_unset, because without a fault the value was never
   // initialized.
   soap_value_clear(&value);
}

// Takes over the caller's reference to fault, which must not be NULL since its type is read at
// once. It is released even when there is no call to fail.
void
FailWithFault(SoapCall *caller, GObject *fault)
{
   GValue value = G_VALUE_INIT;
   g_value_init(&value, G_OBJECT_TYPE(fault));
   g_value_take_object(&value, fault);
   Complete(caller, FALSE, &value);
   g_value_unset(&value);
}

/* ---- session data ---- */

void
RemoveKeepAlive(SoapSession *s);

/* Forgets what the last session learned and held. */
void
ClearSession(SoapSession *s)
{
   // Comes first so that no periodic callback is left registered for a session whose root object
   // is about to go.
   RemoveKeepAlive(s);
   SoapCredentials_Free(s->credentials);
   s->credentials = NULL;
   if (s->sspi != NULL) {
      soap_sspi_free(s->sspi);
      s->sspi = NULL;
   }
   g_clear_pointer(&s->serverUrl, g_free);
   g_clear_object(&s->sessionManager);
   g_clear_object(&s->userSession);
   SoapConnection_SetContent(s->connection, NULL);
   SoapConnection_SetRoot(s->connection, NULL);
}

/* ---- keep-alive ---- */

void
KeepAliveFire(void *data)
{
   SoapSession *s = static_cast<SoapSession *>(data);
   GObject *root = SoapConnection_GetRoot(s->connection);
   // There is no root before Bootstrap or after ClearSession; the keep-alive then sends nothing.
   if (root != NULL) {
      soap_adapter_keep_alive(soap_connection_get_adapter(s->connection), root, NULL);
   }
}

// The flag is set only when the poll loop accepted the callback. If registration fails, the
// session goes on without a keep-alive and RemoveKeepAlive has nothing to undo.
void
AddKeepAlive(SoapSession *s)
{
   if (!s->keepAlive &&
       SoapPollAdd(POLL_FLAG_PERIODIC, KeepAliveFire, s, POLL_REALTIME, SOAP_KEEP_ALIVE_US) == 0) {
      s->keepAlive = TRUE;
   }
}

void
RemoveKeepAlive(SoapSession *s)
{
   if (s->keepAlive) {
      // Names the same flag, function, data and clock as the registration, which is how the poll
      // loop finds the entry. It must happen before the session is freed, since the callback's
      // data is the session itself.
      SoapPollRemove(POLL_FLAG_PERIODIC, KeepAliveFire, s, POLL_REALTIME);
      s->keepAlive = FALSE;
   }
}

/* ---- connect ---- */

void Connect(SoapSession *s, const char *url, SoapCall *call, SoapCredentials *credentials);
void Bootstrap(SoapSession *s, SoapCall *caller);
void Login(SoapSession *s, SoapCall *caller);

// Changes the state and nothing else. The URL and credentials of a failed connect stay until the
// next Connect, and ActOnDecision relies on that to connect again after a late accept.
void
Disconnect(SoapSession *s)
{
   SoapConnection_SetState(s->connection, SOAP_CONNECTION_DISCONNECTED);
}

/* ---- certificate approval ---- */

typedef void (*DiscoveryHandler)(SoapSession *s, SoapCall *caller, GObject *request,
                                 SoapTransferResult *result);

/* A discovery GET's transfer data: its plain object and the handler of its answer. */
struct Discovery {
   // One reference, dropped at the end of DiscoveryDone. The object carries the owner record, the
   // link to the caller's call and the "soap-verified" mark.
   GObject *request;
   DiscoveryHandler handler;
};

/*
 * The two TLS library calls the approval needs, from the libssl and
 * libcrypto that libcurl has loaded: the per-context verification
 * callback, and the error a rejection leaves (so that the transfer ends
 * as a certificate failure, not as a failed handshake).
 */
typedef void (*SslSetVerifyFn)(void *ctx, int (*cb)(void *, void *), void *arg);
typedef void (*SslSetErrorFn)(void *storeCtx, int error);
// OpenSSL's value of X509_V_ERR_APPLICATION_VERIFICATION, defined here because no OpenSSL header
// is included.
#define SOAP_X509_V_ERR_APPLICATION_VERIFICATION 50

// Looks among the global symbols first, then in the named library if it is already in the process.
// RTLD_NOLOAD keeps dlopen from bringing in a second copy, whose functions would not belong to the
// TLS contexts that libcurl makes. NULL when neither has the name.
void *
SslEntry(const char *library, const char *name)
{
   void *f = dlsym(RTLD_DEFAULT, name);
   if (f == NULL) {
      void *lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
      f = lib != NULL ? dlsym(lib, name) : NULL;
   }
   return f;
}

// Resolved on the first call and kept, even when the result is NULL. The first call comes from the
// certificate hook, by which time the TLS library is in use.
SslSetVerifyFn
SslSetVerify(void)
{
   static SslSetVerifyFn fn = reinterpret_cast<SslSetVerifyFn>(
      SslEntry("libssl.so.3", "SSL_CTX_set_cert_verify_callback"));
   return fn;
}

SslSetErrorFn
SslSetError(void)
{
   static SslSetErrorFn fn =
      reinterpret_cast<SslSetErrorFn>(SslEntry("libcrypto.so.3", "X509_STORE_CTX_set_error"));
   return fn;
}

void ActOnDecision(SoapSession *s);

/* What a discovery GET's object carries: its connection, cleared when the connection goes. */
struct DiscoveryOwner {
   SoapConnection *connection;
};

// While the connection lives, its weak pointer must be removed before the record is freed;
// otherwise finalizing the connection would write NULL into freed memory. Once the connection is
// gone the field is NULL and there is nothing to remove.
void
DiscoveryOwnerFree(gpointer data)
{
   DiscoveryOwner *owner = static_cast<DiscoveryOwner *>(data);
   if (owner->connection != NULL) {
      g_object_remove_weak_pointer(G_OBJECT(owner->connection),
                                   reinterpret_cast<gpointer *>(&owner->connection));
   }
   g_free(owner);
}

// The weak pointer means that a GET in flight does not keep the connection alive. The record is on
// the heap because the address registered with GObject must stay the same until it is removed.
void
SetDiscoveryOwner(GObject *request, SoapConnection *connection)
{
   DiscoveryOwner *owner = g_new0(DiscoveryOwner, 1);
   owner->connection = connection;
   g_object_add_weak_pointer(G_OBJECT(connection), reinterpret_cast<gpointer *>(&owner->connection));
   g_object_set_data_full(request, SOAP_DISCOVERY_CONNECTION_KEY, owner, DiscoveryOwnerFree);
}

/* The session of a discovery GET's object, or NULL once its connection is gone. */
SoapSession *
DiscoverySession(GObject *request)
{
   DiscoveryOwner *owner =
      static_cast<DiscoveryOwner *>(g_object_get_data(request, SOAP_DISCOVERY_CONNECTION_KEY));
   return owner != NULL && owner->connection != NULL ? SoapConnection_Session(owner->connection)
                                                     : NULL;
}

// May be called at three moments. Inside the callback, or after it but before the failed transfer
// is reported, certificateWait is FALSE and the answer is just recorded; VerifyCertificate or
// FirstDiscoveryDone picks it up. Once FirstDiscoveryDone has set certificateWait, the answer acts
// at once. A second answer to the same verification trips the assertion.
void
CertificateAnswer(GObject *request, gboolean accept)
{
   g_return_if_fail(G_IS_OBJECT(request));
   SoapSession *s = DiscoverySession(request);
   if (s == NULL) {
      return; /* the connection is gone */
   }
   g_assert(!s->decisionMade);
   s->decision = accept ? SOAP_DECISION_ACCEPT : SOAP_DECISION_REJECT;
   s->decisionMade = TRUE;
   if (s->certificateWait) {
      ActOnDecision(s);
   }
}

/* OpenSSL's certificate verification of the handshake: the application decides. */
int
VerifyCertificate(void *storeCtx, void *arg)
{
   GObject *request = static_cast<GObject *>(arg);
   SoapSession *s = DiscoverySession(request);
   // With the connection gone nobody can decide, so the certificate is refused.
   if (s == NULL) {
      return 0;
   }
   // Tells FirstDiscoveryDone that the application was asked. A certificate error without this
   // mark is reported as an ordinary transport failure.
   g_object_set_data(request, "soap-verified", GINT_TO_POINTER(1));
   // The reset must come before the callback, which may answer before it returns; done afterwards,
   // it would wipe that answer.
   s->certificateWait = FALSE;
   s->decisionMade = FALSE;
   s->decision = SOAP_DECISION_NONE;
   g_assert(s->certificateCallback != NULL);
   s->certificateCallback(request, storeCtx, s->certificateData, CertificateAnswer);
   if (s->decisionMade && s->decision == SOAP_DECISION_ACCEPT) {
      /* Consumed: a later answer of this request must not act again. */
      s->decision = SOAP_DECISION_NONE;
      s->certificateWait = TRUE;
      s->decisionMade = TRUE;
      return 1;
   }
   // Reached for a reject and for no answer yet alike, since the handshake cannot wait. A later
   // accept starts a new connect, whose handshake asks the callback again.
   if (SslSetError() != NULL) {
      SslSetError()(storeCtx, SOAP_X509_V_ERR_APPLICATION_VERIFICATION);
   }
   return 0;
}

// The Discovery's request becomes the verification callback's argument, so it must outlive the
// handshake. DiscoveryDone frees the transfer before it drops the request.
void
CertificateHook(SoapTransfer *, void *sslCtx, void *userData)
{
   SslSetVerifyFn set = SslSetVerify();
   if (set == NULL || sslCtx == NULL) {
      g_critical("cannot install the certificate check: no TLS library entry point");
      return;
   }
   set(sslCtx, VerifyCertificate, static_cast<Discovery *>(userData)->request);
}

void
ActOnDecision(SoapSession *s)
{
   // Takes over the reference to the waiting call and clears the wait before anything else,
   // because Connect below can start a new verification that uses the same fields.
   SoapCall *call = s->certificateCall;
   s->certificateCall = NULL;
   s->certificateWait = FALSE;
   int decision = s->decision;
   s->decision = SOAP_DECISION_NONE;
   if (decision == SOAP_DECISION_ACCEPT && s->serverUrl != NULL) {
      // URL and credentials are copied first: Connect calls ClearSession, which frees the
      // session's own before the new ones are stored. Connect takes over the credentials copy,
      // while the URL copy is freed here.
      char *url = g_strdup(s->serverUrl);
      SoapCredentials *credentials = SoapCredentials_Copy(s->credentials);
      Connect(s, url, call, credentials);
      g_free(url);
   } else if (decision != SOAP_DECISION_NONE) {
      // A reject, or an accept with no URL left to connect to, fails the call with a fault that
      // carries neither a transport error nor an HTTP status.
      FailWithFault(call, SoapCallFault_New(0, 0, NULL));
   }
   if (call != NULL) {
      g_object_unref(call);
   }
}

/* ---- discovery ---- */


void
DiscoveryDone(SoapTransfer *transfer, SoapTransferResult *result, void *userData)
{
   Discovery *d = static_cast<Discovery *>(userData);
   GObject *request = d->request;
   SoapSession *s = DiscoverySession(request);
   SoapCall *caller = soap_call_get_link(request);
   // Held until the end, so that the call stays valid through the handler and the release of the
   // request that links to it.
   if (caller != NULL) {
      g_object_ref(caller);
   }
   soap_transfer_free(transfer);
   // Without a session the handler is skipped, but the result, the request and the record are
   // released all the same.
   if (s != NULL) {
      d->handler(s, caller, request, result);
   }
   soap_transfer_result_free(result);
   g_object_unref(request);
   g_free(d);
   if (caller != NULL) {
      g_object_unref(caller);
   }
}

/* Starts a discovery GET; false when it could not start. */
bool
DiscoveryGet(SoapSession *s, SoapCall *caller, const char *url, DiscoveryHandler handler)
{
   // On success the transfer and its record belong to DiscoveryDone. On false nothing is left
   // behind, the caller's call is still open, and whoever asked for the GET must complete it or go
   // on another way.
   SoapTransfer *transfer = soap_transfer_new(url, SOAP_METHOD_GET, 0, NULL, SOAP_DISCOVERY_HEADER,
                                              NULL, NULL);
   if (transfer == NULL) {
      return false;
   }
   GObject *request = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
   SetDiscoveryOwner(request, s->connection);
   if (caller != NULL) {
      soap_call_link(request, caller);
   }
   const char *agent = SoapConnection_GetUserAgent(s->connection);
   if (agent != NULL) {
      soap_transfer_set_user_agent(transfer, agent);
   }
   // Installed only when the application wants to decide; otherwise libcurl's own certificate
   // check applies.
   if (s->certificateCallback != NULL) {
      soap_transfer_set_certificate_hook(transfer, CertificateHook);
   }
   Discovery *d = g_new0(Discovery, 1);
   d->request = request;
   d->handler = handler;
   if (!soap_transfer_start(transfer, DiscoveryDone, d)) {
      soap_transfer_free(transfer);
      g_object_unref(request);
      g_free(d);
      return false;
   }
   return true;
}

/* Reads a discovery body the way answers are read: no network, no DTD, no entities. */
xmlDoc *
ParseBody(const char *body, size_t length)
{
   // xmlReadMemory takes an int length, so a longer body is refused before the cast could change
   // it. An empty body gives NULL, like a malformed one.
   if (body == NULL || length == 0 || length > INT_MAX) {
      return NULL;
   }
   return xmlReadMemory(body, (int)length, NULL, NULL,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Accepts NULL, so callers can pass a missing root or child straight in. libxml2 keeps the prefix
// apart from the name, so a prefixed element matches by its local name.
bool
IsElement(xmlNode *node, const char *name)
{
   return node != NULL && node->type == XML_ELEMENT_NODE &&
          strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Joins the text of the node and its descendants. White space is kept, so a version written with a
// space around it does not match a registered key.
std::string
TextOf(xmlNode *node)
{
   xmlChar *text = xmlNodeGetContent(node);
   std::string out = text != NULL ? reinterpret_cast<const char *>(text) : "";
   xmlFree(text);
   return out;
}

} // namespace

// Picks the first namespace for which a schema module is registered. For the name "urn:test",
// version "3.0" and prior version "2.0", it looks up "test/3.0" and then "test/2.0"; if the second
// is the first hit, action becomes "test/2.0" and ns "test". The outputs are written on success
// alone, so on false they keep what they held.
bool
SoapDiscovery_ReadVersions(const char *body, size_t length, std::string *action, std::string *ns)
{
   xmlDoc *doc = ParseBody(body, length);
   xmlNode *root = doc != NULL ? xmlDocGetRootElement(doc) : NULL;
   bool found = false;
   if (IsElement(root, "namespaces")) {
      for (xmlNode *n = root->children; n != NULL && !found; n = n->next) {
         if (!IsElement(n, "namespace")) {
            continue;
         }
         std::string name, version;
         std::vector<std::string> prior;
         // The children may come in any order, so they are gathered before a key is built.
         for (xmlNode *c = n->children; c != NULL; c = c->next) {
            if (IsElement(c, "name")) {
               name = TextOf(c);
            } else if (IsElement(c, "version")) {
               version = TextOf(c);
            } else if (IsElement(c, "priorVersions")) {
               for (xmlNode *v = c->children; v != NULL; v = v->next) {
                  if (IsElement(v, "version")) {
                     prior.push_back(TextOf(v));
                  }
               }
            }
         }
         // Skips names without the prefix, including an empty or missing name, for which compare
         // also gives a non-zero result.
         if (name.compare(0, strlen(SOAP_URN_PREFIX), SOAP_URN_PREFIX) != 0) {
            continue;
         }
         std::string rest = name.substr(strlen(SOAP_URN_PREFIX));
         // The current version is tried first and the prior ones follow in document order, so a
         // match on the current version wins over an older one.
         std::vector<std::string> candidates = {version};
         candidates.insert(candidates.end(), prior.begin(), prior.end());
         for (const std::string &v : candidates) {
            std::string key = rest + "/" + v;
            if (!v.empty() && soap_schema_lookup_module(key.c_str()) != NULL) {
               *action = key;
               *ns = rest;
               found = true;
               break;
            }
         }
      }
   }
   if (doc != NULL) {
      xmlFreeDoc(doc);
   }
   return found;
}

// Looks at the first element inside definitions and accepts it only as an import. Its namespace
// already holds the whole module key, so "urn:test/2.0" gives "test/2.0" with no version to
// append. The module is written on success alone.
bool
SoapDiscovery_ReadDescription(const char *body, size_t length, std::string *module)
{
   xmlDoc *doc = ParseBody(body, length);
   xmlNode *root = doc != NULL ? xmlDocGetRootElement(doc) : NULL;
   bool found = false;
   if (IsElement(root, "definitions")) {
      xmlNode *first = root->children;
      // Steps over white space and comments, which libxml2 keeps as nodes of their own.
      while (first != NULL && first->type != XML_ELEMENT_NODE) {
         first = first->next;
      }
      if (IsElement(first, "import")) {
         xmlChar *text = xmlGetProp(first, BAD_CAST "namespace");
         const char *ns = reinterpret_cast<const char *>(text);
         if (ns != NULL && g_str_has_prefix(ns, SOAP_URN_PREFIX) &&
             soap_schema_lookup_module(ns + strlen(SOAP_URN_PREFIX)) != NULL) {
            *module = ns + strlen(SOAP_URN_PREFIX);
            found = true;
         }
         // Must follow the assignment to module, because ns points into this text.
         xmlFree(text);
      }
   }
   if (doc != NULL) {
      xmlFreeDoc(doc);
   }
   return found;
}

namespace {

// The fallback when discovery names no usable module: the default namespace serves as both action
// and namespace, with the same last argument as a module taken from the service description.
void
UseDefaultNamespace(SoapSession *s, const char *requestUrl)
{
   const char *ns = g_quark_to_string(soap_default_namespace_quark());
   SoapConnection_Settle(s->connection, requestUrl, ns, ns, TRUE);
}

void
SecondDiscoveryDone(SoapSession *s, SoapCall *caller, GObject *, SoapTransferResult *result)
{
   char *requestUrl = soap_adapter_request_url(soap_connection_get_adapter(s->connection),
                                               s->serverUrl);
   std::string module;
   // An error, a status of 400 or above or an unusable document does not end the connect here; it
   // goes on with the default namespace instead.
   if (result->error == SOAP_TRANSPORT_OK && result->httpStatus < 400 &&
       SoapDiscovery_ReadDescription(result->body, result->bodyLength, &module)) {
      SoapConnection_Settle(s->connection, requestUrl, module.c_str(), module.c_str(), TRUE);
   } else {
      UseDefaultNamespace(s, requestUrl);
   }
   g_free(requestUrl);
   Bootstrap(s, caller);
}

void
FirstDiscoveryDone(SoapSession *s, SoapCall *caller, GObject *request, SoapTransferResult *result)
{
   if (s->certificateCallback != NULL && result->error == SOAP_TRANSPORT_CERTIFICATE &&
       g_object_get_data(request, "soap-verified") != NULL) {
      /* The application rejected the certificate, or has not decided yet. */
      s->certificateWait = TRUE;
      // A call left from an earlier wait is released before its place is taken.
      if (s->certificateCall != NULL) {
         g_object_unref(s->certificateCall);
      }
      s->certificateCall = caller != NULL ? static_cast<SoapCall *>(g_object_ref(caller)) : NULL;
      // The state must be Disconnected before ActOnDecision runs, since Connect refuses any other.
      // The caller's call is not failed here; it stays open until the decision.
      Disconnect(s);
      // The application has already answered, in the callback or since, so no later answer will
      // come to trigger this.
      if (s->decisionMade) {
         ActOnDecision(s);
      }
      return;
   }
   // A 404 means that the server has no versions document, and the service description is tried
   // next. Other statuses from 400 up, such as 500, fail the connect, as does a transport error.
   if (result->error != SOAP_TRANSPORT_OK ||
       (result->httpStatus >= 400 && result->httpStatus != 404)) {
      Disconnect(s);
      FailWithFault(caller, SoapCallFault_New(result->error, result->httpStatus, NULL));
      return;
   }
   SoapAdapter *adapter = soap_connection_get_adapter(s->connection);
   std::string action, ns;
   if (result->httpStatus < 400 &&
       SoapDiscovery_ReadVersions(result->body, result->bodyLength, &action, &ns)) {
      char *requestUrl = soap_adapter_request_url(adapter, s->serverUrl);
      SoapConnection_Settle(s->connection, requestUrl, action.c_str(), ns.c_str(), FALSE);
      g_free(requestUrl);
      Bootstrap(s, caller);
      return;
   }
   char *second = soap_adapter_second_discovery_url(adapter, s->serverUrl);
   // With no second address, or a GET that cannot start, the connect goes on with the default
   // namespace. Otherwise SecondDiscoveryDone continues it.
   if (second == NULL || !DiscoveryGet(s, caller, second, SecondDiscoveryDone)) {
      char *requestUrl = soap_adapter_request_url(adapter, s->serverUrl);
      UseDefaultNamespace(s, requestUrl);
      g_free(requestUrl);
      Bootstrap(s, caller);
   }
   g_free(second);
}

/* ---- bootstrap and login ---- */

void
ContentDone(SoapCall *internal, SoapSession *s)
{
   SoapCall *caller = soap_call_get_link(G_OBJECT(internal));
   g_assert(soap_connection_get_state(s->connection) == SOAP_CONNECTION_CONNECTING);
   GValue result = G_VALUE_INIT;
   GObject *content = NULL;
   if (soap_call_get_result(internal, &result) && G_VALUE_HOLDS(&result, G_TYPE_OBJECT)) {
      content = G_OBJECT(g_value_dup_object(&result));
   }
   soap_value_clear(&result);
   if (content == NULL) {
      Disconnect(s);
      // The fault is read from internal, so the call is released afterwards.
      FailWith(caller, internal);
      EndInternal(s, internal);
      return;
   }
   g_assert(SoapConnection_GetContent(s->connection) == NULL);
   SoapConnection_SetContent(s->connection, content);
   g_assert(s->sessionManager == NULL);
   GObject *manager = NULL;
   g_object_get(content, "sessionManager", &manager, NULL);
   g_object_unref(content);
   if (manager != NULL) {
      s->sessionManager = G_OBJECT(g_object_ref_sink(manager));
      g_object_unref(manager);
   }
   EndInternal(s, internal);
   // Without a session manager there is nothing to log in to. The retrieval itself succeeded, so
   // the call fails without a fault.
   if (s->sessionManager == NULL) {
      Disconnect(s);
      Complete(caller, FALSE, NULL);
      return;
   }
   Login(s, caller);
}

// Builds the root proxy by hand under its fixed id, since the first request needs an object to be
// sent to before any content is known. The same root later carries the keep-alives.
void
Bootstrap(SoapSession *s, SoapCall *caller)
{
   SoapAdapter *adapter = soap_connection_get_adapter(s->connection);
   GObject *root = soap_adapter_create_root(adapter);
   SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(root, soap_proxy_get_type(), SoapProxy);
   proxy->connection = s->connection;
   // Replaces whatever id the new proxy came with; the old text is freed first.
   g_free(proxy->id);
   proxy->id = g_strdup(SOAP_ROOT_ID);
   SoapConnection_SetRoot(s->connection, G_OBJECT(g_object_ref_sink(root)));
   g_object_unref(root);
   SoapCall *internal = NewInternal(s, ContentDone, caller);
   soap_adapter_retrieve_content(adapter, SoapConnection_GetRoot(s->connection), internal);
}

void LoginDone(SoapCall *internal, SoapSession *s);
void TicketDone(SoapCall *internal, SoapSession *s);
void Connected(SoapSession *s, SoapCall *caller);

/* Runs the login step of the credentials' kind; false when it could not start. */
bool
LoginStep(SoapSession *s, SoapCall *internal)
{
   SoapAdapter *adapter = soap_connection_get_adapter(s->connection);
   SoapCredentials *c = s->credentials;
   switch (c->kind) {
   case SOAP_CREDENTIALS_PASSWORD:
      soap_adapter_login(adapter, s->sessionManager, c->first, c->second, NULL, internal);
      /* The request is written: the password is not kept. */
      WipeText(c->second);
      g_clear_pointer(&c->second, g_free);
      return true;
   case SOAP_CREDENTIALS_TEXT:
      soap_adapter_login_by_text(adapter, s->sessionManager, c->first, internal);
      return true;
   case SOAP_CREDENTIALS_SSPI: {
      char *token = NULL;
      // Each round asks for the next token, so this step runs once at the start and again after
      // each challenge. It cannot start when no sspi state was made or no token comes.
      if (s->sspi == NULL || !soap_sspi_next_token(s->sspi, &token)) {
         return false;
      }
      soap_adapter_login_by_token(adapter, s->sessionManager, token, "", internal);
      g_free(token);
      return true;
   }
   case SOAP_CREDENTIALS_TICKET:
      // Gets a ticket rather than a session; TicketDone turns the answer into password credentials
      // and calls Login again.
      soap_adapter_acquire_ticket(adapter, s->sessionManager, c->first, internal);
      return true;
   // A cookie does not get here, because Login handles that kind before making an internal call.
   default:
      return false;
   }
}

void
Login(SoapSession *s, SoapCall *caller)
{
   g_assert(soap_connection_get_state(s->connection) == SOAP_CONNECTION_CONNECTING);
   if (s->credentials->kind == SOAP_CREDENTIALS_COOKIE) {
      /* Resumed from a cookie: the session is already logged in. */
      Connected(s, caller);
      return;
   }
   // The answer to a ticket request is not a user session, so it needs its own handler; the other
   // kinds share LoginDone.
   SoapCall *internal = NewInternal(
      s, s->credentials->kind == SOAP_CREDENTIALS_TICKET ? TicketDone : LoginDone, caller);
   if (!LoginStep(s, internal)) {
      // No request went out, so no completion will release this call.
      EndInternal(s, internal);
      Disconnect(s);
      Complete(caller, FALSE, NULL);
   }
}

/* Connected: the proxy manager follows the collector and the keep-alive starts. */
void
Connected(SoapSession *s, SoapCall *caller)
{
   SoapConnection_SetState(s->connection, SOAP_CONNECTION_CONNECTED);
   GObject *content = SoapConnection_GetContent(s->connection);
   GObject *collector = NULL;
   if (content != NULL) {
      g_object_get(content, "propertyCollector", &collector, NULL);
   }
   // Without a property collector the proxy manager cannot follow changes, so the state set above
   // is taken back and the connect fails.
   if (collector == NULL) {
      Disconnect(s);
      Complete(caller, FALSE, NULL);
      return;
   }
   soap_proxy_manager_start(soap_connection_get_proxy_manager(s->connection), collector);
   g_object_unref(collector);
   AddKeepAlive(s);
   // Comes last, so that a handler run by the completion finds the proxy manager started and the
   // keep-alive registered.
   Complete(caller, TRUE, NULL);
}

void
LoginDone(SoapCall *internal, SoapSession *s)
{
   g_assert(soap_connection_get_state(s->connection) == SOAP_CONNECTION_CONNECTING);
   SoapCall *caller = soap_call_get_link(G_OBJECT(internal));
   if (caller != NULL) {
      g_object_ref(caller);
   }
   // The caller goes on alone from here: a further round links it to a new internal call.
   soap_call_unlink(G_OBJECT(internal));
   GValue result = G_VALUE_INIT;
   if (soap_call_get_state(internal) == SOAP_CALL_SUCCEEDED) {
      g_assert(s->userSession == NULL);
      if (soap_call_get_result(internal, &result) && G_VALUE_HOLDS(&result, G_TYPE_OBJECT) &&
          g_value_get_object(&result) != NULL) {
         s->userSession = G_OBJECT(g_value_dup_object(&result));
      }
      soap_value_clear(&result);
      EndInternal(s, internal);
      // A login that succeeds without returning a session object counts as a failure.
      if (s->userSession == NULL) {
         Disconnect(s);
         Complete(caller, FALSE, NULL);
      } else {
         Connected(s, caller);
      }
   } else {
      GObject *fault = soap_call_get_fault(internal);
      // This fault is not the end of the login but the server's next token. It is handed to the
      // sspi state and another round starts, again with LoginDone as handler, until the server
      // accepts, another fault comes or no token can be made.
      if (fault != NULL && G_TYPE_CHECK_INSTANCE_TYPE(fault, soap_sspi_challenge_fault_get_type())) {
         g_assert(s->sspi != NULL);
         char *token = NULL;
         g_object_get(fault, "base64Token", &token, NULL);
         g_assert(token != NULL);
         bool taken = soap_sspi_set_server_token(s->sspi, token);
         g_free(token);
         g_object_unref(fault);
         EndInternal(s, internal);
         // A call completes once, so a new round needs a new one.
         SoapCall *next = NewInternal(s, LoginDone, caller);
         if (!taken || !LoginStep(s, next)) {
            EndInternal(s, next);
            Disconnect(s);
            Complete(caller, FALSE, NULL);
         }
      } else {
         if (fault != NULL) {
            g_object_unref(fault);
         }
         Disconnect(s);
         // Reads the fault from internal, so it has to come before EndInternal.
         FailWith(caller, internal);
         EndInternal(s, internal);
      }
   }
   if (caller != NULL) {
      g_object_unref(caller);
   }
}

// The answer names a user and a local file that holds the password. The file is read, the ticket
// credentials are replaced by password ones and Login runs again, this time as a plain password
// login ending in LoginDone.
void
TicketDone(SoapCall *internal, SoapSession *s)
{
   SoapCall *caller = soap_call_get_link(G_OBJECT(internal));
   if (caller != NULL) {
      g_object_ref(caller);
   }
   soap_call_unlink(G_OBJECT(internal));
   GValue result = G_VALUE_INIT;
   char *user = NULL, *path = NULL, *password = NULL;
   gsize length = 0;
   bool ok = false;
   if (soap_call_get_result(internal, &result) && G_VALUE_HOLDS(&result, G_TYPE_OBJECT) &&
       g_value_get_object(&result) != NULL) {
      g_object_get(g_value_get_object(&result), "userName", &user, "passwordFilePath", &path, NULL);
      // The file's text is used as it stands, a trailing line break included. A missing or
      // unreadable file leaves ok false.
      ok = user != NULL && path != NULL && g_file_get_contents(path, &password, &length, NULL);
   }
   soap_value_clear(&result);
   if (ok) {
      SoapCredentials_Free(s->credentials);
      s->credentials = SoapCredentials_New(SOAP_CREDENTIALS_PASSWORD, user, password);
      EndInternal(s, internal);
      Login(s, caller);
   } else {
      Disconnect(s);
      // A failed call passes on its fault. A successful one with an unusable answer, or an
      // unreadable file, has none to give.
      if (soap_call_get_state(internal) == SOAP_CALL_FAILED) {
         FailWith(caller, internal);
      } else {
         Complete(caller, FALSE, NULL);
      }
      EndInternal(s, internal);
   }
   if (password != NULL) {
      // Clears by the length read, so bytes after an embedded zero go as well. The copy in the
      // credentials is cleared by LoginStep once it is sent.
      memset(password, 0, length);
   }
   g_free(password);
   g_free(user);
   g_free(path);
   if (caller != NULL) {
      g_object_unref(caller);
   }
}

// Takes over credentials on every path, freeing them when the connect is refused. A refusal comes
// before ClearSession, so the data of the present session is not touched. After that the order
// matters: old data goes, new data, cookies and proxy manager come in, and the state becomes
// Connecting before the GET starts, because later steps assert it.
void
Connect(SoapSession *s, const char *url, SoapCall *call, SoapCredentials *credentials)
{
   // A connect repeated after a certificate decision brings a call that is already marked sent.
   if (call != NULL && soap_call_get_state(call) != SOAP_CALL_SENT) {
      soap_call_mark_sent(call);
   }
   if (soap_connection_get_state(s->connection) != SOAP_CONNECTION_DISCONNECTED) {
      SoapCredentials_Free(credentials);
      Complete(call, FALSE, NULL);
      return;
   }
   // The format has 38 characters with its two-character placeholder, so the sum is two more than
   // the line built below: a key of 100 bytes counts as 138 and gives a line of 136.
   if (credentials->kind == SOAP_CREDENTIALS_COOKIE &&
       strlen(credentials->first) + strlen(SOAP_COOKIE_FORMAT) > SOAP_MAX_COOKIE_LINE) {
      /* No session key is that long: the resume fails rather than carry it. */
      g_message("soapclient: a session cookie of %zu bytes is refused",
                strlen(credentials->first));
      SoapCredentials_Free(credentials);
      Complete(call, FALSE, NULL);
      return;
   }
   ClearSession(s);
   s->serverUrl = g_strdup(url);
   s->credentials = credentials;
   SoapCookieContext *cookies = SoapConnection_NewCookies(s->connection);
   if (credentials->kind == SOAP_CREDENTIALS_SSPI) {
      s->sspi = soap_sspi_new(credentials->first);
   } else if (credentials->kind == SOAP_CREDENTIALS_COOKIE) {
      char *line = g_strdup_printf(SOAP_COOKIE_FORMAT, credentials->first);
      soap_cookie_context_set_cookie(cookies, line);
      g_free(line);
   }
   SoapConnection_NewProxyManager(s->connection);
   SoapConnection_SetState(s->connection, SOAP_CONNECTION_CONNECTING);
   char *discovery = s->serverUrl != NULL
                        ? soap_adapter_discovery_url(soap_connection_get_adapter(s->connection),
                                                     s->serverUrl)
                        : NULL;
   if (discovery == NULL || !DiscoveryGet(s, call, discovery, FirstDiscoveryDone)) {
      Disconnect(s);
      Complete(call, FALSE, NULL);
   }
   g_free(discovery);
}

// Ends the session locally whether or not the server's logout worked; the caller's result alone
// tells the difference. internal is NULL for a resumed session, and soap_connection_logout then
// completes the caller's call itself.
void
LogoutDone(SoapCall *internal, SoapSession *s)
{
   g_assert(soap_connection_get_state(s->connection) == SOAP_CONNECTION_DISCONNECTING);
   SoapCall *caller = internal != NULL ? soap_call_get_link(G_OBJECT(internal)) : NULL;
   if (caller != NULL) {
      g_object_ref(caller);
      soap_call_unlink(G_OBJECT(internal));
   }
   // Read before EndInternal gives up the session's reference to the call.
   gboolean ok = internal == NULL || soap_call_get_state(internal) == SOAP_CALL_SUCCEEDED;
   RemoveKeepAlive(s);
   SoapConnection_DetachAll(s->connection);
   Disconnect(s);
   ClearSession(s);
   if (internal != NULL) {
      EndInternal(s, internal);
   }
   // Completed last, so that a handler finds the connection Disconnected and cleared and may
   // connect again.
   if (caller != NULL) {
      Complete(caller, ok, NULL);
      g_object_unref(caller);
   }
}

} // namespace

// The connection is not referenced, since it owns the session. The table compares calls by address
// and serves as the set of those in flight.
SoapSession *
SoapSession_New(SoapConnection *connection)
{
   SoapSession *s = g_new0(SoapSession, 1);
   s->connection = connection;
   s->internal = g_hash_table_new(g_direct_hash, g_direct_equal);
   return s;
}

void
SoapSession_Free(SoapSession *s)
{
   if (s == NULL) {
      return;
   }
   RemoveKeepAlive(s);
   GList *calls = g_hash_table_get_keys(s->internal);
   for (GList *l = calls; l != NULL; l = l->next) {
      // Disconnects by the session pointer before dropping the reference: a call that something
      // else still holds could complete later and would otherwise run its handler on a freed
      // session.
      g_signal_handlers_disconnect_matched(l->data, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL, s);
      g_object_unref(l->data);
   }
   g_list_free(calls);
   g_hash_table_unref(s->internal);
   SoapCredentials_Free(s->credentials);
   if (s->sspi != NULL) {
      soap_sspi_free(s->sspi);
   }
   g_free(s->serverUrl);
   g_clear_object(&s->sessionManager);
   g_clear_object(&s->userSession);
   g_clear_object(&s->certificateCall);
   g_free(s);
}

gboolean
SoapSession_KeepAliveArmed(SoapConnection *connection)
{
   return SoapConnection_Session(connection)->keepAlive;
}

// Sends one keep-alive at once and leaves the periodic registration as it is.
void
SoapSession_RunKeepAlive(SoapConnection *connection)
{
   KeepAliveFire(SoapConnection_Session(connection));
}

// Borrowed. The record is replaced by the next connect and by a ticket login, and is NULL after
// logout.
const SoapCredentials *
SoapSession_Credentials(SoapConnection *connection)
{
   return SoapConnection_Session(connection)->credentials;
}

GObject *
SoapSession_UserSession(SoapConnection *connection)
{
   return SoapConnection_Session(connection)->userSession;
}

// Takes over credentials, which must not be NULL; Connect frees or keeps them in every case.
void
SoapSession_Connect(SoapConnection *connection, const char *url, SoapCall *call,
                    SoapCredentials *credentials)
{
   g_assert(SOAP_IS_CONNECTION(connection) && credentials != NULL);
   Connect(SoapConnection_Session(connection), url, call, credentials);
}

namespace {

void
LoginWith(SoapConnection *connection, const char *url, SoapCall *call, int kind,
          const char *first, const char *second)
{
   g_return_if_fail(SOAP_IS_CONNECTION(connection));
   SoapCredentials *credentials = SoapCredentials_New(kind, first, second);
   // Happens when the first text is NULL; the connection is left as it was.
   if (credentials == NULL) {
      g_critical("cannot build the credentials of a login");
      return;
   }
   SoapSession_Connect(connection, url, call, credentials);
}

} // namespace

// A NULL password is sent as an empty one, while the user is required.
void
soap_connection_login_password(SoapConnection *connection, const char *url, const char *user,
                               const char *password, SoapCall *call)
{
   LoginWith(connection, url, call, SOAP_CREDENTIALS_PASSWORD, user, password != NULL ? password : "");
}

void
soap_connection_login_text(SoapConnection *connection, const char *url, const char *text,
                           SoapCall *call)
{
   LoginWith(connection, url, call, SOAP_CREDENTIALS_TEXT, text, NULL);
}

// A NULL package becomes an empty text, because credentials without a first text are refused.
void
soap_connection_login_sspi(SoapConnection *connection, const char *url, const char *package,
                           SoapCall *call)
{
   LoginWith(connection, url, call, SOAP_CREDENTIALS_SSPI, package != NULL ? package : "", NULL);
}

// cookie is the bare session key, not a header line; Connect puts it into the cookie format.
// Discovery and content retrieval run as usual, and then no login request is sent.
void
soap_connection_resume(SoapConnection *connection, const char *url, const char *cookie,
                       SoapCall *call)
{
   LoginWith(connection, url, call, SOAP_CREDENTIALS_COOKIE, cookie, NULL);
}

// Applies to discovery GETs started afterwards and stays in force across sessions. It must not be
// set to NULL while such a GET is in flight, because VerifyCertificate asserts that a callback is
// there. userData is passed through as given.
void
soap_connection_set_certificate_callback(SoapConnection *connection, SoapCertificateFn callback,
                                         void *userData)
{
   g_return_if_fail(SOAP_IS_CONNECTION(connection));
   SoapSession *s = SoapConnection_Session(connection);
   s->certificateCallback = callback;
   s->certificateData = userData;
}

void
soap_connection_logout(SoapConnection *connection, SoapCall *call)
{
   if (connection == NULL) {
      g_critical("logout without a connection");
      return;
   }
   g_assert(SOAP_IS_CONNECTION(connection));
   SoapSession *s = SoapConnection_Session(connection);
   if (call != NULL && soap_call_get_state(call) == SOAP_CALL_NEW) {
      soap_call_mark_sent(call);
   }
   SoapConnectionState state = soap_connection_get_state(connection);
   // There is a session to end in these two states only. In any other, including a connect still
   // under way, the call fails and nothing changes.
   if (state != SOAP_CONNECTION_CONNECTED && state != SOAP_CONNECTION_LOST) {
      Complete(call, FALSE, NULL);
      return;
   }
   g_assert(s->sessionManager != NULL);
   // Set before either way of ending, since LogoutDone asserts this state.
   SoapConnection_SetState(connection, SOAP_CONNECTION_DISCONNECTING);
   // The update loop stops before the logout request goes out, so no new wait is sent on a session
   // that is ending.
   soap_proxy_manager_stop(soap_connection_get_proxy_manager(connection), NULL);
   if (s->credentials != NULL && s->credentials->kind == SOAP_CREDENTIALS_COOKIE) {
      /* A resumed session stays open on the server: it is closed here only. */
      LogoutDone(NULL, s);
      Complete(call, TRUE, NULL);
      return;
   }
   SoapCall *internal = NewInternal(s, LogoutDone, call);
   soap_adapter_logout(soap_connection_get_adapter(connection), s->sessionManager, internal);
}
