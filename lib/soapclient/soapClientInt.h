/*
 * soapClientInt.h --
 *
 *    Declarations shared inside the web-service client library: the
 *    transport's records, the transfer's fields, the body source, the rate
 *    meter and the internal setters the library's tests use for the
 *    transfer settings no public operation sets.
 */
#pragma once

#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "misc/byteBuf.h"
#include "soapclient/soapclient.h"

/* The transport's debug switch: set when this variable exists and is not "0". */
#define SOAP_DEBUG_ENV "SOAPCLIENT_DEBUG"
#define SOAP_DEFAULT_USER_AGENT "pelqar-soapclient/1.0"

/*
 * The transport's bounds, each a whole number in the environment variable
 * named here, read when a transfer is created (a value that is not a
 * positive number leaves the default; one above the cap is the cap):
 * the most bytes of an answer's body a transfer keeps (beyond them it
 * fails with SOAP_TRANSPORT_SEND_RECEIVE); the seconds a transfer may take
 * in all, from its set-up to its last byte (then SOAP_TRANSPORT_TIMED_OUT,
 * however steadily bytes trickle in); and the seconds it may go without a
 * byte sent or received in any state (then SOAP_TRANSPORT_STALLED).
 */
#define SOAP_MAX_ANSWER_ENV "SOAPCLIENT_MAX_ANSWER_BYTES"
#define SOAP_MAX_ANSWER_DEFAULT (64u << 20)
#define SOAP_MAX_ANSWER_CAP (1u << 30)
#define SOAP_DEADLINE_ENV "SOAPCLIENT_TIMEOUT_SECONDS"
#define SOAP_DEADLINE_DEFAULT 300u
#define SOAP_STALL_ENV "SOAPCLIENT_STALL_SECONDS"
#define SOAP_STALL_DEFAULT 120u
#define SOAP_SECONDS_CAP (7u * 24 * 3600)
/* A received header line, and the number of them a transfer keeps, at most. */
#define SOAP_MAX_HEADER_LINE 16384u
#define SOAP_MAX_HEADER_LINES 256u
/*
 * The longest cookie line a cookie context takes (a session's key travels
 * in one); libcurl ignores a cookie whose name and value are longer.
 */
#define SOAP_MAX_COOKIE_LINE 4096u

/* The setting in the environment variable name (see above): default unless a number in 1..cap. */
unsigned SoapSetting_Get(const char *name, unsigned dflt, unsigned cap);

/* ---- body source ---- */

/*
 * Filled by each kind of body source: the in-memory one (SoapBody_NewMemory,
 * soapTransfer.cpp).
 */
struct SoapBodySourceOps {
   /* Copies at most size bytes; 0 when nothing remains (the source rewinds itself then). */
   size_t (*read)(SoapBodySource *source, char *buffer, size_t size);
   bool (*rewind)(SoapBodySource *source);
   size_t (*size)(SoapBodySource *source);
   void (*free)(SoapBodySource *source);
};

struct SoapBodySource {
   const SoapBodySourceOps *ops;
};

/* A source over memory; with own clear the bytes are copied. NULL out of memory. */
SoapBodySource *SoapBody_NewMemory(const char *data, size_t length, bool own);

/* ---- rate meter and bandwidth groups ---- */

#define SOAP_RATE_WINDOW_BYTES 65536

struct SoapRateMeter {
   int64_t lastTotal;
   int64_t accumulated;
   int64_t rate;          /* bytes per second */
   int64_t windowStartUs;
   int64_t nowUs;
};

void SoapRateMeter_Clear(SoapRateMeter *meter);
void SoapRateMeter_Update(SoapRateMeter *meter, int64_t total);

/* A set of transfers that share a rate limit per direction (bytes per second, 0 none). */
struct SoapBandwidthGroup {
   int64_t limit[2];   /* 0 send, 1 receive */
   SoapTransfer *first;
};

/* ---- transfers ---- */

enum SoapTransferState {
   SOAP_STATE_NEW = 0,
   SOAP_STATE_SENDING = 1,
   SOAP_STATE_SENT = 2,
   SOAP_STATE_RECEIVING = 3,
   SOAP_STATE_FINISHED = 4,
};

