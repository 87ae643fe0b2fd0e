/*
 * soapBindingSetupCensus_test.cpp --
 *
 *    The census of the class side's type registration: the classes whose
 *    get_type and class_intern_init stand with the class side's second
 *    group (the records naming "types2", "types2extra" and "intern2"),
 *    their parents, distances from their runtime root, initialiser forms
 *    and own slots. Each figure is computed from the schema file and,
 *    where GObject can tell it, from the registered types; both must
 *    equal the row's figure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "soapclient/binding/soapBindingTestUtil.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using soapschema::Class;
using soapschema::Family;
using soapschema::Kind;
using soapschema::Property;

/* The records of one row, in file order. */
std::vector<const Class *>
Members(const char *row)
{
   std::vector<const Class *> out;
   for (const Class &c : SoapTestSchema().classes) {
      if (std::find(c.rows.begin(), c.rows.end(), row) != c.rows.end()) {
         out.push_back(&c);
      }
   }
   return out;
}

std::set<std::string>
Names(const std::vector<const Class *> &classes)
{
   std::set<std::string> out;
   for (const Class *c : classes) {
      out.insert(c->name);
   }
   return out;
}

const char *
FamilyOf(GType t)
{
   return g_type_is_a(t, soap_proxy_get_type())   ? "managed"
          : g_type_is_a(t, soap_fault_get_type()) ? "fault"
                                                  : "data";
}

const char *
FamilyOf(const Class &c)
{
   return c.family == Family::Data ? "data" : c.family == Family::Fault ? "fault" : "managed";
}

/* The runtime class a family's distances count from. */
GType
RootOf(GType t)
{
   return g_type_is_a(t, soap_proxy_get_type())   ? soap_proxy_get_type()
          : g_type_is_a(t, soap_fault_get_type()) ? soap_fault_get_type()
                                                  : soap_data_object_get_type();
}

const char *
RootName(const Class &c)
{
   return c.family == Family::Data ? "SoapDataObject" : c.family == Family::Fault ? "SoapFault" : "SoapProxy";
}

/* A generated class: a schema record outside the runtime's base module. */
bool
Generated(const std::string &name)
{
   const Class *c = SoapTestSchema().FindClass(name);
   return c != nullptr && c->module != "base";
}

int
SchemaDistance(const Class &c)
{
   int d = 0;
   for (const Class *at = &c; at != nullptr && at->name != RootName(c); at = SoapTestSchema().FindClass(at->parent)) {
      d++;
   }
   return d;
}

/*
 * Own fields in 32-bit slots of the 32-bit target: a 64-bit integer, a
 * server-object reference (id and type) and a list of them two, an any
 * value its GValue (five) and one; every other field one.
 */
int
SchemaSlots(const Class &c)
{
   int slots = 0;
   for (const Property &p : c.properties) {
      bool two = p.kind == Kind::Reference || (p.kind == Kind::Long && !p.array);
      slots += p.kind == Kind::Any && !p.array ? 6 : two ? 2 : 1;
   }
   return slots;
}

/* The same from a class's own param specs. */
int
GObjectSlots(GType type)
{
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   guint n = 0;
   GParamSpec **specs = g_object_class_list_properties(klass, &n);
   int slots = 0;
   for (guint i = 0; i < n; i++) {
      if (specs[i]->owner_type != type) {
         continue;
      }
      GType t = G_PARAM_SPEC_VALUE_TYPE(specs[i]);
      GType elem = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(specs[i], soap_prop_elem_type_quark()));
      bool reference = g_type_is_a(t, soap_proxy_get_type()) ||
                       (t == SOAP_TEST_VALUE_ARRAY && elem != 0 && g_type_is_a(elem, soap_proxy_get_type()));
      slots += t == G_TYPE_VALUE ? 6 : reference || t == G_TYPE_INT64 ? 2 : 1;
   }
   g_free(specs);
   g_type_class_unref(klass);
   return slots;
}

/*
 * The one initialiser form without fields: a finalize of its own and no
 * accessors (GObject does not hand a class its parent's property hooks).
 */
bool
SetsOnlyFinalize(GType type)
{
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   GObjectClass *parent = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));
   bool only = klass->finalize != parent->finalize && klass->set_property == NULL && klass->get_property == NULL;
   g_type_class_unref(klass);
   return only;
}

struct Both {
   std::string schema;
   std::string gobject; /* empty: GObject cannot tell */
};

template <typename K>
std::string
Text(const std::map<K, int> &m)
{
   std::ostringstream o;
   for (const auto &[k, v] : m) {
      o << (o.tellp() > 0 ? " " : "") << k << ":" << v;
   }
   return o.str();
}

