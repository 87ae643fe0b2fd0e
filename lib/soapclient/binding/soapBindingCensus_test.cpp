/*
 * soapBindingCensus_test.cpp --
 *
 *    The census of the binding: one row per statistic the binding is
 *    built to, each computed from the schema file (through the
 *    generator's reader) and, where GObject can tell it, from the
 *    registered types themselves; both must equal the row's figure. A
 *    group of the binding is the set of records that name its row
 *    (base, service-enum, hierarchy, accessors, setters).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "soapclient/binding/soapBindingTestUtil.h"

// Turns the same facts into two short texts, one read from the parsed schema file and one from
// live GObject classes, and compares both with a literal figure. ClassesOf picks the classes of a
// row; the helpers walk them, reading Property records for the first text and the param specs from
// OwnSpecs for the second, and return the pair as a Both. Counts are held in ordered maps, so the
// texts come out in a fixed order and can be compared as strings. One test runs a table of such
// computations; the other checks the base module class by class, with ordinals in place of names.
// A helper that has nothing to ask GObject leaves the second text empty, and the test then skips
// that half.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using soapschema::Class;
using soapschema::Family;
using soapschema::Kind;
using soapschema::Property;
using soapschema::Schema;

bool
HasRow(const std::vector<std::string> &rows, const char *row)
{
   // Compares whole strings, so the row "setters" does not pick up records that name "setters1" or
   // "setters2".
   return std::find(rows.begin(), rows.end(), row) != rows.end();
}

/* The classes a range counts that stand in the schema file with another range (the base classes). */
const std::map<std::string, std::vector<const char *>> kCountedElsewhere = {
   {"events2",
    {"QuarnOmbrelEventSessionEvent", "QuarnOmbrelEventUpgradeEvent", "QuarnOmbrelEventVmEvent",
     "QuarnOmbrelEventVmMigratedEvent", "QuarnOmbrelEventVmPoweredOnEvent"}},
   {"faults1",
    {"QuarnOmbrelFaultCannotAccessNetwork", "QuarnOmbrelFaultCannotAccessVmComponent",
     "QuarnOmbrelFaultCannotAccessVmDevice", "QuarnOmbrelFaultCannotAccessVmDisk",
     "QuarnOmbrelFaultCustomizationFault", "QuarnOmbrelFaultDatastoreNotWritableOnHost",
     "QuarnOmbrelFaultDeviceBackingNotSupported", "QuarnOmbrelFaultDeviceNotSupported",
     "QuarnOmbrelFaultDiskNotSupported", "QuarnOmbrelFaultDvsFault", "QuarnOmbrelFaultTolvexConfigFault",
     "QuarnOmbrelFaultFileFault"}},
   {"faults2",
    {"QuarnOmbrelFaultHostConfigFault", "QuarnOmbrelFaultHostConnectFault", "QuarnOmbrelFaultHostPowerOpFailed",
     "QuarnOmbrelFaultInvalidDatastore", "QuarnOmbrelFaultInvalidDeviceSpec", "QuarnOmbrelFaultInvalidFolder",
     "QuarnOmbrelFaultInvalidPropertyValue", "QuarnOmbrelFaultInvalidState", "QuarnOmbrelFaultInvalidVmConfig",
     "QuarnOmbrelFaultMigrationFault", "QuarnOmbrelFaultMigrationFeatureNotSupported",
     "QuarnOmbrelFaultNotSupportedHost", "QuarnOmbrelFaultNotSupportedHostInCluster", "QuarnOmbrelFaultOvfExport",
     "QuarnOmbrelFaultOvfFault"}},
   {"faults3",
    {"QuarnOmbrelFaultRDMNotSupported", "QuarnOmbrelFaultSnapshotCopyNotSupported", "QuarnOmbrelFaultSnapshotFault",
     "QuarnOmbrelFaultTimedout", "QuarnOmbrelFaultVAppConfigFault", "QuarnOmbrelFaultVAppPropertyFault",
     "QuarnOmbrelFaultOmbrelFault", "QuarnOmbrelFaultVirtualHardwareCompatibilityIssue",
     "QuarnOmbrelFaultVmConfigFault", "QuarnOmbrelFaultVmFaultToleranceIssue"}},
};

// Gives the classes that name the row in schema file order, followed by those kCountedElsewhere
// adds in the order listed there. The pointers refer to elements of SoapTestSchema().classes, so
// they hold only while that vector stays as it is.
std::vector<const Class *>
ClassesOf(const char *row)
{
   std::vector<const Class *> out;
   for (const Class &c : SoapTestSchema().classes) {
      if (HasRow(c.rows, row)) {
         out.push_back(&c);
      }
   }
   // Only "events2" and the three fault ranges have an entry here. A class listed there must not
   // name the same row in the schema file as well, or it would be counted twice.
   auto also = kCountedElsewhere.find(row);
   if (also != kCountedElsewhere.end()) {
      for (const char *name : also->second) {
         const Class *c = SoapTestSchema().FindClass(name);
         // A listed name that the schema file lacks is passed over here, and shows up as a class
         // count one below the row's figure.
         if (c != nullptr) {
            out.push_back(c);
         }
      }
   }
   return out;
}

/* "k:v k:v" of a map. */
template <typename K>
std::string
Text(const std::map<K, int> &m)
{
   // Entries follow the map's key order: integer keys run by value, so 10 comes after 9, and
   // string keys run by character. An empty map gives an empty string, which in the gobject half
   // of a Both means that there is nothing to compare.
   std::ostringstream o;
   for (const auto &[k, v] : m) {
      // The write position is still 0 before the first entry, so the space goes between entries
      // and not in front.
      o << (o.tellp() > 0 ? " " : "") << k << ":" << v;
   }
   return o.str();
}

/* The kind words of the accessor census, from the schema. */
std::string
SchemaKind(const Property &p)
{
   // The array flag is looked at before the kind, since an array property's kind describes its
   // elements. Arrays of references and of any values keep words of their own; arrays of strings,
   // numbers, enumerations and data objects share the word "array".
   if (p.array) {
      return p.kind == Kind::Reference ? "proxy-array" : p.kind == Kind::Any ? "any-array" : "array";
   }
   return p.kind == Kind::Reference ? "proxy" : soapschema::KindWord(p.kind);
}

/* The same words, from a param spec. */
std::string
SpecKind(GParamSpec *spec)
{
   // Works from the general container to the particular value type, and the words must match those
   // of SchemaKind letter for letter, because the two are used as keys of maps that are compared
   // as text.
   GType t = G_PARAM_SPEC_VALUE_TYPE(spec);
   if (t == SOAP_TEST_VALUE_ARRAY) {
      // A GType does not show in the array's own value type, so the element type is kept as quark
      // data on the param spec, stored as a pointer-sized number. It is turned back into a GType
      // here; subclasses of the proxy type count as proxies too.
      GType e = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
      return g_type_is_a(e, soap_proxy_get_type()) ? "proxy-array" : e == G_TYPE_VALUE ? "any-array" : "array";
   }
   if (g_type_is_a(t, soap_proxy_get_type())) {
      return "proxy";
   }
   if (G_IS_PARAM_SPEC_INT(spec)) {
      // GObject has no fundamental 16-bit type, so a short is an int param spec too, and its upper
      // bound of 32767 is what tells it from a full int. Changing that bound at registration would
      // move the property from "short" to "int" here.
      return G_PARAM_SPEC_INT(spec)->maximum == 32767 ? "short" : "int";
   }
   if (t == G_TYPE_STRING) return "string";
   if (t == G_TYPE_BOOLEAN) return "boolean";
   if (t == G_TYPE_INT64) return "long";
   if (t == G_TYPE_CHAR) return "byte";
   if (t == G_TYPE_FLOAT) return "float";
   if (t == G_TYPE_VALUE) return "any";
   // Has to come before the last return, which takes whatever is left; without this test
   // date-times would be counted among the objects.
   if (t == soap_time_get_type()) return "time";
   if (G_TYPE_IS_ENUM(t)) return "enum";
   // The fallback for data and fault classes, and equally for a value type that no test above
   // knows. A new scalar kind therefore needs its own line here, or it is counted as an object.
   return "object";
}

