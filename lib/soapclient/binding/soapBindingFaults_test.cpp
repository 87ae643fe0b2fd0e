/*
 * soapBindingFaults_test.cpp --
 *
 *    The fault types of the binding and what their classes share with
 *    every generated class: the secret texts that setters and finalizers
 *    overwrite before they free them, the census of the first
 *    registration group's faults and of the finalizers (each figure from
 *    the schema file and from the registered types), and the catalogue's
 *    events and faults through GObject and a real connection: the faults
 *    the sessions branch on, types without properties of their own,
 *    version tags, set marks, 64-bit values, nested faults and references.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapclient/soapBindingInt.h"
#include "soapclient/soapClientInt.h"

// GValueArray and its g_value_array_* functions are deprecated in GLib, and the tests build, read
// and free such arrays throughout. This macro and its END partner at the bottom silence those
// warnings for everything between them, so code that uses the arrays must stay inside the pair.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* What the wipe hook saw: each text's length and whether it was all zero bytes then. */
struct Wiped {
   // The length as the hook receives it, without the terminating zero: "hunter2" is recorded as 7.
   size_t length;
   bool zero;
};
// Global because the hook is a plain function that receives only the text and its length, so there
// is no argument through which to pass a fixture. SetUp empties it, and so does the test before
// each case.
std::vector<Wiped> gWiped;

// Judges the bytes during the call and keeps just the length and the verdict, never the pointer,
// because the text is freed soon afterwards. For the verdict to be true the hook must run after
// the overwrite and before the free.
void
RecordWipe(const char *text, size_t length)
{
   bool zero = true;
   for (size_t i = 0; i < length; i++) {
      // One byte that is not zero makes the verdict false for good; a text of length 0 counts as
      // zero.
      zero = zero && text[i] == '\0';
   }
   gWiped.push_back({length, zero});
}

// The hook is shared by the whole process, so TearDown removes it again. Otherwise setters and
// finalizers run by later tests would go on adding to gWiped.
class SoapBindingSecrets : public ::testing::Test {
protected:
   void SetUp() override
   {
      gWiped.clear();
      soap_binding_set_wipe_hook(RecordWipe);
   }
   void TearDown() override { soap_binding_set_wipe_hook(NULL); }
};

/* A secret's old text is overwritten before the setter or the finalizer frees it; other texts are not. */
TEST_F(SoapBindingSecrets, OldTextsAreOverwrittenBeforeTheyAreFreed)
{
   struct Case {
      const char *type;
      const char *secret;
      const char *plain; /* a text property of the same class that is no secret, or NULL */
   } cases[] = {
      {"QuarnOmbrelHostConnectSpec", "password", "userName"},
      {"QuarnOmbrelHostConnectSpec", "ombrelAccountPassword", "ombrelAccountName"},
      {"QuarnOmbrelVirtualMachineMksTicket", "ticket", "host"},
      {"QuarnOmbrelVmCustomizationPassword", "value", NULL},
      {"QuarnOmbrelHostInternetScsiHbaAuthenticationProperties", "chapSecret", "chapAuthenticationType"},
      {"QuarnOmbrelHostServiceTicket", "sessionId", "service"},
      {"QuarnOmbrelFaultSSPIChallenge", "base64Token", NULL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.secret);
      GObject *object = G_OBJECT(g_object_new(SoapTestType(c.type), NULL));
      // Cleared after the object is created, so the sizes expected below (1, 2, 3) count only what
      // this object's setters and finalizer record.
      gWiped.clear();
      if (c.plain != NULL) {
         // Two stores are needed: the first finds no old text to free, and only the second
         // replaces one. The vector staying empty after both shows that an ordinary text is
         // released without passing through the hook.
         g_object_set(object, c.plain, "plain text", NULL);
         g_object_set(object, c.plain, "other text", NULL);
         EXPECT_TRUE(gWiped.empty());
      }
      g_object_set(object, c.secret, "hunter2", NULL);
      EXPECT_TRUE(gWiped.empty()) << "nothing was stored before";
      // The first replacement. The text that goes is "hunter2", so one record of length 7 is
      // expected, not 13 for the new text.
      g_object_set(object, c.secret, "second secret", NULL);
      ASSERT_EQ(gWiped.size(), 1u);
      EXPECT_EQ(gWiped[0].length, 7u);
      EXPECT_TRUE(gWiped[0].zero);
      // g_object_get hands out a copy of its own, which the test frees. The read shows that the
      // overwrite hit the old text and left the new one whole, and the next size check would also
      // notice a record made by reading.
      gchar *read = NULL;
      g_object_get(object, c.secret, &read, NULL);
      EXPECT_STREQ(read, "second secret");
      g_free(read);
      // Clearing the property is a replacement too: "second secret" goes, 13 bytes, although no
      // new text takes its place.
      g_object_set(object, c.secret, NULL, NULL);
      ASSERT_EQ(gWiped.size(), 2u);
      EXPECT_EQ(gWiped[1].length, 13u);
      // After the NULL there is no old text, so this store records nothing and the third record
      // must come from the finalizer, with the 8 bytes of "last one". Where the case has a plain
      // property, its "other text" is freed in the same finalizer and must not add a fourth.
      g_object_set(object, c.secret, "last one", NULL);
      g_object_unref(object);
      ASSERT_EQ(gWiped.size(), 3u) << "the finalizer overwrites the secret alone";
      EXPECT_EQ(gWiped[2].length, 8u);
      EXPECT_TRUE(gWiped[2].zero);
   }
}

/* ---- the census of the fault hierarchy ---- */

using soapschema::Class;

constexpr auto Members = SoapTestRowMembers;   /* the records of one row */

/* "k:v k:v" of a count map. */
template <typename K>
std::string
Counts(const std::map<K, int> &m)
{
   // std::map walks its keys in ascending order, so equal counts give equal text whatever the
   // order of insertion. For example {4:15, 3:4, 5:1} becomes "3:4 4:15 5:1", which is how the
   // expected strings are written.
   std::string out;
   for (const auto &[k, v] : m) {
      std::ostringstream o;
      o << k << ":" << v;
      out += (out.empty() ? "" : " ") + o.str();
   }
   return out;
}

/* The number of properties a type installs itself. */
int
OwnPropertyCount(GType type)
{
   // Referencing the class makes sure its initializer has run and its properties are installed;
   // without that, the list could not be asked for. The list also holds inherited properties,
   // hence the comparison of owner_type with the type itself.
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   guint n = 0;
   GParamSpec **all = g_object_class_list_properties(klass, &n);
   int own = 0;
   for (guint i = 0; i < n; i++) {
      own += all[i]->owner_type == type;
   }
   // Frees just the array of pointers; the param specs in it belong to the classes that installed
   // them.
   g_free(all);
   g_type_class_unref(klass);
   return own;
}

/* Whether a type adds no field and no property to its parent's. */
bool
AddsNothing(GType type)
{
   // Two tests because either can miss something: a field without a property shows only in the
   // instance size, a property without a field only in the count. An instance struct starts with
   // its parent's struct, so equal sizes mean no field was added. The type must have a parent to
   // compare with.
   GTypeQuery self, parent;
   g_type_query(type, &self);
   g_type_query(g_type_parent(type), &parent);
   return self.instance_size == parent.instance_size && OwnPropertyCount(type) == 0;
}

/* A figure as the schema file tells it and as the registered types do. */
struct Figure {
   // Both figures are kept as text, so that a single count, a list of counts and a type name can
   // all go through the same table of rows.
   std::string schema;
   std::string gobject;
};

