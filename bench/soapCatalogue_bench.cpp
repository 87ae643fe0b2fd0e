// deps: pq_soapclient
/*
 * soapCatalogue_bench.cpp --
 *
 *    The web-service client's decoder over the binding's own classes: an
 *    answer of 10,000 data objects of mixed catalogue classes (each class
 *    with properties of several kinds and a nested object, every plain
 *    property set and the nested objects filled the same way) decoded into
 *    the binding's classes, against libxml2's parse of the same text alone.
 *
 *    pair: decode/pq decode/ref
 */
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "benchSoap.h"
#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/soapBinding.h"
#include "soapclient/soapClientInt.h"

// Builds one large XML answer from objects of the binding's own classes, then times its decoding
// and, separately, a bare libxml2 parse of the same text. MixedClasses picks classes by walking
// the registered type tree, Make fills instances through Sample, and Answer encodes them. The text
// and the connection are function statics, built on first use and shared. Answer calls Connection
// before it looks for classes, and the tree walk sees only types that are registered by then.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

constexpr int kObjects = 10000;
constexpr size_t kClasses = 24;

SoapConnection *
Connection()
{
   static SoapConnection *connection = [] {
      SoapRegistry_SetRegistration(NULL);
      (void)soap_schema_lookup_type("DynamicData");
      SoapConnection *c = soap_connection_new();
      SoapConnection_Settle(c, "http://127.0.0.1/", "ombrel25/uber", "ombrel25/uber", FALSE);
      SoapConnection_SetState(c, SOAP_CONNECTION_CONNECTED);
      return c;
   }();
   return connection;
}

// Walks the subtree depth first, parent before children. An abstract type is left out but its
// children are still visited, since concrete classes may lie below it.
void
Collect(GType type, std::vector<GType> *out)
{
   if (!G_TYPE_IS_ABSTRACT(type)) {
      out->push_back(type);
   }
   guint n = 0;
   GType *children = g_type_children(type, &n);
   for (guint i = 0; i < n; i++) {
      Collect(children[i], out);
   }
   g_free(children);
}

/* A value of a plain kind for spec, or false for the kinds left unset. */
bool
Sample(GParamSpec *spec, int i, GValue *v)
{
   // v is initialised only in the branches that succeed. On false it is still blank, which Make
   // relies on when it initialises the same value for a nested object.
   GType t = spec->value_type;
   if (t == G_TYPE_STRING) {
      g_value_init(v, t);
      g_value_take_string(v, g_strdup_printf("text-%d", i));
   } else if (t == G_TYPE_INT) {
      g_value_init(v, t);
      // With i near 10,000 the plain case reaches about 70,000 (9,999 * 7 = 69,993), too large for
      // 16 bits, so a property marked short gets i % 30000, which stays below 32,767.
      g_value_set_int(v, (soap_binding_marks(spec) & SOAP_PROP_MARK_SHORT) != 0 ? i % 30000 : i * 7);
   } else if (t == G_TYPE_INT64) {
      g_value_init(v, t);
      // The shift carries samples past 32 bits: 4,096 << 20 is already 2 to the power 32.
      g_value_set_int64(v, (gint64)i << 20);
   } else if (t == G_TYPE_BOOLEAN) {
      g_value_init(v, t);
      g_value_set_boolean(v, i % 2);
   } else if (t == G_TYPE_CHAR) {
      g_value_init(v, t);
      g_value_set_schar(v, (gint8)(i % 100));
   } else if (t == G_TYPE_FLOAT) {
      g_value_init(v, t);
      g_value_set_float(v, 0.5f * (float)(i % 64));
   } else if (G_TYPE_IS_ENUM(t)) {
      GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(t));
      g_value_init(v, t);
      // The number is read from the class's table, as enumeration values need not run from 0
      // without gaps.
      g_value_set_enum(v, klass->values[i % klass->n_values].value);
      g_type_class_unref(klass);
   } else if (t == soap_time_get_type()) {
      GTimeVal when = {1700000000 + i, 0};
      g_value_init(v, t);
      g_value_set_boxed(v, &when);
   } else if (t == g_value_array_get_type() &&
              g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()) ==
                 GSIZE_TO_POINTER(G_TYPE_STRING)) {
      GValueArray *array = g_value_array_new(2);
      for (const char *s : {"red", "green"}) {
         GValue item = G_VALUE_INIT;
         g_value_init(&item, G_TYPE_STRING);
         g_value_set_string(&item, s);
         g_value_array_append(array, &item);
         g_value_unset(&item);
      }
      g_value_init(v, t);
      g_value_take_boxed(v, array);
   } else {
      return false;
   }
   return true;
}

