/*
 * soapDecode.cpp --
 *
 *    The XML decoder: the Body of a SOAP answer, parsed by libxml2, to one
 *    GValue (the return value, a decoded fault, or nothing). An element's
 *    GType comes from what the caller expects, then from its type
 *    attributes (a plain "type" on references, xsi:type on the rest; a
 *    named type replaces the expected one only when derived from it), and
 *    last from the element's name. Data objects are built through their
 *    GObject properties, references through the connection's proxy
 *    manager, arrays from runs of equally named sibling elements.
 *
 *    The input comes from the network: numbers are converted strictly
 *    (base 10, white space around allowed, nothing else; out of range
 *    fails), and every failure leaves the element out rather than
 *    guessing. The decoder recurses along the document, whose depth
 *    libxml2 bounds.
 *
 *    Also the answer's parse: from memory, without network access, and a
 *    document that declares a DTD is refused (SOAP messages carry none).
 */
#include "soapclient/soapClientInt.h"

#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/soapBindingInt.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

#define SOAP_ARRAY_SEPARATOR "ArrayOf"
#define SOAP_RETURN_NAME "returnval"

struct Builtin {
   const char *name;
   GType (*type)(void);
};

GType TypeString() { return G_TYPE_STRING; }
GType TypeBoolean() { return G_TYPE_BOOLEAN; }
GType TypeChar() { return G_TYPE_CHAR; }
GType TypeUchar() { return G_TYPE_UCHAR; }
GType TypeInt() { return G_TYPE_INT; }
GType TypeUint() { return G_TYPE_UINT; }
GType TypeInt64() { return G_TYPE_INT64; }
GType TypeUint64() { return G_TYPE_UINT64; }
GType TypeFloat() { return G_TYPE_FLOAT; }
GType TypeDouble() { return G_TYPE_DOUBLE; }

/* XML Schema's built-in names (local part), for xsi:type and the element names of arrays. */
const Builtin kBuiltins[] = {
   {"string", TypeString},     {"boolean", TypeBoolean},       {"byte", TypeChar},
   {"unsignedByte", TypeUchar}, {"short", TypeInt},            {"unsignedShort", TypeUint},
   {"int", TypeInt},           {"unsignedInt", TypeUint},      {"long", TypeInt64},
   {"unsignedLong", TypeUint64}, {"float", TypeFloat},         {"double", TypeDouble},
   {"dateTime", soap_time_get_type}, {"base64Binary", soap_binary_get_type},
};

bool
IsElement(const xmlNode *node)
{
   return node != NULL && node->type == XML_ELEMENT_NODE;
}

bool
NameIs(const xmlNode *node, const char *name)
{
   return node->name != NULL && strcmp((const char *)node->name, name) == 0;
}

bool
InEnvelopeNs(const xmlNode *node)
{
   return node->ns != NULL && node->ns->href != NULL &&
          strcmp((const char *)node->ns->href, SOAP_ENVELOPE_NS) == 0;
}

/* The local part of a qualified name. */
const char *
LocalPart(const char *qname)
{
   const char *colon = strrchr(qname, ':');
   return colon != NULL ? colon + 1 : qname;
}

GType
BuiltinType(const char *name, bool caseless)
{
   for (const Builtin &b : kBuiltins) {
      if ((caseless ? g_ascii_strcasecmp(b.name, name) : strcmp(b.name, name)) == 0) {
         return b.type();
      }
   }
   return 0;
}

/*
 * The type an xsi:type names: a built-in, an array of one ("ArrayOfX",
 * with *element the element type), or a schema type.
 */
GType
XsiType(const char *qname, GType *element)
{
   const char *name = LocalPart(qname);
   *element = 0;
   GType type = BuiltinType(name, false);
   if (type != 0) {
      return type;
   }
   if (g_str_has_prefix(name, SOAP_ARRAY_SEPARATOR)) {
      const char *rest = name + strlen(SOAP_ARRAY_SEPARATOR);
      /*
       * An array of any values: each item is read by its own type. (An
       * element that calls itself anyType names no type: read as any, it
       * would be read again as itself without end.)
       */
      GType inner = g_ascii_strcasecmp(rest, "anyType") == 0 ? G_TYPE_VALUE : BuiltinType(rest, true);
      if (inner == 0) {
         inner = soap_schema_lookup_type(rest);
      }
      if (inner != 0) {
         *element = inner;
         return SOAP_TYPE_VALUE_ARRAY;
      }
      return 0;
   }
   return soap_schema_lookup_type(name);
}

