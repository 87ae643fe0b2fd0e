/*
 * soapBindingSupport.cpp --
 *
 *    What the generated binding's classes share: the instance
 *    initialiser and the empty text, property
 *    installation with its namespace and element-type data, the entry of
 *    a type into the schema-name table, the unknown-id warning, and the
 *    stores of properties that name server objects by id. The generated
 *    accessors call them on the poll-loop thread; the proxies whose ids
 *    they keep are resolved and released by the runtime's proxy table.
 *    Secret texts (a secret property's old value, a secret argument once
 *    written) are overwritten before they are freed.
 */
#include "soapclient/binding/soapBindingSupport.h"

#include <atomic>
#include <cstring>

#include "soapclient/soapBindingInt.h"
#include "soapclient/soapClientInt.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

const char soap_binding_empty_text[] = "";

void
soap_binding_enter_module(GHashTable *table, const char *key, const char *module, gint32 flags,
                          const char *const *names, guint count)
{
   SoapSchemaModule *record = soap_schema_module_new(module, flags);
   for (guint i = 0; i < count; i++) {
      g_ptr_array_add(record->namespaces, (gpointer)g_intern_static_string(names[i]));
   }
   g_hash_table_insert(table, (gpointer)g_intern_static_string(key), record);
}

namespace {

std::atomic<SoapBindingWipeHook> gWipeHook{nullptr};

void
SoapBindingWipe(char *text)
{
   size_t length = strlen(text);
   explicit_bzero(text, length);
   SoapBindingWipeHook hook = gWipeHook.load(std::memory_order_acquire);
   if (hook != NULL) {
      hook(text, length);
   }
}

} // namespace

void
soap_binding_set_wipe_hook(SoapBindingWipeHook hook)
{
   gWipeHook.store(hook, std::memory_order_release);
}

void
soap_binding_wipe_text(GValue *value)
{
   char *text = G_VALUE_HOLDS_STRING(value) ? (char *)g_value_get_string(value) : NULL;
   if (text != NULL) {
      SoapBindingWipe(text);
   }
}

void
soap_binding_free_secret(gchar *text)
{
   if (text != NULL) {
      SoapBindingWipe(text);
      g_free(text);
   }
}

void
soap_schema_instance_init(GTypeInstance *, gpointer)
{
}

const char *
soap_binding_base_namespace(void)
{
   return g_quark_to_string(soap_schema_ns_quark());
}

void
soap_binding_install(GObjectClass *klass, guint id, GParamSpec *spec, const char *ns,
                     GType elementType)
{
   g_param_spec_set_qdata(spec, soap_prop_ns_quark(),
                          (gpointer)g_quark_to_string(g_quark_from_static_string(ns)));
   if (elementType != 0) {
      g_param_spec_set_qdata(spec, soap_prop_elem_type_quark(), GSIZE_TO_POINTER(elementType));
   }
   g_object_class_install_property(klass, id, spec);
}

namespace {

GQuark
MarksQuark(void)
{
   static GQuark quark = g_quark_from_static_string("soap-prop-marks");
   return quark;
}

} // namespace

void
soap_binding_mark(GParamSpec *spec, guint mark)
{
   g_param_spec_set_qdata(spec, MarksQuark(), GUINT_TO_POINTER(soap_binding_marks(spec) | mark));
}

guint
soap_binding_marks(GParamSpec *spec)
{
   return GPOINTER_TO_UINT(g_param_spec_get_qdata(spec, MarksQuark()));
}

void
soap_binding_enter(GHashTable *table, GType type)
{
   gpointer wire = g_type_get_qdata(type, soap_type_info_quark());
   g_hash_table_insert(table, wire, GSIZE_TO_POINTER(type));
}

void
soap_binding_warn_invalid_id(GObject *object, guint id, GParamSpec *pspec, const char *where)
{
   g_log(NULL, G_LOG_LEVEL_WARNING, "%s: invalid %s id %u for \"%s\" of type `%s' in `%s'", where,
         "property", id, pspec->name, G_PARAM_SPEC_TYPE_NAME(pspec), G_OBJECT_TYPE_NAME(object));
}

void
soap_binding_free_array(GValueArray *array)
{
   if (array != NULL) {
      g_value_array_free(array);
   }
}

