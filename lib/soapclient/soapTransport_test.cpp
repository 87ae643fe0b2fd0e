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
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "pollDefault/poll.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapTestServer.h"
#include "ssl/ssl.h"
#include "ssl/sslWrapper.h"
#include "testsupport/scopedEnv.h"

namespace {

struct Servers {
   std::string dir;
   std::unique_ptr<SoapTestServer> http;
   /* The TLS server, started when a test first needs it. */
   SoapTestServer &Https()
   {
      if (https == nullptr) {
         https = std::make_unique<SoapTestServer>(dir, "https", true);
      }
      return *https;
   }
   /* A second host for the connection cache, started when a test first needs it. */
   SoapTestServer &Other()
   {
      if (other == nullptr) {
         other = std::make_unique<SoapTestServer>(dir, "other", false);
      }
      return *other;
   }

private:
   std::unique_ptr<SoapTestServer> https;
   std::unique_ptr<SoapTestServer> other;
};

/* The program's plain server, poll loop and library, made on first use. */
Servers &
World()
{
   static Servers *servers = [] {
      Servers *s = new Servers();
      s->dir = SoapTest_ProgramDir("soapTransport");
      s->http = std::make_unique<SoapTestServer>(s->dir, "http", false);
      /* The project's OpenSSL binding first: the hook test installs a callback through it. */
      SSL_Init(nullptr, nullptr, "libdir");
      SoapTest_StartLoop();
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

/*
 * A front the client trusts answers with a redirect elsewhere. From https
 * the client goes only to https, and a POST (a login with its password)
 * only to where it was sent: a refused one sends nothing to the target.
 */
TEST(SoapTransport, RedirectsStayOnHttpsAndAPostStaysWithItsServer)
{
   Servers &w = World();
   SoapTestServer &tls = w.Https();
   SoapTestServer &other = w.Other();
   ASSERT_NE(tls.port(), 0);
   ASSERT_NE(other.port(), 0);
   struct Case {
      const char *what;
      bool fromHttps;
      int method;
      int status;
      std::string to;
      bool followed;
   };
   const std::string tlsPort = std::to_string(tls.port());
   const Case cases[] = {
      {"https POST to http", true, SOAP_METHOD_POST, 307, w.http->url("/echo"), false},
      {"https GET to http", true, SOAP_METHOD_GET, 302, w.http->url("/echo"), false},
      {"http POST to another server", false, SOAP_METHOD_POST, 307, other.url("/echo"), false},
      {"https POST to its own server", true, SOAP_METHOD_POST, 307, "/echo", true},
      {"https GET to https", true, SOAP_METHOD_GET, 302, "https://127.0.0.1:" + tlsPort + "/echo",
       true},
      {"http GET to another server", false, SOAP_METHOD_GET, 302, other.url("/echo"), true},
   };
   /* The requests that reached a redirect's target, on any of the three servers. */
   auto echoes = [&] {
      std::string all = w.http->log() + other.log() + tls.log();
      size_t count = 0;
      const std::string key = "\"path\": \"/echo\"";
      for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
         count++;
      }
      return count;
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      char *to = curl_easy_escape(NULL, c.to.c_str(), (int)c.to.size());
      ASSERT_NE(to, nullptr);
      std::string path = "/goto?status=" + std::to_string(c.status) + "&to=" + to;
      curl_free(to);
      std::string url = c.fromHttps ? tls.url(path) : w.http->url(path);
      size_t before = echoes();
      std::string body = "<Login><password>secret-" + std::to_string(++n) + "</password></Login>";
      Outcome o = RunTransfer(soap_transfer_new(url.c_str(), c.method, 0, NULL, NULL,
                                                c.method == SOAP_METHOD_POST ? body.c_str() : NULL,
                                                c.fromHttps ? tls.certificate().c_str() : NULL));
      size_t after = echoes();
      if (c.followed) {
         EXPECT_EQ(o.error, SOAP_TRANSPORT_OK);
         EXPECT_EQ(o.status, 200);
         EXPECT_EQ(after, before + 1);
         if (c.method == SOAP_METHOD_POST) {
            EXPECT_EQ(o.body, body);
         }
      } else {
         EXPECT_NE(o.error, SOAP_TRANSPORT_OK);
         EXPECT_EQ(after, before);
      }
   }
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
   /* A line beyond the bound (a cookie libcurl would still take) is not; none is pending then. */
   soap_cookie_context_set_cookie(other, "Set-Cookie: second=1; Path=/");
   soap_cookie_context_set_cookie(
      other, ("Set-Cookie: big=" + std::string(SOAP_MAX_COOKIE_LINE - 16, 'b') + "; Path=/").c_str());
   Outcome q = RunTransfer(soap_transfer_new(w.http->url("/cookies").c_str(), SOAP_METHOD_GET, 0,
                                             other, NULL, NULL, NULL));
   EXPECT_EQ(q.body, "token=xyz");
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

/* A port on 127.0.0.1 that nothing listens on. */
int
RefusedPort()
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   bind(s, (sockaddr *)&a, sizeof a);
   getsockname(s, (sockaddr *)&a, &len);
   close(s);
   return ntohs(a.sin_port);
}

TEST(SoapTransport, FailuresGiveTheirKinds)
{
   Servers &w = World();
   struct Case {
      std::string url;
      unsigned liveness;   /* besides its check: a new connection, not a cached one */
      unsigned stallReceiving;
      SoapTransportError kind;
      long status;
   } cases[] = {
      {"http://no-such-host.invalid/", 0, 0, SOAP_TRANSPORT_HOST_NOT_RESOLVED, 0},
      {"http://127.0.0.1:" + std::to_string(RefusedPort()) + "/", 0, 0,
       SOAP_TRANSPORT_CONNECT_FAILED, 0},
      {"nosuch://127.0.0.1/", 0, 0, SOAP_TRANSPORT_UNSUPPORTED_PROTOCOL, 0},
      {w.http->url("/stall"), 0, 1, SOAP_TRANSPORT_STALLED, 200},
      /*
       * Closed without an answer: libcurl's "got nothing", one of the other
       * failures (a reset of a reused connection is a receive error).
       */
      {w.http->url("/drop"), 60, 0, SOAP_TRANSPORT_OTHER, 0},
   };
   for (const Case &c : cases) {
      Outcome o = RunTransfer(
         soap_transfer_new(c.url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL),
         [&](SoapTransfer *t) {
            SoapTransfer_SetTimeouts(t, c.liveness, 0, 0, c.stallReceiving);
         });
      EXPECT_TRUE(o.done) << c.url;
      EXPECT_EQ(o.error, c.kind) << c.url;
      EXPECT_EQ(o.status, c.status) << c.url;
   }
}

TEST(SoapTransport, LivenessLeavesALiveConnectionAlone)
{
   Servers &w = World();
   /* The connection stays up past the liveness time-out: only the stall check ends it. */
   Outcome o = RunTransfer(
      soap_transfer_new(w.http->url("/stall").c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL,
                        NULL),
      [](SoapTransfer *t) { SoapTransfer_SetTimeouts(t, 1, 0, 0, 3); });
   EXPECT_EQ(o.error, SOAP_TRANSPORT_STALLED);
   /* A slow body whose bytes keep coming is not a stall. */
   Outcome slow = RunTransfer(
      soap_transfer_new(w.http->url("/slow").c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL,
                        NULL),
      [](SoapTransfer *t) { SoapTransfer_SetTimeouts(t, 1, 2, 2, 2); });
   EXPECT_EQ(slow.error, SOAP_TRANSPORT_OK);
   EXPECT_EQ(slow.body, "slow");
}

/* The seconds since start. */
double
Since(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SoapTransport, AnswersAreBoundedInSizeAndTime)
{
   Servers &w = World();
   constexpr size_t kBound = 1 << 20;
   constexpr double kDeadline = 4;
   ScopedEnv bytes(SOAP_MAX_ANSWER_ENV, std::to_string(kBound).c_str());
   ScopedEnv deadline(SOAP_DEADLINE_ENV, "4");
   ScopedEnv stall(SOAP_STALL_ENV, "1");
   struct Case {
      std::string path;
      SoapTransportError kind;
      size_t least, most;   /* the body's bytes */
      double atLeast;       /* seconds */
   } cases[] = {
      {"/big?n=" + std::to_string(kBound), SOAP_TRANSPORT_OK, kBound, kBound, 0},
      /* Announced beyond the bound: refused at its header, before any of it is held. */
      {"/big?n=" + std::to_string(kBound + 1), SOAP_TRANSPORT_SEND_RECEIVE, 0, 0, 0},
      /* Chunked without end: held up to the bound, less at most one piece of libcurl's. */
      {"/endless", SOAP_TRANSPORT_SEND_RECEIVE, kBound - CURL_MAX_WRITE_SIZE, kBound, 0},
      {"/longheader", SOAP_TRANSPORT_SEND_RECEIVE, 0, 0, 0},
      {"/manyheaders", SOAP_TRANSPORT_SEND_RECEIVE, 0, 0, 0},
      /* Nothing at all: the stall check ends it. */
      {"/silent", SOAP_TRANSPORT_STALLED, 0, 0, 1},
      /* A byte a tenth of a second is no stall, but the deadline ends it all the same. */
      {"/trickle", SOAP_TRANSPORT_TIMED_OUT, 10, 100, kDeadline - 0.5},
   };
   for (const Case &c : cases) {
      auto start = std::chrono::steady_clock::now();
      Outcome o = RunTransfer(soap_transfer_new(w.http->url(c.path).c_str(), SOAP_METHOD_GET, 0,
                                                NULL, NULL, NULL, NULL));
      double took = Since(start);
      EXPECT_TRUE(o.done) << c.path;
      EXPECT_EQ(o.error, c.kind) << c.path;
      EXPECT_GE(o.body.size(), c.least) << c.path;
      EXPECT_LE(o.body.size(), c.most) << c.path;
      EXPECT_GE(took, c.atLeast) << c.path;
      /* Within the deadline, give or take the stall check's period of two seconds. */
      EXPECT_LT(took, kDeadline + 2.5) << c.path;
   }
   /* The server saw the endless and the trickling answers' readers go. */
   EXPECT_TRUE(SoapTest_LoopUntil([&] {
      std::string log = w.http->log();
      return log.find("{\"event\": \"gone\", \"path\": \"/endless\"}") != std::string::npos &&
             log.find("{\"event\": \"gone\", \"path\": \"/trickle\"}") != std::string::npos &&
             log.find("{\"event\": \"closed\", \"path\": \"/silent\"}") != std::string::npos;
   }));
}

TEST(SoapTransport, WithoutSettingsAnEndlessAnswerStopsAtTheDefaultBound)
{
   Servers &w = World();
   SoapTransfer *t = soap_transfer_new(w.http->url("/endless").c_str(), SOAP_METHOD_GET, 0, NULL,
                                       NULL, NULL, NULL);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->deadlineSec, SOAP_DEADLINE_DEFAULT);
   for (unsigned stall : t->stallSec) {
      EXPECT_EQ(stall, SOAP_STALL_DEFAULT);
   }
   Outcome o = RunTransfer(t);
   EXPECT_EQ(o.error, SOAP_TRANSPORT_SEND_RECEIVE);
   EXPECT_LE(o.body.size(), (size_t)SOAP_MAX_ANSWER_DEFAULT);
   EXPECT_GE(o.body.size(), (size_t)SOAP_MAX_ANSWER_DEFAULT - CURL_MAX_WRITE_SIZE);
}

TEST(SoapTransport, SettingsTakeOnlyPositiveNumbersUpToTheirCap)
{
   struct Case {
      const char *text;   /* NULL: unset */
      unsigned value;
   } cases[] = {
      {NULL, 7}, {"", 7}, {"5", 5}, {"100", 100}, {"101", 100}, {"99999999999999999999", 7},
      {"0", 7}, {"-3", 7}, {"5x", 7}, {" 5", 7}, {"x", 7},
   };
   for (const Case &c : cases) {
      ScopedEnv env("SOAPCLIENT_TEST_SETTING", c.text);
      EXPECT_EQ(SoapSetting_Get("SOAPCLIENT_TEST_SETTING", 7, 100), c.value)
         << (c.text != NULL ? c.text : "(unset)");
   }
}

int gHookCalls;
void *gHookUserData;
int gVerifyAnswer;

int
HookVerify(X509_STORE_CTX *, void *arg)
{
   return *static_cast<int *>(arg);
}

void
Hook(SoapTransfer *, void *sslCtx, void *userData)
{
   gHookCalls++;
   gHookUserData = userData;
   SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX *>(sslCtx), HookVerify, &gVerifyAnswer);
}

