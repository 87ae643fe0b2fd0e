/*
 * soapCodec_test.cpp --
 *
 *    Tests of the XML encoder and decoder: request envelopes byte for byte
 *    against testdata/requests (each also well-formed for xmllint), the
 *    escaping of every text from a value, arguments that cannot be
 *    written, the decoder's choice of types, strict numbers, arrays and
 *    repeated properties, faults, and answers that are refused.
 */
#include "soapclient/soapRequestTestUtil.h"

#include <functional>
#include <vector>

// Checks both halves of the codec through one test fixture. Encoding cases fill a list of typed
// arguments, let Build pass them to SoapRequest_Build and compare the text with a stored file or
// look for a fragment in it. Decoding cases hand a piece of XML to Read or ReadRaw together with
// an expected type, then inspect the returned flag and the GValue separately, since a failed read
// may still carry a fault. The GValue is reused between reads, so it has to be cleared after each
// one. GValueArray and GTimeVal are deprecated in GLib, hence the guard around the code.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// The row name doubles as the file name, so a new row in the table of requests needs a file of the
// same name under the requests directory.
std::string
Golden(const std::string &name)
{
   return std::string(SOAP_TEST_DATA) + "/requests/" + name + ".xml";
}

/* One argument pair of a request. */
struct Arg {
   // Nothing in this struct releases the value. Build clears it, so an Args list that is filled
   // but not passed to Build keeps its strings and object references.
   std::string name;
   GValue value = G_VALUE_INIT;
};

using Args = std::vector<std::unique_ptr<Arg>>;

// The returned pointer stays valid when more arguments are added, because the vector holds
// pointers to the Args and moves only those when it grows. The value is already initialised to the
// type, so the caller may use just the setter that matches it.
Arg *
Add(Args &args, const std::string &name, GType type)
{
   args.push_back(std::make_unique<Arg>());
   args.back()->name = name;
   g_value_init(&args.back()->value, type);
   return args.back().get();
}

// Turns a variable list into the fixed variadic call that SoapRequest_Build needs. It consumes the
// arguments: their values are cleared before it returns, so a list serves for one call.
class SoapEncodeTest : public SoapRequestTest {
protected:
   /* The request of method Probe on proxy with up to three arguments; *encoded its result. */
   std::string Build(GObject *proxy, Args &args, gboolean *encoded)
   {
      // Unused slots stay NULL, so with fewer than three arguments a NULL name comes up before the
      // closing NULL. With one argument the list reads name, value, NULL. The loop stops at three,
      // so a fourth argument would not reach the request.
      const char *n[3] = {NULL, NULL, NULL};
      GValue *v[3] = {NULL, NULL, NULL};
      for (size_t i = 0; i < args.size() && i < 3; i++) {
         n[i] = args[i]->name.c_str();
         v[i] = &args[i]->value;
      }
      GString *text = g_string_new(NULL);
      *encoded = SoapRequest_Build(connection_, proxy, "Probe", text, n[0], v[0], n[1], v[1],
                                   n[2], v[2], NULL);
      // The length is passed along instead of relying on the terminator, so a stray NUL byte in
      // the request would show up in the comparison rather than cut it short.
      std::string out(text->str, text->len);
      g_string_free(text, TRUE);
      for (auto &a : args) {
         soap_value_clear(&a->value);
      }
      return out;
   }
};

// With all false the property is not touched, which differs from setting it to FALSE; the object
// row encodes one spec of either kind. The caller owns the returned reference.
GObject *
PropertySpec(bool all)
{
   GObject *spec = G_OBJECT(g_object_new(quarn_zelmo_core_property_spec_get_type(), "type",
                                         "Folder", NULL));
   if (all) {
      g_object_set(spec, "all", TRUE, NULL);
   }
   return spec;
}

