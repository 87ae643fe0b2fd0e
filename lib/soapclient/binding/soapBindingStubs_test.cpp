/*
 * soapBindingStubs_test.cpp --
 *
 *    Tests of the generated method stubs through the runtime's invoke and
 *    the loopback test server: the operation element and its children as
 *    the server logged them, the result type each stub announces, optional
 *    and empty arguments, the caller's arguments left as they were, a
 *    secret's text wiped; each request judged by xmllint against the XML
 *    Schema the generator writes from the schema file; the logged requests
 *    of a few stubs byte for byte (testdata/requests); the version tags'
 *    getters and the module records
 *    of the registry; which properties a connection's version writes.
 */
#include "soapclient/soapRequestTestUtil.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "soapclient/binding/soapBindingSupport.h"
#include "soapclient/binding/soapBindingTestUtil.h"
#include "soapfixture/soapFixture.h"
#include "testsupport/tempRoot.h"

// GLib marks GValueArray and its functions as deprecated, and the stubs take and return such
// arrays, so the warnings are silenced from here to the matching end macro at the bottom.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// SOAP_BINDING_TEST_DATA is a string macro that the build has to define. The case name is the
// file's base name, so "login" gives requests/login.xml under that directory, and the byte
// comparison and the schema test both read that same file.
std::string
Golden(const std::string &name)
{
   return std::string(SOAP_BINDING_TEST_DATA) + "/requests/" + name + ".xml";
}

// Counts newline characters, so text after the last newline adds nothing. Send takes this count
// before and after a stub call and treats a rise as proof that a further line was logged.
size_t
LogLines(const std::string &log)
{
   return (size_t)std::count(log.begin(), log.end(), '\n');
}

/* The operation element of a request's body: its name and its children's names. */
struct Sent {
   // The local name without its prefix; empty when the text did not parse or had no operation
   // element.
   std::string operation;
   // One "name=text" entry per child element, in document order, so comparing two vectors checks
   // the order of the arguments as well as their values.
   std::vector<std::string> children;
   // The raw request text, set even when parsing fails, so that a failed expectation can still
   // print what was sent.
   std::string body;
};

// Splits a logged request into its operation and arguments. Text that is not well-formed gives a
// Sent with an empty operation and no children but with its body kept, so the caller's comparison
// fails with the text at hand instead of crashing here.
Sent
Parse(const std::string &body)
{
   Sent sent;
   sent.body = body;
   xmlDocPtr doc = xmlReadMemory(body.data(), (int)body.size(), "request.xml", NULL, XML_PARSE_NONET);
   if (doc == NULL) {
      return sent;
   }
   xmlNodePtr node = xmlDocGetRootElement(doc);
   // Looks among the envelope's children for Body by name, so a header element ahead of it is
   // skipped. The loop ends with node NULL when there is no root or no Body, and the next step
   // tests for that.
   for (node = node != NULL ? node->children : NULL; node != NULL; node = node->next) {
      if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST "Body") == 0) {
         break;
      }
   }
   xmlNodePtr op = node != NULL ? xmlFirstElementChild(node) : NULL;
   if (op != NULL) {
      sent.operation = (const char *)op->name;
      for (xmlNodePtr c = xmlFirstElementChild(op); c != NULL; c = xmlNextElementSibling(c)) {
         // The content is the joined text of the element and its descendants, so a data object
         // collapses into one string: a disk name "naa.1" followed by a partition of 0 reads
         // "naa.10". The tables below are written in this form. The returned copy must go back
         // through xmlFree.
         xmlChar *text = xmlNodeGetContent(c);
         sent.children.push_back(std::string((const char *)c->name) + "=" + (const char *)text);
         xmlFree(text);
      }
   }
   xmlFreeDoc(doc);
   return sent;
}

/* The names of the children of the first element named name in a document. */
void
FindChildren(xmlNodePtr node, const char *name, std::vector<std::string> *out, bool *found)
{
   // A depth-first walk in document order. Testing *found in the loop condition also stops the
   // callers up the recursion, so after the first match no later sibling at a higher level adds
   // names to out.
   for (; node != NULL && !*found; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) {
         continue;
      }
      // A matching element is not searched further: its direct children are listed and the walk
      // ends, so a nested element of the same name contributes nothing but its name.
      if (xmlStrcmp(node->name, BAD_CAST name) == 0) {
         for (xmlNodePtr c = xmlFirstElementChild(node); c != NULL; c = xmlNextElementSibling(c)) {
            out->push_back((const char *)c->name);
         }
         *found = true;
         return;
      }
      FindChildren(node->children, name, out, found);
   }
}

// Returns an empty vector in three cases that look alike to the caller: the text does not parse,
// the element is absent, or the element has no child elements. Written puts the element's type in
// front for this reason.
std::vector<std::string>
ChildrenOf(const std::string &text, const char *name)
{
   std::vector<std::string> out;
   bool found = false;
   xmlDocPtr doc = xmlReadMemory(text.data(), (int)text.size(), "r.xml", NULL, XML_PARSE_NONET);
   if (doc != NULL) {
      FindChildren(xmlDocGetRootElement(doc), name, &out, &found);
      xmlFreeDoc(doc);
   }
   return out;
}

// The caller owns the array and frees it with g_value_array_free. An empty list gives an array of
// zero elements, not NULL; the tests use both, since an argument may be given but empty or left
// out altogether.
GValueArray *
Strings(std::initializer_list<const char *> items)
{
   GValueArray *array = g_value_array_new(0);
   for (const char *item : items) {
      // g_value_init needs a zeroed value, hence a fresh one for each item. The append copies the
      // value into the array, so unsetting v afterwards releases just the local text.
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, item);
      g_value_array_append(array, &v);
      g_value_unset(&v);
   }
   return array;
}

/* The operation element of a request, alone in a document of its own (with its namespaces). */
std::string
OperationDocument(const std::string &request)
{
   std::string out;
   xmlDocPtr doc = xmlReadMemory(request.data(), (int)request.size(), "r.xml", NULL, XML_PARSE_NONET);
   // Takes the envelope's first element child as the body, without looking at its name as Parse
   // does. A request with a header in front of its body would yield the header's first child here.
   xmlNodePtr body = doc != NULL ? xmlFirstElementChild(xmlDocGetRootElement(doc)) : NULL;
   xmlNodePtr op = body != NULL ? xmlFirstElementChild(body) : NULL;
   if (op != NULL) {
      xmlDocPtr alone = xmlNewDoc(BAD_CAST "1.0");
      // The 1 asks for a deep copy with attributes, namespaces and children. Once the copy is the
      // root of alone it belongs to that document and is freed with it, while the source document
      // keeps its own tree.
      xmlNodePtr copy = xmlDocCopyNode(op, alone, 1);
      xmlDocSetRootElement(alone, copy);
      /* The envelope's prefixes, which attribute values (xsi:type="xsd:string") use too. */
      for (xmlNsPtr ns = xmlDocGetRootElement(doc)->nsDef; ns != NULL; ns = ns->next) {
         // libxml2 does not look for prefixes inside attribute values, so copying the element
         // would not bring along a declaration used only there, and the validator could not
         // resolve the type name. A prefix the copy already resolves is skipped, as it must not be
         // declared twice on one element.
         if (xmlSearchNs(alone, copy, ns->prefix) == NULL) {
            xmlNewNs(copy, ns->href, ns->prefix);
         }
      }
      // Makes the namespace references inside the copied tree point at declarations within that
      // tree, so that the dumped text stands on its own without the envelope.
      xmlReconciliateNs(alone, copy);
      xmlChar *text = NULL;
      int size = 0;
      xmlDocDumpMemory(alone, &text, &size);
      out.assign((const char *)text, size);
      xmlFree(text);
      xmlFreeDoc(alone);
   }
   // xmlFreeDoc accepts NULL, so unparsable input also passes through here and the function
   // returns an empty string, which xmllint then rejects as a document.
   xmlFreeDoc(doc);
   return out;
}

/* The generated XML Schema of the requests (namespace of the test connection) under root. */
std::string
WriteSchema(const TempRoot &root)
{
   std::string xsd = root.path("soapBinding.xsd");
   // The shell runs echo only when the generator exits with success, so the word "ok" in the
   // captured output stands for the exit status. The namespace given here has to match the one in
   // the requests, or xmllint would find no declaration for the operation elements.
   std::string made = TestSupport_RunCommand(std::string("'") + SOAP_BINDING_GEN + "' --xsd '" + xsd +
                                             "' --xsd-namespace urn:test/2.0 '" + SOAP_BINDING_SCHEMA +
                                             "' && echo ok");
   // An empty path reports failure; the callers check for it with ASSERT_NE before they validate
   // anything against the schema.
   return made.find("ok") != std::string::npos ? xsd : "";
}

/* xmllint's verdict on the request's operation element against the schema xsd. */
std::string
Validate(const TempRoot &root, const std::string &xsd, const std::string &request)
{
   // The same file name serves for each request, so a verdict must be taken before the next
   // request is written.
   std::string file = root.path("request.xml");
   TestSupport_WriteFile(file, OperationDocument(request));
   // xmllint prints its verdict on standard error, hence the redirection. The verdict ends in
   // "validates" or "fails to validate"; the second does not contain the first, so a plain search
   // for "validates" tells them apart.
   return TestSupport_RunCommand("xmllint --noout --schema '" + xsd + "' '" + file + "' 2>&1");
}

/* A stub call of a table and what its request and announced result are to be. */
struct StubCase {
   // Label printed with a failed expectation, as the cases of a table share the same checking
   // code.
   const char *what;
   // The lambdas of the tables capture the test's locals by reference, so the arrays and objects
   // they use must stay alive until SendEach has returned.
   std::function<void(SoapCall *)> send;
   // When false, send receives NULL in place of a call; there is then nothing to ask for a result
   // type, and announced and isArray are not compared.
   bool withCall;
   const char *operation;
   // Expected arguments in the "name=text" form that Parse produces, starting with the target
   // object as "_this".
   std::vector<std::string> children;
   GType announced; /* 0: no result (the call holds no result type) */
   gboolean isArray;
   // Comes last and has a default so that a table entry may leave it out. False skips the schema
   // check alone; operation, arguments and announced type are compared all the same.
   bool valid = true; /* every required argument given: the request is valid */
};

