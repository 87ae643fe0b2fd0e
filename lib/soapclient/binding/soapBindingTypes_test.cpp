/*
 * soapBindingTypes_test.cpp --
 *
 *    Registration of the generated binding's types: lazy, parents first,
 *    without class initialisation, each type with its wire name; the
 *    schema-name registry over every wire name of the schema file;
 *    concurrent first calls; the roots' signals; and the names the shared
 *    library exports.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstddef>
#include <cstring>
#include <set>
#include <thread>

#include "soapclient/binding/soapBindingTestUtil.h"

namespace {

// Static GTypes stay registered for the life of a process, so the checks that a name is still
// unknown hold only where nothing has touched these types. The work therefore runs in a child
// process and the result comes back as its exit status.
TEST(SoapBindingTypes, AGetTypeRegistersItsAncestorsFirstAndInitialisesNoClass)
{
   // The parentheses around the lambda are needed: commas inside its braces would otherwise split
   // it into several macro arguments.
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         // Has to come before the get_type call below; afterwards these names exist for good.
         SOAP_CHILD_CHECK(c, g_type_from_name("SoapFault") == 0);
         SOAP_CHILD_CHECK(c, g_type_from_name("QuarnZelmoFaultInvalidRequest") == 0);
         // The generated get_type evaluates its parent's get_type inside its own once-guard before
         // registering itself, so this single call registers four types, root first.
         GType leaf = quarn_zelmo_fault_invalid_object_type_get_type();
         // Leaf first, as pairs of GType name and wire name. The two are independent: SoapFault
         // travels as MethodFault, so neither can be derived from the other.
         const char *chain[][2] = {{"QuarnZelmoFaultInvalidObjectType", "InvalidObjectType"},
                                   {"QuarnZelmoFaultInvalidRequest", "InvalidRequest"},
                                   {"SoapSchemaFault", "RuntimeFault"},
                                   {"SoapFault", "MethodFault"}};
         GType at = leaf;
         for (const auto &link : chain) {
            SOAP_CHILD_CHECK(c, at == g_type_from_name(link[0]));
            // Peeking returns the class only if it already exists, whereas g_type_class_ref would
            // create it and spoil the check.
            SOAP_CHILD_CHECK(c, at != 0 && g_type_class_peek(at) == NULL);
            // Registration stores a pointer to a string literal under this quark, so the text is
            // readable without a class and is not freed here.
            const char *wire = static_cast<const char *>(g_type_get_qdata(at, soap_type_info_quark()));
            SOAP_CHILD_CHECK(c, wire != NULL && strcmp(wire, link[1]) == 0);
            at = g_type_parent(at);
         }
         // Four steps up must land exactly on GObject, which shows that the table lists the whole
         // chain and no ancestor was skipped.
         SOAP_CHILD_CHECK(c, at == G_TYPE_OBJECT);
         SOAP_CHILD_CHECK(c, quarn_zelmo_fault_invalid_object_type_get_type() == leaf);
         /* The registry has not run: an unrelated class is still unknown. */
         SOAP_CHILD_CHECK(c, g_type_from_name("QuarnOmbrelEventEvent") == 0);
         // The child must end here; EXPECT_EXIT also fails when its statement simply returns.
         c.Exit();
      }()),
      ::testing::ExitedWithCode(0), "");
}

/*
 * The deepest fault under the service's fault root (seven levels below
 * GObject) registers its six ancestors and no class; the name table's
 * first lookup then registers every class of the schema file, and every
 * one of them can be instantiated, the fault root included, with every
 * own field zero and the class size of its family's root.
 */