/* An event whose "ds" is of a namespace the test module lacks. */
GObject *
Event(bool message)
{
   // The creation time is given in whole seconds here; the fraction of a second is covered by the
   // time row.
   GTimeVal created = {1700000000, 0};
   GObject *ds = G_OBJECT(g_object_new(quarn_ombrel_event_datastore_event_argument_get_type(),
                                       "name", "store", NULL));
   GObject *event = G_OBJECT(g_object_new(quarn_ombrel_event_event_get_type(), "key", 4,
                                          "chainId", 5, "createdTime", &created, "userName",
                                          "admin", "ds", ds, NULL));
   if (message) {
      // Leaving the message out gives an event with an unset string property, so the namespaces
      // row covers the same type with and without it.
      g_object_set(event, "fullFormattedMessage", "done", NULL);
   }
   // Drops the reference from g_object_new; after this the event alone is responsible for keeping
   // ds.
   g_object_unref(ds);
   return event;
}

// Runs one table of requests against the stored files. A row's function adds its arguments to a
// fresh list, so the rows do not depend on one another and share just the target and the second
// proxy.
TEST_F(SoapEncodeTest, RequestsAreWrittenByteForByte)
{
   GObject *target = Proxy(quarn_zelmo_core_property_collector_get_type(), "pc-1");
   // The proxy row captures this pointer by reference, so the object has to live until the loop is
   // done; it is released after it.
   GObject *other = Proxy(quarn_zelmo_core_property_collector_filter_get_type(), "filter-2");
   struct Row {
      const char *name;
      std::function<void(Args &)> fill;
   } rows[] = {
      {"none", [](Args &) {}},
      {"char", [](Args &a) { g_value_set_schar(&Add(a, "c", G_TYPE_CHAR)->value, -5); }},
      {"uchar", [](Args &a) { g_value_set_uchar(&Add(a, "c", G_TYPE_UCHAR)->value, 250); }},
      {"boolean",
       [](Args &a) {
          g_value_set_boolean(&Add(a, "yes", G_TYPE_BOOLEAN)->value, TRUE);
          g_value_set_boolean(&Add(a, "no", G_TYPE_BOOLEAN)->value, FALSE);
       }},
      {"int", [](Args &a) { g_value_set_int(&Add(a, "i", G_TYPE_INT)->value, -7); }},
      {"uint", [](Args &a) { g_value_set_uint(&Add(a, "u", G_TYPE_UINT)->value, 4000000000u); }},
      {"long", [](Args &a) { g_value_set_long(&Add(a, "l", G_TYPE_LONG)->value, -9); }},
      {"ulong", [](Args &a) { g_value_set_ulong(&Add(a, "l", G_TYPE_ULONG)->value, 9); }},
      {"int64",
       [](Args &a) { g_value_set_int64(&Add(a, "q", G_TYPE_INT64)->value, -9000000000LL); }},
      {"uint64",
       [](Args &a) {
          // The number lies above the largest signed 64-bit value, 9223372036854775807, so writing
          // it through a signed conversion would produce a negative number and differ from the
          // file.
          g_value_set_uint64(&Add(a, "q", G_TYPE_UINT64)->value, 18000000000000000000ULL);
       }},
      {"float", [](Args &a) { g_value_set_float(&Add(a, "f", G_TYPE_FLOAT)->value, 1.5f); }},
      {"double", [](Args &a) { g_value_set_double(&Add(a, "d", G_TYPE_DOUBLE)->value, 0.1); }},
      {"string",
       [](Args &a) {
          // Holds a less-than sign, an ampersand and both kinds of quote, characters that have a
          // meaning in XML and would change or break the markup if copied as they are.
          g_value_set_string(&Add(a, "s", G_TYPE_STRING)->value, "a<b & \"c\" 'd'");
       }},
      {"enum",
       [](Args &a) {
          // The value 1 can be written for this enum; the test of failing arguments uses 99 on the
          // same type for the opposite case.
          g_value_set_enum(&Add(a, "op", quarn_zelmo_core_property_change_op_get_type())->value,
                           1);
       }},
      {"value",
       [](Args &a) {
          GValue inner = G_VALUE_INIT;
          g_value_init(&inner, G_TYPE_INT);
          g_value_set_int(&inner, 3);
          // Setting a boxed value copies the inner GValue, which is why the local one can be unset
          // straight after.
          g_value_set_boxed(&Add(a, "v", G_TYPE_VALUE)->value, &inner);
          g_value_unset(&inner);
       }},
      {"arrays",
       [](Args &a) {
          // The list takes ownership of both arrays, so neither is freed here. An empty array, an
          // array of three and a plain number follow one another, which shows what an empty array
          // leaves in the text and that the argument after an array is still written.
          g_value_take_boxed(&Add(a, "empty", SOAP_TYPE_VALUE_ARRAY)->value,
                             g_value_array_new(0));
          GValueArray *three = g_value_array_new(3);
          for (const char *s : {"x", "y", "z"}) {
             GValue item = G_VALUE_INIT;
             g_value_init(&item, G_TYPE_STRING);
             g_value_set_string(&item, s);
             // Appending copies the item, so it is unset in each round; otherwise its string would
             // leak.
             g_value_array_append(three, &item);
             g_value_unset(&item);
          }
          g_value_take_boxed(&Add(a, "three", SOAP_TYPE_VALUE_ARRAY)->value, three);
          g_value_set_int(&Add(a, "after", G_TYPE_INT)->value, 1);
       }},
      {"text", [](Args &a) { g_value_set_boxed(&Add(a, "t", SOAP_TYPE_TEXT)->value, "x&y"); }},
      {"time",
       [](Args &a) {
          // The second field counts microseconds, so 500000 is half a second and the file pins how
          // a fraction is written.
          GTimeVal t = {1700000000, 500000};
          g_value_set_boxed(&Add(a, "when", SOAP_TYPE_TIME)->value, &t);
       }},
      {"binary",
       [](Args &a) {
          GByteArray *bytes = g_byte_array_new();
          // The length 4 is explicit because the data contains a NUL byte. A length taken with
          // strlen would be 2 and lose the last two bytes.
          g_byte_array_append(bytes, (const guint8 *)"hi\0x", 4);
          g_value_take_boxed(&Add(a, "b", SOAP_TYPE_BINARY)->value, bytes);
       }},
      {"proxy",
       [&](Args &a) {
          g_value_set_object(&Add(a, "filter", quarn_zelmo_core_property_collector_filter_get_type())->value,
                             other);
       }},
      {"object",
       [](Args &a) {
          // Both specs are added under the same argument name, so this row also covers a name that
          // occurs twice in a request. The values hold their own references, which allows the two
          // local ones to be dropped here.
          GObject *unset = PropertySpec(false);
          GObject *set = PropertySpec(true);
          g_value_set_object(&Add(a, "spec", quarn_zelmo_core_property_spec_get_type())->value,
                             unset);
          g_value_set_object(&Add(a, "spec", quarn_zelmo_core_property_spec_get_type())->value,
                             set);
          g_object_unref(unset);
          g_object_unref(set);
       }},
      {"namespaces",
       [](Args &a) {
          GObject *without = Event(false);
          GObject *with = Event(true);
          g_value_set_object(&Add(a, "event", quarn_ombrel_event_event_get_type())->value,
                             without);
          g_value_set_object(&Add(a, "event", quarn_ombrel_event_event_get_type())->value, with);
          g_object_unref(without);
          g_object_unref(with);
       }},
   };
   // With the variable set, the files are rewritten from the current output and then read back, so
   // the comparison below says nothing new in that run. The differences have to be judged by
   // reading the changed files.
   bool update = getenv("SOAP_UPDATE_GOLDEN") != NULL;
   for (const Row &row : rows) {
      Args args;
      row.fill(args);
      // Starts as FALSE so that the check passes just when Build has stored a success. The failing
      // case below starts from TRUE for the same reason.
      gboolean encoded = FALSE;
      std::string request = Build(target, args, &encoded);
      EXPECT_TRUE(encoded) << row.name;
      std::string file = Golden(row.name);
      if (update) {
         TestSupport_WriteFile(file, request);
      }
      EXPECT_EQ(request, TestSupport_ReadFile(file)) << row.name;
      // The echo runs after a successful exit of xmllint, and error output is merged into the text
      // that is searched. This catches a stored file that matches the output byte for byte but is
      // not well-formed XML.
      EXPECT_NE(TestSupport_RunCommand("xmllint --noout '" + file + "' 2>&1 && echo ok").find("ok"),
                std::string::npos)
         << row.name;
   }
   g_object_unref(other);
   g_object_unref(target);
}

