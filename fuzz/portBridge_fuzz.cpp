// The guest port bridge's records as the guest tool's end sends them: the
// VM process's bridge listens (once, on a socket of the target's own) with
// the guest channel's protocols in place; per input a peer connects,
// sends the input as its stream and closes its side, and a thread of the
// peer's reads every answer until the bridge closes the connection. The
// bridge must end every connection (a bad record closes it, a whole one
// is answered) without the main loop stalling.
#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestrpc/portBridge.h"
#include "sync/userlock.h"
#include "fuzzInput.h"
#include "fuzzTemp.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string socketPath;

bool
SetUp()
{
   const std::string &dir = FuzzTemp_Dir("portBridge");
   if (setenv("PELQAR_ROOT", dir.c_str(), 1) != 0) {
      return false;
   }
   UserSync_Init();
   if (!GuestMsg_Init() || !GuestCmd_StartProtocols()) {
      return false;
   }
   Config_InstallLayers(nullptr);
   Poll_InitDefault();
   socketPath = dir + "/bridge";
   Config_SetString(socketPath.c_str(), PORTBRIDGE_SETTING);
   return PortBridge_PowerOn();
}

/* The peer's side: the stream, then every answer until the bridge closes. */
void
Peer(int fd, const uint8_t *data, size_t size, std::atomic<bool> *done)
{
   (void)FuzzSendAll(fd, data, size);   /* the bridge closes the connection at a bad record */
   shutdown(fd, SHUT_WR);
   uint8_t buffer[65536];
   while (recv(fd, buffer, sizeof buffer, 0) > 0) {
   }
   *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready) {
      abort();
   }
   if (size > 65536) {
      return 0;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr {};
   addr.sun_family = AF_UNIX;
   strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
   if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      abort();
   }
   std::atomic<bool> done{false};
   std::thread peer(Peer, fd, data, size, &done);
   /* Each turn takes in what arrived and answers it; the bridge closes at the end of the stream. */
   for (int turn = 0; turn < 100000 && !done; turn++) {
      Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
   }
   if (!done) {
      abort();   /* the bridge kept a connection whose peer had ended */
   }
   peer.join();
   close(fd);
   return 0;
}
