/*
 * soapTransport_test.cpp --
 *
 *    Tests of the HTTP transport against the loopback test server (one
 *    HTTP and one HTTPS server for the whole program), every transfer run
 *    through the project's poll loop on the test's thread.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pollDefault/poll.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapTestServer.h"
#include "testsupport/scopedEnv.h"

namespace {

struct Servers {
   std::string dir;
   std::unique_ptr<SoapTestServer> http;
   std::unique_ptr<SoapTestServer> https;
};

/* The program's servers, poll loop and library, made on first use. */
Servers &
World()
{
   static Servers *servers = [] {
      Servers *s = new Servers();
      const char *tmp = getenv("TMPDIR");
      s->dir = std::string(tmp != NULL ? tmp : "/tmp") + "/soapTransportXXXXXX";
      if (mkdtemp(s->dir.data()) == NULL) {
         abort();
      }
      s->http = std::make_unique<SoapTestServer>(s->dir, "http", false);
      s->https = std::make_unique<SoapTestServer>(s->dir, "https", true);
      Poll_InitDefault();
      if (!soap_client_init(Poll_AddCallback, Poll_RemoveCallback)) {
         abort();
      }
      atexit([] {
         soap_transport_shutdown();
         Poll_Exit();
         TestSupport_RemoveTree(World().dir);
      });
      return s;
   }();
   return *servers;
}

struct Outcome {
   bool done = false;
   SoapTransportError error = SOAP_TRANSPORT_OK;
   long status = -1;
   std::string body;
   std::string url;
   std::vector<std::string> headers;
   int64_t contentLength = 0;
   int64_t range[3] = {};
};

void
Record(SoapTransfer *t, SoapTransferResult *r, void *data)
{
   Outcome *o = static_cast<Outcome *>(data);
   o->done = true;
   o->error = r->error;
   o->status = r->httpStatus;
   o->body.assign(r->body, r->bodyLength);
   EXPECT_EQ(r->body[r->bodyLength], '\0');
   o->url = r->effectiveUrl != NULL ? r->effectiveUrl : "";
   for (const curl_slist *l = SoapTransfer_ReceivedHeaders(t); l != NULL; l = l->next) {
      o->headers.push_back(l->data);
   }
   o->contentLength = t->contentLength;
   o->range[0] = t->rangeFirst;
   o->range[1] = t->rangeLast;
   o->range[2] = t->rangeTotal;
   soap_transfer_result_free(r);
   soap_transfer_free(t);
}

/* Runs one transfer to its end. */
Outcome
RunTransfer(SoapTransfer *t, const std::function<void(SoapTransfer *)> &prepare = nullptr)
{
   Outcome o;
   EXPECT_NE(t, nullptr);
   if (prepare) {
      prepare(t);
   }
   EXPECT_TRUE(soap_transfer_start(t, Record, &o));
   EXPECT_TRUE(SoapTest_LoopUntil([&] { return o.done; }));
   return o;
}

TEST(SoapTransport, GetGivesStatusBodyHeadersAndUrl)
{
   Servers &w = World();
   ASSERT_NE(w.http->port(), 0);
   Outcome o = RunTransfer(soap_transfer_new(w.http->url("/hello").c_str(), SOAP_METHOD_GET, 0, NULL,
                                     "X-Extra: 1", NULL, NULL));
   EXPECT_EQ(o.error, SOAP_TRANSPORT_OK);
   EXPECT_EQ(o.status, 200);
   EXPECT_EQ(o.body, "hello");
   EXPECT_EQ(o.url, w.http->url("/hello"));
   EXPECT_EQ(o.contentLength, 5);
   ASSERT_FALSE(o.headers.empty());
   EXPECT_EQ(o.headers[0], "HTTP/1.1 200 OK");
   bool sawTest = false;
   for (const std::string &h : o.headers) {
      EXPECT_EQ(h.find('\r'), std::string::npos);
      for (const char *dropped : {"Content-Type", "Cache-Control", "Date", "Content-Length"}) {
         EXPECT_NE(h.rfind(dropped, 0), 0u) << h;
      }
      sawTest |= h == "X-Test: one";
   }
   EXPECT_TRUE(sawTest);
   std::string log = w.http->log();
   EXPECT_NE(log.find("\"X-Extra\": \"1\""), std::string::npos);
   EXPECT_NE(log.find("\"User-Agent\": \"" SOAP_DEFAULT_USER_AGENT "\""), std::string::npos);
}

TEST(SoapTransport, PostAndRedirectedPostKeepTheirBody)
{
   Servers &w = World();
   Outcome o = RunTransfer(soap_transfer_new(w.http->url("/echo").c_str(), SOAP_METHOD_POST, 0, NULL,
                                     NULL, "<body>one</body>", NULL),
                   [](SoapTransfer *t) { soap_transfer_set_user_agent(t, "agent/2"); });
   EXPECT_EQ(o.status, 200);
   EXPECT_EQ(o.body, "<body>one</body>");
   EXPECT_NE(w.http->log().find("\"User-Agent\": \"agent/2\""), std::string::npos);

   /* The 301 answer makes libcurl send the body again: rewound through the ioctl function. */
   Outcome r = RunTransfer(soap_transfer_new(w.http->url("/redirect").c_str(), SOAP_METHOD_POST, 0,
                                     NULL, NULL, "<body>two</body>", NULL));
   EXPECT_EQ(r.error, SOAP_TRANSPORT_OK);
   EXPECT_EQ(r.status, 200);
   EXPECT_EQ(r.body, "<body>two</body>");
   EXPECT_EQ(r.url, w.http->url("/echo"));
   std::string log = w.http->log();
   EXPECT_NE(log.find("{\"method\": \"POST\", \"path\": \"/redirect\""), std::string::npos);
   EXPECT_EQ(log.find("{\"method\": \"GET\", \"path\": \"/echo\""), std::string::npos);
}