// Fixture for the stub tests: it keeps one proxy for each target that several cases share, and
// offers Send for a single stub call and SendEach for a table of them. Calls run one at a time,
// because Send identifies a request by its being the last one in the server's log.
class SoapStubTest : public SoapRequestTest {
protected:
   void SetUp() override
   {
      // The base class is set up before the proxies are made, and TearDown mirrors this by
      // releasing the proxies before it calls the base class.
      SoapRequestTest::SetUp();
      collector_ = Proxy(quarn_zelmo_core_property_collector_get_type(), "propertyCollector");
      filter_ = Proxy(quarn_zelmo_core_property_collector_filter_get_type(), "filter-1");
      diagnostics_ = Proxy(quarn_ombrel_diagnostic_manager_get_type(), "diagMgr");
      fields_ = Proxy(quarn_ombrel_custom_fields_manager_get_type(), "fieldsMgr");
      agents_ = Proxy(quarn_ombrel_agent_manager_get_type(), "agentMgr");
      alarms_ = Proxy(quarn_ombrel_alarm_alarm_manager_get_type(), "alarmMgr");
      specs_ = Proxy(quarn_ombrel_customization_spec_manager_get_type(), "specMgr");
      sessions_ = Proxy(quarn_ombrel_session_manager_get_type(), "SessionManager");
      root_ = Proxy(quarn_ombrel_service_instance_get_type(), "ServiceInstance");
      vm_ = Proxy(quarn_ombrel_virtual_machine_get_type(), "vm-1");
   }
   void TearDown() override
   {
      // g_clear_object drops the reference and resets the member, and passes over a NULL member,
      // so this also works when SetUp did not get as far as making all the proxies.
      for (GObject **p : {&collector_, &filter_, &diagnostics_, &fields_, &agents_, &alarms_,
                          &specs_, &sessions_, &root_, &vm_}) {
         g_clear_object(p);
      }
      SoapRequestTest::TearDown();
   }

   /*
    * Runs send (a stub call with call, or with NULL when withCall is
    * false) and the loop until the server logged the request and the
    * call is final; the request and the call's announced result.
    */
   Sent Send(const std::function<void(SoapCall *)> &send, bool withCall, GType *announced = NULL,
             gboolean *isArray = NULL)
   {
      // Taken before the stub runs, so that the line of an earlier request cannot satisfy the wait
      // below.
      size_t before = LogLines(SoapRequest_World().http->log());
      SoapCall *call = withCall ? soap_call_new() : NULL;
      send(call);
      if (call != NULL) {
         // The stub has to hand over the request before it returns: the state is checked here
         // without the main loop having run in between.
         EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_SENT);
         gboolean array = FALSE;
         // Read while the call is still waiting for its answer, which shows that the type comes
         // from the stub and not from the response.
         GType type = soap_call_get_result_type(call, &array);
         if (announced != NULL) {
            *announced = type;
         }
         if (isArray != NULL) {
            *isArray = array;
         }
      }
      // Waits for three things: a final state if there is a call, a new line in the log, and no
      // request in flight. The last two are what shows that a call-less request is over, and an
      // idle connection keeps one case from running into the next. A failed call counts as final
      // too, since the subject is the request and not the answer.
      EXPECT_TRUE(SoapTest_LoopUntil([&] {
         bool final = call == NULL || soap_call_get_state(call) == SOAP_CALL_SUCCEEDED ||
                      soap_call_get_state(call) == SOAP_CALL_FAILED;
         return final && LogLines(SoapRequest_World().http->log()) > before &&
                SoapConnection_InFlight(connection_) == 0;
      }));
      if (call != NULL) {
         g_object_unref(call);
      }
      // Relies on the wait above: the last logged body is this call's request because nothing else
      // was sent meanwhile.
      return Parse(SoapRequest_LastLoggedBody(SoapRequest_World().http->log()));
   }

   /*
    * Sends each case and checks the request it logged (its operation, its
    * arguments in order, valid against the schema when the case says so)
    * and, with a call, the result type the call announced.
    */
   void SendEach(std::span<const StubCase> cases)
   {
      // The schema is generated once and then serves the whole table, since running the generator
      // for each case would give the same file.
      TempRoot root;
      std::string xsd = WriteSchema(root);
      // ASSERT_NE returns from SendEach alone. The calling test carries on after it, so its arrays
      // and objects are still released.
      ASSERT_NE(xsd, "");
      for (const StubCase &k : cases) {
         // Reset for each case; without a call Send leaves both untouched.
         GType announced = 0;
         gboolean isArray = FALSE;
         Sent sent = Send(k.send, k.withCall, &announced, &isArray);
         if (k.valid) {
            std::string verdict = Validate(root, xsd, sent.body);
            // The verdict is printed with the failure, so xmllint's own message names the element
            // that broke the schema.
            EXPECT_NE(verdict.find("validates"), std::string::npos) << k.what << ": " << verdict;
         }
         EXPECT_EQ(sent.operation, k.operation) << k.what << "\n" << sent.body;
         EXPECT_EQ(sent.children, k.children) << k.what << "\n" << sent.body;
         if (k.withCall) {
            EXPECT_EQ(announced, k.announced) << k.what;
            EXPECT_EQ(isArray, k.isArray) << k.what;
         }
      }
   }

   // Each member holds a reference that TearDown gives up; NULL until SetUp has filled it.
   GObject *collector_ = NULL, *filter_ = NULL, *diagnostics_ = NULL, *fields_ = NULL,
           *agents_ = NULL, *alarms_ = NULL, *specs_ = NULL, *sessions_ = NULL, *root_ = NULL, *vm_ = NULL;
};

// Plain C casts without a GType check. The fixture keeps GObject pointers so that one loop can
// release them, while the stubs are declared for the concrete proxy types.
#define DIAG(o) ((QuarnOmbrelDiagnosticManager *)(o))
#define FIELDS(o) ((QuarnOmbrelCustomFieldsManager *)(o))
#define AGENTS(o) ((QuarnOmbrelAgentManager *)(o))
#define ALARMS(o) ((QuarnOmbrelAlarmAlarmManager *)(o))
#define SPECS(o) ((QuarnOmbrelCustomizationSpecManager *)(o))
#define COLLECTOR(o) ((QuarnZelmoCorePropertyCollector *)(o))

// One table for the simple argument kinds: strings, integers, booleans and arrays, given, empty or
// left out, together with the kinds of result a stub can announce.
TEST_F(SoapStubTest, EachStubSendsItsOperationWithItsArgumentsInOrderAndAnnouncesItsResult)
{
   GValueArray *three = Strings({"a", "b", "c"});
   // An array without elements, as opposed to NULL. It writes no element: in the merge case the
   // three sources are followed directly by the label, and in the content retrieval the target
   // stands alone.
   GValueArray *empty = Strings({});
   GObject *userDir = Proxy(quarn_ombrel_user_directory_get_type(), "userDirectory");
   GObject *vapp = Proxy(quarn_ombrel_virtual_app_get_type(), "vapp-1");
   GObject *index = Proxy(quarn_ombrel_search_index_get_type(), "searchIndex");
   // An announced type of 0 marks an operation that returns no value. Array arguments are expected
   // as repeated elements without a wrapper, so "a", "b" and "c" passed as options appear as three
   // options entries.
   const StubCase cases[] = {
      {"both optional arguments left out",
       [&](SoapCall *c) { quarn_ombrel_diagnostic_manager_select_logs(DIAG(diagnostics_), NULL, NULL, c); },
       true, "SelectLogs", {"_this=diagMgr"}, 0, FALSE},
      {"the first left out, the second written",
       [&](SoapCall *c) { quarn_ombrel_diagnostic_manager_select_logs(DIAG(diagnostics_), NULL, "k2", c); },
       true, "SelectLogs", {"_this=diagMgr", "logKey=k2"}, 0, FALSE},
      {"a required string given as NULL",
       [&](SoapCall *c) { quarn_ombrel_alarm_alarm_manager_clear(ALARMS(alarms_), NULL, c); },
       true, "ClearAlarm", {"_this=alarmMgr"}, 0, FALSE, false},
      {"an optional string given as NULL",
       [&](SoapCall *c) { quarn_zelmo_core_property_collector_check_for_updates(COLLECTOR(collector_), NULL, c); },
       true, "CheckForUpdates", {"_this=propertyCollector"}, quarn_zelmo_core_update_set_get_type(), FALSE},
      {"an array of int announced",
       [&](SoapCall *c) { quarn_ombrel_agent_manager_query_ports(AGENTS(agents_), c); },
       true, "QueryAgentPorts", {"_this=agentMgr"}, G_TYPE_INT, TRUE},
      {"an array of data objects announced",
       [&](SoapCall *c) { quarn_zelmo_core_property_collector_retrieve_contents(COLLECTOR(collector_), empty, c); },
       true, "RetrieveContents", {"_this=propertyCollector"}, quarn_zelmo_core_object_content_get_type(), TRUE},
      {"a string announced",
       [&](SoapCall *c) { quarn_ombrel_diagnostic_manager_query_log_location(DIAG(diagnostics_), c); },
       true, "QueryLogLocation", {"_this=diagMgr"}, G_TYPE_STRING, FALSE},
      {"a boolean announced",
       [&](SoapCall *c) { quarn_ombrel_custom_fields_manager_has_field(FIELDS(fields_), "f", c); },
       true, "HasFieldNamed", {"_this=fieldsMgr", "name=f"}, G_TYPE_BOOLEAN, FALSE},
      {"an int announced, the optional array left out",
       [&](SoapCall *c) { quarn_ombrel_custom_fields_manager_count_fields(FIELDS(fields_), "f", NULL, c); },
       true, "CountFields", {"_this=fieldsMgr", "name=f"}, G_TYPE_INT, FALSE},
      {"without a call",
       [&](SoapCall *c) { quarn_ombrel_custom_fields_manager_count_fields(FIELDS(fields_), "g", three, c); },
       false, "CountFields", {"_this=fieldsMgr", "name=g", "options=a", "options=b", "options=c"}, 0, FALSE},
      {"the login without a locale",
       [&](SoapCall *c) { quarn_ombrel_session_manager_login((QuarnOmbrelSessionManager *)sessions_, "user", "pw", NULL, c); },
       true, "Login", {"_this=SessionManager", "userName=user", "password=pw"},
       quarn_ombrel_user_session_get_type(), FALSE},
      {"the content retrieval",
       [&](SoapCall *c) { quarn_ombrel_service_instance_retrieve_content((QuarnOmbrelServiceInstance *)root_, c); },
       true, "RetrieveServiceContent", {"_this=ServiceInstance"},
       quarn_ombrel_service_instance_content_get_type(), FALSE},
      {"three elements, none, then a further argument",
       [&](SoapCall *c) { quarn_ombrel_customization_spec_manager_merge(SPECS(specs_), three, empty, "l", c); },
       true, "MergeCustomizationSpecs", {"_this=specMgr", "sources=a", "sources=b", "sources=c", "label=l"},
       0, FALSE},
      {"an int and a boolean",
       [&](SoapCall *c) { quarn_ombrel_agent_manager_set_port(AGENTS(agents_), -7, TRUE, c); },
       true, "SetAgentPort", {"_this=agentMgr", "port=-7", "secure=true"}, 0, FALSE},
      {"an operation name of its own",
       [&](SoapCall *c) { quarn_ombrel_virtual_machine_answer((QuarnOmbrelVirtualMachine *)vm_, "q-1", "2", c); },
       true, "AnswerVM", {"_this=vm-1", "questionId=q-1", "answerChoice=2"}, 0, FALSE},
      {"an array of boolean announced",
       [&](SoapCall *c) {
          // Shows an array on both sides: three strings go out as three group elements, and the
          // announced result is boolean with the array flag set, not an array type of its own.
          quarn_ombrel_user_directory_check_group_membership((QuarnOmbrelUserDirectory *)userDir, "u", three, c);
       },
       true, "CheckGroupMembership", {"_this=userDirectory", "userName=u", "group=a", "group=b", "group=c"},
       G_TYPE_BOOLEAN, TRUE},
      {"an operation name with a lower-case initial",
       [&](SoapCall *c) { quarn_ombrel_virtual_app_unregister((QuarnOmbrelVirtualApp *)vapp, c); },
       true, "unregisterVApp_Task", {"_this=vapp-1"}, quarn_ombrel_task_get_type(), FALSE},
      {"an optional reference left out before a string and a boolean",
       [&](SoapCall *c) {
          // The NULL reference leaves no empty element behind, so ip comes straight after the
          // target although it is the third argument of the operation.
          quarn_ombrel_search_index_find_by_ip((QuarnOmbrelSearchIndex *)index, NULL, "10.0.0.5", TRUE, c);
       },
       true, "FindByIp", {"_this=searchIndex", "ip=10.0.0.5", "vmSearch=true"},
       quarn_ombrel_managed_entity_get_type(), FALSE},
      {"a filter destroyed",
       [&](SoapCall *c) { quarn_zelmo_core_property_collector_filter_destroy((QuarnZelmoCorePropertyCollectorFilter *)filter_, c); },
       true, "DestroyPropertyFilter", {"_this=filter-1"}, 0, FALSE},
   };
   SendEach(cases);
   // Released after the whole table has run, as the lambdas refer to these arrays by reference.
   g_value_array_free(three);
   g_value_array_free(empty);
   for (GObject *o : {userDir, vapp, index}) {
      g_object_unref(o);
   }
}