TEST(SoapTransport, TlsIsVerified)
{
   Servers &w = World();
   ASSERT_NE(w.Https().port(), 0);
   std::string url = w.Https().url("/hello");
   /* Neither a CA file nor a hook: the host's trust store, which lacks the test's certificate. */
   Outcome refused =
      RunTransfer(soap_transfer_new(url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL));
   EXPECT_EQ(refused.error, SOAP_TRANSPORT_CERTIFICATE);
   Outcome withCa = RunTransfer(soap_transfer_new(url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL,
                                                  NULL, w.Https().certificate().c_str()));
   EXPECT_EQ(withCa.error, SOAP_TRANSPORT_OK);
   EXPECT_EQ(withCa.body, "hello");
   {
      ScopedEnv store("PELQAR_TRUST_STORE", w.Https().certificate().c_str());
      Outcome trusted =
         RunTransfer(soap_transfer_new(url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL));
      EXPECT_EQ(trusted.error, SOAP_TRANSPORT_OK);
   }
   /* With a hook its verification decides. */
   for (int answer : {0, 1}) {
      gHookCalls = 0;
      gVerifyAnswer = answer;
      SoapTransfer *t = soap_transfer_new(url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL);
      soap_transfer_set_certificate_hook(t, Hook);
      Outcome o;
      ASSERT_TRUE(soap_transfer_start(t, Record, &o));
      ASSERT_TRUE(SoapTest_LoopUntil([&] { return o.done; }));
      EXPECT_EQ(gHookCalls, 1);
      EXPECT_EQ(gHookUserData, &o);
      EXPECT_EQ(o.error, answer ? SOAP_TRANSPORT_OK : SOAP_TRANSPORT_CERTIFICATE) << answer;
   }
}

