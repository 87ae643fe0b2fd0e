/*
 * soapBindingCatalogue_test.cpp --
 *
 *    The catalogue's events, extensions, history collectors and host
 *    profiles: how event filters are written (optional properties only
 *    once assigned, required scalars always, properties of a later release
 *    left out of an older connection's requests), the stubs' requests
 *    through the runtime against the test server, two whole requests byte
 *    for byte and valid against the generated XML Schema, a recorded page
 *    of events decoded into their classes, and nicks written as they are.
 */
#include "soapclient/soapRequestTestUtil.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "soapclient/binding/soapBindingTestUtil.h"

// Sets generated objects up through their GObject properties, then checks either the XML the
// runtime writes for them or the values read back from them. The plain tests need at most a
// connection, and those about event filters get their text from QueryEvents and cut it down with
// FilterOf. The tests on the SoapRequestTest fixture either hand recorded XML to Read or send
// stubs through proxies and poll the test server's log. References are counted by hand: proxies
// taken straight from a connection are sunk first, and arrays passed to a setter stay with the
// test, which frees them. The deprecation guard spans the tests because GLib has deprecated
// GValueArray and GTimeVal, which they use.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* The request that a connection on release (or the one given) writes for QueryEvents with filter. */
std::string
QueryEvents(const char *release, GObject *filter, SoapConnection *given = nullptr)
{
   // A connection passed in gets an extra reference, so the single unref at the end is right on
   // both paths and the caller still owns its own.
   SoapConnection *connection = given != nullptr
                                   ? static_cast<SoapConnection *>(g_object_ref(given))
                                   : SoapTestConnection(release);
   GObject *manager = soap_connection_get_proxy(connection, "EventManager",
                                                quarn_ombrel_event_event_manager_get_type());
   // Sinking takes over a floating reference or adds one to a proxy that is already owned. Either
   // way the unref below gives back exactly what was taken here.
   g_object_ref_sink(manager);
   GValue v = G_VALUE_INIT;
   // The value is typed with the instance's own class and not with the filter class, so an object
   // of another class can be passed too; one test below passes an event.
   g_value_init(&v, G_OBJECT_TYPE(filter));
   g_value_set_object(&v, filter);
   GString *text = g_string_new(NULL);
   // The arguments are name and value pairs closed by NULL. A failure is recorded with EXPECT
   // because ASSERT returns without a value and would not compile in a function that returns a
   // string; it also lets the releases below run.
   EXPECT_TRUE(SoapRequest_Build(connection, manager, "QueryEvents", text, "filter", &v, NULL));
   // The text is copied with its length before the GString that owns it is freed.
   std::string out(text->str, text->len);
   g_string_free(text, TRUE);
   g_value_unset(&v);
   g_object_unref(manager);
   g_object_unref(connection);
   return out;
}

/* The filter element of a QueryEvents request. */
std::string
FilterOf(const std::string &request)
{
   // The trailing space makes the match an opening tag that carries attributes, not a longer
   // element name that starts with the same letters.
   size_t from = request.find("<filter ");
   size_t to = request.find("</filter>");
   // The 9 is the length of the closing tag, which belongs to the result: with from 10 and to 50,
   // 49 characters are taken, up to and including position 58. If either tag is missing the whole
   // request is returned, so a failed comparison shows what was written.
   return from == std::string::npos || to == std::string::npos ? request : request.substr(from, to + 9 - from);
}

