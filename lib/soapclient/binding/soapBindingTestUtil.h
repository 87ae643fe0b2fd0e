/*
 * soapBindingTestUtil.h --
 *
 *    Shared by the binding's tests: the schema file as the generator's
 *    reader sees it, a counter of GLib's warnings and criticals, checks
 *    for the body of a death-test child (a fresh process, whose type
 *    system has registered nothing yet), sample values of every
 *    property kind, arrays of values, and a connection that sends nothing.
 */
#pragma once

#include <glib-object.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "soapclient/generator/soapSchemaReader.h"
#include "soapclient/soapBindingInt.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapclient.h"
#include "testsupport/tempRoot.h"

/* The binding's schema file, read once. */
inline const soapschema::Schema &
SoapTestSchema()
{
   static const soapschema::Schema schema = [] {
      soapschema::Schema s;
      std::string error;
      if (!soapschema::ReadFile(SOAP_BINDING_SCHEMA, "soapBinding.schema", false, &s, &error) ||
          !soapschema::Check(s, &error)) {
         fprintf(stderr, "%s\n", error.c_str());
         abort();
      }
      return s;
   }();
   return schema;
}

/* The schema's records of one row, in file order. */
inline std::vector<const soapschema::Class *>
SoapTestRowMembers(const char *row)
{
   std::vector<const soapschema::Class *> out;
   for (const soapschema::Class &c : SoapTestSchema().classes) {
      if (std::find(c.rows.begin(), c.rows.end(), row) != c.rows.end()) {
         out.push_back(&c);
      }
   }
   return out;
}

/*
 * Compares a whole request with its fixture under the binding's
 * testdata/requests (SOAP_UPDATE_GOLDEN rewrites the fixture), and has
 * xmllint read it.
 */
inline void
SoapTestExpectFixture(const std::string &name, const std::string &request)
{
   std::string schema = SOAP_BINDING_SCHEMA;
   std::string file = schema.substr(0, schema.rfind('/')) + "/testdata/requests/" + name + ".xml";
   if (getenv("SOAP_UPDATE_GOLDEN") != NULL) {
      TestSupport_WriteFile(file, request);
   }
   EXPECT_EQ(request, TestSupport_ReadFile(file)) << name;
   EXPECT_NE(TestSupport_RunCommand("xmllint --noout '" + file + "' 2>&1 && echo ok").find("ok"), std::string::npos)
      << name;
}

/*
 * xmllint's verdict on the operation element of request (its Body's first
 * element, with the envelope's prefixes) against the XML Schema that the
 * generator writes for namespace ns under root; extra holds further
 * element declarations of that namespace (an operation no stub sends).
 */
inline std::string
SoapTestValidateOperation(const TempRoot &root, const std::string &request, const std::string &ns,
                          const std::string &extra = "")
{
   std::string xsd = root.path("soapBinding.xsd");
   std::string made = TestSupport_RunCommand(std::string("'") + SOAP_BINDING_GEN + "' --xsd '" + xsd +
                                             "' --xsd-namespace " + ns + " '" + SOAP_BINDING_SCHEMA +
                                             "' && echo ok");
   if (made.find("ok") == std::string::npos) {
      return "no schema: " + made;
   }
   TestSupport_WriteFile(root.path("operation.xsd"),
                         "<?xml version=\"1.0\"?>\n<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                         "xmlns:tns=\"" + ns + "\" targetNamespace=\"" + ns +
                            "\" elementFormDefault=\"qualified\">\n"
                            "  <xsd:include schemaLocation=\"soapBinding.xsd\"/>\n" + extra + "</xsd:schema>\n");
   xmlDocPtr doc = xmlReadMemory(request.data(), (int)request.size(), "r.xml", NULL, XML_PARSE_NONET);
   xmlNodePtr op = doc != NULL ? xmlFirstElementChild(xmlFirstElementChild(xmlDocGetRootElement(doc))) : NULL;
   if (op == NULL) {
      xmlFreeDoc(doc);
      return "no operation element";
   }
   xmlDocPtr alone = xmlNewDoc(BAD_CAST "1.0");
   xmlNodePtr copy = xmlDocCopyNode(op, alone, 1);
   xmlDocSetRootElement(alone, copy);
   xmlNewNs(copy, BAD_CAST "http://www.w3.org/2001/XMLSchema-instance", BAD_CAST "xsi");
   xmlNewNs(copy, BAD_CAST "http://www.w3.org/2001/XMLSchema", BAD_CAST "xsd");
   xmlReconciliateNs(alone, copy);
   xmlSaveFile(root.path("operation.xml").c_str(), alone);
   xmlFreeDoc(alone);
   xmlFreeDoc(doc);
   return TestSupport_RunCommand("xmllint --noout --schema '" + root.path("operation.xsd") + "' '" +
                                 root.path("operation.xml") + "' 2>&1");
}

