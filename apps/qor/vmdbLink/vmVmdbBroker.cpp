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
 *
 *    A hand-off is taken on the main loop and received on a thread of its
 *    own: the exchange on the pipe (5 s per read at most) and the TLS
 *    handshake never hold the main loop. The receiver frees the pipe for
 *    the next client, then hands the result back through an event of the
 *    main class, whose callback attaches the connection (VMDB belongs to
 *    the main thread). Threads: the receivers' count and the list of
 *    received hand-offs are under the broker's lock; the withdrawal waits
 *    for the receivers before it closes the pipe.
 */
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "qor/endpoint/endpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "ssl/brokerProtocol.h"
#include "ssl/sslSock.h"

namespace {

/* One handed-over client, received off the main thread. */
struct HandOff {
   Endpoint accepted;
   SSLSock *sock;   /* NULL: the exchange or the TLS handshake failed */
};

struct VmVmdbBroker {
   Endpoint namePipe;   /* the process-id pipe */
   Endpoint peerPipe;   /* the hand-off pipe */
   bool offered;
   std::mutex lock;
   std::condition_variable idle;
   int receivers;                 /* receiver threads running (under lock) */
   std::vector<HandOff *> ready;  /* received, for the main loop (under lock) */
   PlatHandle readyEvent;         /* set when ready gains a hand-off */
};

VmVmdbBroker vmVmdbBroker;

std::string
NamePipeName(void)
{
   return std::string(VMVMDB_BROKER_SERVICE) + "-" + std::to_string((unsigned)getpid());
}

/*
 * A receiver thread: the exchange on the connected hand-off pipe, the
 * pipe free again for the next client, then the TLS handshake when the
 * description asks for it; the result goes to the main loop.
 */
void
ReceiveHandOff(PlatPipe *pipe)
{
   auto *h = new HandOff{};
   Endpoint_Init(&h->accepted);
   bool received = HandoffPipe_Receive(pipe, &h->accepted);
   PlatPipe_Disconnect(pipe);
   if (received) {
      PlatSocket socket = h->accepted.acceptedSocket;
      h->accepted.acceptedSocket = PLAT_INVALID_SOCKET;
      bool tls = h->accepted.flagA;
      Log_Message("VMDB: broker client for \"%s\" from \"%s\"%s.\n",
                  h->accepted.firstText != nullptr ? h->accepted.firstText : "",
                  h->accepted.secondText != nullptr ? h->accepted.secondText : "",
                  tls ? " over SSL" : "");
      (void)PlatSocket_SetNonBlocking(socket, false);
      h->sock = SSLSock_Alloc(socket, true);
      if (tls && !SSLSock_Accept(h->sock)) {
         Log_Warning("VMDB: the SSL handshake with a broker client failed.\n");
         SSLSock_Free(h->sock);
         h->sock = nullptr;
      }
   }
   std::lock_guard<std::mutex> guard(vmVmdbBroker.lock);
   vmVmdbBroker.ready.push_back(h);
   PlatEvent_Set(vmVmdbBroker.readyEvent);
   vmVmdbBroker.receivers--;
   vmVmdbBroker.idle.notify_all();
}

void
FreeHandOff(HandOff *h)
{
   if (h->sock != nullptr) {
      SSLSock_Free(h->sock);
   }
   Endpoint_Clear(&h->accepted);
   delete h;
}

/* The received hand-offs, taken off the list. */
std::vector<HandOff *>
TakeReady(void)
{
   std::lock_guard<std::mutex> guard(vmVmdbBroker.lock);
   std::vector<HandOff *> taken;
   taken.swap(vmVmdbBroker.ready);
   return taken;
}

/* The main loop: each received client becomes a VMDB connection. */
void
AttachReady(void *clientData)
{
   (void)clientData;
   for (HandOff *h : TakeReady()) {
      SSLSock *sock = h->sock;
      h->sock = nullptr;
      if (sock != nullptr && !VmVmdb_AttachConnection(reinterpret_cast<uintptr_t>(sock), true,
                                                      true, nullptr, VMVMDB_CNX_KIND, false)) {
         Log_Warning("VMDB: a broker client cannot be attached.\n");
      }
      FreeHandOff(h);
   }
}

const int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

/* A client on the name pipe: it learns the process id. */
void
AcceptNameClient(void *clientData)
{
   (void)clientData;
   PidPipe_Accept(&vmVmdbBroker.namePipe, nullptr);
   (void)Endpoint_UnwatchFailedPipe(&vmVmdbBroker.namePipe, AcceptNameClient, kAcceptFlags,
                                    "VMDB broker service, name pipe");
}

/* A client on the per-process pipe, the broker handing a socket over: received on a thread. */
void
AcceptPeerClient(void *clientData)
{
   (void)clientData;
   if (HandoffPipe_TakeClient(&vmVmdbBroker.peerPipe)) {
      {
         std::lock_guard<std::mutex> guard(vmVmdbBroker.lock);
         vmVmdbBroker.receivers++;
      }
      std::thread(ReceiveHandOff, vmVmdbBroker.peerPipe.pipe).detach();
   }
   (void)Endpoint_UnwatchFailedPipe(&vmVmdbBroker.peerPipe, AcceptPeerClient, kAcceptFlags,
                                    "VMDB broker service, hand-off pipe");
}

/* Registers (add) or removes a callback on an event of the main class. */
bool
WatchEvent(PlatHandle event, PollerFunction fn, bool add)
{
   PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
   if (!add) {
      return Poll_RemoveCallback(main, kAcceptFlags, fn, nullptr, POLL_DEVICE);
   }
   return event != 0 && Poll_AddCallback(main, kAcceptFlags, fn, nullptr, POLL_DEVICE,
                                         (intptr_t)event, nullptr) == POLL_STATUS_OK;
}

/* Registers (add) or removes the accept callback of a pipe on its connect event. */
bool
WatchPipe(const Endpoint *endpoint, PollerFunction accept, bool add)
{
   return WatchEvent(endpoint->connectEvent, accept, add);
}

/* The received hand-offs' event and its callback (add), or their end. */
bool
WatchReady(bool add)
{
   if (!add) {
      (void)WatchEvent(vmVmdbBroker.readyEvent, AttachReady, false);
      PlatHandle_Close(vmVmdbBroker.readyEvent);
      vmVmdbBroker.readyEvent = 0;
      return true;
   }
   vmVmdbBroker.readyEvent = PlatEvent_Create(false, false, nullptr);
   if (!WatchEvent(vmVmdbBroker.readyEvent, AttachReady, true)) {
      if (vmVmdbBroker.readyEvent != 0) {
         PlatHandle_Close(vmVmdbBroker.readyEvent);
      }
      vmVmdbBroker.readyEvent = 0;
      return false;
   }
   return true;
}

}  // namespace

