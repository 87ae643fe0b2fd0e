/*
 * soapAdapter.cpp --
 *
 *    The service adapter: the session steps (root proxy, content
 *    retrieval, discovery and request URLs, the four logins, logout,
 *    keep-alive) behind eleven class slots, so the session logic names no
 *    type or method of the generated binding. SoapBindingAdapter maps each
 *    step to the binding's stubs; SoapStubAdapter answers only the URL
 *    steps and stops the process for the others.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"

/* The discovery documents and request paths of the two adapters. */
#define SOAP_BINDING_VERSIONS_FORMAT "%s/ombrelServiceVersions.xml"
#define SOAP_BINDING_DESCRIPTION_FORMAT "%s/ombrelService.wsdl"
#define SOAP_STUB_VERSIONS_FORMAT "%s/stubServiceVersions.xml"
#define SOAP_STUB_REQUEST_FORMAT "%s/stub"

struct _SoapAdapter {
   GObject parent;
};

namespace {

struct SoapAdapterClass {
   GObjectClass parent;
   GObject *(*createRoot)(SoapAdapter *self);
   void (*retrieveContent)(SoapAdapter *self, GObject *root, SoapCall *call);
   char *(*discoveryUrl)(SoapAdapter *self, const char *url);
   char *(*secondDiscoveryUrl)(SoapAdapter *self, const char *url);
   void (*login)(SoapAdapter *self, GObject *manager, const char *user, const char *password,
                 const char *locale, SoapCall *call);
   void (*loginByToken)(SoapAdapter *self, GObject *manager, const char *token,
                        const char *locale, SoapCall *call);
   void (*acquireTicket)(SoapAdapter *self, GObject *manager, const char *text, SoapCall *call);
   void (*loginByText)(SoapAdapter *self, GObject *manager, const char *text, SoapCall *call);
   void (*logout)(SoapAdapter *self, GObject *manager, SoapCall *call);
   void (*keepAlive)(SoapAdapter *self, GObject *root, SoapCall *call);
   char *(*requestUrl)(SoapAdapter *self, const char *url);
};

SoapAdapterClass *
Klass(SoapAdapter *adapter)
{
   g_assert(G_TYPE_CHECK_INSTANCE_TYPE(adapter, soap_adapter_get_type()));
   return G_TYPE_INSTANCE_GET_CLASS(adapter, soap_adapter_get_type(), SoapAdapterClass);
}

void
AdapterClassInit(gpointer klass, gpointer)
{
   SoapAdapterClass *c = static_cast<SoapAdapterClass *>(klass);
   c->createRoot = NULL;
   c->retrieveContent = NULL;
   c->discoveryUrl = NULL;
   c->secondDiscoveryUrl = NULL;
   c->login = NULL;
   c->loginByToken = NULL;
   c->acquireTicket = NULL;
   c->loginByText = NULL;
   c->logout = NULL;
   c->keepAlive = NULL;
   c->requestUrl = NULL;
}

/* ---- SoapBindingAdapter ---- */

QuarnOmbrelServiceInstance *
Root(GObject *root)
{
   return G_TYPE_CHECK_INSTANCE_CAST(root, quarn_ombrel_service_instance_get_type(),
                                     QuarnOmbrelServiceInstance);
}

QuarnOmbrelSessionManager *
Manager(GObject *manager)
{
   return G_TYPE_CHECK_INSTANCE_CAST(manager, quarn_ombrel_session_manager_get_type(),
                                     QuarnOmbrelSessionManager);
}

GObject *
BindingCreateRoot(SoapAdapter *)
{
   return G_OBJECT(g_object_new(quarn_ombrel_service_instance_get_type(), NULL));
}

void
BindingRetrieveContent(SoapAdapter *, GObject *root, SoapCall *call)
{
   quarn_ombrel_service_instance_retrieve_content(Root(root), call);
}

char *
BindingDiscoveryUrl(SoapAdapter *, const char *url)
{
   return g_strdup_printf(SOAP_BINDING_VERSIONS_FORMAT, url);
}

char *
BindingSecondDiscoveryUrl(SoapAdapter *, const char *url)
{
   return g_strdup_printf(SOAP_BINDING_DESCRIPTION_FORMAT, url);
}

void
BindingLogin(SoapAdapter *, GObject *manager, const char *user, const char *password,
             const char *locale, SoapCall *call)
{
   quarn_ombrel_session_manager_login(Manager(manager), user, password, locale, call);
}

void
BindingLoginByToken(SoapAdapter *, GObject *manager, const char *token, const char *locale,
                    SoapCall *call)
{
   quarn_ombrel_session_manager_login_by_sspi(Manager(manager), token, locale, call);
}

void
BindingAcquireTicket(SoapAdapter *, GObject *manager, const char *text, SoapCall *call)
{
   quarn_ombrel_session_manager_acquire_local_ticket(Manager(manager), text, call);
}

void
BindingLoginByText(SoapAdapter *, GObject *manager, const char *text, SoapCall *call)
{
   quarn_ombrel_session_manager_clone_session(Manager(manager), text, call);
}

void
BindingLogout(SoapAdapter *, GObject *manager, SoapCall *call)
{
   quarn_ombrel_session_manager_logout(Manager(manager), call);
}

void
BindingKeepAlive(SoapAdapter *, GObject *root, SoapCall *call)
{
   quarn_ombrel_service_instance_current_time(Root(root), call);
}

char *
BindingRequestUrl(SoapAdapter *, const char *url)
{
   return g_strdup(url);
}

void
BindingClassInit(gpointer klass, gpointer)
{
   SoapAdapterClass *c = static_cast<SoapAdapterClass *>(klass);
   c->createRoot = BindingCreateRoot;
   c->retrieveContent = BindingRetrieveContent;
   c->discoveryUrl = BindingDiscoveryUrl;
   c->secondDiscoveryUrl = BindingSecondDiscoveryUrl;
   c->login = BindingLogin;
   c->loginByToken = BindingLoginByToken;
   c->acquireTicket = BindingAcquireTicket;
   c->loginByText = BindingLoginByText;
   c->logout = BindingLogout;
   c->keepAlive = BindingKeepAlive;
   c->requestUrl = BindingRequestUrl;
}

/* ---- SoapStubAdapter ---- */

#define SOAP_NOT_IMPLEMENTED() \
   soap_fatal_not_implemented("%s:%d: not implemented by the stub adapter", __FILE__, __LINE__)

GObject *
StubCreateRoot(SoapAdapter *)
{
   SOAP_NOT_IMPLEMENTED();
}

void
StubRetrieveContent(SoapAdapter *, GObject *, SoapCall *)
{
   SOAP_NOT_IMPLEMENTED();
}

char *
StubDiscoveryUrl(SoapAdapter *, const char *url)
{
   return g_strdup_printf(SOAP_STUB_VERSIONS_FORMAT, url);
}

char *
StubSecondDiscoveryUrl(SoapAdapter *, const char *)
{
   return NULL;
}

void
StubLogin(SoapAdapter *, GObject *, const char *, const char *, const char *, SoapCall *)
{
   SOAP_NOT_IMPLEMENTED();
}

void
StubLoginByToken(SoapAdapter *, GObject *, const char *, const char *, SoapCall *)
{
   SOAP_NOT_IMPLEMENTED();
}

void
StubAcquireTicket(SoapAdapter *, GObject *, const char *, SoapCall *)
{
   SOAP_NOT_IMPLEMENTED();
}

void
StubLoginByText(SoapAdapter *, GObject *, const char *, SoapCall *)
{
   SOAP_NOT_IMPLEMENTED();
}

void
StubLogout(SoapAdapter *, GObject *, SoapCall *)
{
   SOAP_NOT_IMPLEMENTED();
}

void
StubKeepAlive(SoapAdapter *, GObject *, SoapCall *)
{
}

char *
StubRequestUrl(SoapAdapter *, const char *url)
{
   return g_strdup_printf(SOAP_STUB_REQUEST_FORMAT, url);
}

void
StubClassInit(gpointer klass, gpointer)
{
   SoapAdapterClass *c = static_cast<SoapAdapterClass *>(klass);
   c->createRoot = StubCreateRoot;
   c->retrieveContent = StubRetrieveContent;
   c->discoveryUrl = StubDiscoveryUrl;
   c->secondDiscoveryUrl = StubSecondDiscoveryUrl;
   c->login = StubLogin;
   c->loginByToken = StubLoginByToken;
   c->acquireTicket = StubAcquireTicket;
   c->loginByText = StubLoginByText;
   c->logout = StubLogout;
   c->keepAlive = StubKeepAlive;
   c->requestUrl = StubRequestUrl;
}

GType
Register(gsize *id, GType parent, const char *name, GClassInitFunc init, GTypeFlags flags)
{
   if (g_once_init_enter(id)) {
      GType type = g_type_register_static_simple(parent, g_intern_static_string(name),
                                                 sizeof(SoapAdapterClass), init,
                                                 sizeof(SoapAdapter), NULL, flags);
      g_once_init_leave(id, type);
   }
   return *id;
}

} // namespace

