/*
 * ruxServerGuestConn.cpp --
 *
 *    Guest-channel connections of the automation server (see
 *    ruxServerConn.h): a program in the guest names itself by two peer
 *    ids with every request it sends through guest request command 40;
 *    the first request of a pair of ids makes its connection, a request
 *    of exactly the 8 id bytes closes it, and what the server sends it
 *    goes out as host-to-guest commands to the listener name formed from
 *    the ids. A command the peer has not answered within a minute (a
 *    peer that never reads its listener) fails, and that closes the
 *    connection it was sent for, never a later one of the same ids.
 *
 *    A request that does not pass the header checks is never dispatched:
 *    it is answered with 10000 on the peer's connection, with the
 *    request's cookie only when its whole header arrived, so that nothing
 *    past the bytes received is read.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"

namespace {

/*
 * How long a message waits for its peer to take and answer it: a peer
 * that never reads its listener is given up (and its connection closed)
 * after this, instead of the queue keeping the message for good.
 */
const uint64_t kPeerSendTimeoutUs = 60ull * 1000 * 1000;

/*
 * A command on its way to a peer: the text it owns and whose connection
 * it serves, by the ids and the connection's own number, so that a late
 * failure of a closed connection's message never closes a newer
 * connection of the same ids.
 */
struct PeerSend {
   char *text;
   uint32_t peerId1;
   uint32_t peerId2;
   uint32_t connectionId;
};

void
RuxServer_OnGuestPeerSent(void *data, uint16_t flags, int status, const char *, size_t)
{
   PeerSend *send = static_cast<PeerSend *>(data);
   bool delivered = (flags & GUESTCMD_ANSWERED) != 0 && status == GUESTCMD_STATUS_OK;
   if (!delivered) {
      RuxServerConnection *conn = RuxServer_FindGuestConnection(send->peerId1, send->peerId2);
      Log_Message("RuxServer: a message to guest peer %u.%u (connection %u) was not delivered "
                  "(%#x, %d)\n",
                  send->peerId1, send->peerId2, send->connectionId, (unsigned)flags, status);
      if (conn != nullptr && conn->id == send->connectionId) {
         RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
      }
   }
   free(send->text);
   free(send);
}

/* The peer's connection, made and registered when it has none yet. */
RuxServerConnection *
PeerConnection(uint32_t id1, uint32_t id2)
{
   RuxServerConnection *conn = RuxServer_FindGuestConnection(id1, id2);
   if (conn == nullptr) {
      conn = RuxServer_NewGuestConnection(id1, id2);
      RuxServer_ForceCountConnection();
      RuxServer_RegisterConnection(conn);
   }
   return conn;
}

bool
ReplyOk(const char **reply, size_t *replyLength)
{
   return Tools_SetReply(reply, replyLength, RUX_GUEST_REQ_REPLY_OK, true);
}

}  // namespace

RuxServerConnection *
RuxServer_NewGuestConnection(uint32_t peerId1, uint32_t peerId2)
{
   RuxServerConnection *conn =
      static_cast<RuxServerConnection *>(MEM_CALLOC_OR_DIE(1, sizeof *conn));
   conn->peerId1 = peerId1;
   conn->peerId2 = peerId2;
   char name[64];
   snprintf(name, sizeof name, RUX_GUEST_PEER_NAME_FMT, peerId1, peerId2);
   conn->peerName = MEM_STRDUP_OR_DIE(name);
   return conn;
}

RuxServerConnection *
RuxServer_FindGuestConnection(uint32_t peerId1, uint32_t peerId2)
{
   RuxServerConnection *found = nullptr;
   for (RuxServerConnection *c = RuxServer_LockConnections(); c != nullptr && found == nullptr;
        c = c->next) {
      if (!c->isSocket && c->peerId1 == peerId1 && c->peerId2 == peerId2) {
         found = c;
      }
   }
   RuxServer_UnlockConnections();
   return found;
}

