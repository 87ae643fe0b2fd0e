/*
 * soapSession_test.cpp --
 *
 *    The session against the loopback test server: discovery of the
 *    schema version, the login kinds (SSPI against a real NTLM acceptor),
 *    certificate approval over HTTPS, keep-alive and logout, a connection
 *    dropped while connected, and the connection name set. Each test
 *    scripts the answers it needs in the server's script directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/platTrust.h"
#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"
#include "soapclient/soapSessionTestUtil.h"

namespace {

TEST_F(SoapSessionTest, DiscoveryChoosesTheModuleTheServerAnnounces)
{
   struct Case {
      const char *what;
      std::string versions;     /* the versions document, or empty (404) */
      std::string description;  /* the service description, or empty (404) */
      const char *action;
      const char *ns;
      const char *soapAction;   /* the header the login request carries */
   } cases[] = {
      {"current version registered", Versions("2.0", "1.5"), "", "test/2.0", "test",
       "\\\"urn:test/2.0\\\""},
      {"prior version registered", Versions("3.0", "1.5"), "", "test/1.5", "test",
       "\\\"urn:test/1.5\\\""},
      {"versions missing, description names a module", "",
       "<definitions><import namespace=\"urn:test/2.0\"/></definitions>", "test/2.0", "test/2.0",
       "\\\"\\\""},
      {"description names no registered module", "",
       "<definitions><import namespace=\"urn:other/9\"/></definitions>", "ombrel2/2.0",
       "ombrel2/2.0", "\\\"\\\""},
      {"both missing", "", "", "ombrel2/2.0", "ombrel2/2.0", "\\\"\\\""},
   };
   for (const Case &c : cases) {
      Reset();
      ScriptLogin();
      unlink((Server().script() + "/ombrelServiceVersions.xml").c_str());
      if (!c.versions.empty()) {
         Script("ombrelServiceVersions.xml", c.versions);
      }
      if (!c.description.empty()) {
         Script("ombrelService.wsdl", c.description);
      }
      SoapCall *call = LoginPassword("user", "secret");
      ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED) << c.what;
      EXPECT_STREQ(soap_connection_get_action(connection_), c.action) << c.what;
      EXPECT_STREQ(soap_connection_get_namespace(connection_), c.ns) << c.what;
      std::string login = LoggedRequest("Login");
      EXPECT_NE(login.find(std::string("\"SOAPAction\": \"") + c.soapAction + "\""),
                std::string::npos)
         << c.what << ": " << login;
      EXPECT_NE(Server().log().find("\"Accept\": \"text/xml\""), std::string::npos) << c.what;
      g_object_unref(call);
      Logout();
   }
}

TEST_F(SoapSessionTest, DiscoveryFailuresFailTheCall)
{
   struct Case {
      const char *what;
      bool closedPort;
      const char *status;
      guint kind;
      glong httpStatus;
   } cases[] = {
      {"status 500", false, "500", 0, 500},
      {"status 403", false, "403", 0, 403},
      {"nothing listens", true, NULL, SOAP_TRANSPORT_CONNECT_FAILED, 0},
   };
   for (const Case &c : cases) {
      Reset();
      ScriptLogin();
      if (c.status != NULL) {
         Script("ombrelServiceVersions.xml.status", c.status);
      }
      SoapCall *call = soap_call_new();
      std::string url = c.closedPort ? "http://127.0.0.1:1/soap" : Server().url("/soap");
      soap_connection_login_password(connection_, url.c_str(), "user", "secret", call);
      ASSERT_TRUE(WaitDone(call)) << c.what;
      EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED) << c.what;
      GObject *fault = soap_call_get_fault(call);
      ASSERT_NE(fault, nullptr) << c.what;
      ASSERT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(fault, SOAP_TYPE_CALL_FAULT)) << c.what;
      EXPECT_EQ(soap_call_fault_get_kind(fault), c.kind) << c.what;
      EXPECT_EQ(soap_call_fault_get_status(fault), c.httpStatus) << c.what;
      g_object_unref(fault);
      EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED) << c.what;
      EXPECT_EQ(LoggedRequest("RetrieveServiceContent"), "") << c.what;
      g_object_unref(call);
   }
}

