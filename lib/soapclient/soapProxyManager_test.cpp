/*
 * soapProxyManager_test.cpp --
 *
 *    The proxy manager: one proxy per id, changes applied by property
 *    path (a fixture object with nested, keyed, numbered and proxy
 *    arrays), and, against the test server behind a logged-in session,
 *    watches and their filters, the update loop's answers and failures,
 *    and fetching properties once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"
#include "soapclient/soapSessionTestUtil.h"
#include "testsupport/scopedEnv.h"
#include "soapfixture/soapFixture.h"
#include "soapfixture/soapFixtureInt.h"

// Exercises the proxy manager in two ways: the first two tests call it directly without a login,
// while the others script the server's answers, log in and spin the poll loop until a request
// count or a state shows that a step is done. Scripts are named by operation and request number,
// so CreateFilter.2.xml answers the second CreateFilter request, and an "after" line holds an
// answer back until the server has seen the named request. This fixes the order of answers
// although requests and loop callbacks interleave. The small helpers build the GValues and the
// update sets that the tests feed in.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// Puts the schema's own types and the fixture's into one function, because a registration has room
// for two and the base types take the first. Names such as FixtureWatched in scripted answers can
// then be resolved to a GType.
void
FixtureTypes(GHashTable *table)
{
   soap_schema_register_types(table);
   soap_fixture_types_register(table);
}

// SoapRegistryCreate calls the two functions of a pair in order and skips a NULL one, so the
// module registry holds just what SoapSession_TestModules adds.
const SoapSchemaRegistration gFixtureRegistration = {
   {soap_base_types_register, FixtureTypes}, {SoapSession_TestModules, NULL}};

/* The change operations and update kinds of the schema. */
enum { kAssign = 0, kAdd = 1, kRemove = 2 };

class SoapProxyManagerTest : public SoapSessionTest {
protected:
   void SetUp() override
   {
      SoapSessionTest::SetUp();
      // Must follow the base set-up so that this table is the one in force. Setting it also drops
      // both registries, and the next lookup rebuilds them with the fixture types.
      SoapRegistry_SetRegistration(&gFixtureRegistration);
   }
   // Asks the connection anew on each use: connecting gives it a new manager, so a pointer stored
   // before Login would be out of date afterwards.
   SoapProxyManager *Manager() { return soap_connection_get_proxy_manager(connection_); }
   /* A claimed proxy of the manager (the caller's reference). */
   GObject *Claim(const char *id, GType type)
   {
      // A new proxy is floating and the sink turns that into the caller's reference; a proxy that
      // was claimed before gets one more. Either way the test owes one g_object_unref.
      return G_OBJECT(g_object_ref_sink(SoapProxyManager_GetProxy(Manager(), id, type)));
   }
   void Login()
   {
      SoapCall *call = LoginPassword("user", "pw");
      ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
      g_object_unref(call);
   }
};

// The value owns a copy of the text. It is returned as a plain struct, so ownership moves to the
// receiver, who must call g_value_unset once.
GValue
Text(const char *text)
{
   GValue v = G_VALUE_INIT;
   g_value_init(&v, G_TYPE_STRING);
   g_value_set_string(&v, text);
   return v;
}

GValue
Int(int n)
{
   GValue v = G_VALUE_INIT;
   g_value_init(&v, G_TYPE_INT);
   g_value_set_int(&v, n);
   return v;
}

// The array copies the value and so takes its own reference, and the unset drops the local one.
// The caller's reference is untouched, which is why callers still unref what they appended.
void
AppendObject(GValueArray *array, gpointer object)
{
   GValue v = G_VALUE_INIT;
   g_value_init(&v, G_OBJECT_TYPE(object));
   g_value_set_object(&v, object);
   g_value_array_append(array, &v);
   g_value_unset(&v);
}