namespace {

/* The proxy a GValue holds, or NULL; the value must hold an object type. */
SoapProxy *
HeldProxy(const GValue *value)
{
   GObject *object = static_cast<GObject *>(g_value_get_object(value));
   if (object == NULL) {
      return NULL;
   }
   return G_TYPE_CHECK_INSTANCE_CAST(object, soap_proxy_get_type(), SoapProxy);
}

bool
HoldsProxy(const GValue *value)
{
   return G_IS_VALUE(value) && g_type_is_a(G_VALUE_TYPE(value), soap_proxy_get_type());
}

/* Whether every element of given holds a proxy class (NULL objects included). */
bool
AllProxies(GValueArray *given)
{
   for (guint i = 0; i < given->n_values; i++) {
      if (!HoldsProxy(g_value_array_get_nth(given, i))) {
         return false;
      }
   }
   return true;
}

/*
 * Fills ids and types from the proxies of given (every element holds a
 * proxy class; NULL objects are passed over); the proxy of element 0
 * lends its connection.
 */
void
StoreProxies(gpointer *connection, GValueArray *given, GValueArray **ids, GArray **types)
{
   *ids = g_value_array_new(given->n_values);
   *types = g_array_new(FALSE, FALSE, sizeof(GType));
   for (guint i = 0; i < given->n_values; i++) {
      SoapProxy *proxy = HeldProxy(g_value_array_get_nth(given, i));
      if (proxy == NULL) {
         continue;
      }
      GValue id = G_VALUE_INIT;
      g_value_init(&id, G_TYPE_STRING);
      g_value_set_string(&id, proxy->id);
      g_value_array_append(*ids, &id);
      g_value_unset(&id);
      GType type = G_OBJECT_TYPE(proxy);
      g_array_append_val(*types, type);
      if (i == 0) {
         SoapConnection_RecordHolder(connection, proxy->connection);
      }
   }
}

/* The manager of a holder's connection, or NULL when it has none (or it is gone). */
SoapProxyManager *
HolderManager(gpointer connection)
{
   if (!SoapConnection_IsLive(connection)) {
      return NULL;
   }
   return soap_connection_get_proxy_manager(static_cast<SoapConnection *>(connection));
}

/* A GValue of the proxy's own class holding the proxy the manager hands out for id. */
void
InitProxyValue(SoapProxyManager *manager, const char *id, GType type, GValue *element)
{
   GObject *proxy = SoapProxyManager_GetProxy(manager, id, type);
   g_value_init(element, G_OBJECT_TYPE(proxy));
   g_value_set_object(element, proxy);
}

} // namespace

void
soap_binding_forget_connection(gpointer *connection)
{
   SoapConnection_ForgetHolder(connection);
}

void
soap_binding_store_link(gpointer *field, const GValue *value, GType declared)
{
   GObject *given = static_cast<GObject *>(g_value_get_object(value));
   if (given != NULL) {
      given = G_TYPE_CHECK_INSTANCE_CAST(given, declared, GObject);
   }
   if (*field == given) {
      return;
   }
   soap_binding_free_link(field);
   *field = given;
   if (given != NULL) {
      g_object_add_weak_pointer(given, field);
   }
}

void
soap_binding_free_link(gpointer *field)
{
   if (*field != NULL) {
      g_object_remove_weak_pointer(static_cast<GObject *>(*field), field);
      *field = NULL;
   }
}

void
soap_binding_release_reference(gpointer connection, const gchar *id)
{
   SoapProxyManager *manager = id != NULL ? HolderManager(connection) : NULL;
   GObject *proxy = manager != NULL ? SoapProxyManager_LookupProxy(manager, id) : NULL;
   if (proxy != NULL) {
      g_object_ref_sink(proxy);
      g_object_unref(proxy);
   }
}

void
soap_binding_release_reference_array(gpointer connection, GValueArray *ids, GArray *types)
{
   if (ids == NULL || types == NULL || HolderManager(connection) == NULL) {
      return;
   }
   for (guint i = 0; i < ids->n_values; i++) {
      const GValue *id = g_value_array_get_nth(ids, i);
      if (G_VALUE_HOLDS_STRING(id)) {
         soap_binding_release_reference(connection, g_value_get_string(id));
      }
   }
}

void
soap_binding_read_reference(gpointer connection, const gchar *id, GType type, GValue *value)
{
   SoapProxyManager *manager = id != NULL ? HolderManager(connection) : NULL;
   if (manager != NULL) {
      g_value_set_object(value, SoapProxyManager_GetProxy(manager, id, type));
   }
}

void
soap_binding_read_reference_array(gpointer connection, GValueArray *ids, GArray *types,
                                  GValue *value)
{
   SoapProxyManager *manager = ids != NULL && types != NULL ? HolderManager(connection) : NULL;
   if (manager == NULL) {
      return;
   }
   GValueArray *proxies = g_value_array_new(0);
   for (guint i = 0; i < ids->n_values && i < types->len; i++) {
      const GValue *id = g_value_array_get_nth(ids, i);
      if (!G_VALUE_HOLDS_STRING(id) || g_value_get_string(id) == NULL) {
         continue;
      }
      GValue element = G_VALUE_INIT;
      InitProxyValue(manager, g_value_get_string(id), g_array_index(types, GType, i), &element);
      g_value_array_append(proxies, &element);
      g_value_unset(&element);
   }
   g_value_set_boxed(value, proxies);
   g_value_array_free(proxies);
}