/* A class's own param specs in id order. */
std::vector<GParamSpec *>
OwnSpecs(GType type)
{
   // Taking a reference on the class makes GObject run its class initialiser if it has not run
   // yet, and that is where properties are normally installed. Without it there would be no class
   // to list them from.
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
   guint n = 0;
   GParamSpec **all = g_object_class_list_properties(klass, &n);
   std::vector<GParamSpec *> own;
   for (guint i = 0; i < n; i++) {
      // The listing includes inherited properties. Comparing the owner keeps those the class
      // installs itself, which is what a schema record lists, so a class that adds nothing gives
      // an empty vector.
      if (all[i]->owner_type == type) {
         own.push_back(all[i]);
      }
   }
   // The caller owns the array but not the param specs in it, so only the array is freed. The
   // specs go on being used by the callers after the class reference below is dropped.
   g_free(all);
   // Property ids give the order in which Sequence and BaseRow compare specs with the schema's
   // records, so the order of the listing must not matter.
   std::sort(own.begin(), own.end(), [](GParamSpec *a, GParamSpec *b) { return a->param_id < b->param_id; });
   g_type_class_unref(klass);
   return own;
}

const char *
FamilyWord(Family f)
{
   return f == Family::Data ? "data" : f == Family::Fault ? "fault" : "managed";
}

const char *
GTypeFamily(GType t)
{
   // The proxy and fault roots are tested and the rest is called "data", so a type outside all
   // three families would be counted as data. The words must be those of FamilyWord.
   return g_type_is_a(t, soap_proxy_get_type())   ? "managed"
          : g_type_is_a(t, soap_fault_get_type()) ? "fault"
                                                  : "data";
}

/* Statistics of a group, computed both ways. */
struct Both {
   // The statistic as the schema file gives it; this half is compared with the figure for each
   // row.
   std::string schema;
   std::string gobject; /* empty: GObject cannot tell */
};

Both
Histogram(const char *row)
{
   // The key is a number of own properties and the value is how many classes have that number. For
   // "base" the result "0:13 1:7 2:13 3:6 4:2" adds up to 41 classes and, weighted by the keys, to
   // 0+7+26+18+8 = 59 properties, the two numbers the Totals row states.
   std::map<int, int> s, g;
   for (const Class *c : ClassesOf(row)) {
      s[(int)c->properties.size()]++;
      g[(int)OwnSpecs(SoapTestType(c->name)).size()]++;
   }
   return {Text(s), Text(g)};
}

/* Kinds with their optional counts: "kind:n/optional". */
/* withOptional adds the optional counts; mergeTimes counts date-times with the arrays. */
Both
Kinds(const char *row, bool withOptional, bool mergeTimes = false)
{
   // Each pair holds the number of properties of a kind and, of those, the optional ones. In the
   // "base" row the first numbers add up to 59 and the second to 27, which ties the row to the
   // totals of the same group.
   std::map<std::string, std::pair<int, int>> s, g;
   for (const Class *c : ClassesOf(row)) {
      for (const Property &p : c->properties) {
         auto &e = s[SchemaKind(p)];
         e.first++;
         e.second += p.optional;
      }
      for (GParamSpec *spec : OwnSpecs(SoapTestType(c->name))) {
         auto &e = g[SpecKind(spec)];
         e.first++;
         // The flag test gives a bool, which is added as 0 or 1; the comparison with 0 keeps the
         // flag's bit value out of the sum.
         e.second += (spec->flags & SOAP_PARAM_OPTIONAL) != 0;
      }
   }
   auto text = [withOptional, mergeTimes](std::map<std::string, std::pair<int, int>> m) {
      // The map is taken by value, so the merge changes a copy. It is done only when there are
      // date-times; a group without them keeps the plain "array" key, even with mergeTimes set.
      if (mergeTimes && m.count("time") != 0) {
         // Subscripting creates a 0/0 entry for "array" if the group has none, and the erase below
         // removes it again. For "accessors" the merged number is 141, which covers both kinds
         // together.
         m["array|time"] = {m["array"].first + m["time"].first, m["array"].second + m["time"].second};
         m.erase("array");
         m.erase("time");
      }
      std::ostringstream o;
      for (const auto &[k, v] : m) {
         o << (o.tellp() > 0 ? " " : "") << k << ":" << v.first;
         if (withOptional) {
            o << "/" << v.second;
         }
      }
      return o.str();
   };
   return {text(s), text(g)};
}

Both
Holders(const char *row, const char *kind)
{
   // Counts properties, not classes: a managed class with three proxy properties adds 3 to
   // "managed". A family without such a property has no entry at all. The "accessors" figures for
   // "proxy", 47+2+9, add up to the 58 proxies of the row by kind.
   std::map<std::string, int> s, g;
   for (const Class *c : ClassesOf(row)) {
      for (const Property &p : c->properties) {
         if (SchemaKind(p) == kind) {
            s[FamilyWord(c->family)]++;
         }
      }
      GType type = SoapTestType(c->name);
      for (GParamSpec *spec : OwnSpecs(type)) {
         if (SpecKind(spec) == kind) {
            g[GTypeFamily(type)]++;
         }
      }
   }
   return {Text(s), Text(g)};
}

/*
 * The figures of one catalogue range (the records naming its row):
 * classes by family, those directly under the data root, those without
 * properties of their own, their properties with the optional ones, and
 * the range's enumerations; which of them a row states is its choice.
 */
Both
Range(const char *row, bool underRoot, bool bareOnes, bool properties)
{
   // Every counter exists twice, the one with the g prefix being fed from registered types. All of
   // them are filled whatever the flags say; the flags decide only what is written into the text.
   std::map<std::string, int> fs, fg;
   int root = 0, gRoot = 0, bare = 0, gBare = 0, props = 0, gProps = 0, opt = 0, gOpt = 0, enums = 0, gEnums = 0;
   GType dataRoot = SoapTestType("SoapDataObject");
   for (const Class *c : ClassesOf(row)) {
      GType type = SoapTestType(c->name);
      std::vector<GParamSpec *> specs = OwnSpecs(type);
      fs[FamilyWord(c->family)]++;
      fg[GTypeFamily(type)]++;
      root += c->parent == "SoapDataObject";
      // Compares the immediate parent, so a class that derives from another data class is not
      // counted as standing under the root.
      gRoot += g_type_parent(type) == dataRoot;
      bare += c->properties.empty();
      gBare += specs.empty();
      props += (int)c->properties.size();
      gProps += (int)specs.size();
      // The schema gives the optional properties by a flag of the record, the line below by a flag
      // of the param spec. A property registered without SOAP_PARAM_OPTIONAL thus shows as a
      // difference between the two texts.
      for (const Property &p : c->properties) opt += p.optional;
      for (GParamSpec *spec : specs) gOpt += (spec->flags & SOAP_PARAM_OPTIONAL) != 0;
   }
   for (const soapschema::Enum &e : SoapTestSchema().enums) {
      // Enumerations have no counterpart to kCountedElsewhere: they belong to the range only if
      // their own record names the row.
      if (HasRow(e.rows, row)) {
         enums++;
         GType t = g_type_from_name(e.name.c_str());
         // The GObject side counts an enumeration only if its type is registered under the
         // schema's name, is an enum, and is also what the schema lookup returns for the wire
         // name. A wrong entry in the lookup table therefore lowers the count. The test for 0
         // comes first because g_type_from_name gives 0 for an unknown name.
         gEnums += t != 0 && G_TYPE_IS_ENUM(t) && soap_schema_lookup_type(e.wire.c_str()) == t;
      }
   }
   // One lambda writes both texts, so that they cannot differ in wording. The counts of classes
   // and enumerations are written whatever the flags are, and the class count comes before the
   // families.
   auto text = [&](const std::map<std::string, int> &f, int n, int r, int b, int p, int o, int e) {
      std::string t = std::to_string(n) + " classes, " + Text(f);
      if (underRoot) t += ", " + std::to_string(r) + " under the data root";
      if (bareOnes) t += ", " + std::to_string(b) + " without properties";
      if (properties) t += ", " + std::to_string(p) + " properties, " + std::to_string(o) + " optional";
      return t + ", " + std::to_string(e) + " enumerations";
   };
   // This count goes into both texts. What GObject contributes about classes is their split by
   // family, as in "134 classes, data:130 managed:4", where the families must add up to the same
   // 134.
   int n = (int)ClassesOf(row).size();
   return {text(fs, n, root, bare, props, opt, enums), text(fg, n, gRoot, gBare, gProps, gOpt, gEnums)};
}

