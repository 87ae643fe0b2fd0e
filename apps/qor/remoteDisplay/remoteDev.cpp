/*
 * remoteDev.cpp --
 *
 *    Remote device endpoints (see remoteDev.h): connect and disconnect
 *    requests under the device's lock, their results through the replay
 *    log, the queue of requests made while recording, and the messages to
 *    the remote side.
 */
#include "qor/remoteDisplay/remoteDev.h"

#include <cstdlib>
#include <cstring>
#include <deque>

#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/replayLog.h"
#include "ssl/sockConn.h"
#include "user/msg.h"

namespace {

// Attaches devices to remote connections and detaches them, with the outcome routed through the
// replay log. Connect and Disconnect check the request and then run ConnectNow or DisconnectNow at
// once, or queue it while recording until RemoteDevRunQueued takes it from the front. Both Now
// functions call the device under its lock, pass the result to RemoteDev_ReplayResult and update
// the endpoint and the device's back pointer from what comes back. The queue, the event and the
// stream are shared by the endpoints of the process, and RemoteDev_Reset drops them.
struct Request {
   RemoteDevEndpoint *endpoint;
   bool connect;
};

const RemoteDevOps *remoteOps = nullptr;
uint16_t resultStream = REPLAYLOG_NO_STREAM;
ReplayEvent *requestEvent = nullptr;
std::deque<Request> requests;

}  // namespace

const RemoteDevOps *
RemoteDev_SetOps(const RemoteDevOps *ops)
{
   // The pointer is kept, not a copy of the entries, so the table must stay alive while it is
   // installed.
   const RemoteDevOps *previous = remoteOps;
   remoteOps = ops;
   return previous;
}

RemoteDevEndpoint *
RemoteDev_CreateEndpoint(int32_t kind, uint32_t identifier, SockConn *conn)
{
   // calloc leaves the endpoint without a device and with no pending request. The connection is
   // not closed when memory runs out, so it stays with the caller.
   RemoteDevEndpoint *e = static_cast<RemoteDevEndpoint *>(calloc(1, sizeof *e));
   if (e != nullptr) {
      e->kind = kind;
      e->identifier = identifier;
      e->conn = conn;
   }
   return e;
}

static void
RemoteDevFree(RemoteDevEndpoint *e)
{
   // Queued requests hold a bare pointer to the endpoint, so they must go before the memory does.
   // Their posted events stay, which is why RemoteDevRunQueued copes with an empty queue.
   for (auto it = requests.begin(); it != requests.end();) {
      it = it->endpoint == e ? requests.erase(it) : it + 1;
   }
   free(e);
}

/*
 * The result of a connection attempt through the log: written with the
 * device's name while recording; while replaying the recorded result
 * and the device of the recorded name (none when it is being removed).
 */
static void
RemoteDev_ReplayResult(int *result, DeviceDesc **device)
{
   if (ReplayLog_IsRecording()) {
      if (resultStream == REPLAYLOG_NO_STREAM) {
         resultStream = ReplayLog_OpenStream(REMOTEDEV_STREAM);
      }
      const char *name = *device != nullptr ? (*device)->name : "";
      // An entry holds the header, a 4-byte result and the name with its terminator: "cd0" takes 4
      // + 3 + 1 = 8 bytes after the header. A missing device is logged as an empty name.
      size_t size = REPLAYLOG_HEADER + 4 + strlen(name) + 1;
      ReplayLog_Begin();
      uint8_t *entry = ReplayLog_Entry(resultStream, (uint32_t)size, 0);
      if (entry != nullptr) {
         int32_t r = *result;
         memcpy(entry + REPLAYLOG_HEADER, &r, 4);
         memcpy(entry + REPLAYLOG_HEADER + 4, name, strlen(name) + 1);
         ReplayLog_EndEntry(entry, 0);
      }
   } else if (ReplayLog_IsReplaying()) {
      if (resultStream == REPLAYLOG_NO_STREAM) {
         resultStream = ReplayLog_OpenStream(REMOTEDEV_STREAM);
      }
      ReplayLog_Begin();
      size_t size = 0;
      const uint8_t *entry = ReplayLog_NextEntry(resultStream, &size);
      // Five bytes are the least that a result and an empty name need.
      if (entry == nullptr || size < REPLAYLOG_HEADER + 5) {
         ReplayLog_Mismatch();
         return;
      }
      const char *name = reinterpret_cast<const char *>(entry + REPLAYLOG_HEADER + 4);
      // The name must end inside the entry, or the lookup by name would read past it.
      if (memchr(name, '\0', size - REPLAYLOG_HEADER - 4) == nullptr) {
         Log_Warning("RemoteDev: a logged result's device name is not terminated.\n");
         ReplayLog_Mismatch();
         return;
      }
      int32_t r = 0;
      memcpy(&r, entry + REPLAYLOG_HEADER, 4);
      *result = r;
      DeviceDesc *d = name[0] != '\0' ? Device_FindByName(name) : nullptr;
      *device = d != nullptr && !Device_IsRemovalPending(d) ? d : nullptr;
   }
}

