// deps: pq_qor
/*
 * ruxServer_bench.cpp --
 *
 *    Request and reply round trips through the automation server's
 *    framing (a 51-byte request read as a header, dispatched, answered
 *    with a 51-byte reply queued on the socket, all on the poll loop) over
 *    a Unix-domain socket pair, against a raw ping-pong of the same byte
 *    counts over another pair: what the connection layer, the framing and
 *    the poll loop cost on top of the system calls.
 *
 *    pair: roundtrip/rux roundtrip/ref
 */
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/endpoint/endpoint.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerMsg.h"

namespace {

void
Request(uint8_t *r)
{
   memset(r, 0, RUX_HEADER_LENGTH);
   RuxServerMsg_PutU32(r, 0, RUX_MSG_MAGIC);
   r[4] = RUX_MSG_VERSION;
   RuxServerMsg_PutU32(r, 6, RUX_HEADER_LENGTH);
   RuxServerMsg_PutU32(r, 10, RUX_HEADER_LENGTH);
   r[22] = RUX_MSGFLAG_REQUEST;
   RuxServerMsg_PutU32(r, 23, 5);
   RuxServerMsg_PutU32(r, 35, 77);
}

bool
ReadAll(int fd, uint8_t *buffer, size_t length)
{
   size_t got = 0;
   while (got < length) {
      ssize_t n = read(fd, buffer + got, length - got);
      if (n <= 0) {
         return false;
      }
      got += (size_t)n;
   }
   return true;
}

void
BM_roundtrip_rux(benchmark::State &state)
{
   Sock_Startup();
   Poll_InitDefault();
   RuxServer_SetUp(true, 30);
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
   }
   RuxServerConnection *conn = RuxServer_NewSocketConnection(pair[0], true, false);
   RuxServer_CountConnection();
   RuxServer_RegisterConnection(conn);
   SockConn_SetErrorFn(conn->socket, RuxServer_OnSocketError, conn);
   RuxServer_ReadNextHeader(conn);
   uint8_t request[RUX_HEADER_LENGTH];
   uint8_t reply[RUX_HEADER_LENGTH];
   Request(request);
   for (auto _ : state) {
      if (write(pair[1], request, sizeof request) != (ssize_t)sizeof request) {
         state.SkipWithError("write failed");
         break;
      }
      size_t got = 0;
      while (got < sizeof reply) {
         PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 0);   /* no wait: the work is measured */
         ssize_t n = recv(pair[1], reply + got, sizeof reply - got, MSG_DONTWAIT);
         got += n > 0 ? (size_t)n : 0;
      }
      benchmark::DoNotOptimize(reply);
   }
   RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
   close(pair[1]);
   RuxServer_SetUp(false, 30);
   Poll_Exit();
}

void
BM_roundtrip_ref(benchmark::State &state)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
   }
   uint8_t request[RUX_HEADER_LENGTH];
   uint8_t reply[RUX_HEADER_LENGTH];
   Request(request);
   for (auto _ : state) {
      if (write(pair[1], request, sizeof request) != (ssize_t)sizeof request ||
          !ReadAll(pair[0], reply, sizeof reply) ||
          write(pair[0], reply, sizeof reply) != (ssize_t)sizeof reply ||
          !ReadAll(pair[1], reply, sizeof reply)) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(reply);
   }
   close(pair[0]);
   close(pair[1]);
}

}  // namespace

BENCHMARK(BM_roundtrip_rux);
BENCHMARK(BM_roundtrip_ref);
BENCHMARK_MAIN();
