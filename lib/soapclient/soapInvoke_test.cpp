/*
 * soapInvoke_test.cpp --
 *
 *    Tests of the request path against the loopback test server through
 *    the poll loop: results of each kind, faults and transport errors, the
 *    request's header lines and body as the server logged them, call
 *    objects with their signal order and server tasks, lifetimes of
 *    pending calls and connections, and the service adapters.
 */
#include "soapclient/soapRequestTestUtil.h"

#include <chrono>
#include <functional>
#include <vector>

#include "testsupport/scopedEnv.h"

// Sends requests through SoapConnection_Invoke to the loopback server and checks what each call
// reports and what the server logged. In the fixture, Run makes a call, sets its result type,
// invokes the method and turns the poll loop until Final holds. Watch has to be connected before
// the invocation, because the first state change happens inside it. The server's log keeps growing
// across requests, so counts from Logged are compared with one taken beforehand. The last two
// tests use call objects alone, with no connection.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

/* What a call went through: its states and signals in order. */
struct Trace {
   // A signal is kept under its bare name and a state change as "state:" plus the state's nick, so
   // the state accepted and the signal accepted stay distinct.
   std::vector<std::string> events;
};

void
OnSignal(SoapCall *, gpointer data)
{
   (void)data;
}

// Records the call's signals and state changes into trace. The handlers keep the bare pointer, so
// trace must outlive the call's last emission.
void
Watch(SoapCall *call, Trace *trace)
{
   for (const char *signal : {"accepted", "progress", "succeeded", "failed"}) {
      struct Hook {
         static void Run(SoapCall *, gpointer data)
         {
            auto *pair = static_cast<std::pair<Trace *, const char *> *>(data);
            pair->first->events.push_back(pair->second);
         }
      };
      // The handler gets one data pointer but needs both the trace and the signal's name. GObject
      // runs the destroy function when the handler goes, at the latest with the call, and that
      // frees the pair.
      auto *pair = new std::pair<Trace *, const char *>(trace, signal);
      g_signal_connect_data(call, signal, G_CALLBACK(Hook::Run), pair,
                            [](gpointer p, GClosure *) {
                               delete static_cast<std::pair<Trace *, const char *> *>(p);
                            },
                            (GConnectFlags)0);
   }
   struct State {
      static void Run(GObject *object, GParamSpec *, gpointer data)
      {
         GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(soap_call_state_get_type()));
         // The notification carries no value, so the state is read back from the call, then turned
         // into its nick through the enum class.
         GEnumValue *v = g_enum_get_value(klass, soap_call_get_state(reinterpret_cast<SoapCall *>(object)));
         static_cast<Trace *>(data)->events.push_back(std::string("state:") + v->value_nick);
         g_type_class_unref(klass);
      }
   };
   // The detail after the colons limits this to the state property; changes of other properties
   // are not recorded.
   g_signal_connect(call, "notify::state", G_CALLBACK(State::Run), trace);
   (void)OnSignal;
}

// Tells whether the call has ended. Accepted and running do not count, since a call answered with
// a server task goes on after the answer.
bool
Final(SoapCall *call)
{
   SoapCallState s = soap_call_get_state(call);
   return s == SOAP_CALL_SUCCEEDED || s == SOAP_CALL_FAILED;
}

/* The number of logged requests whose body names method. */
int
Logged(const std::string &method)
{
   std::string log = SoapRequest_World().http->log();
   // The text after the name keeps a search for GetInt from also counting a method whose name
   // merely begins with it.
   std::string needle = "<" + method + " xmlns";
   int n = 0;
   for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      n++;
   }
   return n;
}

class SoapInvokeTest : public SoapRequestTest {
protected:
   void SetUp() override
   {
      SoapRequestTest::SetUp();
      target_ = Proxy(quarn_zelmo_core_property_collector_get_type(), "propertyCollector");
   }
   void TearDown() override
   {
      // Copes with a target_ that a test has already cleared, as
      // PendingCallsOutliveTheirConnectionUntouched does. It is released before the base class
      // tears down.
      g_clear_object(&target_);
      SoapRequestTest::TearDown();
   }