TEST_F(SoapSessionTest, PasswordLoginKeepAliveAndLogout)
{
   ScriptLogin();
   Script("ombrelServiceVersions.xml", Versions("2.0", ""));
   SoapCall *call = LoginPassword("user", "pa55-w0rd");
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_CONNECTED);
   /* The password went out once and is not kept. */
   std::string log = Server().log();
   EXPECT_NE(log.find("pa55-w0rd"), std::string::npos);
   EXPECT_EQ(log.find("pa55-w0rd"), log.rfind("pa55-w0rd"));
   const SoapCredentials *credentials = SoapSession_Credentials(connection_);
   ASSERT_NE(credentials, nullptr);
   EXPECT_EQ(credentials->second, nullptr);
   ASSERT_NE(SoapSession_UserSession(connection_), nullptr);
   /* The root, its content and the update loop. */
   GObject *root = NULL;
   g_object_get(connection_, "root", &root, NULL);
   ASSERT_NE(root, nullptr);
   EXPECT_STREQ(reinterpret_cast<SoapProxy *>(root)->id, "ServiceInstance");
   g_object_unref(root);
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return LoggedRequest("WaitForUpdates") != ""; }));
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return LoggedRequest("CreateFilter") != ""; }));
   EXPECT_NE(LoggedRequest("CreateFilter").find("recentTask"), std::string::npos);

   EXPECT_TRUE(SoapSession_KeepAliveArmed(connection_));
   EXPECT_EQ(LoggedRequest("CurrentTime"), "");
   SoapSession_RunKeepAlive(connection_);
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return LoggedRequest("CurrentTime") != ""; }));

   SoapCall *out = soap_call_new();
   soap_connection_logout(connection_, out);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTING);
   ASSERT_TRUE(WaitDone(out));
   EXPECT_EQ(soap_call_get_state(out), SOAP_CALL_SUCCEEDED);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
   EXPECT_FALSE(SoapSession_KeepAliveArmed(connection_));
   EXPECT_EQ(SoapSession_Credentials(connection_), nullptr);
   EXPECT_NE(LoggedRequest("CancelWaitForUpdates"), "");
   EXPECT_NE(LoggedRequest("Logout"), "");
   EXPECT_EQ(SoapConnection_PendingCount(connection_), 0u);
   g_object_unref(out);
   g_object_unref(call);
}

TEST_F(SoapSessionTest, AWrongPasswordFailsWithTheServersFault)
{
   ScriptLogin();
   Script("Login.xml", FaultRecord("<f xsi:type=\"NoPermission\"></f>"));
   SoapCall *call = LoginPassword("user", "wrong");
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_FAILED);
   GObject *fault = soap_call_get_fault(call);
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(G_OBJECT_TYPE(fault), quarn_ombrel_fault_no_permission_get_type());
   g_object_unref(fault);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
   EXPECT_FALSE(SoapSession_KeepAliveArmed(connection_));
   g_object_unref(call);
}

TEST_F(SoapSessionTest, ASecondConnectWhileConnectingFailsAtOnce)
{
   ScriptLogin();
   SoapCall *first = soap_call_new();
   soap_connection_login_password(connection_, Server().url("/soap").c_str(), "user", "pw",
                                  first);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_CONNECTING);
   SoapCall *second = soap_call_new();
   soap_connection_login_text(connection_, Server().url("/soap").c_str(), "ticket", second);
   EXPECT_EQ(soap_call_get_state(second), SOAP_CALL_FAILED);
   GObject *fault = soap_call_get_fault(second);
   EXPECT_EQ(fault, nullptr);
   ASSERT_TRUE(WaitDone(first));
   EXPECT_EQ(soap_call_get_state(first), SOAP_CALL_SUCCEEDED);
   g_object_unref(first);
   g_object_unref(second);
   Logout();
}