enum {
   SOAP_PAUSE_RECV = CURLPAUSE_RECV,
   SOAP_PAUSE_SEND = CURLPAUSE_SEND,
};

struct SoapTransfer {
   char *url;
   int method;
   unsigned flags;
   SoapCookieContext *cookies;
   CURL *easy;
   curl_slist *requestHeaders;
   curl_slist *receivedHeaders;
   unsigned receivedHeaderCount;
   int state;
   SoapBodySource *body;
   bool ownsBody;
   ByteBuf received;
   unsigned options;          /* bit 0: discard the received body */
   SoapTransferDoneFn done;
   uintptr_t extra[2];
   int64_t startUs;
   void *userData;
   SoapBandwidthGroup *group;
   SoapTransfer *nextInGroup;
   SoapRateMeter upload;
   SoapRateMeter download;
   int pauseBits;
   int64_t rangeTotal;
   int64_t contentLength;
   int64_t rangeFirst;
   int64_t rangeLast;
   int authKind;
   char *credentials;
   char *userAgent;
   char *proxy;
   int proxyKind;
   SoapCertificateHook certHook;
   char *caFile;
   unsigned livenessSec;
   unsigned stallSec[3];      /* sending, sent, receiving */
   unsigned deadlineSec;      /* the whole transfer's, 0 none */
   uint32_t maxAnswer;        /* body bytes kept at most */
   int64_t lastActivityUs;
   curl_socket_t socket;
   CURLcode curlResult;
   int errorOverride;
   /* Which poll callbacks are registered for it. */
   bool deliveryArmed;
   bool livenessArmed;
   bool stallArmed;
   bool resumeArmed;
   bool watchFailArmed;
   bool inMulti;
};

#define SOAP_TRANSFER_DISCARD_BODY 0x1

/*
 * Internal setters (no public operation sets these). A new transfer has
 * the stall time-out of its setting in all three states and no liveness
 * time-out; SoapTransfer_SetTimeouts replaces all four.
 */
void SoapTransfer_SetTimeouts(SoapTransfer *t, unsigned livenessSec, unsigned sendingSec,
                              unsigned sentSec, unsigned receivingSec);
void SoapTransfer_SetAuth(SoapTransfer *t, int kind, const char *credentials);
void SoapTransfer_SetProxy(SoapTransfer *t, int kind, const char *proxy);
void SoapTransfer_SetBandwidthGroup(SoapTransfer *t, SoapBandwidthGroup *group);
/* The received header lines (without CRLF) and the parsed lengths. */
const curl_slist *SoapTransfer_ReceivedHeaders(const SoapTransfer *t);

/* Sets a transfer up on its easy handle and adds it to the multi handle (transport). */
bool SoapTransferSetup(SoapTransfer *t);
/* Enters state finished, removing the delivery, liveness, stall and resume callbacks. */
void SoapTransferFinish(SoapTransfer *t);
/* Leaves the bandwidth group, if any. */
void SoapTransferLeaveGroup(SoapTransfer *t);
/* Wall-clock microseconds. */
int64_t SoapNowUs(void);

/* libcurl callbacks of a transfer (soapTransfer.cpp). */
size_t SoapTransferHeader(char *data, size_t size, size_t count, void *transfer);
size_t SoapTransferWrite(char *data, size_t size, size_t count, void *transfer);
size_t SoapTransferRead(char *buffer, size_t size, size_t count, void *transfer);
curlioerr SoapTransferIoctl(CURL *easy, int cmd, void *transfer);

/* Bandwidth limiting: 0 to go on, or the pause code after arming a resume. */
size_t SoapBandwidthLimit(SoapTransfer *t, int direction);
/* The resume poll callback a pause arms (data: the transfer). */
void SoapBandwidthResume(void *transfer);

/* ---- the transport (soapTransport.cpp) ---- */