// One filter is built up step by step, and each expectation depends on the assignments before it,
// so the blocks cannot be reordered.
TEST(SoapBindingCatalogue, EventFiltersWriteWhatTheyMust)
{
   const std::string open = "<filter xsi:type=\"EventFilterSpec\">";
   GObject *filter = G_OBJECT(g_object_new(quarn_ombrel_event_event_filter_spec_get_type(), NULL));
   /* Every property is optional: nothing is written until one is assigned, FALSE included. */
   EXPECT_EQ(FilterOf(QueryEvents("ombrel25/4.0", filter)), open + "</filter>");
   g_object_set(filter, "disableFullMessage", FALSE, NULL);
   EXPECT_EQ(FilterOf(QueryEvents("ombrel25/4.0", filter)),
             open + "<disableFullMessage xsi:type=\"xsd:boolean\">false</disableFullMessage></filter>");

   /* A selection by entity always writes its recursion ("self" unassigned); by user name its systemUser. */
   GObject *byEntity = G_OBJECT(g_object_new(quarn_ombrel_event_event_filter_spec_by_entity_get_type(), NULL));
   GObject *byUser = G_OBJECT(g_object_new(quarn_ombrel_event_event_filter_spec_by_username_get_type(), NULL));
   // Both selections are attached with nothing assigned to them, so whatever appears inside their
   // elements is written by default and not because it was set.
   g_object_set(filter, "entity", byEntity, "userName", byUser, NULL);
   std::string written = FilterOf(QueryEvents("ombrel25/4.0", filter));
   EXPECT_NE(written.find("<entity xsi:type=\"EventFilterSpecByEntity\"><recursion "
                          "xsi:type=\"EventFilterSpecRecursionOption\">self</recursion></entity>"),
             std::string::npos)
      << written;
   EXPECT_NE(written.find("<userName xsi:type=\"EventFilterSpecByUsername\"><systemUser "
                          "xsi:type=\"xsd:boolean\">false</systemUser></userName>"),
             std::string::npos)
      << written;
   GValueArray *users = SoapTestValueArray<const char *>(G_TYPE_STRING, {"root", "ops"}, g_value_set_string);
   // The list is set on byUser after the filter already has it. That it shows up in the filter's
   // next request means the filter refers to this object and not to a copy made when it was
   // attached.
   g_object_set(byUser, "userList", users, NULL);
   written = FilterOf(QueryEvents("ombrel25/4.0", filter));
   // A list has no wrapper element: each string becomes its own userList element, in array order.
   EXPECT_NE(written.find("<userList xsi:type=\"xsd:string\">root</userList><userList "
                          "xsi:type=\"xsd:string\">ops</userList>"),
             std::string::npos)
      << written;

   /* The 4.0 properties of the filter are left out of a 2.5 connection's requests, even when assigned. */
   GValueArray *ids = SoapTestValueArray<const char *>(G_TYPE_STRING, {"VmPoweredOnEvent"}, g_value_set_string);
   // The same array serves both properties and is freed once at the end, so the setters must not
   // take it over.
   g_object_set(filter, "tag", ids, "eventTypeId", ids, NULL);
   // The 4.0 request is checked first. It shows that the property is assigned and can be written,
   // so its absence below comes from the release alone.
   EXPECT_NE(FilterOf(QueryEvents("ombrel25/4.0", filter)).find("<eventTypeId"), std::string::npos);
   written = FilterOf(QueryEvents("ombrel25/2.5", filter));
   EXPECT_EQ(written.find("<eventTypeId"), std::string::npos) << written;
   EXPECT_EQ(written.find("<tag"), std::string::npos) << written;
   // A property known to both releases must still be there; otherwise an empty filter would
   // satisfy the two checks above.
   EXPECT_NE(written.find("<disableFullMessage"), std::string::npos) << written;
   g_value_array_free(ids);
   g_value_array_free(users);
   for (GObject *o : {filter, byEntity, byUser}) {
      g_object_unref(o);
   }
}

// The event stands in the filter argument only to get it encoded, and the whole request is
// searched. Properties given to g_object_new count as assigned, so both are candidates: message is
// written on 2.5, while reason appears on 4.0 alone.
TEST(SoapBindingCatalogue, AnEventMixingTwoTagsWritesEachUnderItsRelease)
{
   GObject *event = G_OBJECT(g_object_new(quarn_ombrel_event_host_das_error_event_get_type(), "message", "m",
                                          "reason", "r", NULL));
   std::string on25 = QueryEvents("ombrel25/2.5", event);
   std::string on40 = QueryEvents("ombrel25/4.0", event);
   EXPECT_NE(on25.find("<message xsi:type=\"xsd:string\">m</message>"), std::string::npos) << on25;
   EXPECT_EQ(on25.find("<reason"), std::string::npos) << on25;
   EXPECT_NE(on40.find("<reason xsi:type=\"xsd:string\">r</reason>"), std::string::npos) << on40;
   g_object_unref(event);
}