TEST_F(SoapProxyManagerTest, OneProxyPerIdUntilItGoes)
{
   GObject *a = SoapProxyManager_GetProxy(Manager(), "vm-1", soap_fixture_proxy_get_type());
   EXPECT_EQ(SoapProxyManager_GetProxy(Manager(), "vm-1", soap_fixture_proxy_get_type()), a);
   EXPECT_EQ(SoapProxyManager_LookupProxy(Manager(), "vm-1"), a);
   // This becomes the one real reference. The manager holds none of its own, so the single unref
   // below finalizes the proxy, the weak notification counts it once and the id is free for a new
   // object.
   g_object_ref_sink(a);
   int gone = 0;
   g_object_weak_ref(a, [](gpointer n, GObject *) { ++*static_cast<int *>(n); }, &gone);
   g_object_unref(a);
   EXPECT_EQ(gone, 1);
   EXPECT_EQ(SoapProxyManager_LookupProxy(Manager(), "vm-1"), nullptr);
   GObject *b = Claim("vm-1", soap_fixture_proxy_get_type());
   EXPECT_STREQ(reinterpret_cast<SoapProxy *>(b)->id, "vm-1");
   g_object_unref(b);
}

TEST_F(SoapProxyManagerTest, ChangesAreAppliedByPath)
{
   GObject *object = Claim("obj-1", soap_fixture_watched_get_type());
   GObject *peer = Claim("host-1", soap_fixture_proxy_get_type());
   GValueArray *keyed = g_value_array_new(0), *numbered = g_value_array_new(0),
               *peers = g_value_array_new(0);
   // "c" goes in before "a.b", so the element the path names is at index 1. A lookup that took the
   // first element, or split the key at its dot, would fail the checks below.
   for (const char *key : {"c", "a.b"}) {
      GObject *k = G_OBJECT(g_object_new(soap_fixture_keyed_get_type(), "key", key, NULL));
      AppendObject(keyed, k);
      g_object_unref(k);
   }
   GObject *n = G_OBJECT(g_object_new(soap_fixture_numbered_get_type(), "key", 7, NULL));
   AppendObject(numbered, n);
   g_object_unref(n);
   AppendObject(peers, peer);
   // The object must hold its own copies after this call: the arrays are freed right away, yet the
   // later checks read w->keyed and w->numbered.
   g_object_set(object, "keyed", keyed, "numbered", numbered, "peers", peers, NULL);
   g_value_array_free(keyed);
   g_value_array_free(numbered);
   g_value_array_free(peers);

   /* The signal comes before the array changes: the handler sees the old length. */
   std::vector<std::string> signals;
   // The detail after the colons limits the handler to changes of counts, so the other assignments
   // leave no entry. The unary plus turns the captureless lambda into the plain function pointer
   // that G_CALLBACK needs.
   g_signal_connect(object, "property-updated::counts",
                    G_CALLBACK(+[](GObject *o, GParamSpec *spec, gboolean added, GValue *value,
                                   std::vector<std::string> *seen) {
                       GValueArray *now = NULL;
                       g_object_get(o, spec->name, &now, NULL);
                       seen->push_back(std::string(added ? "add " : "remove ") +
                                       std::to_string(g_value_get_int(value)) + " at " +
                                       std::to_string(now != NULL ? now->n_values : 0));
                       if (now != NULL) {
                          g_value_array_free(now);
                       }
                    }),
                    &signals);

   // The rows run in order on one object and build on each other. Adding 3 and 4 gives counts {3,
   // 4}; counts[3] then removes the element whose value is 3, not one at index 3, and leaves {4}.
   // The Int(0) of that row plays no part in the choice. The last three rows, a lone quote, an
   // unknown key and an unknown property, must be refused.
   struct Case {
      const char *path;
      int op;
      GValue value;
      gboolean applied;
   } cases[] = {
      {"name", kAssign, Text("renamed"), TRUE},
      {"config.req.req", kAssign, Text("deep"), TRUE},
      {"keyed[\"a.b\"].value", kAssign, Int(5), TRUE},
      {"numbered[7].label", kAssign, Text("seven"), TRUE},
      {"peers[\"host-1\"].label", kAssign, Text("peer"), TRUE},
      {"counts", kAdd, Int(3), TRUE},
      {"counts", kAdd, Int(4), TRUE},
      {"counts[3]", kRemove, Int(0), TRUE},
      {"keyed[\"].value", kAssign, Int(9), FALSE},
      {"keyed[\"zz\"].value", kAssign, Int(9), FALSE},
      {"missing.name", kAssign, Text("x"), FALSE},
   };
   for (Case &c : cases) {
      EXPECT_EQ(SoapProxyManager_ApplyChange(object, c.path, c.op, &c.value), c.applied) << c.path;
      g_value_unset(&c.value);
   }
   SoapFixtureWatched *w = reinterpret_cast<SoapFixtureWatched *>(object);
   EXPECT_STREQ(w->name, "renamed");
   // The test never sets config itself, yet config.req.req reaches through two nested objects, so
   // both must exist once the change is applied.
   ASSERT_NE(w->config, nullptr);
   ASSERT_NE(w->config->req, nullptr);
   EXPECT_STREQ(w->config->req->req, "deep");
   SoapFixtureKeyed *ab = reinterpret_cast<SoapFixtureKeyed *>(
      g_value_get_object(g_value_array_get_nth(w->keyed, 1)));
   EXPECT_EQ(ab->value, 5);
   SoapFixtureKeyed *c = reinterpret_cast<SoapFixtureKeyed *>(
      g_value_get_object(g_value_array_get_nth(w->keyed, 0)));
   // Stays 0: neither the change meant for "a.b" nor the refused ones carrying 9 may land on this
   // element.
   EXPECT_EQ(c->value, 0);
   SoapFixtureNumbered *seven = reinterpret_cast<SoapFixtureNumbered *>(
      g_value_get_object(g_value_array_get_nth(w->numbered, 0)));
   EXPECT_STREQ(seven->label, "seven");
   // The array holds a reference to the same proxy, so a change made through the peers path shows
   // on peer itself.
   EXPECT_STREQ(reinterpret_cast<SoapFixtureProxy *>(peer)->label, "peer");
   ASSERT_NE(w->counts, nullptr);
   ASSERT_EQ(w->counts->n_values, 1u);
   EXPECT_EQ(g_value_get_int(g_value_array_get_nth(w->counts, 0)), 4);
   // Traced: 3 arrives at an empty array, 4 at one of length 1, and the removal reports the
   // removed element's value, 3, while both elements are still there.
   EXPECT_EQ(signals, (std::vector<std::string>{"add 3 at 0", "add 4 at 1", "remove 3 at 2"}));

   /* An unset value empties a property. */
   GValue none = G_VALUE_INIT;
   EXPECT_TRUE(SoapProxyManager_ApplyChange(object, "name", kAssign, &none));
   EXPECT_EQ(w->name, nullptr);
   g_object_unref(peer);
   g_object_unref(object);
}