/* A data object of type with string or boolean properties set (name, value; NULL value: TRUE). */
GObject *
Data(GType type, std::initializer_list<std::pair<const char *, const char *>> props = {})
{
   GObject *o = G_OBJECT(g_object_new(type, NULL));
   for (const auto &[name, value] : props) {
      if (value == NULL) {
         // NULL in the table means TRUE, so this helper cannot set a string property to NULL;
         // leaving the pair out keeps the property unset, which matters for optional ones.
         g_object_set(o, name, TRUE, NULL);
      } else {
         g_object_set(o, name, value, NULL);
      }
   }
   return o;
}

/*
 * The class side's stubs: each sends its operation with its arguments in
 * order and announces its result; optional arguments left out when NULL,
 * a required object given as NULL passed as a value that writes nothing;
 * the argument objects keep their reference counts.
 */
TEST_F(SoapStubTest, TheClassSideStubsSendTheirArgumentsAndAnnounceTheirResults)
{
   GObject *disks = Proxy(quarn_ombrel_host_disk_manager_get_type(), "diskMgr");
   GObject *folder = Proxy(quarn_ombrel_folder_get_type(), "group-v1");
   GObject *firewall = Proxy(quarn_ombrel_host_firewall_system_get_type(), "firewall-1");
   GObject *network = Proxy(quarn_ombrel_host_network_system_get_type(), "network-1");
   GObject *task = Proxy(quarn_ombrel_task_get_type(), "task-7");
   GObject *storage = Proxy(quarn_ombrel_host_storage_system_get_type(), "storage-1");
   GObject *clock = Proxy(quarn_ombrel_host_date_time_system_get_type(), "clock-1");
   GObject *autoStart = Proxy(quarn_ombrel_host_auto_start_manager_get_type(), "autoStart-1");
   GObject *list = Proxy(quarn_ombrel_view_list_view_get_type(), "session[1]list");
   GObject *view = Proxy(quarn_ombrel_view_view_get_type(), "session[1]view");
   GObject *vapp = Proxy(quarn_ombrel_virtual_app_get_type(), "vapp-2");
   GObject *browser = Proxy(quarn_ombrel_host_datastore_browser_get_type(), "browser-1");
   GObject *modules = Proxy(quarn_ombrel_host_kernel_module_system_get_type(), "modules-1");

   // These objects set just a few properties, and the expected text shows what the others
   // contribute. The DNS settings give "falsehd": a boolean that was not set is written as false,
   // followed by host name "h" and domain name "d".
   GObject *policy = Data(quarn_ombrel_host_firewall_info_default_policy_get_type(), {{"incomingBlocked", NULL}});
   GObject *dns = Data(quarn_ombrel_host_dns_config_get_type(), {{"hostName", "h"}, {"domainName", "d"}});
   GObject *route = Data(quarn_ombrel_host_ip_route_config_get_type(), {{"defaultGateway", "10.0.0.1"}});
   // No property is set, so the fault is expected as an element without text.
   GObject *fault = Data(soap_fault_get_type());
   GObject *extent = Data(quarn_ombrel_host_scsi_disk_partition_get_type(), {{"diskName", "naa.1"}});
   GObject *lunPolicy = Data(quarn_ombrel_host_multipath_info_logical_unit_policy_get_type(), {{"policy", "fixed"}});
   GObject *discovery = Data(quarn_ombrel_host_internet_scsi_hba_discovery_properties_get_type());
   GObject *ip = Data(quarn_ombrel_host_internet_scsi_hba_ipproperties_get_type(), {{"address", "10.0.0.9"}});
   GObject *dhcp = Data(quarn_ombrel_host_dhcp_service_config_get_type(), {{"key", "k1"}});
   GObject *search = Data(quarn_ombrel_host_datastore_browser_search_spec_get_type(), {{"sortFoldersFirst", NULL}});
   // The result argument takes a value of whatever type it holds, so it is passed as a GValue; the
   // fixture test below sends an int in the same place.
   GValue done = G_VALUE_INIT;
   g_value_init(&done, G_TYPE_STRING);
   g_value_set_string(&done, "done");
   // The objects passed as arguments, in contrast to those used as targets. The view is a proxy
   // but stands here too, because one case passes it as an argument.
   std::vector<GObject *> arguments = {policy, dns, route, fault, extent, lunPolicy, discovery, ip, dhcp, search, view};
   std::vector<guint> refs;
   // Counted before the first stub runs. A reference that a stub or a finished call failed to give
   // back would show as a difference after the table.
   for (GObject *o : arguments) {
      refs.push_back(o->ref_count);
   }

   const gint running = 1, error = 3; /* the task states "running" and "error" */
   const StubCase cases[] = {
      {"no arguments, a proxy type without fields announced",
       [&](SoapCall *c) { quarn_ombrel_host_disk_manager_open_lease((QuarnOmbrelHostDiskManager *)disks, c); },
       true, "OpenDiskManagerLease", {"_this=diskMgr"}, quarn_ombrel_host_disk_manager_lease_get_type(), FALSE},
      {"a string, the folder type announced",
       [&](SoapCall *c) { quarn_ombrel_folder_create_folder((QuarnOmbrelFolder *)folder, "f&1", c); },
       true, "CreateFolder", {"_this=group-v1", "name=f&1"}, quarn_ombrel_folder_get_type(), FALSE},
      {"a required string given as NULL",
       [&](SoapCall *c) { quarn_ombrel_folder_create_folder((QuarnOmbrelFolder *)folder, NULL, c); },
       true, "CreateFolder", {"_this=group-v1"}, quarn_ombrel_folder_get_type(), FALSE, false},
      {"a data object",
       [&](SoapCall *c) {
          quarn_ombrel_host_firewall_system_update_default_policy(
             (QuarnOmbrelHostFirewallSystem *)firewall, (QuarnOmbrelHostFirewallInfoDefaultPolicy *)policy, c);
       },
       true, "UpdateDefaultPolicy", {"_this=firewall-1", "defaultPolicy=true"}, 0, FALSE},
      {"the DNS configuration",
       [&](SoapCall *c) {
          quarn_ombrel_host_network_system_update_dns_config((QuarnOmbrelHostNetworkSystem *)network,
                                                             (QuarnOmbrelHostDnsConfig *)dns, c);
       },
       true, "UpdateDnsConfig", {"_this=network-1", "config=falsehd"}, 0, FALSE},
      {"the route configuration",
       [&](SoapCall *c) {
          quarn_ombrel_host_network_system_update_ip_route_config((QuarnOmbrelHostNetworkSystem *)network,
                                                                  (QuarnOmbrelHostIpRouteConfig *)route, c);
       },
       true, "UpdateIpRouteConfig", {"_this=network-1", "config=10.0.0.1"}, 0, FALSE},
      {"the console's route configuration under the same element name, without a call",
       [&](SoapCall *c) {
          // Uses the same element name and the same object as the case before, so the operation
          // name is what tells the two requests apart.
          quarn_ombrel_host_network_system_update_console_ip_route_config(
             (QuarnOmbrelHostNetworkSystem *)network, (QuarnOmbrelHostIpRouteConfig *)route, c);
       },
       false, "UpdateConsoleIpRouteConfig", {"_this=network-1", "config=10.0.0.1"}, 0, FALSE},
      {"a state alone",
       [&](SoapCall *c) { quarn_ombrel_task_set_state((QuarnOmbrelTask *)task, running, NULL, NULL, c); },
       true, "SetTaskState", {"_this=task-7", "state=running"}, 0, FALSE},
      {"a state, a result in its own type and a fault",
       [&](SoapCall *c) {
          // The order on the wire is state, result, fault. A state alone leaves the other two
          // elements out, as the case before shows.
          quarn_ombrel_task_set_state((QuarnOmbrelTask *)task, error, &done,
                                      (SoapFault *)fault, c);
       },
       true, "SetTaskState", {"_this=task-7", "state=error", "result=done", "fault="}, 0, FALSE},
      {"a string and an extent",
       [&](SoapCall *c) {
          // The expected "naa.10" is the disk name "naa.1" followed by the partition number, which
          // was not set and is written as 0.
          quarn_ombrel_host_storage_system_attach_lumbra_extent((QuarnOmbrelHostStorageSystem *)storage, "/v/1",
                                                                (QuarnOmbrelHostScsiDiskPartition *)extent, c);
       },
       true, "AttachLumbraExtent", {"_this=storage-1", "lumbraPath=/v/1", "extent=naa.10"}, 0, FALSE},
      {"a required object given as NULL",
       [&](SoapCall *c) {
          // The stub does not refuse the NULL: the request goes out with lumbraPath as its last
          // argument, and the schema check is skipped because the required extent is missing.
          quarn_ombrel_host_storage_system_expand_lumbra_extent((QuarnOmbrelHostStorageSystem *)storage, "/v/1",
                                                                NULL, c);
       },
       true, "ExpandLumbraExtent", {"_this=storage-1", "lumbraPath=/v/1"}, 0, FALSE, false},
      {"a device and its discovery properties",
       [&](SoapCall *c) {
          // Four booleans, none of them set, are written with their default and read back as one
          // joined text of four times "false".
          quarn_ombrel_host_storage_system_update_internet_scsi_discovery_properties(
             (QuarnOmbrelHostStorageSystem *)storage, "vmhba33",
             (QuarnOmbrelHostInternetScsiHbaDiscoveryProperties *)discovery, c);
       },
       true, "UpdateInternetScsiDiscoveryProperties",
       {"_this=storage-1", "iScsiHbaDevice=vmhba33", "discoveryProperties=falsefalsefalsefalse"}, 0, FALSE},
      {"a device and its IP properties",
       [&](SoapCall *c) {
          quarn_ombrel_host_storage_system_update_internet_scsi_ipproperties(
             (QuarnOmbrelHostStorageSystem *)storage, "vmhba33", (QuarnOmbrelHostInternetScsiHbaIPProperties *)ip,
             c);
       },
       true, "UpdateInternetScsiIPProperties", {"_this=storage-1", "iScsiHbaDevice=vmhba33", "ipProperties=10.0.0.9false"},
       0, FALSE},
      {"a unit and its policy",
       [&](SoapCall *c) {
          quarn_ombrel_host_storage_system_set_multipath_lun_policy(
             (QuarnOmbrelHostStorageSystem *)storage, "lun-1", (QuarnOmbrelHostMultipathInfoLogicalUnitPolicy *)lunPolicy,
             c);
       },
       true, "SetMultipathLunPolicy", {"_this=storage-1", "lunId=lun-1", "policy=fixed"}, 0, FALSE},
      {"an optional object left out",
       [&](SoapCall *c) {
          quarn_ombrel_host_network_system_reset_dhcp_service((QuarnOmbrelHostNetworkSystem *)network, NULL, c);
       },
       true, "ResetDhcpService", {"_this=network-1"}, 0, FALSE},
      {"an optional object given",
       [&](SoapCall *c) {
          // The element appears but is empty although key was set: the key belongs to a later
          // version than the one this connection speaks and is filtered out. As the element then
          // lacks its content, the case is not held against the schema.
          quarn_ombrel_host_network_system_reset_dhcp_service((QuarnOmbrelHostNetworkSystem *)network,
                                                              (QuarnOmbrelHostDhcpServiceConfig *)dhcp, c);
       },
       true, "ResetDhcpService", {"_this=network-1", "config="}, 0, FALSE, false},
      {"a server object",
       [&](SoapCall *c) {
          // An argument that is itself a server object is written as its identifier, in the same
          // manner as the target.
          quarn_ombrel_view_list_view_reset_from_view((QuarnOmbrelViewListView *)list, (QuarnOmbrelViewView *)view, c);
       },
       true, "ResetListViewFromView", {"_this=session[1]list", "view=session[1]view"}, 0, FALSE},
      {"a data object announced",
       [&](SoapCall *c) { quarn_ombrel_host_date_time_system_fetch_info((QuarnOmbrelHostDateTimeSystem *)clock, c); },
       true, "FetchDateTimeInfo", {"_this=clock-1"}, quarn_ombrel_host_date_time_info_get_type(), FALSE},
      {"a lease announced",
       [&](SoapCall *c) { quarn_ombrel_virtual_app_export_vapp((QuarnOmbrelVirtualApp *)vapp, c); },
       true, "ExportVApp", {"_this=vapp-2"}, quarn_ombrel_http_brask_lease_get_type(), FALSE},
      {"a machine's lease announced",
       [&](SoapCall *c) { quarn_ombrel_virtual_machine_export_vm((QuarnOmbrelVirtualMachine *)vm_, c); },
       true, "ExportVm", {"_this=vm-1"}, quarn_ombrel_http_brask_lease_get_type(), FALSE},
      {"an array announced for an int",
       [&](SoapCall *c) {
          quarn_ombrel_host_storage_system_list_disk_blocks((QuarnOmbrelHostStorageSystem *)storage, -3, c);
       },
       true, "ListDiskBlocks", {"_this=storage-1", "partition=-3"}, quarn_ombrel_host_disk_block_info_get_type(), TRUE},
      {"an array announced, the optional spec left out",
       [&](SoapCall *c) {
          quarn_ombrel_host_datastore_browser_list_matching_files((QuarnOmbrelHostDatastoreBrowser *)browser, NULL, c);
       },
       true, "ListMatchingFiles", {"_this=browser-1"}, quarn_ombrel_host_datastore_browser_file_info_get_type(),
       TRUE},
      {"an array announced, the optional spec given",
       [&](SoapCall *c) {
          // The text is "true" for the one property that was set; the optional properties of the
          // spec that were not set add nothing.
          quarn_ombrel_host_datastore_browser_list_matching_files(
             (QuarnOmbrelHostDatastoreBrowser *)browser, (QuarnOmbrelHostDatastoreBrowserSearchSpec *)search, c);
       },
       true, "ListMatchingFiles", {"_this=browser-1", "searchSpec=true"},
       quarn_ombrel_host_datastore_browser_file_info_get_type(), TRUE},
      {"an array announced for a string",
       [&](SoapCall *c) {
          quarn_ombrel_host_kernel_module_system_list_sections((QuarnOmbrelHostKernelModuleSystem *)modules, "m", c);
       },
       true, "ListModuleSections", {"_this=modules-1", "name=m"},
       quarn_ombrel_host_module_info_kernel_module_system_section_info_get_type(), TRUE},
   };
   SendEach(cases);
   // SendEach waits for an idle connection after each case, so by now nothing that is still under
   // way can hold a reference to the arguments.
   for (size_t i = 0; i < arguments.size(); i++) {
      EXPECT_EQ(arguments[i]->ref_count, refs[i]) << i;
   }
   // The value was handed over by pointer; its text must come through the call unchanged.
   EXPECT_STREQ(g_value_get_string(&done), "done");
   g_value_unset(&done);
   for (GObject *o : arguments) {
      // The view is in both lists. Skipping it here leaves its single reference to the loop below;
      // otherwise it would be released twice.
      if (o != view) {
         g_object_unref(o);
      }
   }
   for (GObject *o : {disks, folder, firewall, network, task, storage, clock, autoStart, list, view, vapp, browser,
                      modules}) {
      g_object_unref(o);
   }
}