TEST(SoapBindingTypes, TheDeepestFaultRegistersItsAncestorsAndTheFirstLookupEveryClass)
{
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         const char *chain[] = {"QuarnOmbrelFaultOvfConnectedDeviceFloppy", "QuarnOmbrelFaultOvfConnectedDevice",
                                "QuarnOmbrelFaultOvfHardwareExport",        "QuarnOmbrelFaultOvfExport",
                                "QuarnOmbrelFaultOvfFault",                 "QuarnOmbrelFaultOmbrelFault",
                                "SoapFault"};
         // All seven names are tested before the first get_type call, since that call would
         // register them together.
         for (const char *name : chain) {
            SOAP_CHILD_CHECK(c, g_type_from_name(name) == 0);
         }
         GType leaf = quarn_ombrel_fault_ovf_connected_device_floppy_get_type();
         // g_type_depth counts the type itself and GObject: seven chain entries plus GObject give
         // 8.
         SOAP_CHILD_CHECK(c, g_type_depth(leaf) == 8);
         GType at = leaf;
         for (const char *name : chain) {
            SOAP_CHILD_CHECK(c, at != 0 && at == g_type_from_name(name));
            SOAP_CHILD_CHECK(c, g_type_class_peek(at) == NULL);
            SOAP_CHILD_CHECK(c, g_type_get_qdata(at, soap_type_info_quark()) != NULL);
            at = g_type_parent(at);
         }
         SOAP_CHILD_CHECK(c, at == G_TYPE_OBJECT);
         const soapschema::Schema &schema = SoapTestSchema();
         int before = 0;
         // Counts the schema classes known so far. Property types are fetched in class_init, not
         // at registration, so a get_type that pulled in anything beyond its ancestors would push
         // the count over 7.
         for (const soapschema::Class &k : schema.classes) {
            before += g_type_from_name(k.name.c_str()) != 0;
         }
         SOAP_CHILD_CHECK(c, before == 7); /* the chain alone */
         // Must follow the count above, because this lookup is what registers the remaining
         // classes. It also has to return the type already registered, not a second one.
         SOAP_CHILD_CHECK(c, soap_schema_lookup_type("OvfConnectedDeviceFloppy") == leaf);
         // Reads the size given at registration, so asking for it does not initialise the class.
         auto classSize = [](GType t) {
            GTypeQuery q;
            g_type_query(t, &q);
            return q.class_size;
         };
         // The proxy class record has one more handler slot, object_leave, than the other two
         // roots. That difference is what lets the size check in the loop tell a managed class
         // from the rest; data and fault records have equal sizes.
         const guint proxySize = classSize(soap_proxy_get_type()), objectSize = classSize(soap_object_get_type());
         SOAP_CHILD_CHECK(c, proxySize > objectSize && classSize(soap_fault_get_type()) == objectSize);
         for (const soapschema::Class &k : schema.classes) {
            GType type = g_type_from_name(k.name.c_str());
            SOAP_CHILD_CHECK(c, type != 0 && soap_schema_lookup_type(k.wire.c_str()) == type);
            // Generated classes have no class record of their own and register with the size of
            // their root's.
            SOAP_CHILD_CHECK(c, classSize(type) == (k.family == soapschema::Family::Managed ? proxySize : objectSize));
            // Creating the instance runs class_init for the type and its ancestors, which builds
            // the param specs and signals. No properties are passed, so no setter runs and the
            // fields keep their initial state.
            GObject *o = type != 0 ? G_OBJECT(g_object_new(type, NULL)) : NULL;
            SOAP_CHILD_CHECK(c, o != NULL && G_OBJECT_TYPE(o) == type);
            /* Every own field starts zero, whatever the property's declared default. */
            guint n = 0;
            GParamSpec **specs = o != NULL ? g_object_class_list_properties(G_OBJECT_GET_CLASS(o), &n) : NULL;
            for (guint i = 0; i < n; i++) {
               // The list includes inherited properties; those are examined when the loop reaches
               // the class that declares them.
               if (specs[i]->owner_type != type) {
                  continue;
               }
               GValue v = G_VALUE_INIT;
               g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(specs[i]));
               g_object_get_property(o, specs[i]->name, &v);
               GType vt = G_VALUE_TYPE(&v);
               // The order of the tests matters: G_TYPE_VALUE is itself a boxed type and must be
               // caught before the general boxed case. Short properties arrive as int and arrays
               // as boxed. A value type not listed here yields false, so a new property kind fails
               // until it gets its own branch.
               bool zero = G_VALUE_HOLDS_STRING(&v)       ? g_value_get_string(&v) == NULL
                           : G_VALUE_HOLDS_BOOLEAN(&v)    ? !g_value_get_boolean(&v)
                           : G_VALUE_HOLDS_INT(&v)        ? g_value_get_int(&v) == 0
                           : G_VALUE_HOLDS_INT64(&v)      ? g_value_get_int64(&v) == 0
                           : G_VALUE_HOLDS_CHAR(&v)       ? g_value_get_schar(&v) == 0
                           : G_VALUE_HOLDS_FLOAT(&v)      ? g_value_get_float(&v) == 0
                           : G_TYPE_IS_ENUM(vt)           ? g_value_get_enum(&v) == 0
                           : vt == G_TYPE_VALUE /* an empty inline value */
                              ? g_value_get_boxed(&v) == NULL ||
                                   !G_IS_VALUE(static_cast<const GValue *>(g_value_get_boxed(&v)))
                           : G_TYPE_IS_OBJECT(vt)         ? g_value_get_object(&v) == NULL
                           : G_TYPE_IS_BOXED(vt)          ? g_value_get_boxed(&v) == NULL
                                                          : false;
               SOAP_CHILD_CHECK(c, zero);
               g_value_unset(&v);
            }
            // Only the array belongs to the caller; the param specs belong to the class.
            g_free(specs);
            if (o != NULL) {
               // Proxies start with a floating reference, other objects with an owned one. Sinking
               // clears the floating mark without raising the count, so a single unref ends both.
               if (g_object_is_floating(o)) {
                  g_object_ref_sink(o);
               }
               g_object_unref(o);
            }
         }
         c.Exit();
      }()),
      ::testing::ExitedWithCode(0), "");
}

