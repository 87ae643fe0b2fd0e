// deps: pq_soapclient
/*
 * soapBinding_bench.cpp --
 *
 *    The generated binding's accessors: g_object_set and g_object_get of
 *    a string, an int and an array property of a generated class, against
 *    a hand-written G_DEFINE_TYPE class with the same properties; and a
 *    get_type's fast path against one atomic acquire load.
 *
 *    pair: setget/string/pq setget/string/ref
 *    pair: setget/int/pq setget/int/ref
 *    pair: setget/array/pq setget/array/ref
 *    pair: getType/pq getType/ref
 *    pair: reference/proxy reference/object
 *
 *    The reference pair reads a property that names a server object (a
 *    lookup in the connection's proxy table) against reading an object
 *    property of the same class.
 */
#include <benchmark/benchmark.h>

#include <glib-object.h>

#include <atomic>

#include "soapclient/soapBinding.h"
#include "soapclient/soapclient.h"

// Times a g_object_set followed by a g_object_get on one long-lived object, once with a class of
// the generated binding and once with BenchRole, a GObject class written out here with the same
// property names. A boolean given at registration picks the class through Subject, so both sides
// of a pair run the same loop. Two smaller pairs time a type lookup against an atomic load, and
// reads of ReferenceHolder's two object properties. GLib marks the GValueArray calls deprecated,
// hence the enclosing macros.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* The hand-written reference: the generated role record's own properties, by hand. */
struct BenchRole {
   // GObject casts the instance pointer to and from this struct, so the parent has to stay the
   // first member. GLib zeroes the rest, so the pointers start as NULL and bench_role_init has
   // nothing to set.
   GObject parent_instance;
   gint32 roleId;
   gboolean system;
   gchar *name;
   GObject *info;
   GValueArray *privilege;
};
struct BenchRoleClass {
   GObjectClass parent_class;
};

GType bench_role_get_type(void);
G_DEFINE_TYPE(BenchRole, bench_role, G_TYPE_OBJECT)

enum { PROP_0, PROP_ROLE_ID, PROP_SYSTEM, PROP_NAME, PROP_INFO, PROP_PRIVILEGE };

void
bench_role_init(BenchRole *)
{
}

// The fields go first and the parent's finalize last, because that call tears down the GObject
// part of the same instance. g_value_array_free needs a real array, hence the test, while g_free
// and g_clear_object accept NULL.
void
bench_role_finalize(GObject *object)
{
   BenchRole *self = G_TYPE_CHECK_INSTANCE_CAST(object, bench_role_get_type(), BenchRole);
   g_free(self->name);
   g_clear_object(&self->info);
   if (self->privilege != NULL) {
      g_value_array_free(self->privilege);
   }
   G_OBJECT_CLASS(bench_role_parent_class)->finalize(object);
}

// Each pointer property owns its value: the old one is released and a copy or a new reference is
// stored, so the caller keeps its own. Repeated sets, as in the benchmark loops, therefore do not
// pile up memory.
void
bench_role_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
   BenchRole *self = G_TYPE_CHECK_INSTANCE_CAST(object, bench_role_get_type(), BenchRole);
   switch (id) {
   case PROP_ROLE_ID: self->roleId = g_value_get_int(value); break;
   case PROP_SYSTEM: self->system = g_value_get_boolean(value); break;
   case PROP_NAME:
      g_free(self->name);
      self->name = g_value_dup_string(value);
      break;
   case PROP_INFO:
      g_clear_object(&self->info);
      self->info = static_cast<GObject *>(g_value_dup_object(value));
      break;
   case PROP_PRIVILEGE:
      if (self->privilege != NULL) {
         g_value_array_free(self->privilege);
      }
      self->privilege = static_cast<GValueArray *>(g_value_dup_boxed(value));
      // The mark goes into the object's keyed data on every set of the array, so its cost is part
      // of the reference's time.
      g_object_set_data(object, "_privilege", GINT_TO_POINTER(1));
      break;
   default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
   }
}

void
bench_role_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
   BenchRole *self = G_TYPE_CHECK_INSTANCE_CAST(object, bench_role_get_type(), BenchRole);
   switch (id) {
   case PROP_ROLE_ID: g_value_set_int(value, self->roleId); break;
   case PROP_SYSTEM: g_value_set_boolean(value, self->system); break;
   case PROP_NAME: g_value_set_string(value, self->name); break;
   case PROP_INFO: g_value_set_object(value, self->info); break;
   case PROP_PRIVILEGE: g_value_set_boxed(value, self->privilege); break;
   default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
   }
}

void
bench_role_class_init(BenchRoleClass *klass)
{
   GObjectClass *object_class = G_OBJECT_CLASS(klass);
   object_class->finalize = bench_role_finalize;
   object_class->set_property = bench_role_set_property;
   object_class->get_property = bench_role_get_property;
   g_object_class_install_property(object_class, PROP_ROLE_ID,
      g_param_spec_int("roleId", "", "", G_MININT32, G_MAXINT32, 0, G_PARAM_READWRITE));
   g_object_class_install_property(object_class, PROP_SYSTEM,
      g_param_spec_boolean("system", "", "", FALSE, G_PARAM_READWRITE));
   g_object_class_install_property(object_class, PROP_NAME,
      g_param_spec_string("name", "", "", "", G_PARAM_READWRITE));
   g_object_class_install_property(object_class, PROP_INFO,
      g_param_spec_object("info", "", "", G_TYPE_OBJECT, G_PARAM_READWRITE));
   // G_PARAM_USER_SHIFT is where GLib leaves flag bits to its users; the first of them is set here
   // beside read and write.
   g_object_class_install_property(object_class, PROP_PRIVILEGE,
      g_param_spec_boxed("privilege", "", "Array of 'gchar *'", g_value_array_get_type(),
                         (GParamFlags)(G_PARAM_READWRITE | (1 << G_PARAM_USER_SHIFT))));
}

