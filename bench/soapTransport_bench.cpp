// deps: pq_soapclient pq_pollDefault
/*
 * soapTransport_bench.cpp --
 *
 *    The web-service transport: 100 concurrent POSTs to a minimal HTTP
 *    responder on the loopback address (a thread of this program with a
 *    fixed answer), through the transport and the poll loop, against
 *    libcurl's multi interface driven by curl_multi_perform alone on the
 *    same requests. Both send the body through a read function, as the
 *    transport must (its meters, bandwidth limit and rewind live there):
 *    libcurl sends such a body after the header lines, where a body given
 *    as POSTFIELDS goes out with them, and that difference is libcurl's,
 *    not the driving's that this pair measures. Both send the transport's
 *    user-agent line, too, so that the requests are the same bytes (libcurl
 *    formats that line anew for every request).
 *
 *    pair: Posts100_pq Posts100_ref
 */
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "soapclient/soapClientInt.h"

namespace {

constexpr int kRequests = 100;
const char kBody[] = "<Envelope><Body><Ping/></Body></Envelope>";

/* Answers every request on every connection with the same short reply. */
class Responder {
public:
   Responder()
   {
      listen_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(listen_, (sockaddr *)&a, sizeof a);
      listen(listen_, 256);
      getsockname(listen_, (sockaddr *)&a, &len);
      port_ = ntohs(a.sin_port);
      acceptor_ = std::thread([this] { Accept(); });
   }
   ~Responder()
   {
      stop_ = true;
      shutdown(listen_, SHUT_RDWR);
      acceptor_.join();
      close(listen_);
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_) {
         shutdown(fd, SHUT_RDWR);
      }
      for (std::thread &t : workers_) {
         t.join();
      }
   }
   std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sdk"; }

private:
   void Accept()
   {
      while (!stop_) {
         int fd = accept(listen_, nullptr, nullptr);
         if (fd < 0) {
            return;
         }
         std::lock_guard<std::mutex> lock(mutex_);
         fds_.push_back(fd);
         workers_.emplace_back([fd] { Serve(fd); });
      }
   }
   static void Serve(int fd)
   {
      static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      std::string in;
      char buf[4096];
      for (;;) {
         size_t head = in.find("\r\n\r\n");
         if (head != std::string::npos) {
            size_t length = 0;
            size_t cl = in.find("Content-Length: ");
            if (cl != std::string::npos && cl < head) {
               length = strtoul(in.c_str() + cl + 16, nullptr, 10);
            }
            if (in.size() >= head + 4 + length) {
               in.erase(0, head + 4 + length);
               if (send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) {
                  break;
               }
               continue;
            }
         }
         ssize_t n = recv(fd, buf, sizeof buf, 0);
         if (n <= 0) {
            break;
         }
         in.append(buf, (size_t)n);
      }
      close(fd);
   }

   int listen_ = -1;
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::thread acceptor_;
   std::mutex mutex_;
   std::vector<int> fds_;
   std::vector<std::thread> workers_;
};

Responder &
TheResponder()
{
   static Responder *r = new Responder();
   return *r;
}

struct Batch {
   int finished = 0;
   bool allDone = false;   /* the loop's exit flag: no wait after the last delivery */
};

void
Done(SoapTransfer *t, SoapTransferResult *r, void *data)
{
   Batch *batch = static_cast<Batch *>(data);
   batch->allDone = ++batch->finished == kRequests;
   soap_transfer_result_free(r);
   soap_transfer_free(t);
}

void
Posts100_pq(benchmark::State &state)
{
   std::string url = TheResponder().url();
   /* 100 sockets at once: the default loop's own 63 handles need its slave threads. */
   PollDefault_InitWithSlaves();
   soap_client_init(Poll_AddCallback, Poll_RemoveCallback);
   for (auto _ : state) {
      Batch batch;
      for (int i = 0; i < kRequests; i++) {
         SoapTransfer *t =
            soap_transfer_new(url.c_str(), SOAP_METHOD_POST, 0, NULL, NULL, kBody, NULL);
         soap_transfer_start(t, Done, &batch);
      }
      while (!batch.allDone) {
         Poll_LoopOnce(POLL_CS_MAIN, 100000, &batch.allDone);
      }
   }
   soap_transport_shutdown();
   Poll_Exit();
}
BENCHMARK(Posts100_pq)->Unit(benchmark::kMillisecond);

size_t
Discard(char *, size_t size, size_t count, void *)
{
   return size * count;
}

/* The reference's body source: how much of kBody a request has sent. */
size_t
ReadBody(char *buffer, size_t size, size_t count, void *data)
{
   size_t *sent = static_cast<size_t *>(data);
   size_t n = std::min(sizeof kBody - 1 - *sent, size * count);
   memcpy(buffer, kBody + *sent, n);
   *sent += n;
   return n;
}

void
Posts100_ref(benchmark::State &state)
{
   std::string url = TheResponder().url();
   curl_global_init(CURL_GLOBAL_DEFAULT);
   CURLM *multi = curl_multi_init();
   for (auto _ : state) {
      std::vector<CURL *> easies;
      std::vector<size_t> sent(kRequests, 0);
      for (int i = 0; i < kRequests; i++) {
         CURL *e = curl_easy_init();
         curl_easy_setopt(e, CURLOPT_URL, url.c_str());
         curl_easy_setopt(e, CURLOPT_USERAGENT, SOAP_DEFAULT_USER_AGENT);
         curl_easy_setopt(e, CURLOPT_POST, 1L);
         curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)(sizeof kBody - 1));
         curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadBody);
         curl_easy_setopt(e, CURLOPT_READDATA, &sent[i]);
         curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
         curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
         curl_multi_add_handle(multi, e);
         easies.push_back(e);
      }
      int running = 1;
      while (running > 0) {
         curl_multi_perform(multi, &running);
         if (running > 0) {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
         }
      }
      for (CURL *e : easies) {
         curl_multi_remove_handle(multi, e);
         curl_easy_cleanup(e);
      }
   }
   curl_multi_cleanup(multi);
   curl_global_cleanup();
}
BENCHMARK(Posts100_ref)->Unit(benchmark::kMillisecond);

} // namespace
