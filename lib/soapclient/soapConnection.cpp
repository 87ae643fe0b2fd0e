/*
 * soapConnection.cpp --
 *
 *    SoapConnection, the client's handle on one web-service endpoint, and
 *    the request path: SoapConnection_Invoke writes the SOAP 1.1 request
 *    (the method element in the connection's namespace, the target
 *    reference, the encoded arguments), posts it through the transport,
 *    and the completion handler reads the answer into the caller's call.
 *
 *    Connection states (single bits), set by the session set-up:
 *
 *       Disconnected --connect--> Connecting --login--> Connected
 *       Connected --logout--> Disconnecting --> Disconnected
 *       Connected --soap_connection_mark_lost--> Lost
 *
 *    A pending call: entered in the pending-call table (call -> method
 *    name and transfer) without a reference, and tied to the call's
 *    lifetime by a weak reference: a caller that releases its last
 *    reference while the request is out aborts the transfer and takes the
 *    call out of the table, and no completion runs. The call carries the
 *    connection as object data under SOAP_CALL_CONNECTION_KEY. Detaching
 *    (soap_connection_cancel_call, finalizing the connection) sets that
 *    data to SOAP_CALL_DETACHED and takes one reference on the call, which
 *    the transfer's completion releases without completing the call; the
 *    transfer then ends without touching the connection. The cookie
 *    context is shared by the connection and its requests in flight and
 *    goes with the last of them.
 *
 *    Poll-loop thread only; no locks.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"

#include <cstdarg>

namespace {

// Holds the connection object and carries a request from SoapConnection_Invoke through
// RequestBuild and the transfer to InvokeDone, which reads the answer and completes the call. A
// request with a call has two records: a Request that travels with the transfer and a PendingCall
// in the table; both must be in place before the transfer starts. SoapConnection_Settle has to
// supply url, action and namespace before the first request. A request ends in InvokeDone,
// CallGone or SoapConnection_AbortCall, or within Invoke if it could not be sent, and whichever
// ends it frees the transfer and the Request. A table of live connections lets binding objects
// hold plain pointers that are cleared at finalization.
#define SOAP_ENVELOPE_HEAD                                                         \
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                 \
   "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"" \
   " xmlns:soapenv=\"" SOAP_ENVELOPE_NS "\""                                       \
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""                               \
   " xmlns:xsi=\"" SOAP_XSI_NS "\">\n<soapenv:Body>\n"
// Closes the two elements that the head leaves open, so the two macros must be changed together.
#define SOAP_ENVELOPE_FOOT "\n</soapenv:Body>\n</soapenv:Envelope>"
// Used for the SOAPAction header alone; the method element in RequestBuild spells out its own urn
// prefix.
#define SOAP_ACTION_PREFIX "urn:"

struct SoapSessionCookies;

// Allocated by GObject with the instance and zero-filled, so the strings, content and root are
// NULL until set. The connection owns a reference or copy of what it points to here, except for
// the pending calls and the holder fields, which belong to others.
struct SoapConnectionPrivate {
   SoapConnectionState state;
   GObject *content;
   GObject *root;
   GHashTable *pending;        /* SoapCall * (not referenced) -> PendingCall */
   char *url;
   char *action;
   char *ns;
   // When NULL, no user agent is set on the transfer and its own default applies.
   char *userAgent;
   // TRUE sends the SOAPAction header with an empty quoted value instead of leaving the header
   // out.
   gboolean noAction;
   SoapSessionCookies *cookies;
   SoapProxyManager *proxies;
   SoapAdapter *adapter;
   GHashTable *names;          /* the name set: name -> flag */
   SoapSession *session;
   GHashTable *holders;        /* gpointer * fields of binding objects that name this connection */
};

/*
 * The session's cookie context, shared by the connection and every
 * request it started: a transfer uses it until it ends, which may be after
 * the connection is gone.
 */
struct SoapSessionCookies {
   SoapCookieContext *context;
   // One share for the connection and one for every Request not yet freed. SoapConnection_InFlight
   // derives its count from this number, so a share taken for another purpose would be counted as
   // a request.
   int refs;
};

// A plain increment is enough because all users run on the poll-loop thread.
SoapSessionCookies *
CookiesRef(SoapSessionCookies *cookies)
{
   cookies->refs++;
   return cookies;
}

void
CookiesUnref(SoapSessionCookies *cookies)
{
   if (--cookies->refs == 0) {
      soap_cookie_context_free(cookies->context);
      g_free(cookies);
   }
}