TEST(SoapTransport, ManyTransfersAtOnceAndAbort)
{
   Servers &w = World();
   constexpr int kCount = 8;
   Outcome outcomes[kCount];
   for (int i = 0; i < kCount; i++) {
      std::string body = "body " + std::to_string(i);
      SoapTransfer *t = soap_transfer_new(w.http->url("/echo").c_str(), SOAP_METHOD_POST, 0,
                                          NULL, NULL, body.c_str(), NULL);
      ASSERT_TRUE(soap_transfer_start(t, Record, &outcomes[i]));
   }
   /* A stalled transfer in between does not hold the others up. */
   Outcome stalled;
   SoapTransfer *stall = soap_transfer_new(w.http->url("/stall").c_str(), SOAP_METHOD_GET, 0,
                                           NULL, NULL, NULL, NULL);
   SoapTransfer_SetTimeouts(stall, 60, 0, 0, 60);
   ASSERT_TRUE(soap_transfer_start(stall, Record, &stalled));
   EXPECT_TRUE(stall->livenessArmed && stall->stallArmed);
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      for (const Outcome &o : outcomes) {
         if (!o.done) {
            return false;
         }
      }
      return true;
   }));
   for (int i = 0; i < kCount; i++) {
      EXPECT_EQ(outcomes[i].body, "body " + std::to_string(i));
   }
   EXPECT_FALSE(stalled.done);
   /* Its connection waits for the answer; aborted, libcurl closes it and its watch goes too. */
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      return stall->socket != CURL_SOCKET_BAD && SoapTransportSocketWatched(stall->socket) &&
             getpeername(stall->socket, (sockaddr *)&peer, &length) == 0;
   }));
   curl_socket_t fd = stall->socket;
   soap_transfer_abort(stall);
   EXPECT_FALSE(SoapTransportHasWatch(fd));
   /* Aborted: its poll callbacks are gone and nothing is delivered. */
   for (int i = 0; i < 5; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
   EXPECT_FALSE(stalled.done);
   EXPECT_FALSE(stall->livenessArmed || stall->stallArmed || stall->deliveryArmed);
   EXPECT_FALSE(Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                                    SoapStallCheck, stall, POLL_REALTIME));
   soap_transfer_free(stall);
}