TEST_F(SoapSessionTest, TextLoginAndResumedSession)
{
   ScriptLogin();
   SoapCall *call = soap_call_new();
   soap_connection_login_text(connection_, Server().url("/soap").c_str(), "clone-77", call);
   ASSERT_TRUE(WaitDone(call));
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   EXPECT_NE(LoggedRequest("CloneSession").find(">clone-77</cloneTicket>"),
             std::string::npos);
   g_object_unref(call);
   Logout();

   Reset();
   ScriptLogin();
   call = soap_call_new();
   soap_connection_resume(connection_, Server().url("/soap").c_str(), "c00kie", call);
   ASSERT_TRUE(WaitDone(call));
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_CONNECTED);
   EXPECT_EQ(LoggedRequest("Login"), "");
   EXPECT_EQ(LoggedRequest("CloneSession"), "");
   EXPECT_NE(LoggedRequest("RetrieveServiceContent").find("pq_soap_session=c00kie"),
             std::string::npos);
   SoapCall *out = soap_call_new();
   soap_connection_logout(connection_, out);
   ASSERT_TRUE(WaitDone(out));
   EXPECT_EQ(soap_call_get_state(out), SOAP_CALL_SUCCEEDED);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
   EXPECT_EQ(LoggedRequest("Logout"), "");
   g_object_unref(out);
   g_object_unref(call);
}

TEST_F(SoapSessionTest, AResumedSessionsCookieHasABound)
{
   struct Case {
      size_t length;
      SoapCallState state;
   } cases[] = {
      /* The refused ones first: the update requests of a session that
       * was connected can reach the server's log after its logout has
       * returned, and would land in the next case's log. */
      {SOAP_MAX_COOKIE_LINE, SOAP_CALL_FAILED},
      {64 << 20, SOAP_CALL_FAILED},
      {4000, SOAP_CALL_SUCCEEDED},
   };
   for (const Case &c : cases) {
      Reset();
      ScriptLogin();
      std::string cookie(c.length, 'k');
      SoapCall *call = soap_call_new();
      soap_connection_resume(connection_, Server().url("/soap").c_str(), cookie.c_str(), call);
      ASSERT_TRUE(WaitDone(call)) << c.length;
      EXPECT_EQ(soap_call_get_state(call), c.state) << c.length;
      g_object_unref(call);
      if (c.state == SOAP_CALL_SUCCEEDED) {
         EXPECT_NE(LoggedRequest("RetrieveServiceContent").find("pq_soap_session=" + cookie),
                   std::string::npos);
         Logout();
      } else {
         /* Refused before anything goes out. */
         EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
         EXPECT_TRUE(Requests("").empty()) << c.length;
      }
   }
}

TEST_F(SoapSessionTest, LocalTicketLoginReadsThePasswordFile)
{
   std::string file = Server().script() + "-ticket";
   {
      std::ofstream(file) << "t1cket-pw";
   }
   struct Case {
      const char *what;
      std::string ticket;
      SoapCallState state;
   } cases[] = {
      {"readable file", "<userName>ticket-user</userName><passwordFilePath>" + file +
                           "</passwordFilePath>", SOAP_CALL_SUCCEEDED},
      {"unreadable file", "<userName>ticket-user</userName><passwordFilePath>" + file +
                             "-missing</passwordFilePath>", SOAP_CALL_FAILED},
      {"no user name", "<passwordFilePath>" + file + "</passwordFilePath>", SOAP_CALL_FAILED},
   };
   for (const Case &c : cases) {
      Reset();
      ScriptLogin();
      Script("AcquireLocalTicket.xml",
             Record("AcquireLocalTicket",
                    "<returnval xsi:type=\"SessionManagerLocalTicket\">" + c.ticket + "</returnval>"));
      SoapCall *call = soap_call_new();
      SoapSession_Connect(connection_, Server().url("/soap").c_str(), call,
                          SoapCredentials_New(SOAP_CREDENTIALS_TICKET, "ticket-user", NULL));
      ASSERT_TRUE(WaitDone(call)) << c.what;
      EXPECT_EQ(soap_call_get_state(call), c.state) << c.what;
      EXPECT_NE(LoggedRequest("AcquireLocalTicket").find(">ticket-user</userName>"),
                std::string::npos)
         << c.what;
      std::string login = LoggedRequest("Login");
      if (c.state == SOAP_CALL_SUCCEEDED) {
         EXPECT_NE(login.find(">t1cket-pw</password>"), std::string::npos) << login;
         Logout();
      } else {
         EXPECT_EQ(login, "") << c.what;
         EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
      }
      g_object_unref(call);
   }
   unlink(file.c_str());
}