TEST_F(SoapEncodeTest, IdsAreWrittenAsText)
{
   /* Ids come from earlier answers: markup in one must stay text. */
   GObject *target = Proxy(quarn_zelmo_core_property_collector_get_type(), "pc<1>&");
   // Copied unescaped, this id would close the filter element early and open a new element x
   // inside the request.
   GObject *other = Proxy(quarn_zelmo_core_property_collector_filter_get_type(), "f</filter><x>");
   Args args;
   g_value_set_object(&Add(args, "filter", quarn_zelmo_core_property_collector_filter_get_type())->value,
                      other);
   gboolean encoded = FALSE;
   std::string request = Build(target, args, &encoded);
   EXPECT_TRUE(encoded);
   // The fragment includes the type attribute and the closing tag, so it proves that the escaped
   // id is the whole content of the element. In the id the less-than sign, the greater-than sign
   // and the ampersand are each replaced by their entity.
   EXPECT_NE(request.find("<_this type=\"PropertyCollector\">pc&lt;1&gt;&amp;</_this>"),
             std::string::npos);
   EXPECT_NE(request.find("<filter type=\"PropertyFilter\">f&lt;/filter&gt;&lt;x&gt;</filter>"),
             std::string::npos);
   g_object_unref(other);
   g_object_unref(target);
}