/* The faults of the class side's first registration group, by the branch they hang from. */
const char kFaultRoot[] = "QuarnOmbrelFaultOmbrelFault";

// g_type_is_a also holds for the type itself, so the fault root counts as part of its own branch.
// A fault under neither ancestor becomes "other", a word the expected text does not contain, so it
// shows up as a mismatch.
const char *
Branch(GType type)
{
   return g_type_is_a(type, SoapTestType(kFaultRoot))          ? "root"
          : g_type_is_a(type, soap_schema_fault_get_type())     ? "schema"
                                                               : "other";
}

/* Steps from a class to GObject (or GInitiallyUnowned), by the schema file. */
int
SchemaDepth(const Class &c)
{
   // Starts at 1 for the class itself and adds one for each ancestor the schema file knows; the
   // walk ends at the first parent it cannot find. The service's fault root has SoapFault above it
   // and nothing further in the file, so its depth is 2.
   int depth = 1;
   for (const Class *at = SoapTestSchema().FindClass(c.parent); at != nullptr;
        at = SoapTestSchema().FindClass(at->parent)) {
      depth++;
   }
   return depth;
}

// Compares the names of parents, starting with the class's own parent, so a class is not under
// itself. Callers that want the ancestor included must test its name separately, as the census
// does for the fault root.
bool
SchemaUnder(const Class &c, const std::string &ancestor)
{
   for (const Class *at = &c; at != nullptr; at = SoapTestSchema().FindClass(at->parent)) {
      if (at->parent == ancestor) {
         return true;
      }
   }
   return false;
}

/*
 * The faults of the class side's first registration group (the records
 * naming row "types1"): 234, of which 214 under the service's fault root
 * and 20 under SoapSchemaFault, by depth below GObject; their direct
 * parents; the three base faults they hang from, with the fields those
 * add; the faults that add no field; the root's direct children.
 */
TEST(SoapBindingFaultCensus, TheFirstRegistrationGroupsFaultsHoldTheirShape)
{
   const soapschema::Schema &schema = SoapTestSchema();
   std::set<std::string> group;
   std::vector<const Class *> faults;
   for (const Class *c : Members("types1")) {
      // The names are gathered for all families, so that a fault's parent can be looked up here to
      // tell whether it belongs to the same group.
      group.insert(c->name);
      if (c->family == soapschema::Family::Fault) {
         faults.push_back(c);
      }
   }
   // Maps a wire name to the GType registered for it in the base module. No destroy functions are
   // given, so dropping the table frees neither names nor types.
   GHashTable *base = g_hash_table_new(g_str_hash, g_str_equal);
   soap_base_types_register(base);
   // Finding the wire name in the table is not enough: the type stored there must also be this
   // very type, or a service type with the same wire name as a base type would be taken for one.
   // The lambda holds the table's pointer, so the table has to outlive its last call.
   auto isBase = [base](GType t) {
      const char *wire = static_cast<const char *>(g_type_get_qdata(t, soap_type_info_quark()));
      return wire != nullptr && (GType)GPOINTER_TO_SIZE(g_hash_table_lookup(base, wire)) == t;
   };

   Figure count, depths, parents, baseParents, bare, rootChildren, deepest;
   {
      int g = 0;
      // Counts over the whole group and not over the faults just collected, so a type whose family
      // in the schema file disagrees with its registered ancestry changes this figure and not the
      // other.
      for (const Class *c : Members("types1")) g += g_type_is_a(SoapTestType(c->name), soap_fault_get_type());
      count = {std::to_string(faults.size()), std::to_string(g)};
   }
   {
      std::map<std::string, std::map<int, int>> s, g;
      for (const Class *c : faults) {
         // SchemaUnder is false for the root itself, so its name is tested as well; that is the
         // single fault at depth 2 in the expected text.
         s[SchemaUnder(*c, kFaultRoot) || c->name == kFaultRoot ? "root" : SchemaUnder(*c, "SoapSchemaFault") ? "schema" : "other"]
          [SchemaDepth(*c)]++;
         GType t = SoapTestType(c->name);
         // g_type_depth gives 1 for GObject, while SchemaDepth starts counting just below it,
         // hence the minus one. The fault root has GObject, SoapFault and itself, so 3 - 1 = 2,
         // the same as from the schema file.
         g[t == SoapTestType(kFaultRoot) ? "root" : Branch(t)][(int)g_type_depth(t) - 1]++;
      }
      auto text = [](const std::map<std::string, std::map<int, int>> &m) {
         std::string out;
         for (const auto &[branch, byDepth] : m) out += (out.empty() ? "" : "; ") + branch + " " + Counts(byDepth);
         return out;
      };
      depths = {text(s), text(g)};
   }
   {
      std::map<std::string, int> s, g;
      std::map<std::string, std::pair<int, int>> sb, gb; /* base parent -> children, own fields */
      for (const Class *c : faults) {
         const Class *parent = schema.FindClass(c->parent);
         bool inGroup = group.count(c->parent) != 0, inBase = parent != nullptr && parent->module == "base";
         // Membership in the group is tested before the base module. A parent in neither place, or
         // one the file does not define, would count as "elsewhere"; no fault here has such a
         // parent.
         s[inGroup ? "group" : inBase ? "base" : "elsewhere"]++;
         if (inBase) {
            // The first number grows with each child, while the second is the parent's own
            // property count, written again with the same value each time.
            // QuarnZelmoFaultNotSupported ends as 11/0: eleven children in the group, no property
            // of its own.
            sb[c->parent] = {sb[c->parent].first + 1, (int)parent->properties.size()};
         }
         GType t = SoapTestType(c->name), p = g_type_parent(t);
         const char *name = g_type_name(p);
         bool gGroup = group.count(name) != 0, gBase = isBase(p);
         g[gGroup ? "group" : gBase ? "base" : "elsewhere"]++;
         if (gBase) {
            // The same pair from the registered types, with the parent's installed properties in
            // place of the listed ones.
            gb[name] = {gb[name].first + 1, OwnPropertyCount(p)};
         }
      }
      parents = {Counts(s), Counts(g)};
      auto text = [](const std::map<std::string, std::pair<int, int>> &m) {
         std::string out;
         for (const auto &[name, v] : m) {
            out += (out.empty() ? "" : " ") + name + ":" + std::to_string(v.first) + "/" + std::to_string(v.second);
         }
         return out;
      };
      baseParents = {text(sb), text(gb)};
   }
   {
      int s = 0, g = 0, sr = 0, gr = 0;
      std::string sd, gd;
      for (const Class *c : faults) {
         GType t = SoapTestType(c->name);
         s += c->properties.empty();
         g += AddsNothing(t);
         sr += c->parent == kFaultRoot;
         gr += g_type_parent(t) == SoapTestType(kFaultRoot);
         // Depth 7 by the file is g_type_depth 8, as GObject counts there too. Names are appended,
         // so a second fault at that depth would lengthen the text and fail the row; a still
         // deeper one would show in the depth row.
         if (SchemaDepth(*c) == 7) sd += c->name;
         if (g_type_depth(t) == 8) gd += g_type_name(t);
      }
      bare = {std::to_string(s), std::to_string(g)};
      rootChildren = {std::to_string(sr), std::to_string(gr)};
      deepest = {sd, gd};
   }
   g_hash_table_unref(base);

   // The figures support each other, which helps when the schema changes: 1+81+97+27+7+1 = 214 and
   // 4+15+1 = 20 make up the 234 faults. The 81 at depth 3 are the root's direct children, and
   // 2+11+2+1+4 = 20 children match "base:20".
   const struct {
      const char *what;
      const Figure &figure;
      const char *expected;
   } rows[] = {
      {"faults of the group", count, "234"},
      {"faults by branch and depth", depths, "root 2:1 3:81 4:97 5:27 6:7 7:1; schema 3:4 4:15 5:1"},
      {"the faults' direct parents", parents, "base:20 group:214"},
      {"the base types they derive from (children/own properties)", baseParents,
       "QuarnZelmoFaultInvalidArgument:2/1 QuarnZelmoFaultNotSupported:11/0 QuarnZelmoFaultSecurityError:2/0 "
       "SoapFault:1/2 SoapSchemaFault:4/0"},
      {"faults that add no field", bare, "126"},
      {"the fault root's direct children", rootChildren, "81"},
      {"the deepest fault", deepest, "QuarnOmbrelFaultOvfConnectedDeviceFloppy"},
   };
   for (const auto &row : rows) {
      // Expectations and not assertions, so that one changed figure does not hide the others, and
      // the two sources are reported separately to show which of them moved.
      EXPECT_EQ(row.figure.schema, row.expected) << row.what << " (schema file)";
      EXPECT_EQ(row.figure.gobject, row.expected) << row.what << " (GObject)";
   }
}