TEST(SoapTransport, RangeAndErrorStatusArriveAsSuch)
{
   Servers &w = World();
   Outcome o = RunTransfer(soap_transfer_new(w.http->url("/range").c_str(), SOAP_METHOD_GET, 0, NULL,
                                     NULL, NULL, NULL));
   EXPECT_EQ(o.status, 206);
   EXPECT_EQ(o.body, "bcd");
   EXPECT_EQ(o.range[0], 1);
   EXPECT_EQ(o.range[1], 3);
   EXPECT_EQ(o.range[2], 10);
   Outcome m = RunTransfer(soap_transfer_new(w.http->url("/missing").c_str(), SOAP_METHOD_GET, 0, NULL,
                                     NULL, NULL, NULL));
   EXPECT_EQ(m.error, SOAP_TRANSPORT_OK);
   EXPECT_EQ(m.status, 404);
   EXPECT_EQ(m.body, "not here");
}

TEST(SoapTransport, HeaderFunctionTable)
{
   struct Case {
      const char *line;
      bool accepted;
      bool listed;
   } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, true},
      {"X-Any: value\r\n", true, true},
      {"\r\n", true, false},
      {"Content-Type: text/xml\r\n", true, false},
      {"Cache-Control: none\r\n", true, false},
      {"Last-Modified: never\r\n", true, false},
      {"Date: today\r\n", true, false},
      {"Content-Length: 42\r\n", true, false},
      {"Content-Length: \r\n", false, false},
      {"Content-Length: 4x\r\n", false, false},
      {"Content-Length: 42", false, false},
      {"Content-Range: bytes 0-9/20\r\n", true, false},
      {"Content-Range: bytes 0-9\r\n", false, false},
      {"Content-Range: bytes x-9/20\r\n", false, false},
      {"X\n", false, false},
      {"\n", false, false},
   };
   for (const Case &c : cases) {
      SoapTransfer *t = soap_transfer_new("http://127.0.0.1/", SOAP_METHOD_GET, 0, NULL, NULL,
                                          NULL, NULL);
      std::string line = c.line;
      size_t n = SoapTransferHeader(line.data(), 1, line.size(), t);
      EXPECT_EQ(n, c.accepted ? line.size() : 0u) << c.line;
      EXPECT_EQ(t->receivedHeaderCount, c.listed ? 1u : 0u) << c.line;
      soap_transfer_free(t);
   }
}

TEST(SoapTransport, CookiesAreKeptPerContextAndShared)
{
   Servers &w = World();
   SoapCookieContext *context = soap_cookie_context_new();
   RunTransfer(soap_transfer_new(w.http->url("/setcookie").c_str(), SOAP_METHOD_GET, 0, context, NULL,
                         NULL, NULL));
   Outcome o = RunTransfer(soap_transfer_new(w.http->url("/cookies").c_str(), SOAP_METHOD_GET, 0,
                                     context, NULL, NULL, NULL));
   EXPECT_EQ(o.body, "sid=abc123");

   /* Another context has none of them. */
   SoapCookieContext *other = soap_cookie_context_new();
   soap_cookie_context_set_cookie(other, "Set-Cookie: token=xyz; Path=/");
   Outcome p = RunTransfer(soap_transfer_new(w.http->url("/cookies").c_str(), SOAP_METHOD_GET, 0,
                                     other, NULL, NULL, NULL));
   EXPECT_EQ(p.body, "token=xyz");
   soap_cookie_context_free(other);
   soap_cookie_context_free(context);

   /* Transfers with the shared context see each other's cookies; those without one do not. */
   RunTransfer(soap_transfer_new(w.http->url("/setcookie").c_str(), SOAP_METHOD_GET, 0,
                         SOAP_COOKIE_CONTEXT_SHARED, NULL, NULL, NULL));
   Outcome s = RunTransfer(soap_transfer_new(w.http->url("/cookies").c_str(), SOAP_METHOD_GET, 0,
                                     SOAP_COOKIE_CONTEXT_SHARED, NULL, NULL, NULL));
   EXPECT_EQ(s.body, "sid=abc123");
   Outcome n = RunTransfer(soap_transfer_new(w.http->url("/cookies").c_str(), SOAP_METHOD_GET, 0, NULL,
                                     NULL, NULL, NULL));
   EXPECT_EQ(n.body, "");
}

TEST(SoapTransport, BadArgumentsAreRefused)
{
   EXPECT_EQ(soap_transfer_new(NULL, 0, 0, NULL, NULL, NULL, NULL), nullptr);
   EXPECT_EQ(soap_transfer_new("http://x/", 3, 0, NULL, NULL, NULL, NULL), nullptr);
   SoapTransfer *t = soap_transfer_new("http://127.0.0.1/", 0, 0, NULL, NULL, NULL, NULL);
   EXPECT_FALSE(soap_transfer_start(NULL, Record, NULL));
   EXPECT_FALSE(soap_transfer_start(t, NULL, NULL));
   EXPECT_FALSE(soap_transfer_add_header(t, NULL));
   soap_transfer_free(t);
   /* Method 2 is accepted at creation and refused at the start. */
   World();
   SoapTransfer *m = soap_transfer_new("http://127.0.0.1/", 2, 0, NULL, NULL, NULL, NULL);
   ASSERT_NE(m, nullptr);
   EXPECT_FALSE(soap_transfer_start(m, Record, NULL));
   soap_transfer_free(m);
}

} // namespace