/* One request in flight: the transfer's user data. call is NULL for a request without one. */
struct Request {
   // Not referenced by the request itself. While the call is pending, its weak reference ends the
   // transfer before the pointer can go stale; once detached, the reference taken by Detach keeps
   // it valid.
   SoapCall *call;
   SoapSessionCookies *cookies;
};

// Gives back the share of the cookies and leaves the call alone. It must come after the transfer
// is freed, because the transfer uses the cookie context and this may be the last share.
void
RequestFree(Request *request)
{
   CookiesUnref(request->cookies);
   g_free(request);
}

/* What a pending call's entry holds. */
struct PendingCall {
   // Owned by the entry. InvokeDone takes it over and leaves NULL, because it needs the name after
   // the entry is gone.
   char *method;
   // NULL for a request whose arguments could not be written. The entry does not own the transfer
   // or the request, so whoever removes the entry must read both out first if it has to free them.
   SoapTransfer *transfer;
   Request *request;
};

struct SoapConnectionClass {
   GObjectClass parent;
};

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_STATE, PROP_CONTENT, PROP_ROOT };

gpointer gParentClass;
// Written twice: first when the type is registered, then adjusted in the class initialiser to the
// offset that is finally used on instances.
gint gPrivateOffset;
/* Every connection alive: the binding's holders keep theirs as a plain pointer. */
GHashTable *gLive;

} // namespace

struct _SoapConnection {
   GObject parent;
   SoapConnectionPrivate *priv;
};

namespace {

// Called by the table whenever an entry is removed, so a PendingCall pointer is dead after
// g_hash_table_remove.
void
PendingFree(gpointer data)
{
   PendingCall *pending = static_cast<PendingCall *>(data);
   g_free(pending->method);
   g_free(pending);
}

void CallGone(gpointer connection, GObject *call);

/* Takes call out of the pending-call table and drops the weak reference; its transfer. */
SoapTransfer *
Unpend(SoapConnection *connection, SoapCall *call)
{
   PendingCall *pending =
      static_cast<PendingCall *>(g_hash_table_lookup(connection->priv->pending, call));
   g_assert(pending != NULL);
   // Read before the removal below, which frees the entry.
   SoapTransfer *transfer = pending->transfer;
   // Function and data must be the same pair that SoapConnection_Invoke registered, or GObject
   // will not find the weak reference. Left in place, it would later run CallGone with a
   // connection that may be gone.
   g_object_weak_unref(G_OBJECT(call), CallGone, connection);
   g_hash_table_remove(connection->priv->pending, call);
   return transfer;
}

/* The answer no longer completes call; the reference taken here is the completion's to drop. */
void
Detach(SoapConnection *connection, SoapCall *call)
{
   g_assert(g_object_get_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY) == connection);
   // The returned transfer is ignored on purpose: it keeps running, and InvokeDone frees it when
   // it ends.
   Unpend(connection, call);
   // The mark is what InvokeDone tests first, so that it takes the branch that does not look at
   // the connection.
   g_object_set_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY, SOAP_CALL_DETACHED);
   g_object_ref(call);
}

/* A pending call was finalized: its request is of no use any more. */
void
CallGone(gpointer data, GObject *call)
{
   // Runs while the call is being disposed, so its address serves as a table key and nothing more.
   // The weak reference has already fired and must not be removed again, which is why Unpend is
   // not used here.
   SoapConnection *connection = static_cast<SoapConnection *>(data);
   PendingCall *pending =
      static_cast<PendingCall *>(g_hash_table_lookup(connection->priv->pending, call));
   g_return_if_fail(pending != NULL);
   SoapTransfer *transfer = pending->transfer;
   Request *request = pending->request;
   g_hash_table_remove(connection->priv->pending, call);
   // Aborted before the request is freed, since the request is the transfer's user data. No
   // completion follows an abort, so the transfer and the request are released here.
   soap_transfer_abort(transfer);
   soap_transfer_free(transfer);
   RequestFree(request);
}

// The properties can be read but not set from outside. Of the three, state alone sends a change
// notification, through SoapConnection_SetState; content and root change silently.
void
SoapConnectionGetProperty(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
   SoapConnectionPrivate *p = reinterpret_cast<SoapConnection *>(object)->priv;
   switch (id) {
   case PROP_STATE:
      g_value_set_enum(value, p->state);
      break;
   case PROP_CONTENT:
      g_value_set_object(value, p->content);
      break;
   case PROP_ROOT:
      g_value_set_object(value, p->root);
      break;
   default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
   }
}

