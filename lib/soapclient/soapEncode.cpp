/*
 * soapEncode.cpp --
 *
 *    The XML encoder: request arguments (named GValues) to SOAP-encoded
 *    elements appended to the envelope text. Plain values become elements
 *    typed with XML Schema's built-in names; enums, data objects and
 *    proxies carry the schema type names of the binding (type data under
 *    soap_type_info_quark). Data objects are written property by property,
 *    only the properties whose namespace the connection's schema module
 *    has, and optional properties only when their set mark is present.
 *
 *    Every text that comes from a value (strings, ids, nicks) is escaped
 *    as element text, so no value can add markup to the request. A NULL
 *    string, object or proxy writes nothing.
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/soapBindingInt.h"

#include <cinttypes>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* A typed element of an XML Schema built-in type: <name xsi:type="xsd:TYPE">TEXT</name>. */
void
AppendBuiltin(GString *text, const char *name, const char *type, const char *content)
{
   g_string_append_printf(text, "<%s xsi:type=\"xsd:%s\">%s</%s>", name, type, content, name);
}

void
AppendEscaped(GString *text, const char *name, const char *typeAttr, const char *type,
              const char *content)
{
   char *escaped = g_markup_escape_text(content != NULL ? content : "", -1);
   g_string_append_printf(text, "<%s %s=\"%s\">%s</%s>", name, typeAttr, type, escaped, name);
   g_free(escaped);
}

const char *
SchemaName(GType type)
{
   return static_cast<const char *>(g_type_get_qdata(type, soap_type_info_quark()));
}

gboolean
EncodeEnum(GString *text, const char *name, const GValue *value)
{
   GType type = G_VALUE_TYPE(value);
   GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
   GEnumValue *member = g_enum_get_value(klass, g_value_get_enum(value));
   gboolean ok = FALSE;
   const char *schema = SchemaName(type);
   if (member != NULL && schema != NULL) {
      AppendEscaped(text, name, "xsi:type", schema, member->value_nick);
      ok = TRUE;
   }
   g_type_class_unref(klass);
   return ok;
}

gboolean
EncodeProxy(GString *text, const char *name, const GValue *value)
{
   GObject *object = static_cast<GObject *>(g_value_get_object(value));
   if (object == NULL) {
      return TRUE;
   }
   const char *schema = SchemaName(G_OBJECT_TYPE(object));
   g_assert(schema != NULL);
   SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(object, soap_proxy_get_type(), SoapProxy);
   AppendEscaped(text, name, "type", schema, proxy->id);
   return TRUE;
}

gboolean
EncodeObject(SoapConnection *connection, GString *text, const char *name, GObject *object)
{
   GType type = G_OBJECT_TYPE(object);
   const char *schema = SchemaName(type);
   g_assert(schema != NULL);
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   if (klass == NULL) {
      return FALSE;
   }
   guint count = 0;
   GParamSpec **specs = g_object_class_list_properties(klass, &count);
   if (specs == NULL || count == 0) {
      g_free(specs);
      g_type_class_unref(klass);
      return FALSE;
   }
   g_string_append_printf(text, "<%s xsi:type=\"%s\">", name, schema);
   gboolean ok = TRUE;
   for (guint i = 0; i < count; i++) {
      GParamSpec *spec = specs[i];
      const char *ns = static_cast<const char *>(g_param_spec_get_qdata(spec, soap_prop_ns_quark()));
      if ((spec->flags & G_PARAM_READABLE) == 0 || ns == NULL ||
          !soap_connection_has_namespace(connection, ns)) {
         continue;
      }
      if ((spec->flags & SOAP_PARAM_OPTIONAL) != 0) {
         char *key = g_strdup_printf("_%s", spec->name);
         gpointer mark = g_object_get_data(object, key);
         g_free(key);
         if (mark == NULL) {
            continue;
         }
      }
      GValue property = G_VALUE_INIT;
      g_value_init(&property, spec->value_type);
      g_object_get_property(object, spec->name, &property);
      ok = soap_encode_value(connection, text, spec->name, &property);
      g_value_unset(&property);
   }
   g_string_append_printf(text, "</%s>", name);
   g_free(specs);
   g_type_class_unref(klass);
   return ok;
}

} // namespace

