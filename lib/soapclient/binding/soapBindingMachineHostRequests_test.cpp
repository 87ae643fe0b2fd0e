/*
 * soapBindingMachineHostRequests_test.cpp --
 *
 *    The virtual machine and host modules in requests: what their stubs
 *    send to the loopback test server (optional arguments left out,
 *    64-bit longs, times, arrays in argument order, the result types they
 *    announce), a machine's configuration record and a branch's policy written on
 *    connections of different releases, whose properties carry different
 *    version tags, whole requests byte for byte against
 *    testdata/requests, and a snapshot tree read from an answer.
 */
#include "soapclient/soapRequestTestUtil.h"
#include "soapclient/binding/soapBindingTestUtil.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* A proxy as the stub's first parameter type. */
template <typename T>
T *
As(GObject *object)
{
   return reinterpret_cast<T *>(object);
}

/*
 * Three modules: "ombrel25/4.0" with every release before it, "ombrel25/2.5"
 * with 2.0, and the feature branch "ombrel25/tesk" on top of 4.0.
 */
void
ReleaseModules(GHashTable *table)
{
   const char *releases[] = {"ombrel2/2.0", "ombrel25/2.5", "ombrel25/2.5u2", "ombrel25/2.5u2server",
                             "ombrel25/4.0"};
   for (const char *key : {"release/4.0", "release/2.5", "branch/tesk"}) {
      SoapSchemaModule *module = soap_schema_module_new(key, 4);
      g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
      size_t n = strcmp(key, "release/2.5") == 0 ? 2 : 5;
      for (size_t i = 0; i < n; i++) {
         g_ptr_array_add(module->namespaces, (gpointer)releases[i]);
      }
      if (strcmp(key, "branch/tesk") == 0) {
         g_ptr_array_add(module->namespaces, (gpointer) "ombrel25/tesk");
      }
      g_hash_table_insert(table, (gpointer)key, module);
   }
}

const SoapSchemaRegistration gReleaseRegistration = {
   {soap_base_types_register, soap_schema_register_types}, {SoapRequest_TestModules, ReleaseModules}};

