/*
 * soapclient.h --
 *
 *    The web-service client library's public interface: start-up with the
 *    host's poll functions, the boxed value types of the wire format, the
 *    quarks under which generated types and properties carry their schema
 *    data, the two schema registries, GValue helpers, and the HTTP
 *    transport that carries every request over libcurl from the host's
 *    poll loop.
 *
 *    Threading: everything but type registration runs on the host's
 *    poll-loop thread, without locks. The get_type functions are safe from
 *    any thread.
 */
#pragma once

#include <glib-object.h>

#include <cstdint>

#include "pollDefault/poll.h"

/* The names the shared library exports; everything else stays hidden. */
#define SOAP_API extern "C" __attribute__((visibility("default")))

/* The host's poll functions (Poll_AddCallback and Poll_RemoveCallback). */
typedef int (*SoapPollAddFn)(PollClassSet classSet, int flags, PollerFunction f,
                             void *clientData, int type, intptr_t info, void *lock);
typedef bool (*SoapPollRemoveFn)(PollClassSet classSet, int flags, PollerFunction f,
                                 void *clientData, int type);

/* ---- start-up and shutdown ---- */

/*
 * Keeps the two poll functions, initialises GLib's type system and starts
 * the transport without a limit on concurrent transfers; the transport's
 * start result. A second call while the library is up stops the process.
 */
SOAP_API gboolean soap_client_init(SoapPollAddFn pollAdd, SoapPollRemoveFn pollRemove);
/* The poll functions given to soap_client_init (NULL before it). */
SOAP_API SoapPollAddFn soap_client_poll_add(void);
SOAP_API SoapPollRemoveFn soap_client_poll_remove(void);

/* Logs the formatted message at error level and stops the process. */
SOAP_API void soap_fatal_not_implemented(const char *format, ...) G_GNUC_PRINTF(1, 2)
   G_GNUC_NORETURN;

/* ---- boxed value types ---- */

/* soap_time holds a GTimeVal (GLib's time-value layout), copied whole and freed with g_free. */
SOAP_API GType soap_time_get_type(void);
/* soap_text holds a NUL-terminated text: g_strdup / g_free. */
SOAP_API GType soap_text_get_type(void);
/* soap_binary holds a GByteArray: copied with its length, freed with its data. */
SOAP_API GType soap_binary_get_type(void);

#define SOAP_TYPE_TIME (soap_time_get_type())
#define SOAP_TYPE_TEXT (soap_text_get_type())
#define SOAP_TYPE_BINARY (soap_binary_get_type())

/* ---- quarks ---- */

/* The namespace text every generated property stores under soap_prop_ns_quark. */
#define SOAP_SCHEMA_NS_TEXT "urn:pelqar-soap"

SOAP_API GQuark soap_prop_ns_quark(void);
SOAP_API GQuark soap_type_info_quark(void);
SOAP_API GQuark soap_prop_elem_type_quark(void);
SOAP_API GQuark soap_call_link_quark(void);
SOAP_API GQuark soap_schema_ns_quark(void);

/* ---- schema registries ---- */

/* A schema module: a value of the schema-module registry, freed by it. */
struct SoapSchemaModule {
   const char *module;     /* static text of the module; not freed */
   GPtrArray *namespaces;  /* static namespace names; the array is the record's */
   gint32 flags;
};

/* Allocates a record over a new empty namespace list, for registration functions. */
SOAP_API SoapSchemaModule *soap_schema_module_new(const char *module, gint32 flags);

/*
 * The functions that fill the two registries when they are created: the
 * base module's first, then the service module's. A type function enters
 * schema type name -> GType (GSIZE_TO_POINTER) into the table; a module
 * function enters module key -> SoapSchemaModule *.
 */
typedef void (*SoapSchemaRegisterFn)(GHashTable *table);
struct SoapSchemaRegistration {
   SoapSchemaRegisterFn types[2];
   SoapSchemaRegisterFn modules[2];
};

/* GType of a schema type name, or 0. */
SOAP_API GType soap_schema_lookup_type(const char *name);
/* The module record of a module key, or NULL. */
SOAP_API SoapSchemaModule *soap_schema_lookup_module(const char *key);

/* ---- GValue helpers ---- */

/* Unsets a value when it is initialised. */
SOAP_API void soap_value_clear(GValue *value);
/*
 * Reads a property of type G_TYPE_VALUE and copies its inner value into
 * out (unset first when needed; left unset when the inner value is not
 * initialised).
 */
