// Fuzz target: an automation request of the device and hot-plug opcodes
// through the server's dispatcher, as the transport hands it over: the
// header checked first, then dispatched on a connection over a socket
// pair while the machine counts as running. The hot-plug controllers are
// a double that fails every request, so no device of the process
// changes. Every request must be answered (a reply is read off the
// pair); then the connection is closed, which drops what is still
// pending.
#include "config/config.h"
#include "dict/dictionary.h"
#include "fuzzRuxServer.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxDeviceReq.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/state/checkpoint.h"
#include "ssl/sockConn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const HotPlugOps kFailingPlug = {
   [](const char *, Dictionary *settings, HotPlugDoneFn done, void *data) {
      if (settings != nullptr) {
         Dictionary_Destroy(settings);
      }
      done(-1, data);
   },
   [](const char *, HotPlugDoneFn done, void *data) { done(-1, data); },
   [](int32_t, HotPlugDoneFn done, void *data) { done(-3, data); },
   [](int32_t, HotPlugDoneFn done, void *data) { done(-3, data); },
};

/* The opcodes whose handlers need no machine beyond the doubles. */
bool
Covered(uint32_t opcode)
{
   static const uint32_t kOpcodes[] = {35, 36, 92, 93, 102, 136, 137, 138, 139, 158, 159};
   for (uint32_t op : kOpcodes) {
      if (op == opcode) {
         return true;
      }
   }
   return false;
}

bool
SetUp()
{
   if (!Sock_Startup()) {
      return false;
   }
   FuzzRuxServer_SetUp();
   (void)HotPlug_SetOps(&kFailingPlug);
   return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready) {
      abort();
   }
   if (size < 51 || size > 65536 || RuxServer_ValidateRequest(data, (uint32_t)size) != 0 ||
       RuxServerMsg_GetU32(data, 6) != size || !Covered(RuxServerMsg_GetU32(data, 23))) {
      return 0;
   }
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      abort();
   }
   RuxServerConnection *conn = RuxServer_NewSocketConnection(fds[0], true, false);
   if (conn == nullptr || !RuxServer_CountConnection()) {
      abort();
   }
   RuxServer_RegisterConnection(conn);
   conn->message = static_cast<uint8_t *>(malloc(size));
   memcpy(conn->message, data, size);
   RuxServer_Dispatch(conn, conn->message, true, PLAT_INVALID_SOCKET);
   free(conn->message);
   conn->message = nullptr;
   for (int i = 0; i < 4; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   /* Each of these requests is answered before the loop turns run out. */
   uint8_t buffer[4096];
   size_t answered = 0;
   for (ssize_t n; (n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      answered += (size_t)n;
   }
   if (answered < 51) {
      abort();
   }
   if (RuxServer_IsConnection(conn)) {
      RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
   }
   close(fds[1]);
   if (HotPlug_InBatch()) {
      HotPlug_EndBatch(false, [](int, void *) {}, nullptr);
   }
   RuxServer_SetBatchOwner(nullptr);
   return 0;
}