TEST_F(SoapEncodeTest, AnArgumentThatCannotBeWrittenFailsTheRequest)
{
   GObject *target = Proxy(quarn_zelmo_core_property_collector_get_type(), "pc-1");
   Args args;
   // g_value_set_enum stores the number without checking it against the enum's values, so the
   // refusal has to come from the encoder.
   g_value_set_enum(&Add(args, "op", quarn_zelmo_core_property_change_op_get_type())->value, 99);
   // A valid argument follows the bad one on purpose: its success must not hide the earlier
   // failure in the result.
   g_value_set_int(&Add(args, "after", G_TYPE_INT)->value, 1);
   gboolean encoded = TRUE;
   Build(target, args, &encoded);
   EXPECT_FALSE(encoded);
   g_object_unref(target);
}

using SoapDecodeTest = SoapRequestTest;

// Builds the response element for the method name Probe, the same name that the direct calls of
// SoapResponse_Read below pass. The xsi and xsd prefixes used in the cases are not declared here,
// so the surrounding envelope has to declare them.
std::string
Returned(const std::string &element)
{
   return "<ProbeResponse xmlns=\"urn:test/2.0\">" + element + "</ProbeResponse>";
}

// Many rows sit just past a limit: 2147483648 is one more than a 32-bit int holds, 128 one more
// than a signed char, and 18446744073709551616 is two to the 64th, one more than an unsigned
// 64-bit value. 1e39 exceeds a float, whose largest value is about 3.4e38, and 1e999 exceeds a
// double. Spaces around a number are accepted but letters after it are not, and for an unsigned
// type -0 reads as 0 while -1 is refused.
TEST_F(SoapDecodeTest, PlainValuesAndStrictNumbers)
{
   struct Case {
      const char *element;
      GType type;
      bool ok;
      // Strings appear in quotes and enums as a cast followed by the value's name, so the expected
      // text also shows which type was decoded.
      std::string shown;   /* the value as g_strdup_value_contents shows it */
   } cases[] = {
      {"<returnval xsi:type=\"xsd:int\">-42</returnval>", G_TYPE_INT, true, "-42"},
      {"<returnval> 12 </returnval>", G_TYPE_INT, true, "12"},
      {"<returnval>12abc</returnval>", G_TYPE_INT, false, ""},
      {"<returnval>2147483648</returnval>", G_TYPE_INT, false, ""},
      {"<returnval>-1</returnval>", G_TYPE_UINT, false, ""},
      {"<returnval>-0</returnval>", G_TYPE_UINT, true, "0"},
      {"<returnval>4294967295</returnval>", G_TYPE_UINT, true, "4294967295"},
      {"<returnval>128</returnval>", G_TYPE_CHAR, false, ""},
      {"<returnval>-9000000000</returnval>", G_TYPE_INT64, true, "-9000000000"},
      {"<returnval>18446744073709551616</returnval>", G_TYPE_UINT64, false, ""},
      {"<returnval>1e39</returnval>", G_TYPE_FLOAT, false, ""},
      {"<returnval>1.5</returnval>", G_TYPE_FLOAT, true, "1.500000"},
      {"<returnval>1e999</returnval>", G_TYPE_DOUBLE, false, ""},
      {"<returnval></returnval>", G_TYPE_INT, false, ""},
      {"<returnval>true</returnval>", G_TYPE_BOOLEAN, true, "TRUE"},
      {"<returnval>0</returnval>", G_TYPE_BOOLEAN, true, "FALSE"},
      {"<returnval>yes</returnval>", G_TYPE_BOOLEAN, false, ""},
      {"<returnval>a &amp; b</returnval>", G_TYPE_STRING, true, "\"a & b\""},
      {"<returnval xsi:type=\"PropertyChangeOp\">remove</returnval>",
       quarn_zelmo_core_property_change_op_get_type(), true,
       "((QuarnZelmoCorePropertyChangeOp) QUARN_ZELMO_CORE_PROPERTY_CHANGE_OP_REMOVE)"},
      {"<returnval>nosuch</returnval>", quarn_zelmo_core_property_change_op_get_type(), false,
       ""},
   };
   for (const Case &c : cases) {
      GValue value = G_VALUE_INIT;
      bool ok = Read(Returned(c.element), c.type, false, &value);
      EXPECT_EQ(ok, c.ok) << c.element;
      // The guard matters when a read that should succeed fails: the value may then be unset, and
      // its contents cannot be printed.
      if (c.ok && G_IS_VALUE(&value)) {
         char *shown = g_strdup_value_contents(&value);
         EXPECT_EQ(shown, c.shown) << c.element;
         g_free(shown);
      }
      soap_value_clear(&value);
   }
}

