/*
 * soapBindingRoundTrip_test.cpp --
 *
 *    Every class of the schema file through the runtime and back: an
 *    object of each data class with every property of the plain kinds set
 *    (strings, numbers, booleans, enumerations, times, any values and
 *    arrays of them), references as proxies and the required nested
 *    objects filled the same way, is written by the runtime's encoder into
 *    one document that xmllint validates against the XML Schema the
 *    generator writes, read back by the runtime's decoder into an object
 *    of the same class, and compared property by property, nested objects
 *    included. Run under the leak checker, the objects on both sides are
 *    freed whole.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapclient/soapClientInt.h"
#include "testsupport/tempRoot.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

const char kNamespace[] = "urn:roundtrip";
/* The connection whose proxies the references hold (the test's own, made before any object). */
SoapConnection *gConnection = nullptr;

/* A proxy of the test's connection with a reference the caller owns. */
GObject *
ConnectionProxy(GType type, const char *id)
{
   GObject *proxy = soap_connection_get_proxy(gConnection, id, type);
   if (g_object_is_floating(proxy)) {
      g_object_ref_sink(proxy);
   } else {
      g_object_ref(proxy);
   }
   return proxy;
}

/* The schema's classes by GType name, to walk a class's ancestors and descendants. */
struct Catalogue {
   explicit Catalogue(const soapschema::Schema &schema)
   {
      for (const soapschema::Class &c : schema.classes) {
         byName[c.name] = &c;
      }
   }

   /* The properties of c and its ancestors, root first. */
   std::vector<const soapschema::Property *> Properties(const soapschema::Class *c) const
   {
      std::vector<const soapschema::Class *> chain;
      while (c != nullptr) {
         chain.insert(chain.begin(), c);
         auto parent = byName.find(c->parent);
         c = parent != byName.end() ? parent->second : nullptr;
      }
      std::vector<const soapschema::Property *> out;
      for (const soapschema::Class *k : chain) {
         for (const soapschema::Property &p : k->properties) {
            out.push_back(&p);
         }
      }
      return out;
   }

   /* type itself when it can be made, else the first class below it that can. */
   GType Concrete(GType type) const
   {
      if (!G_TYPE_IS_ABSTRACT(type)) {
         return type;
      }
      for (const auto &entry : byName) {
         GType t = g_type_from_name(entry.first.c_str());
         if (t != 0 && !G_TYPE_IS_ABSTRACT(t) && g_type_is_a(t, type)) {
            return t;
         }
      }
      return 0;
   }

   std::map<std::string, const soapschema::Class *> byName;
};

/*
 * Sets every plain property and every reference of object (of class c),
 * and each required single nested object to a new object filled the same
 * way (up to a depth; links point at objects kept in owned).
 */
void
Fill(const Catalogue &cat, const soapschema::Class *c, GObject *object, int depth,
     std::vector<GObject *> *owned)
{
   int variant = depth;
   for (const soapschema::Property *p : cat.Properties(c)) {
      GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), p->name.c_str());
      ASSERT_NE(spec, nullptr) << c->name << "." << p->name;
      GValue v = G_VALUE_INIT;
      if (p->kind == soapschema::Kind::Object || p->kind == soapschema::Kind::Link) {
         if (p->array || p->optional || depth >= 6) {
            continue;
         }
         GType type = cat.Concrete(g_type_from_name(p->type.c_str()));
         ASSERT_NE(type, (GType)0) << "nothing can be made for " << c->name << "." << p->name;
         GObject *nested = static_cast<GObject *>(g_object_new(type, NULL));
         Fill(cat, cat.byName.at(g_type_name(type)), nested, depth + 1, owned);
         g_value_init(&v, spec->value_type);
         g_value_set_object(&v, nested);
         if (p->kind == soapschema::Kind::Link) {
            owned->push_back(nested);
         } else {
            g_object_unref(nested);
         }
      } else if (p->kind == soapschema::Kind::Reference) {
         /* References as proxies of a class that can be made (a reference may name an abstract one). */
         GType type = cat.Concrete(g_type_from_name(p->type.c_str()));
         ASSERT_NE(type, (GType)0) << "nothing can be made for " << c->name << "." << p->name;
         /* The connection keeps one proxy per id: ids of their own for each class. */
         std::string ids[] = {std::string(g_type_name(type)) + "-1", std::string(g_type_name(type)) + "-2"};
         g_value_init(&v, spec->value_type);
         if (p->array) {
            GValueArray *array = g_value_array_new(2);
            for (const std::string &id : ids) {
               GValue item = G_VALUE_INIT;
               g_value_init(&item, type);
               g_value_take_object(&item, ConnectionProxy(type, id.c_str()));
               g_value_array_append(array, &item);
               g_value_unset(&item);
            }
            g_value_take_boxed(&v, array);
         } else {
            GObject *proxy = ConnectionProxy(type, ids[variant++ % 2].c_str());
            g_value_set_object(&v, proxy);
            g_object_unref(proxy);
         }
      } else {
         SoapTestSample(spec, variant++ % 2, &v);
      }
      g_object_set_property(object, p->name.c_str(), &v);
      g_value_unset(&v);
   }
}