bool SoapDebugEnabled(void);
/* Registers one-shot and periodic poll callbacks in the main class through the host's functions. */
int SoapPollAdd(int flags, PollerFunction f, void *data, int type, intptr_t info);
bool SoapPollRemove(int flags, PollerFunction f, void *data, int type);
/* Active transfers and maximum. */
bool SoapTransportRegister(SoapTransfer *t);
void SoapTransportUnregister(SoapTransfer *t);
bool SoapTransportAddHandle(SoapTransfer *t);
void SoapTransportRemoveHandle(SoapTransfer *t);
bool SoapTransportShuttingDown(void);
/* Drives the multi handle once from outside a socket or timer callback. */
void SoapTransportKick(void);
/* Removes a transfer from the waiting queue; true when it was there. */
bool SoapTransportUnqueue(SoapTransfer *t);
/* A socket that the open-socket function made: a watch left on its descriptor goes. */
void SoapTransportSocketOpened(curl_socket_t s);
/* Whether the transfer's socket has a watch (one of an idle cached connection does not count). */
bool SoapTransportSocketWatched(curl_socket_t s);
/* Whether the descriptor has a watch, idle or not. */
bool SoapTransportHasWatch(curl_socket_t s);
/* Schedules delivery of a finished transfer. */
void SoapTransportScheduleDelivery(SoapTransfer *t);
/* The periodic stall check of a transfer (data: the transfer). */
void SoapStallCheck(void *transfer);
/* The liveness and stall checks, armed at set-up. */
void SoapTransportArmChecks(SoapTransfer *t);

/* The process-wide cookie context (created on first use, freed at shutdown). */
SoapCookieContext *SoapCookiesShared(void);
void SoapCookiesFreeShared(void);
/* Applies the context's options to an easy handle at set-up; detaches the share at the end. */
void SoapCookiesApply(SoapCookieContext *context, CURL *easy);
void SoapCookiesDetach(SoapCookieContext *context, CURL *easy);

/* For the tests: installs the registration table (NULL: the library's own) and drops the registries. */
void SoapRegistry_SetRegistration(const SoapSchemaRegistration *registration);

/*
 * The schema faults the sessions branch on (soapRegistry.cpp): the one a
 * server answers an update request of a session it no longer knows with,
 * and the one that carries its token ("base64Token") in the rounds of an
 * SSPI login. Both are the binding's classes of those wire names.
 */
GType soap_not_authenticated_fault_get_type(void);
GType soap_sspi_challenge_fault_get_type(void);

/* ---- the request path (soapConnection, soapCall, soapEncode, soapDecode) ---- */

typedef struct _xmlNode xmlNode;

/* GValueArray's GType (GLib marks the macro itself deprecated). */
#define SOAP_TYPE_VALUE_ARRAY (g_value_array_get_type())

/* The namespaces of the SOAP 1.1 envelope and of XML Schema's instance attributes. */
#define SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define SOAP_XSI_NS "http://www.w3.org/2001/XMLSchema-instance"
/* The object-data key of a pending call's connection; SOAP_CALL_DETACHED marks a detached call. */
#define SOAP_CALL_CONNECTION_KEY "soap-call-connection"
#define SOAP_CALL_DETACHED ((gpointer)1)

/*
 * Appends the (name, GValue *) pairs of args up to the NULL name: a value
 * that is not initialised is skipped; the first that cannot be written
 * stops the run, and the result is false.
 */
gboolean soap_encode_args(va_list args, SoapConnection *connection, GString *text);
gboolean soap_encode_value(SoapConnection *connection, GString *text, const char *name,
                           const GValue *value);

/*
 * The properties of class type (an object type), as GLib lists them
 * (ancestors first), made once per class and kept; *count their number.
 */
GParamSpec *const *soap_class_properties(GType type, guint *count);

/* The decoder: each fills an uninitialised value and says whether it decoded. */
gboolean soap_decode_body(SoapConnection *connection, const char *method, xmlNode *body,
                          GType expected, gboolean isArray, GValue *value);
gboolean soap_decode_element(SoapConnection *connection, xmlNode *node, GType expected,
                             GValue *value);
gboolean soap_decode_array(xmlNode *first, SoapConnection *connection, GType elementType,
                           GValue *value);
gboolean soap_decode_object(SoapConnection *connection, xmlNode *node, GType type,
                            GValue *value);
