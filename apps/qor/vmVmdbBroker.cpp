/*
 * vmVmdbBroker.cpp --
 *
 *    The VM process's "qor-vmdb" service for clients that the local
 *    service broker hands over. The broker finds the process by its name
 *    pipe ("\\.\pipe\qor-vmdb-<pid>", which tells the process id), opens
 *    the per-process pipe ("\\.\pipe\pqpeer-qor-vmdb-<pid>"), reads the id
 *    again and writes an accepted client socket with its description; a
 *    description whose flag word asks for SSL gets the server side of TLS
 *    with the process certificate. Each socket then becomes a VMDB
 *    connection that the client mounts.
 *
 *    Both pipes carry the current user's security. Each pipe's connect
 *    event is a device of the main class: a client is taken when one
 *    connects, and nothing runs or blocks while none does.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "qor/vmVmdb.h"
#include "ssl/brokerProtocol.h"
#include "ssl/sslSock.h"

namespace {

const uint32_t kReadTimeoutMs = 5000;
/* The description: protocol information, two words, then five strings. */
const size_t kDescriptionStrings = 5;
const size_t kDescriptionMax = 2200;

struct VmVmdbBroker {
   PlatPipe *namePipe;
   PlatPipe *peerPipe;
};

VmVmdbBroker vmVmdbBroker;

void
WritePid(PlatPipe *pipe)
{
   uint32_t pid = (uint32_t)getpid();
   uint8_t bytes[4] = {(uint8_t)pid, (uint8_t)(pid >> 8), (uint8_t)(pid >> 16),
                       (uint8_t)(pid >> 24)};
   (void)PlatPipe_Write(pipe, bytes, 4, nullptr, kReadTimeoutMs);
}

/* Whether the description read so far is whole. */
bool
DescriptionComplete(const std::string &message)
{
   size_t offset = PLAT_SOCKET_PROTOCOL_INFO_SIZE + 8;
   size_t nuls = 0;
   for (size_t i = offset; i < message.size(); i++) {
      nuls += message[i] == '\0';
   }
   return message.size() > offset && nuls >= kDescriptionStrings;
}

/* One handed-over client: its socket, TLS when asked, then the VMDB connection. */
void
ServeHandOff(PlatPipe *pipe)
{
   WritePid(pipe);
   std::string message;
   char buffer[kDescriptionMax];
   uint32_t got = 0;
   while (!DescriptionComplete(message) && message.size() < kDescriptionMax &&
          PlatPipe_Read(pipe, buffer, sizeof buffer, &got, kReadTimeoutMs)) {
      message.append(buffer, got);
   }
   if (!DescriptionComplete(message)) {
      Log_Warning("VMDB: a broker hand-off ended before its description (error %u).\n",
                  (unsigned)PlatError_GetLast());
      return;
   }
   PlatSocket socket = PlatSocket_FromProtocolInfo((const uint8_t *)message.data());
   if (socket == PLAT_INVALID_SOCKET) {
      Log_Warning("VMDB: the broker's socket cannot be taken (error %u).\n",
                  (unsigned)PlatError_GetLast());
      return;
   }
   const char *strings[kDescriptionStrings];
   size_t p = PLAT_SOCKET_PROTOCOL_INFO_SIZE + 8;
   for (size_t i = 0; i < kDescriptionStrings; i++) {
      strings[i] = message.c_str() + p;
      p += strlen(strings[i]) + 1;
   }
   bool tls = strcmp(strings[2], BROKER_GREETING_SSL) == 0;
   Log_Message("VMDB: broker client for \"%s\" from \"%s\"%s.\n", strings[0], strings[1],
               tls ? " over SSL" : "");
   (void)PlatSocket_SetNonBlocking(socket, false);
   SSLSock *sock = SSLSock_Alloc(socket, true);
   if (tls && !SSLSock_Accept(sock)) {
      Log_Warning("VMDB: the SSL handshake with a broker client failed.\n");
      SSLSock_Free(sock);
      return;
   }
   if (!VmVmdb_AttachConnection(reinterpret_cast<uintptr_t>(sock), true, true, nullptr,
                                VMVMDB_CNX_KIND, false)) {
      Log_Warning("VMDB: a broker client cannot be attached.\n");
   }
}

