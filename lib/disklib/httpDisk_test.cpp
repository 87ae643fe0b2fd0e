/*
 * httpDisk_test.cpp --
 *
 *    Tests of the HTTP texts of streamed disks: URL parsing against
 *    Python's urlsplit over a table, escaping, the proxy choice from the
 *    preferences and the environment, and requests sent to a local
 *    Python server with a Range handler whose replies the header readers
 *    take apart.
 */
#include "disklib/httpDisk.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/preference.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"

namespace {

bool
HavePython()
{
   return system("python3 -c 'import http.server, urllib.parse' >/dev/null 2>&1") == 0;
}

std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

/* One line per URL from Python: "scheme host port path", or "fail". */
std::vector<std::string>
PythonSplit(const std::vector<std::string> &urls, const std::string &dir)
{
   std::string list = dir + "/urls.txt";
   FILE *f = fopen(list.c_str(), "w");
   for (const std::string &u : urls) {
      fprintf(f, "%s\n", u.c_str());
   }
   fclose(f);
   std::string script = dir + "/split.py";
   f = fopen(script.c_str(), "w");
   fputs("import sys\n"
         "from urllib.parse import urlsplit\n"
         "for u in open(sys.argv[1]).read().splitlines():\n"
         "    s = urlsplit(u if '://' in u else 'http://' + u)\n"
         "    try:\n"
         "        port = s.port\n"
         "    except ValueError:\n"
         "        print('fail'); continue\n"
         "    if port is None:\n"
         "        port = {'http': 80, 'https': 443}.get(s.scheme, 0)\n"
         "    path = s.path or '/'\n"
         "    if s.query: path += '?' + s.query\n"
         "    print(s.scheme, s.hostname, port, path)\n",
         f);
   fclose(f);
   std::string cmd = "python3 '" + script + "' '" + list + "'";
   FILE *p = popen(cmd.c_str(), "r");
   std::vector<std::string> out;
   char line[1024];
   while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
      out.push_back(std::string(line, strcspn(line, "\n")));
   }
   if (p != nullptr) {
      pclose(p);
   }
   return out;
}

}  // namespace

TEST(HttpDiskUrl, ParsesAsPythonsUrlsplitDoes)
{
   if (!HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   TempRoot root;
   std::vector<std::string> urls = {
      "https://disks.example/base.pqdk",
      "http://disks.example",
      "http://disks.example:8080/a/b/base.pqdk?x=1",
      "https://disks.example:65535/",
      "http://disks.example:65536/base.pqdk",
      "disks.example:81/p",
      "disks.example",
      "ftp://files.example/x",
      "http://10.1.2.3:0/zero",
   };
   std::vector<std::string> want = PythonSplit(urls, root.path());
   ASSERT_EQ(want.size(), urls.size());
   for (size_t i = 0; i < urls.size(); i++) {
      char *scheme = nullptr, *host = nullptr, *path = nullptr;
      uint16_t port = 1;
      bool secure = true;
      std::string got = "fail";
      if (HttpDisk_ParseUrl(urls[i].c_str(), false, &scheme, &host, &port, &path, &secure)) {
         got = std::string(scheme) + " " + host + " " + std::to_string(port) + " " + path;
         EXPECT_EQ(secure, std::string(scheme) == "https") << urls[i];
      } else {
         EXPECT_EQ(scheme, nullptr);
         EXPECT_EQ(host, nullptr);
         EXPECT_EQ(path, nullptr);
      }
      free(scheme);
      free(host);
      free(path);
      EXPECT_EQ(got, want[i]) << urls[i];
   }
}

TEST(HttpDiskUrl, RequiredSchemesOptionalOutputsAndBadPorts)
{
   uint16_t port = 0;
   /* Another scheme without a port has none to default to. */
   EXPECT_FALSE(HttpDisk_ParseUrl("ftp://files.example/x", true, nullptr, nullptr, &port,
                                  nullptr, nullptr));
   EXPECT_TRUE(HttpDisk_ParseUrl("ftp://files.example:21/x", true, nullptr, nullptr, &port,
                                 nullptr, nullptr));
   EXPECT_EQ(port, 21);
   for (const char *bad : {"http://h:/x", "http://h:12a/x", "http:///x", "", "http://h:99999"}) {
      EXPECT_FALSE(HttpDisk_ParseUrl(bad, false, nullptr, nullptr, &port, nullptr, nullptr))
         << bad;
   }
   /* The secure flag is the exact scheme. */
   bool secure = true;
   EXPECT_TRUE(HttpDisk_ParseUrl("HTTPS://h:443/", true, nullptr, nullptr, nullptr, nullptr,
                                 &secure));
   EXPECT_FALSE(secure);
}

TEST(HttpDiskEscape, MarksEverythingButUnreservedBytesAndSlash)
{
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      {"/dir/base.pqdk", "/dir/base.pqdk"},
      {"a b", "a%20b"},
      {"~-._AZaz09", "~-._AZaz09"},
      {"100%?&=#", "100%25%3f%26%3d%23"},
      {"\xc3\xa9\x80\xff", "%c3%a9%80%ff"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(HttpDisk_Escape(c.in)), c.out) << c.in;
   }
   for (int b = 0x80; b < 0x100; b++) {
      char in[2] = {(char)b, 0};
      char want[4];
      snprintf(want, sizeof want, "%%%02x", b);
      EXPECT_EQ(Take(HttpDisk_Escape(in)), want);
   }
}