/* An attribute's value (owned), found by local name and namespace (NULL: none). */
char *
Attribute(const xmlNode *node, const char *name, const char *ns)
{
   for (xmlAttr *a = node->properties; a != NULL; a = a->next) {
      if (a->name == NULL || strcmp((const char *)a->name, name) != 0) {
         continue;
      }
      bool inNs = a->ns != NULL && a->ns->href != NULL && strcmp((const char *)a->ns->href, SOAP_XSI_NS) == 0;
      if ((ns == NULL) == inNs) {
         continue;
      }
      return (char *)xmlNodeGetContent((const xmlNode *)a);
   }
   return NULL;
}

/* Keeps found over expected only when it is derived from it (or nothing was expected). */
GType
Prefer(GType expected, GType found)
{
   if (found == 0) {
      return expected;
   }
   if (expected != 0 && !g_type_is_a(found, expected)) {
      return expected;
   }
   return found;
}

/* The element's type and, for an array type, its element type; 0 when none can be found. */
GType
ChooseType(const xmlNode *node, GType expected, GType *element)
{
   GType type = expected;
   *element = 0;
   char *plain = Attribute(node, "type", NULL);
   if (plain != NULL) {
      type = Prefer(type, soap_schema_lookup_type(plain));
      xmlFree(plain);
   }
   char *xsi = Attribute(node, "type", SOAP_XSI_NS);
   if (xsi != NULL) {
      GType elem = 0;
      GType found = XsiType(xsi, &elem);
      GType chosen = Prefer(type, found);
      if (chosen == found && found != 0) {
         *element = elem;
      }
      type = chosen;
      xmlFree(xsi);
   }
   if (type == 0 && node->name != NULL) {
      const char *name = (const char *)node->name;
      const char *cut = g_strrstr(name, SOAP_ARRAY_SEPARATOR);
      type = soap_schema_lookup_type(cut != NULL ? cut + strlen(SOAP_ARRAY_SEPARATOR) : name);
   }
   return type;
}

/* The content of the first text child, or NULL (not owned). */
const char *
ElementText(const xmlNode *node)
{
   if (!IsElement(node)) {
      g_critical("soapclient: decoding a node that is not an element");
      return NULL;
   }
   for (const xmlNode *c = node->children; c != NULL; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
         return (const char *)c->content;
      }
   }
   return NULL;
}

bool
AllSpace(const char *p)
{
   while (*p != '\0' && g_ascii_isspace(*p)) {
      p++;
   }
   return *p == '\0';
}

/* A base-10 integer with white space around it and nothing else; false on overflow. */
bool
ScanSigned(const char *text, gint64 min, gint64 max, gint64 *out)
{
   if (text == NULL || AllSpace(text)) {
      return false;
   }
   char *end = NULL;
   errno = 0;
   gint64 v = g_ascii_strtoll(text, &end, 10);
   if (errno != 0 || end == text || !AllSpace(end) || v < min || v > max) {
      return false;
   }
   *out = v;
   return true;
}

bool
ScanUnsigned(const char *text, guint64 max, guint64 *out)
{
   if (text == NULL || AllSpace(text)) {
      return false;
   }
   const char *p = text;
   while (g_ascii_isspace(*p)) {
      p++;
   }
   bool negative = *p == '-';
   char *end = NULL;
   errno = 0;
   guint64 v = g_ascii_strtoull(text, &end, 10);
   if (errno != 0 || end == text || !AllSpace(end) || v > max || (negative && v != 0)) {
      return false;
   }
   *out = v;
   return true;
}

bool
ScanDouble(const char *text, bool single, double *out)
{
   if (text == NULL || AllSpace(text)) {
      return false;
   }
   char *end = NULL;
   errno = 0;
   double v = g_ascii_strtod(text, &end);
   if (end == text || !AllSpace(end) || (errno == ERANGE && std::isinf(v))) {
      return false;
   }
   if (single && std::isfinite(v) && std::fabs(v) > G_MAXFLOAT) {
      return false;
   }
   *out = v;
   return true;
}

