/*
 * remoteDisplayConsole.cpp --
 *
 *    The remote display's console endpoint: a hand-off pipe and its
 *    process-id pipe, opened the way the automation server opens its
 *    listener (qor/rux/ruxListener.h). The local service broker finds the
 *    process by the process-id pipe and hands an accepted viewer's socket
 *    over the hand-off pipe with the viewer's user and peer texts and a
 *    flag word that asks for SSL (qor/endpoint/endpoint.h). The viewer
 *    authenticated with the broker, so its session starts at once, in
 *    mode 2, after the server side of TLS when the flag asks for it (the
 *    process certificate, ssl/sslSock.h).
 *
 *    States: closed --RemoteDisplay_OpenEndpoint--> open
 *    --RemoteDisplay_WatchEndpoint (true)--> watched: each connect event
 *    runs RemoteDisplay_EndpointAccept --RemoteDisplay_WatchEndpoint
 *    (false)--> open --RemoteDisplay_CloseEndpoint--> closed. A pipe whose
 *    wait for a client fails stops being watched, with one warning.
 *
 *    Everything runs on the VM's main thread, from its poll loop; the
 *    exchange on the pipe waits at most 5 s a step, as the automation
 *    server's does.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "qor/endpoint/endpoint.h"
#include "qor/remoteDisplay/remoteDisplay.h"
#include "qor/remoteDisplayBase/remoteDisplayConsts.h"
#include "qor/rux/ruxHandOver.h"
#include "qor/rux/ruxListener.h"
#include "ssl/sockConn.h"
#include "ssl/sslSock.h"

namespace {

struct ConsoleEndpoint {
   Endpoint handoff;   /* the hand-off pipe */
   Endpoint pidPipe;   /* the process-id pipe the broker finds the process by */
   bool open = false;
   bool watched = false;
};

ConsoleEndpoint console;

const int kAcceptFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

void AcceptPid(void *);

bool
Watch(Endpoint *endpoint, PollerFunction fn, bool add)
{
   PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
   if (!add) {
      return endpoint->connectEvent == 0 ||
             Poll_RemoveCallback(main, kAcceptFlags, fn, nullptr, POLL_DEVICE);
   }
   return endpoint->connectEvent != 0 &&
          Poll_AddCallback(main, kAcceptFlags, fn, nullptr, POLL_DEVICE,
                           (intptr_t)endpoint->connectEvent, nullptr) == POLL_STATUS_OK;
}

void
AcceptPid(void *)
{
   (void)PidPipe_Accept(&console.pidPipe, nullptr);
   (void)Endpoint_UnwatchFailedPipe(&console.pidPipe, AcceptPid, kAcceptFlags,
                                    "RemoteDisplay: the console's process-id pipe");
}

/* The handed-over socket as a connection, TLS first when asked: NULL (logged) on failure. */
SockConn *
Attach(PlatSocket socket, bool ssl, const char *peer)
{
   (void)PlatSocket_SetNonBlocking(socket, true);
   SSLSock *sock = SSLSock_Alloc(socket, true);
   if (ssl && !SSLSock_Accept(sock)) {
      Log_Warning("RemoteDisplay: the SSL session of console viewer %s cannot start.\n", peer);
      SSLSock_Free(sock);
      return nullptr;
   }
   int error = 0;
   SockConn *conn = SockConn_AttachToSSLSock(sock, nullptr, &error);
   if (conn == nullptr) {
      Log_Warning("RemoteDisplay: the connection of console viewer %s cannot be set up (%d).\n",
                  peer, error);
      SSLSock_Free(sock);
   }
   return conn;
}

}  // namespace