void
SoapConnectionFinalize(GObject *object)
{
   SoapConnection *connection = reinterpret_cast<SoapConnection *>(object);
   SoapConnectionPrivate *p = connection->priv;
   // From here on SoapConnection_IsLive answers FALSE for this address, so code running during the
   // teardown can no longer record a holder on this connection.
   g_hash_table_remove(gLive, connection);
   /* The binding's objects that recorded this connection no longer reach it. */
   GHashTableIter it;
   gpointer field;
   g_hash_table_iter_init(&it, p->holders);
   while (g_hash_table_iter_next(&it, &field, NULL)) {
      *static_cast<gpointer *>(field) = NULL;
   }
   g_hash_table_unref(p->holders);
   p->holders = NULL;
   /*
    * The session (its keep-alive, its own calls) and the proxy manager
    * (its update wait) end their requests first; the application's calls
    * still pending are detached.
    */
   SoapSession_Free(p->session);
   p->session = NULL;
   g_clear_object(&p->proxies);
   // Must run before the table is released: it removes the weak references, which would otherwise
   // call CallGone with a freed connection when an application drops its call later.
   SoapConnection_DetachAll(connection);
   g_hash_table_unref(p->pending);
   if (p->names != NULL) {
      g_hash_table_unref(p->names);
   }
   g_clear_object(&p->adapter);
   g_free(p->url);
   g_free(p->action);
   g_free(p->ns);
   g_free(p->userAgent);
   // Gives up just the connection's share. Detached requests still in flight keep the context
   // until their transfers end.
   CookiesUnref(p->cookies);
   g_clear_object(&p->content);
   g_clear_object(&p->root);
   // Comes last, since the parent's finalizer ends the object's life and the private data must not
   // be used after it.
   G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void
SoapConnectionClassInit(gpointer klass, gpointer)
{
   gParentClass = g_type_class_peek_parent(klass);
   // Has to happen before the first instance is initialised, because SoapConnectionInit uses the
   // offset to find its private data.
   g_type_class_adjust_private_offset(klass, &gPrivateOffset);
   GObjectClass *object = G_OBJECT_CLASS(klass);
   object->get_property = SoapConnectionGetProperty;
   object->finalize = SoapConnectionFinalize;
   g_object_class_install_property(object, PROP_STATE,
      g_param_spec_enum("state", "state", "the connection's state",
                        soap_connection_state_get_type(), SOAP_CONNECTION_DISCONNECTED,
                        G_PARAM_READABLE));
   g_object_class_install_property(object, PROP_CONTENT,
      g_param_spec_object("content", "content", "the service content", G_TYPE_OBJECT,
                          G_PARAM_READABLE));
   g_object_class_install_property(object, PROP_ROOT,
      g_param_spec_object("root", "root", "the service root proxy", G_TYPE_OBJECT,
                          G_PARAM_READABLE));
}

void
SoapConnectionInit(GTypeInstance *instance, gpointer)
{
   SoapConnection *connection = reinterpret_cast<SoapConnection *>(instance);
   connection->priv =
      static_cast<SoapConnectionPrivate *>(G_STRUCT_MEMBER_P(connection, gPrivateOffset));
   SoapConnectionPrivate *p = connection->priv;
   p->state = SOAP_CONNECTION_DISCONNECTED;
   // Keys have no destroy function because the table holds no reference on calls; values are freed
   // by PendingFree.
   p->pending = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, PendingFree);
   g_assert(p->pending != NULL);
   p->cookies = g_new0(SoapSessionCookies, 1);
   p->cookies->context = soap_cookie_context_new();
   p->cookies->refs = 1;
   // The proxy manager and, further down, the session receive the connection while it is still
   // being set up, so they may store the pointer but cannot count on fields that are filled in
   // later.
   p->proxies = soap_proxy_manager_new(connection);
   p->adapter = static_cast<SoapAdapter *>(g_object_new(soap_binding_adapter_get_type(), NULL));
   p->names = soap_name_set_new();
   p->session = SoapSession_New(connection);
   p->holders = g_hash_table_new(g_direct_hash, g_direct_equal);
   // Created with the first connection and kept for the life of the process. It stores addresses
   // without references, so being listed does not keep a connection alive.
   if (gLive == NULL) {
      gLive = g_hash_table_new(g_direct_hash, g_direct_equal);
   }
   g_hash_table_add(gLive, connection);
}