// With a decimal comma in force, a conversion that follows the locale, such as strtod, would stop
// at the point in 2.25 and give 2.
TEST_F(SoapDecodeTest, NumbersReadTheSameWhateverTheLocale)
{
   const char *old = setlocale(LC_NUMERIC, NULL);
   // Copied because the string returned by setlocale may be overwritten by the next call, which
   // comes right below.
   std::string saved = old != NULL ? old : "C";
   // A NULL return means the locale is not installed and the current one is unchanged, so the skip
   // has nothing to restore.
   if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == NULL) {
      GTEST_SKIP() << "no locale with a decimal comma";
   }
   GValue value = G_VALUE_INIT;
   // An EXPECT and not an ASSERT, so that a failure still reaches the line restoring the locale.
   // The locale belongs to the whole process and would otherwise affect later tests.
   EXPECT_TRUE(Read(Returned("<returnval>2.25</returnval>"), G_TYPE_DOUBLE, false, &value));
   EXPECT_EQ(g_value_get_double(&value), 2.25);
   setlocale(LC_NUMERIC, saved.c_str());
   soap_value_clear(&value);
}

TEST_F(SoapDecodeTest, TypeAttributesAndNamesChooseTheType)
{
   /* A subtype named by xsi:type wins; an unrelated one yields to the expected type. */
   GValue value = G_VALUE_INIT;
   ASSERT_TRUE(Read(Returned("<returnval xsi:type=\"TraversalSpec\"><name>n</name>"
                             "<type>Folder</type><path>childEntity</path></returnval>"),
                    quarn_zelmo_core_selection_spec_get_type(), false, &value));
   // The GValue takes the type of the object actually decoded, not the type the caller asked for,
   // so a caller that needs the exact class has to look at it.
   EXPECT_EQ(G_VALUE_TYPE(&value), quarn_zelmo_core_traversal_spec_get_type());
   soap_value_clear(&value);
   ASSERT_TRUE(Read(Returned("<returnval xsi:type=\"PropertySpec\"><name>n</name></returnval>"),
                    quarn_zelmo_core_selection_spec_get_type(), false, &value));
   // PropertySpec is not a kind of SelectionSpec, so the attribute is passed over and the expected
   // type used; the read still succeeds.
   EXPECT_EQ(G_VALUE_TYPE(&value), quarn_zelmo_core_selection_spec_get_type());
   soap_value_clear(&value);

   /* Nothing expected (a fault's detail) and no type attribute: the element's name. */
   EXPECT_FALSE(Read("<soapenv:Fault><detail><InvalidProperty><name>x</name></InvalidProperty>"
                     "</detail></soapenv:Fault>",
                     G_TYPE_INT, false, &value));
   EXPECT_EQ(G_VALUE_TYPE(&value), quarn_zelmo_fault_invalid_property_get_type());
   soap_value_clear(&value);
}