/* The whole body of the last logged request of method (the log's JSON text unescaped). */
std::string
LastRequest(const std::string &method)
{
   std::string log = SoapRequest_World().http->log();
   size_t at = log.rfind("<" + method + " xmlns");
   if (at == std::string::npos) {
      return "";
   }
   size_t line = log.rfind('\n', at);
   size_t from = log.find("\"body\": \"", line == std::string::npos ? 0 : line);
   if (from == std::string::npos) {
      return "";
   }
   std::string out;
   for (size_t i = from + 9; i < log.size() && log[i] != '"'; i++) {
      if (log[i] != '\\' || i + 1 >= log.size()) {
         out += log[i];
         continue;
      }
      char c = log[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
   }
   return out;
}

/* The operation element of the last logged request of method. */
std::string
LastBody(const std::string &method)
{
   std::string body = LastRequest(method);
   size_t from = body.find("<" + method + " xmlns");
   std::string end = "</" + method + ">";
   size_t to = body.find(end);
   return from == std::string::npos || to == std::string::npos ? "" : body.substr(from, to + end.size() - from);
}

void
ExpectFixture(const std::string &name, const std::string &request)
{
   SoapTestExpectFixture(name, request);
}

/* The method's element with its target and then the given argument elements. */
std::string
Expected(const char *method, const char *type, const char *id, const std::string &args)
{
   return std::string("<") + method + " xmlns=\"urn:" SOAP_TEST_ACTION "\"><_this type=\"" + type + "\">" + id +
          "</_this>" + args + "</" + method + ">";
}

class SoapMachineHostStubTest : public SoapRequestTest {
protected:
   /* Runs the loop until call is final (the server has no answer for these methods: it fails). */
   void Finish(SoapCall *call)
   {
      EXPECT_TRUE(SoapTest_LoopUntil([&] {
         SoapCallState s = soap_call_get_state(call);
         return s == SOAP_CALL_SUCCEEDED || s == SOAP_CALL_FAILED;
      }));
   }
};

TEST_F(SoapMachineHostStubTest, StubsSendTheirArgumentsInOrderAndLeaveOutTheMissing)
{
   GObject *host = Proxy(quarn_ombrel_host_system_get_type(), "host-7");
   GObject *storage = Proxy(quarn_ombrel_host_storage_system_get_type(), "storage-1");
   GObject *datastores = Proxy(quarn_ombrel_host_datastore_system_get_type(), "ds-1");
   GObject *dateTime = Proxy(quarn_ombrel_host_date_time_system_get_type(), "dt-1");
   GObject *lease = Proxy(quarn_ombrel_host_disk_manager_lease_get_type(), "lease-1");
   GObject *memory = Proxy(quarn_ombrel_host_memory_manager_system_get_type(), "mem-1");
   GObject *pci = Proxy(quarn_ombrel_host_pci_passthru_system_get_type(), "pci-1");
   GObject *checker = Proxy(quarn_ombrel_vm_check_compatibility_checker_get_type(), "checker-1");
   GObject *vm = Proxy(quarn_ombrel_virtual_machine_get_type(), "vm-3");
   GTimeVal when = {1700000000, 0};
   struct Row {
      const char *method, *type, *id;
      std::function<void(SoapCall *)> send;
      std::string args;
      GType result; /* 0: the operation has none */
      bool isArray;
   } rows[] = {
      {"QueryMemoryOverhead", "HostSystem", "host-7",
       [&](SoapCall *c) { quarn_ombrel_host_system_query_overhead(As<QuarnOmbrelHostSystem>(host), 1LL << 33, NULL, 2, c); },
       "<memorySize xsi:type=\"xsd:long\">8589934592</memorySize><numVcpus xsi:type=\"xsd:int\">2</numVcpus>",
       G_TYPE_INT64, false},
      {"ReconfigureServiceConsoleReservation", "HostMemorySystem", "mem-1",
       [&](SoapCall *c) {
          quarn_ombrel_host_memory_manager_system_reconfigure_service_console_reservation(
             As<QuarnOmbrelHostMemoryManagerSystem>(memory), 1LL << 40, c);
       },
       "<cfgBytes xsi:type=\"xsd:long\">1099511627776</cfgBytes>", 0, false},
      {"ConfigureDatastorePrincipal", "HostDatastoreSystem", "ds-1",
       [&](SoapCall *c) {
          quarn_ombrel_host_datastore_system_configure_datastore_principal(
             As<QuarnOmbrelHostDatastoreSystem>(datastores), "root", NULL, c);
       },
       "<userName xsi:type=\"xsd:string\">root</userName>", 0, false},
      {"UpdateDateTime", "HostDateTimeSystem", "dt-1",
       [&](SoapCall *c) {
          quarn_ombrel_host_date_time_system_update_date_time(As<QuarnOmbrelHostDateTimeSystem>(dateTime), &when, c);
       },
       "<dateTime xsi:type=\"xsd:dateTime\">2023-11-14T22:13:20Z</dateTime>", 0, false},
      {"QueryDateTime", "HostDateTimeSystem", "dt-1",
       [&](SoapCall *c) {
          quarn_ombrel_host_date_time_system_query_date_time(As<QuarnOmbrelHostDateTimeSystem>(dateTime), c);
       },
       "", SOAP_TYPE_TIME, false},
      {"LeaseClearLazyZero", "HostDiskManagerLease", "lease-1",
       [&](SoapCall *c) {
          quarn_ombrel_host_disk_manager_lease_clear_lazy_zero(As<QuarnOmbrelHostDiskManagerLease>(lease),
                                                                1LL << 36, 5, TRUE, c);
       },
       "<startBlock xsi:type=\"xsd:long\">68719476736</startBlock><numBlocks xsi:type=\"xsd:long\">5</numBlocks>"
       "<fillZero xsi:type=\"xsd:boolean\">true</fillZero>",
       0, false},
      {"EnterMaintenanceMode_Task", "HostSystem", "host-7",
       [&](SoapCall *c) {
          quarn_ombrel_host_system_enter_maintenance_mode(As<QuarnOmbrelHostSystem>(host), 30, NULL, c);
       },
       "<timeout xsi:type=\"xsd:int\">30</timeout>", quarn_ombrel_task_get_type(), false},
      {"ReconnectHost_Task", "HostSystem", "host-7",
       [&](SoapCall *c) { quarn_ombrel_host_system_reconnect(As<QuarnOmbrelHostSystem>(host), NULL, c); }, "",
       quarn_ombrel_task_get_type(), false},
      {"AddInternetScsiSendTargets", "HostStorageSystem", "storage-1",
       [&](SoapCall *c) {
          GValueArray *targets = SoapTestValueArray<const char *>(G_TYPE_STRING, {"10.0.0.1", "10.0.0.2"}, g_value_set_string);
          quarn_ombrel_host_storage_system_add_internet_scsi_send_targets(
             As<QuarnOmbrelHostStorageSystem>(storage), "vmhba33", targets, c);
          g_value_array_free(targets);
       },
       "<iScsiHbaDevice xsi:type=\"xsd:string\">vmhba33</iScsiHbaDevice><targets xsi:type=\"xsd:string\">10.0.0.1"
       "</targets><targets xsi:type=\"xsd:string\">10.0.0.2</targets>",
       0, false},
      {"UpdatePassthruConfig", "HostPciPassthruSystem", "pci-1",
       [&](SoapCall *c) {
          GValueArray *empty = g_value_array_new(0);
          quarn_ombrel_host_pci_passthru_system_update_passthru_config(
             As<QuarnOmbrelHostPciPassthruSystem>(pci), empty, c);
          g_value_array_free(empty);
       },
       "", 0, false},
      {"CheckCompatibility_Task", "VirtualMachineCompatibilityChecker", "checker-1",
       [&](SoapCall *c) {
          GValueArray *tests = SoapTestValueArray<const char *>(G_TYPE_STRING, {"hostTests"}, g_value_set_string);
          quarn_ombrel_vm_check_compatibility_checker_check_compatibility(
             As<QuarnOmbrelVmCheckCompatibilityChecker>(checker), As<QuarnOmbrelVirtualMachine>(vm), NULL, NULL,
             tests, c);
          g_value_array_free(tests);
       },
       "<vm type=\"VirtualMachine\">vm-3</vm><testType xsi:type=\"xsd:string\">hostTests</testType>",
       quarn_ombrel_task_get_type(), false},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.method);
      SoapCall *call = soap_call_new();
      row.send(call);
      gboolean isArray = TRUE;
      EXPECT_EQ(soap_call_get_result_type(call, &isArray), row.result);
      EXPECT_EQ(isArray, row.isArray);
      Finish(call);
      EXPECT_EQ(LastBody(row.method), Expected(row.method, row.type, row.id, row.args));
      g_object_unref(call);
   }
   ExpectFixture("queryMemoryOverhead", LastRequest("QueryMemoryOverhead"));
   ExpectFixture("reconfigureServiceConsoleReservation", LastRequest("ReconfigureServiceConsoleReservation"));
   for (GObject *o : {host, storage, datastores, dateTime, lease, memory, pci, checker, vm}) {
      g_object_unref(o);
   }
}