/* The completion handler of a request's transfer. */
void
InvokeDone(SoapTransfer *transfer, SoapTransferResult *result, void *userData)
{
   Request *request = static_cast<Request *>(userData);
   SoapCall *call = request->call;
   // The type test comes before the data is read. A request without a call gives NULL here and is
   // sorted out by the next condition.
   gpointer data = call != NULL && SOAP_IS_CALL(call)
                      ? g_object_get_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY)
                      : NULL;
   if (call == NULL || data == SOAP_CALL_DETACHED) {
      /*
       * Sent without a call, the answer is dropped unread; for a detached
       * call the connection is gone: release the reference its detaching
       * took and complete nothing.
       */
      soap_transfer_free(transfer);
      soap_transfer_result_free(result);
      RequestFree(request);
      if (call != NULL) {
         // Balances the reference taken by Detach and may finalize the call, so it comes last in
         // this branch.
         g_object_unref(call);
      }
      return;
   }
   SoapConnection *connection = static_cast<SoapConnection *>(data);
   g_assert(connection != NULL);
   PendingCall *pending =
      static_cast<PendingCall *>(g_hash_table_lookup(connection->priv->pending, call));
   g_assert(pending != NULL);
   // Moved out of the entry, because Unpend below frees the entry together with any name still in
   // it, while the name is needed to read the answer.
   char *method = pending->method;
   pending->method = NULL;
   // The table holds no reference, and the completion may make the caller drop its last one. This
   // reference keeps the call valid until the end of the function.
   g_object_ref(call);
   Unpend(connection, call);
   // Cleared before completion, so code that runs from there sees a call that is no longer pending
   // or tied to the connection.
   g_object_set_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY, NULL);

   gboolean isArray = FALSE;
   GType expected = soap_call_get_result_type(call, &isArray);
   GValue outcome = G_VALUE_INIT;
   // May return FALSE with a fault in the outcome or with the outcome unset; both are passed on as
   // they are.
   gboolean ok = SoapResponse_Read(connection, method, expected, isArray, result, &outcome);
   // The connection is not used after this point, so a completion that releases it does no harm to
   // the cleanup below. The outcome is cleared right after the call returns and is valid for the
   // caller just until then, unless copied.
   soap_call_complete(call, ok, &outcome);
   soap_value_clear(&outcome);
   g_free(method);
   soap_transfer_free(transfer);
   soap_transfer_result_free(result);
   RequestFree(request);
   g_object_unref(call);
}

/*
 * The whole request: envelope head, the method element in the
 * connection's namespace, the target reference, the arguments, the
 * closing tags. False when an argument could not be written.
 */
gboolean
RequestBuild(SoapConnection *connection, GObject *proxy, const char *method, GString *envelope,
             va_list args)
{
   SoapProxy *target = G_TYPE_CHECK_INSTANCE_CAST(proxy, soap_proxy_get_type(), SoapProxy);
   // Looked up on the proxy's exact type, as type data is not inherited by derived types.
   // SoapConnection_Invoke asserts that it exists.
   const char *schema =
      static_cast<const char *>(g_type_get_qdata(G_OBJECT_TYPE(proxy), soap_type_info_quark()));
   g_string_append(envelope, SOAP_ENVELOPE_HEAD);
   // The namespace is stored without its prefix: for example, test/2.0 becomes urn:test/2.0 here.
   g_string_append_printf(envelope, "<%s xmlns=\"urn:%s\">", method, connection->priv->ns);
   // Ids are text from the server and may contain markup characters, so they are escaped. A proxy
   // without an id is written with empty content.
   char *id = g_markup_escape_text(target->id != NULL ? target->id : "", -1);
   g_string_append_printf(envelope, "<_this type=\"%s\">%s</_this>", schema, id);
   g_free(id);
   gboolean encoded = soap_encode_args(args, connection, envelope);
   // Written even if an argument failed, so the text looks complete in both cases. The returned
   // flag is the one sign of failure, and a caller must not send the text when it is FALSE.
   g_string_append_printf(envelope, "</%s>" SOAP_ENVELOPE_FOOT, method);
   return encoded;
}

} // namespace

// Variadic front of RequestBuild that produces the text without sending it, so the encoding can be
// used without a transfer. The text is appended to what the string already holds, and the name and
// value pairs end with NULL.
gboolean
SoapRequest_Build(SoapConnection *connection, GObject *proxy, const char *method,
                  GString *envelope, ...)
{
   va_list args;
   va_start(args, envelope);
   gboolean encoded = RequestBuild(connection, proxy, method, envelope, args);
   va_end(args);
   return encoded;
}

