/*
 * kioskWinMain.cpp --
 *
 *    The kiosk player's spine: the start-up order of its modules, the
 *    main thread's loop over the poll pass and the window messages, and
 *    the teardown that runs whatever step start-up reached. SIGTERM,
 *    SIGHUP and SIGINT (each of the last two unless the player was
 *    started with it ignored, as a shell's background job ignores SIGINT
 *    and nohup SIGHUP) ask for what "-exit" asks: the machines power off
 *    and the player ends. They are taken from before the log starts, so a
 *    script that sees the log's header may signal the player.
 */
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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

/*
 * The signal that asked the player to end; the loop turns it into the "-exit"
 * close. The handler may run on any of the player's threads, so the value is
 * a lock-free atomic rather than a plain flag.
 */
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool stopSignalTaken;

void
OnStopSignal(int signo)
{
   stopSignal = signo;
}

void
InstallStopSignals(void)
{
   struct sigaction sa = {};
   sa.sa_handler = OnStopSignal;
   sa.sa_flags = SA_RESTART;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGTERM, &sa, nullptr);
   for (int signo : {SIGINT, SIGHUP}) {
      struct sigaction old = {};
      if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
         sigaction(signo, &sa, nullptr);
      }
   }
}

/* "-h" and "-?": the usage, which needs neither a running player nor the preferences. */
bool
KioskAsksForHelp(const char *arg)
{
   return strcasecmp(arg, "-h") == 0 || strcmp(arg, "-?") == 0;
}

/* A signal that came is handled as "-exit" once (an exit already under way takes it in). */
void
TakeStopSignal(void)
{
   if (stopSignal != 0 && !stopSignalTaken) {
      stopSignalTaken = true;
      Log_Warning("Signal %d received; exiting as on \"-exit\"\n", (int)stopSignal);
      PlatWnd_Send(Kiosk_GetMessagingWindow(), WM_CLOSE, 0, 0);
   }
}

bool
InitPelqarLog(int argc, char **argv)
{
   if (!Log_InitWithConfig(nullptr, "fullScreenSwitch.log.filename", "")) {
      return false;
   }
   /* Until the program's own set-up is done, its warnings say on stderr why it stops. */
   Log_SetQuiet(false);
   Log_Message("%s: %s\n", "Pelqar Benchra", "Pelqar Fullscreen Ondex");
   Log_Message("Command line:");
   for (int i = 0; i < argc; i++) {
      Log_Message(" \"%s\"", argv[i]);
   }
   Log_Message("\n");
   return true;
}

/*
 * A start-up step failed: its line goes to the log and, with the reasons
 * the step logged before it (start-up warnings are copied to stderr, see
 * WinMain), to the terminal too, with the log's name.
 */
void
KioskSayWhy(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogWarningV(fmt, args);
   va_end(args);
   const char *name = Log_GetFileName();
   fprintf(stderr, "Pelqar Fullscreen Ondex: start-up failed%s%s.\n",
           name != nullptr ? "; the log is " : "", name != nullptr ? name : "");
}

void
KioskMessageLoop(void)
{
   for (;;) {
      Poll_LoopOnce(0, 1000000, &kioskStop);
      if (kioskStop) {
         return;
      }
      TakeStopSignal();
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
   } else if (KioskAsksForHelp(argv[1])) {
      KioskShowUsage();
      exitCode = 0;
   } else if (!KioskSingleInstance(argv + 1, &exitCode)) {
      /* exitCode: 0, or 1 when the running instance answered that the command failed. */
   } else if ((InstallStopSignals(), !(logStarted = InitPelqarLog(argc, argv)))) {
      KioskSayWhy("InitPelqarLog: fail\n");
   } else if (PlatCom_InitializeEx(PLATCOM_APARTMENTTHREADED) != PLATCOM_S_OK) {
      KioskSayWhy("CoInitializeEx: fail 0x%08x\n", PlatError_GetLast());
   } else if ((comUp = true, !OKVmdb_Init())) {
      KioskSayWhy("OKVmdb_Init: fail\n");
   } else if (!InitKioskUI(nullptr)) {
      KioskSayWhy("InitKioskUI: fail\n");
   } else if ((Log_SetQuiet(true), !KioskRunCommandLine(argv + 1, 0))) {
      /* A stop signal meanwhile changes nothing: the player ends anyway. */
      if (KioskFailureShowsUsage()) {
         KioskShowUsage();
      }
      fprintf(stderr, "Pelqar Fullscreen Ondex: the command line could not be run; the log %s "
              "says why.\n", Log_GetFileName() != nullptr ? Log_GetFileName() : "");
   } else {
      /*
       * The stop signals are taken from here on (one that came during the
       * command line is taken at once): the VM processes launched meanwhile
       * end with the player.
       */
      if (OKVmlist_Count() > 0) {
         KioskMessageLoop();
      }
      exitCode = OKVmlist_OwnPowerOnFailed() ? 1 : 0;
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
   } else if (exitCode == 1) {
      Log_Message("Exit: the machine of the command line did not power on.\n");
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
