/*
 * soapProxyManager.cpp --
 *
 *    The connection's proxy manager, as far as the request path needs it:
 *    one live proxy per server object id. A proxy made here belongs to
 *    the connection (its connection field) and carries the id; the
 *    manager holds no reference on it, only a weak reference that takes
 *    it out of both tables when it is finalized. Watched objects are held
 *    with a reference and a count while something follows them.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/soapBindingInt.h"

#include <cstring>

struct _SoapProxyManager {
   GObject parent;
   SoapConnection *connection;   /* not referenced: the connection owns the manager */
   GHashTable *byId;             /* id (owned) -> proxy */
   GHashTable *idOf;             /* proxy -> id (owned) */
   GHashTable *watched;          /* proxy (referenced) -> count */
};

namespace {

struct SoapProxyManagerClass {
   GObjectClass parent;
};

gpointer gParentClass;

void
ProxyGone(gpointer data, GObject *proxy)
{
   SoapProxyManager *manager = static_cast<SoapProxyManager *>(data);
   const char *id = static_cast<const char *>(g_hash_table_lookup(manager->idOf, proxy));
   g_return_if_fail(id != NULL);
   g_hash_table_remove(manager->byId, id);
   g_hash_table_remove(manager->idOf, proxy);
}

void
DropWeak(gpointer proxy, gpointer, gpointer manager)
{
   g_object_weak_unref(G_OBJECT(proxy), ProxyGone, manager);
}

void
SoapProxyManagerFinalize(GObject *object)
{
   SoapProxyManager *self = reinterpret_cast<SoapProxyManager *>(object);
   g_hash_table_unref(self->watched);
   g_hash_table_foreach(self->idOf, DropWeak, self);
   g_hash_table_unref(self->byId);
   g_hash_table_unref(self->idOf);
   G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void
SoapProxyManagerClassInit(gpointer klass, gpointer)
{
   gParentClass = g_type_class_peek_parent(klass);
   G_OBJECT_CLASS(klass)->finalize = SoapProxyManagerFinalize;
}

void
SoapProxyManagerInit(GTypeInstance *instance, gpointer)
{
   SoapProxyManager *self = reinterpret_cast<SoapProxyManager *>(instance);
   self->byId = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
   self->idOf = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
   self->watched = g_hash_table_new_full(g_direct_hash, g_direct_equal, g_object_unref, NULL);
}

} // namespace

GType
soap_proxy_manager_get_type(void)
{
   static gsize id;
   if (g_once_init_enter(&id)) {
      GType type = g_type_register_static_simple(
         G_TYPE_OBJECT, g_intern_static_string("SoapProxyManager"),
         sizeof(SoapProxyManagerClass), SoapProxyManagerClassInit, sizeof(SoapProxyManager),
         SoapProxyManagerInit, (GTypeFlags)0);
      g_once_init_leave(&id, type);
   }
   return id;
}

SoapProxyManager *
soap_proxy_manager_new(SoapConnection *connection)
{
   SoapProxyManager *manager =
      static_cast<SoapProxyManager *>(g_object_new(soap_proxy_manager_get_type(), NULL));
   manager->connection = connection;
   return manager;
}

GObject *
soap_proxy_manager_lookup(SoapProxyManager *manager, const char *id)
{
   g_return_val_if_fail(manager != NULL && id != NULL, NULL);
   return static_cast<GObject *>(g_hash_table_lookup(manager->byId, id));
}

GObject *
soap_proxy_manager_get_proxy(SoapProxyManager *manager, const char *id, GType type)
{
   g_return_val_if_fail(manager != NULL && id != NULL, NULL);
   GObject *known = soap_proxy_manager_lookup(manager, id);
   if (known != NULL) {
      return known;
   }
   g_return_val_if_fail(g_type_is_a(type, soap_proxy_get_type()), NULL);
   GObject *object = G_OBJECT(g_object_new(type, NULL));
   g_assert(object != NULL);
   SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(object, soap_proxy_get_type(), SoapProxy);
   proxy->connection = manager->connection;
   g_free(proxy->id);
   proxy->id = g_strdup(id);
   g_hash_table_replace(manager->byId, g_strdup(id), object);
   g_hash_table_replace(manager->idOf, object, g_strdup(id));
   g_object_weak_ref(object, ProxyGone, manager);
   return object;
}

void
soap_proxy_manager_watch(SoapProxyManager *manager, GObject *proxy)
{
   g_return_if_fail(manager != NULL && G_IS_OBJECT(proxy));
   gpointer count;
   if (g_hash_table_lookup_extended(manager->watched, proxy, NULL, &count)) {
      g_hash_table_insert(manager->watched, g_object_ref(proxy),
                          GUINT_TO_POINTER(GPOINTER_TO_UINT(count) + 1));
      return;
   }
   g_hash_table_insert(manager->watched, g_object_ref(proxy), GUINT_TO_POINTER(1));
}

void
soap_proxy_manager_unwatch(SoapProxyManager *manager, GObject *proxy)
{
   g_return_if_fail(manager != NULL && proxy != NULL);
   gpointer count;
   if (!g_hash_table_lookup_extended(manager->watched, proxy, NULL, &count)) {
      return;
   }
   guint n = GPOINTER_TO_UINT(count);
   if (n > 1) {
      g_hash_table_insert(manager->watched, g_object_ref(proxy), GUINT_TO_POINTER(n - 1));
   } else {
      g_hash_table_remove(manager->watched, proxy);
   }
}

gboolean
soap_proxy_manager_is_watched(SoapProxyManager *manager, GObject *proxy)
{
   g_return_val_if_fail(manager != NULL, FALSE);
   return g_hash_table_contains(manager->watched, proxy);
}

gboolean
SoapTask_IsWatchedId(const char *id)
{
   static const char *const kTaskIds[] = {"task-", "haTask-", "hostTask-", "vmTask-",
                                          "agentTask-"};
   if (id == NULL) {
      return FALSE;
   }
   for (const char *text : kTaskIds) {
      if (strstr(id, text) != NULL) {
         return TRUE;
      }
   }
   return FALSE;
}