GType
soap_connection_state_get_type(void)
{
   static gsize id;
   // Static because GLib keeps a pointer to this array after registration; the zero entry marks
   // its end.
   static const GEnumValue values[] = {
      {SOAP_CONNECTION_DISCONNECTED, "SOAP_CONNECTION_DISCONNECTED", "disconnected"},
      {SOAP_CONNECTION_CONNECTING, "SOAP_CONNECTION_CONNECTING", "connecting"},
      {SOAP_CONNECTION_CONNECTED, "SOAP_CONNECTION_CONNECTED", "connected"},
      {SOAP_CONNECTION_DISCONNECTING, "SOAP_CONNECTION_DISCONNECTING", "disconnecting"},
      {SOAP_CONNECTION_LOST, "SOAP_CONNECTION_LOST", "lost"},
      {0, NULL, NULL}};
   if (g_once_init_enter(&id)) {
      g_once_init_leave(&id, g_enum_register_static(
                                g_intern_static_string("SoapConnectionState"), values));
   }
   return id;
}

GType
soap_connection_get_type(void)
{
   static gsize id;
   if (g_once_init_enter(&id)) {
      GType type = g_type_register_static_simple(
         G_TYPE_OBJECT, g_intern_static_string("SoapConnection"), sizeof(SoapConnectionClass),
         SoapConnectionClassInit, sizeof(SoapConnection), SoapConnectionInit, (GTypeFlags)0);
      // Done before the type id is published, so no other code can create an instance while the
      // private offset is still unset.
      gPrivateOffset = g_type_add_instance_private(type, sizeof(SoapConnectionPrivate));
      g_once_init_leave(&id, type);
   }
   return id;
}

// The new connection is disconnected and has no address, action or namespace.
// SoapConnection_Invoke asserts all three, so SoapConnection_Settle must come first.
SoapConnection *
soap_connection_new(void)
{
   return static_cast<SoapConnection *>(g_object_new(soap_connection_get_type(), NULL));
}

void
SoapConnection_Settle(SoapConnection *connection, const char *url, const char *action,
                      const char *ns, gboolean noAction)
{
   g_return_if_fail(SOAP_IS_CONNECTION(connection));
   SoapConnectionPrivate *p = connection->priv;
   // The old strings are freed before the new ones are copied, so the arguments must not be
   // pointers obtained from this connection, such as the result of soap_connection_get_action.
   g_free(p->url);
   g_free(p->action);
   g_free(p->ns);
   p->url = g_strdup(url);
   p->action = g_strdup(action);
   p->ns = g_strdup(ns);
   p->noAction = noAction;
}

void
SoapConnection_SetState(SoapConnection *connection, SoapConnectionState state)
{
   g_return_if_fail(SOAP_IS_CONNECTION(connection));
   connection->priv->state = state;
   // Sent after the new state is stored, so handlers read the new value. It is sent for every
   // call, also when the state did not change, and no transition is checked here.
   g_object_notify(G_OBJECT(connection), "state");
}

// Counts calls that can still be completed. Requests sent without a call and detached calls are
// not in the table; SoapConnection_InFlight covers those.
guint
SoapConnection_PendingCount(SoapConnection *connection)
{
   return g_hash_table_size(connection->priv->pending);
}

guint
SoapConnection_InFlight(SoapConnection *connection)
{
   // The connection's own share is subtracted: with two requests out, refs is 3 and the result 2.
   // After SoapConnection_NewCookies the count starts again at 0, as older requests hold shares of
   // the previous context.
   return (guint)(connection->priv->cookies->refs - 1);
}

gboolean
SoapConnection_IsLive(gconstpointer connection)
{
   // Compares the address without reading through it, which is why a pointer to a finalized
   // connection may be passed.
   return connection != NULL && gLive != NULL && g_hash_table_contains(gLive, connection);
}

// Makes a plain pointer field follow the connection's life: finalization sets the field to NULL.
// The field must hold NULL or an earlier recorded connection on entry, because its old content is
// looked up. If the new connection is not live, the field ends up NULL.
void
SoapConnection_RecordHolder(gpointer *field, gpointer connection)
{
   if (*field == connection) {
      return;
   }
   SoapConnection_ForgetHolder(field);
   if (SoapConnection_IsLive(connection)) {
      // The address of the field is stored, not its content. The owner must call
      // SoapConnection_ForgetHolder before the field's memory is released, or finalization would
      // write into it.
      g_hash_table_add(static_cast<SoapConnection *>(connection)->priv->holders, field);
      *field = connection;
   }
}