int
RemoteDev_ConnectNow(RemoteDevEndpoint *e)
{
   DeviceDesc *d = e->device;
   bool replaying = ReplayLog_IsReplaying();
   int result = REMOTEDEV_FAILED;
   // A replay must not ask the outside world for a result; the logged one is used, and the device
   // is told only after a success.
   if (!replaying) {
      Device_Lock(d);
      result = d->connect(d, true);
      Device_Unlock(d);
   }
   RemoteDev_ReplayResult(&result, &d);
   if (result == REMOTEDEV_DONE && d != nullptr) {
      Log_Message("RemoteDev: %s is connected to the remote side.\n", d->name);
      Device_PublishConnected(d, true);
      if (replaying) {
         (void)d->connect(d, true);
      }
      e->device = d;
      d->rt->remoteEndpoint = e;
      return REMOTEDEV_OK;
   }
   // The attempt failed or its device is gone: the links are cleared, so the endpoint can make
   // another connect request.
   if (d != nullptr && d->rt != nullptr) {
      d->rt->remoteEndpoint = nullptr;
   }
   e->device = nullptr;
   // A declined attempt is reported to the caller without a message to the user.
   if (result == REMOTEDEV_DECLINED) {
      return REMOTEDEV_FAILED;
   }
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(remoteDev.connectFailed)The device \"%s\" could not be "
               "connected to the remote client.", d != nullptr ? d->name : "");
   return REMOTEDEV_FAILED;
}

int
RemoteDev_DisconnectNow(RemoteDevEndpoint *e)
{
   DeviceDesc *d = e->device;
   bool replaying = ReplayLog_IsReplaying();
   int result = REMOTEDEV_DONE;
   if (!replaying) {
      Log_Message("RemoteDev: disconnecting %s (connection error %d).\n",
                  d != nullptr ? d->name : "the endpoint without device",
                  e->conn != nullptr ? e->conn->lastError : 0);
      // With nothing to detach, the connection is closed and the endpoint freed, so the caller
      // must not use it after REMOTEDEV_DONE.
      if (d == nullptr) {
         if (e->conn != nullptr) {
            SockConn_Close(e->conn);
         }
         RemoteDevFree(e);
         return REMOTEDEV_DONE;
      }
      Device_Lock(d);
      result = d->connect(d, false);
      Device_Unlock(d);
   }
   RemoteDev_ReplayResult(&result, &d);
   if (result == REMOTEDEV_DONE) {
      if (d != nullptr) {
         Device_PublishConnected(d, false);
      }
      // A replayed disconnect detaches the device but keeps the endpoint and its connection.
      if (replaying) {
         if (d != nullptr) {
            result = d->connect(d, false);
            d->rt->remoteEndpoint = nullptr;
         }
         e->device = nullptr;
         return result;
      }
      /* The device's reference goes before the endpoint does. */
      if (d != nullptr && d->rt != nullptr) {
         d->rt->remoteEndpoint = nullptr;
      }
      e->device = nullptr;
      if (e->conn != nullptr) {
         SockConn_Close(e->conn);
      }
      RemoteDevFree(e);
      return REMOTEDEV_DONE;
   }
   // The device declined to let go: the endpoint stays attached and alive.
   if (result == REMOTEDEV_DECLINED) {
      return REMOTEDEV_DECLINED;
   }
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(remoteDev.disconnectFailed)The device \"%s\" could not be "
               "disconnected from the remote client.", d != nullptr ? d->name : "");
   return result;
}