GType
soap_adapter_get_type(void)
{
   static gsize id;
   return Register(&id, G_TYPE_OBJECT, "SoapAdapter", AdapterClassInit, G_TYPE_FLAG_ABSTRACT);
}

GType
soap_binding_adapter_get_type(void)
{
   static gsize id;
   return Register(&id, soap_adapter_get_type(), "SoapBindingAdapter", BindingClassInit,
                   (GTypeFlags)0);
}

GType
soap_stub_adapter_get_type(void)
{
   static gsize id;
   return Register(&id, soap_adapter_get_type(), "SoapStubAdapter", StubClassInit,
                   (GTypeFlags)0);
}

GObject *
soap_adapter_create_root(SoapAdapter *adapter)
{
   return Klass(adapter)->createRoot(adapter);
}

void
soap_adapter_retrieve_content(SoapAdapter *adapter, GObject *root, SoapCall *call)
{
   Klass(adapter)->retrieveContent(adapter, root, call);
}

char *
soap_adapter_discovery_url(SoapAdapter *adapter, const char *serverUrl)
{
   return Klass(adapter)->discoveryUrl(adapter, serverUrl);
}

char *
soap_adapter_second_discovery_url(SoapAdapter *adapter, const char *serverUrl)
{
   return Klass(adapter)->secondDiscoveryUrl(adapter, serverUrl);
}