void
SoapConnection_ForgetHolder(gpointer *field)
{
   // The old pointer may be NULL or belong to a finalized connection; in both cases there is no
   // table to update and the field is simply cleared.
   if (SoapConnection_IsLive(*field)) {
      SoapConnectionPrivate *p = static_cast<SoapConnection *>(*field)->priv;
      if (p->holders != NULL) {
         g_hash_table_remove(p->holders, field);
      }
   }
   *field = NULL;
}

SoapSession *
SoapConnection_Session(SoapConnection *connection)
{
   g_assert(SOAP_IS_CONNECTION(connection));
   return connection->priv->session;
}

GObject *
SoapConnection_GetContent(SoapConnection *connection)
{
   return connection->priv->content;
}

void
SoapConnection_SetContent(SoapConnection *connection, GObject *content)
{
   SoapConnectionPrivate *p = connection->priv;
   // The new object is referenced before the old one is released, so setting the same object again
   // cannot destroy it in between.
   if (content != NULL) {
      g_object_ref(content);
   }
   g_clear_object(&p->content);
   p->content = content;
}

GObject *
SoapConnection_GetRoot(SoapConnection *connection)
{
   return connection->priv->root;
}

void
SoapConnection_SetRoot(SoapConnection *connection, GObject *root)
{
   SoapConnectionPrivate *p = connection->priv;
   if (root != NULL) {
      g_object_ref(root);
   }
   g_clear_object(&p->root);
   p->root = root;
}

// Starts a fresh cookie context. Requests already out keep the old one through their own shares;
// later requests use the new one. The returned context still belongs to the connection.
SoapCookieContext *
SoapConnection_NewCookies(SoapConnection *connection)
{
   SoapConnectionPrivate *p = connection->priv;
   CookiesUnref(p->cookies);
   p->cookies = g_new0(SoapSessionCookies, 1);
   p->cookies->context = soap_cookie_context_new();
   p->cookies->refs = 1;
   return p->cookies->context;
}

void
SoapConnection_NewProxyManager(SoapConnection *connection)
{
   SoapConnectionPrivate *p = connection->priv;
   // g_clear_object empties the field before it drops the reference, so while the old manager is
   // torn down soap_connection_get_proxy_manager returns NULL. Borrowed pointers to the old
   // manager are not valid after this.
   g_clear_object(&p->proxies);
   p->proxies = soap_proxy_manager_new(connection);
}

// Ends the request at once, unlike Detach, which lets the transfer run on. The call is not
// completed, and FALSE means it was not pending and nothing was changed.
gboolean
SoapConnection_AbortCall(SoapConnection *connection, SoapCall *call)
{
   SoapConnectionPrivate *p = connection->priv;
   PendingCall *pending = static_cast<PendingCall *>(g_hash_table_lookup(p->pending, call));
   if (pending == NULL) {
      return FALSE;
   }
   // Taken before Unpend, which frees the entry that holds it.
   Request *request = pending->request;
   SoapTransfer *transfer = Unpend(connection, call);
   g_object_set_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY, NULL);
   soap_transfer_abort(transfer);
   soap_transfer_free(transfer);
   RequestFree(request);
   return TRUE;
}

void
SoapConnection_DetachAll(SoapConnection *connection)
{
   // Works on a copy of the keys, because Detach removes entries and a table must not change while
   // it is being iterated.
   GList *calls = g_hash_table_get_keys(connection->priv->pending);
   for (GList *l = calls; l != NULL; l = l->next) {
      Detach(connection, static_cast<SoapCall *>(l->data));
   }
   g_list_free(calls);
}

const char *
SoapConnection_GetUserAgent(SoapConnection *connection)
{
   return connection->priv->userAgent;
}

int
soap_connection_lookup_name(SoapConnection *connection, const char *name)
{
   g_assert(SOAP_IS_CONNECTION(connection) && connection->priv->names != NULL);
   // The result 0 stands for a NULL name as well as for a name that is not in the set.
   return name != NULL ? GPOINTER_TO_INT(g_hash_table_lookup(connection->priv->names, name)) : 0;
}

SoapConnectionState
soap_connection_get_state(SoapConnection *connection)
{
   g_return_val_if_fail(SOAP_IS_CONNECTION(connection), SOAP_CONNECTION_DISCONNECTED);
   return connection->priv->state;
}

