/*
 * ruxHandOver.cpp --
 *
 *    Both sides of a connection hand-over between VM processes
 *    (qor/rux/ruxHandOver.h lays out the three requests).
 */
#include "qor/rux/ruxHandOver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/state/restart.h"
#include "ssl/broker.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxMsg.h"

namespace {

// Moves a live client connection by a strict sequence of request and reply exchanges on a private
// socket. RuxServer_HandOver drives the sending side: connect, attach, queued requests, start,
// where the first error ends the sequence. The send functions build a body and pass it to
// RuxHandOver_Exchange, which numbers it, writes it and blocks for the matching reply. The
// endpoint carries the shared state: the socket, the request counter and a flag that stops further
// use after a transport failure. RuxServer_StartConnection is the receiving end's last step and
// puts the rebuilt connection into service.
const int64_t RUX_HANDOVER_READ_MS = 10000;

/* Reads n bytes (short at the end of the data), -1 on an error before any byte. */
int
RuxHandOver_ReadBytes(PlatSocket pipe, uint8_t *buffer, int n)
{
   int got = 0;
   while (got < n) {
      // The time limit covers one wait for data, not the whole read: it starts afresh after every
      // recv and after an interrupted poll.
      struct pollfd p = {pipe, POLLIN, 0};
      int ready = poll(&p, 1, (int)RUX_HANDOVER_READ_MS);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         // A timeout after some bytes returns the short count, so callers compare the result with
         // n rather than test for -1. If 12 of 20 bytes arrive and then nothing more, the result
         // is 12.
         return got > 0 ? got : -1;
      }
      ssize_t r = recv(pipe, buffer + got, (size_t)(n - got), 0);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         // End of data returns what has arrived, even 0; an error gives -1 only when nothing was
         // read before it.
         return r == 0 || got > 0 ? got : -1;
      }
      got += (int)r;
   }
   return got;
}

/* The next whole reply or event, or NULL. */
uint8_t *
RuxHandOver_ReadMessage(PlatSocket pipe)
{
   uint8_t header[RUX_HEADER_LENGTH];
   // The header has to pass validation before its length field sizes the allocation below.
   if (RuxHandOver_ReadBytes(pipe, header, RUX_HEADER_LENGTH) != (int)RUX_HEADER_LENGTH ||
       RuxMsg_ValidateReplyHeader(header, sizeof header) != 0) {
      return nullptr;
   }
   // The length at offset 6 counts the header too, so a message of just a header leaves rest at 0
   // and needs no second read. The caller frees the returned buffer.
   uint32_t total = RuxServerMsg_GetU32(header, 6);
   uint8_t *message = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
   memcpy(message, header, sizeof header);
   int rest = (int)(total - RUX_HEADER_LENGTH);
   if (rest > 0 && RuxHandOver_ReadBytes(pipe, message + RUX_HEADER_LENGTH, rest) != rest) {
      free(message);
      return nullptr;
   }
   return message;
}

/* Writes the whole message (its length from its header): 0, or -1 when the pipe refuses a part. */
int
RuxHandOver_WriteAll(const uint8_t *message, PlatSocket pipe)
{
   uint32_t total = RuxServerMsg_GetU32(message, 6);
   uint32_t sent = 0;
   while (sent < total) {
      // A send may accept only part of the data, so the loop goes on from the first unsent byte.
      int n = PlatSocket_Send(pipe, message + sent, (int)(total - sent), 0);
      if (n <= 0) {
         return -1;
      }
      sent += (uint32_t)n;
   }
   return 0;
}

/* Writes the request (the socket named in it goes along) and waits for its reply: its error. */
RuxError
RuxHandOver_Exchange(RuxHandOverEndpoint *endpoint, uint32_t opcode, const std::vector<uint8_t> &body)
{
   // After a failed transfer the stream may stand in the middle of a message, and a later reply
   // could no longer be matched to its request.
   if (endpoint->broken) {
      return RUX_E_FAIL;
   }
   // Connect sets the counter to 0, so the first request carries 1. The 64-bit value travels as
   // two 32-bit halves, low half first, and is put together the same way from the reply.
   uint64_t cookie = ++endpoint->cookie;
   RuxRequestHeader *request = RuxMsg_AllocRequest(RUX_HEADER_LENGTH + body.size(), opcode,
                                                   (uint32_t)cookie, (uint32_t)(cookie >> 32), 0,
                                                   nullptr);
   if (request == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   request->requestFlags |= RUX_REQFLAG_FORCE;
   uint8_t *bytes = reinterpret_cast<uint8_t *>(request);
   memcpy(bytes + RUX_HEADER_LENGTH, body.data(), body.size());
   int written = RuxHandOver_WriteAll(bytes, endpoint->pipe);
   free(request);
   if (written != 0) {
      endpoint->broken = true;
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the hand-over pipe refused opcode %u", opcode);
   }
   for (;;) {
      uint8_t *reply = RuxHandOver_ReadMessage(endpoint->pipe);
      if (reply == nullptr) {
         endpoint->broken = true;
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no answer to opcode %u", opcode);
      }
      // Events can arrive ahead of the reply on the same stream; they are dropped and the wait
      // goes on.
      if ((reply[22] & RUX_MSGFLAG_EVENT) != 0) {
         free(reply);
         continue;
      }
      uint64_t got = RuxServerMsg_GetU32(reply, 23) |
                     (uint64_t)RuxServerMsg_GetU32(reply, 27) << 32;
      RuxError error = RuxServerMsg_GetU32(reply, 39);
      free(reply);
      // One request is outstanding at a time, so a different number means the two sides are out of
      // step and the endpoint is given up. An error inside a matching reply leaves the endpoint
      // usable.
      if (got != cookie) {
         endpoint->broken = true;
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "a reply to another request");
      }
      return error;
   }
}