/*
 * The whole first registration group: 483 types by family, the data and
 * proxy types by depth, every type's direct parent, the types that add
 * no field, own properties per type, and the class sizes.
 */
TEST(SoapBindingFaultCensus, TheFirstRegistrationGroupHoldsItsFamilies)
{
   const soapschema::Schema &schema = SoapTestSchema();
   std::vector<const Class *> group = Members("types1");
   std::set<std::string> names;
   for (const Class *c : group) {
      names.insert(c->name);
      /* A type registers with one group only. */
      for (const char *other : {"types2", "types2extra"}) {
         EXPECT_EQ(std::count(c->rows.begin(), c->rows.end(), other), 0) << c->name << " " << other;
      }
   }
   // "data" is what remains: a type that is neither proxy nor fault lands there without a test of
   // its own. A type that lost its ancestor would therefore raise the data count.
   auto family = [](GType t) {
      return g_type_is_a(t, soap_proxy_get_type()) ? "managed" : g_type_is_a(t, soap_fault_get_type()) ? "fault" : "data";
   };
   // The last bucket has no upper limit of its own; its name holds because the row for the widest
   // type pins the maximum at 16.
   auto bucket = [](size_t n) { return n == 0 ? "0" : n <= 4 ? "1-4" : "5-16"; };
   GHashTable *base = g_hash_table_new(g_str_hash, g_str_equal);
   soap_base_types_register(base);

   std::map<std::string, int> sFamily, gFamily, sParent, gParent, sBare, gBare, sOwn, gOwn, sFrom, gFrom;
   std::map<std::string, std::map<int, int>> sDepth, gDepth;
   size_t sMost = 0, gMost = 0;
   std::string sWidest, gWidest;
   for (const Class *c : group) {
      const char *word = c->family == soapschema::Family::Data    ? "data"
                         : c->family == soapschema::Family::Fault ? "fault"
                                                                  : "managed";
      GType t = SoapTestType(c->name);
      sFamily[word]++;
      gFamily[family(t)]++;
      const Class *parent = schema.FindClass(c->parent);
      // The three words are exclusive and must add up to the group: 215 + 1 + 267 = 483. Of the
      // 215 with a base parent, 159 derive from SoapDataObject, 36 from SoapProxy and 20 are
      // faults.
      sParent[names.count(c->parent) ? "group" : parent != nullptr && parent->module == "base" ? "base" : "elsewhere"]++;
      GType p = g_type_parent(t);
      const char *wire = static_cast<const char *>(g_type_get_qdata(p, soap_type_info_quark()));
      bool gInBase = wire != nullptr && (GType)GPOINTER_TO_SIZE(g_hash_table_lookup(base, wire)) == p;
      gParent[names.count(g_type_name(p)) ? "group" : gInBase ? "base" : "elsewhere"]++;
      /* What a type derives from: three of the roots by name, else a schema type, the fault root counted apart. */
      auto from = [](const std::string &parent, bool propertyLessUnderFault) {
         // The named roots have to be tested first. SoapSchemaFault has no properties and sits
         // directly under SoapFault, so it also meets the condition for "fault base", and its 4
         // children would otherwise be added to the 81 of the service's fault root.
         for (const char *root : {"SoapDataObject", "SoapProxy", "SoapSchemaFault"}) {
            if (parent == root) return std::string(root);
         }
         return std::string(propertyLessUnderFault ? "fault base" : "schema type");
      };
      // The parent may not be found in the schema file, so the grandparent is looked up only when
      // there is one. Parent without properties and grandparent SoapFault together single out the
      // fault root without naming it.
      const Class *grand = parent != nullptr ? schema.FindClass(parent->parent) : nullptr;
      sFrom[from(c->parent, parent != nullptr && parent->properties.empty() && grand != nullptr &&
                             grand->name == "SoapFault")]++;
      gFrom[from(g_type_name(p), AddsNothing(p) && g_type_parent(p) == soap_fault_get_type())]++;
      // Faults are left out because the previous test already holds their depths. A proxy has
      // GInitiallyUnowned between GObject and SoapProxy, which the file does not count, hence 2 in
      // place of 1: a direct child of SoapProxy has g_type_depth 4, and 4 - 2 = 2.
      if (c->family != soapschema::Family::Fault) {
         sDepth[word][SchemaDepth(*c)]++;
         gDepth[family(t)][(int)g_type_depth(t) - (c->family == soapschema::Family::Managed ? 2 : 1)]++;
      }
      if (c->properties.empty()) sBare[word]++;
      if (AddsNothing(t)) gBare[family(t)]++;
      size_t own = (size_t)OwnPropertyCount(t);
      sOwn[bucket(c->properties.size())]++;
      gOwn[bucket(own)]++;
      // A strict comparison, so among equally wide types the first one met is kept. Both sides
      // walk the group in the same order and would therefore name the same type even with a tie.
      if (c->properties.size() > sMost) sMost = c->properties.size(), sWidest = c->name;
      if (own > gMost) gMost = own, gWidest = c->name;
   }
   g_hash_table_unref(base);
   auto depths = [](const std::map<std::string, std::map<int, int>> &m) {
      std::string out;
      for (const auto &[f, d] : m) out += (out.empty() ? "" : "; ") + f + " " + Counts(d);
      return out;
   };
   const struct {
      const char *what;
      std::string schema, gobject;
      const char *expected;
   } rows[] = {
      {"types by family", Counts(sFamily), Counts(gFamily), "data:211 fault:234 managed:38"},
      {"data and proxy types by depth", depths(sDepth), depths(gDepth), "data 3:159 4:51 5:1; managed 2:36 3:2"},
      {"direct parents", Counts(sParent), Counts(gParent), "base:215 elsewhere:1 group:267"},
      {"derivations (284 from schema types, 81 of them from the fault base)", Counts(sFrom), Counts(gFrom),
       "SoapDataObject:159 SoapProxy:36 SoapSchemaFault:4 fault base:81 schema type:203"},
      {"types that add no field", Counts(sBare), Counts(gBare), "data:44 fault:126 managed:35"},
      {"types by own properties", Counts(sOwn), Counts(gOwn), "0:205 1-4:236 5-16:42"},
      {"the widest type", sWidest + " " + std::to_string(sMost), gWidest + " " + std::to_string(gMost),
       "QuarnOmbrelAuxCounterSet 16"},
   };
   for (const auto &row : rows) {
      EXPECT_EQ(row.schema, row.expected) << row.what << " (schema file)";
      EXPECT_EQ(row.gobject, row.expected) << row.what << " (GObject)";
   }

   /* The widest type's properties are all 64-bit integers; a proxy's class is one slot larger. */
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(SoapTestType("QuarnOmbrelAuxCounterSet")));
   guint n = 0;
   GParamSpec **all = g_object_class_list_properties(klass, &n);
   int longs = 0;
   for (guint i = 0; i < n; i++) longs += G_PARAM_SPEC_VALUE_TYPE(all[i]) == G_TYPE_INT64;
   EXPECT_EQ(longs, 16);
   g_free(all);
   g_type_class_unref(klass);
   EXPECT_EQ(sizeof(SoapProxyClass), sizeof(SoapObjectClass) + sizeof(gpointer));
   EXPECT_EQ(sizeof(SoapFaultClass), sizeof(SoapObjectClass));
   // Equal class sizes mean that no type of the group adds a slot to its base's class struct.
   // Faults can be compared with SoapObjectClass because the check just above shows SoapFaultClass
   // to be of the same size.
   for (const Class *c : group) {
      GTypeQuery q;
      g_type_query(SoapTestType(c->name), &q);
      EXPECT_EQ(q.class_size, c->family == soapschema::Family::Managed ? sizeof(SoapProxyClass) : sizeof(SoapObjectClass))
         << c->name;
   }
}