/* A completion that frees its transfer and starts the next one, until count is reached. */
struct Chain {
   std::string url;
   int left;
   int finished = 0;
};

void
ChainDone(SoapTransfer *t, SoapTransferResult *r, void *data)
{
   Chain *c = static_cast<Chain *>(data);
   EXPECT_EQ(r->error, SOAP_TRANSPORT_OK);
   soap_transfer_result_free(r);
   soap_transfer_free(t);
   c->finished++;
   if (--c->left > 0) {
      SoapTransfer *next =
         soap_transfer_new(c->url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL);
      EXPECT_TRUE(soap_transfer_start(next, ChainDone, c));
   }
}

TEST(SoapTransport, CompletionMayFreeAndStartAnother)
{
   Servers &w = World();
   Chain chain{w.http->url("/hello"), 4};
   SoapTransfer *t = soap_transfer_new(chain.url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL,
                                       NULL);
   ASSERT_TRUE(soap_transfer_start(t, ChainDone, &chain));
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return chain.finished == 4; }));
}

TEST(SoapTransport, MaximumHoldsTransfersInTheQueue)
{
   Servers &w = World();
   soap_transport_shutdown();
   ASSERT_TRUE(soap_transport_init(Poll_AddCallback, Poll_RemoveCallback, 2));
   Outcome stalled[2];
   SoapTransfer *stalls[2];
   for (int i = 0; i < 2; i++) {
      stalls[i] = soap_transfer_new(w.http->url("/stall").c_str(), SOAP_METHOD_GET, 0, NULL,
                                    NULL, NULL, NULL);
      SoapTransfer_SetTimeouts(stalls[i], 0, 0, 0, i == 0 ? 1 : 0);
      ASSERT_TRUE(soap_transfer_start(stalls[i], Record, &stalled[i]));
   }
   Outcome third;
   SoapTransfer *t = soap_transfer_new(w.http->url("/hello").c_str(), SOAP_METHOD_GET, 0, NULL,
                                       NULL, NULL, NULL);
   ASSERT_TRUE(soap_transfer_start(t, Record, &third));
   EXPECT_EQ(t->easy, nullptr); /* queued, not set up */
   /* The first stalled one ends by its stall check; then the third runs. */
   ASSERT_TRUE(SoapTest_LoopUntil([&] { return third.done; }));
   EXPECT_TRUE(stalled[0].done);
   EXPECT_EQ(stalled[0].error, SOAP_TRANSPORT_STALLED);
   EXPECT_EQ(third.body, "hello");
   EXPECT_FALSE(stalled[1].done);
   /* Shutdown frees what is left; the library starts again unlimited. */
   soap_transport_shutdown();
   ASSERT_TRUE(soap_transport_init(Poll_AddCallback, Poll_RemoveCallback, ~0u));
}