/* ---- against the server ---- */

std::string
UpdateSet(const char *version, const std::string &objects)
{
   return Record("WaitForUpdates",
                 std::string("<returnval xsi:type=\"UpdateSet\"><version>") + version +
                    "</version><filterSet><filter type=\"PropertyFilter\">filter-w</filter>" +
                    objects + "</filterSet></returnval>");
}

// The obj type is fixed to FixtureWatched, so the id must be one claimed with that type. Empty
// changes, as in the leave update, give an update without values.
std::string
ObjectUpdate(const char *kind, const char *id, const std::string &changes)
{
   return std::string("<objectSet><kind>") + kind + "</kind><obj type=\"FixtureWatched\">" + id +
          "</obj>" + changes + "</objectSet>";
}

// val is passed as a whole element because its xsi:type differs from change to change: xsd:string
// for name, xsd:int for counts.
std::string
Change(const char *name, const char *op, const std::string &val)
{
   return std::string("<changeSet><name>") + name + "</name><op>" + op + "</op>" + val +
          "</changeSet>";
}

TEST_F(SoapProxyManagerTest, WatchesFollowUpdateSetsUntilTheLastUnwatch)
{
   ScriptLogin();
   Script("CreateFilter.2.xml",
          Record("CreateFilter", "<returnval type=\"PropertyFilter\">filter-w</returnval>"));
   // Held until the second CreateFilter request, so the enter update cannot arrive before the
   // object is watched.
   Script("WaitForUpdates.1.xml",
          "after CreateFilter 2\n" +
             UpdateSet("1", ObjectUpdate("enter", "obj-1",
                                         Change("name", "assign",
                                                "<val xsi:type=\"xsd:string\">first</val>") +
                                            Change("counts", "add",
                                                   "<val xsi:type=\"xsd:int\">4</val>"))));
   Script("WaitForUpdates.2.xml", UpdateSet("2", ObjectUpdate("leave", "obj-1", "")));
   Login();
   /* The session's own filter first, so that the watch's is the second request. */
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return CountRequests("CreateFilter") == 1; }));
   GObject *object = Claim("obj-1", soap_fixture_watched_get_type());
   int left = 0;
   g_signal_connect_swapped(object, "object-leave", G_CALLBACK(+[](int *n) { ++*n; }), &left);
   SoapCall *first = soap_call_new(), *second = soap_call_new();
   soap_proxy_manager_watch(Manager(), FALSE, object, first);
   // A second watch of the same object succeeds at once, before the loop has run again, while the
   // first needs the server's answers to complete.
   soap_proxy_manager_watch(Manager(), FALSE, object, second);
   EXPECT_EQ(soap_call_get_state(second), SOAP_CALL_SUCCEEDED);
   ASSERT_TRUE(WaitDone(first));
   EXPECT_EQ(soap_call_get_state(first), SOAP_CALL_SUCCEEDED);
   SoapFixtureWatched *w = reinterpret_cast<SoapFixtureWatched *>(object);
   EXPECT_STREQ(w->name, "first");
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return left == 1; }));
   EXPECT_STREQ(SoapProxyManager_Version(Manager()), "2");
   std::vector<std::string> waits = Requests("WaitForUpdates");
   ASSERT_GE(waits.size(), 3u);
   // Each wait sends back the version of the set before it: after set 1 the second wait carries 1,
   // after set 2 the third carries 2.
   EXPECT_NE(waits[1].find(">1</version>"), std::string::npos);
   EXPECT_NE(waits[2].find(">2</version>"), std::string::npos);
   EXPECT_NE(Requests("CreateFilter")[1].find(">obj-1</obj>"), std::string::npos);

   ASSERT_TRUE(SoapTest_LoopUntil([&] { return soap_proxy_manager_is_watched(Manager(), object); }));
   // Two watches were taken, so the first unwatch keeps the filter and the second ends it. The
   // destroy request goes out through the loop, hence the wait for its count below.
   soap_proxy_manager_unwatch(Manager(), object);
   EXPECT_TRUE(soap_proxy_manager_is_watched(Manager(), object));
   EXPECT_EQ(CountRequests("DestroyPropertyFilter"), 0u);
   soap_proxy_manager_unwatch(Manager(), object);
   EXPECT_FALSE(soap_proxy_manager_is_watched(Manager(), object));
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return CountRequests("DestroyPropertyFilter") == 1; }));
   EXPECT_NE(LoggedRequest("DestroyPropertyFilter").find(">filter-w</_this>"), std::string::npos);
   EXPECT_EQ(w->name, nullptr); /* the properties go with the last watch */
   g_object_unref(first);
   g_object_unref(second);
   g_object_unref(object);
   Logout();
}

