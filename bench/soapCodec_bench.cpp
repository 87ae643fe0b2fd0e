// deps: pq_soapclient
/*
 * soapCodec_bench.cpp --
 *
 *    The web-service client's XML decoder and encoder over 10,000 data
 *    objects of five properties and one array each: decoding an answer
 *    (parse and decode) against libxml2's parse of the same body alone,
 *    and encoding the objects against appending the same text to a
 *    GString element by element from the records' fields.
 *
 *    pair: decode/pq decode/ref
 *    pair: encode/pq encode/ref
 */
#include <benchmark/benchmark.h>

#include <string>

#include "benchSoap.h"
#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/soapClientInt.h"

// Defines a small GObject class by hand, registers a schema module for it, and times decoding and
// encoding 10,000 instances. The inputs form a chain of function statics, each built once on first
// use: Objects makes the records, EncodedObjects turns them into text and Answer wraps that text
// as a reply. Each step calls the one before, so no benchmark depends on another having run.
// EncodeRef also checks its own text against the encoder's, which ties it to the properties
// installed in ClassInit.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

constexpr int kObjects = 10000;

/* The measured record: five plain properties and an array of strings. */
struct BenchRecord {
   // Has to be first: the accessors reinterpret the GObject pointer as a BenchRecord. The fields
   // after it start zeroed, so the pointers are NULL until set.
   GObject parent;
   char *name;
   char *key;
   gint count;
   gint64 size;
   gboolean flag;
   GValueArray *tags;
};

struct BenchRecordClass {
   GObjectClass parent;
};

enum { PROP_0, PROP_NAME, PROP_KEY, PROP_COUNT, PROP_SIZE, PROP_FLAG, PROP_TAGS };

// Set by ClassInit and used by Finalize to chain up to the parent class.
gpointer gParent;

// Strings and the array are copied in, and the old value is released first. Objects relies on this
// copy when it frees its tags array right after creating a record.
void
SetProperty(GObject *object, guint id, const GValue *value, GParamSpec *)
{
   BenchRecord *r = reinterpret_cast<BenchRecord *>(object);
   switch (id) {
   case PROP_NAME: g_free(r->name); r->name = g_value_dup_string(value); break;
   case PROP_KEY: g_free(r->key); r->key = g_value_dup_string(value); break;
   case PROP_COUNT: r->count = g_value_get_int(value); break;
   case PROP_SIZE: r->size = g_value_get_int64(value); break;
   case PROP_FLAG: r->flag = g_value_get_boolean(value); break;
   case PROP_TAGS:
      if (r->tags != NULL) g_value_array_free(r->tags);
      r->tags = static_cast<GValueArray *>(g_value_dup_boxed(value));
      break;
   }
}

void
GetProperty(GObject *object, guint id, GValue *value, GParamSpec *)
{
   BenchRecord *r = reinterpret_cast<BenchRecord *>(object);
   switch (id) {
   case PROP_NAME: g_value_set_string(value, r->name); break;
   case PROP_KEY: g_value_set_string(value, r->key); break;
   case PROP_COUNT: g_value_set_int(value, r->count); break;
   case PROP_SIZE: g_value_set_int64(value, r->size); break;
   case PROP_FLAG: g_value_set_boolean(value, r->flag); break;
   case PROP_TAGS: g_value_set_boxed(value, r->tags); break;
   }
}

void
Finalize(GObject *object)
{
   BenchRecord *r = reinterpret_cast<BenchRecord *>(object);
   g_free(r->name);
   g_free(r->key);
   if (r->tags != NULL) g_value_array_free(r->tags);
   G_OBJECT_CLASS(gParent)->finalize(object);
}