gboolean
DecodeNumber(GType type, const char *text, GValue *value)
{
   gint64 s = 0;
   guint64 u = 0;
   double d = 0;
   bool ok = false;
   switch (type) {
   case G_TYPE_CHAR:
      if ((ok = ScanSigned(text, G_MININT8, G_MAXINT8, &s))) g_value_set_schar(value, (gint8)s);
      break;
   case G_TYPE_UCHAR:
      if ((ok = ScanUnsigned(text, G_MAXUINT8, &u))) g_value_set_uchar(value, (guchar)u);
      break;
   case G_TYPE_INT:
      if ((ok = ScanSigned(text, G_MININT, G_MAXINT, &s))) g_value_set_int(value, (gint)s);
      break;
   case G_TYPE_UINT:
      if ((ok = ScanUnsigned(text, G_MAXUINT, &u))) g_value_set_uint(value, (guint)u);
      break;
   case G_TYPE_LONG:
      if ((ok = ScanSigned(text, G_MINLONG, G_MAXLONG, &s))) g_value_set_long(value, (glong)s);
      break;
   case G_TYPE_ULONG:
      if ((ok = ScanUnsigned(text, G_MAXULONG, &u))) g_value_set_ulong(value, (gulong)u);
      break;
   case G_TYPE_INT64:
      if ((ok = ScanSigned(text, G_MININT64, G_MAXINT64, &s))) g_value_set_int64(value, s);
      break;
   case G_TYPE_UINT64:
      if ((ok = ScanUnsigned(text, G_MAXUINT64, &u))) g_value_set_uint64(value, u);
      break;
   case G_TYPE_FLOAT:
      if ((ok = ScanDouble(text, true, &d))) g_value_set_float(value, (float)d);
      break;
   case G_TYPE_DOUBLE:
      if ((ok = ScanDouble(text, false, &d))) g_value_set_double(value, d);
      break;
   default:
      g_assert_not_reached();
   }
   if (!ok) {
      g_critical("soapclient: cannot read \"%s\" as %s", text != NULL ? text : "(none)",
                 g_type_name(type));
   }
   return ok;
}

/*
 * The fault a wrapping element holds (child "fault"), given the wrapper's
 * message (child "localizedMessage") as its fault string; false when there
 * is none, or when it does not fit what the caller expected.
 */
gboolean
UnwrapFault(SoapConnection *connection, xmlNode *node, GType expected, GValue *value)
{
   xmlNode *inner = NULL;
   const char *message = NULL;
   for (xmlNode *c = node->children; c != NULL; c = c->next) {
      if (!IsElement(c)) {
         continue;
      }
      if (inner == NULL && NameIs(c, "fault")) {
         inner = c;
      } else if (message == NULL && NameIs(c, "localizedMessage")) {
         message = ElementText(c);
      }
   }
   if (inner == NULL) {
      return FALSE;
   }
   GValue fault = G_VALUE_INIT;
   if (!soap_decode_element(connection, inner, 0, &fault)) {
      return FALSE;
   }
   if (!g_type_is_a(G_VALUE_TYPE(&fault), soap_fault_get_type()) ||
       (expected != 0 && !g_type_is_a(G_VALUE_TYPE(&fault), expected))) {
      g_value_unset(&fault);
      return FALSE;
   }
   SoapFault *f = static_cast<SoapFault *>(g_value_get_object(&fault));
   if (f != NULL && message != NULL) {
      g_free(f->faultString);
      f->faultString = g_strdup(message);
   }
   g_value_unset(value);
   *value = fault;
   return TRUE;
}

gboolean
DecodeProxy(SoapConnection *connection, const char *text, GType type, GValue *value)
{
   if (connection == NULL || text == NULL) {
      g_critical("soapclient: a reference without %s", connection == NULL ? "connection" : "id");
      return FALSE;
   }
   GObject *proxy = soap_connection_get_proxy(connection, text, type);
   if (proxy == NULL) {
      return FALSE;
   }
   if (g_object_is_floating(proxy)) {
      /* Nobody holds a new proxy yet: the value takes its only reference. */
      g_value_take_object(value, g_object_ref_sink(proxy));
   } else {
      g_value_set_object(value, proxy);
   }
   return TRUE;
}