TEST_F(SoapProxyManagerTest, AtMostSixFilterRequestsAndDeadWatchesAreDropped)
{
   ScriptLogin();
   /*
    * The watches' filters are refused once the keep-alive went out: the
    * first after one keep-alive, the others after the second.
    */
   std::string refused = FaultRecord("<f xsi:type=\"SystemError\"><reason>no</reason></f>");
   Script("CreateFilter.2.xml", "after CurrentTime 1\n" + refused);
   for (int i = 3; i <= 9; i++) {
      Script("CreateFilter." + std::to_string(i) + ".xml", "after CurrentTime 2\n" + refused);
   }
   Login();
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return CountRequests("CreateFilter") == 1; }));
   std::vector<GObject *> objects;
   std::vector<SoapCall *> calls;
   for (int i = 1; i <= 8; i++) {
      objects.push_back(Claim(("obj-" + std::to_string(i)).c_str(), soap_fixture_watched_get_type()));
      calls.push_back(soap_call_new());
      soap_proxy_manager_watch(Manager(), FALSE, objects.back(), calls.back());
   }
   // Eight watches against a limit of six: six requests are in flight, and obj-7 and obj-8 are
   // queued.
   EXPECT_EQ(SoapProxyManager_FilterRequests(Manager()), 6u);
   EXPECT_EQ(SoapProxyManager_Queued(Manager()), 2u);
   /* The seventh goes before its filter request is sent. */
   g_object_unref(objects[6]);
   // The slot is nulled, not erased, so that objects and calls keep matching indexes and the
   // release loop at the end skips it.
   objects[6] = nullptr;
   SoapSession_RunKeepAlive(connection_);
   /* The requests arrive in any order: the first the server saw is refused first. */
   SoapCall *first = nullptr;
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      for (int i = 0; i < 6; i++) {
         if (soap_call_get_state(calls[i]) == SOAP_CALL_FAILED) {
            first = calls[i];
         }
      }
      return first != nullptr;
   }));
   GObject *fault = soap_call_get_fault(first);
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(G_OBJECT_TYPE(fault), quarn_zelmo_fault_system_error_get_type());
   g_object_unref(fault);
   // One session filter plus seven watch filters make 8, obj-7 having been dropped. The slot freed
   // by the first refusal passes over the dead entry to obj-8, which is therefore the last
   // request, at index 7.
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return CountRequests("CreateFilter") == 8; }));
   EXPECT_EQ(SoapProxyManager_Queued(Manager()), 0u);
   EXPECT_NE(Requests("CreateFilter")[7].find(">obj-8</obj>"), std::string::npos);
   for (const std::string &r : Requests("CreateFilter")) {
      EXPECT_EQ(r.find(">obj-7</obj>"), std::string::npos);
   }
   // The second keep-alive releases the refusals of the six requests still waiting: five of the
   // first six and the one for obj-8.
   SoapSession_RunKeepAlive(connection_);
   for (size_t i = 0; i < calls.size(); i++) {
      if (i != 6) {
         ASSERT_TRUE(WaitDone(calls[i])) << i;
      }
   }
   EXPECT_EQ(soap_call_get_state(calls[6]), SOAP_CALL_SENT); /* dropped with its object */
   EXPECT_EQ(SoapProxyManager_FilterRequests(Manager()), 0u);
   for (GObject *o : objects) {
      if (o != nullptr) {
         g_object_unref(o);
      }
   }
   for (SoapCall *c : calls) {
      g_object_unref(c);
   }
   Logout();
}