   /* Invokes method without arguments and runs the loop until the call is final. */
   SoapCall *Run(const char *method, GType type, bool isArray, Trace *trace = NULL)
   {
      // This reference passes to the caller, which must drop it.
      SoapCall *call = soap_call_new();
      if (trace != NULL) {
         Watch(call, trace);
      }
      // Type 0 leaves the call without a result type, for methods that return nothing.
      if (type != 0) {
         soap_call_set_result_type(call, type, isArray);
      }
      // The NULL ends the argument list: names are read until one is NULL.
      SoapConnection_Invoke(connection_, target_, method, call, NULL);
      // EXPECT rather than ASSERT, because a fatal assertion can return only from a void function.
      EXPECT_TRUE(SoapTest_LoopUntil([&] { return Final(call); })) << method;
      return call;
   }

   // The proxy that requests are invoked on; the fixture owns one reference.
   GObject *target_ = NULL;
};

TEST_F(SoapInvokeTest, ResultsArriveTypedAsAnnounced)
{
   // Held through the whole loop, because GetProxy must yield this very instance and not a second
   // object with the same id.
   GObject *filter = Proxy(quarn_zelmo_core_property_collector_filter_get_type(), "filter-1");
   struct Case {
      const char *method;
      GType type;
      bool isArray;
      // A std::function, so that the GetProxy check can capture filter while the others capture
      // nothing.
      std::function<void(const GValue *)> check;
   } cases[] = {
      {"GetInt", G_TYPE_INT, false, [](const GValue *v) { EXPECT_EQ(g_value_get_int(v), -42); }},
      {"GetString", G_TYPE_STRING, false,
       [](const GValue *v) { EXPECT_STREQ(g_value_get_string(v), "a <b> & c"); }},
      {"GetTime", SOAP_TYPE_TIME, false,
       [](const GValue *v) {
          const GTimeVal *t = static_cast<const GTimeVal *>(g_value_get_boxed(v));
          EXPECT_EQ(t->tv_sec, 1700000000);
          EXPECT_EQ(t->tv_usec, 500000);
       }},
      {"GetEnum", quarn_zelmo_core_property_change_op_get_type(), false,
       [](const GValue *v) { EXPECT_EQ(g_value_get_enum(v), 3); }},
      {"GetObject", quarn_zelmo_core_property_spec_get_type(), false,
       [](const GValue *v) {
          char *type = NULL;
          g_object_get(g_value_get_object(v), "type", &type, NULL);
          EXPECT_STREQ(type, "Folder");
          g_free(type);
       }},
      {"GetProxy", quarn_zelmo_core_property_collector_filter_get_type(), false,
       [&](const GValue *v) { EXPECT_EQ(g_value_get_object(v), filter); }},
      {"GetArray", G_TYPE_INT, true,
       [](const GValue *v) {
          GValueArray *a = static_cast<GValueArray *>(g_value_get_boxed(v));
          ASSERT_EQ(a->n_values, 3u);
          EXPECT_EQ(g_value_get_int(g_value_array_get_nth(a, 2)), 3);
       }},
      {"GetNothing", 0, false, [](const GValue *v) { EXPECT_FALSE(G_IS_VALUE(v)); }},
   };
   for (const Case &c : cases) {
      Trace trace;
      SoapCall *call = Run(c.method, c.type, c.isArray, &trace);
      EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED) << c.method;
      // The state changes before the signal of the same name is emitted, so a handler of accepted
      // or succeeded already sees the new state.
      EXPECT_EQ(trace.events, (std::vector<std::string>{"state:sent", "state:accepted",
                                                        "accepted", "state:succeeded",
                                                        "succeeded"}))
         << c.method;
      GValue value = G_VALUE_INIT;
      // Succeeds for GetNothing as well, whose value then stays unset.
      EXPECT_TRUE(soap_call_get_result(call, &value)) << c.method;
      c.check(&value);
      soap_value_clear(&value);
      EXPECT_EQ(soap_call_get_fault(call), nullptr) << c.method;
      g_object_unref(call);
   }
   EXPECT_EQ(SoapConnection_PendingCount(connection_), 0u);
   g_object_unref(filter);
}