TEST(SoapTransport, RewindRestartsBodyAndMeters)
{
   SoapTransfer *t = soap_transfer_new("http://127.0.0.1/", SOAP_METHOD_POST, 0, NULL, NULL,
                                       "abcdef", NULL);
   char buf[4];
   ASSERT_EQ(t->body->ops->read(t->body, buf, sizeof buf), 4u);
   t->upload.accumulated = 100;
   t->download.rate = 7;
   EXPECT_EQ(SoapTransferIoctl(NULL, CURLIOCMD_RESTARTREAD, t), CURLIOE_OK);
   EXPECT_EQ(t->upload.accumulated, 0);
   EXPECT_EQ(t->download.rate, 0);
   ASSERT_EQ(t->body->ops->read(t->body, buf, sizeof buf), 4u);
   EXPECT_EQ(std::string(buf, 4), "abcd");
   EXPECT_EQ(SoapTransferIoctl(NULL, CURLIOCMD_NOP, t), CURLIOE_OK);
   EXPECT_EQ(SoapTransferIoctl(NULL, 99, t), CURLIOE_UNKNOWNCMD);
   soap_transfer_free(t);
}

TEST(SoapTransport, SocketsBeyondThePollLoopsRoomFailInsteadOfHanging)
{
   /* The default loop without slave threads waits on at most 63 handles in a class. */
   Servers &w = World();
   constexpr int kCount = 80;
   std::vector<Outcome> outcomes(kCount);
   for (int i = 0; i < kCount; i++) {
      SoapTransfer *t = soap_transfer_new(w.http->url("/slow").c_str(), SOAP_METHOD_GET, 0, NULL,
                                          NULL, NULL, NULL);
      ASSERT_TRUE(soap_transfer_start(t, Record, &outcomes[i]));
   }
   ASSERT_TRUE(SoapTest_LoopUntil([&] {
      for (const Outcome &o : outcomes) {
         if (!o.done) {
            return false;
         }
      }
      return true;
   }));
   int ok = 0, failed = 0;
   for (const Outcome &o : outcomes) {
      ok += o.error == SOAP_TRANSPORT_OK && o.body == "slow";
      failed += o.error == SOAP_TRANSPORT_OTHER;
   }
   EXPECT_EQ(ok + failed, kCount);
   EXPECT_GT(ok, 0);
   EXPECT_GT(failed, 0);
}

