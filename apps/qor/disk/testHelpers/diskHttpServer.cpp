/*
 * diskHttpServer.cpp --
 *
 *    The second process of the streamed-disk tests: serves the files of
 *    one directory over HTTP/1.1 on 127.0.0.1 (a port the system picks,
 *    printed as "PORT <n>"): GET and HEAD, whole files or one byte range
 *    ("Range: bytes=a-b"), keep-alive connections, one thread each. Each
 *    GET's path and range is printed as "GET <path> <first>-<last>" so the
 *    test sees what the disk library fetched. Ends when its standard input
 *    closes.
 *
 *    usage: diskHttpServer <directory>
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string root;
std::mutex outLock;

bool
SendAll(int fd, const char *p, size_t n)
{
   while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= (size_t)w;
   }
   return true;
}

/* The value of header name in head (any case), "" when absent. */
std::string
Header(const std::string &head, const char *name)
{
   std::string lower = head;
   for (char &c : lower) {
      c = (char)tolower((unsigned char)c);
   }
   std::string key = std::string("\r\n") + name + ":";
   size_t at = lower.find(key);
   if (at == std::string::npos) {
      return "";
   }
   size_t start = at + key.size();
   size_t end = head.find("\r\n", start);
   std::string v = head.substr(start, end - start);
   size_t first = v.find_first_not_of(' ');
   return first == std::string::npos ? "" : v.substr(first);
}

bool
Reply(int fd, const char *status, const std::string &extra, const std::string &body)
{
   std::string text = std::string("HTTP/1.1 ") + status + "\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
   return SendAll(fd, text.data(), text.size()) && SendAll(fd, body.data(), body.size());
}

/* One request; false ends the connection. */
bool
Serve(int fd, const std::string &head)
{
   char method[16] = {}, target[1024] = {};
   if (sscanf(head.c_str(), "%15s %1023s", method, target) != 2) {
      return false;
   }
   std::string path = target;
   size_t scheme = path.find("://");
   if (scheme != std::string::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
   }
   bool keep = strcasecmp(Header(head, "connection").c_str(), "close") != 0;
   if (path.find("..") != std::string::npos) {
      return Reply(fd, "403 Forbidden", "", "") && keep;
   }
   FILE *f = fopen((root + path).c_str(), "rb");
   if (f == nullptr) {
      return Reply(fd, "404 Not Found", "", "") && keep;
   }
   fseek(f, 0, SEEK_END);
   long long size = ftell(f);
   long long first = 0, last = size - 1;
   std::string range = Header(head, "range");
   bool partial = sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) == 2;
   if (partial && (first < 0 || first > last || first >= size)) {
      fclose(f);
      return Reply(fd, "416 Range Not Satisfiable", "", "") && keep;
   }
   if (last >= size) {
      last = size - 1;
   }
   std::string body;
   if (strcmp(method, "GET") == 0 && last >= first) {
      body.resize((size_t)(last - first + 1));
      fseek(f, first, SEEK_SET);
      if (fread(&body[0], 1, body.size(), f) != body.size()) {
         fclose(f);
         return false;
      }
      std::lock_guard<std::mutex> hold(outLock);
      printf("GET %s %lld-%lld\n", path.c_str(), first, last);
      fflush(stdout);
   }
   fclose(f);
   std::string extra = "Accept-Ranges: bytes\r\n";
   if (partial) {
      extra += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
               "/" + std::to_string(size) + "\r\n";
   }
   if (strcmp(method, "HEAD") == 0) {
      std::string text = "HTTP/1.1 200 OK\r\n" + extra +
                         "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      return SendAll(fd, text.data(), text.size()) && keep;
   }
   return Reply(fd, partial ? "206 Partial Content" : "200 OK", extra, body) && keep;
}

void
Connection(int fd)
{
   std::string buffered;
   char chunk[4096];
   for (;;) {
      size_t end = buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
         std::string head = buffered.substr(0, end + 2);
         buffered.erase(0, end + 4);
         if (!Serve(fd, head)) {
            break;
         }
         continue;
      }
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
         break;
      }
      buffered.append(chunk, (size_t)n);
   }
   close(fd);
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s <directory>\n", argv[0]);
      return 2;
   }
   root = argv[1];
   int s = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = 0;
   socklen_t len = sizeof a;
   if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
       getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      perror("diskHttpServer");
      return 1;
   }
   printf("PORT %d\n", ntohs(a.sin_port));
   fflush(stdout);
   std::thread([] {
      char c;
      while (read(0, &c, 1) > 0) {
      }
      _exit(0);   /* the test closed our input */
   }).detach();
   for (;;) {
      int fd = accept(s, nullptr, nullptr);
      if (fd >= 0) {
         std::thread(Connection, fd).detach();
      }
   }
}
