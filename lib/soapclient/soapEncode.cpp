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

#include <charconv>
#include <cstring>

// Turns name and GValue pairs into typed elements appended to one GString. soap_encode_args walks
// the pairs and hands each set value to soap_encode_value, which picks a writer by GType. Wrapped
// values, array items and object properties not marked short come back through soap_encode_value,
// so nested data is handled by recursion. A FALSE result takes nothing back: whatever was appended
// before it stays in the text. What lasts between calls is one property list per class, built by
// soap_class_properties on first use.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* The decimal text of an integer into buffer (NUL-terminated); buffer holds any 64-bit value. */
template <typename T>
void
Decimal(char (&buffer)[G_ASCII_DTOSTR_BUF_SIZE], T value)
{
   // to_chars adds no terminator, so its range stops one short of the buffer to leave room for the
   // NUL. The longest 64-bit values, such as -9223372036854775808, take 20 characters and fit, so
   // the error code is not looked at.
   auto end = std::to_chars(buffer, buffer + sizeof buffer - 1, value).ptr;
   *end = '\0';
}

/* <name ATTR="TYPE"> (attr and its opening quote in one text) */
void
OpenTag(GString *text, const char *name, const char *attr, const char *type)
{
   g_string_append_c(text, '<');
   g_string_append(text, name);
   g_string_append(text, attr);
   g_string_append(text, type);
   g_string_append(text, "\">");
}

void
CloseTag(GString *text, const char *name)
{
   g_string_append(text, "</");
   g_string_append(text, name);
   g_string_append_c(text, '>');
}

/* A typed element of an XML Schema built-in type: <name xsi:type="xsd:TYPE">TEXT</name>. */
void
AppendBuiltin(GString *text, const char *name, const char *type, const char *content)
{
   OpenTag(text, name, " xsi:type=\"xsd:", type);
   // Content goes in unescaped. Callers pass number text, true or false, ISO times and base64,
   // none of which holds a markup character; other text has to go through AppendEscaped.
   g_string_append(text, content);
   CloseTag(text, name);
}

/* Whether GLib's markup escaping would leave content as it is (printable ASCII, no markup). */
bool
PlainText(const char *content)
{
   // Bytes are read as unsigned so that those of a UTF-8 sequence count as 0x80 and above and fail
   // the test. A false answer merely sends the text through GLib's escaping, while a wrong true
   // would let markup into the request.
   for (const unsigned char *p = (const unsigned char *)content; *p != 0; p++) {
      unsigned char c = *p;
      if (c >= 0x7f || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == '<' ||
          c == '>' || c == '&' || c == '\'' || c == '"') {
         return false;
      }
   }
   return true;
}

/* <name ATTR="TYPE">escaped content</name>; attr is " xsi:type=\"" or " type=\"". */
void
AppendEscaped(GString *text, const char *name, const char *attr, const char *type,
              const char *content)
{
   // Reached for a proxy whose id is NULL: the element is still written, with empty content.
   if (content == NULL) {
      content = "";
   }
   OpenTag(text, name, attr, type);
   if (PlainText(content)) {
      g_string_append(text, content);
   } else {
      char *escaped = g_markup_escape_text(content, -1);
      g_string_append(text, escaped);
      g_free(escaped);
   }
   CloseTag(text, name);
}

#define XSI_TYPE " xsi:type=\""
#define PLAIN_TYPE " type=\""

/* Whether names holds ns (plain text comparison). */
bool
HasName(const GPtrArray *names, const char *ns)
{
   // A NULL list acts like an empty one: nothing matches.
   for (guint i = 0; names != NULL && i < names->len; i++) {
      if (strcmp(static_cast<const char *>(g_ptr_array_index(names, i)), ns) == 0) {
         return true;
      }
   }
   return false;
}

const char *
SchemaName(GType type)
{
   // The data is looked up on exactly this type. GType data is not inherited, so a derived type
   // without an entry of its own gives NULL.
   return static_cast<const char *>(g_type_get_qdata(type, soap_type_info_quark()));
}