gboolean soap_decode_fault(SoapConnection *connection, xmlNode *fault, GValue *value);

/*
 * What an answer gives a call: parses result's body (no DTD, no network)
 * and reads its Body against method and the expected result; a result
 * with a transport error gives a SoapCallFault of its kind and status. Returns
 * whether the call succeeds; value is left holding the result, the fault,
 * or nothing. Used by the completion handler and the fuzz target.
 */
gboolean SoapResponse_Read(SoapConnection *connection, const char *method, GType expected,
                           gboolean isArray, const SoapTransferResult *result, GValue *value);
/*
 * Appends the request SoapConnection_Invoke sends for method on proxy with
 * the (name, GValue *) pairs that follow (NULL-ended); false when an
 * argument could not be written.
 */
gboolean SoapRequest_Build(SoapConnection *connection, GObject *proxy, const char *method,
                           GString *envelope, ...) G_GNUC_NULL_TERMINATED;
/* A new SoapCallFault with the given kind and status, and body when not NULL. */
GObject *SoapCallFault_New(guint kind, glong status, const char *body);

/* Call internals: New -> Sent; a state change with its signal; the outcome of the request. */
void soap_call_mark_sent(SoapCall *call);
void soap_call_set_state(SoapCall *call, SoapCallState state);
void soap_call_complete(SoapCall *call, gboolean ok, GValue *value);

/*
 * The internal calls of a session or a proxy manager (owner): Hold runs
 * handler(call, owner) on either outcome and keeps the call in held (which
 * takes the caller's reference); Release stops the handler and drops the
 * reference held kept, when it kept one.
 */
void SoapInternalCall_Hold(GHashTable *held, SoapCall *call, GCallback handler, gpointer owner);
void SoapInternalCall_Release(GHashTable *held, SoapCall *call, gpointer owner);

/*
 * The session data the session set-up learns (and tests choose): the
 * server URL, the action text under which the schema module is
 * registered, the method namespace, the no-action flag. Texts copied.
 */
void SoapConnection_Settle(SoapConnection *connection, const char *url, const char *action,
                           const char *ns, gboolean noAction);
/* Sets the state, with the change notification of "state". */
void SoapConnection_SetState(SoapConnection *connection, SoapConnectionState state);
/* Pending calls of the connection, and its requests in flight with or without a call (for tests). */
guint SoapConnection_PendingCount(SoapConnection *connection);
guint SoapConnection_InFlight(SoapConnection *connection);

SoapProxyManager *soap_proxy_manager_new(SoapConnection *connection);
/*
 * Applies one change to object: resolves path to the object that holds
 * its last component and adds, assigns or removes (the schema's change
 * operations) value there. Whether it changed anything.
 */
gboolean SoapProxyManager_ApplyChange(GObject *object, const char *path, int op,
                                      const GValue *value);
/* Applies an update set as the update loop does (for benchmarks and tests). */
void SoapProxyManager_ApplyUpdateSet(SoapProxyManager *manager, GObject *set);
/* For tests: the version text of the last update set, the retry's state and the filter requests out. */
const char *SoapProxyManager_Version(SoapProxyManager *manager);
gboolean SoapProxyManager_RetryArmed(SoapProxyManager *manager);
gint64 SoapProxyManager_RetryDelay(SoapProxyManager *manager);
guint SoapProxyManager_FilterRequests(SoapProxyManager *manager);
guint SoapProxyManager_Queued(SoapProxyManager *manager);

/* ---- the session (soapSession.cpp) ---- */

enum {
   SOAP_CREDENTIALS_PASSWORD = 0,   /* user name, password */
   SOAP_CREDENTIALS_TEXT = 1,       /* one text */
   SOAP_CREDENTIALS_SSPI = 2,       /* SSPI package name */
   SOAP_CREDENTIALS_TICKET = 3,     /* user name for a local ticket */
   SOAP_CREDENTIALS_COOKIE = 4,     /* a session cookie value */
};

/* A login's credentials: texts copied; wiped when freed. */
struct SoapCredentials {
   int kind;
   char *first;
   char *second;
};