/* Registers every type of the binding (the registry's first lookup does) and finds a class's GType. */
inline GType
SoapTestType(const std::string &name)
{
   (void)soap_schema_lookup_type("DynamicData");
   return g_type_from_name(name.c_str());
}

/* Counts the warnings and criticals of every domain while it lives, keeping the last text. */
class SoapLogCounter {
public:
   SoapLogCounter() { old_ = g_log_set_default_handler(&SoapLogCounter::Handle, this); }
   ~SoapLogCounter() { g_log_set_default_handler(old_, nullptr); }
   SoapLogCounter(const SoapLogCounter &) = delete;
   SoapLogCounter &operator=(const SoapLogCounter &) = delete;

   int count = 0;
   std::string last;
   std::string lastDomain;
   GLogLevelFlags lastLevel = (GLogLevelFlags)0;

private:
   static void Handle(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer data)
   {
      SoapLogCounter *self = static_cast<SoapLogCounter *>(data);
      if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0) {
         self->count++;
         self->last = message;
         self->lastDomain = domain != nullptr ? domain : "";
         self->lastLevel = (GLogLevelFlags)(level & G_LOG_LEVEL_MASK);
      }
   }
   GLogFunc old_;
};

/* Checks inside a death-test child: each failure is printed, and the child exits 1 at the end. */
struct SoapChildChecks {
   bool failed = false;
   void Check(bool ok, const char *what, int line)
   {
      if (!ok) {
         fprintf(stderr, "line %d: failed: %s\n", line, what);
         failed = true;
      }
   }
   [[noreturn]] void Exit() { exit(failed ? 1 : 0); }
};
/* GValueArray's GType (its macro is marked deprecated in a way no pragma silences). */
#define SOAP_TEST_VALUE_ARRAY (g_value_array_get_type())

#define SOAP_CHILD_CHECK(checks, cond) (checks).Check((cond), #cond, __LINE__)

/* A new proxy of type with the given id (floating, as the proxy table makes them). */
inline GObject *
SoapTestProxy(GType type, const char *id, gpointer connection)
{
   GObject *proxy = static_cast<GObject *>(g_object_new(type, NULL));
   SoapProxy *p = G_TYPE_CHECK_INSTANCE_CAST(proxy, soap_proxy_get_type(), SoapProxy);
   p->id = g_strdup(id);
   p->connection = connection;
   return proxy;
}

/*
 * A connection of the whole binding (no registration narrows it) settled
 * on release and marked connected, to a server that is never reached.
 */
inline SoapConnection *
SoapTestConnection(const char *release)
{
   SoapRegistry_SetRegistration(NULL);
   SoapConnection *connection = soap_connection_new();
   SoapConnection_Settle(connection, "http://127.0.0.1:1/soap", release, release, FALSE);
   SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);
   return connection;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/*
 * Fills value (uninitialised) with a sample of the property's kind:
 * variant picks one of two different samples. Objects are new instances
 * of the declared class (proxies carry an id), arrays hold two elements.
 */