const char *
soap_connection_get_action(SoapConnection *connection)
{
   g_assert(SOAP_IS_CONNECTION(connection) && connection->priv->action != NULL);
   return connection->priv->action;
}

const char *
soap_connection_get_namespace(SoapConnection *connection)
{
   g_assert(SOAP_IS_CONNECTION(connection) && connection->priv->ns != NULL);
   return connection->priv->ns;
}

GPtrArray *
soap_connection_get_namespace_names(SoapConnection *connection)
{
   g_assert(SOAP_IS_CONNECTION(connection));
   // May be asked just while connected; any other state is a programming error that ends the
   // program. The array belongs to the schema module, and the result is NULL when no module is
   // registered for the action.
   g_assert(connection->priv->state == SOAP_CONNECTION_CONNECTED);
   SoapSchemaModule *module = soap_schema_lookup_module(connection->priv->action);
   return module != NULL ? module->namespaces : NULL;
}

gboolean
soap_connection_has_namespace(SoapConnection *connection, const char *name)
{
   g_assert(name != NULL);
   GPtrArray *names = soap_connection_get_namespace_names(connection);
   // The NULL test in the condition makes a missing module count as having no namespaces.
   for (guint i = 0; names != NULL && i < names->len; i++) {
      if (g_strcmp0(static_cast<const char *>(g_ptr_array_index(names, i)), name) == 0) {
         return TRUE;
      }
   }
   return FALSE;
}

// Applies to requests built afterwards, since the text is handed to a transfer when it is created.
// Passing NULL returns to the transfer's default.
void
soap_connection_set_user_agent(SoapConnection *connection, const char *text)
{
   g_return_if_fail(SOAP_IS_CONNECTION(connection));
   g_free(connection->priv->userAgent);
   connection->priv->userAgent = g_strdup(text);
}

void
soap_connection_cancel_call(SoapConnection *connection, SoapCall *call)
{
   g_assert(SOAP_IS_CONNECTION(connection) && SOAP_IS_CALL(call));
   // The call must still be pending, so cancelling twice or after completion fails here. After the
   // detach the caller gets no completion, while the request still counts in
   // SoapConnection_InFlight until its transfer ends.
   g_assert(g_hash_table_contains(connection->priv->pending, call));
   Detach(connection, call);
}

// Changes the state and notifies, but leaves pending calls and their transfers as they are.
void
soap_connection_mark_lost(SoapConnection *connection)
{
   g_assert(SOAP_IS_CONNECTION(connection));
   g_assert(connection->priv->state == SOAP_CONNECTION_CONNECTED);
   SoapConnection_SetState(connection, SOAP_CONNECTION_LOST);
}

SoapProxyManager *
soap_connection_get_proxy_manager(SoapConnection *connection)
{
   g_return_val_if_fail(SOAP_IS_CONNECTION(connection), NULL);
   return connection->priv->proxies;
}

GObject *
soap_connection_get_proxy(SoapConnection *connection, const char *id, GType type)
{
   return SoapProxyManager_GetProxy(soap_connection_get_proxy_manager(connection), id, type);
}

void
soap_connection_watch_object(SoapConnection *connection, GObject *proxy)
{
   // Task proxies are refused here and in the counterpart below.
   g_assert(!G_TYPE_CHECK_INSTANCE_TYPE(proxy, quarn_ombrel_task_get_type()));
   soap_proxy_manager_watch(soap_connection_get_proxy_manager(connection), FALSE, proxy, NULL);
}

void
soap_connection_unwatch_object(SoapConnection *connection, GObject *proxy)
{
   g_assert(!G_TYPE_CHECK_INSTANCE_TYPE(proxy, quarn_ombrel_task_get_type()));
   soap_proxy_manager_unwatch(soap_connection_get_proxy_manager(connection), proxy);
}

SoapAdapter *
soap_connection_get_adapter(SoapConnection *connection)
{
   g_return_val_if_fail(SOAP_IS_CONNECTION(connection), NULL);
   return connection->priv->adapter;
}

SoapAdapter *
soap_connection_set_stub_adapter(SoapConnection *connection)
{
   g_return_val_if_fail(SOAP_IS_CONNECTION(connection), NULL);
   // The old adapter is released, so pointers from soap_connection_get_adapter must be fetched
   // again after this. The result is borrowed from the connection.
   g_clear_object(&connection->priv->adapter);
   connection->priv->adapter =
      static_cast<SoapAdapter *>(g_object_new(soap_stub_adapter_get_type(), NULL));
   return connection->priv->adapter;
}