/* ---- the census of the finalizers ---- */

/* What a finalizer releases for a property of the schema file (NULL: nothing, a scalar). */
const char *
Release(const soapschema::Property &p)
{
   using soapschema::Kind;
   // The array flag goes first because a list is released as a whole, whatever its elements are. A
   // list of strings is "array" and not "text"; just lists of references and of untyped values
   // have kinds of their own.
   if (p.array) {
      return p.kind == Kind::Reference ? "proxy-array" : p.kind == Kind::Any ? "any-array" : "array";
   }
   switch (p.kind) {
   case Kind::String:
   case Kind::Time: return "text";
   case Kind::Object:
   case Kind::Link: return "object";
   case Kind::Reference: return "proxy";
   case Kind::Any: return "any";
   default: return nullptr;
   }
}

/* The same, from a property's param spec. */
const char *
Release(GParamSpec *spec)
{
   GType t = G_PARAM_SPEC_VALUE_TYPE(spec);
   if (t == SOAP_TEST_VALUE_ARRAY) {
      // The value type of a list property says nothing about its elements; their type is attached
      // to the param spec as qdata.
      GType e = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
      return g_type_is_a(e, soap_proxy_get_type()) ? "proxy-array" : e == G_TYPE_VALUE ? "any-array" : "array";
   }
   if (t == G_TYPE_STRING || t == soap_time_get_type()) return "text";
   if (t == G_TYPE_VALUE) return "any";
   // Must come before the object test: proxies are GObjects too, and with the order reversed each
   // reference would be reported as "object" and differ from the schema file's "proxy".
   if (g_type_is_a(t, soap_proxy_get_type())) return "proxy";
   if (G_TYPE_IS_OBJECT(t)) return "object";
   return nullptr;
}

/*
 * A class's finalizer as its releases in field order, and its form: a
 * root releases its own fields besides its properties (a SoapFault its
 * code and string texts after them, a SoapProxy its id).
 */
struct Finalizer {
   std::vector<std::string> releases;
   // "release" when there is at least one thing to free, "check" when the class has properties but
   // all are scalars, "chain" when it has none. The text comes from literals, so the pointer stays
   // valid for copies of the struct.
   const char *form;
};

// Adds the releases that neither source lists as properties, and only then picks the form. Both
// sources pass through here, so a root's extra fields enter both figures alike; SoapFault gets two
// texts on top of the two releases from its own properties, which makes 4.
Finalizer
RootFields(const std::string &name, bool hasProperties, Finalizer f)
{
   if (name == "SoapFault") {
      f.releases.insert(f.releases.end(), {"text", "text"});
   } else if (name == "SoapProxy") {
      f.releases.push_back("text");
   }
   // Depends on the additions above: SoapProxy's single release is its id, and without it the form
   // would not be "release".
   f.form = !f.releases.empty() ? "release" : hasProperties ? "check" : "chain";
   return f;
}

Finalizer
SchemaFinalizer(const Class &c)
{
   Finalizer f;
   for (const soapschema::Property &p : c.properties) {
      // Scalars give NULL and leave no trace in the list; that the class has properties at all is
      // passed on separately, to tell "check" from "chain".
      if (const char *r = Release(p)) f.releases.push_back(r);
   }
   return RootFields(c.name, !c.properties.empty(), f);
}

Finalizer
GObjectFinalizer(const Class &c)
{
   GType type = SoapTestType(c.name);
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   guint n = 0;
   GParamSpec **all = g_object_class_list_properties(klass, &n);
   std::vector<GParamSpec *> own;
   for (guint i = 0; i < n; i++) {
      if (all[i]->owner_type == type) own.push_back(all[i]);
   }
   g_free(all);
   g_type_class_unref(klass);
   // The order matters because sequences are compared as text: "object,text" and "text,object"
   // count apart. Sorting by param_id gives the installed properties a fixed order to set against
   // the order of the schema file.
   std::sort(own.begin(), own.end(), [](GParamSpec *a, GParamSpec *b) { return a->param_id < b->param_id; });
   Finalizer f;
   for (GParamSpec *spec : own) {
      if (const char *r = Release(spec)) f.releases.push_back(r);
   }
   return RootFields(c.name, !own.empty(), f);
}

/* The figures of a set of finalizers: forms, releases by kind, sizes, and the named sequences. */
std::vector<std::string>
FinalizerFigures(const std::vector<Finalizer> &all)
{
   std::map<std::string, int> forms, kinds, sequences;
   int single = 0;
   size_t largest = 0;
   for (const Finalizer &f : all) {
      forms[f.form]++;
      // The other two forms release nothing, so skipping them keeps an empty sequence out of the
      // counts. For a class that releases two texts, kinds["text"] grows by 2 and
      // sequences["text,text"] by 1.
      if (std::string(f.form) != "release") continue;
      std::string seq;
      for (const std::string &r : f.releases) {
         kinds[r]++;
         seq += (seq.empty() ? "" : ",") + r;
      }
      sequences[seq]++;
      single += f.releases.size() == 1;
      largest = std::max(largest, f.releases.size());
   }
   std::string named;
   // A fixed list in a fixed order, not all the sequences found. One that no class has is still
   // printed, with 0, so a vanished sequence shows in the text.
   for (const char *seq : {"text", "object", "array", "text,text", "object,text", "text,any"}) {
      named += (named.empty() ? "" : " ") + std::string(seq) + ":" + std::to_string(sequences[seq]);
   }
   // Four texts in the order in which the test lists its expected values: the total with the
   // forms, releases by kind, single and largest, named sequences.
   return {std::to_string(all.size()) + " " + Counts(forms), Counts(kinds),
           std::to_string(single) + " releasing one, the largest " + std::to_string(largest), named};
}