TEST_F(SoapSessionTest, SspiLoginAgainstARealNtlmAcceptor)
{
   struct Case {
      const char *what;
      const char *mode;
      SoapCallState state;
      size_t requests;
   } cases[] = {
      {"two rounds", "accept", SOAP_CALL_SUCCEEDED, 2},
      {"a third challenge is refused", "again", SOAP_CALL_FAILED, 2},
   };
   for (const Case &c : cases) {
      Reset();
      ScriptLogin();
      Script("LoginBySSPI.xml",
             std::string("sspi ") + c.mode + "\n" +
                Record("LoginBySSPI", "<returnval xsi:type=\"UserSession\"><key>s-9</key>"
                                      "<userName>ntlm-user</userName></returnval>"));
      SoapCall *call = soap_call_new();
      soap_connection_login_sspi(connection_, Server().url("/soap").c_str(), "NTLM", call);
      ASSERT_TRUE(WaitDone(call)) << c.what;
      EXPECT_EQ(soap_call_get_state(call), c.state) << c.what;
      EXPECT_EQ(CountRequests("LoginBySSPI"), c.requests) << c.what;
      if (c.state == SOAP_CALL_SUCCEEDED) {
         GObject *session = SoapSession_UserSession(connection_);
         ASSERT_NE(session, nullptr);
         Logout();
      } else {
         EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
      }
      g_object_unref(call);
   }
}

/* ---- certificates ---- */

struct CertificateAnswers {
   int asked = 0;
   int laterAfter = 0;        /* answer later (accept) for the first ask only */
   gboolean accept = TRUE;
   GObject *pending = nullptr;
   SoapCertificateAnswerFn answer = nullptr;
};

void
AskCertificate(GObject *request, void *context, void *data, SoapCertificateAnswerFn answer)
{
   CertificateAnswers *a = static_cast<CertificateAnswers *>(data);
   EXPECT_NE(context, nullptr);
   a->asked++;
   if (a->laterAfter != 0 && a->asked == 1) {
      a->pending = G_OBJECT(g_object_ref(request));
      a->answer = answer;
      return;
   }
   answer(request, a->accept);
}

TEST_F(SoapSessionTest, CertificatesAreApprovedByTheApplication)
{
   SoapTestServer &tls = TlsServer();
   PlatTrust_SetStorePath(tls.certificate().c_str());
   struct Case {
      const char *what;
      bool later;
      gboolean accept;
      SoapCallState state;
   } cases[] = {
      {"accepted at once", false, TRUE, SOAP_CALL_SUCCEEDED},
      {"accepted later", true, TRUE, SOAP_CALL_SUCCEEDED},
      {"rejected", false, FALSE, SOAP_CALL_FAILED},
   };
   for (const Case &c : cases) {
      ScriptLogin(&tls);
      CertificateAnswers answers;
      answers.laterAfter = c.later;
      answers.accept = c.accept;
      soap_connection_set_certificate_callback(connection_, AskCertificate, &answers);
      SoapCall *call = soap_call_new();
      soap_connection_login_password(connection_, tls.url("/soap").c_str(), "user", "pw", call);
      if (c.later) {
         ASSERT_TRUE(SoapTest_LoopUntil([&] {
            return answers.pending != nullptr &&
                   soap_connection_get_state(connection_) == SOAP_CONNECTION_DISCONNECTED;
         })) << c.what;
         EXPECT_EQ(soap_call_get_state(call), SOAP_CALL_SENT);
         answers.answer(answers.pending, TRUE);
         g_object_unref(answers.pending);
      }
      ASSERT_TRUE(WaitDone(call)) << c.what;
      EXPECT_EQ(soap_call_get_state(call), c.state) << c.what;
      EXPECT_EQ(answers.asked, c.later ? 2 : 1) << c.what;
      if (c.state == SOAP_CALL_SUCCEEDED) {
         Logout();
      } else {
         GObject *fault = soap_call_get_fault(call);
         ASSERT_NE(fault, nullptr);
         EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(fault, SOAP_TYPE_CALL_FAULT));
         EXPECT_EQ(soap_call_fault_get_kind(fault), 0u);
         EXPECT_EQ(soap_call_fault_get_status(fault), 0);
         g_object_unref(fault);
         EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
      }
      soap_connection_set_certificate_callback(connection_, NULL, NULL);
      g_object_unref(call);
   }
   PlatTrust_SetStorePath(NULL);
}