TEST_F(SoapInvokeTest, TheRequestCarriesItsHeaderLinesAndBody)
{
   int before = Logged("GetInt");
   GValue arg = G_VALUE_INIT;
   g_value_init(&arg, G_TYPE_STRING);
   // The less-than sign is there to be escaped; the body check below looks for it as an entity.
   g_value_set_string(&arg, "x<y");
   SoapCall *call = soap_call_new();
   soap_call_set_result_type(call, G_TYPE_INT, FALSE);
   soap_connection_set_user_agent(connection_, "probe/1");
   SoapConnection_Invoke(connection_, target_, "GetInt", call, "text", &arg, NULL);
   // Unset before the loop has run: the argument has to be written into the request by the time
   // the invocation returns.
   g_value_unset(&arg);
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return Final(call); }));
   EXPECT_EQ(Logged("GetInt"), before + 1);
   std::string log = SoapRequest_World().http->log();
   // The log quotes its strings and escapes quotes inside them. The header's value includes quotes
   // of its own, hence the doubled escaping here and in the body check.
   EXPECT_NE(log.find("\"SOAPAction\": \"\\\"urn:test/2.0\\\"\""), std::string::npos);
   EXPECT_NE(log.find("\"Content-Type\": \"text/xml; charset=utf-8\""), std::string::npos);
   EXPECT_NE(log.find("\"User-Agent\": \"probe/1\""), std::string::npos);
   // Here npos is the wanted answer: the request must carry no Expect line.
   EXPECT_EQ(log.find("\"Expect\""), std::string::npos);
   EXPECT_NE(log.find("<text xsi:type=\\\"xsd:string\\\">x&lt;y</text>"), std::string::npos);
   g_object_unref(call);
}

TEST_F(SoapInvokeTest, AnArgumentThatCannotBeWrittenSendsNothing)
{
   int before = Logged("GetInt");
   GValue op = G_VALUE_INIT;
   g_value_init(&op, quarn_zelmo_core_property_change_op_get_type());
   // 99 is no member of the enum, so EncodeEnum finds no nick and returns FALSE, and
   // soap_encode_args passes that on.
   g_value_set_enum(&op, 99);
   Trace trace;
   SoapCall *call = soap_call_new();
   Watch(call, &trace);
   SoapConnection_Invoke(connection_, target_, "GetInt", call, "op", &op, NULL);
   g_value_unset(&op);
   /* Failed at once, with no fault, and off the connection. */
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED);
   EXPECT_EQ(soap_call_get_fault(call), nullptr);
   // Even a call that was never sent goes through sent and accepted before it fails, so handlers
   // see the usual order.
   EXPECT_EQ(trace.events, (std::vector<std::string>{"state:sent", "state:accepted", "accepted",
                                                     "state:failed", "failed"}));
   EXPECT_EQ(SoapConnection_PendingCount(connection_), 0u);
   /* A request after it reaches the server; the failed one never did. */
   g_object_unref(Run("GetString", G_TYPE_STRING, false));
   EXPECT_EQ(Logged("GetInt"), before);
   g_object_unref(call);
}