/* A connection settled on one of the release modules. */
class SoapMachineSpecTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SoapRequest_World();
      SoapRegistry_SetRegistration(&gReleaseRegistration);
   }
   void TearDown() override { SoapRegistry_SetRegistration(NULL); }

   std::string last_; /* the whole request of the last Write */

   /* The element of argument spec (of the object's own type) in a request on release. */
   std::string Write(const char *release, GObject *spec)
   {
      SoapConnection *connection = soap_connection_new();
      SoapConnection_Settle(connection, SoapRequest_World().http->url("/soap").c_str(), release, release, FALSE);
      SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);
      GObject *proxy = soap_connection_get_proxy(connection, "vm-9", quarn_ombrel_virtual_machine_get_type());
      g_object_ref_sink(proxy);
      GValue value = G_VALUE_INIT;
      g_value_init(&value, G_OBJECT_TYPE(spec));
      g_value_set_object(&value, spec);
      GString *text = g_string_new(NULL);
      EXPECT_TRUE(SoapRequest_Build(connection, proxy, "ReconfigVM_Task", text, "spec", &value, NULL));
      g_value_unset(&value);
      std::string out(text->str, text->len);
      g_string_free(text, TRUE);
      g_object_unref(proxy);
      g_object_unref(connection);
      last_ = out;
      size_t from = out.find("<spec ");
      size_t to = out.find("</spec>");
      return from == std::string::npos || to == std::string::npos ? out : out.substr(from, to + 7 - from);
   }
};