/* NULL for an unknown kind or no first text. */
SoapCredentials *SoapCredentials_New(int kind, const char *first, const char *second);
SoapCredentials *SoapCredentials_Copy(const SoapCredentials *credentials);
void SoapCredentials_Free(SoapCredentials *credentials);

struct SoapSession;
SoapSession *SoapSession_New(SoapConnection *connection);
/* At the connection's finalizing, after its pending calls were detached. */
void SoapSession_Free(SoapSession *session);
/* Connects and logs in with credentials (taken): the entry of every login kind, and of kind 3. */
void SoapSession_Connect(SoapConnection *connection, const char *url, SoapCall *call,
                         SoapCredentials *credentials);
/* For tests: the keep-alive's registration and one run of it, the credentials kept, the user session. */
gboolean SoapSession_KeepAliveArmed(SoapConnection *connection);
void SoapSession_RunKeepAlive(SoapConnection *connection);
const SoapCredentials *SoapSession_Credentials(SoapConnection *connection);
GObject *SoapSession_UserSession(SoapConnection *connection);

/*
 * The discovery documents' readers (no network, no DTD): the versions
 * document gives the action (module key) and namespace of the first
 * registered module; the service description gives the module key.
 */
#include <string>
bool SoapDiscovery_ReadVersions(const char *body, size_t length, std::string *action,
                                std::string *ns);
bool SoapDiscovery_ReadDescription(const char *body, size_t length, std::string *module);

/* Whether pointer is a connection not yet finalized (it is not dereferenced). */
gboolean SoapConnection_IsLive(gconstpointer connection);

/*
 * A binding object's connection field (*field) is a plain pointer: the
 * connection records the field while it names it and sets it to NULL when
 * the connection is finalized. RecordHolder makes *field name connection
 * (NULL or a finalized one: none), moving the record from the one before;
 * ForgetHolder drops the record and clears *field, as the holder's
 * finalizer must.
 */
void SoapConnection_RecordHolder(gpointer *field, gpointer connection);
void SoapConnection_ForgetHolder(gpointer *field);

/* What the session keeps in the connection. */
SoapSession *SoapConnection_Session(SoapConnection *connection);
GObject *SoapConnection_GetContent(SoapConnection *connection);
/* Both keep a reference of their own (NULL clears). */
void SoapConnection_SetContent(SoapConnection *connection, GObject *content);
GObject *SoapConnection_GetRoot(SoapConnection *connection);
void SoapConnection_SetRoot(SoapConnection *connection, GObject *root);
/* A new cookie context for the session (requests in flight keep the old one); it is returned. */
SoapCookieContext *SoapConnection_NewCookies(SoapConnection *connection);
/* A new proxy manager for the session. */
void SoapConnection_NewProxyManager(SoapConnection *connection);
/* Ends a pending call's request here: its transfer is aborted, nothing completes the call. */
gboolean SoapConnection_AbortCall(SoapConnection *connection, SoapCall *call);
/* Detaches every pending call: no answer completes them. */
void SoapConnection_DetachAll(SoapConnection *connection);
const char *SoapConnection_GetUserAgent(SoapConnection *connection);

/* ---- SSPI tokens (soapSspi.cpp) ---- */

struct SoapSspi;
SoapSspi *soap_sspi_new(const char *package);
/* The next token as new Base64 text; false when the round fails or is the third. */
bool soap_sspi_next_token(SoapSspi *context, char **token);
/* Keeps the server's token; false when the text is not Base64. */
bool soap_sspi_set_server_token(SoapSspi *context, const char *token);
void soap_sspi_free(SoapSspi *context);

/* ---- the connection name set (soapNameSet.cpp) ---- */

/* The filled table (name -> GINT_TO_POINTER(flag)); NULL with a critical line when it cannot be made. */
GHashTable *soap_name_set_new(void);
/* The table's entries, in order, for tests. */
struct SoapNameEntry {
   const char *name;
   int flag;
};
extern const SoapNameEntry kSoapNameSet[];
extern const size_t kSoapNameSetCount;
/* The five id texts of server tasks that the proxy manager follows while a call watches them. */
gboolean SoapTask_IsWatchedId(const char *id);