/*
 * The finalizers of the base module's 41 classes and of the service
 * module's 241 that row "finalizers" names, by form and by what they
 * release, as the schema file and as the installed properties tell them.
 */
TEST(SoapBindingFaultCensus, TheFinalizersHoldTheirForms)
{
   std::vector<Finalizer> fromSchema, fromGObject;
   int service = 0;
   for (const Class &c : SoapTestSchema().classes) {
      // Classes of the base module count without naming the row; a service class must name it. The
      // separate count of 241 leaves 41 for the base module out of 282, and the forms add up to
      // the same: 59 + 21 + 202.
      bool counted = c.module == "base" || std::find(c.rows.begin(), c.rows.end(), "finalizers") != c.rows.end();
      if (counted) {
         service += c.module != "base";
         fromSchema.push_back(SchemaFinalizer(c));
         fromGObject.push_back(GObjectFinalizer(c));
      }
   }
   EXPECT_EQ(service, 241);
   const std::vector<std::string> expected = {
      "282 chain:59 check:21 release:202",
      "any:4 any-array:1 array:123 object:158 proxy:16 proxy-array:16 text:242",
      "73 releasing one, the largest 17",
      "text:26 object:25 array:16 text,text:12 object,text:10 text,any:3",
   };
   EXPECT_EQ(FinalizerFigures(fromSchema), expected) << "schema file";
   EXPECT_EQ(FinalizerFigures(fromGObject), expected) << "GObject";

   /* The roots' forms, and the one of seventeen. */
   const struct {
      const char *name;
      const char *form;
      size_t releases;
   } named[] = {{"SoapObject", "chain", 0}, {"SoapDataObject", "release", 2}, {"SoapFault", "release", 4},
                {"SoapSchemaFault", "chain", 0}, {"SoapProxy", "release", 1}, {"QuarnOmbrelTaskInfo", "release", 17}};
   // FindClass is dereferenced directly, so a name in this table must exist in the schema file.
   // QuarnOmbrelTaskInfo's 17 is the same figure as "the largest 17" above and puts a name to it.
   for (const auto &n : named) {
      Finalizer f = GObjectFinalizer(*SoapTestSchema().FindClass(n.name));
      EXPECT_STREQ(f.form, n.form) << n.name;
      EXPECT_EQ(f.releases.size(), n.releases) << n.name;
   }
}

/* ---- the catalogue's events and faults through GObject ---- */

GParamSpec *
Spec(GObject *object, const char *name)
{
   // Finds inherited properties as well and gives NULL for an unknown name. Tests that care where
   // a property comes from look at owner_type.
   return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
}

/* A type of its own with nothing of its own: created, typed and freed as itself, found by its wire name. */
TEST(SoapBindingFaultTypes, TypesWithoutPropertiesAreTypesOfTheirOwn)
{
   const struct {
      const char *type;
      const char *wire;
      const char *inherited; /* a property it answers to, or NULL */
   } cases[] = {
      {"QuarnOmbrelFaultInvalidLogin", "InvalidLogin", "faultCause"},
      {"QuarnOmbrelFaultOvfImport", "OvfImport", "faultMessage"},
      {"QuarnOmbrelFaultTimedout", "Timedout", "faultCause"},
      {"QuarnOmbrelFaultNotAuthenticated", "NotAuthenticated", "privilegeId"},
      {"QuarnOmbrelFaultRestrictedVersion", "RestrictedVersion", "faultMessage"},
      {"QuarnOmbrelEventVmPoweredOnEvent", "VmPoweredOnEvent", "template"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      GType type = SoapTestType(c.type);
      ASSERT_NE(type, (GType)0);
      // The wire name is checked both ways: from the name to the type here, and from the type to
      // the name attached to it in the next check.
      EXPECT_EQ(soap_schema_lookup_type(c.wire), type);
      EXPECT_STREQ(static_cast<const char *>(g_type_get_qdata(type, soap_type_info_quark())), c.wire);
      EXPECT_TRUE(AddsNothing(type));
      GObject *o = G_OBJECT(g_object_new(type, NULL));
      EXPECT_EQ(G_OBJECT_TYPE(o), type);
      GParamSpec *spec = Spec(o, c.inherited);
      ASSERT_NE(spec, nullptr);
      // The property is found but belongs to an ancestor. NotAuthenticated, for instance, installs
      // nothing and still answers to privilegeId, which it gets through NoPermission.
      EXPECT_NE(spec->owner_type, type);
      g_object_unref(o);
   }
   /* The session getters name the catalogue's classes. */
   EXPECT_EQ(soap_not_authenticated_fault_get_type(), SoapTestType("QuarnOmbrelFaultNotAuthenticated"));
   EXPECT_EQ(soap_sspi_challenge_fault_get_type(), SoapTestType("QuarnOmbrelFaultSSPIChallenge"));
   // Together with the next check this holds the chain NotAuthenticated, NoPermission,
   // SecurityError, so a test for either of the broader types also catches the fault of a session
   // that is not logged in.
   EXPECT_TRUE(g_type_is_a(soap_not_authenticated_fault_get_type(), SoapTestType("QuarnOmbrelFaultNoPermission")));
   EXPECT_TRUE(g_type_is_a(SoapTestType("QuarnOmbrelFaultNoPermission"), SoapTestType("QuarnZelmoFaultSecurityError")));
}

/* Parents that a type test must find, and one it must not. */
TEST(SoapBindingFaultTypes, EventsDeriveFromTheirParents)
{
   const struct {
      const char *type;
      const char *parent;
      bool is;
   } cases[] = {
      {"QuarnOmbrelEventVmRestartedOnAlternateHostEvent", "QuarnOmbrelEventVmPoweredOnEvent", true},
      {"QuarnOmbrelEventVmPowerOffOnIsolationEvent", "QuarnOmbrelEventVmPoweredOffEvent", true},
      {"QuarnOmbrelEventVmShutdownOnIsolationEvent", "QuarnOmbrelEventVmPoweredOffEvent", true},
      {"QuarnOmbrelEventVmUnsupportedStartingEvent", "QuarnOmbrelEventVmStartingEvent", true},
      {"QuarnOmbrelEventVmDasBeingResetWithScreenshotEvent", "QuarnOmbrelEventVmDasBeingResetEvent", true},
      {"QuarnOmbrelEventVmHealthMonitoringStateChangedEvent", "QuarnOmbrelEventClusterEvent", true},
      {"QuarnOmbrelEventVmHealthMonitoringStateChangedEvent", "QuarnOmbrelEventVmEvent", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(g_type_is_a(SoapTestType(c.type), SoapTestType(c.parent)), c.is) << c.type << " / " << c.parent;
   }
   GObject *o = G_OBJECT(g_object_new(SoapTestType("QuarnOmbrelEventVmHealthMonitoringStateChangedEvent"), NULL));
   // VmPoweredOnEvent answers to "template" by inheritance; this event, which is a cluster event
   // despite its name, must not have it.
   EXPECT_EQ(Spec(o, "template"), nullptr);
   g_object_unref(o);
}

/* A property's version tag, its own where it differs from the rest of its class. */
TEST(SoapBindingFaultTypes, PropertiesCarryTheirOwnVersionTags)
{
   // The same property name can carry different tags in different classes: messageInfo is
   // "ombrel25/2.5" on VmMessageEvent and "ombrel25/4.0" on the error and warning events. A tag
   // therefore belongs to a type and property together, never to a name alone.
   const struct {
      const char *type;
      const char *property;
      const char *tag;
   } cases[] = {
      {"QuarnOmbrelFaultGenericVmConfigFault", "messageInfo", "ombrel25/mirlo"},
      {"QuarnOmbrelFaultGenericVmConfigFault", "reason", "ombrel2/2.0"},
      {"QuarnOmbrelFaultRuleViolation", "rule", "ombrel25/4.0"},
      {"QuarnOmbrelFaultRuleViolation", "host", "ombrel25/2.5"},
      {"QuarnOmbrelFaultTravoxInterfaceIssue", "failedHostEntity", "ombrel25/2.5"},
      {"QuarnOmbrelEventVmMessageEvent", "messageInfo", "ombrel25/2.5"},
      {"QuarnOmbrelEventVmMessageEvent", "message", "ombrel2/2.0"},
      {"QuarnOmbrelEventVmMessageErrorEvent", "messageInfo", "ombrel25/4.0"},
      {"QuarnOmbrelEventVmMessageWarningEvent", "messageInfo", "ombrel25/4.0"},
      {"QuarnOmbrelFaultNoPermission", "object", "ombrel2/2.0"},
      {"QuarnOmbrelFaultSSPIChallenge", "base64Token", "ombrel25/2.5"},
   };
   for (const auto &c : cases) {
      GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(SoapTestType(c.type)));
      GParamSpec *spec = g_object_class_find_property(klass, c.property);
      ASSERT_NE(spec, nullptr) << c.type << "." << c.property;
      EXPECT_STREQ(static_cast<const char *>(g_param_spec_get_qdata(spec, soap_prop_ns_quark())), c.tag)
         << c.type << "." << c.property;
      g_type_class_unref(klass);
   }
   /* The other properties of the travox interface issue share the class's tag. */
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(SoapTestType("QuarnOmbrelFaultTravoxInterfaceIssue")));
   guint n = 0;
   GParamSpec **all = g_object_class_list_properties(klass, &n);
   int others = 0;
   for (guint i = 0; i < n; i++) {
      // Inherited properties are skipped, as their tags are their own class's matter, and
      // failedHostEntity is the exception checked in the table above.
      if (all[i]->owner_type == SoapTestType("QuarnOmbrelFaultTravoxInterfaceIssue") &&
          strcmp(all[i]->name, "failedHostEntity") != 0) {
         others++;
         EXPECT_STREQ(static_cast<const char *>(g_param_spec_get_qdata(all[i], soap_prop_ns_quark())), "ombrel2/2.0")
            << all[i]->name;
      }
   }
   // Without this the loop could match no property at all and the test would still pass.
   EXPECT_GT(others, 0);
   g_free(all);
   g_type_class_unref(klass);
}