/* The whole QueryEvents request of a by-entity filter, byte for byte and valid against the schema. */
TEST(SoapBindingCatalogue, AQueryOfEventsIsWrittenAsItsFixture)
{
   SoapConnection *connection = SoapTestConnection("ombrel25/4.0");
   /* The entity is a proxy of the connection, which the reference resolves through. */
   GObject *vm = soap_connection_get_proxy(connection, "vm-5", quarn_ombrel_virtual_machine_get_type());
   g_object_ref_sink(vm);
   GObject *byEntity = G_OBJECT(g_object_new(quarn_ombrel_event_event_filter_spec_by_entity_get_type(), "entity",
                                             vm, "recursion", 2 /* all */, NULL));
   GObject *filter = G_OBJECT(g_object_new(quarn_ombrel_event_event_filter_spec_get_type(), "entity", byEntity,
                                           "disableFullMessage", FALSE, NULL));
   // The connection is passed on so that the request is built on the one that made the vm proxy;
   // left out, QueryEvents would obtain its own from SoapTestConnection.
   std::string request = QueryEvents("ombrel25/4.0", filter, connection);
   // The fixture comparison pins the exact bytes, while the schema check below tells whether those
   // bytes are acceptable at all. A fixture recorded from a wrong request would pass the first and
   // fail the second.
   SoapTestExpectFixture("queryEvents", request);
   TempRoot root;
   std::string verdict = SoapTestValidateOperation(root, request, "urn:ombrel25/4.0");
   EXPECT_NE(verdict.find("validates"), std::string::npos) << verdict;
   for (GObject *o : {filter, byEntity, vm}) {
      g_object_unref(o);
   }
   // QueryEvents released just the reference it added, so the one obtained at the top is still
   // owed here.
   g_object_unref(connection);
}

TEST(SoapBindingCatalogue, HostProfileNicksAreWrittenAsTheyAre)
{
   // Each row names an enum type by its get_type function, a numeric value and the nick expected
   // for it. The capitals matter, as in nonCompliant and DRS.
   struct Case {
      GType (*type)(void);
      int value;
      const char *nick;
   } cases[] = {
      {quarn_ombrel_profile_cluster_cluster_profile_service_type_get_type, 0, "DRS"},
      {quarn_ombrel_profile_cluster_cluster_profile_service_type_get_type, 1, "HA"},
      {quarn_ombrel_profile_cluster_cluster_profile_service_type_get_type, 2, "DPM"},
      {quarn_ombrel_profile_cluster_cluster_profile_service_type_get_type, 3, "FT"},
      {quarn_ombrel_profile_compliance_result_status_get_type, 1, "nonCompliant"},
      {quarn_ombrel_profile_host_execute_result_status_get_type, 1, "needInput"},
      {quarn_ombrel_profile_numeric_comparator_get_type, 4, "greaterThanEqual"},
   };
   SoapRegistry_SetRegistration(NULL);
   SoapConnection *connection = soap_connection_new();
   for (const Case &k : cases) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, k.type());
      g_value_set_enum(&v, k.value);
      GString *text = g_string_new(NULL);
      ASSERT_TRUE(soap_encode_value(connection, text, "e", &v)) << k.nick;
      std::string written(text->str, text->len);
      // Searching from the closing bracket of the start tag to the end tag makes the nick the
      // element's entire text. For value 4 of the comparator the match is ">greaterThanEqual</e>",
      // so a prefix or another spelling would fail.
      EXPECT_NE(written.find(std::string(">") + k.nick + "</e>"), std::string::npos) << written;
      g_string_free(text, TRUE);
      g_value_unset(&v);
   }
   g_object_unref(connection);
}