// The objects and arrays taken from the value here are borrowed. They are valid until
// soap_value_clear, so every check on them comes before it.
TEST_F(SoapDecodeTest, ObjectsArraysAndReferences)
{
   GValue value = G_VALUE_INIT;
   ASSERT_TRUE(Read(Returned("<returnval xsi:type=\"PropertySpec\"><type>Folder</type>"
                             "<type>Second</type><pathSet>a</pathSet><other/>"
                             "<pathSet>b</pathSet><all>1</all></returnval>"),
                    quarn_zelmo_core_property_spec_get_type(), false, &value));
   GObject *spec = G_OBJECT(g_value_get_object(&value));
   char *type = NULL;
   gboolean all = FALSE;
   GValueArray *paths = NULL;
   g_object_get(spec, "type", &type, "all", &all, "pathSet", &paths, NULL);
   // The answer has two type elements for a property that holds a single string, and the first one
   // stays. The two pathSet elements are collected into one array although an unknown element
   // stands between them.
   EXPECT_STREQ(type, "Folder");
   EXPECT_TRUE(all);
   ASSERT_NE(paths, nullptr);
   ASSERT_EQ(paths->n_values, 2u);
   EXPECT_STREQ(g_value_get_string(g_value_array_get_nth(paths, 1)), "b");
   // Decoding also leaves data on the object under the property's name with a leading underscore;
   // here its presence is checked, not its content.
   EXPECT_NE(g_object_get_data(spec, "_pathSet"), nullptr);
   // g_object_get hands out copies of the string and the array, so both are freed here, apart from
   // the value that holds the object.
   g_free(type);
   g_value_array_free(paths);
   soap_value_clear(&value);

   /* An array answer: the run of return elements, other siblings skipped. */
   ASSERT_TRUE(Read(Returned("<returnval>1</returnval><x/><returnval>2</returnval>"),
                    G_TYPE_INT, true, &value));
   GValueArray *ints = static_cast<GValueArray *>(g_value_get_boxed(&value));
   ASSERT_EQ(ints->n_values, 2u);
   EXPECT_EQ(g_value_get_int(g_value_array_get_nth(ints, 1)), 2);
   soap_value_clear(&value);

   /* A reference to an id the proxy manager knows gives that proxy. */
   GObject *known = Proxy(quarn_zelmo_core_property_collector_filter_get_type(), "filter-9");
   ASSERT_TRUE(Read(Returned("<returnval type=\"PropertyFilter\">filter-9</returnval>"),
                    quarn_zelmo_core_property_collector_filter_get_type(), false, &value));
   // Compares addresses: an equal but separate proxy for the same id would fail.
   EXPECT_EQ(g_value_get_object(&value), known);
   soap_value_clear(&value);
   g_object_unref(known);
   /* A new one belongs to the connection and leaves its table when released. */
   ASSERT_TRUE(Read(Returned("<returnval type=\"PropertyFilter\">filter-10</returnval>"),
                    quarn_zelmo_core_property_collector_filter_get_type(), false, &value));
   SoapProxy *made = static_cast<SoapProxy *>(g_value_get_object(&value));
   EXPECT_EQ(made->connection, connection_);
   EXPECT_STREQ(made->id, "filter-10");
   // A floating reference would belong to nobody yet. The value has to hold a real one, so that
   // clearing it releases the proxy and the lookup below finds nothing.
   EXPECT_FALSE(g_object_is_floating(made));
   soap_value_clear(&value);
   EXPECT_EQ(SoapProxyManager_LookupProxy(soap_connection_get_proxy_manager(connection_),
                                          "filter-10"),
             nullptr);

   /* An any value named an array of strings by its xsi:type. */
   ASSERT_TRUE(Read(Returned("<returnval xsi:type=\"ArrayOfString\"><string>p</string>"
                             "<string>q</string></returnval>"),
                    G_TYPE_VALUE, false, &value));
   // The result is wrapped twice: the outer value holds a boxed GValue, and that one holds the
   // array.
   const GValue *inner = static_cast<const GValue *>(g_value_get_boxed(&value));
   ASSERT_EQ(G_VALUE_TYPE(inner), SOAP_TYPE_VALUE_ARRAY);
   EXPECT_EQ(static_cast<GValueArray *>(g_value_get_boxed(inner))->n_values, 2u);
   soap_value_clear(&value);

   /* An array of any values reads each item by its own type; an item that only calls
      itself any names no type and is left out (read as any it would recurse without end). */
   ASSERT_TRUE(Read(Returned("<returnval xsi:type=\"ArrayOfAnyType\"><a xsi:type=\"xsd:int\">1"
                             "</a><a xsi:type=\"xsd:anyType\">2</a></returnval>"),
                    G_TYPE_VALUE, false, &value));
   inner = static_cast<const GValue *>(g_value_get_boxed(&value));
   GValueArray *anys = static_cast<GValueArray *>(g_value_get_boxed(inner));
   ASSERT_EQ(anys->n_values, 1u);
   // One level deeper than the case above, since each item of this array is itself a boxed GValue
   // around the real one.
   const GValue *first = static_cast<const GValue *>(g_value_get_boxed(g_value_array_get_nth(anys, 0)));
   EXPECT_EQ(g_value_get_int(first), 1);
   soap_value_clear(&value);
   EXPECT_FALSE(Read(Returned("<returnval xsi:type=\"xsd:anyType\">x</returnval>"), G_TYPE_VALUE,
                     false, &value));
   // As a single answer, the value that just calls itself any makes the read fail without a fault,
   // so false can come with an unset value.
   EXPECT_FALSE(G_IS_VALUE(&value));
}