void
ClassInit(gpointer klass, gpointer)
{
   gParent = g_type_class_peek_parent(klass);
   GObjectClass *c = G_OBJECT_CLASS(klass);
   c->set_property = SetProperty;
   c->get_property = GetProperty;
   c->finalize = Finalize;
   const char *ns = SOAP_SCHEMA_NS_TEXT;
   GParamFlags rw = G_PARAM_READWRITE;
   // EncodeRef writes its elements in this order, name to tags, and reports an error when the
   // encoder's text differs. A property added, moved or retyped here needs a matching change
   // there.
   soap_binding_install(c, PROP_NAME, g_param_spec_string("name", "", "", NULL, rw), ns, 0);
   soap_binding_install(c, PROP_KEY, g_param_spec_string("key", "", "", NULL, rw), ns, 0);
   soap_binding_install(c, PROP_COUNT, g_param_spec_int("count", "", "", G_MININT, G_MAXINT, 0, rw), ns, 0);
   soap_binding_install(c, PROP_SIZE,
                        g_param_spec_int64("size", "", "", G_MININT64, G_MAXINT64, 0, rw), ns, 0);
   soap_binding_install(c, PROP_FLAG, g_param_spec_boolean("flag", "", "", FALSE, rw), ns, 0);
   // The last argument is 0 for the plain properties; here it gives the type of the array's
   // elements, which the boxed GValueArray type alone does not tell.
   soap_binding_install(c, PROP_TAGS,
                        g_param_spec_boxed("tags", "", "", g_value_array_get_type(), rw), ns,
                        G_TYPE_STRING);
}

// The static keeps registration to a single time, since GLib refuses a second type of the same
// name. The qdata holds the name BenchRecord, which differs from the GLib name SoapBenchRecord;
// EncodeRef repeats the qdata name in its xsi:type.
GType
BenchRecordType()
{
   static GType type = [] {
      GType t = g_type_register_static_simple(G_TYPE_OBJECT, "SoapBenchRecord",
                                              sizeof(BenchRecordClass), ClassInit,
                                              sizeof(BenchRecord), NULL, (GTypeFlags)0);
      g_type_set_qdata(t, soap_type_info_quark(), (gpointer) "BenchRecord");
      return t;
   }();
   return type;
}

void
Modules(GHashTable *table)
{
   SoapSchemaModule *module = soap_schema_module_new("bench", 4);
   // The namespace is the one the properties are installed with. The array and the table store
   // these pointers as they are, and string literals last for the whole run.
   g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
   g_hash_table_insert(table, (gpointer) "bench", module);
}

const SoapSchemaRegistration kRegistration = {{NULL, NULL}, {Modules, NULL}};

SoapConnection *
Connection()
{
   static SoapConnection *connection = [] {
      SoapRegistry_SetRegistration(&kRegistration);
      SoapConnection *c = soap_connection_new();
      SoapConnection_Settle(c, "http://127.0.0.1/", "bench", "bench", FALSE);
      SoapConnection_SetState(c, SOAP_CONNECTION_CONNECTED);
      return c;
   }();
   return connection;
}

/* The objects, as an array value. */
GValue *
Objects()
{
   static GValue *value = [] {
      GValueArray *array = g_value_array_new(kObjects);
      for (int i = 0; i < kObjects; i++) {
         GValueArray *tags = g_value_array_new(3);
         for (const char *t : {"red", "green", "blue"}) {
            GValue v = G_VALUE_INIT;
            g_value_init(&v, G_TYPE_STRING);
            g_value_set_string(&v, t);
            g_value_array_append(tags, &v);
            g_value_unset(&v);
         }
         std::string name = "object-" + std::to_string(i);
         // The arguments are variadic, so size is cast for GObject to read 64 bits, even though
         // the largest, 9,999 * 4,096 = 40,955,904, would fit an int. The ampersand in the key
         // gives every record one string that needs escaping.
         GObject *o = G_OBJECT(g_object_new(BenchRecordType(), "name", name.c_str(), "key",
                                            "k&1", "count", i, "size", (gint64)i * 4096, "flag",
                                            i % 2 == 0, "tags", tags, NULL));
         GValue v = G_VALUE_INIT;
         g_value_init(&v, BenchRecordType());
         // v takes over the only reference to o, the append adds one for the array, and the unset
         // drops v's, so the array ends as the sole owner.
         g_value_take_object(&v, o);
         g_value_array_append(array, &v);
         g_value_unset(&v);
         g_value_array_free(tags);
      }
      // g_value_init needs zeroed memory, which g_new0 gives. The value owns the array and is kept
      // for the whole run.
      GValue *out = g_new0(GValue, 1);
      g_value_init(out, g_value_array_get_type());
      g_value_take_boxed(out, array);
      return out;
   }();
   return value;
}