TEST(HttpDiskReply, StatusHeadersAndErrorTexts)
{
   const char reply[] = "HTTP/1.1 206 Partial Content\r\n"
                        "content-range: bytes 512-1023/4096\r\n"
                        "Content-Length:  512 \r\n"
                        "Server: test\r\n"
                        "\r\n"
                        "Hidden: in the body\r\n";
   size_t n = sizeof reply - 1;
   EXPECT_EQ(HttpDisk_ReplyStatus(reply, n), 206);
   EXPECT_TRUE(HttpDisk_StatusOk(200));
   EXPECT_TRUE(HttpDisk_StatusOk(206));
   EXPECT_FALSE(HttpDisk_StatusOk(416));
   unsigned long long a = 0, b = 0;
   EXPECT_TRUE(HttpDisk_FindHeader(reply, n, "Content-Range", "bytes %llu-%llu", &a, &b));
   EXPECT_EQ(a, 512u);
   EXPECT_EQ(b, 1023u);
   EXPECT_FALSE(HttpDisk_FindHeader(reply, n, "Server", "%llu-%llu", &a, &b));
   HttpDiskHeaderValue v;
   ASSERT_TRUE(HttpDisk_GetHeaderValue(reply, n, "Content-Length", &v));
   EXPECT_TRUE(v.isNumber);
   EXPECT_EQ(v.number, 512);
   ASSERT_TRUE(HttpDisk_GetHeaderValue(reply, n, "server", &v));
   EXPECT_FALSE(v.isNumber);
   EXPECT_EQ(Take(v.text), "test");
   EXPECT_FALSE(HttpDisk_GetHeaderValue(reply, n, "Hidden", &v));
   EXPECT_FALSE(HttpDisk_GetHeaderValue(reply, 40, "Content-Length", &v));

   EXPECT_STREQ(HttpDisk_ErrorText(HTTPDISK_OK), "Success");
   for (int code = 0; code < HTTPDISK_NUM_ERRORS; code++) {
      EXPECT_EQ(strstr(HttpDisk_ErrorText(code), "@&!*@*@"), nullptr);
   }
   EXPECT_STREQ(HttpDisk_ErrorText(12), "Unknown error of the disk's HTTP access");
   EXPECT_STREQ(HttpDisk_ErrorText(-1), "Unknown error of the disk's HTTP access");
}

namespace {

class HttpDiskProxyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char *machine = W32Util_GetProductAppDataDir(nullptr);
      ASSERT_NE(machine, nullptr);
      machineDir_ = machine;
      free(machine);
   }
   void TearDown() override { Preference_Exit(); }
   void Prefs(const std::string &text)
   {
      Preference_Exit();
      ASSERT_TRUE(TestSupport_WriteFile(machineDir_ + "/config.ini", text));
      Preference_DisablePolling();
      ASSERT_TRUE(Preference_Init());
   }
   std::string Where(const char *url)
   {
      char *target = nullptr, *host = nullptr;
      uint16_t port = 0;
      bool secure = false, viaProxy = false;
      if (!HttpDisk_ParseDiskUrl(url, &target, &host, &port, &secure, &viaProxy)) {
         return "fail";
      }
      return Take(target) + " " + Take(host) + ":" + std::to_string(port) +
             (secure ? " secure" : "") + (viaProxy ? " proxy" : "");
   }
   TempRoot root_;
   std::string machineDir_;
   ScopedEnv http_{"http_proxy", nullptr};
   ScopedEnv https_{"https_proxy", nullptr};
   ScopedEnv no_{"no_proxy", nullptr};
};

}  // namespace