/* Recorded answers come back as objects of the binding's classes, or as its faults. */
TEST_F(SoapStubTest, AnswersArriveAsTheBindingsObjectsAndFaults)
{
   // Sends with a new call and runs the loop until the call is final. The caller receives the
   // reference to the call and must release it, and a result must be an empty GValue, which is why
   // v is unset between the uses. Unlike Send, this does not wait for the connection to fall idle.
   auto run = [&](const std::function<void(SoapCall *)> &send, GValue *result) {
      SoapCall *call = soap_call_new();
      send(call);
      EXPECT_TRUE(SoapTest_LoopUntil([&] {
         return soap_call_get_state(call) == SOAP_CALL_SUCCEEDED || soap_call_get_state(call) == SOAP_CALL_FAILED;
      }));
      if (result != NULL) {
         soap_call_get_result(call, result);
      }
      return call;
   };
   GValue v = G_VALUE_INIT;
   SoapCall *call = run([&](SoapCall *c) {
      quarn_ombrel_session_manager_login((QuarnOmbrelSessionManager *)sessions_, "user", "pw", NULL, c);
   }, &v);
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   // An assertion and not an expectation, because the lines below take an object out of the value.
   ASSERT_TRUE(G_VALUE_HOLDS(&v, quarn_ombrel_user_session_get_type()));
   gchar *user = NULL;
   // g_object_get hands out a copy of the string, which the test frees; object properties read
   // further down come with a reference of their own in the same way.
   g_object_get(g_value_get_object(&v), "userName", &user, NULL);
   EXPECT_STREQ(user, "user");
   g_free(user);
   g_value_unset(&v);
   g_object_unref(call);

   call = run([&](SoapCall *c) {
      quarn_ombrel_service_instance_current_time((QuarnOmbrelServiceInstance *)root_, c);
   }, &v);
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   EXPECT_TRUE(G_VALUE_HOLDS(&v, soap_time_get_type()));
   g_value_unset(&v);
   g_object_unref(call);

   call = run([&](SoapCall *c) {
      quarn_ombrel_service_instance_retrieve_content((QuarnOmbrelServiceInstance *)root_, c);
   }, &v);
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   ASSERT_TRUE(G_VALUE_HOLDS(&v, quarn_ombrel_service_instance_content_get_type()));
   GObject *about = NULL, *manager = NULL;
   g_object_get(g_value_get_object(&v), "about", &about, "sessionManager", &manager, NULL);
   ASSERT_NE(about, nullptr);
   gchar *name = NULL;
   g_object_get(about, "name", &name, NULL);
   EXPECT_STREQ(name, "test server");
   g_free(name);
   EXPECT_EQ(manager, nullptr); /* absent from the answer: no object */
   g_clear_object(&about);
   g_clear_object(&manager);
   g_value_unset(&v);
   g_object_unref(call);

   // The recorded answer to this operation is a fault, so no result is asked for and the test goes
   // on to the fault object.
   call = run([&](SoapCall *c) { quarn_ombrel_alarm_alarm_manager_clear(ALARMS(alarms_), "k", c); }, NULL);
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED);
   GObject *fault = soap_call_get_fault(call);
   ASSERT_NE(fault, nullptr);
   // Compares the exact type: a fault decoded as a mere base class would not pass.
   EXPECT_EQ(G_OBJECT_TYPE(fault), quarn_zelmo_fault_invalid_argument_get_type());
   gchar *property = NULL;
   g_object_get(fault, "invalidProperty", &property, NULL);
   EXPECT_STREQ(property, "key");
   g_free(property);
   g_object_unref(fault);
   g_object_unref(call);

   /* A service login fault with its message, and a session that is not logged in. */
   QuarnOmbrelSessionManager *sessions = (QuarnOmbrelSessionManager *)sessions_;
   call = run([&](SoapCall *c) { quarn_ombrel_session_manager_impersonate_user(sessions, "u", "en", c); }, NULL);
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED);
   fault = soap_call_get_fault(call);
   ASSERT_NE(fault, nullptr);
   // g_type_from_name finds types that are already registered, which holds here because an object
   // of the type has just been decoded.
   EXPECT_EQ(G_OBJECT_TYPE(fault), g_type_from_name("QuarnOmbrelFaultInvalidLogin"));
   GValueArray *messages = NULL;
   g_object_get(fault, "faultMessage", &messages, NULL);
   ASSERT_NE(messages, nullptr);
   ASSERT_EQ(messages->n_values, 1u);
   gchar *key = NULL;
   // The element is borrowed from the array and must not be released, whereas the array itself is
   // the test's own copy and is freed below.
   g_object_get(g_value_get_object(g_value_array_get_nth(messages, 0)), "key", &key, NULL);
   EXPECT_STREQ(key, "login.denied");
   g_free(key);
   g_value_array_free(messages);
   g_object_unref(fault);
   g_object_unref(call);
   call = run([&](SoapCall *c) { quarn_ombrel_session_manager_set_locale(sessions, "en", c); }, NULL);
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED);
   fault = soap_call_get_fault(call);
   ASSERT_NE(fault, nullptr);
   // Here the expected type comes from the schema registry by its name on the wire, so the
   // registry and the decoder have to agree on the class.
   EXPECT_EQ(G_OBJECT_TYPE(fault), soap_schema_lookup_type("NotAuthenticated"));
   g_object_unref(fault);
   g_object_unref(call);
   // The run helper returns as soon as its call is final, so the connection is given time to
   // finish before TearDown takes it apart.
   EXPECT_TRUE(SoapTest_LoopUntil([&] { return SoapConnection_InFlight(connection_) == 0; }));
}