gboolean
EncodeEnum(GString *text, const char *name, const GValue *value)
{
   GType type = G_VALUE_TYPE(value);
   // The class reference keeps the member table, and with it value_nick, in place until the nick
   // has been copied into text.
   GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
   GEnumValue *member = g_enum_get_value(klass, g_value_get_enum(value));
   gboolean ok = FALSE;
   const char *schema = SchemaName(type);
   // A number that is no member of the enum, or an enum type without a schema name, writes nothing
   // and fails the value.
   if (member != NULL && schema != NULL) {
      AppendEscaped(text, name, XSI_TYPE, schema, member->value_nick);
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
   // The name comes from the instance's own type, not the type the value was declared with, so a
   // derived proxy goes out under its own name.
   const char *schema = SchemaName(G_OBJECT_TYPE(object));
   g_assert(schema != NULL);
   SoapProxy *proxy = G_TYPE_CHECK_INSTANCE_CAST(object, soap_proxy_get_type(), SoapProxy);
   AppendEscaped(text, name, PLAIN_TYPE, schema, proxy->id);
   return TRUE;
}

/* The int value, or each int of the array, of a short property, written as shorts. */
gboolean
EncodeShorts(GString *text, const char *name, const GValue *value)
{
   char number[G_ASCII_DTOSTR_BUF_SIZE];
   if (G_VALUE_HOLDS_INT(value)) {
      Decimal(number, g_value_get_int(value));
      AppendBuiltin(text, name, "short", number);
      return TRUE;
   }
   G_GNUC_BEGIN_IGNORE_DEPRECATIONS
   GValueArray *array = static_cast<GValueArray *>(g_value_get_boxed(value));
   // Items become sibling elements of the same name: an array of 1 and 2 gives two elements, an
   // empty or NULL array none.
   for (guint i = 0; array != NULL && i < array->n_values; i++) {
      const GValue *item = g_value_array_get_nth(array, i);
      if (!G_VALUE_HOLDS_INT(item)) {
         return FALSE;
      }
      Decimal(number, g_value_get_int(item));
      AppendBuiltin(text, name, "short", number);
   }
   G_GNUC_END_IGNORE_DEPRECATIONS
   return TRUE;
}

// Writes a data object as one element with its properties nested inside. Properties that are data
// objects themselves come back here through soap_encode_value.
gboolean
EncodeObject(SoapConnection *connection, GString *text, const char *name, GObject *object)
{
   const char *schema = SchemaName(G_OBJECT_TYPE(object));
   g_assert(schema != NULL);
   guint count = 0;
   // The array belongs to the per-class cache, so it is not freed here.
   GParamSpec *const *specs = soap_class_properties(G_OBJECT_TYPE(object), &count);
   OpenTag(text, name, XSI_TYPE, schema);
   gboolean ok = TRUE;
   /* The names soap_connection_has_namespace compares with, read once for the object. */
   const GPtrArray *names = soap_connection_get_namespace_names(connection);
   GQuark nsQuark = soap_prop_ns_quark();
   GString *key = g_string_new(NULL);
   for (guint i = 0; i < count; i++) {
      GParamSpec *spec = specs[i];
      const char *ns = static_cast<const char *>(g_param_spec_get_qdata(spec, nsQuark));
      // Properties without a namespace mark are skipped too, so an object with no matching
      // property still writes its empty element.
      if ((spec->flags & G_PARAM_READABLE) == 0 || ns == NULL || !HasName(names, ns)) {
         continue;
      }
      if ((spec->flags & SOAP_PARAM_OPTIONAL) != 0) {
         // The set mark is object data under an underscore plus the property name: for a property
         // called host the key is _host. Any non-NULL pointer counts as set.
         g_string_assign(key, "_");
         g_string_append(key, spec->name);
         if (g_object_get_data(object, key->str) == NULL) {
            continue;
         }
      }
      GValue property = G_VALUE_INIT;
      g_value_init(&property, spec->value_type);
      g_object_get_property(object, spec->name, &property);
      // GObject has no short type, so a short property holds ints; the mark is what makes them go
      // out as short rather than int.
      ok = (soap_binding_marks(spec) & SOAP_PROP_MARK_SHORT) != 0 ? EncodeShorts(text, spec->name, &property)
                                                 : soap_encode_value(connection, text, spec->name, &property);
      g_value_unset(&property);
   }
   CloseTag(text, name);
   g_string_free(key, TRUE);
   return ok;
}

} // namespace