SOAP_API void soap_object_get_value_property(GObject *object, const char *name, GValue *out);
/* Wraps value in a boxed GValue and sets the property with it. */
SOAP_API void soap_object_set_value_property(GObject *object, const char *name,
                                             const GValue *value);

/* ---- transport ---- */

/* The error kinds a transfer ends with (set from libcurl's result or the transport's own). */
enum SoapTransportError {
   SOAP_TRANSPORT_OK = 0,
   SOAP_TRANSPORT_UNSUPPORTED_PROTOCOL = 1,
   SOAP_TRANSPORT_MALFORMED_URL = 3,
   SOAP_TRANSPORT_PROXY_NOT_RESOLVED = 5,
   SOAP_TRANSPORT_HOST_NOT_RESOLVED = 6,
   SOAP_TRANSPORT_CONNECT_FAILED = 7,
   SOAP_TRANSPORT_HTTP_ERROR = 22,
   SOAP_TRANSPORT_TIMED_OUT = 28,
   SOAP_TRANSPORT_TLS_CONNECT = 35,
   SOAP_TRANSPORT_TOO_MANY_REDIRECTS = 47,
   SOAP_TRANSPORT_SEND_RECEIVE = 48,
   SOAP_TRANSPORT_CERTIFICATE = 49,
   SOAP_TRANSPORT_CONNECTION_LOST = 50,
   SOAP_TRANSPORT_STALLED = 51,
   SOAP_TRANSPORT_OTHER = 52,
};

enum SoapTransferMethod {
   SOAP_METHOD_GET = 0,
   SOAP_METHOD_POST = 1,
};

enum {
   SOAP_TRANSFER_TCP_NODELAY = 0x1,
   SOAP_TRANSFER_PROXY_TUNNEL = 0x2,
};

struct SoapTransfer;
struct SoapCookieContext;
struct SoapBodySource;

/* What a finished transfer hands its completion function; freed with soap_transfer_result_free. */
struct SoapTransferResult {
   SoapTransportError error;
   long httpStatus;
   char *body;          /* NUL-terminated copy of the received bytes */
   size_t bodyLength;
   char *effectiveUrl;  /* or NULL */
};

/* Called on the poll-loop thread from a poll callback of its own; may free the transfer. */
typedef void (*SoapTransferDoneFn)(SoapTransfer *transfer, SoapTransferResult *result,
                                   void *userData);
/* Sees the TLS context (an OpenSSL SSL_CTX) before the connection is made. */
typedef void (*SoapCertificateHook)(SoapTransfer *transfer, void *sslCtx, void *userData);

/* The cookie context shared by every transfer created with this value. */
#define SOAP_COOKIE_CONTEXT_SHARED ((SoapCookieContext *)1)

SOAP_API gboolean soap_transport_init(SoapPollAddFn pollAdd, SoapPollRemoveFn pollRemove,
                                      unsigned maximum);
SOAP_API void soap_transport_shutdown(void);

/*
 * A new transfer (NULL when url is NULL or method > 2). body is the POST
 * body text (copied; NULL for none) unless source is given; extraHeader,
 * when not NULL, is the first request header line; caFile names a PEM
 * bundle that verifies the server.
 */
SOAP_API SoapTransfer *soap_transfer_new(const char *url, int method, unsigned flags,
                                         SoapCookieContext *cookies, const char *extraHeader,
                                         const char *body, const char *caFile);
SOAP_API gboolean soap_transfer_add_header(SoapTransfer *transfer, const char *line);
SOAP_API void soap_transfer_set_user_agent(SoapTransfer *transfer, const char *text);
SOAP_API void soap_transfer_set_certificate_hook(SoapTransfer *transfer,
                                                 SoapCertificateHook hook);
/* True when started or queued; false for NULL, no completion function or a transfer not new. */
SOAP_API gboolean soap_transfer_start(SoapTransfer *transfer, SoapTransferDoneFn done,
                                      void *userData);
SOAP_API void soap_transfer_abort(SoapTransfer *transfer);
SOAP_API void soap_transfer_free(SoapTransfer *transfer);
SOAP_API void soap_transfer_result_free(SoapTransferResult *result);