/* Per family, a histogram of one figure: "data 1:3 2:4; fault ...". */
Both
ByFamily(const std::function<int(const Class &)> &schema, const std::function<int(GType)> &gobject)
{
   std::map<std::string, std::map<int, int>> s, g;
   for (const Class *c : Members("types2")) {
      GType type = SoapTestType(c->name);
      s[FamilyOf(*c)][schema(*c)]++;
      g[FamilyOf(type)][gobject(type)]++;
   }
   auto text = [](const std::map<std::string, std::map<int, int>> &m) {
      std::string out;
      for (const auto &[family, h] : m) {
         out += (out.empty() ? "" : "; ") + family + " " + Text(h);
      }
      return out;
   };
   return {text(s), text(g)};
}

TEST(SoapBindingSetupCensus, TheSecondGroupsRegistrationHoldsInTheSchemaAndInGObject)
{
   struct Row {
      const char *what;
      std::function<Both()> compute;
      const char *figure;
   };
   const Row rows[] = {
      {"get_types and class_intern_init",
       [] {
          std::set<std::string> here = Names(Members("types2"));
          for (const Class *c : Members("types2extra")) here.insert(c->name);
          int mine = 0, elsewhere = 0;
          for (const Class *c : Members("intern2")) {
             (here.count(c->name) != 0 ? mine : elsewhere)++;
          }
          int all = mine + elsewhere;
          return Both{std::to_string(here.size()) + " get_types, " + std::to_string(all) + " class_intern_init, " +
                         std::to_string(mine) + " of classes registered here, " + std::to_string(elsewhere) +
                         " of classes registered elsewhere",
                      ""};
       },
       "219 get_types, 240 class_intern_init, 178 of classes registered here, 62 of classes registered elsewhere"},
      {"the given classes by initialiser",
       [] {
          std::set<std::string> intern = Names(Members("intern2"));
          int mine = 0, other = 0, bare = 0, gMine = 0, gBare = 0;
          for (const Class *c : Members("types2")) {
             bool fields = !c->properties.empty();
             bare += !fields;
             mine += fields && intern.count(c->name) != 0;
             other += fields && intern.count(c->name) == 0;
             bool only = SetsOnlyFinalize(SoapTestType(c->name));
             gBare += only;
             gMine += !only && intern.count(c->name) != 0;
          }
          auto text = [](size_t n, int a, int b, int c) {
             return std::to_string(n) + " classes: " + std::to_string(a) + " by a class_intern_init of the group, " +
                    std::to_string(b) + " by one given elsewhere, " + std::to_string(c) + " without own fields";
          };
          size_t n = Members("types2").size();
          return Both{text(n, mine, other, bare), text(n, gMine, (int)n - gMine - gBare, gBare)};
       },
       "218 classes: 178 by a class_intern_init of the group, 8 by one given elsewhere, 32 without own fields"},
      {"inheritance by root",
       [] {
          std::map<std::string, std::pair<int, int>> s, g;
          for (const Class *c : Members("types2")) {
             GType type = SoapTestType(c->name);
             auto &e = s[FamilyOf(*c)];
             (Generated(c->parent) ? e.second : e.first)++;
             auto &f = g[FamilyOf(type)];
             (g_type_parent(type) == RootOf(type) ? f.first : f.second)++;
          }
          auto text = [](const std::map<std::string, std::pair<int, int>> &m) {
             std::string out;
             for (const auto &[family, v] : m) {
                out += (out.empty() ? "" : "; ") + family + " " + std::to_string(v.first + v.second) + ": " +
                       std::to_string(v.first) + " under the root, " + std::to_string(v.second) +
                       " under a generated class";
             }
             return out;
          };
          return Both{text(s), text(g)};
       },
       "data 194: 137 under the root, 57 under a generated class; fault 19: 0 under the root, 19 under a generated "
       "class; managed 5: 4 under the root, 1 under a generated class"},
      {"fault classes under the generated fault base",
       [] {
          GType base = SoapTestType("QuarnOmbrelFaultOmbrelFault");
          int s = 0, g = 0;
          for (const Class *c : Members("types2")) {
             if (c->family != Family::Fault) continue;
             const Class *at = c;
             while (at != nullptr && at->name != "QuarnOmbrelFaultOmbrelFault") {
                at = SoapTestSchema().FindClass(at->parent);
             }
             s += at != nullptr;
             g += g_type_is_a(SoapTestType(c->name), base);
          }
          bool parent = g_type_parent(base) == soap_fault_get_type();
          return Both{std::to_string(s) + (parent ? " under a base whose parent is SoapFault" : ""),
                      std::to_string(g) + (parent ? " under a base whose parent is SoapFault" : "")};
       },
       "19 under a base whose parent is SoapFault"},
      {"distances from the runtime class",
       [] {
          return ByFamily(SchemaDistance, [](GType t) { return (int)(g_type_depth(t) - g_type_depth(RootOf(t))); });
       },
       "data 1:137 2:44 3:13; fault 3:17 5:1 6:1; managed 1:4 2:1"},
      {"classes with a generated parent",
       [] {
          std::set<std::string> group = Names(Members("types2"));
          std::vector<std::string> mine, others;
          std::vector<std::string> gMine, gOthers;
          for (const Class *c : Members("types2")) {
             if (Generated(c->parent)) {
                (group.count(c->parent) != 0 ? mine : others).push_back(c->parent);
             }
             GType type = SoapTestType(c->name);
             GType parent = g_type_parent(type);
             if (parent != RootOf(type) && Generated(g_type_name(parent))) {
                (group.count(g_type_name(parent)) != 0 ? gMine : gOthers).push_back(g_type_name(parent));
             }
          }
          auto text = [](const std::vector<std::string> &a, const std::vector<std::string> &b) {
             auto distinct = [](const std::vector<std::string> &v) {
                return std::set<std::string>(v.begin(), v.end()).size();
             };
             return std::to_string(a.size() + b.size()) + ": " + std::to_string(a.size()) + " of the group with " +
                    std::to_string(distinct(a)) + " parents, " + std::to_string(b.size()) + " of other groups with " +
                    std::to_string(distinct(b)) + " parents";
          };
          return Both{text(mine, others), text(gMine, gOthers)};
       },
       "77: 30 of the group with 12 parents, 47 of other groups with 23 parents"},
      {"own slots by family", [] { return ByFamily(SchemaSlots, GObjectSlots); },
       "data 0:17 1:41 2:47 3:23 4:18 5:13 6:5 7:9 8:5 9:4 10:4 11:2 12:1 13:1 15:1 17:1 26:1 29:1; "
       "fault 0:15 1:3 3:1; managed 1:1 2:3 4:1"},
   };
   for (const Row &row : rows) {
      Both b = row.compute();
      EXPECT_EQ(b.schema, row.figure) << row.what << " (schema file)";
      if (!b.gobject.empty()) {
         EXPECT_EQ(b.gobject, row.figure) << row.what << " (GObject)";
      }
   }
   /* The further class is registered like the others but given by no row of figures. */
   ASSERT_EQ(Members("types2extra").size(), 1u);
   EXPECT_EQ(Names(Members("types2")).count(Members("types2extra")[0]->name), 0u);
}