bool
IsFaultWrapper(GType type)
{
   return g_type_is_a(type, soap_fault_get_type()) ||
          g_type_is_a(type, quarn_zelmo_core_localized_fault_get_type());
}

} // namespace

gboolean
soap_decode_element(SoapConnection *connection, xmlNode *node, GType expected, GValue *value)
{
   g_assert(!G_IS_VALUE(value));
   GType element = 0;
   GType type = ChooseType(node, expected, &element);
   if (type == 0) {
      return FALSE;
   }
   if (type == G_TYPE_NONE) {
      return TRUE;
   }
   const char *text = ElementText(node);
   g_value_init(value, type);
   gboolean ok = FALSE;
   switch (G_TYPE_FUNDAMENTAL(type)) {
   case G_TYPE_CHAR:
   case G_TYPE_UCHAR:
   case G_TYPE_INT:
   case G_TYPE_UINT:
   case G_TYPE_LONG:
   case G_TYPE_ULONG:
   case G_TYPE_INT64:
   case G_TYPE_UINT64:
   case G_TYPE_FLOAT:
   case G_TYPE_DOUBLE:
      ok = DecodeNumber(type, text, value);
      break;
   case G_TYPE_BOOLEAN:
      if (text == NULL) {
         g_critical("soapclient: a boolean without text");
      } else if (strcmp(text, "true") == 0 || strcmp(text, "1") == 0) {
         g_value_set_boolean(value, TRUE);
         ok = TRUE;
      } else if (strcmp(text, "false") == 0 || strcmp(text, "0") == 0) {
         g_value_set_boolean(value, FALSE);
         ok = TRUE;
      }
      break;
   case G_TYPE_STRING:
      g_value_set_string(value, text);
      ok = TRUE;
      break;
   case G_TYPE_ENUM: {
      GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
      GEnumValue *member = text != NULL && klass != NULL ? g_enum_get_value_by_nick(klass, text) : NULL;
      if (member != NULL) {
         g_value_set_enum(value, member->value);
         ok = TRUE;
      } else {
         g_critical("soapclient: \"%s\" is no member of %s", text != NULL ? text : "(none)",
                    g_type_name(type));
      }
      if (klass != NULL) {
         g_type_class_unref(klass);
      }
      break;
   }
   case G_TYPE_BOXED:
      if (type == G_TYPE_VALUE) {
         GValue inner = G_VALUE_INIT;
         if (soap_decode_element(connection, node, 0, &inner)) {
            g_value_set_boxed(value, &inner);
            ok = TRUE;
         }
         soap_value_clear(&inner);
      } else if (type == SOAP_TYPE_VALUE_ARRAY) {
         xmlNode *first = node->children;
         while (first != NULL && !IsElement(first)) {
            first = first->next;
         }
         if (element == 0) {
            ok = FALSE;
         } else if (first == NULL) {
            GValueArray *empty = g_value_array_new(0);
            g_value_take_boxed(value, empty);
            ok = TRUE;
         } else {
            g_value_unset(value);
            ok = soap_decode_array(first, connection, element, value);
         }
      } else if (type == SOAP_TYPE_TIME) {
         GTimeVal time = {0, 0};
         if (text != NULL && g_time_val_from_iso8601(text, &time)) {
            g_value_set_boxed(value, &time);
            ok = TRUE;
         } else {
            g_critical("soapclient: \"%s\" is no date and time", text != NULL ? text : "(none)");
         }
      } else if (type == SOAP_TYPE_TEXT) {
         g_value_set_boxed(value, text != NULL ? text : "");
         ok = TRUE;
      } else if (type == SOAP_TYPE_BINARY) {
         if (text == NULL) {
            g_critical("soapclient: binary data without text");
         } else {
            gsize length = 0;
            guchar *data = g_base64_decode(text, &length);
            GByteArray *bytes = g_byte_array_new_take(data, length);
            g_value_take_boxed(value, bytes);
            ok = TRUE;
         }
      } else {
         g_assert_not_reached();
      }
      break;
   case G_TYPE_OBJECT:
      if (g_type_is_a(type, soap_proxy_get_type())) {
         ok = DecodeProxy(connection, text, type, value);
      } else if (IsFaultWrapper(type) && UnwrapFault(connection, node, expected, value)) {
         ok = TRUE;
      } else {
         g_value_unset(value);
         ok = soap_decode_object(connection, node, type, value);
      }
      break;
   default:
      g_assert_not_reached();
   }
   if (!ok) {
      soap_value_clear(value);
   }
   return ok;
}

