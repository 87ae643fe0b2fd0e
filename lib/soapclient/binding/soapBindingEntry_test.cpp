/*
 * soapBindingEntry_test.cpp --
 *
 *    The service entry types: enumeration nicks that are not plain words
 *    written and read exactly, and a data object whose properties carry
 *    two version tags written under each of the two releases, byte for
 *    byte (testdata/requests) and valid against the generated XML Schema.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>

#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapclient/soapClientInt.h"

namespace {

TEST(SoapBindingEntry, NicksThatAreNotPlainWordsTravelExactly)
{
   struct Case {
      GType (*type)(void);
      int value;
      const char *name;
      const char *wire;
      const char *nick;
   } cases[] = {
      {quarn_ombrel_simple_command_encoding_get_type, 0, "QUARN_OMBREL_SIMPLE_COMMAND_CSV",
       "SimpleCommandEncoding", "CSV"},
      {quarn_ombrel_vapp_ipassignment_info_protocols_get_type, 0, "QUARN_OMBREL_VAPP_IPASSIGNMENT_INFO_IPV4",
       "VAppIPAssignmentInfoProtocols", "IPv4"},
      {quarn_ombrel_virtual_disk_manager_virtual_disk_type_get_type, 5,
       "QUARN_OMBREL_VIRTUAL_DISK_MANAGER_SPARSE2GB", "VirtualDiskType", "sparse2Gb"},
      {quarn_ombrel_task_info_state_get_type, 3, "QUARN_OMBREL_TASK_INFO_ERROR", "TaskInfoState", "error"},
   };
   SoapConnection *connection = SoapTestConnection("ombrel25/4.0");
   for (const Case &k : cases) {
      GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(k.type()));
      GEnumValue *member = g_enum_get_value(klass, k.value);
      ASSERT_NE(member, nullptr) << k.name;
      EXPECT_STREQ(member->value_name, k.name);
      g_type_class_unref(klass);
      GValue v = G_VALUE_INIT;
      g_value_init(&v, k.type());
      g_value_set_enum(&v, k.value);
      GString *text = g_string_new(NULL);
      ASSERT_TRUE(soap_encode_value(connection, text, "e", &v)) << k.nick;
      std::string written(text->str, text->len);
      g_string_free(text, TRUE);
      EXPECT_EQ(written, std::string("<e xsi:type=\"") + k.wire + "\">" + k.nick + "</e>");

      std::string doc = "<e xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"" +
                        std::string(k.wire) + "\">" + k.nick + "</e>";
      xmlDocPtr parsed = xmlReadMemory(doc.data(), (int)doc.size(), "e.xml", NULL, XML_PARSE_NONET);
      ASSERT_NE(parsed, nullptr);
      GValue back = G_VALUE_INIT;
      ASSERT_TRUE(soap_decode_element(connection, xmlDocGetRootElement(parsed), k.type(), &back)) << k.nick;
      EXPECT_EQ(g_value_get_enum(&back), k.value) << k.nick;
      g_value_unset(&back);
      xmlFreeDoc(parsed);
      g_value_unset(&v);
   }
   g_object_unref(connection);
}

/* A resource pool's summary carries 2.0 properties and, from 4.0, the configured memory. */
TEST(SoapBindingEntry, ADataObjectOfTwoTagsIsWrittenAsEachReleaseKnowsIt)
{
   GObject *usage = G_OBJECT(g_object_new(quarn_ombrel_resource_pool_resource_usage_get_type(), "reservationUsed",
                                          (gint64)1 << 33, NULL));
   GObject *runtime = G_OBJECT(g_object_new(quarn_ombrel_resource_pool_runtime_info_get_type(), "memory", usage,
                                            "cpu", usage, "overallStatus", 1 /* green */, NULL));
   GObject *allocation = G_OBJECT(g_object_new(quarn_ombrel_resource_allocation_info_get_type(), "limit",
                                               (gint64)-1, NULL));
   GObject *config = G_OBJECT(g_object_new(quarn_ombrel_resource_config_spec_get_type(), "cpuAllocation",
                                           allocation, "memoryAllocation", allocation, NULL));
   GObject *summary = G_OBJECT(g_object_new(quarn_ombrel_resource_pool_summary_get_type(), "name", "pool-a&b",
                                            "config", config, "runtime", runtime, "configuredMemoryMB", 4096,
                                            NULL));
   TempRoot root;
   for (const char *release : {"ombrel2/2.0", "ombrel25/4.0"}) {
      SoapConnection *connection = SoapTestConnection(release);
      GObject *proxy = soap_connection_get_proxy(connection, "resgroup-7", quarn_ombrel_resource_pool_get_type());
      g_object_ref_sink(proxy);
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_OBJECT_TYPE(summary));
      g_value_set_object(&v, summary);
      GString *text = g_string_new(NULL);
      ASSERT_TRUE(SoapRequest_Build(connection, proxy, "ProbeSummary", text, "summary", &v, NULL));
      std::string request(text->str, text->len);
      g_string_free(text, TRUE);
      g_value_unset(&v);
      g_object_unref(proxy);
      g_object_unref(connection);
      bool on40 = strcmp(release, "ombrel25/4.0") == 0;
      SoapTestExpectFixture(on40 ? "poolSummaryOn40" : "poolSummaryOn20", request);
      EXPECT_EQ(request.find("configuredMemoryMB") != std::string::npos, on40) << request;
      EXPECT_NE(request.find("<limit xsi:type=\"xsd:long\">-1</limit>"), std::string::npos) << request;

      /* The request element, declared beside the generated schema of the release's namespace. */
      std::string verdict = SoapTestValidateOperation(
         root, request, std::string("urn:") + release,
         "  <xsd:element name=\"ProbeSummary\">\n    <xsd:complexType>\n      <xsd:sequence>\n"
         "        <xsd:element name=\"_this\" type=\"tns:ManagedObjectReference\"/>\n"
         "        <xsd:element name=\"summary\" type=\"tns:ResourcePoolSummary\"/>\n"
         "      </xsd:sequence>\n    </xsd:complexType>\n  </xsd:element>\n");
      EXPECT_NE(verdict.find("validates"), std::string::npos) << release << ": " << verdict;
   }
   for (GObject *o : {summary, config, allocation, runtime, usage}) {
      g_object_unref(o);
   }
}

} // namespace