TEST_F(HttpDiskProxyTest, PreferencesThenTheEnvironment)
{
   Prefs("");
   EXPECT_EQ(Where("https://disks.example/v/base.pqdk"), "/v/base.pqdk disks.example:443 secure");
   EXPECT_EQ(Where("ftp://disks.example:21/x"), "fail");
   EXPECT_EQ(Where("HTTP://disks.example:80/x"), "/x disks.example:80");

   setenv("http_proxy", "http://envproxy.example:3128/", 1);
   setenv("https_proxy", "envsecure.example:3129", 1);
   setenv("no_proxy", "localhost, .inside.example", 1);
   EXPECT_EQ(Where("http://disks.example/x"), "/x envproxy.example:3128 proxy");
   EXPECT_EQ(Where("https://disks.example/x"), "/x envsecure.example:3129 secure proxy");
   EXPECT_EQ(Where("http://a.inside.example/x"), "/x a.inside.example:80");
   EXPECT_EQ(Where("http://notinside.example/x"), "/x envproxy.example:3128 proxy");

   /* The preferences come first: one text, or host and port apart. */
   Prefs("diskLib.http.useProxy = \"TRUE\"\ndiskLib.http.proxy = \"pref.example:8000\"\n");
   EXPECT_EQ(Where("http://disks.example/x"), "/x pref.example:8000 proxy");
   Prefs("diskLib.http.useProxy = \"TRUE\"\ndiskLib.http.proxyHost = \"two.example\"\n"
         "diskLib.http.proxyPort = \"8001\"\n");
   EXPECT_EQ(Where("http://disks.example/x"), "/x two.example:8001 proxy");
   /* A proxy with a path or another scheme is refused. */
   Prefs("diskLib.http.useProxy = \"TRUE\"\ndiskLib.http.proxy = \"http://p.example:1/x\"\n");
   EXPECT_EQ(Where("http://disks.example/x"), "fail");
   Prefs("diskLib.http.systemProxy = \"FALSE\"\n");
   EXPECT_EQ(Where("http://disks.example/x"), "/x disks.example:80");
}

namespace {

/* A local Python server with a Range handler over one file; stopped when it goes. */
class RangeServer {
public:
   RangeServer(const std::string &dir, const std::string &file)
   {
      std::string script = dir + "/server.py";
      const char *text =
         "import http.server, re, sys\n"
         "data = open(sys.argv[1], 'rb').read()\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    protocol_version = 'HTTP/1.1'\n"
         "    def log_message(self, *a): pass\n"
         "    def do_GET(self):\n"
         "        r = self.headers.get('Range')\n"
         "        if r is None:\n"
         "            self.send_response(200); body = data\n"
         "        else:\n"
         "            m = re.fullmatch(r'bytes=(\\d+)-(\\d+)', r)\n"
         "            a, b = int(m.group(1)), int(m.group(2))\n"
         "            if a >= len(data):\n"
         "                self.send_response(416); self.send_header('Content-Length', '0')\n"
         "                self.end_headers(); return\n"
         "            b = min(b, len(data) - 1); body = data[a:b + 1]\n"
         "            self.send_response(206)\n"
         "            self.send_header('Content-Range', 'bytes %d-%d/%d' % (a, b, len(data)))\n"
         "        self.send_header('Content-Length', str(len(body)))\n"
         "        self.end_headers(); self.wfile.write(body)\n"
         "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
         "print(s.server_address[1], flush=True)\n"
         "s.serve_forever()\n";
      TestSupport_WriteFile(script, text);
      int fds[2];
      if (pipe(fds) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         dup2(fds[1], 1);
         close(fds[0]);
         execlp("python3", "python3", script.c_str(), file.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(fds[1]);
      FILE *in = fdopen(fds[0], "r");
      if (fscanf(in, "%d", &port_) != 1) {
         port_ = 0;
      }
      fclose(in);
   }
   ~RangeServer()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
   }
   int port() const { return port_; }

   int Connect()
   {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
         close(s);
         return -1;
      }
      return s;
   }

private:
   pid_t pid_ = -1;
   int port_ = 0;
};

bool
SendAll(int s, const std::string &text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t n = send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

/* One reply: its headers, then the body the Content-Length names. */
std::string
ReadReply(int s, std::string *body)
{
   std::string all;
   char buf[4096];
   size_t end;
   while ((end = all.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
         return all;
      }
      all.append(buf, (size_t)n);
   }
   std::string head = all.substr(0, end + 4);
   HttpDiskHeaderValue v;
   size_t want = 0;
   if (HttpDisk_GetHeaderValue(head.data(), head.size(), "Content-Length", &v)) {
      want = (size_t)v.number;
   }
   *body = all.substr(end + 4);
   while (body->size() < want) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
         break;
      }
      body->append(buf, (size_t)n);
   }
   return head;
}

}  // namespace