bool ValuesEqual(const GValue *a, const GValue *b, std::string *why);

bool
ArraysEqual(const GValueArray *a, const GValueArray *b, std::string *why)
{
   guint na = a != nullptr ? a->n_values : 0;
   guint nb = b != nullptr ? b->n_values : 0;
   if (na != nb) {
      *why = "array of " + std::to_string(na) + " read back with " + std::to_string(nb);
      return false;
   }
   for (guint i = 0; i < na; i++) {
      if (!ValuesEqual(g_value_array_get_nth(const_cast<GValueArray *>(a), i),
                       g_value_array_get_nth(const_cast<GValueArray *>(b), i), why)) {
         *why = "element " + std::to_string(i) + ": " + *why;
         return false;
      }
   }
   return true;
}

bool
ObjectsEqual(GObject *a, GObject *b, std::string *why)
{
   if (a == nullptr || b == nullptr) {
      if (a != b) {
         *why = a == nullptr ? "no object read back as one" : "an object read back as none";
      }
      return a == b;
   }
   if (G_OBJECT_TYPE(a) != G_OBJECT_TYPE(b)) {
      *why = std::string(G_OBJECT_TYPE_NAME(a)) + " read back as " + G_OBJECT_TYPE_NAME(b);
      return false;
   }
   if (g_type_is_a(G_OBJECT_TYPE(a), soap_proxy_get_type())) {
      const char *ia = G_TYPE_CHECK_INSTANCE_CAST(a, soap_proxy_get_type(), SoapProxy)->id;
      const char *ib = G_TYPE_CHECK_INSTANCE_CAST(b, soap_proxy_get_type(), SoapProxy)->id;
      if (g_strcmp0(ia, ib) != 0) {
         *why = std::string("reference ") + (ia != nullptr ? ia : "(none)") + " read back as " +
                (ib != nullptr ? ib : "(none)");
         return false;
      }
      return true;
   }
   guint count = 0;
   GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(a), &count);
   bool same = true;
   for (guint i = 0; i < count && same; i++) {
      GValue va = G_VALUE_INIT, vb = G_VALUE_INIT;
      g_value_init(&va, specs[i]->value_type);
      g_value_init(&vb, specs[i]->value_type);
      g_object_get_property(a, specs[i]->name, &va);
      g_object_get_property(b, specs[i]->name, &vb);
      if (!ValuesEqual(&va, &vb, why)) {
         *why = std::string(specs[i]->name) + ": " + *why;
         same = false;
      }
      g_value_unset(&va);
      g_value_unset(&vb);
   }
   g_free(specs);
   return same;
}

/* An any value's content, or the value itself. */
const GValue *
Unwrapped(const GValue *v)
{
   while (G_VALUE_TYPE(v) == G_TYPE_VALUE && g_value_get_boxed(v) != nullptr) {
      v = static_cast<const GValue *>(g_value_get_boxed(v));
   }
   return v;
}