// Sends one request with a call and one without, then frees the arguments before the main loop has
// run. This works because a stub writes its arguments into the request text before it returns.
TEST_F(SoapStubTest, TheCallerKeepsItsArgumentsAndMayFreeThemAtOnce)
{
   GObject *spec = G_OBJECT(g_object_new(quarn_zelmo_core_property_filter_spec_get_type(), NULL));
   guint refs = spec->ref_count;
   SoapCall *call = soap_call_new();
   char *text = g_strdup("v-1");
   quarn_zelmo_core_property_collector_create_filter(COLLECTOR(collector_),
                                                     (QuarnZelmoCorePropertyFilterSpec *)spec, TRUE, call);
   quarn_zelmo_core_property_collector_wait_for_updates(COLLECTOR(collector_), text, NULL);
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_SENT);
   // Starts as TRUE, so that reading FALSE afterwards proves that the query wrote to it.
   gboolean isArray = TRUE;
   EXPECT_EQ(soap_call_get_result_type(call, &isArray), quarn_zelmo_core_property_collector_filter_get_type());
   EXPECT_FALSE(isArray);
   // Checked before the loop runs: the stub must not hold the object even while the request is
   // still on its way.
   EXPECT_EQ(spec->ref_count, refs);
   EXPECT_STREQ(text, "v-1");
   g_free(text);
   g_object_unref(spec);
   // The test server answers the filter creation with a fault, so the wait is for the failed
   // state. The second request has no call to watch, and the idle connection shows that it is
   // finished.
   EXPECT_TRUE(SoapTest_LoopUntil([&] {
      return soap_call_get_state(call) == SOAP_CALL_FAILED && SoapConnection_InFlight(connection_) == 0;
   }));
   g_object_unref(call);
}

// Covers secrets in two steps: first the password arrives intact and the caller's text stays as it
// was, then a hook observes the buffers that the stubs wipe.
TEST_F(SoapStubTest, ASecretArgumentIsSentAndItsCopyWiped)
{
   /* The caller's text is the caller's: only the stub's own copy is wiped. */
   std::string password = "p&<>\"'w";
   Sent sent = Send([&](SoapCall *c) {
      quarn_ombrel_session_manager_login((QuarnOmbrelSessionManager *)sessions_, "u", password.c_str(), "en", c);
   }, true);
   // The password contains the five characters that XML escapes. Parse returns the unescaped text,
   // so equality shows that the escaping loses nothing.
   EXPECT_EQ(sent.children, (std::vector<std::string>{"_this=SessionManager", "userName=u",
                                                       "password=" + password, "locale=en"}));
   EXPECT_EQ(password, "p&<>\"'w");

   /* The tickets and tokens of the other logins: each copy is overwritten once the request is written. */
   static std::vector<size_t> wiped;
   // A static vector keeps its content when the test is repeated in one process, so it is emptied
   // first.
   wiped.clear();
   // The lambda captures nothing, so it can serve as a plain function pointer, and it reaches the
   // vector because that is static.
   soap_binding_set_wipe_hook([](const char *text, size_t length) {
      // Records the length when the buffer consists of zero bytes and 0 otherwise, so a buffer
      // seen before it was overwritten would show up as a 0 in the list.
      wiped.push_back(std::string(text, length) == std::string(length, '\0') ? length : 0);
   });
   Send([&](SoapCall *c) {
      quarn_ombrel_session_manager_login_by_session_ticket((QuarnOmbrelSessionManager *)sessions_, "ticket-1234", c);
   }, true);
   Send([&](SoapCall *c) {
      quarn_ombrel_session_manager_login_by_sspi((QuarnOmbrelSessionManager *)sessions_, "dG9rZW4=", "en", c);
   }, true);
   // Removed before the check, so the hook does not stay in place for later tests.
   soap_binding_set_wipe_hook(NULL);
   // The ticket has 11 characters and the token 8. The exact list also shows that the locale
   // passed with the token is not wiped, as that would add a further entry of 2.
   EXPECT_EQ(wiped, (std::vector<size_t>{11, 8}));
}

TEST(SoapStubSecret, TheWipeOverwritesTheTextAValueHolds)
{
   GValue v = G_VALUE_INIT;
   g_value_init(&v, G_TYPE_STRING);
   g_value_set_string(&v, "secret");
   // Points into the value's own storage. It stays valid because the wipe overwrites the text in
   // place and does not free it.
   const char *held = g_value_get_string(&v);
   soap_binding_wipe_text(&v);
   // Reads six bytes by length; comparing as a C string would stop at the first zero and miss a
   // remainder that was not overwritten.
   EXPECT_EQ(std::string(held, 6), std::string(6, '\0'));
   g_value_unset(&v);
   // A freshly initialised string value holds NULL, and the wipe has to accept that, since an
   // optional secret may be left out.
   g_value_init(&v, G_TYPE_STRING);
   soap_binding_wipe_text(&v); /* NULL text */
   g_value_unset(&v);
}

TEST(SoapStubDeathTest, ANullTargetStopsTheProcess)
{
   // In this style the child process starts the test program anew and runs up to the statement,
   // which is the dependable way when the parent may have other threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(quarn_ombrel_diagnostic_manager_reset_logs(NULL, NULL), "assertion");
   // An object of another class must be stopped just like NULL: the stub checks the target's type
   // at run time, which the cast does not do.
   EXPECT_DEATH(quarn_ombrel_diagnostic_manager_reset_logs(
                   (QuarnOmbrelDiagnosticManager *)g_object_new(soap_data_object_get_type(), NULL), NULL),
                "assertion");
}