bool
RemoteDisplay_OpenEndpoint(void)
{
   if (console.open) {
      return true;
   }
   Endpoint_Init(&console.handoff);
   Endpoint_Init(&console.pidPipe);
   char baseName[] = REMOTEDISPLAY_CONSOLE_ENDPOINT;
   RuxEndpoint endpoint = {};
   endpoint.kind = RUX_ENDPOINT_PIPE;
   endpoint.pipeBaseName = baseName;
   endpoint.accessFlags = ENDPOINT_ACCESS_GROUPS_USER;
   char pidName[RUX_PIPE_WORD_SIZE + 32];
   RuxHandOver_PidPipeName(baseName, (uint32_t)getpid(), pidName, sizeof pidName);
   if (!RuxListener_Describe(&endpoint) || !RuxListener_Open(&endpoint, &console.handoff)) {
      Log_Warning("RemoteDisplay: the console endpoint \"%s\" cannot be opened (%u).\n", baseName,
                  PlatError_GetLast());
      return false;
   }
   if (!PidPipe_Set(pidName, true, &console.pidPipe)) {
      Log_Warning("RemoteDisplay: the console's process-id pipe \"%s\" cannot be opened (%u).\n",
                  pidName, PlatError_GetLast());
      RuxListener_Close(&console.handoff);
      return false;
   }
   console.open = true;
   Log_Message("RemoteDisplay: the console endpoint \"%s\" is open.\n", baseName);
   return true;
}

bool
RemoteDisplay_WatchEndpoint(bool add)
{
   if (!console.open || add == console.watched) {
      return console.open || !add;
   }
   if (!add) {
      (void)Watch(&console.handoff, RemoteDisplay_EndpointAccept, false);
      (void)Watch(&console.pidPipe, AcceptPid, false);
      console.watched = false;
      return true;
   }
   if (!Watch(&console.handoff, RemoteDisplay_EndpointAccept, true)) {
      return false;
   }
   if (!Watch(&console.pidPipe, AcceptPid, true)) {
      (void)Watch(&console.handoff, RemoteDisplay_EndpointAccept, false);
      return false;
   }
   console.watched = true;
   return true;
}

void
RemoteDisplay_CloseEndpoint(void)
{
   if (!console.open) {
      return;
   }
   (void)RemoteDisplay_WatchEndpoint(false);
   char pidName[RUX_PIPE_WORD_SIZE + 32];
   RuxHandOver_PidPipeName(REMOTEDISPLAY_CONSOLE_ENDPOINT, (uint32_t)getpid(), pidName,
                           sizeof pidName);
   (void)PidPipe_Set(pidName, false, &console.pidPipe);
   RuxListener_Close(&console.handoff);
   console.open = false;
}

void
RemoteDisplay_EndpointAccept(void *)
{
   Endpoint accepted;
   Endpoint_Init(&accepted);
   bool received = console.handoff.acceptFn != nullptr &&
                   console.handoff.acceptFn(&console.handoff, &accepted);
   (void)Endpoint_UnwatchFailedPipe(&console.handoff, RemoteDisplay_EndpointAccept, kAcceptFlags,
                                    "RemoteDisplay: the console endpoint");
   if (!received) {
      Endpoint_Clear(&accepted);
      return;
   }
   RemoteDisplay_AcceptHandedOver(&accepted);
   Endpoint_Clear(&accepted);
}

void
RemoteDisplay_AcceptHandedOver(Endpoint *accepted)
{
   const char *user = accepted->firstText != nullptr ? accepted->firstText : "";
   const char *peer = accepted->secondText != nullptr && accepted->secondText[0] != '\0'
                         ? accepted->secondText
                         : REMOTEDISPLAY_UNKNOWN_PEER;
   if (RemoteDisplay_ClientCount() >= RemoteDisplay_MaxClients()) {
      Log_Warning("RemoteDisplay: console viewer %s is refused: %d clients are attached "
                  "already.\n", peer, RemoteDisplay_MaxClients());
      return;   /* the caller's clear closes the socket */
   }
   PlatSocket socket = accepted->acceptedSocket;
   accepted->acceptedSocket = PLAT_INVALID_SOCKET;
   bool ssl = accepted->flagA != 0;
   Log_Message("RemoteDisplay: console viewer %s (user \"%s\")%s.\n", peer, user,
               ssl ? " over SSL" : "");
   SockConn *conn = Attach(socket, ssl, peer);
   if (conn != nullptr) {
      RemoteDisplay_StartSessionOf(conn, user, peer, REMOTEDISPLAY_MODE_CONSOLE);
   }
}