SOAP_API SoapCookieContext *soap_cookie_context_new(void);
/* A cookie line (as libcurl's cookie list takes it) sent once with the next transfer. */
SOAP_API void soap_cookie_context_set_cookie(SoapCookieContext *context, const char *text);
SOAP_API void soap_cookie_context_free(SoapCookieContext *context);

/* ---- faults of the runtime ---- */

/*
 * SoapCallFault: the fault of a call whose answer was missing or could not
 * be read. Derived from the binding's SoapSchemaFault; construct-only
 * properties "kind" (guint, a SoapTransportError), "status" (glong, the
 * HTTP status) and "body" (the answer's text, default "").
 */
SOAP_API GType soap_call_fault_get_type(void);
#define SOAP_TYPE_CALL_FAULT (soap_call_fault_get_type())
/* Readers of the three properties (the fault must be a SoapCallFault). */
SOAP_API guint soap_call_fault_get_kind(GObject *fault);
SOAP_API glong soap_call_fault_get_status(GObject *fault);
SOAP_API const char *soap_call_fault_get_body(GObject *fault);

/* ---- call objects ---- */

typedef struct _SoapCall SoapCall;
typedef struct _SoapConnection SoapConnection;
typedef struct _SoapProxyManager SoapProxyManager;
typedef struct _SoapAdapter SoapAdapter;

/*
 * A call's states; single bits. New -> Sent (handed to a request) ->
 * Accepted (answer arrived, or the server task it follows is queued) ->
 * [Running -> ...] -> Succeeded or Failed. Registered as the GEnum
 * "SoapCallState" with the nicks "new", "sent", "accepted", "running",
 * "succeeded" and "failed".
 */
typedef enum {
   SOAP_CALL_NEW = 1,
   SOAP_CALL_SENT = 2,
   SOAP_CALL_ACCEPTED = 4,
   SOAP_CALL_RUNNING = 8,
   SOAP_CALL_SUCCEEDED = 16,
   SOAP_CALL_FAILED = 32,
} SoapCallState;

SOAP_API GType soap_call_state_get_type(void);
SOAP_API GType soap_call_get_type(void);
#define SOAP_TYPE_CALL (soap_call_get_type())
#define SOAP_IS_CALL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), SOAP_TYPE_CALL))

/* A new call in state New. Signals: "accepted", "progress", "succeeded", "failed". */
SOAP_API SoapCall *soap_call_new(void);
/* The expected result: an array of type with isArray, else type (G_TYPE_NONE: no result). */
SOAP_API void soap_call_set_result_type(SoapCall *call, GType type, gboolean isArray);
/* The element type of an array result (isArray set), else the result's type (0: none). */
SOAP_API GType soap_call_get_result_type(SoapCall *call, gboolean *isArray);
SOAP_API SoapCallState soap_call_get_state(SoapCall *call);
/* False unless Succeeded; then value (uninitialised) gets a copy of the result, or stays unset. */
SOAP_API gboolean soap_call_get_result(SoapCall *call, GValue *value);
/* NULL unless Failed; else the fault (a SoapFault, or NULL) with a reference added. */
SOAP_API GObject *soap_call_get_fault(SoapCall *call);
SOAP_API gboolean soap_call_has_task(SoapCall *call);
/* The followed task's progress, else the stored one (G_MININT32: none known). */
SOAP_API gint32 soap_call_get_progress(SoapCall *call);
SOAP_API gboolean soap_call_task_is_cancelable(SoapCall *call);
/* Sends the task's cancel request (no call) when the task is cancelable; whether it did. */
SOAP_API gboolean soap_call_cancel_task(SoapCall *call);
/*
 * Carries a caller's call through an internal request: stores call as
 * data of object (no reference) and clears it when the call dies; the
 * link also goes with the object.
 */
SOAP_API void soap_call_link(GObject *object, SoapCall *call);
SOAP_API void soap_call_unlink(GObject *object);
SOAP_API SoapCall *soap_call_get_link(GObject *object);

/* ---- connections ---- */

/*
 * A connection's states; single bits. Registered as the GEnum
 * "SoapConnectionState" ("disconnected", "connecting", "connected",
 * "disconnecting", "lost").
 */
typedef enum {
   SOAP_CONNECTION_DISCONNECTED = 1,
   SOAP_CONNECTION_CONNECTING = 2,
   SOAP_CONNECTION_CONNECTED = 4,
   SOAP_CONNECTION_DISCONNECTING = 8,
   SOAP_CONNECTION_LOST = 16,
} SoapConnectionState;