// Runs in the test process itself. The first lookup registers every class, which the
// g_type_from_name calls in the helper rely on.
TEST(SoapBindingTypes, EveryWireNameOfTheSchemaIsFoundAndCarried)
{
   const soapschema::Schema &schema = SoapTestSchema();
   EXPECT_EQ(soap_schema_lookup_type("DynamicData"), soap_data_object_get_type());
   EXPECT_EQ(soap_schema_lookup_type("NoSuchTypeAnywhere"), (GType)0);
   EXPECT_EQ(soap_schema_lookup_type(NULL), (GType)0);
   // A failed ASSERT returns from this lambda only, so one bad name does not stop the loops from
   // checking the others.
   auto check = [](const std::string &name, const std::string &wire) {
      GType type = g_type_from_name(name.c_str());
      ASSERT_NE(type, (GType)0) << name;
      EXPECT_EQ(soap_schema_lookup_type(wire.c_str()), type) << wire;
      const char *carried = static_cast<const char *>(g_type_get_qdata(type, soap_type_info_quark()));
      ASSERT_NE(carried, nullptr) << name;
      EXPECT_EQ(wire, carried) << name;
   };
   for (const soapschema::Class &k : schema.classes) {
      check(k.name, k.wire);
   }
   for (const soapschema::Enum &e : schema.enums) {
      check(e.name, e.wire);
   }
   // These types belong to the runtime, not to the schema, so they carry no wire name.
   for (GType runtime : {soap_time_get_type(), soap_text_get_type(), soap_binary_get_type()}) {
      EXPECT_EQ(g_type_get_qdata(runtime, soap_type_info_quark()), nullptr) << g_type_name(runtime);
   }
}