/* Storing an optional property marks it, also with a null or empty value; a required one never. */
TEST(SoapBindingFaultTypes, OptionalPropertiesAloneAreMarked)
{
   const struct {
      const char *type;
      const char *property;
      // The key under which the setter leaves its mark in the object's data: an underscore
      // followed by the property name, such as "_datastore".
      const char *mark; /* NULL: none */
   } cases[] = {
      {"QuarnOmbrelFaultInvalidDatastore", "datastore", "_datastore"},
      {"QuarnOmbrelFaultMisfeaturedHostsBlockingTolvex", "badHardwareHosts", "_badHardwareHosts"},
      {"QuarnOmbrelFaultPolicyViolatedValueNotInSet", "policyValue", "_policyValue"},
      {"QuarnOmbrelFaultRebootRequired", "patch", "_patch"},
      {"QuarnOmbrelEventVmBeingCreatedEvent", "configSpec", "_configSpec"},
      {"QuarnOmbrelEventVmWwnChangedEvent", "oldNodeWwns", "_oldNodeWwns"},
      {"QuarnOmbrelFaultInvalidKeyValue", "value", NULL},
      {"QuarnOmbrelFaultPolicyViolatedByValue", "callerValue", NULL},
      {"QuarnOmbrelFaultNoPermission", "object", NULL},
      {"QuarnOmbrelFaultRDMNotPreserved", "device", NULL},
      {"QuarnOmbrelEventVmReconfiguredEvent", "configSpec", NULL},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.property);
      GObject *o = G_OBJECT(g_object_new(SoapTestType(c.type), NULL));
      GParamSpec *spec = Spec(o, c.property);
      ASSERT_NE(spec, nullptr);
      // The flag on the param spec and the mark left by the setter are two separate things; this
      // holds them to the same answer for each row.
      EXPECT_EQ((spec->flags & SOAP_PARAM_OPTIONAL) != 0, c.mark != NULL);
      GValue v = G_VALUE_INIT; /* the type's null: no text, object, array or value */
      g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(spec));
      // Setting through a GValue of the property's own type lets one loop serve texts, objects,
      // lists and untyped values alike, with no varargs type to match.
      g_object_set_property(o, c.property, &v);
      g_value_unset(&v);
      if (c.mark != NULL) {
         EXPECT_NE(g_object_get_data(o, c.mark), nullptr);
      } else {
         // The key is built the way a mark would be named, so a required property that was marked
         // by mistake is found.
         EXPECT_EQ(g_object_get_data(o, (std::string("_") + c.property).c_str()), nullptr);
      }
      g_object_unref(o);
   }
}

/* 64-bit integers and lists of them keep values beyond 32 bits. */
TEST(SoapBindingFaultTypes, LongPropertiesKeepSixtyFourBits)
{
   // 2^40 + 7 = 1099511627783. Cut to 32 bits it would read back as 7, so any narrowing on the way
   // in or out changes the value.
   const gint64 big = (G_GINT64_CONSTANT(1) << 40) + 7;
   for (const auto &[type, property] : {std::pair{"QuarnOmbrelEventVmTimedoutStartingSecondaryEvent", "timeout"},
                                        std::pair{"QuarnOmbrelEventVmWwnConflictEvent", "wwn"}}) {
      GObject *o = G_OBJECT(g_object_new(SoapTestType(type), NULL));
      ASSERT_EQ(G_PARAM_SPEC_VALUE_TYPE(Spec(o, property)), G_TYPE_INT64) << type;
      // g_object_set takes its values as varargs and reads 64 bits for this property, so the
      // argument must really be a gint64, as big is; a plain int literal here would be read
      // wrongly.
      g_object_set(o, property, big, NULL);
      gint64 read = 0;
      g_object_get(o, property, &read, NULL);
      EXPECT_EQ(read, big) << type;
      g_object_unref(o);
   }
   for (const auto &[type, property] : {std::pair{"QuarnOmbrelEventVmWwnAssignedEvent", "nodeWwns"},
                                        std::pair{"QuarnOmbrelEventVmWwnChangedEvent", "oldNodeWwns"}}) {
      GObject *o = G_OBJECT(g_object_new(SoapTestType(type), NULL));
      GParamSpec *spec = Spec(o, property);
      ASSERT_NE(spec, nullptr) << type << "." << property;
      EXPECT_EQ((GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark())), G_TYPE_INT64);
      // The negative value checks that the sign survives along with the upper half; cut to 32 bits
      // it would become -7.
      GValueArray *list = SoapTestValueArray(G_TYPE_INT64, {big, -big}, [](GValue *v, gint64 x) { g_value_set_int64(v, x); });
      g_object_set(o, property, list, NULL);
      // The test's array is freed before the property is read, so what comes back cannot be the
      // memory that was passed in. The variable is then reused for the array that g_object_get
      // returns, which the test frees as well.
      g_value_array_free(list);
      g_object_get(o, property, &list, NULL);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->n_values, 2u);
      EXPECT_EQ(g_value_get_int64(g_value_array_get_nth(list, 0)), big);
      EXPECT_EQ(g_value_get_int64(g_value_array_get_nth(list, 1)), -big);
      g_value_array_free(list);
      g_object_unref(o);
   }
}