TEST_F(SoapInvokeTest, FaultsAndTransportErrors)
{
   struct Case {
      const char *method;
      GType fault;        /* 0: no fault */
      long status;        /* a SoapCallFault's */
      // NULL in a SoapCallFault row means that the body is checked only for its document type
      // line.
      const char *body;   /* a SoapCallFault's */
   } cases[] = {
      {"FaultWithDetail", quarn_zelmo_fault_invalid_property_get_type(), 0, NULL},
      {"FaultWithoutDetail", 0, 0, NULL},
      {"PlainError", SOAP_TYPE_CALL_FAULT, 503, "the service is down"},
      {"NoEnvelope", 0, 0, NULL},
      {"NoBody", 0, 0, NULL},
      {"WithDtd", SOAP_TYPE_CALL_FAULT, 200, NULL},
   };
   for (const Case &c : cases) {
      SoapCall *call = Run(c.method, G_TYPE_STRING, false);
      EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED) << c.method;
      GValue value = G_VALUE_INIT;
      EXPECT_FALSE(soap_call_get_result(call, &value)) << c.method;
      // The fault comes with a reference of its own, dropped at the end of the pass.
      GObject *fault = soap_call_get_fault(call);
      if (c.fault == 0) {
         EXPECT_EQ(fault, nullptr) << c.method;
      } else {
         ASSERT_NE(fault, nullptr) << c.method;
         EXPECT_EQ(G_OBJECT_TYPE(fault), c.fault) << c.method;
      }
      if (c.fault == quarn_zelmo_fault_invalid_property_get_type()) {
         SoapFault *f = reinterpret_cast<SoapFault *>(fault);
         EXPECT_STREQ(f->faultCode, "ServerFaultCode");
         EXPECT_STREQ(f->faultString, "bad property");
         char *name = NULL;
         g_object_get(fault, "name", &name, NULL);
         EXPECT_STREQ(name, "colour");
         g_free(name);
      } else if (c.fault == SOAP_TYPE_CALL_FAULT) {
         // Kind 0 means that the transport itself delivered an answer; the status and body then
         // tell what was wrong with it.
         EXPECT_EQ(soap_call_fault_get_kind(fault), 0u) << c.method;
         EXPECT_EQ(soap_call_fault_get_status(fault), c.status) << c.method;
         if (c.body != NULL) {
            EXPECT_STREQ(soap_call_fault_get_body(fault), c.body);
         } else {
            EXPECT_NE(strstr(soap_call_fault_get_body(fault), "<!DOCTYPE"), nullptr);
         }
      }
      if (fault != NULL) {
         g_object_unref(fault);
      }
      g_object_unref(call);
   }

   /* An unresolvable host: kind 6 and no status. */
   SoapConnection_Settle(connection_, "http://no-such-host.invalid/soap", SOAP_TEST_ACTION,
                         SOAP_TEST_ACTION, FALSE);
   // The same connection and target are used again; only the address has changed.
   SoapCall *call = Run("GetInt", G_TYPE_INT, false);
   GObject *fault = soap_call_get_fault(call);
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(G_OBJECT_TYPE(fault), SOAP_TYPE_CALL_FAULT);
   EXPECT_EQ(soap_call_fault_get_kind(fault), (guint)SOAP_TRANSPORT_HOST_NOT_RESOLVED);
   EXPECT_EQ(soap_call_fault_get_status(fault), 0);
   g_object_unref(fault);
   g_object_unref(call);
}

TEST_F(SoapInvokeTest, CallsPastTheirBoundsFailWithTheTransportsError)
{
   ScopedEnv bytes(SOAP_MAX_ANSWER_ENV, "65536");
   ScopedEnv deadline(SOAP_DEADLINE_ENV, "3");
   ScopedEnv stall(SOAP_STALL_ENV, "1");
   // Each method runs into a different bound: Endless into the 65536 bytes, Trickle into the
   // three-second deadline and Hold into the one-second stall limit.
   struct Case {
      const char *method;
      SoapTransportError kind;
   } cases[] = {
      {"Endless", SOAP_TRANSPORT_SEND_RECEIVE},
      {"Trickle", SOAP_TRANSPORT_TIMED_OUT},
      {"Hold", SOAP_TRANSPORT_STALLED},
   };
   for (const Case &c : cases) {
      // The steady clock is not moved by changes to the system time, so the measured span holds.
      auto start = std::chrono::steady_clock::now();
      SoapCall *call = Run(c.method, G_TYPE_STRING, false);
      double took =
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED) << c.method;
      GObject *fault = soap_call_get_fault(call);
      ASSERT_NE(fault, nullptr) << c.method;
      EXPECT_EQ(G_OBJECT_TYPE(fault), SOAP_TYPE_CALL_FAULT) << c.method;
      EXPECT_EQ(soap_call_fault_get_kind(fault), (guint)c.kind) << c.method;
      const char *body = soap_call_fault_get_body(fault);
      // What was received before the cut may be kept as the body, but not beyond the byte limit; a
      // NULL body counts as length 0.
      EXPECT_LE(body != NULL ? strlen(body) : 0, 65536u) << c.method;
      /* The deadline, and the stall check's period of two seconds at most beyond it. */
      EXPECT_LT(took, 3 + 2.5) << c.method;
      g_object_unref(fault);
      g_object_unref(call);
   }
}

