/*
 * viriBroker.cpp --
 *
 *    Reaching a managed machine's VM process through the authorization
 *    service's broker instead of starting it here: the broker request for
 *    the machine's "qor-vmdb" service (starting the process when asked),
 *    the socket it hands over wrapped for SSL when the broker says so, and
 *    the pipe stream on it that the connection is made over. Connecting
 *    only is tried three times, launching once.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "productState/productState.h"
#include "ssl/broker.h"
#include "ssl/sslSock.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum { VIRI_BROKER_MAX_ARGS = 101 };

const char kService[] = "qor-vmdb";

}  // namespace

BrokerParams *
VIRIBrokerRequest(VIRIContext *ctx, VIRIManagedVM *vm, const char *cfgPath, bool launch,
                  const char *monitorType)
{
   BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr, cfgPath,
                                              kService);
   if (params == nullptr) {
      return nullptr;
   }
   char *product = ProductState_Serialize(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                          PRODUCTSTATE_FLAG_VERSION |
                                          PRODUCTSTATE_FLAG_BUILDNUMBER);
   if (product == nullptr) {
      BrokerParams_Free(params);
      return nullptr;
   }
   std::vector<const char *> args;
   for (size_t i = 0; ctx->qorArgs != nullptr && ctx->qorArgs[i] != nullptr; i++) {
      args.push_back(ctx->qorArgs[i]);
   }
   for (size_t i = 0; vm != nullptr && vm->qorArgs != nullptr && vm->qorArgs[i] != nullptr; i++) {
      args.push_back(vm->qorArgs[i]);
   }
   if (args.size() > VIRI_BROKER_MAX_ARGS - 3) {
      args.resize(VIRI_BROKER_MAX_ARGS - 3);
   }
   args.push_back("-#");
   args.push_back(product);
   args.push_back(nullptr);
   BrokerParams_SetArgs(params, args.data());
   BrokerParams_SetStartVM(params, cfgPath, kService, launch,
                           monitorType != nullptr && strcmp(monitorType, "debug") == 0, 0);
   free(product);
   return params;
}

VmdbError
VIRIBrokerConnect(VIRIContext *ctx, VIRIManagedVM *vm, const char *cfgPath, bool launch,
                  const char *monitorType, VmdbPipe **out)
{
   *out = nullptr;
   BrokerCnx *cnx = nullptr;
   BrokerParams *params = nullptr;
   VmdbError err = VMDB_E_MESSAGE;
   for (int left = launch ? 1 : 3; left > 0; left--) {
      if (cnx != nullptr) {
         BrokerCnx_Free(cnx);
      }
      if (params != nullptr) {
         BrokerParams_Free(params);
      }
      cnx = BrokerCnx_Alloc();
      params = VIRIBrokerRequest(ctx, vm, cfgPath, launch, monitorType);
      if (cnx == nullptr || params == nullptr) {
         err = VMDB_E_NO_MEMORY;
         break;
      }
      if (BrokerCnx_Connect(params, cnx)) {
         err = VMDB_S_OK;
         break;
      }
      char *text = nullptr;
      int code = BrokerCnx_GetError(cnx, &text);
      Log_Message("%s: Unable to connect to authd (retries left: %d): (%d) %s\n", cfgPath, left,
                  code, text != nullptr ? text : "");
      if (left == 1) {
         VIRISetLastError(ctx, "%s", text != nullptr ? text : "");
         err = VMDB_E_MESSAGE;
      }
      free(text);
   }

   SSLSock *sock = nullptr;
   VmdbPipe *pipe = nullptr;
   if (err >= 0) {
      PlatSocket socket = BrokerCnx_TakeSocket(cnx, true);
      sock = SSLSock_Alloc(socket, true);
      if (sock == nullptr) {
         PlatSocket_Close(socket);
         err = VMDB_E_NO_MEMORY;
      } else if (BrokerCnx_NeedsSSL(cnx) && !SSLSock_Connect(sock)) {
         VIRISetLastError(ctx, "Failed to do SSL handshake");
         err = VMDB_E_MESSAGE;
      }
   }
   if (err >= 0) {
      pipe = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(sock), true);
      if (pipe == nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else {
         sock = nullptr;   /* the stream owns it now */
         *out = pipe->ops->addRef(pipe);
      }
   }
   if (sock != nullptr) {
      SSLSock_Free(sock);
   }
   if (cnx != nullptr) {
      BrokerCnx_Free(cnx);
   }
   if (params != nullptr) {
      BrokerParams_Free(params);
   }
   return err;
}

VmdbError
VIRIBrokerConnectPending(VIRIManagedVM *vm)
{
   if (vm->pendingPipe != nullptr) {
      vm->pendingPipe->ops->release(vm->pendingPipe);
      vm->pendingPipe = nullptr;
   }
   return VIRIBrokerConnect(vm->owner, vm, vm->cfgPath, false, "ignored", &vm->pendingPipe);
}

void
VIRIMountPending(VIRIManagedVM *vm)
{
   VmdbPipe *pipe = vm->pendingPipe;
   vm->pendingPipe = nullptr;
   if (pipe != nullptr) {
      VIRIConnectAndMount(vm->owner, vm, pipe);
   }
}
