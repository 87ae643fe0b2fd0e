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
#include <cstring>

#include "soapclient/binding/soapBindingTestUtil.h"

// Checks a set of expected figures about classes twice: once from the schema records and once from
// the types and param specs registered with GObject. The first half tabulates the second group's
// registration, with row lambdas that return a pair of strings held against one expected text. A
// death test then looks at type registration in a child process, where nothing of the chain may be
// registered beforehand. The second half turns a class's properties into Slot lists, one reader
// per side, which TallyOf folds into a map of named counters. Pick, WithOptional and the row
// lambdas format those counters, so both sides must yield identical slots for their texts to
// agree.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using soapschema::Class;
using soapschema::Family;
using soapschema::Kind;
using soapschema::Property;

constexpr auto Members = SoapTestRowMembers;   /* the records of one row */

// Collects names into a set, so a class recorded twice would count once and membership can be
// asked by name.
std::set<std::string>
Names(const std::vector<const Class *> &classes)
{
   std::set<std::string> out;
   for (const Class *c : classes) {
      out.insert(c->name);
   }
   return out;
}

// The labels are the same words as in the schema overload below, because both are used as map keys
// and the resulting texts are compared. A type that is neither a proxy nor a fault falls through
// to "data".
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
   // This must pick the root with the same tests as FamilyOf, since distances and the "under the
   // root" count are taken from here while the label comes from there.
   return g_type_is_a(t, soap_proxy_get_type())   ? soap_proxy_get_type()
          : g_type_is_a(t, soap_fault_get_type()) ? soap_fault_get_type()
                                                  : soap_data_object_get_type();
}

// The name at which SchemaDistance stops climbing, chosen by the record's family field and not by
// its ancestry.
const char *
RootName(const Class &c)
{
   return c.family == Family::Data ? "SoapDataObject" : c.family == Family::Fault ? "SoapFault" : "SoapProxy";
}

/* A generated class: a schema record outside the runtime's base module. */
bool
Generated(const std::string &name)
{
   // A name without a schema record and a record in the base module both give false, so a parent
   // that is a runtime root is not counted as generated in either case.
   const Class *c = SoapTestSchema().FindClass(name);
   return c != nullptr && c->module != "base";
}

int
SchemaDistance(const Class &c)
{
   int d = 0;
   // Counts the steps from the class up to its root, the class itself included: a class directly
   // under the root gives 1, its child 2. The climb also ends where a parent has no record, so a
   // root without a record gives the same distance as one with it.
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
      // A reference takes two slots alone or as a list, whereas a 64-bit integer takes two only as
      // a single value; a list of them is one slot like other lists. A class with a single long, a
      // list of longs and a single any value has 2 + 1 + 6 = 9.
      bool two = p.kind == Kind::Reference || (p.kind == Kind::Long && !p.array);
      slots += p.kind == Kind::Any && !p.array ? 6 : two ? 2 : 1;
   }
   return slots;
}

/* The same from a class's own param specs. */
int
GObjectSlots(GType type)
{
   // Listing properties needs the class structure, so a reference is held until the specs have
   // been read; taking it initialises the class if that has not happened yet.
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   guint n = 0;
   GParamSpec **specs = g_object_class_list_properties(klass, &n);
   int slots = 0;
   for (guint i = 0; i < n; i++) {
      // The list includes inherited properties. Without this test a derived class would be charged
      // for its parent's slots as well, and the figure would no longer match the schema record,
      // which lists own properties.
      if (specs[i]->owner_type != type) {
         continue;
      }
      GType t = G_PARAM_SPEC_VALUE_TYPE(specs[i]);
      // The element type of an array is not part of the spec's value type; it is attached to the
      // spec as quark data, stored as a pointer-sized integer. Zero means none is attached, hence
      // the check on elem below.
      GType elem = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(specs[i], soap_prop_elem_type_quark()));
      // A list of proxies counts as a reference just like a single proxy, mirroring
      // Kind::Reference in SchemaSlots. A list of 64-bit integers has the array value type, not
      // G_TYPE_INT64, and so falls to one slot.
      bool reference = g_type_is_a(t, soap_proxy_get_type()) ||
                       (t == SOAP_TEST_VALUE_ARRAY && elem != 0 && g_type_is_a(elem, soap_proxy_get_type()));
      slots += t == G_TYPE_VALUE ? 6 : reference || t == G_TYPE_INT64 ? 2 : 1;
   }
   // The caller owns the returned array but not the specs in it, so the array alone is freed.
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
   // GObject copies the parent's class structure into the child, so an inherited finalize compares
   // equal and a differing pointer shows that the class set its own. The property hooks are the
   // exception: they are cleared for the child, so NULL means this class installed none.
   bool only = klass->finalize != parent->finalize && klass->set_property == NULL && klass->get_property == NULL;
   g_type_class_unref(klass);
   return only;
}

// One row's result from the two sources, already formatted, so that a mismatch prints as two
// readable texts.
struct Both {
   std::string schema;
   std::string gobject; /* empty: GObject cannot tell */
};