TEST(SoapBindingTypes, ConcurrentFirstCallsSeeOneTypeEach)
{
   // A first call happens once per process, so the race needs a child in which these types are
   // still unregistered.
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         // Set up before the threads start so that it covers the race. GLib logs a warning when a
         // name is registered twice, which the returned type ids alone might not reveal.
         SoapLogCounter log;
         constexpr int kThreads = 16;
         // Sixteen threads over four functions put four on each: threads 1, 5, 9 and 13 share the
         // second.
         GType (*const leaves[])(void) = {
            quarn_ombrel_vm_device_virtual_scsicontroller_option_get_type,
            quarn_ombrel_fault_cannot_access_network_get_type,
            quarn_ombrel_event_vm_powered_on_event_get_type,
            quarn_zelmo_core_property_filter_update_get_type,
         };
         // Each thread writes only its own slot and the slots are read after the joins, so no lock
         // is needed.
         GType deep[kThreads] = {};
         GType leaf[kThreads] = {};
         // Releases the workers together once all 16 have arrived; the main thread does not take
         // part.
         std::barrier start(kThreads);
         std::vector<std::thread> threads;
         for (int i = 0; i < kThreads; i++) {
            // The index is captured by value because the loop goes on changing it; the captured
            // references stay valid until the joins below.
            threads.emplace_back([&, i] {
               start.arrive_and_wait();
               // All threads race for one deep type first, then for leaves whose ancestors may
               // already be registered or still in progress in another thread.
               deep[i] = quarn_ombrel_fault_cannot_access_vm_disk_get_type();
               leaf[i] = leaves[i % 4]();
            });
         }
         for (std::thread &t : threads) {
            t.join();
         }
         for (int i = 0; i < kThreads; i++) {
            SOAP_CHILD_CHECK(c, deep[i] != 0 && deep[i] == g_type_from_name("QuarnOmbrelFaultCannotAccessVmDisk"));
            SOAP_CHILD_CHECK(c, leaf[i] != 0 && leaf[i] == leaves[i % 4]());
            SOAP_CHILD_CHECK(c, g_type_get_qdata(leaf[i], soap_type_info_quark()) != NULL);
         }
         SOAP_CHILD_CHECK(c, log.count == 0);
         c.Exit();
      }()),
      ::testing::ExitedWithCode(0), "");
}

TEST(SoapBindingTypes, TheRootsLayOutTheirFieldsInOrder)
{
   // A root's own properties are laid out before its extra fields. SoapObject's connection
   // directly follows the parent instance, while in SoapFault the two fault properties come first.
   EXPECT_EQ(offsetof(SoapObject, connection), sizeof(GObject));
   EXPECT_LT(offsetof(SoapFault, faultCause), offsetof(SoapFault, faultMessage));
   EXPECT_LT(offsetof(SoapFault, faultMessage), offsetof(SoapFault, connection));
   EXPECT_LT(offsetof(SoapFault, connection), offsetof(SoapFault, faultCode));
   EXPECT_LT(offsetof(SoapFault, faultCode), offsetof(SoapFault, faultString));
   EXPECT_EQ(offsetof(SoapProxy, connection), sizeof(GInitiallyUnowned));
   EXPECT_LT(offsetof(SoapProxy, connection), offsetof(SoapProxy, id));
   EXPECT_LT(offsetof(SoapProxy, id), offsetof(SoapProxy, watchCount));
   EXPECT_LT(offsetof(SoapProxy, watchCount), offsetof(SoapProxy, partialUpdates));
   // The operand of sizeof is not evaluated, so the null pointer is never dereferenced.
   EXPECT_EQ(sizeof(((SoapProxy *)nullptr)->watchCount), 4u);

   /* Classes without fields of their own have their parent's layout; every class has its root's class size. */
   GTypeQuery leaf, parent;
   g_type_query(quarn_zelmo_fault_permission_denied_get_type(), &leaf);
   g_type_query(quarn_zelmo_fault_security_error_get_type(), &parent);
   EXPECT_EQ(leaf.instance_size, parent.instance_size);
   EXPECT_EQ(leaf.class_size, sizeof(SoapFaultClass));
   g_type_query(quarn_zelmo_core_property_collector_get_type(), &leaf);
   EXPECT_EQ(leaf.class_size, sizeof(SoapProxyClass));
   g_type_query(quarn_zelmo_core_update_set_get_type(), &leaf);
   EXPECT_EQ(leaf.class_size, sizeof(SoapObjectClass));

   /* A proxy nobody claimed is floating; dropping that reference frees it with its id. */
   GObject *proxy = SoapTestProxy(quarn_zelmo_core_property_collector_get_type(), "collector-1", nullptr);
   EXPECT_TRUE(g_object_is_floating(proxy));
   g_object_unref(proxy);

   /* A fault made here has no texts, and finalizes so. */
   SoapFault *fault = static_cast<SoapFault *>(g_object_new(quarn_zelmo_fault_system_error_get_type(), NULL));
   // These two are plain fields of the root, not properties, so they are read directly.
   EXPECT_EQ(fault->faultCode, nullptr);
   EXPECT_EQ(fault->faultString, nullptr);
   // Has to be heap text, since the finalizer passes it to g_free. With faultCode left NULL, one
   // unref covers both a set and an unset text.
   fault->faultString = g_strdup("decoded text");
   g_object_unref(fault);
}