TEST_F(SoapMachineSpecTest, EachReleaseWritesThePropertiesItKnows)
{
   const std::string head = "<spec xsi:type=\"VirtualMachineConfigSpec\">";
   GObject *spec = G_OBJECT(g_object_new(quarn_ombrel_vm_config_spec_get_type(), NULL));
   EXPECT_EQ(Write("release/4.0", spec), head + "</spec>");
   g_object_set(spec, "name", "web-01", NULL);
   EXPECT_EQ(Write("release/4.0", spec), head + "<name xsi:type=\"xsd:string\">web-01</name></spec>");

   GObject *ft = G_OBJECT(g_object_new(quarn_ombrel_vm_fault_tolerance_config_info_get_type(), "role", 1,
                                       "instanceUuids", NULL, "configPaths", NULL, NULL));
   GObject *boot = G_OBJECT(g_object_new(quarn_ombrel_vm_boot_options_get_type(), "bootDelay", (gint64)500, NULL));
   g_object_set(spec, "ftInfo", ft, "swapDirectory", "/swap", "bootOptions", boot, NULL);
   std::string on40 = Write("release/4.0", spec);
   ExpectFixture("machineSpecOn40", last_);
   EXPECT_NE(on40.find("<ftInfo xsi:type=\"FaultToleranceConfigInfo\">"), std::string::npos) << on40;
   EXPECT_NE(on40.find("<bootOptions xsi:type=\"VirtualMachineBootOptions\">"), std::string::npos) << on40;
   EXPECT_EQ(on40.find("swapDirectory"), std::string::npos) << on40;
   std::string on25 = Write("release/2.5", spec);
   EXPECT_EQ(on25.find("ftInfo"), std::string::npos) << on25;
   EXPECT_EQ(on25.find("swapDirectory"), std::string::npos) << on25;
   EXPECT_NE(on25.find("<bootOptions xsi:type=\"VirtualMachineBootOptions\"><bootDelay xsi:type=\"xsd:long\">500</bootDelay></bootOptions>"),
             std::string::npos)
      << on25;
   g_object_unref(boot);
   g_object_unref(ft);
   g_object_unref(spec);
}

TEST_F(SoapMachineSpecTest, BranchPropertiesAreWrittenOnTheirBranchOnly)
{
   GObject *policy = G_OBJECT(g_object_new(quarn_ombrel_vm_gxtpolicy_info_get_type(), "revoked", TRUE,
                                           "policyCacheLifetime", 60, NULL));
   const std::string head = "<spec xsi:type=\"GXTPolicyInfo\">";
   EXPECT_EQ(Write("release/4.0", policy), head + "</spec>");
   EXPECT_EQ(Write("branch/tesk", policy), head + "<revoked xsi:type=\"xsd:boolean\">true</revoked>"
                                                  "<policyCacheLifetime xsi:type=\"xsd:int\">60</policyCacheLifetime></spec>");
   g_object_unref(policy);
}

TEST_F(SoapMachineHostStubTest, ASnapshotTreeIsReadNestedAndFreedWhole)
{
   GValue value = G_VALUE_INIT;
   ASSERT_TRUE(Read("<ProbeResponse xmlns=\"urn:" SOAP_TEST_ACTION "\"><returnval xsi:type=\"VirtualMachineSnapshotTree\">"
                    "<name>a</name><childSnapshotList><name>b</name><childSnapshotList><name>c</name>"
                    "</childSnapshotList><childSnapshotList><name>d</name></childSnapshotList></childSnapshotList>"
                    "</returnval></ProbeResponse>",
                    quarn_ombrel_vm_snapshot_tree_get_type(), false, &value));
   GObject *root = G_OBJECT(g_value_get_object(&value));
   ASSERT_NE(root, nullptr);
   std::function<std::string(GObject *)> names = [&](GObject *node) {
      gchar *name = NULL;
      GValueArray *children = NULL;
      g_object_get(node, "name", &name, "childSnapshotList", &children, NULL);
      std::string out = name != NULL ? name : "?";
      g_free(name);
      if (children != NULL) {
         out += "(";
         for (guint i = 0; i < children->n_values; i++) {
            out += (i > 0 ? "," : "") + names(G_OBJECT(g_value_get_object(g_value_array_get_nth(children, i))));
         }
         out += ")";
         g_value_array_free(children);
      }
      return out;
   };
   EXPECT_EQ(names(root), "a(b(c,d))");
   /* the leak checker of the sanitized build sees the rest go with the value */
   g_value_unset(&value);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