inline void
SoapTestSample(GParamSpec *spec, int variant, GValue *value)
{
   GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
   g_value_init(value, type);
   if (type == G_TYPE_STRING) {
      g_value_set_string(value, variant == 0 ? "first" : "second");
   } else if (type == G_TYPE_BOOLEAN) {
      g_value_set_boolean(value, variant == 0);
   } else if (type == G_TYPE_INT) {
      g_value_set_int(value, variant == 0 ? -7 : 300);
   } else if (type == G_TYPE_INT64) {
      g_value_set_int64(value, variant == 0 ? G_MAXINT64 : G_MININT64 + 1);
   } else if (type == G_TYPE_CHAR) {
      g_value_set_schar(value, variant == 0 ? -5 : 100);
   } else if (type == G_TYPE_FLOAT) {
      g_value_set_float(value, variant == 0 ? 1.5f : -2.25f);
   } else if (G_TYPE_IS_ENUM(type)) {
      GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
      g_value_set_enum(value, klass->values[variant % klass->n_values].value);
      g_type_class_unref(klass);
   } else if (type == soap_time_get_type()) {
      GTimeVal when = {variant == 0 ? 1234567890 : 42, variant == 0 ? 5 : 999999};
      g_value_set_boxed(value, &when);
   } else if (type == G_TYPE_VALUE) {
      GValue inner = G_VALUE_INIT;
      g_value_init(&inner, G_TYPE_INT);
      g_value_set_int(&inner, variant == 0 ? 11 : 12);
      g_value_set_boxed(value, &inner);
      g_value_unset(&inner);
   } else if (type == SOAP_TEST_VALUE_ARRAY) {
      GType element = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
      GValueArray *array = g_value_array_new(2);
      for (int i = 0; i < 2; i++) {
         GValue item = G_VALUE_INIT;
         GParamSpec *fake = g_param_spec_boxed("item", "", "", G_TYPE_VALUE, G_PARAM_READWRITE);
         if (G_TYPE_IS_OBJECT(element) || element == G_TYPE_STRING || element == G_TYPE_INT ||
             element == G_TYPE_INT64 || element == G_TYPE_CHAR || G_TYPE_IS_ENUM(element)) {
            g_param_spec_unref(fake);
            fake = G_TYPE_IS_OBJECT(element)
                      ? g_param_spec_object("item", "", "", element, G_PARAM_READWRITE)
                   : G_TYPE_IS_ENUM(element)
                      ? g_param_spec_enum("item", "", "", element, 0, G_PARAM_READWRITE)
                   : element == G_TYPE_STRING ? g_param_spec_string("item", "", "", "", G_PARAM_READWRITE)
                   : element == G_TYPE_INT ? g_param_spec_int("item", "", "", G_MININT, G_MAXINT, 0, G_PARAM_READWRITE)
                   : element == G_TYPE_INT64 ? g_param_spec_int64("item", "", "", G_MININT64, G_MAXINT64, 0, G_PARAM_READWRITE)
                   : g_param_spec_char("item", "", "", -128, 127, 0, G_PARAM_READWRITE);
            g_param_spec_ref_sink(fake);
            SoapTestSample(fake, (variant + i) % 2, &item);
         } else {
            g_param_spec_ref_sink(fake);
            g_value_init(&item, G_TYPE_INT);
            g_value_set_int(&item, i);
         }
         g_value_array_append(array, &item);
         g_value_unset(&item);
         g_param_spec_unref(fake);
      }
      g_value_take_boxed(value, array);
   } else if (G_TYPE_IS_OBJECT(type)) {
      if (g_type_is_a(type, soap_proxy_get_type())) {
         GObject *proxy = SoapTestProxy(type, variant == 0 ? "proxy-1" : "proxy-2", nullptr);
         g_value_set_object(value, proxy);
         g_object_unref(proxy);
      } else {
         GObject *object = static_cast<GObject *>(g_object_new(type, NULL));
         g_value_take_object(value, object);
      }
   }
}

/* A new array of values of type, each set from one item by set. */
template <typename T, typename Set>
GValueArray *
SoapTestValueArray(GType type, std::initializer_list<T> items, Set set)
{
   GValueArray *array = g_value_array_new((guint)items.size());
   for (T item : items) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, type);
      set(&v, item);
      g_value_array_append(array, &v);
      g_value_unset(&v);
   }
   return array;
}

G_GNUC_END_IGNORE_DEPRECATIONS