/*
 * A range's stubs: those without rows of their own that follow its
 * records in the schema file (the range of the last class before a
 * stub), and of them the ones that its own managed classes own.
 */
Both
RangeStubs(const char *row)
{
   const Schema &schema = SoapTestSchema();
   int listed = 0, owned = 0;
   for (const soapschema::Stub &stub : schema.stubs) {
      // Stubs that name rows are left to StubShapes, so a stub counts either by the row it names
      // or by its position.
      if (!stub.rows.empty()) {
         continue;
      }
      const Class *before = nullptr;
      for (const Class &c : schema.classes) {
         // Finds the closest class above the stub: same file, smaller line, and the largest such
         // line so far. Lines are comparable only within one file. A stub with no class above it
         // keeps a null pointer and belongs to no range.
         if (c.file == stub.file && c.line < stub.line && (before == nullptr || c.line > before->line)) {
            before = &c;
         }
      }
      // Goes by the rows of the class record itself and not by ClassesOf, so a class from
      // kCountedElsewhere does not draw its stubs into the borrowed range.
      if (before != nullptr && HasRow(before->rows, row)) {
         listed++;
         const Class *owner = schema.FindClass(stub.klass);
         // Position and ownership are separate questions, since stub.klass may name a class of
         // another range. For "host3" 43 stubs follow its classes, but only 38 are owned by them.
         owned += owner != nullptr && HasRow(owner->rows, row);
      }
   }
   return {std::to_string(listed) + " stubs, " + std::to_string(owned) + " of its own classes", ""};
}

/* One argument or result of a stub as the stub tables write it. */
std::string
StubKind(const soapschema::Property &p)
{
   std::string k;
   // An object is called "fault" if its class belongs to the fault family. A type that the schema
   // has no class for is written as "data".
   if (p.kind == Kind::Object) {
      const Class *c = SoapTestSchema().FindClass(p.type);
      k = c != nullptr && c->family == Family::Fault ? "fault" : "data";
   } else if (p.kind == Kind::Reference) {
      k = "server object";
   } else {
      k = soapschema::KindWord(p.kind);
   }
   // The prefixes go from the outside in, so an optional array of data objects reads "optional
   // array of data".
   return (p.optional ? "optional " : "") + std::string(p.array ? "array of " : "") + k;
}

/*
 * The stubs that name a row, by signature: "(arguments) -> result:count",
 * the signatures in the order of the first stub of each. With proxies, a
 * server object result says whether its class adds fields and whether it
 * stands directly under SoapProxy.
 */
Both
StubShapes(const char *row, bool proxies = false)
{
   // The vector keeps the signatures in order of first appearance, which the map cannot do because
   // it sorts its keys. The two must be filled together: the vector gives the sequence and the map
   // the counts.
   std::vector<std::string> order;
   std::map<std::string, int> count;
   for (const soapschema::Stub &stub : SoapTestSchema().stubs) {
      if (!HasRow(stub.rows, row)) {
         continue;
      }
      std::string sig = "(";
      for (size_t i = 0; i < stub.args.size(); i++) {
         sig += (i > 0 ? ", " : "") + StubKind(stub.args[i]);
      }
      // A stub without arguments or result reads "() -> none"; stub.result means something only
      // when hasResult is set.
      sig += ") -> " + (stub.hasResult ? StubKind(stub.result) : std::string("none"));
      if (proxies && stub.hasResult && stub.result.kind == Kind::Reference) {
         const Class *c = SoapTestSchema().FindClass(stub.result.type);
         // The suffix becomes part of the signature, so two stubs with equal arguments and a
         // server object result are counted apart when one result class adds fields and the other
         // does not. The result's class must have a record in the schema file.
         sig += std::string(c->properties.empty() ? " without fields" : " with fields") +
                (c->parent == "SoapProxy" ? " under SoapProxy" : "");
      }
      // The old count is 0 just once for each signature, so each enters the order once however
      // many stubs share it.
      if (count[sig]++ == 0) {
         order.push_back(sig);
      }
   }
   std::string out;
   for (const std::string &sig : order) {
      out += (out.empty() ? "" : "; ") + sig + ":" + std::to_string(count[sig]);
   }
   return {out, ""};
}

/* A range's properties by kind as its catalogue lists them (an array of short is one of int). */
Both
RangeKinds(const char *row)
{
   std::map<std::string, int> s, g;
   for (const Class *c : ClassesOf(row)) {
      for (const Property &p : c->properties) {
         // In an array only the element type is known to GObject, and a short's element type is
         // plain int, without the upper bound that SpecKind uses. The schema side folds short into
         // int to match; a single short keeps its own word.
         Kind k = p.array && p.kind == Kind::Short ? Kind::Int : p.kind;
         s[(p.array ? "array of " : "") + std::string(soapschema::KindWord(k))]++;
      }
      for (GParamSpec *spec : OwnSpecs(SoapTestType(c->name))) {
         std::string kind = SpecKind(spec);
         if (kind == "array" || kind == "proxy-array" || kind == "any-array") {
            // SpecKind has already folded the array kinds into three words, so the element type is
            // read again to say what the array holds. Strings, numbers and any values are matched
            // exactly, enumerations and proxies by their ancestry, and the rest are objects.
            GType e = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
            kind = e == G_TYPE_STRING              ? "string"
                   : e == G_TYPE_INT               ? "int"
                   : e == G_TYPE_INT64             ? "long"
                   : e == G_TYPE_CHAR || e == G_TYPE_UCHAR ? "byte"
                   : e == G_TYPE_VALUE             ? "any"
                   : G_TYPE_IS_ENUM(e)             ? "enum"
                   : g_type_is_a(e, soap_proxy_get_type()) ? "reference"
                                                   : "object";
            kind = "array of " + kind;
         } else if (kind == "proxy") {
            // SpecKind says "proxy" where the catalogue words, taken from KindWord on the schema
            // side, say "reference".
            kind = "reference";
         } else if (kind == "object" && SoapTestSchema().FindClass(g_type_name(spec->owner_type)) != nullptr) {
            // A link and an owned object have the same value type, so the param spec cannot tell
            // them apart. The schema record of the owning class, matched by property name,
            // decides; here the GObject text leans on the schema file. The class lookup relies on
            // the GType name being the schema's class name.
            for (const Property &p : SoapTestSchema().FindClass(g_type_name(spec->owner_type))->properties) {
               if (p.name == spec->name && p.kind == Kind::Link) kind = "link";
            }
         }
         g[kind]++;
      }
   }
   return {Text(s), Text(g)};
}

/* withFlags adds the required and optional counts. */
Both
Totals(const char *row, bool withFlags = true)
{
   // Required ones are counted and the optional ones follow by subtraction: for "base" 59
   // properties less 32 required leave 27 optional.
   int classes = 0, props = 0, req = 0, gClasses = 0, gProps = 0, gReq = 0;
   for (const Class *c : ClassesOf(row)) {
      classes++;
      for (const Property &p : c->properties) {
         props++;
         req += !p.optional;
      }
      // Reading the specs inside the loop makes the property numbers GObject's own, while gClasses
      // runs over the same list of classes as the schema count.
      std::vector<GParamSpec *> specs = OwnSpecs(SoapTestType(c->name));
      gClasses++;
      for (GParamSpec *spec : specs) {
         gProps++;
         gReq += (spec->flags & SOAP_PARAM_OPTIONAL) == 0;
      }
   }
   auto text = [withFlags](int c, int p, int r) {
      std::string t = std::to_string(c) + " classes, " + std::to_string(p) + " properties";
      if (withFlags) {
         t += ", " + std::to_string(r) + " required, " + std::to_string(p - r) + " optional";
      }
      return t;
   };
   return {text(classes, props, req), text(gClasses, gProps, gReq)};
}

/* The base module's ordinals: C01.. in file order, E01.. likewise. */
std::map<std::string, std::string>
BaseOrdinals()
{
   std::map<std::string, std::string> ord;
   // Classes and enumerations are numbered apart, each from 1 and in file order. Inserting a base
   // class in the middle of the schema file shifts the ordinals after it, and with them the
   // figures and the table that use them.
   int c = 0, e = 0;
   char buf[16];
   for (const Class &k : SoapTestSchema().classes) {
      if (k.module == "base") {
         snprintf(buf, sizeof buf, "C%02d", ++c);
         ord[k.name] = buf;
      }
   }
   for (const soapschema::Enum &k : SoapTestSchema().enums) {
      if (k.module == "base") {
         snprintf(buf, sizeof buf, "E%02d", ++e);
         ord[k.name] = buf;
      }
   }
   // These two are parents of base classes but have no record in the schema file. They stand for
   // themselves, so that ord.at(c.parent) in BaseRow finds them and does not throw.
   ord["GObject"] = "GObject";
   ord["GInitiallyUnowned"] = "GInitiallyUnowned";
   return ord;
}

/* One base class as the table of the base module writes it: "parent | kind req|opt [of X]; ...". */
Both
BaseRow(const Class &c, const std::map<std::string, std::string> &ord)
{
   std::ostringstream s, g;
   // A parent outside the base module has no ordinal, so at() would throw and fail the test. This
   // holds for the element and property types below as well.
   s << ord.at(c.parent) << " |";
   for (const Property &p : c.properties) {
      // References are written as "object" here, unlike in SchemaKind; the ordinal that follows
      // already says which class it is.
      s << " " << (p.array ? "array" : p.kind == Kind::Reference ? "object" : soapschema::KindWord(p.kind))
        << (p.optional ? " opt" : " req");
      if (p.array) {
         s << " of " << (p.kind == Kind::String ? "strings" : p.kind == Kind::Any ? "any" : ord.at(p.type));
      } else if (p.kind == Kind::Object || p.kind == Kind::Reference || p.kind == Kind::Enum) {
         s << " " << ord.at(p.type);
      }
      s << ";";
   }
   GType type = SoapTestType(c.name);
   // Turns the ordinals round, from registered type to "C12" or "E01", so that the GObject text
   // can be written without class names. A name that is not registered yields type 0, and looking
   // up its real type later would throw.
   std::map<GType, std::string> byType;
   for (const auto &[name, o] : ord) {
      byType[g_type_from_name(name.c_str())] = o;
   }
   g << byType.at(g_type_parent(type)) << " |";
   for (GParamSpec *spec : OwnSpecs(type)) {
      GType t = G_PARAM_SPEC_VALUE_TYPE(spec);
      // Compares the complete set of flags and not a single bit. The expectation below thus fails
      // on any additional flag, and not only on a missing read or write flag.
      bool opt = spec->flags == (G_PARAM_READWRITE | SOAP_PARAM_OPTIONAL);
      EXPECT_TRUE(spec->flags == G_PARAM_READWRITE || opt) << spec->name;
      // This compares addresses and not text. g_quark_to_string returns one interned string per
      // quark, so the test holds only if registration stored that very pointer; an equal string
      // from elsewhere would fail.
      EXPECT_EQ(g_param_spec_get_qdata(spec, soap_prop_ns_quark()),
                (gpointer)g_quark_to_string(soap_schema_ns_quark()))
         << spec->name;
      gpointer elem = g_param_spec_get_qdata(spec, soap_prop_elem_type_quark());
      std::string kind = t == SOAP_TEST_VALUE_ARRAY ? "array"
                         : t == G_TYPE_STRING       ? "string"
                         : t == G_TYPE_BOOLEAN      ? "boolean"
                         : t == G_TYPE_VALUE        ? "any"
                         : G_TYPE_IS_ENUM(t)        ? "enum"
                                                    : "object";
      // The element type must be present on arrays and absent from all other properties, since
      // ArrayElements and others take its presence as the sign of an array.
      EXPECT_EQ(elem != nullptr, kind == "array") << spec->name;
      g << " " << kind << (opt ? " opt" : " req");
      if (kind == "array") {
         GType e = (GType)GPOINTER_TO_SIZE(elem);
         // Strings and any values have no ordinal and are written as words. Another element type
         // has to be a class or enumeration of the base module.
         g << " of " << (e == G_TYPE_STRING ? "strings" : e == G_TYPE_VALUE ? "any" : byType.at(e));
      } else if (kind == "object" || kind == "enum") {
         g << " " << byType.at(t);
      }
      g << ";";
   }
   return {s.str(), g.str()};
}

/* The words of the setter tables for one property: "string", "owned object", "borrowed object" ... */
std::string
SetterWord(const Property &p)
{
   // An array's kind describes its elements, so arrays are settled before the switch. Reference
   // lists are kept apart because ReferenceShapes counts them on their own.
   if (p.array) {
      return p.kind == Kind::Reference ? "reference list" : "array";
   }
   switch (p.kind) {
   // Objects and links are both object properties, but the words record who holds them, and
   // Releases goes by that word to leave borrowed ones out.
   case Kind::Object: return "owned object";
   case Kind::Link: return "borrowed object";
   case Kind::Reference: return "proxy reference";
   case Kind::Int: return "integer";
   case Kind::Long: return "64-bit integer";
   case Kind::Time: return "date-time";
   default: return soapschema::KindWord(p.kind);
   }
}

/* The same word from a class's param spec (borrowed objects are told apart by the schema alone). */
std::string
SetterWord(GParamSpec *spec, const Class &c)
{
   // Translates the words of SpecKind into those of the overload above. "any-array" is folded into
   // "array", as that overload does; words such as "string", "boolean" or "short" pass through
   // unchanged.
   std::string kind = SpecKind(spec);
   if (kind == "array" || kind == "any-array") return "array";
   if (kind == "proxy-array") return "reference list";
   if (kind == "proxy") return "proxy reference";
   if (kind == "int") return "integer";
   if (kind == "long") return "64-bit integer";
   if (kind == "time") return "date-time";
   if (kind == "object") {
      for (const Property &p : c.properties) {
         // Ownership is not visible in a param spec, so it is taken from the schema property of
         // the same name. Without a matching name the word stays "object", which the other
         // overload does not use for objects, and the texts then differ.
         if (p.name == spec->name) return p.kind == Kind::Link ? "borrowed object" : "owned object";
      }
   }
   return kind;
}

/* Runs of equal words as the tables write them: "integer* x4, string*, ...". */
std::string
Runs(const std::vector<std::string> &words)
{
   std::string out;
   // The step is at the end of the body: i jumps to the first word that differs. As j starts at i
   // and words[i] equals itself, the loop moves on by at least one word.
   for (size_t i = 0; i < words.size();) {
      size_t j = i;
      while (j < words.size() && words[j] == words[i]) j++;
      // A run of one is written without a count. An optional word carries its asterisk, so it
      // differs from the required one and ends the run: three required strings and an optional one
      // give "string x3, string*".
      out += (out.empty() ? "" : ", ") + words[i] + (j - i > 1 ? " x" + std::to_string(j - i) : "");
      i = j;
   }
   return out;
}

/* A class's properties in id order, an asterisk on the optional ones. */
Both
Sequence(const char *name)
{
   // The name has to be a class of the schema file. Its record must also list the properties in id
   // order, since the param spec side is sorted by id and the two texts are compared position by
   // position.
   const Class *c = SoapTestSchema().FindClass(name);
   std::vector<std::string> s, g;
   for (const Property &p : c->properties) {
      s.push_back(SetterWord(p) + (p.optional ? "*" : ""));
   }
   for (GParamSpec *spec : OwnSpecs(SoapTestType(name))) {
      g.push_back(SetterWord(spec, *c) + ((spec->flags & SOAP_PARAM_OPTIONAL) != 0 ? "*" : ""));
   }
   return {Runs(s), Runs(g)};
}

/* What a class's finalizer releases, in field order (scalars and borrowed objects are left alone). */
Both
Releases(const char *name)
{
   // The list is derived from the kinds of the fields; no finalizer is run or inspected here,
   // hence the empty GObject half.
   std::vector<std::string> s;
   for (const Property &p : SoapTestSchema().FindClass(name)->properties) {
      std::string w = SetterWord(p);
      if (w == "string" || w == "date-time" || w == "array" || w == "owned object" || w == "proxy reference" ||
          w == "reference list") {
         // The word is stored without an asterisk and skipped fields leave no gap, so runs may
         // join. In QuarnOmbrelHostConnectSpec the integer between the first string and the next
         // three is dropped, which gives "string x4".
         s.push_back(w);
      }
   }
   return {Runs(s), ""};
}

/* A group's properties by the setter tables' kinds; withOptional adds "/optional". */
Both
SetterKinds(const char *row, bool withOptional = false)
{
   // Differs from Kinds in its words: owned and borrowed objects are counted apart and arrays of
   // any values fall under "array". For "setters1" the nine numbers add up to the 193 properties
   // of its Totals row.
   std::map<std::string, std::pair<int, int>> s, g;
   for (const Class *c : ClassesOf(row)) {
      for (const Property &p : c->properties) {
         auto &e = s[SetterWord(p)];
         e.first++;
         e.second += p.optional;
      }
      for (GParamSpec *spec : OwnSpecs(SoapTestType(c->name))) {
         auto &e = g[SetterWord(spec, *c)];
         e.first++;
         e.second += (spec->flags & SOAP_PARAM_OPTIONAL) != 0;
      }
   }
   auto text = [withOptional](const std::map<std::string, std::pair<int, int>> &m) {
      std::string out;
      for (const auto &[k, v] : m) {
         out += (out.empty() ? "" : " ") + k + ":" + std::to_string(v.first) +
                (withOptional ? "/" + std::to_string(v.second) : "");
      }
      return out;
   };
   return {text(s), text(g)};
}

/* The element kinds of a group's arrays: "data class", "string", "int" ... */
Both
ArrayElements(const char *row)
{
   // Only arrays are counted, so the numbers must add up to the array count of the group: for
   // "init2" 48+1+7 = 56, as in its row by kind.
   std::map<std::string, int> s, g;
   for (const Class *c : ClassesOf(row)) {
      for (const Property &p : c->properties) {
         if (p.array) s[p.kind == Kind::Object ? "data class" : soapschema::KindWord(p.kind)]++;
      }
      for (GParamSpec *spec : OwnSpecs(SoapTestType(c->name))) {
         GType e = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
         // Type 0 means that the param spec carries no element type, so the property is not an
         // array.
         if (e != 0) {
            g[e == G_TYPE_STRING ? "string" : e == G_TYPE_INT ? "int" : G_TYPE_IS_OBJECT(e) ? "data class" : g_type_name(e)]++;
         }
      }
   }
   return {Text(s), Text(g)};
}

/*
 * A group's namespace tags: the property counts per tag, largest first,
 * then the classes by the number of tags their properties use.
 */
Both
Namespaces(const char *row)
{
   // The first pair of maps counts properties per tag, the second counts classes by how many
   // different tags they use. A class without properties of its own would be counted under 0 tags.
   std::map<std::string, int> s, g;
   std::map<int, int> sc, gc;
   for (const Class *c : ClassesOf(row)) {
      std::set<std::string> st, gt;
      for (const Property &p : c->properties) {
         // A property without a version of its own takes that of its class, which is how most
         // records can leave it out; the param specs carry a namespace for each property
         // separately.
         std::string v = p.version.empty() ? c->version : p.version;
         s[v]++;
         st.insert(v);
      }
      for (GParamSpec *spec : OwnSpecs(SoapTestType(c->name))) {
         const char *ns = static_cast<const char *>(g_param_spec_get_qdata(spec, soap_prop_ns_quark()));
         std::string v = ns != NULL ? ns : "(none)";
         g[v]++;
         gt.insert(v);
      }
      sc[(int)st.size()]++;
      gc[(int)gt.size()]++;
   }
   auto text = [](const std::map<std::string, int> &m, const std::map<int, int> &c) {
      // The tags are not written out, because the schema names a version and the param spec a
      // namespace string. Only the sizes of the groups are compared. For "init2"
      // 139+113+25+4+3+2+1 = 287 properties, and 60+17+1 = 78 classes.
      std::vector<int> counts;
      for (const auto &[k, v] : m) counts.push_back(v);
      // Sorting through the reverse iterators puts the largest count first.
      std::sort(counts.rbegin(), counts.rend());
      std::string out;
      for (int n : counts) out += (out.empty() ? "" : " ") + std::to_string(n);
      return out + "; classes by tags " + Text(c);
   };
   return {text(s, sc), text(g, gc)};
}

/* A group's enumeration properties and the enumerations they use. */
Both
Enumerations(const char *row)
{
   int sp = 0, gp = 0;
   std::set<std::string> se;
   // The sets drop repeated uses, so "10 properties of 9 enumerations" means that one enumeration
   // is used twice. Arrays of enumerations are left out on both sides: by the array flag above,
   // and below because the value type of such a property is the array.
   std::set<GType> ge;
   for (const Class *c : ClassesOf(row)) {
      for (const Property &p : c->properties) {
         if (p.kind == Kind::Enum && !p.array) {
            sp++;
            se.insert(p.type);
         }
      }
      for (GParamSpec *spec : OwnSpecs(SoapTestType(c->name))) {
         if (G_TYPE_IS_ENUM(G_PARAM_SPEC_VALUE_TYPE(spec))) {
            gp++;
            ge.insert(G_PARAM_SPEC_VALUE_TYPE(spec));
         }
      }
   }
   return {std::to_string(sp) + " properties of " + std::to_string(se.size()) + " enumerations",
           std::to_string(gp) + " properties of " + std::to_string(ge.size()) + " enumerations"};
}

/* The classes that name both rows. */
Both
InBoth(const char *a, const char *b)
{
   int n = 0;
   // The second row is looked up in the class records alone, so classes that kCountedElsewhere
   // adds to b would not be found.
   for (const Class *c : ClassesOf(a)) n += HasRow(c->rows, b);
   return {std::to_string(n), ""};
}

/* A finalizer's reference fields, reference lists and owned objects: "references/lists/objects" per class. */
Both
ReferenceShapes(const char *row)
{
   std::vector<std::string> shapes;
   for (const Class *c : ClassesOf(row)) {
      int refs = 0, lists = 0, objects = 0;
      for (const Property &p : c->properties) {
         std::string w = SetterWord(p);
         // Each comparison adds 0 or 1. A class with one reference, two lists and one owned object
         // becomes "1/2/1"; its other fields are ignored.
         refs += w == "proxy reference";
         lists += w == "reference list";
         objects += w == "owned object";
      }
      shapes.push_back(std::to_string(refs) + "/" + std::to_string(lists) + "/" + std::to_string(objects));
   }
   // Sorted as text, so the figure does not depend on the order of the classes in the schema file.
   std::sort(shapes.begin(), shapes.end());
   std::string out;
   for (const std::string &x : shapes) out += (out.empty() ? "" : " ") + x;
   return {out, ""};
}

/* The classes of a row with exactly the given sequence. */
Both
WithSequence(const char *row, const char *sequence)
{
   int s = 0, g = 0;
   for (const Class *c : ClassesOf(row)) {
      Both b = Sequence(c->name.c_str());
      // The entire text has to match, asterisks and run counts included. In "setters1" the
      // sequence "owned object" matches 8 classes and "owned object*" another 3, together the 11
      // classes that its histogram lists with a single property.
      s += b.schema == sequence;
      g += b.gobject == sequence;
   }
   return {std::to_string(s), std::to_string(g)};
}

// One line of the census: what it is called in a failure message, how it is computed, and the text
// that each non-empty half must equal.
struct Row {
   const char *what;
   std::function<Both()> compute;
   const char *figure;
};

TEST(SoapBindingCensus, EveryRowHoldsInTheSchemaAndInGObject)
{
   // The lambdas below capture the schema and the ordinals by reference, which works because they
   // are called within this test, while both are alive.
   const Schema &schema = SoapTestSchema();
   std::map<std::string, std::string> ord = BaseOrdinals();
   const Row rows[] = {
      /* type registration */
      {"types the base module enters",
       [&] {
          // The 43 are the 41 classes and 2 enumerations of the base module.
          int n = 0;
          for (const Class &c : schema.classes) n += c.module == "base";
          for (const soapschema::Enum &e : schema.enums) n += e.module == "base";
          // Created without destroy functions, so dropping the table frees neither the keys nor
          // the types. Its size counts distinct names, and a name entered twice would count once.
          GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
          soap_base_types_register(table);
          int g = (int)g_hash_table_size(table);
          g_hash_table_unref(table);
          return Both{std::to_string(n), std::to_string(g)};
       },
       "43"},
      {"service enumerations",
       [&] {
          int n = 0;
          for (const soapschema::Enum &e : schema.enums) n += HasRow(e.rows, "service-enum") && e.module == "service";
          GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
          // Fills the table with wire names as keys and types as values. The loop further down
          // counts only enumerations whose wire name belongs to the group, so other registered
          // types do not disturb the figure.
          soap_schema_register_types(table);
          int g = 0;
          GHashTableIter it;
          gpointer key, value;
          g_hash_table_iter_init(&it, table);
          /* The registered enumerations of that group (the entry types' are counted apart). */
          std::set<std::string> group;
          for (const soapschema::Enum &e : schema.enums) {
             if (HasRow(e.rows, "service-enum")) group.insert(e.wire);
          }
          while (g_hash_table_iter_next(&it, &key, &value)) {
             // The value is a GType stored in a pointer. It must be an enum in its own right: a
             // name of the group that is registered as another sort of type is not counted.
             g += G_TYPE_IS_ENUM((GType)GPOINTER_TO_SIZE(value)) &&
                  group.count(static_cast<const char *>(key)) != 0;
          }
          g_hash_table_unref(table);
          return Both{std::to_string(n), std::to_string(g)};
       },
       "27"},
      /* the base module's classes */
      {"base classes, properties", [] { return Totals("base"); },
       "41 classes, 59 properties, 32 required, 27 optional"},
      {"base classes by own properties", [] { return Histogram("base"); }, "0:13 1:7 2:13 3:6 4:2"},
      {"base properties by kind",
       [] {
          Both b = Kinds("base", true);
          return b;
       },
       "any:3/1 any-array:1/0 array:15/13 boolean:4/3 enum:2/0 object:6/2 proxy:7/0 proxy-array:1/1 "
       "string:20/7"},
      {"base array elements",
       [&] {
          std::map<std::string, int> s;
          for (const Class *c : ClassesOf("base")) {
             for (const Property &p : c->properties) {
                // Elements are written by ordinal, so one that is not a string or an any value
                // must be a base class. The numbers add up to 17, which is the 15 plain arrays,
                // the any-array and the proxy-array of the row by kind.
                if (p.array) s[p.kind == Kind::String ? "strings" : p.kind == Kind::Any ? "any" : ord.at(p.type)]++;
             }
          }
          return Both{Text(s), ""};
       },
       "C04:2 C06:1 C07:1 C08:1 C09:2 C10:1 C16:1 C29:1 C30:2 C37:1 C38:1 C39:1 any:1 strings:1"},
      {"base declared classes",
       [&] {
          std::map<std::string, int> s;
          for (const Class *c : ClassesOf("base")) {
             for (const Property &p : c->properties) {
                // Arrays are left to the row above. The numbers, 1+1+5+6 = 13, are the 6 objects
                // and 7 proxies of the row by kind.
                if (!p.array && (p.kind == Kind::Object || p.kind == Kind::Reference)) s[p.type]++;
             }
          }
          return Both{Text(s), ""};
       },
       "QuarnZelmoCorePropertyCollectorFilter:1 QuarnZelmoCorePropertyFilterSpec:1 SoapFault:5 SoapProxy:6"},
      {"base shared property names",
       [&] {
          std::map<std::string, std::vector<std::string>> byName;
          for (const Class *c : ClassesOf("base")) {
             for (size_t i = 0; i < c->properties.size(); i++) {
                // A member is written as its class's ordinal and its position, counted from 1, so
                // "C03.2" is the second property of the third class.
                byName[c->properties[i].name].push_back(ord.at(c->name) + "." + std::to_string(i + 1));
             }
          }
          std::set<std::string> groups;
          for (auto &[name, members] : byName) {
             // A name used by a single class is not shared and is dropped. The set sorts the
             // groups by their members' text, so the order of the property names, which the figure
             // does not show, has no effect.
             if (members.size() > 1) {
                std::string g;
                for (const std::string &m : members) g += (g.empty() ? "" : ",") + m;
                groups.insert("{" + g + "}");
             }
          }
          std::string all;
          for (const std::string &g : groups) all += g;
          return Both{all, ""};
       },
       "{C03.1,C05.1}{C03.2,C04.2,C07.3}{C04.1,C07.1,C09.1,C15.1}{C06.1,C10.1}{C08.1,C11.1}{C11.2,C30.1}"
       "{C11.3,C16.2}{C11.4,C16.3}{C16.1,C29.1,C31.1,C36.1,C37.2}{C29.2,C30.2,C33.2,C34.1}{C35.1,C36.2}"
       "{C35.2,C39.2}{C36.3,C37.4,C39.3}{C39.1,C40.1}"},
      /* the accessors */
      {"accessor classes, properties", [] { return Totals("accessors", false); },
       "254 classes, 863 properties"},
      {"accessor classes by own properties", [] { return Histogram("accessors"); },
       "1:65 2:74 3:32 4:21 5:15 6:15 7:12 8:4 9:4 10:3 11:3 12:1 14:3 16:1 20:1"},
      {"accessor properties by kind", [] { return Kinds("accessors", false, true); },
       "any:4 any-array:1 array|time:141 boolean:73 enum:17 int:94 long:28 object:171 proxy:58 "
       "proxy-array:22 short:2 string:252"},
      {"accessor arrays beyond 123 and date-times beyond 6",
       [] {
          std::map<std::string, int> s;
          for (const Class *c : ClassesOf("accessors")) {
             for (const Property &p : c->properties) s[SchemaKind(p)]++;
          }
          // Guards the subtraction below: without it a shortage of one kind could be hidden by a
          // surplus of the other. The result of 12 fits the merged row, where 141 less 123 and 6
          // leaves 12.
          bool within = s["array"] >= 123 && s["time"] >= 6;
          return Both{within ? std::to_string(s["array"] - 123 + s["time"] - 6) : "out of bounds", ""};
       },
       "12"},
      {"proxy properties by holder", [] { return Holders("accessors", "proxy"); }, "data:47 fault:2 managed:9"},
      {"proxy-array properties by holder", [] { return Holders("accessors", "proxy-array"); },
       "data:14 managed:8"},
      {"setters, properties", [] { return Totals("setters"); },
       "138 classes, 395 properties, 240 required, 155 optional"},
      {"setter properties by kind", [] { return Kinds("setters", true); },
       "any:4/2 any-array:1/0 array:73/49 boolean:46/18 enum:11/4 int:51/19 long:25/1 object:7/2 proxy:14/5 "
       "proxy-array:6/4 short:2/0 string:151/49 time:4/2"},
      /* the catalogue ranges of the virtual machine and host modules */
      {"first virtual machine range", [] { return Range("vm1", true, false, false); },
       "134 classes, data:130 managed:4, 43 under the data root, 17 enumerations"},
      {"second virtual machine range", [] { return Range("vm2", true, false, false); },
       "126 classes, data:125 managed:1, 43 under the data root, 25 enumerations"},
      {"first host range", [] { return Range("host1", false, true, true); },
       "110 classes, data:98 managed:12, 27 without properties, 354 properties, 178 optional, 13 enumerations"},
      {"first host range by kind", [] { return RangeKinds("host1"); },
       "array of byte:1 array of int:3 array of object:34 array of reference:2 array of string:7 boolean:75 "
       "byte:1 enum:2 int:24 long:24 object:72 reference:26 short:4 string:77 time:2"},
      {"second host range", [] { return Range("host2", false, true, true); },
       "157 classes, data:144 managed:13, 8 without properties, 634 properties, 330 optional, 31 enumerations"},
      {"second host range by kind", [] { return RangeKinds("host2"); },
       "array of byte:6 array of int:1 array of object:69 array of string:19 boolean:111 byte:9 enum:4 int:63 "
       "link:11 long:15 object:99 reference:3 short:5 string:216 time:3"},
      {"third host range", [] { return Range("host3", false, true, false); },
       "61 classes, data:55 managed:6, 6 without properties, 8 enumerations"},
      /* the service entry types, from the proxy service to the virtualization manager */
      {"service entry range", [] { return Range("entry", false, true, false); },
       "110 classes, data:85 managed:25, 12 without properties, 25 enumerations"},
      {"service entry range's stubs", [] { return RangeStubs("entry"); }, "147 stubs, 147 of its own classes"},
      /* the service types from the HTTP transfer lease to the privileges */
      {"service types from lease to privilege", [] { return Range("svc107", false, true, false); },
       "70 classes, data:57 managed:13, 9 without properties, 11 enumerations"},
      {"service types from lease to privilege, stubs", [] { return RangeStubs("svc107"); },
       "49 stubs, 49 of its own classes"},
      /* the extension module */
      {"extension types", [] { return Range("ext", false, false, true); },
       "13 classes, data:11 managed:2, 42 properties, 17 optional, 0 enumerations"},
      {"extension types by kind", [] { return RangeKinds("ext"); },
       "array of object:13 array of string:1 object:4 string:23 time:1"},
      {"extension types, stubs", [] { return RangeStubs("ext"); }, "8 stubs, 8 of its own classes"},
      /* the file manager, folder, performance interval and history collector */
      {"file and folder types", [] { return Range("files", false, false, true); },
       "4 classes, data:1 managed:3, 9 properties, 3 optional, 1 enumerations"},
      {"file and folder types, stubs", [] { return RangeStubs("files"); }, "23 stubs, 23 of its own classes"},
      /* the host-profile module, every property of which carries "ombrel25/4.0" */
      {"host profile types", [] { return Range("profiles", false, true, false); },
       "77 classes, data:70 managed:7, 21 without properties, 4 enumerations"},
      {"host profile properties tagged otherwise than 4.0",
       [&] {
          int other = 0;
          for (const Class *c : ClassesOf("profiles")) {
             for (const Property &p : c->properties) {
                // Uses the same rule as Namespaces: a property's own version counts, and an empty
                // one stands for the class's version.
                other += (p.version.empty() ? c->version : p.version) != "v25_4_0";
             }
          }
          return Both{std::to_string(other), ""};
       },
       "0"},
      {"host profile types, stubs", [] { return RangeStubs("profiles"); }, "20 stubs, 20 of its own classes"},
      /* the event module, first range, with the event manager and its collector */
      {"first event range", [] { return Range("events1", false, false, false); },
       "182 classes, data:180 managed:2, 5 enumerations"},
      {"first event range, stubs", [] { return RangeStubs("events1"); }, "8 stubs, 8 of its own classes"},
      /* the event module, second range (five of its classes stand with the hierarchy's) */
      {"second event range", [] { return Range("events2", false, true, true); },
       "151 classes, data:151, 69 without properties, 122 properties, 19 optional, 2 enumerations"},
      {"second event range by kind", [] { return RangeKinds("events2"); },
       "array of long:6 array of object:6 array of string:1 boolean:1 enum:2 long:2 object:51 reference:2 string:51"},
      {"second event range's events and arguments",
       [] {
          int events = 0, arguments = 0;
          for (const Class *c : ClassesOf("events2")) {
             // The length is tested first because compare throws when its start lies beyond the
             // end, which the subtraction would produce for a shorter name. The test for more than
             // 8 also means that a name consisting of "Argument" alone counts as an event.
             bool argument = c->wire.size() > 8 && c->wire.compare(c->wire.size() - 8, 8, "Argument") == 0;
             arguments += argument;
             events += !argument;
          }
          return Both{std::to_string(events) + " events, " + std::to_string(arguments) + " arguments", ""};
       },
       "148 events, 3 arguments"},
      {"second event range, stubs", [] { return RangeStubs("events2"); }, "0 stubs, 0 of its own classes"},
      /* the fault module, first range (twelve of its classes stand with the hierarchy's) */
      {"first fault range", [] { return Range("faults1", false, true, true); },
       "102 classes, data:2 fault:100, 53 without properties, 98 properties, 24 optional, 6 enumerations"},
      {"first fault range by kind", [] { return RangeKinds("faults1"); },
       "array of object:6 array of reference:3 array of string:3 boolean:16 int:3 long:2 object:5 reference:17 "
       "string:43"},
      {"first fault range, stubs", [] { return RangeStubs("faults1"); }, "0 stubs, 0 of its own classes"},
      /*
       * the fault module, second and third ranges (their base classes stand with the
       * hierarchy's)
       */
      {"second fault range", [] { return Range("faults2", false, true, false); },
       "228 classes, data:2 fault:226, 95 without properties, 4 enumerations"},
      {"second fault range, stubs", [] { return RangeStubs("faults2"); }, "0 stubs, 0 of its own classes"},
      {"third fault range", [] { return Range("faults3", false, true, true); },
       "113 classes, fault:113, 74 without properties, 72 properties, 26 optional, 2 enumerations"},
      {"third fault range by kind", [] { return RangeKinds("faults3"); },
       "array of object:3 array of reference:1 boolean:6 int:4 long:1 object:4 reference:11 string:42"},
      {"third fault range, stubs", [] { return RangeStubs("faults3"); }, "0 stubs, 0 of its own classes"},
      {"first virtual machine range's stubs", [] { return RangeStubs("vm1"); }, "12 stubs, 12 of its own classes"},
      {"second virtual machine range's stubs", [] { return RangeStubs("vm2"); }, "4 stubs, 4 of its own classes"},
      {"first host range's stubs", [] { return RangeStubs("host1"); }, "58 stubs, 58 of its own classes"},
      {"second host range's stubs", [] { return RangeStubs("host2"); }, "89 stubs, 89 of its own classes"},
      /* the first five belong to the storage system of the second range */
      {"third host range's stubs", [] { return RangeStubs("host3"); }, "43 stubs, 38 of its own classes"},
      /* the class side's first group: its setters and finalizers */
      {"class side setters, properties", [] { return Totals("setters1"); },
       "46 classes, 193 properties, 93 required, 100 optional"},
      {"class side setters by kind", [] { return SetterKinds("setters1"); },
       "64-bit integer:2 array:16 boolean:20 borrowed object:3 date-time:1 integer:23 owned object:53 "
       "proxy reference:3 string:72"},
      {"class side setters by own properties", [] { return Histogram("setters1"); },
       "1:11 2:11 3:3 4:4 5:3 6:4 7:3 8:3 10:1 11:2 19:1"},
      {"the largest setter", [] { return Sequence("QuarnOmbrelHostPhysicalNicCdpInfo"); },
       "integer* x4, string* x3, owned object*, string* x3, integer* x2, boolean*, integer*, string* x4"},
      {"the setter with a proxy reference among scalars", [] { return Sequence("QuarnOmbrelHostConnectSpec"); },
       "string*, integer*, string* x3, proxy reference*, boolean, string* x3"},
      {"the setter with two proxy references", [] { return Sequence("QuarnOmbrelHostInternalConfigManager"); },
       "proxy reference* x2"},
      {"the setter with two borrowed objects", [] { return Sequence("QuarnOmbrelHostMultipathInfoPath"); },
       "string x3, string*, boolean*, borrowed object x2, owned object*"},
      {"the setter with the date-time", [] { return Sequence("QuarnOmbrelClusterActionHistory"); },
       "owned object, date-time"},
      {"a setter with a 64-bit integer", [] { return Sequence("QuarnOmbrelHostDiskPartitionInfoSpecification"); },
       "owned object*, 64-bit integer*, array*"},
      {"single-property setters of a required object", [] { return WithSequence("setters1", "owned object"); },
       "8"},
      {"single-property setters of an optional object", [] { return WithSequence("setters1", "owned object*"); },
       "3"},
      {"a mixed setter", [] { return WithSequence("setters1", "owned object, array*, boolean x4"); }, "1"},
      {"the finalizer of the 10-property setter's class", [] { return Releases("QuarnOmbrelHostConnectSpec"); },
       "string x4, proxy reference, string x3"},
      {"the finalizer of the two-reference setter's class",
       [] { return Releases("QuarnOmbrelHostInternalConfigManager"); }, "proxy reference x2"},
      {"a data type's finalizer", [] { return Releases("QuarnOmbrelHostDiskManagerLeaseInfo"); },
       "proxy reference, array, owned object"},
      {"a proxy type's finalizer", [] { return Releases("QuarnOmbrelAuxRecord148"); },
       "owned object x2, array, string, array, proxy reference, owned object"},
      {"the finalizers' families",
       [] {
          std::map<std::string, int> s, g;
          for (const Class *c : ClassesOf("finalize1")) {
             // Counts the classes of the group by family, from the schema record here and from the
             // registered ancestry on the next line.
             s[FamilyWord(c->family)]++;
             g[GTypeFamily(SoapTestType(c->name))]++;
          }
          return Both{Text(s), Text(g)};
       },
       "data:3 managed:1"},
      /* the class side's second group: its class initialisers, setters and finalizers */
      {"second group's initialisers, properties", [] { return Totals("init2"); },
       "78 classes, 287 properties, 162 required, 125 optional"},
      {"second group's initialised properties by kind", [] { return Kinds("init2", true); },
       "any:1/1 array:56/31 boolean:37/13 enum:10/4 int:39/19 long:3/0 object:67/32 proxy:4/0 string:68/23 "
       "time:2/2"},
      {"second group's array elements", [] { return ArrayElements("init2"); }, "data class:48 int:1 string:7"},
      {"second group's initialisers by own properties", [] { return Histogram("init2"); },
       "1:18 2:25 3:9 4:7 5:3 6:3 7:4 8:5 10:1 14:1 17:1 22:1"},
      {"second group's namespaces", [] { return Namespaces("init2"); },
       "139 113 25 4 3 2 1; classes by tags 1:60 2:17 4:1"},
      {"second group's enumerations", [] { return Enumerations("init2"); },
       "10 properties of 9 enumerations"},
      {"second group's initialisers whose setters it holds", [] { return InBoth("init2", "setters2"); }, "48"},
      {"second group's setters, properties", [] { return Totals("setters2", false); },
       "63 classes, 246 properties"},
      {"second group's setters by kind, with the optional ones", [] { return SetterKinds("setters2", true); },
       "64-bit integer:2/0 any:1/1 array:40/37 boolean:17/4 borrowed object:1/0 date-time:1/0 enum:6/1 "
       "integer:36/15 owned object:86/45 proxy reference:6/0 reference list:5/5 string:45/18"},
      {"second group's finalizers: references, reference lists, owned objects",
       [] { return ReferenceShapes("finalize2"); }, "1/0/0 1/2/1 4/2/0"},
      /* the class side's stubs, by their groups' tables */
      {"class side, first group's stubs", [] { return StubShapes("stubs1", true); },
       "() -> server object without fields under SoapProxy:1; (string) -> server object with fields:1; "
       "(data) -> none:4; (enum, optional any, optional fault) -> none:1"},
      {"class side, second group's stubs", [] { return StubShapes("stubs2"); },
       "(string, data) -> none:5; (data) -> none:4; (optional data) -> none:1; (server object) -> none:1; "
       "() -> data:2; () -> server object:2; () -> array of data:2; (int) -> array of data:1; "
       "(optional data) -> array of data:1; (string) -> array of data:1"},
      /* the base classes of the schema hierarchy */
      {"hierarchy classes by family",
       [] {
          // The 37 faults are as many as the 12, 15 and 10 fault classes that kCountedElsewhere
          // adds to the three fault ranges.
          std::map<std::string, int> s, g;
          for (const Class *c : ClassesOf("hierarchy")) {
             s[FamilyWord(c->family)]++;
             g[GTypeFamily(SoapTestType(c->name))]++;
          }
          return Both{Text(s), Text(g)};
       },
       "data:40 fault:37 managed:3"},
      {"hierarchy classes whose parent comes later",
       [&] {
          // Depends on ClassesOf giving this group in file order. A class is late if its parent
          // belongs to the hierarchy too but has not been seen yet; parents outside the group do
          // not matter. The class is entered only after its own check.
          std::set<std::string> seen;
          int late = 0;
          for (const Class *c : ClassesOf("hierarchy")) {
             const Class *parent = schema.FindClass(c->parent);
             if (parent != nullptr && HasRow(parent->rows, "hierarchy") && seen.count(c->parent) == 0) {
                late++;
             }
             seen.insert(c->name);
          }
          return Both{std::to_string(late), ""};
       },
       "0"},
   };
   for (const Row &row : rows) {
      // Each row is computed when its turn comes. The expectations do not stop the loop, so one
      // run reports all rows that are off, each with its name and the side that differs.
      Both b = row.compute();
      EXPECT_EQ(b.schema, row.figure) << row.what << " (schema file)";
      // An empty text stands for a statistic that GObject cannot give, and is not compared.
      if (!b.gobject.empty()) {
         EXPECT_EQ(b.gobject, row.figure) << row.what << " (GObject)";
      }
   }
}