/* The logged request of a stub call, byte for byte, as in testdata/requests. */
TEST_F(SoapStubTest, LoggedRequestsMatchTheirFixtures)
{
   // The name serves both as label and as the base name of the fixture file. The cases use a call
   // each, though the call itself leaves no trace in the request.
   struct Case {
      const char *name;
      std::function<void(SoapCall *)> send;
   } cases[] = {
      {"login", [&](SoapCall *c) {
          // Both strings hold markup characters, so the fixture fixes the exact escape forms and
          // not just the text a parser would read back.
          quarn_ombrel_session_manager_login((QuarnOmbrelSessionManager *)sessions_, "a&b<c>\"d'",
                                             "p&<>\"'w", "en", c);
       }},
      {"retrieveContent", [&](SoapCall *c) {
          quarn_ombrel_service_instance_retrieve_content((QuarnOmbrelServiceInstance *)root_, c);
       }},
      {"selectLogs", [&](SoapCall *c) {
          quarn_ombrel_diagnostic_manager_select_logs(DIAG(diagnostics_), "host-1", NULL, c);
       }},
      {"setTaskState", [&](SoapCall *c) {
          // The lambda releases its objects as soon as the stub has returned, long before the
          // request is answered, relying on the stub having copied what it needs.
          GObject *task = Proxy(quarn_ombrel_task_get_type(), "task-7");
          GObject *fault = G_OBJECT(g_object_new(soap_fault_get_type(), NULL));
          GValue code = G_VALUE_INIT;
          g_value_init(&code, G_TYPE_INT);
          // An int in place of the string used earlier: the element has to state the type of the
          // value it carries.
          g_value_set_int(&code, 42);
          quarn_ombrel_task_set_state((QuarnOmbrelTask *)task, 3 /* "error" */, &code,
                                      (SoapFault *)fault, c);
          g_value_unset(&code);
          g_object_unref(fault);
          g_object_unref(task);
       }},
      {"updateIpRouteConfig", [&](SoapCall *c) {
          GObject *network = Proxy(quarn_ombrel_host_network_system_get_type(), "network-1");
          // The angle brackets in the device name test the escaping inside a nested object, not
          // just in direct arguments.
          GObject *route = G_OBJECT(g_object_new(quarn_ombrel_host_ip_route_config_get_type(), "defaultGateway",
                                                 "10.0.0.1", "gatewayDevice", "vmk<0>", "ipV6DefaultGateway",
                                                 "fe80::1", NULL));
          quarn_ombrel_host_network_system_update_ip_route_config((QuarnOmbrelHostNetworkSystem *)network,
                                                                  (QuarnOmbrelHostIpRouteConfig *)route, c);
          g_object_unref(route);
          g_object_unref(network);
       }},
      {"attachLumbraExtent", [&](SoapCall *c) {
          GObject *storage = Proxy(quarn_ombrel_host_storage_system_get_type(), "storage-1");
          GObject *extent = G_OBJECT(g_object_new(quarn_ombrel_host_scsi_disk_partition_get_type(), "diskName",
                                                  "naa.6000&1", "partition", 3, NULL));
          quarn_ombrel_host_storage_system_attach_lumbra_extent((QuarnOmbrelHostStorageSystem *)storage,
                                                                "/vol/ds-1", (QuarnOmbrelHostScsiDiskPartition *)extent,
                                                                c);
          g_object_unref(extent);
          g_object_unref(storage);
       }},
      {"exportVApp", [&](SoapCall *c) {
          GObject *vapp = Proxy(quarn_ombrel_virtual_app_get_type(), "vapp-2");
          quarn_ombrel_virtual_app_export_vapp((QuarnOmbrelVirtualApp *)vapp, c);
          g_object_unref(vapp);
       }},
   };
   for (const Case &k : cases) {
      Sent sent = Send(k.send, true);
      // Compares the raw text, so white space, prefixes and the order of attributes count as well;
      // a change in the writer's layout needs new fixture files.
      EXPECT_EQ(sent.body, TestSupport_ReadFile(Golden(k.name))) << k.name;
   }
}

// Ties the recorded files to the generator without a server, and adds one request that must be
// rejected, so that a schema or command accepting everything would not go unnoticed.
TEST(SoapStubSchema, TheFixturesAreValidAgainstTheGeneratedSchemaAndAWrongOrderIsNot)
{
   TempRoot root;
   std::string xsd = WriteSchema(root);
   ASSERT_NE(xsd, "");
   // The same seven names as in the test above; a fixture added there needs its name here too in
   // order to be validated.
   for (const char *name : {"login", "retrieveContent", "selectLogs", "setTaskState", "updateIpRouteConfig",
                            "attachLumbraExtent", "exportVApp"}) {
      std::string verdict = Validate(root, xsd, TestSupport_ReadFile(Golden(name)));
      EXPECT_NE(verdict.find("validates"), std::string::npos) << name << ": " << verdict;
   }
   std::string login = TestSupport_ReadFile(Golden("login"));
   // The three positions cut the text into head, user name, password and the rest. This relies on
   // the fixture having the elements in that order, as the lengths below are differences of these
   // positions.
   size_t user = login.find("<userName");
   size_t pass = login.find("<password");
   size_t locale = login.find("<locale");
   // Head, password, user name, rest: the content is the same and stays well-formed, and the order
   // alone is wrong.
   std::string swapped = login.substr(0, user) + login.substr(pass, locale - pass) +
                         login.substr(user, pass - user) + login.substr(locale);
   EXPECT_NE(Validate(root, xsd, swapped).find("fails to validate"), std::string::npos);
}

/* ---- version tags and module records ---- */

std::vector<std::string>
Names(const SoapSchemaModule *module)
{
   std::vector<std::string> out;
   // The NULL test is part of the loop condition, so a missing module gives an empty list and not
   // a crash.
   for (guint i = 0; module != NULL && i < module->namespaces->len; i++) {
      out.push_back(static_cast<const char *>(g_ptr_array_index(module->namespaces, i)));
   }
   return out;
}

// Resets the registry's registration before and after each test. With NULL in place the binding's
// own records are found, so a test may install a registration of its own without affecting the
// next.
class SoapVersionTest : public ::testing::Test {
protected:
   void SetUp() override { SoapRegistry_SetRegistration(NULL); }
   void TearDown() override { SoapRegistry_SetRegistration(NULL); }
};

TEST_F(SoapVersionTest, TheRecordsOfEveryKeyListTheirIncludedTagsInOrder)
{
   const std::string B = SOAP_SCHEMA_NS_TEXT;
   // The releases from oldest to newest. The order matters, since whole lists are compared.
   const std::vector<std::string> R = {"ombrel2/2.0", "ombrel25/2.5", "ombrel25/2.5u2",
                                       "ombrel25/2.5u2server", "ombrel25/4.0"};
   // Builds the list of a feature version: the base tag twice, the feature's own tags, then the
   // five releases. For "ombrel25/fed" this makes eight entries; with no tags of its own it is the
   // list of the 4.0 release, with seven.
   auto feature = [&](std::vector<std::string> own) {
      std::vector<std::string> v = {B, B};
      v.insert(v.end(), own.begin(), own.end());
      v.insert(v.end(), R.begin(), R.end());
      return v;
   };
   std::vector<std::string> all;
   // The thirteen features in the order in which the record of "ombrel25/uber" lists them; that
   // record includes its own tag at the end.
   for (const char *f : {"tesk", "drs", "dvs", "fed", "ft", "hbr", "iorm", "ipv6", "lc", "mirlo",
                         "policy", "halvo", "uber"}) {
      all.push_back(std::string("ombrel25/") + f);
   }
   // Besides the full tags the table has the short keys "ombrel2" and "ombrel25", which lead to
   // the same module and list as 2.0 and 2.5u2. Some features bring others along: iorm lists drs
   // and dvs as well, and policy lists mirlo.
   struct Case {
      std::string key;
      const char *module;
      std::vector<std::string> names;
   } cases[] = {
      {B, "quarn.version.version1", {B, B}},
      {"ombrel25/tesk", "ombrel.version.tesk", feature({"ombrel25/tesk"})},
      {"ombrel25/fed", "ombrel.version.fed", feature({"ombrel25/fed"})},
      {"ombrel25/iorm", "ombrel.version.iorm", feature({"ombrel25/drs", "ombrel25/dvs", "ombrel25/iorm"})},
      {"ombrel25/policy", "ombrel.version.policy", feature({"ombrel25/mirlo", "ombrel25/policy"})},
      {"ombrel25/halvo", "ombrel.version.halvo", feature({"ombrel25/halvo"})},
      {"ombrel25/uber", "ombrel.version.uber", feature(all)},
      {"ombrel2/2.0", "ombrel.version.version1", {B, "ombrel2/2.0"}},
      {"ombrel2", "ombrel.version.version1", {B, "ombrel2/2.0"}},
      {"ombrel25/2.5", "ombrel.version.version2", {B, "ombrel2/2.0", "ombrel25/2.5"}},
      {"ombrel25/2.5u2", "ombrel.version.version3", {B, "ombrel2/2.0", "ombrel25/2.5", "ombrel25/2.5u2"}},
      {"ombrel25", "ombrel.version.version3", {B, "ombrel2/2.0", "ombrel25/2.5", "ombrel25/2.5u2"}},
      {"ombrel25/2.5u2server", "ombrel.version.version4",
       {B, "ombrel2/2.0", "ombrel25/2.5", "ombrel25/2.5u2", "ombrel25/2.5u2server"}},
      {"ombrel25/4.0", "ombrel.version.version5", feature({})},
   };
   for (const Case &k : cases) {
      SoapSchemaModule *m = soap_schema_lookup_module(k.key.c_str());
      ASSERT_NE(m, nullptr) << k.key;
      EXPECT_STREQ(m->module, k.module) << k.key;
      EXPECT_EQ(m->flags, 4) << k.key;
      EXPECT_EQ(Names(m), k.names) << k.key;
   }
   // There is no fallback to a nearby version: an unknown number after a known prefix gives NULL
   // just like an unknown prefix.
   EXPECT_EQ(soap_schema_lookup_module("ombrel25/3.0"), nullptr);
   EXPECT_EQ(soap_schema_lookup_module("ombrel3"), nullptr);
}

TEST_F(SoapVersionTest, TheBaseRecordsAloneLeaveTheLastOfTheirThreeUnderOneKey)
{
   // Static, because the registry is given a pointer to it and TearDown, which replaces it, runs
   // after this function has ended.
   static const SoapSchemaRegistration baseOnly = {
      {soap_base_types_register, soap_schema_register_types}, {soap_base_modules_register, NULL}};
   SoapRegistry_SetRegistration(&baseOnly);
   SoapSchemaModule *m = soap_schema_lookup_module(SOAP_SCHEMA_NS_TEXT);
   ASSERT_NE(m, nullptr);
   // The records share one key and a hash table keeps one entry per key, so a later insertion
   // replaces an earlier one. The order of registration thus decides which module remains.
   EXPECT_STREQ(m->module, "quarn.version.version1");
   EXPECT_EQ(Names(m), (std::vector<std::string>{SOAP_SCHEMA_NS_TEXT, SOAP_SCHEMA_NS_TEXT}));
   // The release records come from the binding's own version function, which this registration
   // leaves out.
   EXPECT_EQ(soap_schema_lookup_module("ombrel2/2.0"), nullptr);
}