SOAP_API GType soap_connection_state_get_type(void);
SOAP_API GType soap_connection_get_type(void);
#define SOAP_TYPE_CONNECTION (soap_connection_get_type())
#define SOAP_IS_CONNECTION(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), SOAP_TYPE_CONNECTION))

/* A new connection: Disconnected, with the binding's adapter. Properties "state", "content", "root". */
SOAP_API SoapConnection *soap_connection_new(void);

/*
 * Sends method on proxy with the (name, GValue *) pairs that follow, ended
 * by a NULL name; call (New, or NULL to drop the answer unread) receives
 * the outcome on the poll-loop thread. The request text is complete when
 * this returns, so the caller may unset its values at once. A pair whose
 * value is not initialised is left out; when a value cannot be written
 * nothing is sent and the call fails with no fault.
 */
SOAP_API void SoapConnection_Invoke(SoapConnection *connection, GObject *proxy,
                                    const char *method, SoapCall *call, ...) G_GNUC_NULL_TERMINATED;

SOAP_API const char *soap_connection_get_action(SoapConnection *connection);
SOAP_API const char *soap_connection_get_namespace(SoapConnection *connection);
SOAP_API SoapConnectionState soap_connection_get_state(SoapConnection *connection);
/* The namespace names of the schema module registered under the action text (Connected only). */
SOAP_API GPtrArray *soap_connection_get_namespace_names(SoapConnection *connection);
/* Whether name is among them (Connected only). */
SOAP_API gboolean soap_connection_has_namespace(SoapConnection *connection, const char *name);
SOAP_API void soap_connection_set_user_agent(SoapConnection *connection, const char *text);
/* Removes a pending call from the connection: no answer completes it afterwards. */
SOAP_API void soap_connection_cancel_call(SoapConnection *connection, SoapCall *call);
/* Connected -> Lost. */
SOAP_API void soap_connection_mark_lost(SoapConnection *connection);
SOAP_API SoapProxyManager *soap_connection_get_proxy_manager(SoapConnection *connection);
/* The live proxy of id, or a new one of type (returned floating); no reference added. */
SOAP_API GObject *soap_connection_get_proxy(SoapConnection *connection, const char *id,
                                            GType type);
/* Follow or stop following a server object (not a task; tasks are followed by their calls). */
SOAP_API void soap_connection_watch_object(SoapConnection *connection, GObject *proxy);
SOAP_API void soap_connection_unwatch_object(SoapConnection *connection, GObject *proxy);

/* ---- proxy manager ---- */

SOAP_API GType soap_proxy_manager_get_type(void);
/* The live proxy registered under id, or NULL; no reference added. */
SOAP_API GObject *SoapProxyManager_LookupProxy(SoapProxyManager *manager, const char *id);
/* The live proxy of id whatever its type, else a new registered one of type, floating. */
SOAP_API GObject *SoapProxyManager_GetProxy(SoapProxyManager *manager, const char *id,
                                            GType type);
/*
 * Follows the properties of object: the first watch registers a property
 * filter with the server (at most six such requests out at once) and
 * completes call (New, or NULL) when the server reports the object; a
 * further watch only counts and completes at once. partial asks the
 * server for partial updates.
 */
SOAP_API void soap_proxy_manager_watch(SoapProxyManager *manager, gboolean partial,
                                       GObject *object, SoapCall *call);
/* Ends one watch; the last destroys the filter and empties the object's properties. */
SOAP_API void soap_proxy_manager_unwatch(SoapProxyManager *manager, GObject *proxy);
SOAP_API gboolean soap_proxy_manager_is_watched(SoapProxyManager *manager, GObject *proxy);
/*
 * Fetches properties once: specs is a GValueArray of property filter
 * specifications; call succeeds with a GValueArray of the proxies, their
 * properties set.
 */
SOAP_API void soap_proxy_manager_retrieve(SoapProxyManager *manager, gpointer specs,
                                          SoapCall *call);
/* Starts following the server's update sets through collector (once per session). */
SOAP_API void soap_proxy_manager_start(SoapProxyManager *manager, GObject *collector);
/* Ends the update loop and cancels the server's wait (call, or NULL). */
SOAP_API void soap_proxy_manager_stop(SoapProxyManager *manager, SoapCall *call);