// A weak-reference callback, run when the object is disposed of. The data is the counter to raise,
// which must outlive the object; the second argument is unnamed because the object is already on
// its way out and is not touched.
void
CountGone(gpointer data, GObject *)
{
   (*static_cast<int *>(data))++;
}

/* A nested fault (or a list of them) is the holder's: replacing it releases the old one, finalizing the new one. */
TEST(SoapBindingFaultTypes, NestedFaultsAreReleasedByTheirHolder)
{
   const struct {
      const char *type;
      const char *property;
   } cases[] = {
      {"QuarnOmbrelFaultHostConfigFailed", "failure"},
      {"QuarnOmbrelFaultIncompatibleHostForFtSecondary", "error"},
      {"QuarnOmbrelFaultNoCompatibleHost", "error"},
      {"QuarnOmbrelFaultPolicyViolated", "reasons"},
      {"QuarnOmbrelFaultPowerOnFtSecondaryFailed", "hostErrors"},
      {"QuarnOmbrelFaultPowerOnFtSecondaryFailed", "rootCause"},
      {"QuarnOmbrelFaultPoweredOnCloneNotSupported", "unsupportedOpError"},
      {"QuarnOmbrelFaultSnapshotIncompatibleDeviceInVm", "fault"},
      {"QuarnOmbrelFaultVmConfigIncompatibleForFaultTolerance", "fault"},
      {"QuarnOmbrelFaultVmConfigIncompatibleForRecordReplay", "fault"},
      {"QuarnOmbrelFaultVmFaultToleranceOpIssuesList", "errors"},
      {"QuarnOmbrelFaultVmFaultToleranceOpIssuesList", "warnings"},
      {"QuarnOmbrelEventVmFailedToPowerOnEvent", "reason"},
   };
   // One small fault type serves as the nested value in each row, for the single faults as well as
   // for the lists.
   GType nestedType = SoapTestType("QuarnOmbrelFaultTimedout");
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.property);
      GObject *holder = G_OBJECT(g_object_new(SoapTestType(c.type), NULL));
      GParamSpec *spec = Spec(holder, c.property);
      ASSERT_NE(spec, nullptr);
      // The property's value type decides whether the fault is set directly or wrapped in a list
      // of one, so the table need not say which.
      bool list = G_PARAM_SPEC_VALUE_TYPE(spec) == SOAP_TEST_VALUE_ARRAY;
      int gone[2] = {0, 0};
      // Round 0 stores the first fault and round 1 replaces it with the second; each has its own
      // counter, so the checks can tell which of the two was let go.
      for (int round = 0; round < 2; round++) {
         GObject *nested = G_OBJECT(g_object_new(nestedType, NULL));
         g_object_weak_ref(nested, CountGone, &gone[round]);
         if (list) {
            // The array holds its own reference to the fault and gives it up when freed. After
            // that and the test's unref below, only the holder can still keep the fault alive.
            GValueArray *array = SoapTestValueArray(nestedType, {nested}, [](GValue *v, GObject *x) { g_value_set_object(v, x); });
            g_object_set(holder, c.property, array, NULL);
            g_value_array_free(array);
         } else {
            g_object_set(holder, c.property, nested, NULL);
         }
         g_object_unref(nested);
         EXPECT_EQ(gone[round], 0) << "the holder keeps it";
      }
      EXPECT_EQ(gone[0], 1) << "replaced";
      EXPECT_EQ(gone[1], 0);
      g_object_unref(holder);
      EXPECT_EQ(gone[1], 1) << "finalized with its holder";
   }
}

/* References of the catalogue's faults and events against a real connection and its proxy table. */
class SoapBindingFaultReferences : public ::testing::Test {
protected:
   void SetUp() override
   {
      SoapRegistry_SetRegistration(NULL);
      connection_ = soap_connection_new();
      vmType_ = SoapTestType("QuarnOmbrelVirtualMachine");
      hostType_ = SoapTestType("QuarnOmbrelHostSystem");
   }
   void TearDown() override
   {
      // The connection goes first and the log is checked afterwards, so messages logged while it
      // is torn down count as well. Each test has to drop its proxies and faults before it ends.
      g_object_unref(connection_);
      EXPECT_EQ(log_.count, 0) << log_.last;
   }

   /* A proxy of the connection, claimed by the test. */
   GObject *Claimed(const char *id, GType type)
   {
      GObject *p = soap_connection_get_proxy(connection_, id, type);
      // Sinking turns the proxy's floating reference, if it has one, into the caller's own, which
      // the caller must drop with g_object_unref. Because the test holds exactly one, a ref_count
      // of 1 at the end of a test means that faults and arrays have given back theirs.
      g_object_ref_sink(p);
      return p;
   }
   static GValueArray *Objects(GType type, std::initializer_list<GObject *> objects)
   {
      // NULL is accepted as an element and becomes a GValue of the right type that holds no
      // object, which the tests use for gaps in a list.
      return SoapTestValueArray(type, objects, [](GValue *v, GObject *o) { g_value_set_object(v, o); });
   }
   static GValueArray *Read(GObject *holder, const char *name)
   {
      // Stays null when the property holds no list; otherwise the caller owns the array and frees
      // it with g_value_array_free.
      GValueArray *array = nullptr;
      g_object_get(holder, name, &array, NULL);
      return array;
   }
   static GObject *At(GValueArray *array, guint i)
   {
      // A borrowed pointer: it takes no reference and is good only while the array or another
      // owner keeps the object.
      return static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(array, i)));
   }

   TempRoot root_;
   SoapLogCounter log_;
   SoapConnection *connection_ = nullptr;
   GType vmType_ = 0, hostType_ = 0;
};