/* Sets a task's information: state, progress, the cancelled and cancelable flags, result, error. */
void
SetInfo(GObject *task, int state, int progress, bool cancelled, bool cancelable,
        const char *result = NULL, GObject *error = NULL)
{
   // A progress of G_MININT32 stands for none, which is also what a new call reports.
   GObject *info = G_OBJECT(g_object_new(quarn_ombrel_task_info_get_type(), "key", "k", "state",
                                         state, "progress", progress, "cancelled", cancelled,
                                         "cancelable", cancelable, NULL));
   if (result != NULL) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, result);
      soap_object_set_value_property(info, "result", &v);
      g_value_unset(&v);
   }
   if (error != NULL) {
      g_object_set(info, "error", error, NULL);
   }
   // Setting the property is what tells a following call about the change. The task takes its own
   // reference to info, so the local one is dropped next.
   g_object_set(task, "info", info, NULL);
   g_object_unref(info);
}

TEST_F(SoapInvokeTest, ACallFollowsTheServerTaskItIsAnswered)
{
   // One update of the task's information. By the events expected below, state 1 is running, 2
   // success and 3 error.
   struct Step {
      int state;
      int progress;
      bool cancelled;
   };
   struct Scenario {
      const char *what;
      std::vector<Step> steps;
      SoapCallState final;
      GType fault;
      // In the success row, (0, 0) gives progress; (1, 40) gives progress, then running; the
      // repeated (1, 40) gives nothing; (2, 100) gives progress, then succeeded. So progress is
      // reported before the state, and only when it changes. In the cancelled row the flag alone
      // fails the call, although the task still says running.
      std::vector<std::string> events;
   } scenarios[] = {
      /* The task starts queued, without a progress: the answer itself accepts the call. */
      {"success", {{0, 0, false}, {1, 40, false}, {1, 40, false}, {2, 100, false}},
       SOAP_CALL_SUCCEEDED, 0,
       {"state:sent", "state:accepted", "accepted", "progress", "progress", "state:running",
        "progress", "state:succeeded", "succeeded"}},
      {"error", {{1, 10, false}, {3, 10, false}}, SOAP_CALL_FAILED,
       quarn_zelmo_fault_not_supported_get_type(),
       {"state:sent", "state:accepted", "accepted", "progress", "state:running", "state:failed",
        "failed"}},
      {"cancelled", {{1, 10, false}, {1, 10, true}}, SOAP_CALL_FAILED,
       quarn_zelmo_fault_request_canceled_get_type(),
       {"state:sent", "state:accepted", "accepted", "progress", "state:running", "state:failed",
        "failed"}},
   };
   for (const Scenario &s : scenarios) {
      // The server's answer names task-17 and resolves to this same object, so the test can play
      // the server's part by setting its info.
      GObject *task = Proxy(quarn_ombrel_task_get_type(), "task-17");
      SetInfo(task, 0, G_MININT32, false, false);
      Trace trace;
      SoapCall *call = soap_call_new();
      Watch(call, &trace);
      soap_call_set_result_type(call, quarn_ombrel_task_get_type(), FALSE);
      SoapConnection_Invoke(connection_, target_, "StartTask", call, NULL);
      // Waits for the task and not for the end of the call, because the answer only accepts the
      // call and the steps below finish it.
      ASSERT_TRUE(SoapTest_LoopUntil([&] { return soap_call_has_task(call); })) << s.what;
      EXPECT_TRUE(soap_proxy_manager_is_watched(soap_connection_get_proxy_manager(connection_),
                                                task));
      for (const Step &step : s.steps) {
         GObject *error = step.state == 3 ? G_OBJECT(g_object_new(
                                               quarn_zelmo_fault_not_supported_get_type(), NULL))
                                          : NULL;
         // The text done goes along with each step, but it is looked at only after success.
         SetInfo(task, step.state, step.progress, step.cancelled, false, "done", error);
         if (error != NULL) {
            g_object_unref(error);
         }
         // The loop has not run since the update: the call follows the task within the property
         // change itself.
         EXPECT_EQ(soap_call_get_progress(call), step.progress) << s.what;
      }
      EXPECT_EQ(soap_call_get_state(call), s.final) << s.what;
      EXPECT_EQ(trace.events, s.events) << s.what;
      GValue value = G_VALUE_INIT;
      if (s.final == SOAP_CALL_SUCCEEDED) {
         ASSERT_TRUE(soap_call_get_result(call, &value));
         EXPECT_STREQ(g_value_get_string(&value), "done");
         EXPECT_EQ(soap_call_get_fault(call), nullptr);
         soap_value_clear(&value);
      } else {
         EXPECT_FALSE(soap_call_get_result(call, &value));
         GObject *fault = soap_call_get_fault(call);
         ASSERT_NE(fault, nullptr);
         EXPECT_EQ(G_OBJECT_TYPE(fault), s.fault) << s.what;
         g_object_unref(fault);
      }
      g_object_unref(call);
      // Checked after the call's last reference is gone, since the call is what kept the task
      // watched.
      EXPECT_FALSE(soap_proxy_manager_is_watched(soap_connection_get_proxy_manager(connection_),
                                                 task));
      g_object_unref(task);
   }
}