/*
 * Whether b holds what a holds. An element of an array of any values
 * compares by its content, whether or not it is wrapped in a GValue.
 */
bool
ValuesEqual(const GValue *a, const GValue *b, std::string *why)
{
   a = Unwrapped(a);
   b = Unwrapped(b);
   GType type = G_VALUE_TYPE(a);
   if (type != G_VALUE_TYPE(b)) {
      *why = std::string(g_type_name(type)) + " read back as " + g_type_name(G_VALUE_TYPE(b));
      return false;
   }
   bool same;
   if (type == G_TYPE_STRING) {
      same = g_strcmp0(g_value_get_string(a), g_value_get_string(b)) == 0;
   } else if (type == G_TYPE_BOOLEAN) {
      same = g_value_get_boolean(a) == g_value_get_boolean(b);
   } else if (type == G_TYPE_INT) {
      same = g_value_get_int(a) == g_value_get_int(b);
   } else if (type == G_TYPE_INT64) {
      same = g_value_get_int64(a) == g_value_get_int64(b);
   } else if (type == G_TYPE_CHAR) {
      same = g_value_get_schar(a) == g_value_get_schar(b);
   } else if (type == G_TYPE_FLOAT) {
      same = g_value_get_float(a) == g_value_get_float(b);
   } else if (G_TYPE_IS_ENUM(type)) {
      same = g_value_get_enum(a) == g_value_get_enum(b);
   } else if (type == soap_time_get_type()) {
      auto *ta = static_cast<const GTimeVal *>(g_value_get_boxed(a));
      auto *tb = static_cast<const GTimeVal *>(g_value_get_boxed(b));
      same = ta == tb || (ta != nullptr && tb != nullptr && ta->tv_sec == tb->tv_sec &&
                          ta->tv_usec == tb->tv_usec);
   } else if (type == G_TYPE_VALUE) {
      same = g_value_get_boxed(a) == nullptr && g_value_get_boxed(b) == nullptr;
   } else if (type == SOAP_TEST_VALUE_ARRAY) {
      return ArraysEqual(static_cast<const GValueArray *>(g_value_get_boxed(a)),
                         static_cast<const GValueArray *>(g_value_get_boxed(b)), why);
   } else if (G_TYPE_IS_OBJECT(type)) {
      return ObjectsEqual(static_cast<GObject *>(g_value_get_object(a)),
                          static_cast<GObject *>(g_value_get_object(b)), why);
   } else {
      *why = std::string("no comparison for ") + g_type_name(type);
      return false;
   }
   if (!same) {
      gchar *ta = g_strdup_value_contents(a);
      gchar *tb = g_strdup_value_contents(b);
      *why = std::string(ta) + " read back as " + tb;
      g_free(ta);
      g_free(tb);
   }
   return same;
}

struct Built {
   const soapschema::Class *schema;
   GType type;
   GObject *object;
};