RuxError
RuxServer_SendToGuestPeer(RuxServerConnection *conn, const char *word, const uint8_t *bytes,
                          uint32_t length)
{
   if (conn == nullptr || conn->isSocket || conn->peerName == nullptr || word == nullptr ||
       bytes == nullptr || length == 0) {
      return RUX_E_INVALID_ARG;
   }
   size_t wordLength = strlen(word);
   PeerSend *send = static_cast<PeerSend *>(MEM_CALLOC_OR_DIE(1, sizeof *send));
   send->text = static_cast<char *>(MEM_ALLOC_OR_DIE(wordLength + 1 + length + 1));
   memcpy(send->text, word, wordLength);
   send->text[wordLength] = ' ';
   memcpy(send->text + wordLength + 1, bytes, length);
   send->text[wordLength + 1 + length] = '\0';
   send->peerId1 = conn->peerId1;
   send->peerId2 = conn->peerId2;
   send->connectionId = conn->id;
   if (GuestCmd_Send(conn->peerName, send->text, (uint32_t)(wordLength + 1 + length),
                     RuxServer_OnGuestPeerSent, send, kPeerSendTimeoutUs) == nullptr) {
      Log_Message("RuxServer: nothing can be sent to guest peer %s\n", conn->peerName);
      free(send->text);
      free(send);
      return RUX_E_FAIL;
   }
   return RUX_OK;
}

bool
RuxServer_OnGuestRequest(void *, int, const char *argument, size_t length, const char **reply,
                         size_t *replyLength)
{
   if (!Config_GetBool(false, "%s", RUX_GUEST_REQUESTS_ENABLE_SETTING)) {
      return Tools_SetReply(reply, replyLength, "", false);
   }
   Log_Message("RuxServer: a request of %zu bytes from the guest\n", length);
   if (argument == nullptr || length < 8) {
      Log_Warning("RuxServer: a guest request without its peer ids\n");
      return ReplyOk(reply, replyLength);
   }
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(argument);
   uint32_t id1 = RuxServerMsg_GetU32(bytes, 0);
   uint32_t id2 = RuxServerMsg_GetU32(bytes, 4);
   if (length == 8) {
      RuxServerConnection *conn = RuxServer_FindGuestConnection(id1, id2);
      if (conn != nullptr) {
         RuxServer_CloseConnection(conn, RUX_CLOSE_PEER_CLOSED);
      }
      return ReplyOk(reply, replyLength);
   }
   const uint8_t *message = bytes + 8;
   uint32_t messageLength = length - 8 > UINT32_MAX ? UINT32_MAX : (uint32_t)(length - 8);
   RuxServerConnection *conn = PeerConnection(id1, id2);
   RuxError err = RuxServer_ValidateRequest(message, messageLength);
   if (err == 0 && RuxServerMsg_GetU32(message, 6) != messageLength) {
      err = RUX_E_INVALID_MESSAGE_HEADER;   /* the command carries one whole message */
   }
   if (err != 0) {
      Log_Warning("RuxServer: guest peer %u.%u: invalid request\n", id1, id2);
      uint8_t header[RUX_HEADER_LENGTH] = {};
      if (messageLength >= RUX_HEADER_LENGTH) {
         memcpy(header, message, RUX_HEADER_LENGTH);
      }
      RuxServer_SendReply(conn, header, 0, nullptr, (uint32_t)RUX_E_INVALID_MESSAGE_HEADER, 0, 0,
                          0);
      return ReplyOk(reply, replyLength);
   }
   free(conn->message);
   conn->message = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(messageLength));
   memcpy(conn->message, message, messageLength);
   RuxServer_Dispatch(conn, conn->message, true, PLAT_INVALID_SOCKET);
   if (RuxServer_IsConnection(conn)) {
      free(conn->message);
      conn->message = nullptr;
   }
   return ReplyOk(reply, replyLength);
}