/* The record/replay layer delivers a queued request: the oldest one runs now. */
static void
RemoteDevRunQueued(ReplayToken token, const ReplayEventRecord *record, void *)
{
   ReplayEvent_Log(token, record->argLow, record->argHigh, 1);
   if (requests.empty()) {
      return;
   }
   // The request is copied and taken off the queue first, and pending is cleared before the call,
   // because a disconnect can free the endpoint and erase its requests.
   Request r = requests.front();
   requests.pop_front();
   r.endpoint->pending = 0;
   if (r.connect) {
      (void)RemoteDev_ConnectNow(r.endpoint);
   } else {
      (void)RemoteDev_DisconnectNow(r.endpoint);
   }
}

static void
RemoteDevQueue(RemoteDevEndpoint *e, bool connect)
{
   if (requestEvent == nullptr) {
      requestEvent = ReplayEvent_Create("remoteDev.request");
      ReplayEvent_SetHandler(requestEvent, RemoteDevRunQueued, nullptr);
   }
   requests.push_back({e, connect});
   e->pending = 1;
   ReplayEvent_Post(requestEvent, connect ? 1 : 0, 0);
}

int
RemoteDev_Connect(RemoteDevEndpoint *e, char *name, size_t length)
{
   if (ReplayLog_IsReplaying()) {
      return REMOTEDEV_REFUSED;
   }
   if (e->device != nullptr) {
      return REMOTEDEV_NOT_ATTACHED;
   }
   if (length == 0) {
      /* No room even for the terminator: no name, and nothing is written. */
      Log_Message("RemoteDev: a connect request without a device name.\n");
      return REMOTEDEV_NO_DEVICE;
   }
   // The name comes in a counted buffer and is cut to fit: the 4 bytes "ABCD" become "ABC".
   name[length - 1] = '\0';
   DeviceDesc *d = Device_FindByName(name);
   Log_Message("RemoteDev: the remote client asks for %s.\n", name);
   if (d == nullptr || d->connect == nullptr) {
      Log_Message("RemoteDev: %s is no device that can be connected.\n", name);
      return REMOTEDEV_NO_DEVICE;
   }
   if (Device_IsConnected(d)) {
      Log_Message("RemoteDev: %s is connected already.\n", name);
      return REMOTEDEV_ALREADY_CONNECTED;
   }
   // The device is noted before the attempt, so a second connect request is turned away while the
   // first one waits in the queue.
   e->device = d;
   if (ReplayLog_IsRecording()) {
      RemoteDevQueue(e, true);
      return REMOTEDEV_OK;
   }
   return RemoteDev_ConnectNow(e);
}

int
RemoteDev_Disconnect(RemoteDevEndpoint *e)
{
   if (ReplayLog_IsReplaying()) {
      return REMOTEDEV_REFUSED;
   }
   if (ReplayLog_IsRecording() && e->device != nullptr) {
      RemoteDevQueue(e, false);
      return REMOTEDEV_OK;
   }
   return RemoteDev_DisconnectNow(e);
}

int
RemoteDev_DisconnectQuery(RemoteDevEndpoint *e)
{
   if (e->device == nullptr) {
      return REMOTEDEV_NOT_ATTACHED;
   }
   // While recording, the request is only queued and the answer is REMOTEDEV_OK. After
   // REMOTEDEV_DISCONNECTED_AT_ONCE the endpoint has been freed.
   return RemoteDev_Disconnect(e) == REMOTEDEV_DONE ? REMOTEDEV_DISCONNECTED_AT_ONCE
                                                    : REMOTEDEV_OK;
}