TEST(SoapBindingRoundTrip, EveryDataClassSurvivesTheEncoderTheSchemaAndTheDecoder)
{
   TempRoot root;
   SoapLogCounter warnings;
   SoapRegistry_SetRegistration(NULL);
   const soapschema::Schema &schema = SoapTestSchema();

   /* A connection that writes every tagged property. */
   SoapConnection *connection = soap_connection_new();
   SoapConnection_Settle(connection, "http://127.0.0.1:1/soap", "ombrel25/uber", "ombrel25/uber", FALSE);
   SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);
   gConnection = connection;

   Catalogue cat(schema);
   std::vector<Built> built;
   std::vector<GObject *> owned;
   for (const soapschema::Class &c : schema.classes) {
      if (c.family != soapschema::Family::Data || c.external) {
         continue;
      }
      GType type = SoapTestType(c.name);
      ASSERT_NE(type, (GType)0) << c.name;
      if (G_TYPE_IS_ABSTRACT(type)) {
         continue;
      }
      Built b{&c, type, static_cast<GObject *>(g_object_new(type, NULL))};
      Fill(cat, &c, b.object, 0, &owned);
      built.push_back(b);
   }
   ASSERT_GT(built.size(), 500u);
   RecordProperty("classes", (int)built.size());


   GString *text = g_string_new(NULL);
   g_string_append_printf(text,
                          "<?xml version=\"1.0\"?>\n<objects xmlns=\"%s\" "
                          "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"" SOAP_XSI_NS
                          "\">",
                          kNamespace);
   for (const Built &b : built) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, b.type);
      g_value_set_object(&v, b.object);
      ASSERT_TRUE(soap_encode_value(connection, text, "item", &v)) << b.schema->name;
      g_value_unset(&v);
   }
   g_string_append(text, "</objects>\n");
   std::string document(text->str, text->len);
   g_string_free(text, TRUE);

   /* xmllint judges the document against the generated schema, which a wrapper includes. */
   std::string xsd = root.path("soapBinding.xsd");
   std::string made = TestSupport_RunCommand(std::string("'") + SOAP_BINDING_GEN + "' --xsd '" + xsd +
                                             "' --xsd-namespace " + kNamespace + " '" +
                                             SOAP_BINDING_SCHEMA + "' && echo ok");
   ASSERT_NE(made.find("ok"), std::string::npos) << made;
   TestSupport_WriteFile(root.path("objects.xsd"),
                         std::string("<?xml version=\"1.0\"?>\n"
                                     "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                                     "targetNamespace=\"") +
                            kNamespace +
                            "\" elementFormDefault=\"qualified\">\n"
                            "  <xsd:include schemaLocation=\"soapBinding.xsd\"/>\n"
                            "  <xsd:element name=\"objects\">\n    <xsd:complexType>\n"
                            "      <xsd:sequence>\n"
                            "        <xsd:element name=\"item\" type=\"xsd:anyType\" "
                            "maxOccurs=\"unbounded\"/>\n"
                            "      </xsd:sequence>\n    </xsd:complexType>\n  </xsd:element>\n"
                            "</xsd:schema>\n");
   TestSupport_WriteFile(root.path("objects.xml"), document);
   std::string verdict = TestSupport_RunCommand("xmllint --noout --schema '" + root.path("objects.xsd") +
                                                "' '" + root.path("objects.xml") + "' 2>&1");
   EXPECT_NE(verdict.find("objects.xml validates"), std::string::npos) << verdict.substr(0, 4000);

   xmlDocPtr doc = xmlReadMemory(document.data(), (int)document.size(), "objects.xml", NULL, XML_PARSE_NONET);
   ASSERT_NE(doc, nullptr);
   xmlNodePtr item = xmlFirstElementChild(xmlDocGetRootElement(doc));
   int mismatches = 0;
   for (const Built &b : built) {
      ASSERT_NE(item, nullptr) << "the document ends before " << b.schema->name;
      GValue decoded = G_VALUE_INIT;
      ASSERT_TRUE(soap_decode_element(connection, item, b.type, &decoded)) << b.schema->name;
      ASSERT_EQ(G_VALUE_TYPE(&decoded), b.type) << b.schema->name;
      std::string why;
      if (!ObjectsEqual(b.object, static_cast<GObject *>(g_value_get_object(&decoded)), &why) &&
          mismatches++ < 20) {
         ADD_FAILURE() << b.schema->name << "." << why;
      }
      g_value_unset(&decoded);
      item = xmlNextElementSibling(item);
   }
   EXPECT_EQ(item, nullptr);
   EXPECT_EQ(mismatches, 0);
   xmlFreeDoc(doc);
   for (const Built &b : built) {
      g_object_unref(b.object);
   }
   for (GObject *o : owned) {
      g_object_unref(o);
   }
   gConnection = nullptr;
   g_object_unref(connection);
   EXPECT_EQ(warnings.count, 0) << warnings.last;
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