// The caller owns the result. g_value_array_append copies the value, so v is unset in each round
// or its string would leak.
GValueArray *
Privileges()
{
   GValueArray *array = g_value_array_new(3);
   for (const char *text : {"read", "write", "admin"}) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, text);
      g_value_array_append(array, &v);
      g_value_unset(&v);
   }
   return array;
}

GType
Subject(bool ours)
{
   return ours ? quarn_ombrel_authorization_manager_role_get_type() : bench_role_get_type();
}

// Both calls are in the timed region. g_object_get hands out a newly allocated string, so the free
// is timed as well; without it each iteration would leak a copy.
void
SetGetString(benchmark::State &state, bool ours)
{
   GObject *object = static_cast<GObject *>(g_object_new(Subject(ours), NULL));
   for (auto _ : state) {
      g_object_set(object, "name", "administrator", NULL);
      gchar *out = NULL;
      g_object_get(object, "name", &out, NULL);
      benchmark::DoNotOptimize(out);
      g_free(out);
   }
   g_object_unref(object);
}

void
SetGetInt(benchmark::State &state, bool ours)
{
   GObject *object = static_cast<GObject *>(g_object_new(Subject(ours), NULL));
   int i = 0;
   for (auto _ : state) {
      g_object_set(object, "roleId", i++, NULL);
      int out = 0;
      g_object_get(object, "roleId", &out, NULL);
      benchmark::DoNotOptimize(out);
   }
   g_object_unref(object);
}

// The input array is built once before the loop and only lent to g_object_set. What g_object_get
// returns is a deep copy, the array and its three strings, so it is freed in every iteration.
void
SetGetArray(benchmark::State &state, bool ours)
{
   GObject *object = static_cast<GObject *>(g_object_new(Subject(ours), NULL));
   GValueArray *privileges = Privileges();
   for (auto _ : state) {
      g_object_set(object, "privilege", privileges, NULL);
      GValueArray *out = NULL;
      g_object_get(object, "privilege", &out, NULL);
      benchmark::DoNotOptimize(out);
      g_value_array_free(out);
   }
   g_value_array_free(privileges);
   g_object_unref(object);
}

void
GetTypeOurs(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(quarn_ombrel_authorization_manager_role_get_type());
   }
}

// Nothing stores to it after its initial 1, so GetTypeRef measures the load alone.
std::atomic<gsize> gPublished{1};

void
GetTypeRef(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(gPublished.load(std::memory_order_acquire));
   }
}

/* A missing-object record naming a registered proxy of a real connection, and holding a fault. */
struct ReferenceHolder {
   ReferenceHolder()
   {
      connection = soap_connection_new();
      proxy = soap_connection_get_proxy(connection, "host-1", quarn_ombrel_host_system_get_type());
      // g_object_ref_sink leaves this struct owning one reference whether the returned proxy is
      // floating or not; the destructor gives it back.
      g_object_ref_sink(proxy);
      GObject *fault = static_cast<GObject *>(g_object_new(quarn_zelmo_fault_not_implemented_get_type(), NULL));
      holder = static_cast<GObject *>(g_object_new(quarn_zelmo_core_missing_object_get_type(), "obj", proxy,
                                                   "fault", fault, NULL));
      g_object_unref(fault);
   }
   // Releases in the reverse order of creation, so the connection whose proxy table the reads look
   // in goes last.
   ~ReferenceHolder()
   {
      g_object_unref(holder);
      g_object_unref(proxy);
      g_object_unref(connection);
   }
   SoapConnection *connection;
   GObject *proxy;
   GObject *holder;
};

void
ReadReference(benchmark::State &state, const char *property)
{
   // g_object_get returns a reference that the loop owns, and g_object_unref accepts no NULL, so
   // the property must yield a real object on every read.
   ReferenceHolder h;
   for (auto _ : state) {
      GObject *read = nullptr;
      g_object_get(h.holder, property, &read, NULL);
      benchmark::DoNotOptimize(read);
      g_object_unref(read);
   }
}

} // namespace

// The second macro argument only labels the capture. Name replaces the default name with the one
// in the pair list at the top of the file, so the two must be kept the same.
BENCHMARK_CAPTURE(ReadReference, proxy, "obj")->Name("reference/proxy");
BENCHMARK_CAPTURE(ReadReference, object, "fault")->Name("reference/object");
BENCHMARK_CAPTURE(SetGetString, pq, true)->Name("setget/string/pq");
BENCHMARK_CAPTURE(SetGetString, ref, false)->Name("setget/string/ref");
BENCHMARK_CAPTURE(SetGetInt, pq, true)->Name("setget/int/pq");
BENCHMARK_CAPTURE(SetGetInt, ref, false)->Name("setget/int/ref");
BENCHMARK_CAPTURE(SetGetArray, pq, true)->Name("setget/array/pq");
BENCHMARK_CAPTURE(SetGetArray, ref, false)->Name("setget/array/ref");
BENCHMARK(GetTypeOurs)->Name("getType/pq");
BENCHMARK(GetTypeRef)->Name("getType/ref");

G_GNUC_END_IGNORE_DEPRECATIONS