TEST_F(SoapInvokeTest, ACancelableTaskIsCancelledWithoutACall)
{
   GObject *task = Proxy(quarn_ombrel_task_get_type(), "task-17");
   SetInfo(task, 1, 5, false, false);
   SoapCall *call = soap_call_new();
   soap_call_set_result_type(call, quarn_ombrel_task_get_type(), FALSE);
   SoapConnection_Invoke(connection_, target_, "StartTask", call, NULL);
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return soap_call_has_task(call); }));
   EXPECT_FALSE(soap_call_task_is_cancelable(call));
   // Refused while the task says it is not cancelable. The count taken next therefore starts
   // before the one request expected.
   EXPECT_FALSE(soap_call_cancel_task(call));
   int before = Logged("CancelTask");
   SetInfo(task, 1, 5, false, true);
   EXPECT_TRUE(soap_call_task_is_cancelable(call));
   EXPECT_TRUE(soap_call_cancel_task(call));
   // The cancel request has no call object to watch, so the wait is for the connection to have no
   // transfer left.
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return SoapConnection_InFlight(connection_) == 0; }));
   EXPECT_EQ(Logged("CancelTask"), before + 1);
   // A proxy is written as its id under a plain type attribute that holds the schema name.
   EXPECT_NE(SoapRequest_World().http->log().find("<_this type=\\\"Task\\\">task-17</_this>"),
             std::string::npos);
   // Sending the cancel request does not end the call; that takes an update of the task's
   // information.
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_RUNNING);
   g_object_unref(call);
   g_object_unref(task);
}

TEST_F(SoapInvokeTest, ReleasingAPendingCallAbortsItsRequest)
{
   int before = Logged("Hold");
   std::string log = SoapRequest_World().http->log();
   // Counts the connections the server has already seen closed, so that one more can be recognised
   // later.
   size_t closedBefore = 0;
   for (size_t at = log.find("\"closed\""); at != std::string::npos;
        at = log.find("\"closed\"", at + 1)) {
      closedBefore++;
   }
   bool completed = false;
   SoapCall *call = soap_call_new();
   // Connecting swapped passes the flag's address as the first argument. The unary plus turns the
   // lambda into a plain function pointer, which G_CALLBACK can cast.
   g_signal_connect_swapped(call, "failed", G_CALLBACK(+[](bool *flag) { *flag = true; }),
                            &completed);
   SoapConnection_Invoke(connection_, target_, "Hold", call, NULL);
   // The request has to have reached the server before the release below; otherwise there would be
   // no open exchange to abort.
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return Logged("Hold") == before + 1; }));
   EXPECT_EQ(SoapConnection_PendingCount(connection_), 1u);
   // The last reference: the connection holds none of its own, so this ends the call and takes it
   // off the pending count at once.
   g_object_unref(call);
   EXPECT_EQ(SoapConnection_PendingCount(connection_), 0u);
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      std::string now = SoapRequest_World().http->log();
      size_t n = 0;
      for (size_t at = now.find("\"closed\""); at != std::string::npos;
           at = now.find("\"closed\"", at + 1)) {
         n++;
      }
      return n == closedBefore + 1;
   }));
   // A released call ends silently: its failed signal is not emitted.
   EXPECT_FALSE(completed);
}