bool
VmVmdb_OpenBrokerListener(void)
{
   Endpoint_Init(&vmVmdbBroker.namePipe);
   Endpoint_Init(&vmVmdbBroker.peerPipe);
   std::string name = NamePipeName();
   bool nameOpen = PidPipe_Set(name.c_str(), true, &vmVmdbBroker.namePipe);
   bool peerOpen = nameOpen && HandoffPipe_Open(VMVMDB_BROKER_SERVICE, 0,
                                                ENDPOINT_ACCESS_GROUPS_USER,
                                                &vmVmdbBroker.peerPipe);
   bool readyWatched = peerOpen && WatchReady(true);
   bool nameWatched = readyWatched && WatchPipe(&vmVmdbBroker.namePipe, AcceptNameClient, true);
   if (!nameWatched || !WatchPipe(&vmVmdbBroker.peerPipe, AcceptPeerClient, true)) {
      Log_Warning("VMDB: the \"%s\" service cannot be offered (error %u).\n",
                  VMVMDB_BROKER_SERVICE, (unsigned)PlatError_GetLast());
      if (nameWatched) {
         (void)WatchPipe(&vmVmdbBroker.namePipe, AcceptNameClient, false);
      }
      if (readyWatched) {
         (void)WatchReady(false);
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
   {
      /* A receiver still uses the pipe; its reads end within their bound. */
      std::unique_lock<std::mutex> guard(vmVmdbBroker.lock);
      vmVmdbBroker.idle.wait(guard, [] { return vmVmdbBroker.receivers == 0; });
   }
   for (HandOff *h : TakeReady()) {
      FreeHandOff(h);   /* received after the service went: dropped */
   }
   (void)WatchReady(false);
   PidPipe_Set(NamePipeName().c_str(), false, &vmVmdbBroker.namePipe);
   HandoffPipe_Close(&vmVmdbBroker.peerPipe);
   vmVmdbBroker.offered = false;
}