// Appends the value low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void
PutU32(std::vector<uint8_t> &b, uint32_t value)
{
   for (int i = 0; i < 4; i++) {
      b.push_back((uint8_t)(value >> (8 * i)));
   }
}

/* Body of 161 and 162: u32 n, u32 P 0, n bytes. */
std::vector<uint8_t>
CarriedBody(const uint8_t *bytes, uint32_t length)
{
   // Three carried bytes give a body of 11: 03 00 00 00, four zero bytes, then the three. With
   // length 0 the pointer is not read and may be null.
   std::vector<uint8_t> body;
   PutU32(body, length);
   PutU32(body, 0);
   body.insert(body.end(), bytes, bytes + length);
   return body;
}

}  // namespace

// The base name is first formatted into a word of fixed size, then the process id is added. Both
// steps cut off what does not fit. Connect formats the same word again as the prefix it gives to
// Pipe_OpenPeer.
void
RuxHandOver_PidPipeName(const char *baseName, uint32_t pid, char *name, size_t size)
{
   char word[RUX_PIPE_WORD_SIZE];
   snprintf(word, sizeof word, RUX_PIPE_WORD_FORMAT, baseName);
   snprintf(name, size, "%s-pid-%u", word, pid);
}

RuxError
RuxHandOver_Connect(RuxHandOverEndpoint *endpoint, const char *baseName, uint32_t pid,
                    uint32_t timeoutMs)
{
   // Set before anything can fail, so RuxHandOver_Close may be called after any outcome: it finds
   // either an open socket or the invalid value.
   endpoint->pipe = PLAT_INVALID_SOCKET;
   endpoint->broken = false;
   endpoint->cookie = 0;
   endpoint->pid = 0;
   char pidPipe[128];
   char prefix[RUX_PIPE_WORD_SIZE];
   RuxHandOver_PidPipeName(baseName, pid, pidPipe, sizeof pidPipe);
   snprintf(prefix, sizeof prefix, RUX_PIPE_WORD_FORMAT, baseName);
   PlatPipe *pipe = nullptr;
   uint32_t peerPid = 0;
   int rc = Pipe_OpenPeer(pidPipe, prefix, &pipe, &peerPid, timeoutMs);
   if (rc != PIPE_PEER_OK) {
      /* In a shared pipes directory the platform speaks to no server of another account. */
      if (PlatError_GetLast() == ERROR_ACCESS_DENIED) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the hand-over pipe is served by another account");
      }
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the continuing process does not answer (%d)", rc);
   }
   /* Nothing secret goes to a process of another account, or to another process. */
   uint32_t uid = 0;
   uint32_t servedBy = 0;
   // The process id is checked twice, as reported by the opening of the pipe and by the identity
   // of its server; both must equal the one asked for.
   if (!PlatPipe_GetServerIdentity(pipe, &uid, &servedBy) || uid != (uint32_t)getuid() ||
       servedBy != pid || peerPid != pid) {
      PlatPipe_Close(pipe);
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the hand-over pipe is served by uid %u, process %u",
                               uid, servedBy);
   }
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      PlatPipe_Close(pipe);
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no socket pair for the hand-over");
   }
   rc = Sock_SendToProcess(pipe, pair[1], "handover", "local", false, false, "", peerPid);
   PlatPipe_Close(pipe);
   // The peer has its own copy of this end by now. If this one stayed open, the peer's exit would
   // not show as end of data on pair[0], and a read would run into its timeout instead.
   PlatSocket_Close(pair[1]);
   if (rc != 0) {
      PlatSocket_Close(pair[0]);
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the hand-over socket was not taken (%d)", rc);
   }
   endpoint->pipe = pair[0];
   endpoint->pid = peerPid;
   PlatSocket_SetPeerProcess(pair[0], peerPid);
   return 0;
}