/*
 * Runs count concurrent GETs of url through the loop; how many gave status
 * 200 and body. fresh: each on a new connection (a transfer with a liveness
 * time-out does not reuse one).
 */
int
ConcurrentGets(const std::string &url, int count, const std::string &body, bool fresh = false)
{
   std::vector<Outcome> outcomes(count);
   for (int i = 0; i < count; i++) {
      SoapTransfer *t = soap_transfer_new(url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL);
      if (fresh) {
         SoapTransfer_SetTimeouts(t, 60, 0, 0, 0);
      }
      EXPECT_TRUE(soap_transfer_start(t, Record, &outcomes[i]));
   }
   EXPECT_TRUE(SoapTest_LoopUntil([&] {
      for (const Outcome &o : outcomes) {
         if (!o.done) {
            return false;
         }
      }
      return true;
   }));
   int ok = 0;
   for (const Outcome &o : outcomes) {
      ok += o.error == SOAP_TRANSPORT_OK && o.status == 200 && o.body == body;
   }
   return ok;
}

TEST(SoapTransport, CachedConnectionsGiveTheLoopsRoomToNewSockets)
{
   /*
    * 40 connections to one host wait in the connection cache, still watched;
    * 40 transfers to another host need 40 sockets more than the loop's 63
    * handles hold beside them. The idle ones make room; every transfer works.
    */
   Servers &w = World();
   ASSERT_NE(w.Other().port(), 0);
   EXPECT_EQ(ConcurrentGets(w.Other().url("/hello"), 40, "hello", true), 40);
   EXPECT_EQ(ConcurrentGets(w.http->url("/slow"), 40, "slow", true), 40);
   /* And the cached connections, no longer watched, still serve the first host. */
   EXPECT_EQ(ConcurrentGets(w.Other().url("/hello"), 40, "hello"), 40);
}