/* The encoded objects, as the encoder writes them. */
const std::string &
EncodedObjects()
{
   static std::string text = [] {
      GString *s = g_string_new(NULL);
      soap_encode_value(Connection(), s, "returnval", Objects());
      std::string out(s->str, s->len);
      g_string_free(s, TRUE);
      return out;
   }();
   return text;
}

/* An answer that returns the objects. */
const std::string &
Answer()
{
   static std::string body = BenchSoapListAnswer(EncodedObjects());
   return body;
}

// The count passed has to match the records in Answer; both come from kObjects.
void
DecodePq(benchmark::State &state)
{
   BenchSoapDecode(state, Connection(), Answer(), BenchRecordType(), kObjects);
}

void
DecodeRef(benchmark::State &state)
{
   BenchSoapXmlParse(state, Answer());
}

void
EncodePq(benchmark::State &state)
{
   // A fresh string each time puts the buffer's growth and release into the measurement, as in
   // EncodeRef.
   for (auto _ : state) {
      GString *s = g_string_new(NULL);
      soap_encode_value(Connection(), s, "returnval", Objects());
      benchmark::DoNotOptimize(s->str);
      g_string_free(s, TRUE);
   }
}

/* The same text appended element by element from the records' fields, as a hand-written writer would. */
void
EncodeRef(benchmark::State &state)
{
   GValueArray *array = static_cast<GValueArray *>(g_value_get_boxed(Objects()));
   // Taken before the loop, so the encoder's own work stays out of this time.
   std::string expected = EncodedObjects();
   bool checked = false;
   for (auto _ : state) {
      GString *s = g_string_new(NULL);
      for (guint i = 0; i < array->n_values; i++) {
         // The pointer is borrowed from the array. Record 3, for example, comes out with name
         // object-3, count 3, size 12288, flag false and one tags element for each of its three
         // strings.
         const BenchRecord *r =
            static_cast<const BenchRecord *>(g_value_get_object(g_value_array_get_nth(array, i)));
         // Only the key goes through escaping, because of its ampersand. Names such as object-7
         // and the three tag words hold no markup characters.
         char *key = g_markup_escape_text(r->key, -1);
         g_string_append_printf(s, "<returnval xsi:type=\"BenchRecord\">");
         g_string_append_printf(s, "<name xsi:type=\"xsd:string\">%s</name>", r->name);
         g_string_append_printf(s, "<key xsi:type=\"xsd:string\">%s</key>", key);
         g_string_append_printf(s, "<count xsi:type=\"xsd:int\">%d</count>", r->count);
         g_string_append_printf(s, "<size xsi:type=\"xsd:long\">%" G_GINT64_FORMAT "</size>",
                                r->size);
         g_string_append_printf(s, "<flag xsi:type=\"xsd:boolean\">%s</flag>",
                                r->flag ? "true" : "false");
         for (guint t = 0; t < r->tags->n_values; t++) {
            g_string_append_printf(s, "<tags xsi:type=\"xsd:string\">%s</tags>",
                                   g_value_get_string(g_value_array_get_nth(r->tags, t)));
         }
         g_string_append(s, "</returnval>");
         g_free(key);
      }
      // The comparison is made in the first iteration of a run only, so the later ones time the
      // writing alone.
      if (!checked) {
         checked = true;
         if (expected != s->str) {
            state.SkipWithError("the reference writes other text");
         }
      }
      benchmark::DoNotOptimize(s->str);
      g_string_free(s, TRUE);
   }
}

} // namespace

// Each iteration covers all 10,000 records, so times are shown in milliseconds.
BENCHMARK(DecodePq)->Name("decode/pq")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeRef)->Name("decode/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodePq)->Name("encode/pq")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeRef)->Name("encode/ref")->Unit(benchmark::kMillisecond);

G_GNUC_END_IGNORE_DEPRECATIONS