void
soap_adapter_login(SoapAdapter *adapter, GObject *sessionManager, const char *user,
                   const char *password, const char *locale, SoapCall *call)
{
   Klass(adapter)->login(adapter, sessionManager, user, password, locale, call);
}

void
soap_adapter_login_by_token(SoapAdapter *adapter, GObject *sessionManager, const char *token,
                            const char *locale, SoapCall *call)
{
   Klass(adapter)->loginByToken(adapter, sessionManager, token, locale, call);
}

void
soap_adapter_acquire_ticket(SoapAdapter *adapter, GObject *sessionManager, const char *text,
                            SoapCall *call)
{
   Klass(adapter)->acquireTicket(adapter, sessionManager, text, call);
}

void
soap_adapter_login_by_text(SoapAdapter *adapter, GObject *sessionManager, const char *text,
                           SoapCall *call)
{
   Klass(adapter)->loginByText(adapter, sessionManager, text, call);
}

void
soap_adapter_logout(SoapAdapter *adapter, GObject *sessionManager, SoapCall *call)
{
   Klass(adapter)->logout(adapter, sessionManager, call);
}

void
soap_adapter_keep_alive(SoapAdapter *adapter, GObject *root, SoapCall *call)
{
   Klass(adapter)->keepAlive(adapter, root, call);
}

char *
soap_adapter_request_url(SoapAdapter *adapter, const char *serverUrl)
{
   return Klass(adapter)->requestUrl(adapter, serverUrl);
}