/* A new object of type with every plain property set and its data-object properties filled (two levels). */
GObject *
Make(GType type, int i, int depth)
{
   GObject *o = static_cast<GObject *>(g_object_new(type, NULL));
   guint n = 0;
   GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(o), &n);
   for (guint k = 0; k < n; k++) {
      GValue v = G_VALUE_INIT;
      GType t = specs[k]->value_type;
      // Adding k gives neighbouring properties different samples: for object 10, property 3 is
      // made from 13.
      if (Sample(specs[k], i + (int)k, &v)) {
         g_object_set_property(o, specs[k]->name, &v);
         g_value_unset(&v);
      } else if (depth < 2 && G_TYPE_IS_OBJECT(t) && !G_TYPE_IS_ABSTRACT(t) &&
                 g_type_is_a(t, soap_object_get_type()) &&
                 (soap_binding_marks(specs[k]) & SOAP_PROP_MARK_LINK) == 0) {
         g_value_init(&v, t);
         // The depth test ends the recursion for classes that contain themselves: the outer object
         // is at depth 0, nested ones at 1 and 2, and those at 2 get plain properties only. The
         // value owns the new object, so the unset below drops the creation reference.
         g_value_take_object(&v, Make(t, i, depth + 1));
         g_object_set_property(o, specs[k]->name, &v);
         g_value_unset(&v);
      }
   }
   g_free(specs);
   return o;
}

/* Data classes with at least three kinds of plain property and a nested data object, in type order. */
std::vector<GType>
MixedClasses()
{
   std::vector<GType> all, chosen;
   Collect(soap_object_get_type(), &all);
   for (GType type : all) {
      // Properties are installed when a class is initialised, so the class is referenced before
      // they are listed.
      GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
      guint n = 0;
      GParamSpec **specs = g_object_class_list_properties(klass, &n);
      std::set<GType> kinds;
      bool nested = false;
      for (guint k = 0; k < n; k++) {
         GType t = specs[k]->value_type;
         if (G_TYPE_IS_OBJECT(t)) {
            nested = nested || (!G_TYPE_IS_ABSTRACT(t) && g_type_is_a(t, soap_object_get_type()));
         } else {
            // All enumerations count as one kind: a string, an int and two different enumerations
            // make three.
            kinds.insert(G_TYPE_IS_ENUM(t) ? G_TYPE_ENUM : t);
         }
      }
      g_free(specs);
      g_type_class_unref(klass);
      if (kinds.size() >= 3 && nested && chosen.size() < kClasses) {
         chosen.push_back(type);
      }
   }
   return chosen;
}

const std::string &
Answer()
{
   static std::string body = [] {
      SoapConnection *connection = Connection();
      std::vector<GType> classes = MixedClasses();
      GString *s = g_string_new(NULL);
      // Classes take turns. With 24 of them, 10,000 = 416 * 24 + 16, so the first 16 are used 417
      // times and the others 416. The empty test also keeps the modulo from dividing by zero.
      for (int i = 0; i < kObjects && !classes.empty(); i++) {
         GType type = classes[(size_t)i % classes.size()];
         GValue v = G_VALUE_INIT;
         g_value_init(&v, type);
         g_value_take_object(&v, Make(type, i, 0));
         soap_encode_value(connection, s, "returnval", &v);
         g_value_unset(&v);
      }
      std::string out = BenchSoapListAnswer(std::string(s->str, s->len));
      g_string_free(s, TRUE);
      return out;
   }();
   return body;
}

// Answer and Connection are evaluated before the helper is entered, so building the text stays out
// of its loop.
void
DecodePq(benchmark::State &state)
{
   BenchSoapDecode(state, Connection(), Answer(), soap_object_get_type(), kObjects);
   state.counters["bytes"] = (double)Answer().size();
}
BENCHMARK(DecodePq)->Name("decode/pq")->Unit(benchmark::kMillisecond);

void
DecodeRef(benchmark::State &state)
{
   BenchSoapXmlParse(state, Answer());
}
BENCHMARK(DecodeRef)->Name("decode/ref")->Unit(benchmark::kMillisecond);

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS

BENCHMARK_MAIN();