void
soap_binding_store_reference(gpointer *connection, gchar **id, GType *type, const GValue *value,
                             GType declared)
{
   SoapProxy *proxy = HeldProxy(value);
   /* Storing the id it already holds keeps the proxy the caller hands in alive. */
   if (*id != NULL && (proxy == NULL || g_strcmp0(proxy->id, *id) != 0)) {
      soap_binding_release_reference(*connection, *id);
   }
   g_clear_pointer(id, g_free);
   *type = declared;
   if (proxy != NULL) {
      *id = g_strdup(proxy->id);
      SoapConnection_RecordHolder(connection, proxy->connection);
      *type = G_OBJECT_TYPE(proxy);
   }
}

void
soap_binding_free_id_array(GValueArray *ids, GArray *types)
{
   if (types != NULL) {
      g_array_free(types, TRUE);
   }
   soap_binding_free_array(ids);
}

namespace {

/* Drops a held id or value array: the proxies its ids name are released first. */
void
DropArray(gpointer connection, GValueArray **ids, GArray **types)
{
   soap_binding_release_reference_array(connection, *ids, *types);
   soap_binding_free_id_array(*ids, *types);
   *ids = NULL;
   *types = NULL;
}

} // namespace

void
soap_binding_store_reference_array(gpointer *connection, GValueArray **ids, GArray **types,
                                   const GValue *value)
{
   DropArray(*connection, ids, types);
   GValueArray *given = static_cast<GValueArray *>(g_value_get_boxed(value));
   if (given != NULL) {
      StoreProxies(connection, given, ids, types);
   }
}

void
soap_binding_free_any(GValue *held)
{
   if (G_IS_VALUE(held)) {
      g_value_unset(held);
   }
}

void
soap_binding_release_any(gpointer connection, GValue *held, GType *type)
{
   if (G_IS_VALUE(held) && *type != 0 && G_VALUE_HOLDS_STRING(held)) {
      soap_binding_release_reference(connection, g_value_get_string(held));
   }
   *type = 0;
   soap_binding_free_any(held);
}

void
soap_binding_store_any(gpointer *connection, GValue *held, GType *type, const GValue *value)
{
   soap_binding_release_any(*connection, held, type);
   const GValue *given = static_cast<const GValue *>(g_value_get_boxed(value));
   if (given == NULL || !G_IS_VALUE(given)) {
      return;
   }
   if (HoldsProxy(given)) {
      SoapProxy *proxy = HeldProxy(given);
      g_value_init(held, G_TYPE_STRING);
      *type = G_VALUE_TYPE(given);
      if (proxy != NULL) {
         g_value_set_string(held, proxy->id);
         SoapConnection_RecordHolder(connection, proxy->connection);
      }
      return;
   }
   g_value_init(held, G_VALUE_TYPE(given));
   g_value_copy(given, held);
}

void
soap_binding_read_any(gpointer connection, const GValue *held, GType type, GValue *value)
{
   if (type == 0) {
      g_value_set_boxed(value, held);
      return;
   }
   const char *id = G_VALUE_HOLDS_STRING(held) ? g_value_get_string(held) : NULL;
   GValue inner = G_VALUE_INIT;
   if (id == NULL) {
      /* A proxy value that held no object reads back as its class holding NULL. */
      g_value_init(&inner, type);
   } else {
      SoapProxyManager *manager = HolderManager(connection);
      if (manager == NULL) {
         return;
      }
      /* In a value of the type given to the store (a registered proxy of another class: its own). */
      GObject *proxy = SoapProxyManager_GetProxy(manager, id, type);
      g_value_init(&inner, g_type_is_a(G_OBJECT_TYPE(proxy), type) ? type : G_OBJECT_TYPE(proxy));
      g_value_set_object(&inner, proxy);
   }
   g_value_set_boxed(value, &inner);
   g_value_unset(&inner);
}

void
soap_binding_store_any_array(gpointer *connection, GValueArray **values, GArray **types,
                             const GValue *value)
{
   DropArray(*connection, values, types);
   GValueArray *given = static_cast<GValueArray *>(g_value_get_boxed(value));
   if (given == NULL) {
      return;
   }
   /* Proxy mode only when no element holds a plain value: a mixed list is kept whole. */
   if (given->n_values == 0 || !HoldsProxy(g_value_array_get_nth(given, 0)) || !AllProxies(given)) {
      *values = g_value_array_copy(given);
      return;
   }
   StoreProxies(connection, given, values, types);
}

G_GNUC_END_IGNORE_DEPRECATIONS

GQuark
soap_default_namespace_quark(void)
{
   return soapclient_quark_version_ombrel2_2_0();
}
