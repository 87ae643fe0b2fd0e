/*
 * ruxServerPeer.cpp --
 *
 *    A VM process's automation server on its poll loop, for the tests of
 *    the hand-over between two processes:
 *
 *       ruxServerPeer BASE old   a running machine; also listens on a
 *                                loopback TCP port (prints "PORT n")
 *       ruxServerPeer BASE new   the continuing process: its machine is
 *                                still starting, so requests wait
 *
 *    A third word adds to either: "usb" (the USB layer runs before the
 *    server's power-on, with a scripted backend listing one host device
 *    and one autoconnect entry in the configuration), "nobody" (when run
 *    as root, the process becomes the account nobody first). Its log
 *    and configuration go to RUX_PEER_DIR, else to PELQAR_ROOT.
 *
 *    Both print "PID n" and "READY", then take commands on stdin:
 *    "busy" (a busy section: requests wait), "ready" (the machine
 *    runs), "count" (prints "COUNT connections deferred"), "handover PID"
 *    (the machine continues in PID: the server shuts down, handing its
 *    connections over; prints "HANDED"), "quit". Opcode 84 is answered
 *    with the forwarded credential's "name:password".
 */
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"
#include "qor/machine/machineTables.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/rux/ruxListener.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/startup/corePowerOps.h"
#include "qor/state/checkpoint.h"
#include "qor/stateSlots.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "ssl/sockConn.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "qor/usb/usbConsts.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "../../../../tests/testsupport/usbDouble.h"

namespace {

Endpoint tcp;

void
AcceptTcp(void *)
{
   RuxServer_Accept(&tcp);
}

RuxError
ShowCredential(RuxServerRequest *request, const uint8_t *)
{
   char *name = nullptr;
   char *password = nullptr;
   if (request->credentialText == nullptr ||
       !RuxCred_Decode(request->credentialText, &name, &password)) {
      return RUX_E_INVALID_ARG;
   }
   std::string text = std::string(name) + ":" + password;
   free(name);
   free(password);
   request->replyBody = static_cast<uint8_t *>(malloc(text.size()));
   memcpy(request->replyBody, text.data(), text.size());
   request->replyBodyLength = (uint32_t)text.size();
   return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 3) {
      fprintf(stderr, "usage: ruxServerPeer BASE old|new\n");
      return 2;
   }
   setvbuf(stdout, nullptr, _IOLBF, 0);
   std::string extra = argc > 3 ? argv[3] : "";
   if (extra == "nobody" && getuid() == 0 &&
       (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      printf("FAILED\n");
      return 1;
   }
   VThread_Init(-1, "ruxServerPeer");
   /* Its log and configuration: in RUX_PEER_DIR when set, else in the machine root. */
   const char *dir = getenv("RUX_PEER_DIR");
   if (dir == nullptr) {
      dir = getenv("PELQAR_ROOT");
   }
   std::string logPath = std::string(dir != nullptr ? dir : "/tmp") + "/ruxServerPeer-" +
                         std::to_string(getpid()) + ".log";
   Log_Init(logPath.c_str(), nullptr, nullptr, "ruxServerPeer", "1");
   bool old = strcmp(argv[2], "old") == 0;
   Config_InstallLayers(nullptr);
   /* The core's power operations, as the process's start installs them. */
   (void)Main_InstallPowerOps();
   Config_SetString(argv[1], "rux.listener.name");
   Poll_InitDefault();
   /* The server's start watches the machine's VMDB tree: a local database stands for it. */
   std::string configPath = logPath + ".qor";
   FILE *config = fopen(configPath.c_str(), "w");
   if (config == nullptr) {
      printf("FAILED %s: %s\n", configPath.c_str(), strerror(errno));
      return 1;
   }
   fclose(config);
   VmdbReq_InstallLinkOps();
   if (!VmVmdb_Init("", configPath.c_str())) {
      printf("FAILED\n");
      return 1;
   }
   static VMMain vm{};
   static CheckpointCtx ckpt{};
   vm.runState = MAIN_RUN_RUNNING;
   ckpt.vm = &vm;
   vm.checkpoint = &ckpt;
   Main_ReplaceVMMain(&vm);
   RuxServer_OverrideOpcode(84, ShowCredential, RUX_OP_FORWARD | RUX_OP_DONE);
   if (extra == "usb") {
      UserSync_Init();   /* the USB layer's lock */
      Config_SetBool(true, "%s", USB_SETTING_ENABLED);
      Config_SetString("name:Keyboard vid:46d", USB_SETTING_AUTOCONNECT_FMT, 0);
      gUsbScript.listed.push_back(UsbScriptDevice("Stick", 0x0781, 0x5567, 7, 2));
      (void)UsbDev_InstallBackend(UsbScript::kIndex, UsbScriptDesc());
      (void)MachineTables_Register();
      if (!Usb_Init()) {
         printf("FAILED\n");
         return 1;
      }
   }
   if (!RuxServer_Init() || !RuxServer_PowerOnInit()) {
      printf("FAILED\n");
      return 1;
   }
   if (!old) {
      RuxServer_SetStarting(true);
   } else {
      Endpoint_Init(&tcp);
      if (!RuxListener_OpenTcp(0, &tcp) ||
          Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                           AcceptTcp, nullptr, POLL_DEVICE, (intptr_t)tcp.connectEvent,
                           nullptr) != POLL_STATUS_OK) {
         printf("FAILED\n");
         return 1;
      }
      printf("PORT %d\n", PlatSocket_GetLocalPort(tcp.listeningSocket));
   }
   printf("PID %d\nREADY\n", (int)getpid());
   std::string line;
   for (;;) {
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      struct pollfd in = {0, POLLIN, 0};
      if (poll(&in, 1, 0) <= 0) {
         continue;
      }
      char c;
      ssize_t n = read(0, &c, 1);
      if (n <= 0) {
         break;
      }
      if (c != '\n') {
         line += c;
         continue;
      }
      if (line == "busy") {
         RuxServer_EnterBusy(false);
      } else if (line == "ready") {
         RuxServer_SetStarting(false);
      } else if (line == "count") {
         printf("COUNT %d %d\n", RuxServer_GetConnectionCount(), RuxServer_CountDeferred());
      } else if (line.rfind("handover ", 0) == 0) {
         Config_SetLong(atoi(line.c_str() + 9), "rux.handOver.pid");
         Main_SetStateSlot(1, MAIN_STATE_HANDED_OVER);
         RuxServer_Shutdown();
         printf("HANDED\n");
      } else if (line == "quit") {
         break;
      }
      line.clear();
   }
   RuxServer_Shutdown();
   if (extra == "usb") {
      Usb_Shutdown();
   }
   Poll_Exit();
   return 0;
}