/* A client on the name pipe: it learns the process id. */
void
AcceptNameClient(void *clientData)
{
   (void)clientData;
   if (PlatPipe_WaitForClient(vmVmdbBroker.namePipe, 0)) {
      WritePid(vmVmdbBroker.namePipe);
      uint8_t c;
      uint32_t got = 0;
      (void)PlatPipe_Read(vmVmdbBroker.namePipe, &c, 1, &got, kReadTimeoutMs);
      PlatPipe_Disconnect(vmVmdbBroker.namePipe);
   }
}

/* A client on the per-process pipe: the broker handing a socket over. */
void
AcceptPeerClient(void *clientData)
{
   (void)clientData;
   if (PlatPipe_WaitForClient(vmVmdbBroker.peerPipe, 0)) {
      ServeHandOff(vmVmdbBroker.peerPipe);
      PlatPipe_Disconnect(vmVmdbBroker.peerPipe);
   }
}

const int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

/* Registers (add) or removes the accept callback of a pipe on its connect event. */
bool
WatchPipe(PlatPipe *pipe, PollerFunction accept, bool add)
{
   PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
   if (!add) {
      return Poll_RemoveCallback(main, kAcceptFlags, accept, nullptr, POLL_DEVICE);
   }
   PlatHandle event = PlatPipe_GetConnectEvent(pipe);
   return event != 0 && Poll_AddCallback(main, kAcceptFlags, accept, nullptr, POLL_DEVICE,
                                          (intptr_t)event, nullptr) == POLL_STATUS_OK;
}

}  // namespace

bool
VmVmdb_OfferBrokerService(void)
{
   unsigned pid = (unsigned)getpid();
   char name[128];
   snprintf(name, sizeof name, "\\\\.\\pipe\\%s-%u", VMVMDB_BROKER_SERVICE, pid);
   char prefix[64];
   snprintf(prefix, sizeof prefix, "%s", VMVMDB_BROKER_SERVICE);
   char peer[128];
   snprintf(peer, sizeof peer, BROKER_PEER_PIPE_FORMAT, prefix, pid);
   vmVmdbBroker.namePipe = PlatPipe_CreateEx(name, 1, PLATPIPE_SD_CURRENT_USER);
   vmVmdbBroker.peerPipe = PlatPipe_CreateEx(peer, 1, PLATPIPE_SD_CURRENT_USER);
   bool nameWatched = vmVmdbBroker.namePipe != nullptr && vmVmdbBroker.peerPipe != nullptr &&
                      WatchPipe(vmVmdbBroker.namePipe, AcceptNameClient, true);
   if (!nameWatched || !WatchPipe(vmVmdbBroker.peerPipe, AcceptPeerClient, true)) {
      Log_Warning("VMDB: the \"%s\" service cannot be offered (error %u).\n",
                  VMVMDB_BROKER_SERVICE, (unsigned)PlatError_GetLast());
      if (nameWatched) {
         (void)WatchPipe(vmVmdbBroker.namePipe, AcceptNameClient, false);
      }
      PlatPipe_Close(vmVmdbBroker.namePipe);
      PlatPipe_Close(vmVmdbBroker.peerPipe);
      vmVmdbBroker = {};
      return false;
   }
   Log_Message("VMDB: the \"%s\" service is offered at \"%s\".\n", VMVMDB_BROKER_SERVICE, name);
   return true;
}

void
VmVmdb_WithdrawBrokerService(void)
{
   if (vmVmdbBroker.namePipe == nullptr) {
      return;
   }
   (void)WatchPipe(vmVmdbBroker.namePipe, AcceptNameClient, false);
   (void)WatchPipe(vmVmdbBroker.peerPipe, AcceptPeerClient, false);
   PlatPipe_Close(vmVmdbBroker.namePipe);
   PlatPipe_Close(vmVmdbBroker.peerPipe);
   vmVmdbBroker = {};
}