/* A page of events of several classes, as a collector answers it, arrives as those classes. */
TEST_F(SoapRequestTest, APageOfEventsArrivesAsTheirClasses)
{
   // The outer element is the operation's response, and each returnval names its own class in
   // xsi:type. The events carry different sets of members: the first has a template flag and no
   // message, the other two have a message.
   std::string inner =
      "<ReadNextEventsResponse xmlns=\"urn:test/2.0\">"
      "<returnval xsi:type=\"VmPoweredOnEvent\"><key>1</key><chainId>1</chainId>"
      "<createdTime>2026-01-02T03:04:05Z</createdTime><userName>u</userName><template>false</template>"
      "</returnval>"
      "<returnval xsi:type=\"HostDasErrorEvent\"><key>2</key><chainId>2</chainId>"
      "<createdTime>2026-01-02T03:04:06Z</createdTime><userName>u</userName><message>down</message></returnval>"
      "<returnval xsi:type=\"GlobalMessageChangedEvent\"><key>3</key><chainId>3</chainId>"
      "<createdTime>2026-01-02T03:04:07Z</createdTime><userName>u</userName><message>hello</message></returnval>"
      "</ReadNextEventsResponse>";
   GValue value = G_VALUE_INIT;
   // The type asked for is the base event class, and true asks for an array. The concrete classes
   // can therefore come only from the xsi:type of each element.
   ASSERT_TRUE(Read(inner, quarn_ombrel_event_event_get_type(), true, &value, "ReadNextEvents"));
   // The array is borrowed from value, as are the objects inside it, so value must stay set until
   // the last read below.
   GValueArray *page = static_cast<GValueArray *>(g_value_get_boxed(&value));
   // A fatal check, because the loop below indexes three elements without looking at the count
   // again.
   ASSERT_EQ(page->n_values, 3u);
   GType expected[] = {quarn_ombrel_event_vm_powered_on_event_get_type(),
                       quarn_ombrel_event_host_das_error_event_get_type(),
                       quarn_ombrel_event_global_message_changed_event_get_type()};
   for (guint i = 0; i < 3; i++) {
      EXPECT_EQ(G_VALUE_TYPE(g_value_array_get_nth(page, i)), expected[i]) << i;
      GObject *event = static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(page, i)));
      gint key = 0;
      g_object_get(event, "key", &key, NULL);
      // Keys were numbered from 1 in document order, so index 0 must hold key 1; this catches
      // events that arrive in another order.
      EXPECT_EQ(key, (gint)i + 1);
   }
   gchar *message = NULL;
   // Index 1 is the HostDasErrorEvent. Reading a string property yields a copy that the caller
   // frees, unlike the borrowed event it is read from.
   g_object_get(g_value_get_object(g_value_array_get_nth(page, 1)), "message", &message, NULL);
   EXPECT_STREQ(message, "down");
   g_free(message);
   g_value_unset(&value);
}

/* Stubs of the extension and collector types through the runtime, as the test server logged them. */
TEST_F(SoapRequestTest, ExtensionAndCollectorStubsSendTheirOperations)
{
   GObject *extensions = Proxy(quarn_ombrel_extension_manager_get_type(), "ExtensionManager");
   GObject *entity = Proxy(quarn_ombrel_virtual_machine_get_type(), "vm-2");
   GObject *collector = Proxy(quarn_ombrel_history_collector_get_type(), "collector-4");
   // A row holds the stub to run, the operation name expected on the wire and the content expected
   // inside that element. The lambdas capture the proxies by reference, so these are released only
   // after the loop.
   struct Case {
      std::function<void(SoapCall *)> send;
      const char *operation;
      std::string expected;
   } cases[] = {
      {[&](SoapCall *c) {
          // The NULL argument must leave no trace: the expected content ends after extensionKey,
          // with no empty element for the certificate.
          quarn_ombrel_extension_manager_set_certificate((QuarnOmbrelExtensionManager *)extensions, "com.x", NULL, c);
       },
       "SetExtensionCertificate",
       "<_this type=\"ExtensionManager\">ExtensionManager</_this><extensionKey xsi:type=\"xsd:string\">com.x"
       "</extensionKey>"},
      {[&](SoapCall *c) {
          // The stub belongs to a base class, yet _this must carry VirtualMachine, the class of
          // the proxy it is called on.
          quarn_ombrel_extensible_managed_object_set_custom_value((QuarnOmbrelExtensibleManagedObject *)entity,
                                                                  "owner", "ops", c);
       },
       "setCustomValue",
       "<_this type=\"VirtualMachine\">vm-2</_this><key xsi:type=\"xsd:string\">owner</key><value "
       "xsi:type=\"xsd:string\">ops</value>"},
      {[&](SoapCall *c) {
          // The stub's name differs from the operation sent, which is SetCollectorPageSize; the
          // table checks the wire name.
          quarn_ombrel_history_collector_set_latest_page_size((QuarnOmbrelHistoryCollector *)collector, 25, c);
       },
       "SetCollectorPageSize",
       "<_this type=\"HistoryCollector\">collector-4</_this><maxCount xsi:type=\"xsd:int\">25</maxCount>"},
      {[&](SoapCall *c) { quarn_ombrel_history_collector_rewind((QuarnOmbrelHistoryCollector *)collector, c); },
       "RewindCollector", "<_this type=\"HistoryCollector\">collector-4</_this>"},
   };
   std::string customValue;
   for (const Case &k : cases) {
      SoapCall *call = soap_call_new();
      k.send(call);
      std::string body;
      // Two things are awaited: the last logged body must contain this operation, since the
      // previous row's body may still be the last one at first, and the call must have finished. A
      // failed call counts as finished, because the request is what is examined here. The body is
      // kept from the final poll for the checks below.
      ASSERT_TRUE(SoapTest_LoopUntil([&] {
         body = SoapRequest_LastLoggedBody(SoapRequest_World().http->log());
         return body.find(std::string("<") + k.operation + " ") != std::string::npos &&
                (soap_call_get_state(call) == SOAP_CALL_SUCCEEDED || soap_call_get_state(call) == SOAP_CALL_FAILED);
      })) << k.operation;
      // The element is matched from start tag to end tag, so an extra or reordered argument fails.
      // For RewindCollector nothing but _this may stand between the tags.
      std::string element = std::string("<") + k.operation + " xmlns=\"urn:" SOAP_TEST_ACTION "\">" + k.expected +
                            "</" + k.operation + ">";
      EXPECT_NE(body.find(element), std::string::npos) << body;
      if (strcmp(k.operation, "setCustomValue") == 0) {
         customValue = body;
      }
      gboolean isArray = TRUE;
      // A result type of 0 means that the stub announced no result, which holds for the four
      // operations in the table.
      EXPECT_EQ(soap_call_get_result_type(call, &isArray), (GType)0) << k.operation;
      g_object_unref(call);
   }
   // The fixture covers the entire body of one operation, including what surrounds the element
   // matched in the loop.
   SoapTestExpectFixture("setCustomValue", customValue);
   for (GObject *o : {extensions, entity, collector}) {
      g_object_unref(o);
   }
}