TEST_F(SoapVersionTest, EachGetterIsItsTagsQuarkWhoseTextThePropertiesCarry)
{
   struct Case {
      GQuark (*getter)(void);
      const char *text;
   } cases[] = {
      {soapclient_quark_version_ombrel25_tesk, "ombrel25/tesk"},
      {soapclient_quark_version_ombrel25_drs, "ombrel25/drs"},
      {soapclient_quark_version_ombrel25_dvs, "ombrel25/dvs"},
      {soapclient_quark_version_ombrel25_fed, "ombrel25/fed"},
      {soapclient_quark_version_ombrel25_ft, "ombrel25/ft"},
      {soapclient_quark_version_ombrel25_hbr, "ombrel25/hbr"},
      {soapclient_quark_version_ombrel25_iorm, "ombrel25/iorm"},
      {soapclient_quark_version_ombrel25_ipv6, "ombrel25/ipv6"},
      {soapclient_quark_version_ombrel25_lc, "ombrel25/lc"},
      {soapclient_quark_version_ombrel25_mirlo, "ombrel25/mirlo"},
      {soapclient_quark_version_ombrel25_policy, "ombrel25/policy"},
      {soapclient_quark_version_ombrel25_halvo, "ombrel25/halvo"},
      {soapclient_quark_version_ombrel25_uber, "ombrel25/uber"},
      {soapclient_quark_version_ombrel2_2_0, "ombrel2/2.0"},
      {soapclient_quark_version_ombrel25_2_5, "ombrel25/2.5"},
      {soapclient_quark_version_ombrel25_2_5u2, "ombrel25/2.5u2"},
      {soapclient_quark_version_ombrel25_2_5u2server, "ombrel25/2.5u2server"},
      {soapclient_quark_version_ombrel25_4_0, "ombrel25/4.0"},
   };
   for (const Case &k : cases) {
      // Two calls must give the same quark, whether the first one created it or found it.
      EXPECT_EQ(k.getter(), k.getter()) << k.text;
      EXPECT_STREQ(g_quark_to_string(k.getter()), k.text);
   }
   // Holding a class reference makes sure that the class is initialised and its properties are
   // installed before the lookup.
   GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(soap_fixture_tagged_get_type()));
   GParamSpec *r40 = g_object_class_find_property(klass, "r40");
   ASSERT_NE(r40, nullptr);
   // Compares pointers and not text: the property has to carry the quark's own interned string.
   EXPECT_EQ(g_param_spec_get_qdata(r40, soap_prop_ns_quark()),
             (gpointer)g_quark_to_string(soapclient_quark_version_ombrel25_4_0()));
   SoapSchemaModule *m = soap_schema_lookup_module("ombrel25/4.0");
   ASSERT_NE(m, nullptr);
   // The last entry of the 4.0 record is its own tag, and it must be the same interned string
   // again, not an equal copy.
   EXPECT_EQ(g_ptr_array_index(m->namespaces, m->namespaces->len - 1),
             (gpointer)g_quark_to_string(soapclient_quark_version_ombrel25_4_0()));
   g_type_class_unref(klass);
}

/* The properties of a tagged object that a connection on each key writes. */
TEST_F(SoapVersionTest, AConnectionWritesOnlyThePropertiesItsVersionIncludes)
{
   const char *props[] = {"core", "r20", "r25", "r25u2", "r25u2s", "r40", "tesk", "drs",
                          "dvs", "hbr", "iorm", "ipv6", "mirlo", "policy"};
   GObject *tagged = G_OBJECT(g_object_new(soap_fixture_tagged_get_type(), NULL));
   // Gives each property a value, so that one missing from the output was held back by the version
   // filter and not for being unset.
   for (const char *p : props) {
      g_object_set(tagged, p, "x", NULL);
   }
   const std::vector<std::string> releases = {"core", "r20", "r25", "r25u2", "r25u2s", "r40"};
   std::vector<std::string> every(std::begin(props), std::end(props));
   // An example to follow: the policy record lists mirlo, policy and the releases, so the six
   // release properties come first and mirlo and policy after them, in the order of the class. A
   // key without a record accepts nothing, not even the core property.
   struct Case {
      const char *key;
      std::vector<std::string> written;
   } cases[] = {
      {"ombrel25/2.5u2server", {"core", "r20", "r25", "r25u2", "r25u2s"}},
      {"ombrel25/4.0", releases},
      {"ombrel25/policy", {"core", "r20", "r25", "r25u2", "r25u2s", "r40", "mirlo", "policy"}},
      {"ombrel25/iorm", {"core", "r20", "r25", "r25u2", "r25u2s", "r40", "drs", "dvs", "iorm"}},
      {"ombrel25/uber", every},
      {"ombrel25", {"core", "r20", "r25", "r25u2"}},
      {"ombrel2", {"core", "r20"}},
      {"ombrel2/2.0", {"core", "r20"}},
      {"no-such/1.0", {}},
   };
   for (const Case &k : cases) {
      SoapConnection *connection = soap_connection_new();
      // Nothing is sent. The connection is given its version and its connected state by hand,
      // since building the request text needs both but no server.
      SoapConnection_Settle(connection, "http://127.0.0.1:1/soap", k.key, k.key, FALSE);
      SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);
      GObject *proxy = soap_connection_get_proxy(connection, "pc", quarn_zelmo_core_property_collector_get_type());
      // Turns a possibly floating reference into an owned one, so that the unref below is the
      // right counterpart.
      g_object_ref_sink(proxy);
      GValue v = G_VALUE_INIT;
      g_value_init(&v, soap_fixture_tagged_get_type());
      g_value_set_object(&v, tagged);
      GString *text = g_string_new(NULL);
      // The arguments are pairs of element name and value, ended by NULL.
      SoapRequest_Build(connection, proxy, "Probe", text, "spec", &v, NULL);
      Sent sent = Parse(std::string(text->str, text->len));
      g_string_free(text, TRUE);
      g_value_unset(&v);
      g_object_unref(proxy);
      g_object_unref(connection);
      std::vector<std::string> written = ChildrenOf(sent.body, "spec");
      EXPECT_EQ(written, k.written) << k.key;
   }
   g_object_unref(tagged);
}

/* Version records of the test's own: one listing the 2.0 tag in capitals, one with a trailing character. */
void
CaseModules(GHashTable *table)
{
   struct {
      const char *key;
      const char *listed;
   } records[] = {{"test/upper", "OMBREL2/2.0"}, {"test/trailing", "ombrel2/2.0 "}};
   // The table keeps pointers to the key and to the listed text without copying them here; that
   // works because both are string literals, which outlive this function.
   for (const auto &r : records) {
      SoapSchemaModule *module = soap_schema_module_new(r.key, 4);
      // The base tag is listed as in a regular record, so the altered 2.0 tag is the one thing
      // these versions do differently.
      g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
      g_ptr_array_add(module->namespaces, (gpointer)r.listed);
      g_hash_table_insert(table, (gpointer)r.key, module);
   }
}

/* What a connection on key writes of object as element "spec": its type, then its children's names. */
std::vector<std::string>
Written(const char *key, GObject *object)
{
   // Makes a connection of its own for each call, so one version cannot influence the next and the
   // caller need not have a connection at all.
   SoapConnection *connection = soap_connection_new();
   SoapConnection_Settle(connection, "http://127.0.0.1:1/soap", key, key, FALSE);
   SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);
   GObject *proxy = soap_connection_get_proxy(connection, "pc", quarn_zelmo_core_property_collector_get_type());
   g_object_ref_sink(proxy);
   GValue v = G_VALUE_INIT;
   // The value takes the object's exact class, so that a derived object is announced and written
   // as such.
   g_value_init(&v, G_OBJECT_TYPE(object));
   g_value_set_object(&v, object);
   GString *text = g_string_new(NULL);
   SoapRequest_Build(connection, proxy, "Probe", text, "spec", &v, NULL);
   std::string request(text->str, text->len);
   g_string_free(text, TRUE);
   g_value_unset(&v);
   g_object_unref(proxy);
   g_object_unref(connection);
   // The searched text is 16 characters long, so the type name starts at at + 16 and runs up to
   // the next quote. An element written with the type "HostIpRouteConfig" thus yields that name as
   // the first entry.
   size_t at = request.find("<spec xsi:type=\"");
   // The result has at least one entry: "(none)" stands for an element that was not written, which
   // keeps it apart from one written without children.
   std::vector<std::string> out = {at == std::string::npos
                                      ? "(none)"
                                      : request.substr(at + 16, request.find('"', at + 16) - at - 16)};
   std::vector<std::string> children = ChildrenOf(request, "spec");
   out.insert(out.end(), children.begin(), children.end());
   return out;
}

/*
 * The namespace filter over the binding's own classes: a property is
 * written only when the connection's version lists its tag, exactly as
 * text, and (when optional) only once set; an object none of whose
 * properties is accepted is still written, under its wire name.
 */
TEST(SoapNamespaceFilter, AConnectionWritesThePropertiesItsVersionListsExactly)
{
   // Adds the two altered records to the binding's own versions, so regular and altered keys can
   // be looked up side by side.
   static const SoapSchemaRegistration withCases = {
      {soap_base_types_register, soap_schema_register_types}, {quarn_ombrel_register_versions, CaseModules}};
   SoapRegistry_SetRegistration(&withCases);
   GObject *nic = G_OBJECT(g_object_new(quarn_ombrel_host_virtual_nic_connection_get_type(), NULL));
   /* 2.0 and 4.0 properties (gatewayDevice, 2.0 and optional, never set); the spec's own are 4.0. */
   GObject *route = G_OBJECT(g_object_new(quarn_ombrel_host_ip_route_config_get_type(), "ipV6GatewayDevice", "v6",
                                          "defaultGateway", "10.0.0.1", NULL));
   // The spec keeps the connection object as a property value; the test still holds its own
   // reference to it and releases it with the others.
   GObject *spec = G_OBJECT(g_object_new(quarn_ombrel_host_ip_route_config_spec_get_type(), "gatewayDevice",
                                         "vmk0", "gatewayDeviceConnection", nic, NULL));
   GObject *dhcp = G_OBJECT(g_object_new(quarn_ombrel_host_dhcp_service_config_get_type(), "key", "k", NULL));
   // The first entry of written is the element's type and the rest are its children. The dhcp
   // object on 2.0 therefore expects its type alone, which is not the same as an element left out.
   struct Case {
      const char *what;
      const char *key;
      GObject *object;
      std::vector<std::string> written;
   } cases[] = {
      {"the default state (the 2.0 text): the 2.0 elements only, the unset optional one left out", "ombrel2/2.0",
       route, {"HostIpRouteConfig", "defaultGateway"}},
      {"a 4.0 connection: both tags, in id order", "ombrel25/4.0", route,
       {"HostIpRouteConfig", "defaultGateway", "ipV6GatewayDevice"}},
      {"a derived class's own 4.0 elements left out, the inherited written", "ombrel2/2.0", spec,
       {"HostIpRouteConfigSpec", "gatewayDevice"}},
      {"the derived class on 4.0", "ombrel25/4.0", spec,
       {"HostIpRouteConfigSpec", "gatewayDevice", "gatewayDeviceConnection"}},
      {"no property accepted: the element with its wire name alone", "ombrel2/2.0", dhcp,
       {"HostDhcpServiceConfig"}},
      {"the same object where its tag is listed", "ombrel25/2.5", dhcp, {"HostDhcpServiceConfig", "key"}},
      {"a listed text in other letter case accepts nothing", "test/upper", route, {"HostIpRouteConfig"}},
      {"a listed text with a trailing character accepts nothing", "test/trailing", route, {"HostIpRouteConfig"}},
   };
   for (const Case &k : cases) {
      EXPECT_EQ(Written(k.key, k.object), k.written) << k.what;
   }
   for (GObject *o : {route, spec, dhcp, nic}) {
      g_object_unref(o);
   }
   // This test has no fixture to reset the registry, so it does so itself. The checks above are
   // expectations, which do not return early, so this line is reached.
   SoapRegistry_SetRegistration(NULL);
}