/* ---- lifetime ---- */

TEST_F(SoapSessionTest, ALostSessionCanStillLogOut)
{
   ScriptLogin();
   SoapCall *call = LoginPassword("user", "pw");
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   soap_connection_mark_lost(connection_);
   SoapCall *out = soap_call_new();
   soap_connection_logout(connection_, out);
   ASSERT_TRUE(WaitDone(out));
   EXPECT_EQ(soap_call_get_state(out), SOAP_CALL_SUCCEEDED);
   EXPECT_EQ(soap_connection_get_state(connection_), SOAP_CONNECTION_DISCONNECTED);
   EXPECT_NE(LoggedRequest("Logout"), "");
   g_object_unref(out);
   g_object_unref(call);
}

TEST_F(SoapSessionTest, AConnectedConnectionCanBeDroppedWithoutLogout)
{
   ScriptLogin();
   SoapCall *call = LoginPassword("user", "pw");
   ASSERT_EQ(soap_call_get_state(call), SOAP_CALL_SUCCEEDED);
   /* The update loop and the watch of the session's tasks are both under way. */
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return LoggedRequest("WaitForUpdates") != ""; }));
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return LoggedRequest("CreateFilter") != ""; }));
   size_t before = CountRequests("");
   g_clear_object(&connection_);
   /* Nothing more goes out: no keep-alive, no further update request, no logout. */
   for (int i = 0; i < 5; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
   }
   EXPECT_EQ(CountRequests(""), before);
   EXPECT_EQ(LoggedRequest("Logout"), "");
   g_object_unref(call);
}

TEST_F(SoapSessionTest, LogoutOfADisconnectedConnectionFailsAtOnce)
{
   SoapCall *out = soap_call_new();
   soap_connection_logout(connection_, out);
   EXPECT_EQ(soap_call_get_state(out), SOAP_CALL_FAILED);
   g_object_unref(out);
}

/* ---- name set ---- */

TEST(SoapNameSet, HoldsItsNamesWithTheirFlags)
{
   std::set<std::string> names;
   int ones = 0;
   for (size_t i = 0; i < kSoapNameSetCount; i++) {
      names.insert(kSoapNameSet[i].name);
      EXPECT_LE(strlen(kSoapNameSet[i].name), 51u) << kSoapNameSet[i].name;
      EXPECT_TRUE(kSoapNameSet[i].flag == 0 || kSoapNameSet[i].flag == 1);
      ones += kSoapNameSet[i].flag;
   }
   EXPECT_EQ(kSoapNameSetCount, 210u);
   EXPECT_EQ(names.size(), 210u);
   EXPECT_EQ(ones, 16);
   SoapConnection *connection = soap_connection_new();
   EXPECT_EQ(soap_connection_lookup_name(connection, "Login"), 1);
   EXPECT_EQ(soap_connection_lookup_name(connection, "SessionIsActive"), 0);
   EXPECT_EQ(soap_connection_lookup_name(connection, "RetrieveServiceContent"), 0);
   EXPECT_EQ(soap_connection_lookup_name(connection, "NoSuchMethod"), 0);
   g_object_unref(connection);
}

} // namespace