TEST_F(SoapProxyManagerTest, UpdateFailures)
{
   struct Case {
      const char *what;
      std::string second;          /* the answer to the second wait */
      SoapConnectionState state;   /* once it is read */
      bool retry;                  /* a delayed repeat is waiting */
      const char *stall;           /* the stall setting, or NULL */
      const char *third;           /* the version the third wait carries ("" none) */
   } cases[] = {
      {"stale version", FaultRecord("<f xsi:type=\"InvalidCollectorVersion\"></f>"),
       SOAP_CONNECTION_CONNECTED, false, NULL, ""},
      {"not authenticated", FaultRecord("<f xsi:type=\"NotAuthenticated\"></f>"),
       SOAP_CONNECTION_LOST, false, NULL, ""},
      {"another fault", FaultRecord("<f xsi:type=\"SystemError\"><reason>busy</reason></f>"),
       SOAP_CONNECTION_CONNECTED, true, NULL, ""},
      /* A wait that nothing answers ends at the transport's stall time-out and goes again. */
      {"a silent server", "hold 1\nbody\n", SOAP_CONNECTION_CONNECTED, false, "1", "5"},
   };
   for (const Case &c : cases) {
      ScopedEnv stall(SOAP_STALL_ENV, c.stall);
      // Needed because the rows reuse the same script names and count their requests from zero.
      Reset();
      ScriptLogin();
      Script("WaitForUpdates.1.xml", UpdateSet("5", ""));
      Script("WaitForUpdates.2.xml", c.second);
      Login();
      // Ends on whichever outcome comes: a third wait, a state other than connected, or an armed
      // repeat. A wrong outcome then fails in the checks below with the row's name.
      ASSERT_TRUE(SoapTest_LoopUntil([&] {
         return CountRequests("WaitForUpdates") >= 3 ||
                soap_connection_get_state(connection_) != SOAP_CONNECTION_CONNECTED ||
                SoapProxyManager_RetryArmed(Manager());
      })) << c.what;
      EXPECT_EQ(soap_connection_get_state(connection_), c.state) << c.what;
      EXPECT_EQ(SoapProxyManager_RetryArmed(Manager()), c.retry) << c.what;
      std::vector<std::string> waits = Requests("WaitForUpdates");
      ASSERT_GE(waits.size(), 2u);
      EXPECT_NE(waits[1].find(">5</version>"), std::string::npos) << c.what;
      if (c.state == SOAP_CONNECTION_LOST) {
         EXPECT_EQ(waits.size(), 2u) << c.what;
      } else if (!c.retry) {
         ASSERT_TRUE(SoapTest_LoopUntil([&] { return CountRequests("WaitForUpdates") >= 3; }));
         std::string third = Requests("WaitForUpdates")[2];
         // After a stale version the next wait carries none and so starts afresh; after a stall it
         // repeats 5, because no newer set was read.
         if (*c.third == '\0') {
            EXPECT_EQ(third.find("<version"), std::string::npos) << c.what;
         } else {
            EXPECT_NE(third.find(std::string(">") + c.third + "</version>"), std::string::npos)
               << c.what;
         }
      } else {
         // The first delay. The next test sees it double to 2000000 after a second failure in a
         // row.
         EXPECT_EQ(SoapProxyManager_RetryDelay(Manager()), 1000000) << c.what;
      }
      Logout();
      /* Logout ends a waiting repeat: nothing more goes out. */
      EXPECT_FALSE(SoapProxyManager_RetryArmed(Manager())) << c.what;
   }
}

