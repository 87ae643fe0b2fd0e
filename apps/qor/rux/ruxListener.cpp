/*
 * ruxListener.cpp --
 *
 *    Listener endpoints of the automation server (TCP and hand-off pipe)
 *    and the running-VM registry value; see qor/rux/ruxListener.h.
 */
#include "qor/rux/ruxListener.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/win32uRegistry.h"
#include "string/str.h"
#include "platform/platError.h"
#include "platform/platSocketEvent.h"

namespace {

const int RUX_LISTEN_BACKLOG = 5;

/* Records a listener failure: kind 2 and the message with the system error. */
void
ListenerFail(Endpoint *listener, const char *message, uint32_t err)
{
   free(listener->errorText);
   listener->errorText = Str_FormatAllocOrDie(nullptr, "%s: %s (%u)", message,
                                              Err_CodeToText((Err_Number)err), err);
   listener->errorCode = RUX_LISTENER_ERROR;
   Log_Warning("RuxListener: %s\n", listener->errorText);
}

}  // namespace

bool
RuxListener_Describe(const RuxEndpoint *endpoint)
{
   if (endpoint->kind != RUX_ENDPOINT_TCP && endpoint->kind != RUX_ENDPOINT_PIPE) {
      NOT_IMPLEMENTED();
   }
   return true;
}

bool
RuxListener_Open(const RuxEndpoint *endpoint, Endpoint *listener)
{
   switch (endpoint->kind) {
   case RUX_ENDPOINT_TCP:
      return RuxListener_OpenTcp(endpoint->port, listener);
   case RUX_ENDPOINT_PIPE: {
      char name[RUX_PIPE_WORD_SIZE];
      snprintf(name, sizeof name, RUX_LISTENER_PIPE_FORMAT,
               endpoint->pipeBaseName != nullptr ? endpoint->pipeBaseName : "");
      return HandoffPipe_Open(name, endpoint->flags, endpoint->accessFlags, listener);
   }
   default:
      NOT_IMPLEMENTED();
   }
}

bool
RuxListener_OpenTcp(uint16_t port, Endpoint *listener)
{
   char message[128];
   struct protoent *tcp = getprotobyname("tcp");
   int protocol = tcp != nullptr ? tcp->p_proto : 0;
   if (tcp == nullptr) {
      ListenerFail(listener, "no protocol \"tcp\"", WSANO_DATA);
      return false;
   }
   PlatSocket s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, protocol);
   if (s == PLAT_INVALID_SOCKET) {
      ListenerFail(listener, "no socket for the listener", PlatError_GetLast());
      return false;
   }
   if (PlatSocket_BindIPv4(s, 0 /* INADDR_ANY */, port) != 0) {
      snprintf(message, sizeof message, "cannot bind port %u", port);
      ListenerFail(listener, message, PlatError_GetLast());
      PlatSocket_Close(s);
      return false;
   }
   if (PlatSocket_Listen(s, RUX_LISTEN_BACKLOG) != 0) {
      snprintf(message, sizeof message, "cannot listen on port %u", port);
      ListenerFail(listener, message, PlatError_GetLast());
      PlatSocket_Close(s);
      return false;
   }
   PlatHandle event = PlatSocketEvent_CreateEvent();
   if (event == 0) {
      ListenerFail(listener, "no accept event", PlatError_GetLast());
      PlatSocket_Close(s);
      return false;
   }
   if (!PlatSocketEvent_Select(s, event, FD_ACCEPT)) {
      ListenerFail(listener, "cannot select accepts", PlatError_GetLast());
      PlatSocketEvent_CloseEvent(event);
      PlatSocket_Close(s);
      return false;
   }
   listener->listeningSocket = s;
   listener->connectEvent = event;
   listener->acceptFn = RuxListener_Accept;
   return true;
}

bool
RuxListener_Accept(Endpoint *listener, Endpoint *accepted)
{
   PlatSocket s = PlatSocket_Accept(listener->listeningSocket);
   if (s == PLAT_INVALID_SOCKET) {
      ListenerFail(listener, "accept failed", PlatError_GetLast());
      return false;
   }
   if (accepted == nullptr) {
      PlatSocket_Close(s);
      return false;
   }
   bool loopback = false;
   char *peer = PlatSocket_GetPeerAddressText(s, &loopback);
   accepted->acceptedSocket = s;
   accepted->pipe = nullptr;
   accepted->listeningSocket = PLAT_INVALID_SOCKET;
   free(accepted->peerAddress);
   accepted->peerAddress = MEM_STRDUP_OR_DIE(peer != nullptr ? peer : "");
   free(peer);
   return true;
}

void
RuxListener_Close(Endpoint *listener)
{
   if (listener->listeningSocket != PLAT_INVALID_SOCKET) {
      PlatSocketEvent_Select(listener->listeningSocket, 0, 0);
      PlatSocketEvent_CloseEvent(listener->connectEvent);
      PlatSocket_Close(listener->listeningSocket);
      listener->listeningSocket = PLAT_INVALID_SOCKET;
      listener->connectEvent = 0;
   }
   HandoffPipe_Close(listener);
}

bool
HostReg_AddRunningVm(const char *valueName)
{
   char *displayName = Config_GetString(nullptr, "displayName");
   if (displayName == nullptr) {
      Log_Warning("HostReg_AddRunningVm: the VM has no display name\n");
      return false;
   }
   HKEY key = nullptr;
   int32_t rc = Win32U_RegCreateKeyEx(HKEY_CURRENT_USER, RUX_PRODUCT_KEY, 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                                      nullptr);
   if (rc == ERROR_SUCCESS) {
      PlatReg_CloseKey(key);
      rc = Win32U_RegCreateKeyEx(HKEY_CURRENT_USER, RUX_RUNNING_VM_KEY, 0, nullptr,
                                 REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
   }
   if (rc == ERROR_SUCCESS) {
      rc = Win32U_RegSetValueEx(key, valueName, 0, REG_SZ, (const uint8_t *)displayName,
                                (uint32_t)strlen(displayName) + 1);
      PlatReg_CloseKey(key);
   }
   free(displayName);
   if (rc != ERROR_SUCCESS) {
      Log_Warning("HostReg_AddRunningVm: cannot write \"%s\": %s\n", valueName,
                  Err_CodeToText((Err_Number)rc));
      return false;
   }
   return true;
}

void
HostReg_RemoveRunningVm(const char *valueName)
{
   HKEY key = nullptr;
   if (Win32U_RegOpenKeyEx(HKEY_CURRENT_USER, RUX_RUNNING_VM_KEY, 0, KEY_ALL_ACCESS, &key) !=
       ERROR_SUCCESS) {
      return;
   }
   PlatReg_DeleteValue(key, valueName);
   PlatReg_CloseKey(key);
}