TEST_F(SoapInvokeTest, PendingCallsOutliveTheirConnectionUntouched)
{
   SoapCall *detached = soap_call_new();
   SoapCall *cancelled = soap_call_new();
   SoapConnection_Invoke(connection_, target_, "GetInt", detached, NULL);
   SoapConnection_Invoke(connection_, target_, "GetString", cancelled, NULL);
   // A pending call is not kept alive by its connection; the test's reference is the only one.
   EXPECT_EQ(G_OBJECT(detached)->ref_count, 1u);
   // Takes the call off the connection without completing it, which leaves one of the two pending.
   soap_connection_cancel_call(connection_, cancelled);
   EXPECT_EQ(SoapConnection_PendingCount(connection_), 1u);
   g_clear_object(&target_);
   g_clear_object(&connection_);
   /* Each transfer's end drops the reference its detaching took; neither call completes. */
   EXPECT_EQ(G_OBJECT(detached)->ref_count, 2u);
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      return G_OBJECT(detached)->ref_count == 1 && G_OBJECT(cancelled)->ref_count == 1;
   }));
   // Neither success nor failure is reported after detaching, so both calls stay in the state they
   // had when sent.
   EXPECT_EQ(soap_call_get_state(detached), SOAP_CALL_SENT);
   EXPECT_EQ(soap_call_get_state(cancelled), SOAP_CALL_SENT);
   g_object_unref(detached);
   g_object_unref(cancelled);
}

TEST_F(SoapInvokeTest, TheBindingAdapterReachesTheStubs)
{
   SoapAdapter *adapter = soap_connection_get_adapter(connection_);
   EXPECT_FALSE(soap_connection_has_stub_adapter(connection_));
   GObject *made = soap_adapter_create_root(adapter);
   EXPECT_EQ(G_OBJECT_TYPE(made), quarn_ombrel_service_instance_get_type());
   // Sinking turns a floating reference into an owned one, which the unref then drops.
   g_object_unref(g_object_ref_sink(made));
   GObject *root = Proxy(quarn_ombrel_service_instance_get_type(), "ServiceInstance");
   GObject *manager = Proxy(quarn_ombrel_session_manager_get_type(), "SessionManager");
   std::vector<SoapCall *> calls;
   // Keeps the calls in the order they are made; the table of result types below relies on that
   // order.
   auto call = [&] {
      calls.push_back(soap_call_new());
      return calls.back();
   };
   soap_adapter_retrieve_content(adapter, root, call());
   soap_adapter_login(adapter, manager, "user", "p&ss", NULL, call());
   soap_adapter_login_by_token(adapter, manager, "dG9rZW4=", "en", call());
   soap_adapter_acquire_ticket(adapter, manager, "user", call());
   soap_adapter_login_by_text(adapter, manager, "ticket", call());
   soap_adapter_logout(adapter, manager, call());
   soap_adapter_keep_alive(adapter, root, call());
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      for (SoapCall *c : calls) {
         if (!Final(c)) {
            return false;
         }
      }
      return true;
   }));
   // One entry per call in the order above. The 0 belongs to logout, which has no result, so its
   // value stays unset.
   GType results[] = {quarn_ombrel_service_instance_content_get_type(),
                      quarn_ombrel_user_session_get_type(),
                      quarn_ombrel_user_session_get_type(),
                      quarn_ombrel_session_manager_local_ticket_get_type(),
                      quarn_ombrel_user_session_get_type(), 0, SOAP_TYPE_TIME};
   for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(soap_call_get_state(calls[i]), SOAP_CALL_SUCCEEDED) << i;
      GValue value = G_VALUE_INIT;
      soap_call_get_result(calls[i], &value);
      EXPECT_EQ(G_IS_VALUE(&value) ? G_VALUE_TYPE(&value) : 0, results[i]) << i;
      soap_value_clear(&value);
      g_object_unref(calls[i]);
   }
   std::string log = SoapRequest_World().http->log();
   // The ampersand arrives escaped. Because the password is directly followed by the end of the
   // Login element, this also shows that the NULL argument wrote nothing.
   EXPECT_NE(log.find("<userName xsi:type=\\\"xsd:string\\\">user</userName><password "
                      "xsi:type=\\\"xsd:string\\\">p&amp;ss</password></Login>"),
             std::string::npos);
   std::string url = "http://server:1/sdk";
   char *text = soap_adapter_discovery_url(adapter, url.c_str());
   EXPECT_STREQ(text, "http://server:1/sdk/ombrelServiceVersions.xml");
   g_free(text);
   text = soap_adapter_second_discovery_url(adapter, url.c_str());
   EXPECT_STREQ(text, "http://server:1/sdk/ombrelService.wsdl");
   g_free(text);
   text = soap_adapter_request_url(adapter, url.c_str());
   EXPECT_STREQ(text, "http://server:1/sdk");
   g_free(text);
   g_object_unref(manager);
   g_object_unref(root);
}