// Writes one value under name, or several elements of that name for an array. The connection
// matters only to data objects, whose properties are filtered by its namespaces.
gboolean
soap_encode_value(SoapConnection *connection, GString *text, const char *name,
                  const GValue *value)
{
   char number[G_ASCII_DTOSTR_BUF_SIZE];
   GType type = G_VALUE_TYPE(value);
   // The cases match exact fundamental types. Enums, boxed types and object classes have GTypes of
   // their own and fall through to the tests below.
   switch (type) {
   case G_TYPE_CHAR:
      Decimal(number, (int)g_value_get_schar(value));
      AppendBuiltin(text, name, "byte", number);
      return TRUE;
   case G_TYPE_UCHAR:
      Decimal(number, (unsigned)g_value_get_uchar(value));
      AppendBuiltin(text, name, "unsignedByte", number);
      return TRUE;
   case G_TYPE_BOOLEAN:
      AppendBuiltin(text, name, "boolean", g_value_get_boolean(value) ? "true" : "false");
      return TRUE;
   case G_TYPE_INT:
      Decimal(number, g_value_get_int(value));
      AppendBuiltin(text, name, "int", number);
      return TRUE;
   case G_TYPE_UINT:
      Decimal(number, g_value_get_uint(value));
      AppendBuiltin(text, name, "unsignedInt", number);
      return TRUE;
   case G_TYPE_LONG:
      Decimal(number, g_value_get_long(value));
      AppendBuiltin(text, name, "int", number);
      return TRUE;
   case G_TYPE_ULONG:
      Decimal(number, g_value_get_ulong(value));
      AppendBuiltin(text, name, "unsignedInt", number);
      return TRUE;
   case G_TYPE_INT64:
      Decimal(number, (int64_t)g_value_get_int64(value));
      AppendBuiltin(text, name, "long", number);
      return TRUE;
   case G_TYPE_UINT64:
      Decimal(number, (uint64_t)g_value_get_uint64(value));
      AppendBuiltin(text, name, "unsignedLong", number);
      return TRUE;
   case G_TYPE_FLOAT:
      // g_ascii_dtostr uses a point whatever the locale, where printf could write a comma. The
      // float is widened first, so 0.1f goes out as 0.10000000149011612.
      g_ascii_dtostr(number, sizeof number, (double)g_value_get_float(value));
      AppendBuiltin(text, name, "float", number);
      return TRUE;
   case G_TYPE_DOUBLE:
      g_ascii_dtostr(number, sizeof number, g_value_get_double(value));
      AppendBuiltin(text, name, "double", number);
      return TRUE;
   case G_TYPE_STRING:
      // NULL leaves the element out, while an empty string writes an empty element.
      if (g_value_get_string(value) != NULL) {
         AppendEscaped(text, name, XSI_TYPE, "xsd:string", g_value_get_string(value));
      }
      return TRUE;
   default:
      break;
   }
   if (G_TYPE_IS_ENUM(type)) {
      return EncodeEnum(text, name, value);
   }
   if (type == G_TYPE_VALUE) {
      // A GValue inside a GValue is unwrapped, so the element carries the inner type. A missing or
      // unset inner value writes nothing and still succeeds.
      const GValue *inner = static_cast<const GValue *>(g_value_get_boxed(value));
      if (inner == NULL || !G_IS_VALUE(inner)) {
         return TRUE;
      }
      return soap_encode_value(connection, text, name, inner);
   }
   if (type == SOAP_TYPE_VALUE_ARRAY) {
      GValueArray *array = static_cast<GValueArray *>(g_value_get_boxed(value));
      for (guint i = 0; array != NULL && i < array->n_values; i++) {
         // Each item is typed on its own, so one array may mix types. The first item that fails
         // ends the array, with the earlier items already in text.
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
      AppendEscaped(text, name, XSI_TYPE, "xsd:string",
                    static_cast<const char *>(g_value_get_boxed(value)));
      return TRUE;
   }
   if (type == SOAP_TYPE_TIME) {
      const GTimeVal *time = static_cast<const GTimeVal *>(g_value_get_boxed(value));
      char *iso = time != NULL ? g_time_val_to_iso8601(const_cast<GTimeVal *>(time)) : NULL;
      // Unlike a NULL string or object, a NULL time fails the value, as does one that GLib cannot
      // turn into ISO text.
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
   // Proxies are GObjects as well, so this test has to come before the object test; otherwise a
   // proxy would be written property by property instead of as its id.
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
   // Reached only where GLib's assertions are compiled out; otherwise an unknown type aborts
   // above.
   return FALSE;
}

// Reads pairs of a name and a GValue pointer until a NULL name. The caller's va_list is used up by
// this: afterwards it may only be ended.
gboolean
soap_encode_args(va_list args, SoapConnection *connection, GString *text)
{
   const char *name;
   while ((name = va_arg(args, const char *)) != NULL) {
      const GValue *value = va_arg(args, const GValue *);
      g_assert(value != NULL);
      // An unset value means the argument is left out; a NULL pointer in its place trips the
      // assertion above.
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

GParamSpec *const *
soap_class_properties(GType type, guint *count)
{
   /* Listing walks every property of every class, so each class's list is made once. */
   struct PropertyList {
      guint count;
      GParamSpec **specs;
   };
   static GQuark quark = g_quark_from_static_string("soap-class-properties");
   auto *list = static_cast<PropertyList *>(g_type_get_qdata(type, quark));
   if (list == NULL) {
      GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
      auto *made = g_new0(PropertyList, 1);
      // GLib allocates this array for the caller. It is kept as long as the process runs, so
      // callers may hold the returned pointer without freeing it.
      made->specs = g_object_class_list_properties(klass, &made->count);
      g_type_class_unref(klass);
      static GMutex lock;
      g_mutex_lock(&lock);
      // Looked up again under the lock, since another thread may have stored its list after the
      // first look. The later thread frees its own copy, so a pointer already handed out is never
      // replaced.
      list = static_cast<PropertyList *>(g_type_get_qdata(type, quark));
      if (list == NULL) {
         g_type_set_qdata(type, quark, made);
         list = made;
      } else {
         g_free(made->specs);
         g_free(made);
      }
      g_mutex_unlock(&lock);
   }
   *count = list->specs != NULL ? list->count : 0;
   return list->specs;
}