// Resets the field after closing, so a second call does nothing.
void
RuxHandOver_Close(RuxHandOverEndpoint *endpoint)
{
   if (endpoint->pipe != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(endpoint->pipe);
      endpoint->pipe = PLAT_INVALID_SOCKET;
   }
}

// Needs a connected endpoint, because the socket is duplicated for the process id that Connect
// stored. The body is 9 fixed bytes, the key, then the protocol information; a 16-byte key puts
// that information at offset 25. A connection without a session key passes length 0.
RuxError
RuxHandOver_SendAttach(RuxHandOverEndpoint *endpoint, PlatSocket socket, bool trusted,
                       const uint8_t *key, uint32_t keyLength)
{
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   if (PlatSocket_Duplicate(socket, endpoint->pid, info) != 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the client socket cannot be duplicated");
   }
   std::vector<uint8_t> body;
   body.push_back(trusted ? 1 : 0);
   PutU32(body, keyLength);
   PutU32(body, PLAT_SOCKET_PROTOCOL_INFO_SIZE);
   body.insert(body.end(), key, key + keyLength);
   body.insert(body.end(), info, info + sizeof info);
   RuxError err = RuxHandOver_Exchange(endpoint, 160, body);
   memset(body.data(), 0, body.size());   /* the key */
   return err;
}

RuxError
RuxHandOver_SendQueued(RuxHandOverEndpoint *endpoint, const uint8_t *message, uint32_t length)
{
   return RuxHandOver_Exchange(endpoint, 161, CarriedBody(message, length));
}

// Length 0 is the ordinary case of a client that was between messages; the request is still
// needed, as it ends the sequence.
RuxError
RuxHandOver_SendStart(RuxHandOverEndpoint *endpoint, const uint8_t *bytes, uint32_t length)
{
   return RuxHandOver_Exchange(endpoint, 162, CarriedBody(bytes, length));
}

// Each entry taken from the queue belongs to this loop, which frees it whether or not the peer
// accepted it. Waiting for every reply before taking the next entry keeps the client's order. The
// first error stops the loop, and entries not yet taken stay queued.
RuxError
RuxServer_ForwardDeferred(RuxHandOverEndpoint *endpoint, RuxServerConnection *conn)
{
   RuxServer_Lock();
   RuxError err = 0;
   RuxDeferredEntry *entry;
   while (err == 0 && (entry = RuxServer_TakeDeferred(conn)) != nullptr) {
      err = RuxHandOver_SendQueued(endpoint, entry->message,
                                   RuxServerMsg_GetU32(entry->message, 6));
      if (entry->passedHandle != PLAT_INVALID_SOCKET) {
         Log_Message("RuxServer: a deferred request's socket stays behind\n");
         PlatSocket_Close(entry->passedHandle);
      }
      free(entry->message);
      free(entry);
   }
   RuxServer_Unlock();
   return err;
}

