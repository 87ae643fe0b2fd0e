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
 *    Both pipes are the VM process's pipe endpoints (qor/endpoint), with
 *    the current user's security. Each pipe's connect event is a device
 *    of the main class: a client is taken when one connects, and nothing
 *    runs or blocks while none does. A pipe whose wait for a client fails
 *    (anything but "nobody") keeps its event signalled: its watch ends,
 *    with one warning, instead of running on every pass.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <unistd.h>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "qor/endpoint/endpoint.h"
#include "qor/vmVmdb.h"
#include "ssl/brokerProtocol.h"
#include "ssl/sslSock.h"

namespace {

struct VmVmdbBroker {
   Endpoint namePipe;   /* the process-id pipe */
   Endpoint peerPipe;   /* the hand-off pipe */
   bool offered;
};

VmVmdbBroker vmVmdbBroker;

std::string
NamePipeName(void)
{
   return std::string(VMVMDB_BROKER_SERVICE) + "-" + std::to_string((unsigned)getpid());
}

/* One handed-over client: its socket, TLS when asked, then the VMDB connection. */
void
ServeHandOff(Endpoint *accepted)
{
   PlatSocket socket = accepted->acceptedSocket;
   accepted->acceptedSocket = PLAT_INVALID_SOCKET;
   bool tls = accepted->flagA;
   Log_Message("VMDB: broker client for \"%s\" from \"%s\"%s.\n",
               accepted->firstText != nullptr ? accepted->firstText : "",
               accepted->secondText != nullptr ? accepted->secondText : "",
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

bool WatchPipe(const Endpoint *endpoint, PollerFunction accept, bool add);

/* After an accept: a pipe whose wait failed is watched no more (logged once). */
void
DropFailedPipe(Endpoint *endpoint, PollerFunction accept, const char *which)
{
   if (endpoint->pipeError == 0 || endpoint->connectEvent == 0) {
      return;
   }
   Log_Warning("VMDB: the %s pipe of the \"%s\" service failed (error %u); it takes no more "
               "clients.\n",
               which, VMVMDB_BROKER_SERVICE, (unsigned)endpoint->pipeError);
   (void)WatchPipe(endpoint, accept, false);
   endpoint->connectEvent = 0;   /* the pipe still owns it; nobody waits on it now */
}

/* A client on the name pipe: it learns the process id. */
void
AcceptNameClient(void *clientData)
{
   (void)clientData;
   PidPipe_Accept(&vmVmdbBroker.namePipe, nullptr);
   DropFailedPipe(&vmVmdbBroker.namePipe, AcceptNameClient, "name");
}

/* A client on the per-process pipe: the broker handing a socket over. */
void
AcceptPeerClient(void *clientData)
{
   (void)clientData;
   Endpoint accepted;
   Endpoint_Init(&accepted);
   if (HandoffPipe_Accept(&vmVmdbBroker.peerPipe, &accepted)) {
      ServeHandOff(&accepted);
   }
   Endpoint_Clear(&accepted);
   DropFailedPipe(&vmVmdbBroker.peerPipe, AcceptPeerClient, "hand-off");
}

const int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

/* Registers (add) or removes the accept callback of a pipe on its connect event. */
bool
WatchPipe(const Endpoint *endpoint, PollerFunction accept, bool add)
{
   PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
   if (!add) {
      return Poll_RemoveCallback(main, kAcceptFlags, accept, nullptr, POLL_DEVICE);
   }
   return endpoint->connectEvent != 0 &&
          Poll_AddCallback(main, kAcceptFlags, accept, nullptr, POLL_DEVICE,
                           (intptr_t)endpoint->connectEvent, nullptr) == POLL_STATUS_OK;
}

}  // namespace

bool
VmVmdb_OfferBrokerService(void)
{
   Endpoint_Init(&vmVmdbBroker.namePipe);
   Endpoint_Init(&vmVmdbBroker.peerPipe);
   std::string name = NamePipeName();
   bool nameOpen = PidPipe_Set(name.c_str(), true, &vmVmdbBroker.namePipe);
   bool peerOpen = nameOpen && HandoffPipe_Open(VMVMDB_BROKER_SERVICE, 0,
                                                ENDPOINT_ACCESS_GROUPS_USER,
                                                &vmVmdbBroker.peerPipe);
   bool nameWatched = peerOpen && WatchPipe(&vmVmdbBroker.namePipe, AcceptNameClient, true);
   if (!nameWatched || !WatchPipe(&vmVmdbBroker.peerPipe, AcceptPeerClient, true)) {
      Log_Warning("VMDB: the \"%s\" service cannot be offered (error %u).\n",
                  VMVMDB_BROKER_SERVICE, (unsigned)PlatError_GetLast());
      if (nameWatched) {
         (void)WatchPipe(&vmVmdbBroker.namePipe, AcceptNameClient, false);
      }
      if (nameOpen) {
         PidPipe_Set(name.c_str(), false, &vmVmdbBroker.namePipe);
      }
      HandoffPipe_Close(&vmVmdbBroker.peerPipe);
      return false;
   }
   vmVmdbBroker.offered = true;
   Log_Message("VMDB: the \"%s\" service is offered at \"\\\\.\\pipe\\%s\".\n",
               VMVMDB_BROKER_SERVICE, name.c_str());
   return true;
}

void
VmVmdb_WithdrawBrokerService(void)
{
   if (!vmVmdbBroker.offered) {
      return;
   }
   const std::pair<Endpoint *, PollerFunction> watched[] = {
      {&vmVmdbBroker.namePipe, AcceptNameClient}, {&vmVmdbBroker.peerPipe, AcceptPeerClient}};
   for (auto [endpoint, accept] : watched) {
      if (endpoint->connectEvent != 0) {
         (void)WatchPipe(endpoint, accept, false);
      }
   }
   PidPipe_Set(NamePipeName().c_str(), false, &vmVmdbBroker.namePipe);
   HandoffPipe_Close(&vmVmdbBroker.peerPipe);
   vmVmdbBroker.offered = false;
}
