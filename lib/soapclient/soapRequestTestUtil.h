/*
 * soapRequestTestUtil.h --
 *
 *    Test support of the request path: the program's loopback test server
 *    and poll loop (made once), the schema registries with a test schema
 *    module ("test/2.0": the base namespace and "ombrel2/2.0"), a
 *    connection settled on that module and the server's SOAP address, the
 *    body of the last request the server logged, and
 *    answers read the way the completion handler reads them.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pollDefault/poll.h"
#include "soapclient/soapBinding.h"
#include "soapclient/soapBindingInt.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapTestServer.h"

#define SOAP_TEST_ACTION "test/2.0"

struct SoapRequestWorld {
   std::string dir;
   std::unique_ptr<SoapTestServer> http;
};

inline SoapRequestWorld &
SoapRequest_World()
{
   static SoapRequestWorld *world = [] {
      SoapRequestWorld *w = new SoapRequestWorld();
      w->dir = SoapTest_ProgramDir("soapRequest");
      w->http = std::make_unique<SoapTestServer>(w->dir, "http", false);
      SoapTest_StartLoop();
      return w;
   }();
   return *world;
}

inline void
SoapRequest_TestModules(GHashTable *table)
{
   SoapSchemaModule *module = soap_schema_module_new(SOAP_TEST_ACTION, 4);
   g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
   g_ptr_array_add(module->namespaces, (gpointer) "ombrel2/2.0");
   g_hash_table_insert(table, (gpointer)SOAP_TEST_ACTION, module);
}

inline const SoapSchemaRegistration gSoapRequestRegistration = {
   {soap_base_types_register, soap_schema_register_types}, {SoapRequest_TestModules, NULL}};

/* The request body of the test server's last log line (its JSON text unescaped; \u00XX one byte). */
inline std::string
SoapRequest_LastLoggedBody(const std::string &log)
{
   size_t at = log.rfind("\"body\": \"");
   if (at == std::string::npos) {
      return "";
   }
   std::string out;
   for (size_t i = at + 9; i < log.size() && log[i] != '"'; i++) {
      if (log[i] != '\\' || i + 1 >= log.size()) {
         out += log[i];
         continue;
      }
      char c = log[++i];
      switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
         out += (char)strtol(log.substr(i + 1, 4).c_str(), nullptr, 16); /* latin-1: one byte */
         i += 4;
         break;
      default: out += c; break;
      }
   }
   return out;
}

/* A test with the registries, a connection settled on the test module and the server. */
class SoapRequestTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SoapRequest_World();
      SoapRegistry_SetRegistration(&gSoapRequestRegistration);
      connection_ = soap_connection_new();
      SoapConnection_Settle(connection_, SoapRequest_World().http->url("/soap").c_str(),
                            SOAP_TEST_ACTION, SOAP_TEST_ACTION, FALSE);
      SoapConnection_SetState(connection_, SOAP_CONNECTION_CONNECTED);
   }
   void TearDown() override
   {
      if (connection_ != NULL) {
         g_object_unref(connection_);
      }
      SoapRegistry_SetRegistration(NULL);
   }

   /* A proxy of the connection (a reference the test drops). */
   GObject *Proxy(GType type, const char *id)
   {
      GObject *proxy = soap_connection_get_proxy(connection_, id, type);
      if (g_object_is_floating(proxy)) {
         g_object_ref_sink(proxy);
      } else {
         g_object_ref(proxy);
      }
      return proxy;
   }

   /* What an answer with this body (inside Envelope and Body) gives; *ok the call's success. */
   bool Read(const std::string &inner, GType expected, bool isArray, GValue *value,
             const char *method = "Probe")
   {
      std::string body =
         "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"" SOAP_ENVELOPE_NS
         "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"" SOAP_XSI_NS
         "\"><soapenv:Body>" + inner + "</soapenv:Body></soapenv:Envelope>";
      return ReadRaw(body, expected, isArray, value, method);
   }
   bool ReadRaw(const std::string &body, GType expected, bool isArray, GValue *value,
                const char *method = "Probe", long status = 200)
   {
      SoapTransferResult result = {};
      result.error = SOAP_TRANSPORT_OK;
      result.httpStatus = status;
      result.body = const_cast<char *>(body.c_str());
      result.bodyLength = body.size();
      return SoapResponse_Read(connection_, method, expected, isArray, &result, value);
   }

   SoapConnection *connection_ = NULL;
};