/* Set marks: an optional property gets its mark when assigned, whatever the value; a required one never. */
TEST(SoapBindingCatalogue, OptionalPropertiesAloneTakeSetMarks)
{
   SoapRegistry_SetRegistration(NULL);
   GValueArray *strings = SoapTestValueArray<const char *>(G_TYPE_STRING, {"a@b"}, g_value_set_string);
   GValueArray *none = g_value_array_new(0);
   GTimeVal beat = {1700000000, 0};
   // The set function both initialises the value with the property's type and fills it, so it
   // needs a fresh GValue on each pass. The three rows for "enabled" differ in class: FALSE leaves
   // a mark on the create spec but not on the config info, so the class decides and not the name
   // or value.
   struct Case {
      GType (*type)(void);
      const char *property;
      std::function<void(GValue *)> set;
      bool marked;
   } cases[] = {
      {quarn_ombrel_extension_get_type, "lastHeartbeatTime",
       [&](GValue *v) { g_value_init(v, soap_time_get_type()); g_value_set_boxed(v, &beat); }, false},
      {quarn_ombrel_extension_server_info_get_type, "adminEmail",
       [&](GValue *v) { g_value_init(v, g_value_array_get_type()); g_value_set_boxed(v, strings); }, false},
      {quarn_ombrel_extension_resource_info_get_type, "data",
       [&](GValue *v) { g_value_init(v, g_value_array_get_type()); g_value_set_boxed(v, none); }, false},
      {quarn_ombrel_profile_profile_create_spec_get_type, "enabled",
       [&](GValue *v) { g_value_init(v, G_TYPE_BOOLEAN); g_value_set_boolean(v, FALSE); }, true},
      {quarn_ombrel_profile_profile_config_info_get_type, "enabled",
       [&](GValue *v) { g_value_init(v, G_TYPE_BOOLEAN); g_value_set_boolean(v, FALSE); }, false},
      {quarn_ombrel_profile_apply_profile_get_type, "enabled",
       [&](GValue *v) { g_value_init(v, G_TYPE_BOOLEAN); g_value_set_boolean(v, TRUE); }, false},
   };
   for (const Case &k : cases) {
      GObject *object = G_OBJECT(g_object_new(k.type(), NULL));
      GValue v = G_VALUE_INIT;
      k.set(&v);
      g_object_set_property(object, k.property, &v);
      g_value_unset(&v);
      // The mark is object data stored under the property's name with an underscore in front, so
      // "enabled" is looked up as "_enabled".
      std::string mark = std::string("_") + k.property;
      EXPECT_EQ(g_object_get_data(object, mark.c_str()) != NULL, k.marked) << g_type_name(k.type()) << "." << k.property;
      /* A time is copied in and out: the caller's record is its own. */
      if (strcmp(k.property, "lastHeartbeatTime") == 0) {
         GTimeVal *copy = NULL;
         // Reading a boxed property hands the caller a new record, which is freed below. The
         // address must differ from the record that was set while the seconds stay the same.
         g_object_get(object, "lastHeartbeatTime", &copy, NULL);
         ASSERT_NE(copy, nullptr);
         EXPECT_NE(copy, &beat);
         EXPECT_EQ(copy->tv_sec, beat.tv_sec);
         g_free(copy);
      }
      g_object_unref(object);
   }
   // The rows refer to these arrays by reference, so they are freed only once the loop has run.
   g_value_array_free(strings);
   g_value_array_free(none);
}

