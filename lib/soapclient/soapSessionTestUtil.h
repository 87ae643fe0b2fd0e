/*
 * soapSessionTestUtil.h --
 *
 *    Test support of the session and the proxy manager: the program's
 *    loopback servers (HTTP and HTTPS, made once) and poll loop, schema
 *    modules "test/2.0" and "test/1.5", a fresh connection per test, the
 *    answers a test scripts in a server's script directory, and reading
 *    the requests the server logged.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "pollDefault/poll.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapTestServer.h"

struct SoapSessionWorld {
   std::string dir;
   std::unique_ptr<SoapTestServer> http;
   std::unique_ptr<SoapTestServer> tls;
};

inline SoapSessionWorld &
SoapSession_World()
{
   static SoapSessionWorld *world = [] {
      SoapSessionWorld *w = new SoapSessionWorld();
      w->dir = SoapTest_ProgramDir("soapSession");
      /* Both sides of the NTLM login read their users from here. */
      std::string users = w->dir + "/ntlm-users";
      std::ofstream(users) << "TESTDOM:ntlm-user:ntlm-pw\n";
      setenv("NTLM_USER_FILE", users.c_str(), 1);
      w->http = std::make_unique<SoapTestServer>(w->dir, "http", false);
      SoapTest_StartLoop();
      return w;
   }();
   return *world;
}

inline void
SoapSession_TestModules(GHashTable *table)
{
   for (const char *key : {"test/2.0", "test/1.5"}) {
      SoapSchemaModule *module = soap_schema_module_new(key, 4);
      g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
      g_ptr_array_add(module->namespaces, (gpointer) "ombrel2/2.0");
      g_hash_table_insert(table, (gpointer)key, module);
   }
}

inline const SoapSchemaRegistration gSoapSessionRegistration = {
   {soap_base_types_register, soap_schema_register_types}, {SoapSession_TestModules, NULL}};

#define SOAP_TEST_ENVELOPE_HEAD                                                              \
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope"                          \
   " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""                           \
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""                                        \
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n"
#define SOAP_TEST_ENVELOPE_FOOT "\n</soapenv:Body>\n</soapenv:Envelope>\n"

/* A recorded answer of method: inner is the response element's content. */
inline std::string
Record(const std::string &method, const std::string &inner, int status = 200)
{
   return "status " + std::to_string(status) + "\nbody\n" SOAP_TEST_ENVELOPE_HEAD "<" + method +
          "Response xmlns=\"urn:test\">" + inner + "</" + method +
          "Response>" SOAP_TEST_ENVELOPE_FOOT;
}

/* A recorded fault answer with detail. */
inline std::string
FaultRecord(const std::string &detail)
{
   return "status 500\nbody\n" SOAP_TEST_ENVELOPE_HEAD
          "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>refused</faultstring>"
          "<detail>" + detail + "</detail></soapenv:Fault>" SOAP_TEST_ENVELOPE_FOOT;
}

/* A versions document announcing urn:test in version current, with prior (or none). */
inline std::string
Versions(const std::string &current, const std::string &prior)
{
   std::string text = "<namespaces version=\"1.0\"><namespace><name>urn:other</name>"
                      "<version>7.0</version></namespace><namespace><name>urn:test</name>"
                      "<version>" + current + "</version>";
   if (!prior.empty()) {
      text += "<priorVersions><version>" + prior + "</version></priorVersions>";
   }
   return text + "</namespace></namespaces>";
}

class SoapSessionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SoapSession_World();
      SoapRegistry_SetRegistration(&gSoapSessionRegistration);
      Reset();
   }
   void TearDown() override
   {
      if (connection_ != NULL) {
         /* Answers still on their way are read, so that none is cut off at the program's end. */
         SoapTest_LoopUntil([&] { return SoapConnection_InFlight(connection_) == 0; }, 10);
         g_object_unref(connection_);
      }
      SoapRegistry_SetRegistration(NULL);
   }

   SoapTestServer &Server() { return *SoapSession_World().http; }
   SoapTestServer &TlsServer()
   {
      SoapSessionWorld &w = SoapSession_World();
      if (!w.tls) {
         w.tls = std::make_unique<SoapTestServer>(w.dir, "tls", true);
      }
      return *w.tls;
   }

   /* Writes a file of the server's script directory. */
   void Script(const std::string &name, const std::string &text, SoapTestServer *server = nullptr)
   {
      SoapTestServer &s = server != nullptr ? *server : Server();
      mkdir(s.script().c_str(), 0700);
      std::ofstream(s.script() + "/" + name) << text;
   }

   /* A new scene: no scripts, request counts from zero, the log emptied, a new connection. */
   void Reset(SoapTestServer *server = nullptr)
   {
      SoapTestServer &s = server != nullptr ? *server : Server();
      TestSupport_RunCommand("rm -rf '" + s.script() + "'");
      mkdir(s.script().c_str(), 0700);
      SoapTransfer *t = soap_transfer_new(s.url("/reset").c_str(), SOAP_METHOD_GET, 0, NULL, NULL,
                                          NULL, s.certificate().empty() ? NULL : s.certificate().c_str());
      bool done = false;
      soap_transfer_start(t, [](SoapTransfer *tr, SoapTransferResult *r, void *d) {
         soap_transfer_free(tr);
         soap_transfer_result_free(r);
         *static_cast<bool *>(d) = true;
      }, &done);
      EXPECT_TRUE(SoapTest_LoopUntil([&] { return done; }));
      logStart_ = s.log().size();
      if (connection_ != NULL) {
         SoapTest_LoopUntil([&] { return SoapConnection_InFlight(connection_) == 0; }, 10);
         g_object_unref(connection_);
      }
      connection_ = soap_connection_new();
   }

   /* The answers of a whole login and logout (the update wait holds until the client leaves). */
   void ScriptLogin(SoapTestServer *server = nullptr)
   {
      Script("ombrelServiceVersions.xml", Versions("2.0", ""), server);
      Script("RetrieveServiceContent.xml",
             Record("RetrieveServiceContent",
                    "<returnval xsi:type=\"ServiceContent\"><rootFolder type=\"Folder\">group-d1"
                    "</rootFolder><propertyCollector type=\"PropertyCollector\">propertyCollector"
                    "</propertyCollector><sessionManager type=\"SessionManager\">SessionManager"
                    "</sessionManager><about xsi:type=\"AboutInfo\"><name>test server</name>"
                    "</about></returnval>"),
             server);
      std::string session = "<returnval xsi:type=\"UserSession\"><key>s-1</key><userName>user"
                            "</userName><fullName>A User</fullName><locale>en</locale></returnval>";
      Script("Login.xml", Record("Login", session), server);
      Script("CloneSession.xml", Record("CloneSession", session), server);
      Script("Logout.xml", Record("Logout", ""), server);
      Script("CancelWaitForUpdates.xml", Record("CancelWaitForUpdates", ""), server);
      Script("CurrentTime.xml",
             Record("CurrentTime", "<returnval xsi:type=\"xsd:dateTime\">2026-12-30T00:00:00Z</returnval>"),
             server);
      Script("CreateFilter.xml",
             Record("CreateFilter", "<returnval type=\"PropertyFilter\">filter-tasks</returnval>"),
             server);
      Script("DestroyPropertyFilter.xml", Record("DestroyPropertyFilter", ""), server);
      Script("WaitForUpdates.xml", "hold 1\nbody\n", server);
   }

   /* Runs the loop until call ends (bounded). */
   bool WaitDone(SoapCall *call)
   {
      return SoapTest_LoopUntil([&] {
         SoapCallState s = soap_call_get_state(call);
         return s == SOAP_CALL_SUCCEEDED || s == SOAP_CALL_FAILED;
      });
   }

   SoapCall *LoginPassword(const char *user, const char *password)
   {
      SoapCall *call = soap_call_new();
      soap_connection_login_password(connection_, Server().url("/soap").c_str(), user, password,
                                     call);
      EXPECT_TRUE(WaitDone(call));
      return call;
   }

   void Logout()
   {
      SoapCall *out = soap_call_new();
      soap_connection_logout(connection_, out);
      EXPECT_TRUE(WaitDone(out));
      EXPECT_EQ(soap_call_get_state(out), SOAP_CALL_SUCCEEDED);
      g_object_unref(out);
   }

   /* The server's log lines since the last Reset whose body calls method ("" any request). */
   std::vector<std::string> Requests(const std::string &method, SoapTestServer *server = nullptr)
   {
      SoapTestServer &s = server != nullptr ? *server : Server();
      std::string log = s.log();
      std::istringstream lines(log.size() > logStart_ ? log.substr(logStart_) : "");
      std::vector<std::string> out;
      for (std::string line; std::getline(lines, line);) {
         if (line.find("\"event\"") != std::string::npos) {
            continue;
         }
         if (method.empty() || line.find("<" + method + " xmlns") != std::string::npos) {
            out.push_back(line);
         }
      }
      return out;
   }
   std::string LoggedRequest(const std::string &method, SoapTestServer *server = nullptr)
   {
      std::vector<std::string> all = Requests(method, server);
      return all.empty() ? "" : all.back();
   }
   size_t CountRequests(const std::string &method) { return Requests(method).size(); }

   SoapConnection *connection_ = nullptr;
   size_t logStart_ = 0;
};