gboolean
soap_connection_has_stub_adapter(SoapConnection *connection)
{
   g_return_val_if_fail(SOAP_IS_CONNECTION(connection), FALSE);
   return G_TYPE_CHECK_INSTANCE_TYPE(connection->priv->adapter, soap_stub_adapter_get_type());
}

// Takes the arguments as name and value pairs closed by NULL. With a call, the outcome is reported
// through the call, and a request that cannot be sent completes it with failure before this
// function returns, so the caller must be ready for that. Without a call, neither answer nor
// failure is reported.
void
SoapConnection_Invoke(SoapConnection *connection, GObject *proxy, const char *method,
                      SoapCall *call, ...)
{
   g_assert(SOAP_IS_CONNECTION(connection));
   SoapConnectionPrivate *p = connection->priv;
   g_assert(p->url != NULL && p->action != NULL && p->ns != NULL);
   g_assert(proxy != NULL && G_IS_OBJECT(proxy));
   g_assert(g_type_is_a(G_OBJECT_TYPE(proxy), soap_proxy_get_type()));
   g_assert(g_type_get_qdata(G_OBJECT_TYPE(proxy), soap_type_info_quark()) != NULL);
   g_assert(method != NULL);
   if (call != NULL) {
      g_assert(SOAP_IS_CALL(call));
      // The table has one entry per call, so a call can be out once at a time.
      g_assert(!g_hash_table_contains(p->pending, call));
   }

   GString *envelope = g_string_new(NULL);
   va_list args;
   va_start(args, call);
   gboolean encoded = RequestBuild(connection, proxy, method, envelope, args);
   va_end(args);

   // Stays NULL when an argument could not be written; the code below treats this like a transfer
   // that would not start.
   SoapTransfer *transfer = NULL;
   if (encoded) {
      g_assert(p->cookies != NULL);
      transfer = soap_transfer_new(p->url, SOAP_METHOD_POST, 0, p->cookies->context, NULL,
                                   envelope->str, NULL);
   }
   g_string_free(envelope, TRUE);
   if (transfer != NULL) {
      // With the action test/2.0 the header value is urn:test/2.0 in quotes; with noAction it is a
      // pair of quotes with nothing between them.
      char *action = p->noAction ? g_strdup("SOAPAction: \"\"")
                                 : g_strdup_printf("SOAPAction: \"%s%s\"", SOAP_ACTION_PREFIX,
                                                   p->action);
      soap_transfer_add_header(transfer, "Content-Type: text/xml; charset=utf-8");
      soap_transfer_add_header(transfer, "Expect: ");
      soap_transfer_add_header(transfer, action);
      g_free(action);
      if (p->userAgent != NULL) {
         soap_transfer_set_user_agent(transfer, p->userAgent);
      }
   }

   Request *request = g_new0(Request, 1);
   request->call = call;
   // Takes a share before the transfer starts, so the cookie context outlives the connection if
   // the request does.
   request->cookies = CookiesRef(p->cookies);
   if (call == NULL) {
      if (transfer == NULL || !soap_transfer_start(transfer, InvokeDone, request)) {
         soap_transfer_free(transfer);
         RequestFree(request);
      }
      return;
   }
   PendingCall *pending = g_new0(PendingCall, 1);
   pending->method = g_strdup(method);
   pending->transfer = transfer;
   pending->request = request;
   // The entry, the connection data and the weak reference are set up before the start, because
   // InvokeDone asserts that it finds the entry and the connection.
   g_hash_table_insert(p->pending, call, pending);
   soap_call_mark_sent(call);
   g_object_set_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY, connection);
   g_object_weak_ref(G_OBJECT(call), CallGone, connection);
   // After a successful start the transfer and the request belong to whichever of InvokeDone,
   // CallGone or SoapConnection_AbortCall ends the request.
   if (transfer != NULL && soap_transfer_start(transfer, InvokeDone, request)) {
      return;
   }
   /* Not sent (an argument that cannot be written, or no transfer): the call fails with nothing. */
   g_object_ref(call);
   // Removes the entry and the weak reference first, so that releasing the call during its
   // completion cannot reach CallGone and free the transfer and request a second time.
   Unpend(connection, call);
   g_object_set_data(G_OBJECT(call), SOAP_CALL_CONNECTION_KEY, SOAP_CALL_DETACHED);
   soap_call_complete(call, FALSE, NULL);
   g_object_unref(call);
   soap_transfer_free(transfer);
   RequestFree(request);
}