/* An answer's element whose tag the connection's version does not list is decoded all the same. */
TEST(SoapNamespaceFilter, AnUnlistedElementOfAnAnswerIsStillDecoded)
{
   SoapConnection *connection = soap_connection_new();
   SoapConnection_Settle(connection, "http://127.0.0.1:1/soap", "ombrel2/2.0", "ombrel2/2.0", FALSE);
   SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);
   // The element is in a namespace that has nothing to do with the connection, and holds one 2.0
   // and one 4.0 property; the decoder has to go by local names and let both through.
   const char *xml = "<returnval xmlns=\"urn:other\"><defaultGateway>10.0.0.1</defaultGateway>"
                     "<ipV6DefaultGateway>fe80::1</ipV6DefaultGateway></returnval>";
   xmlDocPtr doc = xmlReadMemory(xml, (int)strlen(xml), "answer.xml", NULL, XML_PARSE_NONET);
   ASSERT_NE(doc, nullptr);
   GValue v = G_VALUE_INIT;
   // Decoding initialises the value itself, so it has to be passed in empty.
   ASSERT_TRUE(soap_decode_object(connection, xmlDocGetRootElement(doc), quarn_ombrel_host_ip_route_config_get_type(),
                                  &v));
   gchar *v4 = NULL, *v6 = NULL;
   g_object_get(g_value_get_object(&v), "defaultGateway", &v4, "ipV6DefaultGateway", &v6, NULL);
   EXPECT_STREQ(v4, "10.0.0.1");
   EXPECT_STREQ(v6, "fe80::1");
   /* Written back on the same connection: the 4.0 element stays out, decoded or not. */
   EXPECT_EQ(Written("ombrel2/2.0", G_OBJECT(g_value_get_object(&v))),
             (std::vector<std::string>{"HostIpRouteConfig", "defaultGateway"}));
   g_free(v4);
   g_free(v6);
   g_value_unset(&v);
   xmlFreeDoc(doc);
   g_object_unref(connection);
}

/* An object decoded from xml as type on connection; NULL when it does not decode. */
GObject *
Decoded(SoapConnection *connection, const char *xml, GType type)
{
   xmlDocPtr doc = xmlReadMemory(xml, (int)strlen(xml), "answer.xml", NULL, XML_PARSE_NONET);
   GValue v = G_VALUE_INIT;
   GObject *object = NULL;
   if (doc != NULL && soap_decode_object(connection, xmlDocGetRootElement(doc), type, &v)) {
      // Takes a reference for the caller, so the object survives the unset of the value and has to
      // be released by whoever asked for it.
      object = G_OBJECT(g_value_dup_object(&v));
      g_value_unset(&v);
   }
   xmlFreeDoc(doc);
   return object;
}

/*
 * Class set-up as the encoder and decoder see it: what each object of the
 * binding's classes writes on a connection that lists every tag.
 */
TEST(SoapClassSetUp, ObjectsWriteTheirInheritedThenOwnPropertiesInIdOrder)
{
   // This version lists the tags of all releases and features, so the filter holds nothing back
   // and a missing element can only mean that an optional property was not set.
   const char *every = "ombrel25/uber";
   SoapConnection *connection = soap_connection_new();
   SoapConnection_Settle(connection, "http://127.0.0.1:1/soap", every, every, FALSE);
   SoapConnection_SetState(connection, SOAP_CONNECTION_CONNECTED);

   /* A class without properties of its own writes exactly its parent's elements. */
   GObject *bare = G_OBJECT(g_object_new(quarn_ombrel_host_disk_block_info_scsi_mapping_get_type(), NULL));
   GObject *parent = G_OBJECT(g_object_new(quarn_ombrel_host_disk_block_info_mapping_get_type(), NULL));
   std::vector<std::string> bareWritten = Written(every, bare), parentWritten = Written(every, parent);
   // Guards the access to the first entry and the iterators that start one past the beginning.
   ASSERT_FALSE(bareWritten.empty());
   ASSERT_FALSE(parentWritten.empty());
   EXPECT_EQ(bareWritten[0], "HostDiskBlockInfoScsiMapping");
   // The first entries, the type names, differ by design; from the second entry on the two lists
   // must be equal.
   EXPECT_EQ(std::vector<std::string>(bareWritten.begin() + 1, bareWritten.end()),
             std::vector<std::string>(parentWritten.begin() + 1, parentWritten.end()));

   /* A derived class numbers its own from 1, after its parent's. */
   GObjectClass *spec = static_cast<GObjectClass *>(g_type_class_ref(quarn_ombrel_host_ip_route_config_spec_get_type()));
   std::vector<std::string> own;
   guint n = 0;
   // The list includes inherited properties, so the loop picks those whose owner is this class.
   // The array belongs to the caller and the parameter specs in it do not, hence the single
   // g_free.
   GParamSpec **all = g_object_class_list_properties(spec, &n);
   for (guint i = 0; i < n; i++) {
      if (all[i]->owner_type == G_TYPE_FROM_CLASS(spec)) {
         // Property ids are counted per owning class, so the numbers here may repeat those of the
         // parent without a clash.
         own.push_back(std::to_string(all[i]->param_id) + ":" + all[i]->name);
      }
   }
   g_free(all);
   g_type_class_unref(spec);
   EXPECT_EQ(own, (std::vector<std::string>{"1:gatewayDeviceConnection", "2:ipV6GatewayDeviceConnection"}));

   /* The 29-property class writes ids 1 to 29 in order, set optional ones included whatever their value. */
   const soapschema::Class *caps = SoapTestSchema().FindClass("QuarnOmbrelVmCapability");
   ASSERT_NE(caps, nullptr);
   ASSERT_EQ(caps->properties.size(), 29u);
   // Each property is set to FALSE, its value as good as unset, so its presence in the output
   // shows that having been set decides and not the value. The expected names come from the schema
   // file, in its order.
   GObject *capability = G_OBJECT(g_object_new(quarn_ombrel_vm_capability_get_type(), NULL));
   std::vector<std::string> expected = {"VirtualMachineCapability"};
   for (const soapschema::Property &prop : caps->properties) {
      g_object_set(capability, prop.name.c_str(), FALSE, NULL);
      expected.push_back(prop.name);
   }
   EXPECT_EQ(Written(every, capability), expected);

   /* An optional property never set is left out; once set to 0 it is written. */
   GObject *stats = G_OBJECT(g_object_new(quarn_ombrel_vm_summary_quick_stats_get_type(), NULL));
   // The heartbeat status appears without having been set because it is a required property; the
   // optional counters stay out.
   EXPECT_EQ(Written(every, stats), (std::vector<std::string>{"VirtualMachineQuickStats", "guestHeartbeatStatus"}));
   g_object_set(stats, "overallCpuUsage", 0, NULL);
   // The CPU figure was set last but stands first, because the order follows the property ids and
   // not the order of setting.
   EXPECT_EQ(Written(every, stats),
             (std::vector<std::string>{"VirtualMachineQuickStats", "overallCpuUsage", "guestHeartbeatStatus"}));

   /* Its two properties of one enumeration share the enumeration's GType. */
   GObjectClass *quick = G_OBJECT_GET_CLASS(stats);
   const soapschema::Class *qs = SoapTestSchema().FindClass("QuarnOmbrelVmSummaryQuickStats");
   // Index 4 is the fifth property in the schema's order. Taking both names from the schema ties
   // this check to positions, so a property inserted before them would shift it.
   GParamSpec *fifth = g_object_class_find_property(quick, qs->properties[4].name.c_str());
   GParamSpec *last = g_object_class_find_property(quick, qs->properties[16].name.c_str());
   ASSERT_TRUE(fifth != NULL && last != NULL);
   EXPECT_TRUE(G_TYPE_IS_ENUM(G_PARAM_SPEC_VALUE_TYPE(fifth)));
   EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(fifth), G_PARAM_SPEC_VALUE_TYPE(last));

   /* A decoded object writes back exactly the optional elements it was decoded with. */
   GObject *route = Decoded(connection,
                            "<r><gatewayDevice>vmk1</gatewayDevice><ipV6GatewayDevice>v6</ipV6GatewayDevice></r>",
                            quarn_ombrel_host_ip_route_config_get_type());
   ASSERT_NE(route, nullptr);
   // The default gateway was absent from the input, so it counts as unset and is not written back
   // as an empty element.
   EXPECT_EQ(Written(every, route),
             (std::vector<std::string>{"HostIpRouteConfig", "gatewayDevice", "ipV6GatewayDevice"}));

   /* A class holding an array of its own class is set up and round-trips two levels. */
   GObject *tree = Decoded(connection,
                           "<r><childSnapshotList><childSnapshotList/></childSnapshotList></r>",
                           quarn_ombrel_vm_snapshot_tree_get_type());
   ASSERT_NE(tree, nullptr);
   GValueArray *children = NULL;
   g_object_get(tree, "childSnapshotList", &children, NULL);
   ASSERT_TRUE(children != NULL && children->n_values == 1);
   // The nested element has to become an object of the same class as its holder, though that class
   // names itself as the element type of its own array.
   EXPECT_EQ(G_OBJECT_TYPE(g_value_get_object(g_value_array_get_nth(children, 0))), G_OBJECT_TYPE(tree));
   g_value_array_free(children);

   for (GObject *o : {bare, parent, capability, stats, route, tree}) {
      g_object_unref(o);
   }
   g_object_unref(connection);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