/* ---- sessions ---- */

/*
 * The application's answer to a certificate question: accept or reject
 * the server's certificate; may be given at once, from the callback, or
 * later on the poll-loop thread (request then needs a reference of the
 * application's own).
 */
typedef void (*SoapCertificateAnswerFn)(GObject *request, gboolean accept);
/* Asked during the handshake of a discovery request; verifyContext is OpenSSL's X509_STORE_CTX. */
typedef void (*SoapCertificateFn)(GObject *request, void *verifyContext, void *userData,
                                  SoapCertificateAnswerFn answer);
SOAP_API void soap_connection_set_certificate_callback(SoapConnection *connection,
                                                       SoapCertificateFn callback,
                                                       void *userData);
/*
 * Connect to the server at url and log in: call (New or Sent) succeeds
 * once the connection is Connected, or fails with the fault of the step
 * that failed (none when it could not start); the connection must be
 * Disconnected.
 */
SOAP_API void soap_connection_login_password(SoapConnection *connection, const char *url,
                                             const char *user, const char *password,
                                             SoapCall *call);
SOAP_API void soap_connection_login_text(SoapConnection *connection, const char *url,
                                         const char *text, SoapCall *call);
SOAP_API void soap_connection_login_sspi(SoapConnection *connection, const char *url,
                                         const char *package, SoapCall *call);
SOAP_API void soap_connection_resume(SoapConnection *connection, const char *url,
                                     const char *cookie, SoapCall *call);
/* Ends a Connected or Lost session; call (New or NULL) gets the outcome. */
SOAP_API void soap_connection_logout(SoapConnection *connection, SoapCall *call);
/* The flag (0 or 1) of name in the connection's name set; 0 for a name not in it. */
SOAP_API int soap_connection_lookup_name(SoapConnection *connection, const char *name);
/* The schema's default namespace (the binding's), used when discovery finds no module. */
SOAP_API GQuark soap_default_namespace_quark(void);

/* ---- service adapters ---- */

SOAP_API GType soap_adapter_get_type(void);
SOAP_API GType soap_binding_adapter_get_type(void);
SOAP_API GType soap_stub_adapter_get_type(void);
#define SOAP_TYPE_ADAPTER (soap_adapter_get_type())
#define SOAP_TYPE_BINDING_ADAPTER (soap_binding_adapter_get_type())
#define SOAP_TYPE_STUB_ADAPTER (soap_stub_adapter_get_type())

/* The session steps, in slot order; the URL slots return new texts. */
SOAP_API GObject *soap_adapter_create_root(SoapAdapter *adapter);
SOAP_API void soap_adapter_retrieve_content(SoapAdapter *adapter, GObject *root, SoapCall *call);
SOAP_API char *soap_adapter_discovery_url(SoapAdapter *adapter, const char *serverUrl);
SOAP_API char *soap_adapter_second_discovery_url(SoapAdapter *adapter, const char *serverUrl);
SOAP_API void soap_adapter_login(SoapAdapter *adapter, GObject *sessionManager,
                                 const char *user, const char *password, const char *locale,
                                 SoapCall *call);
SOAP_API void soap_adapter_login_by_token(SoapAdapter *adapter, GObject *sessionManager,
                                          const char *token, const char *locale, SoapCall *call);
SOAP_API void soap_adapter_acquire_ticket(SoapAdapter *adapter, GObject *sessionManager,
                                          const char *text, SoapCall *call);
SOAP_API void soap_adapter_login_by_text(SoapAdapter *adapter, GObject *sessionManager,
                                         const char *text, SoapCall *call);
SOAP_API void soap_adapter_logout(SoapAdapter *adapter, GObject *sessionManager, SoapCall *call);
SOAP_API void soap_adapter_keep_alive(SoapAdapter *adapter, GObject *root, SoapCall *call);
SOAP_API char *soap_adapter_request_url(SoapAdapter *adapter, const char *serverUrl);

SOAP_API SoapAdapter *soap_connection_get_adapter(SoapConnection *connection);
/* Replaces the connection's adapter by a new SoapStubAdapter and returns it (owned by the connection). */
SOAP_API SoapAdapter *soap_connection_set_stub_adapter(SoapConnection *connection);
SOAP_API gboolean soap_connection_has_stub_adapter(SoapConnection *connection);