/* A folder's children: marked at every assignment, read back as the proxies of the folder's connection. */
TEST(SoapBindingCatalogue, AFoldersChildrenAreItsConnectionsProxies)
{
   SoapConnection *connection = SoapTestConnection("ombrel25/4.0");
   GObject *folder = soap_connection_get_proxy(connection, "group-v3", quarn_ombrel_folder_get_type());
   g_object_ref_sink(folder);
   GObject *vm = soap_connection_get_proxy(connection, "vm-11", quarn_ombrel_virtual_machine_get_type());
   g_object_ref_sink(vm);
   GObject *pool = soap_connection_get_proxy(connection, "resgroup-2", quarn_ombrel_resource_pool_get_type());
   g_object_ref_sink(pool);
   GValueArray *children = g_value_array_new(2);
   // Each item is typed with its proxy's own class, since a folder may hold children of different
   // classes. Appending copies the value along with a reference, so the local one is unset
   // straight away.
   for (GObject *o : {vm, pool}) {
      GValue item = G_VALUE_INIT;
      g_value_init(&item, G_OBJECT_TYPE(o));
      g_value_set_object(&item, o);
      g_value_array_append(children, &item);
      g_value_unset(&item);
   }
   g_object_set(folder, "childEntity", children, NULL);
   EXPECT_NE(g_object_get_data(folder, "_childEntity"), nullptr);
   GValueArray *back = NULL;
   g_object_get(folder, "childEntity", &back, NULL);
   ASSERT_NE(back, nullptr);
   ASSERT_EQ(back->n_values, 2u);
   // The pointers themselves are compared: the folder must give back the very proxies that were
   // assigned, not new ones with the same ids.
   EXPECT_EQ(g_value_get_object(g_value_array_get_nth(back, 0)), (gpointer)vm);
   EXPECT_EQ(g_value_get_object(g_value_array_get_nth(back, 1)), (gpointer)pool);
   g_value_array_free(back);

   /* Replaced by one child, then by none, then by an empty array: marked each time. */
   g_value_array_remove(children, 1);
   // Removing the item changed only the caller's array. The folder sees the shorter list through
   // this assignment, which must replace the two children and not add to them.
   g_object_set(folder, "childEntity", children, NULL);
   g_object_get(folder, "childEntity", &back, NULL);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(back->n_values, 1u);
   g_value_array_free(back);
   // The mark left by earlier assignments is wiped by hand; otherwise the check after the next
   // assignment would pass even if that assignment set none.
   g_object_set_data(folder, "_childEntity", NULL);
   // The first NULL is the property's value and the second ends the argument list.
   g_object_set(folder, "childEntity", NULL, NULL);
   EXPECT_NE(g_object_get_data(folder, "_childEntity"), nullptr);
   g_object_get(folder, "childEntity", &back, NULL);
   // No array and an empty array are both accepted as having no children; only an array that was
   // returned has to be freed.
   EXPECT_TRUE(back == NULL || back->n_values == 0);
   if (back != NULL) {
      g_value_array_free(back);
   }
   GValueArray *empty = g_value_array_new(0);
   g_object_set_data(folder, "_childEntity", NULL);
   g_object_set(folder, "childEntity", empty, NULL);
   EXPECT_NE(g_object_get_data(folder, "_childEntity"), nullptr);
   g_value_array_free(empty);
   g_value_array_free(children);
   for (GObject *o : {folder, vm, pool}) {
      g_object_unref(o);
   }
   g_object_unref(connection);
}