// Covers the ways a read returns false: with a decoded fault, with a SoapCallFault that keeps
// status and body, or with no value. Code that handles a failure must be ready for an unset value
// too.
TEST_F(SoapDecodeTest, FaultsAndUnreadableAnswers)
{
   GValue value = G_VALUE_INIT;
   /* A fault whose detail decodes: that subtype, with the code and string texts. */
   EXPECT_FALSE(Read("<soapenv:Fault><faultcode>Server</faultcode><faultstring>bad</faultstring>"
                     "<detail><InvalidPropertyFault xsi:type=\"InvalidProperty\"><name>x</name>"
                     "</InvalidPropertyFault></detail></soapenv:Fault>",
                     G_TYPE_INT, false, &value));
   ASSERT_EQ(G_VALUE_TYPE(&value), quarn_zelmo_fault_invalid_property_get_type());
   SoapFault *fault = static_cast<SoapFault *>(g_value_get_object(&value));
   EXPECT_STREQ(fault->faultCode, "Server");
   EXPECT_STREQ(fault->faultString, "bad");
   soap_value_clear(&value);

   /* The wrapped form: the inner fault with the wrapper's message. */
   EXPECT_FALSE(Read("<soapenv:Fault><faultcode>Server</faultcode><detail>"
                     "<x xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"NotSupported\"/>"
                     "<localizedMessage>not here</localizedMessage></x></detail></soapenv:Fault>",
                     G_TYPE_INT, false, &value));
   ASSERT_EQ(G_VALUE_TYPE(&value), quarn_zelmo_fault_not_supported_get_type());
   soap_value_clear(&value);

   struct Case {
      const char *what;
      std::string body;
      long status;
      bool callFault;   /* a SoapCallFault with the body, else no value */
   } cases[] = {
      {"no detail", "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"" SOAP_ENVELOPE_NS "\"><e:Body>"
                    "<e:Fault><faultcode>S</faultcode></e:Fault></e:Body></e:Envelope>", 500, false},
      {"no envelope", "<answer/>", 200, false},
      {"no body", "<e:Envelope xmlns:e=\"" SOAP_ENVELOPE_NS "\"><e:Head/></e:Envelope>", 200, false},
      {"wrong namespace", "<Envelope><Body/></Envelope>", 200, false},
      {"text", "the service is down", 503, true},
      {"dtd", "<?xml version=\"1.0\"?><!DOCTYPE e:Envelope [<!ENTITY a \"b\">]><e:Envelope "
              "xmlns:e=\"" SOAP_ENVELOPE_NS "\"><e:Body><ProbeResponse><returnval>&a;"
              "</returnval></ProbeResponse></e:Body></e:Envelope>", 200, true},
   };
   // One value serves for all rows, so it is cleared at the end of each round, including the
   // rounds that leave it unset.
   for (const Case &c : cases) {
      EXPECT_FALSE(ReadRaw(c.body, G_TYPE_STRING, false, &value, "Probe", c.status)) << c.what;
      if (c.callFault) {
         ASSERT_EQ(G_VALUE_TYPE(&value), SOAP_TYPE_CALL_FAULT) << c.what;
         GObject *f = G_OBJECT(g_value_get_object(&value));
         EXPECT_EQ(soap_call_fault_get_kind(f), 0u) << c.what;
         EXPECT_EQ(soap_call_fault_get_status(f), c.status) << c.what;
         // The body is kept as received, so the text of an answer that was not XML can still be
         // shown to the caller.
         EXPECT_EQ(soap_call_fault_get_body(f), c.body) << c.what;
      } else {
         EXPECT_FALSE(G_IS_VALUE(&value)) << c.what;
      }
      soap_value_clear(&value);
   }

   /* No result and a result without a body. */
   EXPECT_FALSE(SoapResponse_Read(connection_, "Probe", 0, FALSE, NULL, &value));
   EXPECT_EQ(soap_call_fault_get_kind(G_OBJECT(g_value_get_object(&value))), 0u);
   soap_value_clear(&value);
   // Zeroing the struct leaves the status at 0 and the body unset; the error code is the one thing
   // that tells this result from an empty one. It leads to kind 6, where a missing result gives
   // kind 0.
   SoapTransferResult empty = {};
   empty.error = SOAP_TRANSPORT_HOST_NOT_RESOLVED;
   EXPECT_FALSE(SoapResponse_Read(connection_, "Probe", 0, FALSE, &empty, &value));
   EXPECT_EQ(soap_call_fault_get_kind(G_OBJECT(g_value_get_object(&value))), 6u);
   EXPECT_EQ(soap_call_fault_get_status(G_OBJECT(g_value_get_object(&value))), 0);
   soap_value_clear(&value);
}

// With type 0 the read succeeds and the value stays unset, so a true result does not promise a
// value. Callers must check before reading it.
TEST_F(SoapDecodeTest, AMethodWithoutResultTypeIgnoresTheReturnElement)
{
   GValue value = G_VALUE_INIT;
   EXPECT_TRUE(Read(Returned("<returnval>7</returnval>"), 0, false, &value));
   EXPECT_FALSE(G_IS_VALUE(&value));
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
