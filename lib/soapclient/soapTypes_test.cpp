/*
 * soapTypes_test.cpp --
 *
 *    Tests of the library's type-system pieces: the boxed types under
 *    concurrent first use, their copies, the quarks, the two registries
 *    with a test module's registration functions, and the boxed-GValue
 *    property helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "soapclient/soapClientInt.h"

namespace {

TEST(SoapBoxed, ConcurrentFirstUseGivesOneTypeEach)
{
   constexpr int kThreads = 8;
   GType seen[kThreads][3] = {};
   std::vector<std::thread> threads;
   std::atomic<bool> go{false};
   for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
         while (!go.load()) {
         }
         seen[i][0] = soap_time_get_type();
         seen[i][1] = soap_text_get_type();
         seen[i][2] = soap_binary_get_type();
      });
   }
   go = true;
   for (auto &t : threads) {
      t.join();
   }
   for (int i = 0; i < kThreads; i++) {
      for (int k = 0; k < 3; k++) {
         EXPECT_NE(seen[i][k], (GType)0);
         EXPECT_EQ(seen[i][k], seen[0][k]);
      }
   }
   EXPECT_STREQ(g_type_name(soap_time_get_type()), "SoapTime");
   EXPECT_STREQ(g_type_name(soap_text_get_type()), "SoapText");
   EXPECT_STREQ(g_type_name(soap_binary_get_type()), "SoapBinary");
   EXPECT_TRUE(G_TYPE_IS_BOXED(soap_binary_get_type()));
}

TEST(SoapBoxed, CopiesAreDeepAndKeepLengths)
{
   const guint8 bytes[] = {1, 0, 2, 0, 0};
   GByteArray *a = g_byte_array_new();
   g_byte_array_append(a, bytes, sizeof bytes);
   GByteArray *b = static_cast<GByteArray *>(g_boxed_copy(SOAP_TYPE_BINARY, a));
   ASSERT_NE(a, b);
   ASSERT_EQ(b->len, sizeof bytes);
   EXPECT_EQ(memcmp(b->data, bytes, sizeof bytes), 0);
   EXPECT_NE(a->data, b->data);
   g_boxed_free(SOAP_TYPE_BINARY, a);
   g_boxed_free(SOAP_TYPE_BINARY, b);

   GByteArray *empty = g_byte_array_new();
   GByteArray *emptyCopy = static_cast<GByteArray *>(g_boxed_copy(SOAP_TYPE_BINARY, empty));
   EXPECT_EQ(emptyCopy->len, 0u);
   g_boxed_free(SOAP_TYPE_BINARY, empty);
   g_boxed_free(SOAP_TYPE_BINARY, emptyCopy);

   char *text = static_cast<char *>(g_boxed_copy(SOAP_TYPE_TEXT, "schema text"));
   EXPECT_STREQ(text, "schema text");
   g_boxed_free(SOAP_TYPE_TEXT, text);

   G_GNUC_BEGIN_IGNORE_DEPRECATIONS
   GTimeVal when = {1234567890, 654321};
   GTimeVal *copy = static_cast<GTimeVal *>(g_boxed_copy(SOAP_TYPE_TIME, &when));
   EXPECT_EQ(copy->tv_sec, when.tv_sec);
   EXPECT_EQ(copy->tv_usec, when.tv_usec);
   g_boxed_free(SOAP_TYPE_TIME, copy);
   G_GNUC_END_IGNORE_DEPRECATIONS
}

TEST(SoapQuarks, SameQuarkEveryCallAndDistinct)
{
   GQuark (*const getters[])(void) = {soap_prop_ns_quark, soap_type_info_quark,
                                      soap_prop_elem_type_quark, soap_call_link_quark,
                                      soap_schema_ns_quark};
   const char *texts[] = {"soap-prop-ns", "soap-type-info", "soap-prop-elem-type",
                          "soap-call-link", SOAP_SCHEMA_NS_TEXT};
   for (size_t i = 0; i < G_N_ELEMENTS(getters); i++) {
      GQuark q = getters[i]();
      EXPECT_NE(q, 0u);
      EXPECT_EQ(getters[i](), q);
      EXPECT_STREQ(g_quark_to_string(q), texts[i]);
      for (size_t j = 0; j < i; j++) {
         EXPECT_NE(getters[j](), q);
      }
   }
}

/* ---- a test module for the registries ---- */

int gTypeCalls;
int gModuleCalls;
std::vector<std::string> gOrder;

void
BaseTypes(GHashTable *table)
{
   gTypeCalls++;
   gOrder.push_back("base types");
   g_hash_table_insert(table, (gpointer) "BaseThing", GSIZE_TO_POINTER(soap_text_get_type()));
}

void
ServiceTypes(GHashTable *table)
{
   gOrder.push_back("service types");
   g_hash_table_insert(table, (gpointer) "ServiceThing",
                       GSIZE_TO_POINTER(soap_binary_get_type()));
}

void
BaseModules(GHashTable *table)
{
   gModuleCalls++;
   gOrder.push_back("base modules");
   SoapSchemaModule *m = soap_schema_module_new("base", 4);
   g_ptr_array_add(m->namespaces, (gpointer) "urn:one");
   g_hash_table_insert(table, (gpointer) "one/1", m);
}

void
ServiceModules(GHashTable *table)
{
   gOrder.push_back("service modules");
   SoapSchemaModule *m = soap_schema_module_new("service", 4);
   g_ptr_array_add(m->namespaces, (gpointer) "urn:one");
   g_ptr_array_add(m->namespaces, (gpointer) "urn:two");
   g_hash_table_insert(table, (gpointer) "two/2", m);
}