/* A stub with a result announces it only on a call it is given; without one the request still goes. */
TEST_F(SoapRequestTest, AStubWithoutACallSendsAndAnnouncesNothing)
{
   GObject *extensions = Proxy(quarn_ombrel_extension_manager_get_type(), "ExtensionManager");
   SoapCall *call = soap_call_new();
   quarn_ombrel_extension_manager_get_public_key((QuarnOmbrelExtensionManager *)extensions, call);
   gboolean isArray = TRUE;
   // The result type is read right after the stub returns, before the loop is run for an answer,
   // so it has to be announced when the request is sent.
   EXPECT_EQ(soap_call_get_result_type(call, &isArray), G_TYPE_STRING);
   EXPECT_FALSE(isArray);
   // The log's length serves as an offset, so that the search below skips everything logged up to
   // this point.
   size_t before = SoapRequest_World().http->log().size();
   quarn_ombrel_extension_manager_get_public_key((QuarnOmbrelExtensionManager *)extensions, NULL);
   // Besides the new log text, the connection's in-flight count must drop to zero, so that the
   // call and the proxy are not released while a request is still running.
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      std::string log = SoapRequest_World().http->log();
      return log.size() > before && log.find("GetPublicKey", before) != std::string::npos &&
             SoapConnection_InFlight(connection_) == 0;
   }));
   g_object_unref(call);
   g_object_unref(extensions);
}

/* An array of any values: plain values read back equal, managed objects as the session's proxies. */
TEST(SoapBindingCatalogue, AnArrayOfAnyKeepsObjectsAsTheirSessionsProxies)
{
   SoapConnection *connection = SoapTestConnection("ombrel25/4.0");
   GObject *summary = G_OBJECT(g_object_new(quarn_ombrel_policy_manager_policy_summary_get_type(), NULL));
   GValueArray *strings = SoapTestValueArray<const char *>(G_TYPE_STRING, {"a", "b", "c"}, g_value_set_string);
   g_object_set(summary, "values", strings, NULL);
   GValueArray *back = NULL;
   g_object_get(summary, "values", &back, NULL);
   ASSERT_NE(back, nullptr);
   ASSERT_EQ(back->n_values, 3u);
   for (guint i = 0; i < 3; i++) {
      EXPECT_STREQ(g_value_get_string(g_value_array_get_nth(back, i)),
                   g_value_get_string(g_value_array_get_nth(strings, i)));
   }
   g_value_array_free(back);

   GObject *vm = soap_connection_get_proxy(connection, "vm-1", quarn_ombrel_virtual_machine_get_type());
   g_object_ref_sink(vm);
   GObject *host = soap_connection_get_proxy(connection, "host-9", quarn_ombrel_host_system_get_type());
   g_object_ref_sink(host);
   // Builds an array that holds its own reference to each object. A null item has no class to ask
   // for, so it is given the virtual machine type; reading the type from the null pointer would
   // crash.
   auto objects = [](std::initializer_list<GObject *> items) {
      GValueArray *array = g_value_array_new(2);
      for (GObject *o : items) {
         GValue v = G_VALUE_INIT;
         g_value_init(&v, o != nullptr ? G_OBJECT_TYPE(o) : quarn_ombrel_virtual_machine_get_type());
         g_value_set_object(&v, o);
         g_value_array_append(array, &v);
         g_value_unset(&v);
      }
      return array;
   };
   GValueArray *two = objects({vm, host});
   g_object_set(summary, "values", two, NULL);
   g_object_get(summary, "values", &back, NULL);
   ASSERT_NE(back, nullptr);
   ASSERT_EQ(back->n_values, 2u);
   // The summary was created without a connection, yet it must return the same instances that the
   // connection handed out.
   EXPECT_EQ(g_value_get_object(g_value_array_get_nth(back, 0)), (gpointer)vm);
   EXPECT_EQ(g_value_get_object(g_value_array_get_nth(back, 1)), (gpointer)host);
   g_value_array_free(back);

   /* A null object is no identifier: one proxy comes back. */
   GValueArray *withNull = objects({vm, nullptr});
   g_object_set(summary, "values", withNull, NULL);
   g_object_get(summary, "values", &back, NULL);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(back->n_values, 1u);
   g_value_array_free(back);

   /* Replaced and then cleared, the summary holds nothing of the proxies: dropped by their last holders, they go. */
   g_object_set(summary, "values", two, NULL);
   // Overwriting the objects with strings and then with NULL exercises both ways of letting them
   // go. Had either step left a reference behind, the weak pointers below would not be cleared.
   g_object_set(summary, "values", strings, NULL);
   g_object_set(summary, "values", NULL, NULL);
   g_object_get(summary, "values", &back, NULL);
   EXPECT_TRUE(back == NULL || back->n_values == 0);
   if (back != NULL) {
      g_value_array_free(back);
   }
   GObject *vmWeak = vm, *hostWeak = host;
   // GObject sets a weak pointer to NULL when its object is disposed of, so these must be
   // registered while the test still holds its references.
   g_object_add_weak_pointer(vm, (gpointer *)&vmWeak);
   g_object_add_weak_pointer(host, (gpointer *)&hostWeak);
   // Both arrays hold references of their own: vm is in each of them, host only in the first. They
   // have to be freed before the unrefs below can be the last ones. The connection is still alive
   // here, so the checks also show that it does not keep its proxies alive.
   g_value_array_free(two);
   g_value_array_free(withNull);
   g_object_unref(vm);
   g_object_unref(host);
   EXPECT_EQ(vmWeak, nullptr);
   EXPECT_EQ(hostWeak, nullptr);

   /* The any kind: an object reads back as its proxy, a plain value as a copy. */
   GObject *update = G_OBJECT(g_object_new(quarn_ombrel_option_array_update_spec_get_type(), NULL));
   GObject *option = G_OBJECT(g_object_new(quarn_ombrel_option_option_value_get_type(), NULL));
   GObject *pool = soap_connection_get_proxy(connection, "resgroup-4", quarn_ombrel_resource_pool_get_type());
   g_object_ref_sink(pool);
   GValue inner = G_VALUE_INIT;
   g_value_init(&inner, G_OBJECT_TYPE(pool));
   g_value_set_object(&inner, pool);
   g_object_set(update, "removeKey", &inner, NULL);
   // The local value is cleared before the property is read, so what comes back must be held by
   // the update object itself.
   g_value_unset(&inner);
   GValue *held = NULL;
   g_object_get(update, "removeKey", &held, NULL);
   ASSERT_NE(held, nullptr);
   ASSERT_TRUE(G_VALUE_HOLDS_OBJECT(held));
   EXPECT_EQ(g_value_get_object(held), (gpointer)pool);
   // The value read back is a boxed copy that belongs to the caller. Freeing it as a boxed GValue
   // also releases the reference to the pool inside it.
   g_boxed_free(G_TYPE_VALUE, held);
   // Unsetting left the GValue zeroed, which is what allows it to be initialised again with
   // another type.
   g_value_init(&inner, G_TYPE_STRING);
   g_value_set_string(&inner, "config.x");
   g_object_set(option, "value", &inner, NULL);
   g_object_get(option, "value", &held, NULL);
   ASSERT_NE(held, nullptr);
   EXPECT_STREQ(g_value_get_string(held), "config.x");
   // The text is equal but the address must differ, so a later change to the caller's value cannot
   // reach the option.
   EXPECT_NE(g_value_get_string(held), g_value_get_string(&inner));
   g_boxed_free(G_TYPE_VALUE, held);
   g_value_unset(&inner);

   for (GObject *o : {update, option, pool, summary}) {
      g_object_unref(o);
   }
   g_value_array_free(strings);
   g_object_unref(connection);
}