// Formats a histogram as "key:count" pairs in ascending key order, with a space before all but the
// first: {1:3, 2:4} gives "1:3 2:4".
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
   // Two levels of ordered maps: family, then figure, then number of classes. The ordering fixes
   // the text as data, fault, managed, which the expected figures rely on.
   std::map<std::string, std::map<int, int>> s, g;
   for (const Class *c : Members("types2")) {
      GType type = SoapTestType(c->name);
      s[FamilyOf(*c)][schema(*c)]++;
      // The family is derived again from the registered type, so a class whose record names one
      // family and whose GType descends from another shifts a count and shows up as a difference.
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

// Each row computes its texts from the records and is compared with one literal. The rows support
// one another: the 77 classes with a generated parent are the 57 + 19 + 1 of the inheritance row,
// and the 32 classes without fields are the 17 + 15 with zero slots.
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
          // The set joins the 218 classes of "types2" with the one of "types2extra", giving 219.
          // The intern records are then split by membership in it: 178 + 62 = 240. No GObject text
          // is returned, because a registered type does not say which group its functions belong
          // to.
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
             // The record side sorts by whether the class has own properties, the GObject side by
             // what its class initialiser installed. They agree if classes without own fields are
             // exactly those that set finalize and no accessors.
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
          // The middle GObject figure is the remainder, 218 - 178 - 32 = 8, so the three GObject
          // counts add up to the total by construction. Membership in the intern group comes from
          // the records on both sides.
          return Both{text(n, mine, other, bare), text(n, gMine, (int)n - gMine - gBare, gBare)};
       },
       "218 classes: 178 by a class_intern_init of the group, 8 by one given elsewhere, 32 without own fields"},
      {"inheritance by root",
       [] {
          // The pair holds the classes directly under the root first and those under a generated
          // class second; both loops must keep that order because one formatter prints both maps.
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
          // Looking up the base here lets g_type_is_a answer by ancestry what the record side
          // finds by climbing parent names. The climb starts at the class itself, and g_type_is_a
          // is likewise true for the type itself, so the base would count on both sides if it were
          // in the group.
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
          // That the base sits directly under SoapFault is asked of GObject once and worded into
          // both texts, so a different parent makes both comparisons fail.
          bool parent = g_type_parent(base) == soap_fault_get_type();
          return Both{std::to_string(s) + (parent ? " under a base whose parent is SoapFault" : ""),
                      std::to_string(g) + (parent ? " under a base whose parent is SoapFault" : "")};
       },
       "19 under a base whose parent is SoapFault"},
      {"distances from the runtime class",
       [] {
          // g_type_depth counts from the fundamental type, so subtracting the root's depth leaves
          // the same step count as SchemaDistance: 1 for a direct child of the root.
          return ByFamily(SchemaDistance, [](GType t) { return (int)(g_type_depth(t) - g_type_depth(RootOf(t))); });
       },
       "data 1:137 2:44 3:13; fault 3:17 5:1 6:1; managed 1:4 2:1"},
      {"classes with a generated parent",
       [] {
          std::set<std::string> group = Names(Members("types2"));
          // Parents are collected with repetition, one entry per child. The vector's size
          // therefore counts children, and the set built in distinct() counts the different
          // parents: 30 children share 12 parents, 47 share 23.
          std::vector<std::string> mine, others;
          std::vector<std::string> gMine, gOthers;
          for (const Class *c : Members("types2")) {
             if (Generated(c->parent)) {
                (group.count(c->parent) != 0 ? mine : others).push_back(c->parent);
             }
             GType type = SoapTestType(c->name);
             GType parent = g_type_parent(type);
             // The comparison with the root comes first, so the name lookup is made for the other
             // parents alone.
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
   // Non-fatal expectations let the remaining rows run after a mismatch, and the row's title says
   // which figure and which side differ.
   for (const Row &row : rows) {
      Both b = row.compute();
      EXPECT_EQ(b.schema, row.figure) << row.what << " (schema file)";
      if (!b.gobject.empty()) {
         EXPECT_EQ(b.gobject, row.figure) << row.what << " (GObject)";
      }
   }
   /* The further class is registered like the others but given by no row of figures. */
   ASSERT_EQ(Members("types2extra").size(), 1u);
   // The extra class must stay out of "types2"; if it were in both, the set in the first row would
   // hold 218 names instead of 219.
   EXPECT_EQ(Names(Members("types2")).count(Members("types2extra")[0]->name), 0u);
}

/*
 * In a fresh process, the group's fault six levels below SoapFault
 * registers its whole chain, root first, and initialises no class; a
 * second call returns the same type and registers nothing more.
 */
TEST(SoapBindingSetupCensus, TheGroupsDeepestFaultRegistersItsChainRootFirst)
{
   // The lambda stands in parentheses because the preprocessor splits macro arguments at commas
   // that braces do not protect, and the chain's initialiser has several.
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         // Ordered from leaf to root, the order in which g_type_parent walks upwards below. Seven
         // names, six steps.
         const char *chain[] = {"QuarnOmbrelFaultVirtualDiskBlocksNotFullyProvisioned",
                                "QuarnOmbrelFaultDeviceBackingNotSupported",
                                "QuarnOmbrelFaultDeviceNotSupported",
                                "QuarnOmbrelFaultVirtualHardwareCompatibilityIssue",
                                "QuarnOmbrelFaultVmConfigFault",
                                "QuarnOmbrelFaultOmbrelFault",
                                "SoapFault"};
         for (const char *name : chain) {
            // The test means something only if the chain is still unknown to the type system, so
            // that is checked before the first get_type call.
            SOAP_CHILD_CHECK(c, g_type_from_name(name) == 0);
         }
         // This has to be the first get_type call in the child. Asking for soap_fault_get_type()
         // earlier would register SoapFault separately, and the later checks could not show that
         // the leaf's call brought in the whole chain.
         GType leaf = quarn_ombrel_fault_virtual_disk_blocks_not_fully_provisioned_get_type();
         SOAP_CHILD_CHECK(c, g_type_depth(leaf) == g_type_depth(soap_fault_get_type()) + 6);
         GType at = leaf;
         for (const char *name : chain) {
            SOAP_CHILD_CHECK(c, at != 0 && at == g_type_from_name(name));
            // Peeking returns an existing class structure without creating one, so NULL shows the
            // class was registered but not initialised. g_type_class_ref here would itself
            // initialise it.
            SOAP_CHILD_CHECK(c, g_type_class_peek(at) == NULL);
            SOAP_CHILD_CHECK(c, g_type_get_qdata(at, soap_type_info_quark()) != NULL);
            at = g_type_parent(at);
         }
         // Counts all schema classes known to GObject by name, which catches registrations outside
         // the chain too. The result must be 7 before and after the second call; looking names up
         // registers nothing.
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

/*
 * The class side's first group of class set-ups (the records naming
 * "setup1"): one tally of named figures per side, from the schema file
 * and from the installed param specs, which the rows below format.
 */

/* Entries 1 to 18 of the namespace table: the version texts in their order. */
int
EntryOf(const std::string &text)
{
   static const char *const order[] = {
      "ombrel25/tesk", "ombrel25/drs",  "ombrel25/dvs",  "ombrel25/fed",   "ombrel25/ft",          "ombrel25/hbr",
      "ombrel25/iorm", "ombrel25/ipv6", "ombrel25/lc",   "ombrel25/mirlo", "ombrel25/policy",      "ombrel25/halvo",
      "ombrel25/uber", "ombrel2/2.0",   "ombrel25/2.5",  "ombrel25/2.5u2", "ombrel25/2.5u2server", "ombrel25/4.0"};
   // The position in the list is the entry number, counted from 1, so reordering the texts would
   // renumber the tags in the expected figures. "ombrel2/2.0" is the fourteenth and gives 14; a
   // text not listed gives 0.
   for (int i = 0; i < 18; i++) {
      if (text == order[i]) return i + 1;
   }
   return 0;
}

/* One property as the tally sees it. */
struct Slot {
   // The kind words must be spelled alike by both readers, since TallyOf builds its keys from
   // them.
   std::string kind;   /* string boolean int short long byte float time any array object enum */
   std::string target; /* arrays: the element; objects: data SoapFault SoapProxy proxy other */
   std::string type;   /* enumerations: the enumeration; objects: the class */
   bool optional = false;
   // True for Kind::Link properties; these count as objects in the figures and are told apart by
   // this flag.
   bool borrowed = false;
   // The number given by EntryOf, or 0 if the version or its text is not found.
   int entry = 0;
};

/*
 * Where an object or an array's element points: a data class of the
 * service, SoapFault or SoapProxy themselves, a proxy class, or another
 * class (a fault class, or a data class of the base module).
 */
std::string
TargetOf(const std::string &name)
{
   // The two runtime classes are answered by name first, because the ancestry tests below are also
   // true for a type itself and would report SoapProxy as "proxy" and SoapFault as "other".
   if (name == "SoapFault" || name == "SoapProxy") return name;
   GType t = SoapTestType(name);
   if (g_type_is_a(t, soap_proxy_get_type())) return "proxy";
   if (g_type_is_a(t, soap_fault_get_type())) return "other";
   const Class *c = SoapTestSchema().FindClass(name);
   return c != nullptr && c->module != "base" ? "data" : "other";
}

// The record-side reader. The slots keep the record's property order, which Shape and TagSequence
// depend on.
std::vector<Slot>
SchemaSlotsOf(const Class &c)
{
   std::vector<Slot> out;
   for (const Property &p : c.properties) {
      Slot s;
      s.optional = p.optional;
      // A property without a version of its own takes its class's version, so it is tagged like
      // its class.
      const soapschema::Version *v = SoapTestSchema().FindVersion(p.version.empty() ? c.version : p.version);
      s.entry = v != nullptr ? EntryOf(v->text) : 0;
      bool object = p.kind == Kind::Object || p.kind == Kind::Link || p.kind == Kind::Reference;
      if (p.array) {
         s.kind = "array";
         s.target = object ? TargetOf(p.type) : soapschema::KindWord(p.kind);
         // For array elements a data class of the base module counts as "data", while a single
         // object of such a class stays "other". Fault classes stay "other" in both cases.
         // GObjectSlotsOf makes the same adjustment and the two must change together.
         if (s.target == "other" && g_type_is_a(SoapTestType(p.type), soap_data_object_get_type())) s.target = "data";
         s.type = p.type;
      } else if (object) {
         s.kind = "object";
         s.target = TargetOf(p.type);
         s.type = p.type;
         s.borrowed = p.kind == Kind::Link;
      } else {
         s.kind = soapschema::KindWord(p.kind);
         if (p.kind == Kind::Enum) s.type = p.type;
      }
      out.push_back(s);
   }
   return out;
}

/* The two integer element texts of 32-bit integer arrays: the element's schema type, not its GType. */
std::string
IntArrayKind(GParamSpec *spec)
{
   // GLib has no 16-bit integer type, so both element kinds arrive as G_TYPE_INT and the spec's
   // blurb is the only thing consulted to separate them. No blurb, or a different one, counts as
   // "int".
   const char *blurb = g_param_spec_get_blurb(spec);
   return blurb != nullptr && strcmp(blurb, "Array of 'gint16'") == 0 ? "short" : "int";
}

// The GObject-side reader: it rebuilds the same slots from the installed param specs, so that one
// tally function serves both sources.
std::vector<Slot>
GObjectSlotsOf(const Class &c)
{
   std::vector<Slot> out;
   GType type = SoapTestType(c.name);
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   guint n = 0;
   GParamSpec **all = g_object_class_list_properties(klass, &n);
   std::vector<GParamSpec *> own;
   for (guint i = 0; i < n; i++) {
      if (all[i]->owner_type == type) own.push_back(all[i]);
   }
   // Puts the specs in the order of their ids. The slot at index i is then the property with id i
   // + 1 when the ids run from 1 without gaps, and the order-dependent texts can be compared with
   // the record's order.
   std::sort(own.begin(), own.end(), [](GParamSpec *a, GParamSpec *b) { return a->param_id < b->param_id; });
   for (GParamSpec *spec : own) {
      Slot s;
      s.optional = (spec->flags & SOAP_PARAM_OPTIONAL) != 0;
      const char *ns = static_cast<const char *>(g_param_spec_get_qdata(spec, soap_prop_ns_quark()));
      s.entry = ns != nullptr ? EntryOf(ns) : 0;
      GType t = G_PARAM_SPEC_VALUE_TYPE(spec);
      if (t == SOAP_TEST_VALUE_ARRAY) {
         GType e = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
         s.kind = "array";
         // Translates element GTypes into the words used on the schema side. G_TYPE_INT needs the
         // extra look at the blurb, and what is neither a listed type nor an enumeration is
         // classified as a class by name.
         s.target = e == G_TYPE_STRING ? "string"
                    : e == G_TYPE_INT64 ? "long"
                    : e == G_TYPE_CHAR  ? "byte"
                    : e == G_TYPE_VALUE ? "any"
                    : e == G_TYPE_INT   ? IntArrayKind(spec)
                    : G_TYPE_IS_ENUM(e) ? "enum"
                                        : TargetOf(g_type_name(e));
         if (s.target == "other" && g_type_is_a(e, soap_data_object_get_type())) s.target = "data";
         // The type name is filled in for object elements, which is enough for the "self arrays"
         // counter, the one use TallyOf makes of an array's type.
         if (G_TYPE_IS_OBJECT(e)) s.type = g_type_name(e);
      } else if (G_IS_PARAM_SPEC_OBJECT(spec)) {
         s.kind = "object";
         s.target = TargetOf(g_type_name(t));
         s.type = g_type_name(t);
         // The flag is taken from the schema record with the same property name, so on this side
         // the "borrowed" counters repeat what the record says.
         for (const Property &p : c.properties) {
            if (p.name == spec->name) s.borrowed = p.kind == Kind::Link;
         }
      } else if (G_IS_PARAM_SPEC_INT(spec)) {
         // A 16-bit property is an int spec limited to the 16-bit range, so its maximum separates
         // it from a 32-bit one.
         s.kind = G_PARAM_SPEC_INT(spec)->maximum == 32767 ? "short" : "int";
      } else {
         // An unknown value type yields "?", a kind that is in none of the expected texts, so it
         // surfaces as a mismatch and is not dropped.
         s.kind = t == G_TYPE_STRING        ? "string"
                  : t == G_TYPE_BOOLEAN     ? "boolean"
                  : t == G_TYPE_INT64       ? "long"
                  : t == G_TYPE_CHAR        ? "byte"
                  : t == G_TYPE_FLOAT       ? "float"
                  : t == G_TYPE_VALUE       ? "any"
                  : t == soap_time_get_type() ? "time"
                  : G_TYPE_IS_ENUM(t)       ? "enum"
                                            : "?";
         if (G_TYPE_IS_ENUM(t)) s.type = g_type_name(t);
      }
      out.push_back(s);
   }
   // The specs belong to the class, so they are read before the reference is released and only the
   // list itself is freed.
   g_free(all);
   g_type_class_unref(klass);
   return out;
}

/* Letters for the runs of tags, in order of first appearance: 14 14 18 14 gives "ABA". */
std::string
TagSequence(const std::vector<Slot> &slots)
{
   std::vector<int> runs;
   for (const Slot &s : slots) {
      // Collapses neighbours with the same tag: 14 14 18 14 becomes the runs 14, 18, 14.
      if (runs.empty() || runs.back() != s.entry) runs.push_back(s.entry);
   }
   std::map<int, char> letter;
   std::string out;
   for (int e : runs) {
      if (letter.count(e) == 0) {
         // The letter is computed before the map gains the new key, while its size still equals
         // the letters handed out: 0 gives 'A', 1 gives 'B'.
         char next = static_cast<char>('A' + letter.size());
         letter[e] = next;
      }
      out += letter[e];
   }
   return out;
}

using Tally = std::map<std::string, int>;

// Folds the slots of the "setup1" classes into one flat map. A key's prefix names its counter
// family and the rest its value, as in "k string" or "h3". The trailing space keeps "k " apart
// from "ko ". Pick and total select by prefix, so a new key that begins with an existing prefix
// would be drawn into that row.
Tally
TallyOf(const std::function<std::vector<Slot>(const Class &)> &slotsOf)
{
   Tally t;
   std::map<std::string, std::set<std::string>> enumClasses;
   std::map<std::string, int> enumTwice;
   for (const Class *c : Members("setup1")) {
      std::vector<Slot> slots = slotsOf(*c);
      t["classes"]++;
      t["h" + std::to_string(slots.size())]++;
      // Classes without properties count in "classes" and "h0" alone. Past this point they would
      // fall under "all required", as their optional count is zero. With them left out, 443 + 156
      // + 133 gives the 732 classes that have properties, 1354 - 622.
      if (slots.empty()) continue;
      std::set<std::string> kinds;
      std::set<int> tags;
      std::map<std::string, int> perKind, enums;
      int optional = 0;
      for (const Slot &s : slots) {
         kinds.insert(s.kind);
         tags.insert(s.entry);
         perKind[s.kind]++;
         optional += s.optional;
         t["k " + s.kind]++;
         // Adding a bool creates the key even when nothing is optional, so a count of 0 is
         // recorded.
         t["ko " + s.kind] += s.optional;
         if (s.kind == "array") {
            /* The two integer element texts count as one element kind, told apart below. */
            std::string element = s.target == "short" ? "int" : s.target;
            t["a " + element]++;
            t["ao " + element] += s.optional;
            // Splits the merged integer element count by its original text: the 8 integer arrays
            // are 6 "int" and 2 "short".
            if (element == "int") t["int array text " + s.target]++;
            t["self arrays"] += s.type == c->name;
         } else if (s.kind == "object") {
            t["o " + s.target]++;
            t["oo " + s.target] += s.optional;
            t["borrowed"] += s.borrowed;
            t["borrowed optional"] += s.borrowed && s.optional;
            t["fault holders"] += c->family == Family::Fault && s.type == "SoapFault";
         } else if (s.kind == "enum") {
            enums[s.type]++;
            t["E " + s.type]++;
            enumClasses[s.type].insert(c->name);
         }
         t["t" + std::to_string(s.entry)]++;
         t["to" + std::to_string(s.entry)] += s.optional;
      }
      for (const auto &[e, n] : enums) {
         // Counts the classes in which an enumeration types exactly two properties. For the most
         // used one, 6 properties in 4 classes with 2 such classes reads as 2 + 2 + 1 + 1.
         enumTwice[e] += n == 2;
      }
      for (const char *k : {"byte", "short", "float"}) {
         // Groups classes by how many properties of a rare kind they hold. The ten byte properties
         // are 4 + 3 + 1 + 1 + 1; byte arrays have the kind "array" and are not included.
         if (perKind[k] > 0) t[std::string(k) + " in " + std::to_string(perKind[k])]++;
      }
      t["single kind"] += kinds.size() == 1;
      t["strings only"] += kinds.size() == 1 && *kinds.begin() == "string";
      t[optional == 0 ? "all required" : optional == (int)slots.size() ? "all optional" : "mixed flags"]++;
      for (int e : tags) {
         t["tc" + std::to_string(e)]++;
      }
      // "ta" counts classes that use a single tag, while "tc" above counts all classes using it.
      // Over the entries the "ta" figures add up to the 680 classes with one tag.
      if (tags.size() == 1) t["ta" + std::to_string(*tags.begin())]++;
      t["tags " + std::to_string(tags.size())]++;
      if (tags.size() > 1) {
         t["seq " + TagSequence(slots)]++;
         for (auto [a, b] : {std::pair{14, 18}, std::pair{14, 15}, std::pair{15, 18}}) {
            t["pair " + std::to_string(a) + "+" + std::to_string(b)] += tags.count(a) != 0 && tags.count(b) != 0;
         }
         for (const Slot &s : slots) {
            // The first property shares its own tag by definition, so every mixed class adds at
            // least one to "sharing" and at least one to "differing".
            std::string k = s.entry == slots[0].entry ? "sharing" : "differing";
            t[k]++;
            t[k + " optional"] += s.optional;
         }
      }
   }
   std::set<std::string> holders;
   std::string top;
   for (const auto &[e, classes] : enumClasses) {
      holders.insert(classes.begin(), classes.end());
      // The comparison is strict and the map is sorted by name, so on a tie the alphabetically
      // first enumeration stays on top. Both sides therefore settle on the same one.
      if (top.empty() || t["E " + e] > t["E " + top]) top = e;
   }
   t["enumerations"] = (int)enumClasses.size();
   t["enumeration holders"] = (int)holders.size();
   if (!top.empty()) {
      t["top enumeration properties"] = t["E " + top];
      t["top enumeration classes"] = (int)enumClasses[top].size();
      t["top enumeration twice"] = enumTwice[top];
   }
   return t;
}

/* "name:value" of the tally's keys that start with prefix (the prefix left out), or of the keys given. */
std::string
Pick(const Tally &t, const std::string &prefix, const std::vector<std::string> &keys = {})
{
   std::string out;
   auto add = [&](const std::string &k, int v) { out += (out.empty() ? "" : " ") + k + ":" + std::to_string(v); };
   if (!keys.empty()) {
      // With explicit keys the order given is kept and zeros are printed, an absent key included,
      // as in "borrowed optional:0". Without keys, entries with a zero count are left out.
      for (const std::string &k : keys) {
         auto it = t.find(prefix + k);
         add(k, it == t.end() ? 0 : it->second);
      }
      return out;
   }
   // The tally is sorted as text, where "10" comes before "2". A first pass finds out whether all
   // the remaining suffixes are digits; if so, the second pass reorders them by value, and
   // otherwise it prints them in text order.
   std::map<int, int> numeric;
   bool allNumeric = true;
   for (const auto &[k, v] : t) {
      if (k.compare(0, prefix.size(), prefix) != 0 || v == 0) continue;
      std::string rest = k.substr(prefix.size());
      if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) allNumeric = false;
   }
   for (const auto &[k, v] : t) {
      if (k.compare(0, prefix.size(), prefix) != 0 || v == 0) continue;
      if (allNumeric) {
         numeric[std::stoi(k.substr(prefix.size()))] = v;
      } else {
         add(k.substr(prefix.size()), v);
      }
   }
   for (const auto &[k, v] : numeric) add(std::to_string(k), v);
   return out;
}

/* Kinds with their optional counts: "string:897/295 ...". */
std::string
WithOptional(const Tally &t, const std::string &count, const std::string &optional)
{
   std::string out;
   // Walks the counts and looks up the optional counter with the same suffix, so "k string" pairs
   // with "ko string". Kinds with a zero count are left out.
   for (const auto &[k, v] : t) {
      if (k.compare(0, count.size(), count) != 0 || v == 0) continue;
      std::string name = k.substr(count.size());
      auto o = t.find(optional + name);
      out += (out.empty() ? "" : " ") + name + ":" + std::to_string(v) + "/" +
             std::to_string(o == t.end() ? 0 : o->second);
   }
   return out;
}

/* A class's properties in id order: kind, "*" when optional, "@entry". */
std::string
Shape(const std::vector<Slot> &slots)
{
   std::string out;
   for (const Slot &s : slots) {
      out += (out.empty() ? "" : " ") + s.kind + (s.optional ? "*" : "") + "@" + std::to_string(s.entry);
   }
   return out;
}

// Builds one tally per side and formats both with the same lambdas, so a difference can come only
// from the slots. The kind counts add up to the 1927 properties, and the object targets, 26 + 7 +
// 47 + 9 + 9, to the 98 objects.
TEST(SoapBindingSetupCensus, TheFirstGroupsClassSetUpsHoldInTheSchemaAndInGObject)
{
   const Tally s = TallyOf(SchemaSlotsOf), g = TallyOf(GObjectSlotsOf);
   struct Row {
      const char *what;
      std::function<std::string(const Tally &)> compute;
      const char *figure;
   };
   auto total = [](const Tally &t, const std::string &prefix) {
      int n = 0;
      for (const auto &[k, v] : t) {
         if (k.compare(0, prefix.size(), prefix) == 0) n += v;
      }
      return n;
   };
   const Row rows[] = {
      {"classes, properties and flags",
       [&](const Tally &t) {
          int props = total(t, "k "), optional = total(t, "ko ");
          // The tallies are const, so operator[] is not available; at() throws if a key is absent
          // instead of reading it as zero.
          return std::to_string(t.at("classes")) + " classes, " + std::to_string(t.at("h0")) + " without properties, " +
                 std::to_string(props) + " properties, " + std::to_string(props - optional) + " required, " +
                 std::to_string(optional) + " optional";
       },
       "1354 classes, 622 without properties, 1927 properties, 1189 required, 738 optional"},
      {"own properties per class", [](const Tally &t) { return Pick(t, "h"); },
       "0:622 1:302 2:198 3:77 4:55 5:22 6:25 7:17 8:10 9:8 10:4 11:3 12:1 13:3 14:3 16:1 17:1 19:1 29:1"},
      {"kinds and flags of the classes with properties",
       [](const Tally &t) {
          return Pick(t, "", {"single kind", "strings only", "all required", "all optional", "mixed flags"});
       },
       "single kind:491 strings only:283 all required:443 all optional:156 mixed flags:133"},
      {"properties by kind, with the optional ones", [](const Tally &t) { return WithOptional(t, "k ", "ko "); },
       "any:12/9 array:142/102 boolean:304/116 byte:10/0 enum:32/10 float:4/0 int:259/103 long:132/46 "
       "object:98/42 short:12/0 string:897/295 time:25/15"},
      {"where the rarer kinds lie", [](const Tally &t) { return Pick(t, "", {"byte in 4", "byte in 3", "byte in 1",
          "short in 5", "short in 3", "short in 2", "short in 1", "float in 3", "float in 1"}); },
       "byte in 4:1 byte in 3:1 byte in 1:3 short in 5:1 short in 3:1 short in 2:1 short in 1:2 float in 3:1 "
       "float in 1:1"},
      {"array elements, with the optional ones", [](const Tally &t) { return WithOptional(t, "a ", "ao "); },
       "SoapFault:9/7 SoapProxy:1/1 any:3/2 byte:8/4 data:26/18 int:8/4 long:12/10 proxy:3/3 string:72/53"},
      {"the integer arrays' element texts", [](const Tally &t) { return Pick(t, "int array text "); },
       "int:6 short:2"},
      {"object references by target, with the optional ones",
       [](const Tally &t) { return WithOptional(t, "o ", "oo "); },
       "SoapFault:26/4 SoapProxy:7/2 data:47/22 other:9/7 proxy:9/7"},
      {"borrowed objects, arrays of their own class, faults holding a fault",
       [](const Tally &t) {
          return Pick(t, "", {"borrowed", "borrowed optional", "self arrays", "fault holders"});
       },
       "borrowed:3 borrowed optional:0 self arrays:1 fault holders:6"},
      {"enumerations",
       [](const Tally &t) {
          return Pick(t, "", {"enumerations", "enumeration holders", "top enumeration properties",
                              "top enumeration classes", "top enumeration twice"});
       },
       "enumerations:25 enumeration holders:26 top enumeration properties:6 top enumeration classes:4 "
       "top enumeration twice:2"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(row.compute(s), row.figure) << row.what << " (schema file)";
      EXPECT_EQ(row.compute(g), row.figure) << row.what << " (GObject)";
   }
}

/*
 * The namespace tags of the first group's class set-ups: per entry of the
 * namespace table its properties, the optional ones among them, the
 * classes using it and those using it alone; the classes by number of
 * tags; the mixed classes' runs of tags; the pairs of tags that share a
 * class most; in the mixed classes, how often a property is optional when
 * its tag is the class's first property's and when it is another.
 */
TEST(SoapBindingSetupCensus, TheFirstGroupsNamespaceTagsHold)
{
   const Tally s = TallyOf(SchemaSlotsOf), g = TallyOf(GObjectSlotsOf);
   // Prints properties/optional/classes/classes alone per entry and skips unused ones.
   // "14:792/258/326/279" means 792 properties, 258 of them optional, in 326 classes, 279 of which
   // use no other tag. Entry 0 is not printed, so a property with an unknown version would lower
   // the counts.
   auto entries = [](const Tally &t) {
      std::string out;
      for (int e = 1; e <= 18; e++) {
         auto at = [&](const std::string &k) {
            auto it = t.find(k + std::to_string(e));
            return std::to_string(it == t.end() ? 0 : it->second);
         };
         if (at("t") == "0") continue;
         out += (out.empty() ? "" : " ") + std::to_string(e) + ":" + at("t") + "/" + at("to") + "/" + at("tc") + "/" +
                at("ta");
      }
      return out;
   };
   // The run sequences agree with the tag counts: AB, ABA and ABAB are 29 + 7 + 3 = 39 classes
   // with two tags, and the one class with six tags is the sequence that reaches the letter F.
   const struct {
      const char *what;
      std::function<std::string(const Tally &)> compute;
      const char *figure;
   } rows[] = {
      {"entries: properties/optional/classes/classes alone", entries,
       "1:23/22/3/2 2:4/3/2/2 3:32/20/8/8 6:6/2/1/1 7:1/1/1/0 8:18/6/4/4 10:27/4/13/11 11:17/8/12/12 "
       "14:792/258/326/279 15:308/98/120/91 16:2/0/1/1 17:27/6/13/11 18:670/310/296/258"},
      {"classes by number of tags", [](const Tally &t) { return Pick(t, "tags "); }, "1:680 2:39 3:12 6:1"},
      {"the mixed classes' runs of tags", [](const Tally &t) { return Pick(t, "seq "); },
       "AB:29 ABA:7 ABAB:3 ABABCBC:1 ABABCBDBEFC:1 ABAC:2 ABC:8 ABCB:1"},
      {"tags sharing a class", [](const Tally &t) { return Pick(t, "pair "); }, "14+15:24 14+18:33 15+18:16"},
      {"optional properties of the mixed classes by their tag",
       [](const Tally &t) { return Pick(t, "", {"differing optional", "differing", "sharing optional", "sharing"}); },
       "differing optional:118 differing:148 sharing optional:80 sharing:210"},
   };
   for (const auto &row : rows) {
      EXPECT_EQ(row.compute(s), row.figure) << row.what << " (schema file)";
      EXPECT_EQ(row.compute(g), row.figure) << row.what << " (GObject)";
   }

   /*
    * The telling tag sequences, "*" marking an optional property: six
    * properties under 15 14 14 14 15 15; four under 14 14 14 18 with ids 2
    * to 4 optional; a derived class of six under 14 18 14 18 18 18 whose
    * parent has nine, all under 14.
    */
   auto tags = [](const std::vector<Slot> &slots) {
      std::string out;
      for (const Slot &x : slots) out += (out.empty() ? "" : " ") + std::to_string(x.entry) + (x.optional ? "*" : "");
      return out;
   };
   // Drops the optional marks so that a sequence can be matched by tags alone. The text is taken
   // by value, so the caller's string keeps its marks.
   auto plain = [](std::string text) {
      text.erase(std::remove(text.begin(), text.end(), '*'), text.end());
      return text;
   };
   int six = 0, four = 0, derived = 0;
   for (const Class *c : Members("setup1")) {
      std::string own = tags(GObjectSlotsOf(*c));
      six += plain(own) == "15 14 14 14 15 15";
      // Compared with the marks in place, because here it matters which ids are optional.
      four += own == "14 14* 14* 18*";
      const Class *parent = SoapTestSchema().FindClass(c->parent);
      // The null check must precede the module test and the call that dereferences the parent.
      // Nine equal tags are the parent's own properties, as GObjectSlotsOf leaves out inherited
      // ones.
      derived += plain(own) == "14 18 14 18 18 18" && parent != nullptr && parent->module != "base" &&
                 plain(tags(GObjectSlotsOf(*parent))) == "14 14 14 14 14 14 14 14 14";
   }
   // At least one class per pattern is asked for, since other classes may have the same sequence.
   EXPECT_GE(six, 1);
   EXPECT_GE(four, 1);
   EXPECT_GE(derived, 1);
}

/* The telling classes of the class set-ups, each in id order: named ones by name, our own by shape. */
TEST(SoapBindingSetupCensus, TheFirstGroupsTellingClasses)
{
   std::set<std::string> group = Names(Members("setup1"));
   const char *const named[][2] = {
      {"QuarnOmbrelHttpBraskLease", "int@18 object*@18 enum@18 object*@18"},
      {"QuarnOmbrelOptionFloatOption", "float@14 float@14 float@14"},
      {"QuarnOmbrelHistoricalInterval", "int@15 int@14 string@14 int@14 int*@15 boolean@15"},
      {"QuarnOmbrelVmCapability", nullptr},
      {"QuarnOmbrelVmSummaryQuickStats", nullptr},
      {"QuarnOmbrelHostIntegrityReportQuoteInfo", nullptr},
      {"QuarnOmbrelHostPciDevice", nullptr},
   };
   // A null shape means that the two sides are compared with each other but not with a literal.
   // The fatal assertion on the record ends the test before a null pointer is used, here and in
   // the lookups after the loop.
   for (const auto &[name, shape] : named) {
      const Class *c = SoapTestSchema().FindClass(name);
      ASSERT_NE(c, nullptr) << name;
      EXPECT_EQ(group.count(name), 1u) << name;
      EXPECT_EQ(Shape(SchemaSlotsOf(*c)), Shape(GObjectSlotsOf(*c))) << name;
      if (shape != nullptr) {
         EXPECT_EQ(Shape(SchemaSlotsOf(*c)), shape) << name;
      }
   }
   /* The largest class: 29 booleans, none optional, ids 1 to 29. */
   std::vector<Slot> cap = GObjectSlotsOf(*SoapTestSchema().FindClass("QuarnOmbrelVmCapability"));
   // The size carries weight here: all_of on an empty list is true, so the next check alone would
   // accept a class without properties.
   EXPECT_EQ(cap.size(), 29u);
   EXPECT_TRUE(std::all_of(cap.begin(), cap.end(), [](const Slot &x) { return x.kind == "boolean" && !x.optional; }));
   /* Ids 5 and 17 of the class of seventeen are one enumeration, the others 32-bit integers. */
   std::vector<Slot> quick = GObjectSlotsOf(*SoapTestSchema().FindClass("QuarnOmbrelVmSummaryQuickStats"));
   // Fatal, because the indexed reads below go up to element 16. An index is the id minus one, so
   // ids 5 and 17 are elements 4 and 16.
   ASSERT_EQ(quick.size(), 17u);
   EXPECT_EQ(quick[4].kind, "enum");
   EXPECT_EQ(quick[16].kind, "enum");
   EXPECT_EQ(quick[4].type, quick[16].type);
   EXPECT_EQ(std::count_if(quick.begin(), quick.end(), [](const Slot &x) { return x.kind == "int"; }), 15);
   /* Our own telling records, found by their shape. */
   auto kinds = [](const std::vector<Slot> &slots) {
      std::string out;
      for (const Slot &x : slots) out += (out.empty() ? "" : " ") + x.kind + (x.optional ? "*" : "");
      return out;
   };
   // The first map keys classes by kind, mark and tag, the second leaves the tag out, so a class
   // can be searched for with or without its versions.
   std::map<std::string, int> shapes, kindShapes;
   for (const Class *c : Members("setup1")) {
      shapes[Shape(GObjectSlotsOf(*c))]++;
      kindShapes[kinds(GObjectSlotsOf(*c))]++;
   }
   std::string fourteen, sixteen;
   for (int i = 1; i <= 14; i++) {
      // Builds the expected text for ids 1 to 14: 6 and 7 are optional under tag 14, 12 to 14
      // optional under tag 18, and the other nine required under tag 14.
      bool optional = i == 6 || i == 7 || i >= 12;
      fourteen += std::string(i > 1 ? " " : "") + "string" + (optional ? "*" : "") + (i >= 12 ? "@18" : "@14");
   }
   for (int i = 0; i < 16; i++) sixteen += std::string(i > 0 ? " " : "") + "long";
   // operator[] gives 0 for a shape that no class has, so an absent class fails the expectation
   // with the searched text printed.
   EXPECT_EQ(shapes[fourteen], 1) << fourteen;
   EXPECT_EQ(kindShapes[sixteen], 1) << sixteen;
   EXPECT_EQ(kindShapes["string string time enum float string"], 1);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