// Each step runs only while err is 0, and step names the last one begun for the warning. The
// endpoint is closed on success and failure alike, but conn itself is not closed here.
int
RuxServer_HandOver(RuxServerConnection *conn)
{
   PlatSocket socket = conn->socket != nullptr ? conn->socket->socket : PLAT_INVALID_SOCKET;
   if (socket == PLAT_INVALID_SOCKET) {
      Log_Warning("RuxServer: connection %u has no socket to hand over\n", conn->id);
      return -1;
   }
   // A child started for the restart takes precedence; the configured process id serves when there
   // is none.
   uint32_t pid = Restart_GetChildId();
   if (pid == 0) {
      pid = (uint32_t)Config_GetLong(0, "rux.handOver.pid");
   }
   char *base = RuxServer_GetListenerName();
   RuxHandOverEndpoint endpoint;
   RuxError err = RuxHandOver_Connect(&endpoint, base != nullptr ? base : "", pid,
                                      RUX_HANDOVER_TIMEOUT_MS);
   free(base);
   const char *step = "connect";
   char *keyText = nullptr;
   size_t keyLength = 0;
   if (err == 0 && conn->sessionKey != nullptr &&
       CryptoKey_Export(conn->sessionKey, nullptr, &keyText, &keyLength) != CRYPTO_ERROR_SUCCESS) {
      step = "key export";
      err = RUX_E_FAIL;
   }
   if (err == 0) {
      step = "attach";
      err = RuxHandOver_SendAttach(&endpoint, socket, conn->trusted != 0,
                                   reinterpret_cast<const uint8_t *>(keyText),
                                   (uint32_t)keyLength);
   }
   // Runs whatever the attach returned, so the exported key does not outlive the one step that
   // needs it.
   Mem_WipeFree(keyText, keyLength);
   if (err == 0) {
      step = "deferred requests";
      err = RuxServer_ForwardDeferred(&endpoint, conn);
   }
   if (err == 0) {
      step = "start";
      int count = 0;
      void *window = nullptr;
      int windowLength = 0;
      uint32_t length = 0;
      // The pending receive is cancelled only after the earlier steps have succeeded; a failure
      // before this point leaves it running.
      if (SockConn_CancelReceive(conn->socket, &count, &window, &windowLength) == SOCKCONN_OK &&
          window != nullptr && conn->message != nullptr) {
         size_t offset = static_cast<uint8_t *>(window) - conn->message;
         // The subtraction is unsigned, so a window below conn->message also becomes a huge offset
         // and is caught here. The length then stays 0.
         if (offset >= RUX_MESSAGE_MAX) {
            Log_Message("RuxServer: connection %u: a receive window at %zu\n", conn->id, offset);
         } else {
            // The bytes in front of the window arrived in earlier receives and count came into the
            // window itself: a window at offset 40 holding 20 bytes gives 60.
            length = (uint32_t)(offset + (size_t)count);
         }
      }
      err = RuxHandOver_SendStart(&endpoint, conn->message, length);
   }
   RuxHandOver_Close(&endpoint);
   if (err != 0) {
      Log_Warning("RuxServer: the hand-over of connection %u failed at the %s step (%llu)\n",
                  conn->id, step, (unsigned long long)err);
      return -1;
   }
   Log_Message("RuxServer: connection %u handed over to process %u\n", conn->id, pid);
   return 0;
}

// Three cases follow from length: a whole message is deferred, a part with a full header is
// validated and completed, and less than a header resumes the header read. The bytes must not lie
// in conn->message, which is freed before they are copied. A passed socket goes with a whole
// message and is closed otherwise.
RuxError
RuxServer_StartConnection(RuxServerConnection *conn, const uint8_t *bytes, uint32_t length,
                          PlatSocket passedHandle)
{
   RuxServer_Lock();
   // The carried requests enter the queue before the message below can, so they run first. The
   // next pointer is read beforehand because the entry belongs to the queue once appended.
   for (RuxDeferredEntry *e = conn->carriedHead; e != nullptr;) {
      RuxDeferredEntry *next = e->next;
      RuxServer_AppendDeferred(e);
      e = next;
   }
   conn->carriedHead = conn->carriedTail = nullptr;
   bool counted = RuxServer_CountConnection();
   // Registration happens even when the count was refused, so that failure takes the same closing
   // path as the others.
   RuxServer_RegisterConnection(conn);
   SockConn_SetErrorFn(conn->socket, RuxServer_OnSocketError, conn);
   bool ok = counted;
   if (ok && length >= RUX_HEADER_LENGTH) {
      ok = RuxServer_ValidateRequest(bytes, length) == 0;
      if (ok) {
         uint32_t total = RuxServerMsg_GetU32(bytes, 6);
         // Limits the copy to the size of the new buffer. With a total of 200 and 120 bytes
         // received, the buffer holds 200, 120 are copied and the receive continues at 120.
         length = length < total ? length : total;
         free(conn->message);
         conn->message = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
         memcpy(conn->message, bytes, length);
         if (length == total) {
            RuxServer_DeferRequest(conn, passedHandle);
            // The deferred request has taken the socket; without this reset the check below would
            // close it.
            passedHandle = PLAT_INVALID_SOCKET;
            RuxServer_ReadNextHeader(conn);
         } else {
            ok = RuxServer_ReceiveRest(conn, length);
         }
      } else {
         Log_Warning("RuxServer: the handed-over bytes are no request\n");
      }
   } else if (ok) {
      free(conn->message);
      // A buffer for the header alone is enough here, since the total is unknown until the header
      // is complete.
      conn->message = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(1, RUX_HEADER_LENGTH));
      memcpy(conn->message, bytes, length);
      ok = RuxServer_ReceiveRest(conn, length);
   }
   if (passedHandle != PLAT_INVALID_SOCKET) {
      Log_Message("RuxServer: a socket passed with the handed-over bytes is closed\n");
      PlatSocket_Close(passedHandle);
   }
   if (!ok) {
      if (!counted) {
         /* Closing uncounts it: count it for that. */
         RuxServer_ForceCountConnection();
      }
      RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
      RuxServer_Unlock();
      return RUX_E_FAIL;
   }
   RuxServer_Unlock();
   Log_Message("RuxServer: connection %u continues here\n", conn->id);
   return 0;
}