gboolean
soap_encode_value(SoapConnection *connection, GString *text, const char *name,
                  const GValue *value)
{
   char number[G_ASCII_DTOSTR_BUF_SIZE];
   GType type = G_VALUE_TYPE(value);
   switch (type) {
   case G_TYPE_CHAR:
      g_snprintf(number, sizeof number, "%d", (int)g_value_get_schar(value));
      AppendBuiltin(text, name, "byte", number);
      return TRUE;
   case G_TYPE_UCHAR:
      g_snprintf(number, sizeof number, "%u", (unsigned)g_value_get_uchar(value));
      AppendBuiltin(text, name, "unsignedByte", number);
      return TRUE;
   case G_TYPE_BOOLEAN:
      AppendBuiltin(text, name, "boolean", g_value_get_boolean(value) ? "true" : "false");
      return TRUE;
   case G_TYPE_INT:
      g_snprintf(number, sizeof number, "%d", g_value_get_int(value));
      AppendBuiltin(text, name, "int", number);
      return TRUE;
   case G_TYPE_UINT:
      g_snprintf(number, sizeof number, "%u", g_value_get_uint(value));
      AppendBuiltin(text, name, "unsignedInt", number);
      return TRUE;
   case G_TYPE_LONG:
      g_snprintf(number, sizeof number, "%ld", g_value_get_long(value));
      AppendBuiltin(text, name, "int", number);
      return TRUE;
   case G_TYPE_ULONG:
      g_snprintf(number, sizeof number, "%lu", g_value_get_ulong(value));
      AppendBuiltin(text, name, "unsignedInt", number);
      return TRUE;
   case G_TYPE_INT64:
      g_snprintf(number, sizeof number, "%" PRId64, (int64_t)g_value_get_int64(value));
      AppendBuiltin(text, name, "long", number);
      return TRUE;
   case G_TYPE_UINT64:
      g_snprintf(number, sizeof number, "%" PRIu64, (uint64_t)g_value_get_uint64(value));
      AppendBuiltin(text, name, "unsignedLong", number);
      return TRUE;
   case G_TYPE_FLOAT:
      g_ascii_dtostr(number, sizeof number, (double)g_value_get_float(value));
      AppendBuiltin(text, name, "float", number);
      return TRUE;
   case G_TYPE_DOUBLE:
      g_ascii_dtostr(number, sizeof number, g_value_get_double(value));
      AppendBuiltin(text, name, "double", number);
      return TRUE;
   case G_TYPE_STRING:
      if (g_value_get_string(value) != NULL) {
         AppendEscaped(text, name, "xsi:type", "xsd:string", g_value_get_string(value));
      }
      return TRUE;
   default:
      break;
   }
   if (G_TYPE_IS_ENUM(type)) {
      return EncodeEnum(text, name, value);
   }
   if (type == G_TYPE_VALUE) {
      const GValue *inner = static_cast<const GValue *>(g_value_get_boxed(value));
      if (inner == NULL || !G_IS_VALUE(inner)) {
         return TRUE;
      }
      return soap_encode_value(connection, text, name, inner);
   }
   if (type == SOAP_TYPE_VALUE_ARRAY) {
      GValueArray *array = static_cast<GValueArray *>(g_value_get_boxed(value));
      for (guint i = 0; array != NULL && i < array->n_values; i++) {
         if (!soap_encode_value(connection, text, name, g_value_array_get_nth(array, i))) {
            return FALSE;
         }
      }
      return TRUE;
   }
   if (type == SOAP_TYPE_TEXT) {
      if (g_value_get_boxed(value) == NULL) {
         return TRUE;
      }
      AppendEscaped(text, name, "xsi:type", "xsd:string",
                    static_cast<const char *>(g_value_get_boxed(value)));
      return TRUE;
   }
   if (type == SOAP_TYPE_TIME) {
      const GTimeVal *time = static_cast<const GTimeVal *>(g_value_get_boxed(value));
      char *iso = time != NULL ? g_time_val_to_iso8601(const_cast<GTimeVal *>(time)) : NULL;
      if (iso == NULL) {
         return FALSE;
      }
      AppendBuiltin(text, name, "dateTime", iso);
      g_free(iso);
      return TRUE;
   }
   if (type == SOAP_TYPE_BINARY) {
      const GByteArray *bytes = static_cast<const GByteArray *>(g_value_get_boxed(value));
      if (bytes == NULL) {
         return FALSE;
      }
      char *base64 = g_base64_encode(bytes->data, bytes->len);
      AppendBuiltin(text, name, "base64Binary", base64);
      g_free(base64);
      return TRUE;
   }
   if (g_type_is_a(type, soap_proxy_get_type())) {
      return EncodeProxy(text, name, value);
   }
   if (g_type_is_a(type, G_TYPE_OBJECT)) {
      GObject *object = static_cast<GObject *>(g_value_get_object(value));
      if (object == NULL) {
         return TRUE;
      }
      return EncodeObject(connection, text, name, object);
   }
   g_assert_not_reached();
   return FALSE;
}

gboolean
soap_encode_args(va_list args, SoapConnection *connection, GString *text)
{
   const char *name;
   while ((name = va_arg(args, const char *)) != NULL) {
      const GValue *value = va_arg(args, const GValue *);
      g_assert(value != NULL);
      if (!G_IS_VALUE(value)) {
         continue;
      }
      if (!soap_encode_value(connection, text, name, value)) {
         return FALSE;
      }
   }
   return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS
