/*
 * soapBindingProperties_test.cpp --
 *
 *    Class set-up and property storage of the generated classes, over the
 *    fixture classes (one per property kind, generated from
 *    binding/testdata by the same generator) and the base module's
 *    classes: the param specs with their flags, texts, ranges and data;
 *    what a new object reads; stores, reads and set marks; replaced
 *    values released; the unknown-id warning; and every class of the
 *    schema filled, read and freed without a leak or a warning.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapclient/soapClientInt.h"
#include "soapfixture/soapFixtureInt.h"

// Walks a table of property kinds and checks each fixture class at two stages: first the param
// specs its class set-up installs, then what its objects do when values are stored and read. The
// table gives the type function and the expected value type, blurb and element type, so the
// per-kind tests are loops over it and further tests take up ranges, set marks, reference counts
// and proxies. Optional properties are told apart by a user flag on the spec and by a mark kept as
// object data under an underscore plus the property name. Checks that need a process of their own
// run as exit tests, where a child passes by exiting with code 0.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// Expected on each fixture spec as the interned copy of this text, so it must match the namespace
// the fixture classes were set up with.
const char kFixtureNs[] = "urn:pelqar-fixture";

// One row per fixture class. A valueType of 0 is worked out in the test, through Declared() for
// all kinds but Time, which has its own type function. An element of 0 expects no element type on
// the spec, except for AnyArray, which the test sets to G_TYPE_VALUE.
struct KindCase {
   const char *kind;
   GType (*getType)(void);
   GType valueType;    /* 0: the enumeration's or the declared class's */
   const char *blurb;  /* of the array's specs, or "" */
   GType element;      /* 0: none; 1: the declared class or enumeration */
};

// Finds the type a kind refers to from its name, by substring so that the array kind gets the same
// answer: "Enum" and "EnumArray" both give the colour enumeration. Anything that matches neither
// test falls through to the string class, which is right for Object, Link and ObjectArray; the
// callers ask only for rows holding a 0 value type or a 1 element.
GType
Declared(const KindCase &k)
{
   std::string name = k.kind;
   if (name.find("Enum") != std::string::npos) {
      return soap_fixture_colour_get_type();
   }
   if (name.find("Reference") != std::string::npos) {
      return soap_fixture_proxy_get_type();
   }
   return soap_fixture_string_get_type();
}

// The larger element numbers are GLib's fundamental type ids, which are an index shifted left by
// two: 64 is 16 << 2, G_TYPE_STRING; 24 is 6 << 2, G_TYPE_INT; 40 is 10 << 2, G_TYPE_INT64; 12 is
// 3 << 2, G_TYPE_CHAR. Short arrays therefore expect the same element type as int arrays, and only
// the blurb tells them apart.
const KindCase kKinds[] = {
   {"String", soap_fixture_string_get_type, G_TYPE_STRING, "", 0},
   {"Boolean", soap_fixture_boolean_get_type, G_TYPE_BOOLEAN, "", 0},
   {"Int", soap_fixture_int_get_type, G_TYPE_INT, "", 0},
   {"Short", soap_fixture_short_get_type, G_TYPE_INT, "", 0},
   {"Long", soap_fixture_long_get_type, G_TYPE_INT64, "", 0},
   {"Byte", soap_fixture_byte_get_type, G_TYPE_CHAR, "", 0},
   {"Float", soap_fixture_float_get_type, G_TYPE_FLOAT, "", 0},
   {"Time", soap_fixture_time_get_type, 0, "", 0},
   {"Any", soap_fixture_any_get_type, G_TYPE_VALUE, "", 0},
   {"Enum", soap_fixture_enum_get_type, 0, "", 0},
   {"Object", soap_fixture_object_get_type, 0, "", 0},
   {"Link", soap_fixture_link_get_type, 0, "", 0},
   {"Reference", soap_fixture_reference_get_type, 0, "", 0},
   {"StringArray", soap_fixture_string_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'gchar *'", 64},
   {"IntArray", soap_fixture_int_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'gint32'", 24},
   {"ShortArray", soap_fixture_short_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'gint16'", 24},
   {"LongArray", soap_fixture_long_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'gint64'", 40},
   {"ByteArray", soap_fixture_byte_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'gint8'", 12},
   {"AnyArray", soap_fixture_any_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'GValue'", 0},
   {"EnumArray", soap_fixture_enum_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'SoapFixtureColour'", 1},
   {"ObjectArray", soap_fixture_object_array_get_type, SOAP_TEST_VALUE_ARRAY, "Array of 'SoapFixtureString'", 1},
   {"ReferenceArray", soap_fixture_reference_array_get_type, SOAP_TEST_VALUE_ARRAY,
    "Array of 'SoapFixtureProxy'", 1},
};

TEST(SoapBindingSetUp, EachKindMakesItsSpec)
{
   // Going through the quark table yields the one interned pointer for this text, which the spec's
   // data is later compared with by address.
   const char *ns = g_quark_to_string(g_quark_from_string(kFixtureNs));
   for (const KindCase &k : kKinds) {
      SCOPED_TRACE(k.kind);
      // The reference makes GLib run the class set-up and keeps the class, and with it the specs,
      // valid until the unref at the end of the loop body.
      GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(k.getType()));
      guint n = 0;
      // The list includes inherited properties. Only the array belongs to the caller; the specs in
      // it stay with the class.
      GParamSpec **all = g_object_class_list_properties(klass, &n);
      EXPECT_EQ(n, 4u); /* SoapDataObject's two, then req and opt */
      g_free(all);
      for (const char *name : {"req", "opt"}) {
         GParamSpec *spec = g_object_class_find_property(klass, name);
         ASSERT_NE(spec, nullptr);
         EXPECT_EQ(spec->owner_type, k.getType());
         // 3 is G_PARAM_READWRITE, and 0x100 is the first bit GLib leaves for users (1 <<
         // G_PARAM_USER_SHIFT, with a shift of 8). The optional property must carry that bit and
         // the required one must not.
         EXPECT_EQ((unsigned)spec->flags, strcmp(name, "opt") == 0 ? 0x103u : 3u);
         EXPECT_STREQ(g_param_spec_get_nick(spec), "");
         EXPECT_STREQ(g_param_spec_get_blurb(spec), k.blurb);
         GType valueType = k.valueType;
         if (valueType == 0) {
            valueType = std::string(k.kind) == "Time" ? soap_time_get_type() : Declared(k);
         }
         EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(spec), valueType);
         // Compares addresses, not text: the spec must hold the interned string itself, so an
         // equal copy would fail here.
         EXPECT_EQ(g_param_spec_get_qdata(spec, soap_prop_ns_quark()), (gpointer)ns);
         // The GType is kept directly in the data pointer. A spec without this data gives NULL,
         // which turns into 0, the value the non-array rows expect.
         GType element = (GType)GPOINTER_TO_SIZE(g_param_spec_get_qdata(spec, soap_prop_elem_type_quark()));
         GType expected = k.element == 1 ? Declared(k) : k.element;
         if (std::string(k.kind) == "AnyArray") {
            expected = G_TYPE_VALUE;
         }
         EXPECT_EQ(element, expected);
      }
      g_type_class_unref(klass);
   }

   // Short and int properties share the value type G_TYPE_INT, so the narrower width shows only in
   // the limits of the spec.
   GObjectClass *shortClass = static_cast<GObjectClass *>(g_type_class_ref(soap_fixture_short_get_type()));
   GParamSpecInt *s = G_PARAM_SPEC_INT(g_object_class_find_property(shortClass, "req"));
   EXPECT_EQ(s->minimum, -32768);
   EXPECT_EQ(s->maximum, 32767);
   GObjectClass *intClass = static_cast<GObjectClass *>(g_type_class_ref(soap_fixture_int_get_type()));
   GParamSpecInt *i = G_PARAM_SPEC_INT(g_object_class_find_property(intClass, "req"));
   EXPECT_EQ(i->minimum, G_MININT32);
   EXPECT_EQ(i->maximum, G_MAXINT32);
   GObjectClass *byteClass = static_cast<GObjectClass *>(g_type_class_ref(soap_fixture_byte_get_type()));
   GParamSpecChar *b = G_PARAM_SPEC_CHAR(g_object_class_find_property(byteClass, "req"));
   EXPECT_EQ(b->minimum, -128);
   EXPECT_EQ(b->maximum, 127);
   GObjectClass *floatClass = static_cast<GObjectClass *>(g_type_class_ref(soap_fixture_float_get_type()));
   GParamSpecFloat *f = G_PARAM_SPEC_FLOAT(g_object_class_find_property(floatClass, "req"));
   // The lower limit is the negated maximum because G_MINFLOAT is the smallest positive float, not
   // the most negative one.
   EXPECT_EQ(f->minimum, -G_MAXFLOAT);
   EXPECT_EQ(f->maximum, G_MAXFLOAT);
   EXPECT_EQ(f->default_value, 0.0f);
   GObjectClass *enumClass = static_cast<GObjectClass *>(g_type_class_ref(soap_fixture_enum_get_type()));
   GParamSpecEnum *e = G_PARAM_SPEC_ENUM(g_object_class_find_property(enumClass, "req"));
   // GLib accepts an enumeration spec only if its default is a member, so the enumeration needs an
   // entry with value 0 for this default to work.
   EXPECT_EQ(e->default_value, 0);
   EXPECT_NE(g_enum_get_value(e->enum_class, 0), nullptr);
   // The data sits on the enumeration's GType, not on a spec, and holds the name without the
   // "Soap" prefix of the C type.
   EXPECT_STREQ(static_cast<const char *>(g_type_get_qdata(soap_fixture_colour_get_type(),
                                                           soap_type_info_quark())),
                "FixtureColour");
   for (GObjectClass *k : {shortClass, intClass, byteClass, floatClass, enumClass}) {
      g_type_class_unref(k);
   }
}

TEST(SoapBindingSetUp, BaseModuleClasses)
{
   /* The traversal record class: two of the data object, one of the selection spec, four own. */
   GObjectClass *traversal =
      static_cast<GObjectClass *>(g_type_class_ref(quarn_zelmo_core_traversal_spec_get_type()));
   guint n = 0;
   g_free(g_object_class_list_properties(traversal, &n));
   EXPECT_EQ(n, 7u);
   GParamSpec *name = g_object_class_find_property(traversal, "name");
   ASSERT_NE(name, nullptr);
   // An inherited property keeps the class that installed it as its owner, so looking it up
   // through the traversal class must still report the selection spec class.
   EXPECT_EQ(name->owner_type, quarn_zelmo_core_selection_spec_get_type());
   EXPECT_EQ((unsigned)g_object_class_find_property(traversal, "dynamicType")->flags, 0x103u);
   g_type_class_unref(traversal);

   GObjectClass *fault = static_cast<GObjectClass *>(g_type_class_ref(soap_fault_get_type()));
   GParamSpec *cause = g_object_class_find_property(fault, "faultCause");
   ASSERT_NE(cause, nullptr);
   // The property's type is the very class that owns it, so set-up has to name its own type while
   // the class is still being made.
   EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(cause), soap_fault_get_type());
   g_type_class_unref(fault);

   // The lambda stands in an extra pair of parentheses because the preprocessor would otherwise
   // split the macro's arguments at the commas in its braced list. The empty pattern accepts
   // whatever the child prints.
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         // Making this class must leave the three types below registered without making their
         // classes. g_type_from_name() finds only registered types, and g_type_class_peek() gives
         // NULL while a class has not been made.
         g_type_class_unref(g_type_class_ref(quarn_zelmo_core_property_filter_update_get_type()));
         for (const char *named : {"QuarnZelmoCorePropertyCollectorFilter", "QuarnZelmoCoreObjectUpdate",
                                   "QuarnZelmoCoreMissingObject"}) {
            GType type = g_type_from_name(named);
            SOAP_CHILD_CHECK(c, type != 0);
            // A type of 0 passes here, so a missing registration is reported once, by the check
            // above, and 0 is not handed to the peek.
            SOAP_CHILD_CHECK(c, type == 0 || g_type_class_peek(type) == NULL);
         }
         c.Exit();
      }()),
      ::testing::ExitedWithCode(0), "");
}

// Checks that a property reads as the zero of its type. The property must exist, as the spec is
// used without a test for NULL.
void
ExpectZero(GObject *object, const char *name)
{
   GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
   GValue v = G_VALUE_INIT;
   g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(spec));
   g_object_get_property(object, name, &v);
   GType t = G_VALUE_TYPE(&v);
   // A G_TYPE_VALUE property returns a pointer to a GValue, so it can't equal a zeroed one. The
   // zero state here is a non-NULL pointer to a GValue that has no type yet.
   if (t == G_TYPE_VALUE) {
      const GValue *inner = static_cast<const GValue *>(g_value_get_boxed(&v));
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(G_VALUE_TYPE(inner), (GType)0);
   } else {
      GValue zero = G_VALUE_INIT;
      g_value_init(&zero, t);
      // Compares the whole GValue, type and both data slots, with a freshly initialised one. This
      // works because both start from G_VALUE_INIT; it asks strings, arrays, times and objects to
      // read as NULL, not as empty values.
      EXPECT_EQ(memcmp(&v, &zero, sizeof v), 0) << name << " of " << G_OBJECT_TYPE_NAME(object);
      g_value_unset(&zero);
   }
   g_value_unset(&v);
}

/* Whether two values of a property's type hold the same (arrays element by element). */
bool
SameValue(const GValue *a, const GValue *b)
{
   if (G_VALUE_TYPE(a) != G_VALUE_TYPE(b)) {
      return false;
   }
   GType t = G_VALUE_TYPE(a);
   if (t == G_TYPE_STRING) {
      return g_strcmp0(g_value_get_string(a), g_value_get_string(b)) == 0;
   }
   // When either array is NULL or the lengths differ, comparing the pointers gives the answer: two
   // NULLs are the same, while NULL against an array, or 2 elements against 3, are distinct
   // pointers and so differ.
   if (t == SOAP_TEST_VALUE_ARRAY) {
      GValueArray *x = static_cast<GValueArray *>(g_value_get_boxed(a));
      GValueArray *y = static_cast<GValueArray *>(g_value_get_boxed(b));
      if (x == nullptr || y == nullptr || x->n_values != y->n_values) {
         return x == y;
      }
      for (guint i = 0; i < x->n_values; i++) {
         if (!SameValue(g_value_array_get_nth(x, i), g_value_array_get_nth(y, i))) {
            return false;
         }
      }
      return true;
   }
   // Recurses into the held values, so two boxes are equal when their contents are, even at
   // different addresses. Both boxes must be non-NULL.
   if (t == G_TYPE_VALUE) {
      return SameValue(static_cast<GValue *>(g_value_get_boxed(a)),
                       static_cast<GValue *>(g_value_get_boxed(b)));
   }
   // Reading a time gives a copy, so the contents are compared and not the pointers. Neither side
   // may be NULL.
   if (t == soap_time_get_type()) {
      return memcmp(g_value_get_boxed(a), g_value_get_boxed(b), sizeof(GTimeVal)) == 0;
   }
   // Objects count as the same only by identity; two objects with equal properties differ.
   if (G_TYPE_IS_OBJECT(t)) {
      return g_value_get_object(a) == g_value_get_object(b);
   }
   // Left for the numbers, booleans and enumerations. The whole data slot is compared, also the
   // bytes a narrow type doesn't use, so both values must have been zeroed before they were set,
   // as G_VALUE_INIT does.
   return memcmp(&a->data[0], &b->data[0], sizeof a->data[0]) == 0;
}

TEST(SoapBindingStorage, NewObjectsReadZeroAndStoresRoundTrip)
{
   for (const KindCase &k : kKinds) {
      SCOPED_TRACE(k.kind);
      GObject *object = static_cast<GObject *>(g_object_new(k.getType(), NULL));
      // The last two names are the inherited ones. Reading must leave no mark either, since the
      // mark is looked up after the read.
      for (const char *name : {"req", "opt", "dynamicType", "dynamicProperty"}) {
         ExpectZero(object, name);
         EXPECT_EQ(g_object_get_data(object, (std::string("_") + name).c_str()), nullptr);
      }
      // Matches both Reference and ReferenceArray, whose stored ids don't come back as the objects
      // that were given.
      bool holdsIds = std::string(k.kind).find("Reference") != std::string::npos;
      for (const char *name : {"req", "opt"}) {
         GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
         // The second round stores over the first value, so replacement is covered for each kind
         // as well as the first store.
         for (int variant = 0; variant < 2; variant++) {
            GValue in = G_VALUE_INIT, out = G_VALUE_INIT;
            SoapTestSample(spec, variant, &in);
            g_object_set_property(object, name, &in);
            g_value_init(&out, G_PARAM_SPEC_VALUE_TYPE(spec));
            g_object_get_property(object, name, &out);
            if (holdsIds) {
               /* Proxies are made from the ids through a connection's proxy table: none here. */
               EXPECT_EQ(out.data[0].v_pointer, nullptr);
            } else if (std::string(k.kind) == "Link") {
               EXPECT_EQ(g_value_get_object(&out), g_value_get_object(&in));
            } else {
               EXPECT_TRUE(SameValue(&in, &out)) << name << " variant " << variant;
            }
            g_value_unset(&in);
            g_value_unset(&out);
         }
      }
      // After two stores the required property still has no mark, while the optional one has the
      // value 1, not a count of stores.
      EXPECT_EQ(g_object_get_data(object, "_req"), nullptr);
      EXPECT_EQ(g_object_get_data(object, "_opt"), GINT_TO_POINTER(1));
      g_object_unref(object);
   }
}

TEST(SoapBindingStorage, OptionalStoresMarkOnceWhateverTheValue)
{
   SoapFixtureString *s = static_cast<SoapFixtureString *>(g_object_new(soap_fixture_string_get_type(), NULL));
   // NULL equals what a new object reads, so after such a store only the mark can tell that the
   // optional property was set. The required one leaves no trace.
   g_object_set(s, "req", NULL, NULL);
   EXPECT_EQ(g_object_get_data(G_OBJECT(s), "_req"), nullptr);
   g_object_set(s, "opt", NULL, NULL);
   EXPECT_EQ(s->opt, nullptr);
   EXPECT_EQ(g_object_get_data(G_OBJECT(s), "_opt"), GINT_TO_POINTER(1));
   // Going from a value back to NULL doesn't clear the mark: it records that a store took place,
   // not that a value is present.
   g_object_set(s, "opt", "x", NULL);
   g_object_set(s, "opt", NULL, NULL);
   EXPECT_EQ(g_object_get_data(G_OBJECT(s), "_opt"), GINT_TO_POINTER(1));
   g_object_unref(s);

   GObject *b = static_cast<GObject *>(g_object_new(soap_fixture_boolean_get_type(), NULL));
   // FALSE, and below it 0 and a NULL array, are the values these properties already read as. A
   // setter that marked only on a change would fail here.
   g_object_set(b, "opt", FALSE, NULL);
   EXPECT_EQ(g_object_get_data(b, "_opt"), GINT_TO_POINTER(1));
   g_object_unref(b);
   GObject *i = static_cast<GObject *>(g_object_new(soap_fixture_int_get_type(), NULL));
   g_object_set(i, "opt", 0, NULL);
   EXPECT_EQ(g_object_get_data(i, "_opt"), GINT_TO_POINTER(1));
   g_object_unref(i);
   GObject *a = static_cast<GObject *>(g_object_new(soap_fixture_int_array_get_type(), NULL));
   g_object_set(a, "opt", NULL, NULL);
   EXPECT_EQ(g_object_get_data(a, "_opt"), GINT_TO_POINTER(1));
   g_object_unref(a);
}

TEST(SoapBindingStorage, IntegersKeepTheirWidths)
{
   SoapFixtureShort *s = static_cast<SoapFixtureShort *>(g_object_new(soap_fixture_short_get_type(), NULL));
   g_object_set(s, "req", -1, NULL);
   // The field is 16 bits wide but the property is a G_TYPE_INT, so g_object_get() writes a full
   // int and needs one to write to.
   int got = 0;
   g_object_get(s, "req", &got, NULL);
   EXPECT_EQ(got, -1);
   EXPECT_EQ(s->req, -1);
   {
      SoapLogCounter log;
      // 40000 is above the spec's maximum of 32767. GLib validates the value before calling the
      // class's setter, logs one message and drops the store, which is why the field stays 0 and
      // no mark appears.
      g_object_set(s, "opt", 40000, NULL);
      EXPECT_EQ(log.count, 1);
      EXPECT_EQ(log.lastDomain, "GLib-GObject");
      EXPECT_NE(log.last.find("out of range"), std::string::npos) << log.last;
   }
   EXPECT_EQ(s->opt, 0);
   EXPECT_EQ(g_object_get_data(G_OBJECT(s), "_opt"), nullptr);
   g_object_unref(s);

   SoapFixtureByte *b = static_cast<SoapFixtureByte *>(g_object_new(soap_fixture_byte_get_type(), NULL));
   g_object_set(b, "req", -128, NULL);
   // For a G_TYPE_CHAR property g_object_get() writes a single byte, so the variable has to be a
   // gint8; a wider one would be only partly filled.
   gint8 byte = 0;
   g_object_get(b, "req", &byte, NULL);
   EXPECT_EQ(byte, -128);
   EXPECT_EQ(sizeof b->req, 1u);
   g_object_unref(b);

   SoapFixtureLong *l = static_cast<SoapFixtureLong *>(g_object_new(soap_fixture_long_get_type(), NULL));
   // The cast makes the variadic argument 64 bits wide, as GLib reads it for this property. The
   // number uses both halves, so a cut to 32 bits anywhere on the way would show.
   g_object_set(l, "req", (gint64)0x7123456789abcdefLL, NULL);
   gint64 wide = 0;
   g_object_get(l, "req", &wide, NULL);
   EXPECT_EQ(wide, (gint64)0x7123456789abcdefLL);
   g_object_unref(l);
}

// Weak reference callback that counts in the int passed as data. The object is already being
// disposed of when it runs, so its pointer is left unused.
void
Gone(gpointer data, GObject *)
{
   (*static_cast<int *>(data))++;
}

TEST(SoapBindingStorage, ReplacedValuesAreReleased)
{
   GObject *holder = static_cast<GObject *>(g_object_new(soap_fixture_object_get_type(), NULL));
   GObject *first = static_cast<GObject *>(g_object_new(soap_fixture_string_get_type(), NULL));
   GObject *second = static_cast<GObject *>(g_object_new(soap_fixture_string_get_type(), NULL));
   int firstGone = 0, secondGone = 0;
   g_object_weak_ref(first, Gone, &firstGone);
   g_object_weak_ref(second, Gone, &secondGone);
   // The count of the first object runs 1 when made, 2 once stored, 1 after the test's unref,
   // still 1 after being stored again, and 0 when the second replaces it. A reference lost or kept
   // too long shows in firstGone.
   g_object_set(holder, "req", first, NULL);
   g_object_unref(first);
   g_object_set(holder, "req", first, NULL); /* the object it holds: kept alive */
   EXPECT_EQ(firstGone, 0);
   g_object_set(holder, "req", second, NULL);
   g_object_unref(second);
   EXPECT_EQ(firstGone, 1);
   EXPECT_EQ(secondGone, 0);
   GObject *read = nullptr;
   g_object_get(holder, "req", &read, NULL);
   EXPECT_EQ(read, second);
   // g_object_get() returns a reference of the caller's own. Without this unref the second object
   // would outlive the holder and secondGone would stay 0.
   g_object_unref(read);
   g_object_unref(holder);
   EXPECT_EQ(secondGone, 1);

   /* Two reads of an array are two copies; changing one leaves the stored array. */
   GObject *arrays = static_cast<GObject *>(g_object_new(soap_fixture_string_array_get_type(), NULL));
   GValue in = G_VALUE_INIT;
   SoapTestSample(g_object_class_find_property(G_OBJECT_GET_CLASS(arrays), "req"), 0, &in);
   g_object_set_property(arrays, "req", &in);
   GValueArray *one = nullptr, *two = nullptr;
   // One call reads the same property twice, so each read must produce its own copy, and neither
   // may be the array in the field.
   g_object_get(arrays, "req", &one, "req", &two, NULL);
   ASSERT_NE(one, nullptr);
   EXPECT_NE(one, two);
   // The detour through void * is needed because static_cast refuses to go directly from GObject
   // to the generated struct, which C++ sees as unrelated.
   EXPECT_NE(one, static_cast<SoapFixtureStringArray *>((void *)arrays)->req);
   g_value_array_remove(one, 0);
   g_value_array_free(one);
   EXPECT_EQ(static_cast<SoapFixtureStringArray *>((void *)arrays)->req->n_values, 2u);
   g_value_array_free(two);
   g_value_unset(&in);
   g_object_unref(arrays);
}

TEST(SoapBindingStorage, ReferencesKeepIdTypeAndConnection)
{
   TempRoot root;
   SoapRegistry_SetRegistration(NULL);
   SoapConnection *connection = soap_connection_new();
   GObject *proxy = SoapTestProxy(soap_fixture_proxy_get_type(), "host-7", connection);
   SoapFixtureReference *r =
      static_cast<SoapFixtureReference *>(g_object_new(soap_fixture_reference_get_type(), NULL));
   int gone = 0;
   g_object_weak_ref(proxy, Gone, &gone);
   // Storing a proxy leaves three things behind: its id as a string, its GType beside it, and its
   // connection on the holding object.
   g_object_set(r, "req", proxy, NULL);
   EXPECT_STREQ(r->req, "host-7");
   EXPECT_EQ(r->req_type, soap_fixture_proxy_get_type());
   EXPECT_EQ(((SoapObject *)r)->connection, connection);
   g_object_unref(proxy); /* ids are held, not proxies */
   EXPECT_EQ(gone, 1);
   // Clearing the reference drops the id but keeps the type from the last proxy, so a non-zero
   // req_type doesn't mean that an id is held.
   g_object_set(r, "req", NULL, NULL);
   EXPECT_EQ(r->req, nullptr);
   EXPECT_EQ(r->req_type, soap_fixture_proxy_get_type());
   g_object_unref(r);

   SoapFixtureReferenceArray *ra =
      static_cast<SoapFixtureReferenceArray *>(g_object_new(soap_fixture_reference_array_get_type(), NULL));
   // The 3 only reserves room; the array starts with no elements.
   GValueArray *given = g_value_array_new(3);
   GObject *a = SoapTestProxy(soap_fixture_proxy_get_type(), "a", connection);
   GObject *b = SoapTestProxy(soap_fixture_proxy_get_type(), "b", nullptr);
   // The order matters: the empty element comes first, ahead of the one proxy that has a
   // connection, to show that the connection is looked for in the first element alone.
   GObject *elements[] = {nullptr, a, b};
   for (GObject *e : elements) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, soap_fixture_proxy_get_type());
      g_value_set_object(&v, e);
      // Appending copies the value, so the local one can be unset in each round while the array
      // keeps its own reference.
      g_value_array_append(given, &v);
      g_value_unset(&v);
   }
   g_object_set(ra, "opt", given, NULL);
   ASSERT_NE(ra->opt, nullptr);
   // Three elements go in and two are stored: the one without an object is left out, and the ids
   // move up to positions 0 and 1. The list of types has to keep the same length as the list of
   // ids.
   ASSERT_EQ(ra->opt->n_values, 2u);
   EXPECT_STREQ(g_value_get_string(g_value_array_get_nth(ra->opt, 0)), "a");
   EXPECT_STREQ(g_value_get_string(g_value_array_get_nth(ra->opt, 1)), "b");
   EXPECT_EQ(ra->opt_types->len, 2u);
   /* The first element held no object: no connection taken. */
   EXPECT_EQ(((SoapObject *)ra)->connection, nullptr);
   g_value_array_free(given);
   g_object_unref(a);
   g_object_unref(b);
   g_object_unref(ra);

   SoapFixtureAny *any = static_cast<SoapFixtureAny *>(g_object_new(soap_fixture_any_get_type(), NULL));
   GObject *p = SoapTestProxy(soap_fixture_proxy_get_type(), "p", connection);
   GValue inner = G_VALUE_INIT;
   g_value_init(&inner, soap_fixture_proxy_get_type());
   g_value_set_object(&inner, p);
   // A property of any type turns a proxy into its id as well: the stored value is a string, with
   // the type and the connection kept as for a plain reference.
   soap_object_set_value_property(G_OBJECT(any), "req", &inner);
   g_value_unset(&inner);
   g_object_unref(p);
   EXPECT_EQ(any->req_type, soap_fixture_proxy_get_type());
   EXPECT_STREQ(g_value_get_string(&any->req), "p");
   EXPECT_EQ(((SoapObject *)any)->connection, connection);
   g_object_unref(any);
   g_object_unref(connection);
}

TEST(SoapBindingStorage, UnknownIdsWarnAndChangeNothing)
{
   GObject *object = static_cast<GObject *>(g_object_new(soap_fixture_string_get_type(), NULL));
   g_object_set(object, "opt", "kept", NULL);
   GObjectClass *klass = G_OBJECT_GET_CLASS(object);
   GParamSpec *spec = g_object_class_find_property(klass, "opt");
   // The fixture class has two properties of its own; 0 is never a valid GObject property id, and
   // 3 is one more than the number of its properties.
   for (guint id : {0u, 3u}) {
      SoapLogCounter log;
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, "other");
      // Calls the class functions directly, because g_object_set_property() passes on only the id
      // of an installed property and could not reach the branch for unknown ones.
      klass->set_property(object, id, &v, spec);
      klass->get_property(object, id, &v, spec);
      // The getter must leave the value it was given untouched, so the text put in before the
      // calls is still there.
      EXPECT_STREQ(g_value_get_string(&v), "other");
      g_value_unset(&v);
      // One warning from the setter and one from the getter; the text checked below is that of the
      // getter, the later of the two.
      EXPECT_EQ(log.count, 2);
      EXPECT_EQ(log.lastDomain, "");
      EXPECT_EQ(log.lastLevel, G_LOG_LEVEL_WARNING);
      std::string tail = ": invalid property id " + std::to_string(id) +
                         " for \"opt\" of type `GParamString' in `SoapFixtureString'";
      // Guards the subtraction below: with a message shorter than the tail the unsigned result
      // would wrap and substr() would throw. Only the end is compared since the message begins
      // with the source position, which changes with the generated code.
      ASSERT_GT(log.last.size(), tail.size());
      EXPECT_EQ(log.last.substr(log.last.size() - tail.size()), tail);
      EXPECT_NE(log.last.find("soapFixture_"), std::string::npos) << log.last;
   }
   EXPECT_STREQ(reinterpret_cast<SoapFixtureString *>(object)->opt, "kept");
   EXPECT_EQ(g_object_get_data(object, "_req"), nullptr);
   g_object_unref(object);
}

TEST(SoapBindingStorage, EveryClassFillsReadsAndFreesCleanly)
{
   // Asks GLib's slice allocator to use plain malloc, so that a memory checker can see single
   // blocks. It is set before the child starts, which inherits the environment.
   setenv("G_SLICE", "always-malloc", 1);
   EXPECT_EXIT(
      ([] {
         SoapChildChecks c;
         // Stands ahead of the loop so that messages from class set-up and object creation count
         // too, not only those from the property calls.
         SoapLogCounter log;
         for (const soapschema::Class &k : SoapTestSchema().classes) {
            GType type = SoapTestType(k.name);
            GObject *object = static_cast<GObject *>(g_object_new(type, NULL));
            guint n = 0;
            // Inherited properties are in the list, so each class is also tested through the
            // setters and getters of its parents.
            GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(object), &n);
            for (guint i = 0; i < n; i++) {
               GValue in = G_VALUE_INIT, out = G_VALUE_INIT;
               SoapTestSample(specs[i], 0, &in);
               g_object_set_property(object, specs[i]->name, &in);
               g_value_init(&out, G_PARAM_SPEC_VALUE_TYPE(specs[i]));
               g_object_get_property(object, specs[i]->name, &out);
               // Both values are given up before the object is, so what it stored must stand on
               // its own references and copies until the final unref.
               g_value_unset(&in);
               g_value_unset(&out);
            }
            g_free(specs);
            g_object_unref(object);
         }
         SOAP_CHILD_CHECK(c, log.count == 0);
         // Prints the last message, as the child's error output is what the failed exit test has
         // to show for the cause.
         if (log.count != 0) {
            fprintf(stderr, "%s\n", log.last.c_str());
         }
         c.Exit();
      }()),
      ::testing::ExitedWithCode(0), "");
   // Keeps the setting from reaching tests that run later in the same process.
   unsetenv("G_SLICE");
}

} // namespace

// The suppression spans all the tests because GLib marks GValueArray, its functions and GTimeVal
// as deprecated, and they are used throughout.
G_GNUC_END_IGNORE_DEPRECATIONS
