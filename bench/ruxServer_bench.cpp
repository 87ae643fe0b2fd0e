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
 *    The session-id request (opcode 174) goes through the whole
 *    dispatcher (permission, readiness, busy and dialog checks, its
 *    handler and a 59-byte reply) over the same kind of pair, against a
 *    raw ping-pong of 51 and 59 bytes.
 *
 *    pair: BM_roundtrip_rux BM_roundtrip_ref
 *    pair: BM_op174_rux BM_op174_ref
 */
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "benchFdIo.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/endpoint/endpoint.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"

namespace {

void
Request(uint8_t *r, uint32_t opcode = 5)
{
   memset(r, 0, RUX_HEADER_LENGTH);
   RuxServerMsg_PutU32(r, 0, RUX_MSG_MAGIC);
   r[4] = RUX_MSG_VERSION;
   RuxServerMsg_PutU32(r, 6, RUX_HEADER_LENGTH);
   RuxServerMsg_PutU32(r, 10, RUX_HEADER_LENGTH);
   r[22] = RUX_MSGFLAG_REQUEST;
   RuxServerMsg_PutU32(r, 23, opcode);
   RuxServerMsg_PutU32(r, 35, 77);
}

/*
 * Round trips of a request of opcode through a server connection on a
 * socket pair, the reply being replyLength bytes. ready: the server takes
 * requests (its listener up, not starting), and the reply must succeed.
 */
void
ServerRoundTrips(benchmark::State &state, uint32_t opcode, size_t replyLength, bool ready)
{
   Sock_Startup();
   Poll_InitDefault();
   RuxServer_SetUp(true, 30);
   RuxServer_SetListenerPresent(ready);
   RuxServer_SetStarting(false);
   RuxServer_SetNotReady(false);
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
   uint8_t reply[64];
   Request(request, opcode);
   for (auto _ : state) {
      if (write(pair[1], request, sizeof request) != (ssize_t)sizeof request) {
         state.SkipWithError("write failed");
         break;
      }
      size_t got = 0;
      while (got < replyLength) {
         PollDefault_LoopTimeout(false, nullptr, POLL_CS_MAIN, 0);
         ssize_t n = recv(pair[1], reply + got, replyLength - got, MSG_DONTWAIT);
         got += n > 0 ? (size_t)n : 0;
      }
      benchmark::DoNotOptimize(reply);
   }
   if (ready && RuxServerMsg_GetU32(reply, 39) != 0) {
      state.SkipWithError("the request failed");
   }
   RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
   close(pair[1]);
   RuxServer_SetListenerPresent(false);
   RuxServer_SetUp(false, 30);
   Poll_Exit();
}

/* A raw ping-pong of requestLength bytes one way and replyLength back. */
void
RawRoundTrips(benchmark::State &state, size_t requestLength, size_t replyLength)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
   }
   uint8_t request[64] = {};
   uint8_t reply[64] = {};
   for (auto _ : state) {
      if (write(pair[1], request, requestLength) != (ssize_t)requestLength ||
          !BenchReadAll(pair[0], request, requestLength) ||
          write(pair[0], reply, replyLength) != (ssize_t)replyLength ||
          !BenchReadAll(pair[1], reply, replyLength)) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(reply);
   }
   close(pair[0]);
   close(pair[1]);
}

void
BM_op174_rux(benchmark::State &state)
{
   ServerRoundTrips(state, 174, RUX_HEADER_LENGTH + 8, true);
}

void
BM_op174_ref(benchmark::State &state)
{
   RawRoundTrips(state, RUX_HEADER_LENGTH, RUX_HEADER_LENGTH + 8);
}

void
BM_roundtrip_rux(benchmark::State &state)
{
   ServerRoundTrips(state, 5, RUX_HEADER_LENGTH, false);
}

void
BM_roundtrip_ref(benchmark::State &state)
{
   RawRoundTrips(state, RUX_HEADER_LENGTH, RUX_HEADER_LENGTH);
}

}  // namespace

BENCHMARK(BM_roundtrip_rux);
BENCHMARK(BM_roundtrip_ref);
BENCHMARK(BM_op174_rux);
BENCHMARK(BM_op174_ref);
BENCHMARK_MAIN();