// What the handler saw: the number of calls, and the arguments of the latest one only.
struct Received {
   int calls = 0;
   GParamSpec *spec = nullptr;
   gboolean added = FALSE;
   int element = 0;
};

void
OnPropertyUpdated(GObject *, GParamSpec *spec, gboolean added, GValue *element, gpointer data)
{
   Received *r = static_cast<Received *>(data);
   r->calls++;
   r->spec = spec;
   r->added = added;
   // -1 marks an element that is not an int, distinct from the 5 the test sends.
   r->element = G_VALUE_HOLDS_INT(element) ? g_value_get_int(element) : -1;
}

TEST(SoapBindingTypes, TheRootsDeclareTheirSignals)
{
   GType data = quarn_zelmo_core_object_update_get_type();
   GType fault = quarn_zelmo_fault_system_error_get_type();
   GType proxy = quarn_zelmo_core_property_collector_get_type();
   // Signals are created in the root's class_init, so each class has to be initialised before a
   // lookup by name can find them.
   g_type_class_unref(g_type_class_ref(data));
   g_type_class_unref(g_type_class_ref(fault));
   g_type_class_unref(g_type_class_ref(proxy));
   guint ids[3] = {g_signal_lookup("property-updated", data), g_signal_lookup("property-updated", fault),
                   g_signal_lookup("property-updated", proxy)};
   EXPECT_NE(ids[0], 0u);
   // Each family's root declares its own signal under the same name, so three distinct ids are
   // expected; the lines below show that descendants inherit them.
   EXPECT_EQ(std::set<guint>(ids, ids + 3).size(), 3u);
   EXPECT_EQ(ids[0], g_signal_lookup("property-updated", soap_object_get_type()));
   EXPECT_EQ(ids[1], g_signal_lookup("property-updated", soap_fault_get_type()));
   EXPECT_EQ(ids[2], g_signal_lookup("property-updated", soap_proxy_get_type()));
   for (guint id : ids) {
      GSignalQuery q;
      g_signal_query(id, &q);
      // Run-first 0x1, no-recurse 0x8, detailed 0x10, action 0x20 and no-hooks 0x40 add up to
      // 0x79.
      EXPECT_EQ(q.signal_flags & 0xffff, 0x79u);
      EXPECT_EQ(q.return_type, G_TYPE_NONE);
      ASSERT_EQ(q.n_params, 3u);
      // GLib may combine the static-scope bit with a parameter type, so it is masked off before
      // comparing.
      EXPECT_EQ(q.param_types[0] & ~G_SIGNAL_TYPE_STATIC_SCOPE, G_TYPE_PARAM);
      EXPECT_EQ(q.param_types[1] & ~G_SIGNAL_TYPE_STATIC_SCOPE, G_TYPE_BOOLEAN);
      EXPECT_EQ(q.param_types[2] & ~G_SIGNAL_TYPE_STATIC_SCOPE, G_TYPE_VALUE);
   }
   guint leave = g_signal_lookup("object-leave", proxy);
   ASSERT_NE(leave, 0u);
   GSignalQuery q;
   g_signal_query(leave, &q);
   // Run-first, no-recurse and action: 0x1 + 0x8 + 0x20. Without the detailed flag, this signal
   // accepts no "::" suffix.
   EXPECT_EQ(q.signal_flags & 0xffff, 0x29u);
   EXPECT_EQ(q.n_params, 0u);
   // Although looked up through a descendant, the signal reports the type that declared it.
   EXPECT_EQ(q.itype, soap_proxy_get_type());
   EXPECT_EQ(g_signal_lookup("object-leave", data), 0u);
}