TEST_F(SoapProxyManagerTest, RepeatsWaitLongerEachTimeAndAFinalizeEndsThem)
{
   ScriptLogin();
   std::string busy = FaultRecord("<f xsi:type=\"SystemError\"><reason>busy</reason></f>");
   Script("WaitForUpdates.1.xml", busy);
   Script("WaitForUpdates.2.xml", busy);
   Login();
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return SoapProxyManager_RetryDelay(Manager()) == 2000000; }));
   EXPECT_TRUE(SoapProxyManager_RetryArmed(Manager()));
   // Two requests show that the first repeat really fired; the one now armed has not gone out yet.
   EXPECT_EQ(CountRequests("WaitForUpdates"), 2u);
   /* Dropped while a repeat waits: its callback goes with the manager. */
   g_clear_object(&connection_);
}

TEST_F(SoapProxyManagerTest, RetrieveGivesProxiesWithTheirProperties)
{
   ScriptLogin();
   Script("RetrieveContents.xml",
          Record("RetrieveContents",
                 "<returnval xsi:type=\"ObjectContent\"><obj type=\"FixtureWatched\">obj-5</obj>"
                 "<propSet><name>name</name><val xsi:type=\"xsd:string\">fetched</val></propSet>"
                 "</returnval>"));
   Login();
   // The specification can stay empty, since the scripted answer does not depend on it. The caller
   // keeps ownership and frees the array right after the call.
   GValueArray *specs = g_value_array_new(0);
   SoapCall *call = soap_call_new();
   soap_proxy_manager_retrieve(Manager(), specs, call);
   g_value_array_free(specs);
   ASSERT_TRUE(WaitDone(call));
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   GValue result = G_VALUE_INIT;
   ASSERT_TRUE(soap_call_get_result(call, &result));
   // Borrowed from result, like the proxy read from it, so result is unset after the last check on
   // them.
   GValueArray *proxies = static_cast<GValueArray *>(g_value_get_boxed(&result));
   ASSERT_NE(proxies, nullptr);
   ASSERT_EQ(proxies->n_values, 1u);
   GObject *proxy = static_cast<GObject *>(g_value_get_object(g_value_array_get_nth(proxies, 0)));
   // The obj element's type attribute, FixtureWatched, picks the class, and its text becomes the
   // id.
   ASSERT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(proxy, soap_fixture_watched_get_type()));
   EXPECT_STREQ(reinterpret_cast<SoapProxy *>(proxy)->id, "obj-5");
   EXPECT_STREQ(reinterpret_cast<SoapFixtureWatched *>(proxy)->name, "fetched");
   g_value_unset(&result);
   g_object_unref(call);
   Logout();
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