const SoapSchemaRegistration kTestModule = {{BaseTypes, ServiceTypes},
                                            {BaseModules, ServiceModules}};

TEST(SoapRegistry, TablesAreBuiltOnFirstUseThroughTheRegistration)
{
   SoapRegistry_SetRegistration(&kTestModule);
   gTypeCalls = gModuleCalls = 0;
   gOrder.clear();
   EXPECT_EQ(soap_schema_lookup_type("BaseThing"), soap_text_get_type());
   EXPECT_EQ(soap_schema_lookup_type("ServiceThing"), soap_binary_get_type());
   EXPECT_EQ(soap_schema_lookup_type("NoSuchThing"), (GType)0);
   EXPECT_EQ(soap_schema_lookup_type(NULL), (GType)0);
   EXPECT_EQ(gTypeCalls, 1);
   EXPECT_EQ(gModuleCalls, 0);

   SoapSchemaModule *two = soap_schema_lookup_module("two/2");
   ASSERT_NE(two, nullptr);
   EXPECT_STREQ(two->module, "service");
   ASSERT_EQ(two->namespaces->len, 2u);
   EXPECT_STREQ((const char *)g_ptr_array_index(two->namespaces, 1), "urn:two");
   EXPECT_NE(soap_schema_lookup_module("one/1"), nullptr);
   EXPECT_EQ(soap_schema_lookup_module("three/3"), nullptr);
   EXPECT_EQ(gModuleCalls, 1);
   EXPECT_EQ(gOrder, (std::vector<std::string>{"base types", "service types", "base modules",
                                               "service modules"}));
   SoapRegistry_SetRegistration(NULL);
   EXPECT_EQ(soap_schema_lookup_type("BaseThing"), (GType)0);
   EXPECT_EQ(soap_schema_lookup_module("one/1"), nullptr);
}

/* ---- an object with a boxed GValue property ---- */

struct ValueHolder {
   GObject parent;
   GValue *value;
};
struct ValueHolderClass {
   GObjectClass parent;
};

G_DEFINE_TYPE(ValueHolder, value_holder, G_TYPE_OBJECT)

void
value_holder_init(ValueHolder *)
{
}

void
ValueHolderSet(GObject *object, guint, const GValue *value, GParamSpec *)
{
   ValueHolder *h = reinterpret_cast<ValueHolder *>(object);
   if (h->value != NULL) {
      g_boxed_free(G_TYPE_VALUE, h->value);
   }
   h->value = static_cast<GValue *>(g_value_dup_boxed(value));
}

void
ValueHolderGet(GObject *object, guint, GValue *value, GParamSpec *)
{
   g_value_set_boxed(value, reinterpret_cast<ValueHolder *>(object)->value);
}

void
ValueHolderFinalize(GObject *object)
{
   ValueHolder *h = reinterpret_cast<ValueHolder *>(object);
   if (h->value != NULL) {
      g_boxed_free(G_TYPE_VALUE, h->value);
   }
   G_OBJECT_CLASS(value_holder_parent_class)->finalize(object);
}

void
value_holder_class_init(ValueHolderClass *klass)
{
   GObjectClass *oc = G_OBJECT_CLASS(klass);
   oc->set_property = ValueHolderSet;
   oc->get_property = ValueHolderGet;
   oc->finalize = ValueHolderFinalize;
   g_object_class_install_property(
      oc, 1, g_param_spec_boxed("val", "val", "val", G_TYPE_VALUE, G_PARAM_READWRITE));
}

TEST(SoapValue, RoundsAValueThroughABoxedValueProperty)
{
   GObject *o = G_OBJECT(g_object_new(value_holder_get_type(), NULL));
   GValue out = G_VALUE_INIT;
   soap_object_get_value_property(o, "val", &out);
   EXPECT_FALSE(G_IS_VALUE(&out)); /* nothing set yet: out stays unset */

   GValue in = G_VALUE_INIT;
   g_value_init(&in, G_TYPE_STRING);
   g_value_set_string(&in, "inner");
   soap_object_set_value_property(o, "val", &in);
   g_value_init(&out, G_TYPE_INT); /* an initialised out is unset first */
   soap_object_get_value_property(o, "val", &out);
   ASSERT_TRUE(G_VALUE_HOLDS_STRING(&out));
   EXPECT_STREQ(g_value_get_string(&out), "inner");
   soap_value_clear(&out);
   EXPECT_FALSE(G_IS_VALUE(&out));
   soap_value_clear(&out); /* clearing an unset value does nothing */
   g_value_unset(&in);
   g_object_unref(o);
}

} // namespace

#include <dlfcn.h>

namespace {

TEST(SoapLibrary, SharedLibraryExportsThePublicNamesOnly)
{
   void *lib = dlopen(SOAP_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
   ASSERT_NE(lib, nullptr) << dlerror();
   for (const char *name : {"soap_client_init", "soap_transport_shutdown", "soap_text_get_type",
                            "soap_schema_lookup_type", "soap_transfer_start",
                            "SoapConnection_Invoke", "SoapProxyManager_GetProxy",
                            "SoapProxyManager_LookupProxy"}) {
      EXPECT_NE(dlsym(lib, name), nullptr) << name;
   }
   for (const char *name : {"SoapNowUs", "ByteBuf_Append", "PlatTrust_GetStorePath"}) {
      EXPECT_EQ(dlsym(lib, name), nullptr) << name;
   }
   dlclose(lib); /* kept mapped: the base modules' static data stays reachable */
}

} // namespace