void
Ignore(void *)
{
}

/* Registers a read callback on each socket; how many the loop took. */
int
WatchAll(const std::vector<int> &sockets)
{
   int taken = 0;
   for (int fd : sockets) {
      taken += Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN),
                                POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, Ignore,
                                (void *)(intptr_t)fd, POLL_DEVICE, fd, NULL) == 0;
   }
   return taken;
}

void
UnwatchAll(const std::vector<int> &sockets)
{
   for (int fd : sockets) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN),
                          POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET, Ignore,
                          (void *)(intptr_t)fd, POLL_DEVICE);
   }
}

TEST(SoapTransport, CachedConnectionsLeaveTheLoopToOthersAfterAWhile)
{
   /* 40 connections wait in the cache; soon the loop has room for 40 sockets of another user. */
   Servers &w = World();
   ASSERT_EQ(ConcurrentGets(w.Other().url("/hello"), 40, "hello", true), 40);
   std::vector<int> sockets;
   for (int i = 0; i < 20; i++) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      sockets.push_back(pair[0]);
      sockets.push_back(pair[1]);
   }
   EXPECT_TRUE(SoapTest_LoopUntil([&] {
      int taken = WatchAll(sockets);
      UnwatchAll(sockets);
      return taken == (int)sockets.size();
   }));
   for (int fd : sockets) {
      close(fd);
   }
}

/* A loopback listener that never accepts, its queue full: a connect to it stays pending. */
struct FullListener {
   int listener = -1;
   int fillers[2] = {-1, -1};
   int port = 0;
   FullListener()
   {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
      EXPECT_EQ(listen(listener, 0), 0);
      getsockname(listener, (sockaddr *)&a, &len);
      port = ntohs(a.sin_port);
      for (int &f : fillers) {
         f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         connect(f, (sockaddr *)&a, sizeof a);
      }
   }
   ~FullListener()
   {
      for (int f : {fillers[0], fillers[1], listener}) {
         close(f);
      }
   }
};

TEST(SoapTransport, AbortWhileConnectingLeavesNoWatchBehind)
{
   /*
    * libcurl closes a socket whose connect is pending without the
    * close-socket function; its watch must not outlive it (the loop would
    * wait on a closed descriptor, or on whatever takes its number next).
    */
   Servers &w = World();
   FullListener full;
   std::string url = "http://127.0.0.1:" + std::to_string(full.port) + "/";
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      Outcome never;
      SoapTransfer *t = soap_transfer_new(url.c_str(), SOAP_METHOD_GET, 0, NULL, NULL, NULL, NULL);
      ASSERT_TRUE(soap_transfer_start(t, Record, &never));
      ASSERT_TRUE(SoapTest_LoopUntil(
         [&] { return t->socket != CURL_SOCKET_BAD && SoapTransportSocketWatched(t->socket); }));
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      ASSERT_NE(getpeername(t->socket, (sockaddr *)&peer, &length), 0) << "connected";
      curl_socket_t fd = t->socket;
      soap_transfer_abort(t);
      EXPECT_FALSE(SoapTransportHasWatch(fd));
      soap_transfer_free(t);
      /* The next transfers, likely on the same descriptor, run as usual. */
      EXPECT_EQ(ConcurrentGets(w.http->url("/hello"), 2, "hello"), 2);
      EXPECT_FALSE(never.done);
   }
}

} // namespace