/* A reference received in an answer reads as the session's proxy for its id, the same one while it lives. */
TEST_F(SoapRequestTest, AReceivedReferenceReadsAsOneProxy)
{
   // The dvs element holds just an id and a type attribute; the proxy has to be made from these
   // two.
   std::string inner = "<ProbeResponse xmlns=\"urn:test/2.0\"><returnval xsi:type=\"DvsEventArgument\">"
                       "<name>switch-a</name><dvs type=\"DistributedVirtualSwitch\">dvs-1</dvs></returnval>"
                       "</ProbeResponse>";
   GValue value = G_VALUE_INIT;
   ASSERT_TRUE(Read(inner, quarn_ombrel_event_dvs_event_argument_get_type(), false, &value));
   GObject *argument = static_cast<GObject *>(g_value_get_object(&value));
   ASSERT_NE(argument, nullptr);
   GObject *first = NULL, *second = NULL;
   g_object_get(argument, "dvs", &first, NULL);
   // The second read happens while the first proxy is still held, which is the condition for
   // getting the same instance. Each read adds its own reference, hence the two unrefs below
   // although there is one object.
   g_object_get(argument, "dvs", &second, NULL);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first, second);
   EXPECT_STREQ(reinterpret_cast<SoapProxy *>(first)->id, "dvs-1");
   EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(first, quarn_ombrel_distributed_virtual_switch_get_type()));
   g_object_unref(first);
   g_object_unref(second);
   g_value_unset(&value);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
