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
 */
#include "soapclient/binding/soapBindingSupport.h"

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

void
soap_binding_wipe_text(GValue *value)
{
   char *text = G_VALUE_HOLDS_STRING(value) ? (char *)g_value_get_string(value) : NULL;
   if (text != NULL) {
      explicit_bzero(text, strlen(text));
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

/* Fills ids and types from the proxies of given; the first element's proxy lends its connection. */
void
StoreProxies(gpointer *connection, GValueArray *given, GValueArray **ids, GArray **types)
{
   *ids = g_value_array_new(given->n_values);
   *types = g_array_new(FALSE, FALSE, sizeof(GType));
   for (guint i = 0; i < given->n_values; i++) {
      const GValue *element = g_value_array_get_nth(given, i);
      if (!HoldsProxy(element)) {
         continue;
      }
      SoapProxy *proxy = HeldProxy(element);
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
         *connection = proxy->connection;
      }
   }
}

} // namespace

void
soap_binding_release_reference(gpointer connection, const gchar *id)
{
   if (!SoapConnection_IsLive(connection) || id == NULL) {
      return;
   }
   SoapProxyManager *manager =
      soap_connection_get_proxy_manager(static_cast<SoapConnection *>(connection));
   GObject *proxy = manager != NULL ? soap_proxy_manager_lookup(manager, id) : NULL;
   if (proxy != NULL) {
      g_object_ref_sink(proxy);
      g_object_unref(proxy);
   }
}

void
soap_binding_release_reference_array(gpointer connection, GValueArray *ids, GArray *types)
{
   if (ids == NULL || types == NULL) {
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
   if (!SoapConnection_IsLive(connection) || id == NULL) {
      return;
   }
   g_value_set_object(value,
                      soap_connection_get_proxy(static_cast<SoapConnection *>(connection), id, type));
}

void
soap_binding_read_reference_array(gpointer connection, GValueArray *ids, GArray *types,
                                  GValue *value)
{
   if (!SoapConnection_IsLive(connection) || ids == NULL || types == NULL) {
      return;
   }
   GValueArray *proxies = g_value_array_new(0);
   for (guint i = 0; i < ids->n_values && i < types->len; i++) {
      const GValue *id = g_value_array_get_nth(ids, i);
      if (!G_VALUE_HOLDS_STRING(id) || g_value_get_string(id) == NULL) {
         continue;
      }
      GObject *proxy = soap_connection_get_proxy(static_cast<SoapConnection *>(connection),
                                                 g_value_get_string(id),
                                                 g_array_index(types, GType, i));
      GValue element = G_VALUE_INIT;
      g_value_init(&element, G_OBJECT_TYPE(proxy));
      g_value_set_object(&element, proxy);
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
   if (*id != NULL && (proxy == NULL || g_strcmp0(proxy->id, *id) != 0)) {
      soap_binding_release_reference(*connection, *id);
   }
   g_clear_pointer(id, g_free);
   *type = declared;
   if (proxy != NULL) {
      *id = g_strdup(proxy->id);
      *connection = proxy->connection;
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

void
soap_binding_store_reference_array(gpointer *connection, GValueArray **ids, GArray **types,
                                   const GValue *value)
{
   soap_binding_free_id_array(*ids, *types);
   *ids = NULL;
   *types = NULL;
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
soap_binding_store_any(gpointer *connection, GValue *held, GType *type, const GValue *value)
{
   soap_binding_free_any(held);
   *type = 0;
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
         *connection = proxy->connection;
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
   if (!SoapConnection_IsLive(connection) || !G_VALUE_HOLDS_STRING(held) || g_value_get_string(held) == NULL) {
      return;
   }
   GObject *proxy = soap_connection_get_proxy(static_cast<SoapConnection *>(connection),
                                              g_value_get_string(held), type);
   GValue inner = G_VALUE_INIT;
   g_value_init(&inner, G_OBJECT_TYPE(proxy));
   g_value_set_object(&inner, proxy);
   g_value_set_boxed(value, &inner);
   g_value_unset(&inner);
}

void
soap_binding_store_any_array(gpointer *connection, GValueArray **values, GArray **types,
                             const GValue *value)
{
   soap_binding_free_id_array(*values, *types);
   *values = NULL;
   *types = NULL;
   GValueArray *given = static_cast<GValueArray *>(g_value_get_boxed(value));
   if (given == NULL) {
      return;
   }
   if (given->n_values == 0 || !HoldsProxy(g_value_array_get_nth(given, 0))) {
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