TEST(SoapBindingCensus, TheBaseModuleTable)
{
   /* Ordinal, then the parent and the properties in id order as the base module's table gives them. */
   const char *table[][2] = {
      {"C01", "GObject |"},
      {"C02", "GInitiallyUnowned |"},
      {"C03", "C01 | string opt; array req of any;"},
      {"C04", "C01 | string req; any req;"},
      {"C05", "C01 | string opt; array opt of C04;"},
      {"C06", "C05 | string req; any req;"},
      {"C07", "C05 | string req; enum req E01; any opt;"},
      {"C08", "C05 | string req; boolean opt; array opt of strings;"},
      {"C09", "C05 | string opt;"},
      {"C10", "C05 | string req; array opt of C06; string opt;"},
      {"C11", "C09 | string req; string req; boolean opt; array opt of C09;"},
      {"C12", "GObject | object opt C12; array opt of C10;"},
      {"C13", "C12 |"},
      {"C14", "C12 |"},
      {"C15", "C12 | string req;"},
      {"C16", "C05 | object req C02; boolean opt; array opt of C09;"},
      {"C17", "C13 |"},
      {"C18", "C17 |"},
      {"C19", "C17 |"},
      {"C20", "C13 | string opt;"},
      {"C21", "C13 |"},
      {"C22", "C21 | string opt;"},
      {"C23", "C13 |"},
      {"C24", "C13 |"},
      {"C25", "C13 |"},
      {"C26", "C13 |"},
      {"C27", "C13 |"},
      {"C28", "C13 | string req;"},
      {"C29", "C05 | object req C02; object req C12;"},
      {"C30", "C05 | string req; object req C12;"},
      {"C31", "C13 | object req C02;"},
      {"C32", "C21 | object req C02; string req;"},
      {"C33", "C13 | string req; object opt C12;"},
      {"C34", "C05 | object req C12; string opt;"},
      {"C35", "C05 | array req of C08; array req of C16;"},
      {"C36", "C05 | object req C02; array opt of C04; array opt of C30;"},
      {"C37", "C05 | enum req E02; object req C02; array opt of C07; array opt of C30;"},
      {"C38", "C02 | object req C35; boolean req;"},
      {"C39", "C05 | object req C38; array opt of C37; array opt of C29;"},
      {"C40", "C02 | array opt of C38;"},
      {"C41", "C05 | string req; array opt of C39;"},
   };
   // The ordinals and the vector below are both built in file order from the same module test, so
   // element i of the vector is the class with ordinal i + 1.
   std::map<std::string, std::string> ord = BaseOrdinals();
   std::vector<const Class *> base;
   for (const Class &c : SoapTestSchema().classes) {
      if (c.module == "base") {
         base.push_back(&c);
      }
   }
   // Stops the test on a different count, since the loop below indexes the 41 lines of the table
   // by the position of the class.
   ASSERT_EQ(base.size(), 41u);
   for (size_t i = 0; i < base.size(); i++) {
      // Makes sure that the class and the table line belong together before their contents are
      // compared.
      ASSERT_EQ(ord.at(base[i]->name), table[i][0]);
      // Both texts have to equal the same table line, so parent, order, kind, optional flag and
      // type are checked in the file and in the registered class at once.
      Both b = BaseRow(*base[i], ord);
      EXPECT_EQ(b.schema, table[i][1]) << table[i][0] << " (schema file)";
      EXPECT_EQ(b.gobject, table[i][1]) << table[i][0] << " (GObject)";
   }
   /* The roots by name, and the kind E02's value 2 names. */
   EXPECT_EQ(base[0]->name, "SoapObject");
   // The index is one less than the ordinal: base[1] is C02, base[4] is C05, base[11] is C12 and
   // base[12] is C13. The table knows these classes by ordinal only, so the names are checked
   // here.
   EXPECT_EQ(base[1]->name, "SoapProxy");
   EXPECT_EQ(base[4]->name, "SoapDataObject");
   EXPECT_EQ(base[11]->name, "SoapFault");
   EXPECT_EQ(base[12]->name, "SoapSchemaFault");
   // g_enum_get_value needs the enum's class, and the value it returns belongs to that class, so
   // the nick is compared before the reference is given back.
   GEnumClass *kinds = static_cast<GEnumClass *>(g_type_class_ref(quarn_zelmo_core_object_update_kind_get_type()));
   EXPECT_STREQ(g_enum_get_value(kinds, 2)->value_nick, "leave");
   g_type_class_unref(kinds);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
