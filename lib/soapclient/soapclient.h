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