TEST_F(SoapBindingFaultReferences, ListsOfHostsKeepTheirElementsAndTheFirstOnesLink)
{
   GObject *h1 = Claimed("host-1", hostType_), *h2 = Claimed("host-2", hostType_);
   GObject *fault = G_OBJECT(g_object_new(SoapTestType("QuarnOmbrelFaultNoCompatibleHost"), NULL));
   // Three elements go in and two come out: the empty one at the end is not part of what is read
   // back.
   GValueArray *in = Objects(hostType_, {h1, h2, NULL});
   g_object_set(fault, "host", in, NULL);
   g_value_array_free(in);
   // Setting the list also linked the fault to the connection of its first host; nothing else in
   // the test sets this field.
   EXPECT_EQ(((SoapFault *)fault)->connection, connection_);
   GValueArray *out = Read(fault, "host");
   ASSERT_NE(out, nullptr);
   ASSERT_EQ(out->n_values, 2u);
   EXPECT_EQ(At(out, 0), h1);
   EXPECT_EQ(At(out, 1), h2);
   g_value_array_free(out);

   /* A list whose first element holds nothing leaves the link as it was. */
   SoapConnection *other = soap_connection_new();
   GObject *foreign = soap_connection_get_proxy(other, "host-9", hostType_);
   g_object_ref_sink(foreign);
   in = Objects(hostType_, {NULL, foreign});
   g_object_set(fault, "host", in, NULL);
   g_value_array_free(in);
   // The only real element belongs to the other connection but stands second. Had the setter
   // searched for the first element that is not empty, the link would now be the other connection.
   EXPECT_EQ(((SoapFault *)fault)->connection, connection_);
   g_object_unref(fault);
   g_object_unref(foreign);
   g_object_unref(other);

   /* The only list of references of the third range: a new array of proxies on each read. */
   GObject *vm1 = Claimed("vm-1", vmType_), *vm2 = Claimed("vm-2", vmType_);
   GObject *exists = G_OBJECT(g_object_new(SoapTestType("QuarnOmbrelFaultVmAlreadyExistsInDatacenter"), NULL));
   in = Objects(vmType_, {vm1, NULL, vm2});
   g_object_set(exists, "vm", in, NULL);
   g_value_array_free(in);
   // Both arrays are held at once, so different pointers mean different arrays; an array freed in
   // between could have been handed out again at the same address.
   GValueArray *first = Read(exists, "vm"), *second = Read(exists, "vm");
   ASSERT_TRUE(first != nullptr && second != nullptr);
   EXPECT_NE(first, second);
   // The gap in the middle closes up: vm1, NULL, vm2 is read back as two elements, with vm2 at
   // index 1.
   ASSERT_EQ(first->n_values, 2u);
   EXPECT_EQ(At(first, 0), vm1);
   EXPECT_EQ(At(second, 1), vm2);
   g_value_array_free(first);
   g_value_array_free(second);
   g_object_unref(exists);
   // With both arrays and the fault gone, the test's own reference is the last one left, so
   // neither the reads nor the finalizer leaked or dropped one too many.
   EXPECT_EQ(G_OBJECT(vm1)->ref_count, 1u);
   for (GObject *p : {h1, h2, vm1, vm2}) g_object_unref(p);
}

TEST_F(SoapBindingFaultReferences, AReferenceKeepsTheObjectsOwnTypeAndReadsItsProxy)
{
   /* Declared with the base managed class, the fault's object keeps the host's class. */
   GObject *host = Claimed("host-1", hostType_);
   GObject *fault = G_OBJECT(g_object_new(SoapTestType("QuarnOmbrelFaultNoPermission"), NULL));
   g_object_set(fault, "object", host, "privilegeId", "System.Read", NULL);
   // The type is taken from the object that was set, the host's class, and not from the property's
   // declaration. The read below gives back the same pointer that went in.
   EXPECT_EQ(((QuarnOmbrelFaultNoPermission *)fault)->object_type, hostType_);
   GObject *read = nullptr;
   g_object_get(fault, "object", &read, NULL);
   EXPECT_EQ(read, host);
   g_object_unref(read);
   g_object_unref(fault);

   /* An event argument's machine: the same proxy on each read while it lives; NULL stores the declared type. */
   GObject *vm = Claimed("vm-1", vmType_);
   GObject *argument = G_OBJECT(g_object_new(SoapTestType("QuarnOmbrelEventVmEventArgument"), NULL));
   g_object_set(argument, "vm", vm, NULL);
   GObject *a = nullptr, *b = nullptr;
   g_object_get(argument, "vm", &a, NULL);
   g_object_get(argument, "vm", &b, NULL);
   // Two reads give the one proxy and not a second one for the same id; each read adds a
   // reference, so both are dropped.
   EXPECT_TRUE(a == vm && b == vm);
   g_object_unref(a);
   g_object_unref(b);
   g_object_set(argument, "vm", NULL, NULL);
   g_object_get(argument, "vm", &a, NULL);
   EXPECT_EQ(a, nullptr);
   EXPECT_EQ(((QuarnOmbrelEventVmEventArgument *)argument)->vm_type, vmType_);
   g_object_unref(argument);
   EXPECT_EQ(G_OBJECT(vm)->ref_count, 1u);
   g_object_unref(vm);
   g_object_unref(host);
}

TEST_F(SoapBindingFaultReferences, ASetOfPolicyValuesIsProxiesOrAPlainCopy)
{
   GType type = SoapTestType("QuarnOmbrelFaultPolicyViolatedValueNotInSet");
   // g_value_array_append copies the value, so the original is unset at once and the array is the
   // only owner. The items come as pointers so that the unset reaches the caller's variables.
   auto values = [](std::initializer_list<GValue *> items) {
      GValueArray *array = g_value_array_new(0);
      for (GValue *v : items) {
         g_value_array_append(array, v);
         g_value_unset(v);
      }
      return array;
   };
   // Sets up the caller's GValue and returns its address, so that a value can be written in place
   // inside the list passed to values. The GValue must still be in its G_VALUE_INIT state, as
   // g_value_init requires.
   auto boxed = [](GValue *out, GType t, auto set) {
      g_value_init(out, t);
      set(out);
      return out;
   };
   GObject *vm = Claimed("vm-1", vmType_);

   /* First element a managed object: read back as the connection's proxies. */
   GObject *fault = G_OBJECT(g_object_new(type, NULL));
   GValue p = G_VALUE_INIT;
   GValueArray *in = values({boxed(&p, vmType_, [vm](GValue *v) { g_value_set_object(v, vm); })});
   g_object_set(fault, "policyValue", in, NULL);
   g_value_array_free(in);
   GValueArray *out = Read(fault, "policyValue");
   ASSERT_NE(out, nullptr);
   ASSERT_EQ(out->n_values, 1u);
   // The very proxy the test claimed, not a second object for the same machine.
   EXPECT_EQ(At(out, 0), vm);
   g_value_array_free(out);

   /* Strings and numbers: an equal copy. */
   GValue s = G_VALUE_INIT, n = G_VALUE_INIT;
   in = values({boxed(&s, G_TYPE_STRING, [](GValue *v) { g_value_set_string(v, "gold"); }),
                boxed(&n, G_TYPE_INT, [](GValue *v) { g_value_set_int(v, 7); })});
   // Set on the fault that has just held references, so the plain list must also displace the
   // earlier one: the read gives two values and no trace of the proxy.
   g_object_set(fault, "policyValue", in, NULL);
   g_value_array_free(in);
   out = Read(fault, "policyValue");
   ASSERT_NE(out, nullptr);
   ASSERT_EQ(out->n_values, 2u);
   // Elements keep types of their own within one list, here a string beside an int, since the
   // property does not fix an element type.
   EXPECT_STREQ(g_value_get_string(g_value_array_get_nth(out, 0)), "gold");
   EXPECT_EQ(g_value_get_int(g_value_array_get_nth(out, 1)), 7);
   g_value_array_free(out);

   /* Empty: an empty copy; NULL: nothing, and marked all the same. */
   in = g_value_array_new(0);
   g_object_set(fault, "policyValue", in, NULL);
   g_value_array_free(in);
   out = Read(fault, "policyValue");
   ASSERT_NE(out, nullptr);
   // An empty list stays distinct from no list: this read gives an array with no elements, while
   // the NULL below reads back as no array at all.
   EXPECT_EQ(out->n_values, 0u);
   g_value_array_free(out);
   g_object_unref(fault);
   // A new fault is needed: the old one was marked by the earlier stores, so the mark checked
   // below would prove nothing about storing NULL.
   fault = G_OBJECT(g_object_new(type, NULL));
   g_object_set(fault, "policyValue", NULL, NULL);
   EXPECT_EQ(Read(fault, "policyValue"), nullptr);
   EXPECT_NE(g_object_get_data(fault, "_policyValue"), nullptr);
   g_object_unref(fault);
   EXPECT_EQ(G_OBJECT(vm)->ref_count, 1u);
   g_object_unref(vm);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
