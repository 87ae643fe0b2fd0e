/*
 * kioskWinMain.cpp --
 *
 *    The kiosk player's spine: the start-up order of its modules, the
 *    main thread's loop over the poll pass and the window messages, and
 *    the teardown that runs whatever step start-up reached.
 */
#include <cstdlib>

#include "config/preference.h"
#include "coreDump/coreDump.h"
#include "fullscreen-player/desktop.h"
#include "fullscreen-player/kioskCommands.h"
#include "fullscreen-player/kioskSingleInstance.h"
#include "fullscreen-player/okVmdb.h"
#include "fullscreen-player/okVmlist.h"
#include "log/log.h"
#include "platform/platCom.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"

namespace {

bool kioskStop;

bool
InitPelqarLog(int argc, char **argv)
{
   if (!Log_Init(nullptr, "fullScreenSwitch.log.filename", "", nullptr, nullptr)) {
      return false;
   }
   Log_Message("%s: %s\n", "Pelqar Benchra", "Pelqar Fullscreen Ondex");
   Log_Message("Command line:");
   for (int i = 0; i < argc; i++) {
      Log_Message(" \"%s\"", argv[i]);
   }
   Log_Message("\n");
   return true;
}

void
KioskMessageLoop(void)
{
   for (;;) {
      Poll_LoopOnce(0, 1000000, &kioskStop);
      if (kioskStop) {
         return;
      }
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         if (msg.message == WM_QUIT) {
            return;
         }
         if (msg.message == KIOSK_MSG_DESK_SWITCHED) {
            Desktop_HostSwitched();
         } else {
            PlatWnd_Dispatch(&msg);
         }
         if (kioskStop) {
            return;
         }
      }
   }
}

}  // namespace

int
WinMain(int argc, char **argv)
{
   VThread_Init(2, "fsui");
   Poll_InitDefault();
   Preference_Init();
   CoreDump_SetExceptionFilter();

   int exitCode = -1;
   bool logStarted = false;
   bool comUp = false;
   if (argc < 2) {
      KioskShowUsage();
      exitCode = -2;
   } else if (!KioskSingleInstance(argv + 1)) {
      exitCode = 0;
   } else if (!(logStarted = InitPelqarLog(argc, argv))) {
      Log_Warning("InitPelqarLog: fail\n");
   } else if (PlatCom_InitializeEx(PLATCOM_APARTMENTTHREADED) != PLATCOM_S_OK) {
      Log_Warning("CoInitializeEx: fail 0x%08x\n", PlatError_GetLast());
   } else if ((comUp = true, !OKVmdb_Init())) {
      Log_Warning("OKVmdb_Init: fail\n");
   } else if (!InitKioskUI(nullptr)) {
      Log_Warning("InitKioskUI: fail\n");
   } else if (!ProcessCommandLine(argv + 1)) {
      KioskShowUsage();
   } else {
      if (OKVmlist_Count() > 0) {
         KioskMessageLoop();
      }
      exitCode = 0;
   }

   Desktop_Exit();
   KioskUI_Exit();
   OKVmlist_Exit();
   OKVmdb_Exit();
   KioskSingleInstance_Exit();
   if (comUp) {
      PlatCom_Uninitialize();
   }
   if (exitCode == 0) {
      Log_Message("Clean exit.\n");
   } else {
      Log_Warning("Initialization failed\n");
   }
   if (logStarted) {
      Log_Exit();
   }
   /* The preference reload check and the poll implementation go with the program. */
   Preference_Exit();
   Poll_Exit();
   return exitCode;
}