TEST(HttpDiskServer, RangeRequestsAreAnsweredWithTheirBytes)
{
   if (!HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   TempRoot root;
   std::string data;
   for (int i = 0; i < 10000; i++) {
      data.push_back((char)(i * 31 + i / 256));
   }
   std::string file = root.path("base.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(file, data));
   RangeServer server(root.path(), file);
   ASSERT_NE(server.port(), 0);
   std::string host = "127.0.0.1:" + std::to_string(server.port());
   char *target = HttpDisk_Escape("/base.pqdk");

   /* Two reads on one kept connection. */
   int s = server.Connect();
   ASSERT_GE(s, 0);
   struct Read {
      uint64_t first, length;
   } reads[] = {{512, 1024}, {9000, 1000}};
   for (const Read &r : reads) {
      char *req = nullptr;
      HttpDisk_FormatRequest("GET", target, host.c_str(), HTTPDISK_REQUEST_READ, r.first,
                             r.length, false, &req);
      ASSERT_TRUE(SendAll(s, req));
      free(req);
      std::string body;
      std::string head = ReadReply(s, &body);
      EXPECT_EQ(HttpDisk_ReplyStatus(head.data(), head.size()), 206);
      EXPECT_TRUE(HttpDisk_StatusOk(HttpDisk_ReplyStatus(head.data(), head.size())));
      unsigned long long a = 0, b = 0;
      EXPECT_TRUE(
         HttpDisk_FindHeader(head.data(), head.size(), "Content-Range", "bytes %llu-%llu", &a, &b));
      EXPECT_EQ(a, r.first);
      EXPECT_EQ(b, r.first + r.length - 1);
      EXPECT_TRUE(body == data.substr(r.first, r.length));
   }
   close(s);

   /* A probe of the whole file, the server closing after it. */
   s = server.Connect();
   ASSERT_GE(s, 0);
   char *req = nullptr;
   HttpDisk_FormatRequest("GET", target, host.c_str(), HTTPDISK_REQUEST_PROBE, 0, 0, true, &req);
   EXPECT_EQ(strstr(req, "Range:"), nullptr);
   ASSERT_TRUE(SendAll(s, req));
   free(req);
   std::string body;
   std::string head = ReadReply(s, &body);
   EXPECT_EQ(HttpDisk_ReplyStatus(head.data(), head.size()), 200);
   HttpDiskHeaderValue v;
   ASSERT_TRUE(HttpDisk_GetHeaderValue(head.data(), head.size(), "Content-Length", &v));
   EXPECT_EQ(v.number, 10000);
   EXPECT_TRUE(body == data);
   close(s);

   /* Past the end: not a good status. */
   s = server.Connect();
   HttpDisk_FormatRequest("GET", target, host.c_str(), HTTPDISK_REQUEST_PROBE, 20000, 10, false,
                          &req);
   ASSERT_TRUE(SendAll(s, req));
   free(req);
   head = ReadReply(s, &body);
   EXPECT_FALSE(HttpDisk_StatusOk(HttpDisk_ReplyStatus(head.data(), head.size())));
   close(s);
   free(target);
}