TEST_F(SoapInvokeTest, TheStubAdapterAnswersOnlyItsUrls)
{
   SoapAdapter *adapter = soap_connection_set_stub_adapter(connection_);
   EXPECT_TRUE(soap_connection_has_stub_adapter(connection_));
   EXPECT_EQ(soap_connection_get_adapter(connection_), adapter);
   char *text = soap_adapter_discovery_url(adapter, "http://h");
   EXPECT_STREQ(text, "http://h/stubServiceVersions.xml");
   g_free(text);
   // The stub has no second address to ask, and NULL says so.
   EXPECT_EQ(soap_adapter_second_discovery_url(adapter, "http://h"), nullptr);
   text = soap_adapter_request_url(adapter, "http://h");
   EXPECT_STREQ(text, "http://h/stub");
   g_free(text);
   // With the stub a keep-alive returns normally, even without a call, unlike the operations
   // below.
   soap_adapter_keep_alive(adapter, target_, NULL);
   struct Slot {
      const char *what;
      std::function<void()> run;
   } slots[] = {
      {"root", [&] { soap_adapter_create_root(adapter); }},
      {"content", [&] { soap_adapter_retrieve_content(adapter, target_, NULL); }},
      {"login", [&] { soap_adapter_login(adapter, target_, "u", "p", NULL, NULL); }},
      {"token", [&] { soap_adapter_login_by_token(adapter, target_, "t", NULL, NULL); }},
      {"ticket", [&] { soap_adapter_acquire_ticket(adapter, target_, "u", NULL); }},
      {"text", [&] { soap_adapter_login_by_text(adapter, target_, "t", NULL); }},
      {"logout", [&] { soap_adapter_logout(adapter, target_, NULL); }},
   };
   for (const Slot &slot : slots) {
      // EXPECT_DEATH runs the operation in a child process and looks for the message on its error
      // output, so the test goes on after each abort.
      EXPECT_DEATH(slot.run(), "not implemented") << slot.what;
   }
}

TEST(SoapCallLink, ALinkGoesWithTheCallOrTheObject)
{
   GObject *request = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
   SoapCall *call = soap_call_new();
   // The link holds no reference, so dropping the only one below ends the call, and the link must
   // then read as NULL.
   soap_call_link(request, call);
   EXPECT_EQ(soap_call_get_link(request), call);
   g_object_unref(call);
   EXPECT_EQ(soap_call_get_link(request), nullptr);
   /* The object first: the call's later end touches nothing of it. */
   call = soap_call_new();
   soap_call_link(request, call);
   g_object_unref(request);
   g_object_unref(call);
   /* Relinking replaces the link. */
   request = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
   SoapCall *first = soap_call_new();
   SoapCall *second = soap_call_new();
   soap_call_link(request, first);
   soap_call_link(request, second);
   // The end of a call that is no longer linked must leave the newer link alone.
   g_object_unref(first);
   EXPECT_EQ(soap_call_get_link(request), second);
   soap_call_unlink(request);
   EXPECT_EQ(soap_call_get_link(request), nullptr);
   g_object_unref(second);
   g_object_unref(request);
}

TEST(SoapCallResultType, ArraysAndNoResult)
{
   SoapCall *call = soap_call_new();
   soap_call_set_result_type(call, G_TYPE_STRING, TRUE);
   gboolean isArray = FALSE;
   EXPECT_EQ(soap_call_get_result_type(call, &isArray), G_TYPE_STRING);
   EXPECT_TRUE(isArray);
   g_object_unref(call);
   call = soap_call_new();
   // G_TYPE_NONE reads back as 0, the same as no result type. isArray still holds TRUE from the
   // query above, so the FALSE expected below shows that it is written in this case too.
   soap_call_set_result_type(call, G_TYPE_NONE, FALSE);
   EXPECT_EQ(soap_call_get_result_type(call, &isArray), 0u);
   EXPECT_FALSE(isArray);
   EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_NEW);
   EXPECT_EQ(soap_call_get_progress(call), G_MININT32);
   EXPECT_FALSE(soap_call_has_task(call));
   EXPECT_FALSE(soap_call_task_is_cancelable(call));
   g_object_unref(call);
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