TEST(SoapBindingTypes, ADetailedHandlerReceivesOnlyItsProperty)
{
   GObject *object = static_cast<GObject *>(g_object_new(quarn_zelmo_core_object_update_get_type(), NULL));
   Received detailed, all;
   g_signal_connect(object, "property-updated::changeSet", G_CALLBACK(OnPropertyUpdated), &detailed);
   g_signal_connect(object, "property-updated", G_CALLBACK(OnPropertyUpdated), &all);
   GParamSpec *changeSet = g_object_class_find_property(G_OBJECT_GET_CLASS(object), "changeSet");
   GParamSpec *missingSet = g_object_class_find_property(G_OBJECT_GET_CLASS(object), "missingSet");
   ASSERT_NE(changeSet, nullptr);
   GValue element = G_VALUE_INIT;
   g_value_init(&element, G_TYPE_INT);
   g_value_set_int(&element, 5);
   // The detail in the signal name selects the handlers, not the param spec argument. This
   // emission reaches only the undetailed handler and the next one reaches both, hence 1 and 2
   // calls.
   g_signal_emit_by_name(object, "property-updated::missingSet", missingSet, FALSE, &element);
   g_signal_emit_by_name(object, "property-updated::changeSet", changeSet, TRUE, &element);
   EXPECT_EQ(detailed.calls, 1);
   EXPECT_EQ(detailed.spec, changeSet);
   EXPECT_TRUE(detailed.added);
   EXPECT_EQ(detailed.element, 5);
   EXPECT_EQ(all.calls, 2);
   g_value_unset(&element);
   g_object_unref(object);
}

TEST(SoapBindingTypes, TheLibraryExportsEveryGetTypeRegistrationStubAndVersionFunctionOnly)
{
   // Lists the defined dynamic symbols, which are what other programs can link against. The quotes
   // keep a path with spaces in one piece.
   std::string command = std::string("nm -D --defined-only '") + SOAP_TEST_LIBRARY + "'";
   FILE *p = popen(command.c_str(), "r");
   ASSERT_NE(p, nullptr);
   std::set<std::string> exported;
   char line[512];
   while (fgets(line, sizeof line, p) != nullptr) {
      char address[64], kind[8], name[400];
      // Each width is one less than its buffer, leaving room for the terminator; lines without
      // three fields are skipped.
      if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3) {
         exported.insert(name);
      }
   }
   // Checked before the names are used, as a failed nm would leave the set empty or partial.
   ASSERT_EQ(pclose(p), 0);
   const soapschema::Schema &schema = SoapTestSchema();
   std::set<std::string> expected;
   for (const soapschema::Module &m : schema.modules) {
      expected.insert(m.registerFn);
   }
   for (const soapschema::Class &k : schema.classes) {
      expected.insert(soapschema::GetTypeFunction(k.name));
   }
   for (const soapschema::Enum &e : schema.enums) {
      expected.insert(soapschema::GetTypeFunction(e.name));
   }
   for (const soapschema::Stub &stub : schema.stubs) {
      expected.insert(stub.function);
   }
   for (const soapschema::Registry &r : schema.registries) {
      expected.insert(r.function);
   }
   for (const soapschema::Version &v : schema.versions) {
      expected.insert(soapschema::VersionGetter(v.text));
   }
   // Added by hand because it is not a schema entry; every generated stub sends its operation
   // through it.
   expected.insert("SoapConnection_Invoke");
   for (const std::string &name : expected) {
      EXPECT_EQ(exported.count(name), 1u) << name;
   }
   for (const std::string &name : exported) {
      /* The binding's support code stays inside; the runtime's binding adapter is public. */
      if (name != "soap_binding_adapter_get_type") {
         // rfind with position 0 matches only at the start of the name, so this is a prefix test.
         EXPECT_NE(name.rfind("soap_binding_", 0), 0u) << name;
      }
      EXPECT_NE(name, "soap_schema_instance_init");
      // The reverse check covers just these two prefixes: such a name must come from the schema,
      // while other exported names need no entry in the expected set.
      if (name.rfind("quarn_", 0) == 0 || name.rfind("soapclient_", 0) == 0) {
         EXPECT_EQ(expected.count(name), 1u) << name;
      }
   }
}

} // namespace