/*
 * In a fresh process, the group's fault six levels below SoapFault
 * registers its whole chain, root first, and initialises no class; a
 * second call returns the same type and registers nothing more.
 */
TEST(SoapBindingSetupCensus, TheGroupsDeepestFaultRegistersItsChainRootFirst)
{
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         const char *chain[] = {"QuarnOmbrelFaultVirtualDiskBlocksNotFullyProvisioned",
                                "QuarnOmbrelFaultDeviceBackingNotSupported",
                                "QuarnOmbrelFaultDeviceNotSupported",
                                "QuarnOmbrelFaultVirtualHardwareCompatibilityIssue",
                                "QuarnOmbrelFaultVmConfigFault",
                                "QuarnOmbrelFaultOmbrelFault",
                                "SoapFault"};
         for (const char *name : chain) {
            SOAP_CHILD_CHECK(c, g_type_from_name(name) == 0);
         }
         GType leaf = quarn_ombrel_fault_virtual_disk_blocks_not_fully_provisioned_get_type();
         SOAP_CHILD_CHECK(c, g_type_depth(leaf) == g_type_depth(soap_fault_get_type()) + 6);
         GType at = leaf;
         for (const char *name : chain) {
            SOAP_CHILD_CHECK(c, at != 0 && at == g_type_from_name(name));
            SOAP_CHILD_CHECK(c, g_type_class_peek(at) == NULL);
            SOAP_CHILD_CHECK(c, g_type_get_qdata(at, soap_type_info_quark()) != NULL);
            at = g_type_parent(at);
         }
         int registered = 0;
         for (const soapschema::Class &k : SoapTestSchema().classes) {
            registered += g_type_from_name(k.name.c_str()) != 0;
         }
         SOAP_CHILD_CHECK(c, quarn_ombrel_fault_virtual_disk_blocks_not_fully_provisioned_get_type() == leaf);
         int again = 0;
         for (const soapschema::Class &k : SoapTestSchema().classes) {
            again += g_type_from_name(k.name.c_str()) != 0;
         }
         SOAP_CHILD_CHECK(c, registered == 7 && again == 7);
         c.Exit();
      }()),
      ::testing::ExitedWithCode(0), "");
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