gboolean
soap_decode_array(xmlNode *first, SoapConnection *connection, GType elementType, GValue *value)
{
   if (!G_IS_VALUE(value)) {
      g_value_init(value, SOAP_TYPE_VALUE_ARRAY);
   }
   GValueArray *array = g_value_array_new(0);
   for (xmlNode *n = first; n != NULL; n = n->next) {
      if (!IsElement(n) || !xmlStrEqual(n->name, first->name)) {
         continue;
      }
      GValue item = G_VALUE_INIT;
      if (soap_decode_element(connection, n, elementType, &item)) {
         g_value_array_append(array, &item);
         g_value_unset(&item);
      }
   }
   g_value_take_boxed(value, array);
   return TRUE;
}

gboolean
soap_decode_object(SoapConnection *connection, xmlNode *node, GType type, GValue *value)
{
   g_assert(!G_IS_VALUE(value));
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   if (klass == NULL) {
      return FALSE;
   }
   guint count = 0;
   GParamSpec *const *specs = soap_class_properties(type, &count);
   const char **names = g_new0(const char *, count + 1);
   GParamSpec **keptSpecs = g_new0(GParamSpec *, count + 1);
   GValue *values = g_new0(GValue, count + 1);
   guint kept = 0;
   for (guint i = 0; i < count; i++) {
      GParamSpec *spec = specs[i];
      if ((spec->flags & G_PARAM_WRITABLE) == 0) {
         continue;
      }
      xmlNode *child = node->children;
      while (child != NULL && !(IsElement(child) && NameIs(child, spec->name))) {
         child = child->next;
      }
      if (child == NULL) {
         continue;
      }
      gboolean ok;
      if (g_type_is_a(spec->value_type, SOAP_TYPE_VALUE_ARRAY)) {
         GType elem = (GType)GPOINTER_TO_SIZE(
            g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
         ok = elem != 0 && soap_decode_array(child, connection, elem, &values[kept]);
      } else {
         ok = soap_decode_element(connection, child, spec->value_type, &values[kept]);
      }
      if (ok && !G_VALUE_HOLDS(&values[kept], spec->value_type)) {
         g_value_unset(&values[kept]);
         ok = FALSE;
      }
      if (ok) {
         keptSpecs[kept] = spec;
         names[kept++] = spec->name;
      }
   }
   GObject *object = g_object_new_with_properties(type, kept, names, values);
   gboolean ok = object != NULL;
   for (guint i = 0; ok && i < kept; i++) {
      /* A link holds no reference: the decoded object it points at lives as long as its holder. */
      if ((soap_binding_marks(keptSpecs[i]) & SOAP_PROP_MARK_LINK) != 0 && g_value_get_object(&values[i]) != NULL) {
         char *key = g_strconcat("soap-link-", names[i], NULL);
         g_object_set_data_full(object, key, g_value_dup_object(&values[i]), g_object_unref);
         g_free(key);
      }
   }
   if (ok) {
      g_value_init(value, type);
      g_value_take_object(value, object);
   }
   for (guint i = 0; i < kept; i++) {
      g_value_unset(&values[i]);
   }
   g_free(values);
   g_free(names);
   g_free(keptSpecs);
   g_type_class_unref(klass);
   return ok;
}

gboolean
soap_decode_fault(SoapConnection *connection, xmlNode *fault, GValue *value)
{
   const char *code = NULL;
   const char *string = NULL;
   xmlNode *detail = NULL;
   for (xmlNode *c = fault->children; c != NULL; c = c->next) {
      if (!IsElement(c)) {
         continue;
      }
      if (NameIs(c, "faultcode")) {
         code = ElementText(c);
      } else if (NameIs(c, "faultstring")) {
         string = ElementText(c);
      } else if (NameIs(c, "detail")) {
         detail = c;
      }
   }
   xmlNode *first = detail != NULL ? detail->children : NULL;
   while (first != NULL && !IsElement(first)) {
      first = first->next;
   }
   if (first == NULL || !soap_decode_element(connection, first, 0, value)) {
      return FALSE;
   }
   if (!g_type_is_a(G_VALUE_TYPE(value), soap_fault_get_type()) ||
       g_value_get_object(value) == NULL) {
      g_value_unset(value);
      return FALSE;
   }
   SoapFault *f = static_cast<SoapFault *>(g_value_get_object(value));
   g_free(f->faultCode);
   g_free(f->faultString);
   f->faultCode = g_strdup(code);
   f->faultString = g_strdup(string);
   return TRUE;
}

gboolean
soap_decode_body(SoapConnection *connection, const char *method, xmlNode *body, GType expected,
                 gboolean isArray, GValue *value)
{
   if (!IsElement(body) || !NameIs(body, "Body") || !InEnvelopeNs(body)) {
      return FALSE;
   }
   char *response = g_strdup_printf("%sResponse", method);
   gboolean ok = FALSE;
   for (xmlNode *c = body->children; c != NULL && !ok; c = c->next) {
      if (!IsElement(c)) {
         continue;
      }
      if (NameIs(c, response)) {
         xmlNode *ret = c->children;
         while (ret != NULL && !(IsElement(ret) && NameIs(ret, SOAP_RETURN_NAME))) {
            ret = ret->next;
         }
         if (expected == 0 || ret == NULL) {
            ok = TRUE;
         } else if (isArray) {
            ok = soap_decode_array(ret, connection, expected, value);
         } else {
            ok = soap_decode_element(connection, ret, expected, value);
         }
      } else if (NameIs(c, "Fault") && InEnvelopeNs(c)) {
         ok = soap_decode_fault(connection, c, value);
      }
   }
   g_free(response);
   return ok;
}

gboolean
SoapResponse_Read(SoapConnection *connection, const char *method, GType expected,
                  gboolean isArray, const SoapTransferResult *result, GValue *value)
{
   if (result == NULL) {
      g_value_init(value, soap_call_fault_get_type());
      g_value_take_object(value, g_object_new(soap_call_fault_get_type(), NULL));
      return FALSE;
   }
   /* A transfer that failed holds at most part of an answer: its error is the outcome. */
   if (result->body == NULL || result->bodyLength == 0 || result->error != SOAP_TRANSPORT_OK) {
      g_value_init(value, soap_call_fault_get_type());
      g_value_take_object(value, SoapCallFault_New(result->error, result->httpStatus, NULL));
      return FALSE;
   }
   xmlDoc *doc = NULL;
   if (result->bodyLength <= (size_t)INT_MAX) {
      doc = xmlReadMemory(result->body, (int)result->bodyLength, NULL, NULL,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
   }
   if (doc == NULL || doc->intSubset != NULL || doc->extSubset != NULL) {
      if (doc != NULL) {
         xmlFreeDoc(doc);
      }
      g_value_init(value, soap_call_fault_get_type());
      g_value_take_object(value,
                          SoapCallFault_New(result->error, result->httpStatus, result->body));
      return FALSE;
   }
   gboolean ok = FALSE;
   xmlNode *root = xmlDocGetRootElement(doc);
   if (root != NULL && NameIs(root, "Envelope") && InEnvelopeNs(root)) {
      xmlNode *body = root->children;
      while (body != NULL && !(IsElement(body) && NameIs(body, "Body") && InEnvelopeNs(body))) {
         body = body->next;
      }
      if (body != NULL && soap_decode_body(connection, method, body, expected, isArray, value)) {
         ok = !(G_IS_VALUE(value) && g_type_is_a(G_VALUE_TYPE(value), soap_fault_get_type()));
      }
   }
   xmlFreeDoc(doc);
   return ok;
}

G_GNUC_END_IGNORE_DEPRECATIONS