static void
RemoteDevSent(void *buffer, int, SockConn *, void *)
{
   free(buffer);
}

int
RemoteDev_SendMessage(RemoteDevEndpoint *e, uint32_t value, void *payload, uint32_t length)
{
   size_t size = REMOTEDEV_MSG_HEADER + (size_t)length;
   uint8_t *message = static_cast<uint8_t *>(malloc(size));
   if (message == nullptr) {
      free(payload);
      return SOCKCONN_ERROR;
   }
   const uint32_t words[5] = {REMOTEDEV_MAGIC, REMOTEDEV_VERSION, REMOTEDEV_MSG_TYPE, value,
                              length};
   // The words go out with the lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00 at
   // offset 16. The loop leaves out the version, which follows as a single byte with three zeros.
   for (int i = 0; i < 4; i++) {
      message[i] = (uint8_t)(words[0] >> (8 * i));
      message[8 + i] = (uint8_t)(words[2] >> (8 * i));
      message[12 + i] = (uint8_t)(words[3] >> (8 * i));
      message[16 + i] = (uint8_t)(words[4] >> (8 * i));
   }
   message[4] = (uint8_t)REMOTEDEV_VERSION;
   message[5] = 0;
   message[6] = message[7] = 0;
   if (length > 0) {
      memcpy(message + REMOTEDEV_MSG_HEADER, payload, length);
   }
   free(payload);
   int rc = SockConn_Send(e->conn, message, (int)size, RemoteDevSent, nullptr);
   // A send that fails leaves the buffer to this function; otherwise it is left to RemoteDevSent,
   // so that it is freed once.
   if (rc != SOCKCONN_OK) {
      free(message);
   }
   return rc;
}

bool
RemoteDev_Flush(DeviceDesc *device, int timeoutMs)
{
   RemoteDevEndpoint *e =
      device != nullptr && device->rt != nullptr
         ? static_cast<RemoteDevEndpoint *>(device->rt->remoteEndpoint)
         : nullptr;
   if (e == nullptr) {
      return false;
   }
   // Both steps get the full timeoutMs, not what the first one left of it.
   if (SockConn_Flush(e->conn, timeoutMs) != 0) {
      return false;
   }
   return SockConn_ProcessPending(e->conn, true, timeoutMs) == 0;
}

int
RemoteDev_SocketOp(RemoteDevEndpoint *e, uintptr_t a, uintptr_t b)
{
   // A missing table and an empty entry give the same answer.
   auto op = remoteOps == nullptr ? nullptr
             : e->kind == 4       ? remoteOps->socketOp4
                                  : remoteOps->socketOp;
   return op != nullptr ? op(e->conn, e->identifier, a, b) : REMOTEDEV_NOT_ATTACHED;
}

int
RemoteDev_DeviceRequest(RemoteDevEndpoint *e, uintptr_t a, uintptr_t b)
{
   if (e->device == nullptr) {
      return REMOTEDEV_NOT_ATTACHED;
   }
   if (remoteOps == nullptr || remoteOps->deviceRequest == nullptr) {
      return REMOTEDEV_NOT_ATTACHED;
   }
   return remoteOps->deviceRequest(e->device, e->identifier, a, b);
}

int
RemoteDev_Unsupported(void)
{
   return REMOTEDEV_NOT_ATTACHED;
}

void
RemoteDev_Reset(void)
{
   // The event and the stream go back to their unset values so that the next request or result
   // makes new ones. Endpoints are not freed here.
   if (requestEvent != nullptr) {
      ReplayEvent_Destroy(requestEvent);
      requestEvent = nullptr;
   }
   if (resultStream != REPLAYLOG_NO_STREAM) {
      ReplayLog_CloseStream(resultStream);
      resultStream = REPLAYLOG_NO_STREAM;
   }
   requests.clear();
}
